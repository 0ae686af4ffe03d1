#include "products/ostrel/nlq/respond.h"

#include "platform/ierr/ierr.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::nlq {

void ok(http::Context& c, Json data, int status, const std::string& message) {
  c.JSON(status, Json{{"code", 0}, {"message", message}, {"data", std::move(data)}, {"trace_id", util::NewUUID()}});
}

void fail(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Status},
                           {"message", q->Detail},
                           {"error_code", q->Code},
                           {"trace_id", util::NewUUID()}});
    return;
  }
  c.JSON(500, Json{{"code", 500}, {"message", ErrorText(err)}, {"trace_id", util::NewUUID()}});
}

void failInvalid(http::Context& c, const std::string& message) {
  fail(c, ierr::NewInvalidRequestError(message));
}

std::string badBody(const Error& err) {
  std::string text = ErrorText(err);
  if (auto q = ierr::AsQuendel(err)) text = q->Detail;
  return "请求体不合法: " + text;
}

}  // namespace vantri::ostrel::nlq
