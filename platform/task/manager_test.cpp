/*
 * Exercises the task manager against a real database, mostly by submitting tasks and polling their
 * rows until they reach a final status. Small runner helpers hold a run open or record which tasks
 * ran, which lets a test arrange what is running, queued or finished before it acts. Rows left by
 * other processes are imitated by inserting them directly and by rewriting owners and heartbeats
 * in SQL. The fixture keeps the managers until tear-down, so a runner that refers to a test's
 * locals must have ended before the test returns. Most tests are instantiated through the dialect
 * macro, two on SQLite alone, and the last checks the JSON form of a task without a database.
 */
#include "platform/task/manager.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/util/uuid.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::task {
namespace {

using namespace std::chrono_literals;

using vantri::testing::Eventually;

// Succeeds without a result, for tests that look at the status or the order of tasks.
Result<std::optional<Json>> NoResult(const ctx::Context&, const Task&, const ReportFunc&) {
  return std::optional<Json>();
}

// A runner that blocks until released or cancelled, then returns a result.
struct Gate {
  // Raised on a worker thread and polled by the test; a value of 1 shows that the run has begun
  // and occupies its worker.
  std::atomic<int> calls{0};
  std::promise<void> release;
  // A shared future stays ready once released, so more than one run can wait on it.
  std::shared_future<void> released = release.get_future().share();

  Runner Func() {
    // Captures the gate by pointer, so the run has to end before the gate goes out of scope.
    return [this](const ctx::Context& c, const Task&, const ReportFunc&) -> Result<std::optional<Json>> {
      ++calls;
      // Looks at the release and at the context about once a millisecond, so a cancellation ends
      // the wait even if the gate is never released.
      while (released.wait_for(1ms) != std::future_status::ready && !c.Done()) {
      }
      // Returned after a cancellation too, which lets tests check that a cancelled run's result is
      // not stored.
      return std::optional<Json>(Json{{"late", true}});
    };
  }
};

// Records the ids of the tasks it runs, in order.
struct Recorder {
  // Workers append to ids while the test may be reading, so both sides take this lock and Ids
  // hands out a copy.
  std::mutex mu;
  std::vector<std::string> ids;

  Runner Func() {
    return [this](const ctx::Context&, const Task& t, const ReportFunc&) -> Result<std::optional<Json>> {
      std::lock_guard lock(mu);
      ids.push_back(t.ID);
      return std::optional<Json>();
    };
  }
  std::vector<std::string> Ids() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// Gives a test a migrated tasks table, managers that log into one memory sink, and helpers that
// read or plant rows.
class ManagerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base set-up does not end this function by itself; without the
    // check the migration would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
  }
  void TearDown() override {
    // The test's own pointers are gone by now, so this runs the managers' destructors and joins
    // their threads before the base class tears down.
    managers_.clear();
    DialectTest::TearDown();
  }

  std::shared_ptr<Manager> Make(int workers = 2, std::string product = "caldrin") {
    auto m = NewManager(db, std::move(product), log::Logger(sink), workers);
    // Keeps the manager and its threads alive after the test body returns, until TearDown.
    managers_.push_back(m);
    return m;
  }

