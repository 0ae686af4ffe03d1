/*
 * Exercises the pipeline repositories against a database by writing rows through them and then
 * checking both the returned result and what is read back. The fixture migrates the tables and
 * builds the repositories before a test body starts. Rows are made from the top down, definition,
 * run, stage run, step run, because each one needs the ID that creating its parent filled in. Much
 * of the weight is on status changes: which ones are allowed, which are quietly refused and which
 * are errors. The closing test needs no database and checks file hashing.
 */
#include "products/dorvane/pipeline/repository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/crypto/digest.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "products/dorvane/hub/json.h"
#include "testing/testdb.h"

namespace vantri::dorvane::pipeline {
namespace {

using namespace std::chrono_literals;

// Compares the whole detail text, so the table's wording and the ID in the message are part of
// what callers get. The ASSERT lines return from this helper only; the test that called it goes on
// to its next check.
void ExpectNotFound(const Status& st, const std::string& detail) {
  ASSERT_FALSE(st);
  auto q = ierr::AsQuendel(st.error());
  // q is dereferenced below, so an error of another kind must stop the helper here, and its text
  // shows what came instead.
  ASSERT_TRUE(q) << ErrorText(st.error());
  EXPECT_EQ(q->Code, "NOT_FOUND");
  EXPECT_EQ(q->Status, 404);
  EXPECT_EQ(q->Detail, detail);
}

class PipelineRepoTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp returns from that function only, so it has to be looked for here
    // before db is used.
    if (IsSkipped()) return;
    // A fatal failure in SetUp keeps the test body from running, so no test meets missing tables.
    ASSERT_TRUE(AutoMigrate(ctx, db));
    repos = NewPipelineRepos(db);
  }
  // Returns the definition after Create has worked on it, so callers can use its ID. The check is
  // an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  PipelineDefinition Definition(uint64_t project, const std::string& name) {
    PipelineDefinition d;
    d.ProjectID = project;
    d.Name = name;
    d.GitRepoID = 7;
    EXPECT_TRUE(repos.Definitions->Create(ctx, d));
    return d;
  }
  // The caller picks the run number, which must be new within the definition. A final status may
  // be passed as well: the run then starts out ended without Finish having been called on it.
  PipelineRun Run(uint64_t def, int64_t number, const char* status = kStatusPending) {
    PipelineRun r;
    r.DefinitionID = def;
    r.RunNumber = number;
    r.TriggerType = kTriggerManual;
    r.Status = status;
    r.StartedAt = std::chrono::system_clock::now();
    EXPECT_TRUE(repos.Runs->Create(ctx, r));
    return r;
  }
  PipelineRepos repos;
};

TEST_P(PipelineRepoTest, DefinitionNamesAreUniquePerProject) {
  auto first = Definition(1, "web");
  // Definition sets neither of these two fields; they are the defaults.
  EXPECT_EQ(first.PipelineFilePath, ".meravoy.yml");
  EXPECT_EQ(first.Status, "enabled");
  PipelineDefinition again{.ProjectID = 1, .Name = "web", .GitRepoID = 7};
  auto st = repos.Definitions->Create(ctx, again);
  ASSERT_FALSE(st);
  // That the second insert fails is required on every dialect; that the error is recognised as a
  // duplicate key is checked on Postgres only.
  if (dialect() == db::Dialect::Postgres) {
    EXPECT_TRUE(repository::IsDuplicateKey(st.error())) << ErrorText(st.error());
  }
  // The same name under another project is accepted: the key is project and name together.
  Definition(2, "web");

  auto found = repos.Definitions->GetByName(ctx, 1, "web");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->ID, first.ID);
  // An unknown name is a successful lookup holding an empty optional, not a NOT_FOUND error as
  // with the updates.
  auto none = repos.Definitions->GetByName(ctx, 1, "api");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  Definition(1, "api");
  auto list = repos.Definitions->ListByProject(ctx, 1);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Creation order, not alphabetical order, which would put "api" first. The "web" of project 2 is
  // left out.
  EXPECT_EQ((*list)[0].Name, "web");
  EXPECT_EQ((*list)[1].Name, "api");
}

