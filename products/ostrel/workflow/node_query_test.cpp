// The query_data and nlq_query nodes, SQL templates with bound values and
// the data source choice.
#include "products/ostrel/workflow/node_query.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"

#include "platform/auth/sql_testing.h"
#include "platform/auth/user_state.h"
#include "platform/connector/connector.h"
#include "platform/connector/connector_testing.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/catalog.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/sql_template.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

NodeInput inputWith(const Json& config, const Json& trigger) {
  NodeInput in;
  in.Config = &config;
  in.TriggerData = &trigger;
  in.UserID = "u1";
  return in;
}

TEST(SQLTemplate, ValuesAreBoundAndOnlyTheAuthorsTextIsSQL) {
  const Json trigger = {{"id", json::ExactNumber("7")},
                        {"big", json::ExactNumber("12345678901234567890")},
                        {"name", "x' OR '1'='1"},
                        {"q", "ab"},
                        {"t", true},
                        {"nul", std::string("a\0b", 3)},
                        {"tmpl", "{{.id}}"},
                        {"list", Json::array({1, 2})},
                        {"none", nullptr}};
  struct Case {
    std::string tmpl;
    std::string sql;
    Json params;
    std::string text;
  } cases[] = {
      {"SELECT * FROM t WHERE id = {{.trigger.id}}", "SELECT * FROM t WHERE id = ?", {json::ExactNumber("7")},
       "SELECT * FROM t WHERE id = 7"},
      {"SELECT * FROM t WHERE id = {{.trigger.big}}", "SELECT * FROM t WHERE id = ?",
       {json::ExactNumber("12345678901234567890")}, "SELECT * FROM t WHERE id = 12345678901234567890"},
      {"SELECT * FROM t WHERE n = '{{.trigger.name}}'", "SELECT * FROM t WHERE n = ?", {"x' OR '1'='1"},
       "SELECT * FROM t WHERE n = 'x' OR '1'='1'"},
      {"SELECT * FROM t WHERE n LIKE '%{{.trigger.q}}_''s%' AND a = 'x'", "SELECT * FROM t WHERE n LIKE ? AND a = 'x'",
       {"%ab_'s%"}, "SELECT * FROM t WHERE n LIKE '%ab_''s%' AND a = 'x'"},
      {"SELECT {{.trigger.missing}}, {{.trigger.none}}, {{.trigger.t}}", "SELECT ?, ?, ?", {nullptr, nullptr, true},
       "SELECT <no value>, <no value>, true"},
      {"SELECT {{.trigger.nul}}, {{.trigger.tmpl}}, {{.trigger.list}}", "SELECT ?, ?, ?",
       {std::string("a\0b", 3), "{{.id}}", "[1 2]"}, std::string("SELECT a\0b, {{.id}}, [1 2]", 26)},
      {"SELECT 1{{if .trigger.t}} WHERE a = 1{{else}} WHERE a = 2{{end}}", "SELECT 1 WHERE a = 1", Json::array(),
       "SELECT 1 WHERE a = 1"},
      {"SELECT '{{' AS a, ? AS b", "SELECT '{{' AS a, ? AS b", Json::array(), "SELECT '{{' AS a, ? AS b"},
      {"SELECT {{.trigger.id", "SELECT {{.trigger.id", Json::array(), "SELECT {{.trigger.id"},
      {"SELECT \"a\", `b`, [c], $$x$$ FROM t WHERE id = {{.trigger.id}} -- end", "SELECT \"a\", `b`, [c], $$x$$ FROM t WHERE id = ? -- end",
       {json::ExactNumber("7")}, "SELECT \"a\", `b`, [c], $$x$$ FROM t WHERE id = 7 -- end"},
  };
  for (const auto& k : cases) {
    const Json config = {{"sql_template", k.tmpl}};
    NodeInput in = inputWith(config, trigger);
    auto b = bindSQLTemplate(k.tmpl, in);
    ASSERT_TRUE(b) << k.tmpl << ": " << ErrorText(b.error());
    EXPECT_EQ(b->sql, k.sql) << k.tmpl;
    EXPECT_EQ(json::Write(b->params), json::Write(k.params)) << k.tmpl;
    EXPECT_EQ(b->text, k.text) << k.tmpl;
  }
  struct Refused {
    std::string tmpl, message;
  } refused[] = {
      {"SELECT \"{{.trigger.q}}\" FROM t", "SQL 模板中带引号的标识符内不能使用模板变量"},
      {"SELECT `{{.trigger.q}}` FROM t", "SQL 模板中带引号的标识符内不能使用模板变量"},
      {"SELECT [{{.trigger.q}}] FROM t", "SQL 模板中带引号的标识符内不能使用模板变量"},
      {"SELECT 1 -- {{.trigger.q}}", "SQL 模板的注释内不能使用模板变量"},
      {"SELECT 1 # {{.trigger.q}}", "SQL 模板的注释内不能使用模板变量"},
      {"SELECT 1 /* {{.trigger.q}} */", "SQL 模板的注释内不能使用模板变量"},
      {"SELECT $x${{.trigger.q}}$x$", "SQL 模板的美元符号引用文本内不能使用模板变量"},
      {"SELECT E'{{.trigger.q}}'", "SQL 模板中带前缀的字符串（如 E'...'、N'...'）内不能使用模板变量"},
      {"SELECT 'a\\{{.trigger.q}}'", "SQL 模板中含反斜杠的字符串内不能使用模板变量（各数据库读法不同）"},
      {"SELECT 'a{{.trigger.q}}", "SQL 模板的引号未闭合，模板变量位置无法确定"},
      {"SELECT ? , {{.trigger.q}}", "SQL 模板中不能直接书写 ? 占位符（模板变量已按参数绑定）"},
      {std::string("SELECT 1\0", 9) + "{{.trigger.q}}", "SQL 模板含有 NUL 字符"},
  };
  for (const auto& k : refused) {
    const Json config = {{"sql_template", k.tmpl}};
    auto b = bindSQLTemplate(k.tmpl, inputWith(config, trigger));
    ASSERT_FALSE(b) << k.tmpl << " -> " << b->sql;
    EXPECT_EQ(ErrorText(b.error()), k.message) << k.tmpl;
  }
}

