#include "products/dorvane/configmgr/yaml.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/text/text.h"

namespace vantri::dorvane::configmgr {

namespace {

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Readers take a key on its value's line only up to this length (YAML's
// limit on implicit keys, counted in bytes by some readers).
constexpr size_t kMaxImplicitKeyBytes = 1024;

// Words some reader takes for null or a boolean (YAML 1.1 included).
bool reservedWord(std::string_view s) {
  static const char* const kWords[] = {"null", "true", "false", "yes", "no", "on", "off", "y", "n", "~"};
  const std::string lower = text::ToLower(s);
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return lower == w; });
}

// The escape of the code point at `i` that a reader would take for a line
// break (U+0085, U+2028, U+2029), refuse raw (the other C1 controls,
// U+FFFE, U+FFFF) or drop (the byte order mark); empty for any other.
std::string unicodeEscape(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return fmt::format("\\x{:02X}", at(1));
  if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return at(2) == 0xA8 ? "\\u2028" : "\\u2029";
  if (at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return "\\uFEFF";
  if (at(0) == 0xEF && at(1) == 0xBF && (at(2) == 0xBE || at(2) == 0xBF)) return at(2) == 0xBE ? "\\uFFFE" : "\\uFFFF";
  return {};
}

bool plainSafe(std::string_view s) {
  if (s.empty() || reservedWord(s)) return false;
  const unsigned char first = static_cast<unsigned char>(s.front());
  // Indicators, and whatever may begin a number, a date or a special float.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`=<+.~ ").find(static_cast<char>(first)) != std::string_view::npos)
    return false;
  if (isDigit(static_cast<char>(first))) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x20 || ch == 0x7f) return false;
    if (std::string_view(",[]{}#\"'\\").find(static_cast<char>(ch)) != std::string_view::npos) return false;
    if (ch == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
    if (!unicodeEscape(s, i).empty()) return false;
  }
  return true;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const unsigned char ch = static_cast<unsigned char>(c);
    if (auto esc = unicodeEscape(s, i); !esc.empty()) {
      out += esc;
      i += (ch == 0xC2 ? 1 : 2);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02X}", ch);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string scalar(const Json& v) {
  if (v.is_string()) return yamlScalar(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "null";
  if (json::IsExactNumber(v)) return std::string(json::ExactNumberText(v));
  return json::Write(v);
}

bool isEmptyCollection(const Json& v) { return (v.is_object() || v.is_array()) && v.empty(); }

void writeValue(std::string& out, const Json& v, int indent);

// The mapping's entries, the first line after `lead` (which already holds
// the indentation of the first key), the others at `indent`.
void writeMapping(std::string& out, const Json& m, int indent, bool first_on_open_line) {
  std::vector<const std::string*> keys;
  for (const auto& [k, _] : m.items()) keys.push_back(&k);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return naturalLess(*a, *b); });
  bool first = true;
  for (const std::string* k : keys) {
    if (!(first && first_on_open_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    const std::string key = yamlScalar(*k);
    if (key.size() > kMaxImplicitKeyBytes) {
      // Too long for a key on the value's line: an explicit key.
      out += "? " + key + "\n";
      out.append(static_cast<size_t>(indent), ' ');
      out += ":";
    } else {
      out += key + ":";
    }
    writeValue(out, m.at(*k), indent);
  }
}

void writeSequence(std::string& out, const Json& seq, int indent, bool first_on_open_line) {
  bool first = true;
  for (const auto& item : seq) {
    if (!(first && first_on_open_line)) out.append(static_cast<size_t>(indent), ' ');
    first = false;
    out += "-";
    if (item.is_object() && !item.empty()) {
      out += " ";
      writeMapping(out, item, indent + 2, true);
    } else if (item.is_array() && !item.empty()) {
      out += " ";
      writeSequence(out, item, indent + 2, true);
    } else {
      out += " " + (isEmptyCollection(item) ? std::string(item.is_object() ? "{}" : "[]") : scalar(item)) + "\n";
    }
  }
}

// After "key:" on the current line.
void writeValue(std::string& out, const Json& v, int indent) {
  if (v.is_object() && !v.empty()) {
    out += "\n";
    writeMapping(out, v, indent + 4, false);
  } else if (v.is_array() && !v.empty()) {
    out += "\n";
    writeSequence(out, v, indent + 4, false);
  } else {
    out += " " + (isEmptyCollection(v) ? std::string(v.is_object() ? "{}" : "[]") : scalar(v)) + "\n";
  }
}

}  // namespace

bool naturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      std::string_view da = a.substr(i, ie - i), db = b.substr(j, je - j);
      const auto strip = [](std::string_view d) {
        while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
        return d;
      };
      std::string_view na = strip(da), nb = strip(db);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      // Equal values: the shorter writing first ("1" before "01").
      if (da.size() != db.size()) return da.size() < db.size();
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

std::string yamlScalar(std::string_view text) { return plainSafe(text) ? std::string(text) : quoted(text); }

std::string WriteYAML(const Json& mapping) {
  if (!mapping.is_object() || mapping.empty()) return "{}\n";
  std::string out;
  writeMapping(out, mapping, 0, false);
  return out;
}

}  // namespace vantri::dorvane::configmgr
