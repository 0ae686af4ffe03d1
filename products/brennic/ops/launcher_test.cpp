#include "products/brennic/ops/launcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "testing/poll.h"

namespace vantri::brennic::ops {
namespace {

using namespace std::chrono_literals;

TEST(LauncherTest, StopEndsTheChildWithSigterm) {
  Launcher l({}, "/bin/sleep", {"60"}, {.stop_grace = 5000ms});
  ASSERT_TRUE(l.Start());
  EXPECT_TRUE(l.IsRunning());
  auto again = l.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorText(again.error()), "子进程 /bin/sleep 已在运行");
  EXPECT_TRUE(l.Stop());
  EXPECT_FALSE(l.IsRunning());
}

TEST(LauncherTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  Launcher l({}, "/bin/sh", {"-c", "trap '' TERM; sleep 60"}, {.stop_grace = 300ms});
  ASSERT_TRUE(l.Start());
  // Let the shell install its trap.
  std::this_thread::sleep_for(200ms);
  auto st = l.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "子进程 /bin/sh 300ms 内未优雅退出，已强制终止");
  EXPECT_FALSE(l.IsRunning());
}

TEST(LauncherTest, WatchRestartsUntilTheCircuitOpens) {
  Launcher l({}, "/bin/true", {}, {.watch_period = 20ms, .crash_window = 60s, .restart_limit = 3});
  ASSERT_TRUE(l.Start());
  std::stop_source stop;
  std::jthread watcher([&] { l.Watch(stop.get_token()); });
  EXPECT_TRUE(vantri::testing::Eventually([&] { return l.CircuitOpen(); }, 20s));
  stop.request_stop();
}

}  // namespace
}  // namespace vantri::brennic::ops
