#include "products/dorvane/server/bootstrap.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/auth/mfa_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/role_names.h"
#include "platform/scheduler/scheduler.h"
#include "platform/startup/startup.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/configmgr/records.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/gitops/records.h"
#include "products/dorvane/hub/hub.h"
#include "products/dorvane/monitoring/records.h"
#include "products/dorvane/pipeline/records.h"
#include "products/dorvane/security/records.h"

namespace vantri::dorvane::server {

namespace {

constexpr std::string_view kSQLitePragmas = "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";
constexpr std::string_view kAdminEmail = "admin@dorvane.local";
// The administrator's password when DEFAULT_ADMIN_PASSWORD is not set (the
// suite's configured default).
constexpr std::string_view kBuiltInAdminPassword = "gnomz4";

std::string envOr(const EnvFunc& env, std::string_view name, std::string_view fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}

bool truthy(std::string_view v) {
  const std::string s = text::ToLower(text::TrimSpace(v));
  return s == "1" || s == "on" || s == "true";
}

template <class... T>
Status migrateAll(const ctx::Context& c, const db::Session& s) {
  Status st;
  (void)((st = db::Migrate<T>(c, s)) && ...);
  return st;
}

}  // namespace

std::string processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string buildPGDSN(const config::Config& cfg, const EnvFunc& env) {
  return startup::BuildPGDSN(cfg, kSharedDatabaseName, env);
}

Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const EnvFunc& env) {
  const bool wanted = !text::TrimUnicodeSpace(cfg.Database.DatabaseURL).empty() || truthy(env("DORVANE_ENABLE_PG"));
  if (wanted) {
    const std::string dsn = buildPGDSN(cfg, env);
    auto pg = startup::OpenSharedPostgres(c, dsn, kSharedDatabaseName, logger);
    if (pg) {
      logger.Info(c, "Dorvane platform database connected", {{"dialect", "postgresql"}, {"dbname", kSharedDatabaseName}});
      return std::move(*pg);
    }
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite",
                {{"error", startup::ScrubbedErrorText(pg.error(), dsn)}});
  }
  const std::string path = envOr(env, "PLATFORM_DB_PATH", kDefaultDBPath);
  VT_CHECK(startup::EnsureDir(path));
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + std::string(kSQLitePragmas)));
  logger.Warn(c, "Dorvane platform database using SQLite", {{"path", path}});
  return sqlite;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  using namespace model;
  VT_CHECK((migrateAll<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy,
                       ColumnLevelSecurityPolicy, RoleCLSPolicy, Setting, GuardedRoleName, auth::MFAConfig>(c, database)));
  VT_CHECK(db::Migrate(c, database, db::TableOf<AuditLog>().WithName("dorvane_audit_log")));
  VT_CHECK(scheduler::AutoMigrate(c, database));
  VT_CHECK(hub::AutoMigrate(c, database));
  VT_CHECK((migrateAll<access::Project, access::ProjectMember, access::APIKey, access::DorvaneAuditLog>(c, database)));
  VT_CHECK(envmgr::AutoMigrate(c, database));
  VT_CHECK(gitops::AutoMigrate(c, database));
  VT_CHECK(artifact::AutoMigrate(c, database));
  VT_CHECK(pipeline::AutoMigrate(c, database));
  VT_CHECK(monitoring::AutoMigrate(c, database));
  VT_CHECK(alert::AutoMigrate(c, database));
  VT_CHECK(security::AutoMigrate(c, database));
  VT_CHECK(configmgr::AutoMigrate(c, database));
  return {};
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger,
                          const EnvFunc& env) {
  VT_CHECK(startup::EnsureDefaultAdmin(c, database,
                                       {.username = envOr(env, "DEFAULT_ADMIN_USERNAME", "admin"),
                                        .password = envOr(env, "DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword),
                                        .builtin_password = std::string(kBuiltInAdminPassword),
                                        .reset = env("DEFAULT_ADMIN_RESET") == "1",
                                        .name = "Admin User",
                                        .email = std::string(kAdminEmail),
                                        .kept_message = "默认管理员用户已存在，跳过创建（不覆盖密码）",
                                        .written_message = "默认管理员用户已创建",
                                        .check_file = "data/.default_admin_check"},
                                       logger));
  // The role carries "*:*" even while no user holds it.
  model::Role role;
  role.RoleName = "admin";
  if (auto st = db::InsertOrIgnore(c, database, role); !st) return Fail(Wrap("创建 admin 角色失败: ", st.error()));
  auto stored = db::First<model::Role>(c, database, "role_name = ?", {"admin"});
  if (!stored || !*stored) return Fail(Wrap("查询 admin 角色失败: ", stored ? db::ErrNoRows() : stored.error()));
  const uint64_t role_id = (*stored)->ID;
  if (auto st = access::EnsureRolePermission(c, database, role_id, std::string(access::kSuperPermission)); !st)
    return Fail(Wrap("为 admin 角色补写 *:* 权限失败: ", st.error()));
  logger.Info(c, "admin 角色已就绪（含 *:* 超管权限记录）", {{"role_id", role_id}});
  return {};
}

Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                               const EnvFunc& env) {
  VT_TRY(auto database, initPlatformDB(c, cfg, logger, env));
  // Under the database's migration lock: programs and instances starting
  // together on one database migrate and seed one after the other.
  VT_CHECK(startup::UnderMigrationLock(c, database, [&]() -> Status {
    VT_CHECK(AutoMigrate(c, database));
    VT_CHECK(ensureDefaultAdmin(c, database, logger, env));
    VT_CHECK(access::SeedRoles(c, database, logger));
    VT_CHECK(repository::RecordGuardedRoleNames(c, database, "dorvane", model::GuardedRoleKindAdministrator,
                                                access::AdministratorRoleNames()));
    return access::SeedDefaultProject(c, database, logger);
  }));
  // The demonstration objects are a convenience: a seed that cannot finish
  // leaves the program starting without them.
  if (auto st = hub::SeedDemo(c, database, logger); !st)
    logger.Warn(c, "Dorvane demo seed failed", {{"error", ErrorText(st.error())}});
  return database;
}

