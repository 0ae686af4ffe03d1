// DatasetService: creation from sources, reading, archiving, preview,
// profile and versions.
#include <algorithm>
#include <map>
#include <set>
#include <cmath>
#include <filesystem>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/number.h"
#include "platform/util/uuid.h"
#include "products/caldrin/dataset/dataset.h"

namespace vantri::caldrin::dataset {

namespace {

// These builders fix the error kind in one place. The cause is optional and keeps the lower error
// attached to the message shown to the user.
Error invalid(std::string d) { return ierr::NewInvalidRequestError(std::move(d)); }
Error internal(std::string d, Error cause = nullptr) {
  return ierr::New(ierr::ErrInternalServer, std::move(d), std::move(cause));
}
Error sqlErr(std::string d, Error cause = nullptr) {
  return ierr::New(ierr::ErrSQLExecution, std::move(d), std::move(cause));
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The kind of a result value for schema inference.
std::string_view valueKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
    case Json::value_t::array:
      return "json";
    // Strings land here, dates included, since the content is not looked at. Null would too, but
    // the inference loop skips nulls before asking.
    default:
      return "text";
  }
}

}  // namespace

// The default data directory is relative, so it depends on the working directory of the process
// until SetDataDir replaces it.
DatasetService::DatasetService(db::Database db, ConnectorProvider conn_for, log::Logger logger)
    : db_(std::move(db)),
      conn_for_(std::move(conn_for)),
      logger_(std::move(logger)),
      data_dir_((std::filesystem::path("data") / "caldrin" / "datasets").string()) {}

std::shared_ptr<DatasetService> NewDatasetService(db::Database db, ConnectorProvider conn_for, log::Logger logger) {
  return std::make_shared<DatasetService>(std::move(db), std::move(conn_for), std::move(logger));
}

void DatasetService::SetDataDir(std::string_view dir) {
  // A blank setting keeps the directory already in place instead of clearing it.
  if (text::TrimSpace(dir).empty()) return;
  data_dir_ = std::string(dir);
}

// ---- source queries

Status EnsureReadOnlySQL(std::string_view query) {
  auto fail = [](std::string d) { return Fail(ierr::New(ierr::ErrValidation, std::move(d))); };
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return fail("来源查询不能为空");
  // Opening parentheses are skipped along with whitespace, so "(SELECT 1) UNION (SELECT 2)" is
  // judged by its SELECT.
  size_t i = 0;
  while (i < q.size() && (q[i] == ' ' || q[i] == '\t' || q[i] == '\r' || q[i] == '\n' || q[i] == '(')) ++i;
  // The word ends at the first byte that is not a letter: "select*" gives "select", while "1+1"
  // gives an empty word and is refused.
  size_t j = i;
  while (j < q.size() && ((q[j] >= 'a' && q[j] <= 'z') || (q[j] >= 'A' && q[j] <= 'Z'))) ++j;
  std::string word(q.substr(i, j - i));
  std::string lower = text::ToLower(word);
  if (lower != "select" && lower != "with")
    return fail("来源查询仅允许只读 SELECT/WITH 语句，检测到非只读起始 " + text::Quote(word));
  // Comment marks and semicolons count only outside single-quoted strings: SELECT ';' passes, and
  // "SELECT 1;" is refused even though nothing follows. Double quotes are not tracked, so a
  // semicolon inside a quoted identifier is refused as well.
  bool in_str = false;
  for (size_t k = 0; k < q.size(); ++k) {
    char ch = q[k];
    if (in_str) {
      if (ch == '\\') {
        ++k;
      } else if (ch == '\'') {
        // A doubled quote is an escaped one, so 'it''s' stays a single string and the scan does
        // not leave it halfway.
        if (k + 1 < q.size() && q[k + 1] == '\'') ++k;
        else in_str = false;
      }
      continue;
    }
    if (ch == '\'') in_str = true;
    else if (ch == '-' && k + 1 < q.size() && q[k + 1] == '-')
      return fail("来源查询禁止包含注释（--），防绕过只读白名单");
    else if (ch == '/' && k + 1 < q.size() && q[k + 1] == '*')
      return fail("来源查询禁止包含注释（/* */），防绕过只读白名单");
    else if (ch == ';')
      return fail("来源查询禁止包含分号（多语句），仅允许单条只读查询");
  }
  // MySQL and MariaDB write a file for SELECT ... INTO OUTFILE/DUMPFILE even
  // in a read-only transaction. The words are looked for in the whole text:
  // quotes and "#" comments read differently there than in the scan above.
  std::string all = text::ToLower(q);
  // Needs no capitals because the text has been lowered. These characters join a word, which is
  // what keeps a longer name from matching.
  auto ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  };
  // Matches whole words only: "outfile_path" passes because "_" continues the identifier, while
  // "into outfile" is refused. The search resumes one byte further on after a harmless hit, so a
  // later real one is still found.
  for (std::string_view w : {"outfile", "dumpfile"})
    for (size_t at = all.find(w); at != std::string::npos; at = all.find(w, at + 1))
      if ((at == 0 || !ident(all[at - 1])) && (at + w.size() == all.size() || !ident(all[at + w.size()])))
        return fail("来源查询禁止写文件（INTO OUTFILE/DUMPFILE），仅允许只读查询");
  return {};
}

