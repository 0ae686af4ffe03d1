// Every route of the program, as NewServer builds the router, with the
// group it must be in: its own guards are run for an anonymous caller, a
// signed-in user and an administrator.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "products/caldrin/server/handler_testing.h"
#include "testing/route_table.h"

namespace vantri::caldrin::server {
namespace {

using vantri::testing::Access;

// The access rules of the caldrin program. The workflow routes that only an
// owner, a starter or an administrator may use are signed-in routes whose
// handlers decide (workflow_handlers_test).
const std::vector<vantri::testing::RouteAccess>& CaldrinRouteTable() {
  // The letters name the group whose guard a route stands behind, not the final outcome of a
  // request. S says only that the guard lets any signed-in user through; the handler or service
  // behind it may still refuse by owner, role or object permission. A says that the guard itself
  // turns an ordinary user away before the handler runs.
  constexpr Access P = Access::kPublic, S = Access::kSignedIn, A = Access::kAdmin;
  // A row is identified by method and pattern together: "/api/v1/datasources" is S for GET and A
  // for POST. The pattern is the router's text with its parameter names, not a concrete path.
  // Neither method nor prefix tells the group, so each new row needs its own decision: GET on
  // "/api/v1/cdc/watchers" is S but GET on "/api/v1/cdc/events" is A, and POST on
  // "/api/v1/ontology/interfaces" is A but POST on "/api/v1/ontology/interfaces/:id/query" is S.
  // Likewise "/metrics" is public, while "/api/v1/metrics" needs a signed-in user.
  static const std::vector<vantri::testing::RouteAccess> table = {
      {"GET", "/health/live", P},
      {"GET", "/health", P},
      {"GET", "/api/health", P},
      {"GET", "/health/ready", P},
      {"GET", "/metrics", P},
      {"POST", "/api/v1/auth/login", P},
      {"POST", "/api/v1/auth/register", P},
      // Public: the handler checks the token itself.
      {"POST", "/api/v1/admin/shutdown", P},
      {"POST", "/api/v1/api-keys/verify", P},
      {"GET", "/api/v1/api-keys/verify", P},

      {"GET", "/api/v1/me", S},
      {"GET", "/api/v1/ontology/objects", S},
      {"POST", "/api/v1/ontology/objects", S},
      {"GET", "/api/v1/ontology/objects/:id", S},
      {"PUT", "/api/v1/ontology/objects/:id", S},
      {"DELETE", "/api/v1/ontology/objects/:id", S},
      {"GET", "/api/v1/ontology/objects/:id/versions", S},
      {"POST", "/api/v1/ontology/objects/:id/drafts", S},
      {"PUT", "/api/v1/ontology/drafts/:vid", S},
      {"POST", "/api/v1/ontology/drafts/:vid/review", S},
      {"POST", "/api/v1/ontology/drafts/:vid/merge", S},
      {"POST", "/api/v1/ontology/objects/:id/versions/:vid/approve", S},
      {"POST", "/api/v1/ontology/objects/:id/versions/:vid/reject", S},
      {"DELETE", "/api/v1/ontology/objects/:id/versions/:vid", S},
      {"POST", "/api/v1/ontology/objects/:id/rollback", S},
      {"GET", "/api/v1/ontology/objects/:id/export", S},
      {"GET", "/api/v1/ontology/objects/:id/shacl", S},
      {"POST", "/api/v1/ontology/objects/export-batch", S},
      {"GET", "/api/v1/ontology/export/owl", S},
      // Changes that no single object type owns: administrators only (the
      // handlers check the changes of one type).
      {"POST", "/api/v1/ontology/objects/import", A},
      {"POST", "/api/v1/ontology/objects/:id/impact", S},
      {"GET", "/api/v1/ontology/actions", S},
      {"GET", "/api/v1/ontology/links", S},
      {"POST", "/api/v1/ontology/links", S},
      {"PUT", "/api/v1/ontology/links/:id", S},
      {"DELETE", "/api/v1/ontology/links/:id", S},
      {"POST", "/api/v1/ontology/actions", S},
      {"PUT", "/api/v1/ontology/actions/:id", S},
      {"DELETE", "/api/v1/ontology/actions/:id", S},
      {"POST", "/api/v1/ontology/actions/:name/validate", S},
      {"POST", "/api/v1/ontology/actions/:name/execute", S},
      {"GET", "/api/v1/ontology/actions/runs/:id", S},
      // Administrators only, the AI product's service token among them.
      {"GET", "/api/v1/ontology/change-events", A},
      {"POST", "/api/v1/ontology/semantic-search", S},
      {"POST", "/api/v1/objects/:id/query", S},
      {"POST", "/api/v1/ontology/objects/:id/query", S},
      {"GET", "/api/v1/ontology/query/:name", S},
      {"GET", "/api/v1/ontology/interfaces", S},
      {"POST", "/api/v1/ontology/interfaces", A},
      {"GET", "/api/v1/ontology/interfaces/:id", S},
      {"PUT", "/api/v1/ontology/interfaces/:id", A},
      {"DELETE", "/api/v1/ontology/interfaces/:id", A},
      {"GET", "/api/v1/ontology/interfaces/:id/objects", S},
      {"POST", "/api/v1/ontology/interfaces/:id/query", S},
      {"GET", "/api/v1/ontology/shared-properties", S},
      {"POST", "/api/v1/ontology/shared-properties", A},
      {"GET", "/api/v1/ontology/shared-properties/:id", S},
      {"PUT", "/api/v1/ontology/shared-properties/:id", A},
      {"DELETE", "/api/v1/ontology/shared-properties/:id", A},
      {"GET", "/api/v1/ontology/value-types", S},
      {"POST", "/api/v1/ontology/value-types/normalize", S},
      {"GET", "/api/v1/workflows", S},
      {"POST", "/api/v1/workflows", S},
      {"GET", "/api/v1/workflows/:id", S},
      {"PUT", "/api/v1/workflows/:id", S},
      {"DELETE", "/api/v1/workflows/:id", S},
      {"POST", "/api/v1/workflows/:id/validate", S},
      {"POST", "/api/v1/workflows/:id/publish", S},
      {"POST", "/api/v1/workflows/:id/start", S},
      {"GET", "/api/v1/workflows/:id/instances", S},
      {"GET", "/api/v1/workflows/:id/instances/:instanceId", S},
      {"POST", "/api/v1/workflows/:id/instances/:instanceId/cancel", S},
      {"GET", "/api/v1/tasks/my", S},
      {"GET", "/api/v1/tasks/:taskId", S},
      {"POST", "/api/v1/tasks/:taskId/approve", S},
      {"POST", "/api/v1/tasks/:taskId/reject", S},
      {"POST", "/api/v1/tasks/:taskId/reassign", S},
      {"GET", "/api/v1/comments", S},
      {"POST", "/api/v1/comments", S},
      {"DELETE", "/api/v1/comments/:id", S},
      {"GET", "/api/v1/notifications", S},
      {"POST", "/api/v1/notifications/read-all", S},
      {"POST", "/api/v1/notifications/:id/read", S},
      {"POST", "/api/v1/api-keys", S},
      {"GET", "/api/v1/api-keys", S},
      {"DELETE", "/api/v1/api-keys/:id", S},
      {"POST", "/api/v1/api-keys/:id/revoke", S},
      {"GET", "/api/v1/datasources", S},
      // The server connects to a host or opens a file of the caller's
      // choosing: administrators only.
      {"POST", "/api/v1/datasources", A},
      {"GET", "/api/v1/datasources/:id", S},
      {"PUT", "/api/v1/datasources/:id", A},
      {"DELETE", "/api/v1/datasources/:id", A},
      {"POST", "/api/v1/datasources/:id/test", A},
      {"POST", "/api/v1/datasources/:id/import-metadata", A},
      {"GET", "/api/v1/datasets", S},
      {"POST", "/api/v1/datasets", S},
      {"POST", "/api/v1/datasets/upload", S},
      {"GET", "/api/v1/datasets/:id", S},
      {"PUT", "/api/v1/datasets/:id", S},
      {"DELETE", "/api/v1/datasets/:id", S},
      {"POST", "/api/v1/datasets/:id/versions/publish", S},
      {"GET", "/api/v1/datasets/:id/versions", S},
      {"GET", "/api/v1/datasets/:id/preview", S},
      {"GET", "/api/v1/datasets/:id/profile", S},
      {"GET", "/api/v1/quality/profiles", S},
      {"POST", "/api/v1/quality/profiles", S},
      {"GET", "/api/v1/quality/profiles/:id", S},
      {"PUT", "/api/v1/quality/profiles/:id", S},
      {"DELETE", "/api/v1/quality/profiles/:id", S},
      {"POST", "/api/v1/quality/profiles/:id/run", S},
      {"GET", "/api/v1/quality/profiles/:id/scores", S},
      {"GET", "/api/v1/sync/targets", S},
      {"POST", "/api/v1/sync/targets", A},
      {"GET", "/api/v1/sync/targets/:id", S},
      {"PUT", "/api/v1/sync/targets/:id", A},
      {"DELETE", "/api/v1/sync/targets/:id", A},
      {"POST", "/api/v1/sync/targets/:id/run", A},
      {"GET", "/api/v1/sync/targets/:id/runs", S},
      {"GET", "/api/v1/fusion/projects", S},
      {"POST", "/api/v1/fusion/projects", S},
      {"GET", "/api/v1/fusion/projects/:id", S},
      {"PUT", "/api/v1/fusion/projects/:id", S},
      {"DELETE", "/api/v1/fusion/projects/:id", S},
      {"POST", "/api/v1/fusion/projects/:id/run", S},
      {"GET", "/api/v1/fusion/projects/:id/runs", S},
      {"GET", "/api/v1/fusion/projects/:id/matches", S},
      {"POST", "/api/v1/fusion/matches/:id/confirm", S},
      {"POST", "/api/v1/fusion/matches/:id/reject", S},
      // Ontology SQL and code repositories: the services check the read
      // permission of each object and the owner of a repository.
      {"POST", "/api/v1/ontology/sql/translate", S},
      {"POST", "/api/v1/ontology/sql/execute", S},
      {"GET", "/api/v1/coderepo/repos", S},
      {"POST", "/api/v1/coderepo/repos", S},
      {"GET", "/api/v1/coderepo/repos/:id", S},
      {"PUT", "/api/v1/coderepo/repos/:id", S},
      {"DELETE", "/api/v1/coderepo/repos/:id", S},
      {"GET", "/api/v1/coderepo/repos/:id/files", S},
      {"POST", "/api/v1/coderepo/repos/:id/files", S},
      {"GET", "/api/v1/coderepo/files/:id", S},
      {"PUT", "/api/v1/coderepo/files/:id", S},
      {"DELETE", "/api/v1/coderepo/files/:id", S},
      {"GET", "/api/v1/coderepo/files/:id/revisions", S},
      {"POST", "/api/v1/coderepo/macros/resolve", S},
      // Markings: administrators only, the list of users too.
      {"GET", "/api/v1/markings", A},
      {"POST", "/api/v1/markings", A},
      {"GET", "/api/v1/markings/bindings", A},
      {"GET", "/api/v1/markings/user-markings", A},
      {"POST", "/api/v1/markings/user-markings", A},
      {"DELETE", "/api/v1/markings/user-markings/:id", A},
      {"GET", "/api/v1/markings/users", A},
      {"GET", "/api/v1/markings/:id", A},
      {"PUT", "/api/v1/markings/:id", A},
      {"DELETE", "/api/v1/markings/:id", A},
      {"GET", "/api/v1/markings/:id/bindings", A},
      {"POST", "/api/v1/markings/:id/bindings", A},
      {"DELETE", "/api/v1/markings/:id/bindings/:bindingId", A},
      // The glossary, labels and retention policies are shared by every
      // user: read by signed-in users, changed by administrators.
      {"GET", "/api/v1/governance/glossary", S},
      {"POST", "/api/v1/governance/glossary", A},
      {"GET", "/api/v1/governance/glossary/:id", S},
      {"PUT", "/api/v1/governance/glossary/:id", A},
      {"DELETE", "/api/v1/governance/glossary/:id", A},
      {"POST", "/api/v1/governance/glossary/:id/link", A},
      {"GET", "/api/v1/governance/glossary/:id/properties", S},
      {"DELETE", "/api/v1/governance/glossary-links/:linkId", A},
      {"GET", "/api/v1/governance/classifications", S},
      {"POST", "/api/v1/governance/classifications", A},
      {"GET", "/api/v1/governance/classifications/:id", S},
      {"PUT", "/api/v1/governance/classifications/:id", A},
      {"DELETE", "/api/v1/governance/classifications/:id", A},
      {"POST", "/api/v1/governance/properties/:objId/:propId/classify", A},
      {"GET", "/api/v1/governance/properties/:objId/:propId/classifications", S},
      {"DELETE", "/api/v1/governance/property-classifications/:pcId", A},
      {"GET", "/api/v1/governance/retention-policies", S},
      {"POST", "/api/v1/governance/retention-policies", A},
      {"GET", "/api/v1/governance/retention-policies/:id", S},
      {"PUT", "/api/v1/governance/retention-policies/:id", A},
      {"DELETE", "/api/v1/governance/retention-policies/:id", A},
      {"GET", "/api/v1/governance/properties/:objId/:propId", S},
      {"GET", "/api/v1/notebooks", S},
      {"POST", "/api/v1/notebooks", S},
      {"GET", "/api/v1/notebooks/:id", S},
      {"PUT", "/api/v1/notebooks/:id", S},
      {"DELETE", "/api/v1/notebooks/:id", S},
      {"GET", "/api/v1/notebooks/:id/cells", S},
      {"POST", "/api/v1/notebooks/:id/cells", S},
      {"PUT", "/api/v1/notebooks/:id/cells/:cid", S},
      {"DELETE", "/api/v1/notebooks/:id/cells/:cid", S},
      {"POST", "/api/v1/notebooks/:id/cells/:cid/run", S},
      {"POST", "/api/v1/notebooks/:id/run", S},
      {"GET", "/api/v1/notebooks/:id/runs", S},
      // Reports: the service checks the owner, and administrators for
      // changes of "system" reports.
      {"GET", "/api/v1/reports", S},
      {"POST", "/api/v1/reports", S},
      {"GET", "/api/v1/reports/:id", S},
      {"PUT", "/api/v1/reports/:id", S},
      {"DELETE", "/api/v1/reports/:id", S},
      {"POST", "/api/v1/reports/:id/run", S},
      {"POST", "/api/v1/reports/:id/dispatch", S},
      {"GET", "/api/v1/reports/:id/runs", S},
      {"GET", "/api/v1/report-runs/:id/snapshot", S},
      // Attribute-based policies and the audit trail: administrators; the
      // authorization question: every signed-in caller.
      {"GET", "/api/v1/security/abac-policies", A},
      {"POST", "/api/v1/security/abac-policies", A},
      {"GET", "/api/v1/security/abac-policies/:id", A},
      {"PUT", "/api/v1/security/abac-policies/:id", A},
      {"DELETE", "/api/v1/security/abac-policies/:id", A},
      {"GET", "/api/v1/security/authorize", S},
      {"GET", "/api/v1/audit/events", A},
      {"GET", "/api/v1/audit/events/summary", A},
      {"GET", "/api/v1/audit/events/export", A},
      {"POST", "/api/v1/audit/archive", A},
      {"GET", "/api/v1/audit/archive/status", A},
      {"GET", "/api/v1/cdc/watchers", S},
      {"POST", "/api/v1/cdc/watchers", A},
      {"PUT", "/api/v1/cdc/watchers/:id", A},
      {"DELETE", "/api/v1/cdc/watchers/:id", A},
      {"POST", "/api/v1/cdc/watchers/:id/poll", A},
      {"GET", "/api/v1/cdc/events", A},
      {"GET", "/api/v1/stream/rules", A},
      {"POST", "/api/v1/stream/rules", A},
      {"GET", "/api/v1/stream/rules/:id", A},
      {"PUT", "/api/v1/stream/rules/:id", A},
      {"DELETE", "/api/v1/stream/rules/:id", A},
      {"POST", "/api/v1/stream/rules/:id/test", A},
      {"GET", "/api/v1/stream/rules/:id/deliveries", A},
      // Applications: the routes check owner, visibility and the
      // administrator for others' published applications.
      {"GET", "/api/v1/apps", S},
      {"POST", "/api/v1/apps", S},
      {"GET", "/api/v1/apps/:id", S},
      {"PUT", "/api/v1/apps/:id", S},
      {"DELETE", "/api/v1/apps/:id", S},
      {"POST", "/api/v1/apps/:id/publish", S},
      {"POST", "/api/v1/apps/:id/archive", S},
      {"POST", "/api/v1/apps/:id/unarchive", S},
      {"POST", "/api/v1/apps/pages/:pageId/actions/:actionName/execute", S},
      {"GET", "/api/v1/apps/:id/pages", S},
      {"POST", "/api/v1/apps/:id/pages", S},
      {"PUT", "/api/v1/apps/:id/pages/:pageId", S},
      {"DELETE", "/api/v1/apps/:id/pages/:pageId", S},
      {"GET", "/api/v1/apps/:id/pages/:pageId/components", S},
      {"POST", "/api/v1/apps/:id/pages/:pageId/components", S},
      {"PUT", "/api/v1/apps/:id/pages/:pageId/components/:compId", S},
      {"DELETE", "/api/v1/apps/:id/pages/:pageId/components/:compId", S},
      {"POST", "/api/v1/apps/:id/pages/:pageId/components/:compId/data", S},
      {"POST", "/api/v1/apps/:id/pages/:pageId/data", S},
      // Marketplace: the service checks the publisher or an administrator
      // for changes, and the administrator for object installs.
      {"GET", "/api/v1/marketplace/items", S},
      {"POST", "/api/v1/marketplace/items", S},
      {"GET", "/api/v1/marketplace/items/:id", S},
      {"PUT", "/api/v1/marketplace/items/:id", S},
      {"DELETE", "/api/v1/marketplace/items/:id", S},
      {"POST", "/api/v1/marketplace/items/:id/publish", S},
      {"POST", "/api/v1/marketplace/items/:id/install", S},
      {"GET", "/api/v1/marketplace/items/:id/installs", S},
      // MCP tools and federated search run as the caller.
      {"POST", "/api/v1/mcp", S},
      {"GET", "/api/v1/mcp", S},
      {"GET", "/api/v1/nexus/search", S},
      // The API document, its page and the page's viewer files.
      {"GET", "/api/docs", P},
      {"GET", "/api/docs/ui", P},
      {"GET", "/api/docs/ui/assets/*file", P},
      // Metrics: the routes check the object type's write right, and the
      // administrator for permanent deletes and foreign tables.
      {"GET", "/api/v1/metrics", S},
      {"POST", "/api/v1/metrics", S},
      {"POST", "/api/v1/metrics/query", S},
      {"GET", "/api/v1/metrics/catalog", S},
      {"GET", "/api/v1/metrics/entities", S},
      {"POST", "/api/v1/metrics/entities", S},
      {"GET", "/api/v1/metrics/entities/:id", S},
      {"POST", "/api/v1/metrics/entities/:id/dimensions", S},
      {"POST", "/api/v1/metrics/entities/:id/measures", S},
      {"DELETE", "/api/v1/metrics/entities/:id/measures/:measureId", S},
      {"GET", "/api/v1/metrics/:id", S},
      {"PUT", "/api/v1/metrics/:id", S},
      {"DELETE", "/api/v1/metrics/:id", S},
      // The model registry: a prediction's own endpoint and a registered
      // property are checked by the handlers.
      {"GET", "/api/v1/ml/models", S},
      {"POST", "/api/v1/ml/models", S},
      {"GET", "/api/v1/ml/models/:id", S},
      {"PUT", "/api/v1/ml/models/:id", S},
      {"DELETE", "/api/v1/ml/models/:id", S},
      {"POST", "/api/v1/ml/models/:id/versions", S},
      {"GET", "/api/v1/ml/models/:id/versions", S},
      {"POST", "/api/v1/ml/models/:id/versions/:vid/deploy", S},
      {"POST", "/api/v1/ml/models/:id/deploy", S},
      {"POST", "/api/v1/ml/models/:id/undeploy", S},
      {"POST", "/api/v1/ml/models/:id/versions/:vid/predict", S},
      {"POST", "/api/v1/ml/models/:id/predict", S},
      {"POST", "/api/v1/ml/models/:id/batch-predict", S},
      {"GET", "/api/v1/ml/models/:id/predictions", S},
      {"POST", "/api/v1/ml/predictions/:id/register-property", S},
      // Stored functions: read and tested by everyone, changed by
      // administrators.
      {"GET", "/api/v1/ontology/functions", S},
      {"POST", "/api/v1/ontology/functions", A},
      {"GET", "/api/v1/ontology/functions/:id", S},
      {"PUT", "/api/v1/ontology/functions/:id", A},
      {"DELETE", "/api/v1/ontology/functions/:id", A},
      {"POST", "/api/v1/ontology/functions/:name/test", S},
      // Charts and dashboards: the handlers check owners, shares and the
      // dashboards holding a chart.
      {"GET", "/api/v1/charts", S},
      {"POST", "/api/v1/charts", S},
      {"POST", "/api/v1/charts/preview", S},
      {"GET", "/api/v1/charts/:id", S},
      {"PUT", "/api/v1/charts/:id", S},
      {"DELETE", "/api/v1/charts/:id", S},
      {"POST", "/api/v1/charts/:id/data", S},
      {"GET", "/api/v1/dashboards", S},
      {"POST", "/api/v1/dashboards", S},
      {"GET", "/api/v1/dashboards/:id", S},
      {"PUT", "/api/v1/dashboards/:id", S},
      {"DELETE", "/api/v1/dashboards/:id", S},
      {"POST", "/api/v1/dashboards/:id/charts", S},
      {"PUT", "/api/v1/dashboards/:id/layout", S},
      {"DELETE", "/api/v1/dashboards/:id/charts/:chartId", S},
      {"POST", "/api/v1/dashboards/:id/share", S},
      {"GET", "/api/v1/dashboards/:id/shares", S},
      {"DELETE", "/api/v1/dashboards/:id/share/:shareId", S},
      // Pipelines run administrator-written SQL: creating and changing one
      // passes the data-source check, the rest is for administrators. Rule
      // changes and the task reads are checked by their handlers.
      {"GET", "/api/v1/pipelines", S},
      {"POST", "/api/v1/pipelines", S},
      {"GET", "/api/v1/pipelines/:id", S},
      {"PUT", "/api/v1/pipelines/:id", S},
      {"DELETE", "/api/v1/pipelines/:id", A},
      {"GET", "/api/v1/pipelines/:id/runs", S},
      {"POST", "/api/v1/pipelines/:id/enable", A},
      {"POST", "/api/v1/pipelines/:id/disable", A},
      {"POST", "/api/v1/pipelines/:id/run", A},
      {"GET", "/api/v1/quality/rules", S},
      {"POST", "/api/v1/quality/rules", S},
      {"PUT", "/api/v1/quality/rules/:id", S},
      {"DELETE", "/api/v1/quality/rules/:id", S},
      {"GET", "/api/v1/quality/issues", S},
      {"POST", "/api/v1/quality/issues/:id/acknowledge", S},
      {"POST", "/api/v1/quality/issues/:id/fix", S},
      {"GET", "/api/v1/lineage", S},
      {"GET", "/api/v1/scheduler/jobs", S},
      {"GET", "/api/v1/scheduler/jobs/:name/runs", S},
      {"GET", "/api/v1/system/tasks", S},
      {"GET", "/api/v1/system/tasks/:id", S},
      {"POST", "/api/v1/system/tasks/:id/cancel", S},
  };
  // The table is built at the first call and lives until the program ends, so the reference stays
  // valid. It is const and shared by the tests here; a test that wants other rows has to change a
  // copy.
  return table;
}

// Adds nothing to the shared fixture, whose server, Plain() and Boss() the tests use; the separate
// type gives them a suite name of their own.
class RouteAccessTest : public testing::HandlerTest {};

TEST_F(RouteAccessTest, EveryRouteIsInItsGroup) {
  // The router under test is the server's own, so the guards checked are those that real requests
  // meet. The two identities stand for the signed-in and the administrator group; the anonymous
  // caller needs none. A route whose group is changed on purpose needs its row changed with it, or
  // this test fails.
  vantri::testing::ExpectRouteAccess(server->Handler(), CaldrinRouteTable(), {.user = Plain(), .admin = Boss()});
}

// The table test itself tells a route moved to the wrong group.
TEST_F(RouteAccessTest, AMovedRouteFailsTheTable) {
  // Both routes are A in the true table, and that is what makes the test work: lowering the row to
  // signed-in then contradicts the router. Were one of them really moved to the signed-in group,
  // the altered row would be right, no failure would arise, and the count below would fail.
  // Another administrator route must then take its place here. One route is a POST and the other a
  // GET, so the check is shown for both methods.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/v1/datasources"}, {"GET", "/api/v1/ontology/change-events"}}) {
    // Both cases run through the same assertions, so a failure needs the route in its output to
    // tell which one it was.
    SCOPED_TRACE(method + " " + pattern);
    // Plain auto drops the const reference and makes a copy, so the shared table stays as it is
    // and each pass starts from the true rows. If the change of the first pass carried over, the
    // second would meet two wrong rows and the count of one failure would no longer hold.
    auto table = CaldrinRouteTable();
    // Both fields must match exactly, since other methods share the pattern: for
    // "/api/v1/datasources" only the POST row may change, not the GET row. If the pattern is
    // renamed in the table and not in the list above, no row matches, the copy stays correct and
    // the test fails at the count instead of passing unnoticed.
    for (auto& row : table)
      if (row.method == method && row.pattern == pattern) row.access = Access::kSignedIn;
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      // This call is meant to fail. While the reporter is alive, failures raised on this thread
      // are collected in the array and do not count against the test; one raised on another thread
      // would not be caught. The inner block ends the reporter's life before the assertions below,
      // which would otherwise be swallowed in the same way and could never fail the test.
      vantri::testing::ExpectRouteAccess(server->Handler(), table, {.user = Plain(), .admin = Boss()});
    }
    // Exactly one failure is wanted: none would mean that the moved route went unnoticed, more
    // that further rows disagree with the router or that one row is reported twice. It has to be
    // an ASSERT, because the next statement reads result 0, and GoogleTest aborts the program on
    // an index outside the array. It also leaves the test at once, so after a failure in the first
    // pass the second route is not tried.
    ASSERT_EQ(failures.size(), 1);
    // The count alone could be met by an unrelated failure, so the text must name the moved route.
    // The message states the rule of the altered table, not the true one: for the first case it
    // has to contain "/api/v1/datasources must be signed-in", although the router rightly keeps
    // that route for administrators. The check looks for a part of the message, so text around it
    // may change, but rewording this phrase in the route check breaks the test.
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(pattern + " must be signed-in"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
