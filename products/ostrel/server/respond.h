// Answer helpers of the handler files: the 400 refusal and the JSON body
// bound into a request record.
//
//   auto req = bindBody<domain::UserCreate>(c);
//   if (!req) return;  // 400 "invalid request body" already written
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/context.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

// The request value under which the authentication middleware keeps the
// admitted caller (std::shared_ptr<const auth::Caller>).
inline constexpr std::string_view kCallerKey = "caller";

// Writes 400 with code "INVALID_REQUEST" and `message` as the error.
void invalidRequest(http::Context& c, std::string message);

// The body bound into T; on failure the 400 "invalid request body" is
// written and none returned.
template <class T>
std::optional<T> bindBody(http::Context& c) {
  auto req = c.BindJson<T>();
  if (!req) {
    invalidRequest(c, "invalid request body");
    return std::nullopt;
  }
  return std::move(*req);
}

}  // namespace vantri::ostrel::server
