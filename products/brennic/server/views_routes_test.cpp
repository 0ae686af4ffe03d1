// The linked-view and search routes as the server wires them: creators from
// the token, the write checks of their resources, path numbers, and nodes
// and fused entities under the caller's read filter and masking.
#include "platform/db/crud.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/server/handler_testing.h"

#include <tuple>

namespace vantri::brennic::server {
namespace {

class ViewsRoutesTest : public testing::ServerTest {
 protected:
  // An empty token stands for the ordinary user's, so a request without any sign-in cannot be made
  // through this helper.
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") {
    return Call(method, "/api/v1" + path, body, token.empty() ? user_token : token);
  }
  // The body claims "mallory" as creator so that a test can tell whether the server took the name
  // from the body or from the token. The name is spliced into the JSON unescaped, so it must hold
  // no quotes or backslashes. The check is EXPECT because gtest's ASSERT macros only compile in
  // functions returning void.
  uint64_t NewView(const std::string& name) {
    auto made = Api("POST", "/views/sessions", R"({"name":")" + name + R"(","view_type":"graph","created_by":"mallory"})");
    EXPECT_EQ(made.status, 201) << made.body;
    return made.json["data"]["id"].get<uint64_t>();
  }
  // A failed ASSERT here leaves only this helper; the calling test runs on.
  void Policy(const std::string& body) { ASSERT_EQ(Call("POST", "/api/v1/access-policies", body, admin_token).status, 201); }
  // Graph nodes and fused entities, one of each classified "secret" that
  // callers with the role User may not read.
  void SeedSecrets() {
    // Both labels contain 赵六, so a search for that word would return the secret node too if the
    // read filter were skipped.
    for (const char* node : {R"({"id":"v:open","type":"person","label":"赵六","properties":{"phone":"13812345678"}})",
                             R"({"id":"v:secret","type":"person","label":"赵六机密","properties":{"classification":"secret"}})"})
      ASSERT_EQ(Call("POST", "/api/v1/graph/nodes", node, admin_token).status, 201);
    // The entities go straight into the database, and the name doubles as external id and as the
    // tail of the fingerprint, which keeps the two rows distinct.
    for (const Json& props : {Json{{"name", "赵六"}, {"phone", "13812345678"}},
                              Json{{"name", "赵六密"}, {"classification", "secret"}}}) {
      fusion::FusedEntity e{.ExternalID = props["name"], .EntityType = "person", .Properties = fusion::ToJSON(props),
                            .Fingerprint = "fp:" + props["name"].get<std::string>()};
      ASSERT_TRUE(db::Insert(c, db(), e));
    }
    // The rule matches on the classification alone, so one policy covers nodes and entities alike.
    // It names the role User, which leaves the administrator able to see all four records.
    Policy(R"({"name":"no-secret","effect":"deny","subject_attrs":{"role":"User"},
               "resource_attrs":{"classification":"secret"},"action":"read"})");
  }
};

TEST_F(ViewsRoutesTest, CreatorsComeFromTheToken) {
  const uint64_t a = NewView("a"), b = NewView("b");
  auto me = Api("GET", "/auth/me");
  const std::string user_id = me.json["data"]["user_id"];
  EXPECT_EQ(Api("GET", "/views/sessions/" + std::to_string(a)).json["data"]["created_by"], user_id);
  // The link from a to b also gives the filter calls below exactly one target.
  auto link = Api("POST", "/views/links",
                  Json{{"source_session_id", a}, {"target_session_id", b}, {"created_by", "mallory"}}.dump());
  ASSERT_EQ(link.status, 201) << link.body;
  EXPECT_EQ(Api("GET", "/views/links").json["data"][0]["created_by"], user_id);

  // "x1" fails while the path is parsed and gives 400, whereas 999 is a valid number that matches
  // no session and gets the view's own error code.
  auto bad = Api("GET", "/views/sessions/x1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"code":"INVALID_REQUEST","error":"invalid id: x1"})");
  EXPECT_EQ(Api("GET", "/views/sessions/999").json["code"], "BRENNIC_VIEW_SESSION_NOT_FOUND");
  // Here exprs is an object where a list is expected.
  EXPECT_EQ(Api("POST", "/views/sessions/" + std::to_string(a) + "/filter", R"({"exprs":{}})").status, 400);

  const std::string filter = "/views/sessions/" + std::to_string(a) + "/filter";
  // With publish false the filter is stored but reaches no linked view, so target_count is 0
  // although a links to b. The DELETE below does reach b and counts 1.
  auto quiet = Api("POST", filter, R"({"exprs":[{"field":"type","op":"eq","value":"person"}],"publish":false})");
  EXPECT_EQ(quiet.body,
            R"({"code":0,"data":{"session_id":)" + std::to_string(a) +
                R"(,"view_type":"graph","filters":[{"field":"type","op":"eq","value":"person"}],"target_count":0}})");
  EXPECT_EQ(Api("DELETE", filter).json["data"]["target_count"], 1);
}

