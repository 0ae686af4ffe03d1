/*
 * Describes how pipeline definitions and runs are stored and shown as JSON, checks and takes apart
 * the SQL steps of a pipeline, and reads and writes both tables. A definition keeps its steps as
 * JSON text: ParseSQLSteps turns that into SQLStep values, validateStepSQL judges a step by its
 * type and leading keyword, and the table parsers find the names a statement writes to or reads
 * from. Names pass through normalizeTable, so differently quoted spellings compare alike. The
 * repository changes the outcome of a run only while its row still says 'running', which keeps
 * recovery and a finishing run from overwriting each other. AutoMigrate has to succeed before the
 * repository can rely on its tables.
 */
#include "products/caldrin/pipeline/model.h"

#include <re2/re2.h>

#include <cmath>
#include <typeinfo>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/model/json.h"
#include "platform/text/text.h"
#include "products/caldrin/pipeline/quality.h"

namespace vantri::caldrin::pipeline {

namespace {

// The single capture group of each pattern below. It takes dots, double quotes and square brackets
// along with the name and stops at a space or parenthesis, so "INSERT INTO t(id)" yields t.
constexpr const char* kTableName = R"(([A-Za-z0-9_"\.\[\]]+))";

// Compiled on first use and then shared; a function-local static is initialized once even when
// threads race to it. The same holds for the other patterns here.
const re2::RE2& createTableRe() {
  // The IF NOT EXISTS part sits in a non-capturing group, so the table name stays the first
  // capture whether or not it is there.
  static const re2::RE2 re(std::string(R"((?i)CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?)") + kTableName);
  return re;
}
const re2::RE2& insertIntoRe() {
  static const re2::RE2 re(std::string(R"((?i)INSERT\s+INTO\s+)") + kTableName);
  return re;
}
const re2::RE2& updateTableRe() {
  // SET must follow the name directly. That keeps other uses of the word UPDATE from matching, and
  // it also means a statement with an alias before SET yields no table.
  static const re2::RE2 re(std::string(R"((?i)UPDATE\s+)") + kTableName + R"(\s+SET)");
  return re;
}
const re2::RE2& fromTableRe() {
  // The word boundary keeps a column such as valid_from from being read as the keyword. "FROM ("
  // does not match either, but a FROM inside the subquery does.
  static const re2::RE2 re(std::string(R"((?i)\bFROM\s+)") + kTableName);
  return re;
}

// Blank or unparsable text becomes null, so one damaged record cannot make a whole answer fail.
Json rawJSON(const std::string& text) {
  if (text::TrimSpace(text).empty()) return nullptr;
  auto j = json::Parse(text);
  return j ? *j : Json(nullptr);
}

// Go's name for the type of a value that reached toInt64.
std::string typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "unknown";
  }
}

}  // namespace

