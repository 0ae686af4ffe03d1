/*
 * Runs the built-in tools as a caller would: register them from a Deps, fetch one by name, execute
 * it under a user id and inspect the ToolResult. The registration tests watch a temporary SQLite
 * platform database, where tool_definitions must agree with the registry across repeated
 * start-ups. query_data runs against a real database per dialect, while the catalogue, the model
 * and the data platform are played by fakes that record what they were asked. Refusals are
 * expected as a ToolResult with Success false and a text in Error, so the tests compare those
 * texts, often by prefix.
 */
#include "products/ostrel/tools/builtin.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>

#include "platform/auth/sql_testing.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/catalog.h"
#include "products/ostrel/nlq/nlq_testing.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/tools/store.h"
#include "testing/fake_caldrin.h"
#include "testing/testdb.h"

namespace vantri::ostrel::tools {
namespace {

namespace fs = std::filesystem;

// Yields null after recording a failure for an unknown name. Callers here dereference the result
// at once, so the tool must be registered first.
std::shared_ptr<const Tool> Tool_(ToolRegistry& r, const std::string& name) {
  auto t = r.Get(name);
  EXPECT_TRUE(t) << name;
  return t ? *t : nullptr;
}

// The identity travels in the context, not in the parameters: WithUserID adds it to whatever c
// already carries, such as a caller's token. An error from Execute itself fails the test; a
// refused request has to come back as a result.
ToolResult Call(const Tool& tool, const Json& params, const std::string& user = "u1",
               ctx::Context c = ctx::Background()) {
  auto r = tool.Execute(WithUserID(c, user), params);
  EXPECT_TRUE(r) << ErrorText(r.error());
  return r ? *r : ToolResult{};
}

// ---- registration and the stored rows

class RegistrationTest : public ::testing::Test {
 protected:
  // Registration writes to tool_definitions, so that table has to exist before RegisterBuiltins
  // gets this database.
  void SetUp() override {
    auto p = vantri::testing::TempSQLite();
    ASSERT_TRUE(p);
    platform = std::make_unique<vantri::testing::TestDB>(std::move(*p));
    ASSERT_TRUE(db::Migrate<model::ToolDefinition>(c, platform->db()));
  }
  ctx::Context c;
  // Outlives the registries, which are locals of the tests and keep using this database as their
  // store.
  std::unique_ptr<vantri::testing::TestDB> platform;
};

TEST_F(RegistrationTest, FiveToolsWithTheirTextsAndRows) {
  auto registry = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.DB = platform->db(), .DefaultDataSourceName = "wh"}, *registry));
  // In name order, because the listing is compared element by element.
  const std::vector<std::string> names{"execute_caldrin_action", "get_doc", "get_table_schema", "nlq_to_sql",
                                       "query_data"};
  std::vector<std::string> listed;
  for (const auto& t : registry->List(c)) listed.push_back(t->Name());
  EXPECT_EQ(listed, names);
  auto rows = ListDefinitions(c, platform->db());
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  for (const auto& row : *rows) {
    auto tool = Tool_(*registry, row.Name);
    EXPECT_TRUE(registry->Enabled(row.Name));
    EXPECT_EQ(row.Description, tool->Description());
    // Compared as text, so key order and spacing count as well as content.
    EXPECT_EQ(row.ParametersJSON, json::Write(ToJson(*tool->Parameters())));
    EXPECT_TRUE(row.Builtin);
    EXPECT_TRUE(row.Enabled);
    EXPECT_EQ(row.ExecutorType, "function");
    EXPECT_EQ(row.IsWrite, row.Name == "execute_caldrin_action") << row.Name;
    EXPECT_EQ(row.IsDangerous, row.Name == "execute_caldrin_action") << row.Name;
    // The columns left to the administrator start out empty.
    EXPECT_TRUE(row.ActionRef.empty() && row.Permission.empty() && row.ExecutorConfigJSON.empty() && !row.Sandbox);
  }
  EXPECT_EQ(Tool_(*registry, "query_data")->Description(), "执行 SQL 查询并返回结构化数据结果，仅支持 SELECT 查询。");
  EXPECT_EQ(Tool_(*registry, "nlq_to_sql")->Description(),
            "将自然语言问题转换为 SQL 查询语句（内部工具，供 Agent 调用）。");
  // The properties come out in name order, which puts sql last although it is the one required
  // parameter.
  EXPECT_EQ(json::Write(ToJson(*Tool_(*registry, "query_data")->Parameters())),
            R"({"type":"object","properties":{"data_source_id":{"type":"string","description":"目标数据源 ID，不指定则使用默认数据源"},)"
            R"("max_rows":{"type":"integer","description":"最大返回行数，默认 100，最大 10000","default":100},)"
            R"("sql":{"type":"string","description":"要执行的 SQL 语句（仅支持 SELECT）"}},"required":["sql"]})");
  // A pointer into the tool. The shared_ptr returned by Tool_ dies with this statement; the
  // pointer stays good because the registry still holds the tool.
  const auto* action = Tool_(*registry, "execute_caldrin_action")->Parameters();
  EXPECT_EQ(action->Required, (std::vector<std::string>{"action_name", "object_type_id"}));
  EXPECT_EQ(action->Properties.at("mode").Enum,
            (std::vector<std::string>{"VALIDATE", "RUN", "ASYNC", "VALIDATE_AND_EXECUTE"}));
  EXPECT_EQ(Tool_(*registry, "get_doc")->Parameters()->Properties.at("product").Enum.size(), 8u);
}

