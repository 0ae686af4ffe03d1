/*
 * Checks the demonstration data source end to end: the calendar arithmetic behind its order dates,
 * the SQLite file it builds, and the platform rows that register and catalogue that file. The
 * fixture moves the process into a temporary folder, because the demo file lives at a relative
 * path, and gives each test a fresh SQLite platform database and an in-memory log. Most tests call
 * EnsureDemoDataSource() once or twice and then read the outcome back from the database and from
 * the log records. The log texts and their attributes are therefore part of what is checked.
 * SetUp() has to finish before platform() or the query helpers can be used.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/config/testenv.h"
#include "platform/db/crud.h"
#include "platform/model/model.h"
#include "products/ostrel/server/bootstrap.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;

// Sets TZ for a scope.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv(), since the pointer from getenv() may not
  // outlive a change to the variable. tzset() then makes the C library take up the new zone. The
  // environment belongs to the whole process, so code on other threads would see the change too.
  explicit ScopedTZ(const char* tz) {
    if (const char* v = std::getenv("TZ")) previous_ = v;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (previous_)
      ::setenv("TZ", previous_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which the destructor restores with unsetenv(); a variable
  // set to an empty string is kept as an empty string instead.
  std::optional<std::string> previous_;
};

// Uses EXPECT rather than ASSERT because the fatal form can only return from a void function. A
// text that does not parse marks the test as failed and yields a zero Time, so the caller still
// has a value to go on with.
Time At(const char* rfc3339) {
  auto t = text::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : Time{};
}

TEST(DemoCalendarTest, StepsBackOnTheLocalCalendar) {
  struct Case {
    // POSIX form, where the sign is the offset to add to reach UTC: "CST-8" is eight hours ahead
    // of UTC, not behind.
    const char* tz;
    const char* now;
    int months, days;
    const char* want;
  };
  // Months are stepped first and an impossible day then runs on into the next month. 31 March less
  // one month is 31 February: with 28 days in February 2026 that is 3 March, with 29 in 2024 it is
  // 2 March. The quarter second in the fourth case shows that fractions survive the step.
  const std::vector<Case> cases = {
      {"UTC0", "2026-03-31T10:00:00Z", 2, 0, "2026-01-31T10:00:00Z"},
      {"UTC0", "2026-03-31T10:00:00Z", 1, 0, "2026-03-03T10:00:00Z"},  // 31 February rolls over
      {"UTC0", "2024-03-31T10:00:00Z", 1, 0, "2024-03-02T10:00:00Z"},  // leap year
      {"UTC0", "2026-03-05T10:00:00.25Z", 0, 10, "2026-02-23T10:00:00.25Z"},
      {"UTC0", "2026-01-02T00:00:00Z", 0, 3, "2025-12-30T00:00:00Z"},
      // 2026-04-01 04:00 in UTC+8: one month back is 1 March there, not 3 March.
      {"CST-8", "2026-03-31T20:00:00Z", 1, 0, "2026-02-28T20:00:00Z"},
  };
  for (const auto& tc : cases) {
    // Lives for one pass of the loop, so the zone is put back before the next case sets its own.
    ScopedTZ tz(tc.tz);
    EXPECT_EQ(text::FormatRFC3339(demoCalendarBack(At(tc.now), tc.months, tc.days)), tc.want)
        << tc.tz << " " << tc.now << " -" << tc.months << "m -" << tc.days << "d";
  }
}

// A temp working folder with the platform tables, for the demonstration
// file at its relative path.
class DemoTest : public ::testing::Test {
 protected:
  // The old working folder is saved before the move, as TearDown() returns to it. The platform
  // tables must exist before a test starts, because the tests insert, query or index them
  // directly.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    previous_cwd = fs::current_path();
    fs::current_path(dir.path());
    auto t = testing::TempSQLite();
    ASSERT_TRUE(t);
    tdb.emplace(std::move(*t));
    ASSERT_TRUE(AutoMigrate(ctx, platform()));
    cfg.Security.SecretKey = "demo-test-secret-key-0123456789";
  }
  // Runs before the members are destroyed, so the process has already left the temporary folder
  // when dir goes away.
  void TearDown() override { fs::current_path(previous_cwd); }

  const db::Database& platform() const { return tdb->db(); }
  // Returns the first record with exactly this message, or null. The pointer leads into the
  // records member, which the next call replaces, so read what you need from one result before
  // calling Find() again.
  const log::Record* Find(std::string_view message) {
    records = sink->Records();
    for (const auto& r : records)
      if (r.message == message) return &r;
    return nullptr;
  }
  // Works on its own copy or view of the sink's records and leaves the records member alone, so a
  // pointer from Find() stays valid across this call.
  size_t CountLogged(std::string_view message) {
    size_t n = 0;
    for (const auto& r : sink->Records()) n += r.message == message;
    return n;
  }
  static std::string Attr(const log::Record& r, std::string_view key) {
    for (const auto& a : r.attrs)
      if (a.key == key) return log::FormatValue(a.value);
    return "<missing>";
  }
  // Looks up by name and returns each match, so a second registration shows up as a size of 2
  // instead of being hidden. A failed query fails the test and gives an empty list.
  std::vector<model::DataSource> Demo() {
    auto rows = db::Find<model::DataSource>(ctx, platform(), "name = ?", {kDemoDataSourceName});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<model::DataSource>{};
  }
  // The order by table name is what lets the tests use fixed positions: customers at 0, orders at
  // 1, products at 2.
  std::vector<model::TableSchema> Catalogue(uint64_t id) {
    auto rows = db::Find<model::TableSchema>(ctx, platform(), "data_source_id = ?", {id}, {.order_by = "table_name"});
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<model::TableSchema>{};
  }
  // Reads the first column of the first row. A failed query gives -1, a value no COUNT(*) can
  // return, so it cannot pass for an expected 0.
  int64_t Count(std::string_view sql, const db::Args& args = {}) {
    auto row = platform().QueryRow(ctx, sql, args);
    EXPECT_TRUE(row) << sql;
    return row ? *db::ToInt((*row)[0]) : -1;
  }

  config::testing::TempDir dir;
  fs::path previous_cwd;
  ctx::Context ctx = ctx::Background();
  std::optional<testing::TestDB> tdb;
  // Declared before logger, which is initialised from it; the test keeps this handle to read what
  // the code under test logged.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};
  config::Config cfg;
  std::vector<log::Record> records;
};

TEST_F(DemoTest, FileHoldsTheSalesRowsWithDatesBeforeNow) {
  ScopedTZ tz("CST-8");
  const std::string path = "sub/demo.db";
  // The moment is 04:00 on 1 April in the UTC+8 zone set above, so a calendar step taken in UTC
  // would give different dates.
  ASSERT_TRUE(createDemoDataFileAt(path, At("2026-03-31T20:00:00.5Z"), logger));
  {
    // Rebuilt from scratch: rows added since are gone.
    auto d = db::Database::Open(path);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Exec(ctx, "INSERT INTO orders (order_id, customer_id, product_id, quantity, price, sales_amount) "
                             "VALUES (6, 1, 1, 1, 1, 1)"));
  }
  ASSERT_TRUE(createDemoDataFileAt(path, At("2026-03-31T20:00:00.5Z"), logger));
  auto d = db::Database::Open(path);
  ASSERT_TRUE(d);
  auto orders = d->Query(ctx, "SELECT order_id, customer_id, order_date, product_id, quantity, price, sales_amount "
                              "FROM orders ORDER BY order_id");
  ASSERT_TRUE(orders) << ErrorText(orders.error());
  ASSERT_EQ(orders->size(), 5u);
  // Orders 1 and 2 lie two months and one month back on the local calendar: 1 April 04:00 becomes
  // 1 February and 1 March 04:00, which in UTC is 20:00 on 31 January and 28 February. The others
  // are ten days, three days and no time back.
  const std::vector<std::string> dates = {"2026-01-31 20:00:00.5+00:00", "2026-02-28 20:00:00.5+00:00",
                                          "2026-03-21 20:00:00.5+00:00", "2026-03-28 20:00:00.5+00:00",
                                          "2026-03-31 20:00:00.5+00:00"};
  // The date is left out here, as it is compared on its own. Each amount is quantity times price,
  // for example 15 × 99.5 = 1492.5, and the five add up to the 6470.5 checked below.
  const std::vector<std::vector<std::string>> want = {
      {"1", "1", "1", "10", "99.5", "995"},  {"2", "2", "2", "5", "199", "995"},
      {"3", "1", "1", "20", "99.5", "1990"}, {"4", "3", "3", "2", "499", "998"},
      {"5", "2", "1", "15", "99.5", "1492.5"}};
  for (size_t i = 0; i < 5; ++i) {
    const auto& r = (*orders)[i];
    EXPECT_EQ(r.Text(2), dates[i]) << "order " << i + 1;
    const std::vector<std::string> got = {
        std::string(r.Text(0)), std::string(r.Text(1)), std::string(r.Text(3)),
        std::string(r.Text(4)), text::FormatFloat(*db::ToReal(r[5])), text::FormatFloat(*db::ToReal(r[6]))};
    EXPECT_EQ(got, want[i]) << "order " << i + 1;
  }
  auto sum = d->QueryRow(ctx, "SELECT SUM(sales_amount) FROM orders");
  ASSERT_TRUE(sum);
  EXPECT_DOUBLE_EQ(vantri::testing::Must(db::ToReal((*sum)[0])), 6470.5);

  auto customers = d->Query(ctx, "SELECT customer_id, customer_name, email, city FROM customers ORDER BY customer_id");
  ASSERT_TRUE(customers);
  ASSERT_EQ(customers->size(), 3u);
  // Sets drop duplicates, so a size of 3 shows that the three names and the three addresses all
  // differ without fixing their text.
  std::set<std::string> names, emails;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*customers)[i].Text(3), (std::vector<std::string>{"上海", "北京", "广州"}[i]));
    names.emplace((*customers)[i].Text(1));
    emails.emplace((*customers)[i].Text(2));
    EXPECT_TRUE((*customers)[i].Text(2).ends_with("@example.com"));
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(emails.size(), 3u);

  auto products = d->Query(ctx, "SELECT product_id, product_name, category FROM products ORDER BY product_id");
  ASSERT_TRUE(products);
  ASSERT_EQ(products->size(), 3u);
  EXPECT_EQ((*products)[0].Text(1), "智能手表");
  EXPECT_EQ((*products)[1].Text(1), "蓝牙耳机");
  EXPECT_EQ((*products)[2].Text(1), "办公椅");
  EXPECT_EQ((*products)[2].Text(2), "家具");
  const auto* created = Find("Demo data source created");
  ASSERT_TRUE(created);
  EXPECT_EQ(Attr(*created, "path"), path);
}

TEST_F(DemoTest, TwoStartsLeaveOneSourceAndOneCatalogue) {
  ASSERT_TRUE(EnsureDemoDataSource(ctx, platform(), cfg, logger));
  ASSERT_TRUE(Find("Demo data source registered"));
  ASSERT_TRUE(EnsureDemoDataSource(ctx, platform(), cfg, logger));
  ASSERT_TRUE(Find("Demo data source already exists"));

  auto demo = Demo();
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(demo[0].Type, "SQLITE");
  EXPECT_EQ(demo[0].ConnectionConfig,
            R"({"host":"local","port":0,"user":"","password":"","database":"./data/ostrel_demo_datasource.db",)"
            R"("description":"OSTREL 演示数据源：内置销售示例表（SQLite）","active":true})");
  const auto tables = Catalogue(demo[0].ID);
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].TableName, "customers");
  EXPECT_EQ(tables[1].TableName, "orders");
  EXPECT_EQ(tables[2].TableName, "products");
  // Counts over the whole table, without a source filter, so rows left by a second import would
  // show. The 14 columns are 7 of orders, 4 of customers and 3 of products.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_schemas"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM column_schemas"), 14);

  // The semantics are written over the imported catalogue.
  EXPECT_EQ(tables[1].SelectionLogic, demoTableSemantics().at("orders").SelectionLogic);
  EXPECT_EQ(tables[0].Description, "客户表：客户主数据；演示库的区域/地区维度在本表 city 列");
  auto city = db::First<model::ColumnSchema>(ctx, platform(), "table_schema_id = ? AND column_name = ?",
                                             {tables[0].ID, "city"});
  // Two checks in one: the query has to succeed, and it has to find a row.
  ASSERT_TRUE(city && *city);
  EXPECT_EQ((*city)->Synonyms, "区域 地区 城市 region");
  EXPECT_EQ((*city)->Description, "客户所在城市（演示库的区域/地区维度列）");
  auto date = db::First<model::ColumnSchema>(ctx, platform(), "table_schema_id = ? AND column_name = ?",
                                             {tables[1].ID, "order_date"});
  ASSERT_TRUE(date && *date);
  EXPECT_EQ((*date)->Synonyms, "订单时间 下单时间");
  const auto* done = Find("演示库语义描述回填完成（O-103 资产层修复）");
  ASSERT_TRUE(done);
  EXPECT_EQ(Attr(*done, "tables"), "3");
  EXPECT_EQ(Attr(*done, "total"), "3");
  EXPECT_TRUE(Find("Demo metadata imported"));
}

TEST_F(DemoTest, ColumnsWithoutADefaultAreCataloguedWithEmptyText) {
  ASSERT_TRUE(EnsureDemoDataSource(ctx, platform(), cfg, logger));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM column_schemas"), 14);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM column_schemas WHERE default_value IS NULL"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM column_schemas WHERE default_value = ''"), 14);
}

TEST_F(DemoTest, AnEditedRecordIsKeptAndCataloguedThroughItsSettings) {
  {
    auto other = db::Database::Open("elsewhere/other.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->Exec(ctx, "CREATE TABLE widgets (id integer PRIMARY KEY, label text)"));
  }
  model::DataSource edited;
  edited.Name = kDemoDataSourceName;
  edited.Type = "SQLITE";
  edited.ConnectionConfig = R"({"host":"local","port":0,"user":"","password":"","database":"elsewhere/other.db",)"
                            R"("description":"edited","active":true})";
  // The insert is relied on to write the new key back into edited, since edited.ID is compared and
  // used for the catalogue lookup below.
  ASSERT_TRUE(db::Insert(ctx, platform(), edited));

  ASSERT_TRUE(EnsureDemoDataSource(ctx, platform(), cfg, logger));
  auto demo = Demo();
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_EQ(demo[0].ID, edited.ID);
  EXPECT_EQ(demo[0].ConnectionConfig, edited.ConnectionConfig);
  const auto tables = Catalogue(edited.ID);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].TableName, "widgets");
  // The demonstration file is still rebuilt.
  EXPECT_TRUE(fs::exists(kDemoDataFile));
  // The edited source holds only widgets, so the backfill misses customers, orders and products,
  // logs one skip for each, and still finishes with a count of 0.
  EXPECT_EQ(CountLogged("演示语义层回填跳过缺失表"), 3u);
  const auto* done = Find("演示库语义描述回填完成（O-103 资产层修复）");
  ASSERT_TRUE(done);
  EXPECT_EQ(Attr(*done, "tables"), "0");
}

// The index expression works out as 0 - 9223372036854775807 - 1, the smallest 64-bit integer. Its
// absolute value does not fit in 64 bits, so SQLite's abs() raises an integer overflow. Creating
// the index succeeds because table_schemas is still empty; the error comes with the first inserted
// row.
TEST_F(DemoTest, FailedImportLeavesTheSourceWithAnEmptyCatalogue) {
  // Every new catalogue row fails: its index entry cannot be computed.
  ASSERT_TRUE(platform().Exec(
      ctx, "CREATE INDEX refuse_tables ON table_schemas (abs(data_source_id * 0 - 9223372036854775807 - 1))"));
  ASSERT_TRUE(EnsureDemoDataSource(ctx, platform(), cfg, logger));
  const auto* failed = Find("Failed to import demo metadata (will retry on demand)");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, log::Level::Warn);
  EXPECT_NE(Attr(*failed, "error").find("overflow"), std::string::npos) << Attr(*failed, "error");
  auto demo = Demo();
  ASSERT_EQ(demo.size(), 1u);
  EXPECT_TRUE(Catalogue(demo[0].ID).empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM column_schemas"), 0);
  EXPECT_FALSE(Find("演示库语义描述回填完成（O-103 资产层修复）"));
}

TEST_F(DemoTest, AFileThatCannotBeDeletedStopsTheStart) {
  // The inner folder keeps the one at the demo path from being empty; an empty folder could be
  // removed like a file.
  fs::create_directories(fs::path(kDemoDataFile) / "held");
  auto st = EnsureDemoDataSource(ctx, platform(), cfg, logger);
  ASSERT_FALSE(st);
  EXPECT_NE(ErrorText(st.error()).find("ostrel_demo_datasource.db"), std::string::npos) << ErrorText(st.error());
  EXPECT_TRUE(Demo().empty());
}

// Only a demo file of ours is removed: another database at the path stops
// the start and stays as it was.
TEST_F(DemoTest, AnotherDatabaseAtTheDemoPathStopsTheStartAndIsKept) {
  {
    auto user = db::Database::Open(std::string("sqlite://") + kDemoDataFile);
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT)"));
    ASSERT_TRUE(user->Exec(ctx, "INSERT INTO orders VALUES (1, 'kept')"));
  }
  // Compares raw bytes, so even a write that left the table's row intact would be noticed. The
  // check that the first read is not empty matters, because two failed reads would also be equal.
  auto read = [] {
    std::ifstream in(kDemoDataFile, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  };
  const std::string before = read();
  ASSERT_FALSE(before.empty());
  auto st = EnsureDemoDataSource(ctx, platform(), cfg, logger);
  ASSERT_FALSE(st);
  EXPECT_NE(ErrorText(st.error()).find("ostrel_demo_datasource.db"), std::string::npos) << ErrorText(st.error());
  EXPECT_EQ(read(), before);
  EXPECT_TRUE(Demo().empty());
}

// A demo file written before files were marked as ours is still rebuilt.
TEST_F(DemoTest, AnUnmarkedDemoFileOfOursIsRebuilt) {
  ASSERT_TRUE(CreateDemoDataFile(logger));
  {
    auto old = db::Database::Open(std::string("sqlite://") + kDemoDataFile);
    ASSERT_TRUE(old);
    // Zero is SQLite's default for this header field, so the file now looks like one that was
    // never marked.
    ASSERT_TRUE(old->Exec(ctx, "PRAGMA application_id = 0"));
  }
  auto st = EnsureDemoDataSource(ctx, platform(), cfg, logger);
  EXPECT_TRUE(st) << ErrorText(st.error());
}

TEST_F(DemoTest, MissingCatalogueRowsAreSkippedAndLogged) {
  ASSERT_TRUE(EnsureDemoDataSource(ctx, platform(), cfg, logger));
  auto demo = Demo();
  ASSERT_EQ(demo.size(), 1u);
  ASSERT_TRUE(platform().Exec(ctx, "DELETE FROM table_schemas WHERE table_name = 'products'"));
  // Wipes the texts written by the first start; otherwise the last count could be met by old
  // descriptions. The log is cleared for the same reason.
  ASSERT_TRUE(platform().Exec(ctx, "UPDATE table_schemas SET description = NULL"));
  sink->Clear();
  enrichDemoSemanticMetadata(ctx, platform(), static_cast<int64_t>(demo[0].ID), logger);
  const auto* skipped = Find("演示语义层回填跳过缺失表");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(Attr(*skipped, "table"), "products");
  EXPECT_EQ(CountLogged("演示语义层回填跳过缺失表"), 1u);
  const auto* done = Find("演示库语义描述回填完成（O-103 资产层修复）");
  ASSERT_TRUE(done);
  EXPECT_EQ(Attr(*done, "tables"), "2");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM table_schemas WHERE description IS NOT NULL"), 2);
}

// The fixture's helpers read its SQLite platform database, so this test queries pg itself. The
// totals of 3 and 14 after two starts show that the second one added no rows here either.
TEST_F(DemoTest, CataloguedInAPostgreSQLPlatformDatabase) {
  VT_TEST_DB(pg, db::Dialect::Postgres);
  ASSERT_TRUE(AutoMigrate(ctx, pg.db()));
  ASSERT_TRUE(EnsureDemoDataSource(ctx, pg.db(), cfg, logger));
  ASSERT_TRUE(EnsureDemoDataSource(ctx, pg.db(), cfg, logger));
  auto tables = db::Count<model::TableSchema>(ctx, pg.db(), "");
  ASSERT_TRUE(tables);
  EXPECT_EQ(*tables, 3);
  auto city = pg.db().QueryRow(ctx, "SELECT synonyms FROM column_schemas WHERE column_name = 'city'");
  ASSERT_TRUE(city) << ErrorText(city.error());
  EXPECT_EQ(city->Text(0), "区域 地区 城市 region");
  auto columns = db::Count<model::ColumnSchema>(ctx, pg.db(), "");
  ASSERT_TRUE(columns);
  EXPECT_EQ(*columns, 14);
}

}  // namespace
}  // namespace vantri::ostrel::server
