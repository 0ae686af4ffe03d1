/*
 * Drives a real ShellRunner in a temporary folder and checks exit codes, logs, confinement, the
 * ways a step ends, and which files count as artifacts. The fixture puts the log base two levels
 * below its root, so run 1 works in data/pipeline_artifacts/1 there. Since a step's own process
 * ids mean nothing outside it, the helpers find its processes through /proc by a marker in the
 * command line. Tests that must look at a running step put RunStep on a thread, wait for the
 * marker, act, and join before they read the outcome.
 */
#include "products/dorvane/pipeline/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/confine/redact.h"
#include "platform/crypto/digest.h"
#include "platform/ierr/ierr.h"
#include "testing/poll.h"
#include "testing/processes.h"

namespace vantri::dorvane::pipeline {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// No process, or only its zombie.
bool GoneNow(pid_t pid) {
  const std::string stat = testing::ReadProcFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  if (stat.empty()) return true;
  // The state follows the command name, which stands in parentheses and may hold spaces and
  // parentheses itself, so the last ')' counts. In "42 (a) b) Z 1" it is the one before " Z", and
  // two bytes on is the state letter.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// A killed process takes a moment to finish exiting; one that was not
// killed is still there after 10 s.
bool Gone(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (GoneNow(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The host's process id of a process whose command line holds marker, or
// 0: a step's own ids (its `$$`, `$!`) count in a namespace of its own.
pid_t FindProcess(const std::string& marker) {
  // The first match wins, so tests give their sleeps lengths of their own, such as 60.31 and
  // 60.32. The step's shell matches too, as its command line carries the whole command. The test
  // process is left out because a test filter could hold the marker.
  for (const auto& p : testing::Processes())
    if (p.pid != ::getpid() && p.cmdline.find(marker) != std::string::npos && !GoneNow(p.pid)) return p.pid;
  return 0;
}

// Waits (up to 30 s) until a process whose command line holds marker
// runs; its id, 0 when none came.
pid_t WaitForProcess(const std::string& marker) {
  pid_t pid = 0;
  // The lambda keeps the id of its last look in pid, so after a timeout pid is 0 and the caller
  // gets that together with the recorded failure.
  if (!testing::Eventually([&] { return (pid = FindProcess(marker)) != 0; }, std::chrono::seconds(30)))
    ADD_FAILURE() << "no process of " << marker << " came";
  return pid;
}

// No process whose command line holds marker is left, within 10 s.
bool NoneLeft(const std::string& marker) {
  // Only tells something once the step has returned: before the process has started, the first
  // look would find nothing and answer true.
  for (int i = 0; i < 1000; ++i) {
    if (FindProcess(marker) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

StepDef Shell(std::string command) { return StepDef{.Name = "s", .Type = kStepShell, .Command = std::move(command)}; }

// Gives each test its own root folder, a runner whose logs and artifacts stay below it, and the
// folder of run 1 in work.
class ShellRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pipeline-runner.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    // Set before ArtifactDirFor, which derives the artifact folder from the parent of the log
    // base; otherwise it would be made under the current folder.
    runner.LogBaseDir = (root / "data/pipeline_logs").string();
    auto w = runner.ArtifactDirFor(1);
    ASSERT_TRUE(w);
    work = *w;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  std::string work;
  ShellRunner runner;
};

TEST_F(ShellRunnerTest, ExitCodesAndOutput) {
  // A command that ran has no Err, whatever became of it: one killed by a signal shows -1, and 127
  // is the shell's own code for a command it cannot find.
  struct {
    const char* command;
    int code;
    const char* log;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\nerr\n"},
      {"true", 0, ""},
      {"printf 'a b'", 0, "a b"},
      {"kill -9 $$", -1, ""},
      {"no-such-command-here 2>/dev/null", 127, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A log per case, because RunStep appends. The folder case0, case1 and so on is not there
    // beforehand, so RunStep has to make it.
    const auto log = (root / ("case" + std::to_string(i++)) / "x.log").string();
    auto step = Shell(c.command);
    auto out = runner.RunStep(ctx::Background(), 1, &step, work, log);
    EXPECT_FALSE(out.Err) << ErrorText(out.Err);
    EXPECT_EQ(out.ExitCode, c.code);
    EXPECT_EQ(ReadFile(log), c.log);
  }
  // Finished steps must leave the tracked list, or KillRun would later aim at process ids that may
  // belong to something else.
  EXPECT_TRUE(runner.tracked(1).empty());
}

TEST_F(ShellRunnerTest, LogsAppendAndFoldersAreMade) {
  const auto log = (root / "a/b/c/step.log").string();
  auto one = Shell("echo one");
  auto two = Shell("echo two");
  ASSERT_FALSE(runner.RunStep(ctx::Background(), 1, &one, work, log).Err);
  ASSERT_FALSE(runner.RunStep(ctx::Background(), 1, &two, work, log).Err);
  EXPECT_EQ(ReadFile(log), "one\ntwo\n");
}

TEST_F(ShellRunnerTest, LogStopsAtItsLimitWithANote) {
  // Of the 16 bytes printed first, the 10 up to "9" fit; "abcdef" and the later "more" are
  // dropped, and the note comes once.
  runner.LogMaxBytes = 10;
  const auto log = (root / "l.log").string();
  auto step = Shell("printf 0123456789abcdef; echo more >&2; exit 4");
  auto out = runner.RunStep(ctx::Background(), 1, &step, work, log);
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.ExitCode, 4);  // the command runs to its end
  EXPECT_EQ(ReadFile(log), "0123456789" + LogLimitNote(10));
}

TEST_F(ShellRunnerTest, AFailedWaitEndsTheStepFailed) {
  // Stands in for poll and fails at once. errno is set as the real call would set it, since the
  // step's error must carry its text.
  runner.Poll = [](pollfd*, nfds_t, int) {
    errno = ENOMEM;
    return -1;
  };
  auto step = Shell("sleep 30.21");
  auto out = runner.RunStep(ctx::Background(), 1, &step, work, "");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.ExitCode, -1);
  EXPECT_NE(ErrorText(out.Err).find(std::strerror(ENOMEM)), std::string::npos) << ErrorText(out.Err);
  EXPECT_TRUE(runner.tracked(1).empty());
  // The shell is killed whether or not it got as far as its sleep.
  EXPECT_TRUE(NoneLeft("sleep 30.21"));
}

TEST_F(ShellRunnerTest, RefusesStepsItDoesNotRun) {
  // A deploy step is the caller's to handle. It comes back with code 0 and an error, so a caller
  // must look at Err and not at the code alone.
  auto deploy = StepDef{.Name = "d", .Type = kStepDeploy, .Command = "touch ran"};
  auto out = runner.RunStep(ctx::Background(), 1, &deploy, work, (root / "d.log").string());
  EXPECT_EQ(out.ExitCode, 0);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(ErrorText(out.Err), "meravoy_deploy step: 交由 DeployTrigger 处理");
  // Refused before anything happens: neither the command nor the creation of the log file took
  // place.
  EXPECT_FALSE(fs::exists(fs::path(work) / "ran"));
  EXPECT_FALSE(fs::exists(root / "d.log"));

  // The quote in the name shows that the message escapes it, so the name cannot break out of its
  // quotes.
  auto empty = StepDef{.Name = "b\"x", .Type = kStepShell};
  struct {
    const StepDef* step;
    const char* detail;
  } refused[] = {{nullptr, "step 为空"}, {&empty, "shell 步骤 \"b\\\"x\" 缺少 command"}};
  for (const auto& c : refused) {
    auto r = runner.RunStep(ctx::Background(), 1, c.step, work, "");
    EXPECT_EQ(r.ExitCode, -1);
    auto q = ierr::AsQuendel(r.Err);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "VALIDATION_ERROR");
    EXPECT_EQ(q->Status, 422);
    EXPECT_EQ(q->Detail, c.detail);
  }

  // A context that ended before the call must keep the command from starting at all, which the
  // missing file "ran" shows.
  auto cancelled = ctx::Background().WithCancel();
  cancelled.Cancel();
  auto touch = Shell("touch ran");
  auto late = runner.RunStep(cancelled, 1, &touch, work, "");
  EXPECT_EQ(late.ExitCode, -1);
  ASSERT_TRUE(ierr::AsQuendel(late.Err));
  EXPECT_EQ(ierr::AsQuendel(late.Err)->Status, 500);
  EXPECT_FALSE(fs::exists(fs::path(work) / "ran"));
}

TEST_F(ShellRunnerTest, ConfinesTheStep) {
  ::setenv("PIPE_TEST_PLAIN", "program-env-4c1e", 1);
  // Names that mark a secret by a part of them, in upper, lower and mixed case. PIPE_TEST_PLAIN
  // has a harmless name and must not reach the step either, because its environment is built from
  // little and not filtered from the program's.
  const char* hidden[] = {"SECRET_KEY", "SECURITY_SECRET_KEY", "DEFAULT_ADMIN_PASSWORD", "MY_API_KEY",
                          "ci_token", "db_Password", "DATABASE_URL", "X_SECRET_Y", "KEYRING"};
  for (const char* name : hidden) ::setenv(name, "leak-value", 1);
  std::ofstream(root / "config.yaml") << "secret_key: config-key-88d2\n";
  const auto log = (root / "env.log").string();
  // Folder, environment, the program's folder and process, and standard
  // input, process group and leader seen from outside while it waits.
  const auto go = fs::path(work) / "go";
  // Three levels up from the run's folder is the test's root with config.yaml and env.log. The
  // bare cat ends only because standard input is at its end. The file "up" then tells the test
  // that all output was written, and the loop holds the shell until "go" appears.
  auto step = Shell("pwd; env; cat ../../../config.yaml; cat /proc/$PPID/environ; ls ../../..; cat; touch up;"
                    "while [ ! -e go ]; do sleep 0.01; done");
  StepOutcome out;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    // The work folder is left empty here, and the pwd check below shows that the step then runs in
    // the run's own artifact folder.
    out = runner.RunStep(ctx::Background(), 1, &step, "", log);
    ended = true;
  });
  while (!fs::exists(fs::path(work) / "up") && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The thread is joined before FAIL returns, since destroying a joinable std::thread ends the
  // whole program.
  if (ended) {
    t.join();
    FAIL() << "the step ended before it waited: " << ErrorText(out.Err) << "\n" << ReadFile(log);
  }
  // Everything under /proc has to be read before "go" is made, because the entries vanish with the
  // shell.
  const pid_t sh = WaitForProcess("[ ! -e go ]");
  const std::string stat = ReadFile("/proc/" + std::to_string(sh) + "/stat");
  const std::string stdin_target = fs::read_symlink("/proc/" + std::to_string(sh) + "/fd/0").string();
  std::ofstream(go).flush();
  t.join();
  for (const char* name : hidden) ::unsetenv(name);
  ::unsetenv("PIPE_TEST_PLAIN");
  ASSERT_FALSE(out.Err) << ErrorText(out.Err);
  ASSERT_EQ(out.ExitCode, 0);
  const std::string text = ReadFile(log);
  EXPECT_TRUE(text.starts_with(fs::canonical(work).string() + "\n")) << text;
  // "env.log" would show up if the step could list the program's folder, and the other three if it
  // could read the program's environment or config file.
  for (const char* leaked : {"program-env-4c1e", "leak-value", "config-key-88d2", "env.log"})
    EXPECT_EQ(text.find(leaked), std::string::npos) << leaked << " in:\n" << text;
  EXPECT_NE(text.find("HOME=" + fs::absolute(work).string() + "\n"), std::string::npos) << text;
  EXPECT_EQ(stdin_target, "/dev/null");
  // After the last ") " come the state, the parent and the process group, in this order.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  // The group of its waiter, its parent.
  EXPECT_EQ(pgrp, ppid);
  EXPECT_NE(pgrp, std::to_string(::getpgrp()));
}

TEST_F(ShellRunnerTest, TheLogNeverHoldsTheProgramsSecretValues) {
  // The list of secrets belongs to the whole program, so it is cleared right after the step and
  // before the first ASSERT, which could leave the test early and let the value reach later tests.
  confine::AddSecret("signing-key-for-the-log-5e");
  const auto log = (root / "secret.log").string();
  // Printed whole, and cut across two writes of the shell.
  auto step = Shell("echo key=signing-key-for-the-log-5e; printf signing-key-; sleep 0.05; echo for-the-log-5e");
  auto out = runner.RunStep(ctx::Background(), 1, &step, "", log);
  confine::ClearSecretsForTest();
  ASSERT_FALSE(out.Err) << ErrorText(out.Err);
  // The second value reaches the log in two pieces, "signing-key-" and the rest after a pause. It
  // is still replaced as one, so the first piece must not be written before the next output is
  // known.
  EXPECT_EQ(ReadFile(log), "key=****\n****\n");
}

TEST_F(ShellRunnerTest, EndingTheContextKillsTheWholeGroup) {
  auto c = ctx::Background().WithCancel();
  auto step = Shell("sleep 60.31 & sleep 60.32");
  StepOutcome out;
  std::thread t([&] { out = runner.RunStep(c, 1, &step, work, ""); });
  // Both sleeps are waited for before the cancel, so that it meets a background process as well as
  // the one the shell waits on.
  const pid_t bg = WaitForProcess("sleep 60.31");
  const pid_t fg = WaitForProcess("sleep 60.32");
  // One entry for the whole step: tracked holds the waiter, not the processes below it.
  EXPECT_EQ(runner.tracked(1).size(), 1u);
  c.Cancel();
  t.join();
  EXPECT_FALSE(out.Err);
  // A step ended by its context has code -1 and no error; the caller learns the cause from its own
  // records.
  EXPECT_EQ(out.ExitCode, -1);
  EXPECT_TRUE(Gone(bg));
  EXPECT_TRUE(Gone(fg));
  EXPECT_TRUE(runner.tracked(1).empty());
}

TEST_F(ShellRunnerTest, KillRunKillsEveryStepOfTheRun) {
  EXPECT_TRUE(runner.KillRun(1));  // nothing tracked
  auto a = Shell("sleep 60.41 & sleep 60");
  auto b = Shell("sleep 60.42 & sleep 60");
  auto other = Shell("sleep 60.43");
  StepOutcome oa, ob;
  std::thread ta([&] { oa = runner.RunStep(ctx::Background(), 1, &a, work, ""); });
  std::thread tb([&] { ob = runner.RunStep(ctx::Background(), 1, &b, work, ""); });
  // Run 2 gets a context of its own, because KillRun(1) must not end it and the test has to stop
  // it before the join.
  auto oc = ctx::Background().WithCancel();
  std::thread tc([&] { (void)runner.RunStep(oc, 2, &other, work, ""); });
  const pid_t pa = WaitForProcess("sleep 60.41");
  const pid_t pb = WaitForProcess("sleep 60.42");
  const pid_t po = WaitForProcess("sleep 60.43");
  // Called only after all three markers were seen, since KillRun reaches just the steps tracked at
  // that moment.
  EXPECT_TRUE(runner.KillRun(1));
  ta.join();
  tb.join();
  EXPECT_EQ(oa.ExitCode, -1);
  EXPECT_EQ(ob.ExitCode, -1);
  EXPECT_TRUE(Gone(pa));
  EXPECT_TRUE(Gone(pb));
  EXPECT_FALSE(GoneNow(po));  // another run is left alone
  EXPECT_TRUE(runner.tracked(1).empty());
  oc.Cancel();
  tc.join();
}

// A declared artifact is taken only as the regular file it names: a named
// pipe is passed over without waiting, and so is a link, at its end or on
// the way, whatever it points at.
TEST_F(ShellRunnerTest, AnArtifactIsReadOnlyAsTheRegularFileItNames) {
  const fs::path w = fs::path(work);
  fs::create_directories(w / "dist");
  std::ofstream(w / "dist" / "app.txt") << "release-1";
  std::ofstream(root / "outside.txt") << "outside";
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0644), 0);
  fs::create_symlink(root / "outside.txt", w / "link");
  fs::create_symlink(w / "dist", w / "folder");
  struct Case {
    std::string rel;
    bool found;
  };
  for (const Case& c : {Case{"dist/app.txt", true}, Case{"pipe", false}, Case{"link", false},
                        Case{"folder/app.txt", false}, Case{"dist", false}, Case{"missing", false},
                        Case{"dist/app.txt/x", false}, Case{".", false}}) {
    // The result and the flag are shared with the thread, and the folder and path are copied into
    // it, because a thread that blocks is detached and would outlive the locals of this test.
    auto got = std::make_shared<std::optional<Result<std::optional<ArtifactFile>>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([got, done, dir = work, rel = c.rel] {
      got->emplace(ReadArtifact(dir, rel));
      *done = true;
    });
    // Never waiting: a blocked open keeps the thread (left behind here).
    if (!testing::Eventually([&] { return done->load(); }, std::chrono::seconds(10))) {
      t.detach();
      FAIL() << c.rel << " blocked";
    }
    t.join();
    // Three layers: **got is the Result, which must hold no error even for a path that is passed
    // over, and ***got is the optional file inside it.
    ASSERT_TRUE(**got) << c.rel << ": " << ErrorText((*got)->error());
    EXPECT_EQ((***got).has_value(), c.found) << c.rel;
    if (c.found) {
      EXPECT_EQ((***got)->SizeBytes, 9);
      EXPECT_EQ((***got)->SHA256, crypto::Sha256Hex("release-1"));
    }
  }
}

// A declared artifact of more than the bound is an error, not read to its
// end; one of exactly the bound is taken.
TEST_F(ShellRunnerTest, AnArtifactOfMoreThanTheBoundIsRefused) {
  std::ofstream(fs::path(work) / "app.txt") << "release-1";
  // "release-1" has 9 bytes, so a bound of 8 refuses it and a bound of 9 takes it.
  for (const int64_t max : {int64_t{8}, int64_t{9}}) {
    auto got = ReadArtifact(work, "app.txt", max);
    EXPECT_EQ(static_cast<bool>(got), max == 9) << max;
    if (got) {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->SizeBytes, 9);
    }
  }
}

// Without a bound of its own a declared artifact may hold 4 GiB: a (sparse)
// file one byte longer is refused, before any of it is read.
TEST_F(ShellRunnerTest, AnArtifactOfMoreThanFourGiBIsRefusedByDefault) {
  constexpr int64_t kFourGiB = int64_t{4} << 30;
  const fs::path big = fs::path(work) / "disk.img";
  std::ofstream(big).close();
  // Growing the file sets its length to 4294967297 bytes without writing them, so the test needs
  // no such disk space.
  fs::resize_file(big, static_cast<std::uintmax_t>(kFourGiB + 1));
  auto got = ReadArtifact(work, "disk.img");
  ASSERT_FALSE(got) << "registered, " << (got && *got ? (*got)->SizeBytes : 0) << " bytes";
  EXPECT_NE(ErrorText(got.error()).find(std::to_string(kFourGiB)), std::string::npos) << ErrorText(got.error());
}

TEST_F(ShellRunnerTest, WhatTheShellLeavesRunningEndsWithIt) {
  // The loop keeps the shell alive until the background process is there, so the shell's end is
  // sure to leave something running.
  auto step = Shell("sh -c 'touch up; exec sleep 60.51' & while [ ! -e up ]; do :; done");
  auto out = runner.RunStep(ctx::Background(), 1, &step, work, "");
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_TRUE(NoneLeft("sleep 60.51"));
}

TEST_F(ShellRunnerTest, AProcessLeavingTheGroupDoesNotHoldTheStepOpen) {
  // The escaped process keeps the output pipe; the step ends with its
  // shell, and the escaped process with the step.
  auto step = Shell("setsid sh -c 'touch esc.up; exec sleep 20.61' & while [ ! -f esc.up ]; do :; done; echo done");
  const auto log = (root / "esc.log").string();
  auto out = runner.RunStep(ctx::Background(), 1, &step, work, log);
  EXPECT_TRUE(NoneLeft("sleep 20.61"));
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.ExitCode, 0);
  EXPECT_EQ(ReadFile(log), "done\n");
}

