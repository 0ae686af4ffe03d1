// The demonstration warehouse: a SQLite file written anew at every start,
// registered once as the data source "caldrin_demo_warehouse" and
// catalogued anew.
#include <memory>

#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/datasource/metadata_service.h"
#include "platform/datasource/target_policy.h"
#include "platform/db/columns.h"
#include "platform/domain/datasource.h"
#include "platform/json/json.h"
#include "platform/repository/catalog_repository.h"
#include "platform/startup/startup.h"
#include "products/caldrin/server/bootstrap.h"

namespace vantri::caldrin::server {
namespace {

// SQLite accepts an expression as a column default only inside parentheses, so the outer pair has
// to stay. The result is UTC text with milliseconds, in the same form as kFixedTime, so defaulted
// and seeded timestamps compare correctly as strings.
constexpr const char* kNow = "(strftime('%Y-%m-%d %H:%M:%f','now'))";
// Bound where a seeded timestamp should not move with the start time; dates that should look
// recent come from back() in seedStatements.
constexpr const char* kFixedTime = "2026-08-10 08:00:00.000";

// Builds a CREATE TABLE from a table name and a column list in which "@now" marks a timestamp
// default: "created_at TEXT @now" becomes "created_at TEXT DEFAULT (strftime(...))".
std::string tableWithNow(std::string_view head, std::string_view body) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + std::string(head) + " (" + std::string(body) + ")";
  // The search restarts from the beginning after each replacement and ends because the inserted
  // text holds 'now' but not "@now". The quotes table has two markers and takes two rounds. The 4
  // is the length of the marker.
  for (size_t pos = out.find("@now"); pos != std::string::npos; pos = out.find("@now"))
    out.replace(pos, 4, std::string("DEFAULT ") + kNow);
  return out;
}

// Column order here is a contract with seedStatements: many of its INSERTs give values by position
// without a column list, so adding, removing or moving a column means changing the matching INSERT
// too. The first four statements lack IF NOT EXISTS and fail on a file that already has those
// tables. References such as orders.customer_id are plain integers without a foreign key, so
// SQLite does not check them.
std::vector<std::string> schemaStatements() {
  return {
      "CREATE TABLE customers (customer_id integer PRIMARY KEY, name text, region text, credit_score integer, "
      "credit_limit real, created_at datetime, updated_at text)",
      "CREATE TABLE orders (order_id integer PRIMARY KEY, customer_id integer, amount real, status text, "
      "created_at datetime, updated_at datetime, risk_flag numeric, risk_reason text)",
      "CREATE TABLE products (product_id integer PRIMARY KEY, name text, category text, price real)",
      "CREATE TABLE inventory (inventory_id integer PRIMARY KEY, product_id integer, warehouse text, "
      "stock_level integer, reorder_point integer, updated_at text)",
      tableWithNow("purchase_requests",
                   "purchase_request_id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER, quantity INTEGER, "
                   "status TEXT DEFAULT 'pending', created_at TEXT @now"),
      tableWithNow("production_lines",
                   "line_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, load REAL, headcount INTEGER, "
                   "capacity INTEGER, threshold REAL, updated_at TEXT @now"),
      tableWithNow("product_prices",
                   "price_id INTEGER PRIMARY KEY AUTOINCREMENT, product_id INTEGER, product_name TEXT, price REAL, "
                   "prev_price REAL, risk_flag INTEGER, risk_reason TEXT, updated_at TEXT @now"),
      tableWithNow("equipment",
                   "equipment_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, temperature REAL, vibration REAL, "
                   "status TEXT, updated_at TEXT @now"),
      tableWithNow("work_orders",
                   "work_order_id INTEGER PRIMARY KEY AUTOINCREMENT, equipment_id INTEGER, priority TEXT, "
                   "status TEXT DEFAULT 'open', summary TEXT, created_at TEXT @now"),
      tableWithNow("suppliers",
                   "supplier_id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, status TEXT, critical INTEGER, "
                   "updated_at TEXT @now"),
      tableWithNow("risk_events",
                   "event_id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT, severity TEXT, region TEXT, "
                   "status TEXT DEFAULT 'active', created_at TEXT @now"),
      tableWithNow("staff_shifts",
                   "shift_id INTEGER PRIMARY KEY AUTOINCREMENT, staff_id INTEGER, name TEXT, role TEXT, "
                   "load INTEGER, capacity INTEGER, hospital TEXT, updated_at TEXT @now"),
      tableWithNow("supply_items",
                   "item_id INTEGER PRIMARY KEY AUTOINCREMENT, material TEXT, quantity INTEGER, scheduled_date TEXT, "
                   "revised_date TEXT, status TEXT, risk_flag INTEGER, updated_at TEXT @now"),
      tableWithNow("quotes",
                   "quote_id INTEGER PRIMARY KEY AUTOINCREMENT, customer TEXT, product_id INTEGER, product_name TEXT, "
                   "quantity INTEGER, unit_price REAL, amount REAL, status TEXT DEFAULT 'quoted', "
                   "created_at TEXT @now, updated_at TEXT @now"),
      // The join table of the link "order_to_product".
      tableWithNow("order_items",
                   "order_item_id INTEGER PRIMARY KEY AUTOINCREMENT, order_id INTEGER, product_id INTEGER, "
                   "quantity INTEGER, created_at TEXT @now"),
  };
}

// One transaction: one commit for the whole schema.
Status createSchema(const db::Database& file) {
  return file.Transaction(ctx::Background(), [](db::Tx& tx) -> Status {
    // The first statement that fails gives its error to the transaction as the result, and the
    // tables after it are not attempted.
    for (const auto& sql : schemaStatements()) VT_CHECK(tx.Exec(ctx::Background(), sql));
    return {};
  });
}

// One INSERT and its bound values. The args fill the question marks from left to right, so both
// must agree in number and order: the inventory INSERT has three marks and three values.
struct seedStatement {
  std::string sql;
  db::Args args;
};

// Builds the sample rows with two kinds of dates. Customer creation dates and order dates are
// counted back from `now`, so they stay recent at every start; the other timestamps are fixed.
// With `now` on 2026-08-10, order 2 falls on 2026-07-10 and order 3 on 2026-07-31.
std::vector<seedStatement> seedStatements(Time now) {
  // Takes months first, then days: back(6, 0) is six months ago, back(0, 3) three days ago. The
  // same `now` serves every row, so an order's created_at and updated_at come out equal.
  auto back = [now](int months, int days) { return db::FormatDatabaseTime(startup::CalendarBack(now, months, days)); };
  const std::string f = kFixedTime;
  // Common prefix of both production line names; the rest of each name, with its leading space, is
  // appended where the value is bound.
  const std::string line = "瑞昇汽车";
  const std::string hospital = "示例市第一人民医院";
  // Rows refer to each other by the ids written out here: work order 1 names equipment 2, and
  // quote 2 names product 2. Only purchase_requests and order_items leave their ids to
  // AUTOINCREMENT. Quote amounts are stored, not computed, so quantity, price and amount change
  // together: 20 at 199 makes 3980.
  return {
      {"INSERT INTO customers VALUES (1, '张伟', '华东', 720, 50000, ?, ?), (2, '李娜', '华北', 650, 30000, ?, ?), "
       "(3, '王芳', '华南', 580, 10000, ?, ?)",
       {back(6, 0), f, back(4, 0), f, back(2, 0), f}},
      {"INSERT INTO orders VALUES (1, 1, 995, 'shipped', ?, ?, 0, ''), (2, 2, 995, 'pending', ?, ?, 1, '大额待付款'), "
       "(3, 1, 1990, 'shipped', ?, ?, 0, ''), (4, 3, 998, 'cancelled', ?, ?, 0, ''), "
       "(5, 2, 1492.5, 'shipped', ?, ?, 0, '')",
       {back(2, 0), back(2, 0), back(1, 0), back(1, 0), back(0, 10), back(0, 10), back(0, 3), back(0, 3), back(0, 1),
        back(0, 1)}},
      {"INSERT INTO products VALUES (1, '智能手表', '电子', 99.5), (2, '蓝牙耳机', '电子', 199), "
       "(3, '办公椅', '家具', 499)",
       {}},
      {"INSERT INTO inventory VALUES (1, 1, '上海仓', 120, 50, ?), (2, 2, '上海仓', 30, 40, ?), "
       "(3, 3, '广州仓', 5, 30, ?)",
       {f, f, f}},
      {"INSERT INTO purchase_requests (product_id, quantity, status, created_at) "
       "VALUES (2, 50, 'pending', '2026-08-10 07:30:00.000')",
       {}},
      {"INSERT INTO production_lines VALUES (1, ?, 0.85, 42, 50, 0.9, ?), (2, ?, 0.62, 30, 50, 0.9, ?)",
       {line + " 座椅装配一线", f, line + " 座椅装配二线", f}},
      {"INSERT INTO product_prices VALUES (1, 2, '蓝牙耳机', 199, 199, 0, '', ?), "
       "(2, 3, '办公椅', 499, 549, 1, '竞品下调价格', ?)",
       {f, f}},
      {"INSERT INTO equipment VALUES (1, '注塑机 A1', 82.5, 0.6, 'normal', ?), "
       "(2, '注塑机 B2', 96.2, 1.8, 'warning', ?)",
       {f, f}},
      {"INSERT INTO work_orders VALUES (1, 2, 'high', 'open', '注塑机 B2 振动异常，需紧急检修', "
       "'2026-08-10 07:00:00.000')",
       {}},
      {"INSERT INTO suppliers VALUES (1, '华东钢材供应商', 'active', 1, ?), (2, '华南包装供应商', 'active', 0, ?)",
       {f, f}},
      {"INSERT INTO risk_events VALUES (1, 'logistics', 'high', '南海', 'active', '2026-08-10 06:00:00.000'), "
       "(2, 'weather', 'medium', '华东', 'active', '2026-08-10 06:30:00.000')",
       {}},
      {"INSERT INTO staff_shifts VALUES (1, 101, '陈静', '护士', 24, 40, ?, ?), (2, 102, '刘敏', '护士长', 18, 40, ?, ?)",
       {hospital, f, hospital, f}},
      {"INSERT INTO supply_items VALUES (1, '钛合金板材', 200, '2026-08-15', '', 'scheduled', 0, ?), "
       "(2, '轴承组件', 150, '2026-08-12', '', 'delayed', 1, ?)",
       {f, f}},
      {"INSERT INTO quotes VALUES (1, '张伟', 1, '智能手表', 10, 99.5, 995, 'quoted', '2026-08-10 07:00:00.000', ?), "
       "(2, '李娜', 2, '蓝牙耳机', 20, 199, 3980, 'quoted', '2026-08-10 07:30:00.000', ?)",
       {f, f}},
      {"INSERT INTO order_items (order_id, product_id, quantity, created_at) VALUES (1, 1, 10, ?), (2, 1, 10, ?), "
       "(3, 1, 20, ?), (4, 2, 2, ?), (5, 3, 2, ?), (5, 1, 5, ?)",
       {f, f, f, f, f, f}},
  };
}

// Gives the JSON text kept in the row's ConnectionConfig. storedPath reads the path back under the
// key "database", so both must agree on that name; if they did not, the row would be rewritten at
// every start.
std::string demoConnection(const std::string& path) {
  domain::ConnectionConfigSchema settings;
  settings.Host = "local";
  settings.Database = path;
  settings.Description = "Caldrin 演示数据源：客户/订单/产品示例表（SQLite）";
  settings.Active = true;
  return json::Write(domain::ToJson(settings));
}

// The path the stored connection names; empty when it cannot be read.
std::string storedPath(const model::DataSource& row) {
  // Text that does not parse, or is not an object, yields an empty path. That differs from the
  // path in use, so EnsureDemoDataSource replaces the damaged connection instead of failing.
  auto j = json::Parse(row.ConnectionConfig);
  if (!j || !j->is_object()) return {};
  auto it = j->find("database");
  // The type is tested before the conversion, so a number or null under "database" counts as no
  // path.
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// An unset variable reads as empty, so setting it to an empty value also selects the default path.
std::string demoDataPath(const EnvFunc& env) {
  std::string v = env("CALDRIN_DEMO_DB_PATH");
  return v.empty() ? std::string(kDefaultDemoDBPath) : v;
}

// Works in two steps: RecreateDemoFile receives createSchema to build the tables, then a second
// transaction inserts the rows, which need those tables. Success is logged only after both.
Status createDemoDataFileAt(const std::string& path, Time now, const log::Logger& logger) {
  VT_TRY(auto demo, startup::RecreateDemoFile(path, createSchema));
  VT_CHECK(demo.Transaction(ctx::Background(), [&](db::Tx& tx) -> Status {
    for (const auto& st : seedStatements(now)) VT_CHECK(tx.Exec(ctx::Background(), st.sql, st.args));
    return {};
  }));
  logger.Info("Demo data source created", {{"path", path}});
  return {};
}

// The steps depend on their order: check the path, write the file, make the registered row point
// to it, then catalogue it. An error in the check or the writing returns before the row is
// touched, so a new registration does not name a file that could not be made.
Status EnsureDemoDataSource(const ctx::Context& c, const db::Database& database, const config::Config& cfg,
                            const log::Logger& logger, const EnvFunc& env) {
  const std::string path = demoDataPath(env);
  // The file is removed and written anew: never the platform database, by
  // any name of it.
  if (auto refused = datasource::RefusePlatformDatabaseFile(c, database, cfg, path); !refused)
    return Fail(Wrap("CALDRIN_DEMO_DB_PATH ", refused.error()));
  // Whatever the demo file held is lost here, including rows added since the last start, which is
  // why the check above must come first.
  VT_CHECK(createDemoDataFileAt(path, text::Now(), logger));

  auto sources = repository::NewDataSourceRepository(database);
  auto found = sources->GetByName(c, kDemoDataSourceName);
  // The outer test says the lookup worked, the inner one that it found a row.
  if (found && *found) {
    logger.Info(c, "Demo data source already exists", {{"name", kDemoDataSourceName}});
    // The file moved with CALDRIN_DEMO_DB_PATH: the row follows it.
    if (storedPath(**found) != path) {
      model::DataSource row = **found;
      // The change is made on a copy and the update names only connection_config, so the other
      // columns are not part of it.
      row.ConnectionConfig = demoConnection(path);
      VT_TRY(auto moved, db::UpdateFields(c, database, row, {"connection_config"}));
      // Zero updated rows means that the row went away between the lookup and the update.
      if (moved == 0) return Fail(NewError(std::string("data source ") + kDemoDataSourceName + " not found"));
      logger.Info(c, "Demo data source path updated", {{"name", kDemoDataSourceName}, {"path", path}});
    }
  } else {
    model::DataSource row;
    row.Name = kDemoDataSourceName;
    row.Type = "SQLITE";
    row.ConnectionConfig = demoConnection(path);
    VT_CHECK(sources->Create(c, row));
    logger.Info(c, "Demo data source registered", {{"name", kDemoDataSourceName}});
  }

  // Read back after either branch, so a new row and an existing one supply their id in the same
  // way.
  VT_TRY(auto stored, sources->GetByName(c, kDemoDataSourceName));
  if (!stored) return Fail(NewError(std::string("data source ") + kDemoDataSourceName + " not found"));
  const uint64_t id = stored->ID;
  // Runs at every start, for an existing row too, because the tables it describes have just been
  // created again.
  VT_CHECK(startup::CatalogueDemoSource(c, database, cfg, id, kDemoDataSourceName, logger));
  return {};
}

}  // namespace vantri::caldrin::server