  // Reads by id alone, without a product, so tests can also look at rows the manager under test
  // does not see. A missing row fails the test but returns an empty task, so the caller goes on.
  Task Row(const std::string& id) {
    auto t = db::First<Task>(ctx, db, "id = ?", {id});
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Task{};
  }
  // Waits for the row to reach a terminal status.
  Task Finished(const std::string& id) {
    Task t;
    EXPECT_TRUE(Eventually([&] {
      t = Row(id);
      return t.Status == "success" || t.Status == "failed" || t.Status == "cancelled";
    })) << id << " stays " << t.Status;
    return t;
  }
  int Logged(std::string_view message) {
    int n = 0;
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  }
  // A row written directly, as another program or an earlier run left it.
  Task Stored(std::string type, std::string status, std::string product = "caldrin") {
    Task t;
    t.ID = util::NewUUID();
    t.Type = std::move(type);
    t.Status = std::move(status);
    t.CreatedBy = "system";
    t.Product = std::move(product);
    // The growing offset keeps creation times distinct: rows stored in the same instant get +0, +1
    // and +2 ms, so ordering by created_at follows the order of the calls.
    t.CreatedAt = t.UpdatedAt = text::Now() + std::chrono::milliseconds(stored_++);
    EXPECT_TRUE(db::Insert(ctx, db, t));
    return t;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();

 private:
  std::vector<std::shared_ptr<Manager>> managers_;
  int stored_ = 0;
};

TEST_P(ManagerTest, SubmitStoresTheRowAndRunsIt) {
  auto m = Make();
  std::promise<Task> seen;
  // The runner serves two submissions here, and a promise accepts one value; a second set_value
  // would throw.
  std::atomic<bool> first{true};
  m->RegisterRunner("import_metadata", [&](const ctx::Context&, const Task& t, const ReportFunc&)
                                           -> Result<std::optional<Json>> {
    if (first.exchange(false)) seen.set_value(t);
    return std::optional<Json>(Json{{"tables", 3}, {"note", "<ok>"}});
  });
  auto t = m->Submit(ctx, "import_metadata", Json{{"source", "ds-1"}}, "u-1");
  ASSERT_TRUE(t) << t.error()->Error();
  EXPECT_EQ(t->Status, "queued");
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(t->ID.size(), 36u);
  EXPECT_EQ(t->Payload, R"({"source":"ds-1"})");
  EXPECT_EQ(t->CreatedBy, "u-1");
  EXPECT_FALSE(text::IsZero(t->CreatedAt));

  Task done = Finished(t->ID);
  EXPECT_EQ(done.Status, "success");
  EXPECT_EQ(done.Message, "任务完成");
  EXPECT_EQ(done.Progress, 0);  // never reported, not forced to 1
  // The JSON writer escapes the angle brackets and keeps the keys in the order they were given.
  EXPECT_EQ(done.Result, std::optional<std::string>(R"({"tables":3,"note":"\u003cok\u003e"})"));
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Product, "caldrin");
  ASSERT_TRUE(done.StartedAt && done.FinishedAt);
  EXPECT_LE(*done.StartedAt, *done.FinishedAt);
  // The copy the runner received, loaded after the claim, so it already says running while Submit
  // returned queued.
  Task loaded = seen.get_future().get();
  EXPECT_EQ(loaded.Status, "running");
  EXPECT_EQ(loaded.Payload, R"({"source":"ds-1"})");

  // No payload: empty text.
  auto bare = m->Submit(ctx, "import_metadata", std::nullopt, "system");
  ASSERT_TRUE(bare);
  // Waited for: the runner refers to this test's locals.
  Task bare_done = Finished(bare->ID);
  EXPECT_EQ(bare_done.Payload, "");
  EXPECT_EQ(bare_done.Status, "success");
}

TEST_P(ManagerTest, OutcomesOfRuns) {
  auto m = Make(3);
  // 2500 characters of 3 bytes each, 7500 bytes. The stored error keeps 2000 characters, hence the
  // expected 2000 * 3 = 6000 bytes.
  std::string wide;
  for (int i = 0; i < 2500; ++i) wide += "错";
  struct Case {
    std::string name;
    Runner runner;
    std::string status, error;
    double progress;
    std::optional<std::string> result;
  } cases[] = {
      {"error", [](auto&&...) -> Result<std::optional<Json>> { return Fail(NewError("source unreachable")); },
       "failed", "source unreachable", 0, std::nullopt},
      {"long error", [&](auto&&...) -> Result<std::optional<Json>> { return Fail(NewError(wide)); }, "failed",
       wide.substr(0, 2000 * 3), 0, std::nullopt},
      {"throws", [](auto&&...) -> Result<std::optional<Json>> { throw std::runtime_error("boom"); }, "failed",
       "任务执行 panic: boom", 0, std::nullopt},
      {"reports too soon",
       [](const ctx::Context&, const Task&, const ReportFunc& report) -> Result<std::optional<Json>> {
         // The first report is stored. The second follows within 500 ms and is dropped, so the
         // task ends as a success with progress 0.1.
         report(0.1, "started");
         report(1.0, "all done");
         return std::optional<Json>(Json(42));
       },
       "success", "", 0.1, "42"},
      {"reports and fails",
       [](const ctx::Context&, const Task&, const ReportFunc& report) -> Result<std::optional<Json>> {
         // The end of a failed run leaves the message column alone, so this text is still there
         // afterwards.
         report(0.4, "half");
         return Fail(NewError("broke"));
       },
       "failed", "broke", 0.4, std::nullopt},
  };
  // The cases run one after another, and since each brings its own runner the type is never
  // registered.
  for (auto& c : cases) {
    auto t = m->Submit(ctx, "job", std::nullopt, "u-1", c.runner);
    ASSERT_TRUE(t) << c.name;
    Task done = Finished(t->ID);
    EXPECT_EQ(done.Status, c.status) << c.name;
    EXPECT_EQ(done.Error, c.error) << c.name;
    EXPECT_DOUBLE_EQ(done.Progress, c.progress) << c.name;
    EXPECT_EQ(done.Result, c.result) << c.name;
    EXPECT_EQ(done.Message, c.status == "success" ? "任务完成" : c.progress > 0 ? "half" : "") << c.name;
  }
  // After a throwing runner the workers carry on.
  auto after = m->Submit(ctx, "job", std::nullopt, "u-1", NoResult);
  ASSERT_TRUE(after);
  EXPECT_EQ(Finished(after->ID).Status, "success");
}

