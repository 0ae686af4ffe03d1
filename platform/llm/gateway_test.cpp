/*
 * Runs a real Gateway against providers whose answers are scripted in memory and checks routing,
 * fallback, breakers, rate limits, weights and cost limits through its public calls. The fixture
 * hands each gateway a recorder, so that a test can make a call and then read back which attempts
 * were recorded, newest first. Scripted answers report a fixed token count, which keeps the
 * expected costs exact. The budget tests use a database instead, because user and application
 * budgets are summed from stored call records.
 */
#include "platform/llm/gateway.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/migrate.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::llm {
namespace {

// A provider with scripted answers.
class ScriptedProvider final : public Provider {
 public:
  ScriptedProvider(std::string name, double cost = 0, bool available = true)
      : name_(std::move(name)), cost_(cost), available_(available) {}

  bool Available() const override { return available_; }
  std::string BaseURL() const override { return "http://" + name_; }
  // Counts the call and notes the thinking override before the outcome is decided, so failed calls
  // show in Calls() too. With cancel_caller_ and fail_ both set, the context is already cancelled
  // when the failure is returned, which is what a gateway sees when its caller leaves in the
  // middle of a call.
  Result<ChatResponse> Chat(const ctx::Context& c, const std::vector<ChatMessage>&,
                            const std::optional<ChatParams>&) const override {
    std::lock_guard lock(mu_);
    ++calls_;
    last_override_ = ThinkingOverrideFrom(c);
    if (cancel_caller_) c.Cancel();
    if (fail_) return Fail(NewError(name_ + " down"));
    ChatResponse r;
    if (with_choice_) r.choices.push_back({.message = {.content = "from " + name_}});
    // The total of 1000 tokens makes the cost of one answer equal to the provider's price per
    // thousand: a price of 0.5 gives a cost of 0.5.
    r.usage = {.prompt_tokens = 10, .completion_tokens = 990, .total_tokens = 1000};
    return r;
  }
  Result<std::string> ChatSimple(const ctx::Context&, const std::string&, const std::string&) const override {
    return "";
  }
  Status CheckHealth(const ctx::Context&) const override {
    if (fail_) return Fail(NewError("unhealthy"));
    return {};
  }
  double Cost() const override { return cost_; }
  ProviderKind Kind() const override { return ProviderKindOpenAICompatible; }
  std::string ModelName() const override { return name_ + "-model"; }
  std::string Name() const override { return name_; }
  // Checks for cancellation before each piece and applies fail_ only after the last one. A failing
  // provider therefore delivers "a" and "b" and then breaks, instead of failing at the start.
  StreamResult Stream(const ctx::Context& c, const std::vector<ChatMessage>&,
                      const ChunkHandler& on_chunk) const override {
    for (const auto& piece : pieces_) {
      if (c.Done()) return {.error = c.Err()};
      StreamChunk ch;
      ch.id = "s";
      ch.choices.push_back({.delta = {.content = piece}});
      on_chunk(ch);
    }
    if (fail_) return {.error = NewError(name_ + " broke")};
    return {};
  }

  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastOverride() const {
    std::lock_guard lock(mu_);
    return last_override_;
  }

  // The script fields are not guarded by mu_, so set them before a call or between calls, not
  // while one is running.
  bool fail_ = false;
  bool cancel_caller_ = false;  // the caller leaves while the call runs
  bool with_choice_ = true;
  std::vector<std::string> pieces_{"a", "b"};

