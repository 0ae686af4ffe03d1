/*
 * Pins the strict-mode switch and the outcome of the pull and report checks, down to code, detail
 * text and status 401. A scoped helper sets the environment variable for each case and puts it
 * back afterwards. The fixture seeds one usable agent, one revoked and one with a blank hash, and
 * its tests run on each dialect.
 */
#include "products/dorvane/envmgr/agent_auth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "products/dorvane/envmgr/envmgr_testing.h"

namespace vantri::dorvane::envmgr {
namespace {

using testing::Code;
using testing::Detail;
using testing::HTTPStatus;

// Sets AGENT_AUTH_STRICT (unset for none) for the scope.
class strictMode {
 public:
  // The old value is copied into a string, because the pointer from getenv may no longer be valid
  // after setenv.
  explicit strictMode(std::optional<std::string> v) {
    if (const char* old = std::getenv("AGENT_AUTH_STRICT")) old_ = old;
    if (v) {
      ::setenv("AGENT_AUTH_STRICT", v->c_str(), 1);
    } else {
      ::unsetenv("AGENT_AUTH_STRICT");
    }
  }
  // A variable that was unset is unset again, not left as "", so later tests start from the same
  // environment.
  ~strictMode() {
    if (old_) {
      ::setenv("AGENT_AUTH_STRICT", old_->c_str(), 1);
    } else {
      ::unsetenv("AGENT_AUTH_STRICT");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(AgentAuthStrict, OnUnlessTurnedOffOnPurpose) {
  // Case and surrounding blanks don't matter: " OFF " and "\tno\n" switch it off too.
  for (const char* off : {"0", "false", "no", "off", " OFF ", "False", "\tno\n"}) {
    strictMode m(off);
    EXPECT_FALSE(agentAuthStrictEnabled()) << off;
  }
  // Near misses stay strict: "n" isn't "no", and an empty value counts like an unset one.
  for (std::optional<std::string> on : {std::optional<std::string>(), std::optional<std::string>(""),
                                        std::optional<std::string>("1"), std::optional<std::string>("2"),
                                        std::optional<std::string>("enabled"), std::optional<std::string>(" TRUE "),
                                        std::optional<std::string>("n")}) {
    strictMode m(on);
    EXPECT_TRUE(agentAuthStrictEnabled()) << (on ? *on : "<unset>");
  }
}

class AgentAuthTest : public testing::EnvDBTest {
 protected:
  void SetUp() override {
    EnvDBTest::SetUp();
    // A skip in the base SetUp returns only from that function, so it is tested again before the
    // tables are used.
    if (IsSkipped()) return;
    Environment e = AddEnv(AddProject("p"), "e");
    AddAgent(e.ID, "edge");
    AddAgent(e.ID, "gone", kAgentRevoked);
    Agent blank = AddAgent(e.ID, "blank");
    // AddAgent registers with a token, so the blank hash has to be written by SQL afterwards.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE env_agents SET token_hash = ? WHERE id = ?", {std::string("  "), blank.ID}));
  }
};

TEST_P(AgentAuthTest, BothChecksFollowTheirTables) {
  struct Case {
    std::optional<std::string> strict;
    std::string agent, token;
    std::string pull_code, pull_detail;      // "" code: allowed
    std::string report_code, report_detail;
  };
  const std::string off = "off";
  // "ghost" has no row and "blank" no usable hash, so strict mode alone decides for them. "edge "
  // with a trailing space is another name than "edge" and passes as unregistered when strict mode
  // is off. "tok-edge " fails because the token is compared untrimmed.
  const std::vector<Case> cases = {
      {off, "ghost", "", "", "", "", ""},
      {off, "blank", "", "", "", "", ""},
      {std::nullopt, "ghost", "", "AUTHZ_ERROR", "agent 未登记，拒绝访问（AGENT_AUTH_STRICT 严格模式）", "AUTHZ_ERROR",
       "agent 未登记，拒绝上报（AGENT_AUTH_STRICT 严格模式）"},
      {"1", "blank", "x", "AUTHZ_ERROR", "agent 未登记，拒绝访问（AGENT_AUTH_STRICT 严格模式）", "AUTHZ_ERROR",
       "agent 未登记，拒绝上报（AGENT_AUTH_STRICT 严格模式）"},
      {off, "gone", "tok-gone", "AUTHZ_ERROR", "agent 已吊销，拒绝访问", "AUTHZ_ERROR", "agent 已吊销，拒绝上报"},
      {off, "edge", "  ", "AUTHZ_ERROR", "agent token 缺失", "AUTHZ_ERROR", "agent token 缺失"},
      {off, "edge", "tok-edge ", "AUTH_ERROR", "agent token 校验失败", "AUTHZ_ERROR", "agent token 校验失败"},
      {off, "edge ", "tok-edge", "", "", "", ""},
      {std::nullopt, "edge", "tok-edge", "", "", "", ""},
  };
  for (const auto& c : cases) {
    strictMode m(c.strict);
    const std::string what = c.agent + "/" + c.token + "/" + (c.strict ? *c.strict : "<unset>");
    auto pull = checkAgentToken(ctx, db, c.agent, c.token);
    auto report = checkReportToken(ctx, db, c.agent, c.token);
    EXPECT_EQ(pull ? "" : Code(pull.error()), c.pull_code) << what;
    EXPECT_EQ(report ? "" : Code(report.error()), c.report_code) << what;
    if (!pull) {
      EXPECT_EQ(Detail(pull.error()), c.pull_detail) << what;
      EXPECT_EQ(HTTPStatus(pull.error()), 401) << what;
    }
    if (!report) {
      EXPECT_EQ(Detail(report.error()), c.report_detail) << what;
      EXPECT_EQ(HTTPStatus(report.error()), 401) << what;
    }
  }
}

TEST_P(AgentAuthTest, AFailedReadIsNeverAPass) {
  strictMode m(std::string("off"));
  // With strict mode off an unknown agent would pass, so only the read error can stop it here.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE env_agents"));
  auto pull = checkAgentToken(ctx, db, "ghost", "");
  auto report = checkReportToken(ctx, db, "ghost", "");
  ASSERT_FALSE(pull);
  ASSERT_FALSE(report);
  // An empty code shows that the database error came through as it was, not as a coded refusal.
  EXPECT_EQ(Code(pull.error()), "");
  EXPECT_EQ(Code(report.error()), "");
  EXPECT_FALSE(verifyAgentTokenHash(ctx, db, "ghost", ""));
}

VT_INSTANTIATE_DIALECTS(AgentAuthTest);

}  // namespace
}  // namespace vantri::dorvane::envmgr
