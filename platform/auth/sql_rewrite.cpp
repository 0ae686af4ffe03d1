/*
 * Rewrites the text of a SELECT so that it obeys row and column policies. Row rules are first
 * turned into SQL conditions for one user; the conditions that concern the tables being read are
 * joined with AND and spliced into the WHERE clause. The column pass rebuilds the select list item
 * by item, each kept, masked, replaced by NULL or dropped. Both passes cut the text at token
 * offsets and take tokens and parsed reading from an sqlReadOnce, which reuses them while text and
 * rules stay the same. Where a policy applies and the statement cannot be read with certainty, the
 * result is an error and not the original text.
 */
#include "platform/auth/sql_rewrite.h"

#include <cctype>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <utility>

#include <re2/re2.h>

#include "platform/auth/sql_lexer.h"
#include "platform/auth/sql_strict.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

constexpr size_t npos = std::string_view::npos;

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Column references and aliases that go unquoted into generated SQL must match this: t.phone does,
// while "phone" in quotes, 2x, SUM(x) and the empty string do not.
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
// Captures from the first opening parenthesis to the first closing one, so ROUND(SUM(a), 2) yields
// "SUM(a" and not a column name.
const re2::RE2& itemParenRe() {
  static const re2::RE2 re("\\(([^)]+)\\)");
  return re;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSQLSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The search resumes after the inserted text, so a replacement that itself holds the pattern is
// not expanded again. The pattern must not be empty, or the loop would not end.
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

// FindAndConsume moves the input past each match, so the loop visits the quoted names in turn.
// Names are compared with their exact case.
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
  // When set, the policy concerns all tables, and name and schema are not looked at.
  bool every = false;
  std::string name;
  std::string schema;
};

// Targets, grants and qualifiers all pass through here, so a name matches whatever its case or
// quoting.
std::string nameSegment(std::string_view s) { return text::ToLower(trimChars(text::TrimSpace(s), "\"`[]")); }

// "MyDB".dbo.Sales becomes the name sales and the schema mydb.dbo: the last dot splits off the
// table, and the segments before it are cleaned one by one and joined again.
tableTarget targetOf(std::string_view target) {
  tableTarget t;
  std::string_view trimmed = text::TrimSpace(target);
  if (trimmed.empty() || trimmed == "*") {
    t.every = true;
    return t;
  }
  const size_t dot = trimmed.rfind('.');
  t.name = nameSegment(dot == npos ? trimmed : trimmed.substr(dot + 1));
  if (dot != npos) {
    for (std::string_view rest = trimmed.substr(0, dot); !rest.empty();) {
      const size_t d = rest.find('.');
      if (!t.schema.empty()) t.schema += '.';
      t.schema += nameSegment(rest.substr(0, d));
      rest = d == npos ? std::string_view() : rest.substr(d + 1);
    }
  }
  // A target such as sales.* also ends up here and concerns tables of all schemas, since the
  // schema is ignored once this flag is set.
  t.every = t.name == "*";
  return t;
}

// Either unwritten, or one is the other with a database name in front
// (mydb.sales against sales).
bool schemasMatch(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a == b) return true;
  if (a.size() < b.size()) std::swap(a, b);
  // The byte before the common tail must be a dot: mydb.sales matches sales, while presales does
  // not. Two different names of equal length fail ends_with first, so the index cannot go below
  // zero.
  return a.ends_with(b) && a[a.size() - b.size() - 1] == '.';
}

// Whether the statement writes the name as a word, a quoted name or a text
// (SQLite reads a text in a table's place as its name).
bool writesName(const std::vector<strictToken>& tokens, std::string_view lower_name) {
  for (const auto& t : tokens) {
    if (t.kind == strictToken::Word && text::EqualFold(t.text, lower_name)) return true;
    if (t.kind == strictToken::Name && t.text == lower_name) return true;
    // Compares what lies between the quotes; the length test keeps the subtraction from wrapping
    // on a shorter text.
    if (t.kind == strictToken::String && t.text.size() >= 2 &&
        text::EqualFold(std::string_view(t.text).substr(1, t.text.size() - 2), lower_name))
      return true;
  }
  return false;
}

// A policy that touches several select items, or both halves of a retry over the same report, is
// listed once; the first entry stays.
void noteApplied(SQLPolicyReport& report, AppliedSQLPolicy policy) {
  for (const auto& p : report.applied) {
    if (p.id == policy.id && p.level == policy.level && p.name == policy.name) return;
  }
  report.applied.push_back(std::move(policy));
}

Error rowRefusal(std::string_view why) {
  return NewError("row-level security cannot be applied to this statement: " + std::string(why));
}
Error columnRefusal(std::string_view why) {
  return NewError("column-level security cannot be applied to this statement: " + std::string(why));
}

// An offset past the end gives false. Callers rely on this when they pass begin - 1 for a token at
// 0: the value wraps to a huge number and reads as no blank.
bool blankAt(std::string_view s, size_t i) { return i < s.size() && isSQLSpace(s[i]); }

