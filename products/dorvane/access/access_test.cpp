/*
 * Checks the access service's rules for permissions, principals, API keys, roles, users and
 * project members. The plain tests call free functions directly; the parameterised ones run
 * against a freshly migrated and seeded database of each dialect. The fixture hands the service
 * two callbacks that read its token map and its clock, so a test adds a token or moves time by
 * writing those members. Changes made through the service or the repositories must count at once,
 * while changes made by raw SQL stand for another process and may count later. The race tests
 * start threads on one row and compare the answers given with the rows left in the database.
 */
#include "products/dorvane/access/access.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/auth/user_state.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/identity.h"
#include "platform/repository/role_names.h"
#include "platform/repository/role_permission_repository.h"
#include "platform/repository/role_repository.h"
#include "platform/repository/user_repository.h"
#include "platform/repository/user_role_repository.h"
#include "testing/at_once.h"
#include "testing/poll.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::dorvane::access {
namespace {

using vantri::testing::Must;
using namespace std::chrono_literals;

// The wildcard counts only as a whole last segment after a colon, or as the full text "*:*".
// Everything else is compared literally, so "*:read" grants just the text "*:read" and not
// "alert:read".
TEST(PermissionMatchTest, Cases) {
  struct Case {
    std::vector<std::string> granted;
    std::string required;
    bool want;
  };
  // "deployment:*" needs the colon in the required text: "deployment:read" passes, "deployment"
  // and "deployments:read" do not. An empty requirement is refused even by "*:*", and an empty
  // granted text matches nothing but does not stop the search, so {"", "alert:read"} still grants
  // "alert:read".
  const Case cases[] = {
      {{"deployment:*"}, "deployment:read", true},
      {{"deployment:*"}, "deployment:execute", true},
      {{"deployment:*"}, "deployment", false},
      {{"deployment:*"}, "deployments:read", false},
      {{"*:read"}, "alert:read", false},
      {{"*:read"}, "*:read", true},
      {{":*"}, "alert:read", false},
      {{"*"}, "alert:read", false},
      {{"*:*"}, "anything:at-all", true},
      {{"*:*"}, "", false},
      {{"x:y:*"}, "x:y:z", true},
      {{"x:y:*"}, "x:z", false},
      {{"", "alert:read"}, "alert:read", true},
      {{}, "alert:read", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PermissionMatch(c.granted, c.required), c.want) << ::testing::PrintToString(c.granted) << " " << c.required;
}

// The principal written directly is the text of its document.
TEST(PrincipalJSONTest, DirectTextIsTheDocumentsText) {
  // Builds a principal with all five fields set, so that each case below fits on one line.
  auto principal = [](std::string id, std::string name, std::vector<std::string> roles, bool super,
                      std::vector<std::string> perms) {
    Principal p;
    p.UserID = std::move(id);
    p.Username = std::move(name);
    p.Roles = std::move(roles);
    p.IsSuper = super;
    p.Permissions = std::move(perms);
    return p;
  };
  // The cases aim at places where two JSON writers could differ: default values and empty lists,
  // quotes and backslashes, a newline and a control byte, non-ASCII text, and bytes that are not
  // valid UTF-8.
  const Principal cases[] = {
      Principal{},
      principal("7", "alice", {}, false, {}),
      principal("1", "admin", {"admin"}, true, {"*:*"}),
      principal("42", "q\"uote\\ \u6881\n\x01", {"dev", "\u00e9"}, false, {"pipeline:read", "env:write"}),
      principal("3", "bad \xff\xfe utf-8", {}, false, {"x:y"}),
  };
  // The expected text comes from the generic writer and is not spelled out here, so a field added
  // to ToJson but not to AppendJSON, or put in another order, fails this test.
  for (const auto& p : cases) {
    std::string out;
    AppendJSON(out, p);
    EXPECT_EQ(out, json::Write(ToJson(p))) << p.Username;
  }
}

// A key is "vzq_" plus 32 lower-case hex digits, 36 characters in all. Its displayable prefix is
// the first 10, that is the tag and six digits; a shorter text such as "vzq_12" comes back whole
// and is not an error.
TEST(APIKeyTextTest, FormatPrefixAndDigest) {
  auto key = Must(GenerateAPIKey());
  ASSERT_EQ(key.size(), 36u);
  EXPECT_TRUE(key.starts_with("vzq_"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(KeyPrefix(key), key.substr(0, 10));
  EXPECT_EQ(KeyPrefix("vzq_12"), "vzq_12");
  // This is the well-known SHA-256 digest of "abc" in lower-case hex, which pins the hash as
  // unsalted and deterministic. Tests below find a key's row by comparing key_hash with this
  // function's result, and stored keys would stop matching if it changed.
  EXPECT_EQ(HashAPIKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  EXPECT_NE(Must(GenerateAPIKey()), key);
}

// The access service over a fresh database of each dialect, with the
// built-in roles seeded.
class AccessServiceTest : public vantri::testing::DialectTest {
 protected:
  // The tables must exist before SeedRoles writes to them, and the service is built last, over the
  // seeded roles. A failed ASSERT here is fatal, so GoogleTest does not run the test body with an
  // empty svc.
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so it has to be checked
    // again before the database is touched.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<model::User>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::Role>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::UserRole>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::RolePermission>(ctx, db));
    ASSERT_TRUE(db::Migrate<Project>(ctx, db));
    ASSERT_TRUE(db::Migrate<ProjectMember>(ctx, db));
    ASSERT_TRUE(db::Migrate<APIKey>(ctx, db));
    ASSERT_TRUE(db::Migrate<DorvaneAuditLog>(ctx, db));
    ASSERT_TRUE(SeedRoles(ctx, db));
    svc = Service();
  }

  // Over the fixture's tokens and clock; `states`: the cache of token users.
  std::shared_ptr<AccessService> Service(std::shared_ptr<auth::UserStateCache> states = nullptr) {
    // Both callbacks capture the fixture and read it at call time, so tokens added and clock steps
    // made after this call are still seen. The service must therefore not be used once the fixture
    // is gone.
    return NewAccessService(
        db,
        [this](const ctx::Context&, const std::string& t) -> Result<domain::TokenData> {
          // The map stands in for the check of a token's signature: a text that is a key of the
          // map is genuine and yields its claims, any other fails.
          if (auto it = tokens.find(t); it != tokens.end()) return it->second;
          return Fail(NewError("bad token"));
        },
        std::nullopt, std::move(states), [this] { return now.load(); });
  }

  // The permissions `credential` authenticates with; none when refused.
  std::optional<std::vector<std::string>> PermissionsOf(AccessService& s, const std::string& credential) {
    // Every failure becomes nullopt, which keeps "refused" apart from an empty list, meaning
    // "accepted but granted nothing". The tests on changing state depend on that difference.
    auto p = s.Authenticate(ctx, credential);
    if (!p) return std::nullopt;
    return p->Permissions;
  }

  // Creates the account through the service and binds the roles in the order given, which matters
  // where a test checks the order of permissions. The roles must be stored already. Returns the
  // new user's ID.
  std::string AddUser(const std::string& name, const std::vector<std::string>& roles = {}) {
    auto u = Must(svc->CreateUser(ctx, name, "pw-" + name));
    for (const auto& r : roles) {
      // Must deals with a failed query; a role that is not there is a successful query with an
      // empty optional, so it needs its own check, which reports the missing name.
      auto role = Must(db::First<model::Role>(ctx, db, "role_name = ?", {r}));
      EXPECT_TRUE(role.has_value()) << r;
      if (role) {
        EXPECT_TRUE(svc->AssignRoleToUser(ctx, u.ID, role->ID));
      }
    }
    return u.ID;
  }

  std::shared_ptr<AccessService> svc;
  // Keyed by the trimmed credential text; the values are the claims the service sees for it.
  std::map<std::string, domain::TokenData> tokens;
  // Stands still unless a test writes it, so nothing the service remembers grows old by accident
  // while a slow test runs. It is atomic because the service may read it from several threads.
  std::atomic<Time> now{text::Now()};
};

// The union keeps each role's order and drops repeats. The viewer role alone has 17 permissions,
// 16 of which the developer's 32 already include, so 32 + 17 - 16 gives 33.
TEST_P(AccessServiceTest, RolesUnionInOrderAndSuperShortCut) {
  const std::string dev_viewer = AddUser("dv", {"developer", "viewer"});
  auto perms = Must(svc->ResolvePermissionsForUser(ctx, dev_viewer));
  // developer's 32, then viewer's one text the developer lacks.
  ASSERT_EQ(perms.size(), 33u);
  EXPECT_EQ(perms.front(), "desired-state:read");
  EXPECT_EQ(perms.back(), "signer:read");

  const std::string boss = AddUser("boss", {"viewer", "project_admin"});
  // A role that grants everything replaces the whole list: the viewer's permissions are not listed
  // beside "*:*".
  EXPECT_EQ(Must(svc->ResolvePermissionsForUser(ctx, boss)), std::vector<std::string>{"*:*"});
}

// Another program sharing the database deletes an administrator role
// (under the role's lock, refused while users hold it) while this one
// assigns it: the binding stays and the deletion is refused, or the
// assignment answers that the role is gone; never a binding answered
// success and then deleted with the role.
TEST_P(AccessServiceTest, AnAssignmentAndAnotherProgramsRoleDeletionAtOnceLoseNothing) {
  ASSERT_TRUE(db::Migrate<model::RoleRLSPolicy>(ctx, db));  // the other program's table
  const std::string id = AddUser("held");
  constexpr int kTries = 30;
  // The race is repeated because a single try may show just one of the two legal orders.
  for (int t = 0; t < kTries; ++t) {
    SCOPED_TRACE("try " + std::to_string(t));
    auto role = Must(svc->CreateRole(ctx, "intel_admin", {}));
    Status assigned;
    // Starts as a failure, so a try in which the deletion never ran cannot pass for a result.
    Result<repository::RoleChange> deleted = Fail(NewError("not run"));
    vantri::testing::AtOnce(2, [&](int i) {
      if (i == 0) {
        assigned = svc->AssignRoleToUser(ctx, id, role.ID);
      } else {
        // The callback deletes through the transaction it is given, so the check for bindings and
        // the deletion are one unit. Deleting through db instead would fall outside that
        // transaction.
        deleted = repository::ChangeRoleUnlessBound(ctx, db, role.ID, true, [&](const db::Tx& tx) {
          return repository::DeleteRoleIn(ctx, tx, role.ID);
        });
      }
    });
    ASSERT_TRUE(deleted) << ErrorText(deleted.error());
    // Counted after both threads are done, so the number is the final state with which both
    // answers must agree.
    const auto held = Must(db::Count<model::UserRole>(ctx, db, "role_id = ?", {role.ID}));
    // The deletion is refused only because a binding was already there, so the assignment must
    // have succeeded and its one row must remain.
    if (*deleted == repository::RoleChange::kBound) {
      EXPECT_TRUE(assigned) << ErrorText(assigned.error());
      EXPECT_EQ(held, 1);
    } else {
      // Here the deletion won. The assignment has to report 404 for the role and leave no row
      // pointing at the deleted ID.
      ASSERT_EQ(*deleted, repository::RoleChange::kChanged);
      ASSERT_FALSE(assigned) << "the binding answered success is gone";
      auto q = ierr::AsQuendel(assigned.error());
      ASSERT_TRUE(q) << ErrorText(assigned.error());
      EXPECT_EQ(q->Status, 404);
      EXPECT_EQ(q->Detail, "角色不存在");
      EXPECT_EQ(held, 0);
    }
    // Clears the way for the next try, which creates "intel_admin" again and would otherwise be
    // refused as a duplicate. If the deletion won, both statements match no row, which still has
    // to count as success.
    ASSERT_TRUE(db::Delete<model::UserRole>(ctx, db, "role_id = ?", {role.ID}));
    ASSERT_TRUE(db::Delete<model::Role>(ctx, db, "id = ?", {role.ID}));
  }
}

// A role is assigned to a user whose deletion is being committed: the
// assignment read the user before, and its binding waits for the user's
// row. It answers that the user is gone and leaves no binding. SQLite
// writes one transaction at a time.
TEST_P(AccessServiceTest, AnAssignmentToAUserDeletedMeanwhileAnswersNotFound) {
  if (dialect() == db::Dialect::SQLite) GTEST_SKIP() << "one writer at a time";
  const std::string id = AddUser("going");
  auto role = Must(db::First<model::Role>(ctx, db, "role_name = ?", {"viewer"}));
  ASSERT_TRUE(role);
  // "deleting" reports that the row is deleted but not committed; "release" lets the transaction
  // commit. Together they hold the deletion open for exactly as long as the assignment needs to
  // run into it.
  std::promise<void> deleting, release;
  std::thread deletion([&] {
    auto st = db.Transaction(ctx, [&](db::Tx& tx) -> Status {
      VT_CHECK(db::Delete<model::User>(ctx, tx, "id = ?", {id}));
      deleting.set_value();
      release.get_future().wait();
      return {};
    });
    EXPECT_TRUE(st) << ErrorText(st.error());
  });
  // The assignment may start only after the uncommitted delete. Other sessions still see the user
  // at that point, so the assignment's first look finds it.
  deleting.get_future().wait();
  Status assigned;
  std::thread assignment([&] { assigned = svc->AssignRoleToUser(ctx, id, role->ID); });
  // Waits until the database shows a blocked session. Releasing earlier could let the deletion
  // commit before the assignment begins, and the test would then cover only the plain case of a
  // missing user. This is an EXPECT so that a failure still reaches the release and the joins;
  // returning with joinable threads would end the process.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return vantri::testing::AnotherSessionWaits(ctx, db, "%"); }))
      << "the assignment never waited for the user's row";
  release.set_value();
  deletion.join();
  assignment.join();
  ASSERT_FALSE(assigned) << "an assignment to a deleted user answered success";
  auto q = ierr::AsQuendel(assigned.error());
  ASSERT_TRUE(q) << ErrorText(assigned.error());
  EXPECT_EQ(q->Status, 404) << q->Detail;
  EXPECT_EQ(q->Detail, "用户不存在");
  EXPECT_EQ(Must(db::Count<model::UserRole>(ctx, db, "user_id = ?", {id})), 0);
}

TEST_P(AccessServiceTest, OnlyActionAccessRowsGrant) {
  auto role = Must(svc->CreateRole(ctx, "tables", {}));
  // The resource name is "*:*" on purpose: if the permission type were ignored, this row would
  // make the user all-powerful, so the empty list below proves that the type is checked.
  model::RolePermission rp{.RoleID = role.ID, .PermissionType = "TABLE_ACCESS", .ResourceName = "*:*"};
  ASSERT_TRUE(db::Insert(ctx, db, rp));
  const std::string id = AddUser("t");
  ASSERT_TRUE(svc->AssignRoleToUser(ctx, id, role.ID));
  EXPECT_TRUE(Must(svc->ResolvePermissionsForUser(ctx, id)).empty());
}

// A token opens only the stored account its id and subject name: never
// the user of the same name under another id (a user of another program).
TEST_P(AccessServiceTest, ATokenOpensOnlyTheStoredUserItNames) {
  // The stored role is operator while every token for this account claims admin, so an
  // administrator's result could come only from the claims.
  const std::string ops = AddUser("ops", {"operator"});
  tokens["t-ops"] = {.Username = "ops", .UserID = ops, .Roles = {"admin"}};
  tokens["t-elsewhere"] = {.Username = "ops", .UserID = "not-a-user-here", .Roles = {"admin"}};
  tokens["t-renamed"] = {.Username = "admin", .UserID = ops, .Roles = {"admin"}};
  tokens["t-none"] = {.Username = "nobody", .UserID = "not-a-user-here", .Roles = {}};
  // Surrounding blanks are trimmed before the token is looked up, so "  t-ops " is found as
  // "t-ops".
  auto p = Must(svc->Authenticate(ctx, "  t-ops "));
  EXPECT_FALSE(p.IsSuper);
  EXPECT_TRUE(svc->Authorize(ctx, &p, "deployment:execute"));
  EXPECT_FALSE(svc->Authorize(ctx, &p, "signer:read"));
  EXPECT_EQ(p.Roles, std::vector<std::string>{"operator"});  // the stored roles, informative only

  // In order: a stored name with an unknown ID, a stored ID with another name, neither stored, a
  // token the verifier rejects, and blanks that trim to nothing. The first two show that ID and
  // name must both match one account.
  for (const char* token : {"t-elsewhere", "t-renamed", "t-none", "unknown", "   "}) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(svc->Authenticate(ctx, token));
  }
  // Authorize takes a pointer and treats a missing principal as a denial, even for a permission as
  // common as "desired-state:read".
  EXPECT_FALSE(svc->Authorize(ctx, nullptr, "desired-state:read"));
}

// The suite's service token keeps its signed roles: the stored roles of
// those names.
TEST_P(AccessServiceTest, TheServiceTokenHoldsTheStoredRolesOfItsClaims) {
  // No user row exists for "service-account" or "admin" here, so these tokens pass by their claims
  // alone. What they may do still comes from the stored roles: platform_admin makes the principal
  // super, viewer gives only the viewer's permissions.
  tokens["t-service"] = {.Username = "admin", .UserID = "service-account", .Roles = {"platform_admin"}};
  tokens["t-service-viewer"] = {.Username = "admin", .UserID = "service-account", .Roles = {"viewer"}};
  EXPECT_TRUE(Must(svc->Authenticate(ctx, "t-service")).IsSuper);
  auto viewer = Must(svc->Authenticate(ctx, "t-service-viewer"));
  EXPECT_FALSE(viewer.IsSuper);
  EXPECT_TRUE(svc->Authorize(ctx, &viewer, "desired-state:read"));
}

TEST_P(AccessServiceTest, APIKeyLifeCycle) {
  const std::string owner = AddUser("keyed", {"viewer"});
  auto key = Must(svc->CreateAPIKey(ctx, owner, "ci", std::nullopt));
  auto p = Must(svc->Authenticate(ctx, " " + key + " "));
  EXPECT_EQ(p.UserID, owner);
  EXPECT_EQ(p.Username, "keyed");
  // A principal from a key lists no roles although its owner holds viewer; its permissions are
  // still those of the owner, as the next check shows.
  EXPECT_TRUE(p.Roles.empty());
  EXPECT_TRUE(svc->Authorize(ctx, &p, "signer:read"));
  auto listed = Must(svc->ListAPIKeys(ctx, owner));
  ASSERT_EQ(listed.size(), 1u);
  // The Authenticate call above must have recorded the use by now.
  EXPECT_TRUE(listed[0].LastUsedAt.has_value());
  // What clients are shown leaves out the hash and the stored permission list; the prefix is
  // enough for an owner to tell keys apart.
  const Json shown = ToJson(listed[0]);
  EXPECT_FALSE(shown.contains("key_hash"));
  EXPECT_FALSE(shown.contains("permissions"));
  EXPECT_EQ(shown["key_prefix"], key.substr(0, 10));

  // Upper-case digits are another text.
  std::string upper = key;
  // Starts after "vzq_" so that only the digits change and the refusal is not caused by a wrong
  // tag.
  for (size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // A key without any of the letters a to f is unchanged by upper-casing and would rightly be
  // accepted, so that rare case is left out.
  if (upper != key) {
    EXPECT_FALSE(svc->Authenticate(ctx, upper));
  }

  ASSERT_TRUE(svc->RevokeAPIKey(ctx, listed[0].ID));
  // The key was accepted a moment ago and the fixture's clock has not moved, so the refusal must
  // come from the revocation itself and not from a remembered answer running out.
  EXPECT_FALSE(svc->Authenticate(ctx, key));
  auto again = svc->RevokeAPIKey(ctx, listed[0].ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(ierr::AsQuendel(again.error())->Status, 404);
}

// Of callers deleting one row at once (a key revoked, a member removed),
// one succeeds; the others learn that the row is gone.
TEST_P(AccessServiceTest, ConcurrentDeletesOfOneRowSucceedOnce) {
  ASSERT_TRUE(SeedDefaultProject(ctx, db));
  const uint64_t pid = Must(db::First<Project>(ctx, db, "name = ?", {"default"}))->ID;
  const uint64_t viewer = Must(db::First<model::Role>(ctx, db, "role_name = ?", {"viewer"}))->ID;
  const std::string owner = AddUser("racer");
  // "make" stores a fresh row and returns its ID; "remove" is the call that the threads race on.
  // One loop can thus test both kinds of row.
  struct Case {
    const char* name;
    std::function<uint64_t()> make;
    std::function<Status(uint64_t)> remove;
  };
  const Case cases[] = {
      {"api key",
       [&] {
         (void)Must(svc->CreateAPIKey(ctx, owner, "", std::nullopt));
         // Taking the front is enough because each round's row is deleted before the next is made,
         // so the list holds one entry. The member case relies on the same: the same triple can be
         // added again only as a new row.
         return Must(svc->ListAPIKeys(ctx, owner)).front().ID;
       },
       [&](uint64_t id) { return svc->RevokeAPIKey(ctx, id); }},
      {"member",
       [&] {
         EXPECT_TRUE(svc->AddProjectMember(ctx, pid, owner, viewer, "admin"));
         return Must(svc->ListProjectMembers(ctx, pid)).front().ID;
       },
       [&](uint64_t id) { return svc->RemoveProjectMember(ctx, id); }},
  };
  for (const auto& cs : cases) {
    for (int round = 0; round < 5; ++round) {
      const uint64_t id = cs.make();
      // Errors other than 404 are counted in neither, so a deadlock or timeout shows up as a sum
      // below 8.
      std::atomic<int> ok{0}, gone{0};
      std::vector<std::thread> racers;
      for (int i = 0; i < 8; ++i)
        racers.emplace_back([&] {
          auto st = cs.remove(id);
          if (st) {
            ++ok;
          } else if (auto q = ierr::AsQuendel(st.error()); q && q->Status == 404) {
            ++gone;
          }
        });
      for (auto& t : racers) t.join();
      EXPECT_EQ(ok.load(), 1) << cs.name << " round " << round;
      EXPECT_EQ(gone.load(), 7) << cs.name << " round " << round;
    }
  }
}

TEST_P(AccessServiceTest, APIKeyExpiryAndStoredPermissions) {
  const std::string owner = AddUser("exp", {"developer"});
  auto soon = Must(svc->CreateAPIKey(ctx, owner, "", std::chrono::system_clock::now() + 1h));
  EXPECT_TRUE(svc->Authenticate(ctx, soon));
  // An expiry slightly in the past is accepted at creation: 30 seconds back is stored, and the key
  // is refused as expired when used. Two minutes back is refused outright with 400.
  auto past = Must(svc->CreateAPIKey(ctx, owner, "", std::chrono::system_clock::now() - 30s));
  auto refused = svc->ValidateAPIKey(ctx, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(ierr::AsQuendel(refused.error())->Detail, "API Key 已过期");
  auto too_old = svc->CreateAPIKey(ctx, owner, "", std::chrono::system_clock::now() - 2min);
  ASSERT_FALSE(too_old);
  EXPECT_EQ(ierr::AsQuendel(too_old.error())->Status, 400);
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->CreateAPIKey(ctx, "missing", "", std::nullopt)))->Status, 404);

  // A list stored in the row is used as it is; a malformed one falls back to
  // the owner's roles.
  auto own = Must(svc->CreateAPIKey(ctx, owner, "own", std::nullopt));
  // The key has not been used yet, so its first validation reads the row as changed here. The list
  // replaces the developer's permissions and is not added to them.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE dorvane_api_keys SET permissions = ? WHERE key_hash = ?",
                      {R"(["deployment:read"])", HashAPIKey(own)}));
  EXPECT_EQ(Must(svc->ValidateAPIKey(ctx, own)).permissions, std::vector<std::string>{"deployment:read"});
  ASSERT_TRUE(db.Exec(ctx, "UPDATE dorvane_api_keys SET permissions = ? WHERE key_hash = ?", {"[oops", HashAPIKey(own)}));
  // The validation above is remembered, so without this step the malformed list would not be read
  // and the old single permission would come back.
  now = now.load() + 1s;  // a row changed by other means counts within a second
  EXPECT_EQ(Must(svc->ValidateAPIKey(ctx, own)).permissions.size(), 32u);

  // Two different refusals: "abc" lacks the key's form, while "vzq_00" has the tag and passes the
  // form check in spite of its length, then matches no stored key.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->ValidateAPIKey(ctx, "abc")))->Detail, "无效的 API Key 格式");
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->ValidateAPIKey(ctx, "vzq_00")))->Detail, "无效的 API Key");
}

