// The service's statements on every database: seeding, the run's rows,
// the export order and the start-up close of interrupted runs.
#include <gtest/gtest.h>

#include <limits>

#include "platform/db/crud.h"
#include "platform/model/migrate.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/evaluation/test_util.h"
#include "testing/testdb.h"

namespace vantri::ostrel::evaluation {
namespace {

// The macro at the end of the file instantiates this suite for the dialects, so its statements run
// against each of them and not against one database alone.
class EvaluationStore : public vantri::testing::DialectTest {};

TEST_P(EvaluationStore, SeedRunExportAndClose) {
  ASSERT_TRUE(model::MigrateAIProductTables(ctx, db));
  ASSERT_TRUE(SeedTestCases(ctx, db));
  // Seeding a second time must succeed and add nothing: the count below stays at 106 instead of
  // growing to 212.
  ASSERT_TRUE(SeedTestCases(ctx, db));
  EXPECT_EQ(*db::Count<model::EvalTestCase>(ctx, db, ""), 106);

  auto text2sql = std::make_shared<testing::FakeText2SQL>();
  auto executor = std::make_shared<testing::FakeExecutor>();
  // Each golden question is answered with its own expected SQL, and that SQL with one fixed
  // result. The generated and the expected statement therefore give equal rows, and all 106 cases
  // can pass.
  for (const auto& g : goldenCases()) {
    text2sql->answers[g.Question] = g.ExpectedSQL;
    executor->results[g.ExpectedSQL] = testing::Result2({"a"}, Json::parse(R"([["1"]])"));
  }
  auto svc = NewService(db, text2sql, executor, std::make_shared<testing::FakeCatalog>(), log::Default());
  auto r = svc->RunEval(ctx);
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->PassedCases, 106);
  // Cases ran in the golden table's order.
  for (size_t i = 0; i < r->Results.size(); ++i) EXPECT_EQ(r->Results[i].Question, goldenCases()[i].Question) << i;
  auto run = db::First<model::EvalRun>(ctx, db, "id = ?", {r->RunID});
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->Status, "completed");
  EXPECT_EQ((*run)->ExecutionAccuracy, 1.0);
  // The stored rows are counted as well as the returned ones, with the boolean bound as a
  // parameter so that each database gets it in its own form.
  EXPECT_EQ(*db::Count<model::EvalCaseResult>(ctx, db, "run_id = ? AND result_match = ?", {r->RunID, true}), 106);

  auto exported = svc->ExportTestCases(ctx);
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->size(), 106u);
  EXPECT_EQ(exported->front().Category, "aggregation");
  EXPECT_EQ(exported->front().Question, "统计订单总数");
  EXPECT_EQ(exported->back().Question, "按客户分组计算订单金额的移动平均");

  // The listing's farthest page reads nothing, on every database.
  auto far = db::Find<model::EvalTestCase>(
      ctx, db, "", {}, {.order_by = "created_at DESC", .limit = 20, .offset = std::numeric_limits<int64_t>::max()});
  // Limit plus offset here is past the int64 range, so a statement that adds the two must still
  // answer with no rows rather than an error.
  ASSERT_TRUE(far) << ErrorText(far.error());
  EXPECT_TRUE(far->empty());

  model::EvalRun left{.ID = util::NewUUID(), .Status = "running"};
  ASSERT_TRUE(db::Insert(ctx, db, left));
  auto closed = svc->CloseInterruptedRuns(ctx);
  ASSERT_TRUE(closed) << ErrorText(closed.error());
  // The completed run from above is still in the table, so a count of 1 shows that closing touches
  // only the run left at "running".
  EXPECT_EQ(*closed, 1);
  auto failed = db::First<model::EvalRun>(ctx, db, "id = ?", {left.ID});
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ((*failed)->Status, "failed");
  EXPECT_EQ((*failed)->Error, kInterrupted);
}

VT_INSTANTIATE_DIALECTS(EvaluationStore);

}  // namespace
}  // namespace vantri::ostrel::evaluation
