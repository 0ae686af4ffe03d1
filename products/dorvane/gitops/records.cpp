/*
 * Maps the three GitOps records to their tables and turns run summaries into JSON and back. Each
 * DescribeTable overload ties columns to record members, with their sizes, defaults, indexes and
 * JSON names, and AutoMigrate has the database layer bring the tables into line with those
 * descriptions. A summary goes from a list of items through SummaryJSON into a column value, and
 * ParseSummary rebuilds the list from the stored text. A record member, its column entry and the
 * hand-written SQL of the repositories must change together, as nothing here derives one from the
 * other.
 */
#include "products/dorvane/gitops/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::gitops {

namespace {
// Passed as an explicit column type for operation_summary, the one column here whose type is
// spelled out.
constexpr const char* kJsonb = "jsonb";
}

// The pointer has no name and is never read: its type alone picks the overload, so a null pointer
// of the record's type is enough.
const db::Table<GitRepository>& DescribeTable(const GitRepository*) {
  using R = GitRepository;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Default values are SQL text, hence the inner quotes of 'none' and 'main' against the
  // bare 0; they repeat the struct's initialisers and must stay equal to them. The unique index
  // covers the pair: projects 1 and 2 may both hold a "shop", but a second "shop" in project 1 is
  // refused.
  static const auto t =
      db::Table<R>("git_repositories")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
          .Column("url", &R::URL, {.size = 512, .not_null = true, .json = "url"})
          .Column("auth_type", &R::AuthType, {.size = 32, .not_null = true, .default_value = "'none'", .json = "auth_type"})
          .Column("auth_config", &R::AuthConfig, {.json = "-"})
          .Column("default_branch", &R::DefaultBranch,
                  {.size = 64, .not_null = true, .default_value = "'main'", .json = "default_branch"})
          .Column("sync_interval_seconds", &R::SyncIntervalSeconds,
                  {.not_null = true, .default_value = "0", .json = "sync_interval_seconds"})
          .Column("webhook_secret", &R::WebhookSecret, {.json = "-"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'active'", .indexed = true, .json = "status"})
          .Column("last_sync_at", &R::LastSyncAt, {.json = "last_sync_at", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
          .Index("idx_git_repo_project_name", {"project_id", "name"}, true);
  return t;
}

const db::Table<SyncTarget>& DescribeTable(const SyncTarget*) {
  using R = SyncTarget;
  // The columns the target lists filter on carry an index each. No unique index is declared, so
  // several targets may bind the same path of one repository.
  static const auto t =
      db::Table<R>("sync_targets")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
          .Column("git_repo_id", &R::GitRepoID, {.not_null = true, .indexed = true, .json = "git_repo_id"})
          .Column("git_path", &R::GitPath, {.size = 512, .not_null = true, .json = "git_path"})
          .Column("config_type", &R::ConfigType,
                  {.size = 32, .not_null = true, .default_value = "'k8s_manifest'", .json = "config_type"})
          .Column("target_environment_id", &R::TargetEnvironmentID, {.indexed = true, .json = "target_environment_id"})
          .Column("sync_policy", &R::SyncPolicy,
                  {.size = 16, .not_null = true, .default_value = "'auto'", .indexed = true, .json = "sync_policy"})
          .Column("sync_cron", &R::SyncCron, {.size = 64, .json = "sync_cron", .omit_empty = true})
          .Column("drift_policy", &R::DriftPolicy,
                  {.size = 16, .not_null = true, .default_value = "'alert'", .json = "drift_policy"})
          .Column("health_check_path", &R::HealthCheckPath, {.size = 512, .json = "health_check_path", .omit_empty = true})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'active'", .indexed = true, .json = "status"})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<SyncHistory>& DescribeTable(const SyncHistory*) {
  using R = SyncHistory;
  // This table has no updated_at column, so its UPDATE statements must not set one, unlike those
  // of the other two. The width of 16 for git_commit_sha has room for the 12 characters
  // SimulateCommitSHA yields.
  static const auto t =
      db::Table<R>("sync_history")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("sync_target_id", &R::SyncTargetID, {.not_null = true, .indexed = true, .json = "sync_target_id"})
          .Column("trigger_type", &R::TriggerType, {.size = 16, .not_null = true, .indexed = true, .json = "trigger_type"})
          .Column("git_commit_sha", &R::GitCommitSHA, {.size = 16, .json = "git_commit_sha", .omit_empty = true})
          .Column("git_commit_msg", &R::GitCommitMsg, {.size = 256, .json = "git_commit_msg", .omit_empty = true})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'pending'", .indexed = true, .json = "status"})
          .Column("error", &R::Error, {.json = "error", .omit_empty = true})
          .Column("operation_summary", &R::OperationSummary,
                  {.type = kJsonb, .json = "operation_summary", .omit_empty = true})
          .Column("triggered_by", &R::TriggeredBy, {.size = 64, .json = "triggered_by"})
          .Column("started_at", &R::StartedAt, {.json = "started_at", .omit_empty = true})
          .Column("finished_at", &R::FinishedAt, {.json = "finished_at", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// ParseSummary reads these same keys; a key renamed on one side alone would come back as an empty
// value, without an error.
Json ToJson(const OperationSummaryItem& item) {
  return Json{{"name", item.Name},
              {"app", item.App},
              {"version", item.Version},
              {"desired_state_id", item.DesiredStateID},
              {"status", item.Status}};
}

JSON SummaryJSON(const std::vector<OperationSummaryItem>& items) {
  // No items become a JSON null and not an empty array.
  if (items.empty()) return JSON::From(nullptr);
  Json list = Json::array();
  for (const auto& item : items) list.push_back(ToJson(item));
  return JSON::From(list);
}

// All or nothing: one bad item fails the whole list, and the items read before it are dropped.
Result<std::vector<OperationSummaryItem>> ParseSummary(const JSON& summary) {
  std::vector<OperationSummaryItem> out;
  if (summary.Empty()) return out;
  VT_TRY(Json list, json::Parse(summary.Raw()));
  if (!list.is_array()) return Fail(NewError("operation summary is not a list"));
  // A key that is present with the wrong type makes value() throw, for instance {"name": 5}; the
  // catch turns that into an ordinary failed Result.
  try {
    for (const auto& j : list) {
      if (!j.is_object()) return Fail(NewError("operation summary item is not an object"));
      OperationSummaryItem item;
      // An absent key takes the default: {"name": "web", "desired_state_id": 7} gives an item with
      // empty app, version and status.
      item.Name = j.value("name", "");
      item.App = j.value("app", "");
      item.Version = j.value("version", "");
      item.DesiredStateID = j.value("desired_state_id", uint64_t{0});
      item.Status = j.value("status", "");
      out.push_back(std::move(item));
    }
  } catch (const Json::exception& e) {
    return Fail(NewError(e.what()));
  }
  return out;
}

// Tables are migrated one after the other, and those done before a failure are not undone here.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<GitRepository>(c, db));
  VT_CHECK(db::Migrate<SyncTarget>(c, db));
  return db::Migrate<SyncHistory>(c, db);
}

}  // namespace vantri::dorvane::gitops
