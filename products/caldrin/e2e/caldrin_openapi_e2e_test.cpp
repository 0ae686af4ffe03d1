// The API document and its page through the real caldrin program: the
// document passes two independent validators, every documented operation
// reaches a route, and the page's scripts fill its table (openapi_check).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif
#ifndef OPENAPI_CHECK_DIR
#error "OPENAPI_CHECK_DIR must name the folder of the document check"
#endif
#ifndef OPENAPI_CHECK_WORK
#error "OPENAPI_CHECK_WORK must name the folder its npm packages go to"
#endif

namespace vantri::caldrin::e2e {
namespace {

constexpr const char* kKey = "e2e-signing-key-4f1d8a2c6b0e3a5d7c9e1b3d5f7a9c0e";

class OpenAPIE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
};

// Both validators, the unauthenticated call of every operation and the
// page's table, as the check script reports them.
TEST_F(OpenAPIE2E, ValidatorsRoutesAndPage) {
  const std::string cmd = std::string(OPENAPI_CHECK_DIR) + "/run.sh '" + OPENAPI_CHECK_WORK + "' '" +
                          proc.BaseURL() + "' 2>&1";
  std::string output;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
  std::cout << output;
}

// The program as started (MCP off, no model registry, charts, pipelines or
// metric routes mounted yet) documents what it serves and nothing else.
TEST_F(OpenAPIE2E, DocumentsOnlyWhatIsServed) {
  auto r = client.Do(ctx::Background(), {.method = "GET", .url = proc.BaseURL() + "/api/docs"});
  ASSERT_TRUE(r) << ErrorText(r.error());
  ASSERT_EQ(r->status, 200);
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc);
  const Json& paths = (*doc)["paths"];
  EXPECT_FALSE(paths.contains("/mcp"));
  EXPECT_TRUE(paths.contains("/me"));
  EXPECT_TRUE(paths.contains("/ontology/change-events"));
  EXPECT_TRUE(paths.contains("/governance/glossary/{id}/link"));
  // A path the signed-in user reaches answers as documented.
  const std::string admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  ASSERT_FALSE(admin.empty());
  for (const auto& [path, item] : paths.items()) {
    if (path.find('{') != std::string::npos || !item.contains("get")) continue;
    auto a = Call(client, proc.BaseURL(), "GET", path, nullptr, admin);
    EXPECT_NE(a.body, "404 page not found") << path;
  }
}

}  // namespace
}  // namespace vantri::caldrin::e2e
