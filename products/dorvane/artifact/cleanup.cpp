/*
 * Deletes the artifacts of a project that no rule of its retention policy holds back, and reports
 * what went and why others stayed. Cleanup makes sure that a policy row exists, reads it and stops
 * early if it is disabled. Otherwise it gathers the artifacts, the deployed ids and each
 * artifact's rank within its name, and then judges one artifact after another. A deletion hands
 * deleteArtifact a callback that checks the tags once more on the stored row. The run opens no
 * transaction of its own, so an error leaves earlier deletions done.
 */
#include "products/dorvane/artifact/cleanup.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/artifact/registry.h"

namespace vantri::dorvane::artifact {

Json ToJson(const CleanupResult& r) {
  return Json{{"scanned", r.Scanned},
              {"deleted_artifacts", r.DeletedArtifacts},
              {"freed_bytes", r.FreedBytes},
              {"skipped_referenced", r.SkippedReferenced},
              {"skipped_tagged", r.SkippedTagged},
              {"skipped_recent", r.SkippedRecent},
              {"policy_used", r.PolicyUsed},
              {"policy_enabled", r.PolicyEnabled}};
}

CleanupPolicy DefaultCleanupPolicy(uint64_t project_id) {
  CleanupPolicy p;
  p.ProjectID = project_id;
  p.Scope = kScopeProject;
  p.KeepCount = 10;
  // Zero days switches the age rule off and the empty list below the tag rule, so a new policy
  // keeps by count and by deployment.
  p.KeepDays = 0;
  p.KeepTags = JSON::From(Json::array());
  p.Enabled = true;
  return p;
}

LifecycleService::LifecycleService(db::Database db, std::shared_ptr<ArtifactRepository> artifacts,
                                   std::shared_ptr<CleanupPolicyRepository> policies, std::filesystem::path dir,
                                   std::function<Time()> now)
    : db_(std::move(db)),
      artifacts_(std::move(artifacts)),
      policies_(std::move(policies)),
      dir_(dir.empty() ? std::filesystem::path(kArtifactsDir) : std::move(dir)),
      now_(now ? std::move(now) : std::function<Time()>(text::Now)) {}

Status LifecycleService::EnsureDefaultPolicy(const ctx::Context& c, uint64_t project_id) const {
  VT_TRY(auto existing, policies_->GetByProjectAndScope(c, project_id, kScopeProject));
  if (existing) return {};
  auto p = DefaultCleanupPolicy(project_id);
  // Two runs can both find no policy above. The later insert then hits the unique key, and the row
  // of the earlier one serves both.
  if (auto st = policies_->Create(c, p); !st && !repository::IsDuplicateKey(st.error())) return st;
  return {};
}

Result<CleanupResult> LifecycleService::Cleanup(const ctx::Context& c, uint64_t project_id) const {
  VT_CHECK(EnsureDefaultPolicy(c, project_id));
  // Read back rather than taken from the defaults: the stored row may be older, edited, or
  // inserted by another run.
  VT_TRY(auto policy, policies_->GetByProjectAndScope(c, project_id, kScopeProject));
  if (!policy) return Fail(access::Internal("清理策略缺失（EnsureDefaultPolicy 后仍不存在）"));

  CleanupResult r;
  r.PolicyUsed = policy->Scope;
  r.PolicyEnabled = policy->Enabled;
  // The counters stay 0; PolicyEnabled false tells this report from a run that found nothing to
  // do.
  if (!policy->Enabled) return r;

  VT_TRY(auto all, artifacts_->ListByProject(c, project_id));
  r.Scanned = static_cast<int64_t>(all.size());
  const auto keep_tags = parseTags(policy->KeepTags);
  const bool has_cutoff = policy->KeepDays > 0;
  Time cutoff{};
  if (has_cutoff) {
    // About 270 years: further back than the clock counts, every artifact is recent.
    constexpr int64_t kMaxKeepDays = 100'000;
    // Beyond the cap the subtraction could overflow the clock, so the earliest time stands in and
    // no artifact lies before it.
    cutoff = policy->KeepDays > kMaxKeepDays ? Time::min() : now_() - std::chrono::hours(24) * policy->KeepDays;
  }

  // Takes the deployments of all projects; ids that are not among this project's artifacts match
  // nothing below.
  VT_TRY(auto rows, db_.Query(c, "SELECT DISTINCT artifact_id FROM artifact_deployments"));
  std::set<uint64_t> referenced;
  for (const auto& row : rows) {
    VT_TRY(auto id, db::ToInt(row[0]));
    referenced.insert(static_cast<uint64_t>(id));
  }

  // Newest first within each name: created_at, then id.
  std::map<std::string, std::vector<const Artifact*>> groups;
  // The groups point into `all`, which must therefore not grow, shrink or be reordered from here
  // on.
  for (const auto& a : all) groups[a.Name].push_back(&a);
  std::map<uint64_t, size_t> position;
  for (auto& [name, members] : groups) {
    std::sort(members.begin(), members.end(), [](const Artifact* x, const Artifact* y) {
      if (x->CreatedAt != y->CreatedAt) return x->CreatedAt > y->CreatedAt;
      return x->ID > y->ID;
    });
    // The rank counts from 0 for the newest. With equal times, ids 4 and 5 get ranks 1 and 0.
    for (size_t i = 0; i < members.size(); ++i) position[members[i]->ID] = i;
  }

  auto tagged = [&](const Artifact& a) {
    if (keep_tags.empty()) return false;
    const auto tags = parseTags(a.Tags);
    return std::any_of(tags.begin(), tags.end(), [&](const std::string& t) {
      return std::find(keep_tags.begin(), keep_tags.end(), t) != keep_tags.end();
    });
  };
  for (const auto& a : all) {
    // No rule ends the check early, so an artifact that is both tagged and recent adds to both
    // counters.
    bool keep = false;
    if (tagged(a)) {
      keep = true;
      ++r.SkippedTagged;
    }
    // Written as "not before", so an artifact exactly KeepDays old is still recent.
    if (has_cutoff && !(a.CreatedAt < cutoff)) {
      keep = true;
      ++r.SkippedRecent;
    }
    if (referenced.contains(a.ID)) {
      keep = true;
      ++r.SkippedReferenced;
    }
    // Adds to no counter, so the report's figures need not sum to Scanned. The test for > 0 comes
    // first because a negative count cast to size_t would be huge and keep everything. With 10 of
    // 12 versions kept, ranks 10 and 11 go.
    if (policy->KeepCount > 0 && position[a.ID] < static_cast<size_t>(policy->KeepCount)) keep = true;
    if (keep) continue;
    // Judged again as stored now: one tagged to be kept meanwhile stays;
    // one deleted meanwhile is no longer this run's to count.
    bool tagged_now = false;
    // The parameter `now` is the artifact as stored, not the clock. A refusal leaves its reason in
    // tagged_now.
    auto still = [&](const Artifact& now) { return !(tagged_now = tagged(now)); };
    if (auto st = deleteArtifact(c, *artifacts_, dir_, a, still); !st) {
      // NOT_FOUND stands for a refusal by `still` as well as for a vanished row; tagged_now tells
      // them apart. Any other error ends the run.
      if (!ierr::HasCode(st.error(), "NOT_FOUND")) return Fail(st.error());
      if (tagged_now) ++r.SkippedTagged;
      continue;
    }
    ++r.DeletedArtifacts;
    // The size recorded in the row as listed, not what the disk gave back.
    r.FreedBytes += a.SizeBytes;
  }
  return r;
}

std::shared_ptr<LifecycleService> NewLifecycleService(db::Database db, std::shared_ptr<ArtifactRepository> artifacts,
                                                      std::shared_ptr<CleanupPolicyRepository> policies,
                                                      std::filesystem::path dir, std::function<Time()> now) {
  return std::make_shared<LifecycleService>(std::move(db), std::move(artifacts), std::move(policies), std::move(dir),
                                            std::move(now));
}

}  // namespace vantri::dorvane::artifact