TEST_P(AccessServiceTest, KeyOfADeletedOwnerIsRefused) {
  const std::string owner = AddUser("gone");
  auto key = Must(svc->CreateAPIKey(ctx, owner, "", std::nullopt));
  // Raw SQL removes only the user and leaves the key's row. The key is therefore found and the
  // refusal has to come from the missing owner, with its own message.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM users WHERE id = ?", {owner}));
  auto res = svc->Authenticate(ctx, key);
  ASSERT_FALSE(res);
  EXPECT_EQ(ierr::AsQuendel(res.error())->Detail, "API Key 对应用户不存在");
}

// A locked owner's keys stop with the lock: by an administrator (no end),
// or by failed logins until the lock's end; an ended lock opens them again.
TEST_P(AccessServiceTest, KeyOfALockedOwnerIsRefusedWhileTheLockLasts) {
  struct Case {
    const char* name;
    bool locked;
    std::optional<Time> until;
    bool accepted;
  };
  // Hides the fixture's clock of the same name: the lock ends are set around the real time.
  const Time now = std::chrono::system_clock::now();
  // In "lock-ended" is_locked stays true and only the end lies a minute back, so acceptance shows
  // that the flag does not decide alone. A lock without an end never runs out.
  const Case cases[] = {
      {"free", false, std::nullopt, true},
      {"locked", true, std::nullopt, false},
      {"locked-for-now", true, now + 1h, false},
      {"lock-ended", true, now - 1min, true},
  };
  for (const auto& cs : cases) {
    const std::string owner = AddUser(cs.name, {"viewer"});
    auto key = Must(svc->CreateAPIKey(ctx, owner, "", std::nullopt));
    // The key has not been used before this update, so no earlier answer can hide the lock. An
    // absent end is written as NULL.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE users SET is_locked = ?, locked_until = ? WHERE id = ?",
                        {cs.locked, cs.until ? db::Value(*cs.until) : db::Value(), owner}));
    auto res = svc->Authenticate(ctx, key);
    EXPECT_EQ(bool(res), cs.accepted) << cs.name;
    if (!res) {
      EXPECT_EQ(ierr::AsQuendel(res.error())->Status, 401) << cs.name;
      EXPECT_EQ(ierr::AsQuendel(res.error())->Detail, "API Key 对应用户已锁定") << cs.name;
    }
  }
}

