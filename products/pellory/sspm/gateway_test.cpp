/*
 * Exercises the gateway over the demo topology: delivery, repair, caching, retries, the duplicate
 * filter and deadlines. Most tests use a waiter that returns at once, so simulated latency costs
 * no time; where a real wait matters, it is the push into a full inbox or a hop cut off by a short
 * deadline. Results are read from the inbox through Receive or Drain, and from link counters,
 * which are kept apart for the relay and the router.
 */
#include "products/pellory/sspm/gateway.h"
#include "testing/must.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

namespace vantri::pellory::sspm {
namespace {

using std::chrono::milliseconds;

// Skips the delay but still reports an ended context, so canceled sends fail as they would with
// real waits.
Waiter Instant() {
  return [](const ctx::Context& c, milliseconds) { return !c.Done(); };
}

std::shared_ptr<Gateway> FastGateway(ISLConfig isl = {}, GatewayOptions opts = {.Wait = Instant()}) {
  return NewGateway(NewDemoTopology(), {}, isl, std::move(opts));
}

message::LinkFrame Frame(std::string payload, std::uint16_t seq) {
  // value() throws, and so fails the test, for a refused payload.
  return message::BuildFrame(std::move(payload), "GAC-CN-BJ", "", seq).value();
}

// The payloads currently in the inbox, taken out in order.
std::vector<std::string> Drain(Gateway& gw) {
  std::vector<std::string> out;
  // With a context that has already ended, Receive still hands out frames that are waiting but
  // fails on an empty inbox instead of blocking, which ends the loop.
  auto done = ctx::Background().WithCancel();
  done.Cancel();
  while (auto f = gw.Receive(done)) out.push_back(f->Payload);
  return out;
}

TEST(Gateway, DeliversIntoTheInbox) {
  auto gw = FastGateway();
  auto f = Frame("p1", 1);
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  EXPECT_EQ(f.DestID, "PRIMARY");  // the caller's frame names the area now
  auto got = gw->Receive(ctx::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, f);
  // Two relay hops, over the relay's links and not the router's.
  EXPECT_EQ(vantri::testing::Must(gw->ISL->LinkFor("SAT-0")).Counters().Sent, 1);
  EXPECT_EQ(vantri::testing::Must(gw->ISL->LinkFor("PRIMARY")).Counters().Sent, 1);
  EXPECT_EQ(vantri::testing::Must(gw->Router->LinkFor("SAT-0")).Counters().Seq, 0u);

  // An empty area keeps the frame's own destination.
  auto g = Frame("p2", 2);
  // The destination is set on the frame after it was built, and the empty dest_area below must not
  // overwrite it.
  g.DestID = "REG-EU";
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &g, ""));
  EXPECT_EQ(vantri::testing::Must(gw->Receive(ctx::Background())).DestID, "REG-EU");

  EXPECT_EQ(::vantri::testing::MustFail(gw->SendFrame(ctx::Background(), nullptr, "PRIMARY"))->Error(), "sspm: 帧为 nil");
}

// The inbox moves to another gateway in order; with no room there, the
// move ends with its context.
TEST(Gateway, InboxMovesToAnotherGateway) {
  auto from = FastGateway(), to = FastGateway();
  for (std::uint16_t seq = 1; seq <= 3; ++seq) {
    auto f = Frame("p" + std::to_string(seq), seq);
    ASSERT_TRUE(from->SendFrame(ctx::Background(), &f, "PRIMARY"));
  }
  // TakeInbox empties the first gateway before the second one is filled, so no frame is in both.
  EXPECT_TRUE(to->AdoptInbox(ctx::Background(), from->TakeInbox()));
  EXPECT_TRUE(Drain(*from).empty());
  EXPECT_EQ(Drain(*to), (std::vector<std::string>{"p1", "p2", "p3"}));

  // One frame more than the 64 places. All 65 are identical, yet 64 get in, because AdoptInbox
  // does not pass through the duplicate filter; the last waits for room until the 20 ms are over.
  std::vector<message::LinkFrame> too_many(gatewayInboxBuffer + 1, Frame("x", 9));
  EXPECT_FALSE(to->AdoptInbox(ctx::Background().WithTimeout(milliseconds(20)), std::move(too_many)));
  EXPECT_EQ(Drain(*to).size(), gatewayInboxBuffer);
}

