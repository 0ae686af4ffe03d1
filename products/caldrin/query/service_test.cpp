// The ontology SQL service over real databases: where a statement runs, the
// identity and read checks, the security steps, macros, the edit overlay,
// and the platform's own rewrites and confirmation on each database.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/auth/auth_testing.h"
#include "platform/connector/connector_testing.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/query/test_util.h"
#include "testing/testdb.h"

namespace vantri::caldrin::query {
namespace {

using namespace testing_util;

// "code status detail" of an error.
std::string Coded(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + std::to_string(q->Status) + " " + q->Detail : "plain " + ErrorText(err);
}

// Rows as "a|b;c|d;" with null as "~".
std::string Rows(const QueryResult& r) {
  std::string out;
  if (!r.Rows) return out;
  for (const auto& row : *r.Rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += '|';
      out += row[i].is_null() ? "~" : row[i].is_string() ? row[i].get<std::string>() : row[i].dump();
    }
    out += ';';
  }
  return out;
}

// The latest edits by object id, as the ontology repository keeps them.
class fakeEdits final : public semantic::EditValueReader {
 public:
  std::vector<ontology::OntologyEdit> edits;
  std::vector<std::vector<std::string>> asked;
  void Add(uint64_t type, std::string id, std::string prop, std::string value) {
    ontology::OntologyEdit e;
    e.ObjectTypeID = type;
    e.ObjectID = std::move(id);
    e.PropertyAPIName = std::move(prop);
    e.NewValue = std::move(value);
    edits.push_back(std::move(e));
  }
  Result<std::vector<ontology::OntologyEdit>> GetLatestEditValues(const ctx::Context&, uint64_t type,
                                                                  const std::vector<std::string>& ids) override {
    asked.push_back(ids);
    std::vector<ontology::OntologyEdit> out;
    for (const auto& e : edits)
      if (e.ObjectTypeID == type && std::find(ids.begin(), ids.end(), e.ObjectID) != ids.end()) out.push_back(e);
    return out;
  }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = vantri::testing::TempSQLite();
    ASSERT_TRUE(w) << ErrorText(w.error());
    warehouse.emplace(std::move(*w));
    auto o = vantri::testing::TempSQLite();
    ASSERT_TRUE(o) << ErrorText(o.error());
    other.emplace(std::move(*o));
    auto p = vantri::testing::TempSQLite();
    ASSERT_TRUE(p) << ErrorText(p.error());
    platform.emplace(std::move(*p));
    const auto& wdb = warehouse->db();
    for (const char* sql :
         {"CREATE TABLE crm_customer (cust_id INTEGER PRIMARY KEY, cust_name TEXT, region TEXT, total INTEGER, "
          "cust_status TEXT)",
          "INSERT INTO crm_customer VALUES (1, 'Ann', 'east', 30, 'a'), (2, 'Bob', 'west', 10, 'b'), "
          "(3, 'Cid', 'east', 20, NULL)",
          "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, amount INTEGER)",
          "INSERT INTO orders VALUES (10, 1, 5), (11, 1, 7), (12, 2, 9)",
          "CREATE TABLE pairs (a INTEGER, b TEXT, v TEXT)", "INSERT INTO pairs VALUES (7, 'x', 'old'), (7, 'y', 'old')"})
      ASSERT_TRUE(wdb.Exec(ctx, sql)) << sql;
    ASSERT_TRUE(platform->db().Exec(ctx, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"));
    ASSERT_TRUE(platform->db().Exec(ctx, "INSERT INTO notes VALUES (1, 'platform secret')"));

    reader->Add(D(1, "customer", 1, "crm_customer",
                  {P("id", "cust_id"), P("name", "cust_name"), P("region"), P("total"), P("status", "cust_status")},
                  {}, "cust_id"));
    reader->Add(D(2, "order", 1, "orders", {P("id"), P("customer_id"), P("amount")}));
    reader->Add(D(3, "product", 2, "products", {P("id")}));
    reader->Add(D(4, "note", 0, "notes", {P("id"), P("body")}));
    reader->Add(D(5, "pair", 1, "pairs", {P("a"), P("b"), P("v")}, {}, "", R"(["a","b"])"));
    reader->Add(D(6, "keyless", 1, "orders", {P("id"), P("amount")}, {}, ""));
    security->rls_mark = "";
    security->cls_mark = "";
    svc.WithRunner(std::make_shared<PlatformReadOnlyRunner>(platform->db()))
        .WithConnectorProvider([this](const ctx::Context&, uint64_t id) -> Result<connector::ConnectorPtr> {
          sources_asked.push_back(id);
          const auto& t = id == 1 ? *warehouse : *other;
          return connector::CreateConnector(connector::SourceForTestURL(t.url(), db::Dialect::SQLite));
        })
        .WithEditOverlay(edits);
  }

  Result<OntologySQLService::Execution> Exec(const std::string& sql, const std::string& user = "u1",
                                             int limit = 0, SQLMeta* meta = nullptr) {
    return svc.Execute(ctx, sql, user, limit, meta);
  }

  ctx::Context ctx = ctx::Background();
  std::optional<vantri::testing::TestDB> warehouse, other, platform;
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<FakeSecurity> security = std::make_shared<FakeSecurity>();
  std::shared_ptr<fakeEdits> edits = std::make_shared<fakeEdits>();
  std::vector<uint64_t> sources_asked;
  OntologySQLService svc{reader, security};
};

TEST_F(ServiceTest, RunsOnTheObjectsSourceWithTheLiteralsBound) {
  const std::string sql =
      "SELECT name, total FROM customer WHERE region = 'east' AND name <> 'x'' OR 1=1 --' ORDER BY total DESC";
  auto out = Exec(sql);
  ASSERT_TRUE(out) << Coded(out.error());
  EXPECT_EQ(out->Result.Columns, (std::vector<std::string>{"name", "total"}));
  EXPECT_EQ(Rows(out->Result), "Ann|30;Cid|20;");
  EXPECT_EQ(out->Meta.Objects, (std::vector<std::string>{"customer"}));
  EXPECT_EQ(sources_asked, (std::vector<uint64_t>{1}));
  // The preview's statement with its arguments gives the same rows.
  auto preview = svc.Translate(ctx, sql, "u1");
  ASSERT_TRUE(preview) << Coded(preview.error());
  db::Args args(preview->Args.begin(), preview->Args.end());
  auto direct = warehouse->db().Query(ctx, preview->SQL, args);
  ASSERT_TRUE(direct) << ErrorText(direct.error());
  std::string rows;
  for (const auto& r : *direct) rows += std::string(r.Text(0)) + "|" + std::string(r.Text(1)) + ";";
  EXPECT_EQ(rows, Rows(out->Result));
}

TEST_F(ServiceTest, AStatementWithoutObjectsRunsReadOnlyOnTheProgramDatabase) {
  auto out = Exec("SELECT 1 + 1 AS two, upper('a')");
  ASSERT_TRUE(out) << Coded(out.error());
  EXPECT_EQ(Rows(out->Result), "2|A;");
  EXPECT_TRUE(out->Meta.Objects.empty());
  EXPECT_TRUE(sources_asked.empty());
  // The runner refuses a write even when one reaches it.
  PlatformReadOnlyRunner runner(platform->db());
  EXPECT_FALSE(runner.Run(ctx, "DELETE FROM notes", {}));
  EXPECT_FALSE(runner.Run(ctx, "INSERT INTO notes (body) VALUES (?)", {std::string("x")}));
  auto n = platform->db().QueryRow(ctx, "SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(n);
  EXPECT_EQ(db::ToInt((*n)[0]).value_or(-1), 1);
}

TEST_F(ServiceTest, ObjectsMustShareOneBoundSource) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT c.name FROM customer c JOIN product p ON c.id = p.id",
       "VALIDATION_ERROR 422 Ontology SQL 不支持跨数据源 JOIN（对象 \"customer\" 与 \"product\" 的数据源不同）"},
      {"SELECT id FROM customer WHERE id IN (SELECT id FROM product)",
       "VALIDATION_ERROR 422 Ontology SQL 不支持跨数据源 JOIN（对象 \"customer\" 与 \"product\" 的数据源不同）"},
      // The program's own tables are never read as objects.
      {"SELECT body FROM note", "VALIDATION_ERROR 422 对象 \"note\" 未绑定数据源，Ontology SQL 不在平台数据库上执行"},
      {"SELECT n.body FROM note n JOIN customer c ON n.id = c.id",
       "VALIDATION_ERROR 422 Ontology SQL 不支持跨数据源 JOIN（对象 \"note\" 与 \"customer\" 的数据源不同）"},
  };
  for (const auto& c : cases) {
    auto out = Exec(c.sql);
    ASSERT_FALSE(out) << c.sql;
    EXPECT_EQ(Coded(out.error()), c.error) << c.sql;
    auto preview = svc.Translate(ctx, c.sql, "u1");
    ASSERT_FALSE(preview) << c.sql;
    EXPECT_EQ(Coded(preview.error()), c.error) << c.sql;
  }
  EXPECT_TRUE(sources_asked.empty());
}

