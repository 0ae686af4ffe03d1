/*
 * Connects the fusion module to the ontology, semantic query, dataset and security services. Each
 * adapter class implements one fusion interface and stays private to this file; the factory
 * functions at the end hand it out as that interface. Reads resolve an object type and query its
 * rows, while results go out either as ontology edit records or as a rebuilt dataset table. The
 * last two functions hook up the recovery of interrupted runs and the HTTP routes.
 */
#include "products/caldrin/server/fusion_wiring.h"

#include <fmt/format.h>

#include "platform/auth/user_state.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/fusion/routes.h"
#include "products/caldrin/ontology/repository.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// Loads a type and turns an absent one into a not-found error, so the adapters can use the result
// without testing it. Pass `detail` to receive the properties as well.
Result<ontology::OntologyObjectType> objectType(ontology::OntologyService& types, const ctx::Context& c, uint64_t id,
                                                ontology::ObjectTypeDetail* detail = nullptr) {
  VT_TRY(auto d, types.GetObjectType(c, id));
  if (!d.object_type) return Fail(ierr::NewNotFoundError("Fusion 消解引用的对象类型不存在"));
  // Copied before `d` is moved into `detail`; in the other order the type would be read from a
  // moved-from value.
  auto t = *d.object_type;
  if (detail) *detail = std::move(d);
  return t;
}

class objectReader final : public fusion::ObjectReader {
 public:
  explicit objectReader(std::shared_ptr<ontology::OntologyService> t) : types_(std::move(t)) {}
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context& c, const std::string& name) override {
    return types_->ResolveObjectTypeID(c, name);
  }
  Result<fusion::ObjectTypeInfo> GetObjectType(const ctx::Context& c, uint64_t id) override {
    ontology::ObjectTypeDetail d;
    VT_TRY(auto t, objectType(*types_, c, id, &d));
    fusion::ObjectTypeInfo out{.Name = t.Name, .PkColumn = t.PkColumn, .DataSourceID = t.DataSourceID};
    for (const auto& p : d.properties) out.Properties.push_back(p.Name);
    return out;
  }

 private:
  std::shared_ptr<ontology::OntologyService> types_;
};

class objectQuery final : public fusion::QueryExec {
 public:
  objectQuery(std::shared_ptr<semantic::SemanticQueryService> q, std::shared_ptr<ontology::OntologyService> t)
      : query_(std::move(q)), types_(std::move(t)) {}
  Result<fusion::ObjectRows> QueryObjectRows(const ctx::Context& c, uint64_t type_id,
                                             const std::vector<std::string>& fields,
                                             const fusion::Actor& actor) override {
    // The type is loaded first because the query needs its data source id, which the fusion caller
    // does not supply.
    VT_TRY(auto t, objectType(*types_, c, type_id));
    semantic::QueryRequest req;
    req.ObjectTypeID = type_id;
    req.Fields = fields;
    // Caps what one query may return at kRowCap rows.
    req.Limit = static_cast<int64_t>(fusion::kRowCap);
    // The query runs in the name of the fusion actor, so its user id and admin flag go along as
    // the caller.
    VT_TRY(auto res, query_->Execute(c, req, t.DataSourceID, semantic::Caller{actor.UserID, actor.IsAdmin}));
    fusion::ObjectRows out{.Columns = std::move(res.Columns)};
    // A result without rows leaves Rows empty, while the columns are still reported.
    if (res.Rows) out.Rows = std::move(*res.Rows);
    return out;
  }

 private:
  std::shared_ptr<semantic::SemanticQueryService> query_;
  std::shared_ptr<ontology::OntologyService> types_;
};

class editWriter final : public fusion::EditWriter {
 public:
  explicit editWriter(std::shared_ptr<ontology::OntologyRepository> r) : repo_(std::move(r)) {}
  Status ModifyAttributes(const ctx::Context& c, uint64_t type_id, const std::string& object_id,
                          const std::map<std::string, Json>& values) override {
    // A null repository is accepted at construction and reported here, before the loop, so even an
    // empty set of values fails.
    if (!repo_) return Fail(ierr::NewInternalServerError("Fusion 编辑态写回器未注入（ontology 仓储不可用）"));
    // Writes one edit record per property, in the name order of the map, and stops at the first
    // failure. An empty map succeeds without writing.
    for (const auto& [name, value] : values) {
      std::string encoded;
      try {
        // Serialising may throw, while this interface reports through Status; the catch turns the
        // exception into an error that names the property.
        encoded = json::Write(value);
      } catch (const std::exception& e) {
        return Fail(Wrap("Fusion 编辑态值序列化失败（" + name + "）: ", NewError(e.what())));
      }
      ontology::OntologyEdit e;
      // Drawn inside the loop, so each property gets an operation id of its own, even within one
      // object.
      e.OperationID = "fusion-" + util::NewUUID();
      e.ObjectTypeID = type_id;
      e.ObjectID = object_id;
      e.PropertyAPIName = name;
      e.NewValue = encoded;
      e.Mode = "pre";
      e.CreatedBy = "fusion";
      if (auto st = repo_->CreateEditRecord(c, e); !st)
        return Fail(Wrap("Fusion 编辑态写回失败（" + name + "）: ", st.error()));
    }
    return {};
  }

