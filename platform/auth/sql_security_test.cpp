/*
 * Runs SQL statements through the row and column policy rewriting of a service and compares the
 * resulting text, errors, log lines or rows. The first fixture uses in-memory stores that a test
 * fills with roles, links and policies before it builds a service on them; read failures are
 * switched on by id. The second stores roles, grants and row policies in a real database and
 * executes the rewritten statement, so the proof is the rows that come back. The last one watches
 * how long the database's confirmation of a statement is kept, with a clock the test moves by
 * hand. Several tests depend on the order of their statements, because the service keeps answers
 * from one statement to the next.
 */
#include "platform/auth/sql_security.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/auth/sql_testing.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/repository.h"
#include "platform/repository/repository_testing.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

// Folds both results into one string so that a test can compare either with a single EXPECT_EQ.
// The leading "!" marks a refusal, which keeps an error text from being mistaken for a rewritten
// statement.
std::string Outcome(const Result<std::string>& r) { return r ? *r : "!" + ErrorText(r.error()); }

// GoogleTest builds a new fixture object for each test, so grants, failure switches and log
// records start empty every time and no test sees what another one stored.
class SqlSecurity : public ::testing::Test {
 protected:
  ctx::Context ctx = ctx::Background();
  SqlStores stores;

  std::vector<std::string> LogLines() const { return stores.sink->Lines(); }
  // Matches a part of a line, so callers can leave out whatever surrounds the fragment. It
  // searches what the sink has gathered since the test began, not just the lines of the last call.
  bool Logged(std::string_view fragment) const {
    for (const auto& l : LogLines()) {
      if (l.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
};

// Role 1 links policies 10, 11 and 12, role 2 links 10 and 13, and the links of role 3 cannot be
// read. Policy 11 does not exist and 12 fails to load, so 10, 10 and 13 remain. One bad policy or
// role is logged and skipped while the others still count.
TEST_F(SqlSecurity, RowPoliciesOfAllRolesInLinkOrder) {
  stores.Grant("u1", 1, "analyst");
  stores.Grant("u1", 2, "manager");
  stores.Grant("u1", 3, "broken");
  stores.AddRowPolicy(1, 10, "a = 1");
  stores.LinkRowPolicy(1, 11);  // no such policy
  stores.AddRowPolicy(1, 12, "c = 3");
  // The policy and its link exist, but reading the policy itself fails. This differs from 11,
  // where the read works and finds nothing, and the two cases log at different levels.
  stores.rls->failing.insert(12);
  stores.LinkRowPolicy(2, 10);
  stores.AddRowPolicy(2, 13, "b = 2");
  stores.role_rls->failing.insert(3);
  auto svc = stores.Service();

  auto got = getUserRLSPolicies(*svc, ctx, "u1");
  ASSERT_TRUE(got) << ErrorText(got.error());
  std::vector<uint64_t> ids;
  for (const auto& p : *got) ids.push_back(p.ID);
  // Policy 10 is reached through two roles and is listed twice: the result keeps link order and
  // does not remove duplicates.
  EXPECT_EQ(ids, (std::vector<uint64_t>{10, 10, 13}));
  EXPECT_TRUE(Logged("WARN RLS policy referenced by role not found (悬挂绑定), skipping policy_id=11 role_id=1"));
  EXPECT_TRUE(Logged("ERROR Failed to retrieve RLS policy details policy_id=12 error=\"policy store down\""));
  EXPECT_TRUE(Logged("ERROR Failed to retrieve RLS policies for role role_id=3 error=\"link store down\""));

  // Every policy becomes its own parenthesised condition joined by AND, so the repeated policy 10
  // shows up as a second "(a = 1)", which changes nothing in the rows selected.
  EXPECT_EQ(Outcome(applyRLS(*svc, ctx, "SELECT x FROM t", "u1")), "SELECT x FROM t WHERE (a = 1) AND (a = 1) AND (b = 2)");
}

// A policy skipped because it could not be read counts again from the next
// statement on: the service keeps no answer that a failed read shaped.
TEST_F(SqlSecurity, SkippedUnreadablePoliciesAreNotKept) {
  stores.Grant("u1", 1, "analyst");
  stores.AddRowPolicy(1, 10, "a = 1");
  stores.AddRowPolicy(1, 11, "b = 2");
  stores.AddColumnPolicy(1, 20, "salary", "hide");
  // Both columns are granted, so salary can only disappear through the hide policy. That makes the
  // effect of an unread column policy visible in the first statement.
  stores.permissions->allowed = {"name", "salary"};
  auto svc = stores.Service();
  const std::string sql = "SELECT name, salary FROM staff";
  // With 11 and 20 unreadable, the first statement gets neither "b = 2" nor the hiding of salary.
  // Had the service kept that shortened answer, the second statement would return the same text.
  stores.rls->failing.insert(11);
  stores.cls->failing.insert(20);
  EXPECT_EQ(Outcome(applySecurityPolicies(*svc, ctx, sql, "u1")), "SELECT name, salary FROM staff WHERE (a = 1)");
  stores.rls->failing.clear();
  stores.cls->failing.clear();
  EXPECT_EQ(Outcome(applySecurityPolicies(*svc, ctx, sql, "u1")), "SELECT name FROM staff WHERE (a = 1) AND (b = 2)");
  // The link read fails from here on, yet the text stays complete, because the previous statement
  // read everything without an error and its answer is reused.
  stores.role_rls->failing.insert(1);
  EXPECT_EQ(Outcome(applySecurityPolicies(*svc, ctx, sql, "u1")), "SELECT name FROM staff WHERE (a = 1) AND (b = 2)")
      << "a complete answer is kept";
}

// A failed read of the user's role links stops the call with an error, unlike a failed read of a
// single policy, which is skipped. Without the links nobody knows which policies apply.
TEST_F(SqlSecurity, FailedLinkReadsAreInternalErrors) {
  auto cause = NewError("links down");
  stores.user_roles->fail = cause;
  auto svc = stores.Service();
  struct Case {
    Error err;
    const char* detail;
  } cases[] = {
      {::vantri::testing::MustFail(getUserRLSPolicies(*svc, ctx, "u1")), "Failed to retrieve user roles for RLS policies"},
      {::vantri::testing::MustFail(getUserCLSPolicies(*svc, ctx, "u1")), "Failed to retrieve user roles for CLS policies"},
      {::vantri::testing::MustFail(applyRLS(*svc, ctx, "SELECT 1", "u1")), "Failed to retrieve user roles for RLS policies"},
      {::vantri::testing::MustFail(applySecurityPolicies(*svc, ctx, "SELECT 1", "u1")), "Failed to retrieve user roles"},
  };
  // Each error carries a generic code, status 500 and a detail naming the step, while Is still
  // finds the original cause inside it. Callers can therefore show the detail and still test for
  // the cause.
  for (const auto& c : cases) {
    auto q = ierr::AsQuendel(c.err);
    ASSERT_TRUE(q) << c.detail;
    EXPECT_EQ(q->Code, "GENERIC_ERROR");
    EXPECT_EQ(q->Status, 500);
    EXPECT_EQ(q->Detail, c.detail);
    EXPECT_TRUE(Is(c.err, cause));
  }
  // Without the column stores nothing is read.
  EXPECT_TRUE(getUserCLSPolicies(*stores.Service(false), ctx, "u1"));
}

// When several policies name the same column, one survives: hide beats mask for the phone column
// and nullify beats mask for ssn. Policy 25 fails to load and the links of role 3 cannot be read,
// so neither adds anything.
TEST_F(SqlSecurity, ColumnPoliciesStrictestPerColumn) {
  stores.Grant("u1", 1, "a");
  stores.Grant("u1", 2, "b");
  stores.Grant("u1", 3, "c");
  stores.AddColumnPolicy(1, 20, "phone", "mask", R"({"start":0,"end":1})");
  // The name differs from "phone" by case and a trailing blank and still competes with policy 20
  // for the same column. The winner is returned with its name as stored, which is why the expected
  // key is "Phone " with the blank.
  stores.AddColumnPolicy(2, 21, "Phone ", "hide");
  stores.AddColumnPolicy(2, 22, "", "hide");
  stores.AddColumnPolicy(2, 23, "ssn", "nullify");
  stores.AddColumnPolicy(2, 24, "ssn", "mask");
  stores.AddColumnPolicy(2, 25, "email", "nullify");
  stores.cls->failing.insert(25);
  // The link is pushed straight into the store without a policy behind it, giving a dangling
  // reference to 99.
  stores.role_cls->by_role[2].push_back(model::RoleCLSPolicy{.RoleID = 2, .ColumnLevelSecurityPolicyID = 99});
  stores.role_cls->failing.insert(3);
  auto svc = stores.Service();

  auto got = getUserCLSPolicies(*svc, ctx, "u1");
  ASSERT_TRUE(got) << ErrorText(got.error());
  std::map<std::string, uint64_t> by_column;
  // The map drops the order of the result, so the test fixes which policy wins for a column but
  // not where it stands in the list.
  for (const auto& p : *got) by_column[p.ColumnName] = p.ID;
  EXPECT_EQ(by_column, (std::map<std::string, uint64_t>{{"Phone ", 21}, {"ssn", 23}}));
  EXPECT_TRUE(Logged("ERROR Failed to retrieve CLS policy details policy_id=25"));
  EXPECT_TRUE(Logged("ERROR Failed to retrieve CLS policies for role role_id=3"));
  EXPECT_FALSE(Logged("policy_id=99"));  // a missing policy is skipped silently
  EXPECT_TRUE(vantri::testing::Must(getUserCLSPolicies(*stores.Service(false), ctx, "u1")).empty());
}

// Covers the column rewriting alone: a mask in two dialects, a hidden column, grants without
// policies, neither of them, and a failed read of the grants.
TEST_F(SqlSecurity, ApplyCLS) {
  stores.Grant("u1", 1, "a");
  // The mask keeps the first 3 characters, puts 7 - 3 = 4 stars in the middle and keeps what
  // follows character 7. For 13812345678 that gives 138****5678. SQLite's substr counts from 1, so
  // its tail starts at 8.
  stores.AddColumnPolicy(1, 20, "phone", "mask", R"({"start":3,"end":7})");
  stores.AddColumnPolicy(1, 21, "salary", "hide");
  // No COLUMN_ACCESS rows: the policies still apply.
  EXPECT_EQ(Outcome(applyCLS(*stores.Service(), ctx, "SELECT name, phone, salary FROM staff", "u1")),
            "SELECT name, CONCAT(LEFT(phone, 3), '****', RIGHT(phone, LENGTH(phone) - 7)) AS phone FROM staff");
  EXPECT_EQ(Outcome(applyCLS(*stores.Service(true, "SQLite"), ctx, "SELECT phone FROM staff", "u1")),
            "SELECT substr(phone, 1, 3) || '****' || substr(phone, 8) AS phone FROM staff");
  // Neither grants nor policies.
  EXPECT_EQ(Outcome(applyCLS(*stores.Service(false), ctx, "SELECT name FROM staff", "u1")),
            "!no allowed columns specified for user");
  // Once grants exist they act as a list of permitted columns: phone has no policy in this service
  // but is dropped because it is not granted.
  stores.permissions->allowed = {"name"};
  EXPECT_EQ(Outcome(applyCLS(*stores.Service(false), ctx, "SELECT name, phone FROM staff", "u1")),
            "SELECT name FROM staff");
  auto cause = NewError("grants down");
  stores.permissions->fail = cause;
  // A failed grant read comes back as the very same error, compared by equality here, and not
  // wrapped in a generic one as failed role links are.
  auto failed = applyCLS(*stores.Service(), ctx, "SELECT name FROM staff", "u1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), cause);
}

// The row condition uses region, which is not among the granted columns. It is accepted because
// columns are checked and rewritten on the user's own text first and the row condition is added
// afterwards; the other order would refuse the policy's own column.
TEST_F(SqlSecurity, ApplySecurityPoliciesGuardsThenRewritesColumnsThenRows) {
  stores.Grant("u1", 1, "sales");
  stores.AddRowPolicy(1, 10, "region = 'east'");
  stores.AddColumnPolicy(1, 20, "salary", "hide");
  stores.permissions->allowed = {"id", "name"};
  auto svc = stores.Service();
  // The outer blanks and the closing semicolon are gone from the result, and the new WHERE lands
  // before ORDER BY. The semicolon in the next statement has text after it and is refused.
  EXPECT_EQ(Outcome(applySecurityPolicies(*svc, ctx, " SELECT id, name, salary FROM staff ORDER BY id; ", "u1")),
            "SELECT id, name FROM staff WHERE (region = 'east') ORDER BY id");
  EXPECT_EQ(Outcome(applySecurityPolicies(*svc, ctx, "SELECT id FROM staff; DROP TABLE staff", "u1")),
            "!forbidden SQL operation detected: ;");
  EXPECT_EQ(Outcome(applySecurityPolicies(*svc, ctx, "SELECT id FROM (SELECT id FROM staff) s", "u1")),
            "!column-level security cannot be applied to this statement: it has more than one SELECT");
  // Three calls log a start but only the first logs a completion, since the two refused statements
  // return before that point.
  EXPECT_EQ(stores.Messages(log::Level::Info),
            (std::vector<std::string>{"Applying security policies to SQL query", "RLS/CLS policy application completed.",
                                      "Applying security policies to SQL query",
                                      "Applying security policies to SQL query"}));
}

// PostgreSQL's parse of a rewritten statement depends on its text alone.
TEST_F(SqlSecurity, ParserConfirmationsAreKeptPerTextAndAccessState) {
  stores.Grant("u1", 1, "sales");
  stores.AddRowPolicy(1, 10, "region = 'east'");
  auto svc = stores.Service();
  // The dialect is passed explicitly, so PostgreSQL's parser is consulted without a PostgreSQL
  // server or a matching configuration.
  auto rls = [&](const char* sql) { return Outcome(applyRLS(*svc, ctx, sql, "u1", db::Dialect::Postgres)); };
  EXPECT_EQ(rls("SELECT id FROM staff"), "SELECT id FROM staff WHERE (region = 'east')");
  EXPECT_EQ(rls("SELECT id FROM staff"), "SELECT id FROM staff WHERE (region = 'east')");
  // Two runs of one text cost one confirmation; a different text costs a second one.
  EXPECT_EQ(svc->sqlConfirmations.Confirmations(), 1u);
  EXPECT_EQ(rls("SELECT name FROM staff"), "SELECT name FROM staff WHERE (region = 'east')");
  EXPECT_EQ(svc->sqlConfirmations.Confirmations(), 2u);
  // Announces a change of roles, grants or policies. Nothing was really altered, so the text comes
  // out the same, but the earlier confirmation no longer counts and the counter goes to 3.
  repository::IdentityChanged();
  EXPECT_EQ(rls("SELECT id FROM staff"), "SELECT id FROM staff WHERE (region = 'east')");
  EXPECT_EQ(svc->sqlConfirmations.Confirmations(), 3u);
}

// The placeholder {user_id} becomes the quoted user id, 'u1'. With no grants and no column stores
// the star stays as written, and the row policy must still be applied.
TEST_F(SqlSecurity, ApplySecurityPoliciesKeepsRowPoliciesWithoutColumnRestrictions) {
  stores.Grant("u1", 1, "sales");
  stores.AddRowPolicy(1, 10, "owner_id = {user_id}");
  EXPECT_EQ(Outcome(applySecurityPolicies(*stores.Service(false), ctx, "SELECT * FROM orders", "u1")),
            "SELECT * FROM orders WHERE (owner_id = 'u1')");
}

// The preview is cut after 100 code points, while sql_len counts bytes. The outcome of the calls
// is ignored, as the log record is what is tested.
TEST_F(SqlSecurity, ApplySecurityPoliciesLogsAPreview) {
  auto svc = stores.Service(false);
  // "SELECT " has 7 characters, so 93 more make exactly 100, the longest text that is logged
  // whole.
  const std::string hundred = "SELECT " + std::string(93, 'x');
  const std::string long_one = "SELECT " + std::string(92, 'x') + "é!";  // 101 code points
  (void)applySecurityPolicies(*svc, ctx, hundred, "u1");
  (void)applySecurityPolicies(*svc, ctx, long_one, "u1");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : stores.sink->Records()) {
    if (r.message != "Applying security policies to SQL query") continue;
    std::string len, preview;
    for (const auto& a : r.attrs) {
      if (a.key == "sql_len") len = log::FormatValue(a.value);
      if (a.key == "sql_preview") preview = std::get<std::string>(a.value);
    }
    seen.emplace_back(len, preview);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::string, std::string>{"100", hundred}));
  // The text is 7 + 92 + 1 + 1 = 101 code points but 102 bytes, because é takes two bytes in
  // UTF-8. The cut falls right after é; a cut by bytes would split it.
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{"102", "SELECT " + std::string(92, 'x') + "é...(截断)"}));
}

