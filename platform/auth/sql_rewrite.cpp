#include "platform/auth/sql_rewrite.h"

#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "platform/auth/sql_lexer.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

constexpr size_t npos = std::string_view::npos;

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

const re2::RE2& validColumnRefRe() {
  static const re2::RE2 re("^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)*$");
  return re;
}
const re2::RE2& roleInRe() {
  static const re2::RE2 re("\\{role\\}\\s*IN\\s*\\(([^)]*)\\)");
  return re;
}
const re2::RE2& roleNameRe() {
  static const re2::RE2 re("'([^']+)'");
  return re;
}
const re2::RE2& itemParenRe() {
  static const re2::RE2 re("\\(([^)]+)\\)");
  return re;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSQLSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != npos) s.remove_suffix(1);
  return s;
}

std::string sqlQuoted(std::string_view value) { return "'" + replaceAll(std::string(value), "'", "''") + "'"; }

bool listHoldsRole(std::string_view list, const std::vector<std::string>& role_names) {
  re2::StringPiece input = piece(list);
  re2::StringPiece name;
  while (re2::RE2::FindAndConsume(&input, roleNameRe(), &name)) {
    for (const auto& r : role_names) {
      if (r == std::string_view(name.data(), name.size())) return true;
    }
  }
  return false;
}

// ---- which tables a policy concerns ----

struct tableTarget {
  bool every = false;
  std::string name;
  std::string schema;
};

std::string nameSegment(std::string_view s) { return text::ToLower(trimChars(text::TrimSpace(s), "\"`[]")); }

tableTarget targetOf(std::string_view target) {
  tableTarget t;
  std::string_view trimmed = text::TrimSpace(target);
  if (trimmed.empty() || trimmed == "*") {
    t.every = true;
    return t;
  }
  auto segments = text::Split(trimmed, ".");
  t.name = nameSegment(segments.back());
  segments.pop_back();
  for (auto& s : segments) s = nameSegment(s);
  t.schema = text::Join(segments, ".");
  t.every = t.name == "*";
  return t;
}

// Either unwritten, or one is the other with a database name in front
// (mydb.sales against sales).
bool schemasMatch(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  if (a.size() < b.size()) std::swap(a, b);
  return a.ends_with(b) && a[a.size() - b.size() - 1] == '.';
}

// For a statement of one block the tables of its FROM clause; otherwise
// every name written in the statement, which any table read must be among.
bool readsTable(const sqlStatement& st, bool one_block, const tableTarget& target) {
  if (target.every) return true;
  if (!one_block) return st.names.contains(target.name);
  for (const auto& t : st.tables) {
    if (t.name == target.name && schemasMatch(t.schema, target.schema)) return true;
  }
  return false;
}

// ---- shapes that the text splice cannot handle ----

std::optional<std::string> commonProblem(const sqlStatement& st) {
  if (st.has_comment) return "it holds a comment";
  if (st.ambiguous) return "its quoting reads differently on different databases";
  if (st.more_statements) return "it holds more than one statement";
  // MySQL's {oj ...} hides the tables it joins from the FROM clause reading.
  for (const auto& t : st.tokens) {
    if (t.IsSymbol('{')) return "it holds an escape in braces";
  }
  if (st.tokens.empty() || !(st.tokens.front().Is("SELECT") || st.tokens.front().Is("WITH")))
    return "it does not begin with SELECT or WITH";
  return std::nullopt;
}

std::optional<std::string> rowRewriteProblem(const sqlStatement& st) {
  if (auto p = commonProblem(st)) return p;
  if (st.starts_with_with) return "it has a common table expression";
  if (st.set_operation) return "it has a set operation";
  if (st.into) return "it is a SELECT ... INTO";
  if (st.select_blocks > 1) return "it has a subquery";
  return std::nullopt;
}

std::optional<std::string> columnRewriteProblem(const sqlStatement& st) {
  if (auto p = commonProblem(st)) return p;
  if (st.select_blocks > 1) return "it has more than one SELECT";
  return std::nullopt;
}

Error rowRefusal(std::string_view why) {
  return NewError("row-level security cannot be applied to this statement: " + std::string(why));
}
Error columnRefusal(std::string_view why) {
  return NewError("column-level security cannot be applied to this statement: " + std::string(why));
}

bool spaceAt(const sqlStatement& st, size_t i, size_t limit) { return i < limit && isSQLSpace(st.structure[i]); }

