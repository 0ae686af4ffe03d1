/*
 * Pins the matching functions with small literal inputs, from the text of a value through members,
 * buckets and pair scores to clusters. Most cases build a RuleConfig with rules(), give it with
 * literal rows to buildMembers and pass the members on to scorePair or bucketByKey. Members carry
 * texts and slots made from the configuration's fields, so a scoring case builds them with the
 * rules it scores by. Buckets hold pointers into the member vector, which therefore has to outlive
 * them.
 */
#include "products/caldrin/fusion/matching.h"

#include <gtest/gtest.h>

#include "testing/must.h"

namespace vantri::caldrin::fusion {
namespace {

// Everything but the fields stays at RuleConfig's defaults; a test that needs source_field or
// key_fields sets it on the result.
RuleConfig rules(std::vector<RuleField> fields) {
  RuleConfig cfg;
  cfg.fields = std::move(fields);
  return cfg;
}

TEST(Normalize, TrimsLowersAndJoinsBlanks) {
  EXPECT_EQ(normalize("  ACME  CORP \t"), "acme corp");
  // U+3000 is the ideographic space, so blanks and upper case beyond ASCII are covered too.
  EXPECT_EQ(normalize("ÄÖ\u3000X"), "äö x");
}

TEST(ToString, Values) {
  EXPECT_EQ(toString(nullptr), "");
  EXPECT_EQ(toString(Json(12)), "12");
  EXPECT_EQ(toString(Json(2.5)), "2.5");
  EXPECT_EQ(toString(Json(true)), "true");
  EXPECT_EQ(toString(Json("x")), "x");
  // An exact number keeps its spelling: the trailing zero of 12.50 stays, where a double would
  // print as 12.5.
  EXPECT_EQ(toString(json::ExactNumber("12.50")), "12.50");
}

// Prefix similarity is the shared start over the longer length: "abc" and "abd" share 2 of 3.
// Levenshtein is 1 - distance / longer length: "flaw" to "lawn" drops the f and adds an n, so 1 -
// 2/4 = 0.5. Two empty texts score 0 even under exact, so missing values never pass for agreement.
TEST(FieldSimilarity, Table) {
  struct Case {
    const char* a;
    const char* b;
    const char* comparator;
    double want;
  } cases[] = {
      {"acme corp", "acme corp", "exact", 1},
      {"acme", "acme corp", "exact", 0},
      {"abc", "abd", "prefix", 2.0 / 3},
      {"上海市", "上海", "prefix", 2.0 / 3},
      {"flaw", "lawn", "levenshtein", 0.5},
      {"", "", "exact", 0},
      {"", "x", "levenshtein", 0},
  };
  for (const auto& tc : cases)
    EXPECT_DOUBLE_EQ(fieldSimilarity(tc.a, tc.b, tc.comparator), tc.want) << tc.a << " / " << tc.b;
  EXPECT_EQ(editDistance("kitten", "sitting"), 3);
  EXPECT_EQ(editDistance("", "abc"), 3);
  EXPECT_EQ(editDistance("北京", "南京"), 1);
}

TEST(BuildMembers, IdsSourcesAndNormalisedFields) {
  RuleConfig cfg = rules({{.name = "name", .weight = 1, .comparator = "exact"}});
  cfg.source_field = "src";
  std::vector<std::string> cols{"id", "name", "src"};
  // Rows may be shorter than the column list; the last two have one value and none. A cell that is
  // null or absent then falls back to "row-" plus the row index for the key, and to "default" for
  // the source.
  std::vector<std::vector<Json>> rows{{"7", "  ACME  Corp ", " CRM  System"}, {"", "b", nullptr}, {nullptr}, {}};
  auto ms = buildMembers(cols, rows, cfg, "id");
  ASSERT_EQ(ms.size(), 4u);
  EXPECT_EQ(ms[0].pk, "7");
  EXPECT_EQ(ms[0].sourceRef, "crm system");
  EXPECT_EQ(ms[0].norm[0], "acme corp");
  EXPECT_EQ(ms[1].pk, "row-1");  // its first value is the empty key itself
  EXPECT_EQ(ms[1].objectID, "row-1");
  EXPECT_EQ(ms[1].sourceRef, "default");
  EXPECT_EQ(ms[2].pk, "row-2");
  EXPECT_EQ(ms[3].pk, "row-3");
  EXPECT_EQ(ms[3].idx, 3);
}

TEST(BuildMembers, RepeatedAndUnknownFieldsAddNoTexts) {
  // Thousands of fields over one property and over names no column has:
  // a member keeps one text per column read, whatever the field count.
  std::vector<RuleField> fields;
  // Gives 2,500 exact and 2,500 levenshtein fields over name, and 5,000 fields over names without
  // a column.
  for (int i = 0; i < 5000; ++i) {
    fields.push_back({.name = "name", .weight = 1, .comparator = i % 2 ? "levenshtein" : "exact"});
    fields.push_back({.name = "ghost" + std::to_string(i), .weight = 1, .comparator = "exact"});
  }
  auto cfg = rules(fields);
  auto ms = buildMembers({"id", "name"}, {{"1", "Acme Corp"}, {"2", "Acme Corq"}}, cfg, "id");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_LE(ms[0].norm.size(), 2u);
  EXPECT_LE(ms[0].runes.size(), 2u);
  // Scores stay those of the fields: 2,500 exact (0), 2,500 at 1 - 1/9, 5,000 missing (0).
  auto s = scorePair(ms[0], ms[1], cfg);
  ASSERT_TRUE(s.counts);
  // Fields without a column still add their weight to the divisor: 2,500 * 8/9 / 10,000 is about
  // 0.2222. The tolerance allows for rounding over thousands of additions.
  EXPECT_NEAR(s.score, 2500 * (1 - 1.0 / 9) / 10000, 1e-12);
}

TEST(BuildMembers, EmptyKeyTakesTheFirstValue) {
  auto ms = buildMembers({"name", "id"}, {{"Acme", ""}}, rules({}), "id");
  EXPECT_EQ(ms[0].pk, "Acme");
}

TEST(ScorePair, WeightedMeanAndRequiredFields) {
  auto cfg = rules(
      {{.name = "a", .weight = 1, .comparator = "exact"}, {.name = "b", .weight = 1, .comparator = "levenshtein"}});
  auto ms = buildMembers({"id", "a", "b"}, {{"1", "x", "abcde"}, {"2", "x", "abcdX"}}, cfg, "id");
  auto s = scorePair(ms[0], ms[1], cfg);
  EXPECT_TRUE(s.counts);
  // Field a agrees (1); "abcde" and "abcdx" differ in one of five code points (0.8); the mean at
  // equal weights is 0.9.
  EXPECT_DOUBLE_EQ(s.score, 0.9);

  // Both members lack the required field: similarity 0 passes threshold 0 only.
  for (auto [threshold, counts] : {std::pair{0.0, true}, std::pair{0.5, false}}) {
    // At threshold 0.5 the missing required field vetoes the pair, although field a agrees fully.
    auto req = rules({{.name = "missing", .weight = 1, .comparator = "exact", .threshold = threshold, .required = true},
                      {.name = "a", .weight = 1, .comparator = "exact"}});
    auto m2 = buildMembers({"id", "a"}, {{"1", "x"}, {"2", "x"}}, req, "id");
    auto r = scorePair(m2[0], m2[1], req);
    EXPECT_EQ(r.counts, counts) << threshold;
    if (counts) {
      // The missing field still weighs in: (0 + 1) / 2.
      EXPECT_DOUBLE_EQ(r.score, 0.5);
    }
  }
  // Without scoring fields there is nothing to weigh, so the pair does not count.
  EXPECT_FALSE(scorePair(ms[0], ms[1], rules({})).counts);
}

TEST(ScorePair, UnpreparedMembersScoreTheSame) {
  auto cfg =
      rules({{.name = "a", .weight = 2, .comparator = "prefix"}, {.name = "b", .weight = 1, .comparator = "exact"}});
  auto prepared = buildMembers({"id", "a", "b"}, {{"1", "Abcd", "Q"}, {"2", "abXX", "q"}}, cfg, "id");
  auto bare = prepared;
  // Only the prepared texts go; props stay, and scorePair has to get the same texts from them.
  for (auto& m : bare) m.norm.clear(), m.runes.clear();
  EXPECT_DOUBLE_EQ(scorePair(prepared[0], prepared[1], cfg).score, scorePair(bare[0], bare[1], cfg).score);
  // "abcd" and "abxx" share 2 of 4 at weight 2, and "q" agrees at weight 1.
  EXPECT_DOUBLE_EQ(scorePair(bare[0], bare[1], cfg).score, (2 * 0.5 + 1) / 3);
}

TEST(BucketByKey, KeysInByteOrderAndMissingValues) {
  RuleConfig cfg = rules({{.name = "n", .weight = 1, .comparator = "exact"}});
  // Key fields need not be scoring fields: city is not among the rules. A member without a city
  // keeps a bucket of its own instead of being dropped.
  cfg.key_fields = {"city"};
  auto ms =
      buildMembers({"id", "city"}, {{"1", "Wuhan"}, {"2", "Beijing"}, {"3", " wuhan"}, {"4", nullptr}}, cfg, "id");
  auto buckets = bucketByKey(ms, cfg);
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].size(), 1u);  // "|"
  EXPECT_EQ(buckets[0][0]->pk, "4");
  EXPECT_EQ(buckets[1][0]->pk, "2");  // "|beijing"
  ASSERT_EQ(buckets[2].size(), 2u);   // "|wuhan"
  EXPECT_EQ(buckets[2][1]->pk, "3");

