/*
 * Builds and shares what runs derive from a definition text, with the text itself as the key.
 * Parse and Plan both look the text up first, work without holding the lock, then store the
 * result, so two threads that miss together may both do the work and the later store wins. Parse
 * stores a plan holding only its spec, and Plan reuses that spec and puts a validated plan in its
 * place.
 */
#include "products/ostrel/workflow/spec_cache.h"

#include <algorithm>

#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/secrets.h"
#include "products/ostrel/workflow/service.h"

namespace vantri::ostrel::workflow {
namespace {

// Whether a run opens anything in the node's configuration (OpenHeaders).
bool HasHeaders(const NodeSpec& node) {
  if (node.Type != kNodeCallAPI || !node.Config.is_object()) return false;
  auto h = node.Config.find("headers");
  return h != node.Config.end() && h->is_object();
}

RunPlan Validated(std::shared_ptr<const WorkflowSpec> spec, const Registry& registry) {
  RunPlan plan;
  if (auto st = spec->Validate(&registry); !st) plan.invalid = st.error();
  plan.node_configs.reserve(spec->Nodes.size());
  for (const auto& node : spec->Nodes) {
    plan.node_configs.push_back(mustJSON(MaskNodeConfig(node.Type, node.Config)));
    plan.opens_headers = plan.opens_headers || HasHeaders(node);
  }
  // An empty node list also gives true here, as all_of does for an empty range.
  plan.local_nodes_only = std::all_of(spec->Nodes.begin(), spec->Nodes.end(), [](const NodeSpec& n) {
    return n.Type == kNodeTrigger || n.Type == kNodeCondition;
  });
  if (!plan.invalid) {
    auto graph = MakeRunGraph(*spec);
    if (graph) plan.graph = std::make_shared<const RunGraph>(std::move(*graph));
  }
  // The spec is moved in last because the steps above still read through it.
  plan.spec = std::move(spec);
  // Only the address is kept, for Plan to compare, so the registry has to outlive the cached
  // plans.
  plan.registry = &registry;
  return plan;
}

}  // namespace

std::shared_ptr<const RunPlan> SpecCache::find(const std::string& text) const {
  std::lock_guard g(mu_);
  auto it = plans_.find(text);
  return it == plans_.end() ? nullptr : it->second;
}

void SpecCache::keep(const std::string& text, std::shared_ptr<const RunPlan> plan) const {
  // A text above the whole budget would empty the map and still not fit, so it is not stored; the
  // caller keeps its own result.
  if (text.size() > kMaxBytes) return;
  std::lock_guard g(mu_);
  if (auto it = plans_.find(text); it != plans_.end()) {
    it->second = std::move(plan);
    return;
  }
  // Entry 65 clears the 64 before it and becomes the only one. Runs that hold a cleared plan keep
  // it alive through their shared_ptr.
  if (plans_.size() >= kMaxEntries || bytes_ + text.size() > kMaxBytes) {
    plans_.clear();
    bytes_ = 0;
  }
  plans_.emplace(text, std::move(plan));
  bytes_ += text.size();
}

Result<std::shared_ptr<const WorkflowSpec>> SpecCache::Parse(const std::string& text) const {
  if (auto plan = find(text)) return plan->spec;
  VT_TRY(auto spec, ParseDefinition(text));
  auto plan = std::make_shared<RunPlan>();
  plan->spec = std::make_shared<const WorkflowSpec>(std::move(spec));
  keep(text, plan);
  return plan->spec;
}

Result<std::shared_ptr<const RunPlan>> SpecCache::Plan(const std::string& text, const Registry& registry) const {
  auto found = find(text);
  // A plan left by Parse has a null registry, so it does not match here and goes on to validation.
  if (found && found->registry == &registry) return found;
  std::shared_ptr<const WorkflowSpec> spec;
  if (found) {
    spec = found->spec;
  } else {
    VT_TRY(auto parsed, ParseDefinition(text));
    spec = std::make_shared<const WorkflowSpec>(std::move(parsed));
  }
  auto plan = std::make_shared<const RunPlan>(Validated(std::move(spec), registry));
  keep(text, plan);
  return plan;
}

}  // namespace vantri::ostrel::workflow
