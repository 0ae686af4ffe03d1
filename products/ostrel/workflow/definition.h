// Workflow documents and trigger configurations: reading, validation,
// topological order and event filters. Pure functions, safe from any task.
//
//   VT_TRY(auto spec, ParseDefinition(row.definition_json));
//   VT_CHECK(spec.Validate(registry.get()));
//   VT_TRY(auto trig, ParseTriggerConfig(row.trigger_config_json));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::workflow {

class Registry;

// Nodes per workflow document; a document with more is refused and a run
// of one fails.
inline constexpr size_t kMaxNodes = 500;

struct NodeSpec {
  std::string ID;
  std::string Type;
  Json Config;  // object, or null when absent; numbers kept exact
};

struct EdgeSpec {
  std::string From;
  std::string To;
};

// The position in a document of each id's first node.
class NodeIndex {
 public:
  explicit NodeIndex(const std::vector<NodeSpec>& nodes);
  // The position of the first node with this id, or none.
  std::optional<size_t> Find(std::string_view id) const;

 private:
  std::vector<std::pair<std::string_view, size_t>> sorted_;  // by id
};

struct WorkflowSpec {
  std::vector<NodeSpec> Nodes;
  std::vector<EdgeSpec> Edges;

  // Null, or the first violation: node ids and types in document order,
  // then edge ends, then cycles. A null registry fails ("节点注册表为空").
  Status Validate(const Registry* registry) const;
  // Null, or "超过上限..." for more than kMaxNodes nodes.
  Status CheckNodeCount() const;
  // Node ids in the order the engine considers them (Kahn), or the cycle
  // error.
  Result<std::vector<std::string>> TopoOrder() const;
  // The same order as positions in Nodes (of each id's first node).
  Result<std::vector<size_t>> TopoOrderPositions() const;
  Result<std::vector<size_t>> TopoOrderPositions(const NodeIndex& index) const;
};

// Reads a stored workflow document; numbers keep their decimal text and
// only the first JSON value of the text is read.
Result<WorkflowSpec> ParseDefinition(std::string_view text);

struct EventFilter {
  std::vector<std::string> ObjectTypes;  // "object_types"
  std::vector<std::string> ActionNames;  // "action_names"

  // Exact comparisons; an empty list places no condition.
  bool MatchesEvent(std::string_view object_type, std::string_view action_name) const;
};

struct TriggerConfig {
  std::string Type = "manual";  // "manual", "cron", "webhook" or "event"
  std::string Cron;
  std::string Path;
  std::string Timezone;
  std::optional<EventFilter> Filters;

  // Type "cron" with an expression that is not blank.
  bool isCronTrigger() const;
  // Type "webhook" with a path that is not blank.
  bool isWebhookTrigger() const;
};

// An absent filter matches every event.
bool MatchesEvent(const std::optional<EventFilter>& filter, std::string_view object_type,
                  std::string_view action_name);

// Reads a stored trigger configuration (blank text: manual); the "secret"
// member is not part of the record.
Result<TriggerConfig> ParseTriggerConfig(std::string_view text);

// {"object_types"?, "action_names"?}: empty lists left out.
Json ToJson(const EventFilter& filter);
// {"type","cron","path","timezone","filters"?}.
Json ToJson(const TriggerConfig& config);

}  // namespace vantri::ostrel::workflow
