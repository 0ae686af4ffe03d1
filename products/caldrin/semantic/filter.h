// The filter grammar of object queries: leaf conditions on one field and
// and/or/not combinations nested at most three levels deep. Values never
// enter the SQL text; each becomes a "?" argument.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/semantic/mapper.h"

namespace vantri::caldrin::semantic {

using Op = std::string;

struct Filter;
// No value, a plain value, the children of and/or, or the child of not.
using FilterValue = std::variant<std::monostate, Json, std::vector<Filter>, std::shared_ptr<const Filter>>;

struct Filter {
  std::string Field;
  semantic::Op Op;
  FilterValue Value;
};

// Decodes one filter object (and its children).
Result<Filter> FilterFromJson(const Json& j);
Result<std::vector<Filter>> FiltersFromJson(const Json& j);
Json ToJson(const Filter& f);

// Arguments are bound to the "?" placeholders in text order.
using QueryArgs = std::vector<Json>;

struct SQLCondition {
  std::string sql;
  QueryArgs args;
};

using FieldResolver = std::function<Result<ResolvedField>(const std::string& field)>;

inline constexpr int kMaxFilterDepth = 3;

// Numbers keep their width: signed 64 bits, else unsigned 64 bits, else a
// float. Lists are coerced element by element.
Json coerceFilterValue(const Json& v);
// The elements of a list value.
std::optional<std::vector<Json>> toAnySlice(const Json& v);

// The plain text form of a value: a text itself, empty for null, the
// shortest float, else its JSON text (LIKE patterns, row identities).
std::string PlainText(const Json& v);

Result<SQLCondition> translateFilter(const ResolvedField& f, const Filter& filter);
// depth is 1 for a top-level filter.
Result<SQLCondition> translateNestedFilter(const FieldResolver& resolve, const Filter& filter, int depth);

}  // namespace vantri::caldrin::semantic
