#include "platform/json/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/text/text.h"

namespace vantri::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  uint32_t cp;
  return text::DecodeUtf8(s, i, cp);
}

void WriteValue(std::string& out, const Json& v, const WriteOptions& o, int depth);

void Newline(std::string& out, const WriteOptions& o, int depth) {
  if (o.indent <= 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(o.indent * depth), ' ');
}

void WriteObject(std::string& out, const Json& v, const WriteOptions& o, int depth) {
  if (v.empty()) {
    out += "{}";
    return;
  }
  bool first = true;
  auto member = [&](const std::string& key, const Json& value) {
    if (!first) out.push_back(',');
    first = false;
    Newline(out, o, depth + 1);
    AppendString(out, key);
    out.push_back(':');
    if (o.indent > 0) out.push_back(' ');
    WriteValue(out, value, o, depth + 1);
  };
  out.push_back('{');
  if (o.sort_keys) {
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    for (const auto& [key, value] : members) member(*key, *value);
  } else {
    // The members in their own order, read off the object as they are.
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) member(key, value);
  }
  Newline(out, o, depth);
  out.push_back('}');
}

template <class Int>
void AppendInteger(std::string& out, Int n) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void WriteValue(std::string& out, const Json& v, const WriteOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      AppendInteger(out, v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      AppendInteger(out, v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += FormatNumber(v.get<double>());
      break;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kExactNumberSubtype) {
        out.append(bin.begin(), bin.end());
        break;
      }
      // Bytes are written as a JSON array of numbers.
      out.push_back('[');
      for (size_t i = 0; i < bin.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(bin[i]);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, o, depth + 1);
        WriteValue(out, e, o, depth + 1);
      }
      Newline(out, o, depth);
      out.push_back(']');
      break;
    }
    case Json::value_t::object:
      WriteObject(out, v, o, depth);
      break;
  }
}

}  // namespace

namespace {

// Bytes written as they are inside a string: printable ASCII but the
// quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[static_cast<size_t>(b)] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

void AppendEscapedASCII(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '<': out += "\\u003c"; break;
    case '>': out += "\\u003e"; break;
    case '&': out += "\\u0026"; break;
    default:
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && kPlainByte[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {  // nothing to escape: quotes and bytes in one step
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    if (!s.empty()) std::memcpy(p + 1, s.data(), s.size());
    p[s.size() + 1] = '"';
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the bytes taken as they are
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (kPlainByte[b]) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      // U+2028 and U+2029 end lines in JavaScript: escaped.
      const bool separator = n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                              static_cast<unsigned char>(s[i + 2]) == 0xA9);
      if (n != 0 && !separator) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += n;
      }
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    AppendEscapedASCII(out, b);
    run = ++i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

std::string FormatNumber(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  double a = std::fabs(v);
  bool exp = a < 1e-6 || a >= 1e21;
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    // "1e-07" -> "1e-7", as the usual shortest JSON form writes it.
    auto e = s.find('e');
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 1] == '-' && s.size() == e + 4 && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
  }
  return s;
}

std::string Write(const Json& value, const WriteOptions& options) {
  std::string out;
  WriteValue(out, value, options, 0);
  return out;
}

void WriteTo(std::string& out, const Json& value, const WriteOptions& options) { WriteValue(out, value, options, 0); }

namespace {

// True when arrays and objects in the text, counted outside strings, nest
// deeper than `limit`. For valid JSON that is the value's nesting.
bool NestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The length of the JSON number at the start of s (RFC 8259's grammar), or 0.
size_t NumberLength(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The texts of the numbers of a JSON text in order. The parser reports each
// number after it has read it, so the next number outside a string is the
// one being reported.
class NumberTexts {
 public:
  explicit NumberTexts(std::string_view text) : text_(text) {}
  bool Done() const { return at_ >= text_.size(); }
  std::string_view Next() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
          if (text_[at_] == '\\') ++at_;
        }
        ++at_;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const size_t n = NumberLength(text_.substr(at_));
        const std::string_view out = text_.substr(at_, n);
        at_ += n == 0 ? 1 : n;
        return out;
      } else {
        ++at_;
      }
    }
    return {};
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

// Builds the value as nlohmann's own reader does (a repeated key keeps its
// first place and takes the last value), except that an object past a few
// members finds its keys through a hash index: the ordered map's own lookup
// scans every earlier key, which makes reading a large object quadratic.
class Builder {
 public:
  using Object = Json::object_t;

