#include "products/pellory/server/bootstrap.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/auth/session.h"
#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/http/url.h"
#include "platform/model/model.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/security/password.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/pellory/server/tables.h"

namespace vantri::pellory::server {
namespace {

constexpr std::string_view kSQLitePragmas = "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string EnvOr(const char* name, std::string_view fallback) {
  std::string v = Env(name);
  return v.empty() ? std::string(fallback) : v;
}

// The connection URL with its path replaced by "/" + database.
Result<std::string> WithDatabase(std::string_view url, std::string_view database) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return Fail(NewError("invalid connection string: missing scheme"));
  for (unsigned char c : url)
    if (c < ' ' || c == 0x7f) return Fail(NewError("invalid connection string: control character"));
  const size_t path = url.find_first_of("/?#", scheme_end + 3);
  const size_t rest = path == std::string_view::npos ? url.size() : url.find_first_of("?#", path);
  std::string out(url.substr(0, path == std::string_view::npos ? url.size() : path));
  out += '/';
  out += database;
  if (rest != std::string_view::npos) out += url.substr(rest);
  return out;
}

// The error's text with the URL's password shown as "***".
std::string Scrubbed(const Error& err, std::string_view dsn) {
  std::string out = ErrorText(err);
  const size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return out;
  std::string_view authority = dsn.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  const std::string raw(userinfo.substr(colon + 1));
  for (const std::string& secret : {raw, http::PathUnescape(raw).value_or(raw)}) {
    if (secret.empty()) continue;
    for (size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos + 3))
      out.replace(pos, secret.size(), "***");
  }
  return out;
}

template <class... T>
Status MigrateAll(const ctx::Context& c, const db::Session& s) {
  Status st;
  (void)((st = db::Migrate<T>(c, s)) && ...);
  return st;
}

}  // namespace

Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  VT_TRY(auto database, initPlatformDB(c, cfg, logger));
  VT_CHECK(AutoMigrate(c, database));
  VT_CHECK(ensureDefaultAdmin(c, database, logger));
  return database;
}

std::string buildPGDSN(const config::Config& cfg) {
  if (auto url = text::TrimUnicodeSpace(cfg.Database.DatabaseURL); !url.empty()) return std::string(url);
  std::string user = cfg.Database.User;
  std::string password = cfg.Database.Password;
  std::string host = cfg.Database.Host;
  std::int64_t port = cfg.Database.Port;
  if (auto v = Env("DB_USER"); !v.empty()) user = v;
  if (auto v = Env("DB_PASSWORD"); !v.empty()) password = v;
  if (auto v = Env("DB_HOST"); !v.empty()) host = v;
  if (auto v = Env("DB_PORT"); !v.empty()) {
    if (auto n = text::ParseInt(v); n && *n > 0) port = *n;
  }
  if (text::TrimUnicodeSpace(host).empty()) host = "localhost";
  if (port <= 0) port = 5432;
  return fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=disable", connector::EscapeURLComponent(user),
                     connector::EscapeURLComponent(password), host, port, kSharedDatabaseName);
}

