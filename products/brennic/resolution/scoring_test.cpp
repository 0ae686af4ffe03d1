/*
 * Checks the scoring steps both directly and through the resolver, without stored entities. Cand
 * builds candidates, and the ScoringTest fixture passes two of them to resolveCandidates with a
 * scripted model in place of a gateway. The fixture tests cover which layer decides a pair, the
 * property bonus, the model's score band and fallbacks, and the counters of a run. The plain tests
 * after them cover blocks, labels, the model's answer and its prompt. Expected reasons are
 * compared as whole strings, so a change of wording fails here.
 */
#include "products/brennic/resolution/scoring.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "products/brennic/resolution/resolver.h"
#include "products/brennic/resolution/similarity.h"
#include "products/brennic/resolution/test_support.h"

namespace vantri::brennic::resolution {
namespace {

using testing::ScriptedModel;

entityCandidate Cand(uint64_t id, std::string label, Json props = Json::object(), std::string ext = "",
                     std::string fp = "") {
  // The label is also stored as a property, as in a real entity document; an empty one leaves the
  // properties as given. The type is fixed to person, so only the name decides the block.
  if (!label.empty()) props["label"] = label;
  return {.ID = id, .ExternalID = std::move(ext), .Fingerprint = std::move(fp), .EntityType = "person",
          .Label = std::move(label), .Properties = std::move(props)};
}

class ScoringTest : public ::testing::Test {
 protected:
  void Build(Options options, bool with_model = true) {
    // Only the resolver is replaced. The scripted model stays the same object, so its recorded
    // prompts add up across several Build calls in one test.
    resolver = NewResolver(db::Database{}, nullptr, with_model ? model : nullptr, std::move(options));
  }
  ResolutionJob Job(bool enable_ai) {
    // The configuration holds the model switch and no thresholds of its own.
    return {.ID = 1, .EntityType = "person", .Config = fusion::ToJSON(Json{{"enable_ai", enable_ai}})};
  }
  // The one pair of two candidates, scored as a run does.
  ResolutionPair Run(const entityCandidate& a, const entityCandidate& b, bool enable_ai, int64_t* model_count = nullptr) {
    auto out = resolver->resolveCandidates(ctx::Background(), Job(enable_ai), {a, b});
    // Both candidates must share a name bucket, or no pair arises and this check fails; the blank
    // pair below then avoids reading an empty vector.
    EXPECT_EQ(out.pairs.size(), 1u);
    if (model_count) *model_count = out.model;
    return out.pairs.empty() ? ResolutionPair{} : out.pairs[0];
  }

  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<Resolver> resolver = NewResolver(db::Database{}, nullptr, model, {});
};

// Each case leaves the earlier layers without a match, so that the named layer is the one to
// decide. The model stays off in the job.
TEST_F(ScoringTest, LayersInOrder) {
  struct Case {
    const char* name;
    entityCandidate a, b;
    double score;
    const char* layer;
    const char* decision;
    const char* status;
    const char* reason;
  };
  // Details worth noticing: a shared fingerprint is still reported under the first candidate's
  // external ID, and with equal e-mails 0.95 + 0.12 is capped at 1.0 while the reason keeps the
  // 0.95 from before the bonus.
  const Case cases[] = {
      {"same external ID whatever the names", Cand(1, "Alpha", {}, "E-1"), Cand(2, "Atlas", {}, "E-1"), 1.0,
       "deterministic", "合并", "auto_merged", "deterministic: 唯一标识符完全一致（E-1）"},
      {"same fingerprint names a's external ID", Cand(1, "Alpha", {}, "E-1", "fp"), Cand(2, "Atlas", {}, "E-2", "fp"),
       1.0, "deterministic", "合并", "auto_merged", "deterministic: 唯一标识符完全一致（E-1）"},
      {"equal normalised names", Cand(1, "北京ABC有限公司"), Cand(2, "北京市 ａｂｃ公司"), 0.95, "rule", "合并",
       "auto_merged", "rule: 归一化规则命中（\"北京abc公司\" == \"北京abc公司\"）得分=0.95"},
      {"equal names and e-mail", Cand(1, "Li Lei", {{"email", "LL@x.cn"}}), Cand(2, "lilei", {{"email", "ll@X.CN"}}),
       1.0, "rule", "合并", "auto_merged", "rule: 归一化规则命中（\"lilei\" == \"lilei\"）得分=0.95+props"},
      {"equal initials", Cand(1, "中华"), Cand(2, "zh"), 0.85, "rule", "待审", "review",
       "rule: 归一化规则命中（\"中华\" == \"zh\"）得分=0.85"},
      {"one character each is no rule hit", Cand(1, "中"), Cand(2, "z"), 0, "fuzzy", "拒绝", "rejected",
       "fuzzy: 组合相似度(Levenshtein/JaroWinkler/Soundex/Dice)=0.0000（归一化 \"中\" vs \"z\"）"},
  };
  for (const auto& t : cases) {
    auto p = Run(t.a, t.b, false);
    EXPECT_NEAR(p.SimilarityScore, t.score, 1e-9) << t.name;
    EXPECT_EQ(p.Layer, t.layer) << t.name;
    EXPECT_EQ(p.Decision, t.decision) << t.name;
    EXPECT_EQ(p.Status, t.status) << t.name;
    EXPECT_EQ(p.Reason, t.reason) << t.name;
    // The first candidate given must come out as entity A.
    EXPECT_EQ(p.EntityAID, 1u) << t.name;
  }
}

TEST_F(ScoringTest, PropertyBonus) {
  struct Case {
    const char* name;
    Json a, b;
    double bonus;
  };
  // Worked sums: three ordinary matches make 0.12, cut to 0.08; e-mail, telephone and two ordinary
  // ones make 0.32, cut to 0.2. The number 1.5 and the text "1.5" have the same comparison form.
  const Case cases[] = {
      {"telephones written differently", {{"phone", "138 1234-5678"}}, {{"phone", "(138)12345678"}}, 0.12},
      {"a telephone stored as a number", {{"phone", 13812345678}}, {{"phone", "138-1234-5678"}}, 0.12},
      {"keys spelled differently", {{"Phone", "13812345678"}}, {{"phone", "13812345678"}}, 0},
      {"three ordinary properties", {{"org", "A"}, {"role", "x"}, {"city", "c"}},
       {{"org", "a"}, {"role", "X"}, {"city", "C"}}, 0.08},
      {"everything", {{"email", "a@b.c"}, {"phone", "1"}, {"org", "A"}, {"role", "x"}},
       {{"email", "A@B.C"}, {"phone", "1"}, {"org", "A"}, {"role", "x"}}, 0.2},
      {"null in both", {{"org", nullptr}}, {{"org", nullptr}}, 0},
      {"blank text", {{"org", " "}}, {{"org", ""}}, 0},
      {"trimmed text", {{"org", " A "}}, {{"org", "A"}}, 0.04},
      {"labels never count", {{"label", "x"}}, {{"label", "x"}}, 0},
      {"telephones without digits", {{"phone", "n/a"}}, {{"phone", "n/a"}}, 0},
      {"equal 1.5 as text and number", {{"amount", 1.5}}, {{"amount", "1.5"}}, 0.04},
  };
  for (const auto& t : cases) {
    // Empty labels keep Cand from adding a label property, so the bonus comes from the listed
    // properties alone.
    EXPECT_NEAR(propertyBonus(Cand(1, "", t.a), Cand(2, "", t.b)), t.bonus, 1e-12) << t.name;
  }
  std::string reason = "fuzzy";
  const auto a = Cand(1, "", {{"phone", "138 1234 5678"}}), b = Cand(2, "", {{"phone", "13812345678"}});
  // The formatted and the plain number have the same digits, so 0.6 + 0.12 = 0.72.
  EXPECT_NEAR(applyPropsBonus(reason, 0.6, a, b), 0.72, 1e-12);
  EXPECT_EQ(reason, "fuzzy+props");
  EXPECT_DOUBLE_EQ(applyPropsBonus(reason, 1.0, a, b), 1.0);
  // Still a single "+props": a base of 1.0 leaves the reason untouched.
  EXPECT_EQ(reason, "fuzzy+props");
}

TEST_F(ScoringTest, ModelBandIsLowInclusiveHighExclusive) {
  const auto a = Cand(1, "martha"), b = Cand(2, "marhta");
  // The threshold is the pair's own computed similarity, so each run below sits exactly on one
  // edge of the band.
  const double f = CombinedSimilarity("martha", "marhta");
  // With the score equal to the low edge the model is asked; with it equal to the high edge, in
  // the second Build, it is not.
  Build({.AIThresholdLow = f, .AIThresholdHigh = 0.99});
  EXPECT_EQ(Run(a, b, true).Layer, "ai");
  Build({.AIThresholdLow = 0.1, .AIThresholdHigh = f});
  EXPECT_EQ(Run(a, b, true).Layer, "fuzzy");
  // One prompt over both runs proves that the second did not call the model at all.
  EXPECT_EQ(model->prompts.size(), 1u);
  EXPECT_EQ(model->tasks.at(0), "brennic.entity_resolution");
}

TEST_F(ScoringTest, ModelVerdictsAndFallbacks) {
  // The shared telephone is worth 0.12. It separates the two outcomes: a model verdict keeps its
  // score as given, while a fallback shows the fuzzy score plus the bonus.
  const auto a = Cand(1, "martha", {{"phone", "1"}}), b = Cand(2, "marhta", {{"phone", "1"}});
  const double f = CombinedSimilarity("martha", "marhta");
  const std::string fuzzy = fmt::format(
      "fuzzy: 组合相似度(Levenshtein/JaroWinkler/Soundex/Dice)={:.4f}（归一化 \"martha\" vs \"marhta\"）", f);
  struct Case {
    const char* name;
    Result<std::string> answer;
    double score;
    const char* layer;
    const char* status;
    const char* decision;
    std::string reason;
  };
  // The first two cases show that the score decides: 0.95 merges although "same" is false. In the
  // others the fuzzy result stands, and its reason gains the failure text before "+props".
  const Case cases[] = {
      {"prose around the object", "判定如下：```json\n{\"same\": true, \"score\": 0.93, \"reason\": \"同名\"}\n```",
       0.93, "ai", "ai_reviewed", "合并", "ai: AI判定 同一实体（score=0.9300, 依据=同名）"},
      {"the score decides, not the flag", R"({"same": false, "score": 0.95, "reason": "x"})", 0.95, "ai",
       "ai_reviewed", "合并", "ai: AI判定 不同实体（score=0.9500, 依据=x）"},
      {"a score out of range keeps the fuzzy result", R"({"same": true, "score": 1.2})", f + 0.12, "fuzzy", "review",
       "待审", fuzzy + "；ai: AI 层失败降级: 解析 AI 判定输出失败: score 越界: 1.200+props"},
      {"no object", "I cannot tell", f + 0.12, "fuzzy", "review", "待审",
       fuzzy + "；ai: AI 层失败降级: 解析 AI 判定输出失败: 响应中未找到 JSON 对象: \"I cannot tell\"+props"},
      {"an unreachable gateway", Fail(NewError("connection refused")), f + 0.12, "fuzzy", "review", "待审",
       fuzzy + "；ai: AI 层失败降级: BRENNIC_AI_UNAVAILABLE: LLM 网关不可用，AI 层降级 (caused by: connection "
               "refused)+props"},
  };
  for (const auto& t : cases) {
    // The script captures t by reference and is replaced on each turn, before the next pair is
    // scored.
    model->answer = [&](const std::string&) { return t.answer; };
    int64_t asked = 0;
    auto p = Run(a, b, true, &asked);
    EXPECT_NEAR(p.SimilarityScore, t.score, 1e-9) << t.name;
    EXPECT_EQ(p.Layer, t.layer) << t.name;
    EXPECT_EQ(p.Status, t.status) << t.name;
    EXPECT_EQ(p.Decision, t.decision) << t.name;
    EXPECT_EQ(p.Reason, t.reason) << t.name;
    // A failed call counts as asked too, so the counter follows attempts and not verdicts.
    EXPECT_EQ(asked, 1) << t.name;
  }
}

// Whatever the model or its gateway sends back, a pair's reason is valid
// UTF-8 (a database may refuse to store anything else) of bounded length.
TEST_F(ScoringTest, HostileModelAnswersGiveStorableReasons) {
  const auto a = Cand(1, "martha"), b = Cand(2, "marhta");
  // About a million bytes, far above the 4096 allowed below, so a reason copied in full would
  // fail.
  const std::string huge(1 << 20, 'r');
  // Broken bytes and oversized text are each sent both as an answer and as a gateway error, since
  // both can end up in the reason.
  const std::pair<const char*, Result<std::string>> answers[] = {
      {"a broken byte in the object", Result<std::string>("{\"score\": 0.5, \"reason\": \"\xff\xfe\"}")},
      {"a broken byte outside any object", Result<std::string>("\xff\xfe no verdict")},
      {"a gateway error quoting raw bytes", Fail(NewError("API error 500: \xff\xfe"))},
      {"an oversized reason", Result<std::string>("{\"score\": 0.5, \"reason\": \"" + huge + "\"}")},
      {"an oversized gateway error", Fail(NewError("API error 500: " + huge))},
  };
  for (const auto& [name, answer] : answers) {
    model->answer = [&](const std::string&) { return answer; };
    const std::string reason = Run(a, b, true).Reason;
    size_t bad = 0;
    for (size_t i = 0; i < reason.size();) {
      uint32_t cp = 0;
      // A result of 0 marks a sequence that does not decode; the loop then moves on by one byte,
      // as it would not end otherwise.
      const size_t n = text::DecodeUtf8(reason, i, cp);
      if (n == 0) ++bad;
      i += n == 0 ? 1 : n;
    }
    EXPECT_EQ(bad, 0u) << name << ": " << text::Quote(reason);
    EXPECT_LT(reason.size(), 4096u) << name;
  }
}

TEST_F(ScoringTest, ModelLayerSwitches) {
  const auto a = Cand(1, "martha"), b = Cand(2, "marhta");
  struct Case {
    bool option, job, with_model;
    const char* layer;
  };
  // Either switch, in the options or in the job, is enough to ask the model. With both off, or
  // with no model at all, the fuzzy result stands.
  const Case cases[] = {{false, true, true, "ai"},
                        {true, false, true, "ai"},
                        {false, false, true, "fuzzy"},
                        {true, true, false, "fuzzy"}};
  for (const auto& t : cases) {
    Build({.EnableAI = t.option}, t.with_model);
    EXPECT_EQ(Run(a, b, t.job).Layer, t.layer) << t.option << t.job << t.with_model;
  }
}

TEST_F(ScoringTest, CountersFollowDecisions) {
  // 1 2 3 share an external ID (three merges); the model answers 0.8 for
  // every pair in its band (review, never a merge).
  model->answer = [](const std::string&) { return Result<std::string>(R"({"same":true,"score":0.8})"); };
  // All five names start with M, so they form one block and give 5 * 4 / 2 = 10 pairs.
  std::vector<entityCandidate> cands = {Cand(1, "mary", {}, "X"), Cand(2, "mery", {}, "X"), Cand(3, "mory", {}, "X"),
                                        Cand(4, "martha"), Cand(5, "marhta")};
  auto out = resolver->resolveCandidates(ctx::Background(), Job(true), cands);
  // One block "person|M": pairs (1,2) (1,3) (1,4) (1,5) (2,3) ... (4,5).
  ASSERT_EQ(out.pairs.size(), 10u);
  int64_t merge = 0, review = 0;
  for (const auto& p : out.pairs) {
    // Each comparison adds 1 or 0, so the totals are counted from the pairs themselves and not
    // taken from the run's counters.
    merge += p.Decision == "合并";
    review += p.Decision == "待审";
  }
  EXPECT_EQ(out.auto_merged, merge);
  EXPECT_EQ(out.pending_review, review);
  // Matched covers merges and reviews; rejected pairs are in the list but not in this count.
  EXPECT_EQ(out.matched, merge + review);
  EXPECT_EQ(out.auto_merged, 3);
  // One recorded prompt for each counted call; the check after it keeps two zeros from passing as
  // a match.
  EXPECT_EQ(out.model, static_cast<int64_t>(model->prompts.size()));
  EXPECT_GT(out.model, 0);
}

TEST(Blocking, BucketsByFirstCharacter) {
  // The full-width bracket is folded to "(" before it becomes a bucket, and a name of blanks
  // normalises to nothing. "三" stands for itself because it yields no initial.
  const std::pair<const char*, const char*> cases[] = {
      {"Zhonghua", "Z"}, {"中华", "Z"}, {"", "?"}, {"（北京）某某有限公司", "("}, {"三国", "三"}, {"123", "1"},
      {"  ", "?"},       {"é", "é"},
  };
  for (const auto& [label, want] : cases) EXPECT_EQ(entityNameBucket(label), want) << label;
  std::vector<entityCandidate> cands = {Cand(3, "zhao"), Cand(1, "Bob"), Cand(2, "张三"), Cand(4, "")};
  auto blocks = buildCandidateBlocks(cands);
  std::vector<std::string> keys;
  for (const auto& [k, v] : blocks) keys.push_back(k);
  // Byte order puts "?" before the letters, whatever order the candidates came in.
  EXPECT_EQ(keys, (std::vector<std::string>{"person|?", "person|B", "person|Z"}));
  ASSERT_EQ(blocks["person|Z"].size(), 2u);
  // ID 3 comes before ID 2 because it was given first; blocks are not sorted by ID.
  EXPECT_EQ(blocks["person|Z"][0]->ID, 3u);  // candidate order
}

TEST(Candidates, LabelsFallBackToTheExternalID) {
  struct Case {
    const char* props;
    const char* ext;
    const char* label;
  };
  // The numbers sit on both sides of the switch to an exponent: 1000000 reads "1e+06" and 123456
  // stays plain. An unreadable document counts as having no label, so with no external ID either
  // the label is empty.
  const Case cases[] = {
      {R"({"label":"Ann"})", "E1", "Ann"}, {R"({"label":null})", "E1", "E1"},   {R"({})", "E1", "E1"},
      {R"({"label":""})", "E1", "E1"},     {R"({"label":1000000})", "E1", "1e+06"},
      {R"({"label":123456})", "", "123456"}, {R"({"label":true})", "", "true"}, {"not json", "", ""},
      {"", "E2", "E2"},
  };
  for (const auto& t : cases) {
    fusion::FusedEntity e{.ID = 9, .ExternalID = t.ext, .EntityType = "person", .Properties = fusion::JSON(t.props)};
    EXPECT_EQ(candidateOf(e).Label, t.label) << t.props;
  }
}

TEST(ModelVerdict, ParsesTheFirstObjectOfTheAnswer) {
  // Text on both sides and an unknown member do not disturb the verdict.
  auto ok = parseAIDecision("  ok {\"same\":true,\"score\":0.5,\"reason\":\"r\",\"extra\":1} bye ");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->same);
  EXPECT_DOUBLE_EQ(ok->score, 0.5);
  EXPECT_EQ(ok->reason, "r");
  // No member is required: the defaults are not the same with score 0, which lies within the
  // range.
  auto missing = parseAIDecision("{}");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->same);
  // "} then {" has both braces but in the wrong order. The 130 characters are cut to 120 before
  // the dots, and a score out of range is shown with three decimals.
  const std::pair<std::string, std::string> failures[] = {
      {"} then {", "响应中未找到 JSON 对象: \"} then {\""},
      {std::string(130, 'x'), "响应中未找到 JSON 对象: \"" + std::string(120, 'x') + "...\""},
      {R"({"same": "yes"})", "JSON 解析失败: "},
      {R"({"score": -0.1})", "score 越界: -0.100"},
      {"{not json}", "JSON 解析失败: "},
  };
  for (const auto& [answer, want] : failures) {
    auto r = parseAIDecision(answer);
    ASSERT_FALSE(r) << answer;
    // Only the start is compared, because the rest of a parse failure is the parser's own text.
    EXPECT_TRUE(ErrorText(r.error()).starts_with(want)) << ErrorText(r.error());
  }
}

TEST(ModelPrompt, DescribesBothEntitiesWithSortedKeys) {
  const std::string p = buildAIPrompt(0.61234, Cand(1, "A", {{"z", 1}, {"b", 2}}, "E1"), Cand(2, "B", {}, "E2"));
  // The properties were given as z, then b, and Cand added the label last; the prompt lists b,
  // label, z.
  EXPECT_NE(p.find("实体A:\n<entity_a>\n{\"external_id\":\"E1\",\"label\":\"A\",\"properties\":{\"b\":2,"
                   "\"label\":\"A\",\"z\":1}}\n</entity_a>"),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("实体B:\n<entity_b>\n{\"external_id\":\"E2\""), std::string::npos) << p;
  // The score 0.61234 is printed with four decimals.
  EXPECT_NE(p.find("0.6123"), std::string::npos) << p;
  // The candidates must keep the order in which they were passed.
  EXPECT_LT(p.find("<entity_a>"), p.find("<entity_b>"));
}

}  // namespace
}  // namespace vantri::brennic::resolution
