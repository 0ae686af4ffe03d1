/*
 * Turns a body-decoding error into the refusal text, preferring a structured error's Detail over
 * ErrorText.
 */
#include "products/ostrel/nlq/respond.h"

#include "platform/ierr/ierr.h"

namespace vantri::ostrel::nlq {

std::string badBody(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return "请求体不合法: " + (q ? q->Detail : ErrorText(err));
}

}  // namespace vantri::ostrel::nlq