TEST_P(ManagerTest, ProgressIsThrottled) {
  auto m = Make(1);
  // These two tell the test that the reports were made; go_on and finish hold the runner, so the
  // row is read while the task is still running.
  std::promise<void> first, second;
  std::promise<void> go_on, finish;
  auto go_on_f = go_on.get_future().share();
  auto finish_f = finish.get_future().share();
  auto t = m->Submit(ctx, "job", std::nullopt, "u-1",
                     [&](const ctx::Context&, const Task&, const ReportFunc& report) -> Result<std::optional<Json>> {
                       report(0.1, "start");      // stored: the first of the run
                       report(1.0, "too soon");   // within 500 ms
                       first.set_value();
                       go_on_f.wait();
                       // Longer than the 500 ms since the first write, so the next report is
                       // judged by its step alone.
                       std::this_thread::sleep_for(550ms);
                       // A step of 0.005 from the stored 0.1. It is dropped and leaves the time of
                       // the last write as it was, so the next report can still be stored.
                       report(0.105, "small step");  // step below 0.01
                       report(0.3, "later");
                       // Comes right after a write and has a step of 0, so the new message does
                       // not reach the row.
                       report(0.3, "message only");
                       second.set_value();
                       finish_f.wait();
                       return std::optional<Json>();
                     });
  ASSERT_TRUE(t);
  first.get_future().wait();
  // A report writes its row before it returns, so no polling is needed once the promise is set.
  Task row = Row(t->ID);
  EXPECT_EQ(row.Status, "running");
  EXPECT_DOUBLE_EQ(row.Progress, 0.1);
  EXPECT_EQ(row.Message, "start");
  go_on.set_value();
  second.get_future().wait();
  row = Row(t->ID);
  EXPECT_DOUBLE_EQ(row.Progress, 0.3);
  EXPECT_EQ(row.Message, "later");
  finish.set_value();
  Task done = Finished(t->ID);
  EXPECT_DOUBLE_EQ(done.Progress, 0.3);
  EXPECT_EQ(done.Message, "任务完成");
}

TEST_P(ManagerTest, CancelQueuedAndRunningTasks) {
  // One worker, so the task submitted behind the gate stays queued for as long as the gate is
  // closed.
  auto m = Make(1);
  Gate gate;
  std::atomic<int> second_calls{0};
  auto running = m->Submit(ctx, "job", std::nullopt, "u-1", gate.Func());
  ASSERT_TRUE(running);
  // Without this wait the second task would not be sure to find the worker busy.
  ASSERT_TRUE(Eventually([&] { return gate.calls == 1; }));
  auto queued = m->Submit(ctx, "job", std::nullopt, "u-1",
                          [&](auto&&...) -> Result<std::optional<Json>> {
                            ++second_calls;
                            return std::optional<Json>();
                          });
  ASSERT_TRUE(queued);

  // Queued: cancelled at once and never started.
  ASSERT_TRUE(m->Cancel(ctx, queued->ID));
  Task q = Row(queued->ID);
  EXPECT_EQ(q.Status, "cancelled");
  EXPECT_EQ(q.Error, "任务已取消");
  EXPECT_FALSE(q.StartedAt);
  EXPECT_TRUE(q.FinishedAt);

  // Running: success at once; the row turns cancelled when the runner
  // returns, whatever it returned.
  ASSERT_TRUE(m->Cancel(ctx, running->ID));
  Task r = Finished(running->ID);
  EXPECT_EQ(r.Status, "cancelled");
  EXPECT_EQ(r.Error, "任务已取消");
  // The gate returned a result after its cancellation; it must not appear in the row.
  EXPECT_FALSE(r.Result);

  // The worker takes jobs in order, so the end of this later task shows that the cancelled job has
  // had its turn without its runner being called.
  auto after = m->Submit(ctx, "job", std::nullopt, "u-1", NoResult);
  ASSERT_TRUE(after);
  Finished(after->ID);
  EXPECT_EQ(second_calls, 0);

  // Finished, unknown, and running elsewhere.
  struct Case {
    std::string id, code, detail;
  } cases[] = {
      {Stored("job", "success").ID, "INVALID_REQUEST", "任务已结束（success），无法取消"},
      {Stored("job", "cancelled").ID, "INVALID_REQUEST", "任务已结束（cancelled），无法取消"},
      {"missing", "NOT_FOUND", "任务不存在: missing"},
      {Stored("job", "running").ID, "INVALID_REQUEST", "任务当前状态 running 无法取消"},
      {Stored("job", "queued", "ostrel").ID, "NOT_FOUND", ""},
  };
  // This manager holds no context for these ids, so each call goes through its 20 lookups, about
  // 100 ms, before the row decides the error.
  for (const auto& c : cases) {
    auto st = m->Cancel(ctx, c.id);
    ASSERT_FALSE(st) << c.id;
    auto qe = ierr::AsQuendel(st.error());
    ASSERT_TRUE(qe);
    EXPECT_EQ(qe->Code, c.code);
    // An empty detail stands for the case whose message contains a random id; only its code is
    // compared.
    if (!c.detail.empty()) {
      EXPECT_EQ(qe->Detail, c.detail);
    }
  }
}