 private:
  std::string name_;
  double cost_;
  bool available_;
  // Mutable because the Provider interface declares its calls const, while this double has to
  // count them.
  mutable std::mutex mu_;
  mutable int calls_ = 0;
  mutable std::string last_override_;
};

const std::vector<ChatMessage> kMsgs{{.role = "user", .content = "hi"}};

class GatewayTest : public ::testing::Test {
 protected:
  // Replaces rec_ on each call, so a test that builds one gateway per case reads only that case's
  // records. When the options bring their own recorder, rec_ is not connected to the gateway and
  // stays empty.
  std::shared_ptr<Gateway> Make(GatewayOptions o = {}) {
    rec_ = NewMemoryUsageRecorder(1000);
    if (!o.Recorder) o.Recorder = rec_;
    return NewGateway(std::move(o));
  }
  std::shared_ptr<ScriptedProvider> P(std::string name, double cost = 0, bool available = true) {
    return std::make_shared<ScriptedProvider>(std::move(name), cost, available);
  }
  std::shared_ptr<UsageRecorder> rec_;
};

TEST_F(GatewayTest, FallbackRecordsBothAttemptsUnderOneTraceID) {
  auto gw = Make();
  auto a = P("a"), b = P("b");
  a->fail_ = true;
  gw->Configure({a, b});
  gw->SetRoute("t", {"a", "b"});
  auto res = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "t", "u1", "");
  ASSERT_TRUE(res) << res.error()->Error();
  EXPECT_EQ(res->Content, "from b");
  EXPECT_TRUE(res->Degraded);
  EXPECT_EQ(res->Provider, "b");
  // The limit of 0 still returns both attempts. The newest comes first, so recs[1] is the failure
  // of a and recs[0] the fallback to b.
  auto recs = rec_->Recent(ctx::Background(), 0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ID, res->TraceID);
  EXPECT_EQ(recs[1].ID, res->TraceID);
  EXPECT_FALSE(recs[1].Success);
  EXPECT_EQ(recs[1].Error, "a down");
  EXPECT_TRUE(recs[0].Success && recs[0].Degraded);
  // The call passed an empty application, which is recorded under the default name.
  EXPECT_EQ(recs[0].App, "OSTREL");
  EXPECT_EQ(recs[0].TotalTokens, 1000);
}

TEST_F(GatewayTest, CallerThatLeavesCountsNeitherAgainstNorForTheProvider) {
  // With MaxFailures at 1 a single counted failure would open the breaker, so the closed circuit
  // checked below proves that the abandoned call was not counted.
  auto gw = Make({.MaxFailures = 1, .Cooldown = std::chrono::seconds(30)});
  auto a = P("a"), b = P("b");
  a->fail_ = true;
  a->cancel_caller_ = true;
  gw->Configure({a, b});
  gw->SetRoute("t", {"a", "b"});
  auto c = ctx::Background().WithCancel();
  auto res = gw->chatWithFallback(c, kMsgs, std::nullopt, "t", "u", "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ctx::ErrCanceled())) << res.error()->Error();
  EXPECT_EQ(b->Calls(), 0) << "no fallback for a caller that is gone";
  EXPECT_TRUE(rec_->Recent(ctx::Background(), 0).empty());
  EXPECT_EQ(gw->CircuitState("a"), CircuitClosed);
  // The next caller still reaches the provider.
  a->fail_ = false;
  a->cancel_caller_ = false;
  auto next = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "t", "u", "");
  ASSERT_TRUE(next) << next.error()->Error();
  EXPECT_EQ(next->Provider, "a");
}

