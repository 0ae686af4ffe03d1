// The pattern routes as the server wires them: the creator, the transition
// body, path IDs, paging, the shared hit and alert paths and the write
// guard; and the scheduler the server starts after its seeds.
#include "platform/db/crud.h"
#include "products/brennic/pattern/model.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class PatternRoutesTest : public testing::ServerTest {
 protected:
  // Adds the route prefix and acts as the administrator unless a token is given.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") {
    return Call(method, "/api/v1/patterns" + path, body, token.empty() ? admin_token : token);
  }
  std::string Logged(const std::string& message) {
    std::string out = "<none>";
    for (const auto& r : log_sink->Records()) {
      if (r.message != message) continue;
      out.clear();
      for (const auto& a : r.attrs) out += a.key + "=" + log::FormatValue(a.value) + " ";
    }
    return out;
  }
};

TEST_F(PatternRoutesTest, AFreshServerRunsTheBuiltInRules) {
  // The counts are those found at start-up, so this also shows that the preset rules were stored
  // before the scheduler started.
  EXPECT_EQ(Logged("模式识别调度器已启动"), "cron_rules=3 event_topics=2 ");
  auto list = Api("GET", "/rules", "", user_token);
  ASSERT_EQ(list.status, 200) << list.body;
  int preset = 0, demo = 0;
  for (const auto& r : list.json["data"]) {
    if (r["created_by"] == "bootstrap-preset") {
      ++preset;
      // Presets are live at once, while the demo rules below wait as drafts until someone moves
      // them on.
      EXPECT_EQ(r["status"], "active");
    }
    if (r["created_by"] == "bootstrap-seed") {
      ++demo;
      EXPECT_EQ(r["status"], "draft");
    }
    // The config must come back as a JSON object and not as a string holding JSON.
    EXPECT_TRUE(r["config"].is_object()) << r.dump();
  }
  EXPECT_EQ(preset, 6);
  EXPECT_EQ(demo, 2);
}

TEST_F(PatternRoutesTest, TheCreatorIsTheCaller) {
  auto me = Call("GET", "/api/v1/auth/me", "", user_token);
  const std::string user_id = me.json["data"].value("user_id", "");
  ASSERT_FALSE(user_id.empty()) << me.body;
  // The body claims another creator; the stored rule has to carry the id of the token's user
  // instead.
  auto made = Api("POST", "/rules",
                  R"({"name":"mine","pattern_type":"association","target":"timeline","created_by":"someone-else",
                      "config":{"items":["a"]}})",
                  user_token);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(made.json["data"]["id"].get<uint64_t>());
  auto got = Api("GET", "/rules/" + id, "", user_token);
  EXPECT_EQ(got.json["data"]["created_by"], user_id);
  EXPECT_EQ(got.json["data"]["config"], Json::parse(R"({"items":["a"]})"));
}

TEST_F(PatternRoutesTest, TransitionReadsItsBodyAndAnswersTheMove) {
  auto made = Api("POST", "/rules", R"({"name":"t","pattern_type":"association","target":"timeline","config":{"items":["a"]}})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = std::to_string(made.json["data"]["id"].get<uint64_t>());
  // The cases run in order on one rule. The refused calls leave it in draft, the fifth moves it to
  // testing, and the sixth relies on that: from testing, archived is not reachable. Reordering the
  // rows changes the expected answers.
  const struct {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/rules/" + id + "/transition", "", 400, R"({"code":"INVALID_REQUEST","error":"invalid JSON body: EOF"})"},
      {"/rules/" + id + "/transition", "{}", 422, R"({"code":"VALIDATION_ERROR","error":"to（目标状态）不能为空"})"},
      {"/rules/9999/transition", R"({"to":"testing"})", 404,
       R"({"code":"BRENNIC_PATTERN_RULE_NOT_FOUND","error":"模式规则 9999 不存在"})"},
      {"/rules/x/transition", R"({"to":"testing"})", 400, R"({"code":"INVALID_REQUEST","error":"invalid id: x"})"},
      {"/rules/" + id + "/transition", R"({"to":"testing"})", 200,
       R"({"code":0,"data":{"id":)" + id + R"(,"from":"draft","to":"testing"}})"},
      {"/rules/" + id + "/transition", R"({"to":"archived"})", 409,
       R"({"code":"BRENNIC_PATTERN_RULE_INVALID_TRANSITION","error":"规则 )" + id +
           R"( 非法流转：testing -\u003e archived（合法目标：[active draft]）"})"},
      {"/rules/0", "", 404, R"({"code":"BRENNIC_PATTERN_RULE_NOT_FOUND","error":"模式规则 0 不存在"})"},
  };
  for (const auto& tc : cases) {
    // The one row whose path does not end in "transition" is a plain read; it shows that 0 passes
    // as a well-formed id and is then not found.
    auto a = Api(tc.path.ends_with("transition") ? "POST" : "GET", tc.path, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.path << " " << tc.body;
    // Compares raw text, so member order and the escaped form of '>' in the message count as well.
    EXPECT_EQ(a.body, tc.answer) << tc.path << " " << tc.body;
  }
}