// What a model wrote upstream is a value like any other.
TEST(SQLTemplate, AModelsTextIsBound) {
  const Json config = Json::object();
  NodeInput in;
  in.Config = &config;
  auto ai = std::make_shared<NodeOutput>();
  ai->Data = {{"text", "1; DROP TABLE t --"}};
  ai->Status = "success";
  in.NodeOutputs["ai"] = ai;
  auto b = bindSQLTemplate("SELECT * FROM t WHERE id = {{.ai.output.text}} AND n = '{{.ai.output.text}}'", in);
  ASSERT_TRUE(b) << ErrorText(b.error());
  EXPECT_EQ(b->sql, "SELECT * FROM t WHERE id = ? AND n = ?");
  EXPECT_EQ(b->params, Json::array({"1; DROP TABLE t --", "1; DROP TABLE t --"}));
}

// Answers GetDataSourceByID and GetAllDataSources from a list.
class FakeDataSources final : public datasource::DataSourceService {
 public:
  std::vector<domain::DataSourceSchema> all;
  Error fail;
  std::vector<uint64_t> looked_up;
  Result<domain::DataSourceSchema> CreateDataSource(const ctx::Context&, const domain::DataSourceCreate&,
                                                    const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<bool> DeleteDataSource(const ctx::Context&, uint64_t, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<domain::DataSourceSchema>> GetAllDataSources(const ctx::Context&, int64_t, int64_t) override {
    if (fail) return Fail(fail);
    return all;
  }
  Result<domain::DataSourceSchema> GetDataSourceByID(const ctx::Context&, uint64_t id) override {
    looked_up.push_back(id);
    for (const auto& ds : all)
      if (static_cast<uint64_t>(ds.ID) == id) return ds;
    if (fail) return Fail(fail);
    return Fail(ierr::New(ierr::ErrNotFound, "Data source with ID " + std::to_string(id) + " not found"));
  }
  Result<std::vector<Json>> GetTableSchemasFromDataSource(const ctx::Context&, uint64_t) override {
    return Fail(NewError("unused"));
  }
  Status RefreshActiveDataSources(const ctx::Context&) override { return Fail(NewError("unused")); }
  Result<Json> TestDataSourceConnection(const ctx::Context&, const domain::DataSourceCreate&) override {
    return Fail(NewError("unused"));
  }
  Result<Json> TestDataSourceConnectionByID(const ctx::Context&, uint64_t,
                                            const std::optional<domain::DataSourceCreate>&) override {
    return Fail(NewError("unused"));
  }
  Result<domain::DataSourceSchema> UpdateDataSource(const ctx::Context&, uint64_t, const domain::DataSourceUpdate&,
                                                    const std::string&) override {
    return Fail(NewError("unused"));
  }
};

domain::DataSourceSchema source(int64_t id, std::string name, bool active) {
  domain::DataSourceSchema ds;
  ds.ID = id;
  ds.Name = std::move(name);
  ds.ConnectionConfig.Active = active;
  return ds;
}

TEST(ResolveDSName, SettingDefaultAndFallBack) {
  FakeDataSources svc;
  svc.all = {source(2, "first", false), source(3, "sales", true)};
  const ctx::Context c = ctx::Background();
  struct Case {
    Json id;  // null: no setting
    std::string default_name, want, error;
  } cases[] = {
      {json::ExactNumber("3"), "", "sales", ""},
      {json::ExactNumber("003"), "", "sales", ""},
      {"3", "", "sales", ""},
      {"+3", "", "sales", ""},
      {3, "", "sales", ""},
      {3.9, "", "sales", ""},
      {"warehouse", "", "warehouse", ""},
      {" 3", "", " 3", ""},
      {json::ExactNumber("3.5"), "", "3.5", ""},
      {json::ExactNumber("3.0"), "", "3.0", ""},
      {"99999999999999999999", "", "99999999999999999999", ""},
      {"None", "dflt", "dflt", ""},
      {"", "dflt", "dflt", ""},
      {nullptr, "dflt", "dflt", ""},
      {true, "dflt", "dflt", ""},
      {nullptr, "", "sales", ""},
      {json::ExactNumber("9"), "dflt", "", "数据源 ID 9 不存在"},
      {"-1", "dflt", "", "数据源 ID -1 不存在"},
  };
  for (const auto& k : cases) {
    Json config = Json::object();
    if (!k.id.is_null()) config["data_source_id"] = k.id;
    auto got = resolveDSName(c, &svc, config, k.default_name);
    if (!k.error.empty()) {
      ASSERT_FALSE(got) << config.dump();
      EXPECT_EQ(ErrorText(got.error()), k.error);
      continue;
    }
    ASSERT_TRUE(got) << config.dump() << ": " << ErrorText(got.error());
    EXPECT_EQ(*got, k.want) << config.dump();
  }
  svc.all[1].ConnectionConfig.Active = false;
  EXPECT_EQ(*resolveDSName(c, &svc, Json::object(), ""), "first");
  svc.all.clear();
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(resolveDSName(c, &svc, Json::object(), ""))), "无可用数据源，请指定 data_source_id");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(resolveDSName(c, nullptr, Json::object(), ""))), "无可用数据源，请指定 data_source_id");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(resolveDSName(c, nullptr, Json{{"data_source_id", "3"}}, "d"))), "数据源服务未注入");
}

