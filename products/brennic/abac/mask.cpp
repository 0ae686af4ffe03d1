#include "products/brennic/abac/mask.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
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

using FieldSet = std::set<std::string, std::less<>>;

FieldSet setOf(const std::vector<std::string>& fields) {
  FieldSet set;
  for (const auto& f : fields) set.insert(normalise(f));
  return set;
}

// True when the set holds `key` trimmed and lower-cased. A key of lower-case
// letters, digits and '_' is its own normal form and needs no copy.
bool holds(const FieldSet& set, std::string_view key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
  return plain ? set.contains(key) : set.contains(normalise(key));
}

// The sensitive set of `fields`: the defaults' set, made once, when the
// list is empty or the default list itself.
const FieldSet& sensitiveSet(const std::vector<std::string>& fields, FieldSet& own) {
  static const FieldSet kDefault = setOf(DefaultSensitiveFields());
  if (fields.empty() || &fields == &DefaultSensitiveFields()) return kDefault;
  own = setOf(fields);
  return own;
}

// The masked text of s under a field of normal form `key`, or none when it
// stays as it is.
std::optional<std::string> maskedText(std::string_view key, const std::string& s) {
  switch (kindOf(key)) {
    case Kind::kIdentity:
      if (RE2::FullMatch(s, idNumberRe())) return maskKeepEdges(s, 4, 4);
      break;
    case Kind::kMobile:
      if (RE2::FullMatch(s, phoneRe())) return maskKeepEdges(s, 3, 4);
      break;
    case Kind::kEmail:
      if (RE2::FullMatch(s, emailRe())) return maskEmail(s);
      break;
    case Kind::kBank:
      if (RE2::FullMatch(s, bankAccountRe())) return maskKeepEdges(s, 4, 4);
      break;
    case Kind::kNone:
      break;
  }
  return std::nullopt;
}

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
  auto masked = maskedText(normalise(field), value.get_ref<const std::string&>());
  return masked ? Json(std::move(*masked)) : value;
}

bool IsMaskedField(std::string_view field, const std::vector<std::string>& sensitive_fields) {
  const std::string key = normalise(field);
  if (kindOf(key) == Kind::kNone) return false;
  FieldSet own;
  return sensitiveSet(sensitive_fields, own).contains(key);
}

void MaskInPlace(Json& attrs, const std::vector<std::string>& sensitive_fields) {
  if (!attrs.is_object() || attrs.empty()) return;
  FieldSet own;
  const FieldSet& set = sensitiveSet(sensitive_fields, own);
  for (auto it = attrs.begin(); it != attrs.end(); ++it) {
    if (!it.value().is_string() || !holds(set, it.key())) continue;
    if (auto masked = maskedText(normalise(it.key()), it.value().get_ref<const std::string&>()))
      it.value() = std::move(*masked);
  }
}

Json MaskMap(const Json& attrs, const std::vector<std::string>& sensitive_fields) {
  Json out = attrs;
  MaskInPlace(out, sensitive_fields);
  return out;
}

std::string MaskDocumentText(std::string_view doc) {
  auto v = json::ParseExact(doc, true);
  if (!v || !v->is_object()) return std::string(doc);
  Json masked = *v;
  MaskInPlace(masked, DefaultSensitiveFields());
  return masked == *v ? std::string(doc) : json::Write(masked);
}

}  // namespace vantri::brennic::abac
