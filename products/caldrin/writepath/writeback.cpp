/*
 * Turns an action's write-back config and parameters into a bound SQL statement, and reads the
 * rows that statement concerns. buildWriteSQL parses the config and picks a builder by edit type;
 * a modify template gets the optimistic lock, loses the SET columns that were not sent and then
 * goes to bindSQL, which swaps :name for ? and gathers the values in the same order. The select
 * functions reuse the template's table and WHERE, and give no rows on failure. confineToObjectType
 * is a separate check of the config against the object type, which buildWriteSQL does not call.
 */
#include "products/caldrin/writepath/writeback.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::writepath {

using ontology::Coded;

namespace {

// A ? can carry a value but not a name, so names that the builders put into SQL text are matched
// against this or, for tables, against relTableIdentRe, which allows one qualifier. "order_id"
// passes here, "a.b" and "1st" do not.
const RE2& colIdentRe() {
  static const RE2 re("^[A-Za-z_][A-Za-z0-9_]*$");
  return re;
}
const RE2& relTableIdentRe() {
  static const RE2 re(R"(^[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)?$)");
  return re;
}
const RE2& namedArgRe() {
  static const RE2 re(":([A-Za-z_][A-Za-z0-9_]*)");
  return re;
}
// The list may span lines and is taken lazily, so the group ends at the first WHERE after SET. A
// template without WHERE does not match at all.
const RE2& setClauseRe() {
  static const RE2 re(R"((?is)\bSET\b(.*?)\bWHERE\b)");
  return re;
}
// Takes the blanks and one trailing comma along, so cutting a match out leaves no doubled comma.
// An expression such as n = n + :d does not match and is left in place.
const RE2& setParamAssignRe() {
  static const RE2 re(R"(\s*([A-Za-z_][A-Za-z0-9_]*)\s*=\s*:([A-Za-z_][A-Za-z0-9_]*)\s*,?\s*)");
  return re;
}
const RE2& updateRe() {
  static const RE2 re(R"((?i)\bUPDATE\s+([A-Za-z0-9_."\[\]]+)\s+SET\b)");
  return re;
}
const RE2& deleteRe() {
  static const RE2 re(R"((?i)\bDELETE\s+FROM\s+([A-Za-z0-9_."\[\]]+))");
  return re;
}
const RE2& insertRe() {
  static const RE2 re(R"((?i)\bINSERT\s+INTO\s+([A-Za-z0-9_."\[\]]+))");
  return re;
}
const RE2& whereRe() {
  static const RE2 re(R"((?i)\bWHERE\b)");
  return re;
}
const RE2& setKeywordRe() {
  static const RE2 re(R"((?i)\bSET\b)");
  return re;
}
const RE2& setAssignRe() {
  // A column name, bare or quoted ("c", `c`, [c]).
  static const RE2 re(R"((?i)["`\[]?([A-Za-z_][A-Za-z0-9_]*)["`\]]?\s*=)");
  return re;
}

// Every match of re in text from pos on: group 0 and the capture groups.
std::vector<std::vector<std::string_view>> FindAll(const RE2& re, std::string_view text, size_t pos = 0) {
  // The views point into text, so text must outlive the result; callers rely on this to turn a
  // match back into a position with Offset. A group that took no part in the match gives an empty
  // view.
  std::vector<std::vector<std::string_view>> out;
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    std::vector<std::string_view> m;
    for (auto& g : groups) m.emplace_back(g.data() ? std::string_view(g.data(), g.size()) : std::string_view());
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    // An empty match would be found again at the same place for ever, so pos moves one byte past
    // it.
    pos = groups[0].empty() ? end + 1 : end;
    out.push_back(std::move(m));
  }
  return out;
}
// Both views must lie in the same buffer, as the result is a difference of pointers.
size_t Offset(std::string_view whole, std::string_view part) { return static_cast<size_t>(part.data() - whole.data()); }

Error ConfigError(std::string detail) { return Coded("WRITE_CONFIG_ERROR", 400, std::move(detail)); }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string DropTrailingSemicolon(std::string s) {
  s = Trimmed(s);
  if (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// Null means the parameter was not sent. One sent as JSON null still gives a pointer, so it keeps
// its SET column and is bound as NULL, while an absent one is dropped or refused.
const Json* Param(const Json& params, std::string_view name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(std::string(name));
  return it == params.end() ? nullptr : &*it;
}

std::string Mapped(const std::map<std::string, std::string>& pmap, const std::string& name) {
  auto it = pmap.find(name);
  return it == pmap.end() ? name : it->second;
}

// Absent and null both read as empty text, which parseWriteBackConfig takes as not configured; a
// member of another type is an error.
Result<std::string> StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Fail(NewError(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key +
                         " of type string"));
  return it->get<std::string>();
}
// Here 0 stands for not given, and parseWriteBackConfig refuses it at the end. Negative numbers
// and floats fail, 3.0 included.
Result<uint64_t> UintMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return uint64_t{0};
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return Fail(NewError(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key +
                       " of type uint64"));
}
Result<std::map<std::string, std::string>> MapMember(const Json& j, const char* key) {
  std::map<std::string, std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_object())
    return Fail(NewError(std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key));
  for (auto& [k, v] : it->items()) {
    if (!v.is_string())
      return Fail(NewError(std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key + "." + k));
    out[k] = v.get<std::string>();
  }
  return out;
}

// Go's shortest 'g' form: exponent below -4 or from 6 up.
std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // to_chars gives the shortest digits that read back as v; digits and exponent are taken apart
  // and laid out again. 12.5 arrives as 1.25e+01, so digits is 125 and exp is 1, two digits go
  // before the point and the result is 12.5. 1234567 has exp 6 and comes out as 1.234567e+06. The
  // code needs a finite number, so NaN and infinity are answered above.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  std::string mant = sci.substr(0, e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return out + eb;
  }
  // 0.05 has exp -2, so one zero stands between the point and the digit 5.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  auto ip = static_cast<size_t>(exp) + 1;
  // ip is the number of digits before the point: 1500 has digits 15 and ip 4, so two zeros are
  // added.
  if (digits.size() <= ip) return out + digits + std::string(ip - digits.size(), '0');
  return out + digits.substr(0, ip) + "." + digits.substr(ip);
}

}  // namespace

std::string FormatValueV(const Json& v);

std::string MissingParamError::Error() const { return "missing value for parameter " + text::Quote(Key); }

bool Identifier(std::string_view s) { return RE2::FullMatch(s, colIdentRe()); }
bool RelTableIdentifier(std::string_view s) { return RE2::FullMatch(s, relTableIdentRe()); }

