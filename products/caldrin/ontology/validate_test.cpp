/*
 * Builds small definitions in memory, runs them through ValidateObjectTypeEx and mostly compares
 * the full ordered list of findings, so a missing, extra or reordered one fails the test. Type and
 * Prop supply the valid parts, each case spoils chosen fields, and Fields flattens the result to
 * text. A null context is passed where a rule needs no knowledge of other types. The last test
 * also covers the data source reader and the joining of findings into one error.
 */
#include "products/caldrin/ontology/validate.h"

#include <gtest/gtest.h>

namespace vantri::caldrin::ontology {
namespace {

// Fills both header texts, so a definition made here draws no header finding until a test changes
// it.
OntologyObjectType Type(const char* name = "order") {
  OntologyObjectType t;
  t.Name = name;
  t.DisplayName = "Order";
  return t;
}

// The key flag defaults to false, so a test that wants no key finding has to pass true for one
// property.
OntologyProperty Prop(const char* name, const char* type = "text", bool pk = false) {
  OntologyProperty p;
  p.Name = name;
  p.DataType = type;
  p.IsPrimaryKey = pk;
  return p;
}

// Keeps the order of the findings, which makes the vector comparisons below sensitive to the order
// in which rules report.
std::vector<std::string> Fields(const std::vector<ValidationError>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.field + ": " + e.message);
  return out;
}

// A null definition ends validation at once: the property passed here is no primary key, yet no
// second finding about that is expected.
TEST(Validate, MissingObjectTypeIsOneFinding) {
  auto f = ValidateObjectTypeEx(nullptr, {Prop("id")}, {}, nullptr, {});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].field, "object");
  EXPECT_EQ(f[0].message, "object type is nil");
}

// Every row shares one valid key property, so "want" lists header findings alone.
TEST(Validate, HeaderRules) {
  struct Case {
    const char* name;
    uint64_t ds;
    const char* base;
    const char* pk;
    // The names with blanks separate two rules: "  " counts as missing, while " customer" is
    // present but breaks the pattern, because the pattern is applied to the untrimmed name. One
    // schema prefix is allowed ("s.t"), two are not ("a.b.c").
    std::vector<std::string> want;
  } cases[] = {
      {"Customer", 0, "", "", {"object.name: name 须为小写字母开头的小写字母/数字/下划线"}},
      {"1customer", 0, "", "", {"object.name: name 须为小写字母开头的小写字母/数字/下划线"}},
      {" customer", 0, "", "", {"object.name: name 须为小写字母开头的小写字母/数字/下划线"}},
      {"customer_2", 0, "", "", {}},
      {"  ", 0, "", "", {"object.name: name 必填"}},
      {"c", 0, "a-b", "", {"object.base_table: base_table \"a-b\" 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线，允许 schema.table）"}},
      {"c", 0, "s.t", "s.id", {}},
      {"c", 0, "a.b.c", "", {"object.base_table: base_table \"a.b.c\" 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线，允许 schema.table）"}},
      {"c", 5, "", "", {"object.base_table: data_source_id 有值时必须提供 base_table", "object.pk_column: data_source_id 有值时必须提供 pk_column"}},
  };
  for (const auto& c : cases) {
    auto t = Type(c.name);
    t.DataSourceID = c.ds;
    t.BaseTable = c.base;
    t.PkColumn = c.pk;
    EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, {Prop("id", "text", true)}, {}, nullptr, {})), c.want) << c.name;
  }
}

// A database's own catalogues are no object's table; nor, for a type
// without a data source (read on the platform database), a platform table.
TEST(Validate, CataloguesAndPlatformTablesAreNoBaseTable) {
  // DataSourceIDs stays empty, which switches its existence rule off, so data source 5 needs no
  // entry here.
  ValidateContext vc;
  vc.PlatformTables = {"users", "data_sources"};
  // Matching ignores case and looks past a schema: "main.Data_Sources" hits the entry
  // "data_sources". The same table "users" is refused with data source 0 and accepted with 5. A
  // pg_ name is refused when bare, but "sales.pg_like" passes because it sits in an ordinary
  // schema.
  struct Case {
    uint64_t ds;
    const char* base;
    bool refused;
  } cases[] = {
      {5, "sqlite_master", true},        {5, "main.SQLITE_SCHEMA", true},   {5, "sqlite_temp_master", true},
      {5, "pg_authid", true},            {5, "pg_catalog.pg_user", true},   {5, "information_schema.tables", true},
      {5, "mysql.user", true},           {5, "performance_schema.x", true}, {5, "sys.objects", true},
      {0, "users", true},                {0, "main.Data_Sources", true},    {5, "users", false},
      {0, "orders", false},              {5, "public.orders", false},       {5, "sales.pg_like", false},
  };
  const std::string refusal = "为系统目录或平台数据库表，不能作为对象底表";
  for (const auto& c : cases) {
    auto t = Type("c");
    t.DataSourceID = c.ds;
    t.BaseTable = c.base;
    // A type with a data source must also name its key column; without this line those rows would
    // carry a second finding and fail the size check below.
    t.PkColumn = "id";
    const auto found = Fields(ValidateObjectTypeEx(&t, {Prop("id", "text", true)}, {}, &vc, {}));
    const bool refused = found.size() == 1 && found[0].find(refusal) != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.base << ": " << ::testing::PrintToString(found);
    // An accepted row must have no finding at all; otherwise an unrelated complaint would pass as
    // "not refused".
    if (!c.refused) {
      EXPECT_TRUE(found.empty()) << c.base << ": " << ::testing::PrintToString(found);
    }
  }
}

