#include "products/dorvane/server/bootstrap.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/auth/mfa_service.h"
#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/user_repository.h"
#include "platform/security/password.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/dorvane/access/access.h"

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

// The address with the database part replaced (user, host, port, query kept).
std::string withDatabase(std::string_view dsn, std::string_view database) {
  const size_t authority = dsn.find("://");
  const size_t from = authority == std::string_view::npos ? 0 : authority + 3;
  const size_t path = dsn.find_first_of("/?", from);
  const size_t query = dsn.find('?', from);
  std::string out(dsn.substr(0, path == std::string_view::npos ? dsn.size() : path));
  out += "/";
  out += database;
  if (query != std::string_view::npos) out += dsn.substr(query);
  return out;
}

Status ensureDatabaseExists(const ctx::Context& parent, const std::string& dsn, const std::string& name) {
  // A server that does not answer never holds the start for long.
  const ctx::Context c = parent.WithTimeout(std::chrono::seconds(5));
  VT_TRY(auto pool, db::Database::Open(withDatabase(dsn, "postgres"), {.max_connections = 1}));
  VT_TRY(auto row, pool.QueryRow(c, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = ?)", {name}));
  VT_TRY(bool exists, db::ToBool(row[0]));
  if (!exists) VT_CHECK(pool.Exec(c, "CREATE DATABASE " + db::QuoteIdent(db::Dialect::Postgres, name)));
  return {};
}

// Driver messages may quote the connection address: its password is never
// shown.
std::string withoutPassword(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (const std::string& secret : {password, connector::EscapeURLComponent(password)})
    for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 4))
      text.replace(pos, secret.size(), "****");
  return text;
}

