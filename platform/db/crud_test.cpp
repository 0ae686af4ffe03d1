#include "platform/db/crud.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/db/columns.h"
#include "platform/db/migrate.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::db {
namespace {

struct Gadget {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> Email;
  bool Enabled = true;
  int64_t Count = 0;
  double Price = 0;
  std::optional<int64_t> Rank;
  Time CreatedAt;
  Time UpdatedAt;

  bool operator==(const Gadget&) const = default;
};

const Table<Gadget>& DescribeTable(const Gadget*) {
  static const auto t = Table<Gadget>("gadgets")
                            .Column("id", &Gadget::ID, {.primary_key = true, .auto_increment = true})
                            .Column("name", &Gadget::Name, {.not_null = true, .unique = true})
                            .Column("email", &Gadget::Email, {.unique = true})
                            .Column("enabled", &Gadget::Enabled, {.default_value = "true"})
                            .Column("count", &Gadget::Count, {.default_value = "0"})
                            .Column("price", &Gadget::Price)
                            .Column("rank", &Gadget::Rank)
                            .Column("created_at", &Gadget::CreatedAt, {.set_at_insert = true})
                            .Column("updated_at", &Gadget::UpdatedAt, {.set_at_write = true});
  return t;
}

// A link with a composite key and no other column.
struct Tag {
  std::string GadgetName;
  int64_t TagID = 0;
  bool operator==(const Tag&) const = default;
};

const Table<Tag>& DescribeTable(const Tag*) {
  static const auto t = Table<Tag>("gadget_tags")
                            .Column("gadget_name", &Tag::GadgetName, {.type = "varchar(255)", .primary_key = true})
                            .Column("tag_id", &Tag::TagID, {.primary_key = true});
  return t;
}

// A record that reads the text column `name` into a number.
struct Misread {
  int64_t ID = 0;
  int64_t Name = 0;
};
const Table<Misread>& DescribeTable(const Misread*) {
  static const auto t =
      Table<Misread>("gadgets").Column("id", &Misread::ID, {.primary_key = true}).Column("name", &Misread::Name);
  return t;
}

// One table described first without, then with its unique key.
struct Counter {
  int64_t ID = 0;
  std::string Name;
  int64_t Hits = 0;
};

Table<Counter> CounterTable(bool unique_name) {
  return Table<Counter>("counters")
      .Column("id", &Counter::ID, {.primary_key = true, .auto_increment = true})
      .Column("name", &Counter::Name, {.type = "varchar(64)", .unique = unique_name})
      .Column("hits", &Counter::Hits);
}

class CrudTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(Migrate<Gadget>(ctx, db));
    ASSERT_TRUE(Migrate<Tag>(ctx, db));
  }
  Gadget Make(std::string name, int64_t count = 0) {
    Gadget g;
    g.Name = std::move(name);
    g.Count = count;
    return g;
  }
  void InsertAll(std::initializer_list<const char*> names) {
    int64_t n = 0;
    for (const char* name : names) {
      Gadget g = Make(name, ++n);
      auto st = Insert(ctx, db, g);
      ASSERT_TRUE(st) << st.error()->Error();
    }
  }
};

TEST_P(CrudTest, InsertWritesBackKeyAndTimesAndStoresValuesAsGiven) {
  Gadget g = Make("first", 3);
  g.Enabled = false;  // stays false although the column defaults to true
  g.Price = 2.5;
  g.Rank = 7;
  auto st = Insert(ctx, db, g);
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(g.ID, 1);
  EXPECT_FALSE(text::IsZero(g.CreatedAt));
  EXPECT_EQ(g.CreatedAt, g.UpdatedAt);

  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got) << got.error()->Error();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, g);  // every field, the times to the microsecond

  Gadget second = Make("second");
  second.CreatedAt = Time{std::chrono::seconds(1000)};  // a given time is kept
  ASSERT_TRUE(Insert(ctx, db, second));
  EXPECT_EQ(second.ID, 2);
  auto back = First<Gadget>(ctx, db, "name = ?", {"second"});
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->CreatedAt, Time{std::chrono::seconds(1000)});
  EXPECT_FALSE((*back)->Email.has_value());
  EXPECT_FALSE((*back)->Rank.has_value());

  Gadget dup = Make("first");
  EXPECT_FALSE(Insert(ctx, db, dup));  // unique name
}

