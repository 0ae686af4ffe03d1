#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/text/text.h"

namespace vantri::json {
namespace {

TEST(JsonWriter, EscapesLikeTheHashExpects) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff" "byte", R"("bad\ufffdbyte")"},
      {"\xc3\x28", R"("\ufffd(")"},
      {"中文\x7f", "\"中文\x7f\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not valid UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The writer byte by byte, as it was first written: the reference the
// run-based writer must match.
std::string ReferenceString(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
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
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

// Random strings drawn from the bytes that matter (escapes, lead and
// continuation bytes, the line separators' bytes) come out as the
// reference writes them, appended to text already in the buffer.
TEST(JsonWriter, RunsMatchTheByteByByteWriter) {
  const unsigned char alphabet[] = {'a', 'Z', ' ', '"', '\\', '<', '>', '&', '\n', 0x00, 0x1f, 0x7f,
                                    0x80, 0xa8, 0xa9, 0xbf, 0xc2, 0xc3, 0xe2, 0xe4, 0xed, 0xf0, 0xf4, 0xff};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::string in(rng() % 12, '\0');
    for (auto& ch : in) ch = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    std::string out = "x";
    AppendString(out, in);
    ASSERT_EQ(out, "x" + ReferenceString(in)) << testing::PrintToString(in);
  }
  for (std::string in : {std::string("\xe2\x80\xa8tail"), std::string("\xe2\x80"), std::string(5000, 'a') + "\xe4\xb8\xad"}) {
    std::string out;
    AppendString(out, in);
    EXPECT_EQ(out, ReferenceString(in));
  }
}

TEST(JsonWriter, NumbersInShortestForm) {
  EXPECT_EQ(FormatNumber(1.0), "1");
  EXPECT_EQ(FormatNumber(2.5), "2.5");
  EXPECT_EQ(FormatNumber(0.1), "0.1");
  EXPECT_EQ(FormatNumber(1e21), "1e+21");
  EXPECT_EQ(FormatNumber(1e20), "100000000000000000000");
  EXPECT_EQ(FormatNumber(1e-7), "1e-7");
  EXPECT_EQ(FormatNumber(0.000001), "0.000001");
  EXPECT_EQ(FormatNumber(std::nan("")), "null");
}

TEST(JsonWriter, KeyOrder) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({true, nullptr, "x"});
  j["c"] = Json::object();
  EXPECT_EQ(Write(j), R"({"b":1,"a":[true,null,"x"],"c":{}})");
  EXPECT_EQ(WriteSorted(j), R"({"a":[true,null,"x"],"b":1,"c":{}})");
  Json nested = {{"z", {{"y", 1}, {"x", 2}}}};
  EXPECT_EQ(WriteSorted(nested), R"({"z":{"x":2,"y":1}})");
}

TEST(JsonWriter, Indented) {
  Json j = {{"a", 1}, {"b", Json::array({1, 2})}};
  EXPECT_EQ(Write(j, {.indent = 2}), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonParse, ErrorsAreValues) {
  EXPECT_FALSE(Parse("{bad").has_value());
  auto ok = Parse(R"({"k":[1,2]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["k"][1], 2);
}

// Arrays or objects `depth` levels deep: [[1]] or {"k":{"k":1}}.
std::string Nested(int depth, bool objects) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonParse, NestingIsBounded) {
  for (bool objects : {false, true}) {
    auto ok = Parse(Nested(kMaxDepth, objects));
    ASSERT_TRUE(ok.has_value()) << objects;
    // The recursive walks every value goes through.
    Json copy = *ok;
    EXPECT_EQ(copy, *ok);
    EXPECT_EQ(Write(copy), Nested(kMaxDepth, objects));
    // One level more, and far more (well within a request body's size):
    // an error instead of a value that exhausts the stack.
    for (int depth : {kMaxDepth + 1, 400000}) {
      auto deep = Parse(Nested(depth, objects));
      ASSERT_FALSE(deep.has_value()) << depth;
      EXPECT_EQ(ErrorText(deep.error()), "JSON nested deeper than 1000 levels");
    }
  }
  // Brackets inside strings, after an escaped quote too, do not count.
  std::string brackets(kMaxDepth + 5, '[');
  auto in_string = Parse("[\"\\\"" + brackets + "\"]");
  ASSERT_TRUE(in_string.has_value());
  EXPECT_EQ((*in_string)[0], "\"" + brackets);
}

// An object of n members k0..k{n-1} with the values 0..n-1, then `tail`.
std::string Members(int n, const std::string& tail) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + std::to_string(i));
  return s + tail + "}";
}

// The value, its member order and a repeated key (first place, last value)
// as the library's own reader gives them, in small objects and in large ones.
TEST(JsonParse, SameValueAndOrderAsTheLibrary) {
  const std::string cases[] = {
      "{}",
      R"({"b":1,"a":2,"c":{"z":[1,{"y":null,"x":true}],"a":1.5}})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":2,"a":[5]})",
      Members(15, R"(,"k3":"again","k15":15)"),
      Members(16, R"(,"k0":"first again","k15":{"k1":1,"k0":0},"k15":"last","new":[])"),
      Members(2000, R"(,"k1999":-1,"k7":{"k7":7},"k2000":2000)"),
      "[" + Members(40, ",\"k39\":null") + "," + Members(3, "") + "]",
      R"("text")",
      "123",
  };
  for (const auto& text : cases) {
    auto ours = Parse(text);
    ASSERT_TRUE(ours.has_value()) << text.substr(0, 80);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(*ours, theirs) << text.substr(0, 80);
    EXPECT_EQ(Write(*ours), Write(theirs)) << text.substr(0, 80);
  }
}

