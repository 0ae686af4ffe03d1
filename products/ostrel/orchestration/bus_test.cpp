/*
 * Tests the in-memory bus with real subscription threads: addressing, stamping, queue limits,
 * request and reply, time limits and closing. Handlers run on the bus's own threads, so the tests
 * poll with Eventually for deliveries, and use semaphores, promises or shared futures where an
 * exact interleaving is needed. The tests create inMemoryBus directly because Reply is not part of
 * the MessageBus interface.
 */
#include "products/ostrel/orchestration/bus.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <semaphore>

#include "testing/poll.h"

namespace vantri::ostrel::orchestration {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Collects what one subscription receives.
struct Inbox {
  // Guards got, which the subscription's thread fills while the test thread reads it.
  std::mutex mu;
  std::vector<Message> got;
  MessageHandler Handler() {
    return [this](const Message& m) {
      std::lock_guard lock(mu);
      got.push_back(m);
    };
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  // Returns a copy, so that the caller can inspect the messages without holding the lock.
  std::vector<Message> All() {
    std::lock_guard lock(mu);
    return got;
  }
};

TEST(MessageBus, SendStampsTheMessageAndReachesEverySubscriptionOfTheTargetOnly) {
  inMemoryBus bus;
  Inbox a1, a2, other;
  ASSERT_TRUE(bus.Subscribe("finance", a1.Handler()));
  ASSERT_TRUE(bus.Subscribe("finance", a2.Handler()));
  ASSERT_TRUE(bus.Subscribe("sales", other.Handler()));

  const auto past = text::Now() - 24h;
  // The sender and target given here must be overwritten by the arguments of Send, and the empty
  // type becomes "notification". The ID is kept.
  Message with_id{.ID = "m-1", .Type = "", .FromAgent = "forged", .ToAgent = "nobody",
                  .Content = Json{{"n", 1}}, .Timestamp = past};
  ASSERT_TRUE(bus.Send("supply", "finance", with_id));
  Message custom{.Type = "alert"};
  ASSERT_TRUE(bus.Send("supply", "finance", custom));

  // Send returns before the handlers have run, so the arrivals have to be awaited.
  ASSERT_TRUE(Eventually([&] { return a1.Size() == 2 && a2.Size() == 2; }));
  for (auto* inbox : {&a1, &a2}) {
    auto got = inbox->All();
    EXPECT_EQ(got[0].ID, "m-1");
    EXPECT_EQ(got[0].Type, "notification");
    EXPECT_EQ(got[0].FromAgent, "supply");
    EXPECT_EQ(got[0].ToAgent, "finance");
    EXPECT_EQ(got[0].Content, (Json{{"n", 1}}));
    // The old timestamp must have been replaced by the time of sending, about 24 hours after past;
    // 23h leaves an hour of slack.
    EXPECT_GT(got[0].Timestamp, past + 23h);
    EXPECT_EQ(got[1].Type, "alert");
    // The length of a UUID in text form, generated because custom had no ID.
    EXPECT_EQ(got[1].ID.size(), 36u);
  }
  // The caller's record is the prepared one.
  EXPECT_EQ(with_id.FromAgent, "supply");
  EXPECT_EQ(custom.ID, a1.All()[1].ID);
  EXPECT_EQ(other.Size(), 0u);
}

TEST(MessageBus, SendToAnAgentWithoutSubscriptionSucceedsAndDeliversNothing) {
  inMemoryBus bus;
  Inbox late;
  Message m{.Content = "lost"};
  ASSERT_TRUE(bus.Send("a", "finance", m));
  ASSERT_TRUE(bus.Subscribe("finance", late.Handler()));
  Message marker{.Content = "after"};
  // The marker makes the loss visible. A subscription receives in order, so if the first message
  // had been kept it would come before "after".
  ASSERT_TRUE(bus.Send("a", "finance", marker));
  ASSERT_TRUE(Eventually([&] { return late.Size() == 1; }));
  EXPECT_EQ(late.All()[0].Content, "after");
}

TEST(MessageBus, ABusyHandlersQueueKeeps64MessagesAndDropsTheRest) {
  inMemoryBus bus;
  // entered tells the test that the handler has taken message 0; release then holds that handler
  // until the queue has been overfilled.
  std::binary_semaphore entered{0}, release{0};
  std::mutex mu;
  std::vector<int> seen;
  ASSERT_TRUE(bus.Subscribe("finance", [&](const Message& m) {
    {
      std::lock_guard lock(mu);
      seen.push_back(m.Content.get<int>());
    }
    if (m.Content.get<int>() == 0) {
      entered.release();
      release.acquire();
    }
  }));
  auto send = [&](int n) {
    Message m{.Content = n};
    ASSERT_TRUE(bus.Send("a", "finance", m));
  };
  send(0);
  entered.acquire();  // the handler holds message 0; the queue is empty
  // Messages 1 to 64 fill the queue, and 65 to 70 find it full and are dropped.
  for (int i = 1; i <= 70; ++i) send(i);
  release.release();
  auto count = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  // 65 handled messages are number 0 plus the 64 queued ones, so the queue is empty again and 100
  // is certain to fit.
  ASSERT_TRUE(Eventually([&] { return count() >= 65; }));
  send(100);  // room again
  // In order, so once 100 is handled everything kept before it was.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty() && seen.back() == 100;
  }));
  std::lock_guard lock(mu);
  // 0 to 64 make 65 messages and 100 is the last. A larger count would mean that one of 65 to 70
  // got through.
  ASSERT_EQ(seen.size(), 66u);
  for (int i = 0; i <= 64; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  EXPECT_EQ(seen.back(), 100);
}