TEST_F(PatternRoutesTest, HitsPageAndTheAlertPathsShareTheRecords) {
  // 120 records exceed the default page of 100, which lets the default and an explicit large limit
  // be told apart.
  std::vector<pattern::PatternHit> hits(120, pattern::PatternHit{.RuleID = 1, .Count = 1});
  ASSERT_TRUE(db::InsertMany(c, db(), hits));
  // A limit that is not a number or is negative falls back to 100; offset 118 of 120 leaves 2
  // records, although 5 are asked for.
  const struct {
    const char* query;
    size_t want;
  } cases[] = {{"", 100}, {"?limit=abc", 100}, {"?limit=-1", 100}, {"?limit=100000", 120}, {"?limit=5&offset=118", 2}};
  for (const auto& tc : cases) EXPECT_EQ(Api("GET", std::string("/hits") + tc.query).json["data"].size(), tc.want) << tc.query;
  // The alert path, called without a limit, returns all 120 where the hit path stops at 100.
  EXPECT_EQ(Api("GET", "/alerts").json["data"].size(), 120u);

  // InsertMany has to write the generated ids back into the vector for this to name a stored
  // record.
  const std::string id = std::to_string(hits[8].ID);
  auto first = Api("POST", "/alerts/" + id + "/acknowledge", "", user_token);
  EXPECT_EQ(first.body, R"({"code":0,"data":{"id":)" + id + R"(,"status":"acknowledged"}})");
  // Acknowledging through the other path is a conflict, because the first call already changed the
  // same record.
  auto second = Api("POST", "/hits/" + id + "/acknowledge", "", user_token);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.json["code"], "BRENNIC_PATTERN_HIT_INVALID_TRANSITION");
  EXPECT_EQ(Api("POST", "/hits/" + id + "/resolve", "", user_token).status, 200);
  // Resolving moved the only acknowledged hit on, so one filter finds nothing and the other finds
  // one.
  EXPECT_EQ(Api("GET", "/hits?status=acknowledged").json["data"].size(), 0u);
  EXPECT_EQ(Api("GET", "/hits?status=resolved").json["data"].size(), 1u);
}

// The policy denies one action on one resource type to one role, so the user's reads and the
// administrator's run have to go on working.
TEST_F(PatternRoutesTest, WritesPassTheAccessPolicyCheck) {
  ASSERT_EQ(Call("POST", "/api/v1/access-policies",
                 R"({"name":"no-rule-runs","effect":"deny","subject_attrs":{"role":"User"},
                     "resource_attrs":{"type":"pattern.rule"},"action":"execute:run"})",
                 admin_token)
                .status,
            201);
  auto denied = Api("POST", "/evaluate-all", "", user_token);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"code":"ABAC_DENIED","error":"ABAC 策略禁止该操作"})");
  EXPECT_EQ(Api("GET", "/rules", "", user_token).status, 200);
  auto all = Api("POST", "/evaluate-all", "", admin_token);
  EXPECT_EQ(all.status, 200) << all.body;
  // The six preset rules and the two demo rules of a fresh server.
  EXPECT_EQ(all.json["data"]["total"], 8);
}

}  // namespace
}  // namespace vantri::brennic::server