std::string dsnPassword(std::string_view dsn) {
  const size_t from = dsn.find("://");
  if (from == std::string_view::npos) return {};
  std::string_view authority = dsn.substr(from + 3);
  authority = authority.substr(0, authority.find_first_of("/?"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(userinfo.substr(colon + 1));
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
  if (auto url = text::TrimUnicodeSpace(cfg.Database.DatabaseURL); !url.empty()) return std::string(url);
  std::string user = envOr(env, "DB_USER", cfg.Database.User);
  std::string password = envOr(env, "DB_PASSWORD", cfg.Database.Password);
  std::string host = envOr(env, "DB_HOST", cfg.Database.Host);
  std::int64_t port = cfg.Database.Port;
  if (auto n = text::ParseInt(env("DB_PORT")); n && *n > 0) port = *n;
  if (text::TrimUnicodeSpace(host).empty()) host = "localhost";
  if (port <= 0) port = 5432;
  return fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=disable", connector::EscapeURLComponent(user),
                     connector::EscapeURLComponent(password), host, port, kSharedDatabaseName);
}

Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const EnvFunc& env) {
  const bool wanted = !text::TrimUnicodeSpace(cfg.Database.DatabaseURL).empty() || truthy(env("DORVANE_ENABLE_PG"));
  if (wanted) {
    const std::string dsn = buildPGDSN(cfg, env);
    const std::string password = dsnPassword(dsn);
    if (auto st = ensureDatabaseExists(c, dsn, kSharedDatabaseName); !st)
      logger.Warn(c, "确保 PG 数据库存在失败（继续尝试直接连接，失败则降级 SQLite）",
                  {{"dbname", kSharedDatabaseName}, {"error", withoutPassword(ErrorText(st.error()), password)}});
    auto pg = db::Database::Open(dsn);
    Error unavailable;
    if (!pg) {
      unavailable = pg.error();
    } else if (auto ping = pg->Exec(c.WithTimeout(std::chrono::seconds(5)), "SELECT 1"); !ping) {
      unavailable = ping.error();
    }
    if (!unavailable) {
      logger.Info(c, "Dorvane platform database connected", {{"dialect", "postgresql"}, {"dbname", kSharedDatabaseName}});
      return std::move(*pg);
    }
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite",
                {{"error", withoutPassword(ErrorText(unavailable), password)}});
  }
  const std::string path = envOr(env, "PLATFORM_DB_PATH", kDefaultDBPath);
  const auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && folder != ".") {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Fail(NewError(fmt::format("create folder {}: {}", folder.string(), ec.message())));
    std::filesystem::permissions(folder, std::filesystem::perms(0755), ec);
  }
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + std::string(kSQLitePragmas)));
  logger.Warn(c, "Dorvane platform database using SQLite", {{"path", path}});
  return sqlite;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  using namespace model;
  VT_CHECK((migrateAll<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy, Setting,
                       auth::MFAConfig>(c, database)));
  VT_CHECK(db::Migrate(c, database, db::TableOf<AuditLog>().WithName("dorvane_audit_log")));
  VT_CHECK((migrateAll<access::Project, access::ProjectMember, access::APIKey, access::DorvaneAuditLog>(c, database)));
  return {};
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger,
                          const EnvFunc& env) {
  const std::string username = envOr(env, "DEFAULT_ADMIN_USERNAME", "admin");
  const std::string password = envOr(env, "DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword);
  auto hashed = security::HashPassword(password);
  if (!hashed) return Fail(Wrap("bcrypt 哈希 admin 密码失败: ", hashed.error()));

  auto existing = db::First<model::User>(c, database, "username = ?", {username});
  if (!existing) return Fail(Wrap("查询默认管理员用户失败: ", existing.error()));
  if (!*existing) {
    model::User admin;
    admin.ID = util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, username));
    admin.Username = username;
    admin.HashedPassword = std::move(*hashed);
    admin.Name = "Admin User";
    admin.Email = std::string(kAdminEmail);
    if (auto st = db::Insert(c, database, admin); !st) return Fail(Wrap("创建默认管理员用户失败: ", st.error()));
    logger.Info(c, "默认管理员用户已创建", {{"username", username}});
  } else if (env("DEFAULT_ADMIN_RESET") == "1") {
    if (auto st = database.Exec(c,
                                "UPDATE users SET hashed_password = ?, is_locked = ?, failed_login_attempts = 0, "
                                "locked_until = NULL WHERE id = ?",
                                {*hashed, false, (*existing)->ID});
        !st)
      return Fail(Wrap("重置默认管理员密码失败: ", st.error()));
    logger.Warn(c, "DEFAULT_ADMIN_RESET=1：重置既有管理员密码", {{"username", username}});
  } else {
    logger.Info(c, "默认管理员用户已存在，跳过创建（不覆盖密码）", {{"username", username}});
  }
  repository::IdentityChanged();

  auto user = db::First<model::User>(c, database, "username = ?", {username});
  if (!user || !*user) return Fail(Wrap("查询默认管理员用户失败: ", user ? db::ErrNoRows() : user.error()));
  model::Role role;
  role.RoleName = "admin";
  if (auto st = db::InsertOrIgnore(c, database, role); !st) return Fail(Wrap("创建 admin 角色失败: ", st.error()));
  auto stored = db::First<model::Role>(c, database, "role_name = ?", {"admin"});
  if (!stored || !*stored) return Fail(Wrap("查询 admin 角色失败: ", stored ? db::ErrNoRows() : stored.error()));
  const uint64_t role_id = (*stored)->ID;
  if (auto st = access::EnsureRolePermission(c, database, role_id, std::string(access::kSuperPermission)); !st)
    return Fail(Wrap("为 admin 角色补写 *:* 权限失败: ", st.error()));
  logger.Info(c, "admin 角色已就绪（含 *:* 超管权限记录）", {{"role_id", role_id}});
  model::UserRole link;
  link.UserID = (*user)->ID;
  link.RoleID = role_id;
  if (auto st = db::InsertOrIgnore(c, database, link); !st)
    return Fail(Wrap("绑定 admin 角色到管理员用户失败: ", st.error()));
  logger.Info(c, "默认管理员用户已绑定 admin 角色", {{"user_id", link.UserID}, {"role_id", role_id}});
  return {};
}

Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                               const EnvFunc& env) {
  VT_TRY(auto database, initPlatformDB(c, cfg, logger, env));
  VT_CHECK(AutoMigrate(c, database));
  VT_CHECK(ensureDefaultAdmin(c, database, logger, env));
  VT_CHECK(access::SeedRoles(c, database, logger));
  VT_CHECK(access::SeedDefaultProject(c, database, logger));
  return database;
}

std::optional<config::Config> loadEntryConfig(const std::string& dir, const EnvFunc& env, const log::Logger& logger) {
  auto loaded = config::LoadConfig(dir);
  config::Config cfg;
  if (loaded) {
    cfg = std::move(*loaded);
  } else {
    logger.Warn("Failed to load config file, using defaults", {{"error", ErrorText(loaded.error())}});
    cfg = config::Config{};
    cfg.Security.SecretKey = envOr(env, "SECRET_KEY", config::kDefaultSecretKey);
    cfg.Security.AccessTokenExpireMinutes = 300;
    cfg.Server.Port = kDefaultPort;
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