 private:
  std::shared_ptr<ontology::OntologyRepository> repo_;
};

// Accepts 1 to 60 characters that start with a lower-case letter: "order_2" passes, "2nd", "_x"
// and "Name" do not.
bool validColumnName(std::string_view s) {
  if (s.empty() || s.size() > 60 || s[0] < 'a' || s[0] > 'z') return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  return true;
}

class datasetWriter final : public fusion::DatasetWriter {
 public:
  explicit datasetWriter(db::Database db) : db_(std::move(db)) {}

  std::string q(std::string_view name) const { return db::QuoteIdent(db_.GetDialect(), name); }

  // Creates `table` with every column TEXT and inserts the rows.
  Status fill(const ctx::Context& c, db::Tx& tx, const std::string& table, const std::vector<std::string>& columns,
              const std::vector<std::vector<Json>>& rows) const {
    std::vector<std::string> defs, names;
    for (const auto& col : columns) {
      defs.push_back(q(col) + " TEXT");
      names.push_back(q(col));
    }
    // `columns` must not be empty, or the column list would be invalid SQL; WriteDataset checks
    // this before calling.
    VT_CHECK(tx.Exec(c, "CREATE TABLE " + q(table) + " (" + text::Join(defs, ", ") + ")"));
    // One placeholder per column: for columns a and b the text ends in VALUES (?,?). Each row must
    // be exactly that wide.
    const std::string insert = "INSERT INTO " + q(table) + " (" + text::Join(names, ", ") + ") VALUES (" +
                               text::Join(std::vector<std::string>(columns.size(), "?"), ",") + ")";
    for (const auto& row : rows) {
      // Built in place: a moved NULL value reads as uninitialised to the
      // optimised debug build.
      db::Args args;
      args.reserve(row.size());
      for (const auto& v : row) {
        // JSON null is stored as SQL NULL rather than as text, so it stays distinct from an empty
        // string.
        if (v.is_null())
          args.emplace_back();
        else
          args.emplace_back(fusion::toString(v));
      }
      VT_CHECK(tx.Exec(c, insert, args));
    }
    return {};
  }

  // Replaces the whole content of the dataset's table. The dataset, the column names and the row
  // widths are checked before any DDL, so invalid input leaves the existing table as it was. An
  // empty `rows` is valid and gives an empty table.
  Status WriteDataset(const ctx::Context& c, const std::string& id, const std::vector<std::string>& columns,
                      const std::vector<std::vector<Json>>& rows) override {
    // Two levels of result: an error means the lookup failed, an empty value that no such dataset
    // exists, and each gets its own answer.
    auto ds = db::First<dataset::Dataset>(c, db_, "id = ?", {id});
    if (!ds) return Fail(ierr::NewInternalServerError("查询 Fusion 输出数据集失败", {ds.error()}));
    if (!*ds) return Fail(ierr::NewNotFoundError("Fusion 输出数据集不存在: " + id));
    if (columns.empty()) return Fail(ierr::New(ierr::ErrValidation, "Fusion 输出列定义为空"));
    for (const auto& col : columns)
      if (!validColumnName(col))
        return Fail(ierr::New(ierr::ErrValidation,
                              "Fusion 输出列名非法（须小写字母开头，仅小写/数字/下划线）: " + text::Quote(col)));
    for (const auto& row : rows)
      if (row.size() != columns.size()) return Fail(ierr::New(ierr::ErrValidation, "Fusion 输出行宽与列数不一致"));
    const std::string table = dataset::RowTableName((*ds)->URI);
    if (db_.GetDialect() != db::Dialect::MySQL) {
      // DDL is transactional here: the old table stays until the commit.
      return db_.Transaction(c, [&](db::Tx& tx) -> Status {
        // The drop and the refill share one transaction, so a failed insert does not cost the old
        // rows.
        VT_CHECK(tx.Exec(c, "DROP TABLE IF EXISTS " + q(table)));
        return fill(c, tx, table, columns, rows);
      });
    }
    // MySQL and MariaDB commit around DDL: the rows go into a table of their
    // own, which replaces the old one in a single rename.
    const std::string suffix = fmt::format("{:016x}", std::hash<std::string>{}(table));
    // Both names derive from the table name alone, so repeated writes to one table reuse them, and
    // the drops before use clear what an interrupted write left behind. At 26 and 24 characters
    // they fit MySQL's limit of 64.
    const std::string stage = "fus_stage_" + suffix, old = "fus_old_" + suffix;
    VT_CHECK(db_.Exec(c, "DROP TABLE IF EXISTS " + q(stage)));
    if (auto st = db_.Transaction(c, [&](db::Tx& tx) { return fill(c, tx, stage, columns, rows); }); !st) {
      (void)db_.Exec(ctx::Background(), "DROP TABLE IF EXISTS " + q(stage));
      // The clean-up above uses a background context because `c` may already be cancelled, and its
      // own result is ignored so that the original error reaches the caller.
      return st;
    }
    // RENAME needs an existing source, and a first write has none, so a one-column placeholder
    // takes its place; it is dropped as the old table below.
    VT_CHECK(db_.Exec(c, "CREATE TABLE IF NOT EXISTS " + q(table) + " (" + q(columns[0]) + " TEXT)"));
    // The rename fails if its target name is taken, so a leftover old table has to go first.
    VT_CHECK(db_.Exec(c, "DROP TABLE IF EXISTS " + q(old)));
    // Both renames form one atomic statement, so readers find either the old table or the complete
    // new one, never a missing name.
    VT_CHECK(db_.Exec(c, "RENAME TABLE " + q(table) + " TO " + q(old) + ", " + q(stage) + " TO " + q(table)));
    VT_CHECK(db_.Exec(c, "DROP TABLE IF EXISTS " + q(old)));
    return {};
  }

