#include "products/brennic/abac/mask.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "platform/text/text.h"

namespace vantri::brennic::abac {

namespace {

enum class Kind { kNone, kIdentity, kMobile, kEmail, kBank };

Kind kindOf(std::string_view name) {
  static const std::pair<const char*, Kind> kNames[] = {
      {"id_number", Kind::kIdentity},  {"idcard", Kind::kIdentity},      {"id_card", Kind::kIdentity},
      {"idno", Kind::kIdentity},       {"identity_no", Kind::kIdentity}, {"phone", Kind::kMobile},
      {"phone_number", Kind::kMobile}, {"mobile", Kind::kMobile},        {"mobile_number", Kind::kMobile},
      {"tel", Kind::kMobile},          {"telephone", Kind::kMobile},     {"email", Kind::kEmail},
      {"mail", Kind::kEmail},          {"email_address", Kind::kEmail},  {"bank_account", Kind::kBank},
      {"bank_account_number", Kind::kBank}, {"bank_card", Kind::kBank},  {"bankcard", Kind::kBank},
      {"account_no", Kind::kBank},
  };
  for (const auto& [n, k] : kNames)
    if (name == n) return k;
  return Kind::kNone;
}

const RE2& idNumberRe() {
  static const RE2 re(R"(^\d{15}$|^\d{17}[\dXx]$)");
  return re;
}
const RE2& phoneRe() {
  static const RE2 re(R"(^1\d{10}$)");
  return re;
}
const RE2& emailRe() {
  static const RE2 re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return re;
}
const RE2& bankAccountRe() {
  static const RE2 re(R"(^\d{16,19}$)");
  return re;
}

std::string normalise(std::string_view s) { return text::ToLower(text::TrimUnicodeSpace(s)); }

}  // namespace

const std::vector<std::string>& DefaultSensitiveFields() {
  static const std::vector<std::string> kFields = {
      "id_number", "idcard", "id_card", "idno", "identity_no", "phone", "phone_number",
      "mobile", "mobile_number", "tel", "telephone", "email", "mail", "email_address",
      "bank_account", "bank_account_number", "bank_card", "bankcard", "account_no"};
  return kFields;
}

std::string maskKeepEdges(std::string_view s, size_t head, size_t tail) {
  if (head + tail >= s.size()) return std::string(s.size(), '*');
  return std::string(s.substr(0, head)) + std::string(s.size() - head - tail, '*') +
         std::string(s.substr(s.size() - tail));
}

std::string maskEmail(std::string_view s) {
  const size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(s.size(), '*');
  return std::string(s.substr(0, 1)) + "***" + std::string(s.substr(at));
}

Json MaskValue(std::string_view field, const Json& value) {
  if (!value.is_string()) return value;
  const std::string& s = value.get_ref<const std::string&>();
  switch (kindOf(normalise(field))) {
    case Kind::kIdentity:
      return RE2::FullMatch(s, idNumberRe()) ? Json(maskKeepEdges(s, 4, 4)) : value;
    case Kind::kMobile:
      return RE2::FullMatch(s, phoneRe()) ? Json(maskKeepEdges(s, 3, 4)) : value;
    case Kind::kEmail:
      return RE2::FullMatch(s, emailRe()) ? Json(maskEmail(s)) : value;
    case Kind::kBank:
      return RE2::FullMatch(s, bankAccountRe()) ? Json(maskKeepEdges(s, 4, 4)) : value;
    case Kind::kNone:
      break;
  }
  return value;
}

bool IsMaskedField(std::string_view field, const std::vector<std::string>& sensitive_fields) {
  const std::string key = normalise(field);
  if (kindOf(key) == Kind::kNone) return false;
  const auto& fields = sensitive_fields.empty() ? DefaultSensitiveFields() : sensitive_fields;
  return std::any_of(fields.begin(), fields.end(), [&](const std::string& f) { return normalise(f) == key; });
}

Json MaskMap(const Json& attrs, const std::vector<std::string>& sensitive_fields) {
  if (!attrs.is_object() || attrs.empty()) return attrs;
  std::set<std::string> set;
  for (const auto& f : sensitive_fields.empty() ? DefaultSensitiveFields() : sensitive_fields) set.insert(normalise(f));
  Json out = Json::object();
  for (auto it = attrs.begin(); it != attrs.end(); ++it) {
    const std::string key = it.key();
    out[key] = set.contains(normalise(key)) ? MaskValue(key, it.value()) : it.value();
  }
  return out;
}

}  // namespace vantri::brennic::abac
