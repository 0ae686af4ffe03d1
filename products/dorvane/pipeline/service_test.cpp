/*
 * Drives the pipeline service against a test database, real shell steps and a scratch folder, then
 * compares the stored runs, stages, steps, logs and artifacts with what is expected. The fixture
 * supplies the repository, the deployment targets, the shell runner and a recording deploy
 * trigger; tests write a pipeline file, define a pipeline over it and start it. Without
 * StartWorker a run is executed before the start call returns, so its end can be checked at once;
 * after StartWorker the call returns early and the test has to poll. Special runners and triggers
 * cancel, close or hold a run at a chosen moment, so the races are tested without relying on
 * timing.
 */
#include "products/dorvane/pipeline/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/dorvane/gitops/records.h"
#include "platform/instance/instance.h"
#include "testing/at_once.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::dorvane::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, not as an error. The cancel test depends
// on this when it polls for a file that the step hasn't written yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Stands in for the sync. Each call is noted as "target:by", for example "1:alice" for target 1,
// so a test can check both the target and the name that was passed through.
class fakeTrigger final : public DeployTrigger {
 public:
  Status TriggerDeploy(const ctx::Context&, uint64_t target, const std::string& by) override {
    // The hook runs before mu is taken and before the call is noted, so it may look at the trigger
    // or close the run without blocking on this lock.
    if (during) during();
    std::lock_guard lock(mu);
    calls.push_back(std::to_string(target) + ":" + by);
    // A refused sync has already been added to calls, so counts taken from that list include
    // failed deployments.
    if (fail) return Fail(NewError("sync refused"));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
  bool fail = false;
  // Called as each deployment runs.
  std::function<void()> during;
};

// Compares the service's error by status and exact detail text. The ASSERT lines return from this
// helper alone: the calling test carries on after a mismatch, with the failure recorded.
void ExpectErr(const Error& err, int status, const std::string& detail) {
  ASSERT_TRUE(err);
  auto q = ierr::AsQuendel(err);
  ASSERT_TRUE(q) << ErrorText(err);
  EXPECT_EQ(q->Status, status);
  EXPECT_EQ(q->Detail, detail);
}

// Fixture that gives every test its own folder, repositories, targets and service. Project 1 owns
// repo and target; project 2 owns otherRepo and foreignTarget, which the checks across projects
// use.
class PipelineServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp returns from the base function and not from this one, so without
    // this check the set-up would go on in a test that is already skipped.
    if (IsSkipped()) return;
    // The repository and target rows inserted below live in the gitops tables, so these have to
    // exist as well as the pipeline's own.
    ASSERT_TRUE(gitops::AutoMigrate(ctx, db));
    ASSERT_TRUE(AutoMigrate(ctx, db));
    // mkdtemp writes the final name over the X characters, which is why this is a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/pipeline-svc.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    repoDir = root / "repo";
    fs::create_directories(repoDir);
    repo = Repo(1, repoDir);
    // This folder isn't created: the record matters for its project, not for its files.
    otherRepo = Repo(2, root / "other");
    target = Target(1, repo.ID);
    foreignTarget = Target(2, otherRepo.ID);
    runner = std::make_shared<ShellRunner>();
    // Keeps logs inside the scratch folder. The run folders then lie beside it, in
    // data/pipeline_artifacts/<run id>, where several tests look for files that a step did or did
    // not make.
    runner->LogBaseDir = (root / "data/pipeline_logs").string();
    trigger = std::make_shared<fakeTrigger>();
    // The null provider selects the default one, which reads pipeline files from the repository's
    // folder, here repoDir. The two workers don't run until a test calls StartWorker.
    svc = NewPipelineService(db, runner, trigger, nullptr, 2, std::nullopt,
                             {.StaleAfter = 30min, .SweepPeriod = 300s});
  }
  // The service is let go before its folder is removed and before the base tear-down. root is
  // still empty when SetUp ended early, and then there is nothing to remove.
  void TearDown() override {
    svc.reset();
    if (!root.empty()) fs::remove_all(root);
    DialectTest::TearDown();
  }
  // The URL is a plain local path, which is where the local file provider looks. The record is
  // returned after the insert because the tests need its ID.
  gitops::GitRepository Repo(uint64_t project, const fs::path& dir) {
    gitops::GitRepository r{.ProjectID = project, .Name = "r" + std::to_string(project), .URL = dir.string()};
    EXPECT_TRUE(db::Insert(ctx, db, r));
    return r;
  }
  gitops::SyncTarget Target(uint64_t project, uint64_t repo_id) {
    gitops::SyncTarget t{.ProjectID = project, .GitRepoID = repo_id};
    EXPECT_TRUE(db::Insert(ctx, db, t));
    return t;
  }
  // Replaces the whole file. The default name is the one a definition with an empty path gets, and
  // the file is read again for each run, so a second write changes what the next run of the same
  // definition does.
  void WriteFile(const std::string& yaml, const std::string& name = ".meravoy.yml") {
    std::ofstream(repoDir / name, std::ios::trunc) << yaml;
  }
  // If the definition is refused, the failure is recorded and the unsaved input comes back, so the
  // caller still has a value to go on with. Names must be unique within project 1; a test that
  // defines several passes different ones.
  PipelineDefinition Define(const std::string& name = "web", const std::string& path = "") {
    PipelineDefinition d{.ProjectID = 1, .Name = name, .GitRepoID = repo.ID, .PipelineFilePath = path,
                         .CreatedBy = "alice"};
    auto got = svc->CreateDefinition(ctx, d);
    EXPECT_TRUE(got) << ErrorText(got.error());
    return got ? *got : d;
  }
  // Flattens a run into one list: "stage=status", then its steps as "  step=status" with two
  // leading spaces. Stages or steps without a record simply don't appear, so comparing the whole
  // list also proves which records were not made.
  std::vector<std::string> Statuses(uint64_t run_id) {
    std::vector<std::string> out;
    auto stages = svc->GetStageRuns(ctx, run_id);
    auto steps = svc->GetStepRuns(ctx, run_id);
    EXPECT_TRUE(stages && steps);
    for (const auto& s : *stages) {
      out.push_back(s.StageName + "=" + s.Status);
      for (const auto& t : *steps)
        if (t.StageRunID == s.ID) out.push_back("  " + t.StepName + "=" + t.Status);
    }
    return out;
  }
  // Reads the stored run afresh. The copy in a RunResult shows the run as it was when the call
  // returned, which can be out of date once workers, a sweep or a cancel have touched it.
  PipelineRun Run(uint64_t id) {
    auto r = svc->GetRun(ctx, id);
    EXPECT_TRUE(r);
    return r ? *r : PipelineRun{};
  }

  fs::path root, repoDir;
  gitops::GitRepository repo, otherRepo;
  gitops::SyncTarget target, foreignTarget;
  std::shared_ptr<ShellRunner> runner;
  std::shared_ptr<fakeTrigger> trigger;
  std::shared_ptr<PipelineService> svc;
};

