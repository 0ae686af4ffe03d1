// Chat client and embedding fallback costs against the local fake service.
//
//   build/bench/llmclient/llmclient_bench
//
// StreamFirstChunk: time from StreamChat to its first decoded chunk (the
// fake answers at once), on a kept-alive connection. StreamWhole: a stream
// of 50 chunks to its end. ChatPlain: one non-streamed exchange.
// FallbackVector: one deterministic 1024-component vector of a 200-byte text.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/http/client.h"
#include "platform/llm/client.h"
#include "platform/llm/embedding.h"
#include "testing/fake_llm.h"

namespace vantri::llm {
namespace {

struct Setup {
  testing::FakeLLM fake;
  std::shared_ptr<OpenAICompatibleClient> client;
  Setup() {
    (void)fake.Start();
    std::vector<std::string> pieces(50, "token ");
    auto stream = testing::FakeLLM::StreamReply(pieces);
    fake.SetDefault("/chat/completions", [stream](const testing::CapturedRequest& r) {
      return r.JSON().value("stream", false) ? stream : testing::FakeLLM::ChatReply("ok");
    });
    client = NewOpenAICompatibleClient(fake.BaseURL(), "k", "m", std::make_shared<const http::Client>(), "");
  }
};

Setup& S() {
  static Setup s;
  return s;
}

const std::vector<ChatMessage> kMsgs{{.role = "user", .content = "hello"}};

void StreamFirstChunk(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    double first = 0;
    auto out = s.client->StreamChat(ctx::Background(), kMsgs, [&](const StreamChunk&) {
      if (first == 0) first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    state.SetIterationTime(first);
    if (out.error) state.SkipWithError(out.error->Error().c_str());
  }
}
BENCHMARK(StreamFirstChunk)->UseManualTime()->Unit(benchmark::kMicrosecond);

void StreamWhole(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) benchmark::DoNotOptimize(s.client->StreamChat(ctx::Background(), kMsgs).content);
}
BENCHMARK(StreamWhole)->Unit(benchmark::kMicrosecond);

void ChatPlain(benchmark::State& state) {
  auto& s = S();
  for (auto _ : state) benchmark::DoNotOptimize(s.client->Chat(ctx::Background(), kMsgs));
}
BENCHMARK(ChatPlain)->Unit(benchmark::kMicrosecond);

void FallbackVector(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "订单金额 sum ";
  text.resize(200);
  for (auto _ : state) benchmark::DoNotOptimize(DeterministicEmbedding(text, kDegradedEmbeddingDim));
}
BENCHMARK(FallbackVector)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantri::llm

BENCHMARK_MAIN();
