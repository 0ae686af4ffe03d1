/*
 * Creates a throwaway database for a test and removes it again through the destructor of the
 * TestDB that owns it. SQLite gets a new folder, while PostgreSQL and MariaDB get a CREATE
 * DATABASE sent over an admin handle that the whole process shares. Release() undoes whichever of
 * the two was recorded in temp_dir_ or name_, so an empty field means there is nothing to remove.
 * DialectTest ties this to a test's SetUp and TearDown.
 */
#include "testing/testdb.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

namespace vantri::testing {

namespace {

const char* EnvVar(db::Dialect d) { return d == db::Dialect::Postgres ? "VANTRI_TEST_PG_DSN" : "VANTRI_TEST_MYSQL_DSN"; }
const char* ServerName(db::Dialect d) { return d == db::Dialect::Postgres ? "PostgreSQL" : "MariaDB"; }

// vt_<pid>_<n>_<random>: unique across the test processes that run at once.
std::string UniqueName() {
  // The pid separates processes and the counter separates calls within one, so the second call in
  // process 4321 gives "vt_4321_1_" plus six hex digits.
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  char buf[64];
  std::snprintf(buf, sizeof buf, "vt_%d_%d_%06x", static_cast<int>(::getpid()), counter.fetch_add(1),
                salt & 0xffffff);
  return buf;
}

// The URL with its database path replaced by `name`.
std::string WithDatabase(const std::string& url, const std::string& name) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t query = url.find('?', start);
  size_t slash = url.find('/', start);
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) slash = query;
  std::string head = url.substr(0, slash == std::string::npos ? url.size() : slash);
  std::string tail = query == std::string::npos ? "" : url.substr(query);
  return head + "/" + name + tail;
}

// One handle per server on its admin database, kept for the process.
Result<db::Database> Admin(db::Dialect d, const std::string& url) {
  static std::mutex mu;
  // Never deleted, so a TestDB destroyed during static destruction can still use it. The lock is
  // held across Open, which keeps two threads from opening the same URL twice; a failed Open is
  // not stored and the next call tries again.
  static auto* handles = new std::vector<std::pair<std::string, db::Database>>();
  std::lock_guard lock(mu);
  for (auto& [u, h] : *handles)
    if (u == url) return h;
  VT_TRY(auto h, db::Database::Open(url, {.max_connections = 2}));
  (void)d;
  handles->emplace_back(url, h);
  return h;
}

}  // namespace

const Error& ErrServerUnavailable() {
  static const Error e = NewError("database server not available");
  return e;
}

// Only the exact value "true" counts; "1" or "TRUE" gives false.
bool InCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

// The exchange leaves the source's folder and name empty, so its destructor removes nothing that
// now belongs here.
TestDB::TestDB(TestDB&& o) noexcept
    : db_(std::move(o.db_)),
      url_(std::move(o.url_)),
      temp_dir_(std::exchange(o.temp_dir_, {})),
      name_(std::exchange(o.name_, {})),
      server_(o.server_) {}

TestDB& TestDB::operator=(TestDB&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::move(o.db_);
    url_ = std::move(o.url_);
    temp_dir_ = std::exchange(o.temp_dir_, {});
    name_ = std::exchange(o.name_, {});
    server_ = o.server_;
  }
  return *this;
}

TestDB::~TestDB() { Release(); }

void TestDB::Release() {
  // The handle goes first, before the file or database under it is removed.
  db_ = db::Database();  // closes this copy's connections
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
  if (!name_.empty()) {
    const char* admin_url = std::getenv(EnvVar(server_));
    if (admin_url) {
      auto admin = Admin(server_, admin_url);
      if (admin) {
        // FORCE makes PostgreSQL end sessions still connected, such as a second handle opened from
        // url(), which would otherwise make the drop fail.
        std::string sql = server_ == db::Dialect::Postgres
                              ? "DROP DATABASE IF EXISTS " + db::QuoteIdent(server_, name_) + " WITH (FORCE)"
                              : "DROP DATABASE IF EXISTS " + db::QuoteIdent(server_, name_);
        (void)admin->Exec(ctx::Background(), sql);
      }
    }
    name_.clear();
  }
}