// An administrator's switch survives a restart; the tool's own columns are
// written again, the administrator's are kept.
TEST_F(RegistrationTest, StoredFlagsAndAdministratorColumnsSurviveARestart) {
  // Two registries over one database stand for two starts of the process.
  auto first = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.DB = platform->db(), .DefaultDataSourceName = "wh"}, *first));
  // Changes the stored row, which is where the second registration must find the switch.
  ASSERT_TRUE(SetDefinitionEnabled(c, platform->db(), "query_data", false));
  // Mixes both kinds of column: description, parameters_json and is_dangerous belong to the tool
  // and must be overwritten at the next start; permission, action_ref and sandbox must stay.
  ASSERT_TRUE(platform->db().Exec(c,
                                  "UPDATE tool_definitions SET description = 'edited', parameters_json = '{}', "
                                  "is_dangerous = ?, permission = 'p:x', action_ref = 'o.a', sandbox = ? "
                                  "WHERE name = 'get_doc'",
                                  {true, true}));
  // A row no built-in tool stands behind. Registration has to leave it in place and disabled.
  model::ToolDefinition custom{.Name = "custom_one", .Description = "d", .ParametersJSON = "{}", .Builtin = false,
                               .Enabled = false};
  ASSERT_TRUE(db::Insert(c, platform->db(), custom));
  auto second = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.DB = platform->db(), .DefaultDataSourceName = "wh"}, *second));
  EXPECT_FALSE(second->Enabled("query_data"));
  EXPECT_TRUE(second->Enabled("get_doc"));
  EXPECT_FALSE(second->Enabled("custom_one"));
  auto doc = FindDefinition(c, platform->db(), "get_doc");
  // Two checks: the lookup succeeded, and it found a row.
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->Description, Tool_(*second, "get_doc")->Description());
  EXPECT_NE((*doc)->ParametersJSON, "{}");
  EXPECT_FALSE((*doc)->IsDangerous);
  EXPECT_EQ((*doc)->Permission, "p:x");
  EXPECT_EQ((*doc)->ActionRef, "o.a");
  EXPECT_TRUE((*doc)->Sandbox);
  auto rows = ListDefinitions(c, platform->db());
  ASSERT_TRUE(rows);
  // Five built-in rows and the custom one: the second start updated its rows and inserted no
  // duplicates.
  EXPECT_EQ(rows->size(), 6u);
}

TEST_F(RegistrationTest, WithoutADatabaseAndOnARegistrationFailure) {
  auto registry = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.DefaultDataSourceName = "wh"}, *registry));
  EXPECT_EQ(registry->List(c).size(), 5u);
  for (const auto& t : registry->List(c)) EXPECT_TRUE(registry->Enabled(t->Name()));
  // The registry already holds the tools from the call above, so the first name to be registered,
  // query_data, collides.
  auto again = RegisterBuiltins(Deps{.DB = platform->db()}, *registry);
  ASSERT_FALSE(again);
  EXPECT_EQ(ErrorText(again.error()), "注册内置工具 query_data 失败: tool \"query_data\" 已注册");
  auto rows = ListDefinitions(c, platform->db());
  ASSERT_TRUE(rows);
  // This Deps did carry a database, so the empty table shows that a failed registration records no
  // rows.
  EXPECT_TRUE(rows->empty());
}

