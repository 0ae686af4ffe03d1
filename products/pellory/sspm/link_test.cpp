/*
 * Pins down the link's settings, draws, counters and failures, and the generator beneath them.
 * Most tests replace the wait with a function that returns at once, so latencies are still drawn
 * and counted but not slept. Because links start from a fixed seed, checks on random outcomes give
 * the same result on every run.
 */
#include "products/pellory/sspm/link.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "products/pellory/sspm/relay.h"
#include "testing/must.h"

namespace vantri::pellory::sspm {
namespace {

using std::chrono::milliseconds;

// Passes every wait at once, so that tests do not sleep.
Waiter Instant() {
  // An ended context must still count as a failed wait, as it does with a real sleep, or Transmit
  // would report a delivery.
  return [](const ctx::Context& c, milliseconds) { return !c.Done(); };
}

// A missing bound gets its own default before the order is checked: {0, 10} becomes {20, 10} and
// is then swapped to 10..20.
TEST(Link, NewLinkNormalises) {
  struct Case {
    LinkConfig in;
    int min, max;
    double loss;
  };
  for (const auto& c : std::initializer_list<Case>{
           {{0, 0, 0.2, false}, 20, 50, 0.2},
           {{-3, -1, 0, false}, 20, 50, 0},
           {{1, 1000, 0, false}, 5, 500, 0},
           {{300, 100, 0, false}, 100, 300, 0},
           {{0, 10, 0, false}, 10, 20, 0},
           {{40, 40, -0.5, false}, 40, 40, 0},
           {{40, 40, 7, true}, 40, 40, 1},
       }) {
    LinkConfig got = NewLink(c.in)->Config();
    EXPECT_EQ(got.MinLatencyMs, c.min) << c.in.MinLatencyMs << " " << c.in.MaxLatencyMs;
    EXPECT_EQ(got.MaxLatencyMs, c.max) << c.in.MinLatencyMs << " " << c.in.MaxLatencyMs;
    EXPECT_EQ(got.LossRate, c.loss);
    EXPECT_EQ(got.Offline, c.in.Offline);
  }
}

// Losses and latencies go into one list per link, so a loss at a different position shows up as a
// mismatch, as does a different latency.
TEST(Link, SameSettingsReplayTheSameDraws) {
  const LinkConfig cfg{5, 500, 0.3, false};
  auto a = NewLink(cfg, Instant());
  auto b = NewLink(cfg, Instant());
  const auto frame = message::BuildFrame("x", "s", "d", 1).value();
  std::vector<std::string> ra, rb;
  std::set<int> latencies;
  for (int i = 0; i < 200; ++i) {
    auto x = a->Transmit(ctx::Background(), &frame);
    auto y = b->Transmit(ctx::Background(), &frame);
    ra.push_back(x ? std::to_string(x->LatencyMs) : ErrorText(x.error()));
    rb.push_back(y ? std::to_string(y->LatencyMs) : ErrorText(y.error()));
    if (x) {
      EXPECT_GE(x->LatencyMs, 5);
      EXPECT_LE(x->LatencyMs, 500);
      latencies.insert(x->LatencyMs);
    }
  }
  EXPECT_EQ(ra, rb);
  // The draws vary: both outcomes and many latencies occur.
  EXPECT_GT(latencies.size(), 50u);
  // At a loss rate of 0.3 about 60 of the 200 frames drop and 140 arrive, so both limits leave
  // wide room.
  EXPECT_GT(a->Counters().Dropped, 20);
  EXPECT_GT(a->Counters().Sent, 100);
}

TEST(Link, TransmitCountsAndNumbers) {
  std::vector<milliseconds> waits;
  // Equal bounds pin the latency at 30 ms, which makes the sum after three frames exactly 90.
  auto link = NewLink({30, 30, 0, false}, [&](const ctx::Context&, milliseconds d) {
    waits.push_back(d);
    return true;
  });
  const auto frame = message::BuildFrame("x", "s", "d", 1).value();
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto r = link->Transmit(ctx::Background(), &frame);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->Frame, &frame);
    EXPECT_EQ(r->LatencyMs, 30);
    EXPECT_EQ(r->Sequence, i);
  }
  EXPECT_EQ(waits, std::vector<milliseconds>(3, milliseconds(30)));
  LinkCounters n = link->Counters();
  EXPECT_EQ(n.Sent, 3);
  EXPECT_EQ(n.LatencySumMs, 90);
  EXPECT_EQ(n.Seq, 3u);
  EXPECT_EQ(n.Dropped, 0);
}