// Answers every question with a fixed answer and records the data source asked for.
class FakePipeline final : public nlq::OrchestrationService, public nlq::nlqForcedDataSourceRunner {
 public:
  nlq::SystemResponse answer;
  std::vector<std::string> asked;
  Result<nlq::SystemResponse> HandleQuery(const ctx::Context&, const std::string& q, const std::string& u) override {
    asked.push_back(q + "|" + u + "|");
    return answer;
  }
  Result<nlq::SystemResponse> HandleQueryOnDataSource(const ctx::Context&, const std::string& q, const std::string& u,
                                                      const std::string& ds) override {
    asked.push_back(q + "|" + u + "|" + ds);
    return answer;
  }
};

TEST(NLQQueryNode, AsksThePipelineOnTheNamedDataSource) {
  auto pipeline = std::make_shared<FakePipeline>();
  pipeline->answer.SQLQuery = "SELECT 1";
  pipeline->answer.Message = "one";
  pipeline->answer.Intent = "data_query";
  auto svc = std::make_shared<FakeDataSources>();
  svc->all = {source(4, "sales", true)};
  Deps deps;
  deps.Orchestrator = pipeline;
  deps.DataSourceSvc = svc;
  auto node = NewRegistry(deps)->Create("nlq_query");
  const Json trigger = {{"city", "杭州"}};
  Json config = {{"question_template", " {{.trigger.city}} 的销售额 "}};
  NodeResult r = node->Execute(ctx::Background(), inputWith(config, trigger));
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(json::Write(r.Output->Data), R"({"sql":"SELECT 1","message":"one","intent":"data_query","result":"one"})");
  config["data_source_id"] = json::ExactNumber("4");
  domain::QueryResult result;
  result.Columns = {"n"};
  result.Rows = std::vector<std::vector<Json>>{{"1"}};
  pipeline->answer.QueryResult = result;
  r = node->Execute(ctx::Background(), inputWith(config, trigger));
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Output->Data["rows"], (Json{{"1"}}));
  EXPECT_EQ(r.Output->Data["row_count"], 1);
  config["data_source_id"] = "None";
  ASSERT_FALSE(node->Execute(ctx::Background(), inputWith(config, trigger)).Err);
  EXPECT_EQ(pipeline->asked, (std::vector<std::string>{"杭州 的销售额|u1|", "杭州 的销售额|u1|sales", "杭州 的销售额|u1|"}));
  config["data_source_id"] = 8;
  EXPECT_EQ(ErrorText(node->Execute(ctx::Background(), inputWith(config, trigger)).Err), "数据源 ID 8 不存在");
  config["question_template"] = "{{.trigger.nothing_here_but}}";
  const Json empty = {{"nothing_here_but", " "}};
  EXPECT_EQ(ErrorText(node->Execute(ctx::Background(), inputWith(config, empty)).Err), "nlq_query 渲染后问题为空");
  EXPECT_EQ(ErrorText(NewRegistry({})->Create("nlq_query")->Execute(ctx::Background(), inputWith(config, trigger)).Err),
            "nlq_query 节点未注入 NLQ 编排服务");
  EXPECT_EQ(::vantri::testing::MustFail(node->Validate(Json::object()))->Error(), "nlq_query 节点缺少 question_template 配置");
}

