// The HTTP routes of sync targets, mounted on the signed-in group:
//
//   GET    /sync/targets              list (dataset_id, limit, offset)
//   POST   /sync/targets              create            admin gate
//   GET    /sync/targets/:id          one, with its parsed source and field map
//   PUT    /sync/targets/:id          update            admin gate
//   DELETE /sync/targets/:id          delete            admin gate
//   POST   /sync/targets/:id/run      run now           admin gate
//   GET    /sync/targets/:id/runs     run history (limit, offset)
#pragma once

#include <functional>
#include <memory>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/caldrin/sync/service.h"

namespace vantri::caldrin::sync {

// The guard of the administrator routes: a middleware that answers 403 and
// aborts the request unless the caller is an administrator. Without one
// (an empty function) those routes refuse everybody.
using AdminGate = http::Handler;

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<SyncService> svc, AdminGate admin_gate);

}  // namespace vantri::caldrin::sync
