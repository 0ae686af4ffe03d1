// Every route of the program, as NewServer builds the router, with the
// group it must be in: its own guards run for an anonymous caller, a
// signed-in user without roles and the administrator.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "products/dorvane/server/handler_testing.h"
#include "testing/route_table.h"

namespace vantri::dorvane::server {
namespace {

using vantri::testing::Access;

// Adds no state of its own; the derived name puts both tests below in one suite that the last line
// can instantiate. The server, the context `c` and the helpers for users, tokens and calls come
// from testing::ServerTest.
class RouteAccessTest : public testing::ServerTest {};

// Names the group of each route by hand and passes the table, with two credentials, to
// ExpectRouteAccess together with the server's handler. The expectation is written out instead of
// being read from the server, so moving a route to another group fails the test rather than
// changing what it expects. Only the group is settled here; which permission opens a guarded route
// is left to the next test.
TEST_P(RouteAccessTest, EveryRouteIsInItsGroup) {
  // One-letter names keep each row on one line. An A row does not mean that administrators alone
  // may use the route: the next test shows a user with one suitable permission passing the same
  // guards. It means that, of the callers tried here, the administrator is the one let through.
  constexpr Access P = Access::kPublic, S = Access::kSignedIn, A = Access::kAdmin;
  // A row holds the method, the full pattern with its parameter names, and the group. Nine rows
  // are P, GET /api/v1/me is the single S row, and the rest are A. P speaks of the route guards
  // alone: the shutdown, Git webhook and agent routes do their own check in the handler, so a
  // caller can pass the guards and still be refused. A new guarded route needs a row here and
  // another, with its permission, in the next test's table, because neither table is derived from
  // the other.
  const std::vector<vantri::testing::RouteAccess> table = {
      {"GET", "/health", P},
      {"GET", "/api/health", P},
      {"POST", "/api/v1/auth/login", P},
      {"POST", "/api/v1/auth/register", P},
      // Public: the handler checks the token itself.
      {"POST", "/api/v1/admin/shutdown", P},
      {"GET", "/api/v1/docs", P},
      {"GET", "/api/v1/me", S},
      // Guarded by a permission that only "*:*" among the built-in roles holds.
      {"GET", "/api/v1/users", A},
      {"POST", "/api/v1/users", A},
      {"GET", "/api/v1/users/:id", A},
      {"POST", "/api/v1/users/:id/roles", A},
      {"DELETE", "/api/v1/users/:id/roles/:roleId", A},
      {"GET", "/api/v1/roles", A},
      {"POST", "/api/v1/roles", A},
      {"GET", "/api/v1/roles/:id", A},
      {"GET", "/api/v1/api-keys", A},
      {"POST", "/api/v1/api-keys", A},
      {"DELETE", "/api/v1/api-keys/:id", A},
      {"GET", "/api/v1/projects", A},
      {"POST", "/api/v1/projects", A},
      {"GET", "/api/v1/projects/:id/members", A},
      {"POST", "/api/v1/projects/:id/members", A},
      {"DELETE", "/api/v1/projects/:id/members/:memberId", A},
      {"GET", "/api/v1/audit-logs", A},
      {"GET", "/api/v1/audit-logs/summary", A},
      // Artifacts: guarded by their permissions like the routes above.
      {"POST", "/api/v1/projects/:id/artifacts", A},
      {"GET", "/api/v1/projects/:id/artifacts", A},
      {"GET", "/api/v1/artifacts/:id", A},
      {"DELETE", "/api/v1/artifacts/:id", A},
      {"GET", "/api/v1/artifacts/:id/deployments", A},
      {"GET", "/api/v1/projects/:id/artifacts/search", A},
      {"GET", "/api/v1/projects/:id/artifacts/versions", A},
      {"POST", "/api/v1/artifacts/:id/tags", A},
      {"DELETE", "/api/v1/artifacts/:id/tags/:tag", A},
      {"POST", "/api/v1/projects/:id/cleanup/run", A},
      {"GET", "/api/v1/projects/:id/cleanup-policies", A},
      {"POST", "/api/v1/projects/:id/cleanup-policies", A},
      {"PUT", "/api/v1/cleanup-policies/:id", A},
      {"DELETE", "/api/v1/cleanup-policies/:id", A},
      // GitOps: guarded by their permissions; the webhook checks its signature itself.
      {"POST", "/api/v1/projects/:id/git-repos", A},
      {"GET", "/api/v1/projects/:id/git-repos", A},
      {"GET", "/api/v1/git-repos/:id", A},
      {"PUT", "/api/v1/git-repos/:id", A},
      {"DELETE", "/api/v1/git-repos/:id", A},
      {"POST", "/api/v1/git-repos/:id/test-connection", A},
      {"POST", "/api/v1/git-repos/:id/refresh", A},
      {"POST", "/api/v1/projects/:id/sync-targets", A},
      {"GET", "/api/v1/projects/:id/sync-targets", A},
      {"GET", "/api/v1/sync-targets/:id", A},
      {"PUT", "/api/v1/sync-targets/:id", A},
      {"DELETE", "/api/v1/sync-targets/:id", A},
      {"POST", "/api/v1/sync-targets/:id/sync", A},
      {"POST", "/api/v1/sync-targets/:id/rollback", A},
      {"POST", "/api/v1/sync-targets/:id/pause", A},
      {"POST", "/api/v1/sync-targets/:id/resume", A},
      {"GET", "/api/v1/sync-targets/:id/history", A},
      {"GET", "/api/v1/sync-targets/:id/drift", A},
      {"GET", "/api/v1/sync-history/:id", A},
      {"POST", "/api/v1/webhooks/git/:repo_id", P},
      // Security: guarded by their permissions like the routes above.
      {"POST", "/api/v1/artifacts/:id/sbom", A},
      {"GET", "/api/v1/artifacts/:id/sbom", A},
      {"POST", "/api/v1/artifacts/:id/scan", A},
      {"GET", "/api/v1/artifacts/:id/vulnerabilities", A},
      {"GET", "/api/v1/projects/:id/vulnerabilities", A},
      {"POST", "/api/v1/projects/:id/security-policies", A},
      {"GET", "/api/v1/projects/:id/security-policies", A},
      {"GET", "/api/v1/security-policies/templates", A},
      {"POST", "/api/v1/security-policies/templates/:name/apply", A},
      {"GET", "/api/v1/security-policies/:id", A},
      {"PUT", "/api/v1/security-policies/:id", A},
      {"DELETE", "/api/v1/security-policies/:id", A},
      {"POST", "/api/v1/security-policies/:id/enable", A},
      {"POST", "/api/v1/security-policies/:id/disable", A},
      {"POST", "/api/v1/security-gate/evaluate", A},
      {"GET", "/api/v1/projects/:id/compliance-report", A},
      // Pipelines.
      {"POST", "/api/v1/projects/:id/pipelines", A},
      {"GET", "/api/v1/projects/:id/pipelines", A},
      {"GET", "/api/v1/pipelines/:id", A},
      {"PUT", "/api/v1/pipelines/:id", A},
      {"DELETE", "/api/v1/pipelines/:id", A},
      {"POST", "/api/v1/pipelines/:id/enable", A},
      {"POST", "/api/v1/pipelines/:id/disable", A},
      {"POST", "/api/v1/pipelines/:id/run", A},
      {"POST", "/api/v1/pipelines/:id/external-trigger", A},
      {"GET", "/api/v1/pipelines/:id/runs", A},
      {"GET", "/api/v1/pipeline-runs/:id", A},
      {"POST", "/api/v1/pipeline-runs/:id/cancel", A},
      {"GET", "/api/v1/pipeline-runs/:id/logs/:step_id", A},
      {"GET", "/api/v1/pipeline-runs/:id/artifacts", A},
      // Alerts: guarded by their permissions.
      {"POST", "/api/v1/projects/:id/alert-rules", A},
      {"GET", "/api/v1/projects/:id/alert-rules", A},
      {"GET", "/api/v1/alert-rules/:id", A},
      {"PUT", "/api/v1/alert-rules/:id", A},
      {"DELETE", "/api/v1/alert-rules/:id", A},
      {"POST", "/api/v1/alert-rules/:id/enable", A},
      {"POST", "/api/v1/alert-rules/:id/disable", A},
      {"GET", "/api/v1/projects/:id/alert-events", A},
      {"GET", "/api/v1/projects/:id/incidents", A},
      {"POST", "/api/v1/incidents/:id/acknowledge", A},
      {"POST", "/api/v1/incidents/:id/investigate", A},
      {"POST", "/api/v1/incidents/:id/resolve", A},
      {"POST", "/api/v1/projects/:id/healing-policies", A},
      {"GET", "/api/v1/projects/:id/healing-policies", A},
      {"GET", "/api/v1/healing-policies/:id", A},
      {"PUT", "/api/v1/healing-policies/:id", A},
      {"DELETE", "/api/v1/healing-policies/:id", A},
      {"POST", "/api/v1/healing-policies/:id/enable", A},
      {"POST", "/api/v1/healing-policies/:id/disable", A},
      {"GET", "/api/v1/projects/:id/healing-history", A},
      {"POST", "/api/v1/healing-history/:id/approve", A},
      {"POST", "/api/v1/healing-history/:id/deny", A},
      {"POST", "/api/v1/projects/:id/notification-channels", A},
      {"GET", "/api/v1/projects/:id/notification-channels", A},
      {"GET", "/api/v1/notification-channels/:id", A},
      {"PUT", "/api/v1/notification-channels/:id", A},
      {"DELETE", "/api/v1/notification-channels/:id", A},
      {"POST", "/api/v1/notification-channels/:id/test", A},
      {"POST", "/api/v1/projects/:id/silences", A},
      {"GET", "/api/v1/projects/:id/silences", A},
      {"DELETE", "/api/v1/silences/:id", A},
      {"GET", "/api/v1/projects/:id/alert-summary", A},
      // Environments and agents: guarded by their permissions; the agent pull and
      // report check the agent's token themselves.
      {"GET", "/api/v1/agent/pull", P},
      {"POST", "/api/v1/agent/report", P},
      {"POST", "/api/v1/projects/:id/environments", A},
      {"GET", "/api/v1/projects/:id/environments", A},
      {"GET", "/api/v1/projects/:id/environments/summary", A},
      {"GET", "/api/v1/environments/:id", A},
      {"PUT", "/api/v1/environments/:id", A},
      {"DELETE", "/api/v1/environments/:id", A},
      {"POST", "/api/v1/environments/:id/test-connection", A},
      {"GET", "/api/v1/environments/:id/resources", A},
      {"GET", "/api/v1/environments/:id/applications", A},
      {"POST", "/api/v1/environments/:id/agents", A},
      {"GET", "/api/v1/environments/:id/agents", A},
      {"GET", "/api/v1/agents/:id", A},
      {"POST", "/api/v1/agents/:id/revoke", A},
      {"POST", "/api/v1/agents/:id/restart", A},
      {"POST", "/api/v1/agents/:id/upgrade", A},
      // Monitoring: health checks, their settings and dashboards.
      {"GET", "/api/v1/projects/:id/monitoring-config", A},
      {"PUT", "/api/v1/projects/:id/monitoring-config", A},
      {"POST", "/api/v1/projects/:id/health-checks", A},
      {"GET", "/api/v1/projects/:id/health-checks", A},
      {"GET", "/api/v1/health-checks/:id", A},
      {"PUT", "/api/v1/health-checks/:id", A},
      {"DELETE", "/api/v1/health-checks/:id", A},
      {"POST", "/api/v1/health-checks/:id/enable", A},
      {"POST", "/api/v1/health-checks/:id/disable", A},
      {"POST", "/api/v1/health-checks/:id/probe", A},
      {"GET", "/api/v1/health-checks/:id/results", A},
      {"GET", "/api/v1/projects/:id/health-status", A},
      {"GET", "/api/v1/projects/:id/dashboards", A},
      {"POST", "/api/v1/projects/:id/dashboards", A},
      {"DELETE", "/api/v1/dashboards/:id", A},
      // Configuration templates and sealed secrets.
      {"POST", "/api/v1/projects/:id/config-templates", A},
      {"GET", "/api/v1/projects/:id/config-templates", A},
      {"GET", "/api/v1/config-templates/:id", A},
      {"PUT", "/api/v1/config-templates/:id", A},
      {"DELETE", "/api/v1/config-templates/:id", A},
      {"POST", "/api/v1/config-templates/:id/render", A},
      {"POST", "/api/v1/config-templates/:id/diff", A},
      {"POST", "/api/v1/projects/:id/secrets", A},
      {"GET", "/api/v1/projects/:id/secrets", A},
      {"GET", "/api/v1/secrets/:id", A},
      {"PUT", "/api/v1/secrets/:id", A},
      {"DELETE", "/api/v1/secrets/:id", A},
      {"POST", "/api/v1/secrets/:id/rotate", A},
      {"POST", "/api/v1/secrets/:id/decrypt", A},
      {"POST", "/api/v1/projects/:id/secrets/rotate-batch", A},
      {"GET", "/api/v1/secrets/:id/sealed-yaml", A},
      {"GET", "/api/v1/projects/:id/encryption-config", A},
      {"PUT", "/api/v1/projects/:id/encryption-config", A},
  };
  // This user is created with a name and given no role, so it shows what signing in opens by
  // itself. Assigning it a role here would blur the line between the S and A rows.
  const std::string user = AddUser("plain");
  // Both credentials include the "Bearer " scheme, as the header value needs it. The anonymous
  // caller has no credential and therefore no field.
  vantri::testing::ExpectRouteAccess(server->Handler(), table,
                                     {.user = "Bearer " + Token(user, "plain"), .admin = "Bearer " + AdminToken()});
}

// Every guarded route with the one permission it needs: a caller whose only
// role grants exactly that permission passes its guards, and one whose role
// grants every other permission of the table does not. The API document
// lists the same routes with the same permissions.
TEST_P(RouteAccessTest, EachRouteNeedsItsOwnPermission) {
  // Rows are filled by position. All three fields are strings, so values in the wrong order still
  // compile and show up only as failed checks further down.
  struct Row {
    std::string method, pattern, perm;
  };
  // The permission cannot be worked out from the method and path alone. Creating a project needs
  // project:write and running a pipeline needs pipeline:execute, though both are POST. Enabling an
  // alert rule needs alert:write, while enabling a healing policy needs alert:execute. The area
  // can differ from the path as well: giving a user a role needs role:write, not user:write, and
  // reading /sync-history/:id needs sync-target:read. The rows match the A rows of the first
  // table; public routes and /me are absent because no permission guards them.
  const std::vector<Row> table = {
      {"GET", "/api/v1/users", "user:read"},
      {"POST", "/api/v1/users", "user:write"},
      {"GET", "/api/v1/users/:id", "user:read"},
      {"POST", "/api/v1/users/:id/roles", "role:write"},
      {"DELETE", "/api/v1/users/:id/roles/:roleId", "role:write"},
      {"GET", "/api/v1/roles", "role:read"},
      {"POST", "/api/v1/roles", "role:write"},
      {"GET", "/api/v1/roles/:id", "role:read"},
      {"GET", "/api/v1/api-keys", "apikey:read"},
      {"POST", "/api/v1/api-keys", "apikey:write"},
      {"DELETE", "/api/v1/api-keys/:id", "apikey:write"},
      {"GET", "/api/v1/projects", "project:read"},
      {"POST", "/api/v1/projects", "project:write"},
      {"GET", "/api/v1/projects/:id/members", "project:read"},
      {"POST", "/api/v1/projects/:id/members", "project:write"},
      {"DELETE", "/api/v1/projects/:id/members/:memberId", "project:write"},
      {"GET", "/api/v1/audit-logs", "audit:read"},
      {"GET", "/api/v1/audit-logs/summary", "audit:read"},
      {"POST", "/api/v1/projects/:id/artifacts", "artifact:write"},
      {"GET", "/api/v1/projects/:id/artifacts", "artifact:read"},
      {"GET", "/api/v1/artifacts/:id", "artifact:read"},
      {"DELETE", "/api/v1/artifacts/:id", "artifact:write"},
      {"GET", "/api/v1/artifacts/:id/deployments", "artifact:read"},
      {"GET", "/api/v1/projects/:id/artifacts/search", "artifact:read"},
      {"GET", "/api/v1/projects/:id/artifacts/versions", "artifact:read"},
      {"POST", "/api/v1/artifacts/:id/tags", "artifact:write"},
      {"DELETE", "/api/v1/artifacts/:id/tags/:tag", "artifact:write"},
      {"POST", "/api/v1/projects/:id/cleanup/run", "artifact:execute"},
      {"GET", "/api/v1/projects/:id/cleanup-policies", "artifact:read"},
      {"POST", "/api/v1/projects/:id/cleanup-policies", "artifact:write"},
      {"PUT", "/api/v1/cleanup-policies/:id", "artifact:write"},
      {"DELETE", "/api/v1/cleanup-policies/:id", "artifact:write"},
      {"POST", "/api/v1/projects/:id/git-repos", "git-repo:write"},
      {"GET", "/api/v1/projects/:id/git-repos", "git-repo:read"},
      {"GET", "/api/v1/git-repos/:id", "git-repo:read"},
      {"PUT", "/api/v1/git-repos/:id", "git-repo:write"},
      {"DELETE", "/api/v1/git-repos/:id", "git-repo:write"},
      {"POST", "/api/v1/git-repos/:id/test-connection", "git-repo:execute"},
      {"POST", "/api/v1/git-repos/:id/refresh", "git-repo:execute"},
      {"POST", "/api/v1/projects/:id/sync-targets", "sync-target:write"},
      {"GET", "/api/v1/projects/:id/sync-targets", "sync-target:read"},
      {"GET", "/api/v1/sync-targets/:id", "sync-target:read"},
      {"PUT", "/api/v1/sync-targets/:id", "sync-target:write"},
      {"DELETE", "/api/v1/sync-targets/:id", "sync-target:write"},
      {"POST", "/api/v1/sync-targets/:id/sync", "sync-target:execute"},
      {"POST", "/api/v1/sync-targets/:id/rollback", "sync-target:execute"},
      {"POST", "/api/v1/sync-targets/:id/pause", "sync-target:execute"},
      {"POST", "/api/v1/sync-targets/:id/resume", "sync-target:execute"},
      {"GET", "/api/v1/sync-targets/:id/history", "sync-target:read"},
      {"GET", "/api/v1/sync-targets/:id/drift", "sync-target:read"},
      {"GET", "/api/v1/sync-history/:id", "sync-target:read"},
      {"POST", "/api/v1/artifacts/:id/sbom", "security:execute"},
      {"GET", "/api/v1/artifacts/:id/sbom", "security:read"},
      {"POST", "/api/v1/artifacts/:id/scan", "security:execute"},
      {"GET", "/api/v1/artifacts/:id/vulnerabilities", "security:read"},
      {"GET", "/api/v1/projects/:id/vulnerabilities", "security:read"},
      {"POST", "/api/v1/projects/:id/security-policies", "security:write"},
      {"GET", "/api/v1/projects/:id/security-policies", "security:read"},
      {"GET", "/api/v1/security-policies/templates", "security:read"},
      {"POST", "/api/v1/security-policies/templates/:name/apply", "security:execute"},
      {"GET", "/api/v1/security-policies/:id", "security:read"},
      {"PUT", "/api/v1/security-policies/:id", "security:write"},
      {"DELETE", "/api/v1/security-policies/:id", "security:write"},
      {"POST", "/api/v1/security-policies/:id/enable", "security:execute"},
      {"POST", "/api/v1/security-policies/:id/disable", "security:execute"},
      {"POST", "/api/v1/security-gate/evaluate", "security:execute"},
      {"GET", "/api/v1/projects/:id/compliance-report", "security:read"},
      {"POST", "/api/v1/projects/:id/pipelines", "pipeline:write"},
      {"GET", "/api/v1/projects/:id/pipelines", "pipeline:read"},
      {"GET", "/api/v1/pipelines/:id", "pipeline:read"},
      {"PUT", "/api/v1/pipelines/:id", "pipeline:write"},
      {"DELETE", "/api/v1/pipelines/:id", "pipeline:write"},
      {"POST", "/api/v1/pipelines/:id/enable", "pipeline:execute"},
      {"POST", "/api/v1/pipelines/:id/disable", "pipeline:execute"},
      {"POST", "/api/v1/pipelines/:id/run", "pipeline:execute"},
      {"POST", "/api/v1/pipelines/:id/external-trigger", "pipeline:execute"},
      {"GET", "/api/v1/pipelines/:id/runs", "pipeline:read"},
      {"GET", "/api/v1/pipeline-runs/:id", "pipeline:read"},
      {"POST", "/api/v1/pipeline-runs/:id/cancel", "pipeline:execute"},
      {"GET", "/api/v1/pipeline-runs/:id/logs/:step_id", "pipeline:read"},
      {"GET", "/api/v1/pipeline-runs/:id/artifacts", "pipeline:read"},
      {"POST", "/api/v1/projects/:id/alert-rules", "alert:write"},
      {"GET", "/api/v1/projects/:id/alert-rules", "alert:read"},
      {"GET", "/api/v1/alert-rules/:id", "alert:read"},
      {"PUT", "/api/v1/alert-rules/:id", "alert:write"},
      {"DELETE", "/api/v1/alert-rules/:id", "alert:write"},
      {"POST", "/api/v1/alert-rules/:id/enable", "alert:write"},
      {"POST", "/api/v1/alert-rules/:id/disable", "alert:write"},
      {"GET", "/api/v1/projects/:id/alert-events", "alert:read"},
      {"GET", "/api/v1/projects/:id/incidents", "alert:read"},
      {"POST", "/api/v1/incidents/:id/acknowledge", "alert:write"},
      {"POST", "/api/v1/incidents/:id/investigate", "alert:write"},
      {"POST", "/api/v1/incidents/:id/resolve", "alert:write"},
      {"POST", "/api/v1/projects/:id/healing-policies", "alert:write"},
      {"GET", "/api/v1/projects/:id/healing-policies", "alert:read"},
      {"GET", "/api/v1/healing-policies/:id", "alert:read"},
      {"PUT", "/api/v1/healing-policies/:id", "alert:write"},
      {"DELETE", "/api/v1/healing-policies/:id", "alert:write"},
      {"POST", "/api/v1/healing-policies/:id/enable", "alert:execute"},
      {"POST", "/api/v1/healing-policies/:id/disable", "alert:execute"},
      {"GET", "/api/v1/projects/:id/healing-history", "alert:read"},
      {"POST", "/api/v1/healing-history/:id/approve", "alert:execute"},
      {"POST", "/api/v1/healing-history/:id/deny", "alert:execute"},
      {"POST", "/api/v1/projects/:id/notification-channels", "alert:write"},
      {"GET", "/api/v1/projects/:id/notification-channels", "alert:read"},
      {"GET", "/api/v1/notification-channels/:id", "alert:read"},
      {"PUT", "/api/v1/notification-channels/:id", "alert:write"},
      {"DELETE", "/api/v1/notification-channels/:id", "alert:write"},
      {"POST", "/api/v1/notification-channels/:id/test", "alert:execute"},
      {"POST", "/api/v1/projects/:id/silences", "alert:write"},
      {"GET", "/api/v1/projects/:id/silences", "alert:read"},
      {"DELETE", "/api/v1/silences/:id", "alert:write"},
      {"GET", "/api/v1/projects/:id/alert-summary", "alert:read"},
      // Environments and agents.
      {"POST", "/api/v1/projects/:id/environments", "env:write"},
      {"GET", "/api/v1/projects/:id/environments", "env:read"},
      {"GET", "/api/v1/projects/:id/environments/summary", "env:read"},
      {"GET", "/api/v1/environments/:id", "env:read"},
      {"PUT", "/api/v1/environments/:id", "env:write"},
      {"DELETE", "/api/v1/environments/:id", "env:write"},
      {"POST", "/api/v1/environments/:id/test-connection", "env:execute"},
      {"GET", "/api/v1/environments/:id/resources", "env:read"},
      {"GET", "/api/v1/environments/:id/applications", "env:read"},
      {"POST", "/api/v1/environments/:id/agents", "env:execute"},
      {"GET", "/api/v1/environments/:id/agents", "env:read"},
      {"GET", "/api/v1/agents/:id", "env:read"},
      {"POST", "/api/v1/agents/:id/revoke", "env:execute"},
      {"POST", "/api/v1/agents/:id/restart", "env:execute"},
      {"POST", "/api/v1/agents/:id/upgrade", "env:execute"},
      {"GET", "/api/v1/projects/:id/monitoring-config", "monitoring:read"},
      {"PUT", "/api/v1/projects/:id/monitoring-config", "monitoring:write"},
      {"POST", "/api/v1/projects/:id/health-checks", "monitoring:write"},
      {"GET", "/api/v1/projects/:id/health-checks", "monitoring:read"},
      {"GET", "/api/v1/health-checks/:id", "monitoring:read"},
      {"PUT", "/api/v1/health-checks/:id", "monitoring:write"},
      {"DELETE", "/api/v1/health-checks/:id", "monitoring:write"},
      {"POST", "/api/v1/health-checks/:id/enable", "monitoring:execute"},
      {"POST", "/api/v1/health-checks/:id/disable", "monitoring:execute"},
      {"POST", "/api/v1/health-checks/:id/probe", "monitoring:execute"},
      {"GET", "/api/v1/health-checks/:id/results", "monitoring:read"},
      {"GET", "/api/v1/projects/:id/health-status", "monitoring:read"},
      {"GET", "/api/v1/projects/:id/dashboards", "monitoring:read"},
      {"POST", "/api/v1/projects/:id/dashboards", "monitoring:write"},
      {"DELETE", "/api/v1/dashboards/:id", "monitoring:write"},
      {"POST", "/api/v1/projects/:id/config-templates", "config:write"},
      {"GET", "/api/v1/projects/:id/config-templates", "config:read"},
      {"GET", "/api/v1/config-templates/:id", "config:read"},
      {"PUT", "/api/v1/config-templates/:id", "config:write"},
      {"DELETE", "/api/v1/config-templates/:id", "config:write"},
      {"POST", "/api/v1/config-templates/:id/render", "config:execute"},
      {"POST", "/api/v1/config-templates/:id/diff", "config:execute"},
      {"POST", "/api/v1/projects/:id/secrets", "config:write"},
      {"GET", "/api/v1/projects/:id/secrets", "config:read"},
      {"GET", "/api/v1/secrets/:id", "config:read"},
      {"PUT", "/api/v1/secrets/:id", "config:write"},
      {"DELETE", "/api/v1/secrets/:id", "config:write"},
      {"POST", "/api/v1/secrets/:id/rotate", "config:execute"},
      {"POST", "/api/v1/secrets/:id/decrypt", "config:execute"},
      {"POST", "/api/v1/projects/:id/secrets/rotate-batch", "config:execute"},
      {"GET", "/api/v1/secrets/:id/sealed-yaml", "config:read"},
      {"GET", "/api/v1/projects/:id/encryption-config", "config:read"},
      {"PUT", "/api/v1/projects/:id/encryption-config", "config:write"},
  };
  // Collects the distinct permissions, 36 of them for 161 rows. Because they come from the rows, a
  // permission first used in a new row gets its callers without any other change, and one that no
  // row uses is not tried.
  std::set<std::string> vocabulary;
  for (const auto& r : table) vocabulary.insert(r.perm);
  // Shared by all calls of the lambda through its reference capture. The first call makes user
  // "u1" with role "r1", the second "u2" with "r2", so no two callers share a user or a role name.
  int n = 0;
  // Creates a role with exactly these permissions and a user whose only role it is, and returns
  // the credential for that user. The role is made and assigned through the access service instead
  // of the HTTP routes, so this preparation does not depend on the guards that the test is about
  // to check.
  auto caller = [&](const std::vector<std::string>& perms) {
    const std::string name = "u" + std::to_string(++n);
    auto role = server->accessSvc->CreateRole(c, "r" + std::to_string(n), perms);
    // An ASSERT cannot be used here, since it returns without a value and this lambda returns a
    // string. The failure is recorded and the `if` below keeps the missing role from being
    // dereferenced. The user then stays without a role, and its refusals in the negative check
    // would prove nothing, so this recorded failure matters.
    EXPECT_TRUE(role);
    const std::string id = AddUser(name);
    if (role) {
      EXPECT_TRUE(server->accessSvc->AssignRoleToUser(c, id, role->ID));
    }
    // The token is made last, when the user already has its role.
    return "Bearer " + Token(id, name);
  };
  // Two callers are kept under each permission: `holder` has that permission alone, `others` has
  // all of the vocabulary except it. For "user:read" that is one caller with a single permission
  // and one with the remaining 35.
  std::map<std::string, std::string> holder, others;
  // Callers are made per permission and not per row, because many rows share one. That takes 72
  // users and roles, where two for each row would take 322.
  for (const auto& perm : vocabulary) {
    holder[perm] = caller({perm});
    std::vector<std::string> rest;
    // Leaves out the exact string and nothing related to it. The caller without "alert:read" still
    // has "alert:write" and "alert:execute", so the negative check also fails if a stronger
    // permission in the same area were to imply the weaker one.
    for (const auto& p : vocabulary)
      if (p != perm) rest.push_back(p);
    others[perm] = caller(rest);
  }

  // One probe serves every row and both callers. It is given the pattern as it stands in the
  // table, with ":id" not filled in, so the test needs no stored projects, artifacts or other
  // records to point at.
  vantri::testing::GuardProbe probe(server->Handler());
  // Looking up with [] cannot add an empty entry to either map here, since the loop above stored a
  // caller for each permission found in these same rows.
  for (const auto& r : table) {
    // Fails if the route asks for a different permission, or for a second one besides this. By
    // itself it would not notice a route without a guard, because such a route lets everyone pass.
    EXPECT_TRUE(probe.Passes(r.method, r.pattern, holder[r.perm])) << r.method << " " << r.pattern << " with " << r.perm;
    // Covers that case: a caller with the other 35 permissions must be stopped. It also fails for
    // a guard that accepts one of several permissions. If the decrypt route for secrets were
    // guarded by config:read instead of config:execute, both checks would fail: the holder would
    // be stopped and the other caller let through.
    EXPECT_FALSE(probe.Passes(r.method, r.pattern, others[r.perm]))
        << r.method << " " << r.pattern << " without " << r.perm;
  }

  // From here on the test compares lists instead of probing guards. Sets of triples make the order
  // of registration irrelevant, and a mismatch in the method, the path or the permission counts as
  // a different entry.
  std::set<std::tuple<std::string, std::string, std::string>> want, documented;
  for (const auto& r : table) want.emplace(r.method, r.pattern, r.perm);
  // This is the server's own list of guarded routes. Its paths must be the full patterns, prefix
  // and parameter names included, to equal those in the table.
  for (const auto& r : server->guardedRoutes()) documented.emplace(r.Method, r.Path, r.Perm);
  // Equality works in both directions. A guarded route added to the server without a row above
  // fails here as an extra entry, although the probing loop, which visits only the rows, would not
  // have noticed it.
  EXPECT_EQ(documented, want);
  // Fetches the API document as a client would, to check what is really served and not just the
  // list in memory. The path is given without the /api/v1 that the first table shows for it, and
  // no credential is needed because the route is public.
  auto docs = Call("GET", "/docs");
  // Stops the test on another status, because the code below reads fields that an error reply need
  // not have.
  ASSERT_EQ(docs.status, 200);
  std::set<std::tuple<std::string, std::string, std::string>> served;
  // The JSON keys are lower case, unlike the fields of the server's list, and each value is
  // converted to a string as the triple is built. Renaming a key in the document breaks this line
  // even if the routes stay the same.
  for (const auto& row : docs.json["data"]["protected"]) served.emplace(row["method"], row["path"], row["perm"]);
  // Compared with the table and not with `documented`, so this result stands on its own when the
  // check above has failed. An empty "protected" list fails as well, since `want` is never empty.
  EXPECT_EQ(served, want);
}

// The bodies of TEST_P run only for a suite that has been instantiated. This line does that for
// both tests above, so a further TEST_P on the same fixture needs no line of its own.
VT_INSTANTIATE_DIALECTS(RouteAccessTest);

}  // namespace
}  // namespace vantri::dorvane::server
