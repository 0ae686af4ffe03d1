// The ai_analysis and ai_generate nodes, over the fake model and over a
// recording model service.
#include "products/ostrel/workflow/node_ai.h"

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/llm/config.h"
#include "products/ostrel/security/pii_guard.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/registry.h"
#include "testing/fake_llm.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

class RecordingLLM final : public llm::LLMService {
 public:
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return std::vector<std::vector<float>>{};
  }
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    calls.push_back({prompt, task});
    if (fail) return Fail(NewError("provider down"));
    return reply;
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                     const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>&,
                                                       const std::string&) override {
    return Fail(NewError("unused"));
  }
  std::vector<std::pair<std::string, std::string>> calls;
  std::string reply = "answer";
  bool fail = false;
};

Json Exact(const std::string& s) { return *json::ParseExact(s); }

struct Input {
  Input(Json trigger_data, Json config) : trigger(std::move(trigger_data)), config(std::move(config)) {
    in.TriggerData = &trigger;
    in.Config = &this->config;
  }
  Json trigger, config;
  NodeInput in;
};

std::string ErrorOf(const NodeResult& r) { return r.Err ? ErrorText(r.Err) : std::string(); }

TEST(AINode, BothTypesSendTheRenderedPromptUnderTheirOwnTaskName) {
  auto model = std::make_shared<RecordingLLM>();
  model->reply = "  {{.trigger.secret}} stays as written\n";
  Deps deps;
  deps.LLM = model;
  auto reg = NewRegistry(deps);
  Input input(Exact(R"({"region":"华东","n":12.50})"),
              Exact(R"({"prompt_template":"分析 {{.trigger.region}} {{.n}} {{.label}}","input_mapping":{"label":"$.trigger.n","skip":""}})"));
  for (const char* type : {"ai_analysis", "ai_generate"}) {
    auto node = reg->Create(type);
    EXPECT_EQ(node->Type(), type);
    NodeResult r = node->Execute(ctx::Background(), input.in);
    ASSERT_FALSE(r.Err) << ErrorOf(r);
    EXPECT_EQ(r.Output->Status, "success");
    EXPECT_EQ(json::Write(r.Output->Data), R"({"text":"  {{.trigger.secret}} stays as written\n"})");
  }
  ASSERT_EQ(model->calls.size(), 2u);
  EXPECT_EQ(model->calls[0], (std::pair<std::string, std::string>{"分析 华东 <no value> 12.50", "ai_analysis"}));
  EXPECT_EQ(model->calls[1].second, "ai_generate");
}

TEST(AINode, FailuresInTheirOrder) {
  auto model = std::make_shared<RecordingLLM>();
  struct Case {
    std::shared_ptr<llm::LLMService> llm;
    std::string config;
    std::string error;
  } cases[] = {
      {nullptr, R"({"prompt_template":""})", "ai_generate 节点缺少 prompt_template"},
      {model, R"({"prompt_template":7})", "ai_generate 节点缺少 prompt_template"},
      {nullptr, R"({"prompt_template":"{{.trigger.a"})", "prompt 模板渲染失败: "},
      {nullptr, R"({"prompt_template":" "})", "LLM 服务未注入"},
  };
  for (const auto& c : cases) {
    aiNode node("ai_generate", c.llm);
    Input input(Json::object(), Exact(c.config));
    NodeResult r = node.Execute(ctx::Background(), input.in);
    ASSERT_TRUE(r.Err) << c.config;
    EXPECT_TRUE(ErrorOf(r).starts_with(c.error)) << c.config << " -> " << ErrorOf(r);
  }
  EXPECT_TRUE(model->calls.empty());
  model->fail = true;
  aiNode node("ai_analysis", model);
  Input input(Json::object(), Exact(R"({"prompt_template":"p"})"));
  EXPECT_EQ(ErrorOf(node.Execute(ctx::Background(), input.in)), "LLM 生成失败: provider down");
  EXPECT_EQ(::vantri::testing::MustFail(node.Validate(Json::object()))->Error(), "ai_analysis 节点缺少 prompt_template 配置");
  EXPECT_TRUE(node.Validate(Exact(R"({"prompt_template":" "})")));
}

// The server's guard around the model: a prompt that cannot be masked is
// never sent.
TEST(AINode, UnmaskablePromptIsNotSent) {
  auto model = std::make_shared<RecordingLLM>();
  auto guard = security::NewPIIGuardLLM(
      model,
      [](const ctx::Context&, const std::string& s) -> Result<std::string> {
        if (s.find("13800138000") != std::string::npos) return Fail(NewError("patterns unreadable"));
        return s;
      },
      {});
  aiNode node("ai_generate", guard);
  Input input(Exact(R"({"phone":"13800138000"})"), Exact(R"({"prompt_template":"call {{.trigger.phone}}"})"));
  NodeResult r = node.Execute(ctx::Background(), input.in);
  EXPECT_EQ(ErrorOf(r), "LLM 生成失败: PII 脱敏失败，未发送: patterns unreadable");
  EXPECT_TRUE(model->calls.empty());
}

// Over the gateway and the fake model: the prompt reaches the provider byte
// for byte and the completion comes back unchanged, a large one included.
TEST(AINode, TheFakeModelSeesThePromptAndAnswersInFull) {
  vantri::testing::FakeLLM fake;
  ASSERT_TRUE(fake.Start());
  config::Config cfg;
  cfg.LLM.APIKeys.DeepSeek = "unit-key";
  cfg.LLM.APIKeys.DeepSeekBaseURL = fake.BaseURL();
  log::Logger quiet(std::make_shared<log::MemorySink>());
  auto gw = llm::NewGatewayFromConfig(cfg, {.Logger = quiet});
  const std::string big(1 << 20, 'x');
  fake.Push("/chat/completions", vantri::testing::FakeLLM::ChatReply("{{.trigger.q}} " + big));
  aiNode node("ai_generate", gw);
  Input input(Exact(R"({"q":"a \"quoted\"\n\ttab é"})"), Exact(R"({"prompt_template":"Q: {{.trigger.q}} {{\"{{\"}}"})"));
  NodeResult r = node.Execute(ctx::Background(), input.in);
  ASSERT_FALSE(r.Err) << ErrorOf(r);
  EXPECT_EQ(r.Output->Data["text"], "{{.trigger.q}} " + big);
  auto seen = fake.Requests("/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  const Json body = seen[0].JSON();
  ASSERT_TRUE(body.is_object()) << seen[0].body;
  ASSERT_FALSE(body["messages"].empty());
  EXPECT_EQ(body["messages"].back()["content"], "Q: a \"quoted\"\n\ttab é {{");
}

}  // namespace
}  // namespace vantri::ostrel::workflow
