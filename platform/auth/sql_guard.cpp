#include "platform/auth/sql_guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "platform/auth/sql_lexer.h"
#include "platform/auth/sql_strict.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

struct forbiddenWord {
  std::string name;
  std::unique_ptr<const re2::RE2> re;
};

// In the order they are tested; the first that matches is reported.
const std::vector<forbiddenWord>& forbiddenWordRes() {
  static const auto* words = [] {
    auto* out = new std::vector<forbiddenWord>;
    auto add = [&](std::string name, const std::string& pattern) {
      out->push_back({std::move(name), std::make_unique<const re2::RE2>(pattern)});
    };
    for (const char* w : {"INSERT", "UPDATE", "DELETE", "DROP", "TRUNCATE", "ALTER", "CREATE", "GRANT", "REVOKE",
                          "EXEC", "EXECUTE"}) {
      add(w, std::string("(?i)\\b") + w + "\\b");
    }
    add("UNION ALL", "(?i)\\bUNION\\s+ALL\\b");
    add("UNION SELECT", "(?i)\\bUNION\\s+SELECT\\b");
    for (const char* w : {"INTO", "COPY", "CALL", "MERGE", "PRAGMA", "ATTACH"}) {
      add(w, std::string("(?i)\\b") + w + "\\b");
    }
    return out;
  }();
  return *words;
}

// Matches where any of forbiddenWordRes does: one pass for the statements
// that hold none.
const re2::RE2& anyForbiddenWordRe() {
  static const re2::RE2* re = [] {
    std::string alternation;
    for (const auto& w : forbiddenWordRes()) {
      if (!alternation.empty()) alternation += "|";
      alternation += "(?:" + w.re->pattern() + ")";
    }
    return new re2::RE2(alternation);
  }();
  return *re;
}

// Words after which a parenthesis opens no function call.
constexpr std::array<std::string_view, 47> kWordsBeforeParenthesis = {
    "IN",     "EXISTS", "VALUES",  "AS",     "OVER",  "FILTER",    "USING", "ON",        "AND",    "OR",
    "NOT",    "WHERE",  "SELECT",  "FROM",   "JOIN",  "BY",        "WHEN",  "THEN",      "ELSE",   "CASE",
    "LATERAL", "ALL",   "ANY",     "SOME",   "DISTINCT", "HAVING", "UNION", "INTERSECT", "EXCEPT", "WITH",
    "IS",     "LIKE",   "ILIKE",   "BETWEEN", "ROW",  "ARRAY",     "CAST",  "EXTRACT",   "GROUPING", "SETS",
    "CUBE",   "ROLLUP", "LIMIT",   "OFFSET", "ESCAPE", "RECURSIVE", "WITHIN",
};
// Type names written with a size: DECIMAL(10, 2), VARCHAR(20).
constexpr std::array<std::string_view, 9> kSizedTypes = {
    "DECIMAL", "NUMERIC", "VARCHAR", "CHAR", "CHARACTER", "VARYING", "TIMESTAMP", "TIME", "FLOAT",
};

bool guardWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isSQLSpace(s[i])) ++i;
  return i;
}