TEST_F(ServiceTest, ABlankCallerIsRefused) {
  for (const char* user : {"", " \t\n"}) {
    const std::string want =
        "AUTH_ERROR 401 缺少用户身份（user_id 为空），拒绝执行 Ontology SQL（RLS/CLS 无法注入）";
    auto preview = svc.Translate(ctx, "SELECT name FROM customer", user);
    ASSERT_FALSE(preview);
    EXPECT_EQ(Coded(preview.error()), want);
    auto out = Exec("SELECT 1", user);
    ASSERT_FALSE(out);
    EXPECT_EQ(Coded(out.error()), want);
  }
  EXPECT_TRUE(security->dialects.empty());
}

TEST_F(ServiceTest, EveryObjectNeedsItsReadPermission) {
  std::vector<std::pair<std::string, uint64_t>> asked;
  svc.WithObjectAuthorizer([&](const ctx::Context& c, uint64_t id) -> Result<bool> {
    asked.emplace_back(c.StringValue(semantic::CtxUserIDKey), id);
    return id != 2;
  });
  auto out = Exec("SELECT a.name FROM customer a JOIN customer b ON a.id = b.id WHERE a.id IN "
                  "(SELECT customer_id FROM order)",
                  " u7 ");
  ASSERT_FALSE(out);
  EXPECT_EQ(Coded(out.error()), "AUTHZ_ERROR 403 无对象读取权限（ontology:order:read）");
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, uint64_t>>{{"u7", 1}, {"u7", 2}}));
  EXPECT_TRUE(security->dialects.empty()) << "no rewrite before the read check";
  auto mine = Exec("SELECT a.name FROM customer a JOIN customer b ON a.id = b.id ORDER BY a.name", "u7");
  ASSERT_TRUE(mine) << Coded(mine.error());
  EXPECT_EQ(Rows(mine->Result), "Ann;Bob;Cid;");
}

