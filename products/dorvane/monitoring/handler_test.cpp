#include "products/dorvane/monitoring/handler.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "products/dorvane/scope/scope_testing.h"
#include "testing/testdb.h"

namespace vantri::dorvane::monitoring {
namespace {

using scope::testing::PrincipalServer;

// The routes on a served router (no permission checks: the server's), with
// "u1" a member of project `mine` and nobody a member of `theirs`.
class MonitoringHandlerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    auto projects = scope::testing::MakeTwoProjects(ctx, db);
    ASSERT_TRUE(projects) << ErrorText(projects.error());
    mine = projects->mine;
    theirs = projects->theirs;
    handler = NewHandler({.db = db, .svc = NewMonitoringService(db, log::Default())});
    srv = std::make_unique<PrincipalServer>([this](http::RouterGroup& g) {
      for (const auto& r : handler->Routes()) g.Handle(r.Method, r.Path, r.Handle);
    });
    ASSERT_TRUE(srv->Started());
  }

  std::string P(uint64_t id) const { return "/projects/" + std::to_string(id); }
  PrincipalServer::Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
                               const std::string& user = "u1") {
    return srv->Call(method, path, body.is_null() ? "" : body.dump(), user);
  }
  static std::string Message(const PrincipalServer::Answer& a) { return a.json.value("message", ""); }

  uint64_t mine = 0, theirs = 0;
  std::shared_ptr<Handler> handler;
  std::unique_ptr<PrincipalServer> srv;
};

TEST_P(MonitoringHandlerTest, QueryAndBodyFaultsComeFirst) {
  struct Case {
    std::string method, path;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", P(mine) + "/monitoring-config", "", 400, "缺少查询参数 environment_id"},
      {"GET", P(mine) + "/monitoring-config?environment_id=0", "", 400, "invalid environment_id: 0"},
      {"GET", P(mine) + "/health-status?environment_id=x", "", 400, "invalid environment_id: x"},
      {"GET", P(mine) + "/health-checks?deployment_id=abc", "", 400, "invalid deployment_id: abc"},
      // The body is read before the check is looked up.
      {"PUT", "/health-checks/999", "{", 400, ""},
      {"GET", "/health-checks/0", "", 400, "invalid id: 0"},
  };
  for (const auto& tc : cases) {
    auto a = srv->Call(tc.method, tc.path, tc.body, "u1");
    EXPECT_EQ(a.status, tc.status) << tc.method << " " << tc.path << " " << a.body;
    if (tc.message.empty()) {
      EXPECT_TRUE(Message(a).starts_with("invalid JSON body: ")) << a.body;
    } else {
      EXPECT_EQ(Message(a), tc.message) << tc.path;
    }
  }
}

