#include "platform/confine/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/confine/internal.h"
#include "platform/confine/redact.h"
#include "testing/poll.h"
#include "testing/processes.h"

namespace vantri::confine {
namespace {

namespace fs = std::filesystem;

// Whether a process whose command line holds `marker` still runs.
bool Running(const std::string& marker) { return vantri::testing::ProcessRunning(marker); }

// What a shell command of the test prints.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Reads fd to its end, or until `limit` has passed (then false): a process
// a command left holding the pipe fails the test instead of hanging it.
bool ReadAll(int fd, std::string& out, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the started command within `limit`; its status, or none (the
// command is then ended and reaped).
std::optional<int> WaitFor(Child& child, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (!vantri::testing::Ends(child.Pid(), limit)) {
    ADD_FAILURE() << "the command did not end within " << limit.count() << " ms";
    (void)::kill(child.Pid(), SIGKILL);
    (void)child.Wait();
    return std::nullopt;
  }
  auto st = child.Wait();
  EXPECT_TRUE(st) << ErrorText(st.error());
  if (!st) return std::nullopt;
  return *st;
}

// A program's folder: config.yaml with a key, data/ with another run's
// workspace, and the workspace of this run beside it.
class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/confine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "data" / "runs" / "1");
    fs::create_directories(root_ / "data" / "runs" / "2");
    std::ofstream(root_ / "config.yaml") << "security:\n  secret_key: program-key-6d1f\n";
    std::ofstream(root_ / "data" / "runs" / "1" / "other.txt") << "another-run-9b2e\n";
    std::ofstream(root_ / "data" / "app.db") << "database-bytes-44c1\n";
    std::ofstream(root_ / "data" / "runs" / "1" / "listed-only-3f8a") << "";
    workspace_ = root_ / "data" / "runs" / "2";
    // Open to every account, as a program's folder often is: what keeps a
    // command out is the sandbox alone.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    ::setenv("CONFINE_TEST_SECRET", "environment-secret-7a3c", 1);
  }
  void TearDown() override {
    OverrideLandlockABIForTest(-1);
    AvoidPidNamespaceForTest(false);
    AllowUnconfined(false);
    SetCommandUser({});
    (void)GuardFolders({});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the script and answers its exit code and output.
  std::pair<int, std::string> Run(const std::string& script, std::vector<std::string> env = {}) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto child = Start({.Script = script, .Workspace = workspace_.string(), .Env = std::move(env), .Output = p[1]});
    ::close(p[1]);
    std::string out;
    const bool whole = ReadAll(p[0], out);
    ::close(p[0]);
    EXPECT_TRUE(whole) << "the output never ended:\n" << out;
    if (!child) return {-1, ErrorText(child.error())};
    auto status = WaitFor(*child);
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, out};
  }

  fs::path root_, workspace_;
};

TEST_F(ConfineTest, ACommandReachesOnlyItsWorkspaceAndTheSystem) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  auto [code, out] = Run(
      "cat ../../../config.yaml; cat ../1/other.txt; cat ../../app.db; ls ../ ../1 ../../..; ls /tmp;"
      "cat /proc/$PPID/environ; cat /proc/self/environ;"
      "ls /proc/1/; echo kept > made.txt; cat made.txt; echo t > \"$TMPDIR/t\" && cat \"$TMPDIR/t\";"
      "touch ../escape.txt; echo HOME=$HOME; env; sh -c 'echo nested'; exit 3",
      {"STEP_NAME=build"});
  EXPECT_EQ(code, 3) << out;
  for (const char* leaked : {"program-key-6d1f", "another-run-9b2e", "database-bytes-44c1", "environment-secret",
                             "CONFINE_TEST_SECRET", "listed-only-3f8a", "config.yaml\n"})
    EXPECT_EQ(out.find(leaked), std::string::npos) << leaked << " in:\n" << out;
  EXPECT_EQ(out.find(root_.filename().string() + "\n"), std::string::npos) << "/tmp was listed:\n" << out;
  EXPECT_NE(out.find("kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("t\n"), std::string::npos) << out;
  EXPECT_NE(out.find("nested\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HOME=" + workspace_.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("STEP_NAME=build\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LANG=C.UTF-8\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(workspace_ / "made.txt"));
  EXPECT_FALSE(fs::exists(workspace_.parent_path() / "escape.txt"));
}

TEST_F(ConfineTest, FilesItMayReadAreReadOnlyAndAlone) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  std::ofstream(root_ / "data" / "runs" / "1" / "out.bin") << "earlier-output\n";
  const std::string earlier = (root_ / "data" / "runs" / "1" / "out.bin").string();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto child = Start({.Script = "cat " + earlier + "; echo x >> " + earlier + "; cat ../1/other.txt",
                      .Workspace = workspace_.string(),
                      .ReadOnly = {earlier},
                      .Output = p[1]});
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ASSERT_TRUE(child) << ErrorText(child.error());
  ASSERT_TRUE(child->Wait());
  EXPECT_TRUE(out.starts_with("earlier-output\n")) << out;
  EXPECT_EQ(out.find("another-run-9b2e"), std::string::npos) << out;
  std::ifstream in(earlier);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "earlier-output\n");
}

// A root program's command runs as the user that owns every workspace: it
// changes neither the mode nor the times of a file it may read, nor of an
// earlier workspace beside its own, with the program's folder open to all.
TEST_F(ConfineTest, ACommandOfRootChangesNoFileOfAnotherWorkspace) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  const fs::path earlier = root_ / "data" / "runs" / "1";
  std::ofstream(earlier / "out.bin") << "earlier-output\n";
  const User user = CommandUser();
  for (const fs::path& f : {earlier, earlier / "out.bin", earlier / "other.txt"}) {
    ASSERT_EQ(::chown(f.c_str(), user.Uid, user.Gid), 0) << f;
    ASSERT_EQ(::chmod(f.c_str(), fs::is_directory(f) ? 0700 : 0600), 0) << f;
  }
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string named = (earlier / "out.bin").string(), beside = (earlier / "other.txt").string();
  auto child = Start({.Script = "cat " + named + "; chmod 4777 " + named + " " + beside + "; chmod 777 " +
                                earlier.string() + "; touch -d 2001-01-01 " + named + " " + beside,
                      .Workspace = workspace_.string(),
                      .ReadOnly = {named},
                      .Output = p[1]});
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ASSERT_TRUE(child) << ErrorText(child.error());
  ASSERT_TRUE(child->Wait());
  EXPECT_TRUE(out.starts_with("earlier-output\n")) << out;
  for (const fs::path& f : {earlier, earlier / "out.bin", earlier / "other.txt"}) {
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, fs::is_directory(f) ? 0700u : 0600u) << f << "\n" << out;
    EXPECT_GT(st.st_mtim.tv_sec, 1000000000 + 365 * 86400) << f << "\n" << out;
  }
}