// Null means that no lock is configured, while a plain true or false sets Enabled and leaves the
// column and parameter at their defaults. In an object, members that are empty or of the wrong
// type keep the defaults too. A leading colon is dropped, so ":ver" and "ver" name the same
// parameter; a lone ":" leaves an empty name, which parseWriteBackConfig refuses.
std::optional<OptimisticLock> OptimisticLockFromJson(const Json& j) {
  if (j.is_null()) return std::nullopt;
  OptimisticLock l;
  if (j.is_boolean()) {
    l.Enabled = j.get<bool>();
    return l;
  }
  if (!j.is_object()) return l;
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) l.Enabled = it->get<bool>();
  if (auto it = j.find("column"); it != j.end() && it->is_string() && !it->get<std::string>().empty())
    l.Column = it->get<std::string>();
  if (auto it = j.find("expected_param"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
    std::string p = it->get<std::string>();
    if (p[0] == ':') p.erase(0, 1);
    l.ExpectedParam = p;
  }
  return l;
}

Result<WriteBackConfig> parseWriteBackConfig(std::string_view raw) {
  if (text::TrimSpace(raw).empty() || text::TrimSpace(raw) == "null")
    return Fail(ConfigError("write_back_config is empty"));
  auto j = json::Parse(raw);
  auto invalid = [](const Error& e) { return ConfigError("invalid write_back_config: " + ErrorText(e)); };
  if (!j) return Fail(invalid(j.error()));
  if (!j->is_object()) return Fail(invalid(NewError("json: cannot unmarshal " + std::string(j->type_name()) +
                                                    " into WriteBackConfig")));
  WriteBackConfig c;
  // The reads share one lambda so that a failure in whichever field gets the same "invalid
  // write_back_config" prefix at a single place.
  auto read = [&]() -> Status {
    VT_TRY(c.SQLTemplate, StringMember(*j, "sql_template"));
    VT_TRY(c.ParamMap, MapMember(*j, "param_map"));
    VT_TRY(c.DataSourceID, UintMember(*j, "data_source_id"));
    VT_TRY(c.Mode, StringMember(*j, "mode"));
    VT_TRY(c.InsertColumns, MapMember(*j, "insert_columns"));
    VT_TRY(c.RelationTable, StringMember(*j, "relation_table"));
    VT_TRY(c.FromKey, StringMember(*j, "from_key"));
    VT_TRY(c.ToKey, StringMember(*j, "to_key"));
    if (auto it = j->find("optimistic_lock"); it != j->end()) c.Lock = OptimisticLockFromJson(*it);
    if (auto it = j->find("target"); it != j->end() && !it->is_null()) {
      if (!it->is_object()) return Fail(NewError("json: cannot unmarshal " + std::string(it->type_name()) +
                                                 " into field target"));
      VT_TRY(auto tmpl, StringMember(*it, "template"));
      VT_TRY(auto ds, UintMember(*it, "data_source_id"));
      VT_TRY(auto type, StringMember(*it, "type"));
      (void)type;
      // target is a second place for the template. Its data source is taken only together with its
      // template, and only if the top level gave none, so a top-level sql_template is never paired
      // with the target's data source.
      if (c.SQLTemplate.empty()) {
        c.SQLTemplate = tmpl;
        if (c.DataSourceID == 0) c.DataSourceID = ds;
      }
    }
    return {};
  };
  if (auto st = read(); !st) return Fail(invalid(st.error()));
  // The lock column and parameter are written into statements.
  if (c.Lock && (!Identifier(c.Lock->Column) || !Identifier(c.Lock->ExpectedParam)))
    return Fail(ConfigError("optimistic_lock column/expected_param 非法标识符（" + text::Quote(c.Lock->Column) + " / " +
                            text::Quote(c.Lock->ExpectedParam) + "）"));
  if (c.DataSourceID == 0) return Fail(ConfigError("write_back_config missing data_source_id"));
  return c;
}

// Whatever is not "post", ignoring case and outer blanks, counts as "pre", including a null config
// and a misspelt mode.
std::string writeBackMode(const WriteBackConfig* cfg) {
  if (cfg && text::EqualFold(text::TrimSpace(cfg->Mode), "post")) return "post";
  return "pre";
}

// These parameters steer the write and are not data for a column. The create and link builders
// leave them out of their column choice and out of the check for undeclared parameters, so a name
// added here is no longer stored by a create without insert_columns.
ParamSet controlParams(const WriteBackConfig& cfg, const OntologyAction& a) {
  ParamSet s{"idempotency_key", "_expected_updated_at"};
  if (cfg.Lock && !cfg.Lock->ExpectedParam.empty()) s.insert(cfg.Lock->ExpectedParam);
  if (!a.IdempotencyKeyField.empty()) s.insert(a.IdempotencyKeyField);
  return s;
}

db::Arg ArgOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return db::Arg();
    case Json::value_t::boolean:
      return db::Arg(v.get<bool>());
    case Json::value_t::number_integer:
      return db::Arg(v.get<int64_t>());
    // An unsigned value may exceed the signed 64-bit range. 9223372036854775808 is therefore bound
    // as decimal text; the cast would turn it into a negative number.
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return db::Arg(static_cast<int64_t>(u));
      return db::Arg(std::to_string(u));
    }
    case Json::value_t::number_float:
      return db::Arg(v.get<double>());
    case Json::value_t::string:
      return db::Arg(v.get<std::string>());
    default:
      return db::Arg(json::Write(v));
  }
}

// Lets a modify action send only some of its columns. With b absent, "UPDATE t SET a = :a, b = :b
// WHERE id = :id" becomes "UPDATE t SET a = :a WHERE id = :id": text between matches is copied, a
// match with no parameter is left out, and a comma left at the end is cut. Without a WHERE the
// template comes back unchanged, and an absent parameter then fails in bindWith.
Result<std::string> dropMissingSetParams(const std::string& tmpl, const std::map<std::string, std::string>& pmap,
                                         const Json& params) {
  re2::StringPiece whole, clause;
  std::string_view t = tmpl;
  re2::StringPiece groups[2];
  if (!setClauseRe().Match(t, 0, t.size(), RE2::UNANCHORED, groups, 2)) return tmpl;
  whole = groups[0];
  clause = groups[1];
  std::string_view cl(clause.data(), clause.size());
  std::string kept;
  size_t prev = 0;
  for (const auto& m : FindAll(setParamAssignRe(), cl)) {
    size_t at = Offset(cl, m[0]);
    kept.append(cl.substr(prev, at - prev));
    std::string name = Mapped(pmap, std::string(m[2]));
    if (Param(params, name)) kept.append(m[0]);
    prev = at + m[0].size();
  }
  kept.append(cl.substr(prev));
  std::string list = Trimmed(kept);
  if (!list.empty() && list.back() == ',') {
    list.pop_back();
    list = Trimmed(list);
  }
  // A SET with nothing after it is not valid SQL, so a request that sends none of the columns ends
  // here.
  if (list.empty()) return Fail(NewError("sql_template SET 子句无可更新列（可选参数均未提供）"));
  size_t set_end = Offset(t, cl);  // right after SET
  size_t where_at = set_end + cl.size();
  return std::string(t.substr(0, set_end)) + " " + list + " " + std::string(t.substr(where_at));
}

