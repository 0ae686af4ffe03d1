/*
 * Predicts for single database rows through an MLService and checks what is returned, logged,
 * written back or refused. Two databases are in play: the dialect's test database holds the
 * customers table, and a temporary SQLite database holds the models, versions and logs. SetUp ties
 * them together with a fake ontology, whose object type 1 points at customers, and a resolver that
 * knows data source 1. The cases set up a rule model, predict by object type and row id, then read
 * the log or the customers row to see the effect.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/connector/connector_testing.h"
#include "products/caldrin/ml/ml.h"
#include "products/caldrin/ml/ml_testing.h"
#include "testing/testdb.h"

namespace vantri::caldrin::ml {
namespace {

// The model tables in the program's own SQLite database; the objects in a
// data source of each dialect, reached through its connector.
class ObjectsTest : public testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE customers (id INTEGER PRIMARY KEY, customer_age INTEGER, "
                             "name VARCHAR(64), churn_label VARCHAR(64))"));
    // churn_label is left out, so both rows start with NULL there; the write-back case relies on
    // that to tell "not written" from "written".
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO customers (id, customer_age, name) VALUES (1, 34, 'Ann'), (2, 61, 'Bo')"));
    auto platform = testing::TempSQLite();
    ASSERT_TRUE(platform);
    platform_.emplace(std::move(*platform));
    ASSERT_TRUE(AutoMigrate(ctx, platform_->db()));
    auto conn = connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect()));
    ASSERT_TRUE(conn);
    source_ = *conn;
    // The blanks around the table and key names are input under test: predictions on type 1 still
    // have to find the table, and the 404 message names "customers" without them.
    onto->Add(1, "customer", " customers ", " id ");
    // The lambda reads source_ through this when it is called, so the fixture has to outlive the
    // service's calls.
    svc = NewMLService(platform_->db(), onto, [this](const ctx::Context&, uint64_t id) -> Result<connector::ConnectorPtr> {
      if (id != 1) return Fail(ierr::NewNotFoundError("data source " + std::to_string(id) + " not found"));
      return source_;
    });
  }
  // GoogleTest runs this even when an ASSERT ended SetUp early, so source_ may still be null. It
  // is closed before the base class takes down its database.
  void TearDown() override {
    if (source_) (void)source_->Close();
    DialectTest::TearDown();
  }

  std::string Rules(const Json& params, const std::string& name = "churn") {
    return ModelWithVersion(*svc, name, "rule", "rule", params);
  }
  // Keeps three outcomes apart: "no row" for a missing row, JSON null for a NULL label, else the
  // label's text. A comparison with nullptr therefore cannot pass because the row is gone.
  Json Row(const std::string& id) {
    auto rows = db.Query(ctx, "SELECT churn_label FROM customers WHERE id = " + id);
    EXPECT_TRUE(rows);
    if (!rows || rows->empty()) return "no row";
    const db::Row& row = (*rows)[0];
    return row.IsNull(0) ? Json(nullptr) : Json(std::string(row.Text(0)));
  }
  std::vector<MLPredictionLog> Logs(const std::string& model) {
    auto logs = svc->ListPredictionLogs(ctx, model, 100);
    return logs ? *logs : std::vector<MLPredictionLog>{};
  }

  // Declared before svc: members are destroyed in reverse order, so the fixture lets go of the
  // service before the database it was built on.
  std::optional<testing::TestDB> platform_;
  connector::ConnectorPtr source_;
  std::shared_ptr<FakeOntology> onto = std::make_shared<FakeOntology>();
  std::shared_ptr<MLService> svc;
};

// The threshold of 60 lies between the two customers: Bo with 61 matches and gets "senior", Ann
// with 34 does not match.
const Json kSenior = Json::parse(R"({"rules": [{"if": {"age_gte": 60}, "then": "senior"}]})");

TEST_P(ObjectsTest, InputMappingPicksColumnsAndNoMappingPassesTheWholeRow) {
  Json mapped = kSenior;
  // One mapping to a real column, one to a column the table lacks, one that is not a string. The
  // logged input {"age":"61"} shows that the last two drop out without failing the prediction.
  mapped["input_mapping"] = {{"age", "customer_age"}, {"nick", "no_such_column"}, {"n", 5}};
  std::string model = Rules(mapped);
  // The type 9 and id "x" in the options are there to be overridden: result and log must carry the
  // 1 and "2" passed as arguments.
  auto r = svc->PredictForObject(ctx, 1, "2", model, {.CreatedBy = "u1", .ObjectTypeID = 9, .ObjectID = "x"});
  ASSERT_TRUE(r) << Coded(r);
  EXPECT_EQ(r->Output, Json({{"matched", true}, {"result", "senior"}}));
  EXPECT_EQ(r->ObjectTypeID, 1u);
  EXPECT_EQ(r->ObjectID, "2");
  auto logs = Logs(model);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].InputData.Text(), R"({"age":"61"})");
  EXPECT_EQ(logs[0].ObjectTypeID, 1u);
  EXPECT_EQ(logs[0].ObjectID, "2");
  EXPECT_EQ(logs[0].CreatedBy, "u1");

  std::string whole = ModelWithVersion(*svc, "whole", "rule", "rule", {{"rules", {{{"then", 1}}}}});
  ASSERT_TRUE(svc->PredictForObject(ctx, 1, "1", whole, {}));
  auto input = Logs(whole).at(0).InputData.Document();
  // All four columns count, because a NULL column is passed as JSON null and not dropped; the
  // integer key arrives as the text "1".
  EXPECT_EQ(input.size(), 4u);
  EXPECT_EQ(input["id"], "1");
  EXPECT_EQ(input["name"], "Ann");
  EXPECT_EQ(input["churn_label"], nullptr);
}

TEST_P(ObjectsTest, WriteBackGoesToTheChosenColumnOnly) {
  Json params = kSenior;
  params["input_mapping"] = {{"age", "customer_age"}};
  params["output_field"] = " churn_label ";
  std::string model = Rules(params);

  // Without WriteBack nothing is written.
  ASSERT_TRUE(svc->PredictForObject(ctx, 1, "2", model, {}));
  EXPECT_EQ(Row("2"), nullptr);
  // The version's output_field.
  ASSERT_TRUE(svc->PredictForObject(ctx, 1, "2", model, {.WriteBack = true}));
  EXPECT_EQ(Row("2"), "senior");
  EXPECT_EQ(Row("1"), nullptr);
  // OutputProperty wins over output_field.
  ASSERT_TRUE(svc->PredictForObject(ctx, 1, "2", model, {.WriteBack = true, .OutputProperty = " name "}));
  // The age is read along with the name to show that the update touched the one chosen column.
  auto name = db.Query(ctx, "SELECT name, customer_age FROM customers WHERE id = 2");
  ASSERT_TRUE(name);
  EXPECT_EQ((*name)[0].Text(0), "senior");
  EXPECT_EQ((*name)[0].Text(1), "61");
  // No rule matched: no result, nothing written.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE customers SET churn_label = 'kept' WHERE id = 1"));
  ASSERT_TRUE(svc->PredictForObject(ctx, 1, "1", model, {.WriteBack = true}));
  EXPECT_EQ(Row("1"), "kept");

  // A bad column is refused after the prediction was logged.
  size_t before = Logs(model).size();
  EXPECT_EQ(Coded(svc->PredictForObject(ctx, 1, "2", model, {.WriteBack = true, .OutputProperty = "Churn"})),
            "VALIDATION_ERROR 422 非法写回属性名 \"Churn\"（须为小写字母开头的标识符）");
  EXPECT_EQ(Logs(model).size(), before + 1);

  // Neither OutputProperty nor output_field: the prediction only.
  Json mapped = kSenior;
  mapped["input_mapping"] = {{"age", "customer_age"}};
  std::string plain = Rules(mapped, "plain");
  auto r = svc->PredictForObject(ctx, 1, "2", plain, {.WriteBack = true});
  ASSERT_TRUE(r) << Coded(r);
  EXPECT_EQ(r->Output["result"], "senior");
}

TEST_P(ObjectsTest, ObjectTypesAndRowsThatCannotBeReadAreRefused) {
  std::string model = Rules(kSenior);
  // The last argument is the data source id; 0 counts as not bound.
  onto->Add(2, "no_source", "customers", "id", 0);
  onto->Add(3, "no_table", "  ", "id");
  onto->Add(4, "spaced", "bad table", "id");
  onto->Add(5, "dotted", "a.b.c", "id");
  onto->Add(6, "bad_pk", "customers", "id;drop");
  // Type 7 is present but empty and gets the service's own 404, while type 8 is absent and the
  // fake ontology's error comes through unchanged.
  onto->types[7] = {};
  struct Case {
    uint64_t type;
    std::string id, want;
  } cases[] = {
      {1, "99", "NOT_FOUND 404 对象表 \"customers\" 中主键 id=\"99\" 的实例不存在"},
      {2, "1", "VALIDATION_ERROR 422 对象 \"no_source\" 未绑定数据源（data_source_id），无法读写对象属性"},
      {3, "1", "VALIDATION_ERROR 422 对象 \"no_table\" 缺少 base_table 或 pk_column，无法读写对象属性"},
      {4, "1", "VALIDATION_ERROR 422 对象 \"spaced\" 物理表名 \"bad table\" 非法标识符（仅允许字母/数字/下划线，可带 schema 前缀）"},
      {5, "1", "VALIDATION_ERROR 422 对象 \"dotted\" 物理表名 \"a.b.c\" 非法标识符（仅允许字母/数字/下划线，可带 schema 前缀）"},
      {6, "1", "VALIDATION_ERROR 422 对象 \"bad_pk\" 主键列 \"id;drop\" 非法标识符（仅允许字母/数字/下划线）"},
      {7, "1", "NOT_FOUND 404 对象类型 7 不存在"},
      {8, "1", "NOT_FOUND 404 ontology: no object type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Coded(svc->PredictForObject(ctx, c.type, c.id, model, {})), c.want) << c.type << " " << c.id;
  }
  // The object is read before the model runs, so a refused object leaves no prediction log.
  EXPECT_TRUE(Logs(model).empty());
  EXPECT_EQ(Coded(svc->PredictForObject(ctx, 1, "1", "nope", {})), "NOT_FOUND 404 模型 \"nope\" 不存在");

  // With neither ontology nor connectors the constructor builds no object store, and both calls
  // answer 500 although the model exists in this database.
  auto bare = NewMLService(platform_->db(), nullptr, nullptr);
  EXPECT_EQ(Coded(bare->PredictForObject(ctx, 1, "1", model, {})),
            "INTERNAL_SERVER_ERROR 500 对象数据读写器未注入，无法执行 PredictForObject");
  EXPECT_EQ(Coded(bare->RegisterPredictionProperty(ctx, 1, "risk", model)),
            "INTERNAL_SERVER_ERROR 500 本体服务未注入，无法注册计算属性");
}

TEST_P(ObjectsTest, PredictionPropertiesAreCalculatedAndTypedByTheOutputSchema) {
  onto->Add(1, "customer", "customers", "id", 1, {"risk", "name"});
  std::string typed = ModelWithVersion(*svc, "typed", "rule", "rule", kSenior, {{"type", "text"}});
  // This model has no version and so no output schema; its property below falls back to the type
  // "number".
  auto bare = svc->CreateModel(ctx, {.Name = "bare", .Framework = "rule", .Format = "rule"});
  ASSERT_TRUE(bare);

  EXPECT_EQ(Coded(svc->RegisterPredictionProperty(ctx, 1, "risk", typed)),
            "DUPLICATE_ENTRY 409 对象 \"customer\" 已存在属性 \"risk\"");
  EXPECT_EQ(Coded(svc->RegisterPredictionProperty(ctx, 1, "  ", typed)), "VALIDATION_ERROR 422 属性名（property_name）必填");
  EXPECT_EQ(Coded(svc->RegisterPredictionProperty(ctx, 0, "x", typed)), "VALIDATION_ERROR 422 object_type_id 必填");
  onto->types[7] = {};
  EXPECT_EQ(Coded(svc->RegisterPredictionProperty(ctx, 7, "x", typed)), "NOT_FOUND 404 对象类型 7 不存在");
  EXPECT_TRUE(onto->added.empty());

  // "risk" is already there, yet "Risk" is accepted: names that differ in case are different
  // properties.
  auto n = svc->RegisterPredictionProperty(ctx, 1, "Risk", typed);
  ASSERT_TRUE(n) << Coded(n);
  EXPECT_EQ(*n, 42u);
  ASSERT_TRUE(svc->RegisterPredictionProperty(ctx, 1, "score", *bare));
  ASSERT_EQ(onto->added.size(), 2u);
  const auto& [type, in] = onto->added[0];
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(in.name, "Risk");
  EXPECT_EQ(in.display_name, "Risk");
  EXPECT_EQ(in.data_type, "text");
  EXPECT_TRUE(in.is_calculated);
  EXPECT_EQ(in.formula, "ml:typed");
  EXPECT_EQ(in.mapped_column, "");
  EXPECT_FALSE(in.is_primary_key);
  EXPECT_EQ(onto->added[1].second.data_type, "number");
  EXPECT_EQ(onto->added[1].second.formula, "ml:bare");
}

// TEST_P cases run only once their suite is instantiated; this line does it for the dialects.
VT_INSTANTIATE_DIALECTS(ObjectsTest);

}  // namespace
}  // namespace vantri::caldrin::ml
