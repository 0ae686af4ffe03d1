/*
 * Checks the circuit-state lines of the rendered metrics as a reader is attached and replaced. One
 * registry goes through all the steps, so their order matters: first no reader, then a null one,
 * then a fixed one, then one over a real gateway.
 */
#include "products/caldrin/server/llm_metrics.h"

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/llm/config.h"

namespace vantri::caldrin::server {
namespace {

class fixedReader final : public GatewayStateReader {
 public:
  // The upper-case "OPEN" shows that case is ignored, expected 3; "odd" shows that an unknown
  // state counts as closed, expected 1.
  std::string CircuitState(const std::string& p) const override { return p == "a" ? "OPEN" : p == "b" ? "half_open" : "odd"; }
  std::vector<std::string> Providers() const override { return {"a", "b", "c"}; }
};

// Keeps just the lines naming this metric, so other families in the output cannot break the
// comparison.
std::string stateLines(PrometheusRegistry& reg) {
  std::string out;
  const std::string text = reg.render();
  for (size_t at = 0, nl; at < text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    const std::string line = text.substr(at, nl - at);
    if (line.find("caldrin_llm_circuit_state") != std::string::npos) out += line + "\n";
  }
  return out;
}

TEST(LLMMetrics, CircuitStatesOfTheAttachedGateway) {
  const std::string header =
      "# HELP caldrin_llm_circuit_state LLM Provider 当前熔断状态（closed=1, half_open=2, open=3）\n"
      "# TYPE caldrin_llm_circuit_state gauge\n";
  auto reg = NewPrometheusRegistry();
  EXPECT_EQ(stateLines(*reg), header);
  reg->AttachGateway(nullptr);
  EXPECT_EQ(stateLines(*reg), header);

  reg->AttachGateway(std::make_shared<fixedReader>());
  EXPECT_EQ(stateLines(*reg), header +
                                  "caldrin_llm_circuit_state{provider=\"a\"} 3\n"
                                  "caldrin_llm_circuit_state{provider=\"b\"} 2\n"
                                  "caldrin_llm_circuit_state{provider=\"c\"} 1\n");

  // The gateway built from a configuration without keys: the local rules only.
  config::Config cfg;
  // Replaces the fixed reader, so the lines for a, b and c must be gone.
  reg->AttachGateway(NewLLMGatewayReader(llm::NewGatewayFromConfig(cfg, {})));
  EXPECT_EQ(stateLines(*reg), header + "caldrin_llm_circuit_state{provider=\"local_rule\"} 1\n");
  EXPECT_EQ(NewLLMGatewayReader(nullptr), nullptr);
}

}  // namespace
}  // namespace vantri::caldrin::server
