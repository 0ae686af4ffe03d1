/*
 * Runs the probes against real local things: a fake HTTP target, loopback sockets, shell commands
 * in a temporary folder and paths under /tmp. Probe parses a JSON text and hands it to RunProbe,
 * so cases that use it cover the reading of settings too; the exec fixture and the file cases
 * mostly call their probe function directly. Errors worded by the probe itself are compared whole,
 * while those that end in a system or library message are compared by prefix.
 */
#include "products/dorvane/monitoring/probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/confine/redact.h"
#include "testing/fake_target.h"
#include "testing/loopback.h"
#include "testing/processes.h"

namespace vantri::dorvane::monitoring {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A text that does not parse is reported but does not stop the test; the caller goes on with an
// empty config.
JSON Config(const std::string& text) {
  auto j = JSON::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : JSON{};
}

// The background context is not cancelled here, so only the time-out can cut a probe short.
ProbeResult Probe(const std::string& type, const std::string& config, Timeout timeout = 2s,
                const ProbeOptions& options = {}) {
  return RunProbe(ctx::Background(), type, Config(config), timeout, options);
}

TEST(RunProbeTest, ConfigAndTypeFaultsAreResultsWithoutTime) {
  struct Case {
    std::string type, config, error;
  };
  // The type is matched exactly, so "HTTP" is unknown. An absent port and "x1" both print 0,
  // because toInt gives 0 for either, while 70000 is read correctly and refused for being above
  // 65535. A value of the wrong JSON kind, such as a list as the command, counts as missing.
  const std::vector<Case> cases = {
      {"http", "{}", "http 探测缺少 url"},
      {"http", R"({"url": 8080})", "http 探测缺少 url"},
      {"HTTP", R"({"url": "http://127.0.0.1:1/"})", "未知检查类型: HTTP"},
      {"ping", "", "未知检查类型: ping"},
      {"tcp", R"({"port": 80})", "tcp 探测缺少 host"},
      {"tcp", R"({"host": "127.0.0.1"})", "tcp 探测 port 非法: 0"},
      {"tcp", R"({"host": "127.0.0.1", "port": 0})", "tcp 探测 port 非法: 0"},
      {"tcp", R"({"host": "127.0.0.1", "port": 70000})", "tcp 探测 port 非法: 70000"},
      {"tcp", R"({"host": "127.0.0.1", "port": "x1"})", "tcp 探测 port 非法: 0"},
      {"exec", R"({"command": ["true"]})", "exec 探测缺少 command"},
      {"file", "null", "file 探测缺少 path"},
  };
  for (const auto& tc : cases) {
    auto r = Probe(tc.type, tc.config);
    EXPECT_FALSE(r.OK) << tc.type << " " << tc.config;
    EXPECT_EQ(r.Error, tc.error) << tc.type << " " << tc.config;
    EXPECT_EQ(r.StatusCode, 0);
    EXPECT_EQ(r.ResponseTimeMs, 0);
  }
  // A list is valid JSON but not an object of settings, so it is reported as a parse failure; the
  // detail after the prefix is left open.
  auto list = Probe("http", "[1]");
  EXPECT_FALSE(list.OK);
  EXPECT_TRUE(list.Error.starts_with("解析 CheckConfig JSON 失败: ")) << list.Error;
}

TEST(RunProbeTest, HTTPStatusIsComparedOnlyWhenExpected) {
  testing::FakeTarget target;
  ASSERT_TRUE(target.Start());
  const std::string url = target.URL("/healthz");
  target.SetStatus(500);
  // With no expect_status the expectation is 0, and only values above 0 are compared, so even a
  // 500 is OK.
  auto any = Probe("http", R"({"url": ")" + url + R"("})");
  EXPECT_TRUE(any.OK) << any.Error;
  EXPECT_EQ(any.StatusCode, 500);

  target.SetStatus(503);
  // A mismatch still keeps the status received, so the result shows what the service answered.
  auto wrong = Probe("http", R"({"url": ")" + url + R"(", "expect_status": 200})");
  EXPECT_FALSE(wrong.OK);
  EXPECT_EQ(wrong.StatusCode, 503);
  EXPECT_EQ(wrong.Error, "状态码不符: 期望 200, 实际 503");

  target.SetStatus(204);
  // The expectation may also be a quoted number, since toInt reads whole decimal texts.
  EXPECT_TRUE(Probe("http", R"({"url": ")" + url + R"(", "expect_status": "204"})").OK);
  target.SetStatus(418);
  // true counts as no expectation.
  EXPECT_TRUE(Probe("http", R"({"url": ")" + url + R"(", "expect_status": true})").OK);

  // The redirect's target is the answer compared and kept.
  target.SetStatus(200);
  auto moved = Probe("http", R"({"url": ")" + target.URL("/redirect") + R"(", "expect_status": 200})");
  EXPECT_TRUE(moved.OK) << moved.Error;
  EXPECT_EQ(moved.StatusCode, 200);
  // Four direct requests, then the redirect and the request it leads to, make six.
  EXPECT_GE(target.Hits(), 6);
}

TEST(RunProbeTest, HTTPTransportFailuresKeepNoStatus) {
  // Opening a listener and closing it again yields a port that was free a moment ago, so a
  // connection to it is refused.
  const testing::Listener closed = testing::ListenOnLoopback();
  ASSERT_GE(closed.fd, 0);
  const int port = closed.port;
  ::close(closed.fd);
  auto refused = Probe("http", R"({"url": "http://127.0.0.1:)" + std::to_string(port) + R"(/"})");
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.StatusCode, 0);
  EXPECT_TRUE(refused.Error.starts_with("HTTP 探测失败: ")) << refused.Error;

  // This fails while the request is being built, before any connection, hence the other prefix.
  auto bad = Probe("http", R"({"url": "not a url"})");
  EXPECT_TRUE(bad.Error.starts_with("构造 HTTP 请求失败: ")) << bad.Error;
}

TEST(RunProbeTest, TCPConnectsAndNamesTheAddressItDialled) {
  const testing::Listener open = testing::ListenOnLoopback();
  ASSERT_GE(open.fd, 0);
  // The port is sent as text here and as a number below; both forms are accepted. Nobody calls
  // accept: the kernel completes the handshake for a listening socket.
  auto ok = Probe("tcp", R"({"host": "127.0.0.1", "port": ")" + std::to_string(open.port) + R"("})");
  EXPECT_TRUE(ok.OK) << ok.Error;
  EXPECT_EQ(ok.StatusCode, 0);
  ::close(open.fd);

  auto refused = Probe("tcp", R"({"host": "127.0.0.1", "port": )" + std::to_string(open.port) + "}");
  EXPECT_FALSE(refused.OK);
  EXPECT_TRUE(refused.Error.starts_with("TCP 探测失败: ")) << refused.Error;
  // An IPv6 host goes in brackets.
  auto v6 = Probe("tcp", R"({"host": "::1", "port": )" + std::to_string(open.port) + "}");
  EXPECT_FALSE(v6.OK);
  // Without the brackets the port could not be told from the last group of the address.
  EXPECT_NE(v6.Error.find("[::1]:" + std::to_string(open.port)), std::string::npos) << v6.Error;
}

// Gives each test a temporary folder of its own. ExecDir lies below it and does not exist at the
// start, so the probe has to make it.
class ExecProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/exec-probe.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    options.ExecDir = (dir / "work").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  ProbeResult Exec(const std::string& command, Timeout timeout = 5s) {
    return ProbeExec(ctx::Background(), command, timeout, options);
  }

  fs::path dir;
  ProbeOptions options;
};

TEST_F(ExecProbeTest, ExitStatusDecides) {
  EXPECT_TRUE(Exec("true").OK);
  auto failed = Exec("exit 3");
  EXPECT_FALSE(failed.OK);
  EXPECT_EQ(failed.Error, "exec 探测失败: exit status 3");
}

TEST_F(ExecProbeTest, RunsInAFolderOfItsOwnWithoutTheProgramsSecrets) {
  ::setenv("PROBE_TEST_TOKEN", "s3cret", 1);
  ::setenv("PROBE_TEST_PLAIN", "seen", 1);
  // The command runs in work/run-..., so ../../config.yaml names this file and .. would list
  // older-run. Both must be there, or the command's failed reads would prove nothing.
  std::ofstream(dir / "config.yaml") << "secret_key: k\n";
  fs::create_directories(dir / "work" / "older-run");
  // pwd -P prints the path with links resolved, so the expected prefix has to be resolved as well.
  const std::string work = fs::canonical(dir).string() + "/work/run-";
  // The steps are joined by &&, so one variable seen, one file read or one listing that works
  // makes the exit status non-zero and the probe fail.
  auto r = Exec(R"x(test -z "$PROBE_TEST_TOKEN" && test -z "$PROBE_TEST_PLAIN" && ! cat ../../config.yaml &&)x"
                R"x( ! ls .. && ! cat /proc/$PPID/environ && case "$(pwd -P)" in )x" + work + "*) true;; *) false;; esac");
  EXPECT_TRUE(r.OK) << r.Error;
  ::unsetenv("PROBE_TEST_TOKEN");
  ::unsetenv("PROBE_TEST_PLAIN");
  // The run's folder went with it.
  size_t left = 0;
  // Each entry adds 0 or 1; older-run was put there by the test and is not counted.
  for (const auto& e : fs::directory_iterator(dir / "work")) left += e.path().filename() != "older-run";
  EXPECT_EQ(left, 0u);
}

// An exec check can make no set-user-id or set-group-id file, even while
// it runs: the same confinement as a pipeline step.
TEST_F(ExecProbeTest, ACheckMakesNoSetIdFile) {
  // The commands before the last are separated by semicolons, so a refused chmod does not end the
  // run. Only the final test decides: -perm /6000 matches an entry with either bit, 4000 or 2000,
  // and the check passes when find prints nothing.
  auto r = Exec("cp /bin/cat c; chmod 4755 c; mkdir d; chmod 2755 d; cp /bin/cat \"$TMPDIR/t\"; chmod 6755 \"$TMPDIR/t\";"
                " test -z \"$(find . \"$TMPDIR\" -perm /6000)\"");
  EXPECT_TRUE(r.OK) << r.Error;
}

TEST_F(ExecProbeTest, ErrorsNeverHoldTheProgramsSecretValues) {
  confine::AddSecret("check-secret-value-71");
  // Names under .invalid never resolve, so the probe fails with the host name, and thus the
  // secret, as a likely part of its message.
  auto r = Probe("http", R"({"url":"http://check-secret-value-71.invalid/"})");
  confine::ClearSecretsForTest();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error.find("check-secret-value-71"), std::string::npos) << r.Error;
  // The mask must be present, which shows that the value was replaced and not merely absent from
  // the text.
  EXPECT_NE(r.Error.find("****"), std::string::npos) << r.Error;
}

// The host's id of a process whose command line is exactly `line`, or 0:
// a command's own ids (its `$!`) count in a namespace of its own.
pid_t FindProcess(const std::string& line) {
  // The listed command line has a space after its last argument, so one is added before comparing.
  for (const auto& p : testing::Processes())
    if (p.cmdline == line + " ") return p.pid;
  return 0;
}

// The unusual 30.73 keeps the search from matching some other sleep. The shell waits for its
// background child, so both are alive when the one-second deadline comes.
TEST_F(ExecProbeTest, TheDeadlineKillsTheWholeGroup) {
  // The background sleep is found by its command line while it runs.
  std::atomic<bool> done{false};
  ProbeResult r;
  // Exec blocks until the deadline, so it runs on a thread while this one looks for the child. The
  // result is read only after join, which makes the write to it visible here.
  std::thread probe([&] {
    r = Exec("sleep 30.73 & wait", 1s);
    done = true;
  });
  pid_t child = 0;
  // Ends when the child is found or the probe has returned; in the second case child may still be
  // 0, which is reported below.
  while (!done && child == 0) {
    child = FindProcess("sleep 30.73");
    ::usleep(1000);
  }
  probe.join();
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("exec 探测失败: ")) << r.Error;
  ASSERT_GT(child, 0) << "the command's pid was never seen";
  // The background sleep went with its shell's group: no such process, or
  // a dead one its new parent has not reaped yet.
  auto dead = [](pid_t pid) {
    // Signal 0 is not delivered; it only asks whether the process exists.
    if (::kill(pid, 0) != 0) return true;
    const auto stat = testing::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    // "<pid> (<comm>) <state> ...": the state follows the last ')'.
    const auto rp = stat->rfind(')');
    // In "12 (sleep) Z 1" the last ')' is at index 9 and the state at 11, two further on.
    return rp != std::string::npos && rp + 2 < stat->size() && (*stat)[rp + 2] == 'Z';
  };
  bool gone = false;
  // Waits up to 100 times 20 ms, about two seconds, for the process to disappear.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead(child);
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone) << "pid " << child << " outlived the probe";
}

