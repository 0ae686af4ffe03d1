// The monitoring tables: per-environment monitoring settings, health checks,
// one result row per probe, and dashboards.
//
//   VT_CHECK(monitoring::AutoMigrate(ctx, db));
//   Json answer = hub::RecordJson(check);   // "check_config" left out when empty
//
// Status words: a check's last status is "unknown" before its first probe;
// a result carries "healthy", "degraded" or "unhealthy".
#pragma once

#include <cstdint>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/text/text.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::monitoring {

using JSON = hub::JSON;

inline constexpr const char* kStatusUnknown = "unknown";
inline constexpr const char* kStatusHealthy = "healthy";
inline constexpr const char* kStatusDegraded = "degraded";
inline constexpr const char* kStatusUnhealthy = "unhealthy";

inline constexpr const char* kCheckHTTP = "http";
inline constexpr const char* kCheckTCP = "tcp";
inline constexpr const char* kCheckExec = "exec";
inline constexpr const char* kCheckFile = "file";

// Table monitoring_configs; (project_id, environment_id) is unique.
struct MonitoringConfig {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  uint64_t EnvironmentID = 0;
  bool MetricsEnabled = true;
  int64_t ScrapeIntervalSeconds = 30;
  bool LogsEnabled = true;
  int64_t LogsRetentionDays = 7;
  bool TracesEnabled = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table health_checks; (project_id, name) is unique. Project 0 holds the
// readiness checks of deployments.
struct HealthCheck {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  uint64_t EnvironmentID = 0;
  uint64_t SyncTargetID = 0;
  uint64_t DeploymentID = 0;
  std::string Name{};
  // "http", "tcp", "exec" or "file".
  std::string CheckType{};
  // A JSON object of the type's settings ("url", "expect_status", "host",
  // "port", "command", "path").
  JSON CheckConfig{};
  int64_t IntervalSeconds = 30;
  int64_t TimeoutSeconds = 5;
  // Failures in a row after which a failure records "unhealthy".
  int64_t UnhealthyThreshold = 3;
  bool Enabled = true;
  // The status of the newest result; "unknown" before the first.
  std::string LastStatus = kStatusUnknown;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table health_check_results; written once per probe, never updated.
struct HealthCheckResult {
  uint64_t ID = 0;
  uint64_t HealthCheckID = 0;
  std::string Status{};
  // The HTTP status of an answered "http" probe; 0 otherwise.
  int64_t StatusCode = 0;
  int64_t ResponseTimeMs = 0;
  // Empty on success.
  std::string ErrorMessage{};
  Time CheckedAt{};
};

// Table monitoring_dashboards; names may repeat.
struct Dashboard {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string TemplateType = "custom";
  JSON DashboardJSON{};
  // A built-in dashboard cannot be deleted.
  bool IsBuiltin = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<MonitoringConfig>& DescribeTable(const MonitoringConfig*);
const db::Table<HealthCheck>& DescribeTable(const HealthCheck*);
const db::Table<HealthCheckResult>& DescribeTable(const HealthCheckResult*);
const db::Table<Dashboard>& DescribeTable(const Dashboard*);

// Creates or completes the four tables; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::monitoring
