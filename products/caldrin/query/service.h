// Ontology SQL: read-only SELECT statements written against object types
// and properties, translated into physical SQL over the objects' base tables
// and mapped columns, with string literals bound as arguments, a forced row
// limit, the caller's row- and column-level security and the object read
// permission, run read-only on the objects' data source and overlaid with
// pending edits. One service per process, shared by every request.
//
//   auto svc = std::make_shared<OntologySQLService>(reader, security);
//   svc->WithRunner(platform_runner).WithConnectorProvider(provider).WithEditOverlay(edits);
//   svc->SetMacroResolver(resolve);          // {{macro:name}} expands in Execute only
//   VT_TRY(auto out, svc->Execute(ctx, "SELECT name FROM customer", user_id, 0));
//
// Every statement's objects must lie on one data source, and an object type
// bound to none is refused: the program's own database holds no business
// tables. A statement without any object (SELECT 1) runs read-only on the
// program's database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/auth/security_service.h"
#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/query.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/query/translate.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/semantic/runner.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::query {

using domain::QueryResult;
using ontology::ObjectTypeDetail;
using ontology::ObjectTypeSummary;

inline constexpr size_t maxJSONBodyBytes = 1 << 20;

// The ontology operations that resolve table references.
class OntologyReader {
 public:
  virtual ~OntologyReader() = default;
  virtual Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Result<std::vector<ObjectTypeSummary>> ListObjectTypes(const ctx::Context& ctx,
                                                                 const std::string& status) = 0;
  virtual Result<uint64_t> ResolveObjectTypeID(const ctx::Context& ctx, const std::string& name) = 0;
};

// The ontology service as reader.
class OntologyServiceReader final : public OntologyReader {
 public:
  explicit OntologyServiceReader(std::shared_ptr<ontology::OntologyService> svc) : svc_(std::move(svc)) {}
  Result<ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) override {
    return svc_->GetObjectType(ctx, id);
  }
  Result<std::vector<ObjectTypeSummary>> ListObjectTypes(const ctx::Context& ctx, const std::string& status) override {
    return svc_->ListObjectTypes(ctx, status);
  }
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context& ctx, const std::string& name) override {
    return svc_->ResolveObjectTypeID(ctx, name);
  }

 private:
  std::shared_ptr<ontology::OntologyService> svc_;
};

// Row- then column-level rewriting for a user in the dialect of the
// database the statement runs on, and the confirmation of the statement on
// that database's session while the user has any policy or column grant.
class SecurityEnforcer {
 public:
  virtual ~SecurityEnforcer() = default;
  virtual Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
  virtual Result<std::string> ApplyCLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                       db::Dialect dialect) = 0;
  virtual Status ConfirmOnSource(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                 const db::Session& source) = 0;
};

// The platform security service as enforcer.
class PlatformSecurity final : public SecurityEnforcer {
 public:
  explicit PlatformSecurity(std::shared_ptr<auth::SecurityService> s) : s_(std::move(s)) {}
  Result<std::string> ApplyRLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override {
    return s_->ApplyRLS(ctx, sql, user_id, dialect);
  }
  Result<std::string> ApplyCLS(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                               db::Dialect dialect) override {
    return s_->ApplyCLS(ctx, sql, user_id, dialect);
  }
  Status ConfirmOnSource(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                         const db::Session& source) override {
    return s_->ConfirmOnSource(ctx, sql, user_id, source);
  }

 private:
  std::shared_ptr<auth::SecurityService> s_;
};

// Expands {{macro:name}} references of a text.
using MacroResolver = std::function<Result<std::string>(const ctx::Context& ctx, const std::string& sql)>;
// Whether the user (the context value semantic::CtxUserIDKey) may read
// objects of the type.
using ObjectReadAuthorizer = std::function<Result<bool>(const ctx::Context& ctx, uint64_t object_type_id)>;

// What a translation did; written into every answer.
struct SQLMeta {
  std::vector<std::string> Objects;
  std::vector<std::string> BaseTables;
  std::vector<std::string> Columns;
  int LimitApplied = 0;
  std::string LimitMode;
  std::string SecurityNote;
  bool RLSInjected = false;
  bool CLSInjected = false;
  std::string OverlayNote;
};
Json ToJson(const SQLMeta& m);

// Where a translated statement runs: the data source of its objects or,
// without any object, the program's own database.
struct sqlTarget {
  uint64_t dataSourceID = 0;
  connector::ConnectorPtr conn;  // null: the fallback runner
  db::Dialect dialect = db::Dialect::SQLite;
};

struct translateResult {
  std::string physicalSQL;
  std::vector<std::string> args;
  SQLMeta meta;
  std::optional<objectRef> primary;
  // The statement as rewritten, before the security rewrites: what the
  // source confirms.
  std::string unsecuredSQL;
  std::string userID;
  sqlTarget target;
  // The column rewrite changed the statement: cells may be masked or
  // nulled, so no pending edit is laid over them.
  bool columnsRewritten = false;
  // Result column names (lower case) that select-list aliases give: such a
  // column holds whatever the statement put there, no property or key.
  std::set<std::string, std::less<>> aliasedColumns;
};