TEST_F(GatewayTest, ChainOutcomes) {
  // One chain and its expected end. The limit flags use up a provider's allowance before the call,
  // and records is the number of attempts the recorder must hold afterwards.
  struct Case {
    std::string name;
    std::vector<std::string> chain;
    bool a_fails, b_fails, limit_a, limit_b;
    std::string want_error;  // empty: success
    bool rate_limited;
    size_t records;
  };
  // Only attempts that reach a provider leave a record, so rate limited and unregistered names add
  // none. A real failure outranks a rate limit refusal: with a limited and b failing, the error
  // names b. Among equals the first in the chain is reported.
  std::vector<Case> cases = {
      {"unregistered first is skipped but degrades", {"x", "b"}, false, false, false, false, "", false, 1},
      {"all fail: first failure wins", {"a", "b"}, true, true, false, false, "provider a: a down", false, 2},
      {"rate limited then failure", {"a", "b"}, false, true, true, false, "provider b: b down", false, 1},
      {"all rate limited", {"a", "b"}, false, false, true, true,
       "llm gateway: rate limit exceeded: provider a", true, 0},
      {"only unregistered names", {"x", "y"}, false, false, false, false,
       "llm gateway: no provider of the chain for task \"t\" could be called", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // rpm 1: the first call of a caller passes, the next is refused.
    auto limiter = NewRateLimiter(true, 1);
    auto gw = Make({.RateLimiter = limiter});
    auto a = P("a"), b = P("b");
    a->fail_ = tc.a_fails;
    b->fail_ = tc.b_fails;
    gw->Configure({a, b});
    gw->SetRoute("t", tc.chain);
    // Spends the one call that caller "u" has at this provider, so the gateway's own attempt
    // becomes the refused second one. The key must match the user id passed to chatWithFallback
    // below.
    if (tc.limit_a) limiter->Allow("a", "u");
    if (tc.limit_b) limiter->Allow("b", "u");
    auto res = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "t", "u", "app");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(res) << res.error()->Error();
      // Holds for the one success case because its first chain entry is skipped. A case answered
      // by the first entry would need a different expectation.
      EXPECT_TRUE(res->Degraded);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error()->Error(), tc.want_error);
      EXPECT_EQ(Is(res.error(), ErrRateLimited()), tc.rate_limited);
    }
    EXPECT_EQ(rec_->Recent(ctx::Background(), 0).size(), tc.records);
  }
}

TEST_F(GatewayTest, DefaultChainRouteAndProviders) {
  auto gw = Make();
  // Even before Configure there is a chain to fall back on.
  EXPECT_EQ(gw->Route(""), std::vector<std::string>{"local_rule"});
  gw->Configure({P("qwen"), NewLocalRuleProvider(), P("deepseek-v4-flash")});
  EXPECT_EQ(gw->Providers(), (std::vector<std::string>{"deepseek-v4-flash", "local_rule", "qwen"}));
  // The default chain keeps the order of registration but moves local_rule to the end, whereas
  // Providers() sorts by name.
  EXPECT_EQ(gw->Route(""), (std::vector<std::string>{"qwen", "deepseek-v4-flash", "local_rule"}));
  gw->SetRoute("t", {"qwen"});
  EXPECT_EQ(gw->Route("t"), std::vector<std::string>{"qwen"});
  EXPECT_EQ(gw->Route("other").size(), 3u);
  // An empty chain removes the route, so the task gets the default chain of three again.
  gw->SetRoute("t", {});
  EXPECT_EQ(gw->Route("t").size(), 3u);
  // A later Configure rebuilds the default chain from its own providers.
  gw->Configure({P("extra")});
  EXPECT_EQ(gw->Route(""), (std::vector<std::string>{"extra", "local_rule"}));
  // A name without a breaker reads as closed instead of giving an error.
  EXPECT_EQ(gw->CircuitState("nobody"), "closed");
  // Without SetWeights the local rule provider weighs 0 and the others 1, which keeps it out of
  // the weighted choice while another provider has weight.
  EXPECT_EQ(gw->Weight("local_rule"), 0);
  EXPECT_EQ(gw->Weight("qwen"), 1);
}

TEST_F(GatewayTest, AnswerWithoutChoiceIsEmptySuccess) {
  auto gw = Make();
  auto a = P("a");
  a->with_choice_ = false;
  gw->Configure({a});
  // The default chain also holds local_rule, so Degraded being false shows that a itself answered
  // and that the missing choice did not trigger a fallback.
  auto res = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "", "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Content, "");
  EXPECT_FALSE(res->Degraded);
}

