#include "platform/log/trace.h"

#include "platform/util/uuid.h"

namespace vantri::log {

ctx::Context WithTraceID(const ctx::Context& c, const std::string& id) {
  if (id.empty()) return c;
  return c.WithValue(std::string(ctx::kTraceID), id);
}

std::string TraceID(const ctx::Context& c) { return c.StringValue(ctx::kTraceID); }

std::string NewTraceID() { return util::NewUUID(); }

}  // namespace vantri::log