// The white space run that ends at `at`, not reaching before `floor`.
size_t spaceRunStart(std::string_view s, size_t at, size_t floor) {
  while (at > floor && isSQLSpace(s[at - 1])) --at;
  return at;
}
size_t spaceRunEnd(std::string_view s, size_t at, size_t limit) {
  while (at < limit && isSQLSpace(s[at])) ++at;
  return at;
}

// ---- column grants ----

struct columnGrants {
  // An empty grant list means no restriction. It is taken from the number of entries, so a list
  // holding just a blank entry still restricts.
  bool restricted = false;
  std::vector<std::string> bare;
  // (column, table) for the grants written as table.column
  std::vector<std::pair<std::string, std::string>> qualified;

  explicit columnGrants(const std::vector<std::string>& entries) {
    restricted = !entries.empty();
    for (const auto& e : entries) {
      std::string entry = text::ToLower(text::TrimSpace(e));
      size_t dot = entry.rfind('.');
      if (dot == std::string::npos) {
        bare.push_back(std::move(entry));
        continue;
      }
      // Schema parts are dropped: "db.Sales.Amount" is stored as the pair (amount, sales) and so
      // covers a table named sales in whichever schema it lives.
      std::string table = entry.substr(0, dot);
      size_t table_dot = table.rfind('.');
      if (table_dot != std::string::npos) table = table.substr(table_dot + 1);
      qualified.emplace_back(nameSegment(entry.substr(dot + 1)), nameSegment(table));
    }
  }

  bool grantedOn(std::string_view column, std::string_view table) const {
    for (const auto& [c, t] : qualified) {
      if (c == column && t == table) return true;
    }
    return false;
  }
  bool grantedSomewhere(std::string_view column) const {
    for (const auto& q : qualified) {
      if (q.first == column) return true;
    }
    return false;
  }

  // The table a qualifier names: a table's alias or the table itself.
  static std::string resolve(const std::vector<strictTable>& tables, std::string_view qualifier) {
    // All aliases are tried before any table name, since an alias may equal the name of another
    // table. In "FROM a b, b c" the qualifier b means table a.
    for (const auto& t : tables) {
      if (t.alias == qualifier) return t.name;
    }
    for (const auto& t : tables) {
      if (t.name == qualifier) return t.name;
    }
    return "";
  }

  // An unqualified column must be granted for every table the statement reads.
  bool allows(const std::vector<strictTable>& tables, std::string_view column, std::string_view qualifier) const {
    if (!restricted) return true;
    std::string c = text::ToLower(column);
    // A grant without a table covers the column wherever it comes from, so it settles the question
    // before qualifiers are looked at.
    if (std::find(bare.begin(), bare.end(), c) != bare.end()) return true;
    if (!grantedSomewhere(c)) return false;
    if (!qualifier.empty()) {
      std::string table = resolve(tables, qualifier);
      // A qualifier that names no table of the statement is refused.
      return !table.empty() && grantedOn(c, table);
    }
    // Without this test the loop below would have nothing to check and would grant the column.
    if (tables.empty()) return false;
    // With sales.amount granted, a bare amount passes when sales is the sole table, but not when
    // costs is joined to it, because the name could then belong to costs.
    for (const auto& t : tables) {
      if (!grantedOn(c, t.name)) return false;
    }
    return true;
  }
};

// ---- select items ----

struct parsedItem {
  // Pieces of the item as text; expr is what a mask wraps, colName is what policies and grants are
  // looked up by.
  selectColumnRef ref;
  std::string qualifier;  // the table or alias before the column name, lower case
};

// Works on the text alone. "SUM(s.Amount) AS total" gives the expression SUM(s.Amount), the
// qualifier s, the column Amount and the alias total. For an item that reads several columns
// colName is not a real column name, which is why columnLevel also goes through the columns found
// by the parser.
parsedItem parseItem(std::string_view item_text) {
  parsedItem out;
  std::string_view item = text::TrimSpace(item_text);
  out.ref.original = std::string(item);
  std::string upper = text::ToUpper(item);
  std::string alias;
  // Searched in the upper-case copy, while the pieces are cut from the original so that their case
  // survives.
  size_t as = upper.find(" AS ");
  if (as != std::string::npos) {
    out.ref.expr = std::string(text::TrimSpace(item.substr(0, as)));
    alias = std::string(text::TrimSpace(item.substr(as + 4)));
  } else {
    // An alias written without AS stays part of the expression, and of the column name derived
    // from it.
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
    // Just the last segment before the column counts: for db.sales.amount the qualifier is sales.
    out.qualifier = nameSegment(qdot == std::string::npos ? qualifier : qualifier.substr(qdot + 1));
    name = std::string(text::TrimSpace(std::string_view(name).substr(dot + 1)));
  }
  out.ref.colName = std::string(trimChars(name, "\"'`"));
  // Without an alias the column's own name is used, so a masked or nullified column keeps its name
  // in the result.
  out.ref.alias = alias.empty() ? out.ref.colName : alias;
  return out;
}


