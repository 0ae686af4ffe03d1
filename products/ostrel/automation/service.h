// The automation copilot: per-user sessions and tool-calling turns.
//
//   auto svc = automation::NewService(db, chat, workflows, oag_client, audit, logger, "",
//                                     catalogs, clients, rbac, {.owner_tokens = issuer});
//   VT_TRY(auto res, svc->Chat(c, user_id, "", "查一下最近的订单", [](const Event& e) { ...; return Status{}; }));
//
// A turn stores the user's message, then asks the model at most 50 times
// over the session's last 300 messages; every tool call of an answer is
// run, stored and audited, and the first answer without tool calls is the
// final one, emitted as "token" events and a "done" event.
//
// Tools act as the turn's user (the context's user_id, else the session's
// owner; a chat bot names the sender's bound suite user there): with the
// caller's token when the turn's context carries one (oag::TokenCtxKey or
// apiclient::TokenCtxKey), else with a short-lived token issued for that
// stored user at each call; never with the service identity. A user who
// holds no role is refused before anything is stored or asked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/llm/client.h"
#include "platform/log/log.h"
#include "products/ostrel/automation/apiclient/client.h"
#include "products/ostrel/automation/catalog/catalog.h"
#include "products/ostrel/automation/records.h"

namespace vantri::http {
class RouterGroup;
}
namespace vantri::rbac {
class RBACService;
}
namespace vantri::ostrel::oag {
class Client;
}
namespace vantri::ostrel::workflow {
class Service;
}

namespace vantri::ostrel::automation {

inline constexpr int kMaxPasses = 50;
inline constexpr int kHistoryMessages = 300;
inline constexpr size_t kTokenCodePoints = 8;
inline constexpr const char* kToolAuditEvent = "AUTOMATION_TOOL_CALL";

// The tool-calling model client of the copilot.
class ToolChatClient {
 public:
  virtual ~ToolChatClient() = default;
  virtual Result<llm::ChatResponse> ChatWithTools(const ctx::Context& c, const std::vector<llm::ChatMessage>& messages,
                                                  const std::vector<llm::ToolDef>& tools) = 0;
};

// Texts of a prompt passed through before they leave (personal data
// replaced); an error sends nothing.
using Sanitizer = std::function<Result<std::string>(const ctx::Context&, const std::string&)>;

// The OpenAI-compatible client as the copilot's model; null for null.
std::shared_ptr<ToolChatClient> NewToolChat(std::shared_ptr<llm::OpenAICompatibleClient> client);

// A bearer token for the stored user owner_id, for the tools of a turn
// that carries no token of its own.
using OwnerTokenFunc = std::function<Result<std::string>(const ctx::Context&, const std::string& owner_id)>;

struct ServiceOptions {
  OwnerTokenFunc owner_tokens{};
  // Every text of a prompt (system prompt, stored messages, tool results)
  // passes it once, as it enters the turn's window; none: sent as stored.
  Sanitizer sanitizer{};
};

class Service {
 public:
  Service(db::Database db, std::shared_ptr<ToolChatClient> llm, std::shared_ptr<workflow::Service> workflows,
          std::shared_ptr<oag::Client> oag, std::shared_ptr<audit::AuditService> audit, log::Logger logger,
          std::string system_prompt, std::map<std::string, catalog::ProductCatalog> catalogs,
          std::map<std::string, std::shared_ptr<apiclient::Client>> clients,
          std::shared_ptr<rbac::RBACService> admin_check, ServiceOptions options);

  Result<ChatResult> Chat(const ctx::Context& c, const std::string& owner_id, const std::string& session_id,
                          const std::string& message, const EmitFunc& emit) const;

  struct SessionPage {
    int64_t Total = 0;
    std::vector<AutomationSession> Sessions{};
  };
  Result<SessionPage> ListSessions(const ctx::Context& c, const std::string& owner_id, int page, int page_size) const;
  Result<SessionDetail> GetSession(const ctx::Context& c, const std::string& owner_id,
                                   const std::string& session_id) const;
  Result<AutomationSession> NewSession(const ctx::Context& c, const std::string& owner_id,
                                       const std::string& title) const;
  Status RenameSession(const ctx::Context& c, const std::string& owner_id, const std::string& session_id,
                       const std::string& title) const;
  Status DeleteSession(const ctx::Context& c, const std::string& owner_id, const std::string& session_id) const;

  const std::string& SystemPrompt() const { return systemPrompt_; }
  const std::map<std::string, catalog::ProductCatalog>& Catalogs() const { return catalogs_; }
  const std::map<std::string, std::shared_ptr<apiclient::Client>>& APIClients() const { return clients_; }

 private:
  struct ToolOutcome {
    bool Success = false;
    Json Data{};  // null: absent
    std::string Error{};
  };

  Result<AutomationSession> ownedSession(const ctx::Context& c, const std::string& owner_id,
                                         const std::string& session_id) const;
  // Stores m at the session's next position; next_seq (above 0) is the
  // position to try first.
  Result<AutomationMessage> store(const ctx::Context& c, AutomationMessage m, int64_t next_seq = 0) const;
  // The session's last change is now.
  Status touch(const ctx::Context& c, const std::string& session_id) const;
  Result<std::vector<AutomationMessage>> lastMessages(const ctx::Context& c, const std::string& session_id) const;
  Result<std::vector<AutomationMessage>> promptRows(const ctx::Context& c, const std::string& session_id,
                                                    int64_t after_seq) const;
  // A user without any role is refused as chat refuses one.
  Status needRole(const ctx::Context& c, const std::string& user_id) const;
  // owner_id: the stored user the tools act for.
  ToolOutcome runTool(const ctx::Context& c, const std::string& owner_id, const llm::ToolCall& call) const;
  ToolOutcome dispatch(const ctx::Context& c, const std::string& name, const Json& args) const;

  db::Database db_;
  std::shared_ptr<ToolChatClient> llm_;
  std::shared_ptr<workflow::Service> workflows_;
  std::shared_ptr<oag::Client> oag_;
  std::shared_ptr<audit::AuditService> audit_;
  log::Logger logger_;
  std::string systemPrompt_;
  std::map<std::string, catalog::ProductCatalog> catalogs_;
  std::map<std::string, std::shared_ptr<apiclient::Client>> clients_;
  std::shared_ptr<rbac::RBACService> admin_;
  ServiceOptions options_;
};

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<ToolChatClient> llm,
                                    std::shared_ptr<workflow::Service> workflows, std::shared_ptr<oag::Client> oag,
                                    std::shared_ptr<audit::AuditService> audit, log::Logger logger,
                                    std::string system_prompt,
                                    std::map<std::string, catalog::ProductCatalog> catalogs,
                                    std::map<std::string, std::shared_ptr<apiclient::Client>> clients,
                                    std::shared_ptr<rbac::RBACService> admin_check, ServiceOptions options = {});

// The built-in system prompt.
const std::string& DefaultSystemPrompt();

// The definitions of the tools the model is offered.
const std::vector<llm::ToolDef>& ToolDefinitions();

// text in pieces of at most n code points, in order.
std::vector<std::string> SplitCodePoints(std::string_view text, size_t n);

// A token for the stored user (not locked, name as stored) signed with
// secret_key, valid for ttl, naming the database instance when one is given.
OwnerTokenFunc NewOwnerTokenIssuer(db::Database db, std::string secret_key, std::string instance,
                                   std::chrono::seconds ttl = std::chrono::seconds(300));

// The "/automation" routes; none is described yet, so none is mounted.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  void RegisterRoutes(http::RouterGroup& authenticated, http::RouterGroup& admin);

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace vantri::ostrel::automation
