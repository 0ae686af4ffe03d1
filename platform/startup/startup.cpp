/*
 * Brings a program's storage to a usable state at start-up: it builds connection URLs, creates the
 * shared database, takes file and migration locks, prepares demonstration files and sets up the
 * default administrator. The functions are independent steps that callers put in order.
 * OpenSharedPostgres chains the PostgreSQL ones: look for the database, create it when missing,
 * then connect. Work that changes a shared schema belongs inside UnderMigrationLock, which
 * AdmitAndSetUp wraps with a prior check. Most failures come back as a Status or Result; some are
 * only logged so that the start can go on.
 */
#include "platform/startup/startup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "platform/config/config.h"
#include "platform/connector/connector.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/secret.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/db/crud.h"
#include "platform/http/url.h"
#include "platform/model/catalog.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "platform/security/password.h"
#include "platform/util/uuid.h"

namespace vantri::startup {

// A configured URL wins outright: `database` and the DB_ variables are then ignored. Otherwise
// each non-empty variable overrides its configured field, and blank or unusable values fall back
// to localhost and 5432.
std::string BuildPGDSN(const config::Config& cfg, std::string_view database, const EnvLookup& env) {
  if (auto url = text::TrimUnicodeSpace(cfg.Database.DatabaseURL); !url.empty()) return std::string(url);
  std::string user = cfg.Database.User;
  std::string password = cfg.Database.Password;
  std::string host = cfg.Database.Host;
  std::int64_t port = cfg.Database.Port;
  if (auto v = env("DB_USER"); !v.empty()) user = v;
  if (auto v = env("DB_PASSWORD"); !v.empty()) password = v;
  if (auto v = env("DB_HOST"); !v.empty()) host = v;
  if (auto v = env("DB_PORT"); !v.empty()) {
    // A port that is no positive number is passed over: with 6000 configured, DB_PORT "abc" or "0"
    // leaves 6000.
    if (auto n = text::ParseInt(v); n && *n > 0) port = *n;
  }
  if (text::TrimUnicodeSpace(host).empty()) host = "localhost";
  if (port <= 0) port = 5432;
  // Without escaping, a password such as "p@ss" would end the user information early and change
  // the host.
  return fmt::format("postgresql://{}:{}@{}:{}/{}?sslmode=disable", connector::EscapeURLComponent(user),
                     connector::EscapeURLComponent(password), connector::EscapeURLComponent(host), port, database);
}

// The connection URL with its path replaced by "/" + database; user
// information, host, port and query kept.
Result<std::string> WithDatabase(std::string_view url, std::string_view database) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0)
    return Fail(NewError("invalid connection string: missing scheme"));
  // A scheme starts with a letter; digits, '+', '-' and '.' may follow.
  for (size_t i = 0; i < scheme_end; ++i) {
    const char c = url[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Fail(NewError("invalid connection string: bad scheme"));
  }
  for (unsigned char c : url)
    if (c < ' ' || c == 0x7f) return Fail(NewError("invalid connection string: control character"));
  const size_t authority = scheme_end + 3;
  const size_t path = url.find_first_of("/?#", authority);
  const size_t rest = path == std::string_view::npos ? url.size() : url.find_first_of("?#", path);
  std::string out(url.substr(0, path == std::string_view::npos ? url.size() : path));
  out += '/';
  out += database;
  if (rest != std::string_view::npos) out += url.substr(rest);
  return out;
}

// The error's text with the password of the connection URL, as written and
// decoded, shown as "***": driver messages may quote parts of the URL.
std::string ScrubbedErrorText(const Error& err, std::string_view dsn) {
  std::string out = ErrorText(err);
  const size_t scheme_end = dsn.find("://");
  if (scheme_end == std::string_view::npos) return out;
  std::string_view authority = dsn.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user information and the first ':' in it ends the user name, so
  // "u:p@ss@h" yields the password "p@ss" even when it was written unescaped.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return out;
  const std::string_view userinfo = authority.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return out;
  std::string raw(userinfo.substr(colon + 1));
  // A driver may quote either form, so both are masked: "p%40ss" and "p@ss". If the text does not
  // decode, the raw form stands in for both.
  std::string decoded = http::PathUnescape(raw).value_or(raw);
  return connector::MaskValues(std::move(out), {std::move(raw), std::move(decoded)});
}

