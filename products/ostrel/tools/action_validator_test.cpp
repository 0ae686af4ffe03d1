/*
 * Checks the action-reference validator against a fake data platform, judging it by the error text
 * it returns, the request paths the fake recorded and the messages in a memory log. The fixture
 * joins its fake and its sink to a new validator on request, and its helpers read back what that
 * validator did. Requests and log records pile up within a test, so the loops clear the ones they
 * are about to compare. The last two tests start no server: they cover building from settings,
 * parsing a reference, and the check of one tool definition.
 */
#include "products/ostrel/tools/action_validator.h"

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "testing/fake_caldrin.h"

namespace vantri::ostrel::tools {
namespace {

using namespace std::chrono_literals;

// The order decides the expected paths: orders comes first, so a bare "cancel" is found after one
// detail request and a bare "update_inventory" after two. No action name occurs under both types.
Json Types() {
  return Json::array({{{"object_type", {{"id", 1}, {"name", "orders"}}},
                       {"actions", Json::array({{{"id", 11}, {"name", "update_status"}}, {{"id", 12}, {"name", "cancel"}}})}},
                      {{"object_type", {{"id", 2}, {"name", "inventory"}}},
                       {"actions", Json::array({{{"id", 21}, {"name", "update_inventory"}}})}}});
}

class ActionValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running without a server.
    ASSERT_TRUE(caldrin_.Start());
    caldrin_.SetObjectTypes(Types());
    caldrin_.AcceptTokens({"tok"});
  }
  // An empty base stands for the fake's own address; the unreachable case passes another one.
  std::shared_ptr<HTTPActionRefValidator> Validator(bool lenient, std::string base = "") {
    return NewHTTPActionRefValidator(base.empty() ? caldrin_.BaseURL() : base,
                                     {WithActionValidatorToken("tok"), WithActionValidatorLenient(lenient),
                                      WithActionValidatorLogger(log::Logger(sink_))});
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : caldrin_.Requests()) out.push_back(r.path);
    return out;
  }
  // Compares the whole message text; the fields of a record are not looked at.
  bool Logged(const std::string& message) {
    for (const auto& r : sink_->Records())
      if (r.message == message) return true;
    return false;
  }
  testing::FakeCaldrin caldrin_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST_F(ActionValidatorTest, LooksTheReferenceUpInTheOntology) {
  // An empty error means the reference must pass. paths is the exact sequence of requests, and an
  // empty one means refusal before any request. " update_inventory " names no type, so after
  // trimming the list is read, then type 1, then type 2. "orders.update_inventory" names one, so
  // only type 1 is read and the action is refused although inventory has it. Type names are
  // compared with case: "Orders" is unknown.
  struct Case {
    std::string ref, error;
    std::vector<std::string> paths;
  } cases[] = {
      {"orders.update_status@v3", "", {"/api/v1/ontology/objects", "/api/v1/ontology/objects/1"}},
      {" update_inventory ", "", {"/api/v1/ontology/objects", "/api/v1/ontology/objects/1", "/api/v1/ontology/objects/2"}},
      {"cancel", "", {"/api/v1/ontology/objects", "/api/v1/ontology/objects/1"}},
      {"orders.", "action_ref \"orders.\" 格式不合法，应为「对象类型名.动作名」（如 orders.update_status）", {}},
      {"  ", "action_ref 不能为空", {}},
      {"nosuch.update_status", "Caldrin 对象类型 \"nosuch\" 不存在", {"/api/v1/ontology/objects"}},
      {"Orders.update_status", "Caldrin 对象类型 \"Orders\" 不存在", {"/api/v1/ontology/objects"}},
      {"orders.update_inventory", "Caldrin ontology_actions 中不存在 Action \"orders.update_inventory\"",
       {"/api/v1/ontology/objects", "/api/v1/ontology/objects/1"}},
  };
  // Both modes must agree here, because the fake answers each request and lenient mode forgives
  // only a platform that cannot be reached or read.
  for (bool lenient : {true, false}) {
    for (const auto& c : cases) {
      caldrin_.ClearRequests();
      auto r = Validator(lenient)->ValidateActionRef(vantri::ctx::Background(), c.ref);
      EXPECT_EQ(r ? std::string() : ErrorText(r.error()), c.error) << c.ref;
      EXPECT_EQ(Paths(), c.paths) << c.ref;
    }
  }
  // Each case clears the requests, so these are the two of the last case in strict mode.
  for (const auto& r : caldrin_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  // The sink is not cleared in the loop, so one pass in any case is enough.
  EXPECT_TRUE(Logged("Action 强一致校验通过"));
}

TEST_F(ActionValidatorTest, UnreachableOrUnreadableRefusesOnlyInStrictMode) {
  // Longer than the 256 bytes of the answer that an error quotes, so the cut and its "..." show.
  const std::string body(300, 'e');
  // An empty strict_error marks a text that ends in the parser's own words; only its prefix is
  // compared.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string strict_error;
  } cases[] = {
      {"401 list", [&] { caldrin_.Push("/api/v1/ontology/objects", {.status = 401, .body = body}); },
       "获取 Caldrin 对象类型列表失败: Caldrin 返回 HTTP 401: " + std::string(256, 'e') + "..."},
      {"business code", [&] { caldrin_.Push("/api/v1/ontology/objects", {.body = R"({"code":7,"error":"x"})"}); },
       "获取 Caldrin 对象类型列表失败: Caldrin 返回错误码 7: {\"code\":7,\"error\":\"x\"}"},
      {"not json", [&] { caldrin_.Push("/api/v1/ontology/objects", {.body = "<html>"}); }, ""},
      {"detail 500", [&] { caldrin_.Push("/api/v1/ontology/objects/1", {.status = 500, .body = "down"}); },
       "获取 Caldrin 对象类型 \"orders\" 详情失败: Caldrin 返回 HTTP 500: down"},
  };
  for (const auto& c : cases) {
    for (bool lenient : {true, false}) {
      caldrin_.ClearRequests();
      // Arranged again for each mode, and the sink is cleared next, so the skip message must come
      // from this run.
      c.arrange();
      sink_->Clear();
      // Without a type name the detail of type 1 is read first. If a failed detail were passed
      // over, type 2 would be read and the action found there, hiding the failure.
      auto r = Validator(lenient)->ValidateActionRef(vantri::ctx::Background(), "update_inventory");
      if (lenient) {
        EXPECT_TRUE(r) << c.name << ": " << ErrorText(r.error());
        EXPECT_TRUE(Logged("Action 强一致校验被跳过（宽容模式）")) << c.name;
        // The remaining candidates are not read once one detail failed.
        for (const auto& p : Paths()) EXPECT_NE(p, "/api/v1/ontology/objects/2") << c.name;
      } else {
        ASSERT_FALSE(r) << c.name;
        if (!c.strict_error.empty()) EXPECT_EQ(ErrorText(r.error()), c.strict_error) << c.name;
        else EXPECT_TRUE(ErrorText(r.error()).starts_with("获取 Caldrin 对象类型列表失败: 解析 Caldrin 响应失败: "))
            << ErrorText(r.error());
      }
    }
  }
  caldrin_.Stop();
  EXPECT_TRUE(Validator(true, "http://127.0.0.1:1")->ValidateActionRef(vantri::ctx::Background(), "orders.cancel"));
  // The rest of the message depends on the system's connection error, so only the prefix is
  // compared.
  auto strict = Validator(false, "http://127.0.0.1:1")->ValidateActionRef(vantri::ctx::Background(), "orders.cancel");
  ASSERT_FALSE(strict);
  EXPECT_TRUE(ErrorText(strict.error()).starts_with("获取 Caldrin 对象类型列表失败: ")) << ErrorText(strict.error());
}

