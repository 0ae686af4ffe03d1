/*
 * Builds the JSON bodies that handlers answer with and reads typed values out of requests. Success
 * bodies carry code 0 and the data, while failures pass through fail, which takes the HTTP status
 * and code from the error; both kinds end with the request id kept in the context. The paging and
 * time readers fall back quietly on bad input, whereas the query id and body readers return an
 * error. A body goes through decodeJSON first, which guarantees an object, and the member readers
 * then pick out fields, leaving the target untouched when a key is absent or null.
 */
#include "products/dorvane/envelope/envelope.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace vantri::dorvane::envelope {

std::string requestIDFromContext(const http::Context& c) { return c.GetString("request_id"); }

void okStatus(http::Context& c, int status, Json data) {
  c.JSON(status,
         Json{{"code", 0}, {"data", std::move(data)}, {"message", "ok"}, {"request_id", requestIDFromContext(c)}});
}

// data_json is copied in as it stands, so it must already be one complete JSON value; anything
// else breaks the whole body. The result has the same four members as okStatus, without building a
// document first.
void okText(http::Context& c, int status, std::string_view data_json) {
  std::string out;
  // The fixed text takes 47 characters, which leaves 33 for the quoted request id. A longer id
  // only costs another allocation.
  out.reserve(data_json.size() + 80);
  out += R"({"code":0,"data":)";
  out += data_json;
  out += R"(,"message":"ok","request_id":)";
  json::AppendString(out, requestIDFromContext(c));
  out += '}';
  c.Data(status, http::kContentTypeJSON, std::move(out));
}

void okPage(http::Context& c, Json items, int64_t total, int page, int page_size) {
  ok(c, Json{{"items", std::move(items)}, {"page", page}, {"page_size", page_size}, {"total", total}});
}

// For each listed status the code is the status times 100 plus 1, so 404 gives 40401. Any other
// status, 500 included, gives 50001.
int statusToCode(int status) {
  switch (status) {
    case 400: return 40001;
    case 401: return 40101;
    case 403: return 40301;
    case 404: return 40401;
    case 409: return 40901;
    case 422: return 42201;
    case 429: return 42901;
    default: return 50001;
  }
}

// Returns Json because the code may be a string or a number: the three names tested first are sent
// as they are. Other names are looked up in the table before the status is considered, so
// VALIDATION_ERROR gives 40002 even with status 400, where statusToCode alone would say 40001.
Json codeForError(const ierr::QuendelError& e) {
  if (e.Code == "VERIFY_SIGNER_NOT_TRUSTED" || e.Code == "BUNDLE_INVALID" || e.Code == "ARTIFACT_CONFLICT")
    return e.Code;
  static const std::pair<std::string_view, int> kByName[] = {
      {"BAD_REQUEST", 40001},       {"INVALID_REQUEST", 40001}, {"VALIDATION_ERROR", 40002},
      {"AUTH_ERROR", 40101},        {"UNAUTHORIZED", 40101},    {"AUTH_CHECK_FAILED", 40101},
      {"FORBIDDEN", 40301},         {"AUTHZ_ERROR", 40301},     {"NOT_FOUND", 40401},
      {"DATA_SOURCE_NOT_FOUND", 40401}, {"DUPLICATE_ENTRY", 40901}, {"RATE_LIMIT_EXCEEDED", 42901},
  };
  for (const auto& [name, code] : kByName)
    if (e.Code == name) return code;
  return statusToCode(e.Status);
}

// A QuendelError supplies its own status, code and detail. Every other error type becomes a 500
// with code 50001 and its text as the message.
void fail(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", codeForError(*q)}, {"message", q->Detail}, {"request_id", requestIDFromContext(c)}});
    return;
  }
  c.JSON(500, Json{{"code", 50001}, {"message", ErrorText(err)}, {"request_id", requestIDFromContext(c)}});
}

std::pair<int, int> parsePage(const http::Context& c) {
  auto read = [&](const char* key, int fallback) {
    auto v = text::ParseInt(c.Query(key));
    // The upper bound keeps the cast to int exact. Values outside the range take the fallback
    // before the cap applies: page_size=500 becomes 100, but page_size=2000000000 becomes 20, as
    // does 0.
    return v && *v >= 1 && *v <= 1'000'000'000 ? static_cast<int>(*v) : fallback;
  };
  return {read("page", 1), std::min(read("page_size", 20), 100)};
}

