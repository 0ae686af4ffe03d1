// The chat bot bound to the server: built from the `feishu` section after
// the services and before the listener, stopped after the HTTP server.
#include <utility>

#include "platform/auth/user_state.h"
#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/ostrel/automation/service.h"
#include "products/ostrel/feishu/engine.h"
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/store.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

// The engine as the server's status and push routes and its "feishu"
// notification channel use it.
class feishuBot final : public FeishuEngine {
 public:
  feishuBot(std::shared_ptr<feishu::Engine> engine, std::shared_ptr<feishu::core::Platform> platform)
      : engine_(std::move(engine)), platform_(std::move(platform)) {}
  Json EngineStatus() const override { return engine_->Status(); }
  vantri::Status PushToChat(const ctx::Context&, const std::string& chat_id, const std::string& text) override {
    return engine_->PushToChat(chat_id, text);
  }
  vantri::Status PushToUser(const ctx::Context&, const std::string& open_id, const std::string& text) override {
    return engine_->PushToUser(open_id, text);
  }
  // Stopping goes to the platform while status and pushes go to the engine, which is why the bot
  // holds both.
  vantri::Status Stop() override { return platform_->Stop(); }

 private:
  std::shared_ptr<feishu::Engine> engine_;
  std::shared_ptr<feishu::core::Platform> platform_;
};

}  // namespace

std::shared_ptr<FeishuEngine> newFeishuBot(std::shared_ptr<feishu::Engine> engine,
                                           std::shared_ptr<feishu::core::Platform> platform) {
  return std::make_shared<feishuBot>(std::move(engine), std::move(platform));
}

// Returns success without a bot when the section is disabled or has no app id. A failure to build
// the platform or to start the engine returns before feishuEngine is assigned, so stopFeishuBot
// then finds nothing to stop.
Status Server::startFeishuBot() {
  const auto cfg = currentConfig();
  const config::FeishuConfig& fs = cfg->Feishu;
  if (!fs.Enabled || fs.AppID.empty()) return {};
  VT_TRY(auto platform, feishu::NewFromConfig(fs));
  // Both lookups are installed before the engine starts, so they are in place by the time it runs.
  // Without a database neither is set.
  if (feishu::Platform* fp = feishu::feishuPlatform(*platform); fp && db) {
    fp->SetContactLookup([db = db](const std::string& open_id) {
      std::string chat = feishu::LookupChatIDByOpenID(ctx::Background(), &db, open_id);
      // Read before the string is moved: the pair's braces evaluate left to right, so asking
      // inside them would look at a moved-from string.
      const bool found = !chat.empty();
      return std::pair{std::move(chat), found};
    });
    // A sender acts only as a stored, unlocked suite user it is bound to.
    fp->SetBindingLookup([db = db, states = userStates](const ctx::Context& c, const std::string& open_id) {
      auto binding = db::First<feishu::FeishuUserBinding>(c, db, "open_id = ?", {open_id});
      // A failed query, an open_id with no binding and an absent state cache all refuse the sender
      // alike.
      if (!binding || !*binding || !states) return false;
      auto state = states->Get(c, (*binding)->UserID);
      // The lock is judged at the time of the call, not at start-up.
      return state && *state && !(*state)->Locked(text::Now());
    });
  }
  // The engine gets a copy of the platform pointer; the move into the bot has to come after this.
  auto engine = feishu::NewEngine(fs, logger, db ? std::optional<db::Database>(db) : std::nullopt, platform,
                                  feishu::NewCopilotService(automationService), orchestrator);
  VT_CHECK(engine->Start());
  feishuEngine = newFeishuBot(std::move(engine), std::move(platform));
  logger.Info("飞书机器人已启动", {{"app_id", fs.AppID}});
  return {};
}

void Server::stopFeishuBot() {
  // Null when the bot was disabled or failed to start. A failed stop is only logged, so the rest
  // of the shutdown goes on.
  if (!feishuEngine) return;
  if (auto st = feishuEngine->Stop(); !st)
    logger.Warn("飞书机器人停止失败", {{"error", ErrorText(st.error())}});
}

}  // namespace vantri::ostrel::server