TEST_F(ActionValidatorTest, TokenFallsBackToTheServiceTokenAndTrailingSlashesGo) {
  // Strict mode is needed: a lenient validator would also pass when its request failed. No fixed
  // token is given, so the header must come from the function.
  auto v = NewHTTPActionRefValidator(caldrin_.BaseURL() + "///", {WithActionValidatorTokenFunc([] { return "tok"; }),
                                                                   WithActionValidatorLenient(false)});
  EXPECT_TRUE(v->ValidateActionRef(vantri::ctx::Background(), "orders.cancel"));
  ASSERT_FALSE(caldrin_.Requests().empty());
  // With the slashes kept, the recorded path would start with more than one.
  EXPECT_EQ(caldrin_.Requests()[0].path, "/api/v1/ontology/objects");
  EXPECT_EQ(caldrin_.Requests()[0].Header("Authorization"), "Bearer tok");
}

TEST(ActionValidatorConfigTest, BuiltFromTheCaldrinSettings) {
  config::Config cfg;
  cfg.Caldrin.BaseURL = "  ";
  EXPECT_EQ(BuildActionRefValidatorFromConfig(&cfg, log::Logger()), nullptr);
  EXPECT_EQ(BuildActionRefValidatorFromConfig(nullptr, log::Logger()), nullptr);
  cfg.Caldrin.BaseURL = "http://localhost:18081/";
  // Zero is not taken as "no timeout" but gives the default of 3000 ms.
  cfg.Caldrin.ActionValidatorTimeoutMs = 0;
  cfg.Caldrin.ActionValidatorLenient = true;
  // The builder returns the interface, and the getters exist only on the HTTP class.
  auto v = std::dynamic_pointer_cast<HTTPActionRefValidator>(BuildActionRefValidatorFromConfig(&cfg, log::Logger()));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->timeout(), 3000ms);
  EXPECT_EQ(v->baseURL(), "http://localhost:18081");
  EXPECT_TRUE(v->lenient());
  cfg.Caldrin.ActionValidatorTimeoutMs = 250;
  cfg.Caldrin.ActionValidatorLenient = false;
  v = std::dynamic_pointer_cast<HTTPActionRefValidator>(BuildActionRefValidatorFromConfig(&cfg, log::Logger()));
  EXPECT_EQ(v->timeout(), 250ms);
  EXPECT_FALSE(v->lenient());
}

