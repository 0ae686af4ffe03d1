/*
 * Builds the demo data source: a SQLite file with orders, customers and products, its registration
 * in the platform database, and the descriptions of its tables and columns. EnsureDemoDataSource
 * runs the steps in order, and each needs the one before: the file is written, the source
 * registered, its schema catalogued, and only then can the catalogue rows be enriched. The file is
 * rebuilt on each run, while an existing registration is kept. An error up to the cataloguing ends
 * the run; one during enrichment is only logged.
 */
#include <memory>

#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/datasource/target_policy.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/domain/datasource.h"
#include "platform/json/json.h"
#include "platform/model/catalog.h"
#include "platform/repository/catalog_repository.h"
#include "platform/startup/startup.h"
#include "platform/text/text.h"
#include "products/ostrel/server/bootstrap.h"

namespace vantri::ostrel::server {
namespace {

struct demoOrder {
  int64_t OrderID = 0;
  int64_t CustomerID = 0;
  Time OrderDate{};
  int64_t ProductID = 0;
  int64_t Quantity = 0;
  double Price = 0;
  // Stored rather than computed, so whoever edits a row must keep it equal to quantity times
  // price.
  double SalesAmount = 0;
};

struct demoCustomer {
  int64_t CustomerID = 0;
  std::string CustomerName{};
  std::string Email{};
  std::string City{};
};

struct demoProduct {
  int64_t ProductID = 0;
  std::string ProductName{};
  std::string Category{};
};

// The pointer only selects the overload for the row type and is never read. The table description
// is built on the first call and lives as long as the program, so the returned reference stays
// valid.
const db::Table<demoOrder>& DescribeTable(const demoOrder*) {
  static const auto t = db::Table<demoOrder>("orders")
                            .Column("order_id", &demoOrder::OrderID, {.primary_key = true})
                            .Column("customer_id", &demoOrder::CustomerID)
                            .Column("order_date", &demoOrder::OrderDate)
                            .Column("product_id", &demoOrder::ProductID)
                            .Column("quantity", &demoOrder::Quantity)
                            .Column("price", &demoOrder::Price)
                            .Column("sales_amount", &demoOrder::SalesAmount);
  return t;
}

const db::Table<demoCustomer>& DescribeTable(const demoCustomer*) {
  static const auto t = db::Table<demoCustomer>("customers")
                            .Column("customer_id", &demoCustomer::CustomerID, {.primary_key = true})
                            .Column("customer_name", &demoCustomer::CustomerName)
                            .Column("email", &demoCustomer::Email)
                            .Column("city", &demoCustomer::City);
  return t;
}

const db::Table<demoProduct>& DescribeTable(const demoProduct*) {
  static const auto t = db::Table<demoProduct>("products")
                            .Column("product_id", &demoProduct::ProductID, {.primary_key = true})
                            .Column("product_name", &demoProduct::ProductName)
                            .Column("category", &demoProduct::Category);
  return t;
}

// Passed to RecreateDemoFile as the step that fills a new file with tables; the first failing
// migration ends it.
Status CreateSchema(const db::Database& file) {
  const ctx::Context c = ctx::Background();
  VT_CHECK(db::Migrate<demoOrder>(c, file));
  VT_CHECK(db::Migrate<demoCustomer>(c, file));
  VT_CHECK(db::Migrate<demoProduct>(c, file));
  return {};
}

}  // namespace

// Months and days count backwards from now: (now, 2, 0) is two months ago and (now, 0, 10) ten
// days ago.
Time demoCalendarBack(Time now, int months, int days) { return startup::CalendarBack(now, months, days); }

Status ensureDir(const std::string& path) { return startup::EnsureDir(path); }

Status CreateDemoDataFile(const log::Logger& logger) { return createDemoDataFileAt(kDemoDataFile, text::Now(), logger); }

// Path and time are parameters, so the same rows can be written elsewhere and for a fixed moment;
// CreateDemoDataFile supplies the usual path and the current time.
Status createDemoDataFileAt(const std::string& path, Time now, const log::Logger& logger) {
  VT_TRY(auto file, startup::RecreateDemoFile(path, CreateSchema));
  const ctx::Context c = ctx::Background();

  // Dates hang on `now`, so the orders stay recent whenever the file is rebuilt. Every customer
  // and product id must exist in the lists below, and each amount is quantity times price, as in
  // 20 × 99.5 = 1990 or 15 × 99.5 = 1492.5.
  std::vector<demoOrder> orders{
      {1, 1, demoCalendarBack(now, 2, 0), 1, 10, 99.5, 995.0},
      {2, 2, demoCalendarBack(now, 1, 0), 2, 5, 199.0, 995.0},
      {3, 1, demoCalendarBack(now, 0, 10), 1, 20, 99.5, 1990.0},
      {4, 3, demoCalendarBack(now, 0, 3), 3, 2, 499.0, 998.0},
      {5, 2, now, 1, 15, 99.5, 1492.5},
  };
  std::vector<demoCustomer> customers{
      {1, "张三", "zhangsan@example.com", "上海"},
      {2, "李四", "lisi@example.com", "北京"},
      {3, "王五", "wangwu@example.com", "广州"},
  };
  std::vector<demoProduct> products{
      {1, "智能手表", "电子"},
      {2, "蓝牙耳机", "电子"},
      {3, "办公椅", "家具"},
  };
  VT_CHECK(db::InsertMany(c, file, orders));
  VT_CHECK(db::InsertMany(c, file, customers));
  VT_CHECK(db::InsertMany(c, file, products));
  logger.Info("Demo data source created", {{"path", path}});
  return {};
}

Status EnsureDemoDataSource(const ctx::Context& c, const db::Database& database, const config::Config& cfg,
                            const log::Logger& logger) {
  // The file is removed and written anew: never the platform database
  // (PLATFORM_DB_PATH may name it), by any name of it.
  VT_CHECK(datasource::RefusePlatformDatabaseFile(c, database, cfg, kDemoDataFile));
  // Runs even when the source is already registered, so changes made to the demo file do not
  // outlast the next run.
  VT_CHECK(CreateDemoDataFile(logger));

  auto sources = repository::NewDataSourceRepository(database);
  auto found = sources->GetByName(c, kDemoDataSourceName);
  // An existing row is left as it is; its settings are not written again.
  if (found && *found) {
    logger.Info(c, "Demo data source already exists", {{"name", kDemoDataSourceName}});
  } else {
    domain::ConnectionConfigSchema settings;
    settings.Host = "local";
    settings.Database = kDemoDataFile;
    settings.Description = "OSTREL 演示数据源：内置销售示例表（SQLite）";
    settings.Active = true;
    model::DataSource row;
    row.Name = kDemoDataSourceName;
    row.Type = "SQLITE";
    row.ConnectionConfig = json::Write(domain::ToJson(settings));
    VT_CHECK(sources->Create(c, row));
    logger.Info(c, "Demo data source registered", {{"name", kDemoDataSourceName}});
  }

  // Read again so that a new and an existing row give their id the same way. The lookup can
  // succeed and still find nothing, hence the separate null check.
  VT_TRY(auto stored, sources->GetByName(c, kDemoDataSourceName));
  if (!stored) return Fail(NewError(std::string("data source ") + kDemoDataSourceName + " not found"));
  const uint64_t id = stored->ID;

  VT_TRY(bool imported, startup::CatalogueDemoSource(c, database, cfg, id, kDemoDataSourceName, logger));
  // When nothing was imported the descriptions are left alone, so texts changed since then are not
  // overwritten.
  if (imported) enrichDemoSemanticMetadata(c, database, static_cast<std::int64_t>(id), logger);
  return {};
}

// Returns nothing because missing descriptions must not stop the start-up: each failure is logged
// and the loop goes on with the next table or column.
void enrichDemoSemanticMetadata(const ctx::Context& c, const db::Database& database, std::int64_t data_source_id,
                                const log::Logger& logger) {
  auto tables = repository::NewTableSchemaRepository(database);
  const auto& semantics = demoTableSemantics();
  int64_t done = 0;
  for (const auto& [table_name, entry] : semantics) {
    auto table = tables->GetByNameAndDataSourceID(c, static_cast<uint64_t>(data_source_id), table_name);
    // Covers both a failed lookup and a table missing from the catalogue; the logged error tells
    // them apart.
    if (!table || !*table) {
      logger.Warn(c, "演示语义层回填跳过缺失表",
                  {{"table", table_name}, {"error", table ? std::string("record not found") : ErrorText(table.error())}});
      continue;
    }
    const uint64_t table_id = (*table)->ID;
    if (auto st = database.Exec(c, "UPDATE table_schemas SET description = ?, selection_logic = ?, updated_at = ? WHERE id = ?",
                                {entry.Description, entry.SelectionLogic, text::Now(), table_id});
        !st) {
      logger.Warn(c, "演示语义层回填表描述失败", {{"table", table_name}, {"error", ErrorText(st.error())}});
      // Skips the table's columns as well and leaves it out of `done`.
      continue;
    }
    // Only fixed fragments go into the statement; the values are bound. The arguments must follow
    // the order of the placeholders: for `city` they are description, synonyms, time, table id and
    // column name.
    for (const auto& [column_name, column] : entry.Columns) {
      std::string sets;
      db::Args args;
      if (!column.Description.empty()) {
        sets += "description = ?, ";
        args.emplace_back(column.Description);
      }
      if (!column.Synonyms.empty()) {
        sets += "synonyms = ?, ";
        args.emplace_back(column.Synonyms);
      }
      // With neither text given there is nothing to write, and updated_at keeps its value.
      if (args.empty()) continue;
      args.emplace_back(text::Now());
      args.emplace_back(table_id);
      args.emplace_back(column_name);
      auto st = database.Exec(
          c, "UPDATE column_schemas SET " + sets + "updated_at = ? WHERE table_schema_id = ? AND column_name = ?", args);
      // A column name that matches no row is not an error in SQL, so it passes without a warning.
      if (!st) {
        logger.Warn(c, "演示语义层回填列描述失败",
                    {{"table", table_name}, {"column", column_name}, {"error", ErrorText(st.error())}});
      }
    }
    // Counts tables whose own description was written, even if some of their columns failed.
    ++done;
  }
  logger.Info(c, "演示库语义描述回填完成（O-103 资产层修复）",
              {{"tables", done}, {"total", static_cast<int64_t>(semantics.size())}});
}

// The keys must match the table and column names given in DescribeTable: a wrong table name is
// skipped with a warning, a wrong column name changes nothing. A table entry holds its
// description, the hint on when to choose it, and its columns; a column has a description and
// synonyms separated by blanks. The map is built once and shared by reference.
const std::map<std::string, demoTableSemanticsEntry>& demoTableSemantics() {
  static const std::map<std::string, demoTableSemanticsEntry> semantics{
      {"orders",
       {"订单表：销售订单事实表，一行一笔订单；订单数量/销售额/销量等聚合问句的主表",
        "问订单数量、订单数、销售额、销量、订单明细时使用本表；按区域聚合时经 customer_id 关联 customers 表取城市",
        {
            {"order_id", {"订单ID（主键）", "订单号 订单编号"}},
            {"customer_id", {"下单客户ID，关联 customers.customer_id", "客户ID"}},
            {"order_date", {"下单日期", "订单时间 下单时间"}},
            {"product_id", {"商品ID，关联 products.product_id", "商品ID"}},
            {"quantity", {"购买数量", "销量 数量"}},
            {"price", {"商品单价", "单价"}},
            {"sales_amount", {"订单销售额（金额，聚合求和口径 SUM）", "销售额 金额 营业额"}},
        }}},
      {"customers",
       {"客户表：客户主数据；演示库的区域/地区维度在本表 city 列",
        "问客户数量、客户区域/城市分布时使用本表；订单按区域/城市聚合时经 orders.customer_id JOIN 本表 GROUP BY city",
        {
            {"customer_id", {"客户ID（主键）", "客户编号"}},
            {"customer_name", {"客户姓名", "客户名 姓名"}},
            {"email", {"客户邮箱", "邮箱 电子邮件"}},
            {"city", {"客户所在城市（演示库的区域/地区维度列）", "区域 地区 城市 region"}},
        }}},
      {"products",
       {"商品表：商品主数据；品类维度在本表 category 列",
        "问商品数量、品类分布时使用本表；注意问「多少个订单」应统计 orders 表而非本表",
        {
            {"product_id", {"商品ID（主键）", "商品编号"}},
            {"product_name", {"商品名称", "商品名 品名"}},
            {"category", {"商品品类", "品类 分类 类别"}},
        }}},
  };
  return semantics;
}

}  // namespace vantri::ostrel::server