// A file it may read that is a link, or lies below one, grants nothing:
// an earlier run could have left it pointing at the program's folder.
TEST_F(ConfineTest, AFileItMayReadIsNeverReachedThroughALink) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  const fs::path earlier = root_ / "data" / "runs" / "1";
  fs::create_directory_symlink(root_, earlier / "folder");
  fs::create_symlink(root_ / "config.yaml", earlier / "key");
  struct Case {
    std::string named, read;
  };
  for (const Case& c : {Case{(earlier / "folder").string(), (earlier / "folder" / "config.yaml").string()},
                        Case{(earlier / "key").string(), (earlier / "key").string()},
                        Case{(earlier / "folder" / "config.yaml").string(), (earlier / "folder" / "config.yaml").string()},
                        Case{(earlier / "folder" / "data").string(), (earlier / "folder" / "data" / "app.db").string()}}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto child = Start({.Script = "cat " + c.read, .Workspace = workspace_.string(), .ReadOnly = {c.named}, .Output = p[1]});
    ::close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    if (child) (void)child->Wait();
    EXPECT_EQ(out.find("program-key-6d1f"), std::string::npos) << c.named << ":\n" << out;
    EXPECT_EQ(out.find("database-bytes-44c1"), std::string::npos) << c.named << ":\n" << out;
  }
}

// Run by root, a command holds no capability: no device node of the disk
// or of memory in its workspace, no change of a file's owner.
TEST_F(ConfineTest, ACommandOfRootHoldsNoCapability) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  auto [code, out] = Run("mknod disk b 7 0; mknod mem c 1 1; echo x > owned; chown 4242 owned; echo done");
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(workspace_ / "disk")) << out;
  EXPECT_FALSE(fs::exists(workspace_ / "mem")) << out;
  struct stat st{};
  ASSERT_EQ(::stat((workspace_ / "owned").c_str(), &st), 0) << out;
  EXPECT_EQ(st.st_uid, CommandUser().Uid) << out;
}

// A socket of the program's folder (a database's, a daemon's) is out of
// reach; one the command makes in its workspace is not.
TEST_F(ConfineTest, ACommandConnectsOnlyToSocketsOfItsWorkspace) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (!GuardsNamedSockets()) GTEST_SKIP() << "the kernel does not guard named sockets";
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to connect with";
  auto listen_at = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    // Open to every account: the sandbox alone decides.
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    return fd;
  };
  const int outside = listen_at(root_ / "data" / "db.sock");
  const int inside = listen_at(workspace_ / "own.sock");
  const std::string connect =
      "/usr/bin/perl -MIO::Socket::UNIX -e 'print IO::Socket::UNIX->new(Peer => $ARGV[0]) ? \"connected\\n\" : "
      "\"refused\\n\"' ";
  auto [code, out] = Run(connect + (root_ / "data" / "db.sock").string() + "; " + connect + "own.sock");
  ::close(outside);
  ::close(inside);
  EXPECT_EQ(out, "refused\nconnected\n");
}

// Run by root, a command runs as the command user: it owns its workspace and
// temporary folder, and changes neither the mode nor the times of the
// program's files, nor reads what only root reads.
TEST_F(ConfineTest, ACommandOfRootRunsAsTheCommandUser) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  const fs::path config = root_ / "config.yaml";
  struct stat before{};
  ASSERT_EQ(::stat(config.c_str(), &before), 0);
  auto [code, out] = Run("id -u; id -g; stat -c %U:%a . $TMPDIR; chmod 666 ../../../config.yaml; chmod 777 ../../..;"
                         "touch -d 2001-01-01 ../../../config.yaml; cat /etc/shadow; echo done");
  EXPECT_TRUE(out.starts_with("65534\n65534\n")) << out;
  EXPECT_NE(out.find("nobody:700\nnobody:700\n"), std::string::npos) << out;
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_EQ(out.find("root:"), std::string::npos) << out;
  struct stat after{}, folder{};
  ASSERT_EQ(::stat(config.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << out;
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << out;
  ASSERT_EQ(::stat(root_.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u) << out;
}

// A command user or group of 0 (root) or -1 (to the kernel: "unchanged",
// so root): the command is refused, never run as root.
TEST_F(ConfineTest, ACommandUserOfIdZeroOrMinusOneRunsNothing) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  for (const User user : {User{.Uid = static_cast<uid_t>(-1), .Gid = 4343}, User{.Uid = 4242, .Gid = static_cast<gid_t>(-1)},
                          User{.Uid = 0, .Gid = 0}, User{.Uid = 0, .Gid = 4343}, User{.Uid = 4242, .Gid = 0}}) {
    SetCommandUser(user);
    auto [code, out] = Run("id -u; id -g");
    EXPECT_EQ(code, -1) << out;
    EXPECT_NE(out.find("setuid"), std::string::npos) << out;
  }
}

// The program's folder closed to every other account (0700), as it should
// be: the command user still reaches its workspace and the files it may
// read, and nothing else of the folder.
TEST_F(ConfineTest, ACommandOfAnotherUserPassesThroughAClosedProgramFolder) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  fs::permissions(root_, fs::perms::owner_all);
  std::ofstream(root_ / "data" / "runs" / "1" / "out.bin") << "earlier-output\n";
  const std::string earlier = (root_ / "data" / "runs" / "1" / "out.bin").string();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto child = Start({.Script = "cat " + earlier + "; echo made > made.txt; cat made.txt; id -u;"
                                "cat ../../../config.yaml; cat ../1/other.txt; ls ../ ../../..",
                      .Workspace = workspace_.string(),
                      .ReadOnly = {earlier},
                      .Output = p[1]});
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ASSERT_TRUE(child) << ErrorText(child.error());
  ASSERT_TRUE(child->Wait());
  EXPECT_TRUE(out.starts_with("earlier-output\nmade\n65534\n")) << out;
  for (const char* leaked : {"program-key-6d1f", "another-run-9b2e", "app.db", "config.yaml\n"})
    EXPECT_EQ(out.find(leaked), std::string::npos) << leaked << " in:\n" << out;
  EXPECT_TRUE(fs::exists(workspace_ / "made.txt"));
}

// Root without CAP_SYS_ADMIN (a container's usual root) makes neither a
// pid nor a mount namespace: the command still runs as the command user in
// its workspace, reached through its working folder, and its processes end
// with it.
TEST_F(ConfineTest, ARootWithoutNamespacesStillRunsCommandsConfined) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  fs::permissions(root_, fs::perms::owner_all);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(p[0]);
    // Every capability but CAP_SYS_ADMIN.
    (void)::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) ::_exit(2);
    data[0].effective &= ~(1U << CAP_SYS_ADMIN);
    data[0].permitted &= ~(1U << CAP_SYS_ADMIN);
    data[0].inheritable &= ~(1U << CAP_SYS_ADMIN);
    if (::syscall(SYS_capset, &hdr, data) != 0 || ::unshare(CLONE_NEWNS) == 0) ::_exit(3);
    auto child = Start({.Script = "echo made > made.txt; cat made.txt; id -u; cat ../../../config.yaml;"
                                  "setsid sleep 625 & echo started",
                        .Workspace = workspace_.string(),
                        .Output = p[1]});
    if (!child) {
      const std::string why = ErrorText(child.error());
      (void)!::write(p[1], why.data(), why.size());
      ::_exit(4);
    }
    ::close(p[1]);
    auto st = child->Wait();
    ::_exit(st && WIFEXITED(*st) ? WEXITSTATUS(*st) : 5);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_TRUE(out.starts_with("made\n65534\n")) << out;
  EXPECT_NE(out.find("started\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("program-key-6d1f"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(workspace_ / "made.txt"));
  EXPECT_FALSE(Running("sleep 625"));
}

// A set-user-id program of root in the workspace gives the command nothing
// (no new privileges).
TEST_F(ConfineTest, ASetUserIdProgramGivesTheCommandNothing) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  fs::create_directories(workspace_);
  fs::copy_file("/usr/bin/id", workspace_ / "id");
  ASSERT_EQ(::chmod((workspace_ / "id").c_str(), 04755), 0);
  auto [code, out] = Run("./id -u; ./id -ru");
  EXPECT_EQ(out, "65534\n65534\n");
}