TEST(Gateway, RepairsAFrameThatFailsVerification) {
  auto gw = FastGateway();
  for (int broken = 0; broken < 2; ++broken) {
    auto f = Frame("payload", static_cast<std::uint16_t>(10 + broken));
    // The first round flips one bit of the CRC, the second claims a length of 3 for a payload of 7
    // bytes. Each round has its own sequence number, and both frames must arrive with the correct
    // values.
    if (broken == 0) f.CRC ^= 1;
    else f.PayloadLen = 3;
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "REG-CN"));
    auto got = gw->Receive(ctx::Background());
    ASSERT_TRUE(got);
    EXPECT_TRUE(message::VerifyFrame(&*got));
    EXPECT_EQ(got->CRC, message::CRC32("payload"));
    EXPECT_EQ(got->PayloadLen, 7);
    EXPECT_EQ(got->FrameSeq, 10 + broken);
    EXPECT_EQ(got->DestID, "REG-CN");
  }
}

// Only a frame for an area marked offline is cached; a routing failure goes straight back to the
// caller.
TEST(Gateway, NoRouteCachesNothing) {
  auto gw = FastGateway();
  auto f = Frame("p", 1);
  Status st = gw->SendFrame(ctx::Background(), &f, "MARS");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoRoute));
  EXPECT_EQ(gw->PendingCount("MARS"), 0);
}

TEST(Gateway, OfflineAreaCachesAndResendsInOrder) {
  auto gw = FastGateway();
  gw->SetLinkOffline("PRIMARY", true);
  for (int i = 1; i <= 2; ++i) {
    auto f = Frame("p" + std::to_string(i), static_cast<std::uint16_t>(i));
    Status st = gw->SendFrame(ctx::Background(), &f, "PRIMARY");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error()->Error(), "sspm: 链路离线: 区域 \"PRIMARY\" 链路离线，帧已缓存待恢复后补发");
    EXPECT_TRUE(Is(st.error(), ErrLinkDown));
  }
  // Both frames count as cached even though SendFrame returned an error for each, so a caller that
  // sends them again would cache them twice.
  EXPECT_EQ(gw->PendingCount("PRIMARY"), 2);
  EXPECT_EQ(gw->PendingCount("REG-CN"), 0);
  EXPECT_TRUE(Drain(*gw).empty());

  // Other areas are not affected.
  auto other = Frame("eu", 9);
  // The offline mark is looked up by destination, so this frame goes through while PRIMARY is
  // still down.
  EXPECT_TRUE(gw->SendFrame(ctx::Background(), &other, "REG-EU"));
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"eu"});

  gw->SetLinkOffline("PRIMARY", false);
  EXPECT_EQ(gw->PendingCount("PRIMARY"), 0);
  // The resend runs inside SetLinkOffline, so both frames are in the inbox by the time it returns.
  EXPECT_EQ(Drain(*gw), (std::vector<std::string>{"p1", "p2"}));
}

TEST(Gateway, OfflineAreaOutsideTheTopologyKeepsItsFrames) {
  auto gw = FastGateway();
  gw->SetLinkOffline("MARS", true);
  auto f = Frame("p", 1);
  // SendFrame looks at the offline mark before any routing, so an area the topology does not know
  // is cached like any other.
  EXPECT_TRUE(Is(::vantri::testing::MustFail(gw->SendFrame(ctx::Background(), &f, "MARS")), ErrLinkDown));
  gw->SetLinkOffline("MARS", false);  // the resend finds no route: cached again
  EXPECT_EQ(gw->PendingCount("MARS"), 1);
}

TEST(Gateway, EndedContext) {
  auto gw = FastGateway();
  auto c = ctx::Background().WithCancel();
  c.Cancel();
  auto f = Frame("p", 1);
  // The context's own error comes back unchanged here, whereas Receive further down reports an
  // ended context as ErrTimeout.
  EXPECT_EQ(::vantri::testing::MustFail(gw->SendFrame(c, &f, "PRIMARY")), ctx::ErrCanceled());
  gw->SetLinkOffline("REG-CN", true);
  // Caching needs no wait, so an ended context does not prevent it and the frame is kept.
  EXPECT_TRUE(Is(::vantri::testing::MustFail(gw->SendFrame(c, &f, "REG-CN")), ErrLinkDown));
  EXPECT_EQ(gw->PendingCount("REG-CN"), 1);
  auto r = gw->Receive(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTimeout);
}

