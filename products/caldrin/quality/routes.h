// The HTTP routes of quality profiles, on the signed-in group:
//
//   GET    /quality/profiles              list (scope_type, scope_id)
//   POST   /quality/profiles              create
//   GET    /quality/profiles/:id          one, with effective weights, config and job name
//   PUT    /quality/profiles/:id          update
//   DELETE /quality/profiles/:id          delete
//   POST   /quality/profiles/:id/run      score now
//   GET    /quality/profiles/:id/scores   score history (limit)
//
// A dataset-scope profile belongs to its dataset's owner: to anyone else
// but administrators it answers as a missing profile, and the list leaves
// it out; a create over another's dataset answers as a missing dataset.
// Object-scope profiles are read by every signed-in user and created,
// changed, run and deleted by administrators (403 AUTHZ_ERROR otherwise).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "products/caldrin/quality/profile.h"

namespace vantri::caldrin::quality {

// Whether the request's caller may see what `owner_id` owns.
using OwnerCheck = std::function<bool(const http::Context&, const std::string& owner_id)>;

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<ProfileService> svc, OwnerCheck may_see);

}  // namespace vantri::caldrin::quality
