// The envelope of the question-answering handlers: {"code":0,"message",
// "data","trace_id"} on success; a QuendelError (the error itself, not one
// it wraps) with its status, {"code":status,"message":detail,"error_code"};
// any other error 500 {"code":500,"message"}. trace_id is a fresh UUID.
#pragma once

#include <string>

#include "platform/http/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::nlq {

void ok(http::Context& c, Json data, int status = 200, const std::string& message = "ok");
void fail(http::Context& c, const Error& err);
// 400 INVALID_REQUEST with `message`.
void failInvalid(http::Context& c, const std::string& message);
// "请求体不合法: " and the decoder's text.
std::string badBody(const Error& err);

}  // namespace vantri::ostrel::nlq
