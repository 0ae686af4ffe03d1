#include "platform/ierr/ierr.h"

namespace vantri::ierr {

std::string QuendelError::Error() const {
  std::string out = Code + ": " + Detail;
  if (Cause) out += " (caused by: " + Cause->Error() + ")";
  return out;
}

Json ToJson(const QuendelError& e) {
  Json j = Json::object();
  j["detail"] = e.Detail;
  j["code"] = e.Code;
  j["status"] = e.Status;
  return j;
}

QErr New(const QErr& base, std::string detail, vantri::Error cause) {
  return std::make_shared<const QuendelError>(std::move(detail), base->Code, base->Status, std::move(cause));
}

QErr NewInvalidRequestError(std::string detail, std::initializer_list<vantri::Error> causes) {
  if (detail.empty()) detail = "Invalid request";
  vantri::Error cause = causes.size() > 0 ? *causes.begin() : nullptr;
  return std::make_shared<const QuendelError>(std::move(detail), "INVALID_REQUEST", 400, std::move(cause));
}

bool HasCode(const vantri::Error& err, std::string_view code) {
  auto q = AsQuendel(err);
  return q && q->Code == code;
}

}  // namespace vantri::ierr