// A command never makes a set-user-id or set-group-id file or folder, not
// even for a moment: in its workspace and its temporary folder, by chmod
// and its kin, by a mode given when a file is made, by copying or
// installing a set-id program, through io_uring or openat2; whether it
// runs as the command user or as the program's own user, in a namespace or
// not.
TEST_F(ConfineTest, NoCommandMakesASetIdFileAtAnyMoment) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  const std::string script = fmt::format(
      R"(exec 2>/dev/null; s=$(find /usr/bin /bin -perm -4000 -type f | head -1)
cp /bin/cat c; chmod 4755 c; chmod u+s c; chmod g+s c; chmod 6755 c; chmod 755 c
mkdir d; chmod 2755 d; chmod g+s d; mkdir -m 2755 e; mkdir -p d/f && chmod 4755 d/f
[ -n "$s" ] && cp -p "$s" p; [ -n "$s" ] && cp --preserve=mode "$s" q
install -m 4755 /bin/cat i; install -m 2755 -d j
cp /bin/cat "$TMPDIR/t"; chmod 4755 "$TMPDIR/t"; chmod 755 "$TMPDIR"; mkdir "$TMPDIR/g"; chmod 2777 "$TMPDIR/g"
perl -e 'use Fcntl; sysopen(F, "o", O_CREAT|O_WRONLY, 04755); sysopen(G, "$ENV{{TMPDIR}}/o", O_CREAT|O_WRONLY|O_EXCL, 02755)'
perl -e 'my ($n, $m) = ("n", "m"); syscall({mknodat}, -100, $n, 0100000|04755, 0); syscall({mkdirat}, -100, $m, 02755)'
perl -e 'my $c = "c"; syscall(452, -100, $c, 04755, 0)'
python3 -c 'import os; os.chmod("c", 0o4755, follow_symlinks=False)'
python3 -c 'import os; f = os.open("c", os.O_RDONLY); os.fchmod(f, 0o6755)'
python3 -c '
import os
try:
    f = os.open(".", os.O_TMPFILE | os.O_WRONLY, 0o4755)
    print("tmpfile", oct(os.fstat(f).st_mode & 0o6000))
except OSError as e:
    print("tmpfile refused")'
perl -e 'my ($p, $how) = ("w", pack("QQQ", 0101, 04755, 0)); my $r = syscall(437, -100, $p, $how, 24); print "openat2 $r ", $!+0, "\n"'
perl -e 'my $params = "\0" x 120; my $r = syscall(425, 1, $params); print "io_uring $r ", $!+0, "\n"'
find . "$TMPDIR" -perm /6000; echo end)",
      fmt::arg("mknodat", SYS_mknodat), fmt::arg("mkdirat", SYS_mkdirat));
  struct Mode {
    const char* name;
    User user;
    bool avoid_namespaces;
    bool needs_root;
  };
  for (const Mode& m : {Mode{"command user", User{}, false, true}, Mode{"command user without namespaces", User{}, true, true},
                        Mode{"the program's own user", User{}, true, false}}) {
    if (m.needs_root != (::geteuid() == 0)) continue;
    SCOPED_TRACE(m.name);
    SetCommandUser(m.user);
    AvoidPidNamespaceForTest(m.avoid_namespaces);
    std::error_code ec;
    fs::remove_all(workspace_, ec);
    auto [code, out] = Run(script);
    EXPECT_EQ(out, "tmpfile refused\nopenat2 -1 38\nio_uring -1 38\nend\n");
    EXPECT_TRUE(fs::exists(workspace_ / "c")) << out;
    EXPECT_EQ(Shell("find '" + workspace_.string() + "' -perm /6000"), "") << out;
  }
}