// How a mask expression is written.
enum class maskForm {
  SQLite,    // substr(...) || '***' || substr(...)
  Concat,    // CONCAT(LEFT(..), '***', RIGHT(.., LENGTH(..) - end))
  Postgres,  // the same with the kept tail at least 0: RIGHT(x, -n) keeps all but n characters there
  MySQL,     // the same in characters, not bytes
};

// Dialect names other than sqlite, unknown ones included, get the CONCAT form.
maskForm maskFormOf(std::string_view dialect) {
  return text::ToLower(dialect) == "sqlite" ? maskForm::SQLite : maskForm::Concat;
}
maskForm maskFormOf(db::Dialect d) {
  switch (d) {
    case db::Dialect::SQLite: return maskForm::SQLite;
    case db::Dialect::Postgres: return maskForm::Postgres;
    case db::Dialect::MySQL: return maskForm::MySQL;
  }
  return maskForm::Concat;
}

Result<std::string> buildMask(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                              maskForm form);

// Has three outcomes: an error refuses the whole statement, a text replaces the select item, and
// an empty optional drops it. Actions are compared with their exact case, so "Mask" falls through
// to the last case and the column is dropped.
Result<std::optional<std::string>> applyColumnPolicy(const selectColumnRef& ref,
                                                     const model::ColumnLevelSecurityPolicy& policy,
                                                     maskForm form) {
  if (policy.Action == "mask") {
    VT_TRY(auto expr, buildMask(ref, policy, form));
    return std::optional<std::string>(std::move(expr));
  }
  if (policy.Action == "nullify") {
    // The alias goes into the SQL unquoted, so it has to be a plain name.
    VT_CHECK(validateSelectAlias(ref.alias));
    return std::optional<std::string>("NULL AS " + ref.alias);
  }
  return std::optional<std::string>();  // "hide" and anything else: dropped
}

// Settings that are missing, blank or null leave the defaults of maskConfig in place, and so does
// a single key that is missing or null. A value of the wrong type is an error and not a default,
// so a mistyped setting stops the query.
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
    // A larger unsigned number would turn negative when read as int64_t.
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

// Without a dialect the user id is quoted by the Postgres rules; prepareRowPolicies takes this as
// the general form and adds a MySQL form where the two differ.
std::optional<std::string> rowPolicyCondition(std::string_view rule_text, std::string_view user_id,
                                              const std::vector<std::string>& role_names) {
  return rowPolicyCondition(rule_text, user_id, role_names, db::Dialect::Postgres);
}

// No value means the rule filters nothing, while "1=0" lets no row through; callers must keep the
// two apart. For a user u1 without the admin role, the rule {role} IN ('admin') OR owner =
// {user_id} becomes (FALSE OR owner = 'u1').
std::optional<std::string> rowPolicyCondition(std::string_view rule_text, std::string_view user_id,
                                              const std::vector<std::string>& role_names, db::Dialect dialect) {
  if (rule_text.empty()) return std::nullopt;
  // Most rules hold no placeholder.
  if (rule_text.find('{') == std::string_view::npos) {
    if (rule_text == "TRUE") return std::nullopt;
    if (rule_text == "FALSE") return "1=0";
    std::string out;
    out.reserve(rule_text.size() + 2);
    // The parentheses keep an OR inside the rule from reaching past it once conditions are joined
    // with AND.
    out += '(';
    out += rule_text;
    out += ')';
    return out;
  }
  std::string rule(rule_text);
  if (rule.find("{role}") != std::string::npos) {
    // Each {role} IN (...) becomes TRUE or FALSE; the rest of the rule stays.
    std::string out;
    const re2::StringPiece input = piece(rule);
    re2::StringPiece m[2];
    size_t pos = 0;
    // The matches point into rule, so it must not change until the loop is done; the result is
    // collected in a separate string.
    while (pos < rule.size() && roleInRe().Match(input, pos, rule.size(), re2::RE2::UNANCHORED, m, 2)) {
      // The distance between the two pointers is the offset of the match, from which the text
      // between matches is copied unchanged.
      const size_t begin = static_cast<size_t>(m[0].data() - rule.data());
      out.append(rule, pos, begin - pos);
      out += listHoldsRole(std::string_view(m[1].data(), m[1].size()), role_names) ? "TRUE" : "FALSE";
      pos = begin + m[0].size();
    }
    out.append(rule, pos);
    rule = std::move(out);
    // A {role} in some other form is still there. For a user without roles the whole rule then
    // turns FALSE, which admits no rows.
    if (rule.find("{role}") != std::string::npos && role_names.empty()) rule = "FALSE";
  }
  // The user id goes in after the roles are settled, so a "{role} IN (...)" inside an id is not
  // evaluated as part of the rule.
  rule = replaceAll(std::move(rule), "{user_id}", quoteSQL(user_id, '\'', dialect));
  // Tested again after the replacements: a rule that is just {role} IN ('admin') is TRUE for an
  // admin and needs no condition at all.
  if (rule == "TRUE") return std::nullopt;
  if (rule == "FALSE") return "1=0";
  return "(" + rule + ")";
}