TEST_P(CrudTest, InsertManyInOneGoWritesBackEveryKey) {
  std::vector<Gadget> gs{Make("a", 1), Make("b", 2), Make("c", 3)};
  auto st = InsertMany(ctx, db, gs);
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(gs[0].ID, 1);
  EXPECT_EQ(gs[1].ID, 2);
  EXPECT_EQ(gs[2].ID, 3);
  auto all = Find<Gadget>(ctx, db, "", {}, {.order_by = "id"});
  ASSERT_TRUE(all) << all.error()->Error();
  EXPECT_EQ(*all, gs);

  std::vector<Gadget> none;
  EXPECT_TRUE(InsertMany(ctx, db, none));
  // Given and generated keys mixed.
  std::vector<Gadget> mixed{Make("d"), Make("e")};
  mixed[0].ID = 10;
  ASSERT_TRUE(InsertMany(ctx, db, mixed));
  EXPECT_EQ(mixed[0].ID, 10);
  EXPECT_GT(mixed[1].ID, 0);
  EXPECT_NE(mixed[1].ID, 10);
}

// Rows whose keys no one reads: stored as InsertMany stores them, with
// generated keys, which the records do not get back.
TEST_P(CrudTest, InsertManyWithoutKeysStoresTheRowsAndLeavesTheKeysZero) {
  std::vector<Gadget> gs{Make("a", 1), Make("b", 2)};
  ASSERT_TRUE(InsertManyWithoutKeys(ctx, db, gs));
  EXPECT_EQ(gs[0].ID, 0);
  EXPECT_EQ(gs[1].ID, 0);
  auto all = Find<Gadget>(ctx, db, "", {}, {.order_by = "id"});
  ASSERT_TRUE(all) << all.error()->Error();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, 1);
  EXPECT_EQ((*all)[1].Name, "b");
  gs[0].ID = (*all)[0].ID;
  gs[1].ID = (*all)[1].ID;
  EXPECT_EQ(*all, gs);
}

// Batches of every size leave a few multi-row statements prepared on the
// connection, not one per size: a prepared INSERT of hundreds of rows holds
// close to a megabyte, and each connection keeps its prepared statements.
TEST_P(CrudTest, InsertManyOfEverySizePreparesFewStatements) {
  std::string prepared;
  switch (dialect()) {
    case Dialect::SQLite:
      prepared = "SELECT COUNT(*) FROM sqlite_stmt WHERE sql LIKE 'INSERT INTO%'";
      break;
    case Dialect::Postgres:
      prepared = "SELECT COUNT(*) FROM pg_prepared_statements WHERE statement LIKE 'INSERT INTO%'";
      break;
    case Dialect::MySQL:
      GTEST_SKIP() << "the server shows no connection's prepared statements by text";
  }
  constexpr int kSizes = 130;
  int64_t distinct = -1;
  std::vector<int64_t> ids;
  auto st = db.Transaction(ctx, [&](Tx& tx) -> Status {
    for (int n = 1; n <= kSizes; ++n) {
      std::vector<Gadget> batch;
      for (int i = 0; i < n; ++i) batch.push_back(Make("g" + std::to_string(n) + "-" + std::to_string(i), i));
      VT_CHECK(InsertMany(ctx, tx, batch));
      for (const auto& g : batch) ids.push_back(g.ID);
    }
    VT_TRY(auto row, tx.QueryRow(ctx, prepared));
    VT_TRY(distinct, ToInt(row[0]));
    return {};
  });
  ASSERT_TRUE(st) << ErrorText(st.error());
  EXPECT_LE(distinct, 8);
  ASSERT_EQ(ids.size(), size_t{kSizes * (kSizes + 1) / 2});
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end())
      << "every key written back, in order";
  auto stored = Count<Gadget>(ctx, db, "");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, static_cast<int64_t>(ids.size()));
}