namespace {
// Each match is replaced by ? and its value appended in the same step, so the n-th value belongs
// to the n-th mark, and a name used twice is bound twice. The override is compared with the name
// after pmap is applied. It is tested before params, so the overridden parameter need not have
// been sent.
Result<Bound> bindWith(const std::string& tmpl, const std::map<std::string, std::string>& pmap, const Json& params,
                       const std::string& override_name, const db::Value* override_value) {
  Bound b;
  std::string_view t = tmpl;
  size_t prev = 0;
  for (const auto& m : FindAll(namedArgRe(), t)) {
    size_t at = Offset(t, m[0]);
    b.SQL.append(t.substr(prev, at - prev));
    std::string name = Mapped(pmap, std::string(m[1]));
    if (override_value && name == override_name) {
      b.Values.emplace_back(*override_value);
    } else {
      const Json* v = Param(params, name);
      // The error has its own type and carries the name, so a caller can tell an unsent parameter
      // from a bad config.
      if (!v) return Fail(std::make_shared<MissingParamError>(name));
      b.Values.push_back(ArgOf(*v));
    }
    b.SQL += "?";
    prev = at + m[0].size();
  }
  b.SQL.append(t.substr(prev));
  return b;
}
}  // namespace

Result<Bound> bindSQL(const std::string& tmpl, const std::map<std::string, std::string>& pmap, const Json& params) {
  return bindWith(tmpl, pmap, params, "", nullptr);
}

// Binds the lock parameter to current in place of the value in params, whatever params hold under
// that name; the other parameters are bound as in bindSQL.
Result<Bound> bindSQLLockedTo(const std::string& tmpl, const WriteBackConfig& cfg, const Json& params,
                              const db::Value& current) {
  return bindWith(tmpl, cfg.ParamMap, params, cfg.Lock ? cfg.Lock->ExpectedParam : "", &current);
}

// A template that already uses the expected parameter is taken to hold its own lock condition and
// is returned as it is, so the lock is not added twice. Otherwise, for column ver and parameter v,
// "WHERE id = :id" becomes "WHERE (id = :id) AND ver = :v". The trailing semicolon has to go
// first, as text is added at the end.
std::string applyOptimisticLock(const std::string& tmpl, const std::optional<OptimisticLock>& lock) {
  if (!lock || !lock->Enabled) return tmpl;
  for (const auto& m : FindAll(namedArgRe(), tmpl))
    if (m[1] == lock->ExpectedParam) return tmpl;
  std::string s = DropTrailingSemicolon(tmpl);
  std::string clause = " " + lock->Column + " = :" + lock->ExpectedParam;
  re2::StringPiece w;
  if (!whereRe().Match(s, 0, s.size(), RE2::UNANCHORED, &w, 1)) return s + " WHERE" + clause;
  // The template's condition in parentheses, so the lock guards all of it
  // (an OR in it would otherwise leave the other branches unlocked).
  size_t cond_at = Offset(s, std::string_view(w.data(), w.size())) + w.size();
  return s.substr(0, cond_at) + " (" + Trimmed(s.substr(cond_at)) + ") AND" + clause;
}

std::string stripOptimisticLock(const std::string& tmpl, const std::optional<OptimisticLock>& lock) {
  if (!lock || !lock->Enabled || lock->Column.empty() || lock->ExpectedParam.empty()) return tmpl;
  // QuoteMeta makes the names match literally, and the closing \b keeps :ver from matching the
  // start of :version.
  std::string cond = RE2::QuoteMeta(lock->Column) + R"(\s*=\s*:)" + RE2::QuoteMeta(lock->ExpectedParam) + R"(\b)";
  std::string s = DropTrailingSemicolon(tmpl);
  // A leading lock condition followed by others keeps its WHERE.
  RE2 leading("(?i)\\bWHERE\\s+" + cond + "\\s+AND\\s+");
  // This must run before the broader pattern below, which also matches WHERE plus the lock
  // condition. Run the other way round, "WHERE ver = :v AND id = :id" would lose its WHERE and be
  // left with "AND id = :id".
  RE2::GlobalReplace(&s, leading, "WHERE ");
  RE2 anywhere("(?i)(\\s+(?:AND|WHERE)\\s+)" + cond);
  // This removes a lock condition after AND, or one standing alone after WHERE. In the second case
  // the WHERE goes with it, and selectTargetRows and selectLockText then find no condition and
  // read nothing.
  RE2::GlobalReplace(&s, anywhere, "");
  std::string tr = Trimmed(s);
  if (tr.empty() || (tr.size() >= 5 && text::EqualFold(tr.substr(tr.size() - 5), "WHERE"))) return tmpl;
  return s;
}

// An INSERT gives an empty Where, as does a statement without a condition; the select functions
// take both to mean that there is no row to read.
Result<TargetSQL> parseTargetSQL(const std::string& tmpl) {
  std::string s = Trimmed(tmpl);
  std::string table;
  if (RE2::PartialMatch(s, updateRe(), &table) || RE2::PartialMatch(s, deleteRe(), &table))
    return TargetSQL{table, extractWhere(s)};
  if (RE2::PartialMatch(s, insertRe(), &table)) return TargetSQL{table, ""};
  return Fail(NewError("unsupported sql_template " + text::Quote(tmpl) + ": must be UPDATE, DELETE or INSERT"));
}

std::string extractWhere(std::string_view sql) {
  re2::StringPiece m;
  if (!whereRe().Match(sql, 0, sql.size(), RE2::UNANCHORED, &m, 1)) return "";
  return std::string(sql.substr(Offset(sql, std::string_view(m.data(), m.size())) + m.size()));
}

// PkColumn wins, then the first entry of PkColumns, which is JSON text such as ["code","region"];
// text that does not parse is passed over without an error and leaves "id". Callers use the result
// both as a column and as the key to look up in params.
std::string primaryKeyColumn(const ObjectTypeDetail* ot) {
  if (!ot || !ot->object_type) return "id";
  const auto& t = *ot->object_type;
  if (!t.PkColumn.empty()) return t.PkColumn;
  if (!t.PkColumns.empty()) {
    auto j = json::Parse(t.PkColumns);
    if (j && j->is_array() && !j->empty() && (*j)[0].is_string()) return (*j)[0].get<std::string>();
  }
  return "id";
}

