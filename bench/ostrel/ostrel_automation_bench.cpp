// A copilot turn of 10 model passes (9 with a tool call, then the answer)
// over a session of 300 stored messages, against the fake model's own
// answer time: the same 10 exchanges of the same prompt with the fake
// model alone, with the fake answering at once and after 20 ms. Also
// printed: the share of a turn spent outside its model calls.
#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/lib/compare.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/llm/client.h"
#include "products/ostrel/automation/service.h"
#include "testing/fake_llm.h"
#include "testing/testdb.h"

using namespace vantri;
using vantri::testing::FakeLLM;
using vantri::testing::FakeReply;

int main() {
  FakeLLM model;
  if (!model.Start()) return 1;
  std::atomic<int> calls{0};
  // The fake's delay before each answer: none, then a model's few milliseconds.
  std::atomic<int> delay_ms{0};
  model.SetDefault("/chat/completions", [&](const vantri::testing::CapturedRequest&) {
    const int n = ++calls;
    FakeReply reply;
    if (n % 10 == 0)
      reply = FakeLLM::ChatReply("处理完成，共检查 9 次对象变化，没有需要处理的事件。");
    else
      reply = FakeLLM::ToolCallReply({{"call_" + std::to_string(n), "list_change_events", R"({"limit":5})"}});
    reply.delay = std::chrono::milliseconds(delay_ms.load());
    return reply;
  });
  auto tdb = vantri::testing::TempSQLite();
  if (!tdb) return 1;
  const auto c = ctx::Background();
  const db::Database& db = tdb->db();
  if (!db::Migrate<ostrel::automation::AutomationSession>(c, db) ||
      !db::Migrate<ostrel::automation::AutomationMessage>(c, db))
    return 1;

  auto client = llm::NewOpenAICompatibleClient(model.BaseURL(), "bench-key", "bench-model", nullptr, "");
  // The model client, with the time spent in the model exchange counted.
  struct timed final : ostrel::automation::ToolChatClient {
    std::shared_ptr<ostrel::automation::ToolChatClient> inner;
    double seconds = 0;
    std::vector<llm::ChatMessage> last;
    Result<llm::ChatResponse> ChatWithTools(const ctx::Context& c, const std::vector<llm::ChatMessage>& messages,
                                            const std::vector<llm::ToolDef>& tools) override {
      last = messages;
      auto t0 = std::chrono::steady_clock::now();
      auto res = inner->ChatWithTools(c, messages, tools);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      return res;
    }
  };
  auto chat = std::make_shared<timed>();
  chat->inner = ostrel::automation::NewToolChat(client);
  // No ontology client: the tools answer at once, so the turn's time is
  // the copilot's own work plus the model's.
  auto svc = ostrel::automation::NewService(db, chat, nullptr,
                                            nullptr, nullptr, log::Logger(), "", {}, {}, nullptr,
                                            {.owner_tokens = [](const ctx::Context&, const std::string&) {
                                               return Result<std::string>(std::string("bench-token"));
                                             },
                                             .sanitizer = [](const ctx::Context&, const std::string& t) {
                                               return Result<std::string>(t);
                                             }});
  auto session = svc->NewSession(c, "bench-user", "bench");
  if (!session) return 1;
  std::vector<ostrel::automation::AutomationMessage> rows;
  for (int i = 1; i <= 300; ++i) {
    ostrel::automation::AutomationMessage m{.ID = "m" + std::to_string(i), .SessionID = session->ID, .Seq = i};
    m.Role = i % 2 ? "user" : "assistant";
    m.Content = "第 " + std::to_string(i) + " 条消息：请检查订单对象最近的状态变化，并汇总需要人工处理的事项。";
    rows.push_back(std::move(m));
  }
  if (!db::InsertMany(c, db, rows)) return 1;

  // The anchor's prompt: what a turn sends, taken from one turn.
  calls = 0;
  if (!svc->Chat(c, "bench-user", session->ID, "预热", nullptr)) return 1;
  const std::vector<llm::ChatMessage> prompt = chat->last;
  chat->seconds = 0;
  bool failed = false;
  for (int delay : {0, 20}) {
    delay_ms = delay;
    chat->seconds = 0;
    int turns = 0;
    double turn_seconds = 0;
    const std::string name = "turn of 10 passes, 300 messages, model +" + std::to_string(delay) + " ms";
    vantri::bench::Compare(
        name.c_str(),
        [&] {
          calls = 0;
          auto t0 = std::chrono::steady_clock::now();
          auto res = svc->Chat(c, "bench-user", session->ID, "检查一下订单对象的变化", nullptr);
          turn_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          ++turns;
          if (!res) failed = true;
        },
        [&] {
          calls = 0;
          for (int i = 0; i < 10; ++i)
            if (!client->ChatWithTools(c, prompt, ostrel::automation::ToolDefinitions())) failed = true;
        },
        delay == 0 ? 5 : 1, vantri::bench::kMilliseconds);
    // The copilot's own share of a turn: what is not the model exchange.
    std::printf("%-52s %.1f%% of %.3f ms per turn\n", "  copilot share (turn less its model calls)",
                100 * (turn_seconds - chat->seconds) / turn_seconds, 1e3 * turn_seconds / turns);
  }
  if (failed) {
    std::fprintf(stderr, "a turn or a model call failed\n");
    return 1;
  }
  return 0;
}