TEST_P(ManagerTest, SubmissionRefusals) {
  auto m = Make();
  // Spaces around a type are part of its name; trimming decides only whether it is blank.
  m->RegisterRunner(" spaced ", NoResult);
  struct Case {
    // The second type is the ideographic space U+3000, which counts as blank like the ASCII
    // spaces.
    std::string type;
    bool runner;
    std::string code, detail;
  } cases[] = {
      {"   ", true, "INVALID_REQUEST", "任务类型 taskType 不能为空"},
      {"\u3000", true, "INVALID_REQUEST", "任务类型 taskType 不能为空"},
      {"unknown", false, "INVALID_REQUEST", "runner 为空且任务类型 unknown 未注册执行器"},
  };
  for (const auto& c : cases) {
    // The blank types come with a runner and are refused all the same, as the type is tested
    // first.
    auto t = m->Submit(ctx, c.type, std::nullopt, "u-1", c.runner ? Runner(NoResult) : Runner());
    ASSERT_FALSE(t) << c.type;
    auto q = ierr::AsQuendel(t.error());
    EXPECT_EQ(q->Code, c.code);
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(q->Detail, c.detail);
  }
  auto spaced = m->Submit(ctx, " spaced ", std::nullopt, "u-1");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(Row(spaced->ID).Type, " spaced ");
  EXPECT_EQ(Finished(spaced->ID).Status, "success");

  m->Stop(ctx::Background().WithTimeout(5s));
  // The type is still registered, so the refusal can come only from the stop.
  auto stopped = m->Submit(ctx, " spaced ", std::nullopt, "u-1");
  ASSERT_FALSE(stopped);
  auto q = ierr::AsQuendel(stopped.error());
  EXPECT_EQ(q->Code, "SERVICE_UNAVAILABLE");
  EXPECT_EQ(q->Status, 503);
  EXPECT_EQ(q->Detail, "任务系统已停止，拒绝新任务");
  m->Stop(ctx::Background());  // again: fine
}

// The first task brings its own runner although the type has one; the second brings none and must
// reach the registered one. Each is waited for, so the counts are final when compared.
TEST_P(ManagerTest, ARunnerGivenWithASubmissionRunsThatTaskOnly) {
  auto m = Make(1);
  std::atomic<int> registered{0}, given{0};
  m->RegisterRunner("export", [&](auto&&...) -> Result<std::optional<Json>> {
    ++registered;
    return std::optional<Json>();
  });
  auto one = m->Submit(ctx, "export", std::nullopt, "u-1", [&](auto&&...) -> Result<std::optional<Json>> {
    ++given;
    return std::optional<Json>();
  });
  ASSERT_TRUE(one);
  Finished(one->ID);
  auto two = m->Submit(ctx, "export", std::nullopt, "u-1");
  ASSERT_TRUE(two);
  Finished(two->ID);
  EXPECT_EQ(given, 1);
  EXPECT_EQ(registered, 1);

  // A type that only ever had a runner per submission gets none later.
  auto bound = m->Submit(ctx, "bound", std::nullopt, "u-1", NoResult);
  ASSERT_TRUE(bound);
  Finished(bound->ID);
  auto unbound = m->Submit(ctx, "bound", std::nullopt, "u-1");
  ASSERT_FALSE(unbound);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(unbound.error())).Detail, "runner 为空且任务类型 bound 未注册执行器");
}