// SQLite is recognised in either spelling of its case. Another type, or no configuration at all,
// gives "postgres".
TEST_F(SqlSecurity, DialectFollowsTheConfiguredDatabase) {
  EXPECT_EQ(sqlDialect(*stores.Service(true, "SQLite")), "sqlite");
  EXPECT_EQ(sqlDialect(*stores.Service(true, "sqlite")), "sqlite");
  EXPECT_EQ(sqlDialect(*stores.Service(true, "mysql")), "postgres");
  // Every store and the configuration are null. The statement check must work from the text alone,
  // so it may not touch a store.
  securityService bare(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       log::Logger());
  EXPECT_EQ(sqlDialect(bare), "postgres");
  EXPECT_TRUE(validateSQL(bare, ctx, "SELECT 1"));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(validateSQL(bare, ctx, "DROP TABLE t"))), "forbidden SQL operation detected: DROP");
}

// The rewritten statements run on each database and return only what the
// policies let through; the platform tables hold the roles, grants and row
// policies, the column policies come from memory.
class SqlSecurityOnDatabase : public repository::RepositoryTest {
 protected:
  // User u1 (ann) linked to a stored role "sales", answered.
  model::Role SalesUser() {
    auto user = repository::MakeUser("u1", "ann");
    Put(user);
    // The role is stored before the link is filled in, because the link needs the ID the stored
    // role carries.
    auto role = repository::MakeRole("sales");
    Put(role);
    model::UserRole link;
    link.UserID = "u1";
    link.RoleID = role.ID;
    Put(link);
    return role;
  }
  // The rows of the rewritten statement, cells joined by "," and rows ended
  // by ";"; "!" and the error for a refusal or a failed run.
  std::string Rows(const Result<std::string>& rewritten) {
    // A refusal and a failed run both begin with "!", but the second also shows the rewritten
    // statement, so a rewrite that the database rejects can be read from the test output.
    if (!rewritten) return "!" + ErrorText(rewritten.error());
    auto rows = db.Query(ctx, *rewritten);
    if (!rows) return "!" + ErrorText(rows.error()) + " in " + *rewritten;
    std::string out;
    for (const auto& row : *rows) {
      for (size_t i = 0; i < row.size(); ++i) out += std::string(i ? "," : "") + std::string(row.Text(i));
      out += ";";
    }
    return out;
  }
};