// The white space run that ends at `at`, not reaching before `floor`.
size_t spaceRunStart(const sqlStatement& st, size_t at, size_t floor) {
  while (at > floor && isSQLSpace(st.structure[at - 1])) --at;
  return at;
}
size_t spaceRunEnd(const sqlStatement& st, size_t at, size_t limit) {
  while (at < limit && isSQLSpace(st.structure[at])) ++at;
  return at;
}

// The first token from `k` on at depth 0 for which `pred` holds, before a ";".
template <class Pred>
size_t findTopLevel(const std::vector<sqlToken>& tk, size_t k, Pred pred) {
  for (; k < tk.size() && !tk[k].IsSymbol(';'); ++k) {
    if (tk[k].depth == 0 && pred(tk, k)) return k;
  }
  return npos;
}

bool isTailKeyword(const std::vector<sqlToken>& tk, size_t k) {
  const sqlToken& t = tk[k];
  if (t.Is("GROUP") || t.Is("ORDER")) return k + 1 < tk.size() && tk[k + 1].Is("BY");
  return t.Is("HAVING") || t.Is("LIMIT") || t.Is("OFFSET");
}

// ---- column grants ----

struct columnGrants {
  bool restricted = false;
  std::set<std::string> bare;
  // column -> the tables for which it is granted as table.column
  std::map<std::string, std::set<std::string>> qualified;

  explicit columnGrants(const std::vector<std::string>& entries) {
    restricted = !entries.empty();
    for (const auto& e : entries) {
      std::string entry = text::ToLower(text::TrimSpace(e));
      size_t dot = entry.rfind('.');
      if (dot == std::string::npos) {
        bare.insert(entry);
        continue;
      }
      std::string table = entry.substr(0, dot);
      size_t table_dot = table.rfind('.');
      if (table_dot != std::string::npos) table = table.substr(table_dot + 1);
      qualified[nameSegment(entry.substr(dot + 1))].insert(nameSegment(table));
    }
  }

  // The table a qualifier names: a table's alias or the table itself.
  static std::string resolve(const sqlStatement& st, std::string_view qualifier) {
    for (const auto& t : st.tables) {
      if (t.alias == qualifier) return t.name;
    }
    for (const auto& t : st.tables) {
      if (t.name == qualifier) return t.name;
    }
    return "";
  }

  // An unqualified column must be granted for every table the statement reads.
  bool allows(const sqlStatement& st, std::string_view column, std::string_view qualifier) const {
    if (!restricted) return true;
    std::string c = text::ToLower(column);
    if (bare.contains(c)) return true;
    auto it = qualified.find(c);
    if (it == qualified.end()) return false;
    if (!qualifier.empty()) {
      std::string table = resolve(st, qualifier);
      return !table.empty() && it->second.contains(table);
    }
    if (st.tables.empty()) return false;
    for (const auto& t : st.tables) {
      if (!it->second.contains(t.name)) return false;
    }
    return true;
  }
};

// ---- select items ----

struct parsedItem {
  selectColumnRef ref;
  std::string qualifier;  // the table or alias before the column name, lower case
};

parsedItem parseItem(std::string_view item_text) {
  parsedItem out;
  std::string_view item = text::TrimSpace(item_text);
  out.ref.original = std::string(item);
  std::string upper = text::ToUpper(item);
  std::string alias;
  size_t as = upper.find(" AS ");
  if (as != std::string::npos) {
    out.ref.expr = std::string(text::TrimSpace(item.substr(0, as)));
    alias = std::string(text::TrimSpace(item.substr(as + 4)));
  } else {
    out.ref.expr = std::string(item);
  }
  std::string name = out.ref.expr;
  if (name.find('(') != std::string::npos) {
    re2::StringPiece inner;
    if (re2::RE2::PartialMatch(piece(name), itemParenRe(), &inner)) {
      name = std::string(text::TrimSpace(std::string_view(inner.data(), inner.size())));
    }
  }
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    std::string qualifier = name.substr(0, dot);
    size_t qdot = qualifier.rfind('.');
    out.qualifier = nameSegment(qdot == std::string::npos ? qualifier : qualifier.substr(qdot + 1));
    name = std::string(text::TrimSpace(std::string_view(name).substr(dot + 1)));
  }
  out.ref.colName = std::string(trimChars(name, "\"'`"));
  out.ref.alias = alias.empty() ? out.ref.colName : alias;
  return out;
}

bool isStarItem(const selectColumnRef& ref) {
  std::string_view e = text::TrimSpace(ref.expr);
  return e == "*" || e.ends_with(".*");
}

