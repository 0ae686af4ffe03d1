/*
 * Writes an audit entry as JSON from one list of keys, then puts its details in key order;
 * WriteFields runs first and may drop action_details, so ToJson looks the key up before sorting
 * it.
 */
#include "platform/domain/audit.h"

#include <algorithm>

#include "platform/domain/record_json.h"

namespace vantri::domain {

using detail::Key;
using detail::KeyOmitEmpty;

namespace {

const auto kAuditLogResponse = std::tuple{
    Key("id", &AuditLogResponse::ID),
    Key("user_id", &AuditLogResponse::UserID),
    Key("timestamp", &AuditLogResponse::Timestamp),
    Key("event_type", &AuditLogResponse::EventType),
    KeyOmitEmpty("action_details", &AuditLogResponse::ActionDetails),
    Key("result", &AuditLogResponse::Result),
    KeyOmitEmpty("ref_type", &AuditLogResponse::RefType),
    KeyOmitEmpty("ref_id", &AuditLogResponse::RefID),
    KeyOmitEmpty("step_type", &AuditLogResponse::StepType),
};

// The details are a map: members in ascending byte order at every level.
Json SortedKeys(const Json& v) {
  // Elements keep their places; just the objects inside them are reordered.
  if (v.is_array()) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(SortedKeys(x));
    return a;
  }
  if (!v.is_object()) return v;
  std::vector<const std::string*> keys;
  for (const auto& [k, x] : v.items()) keys.push_back(&k);
  // Compares bytes, so "Z" comes before "a".
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  // Json writes members in insertion order, so filling o from the sorted keys fixes the output
  // order.
  Json o = Json::object();
  for (const std::string* k : keys) o[*k] = SortedKeys(v.at(*k));
  return o;
}

}  // namespace

Json ToJson(const AuditLogResponse& r) {
  Json j = detail::WriteFields(r, kAuditLogResponse);
  if (auto it = j.find("action_details"); it != j.end()) *it = SortedKeys(*it);
  return j;
}

}  // namespace vantri::domain
