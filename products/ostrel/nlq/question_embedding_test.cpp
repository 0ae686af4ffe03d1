/*
 * Checks the sharing of embedding calls by counting how many reach a fake service: equal text
 * lists within a question share one, while a new list, a new question or a failed call costs
 * another.
 */
#include "products/ostrel/nlq/question_embedding.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vantri::ostrel::nlq {
namespace {

class CountingEmbedding final : public llm::EmbeddingService {
 public:
  bool Available() const override { return true; }
  Result<std::vector<llm::Vector>> Embed(const ctx::Context&, const std::vector<std::string>& texts) const override {
    const int n = ++calls;
    // With failures = 1, call 1 fails and call 2 onwards succeeds.
    if (n <= failures) return Fail(NewError("embedding down"));
    std::vector<llm::Vector> out;
    // The second component is the call number, so equal vectors prove that both answers came from
    // the same call, not just from the same text.
    for (const auto& t : texts) out.push_back(llm::Vector{static_cast<float>(t.size()), static_cast<float>(n)});
    return out;
  }
  std::string Model() const override { return "counting"; }
  mutable std::atomic<int> calls{0};
  int failures = 0;
};

TEST(QuestionEmbeddingTest, AQuestionEmbedsEachTextListOnce) {
  auto base = std::make_shared<CountingEmbedding>();
  QuestionEmbedding shared(base);
  ctx::Context c;
  // Without a question every call goes to the service.
  ASSERT_TRUE(shared.Embed(c, {"q"}));
  ASSERT_TRUE(shared.Embed(c, {"q"}));
  EXPECT_EQ(base->calls, 2);

  const ctx::Context q = QuestionEmbedding::Attach(c);
  auto first = shared.Embed(q, {"q"});
  // A context derived from q still carries the memo, so adding an unrelated value does not start a
  // new question.
  auto again = shared.Embed(q.WithValue("other", std::string("x")), {"q"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(base->calls, 3);
  EXPECT_EQ(*first, *again);
  ASSERT_TRUE(shared.Embed(q, {"q", "r"}));
  EXPECT_EQ(base->calls, 4);
  // The next question asks again.
  ASSERT_TRUE(shared.Embed(QuestionEmbedding::Attach(c), {"q"}));
  EXPECT_EQ(base->calls, 5);
}

TEST(QuestionEmbeddingTest, AFailedCallIsNotKept) {
  auto base = std::make_shared<CountingEmbedding>();
  base->failures = 1;
  QuestionEmbedding shared(base);
  const ctx::Context q = QuestionEmbedding::Attach(ctx::Context());
  EXPECT_FALSE(shared.Embed(q, {"q"}));
  auto second = shared.Embed(q, {"q"});
  ASSERT_TRUE(second);
  auto third = shared.Embed(q, {"q"});
  ASSERT_TRUE(third);
  EXPECT_EQ(base->calls, 2);
  EXPECT_EQ(*second, *third);
}

}  // namespace
}  // namespace vantri::ostrel::nlq
