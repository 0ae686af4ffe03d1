/*
 * Runs the security service against a database for each instantiated dialect, covering token issue
 * and parsing, login checks, permission decisions and the SQL and masking calls. Tests seed users,
 * roles, links and grants through the fixture, call the service, then compare the result, the
 * coded error or the log. Several change cfg after the service exists and expect the next call to
 * follow the new value. Failures are provoked by wrapping the role repository or by dropping a
 * table, so such a test has to seed its rows first.
 */
#include "platform/auth/security_service.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/auth/auth_testing.h"
#include "platform/security/jwt.h"
#include "testing/must.h"

namespace vantri::auth {
namespace {

using testing::ExpectCoded;

// Whole seconds, the unit of the exp claim. The cast truncates, so 100.9 s becomes 100, and tests
// compare exp with a range instead of one instant.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
}

// Decodes the text between the first and last dot without checking the signature, so a test sees
// the claims as issued, not as ParseToken reads them. For "h.p.s" the dots are at 1 and 3, and
// substr(2, 1) gives "p". A payload that does not parse yields a null Json.
Json PayloadOf(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  auto bytes = security::DecodeSegment(token.substr(a + 1, b - a - 1));
  EXPECT_TRUE(bytes);
  auto j = json::Parse(bytes ? *bytes : "");
  return j ? *j : Json();
}

// Role reads that fail or find nothing for chosen ids.
class FlakyRoles final : public RoleRepository {
 public:
  // If both ids are equal, the failure wins, because GetByID tests it first.
  FlakyRoles(std::shared_ptr<RoleRepository> inner, uint64_t failing, uint64_t missing)
      : inner_(std::move(inner)), failing_(failing), missing_(missing) {}
  Status Create(const ctx::Context& c, model::Role& r) override { return inner_->Create(c, r); }
  Status Delete(const ctx::Context& c, uint64_t id) override { return inner_->Delete(c, id); }
  Result<std::optional<model::Role>> GetByID(const ctx::Context& c, uint64_t id) override {
    // An error means the role could not be read, while the next line is a successful read that
    // found no row. The service has to log these two outcomes differently.
    if (id == failing_) return Fail(NewError("disk on fire"));
    if (id == missing_) return std::optional<model::Role>();
    return inner_->GetByID(c, id);
  }
  Result<std::optional<model::Role>> GetByName(const ctx::Context& c, const std::string& n) override {
    return inner_->GetByName(c, n);
  }
  Result<std::vector<model::Role>> List(const ctx::Context& c, int l, int o) override { return inner_->List(c, l, o); }
  Status Update(const ctx::Context& c, model::Role& r) override { return inner_->Update(c, r); }

 private:
  std::shared_ptr<RoleRepository> inner_;
  uint64_t failing_, missing_;
};

// Adds helpers that sign arbitrary claims directly, so tests can hand ParseToken tokens that
// CreateAccessToken would not produce.
class SecurityServiceTest : public testing::AuthDBTest {
 protected:
  // The default key must equal the SecretKey the fixture configures, or the accepting cases of
  // ParseTokenCases would fail. A signing error is recorded as a test failure and gives an empty
  // token.
  std::string Sign(const Json& claims, const char* alg = "HS256", const std::string& key = "test-signing-key") {
    auto t = security::SignToken(alg, claims, key);
    EXPECT_TRUE(t);
    return t ? *t : "";
  }
  // A valid claim set expiring ten minutes ahead, from which tests erase or replace single claims.
  // The roles value goes in unchanged, so it may be something other than an array.
  Json Claims(Json roles) {
    return Json{{"sub", "alice"}, {"id", "u-1"}, {"roles", std::move(roles)}, {"exp", UnixNow() + 600}};
  }
  domain::User Identity(const std::string& id, const std::string& name) {
    domain::User u;
    u.ID = id;
    u.Username = name;
    return u;
  }
};

TEST_P(SecurityServiceTest, TokenCarriesExactlyTheFourClaims) {
  auto viewer = AddRole("viewer");
  auto editor = AddRole("editor");
  AddUser("u-1", "alice", "", {editor.ID, viewer.ID});
  // Seven minutes add 420 seconds. If before is 1000 and after is 1001, exp must lie between 1420
  // and 1421.
  cfg->Security.AccessTokenExpireMinutes = 7;
  int64_t before = UnixNow();
  auto token = security->CreateAccessToken(ctx, Identity("u-1", "alice"));
  int64_t after = UnixNow();
  ASSERT_TRUE(token) << ErrorText(token.error());
  EXPECT_EQ(token->TokenType, "bearer");
  Json claims = PayloadOf(token->AccessToken);
  // The exact size makes an additional claim fail the test; it is an assertion because the lookups
  // below rely on all four being there.
  ASSERT_EQ(claims.size(), 4u) << claims.dump();
  EXPECT_EQ(claims["sub"], "alice");
  EXPECT_EQ(claims["id"], "u-1");
  // Link order is not assumed to be insertion order. The expected names are built from the order
  // the repository returns, and the token must list them in that same order.
  auto stored = links->GetByUserID(ctx, "u-1");
  ASSERT_TRUE(stored);
  Json want_roles = Json::array();
  for (const auto& l : *stored) want_roles.push_back(l.RoleID == editor.ID ? "editor" : "viewer");
  EXPECT_EQ(claims["roles"], want_roles);
  ASSERT_TRUE(claims["exp"].is_number_integer());
  EXPECT_GE(claims["exp"].get<int64_t>(), before + 7 * 60);
  EXPECT_LE(claims["exp"].get<int64_t>(), after + 7 * 60);

  auto data = security->ParseToken(ctx, token->AccessToken);
  ASSERT_TRUE(data) << ErrorText(data.error());
  EXPECT_EQ(data->Username, "alice");
  EXPECT_EQ(data->UserID, "u-1");
  EXPECT_EQ(data->Roles.size(), 2u);
}

TEST_P(SecurityServiceTest, UserWithoutRolesGetsAnEmptyRoleList) {
  AddUser("u-1", "alice");
  auto token = security->CreateAccessToken(ctx, Identity("u-1", "alice"));
  ASSERT_TRUE(token);
  // The claim must be present as an empty array, not null or absent. The JSON form of the parsed
  // data differs: there the roles key is left out when the list is empty.
  EXPECT_EQ(PayloadOf(token->AccessToken)["roles"], Json::array());
  auto data = security->ParseToken(ctx, token->AccessToken);
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->Roles.empty());
  EXPECT_FALSE(ToJson(*data).contains("roles"));
}

