/*
 * Reads one SELECT statement under a narrow grammar and refuses whatever falls outside it, with a
 * reason. The text is first cut into tokens, then the token list is checked for forms that deserve
 * their own message, and then a recursive descent parser walks it and fills a record of items,
 * tables, columns, functions and clause positions. No expression tree is built, since callers need
 * the positions and names. The dialect may be unset; the code then has to hold for every database,
 * so functions of each dialect are accepted but PostgreSQL's special readings are guarded against
 * as well. Names are lowercased and bare words uppercased on the way, and later comparisons rely
 * on that.
 */
#include "platform/auth/sql_strict.h"

#include <algorithm>
#include <array>
#include <set>

#include "platform/text/text.h"

namespace vantri::auth {
namespace {

constexpr size_t npos = std::string_view::npos;
using db::Dialect;

// Bytes from 0x80 up count as letters, so a UTF-8 name stays one word instead of being split in
// the middle of a character.
bool isWordStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isWordByte(unsigned char c) { return isWordStart(c) || isDigit(c); }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The two tests differ when no dialect is set: is() is then false and mayBe() is true. Use is()
// for a rule that needs the dialect to be certain, and mayBe() for one that must also hold when
// the database is unknown.
bool is(sqlDialectRules rules, Dialect d) { return rules && *rules == d; }
bool mayBe(sqlDialectRules rules, Dialect d) { return !rules || *rules == d; }

// Reasons in the order they are reported.
enum lexProblem { kComment, kQuoting, kControl, kMoreStatements, kBraces, kCharacter, kProblems };
// Indexed by lexProblem, so the two lists must keep the same order.
constexpr std::array<std::string_view, kProblems> kLexReasons = {
    "it holds a comment",
    "its quoting reads differently on different databases",
    "it holds a control character",
    "it holds more than one statement",
    "it holds an escape in braces",
    "it holds a character outside the supported grammar",
};

// A quoted run from `open`: its end, or npos when unterminated. A doubled
// quote stands for one; a backslash inside is reported.
size_t quotedEnd(std::string_view s, size_t open, bool& backslash) {
  const char q = s[open];
  for (size_t j = open + 1; j < s.size(); ++j) {
    // The backslash is noted but does not escape anything here: the quote after it still ends the
    // run. The lexer decides by dialect whether that reading can stand.
    if (s[j] == '\\') backslash = true;
    if (s[j] == q) {
      // For 'it''s' the quote at index 3 is followed by another one, so both are skipped and the
      // run ends at index 6; the function returns 7, one past the closing quote.
      if (j + 1 < s.size() && s[j + 1] == q) {
        ++j;
        continue;
      }
      return j + 1;
    }
  }
  return npos;
}

// Expects the text with both quotes still on it. "a""b" gives a"b, as the second of two quotes is
// skipped. The result is lowercased so that a quoted and a bare spelling of a name compare equal.
std::string unquote(std::string_view raw) {
  std::string out;
  const char q = raw.front();
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    out += raw[i];
    if (raw[i] == q && raw[i + 1] == q) ++i;
  }
  return text::ToLower(out);
}

// Compares exactly, so the caller must bring the word in the case of the list: uppercase for
// keywords and types, lowercase for functions.
template <size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Words that end an expression or a table reference, or start a clause,
// MySQL's prefix operator BINARY and its SELECT modifiers ("BINARY ssn" and
// "STRAIGHT_JOIN ssn" are no column with an alias): never read as a column
// or an alias.
constexpr std::array<std::string_view, 69> kReserved = {
    "SELECT", "FROM",    "WHERE",     "GROUP",  "BY",     "HAVING",  "ORDER",   "LIMIT",     "OFFSET", "FETCH",
    "AND",    "OR",      "NOT",       "IN",     "IS",     "NULL",    "LIKE",    "ILIKE",     "BETWEEN", "CASE",
    "WHEN",   "THEN",    "ELSE",      "END",    "AS",     "ON",      "JOIN",    "INNER",     "LEFT",   "RIGHT",
    "FULL",   "OUTER",   "CROSS",     "NATURAL", "USING", "UNION",   "INTERSECT", "EXCEPT",  "ALL",    "DISTINCT",
    "TRUE",   "FALSE",   "CAST",      "EXISTS", "INTERVAL", "WITH",  "INTO",    "ASC",       "DESC",   "OVER",
    "FILTER", "PARTITION", "ESCAPE",  "WINDOW", "FOR",    "USE",     "FORCE",   "IGNORE", "BINARY",
    "DISTINCTROW", "HIGH_PRIORITY", "STRAIGHT_JOIN", "SQL_SMALL_RESULT", "SQL_BIG_RESULT", "SQL_BUFFER_RESULT",
    "SQL_CACHE", "SQL_NO_CACHE", "SQL_CALC_FOUND_ROWS",
    // PostgreSQL's FROM ONLY t reads t without its inheritance children.
    "ONLY",
};

// These stand for a value without parentheses. Primary takes them before it looks for names,
// otherwise they would be recorded as columns.
constexpr std::array<std::string_view, 5> kNiladic = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "LOCALTIME",
                                                      "LOCALTIMESTAMP"};

// The type names accepted after :: and inside CAST. Any other name, such as a user-defined type,
// is refused.
constexpr std::array<std::string_view, 24> kTypeWords = {
    "INT",     "INTEGER", "BIGINT",    "SMALLINT", "NUMERIC", "DECIMAL", "REAL",     "FLOAT",
    "DOUBLE",  "TEXT",    "VARCHAR",   "CHAR",     "CHARACTER", "DATE",  "TIME",     "TIMESTAMP",
    "BOOLEAN", "BOOL",    "SIGNED",    "UNSIGNED", "DATETIME", "INT4",   "INT8",     "FLOAT8",
};
// The optional second word, as in DOUBLE PRECISION, CHARACTER VARYING or SIGNED INTEGER.
constexpr std::array<std::string_view, 4> kTypeSecondWords = {"PRECISION", "VARYING", "INTEGER", "INT"};