// Works in two passes: the source columns first give unique legal names, then the rows, matched by
// position, give the types. Every column is nullable, since a sample of rows cannot prove
// otherwise.
Result<std::vector<ColumnDef>> InferColumnsFromResult(const connector::QueryResult* result) {
  if (!result || result->Columns.empty())
    return Fail(ierr::New(ierr::ErrValidation, "来源查询结果无列，无法推断 schema"));
  std::vector<ColumnDef> cols;
  std::set<std::string> taken;
  // Remembers the last suffix tried for each base name, so a further duplicate goes on from there.
  // Suffixes start at 2, because the bare name counts as the first.
  std::map<std::string, int> counts;
  for (const auto& src : result->Columns) {
    std::string n = normalizeColumnName(src);
    if (n.empty())
      return Fail(ierr::New(ierr::ErrValidation, "源列名 " + text::Quote(src) + " 无法归一为合法列名"));
    std::string name = n;
    if (taken.count(n)) {
      // The next free suffix: a, a_2, a gives a_3.
      int& c = counts[n];
      if (c < 1) c = 1;
      do name = n + "_" + std::to_string(++c);
      while (taken.count(name));
      // A suffix can push a name over the limit: 60 characters plus "_2" make 62. The result is
      // then refused, not cut, since cutting could bring the duplicate back.
      VT_CHECK(validateColumnName(name));
    }
    taken.insert(name);
    cols.push_back({.Name = name, .Type = "", .Nullable = true});
  }
  // Marks columns whose values have disagreed. Text is final for them: the values 1, true, 2 give
  // number, then text, and the last is no longer examined.
  std::vector<bool> fixed(cols.size(), false);
  if (result->Rows) {
    for (const auto& row : *result->Rows) {
      // Both bounds are needed: a short row leaves its remaining columns untouched, and values
      // beyond the last column have no type to set.
      for (size_t i = 0; i < row.size() && i < cols.size(); ++i) {
        // Null says nothing about the type, so a column holding null and then 3 is still a number.
        if (row[i].is_null() || fixed[i]) continue;
        std::string_view k = valueKind(row[i]);
        if (cols[i].Type.empty()) cols[i].Type = std::string(k);
        else if (cols[i].Type != k) {
          cols[i].Type = "text";
          fixed[i] = true;
        }
      }
    }
  }
  // Columns without a single non-null value get here untyped. A result with no rows therefore
  // gives a schema made up of text columns.
  for (auto& c : cols)
    if (c.Type.empty()) c.Type = "text";
  return cols;
}

// ---- requests

namespace {

// Absent and null both read as empty text; any other non-string is refused with the key in the
// message. This is stricter than ParseSourceRef, which accepts a stored ds_id of 7 as "7".
Result<std::string> textMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Fail(invalid("invalid JSON body: " + std::string(key) + ": want a string"));
  return it->get<std::string>();
}

}  // namespace