// The fallback passed to toInt is 5, so a 5 in the second column means the value could not be
// read; toUint gives 0 there. Fractions are cut toward zero (-2.9 becomes -2), and a plain -3
// wraps to 18446744073709551613 as unsigned. ExactNumber is stricter: "2.9" takes the fallback
// instead of becoming 2, and "-4" gives 0 unsigned instead of wrapping.
TEST(ConversionTest, ValuesAsTheToolsReadThem) {
  struct Case {
    Json v;
    int64_t i;
    uint64_t u;
  } cases[] = {{Json(7), 7, 7},        {Json(-3), -3, static_cast<uint64_t>(-3)},
               {Json(2.9), 2, 2},      {Json(-2.9), -2, static_cast<uint64_t>(-2)},
               {Json(" 42 "), 42, 42}, {Json("x"), 5, 0},
               {Json(true), 5, 0},     {Json(nullptr), 5, 0},
               {Json::array(), 5, 0},  {Json(18446744073709551615ull), -1, 18446744073709551615ull},
               {json::ExactNumber("20"), 20, 20}, {json::ExactNumber("-4"), -4, 0}, {json::ExactNumber("2.9"), 5, 0},
               {json::ExactNumber("1e400"), 5, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(toInt(c.v, 5), c.i) << c.v.dump();
    EXPECT_EQ(toUint(c.v), c.u) << c.v.dump();
  }
  // A string id is passed on untouched, spaces included.
  EXPECT_EQ(dataSourceIDFromInput(Json{{"data_source_id", " 7 "}}), " 7 ");
  EXPECT_EQ(dataSourceIDFromInput(Json{{"data_source_id", 7}}), "7");
  // Twenty digits, more than int64_t can hold and more than a double keeps exactly, so the id must
  // be carried over as text.
  EXPECT_EQ(dataSourceIDFromInput(Json{{"data_source_id", json::ExactNumber("12345678901234567890")}}),
            "12345678901234567890");
  EXPECT_EQ(dataSourceIDFromInput(Json{{"data_source_id", 7.8}}), "7");
  // A value of the wrong type reads like a missing one: both give the empty string.
  EXPECT_EQ(dataSourceIDFromInput(Json{{"data_source_id", true}}), "");
  EXPECT_EQ(dataSourceIDFromInput(Json::object()), "");
}

// ---- query_data on a real database of each dialect

std::shared_ptr<auth::UserStateCache> Users() {
  // Stands in for the stored users. An unknown id is a successful lookup without a user, not an
  // error, so the refusal must come from the tool's side.
  return std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        if (id != "u1" && id != "plain" && id != "roleless") return std::optional<model::User>();
        model::User u;
        u.ID = id;
        u.Username = id;
        // u1 and plain get the same role here; what sets their rows apart is granted in the
        // SqlStores of the fixture. roleless exists but has no role.
        if (id != "roleless") u.Roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
        return std::optional<model::User>(u);
      });
}

// Works with two databases: db, of the dialect under test, holds the business tables, and
// platform, a SQLite file, holds the data source row that the connector cache looks up.
class QueryDataTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone. Without this
    // check the statements below would run on a database that was not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = vantri::testing::TempSQLite();
    ASSERT_TRUE(p);
    platform = std::make_unique<vantri::testing::TestDB>(std::move(*p));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, region VARCHAR(20), amount INTEGER)"));
    // Every third id is north: 3, 6, up to 30, ten rows of thirty. The tests rely on both numbers.
    for (int i = 1; i <= 30; ++i)
      ASSERT_TRUE(db.Exec(ctx, "INSERT INTO orders (id, region, amount) VALUES (?, ?, ?)",
                          {i, i % 3 == 0 ? "north" : "south", i * 10}));
    // Reads orders under another name, so a policy attached to orders does not match the
    // statement's own table.
    ASSERT_TRUE(db.Exec(ctx, "CREATE VIEW everything AS SELECT id, region FROM orders"));
    ASSERT_TRUE(db::Migrate<model::DataSource>(ctx, platform->db()));
    // Type and configuration are placeholders whatever the dialect, since the factory below
    // ignores the stored row. The name matters: it is the default data source.
    model::DataSource ds{.Name = "wh", .Type = "SQLITE", .ConnectionConfig = "{}"};
    ASSERT_TRUE(db::Insert(ctx, platform->db(), ds));
    datasource::ConnectorCacheService::Options opts;
    const domain::DataSource source = connector::SourceForTestURL(test_db().url(), dialect());
    // Captures source by value because the cache calls the factory after SetUp has returned.
    opts.factory = [source](const domain::DataSource&) { return connector::CreateConnector(source); };
    cache = std::make_shared<datasource::ConnectorCacheService>(platform->db(), std::chrono::seconds(300), opts);
    stores.Grant("u1", 1, "analyst");
    stores.Grant("plain", 2, "reader");
    // Cuts u1 down to the ten north rows; plain has no policy and sees all thirty.
    stores.AddRowPolicy(1, 1, "region = 'north'", "orders");
    registry = NewToolRegistry();
    ASSERT_TRUE(RegisterBuiltins(Deps{.ConnectorCache = cache,
                                      .Security = stores.Service(true, dialect() == db::Dialect::SQLite ? "sqlite" : "postgres"),
                                      .DefaultDataSourceName = "wh",
                                      .UserStates = Users()},
                                 *registry));
    tool = Tool_(*registry, "query_data");
  }
  // Counts on the test's own connection, past the tool and its policies. A failed query gives -1,
  // which can't pass for the expected 30.
  int64_t Count() {
    auto r = db.QueryRow(ctx, "SELECT COUNT(*) FROM orders");
    return r ? std::stoll(std::string(r->Text(0))) : -1;
  }
  // Members are destroyed in reverse order, so the tool and the registry go before the stores, the
  // cache and the platform database they were built on.
  std::unique_ptr<vantri::testing::TestDB> platform;
  std::shared_ptr<datasource::ConnectorCacheService> cache;
  auth::SqlStores stores;
  std::shared_ptr<ToolRegistry> registry;
  std::shared_ptr<const Tool> tool;
};

