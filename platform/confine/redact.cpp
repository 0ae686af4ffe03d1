#include "platform/confine/redact.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/crypto/base64.h"
#include "platform/crypto/hex.h"

namespace vantri::confine {

namespace {

struct Secrets {
  std::vector<std::string> values;  // longest first
  size_t longest = 0;
};

std::mutex secrets_mu;
std::shared_ptr<const Secrets> secrets = std::make_shared<Secrets>();

std::shared_ptr<const Secrets> Current() {
  std::lock_guard lock(secrets_mu);
  return secrets;
}

// The forms of one byte or character of a value at a text position.
constexpr size_t kMaxBackslashes = 8;
constexpr size_t kMaxPercentNesting = 2;
// Digits of a numeric character reference ("&#1114111;" at most).
constexpr size_t kMaxEntityDigits = 7;
constexpr size_t kLongestEntityName = std::string_view("&quot;").size();
// The most text any one form takes for each byte it stands for, the one
// figure that bounds how far a form of a value reaches: a backslash escape
// behind the most backslashes kept ("U" and 8 hex digits for one byte at
// least, "u" and 4, "x" and 2, a surrogate pair of two "u" escapes for
// four bytes), a nested percent escape ("%2525" and 2 digits), or a
// character reference ("&#x", the digits and ";", or a name).
constexpr size_t kMaxFormBytes =
    std::max({kMaxBackslashes + 1 + 8, kMaxBackslashes + 1 + 4, kMaxBackslashes + 1 + 2,
              (2 * (kMaxBackslashes + 1 + 4) + 3) / 4, 1 + 2 * kMaxPercentNesting + 2, 3 + kMaxEntityDigits + 1,
              kLongestEntityName});

// The value read one byte per character (as ISO-8859-1 reads it: each
// byte the code point of the same number), in UTF-8; the value itself when
// it is ASCII.
std::string ByteReading(std::string_view v) {
  std::string out;
  out.reserve(v.size() * 2);
  for (const char ch : v) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

void AddOne(Secrets& s, std::string v) {
  if (std::find(s.values.begin(), s.values.end(), v) != s.values.end()) return;
  s.longest = std::max(s.longest, v.size());
  s.values.push_back(std::move(v));
}

// A value and its reading one byte per character.
void Add(Secrets& s, std::string v) {
  if (v.size() < kMinSecretBytes) return;
  std::string read = ByteReading(v);
  AddOne(s, std::move(v));
  AddOne(s, std::move(read));
}

// The values (those long enough) with their readings one byte per character.
std::vector<std::string> WithReadings(std::span<const std::string> values) {
  Secrets s;
  for (const std::string& v : values) Add(s, v);
  return std::move(s.values);
}

struct Step {
  char bytes[4];
  uint8_t n = 0;  // bytes the step stands for
  size_t len = 0;  // text it takes
};

class Steps {
 public:
  void Add(std::string_view bytes, size_t len) {
    if (count_ == kCap || bytes.size() > 4) return;
    Step& s = steps_[count_++];
    std::copy(bytes.begin(), bytes.end(), s.bytes);
    s.n = static_cast<uint8_t>(bytes.size());
    s.len = len;
  }
  const Step* begin() const { return steps_; }
  const Step* end() const { return steps_ + count_; }

 private:
  static constexpr size_t kCap = 128;
  Step steps_[kCap];
  size_t count_ = 0;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex(std::string_view t, size_t at, size_t n, uint32_t& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = HexDigit(t[at + k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// The UTF-8 bytes of a code point; none for a surrogate or one out of range.
std::string_view Utf8(uint32_t cp, char (&buf)[4]) {
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    return {buf, 1};
  }
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return {buf, 2};
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return {};
  if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return {buf, 3};
  }
  if (cp > 0x10FFFF) return {};
  buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return {buf, 4};
}

// The backslashes at `at`, at most kMaxBackslashes.
size_t Backslashes(std::string_view t, size_t at) {
  size_t n = 0;
  while (n < kMaxBackslashes && at + n < t.size() && t[at + n] == '\\') ++n;
  return n;
}

// An HTML or XML character reference at `p` ("&amp;", "&#38;", "&#x26;"):
// the character it stands for.
void EntityAt(std::string_view t, size_t p, Steps& out) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&sol;", "/"}};
  for (const auto& [name, ch] : kNamed)
    if (t.compare(p, name.size(), name) == 0) out.Add(ch, name.size());
  if (t.compare(p, 2, "&#") != 0) return;
  size_t q = p + 2;
  const bool hex = q < t.size() && (t[q] == 'x' || t[q] == 'X');
  if (hex) ++q;
  uint32_t cp = 0;
  size_t digits = 0;
  for (; q < t.size() && digits < kMaxEntityDigits; ++q, ++digits) {
    const int d = hex ? HexDigit(t[q]) : (t[q] >= '0' && t[q] <= '9' ? t[q] - '0' : -1);
    if (d < 0) break;
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  if (digits == 0 || q >= t.size() || t[q] != ';') return;
  char buf[4];
  out.Add(Utf8(cp, buf), q + 1 - p);
}

// What the text at `p` may stand for: the byte as written, a blank for
// "+", a percent escape, or a backslash escape.
void StepsAt(std::string_view t, size_t p, Steps& out) {
  out.Add(t.substr(p, 1), 1);
  const char c = t[p];
  if (c == '+') out.Add(" ", 1);
  if (c == '%') {
    size_t q = p + 1;
    for (size_t k = 0; k <= kMaxPercentNesting; ++k) {
      uint32_t b = 0;
      if (ReadHex(t, q, 2, b)) {
        const char byte = static_cast<char>(b);
        out.Add(std::string_view(&byte, 1), q + 2 - p);
      }
      if (t.compare(q, 2, "25") != 0) break;
      q += 2;
    }
  }
  if (c == '&') EntityAt(t, p, out);
  if (c != '\\') return;
  const size_t run = Backslashes(t, p);
  for (size_t r = 1; r <= run; ++r) {
    out.Add("\\", r);
    const size_t at = p + r;
    if (at >= t.size()) continue;
    char buf[4];
    switch (t[at]) {
      case '"': case '\'': case '/': out.Add(t.substr(at, 1), r + 1); break;
      case 'n': out.Add("\n", r + 1); break;
      case 't': out.Add("\t", r + 1); break;
      case 'r': out.Add("\r", r + 1); break;
      case 'b': out.Add("\b", r + 1); break;
      case 'f': out.Add("\f", r + 1); break;
      case 'a': out.Add("\a", r + 1); break;
      case 'v': out.Add("\v", r + 1); break;
      case 'x': {
        uint32_t b = 0;
        if (ReadHex(t, at + 1, 2, b)) {
          const char byte = static_cast<char>(b);
          out.Add(std::string_view(&byte, 1), r + 3);
        }
        break;
      }
      case 'U': {
        uint32_t cp = 0;
        if (ReadHex(t, at + 1, 8, cp)) out.Add(Utf8(cp, buf), r + 9);
        break;
      }
      case 'u': {
        uint32_t cu = 0;
        if (!ReadHex(t, at + 1, 4, cu)) break;
        if (cu < 0xD800 || cu > 0xDBFF) {
          out.Add(Utf8(cu, buf), r + 5);
          break;
        }
        // A high surrogate takes the low one that follows it.
        const size_t low = at + 5;
        const size_t run2 = Backslashes(t, low);
        for (size_t r2 = 1; r2 <= run2; ++r2) {
          uint32_t lo = 0;
          if (low + r2 < t.size() && t[low + r2] == 'u' && ReadHex(t, low + r2 + 1, 4, lo) && lo >= 0xDC00 &&
              lo <= 0xDFFF)
            out.Add(Utf8(0x10000 + ((cu - 0xD800) << 10) + (lo - 0xDC00), buf), low + r2 + 5 - p);
        }
        break;
      }
      default: break;
    }
  }
}

// The length of the longest form of `v` that begins at `i`; 0 for none.
size_t MatchAt(std::string_view t, size_t i, std::string_view v) {
  if (i >= t.size() || v.empty()) return 0;
  const char c = t[i];
  if (c != v[0] && c != '\\' && c != '%' && c != '+' && c != '&') return 0;
  if (c != '\\' && c != '%' && c != '+' && c != '&' && v.find_first_of("\\%+&") == std::string_view::npos &&
      t.compare(i, v.size(), v) == 0)
    return v.size();
  // reach[j]: text positions where the first j bytes of v end.
  thread_local std::vector<std::vector<size_t>> reach;
  if (reach.size() < v.size() + 1) reach.resize(v.size() + 1);
  for (size_t j = 0; j <= v.size(); ++j) reach[j].clear();
  reach[0].push_back(i);
  for (size_t j = 0; j < v.size(); ++j) {
    auto& here = reach[j];
    std::sort(here.begin(), here.end());
    here.erase(std::unique(here.begin(), here.end()), here.end());
    for (const size_t p : here) {
      if (p >= t.size()) continue;
      Steps steps;
      StepsAt(t, p, steps);
      for (const Step& s : steps) {
        if (s.n == 0 || j + s.n > v.size() || v.compare(j, s.n, std::string_view(s.bytes, s.n)) != 0) continue;
        reach[j + s.n].push_back(p + s.len);
      }
    }
  }
  const auto& done = reach[v.size()];
  if (done.empty()) return 0;
  return *std::max_element(done.begin(), done.end()) - i;
}

// Writes to `out` the text of positions [0, decide) with every value in
// any of its forms replaced: each position judged by the longest form of
// any value that begins there, and forms that overlap (values that share
// bytes) masked as one. The first `masked` bytes belong to a mask already
// written. Returns how far past `decide` the last mask reaches.
size_t Resolve(std::span<const std::string> values, std::string_view text, size_t decide, size_t masked,
               std::string& out) {
  size_t end = masked;  // positions before it are masked
  for (size_t i = 0; i < decide; ++i) {
    size_t hit = 0;
    for (const std::string& v : values) {
      if (v.size() < kMinSecretBytes) continue;
      hit = std::max(hit, MatchAt(text, i, v));
    }
    if (i < end) {
      end = std::max(end, i + hit);
    } else if (hit > 0) {
      out.append(kRedacted);
      end = i + hit;
    } else {
      out.push_back(text[i]);
    }
  }
  return end > decide ? end - decide : 0;
}

std::string Replace(std::span<const std::string> values, std::string_view text) {
  if (values.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  Resolve(values, text, text.size(), 0, out);
  return out;
}

std::string Replace(const Secrets& s, std::string_view text) { return Replace(s.values, text); }

// The most text a form of a value of `bytes` bytes takes.
size_t LongestFormOf(size_t bytes) { return bytes * kMaxFormBytes; }

}  // namespace

void AddSecret(std::string_view value, bool binary) {
  std::lock_guard lock(secrets_mu);
  auto next = std::make_shared<Secrets>(*secrets);
  Add(*next, std::string(value));
  if (binary) {
    Add(*next, crypto::EncodeHex(value));
    Add(*next, crypto::EncodeBase64(value));
  }
  std::sort(next->values.begin(), next->values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets = std::move(next);
}

void ClearSecretsForTest() {
  std::lock_guard lock(secrets_mu);
  secrets = std::make_shared<Secrets>();
}

std::string Redact(std::string_view text) { return Replace(*Current(), text); }

std::string Redact(std::string_view text, std::span<const std::string> values) {
  if (values.empty()) return std::string(text);
  return Replace(WithReadings(values), text);
}

bool Holds(std::string_view text, std::span<const std::string> values) {
  const std::vector<std::string> all = WithReadings(values);
  for (size_t i = 0; i < text.size(); ++i) {
    for (const std::string& v : all) {
      if (MatchAt(text, i, v) > 0) return true;
    }
  }
  return false;
}

size_t LongestForm(std::span<const std::string> values) {
  size_t longest = 0;
  for (const std::string& v : WithReadings(values)) longest = std::max(longest, v.size());
  return LongestFormOf(longest);
}

void RedactingStream::Write(std::string_view part) {
  const auto s = Current();
  pending_.append(part);
  // A position is judged once the longest form that can begin there is in
  // view; the rest waits as it came.
  const size_t keep = s->longest > 0 ? LongestFormOf(s->longest) - 1 : 0;
  if (pending_.size() <= keep) return;
  const size_t decide = pending_.size() - keep;
  std::string out;
  masked_ = Resolve(s->values, pending_, decide, masked_, out);
  pending_.erase(0, decide);
  if (!out.empty()) out_(out);
}

void RedactingStream::Flush() {
  if (pending_.empty()) return;
  std::string out;
  Resolve(Current()->values, pending_, pending_.size(), masked_, out);
  pending_.clear();
  masked_ = 0;
  if (!out.empty()) out_(out);
}

namespace {
constexpr std::string_view kSecretsKey = "confine.secrets";
using heldSecrets = std::shared_ptr<const std::vector<std::string>>;
}  // namespace

ctx::Context WithSecrets(const ctx::Context& c, std::vector<std::string> values) {
  return c.WithValue(std::string(kSecretsKey), std::make_shared<const std::vector<std::string>>(std::move(values)));
}

std::string RedactFor(const ctx::Context& c, std::string text) {
  const heldSecrets* values = c.ValueAs<heldSecrets>(kSecretsKey);
  if (!values || !*values || (*values)->empty()) return text;
  return Redact(text, **values);
}

}  // namespace vantri::confine