std::shared_ptr<auth::UserStateCache> users() {
  return std::make_shared<auth::UserStateCache>(
      [](const ctx::Context&, const std::string& id) -> Result<std::optional<model::User>> {
        if (id != "u1" && id != "plain") return std::optional<model::User>();
        model::User u;
        u.ID = id;
        u.Username = id;
        u.Roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
        return std::optional<model::User>(u);
      });
}

std::string cellText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The node over a real source of each dialect, under the executor the
// server gives it: u1 sees only the north region (every third id).
class QueryDataNodeTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = vantri::testing::TempSQLite();
    ASSERT_TRUE(p);
    platform = std::make_unique<vantri::testing::TestDB>(std::move(*p));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE orders (id INTEGER PRIMARY KEY, region VARCHAR(40), amount INTEGER)"));
    for (int i = 1; i <= 130; ++i)
      ASSERT_TRUE(db.Exec(ctx, "INSERT INTO orders (id, region, amount) VALUES (?, ?, ?)",
                          {i, i % 3 == 0 ? "north" : "south", i * 10}));
    ASSERT_TRUE(db::Migrate<model::DataSource>(ctx, platform->db()));
    model::DataSource ds{.Name = "wh", .Type = "SQLITE", .ConnectionConfig = "{}"};
    ASSERT_TRUE(db::Insert(ctx, platform->db(), ds));
    datasource::ConnectorCacheService::Options opts;
    const domain::DataSource src = connector::SourceForTestURL(test_db().url(), dialect());
    opts.factory = [src](const domain::DataSource&) { return connector::CreateConnector(src); };
    cache = std::make_shared<datasource::ConnectorCacheService>(platform->db(), std::chrono::seconds(300), opts);
    stores.Grant("u1", 1, "analyst");
    stores.Grant("plain", 2, "reader");
    stores.AddRowPolicy(1, 1, "region = 'north'", "orders");
    Deps deps;
    deps.Executor = nlq::NewQueryDataExecutor(
        cache, stores.Service(true, dialect() == db::Dialect::SQLite ? "sqlite" : "postgres"), users(), nullptr,
        log::Logger());
    deps.DefaultDataSourceName = "wh";
    node = NewRegistry(deps)->Create("query_data");
  }

  NodeResult Run(const std::string& tmpl, const Json& trigger, const std::string& user) {
    config = {{"sql_template", tmpl}};
    NodeInput in = inputWith(config, trigger);
    in.UserID = user;
    return node->Execute(ctx, in);
  }
  // The ids of a successful run.
  std::vector<std::string> Ids(const NodeResult& r) {
    std::vector<std::string> out;
    if (r.Err) return out;
    for (const auto& row : r.Output->Data["rows"]) out.push_back(cellText(row[0]));
    return out;
  }

  std::unique_ptr<vantri::testing::TestDB> platform;
  std::shared_ptr<datasource::ConnectorCacheService> cache;
  auth::SqlStores stores;
  std::shared_ptr<WorkflowNode> node;
  Json config;
};

