/*
 * Drives MilvusClient against a fake server that records requests and can be given scripted
 * replies, so both the JSON sent and the handling of replies are checked. The fixture starts a new
 * server and client for each test; stored rows and recorded requests build up within a test, so
 * the order of steps matters for the counts. Cases that need an unreachable server make a second
 * client on local port 1. Where a warning is expected, a scoped memory sink captures it.
 */
#include "platform/vector/milvus.h"

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "testing/fake_vector.h"
#include "testing/must.h"

namespace vantri::vector {
namespace {

using testing::FakeVectorServer;

PayloadRef P(Json j) { return std::make_shared<const Json>(std::move(j)); }

class MilvusTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use client_ without a null
  // check.
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    client_ = NewMilvusClient(fake_.URL());
  }
  FakeVectorServer fake_{FakeVectorServer::Flavor::kMilvus};
  std::shared_ptr<MilvusClient> client_;
  ctx::Context c_ = ctx::Background();
};

TEST(MilvusAddress, Normalised) {
  EXPECT_EQ(NewMilvusClient("")->BaseURL(), "http://localhost:9091");
  EXPECT_EQ(NewMilvusClient("localhost:19530/")->BaseURL(), "http://localhost:19530");
  EXPECT_EQ(NewMilvusClient("https://m.example:443")->BaseURL(), "https://m.example:443");
}

TEST(MilvusExpr, EscapeAndFilter) {
  // The quote and the backslash each gain one backslash, while % and _ stay as they are.
  EXPECT_EQ(MilvusEscape(R"(a"b\c%_)"), R"(a\"b\\c%_)");
  EXPECT_EQ(MilvusFilterExpr({{"a", "1"}, {"b", ""}, {"c", "x\"y"}}), R"(payload["a"] == "1" and payload["c"] == "x\"y")");
  EXPECT_EQ(MilvusFilterExpr({{"a", ""}}), "");
}

TEST_F(MilvusTest, AddCreatesCollectionOnceAndSearches) {
  ASSERT_TRUE(client_->Add(c_, "kb", "a", std::vector<float>{1, 0}, P({{"uri", "d/1"}})));
  // The second write finds the collection in place, hence one create but two describes below:
  // existence is asked for on each write, not remembered by the client.
  ASSERT_TRUE(client_->Add(c_, "kb", "b", std::vector<float>{0.5f, 0.5f}, nullptr));
  auto creates = fake_.Requests("/v2/vectordb/collections/create");
  ASSERT_EQ(creates.size(), 1u);
  // Comparing the written text pins the key order as well as the values. Dimension 2 comes from
  // the first vector, {1, 0}.
  EXPECT_EQ(json::Write(creates[0].body),
            R"({"collectionName":"kb","dimension":2,"metricType":"COSINE","primaryFieldName":"id","vectorFieldName":"vector",)"
            R"("fields":[{"fieldName":"id","dataType":"VarChar","isPrimary":true,"elementTypeParams":{"max_length":1024}},)"
            R"({"fieldName":"vector","dataType":"FloatVector","elementTypeParams":{"dim":2}},{"fieldName":"payload","dataType":"JSON"}]})");
  EXPECT_EQ(fake_.Requests("/v2/vectordb/collections/describe").size(), 2u);
  auto inserts = fake_.Requests("/v2/vectordb/entities/insert");
  ASSERT_EQ(inserts.size(), 2u);
  EXPECT_EQ(json::Write(inserts[1].body), R"({"collectionName":"kb","data":[{"id":"b","vector":[0.5,0.5],"payload":null}]})");

  // A top_k of 0 selects the default, which shows up below as limit 10.
  auto hits = client_->Search(c_, "kb", std::vector<float>{1, 0}, 0);
  ASSERT_TRUE(hits) << ErrorText(hits.error());
  ASSERT_EQ(hits->size(), 2u);
  // The query points the same way as a, which scores 1; b at {0.5, 0.5} scores about 0.71 and
  // comes second.
  EXPECT_EQ((*hits)[0].ID, "a");
  EXPECT_FLOAT_EQ((*hits)[0].Score, 1.0f);
  EXPECT_EQ((*(*hits)[0].Payload)["uri"], "d/1");
  auto search = fake_.Requests("/v2/vectordb/entities/search").back().body;
  EXPECT_EQ(search["limit"], 10);
  EXPECT_EQ(json::Write(search["outputFields"]), R"(["id","payload"])");
  EXPECT_EQ(json::Write(search["searchParams"]), R"({"metricType":"COSINE","params":{}})");
  EXPECT_FALSE(search.contains("filter"));
  EXPECT_EQ(vantri::testing::Must(client_->Count(c_, "kb")), 2);
}

TEST_F(MilvusTest, CreationFailureSendsNoInsert) {
  // The HTTP status is 200, so only the non-zero code in the body marks this as a failure.
  fake_.Script("/v2/vectordb/collections/create", 200, R"({"code":1100,"message":"no room"})");
  auto st = client_->Add(c_, "kb", "a", std::vector<float>{1}, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(ErrorText(st.error()), "create milvus collection kb: milvus api error (code 1100): no room");
  // Add has to stop when the collection cannot be made, before it sends a row.
  EXPECT_TRUE(fake_.Requests("/v2/vectordb/entities/insert").empty());
}

TEST_F(MilvusTest, ReplyErrors) {
  // The body is plain text, so parsing fails, and the status is kept in the error to help find the
  // cause.
  fake_.Script("/v2/vectordb/entities/search", 404, "404 page not found");
  auto hits = client_->Search(c_, "kb", std::vector<float>{1}, 3);
  ASSERT_FALSE(hits);
  EXPECT_TRUE(ErrorText(hits.error()).starts_with("milvus search kb: milvus response not json (status 404): "))
      << ErrorText(hits.error());
  // Once the body is a JSON envelope, its code and message are reported and the 500 does not
  // appear.
  fake_.Script("/v2/vectordb/entities/search", 500, R"({"code":1100,"message":"bad thing"})");
  hits = client_->Search(c_, "kb", std::vector<float>{1}, 3);
  ASSERT_FALSE(hits);
  EXPECT_EQ(ErrorText(hits.error()), "milvus search kb: milvus api error (code 1100): bad thing");
  // A numeric id fails the whole search; the hit is neither skipped nor converted to text.
  fake_.Script("/v2/vectordb/entities/search", 200, R"({"code":0,"data":[{"id":5,"distance":1}]})");
  hits = client_->Search(c_, "kb", std::vector<float>{1}, 3);
  ASSERT_FALSE(hits);
  EXPECT_EQ(ErrorText(hits.error()), "parse milvus search result: \"id\" is not a text");
  // Success without "data" is an empty result, not an error; the count below treats it as 0 in the
  // same way.
  fake_.Script("/v2/vectordb/entities/search", 200, R"({"code":0})");
  hits = client_->Search(c_, "kb", std::vector<float>{1}, 3);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  fake_.Script("/v2/vectordb/collections/get_stats", 200, R"({"code":0})");
  EXPECT_EQ(vantri::testing::Must(client_->Count(c_, "kb")), 0);
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Count(c_, ""))), "collection must not be empty");
}

