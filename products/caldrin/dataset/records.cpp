/*
 * Maps the dataset records to their tables, converts source references, columns and cell values
 * between their JSON and database forms, and creates, fills and looks up row tables. A dataset's
 * URI becomes its table name through FileSafeName and RowTableName; the column list then shapes
 * both the CREATE TABLE and the INSERT statement, and coerceForInsert prepares each cell. Stored
 * JSON text is read leniently, with empty results in place of errors, while failed row writes come
 * back as coded errors.
 */
#include <charconv>
#include <cmath>

#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/util/uuid.h"
#include "products/caldrin/dataset/dataset.h"

namespace vantri::caldrin::dataset {

namespace {

db::ColumnOptions Key(std::string json) { return {.size = 64, .primary_key = true, .json = std::move(json)}; }
db::ColumnOptions Opt(std::string json) { return {.json = std::move(json)}; }

}  // namespace

// The pointer argument only selects the overload for the record type; its value is not read.
const db::Table<Dataset>& DescribeTable(const Dataset*) {
  using T = Dataset;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ runs this initialisation once even when several threads arrive together.
  static const auto t =
      db::Table<T>("cd_datasets")
          .Column("id", &T::ID, Key("id"))
          .Column("rid", &T::RID, {.size = 64, .unique = true, .index_name = "uk_cd_datasets_rid", .json = "rid"})
          .Column("uri", &T::URI, {.size = 128, .json = "uri"})
          .Column("name", &T::Name, {.size = 128, .not_null = true, .indexed = true, .json = "name"})
          .Column("description", &T::Description, Opt("description"))
          .Column("source_type", &T::SourceType, {.size = 32, .not_null = true, .indexed = true, .json = "source_type"})
          .Column("source_ref", &T::SourceRef, Opt("source_ref"))
          .Column("schema_json", &T::SchemaJSON, Opt("schema_json"))
          .Column("row_count", &T::RowCount, {.not_null = true, .default_value = "0", .json = "row_count"})
          .Column("size_bytes", &T::SizeBytes, {.not_null = true, .default_value = "0", .json = "size_bytes"})
          .Column("current_version", &T::CurrentVersion,
                  {.not_null = true, .default_value = "0", .json = "current_version"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'active'", .indexed = true, .json = "status"})
          .Column("owner", &T::Owner, {.size = 64, .default_value = "'system'", .json = "owner"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<DatasetVersion>& DescribeTable(const DatasetVersion*) {
  using T = DatasetVersion;
  // The unique index over dataset_id and version lets the database refuse a second row with the
  // same version of one dataset, as when two publishers pick the same number.
  static const auto t =
      db::Table<T>("cd_dataset_versions")
          .Column("id", &T::ID, Key("id"))
          .Column("dataset_id", &T::DatasetID, {.size = 64, .not_null = true, .json = "dataset_id"})
          .Column("version", &T::Version, {.not_null = true, .json = "version"})
          .Column("schema_json", &T::SchemaJSON, Opt("schema_json"))
          .Column("row_count", &T::RowCount, {.not_null = true, .default_value = "0", .json = "row_count"})
          .Column("changelog", &T::Changelog, Opt("changelog"))
          .Column("created_by", &T::CreatedBy, {.size = 64, .default_value = "'system'", .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Index("uk_cd_dataset_versions_ds_ver", {"dataset_id", "version"}, true);
  return t;
}

Json ToJson(const Dataset& d) { return model::ColumnsToJson(d); }
Json ToJson(const DatasetVersion& v) { return model::ColumnsToJson(v); }

Status AutoMigrate(const ctx::Context& ctx, const db::Session& s) {
  // A failure here returns at once and leaves cd_dataset_versions untouched.
  VT_CHECK(db::Migrate<Dataset>(ctx, s));
  return db::Migrate<DatasetVersion>(ctx, s);
}

// ---- source references

Json SourceRef::ToJsonObject() const {
  Json out = Json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) out[k] = v;
  };
  put("ds_id", DSID);
  put("query", Query);
  put("pipeline_id", PipelineID);
  put("object_id", ObjectID);
  put("filename", Filename);
  return out;
}

std::string SourceRef::Encode() const {
  Json o = ToJsonObject();
  // An all-empty reference becomes empty text, not "{}". ParseSourceRef turns empty text back into
  // an all-empty reference, so the round trip holds.
  return o.empty() ? std::string() : json::Write(o);
}

namespace {

// A number with no fraction in decimal, else PrintValue's shortest form.
std::string lenientText(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // is_number_integer is true for unsigned values too, so the inner test picks the getter; reading
  // a value above INT64_MAX as int64_t would print it as negative.
  if (v.is_number_integer()) return v.is_number_unsigned() ? std::to_string(v.get<uint64_t>())
                                                           : std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 3.0 gives "3" and 1e6 gives "1000000", where PrintValue would give "1e+06". The bound of
    // 1e18 keeps the cast within int64_t; larger values and fractions such as 2.5 fall through to
    // PrintValue.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e18)
      return std::to_string(static_cast<int64_t>(d));
    return PrintValue(v);
  }
  return json::Write(v);
}

}  // namespace

SourceRef ParseSourceRef(std::string_view text) {
  SourceRef out;
  if (text::TrimSpace(text).empty()) return out;
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return out;
  // An absent key and a null both give an empty field, and a ds_id stored as the number 3 reads as
  // "3".
  auto get = [&](const char* k) {
    auto it = j->find(k);
    return it == j->end() ? std::string() : lenientText(*it);
  };
  out.DSID = get("ds_id");
  out.Query = get("query");
  out.PipelineID = get("pipeline_id");
  out.ObjectID = get("object_id");
  out.Filename = get("filename");
  return out;
}

// ---- columns

Json ToJson(const ColumnDef& c) { return Json{{"name", c.Name}, {"type", c.Type}, {"nullable", c.Nullable}}; }

// All or nothing: one entry that is not an object, or one member of the wrong type, makes the
// whole result empty, so callers never see part of a schema. Absent and null members are accepted.
std::vector<ColumnDef> parseColumnsJSON(std::string_view text) {
  if (text::TrimSpace(text).empty()) return {};
  auto j = json::Parse(text);
  if (!j || !j->is_array()) return {};
  std::vector<ColumnDef> out;
  for (const auto& e : *j) {
    if (!e.is_object()) return {};
    // These starting values replace the defaults of ColumnDef: an entry without "type" or
    // "nullable" reads as type "" and not nullable, not as "text" and nullable.
    ColumnDef c{.Name = "", .Type = "", .Nullable = false};
    auto n = e.find("name"), t = e.find("type"), nl = e.find("nullable");
    if (n != e.end() && !n->is_null()) {
      if (!n->is_string()) return {};
      c.Name = n->get<std::string>();
    }
    if (t != e.end() && !t->is_null()) {
      if (!t->is_string()) return {};
      c.Type = t->get<std::string>();
    }
    if (nl != e.end() && !nl->is_null()) {
      if (!nl->is_boolean()) return {};
      c.Nullable = nl->get<bool>();
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string encodeColumnsJSON(const std::vector<ColumnDef>& cols) {
  // No columns are stored as empty text, which parseColumnsJSON reads back as no columns.
  if (cols.empty()) return {};
  Json a = Json::array();
  for (const auto& c : cols) a.push_back(ToJson(c));
  return json::Write(a);
}

std::vector<ColumnDef> ParseSchema(const Dataset& d) { return parseColumnsJSON(d.SchemaJSON); }

std::string_view colTypeToSQL(std::string_view type) {
  if (type == "number") return "REAL";
  if (type == "bool") return "INTEGER";
  return "TEXT";
}

std::string_view colTypeToSQL(std::string_view type, db::Dialect d) {
  // Starts from the plain mapping, so "number" is the one type that differs on PostgreSQL; "date"
  // and "json" stay TEXT in each dialect.
  auto t = colTypeToSQL(type);
  if (t == "REAL" && d == db::Dialect::Postgres) return "DOUBLE PRECISION";
  return t;
}

Status validateColumnName(std::string_view name) {
  // This test must come first, because name[0] is read below.
  if (name.empty()) return Fail(ierr::New(ierr::ErrValidation, "列名不能为空"));
  // Counts bytes. For a name that also passes the pattern this equals the character count, since
  // the pattern admits ASCII only.
  if (name.size() > 60)
    return Fail(ierr::New(ierr::ErrValidation, "列名 " + text::Quote(name) + " 超长（≤60 字符）"));
  bool ok = name[0] >= 'a' && name[0] <= 'z';
  for (char ch : name) ok = ok && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
  if (!ok)
    return Fail(ierr::New(ierr::ErrValidation,
                          "列名 " + text::Quote(name) + " 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）"));
  return {};
}

Status validateDatasetName(std::string_view name) {
  // Counts code points, not bytes: 128 Chinese characters pass although they take 384 bytes in
  // UTF-8.
  if (text::CodePointCount(name) > kMaxDatasetNameChars)
    return Fail(ierr::NewInvalidRequestError("数据集名称超长（≤128 字符）"));
  return {};
}

// Lowers and trims the text, turns other bytes into "_", squeezes runs of "_" and strips them at
// both ends. " Order  ID#" goes through "order__id_" and "order_id_" to "order_id". A non-empty
// result passes validateColumnName.
std::string normalizeColumnName(std::string_view raw) {
  std::string s = text::ToLower(text::TrimSpace(raw));
  if (s.starts_with("\xEF\xBB\xBF")) s.erase(0, 3);
  for (char& ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) ch = '_';
  std::string collapsed;
  for (char ch : s)
    if (!(ch == '_' && !collapsed.empty() && collapsed.back() == '_')) collapsed.push_back(ch);
  size_t b = collapsed.find_first_not_of('_');
  // Nothing usable was left, as with a name written wholly in Chinese characters; the caller has
  // to supply another name.
  if (b == std::string::npos) return {};
  size_t e = collapsed.find_last_not_of('_');
  std::string out = collapsed.substr(b, e - b + 1);
  // A column name must start with a letter, so "2024 Sales" becomes "c_2024_sales". The prefix
  // comes before the cut, so that it counts towards the 60 bytes.
  if (out[0] >= '0' && out[0] <= '9') out = "c_" + out;
  if (out.size() > 60) out.resize(60);
  return out;
}

// ---- names

std::string FileSafeName(std::string_view uri) {
  std::string s(uri);
  for (char& ch : s) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                ch == '_' || ch == '-';
    if (!keep) ch = '_';
  }
  auto trim = [](std::string& t) {
    while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.pop_back();
  };
  trim(s);
  if (s.size() <= 80) return s;
  // 63 bytes, "_" and 16 digits make 80, the same bound that short names keep. Trimming again
  // matters because the cut can leave a dot at the end.
  s.resize(63);
  trim(s);
  // The digest covers the unchanged input, so long inputs that share their first 63 bytes still
  // get different names.
  return s + "_" + crypto::Sha256Hex(uri).substr(0, 16);
}

std::string RowTableName(std::string_view uri) {
  std::string s = FileSafeName(uri);
  for (char& ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) ch = '_';
  return "ds_" + s;
}

std::string DatasetURI(std::string_view rid) { return "dataset://caldrin/" + std::string(rid); }

std::string ownerOr(std::string_view owner, std::string_view fallback) {
  // An owner of blanks only counts as none; otherwise the trimmed owner is returned.
  auto t = text::TrimSpace(owner);
  return std::string(t.empty() ? fallback : t);
}

// ---- values

db::Value coerceForInsert(const Json& v, std::string_view) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::boolean:
      return int64_t{v.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // Bound integers are signed 64-bit. A larger unsigned value goes in as a double, which keeps
      // its size but may lose its last digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(u);
      return static_cast<double>(u);
    }
    case Json::value_t::number_float:
      return v.get<double>();
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      return std::string(b.begin(), b.end());
    }
    // Objects and lists end here.
    default:
      return json::Write(v);
  }
}

Json normalizeQueryValue(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        // Nothing here restores booleans: a true stored as 1 in an INTEGER column comes back as
        // the number 1.
        if constexpr (std::is_same_v<X, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<X, Time>) return text::FormatRFC3339Fixed(x, 0);
        else if constexpr (std::is_same_v<X, db::Bytes>) return std::string(x.begin(), x.end());
        else return x;
      },
      v);
}

namespace {

std::string shortestG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // scientific form is made first because it shows the decimal exponent that decides the layout.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  // 1234567.0 has exponent 6 and gives "1.234567e+06"; 0.00001 has exponent -5 and gives "1e-05".
  // The exponent gets at least two digits.
  if (exp < -4 || exp >= 6) {
    std::string mant = sci.substr(0, e);
    std::string ex = std::to_string(std::abs(exp));
    if (ex.size() < 2) ex = "0" + ex;
    return mant + "e" + (exp < 0 ? "-" : "+") + ex;
  }
  // Only exponents from -4 to 5 get here, such as 123456.5, so the fixed form fits well within
  // buf.
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string PrintValue(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Must precede the signed test, which also accepts unsigned values and would print those above
  // INT64_MAX as negative.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return shortestG(v.get<double>());
  // Differs from lenientText, where null gives empty text.
  if (v.is_null()) return "<nil>";
  return json::Write(v);
}

// ---- row tables

Status createRowTable(const ctx::Context& ctx, const db::Session& s, const std::string& table,
                      const std::vector<ColumnDef>& cols) {
  // A table without columns would make an empty column list in the statement, so this is refused
  // before any SQL runs.
  if (cols.empty()) return Fail(ierr::New(ierr::ErrValidation, "列定义为空，无法创建行数据表"));
  auto d = s.GetDialect();
  // An existing table of this name is left as it is and the call succeeds, even if its columns
  // differ from cols.
  std::string sql = "CREATE TABLE IF NOT EXISTS " + db::QuoteIdent(d, table) + " (";
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) sql += ", ";
    sql += db::QuoteIdent(d, cols[i].Name) + " " + std::string(colTypeToSQL(cols[i].Type, d));
  }
  sql += ")";
  auto r = s.Exec(ctx, sql);
  if (!r) return Fail(ierr::New(ierr::ErrInternalServer, "创建行数据表失败: " + table, r.error()));
  return {};
}

// Builds one INSERT with a placeholder per column and runs it once per row. The first failure ends
// the loop; rows already inserted stay part of the caller's transaction, which has to roll them
// back.
Result<InsertStats> writeRows(const ctx::Context& ctx, const db::Session& s, const std::string& table,
                              const std::vector<ColumnDef>& cols, const std::vector<Row>& rows) {
  InsertStats st;
  if (rows.empty()) return st;
  auto d = s.GetDialect();
  std::string sql = "INSERT INTO " + db::QuoteIdent(d, table) + " (";
  std::string marks;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) {
      sql += ", ";
      marks += ",";
    }
    sql += db::QuoteIdent(d, cols[i].Name);
    marks += "?";
  }
  sql += ") VALUES (" + marks + ")";
  int64_t bytes = 0;
  // Reused for each row, so the loop below must set every position, or a short row would repeat
  // values of the row before.
  db::Args args(cols.size());
  for (const auto& row : rows) {
    // With three columns and a row of two values, the third position gets an empty argument.
    for (size_t i = 0; i < cols.size(); ++i)
      args[i] = i < row.size() ? db::Arg(coerceForInsert(row[i], cols[i].Type)) : db::Arg();
    if (auto r = s.Exec(ctx, sql, args); !r)
      return Fail(ierr::New(ierr::ErrInternalServer, "写入行数据失败: " + table, r.error()));
    Json arr = Json::array();
    for (const auto& v : row) arr.push_back(v.is_binary() ? Json(PrintValue(v)) : v);
    // The size counted is the length of the row's JSON text, not the space the database uses.
    bytes += static_cast<int64_t>(json::Write(arr).size());
  }
  st.rows = static_cast<int64_t>(rows.size());
  st.bytes = bytes;
  return st;
}