// Runs on every dialect the suite is instantiated for. Of the three orders just row 1 is both in
// the east and owned by u1, so each accepted query on orders must return that row and no other.
TEST_P(SqlSecurityOnDatabase, RewrittenStatementsFilterRowsAndColumns) {
  using repository::MakePermission;
  RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, region VARCHAR(20), owner_id VARCHAR(40), amount INTEGER)"));
  RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE staff (id INTEGER PRIMARY KEY, name VARCHAR(40), phone VARCHAR(20), salary INTEGER)"));
  RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO orders VALUES (1, 'east', 'u1', 10), (2, 'west', 'u1', 20), (3, 'east', 'u2', 30)"));
  RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO staff VALUES (1, 'Ann', '13812345678', 100)"));

  const model::Role role = SalesUser();
  // orders.region, orders.owner_id and staff.salary are left out on purpose: the queries below
  // select or compare some of them and must lose the column or be refused.
  for (const char* column : {"orders.id", "orders.amount", "staff.name", "staff.phone"}) {
    auto p = MakePermission(role.ID, model::PermissionTypeColumnAccess, column);
    Put(p);
  }
  int n = 0;
  // The third rule, 1 = 0, would empty any result, but it targets payroll. The queries on orders
  // and staff still return rows, which shows that a policy applies to its own table alone.
  for (auto [rule, table] : {std::pair{"region = 'east'", "orders"}, std::pair{"owner_id = {user_id}", "orders"},
                             std::pair{"1 = 0", "payroll"}}) {
    model::RowLevelSecurityPolicy p;
    p.PolicyName = "p" + std::to_string(++n);
    p.TargetTable = table;
    p.PolicyType = "filter";
    p.PolicyRule = rule;
    Put(p);
    model::RoleRLSPolicy l;
    l.RoleID = role.ID;
    l.RowLevelSecurityPolicyID = p.ID;
    Put(l);
  }
  // Column policies are held in memory while everything else is in the database; the role's real
  // ID ties the two together.
  SqlStores memory;
  memory.AddColumnPolicy(role.ID, 1, "phone", "mask", R"({"start":3,"end":7})");
  auto cfg = std::make_shared<config::Config>();
  // The configured type must match the database under test, as the service picks the SQL it writes
  // for the mask from it.
  cfg->Database.Type = db::DialectName(dialect());
  securityService svc(FromPlatform(repository::NewUserRepository(db)), FromPlatform(repository::NewRoleRepository(db)),
                      FromPlatform(repository::NewUserRoleRepository(db)),
                      FromPlatform(repository::NewRolePermissionRepository(db)),
                      FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
                      FromPlatform(repository::NewRoleRLSPolicyRepository(db)), nullptr, memory.cls, memory.role_cls,
                      nullptr, cfg, log::Logger(memory.sink));

  auto run = [&](std::string_view sql) { return Rows(applySecurityPolicies(svc, ctx, std::string(sql), "u1")); };
  EXPECT_EQ(run("SELECT id, amount FROM orders ORDER BY id"), "1,10;");
  // The region column is selected through an alias and is still traced to orders, where it is not
  // granted, so it drops out and "1;" is left.
  EXPECT_EQ(run("SELECT o.id, o.region FROM orders o WHERE amount > 0 ORDER BY o.id"), "1;");
  EXPECT_EQ(run("SELECT name, phone, salary FROM staff"), "Ann,138****5678;");
  EXPECT_EQ(run("SELECT id FROM orders WHERE id IN (SELECT id FROM orders)"),
            "!column-level security cannot be applied to this statement: it has more than one SELECT");
  // region is not granted: comparing it answers questions about its values
  EXPECT_EQ(run("SELECT id FROM orders WHERE region = 'x' OR 1=1 ORDER BY id"),
            "!column-level security cannot be applied to this statement: it uses region, which is not granted, "
            "outside the select list");
  // The user's OR 1=1 is true for every row, yet row 1 alone comes back. The user's condition has
  // to be enclosed before the policies are joined with AND, or the OR would let the other rows in.
  EXPECT_EQ(run("SELECT id FROM orders WHERE amount > 0 OR 1=1 ORDER BY id"), "1;");
  EXPECT_EQ(run("SELECT id FROM {oj orders}"),
            "!column-level security cannot be applied to this statement: it holds an escape in braces");
  // The number runs straight into INTO. The forbidden word must be found even though no blank
  // separates it from the digits.
  EXPECT_EQ(run("SELECT id FROM orders WHERE id = 1.0INTO @v"), "!forbidden SQL operation detected: INTO");
}

