/*
 * Checks the masking functions from three sides: fixed tables of field, value and expected text,
 * whole maps masked by copy and in place, and a generated corpus judged by regular expressions.
 * The corpus test sends each text through MaskValue, MaskedDefault and MaskInPlace, which must
 * agree with the pattern and so with each other. MaskedDefault is also compared with MaskInPlace
 * key by key, since both have to read a key in the same normal form. The tests share no state.
 */
#include "products/brennic/abac/mask.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

namespace vantri::brennic::abac {
namespace {

// Keys are normalised but values are not: "Phone " masks, while the leading blank in "
// 13812345678" makes 12 bytes and fails the 11-digit shape. A number stays a number even when its
// digits would fit.
TEST(MaskTest, Values) {
  struct Case {
    const char* field;
    Json value;
    Json want;
  } cases[] = {
      {"Phone ", "13812345678", "138****5678"},
      {"phone", 13812345678LL, 13812345678LL},
      {"phone", " 13812345678", " 13812345678"},
      {"phone", "138123456789", "138123456789"},
      {"id_number", "11010519491231002x", "1101**********002x"},
      {"idcard", "110105194912310", "1101*******2310"},
      {"email", "ab@example.com", "a***@example.com"},
      {"email", "ab@example", "ab@example"},
      {"bank_card", "6222020200112233", "6222********2233"},
      {"passport", "13812345678", "13812345678"},
  };
  for (const auto& tc : cases) EXPECT_EQ(MaskValue(tc.field, tc.value), tc.want) << tc.field << " " << tc.value;
}

TEST(MaskTest, Maps) {
  const Json attrs{{"Phone ", "13812345678"}, {"email", "ab@x.cn"}, {"name", "Li"}};
  const Json all = MaskMap(attrs, {});
  EXPECT_EQ(all, (Json{{"Phone ", "138****5678"}, {"email", "a***@x.cn"}, {"name", "Li"}}));
  // A caller's list replaces the defaults, so the phone stays readable here.
  EXPECT_EQ(MaskMap(attrs, {"email"}), (Json{{"Phone ", "13812345678"}, {"email", "a***@x.cn"}, {"name", "Li"}}));
  // Being listed is not enough: "passport" has no kind, hence no shape to test, and nothing is
  // masked.
  EXPECT_EQ(MaskMap(attrs, {"passport"}), attrs);
  EXPECT_EQ(attrs["Phone "], "13812345678");  // the input is never changed
  EXPECT_EQ(MaskMap(Json::object(), {}), Json::object());
  EXPECT_TRUE(MaskMap(Json(nullptr), {}).is_null());
}

// In place: the keys as they are, plain or to be trimmed and lower-cased,
// with the default list, a list of its own and the default list by value.
TEST(MaskTest, InPlaceAsMaps) {
  const Json attrs{{"phone", "13812345678"},     {"\u3000EMAIL", "ab@x.cn"}, {"id_card", "110101199001011234"},
                   {"bank_card", "6222020200001234567"}, {"mobile", "1381234567"}, {"tel", 13812345678},
                   {"name", "Li"},                 {"Mail", Json::array({"ab@x.cn"})}};
  const Json want{{"phone", "138****5678"},     {"\u3000EMAIL", "a***@x.cn"}, {"id_card", "1101**********1234"},
                  {"bank_card", "6222***********4567"}, {"mobile", "1381234567"}, {"tel", 13812345678},
                  {"name", "Li"},                {"Mail", Json::array({"ab@x.cn"})}};
  // The copy has equal content but another address, so sensitiveSet builds a set from it instead
  // of taking the shared default one. Both routes must give the same result.
  const std::vector<std::string> defaults_copy = DefaultSensitiveFields();
  for (const auto* fields : {&DefaultSensitiveFields(), &defaults_copy}) {
    Json in_place = attrs;
    MaskInPlace(in_place, *fields);
    EXPECT_EQ(json::Write(in_place), json::Write(want));
    EXPECT_EQ(json::Write(MaskMap(attrs, *fields)), json::Write(want));
  }
  Json own = attrs;
  MaskInPlace(own, {" Phone"});
  EXPECT_EQ(own["phone"], "138****5678");
  EXPECT_EQ(own["\u3000EMAIL"], "ab@x.cn");
}

// Each kind's shape as a regular expression: masking agrees with it on a
// corpus of near misses (digit runs around the lengths, one byte changed;
// short texts and addresses of '@', '.', blanks and bytes beyond ASCII).
TEST(MaskTest, ShapesAgreeWithPatterns) {
  // The mask runs only on texts that match the pattern.
  struct Kind {
    const char* field;
    const char* pattern;
    std::string (*mask)(const std::string&);
  } kinds[] = {
      {"id_number", R"(^\d{15}$|^\d{17}[\dXx]$)", [](const std::string& s) { return maskKeepEdges(s, 4, 4); }},
      {"phone", R"(^1\d{10}$)", [](const std::string& s) { return maskKeepEdges(s, 3, 4); }},
      {"email", R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)", [](const std::string& s) { return maskEmail(s); }},
      {"bank_account", R"(^\d{16,19}$)", [](const std::string& s) { return maskKeepEdges(s, 4, 4); }},
  };
  // The order matters: the corpus code draws from index 5 to leave out digits and X, and from
  // index 6 to leave out '@' as well. "\v" is here because RE2's \s does not include it, so an
  // address may contain it.
  const std::vector<std::string> bytes = {"0", "1", "7", "X", "x", "@", ".", "a", " ", "\t", "\v", "\n",
                                          "\r", "\f", std::string(1, '\0'), "\u00e9", "\xff", "\u3000", "\u0661"};
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> corpus = {"", "1", "a@b.c", "a@b.c\n", "\u00e9@b.c", "a@\u00e9.c", "a@.c", "a@b.",
                                     "a@b..", "a@@b.c", "a@b.c@d", "13812345678\n", "\u0661" "3812345678"};
  for (int i = 0; i < 4000; ++i) {
    // Lengths run from 10 to 20, one beyond the shortest and longest digit shapes (11 and 19).
    std::string s(10 + pick(11), '0');
    for (auto& ch : s) ch = static_cast<char>('0' + pick(10));
    // Otherwise only about one run in ten would start like a mobile number.
    if (pick(3) == 0) s[0] = '1';
    if (pick(2) == 0) {
      const size_t at = pick(s.size());
      // The replacement may be several bytes long, so this can change the length as well as the
      // content.
      s = s.substr(0, at) + bytes[pick(bytes.size())] + s.substr(at + 1);
    }
    corpus.push_back(s);
    std::string t;
    for (size_t n = pick(9); n > 0; --n) t += bytes[5 + pick(bytes.size() - 5)];
    corpus.push_back(t);
    auto part = [&] {
      std::string p;
      for (size_t n = 1 + pick(2); n > 0; --n) p += bytes[6 + pick(bytes.size() - 6)];
      return p;
    };
    std::string mail = part() + "@" + part() + "." + part();
    // The extra piece may be a second '@' or a blank, which turns a good address into a near miss.
    if (pick(2) == 0) mail.insert(pick(mail.size() + 1), bytes[pick(bytes.size())]);
    corpus.push_back(mail);
  }
  for (const auto& kind : kinds) {
    const RE2 re(kind.pattern);
    ASSERT_TRUE(re.ok());
    int matched = 0;
    for (const auto& s : corpus) {
      const bool want = RE2::FullMatch(s, re);
      matched += want;
      const std::string shown = want ? kind.mask(s) : s;
      EXPECT_EQ(MaskValue(kind.field, s), shown) << kind.field << " " << json::Write(s);
      std::string masked;
      EXPECT_EQ(MaskedDefault(kind.field, s, masked), want) << kind.field << " " << json::Write(s);
      if (want) {
        EXPECT_EQ(masked, shown);
      }
      Json attrs{{kind.field, s}};
      MaskInPlace(attrs, DefaultSensitiveFields());
      EXPECT_EQ(attrs[kind.field], shown) << kind.field << " " << json::Write(s);
    }
    // Without this, a corpus that never matched would pass while testing no masking.
    EXPECT_GT(matched, 20) << kind.field;  // the corpus reaches both sides
  }
}

// MaskedDefault sees a key as MaskInPlace does: in its normal form.
TEST(MaskTest, MaskedDefaultKeys) {
  struct Case {
    const char* field;
    bool masked;
  } cases[] = {{"phone", true}, {"Phone ", true}, {"\u3000MOBILE", true}, {"passport", false}, {"name", false}};
  for (const auto& tc : cases) {
    // The preset text shows that a false return leaves the output alone.
    std::string out = "untouched";
    EXPECT_EQ(MaskedDefault(tc.field, "13812345678", out), tc.masked) << tc.field;
    EXPECT_EQ(out, tc.masked ? "138****5678" : "untouched") << tc.field;
  }
  // Every default name and a few others, with a value of each shape.
  std::vector<std::string> fields = DefaultSensitiveFields();
  // The lower-case names share a length with some default name, so kindOf's length bits let them
  // through and the name comparison has to reject them. "ID_NUMBER" becomes a default name once
  // folded.
  for (const char* other : {"name", "phones", "e_mail", "ID_NUMBER", "account"}) fields.emplace_back(other);
  for (const auto& field : fields) {
    for (const char* value : {"13812345678", "110105194912310", "ab@x.cn", "6222020200112233", "Li"}) {
      Json attrs{{field, value}};
      MaskInPlace(attrs, DefaultSensitiveFields());
      std::string out;
      const bool masked = MaskedDefault(field, value, out);
      EXPECT_EQ(masked ? Json(out) : Json(value), attrs[field]) << field << " " << value;
      // Masking alters every value here that has a shape, so a changed member means it was masked.
      EXPECT_EQ(masked, attrs[field] != value) << field << " " << value;
    }
  }
}

TEST(MaskTest, EdgeHelpers) {
  // Two kept at each end would cover all three characters, so everything is starred.
  EXPECT_EQ(maskKeepEdges("abc", 2, 2), "***");
  EXPECT_EQ(maskEmail("@x.cn"), "*****");
  EXPECT_EQ(maskEmail("plain"), "*****");
}

}  // namespace
}  // namespace vantri::brennic::abac