Result<TestDB> TempSQLite() {
  std::string base = std::filesystem::temp_directory_path().string() + "/vantri-db-XXXXXX";
  if (!::mkdtemp(base.data())) return Fail(NewError("testing: cannot make a temp folder"));
  TestDB t;
  // Recorded before Open, so a failed Open still removes the folder when t is destroyed.
  t.temp_dir_ = base;
  t.url_ = "sqlite://" + base + "/test.db";
  auto h = db::Database::Open(t.url_);
  if (!h) return Fail(h.error());
  t.db_ = std::move(*h);
  return t;
}

Result<TestDB> OpenServerDB(db::Dialect d) {
  const char* admin_url = std::getenv(EnvVar(d));
  if (!admin_url || !*admin_url)
    return Fail(WrapText(std::string(ServerName(d)) + " server not available: run through scripts/test (" +
                             EnvVar(d) + " is not set)",
                         ErrServerUnavailable()));
  VT_TRY(auto admin, Admin(d, admin_url));
  TestDB t;
  t.server_ = d;
  std::string name = UniqueName();
  std::string create = "CREATE DATABASE " + db::QuoteIdent(d, name);
  // The binary collation keeps 'a' and 'A' distinct, as they are by default in SQLite.
  if (d == db::Dialect::MySQL) create += " CHARACTER SET utf8mb4 COLLATE utf8mb4_bin";
  VT_CHECK(admin.Exec(ctx::Background(), create));
  // Set only once CREATE has succeeded, yet before Open, so a failed Open still drops the new
  // database.
  t.name_ = name;
  t.url_ = WithDatabase(admin_url, name);
  VT_TRY(t.db_, db::Database::Open(t.url_));
  return t;
}

Result<TestDB> PostgresDB() { return OpenServerDB(db::Dialect::Postgres); }
Result<TestDB> MySQLDB() { return OpenServerDB(db::Dialect::MySQL); }

Result<TestDB> OpenTestDB(db::Dialect d) {
  if (d == db::Dialect::SQLite) return TempSQLite();
  return OpenServerDB(d);
}

std::vector<db::Dialect> AllDialects() { return {db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL}; }

std::string DialectParamName(const ::testing::TestParamInfo<db::Dialect>& info) {
  switch (info.param) {
    case db::Dialect::SQLite:
      return "SQLite";
    case db::Dialect::Postgres:
      return "Postgres";
    case db::Dialect::MySQL:
      return "MySQL";
  }
  return "Unknown";
}

void DialectTest::SetUp() {
  auto t = OpenTestDB(GetParam());
  if (!t) {
    // Only an unset or empty variable leads to a skip; a failed CREATE DATABASE, for example, is a
    // failure even outside CI.
    if (Is(t.error(), ErrServerUnavailable()) && !InCI()) GTEST_SKIP() << t.error()->Error();
    FAIL() << t.error()->Error();
  }
  test_db_.emplace(std::move(*t));
  db = test_db_->db();
}

void DialectTest::TearDown() {
  // GoogleTest also calls this after a skipped SetUp, where test_db_ is empty and the reset does
  // nothing.
  db = db::Database();
  test_db_.reset();
}

// Reports a single moment, so a caller waiting for a lock has to ask repeatedly. The MySQL query
// leaves out its own connection, whose text a broad pattern such as "%" would match.
bool AnotherSessionWaits(const ctx::Context& c, const db::Database& db, const std::string& mysql_statement) {
  auto n = db.GetDialect() == db::Dialect::Postgres
               ? db.QueryRow(c,
                             "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                             "datname = current_database()",
                             {})
               : db.QueryRow(c,
                             "SELECT COUNT(*) FROM information_schema.processlist WHERE db = DATABASE() AND "
                             "id <> CONNECTION_ID() AND info LIKE ?",
                             {mysql_statement});
  EXPECT_TRUE(n) << ErrorText(n.error());
  return n && db::ToInt((*n)[0]).value_or(0) > 0;
}

}  // namespace vantri::testing
