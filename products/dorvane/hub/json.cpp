#include "products/dorvane/hub/json.h"

#include "platform/text/text.h"

namespace vantri::dorvane::hub {

JSON JSON::From(const Json& v) {
  JSON out;
  if (!v.is_null()) out.raw_ = json::Write(v);
  return out;
}

Result<JSON> JSON::Parse(std::string_view text) {
  if (text::TrimSpace(text).empty()) return JSON{};
  // The whole text must be one document; numbers keep their digits.
  VT_CHECK(json::Parse(text));
  VT_TRY(auto v, json::ParseExact(text));
  JSON out;
  out.raw_ = v.is_null() ? std::string("null") : json::Write(v);
  return out;
}

Json JSON::Value() const {
  if (Empty()) return nullptr;
  auto v = json::ParseExact(raw_);
  return v ? *v : Json(nullptr);
}

db::Value JSON::ToColumnValue() const {
  if (Empty()) return db::Value{};
  return db::Value(raw_);
}

Result<JSON> JSON::FromColumnValue(const db::Value& v) {
  if (db::IsNull(v)) return JSON{};
  VT_TRY(auto text, db::ToText(v));
  // The servers keep their own spelling of a document (PostgreSQL's jsonb
  // adds blanks): read back in the compact form. What is stored was checked
  // when it was written, so one exact reading does.
  if (text::TrimSpace(text).empty()) return JSON{};
  VT_TRY(auto doc, json::ParseExact(text, true));
  if (doc.is_null()) return JSON{};
  JSON out;
  out.raw_ = json::Write(doc);
  return out;
}

}  // namespace vantri::dorvane::hub
