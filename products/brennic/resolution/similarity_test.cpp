/*
 * Pins the outputs of the text functions with tables of inputs and expected values, calling them
 * only through the public header. Besides ordinary names, the rows cover empty text, invalid
 * bytes, characters just outside a folded or mapped range, and ties between synonym keys of
 * different length. The pinned scores depend on the exact weights, window and rounding, so
 * changing any of those means working the numbers out again.
 */
#include "products/brennic/resolution/similarity.h"

#include <gtest/gtest.h>

#include <set>

namespace vantri::brennic::resolution {
namespace {

struct NormCase {
  const char* in;
  SynonymMap extra;
  const char* want;
};

TEST(NormalizeName, FoldsJoinsLowersReplacesAndDrops) {
  // The literal with the invalid byte is split after \xFF because b is a hex digit and would
  // otherwise be read as part of the escape.
  const NormCase cases[] = {
      {"  北京市 ＡＢＣ科技有限公司  ", {}, "北京abc科技公司"},
      {"（北京）某某有限责任公司", {}, "(北京)某某公司"},
      {"股份有限公司", {}, "公司"},
      {"", {}, ""},
      {"市政府", {}, "市政府"},
      {"上海市浦东新区", {}, "上海浦东新"},
      {"Zhong \t\u3000 Hua", {}, "zhonghua"},
      {"某某工作室", {{"工作室", "工作坊"}}, "某某工作坊"},
      {"某某有限公司", {{"有限公司", "有限"}}, "某某有限"},
      // The longer default key still wins over the overridden shorter one.
      {"某某股份有限公司", {{"有限公司", "有限"}}, "某某公司"},
      // An invalid byte reads as the replacement character.
      {"a\xFF" "b", {}, "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeNameWith(c.in, c.extra), c.want) << c.in;
    if (c.extra.empty()) {
      EXPECT_EQ(NormalizeName(c.in), c.want) << c.in;
    }
  }
}

TEST(NormalizeName, SynonymsReplaceLongestKeyFirstOverTheRunningText) {
  // With the shorter key first the result would be A股份XBX.
  EXPECT_EQ(applySynonyms("A股份有限公司B有限公司", {{"有限公司", "X"}, {"股份有限公司", "Y"}}), "AYBX");
  // Each replacement works on the output of the previous one.
  EXPECT_EQ(applySynonyms("abc", {{"abc", "xy"}, {"xy", "z"}}), "z");
  // Matches do not overlap: they start at 0 and 2, not at 1.
  EXPECT_EQ(applySynonyms("aaaa", {{"aa", "b"}}), "bb");
  // U+FF5E is the last character folded, and its neighbour U+FF5F must pass through unchanged.
  EXPECT_EQ(fullToHalf("ＡＺ！～（）\u3000\uFF5F"), "AZ!~() \uFF5F");
}

// 三 lies in the CJK range but has no table entry, so it stands for itself; ü and U+3400 lie
// outside that range and vanish.
TEST(PinyinInitials, MapsLettersDigitsAndTableCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"中华", "ZH"}, {"zh", "ZH"}, {"中国某银行", "ZG某Y行"}, {"a-b c", "ABC"},
      {"三", "三"},   {"Ab9", "AB9"}, {"ü\u3400", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PinyinInitials(in), want) << in;
}

TEST(PinyinInitials, TableHoldsEachCharacterOnceInTheFixedRange) {
  // Every CJK code point the table may hold, counted by initial.
  std::map<char, int> rows;
  for (char32_t ch = 0x4E00; ch <= 0x9FFF; ++ch)
    if (char initial = pinyinInitial(ch)) {
      // These bounds are the lowest and highest characters in the table, 丁 and 龚, so an entry
      // added outside them fails here.
      EXPECT_GE(ch, 0x4E01u);
      EXPECT_LE(ch, 0x9F9Au);
      ++rows[initial];
    }
  const std::map<char, int> want = {{'Z', 21}, {'W', 15}, {'L', 14}, {'C', 15}, {'Y', 20}, {'H', 16},
                                    {'M', 10}, {'G', 13}, {'X', 16}, {'S', 18}, {'J', 19}, {'Q', 13},
                                    {'B', 11}, {'D', 12}, {'F', 14}, {'T', 13}, {'P', 10}, {'R', 7}};
  // A character listed in two rows is counted once, under the initial the lookup returns, so
  // moving one between rows shifts two counts.
  EXPECT_EQ(rows, want);
  int total = 0;
  for (const auto& [_, n] : rows) total += n;
  EXPECT_EQ(total, 257);
}

struct PairCase {
  const char* a;
  const char* b;
  double want;
};

TEST(Similarity, JaroWinklerPinnedValues) {
  const PairCase cases[] = {
      {"martha", "marhta", 0.961111}, {"abc", "bca", 0},        {"abcabc", "bcad", 0.638889},
      {"中华", "中化", 0.7},           {"", "", 1},              {"a", "", 0},
      {"dixon", "dicksonx", 0.813333},
  };
  // Expected values are written to six decimals, so the tolerance is half of the last place.
  for (const auto& c : cases) EXPECT_NEAR(JaroWinkler(c.a, c.b), c.want, 5e-7) << c.a << " / " << c.b;
}

TEST(Similarity, LevenshteinAndDiceCountCharacters) {
  EXPECT_EQ(LevenshteinDistance("中华", "中化"), 1);
  EXPECT_EQ(LevenshteinDistance("", "中化"), 2);
  EXPECT_EQ(LevenshteinDistance("kitten", "sitting"), 3);
  const PairCase lev[] = {{"中华", "中化", 0.5}, {"", "", 1}, {"ab", "", 0}, {"kitten", "sitting", 1 - 3.0 / 7}};
  for (const auto& c : lev) EXPECT_NEAR(LevenshteinSimilarity(c.a, c.b), c.want, 1e-12) << c.a << " / " << c.b;
  // aaaa and aa both reduce to the single bigram aa and score 1. night and nacht share only ht out
  // of four bigrams each: 2 * 1 / 8 = 0.25.
  const PairCase dice[] = {{"night", "nacht", 0.25}, {"a", "a", 1}, {"ab", "ba", 0},  {"中华", "中化", 0},
                           {"", "", 1},             {"", "a", 0},  {"aaaa", "aa", 1}, {"a", "ab", 0}};
  for (const auto& c : dice) EXPECT_DOUBLE_EQ(DiceCoefficient(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Similarity, SoundexCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"robert", "R163"}, {"rupert", "R163"}, {"ashcraft", "A261"}, {"tymczak", "T522"}, {"pfister", "P236"},
      {"lee", "L000"},    {"中心", "中000"},   {"", ""},              {"Martha", "M630"},  {"bbb", "B000"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Soundex(in), want) << in;
}

TEST(Similarity, CombinedBlendPinnedValues) {
  // martha and marhta: 0.35 * 0.666667 + 0.30 * 0.961111 + 0.20 * 0.4 + 0.15 * 1 = 0.751667. 中华
  // and 中化: 0.40 * 0.5 + 0.30 * 0.7 + 0.30 * 0 = 0.41.
  const PairCase cases[] = {
      {"martha", "marhta", 0.751667},
      {"中华", "中化", 0.41},
      {"", "", 1},
      {"abc", "", 0},
      // One non-ASCII name drops Soundex: 0.4 * 0 + 0.3 * 0 + 0.3 * 0.
      {"abc", "中", 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(CombinedSimilarity(c.a, c.b), c.want, 5e-7) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vantri::brennic::resolution