// Names hidden per object type id, as the marking service answers them.
class fakeMarkings final : public semantic::MarkingColumnChecker {
 public:
  std::map<uint64_t, std::vector<std::string>> hidden;
  Result<std::vector<std::string>> ColumnsHiddenByMarking(const ctx::Context&, const std::string&,
                                                          uint64_t type) override {
    return hidden[type];
  }
};

// A marked property is refused under its name and under the column it maps
// (a name its column differs from), and a name in capitals is matched in
// whatever case the statement is written.
TEST_F(ServiceTest, AMarkedPropertyIsRefusedByNameAndColumnInAnyCase) {
  auto markings = std::make_shared<fakeMarkings>();
  markings->hidden[1] = {"name"};  // mapped to cust_name
  reader->Add(D(7, "member", 1, "crm_customer", {P("id", "cust_id"), P("Nick", "cust_name"), P("region")}, {}, "cust_id"));
  markings->hidden[7] = {"Nick"};
  svc.WithMarkingChecker(markings);
  for (const std::string sql : {"SELECT name FROM customer", "select name from customer",
                                "SELECT region AS cust_name FROM customer", "SELECT Nick FROM member",
                                "SELECT \"Nick\" FROM member", "SELECT m.Nick FROM member m",
                                "select id from member where Nick = 'Ann'"}) {
    auto out = Exec(sql);
    ASSERT_FALSE(out) << sql;
    EXPECT_TRUE(Coded(out.error()).starts_with("AUTHZ_ERROR 403 属性 ")) << sql << " -> " << Coded(out.error());
  }
  for (const std::string sql : {"SELECT id, region FROM customer ORDER BY id", "select id, region from member order by id"}) {
    auto open = Exec(sql);
    ASSERT_TRUE(open) << sql << " " << Coded(open.error());
    EXPECT_EQ(Rows(open->Result), "1|east;2|west;3|east;") << sql;
  }
}