namespace {

// Sorting makes the column order, and with it the statement text, depend only on which names were
// sent.
std::vector<std::string> sortedParamsKeys(const Json& params, const ParamSet& control) {
  std::vector<std::string> out;
  if (!params.is_object()) return out;
  for (auto& [k, v] : params.items())
    if (!control.contains(k)) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// A blank or broken schema, or one without properties, gives an empty list and no error.
// buildLinkSQL takes that as nothing declared and skips its check of parameter names.
std::vector<std::string> declaredParamSchemaKeys(const OntologyAction& a) {
  std::vector<std::string> out;
  if (a.ParamSchema.empty()) return out;
  auto j = json::Parse(a.ParamSchema);
  if (!j || !j->is_object()) return out;
  auto it = j->find("properties");
  if (it == j->end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items()) out.push_back(k);
  return out;
}

std::string BaseTable(const ObjectTypeDetail* ot) {
  return ot && ot->object_type ? Trimmed(ot->object_type->BaseTable) : "";
}

Result<WriteSQL> buildCreateSQL(const WriteBackConfig& cfg, const ObjectTypeDetail* ot, const Json& params,
                                const ParamSet& control) {
  std::string table = BaseTable(ot);
  if (table.empty()) return Fail(ConfigError("edit_type=create requires object type base_table"));
  if (!RelTableIdentifier(table)) return Fail(ConfigError("对象物理表名 " + text::Quote(table) + " 非法标识符"));
  VT_TRY(auto plan, createInsertPlanOf(cfg, ot, params, control));
  if (plan.cols.empty()) return Fail(ConfigError("edit_type=create missing insert columns (params)"));
  WriteSQL w;
  std::vector<std::string> marks(plan.cols.size(), "?");
  w.SQL = "INSERT INTO " + table + " (" + text::Join(plan.cols, ", ") + ") VALUES (" + text::Join(marks, ", ") + ")";
  // The dereference relies on createInsertPlanOf adding a key only when params holds it. keys and
  // cols run in step, so the values line up with the columns.
  for (const auto& k : plan.keys) w.Values.push_back(ArgOf(*Param(params, k)));
  w.Config = cfg;
  return w;
}

Result<WriteSQL> buildDeleteSQL(const WriteBackConfig& cfg, const ObjectTypeDetail* ot, const Json& params) {
  WriteSQL w;
  w.Config = cfg;
  if (!text::TrimSpace(cfg.SQLTemplate).empty()) {
    // A configured template takes the place of the generated statement and needs no base table. A
    // missing parameter is wrapped into a config error here, while the modify path of
    // buildWriteSQL hands on the error of bindSQL itself.
    auto b = bindSQL(applyOptimisticLock(cfg.SQLTemplate, cfg.Lock), cfg.ParamMap, params);
    if (!b) return Fail(ConfigError("edit_type=delete bind params: " + ErrorText(b.error())));
    w.SQL = std::move(b->SQL);
    w.Values = std::move(b->Values);
    return w;
  }
  std::string table = BaseTable(ot);
  std::string pk = primaryKeyColumn(ot);
  if (table.empty()) return Fail(ConfigError("edit_type=delete requires object type base_table and pk_column"));
  // Configured names still pass the identifier checks before reaching SQL.
  if (!RelTableIdentifier(table)) return Fail(ConfigError("对象物理表名 " + text::Quote(table) + " 非法标识符"));
  if (!Identifier(pk)) return Fail(ConfigError("edit_type=delete pk_column " + text::Quote(pk) + " 非法标识符"));
  const Json* v = Param(params, pk);
  if (!v) return Fail(ConfigError("edit_type=delete missing pk param " + text::Quote(pk)));
  w.SQL = "DELETE FROM " + table + " WHERE " + pk + " = ?";
  w.Values.push_back(ArgOf(*v));
  return w;
}

}  // namespace

// The link's source and target columns: configured, else the names the
// action's parameter schema declares (sorted, control parameters left
// out); never request parameter names.
std::pair<std::optional<std::string>, std::optional<std::string>> linkKeys(const WriteBackConfig& cfg,
                                                                           const OntologyAction& a,
                                                                           const ParamSet& control) {
  // With no keys configured, a schema declaring b_id and a_id gives a_id as source and b_id as
  // target: the sorted order decides, not the order of writing. Either side may come back empty,
  // and buildLinkSQL then refuses the write.
  std::vector<std::string> declared;
  for (auto& k : declaredParamSchemaKeys(a))
    if (!control.contains(k)) declared.push_back(k);
  std::sort(declared.begin(), declared.end());
  std::optional<std::string> from, to;
  if (!cfg.FromKey.empty()) from = cfg.FromKey;
  else if (!declared.empty()) from = declared[0];
  if (!cfg.ToKey.empty()) to = cfg.ToKey;
  else if (declared.size() >= 2) to = declared[1];
  return {from, to};
}

namespace {
Result<WriteSQL> buildLinkSQL(const WriteBackConfig& cfg, const OntologyAction& a, const Json& params,
                              const ParamSet& control) {
  std::string rel = Trimmed(cfg.RelationTable);
  if (rel.empty()) return Fail(ConfigError("edit_type=link requires write_back_config.relation_table"));
  if (!RE2::FullMatch(rel, relTableIdentRe()))
    return Fail(ConfigError("edit_type=link relation_table " + text::Quote(rel) + " 非法标识符"));
  // If the schema declares parameters, a request parameter outside them is refused with 422 and
  // not silently ignored. If it declares none, both keys have to come from the config.
  auto declared = declaredParamSchemaKeys(a);
  if (!declared.empty()) {
    ParamSet decl(declared.begin(), declared.end());
    for (const auto& k : sortedParamsKeys(params, control))
      if (!decl.contains(k))
        return Fail(Coded("VALIDATION_FAILED", 422,
                          "参数 " + text::Quote(k) + " 未在 action param_schema 中声明（link 参数须命中 schema 声明集）"));
  }
  auto [from, to] = linkKeys(cfg, a, control);
  if (!from || !to)
    return Fail(ConfigError("edit_type=link requires write_back_config.from_key/to_key or param_schema properties"));
  // from and to are column names and parameter keys at once, so the request has to send its values
  // under the relation table's column names.
  const Json* fv = Param(params, *from);
  const Json* tv = Param(params, *to);
  if (!fv || !tv) return Fail(ConfigError("edit_type=link missing from_key/to_key params"));
  if (!Identifier(*from) || !Identifier(*to))
    return Fail(ConfigError("edit_type=link from_key/to_key 列名非法标识符（" + text::Quote(*from) + " / " +
                            text::Quote(*to) + "）"));
  WriteSQL w;
  w.SQL = "INSERT INTO " + rel + " (" + *from + ", " + *to + ") VALUES (?, ?)";
  w.Values = {ArgOf(*fv), ArgOf(*tv)};
  w.Config = cfg;
  return w;
}
}  // namespace

namespace {
const OntologyProperty* PropertyOfColumn(const ObjectTypeDetail& ot, std::string_view col);
}

Result<CreatePlan> createInsertPlanOf(const WriteBackConfig& cfg, const ObjectTypeDetail* ot, const Json& params,
                                      const ParamSet& control) {
  // A property is found by its name or its mapped column, and on a clash the later entry wins. The
  // pointers lead into ot->properties and are copied to plan.props, so ot must outlive the plan.
  std::map<std::string, const OntologyProperty*> by;
  if (ot)
    for (const auto& p : ot->properties) {
      by[p.Name] = &p;
      if (!p.MappedColumn.empty()) by[p.MappedColumn] = &p;
    }
  auto find = [&](const std::string& k) -> const OntologyProperty* {
    auto it = by.find(k);
    return it == by.end() ? nullptr : it->second;
  };
  CreatePlan plan;
  if (!cfg.InsertColumns.empty()) {
    // The whole mapping is checked, including entries whose parameter was not sent, so a bad name
    // in the config fails at once and not only when a request happens to use it.
    for (const auto& [param, col] : cfg.InsertColumns) {
      if (!Identifier(param))
        return Fail(ConfigError("edit_type=create insert_columns 参数键 " + text::Quote(param) + " 非法标识符"));
      if (!Identifier(col))
        return Fail(ConfigError("edit_type=create insert_columns 列名 " + text::Quote(col) + " 非法标识符"));
    }
    if (params.is_object())
      for (auto& [k, v] : params.items())
        if (!control.contains(k) && !cfg.InsertColumns.contains(k))
          return Fail(Coded("VALIDATION_FAILED", 422,
                            "参数 " + text::Quote(k) +
                                " 未在 write_back_config.insert_columns 中声明（create 列集须命中声明集）"));
    for (const auto& [param, col] : cfg.InsertColumns) {  // std::map: ascending byte order
      // An unsent parameter leaves its column out of the INSERT, so the database fills in that
      // column's default.
      if (!Param(params, param)) continue;
      plan.cols.push_back(col);
      plan.keys.push_back(param);
      // The property of the column written, whose edit right is checked.
      const OntologyProperty* p = ot ? PropertyOfColumn(*ot, col) : nullptr;
      if (!p) p = find(param);
      if (!p) p = find(col);
      // A column without a property is still planned, so in this branch props can be shorter than
      // cols; cols and keys keep equal length.
      if (p) plan.props.push_back(p);
    }
    return plan;
  }
  // Without insert_columns the object's own properties limit what may be written. A parameter can
  // use the property's name or its mapped column as key.
  for (const auto& k : sortedParamsKeys(params, control)) {
    const OntologyProperty* p = find(k);
    if (!p)
      return Fail(Coded("VALIDATION_FAILED", 422,
                        "参数 " + text::Quote(k) + " 不是对象已声明属性（create 未声明 insert_columns 时仅允许对象属性白名单）"));
    std::string col = p->MappedColumn.empty() ? p->Name : p->MappedColumn;
    if (!Identifier(col))
      return Fail(ConfigError("属性 " + text::Quote(p->Name) + " 映射列名 " + text::Quote(col) + " 非法标识符"));
    plan.cols.push_back(col);
    plan.keys.push_back(k);
    plan.props.push_back(p);
  }
  return plan;
}

Result<WriteSQL> buildWriteSQL(const OntologyAction& a, const ObjectTypeDetail* ot, const Json& params) {
  if (text::TrimSpace(a.WriteBackConfig).empty())
    return Fail(ConfigError("action " + text::Quote(a.Name) + " missing write_back_config"));
  VT_TRY(auto cfg, parseWriteBackConfig(a.WriteBackConfig));
  std::string et = Trimmed(a.EditType);
  if (et == "link") return buildLinkSQL(cfg, a, params, controlParams(cfg, a));
  if (et == "create") return buildCreateSQL(cfg, ot, params, controlParams(cfg, a));
  if (et == "delete") return buildDeleteSQL(cfg, ot, params);
  if (et != "modify" && !et.empty())
    return Fail(ConfigError("action " + text::Quote(a.Name) + " unsupported edit_type " + text::Quote(a.EditType) +
                            " (allowed: create/modify/delete/link)"));
  if (text::TrimSpace(cfg.SQLTemplate).empty())
    return Fail(ConfigError("action " + text::Quote(a.Name) + " edit_type=modify requires sql_template"));
  // The lock goes in first because dropMissingSetParams needs a WHERE to find the end of the SET
  // list, and an enabled lock supplies one where the template has none. Standing in the condition,
  // the lock parameter is not dropped when unsent; bindSQL reports it as missing.
  std::string tmpl = applyOptimisticLock(cfg.SQLTemplate, cfg.Lock);
  auto dropped = dropMissingSetParams(tmpl, cfg.ParamMap, params);
  if (!dropped) return Fail(ConfigError("action " + text::Quote(a.Name) + ": " + ErrorText(dropped.error())));
  VT_TRY(auto b, bindSQL(*dropped, cfg.ParamMap, params));
  return WriteSQL{std::move(b.SQL), std::move(b.Values), std::move(cfg)};
}

// A null connector, a failed connect and a failed query all give an empty list, the same as a
// query without matches, so an empty result does not prove that the row is absent. Columns that
// share a name share one map entry, which keeps the later value.
std::vector<RowMap> queryRows(const ctx::Context& ctx, connector::Connector* c, const std::string& sql,
                              const db::Args& values) {
  if (!c) return {};
  auto h = c->Connect(ctx);
  if (!h) return {};
  auto rows = h->Query(ctx, sql, values);
  if (!rows) return {};
  std::vector<RowMap> out;
  out.reserve(rows->size());
  const auto& cols = rows->Columns();
  for (const auto& r : *rows) {
    RowMap m;
    for (size_t i = 0; i < cols.size() && i < r.size(); ++i) m[cols[i]] = r[i];
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<RowMap> selectTargetRows(const ctx::Context& ctx, const WriteBackConfig& cfg, connector::Connector* c,
                                     bool lock, const Json& params) {
  if (text::TrimSpace(cfg.SQLTemplate).empty() || !c) return {};
  // With lock set, an enabled lock limits the read to a row still holding the expected value.
  // Otherwise its condition is taken out, so the row is found whatever its lock column holds.
  std::string tmpl = lock ? applyOptimisticLock(cfg.SQLTemplate, cfg.Lock) : stripOptimisticLock(cfg.SQLTemplate, cfg.Lock);
  auto t = parseTargetSQL(tmpl);
  // A blank condition would select the whole table, so nothing is read.
  if (!t || text::TrimSpace(t->Where).empty()) return {};
  auto b = bindSQL("SELECT * FROM " + t->Table + " WHERE " + t->Where, cfg.ParamMap, params);
  if (!b) return {};
  return queryRows(ctx, c, b->SQL, b->Values);
}

std::optional<std::string> selectLockText(const ctx::Context& ctx, const WriteBackConfig& cfg,
                                          connector::Connector* c, const Json& params) {
  if (!c || !cfg.Lock || !Identifier(cfg.Lock->Column)) return std::nullopt;
  // The lock condition is removed because a row that has changed since the caller read it would
  // not match, and the current value of that very row is wanted. A missing row, a NULL and a
  // failed query all give none.
  auto t = parseTargetSQL(stripOptimisticLock(cfg.SQLTemplate, cfg.Lock));
  if (!t || text::TrimSpace(t->Where).empty()) return std::nullopt;
  auto b = bindSQL("SELECT " + cfg.Lock->Column + " FROM " + t->Table + " WHERE " + t->Where, cfg.ParamMap, params);
  if (!b) return std::nullopt;
  auto h = c->Connect(ctx);
  if (!h) return std::nullopt;
  auto rows = h->Query(ctx, b->SQL, b->Values);
  if (!rows || rows->empty() || (*rows)[0].size() == 0 || (*rows)[0].IsNull(0)) return std::nullopt;
  return std::string((*rows)[0].Text(0));
}

std::vector<RowMap> selectInsertedRow(const ctx::Context& ctx, const ObjectTypeDetail* ot, connector::Connector* c,
                                      const Json& params) {
  std::string table = BaseTable(ot);
  std::string pk = primaryKeyColumn(ot);
  // The request must carry the key itself. A key that the database generates is not in params, so
  // v is null and no row is read.
  const Json* v = Param(params, pk);
  if (table.empty() || !c || !v || !RelTableIdentifier(table) || !Identifier(pk)) return {};
  return queryRows(ctx, c, "SELECT * FROM " + table + " WHERE " + pk + " = ?", {ArgOf(*v)});
}

namespace {
db::Value ValueOf(const Json& v) {
  db::Arg a = ArgOf(v);
  return a.value();
}
}  // namespace

std::vector<RowMap> linkPriorRow(const ObjectTypeDetail* ot, const WriteBackConfig& cfg, const OntologyAction& a,
                                 const Json& params) {
  if (!ot || !ot->object_type) return {};
  // No query runs: the row is made up of the object's key column and the value sent for the link's
  // source key, and the target side plays no part.
  auto [from, to] = linkKeys(cfg, a, controlParams(cfg, a));
  (void)to;
  if (!from) return {};
  const Json* v = Param(params, *from);
  if (!v) return {};
  return {RowMap{{primaryKeyColumn(ot), ValueOf(*v)}}};
}

// Builds a row that holds just the primary key as sent, without a query. It is empty when the key
// was not sent.
std::vector<RowMap> fallbackPriorRow(const ObjectTypeDetail* ot, const Json& params) {
  if (!ot || !ot->object_type) return {};
  std::string pk = primaryKeyColumn(ot);
  const Json* v = Param(params, pk);
  if (!v) return {};
  return {RowMap{{pk, ValueOf(*v)}}};
}

namespace {
// The SET clause of a template: after the first SET up to the next WHERE
// or the end; none without SET.
std::optional<std::string> SetClause(const std::string& tmpl) {
  // Unlike setClauseRe, this also serves a template without WHERE, whose list runs to the end of
  // the text; hence the semicolon is removed first.
  std::string s = Trimmed(DropTrailingSemicolon(tmpl));
  std::string_view sv = s;
  re2::StringPiece m;
  if (!setKeywordRe().Match(sv, 0, sv.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  size_t start = Offset(sv, std::string_view(m.data(), m.size())) + m.size();
  std::string_view rest = sv.substr(start);
  re2::StringPiece w;
  if (whereRe().Match(rest, 0, rest.size(), RE2::UNANCHORED, &w, 1))
    rest = rest.substr(0, Offset(rest, std::string_view(w.data(), w.size())));
  return Trimmed(rest);
}

// The object's properties by lower-case column, then name (a later entry wins).
std::map<std::string, const OntologyProperty*> PropertyIndex(const ObjectTypeDetail& ot) {
  // Keys are stored in lower case, so a lookup must lower-case its column first, as
  // modifiedProperties and editedParams do.
  std::map<std::string, const OntologyProperty*> idx;
  for (const auto& p : ot.properties) {
    if (!p.MappedColumn.empty()) idx[text::ToLower(p.MappedColumn)] = &p;
    idx[text::ToLower(p.Name)] = &p;
  }
  return idx;
}

// The top-level assignments of a SET clause (commas inside parentheses or
// quotes do not split).
std::vector<std::string_view> SplitAssignments(std::string_view clause) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t from = 0;
  for (size_t i = 0; i < clause.size(); ++i) {
    char c = clause[i];
    if (quote) {
      // A doubled quote closes the text and opens it again at once, so the comma in 'it''s, ok'
      // still counts as quoted.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(clause.substr(from, i - from));
      from = i + 1;
    }
  }
  // The last assignment has no comma after it and is added here; an empty clause gives one empty
  // piece.
  out.push_back(clause.substr(from));
  return out;
}

// One whole assignment of a parameter: [qualifier.]column = :name.
const RE2& paramAssignmentRe() {
  static const RE2 re(
      R"(^\s*(?:["`\[]?[A-Za-z_][A-Za-z0-9_]*["`\]]?\.)?["`\[]?([A-Za-z_][A-Za-z0-9_]*)["`\]]?\s*=\s*:([A-Za-z_][A-Za-z0-9_]*)\s*$)");
  return re;
}
}  // namespace

// Column names are gathered once each, in the order of first mention and in lower case; those that
// no property answers to are skipped, as is the whole result without a SET clause.
std::vector<const OntologyProperty*> modifiedProperties(const std::string& tmpl, const ObjectTypeDetail* ot) {
  std::vector<const OntologyProperty*> out;
  if (!ot) return out;
  auto clause = SetClause(tmpl);
  if (!clause) return out;
  std::vector<std::string> names;
  ParamSet seen;
  for (const auto& mm : FindAll(setAssignRe(), *clause)) {
    std::string key = text::ToLower(text::TrimSpace(mm[1]));
    if (seen.insert(key).second) names.push_back(key);
  }
  auto idx = PropertyIndex(*ot);
  for (const auto& n : names)
    if (auto it = idx.find(n); it != idx.end()) out.push_back(it->second);
  return out;
}

// For create these are the keys of the insert plan; a failing plan gives an empty set here and its
// error comes from buildWriteSQL. For modify, only whole assignments of a parameter count. With
// param_map {"v": "price"}, "price = :v" records price if it was sent and is a property, while
// "qty = qty + :d" records nothing.
ParamSet editedParams(const WriteBackConfig& cfg, const OntologyAction& a, const ObjectTypeDetail* ot,
                      const Json& params) {
  ParamSet out;
  std::string et = Trimmed(a.EditType);
  ParamSet control = controlParams(cfg, a);
  if (et == "create") {
    auto plan = createInsertPlanOf(cfg, ot, params, control);
    if (plan) out.insert(plan->keys.begin(), plan->keys.end());
    return out;
  }
  if (et == "link" || !ot) return out;
  auto clause = SetClause(cfg.SQLTemplate);
  if (!clause) return out;
  auto idx = PropertyIndex(*ot);
  for (auto assignment : SplitAssignments(*clause)) {
    std::string col, name;
    if (!RE2::FullMatch(assignment, paramAssignmentRe(), &col, &name)) continue;
    std::string param = Mapped(cfg.ParamMap, name);
    auto it = idx.find(text::ToLower(col));
    if (it == idx.end() || control.contains(param) || !Param(params, param)) continue;
    // Recorded under the parameter's name, so it must name the property written.
    if (it->second->Name == param || it->second->MappedColumn == param) out.insert(param);
  }
  return out;
}

namespace {

std::string PhysicalColumn(const OntologyProperty& p) { return p.MappedColumn.empty() ? p.Name : p.MappedColumn; }

// The stored property that owns a column of the base table.
const OntologyProperty* PropertyOfColumn(const ObjectTypeDetail& ot, std::string_view col) {
  // Calculated properties are passed over, even if their name equals the column. Case is ignored,
  // the first match wins, and the pointer leads into ot.
  for (const auto& p : ot.properties)
    if (!p.IsCalculated && text::EqualFold(PhysicalColumn(p), col)) return &p;
  return nullptr;
}

// The template with the content of every quoted span ('...', "...", `...`)
// replaced by "_", offsets kept; none when a comment or an open quote is
// met, or a quoted span holds a keyword the statement is read by.
std::optional<std::string> Neutralised(std::string_view s) {
  static const RE2 keyword(R"((?i)\b(SET|WHERE)\b)");
  // Equal length is what confineToObjectType builds on: it measures positions in this text and
  // cuts the same range from the original. As 'x;y' turns into '___', a semicolon or a FROM inside
  // quotes is not taken for SQL.
  std::string out(s);
  char quote = 0;
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c != quote) {
        out[i] = '_';
        continue;
      }
      // Other functions look for SET and WHERE in the raw template and would take a quoted one for
      // the start of a clause, so such a template is turned down.
      if (RE2::PartialMatch(s.substr(from, i - from), keyword)) return std::nullopt;
      quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      from = i + 1;
    } else if (c == '#' || c == ';' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-') ||
               (c == '/' && i + 1 < s.size() && s[i + 1] == '*')) {
      return std::nullopt;
    }
  }
  if (quote) return std::nullopt;
  return out;
}

Error Outside(const std::string& what) { return ConfigError("write-back statement leaves its object type: " + what); }

}  // namespace

// Accepts a config that stays on the object type's data source and writes to its base table and
// stored properties or, for link, to the join table of one of its links. Cases refused elsewhere,
// such as an unknown edit type, return success here, so success does not mean that a statement can
// be built.
Status confineToObjectType(const WriteBackConfig& cfg, const OntologyAction& a, const ObjectTypeDetail* ot) {
  if (!ot || !ot->object_type) return Fail(Outside("action " + text::Quote(a.Name) + " has no object type"));
  const auto& t = *ot->object_type;
  // 0 means that no data source is set, so two unset ids do not pass as equal.
  if (t.DataSourceID == 0 || cfg.DataSourceID != t.DataSourceID)
    return Fail(Outside("data_source_id " + std::to_string(cfg.DataSourceID) + " is not the data source " +
                        std::to_string(t.DataSourceID) + " of object type " + text::Quote(t.Name)));
  std::string base = Trimmed(t.BaseTable);
  std::string et = Trimmed(a.EditType);
  if (et == "create") {
    // Without insert_columns this loop does nothing; createInsertPlanOf then takes only names that
    // lead to a property of the object.
    for (const auto& [param, col] : cfg.InsertColumns)
      if (!PropertyOfColumn(*ot, col))
        return Fail(Outside("insert column " + text::Quote(col) + " is not a property of " + text::Quote(t.Name)));
    return {};
  }
  if (et == "link") {
    auto [from, to] = linkKeys(cfg, a, controlParams(cfg, a));
    if (!from || !to) return {};  // the statement is refused when built
    std::string rel = Trimmed(cfg.RelationTable);
    for (const auto& l : ot->links) {
      auto j = json::Parse(l.JoinDataset);
      if (!j || !j->is_object()) continue;
      auto member = [&](const char* k) {
        auto it = j->find(k);
        return it != j->end() && it->is_string() ? Trimmed(it->get<std::string>()) : std::string();
      };
      // Table and keys must match exactly and in the same direction: a link stored with keys a_id,
      // b_id does not cover b_id, a_id.
      if (!rel.empty() && member("join_table") == rel && member("source_key") == *from && member("target_key") == *to)
        return {};
    }
    return Fail(Outside("relation_table " + text::Quote(rel) + " (" + *from + ", " + *to +
                        ") is not the join table of a link of " + text::Quote(t.Name)));
  }
  if (et == "delete" && text::TrimSpace(cfg.SQLTemplate).empty()) return {};  // built on the base table
  if (et != "delete" && et != "modify" && !et.empty()) return {};             // refused when built
  std::string tmpl = DropTrailingSemicolon(cfg.SQLTemplate);
  auto n = Neutralised(tmpl);
  if (!n) return Fail(Outside("a template holds one statement, no comment, and no SET or WHERE inside quotes"));
  // Both patterns must fit the neutralised text from end to end, so an alias, a second table or a
  // quoted table name is refused. After the table of a DELETE only a WHERE may follow, which rules
  // out DELETE FROM t LIMIT 1.
  static const RE2 update(R"((?is)^UPDATE\s+([A-Za-z0-9_.]+)\s+SET\s(.*)$)");
  static const RE2 del(R"((?is)^DELETE\s+FROM\s+([A-Za-z0-9_.]+)((?:\s+WHERE\s.*)?)$)");
  static const RE2 reads(R"((?i)\b(SELECT|FROM|USING|JOIN|UNION|INTO)\b)");
  re2::StringPiece m[3];
  std::string_view nv = *n;
  bool is_update = update.Match(nv, 0, nv.size(), RE2::ANCHOR_BOTH, m, 3);
  if (!is_update && !del.Match(nv, 0, nv.size(), RE2::ANCHOR_BOTH, m, 3))
    return Fail(Outside("the template is not one UPDATE or DELETE of " + text::Quote(base)));
  std::string table(m[1].data(), m[1].size());
  std::string_view rest(m[2].data(), m[2].size());
  if (table != base)
    return Fail(Outside("table " + text::Quote(table) + " is not the base table " + text::Quote(base) + " of " +
                        text::Quote(t.Name)));
  // The words count wherever they stand outside quotes, so even EXTRACT(YEAR FROM d) is refused.
  if (RE2::PartialMatch(rest, reads)) return Fail(Outside("the template reads another table"));
  if (!is_update) return {};
  // The SET list as written, up to the first WHERE outside quotes.
  size_t at = Offset(nv, rest);
  size_t len = rest.size();
  re2::StringPiece w;
  if (whereRe().Match(rest, 0, rest.size(), RE2::UNANCHORED, &w, 1)) len = Offset(rest, std::string_view(w.data(), w.size()));
  // at and len were measured in the neutralised text and hold for tmpl as well. The original is
  // needed here because a quoted column name consists of underscores in the other.
  std::string_view clause = std::string_view(tmpl).substr(at, len);
  static const RE2 target(R"(^\s*(?:["`]?([A-Za-z_][A-Za-z0-9_]*)["`]?\.)?["`]?([A-Za-z_][A-Za-z0-9_]*)["`]?\s*=)");
  // For base "sales.orders" this is "orders", so an assignment to orders.price can pass and one to
  // other.price cannot. A base without a dot is kept whole.
  std::string short_base = base.substr(base.rfind('.') == std::string::npos ? 0 : base.rfind('.') + 1);
  for (auto assignment : SplitAssignments(clause)) {
    std::string qualifier, col;
    if (!RE2::PartialMatch(assignment, target, &qualifier, &col))
      return Fail(Outside("assignment " + text::Quote(text::TrimSpace(assignment)) + " names no column"));
    if (!qualifier.empty() && qualifier != short_base)
      return Fail(Outside("assignment to " + text::Quote(qualifier + "." + col) + " is outside the base table"));
    if (!PropertyOfColumn(*ot, col))
      return Fail(Outside("column " + text::Quote(col) + " is not a property of " + text::Quote(t.Name)));
  }
  return {};
}

std::string stringifyRowValue(const db::Value& v) {
  // NULL becomes empty text, which lets lockValuesEqual match it with a JSON null; bytes are taken
  // over unchanged.
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return "";
        else if constexpr (std::is_same_v<X, int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<X, double>) return FormatG(x);
        else if constexpr (std::is_same_v<X, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<X, std::string>) return x;
        else if constexpr (std::is_same_v<X, Time>) return text::FormatTimeV(x);
        else return std::string(x.begin(), x.end());
      },
      v);
}