TEST_P(AccessServiceTest, RoleCreationRules) {
  struct Case {
    std::string name;
    int status;
  };
  // A status of 0 means success, and the order matters: the first "Viewer" creates the role that
  // makes the second a duplicate. Built-in names are compared after trimming and with case, so "
  // admin " is refused with 400 while "Viewer" is allowed.
  for (const Case& c : {Case{"viewer", 400}, Case{" admin ", 400}, Case{"  ", 400}, Case{"Viewer", 0},
                        Case{"Viewer", 409}}) {
    auto res = svc->CreateRole(ctx, c.name, {"a:read", "a:read", ""});
    if (c.status == 0) {
      ASSERT_TRUE(res) << c.name;
      ASSERT_TRUE(res->Permissions.has_value());
      // Of "a:read", "a:read" and "", the empty text is dropped and the repeat is kept, which
      // leaves two.
      EXPECT_EQ(res->Permissions->size(), 2u);  // not de-duplicated, no empty row
    } else {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(ierr::AsQuendel(res.error())->Status, c.status) << c.name;
    }
  }
}

TEST_P(AccessServiceTest, UserCreationAndPaging) {
  // The name is trimmed, which is why "spaced" below is a duplicate. The password is taken as it
  // is, so one made of blanks is accepted.
  auto u = Must(svc->CreateUser(ctx, "  spaced  ", "   "));
  EXPECT_EQ(u.Username, "spaced");
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->CreateUser(ctx, "spaced", "x")))->Status, 409);
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->CreateUser(ctx, "long", std::string(73, 'x'))))->Detail, "密码哈希失败");
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->CreateUser(ctx, std::string(65, 'n'), "x")))->Status, 400);
  // Blanks around a name are trimmed, but a tab inside it is refused.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->CreateUser(ctx, "tab\tname", "x")))->Status, 400);
  AddUser("a-user", {"viewer"});
  AddUser("b-user");
  // The arguments are page, counted from 1, and page size. By name the accounts are a-user,
  // b-user, spaced, so page 2 of size 1 holds b-user. The total of 3 also shows that none of the
  // refused accounts was stored.
  auto page = Must(svc->ListUsers(ctx, 2, 1));
  EXPECT_EQ(page.total, 3);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].Username, "b-user");
  auto first = Must(svc->ListUsers(ctx, 1, 1));
  // Each listed user carries its roles, so the page needs no second call per user.
  ASSERT_EQ(first.items[0].Roles.size(), 1u);
  EXPECT_EQ(first.items[0].Roles[0].RoleName, "viewer");
}

