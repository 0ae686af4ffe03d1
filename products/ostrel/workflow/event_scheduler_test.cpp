/*
 * Drives EventScheduler against a fake change feed and a test database, mostly by calling PollOnce
 * directly so that a test decides when a poll happens. The fixture publishes workflows, builds
 * schedulers whose run callback records workflow id and trigger data, and reads back the cursor
 * row, the feed requests and the log. Where polls have to meet, a held run keeps one poll open, or
 * the token callback, called between cursor read and feed request, serves as the hook for
 * interleaving two instances.
 */
#include "products/ostrel/workflow/event_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>
#include <utility>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/ai_workflow.h"
#include "platform/model/catalog.h"
#include "testing/at_once.h"
#include "testing/fake_caldrin.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::ostrel::workflow {
namespace {

using namespace std::chrono_literals;
using vantri::testing::Eventually;

constexpr const char* kFeed = "/api/v1/ontology/change-events";

// One feed entry in wire form: params and states are JSON text inside strings, which
// EventTriggerData decodes later. Id 1 gives object_id "obj-1" and operation_id "run_1".
Json Event(int64_t id, const std::string& type, const std::string& action, std::string params = "{}") {
  return Json{{"id", id},
              {"object_type_id", 7},
              {"object_type_name", type},
              {"object_id", "obj-" + std::to_string(id)},
              {"action_name", action},
              {"params_json", std::move(params)},
              {"prior_state_json", R"({"status":"new"})"},
              {"new_state_json", R"({"status":"done"})"},
              {"operation_id", "run_" + std::to_string(id)},
              {"user_id", "u1"},
              {"created_at", "2024-05-01T10:00:00Z"}};
}

class EventSchedulerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp ends only that function, so this one has to return by itself
    // before it touches db.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<model::WorkflowDefinition>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::Setting>(ctx, db));
    ASSERT_TRUE(caldrin.Start());
  }

  void Publish(const std::string& id, const std::string& trigger, const std::string& status = "published") {
    model::WorkflowDefinition d;
    d.ID = id;
    d.Name = "wf-" + id;
    d.Version = 1;
    d.Status = status;
    d.DefinitionJSON = "{}";
    d.TriggerConfigJSON = trigger;
    d.GlobalVarsJSON = "{}";
    d.CreatedBy = "creator";
    ASSERT_TRUE(db::Insert(ctx, db, d));
  }

  // on: another instance's handle of the database; token: called before
  // each feed request, after the cursor is read.
  std::unique_ptr<EventScheduler> Make(std::chrono::milliseconds every = 0ms, std::optional<db::Database> on = {},
                                       std::function<std::string()> token = {}) {
    if (!token) token = [] { return std::string("svc-token"); };
    // The constructor must strip the two extra slashes, or the request paths compared in the tests
    // would not match. The logger takes the sink as it is at this call, so a test that swaps sink
    // has to do so before Make.
    return std::make_unique<EventScheduler>(EventSchedulerOptions{
        .base_url = caldrin.BaseURL() + "//",
        .token = std::move(token),
        .poll_every = every,
        .db = on ? *on : db,
        .logger = log::Logger(sink),
        .run = [this](const ctx::Context&, const std::string& id, const Json& data) {
          std::shared_future<void> h;
          {
            std::lock_guard l(mu);
            runs.emplace_back(id, data);
            // Copied under mu but waited on after mu is released; a blocked run would otherwise
            // keep RunIDs from seeing it. A default shared_future is not valid, so runs pass
            // straight through unless a test sets hold.
            h = hold;
          }
          if (h.valid()) h.wait();
        }});
  }

  // The stored cursor row: value and type, or "none".
  std::string Cursor() {
    auto rows = db.Query(ctx, "SELECT setting_value, setting_type, description FROM system_settings WHERE setting_key = ?",
                         {std::string(kEventCursorKey)});
    // A failed query reads as "none" too, while "null" below is a row whose value is unset.
    if (!rows || rows->empty()) return "none";
    const auto& r = (*rows)[0];
    if (r.IsNull(0)) return "null";
    return std::string(r.Text(0)) + "|" + std::string(r.Text(1)) + "|" + std::string(r.Text(2));
  }
  void SetCursor(std::optional<std::string> v) {
    // Passing nullopt leaves a row with a null value, not a missing row; claimCursor treats the
    // two differently.
    model::Setting s;
    s.SettingKey = kEventCursorKey;
    s.SettingValue = std::move(v);
    s.SettingType = "int";
    ASSERT_TRUE(db::Upsert(ctx, db, s, {"setting_key"}, {"setting_value"}));
  }
  std::vector<std::string> FeedQueries() {
    std::vector<std::string> out;
    for (const auto& r : caldrin.Requests())
      if (r.path.starts_with(kFeed)) out.push_back(r.path.substr(std::string(kFeed).size()));
    return out;
  }
  // Locks mu because runs may be added from another thread. Workflow w run for event 1 reads as
  // "w#1".
  std::vector<std::string> RunIDs() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& [id, data] : runs) out.push_back(id + "#" + std::to_string(data["event"]["id"].get<int64_t>()));
    return out;
  }
  // Searches the formatted record, so the text of an error field is found as well as the message.
  bool Logged(const std::string& text) {
    for (const auto& r : sink->Records())
      if (log::FormatRecord(r).find(text) != std::string::npos) return true;
    return false;
  }

  vantri::testing::FakeCaldrin caldrin;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> runs;
  std::shared_future<void> hold;
};

