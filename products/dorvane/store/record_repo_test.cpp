/*
 * Exercises a repository template on a small table, against a database supplied per dialect by the
 * base fixture. SetUp creates the table, each test builds its own repository over the fixture's
 * connection, and results are checked mostly by reading rows back through that same repository.
 * Update takes the changed record together with the record as it was read, and the later tests
 * depend on that pair. Lookups answer in two layers: the outer result tells of an error, the inner
 * one whether a row exists.
 */
#include "products/dorvane/store/record_repo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/db/migrate.h"
#include "platform/db/record.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "testing/testdb.h"

namespace vantri::dorvane::store {
namespace {

// Body defaults to a non-empty text so that a stored empty string can be told apart from a member
// that loading never filled.
struct Note {
  uint64_t ID = 0;
  std::string Title{};
  std::string Body = "default body";
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The unnamed pointer only selects the overload by type. The unique title is what the duplicate
// test collides on. Both times are set at insert, but only updated_at moves on later writes.
const db::Table<Note>& DescribeTable(const Note*) {
  static const auto t = db::Table<Note>("store_test_notes")
      .Column("id", &Note::ID, {.primary_key = true, .auto_increment = true})
      .Column("title", &Note::Title, {.size = 64, .not_null = true, .unique = true})
      .Column("body", &Note::Body, {})
      .Column("created_at", &Note::CreatedAt, {.set_at_insert = true})
      .Column("updated_at", &Note::UpdatedAt, {.set_at_insert = true, .set_at_write = true});
  return t;
}

class RecordRepoTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp leaves only that function, so without this check the
    // migration would still run on a skipped dialect.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<Note>(ctx, db));
  }
  // Notes "n1" .. "n<count>"; their ids in insertion order.
  std::vector<uint64_t> AddNotes(const recordRepo<Note>& repo, int count) {
    std::vector<uint64_t> ids;
    for (int i = 1; i <= count; ++i) {
      Note n{.Title = "n" + std::to_string(i)};
      // ASSERT macros need a function returning void, so a helper that returns ids has to use
      // EXPECT.
      EXPECT_TRUE(repo.Create(ctx, n));
      ids.push_back(n.ID);
    }
    return ids;
  }
};

TEST_P(RecordRepoTest, CreateWritesBackIdAndTimes) {
  recordRepo<Note> repo(db);
  Note n{.Title = "first"};
  ASSERT_TRUE(repo.Create(ctx, n));
  EXPECT_NE(n.ID, 0u);
  EXPECT_NE(n.CreatedAt, Time{});
  EXPECT_EQ(n.CreatedAt, n.UpdatedAt);
  auto got = repo.GetByID(ctx, n.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Title, "first");
  // Equality with the stored time means that Create must hand back the time at the precision the
  // database keeps.
  EXPECT_EQ((*got)->CreatedAt, n.CreatedAt);
}

TEST_P(RecordRepoTest, ListWindow) {
  recordRepo<Note> repo(db);
  auto empty = repo.List(ctx, 0, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto ids = AddNotes(repo, 4);
  struct Case {
    int64_t limit, offset;
    std::vector<size_t> want;  // positions in ids
  };
  // A limit of 0 or -1 means no limit and an offset of -1 counts as 0. With four rows, limit 2 and
  // offset 1 give positions 1 and 2; offset 5 lies past the end and gives an empty list, not an
  // error.
  const Case cases[] = {
      {0, 0, {0, 1, 2, 3}}, {-1, -1, {0, 1, 2, 3}}, {2, 1, {1, 2}}, {0, 2, {2, 3}},
      {3, 0, {0, 1, 2}},    {2, 5, {}},
  };
  for (const auto& tc : cases) {
    auto rows = repo.List(ctx, tc.limit, tc.offset);
    ASSERT_TRUE(rows) << ErrorText(rows.error());
    std::vector<uint64_t> got, want;
    for (const auto& r : *rows) got.push_back(r.ID);
    for (size_t p : tc.want) want.push_back(ids[p]);
    EXPECT_EQ(got, want) << "limit " << tc.limit << " offset " << tc.offset;
  }
}

TEST_P(RecordRepoTest, MissingRowsAreNoError) {
  recordRepo<Note> repo(db);
  const auto ids = AddNotes(repo, 2);
  auto none = repo.GetByID(ctx, ids.back() + 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(repo.Delete(ctx, ids.back() + 100));
  auto rows = repo.List(ctx, 0, 0);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);

  ASSERT_TRUE(repo.Delete(ctx, ids[0]));
  auto gone = repo.GetByID(ctx, ids[0]);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_P(RecordRepoTest, UpdateWritesZeroValuesAndRefreshesTime) {
  recordRepo<Note> repo(db);
  Note n{.Title = "t", .Body = "some text"};
  ASSERT_TRUE(repo.Create(ctx, n));
  // Update refreshes the record it is given, so the creation time is saved first.
  const Time created = n.CreatedAt;
  // The snapshot must be copied before Body changes; otherwise both arguments would be equal and
  // the new Body would not count as a change.
  const Note read = n;
  n.Body = "";
  ASSERT_TRUE(repo.Update(ctx, n, read));
  auto got = repo.GetByID(ctx, n.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Body, "");
  EXPECT_EQ((*got)->CreatedAt, created);
  // Both writes can fall on the same clock reading, so equal times are accepted.
  EXPECT_GE((*got)->UpdatedAt, created);
}

// A record read before its row was deleted (a racing delete) is not
// written back as a new row.
TEST_P(RecordRepoTest, UpdateOfADeletedRowDoesNotBringItBack) {
  recordRepo<Note> repo(db);
  Note n{.Title = "gone"};
  ASSERT_TRUE(repo.Create(ctx, n));
  ASSERT_TRUE(repo.Delete(ctx, n.ID));
  const Note read = n;
  n.Body = "changed";
  auto st = repo.Update(ctx, n, read);
  ASSERT_FALSE(st);
  auto q = ierr::AsQuendel(st.error());
  ASSERT_TRUE(q) << ErrorText(st.error());
  EXPECT_EQ(q->Status, 404);
  auto rows = repo.List(ctx, 0, 0);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_P(RecordRepoTest, DuplicateKeyComesBackAsTheDatabaseReportsIt) {
  recordRepo<Note> repo(db);
  Note a{.Title = "same"}, b{.Title = "same"};
  ASSERT_TRUE(repo.Create(ctx, a));
  auto st = repo.Create(ctx, b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(repository::IsDuplicateKey(st.error())) << ErrorText(st.error());

  Note c{.Title = "other"};
  ASSERT_TRUE(repo.Create(ctx, c));
  const Note read = c;
  // The row keeps its own id but takes the title of the first one, so the unique column refuses an
  // update just as it refuses an insert.
  c.Title = "same";
  auto up = repo.Update(ctx, c, read);
  ASSERT_FALSE(up);
  EXPECT_TRUE(repository::IsDuplicateKey(up.error())) << ErrorText(up.error());
}

// Two writers of one row that read it before either wrote: each keeps the
// column it changed.
TEST_P(RecordRepoTest, UpdateWritesOnlyTheChangedColumns) {
  recordRepo<Note> repo(db);
  Note n{.Title = "t", .Body = "b"};
  ASSERT_TRUE(repo.Create(ctx, n));
  const Note read = n;
  // The second writer still holds the title "t", but so does its snapshot, so only Body differs
  // and the stored "t2" survives.
  Note retitled = read, rewritten = read;
  retitled.Title = "t2";
  rewritten.Body = "b2";
  ASSERT_TRUE(repo.Update(ctx, retitled, read));
  ASSERT_TRUE(repo.Update(ctx, rewritten, read));
  EXPECT_EQ(rewritten.Title, "t2") << "the answer is the stored row";
  auto got = repo.GetByID(ctx, n.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Title, "t2");
  EXPECT_EQ((*got)->Body, "b2");

  // Nothing changed: the row's time moves, NOT_FOUND once it is gone.
  Note same = **got;
  ASSERT_TRUE(repo.Update(ctx, same, **got));
  ASSERT_TRUE(repo.Delete(ctx, n.ID));
  // Passing one record twice leaves no changed column, yet the call must still notice that the row
  // is gone.
  auto gone = repo.Update(ctx, same, same);
  ASSERT_FALSE(gone);
  EXPECT_EQ(ierr::AsQuendel(gone.error())->Status, 404);
}

// TEST_P bodies run only once the suite is instantiated with parameters.
VT_INSTANTIATE_DIALECTS(RecordRepoTest);

}  // namespace
}  // namespace vantri::dorvane::store