// Compares what u1 gets with the known split of 10 and 30 rows, then tries statements that would
// widen the result or change the table.
TEST_P(QueryDataTest, OnlyTheCallersRowsAndNothingWritten) {
  auto r = Call(*tool, {{"sql", "SELECT id FROM orders ORDER BY id;\n"}});
  ASSERT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(r.Data["rows"].size(), 10u);
  // Drivers may return the id as a string or as a number, so both forms are read. Divisible by
  // three means north.
  for (const auto& row : r.Data["rows"]) EXPECT_EQ(std::stoi(row[0].is_string() ? row[0].get<std::string>() : row[0].dump()) % 3, 0);
  EXPECT_EQ(r.Metadata, (Json{{"data_source_name", "wh"}}));
  EXPECT_EQ(r.Data["rls_injected"], true);
  // A user without policies reads the table as it is.
  auto plain = Call(*tool, {{"sql", "SELECT COUNT(*) FROM orders"}}, "plain");
  ASSERT_TRUE(plain.Success) << plain.Error;
  const Json& n = plain.Data["rows"][0][0];
  EXPECT_EQ(n.is_string() ? n.get<std::string>() : n.dump(), "30");

  // A non-empty prefix means the statement must be refused with that text. An empty one leaves the
  // outcome open, as dialects differ in what they accept, but a result must then stay within the
  // caller's ten rows. The OR statement shows why: if the policy were appended without
  // parentheses, 1 = 1 would let all thirty rows through.
  struct Case {
    std::string sql, prefix;
  } refused[] = {
      {"DELETE FROM orders", "SQL 校验未通过: "},
      {"SELECT id FROM orders; DELETE FROM orders", "SQL 校验未通过: "},
      {"WITH d AS (DELETE FROM orders RETURNING id) SELECT id FROM d", "SQL 校验未通过: "},
      {"SELECT id FROM orders /* x */", "SQL 校验未通过: "},
      {"SELECT id FROM everything", "RLS/CLS 安全策略应用失败，拒绝执行: "},
      // A refusal that quotes the statement is no missing column grant.
      {"SELECT id FROM everything WHERE region <> text 'no allowed columns'", "RLS/CLS 安全策略应用失败，拒绝执行: "},
      {"SELECT id FROM everything AS \"no allowed columns\"", "RLS/CLS 安全策略应用失败，拒绝执行: "},
      {"SELECT id FROM (SELECT id, region FROM orders) AS o", ""},
      {"SELECT id FROM orders WHERE 1 = 1 OR region = 'south'", ""},
      {"SELECT id FROM ORDERS", ""},
      {"SELECT id FROM \"orders\"", ""},
      {"SELECT id FROM `orders`", ""},
      {"SELECT id FROM main.orders", ""},
      {"SELECT id FROM public.orders", ""},
      {"SELECT a.id FROM orders a JOIN orders b ON a.id = b.id", ""},
      {"SELECT id FROM orders WHERE region = 'north' UNION SELECT id FROM orders", "SQL 校验未通过: "},
      {"SELECT (SELECT COUNT(*) FROM orders) AS n", ""},
  };
  for (const auto& c : refused) {
    auto out = Call(*tool, {{"sql", c.sql}});
    if (out.Success) {
      // Whatever runs carries the row policy.
      EXPECT_TRUE(c.prefix.empty()) << c.sql;
      EXPECT_LE(out.Data["rows"].size(), 10u) << c.sql;
      continue;
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(out.Error.starts_with(c.prefix)) << c.sql << ": " << out.Error;
    }
  }
  // A count in a sub-select counts the caller's rows only.
  auto counted = Call(*tool, {{"sql", "SELECT (SELECT COUNT(*) FROM orders) AS n"}});
  if (counted.Success) {
    const Json& v = counted.Data["rows"][0][0];
    EXPECT_EQ(v.is_string() ? v.get<std::string>() : v.dump(), "10");
  }
  // Writes the guard does not name still fail in the read-only transaction.
  std::vector<std::string> writes;
  if (dialect() == db::Dialect::Postgres) {
    // nextval needs an existing sequence; without one the statement would fail for the wrong
    // reason.
    ASSERT_TRUE(db.Exec(ctx, "CREATE SEQUENCE s1"));
    writes = {"SELECT nextval('s1')", "SELECT id FROM orders FOR UPDATE", "SELECT set_config('a.b', 'c', false)"};
  } else if (dialect() == db::Dialect::MySQL) {
    writes = {"SELECT id FROM orders FOR UPDATE", "SELECT id INTO @x FROM orders LIMIT 1",
              "SELECT id FROM orders INTO OUTFILE '/tmp/tb_out.txt'"};
  } else {
    // SQLite has neither FOR UPDATE nor SELECT INTO, so an ordinary sub-select goes through the
    // same check.
    writes = {"SELECT id FROM orders WHERE id = (SELECT 1)"};
  }
  // Success is tolerated as long as the row policy held; whether anything was written shows in the
  // count that follows.
  for (const auto& sql : writes) {
    auto out = Call(*tool, {{"sql", sql}});
    if (out.Success) {
      EXPECT_LE(out.Data["rows"].size(), 10u) << sql;
    }
  }
  // Also covers the DELETE attempts further up: had one of them run, fewer than 30 rows would be
  // left.
  EXPECT_EQ(Count(), 30);
  // No stored user, no role, no identity: nothing runs.
  for (const char* who : {"stranger", "roleless", "", "anonymous"}) {
    // The statement is one u1 may run, so the refusal comes from the identity. Its prefix is that
    // of a failed execution, not of SQL validation.
    auto out = Call(*tool, {{"sql", "SELECT id FROM orders"}}, who);
    EXPECT_FALSE(out.Success) << who;
    EXPECT_TRUE(out.Error.starts_with("SQL 执行失败: ")) << out.Error;
  }
  // Blank text counts as missing.
  EXPECT_EQ(Call(*tool, {{"sql", "  "}}).Error, "参数 sql 不能为空");
  EXPECT_EQ(Call(*tool, {{"sql", "SELECT 1"}, {"data_source_id", "nope"}}).Success, false);
}

