#include "products/brennic/ops/launcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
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

// Virtual size of this process in bytes (VmSize).
size_t virtualSize() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Each restart leaves no finished waiter behind: an unjoined thread keeps its
// stack mapped, a joined one hands it to the next.
TEST(LauncherTest, RestartsDoNotPileUpWaiters) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  size_t stack = 0;
  ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
  pthread_attr_destroy(&attr);
  constexpr int kRestarts = 20;
  Launcher l({}, "/bin/true", {});
  size_t before = 0;
  for (int i = 0; i < kRestarts + 1; ++i) {
    ASSERT_TRUE(l.Start());
    ASSERT_TRUE(vantri::testing::Eventually([&] { return !l.IsRunning(); }));
    if (i == 0) before = virtualSize();
  }
  EXPECT_LT(virtualSize() - before, kRestarts * stack / 2);
}

// The supervisor is killed: its child gets SIGTERM instead of serving on.
TEST(LauncherTest, ChildEndsWithItsSupervisor) {
  // This process adopts the orphaned child, so that it can see how it ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t supervisor = fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    Launcher l({}, "/bin/sleep", {"30"});
    if (!l.Start()) _exit(1);
    const pid_t pid = l.Pid();
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  // Killed before the child armed its death signal, the child would end by
  // its own check instead: wait until it runs the program.
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
    std::string argv0;
    std::getline(in, argv0, '\0');
    return argv0 == "/bin/sleep";
  }));
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  ASSERT_EQ(waitpid(supervisor, nullptr, 0), supervisor);
  int status = 0;
  const bool ended = vantri::testing::Eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the child outlived its supervisor";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A program that cannot be started is reported by Start.
TEST(LauncherTest, MissingProgramFailsToStart) {
  Launcher l({}, "/nonexistent/brennic", {"run"});
  auto st = l.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "启动子进程 /nonexistent/brennic 失败: No such file or directory");
  EXPECT_FALSE(l.IsRunning());
}

}  // namespace
}  // namespace vantri::brennic::ops
