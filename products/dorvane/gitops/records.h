// The GitOps tables: registered repositories (local folders), sync targets
// that bind a path of a repository to a project and a policy, and the
// history of every sync and rollback. One description per record drives its
// table, its rows and its JSON (hub::RecordJson: fields in this order).
//
//   VT_CHECK(gitops::AutoMigrate(ctx, db));
//   Json answer = hub::RecordJson(repo);    // never shows auth_config or webhook_secret
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::gitops {

using JSON = hub::JSON;

inline constexpr const char* kStatusActive = "active";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kPolicyAuto = "auto";
inline constexpr const char* kPolicyScheduled = "scheduled";
inline constexpr const char* kRunRunning = "running";
inline constexpr const char* kRunSuccess = "success";
inline constexpr const char* kRunFailed = "failed";

// Table git_repositories; (project_id, name) is unique.
struct GitRepository {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  // The path of the folder that holds the repository on the server.
  std::string URL{};
  std::string AuthType = "none";
  // The access settings (a JSON document) in EncryptSecret's form; never
  // written to JSON.
  std::string AuthConfig{};
  std::string DefaultBranch = "main";
  int64_t SyncIntervalSeconds = 0;
  // The webhook key in EncryptSecret's form, "" when none; never written
  // to JSON.
  std::string WebhookSecret{};
  // Only "active" is synced.
  std::string Status = kStatusActive;
  std::optional<Time> LastSyncAt{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table sync_targets.
struct SyncTarget {
  uint64_t ID = 0;
  // Always the repository's project.
  uint64_t ProjectID = 0;
  uint64_t GitRepoID = 0;
  std::string GitPath{};
  std::string ConfigType = "k8s_manifest";
  uint64_t TargetEnvironmentID = 0;
  // "auto" activates what a sync registers; "scheduled" runs by SyncCron;
  // any other value only on request. Webhooks sync "auto" and "scheduled".
  std::string SyncPolicy = kPolicyAuto;
  std::string SyncCron{};
  std::string DriftPolicy = "alert";
  std::string HealthCheckPath{};
  // "active" or "paused".
  std::string Status = kStatusActive;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table sync_history: one row per sync or rollback.
struct SyncHistory {
  uint64_t ID = 0;
  uint64_t SyncTargetID = 0;
  // "manual", "scheduled", "webhook", "pipeline" or "rollback".
  std::string TriggerType{};
  std::string GitCommitSHA{};
  std::string GitCommitMsg{};
  // "running", then "success" or "failed".
  std::string Status = "pending";
  std::string Error{};
  // A JSON list of OperationSummaryItem; empty when the run handled none.
  JSON OperationSummary{};
  std::string TriggeredBy{};
  std::optional<Time> StartedAt{};
  std::optional<Time> FinishedAt{};
  Time CreatedAt{};
};

// One declaration handled by a run.
struct OperationSummaryItem {
  std::string Name{};
  std::string App{};
  std::string Version{};
  uint64_t DesiredStateID = 0;
  // "created", "reused" or "rolled_back".
  std::string Status{};
};

// {"name","app","version","desired_state_id","status"}, and back; a summary
// list as JSON (null for none) and back (an empty document is no items).
Json ToJson(const OperationSummaryItem& item);
JSON SummaryJSON(const std::vector<OperationSummaryItem>& items);
Result<std::vector<OperationSummaryItem>> ParseSummary(const JSON& summary);

const db::Table<GitRepository>& DescribeTable(const GitRepository*);
const db::Table<SyncTarget>& DescribeTable(const SyncTarget*);
const db::Table<SyncHistory>& DescribeTable(const SyncHistory*);

// Creates or completes the three tables; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::gitops