// A log and its folder an earlier version left open to every account are
// owner-only after the next step that writes there; nothing is lost.
TEST_F(ShellRunnerTest, ALogLeftOpenBecomesOwnerOnly) {
  const fs::path dir = root / "data/pipeline_logs/5";
  fs::create_directories(dir);
  // The folder starts as 0755 and the log as 0644; the step must narrow them to 0700 and 0600 and
  // append to the old line.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "s.log") << "old\n";
  fs::permissions(dir / "s.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
  auto step = Shell("echo new");
  auto out = runner.RunStep(ctx::Background(), 5, &step, work, (dir / "s.log").string());
  ASSERT_FALSE(out.Err) << ErrorText(out.Err);
  EXPECT_EQ(ReadFile(dir / "s.log"), "old\nnew\n");
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "s.log").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ShellRunnerDirsTest, FoldersFollowTheLogBase) {
  char tmpl[] = "/tmp/pipeline-dirs.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const auto cwd = fs::current_path();
  // The default log base is relative, so the current folder is moved under the root and nothing is
  // made where the tests run. It is set back before the first ASSERT that could return early.
  fs::current_path(root);
  ShellRunner def;
  EXPECT_EQ(def.logBaseDir(), "data/pipeline_logs");
  auto logs = def.LogDirFor(12);
  auto arts = def.ArtifactDirFor(12);
  ShellRunner custom;
  custom.LogBaseDir = "var/logs";
  auto clogs = custom.LogDirFor(12);
  auto carts = custom.ArtifactDirFor(12);
  fs::current_path(cwd);
  ASSERT_TRUE(logs && arts && clogs && carts);
  EXPECT_EQ(*logs, "data/pipeline_logs/12");
  EXPECT_EQ(*arts, "data/pipeline_artifacts/12");
  EXPECT_EQ(*clogs, "var/logs/12");
  // The artifacts lie beside the logs: the parent of "var/logs" is "var", which gives
  // "var/pipeline_artifacts/12".
  EXPECT_EQ(*carts, "var/pipeline_artifacts/12");
  EXPECT_TRUE(fs::is_directory(root / "data/pipeline_artifacts/12"));
  // Owner-only; the runs' folder is passed through, not listed.
  EXPECT_EQ(fs::status(root / "data/pipeline_logs/12").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "data/pipeline_artifacts/12").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "data/pipeline_artifacts").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // A file where a folder should be.
  std::ofstream(root / "blocked") << "x";
  ShellRunner blocked;
  // "blocked" is a plain file, so no folder can be made below it, and both calls must fail with
  // their own message.
  blocked.LogBaseDir = (root / "blocked/logs").string();
  auto bad = blocked.LogDirFor(1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ierr::AsQuendel(bad.error())->Detail.starts_with("创建流水线日志目录失败: "));
  auto bad2 = blocked.ArtifactDirFor(1);
  ASSERT_FALSE(bad2);
  EXPECT_TRUE(ierr::AsQuendel(bad2.error())->Detail.starts_with("创建流水线产物目录失败: "));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vantri::dorvane::pipeline
