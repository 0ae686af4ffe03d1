/*
 * Checks the bus in memory first, then the event log against a database. The bus tests use counted
 * IDs where the order of calls or the exact ID matters, since subscribers of a topic are called in
 * ID order. PersistTest subscribes one persistence handler per topic to a bus, publishes through
 * it and reads the rows back with ListEventLogs. Its cases run once for each instantiated database
 * dialect.
 */
#include "products/brennic/eventbus/eventbus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::eventbus {
namespace {

using vantri::testing::Must;

// Falls back to the plain error text, so a comparison that fails on an uncoded error still shows
// what came back.
std::string Detail(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Detail : ErrorText(e); }
std::string Code(const Error& e) { return ierr::AsQuendel(e) ? ierr::AsQuendel(e)->Code : "?"; }

// The counter sits behind a shared pointer because std::function copies its target: copies of the
// generator go on counting together instead of each restarting at id-1.
Bus Counted() {
  return Bus({.id_gen = [n = std::make_shared<int>(0)] { return "id-" + std::to_string(++*n); }});
}

const ctx::Context bg = ctx::Background();

TEST(BusTest, SubscribeAndPublishValidate) {
  Bus bus;
  EXPECT_EQ(Detail(::vantri::testing::MustFail(bus.Subscribe(bg, "", [](auto&, auto&) -> Status { return {}; }))), "事件主题不能为空");
  EXPECT_EQ(Detail(::vantri::testing::MustFail(bus.Subscribe(bg, "t", nullptr))), "订阅 handler 不能为空");
  auto st = bus.Publish(bg, {.Topic = ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(Code(st.error()), "VALIDATION_ERROR");
  EXPECT_EQ(ierr::AsQuendel(st.error())->Status, 422);
  // A topic without subscribers is no failure: the list is empty, so no error can be collected.
  EXPECT_TRUE(bus.Publish(bg, {.Topic = "nobody.listens"}));
}

TEST(BusTest, FillsIDAndTimeButKeepsGivenOnes) {
  Bus bus = Counted();
  std::vector<Event> got;
  ASSERT_TRUE(bus.Subscribe(bg, "t", [&](const ctx::Context&, const Event& e) -> Status {
    got.push_back(e);
    return {};
  }));
  // Taken before the publish, so the filled timestamp can be checked as a lower bound without a
  // fixed clock.
  const Time before = std::chrono::system_clock::now();
  ASSERT_TRUE(bus.Publish(bg, {.Topic = "t"}));
  const Time given = Must(text::ParseRFC3339("2024-01-02T03:04:05Z"));
  ASSERT_TRUE(bus.Publish(bg, {.ID = "mine", .Topic = "t", .Timestamp = given}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "id-2");  // id-1 went to the subscription
  EXPECT_GE(got[0].Timestamp, before);
  EXPECT_EQ(got[1].ID, "mine");
  EXPECT_EQ(got[1].Timestamp, given);
}

TEST(BusTest, EveryFailureIsCollectedAndTheOthersStillRun) {
  Bus bus = Counted();
  static const Error kBoom = NewError("boom");
  int sunk = 0;
  // Only this bus has a sink, and it uses the default random IDs. The order of its three
  // subscribers is therefore not fixed, and the checks below hold for any order.
  Bus sinking({.err_sink = [&](const ctx::Context&, const Subscription& s, const Event& e, const Error&) {
    EXPECT_EQ(s.Topic, e.Topic);
    ++sunk;
  }});
  for (Bus* b : {&bus, &sinking}) {
    int ok_calls = 0;
    ASSERT_TRUE(b->Subscribe(bg, "t", [](auto&, auto&) -> Status { return Fail(kBoom); }));
    // Throws instead of returning an error, to show that an exception is turned into a collected
    // failure and does not leave Publish.
    ASSERT_TRUE(b->Subscribe(bg, "t", [](auto&, auto&) -> Status { throw std::runtime_error("kaputt"); }));
    ASSERT_TRUE(b->Subscribe(bg, "t", [&](auto&, auto&) -> Status {
      ++ok_calls;
      return {};
    }));
    auto st = b->Publish(bg, {.Topic = "t"});
    ASSERT_FALSE(st);
    // The healthy subscriber runs exactly once on each bus, wherever it falls among the failing
    // ones.
    EXPECT_EQ(ok_calls, 1);
    auto pe = AsPublishError(st.error());
    ASSERT_TRUE(pe);
    ASSERT_EQ(pe->Errors.size(), 2u);
    // Holds even when the throwing subscriber comes first, because IsAny looks through every entry
    // and not just the unwrapped one.
    EXPECT_TRUE(IsAny(st.error(), kBoom));
    const std::string msg = ErrorText(st.error());
    EXPECT_TRUE(msg.starts_with("事件总线发布 topic=t 失败：订阅者 ")) << msg;
    EXPECT_NE(msg.find("处理失败: boom"), std::string::npos) << msg;
    EXPECT_NE(msg.find("处理失败: 订阅者 panic: kaputt"), std::string::npos) << msg;
    EXPECT_NE(msg.find("; "), std::string::npos) << msg;
  }
  // Two failing subscribers on the one bus with a sink give 2; the successful one does not reach
  // the sink.
  EXPECT_EQ(sunk, 2);
}

TEST(BusTest, UnsubscribeEndsDeliveryAndTheTopic) {
  Bus bus, other;
  int calls = 0;
  auto count = [&](auto&, auto&) -> Status {
    ++calls;
    return {};
  };
  auto a = Must(bus.Subscribe(bg, "b.topic", count));
  auto b = Must(bus.Subscribe(bg, "a.topic", count));
  // Subscribed as b then a, listed as a then b: the order comes from the map and not from the
  // calls.
  EXPECT_EQ(bus.Topics(), (std::vector<std::string>{"a.topic", "b.topic"}));
  EXPECT_EQ(bus.SubscriberCount("b.topic"), 1u);
  // The refused call must leave the subscription in place, which the successful Unsubscribe that
  // follows confirms.
  EXPECT_EQ(Detail(::vantri::testing::MustFail(other.Unsubscribe(a))), "订阅句柄不属于当前事件总线");
  ASSERT_TRUE(bus.Unsubscribe(a));
  auto again = bus.Unsubscribe(a);
  EXPECT_EQ(Code(again.error()), "NOT_FOUND");
  EXPECT_EQ(Detail(again.error()), "订阅不存在");
  EXPECT_EQ(bus.Topics(), std::vector<std::string>{"a.topic"});
  EXPECT_EQ(bus.SubscriberCount("b.topic"), 0u);
  ASSERT_TRUE(bus.Publish(bg, {.Topic = "b.topic"}));
  EXPECT_EQ(calls, 0);

  // A handler that ends a later subscriber's subscription during a publish:
  // that subscriber is skipped.
  Bus ordered = Counted();
  // Declared ahead of the first handler, which captures it by reference and reads it only at
  // publish time, once the second subscription has filled it.
  Subscription second;
  bool second_called = false;
  auto first = Must(ordered.Subscribe(bg, "t", [&](auto&, auto&) -> Status { return ordered.Unsubscribe(second); }));
  second = Must(ordered.Subscribe(bg, "t", [&](auto&, auto&) -> Status {
    second_called = true;
    return {};
  }));
  // id-1 sorts before id-2: the unsubscribing handler runs first.
  ASSERT_LT(first.ID, second.ID);
  ASSERT_TRUE(ordered.Publish(bg, {.Topic = "t"}));
  EXPECT_FALSE(second_called);
  (void)b;
}

class PersistTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    for (const auto& t : DomainTopics()) ASSERT_TRUE(bus.Subscribe(ctx, t, NewPersistHandler(db, {})));
    // Subscribed on purpose: the handler itself has to turn this topic down, not merely go without
    // its events.
    ASSERT_TRUE(bus.Subscribe(ctx, std::string(kTopicCrossFilter), NewPersistHandler(db, {})));
  }
  Bus bus;
};

TEST_P(PersistTest, StoresTheDomainTopicsOnly) {
  // The half second shows that a fraction survives storage, since the row is compared with the
  // same value below.
  const Time at = Must(text::ParseRFC3339("2024-01-02T03:04:05.5Z"));
  ASSERT_TRUE(bus.Publish(ctx, {.ID = "e-1", .Topic = "node.created", .Type = "node.created",
                                .Payload = Json{{"node_id", "n1"}, {"type", "person"}}, .Timestamp = at,
                                .Source = "graph"}));
  ASSERT_TRUE(bus.Publish(ctx, {.Topic = "graph.changed"}));
  ASSERT_TRUE(bus.Publish(ctx, {.Topic = std::string(kTopicCrossFilter), .Payload = Json{{"x", 1}}}));
  auto rows = Must(ListEventLogs(ctx, db, "", 0));
  // Three events published, two rows stored: the cross-filter event leaves none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Topic, "node.created");
  EXPECT_EQ(rows[1].EventID, "e-1");
  EXPECT_EQ(rows[1].CreatedAt, at);
  EXPECT_EQ(ToJson(rows[1])["payload"], (Json{{"node_id", "n1"}, {"type", "person"}}));
  // Newest first: this event took the current time, while the other carries a date in 2024.
  EXPECT_EQ(rows[0].Topic, "graph.changed");
  EXPECT_EQ(ToJson(rows[0])["payload"], nullptr);
  // No ID was given, so the bus filled in its default UUID, which has 36 characters.
  EXPECT_EQ(rows[0].EventID.size(), 36u);
  EXPECT_EQ(Must(ListEventLogs(ctx, db, "node.created", 10)).size(), 1u);
}

TEST_P(PersistTest, ListLimits) {
  // 520 rows are more than the cap of 500, so the case asking for 501 shows the cap and not the
  // end of the data.
  std::vector<EventLog> rows(520, EventLog{.Topic = "alert.created", .EventID = "x", .Payload = JSON("null")});
  ASSERT_TRUE(db::InsertMany(ctx, db, rows));
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 100}, {-3, 100}, {501, 500}, {7, 7}};
  for (const auto& tc : cases) EXPECT_EQ(Must(ListEventLogs(ctx, db, "", tc.limit)).size(), tc.want) << tc.limit;
}

TEST_P(PersistTest, AFailedInsertNeverFailsThePublish) {
  // Dropping the table makes the insert fail for real; the publish must still succeed because the
  // handler only logs it.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE event_logs"));
  EXPECT_TRUE(bus.Publish(ctx, {.Topic = "node.deleted", .Payload = Json{{"node_id", "n"}}}));
}

VT_INSTANTIATE_DIALECTS(PersistTest);

}  // namespace
}  // namespace vantri::brennic::eventbus
