// The report routes as the server wires them: the write guard of "report",
// path numbers, the author default, object deletion by its own id, and
// graph snapshots and generation under the caller's read filter.
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class ReportRoutesTest : public testing::ServerTest {
 protected:
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& token = "") {
    return Call(method, "/api/v1/reports" + path, body, token.empty() ? admin_token : token);
  }
  std::string NewReport(const std::string& token, const std::string& extra = "") {
    auto made = Api("POST", "", R"({"title":"r")" + extra + "}", token);
    EXPECT_EQ(made.status, 201) << made.body;
    return std::to_string(made.json["data"]["id"].get<uint64_t>());
  }
  void Policy(const std::string& body) { ASSERT_EQ(Call("POST", "/api/v1/access-policies", body, admin_token).status, 201); }
};

TEST_F(ReportRoutesTest, DeletesPassTheCheckOfReportWhileReadsAndExportsDoNot) {
  const std::string id = NewReport(user_token);
  auto obj = Api("POST", "/" + id + "/objects", R"({"object_type":"graph"})", user_token);
  ASSERT_EQ(obj.status, 201) << obj.body;
  const std::string oid = std::to_string(obj.json["data"]["id"].get<uint64_t>());
  Policy(R"({"name":"no-report-deletes","effect":"deny","subject_attrs":{"role":"User"},
             "resource_attrs":{"type":"report"},"action":"execute:delete"})");
  for (const std::string& path : {"/" + id, "/" + id + "/objects/" + oid}) {
    auto denied = Api("DELETE", path, "", user_token);
    EXPECT_EQ(denied.status, 403) << path;
    EXPECT_EQ(denied.body, R"({"code":"ABAC_DENIED","error":"ABAC 策略禁止该操作"})");
  }
  for (const char* read : {"", "/html", "/pdf", "/docx", "/objects", "/versions"})
    EXPECT_EQ(Api("GET", "/" + id + read, "", user_token).status, 200) << read;
  EXPECT_EQ(Api("DELETE", "/" + id, "", admin_token).status, 200);
}

TEST_F(ReportRoutesTest, PathNumbersAuthorsAndObjectsOfAnotherReport) {
  const struct {
    std::string method, path, answer;
  } cases[] = {
      {"GET", "/abc", R"({"code":"INVALID_REQUEST","error":"invalid id: abc"})"},
      {"DELETE", "/1/objects/x", R"({"code":"INVALID_REQUEST","error":"invalid object_id: x"})"},
      {"POST", "/1/versions/-1/restore", R"({"code":"INVALID_REQUEST","error":"invalid version: -1"})"},
      {"GET", "/424242", R"({"code":"BRENNIC_REPORT_NOT_FOUND","error":"报告 424242 不存在"})"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Api(tc.method, tc.path).body, tc.answer) << tc.path;
  EXPECT_EQ(Call("GET", "/api/v1/reports/templates").status, 401);

  auto me = Call("GET", "/api/v1/auth/me", "", user_token);
  const std::string user_id = me.json["data"].value("user_id", "");
  const std::string first = NewReport(user_token), second = NewReport(user_token, R"(,"author":"someone")");
  EXPECT_EQ(Api("GET", "/" + first).json["data"]["author"], user_id);
  EXPECT_EQ(Api("GET", "/" + second).json["data"]["author"], "someone");
  ASSERT_EQ(Api("PUT", "/" + second, R"({"title":"r2"})", user_token).status, 200);
  EXPECT_EQ(Api("GET", "/" + second).json["data"]["author"], "");

  auto obj = Api("POST", "/" + second + "/objects", R"({"object_type":"timeline"})");
  ASSERT_EQ(obj.status, 201) << obj.body;
  const std::string oid = std::to_string(obj.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Api("DELETE", "/" + first + "/objects/" + oid).body, R"({"code":0,"data":{"deleted":)" + oid + "}}");
  EXPECT_EQ(Api("GET", "/" + second + "/objects").json["data"].size(), 0u);
}

TEST_F(ReportRoutesTest, SnapshotsAndGenerationSeeTheGraphAsTheCallerDoes) {
  ASSERT_EQ(Call("POST", "/api/v1/graph/nodes",
                 R"({"id":"rr:open","type":"person","label":"公开","properties":{"phone":"13812345678"}})", admin_token)
                .status,
            201);
  ASSERT_EQ(Call("POST", "/api/v1/graph/nodes",
                 R"({"id":"rr:secret","type":"person","label":"机密","properties":{"classification":"secret"}})",
                 admin_token)
                .status,
            201);
  Policy(R"({"name":"no-secret","effect":"deny","subject_attrs":{"role":"User"},
             "resource_attrs":{"classification":"secret"},"action":"read"})");
  const std::string id = NewReport(user_token);
  auto snapshot_of = [&](const std::string& token) {
    auto obj = Api("POST", "/" + id + "/objects", R"({"object_type":"graph"})", token);
    EXPECT_EQ(obj.status, 201) << obj.body;
    auto list = Api("GET", "/" + id + "/objects");
    for (const auto& o : list.json["data"])
      if (o["id"] == obj.json["data"]["id"]) return o["data_snapshot"].dump();
    return list.body;
  };
  const std::string seen_by_user = snapshot_of(user_token), seen_by_admin = snapshot_of(admin_token);
  EXPECT_EQ(seen_by_user.find("rr:secret"), std::string::npos);
  EXPECT_NE(seen_by_user.find("rr:open"), std::string::npos) << seen_by_user;
  EXPECT_EQ(seen_by_user.find("13812345678"), std::string::npos) << seen_by_user;
  EXPECT_NE(seen_by_admin.find("rr:secret"), std::string::npos);

  auto gen = Api("POST", "/generate", R"({"title":"g","sections":[{"kind":"entity","entity_id":"rr:secret"}]})",
                 user_token);
  ASSERT_EQ(gen.status, 201) << gen.body;
  auto html = Api("GET", "/" + std::to_string(gen.json["data"]["id"].get<uint64_t>()) + "/html", "", user_token);
  EXPECT_NE(html.body.find("<p>实体 rr:secret 不存在。</p>"), std::string::npos) << html.body;
  EXPECT_EQ(html.body.find("机密"), std::string::npos);
}

}  // namespace
}  // namespace vantri::brennic::server