TEST(JsonParse, ErrorTextsAsTheLibrary) {
  for (const std::string& text : std::vector<std::string>{"{bad", "[1,2", "{\"a\":1} x", "", "{\"a\" 1}", "1e999", Members(40, ",")}) {
    auto ours = Parse(text);
    ASSERT_FALSE(ours.has_value()) << text;
    try {
      const Json theirs = Json::parse(text);
      ADD_FAILURE() << text << Write(theirs);
    } catch (const std::exception& e) {
      EXPECT_EQ(ErrorText(ours.error()), e.what()) << text;
    }
  }
}

// Every number keeps the digits it was sent with, through reading and writing.
TEST(JsonParseExact, NumbersRoundTripWithEveryDigit) {
  const std::string cases[] = {
      "12345678901234567890",
      "0.1000000000000000055511",
      "-0",
      "12.50",
      "1E+2",
      "1e-7",
      // Past the range of a double, either way: still numbers, kept as written.
      "1e400",
      "-1E+400",
      "1e-400",
      "[1e99999999999999999999,-0.0e-99999999999999999999]",
      R"({"big":123456789012345678901234567890,"f":0.1000000000000000055511,"list":[1,-0.0,2.50e3,{"z":-12}],"s":"12.50","n":null,"b":true})",
      Members(20, R"(,"k20":3.0,"k21":19.000)"),
  };
  for (const auto& text : cases) {
    auto v = ParseExact(text);
    ASSERT_TRUE(v.has_value()) << text.substr(0, 80);
    EXPECT_EQ(Write(*v), text);
  }
  auto v = ParseExact(R"({"a":12345678901234567890,"t":"7"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(IsExactNumber((*v)["a"]));
  EXPECT_EQ(ExactNumberText((*v)["a"]), "12345678901234567890");
  EXPECT_FALSE(IsExactNumber((*v)["t"]));
  EXPECT_EQ(ExactNumberText((*v)["t"]), "");
  // Written again, sorted or indented, the digits stay.
  EXPECT_EQ(WriteSorted(*v), R"({"a":12345678901234567890,"t":"7"})");
  // A copy stays an exact number, equal to the original.
  Json copy = (*v)["a"];
  EXPECT_EQ(copy, ExactNumber("12345678901234567890"));
}

// Only the first value is read; what follows it is ignored.
TEST(JsonParseExact, FirstValueOnly) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {R"({"a":1} trailing)", R"({"a":1})"},
      {"1 2", "1"},
      {"[1]]", "[1]"},
      {"12abc", "12"},
      {"1e5e", "1e5"},
      {"01", "0"},
      {"\"x\"{", "\"x\""},
      {"  {\"n\":-3.25}\n{\"second\":1}", R"({"n":-3.25})"},
  };
  for (const auto& c : cases) {
    auto v = ParseExact(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(Write(*v), c.written) << c.text;
    // Read whole, each of them is refused but a value with blanks after it.
    EXPECT_FALSE(ParseExact(c.text, true).has_value()) << c.text;
  }
  auto whole = ParseExact(" {\"n\":1e400}\n ", true);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Write(*whole), R"({"n":1e400})");
  for (const std::string text : {"", "   ", "{bad", "[1,2", "{\"a\":}", "tru", "-", "1.", "[01]"}) {
    EXPECT_FALSE(ParseExact(text).has_value()) << text;
  }
}

