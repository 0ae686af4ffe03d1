#include "platform/text/unicase.h"

#include <utf8proc.h>

namespace vantri::text {

namespace {

// Calls f(code point) for each code point of s, or f(-1 - byte) for a byte
// that does not start a valid sequence.
template <class F>
void ForEachRune(std::string_view s, F f) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      f(-1 - static_cast<utf8proc_int32_t>(*p));
      n = 1;
    } else {
      f(cp);
    }
    p += n;
    left -= n;
  }
}

void Append(std::string& out, utf8proc_int32_t cp) {
  if (cp < 0) {
    out.push_back(static_cast<char>(-1 - cp));
    return;
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  ForEachRune(s, [&](utf8proc_int32_t cp) { Append(out, cp < 0 ? cp : map(cp)); });
  return out;
}

// One representative per simple case-folding orbit ('ſ', 's' and 'S' agree).
// The dotted capital I (U+0130) and the dotless small i (U+0131) map to I/i
// only under Turkic rules; simple folding leaves each alone.
utf8proc_int32_t Fold(utf8proc_int32_t cp) {
  if (cp < 0 || cp == 0x130 || cp == 0x131) return cp;
  return utf8proc_tolower(utf8proc_toupper(cp));
}

}  // namespace

std::string UnicodeLower(std::string_view s) { return MapRunes(s, utf8proc_tolower); }
std::string UnicodeUpper(std::string_view s) { return MapRunes(s, utf8proc_toupper); }

std::string UnicodeFoldKey(std::string_view s) { return MapRunes(s, Fold); }

bool UnicodeEqualFold(std::string_view a, std::string_view b) {
  // ASCII against ASCII: simple folding is ASCII's own (a non-ASCII rune
  // such as the Kelvin sign can still fold with an ASCII letter).
  auto ascii = [](std::string_view s) {
    for (char c : s)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  if (ascii(a) && ascii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  std::u32string fa, fb;
  ForEachRune(a, [&](utf8proc_int32_t cp) { fa.push_back(static_cast<char32_t>(Fold(cp))); });
  ForEachRune(b, [&](utf8proc_int32_t cp) { fb.push_back(static_cast<char32_t>(Fold(cp))); });
  return fa == fb;
}

}  // namespace vantri::text