TEST_P(ManagerTest, RestoreFailsInterruptedAndRequeuesQueuedOldestFirst) {
  // The rows are planted before a manager exists, as an earlier process would have left them, and
  // their creation times follow the order of these lines.
  Task interrupted = Stored("import", "running");
  Task a = Stored("import", "queued");
  Task b = Stored("import", "queued");
  Task orphan = Stored("gone", "queued");
  Task foreign_running = Stored("import", "running", "ostrel");
  Task foreign_queued = Stored("import", "queued", "ostrel");

  // A single worker makes the recorded order the same as the dispatch order.
  auto m = Make(1);
  Recorder order;
  m->RegisterRunner("import", order.Func());
  ASSERT_TRUE(m->Restore(ctx));

  Task i = Row(interrupted.ID);
  EXPECT_EQ(i.Status, "failed");
  EXPECT_EQ(i.Error, "服务重启中断");
  EXPECT_TRUE(i.FinishedAt);
  EXPECT_EQ(Finished(a.ID).Status, "success");
  EXPECT_EQ(Finished(b.ID).Status, "success");
  // A type without a runner is queued again like the others; it fails when a worker gets to it,
  // not during Restore.
  Task o = Finished(orphan.ID);
  EXPECT_EQ(o.Status, "failed");
  EXPECT_EQ(o.Error, "任务类型 gone 无可用执行器（未注册或已被覆盖），任务无法执行");
  EXPECT_EQ(order.Ids(), (std::vector<std::string>{a.ID, b.ID}));
  // Another product's rows are left alone.
  EXPECT_EQ(Row(foreign_running.ID).Status, "running");
  EXPECT_EQ(Row(foreign_queued.ID).Status, "queued");
  EXPECT_EQ(Logged("启动恢复：中断任务标记为 failed"), 1);
  // One line per dispatched task, the orphan included, while the interrupted rows share a single
  // line with their count.
  EXPECT_EQ(Logged("启动恢复：重新派发 queued 任务"), 3);
}

// Two instances of the product on one database: the second one's start-up
// recovery leaves the first one's running and queued tasks alone, and they
// end as the first one reports them; a gone process's tasks are closed or
// taken over.
TEST_P(ManagerTest, RestoreTakesOnlyTasksOfGoneProcesses) {
  // Separate host names and sole = false let several registered processes of the product exist
  // side by side within one test.
  auto reg_a = vantri::testing::Must(instance::Join(ctx, db, "caldrin", {}, {.host = "host-a", .sole = false}));
  auto reg_gone = vantri::testing::Must(instance::Join(ctx, db, "caldrin", {}, {.host = "host-c", .sole = false}));
  auto a = Make(1);
  a->SetRegistry(reg_a);
  Gate gate;
  auto running = vantri::testing::Must(a->Submit(ctx, "job", std::nullopt, "u-1", gate.Func()));
  // The gate now occupies the only worker of a, so the next submission stays queued while b
  // restores.
  ASSERT_TRUE(Eventually([&] { return gate.calls == 1; }));
  Recorder in_a;
  a->RegisterRunner("later", in_a.Func());
  auto waiting = vantri::testing::Must(a->Submit(ctx, "later", std::nullopt, "u-1"));

  Task left_running = Stored("later", "running");
  Task left_queued = Stored("later", "queued");
  // Planted rows carry no owner of their own, so they are assigned to the process that is about to
  // leave.
  for (const auto& id : {left_running.ID, left_queued.ID})
    ASSERT_TRUE(db.Exec(ctx, "UPDATE tasks SET owner = ? WHERE id = ?", {reg_gone->ID(), id}));
  reg_gone->Leave();

  auto reg_b = vantri::testing::Must(instance::Join(ctx, db, "caldrin", {}, {.host = "host-b", .sole = false}));
  auto b = Make(1);
  b->SetRegistry(reg_b);
  Recorder in_b;
  b->RegisterRunner("later", in_b.Func());
  // Both managers see the same product, so it is the owner column that decides which rows b may
  // touch.
  ASSERT_TRUE(b->Restore(ctx));
  EXPECT_EQ(Row(left_running.ID).Status, "failed");
  EXPECT_EQ(Finished(left_queued.ID).Status, "success");
  EXPECT_EQ(Row(running.ID).Status, "running");
  EXPECT_EQ(Row(waiting.ID).Status, "queued");

  // Opens the gate in a, whose worker then finishes its running task and goes on to the queued
  // one.
  gate.release.set_value();
  EXPECT_EQ(Finished(running.ID).Status, "success");
  EXPECT_EQ(Finished(waiting.ID).Status, "success");
  // Each instance ran its own queued task once: a the one it had submitted, b the one it took
  // over.
  EXPECT_EQ(in_a.Ids(), std::vector<std::string>{waiting.ID});
  EXPECT_EQ(in_b.Ids(), std::vector<std::string>{left_queued.ID});
  EXPECT_EQ(Row(left_queued.ID).Owner, reg_b->ID());
}

