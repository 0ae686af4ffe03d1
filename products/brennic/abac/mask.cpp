#include "products/brennic/abac/mask.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

#include "platform/text/fold.h"
#include "platform/text/text.h"

namespace vantri::brennic::abac {

namespace {

enum class Kind { kNone, kIdentity, kMobile, kEmail, kBank };

Kind kindOf(std::string_view name) {
  static constexpr std::pair<std::string_view, Kind> kNames[] = {
      {"id_number", Kind::kIdentity},  {"idcard", Kind::kIdentity},      {"id_card", Kind::kIdentity},
      {"idno", Kind::kIdentity},       {"identity_no", Kind::kIdentity}, {"phone", Kind::kMobile},
      {"phone_number", Kind::kMobile}, {"mobile", Kind::kMobile},        {"mobile_number", Kind::kMobile},
      {"tel", Kind::kMobile},          {"telephone", Kind::kMobile},     {"email", Kind::kEmail},
      {"mail", Kind::kEmail},          {"email_address", Kind::kEmail},  {"bank_account", Kind::kBank},
      {"bank_account_number", Kind::kBank}, {"bank_card", Kind::kBank},  {"bankcard", Kind::kBank},
      {"account_no", Kind::kBank},
  };
  // The names' lengths, one bit each: most keys are ruled out at once.
  static constexpr uint32_t kLengths = [] {
    uint32_t bits = 0;
    for (const auto& [n, k] : kNames) bits |= uint32_t{1} << n.size();
    return bits;
  }();
  if (name.size() >= 32 || !((kLengths >> name.size()) & 1)) return Kind::kNone;
  for (const auto& [n, k] : kNames)
    if (name == n) return k;
  return Kind::kNone;
}

// The e-mail shape, for a text with bytes beyond ASCII (there the regular
// expression's view of characters decides).
const RE2& emailRe() {
  static const RE2 re(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
  return re;
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// 15 digits, or 17 digits and a digit, 'X' or 'x'.
bool identityShape(std::string_view s) {
  if (s.size() == 15) return digits(s);
  if (s.size() != 18 || !digits(s.substr(0, 17))) return false;
  const char last = s[17];
  return (last >= '0' && last <= '9') || last == 'X' || last == 'x';
}

// '1' and 10 digits.
bool mobileShape(std::string_view s) { return s.size() == 11 && s[0] == '1' && digits(s); }

// 16 to 19 digits.
bool bankShape(std::string_view s) { return s.size() >= 16 && s.size() <= 19 && digits(s); }

// local@domain.top: one '@', no white space, the local part not empty and a
// '.' in the domain with a byte on each side.
bool emailShape(std::string_view s) {
  bool ascii = true;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80) ascii = false;
    if (b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r') return false;
  }
  if (!ascii) return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), emailRe());
  const size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view domain = s.substr(at + 1);
  const size_t dot = domain.find('.', 1);
  return dot != std::string_view::npos && dot + 1 < domain.size();
}

// A field name as people read it: NFKC, case folded, without invisible code
// points, trimmed.
std::string normalise(std::string_view s) {
  return std::string(text::TrimUnicodeSpace(text::FoldForComparison(text::TrimUnicodeSpace(s))));
}

using FieldSet = std::set<std::string, std::less<>>;

FieldSet setOf(const std::vector<std::string>& fields) {
  FieldSet set;
  for (const auto& f : fields) set.insert(normalise(f));
  return set;
}

// True when the key is its own normal form: lower-case letters, digits and
// '_' only.
bool plainKey(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// The sensitive set of `fields`: the defaults' set, made once, when the
// list is empty or the default list itself.
const FieldSet& sensitiveSet(const std::vector<std::string>& fields, FieldSet& own) {
  static const FieldSet kDefault = setOf(DefaultSensitiveFields());
  if (fields.empty() || &fields == &DefaultSensitiveFields()) return kDefault;
  own = setOf(fields);
  return own;
}

// Masks s as a value of `kind` into out when it has the kind's shape;
// false (out as it was) when it stays as it is.
bool maskAs(Kind kind, std::string_view s, std::string& out) {
  switch (kind) {
    case Kind::kIdentity:
      if (!identityShape(s)) return false;
      out = maskKeepEdges(s, 4, 4);
      return true;
    case Kind::kMobile:
      if (!mobileShape(s)) return false;
      out = maskKeepEdges(s, 3, 4);
      return true;
    case Kind::kEmail:
      if (!emailShape(s)) return false;
      out = maskEmail(s);
      return true;
    case Kind::kBank:
      if (!bankShape(s)) return false;
      out = maskKeepEdges(s, 4, 4);
      return true;
    case Kind::kNone:
      break;
  }
  return false;
}

// The masked text of s under a field of normal form `key`, or none when it
// stays as it is.
std::optional<std::string> maskedText(std::string_view key, const std::string& s) {
  std::string out;
  if (!maskAs(kindOf(key), s, out)) return std::nullopt;
  return out;
}

// The masked text of member `key` under the sensitive set, or none.
std::optional<std::string> maskedMember(const FieldSet& set, std::string_view key, const std::string& value) {
  if (plainKey(key)) {
    if (!set.contains(key)) return std::nullopt;
    return maskedText(key, value);
  }
  const std::string normal = normalise(key);
  if (!set.contains(normal)) return std::nullopt;
  return maskedText(normal, value);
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
  std::string out(s.size(), '*');
  if (head + tail >= s.size()) return out;
  for (size_t i = 0; i < head; ++i) out[i] = s[i];
  for (size_t i = s.size() - tail; i < s.size(); ++i) out[i] = s[i];
  return out;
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
    if (!it.value().is_string()) continue;
    if (auto masked = maskedMember(set, it.key(), it.value().get_ref<const std::string&>()))
      it.value() = std::move(*masked);
  }
}

bool MaskedDefault(std::string_view field, const std::string& value, std::string& masked) {
  // The default set holds exactly the names of the kinds.
  Kind kind = kindOf(field);
  if (kind == Kind::kNone && !plainKey(field)) kind = kindOf(normalise(field));
  return maskAs(kind, value, masked);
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
