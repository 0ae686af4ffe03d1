// caldrin's request registry with the state of its LLM gateway: the
// provider names and the circuit state of each, read at every scrape.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/llm/gateway.h"
#include "platform/metrics/prometheus.h"

namespace vantri::caldrin::server {

// The registry's view of the gateway.
class GatewayStateReader {
 public:
  virtual ~GatewayStateReader() = default;
  // "closed", "open" or "half_open".
  virtual std::string CircuitState(const std::string& provider) const = 0;
  // Ascending.
  virtual std::vector<std::string> Providers() const = 0;
};

// None for no gateway.
std::shared_ptr<GatewayStateReader> NewLLMGatewayReader(std::shared_ptr<llm::Gateway> gw);

class PrometheusRegistry final : public metrics::PrometheusRegistry {
 public:
  // An absent reader is ignored; otherwise it replaces the earlier one.
  void AttachGateway(std::shared_ptr<GatewayStateReader> reader);

 protected:
  // caldrin_llm_circuit_state: closed 1, half_open 2, open 3 per provider;
  // only the header lines without a gateway.
  void renderUnlocked(std::string& out) override;

 private:
  std::mutex gw_mu_;
  std::shared_ptr<GatewayStateReader> gateway_;
};

std::shared_ptr<PrometheusRegistry> NewPrometheusRegistry();

}  // namespace vantri::caldrin::server