TEST_F(MilvusTest, WriteValidation) {
  const std::vector<float> v{1};
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Add(c_, "kb", "", v, nullptr))), "collection/id/vector must not be empty");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Add(c_, "kb", "a", {}, nullptr))), "collection/id/vector must not be empty");
  // Item numbers in messages start at 0, so b, the second item, is "item 1".
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->UpsertBatch(c_, "kb", {{"a", v, nullptr}, {"b", {}, nullptr}}))),
            "item 1: vector must not be empty");
  EXPECT_FALSE(client_->UpsertBatch(c_, "kb", {{"a", {std::numeric_limits<float>::quiet_NaN()}, nullptr}}));
  EXPECT_TRUE(client_->UpsertBatch(c_, "kb", {}));
  // The calls above were settled locally, without even a describe. This check has to stay ahead of
  // the first valid write, which does send requests.
  EXPECT_TRUE(fake_.Requests().empty());

  // Three items travel in a single insert request.
  ASSERT_TRUE(client_->UpsertBatch(c_, "kb", {{"a", {1, 0}, nullptr}, {"b", {0, 1}, nullptr}, {"c", {1, 1}, nullptr}}));
  ASSERT_EQ(fake_.Requests("/v2/vectordb/entities/insert").size(), 1u);
  EXPECT_EQ(fake_.Size("kb"), 3);
  fake_.Script("/v2/vectordb/entities/insert", 200, R"({"code":5,"message":"full"})");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->UpsertBatch(c_, "kb", {{"d", {1, 0}, nullptr}}))),
            "milvus batch insert kb (1 items): milvus api error (code 5): full");
}

TEST_F(MilvusTest, DeleteEscapesAndClearAlwaysSucceeds) {
  // The id holds both characters that need escaping; the row being gone afterwards shows that the
  // escaped filter still names the original id.
  const std::string id = R"(we"ird\id)";
  ASSERT_TRUE(client_->Add(c_, "kb", id, std::vector<float>{1}, nullptr));
  ASSERT_TRUE(client_->Delete(c_, "kb", id));
  EXPECT_EQ(fake_.Requests("/v2/vectordb/entities/delete").back().body["filter"], R"(id in ["we\"ird\\id"])");
  EXPECT_FALSE(fake_.Has("kb", id));
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Delete(c_, "kb", ""))), "collection/id must not be empty");
  // Dropping an unknown collection and, on the next line, calling a server that cannot be reached
  // both count as success.
  EXPECT_TRUE(client_->ClearCollection(c_, "never-made"));
  EXPECT_TRUE(NewMilvusClient("127.0.0.1:1")->ClearCollection(c_, "kb"));
}