// The service keeps the user's roles, grants and policies between
// statements; each kind of change counts from the next statement on. Each
// step's answer differs from the one before it, so a kept stale copy shows.
TEST_P(SqlSecurityOnDatabase, ChangesOfAccessStateCountFromTheNextStatement) {
  using repository::MakePermission;
  RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, region VARCHAR(20), owner_id VARCHAR(40), amount INTEGER)"));
  RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO orders VALUES (1, 'east', 'u1', 10), (2, 'west', 'u1', 20), (3, 'east', 'u2', 30)"));
  // The service and the test write through the same repository objects, so the writes below are
  // the ordinary ones an application would make, not a special path for the test.
  auto users = repository::NewUserRepository(db);
  auto roles = repository::NewRoleRepository(db);
  auto links = repository::NewUserRoleRepository(db);
  auto perms = repository::NewRolePermissionRepository(db);
  auto policies = repository::NewRowLevelSecurityPolicyRepository(db);
  auto policy_links = repository::NewRoleRLSPolicyRepository(db);
  const model::Role role = SalesUser();
  // Keeps each grant as it was stored, since a later step needs its ID to delete it.
  std::map<std::string, model::RolePermission> grants;
  auto grant = [&](const std::string& column) -> Status {
    grants[column] = MakePermission(role.ID, model::PermissionTypeColumnAccess, column);
    return perms->Create(ctx, grants[column]);
  };
  RT_ASSERT_OK(grant("orders.id"));
  RT_ASSERT_OK(grant("orders.region"));
  auto policy = [](const char* name, const char* rule) {
    model::RowLevelSecurityPolicy p;
    p.PolicyName = name;
    p.TargetTable = "orders";
    p.PolicyType = "filter";
    p.PolicyRule = rule;
    return p;
  };
  auto link_of = [&](const model::RowLevelSecurityPolicy& p) {
    model::RoleRLSPolicy l;
    l.RoleID = role.ID;
    l.RowLevelSecurityPolicyID = p.ID;
    return l;
  };
  auto east = policy("east", "region = 'east'");
  Put(east);
  auto east_link = link_of(east);
  Put(east_link);
  // Built here but not stored; a step creates it later. It has to outlive that step because the
  // unlinking step uses its ID.
  auto large = policy("large", "amount > 15");
  model::RoleRLSPolicy large_link;
  SqlStores memory;
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Type = db::DialectName(dialect());
  securityService svc(FromPlatform(users), FromPlatform(roles), FromPlatform(links), FromPlatform(perms),
                      FromPlatform(policies), FromPlatform(policy_links), nullptr, memory.cls, memory.role_cls, nullptr,
                      cfg, log::Logger(memory.sink));

  // The same statement is used throughout, so a difference in the rows comes from the access state
  // alone.
  auto run = [&] {
    return Rows(applySecurityPolicies(svc, ctx, "SELECT id, region, amount FROM orders ORDER BY id", "u1", dialect()));
  };
  // Only id and region are granted at this point, so amount is missing, and the east policy leaves
  // rows 1 and 3. This first run also fills whatever the service keeps.
  ASSERT_EQ(run(), "1,east;3,east;");
  // The steps build on each other and cannot be reordered. For example, "amount > 15" leaves row 2
  // only because the step before it changed the rule from region to owner, which selects rows 1
  // and 2.
  struct Step {
    const char* change;
    std::function<Status()> write;
    const char* rows;
  } steps[] = {
      {"column granted", [&] { return grant("orders.amount"); }, "1,east,10;3,east,30;"},
      {"policy rule changed",
       [&] {
         east.PolicyRule = "owner_id = {user_id}";
         return policies->Update(ctx, east);
       },
       "1,east,10;2,west,20;"},
      {"policy created and linked",
       [&]() -> Status {
         VT_CHECK(policies->Create(ctx, large));
         large_link = link_of(large);
         return policy_links->Create(ctx, large_link);
       },
       "2,west,20;"},
      {"policy unlinked",
       [&] {
         return policy_links->Delete(ctx, repository::KeyValues{{"role_id", static_cast<int64_t>(role.ID)},
                                                                {"row_level_security_policy_id",
                                                                 static_cast<int64_t>(large.ID)}});
       },
       "1,east,10;2,west,20;"},
      {"column policy added by its store",
       [&]() -> Status {
         memory.AddColumnPolicy(role.ID, 1, "region", "hide");
         // The in-memory store writes to no platform table, so the change must be announced by
         // hand; the repository writes in the other steps need no such call here.
         repository::IdentityChanged();
         return {};
       },
       "1,10;2,20;"},
      {"column grant deleted", [&] { return perms->Delete(ctx, repository::Key{grants["orders.amount"].ID}); },
       "1;2;"},
      {"permissions replaced",
       [&]() -> Status {
         VT_CHECK(perms->ReplaceRolePermissionsTx(
             ctx, role.ID,
             {MakePermission(role.ID, model::PermissionTypeColumnAccess, "orders.id"),
              MakePermission(role.ID, model::PermissionTypeColumnAccess, "orders.amount")}));
         return {};
       },
       "1,10;2,20;"},
      {"role's policy links and the policy deleted",
       [&]() -> Status {
         VT_CHECK(policy_links->DeleteByRoleID(ctx, role.ID));
         return policies->Delete(ctx, repository::Key{east.ID});
       },
       "1,10;2,20;3,30;"},
      {"user unlinked from the role", [&] { return links->DeleteByUserID(ctx, "u1"); },
       "1,east,10;2,west,20;3,east,30;"},
  };
  // The first run proves that the change is seen at once, and the second that the answer then kept
  // for reuse is the new one. After the last step the user has no role, hence no grants or
  // policies, and gets every column and row.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.change);
    RT_ASSERT_OK(step.write());
    EXPECT_EQ(run(), step.rows);
    EXPECT_EQ(run(), step.rows) << "kept for the next statement";
  }
}