namespace {

bool readsTable(const std::vector<strictTable>& tables, const rowPolicySet::entry& target) {
  if (target.every) return true;
  for (const auto& t : tables) {
    if (t.name == target.name && schemasMatch(t.schema, target.schema)) return true;
  }
  return false;
}

bool holdsPlaceholder(const std::vector<strictToken>& tokens) {
  return std::any_of(tokens.begin(), tokens.end(), [](const strictToken& t) { return t.kind == strictToken::Param; });
}

// A condition inserted before the statement's own placeholders must hold
// none, or the values bound to the statement would shift.
bool policyHoldsPlaceholder(const std::string& condition, sqlDialectRules rules) {
  // A "?" inside a string literal binds no value, so the condition is split into tokens to tell
  // the two apart. One that cannot be read counts as holding a placeholder.
  if (condition.find('?') == std::string::npos) return false;
  auto tokens = lexStrictSQL(condition, rules);
  return !tokens || holdsPlaceholder(*tokens);
}

// The row rewrite under `rules`; see applyRowLevelSecurity.
Result<std::string> rowLevel(std::string_view sql, const rowPolicySet& policies, sqlDialectRules rules,
                             sqlReadOnce& once, SQLPolicyReport* report = nullptr) {
  if (policies.entries.empty()) return std::string(sql);
  // Token offsets refer to this trimmed text, and so do all the cuts below.
  const std::string_view trimmed = text::TrimSpace(sql);
  const auto& tokens = once.Tokens(trimmed, rules);
  // Which tables the statement reads: those of the strict reading; for a
  // statement outside the grammar, every name it writes; when even its
  // tokens cannot be trusted, or it names a catalogue table, any table.
  Status shape = tokens ? checkStrictShape(*tokens) : Status{};
  // A permanent failed result lets reading be a reference in both cases. Reading() must not be
  // called without good tokens, because it uses them unchecked.
  static const Result<sqlReading> unread = Fail(NewError(""));
  const Result<sqlReading>& reading = tokens && shape ? once.Reading() : unread;
  bool any_table = !tokens;
  if (tokens) {
    std::string lower;
    for (const auto& t : *tokens) {
      if (t.kind != strictToken::Word && t.kind != strictToken::Name) continue;
      lower.assign(t.text);
      if (t.kind == strictToken::Word)
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The schema is left empty, so a column or alias that merely shares a catalogue table's name
      // also counts; that errs towards applying more policies.
      if (isCatalogueTable("", lower)) any_table = true;
    }
  }
  // The conditions of the policies that concern a table the statement reads.
  std::string combined;
  std::vector<const rowPolicySet::entry*> used;
  for (const auto& p : policies.entries) {
    const bool concerned =
        any_table || p.every || (reading ? readsTable(reading->tables, p) : writesName(*tokens, p.name));
    if (!concerned) continue;
    const std::string* condition = &p.condition;
    if (!p.mysql_condition.empty()) {
      // The MySQL form is filled in when quoting the user id gives two different texts. With the
      // database unknown neither can be chosen, so the statement is refused.
      if (!rules) return Fail(rowRefusal("the user id holds a backslash, which reads differently on different databases"));
      if (*rules == db::Dialect::MySQL) condition = &p.mysql_condition;
    }
    if (!combined.empty()) combined += " AND ";
    // Each concerned policy narrows the result further; a row has to satisfy all of them.
    combined += *condition;
    used.push_back(&p);
  }
  // Errors from reading the statement are reported from here on, so a statement that no policy
  // concerns passes unchanged even if it could not be read.
  if (combined.empty()) return std::string(sql);
  if (!tokens) return Fail(rowRefusal(ErrorText(tokens.error())));
  if (!shape) return Fail(rowRefusal(ErrorText(shape.error())));
  if (holdsPlaceholder(*tokens) && policyHoldsPlaceholder(combined, rules))
    return Fail(rowRefusal("a row policy holds a \"?\", which would take a value bound to the statement"));

  std::string_view base = trimRight(trimmed);
  std::string_view end_sep;
  // The condition has to go before a closing semicolon, so the semicolon is cut off here and put
  // back at the end.
  if (!base.empty() && base.back() == ';') {
    base = trimRight(base.substr(0, base.size() - 1));
    end_sep = ";";
  }
  const size_t limit = base.size();
  const auto& tk = *tokens;
  const size_t from_token = findBlockFrom(tk);
  // A statement without FROM is returned unfiltered, but not before the parser has confirmed the
  // reading.
  if (from_token == sqlReading::none) {
    if (!reading) return Fail(rowRefusal(ErrorText(reading.error())));
    return std::string(sql);  // reads no table (SELECT 1)
  }
  const strictToken& from = tk[from_token];
  // The keyword must have white space on both sides, so FROM(x) or a FROM that ends the text is
  // refused.
  if (!blankAt(base, from.begin - 1) || !blankAt(base, from.end))
    return Fail(rowRefusal("its FROM is not set off by white space"));
  if (!reading) return Fail(rowRefusal(ErrorText(reading.error())));

  const size_t w = reading->where_token;
  size_t where_start = npos, where_end = npos;
  if (w != sqlReading::none) {
    if (!blankAt(base, tk[w].begin - 1) || !blankAt(base, tk[w].end))
      return Fail(rowRefusal("its WHERE is not set off by white space"));
    // The blanks around WHERE are taken into the cut, since the new text brings its own.
    where_start = spaceRunStart(base, tk[w].begin, from.end);
    where_end = spaceRunEnd(base, tk[w].end, limit);
  }
  size_t tail_start = npos;
  if (reading->tail_token != sqlReading::none) {
    const strictToken& t = tk[reading->tail_token];
    // Keeps the backward search for blanks from running into the WHERE keyword or into FROM.
    const size_t floor = w != sqlReading::none ? where_end : from.end;
    tail_start = spaceRunStart(base, t.begin, floor);
    // In "WHERE (a=1)GROUP BY b" there is no blank before GROUP, and the statement is refused.
    if (tail_start == t.begin) return Fail(rowRefusal("a clause keyword is not set off by white space"));
  }
  std::string out;
  out.reserve(base.size() + combined.size() + 16);
  if (w != sqlReading::none) {
    const size_t cond_end = tail_start != npos ? tail_start : limit;
    out.append(base.substr(0, where_start));
    // The statement's own condition is put in parentheses: "x=1 OR y=2 LIMIT 5" becomes "(x=1 OR
    // y=2) AND (owner = 'u1') LIMIT 5". Without them AND would bind tighter, and rows with x=1
    // would escape the policy.
    out += " WHERE (";
    out.append(text::TrimSpace(base.substr(where_end, cond_end - where_end)));
    out += ") AND ";
    out += combined;
    if (tail_start != npos) out.append(base.substr(tail_start));
  } else if (tail_start != npos) {
    out.append(base.substr(0, tail_start));
    out += " WHERE ";
    out += combined;
    // The tail still starts with its own blanks, so none is added between the condition and the
    // clause.
    out.append(base.substr(tail_start));
  } else {
    out.append(base);
    out += " WHERE ";
    out += combined;
  }
  out.append(end_sep);
  // Written once the rewrite has succeeded; a refusal leaves the caller's report as it was.
  if (report) {
    for (const auto* p : used) noteApplied(*report, {"row", p->id, p->policy_name, p->target, "filter"});
  }
  return out;
}

}  // namespace

