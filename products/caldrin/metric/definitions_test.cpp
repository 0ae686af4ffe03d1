/*
 * Exercises the calls that create, update, list and delete metric definitions, against a real
 * database and once per dialect from AllDialects. SetUp migrates the tables and builds the service
 * over a FakeLoader that knows object types 1 and 2. Refusals are compared as one text from Coded,
 * so code, status and message wording are pinned together. Accepted requests are read back,
 * through the service or with db::First, and many are compared as fields joined by "|". Order
 * inside a test matters: duplicate names, versions and usage counts depend on the rows that
 * earlier calls left behind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/metric/test_util.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::metric {
namespace {

using namespace testing_util;
using vantri::testing::Must;

// Keeps the object-to-metric edges as text and answers each one with an error. One fake can thus
// show both that the service reports an edge and that a lineage failure does not undo the metric.
// The other hooks succeed without recording, so a call to them leaves no trace in a test.
class RecordingLineage final : public lineage::LineageRecorder {
 public:
  std::vector<std::string> edges;
  Status RecordActionWrite(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
  Status RecordMetricToReport(const ctx::Context&, const std::string&, const std::string&) override { return {}; }
  Status RecordObjectToMetric(const ctx::Context&, const std::string& object, const std::string& metric,
                              const std::optional<lineage::FieldMap>& fields) override {
    // The edge is kept before the error is returned, so a refused call still counts. Object order
    // and metric a give "order>a", and a field map would make it "order>a fields". The tests
    // expect the short form, which also pins that creating a metric passes no map.
    edges.push_back(object + ">" + metric + (fields ? " fields" : ""));
    return Fail(NewError("lineage store down"));  // ignored by the caller
  }
  Status RecordPipelineToObject(const ctx::Context&, const std::string&, const std::string&,
                                const std::optional<lineage::FieldMap>&) override {
    return {};
  }
  Status RecordSourceToPipeline(const ctx::Context&, const std::string&, const std::string&,
                                const std::optional<lineage::FieldMap>&) override {
    return {};
  }
};

// Gives each test freshly set up tables and a service whose object types the test can edit through
// the loader.
class DefinitionsTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // asked for here before db is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    loader->types[1] = OrderType();
    // Type 2 differs from type 1 in id, name and base table only. Its properties stay those of an
    // order, which is why SUM(amount) is accepted on the refunds entity further down.
    auto other = OrderType();
    other.object_type->ID = 2;
    other.object_type->Name = "refund";
    other.object_type->BaseTable = "refunds";
    loader->types[2] = other;
    // No lineage recorder is installed here; the tests that look at edges add one with
    // SetLineageRecorder.
    svc = NewMetricService(db, loader, nullptr, nullptr, nullptr);
  }

  // The inner Must takes the value out of the call's result, the outer one out of the optional
  // that stands for a missing row. Every call reads again, so a definition kept from an earlier
  // call still shows the old state.
  MetricDefinition StoredMetric(const std::string& name) {
    return Must(Must(svc->GetMetricByName(ctx, name)));
  }

  // Shared with the service, so a change to loader->types after SetUp reaches later service calls.
  std::shared_ptr<FakeLoader> loader = std::make_shared<FakeLoader>();
  std::shared_ptr<metricService> svc;
};

// Blank and malformed names get different messages. A name of one space counts as missing, while "
// sales" is not trimmed into a valid name but refused for its form.
TEST_P(DefinitionsTest, EntityChecksAndDefaults) {
  struct Case {
    CreateEntityRequest req;
    std::string want;
  } cases[] = {
      {{.Name = " ", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"}, "VALIDATION_ERROR 422 entity name 必填"},
      {{.Name = "Sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"},
       "VALIDATION_ERROR 422 entity name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = "1sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"},
       "VALIDATION_ERROR 422 entity name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = "sa-les", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"},
       "VALIDATION_ERROR 422 entity name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = " sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"},
       "VALIDATION_ERROR 422 entity name 须为小写字母开头的小写字母/数字/下划线"},
      {{.Name = "sales", .ObjectTypeID = 1, .PrimaryTimeDimension = " "},
       "VALIDATION_ERROR 422 primary_time_dimension 必填（entity 必须指定主时间维度）"},
      {{.Name = "sales", .ObjectTypeID = 5, .PrimaryTimeDimension = "t"}, "NOT_FOUND 404 object type 5 not found"},
      {{.Name = "sales", .ObjectTypeID = 99, .PrimaryTimeDimension = "t"}, "loader down"},
  };
  // No entity exists yet, so none of these can be a name clash. Type 5 is unknown and becomes a
  // NOT_FOUND, while the loader's own error for 99 comes through as bare text with no code in
  // front.
  for (const auto& tc : cases) EXPECT_EQ(Coded(svc->CreateEntity(ctx, tc.req)), tc.want) << tc.req.Name;

  auto a = Must(svc->CreateEntity(ctx, {.Name = "sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"}));
  auto b = Must(svc->CreateEntity(ctx, {.Name = "refunds", .ObjectTypeID = 2, .BaseTable = "refunds_v",
                                        .DataSourceID = 3, .PrimaryTimeDimension = "t", .IsPrimaryEntity = false}));
  // Another object type does not free the name: entity names are unique on their own.
  EXPECT_EQ(Coded(svc->CreateEntity(ctx, {.Name = "sales", .ObjectTypeID = 2, .PrimaryTimeDimension = "t"})),
            "DUPLICATE_ENTRY 409 metric entity \"sales\" already exists");
  auto ea = Must(svc->GetEntity(ctx, a)).Entity;
  auto eb = Must(svc->GetEntity(ctx, b)).Entity;
  // The request for sales named neither table nor data source, so "orders" and 7 were filled in by
  // the service. The refunds request gave both, and its values win.
  EXPECT_EQ(ea.BaseTable + "|" + std::to_string(ea.DataSourceID) + "|" + ea.CreatedBy, "orders|7|system");
  EXPECT_EQ(ea.IsPrimaryEntity, std::optional<bool>(true));
  EXPECT_EQ(eb.BaseTable + "|" + std::to_string(eb.DataSourceID), "refunds_v|3");
  // The column's default is true, so a false that got lost on the way to the database would read
  // back as true.
  EXPECT_EQ(eb.IsPrimaryEntity, std::optional<bool>(false));
  // The JSON column leaves out empty values, yet a false that was set explicitly must still be
  // written.
  EXPECT_EQ(ToJson(eb)["is_primary_entity"], false);
  auto names = Must(svc->ListEntities(ctx));
  ASSERT_EQ(names.size(), 2u);
  // Sales was created first but comes second, as ordering by name gives.
  EXPECT_EQ(names[0].Name + "," + names[1].Name, "refunds,sales");
  EXPECT_EQ(Coded(svc->GetEntity(ctx, 42)), "NOT_FOUND 404 metric entity 42 not found");
}

TEST_P(DefinitionsTest, DimensionChecksGrainsAndWarnings) {
  auto e = Must(svc->CreateEntity(ctx, {.Name = "sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "created_at"}));
  // Stored first so that the duplicate case has something to clash with. That case uses another
  // source property, showing that the name alone decides within an entity.
  ASSERT_TRUE(svc->CreateDimension(ctx, e, {.Name = "status", .SourceProperty = "status"}));
  struct Case {
    uint64_t entity;
    DimensionInput in;
    std::string want;
  } refusals[] = {
      {e + 9, {.Name = "x", .SourceProperty = "status"}, "NOT_FOUND 404 metric entity " + std::to_string(e + 9) + " not found"},
      {e, {.Name = " ", .SourceProperty = "status"}, "VALIDATION_ERROR 422 dimension name 必填"},
      {e, {.Name = "x", .SourceProperty = " "}, "VALIDATION_ERROR 422 dimension \"x\" 缺 source_property（对象属性名）"},
      {e, {.Name = "status", .SourceProperty = "region"},
       "DUPLICATE_ENTRY 409 dimension \"status\" already exists on entity \"sales\""},
      // A mapped column is no property name.
      {e, {.Name = "x", .SourceProperty = "amt"}, "VALIDATION_ERROR 422 属性 \"amt\" 不存在于对象 \"order\" 的属性集合"},
      {e, {.Name = "x", .SourceProperty = "created_at", .TimeGrain = "hour", .IsTimeDimension = true},
       "VALIDATION_ERROR 422 非法 time_grain \"hour\"，允许 year/quarter/month/week/day"},
  };
  // This test creates a single entity, so e + 9 is an id without a row.
  for (const auto& tc : refusals) EXPECT_EQ(Coded(svc->CreateDimension(ctx, tc.entity, tc.in)), tc.want) << tc.in.Name;

  // A grain is kept only for time dimensions: "month" on plain is dropped. " Month " is trimmed
  // and lowered to "month", and a time dimension without a grain gets "day".
  struct Grain {
    DimensionInput in;
    std::string stored;
  } grains[] = {
      {{.Name = "plain", .SourceProperty = "region", .TimeGrain = "month"}, ""},
      {{.Name = "by_month", .SourceProperty = "created_at", .TimeGrain = " Month ", .IsTimeDimension = true}, "month"},
      {{.Name = "by_day", .SourceProperty = "created_at", .IsTimeDimension = true}, "day"},
  };
  for (const auto& g : grains) {
    auto id = Must(svc->CreateDimension(ctx, e, g.in));
    // Read straight from the table, so that the comparison is with the stored value and not with
    // what the service reports.
    auto d = Must(db::First<MetricDimension>(ctx, db, "id = ?", {id}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->TimeGrain, g.stored) << g.in.Name;
    EXPECT_EQ(ToJson(*d).contains("time_grain"), !g.stored.empty());
  }

  // The property's data type decides: string gives one warning and the date and time types none. "
  // Date " shows that spaces and case in the type are ignored.
  struct Warn {
    std::string type;
    size_t warnings;
  } types[] = {{"string", 1}, {"timestamp", 0}, {"datetime", 0}, {" Date ", 0}};
  for (const auto& w : types) {
    // Works because the service looks at the loader's types again on each call. It relies on
    // day_text being the last property of OrderType, so a property added after it would be changed
    // instead.
    loader->types[1].properties.back().DataType = w.type;  // day_text
    // Only asks for warnings and creates no dimension, so the same name can be used on every turn.
    // The request has no grain, yet the text says time_grain=day: the default applies here too.
    auto got = svc->CreateTimeDimensionWarnings(ctx, e, {.Name = "d", .SourceProperty = "day_text",
                                                         .IsTimeDimension = true});
    ASSERT_EQ(got.size(), w.warnings) << w.type;
    if (w.warnings) {
      EXPECT_EQ(got[0], "时间列 day_text 为文本类型（string），time_grain=day 不生效，已按原始值分组");
    }
  }
  EXPECT_TRUE(svc->CreateTimeDimensionWarnings(ctx, e, {.Name = "d", .SourceProperty = "day_text"}).empty());
  EXPECT_TRUE(svc->CreateTimeDimensionWarnings(ctx, e + 9, {.Name = "d", .SourceProperty = "day_text",
                                                            .IsTimeDimension = true})
                  .empty());
}

TEST_P(DefinitionsTest, MeasureChecks) {
  auto e = Must(svc->CreateEntity(ctx, {.Name = "sales", .ObjectTypeID = 1, .PrimaryTimeDimension = "created_at"}));
  auto other = Must(svc->CreateEntity(ctx, {.Name = "refunds", .ObjectTypeID = 2, .PrimaryTimeDimension = "t"}));
  ASSERT_TRUE(svc->CreateMeasure(ctx, e, {.Name = "gmv", .Expression = "SUM(amount)", .AggType = "sum"}));
  // Accepted cases stay in the table for the later ones, so their names must differ. The refused
  // cases can share the name x because none of them is stored.
  struct Case {
    MeasureInput in;
    std::string want;
  } cases[] = {
      {{.Name = "a", .Expression = "sum( amount )", .AggType = " SUM "}, "ok"},
      {{.Name = "b", .Expression = "COUNT(*)", .AggType = "count"}, "ok"},
      {{.Name = "c", .Expression = "SUM(amount)", .AggType = "sum", .SourceProperty = "qty"}, "ok"},
      {{.Name = "d", .AggType = "sum", .Type = "ratio", .Numerator = "SUM(amount)", .Denominator = "count(*)"}, "ok"},
      {{.Name = "e", .Expression = "anything", .AggType = "avg", .Type = "derived"}, "ok"},
      {{.Name = " ", .Expression = "SUM(amount)", .AggType = "sum"}, "VALIDATION_ERROR 422 measure name 必填"},
      {{.Name = "gmv", .Expression = "SUM(amount)", .AggType = "sum"},
       "DUPLICATE_ENTRY 409 measure \"gmv\" already exists on entity \"sales\""},
      {{.Name = "x", .Expression = "SUM(amount)", .AggType = "median"},
       "VALIDATION_ERROR 422 非法 agg_type \"median\"，允许 sum/avg/count/min/max"},
      {{.Name = "x", .Expression = "AVG(amount)", .AggType = "sum"},
       "VALIDATION_ERROR 422 表达式聚合 \"avg\" 与 agg_type \"sum\" 不一致"},
      {{.Name = "x", .Expression = "(amount)", .AggType = "sum"},
       "VALIDATION_ERROR 422 非法聚合表达式 \"(amount)\"（应为 AGG(field) 形式）"},
      {{.Name = "x", .Expression = " amount ", .AggType = "sum"},
       "VALIDATION_ERROR 422 非法聚合表达式 \"amount\"（应为 AGG(field) 形式）"},
      {{.Name = "x", .Expression = "median(amount)", .AggType = "sum"},
       "VALIDATION_ERROR 422 非法聚合算子 \"median\"，允许 sum/avg/count/min/max"},
      {{.Name = "x", .Expression = "SUM(amt)", .AggType = "sum"},
       "VALIDATION_ERROR 422 属性 \"amt\" 不存在于对象 \"order\" 的属性集合"},
      {{.Name = "x", .Expression = "SUM(amount)", .AggType = "sum", .SourceProperty = "nope"},
       "VALIDATION_ERROR 422 属性 \"nope\" 不存在于对象 \"order\" 的属性集合"},
      {{.Name = "x", .Expression = " ", .AggType = "sum"},
       "VALIDATION_ERROR 422 measure 表达式必填（如 SUM(amount)、COUNT(*)）"},
      {{.Name = "x", .Expression = "SUM(amount)", .AggType = "sum", .Type = "Simple"},
       "VALIDATION_ERROR 422 非法 measure 类型 \"Simple\"，允许 simple/ratio/derived/cumulative"},
      {{.Name = "x", .AggType = "sum", .Type = "ratio", .Numerator = "SUM(amount)"},
       "VALIDATION_ERROR 422 ratio 指标必须提供 numerator 与 denominator"},
      {{.Name = "x", .AggType = "sum", .Type = "ratio", .Numerator = "SUM(amount)", .Denominator = "COUNT(nope)"},
       "VALIDATION_ERROR 422 属性 \"nope\" 不存在于对象 \"order\" 的属性集合"},
      {{.Name = "x", .AggType = "sum", .Type = "cumulative"}, "VALIDATION_ERROR 422 cumulative 类型度量必须提供表达式"},
  };
  // What has to be given depends on the type. The ratio d passes without an expression, from its
  // numerator and denominator. The derived e passes with "anything", which the simple form would
  // refuse for not being AGG(field).
  for (const auto& tc : cases) {
    auto got = svc->CreateMeasure(ctx, e, tc.in);
    EXPECT_EQ(Coded(got), tc.want) << tc.in.Name << " " << tc.in.Expression;
  }
  auto a = Must(db::First<MetricMeasure>(ctx, db, "name = 'a'"));
  ASSERT_TRUE(a);
  // " SUM " is stored as "sum" and the missing type as "simple". The expression keeps its own case
  // and inner spaces.
  EXPECT_EQ(a->AggType + "|" + a->Type + "|" + a->Expression, "sum|simple|sum( amount )");
  // The same name on another entity is another measure.
  EXPECT_TRUE(svc->CreateMeasure(ctx, other, {.Name = "gmv", .Expression = "SUM(amount)", .AggType = "sum"}));
  auto detail = Must(svc->GetEntity(ctx, e));
  std::string names;
  for (const auto& m : detail.Measures) names += m.Name + ",";
  // Creation order would put gmv first, so the list is sorted by name. That x is absent confirms
  // that no refused case left a row.
  EXPECT_EQ(names, "a,b,c,d,e,gmv,");
}

// Two inserts that both passed the name check: the composite indexes keep
// one name per entity on every database.
TEST_P(DefinitionsTest, CompositeIndexesKeepNamesUniquePerEntity) {
  // Inserted directly, because the service's name check would answer before the index could. The
  // entity ids belong to no stored entity, which these inserts accept.
  MetricDimension d1{.EntityID = 1, .Name = "status"}, d2{.EntityID = 1, .Name = "status"},
      d3{.EntityID = 2, .Name = "status"};
  ASSERT_TRUE(db::Insert(ctx, db, d1));
  auto dup = db::Insert(ctx, db, d2);
  ASSERT_FALSE(dup);
  // Each dialect words this error in its own way, and IsDuplicateKey has to recognise all of those
  // under test.
  EXPECT_TRUE(repository::IsDuplicateKey(dup.error())) << ErrorText(dup.error());
  EXPECT_TRUE(db::Insert(ctx, db, d3));
  MetricMeasure m1{.EntityID = 1, .Name = "gmv", .Expression = "SUM(amount)", .AggType = "sum"};
  // Copied before m1 is inserted, so that no id filled in by the insert can come along. The clash
  // then has to come from entity and name, not from the primary key.
  MetricMeasure m2 = m1, m3 = m1;
  m3.EntityID = 2;
  ASSERT_TRUE(db::Insert(ctx, db, m1));
  auto mdup = db::Insert(ctx, db, m2);
  ASSERT_FALSE(mdup);
  EXPECT_TRUE(repository::IsDuplicateKey(mdup.error())) << ErrorText(mdup.error());
  EXPECT_TRUE(db::Insert(ctx, db, m3));
}

// A refused request must leave no lineage edge, and an accepted one is compared with the exact
// text that ends up in the row.
TEST_P(DefinitionsTest, MetricChecksAndStoredForm) {
  auto model = BuildSales(*svc, ctx);
  auto lineage = std::make_shared<RecordingLineage>();
  svc->SetLineageRecorder(lineage);
  // Two ways to lack a primary time dimension: bare has a measure but no dimension at all, while
  // plain has a dimension t that is not marked as a time dimension. Each leads to its own message.
  auto bare = Must(svc->CreateEntity(ctx, {.Name = "bare", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"}));
  auto plain_time = Must(svc->CreateEntity(ctx, {.Name = "plain", .ObjectTypeID = 1, .PrimaryTimeDimension = "t"}));
  ASSERT_TRUE(svc->CreateDimension(ctx, plain_time, {.Name = "t", .SourceProperty = "created_at"}));
  auto bare_measure = Must(svc->CreateMeasure(ctx, bare, {.Name = "m", .Expression = "COUNT(*)", .AggType = "count"}));
  auto plain_measure =
      Must(svc->CreateMeasure(ctx, plain_time, {.Name = "m", .Expression = "COUNT(*)", .AggType = "count"}));
  ASSERT_TRUE(svc->CreateMetric(ctx, {.Name = "taken", .MeasureID = model.gmv, .EntityID = model.entity}));
  // Creating "taken" has already recorded an edge. Without this the check after the refusals would
  // find it.
  lineage->edges.clear();

  // A request that is valid apart from the name it is given, so a refusal can only be about the
  // name.
  auto req = [&](std::string name) {
    return CreateMetricRequest{.Name = std::move(name), .MeasureID = model.gmv, .EntityID = model.entity};
  };
  struct Case {
    CreateMetricRequest req;
    std::string want;
  } cases[] = {
      {req(" "), "VALIDATION_ERROR 422 metric name 必填"},
      {req("Total"), "VALIDATION_ERROR 422 metric name 须为小写字母开头的小写字母/数字/下划线"},
      {req("taken"), "DUPLICATE_ENTRY 409 metric \"taken\" already exists"},
      {{.Name = "x", .EntityID = model.entity}, "VALIDATION_ERROR 422 measure_id 与 entity_id 必填"},
      {{.Name = "x", .MeasureID = model.gmv, .EntityID = 999}, "NOT_FOUND 404 metric entity 999 not found"},
      {{.Name = "x", .MeasureID = 999, .EntityID = model.entity}, "NOT_FOUND 404 measure 999 not found"},
      {{.Name = "x", .MeasureID = bare_measure, .EntityID = model.entity},
       "VALIDATION_ERROR 422 measure \"m\" 不属于 entity \"sales\""},
      {{.Name = "x", .MeasureID = bare_measure, .EntityID = bare},
       "VALIDATION_ERROR 422 entity \"bare\" 无维度，指标必须有 primary time dimension"},
      {{.Name = "x", .MeasureID = plain_measure, .EntityID = plain_time},
       "VALIDATION_ERROR 422 entity \"plain\" 的 primary_time_dimension \"t\" 未定义或非时间维度"},
      {{.Name = "x", .MeasureID = model.gmv, .EntityID = model.entity, .Dimensions = std::vector<std::string>{"status", "nope"}},
       "VALIDATION_ERROR 422 维度 \"nope\" 未定义在 entity \"sales\" 中"},
      {{.Name = "x", .MeasureID = model.gmv, .EntityID = model.entity, .Status = "live"},
       "VALIDATION_ERROR 422 非法 metric status \"live\"，允许 draft/active/deprecated"},
      {{.Name = "x", .MeasureID = model.gmv, .EntityID = model.entity, .MetricType = "Ratio"},
       "VALIDATION_ERROR 422 非法 metric_type \"Ratio\"，允许 simple/ratio/derived/cumulative"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Coded(svc->CreateMetric(ctx, tc.req)), tc.want) << tc.req.Name;
  EXPECT_TRUE(lineage->edges.empty());

  // In a the lists are left out and stored as null, while the empty list in b stays "[]". Without
  // a metric_type, b on aov becomes ratio and a on gmv simple, so the default follows the measure;
  // c overrides it. Version 5 is kept and -3 becomes 1.
  struct Stored {
    CreateMetricRequest req;
    std::string want;  // status|version|type|dimensions|filters
  } stored[] = {
      {req("a"), "draft|1|simple|null|null"},
      {{.Name = "b", .MeasureID = model.aov, .EntityID = model.entity, .Dimensions = std::vector<std::string>{},
        .Status = " active ", .Version = 5},
       "active|5|ratio|[]|null"},
      {{.Name = "c", .MeasureID = model.gmv, .EntityID = model.entity, .MetricType = "cumulative",
        .Dimensions = std::vector<std::string>{"created_at", "status"},
        .Filters = std::vector<semantic::Filter>{{"status", "eq", Json("shipped")}}, .Version = -3},
       R"(draft|1|cumulative|["created_at","status"]|[{"field":"status","op":"eq","value":"shipped"}])"},
  };
  for (const auto& s : stored) {
    ASSERT_TRUE(svc->CreateMetric(ctx, s.req)) << s.req.Name;
    auto m = StoredMetric(s.req.Name);
    EXPECT_EQ(m.Status + "|" + std::to_string(m.Version) + "|" + m.MetricType + "|" + m.Dimensions + "|" + m.Filters,
              s.want);
    EXPECT_EQ(m.CreatedBy, "system");
  }
  // One edge per created metric; its failure did not fail the creation.
  EXPECT_EQ(lineage->edges, (std::vector<std::string>{"order>a", "order>b", "order>c"}));
  // The column holds text, but the JSON form must carry a real array and not a quoted string.
  EXPECT_EQ(ToJson(StoredMetric("c"))["dimensions"], Json::parse(R"(["created_at","status"])"));
  // Names are matched by exact case on every dialect, including those whose default text
  // comparison ignores it.
  EXPECT_FALSE(svc->GetMetricByName(ctx, "C").value().has_value());
  auto active = Must(svc->ListMetrics(ctx, "active"));
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Name, "b");
  // An empty status means no filter: a, b, c and the earlier "taken" make four.
  EXPECT_EQ(Must(svc->ListMetrics(ctx, "")).size(), 4u);
}

// DeleteMetric only marks a metric as deprecated, while HardDeleteMetric removes its row. Only the
// second one frees the measures it uses.
TEST_P(DefinitionsTest, DeletingAMeasureInUseIsRefused) {
  auto model = BuildSales(*svc, ctx);
  // The metric hangs on aov and uses gmv only as numerator. The refusal below therefore requires
  // the usage count to look beyond measure_id.
  auto m = Must(svc->CreateMetric(ctx, {.Name = "ratio", .MeasureID = model.aov, .EntityID = model.entity,
                                        .NumeratorMeasureID = model.gmv, .DenominatorMeasureID = model.count}));
  ASSERT_TRUE(svc->DeleteMetric(ctx, m));
  // Deprecated metrics still count.
  EXPECT_EQ(Coded(svc->DeleteMeasure(ctx, model.entity, model.gmv)),
            "DUPLICATE_ENTRY 409 measure \"gmv\" 被 1 个指标定义引用，禁止删除（先删除相关指标或改挂度量）");
  // The measure exists, but under another entity id. Both ids have to match, and this is checked
  // before usage, or the answer would be the 409 again.
  EXPECT_EQ(Coded(svc->DeleteMeasure(ctx, model.entity + 1, model.gmv)),
            "NOT_FOUND 404 measure " + std::to_string(model.gmv) + " not found on entity " +
                std::to_string(model.entity + 1));
  ASSERT_TRUE(svc->HardDeleteMetric(ctx, m));
  EXPECT_TRUE(svc->DeleteMeasure(ctx, model.entity, model.gmv));
  EXPECT_FALSE(Must(db::First<MetricMeasure>(ctx, db, "id = ?", {model.gmv})).has_value());
  EXPECT_EQ(Coded(svc->HardDeleteMetric(ctx, m)), "NOT_FOUND 404 metric " + std::to_string(m) + " not found");
}

TEST_P(DefinitionsTest, UpdatesAndDeprecation) {
  auto model = BuildSales(*svc, ctx);
  auto other = Must(svc->CreateEntity(ctx, {.Name = "refunds", .ObjectTypeID = 2, .PrimaryTimeDimension = "t"}));
  auto foreign = Must(svc->CreateMeasure(ctx, other, {.Name = "r", .Expression = "COUNT(*)", .AggType = "count"}));
  auto id = Must(svc->CreateMetric(ctx, {.Name = "gmv_total", .MeasureID = model.gmv, .EntityID = model.entity,
                                         .Dimensions = std::vector<std::string>{"status"}, .Owner = "ann"}));
  // Kept until the end of the updates to show that created_at does not move.
  const auto before = StoredMetric("gmv_total");

  // Creation trims " active ", but an update takes the status as written and refuses the space.
  // The last case pairs a valid owner with an unknown dimension: the request must fail as a whole,
  // leaving owner ann and version 1.
  struct Refusal {
    UpdateMetricRequest req;
    std::string want;
  } refusals[] = {
      {{.Status = " active"}, "VALIDATION_ERROR 422 非法 metric status \" active\""},
      {{.MetricType = "other"}, "VALIDATION_ERROR 422 非法 metric_type \"other\"，允许 simple/ratio/derived/cumulative"},
      {{.MeasureID = 999}, "NOT_FOUND 404 measure 999 not found"},
      {{.MeasureID = foreign},
       "VALIDATION_ERROR 422 measure \"r\" 不属于 metric " + std::to_string(id) + " 所属 entity，不可改挂"},
      {{.Dimensions = {"nope"}, .Owner = "bob"}, "VALIDATION_ERROR 422 维度 \"nope\" 未定义在 entity 中"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Coded(svc->UpdateMetric(ctx, id, r.req)), r.want);
  const auto untouched = StoredMetric("gmv_total");
  EXPECT_EQ(untouched.Owner + "|" + std::to_string(untouched.Version), "ann|1");
  EXPECT_EQ(Coded(svc->UpdateMetric(ctx, 999, {.Owner = "x"})), "NOT_FOUND 404 metric 999 not found");

  // Fields that are not given keep their values. Only the owner changes, the dimensions stay, and
  // the version goes from 1 to 2.
  ASSERT_TRUE(svc->UpdateMetric(ctx, id, {.Owner = "bob"}));
  auto m = StoredMetric("gmv_total");
  EXPECT_EQ(m.Owner + "|" + std::to_string(m.Version) + "|" + m.Dimensions, R"(bob|2|["status"])");
  ASSERT_TRUE(svc->UpdateMetric(ctx, id, {.MeasureID = model.count, .NumeratorMeasureID = 0,
                                          .DenominatorMeasureID = model.count, .Dimensions = {"region"},
                                          .Filters = {{"region", "eq", Json("east")}}, .Status = "active"}));
  m = StoredMetric("gmv_total");
  // The two comparisons print as 1 when true, so "1|1" means that both ids match and says nothing
  // about their values. Owner bob survives from the update before.
  EXPECT_EQ(std::to_string(m.MeasureID == model.count) + "|" + std::to_string(m.DenominatorMeasureID == model.count) +
                "|" + m.Status + "|" + std::to_string(m.Version) + "|" + m.Dimensions + "|" + m.Filters + "|" + m.Owner,
            R"(1|1|active|3|["region"]|[{"field":"region","op":"eq","value":"east"}]|bob)");
  EXPECT_EQ(m.CreatedAt, before.CreatedAt);

  ASSERT_TRUE(svc->DeleteMetric(ctx, id));
  m = StoredMetric("gmv_total");
  EXPECT_EQ(m.Status + "|" + std::to_string(m.Version), "deprecated|4");
  // Deprecating again succeeds but changes nothing, so the version stays at 4.
  ASSERT_TRUE(svc->DeleteMetric(ctx, id));
  EXPECT_EQ(StoredMetric("gmv_total").Version, 4);
  // A deprecated metric can come back.
  ASSERT_TRUE(svc->UpdateMetric(ctx, id, {.Status = "draft"}));
  EXPECT_EQ(StoredMetric("gmv_total").Status, "draft");
  EXPECT_EQ(Coded(svc->DeleteMetric(ctx, 999)), "NOT_FOUND 404 metric 999 not found");
}

// Updates racing on one metric: each one that reports success moved the
// version by exactly one; the others were told so.
TEST_P(DefinitionsTest, RacingUpdatesLoseNoVersion) {
  auto model = BuildSales(*svc, ctx);
  auto id = Must(svc->CreateMetric(ctx, {.Name = "raced", .MeasureID = model.gmv, .EntityID = model.entity}));
  // Both threads count, hence the atomics. The checks wait until after the joins, when the totals
  // can no longer change.
  std::atomic<int> ok{0}, conflicts{0}, other{0};
  // The owner differs on every turn, from "a0" to "a24" and "b0" to "b24", so no update merely
  // repeats a value.
  auto worker = [&](const std::string& owner) {
    for (int i = 0; i < 25; ++i) {
      auto r = svc->UpdateMetric(ctx, id, {.Owner = owner + std::to_string(i)});
      if (r) {
        ++ok;
      } else if (Coded(r.error()).rfind("CONFLICT 409 ", 0) == 0) {
        ++conflicts;
      } else {
        ++other;
      }
    }
  };
  std::thread a(worker, "a"), b(worker, "b");
  a.join();
  b.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ok + conflicts, 50);
  // The metric starts at version 1. With 43 successes and 7 conflicts it must end at 44; a lower
  // number would mean that one update overwrote another and still reported success.
  EXPECT_EQ(StoredMetric("raced").Version, 1 + ok.load());
}

// A transaction sees what it made, keeps nothing when it fails, and
// records lineage only after its commit.
TEST_P(DefinitionsTest, ATransactionKeepsAllOrNothing) {
  auto lineage = std::make_shared<RecordingLineage>();
  svc->SetLineageRecorder(lineage);
  // All work in the callback has to go through tx. The error it returns is what makes the
  // transaction roll back.
  auto failed = svc->Transaction(ctx, [&](MetricService& tx) -> Status {
    auto model = BuildSales(tx, ctx);
    VT_CHECK(tx.CreateMetric(ctx, {.Name = "kept", .MeasureID = model.gmv, .EntityID = model.entity}));
    // EXPECT and not ASSERT, since a fatal assertion returns void and does not compile in a lambda
    // that returns Status.
    EXPECT_TRUE(Must(tx.GetMetricByName(ctx, "kept")));
    EXPECT_TRUE(lineage->edges.empty());
    // Fails on purpose with a duplicate name. Should it succeed, the callback returns success and
    // the ASSERT_FALSE below reports it.
    auto again = tx.CreateMetric(ctx, {.Name = "kept", .MeasureID = model.gmv, .EntityID = model.entity});
    return again ? Status{} : Fail(again.error());
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(Coded(failed.error()), "DUPLICATE_ENTRY 409 metric \"kept\" already exists");
  // Counted with plain SQL, outside the transaction and past the service. BuildSales and the
  // metric write to these tables, so a single row left over would show.
  for (const char* table : {"metric_entities", "metric_dimensions", "metric_measures", "caldrin_metrics"})
    EXPECT_EQ(Must(db.QueryRow(ctx, std::string("SELECT COUNT(*) FROM ") + table)).Text(0), "0") << table;
  EXPECT_TRUE(lineage->edges.empty());

  // The same names go in again, which works only because the failed attempt left none of them
  // behind.
  ASSERT_TRUE(svc->Transaction(ctx, [&](MetricService& tx) -> Status {
    auto model = BuildSales(tx, ctx);
    VT_CHECK(tx.CreateMetric(ctx, {.Name = "kept", .MeasureID = model.gmv, .EntityID = model.entity}));
    return {};
  }));
  EXPECT_EQ(StoredMetric("kept").EntityID, Must(svc->ListEntities(ctx)).at(0).ID);
  // Exactly one edge: the one from the rolled back attempt must be dropped, not held over until
  // the next commit.
  EXPECT_EQ(lineage->edges, std::vector<std::string>{"order>kept"});
}

// Without this the TEST_P bodies above would have no parameter to run with. DialectParamName makes
// the dialect part of each test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, DefinitionsTest, ::testing::ValuesIn(vantri::testing::AllDialects()),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::metric