// Words of expressions that name no column.
constexpr std::array<std::string_view, 70> kExpressionWords = {
    "AS",        "DISTINCT",  "ALL",     "CASE",     "WHEN",      "THEN",         "ELSE",         "END",
    "AND",       "OR",        "NOT",     "NULL",     "IS",        "IN",           "LIKE",         "ILIKE",
    "BETWEEN",   "TRUE",      "FALSE",   "INTERVAL", "ASC",       "DESC",         "OVER",         "PARTITION",
    "BY",        "ORDER",     "FILTER",  "WHERE",    "ROWS",      "RANGE",        "GROUPS",       "UNBOUNDED",
    "PRECEDING", "FOLLOWING", "CURRENT", "ROW",      "COLLATE",   "ESCAPE",       "SIMILAR",      "TO",
    "ANY",       "SOME",      "EXISTS",  "DATE",     "TIME",      "TIMESTAMP",    "CURRENT_DATE", "CURRENT_TIME",
    "CURRENT_TIMESTAMP", "LOCALTIME", "LOCALTIMESTAMP", "AT", "ZONE", "WITHIN", "GROUP", "NULLS",
    "FIRST",     "LAST",      "LEADING", "TRAILING", "BOTH",      "FROM",         "FOR",          "YEAR",
    "MONTH",     "DAY",       "HOUR",    "MINUTE",   "SECOND",    "DIV",
};

bool isExpressionWord(std::string_view w) {
  for (auto k : kExpressionWords) {
    if (k == w) return true;
  }
  return false;
}

struct columnUse {
  std::string column;     // lower case
  std::string qualifier;  // lower case, empty when none
};

// The columns an item's tokens name: words and quoted names that are no
// function name, qualifier, alias, type or keyword.
std::vector<columnUse> columnsUsed(const std::vector<sqlToken>& tk, size_t first, size_t last) {
  std::vector<columnUse> out;
  for (size_t k = first; k < last; ++k) {
    const sqlToken& t = tk[k];
    if (t.kind != sqlToken::Word && t.kind != sqlToken::Name) continue;
    if (t.kind == sqlToken::Word && isExpressionWord(t.text)) continue;
    if (k + 1 < last && (tk[k + 1].IsSymbol('(') || tk[k + 1].IsSymbol('.'))) continue;
    if (k > first && tk[k - 1].Is("AS")) continue;
    if (k > first + 1 && tk[k - 1].IsSymbol(':') && tk[k - 2].IsSymbol(':')) continue;
    columnUse use;
    use.column = t.kind == sqlToken::Word ? text::ToLower(t.text) : t.text;
    if (k > first + 1 && tk[k - 1].IsSymbol('.') &&
        (tk[k - 2].kind == sqlToken::Word || tk[k - 2].kind == sqlToken::Name)) {
      use.qualifier = tk[k - 2].kind == sqlToken::Word ? text::ToLower(tk[k - 2].text) : tk[k - 2].text;
    }
    out.push_back(std::move(use));
  }
  return out;
}

Result<std::optional<std::string>> applyColumnPolicy(const selectColumnRef& ref,
                                                     const model::ColumnLevelSecurityPolicy& policy,
                                                     std::string_view dialect) {
  if (policy.Action == "mask") {
    VT_TRY(auto expr, buildMaskExpression(ref, policy, dialect));
    return std::optional<std::string>(std::move(expr));
  }
  if (policy.Action == "nullify") {
    VT_CHECK(validateSelectAlias(ref.alias));
    return std::optional<std::string>("NULL AS " + ref.alias);
  }
  return std::optional<std::string>();  // "hide" and anything else: dropped
}

Result<maskConfig> readMaskConfig(const std::optional<std::string>& raw) {
  maskConfig cfg;
  if (!raw || text::TrimSpace(*raw).empty()) return cfg;
  auto invalid = [](std::string_view why) { return NewError("CLS mask 配置非法: " + std::string(why)); };
  auto parsed = json::Parse(*raw);
  if (!parsed) return Fail(invalid(ErrorText(parsed.error())));
  const Json& j = *parsed;
  if (j.is_null()) return cfg;
  if (!j.is_object()) return Fail(invalid("mask settings must be a JSON object"));
  auto text_field = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(invalid(std::string("\"") + key + "\" must be a string"));
    out = it->get<std::string>();
    return {};
  };
  auto int_field = [&](const char* key, int64_t& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return Fail(invalid(std::string("\"") + key + "\" must be an integer"));
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Fail(invalid(std::string("\"") + key + "\" is out of range"));
    out = it->get<int64_t>();
    return {};
  };
  VT_CHECK(text_field("type", cfg.Type));
  VT_CHECK(int_field("start", cfg.Start));
  VT_CHECK(int_field("end", cfg.End));
  VT_CHECK(text_field("char", cfg.Char));
  return cfg;
}