// Two new accounts of names that read alike ("Alike-3", "alike-3"), sent
// together: exactly one is stored, the other refused as a duplicate.
TEST_P(AccessServiceTest, NewAccountsOfNamesThatReadAlikeAtOnceStoreOne) {
  constexpr int kTries = 40;
  int none = 0, both = 0;
  for (int t = 0; t < kTries; ++t) {
    // The number makes the pair new in every try, so no rows need deleting between tries.
    const std::string names[] = {"Alike-" + std::to_string(t), "alike-" + std::to_string(t)};
    int created = 0;
    std::atomic<int> made{0};
    vantri::testing::AtOnce(2, [&](int i) {
      auto u = svc->CreateUser(ctx, names[i], "pw-alike");
      if (u) {
        made.fetch_add(1);
        return;
      }
      auto q = ierr::AsQuendel(u.error());
      // The loser must get a proper duplicate answer; a raw database error such as a deadlock
      // would fail here.
      EXPECT_TRUE(q && q->Status == 409) << ErrorText(u.error());
    });
    created = made.load();
    // Asking for both spellings works whether or not the database compares case: a single row that
    // matches both conditions is still counted once.
    auto n = db::Count<model::User>(ctx, db, "username = ? OR username = ?", {names[0], names[1]});
    ASSERT_TRUE(n) << ErrorText(n.error());
    EXPECT_EQ(*n, created) << "answers other than what is stored";
    // Tallied over all tries and checked after the loop, so a failure tells how often it happened.
    // "none" catches two requests refusing each other, "both" catches a missed duplicate.
    none += created == 0;
    both += created == 2;
  }
  EXPECT_EQ(both, 0) << "of " << kTries;
  EXPECT_EQ(none, 0) << "of " << kTries << " both were refused";
}

