/*
 * Checks that admission, roles and administrator rights come from the stored user, read through a
 * cache, and not from what a token claims. The fixture's Resolve turns an id, a name and claims
 * into a token and passes it to ResolveCaller with a cache whose loader counts its calls, so a
 * test can tell a hit from a new read. Further tests change the data through the repositories and
 * through plain SQL, or bind the cache to one database instance, and look at the next answers. The
 * last test needs no database: it drives the cache alone with a loader of its own.
 */
#include "platform/auth/user_state.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/auth/auth_testing.h"
#include "platform/repository/identity_version.h"
#include "platform/security/jwt.h"
#include "testing/testdb.h"
#include "testing/poll.h"

namespace vantri::auth {
namespace {

// Runs its tests once per database dialect, which GetParam() returns. Each test gets two users,
// bob and root, and a cache that starts with nothing loaded.
class UserStateTest : public testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the lines below would go on to use a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    admin_role = AddRole("admin");
    reader_role = AddRole("reader");
    AddUser("u-1", "bob", "", {reader_role.ID});
    // root holds both roles, so losing admin leaves a user who is still admitted as a reader. That
    // lets a test tell a demotion from a refusal.
    AddUser("u-a", "root", "", {admin_role.ID, reader_role.ID});
    // Every load passes through this function, so an unchanged counter proves that the cache
    // answered by itself.
    states = std::make_shared<UserStateCache>([this](const ctx::Context& c, const std::string& id) {
      loads.fetch_add(1);
      return users->GetWithRoles(c, id);
    });
  }

  // Keeps two outcomes apart: a lookup that fails records a test failure here, while a refused
  // caller is an ordinary nullopt. Tests that read a field straight from the result therefore need
  // a caller who is admitted.
  std::optional<Caller> Resolve(const std::string& id, const std::string& sub, std::vector<std::string> claims = {}) {
    domain::TokenData t{.Username = sub, .UserID = id, .Roles = std::move(claims)};
    auto c = ResolveCaller(ctx, *states, t, now);
    EXPECT_TRUE(c) << ErrorText(c.error());
    return c ? *c : std::nullopt;
  }

  model::Role admin_role, reader_role;
  std::shared_ptr<UserStateCache> states;
  std::atomic<int> loads{0};
  // The time passed to ResolveCaller. Tests move it forward to let a timed lock end without
  // waiting.
  Time now = text::Now();
};