// Covers the checks on a definition's fields and on the repository it names. The first definition,
// "web" in project 1, must exist before the table is run, because the duplicate case collides with
// it.
TEST_P(PipelineServiceTest, DefinitionsNameARepositoryOfTheirProject) {
  auto d = Define();
  EXPECT_EQ(d.PipelineFilePath, ".meravoy.yml");
  EXPECT_EQ(d.Status, "enabled");
  struct {
    const char* name;
    PipelineDefinition def;
    int status;
    std::string detail;
  } cases[] = {
      {"no name", {.ProjectID = 1, .GitRepoID = repo.ID}, 422, "流水线定义缺少 project_id 或 name"},
      {"no project", {.Name = "x", .GitRepoID = repo.ID}, 422, "流水线定义缺少 project_id 或 name"},
      {"duplicate", {.ProjectID = 1, .Name = "web", .GitRepoID = repo.ID}, 409,
       "流水线定义 (project_id=1, name=web) 已存在"},
      {"foreign repository", {.ProjectID = 1, .Name = "x", .GitRepoID = otherRepo.ID}, 400,
       fmt::format("git repository {} 不属于项目 1", otherRepo.ID)},
      {"missing repository", {.ProjectID = 1, .Name = "x", .GitRepoID = 999}, 404, "git repository 999 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc->CreateDefinition(ctx, c.def);
    ASSERT_FALSE(r);
    ExpectErr(r.error(), c.status, c.detail);
  }
  // The repository check has to hold for an update too; otherwise a definition made with a
  // repository of its own project could be moved to one of project 2 afterwards. d is passed as
  // the state that was read, so GitRepoID is the one field that differs.
  auto moved = d;
  moved.GitRepoID = otherRepo.ID;
  auto up = svc->UpdateDefinition(ctx, d, moved);
  ASSERT_FALSE(up);
  ExpectErr(up.error(), 400, fmt::format("git repository {} 不属于项目 1", otherRepo.ID));
}

// Follows a file from the step that makes it, through the manifest and a reference in the same
// run, to a reference from a later run.
TEST_P(PipelineServiceTest, RunsStagesStepsArtifactsAndReferences) {
  // Three artifact paths are declared: a file, a path that doesn't exist and a folder. Just the
  // file is registered, and the other two don't fail the step. The single quotes around the last
  // reference keep the shell from trying to expand it.
  WriteFile(R"(
stages:
  - name: build
    steps:
      - name: compile
        command: mkdir -p dist && printf hello > dist/app.zip && echo built
        artifacts:
          paths: [dist/app.zip, dist/none, dist]
      - name: use
        command: cat ${artifacts.dist/app.zip}; echo; echo '${artifacts.missing}'
  - name: ship
    steps:
      - name: deploy
        type: meravoy_deploy
        sync_target_id: )" + std::to_string(target.ID) + "\n");
  auto d = Define();
  // The empty trigger type is stored as "manual". No worker has been started, so the run is
  // complete when this returns.
  auto first = svc->StartRun(ctx, d.ID, "", "alice");
  ASSERT_FALSE(first.Err) << ErrorText(first.Err);
  ASSERT_TRUE(first.Run);
  EXPECT_EQ(first.Run->Status, "success");
  EXPECT_EQ(first.Run->RunNumber, 1);
  EXPECT_EQ(first.Run->TriggerType, "manual");
  EXPECT_EQ(Statuses(first.Run->ID), (std::vector<std::string>{"build=success", "  compile=success", "  use=success",
                                                                "ship=success", "  deploy=success"}));
  EXPECT_EQ(trigger->calls, (std::vector<std::string>{std::to_string(target.ID) + ":alice"}));

  auto arts = svc->GetRunArtifacts(ctx, first.Run->ID);
  ASSERT_TRUE(arts && arts->has_value());
  ASSERT_EQ((*arts)->size(), 1u);
  const auto& e = (**arts)[0];
  EXPECT_EQ(e.Path, "dist/app.zip");
  // printf adds no newline, so the file is the 5 bytes of "hello", and the digest below is taken
  // over just those.
  EXPECT_EQ(e.SizeBytes, 5);
  EXPECT_EQ(e.SHA256, crypto::Sha256Hex("hello"));
  EXPECT_EQ(e.StepName, "compile");

  auto steps = svc->GetStepRuns(ctx, first.Run->ID);
  ASSERT_TRUE(steps);
  EXPECT_EQ(e.StepID, (*steps)[0].ID);
  auto log = svc->GetStepLog(ctx, first.Run->ID, (*steps)[1].ID);
  ASSERT_TRUE(log);
  // The first reference became a file that cat prints, the bare echo added the newline, and the
  // second reference matched nothing and reached the shell unchanged.
  EXPECT_EQ(log->Text, "hello\n${artifacts.missing}\n");
  EXPECT_EQ(log->Size, static_cast<int64_t>(log->Text.size()));
  // A deployment step has no output of its own; its log is answered as empty text, not as an
  // error.
  auto deployLog = svc->GetStepLog(ctx, first.Run->ID, (*steps)[2].ID);
  ASSERT_TRUE(deployLog);
  EXPECT_EQ(deployLog->Text, "");
  // A step is looked up together with its run, so a valid step ID under another run's ID is a 404.
  // Otherwise a caller could read a step's log through a run it doesn't belong to.
  auto wrong = svc->GetStepLog(ctx, first.Run->ID + 1, (*steps)[1].ID);
  ASSERT_FALSE(wrong);
  ExpectErr(wrong.error(), 404, fmt::format("step run {} not found in run {}", (*steps)[1].ID, first.Run->ID + 1));

  // A later run names the first run's file; another project's runs stay out of reach.
  WriteFile("stages:\n  - name: s\n    steps:\n      - name: t\n        command: cat ${artifacts." +
            std::to_string(first.Run->ID) + ".dist/app.zip}\n");
  auto second = svc->StartRun(ctx, d.ID, "", "alice");
  ASSERT_FALSE(second.Err) << ErrorText(second.Err);
  EXPECT_EQ(second.Run->RunNumber, 2);
  auto s2 = svc->GetStepRuns(ctx, second.Run->ID);
  ASSERT_TRUE(s2);
  EXPECT_EQ(svc->GetStepLog(ctx, second.Run->ID, (*s2)[0].ID)->Text, "hello");
}

// Checks the bound on one log answer: a log of more than 3 MiB is returned in windows of at most
// LogAnswerMax bytes, by default 1 << 20.
TEST_P(PipelineServiceTest, AStepLogIsAnsweredWithinItsBound) {
  WriteFile("stages:\n  - name: a\n    steps: [{name: big, command: 'head -c 3145728 /dev/zero | tr \"\\\\0\" x; printf \"\\\\n\\\\303\\\\251nd\"'}]\n");
  auto d = Define();
  auto r = svc->StartRun(ctx, d.ID, "", "alice");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  ASSERT_EQ(Run(r.Run->ID).Status, "success");
  auto steps = svc->GetStepRuns(ctx, r.Run->ID);
  ASSERT_TRUE(steps && steps->size() == 1u);
  const uint64_t step = (*steps)[0].ID;
  const int64_t size = 3145728 + 5;
  auto tail = svc->GetStepLog(ctx, r.Run->ID, step);
  ASSERT_TRUE(tail) << ErrorText(tail.error());
  EXPECT_EQ(tail->Size, size);
  EXPECT_EQ(tail->Text.size(), size_t{1} << 20);
  // Without an offset the answer is the end of the log: the window's start plus its length must
  // land exactly on the size.
  EXPECT_EQ(tail->Offset + static_cast<int64_t>(tail->Text.size()), size);
  EXPECT_TRUE(tail->Text.ends_with("x\n\u00e9nd"));
  // An offset of 0 isn't the same as none: it asks for the first window, which lies wholly within
  // the run of x bytes.
  auto head = svc->GetStepLog(ctx, r.Run->ID, step, 0);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Text, std::string(size_t{1} << 20, 'x'));

  // Windows of 3 bytes never split the two bytes of the accented letter.
  auto narrow = NewPipelineService(db, runner, trigger, nullptr, 1, std::nullopt, {.LogAnswerMax = 3});
  struct {
    std::optional<int64_t> offset;
    int64_t at;
    std::string text;
  } cases[] = {{std::nullopt, size - 2, "nd"}, {size - 4, size - 4, "\u00e9n"}, {size - 5, size - 5, "\n\u00e9"},
               {size - 6, size - 6, "x\n"},     {size + 9, size, ""}};
  for (const auto& w : cases) {
    auto got = narrow->GetStepLog(ctx, r.Run->ID, step, w.offset);
    ASSERT_TRUE(got);
    // An offset beyond the end is brought back to the end: size + 9 answers Offset size with empty
    // text and no error.
    EXPECT_EQ(got->Offset, w.at);
    EXPECT_EQ(got->Text, w.text);
    EXPECT_EQ(got->Size, size);
  }
}