// Connects to the "postgres" database because the wanted one may not exist yet. Two programs may
// both find it missing; the slower CREATE DATABASE then fails and that error is returned.
Status EnsureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name) {
  VT_TRY(auto maintenance, WithDatabase(dsn, "postgres"));
  VT_TRY(auto pool, db::Database::Open(maintenance, {.max_connections = 1}));
  VT_TRY(auto row, pool.QueryRow(c, "SELECT EXISTS(SELECT 1 FROM pg_database WHERE datname = ?)", {name}));
  VT_TRY(bool exists, db::ToBool(row[0]));
  // CREATE DATABASE takes no bound parameters, so the name goes into the text as a quoted
  // identifier.
  if (!exists) VT_CHECK(pool.Exec(c, "CREATE DATABASE " + db::QuoteIdent(db::Dialect::Postgres, name)));
  return {};
}

// A failed existence check is only logged, since the role may lack access to "postgres" while the
// wanted database is there. The connection attempt that follows decides the result.
Result<db::Database> OpenSharedPostgres(const ctx::Context& c, const std::string& dsn, const std::string& name,
                                        const log::Logger& logger) {
  // A server that takes the connection but never answers must not hold the
  // start-up: the check has the ping's deadline.
  if (auto st = EnsureDatabaseExists(c.WithTimeout(std::chrono::seconds(5)), dsn, name); !st) {
    logger.Warn(c, "确保 PG 数据库存在失败（继续尝试直接连接，失败则降级 SQLite）",
                {{"dbname", name}, {"error", ScrubbedErrorText(st.error(), dsn)}});
  }
  return OpenPostgres(c, dsn);
}

// A negative fd_ stands for no file, and nothing is closed then.
FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

// The lock lasts as long as the returned FileLock, so the caller has to keep that object alive.
// The file itself stays on disk after release; its existence alone does not mean that it is
// locked.
Result<FileLock> LockFile(const std::string& path) {
  VT_CHECK(EnsureDir(path));
  // O_CLOEXEC keeps the descriptor out of programs started later; an inherited copy would hold the
  // lock after this process ended.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(NewError("open " + path + ": " + std::strerror(errno)));
  // LOCK_NB makes a second process fail at once instead of waiting for the first to exit.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Fail(NewError(path + " is held by another running process"));
    return Fail(NewError("lock " + path + ": " + std::strerror(err)));
  }
  return FileLock(fd);
}

namespace {
// The one lock every program of the suite migrates under.
constexpr int64_t kMigrationLockKey = 0x56544d4947524154;  // "VTMIGRAT"
// MySQL's GET_LOCK goes by name, where PostgreSQL's advisory lock takes the number above. Programs
// exclude each other only while they use the same value.
constexpr const char* kMigrationLockName = "vantri_migrations";
}  // namespace

// `wait` limits the time spent getting the lock, not the migration. The lock belongs to one
// connection, so a nested call from inside `migrate` would wait for its own caller until the time
// runs out. SQLite takes no lock here and runs `migrate` directly.
Status UnderMigrationLock(const ctx::Context& c, const db::Database& db, const std::function<Status()>& migrate,
                          std::chrono::milliseconds wait) {
  const db::Dialect d = db.GetDialect();
  if (d == db::Dialect::SQLite) return migrate();
  // The lock lives on the transaction's connection; the migrations run on
  // others of the pool.
  VT_TRY(auto tx, db.Begin(c));
  if (d == db::Dialect::Postgres) {
    if (auto st = tx.Exec(c.WithTimeout(wait), "SELECT pg_advisory_xact_lock(?)", {kMigrationLockKey}); !st)
      return Fail(Wrap("migration lock: ", st.error()));
    // The result is kept and not returned at once, so that the lock is released after a failure as
    // well.
    Status out = migrate();
    (void)tx.Rollback();  // releases the lock
    return out;
  }
  // GET_LOCK counts whole seconds: 1500 ms becomes 1, and the minimum of 1 keeps 200 ms from
  // becoming 0, which would not wait at all.
  const int64_t seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  VT_TRY(auto got, tx.QueryRow(c, "SELECT GET_LOCK(?, ?)", {std::string(kMigrationLockName), seconds}));
  // GET_LOCK answers 1 when the lock is taken, 0 after the time-out and NULL on an error.
  if (got.Text(0) != "1") return Fail(NewError("migration lock: another program held it for too long"));
  // This lock belongs to the session, so a rollback alone would leave it with the pooled
  // connection; it has to be released by name. The release uses a background context so that a
  // cancelled `c` cannot prevent it.
  Status out = migrate();
  (void)tx.Exec(ctx::Background(), "SELECT RELEASE_LOCK(?)", {std::string(kMigrationLockName)});
  (void)tx.Rollback();
  return out;
}