// Stored users get their roles from the database, so bob claiming admin stays a reader and root is
// an administrator without any claim. The service account works the other way: its roles are the
// token's claims, and its name must be admin. Both id and name have to match exactly, including
// case. The explicit lengths 5 and 16 keep the NUL inside the two last ids, which would otherwise
// be cut to ids that are admitted.
TEST_P(UserStateTest, TheStoredUserDecidesNotTheTokensClaims) {
  struct Case {
    std::string name, id, sub;
    std::vector<std::string> claims;
    bool admitted, admin;
    std::vector<std::string> roles;
  } cases[] = {
      {"member", "u-1", "bob", {}, true, false, {"reader"}},
      {"member claiming admin", "u-1", "bob", {"admin"}, true, false, {"reader"}},
      {"administrator without the claim", "u-a", "root", {}, true, true, {"admin", "reader"}},
      {"another name under a stored id", "u-1", "someone-else", {"admin"}, false, false, {}},
      {"a stored name under an unknown id", "u-x", "bob", {}, false, false, {}},
      {"a name differing in case", "u-1", "Bob", {}, false, false, {}},
      {"no such user", "ghost", "ghost", {"admin"}, false, false, {}},
      {"empty id", "", "bob", {}, false, false, {}},
      {"service token", "service-account", "admin", {"admin"}, true, true, {"admin"}},
      {"service token without the role", "service-account", "admin", {}, true, false, {}},
      {"service id under another name", "service-account", "bob", {"admin"}, false, false, {}},
      // Text no stored id holds (PostgreSQL refuses a NUL in any text).
      {"a stored id with a NUL", std::string("u-1\0x", 5), "bob", {}, false, false, {}},
      {"the service id with a NUL", std::string("service-account\0", 16), "admin", {"admin"}, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Resolve(c.id, c.sub, c.claims);
    ASSERT_EQ(got.has_value(), c.admitted);
    if (!got) continue;
    EXPECT_EQ(got->Admin, c.admin);
    EXPECT_EQ(got->Roles, c.roles);
    if (c.id == "u-1") {
      EXPECT_EQ(got->Username, "bob");
    }
    EXPECT_EQ(got->Service, c.id == "service-account");
    // A service caller has no stored user behind it, so it carries no State; every other admitted
    // caller has one.
    EXPECT_EQ(static_cast<bool>(got->State), !got->Service);
  }
}

TEST_P(UserStateTest, EveryChangeOfUsersRolesAndLocksCountsAtTheNextRequest) {
  ASSERT_TRUE(Resolve("u-a", "root")->Admin);
  // Counted after the first call, which had to load the user, so that the second call must leave
  // the number as it is.
  const int first = loads.load();
  ASSERT_TRUE(Resolve("u-a", "root")->Admin);
  EXPECT_EQ(loads.load(), first) << "a hit reads nothing";

  // Removes one user-role link by its two-part key. The cached entry still says administrator, so
  // the next call passes only if this write made the cache read again.
  RT_ASSERT_OK(links->Delete(ctx, repository::Key(repository::KeyValues{
                                      {"user_id", std::string("u-a")},
                                      {"role_id", static_cast<int64_t>(admin_role.ID)}})));
  EXPECT_FALSE(Resolve("u-a", "root")->Admin) << "demoted";

  RT_ASSERT_OK(users->LockUserAccount(ctx, "u-1"));
  EXPECT_FALSE(Resolve("u-1", "bob")) << "locked by an administrator";
  RT_ASSERT_OK(users->UnlockUserAccount(ctx, "u-1"));
  EXPECT_TRUE(Resolve("u-1", "bob"));

  // The lock ends at exactly the time the clock is moved to below, which pins the boundary: at the
  // end time itself the user is admitted again. Nothing is written in between, so only the time
  // passed in can change the answer.
  RT_ASSERT_OK(users->LockUserAccountUntil(ctx, "u-1", now + std::chrono::minutes(15)));
  EXPECT_FALSE(Resolve("u-1", "bob")) << "locked by failed logins";
  now += std::chrono::minutes(15);
  EXPECT_TRUE(Resolve("u-1", "bob")) << "the lock ran out";

  // The copy keeps the role's ID, so the update renames the existing row. bob's own row and links
  // stay untouched, yet his cached role names must change.
  model::Role renamed = reader_role;
  renamed.RoleName = "admin-to-be";
  RT_ASSERT_OK(roles->Update(ctx, renamed));
  EXPECT_EQ(Resolve("u-1", "bob")->Roles, std::vector<std::string>{"admin-to-be"});

  RT_ASSERT_OK(users->DeleteUserCascadeTx(ctx, "u-1"));
  EXPECT_FALSE(Resolve("u-1", "bob")) << "deleted";
}

// The absence itself is cached: the second refusal reads nothing. Creating the user must then drop
// that remembered absence, or the new user would stay locked out.
TEST_P(UserStateTest, AbsentUsersAreRememberedUntilAChange) {
  EXPECT_FALSE(Resolve("ghost", "ghost"));
  const int first = loads.load();
  EXPECT_FALSE(Resolve("ghost", "ghost"));
  EXPECT_EQ(loads.load(), first);
  AddUser("ghost", "ghost");
  EXPECT_TRUE(Resolve("ghost", "ghost")) << "created after the first refusal";
}

// Another process's change reaches the database only: written here with
// plain SQL, which no repository of this process counts.
TEST_P(UserStateTest, AnotherProcesssChangesAreSeenThroughTheStoredVersion) {
  if (GetParam() == db::Dialect::SQLite) GTEST_SKIP() << "a SQLite file is one process's";
  // Built with the database at hand, unlike the fixture's cache, so it can notice changes through
  // the version stored there.
  auto watched = NewUserStateCache(users, db);
  auto resolve = [&](const std::string& id, const std::string& sub) {
    auto c = ResolveCaller(ctx, *watched, domain::TokenData{.Username = sub, .UserID = id, .Roles = {}}, now);
    EXPECT_TRUE(c) << ErrorText(c.error());
    return c ? *c : std::nullopt;
  };
  auto stored = [&] {
    auto v = repository::StoredIdentityVersion(ctx, db);
    EXPECT_TRUE(v && *v) << (v ? "no row" : ErrorText(v.error()));
    // The -1 only lets the test go on; the check above has already recorded the failure.
    return v && *v ? **v : -1;
  };
  // Both users are loaded before any change, so there are outdated entries which the cache has to
  // replace.
  ASSERT_TRUE(resolve("u-a", "root")->Admin);
  ASSERT_TRUE(resolve("u-1", "bob"));

  const int64_t before = stored();
  RT_ASSERT_OK(db.Exec(ctx, "DELETE FROM user_roles WHERE user_id = ?", {std::string("u-a")}));
  EXPECT_GT(stored(), before) << "the change bumped the stored version in its own statement";
  // Polled instead of checked once, because a change made outside this process may be noticed with
  // a delay.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return !resolve("u-a", "root")->Admin; }))
      << "the demotion was never seen";

  RT_ASSERT_OK(db.Exec(ctx, "UPDATE users SET is_locked = ? WHERE id = ?", {true, std::string("u-1")}));
  EXPECT_TRUE(vantri::testing::Eventually([&] { return !resolve("u-1", "bob"); })) << "the lock was never seen";
  // After the demotion root was still admitted as a reader, so a refusal here can come only from
  // the deletion.
  RT_ASSERT_OK(db.Exec(ctx, "DELETE FROM users WHERE id = ?", {std::string("u-a")}));
  EXPECT_TRUE(vantri::testing::Eventually([&] { return !resolve("u-a", "root"); })) << "the deletion was never seen";
}

// The same user (id and name, as the built-in administrator has in every
// program) under a token of a program on another database is no one.
TEST_P(UserStateTest, ATokenNamingAnotherDatabaseInstanceIsNoOne) {
  // Binds the token maker and the cache to the same instance. It has to run before the token below
  // is made, since that token must carry the instance.
  RT_ASSERT_OK(BindInstance(ctx, db, *security, *states));
  const std::string here = states->Instance();
  ASSERT_FALSE(here.empty());
  auto again = repository::DatabaseInstance(ctx, db);
  ASSERT_TRUE(again) << ErrorText(again.error());
  EXPECT_EQ(*again, here) << "a second process on the database reads the same instance";
  auto other_db = vantri::testing::TempSQLite();
  ASSERT_TRUE(other_db) << ErrorText(other_db.error());
  auto elsewhere = repository::DatabaseInstance(ctx, other_db->db());
  ASSERT_TRUE(elsewhere) << ErrorText(elsewhere.error());
  EXPECT_NE(*elsewhere, here);

  // The program's own token names its instance and is admitted.
  auto own = security->CreateAccessToken(ctx, domain::User{.ID = "u-a", .Username = "root", .Email = {}, .Name = {}});
  ASSERT_TRUE(own) << ErrorText(own.error());
  auto parsed = security->ParseToken(ctx, own->AccessToken);
  ASSERT_TRUE(parsed) << ErrorText(parsed.error());
  EXPECT_EQ(parsed->Instance, std::optional<std::string>(here));

  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600;
  // Signs with the program's own key, so a refusal below is due to the claims and not to the
  // signature. The instance is a Json value so that a number can be tried too; nullopt leaves the
  // claim out.
  auto sign = [&](const std::string& sub, const std::string& id, std::optional<Json> inst) {
    Json claims{{"sub", sub}, {"id", id}, {"roles", {"admin"}}, {"exp", exp}};
    if (inst) claims["inst"] = std::move(*inst);
    auto t = security::SignToken("HS256", claims, cfg->Security.SecretKey);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  const std::optional<Json> none;
  struct Case {
    std::string name, token;
    bool admitted;
  } cases[] = {
      {"its own token", own->AccessToken, true},
      {"this instance", sign("root", "u-a", here), true},
      {"no instance (made by hand)", sign("root", "u-a", none), false},
      {"another database's instance", sign("root", "u-a", *elsewhere), false},
      {"an empty instance", sign("root", "u-a", ""), false},
      {"an instance that is no text", sign("root", "u-a", 1), false},
      {"the service token", sign("admin", "service-account", none), true},
      {"the service token of another instance", sign("admin", "service-account", *elsewhere), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = AdmitToken(ctx, *security, *states, c.token);
    // A refused token is a successful call with an empty value; an error would mean that the check
    // itself failed.
    ASSERT_TRUE(got) << ErrorText(got.error());
    EXPECT_EQ(got->has_value(), c.admitted);
    // Every token admitted in this table belongs to an administrator, so both functions must give
    // the same answer.
    EXPECT_EQ(IsAdminToken(ctx, *states, c.token, cfg->Security.SecretKey), c.admitted);
  }

  // A cache bound to no instance admits only tokens that name none.
  UserStateCache unbound([this](const ctx::Context& c, const std::string& id) { return users->GetWithRoles(c, id); });
  auto got = AdmitToken(ctx, *security, unbound, own->AccessToken);
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_FALSE(got->has_value());
}

// The failed load of "a" is not kept, so the next Get loads again and the count is 2. Then 200 new
// ids pass through a cache with the small limit of 2; each must still be loaded and returned,
// which gives 2 + 200 = 202.
TEST(UserStateCacheBounds, AFullShardIsEmptiedAndLoadFailuresAreNotKept) {
  int loads = 0;
  bool fail = false;
  UserStateCache cache(
      [&](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        ++loads;
        if (fail) return Fail(NewError("store down"));
        model::User u;
        u.ID = id;
        return std::optional<model::User>(u);
      },
      2);
  auto c = ctx::Background();
  fail = true;
  EXPECT_FALSE(cache.Get(c, "a"));
  fail = false;
  auto a = cache.Get(c, "a");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->User.ID, "a");
  EXPECT_EQ(loads, 2);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cache.Get(c, "user-" + std::to_string(i)));
  EXPECT_EQ(loads, 202);
}

VT_INSTANTIATE_DIALECTS(UserStateTest);

}  // namespace
}  // namespace vantri::auth
