/*
 * Runs the snapshot functions against real folders on disk and checks which files come back, in
 * what order, and with which error when something is refused. A test fills a Folder with files,
 * links or a pipe, calls Snapshot or checkReadableDir on its path, and then reads the entries or
 * unwraps the error with ierr::AsQuendel to compare status and message. The last test needs no
 * disk: it feeds hand-made entries to treeHash and SimulateCommitSHA.
 */
#include "products/dorvane/gitops/snapshot.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/crypto/digest.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/gitops/gitops_testing.h"

namespace vantri::dorvane::gitops {
namespace {

namespace fs = std::filesystem;
using testing::Folder;

// Keeps the order of the entries, so comparing the result with a literal list checks the sorting
// as well as the selection.
std::vector<std::string> Paths(const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

TEST(SnapshotTest, TakesRegularFilesAndLinksThatStayInside) {
  Folder outside;
  // The target of the escaping link must exist, or the link would be passed over for dangling and
  // the test would prove nothing about leaving the folder.
  outside.Write("secret.txt", "outside");
  Folder repo;
  repo.Write("a.yaml", "kind: x\n");
  repo.Write("B.yaml", "b");
  repo.Write(".git/HEAD", "ref: main\n");
  // On a POSIX disk this is one file in the top folder with a backslash in its name. It is
  // expected before "deploy/prod/web.yaml", which holds only if sorting uses the converted path:
  // as a raw byte the backslash (0x5C) sorts after "/" (0x2F).
  repo.Write("deploy\\app.yaml", "app");
  repo.Write("deploy/prod/web.yaml", "web");
  repo.Link("inside-link.yaml", "deploy/prod/web.yaml");
  repo.Link("escape.yaml", (outside.path / "secret.txt").string());
  repo.Link("dir-link", "deploy");
  repo.Link("dangling.yaml", "missing.yaml");
  // Opening a pipe for reading normally blocks until a writer appears, so a walk that opened it
  // that way would hang here instead of failing.
  ASSERT_EQ(::mkfifo((repo.path / "pipe").c_str(), 0600), 0);

  auto files = LocalRepo{.Path = repo.path.string()}.Snapshot(ctx::Background());
  ASSERT_TRUE(files) << ErrorText(files.error());
  // Bytewise order: upper case first; the backslash of a name becomes "/".
  EXPECT_EQ(Paths(*files), (std::vector<std::string>{".git/HEAD", "B.yaml", "a.yaml", "deploy/app.yaml",
                                                     "deploy/prod/web.yaml", "inside-link.yaml"}));
  for (const auto& f : *files) EXPECT_EQ(f.SHA256, crypto::Sha256Hex(f.Content)) << f.Path;
  // The link sorts last under its own name but carries the content of the file it points to.
  EXPECT_EQ(files->back().Content, "web");
}

// A folder of the repository swapped for a link to an outside folder while
// the walk runs (here: once the first file has been read) gives nothing of
// the outside folder.
TEST(SnapshotTest, AFolderSwappedForALinkMidWalkStaysOutside) {
  struct Case {
    const char* name;
    // The folder to swap, given the path of the first file read.
    std::string (*folder)(std::string_view first);
  };
  // The walk may start with either folder, so the cases derive their target from the first path.
  // If "d2/a.yaml" is read first, "current" swaps d2 and "next" swaps d1.
  const Case cases[] = {
      // the folder being listed: its remaining files are opened by name
      {"current", [](std::string_view first) { return std::string(first.substr(0, first.find('/'))); }},
      // a folder not yet entered
      {"next", [](std::string_view first) { return std::string(first.starts_with("d1/") ? "d2" : "d1"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Folder outside;
    for (const char* f : {"a.yaml", "b.yaml", "c.yaml"}) outside.Write(f, "secret");
    Folder repo;
    for (const char* d : {"d1", "d2"})
      for (const char* f : {"a.yaml", "b.yaml", "c.yaml"}) repo.Write(std::string(d) + "/" + f, "inside");
    bool swapped = false;
    auto files = LocalRepo{.Path = repo.path.string(),
                           .KeepContent = [&](std::string_view path) {
                             if (!swapped) {
                               swapped = true;
                               const fs::path dir = repo.path / tc.folder(path);
                               // The rename has to come first, because a symlink cannot be created
                               // over an existing name. The moved folder stays inside the
                               // repository, so meeting its files again under "moved" is fine:
                               // they still say "inside".
                               fs::rename(dir, repo.path / "moved");
                               fs::create_symlink(outside.path, dir);
                             }
                             return true;
                           }}
                     .Snapshot(ctx::Background());
    // Without this check the test would also pass if the callback had never run and nothing had
    // been swapped.
    ASSERT_TRUE(swapped);
    if (!files) continue;  // a walk that fails whole also keeps the outside out
    // Both folders use the same file names, so the content, not the path, tells which side a file
    // came from.
    for (const auto& f : *files) EXPECT_EQ(f.Content, "inside") << f.Path;
  }
}

TEST(SnapshotTest, RefusesWhatIsNoReadableFolder) {
  Folder repo;
  repo.Write("file.yaml", "x");
  const std::string file = (repo.path / "file.yaml").string();
  const std::string missing = (repo.path / "gone").string();
  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"  ", 400, "仓库路径不能为空"},
      {file, 400, "仓库路径不是目录: " + file},
      {missing, 404, "仓库本地目录不存在: " + missing},
  };
  for (const auto& tc : cases) {
    auto files = LocalRepo{.Path = tc.path}.Snapshot(ctx::Background());
    ASSERT_FALSE(files) << tc.path;
    auto q = ierr::AsQuendel(files.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status, tc.status) << tc.path;
    EXPECT_EQ(q->Detail, tc.detail);
  }
  // The same blank input gets a different message here than from Snapshot, so the two texts are
  // checked separately.
  auto blank = checkReadableDir(" ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(ierr::AsQuendel(blank.error())->Detail, "仓库路径（URL）不能为空");
  EXPECT_TRUE(checkReadableDir(repo.path.string()));
}

TEST(SnapshotTest, AnUnreadableFolderFailsWhole) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Folder repo;
  repo.Write("ok.yaml", "x");
  repo.Write("closed/inner.yaml", "y");
  ::chmod((repo.path / "closed").c_str(), 0);
  // The mode is restored right after the call, ahead of the assertions, since a failed ASSERT
  // returns at once and would leave the folder closed.
  auto files = LocalRepo{.Path = repo.path.string()}.Snapshot(ctx::Background());
  ::chmod((repo.path / "closed").c_str(), 0700);
  ASSERT_FALSE(files);
  auto q = ierr::AsQuendel(files.error());
  EXPECT_EQ(q->Status, 500);
  EXPECT_TRUE(q->Detail.starts_with("读取仓库快照失败: ")) << q->Detail;

  ::chmod(repo.path.c_str(), 0300);
  // Mode 0300 leaves write and search rights but no read right: the folder can still be found, but
  // not listed, which separates "not readable" from "does not exist".
  auto closed = checkReadableDir(repo.path.string());
  ::chmod(repo.path.c_str(), 0700);
  ASSERT_FALSE(closed);
  EXPECT_EQ(ierr::AsQuendel(closed.error())->Detail, "仓库本地目录不可读: " + repo.path.string());
}

TEST(SnapshotTest, KeepsWithinItsBudget) {
  Folder repo;
  repo.Write("a", std::string(600, 'a'));
  repo.Write("b", std::string(400, 'b'));
  // The budget is inclusive: 600 + 400 = 1000 bytes fit into 1000 and fail at 999. The parentheses
  // around the braces keep the macro from splitting its argument at the comma.
  EXPECT_TRUE(LocalRepo({.Path = repo.path.string(), .MaxBytes = 1000}).Snapshot(ctx::Background()));
  auto over = LocalRepo{.Path = repo.path.string(), .MaxBytes = 999}.Snapshot(ctx::Background());
  ASSERT_FALSE(over);
  EXPECT_TRUE(IsSnapshotTooLarge(over.error()));
  EXPECT_EQ(ierr::AsQuendel(over.error())->Status, 400);
  // Files whose content is not kept still count and keep their digest.
  auto digests = LocalRepo{.Path = repo.path.string(),
                           .MaxBytes = 1000,
                           .KeepContent = [](std::string_view p) { return p == "b"; }}
                     .Snapshot(ctx::Background());
  ASSERT_TRUE(digests);
  EXPECT_EQ((*digests)[0].Content, "");
  EXPECT_EQ((*digests)[0].SHA256, crypto::Sha256Hex(std::string(600, 'a')));
  EXPECT_EQ((*digests)[1].Content, std::string(400, 'b'));
  EXPECT_FALSE(LocalRepo({.Path = repo.path.string(), .MaxBytes = 999, .KeepContent = [](std::string_view) {
                            return false;
                          }}).Snapshot(ctx::Background()));
  // A link counts its target's bytes like any file.
  repo.Link("c", "a");
  // With the link the sum is 600 + 400 + 600 = 1600, over 1500; the two plain files alone would
  // fit.
  EXPECT_FALSE(LocalRepo({.Path = repo.path.string(), .MaxBytes = 1500}).Snapshot(ctx::Background()));
}

TEST(SnapshotTest, ACancelledWalkFails) {
  Folder repo;
  repo.Write("a.yaml", "x");
  auto c = ctx::Background().WithCancel();
  // Cancelling before the walk starts keeps the result independent of timing.
  c.Cancel();
  auto files = LocalRepo{.Path = repo.path.string()}.Snapshot(c);
  ASSERT_FALSE(files);
  auto q = ierr::AsQuendel(files.error());
  EXPECT_EQ(q->Status, 500);
  EXPECT_TRUE(q->Detail.starts_with("读取仓库快照失败: ")) << q->Detail;
}

TEST(SnapshotTest, TreeHashAndCommitIds) {
  // Deliberately out of order: "B" (0x42) sorts before "a" (0x61), so treeHash has to sort, and
  // the later look at the first entry shows that it sorted a copy.
  const std::vector<FileEntry> entries = {{.Path = "a.yaml", .Content = "x", .SHA256 = crypto::Sha256Hex("x")},
                                          {.Path = "B/c.yaml", .Content = "", .SHA256 = crypto::Sha256Hex("")}};
  // Path, NUL, digest, newline per entry in path order.
  EXPECT_EQ(treeHash(entries), "ce3f82944d706b40868a7a02381ab90b7753c12e09aefca44bc9f11fc8d96e37");
  EXPECT_EQ(entries.front().Path, "a.yaml");
  // With no entries nothing is fed to the hash, which leaves the SHA-256 of empty input.
  EXPECT_EQ(treeHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Contents enter through their digests only.
  auto digest_only = entries;
  digest_only[0].Content = "changed";
  EXPECT_EQ(treeHash(digest_only), treeHash(entries));

  const std::string a = SimulateCommitSHA(entries), b = SimulateCommitSHA(entries);
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{12}")) << a;
  // Equal entries still give different ids because the time is hashed too; to tell whether two
  // trees match, compare treeHash.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RE2::FullMatch(CommitMsg(), R"(gitops sync \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))
      << CommitMsg();
}

}  // namespace
}  // namespace vantri::dorvane::gitops
