// Reading a SQL statement far enough to tell code from quoted text and
// comments, and to see its shape, without a grammar.
//
// The same text reads differently on different databases: a backslash
// escapes a quote in MySQL but not in SQLite, "$$" opens a string in
// PostgreSQL only, "#" starts a comment in MySQL only. The statement is read
// under each set of rules; the guard looks at every byte that is code under
// any of them. The rewrites read statements strictly (sql_strict.h).
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantri::auth {

// One set of quoting and comment rules.
enum class sqlQuoting {
  Standard,  // '' and "" with doubled quotes, `name` and [name]; -- and /* */ (SQLite, ANSI)
  Postgres,  // '' and "" with doubled quotes, E'\'' escapes, $tag$...$tag$; -- and nested /* */
  MySQL,     // '' and "" with doubled quotes and backslash escapes, `name`; #, "-- " and /* */
};

// What a byte of the statement is under one set of rules.
enum class sqlByteClass : uint8_t { Code, Quoted, Bracketed, Comment };

// A run of bytes of one class; `open` is the byte that opened a quoted run.
struct sqlSpan {
  size_t begin = 0;
  size_t end = 0;
  sqlByteClass cls = sqlByteClass::Code;
  char open = 0;
};

// The runs of quoted text, bracketed names and comments, in text order.
// Text that is not in a run is code; a quote or comment that is never closed
// leaves the rest of the text as code.
std::vector<sqlSpan> scanSQL(std::string_view sql, sqlQuoting quoting);

struct sqlToken {
  enum Kind { Word, Name, String, Number, Symbol };
  Kind kind = Symbol;
  size_t begin = 0;
  size_t end = 0;
  // Word: the word in upper case; Name: the quoted name without its quotes,
  // in lower case; String, Number, Symbol: the text as written.
  std::string text;
  // Parentheses open before the token (for ")" after it closes).
  int depth = 0;

  bool Is(std::string_view upper_word) const { return kind == Word && text == upper_word; }
  bool IsSymbol(char c) const { return kind == Symbol && text.size() == 1 && text[0] == c; }
};

// A table read by the FROM clause of a statement, in lower case.
struct sqlTableRef {
  std::string name;    // without schema
  std::string schema;  // empty when not written
  std::string alias;   // empty when none
};

// A statement as read for the guard and the rewrites.
struct sqlStatement {
  // Every byte that is quoted under every set of rules replaced by a blank,
  // vertical tabs as blanks; the same length as the text.
  std::string guard_view;
  // Under the standard rules: quoted and bracketed bytes replaced by 0x01
  // (neither blank nor word), vertical tabs as blanks.
  std::string structure;
  // Open parentheses before each byte of `structure`.
  std::vector<int> depth;
  // The tokens of the code under the standard rules (comments left out).
  std::vector<sqlToken> tokens;

  bool has_comment = false;      // a comment under any set of rules
  bool ambiguous = false;        // the rules disagree on where quoted text ends
  bool more_statements = false;  // a ";" that is not the last token
  bool starts_with_with = false;
  bool set_operation = false;    // UNION, INTERSECT, EXCEPT or MINUS
  bool into = false;
  int select_blocks = 0;         // SELECT and TABLE keywords
  bool from_clause = false;      // a FROM at the depth of the first SELECT
  size_t from_token = 0;         // index of that FROM in `tokens`
  std::vector<sqlTableRef> tables;  // of that FROM clause
  // Every word and quoted name of the code, in lower case.
  std::set<std::string> names;
};

sqlStatement readSQL(std::string_view sql);
// Only the guard_view of readSQL.
std::string sqlGuardView(std::string_view sql);
// The same from the spans of scanSQL under the Standard, Postgres and MySQL rules, in that order.
std::string sqlGuardView(std::string_view sql, const std::array<std::vector<sqlSpan>, 3>& readings);

// ASCII white space, vertical tab included.
bool isSQLSpace(char c);

}  // namespace vantri::auth