TEST_F(ViewsRoutesTest, OnlyTheCreatorOrAnAdministratorChangesAView) {
  const uint64_t a = NewView("a"), b = NewView("b");
  auto link = Api("POST", "/views/links", Json{{"source_session_id", a}, {"target_session_id", b}}.dump());
  ASSERT_EQ(link.status, 201) << link.body;
  const std::string view = "/views/sessions/" + std::to_string(a);
  const std::string link_path = "/views/links/" + std::to_string(link.json["data"]["id"].get<uint64_t>());
  ASSERT_EQ(Call("POST", "/api/v1/auth/register", R"({"username":"bo","password":"bo-pass-1"})").status, 201);
  const std::string bo = SignIn("bo", "bo-pass-1");
  // The order matters for the administrator's pass, where each write must succeed: the filter is
  // set before it is cleared, and the view goes last because the earlier entries still need it.
  const std::vector<std::tuple<std::string, std::string, std::string>> writes{
      {"PUT", view, R"({"name":"bo's"})"},
      {"POST", view + "/filter", R"({"exprs":[{"field":"type","op":"eq","value":"x"}]})"},
      {"DELETE", view + "/filter", ""},
      {"DELETE", link_path, ""},
      {"DELETE", view, ""},
  };
  for (const auto& [method, path, body] : writes) {
    auto refused = Api(method, path, body, bo);
    EXPECT_EQ(refused.status, 403) << method << " " << path << " " << refused.body;
    EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR") << refused.body;
  }
  // The old name and the surviving link show that the refused writes changed nothing, rather than
  // failing after the fact.
  EXPECT_EQ(Api("GET", view, "", bo).json["data"]["name"], "a");
  EXPECT_EQ(Api("GET", "/views/links", "", bo).json["data"].size(), 1u);
  // bo reads and links the view; the administrator changes it.
  EXPECT_EQ(Api("GET", view + "/linked", "", bo).status, 200);
  // Linking in the other direction, from b to a, shows that creating a link does not require
  // owning either view.
  EXPECT_EQ(Api("POST", "/views/links", Json{{"source_session_id", b}, {"target_session_id", a}}.dump(), bo).status, 201);
  for (const auto& [method, path, body] : writes)
    EXPECT_EQ(Api(method, path, body, admin_token).status, 200) << method << " " << path;
}

TEST_F(ViewsRoutesTest, WritesPassTheChecksOfTheirResources) {
  const uint64_t a = NewView("a");
  // The policy names one resource type and one action, so other operations on the same view stay
  // open to the user.
  Policy(R"({"name":"no-view-filters","effect":"deny","subject_attrs":{"role":"User"},
             "resource_attrs":{"type":"view.filter"},"action":"execute:write"})");
  // The caller created this view, so the refusal can only come from the policy, and its code
  // differs from the AUTHZ_ERROR given to a user who is not the creator. The administrator's
  // identical request then succeeds, which rules out the empty list as the cause.
  auto denied = Api("POST", "/views/sessions/" + std::to_string(a) + "/filter", R"({"exprs":[]})");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"code":"ABAC_DENIED","error":"ABAC 策略禁止该操作"})");
  EXPECT_EQ(Api("POST", "/views/sessions/" + std::to_string(a) + "/filter", R"({"exprs":[]})", admin_token).status, 200);
  EXPECT_EQ(Api("GET", "/views/sessions/" + std::to_string(a) + "/linked").status, 200);
  EXPECT_EQ(Api("DELETE", "/views/sessions/" + std::to_string(a)).status, 200);
}