// A refusal by `admit` is not a failure of this call: the status is then success and `refused`
// holds the reason, so callers have to look at both. Check and setup run under one hold of the
// lock, so no other program using it can migrate between them.
Status AdmitAndSetUp(const ctx::Context& c, const db::Database& db, const std::function<Status()>& admit,
                     const std::function<Status()>& setup, Error& refused) {
  // Cleared first, so that an error left in the caller's variable is not taken for a refusal.
  refused = Error();
  return UnderMigrationLock(c, db, [&]() -> Status {
    if (auto ok = admit(); !ok) {
      refused = ok.error();
      return {};
    }
    return setup ? setup() : Status{};
  });
}

Result<db::Database> OpenPostgres(const ctx::Context& c, const std::string& dsn) {
  VT_TRY(auto pg, db::Database::Open(dsn));
  // A small query under a five-second deadline shows that the server really answers before the
  // pool is handed out.
  VT_CHECK(pg.Exec(c.WithTimeout(std::chrono::seconds(5)), "SELECT 1"));
  return pg;
}

// Creates the folders above `path`, not `path` itself: "a/b/c.db" makes "a" and then "a/b". A bare
// file name needs none.
Status EnsureDir(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty() || dir == ".") return {};
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == "/" || part.empty()) continue;
    // EEXIST covers a folder that was there before or that another process has just made. It is
    // also the answer for a plain file of that name, which is why the final check asks for a
    // directory.
    if (::mkdir(prefix.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(NewError("mkdir " + prefix.string() + ": " + std::strerror(errno)));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return Fail(NewError("mkdir " + dir.string() + ": not a directory"));
  return {};
}

namespace {

// The schema entries of a SQLite file, the engine's own left out.
Result<std::set<std::string>> schemaEntries(const db::Database& file) {
  VT_TRY(auto rows, file.Query(ctx::Background(),
                               "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(fmt::format("{}\n{}\n{}", r.Text(0), r.Text(1), r.Text(2)));
  return out;
}

// Whether the SQLite file at `path` is a demonstration file of ours; read
// without creating or changing anything.
Result<bool> isOwnDemoFile(const std::string& path, const DemoSchema& schema) {
  VT_TRY(auto file, db::Database::Open("sqlite://" + path,
                                       {.max_connections = 1, .sqlite_create_folders = false,
                                        .sqlite_existing_file_only = true}));
  VT_TRY(auto id, file.QueryRow(ctx::Background(), "PRAGMA application_id"));
  VT_TRY(int64_t app_id, db::ToInt(id[0]));
  // The mark in the file header is enough. A file without it must have a schema that is contained
  // in the one `schema` builds in memory.
  if (app_id == kDemoFileApplicationID) return true;
  VT_TRY(auto entries, schemaEntries(file));
  VT_TRY(auto reference, db::Database::Open(":memory:"));
  VT_CHECK(schema(reference));
  VT_TRY(auto want, schemaEntries(reference));
  // std::includes needs sorted ranges, which std::set gives. The file may hold fewer entries than
  // the reference but none of its own, and a file with no entries is not claimed.
  return !entries.empty() && std::includes(want.begin(), want.end(), entries.begin(), entries.end());
}

Status removeIfPresent(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(NewError("remove " + path + ": " + ec.message()));
  return {};
}

}  // namespace

// Deletes what is at `path` and builds it anew, so data in an earlier demonstration file is lost.
// Anything that cannot be shown to be such a file, a folder or an unreadable file included, gives
// an error instead.
Result<db::Database> RecreateDemoFile(const std::string& path, const DemoSchema& schema) {
  VT_CHECK(EnsureDir(path));
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto own = std::filesystem::is_regular_file(path, ec) ? isOwnDemoFile(path, schema) : Result<bool>(false);
    if (!own || !*own)
      return Fail(NewError("demo file " + path + ": not a demonstration database written by this program; left untouched"));
  }
  // A journal left beside an older file would be replayed into the new one.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) VT_CHECK(removeIfPresent(path + suffix));
  VT_TRY(auto file, db::Database::Open("sqlite://" + path, {.max_connections = 1}));
  // The mark is written before the schema, so a file left half built by a failed run is recognised
  // and replaced next time.
  VT_CHECK(file.Exec(ctx::Background(), fmt::format("PRAGMA application_id = {}", kDemoFileApplicationID)));
  VT_CHECK(schema(file));
  return file;
}

// Steps back by calendar units in local time, so the clock time stays the same across a change to
// or from summer time. mktime normalises dates that do not exist: 31 March less one month is 31
// February, which becomes 3 March, or 2 March in a leap year.
Time CalendarBack(Time now, int months, int days) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The part below a second, which time_t cannot hold; it is added back at the end.
  const auto rest = now - std::chrono::system_clock::from_time_t(secs);
  std::tm local{};
  localtime_r(&secs, &local);
  local.tm_mon -= months;
  local.tm_mday -= days;
  // -1 lets mktime work out whether summer time applies on the new date instead of carrying over
  // today's answer.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + rest;
}

std::vector<Json> CatalogueInput(const std::vector<model::TableSchema>& tables) {
  std::vector<Json> out = datasource::modelSchemasToMaps(tables);
  for (auto& t : out) {
    for (auto& col : t["columns"]) {
      // A column without a default is passed on with an empty text in place of JSON null.
      if (col["default_value"].is_null()) col["default_value"] = "";
    }
  }
  return out;
}

Status ClearCatalogue(const ctx::Context& c, const db::Database& database, uint64_t data_source_id) {
  VT_TRY(auto tables, db::Find<model::TableSchema>(c, database, "data_source_id = ?", {data_source_id}));
  if (tables.empty()) return {};
  db::List ids;
  for (const auto& t : tables) ids.emplace_back(static_cast<int64_t>(t.ID));
  // Columns are found through the ids of their tables, so they go first; with the tables gone,
  // nothing here could find them. The three statements share no transaction in this function.
  VT_CHECK(db::Delete<model::ColumnSchema>(c, database, "table_schema_id IN ?", {ids}));
  VT_CHECK(db::Delete<model::TableSchema>(c, database, "data_source_id = ?", {data_source_id}));
  return {};
}

namespace {

// The verdict of CheckPasswordHash for this hash and built-in password, read
// from the check file when it judged the same pair before.
bool UsesBuiltinPassword(const DefaultAdmin& spec, const std::string& stored_hash) {
  // The key covers both the stored hash and the built-in password, so a change to either makes the
  // old verdict stop matching. This saves the deliberately slow bcrypt check on later starts.
  const std::string key = crypto::Sha256Hex(stored_hash + '\0' + spec.builtin_password);
  if (!spec.check_file.empty()) {
    std::ifstream in(spec.check_file);
    std::string seen, verdict;
    if (in >> seen >> verdict && seen == key && (verdict == "builtin" || verdict == "own")) return verdict == "builtin";
  }
  const bool builtin = security::CheckPasswordHash(spec.builtin_password, stored_hash);
  if (!spec.check_file.empty()) {
    // Best effort: without the file the next start checks again.
    std::error_code ec;
    const std::filesystem::path file(spec.check_file);
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    // Written beside the target and renamed over it, so a reader finds the old verdict or the
    // complete new one, never half a line.
    const std::string tmp = spec.check_file + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string body = key + (builtin ? " builtin\n" : " own\n");
      const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
      ::close(fd);
      if (!ok || ::rename(tmp.c_str(), spec.check_file.c_str()) != 0) ::unlink(tmp.c_str());
    }
  }
  return builtin;
}

}  // namespace