// Whether an account of this uid and gid (none of the command's) reads the
// file: run in a child that has become that account.
bool ReadableAs(uid_t uid, const std::string& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char c;
    ::_exit(fd >= 0 && ::read(fd, &c, 1) == 1 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first line a started command prints, within `limit`.
std::string FirstLine(int fd, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line.substr(0, line.find('\n'));
}

// Runs the test from a folder of its own: the names of a program's
// temporary folders follow the folder it runs in, so the clean-up of a
// test running beside it (in the same build folder) takes none of them.
struct InOwnFolder {
  fs::path before = fs::current_path();
  fs::path dir;
  InOwnFolder() {
    std::string tmpl = (fs::temp_directory_path() / "confine-cwd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr && ::chdir(tmpl.c_str()) == 0) dir = tmpl;
  }
  ~InOwnFolder() {
    std::error_code ec;
    fs::current_path(before, ec);
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The temporary folder of a command whose program (a child of the test) was
// killed while the command ran; empty when the command did not start.
std::string TempDirOfAKilledProgramsCommand(const fs::path& workspace) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "";
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(p[0]);
    auto c = Start({.Script = "echo \"$TMPDIR\"; exec sleep 30", .Workspace = workspace.string(), .Output = p[1]});
    if (!c) ::_exit(3);
    ::close(p[1]);
    for (;;) ::pause();
  }
  ::close(p[1]);
  std::string tmp = FirstLine(p[0]);
  ::close(p[0]);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  // The command's waiter ends after the program: its folder stays locked
  // until the last process of the command is gone.
  if (!tmp.empty()) {
    const int fd = ::open(fs::path(tmp).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < 1000 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd >= 0) ::close(fd);
  }
  return tmp;
}

// A command opens its temporary folder, the folder holding it and a file in
// it to every account: no other account reaches them while it runs,
// whether the program runs as root (the command as the command user) or as
// an ordinary account (the command as that account).
TEST_F(ConfineTest, TheTemporaryFolderIsReachedByNoOtherAccount) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root: no other account to try with";
  constexpr uid_t kOrdinary = 4243, kOther = 4242;
  struct Mode {
    const char* name;
    User user;
    bool ordinary_program;
  };
  for (const Mode& m : {Mode{"command user", User{}, false}, Mode{"ordinary program", User{}, true}}) {
    SCOPED_TRACE(m.name);
    SetCommandUser(m.user);
    std::error_code ec;
    fs::remove_all(workspace_, ec);
    fs::create_directories(workspace_);
    if (m.ordinary_program) {
      ASSERT_EQ(::chown(workspace_.c_str(), kOrdinary, kOrdinary), 0);
    }
    const std::string script =
        "chmod 755 \"$TMPDIR/..\" \"$TMPDIR\" . ; echo temp-secret > \"$TMPDIR/f\"; chmod 644 \"$TMPDIR/f\"; echo \"$TMPDIR\"; exec sleep 30";
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t program = -1;
    std::optional<Child> child;
    if (m.ordinary_program) {
      program = ::fork();
      if (program == 0) {
        ::close(p[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOrdinary, kOrdinary, kOrdinary) != 0 ||
            ::setresuid(kOrdinary, kOrdinary, kOrdinary) != 0)
          ::_exit(2);
        auto c = Start({.Script = script, .Workspace = workspace_.string(), .Output = p[1]});
        if (!c) ::_exit(3);
        ::close(p[1]);
        auto st = c->Wait();
        ::_exit(st ? 0 : 4);
      }
    } else {
      auto c = Start({.Script = script, .Workspace = workspace_.string(), .Output = p[1]});
      ASSERT_TRUE(c) << ErrorText(c.error());
      child.emplace(std::move(*c));
    }
    ::close(p[1]);
    const std::string tmp = FirstLine(p[0]);
    ::close(p[0]);
    ASSERT_FALSE(tmp.empty());
    // Every folder above the program's own is open; the test's own folder too.
    EXPECT_FALSE(ReadableAs(kOther, tmp + "/f")) << tmp;
    if (child) {
      End(child->Pid());
      (void)WaitFor(*child);
    } else {
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
      // What the killed program could not remove.
      const fs::path left = fs::path(tmp).parent_path();
      std::error_code ec;
      if (left.filename().string().starts_with("vantri-cmd-")) fs::remove_all(left, ec);
    }
  }
}

// Another instance's temporary folders, and folders of that name another
// account made, stay as they are at a start; those this program's own
// earlier run left are cleared of set-id bits and closed.
TEST_F(ConfineTest, StartUpCleanUpTouchesOnlyItsOwnFolders) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  const InOwnFolder own_folder;
  ASSERT_FALSE(own_folder.dir.empty());
  // A program killed while its command runs.
  const std::string own = TempDirOfAKilledProgramsCommand(workspace_);
  ASSERT_FALSE(own.empty());
  ASSERT_TRUE(fs::is_directory(own)) << own;

  std::vector<std::string> others;
  auto plant = [](const fs::path& dir) {
    fs::copy_file("/bin/cat", dir / "id", fs::copy_options::overwrite_existing);
    EXPECT_EQ(::chmod((dir / "id").c_str(), 04755), 0);
    EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
  };
  plant(own);
  for (int i = 0; i < 2; ++i) {
    // As another instance names them, and as anyone may.
    std::string tmpl = (fs::temp_directory_path() / (i == 0 ? "vantri-cmd-0123456789abcdef-XXXXXX" : "vantri-cmd-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    others.push_back(tmpl);
    plant(tmpl);
  }
  // One of another account.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(others[1].c_str(), 4242, 4242), 0);
  }

  ClearLeftSetIds({});
  auto mode = [](const fs::path& f) {
    struct stat st{};
    return ::lstat(f.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  for (const std::string& dir : others) {
    EXPECT_EQ(mode(dir), 0755u) << dir;
    EXPECT_EQ(mode(fs::path(dir) / "id"), 04755u) << dir;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  EXPECT_EQ(mode(own) & 077, 0u) << own;
  EXPECT_EQ(mode(fs::path(own) / "id") & 06000, 0u) << own;
  std::error_code ec;
  fs::remove_all(fs::path(own).parent_path().filename().string().starts_with("vantri-cmd-") ? fs::path(own).parent_path()
                                                                                            : fs::path(own),
                 ec);
}

// The temporary folder of a command whose program was killed goes at the
// next start; that of a command still running, of another instance in the
// same folder (the same names), is left as that command keeps it.
TEST_F(ConfineTest, StartUpCleanUpRemovesOnlyTheTemporaryFoldersOfEndedCommands) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  const InOwnFolder own_folder;
  ASSERT_FALSE(own_folder.dir.empty());
  const fs::path killed = fs::path(TempDirOfAKilledProgramsCommand(workspace_)).parent_path();
  ASSERT_TRUE(fs::is_directory(killed)) << killed;
  int p[2];
  ASSERT_TRUE(vantri::testing::Eventually([] { return !Running("sleep 30"); }));

  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto running = Start({.Script = "chmod 755 \"$TMPDIR\"; echo \"$TMPDIR\"; exec sleep 31",
                        .Workspace = (root_ / "data" / "runs" / "1").string(),
                        .Output = p[1]});
  ::close(p[1]);
  ASSERT_TRUE(running) << ErrorText(running.error());
  const fs::path kept = FirstLine(p[0]);
  ::close(p[0]);
  ASSERT_EQ(kept.parent_path().string(), running->TempDir());

  ClearLeftSetIds({});
  EXPECT_FALSE(fs::exists(killed)) << killed;
  struct stat st{};
  EXPECT_EQ(::stat(kept.c_str(), &st), 0) << kept;
  EXPECT_EQ(st.st_mode & 07777, 0755u) << kept;
  End(running->Pid());
  EXPECT_TRUE(WaitFor(*running));
  std::error_code ec;
  fs::remove_all(killed, ec);
}

// The System V objects of `uid` made since `before` that are still there
// once they may go: without an IPC namespace they go when the last command
// of the user on the host ends, and tests running beside this one start
// commands of the same user.
std::vector<std::string> IpcObjectsLeftSince(const std::set<std::string>& before, uid_t uid) {
  std::vector<std::string> left;
  auto gone = [&] {
    const std::set<std::string> now = vantri::testing::IpcObjects(uid);
    left.clear();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(left));
    return left.empty();
  };
  (void)vantri::testing::Eventually(gone, std::chrono::seconds(20));
  return left;
}

// A command's shared memory, message queues and semaphores end with it,
// in an IPC namespace of its own and without one.
TEST_F(ConfineTest, ACommandsIpcObjectsEndWithIt) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  if (!fs::exists("/usr/bin/ipcmk")) GTEST_SKIP() << "no ipcmk";
  for (const bool avoid : {false, true}) {
    SCOPED_TRACE(avoid ? "no namespaces" : "namespaces");
    AvoidPidNamespaceForTest(avoid);
    const std::set<std::string> before = vantri::testing::IpcObjects(CommandUser().Uid);
    auto [code, out] = Run("ipcmk -M 4096 -p 0666 && ipcmk -Q -p 0666 && ipcmk -S 1 -p 0666 && echo made");
    EXPECT_NE(out.find("made\n"), std::string::npos) << out;
    const std::vector<std::string> left = IpcObjectsLeftSince(before, CommandUser().Uid);
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
    for (const std::string& obj : left) {
      const auto sp = obj.find(' ');
      Shell(fmt::format("ipcrm -{} {}", obj[1] == 'h' ? 'm' : obj[1] == 's' ? 'q' : 's', obj.substr(sp + 1)));
    }
  }
  // Root without CAP_SYS_ADMIN and CAP_IPC_OWNER, as a container's root
  // often is: no namespace, and no right to remove another user's objects.
  const std::set<std::string> before = vantri::testing::IpcObjects(CommandUser().Uid);
  const pid_t program = ::fork();
  if (program == 0) {
    for (int cap : {CAP_SYS_ADMIN, CAP_IPC_OWNER}) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &hdr, data) != 0) ::_exit(2);
    for (int cap : {CAP_SYS_ADMIN, CAP_IPC_OWNER}) {
      data[cap / 32].effective &= ~(1U << (cap % 32));
      data[cap / 32].permitted &= ~(1U << (cap % 32));
      data[cap / 32].inheritable &= ~(1U << (cap % 32));
    }
    if (::syscall(SYS_capset, &hdr, data) != 0 || ::unshare(CLONE_NEWIPC) == 0) ::_exit(3);
    AvoidPidNamespaceForTest(false);
    auto c = Start({.Script = "ipcmk -M 4096 -p 0600 && ipcmk -Q -p 0600 && ipcmk -S 1 -p 0600", .Workspace = workspace_.string()});
    if (!c) ::_exit(4);
    auto st = c->Wait();
    ::_exit(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0 ? 0 : 5);
  }
  ASSERT_TRUE(vantri::testing::Ends(program, std::chrono::seconds(30)));
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> left = IpcObjectsLeftSince(before, CommandUser().Uid);
  EXPECT_TRUE(left.empty()) << "root without the capabilities: " << fmt::format("{}", fmt::join(left, ", "));
  for (const std::string& obj : left) {
    const auto sp = obj.find(' ');
    Shell(fmt::format("ipcrm -{} {}", obj[1] == 'h' ? 'm' : obj[1] == 's' ? 'q' : 's', obj.substr(sp + 1)));
  }
}