Status ensureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name) {
  VT_TRY(auto maintenance, WithDatabase(dsn, "postgres"));
  VT_TRY(auto pool, db::Database::Open(maintenance, {.max_connections = 1}));
  VT_TRY(auto row, pool.QueryRow(c, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = ?)", {name}));
  VT_TRY(bool exists, db::ToBool(row[0]));
  if (!exists) VT_CHECK(pool.Exec(c, "CREATE DATABASE " + db::QuoteIdent(db::Dialect::Postgres, name)));
  return {};
}

Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  const std::string dsn = buildPGDSN(cfg);
  if (!text::TrimUnicodeSpace(dsn).empty()) {
    if (auto st = ensureDatabaseExists(c.WithTimeout(std::chrono::seconds(5)), dsn, kSharedDatabaseName); !st) {
      logger.Warn(c, "确保 PG 数据库存在失败（继续尝试直接连接，失败则降级 SQLite）",
                  {{"dbname", kSharedDatabaseName}, {"error", Scrubbed(st.error(), dsn)}});
    }
    auto pg = db::Database::Open(dsn);
    Error unavailable;
    if (!pg) {
      unavailable = pg.error();
    } else if (auto ping = pg->Exec(c.WithTimeout(std::chrono::seconds(5)), "SELECT 1"); !ping) {
      unavailable = ping.error();
    }
    if (!unavailable) {
      logger.Info(c, "Pellory platform database connected",
                  {{"dialect", "postgresql"}, {"dbname", kSharedDatabaseName}});
      return std::move(*pg);
    }
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite", {{"error", Scrubbed(unavailable, dsn)}});
  }
  const std::string path = EnvOr("PLATFORM_DB_PATH", kDefaultSQLitePath);
  VT_CHECK(ensureDir(path));
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + std::string(kSQLitePragmas)));
  logger.Warn(c, "Pellory platform database using SQLite", {{"path", path}});
  return sqlite;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  using namespace model;
  VT_CHECK((MigrateAll<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy, Setting,
                       DataSource, TableSchema, ColumnSchema, auth::AuthSession>(c, database)));
  VT_CHECK(db::Migrate(c, database, db::TableOf<AuditLog>().WithName(kAuditTable)));
  return MigrateAll<PelloryAccount, PellorySettlement, PelloryJournalEntry, PelloryPayment>(c, database);
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger) {
  const std::string username = EnvOr("DEFAULT_ADMIN_USERNAME", "admin");
  const std::string password = EnvOr("DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword);

  auto existing = db::First<model::User>(c, database, "username = ?", {username});
  if (!existing) return Fail(Wrap("查询默认管理员用户失败: ", existing.error()));
  const std::string builtin_id = util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, username));
  std::string user_id;
  if (*existing) {
    user_id = (*existing)->ID;
    // A name registered by someone else while it was free is never made
    // administrator here; an administrator renamed to it stays one.
    if (user_id != builtin_id) {
      VT_TRY(bool holds, repository::NewUserRoleRepository(database)->IsUserAdmin(c, user_id, "admin"));
      if (!holds) {
        logger.Error(c, "默认管理员用户名已被其他账号占用，未授予 admin 角色",
                     {{"username", username}, {"user_id", user_id}});
        return {};
      }
    }
    logger.Info(c, "默认管理员用户已存在，保留既有密码不覆盖", {{"username", username}});
  } else {
    auto hashed = security::HashPassword(password);
    if (!hashed) return Fail(Wrap("bcrypt 哈希 admin 密码失败: ", hashed.error()));
    model::User admin;
    admin.ID = builtin_id;
    admin.Username = username;
    admin.HashedPassword = std::move(*hashed);
    admin.Name = "Admin User";
    admin.Email = "admin@pellory.example.com";
    if (auto st = db::Insert(c, database, admin); !st) return Fail(Wrap("创建默认管理员用户失败: ", st.error()));
    repository::IdentityChanged();
    user_id = admin.ID;
    logger.Info(c, "默认管理员用户已创建", {{"username", username}});
  }

  model::Role role;
  role.RoleName = "admin";
  if (auto st = db::InsertOrIgnore(c, database, role); !st) return Fail(Wrap("创建 admin 角色失败: ", st.error()));
  auto stored_role = db::First<model::Role>(c, database, "role_name = ?", {"admin"});
  if (!stored_role) return Fail(Wrap("查询 admin 角色失败: ", stored_role.error()));
  if (!*stored_role) return Fail(Wrap("查询 admin 角色失败: ", db::ErrNoRows()));
  const uint64_t role_id = (*stored_role)->ID;
  logger.Info(c, "admin 角色已就绪", {{"role_id", role_id}});

  model::UserRole link;
  link.UserID = user_id;
  link.RoleID = role_id;
  if (auto st = db::InsertOrIgnore(c, database, link); !st)
    return Fail(Wrap("绑定 admin 角色到管理员用户失败: ", st.error()));
  repository::IdentityChanged();
  logger.Info(c, "默认管理员用户已绑定 admin 角色", {{"user_id", user_id}, {"role_id", role_id}});
  return {};
}

Status ensureDir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty() || parent == ".") return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Fail(NewError("create directory " + parent.string() + ": " + ec.message()));
  std::filesystem::permissions(parent, std::filesystem::perms(0755), ec);
  return {};
}

}  // namespace vantri::pellory::server
