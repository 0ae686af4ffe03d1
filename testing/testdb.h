// Fresh databases for tests: a SQLite file in a temp folder, or a new
// database on the PostgreSQL / MariaDB servers that scripts/test starts
// (VANTRI_TEST_PG_DSN, VANTRI_TEST_MYSQL_DSN). Each is removed when its
// TestDB goes, and names are unique across parallel test processes.
//
//   class RepoTest : public vantri::testing::DialectTest {};
//   TEST_P(RepoTest, Creates) { ASSERT_TRUE(db::Insert(ctx, db, rec)); }
//   VT_INSTANTIATE_DIALECTS(RepoTest);
//
// Without a server's variable the test is skipped ("PostgreSQL server not
// available: run through scripts/test"); with CI=true it fails instead.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"

namespace vantri::testing {

// The error of PostgresDB()/MySQLDB() when the server's variable is unset.
const Error& ErrServerUnavailable();

class TestDB {
 public:
  TestDB(TestDB&&) noexcept;
  TestDB& operator=(TestDB&&) noexcept;
  ~TestDB();

  const db::Database& db() const { return db_; }
  db::Dialect dialect() const { return db_.GetDialect(); }
  // The URL of the database, for code that opens its own handle.
  const std::string& url() const { return url_; }

 private:
  friend Result<TestDB> TempSQLite();
  friend Result<TestDB> OpenServerDB(db::Dialect d);
  TestDB() = default;
  void Release();

  db::Database db_;
  std::string url_;
  std::string temp_dir_;  // SQLite
  std::string name_;      // servers: the database to drop
  db::Dialect server_ = db::Dialect::SQLite;
};

// A new SQLite file in a temp folder.
Result<TestDB> TempSQLite();
// A new empty database on the test server; ErrServerUnavailable() (wrapped,
// with the message to show) when its variable is unset.
Result<TestDB> PostgresDB();
Result<TestDB> MySQLDB();
Result<TestDB> OpenTestDB(db::Dialect d);
Result<TestDB> OpenServerDB(db::Dialect d);

// True when CI=true: a missing server is then a failure, not a skip.
bool InCI();

// Whether another session of `db`'s database now waits for a lock: on
// PostgreSQL a session whose wait event is a lock; on MySQL, whose process
// list names no lock waits, a running statement of another session that is
// LIKE `mysql_statement`. A failed reading is a test failure.
bool AnotherSessionWaits(const ctx::Context& c, const db::Database& db, const std::string& mysql_statement);

std::vector<db::Dialect> AllDialects();
std::string DialectParamName(const ::testing::TestParamInfo<db::Dialect>& info);

// A fixture over every dialect: `db` is a fresh database of GetParam().
class DialectTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  void SetUp() override;
  void TearDown() override;

  ctx::Context ctx = ctx::Background();
  db::Database db;
  db::Dialect dialect() const { return GetParam(); }
  // The database behind `db` (its URL, for a second handle).
  const TestDB& test_db() const { return *test_db_; }

 private:
  std::optional<TestDB> test_db_;
};

}  // namespace vantri::testing

#define VT_INSTANTIATE_DIALECTS(Suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Dialects, Suite, ::testing::ValuesIn(::vantri::testing::AllDialects()), \
                           ::vantri::testing::DialectParamName)

// In a test body: declares `var` as a fresh TestDB of `dialect`, skipping
// the test when the server is not available (failing in CI).
#define VT_TEST_DB(var, dialect)                                                         \
  auto VT_CONCAT(vt_tdb_, __LINE__) = ::vantri::testing::OpenTestDB(dialect);             \
  if (!VT_CONCAT(vt_tdb_, __LINE__)) {                                                    \
    const auto& vt_err_ = VT_CONCAT(vt_tdb_, __LINE__).error();                           \
    if (::vantri::Is(vt_err_, ::vantri::testing::ErrServerUnavailable()) &&               \
        !::vantri::testing::InCI())                                                       \
      GTEST_SKIP() << vt_err_->Error();                                                   \
    FAIL() << vt_err_->Error();                                                           \
  }                                                                                       \
  ::vantri::testing::TestDB var = std::move(*VT_CONCAT(vt_tdb_, __LINE__))

namespace vantri::db {
// Test names and messages show the dialect by name.
inline void PrintTo(Dialect d, std::ostream* os) { *os << DialectName(d); }
}  // namespace vantri::db