// Makes sure that the administrator account and the "admin" role exist and are linked. It may run
// at each start: an existing account keeps its password unless `reset` is set. If another account
// holds the name, or one that folds to the same key, that is logged and the call succeeds without
// granting anything.
Status EnsureDefaultAdmin(const ctx::Context& c, const db::Database& database, const DefaultAdmin& admin_spec,
                          const log::Logger& logger) {
  const std::string& username = admin_spec.username;
  const std::string& password = admin_spec.password;
  const bool reset = admin_spec.reset;

  auto existing = db::First<model::User>(c, database, "username = ?", {username});
  // A version 3 UUID depends only on its input, so the same user name gives the same id at each
  // start. That is how an account made here is told from one registered under the name.
  const std::string builtin_id = util::FormatUUID(util::UUIDv3(util::kNamespaceDNS, username));
  if (existing && *existing && (*existing)->ID != builtin_id) {
    // The name is held by an account this start-up did not make (registered
    // while the name was free): it is never made administrator, nor is its
    // password reset. An administrator renamed to the name stays one.
    VT_TRY(bool holds, repository::NewUserRoleRepository(database)->IsUserAdmin(c, (*existing)->ID, "admin"));
    if (!holds) {
      logger.Error(c, "默认管理员用户名已被其他账号占用，未授予 admin 角色",
                   {{"username", username}, {"user_id", (*existing)->ID}});
      return {};
    }
  }
  if (existing && !*existing) {
    // A name that reads as the administrator's ("OPS" for "ops"), held by
    // another account: the unique key of the folded name refuses a second
    // one, so nothing is written and nobody is made administrator.
    auto alike = db::First<model::User>(c, database, "username_key = ?", {model::UsernameKey(username)});
    if (!alike) return Fail(Wrap("查询默认管理员用户失败: ", alike.error()));
    if (*alike) {
      logger.Error(c, "默认管理员用户名已被同形账号占用，未创建管理员",
                   {{"username", username}, {"user_id", (*alike)->ID}, {"holder", (*alike)->Username}});
      return {};
    }
  }
  bool write = true;
  if (existing && *existing) {
    if (reset) {
      logger.Warn(c, "DEFAULT_ADMIN_RESET=1：重置既有管理员密码", {{"username", username}});
    } else {
      logger.Info(c, admin_spec.kept_message, {{"username", username}});
      write = false;
    }
  }
  if (write) {
    // Hashing is costly and happens only when the account is going to be written.
    auto hashed = security::HashPassword(password);
    if (!hashed) return Fail(Wrap("bcrypt 哈希 admin 密码失败: ", hashed.error()));
    model::User admin;
    admin.ID = builtin_id;
    admin.Username = username;
    admin.HashedPassword = std::move(*hashed);
    if (!admin_spec.name.empty()) admin.Name = admin_spec.name;
    if (!admin_spec.email.empty()) admin.Email = admin_spec.email;
    // The reset also lifts any lock and clears the failure count. A new
    // administrator is only inserted: the name, or one that reads as it,
    // registered since it was looked for is refused by the unique keys and
    // left alone, as when it was there first.
    const bool stored = existing && *existing;
    // The upsert finds the row by user name and updates just the listed columns. The id is not
    // among them, so an administrator renamed to this name keeps the id that other rows refer to.
    auto st = stored ? db::Upsert(c, database, admin, {"username"},
                                  {"hashed_password", "email", "name", "is_locked", "locked_until",
                                   "failed_login_attempts"})
                     : db::Insert(c, database, admin);
    // Reached when someone took the name between the lookup and the insert. If no holder can be
    // found for the duplicate key, the insert error is returned below.
    if (!st && !stored && repository::IsDuplicateKey(st.error())) {
      auto holder = db::First<model::User>(c, database, "username = ? OR username_key = ?",
                                           {username, model::UsernameKey(username)});
      if (holder && *holder) {
        logger.Error(c, "默认管理员用户名已被其他账号占用，未创建管理员",
                     {{"username", username}, {"user_id", (*holder)->ID}, {"holder", (*holder)->Username}});
        return {};
      }
    }
    if (!st) return Fail(Wrap("创建/更新默认管理员用户失败: ", st.error()));
    repository::IdentityChanged();
    logger.Info(c, admin_spec.written_message, {{"username", username}});
  }

  // Read again because the stored row counts from here on: a kept account may have another id and
  // another password hash than the ones prepared above.
  auto user = db::First<model::User>(c, database, "username = ?", {username});
  if (!user) return Fail(Wrap("查询默认管理员用户失败: ", user.error()));
  if (!*user) return Fail(Wrap("查询默认管理员用户失败: ", db::ErrNoRows()));
  if (UsesBuiltinPassword(admin_spec, (*user)->HashedPassword)) {
    logger.Warn(c, "管理员仍在使用内置默认密码，请立即修改（或设置 DEFAULT_ADMIN_PASSWORD 并以 DEFAULT_ADMIN_RESET=1 启动）",
                {{"username", username}});
  }

  model::Role role;
  role.RoleName = "admin";
  // The role may be there from an earlier start. The insert is then ignored and the read after it
  // supplies the id in both cases.
  if (auto st = db::InsertOrIgnore(c, database, role); !st) return Fail(Wrap("创建 admin 角色失败: ", st.error()));
  auto stored_role = db::First<model::Role>(c, database, "role_name = ?", {"admin"});
  if (!stored_role) return Fail(Wrap("查询 admin 角色失败: ", stored_role.error()));
  if (!*stored_role) return Fail(Wrap("查询 admin 角色失败: ", db::ErrNoRows()));
  const uint64_t role_id = (*stored_role)->ID;
  logger.Info(c, "admin 角色已就绪", {{"role_id", role_id}});

  model::UserRole link;
  link.UserID = (*user)->ID;
  link.RoleID = role_id;
  // Repeating the link changes nothing. For an account made by this start-up it also restores the
  // role if it was taken away since.
  if (auto st = db::InsertOrIgnore(c, database, link); !st)
    return Fail(Wrap("绑定 admin 角色到管理员用户失败: ", st.error()));
  repository::IdentityChanged();
  logger.Info(c, "默认管理员用户已绑定 admin 角色", {{"user_id", link.UserID}, {"role_id", role_id}});
  return {};
}

