// The trace identifier of a request, carried by its context; every record
// logged with that context gets the attribute trace_id.
//
//   auto c2 = log::WithTraceID(c, log::NewTraceID());
//   logger.Info(c2, "graph node created");   // ... trace_id=<uuid>
#pragma once

#include <string>

#include "platform/ctx/context.h"

namespace vantri::log {

// A context carrying `id`; `c` itself when id is empty.
ctx::Context WithTraceID(const ctx::Context& c, const std::string& id);
// The identifier of the context, or "" when it carries none.
std::string TraceID(const ctx::Context& c);
// A random (version 4) UUID in its 36-character text form.
std::string NewTraceID();

}  // namespace vantri::log