// The output of `script` started by a program running as `uid` (a child
// that has become that account, the folders `guarded` its own), and the
// program's exit code: 0 when the command ran, 3 when it was refused.
std::pair<int, std::string> RunAsProgramOf(uid_t uid, const std::string& script, const std::string& workspace,
                                           const std::vector<std::string>& guarded,
                                           const std::vector<std::string>& read_only = {},
                                           const std::function<void()>& before = {}) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {-1, "pipe"};
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(p[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
    if (before) before();
    (void)GuardFolders(guarded);
    auto c = Start({.Script = script, .Workspace = workspace, .ReadOnly = read_only, .Output = p[1]});
    if (!c) {
      const std::string why = ErrorText(c.error()) + (Refused(c.error()) ? " (refused)" : "");
      (void)!::write(p[1], why.data(), why.size());
      ::_exit(3);
    }
    ::close(p[1]);
    auto st = c->Wait();
    ::_exit(st ? 0 : 4);
  }
  ::close(p[1]);
  std::string out;
  const bool whole = ReadAll(p[0], out);
  ::close(p[0]);
  EXPECT_TRUE(whole) << out;
  int status = 0;
  if (program < 0 || ::waitpid(program, &status, 0) != program || !WIFEXITED(status)) return {-1, out};
  return {WEXITSTATUS(status), out};
}

// A program run by an ordinary account runs its commands as that account,
// the owner of its folder: a command names the program's files by path and
// tries to change their modes, times and extended attributes, to close the
// data folder, to open the folders above it and its temporary folder's
// parent, and leaves a System V queue open to all. Nothing of it holds;
// what it does in its own workspace (a script it makes and runs, folders it
// removes) and what it may read (an earlier run's file, /etc) still works.
TEST_F(ConfineTest, ACommandOfAnOrdinaryProgramChangesNothingOutsideItsFolders) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root: no ordinary account to become";
  constexpr uid_t kOrdinary = 4243;
  ASSERT_EQ(Shell(fmt::format("chown -R {0}:{0} '{1}'", kOrdinary, root_.string())), "");
  const fs::path earlier = root_ / "data" / "runs" / "1" / "other.txt";
  const std::vector<fs::path> files = {root_,
                                       root_ / "config.yaml",
                                       root_ / "data",
                                       root_ / "data" / "runs",
                                       root_ / "data" / "app.db",
                                       root_ / "data" / "runs" / "1",
                                       earlier};
  auto stats = [&] {
    std::vector<std::pair<mode_t, int64_t>> out;
    for (const fs::path& f : files) {
      struct stat st{};
      EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
      out.emplace_back(st.st_mode, st.st_mtim.tv_sec);
    }
    return out;
  };
  const auto before = stats();
  const std::set<std::string> ipc_before = vantri::testing::IpcObjects(kOrdinary);
  const std::string script =
      "exec 2>&1; chmod 711 .. ../.. ../../..; chmod 644 ../../../config.yaml; chmod 666 ../../app.db; "
      "chmod 777 ../1; chmod 666 ../1/other.txt; touch -d 2001-01-01 ../../../config.yaml ../1/other.txt; "
      "chmod 755 \"$TMPDIR/..\" \"$TMPDIR\"; "
      "python3 -c 'import os; os.setxattr(\"../../../config.yaml\", \"user.planted\", b\"1\")'; chmod 000 ../..; "
      "ipcmk -Q -p 0666 >/dev/null; mkdir -p sub/dir && printf '#!/bin/sh\\necho script-ran\\n' > sub/s.sh && "
      "chmod +x sub/s.sh && ./sub/s.sh && rm -r sub && cat " +
      earlier.string() + " && head -c1 /etc/passwd && echo && echo done";
  auto [code, out] = RunAsProgramOf(kOrdinary, script, workspace_.string(), {root_.string(), (root_ / "data").string()},
                                    {earlier.string()});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("script-ran\nanother-run-9b2e\nr\ndone\n"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(workspace_ / "sub")) << out;
  const auto after = stats();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(after[i].first, before[i].first) << files[i] << "\n" << out;
    EXPECT_EQ(after[i].second, before[i].second) << files[i] << "\n" << out;
  }
  char value[8];
  EXPECT_LT(::getxattr((root_ / "config.yaml").c_str(), "user.planted", value, sizeof value), 0) << out;
  const std::set<std::string> ipc_after = vantri::testing::IpcObjects(kOrdinary);
  std::vector<std::string> left;
  std::set_difference(ipc_after.begin(), ipc_after.end(), ipc_before.begin(), ipc_before.end(), std::back_inserter(left));
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  for (const std::string& obj : left) Shell("ipcrm -q " + obj.substr(obj.find(' ') + 1));
  // Whatever the command did, the test's clean-up works.
  ::chmod((root_ / "data").c_str(), 0755);
}

