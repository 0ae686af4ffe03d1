/*
 * Builds the INVALID_REQUEST errors that the record templates return when JSON does not fit a
 * record.
 */
#include "platform/domain/record_json.h"

#include "platform/ierr/ierr.h"

namespace vantri::domain::detail {

namespace {

// Numbers are shown as written ("1.5", "-3"); other values by their kind.
std::string What(const Json& v) {
  if (v.is_number()) return json::Write(v);
  return v.type_name();
}

}  // namespace

Error TypeError(std::string_view path, std::string_view want, const Json& got) {
  std::string detail;
  if (!path.empty()) detail.append(path).append(": ");
  detail.append("expected ").append(want).append(", got ").append(What(got));
  return ierr::NewInvalidRequestError(std::move(detail));
}

// Each level puts its own key in front: "port: expected an integer, got string" under
// connection_config becomes "connection_config.port: expected an integer, got string".
Error Nested(std::string_view path, const Error& err) {
  auto q = ierr::AsQuendel(err);
  // Other errors pass through unchanged, keeping their code.
  if (!q || q->Code != ierr::ErrInvalidRequest->Code) return err;
  return ierr::NewInvalidRequestError(std::string(path) + "." + q->Detail);
}

Error Missing(std::string_view key) { return ierr::NewInvalidRequestError(std::string(key) + " is required"); }

Error ReadFailure(const char* what) { return ierr::NewInvalidRequestError(std::string("invalid JSON value: ") + what); }

}  // namespace vantri::domain::detail