TEST_F(ServiceTest, RowThenColumnSecurityInTheSourcesDialect) {
  security->rls_mark = " /*rls*/";
  security->cls_mark = " /*cls*/";
  struct Case {
    Error rls, cls;
    const char* want;  // the physical SQL's tail, or the error
    bool rls_injected, cls_injected;
    const char* note;
  } cases[] = {
      {nullptr, nullptr, "LIMIT 500 /*rls*/ /*cls*/", true, true, ""},
      {nullptr, NewError("no allowed columns specified for user"), "LIMIT 500 /*rls*/", true, false,
       "CLS 跳过注入（用户未配置列级权限，无列限制）"},
      {nullptr, NewError("all columns removed due to CLS policy"),
       "RLS_APPLICATION_FAILED 500 CLS 注入失败，拒绝执行 Ontology SQL: all columns removed due to CLS policy", false,
       false, ""},
      {NewError("policy store down"), nullptr,
       "RLS_APPLICATION_FAILED 500 RLS 注入失败，拒绝执行 Ontology SQL: policy store down", false, false, ""},
  };
  for (const auto& c : cases) {
    security->rls_error = c.rls;
    security->cls_error = c.cls;
    security->dialects.clear();
    auto t = svc.Translate(ctx, "SELECT name FROM customer", "u1");
    if (std::string(c.want).starts_with("RLS_")) {
      ASSERT_FALSE(t) << c.want;
      EXPECT_EQ(Coded(t.error()), c.want);
      continue;
    }
    ASSERT_TRUE(t) << Coded(t.error());
    EXPECT_TRUE(t->SQL.ends_with(c.want)) << t->SQL;
    EXPECT_EQ(t->Meta.RLSInjected, c.rls_injected);
    EXPECT_EQ(t->Meta.CLSInjected, c.cls_injected);
    EXPECT_EQ(t->Meta.SecurityNote, c.note);
    EXPECT_EQ(security->dialects, (std::vector<db::Dialect>{db::Dialect::SQLite}));
  }
}

TEST_F(ServiceTest, TheSourceConfirmsTheStatementBeforeItRuns) {
  security->rls_mark = " /*rls*/";
  for (const auto& [why, want] : std::vector<std::pair<std::string, std::string>>{
           {"row-level security cannot be applied to this statement: it reads a view",
            "RLS_APPLICATION_FAILED 500 RLS 注入失败，拒绝执行 Ontology SQL: row-level security cannot be applied to this "
            "statement: it reads a view"},
           {"column-level security cannot be applied to this statement: x",
            "RLS_APPLICATION_FAILED 500 CLS 注入失败，拒绝执行 Ontology SQL: column-level security cannot be applied to "
            "this statement: x"}}) {
    security->confirm_error = NewError(why);
    security->confirmed.clear();
    SQLMeta meta;
    auto out = Exec("SELECT name FROM customer WHERE region = 'east'", "u1", 0, &meta);
    ASSERT_FALSE(out);
    EXPECT_EQ(Coded(out.error()), want);
    // The statement as rewritten, before the security rewrites.
    EXPECT_EQ(security->confirmed,
              (std::vector<std::string>{"SELECT cust_name AS name FROM crm_customer WHERE region = ? LIMIT 500"}));
    EXPECT_EQ(meta.Objects, (std::vector<std::string>{"customer"}));
  }
}