  explicit Builder(Json& root) : root_(root) {}
  // Numbers become exact numbers, their texts taken in turn from `numbers`;
  // nesting past kMaxDepth stops the parse with too_deep() set.
  Builder(Json& root, NumberTexts& numbers) : root_(root), numbers_(&numbers) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return numbers_ ? put_exact() : put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return numbers_ ? put_exact() : put(v); }
  bool number_float(Json::number_float_t v, const std::string&) { return numbers_ ? put_exact() : put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Level& level = open_.back();
    auto& members = level.value->get_ref<Object&>();
    if (!level.index && members.size() >= kIndexFrom) {
      level.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < members.size(); ++i) level.index->emplace(members.Object::Container::operator[](i).first, i);
    }
    if (!level.index) {
      member_ = &members[k];
      return true;
    }
    auto [at, added] = level.index->try_emplace(k, members.size());
    if (added) members.Object::Container::emplace_back(std::move(k), nullptr);
    member_ = &members.Object::Container::operator[](at->second).second;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  static constexpr size_t kIndexFrom = 16;
  struct Level {
    Json* value;
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  template <class V>
  Json* place(V&& v) {
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<Json::array_t&>();
      items.emplace_back(std::forward<V>(v));
      return &items.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool put_exact() {
    const std::string_view text = numbers_->Next();
    if (text.empty()) return false;  // not the number the reader saw
    return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kExactNumberSubtype));
  }
  bool open(Json::value_t kind) {
    if (numbers_ && open_.size() >= static_cast<size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back({place(kind), nullptr});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  NumberTexts* numbers_ = nullptr;
  bool too_deep_ = false;
  std::vector<Level> open_;
  Json* member_ = nullptr;
};

}  // namespace

Result<Json> Parse(std::string_view text) {
  if (NestsDeeperThan(text, kMaxDepth))
    return Fail(NewError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"));
  try {
    Json out;
    Builder builder(out);
    Json::sax_parse(text, &builder);
    return out;
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

}  // namespace vantri::json

namespace vantri::json {

namespace {

// The text with every number written as "0" and blanks to its length: the
// same document for a reader that need not take the numbers' values. From
// the first place where a number starts but none is written ("--1", "1e+-2")
// the text stays as it is, so the reader refuses it there as it would the
// original: numbers made of the rest of such a token would read as valid.
std::string NeutralNumbers(std::string_view text) {
  std::string out(text);
  NumberTexts numbers(text);
  while (!numbers.Done()) {
    const std::string_view n = numbers.Next();
    if (n.empty()) break;
    const size_t at = static_cast<size_t>(n.data() - text.data());
    out[at] = '0';
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(at + 1), out.begin() + static_cast<std::ptrdiff_t>(at + n.size()), ' ');
  }
  return out;
}

Result<Json> ParseExactOver(std::string_view text, std::string_view read, bool whole) {
  Json out;
  NumberTexts numbers(text);
  Builder builder(out, numbers);
  // Not strict unless whole: the parse ends after the first value.
  if (!Json::sax_parse(read, &builder, nlohmann::detail::input_format_t::json, whole)) {
    if (builder.too_deep()) return Fail(NewError("JSON nested deeper than " + std::to_string(kMaxDepth) + " levels"));
    return Fail(NewError("JSON could not be read"));
  }
  return out;
}

}  // namespace

Result<Json> ParseExact(std::string_view text, bool whole) {
  try {
    try {
      return ParseExactOver(text, text, whole);
    } catch (const Json::out_of_range& e) {
      // A number past the range of a double (1e400) is refused by the
      // reader's own conversion; the texts are what is kept, so read the
      // document again with its numbers neutral.
      if (e.id != 406) throw;
      return ParseExactOver(text, NeutralNumbers(text), whole);
    }
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

bool IsNumberText(std::string_view text) { return !text.empty() && NumberLength(text) == text.size(); }

Json ExactNumber(std::string_view text) {
  if (!IsNumberText(text)) return nullptr;
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kExactNumberSubtype);
}

bool IsExactNumber(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& bin = v.get_binary();
  return bin.has_subtype() && bin.subtype() == kExactNumberSubtype;
}

std::string_view ExactNumberText(const Json& v) {
  if (!IsExactNumber(v)) return {};
  const auto& bin = v.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

namespace {

std::optional<double> ExactDouble(std::string_view s) {
  double d = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return d;
  if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  // Past the double range: overflow has no value, underflow is zero. The
  // number's magnitude is 10^(exponent + digits before the point).
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const size_t e = s.find_first_of("eE");
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    const bool neg_exp = !ex.empty() && ex.front() == '-';
    if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
    for (char c : ex) {
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (neg_exp) exponent = -exponent;
  }
  const std::string_view mantissa = s.substr(0, e);
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  long long magnitude = exponent;
  if (whole != "0") {
    magnitude += static_cast<long long>(whole.size());
  } else if (point != std::string_view::npos) {
    const std::string_view frac = mantissa.substr(point + 1);
    const size_t nz = frac.find_first_not_of('0');
    magnitude -= static_cast<long long>(nz == std::string_view::npos ? frac.size() : nz);
  }
  if (magnitude > 0) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

std::optional<std::int64_t> IntegralDouble(double d) {
  // -2^63 <= d < 2^63 and without a fraction.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || d != std::trunc(d)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<double> NumberAsDouble(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::binary:
      if (IsExactNumber(v)) return ExactDouble(ExactNumberText(v));
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<std::int64_t> NumberAsInt64(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer: return v.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: return IntegralDouble(v.get<double>());
    case Json::value_t::binary: {
      if (!IsExactNumber(v)) return std::nullopt;
      const std::string_view text = ExactNumberText(v);
      if (text.find_first_of(".eE") == std::string_view::npos) return text::ParseInt(text);
      const auto d = ExactDouble(text);
      if (!d) return std::nullopt;
      return IntegralDouble(*d);
    }
    default: return std::nullopt;
  }
}

}  // namespace vantri::json