// Paging over bytes that are no UTF-8 always advances, and a window never
// starts inside a character, whatever offset is asked for.
TEST_P(PipelineServiceTest, PagingALogOfBytesThatAreNoUtf8AlwaysAdvances) {
  // The command prints nothing; its log file is there to be replaced below with chosen bytes.
  WriteFile("stages:\n  - name: a\n    steps: [{name: t, command: 'true'}]\n");
  auto d = Define();
  auto r = svc->StartRun(ctx, d.ID, "", "alice");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  auto steps = svc->GetStepRuns(ctx, r.Run->ID);
  ASSERT_TRUE(steps && steps->size() == 1u);
  // 0xFF bytes, an accented letter, stray continuation bytes, a 3- and a
  // 4-byte character, a cut sequence, two 4-byte characters and a last one.
  const std::string bytes = std::string(40, '\xff') + "\xc3\xa9" + std::string(9, '\x80') + "\xe2\x82\xac" +
                            "\xf0\x9f\x98\x80" + "\xe2\x82" + "z" + "\xf0\x9f\x98\x80\xf0\x9f\x98\x81" + "!";
  // The log is read from the path stored with the step when it is asked for, so overwriting the
  // file changes what the service answers.
  std::ofstream((*steps)[0].LogPath, std::ios::trunc | std::ios::binary) << bytes;
  // Layout, 70 bytes in all: 0-39 the 0xFF bytes, 40-41 the accented letter, 42-50 stray
  // continuation bytes, 51-53 and 54-57 the 3- and 4-byte characters, 58-59 the cut sequence, 60
  // "z", 61-64 and 65-68 two 4-byte characters, 69 "!". Offset 52 thus moves on to 54, while 59
  // stays put because the cut sequence is no character to be inside of.
  const int64_t size = static_cast<int64_t>(bytes.size());
  // Offsets inside a character and where the window starts instead.
  const std::map<int64_t, int64_t> inside = {{41, 42}, {52, 54}, {53, 54}, {55, 58}, {56, 58}, {57, 58},
                                              {62, 65}, {63, 65}, {64, 65}, {66, 69}, {67, 69}, {68, 69}};
  // A bound smaller than a character must still yield the whole character. With 1, the window at
  // 40 has to carry both bytes of the letter: a single byte would send the next request to 41,
  // which is answered from 42, and a byte would be lost.
  for (int64_t max : {1, 3, 8}) {
    auto narrow = NewPipelineService(db, runner, trigger, nullptr, 1, std::nullopt, {.LogAnswerMax = max});
    std::string joined;
    // i caps the paging at one window more than there are bytes, so the loop ends even if the
    // offset were to stop moving.
    for (int64_t at = 0, i = 0; at < size && i <= size; ++i) {
      auto got = narrow->GetStepLog(ctx, r.Run->ID, (*steps)[0].ID, at);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->Offset, at) << max;
      ASSERT_FALSE(got->Text.empty()) << "stuck at " << at << " with windows of " << max;
      joined += got->Text;
      at += static_cast<int64_t>(got->Text.size());
    }
    EXPECT_EQ(joined, bytes) << max;
    for (int64_t o = 0; o < size; ++o) {
      auto got = narrow->GetStepLog(ctx, r.Run->ID, (*steps)[0].ID, o);
      ASSERT_TRUE(got);
      const auto in = inside.find(o);
      EXPECT_EQ(got->Offset, in == inside.end() ? o : in->second) << o << " with windows of " << max;
      EXPECT_FALSE(got->Text.empty()) << o << " with windows of " << max;
      // It ends where a character ends: the next window starts there.
      const int64_t next = got->Offset + static_cast<int64_t>(got->Text.size());
      // A window that reaches the end has no successor to check.
      if (next < size) {
        auto after = narrow->GetStepLog(ctx, r.Run->ID, (*steps)[0].ID, next);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Offset, next) << o << " with windows of " << max;
      }
    }
  }
}

