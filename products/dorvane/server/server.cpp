// NewServer, the composition root of the dorvane program, and Stop.
#include "products/dorvane/server/server.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/audit/service.h"
#include "platform/auth/auth_service.h"
#include "platform/auth/mfa_service.h"
#include "platform/auth/repositories.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/config/config.h"
#include "platform/confine/confine.h"
#include "platform/confine/redact.h"
#include "platform/crypto/secret.h"
#include "platform/http/router.h"
#include "platform/http/url.h"
#include "platform/instance/instance.h"
#include "platform/rbac/rbac.h"
#include "platform/scheduler/scheduler.h"
#include "platform/repository/audit_log_repository.h"
#include "platform/repository/rls_policy_repository.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/setting_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/access/audit.h"
#include "products/dorvane/hub/hub.h"
#include "products/dorvane/server/alert_wiring.h"
#include "products/dorvane/server/security_wiring.h"
#include "products/dorvane/server/monitoring_wiring.h"
#include "products/dorvane/server/configmgr_wiring.h"

namespace vantri::dorvane::server {

// Builds the whole server in dependency order and takes it down again. NewServer fills the fields
// of one Server, and each step reads fields that earlier steps have set, so moving a line up can
// hand a service a null pointer. The process-wide limits on user commands are settled by
// confineCommands before the pipelines are wired, and the background loops start last, once the
// router exists. Stop ends loops first and then drains the two audit queues, leaving the instance
// registry between the two.
Server::Server() = default;
// Defaulted here and not in the header, where http::Router is only forward-declared: unique_ptr
// needs the complete type to delete it.
Server::~Server() = default;

// Usable only after NewServer has set the router; the reference is good for as long as the Server
// lives.
http::Router& Server::Handler() { return *router; }

// Hands out a receiver of the same object that handleShutdown triggers, so the main program learns
// of an accepted shutdown request here.
graceful::Receiver Server::ShutdownRequested() const { return shutdown->Requested(); }

// Both audit drains share the deadline of c, so time spent on the first is gone for the second. A
// drain that fails is logged and not returned, which lets the remaining steps run. The null checks
// let a partly filled Server pass through.
void Server::Stop(const ctx::Context& c) {
  if (process) process->StopRecovery();
  stopAlertEvaluator(*this);
  stopMonitoring(*this);
  // Empty until the heartbeat loop has been started, and calling an empty std::function throws.
  if (stopEnvHeartbeat) stopEnvHeartbeat();
  // Before leaving the registry: a scheduled sync still going keeps its
  // mark until it ends (or this deadline passes).
  if (gitScheduler) gitScheduler->Stop(c.WithTimeout(std::chrono::seconds(10)));
  if (httpAudit) {
    if (auto st = httpAudit->Stop(c); !st)
      logger.Error("HTTP 审计队列未能在停止期限内写完", {{"error", ErrorText(st.error())}});
  }
  if (process) process->Leave();
  // The field holds the interface, while Stop is called on the concrete class. For another
  // implementation, or a null field, the cast gives null and the drain is skipped.
  if (auto writers = std::dynamic_pointer_cast<audit::auditService>(auditService)) {
    if (auto st = writers->Stop(c); !st)
      logger.Error("审计队列未能在停止期限内写完", {{"error", ErrorText(st.error())}});
  }
}

namespace {

// The password of a URL's user-info, as written and decoded; none without.
std::vector<std::string> urlPasswords(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // Ends the authority part, so that an '@' in the path or query is not taken for the end of the
  // user-info. With none of the three characters present, npos keeps the whole text.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@', so a password written with a bare '@' stays whole: "u:a@b@host" gives "a@b".
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  // The first colon ends the user name; later ones belong to the password, as in "u:a:b@host",
  // which gives "a:b".
  const auto colon = rest.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  std::string raw(rest.substr(colon + 1, at - colon - 1));
  std::vector<std::string> out{raw};
  // Output could show either form, so both are returned. A malformed escape leaves just the raw
  // one, and a password without escapes is not listed twice.
  if (auto decoded = http::PathUnescape(raw); decoded && *decoded != raw) out.push_back(*decoded);
  return out;
}

// The user and group commands run as when the program is root:
// DORVANE_COMMAND_USER "uid" or "uid:gid" (numbers), 65534 unless set;
// never 0 (root) nor 4294967295 (to the kernel, "unchanged").
void commandUser(const log::Logger& logger) {
  const char* v = std::getenv("DORVANE_COMMAND_USER");
  if (v && *v) {
    const std::string_view text(v);
    const auto colon = text.find(':');
    // The whole text must be digits that fit 32 bits: "1000x" fails because parsing stops before
    // the x, and a sign, a space or an empty text fails too.
    const auto number = [](std::string_view s) -> std::optional<uint32_t> {
      uint32_t n = 0;
      const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), n);
      // (uid_t)-1 names no user: to the kernel it means "unchanged"; 0 is root.
      if (err != std::errc() || end != s.data() + s.size() || s.empty() || n == static_cast<uint32_t>(-1) || n == 0)
        return std::nullopt;
      return n;
    };
    const auto uid = number(text.substr(0, colon));
    // Without a colon the group takes the user's number: "1000" means 1000:1000. "1000:" is
    // refused for its empty group, and "1000:50:3" because "50:3" is no number.
    const auto gid = colon == std::string_view::npos ? uid : number(text.substr(colon + 1));
    // Both numbers or neither: a valid uid beside a bad gid changes nothing.
    if (uid && gid) {
      confine::SetCommandUser({.Uid = *uid, .Gid = *gid});
    } else {
      logger.Error("DORVANE_COMMAND_USER 无效（应为 uid 或 uid:gid，且不能为 0 或 4294967295），命令以默认用户 65534 运行", {{"value", std::string(v)}});
    }
  }
  if (confine::DropsToCommandUser()) {
    const confine::User u = confine::CommandUser();
    logger.Info("流水线 shell 步骤与 exec 检查以非特权用户运行",
                {{"uid", static_cast<int64_t>(u.Uid)}, {"gid", static_cast<int64_t>(u.Gid)}});
  }
}