TEST(ActionRefTest, ParseAndDefinitionCheck) {
  // The first dot splits type from action, so "a.b.c@7" gives "a" and "b.c". An unreadable version
  // is dropped and counts as 0, as in "x@vv". An "@" or a dot in first place separates nothing and
  // stays in the action.
  struct Case {
    std::string ref, type, action;
    int64_t version;
  } cases[] = {{"orders.update_status@v2", "orders", "update_status", 2},
               {"a.b.c@7", "a", "b.c", 7},
               {"x@vv", "", "x", 0},
               {"@v1", "", "@v1", 0},
               {".act", "", ".act", 0},
               {"o.a@0", "o", "a", 0}};
  for (const auto& c : cases) {
    auto p = parseActionRef(c.ref);
    EXPECT_EQ(p.objectType, c.type) << c.ref;
    EXPECT_EQ(p.action, c.action) << c.ref;
    EXPECT_EQ(p.version, c.version) << c.ref;
  }
  // Refuses whatever it is asked, so a pass below proves that it was not asked.
  struct refuse final : ActionRefValidator {
    Status ValidateActionRef(const vantri::ctx::Context&, const std::string&) const override {
      return Fail(NewError("no"));
    }
  } no;
  auto bg = vantri::ctx::Background();
  EXPECT_TRUE(ValidateToolDefinitionActionRef(bg, &no, nullptr, "t", false, "o.a"));
  EXPECT_TRUE(ValidateToolDefinitionActionRef(bg, &no, nullptr, "t", true, "  "));
  // Neither validator nor logger: the pass must not depend on a logger being there for the
  // warning.
  EXPECT_TRUE(ValidateToolDefinitionActionRef(bg, nullptr, nullptr, "t", true, "o.a"));
  auto r = ValidateToolDefinitionActionRef(bg, &no, nullptr, "t", true, "o.a");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "工具 \"t\" Action 强一致校验失败: no");
}

}  // namespace
}  // namespace vantri::ostrel::tools
