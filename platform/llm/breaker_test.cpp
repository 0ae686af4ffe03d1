/*
 * Drives the breaker and the rate limiter through a hand-moved clock, so cool-downs and refills
 * are checked to the millisecond without sleeping. Each test builds its own clock and objects and
 * shares no state with the others.
 */
#include "platform/llm/breaker.h"

#include <gtest/gtest.h>

#include "platform/llm/limiter.h"

namespace vantri::llm {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  SteadyClock::time_point now = SteadyClock::time_point{} + 1000h;
  NowFunc Func() {
    // The function holds a pointer to this clock, so the clock must outlive the object using it
    // and must not be moved. Changes to now are seen at the next call.
    return [this] { return now; };
  }
};

TEST(CircuitBreaker, OpensAfterThreeFailuresAndSuccessResets) {
  FakeClock clock;
  CircuitBreaker b(0, 0s, clock.Func());  // defaults: 3 and 30 s
  b.RecordFailure();
  b.RecordFailure();
  b.RecordSuccess();
  EXPECT_EQ(b.Failures(), 0);
  b.RecordFailure();
  b.RecordFailure();
  EXPECT_EQ(b.State(), CircuitClosed);
  EXPECT_TRUE(b.Allow());
  b.RecordFailure();
  EXPECT_EQ(b.State(), CircuitOpen);
  EXPECT_FALSE(b.Allow());

  clock.now += 30s;  // exactly at the end: still refused
  EXPECT_FALSE(b.Allow());
  clock.now += 1ms;
  EXPECT_EQ(b.State(), CircuitHalfOpen);  // reported before any call
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Allow());  // no limit on trial calls
  b.RecordFailure();       // one failure reopens at once
  EXPECT_EQ(b.State(), CircuitOpen);
  // Opening doesn't reset the count: the three failures that opened the breaker plus the one on
  // trial make 4.
  EXPECT_EQ(b.Failures(), 4);
  EXPECT_FALSE(b.Allow());

  clock.now += 31s;
  EXPECT_TRUE(b.Allow());
  b.RecordSuccess();
  EXPECT_EQ(b.State(), CircuitClosed);
  EXPECT_EQ(b.Failures(), 0);
}

TEST(CircuitBreaker, OpenBreakerStaysOpenOnReports) {
  FakeClock clock;
  CircuitBreaker b(1, 10s, clock.Func());
  b.RecordFailure();
  ASSERT_EQ(b.State(), CircuitOpen);
  b.RecordSuccess();
  EXPECT_EQ(b.State(), CircuitOpen);
  EXPECT_EQ(b.Failures(), 0);
  b.RecordFailure();
  EXPECT_EQ(b.Failures(), 1);
  clock.now += 5s;  // the cool-down was not restarted by the report
  EXPECT_FALSE(b.Allow());
  // 5 s + 6 s = 11 s after the first failure, past the 10 s cool-down. Had the second failure
  // restarted it, the call would still be refused.
  clock.now += 6s;
  EXPECT_TRUE(b.Allow());
}

TEST(RateLimiter, BurstThenRefill) {
  FakeClock clock;
  RateLimiter l(true, 60, clock.Func());
  EXPECT_TRUE(l.Enabled());
  EXPECT_EQ(l.Burst(), 60);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(l.Allow("p", "u1")) << i;
  EXPECT_FALSE(l.Allow("p", "u1"));
  // Separate buckets per caller and per provider.
  EXPECT_TRUE(l.Allow("p", "u2"));
  EXPECT_TRUE(l.Allow("q", "u1"));
  EXPECT_TRUE(l.Allow("p", ""));
  // At a rate of 60 one second earns exactly one call, so the second try below is refused.
  clock.now += 1s;
  EXPECT_TRUE(l.Allow("p", "u1"));
  EXPECT_FALSE(l.Allow("p", "u1"));
  clock.now += 10min;  // never above the burst
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(l.Allow("p", "u1"));
  EXPECT_FALSE(l.Allow("p", "u1"));
}

TEST(RateLimiter, BurstAndDisabledForms) {
  EXPECT_EQ(RateLimiter(true, 0.5).Burst(), 1);
  // The burst is the rate cut to a whole number, but at least 1, as 0.5 shows above.
  EXPECT_EQ(RateLimiter(true, 90.9).Burst(), 90);
  // Switched off, zero rate and null pointer must behave alike: not enabled, and no call refused.
  for (auto l : {NewRateLimiter(false, 60), NewRateLimiter(true, 0), std::shared_ptr<RateLimiter>()}) {
    EXPECT_FALSE(LimiterEnabled(l));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(LimiterAllow(l, "p", "u"));
  }
  RateLimiter one(true, 1);
  EXPECT_TRUE(one.Allow("p", "u"));
  EXPECT_FALSE(one.Allow("p", "u"));
}

}  // namespace
}  // namespace vantri::llm
