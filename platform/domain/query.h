// The rows of a query.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace vantri::domain {

struct QueryResult {
  std::vector<std::string> Columns;  // in result order
  // One list of values per row, in the order of Columns; absent (null in
  // JSON) when the statement yielded no row.
  std::optional<std::vector<std::vector<Json>>> Rows;
  // Fields whose values an overlay of pending edits replaced; key left out when empty.
  std::vector<std::string> EditedFields;
  // The table column each result column comes from, as the database names
  // it ("email" for "SELECT email AS contact"); empty where unknown or for
  // an expression, and empty as a whole when the driver reported none. Not
  // part of the JSON.
  std::vector<std::string> OriginColumns{};
};
Json ToJson(const QueryResult& r);

}  // namespace vantri::domain
