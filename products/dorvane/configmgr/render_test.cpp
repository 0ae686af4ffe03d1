/*
 * Exercises rendering and diffing end to end, against a test database and a temporary directory
 * whose path is stored as the repository's URL. A test writes files there, adds template and
 * overlay rows through the fixture's helpers, then calls the service and checks its text, its
 * errors or the row it cached. SetUp has to run first, since the helpers use the ids it stores.
 */
#include "products/dorvane/configmgr/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/envmgr/repository.h"
#include "products/dorvane/gitops/records.h"
#include "products/dorvane/gitops/repository.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::dorvane::configmgr {
namespace {

namespace fs = std::filesystem;

// The ASSERTs leave only this helper, so the calling test goes on after a failure. They come first
// because the EXPECTs below dereference q.
void ExpectErr(const Error& err, int status, const std::string& detail) {
  ASSERT_TRUE(err);
  auto q = ierr::AsQuendel(err);
  ASSERT_TRUE(q) << ErrorText(err);
  EXPECT_EQ(q->Status, status);
  EXPECT_EQ(q->Detail, detail);
}

class RenderTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp does not end this body, so it must return itself before using the
    // database. dir then stays empty, which TearDown tests before deleting.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(gitops::AutoMigrate(ctx, db));
    ASSERT_TRUE(envmgr::AutoMigrate(ctx, db));
    char tmpl[] = "/tmp/config-render.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    repos = NewConfigRepos(db);
    auto git = gitops::NewGitRepositoryRepository(db);
    gitops::GitRepository repo{.ProjectID = 7, .Name = "cfg", .URL = dir.string()};
    ASSERT_TRUE(git->Create(ctx, repo));
    repo_id = repo.ID;
    auto envs = envmgr::NewEnvironmentRepository(db);
    // alien belongs to project 8 while the templates made here belong to project 7, which gives
    // the tests an environment from outside the project.
    for (auto [name, project, id] : {std::tuple{"prod", 7, &prod}, {"staging", 7, &staging}, {"alien", 8, &alien}}) {
      envmgr::Environment e{.ProjectID = static_cast<uint64_t>(project), .Name = name};
      ASSERT_TRUE(envs->Create(ctx, e));
      *id = e.ID;
    }
    svc = NewRenderService(db, repos, git, envs, log::Default());
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
    DialectTest::TearDown();
  }

  // Replaces a file that already exists. The temporary stream closes at the end of its statement,
  // so the text is written out before the next render.
  void Write(const std::string& rel, const std::string& body) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << body;
  }
  // A repo of 0 selects the fixture's repository. The counter gives each template its own name,
  // and a non-empty schema must be valid JSON because the parse result is dereferenced at once.
  uint64_t Template(const std::string& git_path, const std::string& schema = "", uint64_t repo = 0) {
    ConfigTemplate t{.ProjectID = 7, .Name = "t" + std::to_string(++n), .GitRepoID = repo ? repo : repo_id,
                     .GitPath = git_path};
    if (!schema.empty()) t.Schema = *JSON::Parse(schema);
    EXPECT_TRUE(repos.Templates->Create(ctx, t));
    return t.ID;
  }
  void Overlay(uint64_t tpl, uint64_t env, const std::string& path) {
    EnvironmentConfig row{.ConfigTemplateID = tpl, .EnvironmentID = env, .OverlayPath = path};
    ASSERT_TRUE(repos.EnvConfigs->Create(ctx, row));
  }
  // A failed render is recorded and yields an empty string, so a caller's comparison goes on
  // without dereferencing an error.
  std::string Render(uint64_t tpl, uint64_t env, const std::vector<Vars>& vars = {}) {
    auto r = svc->Render(ctx, tpl, env, vars);
    EXPECT_TRUE(r) << (r ? "" : ErrorText(r.error()));
    return r ? *r : "";
  }

  fs::path dir;
  ConfigRepos repos;
  uint64_t repo_id = 0, prod = 0, staging = 0, alien = 0;
  int n = 0;
  std::shared_ptr<RenderService> svc;
};

