/*
 * Tests the target policy against real files, real host lookups and, where one is available, a
 * real PostgreSQL server. The fixture builds a temporary folder tree with links and companion
 * files and a policy over it, and the SQLite tests run CheckTarget and GuardedFactory on those
 * paths. The PostgreSQL host tests write their policy by hand and need no server. Two further
 * tests build the policy with PlatformTargetPolicy from an open database and compare it with that
 * database.
 */
#include "platform/datasource/target_policy.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "testing/testdb.h"

namespace vantri::datasource {
namespace {

namespace fs = std::filesystem;

// Gives each test its own tree: "data" is the allowed folder and holds the platform file,
// "elsewhere" lies outside it. Tests may add files under root, since TearDown removes the whole
// tree.
class TargetPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // folders.
    root = fs::temp_directory_path() / ("target-policy-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a tree left by a run that never reached TearDown is
    // cleared first.
    fs::remove_all(root);
    fs::create_directories(root / "data" / "sub");
    fs::create_directories(root / "elsewhere");
    Touch(root / "data" / "sales.db");
    Touch(root / "data" / "sub" / "deep.db");
    Touch(root / "data" / "platform.db");
    Touch(root / "elsewhere" / "outside.db");
    // The first link sits in the allowed folder but leads out of it, so it must be judged by its
    // target. The next two are other names of the platform file: resolving the path exposes the
    // symbolic link, but a hard link resolves to its own name and needs the file identity test.
    fs::create_symlink(root / "elsewhere" / "outside.db", root / "data" / "link-out.db");
    fs::create_symlink(root / "data" / "platform.db", root / "data" / "link-platform.db");
    fs::create_hard_link(root / "data" / "platform.db", root / "data" / "hard-platform.db");
    // The companions have to exist: CheckTarget resolves the path first, and a missing file would
    // get the folder refusal instead of the platform one.
    for (const char* companion : {"-wal", "-shm", "-journal"}) Touch(root / "data" / ("platform.db" + std::string(companion)));
    // The policy compares resolved paths, and the temporary folder may itself be reached through a
    // link, so both policy paths are made canonical as well.
    policy.sqlite_dirs = {fs::canonical(root / "data")};
    policy.platform_sqlite_file = fs::canonical(root / "data" / "platform.db");
  }
  void TearDown() override { fs::remove_all(root); }
  // Opening the stream creates the file, or empties one that exists; the policy looks at paths and
  // file identity, so no content is needed.
  static void Touch(const fs::path& p) { std::ofstream(p) << ""; }

  Error Check(const std::string& path, std::string_view dialect = "sqlite") {
    domain::ConnectionConfigSchema s;
    s.Database = path;
    return CheckTarget(policy, dialect, s);
  }

  fs::path root;
  TargetPolicy policy;
};

TEST_F(TargetPolicyTest, SQLiteFilesMustExistUnderAnAllowedFolderAndNotBeThePlatformDatabase) {
  const std::string platform = "the platform database cannot be a data source";
  const std::string folder = "SQLite data source must be an existing file under an allowed folder";
  // The expected text also tells which rule refused. The platform files lie in the allowed folder,
  // so their rows show that the platform test comes before the folder test. In "with a query" the
  // whole text is taken as a file name, "sales.db?mode=rw", and no such file exists.
  struct Case {
    std::string name, path, refusal;  // empty refusal: accepted
  } cases[] = {
      {"file in the folder", (root / "data" / "sales.db").string(), ""},
      {"file below the folder", (root / "data" / "sub" / "deep.db").string(), ""},
      {"dot segments inside", (root / "data" / "sub" / ".." / "sales.db").string(), ""},
      {"missing file", (root / "data" / "new.db").string(), folder},
      {"folder itself", (root / "data").string(), folder},
      {"file outside", (root / "elsewhere" / "outside.db").string(), folder},
      {"dot segments out", (root / "data" / ".." / "elsewhere" / "outside.db").string(), folder},
      {"link out of the folder", (root / "data" / "link-out.db").string(), folder},
      {"platform database", (root / "data" / "platform.db").string(), platform},
      {"link to the platform database", (root / "data" / "link-platform.db").string(), platform},
      {"with a query", (root / "data" / "sales.db").string() + "?mode=rw", folder},
      {"hard link to the platform database", (root / "data" / "hard-platform.db").string(), platform},
      {"the platform's write-ahead log", (root / "data" / "platform.db-wal").string(), platform},
      {"the platform's shared memory", (root / "data" / "platform.db-shm").string(), platform},
      {"the platform's rollback journal", (root / "data" / "platform.db-journal").string(), platform},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Check(c.path);
    // An accepted target has a null Error, so there are no fields to compare and the loop moves
    // on.
    if (c.refusal.empty()) {
      EXPECT_FALSE(err) << ErrorText(err);
      continue;
    }
    ASSERT_TRUE(err);
    auto q = ierr::AsQuendel(err);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "INVALID_REQUEST");
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(q->Detail, c.refusal);
  }
  // Other dialects are not judged by the SQLite rules.
  EXPECT_FALSE(Check((root / "elsewhere" / "outside.db").string(), "mysql"));
}

