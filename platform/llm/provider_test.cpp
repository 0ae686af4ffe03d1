/*
 * Pins down what both providers answer, the local one by exact text and the remote one against a
 * fake server in the same process. The table test fixes how RuleReply picks, trims, escapes and
 * shortens the user's input. The local provider's test then expects that same reply from its chat,
 * simple and streaming calls. The remote test follows one provider through its calls, a change of
 * price and switch, and the case of a null client.
 */
#include "platform/llm/provider.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "testing/fake_llm.h"
#include "testing/must.h"

namespace vantri::llm {
namespace {

// A reply is the prefix, the quoted input and the suffix joined together, and the tests compare it
// byte for byte. The no-input reply is a separate sentence because it has nothing to quote.
const std::string kPrefix = "[本地规则降级] 未能连接远程 LLM，已启用本地规则兜底。您的输入：";
const std::string kSuffix = "。请检查 LLM 服务配置后重试。";
const std::string kNoInput = "[本地规则降级] 未能连接远程 LLM，已启用本地规则兜底：未识别到用户输入，请稍后重试。";

// Emptiness is judged before trimming: an empty last message is skipped in favour of "earlier",
// while a message of three spaces counts as input and is quoted as an empty string.
TEST(RuleReply, Table) {
  struct Case {
    std::vector<ChatMessage> msgs;
    // The quotation marks belong to the value, so blank input is the two characters "" and can't
    // be confused with the empty marker.
    std::string quoted;  // empty: the no-input reply
  };
  // Trimming covers the full-width and no-break spaces as well. The limit of 120 is in bytes and
  // never splits a character: 1 + 39 * 3 = 118 fits, while a 40th character would reach 121. The
  // role must be exactly "user", so "User" is not taken as input.
  const Case cases[] = {
      {{{.role = "user", .content = "first"}, {.role = "user", .content = "  查询销售额\n"},
        {.role = "assistant", .content = "a"}},
       "\"查询销售额\""},
      {{{.role = "user", .content = "earlier"}, {.role = "user", .content = ""}}, "\"earlier\""},
      {{{.role = "user", .content = "   "}}, "\"\""},
      {{{.role = "user", .content = "\u3000\u00a0问\t\u3000"}}, "\"问\""},
      {{{.role = "user", .content = "say \"hi\"\t\\"}}, R"("say \"hi\"\t\\")"},
      {{{.role = "user", .content = std::string(200, 'a')}}, "\"" + std::string(120, 'a') + "...\""},
      // "a" and 41 three-byte characters: the cut at 120 bytes keeps 39 whole ones.
      {{{.role = "user", .content = "a" + [] { std::string s; for (int i = 0; i < 41; ++i) s += "数"; return s; }()}},
       "\"a" + [] { std::string s; for (int i = 0; i < 39; ++i) s += "数"; return s; }() + "...\""},
      {{{.role = "system", .content = "s"}, {.role = "User", .content = "x"}}, ""},
      {{}, ""},
  };
  for (const auto& tc : cases) {
    std::string want = tc.quoted.empty() ? kNoInput : kPrefix + tc.quoted + kSuffix;
    EXPECT_EQ(RuleReply(tc.msgs), want);
  }
}

// The gateway can call this provider like a remote one, so each operation must give a usable
// result without a server.
TEST(LocalRuleProvider, Operations) {
  auto p = NewLocalRuleProvider();
  EXPECT_EQ(p->Name(), "local_rule");
  EXPECT_EQ(p->Kind(), "local_rule");
  EXPECT_EQ(p->ModelName(), "local-rule");
  EXPECT_EQ(p->BaseURL(), "local://rule");
  EXPECT_EQ(p->Cost(), 0);
  EXPECT_TRUE(p->Available());
  EXPECT_TRUE(p->CheckHealth(ctx::Background()));

  std::vector<ChatMessage> msgs{{.role = "user", .content = "hi"}};
  auto res = p->Chat(ctx::Background(), msgs, ChatParams{.Temperature = 1});
  ASSERT_TRUE(res);
  // No id and no tokens: the local reply carries no usage to charge for.
  EXPECT_EQ(res->id, "");
  EXPECT_EQ(res->usage.total_tokens, 0);
  ASSERT_EQ(res->choices.size(), 1u);
  EXPECT_EQ(res->choices[0].message.content, kPrefix + "\"hi\"" + kSuffix);
  EXPECT_EQ(res->choices[0].finish_reason, "stop");

  // Only the user message is quoted; the system prompt leaves no trace in the reply.
  EXPECT_EQ(vantri::testing::Must(p->ChatSimple(ctx::Background(), "ignored system", "q")), kPrefix + "\"q\"" + kSuffix);

  // An empty handler is allowed, and the full text still arrives in out.content.
  auto out = p->Stream(ctx::Background(), msgs, {});
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.content, kPrefix + "\"hi\"" + kSuffix);
  std::vector<StreamChunk> seen;
  out = p->Stream(ctx::Background(), msgs, [&](const StreamChunk& c) { seen.push_back(c); });
  // Text and finish reason share the one chunk, so a consumer must not wait for a separate closing
  // chunk.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].choices[0].delta.content, out.content);
  EXPECT_EQ(seen[0].choices[0].finish_reason, "stop");
}

TEST(OpenAICompatibleProvider, DelegatesAndReportsHealth) {
  testing::FakeLLM fake;
  ASSERT_TRUE(fake.Start());
  auto http = std::make_shared<const http::Client>();
  auto client = NewOpenAICompatibleClient(fake.BaseURL(), "k", "m-1", http, "");
  auto p = NewOpenAICompatibleProvider("qwen", client, 0.002, true);
  EXPECT_EQ(p->Name(), "qwen");
  EXPECT_EQ(p->Kind(), "openai_compatible");
  EXPECT_EQ(p->ModelName(), "m-1");
  EXPECT_EQ(p->BaseURL(), fake.BaseURL());
  EXPECT_EQ(p->Cost(), 0.002);
  EXPECT_TRUE(p->CheckHealth(ctx::Background()));

  // Replies are pushed just before the call that takes them, so the order of these statements
  // matters.
  fake.Push("/chat/completions", testing::FakeLLM::ChatReply("remote"));
  auto res = p->Chat(ctx::Background(), {{.role = "user", .content = "x"}}, std::nullopt);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->choices[0].message.content, "remote");
  fake.Push("/chat/completions", testing::FakeLLM::StreamReply({"s1", "s2"}));
  EXPECT_EQ(p->Stream(ctx::Background(), {{.role = "user", .content = "x"}}, {}).content, "s1s2");
  // Nothing was pushed for this third call, so "ok" comes from the fake itself.
  EXPECT_EQ(vantri::testing::Must(p->ChatSimple(ctx::Background(), "", "x")), "ok");

  p->SetCost(0.5);
  // The client still holds its key "k"; turning the switch off is enough to make the health check
  // fail.
  p->SetAvailable(false);
  EXPECT_EQ(p->Cost(), 0.5);
  auto st = p->CheckHealth(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "provider qwen not available (api key missing)");

  // Available is true here, so the error can only come from the null client. Chat must return a
  // failure as well and not dereference the pointer.
  auto nil = NewOpenAICompatibleProvider("n", nullptr, 0, true);
  st = nil->CheckHealth(ctx::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "provider n has nil client");
  EXPECT_FALSE(nil->Chat(ctx::Background(), {}, std::nullopt));
  // The three are Chat, Stream and ChatSimple; the provider without a client adds none.
  EXPECT_EQ(fake.Requests().size(), 3u);  // health checks never reach the network
}

}  // namespace
}  // namespace vantri::llm
