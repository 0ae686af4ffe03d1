/*
 * Reports names in a question or a SQL text that the loaded schema does not have.
 * buildSchemaSnapshot collects lower-cased table and column names from the catalogue; the two
 * validators compare against these sets, the question by regular expression and the SQL by a
 * single pass over the tokens of lexSQL. Tables and columns are separate flat sets, so a column
 * counts as known when any table has it. A snapshot that is not loaded reports nothing, so a
 * failed catalogue read lets every name pass.
 */
#include "products/ostrel/nlq/schema_guard.h"

#include <re2/re2.h>

#include <algorithm>
#include <unordered_set>

#include "platform/datasource/catalog_service.h"
#include "platform/text/text.h"
#include "products/ostrel/nlq/question_catalog.h"

namespace vantri::ostrel::nlq {

namespace {

// Matched against upper-cased words. An unquoted word in this set is not looked up as a column, so
// a column named year or day is never reported when written bare.
const std::unordered_set<std::string>& sqlKeywords() {
  static const std::unordered_set<std::string> k = {
      "SELECT", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "LIMIT", "OFFSET", "AS", "ON", "USING", "JOIN",
      "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "NATURAL", "LATERAL", "AND", "OR", "NOT", "IN", "IS",
      "NULL", "LIKE", "ILIKE", "BETWEEN", "CASE", "WHEN", "THEN", "ELSE", "END", "DISTINCT", "UNION", "ALL",
      "EXCEPT", "INTERSECT", "WITH", "RECURSIVE", "ASC", "DESC", "CAST", "INTERVAL", "TRUE", "FALSE", "EXISTS",
      "WINDOW", "OVER", "PARTITION", "ROWS", "RANGE", "GROUPS", "PRECEDING", "FOLLOWING", "UNBOUNDED", "CURRENT",
      "ROW", "NULLS", "FIRST", "LAST", "FETCH", "NEXT", "ONLY", "TIES", "RETURNING", "CURRENT_DATE",
      "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURRENT_ROLE", "SESSION_USER", "YEAR", "QUARTER",
      "MONTH", "WEEK", "DAY", "HOUR", "MINUTE", "SECOND", "DOW", "DOY", "EPOCH", "LEADING", "TRAILING", "BOTH",
      "FOR", "POSITION", "COLLATE", "DEFAULT"};
  return k;
}

// Keywords that never name a table where one is expected.
const std::unordered_set<std::string>& clauseWords() {
  // Narrower than sqlKeywords: DAY or FIRST is missing here, so FROM day reads day as a table,
  // while FROM LATERAL keeps waiting for the name.
  static const std::unordered_set<std::string> k = {
      "SELECT", "FROM", "WHERE", "GROUP", "BY", "HAVING", "ORDER", "LIMIT", "OFFSET", "AS", "ON", "USING",
      "JOIN", "INNER", "LEFT", "RIGHT", "FULL", "OUTER", "CROSS", "NATURAL", "LATERAL", "ONLY", "UNION",
      "EXCEPT", "INTERSECT", "WITH", "RECURSIVE", "WINDOW", "FETCH", "RETURNING", "AND", "OR", "NOT"};
  return k;
}

// Bytes of names beyond ASCII count as letters: the databases read them so.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Keeps the order of first appearance and drops repeats; the search is linear, which suits the
// short lists of missing names.
void addOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// A quoted "as" is a name and never matches. The word to compare with must be passed in upper
// case.
bool isWord(const sqlTok& t, std::string_view upper) { return t.kind == sqlKindIdent && !t.quoted && t.upper == upper; }
bool isOp(const sqlTok& t, std::string_view op) { return t.kind == sqlKindOp && t.text == op; }

}  // namespace

// Splits SQL into names, strings, numbers and single-character operators, dropping spaces and
// comments. It never fails: an unclosed quote or comment runs to the end of the text. Without a
// dialect, double quotes, backticks and brackets all enclose names and a backslash has no special
// meaning.
std::vector<sqlTok> lexSQL(std::string_view s, std::optional<db::Dialect> dialect) {
  const bool mysql = dialect == db::Dialect::MySQL, postgres = dialect == db::Dialect::Postgres;
  // The end of a quoted run from `open` (past the closing quote, or the end).
  auto quotedEnd = [&](size_t open, bool backslash) {
    const char q = s[open];
    size_t j = open + 1;
    while (j < s.size()) {
      if (backslash && s[j] == '\\') {
        // A backslash as the last byte moves j past the end; the loop then stops and the size is
        // returned, so the caller's substr stays in range.
        j += 2;
        continue;
      }
      if (s[j] == q) {
        // A doubled quote stands for one quote inside the run, so 'it''s' stays a single string.
        if (j + 1 < s.size() && s[j + 1] == q) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return s.size();
  };
  std::vector<sqlTok> out;
  size_t i = 0;
  const size_t n = s.size();
  // Where the last name token ended, and the dot written right after it: a
  // part after such a dot is a name even when led by a digit (MySQL).
  size_t name_end = std::string_view::npos, dot_end = std::string_view::npos;
  auto word = [&](size_t from) {
    size_t j = from;
    while (j < n && (isLetter(s[j]) || isDigit(s[j]) || s[j] == '_' || s[j] == '$')) ++j;
    std::string w(s.substr(from, j - from));
    out.push_back({w, text::ToUpper(w), sqlKindIdent, false});
    return j;
  };
  while (i < n) {
    char c = s[i];
    const size_t count = out.size();
    // Must come before the number branch, which would take .2020 in o.2020 as a number. Here the
    // name ends at 1, the dot sets dot_end to 2, and the digit at 2 is read as the name 2020.
    if (c == '.' && i == name_end) {
      out.push_back({".", "", sqlKindOp, false});
      ++i;
      dot_end = i;
    } else if (isDigit(c) && i == dot_end) {
      i = word(i);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? n : e;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '\'' || (c == '"' && mysql)) {
      // E'..' on PostgreSQL: the E is the word just lexed, right before the quote.
      const bool escape_prefix = postgres && !out.empty() && name_end == i && out.back().kind == sqlKindIdent &&
                                 !out.back().quoted && out.back().upper == "E";
      // The E belongs to the string; left in the list it would be looked up as a column. A space
      // between E and the quote makes name_end differ from i, and E then stays a word.
      if (escape_prefix) out.pop_back();
      const size_t j = quotedEnd(i, mysql || escape_prefix);
      // The text keeps its quotes; validateSQL cuts them off where a string names a table.
      out.push_back({std::string(s.substr(i, j - i)), "", sqlKindString, false});
      i = j;
    } else if (c == '"' || c == '`') {
      std::string name;
      size_t j = i + 1;
      while (j < n) {
        if (s[j] == c) {
          if (j + 1 < n && s[j + 1] == c) {
            name += c;
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        name += s[j++];
      }
      // The upper form stays empty and quoted is set, so a name spelled like a keyword is still
      // treated as a name.
      out.push_back({name, "", sqlKindIdent, true});
      i = j;
    } else if (c == '[' && !postgres) {
      // Not on PostgreSQL, where a bracket opens an array subscript and falls through to the
      // operator branch.
      size_t e = s.find(']', i + 1);
      size_t end = e == std::string_view::npos ? n : e;
      out.push_back({std::string(s.substr(i + 1, end - i - 1)), "", sqlKindIdent, true});
      i = e == std::string_view::npos ? n : e + 1;
    } else if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(s[i + 1]))) {
      size_t j = i;
      while (j < n && (isDigit(s[j]) || s[j] == '.')) ++j;
      out.push_back({std::string(s.substr(i, j - i)), "", sqlKindNumber, false});
      i = j;
    } else if (isLetter(c) || c == '_') {
      i = word(i);
    } else {
      // One byte per token, so a "::" cast arrives as two ":" tokens; validateSQL looks at the one
      // right before the type.
      out.push_back({std::string(1, c), "", sqlKindOp, false});
      ++i;
    }
    // Set only when this pass added a name. After a space or a comment i has moved on, so a dot
    // there no longer counts as written right after the name.
    if (out.size() > count && out.back().kind == sqlKindIdent) name_end = i;
    // The mark holds for the very next byte only: once i moves past it, a digit starts a number
    // again.
    if (dot_end != i) dot_end = std::string_view::npos;
  }
  return out;
}

// Yields the question's words that look like schema names, lower-cased, once each and in order.
// "Order_ID and order_id by revenue" gives order_id alone.
std::vector<std::string> ExtractQuestionIdentifiers(std::string_view question) {
  static const re2::RE2 ident("([A-Za-z_][A-Za-z0-9_]*)");
  std::vector<std::string> out;
  std::set<std::string> seen;
  re2::StringPiece in(question.data(), question.size());
  std::string m;
  while (re2::RE2::FindAndConsume(&in, ident, &m)) {
    std::string low = text::ToLower(m);
    if (!seen.insert(low).second) continue;
    // Plain words without an underscore are skipped, since ordinary prose would otherwise be
    // reported as unknown columns.
    if (low.find('_') == std::string::npos) continue;
    // Still needed after the underscore test, for words such as current_date.
    if (sqlKeywords().contains(text::ToUpper(low))) continue;
    out.push_back(low);
  }
  return out;
}

std::vector<std::string> schemaSnapshot::ValidateQuestionIdentifiers(std::string_view question,
                                                                     const std::vector<std::string>& extraNames) const {
  auto candidates = ExtractQuestionIdentifiers(question);
  if (!loaded) return {};
  std::set<std::string> extra;
  for (const auto& e : extraNames) {
    // Trimmed and lower-cased like the candidates, or they would never compare equal.
    std::string t = text::ToLower(text::TrimSpace(e));
    if (!t.empty()) extra.insert(t);
  }
  std::vector<std::string> out;
  for (const auto& c : candidates)
    if (!tables.contains(c) && !columns.contains(c) && !extra.contains(c)) out.push_back(c);
  return out;
}

// Returns the missing columns first and the missing tables second. One pass decides from the
// tokens around a name and from the state flags whether it is a table, an alias, a function or a
// column; it does not build a syntax tree.
std::pair<std::vector<std::string>, std::vector<std::string>> schemaSnapshot::validateSQL(
    std::string_view sqlQuery, std::optional<db::Dialect> dialect) const {
  std::vector<std::string> missingCols, missingTables;
  if (!loaded || text::TrimSpace(sqlQuery).empty()) return {};
  const auto toks = lexSQL(sqlQuery, dialect);
  // fromDepth is the parenthesis depth of the FROM list being read, or -1 outside one.
  int depth = 0, fromDepth = -1;
  // expectTable says the next name is a table; expectAlias says a table was just read, so a bare
  // name after it is its alias.
  bool expectTable = false, expectAlias = false;
  const sqlTok* prev = nullptr;
  std::set<std::string> locals;
  // The names of WITH queries: the only local names a table may be read by.
  std::set<std::string> ctes;
  // Depths at which a SELECT was seen. They tell a query's FROM from the one in EXTRACT(YEAR FROM
  // ts), which sits one level deeper without a SELECT and must not make ts a table.
  std::set<int> selectDepths;
  auto known = [&](const std::string& n) { return tables.contains(n) || columns.contains(n) || locals.contains(n); };
  for (size_t i = 0; i < toks.size(); ++i) {
    const sqlTok& t = toks[i];
    if (t.kind == sqlKindOp) {
      if (t.text == "(") {
        ++depth;
      } else if (t.text == ")") {
        // Stops at 0, so a stray closing parenthesis cannot push the depth to -1, the value that
        // means no FROM list.
        if (depth > 0) --depth;
      } else if (t.text == ",") {
        // A comma at the list's own depth brings another table, as in FROM orders o, staff s.
        // Commas inside a call are deeper and change nothing.
        if (fromDepth >= 0 && fromDepth == depth) {
          expectTable = true;
          expectAlias = false;
        }
      }
      prev = &t;
      continue;
    }
    // The length test keeps size - 2 from wrapping around for a lone unclosed quote, which is a
    // token of one character.
    if (t.kind == sqlKindString && expectTable && t.text.size() >= 2) {
      // SQLite reads a text in a table's place as the table's name.
      const std::string name = text::ToLower(std::string_view(t.text).substr(1, t.text.size() - 2));
      if (!tables.contains(name) && !ctes.contains(name)) addOnce(missingTables, name);
      expectTable = false;
      expectAlias = true;
      prev = &t;
      continue;
    }
    if (t.kind == sqlKindNumber || t.kind == sqlKindString) {
      prev = &t;
      continue;
    }
    // In a table's place a word is a table name, also one spelled like a
    // keyword; ONLY and LATERAL come before one.
    const bool table_word = expectTable && !clauseWords().contains(t.upper);
    if (!t.quoted && sqlKeywords().contains(t.upper) && !table_word) {
      const std::string& k = t.upper;
      if (k == "FROM") {
        if (selectDepths.contains(depth)) {
          expectTable = true;
          fromDepth = depth;
          expectAlias = false;
        }
      } else if (k == "JOIN") {
        expectTable = true;
        fromDepth = depth;
        expectAlias = false;
      } else if (k == "SELECT") {
        selectDepths.insert(depth);
        // In FROM (SELECT ... the subquery takes the table's place, so the names that follow are
        // columns again.
        expectTable = false;
        expectAlias = false;
      } else if (k == "WHERE" || k == "GROUP" || k == "HAVING" || k == "ORDER" || k == "LIMIT" || k == "OFFSET" ||
                 k == "UNION" || k == "EXCEPT" || k == "INTERSECT" || k == "WINDOW" || k == "FETCH" ||
                 k == "RETURNING") {
        expectTable = false;
        expectAlias = false;
        // Ends the list, or the comma in ORDER BY city, salary would make salary a table. A clause
        // word at another depth leaves it open.
        if (fromDepth == depth) fromDepth = -1;
      }
      prev = &t;
      continue;
    }
    // Quoted names are lowered as well, so names are compared without regard to case.
    const std::string name = text::ToLower(t.text);
    const sqlTok* next = i + 1 < toks.size() ? &toks[i + 1] : nullptr;
    const sqlTok* next2 = i + 2 < toks.size() ? &toks[i + 2] : nullptr;
    // Looking ahead for AS ( catches the second and later queries of a WITH list; looking back at
    // WITH or RECURSIVE catches a first one with a column list, as in WITH t(a) AS (.
    if ((next && isWord(*next, "AS") && next2 && isOp(*next2, "(")) ||
        (prev && (isWord(*prev, "WITH") || isWord(*prev, "RECURSIVE")))) {
      locals.insert(name);
      ctes.insert(name);
    } else if (prev && isWord(*prev, "AS")) {
      // Covers output names, so ORDER BY total is known after sum(x) AS total. The type in
      // CAST(city AS TEXT) lands here too and is thereby not reported as a column.
      locals.insert(name);
      expectAlias = false;
    } else if ((prev && isOp(*prev, ":")) || (next && isOp(*next, "("))) {
      // a type after "::", a bind name or a function name
    } else if (prev && isOp(*prev, ")")) {
      // The alias of a subquery or of an expression, as in (SELECT ...) s or count(*) n.
      locals.insert(name);
      expectAlias = false;
    } else if (prev && prev->kind == sqlKindString) {
      locals.insert(name);
    } else if (next && isOp(*next, ".")) {
      std::vector<std::string> parts{name};
      size_t j = i;
      // Collects the whole dotted run: main.orders.city gives three parts. It stops before a star,
      // so o.* leaves one part.
      while (j + 2 < toks.size() && isOp(toks[j + 1], ".") && toks[j + 2].kind == sqlKindIdent) {
        parts.push_back(text::ToLower(toks[j + 2].text));
        j += 2;
      }
      // The parts before the last are schema or table qualifiers: the table
      // read, or the column named, is the last part, and that one must be
      // known (a qualifier named like a known table vouches for nothing).
      const std::string& last = parts.back();
      if (expectTable) {
        // WITH names are not consulted here: they are read without a qualifier.
        if (!tables.contains(last)) addOnce(missingTables, last);
        expectTable = false;
        expectAlias = true;
      } else if (parts.size() == 1) {
        if (!known(last)) addOnce(missingCols, last);  // o.*
      } else if (!columns.contains(last) && !locals.contains(last)) {
        addOnce(missingCols, last);
      }
      // Skips the parts already handled; otherwise each would be looked up again as a bare column.
      i = j;
      prev = &toks[j];
      continue;
    } else if (expectTable) {
      // Aliases do not count here: a table's place takes a schema table or a WITH name.
      if (!tables.contains(name) && !ctes.contains(name)) addOnce(missingTables, name);
      expectTable = false;
      expectAlias = true;
    } else if (expectAlias) {
      locals.insert(name);
      expectAlias = false;
    } else if (!known(name)) {
      addOnce(missingCols, name);
    }
    prev = &t;
  }
  return {missingCols, missingTables};
}

schemaSnapshot buildSchemaSnapshot(const ctx::Context& c, const log::Logger& logger,
                                   datasource::DataCatalogService* catalog, const std::vector<std::string>& activeList) {
  schemaSnapshot s;
  if (!catalog) return s;
  auto tables = QuestionCatalog::Schemas(c, catalog, activeList);
  // A failed read is logged and gives the unloaded snapshot, which switches both validators off
  // for this round.
  if (!tables) {
    logger.Warn("schema 快照构建失败，本轮跳过标识符存在性校验（fail-open）", {{"error", ErrorText(tables.error())}});
    return s;
  }
  for (const Json& t : **tables) {
    auto tn = t.find("table_name");
    // An entry without a usable name is skipped with its columns. The type is tested before
    // get_ref, which throws on a mismatch.
    if (tn == t.end() || !tn->is_string() || tn->get_ref<const std::string&>().empty()) continue;
    s.tables.insert(text::ToLower(tn->get_ref<const std::string&>()));
    auto cols = t.find("columns");
    if (cols == t.end() || !cols->is_array()) continue;
    for (const Json& col : *cols) {
      if (!col.is_object()) continue;
      auto cn = col.find("column_name");
      if (cn == col.end() || !cn->is_string() || cn->get_ref<const std::string&>().empty()) continue;
      s.columns.insert(text::ToLower(cn->get_ref<const std::string&>()));
    }
  }
  // A catalogue that yields no names counts as not loaded; against empty sets every name would be
  // reported missing.
  s.loaded = !s.tables.empty() || !s.columns.empty();
  return s;
}

}  // namespace vantri::ostrel::nlq
