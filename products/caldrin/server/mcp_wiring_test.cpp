// The MCP endpoint through the program's router: its sign-in, its 405 and
// 413, and tools running as the caller (an API key as its owner).
#include <gtest/gtest.h>

#include "platform/audit/service.h"
#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/mcp/mcp.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class MCPWiringTest : public testing::HandlerTest {
 protected:
  std::string KeyOf(const std::string& user) {
    auto k = apikey::Service(DB()).CreateKey(c, "k", user, std::nullopt, {});
    EXPECT_TRUE(k);
    return k ? "Bearer " + k->plain : std::string();
  }
  Json rpc(const std::string& body, const std::string& auth) {
    auto a = Api("POST", "/mcp", body, auth);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  }
};

constexpr const char* kQueryOrders =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"query_objects","arguments":{"object_type":"order","limit":5}}})";

TEST_F(MCPWiringTest, SignInMethodsAndBodyLimit) {
  const std::string ping = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";
  auto anonymous = Api("POST", "/mcp", ping);
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json["code"], "AUTH_ERROR");
  EXPECT_EQ(rpc(ping, Boss()), Json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  auto get = Call("GET", "/api/v1/mcp", "", Boss());
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "method not allowed\n");
  auto big = Api("POST", "/mcp", R"({"pad":")" + std::string(mcp::kMaxMessage, 'x') + "\"}", Boss());
  EXPECT_EQ(big.status, 413);
}

TEST_F(MCPWiringTest, ToolsRunAsTheCallerAndAKeyAsItsOwner) {
  Json admin = rpc(kQueryOrders, Boss());
  ASSERT_TRUE(admin.contains("result")) << admin.dump();
  auto rows = Json::parse(std::string(admin["result"]["content"][0]["text"]));
  EXPECT_EQ(rows["total"], 5);

  // The key's owner may not read orders: refused as the owner is.
  const std::string key = KeyOf("id-plain");
  Json refused = rpc(kQueryOrders, key);
  EXPECT_EQ(refused["error"]["code"], -32001) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["http_status"], 403);
  Grant("id-plain", {"ontology:order:read"});
  Json granted = rpc(kQueryOrders, key);
  EXPECT_TRUE(granted.contains("result")) << granted.dump();
}


// An admin roles claim, or a user unknown here, does not make an administrator:
// no rows, and another's dataset does not exist.
TEST_F(MCPWiringTest, ClaimsOfAnotherProgramGrantNothing) {
  ASSERT_TRUE(DB().Exec(c,
                        "INSERT INTO cd_datasets (id, rid, name, description, source_type, owner, created_at, updated_at) "
                        "VALUES ('d1','r-boss','order exports','', 'upload', 'id-boss', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
  const std::string get =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_dataset","arguments":{"dataset_rid":"r-boss"}}})";
  for (const std::string& auth : {Plain(), "Bearer " + Token("id-ghost", "ghost", Json::array({"admin"}))}) {
    auto rows = Api("POST", "/mcp", kQueryOrders, auth);
    EXPECT_TRUE(rows.status == 401 || rows.json.contains("error")) << rows.body;
    auto ds = Api("POST", "/mcp", get, auth);
    EXPECT_TRUE(ds.status == 401 || ds.json["error"]["data"]["http_status"] == 404) << ds.body;
  }
  Json own = rpc(get, Boss());
  EXPECT_TRUE(own.contains("result")) << own.dump();
}


// An action the caller may not run is refused; another user's key replays
// nothing of the first run to her.
TEST_F(MCPWiringTest, ExecuteActionAsTheCallerAndItsKey) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"execute_action","arguments":)"
      R"({"action":"create_purchase_request","params":{"product_id":1,"quantity":3},"idempotency_key":"k-1"}}})";
  Json first = rpc(call, Boss());
  ASSERT_TRUE(first.contains("result")) << first.dump();
  Json again = rpc(call, Boss());
  ASSERT_TRUE(again.contains("result")) << again.dump();
  EXPECT_NE(std::string(again["result"]["content"][0]["text"]).find(R"("status":"replayed")"), std::string::npos);
  const std::string plain = "Bearer " + Token("id-plain", "plain", Json::array({"admin"}));
  Json refused = rpc(std::string(call).replace(call.find("k-1"), 3, "k-2"), plain);
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["http_status"], 403) << refused.dump();
  // With the other's key she is refused all the same, and sees nothing of its run.
  Json other = rpc(call, plain);
  ASSERT_TRUE(other.contains("error")) << other.dump();
  EXPECT_EQ(other["error"]["data"]["http_status"], 403) << other.dump();
  auto runs = DB().Query(c, "SELECT COUNT(*) FROM action_runs WHERE user_id = 'id-plain' AND status = 'success'");
  ASSERT_TRUE(runs);
  EXPECT_EQ((*runs)[0].Text(0), "0");
}


// A secret among the arguments, at any depth, reaches no audit row.
TEST_F(MCPWiringTest, NoSecretInTheAudit) {
  const std::string call =
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"execute_action","arguments":)"
      R"({"action":"create_purchase_request","params":{"product_id":1,"quantity":3,)"
      R"("meta":{"password":"s3cr3t-a"},"list":[{"api_key":"s3cr3t-b"}]},"idempotency_key":"k-9"}}})";
  Json answer = rpc(call, Boss());
  // Writes what is still queued.
  auto queue = std::dynamic_pointer_cast<audit::auditService>(server->auditService);
  ASSERT_TRUE(queue && queue->Stop(c));
  auto rows = DB().Query(c, "SELECT event_type, action_details FROM caldrin_audit_log");
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->empty()) << answer.dump();
  std::set<std::string> actions;
  for (const auto& row : *rows) {
    actions.insert(std::string(row.Text(0)));
    EXPECT_EQ(std::string(row.Text(1)).find("s3cr3t"), std::string::npos) << row.Text(0) << ": " << row.Text(1);
  }
  EXPECT_TRUE(actions.contains("MCP_TOOL_CALL"));
}

}  // namespace
}  // namespace vantri::caldrin::server