// Masks longer than this are refused rather than spelled out.
constexpr int64_t kMaxMaskLength = 1024;

}  // namespace

std::optional<std::string> rowPolicyCondition(std::string_view rule_text, std::string_view user_id,
                                              const std::vector<std::string>& role_names) {
  if (rule_text.empty()) return std::nullopt;
  std::string rule(rule_text);
  if (rule.find("{role}") != std::string::npos) {
    // Each {role} IN (...) becomes TRUE or FALSE; the rest of the rule stays.
    std::string out;
    const re2::StringPiece input = piece(rule);
    re2::StringPiece m[2];
    size_t pos = 0;
    while (pos < rule.size() && roleInRe().Match(input, pos, rule.size(), re2::RE2::UNANCHORED, m, 2)) {
      const size_t begin = static_cast<size_t>(m[0].data() - rule.data());
      out.append(rule, pos, begin - pos);
      out += listHoldsRole(std::string_view(m[1].data(), m[1].size()), role_names) ? "TRUE" : "FALSE";
      pos = begin + m[0].size();
    }
    out.append(rule, pos);
    rule = std::move(out);
    if (rule.find("{role}") != std::string::npos && role_names.empty()) rule = "FALSE";
  }
  rule = replaceAll(std::move(rule), "{user_id}", sqlQuoted(user_id));
  if (rule == "TRUE") return std::nullopt;
  if (rule == "FALSE") return "1=0";
  return "(" + rule + ")";
}

Result<std::string> applyRowLevelSecurity(std::string_view sql,
                                          const std::vector<model::RowLevelSecurityPolicy>& policies,
                                          std::string_view user_id, const std::vector<model::Role>& roles) {
  if (policies.empty()) return std::string(sql);
  std::vector<std::string> role_names;
  for (const auto& r : roles) role_names.push_back(r.RoleName);

  struct condition {
    std::string text;
    tableTarget target;
  };
  std::vector<condition> conditions;
  for (const auto& p : policies) {
    if (auto c = rowPolicyCondition(p.PolicyRule, user_id, role_names)) conditions.push_back({*c, targetOf(p.TargetTable)});
  }
  if (conditions.empty()) return std::string(sql);

  const std::string_view trimmed = text::TrimSpace(sql);
  const sqlStatement st = readSQL(trimmed);
  const auto problem = rowRewriteProblem(st);
  // Names hidden in comments or in quoting read another way cannot be trusted.
  const bool names_known = !st.has_comment && !st.ambiguous;
  std::vector<std::string> applicable;
  for (const auto& c : conditions) {
    if (!names_known || readsTable(st, !problem, c.target)) applicable.push_back(c.text);
  }
  if (applicable.empty()) return std::string(sql);
  if (problem) return Fail(rowRefusal(*problem));
  if (!st.from_clause) return std::string(sql);  // reads no table (SELECT 1)
  const std::string combined = text::Join(applicable, " AND ");

  std::string_view base = trimRight(trimmed);
  std::string_view end_sep;
  if (!base.empty() && base.back() == ';') {
    base = trimRight(base.substr(0, base.size() - 1));
    end_sep = ";";
  }
  const size_t limit = base.size();
  const auto& tk = st.tokens;
  const sqlToken& from = tk[st.from_token];
  if (from.begin == 0 || !spaceAt(st, from.begin - 1, limit) || !spaceAt(st, from.end, limit))
    return Fail(rowRefusal("its FROM is not set off by white space"));

  size_t tail_from = st.from_token + 1;
  size_t where_start = npos, where_end = npos;
  size_t w = findTopLevel(tk, tail_from, [](const auto& t, size_t k) { return t[k].Is("WHERE"); });
  if (w != npos) {
    if (!spaceAt(st, tk[w].begin - 1, limit) || !spaceAt(st, tk[w].end, limit))
      return Fail(rowRefusal("its WHERE is not set off by white space"));
    where_start = spaceRunStart(st, tk[w].begin, from.end);
    where_end = spaceRunEnd(st, tk[w].end, limit);
    tail_from = w + 1;
  }
  size_t tail_start = npos;
  size_t t = findTopLevel(tk, tail_from, isTailKeyword);
  if (t != npos) {
    const size_t floor = w != npos ? where_end : from.end;
    tail_start = spaceRunStart(st, tk[t].begin, floor);
    if (tail_start == tk[t].begin) return Fail(rowRefusal("a clause keyword is not set off by white space"));
  }

  std::string out;
  if (w != npos) {
    const size_t cond_end = tail_start != npos ? tail_start : limit;
    out.append(base.substr(0, where_start));
    out += " WHERE (";
    out.append(text::TrimSpace(base.substr(where_end, cond_end - where_end)));
    out += ") AND ";
    out += combined;
    if (tail_start != npos) out.append(base.substr(tail_start));
  } else if (tail_start != npos) {
    out.append(base.substr(0, tail_start));
    out += " WHERE ";
    out += combined;
    out.append(base.substr(tail_start));
  } else {
    out.append(base);
    out += " WHERE ";
    out += combined;
  }
  out.append(end_sep);
  return out;
}

