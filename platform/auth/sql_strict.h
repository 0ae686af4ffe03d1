// The strict reading of a statement: one SELECT block read by an allow-list
// grammar under the rules of the database it runs on, with every table,
// column and function it reads. The rewrites run only on statements that
// read this way; anything else is refused with the reason.
//
//   VT_TRY(sqlReading r, readStrictSQL(sql, db::Dialect::Postgres));
//   for (const auto& t : r.tables) ...   // every table the statement reads
//
// The grammar: SELECT [DISTINCT|ALL] items [FROM tables and joins with ON]
// [WHERE] [GROUP BY] [HAVING] [ORDER BY] [LIMIT/OFFSET/FETCH FIRST], with
// literals, columns, operators, CASE, casts, IN lists, BETWEEN, LIKE, IS,
// and calls of the dialect's listed functions (aggregates, string, number,
// date and time, conditional), windows with PARTITION BY / ORDER BY only.
// A bound "?" placeholder stands for one value wherever a literal may, and
// for the count of LIMIT, OFFSET and FETCH. On MySQL a double-quoted text
// right after AS is the alias it names there. No subquery, common table
// expression, set operation, comment, array, bracket, escape or prefixed
// literal; no catalogue table.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::auth {

// Dialect of a reading; no value reads under the rules of every database at once.
using sqlDialectRules = std::optional<db::Dialect>;

struct strictToken {
  enum Kind { Word, Name, String, Number, Symbol, Param };
  Kind kind = Symbol;
  size_t begin = 0;
  size_t end = 0;
  // Word: upper case; Name: the quoted name unquoted, lower case; Param: "?";
  // else as written.
  std::string text;
  int depth = 0;  // parentheses open before the token
  bool reserved = false;  // a Word that is never a column or an alias

  bool Is(std::string_view upper_word) const { return kind == Word && text == upper_word; }
  bool IsSymbol(std::string_view s) const { return kind == Symbol && text == s; }
};

enum class sqlClause { Select, From, Where, GroupBy, Having, OrderBy, Limit };

struct strictTable {
  std::string name;    // lower case, without schema
  std::string schema;  // lower case, empty when not written
  std::string alias;   // lower case, empty when none
};

struct strictColumn {
  std::string column;     // lower case; "*" for q.* inside an expression
  std::string qualifier;  // lower case, empty when none
  sqlClause clause = sqlClause::Select;
  bool whole_row = false;  // q.*, or a bare name that is a table or its alias
  bool order_item = false;  // an unqualified name that is a whole ORDER BY item (may name a select alias)
};

struct strictItem {
  size_t begin = 0;  // bytes of the item in the text, alias included
  size_t end = 0;
  size_t first_column = 0;  // its columns in sqlReading::columns
  size_t last_column = 0;
  bool star = false;  // * or q.*
  std::string alias;  // lower case, empty when none is written
};

// Token positions refer to the tokens the statement was read from.
struct sqlReading {
  std::vector<strictTable> tables;
  std::vector<strictColumn> columns;
  std::vector<std::string> functions;  // lower case, as called
  std::vector<strictItem> items;
  size_t select_token = 0;
  static constexpr size_t none = static_cast<size_t>(-1);
  size_t from_token = none;   // FROM of the block
  size_t where_token = none;  // WHERE of the block
  size_t tail_token = none;   // first GROUP/HAVING/ORDER/LIMIT/OFFSET/FETCH after FROM
  size_t end = 0;             // end of the statement before a trailing ";"
};

// The tokens of a statement when it lexes the same way under the rules, or
// the reason it does not. Checks in this order: comments, quoting that reads
// differently on some database (backslashes in literals, prefixed literals,
// dollar quotes, quotes the dialect reads otherwise), control bytes, a second
// statement, braces, characters outside the grammar.
Result<std::vector<strictToken>> lexStrictSQL(std::string_view sql, sqlDialectRules rules);

// Shapes outside the grammar seen from the tokens alone: not beginning with
// SELECT, a common table expression, a set operation, SELECT ... INTO, a
// second SELECT.
Status checkStrictShape(const std::vector<strictToken>& tokens);

// The tokens read by the grammar; the error's text is the reason ("it has a
// subquery", "it calls a function outside the allowed list: pg_sleep", ...).
Result<sqlReading> parseStrictSQL(const std::vector<strictToken>& tokens, sqlDialectRules rules);

// lexStrictSQL, checkStrictShape and parseStrictSQL in turn.
Result<sqlReading> readStrictSQL(std::string_view sql, sqlDialectRules rules);

// The first FROM of the statement's own block (not IS DISTINCT FROM, not
// inside parentheses), or sqlReading::none.
size_t findBlockFrom(const std::vector<strictToken>& tokens);

// Functions a statement may call on the dialect (lower case); without a
// dialect, those of any.
bool isAllowedFunction(std::string_view lower_name, sqlDialectRules rules);

// The statement with its n-th "?" placeholder (a Param token of `tokens`,
// read from it) replaced by `mark(n)`, n counted from 1.
std::string replacePlaceholders(std::string_view sql, const std::vector<strictToken>& tokens,
                                const std::function<std::string(size_t n)>& mark);

// `text` between `quote` marks (' for a text, " for a name), each mark
// inside doubled, and each backslash doubled too on MySQL, which reads it as
// an escape there.
std::string quoteSQL(std::string_view text, char quote, db::Dialect dialect);

// Tables of the catalogue and statistics (pg_stats, sqlite_master,
// information_schema.columns, mysql.user, ...).
bool isCatalogueTable(std::string_view schema, std::string_view name);

}  // namespace vantri::auth