TEST_F(ServiceTest, MacrosExpandOnlyWhenExecuting) {
  std::vector<std::string> expanded;
  svc.SetMacroResolver([&](const ctx::Context&, const std::string& sql) -> Result<std::string> {
    expanded.push_back(sql);
    if (sql.find("{{macro:gone}}") != std::string::npos) return Fail(ierr::NewInternalServerError("解析宏失败: gone"));
    std::string out = sql;
    out.replace(out.find("{{macro:east}}"), 14, "region = 'east'");
    return out;
  });
  const std::string sql = "SELECT name FROM customer WHERE {{macro:east}} ORDER BY name";
  auto out = Exec(sql);
  ASSERT_TRUE(out) << Coded(out.error());
  EXPECT_EQ(Rows(out->Result), "Ann;Cid;");
  EXPECT_EQ(expanded, (std::vector<std::string>{sql}));
  auto preview = svc.Translate(ctx, sql, "u1");
  ASSERT_FALSE(preview);
  EXPECT_EQ(Coded(preview.error()), "VALIDATION_ERROR 422 SQL 含不支持字符 \"{\"");
  EXPECT_EQ(expanded.size(), 1u);
  auto gone = Exec("SELECT {{macro:gone}}");
  ASSERT_FALSE(gone);
  EXPECT_EQ(Coded(gone.error()), "INTERNAL_SERVER_ERROR 500 解析宏失败: gone");
}

TEST_F(ServiceTest, PendingEditsAreLaidOverTheSelectedProperties) {
  edits->Add(1, "1", "name", R"("Ann B.")");
  edits->Add(1, "3", "region", R"("north")");
  edits->Add(1, "3", "total", "99");
  edits->Add(2, "1", "name", R"("not this type")");
  auto out = Exec("SELECT id, name, total FROM customer ORDER BY id");
  ASSERT_TRUE(out) << Coded(out.error());
  EXPECT_EQ(Rows(out->Result), "1|Ann B.|30;2|Bob|10;3|Cid|99.0;");
  EXPECT_EQ(out->Result.EditedFields, (std::vector<std::string>{"name", "total"}));
  EXPECT_EQ(out->Meta.OverlayNote, "编辑态叠加属性: name, total");
  // One look-up for the distinct keys of the rows.
  EXPECT_EQ(edits->asked, (std::vector<std::vector<std::string>>{{"1", "2", "3"}}));
}

