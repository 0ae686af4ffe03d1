// Linked views and global search through the real brennic program: a filter
// merged and announced to the enabled links, and a node the caller may not
// read left out of linked queries and search.
#include <gtest/gtest.h>

#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

class BrennicViewsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = p.Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = p.Login("admin", kAdminPassword).value("token", "");
    ASSERT_FALSE(admin.empty());
    ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"e2e-analyst","password":"e2e-analyst-pass"})")
                  .status,
              201);
    user = p.Login("e2e-analyst", "e2e-analyst-pass").value("token", "");
    ASSERT_FALSE(user.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << p.LogTail() << "\n";
  }
  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), user);
  }
  uint64_t View(const std::string& name) {
    auto r = Call("POST", "/views/sessions", Json{{"name", name}, {"view_type", "graph"}});
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body["data"]["id"].get<uint64_t>();
  }

  Brennic p;
  std::string admin, user;
};

TEST_F(BrennicViewsE2E, FilterMergedOnceAndAnnouncedToEnabledLinks) {
  const uint64_t src = View("总览图"), a = View("地图"), b = View("时间线"), off = View("列表");
  for (auto [target, enabled] : {std::pair{a, true}, std::pair{b, true}, std::pair{off, false}}) {
    auto link = Call("POST", "/views/links",
                     Json{{"source_session_id", src}, {"target_session_id", target}, {"enabled", enabled}});
    ASSERT_EQ(link.status, 201) << link.text;
  }
  const std::string filter = "/views/sessions/" + std::to_string(src) + "/filter";
  const Json body{{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", "person"}}})},
                  {"source", "graph"}};
  for (int i = 0; i < 2; ++i) {
    auto applied = Call("POST", filter, body);
    ASSERT_EQ(applied.status, 200) << applied.text;
    EXPECT_EQ(applied.body["data"]["filters"].size(), 1u);
    EXPECT_EQ(applied.body["data"]["target_count"], 2);
  }
  auto stored = Call("GET", "/views/sessions/" + std::to_string(src));
  EXPECT_EQ(stored.body["data"]["filters"], body["exprs"]);
  auto links = Call("GET", "/views/links");
  EXPECT_EQ(links.body["data"].size(), 3u);
  // Deleting the view takes its links with it.
  EXPECT_EQ(Call("DELETE", "/views/sessions/" + std::to_string(src)).status, 200);
  EXPECT_EQ(Call("GET", "/views/links").body["data"], Json::array());
  EXPECT_EQ(Call("GET", "/views/sessions/" + std::to_string(src)).status, 404);
}

TEST_F(BrennicViewsE2E, HiddenNodeAbsentFromLinkedQueriesAndSearch) {
  for (const char* node : {R"({"id":"e2e:open","type":"suspect","label":"钱七公开","properties":{"phone":"13912345678"}})",
                           R"({"id":"e2e:hidden","type":"suspect","label":"钱七机密","properties":{"classification":"secret"}})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node, admin).status, 201);
  ASSERT_EQ(p.Call("POST", "/api/v1/access-policies",
                   R"({"name":"e2e-no-secret-reads","effect":"deny","resource_attrs":{"classification":"secret"},
                       "action":"read"})",
                   admin)
                .status,
            201);
  const uint64_t v = View("嫌疑人视图");
  ASSERT_EQ(Call("POST", "/views/sessions/" + std::to_string(v) + "/filter",
                 Json{{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", "suspect"}}})},
                      {"publish", false}})
                .status,
            200);
  for (const char* target : {"graph", "list"}) {
    auto linked = Call("GET", "/views/sessions/" + std::to_string(v) + "/linked?target=" + target);
    ASSERT_EQ(linked.status, 200) << linked.text;
    EXPECT_EQ(linked.body["data"]["count"], 1) << linked.text;
    EXPECT_NE(linked.text.find("e2e:open"), std::string::npos) << linked.text;
    EXPECT_EQ(linked.text.find("e2e:hidden"), std::string::npos) << linked.text;
    EXPECT_EQ(linked.text.find("13912345678"), std::string::npos) << linked.text;
  }
  auto found = Call("GET", "/search?q=%E9%92%B1%E4%B8%83");  // 钱七
  ASSERT_EQ(found.status, 200) << found.text;
  ASSERT_EQ(found.body["data"]["categories"].size(), 1u) << found.text;
  const Json& items = found.body["data"]["categories"][0]["items"];
  ASSERT_EQ(items.size(), 1u) << found.text;
  EXPECT_EQ(items[0]["id"], "e2e:open");
  EXPECT_EQ(items[0]["summary"], "phone=139****5678");
  EXPECT_EQ(Call("GET", "/search").status, 400);
  EXPECT_EQ(p.Call("GET", "/api/v1/search?q=x").status, 401);
}

}  // namespace
}  // namespace vantri::brennic::e2e
