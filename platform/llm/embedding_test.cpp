/*
 * Checks the local fallback vectors, the choice of model name and the batching client against a
 * fake HTTP server. The fallback is rebuilt here from its parts and also compared with pinned
 * numbers, so a change to the hash, the generator or the weights shows up. The client tests queue
 * replies in the fake, call Embed, and then look at the vectors, the requests the fake received
 * and the records in a memory log sink.
 */
#include "platform/llm/embedding.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>

#include "platform/http/client.h"
#include "testing/fake_llm.h"

namespace vantri::llm {
namespace {

using testing::FakeLLM;
using testing::FakeReply;

// Repeats the seed derivation because the one in embedding.cpp has internal linkage and cannot be
// called from here.
uint64_t Seed(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | d[k];
  return v;
}

// The fallback built from its parts: base draw plus the given features.
Vector Expected(std::string_view text, const std::vector<std::pair<std::string, float>>& features) {
  // Follows the same float and double steps as the code under test, since the results are compared
  // for exact equality.
  Vector v(kDegradedEmbeddingDim);
  NormalSource normal(Seed(text));
  for (float& x : v) x = static_cast<float>(normal.Next());
  for (const auto& [gram, w] : features) v[FnvMod(gram, 1024)] += w;
  double norm = 0;
  for (float x : v) norm += double(x) * double(x);
  for (float& x : v) x = static_cast<float>(double(x) / std::sqrt(norm));
  return v;
}

TEST(DeterministicEmbedding, FeaturesAndNorm) {
  // No bytes are mixed in, so this is the hash's start value modulo 1024.
  EXPECT_EQ(FnvMod("", 1024), 453u);
  EXPECT_EQ(FnvMod("a", 1u << 31), 0xE40C292Cu % (1u << 31));  // FNV-1a("a")
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, float>> features;
  };
  // The empty text has no features and is pure scaled noise. The last two cases hold invalid
  // UTF-8: a stray byte before "a", and a cut-off character whose two bytes count as two
  // replacement characters and so also form a pair.
  const Case cases[] = {
      {"", {}},
      {"a", {{"a", 1.0f}}},
      {"ab", {{"a", 1.0f}, {"b", 1.0f}, {"ab", 0.5f}}},
      {"数据", {{"数", 1.0f}, {"据", 1.0f}, {"数据", 0.5f}}},
      {"\xff" "a", {{"\xEF\xBF\xBD", 1.0f}, {"a", 1.0f}, {"\xEF\xBF\xBD" "a", 0.5f}}},
      {"\xE6\x95", {{"\xEF\xBF\xBD", 1.0f}, {"\xEF\xBF\xBD", 1.0f}, {"\xEF\xBF\xBD\xEF\xBF\xBD", 0.5f}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Vector got = DeterministicEmbedding(tc.text, kDegradedEmbeddingDim);
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(got, Expected(tc.text, tc.features));
    EXPECT_EQ(got, DeterministicEmbedding(tc.text, kDegradedEmbeddingDim));
    double norm = 0;
    for (float x : got) norm += double(x) * double(x);
    // Rounding each component to float moves the squared length slightly off 1, hence the
    // tolerance.
    EXPECT_NEAR(norm, 1.0, 1e-5);
  }
}

TEST(DeterministicEmbedding, StableForever) {
  // Pinned values: a change of generator breaks comparability with stored vectors.
  NormalSource n(42);
  // The first two values come from one pair of uniforms: the cosine half, then the stored sine
  // half.
  EXPECT_DOUBLE_EQ(n.Next(), 0.41471975043153037);
  EXPECT_DOUBLE_EQ(n.Next(), 0.6526812221519428);
  Vector v = DeterministicEmbedding("hello", kDegradedEmbeddingDim);
  EXPECT_FLOAT_EQ(v[0], 0.0401347503f);
  EXPECT_FLOAT_EQ(v[1023], -0.0306506176f);
  // The draws look standard normal.
  NormalSource m(7);
  // With 20000 draws the mean has a standard error of about 0.007 and the mean square one of 0.01,
  // so 0.05 is a wide margin; the fixed seed makes the outcome the same on each run.
  double sum = 0, sq = 0;
  for (int i = 0; i < 20000; ++i) {
    double x = m.Next();
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum / 20000, 0.0, 0.05);
  EXPECT_NEAR(sq / 20000, 1.0, 0.05);
}

TEST(EmbeddingModel, FromSettings) {
  EXPECT_EQ(EmbeddingModelFromSettings("rag-m", "llm-m"), "rag-m");
  EXPECT_EQ(EmbeddingModelFromSettings("DashScope", "llm-m"), "llm-m");
  // Neither setting is usable, so the default name is returned.
  EXPECT_EQ(EmbeddingModelFromSettings("", "dashscope"), "text-embedding-v3");
}

class EmbeddingTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running against a server that did not start.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  // The empty model selects the default name, and the logger writes to sink_ so that tests can
  // count warnings.
  std::shared_ptr<EmbeddingService> Service(std::string key) {
    return NewDashScopeEmbedding({.base_url = fake_.BaseURL(),
                                  .api_key = std::move(key),
                                  .model = "",
                                  .logger = log::Logger(sink_),
                                  .http_client = std::make_shared<const http::Client>()});
  }
  static std::vector<std::string> Texts(int n) {
    std::vector<std::string> t;
    for (int i = 0; i < n; ++i) t.push_back("text " + std::to_string(i));
    return t;
  }

  // GoogleTest builds a new fixture per test, so queued replies, requests and log records do not
  // carry over.
  FakeLLM fake_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
};

TEST_F(EmbeddingTest, WithoutKeyEverythingFallsBack) {
  auto svc = Service("");
  EXPECT_FALSE(svc->Available());
  EXPECT_EQ(svc->Model(), "text-embedding-v3");
  auto empty = svc->Embed(ctx::Background(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Checked before the next call, which does add a warning.
  EXPECT_TRUE(sink_->Records().empty());

  auto out = svc->Embed(ctx::Background(), Texts(3));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[2], DeterministicEmbedding("text 2", 1024));
  auto recs = sink_->Records();
  // One warning covers the whole call, not one per text.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "dashscope embedding key 未配置，使用降级确定性伪随机向量");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(EmbeddingTest, BatchesOfTwentyAndOneFailingBatch) {
  auto svc = Service("sk-embed");
  // One reply is queued per expected batch, in the order the batches are sent.
  fake_.Push("/embeddings", FakeLLM::EmbeddingReply(std::vector<std::vector<float>>(20, {1, 0})));
  fake_.Push("/embeddings", FakeReply{.status = 500, .body = "down"});
  // Reversed index members are used in array order.
  fake_.Push("/embeddings", FakeReply{.body = R"({"data":[{"index":4,"embedding":[4]},{"index":0,"embedding":[0]},)"
                                               R"({"embedding":[1]},{"embedding":[2]},{"embedding":[3]}]})"});
  auto out = svc->Embed(ctx::Background(), Texts(45));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 45u);
  auto reqs = fake_.Requests("/embeddings");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-embed");
  Json first = reqs[0].JSON();
  EXPECT_EQ(first["model"], "text-embedding-v3");
  EXPECT_EQ(first["encoding_format"], "float");
  EXPECT_EQ(first["input"].size(), 20u);
  EXPECT_EQ(first["input"][0], "text 0");
  EXPECT_EQ(reqs[1].JSON()["input"][0], "text 20");
  EXPECT_EQ(reqs[2].JSON()["input"].size(), 5u);

  // Slot 19 is the last of the first batch, and 20 to 39 belong to the batch that got status 500.
  EXPECT_EQ((*out)[19], (Vector{1, 0}));
  for (int i = 20; i < 40; ++i) EXPECT_EQ((*out)[i], DeterministicEmbedding("text " + std::to_string(i), 1024));
  // Slot 40 takes the first array entry although that entry says index 4.
  EXPECT_EQ((*out)[40], Vector{4});
  EXPECT_EQ((*out)[41], Vector{0});
  auto recs = sink_->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].message, "dashscope embedding 调用失败，降级为确定性伪随机向量");
  EXPECT_NE(log::FormatRecord(recs[0]).find("embedding API error 500: down"), std::string::npos);
  // The API key must not leak into the log through the error text.
  EXPECT_EQ(log::FormatRecord(recs[0]).find("sk-embed"), std::string::npos);
}