TEST_F(TargetPolicyTest, GuardedFactoryRefusesBeforeTheInnerFactoryConnects) {
  // The empty second argument makes the guard use connector::CreateConnector, so the dialect comes
  // from a real connector.
  auto guarded = GuardedFactory(std::make_shared<const TargetPolicy>(policy), {});
  domain::DataSource ds{.Name = "x", .Type = "sqlite", .ConnectionConfig = {}};
  ds.ConnectionConfig.Database = (root / "data" / "platform.db").string();
  auto refused = guarded(ds);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorText(refused.error()), "INVALID_REQUEST: the platform database cannot be a data source");
  // The same factory accepts the neighbouring file, which shows that the refusal came from the
  // path and not from the folder or the type.
  ds.ConnectionConfig.Database = (root / "data" / "sales.db").string();
  EXPECT_TRUE(guarded(ds));
}

// Connecting through a guarded connector neither creates a missing file
// nor switches an existing one to WAL.
TEST_F(TargetPolicyTest, SQLiteSourcesOpenExistingFilesOnlyAndKeepTheirJournalMode) {
  const fs::path file = root / "data" / "rollback.db";
  {
    // The file is made with SQLite directly, so it starts in SQLite's default journal mode,
    // "delete", with no connector having touched it. Creating a table puts real database content
    // in the file.
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "CREATE TABLE t (id INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(conn);
  }
  auto guarded = GuardedFactory(std::make_shared<const TargetPolicy>(policy), {});
  // The type is in capitals here and in small letters in the test above; the connector factory has
  // to take both.
  domain::DataSource ds{.Name = "x", .Type = "SQLITE", .ConnectionConfig = {}};
  ds.ConnectionConfig.Database = file.string();
  auto conn = guarded(ds);
  ASSERT_TRUE(conn) << ErrorText(conn.error());
  // Connects before the mode is read, so that a switch made on connecting would show in the answer
  // below.
  ASSERT_TRUE((*conn)->TestConnection(ctx::Background()));
  auto mode = (*conn)->ExecuteSQL(ctx::Background(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode) << ErrorText(mode.error());
  ASSERT_TRUE(mode->Rows);
  ASSERT_EQ(mode->Rows->size(), 1u);
  EXPECT_EQ(text::ToLower((*mode->Rows)[0][0].get<std::string>()), "delete");
  (void)(*conn)->Close();
  EXPECT_FALSE(fs::exists(root / "data" / "rollback.db-wal"));

  // A file that does not exist is not made, even past the policy.
  domain::DataSource missing{.Name = "y", .Type = "SQLITE", .ConnectionConfig = {}};
  missing.ConnectionConfig.Database = (root / "data" / "missing.db").string();
  // Goes round the guard, which would refuse a missing path by itself, to show that the connector
  // does not create the file either. Building it succeeds; the failure comes when it connects.
  auto unguarded = connector::CreateConnector(missing);
  ASSERT_TRUE(unguarded);
  EXPECT_FALSE((*unguarded)->TestConnection(ctx::Background()));
  EXPECT_FALSE(fs::exists(root / "data" / "missing.db"));
}

TEST_F(TargetPolicyTest, PlatformPolicyNamesTheSQLiteFileAndTheFolders) {
  auto tdb = vantri::testing::TempSQLite();
  ASSERT_TRUE(tdb);
  config::Config cfg;
  // The second folder is spelled with "..", so the expected value below shows that the policy
  // stores resolved folders and keeps their order.
  cfg.App.SQLiteDataSourceDirs = {(root / "data").string(), (root / "elsewhere" / "..").string()};
  auto got = PlatformTargetPolicy(ctx::Background(), tdb->db(), cfg);
  ASSERT_TRUE(got) << ErrorText(got.error());
  ASSERT_EQ((*got)->sqlite_dirs.size(), 2u);
  EXPECT_EQ((*got)->sqlite_dirs[0], fs::canonical(root / "data"));
  EXPECT_EQ((*got)->sqlite_dirs[1], fs::canonical(root));
  ASSERT_TRUE((*got)->platform_sqlite_file);
  std::string url = tdb->url();
  if (url.starts_with("sqlite://")) url = url.substr(9);
  url = url.substr(0, url.find('?'));
  EXPECT_EQ(*(*got)->platform_sqlite_file, fs::canonical(url));
  // One platform database fills one of the two optional fields; the PostgreSQL test below checks
  // the opposite pair.
  EXPECT_FALSE((*got)->platform_postgres);
}

// The host setting of a PostgreSQL source is a list, and names sockets and
// addresses of this machine as well as other servers.
TEST(TargetPolicyPostgresHosts, EveryWayToThePlatformsServerIsRefused) {
  // The platform is placed on loopback, so each spelling of this machine has to match it although
  // the address texts differ.
  TargetPolicy policy;
  policy.platform_postgres = TargetPolicy::Server{.addresses = {"127.0.0.1"}, .port = 5432, .database = "plat"};
  struct Case {
    std::string name, host;
    bool refused;
  } cases[] = {
      {"default host", "", true},
      {"localhost", "localhost", true},
      {"short loopback", "127.1", true},
      {"IPv6 loopback", "::1", true},
      {"unspecified IPv4", "0.0.0.0", true},
      {"unspecified IPv6", "::", true},
      {"socket folder", "/var/run/postgresql", true},
      {"abstract socket", "@pg", true},
      {"list ending in loopback", "192.0.2.1,127.0.0.1", true},
      {"list with a socket", "192.0.2.1,/tmp", true},
      {"list with an empty entry", "192.0.2.1,", true},
      {"unresolvable name", "no-such-host.invalid", true},
      {"other server", "192.0.2.1", false},
      {"list of other servers", "192.0.2.1,198.51.100.7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ConnectionConfigSchema s;
    s.Host = c.host;
    s.Database = "plat";
    EXPECT_EQ(static_cast<bool>(CheckTarget(policy, "postgresql", s)), c.refused);
    // Same host, other database: the name comparison accepts it before the host is looked at, even
    // for hosts refused above.
    s.Database = "other";
    EXPECT_FALSE(CheckTarget(policy, "postgresql", s)) << "another database is no concern";
  }
  // No database: the server picks the user's name, or one of its own.
  for (const auto& [user, refused] : {std::pair<std::string, bool>{"plat", true}, {"", true}, {"someone", false}}) {
    SCOPED_TRACE("no database, user " + user);
    domain::ConnectionConfigSchema s;
    s.Host = "127.0.0.1";
    // With Database empty the user's name is compared: "plat" equals the platform's database and
    // is refused, "someone" differs and passes, and an empty user leaves the name open, so the
    // loopback host decides.
    s.User = user;
    EXPECT_EQ(static_cast<bool>(CheckTarget(policy, "postgresql", s)), refused);
  }
  // An address of one of this machine's interfaces reaches the same server.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::string own;
  // Stops at the first IPv4 address outside 127.x, because a loopback address would repeat the
  // cases above.
  for (ifaddrs* p = list; p && own.empty(); p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    char buf[NI_MAXHOST];
    if (getnameinfo(p->ifa_addr, sizeof(sockaddr_in), buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0 &&
        !std::string(buf).starts_with("127."))
      own = buf;
  }
  freeifaddrs(list);
  // Skipping ends the test here, so this has to stay after the checks that need no interface
  // address.
  if (own.empty()) GTEST_SKIP() << "no interface address besides loopback";
  domain::ConnectionConfigSchema s;
  s.Host = own;
  s.Database = "plat";
  EXPECT_TRUE(CheckTarget(policy, "postgresql", s)) << own;
}

TEST(TargetPolicyPostgres, ThePlatformDatabaseOnItsServerIsRefused) {
  auto tdb = vantri::testing::PostgresDB();
  if (!tdb) {
    // In CI a missing server counts as a failure, so this test cannot drop out there unnoticed;
    // elsewhere it is skipped.
    if (vantri::testing::InCI()) FAIL() << ErrorText(tdb.error());
    GTEST_SKIP() << ErrorText(tdb.error());
  }
  auto got = PlatformTargetPolicy(ctx::Background(), tdb->db(), config::Config{});
  ASSERT_TRUE(got) << ErrorText(got.error());
  ASSERT_TRUE((*got)->platform_postgres);
  const auto& pg = *(*got)->platform_postgres;
  // The cases below read addresses[0], so an empty list has to end the test here.
  ASSERT_FALSE(pg.addresses.empty());
  EXPECT_FALSE((*got)->platform_sqlite_file);

  // The rows start from what the policy read off the server and vary it. A changed database or
  // port must be accepted although the address is the platform's own, since the refusal needs all
  // three to match.
  struct Case {
    std::string name, host;
    int64_t port;
    std::string database;
    bool refused;
  } cases[] = {
      {"same database by address", pg.addresses[0], pg.port, pg.database, true},
      {"other database", pg.addresses[0], pg.port, pg.database + "_other", false},
      {"other port", pg.addresses[0], pg.port + 1, pg.database, false},
      {"a list that falls back to it", "no-such-host.invalid," + pg.addresses[0], pg.port, pg.database, true},
      {"the unspecified address", "0.0.0.0", pg.port, pg.database, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain::ConnectionConfigSchema s;
    s.Host = c.host;
    s.Port = c.port;
    s.Database = c.database;
    EXPECT_EQ(static_cast<bool>(CheckTarget(**got, "postgresql", s)), c.refused);
  }
  // Loopback addresses are one server: "localhost" names a loopback platform.
  domain::ConnectionConfigSchema local;
  local.Host = "localhost";
  local.Port = pg.port;
  local.Database = pg.database;
  bool loopback_platform = pg.addresses[0].starts_with("127.") || pg.addresses[0] == "::1";
  EXPECT_EQ(static_cast<bool>(CheckTarget(**got, "postgresql", local)), loopback_platform);
}

}  // namespace
}  // namespace vantri::datasource