TEST_F(MilvusTest, DeleteByDocKeepsPrefixSiblings) {
  // The uri of "other" also starts with doc/12 but belongs to doc/120. It matches the prefix
  // filter, so only the check in the client keeps it, which leaves two deletes.
  ASSERT_TRUE(client_->UpsertBatch(c_, "kb", {{"c1", {1}, P({{"uri", "doc/12?c=1"}})},
                                              {"c2", {1}, P({{"uri", "doc/12?c=2"}})},
                                              {"other", {1}, P({{"uri", "doc/120?c=1"}})}}));
  ASSERT_TRUE(client_->DeleteByDoc(c_, "kb", "doc/12"));
  auto q = fake_.Requests("/v2/vectordb/entities/query");
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].body["filter"], R"(payload["uri"] like "doc/12%")");
  EXPECT_EQ(q[0].body["limit"], 16384);
  EXPECT_EQ(fake_.Requests("/v2/vectordb/entities/delete").size(), 2u);
  EXPECT_TRUE(fake_.Has("kb", "other"));
  EXPECT_EQ(fake_.Size("kb"), 1);

  // The rows are numbers instead of objects, so the query step fails and no delete is tried on
  // their basis.
  fake_.Script("/v2/vectordb/entities/query", 200, R"({"code":0,"data":[1,2]})");
  auto st = client_->DeleteByDoc(c_, "kb", "doc/1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("milvus query ids for DeleteByDoc kb/doc/1: parse milvus query result: "));
  // A failed single delete is logged and skipped.
  fake_.Script("/v2/vectordb/entities/query", 200, R"({"code":0,"data":[{"id":"other","payload":{"uri":"doc/120"}}]})");
  fake_.Script("/v2/vectordb/entities/delete", 200, R"({"code":9,"message":"nope"})");
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  // The uri equals the reference exactly, so the row is accepted and its delete is tried. The
  // scripted code 9 makes that delete fail, yet the call succeeds with one warning.
  EXPECT_TRUE(client_->DeleteByDoc(c_, "kb", "doc/120"));
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "DeleteByDoc 删除向量失败");
}

TEST_F(MilvusTest, QueryWithFilterNativeAndDegraded) {
  std::vector<Item> items;
  // The vectors {1, 0.1 * i} turn further away from the query {1, 0} as i grows, so v0 ranks first
  // overall and v1 is the nearest odd one.
  for (int i = 0; i < 12; ++i) {
    items.push_back({"v" + std::to_string(i), {1.0f, i * 0.1f}, P({{"ds", i % 2 == 0 ? "even" : "odd"}})});
  }
  ASSERT_TRUE(client_->UpsertBatch(c_, "md", items));
  auto hits = client_->QueryWithFilter(c_, "md", std::vector<float>{1, 0}, 2, {{"ds", "odd"}});
  ASSERT_TRUE(hits) << ErrorText(hits.error());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].ID, "v1");
  EXPECT_FALSE((*hits)[0].FilterDegraded);
  EXPECT_EQ(fake_.Requests("/v2/vectordb/entities/search").back().body["filter"], R"(payload["ds"] == "odd")");

  fake_.ClearRequests();
  // The only condition has an empty value, so this runs as a plain search: no filter is sent and
  // the hits are not marked as degraded.
  hits = client_->QueryWithFilter(c_, "md", std::vector<float>{1, 0}, 2, {{"ds", ""}});
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_FALSE((*hits)[0].FilterDegraded);
  EXPECT_FALSE(fake_.Requests("/v2/vectordb/entities/search").back().body.contains("filter"));

  // From here on the server rejects searches with a filter, which forces the local fallback.
  fake_.RefuseFilters(true);
  fake_.ClearRequests();
  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  hits = client_->QueryWithFilter(c_, "md", std::vector<float>{1, 0}, 2, {{"ds", "odd"}});
  ASSERT_TRUE(hits) << ErrorText(hits.error());
  // The 8 nearest candidates are v0 to v7. Four of them are odd, enough to fill top_k 2.
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    EXPECT_TRUE(h.FilterDegraded);
    EXPECT_EQ((*h.Payload)["ds"], "odd");
  }
  auto searches = fake_.Requests("/v2/vectordb/entities/search");
  // The first request carried the filter and was refused; the second goes without it and asks for
  // 2 * 4 = 8 rows.
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].body["limit"], 8);
  EXPECT_FALSE(searches[1].body.contains("filter"));
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "QueryWithFilter 原生 filter 失败，降级取回后过滤");
}

TEST_F(MilvusTest, Health) {
  EXPECT_TRUE(client_->Health(c_));
  fake_.Script("/healthz", 503, "down");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(client_->Health(c_))), "milvus health check status 503");
  // With no reply at all there is no status to report, so the error takes the other form, with a
  // colon and the transport error.
  auto st = NewMilvusClient("127.0.0.1:1")->Health(c_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("milvus health check: "));
}

}  // namespace
}  // namespace vantri::vector
