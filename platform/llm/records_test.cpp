/*
 * Checks the ring at the point where it first overwrites, the exact JSON of a record, and the
 * database recorder with and without its table. The ring test derives each record from its index,
 * so the totals can be worked out by hand. The database test runs on the dialects its fixture
 * provides and depends on its order: one record before the table exists, one after.
 */
#include "platform/llm/records.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "testing/testdb.h"

namespace vantri::llm {
namespace {

// One record more than the ring holds pushes out ID "0" and leaves "1" to "1000".
TEST(MemoryUsageRecorder, KeepsNewestAndSummarises) {
  auto rec = NewMemoryUsageRecorder(1000);
  for (int i = 0; i < 1001; ++i) {
    // Even indexes succeed and multiples of ten are degraded, so the two counts overlap.
    rec->Record(ctx::Background(), {.ID = std::to_string(i), .TotalTokens = 1, .Cost = 0.5, .LatencyMs = 2,
                                    .Success = i % 2 == 0, .Degraded = i % 10 == 0});
  }
  auto all = rec->Recent(ctx::Background(), 0);
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().ID, "1000");
  EXPECT_EQ(all.back().ID, "1");
  auto five = rec->Recent(ctx::Background(), 5);
  ASSERT_EQ(five.size(), 5u);
  // The five newest run 1000, 999, 998, 997, 996.
  EXPECT_EQ(five[4].ID, "996");
  // A limit above the number held returns what there is.
  EXPECT_EQ(rec->Recent(ctx::Background(), 5000).size(), 1000u);
  auto s = rec->Summary(ctx::Background());
  EXPECT_EQ(s.TotalCalls, 1000);
  EXPECT_EQ(s.SuccessCalls, 500);  // 2..1000 even
  EXPECT_EQ(s.FailedCalls, 500);
  EXPECT_EQ(s.TotalTokens, 1000);
  EXPECT_DOUBLE_EQ(s.TotalCost, 500);
  EXPECT_EQ(s.TotalLatencyMs, 2000);
  EXPECT_EQ(s.DegradedCalls, 100);  // 10..1000
}

TEST(CallRecordJson, KeysAndOmissions) {
  // Usage holds 3 tokens, yet the JSON must show total_tokens as 0, which proves that Usage is not
  // its source.
  CallRecord r{.ID = "t", .TaskName = "nlq", .Provider = "p", .Model = "m", .Usage = {.total_tokens = 3}};
  // The whole text is compared, so a change in key order fails too.
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"id":"t","user_id":"","app":"","task_name":"nlq","provider":"p","model":"m","prompt_tokens":0,)"
            R"("completion_tokens":0,"total_tokens":0,"cost":0,"latency_ms":0,"success":false,"degraded":false,)"
            R"("created_at":"0001-01-01T00:00:00Z"})");
  r.BaseURL = "http://b";
  r.Error = "boom";
  auto j = ToJson(r);
  EXPECT_EQ(j["base_url"], "http://b");
  EXPECT_EQ(j["error"], "boom");
}

class DBRecorderTest : public vantri::testing::DialectTest {};

TEST_P(DBRecorderTest, StoresRowsAndSurvivesInsertFailure) {
  auto sink = std::make_shared<log::MemorySink>();
  auto rec = NewDBUsageRecorder(db, log::Logger(sink));
  // No table yet: the record stays in memory and a warning is logged.
  rec->Record(ctx, {.ID = "lost"});
  // The failed insert must not take the record out of memory.
  EXPECT_EQ(rec->Recent(ctx, 0).size(), 1u);
  ASSERT_EQ(sink->Records().size(), 1u);
  EXPECT_EQ(sink->Records()[0].message, "llm gateway: persist call log failed");

  // The table is created only now, between the two records, so the first insert had nowhere to go.
  ASSERT_TRUE(db::Migrate<model::LLMCallLog>(ctx, db));
  rec->Record(ctx, {.ID = "t1", .UserID = "u", .App = "A", .TaskName = "nlq", .Provider = "p", .TotalTokens = 7,
                    .Cost = 0.25, .LatencyMs = 9, .Success = true});
  auto rows = db::Find<model::LLMCallLog>(ctx, db, "");
  ASSERT_TRUE(rows);
  // One row, not two: "lost" is not inserted again later.
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.TraceID, "t1");
  EXPECT_EQ(row.UserID, "u");
  EXPECT_EQ(row.TotalTokens, 7);
  EXPECT_DOUBLE_EQ(row.Cost, 0.25);
  EXPECT_TRUE(row.Success);
  EXPECT_FALSE(text::IsZero(row.CreatedAt));  // zero record time becomes now
  // Memory counts both records although the table holds one.
  EXPECT_EQ(rec->Summary(ctx).TotalCalls, 2);
}

VT_INSTANTIATE_DIALECTS(DBRecorderTest);

}  // namespace
}  // namespace vantri::llm