VT_INSTANTIATE_DIALECTS(SqlSecurityOnDatabase);

// The database's confirmation of a restricted user's statement is kept per
// data source, text and access state for a short time.
class KeptConfirmations : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure inside the base SetUp only leaves that function, so this one must
    // check for it and stop before it uses a database that may not be open.
    if (IsSkipped() || HasFatalFailure()) return;
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, region VARCHAR(20))"));
    // It has a column that orders lacks, but the view made from it exposes id and region alone.
    // The view thus offers the same columns as the table it replaces, and the statement text stays
    // valid.
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE hidden (id INTEGER PRIMARY KEY, region VARCHAR(20), ssn VARCHAR(20))"));
    stores.Grant("u1", 1, "analyst");
    stores.AddRowPolicy(1, 1, "region = 'east'", "orders");
    svc = stores.Service();
    // The cache reads the time from the fixture, so it passes only when a test adds to now and no
    // test has to wait.
    svc->sqlConfirmations.SetClock([this] { return now; });
  }
  // orders shows the rows of another table from now on.
  static Status ReplaceByAView(const db::Session& source, const ctx::Context& ctx) {
    VT_CHECK(source.Exec(ctx, "DROP TABLE orders"));
    VT_CHECK(source.Exec(ctx, "CREATE VIEW orders AS SELECT id, region FROM hidden"));
    return {};
  }
  // "ok" or the refusal.
  std::string Apply(const std::string& sql, const db::Session& source) {
    // Passing a session rather than a dialect is what lets the service ask that database about the
    // statement.
    auto r = applySecurityPolicies(*svc, ctx, sql, "u1", source);
    if (r) return "ok";
    const std::string why = ErrorText(r.error());
    // Shortens the row-level refusal to "refused", as its reason may differ between databases.
    // Other errors are returned in full so that an unexpected one is visible.
    return why.starts_with("row-level security cannot be applied to this statement: ") ? "refused" : why;
  }
  uint64_t Confirmations() const { return svc->sqlConfirmations.Confirmations(); }

  SqlStores stores;
  std::shared_ptr<securityService> svc;
  std::chrono::steady_clock::time_point now{};
};