// The pointer is never read; its type alone picks the overload. Default values are SQL literals,
// which is why texts carry their own single quotes inside the C++ string. The table is built once
// and returned by reference.
const db::Table<PipelineDefinition>& DescribeTable(const PipelineDefinition*) {
  using T = PipelineDefinition;
  static const auto t =
      db::Table<T>("pipeline_definitions")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("source_connector_id", &T::SourceConnectorID,
                  {.not_null = true, .indexed = true, .json = "source_connector_id"})
          .Column("target_object_type_id", &T::TargetObjectTypeID, {.indexed = true, .json = "target_object_type_id"})
          .Column("sql_steps", &T::SQLSteps, {.type = "text", .json = "sql_steps"})
          .Column("write_mode", &T::WriteMode, {.size = 32, .default_value = "'snapshot_replace'", .json = "write_mode"})
          .Column("trigger_type", &T::TriggerType,
                  {.size = 16, .not_null = true, .default_value = "'manual'", .json = "trigger_type"})
          .Column("cron_expr", &T::CronExpr, {.size = 64, .json = "cron_expr"})
          .Column("enabled", &T::Enabled, {.json = "enabled"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

// `status` defaults to 'running', the value that UpdateRun and FailRunning look for. `owner` is
// the one column here given no JSON name.
const db::Table<PipelineRun>& DescribeTable(const PipelineRun*) {
  using T = PipelineRun;
  static const auto t =
      db::Table<T>("pipeline_runs")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("pipeline_id", &T::PipelineID, {.not_null = true, .indexed = true, .json = "pipeline_id"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'running'", .indexed = true, .json = "status"})
          .Column("started_at", &T::StartedAt, {.json = "started_at"})
          .Column("finished_at", &T::FinishedAt, {.json = "finished_at"})
          .Column("rows_in", &T::RowsIn, {.json = "rows_in"})
          .Column("rows_out", &T::RowsOut, {.json = "rows_out"})
          .Column("error", &T::Error, {.type = "text", .json = "error"})
          .Column("triggered_by", &T::TriggeredBy, {.size = 64, .default_value = "'manual'", .json = "triggered_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("owner", &T::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

Json ToJson(const PipelineDefinition& p) {
  Json out = model::ColumnsToJson(p);
  // Replaces the stored text with the parsed value, so a client receives the steps as an array and
  // not as a string holding JSON.
  out["sql_steps"] = rawJSON(p.SQLSteps);
  return out;
}
Json ToJson(const PipelineRun& r) { return model::ColumnsToJson(r); }
// These three keys must stay the ones ParseSQLSteps reads, or steps written by EncodeSQLSteps
// would come back with empty members.
Json ToJson(const SQLStep& s) { return Json{{"name", s.Name}, {"sql", s.SQL}, {"transform_type", s.TransformType}}; }

const std::vector<std::string>& validWriteModes() {
  static const std::vector<std::string> v{"append", "append_only_new", "snapshot_replace",
                                          "snapshot_replace_and_remove", "changelog"};
  return v;
}
// Entries must be upper case, because stepSQLKeyword returns upper case and the comparison is
// exact. The refusal message in validateStepSQL spells out the same list and has to change with
// it.
const std::vector<std::string>& pipelineStepKeywords() {
  static const std::vector<std::string> v{"SELECT", "WITH", "INSERT", "UPDATE", "CREATE", "DROP", "DELETE"};
  return v;
}

const re2::RE2& pipelineIdentRe() {
  // The anchors make PartialMatch test the whole text. Without them "1a-b" would pass because of
  // the "a" inside it.
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}
bool isPipelineIdent(std::string_view s) { return re2::RE2::PartialMatch(s, pipelineIdentRe()); }
// Each piece between dots must be an identifier by itself, with no limit on their number.
// "dw.orders" passes; "a..b", ".a" and "a." fail because they contain an empty piece.
bool isQualifiedIdent(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (!isPipelineIdent(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    // For "dw.orders" the first round tests "dw" and moves the start to 3; the second finds no
    // further dot and tests the rest.
    start = dot + 1;
  }
}

// Drops quoting characters wherever they stand, so "[dw].[orders]" becomes dw.orders. Letter case
// is kept and the result is not checked to be an identifier; isQualifiedIdent does that.
std::string normalizeTable(std::string_view name) {
  std::string out;
  for (char ch : text::TrimSpace(name))
    if (ch != '`' && ch != '"' && ch != '[' && ch != ']') out += ch;
  return out;
}

// Text and bytes are read up to the first non-digit, so "12.50" gives 12 and "-7abc" gives -7.
// There must be a digit right after the optional sign: leading spaces, "+" and the empty text are
// errors, as are null, booleans, arrays and objects.
Result<int64_t> toInt64(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // Cuts toward zero: 2.9 becomes 2 and -2.9 becomes -2.
  if (v.is_number_float()) return static_cast<int64_t>(std::trunc(v.get<double>()));
  if (v.is_string() || v.is_binary()) {
    std::string s = v.is_string() ? v.get<std::string>() : std::string(v.get_binary().begin(), v.get_binary().end());
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9')
      return Fail(NewError("strconv.ParseInt: parsing " + text::Quote(s) + ": invalid syntax"));
    uint64_t n = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // Tests before multiplying, so n never passes 2^63, or 9223372036854775808. With n at
      // 922337203685477580 a next digit 8 is accepted, as the bound is then that same number; a 9
      // lowers the bound to 922337203685477579 and is refused.
      if (n > (static_cast<uint64_t>(INT64_MAX) + 1 - d) / 10)
        return Fail(NewError("strconv.ParseInt: parsing " + text::Quote(s) + ": value out of range"));
      n = n * 10 + d;
    }
    // The loop admits a magnitude of 2^63 because the smallest int64 needs it; without a minus
    // sign it is one too large.
    if (!neg && n > static_cast<uint64_t>(INT64_MAX))
      return Fail(NewError("strconv.ParseInt: parsing " + text::Quote(s) + ": value out of range"));
    // The negation is done unsigned, where wrapping is defined. Negating after the cast would
    // overflow for the smallest int64.
    return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  }
  return Fail(NewError("cannot convert " + typeName(v) + " to int64"));
}

// An empty name counts as 0 rows without asking the database, and so does an answer with no rows
// or no columns. Otherwise the first cell goes through toInt64, which copes with connectors that
// return the count as text.
Result<int64_t> countRows(const ctx::Context& c, connector::Connector& conn, std::string_view table) {
  if (table.empty()) return int64_t{0};
  VT_TRY(auto res, conn.ExecuteSQL(c, "SELECT COUNT(*) FROM " + normalizeTable(table)));
  if (!res.Rows || res.Rows->empty() || res.Rows->front().empty()) return int64_t{0};
  return toInt64(res.Rows->front().front());
}

// Checks shape only: unknown keys are ignored, and a missing or null member is left empty. A step
// with empty SQL therefore passes here and is refused by validateStepSQL.
Result<std::vector<SQLStep>> ParseSQLSteps(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return Fail(NewError("sql_steps is empty"));
  VT_TRY(auto j, json::Parse(raw));
  // The JSON text "null" is valid JSON but means no steps, so it gets the same error as blank
  // text.
  if (j.is_null()) return Fail(NewError("sql_steps is empty"));
  if (!j.is_array()) return Fail(NewError("json: cannot unmarshal sql_steps into []SQLStep"));
  std::vector<SQLStep> out;
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(NewError("json: cannot unmarshal sql step into SQLStep"));
    SQLStep s;
    // Pairs each key with the address of its member in `s`, so one loop body applies the same rule
    // to all three.
    for (auto [key, field] : {std::pair{"name", &s.Name}, std::pair{"sql", &s.SQL},
                              std::pair{"transform_type", &s.TransformType}}) {
      auto it = e.find(key);
      if (it == e.end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(NewError(std::string("json: cannot unmarshal ") + key + " into string"));
      *field = it->get<std::string>();
    }
    out.push_back(std::move(s));
  }
  // An empty array is refused too, so a successful result holds at least one step.
  if (out.empty()) return Fail(NewError("sql_steps is empty"));
  return out;
}

// No steps are written as "[]", which ParseSQLSteps does not accept back.
std::string EncodeSQLSteps(const std::vector<SQLStep>& steps) {
  Json arr = Json::array();
  for (const auto& s : steps) arr.push_back(ToJson(s));
  return json::Write(arr);
}

// Skips opening parentheses as well as blanks, so "(select 1)" gives SELECT. A statement that
// begins with a comment gives an empty text, since "-" and "/" are no letters, and validateStepSQL
// then refuses it as empty.
std::string stepSQLKeyword(std::string_view sql) {
  std::string_view s = text::TrimSpace(sql);
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '(')) ++i;
  std::string out;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || ch == '_')
      out += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
    else
      break;
  }
  return out;
}

// The general keyword list is applied first, then the narrower rule of the step's type. A type
// that none of the four rules names is held only to the general list and the checks after it. The
// first broken rule decides the message.
Status validateStepSQL(std::string_view transform_type, std::string_view sql) {
  auto refuse = [](std::string msg) { return Fail(ierr::New(ierr::ErrValidation, std::move(msg))); };
  const std::string kw = stepSQLKeyword(sql);
  if (kw.empty()) return refuse("sql 步骤语句为空");
  const auto& allowed = pipelineStepKeywords();
  if (std::find(allowed.begin(), allowed.end(), kw) == allowed.end())
    return refuse("sql 步骤首关键字 " + text::Quote(kw) +
                  " 不在白名单（允许 SELECT/WITH/INSERT/UPDATE/CREATE/DROP/DELETE；拒绝 TRUNCATE/ALTER/PRAGMA 等管理语句）");
  // Each type accepts only its own kind of statement, even when the keyword is on the general
  // list: a DROP in an insert step is refused here.
  if (transform_type == "insert" && kw != "INSERT")
    return refuse("insert 步骤仅允许 INSERT 语句，检测到 " + text::Quote(kw));
  if (transform_type == "select" && kw != "SELECT" && kw != "WITH")
    return refuse("select 步骤仅允许 SELECT/WITH 语句，检测到 " + text::Quote(kw));
  if (transform_type == "create_table_as" && kw != "CREATE")
    return refuse("create_table_as 步骤仅允许 CREATE 语句，检测到 " + text::Quote(kw));
  // An update step changes or removes what is there; a read or a create run
  // through it would leave the read-only path of its own type.
  if (transform_type == "update" && kw != "UPDATE" && kw != "DELETE" && kw != "DROP")
    return refuse("update 步骤仅允许 UPDATE/DELETE/DROP 语句，检测到 " + text::Quote(kw));
  // MySQL and MariaDB write these files on the database host, whatever
  // the statement and even in a read-only transaction.
  static const re2::RE2 file_re(R"((?i)\b(?:OUTFILE|DUMPFILE)\b)");
  // Searches the whole statement, so the bare word is refused even inside a string literal. A
  // column named outfile_path is not affected, because the underscore leaves no word boundary.
  if (re2::RE2::PartialMatch(sql, file_re)) return refuse("sql 步骤禁止写数据库服务器文件（INTO OUTFILE/DUMPFILE）");
  static const re2::RE2 where_re(R"((?i)\bWHERE\b)");
  if (kw == "DELETE" && !re2::RE2::PartialMatch(sql, where_re))
    return refuse("DELETE 语句必须携带 WHERE 条件（防无条件下全表删除）");
  return {};
}

// Any type other than "update" is searched for INSERT INTO, and the first match wins. An update
// step may also hold a DELETE or DROP, which has no UPDATE ... SET to find and so gives an error
// here.
Result<std::string> parseWriteTable(std::string_view transform_type, std::string_view sql) {
  const re2::RE2& re = transform_type == "update" ? updateTableRe() : insertIntoRe();
  std::string table;
  if (re2::RE2::PartialMatch(sql, re, &table)) return normalizeTable(table);
  return Fail(NewError("cannot parse target table from " + std::string(transform_type) + ": " + text::Quote(sql)));
}

// "CREATE TABLE IF NOT EXISTS dw.daily AS SELECT 1" gives dw.daily. TABLE has to follow CREATE
// directly, so CREATE VIEW yields an error. The AS part is not checked.
Result<std::string> parseCreateTableAs(std::string_view sql) {
  std::string table;
  if (re2::RE2::PartialMatch(sql, createTableRe(), &table)) return normalizeTable(table);
  return Fail(NewError("cannot parse target table from CREATE TABLE AS: " + text::Quote(sql)));
}

// Lists names in order of appearance and keeps duplicates. Only the name right after FROM is
// taken, so "FROM a JOIN b" gives just a.
std::vector<std::string> extractFromTables(std::string_view sql) {
  std::vector<std::string> out;
  re2::StringPiece input(sql.data(), sql.size());
  std::string table;
  // Each match moves the start of `input` past the text it consumed, which is what ends the loop;
  // `sql` itself is not changed.
  while (re2::RE2::FindAndConsume(&input, fromTableRe(), &table)) {
    // A capture made up only of quoting characters becomes empty here and is dropped.
    std::string t = normalizeTable(table);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// Pipeline 42 gives "pipeline:42". The id makes the name distinct for each pipeline and keeps it
// stable when a pipeline is renamed.
std::string pipelineJobName(uint64_t id) { return "pipeline:" + std::to_string(id); }

// ---- repository

std::shared_ptr<PipelineRepository> NewPipelineRepository(db::Database db) {
  return std::make_shared<PipelineRepository>(std::move(db));
}

Status PipelineRepository::Create(const ctx::Context& c, PipelineDefinition& p) const { return db::Insert(c, db_, p); }

// A missing row is an empty optional inside a successful result, so callers have to test both.
// GetByName and GetRun follow the same pattern.
Result<std::optional<PipelineDefinition>> PipelineRepository::GetByID(const ctx::Context& c, uint64_t id) const {
  return db::First<PipelineDefinition>(c, db_, "id = ?", {static_cast<int64_t>(id)});
}

Result<std::optional<PipelineDefinition>> PipelineRepository::GetByName(const ctx::Context& c,
                                                                        const std::string& name) const {
  return db::First<PipelineDefinition>(c, db_, "name = ?", {name});
}

// An UPDATE, never an insert: a definition deleted since it was read stays
// deleted.
Status PipelineRepository::UpdateColumns(const ctx::Context& c, uint64_t id, const db::ColumnValues& columns) const {
  VT_TRY(auto n, db::UpdateColumns(c, db_, "pipeline_definitions", id, columns));
  if (n == 0) return Fail(ierr::NewNotFoundError("pipeline " + std::to_string(id) + " not found"));
  return {};
}

// The number of removed rows is not looked at, so deleting an id that does not exist succeeds,
// unlike UpdateColumns. Rows in pipeline_runs are not touched by this call.
Status PipelineRepository::Delete(const ctx::Context& c, uint64_t id) const {
  VT_CHECK(db::Delete<PipelineDefinition>(c, db_, "id = ?", {static_cast<int64_t>(id)}));
  return {};
}

// A negative limit or offset is raised to 0 before the query. Ordering by id keeps the pages
// consistent from one call to the next.
Result<std::vector<PipelineDefinition>> PipelineRepository::List(const ctx::Context& c, int64_t limit,
                                                                 int64_t offset) const {
  return db::Find<PipelineDefinition>(c, db_, "", {},
                                      {.order_by = "id ASC", .limit = std::max<int64_t>(limit, 0),
                                       .offset = std::max<int64_t>(offset, 0)});
}

Status PipelineRepository::CreateRun(const ctx::Context& c, PipelineRun& r) const { return db::Insert(c, db_, r); }

Result<std::optional<PipelineRun>> PipelineRepository::GetRun(const ctx::Context& c, uint64_t id) const {
  return db::First<PipelineRun>(c, db_, "id = ?", {static_cast<int64_t>(id)});
}

Status PipelineRepository::UpdateRun(const ctx::Context& c, PipelineRun& r) const {
  // The outcome of a run still running: never a row brought back, never
  // over a run that start-up recovery closed meanwhile.
  VT_TRY(auto n, db::UpdateFields(c, db_, r, {"status", "finished_at", "rows_in", "rows_out", "error"},
                                  "status = 'running'"));
  // The condition is tested against the stored row, not `r`, so `r` may already carry its final
  // status. Once one outcome is stored, a second attempt matches no row and ends here.
  if (n == 0) return Fail(ierr::NewNotFoundError("pipeline run " + std::to_string(r.ID) + " is no longer running"));
  return {};
}

// Newest first, the reverse of List, so the first page shows the latest runs.
Result<std::vector<PipelineRun>> PipelineRepository::ListRuns(const ctx::Context& c, uint64_t pipeline_id,
                                                              int64_t limit, int64_t offset) const {
  return db::Find<PipelineRun>(c, db_, "pipeline_id = ?", {static_cast<int64_t>(pipeline_id)},
                               {.order_by = "id DESC", .limit = std::max<int64_t>(limit, 0),
                                .offset = std::max<int64_t>(offset, 0)});
}

Result<int64_t> PipelineRepository::FailRunning(const ctx::Context& c, const std::string& reason,
                                                std::optional<Time> before) const {
  // The order must follow the placeholders: the reason for error, then the time for finished_at.
  // BeganBefore is handed the list next, so its values land behind these two, as its condition
  // does in the statement.
  db::Args args{reason, db::Value(text::Now())};
  const std::string older = instance::BeganBefore(before, "started_at", args);
  // No AND is added before the extra condition, so the returned text must bring its own.
  VT_TRY(auto res, db_.Exec(c, std::string("UPDATE pipeline_runs SET status = 'failed', error = ?, finished_at = ? "
                                           "WHERE status = 'running'") + older,
                            args));
  return res.rows_affected;
}

Result<int64_t> PipelineRepository::FailRunning(const ctx::Context& c, const std::string& reason,
                                                const instance::Filter& gone) const {
  db::Args args{reason, db::Value(text::Now())};
  // The filter's values go behind the first two because its condition stands last in the
  // statement. Unlike the overload above, the AND is written here, so gone.sql must be a bare,
  // non-empty condition.
  args.insert(args.end(), gone.args.begin(), gone.args.end());
  VT_TRY(auto res, db_.Exec(c, "UPDATE pipeline_runs SET status = 'failed', error = ?, finished_at = ? "
                               "WHERE status = 'running' AND " + gone.sql,
                            args));
  // Reports how many runs were closed; 0 is a success and means that nothing matched.
  return res.rows_affected;
}

// Stops at the first failure, so the tables before it may already have been migrated when an error
// is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<PipelineDefinition>(c, db));
  VT_CHECK(db::Migrate<PipelineRun>(c, db));
  VT_CHECK(db::Migrate<DataQualityRule>(c, db));
  VT_CHECK(db::Migrate<DataQualityIssue>(c, db));
  return {};
}

}  // namespace vantri::caldrin::pipeline