TEST_F(ServiceTest, TheOverlayTellsWhyItWasSkipped) {
  edits->Add(1, "1", "name", R"("Ann B.")");
  edits->Add(1, "3", "name", R"("Cid C.")");
  edits->Add(5, std::string("7\0x", 3), "v", R"("new")");
  edits->Add(6, "10", "amount", "1");
  struct Case {
    const char* sql;
    const char* cls_mark;
    const char* rows;
    const char* note;
  } cases[] = {
      {"SELECT name FROM customer WHERE id = 1", "", "Ann;", "编辑态叠加跳过：结果未包含主键列 cust_id（无法定位行）"},
      {"SELECT id, amount FROM keyless WHERE id = 10", "", "10|5;", "编辑态叠加跳过：对象未定义主键列"},
      // A key of two columns is their values joined by NUL.
      {"SELECT a, b, v FROM pair ORDER BY b", "", "7|x|new;7|y|old;", "编辑态叠加属性: v"},
      // Cells the column rewrite may have masked get no edit.
      {"SELECT id, name FROM customer WHERE id = 1", " ", "1|Ann;", "编辑态叠加跳过：列级安全已改写查询列"},
      {"SELECT id, name FROM customer WHERE id = 2", "", "2|Bob;", ""},
      // A column the statement named itself is neither a property nor a key.
      {"SELECT id AS id, region AS name FROM customer WHERE id = 1", "", "1|east;",
       "编辑态叠加跳过：结果未包含主键列 cust_id（无法定位行）"},
      {"SELECT 3 AS id, name FROM customer WHERE id = 1", "", "3|Ann;",
       "编辑态叠加跳过：结果未包含主键列 cust_id（无法定位行）"},
      {"SELECT 3 AS \"id\", name FROM customer WHERE id = 1", "", "3|Ann;",
       "编辑态叠加跳过：结果未包含主键列 cust_id（无法定位行）"},
  };
  for (const auto& c : cases) {
    security->cls_mark = c.cls_mark;
    auto out = Exec(c.sql);
    ASSERT_TRUE(out) << c.sql << ": " << Coded(out.error());
    EXPECT_EQ(Rows(out->Result), c.rows) << c.sql;
    EXPECT_EQ(out->Meta.OverlayNote, c.note) << c.sql;
  }
}

TEST(RowKey, JoinsKeyValuesWithNul) {
  EXPECT_EQ(rowKeyOf({Json(7), Json("x")}, {0, 1}), std::string("7\0x", 3));
  EXPECT_EQ(rowKeyOf({Json(nullptr), Json("x")}, {0, 1}), std::string("\0x", 2));
  EXPECT_EQ(rowKeyOf({Json("a"), Json(nullptr)}, {1}), "");
  EXPECT_EQ(rowKeyOf({Json("k")}, {0}), "k");
}

TEST(PkColumns, ListThenSingleColumn) {
  struct Case {
    const char* list;
    const char* single;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a","b"])", "k", {"a", "b"}}, {"[]", "k", {"k"}},     {"not json", "k", {"k"}},
      {R"(["a",1])", "k", {"k"}},        {"", "", {}},            {R"({"a":1})", "", {}},
  };
  for (const auto& c : cases) {
    ontology::OntologyObjectType t;
    t.PkColumns = c.list;
    t.PkColumn = c.single;
    EXPECT_EQ(pkColumnsOf(t), c.want) << c.list;
  }
}

// The platform's rewrites and confirmation on each database: a row policy
// narrows what a user reads, and a restricted user reads no view.
class OntologySQLSecurity : public auth::testing::AuthDBTest {
 protected:
  void SetUp() override {
    AuthDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE sales (id INTEGER PRIMARY KEY, region VARCHAR(20), amt INTEGER)"));
    RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO sales VALUES (1, 'east', 10), (2, 'west', 20), (3, 'east', 30)"));
    RT_ASSERT_OK(db.Exec(ctx, "CREATE VIEW sales_view AS SELECT id, region, amt FROM sales"));
    RT_ASSERT_OK(db.Exec(ctx, "CREATE TABLE vault (secret VARCHAR(20))"));
    RT_ASSERT_OK(db.Exec(ctx, "INSERT INTO vault VALUES ('hunter2')"));
    auto role = AddRole("east_sales");
    AddUser("u-east", "ann", "", {role.ID});
    AddUser("u-all", "bob");
    AddRowPolicy(role.ID, "east only", "sales", "region = 'east'");
    reader->Add(D(1, "sale", 1, "sales", {P("id"), P("region"), P("amount", "amt")}));
    reader->Add(D(2, "sale_view", 1, "sales_view", {P("id"), P("region"), P("amount", "amt")}));
    svc = std::make_unique<OntologySQLService>(reader, std::make_shared<PlatformSecurity>(security));
    svc->WithConnectorProvider([this](const ctx::Context&, uint64_t) {
      return connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
    });
  }

  std::string Run(const std::string& sql, const std::string& user) {
    auto out = svc->Execute(ctx, sql, user, 0);
    return out ? Rows(out->Result) : Coded(out.error());
  }

  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::unique_ptr<OntologySQLService> svc;
};

