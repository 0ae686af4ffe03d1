/*
 * Tests policy evaluation and administration of securityService at two levels. ABACTest keeps
 * users, roles and permissions in the test database but policies in memory, where a test can edit
 * rows, count reads and make writes fail. ABACStoreTest uses the database repository behind a
 * wrapper that can run a change between the service's read and its write. Both fixtures build a
 * service of their own over the repositories set up by AuthDBTest.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/auth/auth_testing.h"
#include "platform/auth/security_service.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

using testing::ExpectCoded;

// Policies in memory, in insertion order; names are unique.
class MemoryABACStore final : public ABACPolicyRepository {
 public:
  // Refuses a duplicate name as a unique index would, then writes the new ID and creation time
  // into p before storing it, so the caller's object matches the stored row.
  Status Create(const ctx::Context&, model::ABACPolicy& p) override {
    if (fail_writes) return Fail(NewError("write refused"));
    for (const auto& q : rows)
      if (q.PolicyName == p.PolicyName) return Fail(NewError("UNIQUE constraint failed: abac_policies.policy_name"));
    // IDs start at 1 and are not reused after rows are cleared, which keeps 0 free to mean a
    // missing id.
    p.ID = ++next_id;
    p.CreatedAt = text::Now();
    rows.push_back(p);
    return {};
  }
  // Deleting an unknown id succeeds and changes nothing. The key must hold a uint64_t, as the
  // service's keys do.
  Status Delete(const ctx::Context&, const Key& id) override {
    if (fail_writes) return Fail(NewError("write refused"));
    std::erase_if(rows, [&](const auto& p) { return p.ID == std::get<uint64_t>(id); });
    return {};
  }
  Result<std::optional<model::ABACPolicy>> GetByID(const ctx::Context&, const Key& id) override {
    for (const auto& p : rows)
      if (p.ID == std::get<uint64_t>(id)) return std::optional(p);
    // Not found is a successful result holding an empty optional, which the service tells apart
    // from a failed read.
    return std::optional<model::ABACPolicy>();
  }
  Result<std::vector<model::ABACPolicy>> List(const ctx::Context&, int limit, int offset) override {
    // Counted so that a test can prove the policies were not consulted at all.
    ++lists;
    std::vector<model::ABACPolicy> out;
    for (size_t i = static_cast<size_t>(std::max(offset, 0)); i < rows.size(); ++i) {
      // A limit of 0 or less means no limit; EvaluateABAC passes 0 to see every policy. With three
      // rows, limit 1 and offset 1 return the second row only.
      if (limit > 0 && out.size() == static_cast<size_t>(limit)) break;
      out.push_back(rows[i]);
    }
    return out;
  }
  // An unknown id still succeeds here, without the ErrNoRows that the service turns into
  // NOT_FOUND. That path is covered by ABACStoreTest.
  Status Update(const ctx::Context&, model::ABACPolicy& p) override {
    if (fail_writes) return Fail(NewError("write refused"));
    for (auto& q : rows)
      if (q.ID == p.ID) q = p;
    return {};
  }

  std::vector<model::ABACPolicy> rows;
  uint64_t next_id = 0;
  int lists = 0;
  // Makes Create, Delete and Update fail; reads keep working.
  bool fail_writes = false;
};

// Builds an enabled policy without an ID. The defaults give it priority 0 and a blank resource id,
// which matches any id.
model::ABACPolicy Policy(std::string name, std::string resource, std::string attr, std::string value,
                         std::string effect, int64_t priority = 0, std::string resource_id = "") {
  model::ABACPolicy p;
  p.PolicyName = std::move(name);
  p.Resource = std::move(resource);
  p.ResourceID = std::move(resource_id);
  p.UserAttribute = std::move(attr);
  p.UserValue = std::move(value);
  p.Effect = std::move(effect);
  p.Priority = priority;
  p.IsEnabled = true;
  return p;
}

// Runs the service with an in-memory policy store. The inherited `security` remains available as a
// service without one.
class ABACTest : public testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so without this check the
    // code below would go on with an unfinished fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    store = std::make_shared<MemoryABACStore>();
    svc = std::make_shared<securityService>(FromPlatform(users), FromPlatform(roles), FromPlatform(links),
                                            FromPlatform(perms), nullptr, nullptr, nullptr, nullptr, nullptr, store,
                                            cfg, logger);
  }
  // Creates a user with raw attribute text, which may be malformed on purpose, or with none at all
  // when given nullopt. The roles are linked after the user has been created.
  void AddUserWithAttributes(const std::string& id, std::optional<std::string> attributes,
                             const std::vector<uint64_t>& role_ids = {}) {
    model::User u;
    u.ID = id;
    u.Username = id;
    u.HashedPassword = "x";
    u.Attributes = std::move(attributes);
    RT_ASSERT_OK(users->Create(ctx, u));
    for (auto r : role_ids) Link(id, r);
  }
  // Writes straight to the store and so bypasses the service's validation.
  void Add(model::ABACPolicy p) { RT_ASSERT_OK(store->Create(ctx, p)); }
  bool Allowed(const std::string& user, const std::string& resource, const std::string& id = "") {
    auto r = svc->EvaluateABAC(ctx, user, resource, id);
    EXPECT_TRUE(r) << ErrorText(r.error());
    // An error counts as not allowed after the expectation above has recorded it, and the result
    // is not dereferenced.
    return r && *r;
  }

  std::shared_ptr<MemoryABACStore> store;
  std::shared_ptr<securityService> svc;
};

// Adds policies one at a time and watches the answer flip, so each expectation depends on the rows
// left by the steps before it.
TEST_P(ABACTest, PriorityDecidesAndTiesDeny) {
  AddUserWithAttributes("u-1", R"({"dept":"sales"})");
  // No policy exists yet, which shows the default of allow.
  EXPECT_TRUE(Allowed("u-1", "report"));
  Add(Policy("deny5", "report", "dept", "sales", "deny", 5));
  Add(Policy("allow10", "report", "dept", "sales", "allow", 10));
  // The allow at 10 outranks the deny at 5, although the deny was added first.
  EXPECT_TRUE(Allowed("u-1", "report"));
  Add(Policy("deny10", "report", "dept", "sales", "deny", 10));
  EXPECT_FALSE(Allowed("u-1", "report"));
  // The last row is deny10. Disabling it leaves allow10 alone at the top, so access returns.
  store->rows.back().IsEnabled = false;
  EXPECT_TRUE(Allowed("u-1", "report"));
  // The policies name "report" only, so another resource falls back to the default.
  EXPECT_TRUE(Allowed("u-1", "invoice"));
}

// Puts one deny policy at a time in the store, so a refusal proves that the policy matched. The
// users differ in where their role comes from: u-a and u-c get "manager" from the link, while
// u-b's JSON says "intern" and hides the linked role.
TEST_P(ABACTest, ValueAndResourceRules) {
  auto manager = AddRole("manager");
  AddUserWithAttributes("u-a", R"({"tier":"a","level":3,"vip":true,"big":1e21,"tags":[1,2]})", {manager.ID});
  AddUserWithAttributes("u-b", R"({"tier":"b","role":"intern"})", {manager.ID});
  AddUserWithAttributes("u-c", std::nullopt, {manager.ID});
  // In "in: [a,b]" the space shields the opening bracket from trimming. The pieces become "[a" and
  // "b", so tier a does not match while tier b does.
  struct Case {
    model::ABACPolicy deny;
    const char* user;
    const char* resource;
    const char* id;
    bool denied;
  } cases[] = {
      {Policy("p", "doc", "tier", "in:[a, b]", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "tier", "in:[a, b]", "deny"), "u-b", "doc", "", true},
      {Policy("p", "doc", "tier", "in: [a,b]", "deny"), "u-a", "doc", "", false},
      {Policy("p", "doc", "tier", "in: [a,b]", "deny"), "u-b", "doc", "", true},
      {Policy("p", "doc", "tier", "in:'a',\"c\"", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "tier", "IN:a", "deny"), "u-a", "doc", "", false},
      {Policy("p", "doc", "tier", "  a ", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "tier", "A", "deny"), "u-a", "doc", "", false},
      {Policy("p", "doc", "level", "3", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "vip", "true", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "big", "1000000000000000000000", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "tags", "[1,2]", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "missing", "x", "deny"), "u-a", "doc", "", false},
      {Policy("p", "doc", "role", "manager", "deny"), "u-a", "doc", "", true},
      {Policy("p", "doc", "role", "manager", "deny"), "u-b", "doc", "", false},
      {Policy("p", "doc", "role", "intern", "deny"), "u-b", "doc", "", true},
      {Policy("p", "doc", "role", "manager", "deny"), "u-c", "doc", "", true},
      {Policy("p", " * ", "tier", "a", "deny"), "u-a", "anything", "", true},
      {Policy("p", "doc", "tier", "a", "deny", 0, "42"), "u-a", "doc", "42", true},
      {Policy("p", "doc", "tier", "a", "deny", 0, "42"), "u-a", "doc", " 42", false},
      {Policy("p", "doc", "tier", "a", "deny", 0, "*"), "u-a", "doc", "7", true},
      {Policy("p", "doc ", "tier", "a", "deny"), "u-a", "doc", "", false},
  };
  for (const auto& c : cases) {
    // All the cases use the name "p", which Create would refuse as a duplicate if the previous row
    // were still there.
    store->rows.clear();
    Add(c.deny);
    EXPECT_EQ(!Allowed(c.user, c.resource, c.id), c.denied)
        << c.deny.Resource << "|" << c.deny.ResourceID << "|" << c.deny.UserAttribute << "|" << c.deny.UserValue
        << " for " << c.user;
  }
}

// One user's attributes are not JSON and the other's are valid JSON but an array. Neither yields
// an attribute x, so the deny on x does not match and both are allowed.
TEST_P(ABACTest, MalformedAttributesAreIgnored) {
  AddUserWithAttributes("u-1", "{not json");
  AddUserWithAttributes("u-2", "[1]");
  Add(Policy("p", "doc", "x", "y", "deny"));
  EXPECT_TRUE(Allowed("u-1", "doc"));
  EXPECT_TRUE(Allowed("u-2", "doc"));
  // One warning for each of the two evaluations above.
  EXPECT_EQ(Logged("解析用户属性 JSON 失败，忽略").size(), 2u);
  // Two spaces count as blank, so the id is refused before any lookup of the user.
  ExpectCoded(svc->EvaluateABAC(ctx, "  ", "doc", ""), "INVALID_REQUEST", 400, "user_id 不能为空");
}

// Follows the order of the two checks. The deny policy exists from the start, so the refusal alone
// could not show which check caused it; the list counter does.
TEST_P(ABACTest, AuthorizeResourceNeedsThePermissionFirst) {
  auto analyst = AddRole("analyst");
  AddUserWithAttributes("u-1", R"({"dept":"sales"})", {analyst.ID});
  Add(Policy("deny", "report", "dept", "sales", "deny"));
  ExpectCoded(svc->AuthorizeResource(ctx, "u-1", "   ", ""), "INVALID_REQUEST", 400, "resource 不能为空");
  EXPECT_FALSE(vantri::testing::Must(svc->AuthorizeResource(ctx, "u-1", "report", "")));
  // Still zero: the missing permission ended the call before the policies were read.
  EXPECT_EQ(store->lists, 0);
  Grant(analyst.ID, "resource:report:read");
  EXPECT_FALSE(vantri::testing::Must(svc->AuthorizeResource(ctx, "u-1", "report", "")));
  // With the permission granted, the policies were read once and the deny decided.
  EXPECT_EQ(store->lists, 1);
  store->rows.clear();
  // Permission present and no policy left, so both checks pass.
  EXPECT_TRUE(vantri::testing::Must(svc->AuthorizeResource(ctx, "u-1", "report", "")));
}

// Uses the inherited `security`, which has no policy store: evaluation allows with a warning,
// while listing, creating, updating and deleting each return an error.
TEST_P(ABACTest, WithoutAStoreEverythingIsAllowedAndNothingAdministered) {
  AddUserWithAttributes("u-1", std::nullopt);
  auto r = security->EvaluateABAC(ctx, "u-1", "doc", "1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(Logged("ABAC 策略仓库未配置，默认放行").size(), 1u);
  ExpectCoded(security->ListABACPolicies(ctx, 10, 0), "SECURITY_SERVICE_ERROR", 500, "ABAC 策略仓库未配置");
  ExpectCoded(security->CreateABACPolicy(ctx, Policy("p", "doc", "a", "b", "deny")), "SECURITY_SERVICE_ERROR", 500,
              "ABAC 策略仓库未配置");
  // The policy has no ID, yet the missing store is reported, because that is checked first.
  ExpectCoded(security->UpdateABACPolicy(ctx, Policy("p", "doc", "a", "b", "deny")), "SECURITY_SERVICE_ERROR", 500,
              "ABAC 策略仓库未配置");
  ExpectCoded(security->DeleteABACPolicy(ctx, 1), "SECURITY_SERVICE_ERROR", 500, "ABAC 策略仓库未配置");
}

// Walks a policy through its life: create, rejected input, rename, listing and deletion. Later
// steps rely on exactly one policy having been stored.
TEST_P(ABACTest, Administration) {
  auto created = svc->CreateABACPolicy(ctx, Policy("p1", "doc", "a", "b", "deny"));
  ASSERT_TRUE(created) << ErrorText(created.error());
  EXPECT_NE(created->ID, 0u);
  // The store refuses the repeated name, and the service reports that as its general creation
  // failure.
  ExpectCoded(svc->CreateABACPolicy(ctx, Policy("p1", "doc", "a", "b", "deny")), "GENERIC_ERROR", 500,
              "创建 ABAC 策略失败");

  struct Case {
    model::ABACPolicy p;
    const char* detail;
  } invalid[] = {
      {Policy(" ", "doc", "a", "b", "deny"), "ABAC 策略名称不能为空"},
      {Policy("n", "", "a", "b", "deny"), "ABAC 策略资源类型（resource）不能为空"},
      {Policy("n", "doc", "\t", "b", "deny"), "ABAC 策略用户属性（user_attribute）不能为空"},
      {Policy("n", "doc", "a", "", "deny"), "ABAC 策略用户属性值（user_value）不能为空"},
      {Policy("n", "doc", "a", "b", "Deny"), "ABAC 策略 effect 仅支持 allow 或 deny"},
  };
  // Each row breaks a single rule, so the detail text shows which check fired.
  for (const auto& c : invalid) ExpectCoded(svc->CreateABACPolicy(ctx, c.p), "VALIDATION_ERROR", 422, c.detail);

  model::ABACPolicy change = Policy("p1-renamed", "doc", "a", "c", "allow", 3);
  // The change has no ID yet, and that is refused before the store is asked.
  ExpectCoded(svc->UpdateABACPolicy(ctx, change), "INVALID_REQUEST", 400, "缺少 ABAC 策略 ID");
  change.ID = 999;
  ExpectCoded(svc->UpdateABACPolicy(ctx, change), "NOT_FOUND", 404, "ABAC 策略不存在");
  change.ID = created->ID;
  // Needs the real id from the line before: with 999 the answer would be NOT_FOUND, as the lookup
  // precedes validation.
  change.Effect = "Deny";
  ExpectCoded(svc->UpdateABACPolicy(ctx, change), "VALIDATION_ERROR", 422, "ABAC 策略 effect 仅支持 allow 或 deny");
  change.Effect = "allow";
  RT_ASSERT_OK(svc->UpdateABACPolicy(ctx, change));
  auto listed = svc->ListABACPolicies(ctx, 100, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].PolicyName, "p1-renamed");
  // The change carried no creation time of its own, so equality shows that the service copied it
  // from the stored row.
  EXPECT_EQ((*listed)[0].CreatedAt, created->CreatedAt);

  ExpectCoded(svc->DeleteABACPolicy(ctx, 0), "INVALID_REQUEST", 400, "缺少 ABAC 策略 ID");
  // Deleting an id that does not exist is a success in this store.
  RT_ASSERT_OK(svc->DeleteABACPolicy(ctx, 12345));
  RT_ASSERT_OK(svc->DeleteABACPolicy(ctx, created->ID));
  EXPECT_TRUE(vantri::testing::Must(svc->ListABACPolicies(ctx, 0, 0)).empty());
  // Set last, because from here on the store refuses writes.
  store->fail_writes = true;
  ExpectCoded(svc->DeleteABACPolicy(ctx, 1), "GENERIC_ERROR", 500, "删除 ABAC 策略失败");
}

// The store is in memory: one dialect is enough for the user reads.
INSTANTIATE_TEST_SUITE_P(SQLite, ABACTest, ::testing::Values(db::Dialect::SQLite),
                         ::vantri::testing::DialectParamName);

// The policies in the database; `after_read` runs once after the next read
// by id: another administrator's change between the service's read and its
// write.
class ReadHookABACStore final : public ABACPolicyRepository {
 public:
  explicit ReadHookABACStore(db::Database db) : in_(FromPlatform(repository::NewABACPolicyRepository(std::move(db)))) {}
  // Left empty, reads pass straight through. A test sets it just before the call it wants to
  // interrupt.
  std::function<void()> after_read;

  Status Create(const ctx::Context& c, model::ABACPolicy& p) override { return in_->Create(c, p); }
  Status Delete(const ctx::Context& c, const Key& id) override { return in_->Delete(c, id); }
  Result<std::optional<model::ABACPolicy>> GetByID(const ctx::Context& c, const Key& id) override {
    auto read = in_->GetByID(c, id);
    // The hook is cleared before it runs, so it fires once, even if it reads by id itself. It runs
    // after the read, so the service still receives the row that the hook may then delete.
    if (auto f = std::exchange(after_read, nullptr)) f();
    return read;
  }
  Result<std::vector<model::ABACPolicy>> List(const ctx::Context& c, int limit, int offset) override {
    return in_->List(c, limit, offset);
  }
  Status Update(const ctx::Context& c, model::ABACPolicy& p) override { return in_->Update(c, p); }

 private:
  std::shared_ptr<ABACPolicyRepository> in_;
};

// The same service as in ABACTest, but over the policies stored in the database, where an update
// can find that its row has gone.
class ABACStoreTest : public testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store = std::make_shared<ReadHookABACStore>(db);
    svc = std::make_shared<securityService>(FromPlatform(users), FromPlatform(roles), FromPlatform(links),
                                            FromPlatform(perms), nullptr, nullptr, nullptr, nullptr, nullptr, store,
                                            cfg, logger);
  }
  // Reads the policies back through the service; a failed read fails the test in Must.
  std::vector<model::ABACPolicy> Stored() { return vantri::testing::Must(svc->ListABACPolicies(ctx, 0, 0)); }

  std::shared_ptr<ReadHookABACStore> store;
  std::shared_ptr<securityService> svc;
};

// An update replaces the fields of the policy under its id and keeps its
// creation time; a policy deleted between the read and the write is
// NOT_FOUND and stays deleted.
TEST_P(ABACStoreTest, UpdateOfAPolicyDeletedMeanwhileIsNotFound) {
  auto created = vantri::testing::Must(svc->CreateABACPolicy(ctx, Policy("p1", "doc", "dept", "sales", "deny", 1)));
  model::ABACPolicy change = Policy("p1", "doc", "dept", "ops", "allow", 2);
  change.ID = created.ID;
  // Fires inside UpdateABACPolicy, between its lookup and its write, so the lookup finds the
  // policy and the write finds no row.
  store->after_read = [&] { RT_ASSERT_OK(svc->DeleteABACPolicy(ctx, created.ID)); };
  ExpectCoded(svc->UpdateABACPolicy(ctx, change), "NOT_FOUND", 404, "ABAC 策略不存在");
  // An update that inserted missing rows would have brought the policy back here.
  EXPECT_TRUE(Stored().empty());

  // The hook is spent by now, so this second update runs undisturbed.
  auto again = vantri::testing::Must(svc->CreateABACPolicy(ctx, Policy("p2", "doc", "dept", "sales", "deny", 1)));
  // The earlier change is reused with the new id and name; its value, effect and priority all
  // differ from what p2 was created with.
  change.ID = again.ID;
  change.PolicyName = "p2";
  RT_ASSERT_OK(svc->UpdateABACPolicy(ctx, change));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].UserValue, "ops");
  EXPECT_EQ(stored[0].Effect, "allow");
  EXPECT_EQ(stored[0].Priority, 2);
  EXPECT_EQ(stored[0].CreatedAt, again.CreatedAt);
}

// Runs on both dialects, because the result depends on how the database write reports that no row
// was updated.
INSTANTIATE_TEST_SUITE_P(Dialects, ABACStoreTest, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         ::vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::auth