// The cache holds one statement. The second pass over a text that the first one changed splits it
// anew, while an unchanged text is reused. The returned reference refers to that single entry, so
// a call with other text or rules replaces what it shows.
const Result<std::vector<strictToken>>& sqlReadOnce::Tokens(std::string_view trimmed, sqlDialectRules rules) {
  if (!tokens_ || text_ != trimmed || rules_ != rules) {
    // Tokens are made from the object's own copy, so they do not depend on how long the caller's
    // text lives.
    text_.assign(trimmed);
    rules_ = rules;
    tokens_ = lexStrictSQL(text_, rules);
    // The parsed reading belongs to the old tokens and has to go with them.
    reading_.reset();
  }
  return *tokens_;
}

// Tokens() must have succeeded before this call, as both the optional and the result in it are
// dereferenced unchecked. A failed parse is kept as well and not tried again.
const Result<sqlReading>& sqlReadOnce::Reading() {
  if (!reading_) reading_ = parseStrictSQL(**tokens_, rules_);
  return *reading_;
}

// Does the work that depends on the user but not on the statement, so one set can serve many
// statements. Policies whose rule is empty or comes out as TRUE are left out.
rowPolicySet prepareRowPolicies(const std::vector<model::RowLevelSecurityPolicy>& policies,
                                std::string_view user_id, const std::vector<model::Role>& roles) {
  rowPolicySet out;
  if (policies.empty()) return out;
  std::vector<std::string> role_names;
  for (const auto& r : roles) role_names.push_back(r.RoleName);
  for (const auto& p : policies) {
    auto condition = rowPolicyCondition(p.PolicyRule, user_id, role_names);
    if (!condition) continue;
    std::string on_mysql;
    // A backslash is the character whose meaning in a string depends on the database, so other
    // user ids need just one form.
    if (user_id.find('\\') != std::string_view::npos) {
      on_mysql = *rowPolicyCondition(p.PolicyRule, user_id, role_names, db::Dialect::MySQL);
      // A rule that does not use the user id gives the same text twice. Clearing the second keeps
      // rowLevel from refusing a statement of unknown dialect without need.
      if (on_mysql == *condition) on_mysql.clear();
    }
    tableTarget target = targetOf(p.TargetTable);
    out.entries.push_back({target.every, std::move(target.name), std::move(target.schema), std::move(*condition),
                           std::move(on_mysql), p.ID, p.PolicyName, p.TargetTable});
  }
  return out;
}