Result<InsertStats> insertRows(const ctx::Context& ctx, const db::Database& database, const std::string& table,
                               const std::vector<ColumnDef>& cols, const std::vector<Row>& rows) {
  InsertStats st;
  if (rows.empty()) return st;
  // The lambda fills the outer st, which is returned only after the transaction has succeeded.
  auto done = database.Transaction(ctx, [&](db::Tx& tx) -> Status {
    VT_TRY(st, writeRows(ctx, tx, table, cols, rows));
    return {};
  });
  if (!done) {
    // A coded error, such as the one writeRows makes, passes unchanged so that it is not wrapped
    // twice; others, such as a failed commit, get the code and the table name here.
    if (ierr::AsQuendel(done.error())) return Fail(done.error());
    return Fail(ierr::New(ierr::ErrInternalServer, "写入行数据失败: " + table, done.error()));
  }
  return st;
}

Result<bool> rowTableExists(const ctx::Context& ctx, const db::Session& s, const std::string& table) {
  std::string sql;
  // PostgreSQL and MySQL list tables of several schemas, so both queries are confined to the
  // current one; a table of the same name elsewhere does not count.
  switch (s.GetDialect()) {
    case db::Dialect::SQLite:
      sql = "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
      break;
    case db::Dialect::Postgres:
      sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = ?";
      break;
    case db::Dialect::MySQL:
      sql = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
      break;
  }
  // COUNT(*) gives one row even when nothing matches, so a missing table shows as 0 and not as an
  // absent row.
  VT_TRY(auto row, s.QueryRow(ctx, sql, {table}));
  VT_TRY(auto n, db::ToInt(row[0]));
  return n > 0;
}

}  // namespace vantri::caldrin::dataset