// Empties the source's catalogue, reads the table schemas through a live connection and imports
// them again. A failure to clear, connect or read is an error; a failed import is logged and
// answers false, with the old catalogue already cleared.
Result<bool> CatalogueDemoSource(const ctx::Context& c, const db::Database& database, const config::Config& cfg,
                                 uint64_t data_source_id, const std::string& name, const log::Logger& logger) {
  VT_CHECK(ClearCatalogue(c, database, data_source_id));
  // Caches of this call only: a stored password is encrypted under the key.
  auto cache_of = [&] {
    auto cache = std::make_shared<datasource::ConnectorCacheService>(database, datasource::kDefaultCacheExpiry);
    cache->SetMasterKey(crypto::DeriveMasterKey(cfg.Security.SecretKey));
    return cache;
  };
  // The first cache serves only to open this connection; the metadata service below gets one of
  // its own.
  VT_TRY(auto conn, cache_of()->GetConnector(c, name));
  VT_CHECK(conn->Connect(c));
  auto schemas = conn->GetTableSchemas(c);
  (void)conn->Close();
  // Tested after Close, so the connection is closed whether or not the schemas could be read.
  if (!schemas) return Fail(schemas.error());

  auto shared_cfg = std::make_shared<config::Config>(cfg);
  auto data_sources = datasource::NewDataSourceService(database, nullptr, shared_cfg);
  auto metadata = datasource::NewMetadataGenerationService(database, nullptr, data_sources, shared_cfg, cache_of());
  auto imported = metadata->ImportMetadataFromDataSource(c, data_source_id, false, false, true, CatalogueInput(*schemas));
  if (!imported) {
    logger.Warn(c, "Failed to import demo metadata (will retry on demand)", {{"error", ErrorText(imported.error())}});
    return false;
  }
  logger.Info(c, "Demo metadata imported", {{"result", json::Write(*imported)}});
  return true;
}

}  // namespace vantri::startup