// Zero, a negative or an absent max_rows gives the default of 100, 20 is taken as asked, and 50000
// is cut to 10000.
TEST_P(QueryDataTest, RowLimitIsClamped) {
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE many (i INTEGER)"));
  // 10050 rows, just above the cap of 10000, so the cutting becomes visible. The MySQL branch
  // reads a table of MariaDB's Sequence engine, which the test server has to offer.
  const char* fill = dialect() == db::Dialect::Postgres ? "INSERT INTO many SELECT generate_series(1, 10050)"
                     : dialect() == db::Dialect::MySQL  ? "INSERT INTO many SELECT seq FROM seq_1_to_10050"
                                                        : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                          "WHERE i < 10050) INSERT INTO many SELECT i FROM n";
  ASSERT_TRUE(db.Exec(ctx, fill)) << fill;
  for (auto [asked, want] : {std::pair<Json, size_t>{Json(0), 100}, {Json(50000), 10000}, {Json(20), 20},
                             {Json(nullptr), 100}, {Json(-5), 100}}) {
    Json params{{"sql", "SELECT i FROM many"}};
    // A null in the table means the parameter is left out, not sent as null.
    if (!asked.is_null()) params["max_rows"] = asked;
    auto r = Call(*tool, params, "plain");
    ASSERT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Data["rows"].size(), want) << asked.dump();
    // The total describes the whole result, not the part returned: asking for 20 gives 20 rows and
    // still 10050 here.
    EXPECT_EQ(r.Data["total_rows"], 10050) << asked.dump();
  }
}

VT_INSTANTIATE_DIALECTS(QueryDataTest);

// ---- the data-source resolution and the catalogue tools