  cfg.key_fields = {"nobody"};
  // A key field that no column has gives every member the same key, so all land in one bucket, as
  // they do without key fields.
  EXPECT_EQ(bucketByKey(ms, cfg).size(), 1u);
  cfg.key_fields.clear();
  EXPECT_EQ(bucketByKey(ms, cfg).front().size(), 4u);
}

TEST(ClusterPairs, MeanOfRecordedPairsAndModelMark) {
  // Members 0 and 2 are joined through 1 without a pair of their own, so the score is the mean of
  // the two recorded pairs: (0.9 + 0.8) / 2. The pair 3, 4 comes last in the input but ahead of 5,
  // 7 in the result.
  auto clusters = clusterPairs({{0, 1, 0.9, "rule"}, {1, 2, 0.8, "rule"}, {5, 7, 0.7, "llm"}, {3, 4, 1, "rule"}});
  ASSERT_EQ(clusters.size(), 3u);
  EXPECT_EQ(clusters[0].members, (std::vector<int>{0, 1, 2}));
  EXPECT_DOUBLE_EQ(clusters[0].score, 0.85);
  EXPECT_EQ(clusters[0].matchedBy, "rule");
  EXPECT_EQ(clusters[1].members, (std::vector<int>{3, 4}));
  EXPECT_EQ(clusters[2].members, (std::vector<int>{5, 7}));
  EXPECT_EQ(clusters[2].matchedBy, "llm");
  EXPECT_TRUE(clusterPairs({}).empty());
}

TEST(CollectQueryFields, KeyFirstWithoutRepeats) {
  ObjectTypeInfo t{.Name = "c", .PkColumn = "id", .Properties = {"name", "id", "", "name", "city"}};
  EXPECT_EQ(collectQueryFields(t), (std::vector<std::string>{"id", "name", "city"}));
  t.PkColumn.clear();
  // With no key column, id is an ordinary property and keeps its place in the list.
  EXPECT_EQ(collectQueryFields(t), (std::vector<std::string>{"name", "id", "city"}));
}

}  // namespace
}  // namespace vantri::caldrin::fusion