selectColumnRef parseSelectColumnRef(std::string_view item) { return parseItem(item).ref; }

Status validateSelectAlias(std::string_view alias) {
  if (!re2::RE2::FullMatch(piece(alias), validColumnRefRe()))
    return Fail(NewError("拒绝为非法列别名生成 CLS 表达式: " + text::Quote(alias)));
  return {};
}

int clsActionRank(std::string_view action) {
  if (action == "hide") return 3;
  if (action == "nullify") return 2;
  if (action == "mask") return 1;
  return 0;
}

std::map<std::string, model::ColumnLevelSecurityPolicy> buildCLSPolicyMap(
    const std::vector<model::ColumnLevelSecurityPolicy>& policies) {
  std::map<std::string, model::ColumnLevelSecurityPolicy> out;
  for (const auto& p : policies) {
    std::string key = text::ToLower(text::TrimSpace(p.ColumnName));
    if (key.empty() || p.Action.empty()) continue;
    auto it = out.find(key);
    if (it == out.end()) {
      out.emplace(std::move(key), p);
    } else if (clsActionRank(p.Action) > clsActionRank(it->second.Action)) {
      it->second = p;
    }
  }
  return out;
}

Result<std::string> buildMaskExpression(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                                        std::string_view dialect) {
  if (!re2::RE2::FullMatch(piece(ref.expr), validColumnRefRe()))
    return Fail(NewError("拒绝为非法列引用生成脱敏表达式: " + text::Quote(ref.expr)));
  VT_CHECK(validateSelectAlias(ref.alias));
  VT_TRY(maskConfig cfg, readMaskConfig(policy.MaskConfig));
  if (!cfg.Type.empty() && cfg.Type != "partial")
    return Fail(NewError("不支持的脱敏类型: " + text::Quote(cfg.Type) + "（仅支持 partial）"));
  if (cfg.Start < 0 || cfg.Start >= cfg.End)
    return Fail(NewError("CLS mask 配置非法: start=" + std::to_string(cfg.Start) + " end=" + std::to_string(cfg.End) +
                         "（需 0 <= start < end）"));
  if (cfg.End - cfg.Start > kMaxMaskLength)
    return Fail(NewError("CLS mask 配置非法: end-start=" + std::to_string(cfg.End - cfg.Start) + " exceeds " +
                         std::to_string(kMaxMaskLength)));
  const std::string ch = cfg.Char.empty() ? "*" : cfg.Char;
  if (ch.find_first_of("'\"\\;") != std::string::npos) return Fail(NewError("CLS mask 字符非法: " + text::Quote(ch)));
  std::string mask;
  for (int64_t i = cfg.Start; i < cfg.End; ++i) mask += ch;
  const std::string& e = ref.expr;
  if (text::ToLower(dialect) == "sqlite") {
    return "substr(" + e + ", 1, " + std::to_string(cfg.Start) + ") || '" + mask + "' || substr(" + e + ", " +
           std::to_string(cfg.End + 1) + ") AS " + ref.alias;
  }
  return "CONCAT(LEFT(" + e + ", " + std::to_string(cfg.Start) + "), '" + mask + "', RIGHT(" + e + ", LENGTH(" + e +
         ") - " + std::to_string(cfg.End) + ")) AS " + ref.alias;
}

Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    std::string_view dialect) {
  const auto policy_map = buildCLSPolicyMap(policies);
  if (allowed_columns.empty() && policy_map.empty()) return Fail(NewError(std::string(kNoAllowedColumns)));
  const std::string_view trimmed = text::TrimSpace(sql);
  const sqlStatement st = readSQL(trimmed);
  if (auto p = columnRewriteProblem(st)) return Fail(columnRefusal(*p));
  const columnGrants grants(allowed_columns);
  const auto& tk = st.tokens;
  const size_t n = trimmed.size();

  size_t sel = 0;
  while (sel < tk.size() && !tk[sel].Is("SELECT")) ++sel;
  if (sel == tk.size() || !spaceAt(st, tk[sel].end, n))
    return Fail(NewError("CLS 策略应用失败：无法在 SQL 中定位 SELECT 子句"));
  const size_t select_start = spaceRunEnd(st, tk[sel].end, n);
  const Error no_from = NewError("CLS 策略应用失败：无法在 SQL 中定位 FROM 子句");
  if (!st.from_clause) return Fail(no_from);
  const sqlToken& from = tk[st.from_token];
  if (from.begin <= select_start || !spaceAt(st, from.begin - 1, n) || !spaceAt(st, from.end, n)) return Fail(no_from);
  const size_t from_index = spaceRunStart(st, from.begin, select_start);

  // Items: split at the commas of the code.
  std::vector<std::pair<size_t, size_t>> items;
  for (size_t b = select_start, i = select_start; i <= from_index; ++i) {
    if (i < from_index && st.structure[i] != ',') continue;
    std::string_view piece_text = trimmed.substr(b, i - b);
    std::string_view t = text::TrimSpace(piece_text);
    if (!t.empty()) {
      size_t begin = b + static_cast<size_t>(t.data() - piece_text.data());
      items.emplace_back(begin, begin + t.size());
    }
    b = i + 1;
  }

  std::vector<std::string> kept;
  bool changed = false;
  size_t k = sel + 1;
  for (const auto& [begin, end] : items) {
    const parsedItem item = parseItem(trimmed.substr(begin, end - begin));
    const selectColumnRef& ref = item.ref;
    while (k < tk.size() && tk[k].begin < begin) ++k;
    size_t last = k;
    while (last < tk.size() && tk[last].end <= end) ++last;

    if (ref.colName.empty()) {
      kept.push_back(ref.original);
      continue;
    }
    auto pit = policy_map.find(text::ToLower(ref.colName));
    if (pit != policy_map.end()) {
      VT_TRY(auto replaced, applyColumnPolicy(ref, pit->second, dialect));
      if (replaced) kept.push_back(std::move(*replaced));
      changed = true;
      continue;
    }
    if (!grants.allows(st, ref.colName, item.qualifier)) {
      changed = true;
      continue;
    }
    if (isStarItem(ref)) {
      if (!policy_map.empty()) return Fail(columnRefusal("column policies cannot be applied to *"));
      kept.push_back(ref.original);
      continue;
    }
    // A whole row (to_json(s), s.*) carries every column past the policies.
    if (!grants.restricted) {
      for (size_t j = k; j + 1 < last; ++j) {
        if (tk[j].IsSymbol('.') && tk[j + 1].IsSymbol('*'))
          return Fail(columnRefusal("column policies cannot be applied to a whole row"));
      }
    }
    // Every column the item names counts, not only the first.
    const model::ColumnLevelSecurityPolicy* strictest = nullptr;
    bool all_granted = true;
    for (const auto& use : columnsUsed(tk, k, last)) {
      if (!grants.restricted && use.qualifier.empty() && !columnGrants::resolve(st, use.column).empty())
        return Fail(columnRefusal("column policies cannot be applied to a whole row"));
      auto u = policy_map.find(use.column);
      if (u != policy_map.end()) {
        if (!strictest || clsActionRank(u->second.Action) > clsActionRank(strictest->Action)) strictest = &u->second;
      } else if (!grants.allows(st, use.column, use.qualifier)) {
        all_granted = false;
      }
    }
    if (strictest) {
      VT_TRY(auto replaced, applyColumnPolicy(ref, *strictest, dialect));
      if (replaced) kept.push_back(std::move(*replaced));
      changed = true;
      continue;
    }
    if (!all_granted) {
      changed = true;
      continue;
    }
    kept.push_back(ref.original);
  }
  if (kept.empty()) return Fail(NewError("all columns removed due to CLS policy"));
  if (!changed) return std::string(sql);
  std::string out(trimmed.substr(0, select_start));
  out += text::Join(kept, ", ");
  out.append(trimmed.substr(from_index));
  return out;
}

}  // namespace vantri::auth
