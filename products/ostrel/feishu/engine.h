// The bot's command engine: answers slash commands and card presses,
// sends plain messages to the copilot or the question channel, and pushes
// text to chats for the rest of the server.
//
//   auto engine = NewEngine(cfg, logger, db, platform, NewCopilotService(copilot), orchestrator);
//   VT_CHECK(engine->Start());
//
// Questions run as the suite user the sender's open id is bound to; a
// sender without a usable binding is refused every message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/identity.h"
#include "products/ostrel/automation/records.h"
#include "products/ostrel/feishu/core/core.h"
#include "products/ostrel/feishu/result_cards.h"
#include "products/ostrel/feishu/session_keys.h"
#include "products/ostrel/feishu/store.h"
#include "products/ostrel/nlq/orchestrator.h"

namespace vantri::ostrel::automation {
class Service;
}

namespace vantri::ostrel::feishu {

inline constexpr const char* kUnauthorizedText = "角色未授权，请联系管理员添加权限。";

// The copilot as the engine uses it; every operation names the owner.
class CopilotService {
 public:
  struct SessionPage {
    int64_t Total = 0;
    std::vector<automation::AutomationSession> Sessions{};  // newest update first
  };
  virtual ~CopilotService() = default;
  virtual Result<automation::ChatResult> Chat(const ctx::Context& c, const std::string& owner,
                                              const std::string& session_id, const std::string& message,
                                              const automation::EmitFunc& emit) = 0;
  virtual Result<SessionPage> ListSessions(const ctx::Context& c, const std::string& owner, int page,
                                           int page_size) = 0;
  virtual Result<automation::SessionDetail> GetSession(const ctx::Context& c, const std::string& owner,
                                                       const std::string& id) = 0;
  virtual Result<automation::AutomationSession> NewSession(const ctx::Context& c, const std::string& owner,
                                                           const std::string& title) = 0;
  virtual vantri::Status RenameSession(const ctx::Context& c, const std::string& owner, const std::string& id,
                               const std::string& title) = 0;
  virtual vantri::Status DeleteSession(const ctx::Context& c, const std::string& owner, const std::string& id) = 0;
};

// The automation copilot behind the engine's interface; null for null.
std::shared_ptr<CopilotService> NewCopilotService(std::shared_ptr<automation::Service> svc);

// The owner of a session's copilot conversations and questions: the user
// part of the key, else "feishu:channel:<chat>".
std::string userIDFromSessionKey(std::string_view key);
// "%d 秒", "%d 分 %d 秒", "%d 小时 %d 分" or "%d 天 %d 小时", truncated.
std::string formatDuration(std::chrono::nanoseconds d);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(std::optional<config::FeishuConfig> cfg, std::optional<log::Logger> logger, std::optional<db::Database> db,
         std::shared_ptr<core::Platform> platform, std::shared_ptr<CopilotService> automation,
         std::shared_ptr<nlq::OrchestrationService> orchestrator);

  vantri::Status Start();
  void HandleMessage(core::Platform& p, const core::Message* msg);
  core::Card HandleCardNav(const std::string& action, const std::string& session_key);

  vantri::Status PushToChat(const std::string& chat_id, const std::string& text);
  vantri::Status PushToUser(const std::string& open_id, const std::string& text);
  Json Status() const;

  // ---- the registry of running requests ----
  // Returns the entry's token; unregisterRunning removes the key's entry
  // only when it still holds that token.
  uint64_t registerRunning(const std::string& key, std::function<void()> cancel);
  void unregisterRunning(const std::string& key, uint64_t token);
  void cancelRunning(const std::string& key);
  int64_t runningCount() const;

  std::string defaultChannel() const;
  core::Card renderStatusCard() const;

  // ---- channels ----
  void runCopilot(core::Platform& p, const core::Message& msg, FeishuChannelSession row);
  void runNLQ(core::Platform& p, const core::Message& msg, const std::string& question);
  std::string buildCopilotCard(core::Platform& p, const core::CardStatus& status,
                               const std::vector<core::ToolStep>& steps, bool streaming, const std::string& markdown);
  void updateCopilotCard(const ctx::Context& c, core::Platform& p, const core::PreviewHandle* preview,
                         const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                         const std::string& markdown, bool streaming);
  void streamCopilotText(const ctx::Context& c, core::Platform& p, const core::PreviewHandle* preview,
                         const std::string& text, const std::vector<core::ToolStep>& steps);
  void finishCopilotCard(const ctx::Context& c, core::Platform& p, const core::PreviewHandle* preview,
                         const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                         const std::string& markdown, const std::string& error_text);

  void sendCard(core::Platform& p, const core::Message& msg, const std::optional<core::Card>& card);
  void sendText(core::Platform& p, const core::Message& msg, const std::string& text);

 private:
  struct runningEntry {
    uint64_t token = 0;
    std::function<void()> cancel;
  };

  const db::Session* session() const { return db_ ? &*db_ : nullptr; }
  // The suite user the sender is bound to: unlocked and still stored.
  std::optional<model::User> boundUser(const std::string& open_id) const;
  void handleCommand(core::Platform& p, const core::Message& msg);
  core::Card cmdNew(const core::Message& msg, const std::vector<std::string>& args);
  core::Card cmdList(const core::Message& msg, const std::vector<std::string>& args);
  core::Card cmdSwitch(const core::Message& msg, const std::vector<std::string>& args);
  core::Card cmdName(const core::Message& msg, const std::vector<std::string>& args);
  core::Card cmdHistory(const core::Message& msg, const std::vector<std::string>& args);
  core::Card cmdDelete(const core::Message& msg, const std::vector<std::string>& args);
  core::Card cmdCurrent(const std::string& key, const std::string& owner);
  Result<automation::AutomationSession> resolveSessionTarget(const std::string& owner, const std::string& query);
  core::Card handleCardNav(const std::string& target, const std::string& rest, const std::string& key,
                           const std::string& owner);
  core::Card handleCardAct(const std::string& target, const std::string& rest, const std::string& key,
                           const std::string& owner);
  core::Card listCard(const std::string& key, const std::string& owner, int page);
  core::Card historyCard(const std::string& key, const std::string& owner, int limit);
  std::string currentSessionID(const std::string& key) const;
  int64_t channelSessionCount() const;
  std::optional<SessionContextStats> sessionStats(const std::string& owner, const FeishuChannelSession& row);
  void saveLogged(FeishuChannelSession& row);

  config::FeishuConfig cfg_;
  log::Logger logger_;
  std::optional<db::Database> db_;
  std::shared_ptr<core::Platform> platform_;
  std::shared_ptr<CopilotService> automation_;
  std::shared_ptr<nlq::OrchestrationService> orchestrator_;
  mutable std::mutex runningMu_;
  std::map<std::string, runningEntry> running_;
  uint64_t nextToken_ = 0;
  std::chrono::steady_clock::time_point startedAt_;
};

std::shared_ptr<Engine> NewEngine(std::optional<config::FeishuConfig> cfg, std::optional<log::Logger> logger,
                                  std::optional<db::Database> db, std::shared_ptr<core::Platform> platform,
                                  std::shared_ptr<CopilotService> automation,
                                  std::shared_ptr<nlq::OrchestrationService> orchestrator);

}  // namespace vantri::ostrel::feishu
