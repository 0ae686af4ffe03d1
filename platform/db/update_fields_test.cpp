/*
 * Checks on each dialect what a partial update may touch and what a row lock holds back. SetUp
 * creates two tables from the descriptions below, one with a generated key and a write time, one
 * with a text key and neither. The update tests insert records, change them and read the rows
 * back, while the lock test probes from a second transaction.
 */
#include "platform/db/columns.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "testing/testdb.h"

namespace vantri::db {
namespace {

// A row under a generated number and one under a text key.
struct Widget {
  uint64_t ID = 0;
  std::string Name;
  std::optional<std::string> Note;
  int64_t Stock = 0;
  Time UpdatedAt{};
};

// The pointer only picks the overload for its record type and is not read. The static local is
// built on the first call and lasts until the program ends, so the returned reference stays valid.
const Table<Widget>& DescribeTable(const Widget*) {
  static const auto t = Table<Widget>("widgets")
                            .Column("id", &Widget::ID, {.primary_key = true, .auto_increment = true})
                            .Column("name", &Widget::Name, {.not_null = true})
                            .Column("note", &Widget::Note)
                            .Column("stock", &Widget::Stock)
                            .Column("updated_at", &Widget::UpdatedAt, {.set_at_insert = true, .set_at_write = true});
  return t;
}

struct Label {
  std::string ID;
  std::string Text;
  int64_t Uses = 0;
};

const Table<Label>& DescribeTable(const Label*) {
  static const auto t = Table<Label>("labels")
                            .Column("id", &Label::ID, {.type = "varchar(36)", .primary_key = true})
                            .Column("text", &Label::Text)
                            .Column("uses", &Label::Uses);
  return t;
}

class UpdateFieldsTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure inside the base SetUp leaves only that function, so it is tested
    // here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate<Widget>(ctx, db));
    ASSERT_TRUE(Migrate<Label>(ctx, db));
  }
};

// Only the named columns take the record's values; what another writer
// changed in the others stays, and a row that is gone is not written again.
TEST_P(UpdateFieldsTest, WritesTheNamedColumnsOfTheRow) {
  Widget stored{.Name = "bolt", .Note = "old", .Stock = 1};
  ASSERT_TRUE(Insert(ctx, db, stored));
  const Time inserted = stored.UpdatedAt;
  ASSERT_TRUE(db.Exec(ctx, "UPDATE widgets SET stock = 7 WHERE id = ?", {stored.ID}));

  // Name and Stock differ from the stored "bolt" and 7, so a write to either unnamed column would
  // show in the checks below.
  Widget change{.ID = stored.ID, .Name = "", .Note = std::nullopt, .Stock = 0};
  auto n = UpdateFields(ctx, db, change, {"note"});
  ASSERT_TRUE(n) << ErrorText(n.error());
  EXPECT_EQ(*n, 1);
  auto got = First<Widget>(ctx, db, "id = ?", {stored.ID});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "bolt");
  EXPECT_EQ((*got)->Note, std::nullopt);
  EXPECT_EQ((*got)->Stock, 7);
  // Not strictly greater, because both writes can fall on the same clock reading.
  EXPECT_GE((*got)->UpdatedAt, inserted);

  // Updating a deleted row succeeds with a count of 0; the Count check then shows that no row was
  // inserted in its place.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM widgets WHERE id = ?", {stored.ID}));
  n = UpdateFields(ctx, db, change, {"note", "stock"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Count<Widget>(ctx, db, ""), 0);

  // The row is already gone here, yet the call fails: an unknown column is an error whether or not
  // a row matches.
  auto unknown = UpdateFields(ctx, db, change, {"colour"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ErrorText(unknown.error()), "db: table widgets has no column colour");
}

// A table keyed by text and without updated_at.
TEST_P(UpdateFieldsTest, RowsUnderATextKey) {
  Label a{.ID = "6f1c2a9e-0000-4000-8000-000000000001", .Text = "a", .Uses = 1};
  Label b{.ID = "6f1c2a9e-0000-4000-8000-000000000002", .Text = "b", .Uses = 2};
  ASSERT_TRUE(Insert(ctx, db, a));
  ASSERT_TRUE(Insert(ctx, db, b));
  a.Text = "changed";
  // Not named in the call below, so the stored 1 must survive.
  a.Uses = 99;
  auto n = UpdateFields(ctx, db, a, {"text"});
  ASSERT_TRUE(n) << ErrorText(n.error());
  EXPECT_EQ(*n, 1);
  auto rows = Find<Label>(ctx, db, "", {}, {.order_by = "id"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text, "changed");
  EXPECT_EQ((*rows)[0].Uses, 1);
  EXPECT_EQ((*rows)[1].Text, "b");
}

// A locked row is held against other transactions until its transaction ends;
// the other rows are not (SQLite's write transaction holds the database).
TEST_P(UpdateFieldsTest, LockRowHoldsTheRowUntilTheTransactionEnds) {
  Widget a, b;
  a.Name = "a";
  b.Name = "b";
  ASSERT_TRUE(Insert(ctx, db, a));
  ASSERT_TRUE(Insert(ctx, db, b));
  auto holder = db.Begin(ctx);
  ASSERT_TRUE(holder) << ErrorText(holder.error());
  ASSERT_TRUE(LockRow(ctx, *holder, "widgets", a.ID));
  // Locking a missing row succeeds too, so success does not prove that the row exists.
  ASSERT_TRUE(LockRow(ctx, *holder, "widgets", uint64_t{999}));  // no such row
  if (dialect() == Dialect::SQLite) return;

  auto try_lock = [&](uint64_t id) -> Status {
    VT_TRY(auto other, db.Begin(ctx));
    // NOWAIT makes the server refuse at once. A waiting query would hang the test, since holder
    // commits later on this same thread.
    auto got = other.Query(ctx, "SELECT id FROM widgets WHERE id = ? FOR UPDATE NOWAIT", {id});
    (void)other.Rollback();
    if (!got) return Fail(got.error());
    return {};
  };
  EXPECT_FALSE(try_lock(a.ID));
  EXPECT_TRUE(try_lock(b.ID));
  ASSERT_TRUE(holder->Commit());
  auto after = try_lock(a.ID);
  EXPECT_TRUE(after) << ErrorText(after.error());
}

VT_INSTANTIATE_DIALECTS(UpdateFieldsTest);

}  // namespace
}  // namespace vantri::db