// What commands run for users may never show, and whether they may run
// where the kernel cannot confine them (DORVANE_ALLOW_UNCONFINED_COMMANDS
// exactly "1"), both settled before anything runs.
void confineCommands(const config::Config& cfg, const log::Logger& logger) {
  // The key derived from the secret key is hidden as well, since NewServer gives the same
  // derivation to the MFA service. It goes in by pointer and length because raw key bytes may
  // contain zeros.
  confine::AddSecret(cfg.Security.SecretKey);
  const auto master = crypto::DeriveMasterKey(cfg.Security.SecretKey);
  confine::AddSecret(std::string_view(reinterpret_cast<const char*>(master.data()), master.size()), true);
  for (const std::string& password :
       {cfg.Database.Password, cfg.App.DefaultAdminPassword, cfg.Email.Password, cfg.Brennic.Graph.Password})
    confine::AddSecret(password);
  // The URL as configured and the one the configuration computes may differ, so the passwords of
  // both are hidden.
  for (const std::string& url : {cfg.Database.DatabaseURL, cfg.Database.GetDatabaseURL()})
    for (const std::string& password : urlPasswords(url)) confine::AddSecret(password);
  // The environment is read apart from cfg, as a variable may hold a value that the configuration
  // did not take. Each is hidden whole, and then any password inside it if it is a URL.
  for (const char* name : {"SECRET_KEY", "SECURITY_SECRET_KEY", "DEFAULT_ADMIN_PASSWORD", "DB_PASSWORD", "DATABASE_URL"}) {
    const char* v = std::getenv(name);
    if (!v) continue;
    confine::AddSecret(v);
    for (const std::string& password : urlPasswords(v)) confine::AddSecret(password);
  }

  const char* allow = std::getenv("DORVANE_ALLOW_UNCONFINED_COMMANDS");
  // Must precede the reports below, which ask UnconfinedAllowed. Unset, empty or "true" all count
  // as no.
  confine::AllowUnconfined(allow && std::string_view(allow) == "1");
  commandUser(logger);
  // The program's folder and its data folder out of what commands read.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (auto st = confine::GuardFolders({cwd.string(), (cwd / "data").string()}); !st)
    logger.Error(ErrorText(st.error()));
  // Steps a crashed predecessor left running end now.
  if (const int left = confine::EndLeftovers(); left > 0)
    logger.Warn("已终止上一个进程遗留的流水线步骤与 exec 检查进程", {{"count", static_cast<int64_t>(left)}});
  // What steps killed with a predecessor left keeps no set-id bit.
  confine::ClearLeftSetIds({(cwd / "data" / "pipeline_artifacts").string(), (cwd / "data" / "health_check_exec").string()});
  // Without root the process cannot switch to another user, so the command user does not apply.
  if (::geteuid() != 0) {
    // Steps run as the program's own user, the owner of its files.
    if (confine::ReadOnlyViewAvailable()) {
      logger.Info("流水线 shell 步骤与 exec 检查以程序自己的用户运行，在各自的用户命名空间中只读地看到文件系统，"
                  "只有工作目录与临时目录可写，看不到程序目录");
    } else if (confine::UnconfinedAllowed()) {
      logger.Warn("内核不允许创建用户命名空间，DORVANE_ALLOW_UNCONFINED_COMMANDS=1：流水线 shell 步骤与 exec 检查"
                  "以程序自己的用户运行，可更改程序文件的权限与时间，仅限可信环境");
    } else {
      logger.Warn(ErrorText(confine::ErrNoReadOnlyView()) + "；以 root 运行 dorvane（步骤以 DORVANE_COMMAND_USER 运行）、"
                  "允许用户命名空间，或设置 DORVANE_ALLOW_UNCONFINED_COMMANDS=1 在可信环境中不受限运行");
    }
  }
  // Reported apart from the user namespaces above, since a kernel may offer one without the other.
  const int abi = confine::LandlockABI();
  if (abi > 0) {
    logger.Info("流水线 shell 步骤与 exec 检查在 Landlock 限制下运行", {{"landlock_abi", static_cast<int64_t>(abi)}});
  } else if (confine::UnconfinedAllowed()) {
    logger.Warn("内核不支持 Landlock，DORVANE_ALLOW_UNCONFINED_COMMANDS=1：流水线 shell 步骤与 exec 检查不受限运行，"
                "可读取程序目录与配置，仅限可信环境");
  } else {
    logger.Warn("内核不支持 Landlock：流水线 shell 步骤与 exec 检查将被拒绝执行（设置 "
                "DORVANE_ALLOW_UNCONFINED_COMMANDS=1 可在可信环境中不受限运行）");
  }
}

}  // namespace