TEST_P(CrudTest, SaveUpdatesEveryColumnOrInserts) {
  Gadget g = Make("saved", 1);
  g.Email = "a@example.com";
  ASSERT_TRUE(Insert(ctx, db, g));
  const Time inserted = g.UpdatedAt;
  g.Enabled = false;
  g.Email.reset();  // empty values are saved too
  g.Count = 0;
  ASSERT_TRUE(Save(ctx, db, g));
  EXPECT_GE(g.UpdatedAt, inserted);
  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, g);

  Gadget fresh = Make("fresh");
  ASSERT_TRUE(Save(ctx, db, fresh));  // zero key: inserted
  EXPECT_EQ(fresh.ID, 2);
  Gadget absent = Make("absent");
  absent.ID = 99;
  ASSERT_TRUE(Save(ctx, db, absent));  // no row has the key: inserted under it
  auto n = Count<Gadget>(ctx, db, "id = ?", {99});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);

  // A record that is nothing but its key.
  Tag t{"saved", 5};
  ASSERT_TRUE(Save(ctx, db, t));
  ASSERT_TRUE(Save(ctx, db, t));
  auto tags = Find<Tag>(ctx, db, "");
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, std::vector<Tag>{t});
}

TEST_P(CrudTest, UpdateColumnsWritesOnlyThoseColumns) {
  Gadget g = Make("mine", 4);
  g.CreatedAt = g.UpdatedAt = Time{std::chrono::seconds(1000)};
  ASSERT_TRUE(Insert(ctx, db, g));
  // Another writer's change to a column the update does not name stays.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE gadgets SET count = 9 WHERE id = ?", {g.ID}));
  auto n = UpdateColumns(ctx, db, "gadgets", static_cast<uint64_t>(g.ID), {{"name", "theirs"}, {"enabled", false}});
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 1);
  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Name, "theirs");
  EXPECT_FALSE((*got)->Enabled);
  EXPECT_EQ((*got)->Count, 9);
  EXPECT_EQ((*got)->CreatedAt, Time{std::chrono::seconds(1000)});
  EXPECT_GT((*got)->UpdatedAt, Time{std::chrono::seconds(1000)});
  // No row has the id: nothing matched, nothing inserted.
  n = UpdateColumns(ctx, db, "gadgets", 99, {{"name", "ghost"}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto all = Count<Gadget>(ctx, db, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
}

TEST_P(CrudTest, UpdateColumnsWhereChangesOnlyTheExpectedState) {
  Gadget g = Make("open", 1);
  ASSERT_TRUE(Insert(ctx, db, g));
  const auto id = static_cast<uint64_t>(g.ID);
  // Two racing state changes from the same expected state: one wins.
  auto first = UpdateColumnsWhere(ctx, db, "gadgets", id, {{"name", "acked"}}, "name = ?", {"open"});
  auto second = UpdateColumnsWhere(ctx, db, "gadgets", id, {{"name", "resolved"}}, "name = ?", {"open"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 0);
  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Name, "acked");
  // Without updated_at, and with nothing to write.
  auto plain = UpdateColumnsWhere(ctx, db, "gadgets", id, {{"count", 3}}, "", {}, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 1);
  EXPECT_FALSE(UpdateColumnsWhere(ctx, db, "gadgets", id, {}, "", {}, false));
}

TEST_P(CrudTest, UpdateChangedWritesWhatTheCopyChanged) {
  Gadget g = Make("read", 4);
  ASSERT_TRUE(Insert(ctx, db, g));
  const Gadget read = g;
  ASSERT_TRUE(db.Exec(ctx, "UPDATE gadgets SET count = 9 WHERE id = ?", {g.ID}));
  Gadget mine = read;
  mine.Name = "changed";
  EXPECT_EQ(ChangedColumns(read, mine).size(), 1u);
  auto n = UpdateChanged(ctx, db, read, mine);
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 1);
  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Name, "changed");
  EXPECT_EQ((*got)->Count, 9);  // the other writer's change stays
  EXPECT_EQ((*got)->UpdatedAt, mine.UpdatedAt);
  // A state condition that no longer holds, and a row gone: nothing written.
  Gadget again = mine;
  again.Name = "late";
  n = UpdateChanged(ctx, db, mine, again, "name = ?", {"read"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  ASSERT_TRUE(Delete<Gadget>(ctx, db, "id = ?", {g.ID}));
  n = UpdateChanged(ctx, db, mine, again);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto all = Count<Gadget>(ctx, db, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 0);
}


TEST_P(CrudTest, UpdateFieldsWritesTheNamedFieldsOfARecord) {
  Gadget g = Make("mine", 4);
  ASSERT_TRUE(Insert(ctx, db, g));
  ASSERT_TRUE(db.Exec(ctx, "UPDATE gadgets SET count = 9 WHERE id = ?", {g.ID}));
  g.Name = "renamed";  // the stale count 4 is not written back
  auto n = UpdateFields(ctx, db, g, {"name"});
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 1);
  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Name, "renamed");
  EXPECT_EQ((*got)->Count, 9);
  // On the state it expects only; a column the table lacks is an error.
  g.Name = "again";
  n = UpdateFields(ctx, db, g, {"name"}, "name = ?", {"mine"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_FALSE(UpdateFields(ctx, db, g, {"no_such_column"}));
  // Gone: nothing matched, nothing inserted.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM gadgets WHERE id = ?", {g.ID}));
  n = UpdateFields(ctx, db, g, {"name"});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto all = Count<Gadget>(ctx, db, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 0);
}


TEST_P(CrudTest, UpdateNeverInsertsARowDeletedMeanwhile) {
  Gadget g = Make("kept", 2);
  ASSERT_TRUE(Insert(ctx, db, g));
  g.Count = 5;
  ASSERT_TRUE(Update(ctx, db, g));
  auto got = First<Gadget>(ctx, db, "id = ?", {g.ID});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Count, 5);
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM gadgets WHERE id = ?", {g.ID}));
  auto st = Update(ctx, db, g);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrNoRows()));
  Gadget fresh = Make("fresh");
  EXPECT_FALSE(Update(ctx, db, fresh));  // no key: nothing to update
  auto n = Count<Gadget>(ctx, db, "");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
}

