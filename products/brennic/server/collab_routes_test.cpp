// The collaboration routes as the server wires them: writes behind the
// access-policy check of "collab.project" with their own actions, reads
// behind the membership check alone.
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

// Its requests go out as the ordinary user; the test reaches for Call and admin_token only where
// it needs the administrator.
class CollabRoutesTest : public testing::ServerTest {
 protected:
  Answer Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, "/api/v1/collab" + path, body, user_token);
  }
};

// The deny policy matches role User, type collab.project and action execute:delete. DELETE asks
// for that action and is refused, while the archive POST by the same user on the same project
// passes.
TEST_F(CollabRoutesTest, DeletingAndArchivingDifferOnlyInTheirAction) {
  auto made = Api("POST", "/projects", R"({"name":"p"})");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string project = "/projects/" + std::to_string(made.json["data"]["id"].get<uint64_t>());
  ASSERT_EQ(Call("POST", "/api/v1/access-policies",
                 R"({"name":"no-collab-deletes","effect":"deny","subject_attrs":{"role":"User"},
                     "resource_attrs":{"type":"collab.project"},"action":"execute:delete"})",
                 admin_token)
                .status,
            201);
  auto denied = Api("DELETE", project);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, R"({"code":"ABAC_DENIED","error":"ABAC 策略禁止该操作"})");
  // The refusal has to come before the write: a project that is still active shows that the 403
  // left it unchanged.
  EXPECT_EQ(Api("GET", project).json["data"]["status"], "active");
  auto archived = Api("POST", project + "/archive");
  EXPECT_EQ(archived.body, R"({"code":0,"data":{"archived":true}})");
  EXPECT_EQ(Api("GET", project).json["data"]["status"], "archived");
  // The empty suffix reads the project itself. The deny policy is still in force here, so these
  // answers show that it does not reach reads.
  for (const char* read : {"", "/members", "/tasks", "/comments", "/activities", "/shared-views"})
    EXPECT_EQ(Api("GET", project + read).status, 200) << read;
}

}  // namespace
}  // namespace vantri::brennic::server