TEST(Validate, PropertyRules) {
  auto t = Type();
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, {}, {}, nullptr, {})),
            std::vector<std::string>{"properties.is_primary_key: 每个对象必须恰好一个主键属性（当前 0 个）"});
  std::vector<OntologyProperty> ps = {Prop("id", "text", true), Prop("x", "Text"), Prop("y", "array<bool>"),
                                      Prop("e", "enum"), Prop("c", "currency")};
  // A blank unit counts as no unit, and an enum list holding only an empty text and a number
  // counts as no enum values, so both properties are reported as lacking their constraint.
  ps[4].Constraints = R"({"unit":"  "})";
  ps[3].Constraints = R"({"enum":["",1]})";
  // Type names are matched exactly here, so "Text" is refused. "array<bool>" earns two findings,
  // one for the unknown type and one for its element.
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, ps, {}, nullptr, {})),
            (std::vector<std::string>{
                "property[1].data_type: 非法 data_type \"Text\"，允许 text/number/integer/decimal/currency/percentage/date/datetime/bool/enum/json/array<text>/array<number>",
                "property[2].data_type: 非法 data_type \"array<bool>\"，允许 text/number/integer/decimal/currency/percentage/date/datetime/bool/enum/json/array<text>/array<number>",
                "property[2].data_type: array 类型元素仅允许 text/number",
                "property[3].data_type: enum 类型必须提供 constraints.enum 枚举值",
                "property[4].data_type: currency 类型必须提供 constraints.unit 单位"}));
  // Columns are compared after trimming, so "col" and " col" collide, and the later property is
  // the one reported. The calculated property gets findings for its missing formula and for having
  // a column, but none for the spelling "bad-col". The second "id" is not a key, so the key count
  // stays at one.
  std::vector<OntologyProperty> qs = {Prop("id", "text", true), Prop("a"), Prop("b"), Prop("c"), Prop("id")};
  qs[1].MappedColumn = "col";
  qs[2].MappedColumn = " col";
  qs[3].IsCalculated = true;
  qs[3].MappedColumn = "bad-col";
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, qs, {}, nullptr, {})),
            (std::vector<std::string>{"property[2].mapped_column: 映射列 \"col\" 在对象内重复",
                                      "property[3].formula: is_calculated=true 时 formula 必填",
                                      "property[3].mapped_column: is_calculated=true 时不能同时提供 mapped_column",
                                      "property[4].name: 属性名 \"id\" 在对象内重复"}));
}

TEST(Validate, LinkRules) {
  auto t = Type();
  std::vector<OntologyProperty> ps = {Prop("id", "text", true)};
  // Names no target type, so "id" is looked up among the properties being validated and no finding
  // is expected.
  OntologyLink self{.Name = "self", .Cardinality = "N:1", .Direction = "directed", .TargetProperty = "id"};
  // "N:M" is handled like N:N: the spelling is accepted, and the missing join_dataset is reported.
  OntologyLink nn{.Name = "nn", .Cardinality = "N:M", .Direction = "directed"};
  // Breaks five rules at once to show that one link can collect several findings; the lower-case
  // "n:n" is not taken for N:N.
  OntologyLink bad{.Name = "self", .TargetObjectTypeID = 9, .Cardinality = "n:n", .Direction = "",
                   .SourceProperty = "nope"};
  ValidateContext vc;
  vc.ObjectTypes[1] = {"id"};
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, ps, {self, nn, bad}, &vc, {})),
            (std::vector<std::string>{"link[1].join_dataset: N:N 链接必须提供 join_dataset",
                                      "link[2].name: 链接名 \"self\" 重复",
                                      "link[2].cardinality: 非法 cardinality \"n:n\"，允许 1:1/1:N/N:N",
                                      "link[2].direction: 非法 direction \"\"，允许 directed/bidirectional/undirected",
                                      "link[2].target_object_type_id: 目标对象类型 9 不存在",
                                      "link[2].source_property: source_property \"nope\" 在源对象中不存在"}));
  // Without a context a reference to another type's property counts as missing.
  OntologyLink other{.Name = "o", .TargetObjectTypeID = 1, .Cardinality = "1:N", .Direction = "directed",
                     .TargetProperty = "id"};
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, ps, {other}, nullptr, {})),
            std::vector<std::string>{"link[0].target_property: target_property \"id\" 在目标对象中不存在"});
  // The same link passes once the context lists type 1 with a property "id".
  EXPECT_TRUE(ValidateObjectTypeEx(&t, ps, {other}, &vc, {}).empty());
}

