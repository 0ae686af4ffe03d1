// Row- and column-level rewriting of one SELECT statement.
//
// Row level: the conditions of the user's row policies that concern the
// tables the statement reads are added to its WHERE clause, joined by AND.
// Column level: the select list keeps only the allowed columns, and the
// columns named by column policies are hidden, masked or nulled.
//
// Both work on the statement text and fail closed: a statement outside the
// strict reading of sql_strict.h (comments, a second statement, a subquery,
// a common table expression, a set operation, SELECT ... INTO, quoting that
// reads differently on the database, no FROM set off by white space, a
// function outside the list, ...) is refused with an error whenever a
// rewrite would be needed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/auth/sql_strict.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/model/identity.h"

namespace vantri::auth {

// The failure of the column-level rewrite for a user with neither column
// grants nor column policies; callers recognise the text.
inline constexpr std::string_view kNoAllowedColumns = "no allowed columns specified for user";

// One item of a select list.
struct selectColumnRef {
  std::string original;  // the item as written, trimmed
  std::string expr;      // the item without its alias
  std::string alias;     // the alias after AS, or else the column name
  std::string colName;   // the bare column name used for lookups
};

// The MaskConfig JSON of a "mask" policy.
struct maskConfig {
  std::string Type;     // "type": empty or "partial"
  int64_t Start = 0;    // "start": leading characters kept
  int64_t End = 0;      // "end": characters from Start up to End are masked
  std::string Char;     // "char": the mask text, "*" when empty
};

// The condition one row policy rule gives for the user: nothing for an
// empty rule or a rule that became TRUE, "1=0" for FALSE, else "(rule)".
// Every {role} IN ('a', ...) becomes TRUE or FALSE by the user's role
// names; {user_id} becomes the id as a quoted literal. With a dialect the
// literal takes that database's form (quoteSQL).
std::optional<std::string> rowPolicyCondition(std::string_view rule, std::string_view user_id,
                                              const std::vector<std::string>& role_names);
std::optional<std::string> rowPolicyCondition(std::string_view rule, std::string_view user_id,
                                              const std::vector<std::string>& role_names, db::Dialect dialect);

// The statement with the row conditions of the policies added. Answers the
// text unchanged, exactly as received, when no policy gives a condition for
// a table the statement reads (a TargetTable that is empty or "*" means
// every table) or when the statement reads no table.
//
// The statement is read under the rules of `dialect`, the database it runs
// on; without one, under the rules of every database at once. A statement
// that reads a table a policy concerns is rewritten only when the strict
// reading (sql_strict.h) accounts for every table it reads.
Result<std::string> applyRowLevelSecurity(std::string_view sql,
                                          const std::vector<model::RowLevelSecurityPolicy>& policies,
                                          std::string_view user_id, const std::vector<model::Role>& roles);
Result<std::string> applyRowLevelSecurity(std::string_view sql,
                                          const std::vector<model::RowLevelSecurityPolicy>& policies,
                                          std::string_view user_id, const std::vector<model::Role>& roles,
                                          db::Dialect dialect);

// The strict reading of one statement kept between the column and the row
// rewrite: read once when both see the same text under the same rules (the
// column rewrite left it as it was), afresh otherwise.
class sqlReadOnce {
 public:
  // The tokens of `trimmed` (the statement without its surrounding blanks).
  const Result<std::vector<strictToken>>& Tokens(std::string_view trimmed, sqlDialectRules rules);
  // The grammar's reading of those tokens; only after Tokens, and only when they lexed.
  const Result<sqlReading>& Reading();