TEST(Gateway, DuplicateIsRelayedButNotDelivered) {
  auto gw = FastGateway();
  auto f = Frame("same", 5);
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  // The duplicate check sits behind the relay, so the second copy crosses the hops and is counted
  // there, and is dropped only before the inbox.
  EXPECT_EQ(vantri::testing::Must(gw->ISL->LinkFor("PRIMARY")).Counters().Sent, 2);
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"same"});

  // Same source and sequence with another payload is a new frame.
  auto g = Frame("other", 5);
  // The key joins the sequence with the SM3 of the payload, so 5 with "other" differs from 5 with
  // "same".
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &g, "PRIMARY"));
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"other"});
}

TEST(Gateway, SequenceWrapIsNoDuplicate) {
  auto gw = FastGateway();
  // Two frames beyond a full turn: frame 65536 has sequence 0, and frame 65537 has sequence 1
  // again, like the first. Their payloads differ, so both must be delivered.
  constexpr int kFrames = 65536 + 2;
  int delivered = 0;
  for (int i = 1; i <= kFrames; ++i) {
    // seq wraps from 65535 to 0, as a client's 16-bit counter does
    auto f = Frame("payment-" + std::to_string(i), static_cast<std::uint16_t>(i));
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY")) << i;
    // Taking each frame out at once keeps the 64-place inbox from filling up.
    auto got = gw->Receive(ctx::Background().WithCancel());
    ASSERT_TRUE(got) << "frame " << i << " was taken for a duplicate";
    ASSERT_EQ(got->Payload, f.Payload);
    ++delivered;
  }
  EXPECT_EQ(delivered, kFrames);
}

TEST(Gateway, DuplicateFilterKeepsTheRecentKeysOfEachSource) {
  auto gw = FastGateway();
  // 65636 deliveries against a window of 65536: the keys of frames 1 to 100 are pushed out, and
  // those of 101 to 65636 remain.
  constexpr int kFrames = 65536 + 100;
  for (int i = 1; i <= kFrames; ++i) {
    auto f = Frame("payment-" + std::to_string(i), static_cast<std::uint16_t>(i));
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY")) << i;
    ASSERT_TRUE(gw->Receive(ctx::Background().WithCancel())) << i;
  }
  EXPECT_EQ(gw->RememberedKeys(), gatewayDedupWindow);
  // The last full turn of the sequence is still known: sent again, nothing
  // is delivered.
  for (int i : {kFrames, kFrames - 65535}) {
    // Tries both ends of the window, the newest frame 65636 and the oldest still known, 65636 -
    // 65535 = 101.
    auto again = Frame("payment-" + std::to_string(i), static_cast<std::uint16_t>(i));
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &again, "PRIMARY")) << i;
    EXPECT_TRUE(Drain(*gw).empty()) << i;
  }
  // Another source has a window of its own.
  auto other = message::BuildFrame("payment-1", "GAC-EU", "", 1).value();
  // Frame 1 of the first source has already left its window, but what counts here is the source:
  // the new one starts empty and adds exactly one key to the total.
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &other, "PRIMARY"));
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"payment-1"});
  EXPECT_EQ(gw->RememberedKeys(), gatewayDedupWindow + 1);
}

