/*
 * Builds the stream rule service, hands it the server's collaborators through setters and only
 * then starts it, so none is missing when rules begin to subscribe. Small adapters put the sync,
 * quality and write-path services behind the interfaces the stream package declares. For a
 * write-back the service calls back into the server, where a resolver reads the stored state of
 * the rule's creator and yields the id and user name to act under.
 */
#include "products/caldrin/server/stream_wiring.h"

#include "platform/audit/audit_service.h"
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/http/outbound.h"
#include "platform/mailer/mailer.h"
#include "platform/notify/notify.h"
#include "platform/text/text.h"
#include "products/caldrin/quality/profile.h"
#include "products/caldrin/server/server.h"
#include "products/caldrin/sync/service.h"
#include "products/caldrin/workflow/service.h"
#include "products/caldrin/writepath/executor.h"

namespace vantri::caldrin::server {
namespace {

class syncRunner final : public stream::SyncRunner {
 public:
  explicit syncRunner(std::shared_ptr<sync::SyncService> s) : s_(std::move(s)) {}
  // A run can fail in two ways: the call itself fails, or it returns a result whose error field is
  // set. Both become a failed Status here, so the rule does not take a run that ended in error for
  // a success.
  Status RunSync(const ctx::Context& c, const std::string& target, const std::string& by) override {
    VT_TRY(auto out, s_->RunSync(c, target, by));
    if (out.error) return Fail(out.error);
    return {};
  }

 private:
  std::shared_ptr<sync::SyncService> s_;
};

class qualityRunner final : public stream::QualityRunner {
 public:
  explicit qualityRunner(std::shared_ptr<quality::ProfileService> s) : s_(std::move(s)) {}
  Status RunProfile(const ctx::Context& c, const std::string& id) override {
    VT_CHECK(s_->RunProfile(c, id));
    return {};
  }

 private:
  std::shared_ptr<quality::ProfileService> s_;
};

class executorAdapter final : public stream::WritepathExecutor {
 public:
  explicit executorAdapter(std::shared_ptr<const writepath::Executor> e) : e_(std::move(e)) {}
  writepath::Outcome Execute(const ctx::Context& c, writepath::ExecuteRequest req) override {
    return e_->Execute(c, std::move(req));
  }

 private:
  std::shared_ptr<const writepath::Executor> e_;
};

// The email channel is registered even when email is switched off in the settings; the Enabled
// flag travels to the mailer with the rest of the configuration.
std::shared_ptr<notify::Hub> notificationHub(Server& s) {
  const auto& e = s.config->Email;
  mailer::Config mail{.Enabled = e.Enabled,
                      .Server = e.Server,
                      .Port = e.Port,
                      .Username = e.Username,
                      .Password = e.Password,
                      .From = e.From,
                      .FromName = e.FromName,
                      .StartTLS = e.StartTLS,
                      .SSL = e.SSL};
  auto hub = notify::NewHub(s.logger);
  hub->Register(notify::NewEmailChannel(mailer::New(&mail, s.logger), {}, s.logger));
  hub->Register(stream::NewInAppChannel(std::make_shared<workflow::WorkflowRepository>(s.db)));
  return hub;
}

}  // namespace

Result<stream::WritebackIdentity> resolveWritebackIdentity(Server& s, const ctx::Context& c,
                                                           const stream::StreamRule& rule) {
  // The id is trimmed before use, so " u7 " is looked up as "u7", and one of spaces only is
  // refused before the user store is asked.
  const std::string id(text::TrimSpace(rule.CreatedBy));
  if (id.empty()) return Fail(NewError("流规则未记录创建者，无法确定写回用户"));
  VT_TRY(auto state, s.userStates->Get(c, id));
  if (!state) return Fail(NewError("流规则创建者 " + text::Quote(id) + " 已不存在"));
  // The lock is tested when the identity is resolved, not when the rule is saved, so a creator
  // locked later can still be refused.
  if (state->Locked(text::Now())) return Fail(NewError("流规则创建者 " + text::Quote(id) + " 已被锁定"));
  return stream::WritebackIdentity{id, state->User.Username};
}

std::shared_ptr<stream::Service> BuildStreamService(Server& s, std::shared_ptr<cdc::EventBus> bus) {
  // Webhook targets pass the outbound guard; its exceptions are a setting.
  if (auto st = http::SetOutboundAllow(s.config->HTTP.OutboundAllow); !st)
    s.logger.Warn("http.outbound_allow ignored", {{"error", ErrorText(st.error())}});
  auto svc = std::make_shared<stream::Service>(s.db, std::move(bus), s.logger,
                                               crypto::DeriveMasterKey(s.config->Security.SecretKey));
  svc->SetOwner(s.process->ID());
  svc->SetHTTPClient(stream::NewWebhookHTTPClient());
  svc->SetSyncRunner(std::make_shared<syncRunner>(s.syncSvc));
  svc->SetQualityRunner(std::make_shared<qualityRunner>(s.profileSvc));
  svc->SetWritepathExecutor(std::make_shared<executorAdapter>(s.executor));
  // The resolver holds the server by reference, so the server must outlive every call the service
  // makes to it.
  svc->SetWritebackIdentityResolver(
      [&s](const ctx::Context& c, const stream::StreamRule& r) { return resolveWritebackIdentity(s, c, r); });
  svc->SetAuditLogger(s.auditService);
  svc->SetNotifier(notificationHub(s));
  if (auto st = svc->Start(ctx::Background()); !st)
    s.logger.Warn("流事件规则订阅启动失败（忽略，可经 CRUD 触发订阅）", {{"error", ErrorText(st.error())}});
  return svc;
}

// Both s.cdcDetector and s.streamSvc must be set before this call: the detector is dereferenced
// here, and the service pointer is passed on as it stands now.
void RegisterStreamWiring(http::RouterGroup& authed, http::RouterGroup& admin, Server& s) {
  cdc::RegisterRoutes(authed, admin, *s.cdcDetector);
  stream::RegisterRoutes(admin, s.streamSvc);
}

}  // namespace vantri::caldrin::server