TEST_P(KeptConfirmations, ConfirmedOncePerSourceTextAndAccessState) {
  // A second database where orders is a view from the start. The same text must be refused there
  // although the first database passed it, so the source has to be part of what a pass is kept
  // under.
  auto other = vantri::testing::OpenTestDB(dialect());
  ASSERT_TRUE(other) << ErrorText(other.error());
  RT_ASSERT_OK(other->db().Exec(ctx, "CREATE TABLE hidden (id INTEGER PRIMARY KEY, region VARCHAR(20))"));
  RT_ASSERT_OK(other->db().Exec(ctx, "CREATE VIEW orders AS SELECT id, region FROM hidden"));
  const std::string one = "SELECT id FROM orders WHERE id > 1";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string sql;
    const db::Session* source;
    const char* outcome;
    uint64_t confirmations;  // made by the two statements of the step
  } steps[] = {
      {"first statement", [] {}, one, &db, "ok", 1},
      {"the same text again", [] {}, one, &db, "ok", 0},
      {"another text", [] {}, "SELECT id, region FROM orders", &db, "ok", 1},
      {"the access state changed", [] { repository::IdentityChanged(); }, one, &db, "ok", 1},
      {"another data source, where orders is a view", [] {}, one, &other->db(), "refused", 2},
      {"the first data source again", [] {}, one, &db, "ok", 0},
  };
  // Each statement is applied twice. A pass costs 1 confirmation because the second call reuses
  // it, while the refused one costs 2, as refusals are not kept. The last step costs 0: the pass
  // of the first source survives the refusal on the other.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const uint64_t before = Confirmations();
    EXPECT_EQ(Apply(step.sql, *step.source), step.outcome);
    EXPECT_EQ(Apply(step.sql, *step.source), step.outcome);
    EXPECT_EQ(Confirmations() - before, step.confirmations);
  }
}

