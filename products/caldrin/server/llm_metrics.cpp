/*
 * Adds the circuit state of each LLM provider to the metrics output. An adapter wraps the gateway
 * as a reader, the registry keeps that reader under a mutex, and each render asks it for the
 * current providers and states.
 */
#include "products/caldrin/server/llm_metrics.h"

#include "platform/text/text.h"

namespace vantri::caldrin::server {

namespace {

class gatewayReader final : public GatewayStateReader {
 public:
  explicit gatewayReader(std::shared_ptr<llm::Gateway> gw) : gw_(std::move(gw)) {}
  std::string CircuitState(const std::string& provider) const override { return gw_->CircuitState(provider); }
  std::vector<std::string> Providers() const override { return gw_->Providers(); }

 private:
  std::shared_ptr<llm::Gateway> gw_;
};

// Case is ignored, and any state other than open or half_open counts as closed, 1.
int stateCode(const std::string& state) {
  const std::string s = text::ToLower(state);
  if (s == "open") return 3;
  if (s == "half_open") return 2;
  return 1;
}

}  // namespace

std::shared_ptr<GatewayStateReader> NewLLMGatewayReader(std::shared_ptr<llm::Gateway> gw) {
  if (!gw) return nullptr;
  return std::make_shared<gatewayReader>(std::move(gw));
}

void PrometheusRegistry::AttachGateway(std::shared_ptr<GatewayStateReader> reader) {
  if (!reader) return;
  std::lock_guard lock(gw_mu_);
  gateway_ = std::move(reader);
}

void PrometheusRegistry::renderUnlocked(std::string& out) {
  std::shared_ptr<GatewayStateReader> gw;
  {
    // The lock covers only the pointer copy. The copy keeps the reader alive if AttachGateway
    // replaces it during the render, and the gateway is queried without holding gw_mu_.
    std::lock_guard lock(gw_mu_);
    gw = gateway_;
  }
  metrics::Family(out, "caldrin_llm_circuit_state", "LLM Provider 当前熔断状态（closed=1, half_open=2, open=3）",
                  "gauge");
  if (!gw) return;
  for (const auto& p : gw->Providers())
    out += "caldrin_llm_circuit_state{provider=" + text::Quote(p) + "} " +
           std::to_string(stateCode(gw->CircuitState(p))) + "\n";
}

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry() { return std::make_shared<PrometheusRegistry>(); }

}  // namespace vantri::caldrin::server
