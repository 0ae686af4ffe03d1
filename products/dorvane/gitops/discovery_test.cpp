/*
 * Checks path normalisation, the choice of declaration files and the errors of discovery on
 * snapshots built in memory. Helpers build the file entries and reduce the parsed declarations to
 * their names, so that one comparison covers both which files were chosen and their order.
 */
#include "products/dorvane/gitops/discovery.h"

#include <gtest/gtest.h>

#include "platform/crypto/digest.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/gitops/gitops_testing.h"

namespace vantri::dorvane::gitops {
namespace {

using testing::Declaration;

// The hash is taken from f.Content after the move, since the parameter no longer holds the text by
// then.
FileEntry File(std::string path, std::string content) {
  FileEntry f{.Path = std::move(path), .Content = std::move(content)};
  f.SHA256 = crypto::Sha256Hex(f.Content);
  return f;
}

// Covers the spellings of the whole repository, including "a/..", which cancels out to nothing. In
// "//a//b/./c/../d/" the outer slashes go first, then the doubled slash, the "." and the "c/.."
// pair, leaving "a/b/d".
TEST(DiscoveryTest, NormalisesTheTargetPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"/", ""},         {".", ""},          {"./", ""},
      {"\\deploy\\prod\\", "deploy/prod"},  {"//a//b/./c/../d/", "a/b/d"},
      {"./deploy", "deploy"},               {"a/..", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeRelPrefix(in), want) << in;
}

std::vector<std::string> Names(const std::vector<hub::DesiredStateDeclaration>& decls) {
  std::vector<std::string> out;
  for (const auto& d : decls) out.push_back(d.Name);
  return out;
}

TEST(DiscoveryTest, FindsTheDeclarationsUnderThePath) {
  // Each entry tests one rule. README.md has the right kind but is not YAML,
  // deploy/Declaration.yaml misses the exact name and has another kind, and the empty file has no
  // kind, which is no error. top/Declaration.yaml misses the name too but is found by its kind,
  // despite the capitals and the padding.
  const std::vector<FileEntry> repo = {
      File("README.md", "kind: DesiredState\n"),
      File("deploy/Declaration.yaml", "kind: Service\n"),
      File("deploy/a/declaration.yml", Declaration("by-name")),
      File("deploy/b.YML", "kind: desiredstate\n" + Declaration("by-kind")),
      File("deploy/empty.yaml", ""),
      File("deploy/other.yaml", "kind: ConfigMap\nname: x\n"),
      File("deploy/prod/desired-state.yaml", Declaration("prod")),
      File("deployment/desired-state.yaml", Declaration("elsewhere")),
      File("top/Declaration.yaml", "kind: \" DesiredState \"\n" + Declaration("capital")),
  };
  struct Case {
    const char* git_path;
    std::vector<std::string> names;
  };
  // The expected names follow snapshot order. "deploy" must leave out "elsewhere", whose folder
  // "deployment" merely begins with the same letters, and a path that is not YAML or matches
  // nothing gives an empty list, not an error.
  const Case cases[] = {
      {"", {"by-name", "by-kind", "prod", "elsewhere", "capital"}},
      {"deploy", {"by-name", "by-kind", "prod"}},
      {"\\deploy\\prod\\", {"prod"}},
      {"deploy/b.YML", {"by-kind"}},
      {"README.md", {}},
      {"nothing-here", {}},
  };
  for (const auto& tc : cases) {
    auto decls = ParseManifests(repo, tc.git_path);
    ASSERT_TRUE(decls) << tc.git_path << ": " << ErrorText(decls.error());
    EXPECT_EQ(Names(*decls), tc.names) << tc.git_path;
  }
}

// Either pass can fail the call, and the code and the start of the detail show which one did. The
// same broken declaration.yaml appears twice: beside a/z.yml the first pass reports z.yml, and
// alone it reaches the second pass and is reported itself.
TEST(DiscoveryTest, ABadFileFailsTheWholeDiscovery) {
  struct Case {
    std::vector<FileEntry> files;
    std::string code, detail_prefix;
  };
  const Case cases[] = {
      // A list at the top fails even a folder that declares nothing else.
      {{File("a/declaration.yaml", Declaration("ok")), File("a/list.yaml", "- 1\n- 2\n")},
       "INVALID_REQUEST",
       "解析 YAML 顶层结构失败 a/list.yaml: "},
      {{File("a/broken.yaml", "key: [unclosed\n")}, "INVALID_REQUEST", "解析 YAML 顶层结构失败 a/broken.yaml: "},
      // The first pass reports before any declaration is parsed.
      {{File("a/declaration.yaml", "name: x\napp: [\n"), File("a/z.yml", "- x\n")},
       "INVALID_REQUEST",
       "解析 YAML 顶层结构失败 a/z.yml: "},
      {{File("a/declaration.yaml", "name: x\napp: [\n")}, "INVALID_REQUEST", "解析期望状态声明失败 a/declaration.yaml: "},
      {{File("a/declaration.yaml", "name: x\napp: shop\nversion: \"1\"\n")}, "DESIRED_STATE_INVALID",
       "期望状态 components 不能为空"},
  };
  for (const auto& tc : cases) {
    auto decls = ParseManifests(tc.files, "a");
    ASSERT_FALSE(decls) << tc.detail_prefix;
    auto q = ierr::AsQuendel(decls.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, tc.code);
    EXPECT_EQ(q->Status, 400);
    // Only the start is compared, as the rest of a parse message is the parser's own wording.
    EXPECT_TRUE(q->Detail.starts_with(tc.detail_prefix)) << q->Detail;
  }
  // A declaration without a name passes discovery; the hub refuses it later.
  auto unnamed = ParseManifests({File("declaration.yaml", "app: shop\nversion: \"1\"\ncomponents:\n  - name: web\n")}, "");
  ASSERT_TRUE(unnamed) << ErrorText(unnamed.error());
  // One empty name is expected, which differs from an empty list: the file was found and parsed.
  EXPECT_EQ(Names(*unnamed), std::vector<std::string>{""});
}

}  // namespace
}  // namespace vantri::dorvane::gitops
