// The local tool endpoint's collaborators: the workflow service, the stored
// user that calls run as, and that user's short-lived token for the data
// platform.
#include <chrono>

#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/audit/audit_service.h"
#include "platform/model/json.h"
#include "platform/repository/user_repository.h"
#include "platform/security/jwt.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/server/server.h"
#include "products/ostrel/tandrel/engine.h"
#include "products/ostrel/workflow/service.h"

namespace vantri::ostrel::server {

namespace {

// Lifetime of the token a tool call hands to the data platform.
constexpr std::int64_t kToolTokenSeconds = 300;

std::optional<auth::Caller> activeCaller(std::shared_ptr<const auth::UserState> state) {
  if (!state || state->Locked(text::Now())) return std::nullopt;
  auth::Caller c;
  c.UserID = state->User.ID;
  c.Username = state->User.Username;
  c.Roles = state->RoleNames;
  c.Admin = state->HasRole(auth::kAdminRoleName);
  c.State = std::move(state);
  return c;
}

class storedUsers final : public tandrel::UserDirectory {
 public:
  storedUsers(db::Database db, std::shared_ptr<auth::UserStateCache> states)
      : users_(repository::NewUserRepository(db)), states_(std::move(states)) {}
  Result<std::optional<auth::Caller>> ByName(const ctx::Context& c, const std::string& username) override {
    VT_TRY(auto user, users_->GetByUsername(c, username));
    if (!user || user->Username != username) return std::optional<auth::Caller>();
    return ByID(c, user->ID);
  }
  Result<std::optional<auth::Caller>> ByID(const ctx::Context& c, const std::string& user_id) override {
    VT_TRY(auto state, states_->Get(c, user_id));
    return activeCaller(std::move(state));
  }

 private:
  std::shared_ptr<repository::userRepositoryImpl> users_;
  std::shared_ptr<auth::UserStateCache> states_;
};

// The caller's rights decide what the workflow service shows and runs.
class workflowPort final : public tandrel::WorkflowPort {
 public:
  workflowPort(std::shared_ptr<workflow::Service> svc,
               std::function<std::string(const ctx::Context&, const auth::Caller&)> token)
      : svc_(std::move(svc)), token_(std::move(token)) {}
  Result<Page> List(const ctx::Context& c, int64_t page, int64_t page_size) override {
    VT_TRY(auto res, svc_->List(c, page, page_size, viewer(c)));
    Page out{Json::array(), res.Total};
    for (const auto& d : res.Items) out.Items.push_back(model::ToJson(d));
    return out;
  }
  Result<Page> ListExecutions(const ctx::Context& c, const std::string& workflow_id, int64_t page,
                              int64_t page_size) override {
    VT_TRY(auto res, svc_->ListExecutions(c, workflow_id, page, page_size, viewer(c)));
    return Page{model::ToJson(res.Items), res.Total};
  }
  Result<Json> GetExecution(const ctx::Context& c, const std::string& id) override {
    VT_TRY(auto res, svc_->GetExecution(c, id, viewer(c)));
    return workflow::ToJson(res);
  }
  Result<Json> Run(const ctx::Context& c, const std::string& workflow_id, const std::string& user_id,
                   const Json& params) override {
    ctx::Context call = c;
    if (const auth::Caller* caller = auth::CurrentCaller(c); caller && token_) {
      if (std::string t = token_(c, *caller); !t.empty()) call = call.WithValue(std::string(oag::TokenCtxKey), t);
    }
    workflow::Viewer v = viewer(c);
    if (v.user_id.empty()) v.user_id = user_id;
    VT_TRY(auto res, svc_->Run(call, workflow_id, v, params));
    return workflow::ToJson(res);
  }

 private:
  static workflow::Viewer viewer(const ctx::Context& c) {
    const auth::Caller* caller = auth::CurrentCaller(c);
    return {.user_id = caller ? caller->UserID : c.StringValue(ctx::kUserID), .admin = caller && caller->Admin};
  }
  std::shared_ptr<workflow::Service> svc_;
  std::function<std::string(const ctx::Context&, const auth::Caller&)> token_;
};

}  // namespace

vantri::Status Server::buildTandrel() {
  if (!config || !config->Tandrel.Enabled) return {};
  const auto& td = config->Tandrel;
  tandrel::Config cfg{.Enabled = td.Enabled,
                      .AsUser = td.AsUser,
                      .InstanceLabel = td.InstanceLabel,
                      .HubURL = td.HubURL,
                      .ClientKey = td.ClientKey,
                      .LocalSSE = td.LocalSSE,
                      .LocalListen = td.LocalListen,
                      .HeartbeatSec = td.HeartbeatSec,
                      .ReconnectSec = td.ReconnectSec,
                      .MaxConcurrent = td.MaxConcurrent,
                      .Name = "",
                      .Version = ""};
  auto cfg_ptr = config;
  auto states = userStates;
  auto user_token = [cfg_ptr, states](const ctx::Context&, const auth::Caller& caller) -> std::string {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
    Json claims{{"sub", caller.Username}, {"id", caller.UserID}, {"roles", caller.Roles},
                {"iat", now},             {"exp", now + kToolTokenSeconds}};
    if (states && !states->Instance().empty()) claims[std::string(security::kInstanceClaim)] = states->Instance();
    auto signed_token = security::SignToken("HS256", claims, cfg_ptr->Security.SecretKey);
    return signed_token ? *signed_token : std::string();
  };
  tandrel::Deps deps;
  deps.Orchestrator = orchestrator;
  if (workflowService) deps.Workflow = std::make_shared<workflowPort>(workflowService, user_token);
  deps.DataSources = dataSourceSvc;
  deps.Audit = auditService;
  deps.UserTokenFunc = user_token;
  if (userStates) deps.Users = std::make_shared<storedUsers>(db, userStates);
  deps.Logger = logger;
  VT_TRY(auto engine, tandrel::New(cfg, deps, {.endpoint_file = "data/tandrel_endpoint", .clock = nullptr}));
  tandrelEngine = std::move(engine);
  logger.Info("Tandrel MCP 引擎已装配",
              {{"local_sse", td.LocalSSE}, {"local_listen", td.LocalListen}, {"as_user", td.AsUser}});
  return {};
}

vantri::Status Server::StartTandrelIfEnabled() {
  auto cfg = currentConfig();
  if (!tandrelEngine || !cfg || !cfg->Tandrel.Enabled) {
    logger.Info("Tandrel MCP 未启用（tandrel.enabled=false）");
    return {};
  }
  VT_CHECK(tandrelEngine->Start());
  logger.Info("Tandrel MCP 本地工具端已启动", {{"instance_label", cfg->Tandrel.InstanceLabel}});
  return {};
}

void Server::StopTandrel() {
  if (!tandrelEngine) return;
  if (auto st = tandrelEngine->Stop(); !st)
    logger.Warn("Tandrel MCP 引擎停止失败", {{"error", ErrorText(st.error())}});
}

}  // namespace vantri::ostrel::server
