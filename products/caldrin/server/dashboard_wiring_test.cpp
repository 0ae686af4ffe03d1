// The chart and dashboard routes as the program mounts them: who reads and
// changes dashboards and charts, chart data and previews run as the caller,
// and report chart blocks under the same rule.
#include <gtest/gtest.h>

#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class DashboardWiringTest : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    auto type = DB().QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'order'");
    ASSERT_TRUE(type);
    order = static_cast<uint64_t>(*db::ToInt((*type)[0]));
    // ann holds the role "analyst"; sam none.
    model::Role analyst;
    analyst.RoleName = "analyst";
    ASSERT_TRUE(repository::NewRoleRepository(DB())->Create(c, analyst));
    for (const char* name : {"ann", "sam"}) {
      model::User u;
      u.ID = std::string("id-") + name;
      u.Username = name;
      u.HashedPassword = "no-hash";
      ASSERT_TRUE(repository::NewUserRepository(DB())->Create(c, u));
    }
    ASSERT_TRUE(repository::NewUserRoleRepository(DB())->AssignRoleToUser(c, "id-ann", analyst.ID));
  }
  std::string Ann() const { return "Bearer " + Token("id-ann", "ann"); }
  std::string Sam() const { return "Bearer " + Token("id-sam", "sam"); }

  uint64_t Created(const std::string& path, const Json& body, const std::string& who) {
    auto a = Api("POST", path, body.dump(), who);
    EXPECT_EQ(a.status, 201) << path << " " << a.body;
    return a.json["data"].value("id", uint64_t{0});
  }
  uint64_t Chart(const std::string& who) {
    return Created("/charts",
                   Json{{"name", "by status"},
                        {"chart_type", "bar"},
                        {"object_type_id", order},
                        {"x_axis", {{"property", "status"}}},
                        {"y_axis", {{"property", "amount"}, {"aggregation", "sum"}}}},
                   who);
  }
  uint64_t Board(const std::string& who) { return Created("/dashboards", Json{{"name", "board"}}, who); }
  void Place(uint64_t board, uint64_t chart, const std::string& who) {
    Created("/dashboards/" + std::to_string(board) + "/charts", Json{{"chart_id", chart}}, who);
  }
  static void ExpectNotFound(const Answer& a, const std::string& text) {
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.json["code"], "NOT_FOUND") << a.body;
    EXPECT_EQ(a.json["error"], text) << a.body;
  }

  uint64_t order = 0;
};

TEST_F(DashboardWiringTest, OwnersChangeSharesReadAndEveryRefusalLooksMissing) {
  const uint64_t board = Created("/dashboards", Json{{"name", "ops"}, {"owner_id", "id-sam"}}, Plain());
  const std::string B = "/dashboards/" + std::to_string(board);
  EXPECT_EQ(Api("GET", B, "", Plain()).json["data"]["dashboard"]["owner_id"], "id-plain");
  const uint64_t share = Created(B + "/share", Json{{"share_type", "role"}, {"role", "analyst"}}, Plain());
  const uint64_t chart = Chart(Plain());
  Place(board, chart, Plain());

  // The role share reads, and may change nothing.
  EXPECT_EQ(Api("GET", B, "", Ann()).status, 200);
  EXPECT_EQ(Api("GET", B + "/shares", "", Ann()).json["data"][0]["role"], "analyst");
  const std::string missing = "dashboard " + std::to_string(board) + " not found";
  const std::string C = std::to_string(chart);
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", B, R"({"name":"x"})"},
           {"DELETE", B, ""},
           {"POST", B + "/charts", R"({"chart_id":)" + C + "}"},
           {"PUT", B + "/layout", R"([{"chart_id":)" + C + R"(,"width":1}])"},
           {"DELETE", B + "/charts/" + C, ""},
           {"POST", B + "/share", R"({"share_type":"user","user_id":"id-ann"})"},
           {"DELETE", B + "/share/" + std::to_string(share), ""}}) {
    SCOPED_TRACE(method + " " + path);
    ExpectNotFound(Api(method, path, body, Ann()), missing);
  }
  // A stranger cannot tell the dashboard from an absent one.
  ExpectNotFound(Api("GET", B, "", Sam()), missing);
  ExpectNotFound(Api("GET", B + "/shares", "", Sam()), missing);
  ExpectNotFound(Api("GET", "/dashboards/999999", "", Boss()), "dashboard 999999 not found");
  EXPECT_EQ(Api("GET", "/dashboards", "", Sam()).json["data"].size(), 0u);
  EXPECT_EQ(Api("GET", "/dashboards", "", Ann()).json["data"].size(), 1u);
  // Path numbers come first, then the body, then the check.
  auto bad_id = Api("PUT", "/dashboards/abc", "not json", Sam());
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(bad_id.json["error"], "invalid number: abc");
  auto bad_body = Api("PUT", B, "not json", Sam());
  EXPECT_EQ(bad_body.status, 400) << bad_body.body;
  EXPECT_EQ(bad_body.json["code"], "INVALID_REQUEST");

  // The program's administrators: a stored role "admin", the service token.
  EXPECT_EQ(Api("PUT", B, R"({"description":"by boss"})", Boss()).status, 200);
  EXPECT_EQ(Api("GET", B, "", Service()).json["data"]["dashboard"]["description"], "by boss");
  EXPECT_EQ(Api("GET", "/dashboards", "", Boss()).json["data"].size(), 0u);  // lists only its own

  auto removed = Api("DELETE", B + "/share/" + std::to_string(share), "", Plain());
  EXPECT_EQ(removed.json["data"], (Json{{"removed", true}, {"dashboard_id", board}, {"share_id", share}}));
  ExpectNotFound(Api("GET", B, "", Ann()), missing);
  auto gone = Api("DELETE", B, "", Plain());
  EXPECT_EQ(gone.json["data"], (Json{{"deleted", true}, {"id", board}}));
}

