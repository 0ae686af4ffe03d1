// The answers and bodies of caldrin's dataset, sync and quality routes:
//
//   success  200 {"code":0,"data":...}
//   coded    the error's status {"code":<code>,"error":<detail>}
//   other    500 {"code":"INTERNAL_SERVER_ERROR","error":<error text>}
//
// Bodies of these routes are read through a 2 MiB limit (kBodyLimit, set on
// the group by the caller); a body that does not decode is 400
// INVALID_REQUEST "invalid JSON body: " and the decoder's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::envelope {

inline constexpr size_t kBodyLimit = size_t{2} << 20;

void Ok(http::Context& c, Json data);
void Fail(http::Context& c, const Error& err);
// The decoded JSON body, or the INVALID_REQUEST error above.
Result<Json> DecodeBody(const http::Context& c);
// The request's user_id, or `fallback` when missing or empty.
std::string ActingUser(const http::Context& c, const std::string& fallback = "anonymous");
// A decimal integer query value; absent or unreadable text reads as 0.
int64_t QueryInt(const http::Context& c, std::string_view key);
// An object body whose members are read one by one: a missing or null key
// is absent; a member of another JSON type is 400 INVALID_REQUEST "invalid
// JSON body: json: cannot unmarshal <key>: want <what>" (Mismatch).
class Body {
 public:
  // The decoded body; not an object: 400 INVALID_REQUEST.
  static Result<Body> Read(const http::Context& c);
  // As Read, also keeping the body with its numbers as written for Raw
  // and Written; members are read from the decoded body.
  static Result<Body> ReadExact(const http::Context& c);
  // The body with its numbers as written, members and all; null reads as
  // an empty object.
  static Result<Body> ReadAsWritten(const http::Context& c);
  // A decoded value; not an object: 400 INVALID_REQUEST.
  static Result<Body> Of(Json j);
  // The refusal of a member of another JSON type than `want`.
  static Error Mismatch(std::string_view key, std::string_view want);

  Result<std::optional<std::string>> Optional(const char* key) const;
  // Absent reads as empty.
  Result<std::string> Text(const char* key) const;
  Result<std::optional<bool>> Bool(const char* key) const;
  // An integer written as one (12, not 12.0) in the int64 range.
  Result<std::optional<int64_t>> Signed(const char* key) const;
  // A number whose value is an integer in the int64 range (12, 12.0, 1.2e1).
  Result<std::optional<int64_t>> Integral(const char* key) const;
  // A non-negative integer written as one in the uint64 range.
  Result<std::optional<uint64_t>> Unsigned(const char* key) const;
  Result<std::optional<std::vector<std::string>>> Strings(const char* key) const;
  // The members of an object member.
  Result<std::optional<Body>> Object(const char* key) const;
  // The member's value; absent or null gives none.
  std::optional<Json> Value(const char* key) const;
  // The member as written (as decoded for a body read without its
  // numbers as written); absent or null gives none.
  std::optional<Json> Raw(const char* key) const;
  // The whole body as written.
  const Json& Written() const { return written_ ? *written_ : j_; }

 private:
  explicit Body(Json j) : j_(std::move(j)) {}
  const Json* find(const char* key) const;
  Json j_;
  std::optional<Json> written_;  // when members are read from the decoded body
};

// The path parameter `name` as an unsigned decimal; 400 INVALID_REQUEST
// "missing path parameter <name>" when empty, "invalid number: <text>" when
// it is not one.
Result<uint64_t> PathID(const http::Context& c, std::string_view name);

// The records as a JSON list, each through its ToJson.
template <class T>
Json List(const std::vector<T>& recs) {
  Json out = Json::array();
  for (const auto& r : recs) out.push_back(ToJson(r));
  return out;
}

}  // namespace vantri::caldrin::envelope
