// Masking of query results by the registered sensitive columns.
//
//   auto [masked, count] = ApplyColumnMasking(res.Columns, *res.Rows, records, origins);
//
// A result column is masked when its name, or the name of the table column
// it comes from as the driver reports it (origins, same positions as the
// columns; empty where unknown), equals a registered column name, trimmed
// and without regard to case. So "SELECT email AS contact" is masked where
// the driver names the origin; an expression over a sensitive column has
// no origin and is not.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "platform/model/ai_retrieval.h"

namespace vantri::ostrel::security {

// Whether any row was changed, and how many rows were.
std::pair<bool, int> ApplyColumnMasking(const std::vector<std::string>& columns, std::vector<std::vector<Json>>& rows,
                                        const std::vector<model::SensitiveColumn>& records,
                                        const std::vector<std::string>& origins = {});

// The cell under the method (hash, nullify, tokenize, full_mask,
// partial_mask in any case; any other method leaves the value). A null
// cell stays null.
Json maskCellValue(const Json& value, const std::string& method);

// Both null: false; one null: true; otherwise whether the text forms differ.
bool cellChanged(const Json& before, const Json& after);

// The plain text of a cell: text as it is, numbers in decimal, booleans as
// "true"/"false", anything else as compact JSON.
std::string cellText(const Json& value);

}  // namespace vantri::ostrel::security