TEST_P(AccessServiceTest, ProjectMembers) {
  ASSERT_TRUE(SeedDefaultProject(ctx, db));
  // Seeding again must find the existing project and not add a second one.
  ASSERT_TRUE(SeedDefaultProject(ctx, db));
  auto projects = Must(db::Find<Project>(ctx, db, ""));
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].CreatedBy, "system");
  const uint64_t pid = projects[0].ID;
  const std::string id = AddUser("m");
  auto role = Must(db::First<model::Role>(ctx, db, "role_name = ?", {"viewer"}));
  ASSERT_TRUE(svc->AddProjectMember(ctx, pid, id, role->ID, "admin"));
  // Repeating the same project, user and role answers success but leaves the first row alone:
  // AddedBy stays "admin" and does not become "other".
  ASSERT_TRUE(svc->AddProjectMember(ctx, pid, id, role->ID, "other"));  // same triple: nothing new
  auto members = Must(svc->ListProjectMembers(ctx, pid));
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].AddedBy, "admin");
  struct Case {
    uint64_t project;
    std::string user;
    uint64_t role;
    std::string detail;
  };
  // Each case has just one wrong reference, so the message proves which of the three was checked
  // and found missing.
  for (const auto& c : {Case{999, id, role->ID, "项目不存在"}, Case{pid, "nobody", role->ID, "用户不存在"},
                        Case{pid, id, 999, "角色不存在"}})
    EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->AddProjectMember(ctx, c.project, c.user, c.role, "x")))->Detail, c.detail);
  ASSERT_TRUE(svc->RemoveProjectMember(ctx, members[0].ID));
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->RemoveProjectMember(ctx, members[0].ID)))->Status, 404);
}

