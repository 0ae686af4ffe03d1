/*
 * Tests the recognition service with a voter whose votes each case sets, and the catalogue voter
 * against a temporary SQLite database. The first test runs a table of questions through one
 * service and checks intent, source and confidence together. The second fills the catalogue with
 * two sources of one table each and compares the exact vote maps.
 */
#include "products/ostrel/nlq/intent.h"

#include <gtest/gtest.h>

#include "platform/db/migrate.h"
#include "platform/db/crud.h"
#include "platform/model/catalog.h"
#include "testing/testdb.h"

namespace vantri::ostrel::nlq {
namespace {

class FixedVoter final : public DataSourceVoter {
 public:
  std::map<std::string, int> votes;
  std::map<std::string, int> VoteDataSource(const ctx::Context&, const std::string&) override { return votes; }
};

TEST(Intent, KeywordsAndDataSourceChoice) {
  auto voter = std::make_shared<FixedVoter>();
  auto svc = NewIntentRecognitionService(log::Logger(), voter);
  struct Case {
    std::string question;
    std::vector<std::string> available;
    std::map<std::string, int> votes;
    std::string intent, source;
    double confidence;
  };
  // The cases go from no source at all, through a single source and names found in the question,
  // to a tie (2 to 2 keeps the first), a clear winner, and a zero vote that falls back to the
  // first source.
  const Case cases[] = {
      {"随便聊聊", {}, {}, "data_query", "None", 0.5},
      {"show sales of b", {"a"}, {}, "data_query", "a", 0.8},
      {"show sales of Beta", {"alpha", "beta"}, {}, "data_query", "beta", 0.8},
      {"beta 与 alpha 对比", {"alpha", "beta"}, {}, "analysis", "alpha", 0.85},
      {"为什么订单下降", {"a", "b"}, {{"a", 2}, {"b", 2}}, "analysis", "a", 0.85},
      {"什么是趋势", {"a", "b"}, {{"b", 3}}, "knowledge_qa", "b", 0.9},
      {"销量", {"a", "b"}, {{"a", 0}}, "data_query", "a", 0.5},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.question);
    // The service shares this voter object, so the new votes apply to the next call.
    voter->votes = k.votes;
    auto r = svc->RecognizeIntent(ctx::Context(), k.question, {}, k.available);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Intent, k.intent);
    EXPECT_EQ(r->DataSourceName, k.source);
    EXPECT_DOUBLE_EQ(r->Confidence, k.confidence);
  }
}

TEST(Intent, CatalogueVote) {
  auto t = vantri::testing::TempSQLite();
  ASSERT_TRUE(t);
  const auto& db = t->db();
  const ctx::Context c;
  ASSERT_TRUE(db::Migrate<model::DataSource>(c, db));
  ASSERT_TRUE(db::Migrate<model::TableSchema>(c, db));
  ASSERT_TRUE(db::Migrate<model::ColumnSchema>(c, db));
  model::DataSource a{.Name = "a", .Type = "SQLITE"}, b{.Name = "b", .Type = "SQLITE"};
  ASSERT_TRUE(db::Insert(c, db, a));
  ASSERT_TRUE(db::Insert(c, db, b));
  model::TableSchema orders{.DataSourceID = a.ID, .TableName = "orders"};
  model::TableSchema staff{.DataSourceID = b.ID, .TableName = "staff"};
  ASSERT_TRUE(db::Insert(c, db, orders));
  ASSERT_TRUE(db::Insert(c, db, staff));
  // "qty" and "age" have three letters, one short of what a column name needs to vote.
  for (auto [table, col] : {std::pair{&orders, "qty"}, std::pair{&orders, "amount"}, std::pair{&staff, "salary"},
                            std::pair{&staff, "age"}}) {
    model::ColumnSchema cs{.TableSchemaID = table->ID, .ColumnName = col, .DataType = "INT"};
    ASSERT_TRUE(db::Insert(c, db, cs));
  }
  auto voter = NewDBDataSourceVoter(db, log::Logger());
  // The table name matches in both column rows of orders, hence 2, although neither column is
  // mentioned.
  EXPECT_EQ(voter->VoteDataSource(c, "ORDERS 的数量"), (std::map<std::string, int>{{"a", 2}}));
  // Only "salary" is long enough to count, so source a gets no entry at all.
  EXPECT_EQ(voter->VoteDataSource(c, "salary，age 与 qty"), (std::map<std::string, int>{{"b", 1}}));
  // A default-constructed database makes the voter return before it queries.
  EXPECT_TRUE(NewDBDataSourceVoter(db::Database(), log::Logger())->VoteDataSource(c, "orders").empty());
}

}  // namespace
}  // namespace vantri::ostrel::nlq
