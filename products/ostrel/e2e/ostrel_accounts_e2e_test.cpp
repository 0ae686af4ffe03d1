// One account changed by two administrators at once through the real ostrel
// program, on SQLite and on PostgreSQL (VANTRI_TEST_PG_DSN): a lock, a
// password reset and an e-mail change each write what they change, so
// neither is lost to the other; names that read alike, stored at once by
// an administrator and by another, leave one account of that name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_on_database.h"
#include "testing/at_once.h"

namespace vantri::ostrel::e2e {
namespace {

constexpr const char* kPassword = "e2e-Accounts-admin-5521";
constexpr const char* kSecondAdminPassword = "e2e-Accounts-second-8830";
constexpr const char* kTargetPassword = "e2e-Accounts-target-1947";
constexpr int kTries = 150;

class OstrelAccountsE2E : public OstrelOnDatabaseE2E {
 protected:
  void SetUp() override {
    OstrelOnDatabaseE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Start(kPassword));
    ASSERT_EQ(proc.Log().find("OSTREL platform database connected") != std::string::npos, GetParam() == "postgres")
        << proc.LogTail();
    first = Login("admin", kPassword);
    ASSERT_FALSE(first.empty());

    // A second administrator, and the account both act on.
    const std::string second_id = CreateUser("second-admin", kSecondAdminPassword);
    auto roles = Call("GET", "/api/v1/roles", std::nullopt, first);
    ASSERT_EQ(roles.status, 200) << roles.text;
    std::optional<uint64_t> admin_role;
    for (const auto& r : roles.body["roles"]) {
      if (r["role_name"] == "admin") admin_role = r["id"].get<uint64_t>();
    }
    ASSERT_TRUE(admin_role) << roles.text;
    auto bound = Call("POST", "/api/v1/users/" + second_id + "/roles", Json{{"role_id", *admin_role}}, first);
    ASSERT_EQ(bound.status, 201) << bound.text;
    second = Login("second-admin", kSecondAdminPassword);
    ASSERT_FALSE(second.empty());
    target = "/api/v1/users/" + CreateUser("target", kTargetPassword);
  }

  Answer Call(const std::string& method, const std::string& path, const std::optional<Json>& body,
              const std::string& token) {
    Answer a = api->Call(method, path, body, token);
    if (a.status == 0) ADD_FAILURE() << method << " " << path << ": " << a.text;
    return a;
  }
  std::string Login(const std::string& username, const std::string& password) {
    auto r = Call("POST", "/api/v1/auth/login", Json{{"username", username}, {"password", password}}, "");
    EXPECT_EQ(r.status, 200) << username << ": " << r.text;
    return r.status == 200 ? r.body["token"].get<std::string>() : "";
  }
  int LoginStatus(const std::string& password) {
    return Call("POST", "/api/v1/auth/login", Json{{"username", "target"}, {"password", password}}, "").status;
  }
  // The new user's id.
  std::string CreateUser(const std::string& username, const std::string& password) {
    auto r = Call("POST", "/api/v1/users", Json{{"username", username}, {"password", password}}, first);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.status == 201 ? r.body["user"]["id"].get<std::string>() : "";
  }
  Json Target() {
    auto r = Call("GET", target, std::nullopt, first);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["user"];
  }
  // The first administrator's request and the second's, released together.
  void Race(const std::function<Answer()>& a, const std::function<Answer()>& b) {
    Answer ra, rb;
    vantri::testing::AtOnce(2, [&](int k) {
      if (k == 0) {
        ra = a();
      } else {
        rb = b();
      }
    });
    EXPECT_EQ(ra.status, 200) << ra.text;
    EXPECT_EQ(rb.status, 200) << rb.text;
  }
  static std::string Email(int i) { return "target-" + std::to_string(i) + "@example.org"; }

  std::string first, second, target;
};

INSTANTIATE_TEST_SUITE_P(Databases, OstrelAccountsE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The lock stays beside the e-mail change, and the locked account cannot
// sign in.
TEST_P(OstrelAccountsE2E, ALockAndAnEmailChangeAtOnceBothStay) {
  int lost_lock = 0, lost_email = 0, signed_in = 0;
  for (int i = 0; i < kTries; ++i) {
    ASSERT_EQ(Call("PUT", target + "/lock", Json{{"locked", false}}, first).status, 200);
    Race([&] { return Call("PUT", target + "/lock", Json{{"locked", true}}, first); },
         [&] { return Call("PUT", target, Json{{"email", Email(i)}}, second); });
    const Json u = Target();
    lost_lock += u["is_locked"] != true;
    lost_email += u["email"] != Email(i);
    signed_in += LoginStatus(kTargetPassword) != 403;
  }
  EXPECT_EQ(lost_lock, 0) << "of " << kTries;
  EXPECT_EQ(lost_email, 0) << "of " << kTries;
  EXPECT_EQ(signed_in, 0) << "of " << kTries;
}

// The new password, and the lock it lifts, stay beside the e-mail change.
TEST_P(OstrelAccountsE2E, APasswordResetAndAnEmailChangeAtOnceBothStay) {
  int lost_email = 0, lost_password = 0;
  for (int i = 0; i < kTries; ++i) {
    const std::string password = "e2e-reset-" + std::to_string(i);
    Race([&] { return Call("POST", target + "/password", Json{{"password", password}}, first); },
         [&] { return Call("PUT", target, Json{{"email", Email(i)}}, second); });
    lost_email += Target()["email"] != Email(i);
    lost_password += LoginStatus(password) != 200;
  }
  EXPECT_EQ(lost_email, 0) << "of " << kTries;
  EXPECT_EQ(lost_password, 0) << "of " << kTries;
}

// An administrator's new account and, at once, a self-registration or
// another administrator's rename to the same name in other letter case:
// never two accounts of that name (both may be refused).
TEST_P(OstrelAccountsE2E, NamesThatReadAlikeStoredAtOnceLeaveOneAccount) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return s;
  };
  auto holders = [&](const std::string& name) {
    auto r = Call("GET", "/api/v1/users", std::nullopt, first);
    EXPECT_EQ(r.status, 200) << r.text;
    int n = 0;
    for (const auto& u : r.body["users"]) n += lower(u.value("username", std::string())) == lower(name);
    return n;
  };
  const struct {
    const char* what;
    std::function<Answer(const std::string&)> other;
  } others[] = {
      {"self-registration",
       [&](const std::string& name) {
         return Call("POST", "/api/v1/auth/register", Json{{"username", name}, {"password", "e2e-Reg-4410-pass"}}, "");
       }},
      {"rename", [&](const std::string& name) { return Call("PUT", target, Json{{"username", name}}, second); }},
  };
  constexpr int kNames = 40;
  for (const auto& o : others) {
    int doubled = 0, held = 0;
    for (int i = 0; i < kNames; ++i) {
      const std::string name = std::string("Alike-") + o.what + "-" + std::to_string(i);
      vantri::testing::AtOnce(2, [&](int k) {
        if (k == 0) {
          Call("POST", "/api/v1/users", Json{{"username", name}, {"password", kTargetPassword}}, first);
        } else {
          o.other(lower(name));
        }
      });
      const int n = holders(name);
      doubled += n > 1;
      held += n == 1;
    }
    EXPECT_EQ(doubled, 0) << o.what << ": of " << kNames;
    EXPECT_GT(held, 0) << o.what << ": no name was kept";
  }
}

}  // namespace
}  // namespace vantri::ostrel::e2e