TEST(Link, Failures) {
  const auto frame = message::BuildFrame("x", "s", "d", 1).value();

  auto offline = NewLink({0, 0, 0, true}, Instant());
  auto r = offline->Transmit(ctx::Background(), &frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrLinkDown);
  // The offline check comes before the loss test and the numbering, so a refused frame leaves the
  // sequence untouched.
  EXPECT_EQ(offline->Counters().Seq, 0u);

  auto lossy = NewLink({0, 0, 1, false}, Instant());
  for (int i = 0; i < 5; ++i) {
    r = lossy->Transmit(ctx::Background(), &frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ErrLinkLost);
  }
  EXPECT_EQ(lossy->Counters().Dropped, 5);
  // A lost frame counts as dropped but takes no number; the sequence covers only frames that
  // passed the loss test.
  EXPECT_EQ(lossy->Counters().Seq, 0u);

  // An ended context draws nothing: the next draw is a fresh link's first.
  auto c = ctx::Background().WithCancel();
  c.Cancel();
  auto link = NewLink({5, 500, 0, false}, Instant());
  r = link->Transmit(c, &frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTimeout);
  auto fresh = NewLink({5, 500, 0, false}, Instant());
  // With 496 possible latencies, a generator that had moved on by a draw would be unlikely to
  // match by chance.
  EXPECT_EQ(vantri::testing::Must(link->Transmit(ctx::Background(), &frame)).LatencyMs,
            vantri::testing::Must(fresh->Transmit(ctx::Background(), &frame)).LatencyMs);
}

// Sent and LatencySumMs change only after a full wait, so Seq can run ahead of Sent.
TEST(Link, EndDuringTheWaitUsesTheSequence) {
  const auto frame = message::BuildFrame("x", "s", "d", 1).value();
  auto c = ctx::Background().WithCancel();
  // The context ends while the frame is in flight.
  auto link = NewLink({400, 500, 0, false}, [&](const ctx::Context& w, milliseconds d) {
    // Cancelling here, past Transmit's entry check, makes the failure come from the wait itself.
    // Since w is the context given to Transmit, Sleep ends early instead of lasting 400 ms or
    // more.
    c.Cancel();
    return w.Sleep(d);
  });
  auto r = link->Transmit(c, &frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrTimeout);
  LinkCounters n = link->Counters();
  EXPECT_EQ(n.Seq, 1u);
  EXPECT_EQ(n.Sent, 0);
  EXPECT_EQ(n.LatencySumMs, 0);
}

TEST(Link, ShouldRetransmit) {
  auto link = NewLink({});
  struct Case {
    Error err;
    bool want;
  };
  // The HopError cases have the shape that ISL::Send returns, so its error can be passed in
  // without unwrapping.
  for (const auto& c : std::initializer_list<Case>{
           {nullptr, false},
           {ErrLinkLost, true},
           {ErrLinkDown, true},
           {std::make_shared<HopError>(1, "SAT-0", ErrLinkLost), true},
           {ErrTimeout, false},
           {std::make_shared<HopError>(0, "SAT-0", ErrTimeout), false},
           {NewError("sspm: 传输丢包"), false},  // same text, another error
       }) {
    EXPECT_EQ(link->ShouldRetransmit(c.err), c.want) << ErrorText(c.err);
  }
  // Asking does not count as retrying: the true answers above leave the counter at zero, and only
  // these two calls move it.
  link->NoteRetransmit();
  link->NoteRetransmit();
  EXPECT_EQ(link->Counters().Retransmitted, 2);
}

TEST(Rand, StableAndInRange) {
  Rand a(42), b(42);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.Next(), b.Next());
  Rand r(7);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t v = r.Below(5);
    ASSERT_LT(v, 5u);
    seen.insert(v);
    double f = r.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  // A thousand draws over five values leave practically no chance of missing one, so a gap would
  // point to a fault in Below.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(r.Below(0), 0u);
  EXPECT_EQ(r.Below(1), 0u);
}

}  // namespace
}  // namespace vantri::pellory::sspm