TEST_P(AccessServiceTest, SeedingTwiceKeepsOneRowPerGrantAndRestoresRemovedOnes) {
  auto dev = Must(db::First<model::Role>(ctx, db, "role_name = ?", {"developer"}));
  // Start from 32 grants: removing "bundle:write" leaves 31, adding "user:read" makes 32, and
  // seeding again restores the removed one to reach 33. Seeding thus adds what is missing and
  // neither repeats grants nor removes extra ones.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM role_permissions WHERE role_id = ? AND resource_name = ?",
                      {dev->ID, "bundle:write"}));
  ASSERT_TRUE(EnsureRolePermission(ctx, db, dev->ID, "user:read"));
  ASSERT_TRUE(SeedRoles(ctx, db));
  auto n = Must(db::Count<model::RolePermission>(ctx, db, "role_id = ?", {dev->ID}));
  EXPECT_EQ(n, 33);
}

// The name alone makes nobody an administrator: a user who merely is named
// "admin" (registered while the default administrator has another name,
// say) gets "platform_admin" only once it holds the role "admin".
TEST_P(AccessServiceTest, PlatformAdminGoesToTheUserNamedAdminOnlyWhenItIsAnAdministrator) {
  const std::string id = AddUser("admin");
  // The user did not exist when SetUp seeded the roles, so seeding must run again to have a chance
  // to see it.
  ASSERT_TRUE(SeedRoles(ctx, db));
  EXPECT_TRUE(Must(svc->ResolvePermissionsForUser(ctx, id)).empty());

  // Inserted directly because CreateRole refuses this name. No permission rows are added for it.
  model::Role admin_role;
  admin_role.RoleName = "admin";
  ASSERT_TRUE(db::Insert(ctx, db, admin_role));
  ASSERT_TRUE(svc->AssignRoleToUser(ctx, id, admin_role.ID));
  ASSERT_TRUE(SeedRoles(ctx, db));
  EXPECT_EQ(Must(svc->ResolvePermissionsForUser(ctx, id)), std::vector<std::string>{"*:*"});
}

