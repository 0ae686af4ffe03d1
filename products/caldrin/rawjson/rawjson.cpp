/*
 * Turns JSON text into values with one empty state and carries them between parsed documents,
 * database columns and records. Non-null input from documents and from columns passes through Raw,
 * so the test for emptiness sits there.
 */
#include "products/caldrin/rawjson/rawjson.h"

#include "platform/text/text.h"

namespace vantri::caldrin::rawjson {

JSON JSON::Of(const Json& v) {
  if (v.is_null() || v.is_discarded()) return {};
  return Raw(json::Write(v));
}

JSON JSON::Raw(std::string_view text) {
  JSON out;
  std::string_view t = text::TrimSpace(text);
  if (t.empty() || t == "null") return out;
  out.text_ = std::string(text);
  return out;
}

Json JSON::Document() const {
  if (text_.empty()) return nullptr;
  auto j = json::ParseExact(text_, true);
  return j ? std::move(*j) : Json(nullptr);
}

db::Value JSON::ToColumnValue() const { return text_.empty() ? db::Value() : db::Value(text_); }

Result<JSON> JSON::FromColumnValue(const db::Value& v) {
  if (db::IsNull(v)) return JSON{};
  VT_TRY(auto s, db::ToText(v));
  return Raw(s);
}

void EmbedDocuments(Json& record, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    auto it = record.find(key);
    // Null members and ones already embedded are left alone. Text that does not parse becomes
    // null.
    if (it == record.end() || !it->is_string()) continue;
    *it = JSON::Raw(it->get<std::string>()).Document();
  }
}

}  // namespace vantri::caldrin::rawjson
