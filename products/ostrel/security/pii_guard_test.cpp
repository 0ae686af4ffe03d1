/*
 * Checks the guard by what reaches the model behind it. A fake sanitiser that masks one address
 * and fails on one word is put in front of a recording model, and the tests compare the recorded
 * texts with the ones sent in. They cover the exempt tasks, the tasks that refuse to send and the
 * message calls.
 */
#include "products/ostrel/security/pii_guard.h"

#include <gtest/gtest.h>

#include <mutex>

namespace vantri::ostrel::security {
namespace {

// prompts grows with each GenerateText, so a call that was stopped shows as a missing entry;
// messages holds just the list of the latest message or stream call.
class RecordingLLM : public llm::LLMService {
 public:
  Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context&, const std::any&) override {
    return std::vector<std::vector<float>>{{1}};
  }
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string&) override {
    prompts.push_back(prompt);
    return "answer";
  }
  Result<llm::ChatResponse> GenerateTextWithMessages(const ctx::Context&, const std::vector<llm::ChatMessage>& m,
                                                     const std::string&) override {
    messages = m;
    return llm::ChatResponse{};
  }
  Result<std::shared_ptr<llm::StreamQueue>> StreamText(const ctx::Context&, const std::vector<llm::ChatMessage>& m,
                                                       const std::string&) override {
    messages = m;
    return std::make_shared<llm::StreamQueue>(1);
  }
  std::vector<std::string> prompts;
  std::vector<llm::ChatMessage> messages;
};

// Replaces "a@b.cn" by "[EMAIL_0]"; fails on "boom".
Result<std::string> FakeSanitizer(const ctx::Context&, const std::string& s) {
  if (s == "boom") return Fail(NewError("pattern error"));
  std::string out = s;
  if (auto p = out.find("a@b.cn"); p != std::string::npos) out.replace(p, 6, "[EMAIL_0]");
  return out;
}

TEST(PIIGuardLLM, SanitisesExceptFixedTasks) {
  auto inner = std::make_shared<RecordingLLM>();
  PIIGuardLLM g(inner, FakeSanitizer, {});
  auto c = ctx::Background();
  ASSERT_TRUE(g.GenerateText(c, "mail a@b.cn", "text2sql"));
  ASSERT_TRUE(g.GenerateText(c, "mail a@b.cn", "schema_annotation"));
  // "nlq" is in neither fixed set, so the failed masking still sends "boom".
  ASSERT_TRUE(g.GenerateText(c, "boom", "nlq"));
  EXPECT_EQ(inner->prompts, (std::vector<std::string>{"mail a@b.cn", "mail [EMAIL_0]", "boom"}));
}

TEST(PIIGuardLLM, WorkflowTasksSendNothingUnmasked) {
  auto inner = std::make_shared<RecordingLLM>();
  PIIGuardLLM g(inner, FakeSanitizer, {});
  for (const char* task : {"ai_analysis", "ai_generate"}) {
    auto r = g.GenerateText(ctx::Background(), "boom", task);
    ASSERT_FALSE(r) << task;
    EXPECT_EQ(ErrorText(r.error()), "PII 脱敏失败，未发送: pattern error");
    ASSERT_TRUE(g.GenerateText(ctx::Background(), "mail a@b.cn", task));
  }
  // Two entries for four calls: each "boom" was stopped before the inner model.
  EXPECT_EQ(inner->prompts, (std::vector<std::string>{"mail [EMAIL_0]", "mail [EMAIL_0]"}));
}

TEST(PIIGuardLLM, MessagesSanitisedOneByOneAndCallerListKept) {
  auto inner = std::make_shared<RecordingLLM>();
  PIIGuardLLM g(inner, FakeSanitizer, {});
  const std::vector<llm::ChatMessage> in{
      {.role = "system", .content = "a@b.cn"}, {.role = "user", .content = "boom"}, {.role = "user", .content = "x a@b.cn"}};
  // The same list goes through both message calls, first the plain one, then the stream, with
  // equal expectations.
  for (int stream = 0; stream < 2; ++stream) {
    if (stream) ASSERT_TRUE(g.StreamText(ctx::Background(), in, "analysis"));
    else ASSERT_TRUE(g.GenerateTextWithMessages(ctx::Background(), in, "analysis"));
    ASSERT_EQ(inner->messages.size(), 3u);
    EXPECT_EQ(inner->messages[0].content, "[EMAIL_0]");
    EXPECT_EQ(inner->messages[0].role, "system");
    // The failing middle message passes as it was, and the one after it is still masked.
    EXPECT_EQ(inner->messages[1].content, "boom");
    EXPECT_EQ(inner->messages[2].content, "x [EMAIL_0]");
  }
  // The masking happened on a copy, so the caller's list still has the address.
  EXPECT_EQ(in[0].content, "a@b.cn");
  ASSERT_TRUE(g.GenerateTextWithMessages(ctx::Background(), in, "dsl_summary"));
  EXPECT_EQ(inner->messages[0].content, "a@b.cn");
}

}  // namespace
}  // namespace vantri::ostrel::security