class fakeDataSources final : public datasource::DataSourceService {
 public:
  // Filled by the test and read by the list and by the lookup by id. Most other overrides fail, so
  // a tool that strays into them shows it as an error.
  std::vector<domain::DataSourceSchema> all;
  Result<domain::DataSourceSchema> CreateDataSource(const ctx::Context&, const domain::DataSourceCreate&,
                                                    const std::string&) override {
    return Fail(NewError("no"));
  }
  Result<bool> DeleteDataSource(const ctx::Context&, uint64_t, const std::string&) override {
    return Fail(NewError("no"));
  }
  Result<std::vector<domain::DataSourceSchema>> GetAllDataSources(const ctx::Context&, int64_t, int64_t) override {
    // Ignores the paging arguments and returns the whole list.
    return all;
  }
  Result<domain::DataSourceSchema> GetDataSourceByID(const ctx::Context&, uint64_t id) override {
    for (const auto& d : all)
      if (static_cast<uint64_t>(d.ID) == id) return d;
    // The tool is expected to replace this text with its own, as the case with id 7 checks.
    return Fail(NewError("Data source with ID " + std::to_string(id) + " not found"));
  }
  Result<std::vector<Json>> GetTableSchemasFromDataSource(const ctx::Context&, uint64_t) override {
    return Fail(NewError("no"));
  }
  Status RefreshActiveDataSources(const ctx::Context&) override { return {}; }
  Result<Json> TestDataSourceConnection(const ctx::Context&, const domain::DataSourceCreate&) override {
    return Fail(NewError("no"));
  }
  Result<Json> TestDataSourceConnectionByID(const ctx::Context&, uint64_t,
                                            const std::optional<domain::DataSourceCreate>&) override {
    return Fail(NewError("no"));
  }
  Result<domain::DataSourceSchema> UpdateDataSource(const ctx::Context&, uint64_t, const domain::DataSourceUpdate&,
                                                    const std::string&) override {
    return Fail(NewError("no"));
  }
};

// Knows sales, wh and live. idle is missing here though the data source service lists it, which
// gives a source without imported metadata.
class fakeCatalog final : public datasource::DataCatalogService {
 public:
  // The names of the latest schema request, from which the test reads which source was chosen.
  std::vector<std::string> asked;
  Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context&, const std::vector<std::string>& names) override {
    asked = names;
    // The same two tables for any source. Their upper-case letters test a lookup that ignores
    // case, beyond ASCII too: "orders" must find Orders and "été" must find ÉTÉ.
    return std::vector<Json>{{{"type", "table"}, {"table_name", "Orders"}, {"columns", Json::array()}},
                             {{"type", "table"}, {"table_name", "ÉTÉ"}, {"columns", Json::array()}}};
  }
  Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context&, const std::vector<std::string>&) override {
    return std::string("Table: Orders\n");
  }
  Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context&, const std::string& name) override {
    if (name != "sales" && name != "wh" && name != "live") return std::optional<model::DataSource>();
    return std::optional<model::DataSource>(model::DataSource{.Name = name});
  }
  std::string GetProjectInfo(const ctx::Context&, const std::vector<std::string>&) override { return ""; }
};

// Goes through the ways to name a source: a catalogue name, a numeric id turned into a name (4
// becomes live), and nothing at all, for which the text "None" counts too.
TEST(CatalogToolsTest, DataSourceResolutionAndTableLookup) {
  auto sources = std::make_shared<fakeDataSources>();
  sources->all = {{.ID = 3, .Name = "idle"}, {.ID = 4, .Name = "live"}};
  // live alone is active, so it is the choice when neither the call nor the Deps names a source.
  // With a default configured, wh wins.
  sources->all[1].ConnectionConfig.Active = true;
  auto catalog = std::make_shared<fakeCatalog>();
  for (const std::string& def : {std::string("wh"), std::string()}) {
    auto registry = NewToolRegistry();
    ASSERT_TRUE(RegisterBuiltins(Deps{.Catalog = catalog, .DataSourceSvc = sources, .DefaultDataSourceName = def},
                                 *registry));
    auto schema = Tool_(*registry, "get_table_schema");
    // source is compared when error is empty; in the failing cases it has no effect.
    struct Case {
      Json params;
      std::string source, error;
    } cases[] = {
        {{{"table", "orders"}}, def.empty() ? "live" : "wh", ""},
        {{{"table", "orders"}, {"data_source_id", "None"}}, def.empty() ? "live" : "wh", ""},
        {{{"table", "orders"}, {"data_source_id", "sales"}}, "sales", ""},
        {{{"table", "été"}, {"data_source_id", "sales"}}, "sales", ""},
        {{{"table", "orders"}, {"data_source_id", "7"}}, "", "数据源 ID 7 不存在"},
        {{{"table", "orders"}, {"data_source_id", "4"}}, "live", ""},
        {{{"table", "orders"}, {"data_source_id", "3"}}, "idle", "数据源 \"idle\" 不存在或未导入元数据"},
        {{{"table", "nope"}, {"data_source_id", "sales"}}, "", "表 \"nope\" 不存在于数据源 \"sales\""},
        {{{"table", " "}}, "", "参数 table 不能为空"},
    };
    for (const auto& c : cases) {
      auto r = Call(*schema, c.params);
      EXPECT_EQ(r.Error, c.error) << c.params.dump();
      if (c.error.empty()) {
        EXPECT_EQ(r.Metadata, (Json{{"data_source_name", c.source}})) << c.params.dump();
        EXPECT_EQ(catalog->asked, (std::vector<std::string>{c.source}));
      }
    }
  }
  // No default, no active source and no id in the call: nothing is left to choose from.
  sources->all.clear();
  auto registry = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.Catalog = catalog, .DataSourceSvc = sources}, *registry));
  EXPECT_EQ(Call(*Tool_(*registry, "get_table_schema"), {{"table", "orders"}}).Error,
            "无可用数据源，请指定 data_source_id");
}

