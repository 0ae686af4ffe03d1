// The SQL guard: admits one read-only statement that begins with SELECT or
// WITH, without comments, writing keywords, a second statement or a call of
// a function outside the database's list.
//
//   VT_TRY(auto sql, auth::validateAndRebuildSQLQuery(text));  // trimmed, no trailing ";"
//
// Every refusal is a plain error: "SQL query is empty or only whitespace" or
// "forbidden SQL operation detected: <what>".
#pragma once

#include <string>
#include <string_view>

#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::auth {

// The statement trimmed and without its one trailing ";", or the refusal.
// Keywords and symbols are looked for in the code only, where a byte counts
// as code when any of the databases' quoting rules reads it as code. A NUL
// anywhere and other control bytes outside literals are refused, and so is
// every function called that is not on the list of the database the
// statement runs on (sql_strict.h; without a dialect, of any of them).
Result<std::string> validateAndRebuildSQLQuery(std::string_view sql);
Result<std::string> validateAndRebuildSQLQuery(std::string_view sql, db::Dialect dialect);

// The text with every byte that is quoted under all quoting rules blanked;
// same length as the text.
std::string stripSQLQuotes(std::string_view sql);

// True when the text in capital letters begins with SELECT or WITH.
bool beginsWithSelectOrWith(std::string_view sql);

}  // namespace vantri::auth
