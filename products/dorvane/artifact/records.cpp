/*
 * Ties three record types to their database tables and creates those tables. Each DescribeTable
 * overload builds one description linking a column to a struct member and a JSON key, so a member
 * added or renamed needs an edit here too. The pointer parameter is unnamed and serves only to
 * pick the overload. AutoMigrate passes the same three types to the migration in a fixed order.
 */
#include "products/dorvane/artifact/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::artifact {

namespace {
// Column type for members held as raw JSON documents, shared so that tags, metadata and keep_tags
// stay alike.
constexpr const char* kJsonb = "jsonb";
}

const db::Table<Artifact>& DescribeTable(const Artifact*) {
  using R = Artifact;
  // The static is built once, on the first call, even with concurrent callers, so the returned
  // reference stays valid. Text defaults carry their own single quotes because they are SQL
  // literals, and they repeat the struct's member defaults: change both together. Without
  // omit_empty a zero still shows in the JSON, so ci_pipeline_run_id 0 appears while bundle_id 0
  // is left out. Register relies on the unique index to refuse a duplicate insert.
  static const auto t = db::Table<R>("artifacts")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("version", &R::Version, {.size = 64, .not_null = true, .json = "version"})
      .Column("type", &R::Type, {.size = 32, .not_null = true, .default_value = "'file_package'", .json = "type"})
      .Column("storage_backend", &R::StorageBackend,
              {.size = 32, .not_null = true, .default_value = "'local'", .json = "storage_backend"})
      .Column("storage_path", &R::StoragePath, {.size = 512, .json = "storage_path", .omit_empty = true})
      .Column("size_bytes", &R::SizeBytes, {.json = "size_bytes"})
      .Column("sha256", &R::SHA256, {.size = 64, .json = "sha256", .omit_empty = true})
      .Column("tags", &R::Tags, {.type = kJsonb, .json = "tags", .omit_empty = true})
      .Column("metadata", &R::Metadata, {.type = kJsonb, .json = "metadata", .omit_empty = true})
      .Column("git_commit_sha", &R::GitCommitSHA, {.size = 64, .json = "git_commit_sha", .omit_empty = true})
      .Column("git_branch", &R::GitBranch, {.size = 64, .json = "git_branch", .omit_empty = true})
      .Column("ci_pipeline_run_id", &R::CIPipelineRunID, {.indexed = true, .json = "ci_pipeline_run_id"})
      .Column("bundle_id", &R::BundleID, {.indexed = true, .json = "bundle_id", .omit_empty = true})
      .Column("vulnerability_scan_status", &R::VulnerabilityScanStatus,
              {.size = 16, .not_null = true, .default_value = "'unscanned'", .json = "vulnerability_scan_status"})
      .Column("created_by", &R::CreatedBy, {.size = 64, .json = "created_by", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_artifact_project_name_version", {"project_id", "name", "version"}, true);
  return t;
}

const db::Table<ArtifactDeployment>& DescribeTable(const ArtifactDeployment*) {
  using R = ArtifactDeployment;
  // There is no unique index here, so one artifact can have several rows for the same environment.
  static const auto t = db::Table<R>("artifact_deployments")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("artifact_id", &R::ArtifactID, {.not_null = true, .indexed = true, .json = "artifact_id"})
      .Column("sync_history_id", &R::SyncHistoryID, {.indexed = true, .json = "sync_history_id"})
      .Column("environment_id", &R::EnvironmentID, {.not_null = true, .indexed = true, .json = "environment_id"})
      .Column("deployed_at", &R::DeployedAt, {.json = "deployed_at", .omit_empty = true})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<CleanupPolicy>& DescribeTable(const CleanupPolicy*) {
  using R = CleanupPolicy;
  // The unique index allows one policy per project and scope. The keep_count and keep_days
  // defaults are unquoted because they are numbers; enabled has no column default, so its starting
  // value comes from the struct.
  static const auto t = db::Table<R>("artifact_cleanup_policies")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("scope", &R::Scope, {.size = 64, .not_null = true, .default_value = "'project'", .json = "scope"})
      .Column("keep_count", &R::KeepCount, {.not_null = true, .default_value = "0", .json = "keep_count"})
      .Column("keep_days", &R::KeepDays, {.not_null = true, .default_value = "0", .json = "keep_days"})
      .Column("keep_tags", &R::KeepTags, {.type = kJsonb, .json = "keep_tags", .omit_empty = true})
      .Column("enabled", &R::Enabled, {.not_null = true, .json = "enabled"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_cleanup_policy_project_scope", {"project_id", "scope"}, true);
  return t;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  // VT_CHECK returns on failure, so a later table is not touched once an earlier one has failed.
  VT_CHECK(db::Migrate<Artifact>(c, db));
  VT_CHECK(db::Migrate<ArtifactDeployment>(c, db));
  return db::Migrate<CleanupPolicy>(c, db);
}

}  // namespace vantri::dorvane::artifact