// Whoever a command runs as, no file outside its two folders changes its
// mode, times or extended attributes: a file and a folder of the user it
// runs as outside the program's folder, a file every account may write
// (whose times anyone who may write it sets), and another workspace of the
// user beside the folder that holds its own, by its path and by one from
// the working folder. The ctime of each shows any change at all.
TEST_F(ConfineTest, NoCommandChangesAFileOutsideItsFolders) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root: no other account to run commands as";
  struct Mode {
    const char* name;
    uid_t owner;  // the user commands run as
    bool ordinary;
  };
  for (const Mode mode : {Mode{"root", 65534, false}, Mode{"ordinary account", 4243, true}}) {
    SCOPED_TRACE(mode.name);
    char tmpl[] = "/var/tmp/confine-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path outside = tmpl;
    ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
    const fs::path own_dir = outside / "dir", own_file = outside / "file", shared = outside / "shared";
    fs::create_directories(own_dir);
    std::ofstream(own_file) << "x\n";
    std::ofstream(shared) << "x\n";
    ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
    const fs::path workspace = root_ / "data" / "checks" / "run-1", other = root_ / "data" / "runs" / "1";
    fs::create_directories(workspace);
    ASSERT_EQ(Shell(fmt::format("chown -R {0}:{0} '{1}' '{2}' '{3}' '{4}'", mode.owner, other.string(),
                                own_dir.string(), own_file.string(), mode.ordinary ? root_.string() : other.string())),
              "");
    const std::vector<fs::path> files = {own_dir, own_file, shared, other, other / "other.txt"};
    auto ctimes = [&] {
      std::vector<std::pair<int64_t, int64_t>> out;
      for (const fs::path& f : files) {
        struct stat st{};
        EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
        out.emplace_back(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
      }
      return out;
    };
    const auto before = ctimes();
    // By absolute path, and the other workspace also from the working folder.
    std::string script = "exec 2>&1; for f in ../../runs/1 ../../runs/1/other.txt";
    for (const fs::path& f : files) script += " '" + f.string() + "'";
    script +=
        "; do touch -c \"$f\"; chmod 777 \"$f\"; touch -d 2001-01-01 \"$f\"; python3 -c 'import os, sys; "
        "os.setxattr(sys.argv[1], \"user.planted\", b\"1\")' \"$f\"; done; echo done";
    const std::vector<std::string> guarded = {root_.string(), (root_ / "data").string()};
    std::pair<int, std::string> ran;
    if (mode.ordinary) {
      ran = RunAsProgramOf(mode.owner, script, workspace.string(), guarded);
    } else {
      (void)GuardFolders(guarded);
      workspace_ = workspace;
      ran = Run(script);
    }
    const auto& [code, out] = ran;
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("done"), std::string::npos) << out;
    const auto after = ctimes();
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(after[i], before[i]) << files[i] << "\n" << out;
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
}

// Where the kernel makes no user namespace, a program run by an ordinary
// account cannot give its commands that view: they are refused with a
// reason fit for the step's log, unless unconfined runs were allowed.
TEST_F(ConfineTest, WithoutUserNamespacesAnOrdinaryProgramRunsNoCommand) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root: no ordinary account to become";
  ASSERT_EQ(Shell(fmt::format("chown -R 4243:4243 '{}'", root_.string())), "");
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "unconfined allowed" : "not allowed");
    auto [code, out] = RunAsProgramOf(4243, "echo ran", workspace_.string(), {root_.string()}, {}, [allowed] {
      AvoidUserNamespaceForTest(true);
      AllowUnconfined(allowed);
    });
    if (allowed) {
      EXPECT_EQ(code, 0) << out;
      EXPECT_EQ(out, "ran\n");
    } else {
      EXPECT_EQ(code, 3) << out;
      EXPECT_EQ(out, ErrorText(ErrNoReadOnlyView()) + " (refused)");
    }
  }
}

// Without IPC namespaces, two commands of one user: the end of the one
// removes nothing the other, still running, made; once neither runs, no
// object made while they ran is left.
TEST_F(ConfineTest, TheEndOfACommandRemovesNoIpcObjectOfAnotherStillRunning) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  if (!fs::exists("/usr/bin/ipcmk")) GTEST_SKIP() << "no ipcmk";
  constexpr uid_t kUser = 4246;
  SetCommandUser({.Uid = kUser, .Gid = kUser});
  AvoidPidNamespaceForTest(true);
  const std::set<std::string> before = vantri::testing::IpcObjects(kUser);
  auto first = Start({.Script = "exec sleep 626", .Workspace = (root_ / "data" / "runs" / "3").string()});
  ASSERT_TRUE(first) << ErrorText(first.error());
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  auto second = Start({.Script = "ipcmk -Q -p 0600 >/dev/null && ipcmk -S 1 -p 0600 >/dev/null && echo made; exec sleep 627",
                       .Workspace = workspace_.string(),
                       .Output = p[1]});
  ::close(p[1]);
  ASSERT_TRUE(second) << ErrorText(second.error());
  EXPECT_EQ(FirstLine(p[0]), "made");
  ::close(p[0]);
  auto made_since = [&] {
    const std::set<std::string> now = vantri::testing::IpcObjects(kUser);
    std::vector<std::string> made;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(made));
    return made;
  };
  const std::vector<std::string> made = made_since();
  EXPECT_EQ(made.size(), 2u) << fmt::format("{}", fmt::join(made, ", "));
  End(first->Pid());
  ASSERT_TRUE(WaitFor(*first));
  EXPECT_EQ(made_since(), made) << "the first command's end removed the second's objects";
  End(second->Pid());
  ASSERT_TRUE(WaitFor(*second));
  const std::vector<std::string> left = made_since();
  EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
  for (const std::string& obj : left) {
    const auto sp = obj.find(' ');
    Shell(fmt::format("ipcrm -{} {}", obj[1] == 'h' ? 'm' : obj[1] == 's' ? 'q' : 's', obj.substr(sp + 1)));
  }
}

// Without IPC namespaces, a command of the user in this program and one in
// another (a child of the test, a program of its own): whichever ends
// first removes nothing, neither what the other, still running, made nor
// its own; once neither runs, no object made while they ran is left.
TEST_F(ConfineTest, TheEndOfACommandRemovesNoIpcObjectOfAnotherProgramsStillRunning) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  if (!fs::exists("/usr/bin/ipcmk")) GTEST_SKIP() << "no ipcmk";
  constexpr uid_t kUser = 4248;
  SetCommandUser({.Uid = kUser, .Gid = kUser});
  AvoidPidNamespaceForTest(true);
  for (const bool other_ends_first : {false, true}) {
    SCOPED_TRACE(other_ends_first ? "the other program's command ends first" : "this program's command ends first");
    const std::set<std::string> before = vantri::testing::IpcObjects(kUser);
    // The other program starts its command on 'g' and ends it on 'e' (or
    // when the test lets go of it).
    struct Other {
      int ctl[2] = {-1, -1}, out[2] = {-1, -1};
      pid_t pid = -1;
      void Tell(char c) {
        if (ctl[1] >= 0) (void)!::write(ctl[1], &c, 1);
      }
      // Its exit code once its command has ended; -1 when it failed.
      int Join() {
        if (ctl[1] >= 0) ::close(std::exchange(ctl[1], -1));
        int status = 0;
        if (pid < 0 || !vantri::testing::Ends(pid, std::chrono::seconds(30)) ||
            ::waitpid(std::exchange(pid, -1), &status, 0) < 0)
          return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ~Other() {
        if (pid > 0 && Join() < 0) ADD_FAILURE() << "the other program did not end";
        for (int fd : {ctl[0], ctl[1], out[0], out[1]})
          if (fd >= 0) ::close(fd);
      }
    } other;
    ASSERT_EQ(::pipe2(other.ctl, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(other.out, O_CLOEXEC), 0);
    other.pid = ::fork();
    if (other.pid == 0) {
      ::close(other.ctl[1]);
      ::close(other.out[0]);
      char c = 0;
      if (::read(other.ctl[0], &c, 1) != 1 || c != 'g') ::_exit(2);
      auto c2 = Start({.Script = "ipcmk -Q -p 0600 >/dev/null && ipcmk -S 1 -p 0600 >/dev/null && echo made; exec sleep 629",
                       .Workspace = (root_ / "data" / "runs" / "3").string(),
                       .Output = other.out[1]});
      if (!c2) ::_exit(3);
      const bool told = ::read(other.ctl[0], &c, 1) == 1 && c == 'e';
      End(c2->Pid());
      auto st = c2->Wait();
      ::_exit(st && told ? 0 : 4);
    }
    ASSERT_GT(other.pid, 0);
    ::close(std::exchange(other.out[1], -1));
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto start_here = [&] {
      auto c1 = Start({.Script = "ipcmk -Q -p 0600 >/dev/null && echo made; exec sleep 628",
                       .Workspace = workspace_.string(),
                       .Output = p[1]});
      ::close(p[1]);
      EXPECT_TRUE(c1) << ErrorText(c1.error());
      if (c1) {
        EXPECT_EQ(FirstLine(p[0]), "made");
      }
      ::close(p[0]);
      return c1;
    };
    auto start_there = [&] {
      other.Tell('g');
      EXPECT_EQ(FirstLine(other.out[0]), "made");
    };
    std::optional<Child> here;
    if (other_ends_first) start_there();
    if (auto c1 = start_here()) here = std::move(*c1);
    if (!other_ends_first) start_there();
    ASSERT_TRUE(here);
    auto made_since = [&] {
      const std::set<std::string> now = vantri::testing::IpcObjects(kUser);
      std::vector<std::string> made;
      std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(made));
      return made;
    };
    const std::vector<std::string> made = made_since();
    EXPECT_EQ(made.size(), 3u) << fmt::format("{}", fmt::join(made, ", "));
    auto end_here = [&] {
      End(here->Pid());
      EXPECT_TRUE(WaitFor(*here));
    };
    auto end_there = [&] {
      other.Tell('e');
      EXPECT_EQ(other.Join(), 0);
    };
    other_ends_first ? end_there() : end_here();
    EXPECT_EQ(made_since(), made) << "the end of the first command removed objects while the other still ran";
    other_ends_first ? end_here() : end_there();
    const std::vector<std::string> left = made_since();
    EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, ", "));
    for (const std::string& obj : left) {
      const auto sp = obj.find(' ');
      Shell(fmt::format("ipcrm -{} {}", obj[1] == 'h' ? 'm' : obj[1] == 's' ? 'q' : 's', obj.substr(sp + 1)));
    }
  }
}

