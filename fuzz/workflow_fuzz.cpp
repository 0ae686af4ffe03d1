// Workflow documents as administrators store them: read, validated against
// the node registry and, when valid, run (trigger and condition nodes render
// their templates; the other types fail their node). Every node ends
// completed, error or skipped, and the run completed or failed.
#include "fuzz/fuzz.h"
#include "products/ostrel/workflow/definition.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/registry.h"

using namespace vantri;
using namespace vantri::ostrel::workflow;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size > 8192) return 0;
  std::string_view doc = fuzz::Text(data, size);
  (void)ParseTriggerConfig(doc);
  auto spec = ParseDefinition(doc);
  if (!spec) return 0;
  static const auto registry = NewRegistry({});
  if (!spec->Validate(registry.get())) return 0;
  auto order = spec->TopoOrder();
  VT_FUZZ_CHECK(order && order->size() == spec->Nodes.size());
  static const Engine engine(registry, fuzz::QuietLogger());
  ExecutionContext ec;
  ec.TriggerType = "manual";
  ec.TriggerData = Json{{"amount", json::ExactNumber("120")}, {"name", "a<b"}, {"list", Json::array({1, "x"})}};
  ec.GlobalVars = ec.TriggerData;
  ec.StartedAt = text::Now();
  Status st = engine.Execute(ctx::Background(), *spec, ec);
  VT_FUZZ_CHECK(ec.Status == "completed" || ec.Status == "failed");
  VT_FUZZ_CHECK(!st ? ec.Status == "failed" : true);
  for (const auto& [id, state] : ec.NodeStates) {
    VT_FUZZ_CHECK(state.Status == "completed" || state.Status == "error" || state.Status == "skipped");
  }
  return 0;
}
