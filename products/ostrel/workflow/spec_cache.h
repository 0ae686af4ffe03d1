// What runs take from a stored definition text alone, made once per text:
// the parsed document, its validation against the node registry, the node
// configurations as the node records store them, and the shape the engine
// walks. Holds at most kMaxEntries texts of kMaxBytes in all, and starts
// empty again when a new text would pass either. The row is still read for
// every run: a changed text is simply another key.
//
//   SpecCache cache;
//   VT_TRY(auto plan, cache.Plan(def.DefinitionJSON, *registry));  // one registry per cache
//   if (plan->invalid) ...;                    // spec->Validate(registry) failed
//   engine.Execute(c, *plan->spec, plan->graph, ec);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/engine.h"

namespace vantri::ostrel::workflow {

class Registry;

struct RunPlan {
  std::shared_ptr<const WorkflowSpec> spec;
  // spec->Validate(registry); null when the document is valid.
  Error invalid;
  // Per node of spec->Nodes: its configuration with sealed values masked,
  // as mustJSON writes it (the node record's node_config_json).
  std::vector<std::string> node_configs;
  // Whether a call_api node has headers that a run opens.
  bool opens_headers = false;
  // Whether every node is a trigger or a condition (nothing waits outside).
  bool local_nodes_only = false;
  // The engine's walk of the document (when it is valid).
  std::shared_ptr<const RunGraph> graph;
  // The registry it was validated against; null: only parsed (Parse).
  const Registry* registry = nullptr;
};

class SpecCache {
 public:
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxBytes = size_t{8} << 20;

  // ParseDefinition(text), shared; a text that fails is not kept.
  Result<std::shared_ptr<const WorkflowSpec>> Parse(const std::string& text) const;
  // The plan of a text that parses (its parse error otherwise, not kept).
  // Every call on one cache passes the same registry.
  Result<std::shared_ptr<const RunPlan>> Plan(const std::string& text, const Registry& registry) const;

 private:
  std::shared_ptr<const RunPlan> find(const std::string& text) const;
  // Stores the plan under the text (replacing one only parsed).
  void keep(const std::string& text, std::shared_ptr<const RunPlan> plan) const;

  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const RunPlan>, std::less<>> plans_;
  mutable size_t bytes_ = 0;
};

}  // namespace vantri::ostrel::workflow