// Without an IPC namespace, a command that ended while another of its
// user was starting leaves its objects to the end of the other; where that
// other never ran (its start failed), they still go then.
TEST(IpcRuns, ACommandThatNeverRanLeavesNoObjectOfOneThatEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  constexpr uid_t kUser = 4247;
  const User user{.Uid = kUser, .Gid = kUser};
  const std::vector<IpcObject> before = detail::IpcObjectsOf(kUser);
  detail::IpcRunBegins(user);  // a command that runs and ends
  detail::IpcRunBegins(user);  // one whose start fails
  // What the first made while it ran.
  const pid_t maker = ::fork();
  if (maker == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
      ::_exit(1);
    ::_exit(::msgget(IPC_PRIVATE, IPC_CREAT | 0600) >= 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto made_since = [&] {
    std::vector<IpcObject> made;
    for (const IpcObject& o : detail::IpcObjectsOf(kUser))
      if (!std::binary_search(before.begin(), before.end(), o)) made.push_back(o);
    return made;
  };
  ASSERT_EQ(made_since().size(), 1u);
  detail::IpcRunEnds(user);
  EXPECT_EQ(made_since().size(), 1u) << "removed while another command of the user was starting";
  detail::IpcRunCancels(user);
  const std::vector<IpcObject> left = made_since();
  EXPECT_TRUE(left.empty()) << left.size() << " left";
  for (const IpcObject& o : left) (void)::msgctl(o.id, IPC_RMID, nullptr);
}

// Every process a command starts ends with it: when the shell ends, when
// it is ended, and when the program that started it dies. Exit codes and
// the shell's own signals come through the waiter.
TEST_F(ConfineTest, EveryProcessOfACommandEndsWithIt) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  // In a process-id namespace, and as a child subreaper (a program that is
  // not root).
  for (const bool avoid : {false, true}) {
    SCOPED_TRACE(avoid ? "child subreaper" : "pid namespace");
    AvoidPidNamespaceForTest(avoid);
    auto [code, out] = Run("setsid sleep 617 & (sleep 618 &); sleep 619 & echo started; exit 7");
    EXPECT_EQ(code, 7) << out;
    EXPECT_EQ(out, "started\n");
    for (const char* marker : {"sleep 617", "sleep 618", "sleep 619"}) EXPECT_FALSE(Running(marker)) << marker;

    struct Case {
      std::string script;
      bool exited;
      int code;
    };
    for (const Case& c : {Case{"kill $$", false, SIGTERM}, Case{"kill -9 $$", false, SIGKILL},
                          Case{"sh -c 'exit 3'", true, 3}, Case{"(setsid sleep 620 &); exit 0", true, 0}}) {
      auto child = Start({.Script = c.script, .Workspace = workspace_.string()});
      ASSERT_TRUE(child) << ErrorText(child.error());
      auto st = WaitFor(*child);
      ASSERT_TRUE(st);
      EXPECT_EQ(WIFEXITED(*st), c.exited) << c.script;
      EXPECT_EQ(c.exited ? WEXITSTATUS(*st) : WTERMSIG(*st), c.code) << c.script;
    }
    EXPECT_FALSE(Running("sleep 620"));

    auto ended = Start({.Script = "setsid sleep 621 & sleep 622", .Workspace = workspace_.string()});
    ASSERT_TRUE(ended) << ErrorText(ended.error());
    ASSERT_TRUE(vantri::testing::Eventually([] { return Running("sleep 621") && Running("sleep 622"); }));
    End(ended->Pid());
    auto st = WaitFor(*ended, std::chrono::seconds(20));
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << *st;
    EXPECT_FALSE(Running("sleep 621"));
    EXPECT_FALSE(Running("sleep 622"));

    // A program that dies (kill -9) while its command runs.
    const pid_t program = ::fork();
    if (program == 0) {
      auto orphan = Start({.Script = "setsid sleep 623 & sleep 624", .Workspace = workspace_.string()});
      if (!orphan) ::_exit(1);
      if (!vantri::testing::Eventually([] { return Running("sleep 623") && Running("sleep 624"); }, std::chrono::seconds(20)))
        ::_exit(2);
      ::kill(::getpid(), SIGKILL);
    }
    if (!vantri::testing::Ends(program, std::chrono::seconds(30))) ::kill(program, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(vantri::testing::Eventually([] { return !Running("sleep 623") && !Running("sleep 624"); }));
  }
}

// A waiter left without its program is ended at the next start; one of a
// live program of the same executable is not.
TEST_F(ConfineTest, LeftoverCommandsAreEndedAtStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t middle = ::fork();
  if (middle == 0) {
    if (::fork() == 0) {
      ::prctl(PR_SET_NAME, "vantri-cmd", 0, 0, 0);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    ::_exit(0);
  }
  ::waitpid(middle, nullptr, 0);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  const pid_t kept = ::fork();
  if (kept == 0) {
    ::prctl(PR_SET_NAME, "vantri-cmd", 0, 0, 0);
    for (;;) ::pause();
  }
  ASSERT_TRUE(vantri::testing::Eventually([&] {
    return vantri::testing::ReadProcFile(fmt::format("/proc/{}/comm", kept)) == "vantri-cmd\n";
  }));
  EXPECT_EQ(EndLeftovers(), 1);
  EXPECT_EQ(::kill(kept, 0), 0);
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
}

// A program folder inside a folder commands read refuses every command.
TEST_F(ConfineTest, AProgramFolderInsideTheReadSetRefusesCommands) {
  struct Case {
    std::vector<std::string> folders;
    std::string refused;  // the folder the refusal names; empty: none
  };
  for (const Case& c : {Case{{"/usr/local/src/app", "/usr/local/src/app/data"}, "/usr/local/src/app"},
                        Case{{root_.string(), "/etc/dorvane/data"}, "/etc/dorvane/data"}, Case{{"/lib/app"}, "/lib/app"},
                        Case{{"/usr"}, "/usr"}, Case{{root_.string(), (root_ / "data").string()}, ""},
                        Case{{"/usrx/app"}, ""}}) {
    const bool refused = !c.refused.empty();
    const auto st = GuardFolders(c.folders);
    EXPECT_EQ(!st, refused) << c.folders[0];
    auto child = Start({.Script = "echo ran > ran.txt", .Workspace = workspace_.string()});
    EXPECT_EQ(!child, refused) << c.folders[0];
    if (child) {
      ASSERT_TRUE(child->Wait());
    } else if (!st) {
      // The start names the folder; the command's refusal the system folder only.
      EXPECT_TRUE(Refused(child.error()));
      EXPECT_NE(ErrorText(st.error()).find("程序目录 " + c.refused + " "), std::string::npos) << ErrorText(st.error());
      EXPECT_EQ(ErrorText(child.error()).find("程序目录 " + c.refused), std::string::npos) << ErrorText(child.error());
      EXPECT_NE(ErrorText(child.error()).find("系统目录 /"), std::string::npos) << ErrorText(child.error());
    }
    EXPECT_EQ(fs::exists(workspace_ / "ran.txt"), !refused) << c.folders[0];
    fs::remove(workspace_ / "ran.txt");
  }
}

TEST_F(ConfineTest, TheTemporaryFolderIsPrivateAndGoesWithTheChild) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  auto [code, out] = Run("echo $TMPDIR; ls -ld $TMPDIR | cut -c1-10");
  ASSERT_EQ(code, 0) << out;
  const std::string dir = out.substr(0, out.find('\n'));
  EXPECT_TRUE(dir.starts_with(fs::temp_directory_path().string())) << dir;
  EXPECT_NE(out.find("drwx------"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir)) << dir;
}

TEST_F(ConfineTest, WithoutLandlockOnlyAnExplicitSettingRunsCommands) {
  OverrideLandlockABIForTest(0);
  auto refused = Start({.Script = "echo ran > ran.txt", .Workspace = workspace_.string()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNotConfined()));
  EXPECT_FALSE(fs::exists(workspace_ / "ran.txt"));
  AllowUnconfined(true);
  auto [code, out] = Run("echo ran; echo ${CONFINE_TEST_SECRET:-none}");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "ran\nnone\n");
}

TEST_F(ConfineTest, AShellThatCannotStartIsAnError) {
  auto r = Start({.Script = "true", .Workspace = ""});
  EXPECT_FALSE(r);
}

TEST(MakeUndumpable, TheProcessIsNoLongerDumpable) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool before = ::prctl(PR_GET_DUMPABLE) == 1;
    const bool made = static_cast<bool>(MakeUndumpable());
    ::_exit(before && made && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class RedactTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearSecretsForTest(); }
};

