/*
 * Builds the marketplace service out of the server's other services and registers its routes. The
 * service receives three callbacks along with them: one decides whether the caller may read a
 * source, one whether the caller is an administrator, and one whether a metric may be written. The
 * callbacks work out the caller from the context of each call, so one service serves all users.
 * The services must be set on the server before the build, since they are handed over at that
 * moment.
 */
#include "products/caldrin/server/marketplace_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/apps/apps.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/fusion/service.h"
#include "products/caldrin/notebook/notebook.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/server/metric_wiring.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

// A context without a caller is no administrator.
bool adminOf(const ctx::Context& c) {
  const auth::Caller* caller = currentCaller(c);
  return caller && caller->Admin;
}

// Each source as its own routes let the caller read it; kinds whose id
// does not read are left to the export's own answer.
marketplace::ReadCheck sourceReadCheck(const Server& s, semantic::AuthorizeObjectFunc object_read) {
  // The lambda holds the server by reference and looks up its services at each call, so the server
  // must outlive the marketplace service. An empty Status means the read is allowed.
  return [&s, object_read](const ctx::Context& c, const std::string& kind, const std::string& source_id) -> Status {
    const auth::Caller* caller = currentCaller(c);
    const std::string user = caller ? caller->UserID : std::string();
    auto id = text::ParseUint(text::TrimSpace(source_id));
    if (kind == "object") {
      if (!id || !object_read || !s.ontologySvc) return {};
      // The type is loaded before the permission is asked, because the refusal names it; a type
      // that is not there is passed over without a refusal.
      VT_TRY(auto detail, s.ontologySvc->GetObjectType(c, *id));
      if (!detail.object_type) return {};
      // object_read finds the user under semantic::CtxUserIDKey, so the id is put there on a
      // derived context first.
      VT_TRY(bool allowed, object_read(c.WithValue(std::string(semantic::CtxUserIDKey), user), *id));
      if (!allowed)
        return Fail(ierr::New(ierr::ErrAuthorization,
                              "无对象读取权限（ontology:" + detail.object_type->Name + ":read）"));
      return {};
    }
    if (kind == "app") {
      if (!id || !s.appsSvc) return {};
      // Only success or failure counts here: an application the caller cannot see fails the
      // lookup, and that error becomes the answer.
      VT_CHECK(s.appsSvc->GetVisibleApplication(c, user, *id));
      return {};
    }
    if (kind == "dashboard") {
      if (!id || !s.dashboardSvc) return {};
      return s.dashboardSvc->RequireDashboardAccess(c, *id, user, dashboardRoles(c), false);
    }
    if (kind == "notebook") {
      if (!s.notebookSvc) return {};
      // A notebook is looked up by its trimmed text id, so unlike the other kinds it does not need
      // id to have parsed.
      auto nb = s.notebookSvc->GetNotebook(c, std::string(text::TrimSpace(source_id)));
      if (!nb) return {};  // the export answers a missing notebook
      if (nb->Owner != user && !adminOf(c)) return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
      return {};
    }
    // Metric definitions are read by every signed-in caller, as the metric
    // routes let them; entity-resolution projects by their service's own
    // read (export).
    return {};
  };
}

}  // namespace

std::shared_ptr<marketplace::Service> BuildMarketplace(Server& s, semantic::AuthorizeObjectFunc object_read) {
  // MetricAccess is called once, at build time, and its result lives in the lambda for all later
  // checks.
  auto metric_write = [access = MetricAccess(s)](const ctx::Context& c, uint64_t type_id, const std::string& table,
                                                 uint64_t source) {
    return metric::AuthorizeEntityChange(c, access, type_id, table, source);
  };
  return std::make_shared<marketplace::Service>(marketplace::Deps{.DB = s.db,
                                                                  .Logger = s.logger,
                                                                  .Ontology = s.ontologySvc,
                                                                  .Metric = s.metricSvc,
                                                                  .Dashboard = s.dashboardSvc,
                                                                  .Apps = s.appsSvc,
                                                                  .Notebook = s.notebookSvc,
                                                                  .Fusion = s.fusionSvc,
                                                                  .CanRead = sourceReadCheck(s, std::move(object_read)),
                                                                  .IsAdmin = adminOf,
                                                                  .CanWriteMetric = std::move(metric_write)});
}

void RegisterMarketplaceWiring(http::RouterGroup& authed, std::shared_ptr<marketplace::Service> svc) {
  marketplace::RegisterMarketplaceRoutes(authed, std::move(svc));
}

}  // namespace vantri::caldrin::server
