// The SQL guard: admits one read-only statement that begins with SELECT or
// WITH, without comments, writing keywords or a second statement.
//
//   VT_TRY(auto sql, auth::validateAndRebuildSQLQuery(text));  // trimmed, no trailing ";"
//
// Every refusal is a plain error: "SQL query is empty or only whitespace" or
// "forbidden SQL operation detected: <what>".
#pragma once

#include <string>
#include <string_view>

#include "platform/ierr/error.h"

namespace vantri::auth {

// The statement trimmed and without its one trailing ";", or the refusal.
// Keywords and symbols are looked for in the code only, where a byte counts
// as code when any of the databases' quoting rules reads it as code.
Result<std::string> validateAndRebuildSQLQuery(std::string_view sql);

// The text with every byte that is quoted under all quoting rules blanked;
// same length as the text.
std::string stripSQLQuotes(std::string_view sql);

// True when the text in capital letters begins with SELECT or WITH.
bool beginsWithSelectOrWith(std::string_view sql);

}  // namespace vantri::auth
