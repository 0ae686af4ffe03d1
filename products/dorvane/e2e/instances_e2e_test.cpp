// Two dorvane instances on one PostgreSQL database: an instance stopped
// past its lease while a step runs finds its run closed by the other and
// writes nothing into it on waking, and the scheduled GitOps syncs run once
// per tick in whichever instance lives, also for targets scheduled after
// an instance started.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "products/dorvane/e2e/e2e_program.h"
#include "testing/poll.h"

namespace vantri::dorvane {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

const std::map<std::string, std::string> kShortLease{{"PROCESS_LEASE_SECONDS", "2"}};

class InstancesE2E : public RepoFolderE2E {
 protected:
  void SetUp() override {
    RepoFolderE2E::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(pg()) << "two instances share a PostgreSQL database";
    auto started = a_.Start(LaunchOnDB(kShortLease));
    ASSERT_TRUE(started) << ErrorText(started.error());
    api_.emplace(a_);
    admin_ = api_->Login("admin", kAdminPassword);
    ASSERT_FALSE(admin_.empty());
  }
  void StartB() {
    auto started = b_.Start(LaunchOnDB(kShortLease));
    ASSERT_TRUE(started) << ErrorText(started.error());
    b_api_.emplace(b_);
  }
  Answer A(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return api_->Do(method, path, body, Bearer(admin_));
  }
  Answer B(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return b_api_->Do(method, path, body, Bearer(admin_));
  }
  // A project with the test's folder as its repository: the project path
  // and the repository id.
  std::pair<std::string, uint64_t> ProjectWithRepo(const std::string& name) {
    auto made = A("POST", "/api/v1/projects", {{"name", name}});
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string P = "/api/v1/projects/" + std::to_string(made.json["data"].value("id", uint64_t{0}));
    auto repo = A("POST", P + "/git-repos", {{"name", "ci"}, {"url", repo_.string()}});
    EXPECT_EQ(repo.status, 201) << repo.body;
    return {P, repo.json["data"].value("id", uint64_t{0})};
  }

  ProgramProcess a_ = NewProcess(), b_ = NewProcess();
  std::optional<Caller> api_, b_api_;
  std::string admin_;
};

// A is stopped (SIGSTOP) while its step runs, past its lease; B's recovery
// closes the run as failed. Woken, A ends the step: its status, and that of
// the stage, stay as the closing wrote them, and neither the step after it
// nor the next stage starts.
TEST_P(InstancesE2E, AStalledInstanceWritesNothingIntoARunClosedByTheOther) {
  auto [P, repo] = ProjectWithRepo("stall");
  Write(".meravoy.yml",
        "stages:\n  - name: s\n    steps:\n      - {name: wait, command: 'sleep 2'}\n"
        "      - {name: after, command: 'true'}\n  - name: later\n    steps:\n      - {name: t, command: 'true'}\n");
  auto def = A("POST", P + "/pipelines", {{"name", "slow"}, {"git_repo_id", repo}});
  ASSERT_EQ(def.status, 201) << def.body;
  auto run = A("POST", "/api/v1/pipelines/" + def.json["data"]["id"].dump() + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string R = "/api/v1/pipeline-runs/" + std::to_string(run.json["data"].value("id", uint64_t{0}));
  ASSERT_TRUE(vantri::testing::Eventually(
      [&] {
        auto d = A("GET", R).json["data"];
        return d["steps"].size() >= 1u && d["steps"][0]["status"] == "running";
      },
      20s));
  ASSERT_NO_FATAL_FAILURE(StartB());

  ASSERT_TRUE(a_.SignalProgram(SIGSTOP));
  const bool closed =
      vantri::testing::Eventually([&] { return B("GET", R).json["data"]["status"] == "failed"; }, 60s);
  ASSERT_TRUE(a_.SignalProgram(SIGCONT));
  ASSERT_TRUE(closed) << B("GET", R).body;
  // A's worker reaches the run's end (its command ended while A slept).
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] { return a_.Log().find("流水线运行结束") != std::string::npos; }, 30s))
      << a_.LogTail();

  auto d = B("GET", R).json["data"];
  EXPECT_EQ(d["status"], "failed");
  for (const auto& stage : d["stages"]) {
    if (stage["stage_name"] == "s") EXPECT_EQ(stage["status"], "failed") << stage.dump();
    else EXPECT_EQ(stage["status"], "skipped") << stage.dump();
  }
  for (const auto& step : d["steps"]) {
    if (step["step_name"] == "wait") EXPECT_EQ(step["status"], "failed") << step.dump();
    else EXPECT_EQ(step["status"], "skipped") << step.dump();
  }
  EXPECT_EQ(a_.Terminate(20s, SIGTERM), 0) << a_.LogTail();
  EXPECT_EQ(b_.Terminate(20s, SIGTERM), 0) << b_.LogTail();
}

// A target scheduled every second on A before B starts is synced about once
// a second by the two together, not twice; a target scheduled on A after B
// started is synced by B once A is gone.
TEST_P(InstancesE2E, ScheduledSyncsRunOncePerTickInWhicheverInstanceLives) {
  auto [P, repo] = ProjectWithRepo("sched");
  auto target = [&](const std::string& path) {
    Write(path + "/declaration.yaml", "name: " + path + "\napp: shop\nversion: \"1.0\"\ncomponents:\n  - name: web\n");
    auto made = A("POST", P + "/sync-targets",
                  {{"git_repo_id", repo}, {"git_path", path}, {"sync_policy", "scheduled"}, {"sync_cron", "@every 1s"}});
    EXPECT_EQ(made.status, 201) << made.body;
    return "/api/v1/sync-targets/" + made.json["data"]["id"].dump();
  };
  auto scheduled = [&](const std::string& T) {
    size_t n = 0;
    const Answer history = B("GET", T + "/history");
    for (const auto& h : history.json["data"]) n += h["triggered_by"] == "scheduler";
    return n;
  };

  const std::string both = target("both");
  ASSERT_NO_FATAL_FAILURE(StartB());
  const auto from = std::chrono::steady_clock::now();
  const size_t before = scheduled(both);
  std::this_thread::sleep_for(8s);
  const size_t after = scheduled(both);
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - from).count();
  EXPECT_GE(after, before + 1) << B("GET", both + "/history").body.substr(0, 3000);
  // At most one sync for each second that began in the window, and the one
  // under way at its start.
  EXPECT_LE(after - before, static_cast<size_t>(seconds) + 2) << (after - before) << " syncs in " << seconds << " s";

  const std::string late = target("late");
  a_.Kill();
  const size_t at_kill = scheduled(late);
  EXPECT_TRUE(vantri::testing::Eventually([&] { return scheduled(late) >= at_kill + 2; }, 40s))
      << B("GET", late + "/history").body << b_.LogTail();
  EXPECT_EQ(b_.Terminate(20s, SIGTERM), 0) << b_.LogTail();
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstancesE2E, ::testing::Values(db::Dialect::Postgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
}  // namespace vantri::dorvane