TEST(FileProbeTest, PresenceAndAnEndedContext) {
  EXPECT_TRUE(ProbeFile(ctx::Background(), "/tmp", 1s).OK);
  auto missing = ProbeFile(ctx::Background(), "/tmp/no-such-entry-of-a-probe", 1s);
  EXPECT_FALSE(missing.OK);
  EXPECT_TRUE(missing.Error.starts_with("file 探测失败: ")) << missing.Error;

  // The path exists, so the failure can only come from the context, which is cancelled before the
  // probe starts.
  auto ended = ctx::Background().WithCancel();
  ended.Cancel();
  auto cancelled = ProbeFile(ended, "/tmp", 1s);
  EXPECT_FALSE(cancelled.OK);
  EXPECT_TRUE(cancelled.Error.starts_with("file 探测上下文取消: ")) << cancelled.Error;
}

TEST(ProbeValuesTest, ToIntAndTimeOuts) {
  struct Case {
    std::string json;
    int64_t want;
  };
  // Fractions are cut toward zero, so -3.7 gives -3 and not -4. A space inside a text makes it no
  // number, and 1e30 is beyond the int64_t limit of about 9.2e18.
  const std::vector<Case> cases = {{"null", 0},      {"8080", 8080},  {"8080.9", 8080}, {"-3.7", -3},
                                   {"\"+42\"", 42},  {"\"-7\"", -7},  {"\"4 2\"", 0},   {"\"\"", 0},
                                   {"true", 0},      {"[1]", 0},      {"{}", 0},        {"1e30", INT64_MIN}};
  for (const auto& tc : cases) {
    auto v = json::ParseExact(tc.json, true);
    ASSERT_TRUE(v) << tc.json;
    EXPECT_EQ(toInt(&*v), tc.want) << tc.json;
  }
  EXPECT_EQ(toInt(nullptr), 0);
  EXPECT_EQ(normalizeTimeout(0ms), 5s);
  EXPECT_EQ(normalizeTimeout(-1ms), 5s);
  EXPECT_EQ(normalizeTimeout(250ms), 250ms);
}

}  // namespace
}  // namespace vantri::dorvane::monitoring
