// Gateway overhead per routed call (zero-latency provider, budgets on,
// 100,000 rows in llm_call_logs) and time to the first chunk of a stream.
#include <benchmark/benchmark.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/llm/gateway.h"
#include "testing/fake_llm.h"
#include "testing/testdb.h"

namespace vantri::llm {
namespace {

// Answers at once, without network.
class InstantProvider final : public Provider {
 public:
  bool Available() const override { return true; }
  std::string BaseURL() const override { return "mem://instant"; }
  // Fixed one-token answer and usage: the provider adds next to no time of its own, so what a
  // routed call costs is the gateway's work.
  Result<ChatResponse> Chat(const ctx::Context&, const std::vector<ChatMessage>&,
                            const std::optional<ChatParams>&) const override {
    ChatResponse r;
    r.choices.push_back({.message = {.content = "ok"}});
    r.usage = {.prompt_tokens = 1, .completion_tokens = 1, .total_tokens = 2};
    return r;
  }
  Result<std::string> ChatSimple(const ctx::Context&, const std::string&, const std::string&) const override {
    return "ok";
  }
  Status CheckHealth(const ctx::Context&) const override { return {}; }
  double Cost() const override { return 0.0001; }
  ProviderKind Kind() const override { return ProviderKindOpenAICompatible; }
  std::string ModelName() const override { return "instant"; }
  std::string Name() const override { return "instant"; }
  // Never calls the handler; BM_StreamFirstChunk streams through an HTTP provider instead.
  StreamResult Stream(const ctx::Context&, const std::vector<ChatMessage>&, const ChunkHandler&) const override {
    return {};
  }
};

const std::vector<ChatMessage> kMsgs{{.role = "user", .content = "hi"}};

// Keeps the temporary database next to the gateway that reads it, so the database outlives every
// call.
struct Fixture {
  vantri::testing::TestDB tdb;
  std::shared_ptr<Gateway> gw;
};

// Built on the first call and reused by each benchmark that needs the filled table. The callers
// fetch it before their timing loop, so filling the table is not measured. The object is never
// deleted, and a failed set-up step aborts the program.
Fixture& Shared() {
  static Fixture* f = [] {
    auto tdb = vantri::testing::TempSQLite();
    if (!tdb) std::abort();
    auto db = tdb->db();
    auto c = ctx::Background();
    if (!db::Migrate<model::LLMCallLog>(c, db)) std::abort();
    std::vector<model::LLMCallLog> rows;
    for (int i = 0; i < 100000; ++i) {
      // The remainders decide what the cost queries match. user7 gets rows 7, 507, 1007 and so on,
      // 200 in all; these are odd, so they all carry app OSTREL and Success true. OSTREL itself
      // gets the 50,000 odd rows.
      rows.push_back({.TraceID = "t" + std::to_string(i), .TaskName = "nlq", .Provider = "instant",
                      .Cost = 0.00001, .Success = i % 4 != 0, .UserID = "user" + std::to_string(i % 500),
                      .App = i % 2 ? "OSTREL" : "other", .CreatedAt = text::Now()});
    }
    // One transaction for all rows, so SQLite does not commit 100,000 times.
    if (!db.Transaction(c, [&](db::Tx& tx) { return db::InsertMany(c, tx, rows); })) std::abort();
    auto gw = NewGateway({.Logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error),
                          .Recorder = NewDBUsageRecorder(db),
                          .RateLimiter = NewRateLimiter(true, 1e9),
                          .DefaultMaxTokens = 3000,
                          .DB = db});
    gw->Configure({std::make_shared<InstantProvider>()});
    // Limits far above the seeded total of 100,000 * 0.00001 = 1, so the budgets are on without
    // being reached.
    gw->SetBudget(true, 1000000, 1000000);
    gw->SetRouteLimit("nlq", 1000000);
    return new Fixture{std::move(*tdb), gw};
  }();
  return *f;
}

void BM_RoutedCallBudgetsOn(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    auto res = f.gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "nlq", "user7", "");
    if (!res) state.SkipWithError(res.error()->Error().c_str());
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_RoutedCallBudgetsOn)->Unit(benchmark::kMicrosecond);

// The budget check without routing or provider, to show its share of BM_RoutedCallBudgetsOn.
void BM_BudgetCheckOnly(benchmark::State& state) {
  auto& f = Shared();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.gw->checkCostBudget(ctx::Background(), "nlq", "user7", "OSTREL", 0));
  }
}
BENCHMARK(BM_BudgetCheckOnly)->Unit(benchmark::kMicrosecond);

// The two cumulative totals apart: user_id is indexed, app is not.
void BM_CumulativeCost(benchmark::State& state) {
  auto& f = Shared();
  // Arg 0 sums the 200 rows of user7, Arg 1 the 50,000 rows of OSTREL, so the two differ in
  // matching rows as well as in the index.
  const bool by_app = state.range(0) == 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.gw->cumulativeCostCents(ctx::Background(), by_app ? "app" : "user_id",
                                                       by_app ? "OSTREL" : "user7"));
  }
}
BENCHMARK(BM_CumulativeCost)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_RoutedCallBudgetsOff(benchmark::State& state) {
  // This gateway also has no database, recorder or rate limiter, so its gap to
  // BM_RoutedCallBudgetsOn covers all of these, not the budget check alone.
  auto gw = NewGateway({.Logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error)});
  gw->Configure({std::make_shared<InstantProvider>()});
  for (auto _ : state) {
    benchmark::DoNotOptimize(gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "nlq", "user7", ""));
  }
}
BENCHMARK(BM_RoutedCallBudgetsOff)->Unit(benchmark::kMicrosecond);

// From StreamText to the first chunk in the queue, over HTTP to the fake.
void BM_StreamFirstChunk(benchmark::State& state) {
  // Declared before the gateway and client, so it is destroyed after them.
  vantri::testing::FakeLLM fake;
  if (!fake.Start()) {
    state.SkipWithError("fake did not start");
    return;
  }
  auto gw = NewGateway({.Logger = log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error)});
  auto client = NewOpenAICompatibleClient(fake.BaseURL(), "k", "m", nullptr, "");
  gw->Configure({NewOpenAICompatibleProvider("fake", client, 0, true)});
  for (auto _ : state) {
    auto q = gw->StreamText(ctx::Background(), kMsgs, "nlq");
    if (!q) {
      state.SkipWithError(q.error()->Error().c_str());
      // SkipWithError does not leave the loop by itself; without the return the failed result
      // would be dereferenced below.
      return;
    }
    auto first = (*q)->Pop();
    benchmark::DoNotOptimize(first);
    // The rest of the stream is drained off the clock until Pop gives nothing, so each iteration
    // starts after the previous stream has ended.
    state.PauseTiming();
    while ((*q)->Pop()) {
    }
    state.ResumeTiming();
  }
}
// Wall-clock time, because waiting for the HTTP answer uses hardly any CPU time in this thread.
BENCHMARK(BM_StreamFirstChunk)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vantri::llm

BENCHMARK_MAIN();
