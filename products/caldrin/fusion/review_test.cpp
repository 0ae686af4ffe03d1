/*
 * Checks the model review without a real model: the exact prompt texts, the reading of answers and
 * the retry. scriptedLLM hands out prepared answers in order and records each call, so a test can
 * assert both the verdicts and how many calls were made under which task. Prompts are compared as
 * whole strings, so a change of wording has to be made here as well.
 */
#include "products/caldrin/fusion/review.h"

#include <gtest/gtest.h>

#include <deque>

#include "testing/must.h"
#include "testing/text_model.h"

namespace vantri::caldrin::fusion {
namespace {

using vantri::testing::Must;

// Answers from a script, recording prompt and task of every call.
class scriptedLLM final : public vantri::testing::TextOnlyModel {
 public:
  std::deque<Result<std::string>> answers;
  std::vector<std::pair<std::string, std::string>> calls;

  // The call is recorded before the script is consulted, so a failing call is counted too. An
  // empty script acts as a service that is down.
  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt, const std::string& task) override {
    calls.emplace_back(prompt, task);
    if (answers.empty()) return Fail(NewError("no answer"));
    // Copied before the pop, which destroys the element that front() refers to.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// The n column mixes an integer, null, a boolean and a fraction to cover several kinds of value.
// Empty rules are enough, as the review reads only the properties.
std::vector<member> members() {
  RuleConfig cfg;
  return buildMembers({"id", "name", "n"},
                      {{"1", "Acme", 3}, {"2", "ACME", nullptr}, {"3", "Bolt", true}, {"4", "b", 1.5}}, cfg, "id");
}

TEST(ReviewPrompt, PairLinesAndInstruction) {
  auto ms = members();
  const std::string lines = reviewPairLines({{0, 1, 0.9, "rule"}, {2, 3, 0.87654, "rule"}}, ms);
  // Properties come out by key (id, n, name) although the columns were given as id, name, n. The
  // values are the raw ones, "ACME" rather than "acme", and 0.87654 is cut to 0.8765 by rounding.
  EXPECT_EQ(lines,
            R"({"idx":0,"a":{"id":"1","n":3,"name":"Acme"},"b":{"id":"2","n":null,"name":"ACME"},"score":0.9000})"
            "\n"
            R"({"idx":1,"a":{"id":"3","n":true,"name":"Bolt"},"b":{"id":"4","n":1.5,"name":"b"},"score":0.8765})");
  EXPECT_EQ(reviewPrompt("L"),
            "你是实体消解引擎。以下列表每项为两个疑似同一实体的对象行（含各自全部属性与规则分）。请判断每一项是否指向现"
            "实世界同一实体。\n"
            "列表：\n<pairs>\nL\n</pairs>\n请严格只输出一个 JSON 数组（不要输出解释），每个元素为 "
            "{\"idx\": 对应序号, \"same\": true或false, \"score\": 0到1之间的数, \"reason\": \"简短依据\"}。");
  EXPECT_EQ(
      reviewRetryPrompt("L"),
      "只输出 JSON 数组，元素形如 {\"idx\":0,\"same\":true,\"score\":0.9,\"reason\":\"...\"}。\n<pairs>\nL\n</pairs>");
}

TEST(ParseLLMVerdicts, Table) {
  // In rows with an error prefix n is unused. The last two rows fail for different reasons, a
  // wrong type and a trailing comma, yet share one prefix.
  struct Case {
    const char* answer;
    const char* error_prefix;  // empty: parsed
    size_t n = 0;
  } cases[] = {
      {"好的：\n```json\n[{\"idx\":0,\"same\":true,\"score\":0.9,\"reason\":\"同名\"}]\n```", "", 1},
      {"no list here", "LLM 响应中未找到 JSON 数组"},
      {"] before [", "LLM 响应中未找到 JSON 数组"},
      {"[]", "LLM 判定数组为空"},
      {"[{\"idx\":\"zero\"}]", "LLM 判定 JSON 解析失败: "},
      {"[{\"idx\":0,}]", "LLM 判定 JSON 解析失败: "},
  };
  for (const auto& tc : cases) {
    auto v = parseLLMVerdicts(tc.answer);
    if (std::string(tc.error_prefix).empty()) {
      ASSERT_TRUE(v) << tc.answer << ": " << ErrorText(v.error());
      EXPECT_EQ(v->size(), tc.n);
    } else {
      ASSERT_FALSE(v) << tc.answer;
      // rfind from position 0 tests for a prefix; the rest of the message is the cause and is not
      // pinned.
      EXPECT_EQ(ErrorText(v.error()).rfind(tc.error_prefix, 0), 0u) << ErrorText(v.error());
    }
  }
}

TEST(LLMBatchReview, RetriesOnceWithTheShortPrompt) {
  auto ms = members();
  std::vector<pairScore> pairs{{0, 1, 0.9, "rule"}, {2, 3, 0.9, "rule"}, {1, 3, 0.9, "rule"}};
  scriptedLLM fake;
  // The first answer has no brackets, which forces the retry. In the second, idx 7 lies outside
  // the three pairs and is skipped, idx 0 comes twice, and idx 2 stands for the pair 1, 3.
  fake.answers = {std::string("我认为它们相同"),
                  std::string(R"([{"idx":7,"same":false},{"idx":0,"same":true,"score":0.3},{"idx":0,"same":false},)"
                              R"({"idx":2,"same":false,"score":0.1}])")};
  auto verdicts = Must(llmBatchReview(ctx::Background(), fake, pairs, ms));
  ASSERT_EQ(fake.calls.size(), 2u);
  EXPECT_EQ(fake.calls[0].second, "caldrin.fusion.review");
  EXPECT_EQ(fake.calls[1].second, "caldrin.fusion.review.retry");
  EXPECT_EQ(fake.calls[1].first.rfind("只输出 JSON 数组", 0), 0u);
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_TRUE(verdicts.at("0:1").same);  // the first verdict for idx 0 counts
  EXPECT_DOUBLE_EQ(verdicts.at("0:1").score, 0.3);
  EXPECT_FALSE(verdicts.at("1:3").same);
  // No verdict had idx 1, so its pair is absent instead of being marked as different.
  EXPECT_FALSE(verdicts.contains("2:3"));
}

TEST(LLMBatchReview, NoThirdAttemptAndNoRetryForAFailedCall) {
  auto ms = members();
  std::vector<pairScore> pairs{{0, 1, 0.9, "rule"}};
  scriptedLLM unreadable;
  // Both answers are unreadable in their own way; the error that comes back is that of the second.
  unreadable.answers = {std::string("?"), std::string("[]")};
  auto r = llmBatchReview(ctx::Background(), unreadable, pairs, ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "LLM 判定数组为空");
  EXPECT_EQ(unreadable.calls.size(), 2u);

  scriptedLLM down;  // no answers: the call fails
  EXPECT_FALSE(llmBatchReview(ctx::Background(), down, pairs, ms));
  // A failed call ends the review at once, without the short prompt.
  EXPECT_EQ(down.calls.size(), 1u);
}

}  // namespace
}  // namespace vantri::caldrin::fusion
