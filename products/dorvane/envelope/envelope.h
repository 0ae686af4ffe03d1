// The delivery server's envelope and request helpers, shared by the server
// and every domain package that registers routes.
//
//   ok(c, data);                        // 200 {"code":0,"data","message":"ok","request_id"}
//   okStatus(c, 201, data);
//   okPage(c, items, total, page, size);
//   return fail(c, err);                // {"code","message","request_id"} with the error's status
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::dorvane::envelope {

std::string requestIDFromContext(const http::Context& c);
void okStatus(http::Context& c, int status, Json data);
inline void ok(http::Context& c, Json data) { okStatus(c, 200, std::move(data)); }
// As okStatus for data already written as JSON text (a hot route's answer
// written without building a document): the same bytes.
void okText(http::Context& c, int status, std::string_view data_json);
void okPage(http::Context& c, Json items, int64_t total, int page, int page_size);
// A coded error itself: its status, codeForError and Detail; any other
// error (a coded one wrapped included): 500, 50001 and its whole text.
void fail(http::Context& c, const Error& err);

int statusToCode(int status);
// A number, or the error's code text for the three bundle and artifact
// errors.
Json codeForError(const ierr::QuendelError& e);

// "page" (default 1) and "page_size" (default 20, at most 100).
std::pair<int, int> parsePage(const http::Context& c);
// "from" and "to" as RFC 3339; unreadable values are dropped.
std::pair<std::optional<Time>, std::optional<Time>> parseTimeRange(const http::Context& c);
// 0 when absent or blank; else a positive decimal, or 400 "invalid <name>: <value>".
Result<uint64_t> parseQueryID(const http::Context& c, std::string_view name);
// A positive... any unsigned decimal path value; none otherwise.
std::optional<uint64_t> parseUintParam(const http::Context& c, std::string_view name);

// The value when it holds a non-blank character, else the fallback.
std::string defaultString(std::string_view value, std::string_view fallback);
// The decimal text of v (reference ids of audit events).
inline std::string strconvUint(uint64_t v) { return std::to_string(v); }
// The current time, UTC.
inline Time nowUTC() { return text::Now(); }

std::string currentUserID(const http::Context& c);    // "anonymous" when none
std::string currentUsername(const http::Context& c);  // "" when none

// The body (at most 1 MiB) as JSON; 400 "invalid JSON body: ..." otherwise.
Result<Json> decodeJSON(const http::Context& c);
// The same body with its numbers as written (json::ParseExact), for raw
// members kept verbatim.
Result<Json> decodeExactJSON(const http::Context& c);

// Reads a member of a JSON object: absent or null leaves out unchanged;
// another type is a 400 with the decoder's text.
Status member(const Json& obj, const char* key, std::string& out);
Status member(const Json& obj, const char* key, uint64_t& out);
Status member(const Json& obj, const char* key, int64_t& out);
Status member(const Json& obj, const char* key, bool& out);
// An object member: absent or null leaves out unchanged; another type is a
// 400 with the decoder's text.
Status objectMember(const Json& obj, const char* key, std::optional<Json>& out);
// The same for a member that may be left out: set only when present and
// not null.
template <class T>
Status member(const Json& obj, const char* key, std::optional<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  T v{};
  VT_CHECK(member(obj, key, v));
  out = std::move(v);
  return {};
}

// A guarded route of a domain package: the server mounts it behind its
// permission check and lists it in the API document.
struct Route {
  std::string Method, Path, Perm;
  std::function<void(http::Context&)> Handle;
};

// The server's audit hook (event type, reference id, result, details);
// it never fails the request.
using AuditFunc = std::function<void(http::Context& c, const std::string& event_type, const std::string& ref_id,
                                     const std::string& result, const Json& details)>;

}  // namespace vantri::dorvane::envelope
