/*
 * Checks the bounded wait for a background task, from the pure merge of a task id into a result up
 * to a real manager over a temporary SQLite database. The HandOver tests call the wrapped runner
 * by hand, which fixes the order of runs and waits without worker threads. The SubmitAndWait tests
 * share a fixture whose Echo runner reports back the task it was given and can be held open by a
 * promise, so a test decides when the task may finish.
 */
#include "platform/task/wait.h"

#include <atomic>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::task {
namespace {

using namespace std::chrono_literals;

TEST(MergeTaskID, MembersOfAnObjectResultOnly) {
  // Null, an array, a string and a number each leave just the task id. The last case has an inner
  // task_id, which t1 replaces.
  struct Case {
    std::optional<Json> result;
    Json want;
  } cases[] = {
      {std::nullopt, {{"task_id", "t1"}}},
      {Json(nullptr), {{"task_id", "t1"}}},
      {Json::array({1, 2}), {{"task_id", "t1"}}},
      {Json("done"), {{"task_id", "t1"}}},
      {Json(3), {{"task_id", "t1"}}},
      {Json{{"b", 1}, {"a", {{"x", true}}}}, {{"b", 1}, {"a", {{"x", true}}}, {"task_id", "t1"}}},
      {Json{{"task_id", "inner"}, {"n", 1}}, {{"task_id", "t1"}, {"n", 1}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.result ? tc.result->dump() : "none");
    EXPECT_EQ(json::Write(MergeTaskID(tc.result, "t1")), json::Write(tc.want));
  }
}

TEST(HandOver, HandsOverOnlyTheOwnTaskOnce) {
  auto hand = std::make_shared<HandOver>();
  std::atomic<int> runs = 0;
  Runner runner = [&](const ctx::Context&, const Task& t, const ReportFunc&) -> Result<std::optional<Json>> {
    ++runs;
    if (t.ID == "bad") return Fail(NewError("broken"));
    return std::optional<Json>(Json{{"id", t.ID}, {"run", runs.load()}});
  };
  auto wrapped = hand->Wrap(runner);
  const ReportFunc ignore = [](double, std::string_view) {};
  auto run = [&](const std::string& id) {
    Task t;
    t.ID = id;
    return wrapped(ctx::Background(), t, ignore);
  };

  // Before the request knows its id: its own run and another task's run.
  auto foreign = run("other");
  ASSERT_TRUE(foreign && *foreign);
  EXPECT_EQ((**foreign)["id"], "other");  // the manager still gets each task's own result
  ASSERT_TRUE(run("mine"));
  // Once the id is known, runs of other tasks and a second run of its own
  // change nothing.
  auto got = hand->Wait("mine", 1s, {});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->err);
  // run is 2 because the foreign run was counted first; the outcome had been stored before Wait
  // was called.
  EXPECT_EQ(*got->result, (Json{{"id", "mine"}, {"run", 2}}));
  EXPECT_FALSE(run("bad"));
  // This is the fourth call of the runner, yet the outcome read below still carries run 2, as the
  // first outcome of an id is kept.
  ASSERT_TRUE(run("mine"));
  got = hand->Wait("mine", 1s, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->result, (Json{{"id", "mine"}, {"run", 2}}));
  EXPECT_EQ(runs, 4);

  // Another request's task that never comes: nothing after the wait.
  auto other = std::make_shared<HandOver>();
  auto other_wrapped = other->Wrap(runner);
  Task t;
  t.ID = "not-it";
  ASSERT_TRUE(other_wrapped(ctx::Background(), t, ignore));
  // The outcome of not-it was stored, then erased once the wait named expected, so the wait runs
  // its 20 ms out.
  EXPECT_FALSE(other->Wait("expected", 20ms, {}));
}

// The same failure must reach both sides: the manager through the wrapper's return value and the
// request through Wait.
TEST(HandOver, AThrownExceptionIsHandedOverAsAnError) {
  auto hand = std::make_shared<HandOver>();
  auto wrapped = hand->Wrap([](const ctx::Context&, const Task&, const ReportFunc&) -> Result<std::optional<Json>> {
    throw std::runtime_error("boom");
  });
  Task t;
  t.ID = "x";
  auto out = wrapped(ctx::Background(), t, [](double, std::string_view) {});
  ASSERT_FALSE(out);
  EXPECT_EQ(ErrorText(out.error()), "任务执行 panic: boom");
  auto got = hand->Wait("x", 1s, {});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->err);
  EXPECT_EQ(ErrorText(got->err), "任务执行 panic: boom");
}