// Each change of identity state made in this process counts at the next
// request, for a token and an API key alike.
TEST_P(AccessServiceTest, EveryChangeCountsAtTheNextRequest) {
  // These repositories share the service's database but bypass the service object, so the steps
  // also prove that changes made through the platform layer reach it.
  auto users = repository::NewUserRepository(db);
  auto links = repository::NewUserRoleRepository(db);
  auto grants = repository::NewRolePermissionRepository(db);
  auto first = Must(svc->CreateRole(ctx, "first", {"alpha:read"}));
  auto second = Must(svc->CreateRole(ctx, "second", {"beta:read"}));
  const std::string id = Must(svc->CreateUser(ctx, "changing", "pw")).ID;
  ASSERT_TRUE(svc->AssignRoleToUser(ctx, id, first.ID));
  tokens["t"] = {.Username = "changing", .UserID = id, .Roles = {}};
  const std::string key = Must(svc->CreateAPIKey(ctx, id, "k", std::nullopt));
  using Perms = std::optional<std::vector<std::string>>;
  // Steps build on each other: each states the change and what the token and the key must then
  // give, so they cannot be reordered or run alone.
  struct Step {
    const char* name;
    std::function<void()> change;
    Perms token, key;
  };
  // An empty optional, the value PermissionsOf gives for a refused credential.
  const Perms refused;
  const Step steps[] = {
      {"as stored", [] {}, Perms{{"alpha:read"}}, Perms{{"alpha:read"}}},
      {"a role bound", [&] { ASSERT_TRUE(svc->AssignRoleToUser(ctx, id, second.ID)); },
       Perms{{"alpha:read", "beta:read"}}, Perms{{"alpha:read", "beta:read"}}},
      {"a grant added",
       [&] {
         // The grant goes to the role listed first, so "gamma:read" appears before "beta:read"
         // although it was added later.
         model::RolePermission rp{.RoleID = first.ID, .PermissionType = "ACTION_ACCESS", .ResourceName = "gamma:read"};
         ASSERT_TRUE(grants->Create(ctx, rp));
       },
       Perms{{"alpha:read", "gamma:read", "beta:read"}}, Perms{{"alpha:read", "gamma:read", "beta:read"}}},
      {"a role unbound",
       [&] {
         // Both "alpha:read" and "gamma:read" came from this role, so removing one binding takes
         // both away and leaves "beta:read".
         ASSERT_TRUE(links->Delete(ctx, repository::Key(repository::KeyValues{
                                            {"user_id", id}, {"role_id", static_cast<int64_t>(first.ID)}})));
       },
       Perms{{"beta:read"}}, Perms{{"beta:read"}}},
      {"locked", [&] { ASSERT_TRUE(users->LockUserAccount(ctx, id)); }, refused, refused},
      {"unlocked", [&] { ASSERT_TRUE(users->UnlockUserAccount(ctx, id)); }, Perms{{"beta:read"}},
       Perms{{"beta:read"}}},
      {"the key revoked", [&] { ASSERT_TRUE(svc->RevokeAPIKey(ctx, Must(svc->ListAPIKeys(ctx, id)).front().ID)); },
       Perms{{"beta:read"}}, refused},
      {"deleted", [&] { ASSERT_TRUE(users->DeleteUserCascadeTx(ctx, id)); }, refused, refused},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // The first round reads the state after the change, the second may answer from memory, and
    // both must agree. The clock never moves here, so no stale answer can be excused by running
    // out.
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(PermissionsOf(*svc, "t"), step.token);
      EXPECT_EQ(PermissionsOf(*svc, key), step.key);
    }
  }
}