TEST_P(SecurityServiceTest, TokenWithoutLifetimeIsRefusedAtOnce) {
  AddUser("u-1", "alice");
  // Issuing still succeeds with zero minutes, but exp is then the moment of issue. Parsing within
  // the same second must already refuse it, so exp equal to now counts as expired.
  cfg->Security.AccessTokenExpireMinutes = 0;
  auto token = security->CreateAccessToken(ctx, Identity("u-1", "alice"));
  ASSERT_TRUE(token);
  ExpectCoded(security->ParseToken(ctx, token->AccessToken), "AUTH_ERROR", 401, "Invalid token");
}

TEST_P(SecurityServiceTest, RoleReadFailuresStillIssueATokenOrSkipTheRole) {
  auto kept = AddRole("kept");
  auto broken = AddRole("broken");
  auto gone = AddRole("gone");
  AddUser("u-1", "alice", "", {kept.ID, broken.ID, gone.ID});
  // A second service over the same tables, differing in its role repository. The null
  // collaborators are not needed by getUserRoles, the one method called on it; the later checks go
  // back to the fixture's service.
  auto flaky = std::make_shared<securityService>(FromPlatform(users), std::make_shared<FlakyRoles>(FromPlatform(roles), broken.ID, gone.ID),
                                                 FromPlatform(links), FromPlatform(perms), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, cfg, logger);
  auto found = flaky->getUserRoles(ctx, "u-1");
  ASSERT_TRUE(found);
  // One unreadable role and one missing role must not fail the whole lookup: of three links, just
  // "kept" comes back.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].RoleName, "kept");
  EXPECT_EQ(Logged("Failed to retrieve role for user role entry").size(), 1u);
  EXPECT_EQ(Logged("Role referenced by user role entry not found (悬挂绑定), skipping").size(), 1u);

  // The links themselves cannot be read: no roles, the token is still issued.
  RT_ASSERT_OK(db.Exec(ctx, "DROP TABLE user_roles"));
  // getUserRoles passes the read error to its caller, whereas CreateAccessToken below logs it and
  // carries on with an empty list.
  ExpectCoded(security->getUserRoles(ctx, "u-1"), "GENERIC_ERROR", 500, "Failed to retrieve user roles");
  auto token = security->CreateAccessToken(ctx, Identity("u-1", "alice"));
  ASSERT_TRUE(token) << ErrorText(token.error());
  EXPECT_EQ(PayloadOf(token->AccessToken)["roles"], Json::array());
  // The count is one, not two: the direct getUserRoles call returned its error without writing
  // this message.
  EXPECT_EQ(Logged("Failed to retrieve user roles for token creation").size(), 1u);
}