std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env, const log::Logger& logger) {
  auto loaded = config::LoadConfig(dir);
  config::Config cfg;
  if (loaded) {
    cfg = std::move(*loaded);
  } else {
    config::WarnConfigNotLoaded(logger, dir, loaded.error());
    cfg = config::Config{};
    cfg.Security.SecretKey = envOr(env, "SECRET_KEY", config::kDefaultSecretKey);
    cfg.Security.AccessTokenExpireMinutes = 300;
    cfg.Server.Port = config::FallbackPort(env("SERVER_PORT"), kDefaultPort);
  }
  if (config::WeakSecretKey(cfg.Security.SecretKey)) {
    if (env("DORVANE_DEMO") != "1") {
      logger.Error(
          "SECRET_KEY 未配置、为内置默认值或短于 16 字节，非演示环境拒绝启动：请设置 SECRET_KEY（本机演示可设 "
          "DORVANE_DEMO=1）");
      return std::nullopt;
    }
    logger.Warn("SECRET_KEY 未配置，演示模式（DORVANE_DEMO=1）使用内置弱密钥，仅限本机演示，禁止生产使用");
    cfg.Security.SecretKey = std::string(config::kDefaultSecretKey);
  }
  return cfg;
}

int listenPort(const config::Config& cfg) {
  return cfg.Server.Port <= 0 || cfg.Server.Port > 65535 ? kDefaultPort : static_cast<int>(cfg.Server.Port);
}

void takeStopSignals(graceful::Shutdown& shutdown, std::atomic<bool>* by_signal, const std::atomic<bool>* serving) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, &shutdown, by_signal, serving] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Still starting (a database that does not answer, say): nothing to
      // stop in order yet.
      if (serving && !serving->load()) std::_Exit(128 + sig);
      if (by_signal) by_signal->store(true);
      shutdown.Trigger();
    }
  }).detach();
}

}  // namespace vantri::dorvane::server