TEST(Gateway, UndeliveredFramesLeaveTheDuplicateFilterWhole) {
  auto gw = FastGateway();
  // The first loop fills the window exactly, so from then on each delivery removes one old key.
  // Frames that fail must not do so.
  const int full = static_cast<int>(gatewayDedupWindow);
  auto frame = [](int i) { return Frame("payment-" + std::to_string(i), static_cast<std::uint16_t>(i)); };
  for (int i = 1; i <= full; ++i) {
    auto f = frame(i);
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY")) << i;
    ASSERT_TRUE(gw->Receive(ctx::Background().WithCancel())) << i;
  }
  // The inbox fills up: the frames after it are not delivered.
  const int filled = full + static_cast<int>(gatewayInboxBuffer);
  // These 64 frames are delivered but not received, which brings the last one to 65536 + 64 =
  // 65600 and leaves no room.
  for (int i = full + 1; i <= filled; ++i) {
    auto f = frame(i);
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY")) << i;
  }
  for (int i = filled + 1; i <= filled + 3; ++i) {
    auto f = frame(i);
    // The relay succeeds, then the push waits for room until the 20 ms run out, and forward takes
    // the key back out of the filter.
    Status st = gw->SendFrame(ctx::Background().WithTimeout(milliseconds(20)), &f, "PRIMARY");
    ASSERT_FALSE(st) << i;
    EXPECT_EQ(st.error(), ErrTimeout);
  }
  EXPECT_EQ(Drain(*gw).size(), gatewayInboxBuffer);
  EXPECT_EQ(gw->RememberedKeys(), gatewayDedupWindow);
  // The oldest of the last full turn delivered is still a duplicate.
  const int oldest = filled - full + 1;
  for (int i : {oldest, oldest + 1, oldest + 2, filled}) {
    auto again = frame(i);
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &again, "PRIMARY")) << i;
    EXPECT_TRUE(Drain(*gw).empty()) << i;
  }
}

TEST(Gateway, RefusesAFrameWhosePayloadNoFrameCarries) {
  auto gw = FastGateway();
  auto f = Frame("x", 1);
  f.Payload = std::string(65536, 'x');
  // The CRC is made to match, so only the length is wrong: PayloadLen still says 1. The frame
  // therefore goes to be rebuilt, and 65536 bytes is one more than a 16-bit length can express.
  f.CRC = message::CRC32(f.Payload);
  auto st = gw->SendFrame(ctx::Background(), &f, "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), message::ErrFramePayloadTooLong)) << ErrorText(st.error());
  // The refusal comes before routing, so no link has seen the frame.
  EXPECT_EQ(vantri::testing::Must(gw->ISL->LinkFor("PRIMARY")).Counters().Sent, 0);
  EXPECT_TRUE(Drain(*gw).empty());
}

TEST(Gateway, LostFramesAreTriedThreeTimes) {
  std::vector<milliseconds> waits;
  // This loss rate makes each attempt fail at the first hop. The waiter records what it is asked
  // for and never cuts a wait short, so the retries run out by count.
  auto gw = FastGateway({.HopLossRate = 2}, {.Wait = [&](const ctx::Context&, milliseconds d) {
                                              waits.push_back(d);
                                              return true;
                                            }});
  auto f = Frame("p", 1);
  Status st = gw->SendFrame(ctx::Background(), &f, "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrLinkLost));
  auto hop = As<HopError>(st.error());
  ASSERT_NE(hop, nullptr);
  EXPECT_EQ(hop->HopIndex, 0);
  EXPECT_EQ(hop->HopNode, "SAT-0");
  // Three drops but two retransmissions, as the first attempt is not a retry. The drops are
  // counted on the relay's link, the retransmissions on the router's.
  EXPECT_EQ(vantri::testing::Must(gw->ISL->LinkFor("SAT-0")).Counters().Dropped, 3);
  EXPECT_EQ(vantri::testing::Must(gw->Router->LinkFor("SAT-0")).Counters().Retransmitted, 2);
  // Only the pauses between attempts appear; a frame lost at the hop asks for no latency wait.
  EXPECT_EQ(waits, std::vector<milliseconds>(2, gatewayRetryInterval));
  EXPECT_EQ(gw->PendingCount("PRIMARY"), 0);
}

TEST(Gateway, TimeoutInAHopIsNotRetried) {
  auto c = ctx::Background().WithCancel();
  // The context ends during the first hop's wait, which makes the waiter answer false. The hop
  // then fails with ErrTimeout, an error that ShouldRetransmit turns down.
  auto gw = FastGateway({}, {.Wait = [&](const ctx::Context& w, milliseconds) {
                               c.Cancel();
                               return !w.Done();
                             }});
  auto f = Frame("p", 1);
  Status st = gw->SendFrame(c, &f, "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTimeout));
  EXPECT_EQ(vantri::testing::Must(gw->Router->LinkFor("SAT-0")).Counters().Retransmitted, 0);
}

TEST(Gateway, FullInboxTimesOutAndTheFrameCanBeDeliveredLater) {
  auto gw = FastGateway();
  // Distinct payloads and sequences, so that each frame takes a place and none is filtered out as
  // a duplicate.
  for (int i = 0; i < static_cast<int>(gatewayInboxBuffer); ++i) {
    auto f = Frame("fill-" + std::to_string(i), static_cast<std::uint16_t>(i));
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  }
  auto f = Frame("late", 100);
  Status st = gw->SendFrame(ctx::Background().WithTimeout(milliseconds(20)), &f, "PRIMARY");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrTimeout);
  EXPECT_EQ(Drain(*gw).size(), gatewayInboxBuffer);
  // Not delivered, so sending it again is no duplicate.
  ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"late"});
}

