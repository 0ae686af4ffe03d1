// The node catalogue: a fixed description of the nine node types and their
// settings, served to the workflow editor. Nothing validates against it.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace vantri::ostrel::workflow {

struct ConfigField {
  std::string Name;
  std::string Type;  // "string", "number", "object" or "string_array"
  std::string Description;
  bool Required = false;
  Json Default;  // null: no default (left out of the JSON)
};

struct NodeTypeInfo {
  std::string Type;
  std::string Name;
  std::string Category;
  std::string Description;
  std::vector<ConfigField> ConfigFields;
};

// A new list of the nine entries on every call.
std::vector<NodeTypeInfo> NodeTypes();

// {"name","type","description","required"[,"default"]}.
Json ToJson(const ConfigField& field);
// {"type","name","category","description","config_fields"}.
Json ToJson(const NodeTypeInfo& info);
// The list as a JSON array.
Json NodeTypesJson(const std::vector<NodeTypeInfo>& types);

}  // namespace vantri::ostrel::workflow