// Checks only the shape of the body. Blank names, unknown source types and missing reference
// fields are left to Create, which has the rules for each source.
Result<CreateRequest> ParseCreateRequest(const Json& body) {
  if (!body.is_object()) return Fail(invalid("invalid JSON body: want an object"));
  CreateRequest r;
  VT_TRY(r.Name, textMember(body, "name"));
  VT_TRY(r.Description, textMember(body, "description"));
  VT_TRY(r.SourceType, textMember(body, "source_type"));
  VT_TRY(r.Owner, textMember(body, "owner"));
  auto it = body.find("source_ref");
  if (it != body.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(invalid("invalid JSON body: source_ref: want an object"));
    VT_TRY(r.SourceRef.DSID, textMember(*it, "ds_id"));
    VT_TRY(r.SourceRef.Query, textMember(*it, "query"));
    VT_TRY(r.SourceRef.PipelineID, textMember(*it, "pipeline_id"));
    VT_TRY(r.SourceRef.ObjectID, textMember(*it, "object_id"));
    VT_TRY(r.SourceRef.Filename, textMember(*it, "filename"));
  }
  return r;
}

Result<UpdateRequest> ParseUpdateRequest(const Json& body) {
  if (!body.is_object()) return Fail(invalid("invalid JSON body: want an object"));
  // Both fields start unset, and an absent key leaves them so, which Update takes as "do not
  // change".
  UpdateRequest r;
  for (auto [key, field] : {std::pair{"name", &r.Name}, std::pair{"description", &r.Description}}) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    // An explicit null means empty, not absent: for the description it clears the text, for the
    // name it leads Update to refuse the request.
    if (it->is_null()) {
      *field = std::string();
      continue;
    }
    if (!it->is_string()) return Fail(invalid("invalid JSON body: " + std::string(key) + ": want a string"));
    *field = it->get<std::string>();
  }
  return r;
}

// ---- creation

void DatasetService::recordLineage(const ctx::Context& ctx, const std::string& up_type, const std::string& up_id,
                                   const std::string& rid) const {
  // Lineage is optional: without a recorder, or without an upstream type, there is nothing to do.
  if (!lineage_ || up_type.empty()) return;
  // A failure is only logged. Create calls this after its commit, so the dataset already exists
  // and returning an error would misreport that.
  auto st = lineage_->RecordFieldMapping(ctx, up_type, up_id, "dataset", rid, std::nullopt);
  if (!st)
    logger_.Warn("数据集血缘打点失败（不阻断）",
                 {{"rid", rid}, {"upstream", up_type + ":" + up_id}, {"error", ErrorText(st.error())}});
}

