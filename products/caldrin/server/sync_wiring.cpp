/*
 * Hands shared services to the sync and quality packages behind the narrow interfaces those
 * packages declare. The adapters forward their calls unchanged, except the issue bridge, which
 * turns a profile score into the result of a rule check. At start-up a recovery step for
 * interrupted sync runs is added to the process registry before the stored schedules are restored.
 * The routes share one group with a body limit, and their access checks rest on the caller found
 * in the request context.
 */
#include "products/caldrin/server/sync_wiring.h"

#include <cmath>

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/quality/routes.h"
#include "products/caldrin/server/server.h"
#include "products/caldrin/sync/routes.h"

namespace vantri::caldrin::server {

namespace {

class schedulerAdapter final : public sync::SchedulerLike {
 public:
  explicit schedulerAdapter(std::shared_ptr<scheduler::Scheduler> s) : s_(std::move(s)) {}
  Status Register(const std::string& name, const std::string& spec, scheduler::JobFunc fn) override {
    return s_->Register(name, spec, std::move(fn));
  }
  Status Unregister(const std::string& name) override { return s_->Unregister(name); }
  void Follow(const std::string& prefix, scheduler::JobMaker make) override { s_->Follow(prefix, std::move(make)); }

 private:
  std::shared_ptr<scheduler::Scheduler> s_;
};

class taskManagerAdapter final : public sync::TaskManagerLike {
 public:
  explicit taskManagerAdapter(std::shared_ptr<task::Manager> m) : m_(std::move(m)) {}
  Result<task::Task> Submit(const ctx::Context& c, const std::string& type, const Json& payload,
                            const std::string& created_by, task::Runner runner) override {
    return m_->Submit(c, type, payload, created_by, std::move(runner));
  }

 private:
  std::shared_ptr<task::Manager> m_;
};

class datasetProfileBridge final : public sync::QualityRunner {
 public:
  explicit datasetProfileBridge(std::shared_ptr<quality::ProfileService> s) : s_(std::move(s)) {}
  Status RunProfileByDataset(const ctx::Context& c, const std::string& dataset_id) override {
    return s_->RunProfileByDataset(c, dataset_id);
  }

 private:
  std::shared_ptr<quality::ProfileService> s_;
};

class profileIssueBridge final : public quality::IssueCreator {
 public:
  explicit profileIssueBridge(std::shared_ptr<pipeline::QualityService> s) : s_(std::move(s)) {}
  Status CreateProfileIssue(const ctx::Context& c, const quality::IssueRequest& req) override {
    // With no quality service or no score there is nothing to file, and that is answered as
    // success rather than as an error of the profile run.
    if (!s_ || !req.Score) return {};
    pipeline::DataQualityRule rule{.Name = req.ProfileName, .ScopeType = req.ScopeType, .RuleType = "profile_score",
                                   .Severity = "warning"};
    pipeline::QualityCheckResult result;
    result.Table = req.Table;
    result.RuleType = "profile_score";
    // The score is expressed as checks passed out of 100: a total of 87.6 is cut to 87 passed and
    // 13 failed, and a negative total gives 0 and 100. The total is expected to be at most 100.
    result.Total = 100;
    result.Passed = req.Score->Total < 0 ? 0 : static_cast<int64_t>(std::trunc(req.Score->Total));
    result.Failed = 100 - result.Passed;
    // The details travel as text inside the sample, not as a nested object; blank details become
    // the text "{}".
    const std::string details = text::TrimSpace(req.Score->Details).empty() ? "{}" : req.Score->Details;
    result.Sample = {Json{{"score_details", details}}};
    return s_->CreateIssue(c, rule, req.Table, result);
  }

 private:
  std::shared_ptr<pipeline::QualityService> s_;
};

// A context without a caller counts as not an administrator.
bool adminByRole(const ctx::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  return caller && caller->Admin;
}

}  // namespace

std::shared_ptr<sync::SchedulerLike> SchedulerAdapter(std::shared_ptr<scheduler::Scheduler> s) {
  return std::make_shared<schedulerAdapter>(std::move(s));
}
std::shared_ptr<sync::TaskManagerLike> TaskManagerAdapter(std::shared_ptr<task::Manager> m) {
  return std::make_shared<taskManagerAdapter>(std::move(m));
}
std::shared_ptr<sync::QualityRunner> DatasetProfileBridge(std::shared_ptr<quality::ProfileService> s) {
  return std::make_shared<datasetProfileBridge>(std::move(s));
}
std::shared_ptr<quality::IssueCreator> ProfileIssueBridge(std::shared_ptr<pipeline::QualityService> s) {
  return std::make_shared<profileIssueBridge>(std::move(s));
}

void RecoverSyncAndQuality(const ctx::Context& bg, std::shared_ptr<sync::SyncService> sync_svc,
                           quality::ProfileService& profiles, std::shared_ptr<task::Manager> tasks,
                           instance::Registry& process) {
  (void)process.AddRecovery(
      bg, "sync runs",
      [weak_sync = std::weak_ptr(sync_svc), weak_tasks = std::weak_ptr(tasks)](
          const ctx::Context& c, const instance::Registry& r) -> Status {
        // The registry keeps this step for later passes, so it holds only weak pointers and does
        // not keep the services alive. Once either is gone, the step succeeds without doing
        // anything.
        auto svc = weak_sync.lock();
        auto manager = weak_tasks.lock();
        if (!svc || !manager) return {};
        // A run whose task is queued or running is left alone. A task that cannot be found counts
        // as not open.
        auto open = [&](const std::string& id) {
          auto t = manager->Get(c, id);
          return t && (t->Status == task::kQueued || t->Status == task::kRunning);
        };
        // When the gone owners cannot be determined the step ends with that error, and no run is
        // closed on a guess.
        VT_TRY(auto gone, r.GoneOwners(c, "owner", "started_at"));
        VT_CHECK(svc->FailInterruptedRuns(c, open, gone));
        return {};
      });
  // Schedules are restored after the recovery step, so a restored job does not start a new run
  // ahead of it. The step's own outcome is discarded above, so its failure does not keep the jobs
  // from being registered.
  profiles.RestoreSchedules(bg);
  sync_svc->RestoreSchedules(bg);
}

void RegisterSyncQualityRoutes(http::RouterGroup& authed, std::shared_ptr<sync::SyncService> sync_svc,
                               std::shared_ptr<quality::ProfileService> profiles) {
  // The group adds no path prefix; it is there so that the body limit is set for these routes and
  // not on the whole signed-in group.
  auto& g = authed.Group("");
  g.SetBodyLimit(envelope::kBodyLimit);
  // A dataset's profiles: its owner and administrators.
  quality::RegisterRoutes(g, std::move(profiles), [](const http::Context& c, const std::string& owner) {
    if (adminByRole(c)) return true;
    const auth::Caller* caller = currentCaller(c);
    // An empty user id is refused before the comparison, since it would otherwise equal the empty
    // owner of a dataset that has none.
    return caller && !caller->UserID.empty() && caller->UserID == owner;
  });
  // Administrators by the stored role (or the service identity's claims),
  // never by the user name.
  sync::RegisterRoutes(g, std::move(sync_svc), [](http::Context& c) {
    if (adminByRole(c)) return;
    envelope::Fail(c, ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
    // Writing the refusal does not end the chain; without Abort the sync handler would still run.
    c.Abort();
  });
}

}  // namespace vantri::caldrin::server
