/*
 * Runs the pipeline service against a test database, with a scheduler on that same database, so
 * each change to a definition can be checked in both the stored row and the list of jobs. Refusals
 * are compared as complete strings, which pins the error code, the wording and the order of the
 * checks. The authorizer stubs serve as hooks into validation: one refuses and counts, the other
 * slips an action between an update's load and its write. The last test races updates against
 * switches on several threads and then compares row and job.
 */
#include "products/caldrin/pipeline/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <thread>
#include <utility>

#include "platform/repository/user_repository.h"
#include "platform/scheduler/scheduler.h"
#include "products/caldrin/pipeline/test_util.h"

namespace vantri::caldrin::pipeline {
namespace {

// Refuses any data source and counts how often it was asked, so a test can also prove that it was
// not asked.
class refusingAuthorizer final : public DataSourceAuthorizer {
 public:
  Status AuthorizeDataSourceAccess(const ctx::Context&, uint64_t id) override {
    ++calls;
    return Fail(ierr::New(ierr::ErrAuthorization, "数据源 " + std::to_string(id) + " 访问被拒绝"));
  }
  int calls = 0;
};

// Runs an action on its first call, between an update's load and its save.
class interleavingAuthorizer final : public DataSourceAuthorizer {
 public:
  Status AuthorizeDataSourceAccess(const ctx::Context&, uint64_t) override {
    // The action is cleared before it runs, so it fires once even if it leads back into this
    // authorizer.
    if (auto f = std::exchange(action, nullptr)) f();
    return {};
  }
  std::function<void()> action;
};

// Each test gets its own service and scheduler. No authorizer is set, so a source id is judged
// only by its row in data_sources unless a test installs one.
class PipelineServiceTest : public PipelineDBTest {
 protected:
  void SetUp() override {
    PipelineDBTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's SetUp. Without this line
    // the set-up would carry on with a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The scheduler's tables must exist before jobs are registered or listed.
    ASSERT_TRUE(scheduler::AutoMigrate(ctx, db));
    types = std::make_shared<memoryObjectTypes>();
    // Type 7 is the only target that exists, which makes 8 the missing one in the refusal cases.
    types->Put(7, "customer", "customers", "id");
    svc = NewPipelineServiceWithLineage(db, types, Provider(), NewQualityService(db),
                                        std::make_shared<lineage::LineageService>(db));
    sched = scheduler::New(db, "caldrin");
    svc->SetScheduler(SchedulerOf(sched));
  }

  // A request that passes every check, so a test changes just what it is about. WriteMode and
  // Enabled are left unset to exercise the defaults.
  static CreatePipelineRequest Req(std::string name = "p1") {
    return {.Name = std::move(name),
            .SourceConnectorID = 1,
            .SQLSteps = {{"s1", "SELECT 1", "select"}},
            .TriggerType = "cron",
            .CronExpr = "0 0 3 * * *"};
  }
  std::vector<std::string> Jobs() {
    std::vector<std::string> out;
    for (const auto& j : Must(sched->ListJobs(ctx))) out.push_back(j.Name);
    return out;
  }