// Validates the request, fetches the source rows, stores everything in one transaction and records
// lineage last. The fetch comes before the transaction, so a slow source does not hold one open on
// the platform database.
Result<Dataset> DatasetService::Create(const ctx::Context& ctx, const CreateRequest& req) const {
  std::string name = trimmed(req.Name);
  if (name.empty()) return Fail(invalid("数据集名称 name 不能为空"));
  VT_CHECK(validateDatasetName(name));
  std::string type = trimmed(req.SourceType);
  if (type.empty()) type = SourcePlatformDS;
  const auto& ref = req.SourceRef;
  auto blank = [](const std::string& s) { return text::TrimSpace(s).empty(); };
  // Uploads carry a file and have their own endpoint, so the type is known but not accepted here.
  if (type == SourceUpload) return Fail(invalid("upload 来源请使用 POST /datasets/upload 接口"));
  if (type == SourcePlatformDS) {
    if (blank(ref.DSID)) return Fail(invalid("platform_ds 来源须提供 source_ref.ds_id"));
    if (blank(ref.Query)) return Fail(invalid("platform_ds 来源须提供 source_ref.query"));
  } else if (type == SourceObjectSnapshot) {
    if (blank(ref.ObjectID)) return Fail(invalid("object_snapshot 来源须提供 source_ref.object_id"));
  } else if (type == SourcePipelineOutput) {
    if (blank(ref.PipelineID)) return Fail(invalid("pipeline_output 来源须提供 source_ref.pipeline_id"));
  } else {
    return Fail(invalid("不支持的 source_type: " + type + "（platform_ds|upload|pipeline_output|object_snapshot）"));
  }

  Dataset d;
  // ID finds the record in Get. RID goes into the URI and into lineage, and RowTableName derives
  // the table from that URI, so changing a stored URI would cut the dataset off from its rows.
  d.ID = util::NewUUID();
  d.RID = util::NewUUID();
  d.Name = name;
  d.Description = trimmed(req.Description);
  d.SourceType = type;
  d.Status = "active";
  d.Owner = ownerOr(req.Owner, "system");
  d.URI = DatasetURI(d.RID);
  std::vector<ColumnDef> cols;
  // Set only for a platform data source, and its presence decides whether a row table is made. The
  // other two types are merely registered: their schema is encoded from an empty column list, so
  // Preview and Profile find nothing to read.
  std::optional<connector::QueryResult> res;
  if (type == SourcePlatformDS) {
    // The authorizer, when set, and the SQL check both run before a connector is requested, so a
    // refused query never reaches the source.
    if (ds_authorizer_) VT_CHECK(ds_authorizer_->AuthorizeDataSourceRead(ctx, ref.DSID));
    VT_CHECK(EnsureReadOnlySQL(ref.Query));
    if (!conn_for_) return Fail(ierr::New(ierr::ErrDataSourceNotFound, "获取数据源 " + ref.DSID + " 连接器失败"));
    auto conn = conn_for_(ctx, ref.DSID);
    if (!conn)
      return Fail(ierr::New(ierr::ErrDataSourceNotFound, "获取数据源 " + ref.DSID + " 连接器失败", conn.error()));
    // Read in a read-only transaction; the connector is closed after the fetch.
    connector::ReadStats stats;
    auto read = connector::ExecuteReadOnlySQL(**conn, ctx, ref.Query, read_limits_, &stats);
    (void)(*conn)->Close();
    // The connector has been closed by now, so this early return leaves nothing open.
    if (!read) return Fail(sqlErr("执行来源查询失败", read.error()));
    // A copy never keeps part of a result.
    if (stats.rows_cut_by_size || stats.cells_cut)
      return Fail(sqlErr("执行来源查询失败", NewError("来源查询结果超过读取上限（" +
                                                       std::to_string(read_limits_.max_bytes >> 20) + "MB）")));
    // The columns must be inferred before the next line moves the result away.
    VT_TRY(cols, InferColumnsFromResult(&*read));
    res = std::move(*read);
  }
  d.SourceRef = ref.Encode();
  d.SchemaJSON = encodeColumnsJSON(cols);
  // The row table, its rows and the record commit together or not at all.
  auto stored = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    // SQLite and PostgreSQL both roll back a CREATE TABLE, so a failure further down in this block
    // leaves no orphan table.
    if (res) {
      std::string table = RowTableName(d.URI);
      VT_CHECK(createRowTable(ctx, tx, table, cols));
      // A result without rows still gets its table. Using a named constant lets the choice below
      // refer to an existing list instead of copying the rows.
      static const std::vector<Row> kNoRows;
      VT_TRY(auto st, writeRows(ctx, tx, table, cols, res->Rows ? *res->Rows : kNoRows));
      // The counts must be set before the insert below, which writes them as part of the record.
      d.RowCount = st.rows;
      d.SizeBytes = st.bytes;
    }
    if (auto st = db::Insert(ctx, tx, d); !st) return Fail(internal("创建数据集记录失败", st.error()));
    return {};
  });
  if (!stored) {
    // Errors that already carry a detail, such as a failed row write, pass unchanged. Others, for
    // example from the commit itself, get the general message.
    if (ierr::AsQuendel(stored.error())) return Fail(stored.error());
    return Fail(internal("创建数据集记录失败", stored.error()));
  }
  // Runs only after the commit, so lineage never points at a dataset that was rolled back. The
  // last branch can only be an object snapshot, as the checks at the top refused other types.
  if (type == SourcePlatformDS) recordLineage(ctx, "datasource", ref.DSID, d.RID);
  else if (type == SourcePipelineOutput) recordLineage(ctx, "pipeline", ref.PipelineID, d.RID);
  else recordLineage(ctx, "object", ref.ObjectID, d.RID);
  logger_.Info("数据集已创建", {{"id", d.ID},
                                {"rid", d.RID},
                                {"name", d.Name},
                                {"source_type", d.SourceType},
                                {"rows", d.RowCount},
                                {"cols", static_cast<int64_t>(cols.size())}});
  return d;
}

// ---- reading and maintenance

Result<Dataset> DatasetService::Get(const ctx::Context& ctx, const std::string& id) const {
  // The outer result tells whether the query worked, the inner optional whether a row was found.
  // Status is not filtered, so archived datasets are returned too and callers that care must
  // check.
  auto d = db::First<Dataset>(ctx, db_, "id = ?", {id});
  if (!d) return Fail(internal("查询数据集失败", d.error()));
  if (!*d) return Fail(ierr::NewNotFoundError("数据集不存在: " + id));
  return std::move(**d);
}