// A malformed timestamp reads the same as a missing one, so the caller sees an open end of the
// range and no error.
std::pair<std::optional<Time>, std::optional<Time>> parseTimeRange(const http::Context& c) {
  auto read = [&](const char* key) -> std::optional<Time> {
    const std::string v = c.Query(key);
    if (v.empty()) return std::nullopt;
    auto t = text::ParseRFC3339(v);
    return t ? std::optional<Time>(*t) : std::nullopt;
  };
  return {read("from"), read("to")};
}

// Zero is the result for a missing or blank parameter, which is why an explicit 0 is rejected:
// callers can take 0 to mean that no id was given.
Result<uint64_t> parseQueryID(const http::Context& c, std::string_view name) {
  const std::string v(text::TrimSpace(c.Query(name)));
  if (v.empty()) return uint64_t{0};
  auto n = text::ParseUint(v);
  if (!n || *n == 0) return Fail(ierr::NewInvalidRequestError(fmt::format("invalid {}: {}", name, v)));
  return *n;
}

// Unlike parseQueryID, this lets 0 through and gives nullopt for text that is no unsigned number.
std::optional<uint64_t> parseUintParam(const http::Context& c, std::string_view name) {
  return text::ParseUint(c.Param(name));
}

// Trimming only decides whether the value is blank; a value that is kept comes back with its
// surrounding spaces.
std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(text::TrimUnicodeSpace(value).empty() ? fallback : value);
}

std::string currentUserID(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an entry
  // stored as anything but std::string counts as absent.
  if (const auto* s = v ? std::any_cast<std::string>(v) : nullptr) return *s;
  return "anonymous";
}

std::string currentUsername(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUsername);
  if (const auto* s = v ? std::any_cast<std::string>(v) : nullptr) return *s;
  return "";
}

Result<Json> decodeJSON(const http::Context& c) {
  auto j = c.BodyJson();
  if (!j) {
    // No document at all (within the size limit) reads as the end of input.
    if (c.Body().size() <= http::kDefaultBodyLimit && text::TrimSpace(c.Body()).empty())
      return Fail(ierr::NewInvalidRequestError("invalid JSON body: EOF"));
    auto q = ierr::AsQuendel(j.error());
    // The detail of such an error is passed on without the usual prefix; the line below adds the
    // prefix for all other errors.
    if (q && q->Code == "INVALID_REQUEST") return Fail(ierr::NewInvalidRequestError(q->Detail));
    return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(j.error())));
  }
  // Arrays, numbers and a bare null parse correctly but stop here, so the member readers can rely
  // on having an object.
  if (!j->is_object()) return Fail(ierr::NewInvalidRequestError("invalid JSON body: expected a JSON object"));
  return j;
}

Result<Json> decodeExactJSON(const http::Context& c) {
  // Runs first for its checks and error messages; its document is dropped and the raw body is
  // parsed a second time below.
  VT_CHECK(decodeJSON(c));
  auto exact = json::ParseExact(c.Body(), true);
  if (!exact) return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(exact.error())));
  return exact;
}

namespace {
Error wrongType(const char* key, const char* want) {
  return ierr::NewInvalidRequestError(fmt::format("invalid JSON body: \"{}\" must be {}", key, want));
}
}  // namespace

Status objectMember(const Json& obj, const char* key, std::optional<Json>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(wrongType(key, "an object"));
  out = *it;
  return {};
}

Status member(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(wrongType(key, "a string"));
  out = it->get<std::string>();
  return {};
}

Status member(const Json& obj, const char* key, uint64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Negative numbers and fractions fail this test, and so does 1.0, which is held as a
  // floating-point value.
  if (!it->is_number_unsigned()) return Fail(wrongType(key, "an unsigned integer"));
  out = it->get<uint64_t>();
  return {};
}

Status member(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Non-negative integers in a parsed document are held as unsigned, so they need the upper check:
  // 9223372036854775807 passes, while one more would wrap to a negative number and is refused.
  // Negative values skip the comparison.
  if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX)) {
    out = it->get<int64_t>();
    return {};
  }
  return Fail(wrongType(key, "an integer"));
}

Status member(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Only true and false pass; 0, 1 and the string "true" are refused.
  if (!it->is_boolean()) return Fail(wrongType(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

}  // namespace vantri::dorvane::envelope
