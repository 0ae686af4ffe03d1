#include "platform/repository/identity_version.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/db/value.h"
#include "platform/repository/user_repository.h"
#include "platform/util/uuid.h"

namespace vantri::repository {

namespace {

// The tables whose changes are changes of identity state.
constexpr std::string_view kWatchedTables[] = {"users", "roles", "user_roles", "role_permissions"};
constexpr std::string_view kEvents[] = {"INSERT", "UPDATE", "DELETE"};
constexpr auto kPollEvery = std::chrono::seconds(1);
constexpr auto kReadLimit = std::chrono::seconds(2);

std::string Bump(std::string_view table) {
  return "UPDATE " + std::string(table) + " SET version = version + 1 WHERE id = 1";
}

std::vector<std::string> InstallStatements(db::Dialect dialect, std::string_view version_table,
                                           std::span<const std::string_view> watched) {
  const std::string table(version_table);
  std::vector<std::string> out;
  switch (dialect) {
    case db::Dialect::SQLite:
      // A SQLite file belongs to one program process: its own count is
      // the whole story.
      break;
    case db::Dialect::Postgres:
      out.push_back("CREATE TABLE IF NOT EXISTS " + table + " (id INTEGER PRIMARY KEY, version BIGINT NOT NULL)");
      out.push_back("INSERT INTO " + table + " (id, version) VALUES (1, 0) ON CONFLICT (id) DO NOTHING");
      // One statement-level trigger per table, made only when missing, so
      // that instances starting together do not replace each other's.
      for (auto t : watched) {
        const std::string name = table + "_" + std::string(t);
        out.push_back(
            "DO $vt$ BEGIN "
            "IF to_regproc('" + table + "_bump') IS NULL THEN "
            "CREATE FUNCTION " + table + "_bump() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN " + Bump(table) +
            "; RETURN NULL; END $f$; END IF; "
            "IF NOT EXISTS (SELECT 1 FROM pg_trigger WHERE tgname = '" + name + "' AND tgrelid = to_regclass('" +
            std::string(t) + "')) THEN "
            "CREATE TRIGGER " + name + " AFTER INSERT OR UPDATE OR DELETE ON " + std::string(t) +
            " FOR EACH STATEMENT EXECUTE FUNCTION " + table + "_bump(); END IF; END $vt$");
      }
      break;
    case db::Dialect::MySQL:
      out.push_back("CREATE TABLE IF NOT EXISTS " + table + " (id INT PRIMARY KEY, version BIGINT NOT NULL)");
      out.push_back("INSERT IGNORE INTO " + table + " (id, version) VALUES (1, 0)");
      for (auto t : watched)
        for (auto e : kEvents)
          out.push_back("CREATE TRIGGER IF NOT EXISTS " + table + "_" + std::string(t) + "_" + std::string(e) +
                        " AFTER " + std::string(e) + " ON " + std::string(t) + " FOR EACH ROW " + Bump(table));
      break;
  }
  return out;
}

// Instances that start together may race to make the triggers: the loser
// finds them made at its next try.
Status Install(const ctx::Context& ctx, const db::Session& db, std::string_view version_table,
               std::span<const std::string_view> watched) {
  Status installed;
  for (int attempt = 0; attempt < 3; ++attempt) {
    installed = {};
    for (const auto& sql : InstallStatements(db.GetDialect(), version_table, watched)) {
      if (auto res = db.Exec(ctx, sql); !res) {
        installed = Fail(res.error());
        break;
      }
    }
    if (installed) break;
  }
  return installed;
}

}  // namespace

class IdentityWatch {
 public:
  explicit IdentityWatch(db::Database db) : db(std::move(db)) {}
  db::Database db;
  std::optional<int64_t> seen;  // under the registry's lock
};

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<IdentityWatch>> watches;
  // steady_clock ticks of the next read; the maximum while nothing is
  // watched, so that a request pays one atomic load.
  std::atomic<int64_t> next{std::numeric_limits<int64_t>::max()};
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

Result<std::optional<int64_t>> StoredVersion(const ctx::Context& ctx, const db::Session& db,
                                             std::string_view version_table) {
  VT_TRY(auto rows, db.Query(ctx, "SELECT version FROM " + std::string(version_table) + " WHERE id = 1"));
  if (rows.empty() || rows[0].IsNull(0)) return std::optional<int64_t>();
  VT_TRY(int64_t v, db::ToInt(rows[0][0]));
  return std::optional<int64_t>(v);
}

Result<std::string> DatabaseInstance(const ctx::Context& ctx, const db::Session& db) {
  const std::string table(kInstanceTable);
  const std::string insert =
      db.GetDialect() == db::Dialect::Postgres ? "INSERT INTO " + table + " (id, instance) VALUES (1, ?) ON CONFLICT (id) DO NOTHING"
      : db.GetDialect() == db::Dialect::MySQL  ? "INSERT IGNORE INTO " + table + " (id, instance) VALUES (1, ?)"
                                               : "INSERT OR IGNORE INTO " + table + " (id, instance) VALUES (1, ?)";
  // Processes that start together may race to make the table: the loser
  // finds it made at its next try. The row of the first insert stays.
  Status made;
  for (int attempt = 0; attempt < 3; ++attempt) {
    made = {};
    if (auto res = db.Exec(ctx, "CREATE TABLE IF NOT EXISTS " + table +
                                    " (id INTEGER PRIMARY KEY, instance VARCHAR(64) NOT NULL)");
        !res) {
      made = Fail(res.error());
      continue;
    }
    if (auto res = db.Exec(ctx, insert, {util::NewUUID()}); !res) made = Fail(res.error());
    if (made) break;
  }
  VT_CHECK(made);
  VT_TRY(auto rows, db.Query(ctx, "SELECT instance FROM " + table + " WHERE id = 1"));
  if (rows.empty() || rows[0].IsNull(0)) return Fail(NewError(table + " holds no instance"));
  VT_TRY(std::string id, db::ToText(rows[0][0]));
  if (id.empty()) return Fail(NewError(table + " holds an empty instance"));
  return id;
}

Result<std::optional<int64_t>> StoredIdentityVersion(const ctx::Context& ctx, const db::Session& db) {
  return StoredVersion(ctx, db, kIdentityVersionTable);
}

Status InstallVersionTriggers(const ctx::Context& ctx, const db::Session& db, std::string_view version_table,
                              std::span<const std::string_view> watched) {
  return Install(ctx, db, version_table, watched);
}

Result<std::shared_ptr<IdentityWatch>> WatchIdentityVersion(const ctx::Context& ctx, db::Database db) {
  if (db.GetDialect() == db::Dialect::SQLite) return std::shared_ptr<IdentityWatch>();
  VT_CHECK(Install(ctx, db, kIdentityVersionTable, kWatchedTables));
  auto watch = std::make_shared<IdentityWatch>(db);
  VT_TRY(watch->seen, StoredIdentityVersion(ctx, db));
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.watches, [](const auto& w) { return w.expired(); });
  r.watches.push_back(watch);
  r.next.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  return watch;
}