// One failing step in the middle of a stage must stop both the rest of that stage and the stages
// after it.
TEST_P(PipelineServiceTest, AFailedStepSkipsTheRest) {
  WriteFile(R"(
stages:
  - name: a
    steps:
      - {name: one, command: "true"}
      - {name: two, command: "exit 2"}
      - {name: three, command: "true"}
  - name: b
    steps:
      - {name: four, command: "true"}
)");
  auto d = Define();
  auto r = svc->StartRun(ctx, d.ID, "", "alice");
  ASSERT_TRUE(r.Run);
  EXPECT_EQ(r.Run->Status, "failed");
  // A quick run may well last 0 ms, so the check accepts 0 and rules out a negative duration.
  EXPECT_GT(r.Run->DurationMs, -1);
  EXPECT_TRUE(r.Run->FinishedAt.has_value());
  // "three" has a record because its stage had begun. Stage b was never entered: the stage is
  // marked skipped and its step "four" gets no record.
  EXPECT_EQ(Statuses(r.Run->ID),
            (std::vector<std::string>{"a=failed", "  one=success", "  two=failed", "  three=skipped", "b=skipped"}));
  auto steps = svc->GetStepRuns(ctx, r.Run->ID);
  ASSERT_TRUE(steps);
  EXPECT_EQ((*steps)[1].ExitCode, 2);
  auto arts = svc->GetRunArtifacts(ctx, r.Run->ID);
  ASSERT_TRUE(arts);
  // No manifest was stored, which is answered as none and not as an empty list.
  EXPECT_FALSE(arts->has_value());
}

TEST_P(PipelineServiceTest, StepFaultsFailTheRun) {
  // Each step parses but can't be carried out, so the fault shows up during execution. In the last
  // case the number before the first dot is taken as a run ID, so the missing run 2024 fails the
  // step; a reference without a number, like ${artifacts.missing} in the artifact test, is left as
  // text instead.
  struct {
    const char* name;
    std::string step;
    std::string detail;
  } cases[] = {
      {"escaping artifact", "{name: s, command: 'true', artifacts: {paths: [../secret.txt]}}",
       "step \"s\" 产物声明路径 \"../secret.txt\" 越出产物工作目录，拒绝登记"},
      {"deploy without target", "{name: d, type: meravoy_deploy}", "meravoy_deploy 步骤 \"d\" 缺少 sync_target_id"},
      {"foreign target", "{name: d, type: meravoy_deploy, sync_target_id: " + std::to_string(foreignTarget.ID) + "}",
       fmt::format("sync target {} 不属于项目 1", foreignTarget.ID)},
      {"unknown run reference", "{name: s, command: 'cat ${artifacts.2024.tar}'}", "pipeline run 2024 not found"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("stages:\n  - name: x\n    steps:\n      - " + c.step + "\n");
    // A definition name can be used once in a project, so every case gets its own: p0, p1 and so
    // on.
    auto d = Define("p" + std::to_string(i++));
    auto r = svc->StartRun(ctx, d.ID, "", "alice");
    ASSERT_TRUE(r.Run);
    EXPECT_EQ(r.Run->Status, "failed");
    EXPECT_FALSE(r.Err);  // execution faults live in the run's records
    // Each step text begins with "{name: ", which is 7 characters, so the one-letter step name is
    // at index 7.
    EXPECT_EQ(Statuses(r.Run->ID), (std::vector<std::string>{"x=failed", "  " + std::string(c.step.substr(7, 1)) + "=failed"}));
  }
  // Both deployment cases were refused before the trigger was reached, so no foreign or missing
  // target was synced.
  EXPECT_TRUE(trigger->calls.empty());
}

// A pipeline file that can't be loaded or parsed gives both a failed run and an error, unlike a
// fault during execution, where the error stays empty.
TEST_P(PipelineServiceTest, BadFilesLeaveFailedRuns) {
  fs::create_directories(root / "outside");
  std::ofstream(root / "outside/p.yml") << "stages: [{name: s, steps: [{name: t, command: 'true'}]}]\n";
  // The link itself lies inside the repository folder and its target outside, so comparing the
  // path text alone would let it through.
  fs::create_symlink(root / "outside/p.yml", repoDir / "link.yml");
  WriteFile("stages: [\n", "bad.yml");
  // An empty file is answered like a missing one, with a 404 and not a parse error.
  WriteFile("", "empty.yml");
  // The 400 cases leave the repository folder in different ways: by "..", by a link, by a folder
  // that doesn't exist followed by "..", and by an absolute path. Each aims at a file that exists
  // and is a valid pipeline, so a missed check would show as a successful run.
  struct {
    std::string path;
    int status;
    std::string prefix;
  } cases[] = {
      {"bad.yml", 422, "解析 .meravoy.yml 失败: "},
      {"none.yml", 404, fmt::format("流水线文件 none.yml 不存在（repo={}）", repo.ID)},
      {"empty.yml", 404, fmt::format("流水线文件 empty.yml 不存在（repo={}）", repo.ID)},
      {"../outside/p.yml", 400, fmt::format("流水线文件加载失败（repo={}, path=../outside/p.yml）: ", repo.ID)},
      {"link.yml", 400, fmt::format("流水线文件加载失败（repo={}, path=link.yml）: ", repo.ID)},
      {"none/../link.yml", 400, fmt::format("流水线文件加载失败（repo={}, path=none/../link.yml）: ", repo.ID)},
      {(root / "outside/p.yml").string(), 400, fmt::format("流水线文件加载失败（repo={}, path=", repo.ID)},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = Define("f" + std::to_string(i++), c.path);
    auto r = svc->StartRun(ctx, d.ID, "", "alice");
    ASSERT_TRUE(r.Run);
    EXPECT_EQ(Run(r.Run->ID).Status, "failed");
    ASSERT_TRUE(r.Err);
    auto q = ierr::AsQuendel(r.Err);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Status, c.status);
    EXPECT_TRUE(q->Detail.starts_with(c.prefix)) << q->Detail;
    // Stage and step records come from the parsed file, so a run that got no further than loading
    // it has none.
    EXPECT_TRUE(Statuses(r.Run->ID).empty());
  }
  auto d = Define("off");
  // A disabled definition is refused before a run is allocated: there is an error and no run, not
  // even a failed one.
  ASSERT_TRUE(svc->DisableDefinition(ctx, d.ID));
  auto off = svc->StartRun(ctx, d.ID, "", "alice");
  EXPECT_FALSE(off.Run);
  ExpectErr(off.Err, 400, "流水线 \"off\" 已禁用，拒绝启动");
}