// Event 1 matches both published Order workflows, event 2 just any-order and event 3 neither, yet
// the cursor ends at 3, because an event without a match is claimed too. The draft, the cron
// trigger and the cut-off JSON must neither run nor keep the others from running.
TEST_P(EventSchedulerTest, EventsRunTheMatchingWorkflowsAndMoveTheStoredCursor) {
  Publish("orders", R"({"type":"event","filters":{"object_types":["Order"],"action_names":["approve"]}})");
  Publish("any-order", R"({"type":"event","filters":{"object_types":["Order"]}})");
  Publish("draft", R"({"type":"event","filters":{"object_types":["Order"]}})", "draft");
  Publish("cron", R"({"type":"cron","cron":"* * * * *"})");
  Publish("broken", R"({"type":"event",)");
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "approve"), Event(2, "Order", "reject"),
                                       Event(3, "Invoice", "approve")}));
  auto events = Make();
  EXPECT_EQ(Cursor(), "none");
  events->PollOnce();
  // The two runs of event 1 come in the order the database lists them.
  auto ran = RunIDs();
  ASSERT_EQ(ran.size(), 3u);
  std::sort(ran.begin(), ran.begin() + 2);
  EXPECT_EQ(ran, (std::vector<std::string>{"any-order#1", "orders#1", "any-order#2"}));
  // The row did not exist before, so type and description show what claimCursor inserted.
  EXPECT_EQ(Cursor(), "3|int|工作流 event 触发器 Caldrin 对象变化事件游标");
  // Both runs of one event saw the same data.
  EXPECT_EQ(runs[0].second, runs[1].second);
  const Json& e = runs[0].second["event"];
  EXPECT_EQ(e["object_type_id"], 7);
  EXPECT_EQ(e["prior_state"], (Json{{"status", "new"}}));
  EXPECT_EQ(e["new_state"], (Json{{"status", "done"}}));
  EXPECT_EQ(e["operation_id"], "run_1");
  EXPECT_EQ(e["created_at"], "2024-05-01T10:00:00Z");

  auto seen = caldrin.Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, std::string(kFeed) + "?after_id=0&limit=100");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer svc-token");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");

  events->PollOnce();
  EXPECT_EQ(FeedQueries().back(), "?after_id=3&limit=100");
  EXPECT_EQ(RunIDs().size(), 3u);
}

