// Helpers of the GitOps tests: a repository folder in a temp directory, a
// security gate that refuses by name, and the hub and GitOps tables with an
// engine on a fresh database of each dialect.
//
//   testing::Folder repo;
//   repo.Write("deploy/app.yaml", testing::Declaration("web"));
//   class EngineTest : public testing::GitOpsDBTest {};   // repo at folder, project 7
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ierr/ierr.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/dorvane/gitops/engine.h"
#include "products/dorvane/hub/hub.h"
#include "testing/fake_clock.h"
#include "testing/testdb.h"

namespace vantri::dorvane::gitops::testing {

class Folder {
 public:
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "gitops-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
    EXPECT_FALSE(path.empty());
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Writes the file (its folders made first), replacing what was there.
  void Write(const std::string& rel, const std::string& content) const {
    const auto file = path / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  void Remove(const std::string& rel) const {
    std::error_code ec;
    std::filesystem::remove_all(path / rel, ec);
  }
  // A symbolic link at rel pointing to target (as written).
  void Link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_symlink(target, path / rel);
  }

  std::filesystem::path path;
};

// A declaration file's text: one component "web".
inline std::string Declaration(const std::string& name, const std::string& app = "shop",
                               const std::string& extra = "") {
  return "name: " + name + "\napp: " + app + "\nversion: \"1.0\"\n" + extra + "components:\n  - name: web\n";
}

// Refuses the declarations named in `deny` with a policy's 403; records
// every call.
class FakeGate final : public SecurityGateEvaluator {
 public:
  Status EvaluateDeployment(const ctx::Context&, uint64_t project_id,
                            const hub::DesiredStateDeclaration& d) override {
    std::lock_guard lock(mu);
    calls.emplace_back(project_id, d.Name);
    if (deny.contains(d.Name))
      return Fail(std::make_shared<ierr::QuendelError>("部署被安全策略拒绝: no-latest: 禁止", "AUTHZ_ERROR", 403));
    return {};
  }
  std::mutex mu;
  std::set<std::string> deny;
  std::vector<std::pair<uint64_t, std::string>> calls;
};

inline const ierr::QuendelError& Q(const Error& e) {
  static const ierr::QuendelError none("", "", 0);
  auto q = ierr::AsQuendel(e);
  return q ? *q : none;
}

// The hub's and the GitOps tables, the engine over them with the fake gate
// (snapshots of at most 1 MiB, the shared scheduler on a fake clock) and one
// repository in project 7 at `folder`.
class GitOpsDBTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(hub::AutoMigrate(ctx, db));
    ASSERT_TRUE(AutoMigrate(ctx, db));
    states = hub::NewDesiredStateRepository(db);
    channels = hub::NewChannelRepository(db);
    ds = hub::NewDesiredStateService(db, states, channels);
    repos = NewGitRepositoryRepository(db);
    targets = NewSyncTargetRepository(db);
    history = NewSyncHistoryRepository(db);
    ASSERT_TRUE(scheduler::AutoMigrate(ctx, db));
    jobs = scheduler::New(db, "dorvane", log::Logger(sink), clock);
    engine = NewSyncEngine(ds, states, repos, targets, history, gate, log::Logger(sink),
                           {.SnapshotMaxBytes = 1 << 20, .Scheduler = jobs});
    GitRepository r{.ProjectID = 7, .Name = "shop", .URL = folder.path.string()};
    ASSERT_TRUE(repos->Create(ctx, r));
    repo = r;
  }
  void TearDown() override {
    if (jobs) jobs->Stop(ctx::Background().WithTimeout(std::chrono::seconds(30)));
    DialectTest::TearDown();
  }

  uint64_t Target(const std::string& path, const std::string& policy = "auto", const std::string& cron = "",
                  const std::string& status = "active", uint64_t repo_id = 0) {
    SyncTarget t{.ProjectID = 7, .GitRepoID = repo_id ? repo_id : repo.ID, .GitPath = path, .SyncPolicy = policy,
                 .SyncCron = cron, .Status = status};
    EXPECT_TRUE(targets->Create(ctx, t));
    return t.ID;
  }
  hub::DesiredState State(const std::string& name) {
    auto s = states->GetByName(ctx, name);
    EXPECT_TRUE(s && *s) << name;
    return s && *s ? **s : hub::DesiredState{};
  }
  std::vector<SyncHistory> Entries(uint64_t target) {
    auto h = history->ListByTarget(ctx, target);
    EXPECT_TRUE(h);
    return h ? *h : std::vector<SyncHistory>{};
  }
  // "name:status" of each summary item.
  static std::vector<std::string> Items(const SyncHistory& h) {
    std::vector<std::string> out;
    auto items = ParseSummary(h.OperationSummary);
    EXPECT_TRUE(items);
    if (items)
      for (const auto& i : *items) out.push_back(i.Name + ":" + i.Status);
    return out;
  }

  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
  std::shared_ptr<vantri::testing::FakeClock> clock =
      std::make_shared<vantri::testing::FakeClock>(*text::ParseRFC3339("2026-03-01T10:00:00Z"));
  Folder folder;
  std::shared_ptr<hub::DesiredStateRepository> states;
  std::shared_ptr<hub::ChannelRepository> channels;
  std::shared_ptr<hub::DesiredStateService> ds;
  std::shared_ptr<GitRepositoryRepository> repos;
  std::shared_ptr<SyncTargetRepository> targets;
  std::shared_ptr<SyncHistoryRepository> history;
  std::shared_ptr<SyncEngine> engine;
  // The engine's scheduler, and what StartScheduler returned.
  std::shared_ptr<scheduler::Scheduler> jobs, sched;
  GitRepository repo;
};

}  // namespace vantri::dorvane::gitops::testing