// A chart is its creator's: only the creator and administrators change,
// delete or place it; its data follows the dashboards holding it.
TEST_F(DashboardWiringTest, ChartsAreChangedByTheirCreatorAndReadThroughTheirDashboards) {
  Grant("id-sam", {"ontology:order:read"});
  Grant("id-ann", {"ontology:order:read"});
  const uint64_t chart = Chart(Sam());
  const std::string D = "/charts/" + std::to_string(chart);
  const std::string missing = "chart " + std::to_string(chart) + " not found";
  EXPECT_EQ(Api("GET", D, "", Ann()).json["data"]["created_by"], "id-sam");
  const auto refused = [&](const Answer& a) {
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR") << a.body;
  };
  // On no dashboard: the data is open to everyone, the chart its creator's.
  auto open = Api("POST", D + "/data", "{}", Ann());
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(open.json["data"]["columns"], Json::array({"status", "amount"}));
  for (const std::string& who : {Ann(), Plain()}) {
    refused(Api("PUT", D, R"({"name":"taken"})", who));
    refused(Api("DELETE", D, "", who));
    refused(Api("POST", "/dashboards/" + std::to_string(Board(who)) + "/charts", R"({"chart_id":)" + std::to_string(chart) + "}", who));
  }
  EXPECT_EQ(Api("GET", D, "", Sam()).json["data"]["name"], "by status");
  EXPECT_EQ(Api("PUT", D, R"({"name":"renamed"})", Sam()).status, 200);

  // Placed on its creator's dashboard: the others no longer see it.
  const uint64_t sams = Board(Sam());
  Place(sams, chart, Sam());
  ExpectNotFound(Api("POST", D + "/data", "{}", Ann()), missing);
  ExpectNotFound(Api("PUT", D, R"({"name":"x"})", Ann()), missing);
  ExpectNotFound(Api("DELETE", D, "", Ann()), missing);
  // Shared for reading: the data, still no change.
  Created("/dashboards/" + std::to_string(sams) + "/share", Json{{"share_type", "user"}, {"user_id", "id-ann"}}, Sam());
  EXPECT_EQ(Api("POST", D + "/data", "{}", Ann()).status, 200);
  refused(Api("PUT", D, R"({"name":"x"})", Ann()));
  // Administrators change and delete any chart.
  Place(Board(Boss()), chart, Boss());
  EXPECT_EQ(Api("PUT", D, R"({"name":"again"})", Sam()).status, 200);
  EXPECT_EQ(Api("PUT", D, R"({"name":"by boss"})", Boss()).json["data"], (Json{{"id", chart}}));
  EXPECT_EQ(Api("GET", D, "", Plain()).json["data"]["name"], "by boss");  // definitions are open
  auto deleted = Api("DELETE", D, "", Boss());
  EXPECT_EQ(deleted.json["data"], (Json{{"deleted", true}, {"id", chart}}));
  auto board = Api("GET", "/dashboards/" + std::to_string(sams), "", Sam());
  EXPECT_EQ(board.json["data"]["charts"], Json::array()) << board.body;
}

TEST_F(DashboardWiringTest, DataAndPreviewsRunAsTheCallerWhateverTheBodySays) {
  const uint64_t chart = Chart(Boss());
  auto as_boss = Api("POST", "/charts/" + std::to_string(chart) + "/data", R"({"user_id":"id-boss"})", Plain());
  EXPECT_EQ(as_boss.status, 403) << as_boss.body;
  EXPECT_EQ(as_boss.json["error"], "无对象读取权限（ontology:order:read）");
  const Json preview = {{"chart",
                         {{"name", "p"},
                          {"chart_type", "table"},
                          {"object_type_id", order},
                          {"metric_name", "total_gmv"},
                          {"style_config", {{"n", 1}}},
                          {"x_axis", {{"property", "status"}}}}},
                        {"data", {{"user_id", "id-boss"}, {"limit", 2}}}};
  auto refused = Api("POST", "/charts/preview", preview.dump(), Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  Grant("id-plain", {"ontology:order:read"});
  auto served = Api("POST", "/charts/preview", R"({"chart":{"name":"p","chart_type":"table","object_type_id":)" +
                                                   std::to_string(order) +
                                                   R"(,"metric_name":"m","style_config":{"n":12.50},"x_axis":{"property":"status"}},"data":{"limit":2}})",
                    Plain());
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.json["data"]["rows"].size(), 2u);
  EXPECT_EQ(served.json["data"]["chart"]["id"], 0);
  EXPECT_FALSE(served.json["data"]["chart"].contains("metric_name"));
  EXPECT_NE(served.body.find(R"("style_config":{"n":12.50})"), std::string::npos) << served.body;
  auto no_chart = Api("POST", "/charts/preview", "{}", Plain());
  EXPECT_EQ(no_chart.status, 422);
  EXPECT_EQ(no_chart.json["error"], "预览请求缺少 chart 配置");
}

