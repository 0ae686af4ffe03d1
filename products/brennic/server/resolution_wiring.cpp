/*
 * Builds the entity resolver from the server's database, graph store and optional language-model
 * gateway, and exposes it through routes that ask the server for every access decision.
 * BuildResolution migrates the tables before anything touches them, and sets the resolver's owner
 * before adding the recovery step that closes jobs of gone processes. RegisterResolutionRoutes
 * adds nothing while s.resolver is null, so it must run after that field is set.
 */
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
  // A failed migration fails the whole build, unlike the node repointing below, which only logs.
  VT_CHECK(resolution::AutoMigrate(bg, s.db));
  // Representative nodes follow the merge of stored duplicates; a failure
  // leaves it for the next start.
  if (s.graphStore) {
    if (auto n = resolution::RepointMergedDuplicateNodes(bg, s.db, *s.graphStore); !n)
      s.logger.Warn("graph nodes naming merged duplicate entities not repointed", {{"error", ErrorText(n.error())}});
  }
  std::shared_ptr<resolution::LLMClassifier> classifier;
  const auto& keys = s.config->LLM.APIKeys;
  // One key of the two is enough. With neither, the classifier stays null and the resolver is
  // built without it.
  if (!keys.DeepSeek.empty() || !keys.DashScope.empty()) {
    classifier = std::make_shared<gatewayClassifier>(llm::NewGatewayFromConfig(
        *s.config, {.Logger = s.logger, .Recorder = llm::NewDBUsageRecorder(s.db, s.logger)}));
  } else {
    s.logger.Warn("resolution AI 层未启用（LLM 未配置）");
  }
  auto resolver = resolution::NewResolver(
      s.db, s.graphStore, std::move(classifier),
      {.Thresholds = {.Accept = 0.9, .Candidate = 0.7}, .AIThresholdLow = 0.35, .AIThresholdHigh = 0.85});
  // Set before the resolver is returned, so that its jobs can be matched to this process when a
  // recovery pass looks for gone owners.
  resolver->SetOwner(s.process->ID());
  // Jobs a gone process left running: now and at every recovery pass.
  (void)s.process->AddRecovery(
      bg, "resolution jobs",
      [weak = std::weak_ptr(resolver), logger = s.logger](const ctx::Context& c, const instance::Registry& r) -> Status {
        // The weak pointer keeps the recovery step from holding the resolver alive. Once the
        // resolver is gone, a pass has nothing to do and reports success.
        auto jobs = weak.lock();
        if (!jobs) return {};
        VT_TRY(auto gone, r.GoneOwners(c, "owner", "started_at"));
        VT_TRY(auto n, jobs->FailInterruptedJobs(c, gone));
        if (n > 0) logger.Info("resolution jobs left running closed as failed", {{"count", n}});
        return {};
      });
  return resolver;
}

void RegisterResolutionRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.resolver) return;
  resolution::RouteOptions options;
  // These callbacks hold the server by reference, so it must outlive the routes.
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
