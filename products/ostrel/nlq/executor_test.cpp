#include "products/ostrel/nlq/executor.h"

#include <gtest/gtest.h>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_rewrite.h"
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
  Error refuse_validate, refuse_rls, refuse_cls;
  std::string rls_suffix;
  std::vector<std::string> calls;

  Result<std::string> ApplyCLS(const ctx::Context&, const std::string& sql, const std::string& user,
                               db::Dialect) override {
    calls.push_back("cls:" + user);
    if (refuse_cls) return Fail(refuse_cls);
    return sql;
  }
  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string& user,
                               db::Dialect) override {
    calls.push_back("rls:" + user);
    if (refuse_rls) return Fail(refuse_rls);
    return sql + rls_suffix;
  }
  Status ValidateSQL(const ctx::Context&, const std::string& sql, db::Dialect) override {
    calls.push_back("validate:" + sql);
    if (refuse_validate) return Fail(refuse_validate);
    return {};
  }
};

// The platform service as far as the column rewrite goes: the real
// rewrite under the given column policies (none: no column restriction).
class ColumnPolicyService final : public auth::SecurityService {
 public:
  std::vector<model::ColumnLevelSecurityPolicy> policies;
  Result<std::string> ApplyCLS(const ctx::Context&, const std::string& sql, const std::string&,
                               db::Dialect d) override {
    return auth::applyColumnLevelSecurityToQuery(sql, {}, policies, d);
  }
  Result<std::string> ApplyRLS(const ctx::Context&, const std::string& sql, const std::string&, db::Dialect) override {
    return sql;
  }
  Status ValidateSQL(const ctx::Context&, const std::string&, db::Dialect) override { return {}; }
  Result<std::string> ApplySecurityPolicies(const ctx::Context&, const std::string&, const std::string&,
                                            db::Dialect) override { return Fail(NewError("unused")); }
  Result<std::string> ApplySecurityPolicies(const ctx::Context&, const std::string&, const std::string&,
                                            const db::Session&) override { return Fail(NewError("unused")); }
  Result<domain::User> AuthenticateUser(const ctx::Context&, const std::string&, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<bool> AuthorizeResource(const ctx::Context&, const std::string&, const std::string&,
                                 const std::string&) override { return Fail(NewError("unused")); }
  Result<bool> AuthorizeUser(const ctx::Context&, const std::string&, const std::string&,
                             const std::string&) override { return Fail(NewError("unused")); }
  Result<model::ABACPolicy> CreateABACPolicy(const ctx::Context&, const model::ABACPolicy&) override {
    return Fail(NewError("unused"));
  }
  Result<domain::Token> CreateAccessToken(const ctx::Context&, const domain::User&) override {
    return Fail(NewError("unused"));
  }
  Status DeleteABACPolicy(const ctx::Context&, uint64_t) override { return Fail(NewError("unused")); }
  Result<bool> EvaluateABAC(const ctx::Context&, const std::string&, const std::string&, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<model::ABACPolicy>> ListABACPolicies(const ctx::Context&, int, int) override {
    return Fail(NewError("unused"));
  }
  Result<domain::TokenData> ParseToken(const ctx::Context&, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<auth::PropertyPermissionLevel> PropertyPermissionLevel(const ctx::Context&, const std::string&,
                                                                const std::string&, const std::string&,
                                                                bool) override { return Fail(NewError("unused")); }
  Result<std::string> RestorePII(const ctx::Context&, const std::string&, const auth::PIIMapping&) override {
    return Fail(NewError("unused"));
  }
  Result<auth::SanitizedText> SanitizePII(const ctx::Context&, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Status UpdateABACPolicy(const ctx::Context&, const model::ABACPolicy&) override { return Fail(NewError("unused")); }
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
    EXPECT_EQ((*r)["rls_injected"], true);
    EXPECT_EQ((*r)["cls_injected"], true);
    EXPECT_EQ((*r)["size_truncated"], false);
  }
  // The trailing semicolons and blanks are gone before the guard sees it.
  EXPECT_EQ(enforcer->calls[0], "validate:SELECT id, name FROM t ORDER BY id");
  EXPECT_EQ(enforcer->calls[1], "rls:u1");
  EXPECT_EQ(enforcer->calls[2], "cls:u1");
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
      {"guard", "SELECT 1", "u1", [](FakeEnforcer& e) { e.refuse_validate = NewError("not read-only"); },
       "SECURITY_SERVICE_ERROR", 500, "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: not read-only", 1},
      {"rls", "SELECT 1", "u1", [](FakeEnforcer& e) { e.refuse_rls = NewError("no policy"); },
       "SECURITY_SERVICE_ERROR", 500, "RLS 注入失败，拒绝执行该 SQL（不静默放行）: no policy", 2},
      {"cls", "SELECT 1", "u1", [](FakeEnforcer& e) { e.refuse_cls = NewError("no grant"); },
       "SECURITY_SERVICE_ERROR", 500, "CLS 注入失败，拒绝执行该 SQL（不静默放行）: no grant", 3},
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

// Only the rewrite's own "no column restriction" answer lets a statement
// through unrewritten, not a refusal that quotes the same words from it.
TEST_F(ExecutorTest, AColumnRefusalIsNeverTakenForNoRestriction) {
  auto svc = std::make_shared<ColumnPolicyService>();
  auto exec = NewQueryExecutor(cache, NewPlatformSecurityEnforcer(svc, log::Logger()), nullptr, log::Logger());
  const std::string sql = R"(SELECT name AS "no allowed columns specified for user" FROM t WHERE id = 1)";
  auto open = exec->ExecuteQuery(c, sql, "wh", "u1", 0, 100, {});
  ASSERT_TRUE(open) << ErrorText(open.error());
  EXPECT_EQ((*open)["rows"], (Json{{"n"}}));
  model::ColumnLevelSecurityPolicy p;
  p.ColumnName = "name";
  p.Action = "mask";
  p.MaskConfig = R"({"type":"partial","start":0,"end":1})";
  svc->policies = {p};
  auto r = exec->ExecuteQuery(c, sql, "wh", "u1", 0, 100, {});
  ASSERT_FALSE(r) << (*r)["rows"].dump();
  EXPECT_TRUE(ierr::AsQuendel(r.error())->Detail.starts_with("CLS 注入失败")) << ErrorText(r.error());
}

TEST_F(ExecutorTest, UnknownDataSourceIsNotFound) {
  auto r = Executor()->ExecuteQuery(c, "SELECT 1", "nope", "u1", 0, 100, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Status, 404);
}

}  // namespace
}  // namespace vantri::ostrel::nlq