Result<std::vector<Dataset>> DatasetService::List(const ctx::Context& ctx, std::string_view status, int64_t limit,
                                                  int64_t offset, std::string_view owner) const {
  // Out-of-range paging is corrected, not refused: a limit of 0 becomes 100, 9999 becomes 500, and
  // a negative offset starts at the first row.
  if (limit <= 0) limit = 100;
  if (limit > 500) limit = 500;
  if (offset < 0) offset = 0;
  std::string where;
  db::Args args;
  std::string st = trimmed(status);
  // Archived datasets stay hidden unless the caller asks for "archived" or for "all", which drops
  // the condition.
  if (st.empty()) st = "active";
  if (st != "all") {
    where = "status = ?";
    args.push_back(st);
  }
  // Conditions and arguments must grow in the same order, because the placeholders are matched by
  // position.
  if (!owner.empty()) {
    where += where.empty() ? "owner = ?" : " AND owner = ?";
    args.push_back(std::string(owner));
  }
  // Sorting by id as well settles equal creation times. Without it, rows created together could
  // repeat or go missing between pages.
  auto out = db::Find<Dataset>(ctx, db_, where, args,
                               {.order_by = "created_at DESC, id DESC", .limit = limit, .offset = offset});
  if (!out) return Fail(internal("查询数据集列表失败", out.error()));
  return out;
}

Result<Dataset> DatasetService::Update(const ctx::Context& ctx, const std::string& id,
                                       const UpdateRequest& req) const {
  VT_TRY(auto d, Get(ctx, id));
  // A request that names no field returns the record as read and writes nothing.
  if (!req.Name && !req.Description) return d;
  std::vector<std::string> columns;
  if (req.Name) {
    std::string n = trimmed(*req.Name);
    if (n.empty()) return Fail(invalid("数据集名称不能为空"));
    VT_CHECK(validateDatasetName(n));
    // The field and its column name are set together, since only listed columns are written. A new
    // value without its name in the list would be dropped.
    d.Name = n, columns.push_back("name");
  }
  if (req.Description) d.Description = trimmed(*req.Description), columns.push_back("description");
  // Only what the request names: a concurrent change of the other stays.
  auto r = db::UpdateFields(ctx, db_, d, columns);
  if (!r) return Fail(internal("更新数据集失败", r.error()));
  // Reads the record again, so the answer shows what is stored, including another caller's change
  // to the field left alone here.
  return Get(ctx, id);
}

// Archives only: the record and the row table both stay. The lookup first is what reports an
// unknown id, since an UPDATE that matches no row is not an error. Archiving twice succeeds.
Status DatasetService::Delete(const ctx::Context& ctx, const std::string& id) const {
  VT_TRY(auto d, Get(ctx, id));
  (void)d;
  auto r = db_.Exec(ctx, "UPDATE cd_datasets SET status = 'archived', updated_at = ? WHERE id = ?",
                    {db::detail::NowForWrite(), id});
  if (!r) return Fail(internal("归档数据集失败", r.error()));
  return {};
}

// Runs finished SQL without bound arguments, on a background context, so callers must quote
// identifiers themselves. A query without rows gives an empty optional, not an empty list, so test
// it before use.
Result<std::optional<std::vector<Row>>> DatasetService::queryRows(const std::string& sql) const {
  auto rows = db_.Query(ctx::Background(), sql);
  if (!rows) return Fail(sqlErr("行数据查询失败", rows.error()));
  std::optional<std::vector<Row>> out;
  for (const auto& r : *rows) {
    Row row;
    row.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) row.push_back(normalizeQueryValue(r[i]));
    if (!out) out.emplace();
    out->push_back(std::move(row));
  }
  return out;
}

Result<PreviewResult> DatasetService::Preview(const ctx::Context& ctx, const std::string& id, int64_t limit) const {
  VT_TRY(auto d, Get(ctx, id));
  auto cols = ParseSchema(d);
  PreviewResult out;
  // Registered datasets without a schema give an empty preview, not an error.
  if (cols.empty()) return out;
  for (const auto& c : cols) out.Columns.push_back(c.Name);
  std::string table = RowTableName(d.URI);
  auto exists = rowTableExists(ctx, db_, table);
  if (!exists) return Fail(sqlErr("行数据查询失败", exists.error()));
  // With a schema but no table, the column names are still returned, without rows.
  if (!*exists) return out;
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  std::string sql = "SELECT ";
  // Columns are named one by one in schema order, so the values of a row line up with the headers
  // collected above. No order is asked for, so which rows make up the preview is up to the
  // database.
  for (size_t i = 0; i < cols.size(); ++i) sql += (i ? ", " : "") + db::QuoteIdent(db_.GetDialect(), cols[i].Name);
  sql += " FROM " + db::QuoteIdent(db_.GetDialect(), table) + " LIMIT " + std::to_string(limit);
  VT_TRY(out.Rows, queryRows(sql));
  return out;
}

