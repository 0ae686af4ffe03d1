// The thirteen "/metrics" routes of the metrics layer: definitions,
// entities with their dimensions and measures, the catalogue and the
// metric query, which always runs as the signed-in caller.
//
//   metric::RegisterRoutes(authed, svc, {.IsAdmin = is_admin, .TypeWrite = type_write, .Types = types});
//
// Reads are open to every signed-in caller. Changes need the administrator
// or the caller's write right on the entity's object type; a permanent
// delete, and an entity that reads another table or data source than its
// object type, need the administrator.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/semantic/mapper.h"

namespace vantri::caldrin::metric {

struct RouteAccess {
  // Whether the caller of `c` is the administrator.
  std::function<bool(const ctx::Context& c)> IsAdmin{};
  // The caller's write right on the object type of that name: nothing, or
  // the 403 refusal.
  std::function<Status(const ctx::Context& c, const std::string& type_name)> TypeWrite{};
  std::shared_ptr<semantic::ObjectTypeLoader> Types{};
};

// Whether the caller of `c` may change metric records of an entity over
// that object type, base table and data source (blank and 0: the object
// type's own): the administrator; otherwise the type's write right, and
// 403 "需要 admin 权限" when the table or data source is not the type's.
// A missing object type is 404 "object type %d not found".
Status AuthorizeEntityChange(const ctx::Context& c, const RouteAccess& access, uint64_t object_type_id,
                             std::string_view base_table, uint64_t data_source_id);

// The routes on `g` (1 MiB bodies); fixed paths come before "/metrics/:id".
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<MetricService> svc, RouteAccess access);

}  // namespace vantri::caldrin::metric