TEST_P(EventSchedulerTest, ParamsAndStatesKeepEveryDigitAndBadTextsBecomeEmpty) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  // A double cannot hold these 19 digits, and 1.50 would lose its trailing zero, so the equal text
  // below shows that numbers pass through unconverted.
  Json bad = Event(1, "Order", "approve", R"({"amount":12345678901234567.89,"n":[1.50]})");
  // Five bad texts reach {} in different ways: broken JSON, the text null, an array, blanks, and a
  // JSON null that textMember turns into an empty string.
  bad["prior_state_json"] = "{not json";
  bad["new_state_json"] = "null";
  Json list = Event(2, "Order", "approve", "[1,2]");
  list["prior_state_json"] = "   ";
  list["new_state_json"] = nullptr;
  caldrin.SetChangeEvents(Json::array({bad, list}));
  auto events = Make();
  events->PollOnce();
  ASSERT_EQ(runs.size(), 2u);
  const Json& first = runs[0].second["event"];
  EXPECT_EQ(json::Write(first["params"]), R"({"amount":12345678901234567.89,"n":[1.50]})");
  EXPECT_EQ(first["prior_state"], Json::object());
  EXPECT_EQ(first["new_state"], Json::object());
  const Json& second = runs[1].second["event"];
  for (const char* k : {"params", "prior_state", "new_state"}) EXPECT_EQ(second[k], Json::object()) << k;
}

TEST_P(EventSchedulerTest, TheCursorIsReadAsAnIntegerOrThePollIsSkipped) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a"), Event(5, "Order", "a")}));
  struct Case {
    std::optional<std::string> stored;
    std::string query;  // empty: no request
  };
  // A null value starts at 0 and " 4 " at 4, and both end at 5. An empty string is not null: it
  // fails like "abc", while the last value is too large for int64_t.
  for (const auto& k : std::vector<Case>{{std::nullopt, "?after_id=0&limit=100"},
                                         {" 4 ", "?after_id=4&limit=100"},
                                         {"abc", ""},
                                         {"", ""},
                                         {"12abc", ""},
                                         {"99999999999999999999", ""}}) {
    SCOPED_TRACE(k.stored.value_or("null"));
    SetCursor(k.stored);
    caldrin.ClearRequests();
    // A fresh sink per case, so a log line of an earlier case cannot satisfy this one.
    sink = std::make_shared<log::MemorySink>();
    auto events = Make();
    events->PollOnce();
    if (k.query.empty()) {
      EXPECT_TRUE(FeedQueries().empty());
      EXPECT_TRUE(Logged("事件游标读取失败，跳过本轮轮询（防止游标归零导致历史事件重发）"));
      // The row is left as it was: no replay of the history.
      EXPECT_EQ(Cursor().substr(0, Cursor().find('|')), *k.stored);
    } else {
      EXPECT_EQ(FeedQueries(), (std::vector<std::string>{k.query}));
      EXPECT_EQ(Cursor().substr(0, 1), "5");
    }
  }
}

TEST_P(EventSchedulerTest, AFailedPollKeepsTheCursor) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a")}));
  const std::string padding(kMaxChangeEventsBody, 'x');
  struct Case {
    vantri::testing::FakeReply reply;
    std::string log;
  };
  // The fourth reply carries an id that is a string, which fails the whole page. The last has
  // status 500 and a body one byte over the bound; its length is what gets reported, because
  // fetchEvents checks that first.
  for (const auto& k : std::vector<Case>{
           {{.status = 500, .body = std::string(300, 'e')}, "事件轮询失败，HTTP 500: " + std::string(200, 'e')},
           {{.body = R"({"code":1,"data":{"events":[]}})"}, "事件轮询返回业务错误 code=1"},
           {{.body = "<html>"}, "事件轮询响应解析失败: "},
           {{.body = R"({"code":0,"data":{"events":[{"id":"1"}]}})"}, "事件轮询响应解析失败: "},
           {{.body = R"({"code":0,"data":{"events":[]},"pad":")" + padding + "\"}"}, "事件轮询响应读取失败: "},
           {{.status = 500, .body = padding + "x"}, "事件轮询响应读取失败: "}}) {
    SCOPED_TRACE(k.log);
    sink = std::make_shared<log::MemorySink>();
    caldrin.Push(kFeed, k.reply);
    auto events = Make();
    events->PollOnce();
    EXPECT_TRUE(Logged("事件轮询失败（静默重试）")) << k.log;
    EXPECT_TRUE(Logged(k.log));
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(Cursor(), "none");
  }
  // An answer just under the limit is read.
  const std::string events_json = json::Write(Json::array({Event(1, "Order", "a")}));
  std::string body = R"({"code":0,"data":{"events":)" + events_json + R"(},"pad":")";
  // The 2 leaves room for the closing quote and brace, so the body comes to exactly
  // kMaxChangeEventsBody bytes. The request's cap is one byte higher, so the body is not cut.
  body += std::string(kMaxChangeEventsBody - body.size() - 2, 'x') + "\"}";
  caldrin.Push(kFeed, {.body = body});
  Make()->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1"}));
}