TEST(Gateway, ResendHasADeadlineAndKeepsTheFrameOnExpiry) {
  // The resend waits for room in a full inbox until its deadline.
  auto gw = FastGateway({}, {.Wait = Instant(), .ResendTimeout = milliseconds(20)});
  // The inbox is filled while PRIMARY is still online; the resend then gets through the relay and
  // is stopped only by the missing room.
  for (int i = 0; i < static_cast<int>(gatewayInboxBuffer); ++i) {
    auto f = Frame("fill-" + std::to_string(i), static_cast<std::uint16_t>(i));
    ASSERT_TRUE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  }
  gw->SetLinkOffline("PRIMARY", true);
  auto f = Frame("cached", 100);
  ASSERT_FALSE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  gw->SetLinkOffline("PRIMARY", false);  // returns once the deadline has passed
  // The resend failed without an error to the caller, since SetLinkOffline returns nothing; the
  // pending count is the way to notice it.
  EXPECT_EQ(gw->PendingCount("PRIMARY"), 1);
  EXPECT_EQ(Drain(*gw).size(), gatewayInboxBuffer);

  // Another offline and online turn starts a new resend. Draining has made room, and the key was
  // withdrawn after the failed push, so the frame is not taken for a duplicate.
  gw->SetLinkOffline("PRIMARY", true);
  gw->SetLinkOffline("PRIMARY", false);
  EXPECT_EQ(gw->PendingCount("PRIMARY"), 0);
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"cached"});
}

TEST(Gateway, ResendDeadlineCutsAHopShort) {
  // Real waits of at least 400 ms per hop against a 5 ms deadline.
  auto gw = NewGateway(NewDemoTopology(), {}, {.MinLatencyMs = 400, .MaxLatencyMs = 500},
                       {.Wait = {}, .ResendTimeout = milliseconds(5)});
  // Caching happens before any hop, so the send below returns without a latency wait; only the
  // resend meets the 5 ms deadline.
  gw->SetLinkOffline("PRIMARY", true);
  auto f = Frame("p", 1);
  ASSERT_FALSE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  gw->SetLinkOffline("PRIMARY", false);
  EXPECT_EQ(gw->PendingCount("PRIMARY"), 1);
  // The deadline passed within the first hop, before that link counted the frame as sent.
  EXPECT_EQ(vantri::testing::Must(gw->ISL->LinkFor("SAT-0")).Counters().Sent, 0);
}

TEST(Gateway, ResendUsesTheFifteenSecondDeadline) {
  std::vector<std::optional<ctx::Context::Clock::time_point>> deadlines;
  // The waiter notes the deadline of the context it is given, which shows what limit the resend
  // runs under without waiting for it.
  auto gw = FastGateway({}, {.Wait = [&](const ctx::Context& c, milliseconds) {
                               deadlines.push_back(c.Deadline());
                               return true;
                             }});
  gw->SetLinkOffline("PRIMARY", true);
  auto f = Frame("p", 1);
  ASSERT_FALSE(gw->SendFrame(ctx::Background(), &f, "PRIMARY"));
  auto before = ctx::Context::Clock::now();
  gw->SetLinkOffline("PRIMARY", false);
  // One wait for each of the two relay hops; no retry pause is among them because the first
  // attempt succeeds.
  ASSERT_EQ(deadlines.size(), 2u);
  ASSERT_TRUE(deadlines[0]);
  // The deadline was set somewhere between the two clock readings, so it must lie between each of
  // them plus 15 seconds.
  EXPECT_GE(*deadlines[0], before + gatewayResendTimeout);
  EXPECT_LE(*deadlines[0], ctx::Context::Clock::now() + gatewayResendTimeout);
  EXPECT_EQ(Drain(*gw), std::vector<std::string>{"p"});
}

}  // namespace
}  // namespace vantri::pellory::sspm
