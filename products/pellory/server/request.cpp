#include "products/pellory/server/request.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "platform/ierr/ierr.h"

namespace vantri::pellory::server {

namespace {
std::string formatTime(std::time_t secs, bool local, const char* form) {
  std::tm tm{};
  if (local)
    localtime_r(&secs, &tm);
  else
    gmtime_r(&secs, &tm);
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, form, &tm);
  return std::string(buf, n);
}
}  // namespace

std::string localNow(const char* form) { return formatTime(std::time(nullptr), true, form); }

std::string utcFormat(Time t, const char* form) {
  return formatTime(std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t)), false,
                    form);
}

Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? Json(nullptr) : Json(v); }

std::string joinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

Error codedError(const char* code, int status, std::string detail, Error cause) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}

Error internalError(std::string detail, Error cause) {
  return codedError("INTERNAL_SERVER_ERROR", 500, std::move(detail), std::move(cause));
}

fieldReader::fieldReader(const Json& body) : body_(body) {
  if (!body_.is_object() && !body_.is_null())
    err_ = ierr::NewInvalidRequestError("invalid JSON body: the body must be a JSON object");
}

const Json* fieldReader::find(std::string_view key) {
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(key);
  if (it == body_.end() || it->is_null()) return nullptr;
  return &*it;
}

void fieldReader::fail(std::string_view key, std::string_view want) {
  if (!err_)
    err_ = ierr::NewInvalidRequestError("invalid JSON body: field \"" + std::string(key) + "\" must be " +
                                        std::string(want));
}

std::string fieldReader::Text(std::string_view key) {
  const Json* v = find(key);
  if (!v) return {};
  if (!v->is_string()) {
    fail(key, "a string");
    return {};
  }
  return v->get<std::string>();
}

std::int64_t fieldReader::Int(std::string_view key) {
  const Json* v = find(key);
  if (!v) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
      fail(key, "an integer within 64 bits");
      return 0;
    }
    return v->get<std::int64_t>();
  }
  fail(key, "an integer");
  return 0;
}

double fieldReader::Number(std::string_view key) {
  const Json* v = find(key);
  if (!v) return 0;
  if (!v->is_number()) {
    fail(key, "a number");
    return 0;
  }
  return v->get<double>();
}

bool fieldReader::Bool(std::string_view key) {
  const Json* v = find(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail(key, "a boolean");
    return false;
  }
  return v->get<bool>();
}

const Json* fieldReader::Object(std::string_view key) {
  const Json* v = find(key);
  if (v && !v->is_object()) {
    fail(key, "an object");
    return nullptr;
  }
  return v;
}

}  // namespace vantri::pellory::server
