/*
 * Keeps a document as raw text and converts only at the edges: Parse reports unreadable bytes as
 * an error, Document turns them into null, and ToJSON and ToJSONSorted catch exceptions.
 */
#include "products/brennic/envelope/document.h"

namespace vantri::brennic::envelope {

Result<Json> JSON::Parse() const {
  if (raw_.empty()) return Json(nullptr);
  return json::Parse(raw_);
}

Json JSON::Document() const {
  if (raw_.empty()) return nullptr;
  auto v = json::ParseExact(raw_, true);
  return v ? *v : Json(nullptr);
}

// The four bytes `null` are written as text; FromColumnValue maps a null column back to no bytes.
db::Value JSON::ToColumnValue() const { return raw_.empty() ? db::Value{} : db::Value(raw_); }

Result<JSON> JSON::FromColumnValue(const db::Value& v) {
  if (db::IsNull(v)) return JSON{};
  VT_TRY(auto text, db::ToText(v));
  return JSON(std::move(text));
}

JSON ToJSON(const Json& value) {
  try {
    return JSON(json::Write(value));
  } catch (const std::exception&) {
    return JSON{};
  }
}

JSON ToJSONSorted(const Json& value) {
  try {
    return JSON(json::WriteSorted(value));
  } catch (const std::exception&) {
    return JSON{};
  }
}

}  // namespace vantri::brennic::envelope