TEST_P(EventSchedulerTest, EventsAtOrBelowTheRunningCursorAreSkipped) {
  Publish("w", R"({"type":"event","filters":{"action_names":["a"]}})");
  // The ids are out of order on purpose. After event 5 the running cursor is 5, so 3 is skipped
  // and 6 runs; comparing with the cursor read at the start, 0, would let 3 through.
  caldrin.Push(kFeed, {.body = json::Write(Json{
                           {"code", 0},
                           {"data", {{"events", Json::array({Event(5, "X", "a"), Event(3, "X", "a"), Event(6, "X", "a")})}}}})});
  Make()->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#5", "w#6"}));
  EXPECT_EQ(Cursor().substr(0, 1), "6");
}

// The event whose dispatch could not read the published workflows is not
// passed over: the next poll dispatches it.
TEST_P(EventSchedulerTest, AFailedReadOfThePublishedWorkflowsRetriesTheEvent) {
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a"), Event(2, "Order", "a")}));
  // With a null row in place, a claim made despite the failed lookup would show up in Cursor() as
  // a number.
  SetCursor(std::nullopt);
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE workflow_definitions"));
  auto events = Make();
  events->PollOnce();
  EXPECT_TRUE(Logged("事件触发：查询已发布工作流失败"));
  EXPECT_EQ(Cursor(), "null");
  ASSERT_TRUE(db::Migrate<model::WorkflowDefinition>(ctx, db));
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  events->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1", "w#2"}));
  EXPECT_EQ(Cursor().substr(0, 1), "2");
}

// A cursor that could not be stored stops the batch; the next poll starts
// again from the stored cursor, so the event whose id was lost runs again.
TEST_P(EventSchedulerTest, AFailedCursorStoreStopsTheBatchAndTheEventRunsAgain) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a"), Event(2, "Order", "a")}));
  SetCursor(std::nullopt);
  auto events = std::make_unique<EventScheduler>(EventSchedulerOptions{
      .base_url = caldrin.BaseURL(),
      .token = [] { return std::string("t"); },
      .db = db,
      .logger = log::Logger(sink),
      .run = [this](const ctx::Context&, const std::string& id, const Json& data) {
        std::lock_guard l(mu);
        runs.emplace_back(id, data);
        // The first run takes the settings table away.
        if (runs.size() == 1) {
          // The claim of event 1 is stored by the time its run starts, so the loss hits the claim
          // of event 2.
          EXPECT_TRUE(db.Exec(ctx, "DROP TABLE system_settings"));
        }
      }});
  events->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1"}));
  EXPECT_TRUE(Logged("事件游标持久化失败，中止本轮后续事件分发"));
  // The new table is empty, so the cursor starts at 0 again and event 1, whose claim went with the
  // old table, runs a second time before event 2.
  ASSERT_TRUE(db::Migrate<model::Setting>(ctx, db));
  events->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1", "w#1", "w#2"}));
  EXPECT_EQ(Cursor().substr(0, 1), "2");
}

TEST_P(EventSchedulerTest, PollsNeverOverlapAndTheLoopPollsEachPeriod) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a")}));
  std::promise<void> release;
  hold = release.get_future().share();
  auto events = Make(20ms);
  // This poll stays inside event 1's run until release is set, which keeps polling_ true for the
  // checks that follow.
  auto first = std::async(std::launch::async, [&] { events->PollOnce(); });
  ASSERT_TRUE(Eventually([&] { return RunIDs().size() == 1; }));
  // A poll while one runs, and the loop's ticks meanwhile, send nothing.
  events->Start();
  events->PollOnce();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(FeedQueries().size(), 1u);
  // Stop during the poll: it finishes its batch and stores its cursor.
  events->Stop();
  // The blocked run waits on its own copy, so clearing hold does not free it. The loop cannot be
  // reading hold here, as polling_ still turns its polls away.
  hold = {};
  release.set_value();
  first.get();
  EXPECT_EQ(Cursor().substr(0, 1), "1");

  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a"), Event(2, "Order", "a")}));
  // Start after Stop moves the old thread to retired_ and begins a new loop, which reads cursor 1
  // and so runs just event 2.
  events->Start();
  ASSERT_TRUE(Eventually([&] { return RunIDs().size() == 2; }));
  events->Stop();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1", "w#2"}));
}

