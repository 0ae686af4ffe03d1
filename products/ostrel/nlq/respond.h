// Request helpers of the question-answering routes; their answers are the
// domain envelope (products/ostrel/envelope).
#pragma once

#include <string>

#include "platform/ierr/error.h"
#include "products/ostrel/envelope/envelope.h"

namespace vantri::ostrel::nlq {

// "请求体不合法: " and the decoder's text.
std::string badBody(const Error& err);

}  // namespace vantri::ostrel::nlq
