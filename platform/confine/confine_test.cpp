#include "platform/confine/confine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/confine/redact.h"

namespace vantri::confine {
namespace {

namespace fs = std::filesystem;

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
    ::setenv("CONFINE_TEST_SECRET", "environment-secret-7a3c", 1);
  }
  void TearDown() override {
    OverrideLandlockABIForTest(-1);
    AllowUnconfined(false);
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
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    if (!child) return {-1, ErrorText(child.error())};
    int status = 0;
    ::waitpid(child->Pid(), &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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
  ::waitpid(child->Pid(), nullptr, 0);
  EXPECT_TRUE(out.starts_with("earlier-output\n")) << out;
  EXPECT_EQ(out.find("another-run-9b2e"), std::string::npos) << out;
  std::ifstream in(earlier);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "earlier-output\n");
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
    if (child) ::waitpid(child->Pid(), nullptr, 0);
    EXPECT_EQ(out.find("program-key-6d1f"), std::string::npos) << c.named << ":\n" << out;
    EXPECT_EQ(out.find("database-bytes-44c1"), std::string::npos) << c.named << ":\n" << out;
  }
}

// Run by root, a command still holds no capability: no device node of the
// disk or of memory in its workspace, no change of a file's owner.
TEST_F(ConfineTest, ACommandOfRootHoldsNoCapability) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (::geteuid() != 0) GTEST_SKIP() << "not run by root";
  auto [code, out] = Run("mknod disk b 7 0; mknod mem c 1 1; echo x > owned; chown 4242 owned; echo done");
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(workspace_ / "disk")) << out;
  EXPECT_FALSE(fs::exists(workspace_ / "mem")) << out;
  struct stat st{};
  ASSERT_EQ(::stat((workspace_ / "owned").c_str(), &st), 0) << out;
  EXPECT_EQ(st.st_uid, 0u) << out;
}

// A socket of the program's folder (a database's, a daemon's) is out of
// reach; one the command makes in its workspace is not.
TEST_F(ConfineTest, ACommandConnectsOnlyToSocketsOfItsWorkspace) {
  if (LandlockABI() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl to connect with";
  auto listen_at = [](const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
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
