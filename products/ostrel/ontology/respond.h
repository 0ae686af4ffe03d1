// The answer envelope of ostrel's domain packages (ontology, security and
// the others): {"code":0,"data","message":"ok","trace_id"} on success; a
// coded error with its status and {"code":<status>,"error_code","message",
// "trace_id"}; any other error 500 {"code":500,"message","trace_id"}. Keys
// of the envelope come out in alphabetical order, those of data as built;
// trace_id is fresh for every answer.
//
//   auto req = ontology::bindBody<objectTypeRequest>(c);
//   if (!req) return;                  // 400 "请求体不合法: ..." written
//   auto out = svc.Get(c, id);
//   out ? ontology::ok(c, ToJson(*out)) : ontology::fail(c, out.error());
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/http/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::ontology {

void ok(http::Context& c, Json data);
void fail(http::Context& c, const Error& err);

// The 400 INVALID_REQUEST error of a body that does not decode.
Error badBody(const Error& decode_error);

// The body bound into T; on failure the 400 answer is written and none
// returned.
template <class T>
std::optional<T> bindBody(http::Context& c) {
  auto req = c.BindJson<T>();
  if (!req) {
    fail(c, badBody(req.error()));
    return std::nullopt;
  }
  return std::move(*req);
}

// A path value read as an unsigned decimal 64-bit integer.
std::optional<uint64_t> parseID(const std::string& text);

}  // namespace vantri::ostrel::ontology