TEST_P(CrudTest, FindHonoursLimitOffsetAndOrder) {
  InsertAll({"a", "b", "c", "d"});
  struct Case {
    int64_t limit, offset;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, 0, {"a", "b", "c", "d"}},
      {2, 0, {"a", "b"}},
      {0, 1, {"b", "c", "d"}},
      {2, 1, {"b", "c"}},
      {10, -1, {"a", "b", "c", "d"}},
      {-1, 0, {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    auto got = Find<Gadget>(ctx, db, "", {}, {.order_by = "id", .limit = c.limit, .offset = c.offset});
    ASSERT_TRUE(got) << got.error()->Error();
    std::vector<std::string> names;
    for (const auto& g : *got) names.push_back(g.Name);
    EXPECT_EQ(names, c.want) << c.limit << "/" << c.offset;
  }
  auto desc = Find<Gadget>(ctx, db, "count >= ?", {3}, {.order_by = "count DESC"});
  ASSERT_TRUE(desc);
  ASSERT_EQ(desc->size(), 2u);
  EXPECT_EQ((*desc)[0].Name, "d");
}

// Each hands the rows of Find one by one; a refusal of the receiver ends
// the scan and comes back unchanged.
TEST_P(CrudTest, EachHandsOnTheRowsOfFindAndStopsWhenRefused) {
  InsertAll({"a", "b", "c", "d"});
  const Select sel{.order_by = "count DESC", .limit = 3};
  auto found = Find<Gadget>(ctx, db, "count >= ?", {2}, sel);
  ASSERT_TRUE(found);
  std::vector<Gadget> seen;
  auto st = Each<Gadget>(ctx, db, "count >= ?", {2}, sel, [&](Gadget&& g) -> Status {
    seen.push_back(std::move(g));
    return {};
  });
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(seen, *found);

  const Error stop = NewError("receiver is gone");
  int calls = 0;
  auto refused = Each<Gadget>(ctx, db, "", {}, {.order_by = "id"}, [&](Gadget&&) -> Status {
    ++calls;
    return Fail(stop);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), stop);
  EXPECT_EQ(calls, 1);
}

TEST_P(CrudTest, FirstPicksLowestKeyAndReportsNoneWithoutError) {
  InsertAll({"a", "b", "c"});
  auto first = First<Gadget>(ctx, db, "count > ?", {1});
  ASSERT_TRUE(first) << first.error()->Error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Name, "b");
  auto none = First<Gadget>(ctx, db, "name = ?", {"zzz"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto bad = First<Gadget>(ctx, db, "nope = ?", {1});
  EXPECT_FALSE(bad);
}

TEST_P(CrudTest, JoinsInFindAndCount) {
  InsertAll({"a", "b", "c"});
  for (Tag t : {Tag{"a", 1}, Tag{"c", 1}, Tag{"c", 2}}) ASSERT_TRUE(Insert(ctx, db, t));
  const Select join{.joins = "JOIN gadget_tags ON gadget_tags.gadget_name = gadgets.name", .order_by = "gadgets.id"};
  auto tagged = Find<Gadget>(ctx, db, "gadget_tags.tag_id = ?", {1}, join);
  ASSERT_TRUE(tagged) << tagged.error()->Error();
  ASSERT_EQ(tagged->size(), 2u);
  EXPECT_EQ((*tagged)[0].Name, "a");
  EXPECT_EQ((*tagged)[1].Name, "c");
  auto n = Count<Gadget>(ctx, db, "gadget_tags.gadget_name = ? AND gadgets.count > ?", {"c", 0}, join);
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 2);
  auto all = Count<Gadget>(ctx, db, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 3);
}

TEST_P(CrudTest, DeleteCountsRowsAndRefusesNoCondition) {
  InsertAll({"a", "b", "c"});
  auto n = Delete<Gadget>(ctx, db, "count >= ?", {2});
  ASSERT_TRUE(n) << n.error()->Error();
  EXPECT_EQ(*n, 2);
  auto none = Delete<Gadget>(ctx, db, "id = ?", {42});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(Delete<Gadget>(ctx, db, " "));
  EXPECT_EQ(vantri::testing::Must(Count<Gadget>(ctx, db, "")), 1);
}

TEST_P(CrudTest, UpsertInsertsThenUpdatesKeepingKeyAndCreationTime) {
  Gadget g = Make("up", 1);
  auto st = Upsert(ctx, db, g, {"name"});
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(g.ID, 1);
  const Time created = g.CreatedAt;
  Gadget other = Make("other");
  ASSERT_TRUE(Insert(ctx, db, other));

  Gadget again = Make("up", 5);
  again.CreatedAt = Time{std::chrono::seconds(1)};  // not overwritten by an upsert
  st = Upsert(ctx, db, again, {"name"});
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(again.ID, 1);  // the existing row's key
  auto got = First<Gadget>(ctx, db, "name = ?", {"up"});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Count, 5);
  EXPECT_EQ((*got)->CreatedAt, created);
  EXPECT_EQ(vantri::testing::Must(Count<Gadget>(ctx, db, "")), 2);

  // Only the named columns change.
  Gadget partial = Make("up", 9);
  partial.Price = 4.5;
  ASSERT_TRUE(Upsert(ctx, db, partial, {"name"}, {"price"}));
  got = First<Gadget>(ctx, db, "name = ?", {"up"});
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Count, 5);
  EXPECT_EQ((*got)->Price, 4.5);
}

