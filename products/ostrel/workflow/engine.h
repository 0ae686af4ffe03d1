// The workflow engine: runs one document once, node by node, in the calling
// task. The service fills an ExecutionContext, calls Execute, and reads the
// node states and the run's status from the context afterwards.
//
//   Engine engine(registry, logger);
//   ExecutionContext ec{.ExecutionID = id, ..., .Status = "running", .StartedAt = text::Now()};
//   Status st = engine.Execute(c, spec, ec);   // error: the node that stopped the run
//   for (const auto& node : spec.Nodes) record(ec.NodeStates.at(node.ID));
//
// Bounds of a run (the run fails with a message beginning "超过上限"): the
// document's node count (kMaxNodes), the text that templates render during
// the run, and the size of the variables the run keeps (global variables,
// trigger data and node outputs).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class Registry;

// Text rendered by templates during one engine call, in bytes.
inline constexpr size_t kMaxRunTemplateBytes = size_t{16} << 20;
// Steps of template execution during one engine call (tmpl::kMaxSteps).
inline constexpr size_t kMaxRunTemplateSteps = 10'000'000;
// Size of the variables a run keeps, in bytes of their JSON text.
inline constexpr size_t kMaxRunVariableBytes = size_t{16} << 20;
// Assignments one node makes from its settings (an input mapping's entries).
inline constexpr size_t kMaxAssignmentsPerNode = 100;

// Node states.
inline constexpr std::string_view kNodePending = "pending";
inline constexpr std::string_view kNodeRunning = "running";
inline constexpr std::string_view kNodeCompleted = "completed";
inline constexpr std::string_view kNodeError = "error";
inline constexpr std::string_view kNodeSkipped = "skipped";

struct NodeState {
  std::string NodeID;
  std::string NodeType;
  Json Config;
  std::string Status = std::string(kNodePending);
  NodeOutputPtr Output;  // null: none
  std::string Error;
  int RetryCount = 0;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
  int64_t DurationMS = 0;
};

struct ExecutionContext {
  std::string ExecutionID;
  std::string WorkflowID;
  std::string WorkflowName;
  int64_t WorkflowVersion = 0;
  std::string TriggerType;
  Json TriggerData;  // null when none
  Json GlobalVars;   // null when none
  std::map<std::string, NodeState> NodeStates;  // filled by the engine
  std::string Status = "running";  // "completed" or "failed" after Execute
  Time StartedAt{};
  std::optional<Time> CompletedAt;
  int64_t DurationMS = 0;
  std::string UserID;
  // The opened secrets the nodes must not send to another origin.
  std::vector<std::string> Secrets;
};

struct RunScope {
  // Text rendered so far; past kMaxRunTemplateBytes the run fails.
  size_t template_bytes = 0;
  // Template steps so far; past kMaxRunTemplateSteps the run fails.
  size_t template_steps = 0;
  bool exceeded = false;
  std::string message;  // the "超过上限..." text once exceeded
  // The template data of the node that runs, kept up to date by the engine
  // (the same map buildTemplateData makes from its input, built once per
  // run instead of once per rendering).
  Json template_data;
  bool has_template_data = false;
};

// The walk of one document, made from the document alone: nodes by
// position (the first node of each id counts), the distinct children of
// each in edge order, the merge sources of each (every incoming edge, in
// document order), the incoming edges each waits for, and the order.
struct RunGraph {
  std::vector<char> first;  // node i is the first of its id
  std::vector<size_t> child_start, child_count, children;
  std::vector<size_t> source_start, sources;
  std::vector<size_t> waiting;
  std::vector<size_t> order;  // TopoOrderPositions
};
// The graph, or the cycle error of TopoOrder.
Result<RunGraph> MakeRunGraph(const WorkflowSpec& spec);

class Engine {
 public:
  Engine(std::shared_ptr<const Registry> registry, log::Logger logger = {});

  // Runs the document and completes the context. Returns null, the error of
  // the node whose failure stopped the run, a bound's error, or the cycle
  // error of TopoOrder (then the context is untouched). A run that failed
  // only through soft failures returns null.
  Status Execute(const ctx::Context& c, const WorkflowSpec& spec, ExecutionContext& ec) const;
  // The same with the document's graph made beforehand (MakeRunGraph(spec)).
  Status Execute(const ctx::Context& c, const WorkflowSpec& spec, const RunGraph& graph, ExecutionContext& ec) const;

  // The input of the node about to run.
  NodeInput buildInput(const WorkflowSpec& spec, const ExecutionContext& ec, const NodeState& state) const;
  // Up to three attempts of one node; sets RetryCount, and Status/Error
  // after the third failure.
  NodeResult runWithRetry(const ctx::Context& c, const std::string& node_id, NodeState& state,
                          const NodeInput& input) const;

 private:
  // One state per node of the document, by id.
  static void addStates(const WorkflowSpec& spec, ExecutionContext& ec);
  Status run(const ctx::Context& c, const WorkflowSpec& spec, const RunGraph& graph, ExecutionContext& ec) const;

  std::shared_ptr<const Registry> registry_;
  log::Logger logger_;
};

// The text rendered against the input's template data when it holds "{{";
// the text unchanged when it does not, or when it fails to parse or render.
std::string renderTemplateString(std::string_view text, const NodeInput& input);

}  // namespace vantri::ostrel::workflow