// A process dies while another instance lives (no restart follows): once
// its heartbeat expires, a recovery pass of the live instance fails its
// running task and runs its queued one.
TEST_P(ManagerTest, APassTakesOverTheTasksOfAProcessThatDied) {
  // With a heartbeat of one hour the process does not refresh its entry during the test, so the
  // values written below stay in place.
  auto reg_dead = vantri::testing::Must(
      instance::Join(ctx, db, "caldrin", {}, {.heartbeat = std::chrono::hours(1), .host = "host-c", .sole = false}));
  Task left_running = Stored("later", "running");
  Task left_queued = Stored("later", "queued");
  for (const auto& id : {left_running.ID, left_queued.ID})
    ASSERT_TRUE(db.Exec(ctx, "UPDATE tasks SET owner = ? WHERE id = ?", {reg_dead->ID(), id}));

  auto reg = vantri::testing::Must(
      instance::Join(ctx, db, "caldrin", {}, {.lease = std::chrono::milliseconds(300), .sole = false}));
  // The dead process's heartbeat, which it never writes itself: fresh
  // until it dies.
  auto beat = [&](Time at) {
    ASSERT_TRUE(db.Exec(ctx, "UPDATE process_registry SET heartbeat_at = ?, lease_until = ? WHERE id = ?",
                        {at, at + reg_dead->Lease(), reg_dead->ID()}));
  };
  // One hour ahead, so the process counts as alive throughout the first pass, however slow the
  // test runs.
  beat(text::Now() + std::chrono::hours(1));
  auto m = Make(1);
  m->SetRegistry(reg);
  Recorder runs;
  m->RegisterRunner("later", runs.Func());
  // Adding the step also runs it at once, which is why the rows can be checked right after.
  ASSERT_TRUE(reg->AddRecovery(ctx, "tasks", RecoveryOf(m)));
  // At start its heartbeat is fresh: its tasks are its own.
  EXPECT_EQ(Row(left_running.ID).Status, "running");
  EXPECT_EQ(Row(left_queued.ID).Status, "queued");
  // One hour back puts the end of the lease in the past, so the next pass sees the process as
  // gone.
  beat(text::Now() - std::chrono::hours(1));
  reg->StartRecovery();
  EXPECT_EQ(Finished(left_queued.ID).Status, "success");
  // Needs no polling: a pass fails the running rows before it dispatches the queued ones, and the
  // queued task has already finished.
  EXPECT_EQ(Row(left_running.ID).Status, "failed");
  EXPECT_EQ(Row(left_queued.ID).Owner, reg->ID());
  EXPECT_EQ(runs.Ids(), std::vector<std::string>{left_queued.ID});
  reg->Leave();
  reg_dead->Leave();
}

// A live process stalls past its lease (SIGSTOP, a long pause): a peer's
// pass fails its running task. When it resumes, the run's late end does not
// write over the status the pass recorded.
TEST_P(ManagerTest, AStalledRunsLateEndLeavesTheStatusAPeerRecorded) {
  // The long heartbeat interval keeps the process from renewing the entry that the test is about
  // to age.
  auto reg_slow = vantri::testing::Must(
      instance::Join(ctx, db, "caldrin", {}, {.heartbeat = std::chrono::hours(1), .host = "host-s", .sole = false}));
  auto slow = Make(1);
  slow->SetRegistry(reg_slow);
  Gate gate;
  auto running = vantri::testing::Must(slow->Submit(ctx, "job", std::nullopt, "u-1", gate.Func()));
  ASSERT_TRUE(Eventually([&] { return gate.calls == 1; }));
  // Stands for the stall: the process still runs its task, but to its peers its lease has run out.
  const Time stalled = text::Now() - std::chrono::hours(1);
  ASSERT_TRUE(db.Exec(ctx, "UPDATE process_registry SET heartbeat_at = ?, lease_until = ? WHERE id = ?",
                      {stalled, stalled + reg_slow->Lease(), reg_slow->ID()}));

  auto reg = vantri::testing::Must(instance::Join(ctx, db, "caldrin", {}, {.host = "host-b", .sole = false}));
  auto m = Make(1);
  m->SetRegistry(reg);
  ASSERT_TRUE(m->Restore(ctx));
  ASSERT_EQ(Row(running.ID).Status, "failed");

  // The run now ends with a result, and its final update looks for a running row that the peer has
  // already turned to failed.
  gate.release.set_value();
  // Waits for the worker to end, and so for the late update to have been tried. Polling for a
  // final status would return at once, because the row is already failed.
  slow->Stop(ctx::Background().WithTimeout(5s));
  const Task t = Row(running.ID);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Error, "服务重启中断");
  EXPECT_FALSE(t.Result) << *t.Result;
  reg->Leave();
  reg_slow->Leave();
}