TEST_P(PipelineRepoTest, StatusUpdatesNameTheirTableWhenTheRowIsMissing) {
  auto def = Definition(1, "web");
  auto run = Run(def.ID, 1);
  PipelineStageRun stage{.RunID = run.ID, .StageName = "build", .Status = kStatusRunning};
  ASSERT_TRUE(repos.StageRuns->Create(ctx, stage));
  PipelineStepRun step{.RunID = run.ID, .StageRunID = stage.ID, .StepName = "s", .Status = kStatusRunning};
  ASSERT_TRUE(repos.StepRuns->Create(ctx, step));

  // The same value twice still counts as a touched row.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(repos.Definitions->UpdateStatus(ctx, def.ID, kDefinitionDisabled));
    EXPECT_TRUE(repos.Runs->UpdateStatus(ctx, run.ID, kStatusRunning));
    EXPECT_TRUE(repos.StageRuns->UpdateStatus(ctx, stage.ID, kStatusSuccess));
    EXPECT_TRUE(repos.StepRuns->UpdateStatus(ctx, step.ID, kStatusSuccess));
  }
  auto d = repos.Definitions->GetByID(ctx, def.ID);
  ASSERT_TRUE(d && d->has_value());
  EXPECT_EQ((*d)->Status, "disabled");

  // 999 is an ID no row has. The row is missed before the made-up status "x" matters, and the
  // writers other than UpdateStatus below report it in the same words.
  ExpectNotFound(repos.Definitions->UpdateStatus(ctx, 999, "x"), "pipeline definition 999 not found");
  ExpectNotFound(repos.Runs->UpdateStatus(ctx, 999, "x"), "pipeline run 999 not found");
  ExpectNotFound(repos.StageRuns->UpdateStatus(ctx, 999, "x"), "pipeline stage run 999 not found");
  ExpectNotFound(repos.StepRuns->UpdateStatus(ctx, 999, "x"), "pipeline step run 999 not found");
  ExpectNotFound(repos.StepRuns->SetResult(ctx, 999, 1, "l"), "pipeline step run 999 not found");
  ExpectNotFound(repos.Runs->SaveArtifacts(ctx, 999, {}), "pipeline run 999 not found");
  ExpectNotFound(repos.Runs->Finish(ctx, 999, kStatusSuccess, 1, std::chrono::system_clock::now()),
                 "pipeline run 999 not found");
}

TEST_P(PipelineRepoTest, RunNumbersCountPerDefinition) {
  auto a = Definition(1, "a");
  auto b = Definition(1, "b");
  // SQL's MAX over no rows is NULL; the repository has to turn that into 0 rather than an error.
  auto zero = repos.Runs->MaxRunNumber(ctx, a.ID);
  ASSERT_TRUE(zero) << ErrorText(zero.error());
  EXPECT_EQ(*zero, 0);
  Run(a.ID, 1);
  Run(a.ID, 2);
  // A higher number under the other definition must not show: the maximum for a stays 2, not 5.
  Run(b.ID, 5);
  auto max = repos.Runs->MaxRunNumber(ctx, a.ID);
  ASSERT_TRUE(max);
  EXPECT_EQ(*max, 2);
  PipelineRun dup{.DefinitionID = a.ID, .RunNumber = 2, .TriggerType = kTriggerManual};
  EXPECT_FALSE(repos.Runs->Create(ctx, dup));

  Run(a.ID, 3);
  // Limit 2, offset 1, newest first: of runs 3, 2, 1 the first is passed over, which leaves 2 and
  // 1.
  auto page = repos.Runs->ListByDefinition(ctx, a.ID, 2, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].RunNumber, 2);
  EXPECT_EQ((*page)[1].RunNumber, 1);
  // A limit of 0 means no limit, not an empty page.
  auto all = repos.Runs->ListByDefinition(ctx, a.ID, 0, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 3u);
}