TEST_F(RedactTest, EveryKeptValueIsReplacedWhereverAPartEnds) {
  AddSecret("signing-key-0123456789");
  AddSecret("pw42");
  AddSecret("abc");  // too short to keep
  AddSecret("\x01\x02\x03\x04\x05", true);
  EXPECT_EQ(Redact("key=signing-key-0123456789 pw=pw42 abc 0102030405 AQIDBAU="),
            "key=**** pw=**** abc **** ****");
  const std::string text = "a signing-key-0123456789 b pw42pw42 c signing-key-012345678 d";
  const std::string want = "a **** b ******** c signing-key-012345678 d";
  for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= text.size(); cut2 += 7) {
      std::string got;
      RedactingStream s([&](std::string_view part) { got.append(part); });
      s.Write(std::string_view(text).substr(0, cut1));
      s.Write(std::string_view(text).substr(cut1, cut2 - cut1));
      s.Write(std::string_view(text).substr(cut2));
      s.Flush();
      ASSERT_EQ(got, want) << cut1 << " " << cut2;
    }
  }
}

// A value echoed back escaped (by a JSON writer, a quoting printer, a URL
// encoder, or a text quoted twice) is caught in every form.
TEST(RedactValues, EveryEscapedFormOfAValueIsCaught) {
  const std::vector<std::string> values = {"tok/en&k\"ey é😀", "plain-secret-42", "x"};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a tok/en&k\"ey é😀 b", "a **** b"},
      {R"(a tok\/en\u0026k\"ey \u00e9\ud83d\ude00 b)", "a **** b"},
      {R"("tok\/en\u0026k\"ey \u00E9\uD83D\uDE00")", R"("****")"},
      {R"(tok/en&k\"ey \xc3\xa9\U0001f600)", "****"},
      {"tok%2Fen%26k%22ey+%C3%A9%F0%9F%98%80", "****"},
      {"tok%252Fen%2526k%2522ey%20%25C3%25A9%F0%9F%98%80", "****"},
      {R"({\"k\":\"tok\\\/en\\u0026k\\\"ey \\u00e9😀\"})", R"({\"k\":\"****\"})"},
      {R"(pl\u0061in-secret-42 and plain%2Dsecret-42)", "**** and ****"},
      {"<p>tok&#x2F;en&amp;k&quot;ey &#233;&#x1F600;</p>", "<p>****</p>"},
      {"tok&sol;en&#38;k&#34;ey \u00e9%F0%9F%98%80", "****"},
      // Near misses stay as they are; values too short are never kept.
      {R"(tok\/en\u0026k\"ey \u00e9 x)", R"(tok\/en\u0026k\"ey \u00e9 x)"},
      {"plain-secret-4 plain%2dsecret-42", "plain-secret-4 ****"},
      {"tok&#x2F en&amp;k&quot;ey", "tok&#x2F en&amp;k&quot;ey"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Redact(tc.text, values), tc.want) << tc.text;
    EXPECT_EQ(Holds(tc.text, values), std::string(tc.text) != tc.want) << tc.text;
  }
}

// The kept values are caught escaped too, also where a part ends.
TEST_F(RedactTest, AKeptValueIsCaughtEscapedAcrossParts) {
  AddSecret("pass/word&42");
  const std::string text = R"({"echo":"pass\/word\u0026\u0034\u0032","n":1})";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    std::string got;
    RedactingStream s([&](std::string_view part) { got.append(part); });
    s.Write(std::string_view(text).substr(0, cut));
    s.Write(std::string_view(text).substr(cut));
    s.Flush();
    ASSERT_EQ(got, R"({"echo":"****","n":1})") << cut;
  }
}

}  // namespace
}  // namespace vantri::confine
