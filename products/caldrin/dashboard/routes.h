// The eighteen "/charts" and "/dashboards" routes over the chart and
// dashboard service.
//
//   dashboard::RegisterRoutes(authed, svc, [](const ctx::Context& c) { return is_admin(c); });
//
// Who may do what: chart definitions are listed, created, previewed and
// read by every signed-in caller; a chart is changed or deleted by whoever
// may write every dashboard holding it (anyone while it sits on none); its
// data is read by whoever may read one of its dashboards (anyone while it
// sits on none); it is placed by whoever may change it. A dashboard and its shares are read by its owner and those
// it is shared with; it is changed, deleted, laid out, shared and unshared
// by its owner. Administrators (`admin`) pass every check. A refusal answers
// as the missing record does (404). Chart data and previews always run as
// the caller, whatever user_id the body names.
#pragma once

#include <functional>
#include <memory>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "products/caldrin/dashboard/dashboard.h"

namespace vantri::caldrin::dashboard {

// Whether the caller of the context is the program's administrator.
using AdminCheck = std::function<bool(const ctx::Context& c)>;

// The routes on `g` (1 MiB bodies); without an admin check nobody is an
// administrator.
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<DashboardService> svc, AdminCheck admin = {});

}  // namespace vantri::caldrin::dashboard