TEST(NLQToSQLToolTest, GeneratesWithoutRunning) {
  auto llm = std::make_shared<nlq::ScriptedLLM>();
  llm->answer = std::string("<SQL>SELECT COUNT(*) FROM Orders</SQL><EXPLANATION>订单数</EXPLANATION>");
  auto registry = NewToolRegistry();
  // No connector cache and no user states are supplied, so the tool has to manage with the
  // catalogue and the model.
  ASSERT_TRUE(RegisterBuiltins(Deps{.Catalog = std::make_shared<fakeCatalog>(), .LLM = llm, .DefaultDataSourceName = "wh"},
                               *registry));
  auto tool = Tool_(*registry, "nlq_to_sql");
  auto r = Call(*tool, {{"question", " 有多少订单 "}});
  ASSERT_TRUE(r.Success) << r.Error;
  // The whole object is compared, so an added field such as rows would fail here. The tagged parts
  // of the model's answer arrive as separate values.
  EXPECT_EQ(r.Data, (Json{{"sql", "SELECT COUNT(*) FROM Orders"}, {"explanation", "订单数"}, {"data_source_name", "wh"}}));
  EXPECT_EQ(llm->task, "text2sql");
  EXPECT_NE(llm->prompt.find("有多少订单"), std::string::npos);
  EXPECT_NE(llm->prompt.find("Orders"), std::string::npos);
  EXPECT_EQ(Call(*tool, {{"question", ""}}).Error, "参数 question 不能为空");
  // The tool shares this object with the test, so the new answer applies to the next call without
  // registering again.
  llm->answer = Fail(NewError("model down"));
  EXPECT_TRUE(Call(*tool, {{"question", "q"}}).Error.starts_with("SQL 生成失败: ")) << Call(*tool, {{"question", "q"}}).Error;
}

// ---- execute_caldrin_action against the fake data platform

TEST(CaldrinActionToolTest, CallerTokenDefaultsAndIdempotencyKey) {
  vantri::testing::FakeCaldrin caldrin;
  ASSERT_TRUE(caldrin.Start());
  // The fake takes this one token. The client also has a service token to offer, so a successful
  // call shows that the caller's was used.
  caldrin.AcceptTokens({"caller-token"});
  auto client = oag::NewClient(caldrin.BaseURL(), std::chrono::seconds(3),
                               {oag::WithServiceTokenFunc([] { return std::string("service-token"); })});
  auto registry = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.OAGClient = client}, *registry));
  auto tool = Tool_(*registry, "execute_caldrin_action");
  const ctx::Context caller = ctx::Background().WithValue(std::string(oag::TokenCtxKey), std::string("caller-token"));
  // The spaces around the name must be gone by the time it forms the request path. Neither mode
  // nor key is given, so the tool has to supply both.
  auto r = Call(*tool, {{"action_name", " update_status "}, {"object_type_id", 3}, {"params", {{"id", 1}}}}, "u1", caller);
  ASSERT_TRUE(r.Success) << r.Error;
  const std::string key = r.Metadata["idempotency_key"];
  // The shape of a random UUID: version digit 4, then a variant digit from 8 to b.
  EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << key;
  auto seen = caldrin.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/ontology/actions/update_status/execute");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer caller-token");
  EXPECT_EQ(seen[0].JSON()["mode"], "VALIDATE_AND_EXECUTE");
  // The key sent equals the one in the metadata, so a caller can repeat the request under the same
  // key.
  EXPECT_EQ(seen[0].JSON()["idempotency_key"], key);
  EXPECT_EQ(r.Data["code"], 0);
  // Validation goes to the validate path; a failure still names the key.
  caldrin.ClearRequests();
  // An object_type_id given as a string is accepted like a number.
  auto v = Call(*tool, {{"action_name", "a"}, {"object_type_id", "3"}, {"mode", "VALIDATE"}, {"idempotency_key", "k1"}},
               "u1", caller);
  ASSERT_TRUE(v.Success) << v.Error;
  EXPECT_EQ(caldrin.Requests().at(0).path, "/api/v1/ontology/actions/a/validate");
  auto other = Call(*tool, {{"action_name", "a"}, {"object_type_id", 3}, {"idempotency_key", "k2"}}, "u1",
                   ctx::Background().WithValue(std::string(oag::TokenCtxKey), std::string("someone-else")));
  EXPECT_FALSE(other.Success);
  EXPECT_EQ(other.Metadata, (Json{{"idempotency_key", "k2"}}));
  // Called without a token: the arguments are checked first, and an id of 0 counts as missing.
  EXPECT_EQ(Call(*tool, {{"action_name", "a"}, {"object_type_id", 0}}).Error, "参数 object_type_id 不能为空");
  EXPECT_EQ(Call(*tool, {{"action_name", " "}, {"object_type_id", 1}}).Error, "参数 action_name 不能为空");
  // Without a client the tool is still registered and reports the absence when called. The
  // arguments are valid, so nothing else can cause the error.
  auto bare = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{}, *bare));
  EXPECT_EQ(Call(*Tool_(*bare, "execute_caldrin_action"), {{"action_name", "a"}, {"object_type_id", 1}}).Error,
            "OAG 未启用");
}