TEST_P(PipelineRepoTest, FinishNeverOverwritesAFinalState) {
  auto def = Definition(1, "web");
  auto run = Run(def.ID, 1);
  // Cut to whole seconds so that the equality check below does not depend on how fine a time the
  // column keeps.
  const Time early = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(repos.Runs->Finish(ctx, run.ID, kStatusCancelled, 0, early));
  // The second Finish succeeds although it changes nothing, so its status does not tell a caller
  // whether the run was ended by this call. Status, duration and end time all stay those of the
  // first: cancelled, 0 and early, not success, 1234 and an hour later.
  ASSERT_TRUE(repos.Runs->Finish(ctx, run.ID, kStatusSuccess, 1234, early + 1h));
  auto got = repos.Runs->GetByID(ctx, run.ID);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Status, "cancelled");
  EXPECT_EQ((*got)->DurationMs, 0);
  ASSERT_TRUE((*got)->FinishedAt.has_value());
  EXPECT_EQ(*(*got)->FinishedAt, early);

  // The counterpart: from "running" the same values are stored. The run above was still pending,
  // so Finish does not need MarkRunning before it.
  auto running = Run(def.ID, 2, kStatusRunning);
  ASSERT_TRUE(repos.Runs->Finish(ctx, running.ID, kStatusSuccess, 1234, early));
  got = repos.Runs->GetByID(ctx, running.ID);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Status, "success");
  EXPECT_EQ((*got)->DurationMs, 1234);
}

// A run that ends takes what of it is still open with it; what an earlier
// release left open under an ended run is closed by CloseLeftOpen.
TEST_P(PipelineRepoTest, AnEndedRunLeavesNoStageOrStepOpen) {
  auto def = Definition(1, "web");
  // Adds one stage and one step in the given status. The names repeat under one run, which the
  // tables allow.
  auto open_parts = [&](uint64_t run_id, const char* status) {
    PipelineStageRun stage{.RunID = run_id, .StageName = "s", .Status = status};
    EXPECT_TRUE(repos.StageRuns->Create(ctx, stage));
    PipelineStepRun step{.RunID = run_id, .StageRunID = stage.ID, .StepName = "t", .Status = status};
    EXPECT_TRUE(repos.StepRuns->Create(ctx, step));
  };
  // Stage statuses come first, then step statuses, so one vector shows both tables.
  auto statuses = [&](uint64_t run_id) {
    std::vector<std::string> out;
    auto stages = repos.StageRuns->ListByRun(ctx, run_id);
    auto steps = repos.StepRuns->ListByRun(ctx, run_id);
    for (const auto& s : *stages) out.push_back(s.Status);
    for (const auto& s : *steps) out.push_back(s.Status);
    return out;
  };
  auto cut = Run(def.ID, 1, kStatusRunning);
  open_parts(cut.ID, kStatusRunning);
  open_parts(cut.ID, kStatusPending);
  open_parts(cut.ID, kStatusSuccess);
  ASSERT_TRUE(repos.Runs->Finish(ctx, cut.ID, kStatusFailed, 0, std::chrono::system_clock::now()));
  // Three stages, then three steps, each in the order made. Running and pending rows take the
  // run's own final status, "failed"; the finished ones keep "success".
  EXPECT_EQ(statuses(cut.ID), (std::vector<std::string>{"failed", "failed", "success", "failed", "failed", "success"}));

  // Created as already cancelled, so no Finish closes the parts added next. That is the leftover
  // state CloseLeftOpen looks for.
  auto old = Run(def.ID, 2, kStatusCancelled);
  open_parts(old.ID, kStatusRunning);
  auto live = Run(def.ID, 3, kStatusRunning);
  open_parts(live.ID, kStatusRunning);
  auto closed = repos.Runs->CloseLeftOpen(ctx);
  ASSERT_TRUE(closed) << ErrorText(closed.error());
  // Counts rows, not runs: one stage and one step of the cancelled run. The parts of the failed
  // run were closed by Finish already.
  EXPECT_EQ(*closed, 2);
  EXPECT_EQ(statuses(old.ID), (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_EQ(statuses(live.ID), (std::vector<std::string>{"running", "running"})) << "a run still going keeps its own";
}

TEST_P(PipelineRepoTest, MarkRunningOnlyFromPending) {
  auto def = Definition(1, "web");
  auto pending = Run(def.ID, 1);
  auto cancelled = Run(def.ID, 2, kStatusCancelled);
  // The answer has two layers: the Result says whether the call worked, the bool inside whether
  // this call moved the run. Of two calls for one pending run only the first gets true, so true
  // can serve as the claim to start it.
  auto moved = repos.Runs->MarkRunning(ctx, pending.ID);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(*moved);
  auto again = repos.Runs->MarkRunning(ctx, pending.ID);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto kept = repos.Runs->MarkRunning(ctx, cancelled.ID);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  auto got = repos.Runs->GetByID(ctx, cancelled.ID);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Status, "cancelled");
  // A run that does not exist is an error, unlike one that is merely past pending.
  EXPECT_FALSE(repos.Runs->MarkRunning(ctx, 999));

  // The run moved to "running" still counts as unfinished; the cancelled one does not.
  auto open = repos.Runs->ListUnfinished(ctx);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].ID, pending.ID);
}