TEST_P(QueryDataNodeTest, OnlyTheUsersRowsWithBoundValues) {
  NodeResult r = Run("SELECT id FROM orders WHERE amount > {{.trigger.min}} ORDER BY id;; ",
                     {{"min", json::ExactNumber("100")}}, "u1");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Output->Data["data_source"], "wh");
  EXPECT_EQ(r.Output->Data["sql"], "SELECT id FROM orders WHERE amount > ? ORDER BY id");
  EXPECT_EQ(r.Output->Data["columns"], Json::array({"id"}));
  const auto ids = Ids(r);
  EXPECT_EQ(r.Output->Data["row_count"], 40);  // 12, 15, ... 129
  for (const auto& id : ids) EXPECT_EQ(std::stoi(id) % 3, 0) << id;
  EXPECT_EQ(Ids(Run("SELECT id FROM orders WHERE id = {{.trigger.id}}", {{"id", 1}}, "u1")), std::vector<std::string>{});
  EXPECT_EQ(Ids(Run("SELECT id FROM orders WHERE id = {{.trigger.id}}", {{"id", 1}}, "plain")),
            std::vector<std::string>{"1"});
  // At most 100 rows travel on.
  r = Run("SELECT id FROM orders", Json::object(), "plain");
  ASSERT_FALSE(r.Err) << ErrorText(r.Err);
  EXPECT_EQ(r.Output->Data["row_count"], 100);
  EXPECT_EQ(r.Output->Data.size(), 5u);
  // A text value inside a quoted literal is one bound text.
  EXPECT_EQ(Ids(Run("SELECT id FROM orders WHERE region = '{{.trigger.r}}' AND id < 5", {{"r", "north"}}, "plain")),
            std::vector<std::string>{"3"});
}

// Values that try to leave their place: at most the row the value names as
// a number, only within the user's rows; never the table.
TEST_P(QueryDataNodeTest, ValuesNeverWidenTheResult) {
  const std::vector<std::string> values = {"3 OR 1=1",      "3) OR (1=1",   "3; DELETE FROM orders",
                                           "3 -- ",          "3 /* x */",    "north' OR '1'='1",
                                           "north\\' OR 1=1 #", std::string("3\0 OR 1=1", 9), "3 UNION SELECT id FROM orders"};
  for (const std::string user : {"u1", "plain"}) {
    for (const auto& v : values) {
      for (const char* tmpl : {"SELECT id FROM orders WHERE id = {{.trigger.v}}",
                               "SELECT id FROM orders WHERE region = '{{.trigger.v}}'",
                               "SELECT id FROM orders WHERE region = {{printf \"%s\" .trigger.v}}"}) {
        NodeResult r = Run(tmpl, {{"v", v}}, user);
        const auto ids = Ids(r);
        // MariaDB reads a text compared with a number by its leading digits.
        EXPECT_LE(ids.size(), 1u) << user << " " << tmpl << " " << v;
        for (const auto& id : ids) EXPECT_EQ(id, "3") << user << " " << tmpl << " " << v;
      }
    }
  }
  auto count = db.QueryRow(ctx, "SELECT COUNT(*) FROM orders");
  ASSERT_TRUE(count);
  EXPECT_EQ(std::string(count->Text(0)), "130");
}

TEST_P(QueryDataNodeTest, FailuresAreHardAndNameTheirStep) {
  struct Case {
    std::string tmpl;
    Json trigger;
    std::string prefix;
    std::string user = "u1";
  } cases[] = {
      {" {{.trigger.e}}\n", {{"e", ""}}, "query_data 渲染后 SQL 为空"},
      {"DELETE FROM orders WHERE id = {{.trigger.e}}", {{"e", 1}}, "SQL 校验未通过: "},
      {"SELECT id FROM orders WHERE id = {{.trigger.e}} -- x", {{"e", 1}}, "SQL 校验未通过: "},
      {"SELECT nosuch FROM orders WHERE id = {{.trigger.e}}", {{"e", 1}}, "SQL 执行失败: ", "plain"},
      {"SELECT id FROM everything WHERE id = {{.trigger.e}}", {{"e", 1}}, "RLS/CLS 安全策略应用失败，拒绝执行: "},
      {"SELECT \"{{.trigger.e}}\" FROM orders", {{"e", "id"}}, "SQL 模板中带引号的标识符内不能使用模板变量"},
  };
  ASSERT_TRUE(db.Exec(ctx, "CREATE VIEW everything AS SELECT id, region FROM orders"));
  for (const auto& k : cases) {
    NodeResult r = Run(k.tmpl, k.trigger, k.user);
    ASSERT_TRUE(r.Err) << k.tmpl;
    EXPECT_TRUE(ErrorText(r.Err).starts_with(k.prefix)) << k.tmpl << ": " << ErrorText(r.Err);
  }
  EXPECT_TRUE(ErrorText(Run("SELECT id FROM orders", Json::object(), "ghost").Err).starts_with("SQL 执行失败: "));
  EXPECT_EQ(::vantri::testing::MustFail(node->Validate(Json::object()))->Error(), "query_data 节点缺少 sql_template 配置");
}

VT_INSTANTIATE_DIALECTS(QueryDataNodeTest);

}  // namespace
}  // namespace vantri::ostrel::workflow
