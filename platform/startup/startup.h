// Start-up steps that every program of the suite takes in the same way:
// the folder of a SQLite file, the shared PostgreSQL database, the default
// administrator, and the catalogue of a demonstration data source.
//
//   VT_CHECK(startup::EnsureDir(path));
//   if (auto st = startup::EnsureDatabaseExists(c, dsn, "lumeth_action_dev"); !st)
//     logger.Warn(..., {{"error", startup::ScrubbedErrorText(st.error(), dsn)}});
//   VT_CHECK(startup::EnsureDefaultAdmin(c, db, {.username = "admin", .password = pw,
//                                                .builtin_password = "gnomz4"}, logger));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::model {
struct TableSchema;
}
namespace vantri::config {
struct Config;
}

namespace vantri::startup {

// Reads an environment variable ("" when unset).
using EnvLookup = std::function<std::string(std::string_view name)>;

// database.database_url (trimmed) when set; otherwise the PostgreSQL URL of
// `database` from DB_USER, DB_PASSWORD, DB_HOST and DB_PORT (a decimal
// number above 0) over the configuration, localhost and 5432 by default,
// user and password percent-encoded as user information (a blank is %20),
// the host percent-encoded too, so that it cannot move the rest of the URL.
std::string BuildPGDSN(const config::Config& cfg, std::string_view database, const EnvLookup& env);

// Creates the parent folder of `path` (0755, with parents) unless it is
// empty or ".".
Status EnsureDir(const std::string& path);

// The connection URL with its path replaced by "/" + database; user
// information, host, port and query kept.
Result<std::string> WithDatabase(std::string_view url, std::string_view database);

// The error's text with the password of the connection URL, as written and
// decoded, shown as "***": driver messages may quote parts of the URL.
std::string ScrubbedErrorText(const Error& err, std::string_view dsn);

// Creates the database `name` on the PostgreSQL server of `dsn` (through
// its maintenance database "postgres") when it is missing.
Status EnsureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name);

// The shared PostgreSQL database: creates it when missing (within 5
// seconds; a failure there is only logged at warn level, the password
// hidden) and opens it with a ping within 5 seconds. An error means the
// program falls back to SQLite.
Result<db::Database> OpenSharedPostgres(const ctx::Context& c, const std::string& dsn, const std::string& name,
                                        const log::Logger& logger);
// Opens the PostgreSQL database of `dsn` with a ping within 5 seconds.
Result<db::Database> OpenPostgres(const ctx::Context& c, const std::string& dsn);

// Runs `migrate` holding the database's migration lock, so that programs
// and instances starting together on one database migrate one after the
// other: a transaction-scoped advisory lock on PostgreSQL, GET_LOCK on
// MySQL (released afterwards), nothing on SQLite (one process per file).
// Waits at most `wait` for the lock.
Status UnderMigrationLock(const ctx::Context& c, const db::Database& db, const std::function<Status()>& migrate,
                          std::chrono::milliseconds wait = std::chrono::minutes(2));
// Under that lock, first `admit` (the check that another program's tables,
// made meanwhile, do not clash with ours), then `setup` when it passes. An
// error of `admit` is answered in `refused` with nothing set up; an error of
// `setup` is the result. Checking and migrating under one hold keeps two
// programs starting together from both passing the check on an empty
// database and then migrating over each other.
Status AdmitAndSetUp(const ctx::Context& c, const db::Database& db, const std::function<Status()>& admit,
                     const std::function<Status()>& setup, Error& refused);

// An exclusive lock on a file, held while the object lives (and released by
// the system when the process ends, however it ends).
class FileLock {
 public:
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> LockFile(const std::string& path);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Takes the lock on `path` (created 0600 when missing, its folder too)
// without waiting; an error when another process holds it.
Result<FileLock> LockFile(const std::string& path);

struct DefaultAdmin {
  std::string username = "admin";
  std::string password;
  // The built-in password: a stored administrator still using it is warned.
  std::string builtin_password;
  // Rewrites the password (and lifts a lock) of an existing administrator.
  bool reset = false;
  // Stored on creation (and reset) when not empty.
  std::string name{};
  std::string email{};
  // The info lines of an administrator left as it is and of one written.
  std::string kept_message = "默认管理员用户已存在，跳过创建（不覆盖既有密码）";
  std::string written_message = "默认管理员用户已就绪";
  // Remembers whether the stored hash holds the built-in password, so that a
  // start runs bcrypt only for a hash it has not judged yet ("" keeps none).
  std::string check_file{};
};

// The administrator user (id: UUID v3 of the name in the DNS space) when
// missing, the role "admin" and their link. An existing administrator's
// password changes only with `reset`; a user of that name that this step
// did not create and that is no administrator is never made one. Cached
// identities are dropped after each write. A password is hashed only when
// it is written.
Status EnsureDefaultAdmin(const ctx::Context& c, const db::Database& db, const DefaultAdmin& admin,
                          const log::Logger& logger);

// The SQLite application id that marks a demonstration file as ours.
inline constexpr int32_t kDemoFileApplicationID = 0x56444D4F;  // "VDMO"

// Creates the tables of a demonstration file.
using DemoSchema = std::function<Status(const db::Database& file)>;

// Writes a demonstration file anew at `path`: creates its folder, removes
// the file there with the journal files beside it, opens a new one marked
// with kDemoFileApplicationID and creates its tables with `schema`. Only a
// file of ours is removed: one carrying the mark, or an unmarked one written
// before the mark whose schema holds nothing but what `schema` creates. Any
// other file is refused and left untouched.
Result<db::Database> RecreateDemoFile(const std::string& path, const DemoSchema& schema);

// `now` moved back by whole months and days on the local calendar (an
// overflowing day rolls into the next month: 31 March less one month is
// 3 March, or 2 March in a leap year).
Time CalendarBack(Time now, int months, int days);

// The connector's schemas as metadata-import input; a column without a
// default carries empty text there, so the catalogue stores '' rather than
// NULL.
std::vector<Json> CatalogueInput(const std::vector<model::TableSchema>& tables);

// Deletes the catalogued tables and columns of a data source.
Status ClearCatalogue(const ctx::Context& c, const db::Database& db, uint64_t data_source_id);

// Catalogues the demonstration data source anew: clears its catalogue,
// reads the live schemas through a connector (failures returned) and imports
// them without AI descriptions, stale entries removed. A failed import is
// only logged ("Failed to import demo metadata (will retry on demand)"):
// false then, true after "Demo metadata imported".
Result<bool> CatalogueDemoSource(const ctx::Context& c, const db::Database& db, const config::Config& cfg,
                                 uint64_t data_source_id, const std::string& name, const log::Logger& logger);

}  // namespace vantri::startup
