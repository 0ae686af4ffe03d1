// The redaction of secret values in each form an echo can carry them, in
// one text and in parts cut at every point.
#include "platform/confine/redact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vantri::confine {
namespace {

std::vector<uint32_t> CodePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t cp = n == 1 ? b : b & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string Hex(uint32_t v, int digits, bool upper = false) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper ? "%0*X" : "%0*x", digits, v);
  return buf;
}

// The value read one byte per character, in UTF-8.
std::string Latin1(const std::string& s) {
  std::string out;
  for (unsigned char b : s) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

struct Form {
  std::string name;
  std::string text;
};

// Every form of the text `s`, each character or byte escaped alike: the
// forms of `s` itself and, with `reading`, those of the code points that
// are its bytes (an ISO-8859-1 reader's echo).
std::vector<Form> FormsOf(const std::string& s, bool reading) {
  std::vector<Form> out;
  const std::vector<uint32_t> cps = CodePoints(s);
  const std::string tag = reading ? "reading " : "";
  // The bytes of a reading are the code points.
  std::vector<uint32_t> bytes;
  for (unsigned char b : s) bytes.push_back(b);
  const std::vector<uint32_t>& chars = reading ? bytes : cps;
  const std::string raw = reading ? Latin1(s) : s;
  out.push_back({tag + "raw", raw});
  for (size_t k = 1; k <= 8; ++k) {
    const std::string bs(k, '\\');
    std::string u, big, x;
    for (uint32_t cp : chars) {
      if (cp >= 0x10000) {
        const uint32_t v = cp - 0x10000;
        u += bs + "u" + Hex(0xD800 + (v >> 10), 4) + bs + "u" + Hex(0xDC00 + (v & 0x3FF), 4, true);
      } else {
        u += bs + "u" + Hex(cp, 4);
      }
      big += bs + "U" + Hex(cp, 8);
    }
    for (unsigned char b : raw) x += bs + "x" + Hex(b, 2);
    out.push_back({tag + std::to_string(k) + " \\u", u});
    out.push_back({tag + std::to_string(k) + " \\U", big});
    out.push_back({tag + std::to_string(k) + " \\x", x});
  }
  for (const std::string nest : {"", "25", "2525"}) {
    std::string pct;
    for (unsigned char b : raw) pct += "%" + nest + Hex(b, 2, true);
    out.push_back({tag + "%" + nest, pct});
  }
  std::string dec, hex, padded;
  for (uint32_t cp : chars) {
    dec += "&#" + std::to_string(cp) + ";";
    hex += "&#x" + Hex(cp, 1) + ";";
    padded += "&#x" + Hex(cp, 7) + ";";
  }
  out.push_back({tag + "&#N;", dec});
  out.push_back({tag + "&#xH;", hex});
  out.push_back({tag + "&#x0000H;", padded});
  return out;
}

class RedactFormsTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearSecretsForTest(); }
};

// Each value in each form, alone and cut in two at every point: masked by
// Redact and by the stream, found by Holds, and within LongestForm.
TEST_F(RedactFormsTest, EveryFormOfAValueIsMaskedWhereverThePartsEnd) {
  // An ASCII value ("\U" takes 17 bytes for each of its bytes), and one of
  // two-, three- and four-byte characters.
  const std::vector<std::string> values = {"pw/4", "\xC3\xA9\xE5\x8F\xA3\xF0\x9F\x98\x80"};
  for (const std::string& value : values) AddSecret(value);
  for (const std::string& value : values) {
    std::vector<Form> forms = FormsOf(value, false);
    for (Form& f : FormsOf(value, true)) forms.push_back(std::move(f));
    for (const Form& form : forms) {
      SCOPED_TRACE(form.name + ": " + form.text);
      const std::string text = "<" + form.text + ">";
      EXPECT_EQ(Redact(text), "<****>");
      EXPECT_EQ(Redact(text, values), "<****>");
      EXPECT_TRUE(Holds(text, values));
      EXPECT_GE(LongestForm(std::vector<std::string>{value}), form.text.size());
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        std::string got;
        RedactingStream s([&](std::string_view part) { got.append(part); });
        s.Write(std::string_view(text).substr(0, cut));
        s.Write(std::string_view(text).substr(cut));
        s.Flush();
        ASSERT_EQ(got, "<****>") << "cut at " << cut;
      }
    }
  }
}

// What is only like a value stays: a reading of a part of one, and
// ordinary text of the same characters.
TEST(RedactReadings, OnlyAWholeValueIsMasked) {
  const std::vector<std::string> values = {"\xC3\xA9\xE5\x8F\xA3-key"};
  const std::string part = Latin1("\xC3\xA9\xE5\x8F\xA3") + "-ke";
  for (const std::string& text : {part, std::string("caf\xC3\xA9 \xC3\xA5\xC2\x8F")}) {
    EXPECT_EQ(Redact(text, values), text);
    EXPECT_FALSE(Holds(text, values));
  }
  EXPECT_EQ(Redact("a " + Latin1(values[0]) + " b", values), "a **** b");
}

// Values that share bytes: one that begins another, one whose end begins
// another, one inside another. Nothing of any of them stays, whole or cut
// at any point, however the values are ordered.
TEST_F(RedactFormsTest, ValuesThatShareBytesLeaveNoPartOfEither) {
  struct Case {
    std::vector<std::string> values;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"hunter22", "hunter22-rest"}, "x hunter22-rest y", "x **** y"},
      {{"hunter22-rest", "hunter22"}, "x hunter22-rest y", "x **** y"},
      {{"abcdefgh", "efghijkl"}, "<abcdefghijkl>", "<****>"},
      {{"efghijkl", "abcdefgh"}, "<abcdefghijkl>", "<****>"},
      {{"abcdefgh", "cdef"}, "<abcdefgh> <cdef>", "<****> <****>"},
      {{"abcdefgh", "efghijkl"}, "<abcd\\u0065fghijkl>", "<****>"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(Redact(k.text, k.values), k.want);
    for (const std::string& v : k.values) AddSecret(v);
    EXPECT_EQ(Redact(k.text), k.want);
    for (size_t cut = 0; cut <= k.text.size(); ++cut) {
      std::string got;
      RedactingStream s([&](std::string_view part) { got.append(part); });
      s.Write(std::string_view(k.text).substr(0, cut));
      s.Write(std::string_view(k.text).substr(cut));
      s.Flush();
      ASSERT_EQ(got, k.want) << "cut at " << cut;
    }
    ClearSecretsForTest();
  }
}

}  // namespace
}  // namespace vantri::confine