// Two instances over one database poll one new event at once: each has read
// the cursor before either goes on to the feed. The event's workflow runs
// once in all, whatever the cursor row held.
TEST_P(EventSchedulerTest, TwoInstancesPollingOneNewEventAtOnceRunItOnce) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  auto other = vantri::testing::Must(db::Database::Open(test_db().url()));
  struct Case {
    std::string name;
    std::optional<std::optional<std::string>> stored;  // none: no row
    int64_t event;
  } cases[] = {{"no row", std::nullopt, 1}, {"null", std::optional<std::string>(), 2}, {" 2 ", " 2 ", 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.stored) {
      SetCursor(*k.stored);
    } else {
      // SetCursor cannot make a row go away, so this case deletes it to reach the insert in
      // claimCursor.
      ASSERT_TRUE(db.Exec(ctx, "DELETE FROM system_settings"));
    }
    caldrin.SetChangeEvents(Json::array({Event(k.event, "Order", "a")}));
    {
      std::lock_guard l(mu);
      runs.clear();
    }
    // Both polls call the token after loadCursor and wait here for each other, so neither can
    // claim before the other has read the old cursor. A latch counts down once, hence a new one
    // per case.
    std::latch both_read(2);
    auto token = [&] {
      both_read.arrive_and_wait();
      return std::string("svc-token");
    };
    auto first = Make(0ms, db, token);
    auto second = Make(0ms, other, token);
    // Both fetch the same event; one conditional update changes the row, the other finds the old
    // value gone and its poll ends without a run.
    vantri::testing::AtOnce(2, [&](int i) { (i ? second : first)->PollOnce(); });
    EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#" + std::to_string(k.event)}));
    EXPECT_EQ(Cursor().substr(0, Cursor().find('|')), std::to_string(k.event));
  }
}

// An instance that read the cursor before another one took the next events
// (and then reads a feed page that ends earlier) runs none of them again and
// leaves the cursor where the other one put it.
TEST_P(EventSchedulerTest, AnInstanceBehindAnotherNeitherRerunsEventsNorMovesTheCursorBack) {
  Publish("w", R"({"type":"event","filters":{"object_types":["Order"]}})");
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a"), Event(2, "Order", "a")}));
  auto ahead = Make(0ms, vantri::testing::Must(db::Database::Open(test_db().url())));
  bool overtaken = false;
  auto behind = Make(0ms, db, [&] {
    // This runs between the cursor read of behind and its feed request. On the first call ahead
    // takes events 1 and 2, and the feed is then cut back to event 1; exchange keeps later polls
    // from doing so again.
    if (!std::exchange(overtaken, true)) {
      ahead->PollOnce();
      caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a")}));
    }
    return std::string("svc-token");
  });
  // The cursor read found no row, so this poll tries to claim 1 on that basis. Its insert is
  // ignored because the row now exists, and the update looks for a null value but meets "2", so
  // nothing is written or run.
  behind->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1", "w#2"}));
  EXPECT_EQ(Cursor().substr(0, 1), "2");
  // The next poll of the instance behind starts from there.
  caldrin.SetChangeEvents(Json::array({Event(1, "Order", "a"), Event(2, "Order", "a"), Event(3, "Order", "a")}));
  // A new poll reads the cursor again, finds 2 and passes over events 1 and 2.
  behind->PollOnce();
  EXPECT_EQ(RunIDs(), (std::vector<std::string>{"w#1", "w#2", "w#3"}));
  EXPECT_EQ(Cursor().substr(0, 1), "3");
}

VT_INSTANTIATE_DIALECTS(EventSchedulerTest);

}  // namespace
}  // namespace vantri::ostrel::workflow