// A stage or step run moves only from the status it is named to move from,
// and only while its run is "running": a row that a cancel, a skip or an
// earlier end already moved keeps that status, and so does every row of a
// run that has ended or not yet started.
TEST_P(PipelineRepoTest, StageAndStepRunsMoveOnlyFromTheirStatusWhileTheRunRuns) {
  auto def = Definition(1, "web");
  const auto live = Run(def.ID, 1, kStatusRunning);
  const auto ended = Run(def.ID, 2, kStatusCancelled);
  const auto waiting = Run(def.ID, 3, kStatusPending);
  // status is what the row is created with, from is what Transition is told to expect. Where they
  // differ, the row must stay put. run is a reference, so the three runs have to outlive the
  // table.
  struct Case {
    const PipelineRun& run;
    const char* status;
    const char* from;
    const char* to;
    bool moved;
  };
  // The second case shows that from may be "skipped", not just "running". In the last two, from
  // matches the row and the run's status alone stops the move.
  const Case cases[] = {
      {live, kStatusRunning, kStatusRunning, kStatusSuccess, true},
      {live, kStatusSkipped, kStatusSkipped, kStatusFailed, true},
      {live, kStatusSkipped, kStatusRunning, kStatusSuccess, false},
      {live, kStatusCancelled, kStatusRunning, kStatusSuccess, false},
      {live, kStatusSuccess, kStatusRunning, kStatusFailed, false},
      {live, kStatusFailed, kStatusRunning, kStatusCancelled, false},
      {live, kStatusRunning, kStatusSkipped, kStatusSuccess, false},
      {ended, kStatusRunning, kStatusRunning, kStatusSuccess, false},
      {waiting, kStatusRunning, kStatusRunning, kStatusSuccess, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("run {}, row {}, {} -> {}", c.run.Status, c.status, c.from, c.to));
    // A refused move leaves the starting status: a skipped row asked to go from running to success
    // stays "skipped".
    const std::string after = c.moved ? c.to : c.status;
    PipelineStageRun stage{.RunID = c.run.ID, .StageName = "s", .Status = c.status};
    ASSERT_TRUE(repos.StageRuns->Create(ctx, stage));
    PipelineStepRun step{.RunID = c.run.ID, .StageRunID = stage.ID, .StepName = "t", .Status = c.status};
    ASSERT_TRUE(repos.StepRuns->Create(ctx, step));

    // A refusal is a successful Result holding false, so the ASSERT passes for every case and the
    // bool carries the verdict.
    auto stage_moved = repos.StageRuns->Transition(ctx, stage, c.from, c.to);
    ASSERT_TRUE(stage_moved) << ErrorText(stage_moved.error());
    EXPECT_EQ(*stage_moved, c.moved);
    auto stage_now = repos.StageRuns->GetByID(ctx, stage.ID);
    ASSERT_TRUE(stage_now && stage_now->has_value());
    EXPECT_EQ((*stage_now)->Status, after);

    // By now the stage may have ended, as in the first case, where it is already "success". The
    // step still moves: its run's status counts, not its stage's.
    auto step_moved = repos.StepRuns->Transition(ctx, step, c.from, c.to);
    ASSERT_TRUE(step_moved) << ErrorText(step_moved.error());
    EXPECT_EQ(*step_moved, c.moved);
    auto step_now = repos.StepRuns->GetByID(ctx, step.ID);
    ASSERT_TRUE(step_now && step_now->has_value());
    EXPECT_EQ((*step_now)->Status, after);
  }
  auto run_now = repos.Runs->GetByID(ctx, live.ID);
  ASSERT_TRUE(run_now && run_now->has_value());
  EXPECT_EQ((*run_now)->Status, kStatusRunning) << "a transition leaves its run as it is";
}