// Counts the table itself and does not use the count stored in the record. A missing table means
// zero rows.
Result<int64_t> DatasetService::CountRows(const ctx::Context& ctx, const std::string& id) const {
  VT_TRY(auto d, Get(ctx, id));
  std::string table = RowTableName(d.URI);
  auto exists = rowTableExists(ctx, db_, table);
  if (!exists) return Fail(sqlErr("统计总行数失败", exists.error()));
  if (!*exists) return int64_t{0};
  auto row = db_.QueryRow(ctx, "SELECT COUNT(*) FROM " + db::QuoteIdent(db_.GetDialect(), table));
  if (!row) return Fail(sqlErr("统计总行数失败", row.error()));
  auto n = db::ToInt((*row)[0]);
  if (!n) return Fail(sqlErr("统计总行数失败", n.error()));
  return *n;
}

namespace {

// Covers the forms in which the drivers hand over a number. Null gives no value, as for an AVG
// over no rows.
std::optional<double> toFloat64(const db::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  // PostgreSQL sends AVG of a real as a numeric text.
  if (auto* b = std::get_if<db::Bytes>(&v)) return text::ParseFloat(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  if (auto* s = std::get_if<std::string>(&v)) return text::ParseFloat(*s);
  return std::nullopt;
}

int64_t toInt64(const db::Value& v) {
  // Integers are returned directly, because passing through a double would lose precision above
  // 2^53. Other forms are truncated, and null or unreadable text gives 0; a SUM over an empty
  // table is null and so counts as 0.
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  const auto d = toFloat64(v);
  return d ? text::TruncToInt64(*d).value_or(0) : 0;
}

}  // namespace

Result<ProfileResult> DatasetService::Profile(const ctx::Context& ctx, const std::string& id) const {
  VT_TRY(auto d, Get(ctx, id));
  auto cols = ParseSchema(d);
  // Starts from the stored row count, which stands in the two early returns below; once the table
  // has been counted, the real total replaces it.
  ProfileResult out{.DatasetID = d.ID, .TableName = RowTableName(d.URI), .RowCount = d.RowCount,
                    .GeneratedAt = text::Now()};
  if (cols.empty()) {
    out.Note = "数据集无 schema（登记型），无法画像";
    return out;
  }
  auto bg = ctx::Background();
  auto exists = rowTableExists(bg, db_, out.TableName);
  if (!exists) return Fail(sqlErr("画像统计行数失败", exists.error()));
  if (!*exists) {
    out.Note = "行数据表尚未创建（登记型数据集），无法画像";
    return out;
  }
  std::string table = db::QuoteIdent(db_.GetDialect(), out.TableName);
  auto cnt = db_.QueryRow(bg, "SELECT COUNT(*) FROM " + table);
  if (!cnt) return Fail(sqlErr("画像统计行数失败", cnt.error()));
  int64_t total = toInt64((*cnt)[0]);
  out.RowCount = total;
  // Null and distinct counts, two per column, in statements of a bounded
  // width (SQLite answers at most 2000 columns, PostgreSQL 1664).
  constexpr size_t kColumnsPerStatement = 500;
  std::vector<int64_t> nulls(cols.size()), distinct(cols.size());
  // Each statement returns at most 1 + 2 * 500 = 1001 values. With 1200 columns the ranges are 0
  // to 500, 500 to 1000 and 1000 to 1200, the end excluded.
  for (size_t from = 0; from < cols.size(); from += kColumnsPerStatement) {
    size_t to = std::min(cols.size(), from + kColumnsPerStatement);
    // The leading count keeps index 0 busy and is not read; the offsets further down rely on it
    // being there.
    std::string agg = "SELECT COUNT(*)";
    for (size_t i = from; i < to; ++i) {
      std::string n = db::QuoteIdent(db_.GetDialect(), cols[i].Name);
      agg += ", SUM(CASE WHEN " + n + " IS NULL THEN 1 ELSE 0 END), COUNT(DISTINCT " + n + ")";
    }
    agg += " FROM " + table;
    auto a = db_.QueryRow(bg, agg);
    if (!a) return Fail(sqlErr("画像聚合统计失败", a.error()));
    for (size_t i = from; i < to; ++i) {
      // Positions are relative to the batch: for column 502 in the batch from 500, the null count
      // is at 5 and the distinct count at 6. Nulls are not among the distinct values.
      nulls[i] = toInt64((*a)[1 + 2 * (i - from)]);
      distinct[i] = toInt64((*a)[2 + 2 * (i - from)]);
    }
  }
  for (size_t i = 0; i < cols.size(); ++i) {
    ProfileColumn pc{.Name = cols[i].Name, .Type = cols[i].Type};
    pc.NullCount = nulls[i];
    pc.Distinct = distinct[i];
    // An empty table gives 0 instead of dividing by zero; 3 nulls in 12 rows give 0.25.
    pc.NullRate = total > 0 ? static_cast<double>(pc.NullCount) / static_cast<double>(total) : 0;
    std::string n = db::QuoteIdent(db_.GetDialect(), cols[i].Name);
    if (cols[i].Type == "number" && total > 0) {
      auto avg = db_.QueryRow(bg, "SELECT AVG(" + n + ") FROM " + table + " WHERE " + n + " IS NOT NULL");
      // A failed average leaves the field unset and the rest of the profile goes on; ToJson then
      // omits "avg".
      if (avg) pc.Avg = toFloat64((*avg)[0]);
    }
    if (total > 0) {
      // Also best effort: on failure the list stays empty. Nulls are left out, as they have their
      // own count, and values with equal counts come in no fixed order.
      auto top = queryRows("SELECT " + n + ", COUNT(*) FROM " + table + " WHERE " + n + " IS NOT NULL GROUP BY " +
                           n + " ORDER BY COUNT(*) DESC LIMIT 5");
      if (top && *top) {
        for (const auto& r : **top) {
          if (r.size() < 2) continue;
          int64_t c = r[1].is_number_integer() ? r[1].get<int64_t>()
                      : r[1].is_number()       ? static_cast<int64_t>(r[1].get<double>())
                                               : 0;
          // Values are turned into text whatever their type, so a real 1000000 is shown as
          // "1e+06".
          pc.Top5.push_back({PrintValue(r[0]), c});
        }
      }
    }
    out.Columns.push_back(std::move(pc));
  }
  return out;
}

// "avg" and "note" are left out when there is nothing to say, while "columns" and "top5" are
// present even when empty.
Json ToJson(const ProfileResult& p) {
  Json cols = Json::array();
  for (const auto& c : p.Columns) {
    Json o{{"name", c.Name}, {"type", c.Type}, {"null_count", c.NullCount}, {"null_rate", c.NullRate},
           {"distinct", c.Distinct}};
    if (c.Avg) o["avg"] = *c.Avg;
    Json top = Json::array();
    for (const auto& t : c.Top5) top.push_back(Json{{"value", t.Value}, {"count", t.Count}});
    o["top5"] = top;
    cols.push_back(std::move(o));
  }
  Json out{{"dataset_id", p.DatasetID},
           {"table_name", p.TableName},
           {"row_count", p.RowCount},
           {"columns", cols},
           {"generated_at", text::FormatRFC3339Fixed(p.GeneratedAt, 0)}};
  if (!p.Note.empty()) out["note"] = p.Note;
  return out;
}

// ---- versions

const Error& errVersionConflict() {
  // One shared instance, because PublishVersion recognises a conflict by comparing with it through
  // Is. A second error with the same text should not be relied on to match.
  static const Error e = NewError("dataset: version conflict");
  return e;
}

// Makes one attempt from a fresh read. A race can be lost at the insert, when the version number
// is taken, or at the update, when the current version has moved; both give the conflict error.
Result<int64_t> DatasetService::tryPublishOnce(const ctx::Context& ctx, const std::string& id,
                                               std::string_view changelog, std::string_view user_id) const {
  VT_TRY(auto d, Get(ctx, id));
  if (d.Status == "archived") return Fail(invalid("数据集已归档，不可发布版本: " + id));
  // Two publishers that both read 4 both try 5, and the checks below let only one through.
  int64_t next = d.CurrentVersion + 1;
  DatasetVersion v;
  v.ID = util::NewUUID();
  v.DatasetID = d.ID;
  v.Version = next;
  // A version records the schema and the row count at this moment; the rows themselves are not
  // copied.
  v.SchemaJSON = d.SchemaJSON;
  v.RowCount = d.RowCount;
  v.Changelog = trimmed(changelog);
  v.CreatedBy = ownerOr(user_id, "system");
  // Carries the reason out of the block, so the result does not depend on how Transaction passes
  // on the error.
  bool conflict = false;
  auto st = db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    if (auto ins = db::Insert(ctx, tx, v); !ins) {
      // The text search is a second test for a duplicate that IsDuplicateKey does not recognise,
      // such as SQLite's "UNIQUE constraint failed", lowered first.
      if (repository::IsDuplicateKey(ins.error()) ||
          text::ToLower(ErrorText(ins.error())).find("unique") != std::string::npos) {
        conflict = true;
        return Fail(errVersionConflict());
      }
      return Fail(internal("写入版本快照失败", ins.error()));
    }
    // Conditional on the number read, so a racing publisher loses cleanly.
    auto up = tx.Exec(ctx, "UPDATE cd_datasets SET current_version = ?, updated_at = ? WHERE id = ? AND current_version = ?",
                      {next, db::detail::NowForWrite(), id, d.CurrentVersion});
    if (!up) return Fail(internal("更新数据集当前版本失败", up.error()));
    // No row matched, so the current version changed after the read. Returning an error also rolls
    // back the version row inserted above.
    if (up->rows_affected == 0) {
      conflict = true;
      return Fail(errVersionConflict());
    }
    return {};
  });
  if (!st) {
    if (conflict) return Fail(errVersionConflict());
    return Fail(st.error());
  }
  logger_.Info("数据集版本已发布", {{"dataset_id", d.ID}, {"version", next}, {"rows", d.RowCount}});
  return next;
}