// Runs a translated statement read-only with its arguments bound.
class statementRunner {
 public:
  virtual ~statementRunner() = default;
  virtual db::Dialect Dialect() const = 0;
  // The session on which a restricted user's statement is confirmed.
  virtual Result<db::Database> Session(const ctx::Context& ctx) = 0;
  virtual Result<QueryResult> Run(const ctx::Context& ctx, const std::string& sql, const db::Args& args) = 0;
};

// The fallback runner: the program's own database, read-only.
class PlatformReadOnlyRunner final : public statementRunner {
 public:
  explicit PlatformReadOnlyRunner(db::Database db) : db_(std::move(db)) {}
  db::Dialect Dialect() const override { return db_.GetDialect(); }
  Result<db::Database> Session(const ctx::Context&) override { return db_; }
  Result<QueryResult> Run(const ctx::Context& ctx, const std::string& sql, const db::Args& args) override;

 private:
  db::Database db_;
};

class OntologySQLService {
 public:
  OntologySQLService(std::shared_ptr<OntologyReader> objects, std::shared_ptr<SecurityEnforcer> security)
      : objects_(std::move(objects)), security_(std::move(security)) {}

  OntologySQLService& WithRunner(std::shared_ptr<statementRunner> r) {
    runner_ = std::move(r);
    return *this;
  }
  // A fresh connector per statement for a data source id.
  OntologySQLService& WithConnectorProvider(semantic::ExecutionProvider p) {
    connProvider_ = std::move(p);
    return *this;
  }
  OntologySQLService& WithEditOverlay(std::shared_ptr<semantic::EditValueReader> r) {
    editOverlay_ = std::move(r);
    return *this;
  }
  OntologySQLService& WithObjectAuthorizer(ObjectReadAuthorizer a) {
    objectAuth_ = std::move(a);
    return *this;
  }
  // Properties a marking hides from the user: a statement that names one
  // (or selects * of an object that has one) is refused, 403 AUTHZ_ERROR.
  OntologySQLService& WithMarkingChecker(std::shared_ptr<semantic::MarkingColumnChecker> m) {
    markings_ = std::move(m);
    return *this;
  }
  OntologySQLService& SetMacroResolver(MacroResolver m) {
    macroResolver_ = std::move(m);
    return *this;
  }

  // The physical SQL, its arguments and the metadata; macros are not
  // expanded.
  struct Translation {
    std::string SQL;
    std::vector<std::string> Args;
    SQLMeta Meta;
  };
  Result<Translation> Translate(const ctx::Context& ctx, const std::string& sql, const std::string& user_id) const;

  struct Execution {
    QueryResult Result;
    SQLMeta Meta;
  };
  // Expands macros, translates with the caller's limit, runs and overlays.
  // After a failure past the translation, *meta_out (when given) receives
  // the metadata.
  Result<Execution> Execute(const ctx::Context& ctx, const std::string& sql, const std::string& user_id, int limit,
                            SQLMeta* meta_out = nullptr) const;

  Result<translateResult> translate(const ctx::Context& ctx, const std::string& sql, const std::string& user_id,
                                    int limit) const;
  Result<std::shared_ptr<statementRunner>> runnerFor(const ctx::Context& ctx, const translateResult& tr) const;
  Status applyEditOverlay(const ctx::Context& ctx, QueryResult& result, const objectRef& primary, SQLMeta& meta,
                          const std::set<std::string, std::less<>>& aliased = {}) const;

 private:
  Result<sqlTarget> targetOf(const ctx::Context& ctx, const sqlParse& p) const;
  Status authorizeObjects(const ctx::Context& ctx, const sqlParse& p, const std::string& user_id) const;
  Status refuseMarkedProperties(const ctx::Context& ctx, const sqlParse& p, const std::string& user_id) const;

  std::shared_ptr<OntologyReader> objects_;
  std::shared_ptr<SecurityEnforcer> security_;
  std::shared_ptr<statementRunner> runner_;
  semantic::ExecutionProvider connProvider_;
  std::shared_ptr<semantic::EditValueReader> editOverlay_;
  ObjectReadAuthorizer objectAuth_;
  std::shared_ptr<semantic::MarkingColumnChecker> markings_;
  MacroResolver macroResolver_;
};

// The key columns of the object type: its PkColumns list, else PkColumn.
std::vector<std::string> pkColumnsOf(const ontology::OntologyObjectType& type);
// Key values joined by NUL, in key order; null contributes nothing.
std::string rowKeyOf(const std::vector<Json>& row, const std::vector<size_t>& key_positions);
// The error says the user has no column permissions configured.
using semantic::clsUnconfigured;

// POST "/ontology/sql/translate" and "/ontology/sql/execute" on `g`.
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<OntologySQLService> svc);

}  // namespace vantri::caldrin::query