// Read-only functions of bounded cost, per dialect.
constexpr std::array<std::string_view, 42> kCommonFunctions = {
    "count", "sum", "avg", "min", "max", "coalesce", "nullif", "abs", "round", "floor", "ceil", "sign",
    "upper", "lower", "length", "trim", "ltrim", "rtrim", "substr", "substring", "replace", "mod",
    "row_number", "rank", "dense_rank", "ntile", "lag", "lead", "first_value", "last_value", "exp", "ln",
    "sqrt", "power", "concat", "char_length", "instr", "greatest", "least", "ceiling", "log", "percent_rank",
};
constexpr std::array<std::string_view, 16> kSQLiteFunctions = {
    "ifnull", "iif", "typeof", "total", "group_concat", "date", "time", "datetime", "julianday", "strftime",
    "unixepoch", "unicode", "hex", "quote", "likely", "cume_dist",
};
// left and right are also reserved words because of the joins; Primary lets them through as
// functions when a parenthesis follows.
constexpr std::array<std::string_view, 36> kPostgresFunctions = {
    "to_char", "to_date", "to_timestamp", "to_number", "date_trunc", "date_part", "now", "age", "left", "right",
    "lpad", "rpad", "position", "strpos", "split_part", "initcap", "btrim", "character_length", "octet_length",
    "string_agg", "bool_and", "bool_or", "stddev", "variance", "trunc", "div", "to_json", "to_jsonb", "row_to_json",
    "json_agg", "jsonb_agg", "cume_dist", "stddev_pop", "stddev_samp", "var_pop", "var_samp",
};
constexpr std::array<std::string_view, 30> kMySQLFunctions = {
    "ifnull", "if", "concat_ws", "date_format", "str_to_date", "curdate", "now", "year", "month", "day", "hour",
    "minute", "second", "datediff", "left", "right", "lpad", "rpad", "locate", "group_concat", "truncate", "date",
    "time", "dayofweek", "dayofmonth", "weekday", "quarter", "cume_dist", "stddev", "variance",
};

// PostgreSQL reads q.f as f(q) when q has no column f: the built-in
// functions of one argument that take a whole row.
constexpr std::array<std::string_view, 37> kRowTakingNames = {
    "any_out", "anycompatible_out", "anycompatiblenonarray_out", "anyelement_out", "anynonarray_out", "array_agg",
    "concat", "count", "cume_dist", "dense_rank", "first_value", "hash_record",
    "json_agg", "json_build_array", "json_build_object", "jsonb_agg", "jsonb_build_array", "jsonb_build_object",
    "lag", "last_value", "lead", "mode", "num_nonnulls", "num_nulls",
    "percent_rank", "pg_collation_for", "pg_column_compression", "pg_column_size", "pg_typeof", "quote_literal",
    "quote_nullable", "rank", "record_out", "record_send", "row_to_json", "to_json",
    "to_jsonb",
};

// Problems are collected as flags while the text is scanned, so the reason reported depends on the
// order of lexProblem and not on which problem stands first in the text.
struct lexState {
  std::array<bool, kProblems> seen{};
  std::vector<strictToken> tokens;
};

}  // namespace

// Expects a lowercase name. With no dialect set a name from any list passes: iif is accepted then
// and for SQLite, but not for PostgreSQL.
bool isAllowedFunction(std::string_view f, sqlDialectRules rules) {
  if (oneOf(f, kCommonFunctions)) return true;
  if (mayBe(rules, Dialect::SQLite) && oneOf(f, kSQLiteFunctions)) return true;
  if (mayBe(rules, Dialect::Postgres) && oneOf(f, kPostgresFunctions)) return true;
  if (mayBe(rules, Dialect::MySQL) && oneOf(f, kMySQLFunctions)) return true;
  return false;
}

// Both names must be lowercase. The schema may have several parts, so a match at its end counts if
// a dot precedes it: "db.sys" matches and "mysys" does not. A table that itself bears one of these
// names is matched too. The dialect plays no part.
bool isCatalogueTable(std::string_view schema, std::string_view name) {
  for (std::string_view s : {"pg_catalog", "information_schema", "mysql", "performance_schema", "sys", "pg_toast"}) {
    if (schema == s || (schema.ends_with(s) && schema[schema.size() - s.size() - 1] == '.') || name == s) return true;
  }
  // SQLite's table-valued pragmas read the schema and settings without
  // parentheses too (FROM pragma_database_list); dbstat shows its pages.
  return name.starts_with("pg_") || name.starts_with("sqlite_") || name.starts_with("pragma_") || name == "dbstat";
}