Result<std::string> applyRowLevelSecurity(std::string_view sql,
                                          const std::vector<model::RowLevelSecurityPolicy>& policies,
                                          std::string_view user_id, const std::vector<model::Role>& roles) {
  // No dialect is given here, so the statement is read with the rules left open, and a user id
  // holding a backslash can lead to a refusal.
  sqlReadOnce once;
  return rowLevel(sql, prepareRowPolicies(policies, user_id, roles), std::nullopt, once);
}

Result<std::string> applyRowLevelSecurity(std::string_view sql,
                                          const std::vector<model::RowLevelSecurityPolicy>& policies,
                                          std::string_view user_id, const std::vector<model::Role>& roles,
                                          db::Dialect dialect) {
  sqlReadOnce once;
  return rowLevel(sql, prepareRowPolicies(policies, user_id, roles), dialect, once);
}

Result<std::string> applyRowLevelSecurity(std::string_view sql, const rowPolicySet& policies,
                                          sqlDialectRules rules) {
  sqlReadOnce once;
  return rowLevel(sql, policies, rules, once);
}

// Sharing the caller's sqlReadOnce lets the column pass reuse the tokens and the reading if both
// passes see the same text and rules.
Result<std::string> applyRowLevelSecurity(std::string_view sql, const rowPolicySet& policies,
                                          sqlDialectRules rules, sqlReadOnce& once, SQLPolicyReport* report) {
  return rowLevel(sql, policies, rules, once, report);
}

bool SQLPolicyReport::RowsFiltered() const {
  return std::any_of(applied.begin(), applied.end(), [](const AppliedSQLPolicy& p) { return p.level == "row"; });
}
bool SQLPolicyReport::ColumnsChanged() const {
  // Columns dropped for lack of a grant have no policy to list, so they are carried by the flag
  // alone.
  return columns_cut ||
         std::any_of(applied.begin(), applied.end(), [](const AppliedSQLPolicy& p) { return p.level == "column"; });
}

selectColumnRef parseSelectColumnRef(std::string_view item) { return parseItem(item).ref; }

Status validateSelectAlias(std::string_view alias) {
  // The whole alias must match, so an empty one, or one with blanks or quotes, is refused.
  if (!re2::RE2::FullMatch(piece(alias), validColumnRefRe()))
    return Fail(NewError("拒绝为非法列别名生成 CLS 表达式: " + text::Quote(alias)));
  return {};
}

// Orders actions by how much they withhold. It decides between two policies on one column and
// between several columns read by one select item.
int clsActionRank(std::string_view action) {
  if (action == "hide") return 3;
  if (action == "nullify") return 2;
  if (action == "mask") return 1;
  return 0;
}

// Keys are trimmed lower-case column names without a table, so a policy holds for that column in
// whichever table it appears. Given mask and then hide for phone, hide replaces mask; on equal
// rank the earlier policy stays.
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