// An early return destroys s together with the services built so far; the caller gets a complete
// Server or an error.
Result<std::unique_ptr<Server>> NewServer(std::shared_ptr<config::Config> cfg, log::Logger logger, db::Database db) {
  if (!cfg) return Fail(NewError("config is nil"));
  auto s = std::make_unique<Server>();
  s->config = cfg;
  s->logger = logger;
  s->db = db;
  // This process among the instances of dorvane on the database: recovery
  // (at start and about once a lease after) closes only what a gone process
  // left.
  VT_TRY(s->process, instance::Join(ctx::Background(), db, "dorvane", logger));

  s->auditService = audit::NewAuditServiceForProduct(db, logger, 4, "dorvane", "");

  // These repositories are locals because just the auth and RBAC services and the user-state cache
  // below take them.
  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto user_roles = repository::NewUserRoleRepository(db);
  auto role_permissions = repository::NewRolePermissionRepository(db);
  auto rls_policies = repository::NewRowLevelSecurityPolicyRepository(db);
  auto role_rls_policies = repository::NewRoleRLSPolicyRepository(db);
  auto settings = repository::NewSettingRepository(db);
  s->securityService = auth::NewSecurityService(
      auth::FromPlatform(users), auth::FromPlatform(roles), auth::FromPlatform(user_roles),
      auth::FromPlatform(role_permissions), auth::FromPlatform(rls_policies), auth::FromPlatform(role_rls_policies),
      auth::FromPlatform(settings), cfg, logger);
  s->rbacService = rbac::NewRBACService(users, roles, role_permissions, user_roles, logger, rls_policies,
                                        role_rls_policies, s->auditService);
  s->mfaService = auth::NewMFAService(db, logger, crypto::DeriveMasterKey(cfg->Security.SecretKey));
  s->authService = auth::NewAuthService(logger, s->securityService, users, auth::RoleLookupOf(s->rbacService),
                                        s->auditService, s->mfaService, {.lockout_period = auth::LockoutPeriod(*cfg)});

  // The lambda below captures this pointer by value, so token parsing keeps the security service
  // alive without referring to s.
  auto security = s->securityService;
  s->userStates = auth::NewUserStateCache(users, db);
  if (auto bound = auth::BindInstance(ctx::Background(), db, *s->securityService, *s->userStates); !bound)
    return Fail(Wrap("database instance: ", bound.error()));
  s->accessSvc = access::NewAccessService(
      db, [security](const ctx::Context& c, const std::string& token) { return security->ParseToken(c, token); },
      logger, s->userStates);
  s->httpAudit = access::NewAuditService(db, logger, 4);

  s->dsRepo = hub::NewDesiredStateRepository(db);
  s->depRepo = hub::NewDeploymentRepository(db);
  s->chRepo = hub::NewChannelRepository(db);
  s->polRepo = hub::NewPolicyRepository(db);
  s->signerRepo = hub::NewTrustedSignerRepository(db);
  s->compRepo = hub::NewComponentStateRepository(db);
  s->evtRepo = hub::NewDriftEventRepository(db);
  hub::EnsureAppBundleVersionIndex(ctx::Background(), db, logger);
  s->dsSvc = hub::NewDesiredStateService(db, s->dsRepo, s->chRepo);
  s->channelSvc = hub::NewReleaseChannelService(db, s->chRepo, s->dsRepo);
  s->policySvc = hub::NewDeploymentPolicyService(db, s->polRepo);
  wireEnvironments(*s);
  wireArtifacts(*s);
  // Needs dsSvc, where it installs the gate, and the artifact registry.
  wireSecurity(*s);
  wireGitOps(*s);
  confineCommands(*cfg, logger);
  wirePipelines(*s);
  wireMonitoring(*s);
  wireConfigMgr(*s);
  // The gate comes from wireSecurity and the engine from wireGitOps, so this has to follow both.
  installGitOpsGate(*s);
  VT_CHECK(wireAlerts(*s));
  // Created before the server is handed out, because ShutdownRequested and handleShutdown
  // dereference it unchecked.
  s->shutdown = std::make_unique<graceful::Shutdown>();
  s->router = s->setupRouter();
  // Peers whose X-Forwarded-For / X-Real-IP are believed (comma-separated
  // addresses); loopback when unset.
  if (const char* v = std::getenv("DORVANE_TRUSTED_PROXIES"); v && *v) {
    // Blank items are dropped: "a, ,b" gives two entries. A value of just "," still replaces the
    // setting, with an empty list.
    std::vector<std::string> proxies;
    for (const auto& item : text::Split(v, ","))
      if (auto ip = std::string(text::TrimSpace(item)); !ip.empty()) proxies.push_back(ip);
    s->router->SetTrustedProxies(std::move(proxies));
  }
  // There is no early return from here on, so a failed start never leaves one of these loops
  // running on a destroyed Server.
  s->StartEnvHeartbeat(ctx::Background());
  s->StartGitOpsScheduler(ctx::Background());
  s->StartPipelineWorker(ctx::Background());
  startMonitoring(*s);
  s->StartAlertEvaluator(ctx::Background());
  s->process->StartRecovery();
  return s;
}

}  // namespace vantri::dorvane::server