TEST_P(SecurityServiceTest, ParseTokenCases) {
  Json extra = Claims({"admin"});
  extra["iat"] = UnixNow();
  extra["scope"] = "all";
  Json numeric_id = Claims({"admin"});
  numeric_id["id"] = 42;
  Json no_sub = Claims({"admin"});
  no_sub.erase("sub");
  Json no_exp = Claims({"admin"});
  no_exp.erase("exp");
  // Assembled by hand because the header must name RS256 without a real RSA signature. The
  // algorithm alone has to cause the refusal, which the last check of this test confirms.
  std::string rs = security::EncodeSegment(R"({"alg":"RS256","typ":"JWT"})") + "." +
                   security::EncodeSegment(json::Write(Claims({"admin"}))) + ".c2ln";

  // Entries that are not strings become empty strings instead of being dropped, so the list keeps
  // its length and positions: three entries in, three out.
  auto mixed = security->ParseToken(ctx, Sign(Claims({"admin", 7, nullptr})));
  ASSERT_TRUE(mixed) << ErrorText(mixed.error());
  EXPECT_EQ(mixed->Roles, (std::vector<std::string>{"admin", "", ""}));
  auto hs512 = security->ParseToken(ctx, Sign(Claims({"admin"}), "HS512"));
  EXPECT_TRUE(hs512) << ErrorText(hs512.error());
  // Claims the service does not know, here iat and scope, must not cause a refusal.
  EXPECT_TRUE(security->ParseToken(ctx, Sign(extra)));
  // Without braces the claim is a plain string, not an array. The token is still accepted, but it
  // carries no roles.
  Json roles_text = Claims("admin");
  auto no_roles = security->ParseToken(ctx, Sign(roles_text));
  ASSERT_TRUE(no_roles);
  EXPECT_TRUE(no_roles->Roles.empty());

  // A wrong id or a missing sub has its own message; expiry, key, algorithm and format problems
  // share "Invalid token".
  struct Case {
    const char* name;
    std::string token;
    const char* detail;
  } cases[] = {
      {"numeric id", Sign(numeric_id), "Invalid user ID in token"},
      {"no sub", Sign(no_sub), "Invalid username in token"},
      {"no exp", Sign(no_exp), "Invalid token"},
      {"other key", Sign(Claims({"admin"}), "HS256", "other"), "Invalid token"},
      {"RS256", rs, "Invalid token"},
      {"garbage", "not-a-token", "Invalid token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectCoded(security->ParseToken(ctx, c.token), "AUTH_ERROR", 401, c.detail);
  }
  // The coded detail stays general, while the full error text keeps the underlying cause for
  // diagnosis.
  auto r = security->ParseToken(ctx, rs);
  EXPECT_NE(ErrorText(r.error()).find("unexpected signing method: RS256"), std::string::npos) << ErrorText(r.error());
}

TEST_P(SecurityServiceTest, EmptySecretKeySignsAndVerifiesNothing) {
  AddUser("u-1", "alice");
  // Signed while the fixture's key is still configured, so the last check shows that ParseToken
  // uses the key in cfg at the time of the call.
  std::string good = Sign(Claims({"admin"}));
  cfg->Security.SecretKey = "";
  ExpectCoded(security->CreateAccessToken(ctx, Identity("u-1", "alice")), "GENERIC_ERROR", 500,
              "Failed to sign access token");
  ExpectCoded(security->ParseToken(ctx, Sign(Claims({"admin"}), "HS256", "x")), "AUTH_ERROR", 401, "Invalid token");
  ExpectCoded(security->ParseToken(ctx, good), "AUTH_ERROR", 401, "Invalid token");
}

TEST_P(SecurityServiceTest, AuthenticateUserOnlyChecksCredentials) {
  model::User u;
  u.ID = "u-1";
  u.Username = "alice";
  u.HashedPassword = testing::HashOf("pw-alice");
  u.Email = "a@example.com";
  RT_ASSERT_OK(users->Create(ctx, u));
  auto ok = security->AuthenticateUser(ctx, "alice", "pw-alice");
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(ok->ID, "u-1");
  EXPECT_EQ(ok->Email, "a@example.com");
  EXPECT_EQ(ok->Name, "");
  // A wrong password and an unknown user must give the same code, status and message, so the
  // caller cannot learn which names exist.
  ExpectCoded(security->AuthenticateUser(ctx, "alice", "wrong"), "AUTH_ERROR", 401, "Invalid credentials");
  ExpectCoded(security->AuthenticateUser(ctx, "nobody", "pw-alice"), "AUTH_ERROR", 401, "Invalid credentials");
  // AuthenticateUser leaves the counter alone: after the wrong password above it is still 0, so
  // counting failures belongs to the caller.
  EXPECT_EQ(Reload("alice").FailedLoginAttempts, 0);
}

// A grant covers a request by whole colon-separated segments, with case respected.
// "resource:report" covers itself and "resource:report:read" but not "resource:reports:read",
// while "ontology:Customer:*" needs at least one further segment, so "ontology:Customer" alone is
// denied.
TEST_P(SecurityServiceTest, AuthorizeUserMatchesGrantedNames) {
  auto analyst = AddRole("analyst");
  auto other = AddRole("other");
  AddUser("u-1", "alice", "", {analyst.ID});
  Grant(analyst.ID, "ontology:Customer:*");
  // This grant and the next carry other permission types, yet their names match in the same way:
  // the type does not affect AuthorizeUser.
  Grant(analyst.ID, "resource:report", model::PermissionTypeColumnAccess);
  Grant(analyst.ID, "tool:sql", model::PermissionTypeRowLevelFilter);
  Grant(analyst.ID, "");
  // A wildcard on a role the user does not hold. If grants leaked between roles, every denied case
  // with a non-empty name would turn true.
  Grant(other.ID, "*");
  struct Case {
    const char* permission;
    bool allowed;
  } cases[] = {
      {"ontology:Customer:read", true},  {"ontology:Customer:name:read", true}, {"ontology:Customers:read", false},
      {"ontology:Customer", false},      {"resource:report:read", true},        {"resource:report", true},
      {"resource:reports:read", false},  {"tool:sql:execute", true},            {"tool:sqlx:execute", false},
      {"Resource:report:read", false},   {"", false},
  };
  for (const auto& c : cases) {
    auto r = security->AuthorizeUser(ctx, "u-1", "", c.permission);
    // A denial is a successful result holding false; an error is kept for checks that could not be
    // carried out.
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(*r, c.allowed) << c.permission;
  }
  EXPECT_FALSE(Logged("AuthorizeUser: empty required permission, deny by default").empty());
}

TEST_P(SecurityServiceTest, AdministratorRoleNameFromTheConfiguration) {
  auto admin = AddRole("admin");
  auto boss = AddRole("boss");
  AddUser("u-a", "root", "", {admin.ID});
  AddUser("u-b", "chief", "", {boss.ID});
  EXPECT_TRUE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-a", "", "anything:at:all")));
  // The empty permission is refused even for the administrator, so that check must come before the
  // administrator shortcut.
  EXPECT_FALSE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-a", "", "")));
  // The name is read on each call, so the change moves the privilege at once: u-a loses it and u-b
  // gains it without new role links.
  cfg->App.AdminRoleName = "boss";
  EXPECT_FALSE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-a", "", "anything:at:all")));
  EXPECT_TRUE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-b", "", "anything:at:all")));
  cfg->App.AdminRoleName = "";
  EXPECT_TRUE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-a", "", "anything:at:all")));
}

TEST_P(SecurityServiceTest, UsernameFallbackJudgesTheLocalAccount) {
  auto analyst = AddRole("analyst");
  AddUser("u-local", "alice", "", {analyst.ID});
  Grant(analyst.ID, "tool:sql");
  // The id u-remote has no roles here, so the service looks up "alice" and judges u-local's
  // grants. Without a name, or with one that is not stored, the answer stays false.
  EXPECT_TRUE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-remote", "alice", "tool:sql:execute")));
  EXPECT_FALSE(Logged("AuthorizeUser: user_id 查无角色，经 username 兜底到本库用户").empty());
  EXPECT_FALSE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-remote", "", "tool:sql:execute")));
  EXPECT_FALSE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-remote", "bob", "tool:sql:execute")));
  // With the switch off, the same call that was allowed above is denied, because the id alone
  // decides.
  cfg->Security.UsernameFallback = false;
  EXPECT_FALSE(vantri::testing::Must(security->AuthorizeUser(ctx, "u-remote", "alice", "tool:sql:execute")));
}

TEST_P(SecurityServiceTest, PropertyPermissionLevels) {
  auto policy_editor = AddRole("policy_editor");
  auto name_editor = AddRole("name_editor");
  auto reader = AddRole("reader");
  auto admin = AddRole("admin");
  AddUser("u-pe", "pe", "", {policy_editor.ID});
  AddUser("u-ne", "ne", "", {name_editor.ID});
  AddUser("u-r", "r", "", {reader.ID});
  AddUser("u-a", "a", "", {admin.ID});
  AddUser("u-none", "none");
  Grant(policy_editor.ID, "ontology:Customer:edit_policy_property");
  Grant(name_editor.ID, "ontology:Customer:name:edit_property");
  Grant(reader.ID, "ontology:Customer:read");
  // For a policy property, edit_property is worth just Read, while edit_policy_property gives its
  // own level for both kinds. An administrator gets the edit level that fits the property:
  // EditProperty for an ordinary one, EditPolicyProperty for a policy one.
  struct Case {
    const char* user;
    const char* property;
    bool policy;
    PropertyPermissionLevel want;
  } cases[] = {
      {"u-pe", "name", false, PropertyPermissionEditPolicyProperty},
      {"u-pe", "name", true, PropertyPermissionEditPolicyProperty},
      {"u-ne", "name", false, PropertyPermissionEditProperty},
      {"u-ne", "name", true, PropertyPermissionRead},
      {"u-ne", "email", false, PropertyPermissionNone},
      {"u-r", "name", false, PropertyPermissionRead},
      {"u-r", "name", true, PropertyPermissionRead},
      {"u-a", "name", false, PropertyPermissionEditProperty},
      {"u-a", "name", true, PropertyPermissionEditPolicyProperty},
      {"u-none", "name", false, PropertyPermissionNone},
  };
  for (const auto& c : cases) {
    auto level = security->PropertyPermissionLevel(ctx, c.user, "Customer", c.property, c.policy);
    ASSERT_TRUE(level) << ErrorText(level.error());
    EXPECT_EQ(*level, c.want) << c.user << " " << c.property << " " << c.policy;
  }
  // Without an object type even the administrator gets None, and the next line expects the same
  // from a null service, as a value and not an error.
  EXPECT_EQ(vantri::testing::Must(security->PropertyPermissionLevel(ctx, "u-a", "", "name", false)), PropertyPermissionNone);
  EXPECT_EQ(vantri::testing::Must(ClassifyPropertyPermission(ctx, nullptr, "u-a", "", "Customer", "name", false)), PropertyPermissionNone);
  // The user name for the fallback travels in the context.
  auto named = WithUsername(ctx, "r");
  EXPECT_EQ(UsernameFromContext(named), "r");
  EXPECT_EQ(UsernameFromContext(ctx), "");
  // u-remote has no roles, so Read can only come from the reader role of user "r", found through
  // the name in the context.
  EXPECT_EQ(vantri::testing::Must(security->PropertyPermissionLevel(named, "u-remote", "Customer", "name", false)), PropertyPermissionRead);
}

TEST_P(SecurityServiceTest, PermissionReadFailure) {
  auto analyst = AddRole("analyst");
  AddUser("u-1", "alice", "", {analyst.ID});
  // Dropped after seeding, so the role is found and only the grant lookup fails. That must surface
  // as an error, not as a plain denial.
  RT_ASSERT_OK(db.Exec(ctx, "DROP TABLE role_permissions"));
  ExpectCoded(security->AuthorizeUser(ctx, "u-1", "", "tool:x"), "GENERIC_ERROR", 500,
              "Failed to retrieve role permissions for authorization");
}

TEST_P(SecurityServiceTest, ForwardsTheSQLAndMaskingOperations) {
  auto refused = security->ValidateSQL(ctx, "DELETE FROM t", db::Dialect::SQLite);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->Error(), "forbidden SQL operation detected: DELETE");
  EXPECT_TRUE(security->ValidateSQL(ctx, "SELECT a FROM t", db::Dialect::Postgres));
  // The message names the function in upper case although the query has it in lower case, so
  // matching ignores case.
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(security->ValidateSQL(ctx, "SELECT pg_sleep(5)", db::Dialect::Postgres))),
            "forbidden SQL operation detected: PG_SLEEP");
  AddUser("u-1", "alice");
  // No row rules are set up for this user, so the query must come back unchanged.
  auto rls = security->ApplyRLS(ctx, "SELECT a FROM t", "u-1", db::Dialect::MySQL);
  ASSERT_TRUE(rls) << ErrorText(rls.error());
  EXPECT_EQ(*rls, "SELECT a FROM t");
  // The address stays in the text here, so RestorePII below gets a handwritten mapping instead of
  // one taken from this result.
  auto masked = security->SanitizePII(ctx, "mail a@b.c");
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->Text, "mail a@b.c");
  EXPECT_EQ(vantri::testing::Must(security->RestorePII(ctx, "[EMAIL_0]", {{"[EMAIL_0]", "a@b.c"}})), "a@b.c");
}

// TEST_P bodies run only through an instantiation; this one repeats the suite for each dialect.
VT_INSTANTIATE_DIALECTS(SecurityServiceTest);

}  // namespace
}  // namespace vantri::auth