TEST_P(CrudTest, InsertOrIgnoreSkipsDuplicates) {
  Tag t{"x", 1};
  ASSERT_TRUE(InsertOrIgnore(ctx, db, t));
  auto st = InsertOrIgnore(ctx, db, t);
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(vantri::testing::Must(Count<Tag>(ctx, db, "")), 1);
  EXPECT_FALSE(Insert(ctx, db, t));  // a plain insert fails on the key

  Gadget g = Make("once");
  ASSERT_TRUE(InsertOrIgnore(ctx, db, g));
  EXPECT_EQ(g.ID, 1);
  Gadget dup = Make("once");
  ASSERT_TRUE(InsertOrIgnore(ctx, db, dup));
  EXPECT_EQ(dup.ID, 0);  // nothing inserted, no key
  EXPECT_EQ(vantri::testing::Must(Count<Gadget>(ctx, db, "")), 1);
}

TEST_P(CrudTest, TableOverrideAndTransactions) {
  const auto archive = TableOf<Gadget>().WithName("gadgets_archive");
  ASSERT_TRUE(Migrate(ctx, db, archive));
  auto st = db.Transaction(ctx, [&](Tx& tx) -> Status {
    Gadget g = Make("archived");
    VT_CHECK(Insert(ctx, tx, g, archive));
    VT_TRY(auto n, Count<Gadget>(ctx, tx, "", {}, {}, archive));
    EXPECT_EQ(n, 1);
    return {};
  });
  ASSERT_TRUE(st) << st.error()->Error();
  auto got = Find<Gadget>(ctx, db, "", {}, {}, archive);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "archived");
  EXPECT_EQ(vantri::testing::Must(Count<Gadget>(ctx, db, "")), 0);
}

TEST_P(CrudTest, MappingErrorNamesTheColumn) {
  InsertAll({"not a number"});
  auto got = Find<Misread>(ctx, db, "");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error()->Error().find("gadgets.name"), std::string::npos) << got.error()->Error();
}