Json RowValueJson(const db::Value& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<X, Time>) return text::FormatRFC3339(x);
        else if constexpr (std::is_same_v<X, db::Bytes>) return std::string(x.begin(), x.end());
        else return Json(x);
      },
      v);
}

Json RowJson(const RowMap& row) {
  Json o = Json::object();
  for (const auto& [k, v] : row) o[k] = RowValueJson(v);
  return o;
}

// The %v text of a JSON value: texts unquoted, numbers in the 'g' form.
std::string FormatValueV(const Json& v) {
  // validateScalar passes its limits as doubles, so a minimum of 5 prints as 5 and one of 1000000
  // as 1e+06.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return FormatG(v.get<double>());
  if (v.is_null()) return "<nil>";
  return json::Write(v);
}

namespace {

bool Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}
int Num(std::string_view s, size_t at, size_t n) {
  // Makes no check of its own: Digits must have accepted the same range before.
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// date sep time [.frac]; pos after the time; false when not that form.
bool DateTime(std::string_view s, char sep, std::chrono::sys_days& day, std::chrono::nanoseconds& tod, size_t& pos) {
  // The form has fixed width, 19 bytes up to the seconds. Digits tests its own bounds and the size
  // test precedes s[4], so no index runs past the end.
  if (!Digits(s, 0, 4) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2) || s[7] != '-' || !Digits(s, 8, 2) ||
      s[10] != sep || !Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2))
    return false;
  using namespace std::chrono;
  year_month_day ymd{year{Num(s, 0, 4)}, month{static_cast<unsigned>(Num(s, 5, 2))},
                     std::chrono::day{static_cast<unsigned>(Num(s, 8, 2))}};
  int h = Num(s, 11, 2), mi = Num(s, 14, 2), se = Num(s, 17, 2);
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return false;
  day = sys_days(ymd);
  tod = hours(h) + minutes(mi) + seconds(se);
  pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    size_t st = ++pos;
    int64_t frac = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Nanoseconds have nine places: further digits are skipped without being counted, and a
      // shorter fraction is padded below, so ".5" becomes 500000000.
      if (n < 9) frac = frac * 10 + (s[pos] - '0'), ++n;
      ++pos;
    }
    if (pos == st) return false;
    while (n < 9) frac *= 10, ++n;
    tod += nanoseconds(frac);
  }
  return true;
}