// An external trigger carries out the deployment steps and leaves the shell steps alone, so the
// build stage is skipped without any step record.
TEST_P(PipelineServiceTest, ExternalRunsDeployOnly) {
  WriteFile("stages:\n  - name: build\n    steps: [{name: b, command: 'touch ran'}]\n"
            "  - name: ship\n    steps: [{name: d, type: meravoy_deploy, sync_target_id: " +
            std::to_string(target.ID) + "}]\n");
  auto d = Define();
  auto r = svc->ExternalTrigger(ctx, d.ID, "ci");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Run->Status, "success");
  EXPECT_EQ(r.Run->TriggerType, "external");
  EXPECT_EQ(Statuses(r.Run->ID), (std::vector<std::string>{"build=skipped", "ship=success", "  d=success"}));
  EXPECT_EQ(trigger->calls, (std::vector<std::string>{std::to_string(target.ID) + ":ci"}));

  // A failing deployment is handed back to the external caller as the error, along with the run.
  // StartRun differs here: it leaves such faults in the records.
  trigger->fail = true;
  auto bad = svc->ExternalTrigger(ctx, d.ID, "ci");
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(ErrorText(bad.Err), "sync refused");
  EXPECT_EQ(Run(bad.Run->ID).Status, "failed");
  EXPECT_EQ(Statuses(bad.Run->ID), (std::vector<std::string>{"build=skipped", "ship=failed", "  d=failed"}));
}

// Holds every deployment until it is opened.
class gatedTrigger final : public DeployTrigger {
 public:
  Status TriggerDeploy(const ctx::Context&, uint64_t, const std::string&) override {
    std::unique_lock lock(mu);
    ++calls;
    cv.notify_all();
    // Waiting releases mu, so WaitForCalls and Open can get in while a deployment is held. Once
    // open is set it stays set, and later deployments pass straight through.
    cv.wait(lock, [&] { return open; });
    return {};
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns once n deployments have entered the trigger, whether or not they have been let go.
  void WaitForCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool open = false;
};

// With one slot and two waiting places, the first run executes, the next two wait and the fourth
// is refused.
TEST_P(PipelineServiceTest, ExternalRunsWaitInABoundedQueueAndSweptOnesNeverDeploy) {
  WriteFile("stages:\n  - name: ship\n    steps: [{name: d, type: meravoy_deploy, sync_target_id: " +
            std::to_string(target.ID) + "}]\n");
  auto d = Define();
  auto gate = std::make_shared<gatedTrigger>();
  // A StaleAfter of 0 makes an unfinished run old at once, so the sweep can be called right away;
  // what spares a run is then that it is executing, not its age.
  auto local = NewPipelineService(db, runner, gate, nullptr, 1, std::nullopt,
                                  {.ExternalMax = 1, .ExternalQueueSize = 2, .StaleAfter = 0s});
  // Opens the gate on every way out, including a failed ASSERT. It is declared after local and so
  // destroyed before it, which lets a held deployment go before the service is released; the other
  // order could leave that release waiting on a closed gate.
  struct opener {
    std::shared_ptr<gatedTrigger> g;
    ~opener() { g->Open(); }
  } open_at_end{gate};
  // Makes external runs execute in the background; without it the first trigger below would block
  // in the closed gate.
  local->StartWorker(ctx);
  auto first = local->ExternalTrigger(ctx, d.ID, "ci");
  ASSERT_FALSE(first.Err) << ErrorText(first.Err);
  // From here on the first run is known to be inside its deployment, holding the one slot.
  gate->WaitForCalls(1);
  std::vector<uint64_t> queued;
  for (int i = 0; i < 2; ++i) {
    auto r = local->ExternalTrigger(ctx, d.ID, "ci");
    ASSERT_FALSE(r.Err) << ErrorText(r.Err);
    // A waiting external run is already stored as "running", so its status doesn't tell it apart
    // from one that is executing; the sweep has to know which runs this process executes.
    EXPECT_EQ(r.Run->Status, "running");
    queued.push_back(r.Run->ID);
  }
  // The queue is full: refused at once, the run recorded as failed.
  auto refused = local->ExternalTrigger(ctx, d.ID, "ci");
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(ierr::AsQuendel(refused.Err)->Status, 503) << ErrorText(refused.Err);
  ASSERT_TRUE(refused.Run);
  EXPECT_EQ(Run(refused.Run->ID).Status, "failed");

  // The sweep fails the waiting runs and spares the one executing.
  local->sweepStaleRuns(ctx);
  for (uint64_t id : queued) EXPECT_EQ(Run(id).Status, "failed");
  EXPECT_EQ(Run(first.Run->ID).Status, "running");
  gate->Open();
  // A later run (taken once the queue has room) comes after the swept
  // ones; once it has ended they have been taken and passed over.
  RunResult last;
  // Until the executor has taken a run off the queue, a trigger is refused with 503, so the loop
  // tries again. Any other error ends it and is reported below.
  do {
    last = local->ExternalTrigger(ctx, d.ID, "ci");
  } while (last.Err && ierr::AsQuendel(last.Err)->Status == 503);
  ASSERT_FALSE(last.Err) << ErrorText(last.Err);
  while (Run(last.Run->ID).Status == "running") std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Run(last.Run->ID).Status, "success");
  EXPECT_EQ(Run(first.Run->ID).Status, "success");
  // The two calls are those of the first and the last run. Neither the swept runs nor the refused
  // ones got as far as the trigger.
  EXPECT_EQ(gate->calls, 2);
  for (uint64_t id : queued) {
    EXPECT_EQ(Run(id).Status, "failed");
    EXPECT_TRUE(Statuses(id).empty());
  }
}