TEST_P(ManagerTest, StopLeavesQueuedJobsForTheNextRestore) {
  auto m = Make(1);
  Gate gate;
  auto running = m->Submit(ctx, "job", std::nullopt, "u-1", gate.Func());
  ASSERT_TRUE(running);
  ASSERT_TRUE(Eventually([&] { return gate.calls == 1; }));
  m->RegisterRunner("later", NoResult);
  std::vector<std::string> waiting;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(2ms);  // distinct creation times
    waiting.push_back(vantri::testing::Must(m->Submit(ctx, "later", std::nullopt, "u-1")).ID);
  }
  // The running task outlasts the deadline and is then cancelled.
  m->Stop(ctx::Background().WithTimeout(30ms));
  EXPECT_EQ(Logged("任务管理器 Stop 排空超时，仍有 worker 未退出"), 1);
  EXPECT_EQ(Finished(running->ID).Status, "cancelled");
  // The worker throws away the queued jobs in memory, while their rows keep the status that
  // Restore looks for.
  for (const auto& id : waiting) EXPECT_EQ(Row(id).Status, "queued");

  // Has no registry, so Restore takes the queued rows of the product without asking who owned
  // them.
  auto next = Make(1);
  Recorder order;
  next->RegisterRunner("later", order.Func());
  ASSERT_TRUE(next->Restore(ctx));
  for (const auto& id : waiting) EXPECT_EQ(Finished(id).Status, "success");
  // The ids were collected in creation order, so equality shows that the oldest was dispatched
  // first.
  EXPECT_EQ(order.Ids(), waiting);
}

TEST_P(ManagerTest, ReadsAndListsOnlyTheProductsRows) {
  auto m = Make();
  // Shares the table with the first manager and differs in its product, the only thing that
  // separates their rows.
  auto other = Make(1, "ostrel");
  m->RegisterRunner("job", NoResult);
  other->RegisterRunner("job", NoResult);
  std::vector<std::string> mine;
  for (const char* who : {"u-1", "u-2", "u-1"}) {
    // Gives the rows distinct creation times, on which the newest-first checks below depend.
    std::this_thread::sleep_for(2ms);
    mine.push_back(vantri::testing::Must(m->Submit(ctx, "job", std::nullopt, who)).ID);
  }
  auto theirs = other->Submit(ctx, "job", std::nullopt, "u-1");
  for (const auto& id : mine) Finished(id);
  Finished(theirs->ID);

  // The limit of 0 becomes 50 and the offset of -3 becomes 0, so the three rows come back.
  auto all = m->List(ctx, "", 0, -3);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].ID, mine[2]);  // newest first
  EXPECT_EQ(vantri::testing::Must(m->List(ctx, "success", 10, 0)).size(), 3u);
  EXPECT_EQ(vantri::testing::Must(m->List(ctx, "queued", 10, 0)).size(), 0u);
  EXPECT_EQ(vantri::testing::Must(m->List(ctx, "", 10, 0, std::string("u-1"))).size(), 2u);
  // Newest first the rows are mine[2], mine[1], mine[0]; skipping one and taking one gives
  // mine[1].
  EXPECT_EQ(vantri::testing::Must(m->List(ctx, "", 1, 1)).at(0).ID, mine[1]);

  auto got = m->Get(ctx, mine[0]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedBy, "u-1");
  // A row of another product gives the same error as an id that does not exist.
  auto foreign = m->Get(ctx, theirs->ID);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(foreign.error())).Detail, "任务不存在: " + theirs->ID);
}

VT_INSTANTIATE_DIALECTS(ManagerTest);

// A suite of its own, so that the tests below can be instantiated for SQLite alone.
class ManagerSQLiteTest : public ManagerTest {};

TEST_P(ManagerSQLiteTest, AFullQueueHandsTheJobToTheWaiter) {
  auto m = Make(1);
  Gate gate;
  auto first = m->Submit(ctx, "job", std::nullopt, "u-1", gate.Func());
  ASSERT_TRUE(first);
  // Once the gate runs, its job has left the queue, so exactly 1024 more fit before the next one
  // overflows.
  ASSERT_TRUE(Eventually([&] { return gate.calls == 1; }));
  m->RegisterRunner("later", NoResult);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(m->Submit(ctx, "later", std::nullopt, "u-1"));
  EXPECT_EQ(Logged("任务派发队列已满，转后台等待空闲 worker"), 0);
  // The queue is full, yet the submission succeeds as usual: the job waits in the overflow list
  // and the row is queued like the others.
  auto extra = m->Submit(ctx, "later", std::nullopt, "u-1");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->Status, "queued");
  EXPECT_EQ(Logged("任务派发队列已满，转后台等待空闲 worker"), 1);

  // Once the worker is free everything runs, the waiter's job too.
  gate.release.set_value();
  EXPECT_EQ(Finished(extra->ID).Status, "success");
  // The gate's task, the 1024 queued ones and the extra one: 1026.
  EXPECT_TRUE(Eventually([&] { return *db::Count<Task>(ctx, db, "status = 'success'") == 1026; }));
}

