/*
 * Checks the catalogue against a real folder tree. The fixture builds a new tree under /tmp for
 * each test, with one small document per source and a folder outside the roots that is reachable
 * only through links. Open scans that tree, and the tests then judge the text Find returns. The
 * last test also changes the environment and the working folder, which belong to the whole
 * process, and so has to put them back.
 */
#include "products/ostrel/docs/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vantri::ostrel::docs {
namespace {

namespace fs = std::filesystem;

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/docs_test.XXXXXX";
    base_ = mkdtemp(tmpl);
    Write("root/story/ostrel/workflow.md", "# 工作流场景\n\n定时触发与审批。\n");
    Write("root/story/caldrin/actions.md", "# 本体动作\n\n写回业务数据。\n");
    Write("root/manuals/admin.md", "# 管理员手册\n\n用户与角色。\n");
    Write("root/frontend/ostrel/chat.md", "# 问答页面\n\n输入问题。\n");
    Write("outside/secret.md", "# secret\n\nTOP-SECRET-TEXT\n");
    // The three links meet different barriers: a linked file fails the check on its target, a
    // linked product folder is refused by NewCatalog, and a linked folder inside the manuals is
    // not entered by the walk.
    fs::create_symlink(base_ / "outside/secret.md", base_ / "root/story/ostrel/secret.md");
    fs::create_directory_symlink(base_ / "outside", base_ / "root/story/escaped");
    fs::create_directory_symlink(base_ / "outside", base_ / "root/manuals/more");
  }
  // remove_all deletes links themselves and does not follow them.
  void TearDown() override { fs::remove_all(base_); }
  void Write(const std::string& rel, const std::string& body) {
    fs::create_directories((base_ / rel).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // scan reads it.
    std::ofstream(base_ / rel) << body;
  }
  // Scans at the time of the call, so a test must write its extra files first.
  Catalog Open() {
    auto cat = NewCatalog((base_ / "root/story").string(), (base_ / "root/manuals").string(),
                          (base_ / "root/frontend").string());
    EXPECT_TRUE(cat) << ErrorText(cat.error());
    return *cat;
  }
  fs::path base_;
};

TEST_F(CatalogTest, FindsByNameTitleAndShortName) {
  Catalog cat = Open();
  // The cases go through a full name, a title, a path, its last segment and a part of a name in
  // other case.
  struct Case {
    std::string product, name, want;
  } cases[] = {
      {"ostrel", "workflow", "定时触发与审批"},
      {"", "本体动作", "写回业务数据"},
      {"manuals", "admin", "用户与角色"},
      {"frontend", "ostrel/chat", "输入问题"},
      {"", "chat", "输入问题"},
      {"", "WORK", "定时触发与审批"},
  };
  for (const auto& c : cases) {
    auto page = cat.Find(c.product, c.name, 0);
    ASSERT_TRUE(page) << c.name;
    EXPECT_NE(page->find(c.want), std::string::npos) << c.name << ": " << *page;
  }
}

TEST_F(CatalogTest, ListsOverviewProductAndUnknownSource) {
  Catalog cat = Open();
  // The blank product is trimmed to empty, which asks for the overview of all sources.
  auto overview = cat.Find(" ", "", 0);
  ASSERT_TRUE(overview);
  // The counts of one also show that the linked secrets were not indexed.
  for (const char* s : {"caldrin（1 篇）", "ostrel（1 篇）", "frontend（1 篇）", "manuals（1 篇）"})
    EXPECT_NE(overview->find(s), std::string::npos) << s << "\n" << *overview;
  auto list = cat.Find("ostrel", "", 0);
  ASSERT_TRUE(list);
  EXPECT_NE(list->find("workflow：工作流场景"), std::string::npos) << *list;
  // An unknown source gives a page that says so, hence the check for success before the text.
  auto unknown = cat.Find("nowhere", "", 0);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown->find("文档来源 nowhere 不存在"), std::string::npos) << *unknown;
}

