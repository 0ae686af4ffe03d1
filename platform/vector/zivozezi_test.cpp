/*
 * Runs the REST client against a fake server in the same process and checks both sides: what the
 * client returns and which requests the server received. The fixture starts a new server and
 * client for each test, so no stored vectors carry over. Script sets a fixed reply for a path,
 * which lets tests produce odd orders and failures that the fake's own logic would not give.
 */
#include "platform/vector/zivozezi.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/log/log.h"
#include "testing/fake_vector.h"
#include "testing/must.h"

namespace vantri::vector {
namespace {

using testing::FakeVectorServer;

PayloadRef P(Json j) { return std::make_shared<const Json>(std::move(j)); }

class ZivozeziTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    // The added "/" sends the tests through the constructor's trimming; with the slash kept, the
    // paths would start with "//".
    client_ = std::make_unique<ZivozeziClient>(fake_.URL() + "/");
  }
  FakeVectorServer fake_{FakeVectorServer::Flavor::kService};
  // Declared after fake_ and so destroyed before it: the client is gone when the server goes down.
  std::unique_ptr<ZivozeziClient> client_;
  ctx::Context c_ = ctx::Background();
};

TEST(ZivozeziAddress, Normalised) {
  EXPECT_EQ(ZivozeziClient("").BaseURL(), "http://127.0.0.1:8081");
  EXPECT_EQ(ZivozeziClient("http://h:1/").BaseURL(), "http://h:1");
  EXPECT_EQ(ZivozeziClient("h:1").BaseURL(), "h:1");
}

TEST_F(ZivozeziTest, RoundTrip) {
  ASSERT_TRUE(client_->Add(c_, "kb", "a", std::vector<float>{1, 0}, P({{"uri", "doc/12?c=1"}})));
  // Compares the written text, so the order of the members is part of what is checked.
  EXPECT_EQ(json::Write(fake_.Requests("/v1/add")[0].body),
            R"({"collection":"kb","id":"a","vector":[1,0],"payload":{"uri":"doc/12?c=1"}})");
  ASSERT_TRUE(client_->UpsertBatch(c_, "kb", {{"b", {0, 1}, P({{"uri", "doc/120"}})}, {"c", {1, 1}, nullptr}}));
  // One request from the single Add and two from the batch, which has no endpoint of its own.
  EXPECT_EQ(fake_.Requests("/v1/add").size(), 3u);
  EXPECT_EQ(vantri::testing::Must(client_->Count(c_, "kb")), 3);

  // A top_k of 0 is sent as 10. Against {1, 0} the cosines are 1 for "a", about 0.707 for "c" and
  // 0 for "b".
  auto hits = client_->Search(c_, "kb", std::vector<float>{1, 0}, 0);
  ASSERT_TRUE(hits) << ErrorText(hits.error());
  EXPECT_EQ(fake_.Requests("/v1/search").back().body["topK"], 10);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].ID, "a");

  ASSERT_TRUE(client_->DeleteByDoc(c_, "kb", "doc/12"));
  // "doc/12?c=1" belongs to doc/12, while "doc/120" is another document and stays.
  EXPECT_FALSE(fake_.Has("kb", "a"));
  EXPECT_TRUE(fake_.Has("kb", "b"));
  ASSERT_TRUE(client_->Delete(c_, "kb", "b"));
  ASSERT_TRUE(client_->ClearCollection(c_, "kb"));
  EXPECT_EQ(vantri::testing::Must(client_->Count(c_, "kb")), 0);
  EXPECT_TRUE(client_->Health(c_));
}

TEST_F(ZivozeziTest, SearchSortsAndDoesNotCut) {
  fake_.Script("/v1/search", 200,
               R"([{"id":"a","score":0.2},{"id":"b","score":0.9,"payload":{"k":"v"}},{"id":"c","score":0.5}])");
  auto hits = client_->Search(c_, "kb", std::vector<float>{1}, 2);
  ASSERT_TRUE(hits);
  // Three hits come back although two were asked for: Search sorts the service's answer and does
  // not shorten it.
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].ID, "b");
  EXPECT_EQ((*hits)[1].ID, "c");
  EXPECT_EQ((*hits)[2].ID, "a");
  EXPECT_EQ((*(*hits)[0].Payload)["k"], "v");

  // A filtered answer keeps the service's order and length.
  auto fhits = client_->QueryWithFilter(c_, "kb", std::vector<float>{1}, 2, {{"k", "v"}});
  ASSERT_TRUE(fhits);
  ASSERT_EQ(fhits->size(), 3u);
  // "a" has the lowest score and no payload that could pass the filter, yet it comes first: a
  // filtered answer is neither sorted nor checked again.
  EXPECT_EQ((*fhits)[0].ID, "a");
  EXPECT_FALSE((*fhits)[0].FilterDegraded);
  EXPECT_EQ(json::Write(fake_.Requests("/v1/search").back().body["filter"]), R"({"k":"v"})");
}