// Gives each test a migrated temporary database, a manager over it and a log sink in memory. The
// order in TearDown matters: release is fulfilled before the manager is stopped, because a held
// Echo would otherwise keep its worker waiting.
class SubmitAndWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tdb = vantri::testing::TempSQLite();
    ASSERT_TRUE(tdb) << ErrorText(tdb.error());
    tdb_.emplace(std::move(*tdb));
    ASSERT_TRUE(AutoMigrate(c, tdb_->db()));
    manager = NewManager(tdb_->db(), "caldrin", logger, 2);
  }
  void TearDown() override {
    release.set_value();
    if (manager) manager->Stop(ctx::Background().WithTimeout(5s));
  }

  // Records the task it is given; with `hold` set it waits for release.
  Runner Echo(bool hold = false) {
    return [this, hold](const ctx::Context&, const Task& t, const ReportFunc& report) -> Result<std::optional<Json>> {
      report(0.5, "half");
      if (hold) released.wait();
      // Payload holds encoded JSON, so the string fail arrives with its quotes.
      if (t.Payload == "\"fail\"") return Fail(NewError("it failed"));
      return std::optional<Json>(Json{{"type", t.Type}, {"payload", t.Payload}, {"stored", !t.ID.empty()}});
    };
  }
  int Warnings() {
    int n = 0;
    for (const auto& r : sink->Records())
      if (r.message == "异步任务提交失败，降级同步执行") {
        ++n;
        EXPECT_EQ(r.level, log::Level::Warn);
        EXPECT_EQ(std::get<std::string>(r.attrs.at(0).value), "echo");
      }
    return n;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  std::shared_ptr<Manager> manager;
  std::promise<void> release;
  // Taken from release when the fixture is built, so release must be declared first. It stays tied
  // to that first promise even after a test replaces release.
  std::shared_future<void> released = release.get_future().share();

 private:
  std::optional<vantri::testing::TestDB> tdb_;
};

TEST_F(SubmitAndWaitTest, ATaskEndingInTimeIsAnsweredWithItsStoredID) {
  auto out = SubmitAndWait(manager.get(), c, "echo", Json{{"n", 1}}, "u1", Echo(), 5s, logger);
  ASSERT_FALSE(out.accepted);
  ASSERT_FALSE(out.err) << ErrorText(out.err);
  ASSERT_FALSE(out.task_id.empty());
  EXPECT_EQ(*out.result, (Json{{"type", "echo"}, {"payload", R"({"n":1})"}, {"stored", true}}));
  auto row = vantri::testing::Must(manager->Get(c, out.task_id));
  EXPECT_EQ(row.CreatedBy, "u1");
  EXPECT_EQ(row.Payload, R"({"n":1})");

  auto failed = SubmitAndWait(manager.get(), c, "echo", Json("fail"), "u1", Echo(), 5s, logger);
  EXPECT_FALSE(failed.accepted);
  EXPECT_FALSE(failed.task_id.empty());
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(ErrorText(failed.err), "it failed");
  EXPECT_EQ(Warnings(), 0);
}

TEST_F(SubmitAndWaitTest, ATaskOutlastingTheWaitIsAcceptedAndGoesOn) {
  // The 30 ms pass while Echo is blocked on released, so the wait ends first and the task id is
  // all the request gets.
  auto out = SubmitAndWait(manager.get(), c, "echo", Json{{"n", 2}}, "u1", Echo(true), 30ms, logger);
  ASSERT_TRUE(out.accepted);
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(out.result);
  ASSERT_FALSE(out.task_id.empty());
  release.set_value();
  release = {};  // TearDown's release then goes to a fresh promise
  Task row;
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    row = vantri::testing::Must(manager->Get(c, out.task_id));
    return row.Status == kSuccess;
  })) << row.Status;
}

TEST_F(SubmitAndWaitTest, WithoutAManagerOrWhenItRefusesTheRunnerRunsInTheCaller) {
  struct Case {
    bool stopped;  // else no manager at all
    int warnings;
  } cases[] = {{false, 0}, {true, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stopped ? "stopped manager" : "no manager");
    sink->Clear();
    // Stopped in both rounds; what differs is whether the manager is passed on. A stopped one
    // refuses the task, which logs one warning.
    manager->Stop(ctx::Background().WithTimeout(5s));
    Manager* tasks = tc.stopped ? manager.get() : nullptr;
    auto out = SubmitAndWait(tasks, c, "echo", Json{{"n", 3}}, "u1", Echo(), 5s, logger);
    EXPECT_FALSE(out.accepted);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(out.task_id, "");
    // stored is false because the record made in the caller has no ID.
    EXPECT_EQ(*out.result, (Json{{"type", "echo"}, {"payload", R"({"n":3})"}, {"stored", false}}));
    EXPECT_EQ(Warnings(), tc.warnings);
  }
}

}  // namespace
}  // namespace vantri::task