// A table replaced by a view is seen once the pass is a lifetime old.
TEST_P(KeptConfirmations, APassLastsItsLifetime) {
  const std::string sql = "SELECT id FROM orders";
  ASSERT_EQ(Apply(sql, db), "ok");
  RT_ASSERT_OK(ReplaceByAView(db, ctx));
  // One second short of the lifetime the old pass still answers, although orders is already a
  // view. One more second makes the age equal to the lifetime, which already counts as expired.
  now += confirmationCache::kLifetime - std::chrono::seconds(1);
  EXPECT_EQ(Apply(sql, db), "ok") << "the pass is kept";
  EXPECT_EQ(Confirmations(), 1u);
  now += std::chrono::seconds(1);
  EXPECT_EQ(Apply(sql, db), "refused");
  EXPECT_EQ(Confirmations(), 2u);
}

// A transaction may read a catalogue of its own: its statements are
// confirmed every time.
TEST_P(KeptConfirmations, NothingIsKeptForATransaction) {
  const std::string sql = "SELECT id FROM orders";
  // Leaves a kept pass for this text on the plain session. If the transaction shared it, the
  // refusal below would not appear.
  ASSERT_EQ(Apply(sql, db), "ok");
  auto tx = db.Begin(ctx);
  ASSERT_TRUE(tx) << ErrorText(tx.error());
  EXPECT_EQ(Apply(sql, *tx), "ok");
  RT_ASSERT_OK(ReplaceByAView(*tx, ctx));
  EXPECT_EQ(Apply(sql, *tx), "refused");
  RT_ASSERT_OK(tx->Rollback());
}

VT_INSTANTIATE_DIALECTS(KeptConfirmations);

}  // namespace
}  // namespace vantri::auth
