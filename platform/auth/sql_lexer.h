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

// Every byte that is quoted under every set of rules replaced by a blank,
// vertical tabs as blanks; the same length as the text.
std::string sqlGuardView(std::string_view sql);
// The same from the spans of scanSQL under the Standard, Postgres and MySQL rules, in that order.
std::string sqlGuardView(std::string_view sql, const std::array<std::vector<sqlSpan>, 3>& readings);

// ASCII white space, vertical tab included.
bool isSQLSpace(char c);

}  // namespace vantri::auth