TEST_P(RenderTest, BaseOverlayAndVariables) {
  Write("config.yaml", "from: config\n");
  Write("base.yml", "from: base-yml\n");
  // Two of the four candidates exist: config.yaml, second in the order, beats base.yml, third.
  EXPECT_EQ(Render(Template(""), prod), "from: config\n") << "base.yaml, config.yaml, base.yml, config.yml";

  Write("configs/app/base.yaml",
        "ports: [80, 443]\ndb: {host: a, port: 5432}\nname: ${ENVIRONMENT}-$PROJECT_ID\nlegacy: $PROJECT_IDX\n"
        "keep: ${NOT_SET} $NOT_SET\nid: ${PROJECT_ID}\nwho: $USER_NAME\nlist: [$ENVIRONMENT_NAME, {k: $ENVIRONMENT}]\n");
  Write("overlays/prod.yaml", "ports: [8080]\ndb: {host: b}\n");
  // Backslashes and the trailing separator are normalized, so this reads configs/app/base.yaml.
  const uint64_t tpl = Template("configs\\app\\");
  Overlay(tpl, prod, "overlays/prod.yaml");
  // The overlay merges db, so port 5432 survives beside host b, but it replaces the ports list
  // whole. The caller's PROJECT_ID of 99 loses to 7. $PROJECT_IDX stays because the longest name
  // is taken, not PROJECT_ID plus an X, and the ${B} put in for USER_NAME is not expanded again.
  EXPECT_EQ(Render(tpl, prod, {{{"USER_NAME", "${B}"}, {"PROJECT_ID", "99"}}}),
            "db:\n    host: b\n    port: 5432\n"
            "id: \"7\"\n"
            "keep: \"${NOT_SET} $NOT_SET\"\n"
            "legacy: $PROJECT_IDX\n"
            "list:\n    - prod\n    - k: prod\n"
            "name: prod-7\n"
            "ports:\n    - 8080\n"
            "who: \"${B}\"\n");
  // The environment of another project names nothing.
  EXPECT_NE(Render(tpl, alien).find("name: \"${ENVIRONMENT}-7\"\n"), std::string::npos);

  // The render is kept for the pair, with the overlay path as it was.
  auto row = repos.EnvConfigs->GetByTemplateAndEnv(ctx, tpl, prod);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->OverlayPath, "overlays/prod.yaml");
  EXPECT_EQ((*row)->RenderedConfig.Value()["db"]["host"], "b");
  EXPECT_TRUE((*row)->RenderedAt);
}

// A render reads the repository within the configured snapshot budget.
TEST_P(RenderTest, TheSnapshotBudgetHoldsForRenders) {
  Write("config.yaml", "from: config\n");
  // Not a configuration file, yet its 4096 bytes count against the 1024 allowed below; the default
  // limit lets the same tree through.
  Write("big.bin", std::string(4096, 'x'));
  const uint64_t tpl = Template("");
  EXPECT_EQ(Render(tpl, prod), "from: config\n");
  svc = NewRenderService(db, repos, gitops::NewGitRepositoryRepository(db), envmgr::NewEnvironmentRepository(db),
                         log::Default(), 1024);
  const std::string limited = Render(tpl, prod);
  // Exceeding the budget is still a successful render: a note and an empty mapping. The reason
  // between the brackets is left unchecked.
  EXPECT_TRUE(limited.starts_with("# 提示: git 仓库快照失败(")) << limited;
  EXPECT_TRUE(limited.ends_with("，已使用空 base 渲染\n{}\n")) << limited;
}

TEST_P(RenderTest, PathsThatFindNothingAndMissingRepositories) {
  Write("app.yml", "a: 1\n");
  Write("overlays/prod/base.yml", "a: 2\n");
  // The extension test ignores case, the look-up does not.
  EXPECT_EQ(Render(Template("app.YML"), prod), "{}\n");
  const uint64_t tpl = Template("app.yml");
  Overlay(tpl, prod, "overlays/prod");
  EXPECT_EQ(Render(tpl, prod), "a: 1\n") << "a folder overlay reads base.yaml or config.yaml only";

  EXPECT_EQ(Render(Template("", "", 4242), prod), "# 提示: git 仓库 4242 不存在，已使用空 base 渲染\n{}\n");
  auto git = gitops::NewGitRepositoryRepository(db);
  // The URL is the same readable directory, so the project mismatch alone causes the note.
  gitops::GitRepository theirs{.ProjectID = 8, .Name = "x", .URL = dir.string()};
  ASSERT_TRUE(git->Create(ctx, theirs));
  EXPECT_TRUE(Render(Template("app.yml", "", theirs.ID), prod).starts_with("# 提示: git 仓库 "));

  Write("list.yaml", "- 1\n");
  auto bad = svc->Render(ctx, Template("list.yaml"), prod, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ierr::AsQuendel(bad.error())->Detail.starts_with("解析 base YAML 失败(list.yaml): "));
  ExpectErr(::vantri::testing::MustFail(svc->Render(ctx, 999999, prod, {})), 404, "config template 999999 not found");
}