// A number past the range of a double changes nothing else: a document is
// read exactly when it would be read with an ordinary number in its place.
TEST(JsonParseExact, OutOfRangeNumbersLeaveTheRestAsJson) {
  const std::string invalid[] = {
      "[1e400,--1]",
      "[1e400,1e+-2]",
      "[1e400,1.-2]",
      R"({"a":1e400,"b":-+1})",
      R"({"a":-1e400,"b":[1,2e--3]})",
      "[1e400,1.e5]",
      "[--1e400]",
      "[1e400,0-1]",
  };
  for (const auto& text : invalid) {
    EXPECT_FALSE(Json::accept(text)) << text;
    EXPECT_FALSE(ParseExact(text).has_value()) << text;
    EXPECT_FALSE(ParseExact(text, true).has_value()) << text;
  }
  struct Case {
    std::string text, written;
  } valid[] = {
      {"[1e400,-1,2e-3]", "[1e400,-1,2e-3]"},
      {R"({"a":1e400,"s":"--1","b":[-0.5E+400]})", R"({"a":1e400,"s":"--1","b":[-0.5E+400]})"},
      {"[1e400] --1", "[1e400]"},
  };
  for (const auto& c : valid) {
    auto v = ParseExact(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(Write(*v), c.written) << c.text;
  }
}

TEST(JsonParseExact, NestingIsBounded) {
  for (bool objects : {false, true}) {
    auto ok = ParseExact(Nested(kMaxDepth, objects));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(Write(*ok), Nested(kMaxDepth, objects));
    for (int depth : {kMaxDepth + 1, 400000}) {
      auto deep = ParseExact(Nested(depth, objects));
      ASSERT_FALSE(deep.has_value()) << depth;
      EXPECT_EQ(ErrorText(deep.error()), "JSON nested deeper than 1000 levels");
    }
  }
  // Depth after the first value is not looked at.
  auto first = ParseExact("[1] " + std::string(kMaxDepth + 5, '['));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Write(*first), "[1]");
}

TEST(JsonExactNumber, TextsAndConversions) {
  for (const std::string text : {"0", "-0", "12", "12.50", "1e5", "1E+05", "-1.5e-3", "12345678901234567890123"}) {
    EXPECT_TRUE(IsNumberText(text)) << text;
    EXPECT_EQ(Write(ExactNumber(text)), text);
  }
  for (const std::string text : {"", "01", "+1", " 1", "1 ", ".5", "1.", "1e", "1e+", "0x10", "NaN", "Infinity", "--1", "1.2.3"}) {
    EXPECT_FALSE(IsNumberText(text)) << text;
    EXPECT_TRUE(ExactNumber(text).is_null()) << text;
  }

  struct Case {
    Json v;
    std::optional<double> d;
    std::optional<int64_t> i;
  } cases[] = {
      {ExactNumber("12.50"), 12.5, std::nullopt},
      {ExactNumber("12"), 12.0, 12},
      {ExactNumber("-0"), 0.0, 0},
      {ExactNumber("1.2e1"), 12.0, 12},
      {ExactNumber("9223372036854775807"), 9223372036854775807.0, INT64_MAX},
      {ExactNumber("9223372036854775808"), 9223372036854775808.0, std::nullopt},
      {ExactNumber("1e400"), std::nullopt, std::nullopt},
      {ExactNumber("1e-400"), 0.0, 0},
      {Json(7), 7.0, 7},
      {Json(uint64_t{18446744073709551615u}), 18446744073709551615.0, std::nullopt},
      {Json(2.5), 2.5, std::nullopt},
      {Json(3.0), 3.0, 3},
      {Json("5"), std::nullopt, std::nullopt},
      {Json(true), std::nullopt, std::nullopt},
      {Json(nullptr), std::nullopt, std::nullopt},
      {Json::array({1}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberAsDouble(c.v), c.d) << Write(c.v);
    EXPECT_EQ(NumberAsInt64(c.v), c.i) << Write(c.v);
  }
}

// Other binary values keep their old form: an array of the bytes.
TEST(JsonWriter, BinaryWithoutTheNumberSubtype) {
  EXPECT_EQ(Write(Json::binary({1, 2, 255})), "[1,2,255]");
  EXPECT_EQ(Write(Json::binary({'1', '2'}, 7)), "[49,50]");
}

}  // namespace
}  // namespace vantri::json
