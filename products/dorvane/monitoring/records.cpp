/*
 * Maps the four monitoring records to their database tables and creates those tables. Each
 * DescribeTable overload builds its description on first use and returns the same object from then
 * on; its pointer parameter is unnamed and serves only to select the overload by type. AutoMigrate
 * then runs the migration for each record type in turn. Column names here are also used as plain
 * text in the repository's SQL, so a rename has to be made in both places.
 */
#include "products/dorvane/monitoring/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::monitoring {

namespace {
// The database's parsed JSON column type, used for check_config and dashboard_json.
constexpr const char* kJsonb = "jsonb";
}

// One row of settings per project and environment. The column defaults of 30 seconds and 7 days
// repeat the initial values of the struct's members, so a change to one needs the same change to
// the other.
const db::Table<MonitoringConfig>& DescribeTable(const MonitoringConfig*) {
  using R = MonitoringConfig;
  // A function-local static is initialised once, even when several threads arrive together, and
  // lives until the program ends, so the returned reference stays valid. The last argument of
  // Index makes the pair unique, which lets the repository look a row up by it without an order.
  static const auto t = db::Table<R>("monitoring_configs")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .json = "project_id"})
      .Column("environment_id", &R::EnvironmentID, {.not_null = true, .json = "environment_id"})
      .Column("metrics_enabled", &R::MetricsEnabled, {.not_null = true, .json = "metrics_enabled"})
      .Column("scrape_interval_seconds", &R::ScrapeIntervalSeconds,
              {.not_null = true, .default_value = "30", .json = "scrape_interval_seconds"})
      .Column("logs_enabled", &R::LogsEnabled, {.not_null = true, .json = "logs_enabled"})
      .Column("logs_retention_days", &R::LogsRetentionDays,
              {.not_null = true, .default_value = "7", .json = "logs_retention_days"})
      .Column("traces_enabled", &R::TracesEnabled, {.not_null = true, .json = "traces_enabled"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_monitoring_config_project_env", {"project_id", "environment_id"}, true);
  return t;
}

// The unique index covers project_id and name but not deployment_id. Readiness checks share
// project 0, so their names must differ across all deployments: two rows with project 0 and the
// same name collide even if their deployments differ.
const db::Table<HealthCheck>& DescribeTable(const HealthCheck*) {
  using R = HealthCheck;
  // Defaults are written as SQL text: a number stands bare, while 'unknown' carries its own single
  // quotes. The 16 characters of last_status have to fit the longest status word, "unhealthy",
  // with 9.
  static const auto t = db::Table<R>("health_checks")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("environment_id", &R::EnvironmentID, {.not_null = true, .indexed = true, .json = "environment_id"})
      .Column("sync_target_id", &R::SyncTargetID, {.indexed = true, .json = "sync_target_id"})
      .Column("deployment_id", &R::DeploymentID, {.indexed = true, .json = "deployment_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("check_type", &R::CheckType, {.size = 16, .not_null = true, .indexed = true, .json = "check_type"})
      .Column("check_config", &R::CheckConfig, {.type = kJsonb, .json = "check_config", .omit_empty = true})
      .Column("interval_seconds", &R::IntervalSeconds,
              {.not_null = true, .default_value = "30", .json = "interval_seconds"})
      .Column("timeout_seconds", &R::TimeoutSeconds, {.not_null = true, .default_value = "5", .json = "timeout_seconds"})
      .Column("unhealthy_threshold", &R::UnhealthyThreshold,
              {.not_null = true, .default_value = "3", .json = "unhealthy_threshold"})
      .Column("enabled", &R::Enabled, {.not_null = true, .json = "enabled"})
      .Column("last_status", &R::LastStatus,
              {.size = 16, .not_null = true, .default_value = "'unknown'", .indexed = true, .json = "last_status"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_health_check_project_name", {"project_id", "name"}, true);
  return t;
}

// Rows are written once, so there is no updated_at. checked_at is not marked set_at_insert, unlike
// the created_at columns, so whoever writes the row supplies the time of the probe. The error text
// has type text and no size given, as its length depends on the failure.
const db::Table<HealthCheckResult>& DescribeTable(const HealthCheckResult*) {
  using R = HealthCheckResult;
  static const auto t = db::Table<R>("health_check_results")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("health_check_id", &R::HealthCheckID, {.not_null = true, .indexed = true, .json = "health_check_id"})
      .Column("status", &R::Status, {.size = 16, .not_null = true, .indexed = true, .json = "status"})
      .Column("status_code", &R::StatusCode, {.json = "status_code"})
      .Column("response_time_ms", &R::ResponseTimeMs, {.json = "response_time_ms"})
      .Column("error_message", &R::ErrorMessage, {.type = "text", .json = "error_message"})
      .Column("checked_at", &R::CheckedAt, {.indexed = true, .json = "checked_at"});
  return t;
}

// No unique index is declared on project and name, so a look-up by name can match several rows and
// needs an order to give a stable answer.
const db::Table<Dashboard>& DescribeTable(const Dashboard*) {
  using R = Dashboard;
  static const auto t = db::Table<R>("monitoring_dashboards")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("template_type", &R::TemplateType,
              {.size = 32, .not_null = true, .default_value = "'custom'", .indexed = true, .json = "template_type"})
      .Column("dashboard_json", &R::DashboardJSON, {.type = kJsonb, .json = "dashboard_json", .omit_empty = true})
      .Column("is_builtin", &R::IsBuiltin, {.not_null = true, .json = "is_builtin"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Stops at the first failure, so the tables before it may already be migrated while those after it
// are untouched. If health_check_results fails, for example, monitoring_dashboards is not
// attempted. A new record type needs its own line here as well as a DescribeTable overload.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<MonitoringConfig>(c, db));
  VT_CHECK(db::Migrate<HealthCheck>(c, db));
  VT_CHECK(db::Migrate<HealthCheckResult>(c, db));
  return db::Migrate<Dashboard>(c, db);
}

}  // namespace vantri::dorvane::monitoring