// "+hh:mm" (colon) or "+hhmm"; the offset in minutes.
bool Offset(std::string_view s, bool colon, int& minutes) {
  // The length must fit exactly, so text after the offset fails. "-05:30" gives 5 * 60 + 30 = 330
  // and then -330.
  size_t want = colon ? 6 : 5;
  if (s.size() != want || (s[0] != '+' && s[0] != '-') || !Digits(s, 1, 2)) return false;
  size_t mpos = colon ? 4 : 3;
  if (colon && s[3] != ':') return false;
  if (!Digits(s, mpos, 2)) return false;
  minutes = Num(s, 1, 2) * 60 + Num(s, mpos, 2);
  if (s[0] == '-') minutes = -minutes;
  return true;
}

std::optional<Time> Form(std::string_view s, int form) {
  std::chrono::sys_days day;
  std::chrono::nanoseconds tod;
  size_t pos = 0;
  if (!DateTime(s, form == 1 ? 'T' : ' ', day, tod, pos)) return std::nullopt;
  std::string_view rest = s.substr(pos);
  auto at = [&](int off) {
    // The offset is subtracted to reach UTC: 10:00 at +08:00 has off 480 and becomes 02:00.
    return std::optional<Time>(std::chrono::time_point_cast<Time::duration>(day + tod - std::chrono::minutes(off)));
  };
  int off = 0;
  switch (form) {
    case 1:
    case 3:
      if (rest == "Z") return at(0);
      if (Offset(rest, true, off)) return at(off);
      return std::nullopt;
    case 2:
      if (Offset(rest, true, off)) return at(off);
      return std::nullopt;
    case 4: {
      // In " +0800 CST" the offset takes positions 1 to 5 and the zone name starts at 7. Only the
      // characters of the name are checked; the offset alone fixes the instant.
      if (rest.size() < 8 || rest[0] != ' ' || rest[6] != ' ') return std::nullopt;
      if (!Offset(rest.substr(1, 5), false, off)) return std::nullopt;
      auto abbr = rest.substr(7);
      if (abbr.empty()) return std::nullopt;
      for (char c : abbr)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') return std::nullopt;
      return at(off);
    }
    case 5:
      if (rest.size() != 6 || rest[0] != ' ' || !Offset(rest.substr(1), false, off)) return std::nullopt;
      return at(off);
    case 6:
      // A time without a zone is read as UTC.
      if (!rest.empty()) return std::nullopt;
      return at(0);
  }
  return std::nullopt;
}

}  // namespace