// A link whose target lies outside the root is no document, and a name
// that climbs out of the root selects nothing.
TEST_F(CatalogTest, NothingOutsideTheRoots) {
  Catalog cat = Open();
  // The stored paths are resolved, so a link that got through would show its target here.
  for (const auto& d : cat.Documents()) EXPECT_EQ(d.path.find("outside"), std::string::npos) << d.path;
  for (const char* name : {"secret", "../../outside/secret", "../outside/secret.md", "escaped/secret", "more/secret",
                           "/etc/passwd"}) {
    auto page = cat.Find("", name, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->find("TOP-SECRET-TEXT"), std::string::npos) << name;
    // Finding no secret text is not enough, since a list of candidates would pass that too; the
    // page must say that nothing was found.
    EXPECT_NE(page->find("未找到文档"), std::string::npos) << name << ": " << *page;
  }
}

TEST_F(CatalogTest, BodyCutToTheClampedKilobytes) {
  // At 300 KB the file is larger than the highest cap, so every case below is cut.
  Write("root/manuals/big.md", "# big\n" + std::string(300 * 1024, 'x'));
  Catalog cat = Open();
  for (auto [asked, kb] : {std::pair<int64_t, size_t>{10, 30}, {500, 100}, {0, 50}, {64, 64}}) {
    auto page = cat.Find("manuals", "big", asked);
    ASSERT_TRUE(page);
    // Neither the page's heading nor its notice contains an x, so the count measures the body
    // alone.
    EXPECT_EQ(std::count(page->begin(), page->end(), 'x'), static_cast<long>(kb * 1024 - 6)) << asked;  // less "# big\n"
    EXPECT_NE(page->find("已截断"), std::string::npos);
  }
}

TEST_F(CatalogTest, RefusesMissingRoots) {
  auto story = NewCatalog((base_ / "none").string(), (base_ / "root/manuals").string(), "");
  ASSERT_FALSE(story);
  // The message quotes the path as the caller gave it, since resolving a missing folder leaves
  // nothing to show.
  EXPECT_EQ(ErrorText(story.error()),
            "story 根目录不存在：" + (base_ / "none").string() + "（须为含各产品子目录的目录，如 ostrel/caldrin/...）");
  // The story root is valid here because it is checked first and would otherwise hide the error
  // about the manuals.
  auto manuals = NewCatalog((base_ / "root/story").string(), (base_ / "none").string(), "");
  ASSERT_FALSE(manuals);
  EXPECT_EQ(ErrorText(manuals.error()),
            "manuals 根目录不存在：" + (base_ / "none").string() + "（须为含 .md 角色使用手册的目录）");
}

TEST_F(CatalogTest, RootsFromTheEnvironmentOrNearTheWorkingFolder) {
  setenv("VANTRI_ACTION_STORY_DIR", (base_ / "root/story").c_str(), 1);
  setenv("VANTRI_ACTION_MANUALS_DIR", (base_ / "root/manuals").c_str(), 1);
  setenv("VANTRI_ACTION_FRONTEND_DOC_DIR", (base_ / "root/frontend").c_str(), 1);
  auto r = ResolveRoots();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->manuals, (base_ / "root/manuals").string());
  // The variables win over the search, so they must be gone before the second half can test it.
  unsetenv("VANTRI_ACTION_STORY_DIR");
  unsetenv("VANTRI_ACTION_MANUALS_DIR");
  unsetenv("VANTRI_ACTION_FRONTEND_DOC_DIR");
  const fs::path before = fs::current_path();
  // The search looks for docs/story, so the tree is renamed to docs. From work/sub it is found two
  // folders up.
  fs::rename(base_ / "root", base_ / "docs");
  fs::create_directories(base_ / "work/sub");
  fs::current_path(base_ / "work/sub");
  auto near = ResolveRoots();
  // Restored before the assertions: a failed ASSERT leaves the test at once, and TearDown would
  // delete the folder the process is still in.
  fs::current_path(before);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->story, (base_ / "docs/story").string());
}

}  // namespace
}  // namespace vantri::ostrel::docs
