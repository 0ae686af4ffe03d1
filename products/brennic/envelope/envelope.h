// The answer envelope and the request readers of every brennic route.
//
//   auto id = envelope::parseUintID(c);                 // 400 "invalid id: x"
//   if (!id) return envelope::errorResponse(c, id.error());
//   envelope::okData(c, ToJson(rec), 201);              // {"code":0,"data":...}
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::http {
class Context;
using Handler = std::function<void(Context&)>;
}

namespace vantri::brennic::envelope {

// {"code":0,"data":data} with `status`.
void okData(http::Context& c, Json data, int status = 200);
// A QuendelError (the coded error itself) with its status and
// {"code","error"}; any other error 500 "INTERNAL_SERVER_ERROR".
void errorResponse(http::Context& c, const Error& err);
// A list result as {"code":0,"data":[ToJson(item)...]}, or its error.
template <class T>
void okList(http::Context& c, const Result<std::vector<T>>& r) {
  if (!r) return errorResponse(c, r.error());
  Json out = Json::array();
  for (const auto& item : *r) out.push_back(ToJson(item));
  okData(c, std::move(out));
}
// The signed-in caller's user ID; "anonymous" when none.
std::string currentUserID(const http::Context& c);
std::vector<std::string> currentRoles(const http::Context& c);
// The body's first JSON value (at most 1 MiB); 400 "invalid JSON body: ..."
// as an error otherwise.
Result<Json> decodeJSON(const http::Context& c);
// decodeJSON with every number kept as its decimal text (json::ParseExact),
// for bodies whose documents are stored.
Result<Json> decodeJSONExact(const http::Context& c);
// decodeJSON of an object whose keys must all be among `keys`; an unknown
// key is 400 "invalid JSON body: json: unknown field \"k\"".
Result<Json> decodeJSONStrict(const http::Context& c, std::initializer_list<std::string_view> keys);
// The path value "id" as an unsigned decimal; 400 "invalid id: ..." else.
Result<uint64_t> parseUintID(const http::Context& c);
// The path value `name` as a positive integer; 422 VALIDATION_ERROR
// "路径参数 <name> 缺失" or "路径参数 <name> 须为正整数，当前 <value>" else.
Result<uint64_t> parseUintPathParam(const http::Context& c, std::string_view name);
int64_t parseQueryInt(const http::Context& c, std::string_view key, int64_t def);
double parseQueryFloat(const http::Context& c, std::string_view key, double def);
// Typed readers of one member of a decoded body object: absent and null
// leave `out` untouched; a value of another type is 400 INVALID_REQUEST
// "invalid JSON body: json: cannot unmarshal <key>: want <type>".
Status readText(const Json& body, const char* key, std::optional<std::string>& out);
Status readBool(const Json& body, const char* key, std::optional<bool>& out);
Status readUint(const Json& body, const char* key, std::optional<uint64_t>& out);
Status readObject(const Json& body, const char* key, std::optional<Json>& out);
// RFC 3339 text.
Status readTime(const Json& body, const char* key, std::optional<Time>& out);
// Any value but null.
void readAny(const Json& body, const char* key, std::optional<Json>& out);
// 400 unless the body is an object.
Status wantObject(const Json& body, std::string_view record);

// The access-policy check of one route (resource, action), run before its
// handler; it aborts the request when it denies.
using GuardFactory = std::function<http::Handler(std::string resource, std::string action)>;
// `h` behind the check of (resource, action); `h` alone when `guard` is empty.
http::Handler Guarded(const GuardFactory& guard, std::string resource, std::string action, http::Handler h);
// The read filter of a record tied to an investigation entity (a map
// feature, a timeline event, a pattern hit): may the caller read the entity
// this id names? A blank id names none.
using EntityFilter = std::function<bool(http::Context&, const std::string& entity_id)>;

// {"id": id}, {"deleted": id}.
Json IDData(uint64_t id);
Json DeletedData(uint64_t id);

// A time as the query values and documents write it: RFC 3339, then a date
// and time joined by "T" or a blank without a zone, then a date alone (the
// forms without a zone read as UTC; a fraction of a second is accepted).
// None when no form reads.
std::optional<Time> ParseTimeText(std::string_view s);
// The query value read by ParseTimeText; the zero time when absent or
// unreadable.
Time parseTimeParam(const http::Context& c, std::string_view key);
// The text of a JSON body member ("" when absent); a non-text value fails.
Result<std::string> textMember(const Json& body, const char* key);

// 422 VALIDATION_ERROR "<field> 长度不能超过 <max> 个字符" when `value` has
// more than `max` characters (code points, as the databases count them).
Status checkTextLength(std::string_view field, std::string_view value, size_t max);
// The same against the declared size of `column` in T's table, the field
// named "<record> <column>"; a column of no declared size takes any text.
//   VT_CHECK(envelope::checkColumnLength<Task>("任务", "title", title));
template <class T>
Status checkColumnLength(std::string_view record, std::string_view column, std::string_view value) {
  const auto& table = db::TableOf<T>();
  const int i = table.Find(column);
  const int size = i < 0 ? 0 : table.Columns()[static_cast<size_t>(i)].options.size;
  if (size <= 0 || text::CodePointCount(value) <= static_cast<size_t>(size)) return {};
  return checkTextLength(std::string(record) + " " + std::string(column), value, static_cast<size_t>(size));
}

}  // namespace vantri::brennic::envelope
