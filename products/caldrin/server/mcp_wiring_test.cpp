// The MCP endpoint through the program's router: its sign-in, its 405 and
// 413, and tools running as the caller (an API key as its owner).
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantri::caldrin::server
