/*
 * Runs the gateway's text operations with the local rule provider, so no server is needed and the
 * expected answer is what RuleReply returns. The tests cover the plain calls, a route with no
 * usable provider, and a stream read to its end together with its record.
 */
#include "platform/llm/textgen.h"

#include <gtest/gtest.h>

#include "platform/llm/gateway.h"

namespace vantri::llm {
namespace {

const std::vector<ChatMessage> kMsgs{{.role = "user", .content = "hello there"}};

// Pop comes back empty once the queue is closed and drained, so this loop ends only because the
// producer closes the queue.
std::vector<StreamChunk> Drain(StreamQueue& q) {
  std::vector<StreamChunk> out;
  while (auto c = q.Pop()) out.push_back(std::move(*c));
  return out;
}

TEST(TextGen, GenerateTextAndMessages) {
  auto gw = NewGateway({});
  gw->Configure({NewLocalRuleProvider()});
  auto text = gw->GenerateText(ctx::Background(), "hello there", "nlq");
  ASSERT_TRUE(text) << text.error()->Error();
  EXPECT_EQ(*text, RuleReply(kMsgs));
  auto resp = gw->GenerateTextWithMessages(ctx::Background(), kMsgs, "nlq");
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->choices.size(), 1u);
  EXPECT_EQ(resp->choices[0].finish_reason, "stop");
  // The newest record belongs to the call just made, so its ID must equal the response id.
  EXPECT_EQ(resp->id, gw->Recorder()->Recent(ctx::Background(), 1)[0].ID);
  auto emb = gw->GenerateEmbedding(ctx::Background(), std::string("x"));
  ASSERT_FALSE(emb);
  EXPECT_EQ(emb.error()->Error(), kEmbeddingNotSupported);
}

TEST(TextGen, StreamWithoutProviderFails) {
  auto gw = NewGateway({});
  // No provider called "ghost" is configured, so the route is walked to its end without a choice.
  gw->SetRoute("t", {"ghost"});
  auto q = gw->StreamText(ctx::Background(), kMsgs, "t");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error()->Error(), "no streaming-capable provider available for task \"t\"");
}

TEST(TextGen, StreamDeliversChunksAndRecords) {
  auto gw = NewGateway({});
  gw->Configure({NewLocalRuleProvider()});
  auto q = gw->StreamText(ctx::Background(), kMsgs, "t");
  ASSERT_TRUE(q);
  // Draining first also waits for the streaming thread.
  auto chunks = Drain(**q);
  ASSERT_FALSE(chunks.empty());
  std::string text;
  for (const auto& c : chunks) {
    EXPECT_FALSE(c.error);
    for (const auto& ch : c.choices) text += ch.delta.content;
  }
  EXPECT_EQ(text, RuleReply(kMsgs));
  // Reading the recorder needs no further wait, because the thread records the call before it
  // closes the queue.
  auto recs = gw->Recorder()->Recent(ctx::Background(), 0);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].Success);
  EXPECT_EQ(recs[0].Provider, "local_rule");
  EXPECT_EQ(recs[0].App, "");
}

}  // namespace
}  // namespace vantri::llm