// Cancels a run while its shell command is really running and checks that the records settle as
// cancelled, not failed.
TEST_P(PipelineServiceTest, CancelKillsTheRunningStep) {
  // The shell writes its process ID before it sleeps, so a complete line in sh.pid shows that the
  // command is running. The 60 seconds are far longer than the test should take: it ends early
  // because the cancel kills the command.
  WriteFile("stages:\n  - name: a\n    steps:\n      - {name: long, command: 'echo $$ > sh.pid; sleep 60'}\n"
            "      - {name: after, command: 'true'}\n  - name: b\n    steps: [{name: c, command: 'true'}]\n");
  auto d = Define();
  svc->StartWorker(ctx);
  auto r = svc->StartRun(ctx, d.ID, "", "alice");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Run->Status, "pending");
  // Written in the run's own folder, the only one the step may write.
  const fs::path pidFile = root / "data/pipeline_artifacts" / std::to_string(r.Run->ID) / "sh.pid";
  while (ReadFile(pidFile).empty() || ReadFile(pidFile).back() != '\n') std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(svc->CancelRun(ctx, r.Run->ID));
  // The worker records the step once the killed command has ended.
  while (Statuses(r.Run->ID).size() < 4) std::this_thread::sleep_for(5ms);
  // These are the four entries the loop waits for: two stages and the two steps of stage a. Step c
  // never gets a record because stage b wasn't entered.
  EXPECT_EQ(Statuses(r.Run->ID), (std::vector<std::string>{"a=cancelled", "  long=cancelled", "  after=skipped", "b=skipped"}));
  auto run = Run(r.Run->ID);
  EXPECT_EQ(run.Status, "cancelled");
  // A cancelled run is stored with a duration of 0, not with the time it had been running.
  EXPECT_EQ(run.DurationMs, 0);
  EXPECT_TRUE(svc->CancelRun(ctx, r.Run->ID));  // already ended: nothing
  ExpectErr(::vantri::testing::MustFail(svc->CancelRun(ctx, 999)), 404, "pipeline run 999 not found");
}

// Cancels the run just before its step is handed to the shell runner.
class cancelBeforeSpawn final : public Runner, public LogDirProvider, public ArtifactDirProvider, public ProcessTracker {
 public:
  explicit cancelBeforeSpawn(std::shared_ptr<ShellRunner> inner) : inner_(std::move(inner)) {}
  StepOutcome RunStep(const ctx::Context& c, uint64_t run_id, const StepDef* step, const std::string& work_dir,
                      const std::string& log_path) override {
    if (auto s = svc.lock()) {
      EXPECT_TRUE(s->CancelRun(c, run_id));
    }
    // The cancel has already ended the context of this step, but there was no process yet to kill.
    // The inner runner is still called, and it has to notice the ended context and start nothing.
    return inner_->RunStep(c, run_id, step, work_dir, log_path);
  }
  // Passed on so that a run through this wrapper keeps the inner runner's folders; the test looks
  // for the step's file there.
  Result<std::string> LogDirFor(uint64_t run_id) override { return inner_->LogDirFor(run_id); }
  Result<std::string> ArtifactDirFor(uint64_t run_id) override { return inner_->ArtifactDirFor(run_id); }
  Status KillRun(uint64_t run_id) override { return inner_->KillRun(run_id); }
  // Weak because the service holds this runner: a shared pointer back would form a cycle, and
  // neither would be freed. It is set after construction, since the service needs the runner
  // first.
  std::weak_ptr<PipelineService> svc;

 private:
  std::shared_ptr<ShellRunner> inner_;
};

TEST_P(PipelineServiceTest, ACancelBeforeTheStepStartsKeepsItFromRunning) {
  WriteFile("stages:\n  - name: a\n    steps: [{name: s, command: 'touch ran'}]\n");
  auto d = Define();
  auto wrap = std::make_shared<cancelBeforeSpawn>(runner);
  auto local = NewPipelineService(db, wrap, trigger, nullptr, 1, std::nullopt, {});
  wrap->svc = local;
  auto r = local->StartRun(ctx, d.ID, "", "alice");
  ASSERT_TRUE(r.Run);
  EXPECT_EQ(Run(r.Run->ID).Status, "cancelled");
  // The status alone wouldn't prove that the command stayed unstarted; the missing file does.
  EXPECT_FALSE(fs::exists(root / "data/pipeline_artifacts" / std::to_string(r.Run->ID) / "ran"));
}

TEST_P(PipelineServiceTest, LeftoversFailAtStartAndTheSweepSparesLiveRuns) {
  auto d = Define();
  // Written straight to the store, as a process that has since ended would have left it. No
  // registry is set, so StartWorker fails it for being unfinished, whatever its age.
  PipelineRun stale{.DefinitionID = d.ID, .RunNumber = 1, .TriggerType = "manual", .Status = kStatusRunning,
                    .StartedAt = std::chrono::system_clock::now() - 2h};
  ASSERT_TRUE(svc->repos().Runs->Create(ctx, stale));
  svc->StartWorker(ctx);
  EXPECT_EQ(Run(stale.ID).Status, "failed");

  // Both are created after StartWorker, which would otherwise have closed them itself. StaleAfter
  // is 30 minutes, so the run of 2 hours is swept and the one just started is kept.
  PipelineRun old{.DefinitionID = d.ID, .RunNumber = 2, .TriggerType = "manual", .Status = kStatusRunning,
                  .StartedAt = std::chrono::system_clock::now() - 2h};
  PipelineRun fresh{.DefinitionID = d.ID, .RunNumber = 3, .TriggerType = "manual", .Status = kStatusRunning,
                    .StartedAt = std::chrono::system_clock::now()};
  ASSERT_TRUE(svc->repos().Runs->Create(ctx, old));
  ASSERT_TRUE(svc->repos().Runs->Create(ctx, fresh));
  svc->sweepStaleRuns(ctx);
  EXPECT_EQ(Run(old.ID).Status, "failed");
  // The sweep doesn't count the two hours as running time: it stores a duration of 0 along with a
  // finish time.
  EXPECT_EQ(Run(old.ID).DurationMs, 0);
  EXPECT_TRUE(Run(old.ID).FinishedAt.has_value());
  EXPECT_EQ(Run(fresh.ID).Status, "running");
}

