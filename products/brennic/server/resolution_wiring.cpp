#include "products/brennic/server/resolution_wiring.h"

#include "platform/http/context.h"
#include "platform/llm/config.h"
#include "products/brennic/resolution/routes.h"
#include "products/brennic/server/eventbus_wiring.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

// The gateway as the resolver's classifier.
class gatewayClassifier final : public resolution::LLMClassifier {
 public:
  explicit gatewayClassifier(std::shared_ptr<llm::LLMService> gw) : gw_(std::move(gw)) {}
  Result<std::string> GenerateText(const ctx::Context& c, const std::string& prompt,
                                   const std::string& task) override {
    return gw_->GenerateText(c, prompt, task);
  }

 private:
  std::shared_ptr<llm::LLMService> gw_;
};

}  // namespace

Result<std::shared_ptr<resolution::Resolver>> BuildResolution(const ctx::Context& bg, Server& s) {
  VT_CHECK(resolution::AutoMigrate(bg, s.db));
  std::shared_ptr<resolution::LLMClassifier> classifier;
  const auto& keys = s.config->LLM.APIKeys;
  if (!keys.DeepSeek.empty() || !keys.DashScope.empty()) {
    classifier = std::make_shared<gatewayClassifier>(llm::NewGatewayFromConfig(
        *s.config, {.Logger = s.logger, .Recorder = llm::NewDBUsageRecorder(s.db, s.logger)}));
  } else {
    s.logger.Warn("resolution AI 层未启用（LLM 未配置）");
  }
  auto resolver = resolution::NewResolver(
      s.db, s.graphStore, std::move(classifier),
      {.Thresholds = {.Accept = 0.9, .Candidate = 0.7}, .AIThresholdLow = 0.35, .AIThresholdHigh = 0.85});
  if (auto n = resolver->FailInterruptedJobs(bg, s.recoveryCutoff); !n) {
    s.logger.Warn("resolution jobs left running could not be closed", {{"error", ErrorText(n.error())}});
  } else if (*n > 0) {
    s.logger.Info("resolution jobs left running closed as failed", {{"count", *n}});
  }
  return resolver;
}

void RegisterResolutionRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.resolver) return;
  resolution::RouteOptions options;
  options.guard = [&s](std::string resource, std::string action) {
    return s.abacPEP(std::move(resource), std::move(action));
  };
  options.read_allowed = [&s](http::Context& c, const std::string& resource, const std::string& classification) {
    return s.classificationAllowed(c, resource, classification);
  };
  options.node_visible = [&s](http::Context& c, const graph::GraphNode& node) { return s.nodeVisible(c, node); };
  options.logger = s.logger;
  options.events = FusionPublisher(s.eventBus);
  resolution::RegisterRoutes(tok, s.resolver, std::move(options));
}

}  // namespace vantri::brennic::server
