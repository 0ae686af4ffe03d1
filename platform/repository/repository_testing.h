// Fixture of the repository tests: a fresh database of each dialect with
// the platform tables.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "testing/testdb.h"

// Evaluates the expression once. ASSERT_TRUE returns from the enclosing function on failure, so
// this fits only functions returning void; the do-while makes it a single statement.
#define RT_ASSERT_OK(expr)                                                              \
  do {                                                                                  \
    auto&& rt_result_ = (expr);                                                         \
    ASSERT_TRUE(rt_result_) << ::vantri::ErrorText(rt_result_.error());                 \
  } while (0)

// Expands to several statements without a block, because the declared name must stay visible
// afterwards; it therefore cannot be the body of an if without braces. The line number keeps the
// temporaries of separate uses apart, so two uses cannot share a line.
#define RT_ASSERT_OK_AND_ASSIGN(decl, expr)                                                              \
  auto VT_CONCAT(rt_value_, __LINE__) = (expr);                                                          \
  ASSERT_TRUE(VT_CONCAT(rt_value_, __LINE__)) << ::vantri::ErrorText(VT_CONCAT(rt_value_, __LINE__).error()); \
  decl = std::move(*VT_CONCAT(rt_value_, __LINE__))

namespace vantri::repository {

// Derived fixtures call this SetUp first, then repeat its skip and failure check before they touch
// db.
class RepositoryTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The identity tables with their foreign keys, as the product servers
    // create them; the catalogue without, as the AI product does.
    const db::MigrateOptions fk{.foreign_keys = true};
    // Tables that others refer to come first: users and roles before user_roles, and each policy
    // table before its role links. PostgreSQL, for one, refuses a foreign key to a table that does
    // not exist yet.
    RT_ASSERT_OK(db::Migrate<model::User>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::Role>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::UserRole>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::RolePermission>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::RowLevelSecurityPolicy>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::RoleRLSPolicy>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::ColumnLevelSecurityPolicy>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::RoleCLSPolicy>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::ABACPolicy>(ctx, db, fk));
    RT_ASSERT_OK(db::Migrate<model::GuardedRoleName>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::DataSource>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::TableSchema>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::ColumnSchema>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::LlmRoute>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::LlmProvider>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::NLQQueryLog>(ctx, db));
    RT_ASSERT_OK(db::Migrate<model::Setting>(ctx, db));
  }

  // Inserts a row with the data layer directly.
  template <class T>
  void Put(T& rec) {
    // A failure here is fatal but returns from Put alone; the calling test goes on unless it
    // checks HasFatalFailure().
    RT_ASSERT_OK(db::Insert(ctx, db, rec));
  }

  template <class T>
  int64_t CountRows(std::string_view where = "", const db::Args& args = {}) {
    // ASSERT macros cannot be used in a function that returns a value, so a failed count is
    // recorded with EXPECT and answered as -1, which no real count equals.
    auto n = db::Count<T>(ctx, db, where, args);
    EXPECT_TRUE(n) << ErrorText(n.error());
    return n ? *n : -1;
  }

  // Runs the statement of the current dialect.
  void ExecFor(std::string_view sqlite, std::string_view postgres, std::string_view mysql) {
    // Any dialect other than SQLite and PostgreSQL takes the MySQL text.
    std::string_view sql = dialect() == db::Dialect::SQLite ? sqlite
                           : dialect() == db::Dialect::Postgres ? postgres
                                                                : mysql;
    RT_ASSERT_OK(db.Exec(ctx, sql));
  }
};

// This and the next two helpers build records in memory only; nothing is stored until a test
// inserts them, and fields not set here keep the model's defaults.
inline model::User MakeUser(std::string id, std::string username) {
  model::User u;
  u.ID = std::move(id);
  u.Username = std::move(username);
  u.HashedPassword = "hash";
  return u;
}

inline model::Role MakeRole(std::string name) {
  model::Role r;
  r.RoleName = std::move(name);
  return r;
}

inline model::RolePermission MakePermission(uint64_t role_id, std::string_view type, std::string resource) {
  model::RolePermission p;
  p.RoleID = role_id;
  p.PermissionType = std::string(type);
  p.ResourceName = std::move(resource);
  return p;
}

}  // namespace vantri::repository