TEST(MessageBus, BroadcastReachesEverySubscriptionTheSendersIncluded) {
  inMemoryBus bus;
  Inbox self, finance, sales;
  ASSERT_TRUE(bus.Subscribe("general", self.Handler()));
  ASSERT_TRUE(bus.Subscribe("finance", finance.Handler()));
  ASSERT_TRUE(bus.Subscribe("sales", sales.Handler()));
  // Broadcast replaces the type but leaves ToAgent alone, so "kept" must arrive unchanged.
  Message m{.Type = "notification", .ToAgent = "kept"};
  ASSERT_TRUE(bus.Broadcast("general", m));
  ASSERT_TRUE(Eventually([&] { return self.Size() + finance.Size() + sales.Size() == 3; }));
  // The total of 3 could also come from uneven deliveries, hence the check for exactly one message
  // in each inbox.
  for (auto* inbox : {&self, &finance, &sales}) {
    ASSERT_EQ(inbox->Size(), 1u);
    auto got = inbox->All()[0];
    EXPECT_EQ(got.Type, "broadcast");
    EXPECT_EQ(got.FromAgent, "general");
    EXPECT_EQ(got.ToAgent, "kept");
  }
}

TEST(MessageBus, SubscribeRefusesAMissingHandler) {
  inMemoryBus bus;
  // A nullptr turns into an empty std::function, which is refused before a queue or thread is
  // created.
  auto st = bus.Subscribe("finance", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "订阅处理器不能为空");
}

// A responder that answers each request with its content doubled.
void answerDoubles(inMemoryBus& bus, const std::string& agent) {
  // The reply is sent from the subscription's thread while the requester blocks in RequestReply.
  // The correlation id in the metadata is what links the two.
  ASSERT_TRUE(bus.Subscribe(agent, [&bus](const Message& req) {
    Message reply{.Type = "answer", .Content = req.Content.get<int>() * 2};
    (void)bus.Reply(req.Metadata.value("correlation_id", ""), reply);
  }));
}

TEST(MessageBus, RequestReplyReturnsTheReplyAndMarksTheRequest) {
  inMemoryBus bus;
  answerDoubles(bus, "finance");
  // The correlation id is added to the metadata already there, so topic must survive.
  Message req{.Content = 21, .Metadata = Json{{"topic", "q"}}};
  auto reply = bus.RequestReply("sales", "finance", req, 5s);
  ASSERT_TRUE(reply) << reply.error()->Error();
  EXPECT_EQ(reply->Content, 42);
  EXPECT_EQ(reply->Type, "answer");
  EXPECT_EQ(req.Type, "request");
  EXPECT_EQ(req.ToAgent, "finance");
  EXPECT_EQ(req.Metadata["topic"], "q");
  const std::string corr = req.Metadata["correlation_id"];
  EXPECT_EQ(corr.size(), 36u);
  // The correlation id is generated separately from the message ID and can't be replaced by it.
  EXPECT_NE(corr, req.ID);

  // The request has returned: its id names no request any more.
  Message late{.Content = 0};
  auto st = bus.Reply(corr, late);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "未找到对应的请求");
}

TEST(MessageBus, RequestWithoutAnswerTimesOutAndALateReplyFindsNoRequest) {
  inMemoryBus bus;
  Inbox silent;
  ASSERT_TRUE(bus.Subscribe("finance", silent.Handler()));
  Message req{.Content = 1};
  auto reply = bus.RequestReply("sales", "finance", req, 20ms);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()->Error(), "Agent 请求回复超时");
  // The timeout ends the wait, not the delivery: the request still reaches the subscriber, whose
  // copy supplies the id for the late reply.
  ASSERT_TRUE(Eventually([&] { return silent.Size() == 1; }));
  Message late{};
  auto st = bus.Reply(silent.All()[0].Metadata["correlation_id"], late);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "未找到对应的请求");
}

TEST(MessageBus, ATimeLimitOfZeroStillWaitsForTheReply) {
  inMemoryBus bus;
  ASSERT_TRUE(bus.Subscribe("finance", [&bus](const Message& req) {
    // Long enough that a limit of 0 ms taken literally would have expired, and far below the 5 s
    // that replace it.
    std::this_thread::sleep_for(100ms);
    Message reply{.Content = "late but in time"};
    (void)bus.Reply(req.Metadata.value("correlation_id", ""), reply);
  }));
  Message req{};
  auto reply = bus.RequestReply("sales", "finance", req, 0ms);
  ASSERT_TRUE(reply) << reply.error()->Error();
  EXPECT_EQ(reply->Content, "late but in time");
}

