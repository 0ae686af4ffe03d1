#include <optional>
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

bool isWhiteSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point of the well-formed UTF-8 sequence s[at, at+len); none when
// it is not one.
std::optional<char32_t> codePoint(std::string_view s, size_t at, size_t len) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  if (len == 1) return b(0) < 0x80 ? std::optional<char32_t>(b(0)) : std::nullopt;
  const unsigned char lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
  const unsigned char lead_tag[] = {0, 0, 0xC0, 0xE0, 0xF0};
  if ((b(0) & ~lead_bits[len]) != lead_tag[len]) return std::nullopt;
  char32_t cp = b(0) & lead_bits[len];
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  const char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < shortest[len]) return std::nullopt;  // overlong
  return cp;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view s) {
  // The white space characters are at most three bytes long.
  auto leading = [&]() -> size_t {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
      if (auto cp = codePoint(s, 0, len); cp && isWhiteSpace(*cp)) return len;
    return 0;
  };
  auto trailing = [&]() -> size_t {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
      if (auto cp = codePoint(s, s.size() - len, len); cp && isWhiteSpace(*cp)) return len;
    return 0;
  };
  while (size_t n = leading()) s.remove_prefix(n);
  while (size_t n = trailing()) s.remove_suffix(n);
  return s;
}

void errorResponse(http::Context& c, const Error& err) {
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"error", q->Detail}, {"code", q->Code}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", err ? err->Error() : std::string()}});
}

void invalidRequest(http::Context& c, std::string message) {
  errorResponse(c, ierr::NewInvalidRequestError(std::move(message)));
}

std::string currentUserID(const http::Context& c) {
  const std::any* v = c.Get(ctx::kUserID);
  if (v) {
    if (const auto* s = std::any_cast<std::string>(v)) return *s;
  }
  return "anonymous";
}

}  // namespace vantri::ostrel::server
