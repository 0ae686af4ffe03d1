// The closed set of property value types, their catalogue, the parser of
// free type names, the readers of a constraints document and the normaliser
// that upgrades loosely typed stored properties.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::ontology {

using ValueType = std::string;

// The 13 value types in their fixed order.
const std::vector<std::string>& ValueTypeOrder();
// ValueTypeOrder joined by "/".
const std::string& ValueTypeList();
// Exactly one of the 13 names (case-sensitive).
bool IsValidDataType(std::string_view t);

// A canonical name, an alias or an array form; see the error texts.
Result<ValueType> ParseValueType(std::string_view s);

struct ValueTypeInfo {
  std::string type, label, description, sql_type, sql_type_pg;
  std::vector<std::string> validate_rules;
  std::string element_type;  // omitted when empty
};
Json ToJson(const ValueTypeInfo& v);
std::vector<ValueTypeInfo> ValueTypeCatalog();

// The trimmed non-blank "unit" text of a constraints object.
std::optional<std::string> unitFromConstraints(std::string_view constraints);
// The integer part of a numeric "precision".
std::optional<int64_t> precisionFromConstraints(std::string_view constraints);

struct Upgrade {
  std::string new_type, reason;  // both empty: none
};
Upgrade suggestUpgrade(const OntologyProperty& p);

struct NormalizeDiff {
  uint64_t property_id = 0;
  std::string object_type_name, property_name, old_type, new_type, reason;
};
struct NormalizeResult {
  bool dry_run = true;
  std::vector<NormalizeDiff> diff;
  int64_t applied = 0;
};
Json ToJson(const NormalizeResult& r);

// The result is returned together with an error when one stopped the work.
std::pair<NormalizeResult, Error> NormalizePropertyValueTypes(const ctx::Context& ctx, const db::Database* db,
                                                              bool dry_run);

}  // namespace vantri::caldrin::ontology
