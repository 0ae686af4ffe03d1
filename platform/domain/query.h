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
};
Json ToJson(const QueryResult& r);

}  // namespace vantri::domain
