/*
 * Exercises the data source, table, column and permission catalogue repositories against a live
 * database handle taken from RepositoryTest. The four repositories share that handle, so a row
 * written through one is visible to the others. The Add helpers insert parents before children:
 * the ID that comes back from a source goes into its tables, and a table's ID into its columns.
 * Some tests break this chain on purpose with a column whose table does not exist, and lookups
 * that join the two must then leave it out.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/repository/repository.h"
#include "platform/repository/repository_testing.h"

namespace vantri::repository {
namespace {

class CatalogRepositoryTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here. Without the check the factories below would run on a database that was not
    // set up.
    if (IsSkipped() || HasFatalFailure()) return;
    sources = NewDataSourceRepository(db);
    tables = NewTableSchemaRepository(db);
    columns = NewColumnSchemaRepository(db);
    catalog = NewPermissionCatalogRepository(db);
  }

  // Create takes the record by reference and fills in its ID, which is why the local copy is
  // returned. EXPECT is used because ASSERT needs a void function; after a failure the test goes
  // on with the record as it is.
  model::DataSource AddSource(std::string name) {
    model::DataSource s;
    s.Name = std::move(name);
    s.Type = "postgres";
    s.ConnectionConfig = R"({"host":"db","port":5432})";
    auto st = sources->Create(ctx, s);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return s;
  }
  // A description left out stays an empty optional, which the search test relies on to have rows
  // with no text there.
  model::TableSchema AddTable(uint64_t source, std::string name, std::optional<std::string> description = {}) {
    model::TableSchema t;
    t.DataSourceID = source;
    t.TableName = std::move(name);
    t.Description = std::move(description);
    auto st = tables->Create(ctx, t);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return t;
  }
  // The table ID is not checked here. Tests pass an ID that no table has to make an orphan column,
  // and the insert is expected to succeed.
  model::ColumnSchema AddColumn(uint64_t table, std::string name, std::optional<std::string> description = {},
                                std::optional<std::string> synonyms = {}) {
    model::ColumnSchema c;
    c.TableSchemaID = table;
    c.ColumnName = std::move(name);
    c.DataType = "text";
    c.Description = std::move(description);
    c.Synonyms = std::move(synonyms);
    auto st = columns->Create(ctx, c);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return c;
  }

  std::shared_ptr<dataSourceRepositoryImpl> sources;
  std::shared_ptr<tableSchemaRepositoryImpl> tables;
  std::shared_ptr<columnSchemaRepositoryImpl> columns;
  std::shared_ptr<permissionCatalogRepositoryImpl> catalog;
};

// Sorting makes the comparison independent of the order rows come back in. Expected lists must be
// written in byte order, where capitals come first: "Customer_Orders" stands before "items".
template <class T>
std::vector<std::string> Names(const std::vector<T>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    // The choice is made at compile time because the row types have different name members; a
    // plain if would not compile for either of them.
    if constexpr (std::is_same_v<T, model::TableSchema>) {
      out.push_back(r.TableName);
    } else {
      out.push_back(r.ColumnName);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(CatalogRepositoryTest, DataSourcesByIdAndName) {
  auto s = AddSource("demo");
  AddSource("other");
  RT_ASSERT_OK_AND_ASSIGN(auto by_name, sources->GetByName(ctx, "demo"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, s.ID);
  // Both sides are parsed so that a database that stores JSON with other spacing or key order
  // still compares equal.
  EXPECT_EQ(Json::parse(by_name->ConnectionConfig), Json::parse(s.ConnectionConfig));
  // Lookup by name respects letter case, unlike Search further down.
  RT_ASSERT_OK_AND_ASSIGN(auto missing, sources->GetByName(ctx, "Demo"));
  EXPECT_FALSE(missing);

  s.Type = "mysql";
  RT_ASSERT_OK(sources->Update(ctx, s));
  RT_ASSERT_OK_AND_ASSIGN(auto by_id, sources->GetByID(ctx, s.ID));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Type, "mysql");
  // An update must leave the creation time as Create put it into the record, so the stored
  // precision has to match the one in memory.
  EXPECT_EQ(by_id->CreatedAt, s.CreatedAt);

  auto dup = s;
  // With the ID cleared, the repeated name is what must make Create fail, not a repeated primary
  // key.
  dup.ID = 0;
  EXPECT_FALSE(sources->Create(ctx, dup));
  RT_ASSERT_OK(sources->Delete(ctx, s.ID));
  // Deleting a row that is already gone succeeds, so callers may repeat a delete.
  RT_ASSERT_OK(sources->Delete(ctx, s.ID));
  RT_ASSERT_OK_AND_ASSIGN(auto all, sources->GetAll(ctx));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name, "other");
}

// Both sources have a table "orders", which makes the bare name ambiguous and shows which lookups
// take the source or table ID into account.
TEST_P(CatalogRepositoryTest, TableAndColumnLookups) {
  auto s1 = AddSource("one");
  auto s2 = AddSource("two");
  auto orders1 = AddTable(s1.ID, "orders");
  auto orders2 = AddTable(s2.ID, "orders");
  auto items = AddTable(s2.ID, "items");
  AddColumn(orders1.ID, "id");
  auto amount2 = AddColumn(orders2.ID, "amount");
  AddColumn(items.ID, "amount");

  RT_ASSERT_OK_AND_ASSIGN(auto first, tables->GetByName(ctx, "orders"));
  ASSERT_TRUE(first);
  // Of two tables with one name, the one created first is expected.
  EXPECT_EQ(first->ID, orders1.ID);
  RT_ASSERT_OK_AND_ASSIGN(auto in_s2, tables->GetByNameAndDataSourceID(ctx, s2.ID, "orders"));
  ASSERT_TRUE(in_s2);
  EXPECT_EQ(in_s2->ID, orders2.ID);
  RT_ASSERT_OK_AND_ASSIGN(auto none, tables->GetByNameAndDataSourceID(ctx, s1.ID, "items"));
  EXPECT_FALSE(none);
  RT_ASSERT_OK_AND_ASSIGN(auto of_s2, tables->GetByDataSourceID(ctx, s2.ID));
  EXPECT_EQ(Names(of_s2), (std::vector<std::string>{"items", "orders"}));
  RT_ASSERT_OK_AND_ASSIGN(auto all_tables, tables->GetAll(ctx));
  EXPECT_EQ(all_tables.size(), 3u);

  // The table name comes first, then the column. The first "orders" has just "id", so the match
  // must come from the second; resolving the name to one table beforehand would find nothing.
  RT_ASSERT_OK_AND_ASSIGN(auto joined, columns->GetByNameAndTableName(ctx, "orders", "amount"));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->ID, amount2.ID);
  EXPECT_EQ(joined->TableSchemaID, orders2.ID);
  RT_ASSERT_OK_AND_ASSIGN(auto by_table_id, columns->GetByNameAndTableSchemaID(ctx, items.ID, "amount"));
  ASSERT_TRUE(by_table_id);
  EXPECT_EQ(by_table_id->TableSchemaID, items.ID);
  RT_ASSERT_OK_AND_ASSIGN(auto missing, columns->GetByNameAndTableName(ctx, "items", "id"));
  EXPECT_FALSE(missing);
  RT_ASSERT_OK_AND_ASSIGN(auto of_orders1, columns->GetByTableSchemaID(ctx, orders1.ID));
  EXPECT_EQ(Names(of_orders1), (std::vector<std::string>{"id"}));

  amount2.IsNullable = true;
  amount2.Description = "order total";
  RT_ASSERT_OK(columns->Update(ctx, amount2));
  RT_ASSERT_OK_AND_ASSIGN(auto saved, columns->GetByID(ctx, amount2.ID));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->IsNullable);
  EXPECT_EQ(saved->Description, "order total");
  RT_ASSERT_OK(columns->Delete(ctx, amount2.ID));
  RT_ASSERT_OK_AND_ASSIGN(auto all_columns, columns->GetAll(ctx));
  // Three columns were added and one deleted, which leaves "id" of the first orders table and
  // "amount" of items.
  EXPECT_EQ(all_columns.size(), 2u);

  // A table's in-memory members are not stored.
  orders1.Schema = "public";
  orders1.SelectionLogic = "for sales";
  RT_ASSERT_OK(tables->Update(ctx, orders1));
  RT_ASSERT_OK_AND_ASSIGN(auto back, tables->GetByID(ctx, orders1.ID));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Schema);
  EXPECT_EQ(back->SelectionLogic, "for sales");
  // The items table still has its "amount" column here, and that must not hold back the delete.
  RT_ASSERT_OK(tables->Delete(ctx, items.ID));
  RT_ASSERT_OK_AND_ASSIGN(auto gone, tables->GetByID(ctx, items.ID));
  EXPECT_FALSE(gone);
}

// Each expected hit matches through a different text: table name, table description, column name,
// column description and synonyms. The columns "id" and "sku" match through none of them.
TEST_P(CatalogRepositoryTest, SearchMatchesInAnyLetterCase) {
  auto s = AddSource("demo");
  auto orders = AddTable(s.ID, "Customer_Orders");
  auto items = AddTable(s.ID, "items", "what a CUSTOMER bought");
  auto plain = AddTable(s.ID, "plain");
  AddColumn(orders.ID, "id");
  AddColumn(plain.ID, "customer_id");
  AddColumn(items.ID, "buyer", "the Customer");
  AddColumn(items.ID, "client", std::nullopt, "cliente, CUSTOMER");
  AddColumn(items.ID, "sku");
  // A column whose table row is gone is not found.
  auto orphan = AddColumn(plain.ID + 100, "customer_name");

  RT_ASSERT_OK_AND_ASSIGN(auto got, tables->Search(ctx, "customer"));
  EXPECT_EQ(Names(got.Tables), (std::vector<std::string>{"Customer_Orders", "items"}));
  EXPECT_EQ(Names(got.Columns), (std::vector<std::string>{"buyer", "client", "customer_id"}));

  RT_ASSERT_OK_AND_ASSIGN(auto none, tables->Search(ctx, "nothing"));
  EXPECT_TRUE(none.Tables.empty());
  EXPECT_TRUE(none.Columns.empty());

  // Empty keywords match every row whose text is not NULL.
  RT_ASSERT_OK_AND_ASSIGN(auto all, tables->Search(ctx, ""));
  // Two of the three tables have no description and still count, since their names match. Six
  // columns were inserted; the orphan drops out, leaving five.
  EXPECT_EQ(all.Tables.size(), 3u);
  EXPECT_EQ(all.Columns.size(), 5u);

  // "_" is a wildcard.
  RT_ASSERT_OK_AND_ASSIGN(auto wild, tables->Search(ctx, "i_e"));
  // No text holds a literal "i_e", so the hit on "items" comes from "_" standing for the "t".
  EXPECT_EQ(Names(wild.Tables), (std::vector<std::string>{"items"}));
  (void)orphan;
}

TEST_P(CatalogRepositoryTest, SearchFailuresNameTheList) {
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  // With the context cancelled up front, the first query fails, and the prefix shows that tables
  // are searched before columns.
  auto r = tables->Search(cancelled, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->Error(), "failed to search tables: context canceled");
}

// The result is ordered by table name with sorted columns inside each entry. Tables that share a
// name stay separate entries.
TEST_P(CatalogRepositoryTest, PermissionCatalogueListsTablesWithSortedColumns) {
  RT_ASSERT_OK_AND_ASSIGN(auto empty, catalog->ListTablesWithColumns(ctx));
  EXPECT_TRUE(empty.empty());

  auto s1 = AddSource("one");
  auto s2 = AddSource("two");
  auto orders = AddTable(s1.ID, "orders");
  AddColumn(orders.ID, "id");
  AddColumn(orders.ID, "amount");
  auto accounts = AddTable(s1.ID, "accounts");
  AddColumn(accounts.ID, "name");
  // A table without columns must still be listed, which a plain inner join would not do.
  AddTable(s2.ID, "bare");
  auto orders2 = AddTable(s2.ID, "orders");
  AddColumn(orders2.ID, "total");
  // The sum plus 100 lies above the ID of the last table created, so no table owns this column.
  AddColumn(orders2.ID + accounts.ID + 100, "orphan");

  RT_ASSERT_OK_AND_ASSIGN(auto got, catalog->ListTablesWithColumns(ctx));
  // Grouping by name instead of ID would merge the two "orders" tables and give three entries.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].TableName, "accounts");
  EXPECT_EQ(got[0].Columns, (std::vector<std::string>{"name"}));
  EXPECT_EQ(got[1].TableName, "bare");
  EXPECT_TRUE(got[1].Columns.empty());
  EXPECT_EQ(got[2].TableName, "orders");
  EXPECT_EQ(got[2].Columns, (std::vector<std::string>{"amount", "id"}));
  EXPECT_EQ(got[3].TableName, "orders");
  EXPECT_EQ(got[3].Columns, (std::vector<std::string>{"total"}));

  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto failed = catalog->ListTablesWithColumns(cancelled);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()->Error(), "failed to list table schemas: context canceled");
}

// The parameterised tests above run only through this instantiation, which supplies their
// parameters.
VT_INSTANTIATE_DIALECTS(CatalogRepositoryTest);

}  // namespace
}  // namespace vantri::repository