TEST_P(MonitoringHandlerTest, ChecksOfAProject) {
  auto made = Call("POST", P(mine) + "/health-checks",
                   Json{{"name", "web"}, {"check_type", "http"}, {"check_config", {{"url", "http://127.0.0.1:9/"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  const Json& hc = made.json["data"];
  EXPECT_EQ(hc["environment_id"], 1) << "an environment id of 0 becomes 1";
  EXPECT_EQ(hc["check_config"]["url"], "http://127.0.0.1:9/");
  const std::string path = "/health-checks/" + std::to_string(hc["id"].get<uint64_t>());

  auto theirs_check = Call("POST", P(theirs) + "/health-checks",
                           Json{{"name", "t"}, {"check_type", "tcp"}, {"check_config", {{"host", "h"}, {"port", 1}}}},
                           "super");
  ASSERT_EQ(theirs_check.status, 201);
  const std::string other = "/health-checks/" + std::to_string(theirs_check.json["data"]["id"].get<uint64_t>());
  auto refused = Call("GET", other);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Message(refused), "无权访问项目 " + std::to_string(theirs) + " 的资源（非项目成员）");
  EXPECT_EQ(Call("DELETE", other).status, 403);

  auto enabled = Call("POST", path + "/enable");
  EXPECT_EQ(enabled.status, 200);
  EXPECT_EQ(enabled.json["data"]["enabled"], true);
  ASSERT_EQ(Call("POST", path + "/disable").status, 200);
  auto skipped = Call("POST", path + "/probe");
  EXPECT_EQ(skipped.status, 400);
  EXPECT_EQ(Message(skipped), "health check " + std::to_string(hc["id"].get<uint64_t>()) + " 已禁用，跳过探测");
  auto results = Call("GET", path + "/results?limit=abc");
  EXPECT_EQ(results.status, 200);
  EXPECT_EQ(results.json["data"], Json::array());

  auto status = Call("GET", P(mine) + "/health-status?environment_id=1");
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json["data"]["environment_id"], 1);
  ASSERT_EQ(status.json["data"]["items"].size(), 1u);
  EXPECT_EQ(status.json["data"]["items"][0]["last_status"], "unknown");

  auto deleted = Call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json["data"]["deleted"], true);
  EXPECT_EQ(Call("DELETE", path).status, 404);
}

TEST_P(MonitoringHandlerTest, CommandsAndPathsAreForTheAdministrator) {
  const Json exec{{"name", "cmd"}, {"check_type", "exec"}, {"check_config", {{"command", "true"}}}};
  const Json file{{"name", "f"}, {"check_type", "file"}, {"check_config", {{"path", "/etc/hostname"}}}};
  for (const Json& body : {exec, file}) {
    auto a = Call("POST", P(mine) + "/health-checks", body);
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_EQ(Message(a), "exec/file 类型的健康检查需要管理员权限");
    EXPECT_EQ(Call("POST", P(mine) + "/health-checks", body, "super").status, 201);
  }
  auto web = Call("POST", P(mine) + "/health-checks",
                  Json{{"name", "web"}, {"check_type", "http"}, {"check_config", {{"url", "http://x/"}}}});
  ASSERT_EQ(web.status, 201);
  const std::string path = "/health-checks/" + std::to_string(web.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Call("PUT", path, Json{{"check_type", "exec"}}).status, 403);
  EXPECT_EQ(Call("PUT", path, Json{{"interval_seconds", 60}}).status, 200);

  auto list = Call("GET", P(mine) + "/health-checks");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["data"].size(), 3u);
  // The administrator's exec check: its settings are changed by the administrator only.
  const std::string cmd = "/health-checks/" + std::to_string(list.json["data"][0]["id"].get<uint64_t>());
  EXPECT_EQ(Call("PUT", cmd, Json{{"check_config", {{"command", "id"}}}}).status, 403);
  EXPECT_EQ(Call("PUT", cmd, Json{{"name", "renamed"}}).status, 200);
}

TEST_P(MonitoringHandlerTest, Dashboards) {
  auto list = Call("GET", P(mine) + "/dashboards");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json["data"].size(), 2u);
  EXPECT_EQ(list.json["data"][0]["name"], "Go 应用概览");
  const std::string builtin = "/dashboards/" + std::to_string(list.json["data"][0]["id"].get<uint64_t>());
  auto refused = Call("DELETE", builtin);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Message(refused), "内置仪表盘不允许删除");

  auto made = Call("POST", P(theirs) + "/dashboards", Json{{"name", "ops"}}, "super");
  ASSERT_EQ(made.status, 201);
  const std::string other = "/dashboards/" + std::to_string(made.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Call("DELETE", other).status, 403);
  EXPECT_EQ(Call("DELETE", other, nullptr, "super").status, 200);
  auto gone = Call("DELETE", other, nullptr, "super");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Message(gone), "dashboard " + std::to_string(made.json["data"]["id"].get<uint64_t>()) + " not found");
}

VT_INSTANTIATE_DIALECTS(MonitoringHandlerTest);

}  // namespace
}  // namespace vantri::dorvane::monitoring