// Once read, a token's and a key's identity answer without a statement:
// with the tables they come from gone, both still pass, until the key's
// row is due to be read again a second later.
TEST_P(AccessServiceTest, AnswersOnceReadCostNoStatement) {
  const std::string id = AddUser("cached", {"viewer"});
  tokens["t"] = {.Username = "cached", .UserID = id, .Roles = {}};
  const std::string key = Must(svc->CreateAPIKey(ctx, id, "k", std::nullopt));
  // These calls fill what the service remembers. With the clock frozen, the key's second starts
  // exactly here.
  const auto token_perms = PermissionsOf(*svc, "t");
  const auto key_perms = PermissionsOf(*svc, key);
  ASSERT_TRUE(token_perms && key_perms);
  EXPECT_EQ(token_perms->size(), 17u);
  // Renaming makes any statement on these tables fail, so an accepted credential proves that none
  // of them was read.
  for (const char* table : {"users", "user_roles", "role_permissions", "roles", "dorvane_api_keys"})
    ASSERT_TRUE(db.Exec(ctx, fmt::format("ALTER TABLE {0} RENAME TO {0}_away", table)));
  // One millisecond short of the limit the key still answers from memory; the next step makes it
  // exactly 1000 ms, and the key's row is read again and fails.
  now = now.load() + 999ms;
  EXPECT_EQ(PermissionsOf(*svc, "t"), token_perms);
  EXPECT_EQ(PermissionsOf(*svc, key), key_perms);
  now = now.load() + 1ms;
  EXPECT_FALSE(svc->Authenticate(ctx, key)) << "the key's row is read again";
  // The token is not bound to that second and keeps its remembered answer.
  EXPECT_EQ(PermissionsOf(*svc, "t"), token_perms);
}

// Another process's changes reach this one through the database: a key
// deleted there is refused here within a second; with the stored identity
// version (not on a SQLite file, which one process owns), so are a lock, a
// deletion and a change of roles or grants.
TEST_P(AccessServiceTest, AnotherProcesssChangesAreSeen) {
  const std::string id = AddUser("elsewhere");
  auto role = Must(svc->CreateRole(ctx, "grown", {"alpha:read"}));
  ASSERT_TRUE(svc->AssignRoleToUser(ctx, id, role.ID));
  const std::string doomed = Must(svc->CreateAPIKey(ctx, id, "doomed", std::nullopt));
  ASSERT_TRUE(svc->Authenticate(ctx, doomed));
  // Raw SQL gives this process no notice, unlike RevokeAPIKey. Only the passing of the second
  // makes the service look at the row again.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM dorvane_api_keys WHERE key_hash = ?", {HashAPIKey(doomed)}));
  now = now.load() + 1s;
  EXPECT_FALSE(svc->Authenticate(ctx, doomed));
  if (dialect() == db::Dialect::SQLite) return;

  // A second service, given a user state cache made with the database handle, so that it can
  // notice changes it did not make itself.
  auto watched = Service(auth::NewUserStateCache(repository::NewUserRepository(db), db));
  tokens["t"] = {.Username = "elsewhere", .UserID = id, .Roles = {}};
  const std::string key = Must(watched->CreateAPIKey(ctx, id, "k", std::nullopt));
  // Both credentials are used once before the first change; otherwise the checks would read fresh
  // rows and prove nothing about remembered ones.
  for (const auto& credential : {std::string("t"), key}) {
    ASSERT_EQ(PermissionsOf(*watched, credential), std::vector<std::string>{"alpha:read"});
  }
  // Polls until the token and the key both give the wanted answer in the same attempt. How soon
  // another process's change is noticed is not fixed, so a single check would be unreliable.
  auto holds = [&](const std::optional<std::vector<std::string>>& want) {
    return vantri::testing::Eventually([&] {
      // Moves the service's clock along with real time, since a frozen clock would never let the
      // key's row fall due.
      now = text::Now();
      return PermissionsOf(*watched, "t") == want && PermissionsOf(*watched, key) == want;
    });
  };
  ASSERT_TRUE(db.Exec(ctx, "INSERT INTO role_permissions (role_id, permission_type, resource_name) VALUES (?, ?, ?)",
                      {role.ID, "ACTION_ACCESS", "beta:read"}));
  EXPECT_TRUE(holds(std::vector<std::string>{"alpha:read", "beta:read"})) << "a grant added";
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM user_roles WHERE user_id = ?", {id}));
  // An empty list and not nullopt: without roles the account still authenticates, it just may do
  // nothing.
  EXPECT_TRUE(holds(std::vector<std::string>{})) << "a role unbound";
  ASSERT_TRUE(db.Exec(ctx, "UPDATE users SET is_locked = ? WHERE id = ?", {true, id}));
  EXPECT_TRUE(holds(std::nullopt)) << "locked";
  ASSERT_TRUE(db.Exec(ctx, "UPDATE users SET is_locked = ? WHERE id = ?", {false, id}));
  // Unlocking brings back the state before the lock, which is an accepted account with no grants,
  // as its role binding was deleted earlier.
  EXPECT_TRUE(holds(std::vector<std::string>{})) << "unlocked";
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM users WHERE id = ?", {id}));
  EXPECT_TRUE(holds(std::nullopt)) << "deleted";
}

// GoogleTest runs the TEST_P bodies only through an instantiation, so this line is what makes the
// fixture's tests run for the dialects.
VT_INSTANTIATE_DIALECTS(AccessServiceTest);

}  // namespace
}  // namespace vantri::dorvane::access