TEST_P(CrudTest, UpsertRightAfterItsUniqueIndexIsAdded) {
  ASSERT_TRUE(Migrate(ctx, db, CounterTable(false)));
  ASSERT_TRUE(Find<Counter>(ctx, db, "", {}, {}, CounterTable(false)));  // readers know the table now
  ASSERT_TRUE(Migrate(ctx, db, CounterTable(true)));
  const auto keyed = CounterTable(true);
  Counter c{0, "a", 1};
  auto st = Upsert(ctx, db, c, {"name"}, {}, keyed);
  ASSERT_TRUE(st) << st.error()->Error();
  Counter again{0, "a", 2};
  st = Upsert(ctx, db, again, {"name"}, {}, keyed);
  ASSERT_TRUE(st) << st.error()->Error();
  EXPECT_EQ(again.ID, c.ID);
  auto all = Find<Counter>(ctx, db, "", {}, {}, keyed);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Hits, 2);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CrudTest, ::testing::ValuesIn(vantri::testing::AllDialects()),
                         vantri::testing::DialectParamName);

// The text of a select, pinned per dialect and per part.
TEST(SelectSQLTest, TextPerDialectAndPart) {
  struct Case {
    Dialect d;
    std::string where;
    Select select;
    bool first;
    std::string want;
  };
  const std::string pg_cols = "\"gadget_tags\".\"gadget_name\", \"gadget_tags\".\"tag_id\"";
  const std::string my_cols = "`gadget_tags`.`gadget_name`, `gadget_tags`.`tag_id`";
  const Case cases[] = {
      {Dialect::Postgres, "", {}, false, "SELECT " + pg_cols + " FROM \"gadget_tags\""},
      {Dialect::SQLite, "  ", {}, false, "SELECT " + pg_cols + " FROM \"gadget_tags\""},
      {Dialect::Postgres, "tag_id = ?", {}, true,
       "SELECT " + pg_cols + " FROM \"gadget_tags\" WHERE (tag_id = ?) ORDER BY \"gadget_tags\".\"gadget_name\", "
       "\"gadget_tags\".\"tag_id\" LIMIT ?"},
      {Dialect::MySQL, "tag_id = ?", {}, true,
       "SELECT " + my_cols + " FROM `gadget_tags` WHERE (tag_id = ?) ORDER BY `gadget_tags`.`gadget_name`, "
       "`gadget_tags`.`tag_id` LIMIT ?"},
      {Dialect::SQLite, "g.id = ?", {.joins = "JOIN gadgets g ON g.name = gadget_name", .order_by = "tag_id DESC"},
       true,
       "SELECT " + pg_cols + " FROM \"gadget_tags\" JOIN gadgets g ON g.name = gadget_name WHERE (g.id = ?) "
       "ORDER BY tag_id DESC LIMIT ?"},
      {Dialect::SQLite, "", {.limit = 5, .offset = 10}, false,
       "SELECT " + pg_cols + " FROM \"gadget_tags\" LIMIT ? OFFSET ?"},
      {Dialect::SQLite, "", {.offset = 10}, false, "SELECT " + pg_cols + " FROM \"gadget_tags\" LIMIT -1 OFFSET ?"},
      {Dialect::MySQL, "", {.offset = 10}, false,
       "SELECT " + my_cols + " FROM `gadget_tags` LIMIT 18446744073709551615 OFFSET ?"},
      {Dialect::Postgres, "", {.offset = 10}, false, "SELECT " + pg_cols + " FROM \"gadget_tags\" OFFSET ?"},
  };
  for (const auto& c : cases) {
    auto [sql, args] = detail::SelectSQL(c.d, detail::View(TableOf<Tag>()), c.where, {7}, c.select, c.first);
    EXPECT_EQ(sql, c.want);
    EXPECT_EQ(std::get<int64_t>(args.at(0).value()), 7);
  }
  // A dotted name is quoted part by part.
  auto [sql, args] = detail::SelectSQL(Dialect::Postgres, detail::View(TableOf<Tag>().WithName("my.tags")), "", {},
                                       {}, false);
  EXPECT_EQ(sql, "SELECT " + std::string("\"my\".\"tags\".\"gadget_name\", \"my\".\"tags\".\"tag_id\"") +
                     " FROM \"my\".\"tags\"");
  EXPECT_TRUE(args.empty());
}

}  // namespace
}  // namespace vantri::db