TEST_P(RenderTest, TheSchemaDecidesAndAFailedCheckCachesNothing) {
  const std::string schema = R"({"required":["db"],"properties":{"db":{"required":["host","port"]}}})";
  struct Case {
    std::string doc;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"db: {host: x}\n", "配置缺少必填字段: db.port"},
      {"db: x\n", "配置字段 db 期望为对象，实际为非对象值"},
      {"other: 1\n", "配置缺少必填字段: db"},
  };
  int k = 0;
  for (const auto& tc : cases) {
    // A file and template of its own per case keep the row check below from seeing another case's
    // result.
    const std::string file = "s" + std::to_string(++k) + ".yaml";
    Write(file, tc.doc);
    const uint64_t tpl = Template(file, schema);
    auto r = svc->Render(ctx, tpl, prod, {});
    ASSERT_FALSE(r) << tc.doc;
    ExpectErr(r.error(), 422, tc.detail);
    auto row = repos.EnvConfigs->GetByTemplateAndEnv(ctx, tpl, prod);
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row) << "nothing cached for " << tc.doc;
  }
  Write("ok.yaml", "db: {host: x, port: null}\n");
  EXPECT_TRUE(svc->Render(ctx, Template("ok.yaml", schema), prod, {})) << "a null value is present";
  // required must be a list, so this fault lies in the schema and gives 400, where a document that
  // fails a well-formed schema gives 422.
  ExpectErr(::vantri::testing::MustFail(svc->Render(ctx, Template("ok.yaml", R"({"required": "db"})"), prod, {})), 400,
            "模板 Schema 解析失败: json: cannot unmarshal string into configSchema.required");
}

TEST_P(RenderTest, DiffListsChangesThenRemovalsPerLevel) {
  Write("base.yaml", "a: 1\nkeep: same\nnested: {x: 1, gone: 2}\nold: 3\n");
  Write("over/a.yaml", "extra: 1\nnested: {z: 1}\n");
  // Null replaces a's value rather than deleting the key, and old repeats the base value, so it
  // yields no line.
  Write("over/b.yaml", "a: null\nnested: {x: 1.0, y: 3}\nold: 3\n");
  const uint64_t tpl = Template("");
  Overlay(tpl, prod, "over/a.yaml");
  Overlay(tpl, staging, "over/b.yaml");
  EXPECT_EQ(*svc->Diff(ctx, tpl, prod, prod, {}), "[]");
  // nested is finished, removals included, before the top level's own removals, so nested.z comes
  // ahead of extra.
  auto diff = svc->Diff(ctx, tpl, prod, staging, {});
  ASSERT_TRUE(diff);
  auto lines = json::Parse(*diff);
  ASSERT_TRUE(lines);
  // "a" to null: old 1, no "new"; 1 and 1.0 differ; a level's removals
  // come after its other lines.
  EXPECT_EQ(*lines, json::Parse(R"([
    {"type": "change", "path": "a", "old": 1},
    {"type": "change", "path": "nested.x", "old": 1, "new": 1.0},
    {"type": "add", "path": "nested.y", "new": 3},
    {"type": "remove", "path": "nested.z", "old": 1},
    {"type": "remove", "path": "extra", "old": 1}
  ])").value());
  EXPECT_NE(diff->find("\n  {"), std::string::npos) << "indented by two spaces";
  auto row = repos.EnvConfigs->GetByTemplateAndEnv(ctx, tpl, prod);
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->RenderedConfig.Empty()) << "a diff writes nothing";
}

VT_INSTANTIATE_DIALECTS(RenderTest);

}  // namespace
}  // namespace vantri::dorvane::configmgr