// Each token gets its byte range in the text, so callers can cut and insert without printing the
// statement anew. On success the list covers everything but the blanks; with any problem flagged
// no tokens are returned.
Result<std::vector<strictToken>> lexStrictSQL(std::string_view s, sqlDialectRules rules) {
  lexState st;
  st.tokens.reserve(s.size() / 3 + 4);
  auto& seen = st.seen;
  int depth = 0;
  const size_t n = s.size();
  // The header has no step because every path moves i itself: blanks by one, tokens to their end
  // j.
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isBlank(static_cast<char>(c))) {
      ++i;
      continue;
    }
    strictToken t;
    t.begin = i;
    // The depth counts the parentheses open before the token. In f(a) the name and both
    // parentheses have depth 0 and a has depth 1.
    t.depth = depth;
    size_t j = i + 1;
    if (c == '\'' || c == '"' || c == '`') {
      bool backslash = false;
      size_t end = quotedEnd(s, i, backslash);
      // Without a closing quote there is no telling where the text goes on, so the scan stops. The
      // flag is already set, so the incomplete token list is not returned.
      if (end == npos) {
        seen[kQuoting] = true;
        break;
      }
      if (s.substr(i, end - i).find('\0') != npos) seen[kControl] = true;
      // A backslash escapes in MySQL and in PostgreSQL strings read without
      // standard_conforming_strings; only SQLite reads it one way.
      if (backslash && !is(rules, Dialect::SQLite)) seen[kQuoting] = true;
      // PostgreSQL has no backtick quoting, so the name is refused there; the other dialects and
      // the unset one go on with it.
      if (c == '`' && is(rules, Dialect::Postgres)) seen[kCharacter] = true;
      // MySQL reads "x" as a string unless ANSI_QUOTES is on; right after AS
      // it names the alias, as a quoted name does elsewhere.
      if (c == '"' && is(rules, Dialect::MySQL) && !(!st.tokens.empty() && st.tokens.back().Is("AS")))
        seen[kQuoting] = true;
      // A word right before a quote makes a prefixed literal (E'', N'', X'', _utf8'').
      if (c == '\'' && !st.tokens.empty() && st.tokens.back().end == i && st.tokens.back().kind == strictToken::Word)
        seen[kQuoting] = true;
      // A text literal keeps its quotes in the token, while a quoted name loses them and is
      // lowercased. The different kind lets the parser treat 'x' as a value and "x" as a name.
      t.kind = c == '\'' ? strictToken::String : strictToken::Name;
      t.text = c == '\'' ? std::string(s.substr(i, end - i)) : unquote(s.substr(i, end - i));
      j = end;
    } else if (isWordStart(c)) {
      while (j < n && isWordByte(static_cast<unsigned char>(s[j]))) ++j;
      // PostgreSQL allows a dollar sign inside a name and also uses it to open a quoted text, so a
      // word that meets one is refused.
      if (j < n && s[j] == '$') seen[kQuoting] = true;
      t.kind = strictToken::Word;
      t.text = text::ToUpper(s.substr(i, j - i));
      // Set for bare words alone. A quoted name that spells a keyword stays usable as a column or
      // alias.
      t.reserved = oneOf(t.text, kReserved);
    } else if (isDigit(c) || (c == '.' && i + 1 < n && isDigit(static_cast<unsigned char>(s[i + 1])))) {
      while (j < n && isDigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j < n && s[j] == '.') {
        ++j;
        while (j < n && isDigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      // The exponent is taken only when a digit follows: 1e5 and 1e+5 are whole numbers, but 1e
      // stops before the e. The check below then finds a word byte touching the number and refuses
      // it.
      if (j < n && (s[j] == 'e' || s[j] == 'E')) {
        size_t e = j + 1;
        if (e < n && (s[e] == '+' || s[e] == '-')) ++e;
        if (e < n && isDigit(static_cast<unsigned char>(s[e]))) {
          j = e;
          while (j < n && isDigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      // 0x1F, 1e0UNION, 1.0INTO: a number that runs into a word reads differently.
      if (j < n && (isWordByte(static_cast<unsigned char>(s[j])) || s[j] == '.' || s[j] == '$'))
        seen[kCharacter] = true;
      t.kind = strictToken::Number;
      t.text = std::string(s.substr(i, j - i));
    } else {
      const char d = i + 1 < n ? s[i + 1] : '\0';
      // substr shortens itself at the end of the text, so the comparison fails there instead of
      // reading past it.
      auto two = [&](std::string_view sym) { return s.substr(i, 2) == sym; };
      t.kind = strictToken::Symbol;
      // Refused for every dialect, even where the mark means something else, since what one
      // database skips as a comment another may run. The scan simply goes on, because the flag
      // already refuses the statement.
      if (c == '#' || two("--") || two("/*") || two("*/")) {
        seen[kComment] = true;
        j = i + 2;
        t.text = std::string(s.substr(i, 1));
      } else if (c == '$') {
        seen[kQuoting] = true;
      } else if (c == '?') {
        // A bound value: the database layer numbers it for PostgreSQL.
        t.kind = strictToken::Param;
      } else if (c < 0x20 || c == 0x7f) {
        // Tabs, line breaks and the other blanks were skipped at the top of the loop and do not
        // get here.
        seen[kControl] = true;
      } else if (c == '{' || c == '}') {
        seen[kBraces] = true;
      } else if (two("<=") || two(">=") || two("<>") || two("!=") || two("||")) {
        // The pair has to become a single token: the parser compares whole symbols, and "<"
        // followed by "=" would not be a valid comparison to it.
        j = i + 2;
      } else if (two("::")) {
        // The double colon is PostgreSQL's cast. With no dialect set it is let through.
        if (is(rules, Dialect::MySQL) || is(rules, Dialect::SQLite)) seen[kCharacter] = true;
        j = i + 2;
      } else if (std::string_view("(),.*+-/%=<>;").find(static_cast<char>(c)) == npos) {
        seen[kCharacter] = true;
      }
      (void)d;
      if (t.text.empty()) t.text = std::string(s.substr(i, j - i));
      if (c == '(') ++depth;
      // Lowered before it is stored, so that the closing parenthesis has the same depth as the one
      // that opened it. The parser refuses parentheses that do not pair up.
      if (c == ')') t.depth = --depth;
    }
    t.end = j;
    st.tokens.push_back(std::move(t));
    i = j;
  }
  // One semicolon as the last token is fine. In "SELECT 1;;" the first has a token after it and
  // counts as the start of another statement.
  for (size_t k = 0; k < st.tokens.size(); ++k) {
    if (st.tokens[k].IsSymbol(";") && k + 1 < st.tokens.size()) seen[kMoreStatements] = true;
  }
  // Reports the first flag in enum order: a text with both a comment and a brace is refused for
  // the comment.
  for (size_t p = 0; p < kProblems; ++p) {
    if (seen[p]) return Fail(NewError(std::string(kLexReasons[p])));
  }
  // The move is written out because tokens is a member of st, and a plain return would copy the
  // list.
  return std::move(st.tokens);
}

namespace {

// Each method starts at token k_, consumes what it recognises and either succeeds or returns the
// reason for a refusal; there is no backtracking. Names met on the way go straight into out_. Both
// the token list and the reading are held by reference and must outlive the parser.
class strictParser {
 public:
  strictParser(const std::vector<strictToken>& tk, sqlDialectRules rules, sqlReading& out)
      : tk_(tk), rules_(rules), out_(out) {}

  // Takes the clauses in one fixed order, noting the token index of each. clause_ is set before a
  // clause is parsed, because every column recorded meanwhile is labelled with it.
  Status Statement() {
    out_.select_token = k_;
    VT_CHECK(Expect("SELECT"));
    if (Peek().Is("DISTINCT") || Peek().Is("ALL")) ++k_;
    clause_ = sqlClause::Select;
    // Index of the first item's token, after any DISTINCT or ALL. Items uses it to tell whether
    // such a word was skipped.
    const size_t first_item = k_;
    VT_CHECK(Items(first_item));
    if (Peek().Is("FROM")) {
      out_.from_token = k_++;
      clause_ = sqlClause::From;
      VT_CHECK(FromList());
    }
    if (Peek().Is("WHERE")) {
      out_.where_token = k_++;
      clause_ = sqlClause::Where;
      VT_CHECK(Expr());
    }
    // The first call wins: in "GROUP BY a ORDER BY b" the tail starts at GROUP. It marks the place
    // before which a WHERE condition has to stand.
    auto tail = [&] {
      if (out_.tail_token == sqlReading::none) out_.tail_token = k_;
    };
    if (Peek().Is("GROUP")) {
      tail();
      ++k_;
      VT_CHECK(Expect("BY"));
      clause_ = sqlClause::GroupBy;
      VT_CHECK(ExprList());
    }
    if (Peek().Is("HAVING")) {
      tail();
      ++k_;
      clause_ = sqlClause::Having;
      VT_CHECK(Expr());
    }
    if (Peek().Is("ORDER")) {
      tail();
      ++k_;
      VT_CHECK(Expect("BY"));
      clause_ = sqlClause::OrderBy;
      VT_CHECK(OrderList());
    }
    clause_ = sqlClause::Limit;
    if (Peek().Is("LIMIT")) {
      tail();
      ++k_;
      VT_CHECK(Count());
      // "LIMIT 5, 10" is not valid in PostgreSQL, so the comma is left over there and the final
      // check refuses it.
      if (Peek().IsSymbol(",") && !is(rules_, Dialect::Postgres)) {
        ++k_;
        VT_CHECK(Count());
      } else if (Peek().Is("OFFSET")) {
        ++k_;
        VT_CHECK(Count());
      }
    } else {
      // OFFSET may stand without LIMIT and be followed by FETCH. A LIMIT after OFFSET is not taken
      // up and ends in a refusal.
      if (Peek().Is("OFFSET")) {
        tail();
        ++k_;
        VT_CHECK(Count());
        if (Peek().Is("ROW") || Peek().Is("ROWS")) ++k_;
      }
      if (Peek().Is("FETCH")) {
        tail();
        ++k_;
        if (!Peek().Is("FIRST") && !Peek().Is("NEXT")) return Unexpected();
        ++k_;
        VT_CHECK(Count());
        if (!Peek().Is("ROW") && !Peek().Is("ROWS")) return Unexpected();
        ++k_;
        VT_CHECK(Expect("ONLY"));
      }
    }
    // A byte offset, not a token index. In "SELECT 1 ;" it is 9, the position of the semicolon;
    // without one it is the end of the last token. It is taken before the semicolon is consumed.
    out_.end = k_ < tk_.size() ? tk_[k_].begin : (tk_.empty() ? 0 : tk_.back().end);
    if (Peek().IsSymbol(";")) ++k_;
    // Whatever no clause has claimed ends up here. This is what makes the grammar closed: an
    // unsupported form needs no rule of its own to be refused.
    if (k_ != tk_.size()) return Unexpected();
    return {};
  }

 private:
  // Beyond the last token it returns an empty symbol that matches no word or operator, so the
  // callers can look one or two tokens ahead without checking the length.
  const strictToken& Peek(size_t ahead = 0) const {
    static const strictToken end_token{strictToken::Symbol, 0, 0, "", 0};
    return k_ + ahead < tk_.size() ? tk_[k_ + ahead] : end_token;
  }
  bool AtEnd() const { return k_ >= tk_.size(); }

  Status Unexpected() const {
    std::string at = AtEnd() ? "the end" : "\"" + tk_[k_].text + "\"";
    // A word that begins a nested query gets the clearer reason; other tokens are named in the
    // general message.
    if (!AtEnd() && tk_[k_].kind == strictToken::Word && (tk_[k_].text == "SELECT" || tk_[k_].text == "TABLE" ||
                                                          tk_[k_].text == "VALUES"))
      return Fail(NewError("it has a subquery"));
    return Fail(NewError("it is outside the supported SELECT forms (at " + at + ")"));
  }
  Status Expect(std::string_view word) {
    if (!Peek().Is(word)) return Unexpected();
    ++k_;
    return {};
  }
  Status ExpectSymbol(std::string_view sym) {
    if (!Peek().IsSymbol(sym)) return Unexpected();
    ++k_;
    return {};
  }

  // Reserved words are barred only when bare. This stops FROM or ORDER from being read as the
  // alias of the item before it.
  bool IsNameToken(const strictToken& t) const {
    return t.kind == strictToken::Name || (t.kind == strictToken::Word && !t.reserved);
  }
  // Word tokens are uppercase and quoted names already lowercase, so both come out in the same
  // form.
  static std::string NameOf(const strictToken& t) {
    return t.kind == strictToken::Word ? text::ToLower(t.text) : t.text;
  }

  // A non-negative count for LIMIT, OFFSET and FETCH.
  Status Count() {
    // Just a number or a bound value. "LIMIT -1" starts with a symbol and is refused, and so is an
    // expression.
    if (Peek().kind != strictToken::Number && Peek().kind != strictToken::Param) return Unexpected();
    ++k_;
    return {};
  }

  Status Items(size_t first) {
    for (;;) {
      strictItem item;
      // If DISTINCT or ALL was skipped, the first item begins at that word. In "SELECT DISTINCT a"
      // its range covers "DISTINCT a".
      item.begin = k_ == first && first > out_.select_token + 1 ? tk_[out_.select_token + 1].begin : Peek().begin;
      if (AtEnd()) return Unexpected();
      // Together with last_column this gives a half-open range in out_.columns: the columns the
      // item uses. A star item adds none, so its range is empty.
      item.first_column = out_.columns.size();
      if (Peek().IsSymbol("*")) {
        item.star = true;
        ++k_;
      } else if (IsNameToken(Peek()) && Peek(1).IsSymbol(".") && Peek(2).IsSymbol("*")) {
        item.star = true;
        k_ += 3;
      } else {
        VT_CHECK(Expr());
        if (Peek().Is("AS")) {
          ++k_;
          // After AS even a reserved word can be an alias. Without AS it must be an ordinary name,
          // or the FROM that follows would be swallowed.
          if (Peek().kind != strictToken::Word && Peek().kind != strictToken::Name) return Unexpected();
          item.alias = NameOf(tk_[k_++]);
        } else if (IsNameToken(Peek())) {
          item.alias = NameOf(tk_[k_++]);
        }
      }
      item.end = tk_[k_ - 1].end;
      item.last_column = out_.columns.size();
      out_.items.push_back(item);
      if (!Peek().IsSymbol(",")) return {};
      ++k_;
    }
  }

  // Checks the forms with a reason of their own before the plain name. The catalogue check comes
  // before the alias is read, so it always sees the real name.
  Status TableRef() {
    if (Peek().IsSymbol("(")) return Fail(NewError("it has a subquery or a parenthesised join"));
    if (Peek().Is("ONLY")) return Fail(NewError("it reads a table with ONLY"));
    // SQLite reads a text in a table's place as the table's name.
    if (Peek().kind == strictToken::String) return Fail(NewError("it names a table with a text literal"));
    if (!IsNameToken(Peek())) return Unexpected();
    std::vector<std::string> parts{NameOf(tk_[k_++])};
    while (Peek().IsSymbol(".") && IsNameToken(Peek(1))) {
      parts.push_back(NameOf(Peek(1)));
      k_ += 2;
      // Three parts are the most a name may have; the fourth, as in a.b.c.d, is refused.
      if (parts.size() > 3) return Unexpected();
    }
    if (Peek().IsSymbol("(")) return Fail(NewError("it calls a table function"));
    strictTable t;
    // The last part is the table and the rest is joined again: db.public.staff gives the name
    // staff and the schema "db.public".
    t.name = parts.back();
    parts.pop_back();
    t.schema = text::Join(parts, ".");
    if (isCatalogueTable(t.schema, t.name)) return Fail(NewError("it reads a catalogue table: " + t.name));
    if (Peek().Is("AS")) {
      ++k_;
      if (Peek().kind != strictToken::Word && Peek().kind != strictToken::Name) return Unexpected();
      t.alias = NameOf(tk_[k_++]);
    } else if (IsNameToken(Peek())) {
      t.alias = NameOf(tk_[k_++]);
    }
    // An alias with a column list renames the table's columns.
    if (Peek().IsSymbol("(")) return Fail(NewError("it renames a table's columns"));
    out_.tables.push_back(std::move(t));
    return {};
  }

  Status FromList() {
    VT_CHECK(TableRef());
    for (;;) {
      if (Peek().IsSymbol(",")) {
        ++k_;
        VT_CHECK(TableRef());
        continue;
      }
      bool cross = false;
      if (Peek().Is("JOIN")) {
        ++k_;
      } else if (Peek().Is("INNER") && Peek(1).Is("JOIN")) {
        k_ += 2;
      } else if (Peek().Is("CROSS") && Peek(1).Is("JOIN")) {
        k_ += 2;
        cross = true;
      } else if ((Peek().Is("LEFT") || Peek().Is("RIGHT") || Peek().Is("FULL")) &&
                 (Peek(1).Is("JOIN") || (Peek(1).Is("OUTER") && Peek(2).Is("JOIN")))) {
        k_ += Peek(1).Is("OUTER") ? 3 : 2;
      } else {
        // Anything that is not a comma or a known join ends the list without an error. NATURAL
        // JOIN, for example, stays unread and Statement refuses it; a join with USING fails at the
        // missing ON.
        return {};
      }
      VT_CHECK(TableRef());
      if (cross) continue;
      VT_CHECK(Expect("ON"));
      const sqlClause saved = clause_;
      clause_ = sqlClause::From;
      VT_CHECK(Expr());
      clause_ = saved;
    }
  }

  Status ExprList() {
    VT_CHECK(Expr());
    while (Peek().IsSymbol(",")) {
      ++k_;
      VT_CHECK(Expr());
    }
    return {};
  }

  Status OrderList() {
    for (;;) {
      const size_t first_token = k_, first_column = out_.columns.size();
      VT_CHECK(Expr());
      // True when the expression was one token and recorded one unqualified column, as in "ORDER
      // BY total". Such a name may mean an alias of the select list, which "ORDER BY total + 1"
      // does not satisfy: it takes three tokens.
      if (k_ == first_token + 1 && out_.columns.size() == first_column + 1 && out_.columns.back().qualifier.empty())
        out_.columns.back().order_item = true;
      if (Peek().Is("ASC") || Peek().Is("DESC")) ++k_;
      if (Peek().Is("NULLS") && (Peek(1).Is("FIRST") || Peek(1).Is("LAST"))) k_ += 2;
      if (!Peek().IsSymbol(",")) return {};
      ++k_;
    }
  }

  Status Expr() {
    // Parentheses, function arguments and CASE come back here, so the counter bounds their
    // recursion and a long run of brackets cannot exhaust the stack.
    if (++nesting_ > 200) return Fail(NewError("it nests expressions too deeply"));
    Status st = OrExpr();
    --nesting_;
    return st;
  }
  // From here down each level binds tighter: OR, AND, NOT, comparisons, additive, multiplicative,
  // sign and cast, single values. The levels exist to decide where an expression ends, as no tree
  // is kept.
  Status OrExpr() {
    VT_CHECK(AndExpr());
    while (Peek().Is("OR")) {
      ++k_;
      VT_CHECK(AndExpr());
    }
    return {};
  }
  Status AndExpr() {
    VT_CHECK(NotExpr());
    while (Peek().Is("AND")) {
      ++k_;
      VT_CHECK(NotExpr());
    }
    return {};
  }
  Status NotExpr() {
    if (Peek().Is("NOT")) {
      ++k_;
      return NotExpr();
    }
    return Predicate();
  }
  Status Predicate() {
    VT_CHECK(Additive());
    for (;;) {
      const strictToken& t = Peek();
      if (t.IsSymbol("=") || t.IsSymbol("<") || t.IsSymbol(">") || t.IsSymbol("<=") || t.IsSymbol(">=") ||
          t.IsSymbol("<>") || t.IsSymbol("!=")) {
        ++k_;
        VT_CHECK(Additive());
        continue;
      }
      if (t.Is("IS")) {
        ++k_;
        if (Peek().Is("NOT")) ++k_;
        if (Peek().Is("NULL") || Peek().Is("TRUE") || Peek().Is("FALSE")) {
          ++k_;
        } else if (Peek().Is("DISTINCT") && Peek(1).Is("FROM")) {
          // Takes the FROM of "IS DISTINCT FROM" as part of the comparison, so that Statement does
          // not mistake it for the start of the table list.
          k_ += 2;
          VT_CHECK(Additive());
        } else {
          return Unexpected();
        }
        continue;
      }
      // NOT is looked past but not consumed until IN, BETWEEN or LIKE follows. Otherwise k_ stays
      // where it is and the caller deals with the word.
      const bool negated = t.Is("NOT");
      const strictToken& op = negated ? Peek(1) : t;
      if (op.Is("IN")) {
        k_ += negated ? 2 : 1;
        VT_CHECK(ExpectSymbol("("));
        VT_CHECK(ExprList());
        VT_CHECK(ExpectSymbol(")"));
        continue;
      }
      if (op.Is("BETWEEN")) {
        k_ += negated ? 2 : 1;
        // The bounds are read one level below AND. With Expr, "a BETWEEN 1 AND 2" would take "1
        // AND 2" as the lower bound and find no AND afterwards.
        VT_CHECK(Additive());
        VT_CHECK(Expect("AND"));
        VT_CHECK(Additive());
        continue;
      }
      if (op.Is("LIKE") || (op.Is("ILIKE") && mayBe(rules_, Dialect::Postgres))) {
        k_ += negated ? 2 : 1;
        VT_CHECK(Additive());
        if (Peek().Is("ESCAPE")) {
          ++k_;
          VT_CHECK(Additive());
        }
        continue;
      }
      return {};
    }
  }
  Status Additive() {
    VT_CHECK(Multiplicative());
    while (Peek().IsSymbol("+") || Peek().IsSymbol("-") || Peek().IsSymbol("||")) {
      ++k_;
      VT_CHECK(Multiplicative());
    }
    return {};
  }
  Status Multiplicative() {
    VT_CHECK(Unary());
    while (Peek().IsSymbol("*") || Peek().IsSymbol("/") || Peek().IsSymbol("%")) {
      ++k_;
      VT_CHECK(Unary());
    }
    return {};
  }
  Status Unary() {
    if (Peek().IsSymbol("-") || Peek().IsSymbol("+")) {
      ++k_;
      // A chain of signs recurses without passing through Expr, so it has to count towards the
      // same limit itself.
      if (++nesting_ > 200) return Fail(NewError("it nests expressions too deeply"));
      Status st = Unary();
      --nesting_;
      return st;
    }
    VT_CHECK(Primary());
    // A loop, because casts can be chained, as in a::text::int.
    while (Peek().IsSymbol("::")) {
      ++k_;
      VT_CHECK(Type());
    }
    return {};
  }

  Status Type() {
    if (Peek().kind != strictToken::Word || !oneOf(Peek().text, kTypeWords)) return Unexpected();
    ++k_;
    // The second word is optional and is not checked against the first.
    if (Peek().kind == strictToken::Word && oneOf(Peek().text, kTypeSecondWords)) ++k_;
    if (Peek().IsSymbol("(")) {
      ++k_;
      VT_CHECK(Count());
      // Covers a length as in VARCHAR(20) and a precision with a scale as in NUMERIC(10, 2).
      if (Peek().IsSymbol(",")) {
        ++k_;
        VT_CHECK(Count());
      }
      VT_CHECK(ExpectSymbol(")"));
    }
    return {};
  }

  // The clause is taken from the parser's current state, so arguments of functions belong to the
  // clause the call stands in.
  void Column(std::string column, std::string qualifier, bool whole_row) {
    out_.columns.push_back({std::move(column), std::move(qualifier), clause_, whole_row});
  }

  // Must be called with k_ on the opening parenthesis. The name is only recorded here;
  // parseStrictSQL compares it with the allowed list once the whole statement has been read.
  Status Call(std::string name) {
    out_.functions.push_back(name);
    ++k_;  // "("
    // The star as sole argument belongs to count; any other function with it is refused.
    if (Peek().IsSymbol("*") && Peek(1).IsSymbol(")")) {
      if (name != "count") return Unexpected();
      k_ += 2;
    } else if (name == "extract") {
      // In extract(YEAR FROM ts) the first word is a keyword of the function and must not be
      // recorded as a column.
      if (Peek().kind != strictToken::Word) return Unexpected();
      ++k_;
      VT_CHECK(Expect("FROM"));
      VT_CHECK(Expr());
      VT_CHECK(ExpectSymbol(")"));
    } else if (Peek().IsSymbol(")")) {
      ++k_;
    } else {
      if (Peek().Is("DISTINCT")) ++k_;
      VT_CHECK(ExprList());
      VT_CHECK(ExpectSymbol(")"));
    }
    if (Peek().Is("FILTER") && !is(rules_, Dialect::MySQL)) {
      ++k_;
      VT_CHECK(ExpectSymbol("("));
      VT_CHECK(Expect("WHERE"));
      VT_CHECK(Expr());
      VT_CHECK(ExpectSymbol(")"));
    }
    // Accepts a partition and an order inside parentheses. A named window or a frame such as ROWS
    // BETWEEN does not fit and is refused.
    if (Peek().Is("OVER")) {
      ++k_;
      VT_CHECK(ExpectSymbol("("));
      if (Peek().Is("PARTITION")) {
        ++k_;
        VT_CHECK(Expect("BY"));
        VT_CHECK(ExprList());
      }
      if (Peek().Is("ORDER")) {
        ++k_;
        VT_CHECK(Expect("BY"));
        VT_CHECK(OrderList());
      }
      VT_CHECK(ExpectSymbol(")"));
    }
    return {};
  }

  Status Primary() {
    const strictToken& t = Peek();
    if (AtEnd()) return Unexpected();
    if (t.kind == strictToken::Number || t.kind == strictToken::String || t.kind == strictToken::Param) {
      ++k_;
      return {};
    }
    if (t.IsSymbol("(")) {
      ++k_;
      // One expression is expected, so a row value like (a, b) fails at the comma.
      VT_CHECK(Expr());
      return ExpectSymbol(")");
    }
    if (t.kind == strictToken::Word) {
      if (t.text == "NULL" || t.text == "TRUE" || t.text == "FALSE" || oneOf(t.text, kNiladic)) {
        ++k_;
        return {};
      }
      // The word is a typed literal only when a text follows it. In other places date may be a
      // column or a function and goes on to the name handling below.
      if ((t.text == "DATE" || t.text == "TIME" || t.text == "TIMESTAMP") && Peek(1).kind == strictToken::String) {
        k_ += 2;
        return {};
      }
      if (t.text == "CASE") {
        ++k_;
        // The operand of "CASE x WHEN 1 ..." is optional. At least one WHEN must follow in either
        // form.
        if (!Peek().Is("WHEN")) VT_CHECK(Expr());
        if (!Peek().Is("WHEN")) return Unexpected();
        while (Peek().Is("WHEN")) {
          ++k_;
          VT_CHECK(Expr());
          VT_CHECK(Expect("THEN"));
          VT_CHECK(Expr());
        }
        if (Peek().Is("ELSE")) {
          ++k_;
          VT_CHECK(Expr());
        }
        return Expect("END");
      }
      if (t.text == "CAST" && Peek(1).IsSymbol("(")) {
        k_ += 2;
        VT_CHECK(Expr());
        VT_CHECK(Expect("AS"));
        VT_CHECK(Type());
        return ExpectSymbol(")");
      }
      if (t.text == "EXTRACT" && Peek(1).IsSymbol("(")) {
        // Moves to the parenthesis, where Call expects to start.
        ++k_;
        return Call("extract");
      }
    }
    // Both words are reserved for joins, so IsNameToken rejects them. The parenthesis shows that a
    // function is meant, as in left(phone, 3).
    const bool call_word = t.kind == strictToken::Word && (t.text == "LEFT" || t.text == "RIGHT") && Peek(1).IsSymbol("(");
    if (!IsNameToken(t) && !call_word) return Unexpected();
    std::string first = NameOf(t);
    if (Peek(1).IsSymbol("(")) {
      ++k_;
      return Call(first);
    }
    ++k_;
    if (Peek().IsSymbol(".")) {
      if (Peek(1).IsSymbol("*")) {
        k_ += 2;
        // A qualified star inside an expression, as in count(s.*), reads the whole row and is
        // recorded as such.
        Column("*", first, true);
        return {};
      }
      if (!IsNameToken(Peek(1))) return Unexpected();
      std::string second = NameOf(Peek(1));
      k_ += 2;
      // Refuses a third name part and calls with a schema such as public.f(x), whose function
      // could not be compared with the list by its bare name.
      if (Peek().IsSymbol(".") || Peek().IsSymbol("(")) return Unexpected();
      Column(second, first, false);
      return {};
    }
    Column(first, "", false);
    return {};
  }

  const std::vector<strictToken>& tk_;
  sqlDialectRules rules_;
  sqlReading& out_;
  // Index of the next unread token; it never moves back.
  size_t k_ = 0;
  int nesting_ = 0;
  sqlClause clause_ = sqlClause::Select;
};

}  // namespace

// Gives common unsupported forms a precise reason before the parser, which would refuse them with
// a general one. WITH passes the first test merely to get its own message in the second.
Status checkStrictShape(const std::vector<strictToken>& tk) {
  if (tk.empty() || !(tk.front().Is("SELECT") || tk.front().Is("WITH")))
    return Fail(NewError("it does not begin with SELECT or WITH"));
  if (tk.front().Is("WITH")) return Fail(NewError("it has a common table expression"));
  for (const auto& t : tk) {
    if (t.Is("UNION") || t.Is("INTERSECT") || t.Is("EXCEPT") || t.Is("MINUS")) return Fail(NewError("it has a set operation"));
  }
  for (const auto& t : tk) {
    if (t.Is("INTO")) return Fail(NewError("it is a SELECT ... INTO"));
  }
  int selects = 0;
  // The leading SELECT counts as one, so any further SELECT, TABLE or VALUES means a nested query.
  for (const auto& t : tk) selects += t.Is("SELECT") || t.Is("TABLE") || t.Is("VALUES");
  if (selects > 1) return Fail(NewError("it has a subquery"));
  return {};
}

// Doubles the quote character, so it's becomes 'it''s'. For MySQL a backslash is doubled too,
// since it would otherwise escape the character after it. The same function serves texts and
// names, depending on the quote passed.
std::string quoteSQL(std::string_view text, char quote, db::Dialect dialect) {
  const bool backslash = dialect == Dialect::MySQL;
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    if (c == quote || (backslash && c == '\\')) out += c;
    out += c;
  }
  out += quote;
  return out;
}

// The tokens must come from this text or from a longer one that begins with it; those ending
// beyond sql are passed over. Marks are numbered from 1, so "a = ? AND b = ?" can become "a = $1
// AND b = $2". A question mark inside a text literal is part of a String token and stays.
std::string replacePlaceholders(std::string_view sql, const std::vector<strictToken>& tokens,
                                const std::function<std::string(size_t n)>& mark) {
  std::string out;
  out.reserve(sql.size() + 8);
  size_t copied = 0, n = 0;
  for (const auto& t : tokens) {
    if (t.kind != strictToken::Param || t.end > sql.size()) continue;
    out.append(sql.substr(copied, t.begin - copied));
    out += mark(++n);
    copied = t.end;
  }
  out.append(sql.substr(copied));
  return out;
}

// Finds the FROM that opens the table list without parsing. The one in extract(YEAR FROM ts) has
// depth 1, and the one in IS DISTINCT FROM follows DISTINCT; both are passed over. Starting at 1
// keeps tk[k - 1] in range.
size_t findBlockFrom(const std::vector<strictToken>& tk) {
  for (size_t k = 1; k < tk.size(); ++k) {
    if (tk[k].Is("FROM") && tk[k].depth == 0 && !tk[k - 1].Is("DISTINCT")) return k;
  }
  return sqlReading::none;
}

// Runs the three stages in order and returns the first refusal, so a quoting problem is reported
// ahead of a subquery.
Result<sqlReading> readStrictSQL(std::string_view sql, sqlDialectRules rules) {
  VT_TRY(auto tokens, lexStrictSQL(sql, rules));
  VT_CHECK(checkStrictShape(tokens));
  return parseStrictSQL(tokens, rules);
}

Result<sqlReading> parseStrictSQL(const std::vector<strictToken>& tk, sqlDialectRules rules) {
  sqlReading out;
  out.columns.reserve(tk.size() / 2 + 1);
  out.items.reserve(8);
  strictParser parser(tk, rules, out);
  VT_CHECK(parser.Statement());
  for (const auto& f : out.functions) {
    // extract is part of the grammar with its own argument form and stands in no function list,
    // hence the exception.
    if (f != "extract" && !isAllowedFunction(f, rules))
      return Fail(NewError("it calls a function outside the allowed list: " + f));
  }
  // A bare name that is a table or its alias reads the whole row (PostgreSQL);
  // q.f with f a function of rows is f(q) when q has no column f.
  for (auto& c : out.columns) {
    // In "SELECT s FROM staff s" the bare s names the table and is marked as a whole row. This
    // waits until the parse is over, because the select list is read before the tables are known.
    // A qualified name goes to the other branch, which refuses s.row_to_json.
    if (c.qualifier.empty() && mayBe(rules, Dialect::Postgres)) {
      for (const auto& t : out.tables) {
        if (c.column == (t.alias.empty() ? t.name : t.alias) || c.column == t.name) c.whole_row = true;
      }
    } else if (mayBe(rules, Dialect::Postgres) && oneOf(c.column, kRowTakingNames)) {
      return Fail(NewError("it names a column that PostgreSQL reads as a function of the whole row: " + c.column));
    }
  }
  return out;
}

}  // namespace vantri::auth