// The first function called that is not on the dialect's list, in upper
// case, or empty. Calls are words of the code followed by "(", and quoted
// names followed by "(" under any quoting rules; a schema before the name
// does not matter.
std::string unlistedFunction(std::string_view sql, std::string_view view,
                             const std::array<std::vector<sqlSpan>, 3>& readings, sqlDialectRules rules) {
  auto check = [&](std::string_view name) -> std::string {
    const std::string upper = text::ToUpper(name);
    if (std::find(kWordsBeforeParenthesis.begin(), kWordsBeforeParenthesis.end(), upper) !=
            kWordsBeforeParenthesis.end() ||
        std::find(kSizedTypes.begin(), kSizedTypes.end(), upper) != kSizedTypes.end())
      return "";
    if (upper == "LEFT" || upper == "RIGHT" || upper == "IF") {
      if (isAllowedFunction(text::ToLower(name), rules)) return "";
    }
    return isAllowedFunction(text::ToLower(name), rules) ? "" : upper;
  };
  for (size_t i = 0; i < view.size();) {
    if (!guardWordByte(static_cast<unsigned char>(view[i])) || std::isdigit(static_cast<unsigned char>(view[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < view.size() && guardWordByte(static_cast<unsigned char>(view[j]))) ++j;
    size_t k = skipBlanks(view, j);
    if (k < view.size() && view[k] == '(') {
      if (auto bad = check(view.substr(i, j - i)); !bad.empty()) return bad;
    }
    i = j;
  }
  for (const auto& spans : readings) {
    for (const auto& sp : spans) {
      if (sp.cls == sqlByteClass::Comment || sp.open == '\'' || sp.end - sp.begin < 2) continue;
      size_t k = skipBlanks(sql, sp.end);
      if (k >= sql.size() || sql[k] != '(') continue;
      std::string name(sql.substr(sp.begin + 1, sp.end - sp.begin - 2));
      if (auto bad = check(name); !bad.empty()) return bad;
    }
  }
  return "";
}

// Whether `s` may match a case-blind pattern that needs `upper` (ASCII
// capitals): it holds the word in any letter case, or bytes outside ASCII
// (which the pattern folds too: the long s, the Kelvin sign, ...).
bool containsFold(std::string_view s, std::string_view upper) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (size_t i = 0; i + upper.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < upper.size() && std::toupper(static_cast<unsigned char>(s[i + k])) == upper[k]) ++k;
    if (k == upper.size()) return true;
  }
  return false;
}

// Schemas of the catalogue and of server state, named before a ".".
constexpr std::array<std::string_view, 6> kCatalogueSchemas = {
    "pg_catalog", "information_schema", "mysql", "performance_schema", "sys", "pg_toast",
};

// Words that read the server's state: the database account and its schema.
constexpr std::array<std::string_view, 6> kServerStateWords = {
    "current_user", "session_user", "current_role", "system_user", "current_catalog", "current_schema",
};

bool catalogueName(std::string_view lower, bool before_dot) {
  if (before_dot && std::find(kCatalogueSchemas.begin(), kCatalogueSchemas.end(), lower) != kCatalogueSchemas.end())
    return true;
  return isCatalogueTable("", lower) && std::find(kCatalogueSchemas.begin(), kCatalogueSchemas.end(), lower) ==
                                            kCatalogueSchemas.end();
}

// Every name of the lists above holds "_" or is one of these: most words
// are passed over without a copy.
bool mayBeCatalogue(std::string_view word) {
  if (word.find('_') != std::string_view::npos) return true;
  return text::EqualFold(word, "mysql") || text::EqualFold(word, "sys") || text::EqualFold(word, "dbstat");
}

bool tableBefore(std::string_view sql, size_t at) {
  while (at > 0 && isSQLSpace(sql[at - 1])) --at;
  if (at > 0 && sql[at - 1] == '.') return true;
  // After a comma once a FROM came before.
  if (at > 0 && sql[at - 1] == ',') return containsFold(sql.substr(0, at), "FROM");
  size_t w = at;
  while (w > 0 && guardWordByte(static_cast<unsigned char>(sql[w - 1]))) --w;
  const std::string word = text::ToUpper(sql.substr(w, at - w));
  return word == "FROM" || word == "JOIN";
}

// The first catalogue, statistics or server-state relation the statement
// may name under any reading: a word of the code, a quoted or bracketed
// name, or (where SQLite may read a text as a table's name) a text that is
// one; empty when none.
std::string catalogueRelation(std::string_view sql, std::string_view view,
                              const std::array<std::vector<sqlSpan>, 3>& readings, sqlDialectRules rules) {
  auto dot_after = [](std::string_view s, size_t at) {
    at = skipBlanks(s, at);
    return at < s.size() && s[at] == '.';
  };
  for (size_t i = 0; i < view.size();) {
    if (!guardWordByte(static_cast<unsigned char>(view[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < view.size() && guardWordByte(static_cast<unsigned char>(view[j]))) ++j;
    if (!mayBeCatalogue(view.substr(i, j - i))) {
      i = j;
      continue;
    }
    const std::string word = text::ToLower(view.substr(i, j - i));
    if (catalogueName(word, dot_after(view, j))) return word;
    if (std::find(kServerStateWords.begin(), kServerStateWords.end(), word) != kServerStateWords.end() &&
        (i == 0 || view[i - 1] != '.') && !dot_after(view, j))
      return word;
    i = j;
  }
  const bool text_names = !rules || *rules == db::Dialect::SQLite;
  for (const auto& spans : readings) {
    for (const auto& sp : spans) {
      if (sp.cls == sqlByteClass::Comment || sp.end - sp.begin < 2) continue;
      // A text names a table where one stands: after FROM, JOIN, "," or ".".
      if (sp.open == '\'' && (!text_names || !tableBefore(sql, sp.begin))) continue;
      if (!mayBeCatalogue(sql.substr(sp.begin + 1, sp.end - sp.begin - 2))) continue;
      const std::string name = text::ToLower(sql.substr(sp.begin + 1, sp.end - sp.begin - 2));
      const bool before_dot = sp.open != '\'' && dot_after(sql, sp.end);
      if (sp.open == '\'' ? isCatalogueTable("", name) && catalogueName(name, false) : catalogueName(name, before_dot))
        return name;
    }
  }
  return "";
}

// Word characters of the view as the databases read them: a letter right
// after a number starts a new word in MySQL (1.0INTO reads as 1.0 INTO, 1e0UNION as 1e0 UNION).
std::string splitNumbers(std::string_view view) {
  std::string out(view);
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  for (size_t i = 0; i < out.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(out[i])) || (i > 0 && word(out[i - 1]))) continue;
    auto digits = [&] {
      while (i < out.size() && (std::isdigit(static_cast<unsigned char>(out[i])) || out[i] == '.')) ++i;
    };
    // a hex number: 0x1F (SQLite reads 0x1FUNION as 0x1F UNION)
    if (out[i] == '0' && i + 2 < out.size() && (out[i + 1] == 'x' || out[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(out[i + 2]))) {
      i += 2;
      while (i < out.size() && std::isxdigit(static_cast<unsigned char>(out[i]))) ++i;
      if (i < out.size() && word(out[i])) out.insert(i, 1, ' ');
      continue;
    }
    digits();
    // an exponent: 1e0, 1E+5
    size_t e = i + 1 < out.size() && (out[i + 1] == '+' || out[i + 1] == '-') ? i + 2 : i + 1;
    if (i < out.size() && (out[i] == 'e' || out[i] == 'E') && e < out.size() &&
        std::isdigit(static_cast<unsigned char>(out[e]))) {
      i = e;
      digits();
    }
    if (i < out.size() && word(out[i])) out.insert(i, 1, ' ');
  }
  return out;
}

// "#" starts a comment in MySQL.
constexpr std::array<std::string_view, 4> forbiddenSymbols = {"--", "/*", "*/", "#"};

Error forbidden(std::string_view what) {
  return NewError("forbidden SQL operation detected: " + std::string(what));
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSQLSpace(s.back())) s.remove_suffix(1);
  return s;
}


}  // namespace

std::string stripSQLQuotes(std::string_view sql) { return sqlGuardView(sql); }

bool beginsWithSelectOrWith(std::string_view sql) {
  std::string upper = text::ToUpper(sql.substr(0, 6));
  return upper.starts_with("SELECT") || upper.starts_with("WITH");
}

namespace {

Result<std::string> guard(std::string_view sql, sqlDialectRules rules) {
  static const Error empty = NewError("SQL query is empty or only whitespace");
  std::string_view s = text::TrimSpace(sql);
  if (s.empty()) return Fail(empty);
  if (s.back() == ';') s = trimRight(s.substr(0, s.size() - 1));
  if (s.empty()) return Fail(empty);
  if (s.find(';') != std::string_view::npos) return Fail(forbidden(";"));

  // The text under each set of quoting rules; bytes quoted under all of them blanked.
  const std::array<std::vector<sqlSpan>, 3> readings = {scanSQL(s, sqlQuoting::Standard), scanSQL(s, sqlQuoting::Postgres),
                                                        scanSQL(s, sqlQuoting::MySQL)};
  const std::string stripped = sqlGuardView(s, readings);
  const std::string view = splitNumbers(stripped);
  if (re2::RE2::PartialMatch(view, anyForbiddenWordRe())) {
    for (const auto& w : forbiddenWordRes()) {
      if (re2::RE2::PartialMatch(view, *w.re)) return Fail(forbidden(w.name));
    }
  }
  for (std::string_view sym : forbiddenSymbols) {
    if (view.find(sym) != std::string::npos) return Fail(forbidden(sym));
  }
  // PostgreSQL runs only the text before a NUL; control bytes outside
  // literals read differently from database to database.
  if (s.find('\0') != std::string_view::npos) return Fail(forbidden("NUL"));
  for (char c : stripped) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !isSQLSpace(c)) || u == 0x7f) return Fail(forbidden("control character"));
  }
  // Sequences advance and rows are locked by clauses, not functions.
  // Each pattern is tried only when the view holds a text it needs.
  static const re2::RE2 next_value("(?i)\\b(?:NEXT|PREVIOUS)\\s+VALUE\\s+FOR\\b");
  if (containsFold(view, "VALUE") && re2::RE2::PartialMatch(view, next_value)) return Fail(forbidden("NEXT VALUE FOR"));
  static const re2::RE2 row_locks("(?i)\\bFOR\\s+(?:KEY\\s+)?SHARE\\b|\\bLOCK\\s+IN\\s+SHARE\\s+MODE\\b");
  if (containsFold(view, "SHARE") && re2::RE2::PartialMatch(view, row_locks)) return Fail(forbidden("FOR SHARE"));
  // PostgreSQL spells names with escapes in U&"...", out of sight of the list.
  static const re2::RE2 unicode_name("(?i)(?:^|[^A-Za-z0-9_$])U&");
  if (view.find('&') != std::string::npos && re2::RE2::PartialMatch(view, unicode_name)) return Fail(forbidden("U&"));
  if (std::string f = unlistedFunction(s, stripped, readings, rules); !f.empty()) return Fail(forbidden(f));
  // The catalogue and the server's state, whoever asks: user accounts,
  // sessions, statistics of other tables' values, settings.
  if (std::string c = catalogueRelation(s, stripped, readings, rules); !c.empty())
    return Fail(forbidden("catalogue relation " + c));
  // MySQL's user (@x := ...) and system (@@datadir) variables; a parameter
  // on SQLite.
  if ((!rules || *rules != db::Dialect::Postgres) && stripped.find('@') != std::string::npos)
    return Fail(forbidden("@ variable"));
  if (!beginsWithSelectOrWith(s)) {
    size_t end = 0;
    while (end < s.size() && !isSQLSpace(s[end])) ++end;
    return Fail(forbidden(text::ToUpper(s.substr(0, end))));
  }
  return std::string(s);
}

}  // namespace

Result<std::string> validateAndRebuildSQLQuery(std::string_view sql) { return guard(sql, std::nullopt); }

Result<std::string> validateAndRebuildSQLQuery(std::string_view sql, db::Dialect dialect) {
  return guard(sql, dialect);
}

}  // namespace vantri::auth
