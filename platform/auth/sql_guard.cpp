#include "platform/auth/sql_guard.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "platform/auth/sql_lexer.h"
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

Result<std::string> validateAndRebuildSQLQuery(std::string_view sql) {
  static const Error empty = NewError("SQL query is empty or only whitespace");
  std::string_view s = text::TrimSpace(sql);
  if (s.empty()) return Fail(empty);
  if (s.back() == ';') s = trimRight(s.substr(0, s.size() - 1));
  if (s.empty()) return Fail(empty);
  if (s.find(';') != std::string_view::npos) return Fail(forbidden(";"));

  const std::string view = stripSQLQuotes(s);
  if (re2::RE2::PartialMatch(view, anyForbiddenWordRe())) {
    for (const auto& w : forbiddenWordRes()) {
      if (re2::RE2::PartialMatch(view, *w.re)) return Fail(forbidden(w.name));
    }
  }
  for (std::string_view sym : forbiddenSymbols) {
    if (view.find(sym) != std::string::npos) return Fail(forbidden(sym));
  }
  if (!beginsWithSelectOrWith(s)) {
    size_t end = 0;
    while (end < s.size() && !isSQLSpace(s[end])) ++end;
    return Fail(forbidden(text::ToUpper(s.substr(0, end))));
  }
  return std::string(s);
}

}  // namespace vantri::auth