// ---- get_doc over a documentation tree

TEST(DocToolTest, ReadsTheTreeAndNothingOutsideIt) {
  // mkdtemp writes the final name into this buffer, so it must be a modifiable array and not a
  // literal.
  char tmpl[] = "/tmp/get_doc.XXXXXX";
  const fs::path base = mkdtemp(tmpl);
  // Creates the parent directories first, as ofstream won't. The temporary stream closes at the
  // end of its statement, so the text is on disk before the tool reads it.
  auto write = [&](const std::string& rel, const std::string& body) {
    fs::create_directories((base / rel).parent_path());
    std::ofstream(base / rel) << body;
  };
  // The body exceeds the largest page of 100 KB, so each limit tried below really cuts it.
  write("story/ostrel/workflow.md", "# 工作流\n\n" + std::string(200 * 1024, 'z'));
  write("manuals/admin.md", "# 管理员\n\nroles\n");
  write("secret.md", "# s\n\nSECRET-BODY\n");
  // The link lies inside a documentation root, its target outside.
  fs::create_symlink(base / "secret.md", base / "manuals/leak.md");
  auto registry = NewToolRegistry();
  ASSERT_TRUE(RegisterBuiltins(Deps{.StoryRoot = (base / "story").string(), .ManualsRoot = (base / "manuals").string()},
                               *registry));
  auto tool = Tool_(*registry, "get_doc");
  // max_kb is held between 30 and 100, with 50 when absent: 10 becomes 30 and 500 becomes 100.
  for (auto [asked, kb] : {std::pair<Json, size_t>{Json(10), 30}, {Json(500), 100}, {Json(nullptr), 50}}) {
    Json params{{"product", "ostrel"}, {"name", "workflow"}};
    if (!asked.is_null()) params["max_kb"] = asked;
    auto r = Call(*tool, params);
    ASSERT_TRUE(r.Success) << r.Error;
    const std::string page = r.Data.get<std::string>();
    // The heading takes 13 bytes: "# " is 2, the three Chinese characters 9 in UTF-8, the two line
    // breaks 2. At 30 KB that leaves 30 * 1024 - 13 = 30707 letters.
    EXPECT_EQ(static_cast<size_t>(std::count(page.begin(), page.end(), 'z')), kb * 1024 - 13) << asked.dump();  // less the heading
  }
  for (const char* name : {"leak", "../secret", "../../" , "/etc/passwd"}) {
    auto r = Call(*tool, {{"name", name}});
    // A name that leads outside still gives a successful result, so the page text is searched for
    // the body of secret.md.
    ASSERT_TRUE(r.Success) << r.Error;
    EXPECT_EQ(r.Data.get<std::string>().find("SECRET-BODY"), std::string::npos) << name;
  }
  // The tool was registered while the tree existed. The error below shows that the roots are
  // looked at again on each call.
  fs::remove_all(base);
  auto gone = Call(*tool, {{"name", "x"}});
  EXPECT_FALSE(gone.Success);
  EXPECT_TRUE(gone.Error.starts_with("story 根目录不存在：")) << gone.Error;
}

}  // namespace
}  // namespace vantri::ostrel::tools