TEST_F(EmbeddingTest, ShortAnswersAndBadAnswersFallBackPerSlot) {
  auto svc = Service("k");
  fake_.Push("/embeddings", FakeLLM::EmbeddingReply({{9, 9}}));  // one vector for three texts
  auto out = svc->Embed(ctx::Background(), Texts(3));
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)[0], (Vector{9, 9}));
  EXPECT_EQ((*out)[1], DeterministicEmbedding("text 1", 1024));
  EXPECT_EQ((*out)[2], DeterministicEmbedding("text 2", 1024));
  // A reply with too few vectors is filled up silently, unlike the failures below.
  EXPECT_TRUE(sink_->Records().empty());

  struct Case {
    FakeReply reply;
    std::string error;
  };
  // Each case breaks a different step: an answer without vectors, a body that is not JSON, a value
  // that is not a number, and a reply slower than the deadline.
  const Case cases[] = {
      {FakeReply{.body = R"({"data":[]})"}, "embedding returned empty data"},
      {FakeReply{.body = "nope"}, "decode embedding response: "},
      {FakeReply{.body = R"({"data":[{"embedding":["x"]}]})"}, "decode embedding response: "},
      {FakeReply{.delay = std::chrono::seconds(3)}, "send embedding request: "},
  };
  for (const auto& tc : cases) {
    // Cleared so that the single record expected below belongs to this case.
    sink_->Clear();
    fake_.Push("/embeddings", tc.reply);
    // The 200 ms deadline ends the call well before the 3 s delay of the last case is over.
    out = svc->Embed(ctx::Background().WithTimeout(std::chrono::milliseconds(200)), {"only"});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], DeterministicEmbedding("only", 1024));
    auto recs = sink_->Records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(log::FormatRecord(recs[0]).find(tc.error), std::string::npos) << log::FormatRecord(recs[0]);
  }
}

}  // namespace
}  // namespace vantri::llm