TEST_F(GatewayTest, OpenCircuitIsSkippedAndCountsAsFailure) {
  auto gw = Make({.MaxFailures = 1});
  auto a = P("a"), b = P("b");
  a->fail_ = true;
  gw->Configure({a, b});
  gw->SetRoute("t", {"a", "b"});
  // Here a fails once, which opens its breaker at MaxFailures 1, and b answers.
  ASSERT_TRUE(gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "t", "", ""));
  EXPECT_EQ(gw->CircuitState("a"), "open");
  b->fail_ = true;
  auto res = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "t", "", "");
  ASSERT_FALSE(res);
  // The skipped provider a comes first in the chain, so its open circuit is the reported error
  // although b was called and failed. The count of 1 below confirms that a was not called again.
  EXPECT_EQ(res.error()->Error(), "provider a circuit open");
  EXPECT_EQ(a->Calls(), 1);
}

TEST_F(GatewayTest, SelectProviderByWeight) {
  auto gw = Make();
  gw->Configure({P("a"), P("b")});
  gw->SetRoute("t", {"a", "b"});
  gw->SetWeights({{"a", 0}, {"b", 0}});
  // With all weights at 0 there is nothing to draw from, and the first provider of the chain is
  // taken each time.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(vantri::testing::Must(gw->SelectProvider("t")), "a");
  gw->SetWeights({{"a", 1}, {"b", 3}});
  int b = 0;
  for (int i = 0; i < 4000; ++i) b += *gw->SelectProvider("t") == "b";
  // Weights 1 and 3 give b about 3000 of 4000 draws. The standard deviation is near 27, so a
  // margin of 300 on either side practically rules out a chance failure.
  EXPECT_GT(b, 2700);
  EXPECT_LT(b, 3300);
  gw->SetRoute("none", {"x"});
  auto r = gw->SelectProvider("none");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "no available provider for task");
}

TEST_F(GatewayTest, TaskCostLimit) {
  auto gw = Make({.DefaultMaxTokens = 3000});
  gw->Configure({P("a", 0.5), P("off", 9, false)});
  gw->SetRoute("t", {"a", "off"});
  // A token count of 0 stands for DefaultMaxTokens: 3000 tokens at 0.5 per thousand are 1.5, or
  // 150 cents. Counting the unavailable provider at 9 would give 2700.
  EXPECT_EQ(gw->estimateCallCostCents("t", 0), 150);  // unavailable price ignored
  EXPECT_EQ(gw->estimateCallCostCents("t", 200), 10);
  gw->SetRouteLimit("t", 10);
  ChatParams p{.MaxTokens = 200};
  auto res = gw->chatWithFallback(ctx::Background(), kMsgs, p, "t", "u", "");
  // An estimate of 10 cents against a limit of 10 is refused, so a limit must stay strictly above
  // the estimate for the call to pass.
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCostLimitExceeded()));
  EXPECT_EQ(res.error()->Error(), "llm gateway: cost limit exceeded: 任务 \"t\" 估算单次成本 10 分已超出预算 10 分");
  auto recs = rec_->Recent(ctx::Background(), 0);
  // The refusal itself is recorded, with an empty provider because none was tried.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Provider, "");
  EXPECT_FALSE(recs[0].Success);
  EXPECT_EQ(recs[0].Error, res.error()->Error());
  // 199 tokens come to 9.95 cents, which is cut to 9 and stays below the limit. The 1000 tokens
  // reported by the answer do not matter here, as the limit is judged on the estimate before the
  // call.
  p.MaxTokens = 199;  // 9 cents
  EXPECT_TRUE(gw->chatWithFallback(ctx::Background(), kMsgs, p, "t", "u", ""));
  // Free providers never break a limit.
  gw->SetRoute("free", {"local_rule"});
  gw->SetRouteLimit("free", 1);
  EXPECT_EQ(gw->checkCostBudget(ctx::Background(), "free", "", "", 0), nullptr);
}