TEST_F(ZivozeziTest, Errors) {
  fake_.Script("/v1/search", 500, "boom happened");
  auto hits = client_->Search(c_, "kb", std::vector<float>{1}, 2);
  ASSERT_FALSE(hits);
  // The prefixes show the path of the error: Search adds the collection, PostJSON the status and
  // body.
  EXPECT_EQ(ErrorText(hits.error()), "zivozezi search kb: zivozezi status 500: boom happened");

  fake_.Script("/v1/delete_by_doc", 404, "not here");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->DeleteByDoc(c_, "kb", "d"))),
            "zivozezi delete_by_doc kb/d（后端不支持按文档前缀删除）: zivozezi status 404: not here");
  fake_.Script("/v1/count", 200, R"({"count":1.5})");
  auto n = client_->Count(c_, "kb");
  ASSERT_FALSE(n);
  EXPECT_TRUE(ErrorText(n.error()).starts_with("zivozezi count kb: parse turbovec response: ")) << ErrorText(n.error());
  fake_.Script("/health", 503, "");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Health(c_))), "zivozezi health status 503");
  // Nothing is expected to listen on port 1, so the connection itself fails. The rest of the text
  // comes from the HTTP client, hence the check of the prefix alone.
  EXPECT_TRUE(ErrorText(::vantri::testing::MustFail(ZivozeziClient("http://127.0.0.1:1").Health(c_))).starts_with("zivozezi health check: "));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Add(c_, "kb", "a", {}, nullptr))), "collection/id/vector must not be empty");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Delete(c_, "", "a"))), "collection/id must not be empty");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->DeleteByDoc(c_, "kb", ""))), "collection/docRef must not be empty");
}

TEST_F(ZivozeziTest, BatchStopsAtFirstFailure) {
  auto st = client_->UpsertBatch(c_, "kb", {{"a", {1}, nullptr}, {"", {1}, nullptr}, {"c", {1}, nullptr}});
  ASSERT_FALSE(st);
  // Items are counted from 0. "a" was written before the empty id was met, and "c" was not tried.
  EXPECT_EQ(ErrorText(st.error()), "zivozezi batch item 1: collection/id/vector must not be empty");
  EXPECT_TRUE(fake_.Has("kb", "a"));
  EXPECT_FALSE(fake_.Has("kb", "c"));
}

TEST_F(ZivozeziTest, BatchWithANonFiniteComponentWritesNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    fake_.ClearRequests();
    // The bad item stands last on purpose: a check made item by item would have sent "a" and "b"
    // already.
    auto st = client_->UpsertBatch(c_, "kb", {{"a", {1}, nullptr}, {"b", {1}, nullptr}, {"c", {0, bad}, nullptr}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(ErrorText(st.error()).starts_with("zivozezi batch item 2: ")) << ErrorText(st.error());
    EXPECT_FALSE(fake_.Has("kb", "a"));
    EXPECT_FALSE(fake_.Has("kb", "b"));
    EXPECT_TRUE(fake_.Requests().empty());
  }
}

TEST_F(ZivozeziTest, DegradedFilter) {
  std::vector<Item> items;
  for (int i = 0; i < 12; ++i) {
    // The angle to {1, 0} grows with i, so the ranking is v0, v1, v2 and so on. The wide search
    // returns v0 to v7; of these v1, v3, v5 and v7 are odd, and the first two are kept.
    items.push_back({"v" + std::to_string(i), {1.0f, i * 0.1f}, P({{"ds", i % 2 == 0 ? "even" : "odd"}})});
  }
  ASSERT_TRUE(client_->UpsertBatch(c_, "md", items));
  fake_.RefuseFilters(true);
  // Drops the requests recorded so far, so the two searches counted below are the refused filtered
  // one and the wide one.
  fake_.ClearRequests();
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  auto hits = client_->QueryWithFilter(c_, "md", std::vector<float>{1, 0}, 2, {{"ds", "odd"}});
  ASSERT_TRUE(hits) << ErrorText(hits.error());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].ID, "v1");
  EXPECT_EQ((*hits)[1].ID, "v3");
  for (const auto& h : *hits) EXPECT_TRUE(h.FilterDegraded);
  auto searches = fake_.Requests("/v1/search");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].body["topK"], 8);
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "zivozezi 原生 filter 失败，降级取回后过滤");
}

}  // namespace
}  // namespace vantri::vector