 private:
  std::string text_;
  sqlDialectRules rules_;
  std::optional<Result<std::vector<strictToken>>> tokens_;
  std::optional<Result<sqlReading>> reading_;
};

// What the rewrites did to one statement, policy by policy.
struct AppliedSQLPolicy {
  std::string level;   // "row" or "column"
  uint64_t id = 0;     // the policy's id
  std::string name;    // the policy's name
  std::string target;  // row: the target table as stored; column: the column
  std::string action;  // row: "filter"; column: "hide", "mask", "nullify", ...
};
struct SQLPolicyReport {
  std::vector<AppliedSQLPolicy> applied;  // each policy once, in the order applied
  bool columns_cut = false;  // select items were dropped for columns that are not granted
  bool confirmed = false;    // the database's own reading of the statement agreed with the strict reading
  bool RowsFiltered() const;
  bool ColumnsChanged() const;
};

// A user's row policies prepared once (per change of them): the table each
// concerns and its condition for the user; policies that give no condition
// are left out.
struct rowPolicySet {
  struct entry {
    bool every = false;  // TargetTable empty or "*"
    std::string name;    // lower case
    std::string schema;  // lower case, empty when not written
    std::string condition;
    // The condition on MySQL when it differs there (the user id holds a
    // backslash); without a dialect such a condition is refused.
    std::string mysql_condition;
    uint64_t id = 0;          // the policy's
    std::string policy_name;  // the policy's
    std::string target;       // TargetTable as stored
  };
  std::vector<entry> entries;
};
rowPolicySet prepareRowPolicies(const std::vector<model::RowLevelSecurityPolicy>& policies,
                                std::string_view user_id, const std::vector<model::Role>& roles);
// applyRowLevelSecurity with the policies prepared.
Result<std::string> applyRowLevelSecurity(std::string_view sql, const rowPolicySet& policies,
                                          sqlDialectRules rules);
// `report`, when given, receives the policies whose condition was added.
Result<std::string> applyRowLevelSecurity(std::string_view sql, const rowPolicySet& policies,
                                          sqlDialectRules rules, sqlReadOnce& once,
                                          SQLPolicyReport* report = nullptr);

// The statement with its select list rewritten; the text unchanged, exactly
// as received, when nothing changes. `allowed_columns` are column names, or
// table.column for a column of that table. Without grants the policies
// alone apply; without grants and policies the answer is kNoAllowedColumns.
// `dialect` "sqlite" (any case) chooses the SQLite form of masks; the
// statement is then read under the rules of every database at once. With a
// db::Dialect the statement is read under that database's rules and masks
// take its form. The statement must pass the strict reading; a column under
// a policy used outside the select list, or a whole row, is refused.
Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    std::string_view dialect);
Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    db::Dialect dialect);
// The same with the reading kept for the row rewrite that follows;
// `report`, when given, receives the policies that changed the select list.
Result<std::string> applyColumnLevelSecurityToQuery(std::string_view sql,
                                                    const std::vector<std::string>& allowed_columns,
                                                    const std::vector<model::ColumnLevelSecurityPolicy>& policies,
                                                    db::Dialect dialect, sqlReadOnce& once,
                                                    SQLPolicyReport* report = nullptr);

selectColumnRef parseSelectColumnRef(std::string_view item);
Status validateSelectAlias(std::string_view alias);

// "hide" 3, "nullify" 2, "mask" 1, anything else 0.
int clsActionRank(std::string_view action);
// One policy per column key (ColumnName trimmed, in lower case), the
// strictest kept; between equal ranks the first met. Policies without a
// column name or an action are left out.
std::map<std::string, model::ColumnLevelSecurityPolicy> buildCLSPolicyMap(
    const std::vector<model::ColumnLevelSecurityPolicy>& policies);

// "sqlite" (any case): substr(x, 1, s) || '***' || substr(x, e + 1); any
// other name: CONCAT(LEFT(x, s), '***', RIGHT(x, LENGTH(x) - e)).
Result<std::string> buildMaskExpression(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                                        std::string_view dialect);
// The form for the database: on PostgreSQL and MySQL the kept tail is never
// negative (RIGHT(x, -n) keeps all but n characters on PostgreSQL), on
// MySQL counted in characters.
Result<std::string> buildMaskExpression(const selectColumnRef& ref, const model::ColumnLevelSecurityPolicy& policy,
                                        db::Dialect dialect);

}  // namespace vantri::auth
