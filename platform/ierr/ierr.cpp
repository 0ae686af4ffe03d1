/*
 * Builds coded errors and finds them again in error chains. The constructors copy code and status
 * from a base or take fixed ones, and make a new node each time, so a result is not identical to
 * its base under Is(). Changing a detail likewise builds a replacement node, since existing nodes
 * are shared as const.
 */
#include "platform/ierr/ierr.h"

#include <cstdint>
#include <string>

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
  // base must not be null. An empty detail stays empty here, while coded() puts its fallback in.
  return std::make_shared<const QuendelError>(std::move(detail), base->Code, base->Status, std::move(cause));
}

namespace {

QErr coded(std::string detail, const char* fallback, const char* code, int status,
           std::initializer_list<vantri::Error> causes) {
  if (detail.empty()) detail = fallback;
  vantri::Error cause = causes.size() > 0 ? *causes.begin() : nullptr;
  return std::make_shared<const QuendelError>(std::move(detail), code, status, std::move(cause));
}

}  // namespace

QErr NewInvalidRequestError(std::string detail, std::initializer_list<vantri::Error> causes) {
  return coded(std::move(detail), "Invalid request", "INVALID_REQUEST", 400, causes);
}

QErr NewNotFoundError(std::string detail, std::initializer_list<vantri::Error> causes) {
  return coded(std::move(detail), "Resource not found", "NOT_FOUND", 404, causes);
}

QErr NewInternalServerError(std::string detail, std::initializer_list<vantri::Error> causes) {
  return coded(std::move(detail), "Internal server error", "INTERNAL_SERVER_ERROR", 500, causes);
}

vantri::Error NameSentID(const vantri::Error& err, std::string_view sent, uint64_t id) {
  auto q = std::dynamic_pointer_cast<const QuendelError>(err);
  // The cast looks at the outermost node alone: a QuendelError inside a text error is not
  // unwrapped, and err comes back as it was.
  if (!q || id <= static_cast<uint64_t>(INT64_MAX)) return err;
  const std::string wrapped = std::to_string(id);
  std::string detail = q->Detail;
  // The search resumes after the inserted text, so that text is not scanned again: with "-1" sent,
  // "item 18446744073709551615" becomes "item -1".
  for (size_t at = detail.find(wrapped); at != std::string::npos; at = detail.find(wrapped, at + sent.size()))
    detail.replace(at, wrapped.size(), sent);
  return std::make_shared<const QuendelError>(std::move(detail), q->Code, q->Status, q->Cause);
}

bool HasCode(const vantri::Error& err, std::string_view code) {
  auto q = AsQuendel(err);
  return q && q->Code == code;
}

}  // namespace vantri::ierr