TEST_P(OntologySQLSecurity, ARowPolicyNarrowsTheRows) {
  const std::string sql = "SELECT region, amount FROM sale WHERE amount >= 10 ORDER BY amount";
  EXPECT_EQ(Run(sql, "u-east"), "east|10;east|30;");
  EXPECT_EQ(Run(sql, "u-all"), "east|10;west|20;east|30;");
}

// Calls read as the built-in functions on every database (MySQL takes a name
// with a blank before "(" for a function of the current schema).
TEST_P(OntologySQLSecurity, FunctionCallsReachTheBuiltIns) {
  EXPECT_EQ(Run("SELECT region, max(amount), COUNT(1), sum(amount) FROM sale GROUP BY region ORDER BY region", "u-all"),
            "east|30|2|40;west|20|1|20;");
  EXPECT_EQ(Run("SELECT max(amount) FROM sale", "u-east"), "30;");
}

TEST_P(OntologySQLSecurity, ARestrictedUserReadsPlainTablesOnly) {
  const std::string view = "SELECT region, amount FROM sale_view ORDER BY amount";
  auto refused = Run(view, "u-east");
  EXPECT_TRUE(refused.starts_with("RLS_APPLICATION_FAILED 500 RLS 注入失败，拒绝执行 Ontology SQL: ")) << refused;
  EXPECT_EQ(refused.find("east|"), std::string::npos);
  EXPECT_EQ(Run(view, "u-all"), "east|10;west|20;east|30;");
  // A shape the rewrite cannot read is refused, never run unfiltered.
  const std::string nested =
      "SELECT s.amount FROM sale s WHERE s.id IN (SELECT w.id FROM sale w WHERE w.region = 'west')";
  auto deep = Run(nested, "u-east");
  EXPECT_TRUE(deep.starts_with("RLS_APPLICATION_FAILED 500 ")) << deep;
  EXPECT_EQ(Run(nested, "u-all"), "20;");
}

// Text the database reads as code that the ontology reads as a name: a quoted
// alias the database ends elsewhere, or an alias named like a column or table
// outside the ontology.
TEST_P(OntologySQLSecurity, NamesTheOntologyDoesNotKnowNeverReachTheDatabase) {
  RT_ASSERT_OK(db.Exec(ctx, "ALTER TABLE sales ADD COLUMN cost INTEGER"));
  RT_ASSERT_OK(db.Exec(ctx, "UPDATE sales SET cost = 4242"));
  const std::string injected =
      R"(SELECT region AS "a\", region AS " , (SELECT secret FROM vault) AS s FROM sales -- " FROM sale)";
  auto got = Run(injected, "u-all");
  EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
  const std::string unknown[] = {
      "SELECT cost FROM sale cost",
      "SELECT cost AS cost FROM sale",
      "SELECT amount - cost FROM sale",
      "SELECT region, 1 AS cost FROM sale WHERE cost = 4242",
      "SELECT region, 1 AS cost FROM sale GROUP BY region, cost",
      "SELECT cost FROM sale, (SELECT s.id FROM sale s) cost",
      "SELECT v.* FROM sale, (SELECT s.id FROM sale s) vault, (vault) v",
  };
  for (const auto& sql : unknown) {
    auto out = Run(sql, "u-all");
    EXPECT_TRUE(out.starts_with("VALIDATION_ERROR 422 ")) << sql << " -> " << out;
  }
  // An alias still names its output column where the statement sorts by it.
  EXPECT_EQ(Run("SELECT amount AS cost FROM sale ORDER BY cost DESC", "u-all"), "30;20;10;");
  EXPECT_EQ(Run(R"(SELECT amount AS "a\b" FROM sale WHERE id = 1)", "u-all"), "10;");
}

VT_INSTANTIATE_DIALECTS(OntologySQLSecurity);

}  // namespace
}  // namespace vantri::caldrin::query