Result<Time> parseLockTimeIn(std::string_view s) {
  for (int f = 1; f <= 6; ++f)
    if (auto t = Form(s, f)) return *t;
  // Form 4 turns down a zone name such as Asia/Shanghai because of its slash. Cutting off the last
  // word leaves date, time and +0800, which form 5 can read.
  auto blank = s.rfind(' ');
  if (blank != std::string_view::npos && blank != 0)
    if (auto t = Form(s.substr(0, blank), 5)) return *t;
  return Fail(NewError("无法解析锁列时间 " + text::Quote(s)));
}

// Equal texts settle the matter at once, and NULL equals a JSON null or empty text. Otherwise both
// sides are compared as instants: "2024-03-05 10:00:00" equals "2024-03-05T18:00:00+08:00", since
// both are 10:00 UTC. If one side cannot be read as a time, the values differ.
bool lockValuesEqual(const db::Value& current, const Json& expected) {
  std::string cur = stringifyRowValue(current);
  std::string exp = expected.is_string() ? expected.get<std::string>()
                    : expected.is_number_float() ? FormatG(expected.get<double>())
                    : expected.is_null()         ? ""
                                                 : json::Write(expected);
  if (cur == exp) return true;
  // Times here are UTC instants, so the zone of the current value is UTC.
  auto a = std::holds_alternative<Time>(current) ? Result<Time>(std::get<Time>(current)) : parseLockTimeIn(cur);
  auto b = parseLockTimeIn(exp);
  return a && b && *a == *b;
}

}  // namespace vantri::caldrin::writepath
