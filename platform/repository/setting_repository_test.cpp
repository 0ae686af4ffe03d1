/*
 * Runs the settings repository, and the query log's insert, against a real database once per
 * configured dialect. The tests write through the repository and read the rows back, so they check
 * what was stored and not just the returned status. They pin down the upsert by key, the
 * difference between a missing row and a failure, the paging limits and deletes that match
 * nothing.
 */
#include <gtest/gtest.h>

#include "platform/repository/repository.h"
#include "platform/repository/repository_testing.h"

namespace vantri::repository {
namespace {

class SettingRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // The base SetUp may skip or fail, and returning from it does not stop this function, so the
    // repository is built only after a clean start.
    if (IsSkipped() || HasFatalFailure()) return;
    repo = NewSettingRepository(db);
  }

  std::shared_ptr<SettingRepository> repo;
};

model::Setting MakeSetting(std::string key, std::string value) {
  model::Setting s;
  s.SettingKey = std::move(key);
  s.SettingValue = std::move(value);
  return s;
}

TEST_P(SettingRepositoryTest, SaveUpdatesTheRowOfTheSameKey) {
  auto s = MakeSetting("ARCHIVE_ENABLED", "true");
  s.SettingType = "boolean";
  s.Description = "archive old events";
  RT_ASSERT_OK(repo->Save(ctx, s));
  ASSERT_NE(s.ID, 0u);
  RT_ASSERT_OK_AND_ASSIGN(auto first, repo->GetByKey(ctx, "ARCHIVE_ENABLED"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SettingType, "boolean");

  // Only a new value: type and description become NULL.
  auto again = MakeSetting("ARCHIVE_ENABLED", "false");
  RT_ASSERT_OK(repo->Save(ctx, again));
  // The second Save took the update path, and the id of the existing row is written back into the
  // new object.
  EXPECT_EQ(again.ID, s.ID);
  RT_ASSERT_OK_AND_ASSIGN(auto got, repo->GetByKey(ctx, "ARCHIVE_ENABLED"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, s.ID);
  EXPECT_EQ(got->SettingValue, "false");
  EXPECT_FALSE(got->SettingType);
  EXPECT_FALSE(got->Description);
  EXPECT_EQ(got->CreatedAt, first->CreatedAt);
  // Not strictly greater, since both saves can fall within the same clock step.
  EXPECT_GE(got->UpdatedAt, first->UpdatedAt);

  // An absent value must be stored as NULL and not leave "false" in place.
  again.SettingValue.reset();
  RT_ASSERT_OK(repo->Save(ctx, again));
  RT_ASSERT_OK_AND_ASSIGN(auto cleared, repo->GetByID(ctx, s.ID));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->SettingValue);
  EXPECT_EQ(CountRows<model::Setting>(), 1);
}

TEST_P(SettingRepositoryTest, ReadsTellMissingRowsFromFailures) {
  RT_ASSERT_OK_AND_ASSIGN(auto none, repo->GetByKey(ctx, "MISSING"));
  EXPECT_FALSE(none);
  RT_ASSERT_OK_AND_ASSIGN(auto none_by_id, repo->GetByID(ctx, 5));
  EXPECT_FALSE(none_by_id);

  // A cancelled context turns the same lookup of a missing key into an error, which must not look
  // like "no setting".
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto failed = repo->GetByKey(cancelled, "MISSING");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ctx::ErrCanceled()));
}

TEST_P(SettingRepositoryTest, CreateUpdateListAndDelete) {
  auto a = MakeSetting("A", "1");
  auto b = MakeSetting("B", "2");
  auto c = MakeSetting("C", "3");
  for (auto* s : {&a, &b, &c}) RT_ASSERT_OK(repo->Create(ctx, *s));
  auto dup = MakeSetting("A", "again");
  auto st = repo->Create(ctx, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(As<db::DatabaseError>(st.error()));

  struct Case {
    int limit, offset;
    size_t want;
  };
  // With three rows stored: no limit gives 3, limit 2 with a negative offset gives 2, skipping one
  // gives 3 - 1 = 2, and skipping two with a negative limit gives 3 - 2 = 1.
  for (const Case& k : {Case{0, 0, 3}, Case{2, -1, 2}, Case{0, 1, 2}, Case{-1, 2, 1}}) {
    RT_ASSERT_OK_AND_ASSIGN(auto got, repo->List(ctx, k.limit, k.offset));
    EXPECT_EQ(got.size(), k.want) << "limit " << k.limit << " offset " << k.offset;
  }

  b.SettingValue = "two";
  b.SettingType = "integer";
  RT_ASSERT_OK(repo->Update(ctx, b));
  RT_ASSERT_OK_AND_ASSIGN(auto got_b, repo->GetByID(ctx, b.ID));
  ASSERT_TRUE(got_b);
  EXPECT_EQ(got_b->SettingValue, "two");
  EXPECT_EQ(got_b->SettingType, "integer");

  // Without an id, Update inserts and writes the new id back.
  auto fresh = MakeSetting("D", "4");
  RT_ASSERT_OK(repo->Update(ctx, fresh));
  EXPECT_NE(fresh.ID, 0u);

  RT_ASSERT_OK(repo->Delete(ctx, a.ID));
  // The repeated delete matches no row and must still succeed.
  RT_ASSERT_OK(repo->Delete(ctx, a.ID));
  RT_ASSERT_OK(repo->DeleteByKey(ctx, "C"));
  RT_ASSERT_OK(repo->DeleteByKey(ctx, "C"));
  RT_ASSERT_OK_AND_ASSIGN(auto left, repo->List(ctx, 0, 0));
  // Three created plus "D" makes four; "A" and "C" are gone, which leaves "B" and "D".
  ASSERT_EQ(left.size(), 2u);
}

TEST_P(SettingRepositoryTest, QueryLogIsAppendedAsGiven) {
  auto logs = NewNLQQueryLogRepository(db);
  model::NLQQueryLog log;
  log.ID = "q-1";
  log.UserID = "u1";
  log.Question = "how many orders?";
  log.Confidence = 0.75;
  log.FixAttempts = 2;
  log.ExecutionStatus = "success";
  RT_ASSERT_OK(logs->Create(ctx, log));
  EXPECT_FALSE(logs->Create(ctx, log));  // the id is the key

  // Read with the database helper directly, so the check does not depend on the log repository.
  RT_ASSERT_OK_AND_ASSIGN(auto stored, db::First<model::NLQQueryLog>(ctx, db, "id = ?", {"q-1"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Question, "how many orders?");
  EXPECT_DOUBLE_EQ(stored->Confidence, 0.75);
  EXPECT_EQ(stored->FixAttempts, 2);
  EXPECT_FALSE(stored->UserRating);
  EXPECT_FALSE(text::IsZero(stored->CreatedAt));
}

VT_INSTANTIATE_DIALECTS(SettingRepositoryTest);

}  // namespace
}  // namespace vantri::repository