  std::shared_ptr<memoryObjectTypes> types;
  std::shared_ptr<PipelineService> svc;
  std::shared_ptr<scheduler::Scheduler> sched;
};

// Some cases break two rules at once to fix which is reported: no steps beats source id 0, and
// source id 0 beats an empty cron_expr.
TEST_P(PipelineServiceTest, CreateRefusesInOrder) {
  struct Case {
    std::function<void(CreatePipelineRequest&)> change;
    std::string want;
  } cases[] = {
      {[](auto& r) { r.Name = " "; }, "VALIDATION_ERROR: pipeline name is required"},
      {[](auto& r) { r.SQLSteps.clear(), r.SourceConnectorID = 0; },
       "VALIDATION_ERROR: pipeline requires at least one sql step"},
      {[](auto& r) { r.SQLSteps.push_back({"s2", "SELECT 2", "select"}), r.SQLSteps.push_back({" ", "x", "x"}); },
       "VALIDATION_ERROR: sql step 3 missing name"},
      {[](auto& r) { r.SQLSteps[0].SQL = " "; }, "VALIDATION_ERROR: sql step \"s1\" missing sql"},
      {[](auto& r) { r.SQLSteps[0].TransformType = "SELECT"; },
       "VALIDATION_ERROR: sql step \"s1\" unsupported transform_type \"SELECT\""},
      {[](auto& r) { r.SQLSteps[0].TransformType = "insert"; },
       "VALIDATION_ERROR: sql step \"s1\": VALIDATION_ERROR: insert 步骤仅允许 INSERT 语句，检测到 \"SELECT\""},
      {[](auto& r) { r.SourceConnectorID = 0, r.CronExpr = ""; }, "VALIDATION_ERROR: pipeline requires source_connector_id"},
      {[](auto& r) { r.SourceConnectorID = 9; }, "NOT_FOUND: data source 9 not found"},
      {[](auto& r) { r.CronExpr = "  "; }, "VALIDATION_ERROR: cron trigger requires cron_expr"},
      {[](auto& r) { r.TriggerType = "Cron"; }, "VALIDATION_ERROR: unsupported trigger_type \"Cron\""},
      {[](auto& r) { r.WriteMode = "merge"; },
       "VALIDATION_ERROR: unsupported write_mode \"merge\" (expect one of append, append_only_new, snapshot_replace, "
       "snapshot_replace_and_remove, changelog)"},
      {[](auto& r) { r.WriteMode = "changelog"; },
       "INVALID_REQUEST: write_mode=changelog 暂未实现，请使用 "
       "append/append_only_new/snapshot_replace/snapshot_replace_and_remove"},
      {[](auto& r) { r.TargetObjectTypeID = 8; }, "NOT_FOUND: target object type 8 not found"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so one case's damage does not leak into the next.
    auto req = Req();
    c.change(req);
    EXPECT_EQ(Refusal(svc->CreatePipeline(ctx, req)), c.want);
  }
  // No refusal may leave a row behind. It also shows that the name "p1" is still free for the
  // create below.
  EXPECT_TRUE(Must(svc->ListPipelines(ctx)).empty());

  const uint64_t id = Must(svc->CreatePipeline(ctx, Req()));
  auto p = Must(svc->GetPipeline(ctx, id));
  EXPECT_EQ(p.WriteMode, "snapshot_replace");
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(Must(ParseSQLSteps(p.SQLSteps))[0].SQL, "SELECT 1");
  EXPECT_EQ(Refusal(svc->CreatePipeline(ctx, Req())), "DUPLICATE_ENTRY: pipeline \"p1\" already exists");
  // The unique index decides when the look-up by name came too early.
  PipelineDefinition twin{.Name = "p1", .SourceConnectorID = 1};
  // Goes straight to the repository and so past the service's look-up by name, as a create that
  // lost the race would. CreatePipeline relies on IsDuplicateKey recognising this error to report
  // DUPLICATE_ENTRY.
  auto raced = PipelineRepository(db).Create(ctx, twin);
  ASSERT_FALSE(raced);
  EXPECT_TRUE(repository::IsDuplicateKey(raced.error())) << ErrorText(raced.error());
  EXPECT_EQ(Refusal(svc->GetPipeline(ctx, 77)), "NOT_FOUND: pipeline 77 not found");
}

TEST_P(PipelineServiceTest, AuthorizerRefusalPassesThroughAfterTheSourceIdTest) {
  auto authz = std::make_shared<refusingAuthorizer>();
  svc->SetDataSourceAuthorizer(authz);
  auto req = Req();
  req.SourceConnectorID = 0;
  EXPECT_EQ(Refusal(svc->CreatePipeline(ctx, req)), "VALIDATION_ERROR: pipeline requires source_connector_id");
  // Source id 0 is turned down before the authorizer is consulted.
  EXPECT_EQ(authz->calls, 0);
  // The refusal keeps its own code and text, with no validation prefix around it.
  EXPECT_EQ(Refusal(svc->CreatePipeline(ctx, Req())), "AUTHZ_ERROR: 数据源 1 访问被拒绝");
}

TEST_P(PipelineServiceTest, UpdateReplacesFieldsAsSent) {
  auto create = Req();
  create.TriggerType = "manual";
  create.CronExpr = "0 0 1 * * *";
  create.TargetObjectTypeID = 7;
  create.WriteMode = "append";
  create.Description = "d";
  const uint64_t id = Must(svc->CreatePipeline(ctx, create));

  // Sends only a source and a step, so the checks below separate fields that are cleared when
  // omitted from those that keep their stored value.
  UpdatePipelineRequest up{.SourceConnectorID = 1, .SQLSteps = {{"s", "SELECT 2", "select"}}};
  ASSERT_TRUE(svc->UpdatePipeline(ctx, id, up));
  auto p = Must(svc->GetPipeline(ctx, id));
  EXPECT_EQ(p.WriteMode, "append");      // an empty write mode keeps the stored one
  EXPECT_EQ(p.TargetObjectTypeID, 0u);   // an omitted target removes it
  EXPECT_EQ(p.Description, "");
  EXPECT_EQ(p.CronExpr, "0 0 1 * * *");  // manual: the stored expression stays
  EXPECT_EQ(Must(ParseSQLSteps(p.SQLSteps))[0].SQL, "SELECT 2");

  EXPECT_EQ(Refusal(svc->UpdatePipeline(ctx, id, {.SourceConnectorID = 1})),
            "VALIDATION_ERROR: pipeline requires at least one sql step");
  up.TriggerType = "cron";
  // The row still holds "0 0 1 * * *", yet switching to cron without an expression is refused: the
  // stored one is not taken over.
  EXPECT_EQ(Refusal(svc->UpdatePipeline(ctx, id, up)), "VALIDATION_ERROR: cron trigger requires cron_expr");
  up.CronExpr = "0 30 2 * * *";
  ASSERT_TRUE(svc->UpdatePipeline(ctx, id, up));
  EXPECT_EQ(Jobs(), (std::vector<std::string>{pipelineJobName(id)}));
  // Staying cron, the expression must be sent again.
  up.TriggerType = "";
  up.CronExpr = "";
  EXPECT_EQ(Refusal(svc->UpdatePipeline(ctx, id, up)), "VALIDATION_ERROR: cron trigger requires cron_expr");
  // The request is still the invalid one from the line above. Getting NOT_FOUND shows that the
  // pipeline is loaded before the draft is validated.
  EXPECT_EQ(Refusal(svc->UpdatePipeline(ctx, 99, up)), "NOT_FOUND: pipeline 99 not found");
}

TEST_P(PipelineServiceTest, JobsFollowTheDefinition) {
  const uint64_t a = Must(svc->CreatePipeline(ctx, Req("a")));
  auto manual = Req("b");
  manual.TriggerType = "manual";
  Must(svc->CreatePipeline(ctx, manual));
  auto bad = Req("c");
  bad.CronExpr = "every day";
  const uint64_t c = Must(svc->CreatePipeline(ctx, bad));  // stored; its job is not
  EXPECT_EQ(Must(svc->GetPipeline(ctx, c)).CronExpr, "every day");
  // Of the three pipelines only "a" has a job: "b" is manual and the expression of "c" was refused
  // by the scheduler.
  EXPECT_EQ(Jobs(), (std::vector<std::string>{pipelineJobName(a)}));

  ASSERT_TRUE(svc->EnableDisable(ctx, a, false));
  EXPECT_TRUE(Jobs().empty());
  ASSERT_TRUE(svc->EnableDisable(ctx, a, true));
  EXPECT_EQ(Jobs(), (std::vector<std::string>{pipelineJobName(a)}));

  // A new process: the jobs exist only once registered again.
  auto fresh = scheduler::New(db, "caldrin");
  auto svc2 = NewPipelineServiceWithLineage(db, types, Provider(), NewQualityService(db), nullptr);
  ASSERT_TRUE(svc2->RegisterScheduled(ctx));  // no scheduler yet: nothing
  // The stored pipeline is not enough to run the job; this scheduler has not been given a function
  // for it.
  EXPECT_FALSE(fresh->RunOnce(ctx, pipelineJobName(a)));
  svc2->SetScheduler(SchedulerOf(fresh));
  ASSERT_TRUE(svc2->RegisterScheduled(ctx));
  std::string run_id;
  // Takes the whole path of a firing: the scheduler calls the job function, which runs the
  // pipeline as triggered by "cron".
  ASSERT_TRUE(fresh->RunOnce(ctx, pipelineJobName(a), &run_id));
  auto runs = Must(svc2->ListRuns(ctx, a, 0, 0));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TriggeredBy, "cron");
  EXPECT_EQ(runs[0].Status, "success");
  EXPECT_FALSE(fresh->RunOnce(ctx, pipelineJobName(c)));  // never registered

  ASSERT_TRUE(svc->DeletePipeline(ctx, a));
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(Refusal(svc->DeletePipeline(ctx, a)), "NOT_FOUND: pipeline " + std::to_string(a) + " not found");
  EXPECT_EQ(Must(svc->GetRun(ctx, runs[0].ID)).PipelineID, a);  // runs outlive their pipeline
}

// Separates the two outcomes: the job reports whether a run could take place, the run record
// reports whether its steps worked.
TEST_P(PipelineServiceTest, FailedRunIsASuccessfulJob) {
  auto req = Req();
  req.SQLSteps = {{"boom", "SELECT * FROM missing_table", "select"}};
  const uint64_t id = Must(svc->CreatePipeline(ctx, req));
  ASSERT_TRUE(sched->RunOnce(ctx, pipelineJobName(id)));
  auto runs = Must(svc->ListRuns(ctx, id, 0, 0));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_TRUE(runs[0].Error.starts_with("step 1 \"boom\" failed: ")) << runs[0].Error;
  // A refusal fails the job.
  ASSERT_TRUE(svc->EnableDisable(ctx, id, false));
  // Disabling removed the job, so it is put back by hand to fire on a disabled pipeline. The run
  // is then refused, and that error does fail the job.
  ASSERT_TRUE(sched->Register(pipelineJobName(id), "0 0 3 * * *", svc->pipelineJobFunc(id)));
  EXPECT_FALSE(sched->RunOnce(ctx, pipelineJobName(id)));
}

TEST_P(PipelineServiceTest, AnUpdateRacingADeleteDoesNotBringThePipelineBack) {
  const uint64_t id = Must(svc->CreatePipeline(ctx, Req()));
  auto authz = std::make_shared<interleavingAuthorizer>();
  // Runs during validation, when the update has already loaded the row. The update must then find
  // nothing to write and report NOT_FOUND. ASSERT_TRUE returns only from the lambda here, which is
  // why the outcome is checked again below.
  authz->action = [&] { ASSERT_TRUE(svc->DeletePipeline(ctx, id)); };
  svc->SetDataSourceAuthorizer(authz);
  UpdatePipelineRequest upd{.SourceConnectorID = 1, .SQLSteps = {{"s1", "SELECT 2", "select"}},
                            .CronExpr = "0 0 4 * * *"};
  EXPECT_EQ(Refusal(svc->UpdatePipeline(ctx, id, upd)), "NOT_FOUND: pipeline " + std::to_string(id) + " not found");
  EXPECT_EQ(Refusal(svc->GetPipeline(ctx, id)), "NOT_FOUND: pipeline " + std::to_string(id) + " not found");
  EXPECT_EQ(Jobs(), std::vector<std::string>{});
}

// Sixty rounds, twenty for each mode, each with its own pipeline. Every call must succeed, no
// write may be lost, and the job must agree with the row once all threads are done.
TEST_P(PipelineServiceTest, SwitchingAPipelineRacesNoUpdate) {
  int lost_steps = 0, wrong_enabled = 0, job_mismatch = 0, failed = 0;
  for (int i = 0; i < 60; ++i) {
    // 0: update and disable; 1: update and enable; 2: update, disable and enable.
    const int mode = i % 3;
    auto create = Req("p" + std::to_string(i));
    // Mode 1 starts out disabled so that its enable has something to change; the others start
    // enabled.
    create.Enabled = mode != 1;
    const uint64_t id = Must(svc->CreatePipeline(ctx, create));
    // Differs from the "SELECT 1" of the create, so a lost update shows up in the stored step.
    const std::string steps = "SELECT " + std::to_string(100 + i);
    std::vector<std::function<Status()>> calls{[&]() -> Status {
      return svc->UpdatePipeline(ctx, id, {.SourceConnectorID = 1, .SQLSteps = {{"s1", steps, "select"}},
                                           .CronExpr = "0 0 4 * * *"});
    }};
    if (mode != 1) calls.emplace_back([&] { return svc->EnableDisable(ctx, id, false); });
    if (mode != 0) calls.emplace_back([&] { return svc->EnableDisable(ctx, id, true); });
    // Releases the two or three calls together; without it the first thread could finish before
    // the last one starts.
    std::barrier go(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<Status> results(calls.size());
    std::vector<std::thread> threads;
    // The results are sized beforehand and k is captured by value, so each thread writes only its
    // own element and needs no lock.
    for (size_t k = 0; k < calls.size(); ++k)
      threads.emplace_back([&, k] {
        go.arrive_and_wait();
        results[k] = calls[k]();
      });
    for (auto& t : threads) t.join();
    failed += static_cast<int>(std::count_if(results.begin(), results.end(), [](const Status& st) { return !st; }));

    auto p = Must(svc->GetPipeline(ctx, id));
    if (Must(ParseSQLSteps(p.SQLSteps))[0].SQL != steps || p.CronExpr != "0 0 4 * * *") ++lost_steps;
    // In mode 2 either switch may land last, so both end states are valid and only the job check
    // applies. Mode 0 must end disabled and mode 1 enabled.
    if (mode != 2 && p.Enabled != (mode == 1)) ++wrong_enabled;
    const auto jobs = Jobs();
    // With a cron trigger and a valid expression, Enabled alone decides whether the job exists.
    // Either mismatch counts: a job for a disabled pipeline or none for an enabled one.
    if ((std::find(jobs.begin(), jobs.end(), pipelineJobName(id)) != jobs.end()) != p.Enabled) ++job_mismatch;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lost_steps, 0);
  EXPECT_EQ(wrong_enabled, 0);
  EXPECT_EQ(job_mismatch, 0);
  // The switch does not load the row first, so this NOT_FOUND comes from the update itself. The
  // next line checks that no row 999 was created.
  EXPECT_EQ(Refusal(svc->EnableDisable(ctx, 999, true)), "NOT_FOUND: pipeline 999 not found");
  EXPECT_EQ(Refusal(svc->GetPipeline(ctx, 999)), "NOT_FOUND: pipeline 999 not found");
}

// Value-parameterised tests do not run until instantiated; this supplies the database dialects.
VT_INSTANTIATE_DIALECTS(PipelineServiceTest);

}  // namespace
}  // namespace vantri::caldrin::pipeline