// Placing a chart takes a say in its changes: it needs the right to change it.
TEST_F(DashboardWiringTest, OnlyWhoMayChangeAChartPlacesIt) {
  const uint64_t chart = Chart(Plain());
  const std::string C = std::to_string(chart);
  const uint64_t mine = Board(Plain());
  Place(mine, chart, Plain());
  Created("/dashboards/" + std::to_string(mine) + "/share", Json{{"share_type", "role"}, {"role", "analyst"}}, Plain());
  // Sam cannot see it; Ann reads it through the share and may not place it.
  ExpectNotFound(Api("POST", "/dashboards/" + std::to_string(Board(Sam())) + "/charts", R"({"chart_id":)" + C + "}", Sam()),
                 "chart " + C + " not found");
  auto by_ann = Api("POST", "/dashboards/" + std::to_string(Board(Ann())) + "/charts", R"({"chart_id":)" + C + "}", Ann());
  EXPECT_EQ(by_ann.status, 403) << by_ann.body;
  EXPECT_EQ(Api("PUT", "/charts/" + C, R"({"name":"still mine"})", Plain()).status, 200);
  // A chart on no dashboard is still its creator's to place.
  const uint64_t loose = Chart(Plain());
  EXPECT_EQ(Api("POST", "/dashboards/" + std::to_string(Board(Sam())) + "/charts",
                R"({"chart_id":)" + std::to_string(loose) + "}", Sam()).status, 403);
  Place(Board(Plain()), loose, Plain());
}

// An administrator signed in by API key carries no roles of its own.
TEST_F(DashboardWiringTest, AnAdministratorsAPIKeyPassesTheDashboardRules) {
  auto key = apikey::Service(DB()).CreateKey(c, "k", "id-boss", std::nullopt, {});
  ASSERT_TRUE(key);
  const std::string boss_key = "Bearer " + key->plain;
  const uint64_t board = Board(Sam());
  EXPECT_EQ(Api("GET", "/dashboards/" + std::to_string(board), "", boss_key).status, 200);
  auto exported = Api("POST", "/marketplace/items",
                      Json{{"source_type", "dashboard"}, {"source_id", std::to_string(board)}}.dump(), boss_key);
  EXPECT_EQ(exported.status, 200) << exported.body;
}

// A report's chart block shows only a chart its runner may read.
TEST_F(DashboardWiringTest, ReportBlocksFollowTheChartDataRule) {
  Grant("id-plain", {"ontology:order:read"});
  const uint64_t chart = Chart(Boss());
  Place(Board(Boss()), chart, Boss());
  auto block = [&](const std::string& who) {
    auto r = Api("POST", "/reports",
                 Json{{"name", "r"}, {"blocks", {{{"type", "chart"}, {"ref_chart_id", chart}}}}}.dump(), who);
    EXPECT_EQ(r.status, 200) << r.body;
    auto run = Api("POST", "/reports/" + r.json["data"].value("id", std::string()) + "/run", "", who);
    EXPECT_EQ(run.status, 200) << run.body;
    return run.json["data"]["run"]["snapshot"]["blocks"][0];
  };
  const Json refused = block(Plain());
  EXPECT_EQ(refused["note"], "取数失败: NOT_FOUND: chart " + std::to_string(chart) + " not found") << refused;
  EXPECT_FALSE(refused.contains("rows") && !refused["rows"].empty()) << refused;
  const Json served = block(Boss());
  EXPECT_EQ(served["columns"], Json::array({"status", "amount"})) << served;
  // The chart's creator reads it on another's dashboard, by the route and
  // in a report alike.
  const uint64_t own = Chart(Plain());
  Place(Board(Boss()), own, Boss());
  EXPECT_EQ(Api("POST", "/charts/" + std::to_string(own) + "/data", "{}", Plain()).status, 200);
  auto r = Api("POST", "/reports", Json{{"name", "mine"}, {"blocks", {{{"type", "chart"}, {"ref_chart_id", own}}}}}.dump(),
               Plain());
  ASSERT_EQ(r.status, 200) << r.body;
  auto run = Api("POST", "/reports/" + r.json["data"].value("id", std::string()) + "/run", "", Plain());
  EXPECT_EQ(run.json["data"]["run"]["snapshot"]["blocks"][0]["columns"], Json::array({"status", "amount"})) << run.body;
}

}  // namespace
}  // namespace vantri::caldrin::server