Result<int64_t> DatasetService::PublishVersion(const ctx::Context& ctx, const std::string& id,
                                               std::string_view changelog, std::string_view user_id) const {
  Error last;
  // Retrying helps because each attempt reads the current version again: after losing 5, the next
  // one tries 6. Errors other than a conflict return at once, and a third conflict is reported as
  // a duplicate entry.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto r = tryPublishOnce(ctx, id, changelog, user_id);
    if (r) return r;
    if (!Is(r.error(), errVersionConflict())) return r;
    last = r.error();
  }
  return Fail(ierr::New(ierr::ErrDuplicateEntry, "版本发布冲突，请重试", last));
}

Result<std::vector<DatasetVersion>> DatasetService::ListVersions(const ctx::Context& ctx,
                                                                 const std::string& id) const {
  // Without this lookup an unknown dataset would look like one that has no versions yet.
  VT_TRY(auto d, Get(ctx, id));
  auto out = db::Find<DatasetVersion>(ctx, db_, "dataset_id = ?", {d.ID}, {.order_by = "version DESC"});
  if (!out) return Fail(internal("查询版本历史失败", out.error()));
  return out;
}

// Empties the row table but keeps it and the schema, so Preview still shows the columns. Published
// versions keep the row counts they recorded.
Status DatasetService::DeleteRows(const ctx::Context& ctx, const std::string& id) const {
  VT_TRY(auto d, Get(ctx, id));
  std::string table = RowTableName(d.URI);
  auto exists = rowTableExists(ctx, db_, table);
  if (!exists) return Fail(internal("清空行数据失败: " + table, exists.error()));
  if (*exists) {
    auto r = db_.Exec(ctx, "DELETE FROM " + db::QuoteIdent(db_.GetDialect(), table));
    if (!r) return Fail(internal("清空行数据失败: " + table, r.error()));
  }
  // Runs even when there was no table, so the stored totals end at zero either way.
  auto r = db_.Exec(ctx, "UPDATE cd_datasets SET row_count = 0, size_bytes = 0, updated_at = ? WHERE id = ?",
                    {db::detail::NowForWrite(), id});
  if (!r) return Fail(internal("重置行数统计失败", r.error()));
  return {};
}

}  // namespace vantri::caldrin::dataset
