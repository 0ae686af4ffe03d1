#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/confine/confine.h"
#include "testing/processes.h"

namespace vantri::confine {
namespace {

namespace fs = std::filesystem;

// The output of a command up to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class SetIdFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/setid-filter-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    workspace_ = root_ / "ws";
    fs::create_directories(workspace_);
    // The filter is the same with or without Landlock.
    if (LandlockABI() == 0) AllowUnconfined(true);
  }
  void TearDown() override {
    AllowUnconfined(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The script's output; the command must end well.
  std::string Run(const std::string& script) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto child = Start({.Script = script, .Workspace = workspace_.string(), .Output = p[1]});
    ::close(p[1]);
    std::string out = ReadAll(p[0]);
    ::close(p[0]);
    if (!child) {
      ADD_FAILURE() << ErrorText(child.error());
      return out;
    }
    if (!vantri::testing::Ends(child->Pid(), std::chrono::seconds(60))) {
      ADD_FAILURE() << "the command did not end";
      (void)::kill(child->Pid(), SIGKILL);
    }
    auto status = child->Wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << out;
    return out;
  }

  fs::path root_, workspace_;
};

#if defined(__x86_64__)
// Every call that gives a file its mode is refused a set-user-id or
// set-group-id bit (EPERM, and nothing made or changed), whether a 64-bit
// program makes it (the legacy open and creat too) or a 32-bit one (int
// 0x80, with the i386 numbers); the same calls without those bits work.
TEST_F(SetIdFilterTest, NoCallOfEitherWidthMakesASetIdFile) {
  const std::string tool = SETID_CALLS_TOOL;
  const int probe = std::system((tool + " 32 getpid").c_str());
  if (probe != 0) GTEST_SKIP() << "the kernel runs no 32-bit calls";
  fs::copy_file(tool, workspace_ / "calls");
  ASSERT_EQ(::chmod((workspace_ / "calls").c_str(), 0755), 0);

  struct Case {
    const char* call;
    const char* mode;
    const char* result;  // the error, and the file's mode after the call
  };
  // Those that change a mode start from a file of 0700.
  const std::vector<Case> cases = {
      {"chmod", "4700", "1 700"},     {"chmod", "2700", "1 700"},     {"chmod", "750", "0 750"},
      {"fchmod", "4700", "1 700"},    {"fchmod", "6700", "1 700"},    {"fchmod", "750", "0 750"},
      {"fchmodat", "4700", "1 700"},  {"fchmodat", "750", "0 750"},   {"fchmodat2", "4700", "1 700"},
      {"fchmodat2", "750", "0 750"},  {"open", "4700", "1 -"},        {"open", "700", "0 700"},
      {"openat", "4700", "1 -"},      {"openat", "2700", "1 -"},      {"openat", "700", "0 700"},
      {"creat", "4700", "1 -"},       {"creat", "2700", "1 -"},       {"creat", "700", "0 700"},
      {"mkdir", "2700", "1 -"},       {"mkdir", "700", "0 700"},      {"mkdirat", "2700", "1 -"},
      {"mkdirat", "700", "0 700"},    {"mknod", "4700", "1 -"},       {"mknod", "700", "0 700"},
      {"mknodat", "4700", "1 -"},     {"mknodat", "700", "0 700"},
  };
  std::string script = "umask 022\n", want;
  int n = 0;
  for (const char* width : {"64", "32"}) {
    for (const Case& c : cases) {
      const std::string label = fmt::format("{} {} {}", width, c.call, c.mode);
      script += fmt::format("printf '{}: '; ./calls {} {} f{} {}\n", label, width, c.call, n++, c.mode);
      want += fmt::format("{}: {}\n", label, c.result);
    }
  }
  // What the command saw; the workspace is cleared once it ends.
  script += "find . -perm /6000\n";
  EXPECT_EQ(Run(script), want);
}
#endif

}  // namespace
}  // namespace vantri::confine
