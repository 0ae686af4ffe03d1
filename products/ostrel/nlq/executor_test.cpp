#include "products/ostrel/nlq/executor.h"

#include <gtest/gtest.h>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/auth/sql_testing.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/datasource/connector_cache.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/catalog.h"
#include "testing/testdb.h"

namespace vantri::ostrel::nlq {
namespace {

// Passes or refuses as told and records what it saw.
class FakeEnforcer final : public SecurityEnforcer {
 public:
  Error refuse_access, refuse_validate, refuse_secure;
  std::string rls_suffix;
  auth::SQLPolicyReport report;
  std::vector<std::string> calls;

  Status CheckAccess(const ctx::Context&, const std::string& user) override {
    calls.push_back("access:" + user);
    if (refuse_access) return Fail(refuse_access);
    return {};
  }
  Result<std::string> ApplySecurityPolicies(const ctx::Context&, const std::string& sql, const std::string& user,
                                            const db::Session&, auth::SQLPolicyReport& out) override {
    calls.push_back("secure:" + user);
    if (refuse_secure) return Fail(refuse_secure);
    out = report;
    return sql + rls_suffix;
  }
  Status ValidateSQL(const ctx::Context&, const std::string& sql, db::Dialect) override {
    calls.push_back("validate:" + sql);
    if (refuse_validate) return Fail(refuse_validate);
    return {};
  }
};

// Masks the first column of every row; keeps the column origins it saw.
// Prepares as told: the statement to run in place, or a refusal.
class FirstColumnMasker final : public ResultMasker {
 public:
  Result<MaskPlan> Prepare(const ctx::Context&, const std::string& sql, db::Dialect, const db::Session&) override {
    if (refuse) return Fail(refuse);
    MaskPlan plan;
    plan.sql = replace.empty() ? sql : replace;
    plan.touches = touches;
    return plan;
  }
  Result<MaskOutcome> MaskRows(const ctx::Context&, const MaskPlan&, const std::vector<std::string>&,
                               const std::vector<std::string>& seen_origins,
                               std::vector<std::vector<Json>>& rows) override {
    origins = seen_origins;
    for (auto& r : rows) r[0] = "***";
    return MaskOutcome{!rows.empty(), static_cast<int64_t>(rows.size())};
  }
  std::vector<std::string> origins;
  std::string replace;
  bool touches = false;
  Error refuse;
};

// Its definitions cannot be read: answers an error and leaves the rows.
class UnreadableMasker final : public ResultMasker {
 public:
  Result<MaskPlan> Prepare(const ctx::Context&, const std::string&, db::Dialect, const db::Session&) override {
    return Fail(NewError("no such table: sensitive_columns"));
  }
  Result<MaskOutcome> MaskRows(const ctx::Context&, const MaskPlan&, const std::vector<std::string>&,
                               const std::vector<std::string>&, std::vector<std::vector<Json>>&) override {
    return Fail(NewError("no such table: sensitive_columns"));
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = vantri::testing::TempSQLite();
    ASSERT_TRUE(p);
    platform = std::make_unique<vantri::testing::TestDB>(std::move(*p));
    auto b = vantri::testing::TempSQLite();
    ASSERT_TRUE(b);
    business = std::make_unique<vantri::testing::TestDB>(std::move(*b));
    const auto& bdb = business->db();
    ASSERT_TRUE(bdb.Exec(c, "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
    for (int i = 1; i <= 250; ++i) ASSERT_TRUE(bdb.Exec(c, "INSERT INTO t (id, name) VALUES (?, ?)", {i, "n"}));
    ASSERT_TRUE(db::Migrate<model::DataSource>(c, platform->db()));
    model::DataSource ds{.Name = "wh", .Type = "SQLITE", .ConnectionConfig = "{}"};
    ASSERT_TRUE(db::Insert(c, platform->db(), ds));
    std::string path = business->url();
    if (path.starts_with("sqlite://")) path = path.substr(9);
    datasource::ConnectorCacheService::Options opts;
    opts.factory = [path](const domain::DataSource&) {
      domain::ConnectionConfigSchema cfg;
      cfg.Database = path;
      return connector::NewSQLiteConnector(cfg);
    };
    cache = std::make_shared<datasource::ConnectorCacheService>(platform->db(), std::chrono::seconds(300), opts);
  }

  std::shared_ptr<QueryExecutorService> Executor(std::shared_ptr<ResultMasker> masker = nullptr) {
    return NewQueryExecutor(cache, enforcer, std::move(masker), log::Logger());
  }

  ctx::Context c;
  std::unique_ptr<vantri::testing::TestDB> platform, business;
  std::shared_ptr<datasource::ConnectorCacheService> cache;
  std::shared_ptr<FakeEnforcer> enforcer = std::make_shared<FakeEnforcer>();
};

TEST_F(ExecutorTest, RowCutAndFlags) {
  struct Case {
    int limit;
    const char* sql;
    bool truncated;
    int64_t returned, total;
  };
  const Case cases[] = {
      {100, "SELECT id, name FROM t ORDER BY id ;; \n", true, 100, 250},
      {100, "SELECT id, name FROM t WHERE id <= 80", false, 80, 80},
      // Exactly the limit is not a cut.
      {100, "SELECT id, name FROM t WHERE id <= 100", false, 100, 100},
      {0, "SELECT id, name FROM t", false, 250, 250},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto r = Executor()->ExecuteQuery(c, k.sql, "wh", "u1", 0, k.limit, {});
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ((*r)["truncated"], k.truncated);
    EXPECT_EQ((*r)["truncated_to"], k.limit);
    EXPECT_EQ((*r)["returned_rows"], k.returned);
    EXPECT_EQ((*r)["total_rows"], k.total);
    EXPECT_EQ((*r)["rows"].size(), static_cast<size_t>(k.returned));
    // Nothing was applied by the fake.
    EXPECT_EQ((*r)["rls_injected"], false);
    EXPECT_EQ((*r)["cls_injected"], false);
    EXPECT_EQ((*r)["policies_applied"], Json::array());
    EXPECT_EQ((*r)["size_truncated"], false);
  }
  // The trailing semicolons and blanks are gone before the guard sees it.
  EXPECT_EQ(enforcer->calls[0], "access:u1");
  EXPECT_EQ(enforcer->calls[1], "validate:SELECT id, name FROM t ORDER BY id");
  EXPECT_EQ(enforcer->calls[2], "secure:u1");
}

// The flags and the list say what was applied, policy by policy.
TEST_F(ExecutorTest, TheResultNamesThePoliciesApplied) {
  enforcer->report.applied = {{"row", 7, "east_only", "t", "filter"}};
  auto r = Executor()->ExecuteQuery(c, "SELECT id FROM t", "wh", "u1", 0, 10, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["rls_injected"], true);
  EXPECT_EQ((*r)["cls_injected"], false);
  EXPECT_EQ((*r)["policies_applied"],
            Json::parse(R"([{"level":"row","id":7,"name":"east_only","target":"t","action":"filter"}])"));
  enforcer->report = {};
  enforcer->report.columns_cut = true;
  r = Executor()->ExecuteQuery(c, "SELECT id FROM t", "wh", "u1", 0, 10, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["rls_injected"], false);
  EXPECT_EQ((*r)["cls_injected"], true);
}

// The database's own error text may quote values: it is logged, and the
// answer carries the code with a generic text (the cause stays for the
// statement's repair).
TEST_F(ExecutorTest, DatabaseErrorsAreNotAnsweredVerbatim) {
  auto r = Executor()->ExecuteQuery(c, "SELECT nosuch_secret_column FROM t", "wh", "u1", 0, 10, {});
  ASSERT_FALSE(r);
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code, "SQL_EXECUTION_ERROR");
  EXPECT_EQ(q->Detail, "failed to execute SQL query");
  EXPECT_NE(ErrorText(q->Cause).find("nosuch_secret_column"), std::string::npos) << ErrorText(q->Cause);
}

TEST_F(ExecutorTest, MaskingCountsReturnedRowsOnly) {
  auto r = Executor(std::make_shared<FirstColumnMasker>())->ExecuteQuery(c, "SELECT id FROM t", "wh", "u1", 0, 100, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["data_masked"], true);
  EXPECT_EQ((*r)["masked_records"], 100);
  EXPECT_EQ((*r)["rows"][0][0], "***");
}

// Rows whose sensitive columns could not be looked up never go out.
TEST_F(ExecutorTest, UnreadableMaskingDefinitionsFailTheQuery) {
  auto exec = Executor(std::make_shared<UnreadableMasker>());
  auto r = exec->ExecuteQuery(c, "SELECT id, name FROM t", "wh", "u1", 0, 10, {});
  ASSERT_FALSE(r) << (*r)["rows"].dump();
  auto q = ierr::AsQuendel(r.error());
  ASSERT_TRUE(q) << ErrorText(r.error());
  EXPECT_EQ(q->Code, "SECURITY_SERVICE_ERROR");
  EXPECT_NE(ErrorText(r.error()).find("no such table: sensitive_columns"), std::string::npos) << ErrorText(r.error());
  EXPECT_FALSE(exec->ExecuteQueryResult(c, "SELECT id, name FROM t", "wh", "u1", 10));
}

// The masker sees the statement before the policies and what it prepares
// is what runs; its refusal runs nothing; a failure of a statement that
// touches a sensitive column never answers the database's text.
TEST_F(ExecutorTest, MaskingIsPreparedBeforeTheStatementRuns) {
  auto masker = std::make_shared<FirstColumnMasker>();
  masker->replace = "SELECT '****' AS name FROM t WHERE id = 1";
  auto r = Executor(masker)->ExecuteQuery(c, "SELECT lower(name) FROM t WHERE id = 1", "wh", "u1", 0, 10, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["columns"], Json::array({"name"}));

  masker->replace = "";
  masker->refuse = ierr::New(ierr::ErrSecurityService, "涉及敏感列的查询被拒绝: x");
  auto refused = Executor(masker)->ExecuteQuery(c, "SELECT 1", "wh", "u1", 0, 10, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ierr::AsQuendel(refused.error())->Detail, "涉及敏感列的查询被拒绝: x");
  EXPECT_EQ(enforcer->calls.back(), "validate:SELECT 1");

  masker->refuse = nullptr;
  // A statement that fails in the database, with the database's message.
  const std::string sql = "SELECT CAST(name AS INTEGER) + json_extract('{', '$') FROM t";
  auto plain = Executor(masker)->ExecuteQuery(c, sql, "wh", "u1", 0, 10, {});
  ASSERT_FALSE(plain);
  EXPECT_NE(ErrorText(plain.error()).find("malformed JSON"), std::string::npos) << ErrorText(plain.error());
  masker->touches = true;
  auto hidden = Executor(masker)->ExecuteQuery(c, sql, "wh", "u1", 0, 10, {});
  ASSERT_FALSE(hidden);
  EXPECT_EQ(ErrorText(hidden.error()).find("malformed JSON"), std::string::npos) << ErrorText(hidden.error());
  EXPECT_EQ(ierr::AsQuendel(hidden.error())->Code, "SQL_EXECUTION_ERROR");
}

// The answer has a byte budget: past it rows are cut and flagged.
TEST_F(ExecutorTest, TheByteBudgetCutsTheAnswer) {
  ASSERT_TRUE(business->db().Exec(c, "UPDATE t SET name = 'abcdefghij'"));
  auto exec = NewQueryExecutor(cache, enforcer, nullptr, log::Logger(),
                               {.max_result_bytes = 200, .max_cell_bytes = 4});
  auto r = exec->ExecuteQuery(c, "SELECT name FROM t ORDER BY id", "wh", "u1", 0, 100, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["rows"][0][0], "abcd");
  // 12 bytes a row.
  EXPECT_EQ((*r)["returned_rows"], 16);
  EXPECT_EQ((*r)["total_rows"], 250);
  EXPECT_EQ((*r)["size_truncated"], true);
}

TEST_F(ExecutorTest, TheMaskerSeesWhereEachColumnComesFrom) {
  auto masker = std::make_shared<FirstColumnMasker>();
  auto r = Executor(masker)->ExecuteQuery(c, "SELECT name AS who, id + 1 AS n FROM t", "wh", "u1", 0, 10, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["columns"], Json::array({"who", "n"}));
  EXPECT_EQ(masker->origins, (std::vector<std::string>{"name", ""}));
}

TEST_F(ExecutorTest, RefusalsRunNothing) {
  struct Case {
    const char* name;
    std::string sql, user;
    std::function<void(FakeEnforcer&)> setup;
    std::string code;
    int status;
    std::string detail_prefix;
    size_t calls;  // enforcer calls made
  };
  const Case cases[] = {
      {"blank", "  \n ", "u1", [](FakeEnforcer&) {}, "SQL_EXECUTION_ERROR", 400, "SQL query is empty", 0},
      {"no identity", "SELECT 1", " ", [](FakeEnforcer&) {}, "AUTHZ_ERROR", 403, "SQL 执行缺少用户身份", 0},
      {"unauthenticated placeholder", "SELECT 1", "anonymous", [](FakeEnforcer&) {}, "AUTHZ_ERROR", 403,
       "SQL 执行缺少用户身份", 0},
      {"no role", "SELECT 1", "u1",
       [](FakeEnforcer& e) { e.refuse_access = ierr::New(ierr::ErrAuthorization, std::string(kNoDataSourceGrant)); },
       "AUTHZ_ERROR", 403, std::string(kNoDataSourceGrant), 1},
      {"guard", "SELECT 1", "u1", [](FakeEnforcer& e) { e.refuse_validate = NewError("not read-only"); },
       "SECURITY_SERVICE_ERROR", 500, "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: not read-only", 2},
      {"rls", "SELECT 1", "u1",
       [](FakeEnforcer& e) { e.refuse_secure = NewError("row-level security cannot be applied to this statement: x"); },
       "SECURITY_SERVICE_ERROR", 500, "RLS 注入失败，拒绝执行该 SQL（不静默放行）: row-level", 3},
      {"cls", "SELECT 1", "u1", [](FakeEnforcer& e) { e.refuse_secure = NewError("all columns removed due to CLS policy"); },
       "SECURITY_SERVICE_ERROR", 500, "CLS 注入失败，拒绝执行该 SQL（不静默放行）: all columns", 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    enforcer = std::make_shared<FakeEnforcer>();
    k.setup(*enforcer);
    auto r = Executor()->ExecuteQuery(c, k.sql, "wh", k.user, 0, 100, {});
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, k.code);
    EXPECT_EQ(q->Status, k.status);
    EXPECT_TRUE(q->Detail.starts_with(k.detail_prefix)) << q->Detail;
    EXPECT_EQ(enforcer->calls.size(), k.calls);
  }
}

// A statement the guard let through still cannot write: it runs read-only.
TEST_F(ExecutorTest, AWriteThatPassedTheGuardFailsInTheDatabase) {
  auto r = Executor()->ExecuteQuery(c, "DELETE FROM t", "wh", "u1", 0, 100, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Code, "SQL_EXECUTION_ERROR");
  auto n = business->db().QueryRow(c, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(db::ToInt((*n)[0]).value_or(-1), 250);
  // The policy rewrite is what runs.
  enforcer->rls_suffix = " WHERE id <= 2";
  auto q = Executor()->ExecuteQueryResult(c, "SELECT id FROM t", "wh", "u1", 100);
  ASSERT_TRUE(q) << ErrorText(q.error());
  ASSERT_TRUE(q->Rows);
  EXPECT_EQ(q->Rows->size(), 2u);
}

// A read that goes on past the time limit is cancelled.
TEST_F(ExecutorTest, TheTimeLimitCancelsAnEndlessRead) {
  auto exec = NewQueryExecutor(cache, enforcer, nullptr, log::Logger(), {.statement_timeout = std::chrono::milliseconds(50)});
  auto r = exec->ExecuteQuery(c, "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT COUNT(*) FROM r",
                              "wh", "u1", 0, 100, {});
  ASSERT_FALSE(r);
  // Told apart from a fault of the statement: it is not sent for repair.
  EXPECT_TRUE(Is(r.error(), ctx::ErrDeadlineExceeded())) << ErrorText(r.error());
}

// The platform enforcer over the real security service: stored users with a
// role only, and the policies applied on the data source itself, whose own
// reading confirms every statement of a restricted user.
TEST_F(ExecutorTest, ThePlatformEnforcerAppliesThePoliciesOnTheSource) {
  auth::SqlStores stores;
  stores.Grant("u1", 1, "analyst");
  stores.Grant("plain", 2, "reader");
  stores.AddRowPolicy(1, 1, "id <= 3", "t");
  stores.AddColumnPolicy(1, 2, "name", "hide");
  auto users = std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        if (id != "u1" && id != "plain" && id != "roleless") return std::optional<model::User>();
        model::User u;
        u.ID = id;
        u.Username = id;
        if (id != "roleless") u.Roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
        return std::optional<model::User>(u);
      });
  auto exec = NewQueryExecutor(cache, NewPlatformSecurityEnforcer(stores.Service(), users, log::Logger()), nullptr,
                               log::Logger());
  auto r = exec->ExecuteQuery(c, "SELECT id, name FROM t ORDER BY id", "wh", "u1", 0, 100, {});
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ((*r)["rows"], (Json{{"1"}, {"2"}, {"3"}}));
  EXPECT_EQ((*r)["rls_injected"], true);
  EXPECT_EQ((*r)["cls_injected"], true);
  EXPECT_EQ((*r)["policies_applied"].size(), 2u);
  // A view, a text in a table's place and a hidden column outside the select
  // list are refused; a view reads the protected rows under another name.
  ASSERT_TRUE(business->db().Exec(c, "CREATE VIEW everything AS SELECT id, name FROM t"));
  for (const char* sql : {"SELECT id FROM everything", "SELECT id FROM 't'", "SELECT id FROM t WHERE name = 'n'"}) {
    auto refused = exec->ExecuteQuery(c, sql, "wh", "u1", 0, 100, {});
    ASSERT_FALSE(refused) << sql << ": " << (*refused)["rows"].dump();
    EXPECT_EQ(ierr::AsQuendel(refused.error())->Code, "SECURITY_SERVICE_ERROR") << sql;
  }
  // A user without policies reads as the source has it.
  auto open = exec->ExecuteQuery(c, "SELECT COUNT(*) FROM t", "wh", "plain", 0, 100, {});
  ASSERT_TRUE(open) << ErrorText(open.error());
  EXPECT_EQ((*open)["rows"], (Json{{"250"}}));
  EXPECT_EQ((*open)["rls_injected"], false);
  // No role, or no stored user (an internal run's made-up id): no access.
  for (const char* who : {"roleless", "eval", "decision-evidence-chain"}) {
    auto refused = exec->ExecuteQuery(c, "SELECT COUNT(*) FROM t", "wh", who, 0, 100, {});
    ASSERT_FALSE(refused) << who;
    auto q = ierr::AsQuendel(refused.error());
    ASSERT_TRUE(q) << ErrorText(refused.error());
    EXPECT_EQ(q->Status, 403) << who;
    EXPECT_EQ(q->Detail, kNoDataSourceGrant) << who;
  }
}

// params are bound to the placeholders after every check and rewrite; a
// value is never read as SQL.
TEST_F(ExecutorTest, ParamsAreBoundToThePlaceholders) {
  auto exec = Executor();
  struct Case {
    Json params;
    Json rows;
  } cases[] = {
      {Json::array({json::ExactNumber("2")}), Json{{"2"}}},
      {Json::array({2}), Json{{"2"}}},
      {Json::array({"2 OR 1=1"}), Json::array()},
      {Json::array({nullptr}), Json::array()},
  };
  for (const auto& k : cases) {
    auto r = exec->ExecuteQuery(c, "SELECT id FROM t WHERE id = ?", "wh", "u1", 0, 100, k.params);
    ASSERT_TRUE(r) << k.params.dump() << ": " << ErrorText(r.error());
    EXPECT_EQ((*r)["rows"], k.rows) << k.params.dump();
  }
  EXPECT_EQ(enforcer->calls[1], "validate:SELECT id FROM t WHERE id = ?");
  EXPECT_FALSE(exec->ExecuteQuery(c, "SELECT id FROM t WHERE id = ?", "wh", "u1", 0, 100,
                                  Json::array({Json::object()})));
  EXPECT_FALSE(exec->ExecuteQuery(c, "SELECT id FROM t WHERE id = ?", "wh", "u1", 0, 100, Json::array({1, 2})));
  // Without params a "?" is sent as it stands.
  auto plain = exec->ExecuteQuery(c, "SELECT '?' AS q", "wh", "u1", 0, 100, Json::array());
  ASSERT_TRUE(plain) << ErrorText(plain.error());
  EXPECT_EQ((*plain)["rows"], (Json{{"?"}}));
}

TEST_F(ExecutorTest, UnknownDataSourceIsNotFound) {
  auto r = Executor()->ExecuteQuery(c, "SELECT 1", "nope", "u1", 0, 100, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Status, 404);
}

}  // namespace
}  // namespace vantri::ostrel::nlq