TEST_F(ViewsRoutesTest, LinkedQueriesAndSearchSeeWhatTheCallerMayRead) {
  SeedSecrets();
  const std::string linked = "/views/sessions/" + std::to_string(NewView("v")) + "/linked";
  // Without a target parameter the linked query returns graph nodes.
  auto nodes = Api("GET", linked);
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_EQ(nodes.body.find("v:secret"), std::string::npos) << nodes.body;
  EXPECT_NE(nodes.body.find("v:open"), std::string::npos) << nodes.body;
  EXPECT_EQ(nodes.body.find("13812345678"), std::string::npos) << nodes.body;
  // Fused entities show to holders of the ingestion read permission only.
  EXPECT_EQ(Api("GET", linked + "?target=entity").json["data"]["count"], 0);
  // Of the four seeded records that contain 赵六, only the open node counts: the policy hides the
  // secret node, and both entities need a permission the user does not hold yet.
  EXPECT_EQ(Api("GET", "/search?q=%E8%B5%B5%E5%85%AD").json["data"]["total"], 1);
  GrantUser(kIngestionReadPermission);
  auto entities = Api("GET", linked + "?target=entity");
  EXPECT_EQ(entities.body.find("赵六密"), std::string::npos) << entities.body;
  // Masking keeps the first three and last four digits, so 13812345678 becomes 138****5678.
  EXPECT_NE(entities.body.find("138****5678"), std::string::npos) << entities.body;
  EXPECT_NE(Api("GET", linked, "", admin_token).body.find("v:secret"), std::string::npos);
  EXPECT_NE(Api("GET", linked + "?target=entity", "", admin_token).body.find("赵六密"), std::string::npos);

  auto found = Api("GET", "/search?q=%E8%B5%B5%E5%85%AD");  // 赵六
  ASSERT_EQ(found.status, 200) << found.body;
  // The open node and the open entity make 2; the administrator below also gets both secret
  // records, making 4.
  EXPECT_EQ(found.json["data"]["total"], 2) << found.body;
  // These two characters occur only in the secret node's label, so finding them would mean it
  // leaked.
  EXPECT_EQ(found.body.find("机密"), std::string::npos);
  EXPECT_EQ(found.body.find("13812345678"), std::string::npos) << found.body;
  EXPECT_EQ(Api("GET", "/search?q=%E8%B5%B5%E5%85%AD", "", admin_token).json["data"]["total"], 4);
  // A masked value cannot be found by its hidden digits.
  EXPECT_EQ(Api("GET", "/search?q=12345678").json["data"]["total"], 0);
}

TEST_F(ViewsRoutesTest, SearchQueryParameters) {
  // Twelve matches are more than the ten that a search returns per category, so the cap shows in
  // the results.
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(Call("POST", "/api/v1/graph/nodes",
                   Json{{"id", "s" + std::to_string(i)}, {"type", "doc"}, {"label", "kw" + std::to_string(i)}}.dump(),
                   admin_token)
                  .status,
              201);
  struct Case {
    std::string query;
    size_t items;
  } cases[] = {{"q=kw&limit=3", 3}, {"q=kw&limit=0", 10}, {"q=kw&limit=-2", 10}, {"q=kw&limit=abc", 10},
               {"q=kw&limit=50", 10}, {"q=kw", 10}};
  // A limit of 3 is obeyed, while 0, -2, abc and a missing limit all fall back to 10. Asking for
  // 50 also yields 10 of the 12 matches, so a caller cannot raise the cap.
  for (const auto& tc : cases) {
    auto r = Api("GET", "/search?" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    // This must be ASSERT, since the next line indexes the first category.
    ASSERT_EQ(r.json["data"]["categories"].size(), 1u) << tc.query;
    EXPECT_EQ(r.json["data"]["categories"][0]["items"].size(), tc.items) << tc.query;
  }
  // A missing q and a q of two encoded spaces are refused with different messages, so the blank
  // one is caught after trimming.
  EXPECT_EQ(Api("GET", "/search").body, R"({"code":"VALIDATION_ERROR","error":"搜索关键词 q 不能为空"})");
  EXPECT_EQ(Api("GET", "/search?q=%20%20").body, R"({"code":"VALIDATION_ERROR","error":"搜索关键词不能为空"})");
  // No match is still a success, with an empty list rather than null for the categories.
  EXPECT_EQ(Api("GET", "/search?q=nothing-matches").body,
            R"({"code":0,"data":{"query":"nothing-matches","total":0,"categories":[]}})");
}

}  // namespace
}  // namespace vantri::brennic::server
