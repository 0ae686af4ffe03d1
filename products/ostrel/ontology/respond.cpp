/*
 * Serialises the answer envelope and sends it through one writer, so content type and body form
 * are set in a single place; a body that fails to decode goes through badBody and then fail.
 */
#include "products/ostrel/ontology/respond.h"

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::ontology {

namespace {

void write(http::Context& c, int status, Json body) {
  c.Data(status, "application/json; charset=utf-8", json::Write(body));
}

}  // namespace

void ok(http::Context& c, Json data) {
  write(c, 200, Json{{"code", 0}, {"data", std::move(data)}, {"message", "ok"}, {"trace_id", util::NewUUID()}});
}

void fail(http::Context& c, const Error& err) {
  if (auto q = ierr::AsQuendel(err)) {
    write(c, q->Status,
          Json{{"code", q->Status}, {"error_code", q->Code}, {"message", q->Detail}, {"trace_id", util::NewUUID()}});
    // Ends the coded case here; without it the 500 answer below would be written as well.
    return;
  }
  write(c, 500, Json{{"code", 500}, {"message", ErrorText(err)}, {"trace_id", util::NewUUID()}});
}

Error badBody(const Error& decode_error) {
  std::string text = ErrorText(decode_error);
  // A coded error gives its bare Detail, so the prefix is followed by the reason alone.
  if (auto q = ierr::AsQuendel(decode_error)) text = q->Detail;
  return ierr::NewInvalidRequestError("请求体不合法: " + text);
}

std::optional<uint64_t> parseID(const std::string& text) { return text::ParseUint(text); }

}  // namespace vantri::ostrel::ontology