TEST(MessageBus, ATimeLimitTooLongToCountStillWaitsForTheReply) {
  inMemoryBus bus;
  std::promise<void> received, answer;
  // std::function needs a copyable callable. A plain future can't be copied into the handler, but
  // a shared one can.
  auto go = answer.get_future().share();
  ASSERT_TRUE(bus.Subscribe("finance", [&bus, &received, go](const Message& req) {
    received.set_value();
    go.wait();  // the reply comes only once the requester is known to wait
    Message reply{.Content = "answered"};
    (void)bus.Reply(req.Metadata.value("correlation_id", ""), reply);
  }));
  // RequestReply blocks until the answer comes, so it needs its own thread while this one decides
  // when to let the handler reply.
  auto asked = std::async(std::launch::async, [&] {
    Message req{};
    // Added to the current time, this limit would overflow and could look already expired; the bus
    // has to wait without a limit instead.
    return bus.RequestReply("sales", "finance", req, std::chrono::milliseconds::max());
  });
  received.get_future().wait();
  answer.set_value();
  auto reply = asked.get();
  ASSERT_TRUE(reply) << reply.error()->Error();
  EXPECT_EQ(reply->Content, "answered");
}

TEST(MessageBus, ClosingTheBusLetsTheRunningHandlerFinishAndRunsNoQueuedOne) {
  auto bus = std::make_unique<inMemoryBus>();
  std::promise<void> busy, closing;
  // Shared so that the handler, which must be copyable, can hold it.
  auto closed = closing.get_future().share();
  std::atomic<int> handled{0};
  ASSERT_TRUE(bus->Subscribe("finance", [&busy, &handled, closed](const Message&) {
    // Just the first message blocks. Later ones would merely raise the count, which is how a
    // wrongly handled message would show.
    if (handled++ == 0) {
      busy.set_value();
      closed.wait();
    }
  }));
  // A second subscription's handler is released when its thread ends, which
  // happens only once closing the bus has asked every thread to stop.
  struct Released {
    std::promise<void>* p;
    ~Released() { p->set_value(); }
  };
  // The destructor of Released fulfils closing when the last owner lets go.
  auto released = std::make_shared<Released>(&closing);
  ASSERT_TRUE(bus->Subscribe("sales", [released](const Message&) {}));
  // Gives up the test's own share, leaving the handler held by the "sales" thread as the last
  // owner.
  released.reset();

  for (int i = 0; i < 4; ++i) {
    Message m{.Content = i};
    ASSERT_TRUE(bus->Send("x", "finance", m));
    // Waits until message 0 is being handled, so that messages 1 to 3 are sure to be still queued
    // when the bus closes.
    if (i == 0) busy.get_future().wait();
  }
  // Closing asks both threads to stop, "finance" first. The idle "sales" thread ends and releases
  // closing, which lets the blocked handler return; its loop then sees the stop request and drops
  // the other three. If the bus joined "finance" before asking "sales" to stop, this would hang.
  bus.reset();
  EXPECT_EQ(handled.load(), 1);
}

TEST(MessageBus, TheRequesterGetsTheFirstOfTwoReplies) {
  inMemoryBus bus;
  std::promise<Status> second;
  ASSERT_TRUE(bus.Subscribe("finance", [&](const Message& req) {
    const std::string corr = req.Metadata.value("correlation_id", "");
    Message first{.Content = 1}, again{.Content = 2};
    (void)bus.Reply(corr, first);
    // Hands the outcome of the second reply to the test thread. It depends on how far the
    // requester has got by then.
    second.set_value(bus.Reply(corr, again));
  }));
  Message req{};
  auto reply = bus.RequestReply("sales", "finance", req, 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Content, 1);
  // The second reply is refused while the first waits, or (once the
  // requester took the first) lands where nobody reads it.
  auto st = second.get_future().get();
  // A success is accepted without further checks, since the second reply may still find the queue
  // registered but already emptied.
  if (!st) {
    EXPECT_TRUE(st.error()->Error() == "回复 channel 已满" || st.error()->Error() == "未找到对应的请求")
        << st.error()->Error();
  }
}

TEST(MessageBus, ReplyToAnUnknownRequestFails) {
  inMemoryBus bus;
  Message m{};
  auto st = bus.Reply("no-such-id", m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error()->Error(), "未找到对应的请求");
}

TEST(MessageBus, JsonLeavesOutEmptyOptionalKeys) {
  // A default Time prints as the first day of year 1, which gives the test a fixed timestamp.
  Message m{.ID = "i", .Type = "notification", .FromAgent = "a", .Timestamp = Time{}};
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(ToJson(m).dump(),
            R"({"id":"i","type":"notification","from_agent":"a","timestamp":"0001-01-01T00:00:00Z"})");
  m.ToAgent = "b";
  m.Content = Json{{"x", 1}};
  m.Metadata = Json{{"k", "v"}};
  EXPECT_EQ(ToJson(m).dump(),
            R"({"id":"i","type":"notification","from_agent":"a","to_agent":"b","content":{"x":1},)"
            R"("metadata":{"k":"v"},"timestamp":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace vantri::ostrel::orchestration