TEST_P(ManagerSQLiteTest, DatabaseFailuresAreCoded) {
  auto m = Make();
  // Registered so that Submit gets past its type check and fails at the insert.
  m->RegisterRunner("job", NoResult);
  // Without the table each call below fails at its first statement, which shows the error text
  // belonging to that step.
  ASSERT_TRUE(db.Exec(ctx, "DROP TABLE tasks"));
  struct Case {
    std::string what;
    // The calls are made while the array is being filled, so the loop only compares errors already
    // collected.
    Error err;
    std::string detail;
  } cases[] = {
      {"submit", ::vantri::testing::MustFail(m->Submit(ctx, "job", std::nullopt, "u-1")), "创建任务记录失败"},
      {"get", ::vantri::testing::MustFail(m->Get(ctx, "x")), "查询任务失败"},
      {"list", ::vantri::testing::MustFail(m->List(ctx, "", 0, 0)), "查询任务列表失败"},
      {"cancel", ::vantri::testing::MustFail(m->Cancel(ctx, "x")), "取消任务失败"},
      {"restore", ::vantri::testing::MustFail(m->Restore(ctx)), "恢复 running 任务失败"},
  };
  for (const auto& c : cases) {
    auto q = ierr::AsQuendel(c.err);
    ASSERT_TRUE(q) << c.what;
    EXPECT_EQ(q->Code, "INTERNAL_SERVER_ERROR") << c.what;
    EXPECT_EQ(q->Status, 500);
    EXPECT_EQ(q->Detail, c.detail);
    // The database's own error is kept as the cause, apart from the fixed detail text.
    EXPECT_TRUE(q->Cause) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, ManagerSQLiteTest, ::testing::Values(db::Dialect::SQLite),
                         ::vantri::testing::DialectParamName);

TEST(TaskResponseTest, EmbedsPayloadAndResult) {
  Task t;
  t.ID = "t-1";
  t.Type = "job";
  t.Status = "success";
  t.Progress = 0.5;
  t.CreatedBy = "u-1";
  t.CreatedAt = *text::ParseRFC3339("2024-05-01T10:00:00.5Z");
  t.UpdatedAt = *text::ParseRFC3339("2024-05-01T10:00:01Z");
  // Blank text becomes null, valid JSON is embedded as a value without its outer spaces, and text
  // that does not parse is passed on as a string.
  struct Case {
    std::string payload;
    std::optional<std::string> result;
    std::string want_payload, want_result;
  } cases[] = {
      {"", std::nullopt, "null", "null"},
      {"  ", std::string("  "), "null", "null"},
      {" {\"a\": [1, 2]} ", std::string("42"), R"({"a":[1,2]})", "42"},
      {"not json", std::string("{broken"), R"("not json")", R"("{broken")"},
  };
  for (const auto& c : cases) {
    t.Payload = c.payload;
    t.Result = c.result;
    Json j = TaskResponse(t);
    EXPECT_EQ(json::Write(j["payload"]), c.want_payload) << c.payload;
    EXPECT_EQ(json::Write(j["result"]), c.want_result) << c.payload;
  }
  // The task still holds the values of the last case, so payload and result appear here as plain
  // strings.
  EXPECT_EQ(json::Write(TaskResponse(t)),
            R"({"id":"t-1","type":"job","payload":"not json","status":"success","progress":0.5,"message":"",)"
            R"("result":"{broken","error":"","created_by":"u-1","created_at":"2024-05-01T10:00:00.5Z",)"
            R"("updated_at":"2024-05-01T10:00:01Z","started_at":null,"finished_at":null})");
  // The record's own JSON leaves out a null result and the product.
  t.Result.reset();
  // Set to a value, so that its absence below cannot come from an empty field.
  t.Product = "caldrin";
  Json own = ToJson(t);
  EXPECT_FALSE(own.contains("result"));
  EXPECT_FALSE(own.contains("product"));
  // The record's own form keeps the payload as text and does not embed it.
  EXPECT_EQ(own["payload"], "not json");
}

}  // namespace
}  // namespace vantri::task