TEST(Validate, InterfaceAndActionRules) {
  auto t = Type();
  std::vector<OntologyProperty> ps = {Prop("id", "text", true)};
  // Valid JSON, but a string where an array is required.
  t.ImplementsInterfaces = R"("billable")";
  auto f = ValidateObjectTypeEx(&t, ps, {}, nullptr, {});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_TRUE(f[0].message.starts_with("implements_interfaces 须为接口 api_name 字符串数组: ")) << f[0].message;
  t.ImplementsInterfaces = R"(["billable", " x "])";
  ValidateContext vc;
  // The interface set is still empty, so unknown names go unreported; adding "billable" below
  // turns the rule on, and " x " is then reported trimmed.
  EXPECT_TRUE(ValidateObjectTypeEx(&t, ps, {}, &vc, {}).empty());
  vc.Interfaces = {"billable"};
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, ps, {}, &vc, {})),
            std::vector<std::string>{"object.implements_interfaces: implements_interfaces 引用的接口 \"x\" 不存在（先创建接口类型）"});
  // Cleared so that the interface finding does not mix with the action findings below.
  t.ImplementsInterfaces.clear();

  OntologyAction none{.Name = "a"};
  OntologyAction key{.Name = "b", .ParamSchema = R"({"type":"object"})", .IdempotencyKeyField = "k"};
  // The blank template counts as missing and 3.0 is read as id 3, so this action draws two
  // findings.
  OntologyAction blanks{.Name = "c", .ParamSchema = R"({"type":"object"})",
                        .WriteBackConfig = R"({"sql_template":"  ","data_source_id":3.0})"};
  // Template and data source may also sit under "target"; id 4 is known below, so nothing is
  // reported.
  OntologyAction target{.Name = "d", .ParamSchema = R"({"type":"object"})",
                        .WriteBackConfig = R"({"target":{"template":"UPDATE t SET a=1","data_source_id":4}})"};
  // An empty write-back config is accepted for a delete, although other edits need a template.
  OntologyAction del{.Name = "e", .ParamSchema = R"({"type":"object"})", .EditType = "delete",
                     .WriteBackConfig = "{}"};
  vc.DataSourceIDs = {4};
  EXPECT_EQ(Fields(ValidateObjectTypeEx(&t, ps, {}, &vc, {none, key, blanks, target, del})),
            (std::vector<std::string>{
                "action[0].param_schema: param_schema 必须是含 type=\"object\" 的合法 JSON 对象",
                "action[1].idempotency_key_field: idempotency_key_field \"k\" 必须存在于 param_schema.properties",
                "action[2].write_back_config: write_back_config 必须含 sql_template",
                "action[2].write_back_config: write_back_config 引用的数据源 3 不存在（先创建数据源或修正 data_source_id）"}));
}

TEST(Validate, JsonUintIDAndDetail) {
  struct Case {
    const char* cfg;
    uint64_t want;
  } cases[] = {{R"({"data_source_id":3.0})", 3}, {R"({"data_source_id":3.5})", 0}, {R"({"data_source_id":"3"})", 0},
               {R"({"data_source_id":0})", 0},   {R"({"data_source_id":-1})", 0}, {"not json", 0},
               {R"({"target":{"data_source_id":7}})", 7}};
  // Zero means that no usable id was found: fractions, texts, negatives and unparsable input all
  // end there, while 3.0 counts as 3.
  for (const auto& c : cases) EXPECT_EQ(writeBackDataSourceID(c.cfg), c.want) << c.cfg;
  auto t = Type();
  // The emptied display name and the empty property list give two findings, enough to show the ";
  // " separator and the order.
  t.DisplayName = "";
  auto err = validationError(ValidateObjectTypeEx(&t, {}, {}, nullptr, {}));
  EXPECT_EQ(err->Code, "VALIDATION_ERROR");
  EXPECT_EQ(err->Status, 422);
  EXPECT_EQ(err->Detail,
            "object.display_name: display_name 必填; properties.is_primary_key: 每个对象必须恰好一个主键属性（当前 0 个）");
}

}  // namespace
}  // namespace vantri::caldrin::ontology
