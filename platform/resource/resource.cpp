/*
 * Builds resource identifier text from a kind, a product, an id and extra pairs. Generate checks
 * its arguments in full before it writes a byte, so a refusal leaves no half-built text. Refusals
 * pass through Invalid, which attaches ErrInvalidArgument as the cause that callers test for.
 * Product and id are copied as they are, while the query pairs are escaped.
 */
#include "platform/resource/resource.h"

#include <algorithm>
#include <set>

#include "platform/text/text.h"

namespace vantri::resource {

namespace {

const std::set<std::string_view>& KindSet() {
  // The stored views point at string literals, so they stay valid for the whole run.
  static const std::set<std::string_view> set(Kinds.begin(), Kinds.end());
  return set;
}

// Forces the set into existence before main, so that later readers only read.
[[maybe_unused]] const auto& kKindSetInit = KindSet();

std::unexpected<Error> Invalid(std::string message) { return Fail(WrapText(std::move(message), ErrInvalidArgument)); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Query-component escaping: unreserved bytes stay, a blank becomes "+",
// every other byte "%XX".
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are read as unsigned because a negative char would give a negative index into kHex
  // below. "/" is 0x2F, so its halves 2 and 15 give "%2F".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
}

}  // namespace

bool IsValidKind(std::string_view kind) { return KindSet().contains(kind); }

Result<std::string> Generate(std::string_view kind, std::string_view product, std::string_view id,
                             const std::map<std::string, std::string>& extra) {
  if (!IsValidKind(kind)) return Invalid("resource: Generate 非法 kind " + text::Quote(kind));
  if (product.empty()) return Invalid("resource: Generate product 不能为空");
  if (id.empty()) return Invalid("resource: Generate id 不能为空");
  for (const auto& [k, v] : extra) {
    if (k.empty() || v.empty()) return Invalid("resource: Generate sub 键值不能为空 (k=" + text::Quote(k) + ")");
    // The digits are checked but not converted, so "007" keeps its zeros.
    if (k == "versions" && !AllDigits(v))
      return Invalid("resource: Generate versions 子段须为非空数字，得到 " + text::Quote(v));
  }

  std::string out;
  // The 4 covers "://" and "/"; a version or query makes the string grow further.
  out.reserve(kind.size() + product.size() + id.size() + 4);
  out.append(kind).append("://").append(product).append("/").append(id);
  if (auto it = extra.find("versions"); it != extra.end()) out.append("/versions/").append(it->second);
  bool first = true;
  for (const auto& [k, v] : extra) {  // std::map: ascending byte order of keys
    if (k == "versions") continue;
    out += first ? '?' : '&';
    first = false;
    AppendQueryEscaped(out, k);
    out += '=';
    AppendQueryEscaped(out, v);
  }
  return out;
}

}  // namespace vantri::resource
