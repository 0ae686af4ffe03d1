// Masking of query results by the registered sensitive columns.
//
//   VT_TRY(auto plan, PlanStatementMasking(sql, db::Dialect::Postgres, records));
//   ... run plan.sql ...
//   auto [masked, count] = ApplyColumnMasking(res.Columns, *res.Rows, records, origins, key);
//
// Before a statement runs (PlanStatementMasking), while any sensitive column
// is registered: the statement must pass the strict reading (sql_strict.h)
// and, on the source (PlanStatementMaskingOn), read plain tables only (a
// view may show a sensitive column under any name or expression);
// a select item that mentions a sensitive column in any form but the bare
// column is replaced by its mask as a whole (the value is never computed),
// or refused where the method would still tell the value (hash,
// partial_mask); a sensitive column anywhere outside the select list, an
// alias of such an item used there or again in the select list (a window
// may order by it), a position in GROUP BY or ORDER BY and
// a whole-row reference are refused.
//
// After it runs (ApplyColumnMasking): a result column is masked when its
// name, or the name of the table column it comes from as the driver reports
// it (origins, same positions as the columns; empty where unknown), equals
// a registered column name, trimmed and without regard to case. So
// "SELECT email AS contact" and "SELECT *" are masked by the origin. A name
// registered on several tables takes the strictest of their methods.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/model/ai_retrieval.h"

namespace vantri::ostrel::security {

// The purpose name of the key of the hash method (crypto::DeriveSubkey of
// the master key).
inline constexpr std::string_view kMaskHashKeyPurpose = "ostrel sensitive-column hash";

// Whether any row was changed, and how many rows were. `hash_key` keys the
// hash method. `item_methods` (StatementMasking::item_methods) masks by
// position too, when the result has exactly that many columns: an origin
// the driver could not tell does not unmask an aliased column.
std::pair<bool, int> ApplyColumnMasking(const std::vector<std::string>& columns, std::vector<std::vector<Json>>& rows,
                                        const std::vector<model::SensitiveColumn>& records,
                                        const std::vector<std::string>& origins = {},
                                        std::span<const std::uint8_t> hash_key = {},
                                        const std::vector<std::string>& item_methods = {});

// The statement to run in place of one, for the registered columns.
struct StatementMasking {
  std::string sql;       // the statement with its masked items replaced
  bool touches = false;  // it reads a sensitive column, or * (which may)
  int masked_items = 0;  // select items replaced by their mask
  // Per select item, the method of the bare sensitive column it is, else
  // empty; no entries when the statement has a * item.
  std::vector<std::string> item_methods;
};
// The statement unchanged when no column is registered; SECURITY_SERVICE_ERROR
// with the reason when it would show a sensitive value past its mask.
Result<StatementMasking> PlanStatementMasking(std::string_view sql, db::Dialect dialect,
                                              const std::vector<model::SensitiveColumn>& records);
// The same, refused too when a table it reads is no plain table of
// `source` (auth::confirmPlainTables).
Result<StatementMasking> PlanStatementMaskingOn(const ctx::Context& c, const db::Session& source, std::string_view sql,
                                                db::Dialect dialect, const std::vector<model::SensitiveColumn>& records);

// The cell under the method (hash, nullify, tokenize, full_mask,
// partial_mask in any case; any other method leaves the value). A null
// cell stays null. hash: HMAC-SHA-256 of the text form under `hash_key`,
// as 64 lower-case hexadecimal digits.
Json maskCellValue(const Json& value, const std::string& method, std::span<const std::uint8_t> hash_key = {});

// Both null: false; one null: true; otherwise whether the text forms differ.
bool cellChanged(const Json& before, const Json& after);

// The plain text of a cell: text as it is, numbers in decimal, booleans as
// "true"/"false", anything else as compact JSON.
std::string cellText(const Json& value);

}  // namespace vantri::ostrel::security
