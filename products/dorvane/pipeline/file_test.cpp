#include "products/dorvane/pipeline/file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ierr/ierr.h"

namespace vantri::dorvane::pipeline {
namespace {

struct badFile {
  const char* name;
  const char* yaml;
  const char* detail;  // exact, or the prefix when prefix is set
  bool prefix = false;
};

TEST(PipelineFileTest, RefusesEachFaultWithItsText) {
  const badFile cases[] = {
      {"empty", "", ".meravoy.yml 缺少 stages 定义"},
      {"only comments", "# nothing\n# here\n", ".meravoy.yml 缺少 stages 定义"},
      {"empty stages", "stages: []\n", ".meravoy.yml 缺少 stages 定义"},
      {"null stages", "stages:\n", ".meravoy.yml 缺少 stages 定义"},
      {"unnamed first stage", "stages:\n  - steps: [{name: a}]\n", "stages[0] 缺少 name"},
      {"stage without steps", "stages:\n  - name: build\n", "stage \"build\" 缺少 steps"},
      {"second step unnamed", "stages:\n  - name: build\n    steps: [{name: a}, {command: x}]\n",
       "stage \"build\" steps[1] 缺少 name"},
      {"type case counts", "stages:\n  - name: b\n    steps: [{name: s, type: Shell}]\n",
       "stage \"b\" step \"s\" 类型 \"Shell\" 不支持"},
      {"names are quoted with escapes", "stages:\n  - name: \"a\\\"b\"\n    steps: [{name: s, type: x}]\n",
       "stage \"a\\\"b\" step \"s\" 类型 \"x\" 不支持"},
      {"first fault only", "stages:\n  - steps: [{name: s, type: bad}]\n", "stages[0] 缺少 name"},
      {"top level list", "- a\n- b\n", "解析 .meravoy.yml 失败: ", true},
      {"malformed", "stages: [\n", "解析 .meravoy.yml 失败: ", true},
      {"negative target", "stages:\n  - name: d\n    steps: [{name: s, type: meravoy_deploy, sync_target_id: -1}]\n",
       "解析 .meravoy.yml 失败: ", true},
      {"word target", "stages:\n  - name: d\n    steps: [{name: s, sync_target_id: seven}]\n",
       "解析 .meravoy.yml 失败: ", true},
      {"list as command", "stages:\n  - name: d\n    steps: [{name: s, command: [a, b]}]\n",
       "解析 .meravoy.yml 失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePipelineFile(c.yaml);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "VALIDATION_ERROR");
    EXPECT_EQ(q->Status, 422);
    if (c.prefix) {
      EXPECT_TRUE(q->Detail.starts_with(c.detail)) << q->Detail;
      EXPECT_GT(q->Detail.size(), std::string(c.detail).size());
    } else {
      EXPECT_EQ(q->Detail, c.detail);
    }
  }
}

TEST(PipelineFileTest, ReadsEveryFieldAndDefaultsTheType) {
  auto r = ParsePipelineFile(R"(
version: "1"
name: web
extra: {a: 1}
stages:
  - name: build
    environment: {K: v}
    steps:
      - name: compile
        command: make all
        image: gcc:12
        timeout: 30
        artifacts:
          paths: [out/app, "dist/app.tar"]
      - name: " "
        type: ""
  - name: deploy
    steps:
      - name: rollout
        type: meravoy_deploy
        sync_target_id: 18446744073709551615
      - name: bare-deploy
        type: meravoy_deploy
)");
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Version, "1");
  EXPECT_EQ(r->Name, "web");
  ASSERT_EQ(r->Stages.size(), 2u);
  const auto& build = r->Stages[0];
  EXPECT_EQ(build.Name, "build");
  ASSERT_EQ(build.Steps.size(), 2u);
  EXPECT_EQ(build.Steps[0].Type, "shell");
  EXPECT_EQ(build.Steps[0].Command, "make all");
  EXPECT_EQ(build.Steps[0].Image, "gcc:12");
  EXPECT_EQ(build.Steps[0].Artifacts.Paths, (std::vector<std::string>{"out/app", "dist/app.tar"}));
  EXPECT_EQ(build.Steps[1].Name, " ");
  EXPECT_EQ(build.Steps[1].Type, "shell");
  EXPECT_EQ(build.Steps[1].Command, "");
  const auto& deploy = r->Stages[1];
  EXPECT_EQ(deploy.Steps[0].Type, "meravoy_deploy");
  EXPECT_EQ(deploy.Steps[0].SyncTargetID, UINT64_MAX);
  EXPECT_EQ(deploy.Steps[1].SyncTargetID, 0u);
}

TEST(PipelineFileTest, MinimalFileIsOneShellStep) {
  auto r = ParsePipelineFile("stages:\n  - name: s\n    steps:\n      - name: t\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Stages.size(), 1u);
  ASSERT_EQ(r->Stages[0].Steps.size(), 1u);
  EXPECT_EQ(r->Stages[0].Steps[0].Type, "shell");
}

}  // namespace
}  // namespace vantri::dorvane::pipeline
