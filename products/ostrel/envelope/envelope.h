// The answers of ostrel's domain routes (knowledge, ontology, security,
// charts, workflows and the rest):
//
//   success  200 (201 for creations) {"code":0,"data":...,"message":"ok","trace_id":...}
//   coded    the error's status      {"code":<status>,"error_code":<code>,"message":<detail>,"trace_id":...}
//   other    500                     {"code":500,"message":<error text>,"trace_id":...}
//
// The keys are written in alphabetical order. trace_id is a fresh random
// UUID per answer, tied to no request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::envelope {

// 200 with message "ok".
void Ok(http::Context& c, Json data);
// The same answer for data given as its compact JSON text (json::Write).
void OkWritten(http::Context& c, std::string_view data_json);
// 200 with the route's own message ("deleted", "cancelled").
void Ok(http::Context& c, Json data, std::string_view message);
// 201 with message "created".
void Created(http::Context& c, Json data);
// A QuendelError (the error itself, not one wrapped in another) answers
// with its own status and code; anything else 500.
void Fail(http::Context& c, const Error& err);
// 400 INVALID_REQUEST with `detail` as the message.
void InvalidRequest(http::Context& c, std::string detail);

// The other form, of the schema-inference, evidence-answer and entity
// routes: 200 {"code":0,"data":...}.
void DataOk(http::Context& c, Json data);
// A QuendelError answers its own status with {"code":<code>,"error":<detail>};
// anything else 500 {"code":"INTERNAL_SERVER_ERROR","error":<text>}.
void CodeError(http::Context& c, const Error& err);

// The body decoded into T; on failure 400 INVALID_REQUEST "请求体不合法: "
// and the decoder's message is written and none returned.
template <class T>
std::optional<T> BindBody(http::Context& c) {
  auto req = c.BindJson<T>();
  if (!req) {
    InvalidRequest(c, "请求体不合法: " + req.error()->Error());
    return std::nullopt;
  }
  return std::move(*req);
}

}  // namespace vantri::ostrel::envelope