namespace {

Result<std::string> buildMask(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                              maskForm form) {
  // The expression is repeated inside the mask, so it has to be a plain column reference. A mask
  // on SUM(phone) is refused here, and with it the whole statement.
  if (!re2::RE2::FullMatch(piece(ref.expr), validColumnRefRe()))
    return Fail(NewError("拒绝为非法列引用生成脱敏表达式: " + text::Quote(ref.expr)));
  VT_CHECK(validateSelectAlias(ref.alias));
  VT_TRY(maskConfig cfg, readMaskConfig(policy.MaskConfig));
  if (!cfg.Type.empty() && cfg.Type != "partial")
    return Fail(NewError("不支持的脱敏类型: " + text::Quote(cfg.Type) + "（仅支持 partial）"));
  // start counts the characters kept in front and end is the position after the last hidden one.
  // With start 3 and end 7, 13812345678 becomes 138****5678.
  if (cfg.Start < 0 || cfg.Start >= cfg.End)
    return Fail(NewError("CLS mask 配置非法: start=" + std::to_string(cfg.Start) + " end=" + std::to_string(cfg.End) +
                         "（需 0 <= start < end）"));
  // Comes after the range check: with 0 <= start < end the subtraction cannot overflow.
  if (cfg.End - cfg.Start > kMaxMaskLength)
    return Fail(NewError("CLS mask 配置非法: end-start=" + std::to_string(cfg.End - cfg.Start) + " exceeds " +
                         std::to_string(kMaxMaskLength)));
  const std::string ch = cfg.Char.empty() ? "*" : cfg.Char;
  // The mask text is placed inside a string literal, so characters that could close or escape that
  // literal are refused, as is the semicolon.
  if (ch.find_first_of("'\"\\;") != std::string::npos) return Fail(NewError("CLS mask 字符非法: " + text::Quote(ch)));
  std::string mask;
  // One copy per hidden position: start 3 and end 7 give four. A setting of two characters
  // therefore makes a mask twice as long.
  for (int64_t i = cfg.Start; i < cfg.End; ++i) mask += ch;
  const std::string& e = ref.expr;
  const std::string start = std::to_string(cfg.Start), end = std::to_string(cfg.End);
  switch (form) {
    case maskForm::SQLite:
      // substr counts from 1, so the kept tail begins at end + 1; with end 7 it starts at the
      // eighth character.
      return "substr(" + e + ", 1, " + start + ") || '" + mask + "' || substr(" + e + ", " +
             std::to_string(cfg.End + 1) + ") AS " + ref.alias;
    case maskForm::Concat:
      return "CONCAT(LEFT(" + e + ", " + start + "), '" + mask + "', RIGHT(" + e + ", LENGTH(" + e + ") - " + end +
             ")) AS " + ref.alias;
    case maskForm::Postgres:
    case maskForm::MySQL: {
      const char* length = form == maskForm::MySQL ? "CHAR_LENGTH(" : "LENGTH(";
      return "CONCAT(LEFT(" + e + ", " + start + "), '" + mask + "', RIGHT(" + e + ", GREATEST(" + length + e +
             ") - " + end + ", 0))) AS " + ref.alias;
    }
  }
  return Fail(NewError("unknown mask form"));
}

// The column rewrite under `rules`; see applyColumnLevelSecurityToQuery.
Result<std::string> columnLevel(std::string_view sql, const std::vector<std::string>& allowed_columns,
                                const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                sqlDialectRules rules, maskForm form, sqlReadOnce& once,
                                SQLPolicyReport* report = nullptr) {
  const auto policy_map = buildCLSPolicyMap(policies);
  // Having neither grants nor policies is an error here, although an empty grant list beside a
  // policy means no restriction.
  if (allowed_columns.empty() && policy_map.empty()) return Fail(NewError(std::string(kNoAllowedColumns)));
  const std::string_view trimmed = text::TrimSpace(sql);
  const auto& lexed = once.Tokens(trimmed, rules);
  if (!lexed) return Fail(columnRefusal(ErrorText(lexed.error())));
  const auto& tk = *lexed;
  if (tk.empty() || !(tk.front().Is("SELECT") || tk.front().Is("WITH")))
    return Fail(columnRefusal("it does not begin with SELECT or WITH"));
  int selects = 0;
  // TABLE and VALUES also produce rows, without a select list to check, so they count like a
  // further SELECT.
  for (const auto& t : tk) selects += t.Is("SELECT") || t.Is("TABLE") || t.Is("VALUES");
  if (selects > 1) return Fail(columnRefusal("it has more than one SELECT"));
  if (auto shape = checkStrictShape(tk); !shape) return Fail(columnRefusal(ErrorText(shape.error())));
  const size_t n = trimmed.size();
  const strictToken& sel = tk.front();
  if (!blankAt(trimmed, sel.end)) return Fail(NewError("CLS 策略应用失败：无法在 SQL 中定位 SELECT 子句"));
  // The first byte of the select list. Text before it, and from from_index on, is copied unchanged
  // into the result.
  const size_t select_start = spaceRunEnd(trimmed, sel.end, n);
  const Error no_from = NewError("CLS 策略应用失败：无法在 SQL 中定位 FROM 子句");
  const size_t from_token = findBlockFrom(tk);
  if (from_token == sqlReading::none) return Fail(no_from);
  const strictToken& from = tk[from_token];
  // The first test refuses an empty select list, as in "SELECT FROM t".
  if (from.begin <= select_start || !blankAt(trimmed, from.begin - 1) || !blankAt(trimmed, from.end))
    return Fail(no_from);
  const size_t from_index = spaceRunStart(trimmed, from.begin, select_start);
  const auto& parsed = once.Reading();
  if (!parsed) return Fail(columnRefusal(ErrorText(parsed.error())));
  const sqlReading& r = *parsed;
  const columnGrants grants(allowed_columns);

  // A column under a policy answers questions about its values wherever it
  // is used outside the select list.
  for (const auto& c : r.columns) {
    if (c.clause != sqlClause::Select && policy_map.contains(c.column))
      return Fail(columnRefusal("it uses " + c.column + " outside the select list"));
    // A whole row used as a value carries columns it does not name, so neither grants nor policies
    // could be matched to it.
    if (c.whole_row) return Fail(columnRefusal("column policies cannot be applied to a whole row"));
  }

  std::vector<std::string> kept;
  std::set<std::string> kept_aliases;  // of the items kept as written
  bool changed = false;
  // Collected locally and handed to the caller's report after the last check, so a refusal halfway
  // leaves that report unchanged.
  SQLPolicyReport done;
  auto applied = [&](const model::ColumnLevelSecurityPolicy& p) {
    noteApplied(done, {"column", p.ID, p.PolicyName, p.ColumnName, p.Action});
  };
  for (const auto& it : r.items) {
    const parsedItem item = parseItem(trimmed.substr(it.begin, it.end - it.begin));
    const selectColumnRef& ref = item.ref;
    if (ref.colName.empty()) {
      kept.push_back(ref.original);
      continue;
    }
    auto pit = policy_map.find(text::ToLower(ref.colName));
    // A policy on the column decides before the grants do: a masked column appears masked even if
    // the grant list does not name it.
    if (pit != policy_map.end()) {
      VT_TRY(auto replaced, applyColumnPolicy(ref, pit->second, form));
      if (replaced) kept.push_back(std::move(*replaced));
      changed = true;
      applied(pit->second);
      continue;
    }
    // The name is tested even when it is not a real column. COUNT(*) yields "*", so with a grant
    // list it stays only if "*" itself is granted.
    if (!grants.allows(r.tables, ref.colName, item.qualifier)) {
      changed = true;
      done.columns_cut = true;
      continue;
    }
    if (it.star) {
      // The star would bring in columns by names the statement does not show, so a single column
      // policy is enough to refuse it.
      if (!policy_map.empty()) return Fail(columnRefusal("column policies cannot be applied to *"));
      kept.push_back(ref.original);
      continue;
    }
    // Every column the item reads counts, not only the first.
    const model::ColumnLevelSecurityPolicy* strictest = nullptr;
    bool all_granted = true;
    // The item's columns are the half-open range first_column to last_column in r.columns. In
    // COALESCE(nick, phone) the lookup by name above finds nothing, and this loop finds the policy
    // on phone.
    for (size_t c = it.first_column; c < it.last_column; ++c) {
      const strictColumn& use = r.columns[c];
      auto u = policy_map.find(use.column);
      if (u != policy_map.end()) {
        if (!strictest || clsActionRank(u->second.Action) > clsActionRank(strictest->Action)) strictest = &u->second;
      } else if (!grants.allows(r.tables, use.column, use.qualifier)) {
        all_granted = false;
      }
    }
    if (strictest) {
      // The policy acts on the whole item. Hide drops it, nullify needs an alias that is a plain
      // name, and mask fails for an expression that is not a plain column.
      VT_TRY(auto replaced, applyColumnPolicy(ref, *strictest, form));
      if (replaced) kept.push_back(std::move(*replaced));
      changed = true;
      applied(*strictest);
      continue;
    }
    if (!all_granted) {
      changed = true;
      done.columns_cut = true;
      continue;
    }
    kept.push_back(ref.original);
    // Replaced items are left out: ordering by their alias does not excuse a column that is not
    // granted.
    if (!it.alias.empty()) kept_aliases.insert(it.alias);
  }
  // So does a column that is not granted (the select list drops it). An
  // ORDER BY item that is a bare name orders by the select item of that
  // alias on every database: allowed when that item stays as written.
  for (const auto& c : r.columns) {
    if (c.clause != sqlClause::Select && !grants.allows(r.tables, c.column, c.qualifier) &&
        !(c.clause == sqlClause::OrderBy && c.order_item && kept_aliases.contains(c.column)))
      return Fail(columnRefusal("it uses " + c.column + ", which is not granted, outside the select list"));
  }
  // An empty select list would not be valid SQL here, so losing all items is an error.
  if (kept.empty()) return Fail(NewError("all columns removed due to CLS policy"));
  if (report) {
    for (auto& p : done.applied) noteApplied(*report, std::move(p));
    report->columns_cut = report->columns_cut || done.columns_cut;
  }
  // Returns the text as it came in, outer white space included; a changed statement comes back
  // trimmed.
  if (!changed) return std::string(sql);
  // With hide on phone, "SELECT name, phone FROM t" becomes "SELECT name FROM t": the head, the
  // kept items, then everything from the blanks before FROM.
  std::string out(trimmed.substr(0, select_start));
  out += text::Join(kept, ", ");
  out.append(trimmed.substr(from_index));
  return out;
}

}  // namespace

Result<std::string> buildMaskExpression(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                                        std::string_view dialect) {
  return buildMask(ref, policy, maskFormOf(dialect));
}

Result<std::string> buildMaskExpression(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                                        db::Dialect dialect) {
  return buildMask(ref, policy, maskFormOf(dialect));
}

// The dialect name chooses just the form of the mask; the statement itself is read with the rules
// left open.
Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    std::string_view dialect) {
  sqlReadOnce once;
  return columnLevel(sql, allowed_columns, policies, std::nullopt, maskFormOf(dialect), once);
}

// Here the dialect decides both how the statement is read and how masks are written.
Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    db::Dialect dialect) {
  sqlReadOnce once;
  return columnLevel(sql, allowed_columns, policies, dialect, maskFormOf(dialect), once);
}

// Takes the caller's cache and report, the counterpart of the row overload with the same two
// parameters.
Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    db::Dialect dialect, sqlReadOnce& once,
                                                    SQLPolicyReport* report) {
  return columnLevel(sql, allowed_columns, policies, dialect, maskFormOf(dialect), once, report);
}

}  // namespace vantri::auth