namespace detail {

bool PollIdentityVersions() {
  Registry& r = registry();
  const int64_t next = r.next.load(std::memory_order_relaxed);
  if (next == std::numeric_limits<int64_t>::max()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now.time_since_epoch().count() < next) return false;
  std::unique_lock lock(r.mu, std::try_to_lock);
  // Another request is reading: it counts the change for everyone.
  if (!lock.owns_lock()) return false;
  if (now.time_since_epoch().count() < r.next.load(std::memory_order_relaxed)) return false;
  r.next.store((now + kPollEvery).time_since_epoch().count(), std::memory_order_relaxed);
  bool moved = false;
  for (auto it = r.watches.begin(); it != r.watches.end();) {
    auto watch = it->lock();
    if (!watch) {
      it = r.watches.erase(it);
      continue;
    }
    ++it;
    // A request waits for this read: a database that does not answer soon
    // counts as a change rather than holding it.
    auto v = StoredIdentityVersion(ctx::Background().WithTimeout(kReadLimit), watch->db);
    // An unreadable version counts as a change: the caches read again.
    if (!v || *v != watch->seen) moved = true;
    if (v) watch->seen = *v;
  }
  if (r.watches.empty()) r.next.store(std::numeric_limits<int64_t>::max(), std::memory_order_relaxed);
  return moved;
}

}  // namespace detail

}  // namespace vantri::repository