TEST_P(PipelineRepoTest, RunJsonLeavesOutWhatIsNotThere) {
  auto def = Definition(1, "web");
  auto run = Run(def.ID, 1);
  auto j = hub::RecordJson(run);
  EXPECT_FALSE(j.contains("finished_at"));
  EXPECT_FALSE(j.contains("artifacts"));
  EXPECT_FALSE(j.contains("git_commit_sha"));
  // A zero duration is written out; only the fields checked above are dropped when unset.
  EXPECT_EQ(json::Write(j["duration_ms"]), "0");
  EXPECT_EQ(j["status"], "pending");
  EXPECT_TRUE(j.contains("started_at"));

  ArtifactEntry e{.StepID = 3, .StepName = "build", .Path = "out/a", .SizeBytes = 5, .SHA256 = "ab"};
  ASSERT_TRUE(repos.Runs->SaveArtifacts(ctx, run.ID, JSON::From(Json::array({ToJson(e)}))));
  // SaveArtifacts is given just the ID, so the local run does not change and the row has to be
  // read again.
  auto got = repos.Runs->GetByID(ctx, run.ID);
  ASSERT_TRUE(got && got->has_value());
  auto back = hub::RecordJson(**got);
  ASSERT_TRUE(back.contains("artifacts"));
  // jsonb keeps no member order.
  EXPECT_EQ(nlohmann::json::parse(json::Write(back["artifacts"])),
            nlohmann::json::parse(R"([{"step_id":3,"step_name":"build","path":"out/a","size_bytes":5,"sha256":"ab"}])"));
}

TEST_P(PipelineRepoTest, StagesInFileOrderStepsInMadeOrder) {
  auto def = Definition(1, "web");
  auto run = Run(def.ID, 1);
  // Made in the order 2, 0, 1 so that the two sort rules give different results: stages come back
  // by Order as s0, s1, s2, steps by creation as t2, t0, t1.
  for (int64_t order : {2, 0, 1}) {
    PipelineStageRun s{.RunID = run.ID, .StageName = "s" + std::to_string(order), .Status = kStatusRunning,
                       .Order = order};
    ASSERT_TRUE(repos.StageRuns->Create(ctx, s));
    PipelineStepRun step{.RunID = run.ID, .StageRunID = s.ID, .StepName = "t" + std::to_string(order),
                         .Status = kStatusRunning};
    ASSERT_TRUE(repos.StepRuns->Create(ctx, step));
  }
  auto stages = repos.StageRuns->ListByRun(ctx, run.ID);
  ASSERT_TRUE(stages) << ErrorText(stages.error());
  ASSERT_EQ(stages->size(), 3u);
  EXPECT_EQ((*stages)[0].StageName, "s0");
  EXPECT_EQ((*stages)[2].StageName, "s2");
  auto steps = repos.StepRuns->ListByRun(ctx, run.ID);
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 3u);
  EXPECT_EQ((*steps)[0].StepName, "t2");
  EXPECT_EQ((*steps)[1].StepName, "t0");
  // -1 is also what RunStep returns for a step without an exit status of its own, so the column
  // must hold negative values.
  ASSERT_TRUE(repos.StepRuns->SetResult(ctx, (*steps)[0].ID, -1, "data/pipeline_logs/1/x.log"));
  auto got = repos.StepRuns->GetByID(ctx, (*steps)[0].ID);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->ExitCode, -1);
  EXPECT_EQ((*got)->LogPath, "data/pipeline_logs/1/x.log");
  EXPECT_EQ((*got)->StepType, "shell");
}

// gtest runs a TEST_P body only for parameters that are instantiated, so the tests above depend on
// this line.
VT_INSTANTIATE_DIALECTS(PipelineRepoTest);

TEST(Sha256FileTest, DigestsContentAndReportsMissingFiles) {
  // The process ID keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("pipeline-sha-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // 204803 bytes: the odd 3 makes the last read a short one for any block size that is a multiple
  // of 1024.
  const std::string big(200 * 1024 + 3, 'x');  // more than one read block
  for (const std::string& content : {std::string(), std::string("hello\n"), big}) {
    const auto p = (dir / "f").string();
    // The stream is a temporary, closed at the end of this statement, so the content is written
    // out before the file is hashed. Truncating matters because the same path is used in each
    // round.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    auto got = sha256File(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, crypto::Sha256Hex(content));
  }
  // A file that cannot be opened has to give an error, not the digest of no content.
  auto missing = sha256File((dir / "none").string());
  EXPECT_FALSE(missing);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantri::dorvane::pipeline
