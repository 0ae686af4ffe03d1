/*
 * Splits ontology SQL into tokens and admits a text only when it is a single SELECT without
 * blocked keywords. checkStatement drives the work: it calls lexSQL, which hands quoted parts to
 * scanQuoted, and then judges the finished token list, so quoted content and comments can't
 * trigger a keyword match. Any failure returns at once as a validation error and no partial token
 * list gets out. Keyword lookups compare exact upper-case text, which the lexer stores beside each
 * identifier.
 */
#include "products/caldrin/query/lexer.h"

#include <array>
#include <string_view>

#include "platform/auth/sql_strict.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::query {
namespace {

using ontology::Validation;

// Matched against whole unquoted words wherever they stand, so a function call such as
// REPLACE(...) or a bare column named set is refused as well. The array size must follow the list:
// too small does not compile, and too large adds empty entries that match an empty word.
constexpr std::array<std::string_view, 25> kBlocked = {
    "INSERT", "UPDATE", "DELETE", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE",
    "MERGE", "UPSERT", "ATTACH", "DETACH", "PRAGMA", "VACUUM", "REPLACE", "INTO", "SET",
    "FOR", "WITH", "CALL", "EXEC", "EXECUTE", "PREPARE", "DEALLOCATE",
};
constexpr std::array<std::string_view, 55> kPassthrough = {
    "SELECT", "FROM", "WHERE", "GROUP", "BY", "ORDER", "HAVING", "LIMIT", "OFFSET", "AS", "ON",
    "AND", "OR", "NOT", "IN", "IS", "NULL", "LIKE", "GLOB", "BETWEEN", "EXISTS", "DISTINCT",
    "ALL", "ASC", "DESC", "UNION", "EXCEPT", "INTERSECT", "JOIN", "LEFT", "RIGHT", "INNER", "OUTER",
    "CROSS", "FULL", "NATURAL", "USING", "CASE", "WHEN", "THEN", "ELSE", "END", "TRUE", "FALSE",
    "CAST", "COLLATE", "OVER", "PARTITION", "ROWS", "RANGE", "CURRENT", "ROW", "CURRENT_DATE",
    "CURRENT_TIME", "CURRENT_TIMESTAMP",
};
// The sets may overlap: SET is here and in kBlocked, and JOIN is here and in kPassthrough. FROM
// passes through but does not count as a clause word.
constexpr std::array<std::string_view, 21> kClause = {
    "WHERE", "GROUP", "ORDER", "HAVING", "LIMIT", "OFFSET", "UNION", "EXCEPT", "INTERSECT", "ON", "JOIN",
    "LEFT", "RIGHT", "INNER", "OUTER", "CROSS", "FULL", "NATURAL", "USING", "AS", "SET",
};

template <size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& set) {
  for (auto s : set)
    if (s == w) return true;
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// "-" and "/" are in this set too, so lexSQL has to test for comments before it asks here.
bool isOperator(char c) { return std::string_view("!%&()*+,-./:;<=>^|~").find(c) != std::string_view::npos; }

// The character whose code is the byte's value, in %q form.
std::string quotedByte(unsigned char b) {
  std::string ch;
  if (b < 0x80) {
    ch.push_back(static_cast<char>(b));
  } else {
    // A byte from 0x80 up is written as the two-byte UTF-8 form of that code, because the lone
    // byte would not be valid text in the message. 0xE4 becomes 0xC3 0xA4, shown as "ä".
    ch.push_back(static_cast<char>(0xC0 | (b >> 6)));
    ch.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  return text::Quote(ch);
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

bool isBlockedKeyword(std::string_view upper) { return oneOf(upper, kBlocked); }
bool isPassthroughKeyword(std::string_view upper) { return oneOf(upper, kPassthrough); }
bool isClauseKeyword(std::string_view upper) { return oneOf(upper, kClause); }

bool isAllowedFunction(std::string_view name, db::Dialect dialect) {
  // The name is lowered first, so the allowlist lookup does not depend on how the query spells it.
  return auth::isAllowedFunction(text::ToLower(name), dialect);
}

Error unsupportedFunction(std::string_view name_as_written) {
  return Validation("不支持的函数 " + text::Quote(name_as_written) + "（Ontology SQL 仅允许白名单函数）");
}

// Expects `open` to be the index of the mark itself. For 'it''s' starting at 0 it returns it's and
// 7. A backslash is plain content and does not escape the mark, and line breaks are kept.
Result<std::pair<std::string, size_t>> scanQuoted(std::string_view sql, size_t open, char quote) {
  std::string content;
  for (size_t i = open + 1; i < sql.size(); ++i) {
    if (sql[i] != quote) {
      content.push_back(sql[i]);
      continue;
    }
    // Must be tested before the mark is taken as the closing one. In "a"" the last two marks form
    // a pair, so the text ends without a match and is refused.
    if (i + 1 < sql.size() && sql[i + 1] == quote) {
      content.push_back(quote);
      ++i;
      continue;
    }
    return std::pair{std::move(content), i + 1};
  }
  return Fail(Validation("SQL 引号未闭合"));
}

// Each branch either moves `i` forward or returns, so the loop ends. The order of the branches
// matters where they share a first character.
Result<std::vector<token>> lexSQL(std::string_view s) {
  std::vector<token> out;
  out.reserve(s.size() / 3 + 4);
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (isBlank(c)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t nl = s.find('\n', i + 2);
      // Stops on the line break, which the blank branch then skips; a comment on the last line
      // runs to the end.
      i = nl == std::string_view::npos ? n : nl;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t close = s.find("*/", i + 2);
      if (close == std::string_view::npos) return Fail(Validation("SQL 块注释未闭合（/* 缺少 */）"));
      i = close + 2;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      VT_TRY(auto quoted, scanQuoted(s, i, c));
      token t;
      t.kind = c == '\'' ? tokString : tokQuoted;
      t.text = std::move(quoted.first);
      t.quote = c == '\'' ? 0 : c;
      out.push_back(std::move(t));
      i = quoted.second;
      continue;
    }
    // No sign or leading point is taken: -5 and .5 each give a punctuation token and a number.
    // Repeated points are not checked, so 1.2.3 stays one token.
    if (isDigit(c)) {
      size_t j = i;
      while (j < n && (isDigit(s[j]) || s[j] == '.')) ++j;
      if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        size_t k = j + 1;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        // The exponent is taken only when a digit follows. Otherwise `j` stays put and the letter
        // starts an identifier: 1e gives 1 and e.
        if (k < n && isDigit(s[k])) {
          while (k < n && isDigit(s[k])) ++k;
          j = k;
        }
      }
      out.push_back({tokNumber, std::string(s.substr(i, j - i)), {}, 0});
      i = j;
      continue;
    }
    if (isLetter(c) || c == '_') {
      size_t j = i;
      while (j < n && (isLetter(s[j]) || isDigit(s[j]) || s[j] == '_')) ++j;
      std::string word(s.substr(i, j - i));
      std::string upper = upperASCII(word);
      out.push_back({tokIdent, std::move(word), std::move(upper), 0});
      i = j;
      continue;
    }
    if (isOperator(c)) {
      static constexpr std::string_view kPairs[] = {"!=", "::", "<=", "<>", ">=", "||"};
      size_t len = 1;
      for (auto p : kPairs)
        if (s.substr(i, 2) == p) len = 2;
      out.push_back({tokPunct, std::string(s.substr(i, len)), {}, 0});
      i += len;
      continue;
    }
    if (c == '?') return Fail(Validation("SQL 不允许手写 ? 占位符（字符串字面量将自动参数化）"));
    return Fail(Validation("SQL 含不支持字符 " + quotedByte(static_cast<unsigned char>(c))));
  }
  return out;
}

Result<std::vector<token>> checkStatement(std::string_view sql) {
  if (text::TrimSpace(sql).empty()) return Fail(Validation("SQL 不能为空"));
  VT_TRY(std::vector<token> toks, lexSQL(sql));
  // A text made only of comments passes the blank check above and is caught here, which also makes
  // the back() below valid.
  if (toks.empty()) return Fail(Validation("SQL 不能为空（剥离注释后无有效内容）"));
  // Drops one semicolon only. With "SELECT 1;;" the second stays in the list and the loop below
  // refuses it.
  if (toks.back().IsPunct(";")) {
    toks.pop_back();
    if (toks.empty()) return Fail(Validation("SQL 不能为空（仅含分号/注释）"));
  }
  for (const auto& t : toks)
    if (t.IsPunct(";")) return Fail(Validation("仅允许单条 SELECT 语句（检测到多语句或残留分号）"));
  // A quoted "SELECT" is not an identifier token and does not count. A statement starting with
  // WITH is refused here, before the keyword loop could name it.
  if (!toks.front().IsWord("SELECT")) return Fail(Validation("仅允许只读 SELECT 查询（必须以 SELECT 开头）"));
  for (const auto& t : toks)
    if (t.kind == tokIdent && isBlockedKeyword(t.upper))
      return Fail(Validation("仅允许只读 SELECT，检测到禁用关键字 " + text::Quote(t.upper)));
  return toks;
}

}  // namespace vantri::caldrin::query
