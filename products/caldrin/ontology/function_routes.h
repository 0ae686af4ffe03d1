// The six "/ontology/functions" routes over the function service, with
// bodies of up to 2 MiB. Answers are {"code":0,"data":...}; failures
// {"code","error"} with the error's status (500 for an uncoded one).
//
//   GET    /ontology/functions              {functions, total}, by name
//   POST   /ontology/functions              create (administrators)
//   GET    /ontology/functions/:id          one; 404 "function not found"
//   PUT    /ontology/functions/:id          update (administrators)
//   DELETE /ontology/functions/:id          {deleted} (administrators)
//   POST   /ontology/functions/:name/test   {name, result} for {"args": {...}}
//
// Every expression of the program may call a stored function, so changes
// are for administrators; reading and testing for every signed-in caller.
#pragma once

#include <memory>

#include "platform/http/router.h"
#include "products/caldrin/ontology/functions.h"

namespace vantri::caldrin::ontology {

// `admin_gate` answers 403 and aborts unless the caller is an
// administrator; without one, changes are refused to everybody.
void RegisterFunctionRoutes(http::RouterGroup& g, std::shared_ptr<FunctionService> svc, http::Handler admin_gate);

}  // namespace vantri::caldrin::ontology
