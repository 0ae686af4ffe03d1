#include "products/brennic/ops/launcher.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
  // Signed: the size may also shrink (the first waiter can still be mapped
  // when `before` is read).
  const auto grown = static_cast<int64_t>(virtualSize()) - static_cast<int64_t>(before);
  EXPECT_LT(grown, static_cast<int64_t>(kRestarts * stack / 2));
}

// The supervisor is killed: its child gets SIGTERM instead of serving on.
// The child notes the signal itself: while the supervisor dies, its waiter
// thread may still reap the child, so the child's status need not reach us.
TEST(LauncherTest, ChildEndsWithItsSupervisor) {
  char dir[] = "/tmp/launcher-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string note = std::string(dir) + "/note";
  auto noted = [&] {
    std::ifstream in(note);
    std::string word;
    std::getline(in, word);
    return word;
  };
  // This process adopts the orphaned child when its status does reach us.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t supervisor = fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    Launcher l({}, "/bin/sh",
               {"-c", "trap 'echo TERM > \"$0\"; exit 0' TERM; echo ready > \"$0\"; while :; do sleep 0.1; done",
                note});
    if (!l.Start()) _exit(1);
    const pid_t pid = l.Pid();
    if (write(fds[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    for (;;) pause();
  }
  close(fds[1]);
  pid_t child = -1;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(exited, 0);
  // Killed before the child set its trap, the child would end unnoticed.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return noted() == "ready"; }));
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  ASSERT_EQ(waitpid(supervisor, nullptr, 0), supervisor);
  const bool termed = vantri::testing::Eventually([&] { return noted() == "TERM"; });
  const std::string last = noted();
  const bool ended = vantri::testing::Eventually([&] {
    pollfd p{exited, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  });
  if (!ended) kill(child, SIGKILL);
  waitpid(child, nullptr, ended ? WNOHANG : 0);
  close(exited);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(termed) << "the child got no SIGTERM: " << last;
  EXPECT_TRUE(ended) << "the child outlived its supervisor";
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
