/*
 * Covers how user and token records are written and bound, and which new user names are refused.
 * The writing tests compare exact text, which separates a null value from a left-out key. The
 * binding tests cover each kind of rejected value and what a second body does to a record already
 * filled. The name test runs CheckUsername before CheckUsernameFree and expects the message of the
 * first rule broken.
 */
#include "platform/domain/user.h"

#include <gtest/gtest.h>

#include "platform/domain/bind_testing.h"
#include "platform/domain/username.h"
#include "platform/ierr/ierr.h"

namespace vantri::domain {
namespace {

using testing::Bind;

TEST(DomainUserJson, UserInDBKeysInOrderWithNulls) {
  UserInDB bare;
  bare.ID = "u1";
  bare.Username = "ann";
  EXPECT_EQ(json::Write(ToJson(bare)),
            R"({"id":"u1","username":"ann","email":null,"name":null,"age":null,)"
            R"("failed_login_attempts":0,"is_locked":false,"roles":null})");

  // Starts as a copy of bare and gives every member a new value. Name is set to "" on purpose: a
  // present empty string is written as "", not as null.
  UserInDB full = bare;
  full.ID = "u2";
  full.Username = "bob";
  full.Email = "b@x.io";
  full.Name = "";
  full.Age = 41;
  full.FailedLoginAttempts = 3;
  full.IsLocked = true;
  full.Roles = std::vector<RoleResponse>{{.ID = 7, .RoleName = "admin", .Permissions = {}}};
  EXPECT_EQ(json::Write(ToJson(full)),
            R"({"id":"u2","username":"bob","email":"b@x.io","name":"","age":41,)"
            R"("failed_login_attempts":3,"is_locked":true,)"
            R"("roles":[{"id":7,"role_name":"admin","permissions":[]}]})");

  // A present but empty list is written as [], while the absent Roles in bare gave null.
  full.Roles = std::vector<RoleResponse>{};
  EXPECT_EQ(ToJson(full)["roles"], Json::array());
}

// Empty plain strings and an empty role list lose their keys here, where UserInDB writes null for
// absent values.
TEST(DomainUserJson, UserAndTokensOmittedWhenEmpty) {
  User u{.ID = "u1", .Username = "ann", .Email = "", .Name = ""};
  EXPECT_EQ(json::Write(ToJson(u)), R"({"id":"u1","username":"ann"})");
  u.Email = "a@x";
  u.Name = "Ann";
  EXPECT_EQ(json::Write(ToJson(u)),
            R"({"id":"u1","username":"ann","email":"a@x","name":"Ann"})");

  // TokenType is not set, so "bearer" comes from the member's default.
  EXPECT_EQ(json::Write(ToJson(Token{.AccessToken = "t.k.n"})), R"({"access_token":"t.k.n","token_type":"bearer"})");

  TokenData t{.Username = "ann", .UserID = "u1", .Roles = {}};
  EXPECT_EQ(json::Write(ToJson(t)), R"({"username":"ann","user_id":"u1"})");
  t.Roles = {"admin", "User"};
  EXPECT_EQ(json::Write(ToJson(t)),
            R"({"username":"ann","user_id":"u1","roles":["admin","User"]})");
}

// A missing, null or empty username gives the same message, and a body of null acts like {}.
// Unknown keys such as extra are ignored. The age 9223372036854775808 is 2^63, one more than
// int64_t can hold, and is refused instead of wrapping round.
TEST(DomainUserBinding, UserCreateCases) {
  struct Case {
    const char* body;
    std::string want;  // "ok" or the error detail
  } cases[] = {
      {R"({"username":"ann","password":"pw"})", "ok"},
      {R"({"username":"ann"})", "password is required"},
      {R"({"username":"","password":"pw"})", "username is required"},
      {R"({"username":null,"password":"pw"})", "username is required"},
      {R"({})", "username is required"},
      {R"(null)", "username is required"},
      {R"({"username":"ann","password":"pw","email":null,"name":null,"age":null,"extra":[1]})", "ok"},
      {R"({"username":7,"password":"pw"})", "username: expected a string, got 7"},
      {R"({"username":"ann","password":"pw","age":"30"})", "age: expected an integer, got string"},
      {R"({"username":"ann","password":"pw","age":1.5})", "age: expected an integer, got 1.5"},
      {R"({"username":"ann","password":"pw","age":9223372036854775808})",
       "age: expected an integer, got 9223372036854775808"},
      {R"({"username":"ann","password":"pw","email":false})", "email: expected a string, got boolean"},
      {R"(["ann","pw"])", "expected a JSON object, got array"},
      {R"("ann")", "expected a JSON object, got string"},
  };
  for (const auto& c : cases) {
    UserCreate out;
    EXPECT_EQ(Bind(c.body, out), c.want) << c.body;
  }
}

// Binding sets no lower limit on age, so -2 is stored as it stands. The second body has no age,
// and the -2 from the first is cleared.
TEST(DomainUserBinding, UserCreateOptionalFieldsPresentOnlyWhenGiven) {
  UserCreate u;
  ASSERT_EQ(Bind(R"({"username":"ann","password":"pw","email":null,"age":-2})", u), "ok");
  EXPECT_EQ(u.Username, "ann");
  EXPECT_EQ(u.Password, "pw");
  EXPECT_FALSE(u.Email.has_value());
  EXPECT_FALSE(u.Name.has_value());
  EXPECT_EQ(u.Age, -2);

  ASSERT_EQ(Bind(R"({"username":"ann","password":"pw","email":"","name":"A"})", u), "ok");
  EXPECT_EQ(u.Email, "");
  EXPECT_EQ(u.Name, "A");
  EXPECT_FALSE(u.Age.has_value());
}

// Presence does not depend on the value: "" and 0 count as given. The second body lacks name, so
// the "" bound before it becomes absent.
TEST(DomainUserBinding, UserUpdateOnlyGivenFieldsArePresent) {
  UserUpdate u;
  ASSERT_EQ(Bind(R"({"name":""})", u), "ok");
  EXPECT_FALSE(u.Username.has_value());
  EXPECT_FALSE(u.Email.has_value());
  EXPECT_EQ(u.Name, "");
  EXPECT_FALSE(u.Age.has_value());

  ASSERT_EQ(Bind(R"({"username":"b","email":null,"age":0})", u), "ok");
  EXPECT_EQ(u.Username, "b");
  EXPECT_FALSE(u.Email.has_value());
  EXPECT_FALSE(u.Name.has_value());
  EXPECT_EQ(u.Age, 0);

  // A failed binding leaves the record as it was.
  EXPECT_EQ(Bind(R"({"name":"c","age":true})", u), "age: expected an integer, got boolean");
  // In kUserUpdate, name comes before age, so "c" is acceptable by itself and only age fails;
  // neither "c" nor a reset of username may show up in u.
  EXPECT_EQ(u.Username, "b");
  EXPECT_FALSE(u.Name.has_value());
}

TEST(DomainUsername, NamesThatReadAsAStoredOneOrImitateOneAreRefused) {
  // Each stored name serves a different kind of match: admin for case and fullwidth letters, Émile
  // for a decomposed accent, and straße for case folding that turns ß into ss. The digit in adm1n
  // is not folded to a letter, so that name is accepted.
  const std::vector<std::string> stored = {"admin", "Émile", "straße"};
  struct Case {
    const char* name;
    const char* refusal;  // "" when accepted
  } cases[] = {
      {"alice", ""},
      {"Admin", "Username already registered"},
      {"ADMIN", "Username already registered"},
      {"\uFF41\uFF44\uFF4D\uFF49\uFF4E", "Username already registered"},  // fullwidth
      {"E\u0301mile", "Username already registered"},                        // decomposed accent
      {"STRASSE", "Username already registered"},
      {"adm1n", ""},
      {"\u0430dmin", "Username mixes Latin with Cyrillic or Greek letters"},  // Cyrillic a
      {"p\u0391yp\u0430l", "Username mixes Latin with Cyrillic or Greek letters"},
      {"\u0438\u0432\u0430\u043D", ""},  // Cyrillic only
      {"\u03B1\u03B2", ""},                // Greek only
      {"\u738B\u5C0F\u660E", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Error bad = CheckUsername(tc.name);
    // Compared with the stored names only if the text itself passed. The admin spelled with a
    // Cyrillic first letter therefore reports mixed letters and never reaches the list.
    if (!bad) bad = CheckUsernameFree(tc.name, stored);
    if (!*tc.refusal) {
      EXPECT_FALSE(bad) << ErrorText(bad);
      continue;
    }
    // These are ASSERTs where the lines after them are EXPECTs, because q is dereferenced below
    // and the test must stop if there is no error to look at.
    ASSERT_TRUE(bad);
    auto q = ierr::AsQuendel(bad);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(q->Detail, tc.refusal);
  }
}

}  // namespace
}  // namespace vantri::domain