// With a registry, a run is closed only when its owner is gone: a live
// peer's run stays open at start and through the sweep however old it is;
// a gone process's run fails at start, one of a peer that dies later at
// the next recovery pass.
TEST_P(PipelineServiceTest, WithARegistryOnlyRunsOfGoneProcessesAreClosed) {
  auto d = Define();
  const auto old_start = std::chrono::system_clock::now() - 2h;
  // With a heartbeat of an hour the peer doesn't renew its own row during the test, so the times
  // written by beat below stay as they are.
  auto peer = vantri::testing::Must(instance::Join(ctx, db, "dorvane", {}, {.heartbeat = 1h, .host = "peer", .sole = false}));
  auto gone = vantri::testing::Must(instance::Join(ctx, db, "dorvane", {}, {.host = "gone", .sole = false}));
  PipelineRun of_peer{.DefinitionID = d.ID, .RunNumber = 1, .TriggerType = "manual", .Status = kStatusRunning,
                      .StartedAt = old_start, .Owner = peer->ID()};
  PipelineRun of_gone{.DefinitionID = d.ID, .RunNumber = 2, .TriggerType = "manual", .Status = kStatusRunning,
                      .StartedAt = old_start, .Owner = gone->ID()};
  ASSERT_TRUE(svc->repos().Runs->Create(ctx, of_peer));
  ASSERT_TRUE(svc->repos().Runs->Create(ctx, of_gone));
  // The process leaves after its run has been stored, so the run now belongs to an owner that is
  // gone.
  gone->Leave();

  auto self = vantri::testing::Must(instance::Join(ctx, db, "dorvane", {}, {.lease = 300ms, .sole = false}));
  // The peer's heartbeat, which it never writes itself: fresh until it dies.
  auto beat = [&](Time at) {
    ASSERT_TRUE(db.Exec(ctx, "UPDATE process_registry SET heartbeat_at = ?, lease_until = ? WHERE id = ?",
                        {at, at + peer->Lease(), peer->ID()}));
  };
  // Puts the peer's heartbeat and lease ahead of the clock, so it counts as alive however slow the
  // test is.
  beat(std::chrono::system_clock::now() + 1h);
  // With a StaleAfter of 0 the peer's run is old enough to be swept; a living owner is the one
  // thing that keeps it open.
  auto local = NewPipelineService(db, runner, trigger, nullptr, 1, std::nullopt, {.StaleAfter = 0s});
  // The registry has to be set before StartWorker, whose closing of leftovers would otherwise take
  // in every unfinished run, the peer's included.
  local->SetRegistry(self);
  local->StartWorker(ctx);
  EXPECT_EQ(Run(of_gone.ID).Status, "failed");
  EXPECT_EQ(Run(of_peer.ID).Status, "running");
  local->sweepStaleRuns(ctx);
  EXPECT_EQ(Run(of_peer.ID).Status, "running");
  // The peer dies: its lease runs out.
  beat(std::chrono::system_clock::now() - 1h);
  // Recovery is started once the peer's lease lies in the past. Its passes run in the background,
  // so the result is polled for.
  self->StartRecovery();
  EXPECT_TRUE(vantri::testing::Eventually([&] { return Run(of_peer.ID).Status == "failed"; }));
  self->Leave();
}

// Runs each step, then closes its run as another instance's recovery does
// when this one stalled past its lease during the step.
class closedDuringStep final : public Runner, public LogDirProvider, public ArtifactDirProvider {
 public:
  closedDuringStep(std::shared_ptr<ShellRunner> inner, PipelineRepos repos)
      : inner_(std::move(inner)), repos_(std::move(repos)) {}
  StepOutcome RunStep(const ctx::Context& c, uint64_t run_id, const StepDef* step, const std::string& work_dir,
                      const std::string& log_path) override {
    StepOutcome out = inner_->RunStep(c, run_id, step, work_dir, log_path);
    // The order matters: the step ends first and the run is closed before its outcome is returned,
    // so the service receives a real result for a run that is no longer open. Closing uses a
    // background context, which doesn't depend on the step's own.
    EXPECT_TRUE(repos_.Runs->Finish(ctx::Background(), run_id, kStatusFailed, 0, std::chrono::system_clock::now()));
    return out;
  }
  Result<std::string> LogDirFor(uint64_t run_id) override { return inner_->LogDirFor(run_id); }
  Result<std::string> ArtifactDirFor(uint64_t run_id) override { return inner_->ArtifactDirFor(run_id); }

 private:
  std::shared_ptr<ShellRunner> inner_;
  PipelineRepos repos_;
};

// A run closed elsewhere while its step runs here: the step's real end
// writes nothing over the closing, and no later step or stage starts.
TEST_P(PipelineServiceTest, ARunClosedElsewhereDuringAStepStartsNothingMore) {
  WriteFile("stages:\n  - name: a\n    steps:\n      - {name: wait, command: 'true'}\n"
            "      - {name: after, command: 'touch after'}\n  - name: b\n    steps: [{name: c, command: 'touch later'}]\n");
  auto d = Define();
  auto local = NewPipelineService(db, std::make_shared<closedDuringStep>(runner, svc->repos()), trigger, nullptr, 1,
                                  std::nullopt, {});
  auto r = local->StartRun(ctx, d.ID, "", "alice");
  ASSERT_TRUE(r.Run) << ErrorText(r.Err);
  EXPECT_EQ(Run(r.Run->ID).Status, "failed");
  // "wait" really ended with success, yet it stays failed as the closing left it: writing the real
  // result afterwards would contradict the closed run.
  EXPECT_EQ(Statuses(r.Run->ID), (std::vector<std::string>{"a=failed", "  wait=failed", "  after=skipped", "b=skipped"}));
  const fs::path work = root / "data/pipeline_artifacts" / std::to_string(r.Run->ID);
  // The records could say skipped although a command had run; the missing files show that neither
  // did.
  EXPECT_FALSE(fs::exists(work / "after"));
  EXPECT_FALSE(fs::exists(work / "later"));

  // An external run closed during its first deployment deploys no more.
  auto step = [&](const std::string& name) {
    return "{name: " + name + ", type: meravoy_deploy, sync_target_id: " + std::to_string(target.ID) + "}";
  };
  WriteFile("stages:\n  - name: ship\n    steps: [" + step("d1") + ", " + step("d2") + "]\n  - name: later\n    steps: [" +
            step("d3") + "]\n");
  std::optional<uint64_t> external;
  // Closes the run from within its first deployment, when it is the one unfinished run in the
  // store. The hook fires before the trigger notes the call.
  trigger->during = [&] {
    auto runs = svc->repos().Runs->ListUnfinished(ctx::Background());
    ASSERT_TRUE(runs && runs->size() == 1u);
    external = runs->front().ID;
    ASSERT_TRUE(svc->repos().Runs->Finish(ctx::Background(), *external, kStatusFailed, 0,
                                          std::chrono::system_clock::now()));
  };
  auto x = svc->ExternalTrigger(ctx, d.ID, "ci");
  ASSERT_TRUE(x.Run);
  EXPECT_EQ(Run(x.Run->ID).Status, "failed");
  // Neither d2 nor the stage "later" has a record, whereas the run above lists what was left of it
  // as skipped.
  EXPECT_EQ(Statuses(x.Run->ID), (std::vector<std::string>{"ship=skipped", "  d1=failed"}));
  EXPECT_EQ(trigger->calls.size(), 1u);
}