TEST_F(GatewayTest, CostOfSuccessfulCall) {
  auto gw = Make();
  gw->Configure({P("a", 0.5)});
  auto res = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "", "", "");
  ASSERT_TRUE(res);
  EXPECT_DOUBLE_EQ(res->Cost, 0.5);
  // An unregistered provider has no price, so its calls cost 0.
  EXPECT_DOUBLE_EQ(gw->costOf(1000, "nobody"), 0);
}

TEST_F(GatewayTest, ThinkingOverride) {
  auto gw = Make();
  auto a = P("a");
  gw->Configure({a});
  // Until SetThinkingTasks is called there is no override at all. Once a set exists, each task
  // outside it, the empty one included, is switched to "disabled".
  EXPECT_EQ(gw->thinkingOverrideFor("text2sql"), "");
  gw->SetThinkingTasks({"text2sql"});
  EXPECT_EQ(gw->thinkingOverrideFor("text2sql"), "enabled");
  EXPECT_EQ(gw->thinkingOverrideFor("nlq"), "disabled");
  EXPECT_EQ(gw->thinkingOverrideFor(""), "disabled");
  ASSERT_TRUE(gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "text2sql", "", ""));
  // The override reaches the provider through the context, not through the chat parameters, which
  // were absent in this call.
  EXPECT_EQ(a->LastOverride(), "enabled");
}

TEST_F(GatewayTest, HealthAndClientFor) {
  auto gw = Make();
  auto bad = P("bad");
  bad->fail_ = true;
  gw->Configure({bad, NewLocalRuleProvider()});
  auto h = gw->CheckHealth(ctx::Background());
  // The map holds failing providers only, so the local rule provider has no entry.
  // Handler::Providers relies on this and reports a missing name as "ok".
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h["bad"]->Error(), "unhealthy");
  // The scripted provider reports the OpenAI compatible kind but holds no client, so the kind
  // alone must not yield one.
  EXPECT_EQ(gw->OpenAICompatibleClientFor("automation"), nullptr);
  auto client = NewOpenAICompatibleClient("http://x", "k", "m", nullptr, "");
  gw->Configure({NewOpenAICompatibleProvider("real", client, 0, false)});
  // Compares pointers: the lookup returns the very client given to the provider, not a copy.
  EXPECT_EQ(gw->OpenAICompatibleClientFor("automation"), client);
}

// Budgets read llm_call_logs; run on every dialect.
class BudgetTest : public vantri::testing::DialectTest {};

TEST_P(BudgetTest, UserAndAppBudgets) {
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(ctx::Background(), db));
  auto rec = NewDBUsageRecorder(db);
  // The recorder writes the call records and the gateway reads its budgets through DB, so both
  // must use the same database.
  auto gw = NewGateway({.Recorder = rec, .DB = db});
  gw->Configure({std::make_shared<ScriptedProvider>("a", 0.5)});
  for (auto [user, app, cost, ok] : std::vector<std::tuple<std::string, std::string, double, bool>>{
           {"u1", "A", 3.0, true}, {"u1", "B", 2.0, true}, {"u1", "A", 50.0, false}, {"u2", "A", 1.0, true}}) {
    CallRecord r{.ID = "t", .UserID = user, .App = app, .Cost = cost, .Success = ok};
    rec->Record(ctx::Background(), r);
  }
  // u1 spent 3.0 and 2.0, which are 500 cents. The failed call of 50.0 is left out. Application A
  // adds 3.0 of u1 and 1.0 of u2, which makes 400.
  EXPECT_EQ(gw->cumulativeCostCents(ctx::Background(), "user_id", "u1"), 500);
  EXPECT_EQ(gw->cumulativeCostCents(ctx::Background(), "app", "A"), 400);
  EXPECT_EQ(gw->cumulativeCostCents(ctx::Background(), "user_id", "nobody"), 0);

  // Budgets off: nothing is checked.
  gw->SetBudget(false, 500, 0);
  EXPECT_EQ(gw->checkCostBudget(ctx::Background(), "", "u1", "A", 0), nullptr);
  // Spending of 500 meets the limit of 500 and is refused, while 501 below lets it pass. The
  // application limit of 0 means no limit, although A already has 400 cents.
  gw->SetBudget(true, 500, 0);
  Error e = gw->checkCostBudget(ctx::Background(), "", "u1", "A", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "llm gateway: cost limit exceeded: 用户 u1 累计成本 500 分已超出预算 500 分");
  gw->SetBudget(true, 501, 0);
  EXPECT_EQ(gw->checkCostBudget(ctx::Background(), "", "u1", "A", 0), nullptr);
  // An empty user skips the user budget; the routed call's "OSTREL" app still counts.
  gw->SetBudget(true, 1, 400);
  e = gw->checkCostBudget(ctx::Background(), "", "", "A", 0);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "llm gateway: cost limit exceeded: 应用 A 累计成本 400 分已超出预算 400 分");
  // Brings the default application to 400 cents, so the next call, made without user or
  // application, can only be refused by the application budget.
  rec->Record(ctx::Background(), {.ID = "t", .App = "OSTREL", .Cost = 4.0, .Success = true});
  auto res = gw->chatWithFallback(ctx::Background(), kMsgs, std::nullopt, "", "", "");
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrCostLimitExceeded()));
}

