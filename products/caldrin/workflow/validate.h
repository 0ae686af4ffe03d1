// Checks of a workflow definition: the graph (ids, node types, edge ends,
// start and end counts, out-degrees, cycles, reachability) and the settings
// each node type needs. Problems come back as messages; none means valid.
#pragma once

#include <string>
#include <vector>

#include "platform/json/json.h"
#include "products/caldrin/workflow/model.h"

namespace vantri::caldrin::workflow {

// Bounds of a definition, checked when it is saved and when a run starts.
inline constexpr size_t kMaxNodesPerWorkflow = 500;
inline constexpr size_t kMaxAssignmentsPerNode = 100;

bool IsNodeType(std::string_view type);
std::vector<std::string> ValidateDAG(const std::vector<WorkflowNode>& nodes, const std::vector<WorkflowEdge>& edges);
std::vector<std::string> ValidateNodeConfig(const WorkflowNode& node);
std::vector<std::string> ValidateNodeConfigs(const std::vector<WorkflowNode>& nodes);
// Blank and repeated messages (compared trimmed) removed; order kept.
std::vector<std::string> dedupeErrors(const std::vector<std::string>& list);

// A node's settings as an object (empty when absent or not an object).
Json parseConfig(const std::string& raw);
// One setting as text: null/absent empty, texts as they are, booleans
// "true"/"false", numbers as their decimal text.
std::string str(const Json& obj, const std::string& key);

}  // namespace vantri::caldrin::workflow