// A run closed elsewhere during the last step of a stage: the stage keeps
// what the closing left (a stage of an external run stays "skipped"),
// whether the step then ends well or not, and the next stage never starts.
TEST_P(PipelineServiceTest, ARunClosedElsewhereDuringAStagesLastStepLeavesTheStageAsClosed) {
  auto d = Define();
  auto local = NewPipelineService(db, std::make_shared<closedDuringStep>(runner, svc->repos()), trigger, nullptr, 1,
                                  std::nullopt, {});
  // The real end of the step must make no difference: both a success and exit code 3 arrive after
  // the run was closed as failed.
  for (const char* command : {"true", "exit 3"}) {
    SCOPED_TRACE(command);
    WriteFile(fmt::format("stages:\n  - name: a\n    steps: [{{name: only, command: '{}'}}]\n"
                          "  - name: b\n    steps: [{{name: c, command: 'touch later'}}]\n",
                          command));
    auto r = local->StartRun(ctx, d.ID, "", "alice");
    ASSERT_TRUE(r.Run) << ErrorText(r.Err);
    EXPECT_EQ(Run(r.Run->ID).Status, "failed");
    EXPECT_EQ(Statuses(r.Run->ID), (std::vector<std::string>{"a=failed", "  only=failed", "b=skipped"}));
  }

  WriteFile("stages:\n  - name: ship\n    steps: [{name: d1, type: meravoy_deploy, sync_target_id: " +
            std::to_string(target.ID) + "}]\n  - name: later\n    steps: [{name: d2, type: meravoy_deploy, "
            "sync_target_id: " + std::to_string(target.ID) + "}]\n");
  trigger->during = [&] {
    auto runs = svc->repos().Runs->ListUnfinished(ctx::Background());
    ASSERT_TRUE(runs && runs->size() == 1u);
    ASSERT_TRUE(svc->repos().Runs->Finish(ctx::Background(), runs->front().ID, kStatusFailed, 0,
                                          std::chrono::system_clock::now()));
  };
  // The hook stays set for both passes, so each run is closed during d1. calls keeps growing
  // across them, hence the count taken before each one.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the deployment fails" : "the deployment succeeds");
    trigger->fail = fails;
    const size_t before = trigger->calls.size();
    auto x = svc->ExternalTrigger(ctx, d.ID, "ci");
    ASSERT_TRUE(x.Run);
    EXPECT_EQ(Run(x.Run->ID).Status, "failed");
    EXPECT_EQ(Statuses(x.Run->ID), (std::vector<std::string>{"ship=skipped", "  d1=failed"}));
    EXPECT_EQ(trigger->calls.size(), before + 1);
  }
}

// Starts of one pipeline sent together: each gets its own run, numbered
// 1, 2, 3 ... without a gap, or a clear conflict; never an internal error
// or the database's text.
TEST_P(PipelineServiceTest, StartsAtOnceEachGetTheirRunNumberedWithoutGaps) {
  WriteFile("stages:\n  - name: a\n    steps: [{name: one, command: 'true'}]\n");
  auto d = Define();
  constexpr int kStarts = 20;
  std::vector<RunResult> results(kStarts);
  // Each thread writes its own element of a vector sized beforehand, so the results need no lock.
  vantri::testing::AtOnce(kStarts, [&](int i) { results[i] = svc->StartRun(ctx, d.ID, "", "alice"); });
  std::set<int64_t> numbers;
  int refused = 0;
  for (const auto& r : results) {
    if (r.Err) {
      auto q = ierr::AsQuendel(r.Err);
      ASSERT_TRUE(q) << ErrorText(r.Err);
      // A start that loses the race for a number may be refused as a conflict, but the text must
      // not carry the database's wording: "UNIQUE" is SQLite's and "duplicate" PostgreSQL's for a
      // broken unique index.
      EXPECT_EQ(q->Status, 409) << q->Detail;
      EXPECT_EQ(q->Detail.find("UNIQUE"), std::string::npos) << q->Detail;
      EXPECT_EQ(q->Detail.find("duplicate"), std::string::npos) << q->Detail;
      EXPECT_FALSE(r.Run) << q->Detail;
      ++refused;
      continue;
    }
    ASSERT_TRUE(r.Run);
    EXPECT_TRUE(numbers.insert(r.Run->RunNumber).second) << "number " << r.Run->RunNumber << " given twice";
  }
  // Refusals are allowed but must stay the exception: at most 9 of the 20.
  EXPECT_LT(refused, kStarts / 2) << "most starts refused";
  auto stored = svc->repos().Runs->ListByDefinition(ctx, d.ID, 0, 0);
  ASSERT_TRUE(stored) << ErrorText(stored.error());
  // A refused start must leave no row behind, so the store holds exactly the runs that were handed
  // out.
  EXPECT_EQ(stored->size(), numbers.size());
  int64_t expected = 1;
  // The set iterates in rising order. If 3 of the 20 starts were refused, the others must hold 1
  // to 17: a refusal uses up no number.
  for (int64_t n : numbers) EXPECT_EQ(n, expected++) << "a gap before " << n;
}

VT_INSTANTIATE_DIALECTS(PipelineServiceTest);

}  // namespace
}  // namespace vantri::dorvane::pipeline