TEST_P(BudgetTest, FailingQueryCountsAsZero) {
  // No llm_call_logs table: each budget's query fails, is logged, and the
  // call goes ahead.
  auto sink = std::make_shared<log::MemorySink>();
  auto gw = NewGateway({.Logger = log::Logger(sink), .DB = db});
  // Limits of one cent would be reached by almost any spending, so a call that passes shows that
  // the failed queries were taken as 0.
  gw->SetBudget(true, 1, 1);
  EXPECT_EQ(gw->checkCostBudget(ctx::Background(), "", "u", "A", 0), nullptr);
  std::vector<std::pair<std::string, std::string>> queried;  // (column, value)
  for (const auto& r : sink->Records()) {
    if (r.message != "llm gateway: query cumulative cost failed, treat as 0") continue;
    EXPECT_EQ(r.level, log::Level::Warn);
    std::string column, value;
    // Looks attributes up by key, so their order in the log record does not matter.
    for (const auto& a : r.attrs) {
      if (a.key == "column") column = std::get<std::string>(a.value);
      if (a.key == "value") value = std::get<std::string>(a.value);
    }
    queried.emplace_back(column, value);
  }
  // Comparing the whole list checks that the user query runs before the application query, that
  // each runs once, and that failure of the first does not stop the second.
  EXPECT_EQ(queried, (std::vector<std::pair<std::string, std::string>>{{"user_id", "u"}, {"app", "A"}}));
}

// GoogleTest runs the TEST_P cases above only for the parameters an instantiation supplies.
VT_INSTANTIATE_DIALECTS(BudgetTest);

TEST(GatewayBudget, WithoutDatabaseOnlyTaskLimitApplies) {
  auto gw = NewGateway({.DefaultMaxTokens = 3000});
  gw->Configure({std::make_shared<ScriptedProvider>("a", 0.5)});
  gw->SetRoute("t", {"a"});
  gw->SetBudget(true, 1, 1);
  // The user and application budgets need the database.
  EXPECT_EQ(gw->checkCostBudget(ctx::Background(), "t", "u", "A", 0), nullptr);
  // The task limit does not: 200 tokens at 0.5 per thousand are 10 cents.
  gw->SetRouteLimit("t", 10);
  Error e = gw->checkCostBudget(ctx::Background(), "t", "u", "A", 200);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(Is(e, ErrCostLimitExceeded()));
  EXPECT_EQ(e->Error(), "llm gateway: cost limit exceeded: 任务 \"t\" 估算单次成本 10 分已超出预算 10 分");
  // 199 tokens round down to 9 cents, one below the limit.
  EXPECT_EQ(gw->checkCostBudget(ctx::Background(), "t", "u", "A", 199), nullptr);
}

}  // namespace
}  // namespace vantri::llm
