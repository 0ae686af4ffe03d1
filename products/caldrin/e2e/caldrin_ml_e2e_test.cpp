// The model registry and stored functions through the real caldrin
// program: a rule model predicting for the demo customers as a signed-in
// user, its logs read by sqlite3, a user's own endpoint (per request or
// deployed) and property refused, the administrator's property on the
// object type; a function the administrator stores, read and tested by a
// user who may not change it.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

// Runs each test against a freshly started program with the administrator and one registered user,
// uma, signed in. Requests go through the fixture's Call; Ok unwraps the data of an expected
// success, and Refusal turns an error answer into one comparable line. Ids taken from earlier
// answers form the later paths, so the steps within a test cannot be reordered freely.
constexpr const char* kKey = "e2e-signing-key-5e1c7a9b3d2f4068a1b3c5d7e9f2a4b6";

class CaldrinMLE2E : public ::testing::Test {
 protected:
  // The program must run before its base URL is used, and uma must be registered before she can
  // sign in. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "uma"}, {"password", "uma-pass-1"}}).status, 201);
    uma = SignIn(client, proc.BaseURL(), "uma", "uma-pass-1");
    ASSERT_FALSE(uma.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    // The namespace has to be spelled out, because the plain name would find this member and not
    // the free function.
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  // A wrong status is recorded with the body as its message, but the test goes on. ASSERT macros
  // cannot be used in a function that returns a value.
  Json Ok(const Answer& a, int status = 200) {
    EXPECT_EQ(a.status, status) << a.body;
    return a.json["data"];
  }
  // Gives status and message in one string, such as "403 需要 admin 权限". Without an "error" key the
  // raw body takes the message's place.
  std::string Refusal(const Answer& a) { return std::to_string(a.status) + " " + a.json.value("error", a.body); }

  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
  std::string admin, uma;
};

TEST_F(CaldrinMLE2E, RuleModelPredictsForAUser) {
  const uint64_t customer = Ok(Call("GET", "/ontology/objects/customer", nullptr, admin))["object_type"]["id"];
  const std::string id =
      Ok(Call("POST", "/ml/models", Json{{"name", "credit_band"}, {"framework", "rule"}, {"format", "rule"}}, uma),
         201)["id"];
  // The first rule has a condition and the second has none, so it catches the rest: a score of 720
  // gives "good", a score of 10 gives "fair".
  Json rules = Json::parse(R"({"rules":[{"if":{"score_gte":700},"then":"good"},{"then":"fair"}]})");
  const std::string version =
      Ok(Call("POST", "/ml/models/" + id + "/versions", Json{{"version", "1.0.0"}, {"parameters", rules}}, uma),
         201)["id"];
  // The path takes the version's id from the answer above, not its label "1.0.0".
  Ok(Call("POST", "/ml/models/" + id + "/versions/" + version + "/deploy", Json::object(), uma));
  EXPECT_EQ(Ok(Call("GET", "/ml/models/" + id, nullptr, uma))["model"]["status"], "deployed");

  // Naming the object type and object ties the logged prediction to a customer, which the property
  // registration below builds on.
  auto r = Ok(Call("POST", "/ml/models/" + id + "/predict",
                   Json{{"input", {{"score", 720}}}, {"object_type_id", customer}, {"object_id", "1"}}, uma));
  EXPECT_EQ(r["output"]["result"], "good");
  const std::string log = r["log_id"];
  auto batch = Ok(Call("POST", "/ml/models/" + id + "/batch-predict",
                       Json{{"inputs", {{{"score", 10}}, {{"score", 900}}}}}, uma));
  ASSERT_EQ(batch.size(), 2u);
  // Results keep the order of the inputs: the score of 10 came first and falls through to "fair".
  EXPECT_EQ(batch[0]["output"]["result"], "fair");
  // Only one single prediction came before the batch, so two entries mean that the batch was
  // logged too.
  EXPECT_EQ(Ok(Call("GET", "/ml/models/" + id + "/predictions?limit=2", nullptr, uma)).size(), 2u);

  // The logs name the signed-in user who asked.
  const std::string me = Ok(Call("GET", "/me", nullptr, uma))["user_id"];
  // DISTINCT folds equal creators into one line, so a log under any other user would add a line
  // and break the comparison.
  EXPECT_EQ(Sqlite3Lines(proc.WorkDir() / "data" / "caldrin_platform.db",
                         "SELECT DISTINCT created_by FROM ml_prediction_logs"),
            me);

  // A user's own endpoint and a new property of the customers are refused.
  auto own = Call("POST", "/ml/models/" + id + "/predict",
                  Json{{"input", {{"score", 1}}}, {"endpoint_url", "http://198.51.100.7/predict"}}, uma);
  EXPECT_EQ(Refusal(own), "403 需要 admin 权限");
  auto stored = Call("POST", "/ml/models/" + id + "/deploy", Json{{"endpoint_url", "http://198.51.100.7/predict"}}, uma);
  EXPECT_EQ(Refusal(stored), "403 需要 admin 权限");
  const std::string register_path = "/ml/predictions/" + log + "/register-property";
  // One path is called three times: refused for uma, accepted for the administrator, and a
  // conflict when the property already exists.
  auto refused = Call("POST", register_path, Json{{"property_name", "credit_band"}}, uma);
  EXPECT_EQ(refused.status, 403) << refused.body;
  auto added = Ok(Call("POST", register_path, Json{{"property_name", "credit_band"}}, admin), 201);
  // The request carried only a property name, so the type was taken from the logged prediction.
  EXPECT_EQ(added["object_type_id"], customer);
  const Json props = Ok(Call("GET", "/ontology/objects/customer", nullptr, uma))["properties"];
  bool found = false;
  // The flag takes the result of the formula comparison, so a property of the right name with
  // another formula still fails.
  for (const auto& p : props)
    if (p["name"] == "credit_band") found = p["formula"] == "ml:credit_band";
  EXPECT_TRUE(found) << props;
  EXPECT_EQ(Call("POST", register_path, Json{{"property_name", "credit_band"}}, admin).status, 409);

  EXPECT_EQ(Ok(Call("DELETE", "/ml/models/" + id, nullptr, uma))["deleted"], true);
}

TEST_F(CaldrinMLE2E, FunctionsRefusedForAUser) {
  // "y" is not required, and the calls below leave it out. With x = 3 the body becomes "3 + 2".
  const Json add2 = Json::parse(
      R"({"name":"add2","params":[{"name":"x","required":true},{"name":"y"}],"body":"{{x}} + 2"})");
  EXPECT_EQ(Refusal(Call("POST", "/ontology/functions", add2, uma)), "403 需要 admin 权限");
  // A total of zero shows that the refused request stored nothing.
  EXPECT_EQ(Ok(Call("GET", "/ontology/functions", nullptr, uma))["total"], 0);

  // The administrator's body may pass the usual 1 MiB.
  Json big = add2;
  // 3 << 19 is 1,572,864 bytes, or 1.5 MiB, which puts the request above that limit.
  big["description"] = std::string(size_t{3} << 19, 'd');
  const std::string id = Ok(Call("POST", "/ontology/functions", big, admin))["id"];

  auto listed = Ok(Call("GET", "/ontology/functions", nullptr, uma));
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["functions"][0]["name"], "add2");
  EXPECT_EQ(Ok(Call("GET", "/ontology/functions/" + id, nullptr, uma))["body"], "{{x}} + 2");
  EXPECT_EQ(Ok(Call("POST", "/ontology/functions/add2/test", Json{{"args", {{"x", 3}}}}, uma))["result"], 5);

  Json changed = add2;
  changed["body"] = "{{x}} * 100";
  EXPECT_EQ(Refusal(Call("PUT", "/ontology/functions/" + id, changed, uma)), "403 需要 admin 权限");
  EXPECT_EQ(Refusal(Call("DELETE", "/ontology/functions/" + id, nullptr, uma)), "403 需要 admin 权限");
  // Still 5 after the refused update and delete; an applied update would give 300 here.
  EXPECT_EQ(Ok(Call("POST", "/ontology/functions/add2/test", Json{{"args", {{"x", 3}}}}, uma))["result"], 5);

  Ok(Call("PUT", "/ontology/functions/" + id, changed, admin));
  // The stored body is now "{{x}} * 100", so the same argument gives 300.
  EXPECT_EQ(Ok(Call("POST", "/ontology/functions/add2/test", Json{{"args", {{"x", 3}}}}, uma))["result"], 300);
  EXPECT_EQ(Ok(Call("DELETE", "/ontology/functions/" + id, nullptr, admin))["deleted"], true);
  // uma read this id successfully before, so 404 means the function is gone.
  EXPECT_EQ(Call("GET", "/ontology/functions/" + id, nullptr, uma).status, 404);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
