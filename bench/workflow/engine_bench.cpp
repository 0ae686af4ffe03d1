// The engine's Execute of a 10-node workflow (a trigger and nine chained
// conditions, each rendering a template over the trigger data and naming
// its true branch) against its anchor: the same ten nodes' Execute called
// in a loop with the inputs the engine would give them. Alternated over 3
// rounds; prints the median of each and min/median ratios.
//
//   workflow_engine_bench [runs per round, default 2000]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/lib/compare.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/template_data.h"

using namespace vantri;
using namespace vantri::ostrel::workflow;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::string doc = R"({"nodes":[{"id":"t","type":"trigger"})";
  std::string prev = "t";
  for (int i = 1; i <= 9; ++i) {
    std::string id = "c" + std::to_string(i), next = i < 9 ? "c" + std::to_string(i + 1) : "";
    doc += R"(,{"id":")" + id + R"(","type":"condition","config":{"condition_template":"{{.trigger.amount}} == 120",)" +
           R"("true_branch":")" + next + R"(","false_branch":"none"}})";
  }
  doc += R"(],"edges":[)";
  for (int i = 1; i <= 9; ++i) {
    doc += (i > 1 ? "," : "") + std::string(R"({"from":")") + prev + R"(","to":"c)" + std::to_string(i) + R"("})";
    prev = "c" + std::to_string(i);
  }
  doc += "]}";
  auto spec = ParseDefinition(doc);
  if (!spec) return std::fprintf(stderr, "%s\n", spec.error()->Error().c_str()), 1;
  auto reg = NewRegistry({});
  if (auto st = spec->Validate(reg.get()); !st) return std::fprintf(stderr, "%s\n", st.error()->Error().c_str()), 1;
  Engine engine(reg);
  Json trigger = *json::ParseExact(R"({"amount":120,"customer":"ann","items":[1,2,3]})");
  const ctx::Context c;

  auto run = [&] {
    ExecutionContext ec;
    ec.ExecutionID = "e";
    ec.TriggerType = "manual";
    ec.TriggerData = trigger;
    ec.GlobalVars = trigger;
    ec.StartedAt = text::Now();
    auto st = engine.Execute(c, *spec, ec);
    if (!st || ec.Status != "completed") std::abort();
    for (const auto& [id, state] : ec.NodeStates) {
      if (state.Status != "completed") std::abort();
    }
  };

  // The inputs of one run, as the engine builds them.
  ExecutionContext ec;
  ec.TriggerType = "manual";
  ec.TriggerData = trigger;
  ec.GlobalVars = trigger;
  ec.StartedAt = text::Now();
  if (!engine.Execute(c, *spec, ec)) return 1;
  std::vector<std::shared_ptr<WorkflowNode>> nodes;
  std::vector<NodeInput> inputs;
  // Each input with the run scope the engine gives it (its template data).
  std::vector<RunScope> scopes(spec->Nodes.size());
  std::map<std::string, NodeOutputPtr> so_far;
  for (const auto& n : spec->Nodes) {
    NodeState st;
    st.NodeID = n.ID;
    NodeInput in = engine.buildInput(*spec, ec, st);
    in.Config = &n.Config;
    in.NodeOutputs = so_far;
    so_far[n.ID] = ec.NodeStates.at(n.ID).Output;
    RunScope& scope = scopes[inputs.size()];
    scope.template_data = buildTemplateData(in);
    scope.has_template_data = true;
    in.Scope = &scope;
    inputs.push_back(std::move(in));
    nodes.push_back(reg->Create(n.Type));
  }
  auto loop = [&] {
    for (size_t i = 0; i < nodes.size(); ++i) {
      scopes[i].template_bytes = 0;
      auto r = nodes[i]->Execute(c, inputs[i]);
      if (r.Err) std::abort();
    }
  };
  run();
  loop();
  bench::Compare("engine Execute, 10 nodes vs the nodes' Execute", run, loop, runs);
  return 0;
}
