/*
 * Covers how endings and values pass between contexts: cancellation goes down and never up, values
 * are read from ancestors, and WithoutCancel cuts the first but keeps the second. The deadline
 * test depends on the timer thread, so it polls for the callback.
 */
#include "platform/ctx/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/poll.h"

namespace vantri::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto c = Background();
  // A root ignores Cancel(), so nothing changes below.
  c.Cancel();
  EXPECT_FALSE(c.Done());
  EXPECT_EQ(c.Err(), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = Background().WithCancel();
  // A context made only to carry a value takes part in cancellation too.
  auto child = parent.WithValue("k", std::string("v"));
  auto grandchild = child.WithCancel();
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(child.Done());
  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
}

TEST(Context, DeadlineFiresStopCallbacks) {
  auto c = Background().WithTimeout(20ms);
  std::atomic<bool> fired{false};
  std::stop_callback cb(c.StopToken(), [&] { fired = true; });
  auto child = c.WithCancel();
  // The 20 ms deadline must cut the 5 s sleep short.
  EXPECT_FALSE(c.Sleep(5s));
  // The callbacks run on the timer's thread and may still be running when
  // the sleeper wakes.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return fired.load(); }));
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded()));
  // The child copied the deadline when it was derived, so Err() reports it even if the parent's
  // stop has not reached the child yet.
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded()));
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  auto c = Background().WithValue(std::string(kUserID), std::string("u1"));
  // Two layers are added: the lookup of kUserID stops at the inner "u2", while kRoles is found one
  // layer up.
  auto d = c.WithValue(std::string(kRoles), std::vector<std::string>{"admin"}).WithValue(std::string(kUserID), std::string("u2"));
  EXPECT_EQ(c.StringValue(kUserID), "u1");
  EXPECT_EQ(d.StringValue(kUserID), "u2");
  ASSERT_NE(d.ValueAs<std::vector<std::string>>(kRoles), nullptr);
  EXPECT_EQ(d.ValueAs<std::vector<std::string>>(kRoles)->at(0), "admin");
  EXPECT_EQ(c.Value(kRoles), nullptr);
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto c = Background().WithCancel().WithValue("k", std::string("v"));
  auto detached = c.WithoutCancel();
  c.Cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.StringValue("k"), "v");
}

}  // namespace
}  // namespace vantri::ctx
