// The task routes of a product's API group:
//   GET  /tasks              list (query: status, limit, offset)
//   GET  /tasks/:id          read one
//   POST /tasks/:id/cancel   cancel
// Answers are {"code": 0, "data": ...}; failures {"code": <code>, "error":
// <detail>} with the error's status. A user sees and cancels only the tasks
// they created; holders of the role "admin" see and cancel all of the
// product's tasks. The caller is the one the authentication middleware
// admitted (auth::kCallerKey): the stored user, or the service token.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "platform/task/manager.h"

namespace vantri::task {

void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Manager> manager);

}  // namespace vantri::task