 private:
  db::Database db_;
};

class access final : public fusion::Access {
 public:
  access(std::shared_ptr<auth::SecurityService> s, std::shared_ptr<dataset::DatasetService> d)
      : security_(std::move(s)), datasets_(std::move(d)) {}
  fusion::Actor Current(const ctx::Context& c) override {
    // Without an authenticated caller the id comes from the context, and the admin flag is false.
    if (const auth::Caller* caller = currentCaller(c)) return {caller->UserID, caller->Admin};
    return {c.StringValue(ctx::kUserID), false};
  }
  Result<bool> Allowed(const ctx::Context& c, const fusion::Actor& actor, const std::string& permission) override {
    if (actor.IsAdmin) return true;
    // Without a user id or a security service there is nothing to decide by, so the answer is no.
    if (actor.UserID.empty() || !security_) return false;
    return security_->AuthorizeUser(c, actor.UserID, permissionUsername(c), permission);
  }
  Status AuthorizeOutputDataset(const ctx::Context& c, const fusion::Actor& actor, const std::string& id) override {
    if (actor.IsAdmin || !datasets_) return {};
    auto ds = datasets_->Get(c, id);
    // A missing dataset passes here; WriteDataset looks it up again and reports it as not found.
    if (!ds) return ierr::HasCode(ds.error(), "NOT_FOUND") ? Status{} : Fail(ds.error());
    // The test for an empty user id keeps an anonymous actor from matching a dataset whose owner
    // is empty.
    if (!actor.UserID.empty() && ds->Owner == actor.UserID) return {};
    return Fail(ierr::New(ierr::ErrAuthorization, "无输出数据集写入权限: " + id));
  }

 private:
  std::shared_ptr<auth::SecurityService> security_;
  std::shared_ptr<dataset::DatasetService> datasets_;
};

}  // namespace

std::shared_ptr<fusion::ObjectReader> FusionObjectReader(std::shared_ptr<ontology::OntologyService> types) {
  return std::make_shared<objectReader>(std::move(types));
}
std::shared_ptr<fusion::QueryExec> FusionObjectQueryAdapter(std::shared_ptr<semantic::SemanticQueryService> query,
                                                            std::shared_ptr<ontology::OntologyService> types) {
  return std::make_shared<objectQuery>(std::move(query), std::move(types));
}
std::shared_ptr<fusion::EditWriter> FusionEditWriterAdapter(std::shared_ptr<ontology::OntologyRepository> repo) {
  return std::make_shared<editWriter>(std::move(repo));
}
std::shared_ptr<fusion::DatasetWriter> FusionDatasetWriterAdapter(db::Database db) {
  return std::make_shared<datasetWriter>(std::move(db));
}
std::shared_ptr<fusion::Access> FusionAccess(std::shared_ptr<auth::SecurityService> security,
                                             std::shared_ptr<dataset::DatasetService> datasets) {
  return std::make_shared<access>(std::move(security), std::move(datasets));
}

// Registers a recovery step that marks runs of vanished owners as failed. The step holds the
// service weakly, so the registry does not keep it alive, and it holds its own copy of the logger
// because it can run after this call returns.
void RecoverFusionRuns(const ctx::Context& bg, std::shared_ptr<fusion::Service> svc, instance::Registry& process,
                       const log::Logger& logger) {
  (void)process.AddRecovery(
      bg, "fusion runs",
      [weak = std::weak_ptr(svc), logger](const ctx::Context& c, const instance::Registry& r) -> Status {
        auto s = weak.lock();
        // A service that is already gone leaves nothing to recover, which counts as success.
        if (!s) return {};
        VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
        // Gets only the owners found to be gone, so runs of other owners are not named to it.
        VT_TRY(auto n, s->FailInterruptedRuns(c, gone));
        if (n > 0) logger.Warn(c, "Fusion 运行因服务重启中断，已标记失败", {{"count", n}});
        return {};
      });
}

void RegisterFusionRoutes(http::RouterGroup& authed, std::shared_ptr<fusion::Service> svc) {
  fusion::RegisterRoutes(authed, std::move(svc));
}

}  // namespace vantri::caldrin::server
