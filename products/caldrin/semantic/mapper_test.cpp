/*
 * Checks how the mapper turns field names into aliases, columns, select fragments and LEFT JOINs,
 * and how it refuses names, links and columns it can't use. Fixture hands the mapper one made-up
 * object type and a fake loader; resolving a linked field loads the target type, records its join
 * in the mapper and takes aliases from a running counter. That state stays between calls, so the
 * order of calls inside a test decides which of t1, t2 and t3 is expected. Later tests cover join
 * dataset parsing, primary keys, calculated properties and aggregate fragments.
 */
#include "products/caldrin/semantic/mapper.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/ierr/ierr.h"
#include "products/caldrin/semantic/test_util.h"

namespace vantri::caldrin::semantic {
namespace {

using namespace testing_util;

// The mapper gets the address of this object's own loader and reads link targets through it later,
// so a Fixture must stay where it was built: a copy's mapper would still use the first object's
// loader.
struct Fixture {
  FakeLoader loader;
  SemanticMapper m;
  Fixture() {
    // Property cid is stored in column id, so a link that names cid as its target key must come
    // out as t1.id in the join. The property name and the column differ on purpose here.
    loader.types[2] = D(2, "customer", "crm.customers", {P("name"), P("email", "mail"), P("cid", "id")});
    loader.types[3] = D(3, "tag", "tags", {P("label")});
    // The last argument leaves the type without a primary key, which a link through a join table
    // can't do without.
    loader.types[4] = D(4, "nopk", "nopk", {P("x")}, {}, "");
    // The order type holds one example of each shape under test: renamed columns, a property whose
    // own name has a dot, two formulas, two columns that are no SQL identifiers, and links that
    // work next to links that fail. Types 7 and 99 are not registered above; the loader answers 7
    // as not found and 99 with an error.
    auto detail = D(1, "order", "sales",
                    {P("amount", "amt"), P("region"), P("a.b", "ab_col"), P("customer_id"),
                     P("net", "net", true, "price * qty"), P("gross", "gross", true, "coalesce(price, 0)"),
                     P("bad", "x;drop"), P("digit", "1col"), P("schema_col", "sales.amount")},
                    {L("customer", 2, "customer_id", "cid"),
                     L("tags", 3, "", "", R"({"join_table":"order_tags","source_key":"order_id","target_key":"tag_id"})"),
                     L("ghost", 7, "customer_id", "id"), L("broken", 99, "customer_id", "id"),
                     L("nulls", 3, "", "", "null"), L("emptyobj", 3, "", "", "{}"), L("nopk", 4, "", "", R"({"join_table":"j","source_key":"a","target_key":"b"})")});
    m = *NewSemanticMapper(ctx::Background(), detail, &loader);
  }
};

// Dereferences the result of AsQuendel, so it fits only errors that carry a Quendel error. An
// error passed on from the loader has to be read with ErrorText.
std::string Msg(const Error& e) { return ierr::AsQuendel(e)->Detail; }
std::string Code(const Error& e) { return ierr::AsQuendel(e)->Code; }

TEST(SemanticMapper, ResolveFieldTable) {
  struct Case {
    std::string field, alias, column, object, link, fragment;
  } cases[] = {
      {"amount", "t0", "amt", "order", "", "t0.amt AS amount"},
      {"  amount ", "t0", "amt", "order", "", "t0.amt AS amount"},
      {"region", "t0", "region", "order", "", "t0.region AS region"},
      {"schema_col", "t0", "sales.amount", "order", "", "t0.sales.amount AS schema_col"},
      {"customer.name", "t1", "name", "customer", "customer", "t1.name AS \"customer.name\""},
      {"customer.email", "t1", "mail", "customer", "customer", "t1.mail AS \"customer.email\""},
      {"a.b", "t0", "ab_col", "order", "", "t0.ab_col AS \"a.b\""},
      {"net", "t0", "net", "order", "", "t0.net AS net"},
  };
  for (const auto& c : cases) {
    // A new mapper for each case starts the alias counter again, which is why customer.name and
    // customer.email both expect t1.
    Fixture f;
    auto r = f.m.ResolveField(ctx::Background(), c.field);
    ASSERT_TRUE(r) << c.field << ": " << ErrorText(r.error());
    EXPECT_EQ(r->Alias, c.alias) << c.field;
    EXPECT_EQ(r->Column, c.column) << c.field;
    EXPECT_EQ(r->Object, c.object) << c.field;
    EXPECT_EQ(r->LinkName, c.link) << c.field;
    EXPECT_EQ(r->SQLFragment(db::Dialect::SQLite), c.fragment) << c.field;
  }
}

// A link that can't be resolved, such as ghost or broken, is reported here as an undefined field,
// the same as a misspelt name. JoinForErrors looks at the underlying reasons. The column check
// runs on the mapped column and not on the field name, so field bad is refused because of x;drop.
TEST(SemanticMapper, ResolveFieldErrors) {
  const std::string undefined = " is not defined in the ontology property set (object or link-associated)";
  struct Case {
    std::string field, code, msg;
  } cases[] = {
      {"   ", "VALIDATION_ERROR", "field must not be empty"},
      {"customer.name.x", "VALIDATION_ERROR",
       "字段 \"customer.name.x\" 包含嵌套点号引用（禁止 \"a.b.c\" 形式）；跨对象请使用 traverse 进入相邻对象后再过滤"},
      {"nothing", "VALIDATION_ERROR", "field \"nothing\"" + undefined},
      {".name", "VALIDATION_ERROR", "field \".name\"" + undefined},
      {"customer.", "VALIDATION_ERROR", "field \"customer.\"" + undefined},
      {"customer.missing", "VALIDATION_ERROR", "field \"customer.missing\"" + undefined},
      {"ghost.id", "VALIDATION_ERROR", "field \"ghost.id\"" + undefined},
      {"broken.id", "VALIDATION_ERROR", "field \"broken.id\"" + undefined},
      {"bad", "VALIDATION_ERROR",
       "映射列 \"x;drop\" 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线，允许 schema.table）"},
      {"digit", "VALIDATION_ERROR",
       "映射列 \"1col\" 非法：须为合法 SQL 标识符（字母/下划线开头，仅字母/数字/下划线，允许 schema.table）"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.m.ResolveField(ctx::Background(), c.field);
    ASSERT_FALSE(r) << c.field;
    EXPECT_EQ(Code(r.error()), c.code) << c.field;
    EXPECT_EQ(Msg(r.error()), c.msg) << c.field;
  }
  Fixture f;
  ASSERT_FALSE(f.m.ResolveField(ctx::Background(), "x.y.z"));
  EXPECT_TRUE(f.loader.calls.empty()) << "nested dots are refused before any lookup";
}

// Two fields of one link share its join, and a link answers both to its own name and to its target
// type's name: tag.label and tags.label end up in the single join of link tags. A second join for
// the same link would multiply rows and distort aggregates.
TEST(SemanticMapper, OneJoinPerLinkAndTargetNameAlias) {
  Fixture f;
  auto c = ctx::Background();
  ASSERT_TRUE(f.m.ResolveField(c, "customer.name"));
  ASSERT_TRUE(f.m.ResolveField(c, "customer.email"));
  auto viaType = f.m.ResolveField(c, "tag.label");  // target type name of link tags
  ASSERT_TRUE(viaType) << ErrorText(viaType.error());
  EXPECT_EQ(viaType->LinkName, "tags");
  ASSERT_TRUE(f.m.ResolveField(c, "tags.label"));
  // Links are listed in the order of their first use, not in the order of the definition or by
  // name.
  EXPECT_EQ(f.m.LinkOrder(), (std::vector<std::string>{"customer", "tags"}));
  EXPECT_EQ(f.m.JoinClauses(), (std::vector<std::string>{
                                   "LEFT JOIN crm.customers AS t1 ON t0.customer_id = t1.id",
                                   "LEFT JOIN order_tags AS t2 ON t0.id = t2.order_id",
                                   "LEFT JOIN tags AS t3 ON t2.tag_id = t3.id",
                               }));
  // The next free number. Link customer took t1, link tags took t2 for the join table and t3 for
  // its target, so 4 comes next.
  EXPECT_EQ(f.m.AliasSeq(), 4);
  // The target type is loaded once although two of its fields were resolved.
  EXPECT_EQ(f.loader.calls[2], 1);
  auto joins = f.m.Joins();
  ASSERT_EQ(joins.size(), 2u);
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(ToJson(joins[0]).dump(),
            R"({"name":"customer","source_object":"order","target_object":"customer","source_alias":"t0","target_alias":"t1","source_column":"customer_id","target_column":"id","target_table":"crm.customers","cardinality":"many_to_one","direction":"directed"})");
  // With a join table the source and target columns are the primary keys of both sides, and four
  // more members describe the table in between. The target alias is t3 because the join table is
  // numbered first.
  EXPECT_EQ(ToJson(joins[1]).dump(),
            R"({"name":"tags","source_object":"order","target_object":"tag","source_alias":"t0","target_alias":"t3","source_column":"id","target_column":"id","target_table":"tags","cardinality":"many_to_one","direction":"directed","join_table":"order_tags","join_alias":"t2","source_key":"order_id","target_key":"tag_id"})");
}

// The reverse order of the test above: tags comes first and uses t1 for order_tags and t2 for
// tags, so customer moves from t1 to t3. The numbers follow use and are not tied to a link.
TEST(SemanticMapper, JoinDatasetFirstTakesTwoAliases) {
  Fixture f;
  auto c = ctx::Background();
  ASSERT_TRUE(f.m.ResolveField(c, "tags.label"));
  auto r = f.m.ResolveField(c, "customer.name");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Alias, "t3");
  EXPECT_EQ(f.m.JoinClauses(), (std::vector<std::string>{
                                   "LEFT JOIN order_tags AS t1 ON t0.id = t1.order_id",
                                   "LEFT JOIN tags AS t2 ON t1.tag_id = t2.id",
                                   "LEFT JOIN crm.customers AS t3 ON t0.customer_id = t3.id",
                               }));
}

// Calls JoinFor directly, because ResolveField would turn these failures into its undefined field
// message.
TEST(SemanticMapper, JoinForErrors) {
  struct Case {
    std::string link, code, msg;
  } cases[] = {
      {"ghost", "NOT_FOUND", "link \"ghost\" target object type 7 not found"},
      {"broken", "", "loader down"},
      {"nulls", "VALIDATION_ERROR", "link join_dataset 需含 join_table/source_key/target_key"},
      {"emptyobj", "VALIDATION_ERROR", "link join_dataset 需含 join_table/source_key/target_key"},
      {"nopk", "VALIDATION_ERROR", "link \"nopk\" 为 N:M（join_dataset）但源/目标对象缺主键列，无法展开两段 JOIN"},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::map<std::string, OntologyLink> defs = {
        {"ghost", L("ghost", 7, "customer_id", "id")},
        {"broken", L("broken", 99, "customer_id", "id")},
        {"nulls", L("nulls", 3, "", "", "null")},
        {"emptyobj", L("emptyobj", 3, "", "", "{}")},
        {"nopk", L("nopk", 4, "", "", R"({"join_table":"j","source_key":"a","target_key":"b"})")},
    };
    auto r = f.m.JoinFor(ctx::Background(), defs[c.link], "");
    ASSERT_FALSE(r) << c.link;
    // An empty code marks the case where the loader's own error comes through unchanged. It is
    // compared by its text, since Msg and Code need a Quendel error.
    if (c.code.empty()) {
      EXPECT_EQ(ErrorText(r.error()), c.msg);
    } else {
      EXPECT_EQ(Code(r.error()), c.code) << c.link;
      EXPECT_EQ(Msg(r.error()), c.msg) << c.link;
    }
  }
  // A mapper without a loader can be built and serves fields of its own object. Only following a
  // link needs the loader, and that is where the error appears.
  SemanticMapper no_loader = *NewSemanticMapper(ctx::Background(), D(1, "o", "t", {}, {L("x", 2, "a", "b")}), nullptr);
  auto r = no_loader.JoinFor(ctx::Background(), L("x", 2, "a", "b"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "INTERNAL_SERVER_ERROR");
  EXPECT_EQ(Msg(r.error()), "semantic mapper loader is nil, cannot resolve link target");
  // A definition without an object type is refused when the mapper is built, so later calls can
  // rely on having one.
  auto empty = NewSemanticMapper(ctx::Background(), ObjectTypeDetail{}, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(Msg(empty.error()), "object type definition is empty");
}

// The parser has three outcomes: an error, success without a dataset, and success with one. Only
// the empty text means that the link has no join table; the JSON texts null and {} are present but
// lack the three keys, so they are errors. The table may carry one schema prefix, the two keys
// none.
TEST(SemanticMapper, ParseJoinDataset) {
  struct Case {
    std::string raw;
    bool none;
    std::string msg;  // empty: accepted
  } cases[] = {
      {"", true, ""},
      {R"({"join_table":" s.order_tags ","source_key":"order_id","target_key":"tag_id"})", false, ""},
      {"null", false, "link join_dataset 需含 join_table/source_key/target_key"},
      {"{}", false, "link join_dataset 需含 join_table/source_key/target_key"},
      {R"({"join_table":"t","source_key":" ","target_key":"b"})", false,
       "link join_dataset 需含 join_table/source_key/target_key"},
      {R"({"join_table":"a.b.c","source_key":"a","target_key":"b"})", false,
       "join_dataset join_table \"a.b.c\" 非法（仅允许字母/数字/下划线，可带 schema 前缀）"},
      {R"({"join_table":"t","source_key":"s.a","target_key":"b"})", false,
       "join_dataset source_key/target_key 非法（仅允许字母/数字/下划线）"},
      {R"({"join_table":"t","source_key":"a","target_key":"b;--"})", false,
       "join_dataset source_key/target_key 非法（仅允许字母/数字/下划线）"},
  };
  for (const auto& c : cases) {
    auto r = parseJoinDataset(c.raw);
    if (!c.msg.empty()) {
      ASSERT_FALSE(r) << c.raw;
      EXPECT_EQ(Msg(r.error()), c.msg) << c.raw;
      continue;
    }
    ASSERT_TRUE(r) << c.raw << ": " << ErrorText(r.error());
    EXPECT_EQ(!r->has_value(), c.none) << c.raw;
    if (r->has_value()) {
      // The input had spaces around s.order_tags, so this also proves that the table name is
      // trimmed.
      EXPECT_EQ((*r)->join_table, "s.order_tags");
    }
  }
  // Broken JSON, a list and a member of the wrong type share one prefix. The rest of the message
  // comes from the parser and is left unchecked apart from that.
  for (std::string bad : {"{", "[1]", R"({"join_table":1})"}) {
    auto r = parseJoinDataset(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(Msg(r.error()).starts_with("link join_dataset JSON 非法: ")) << Msg(r.error());
  }
}

// A list of keys wins over the single key, but only if it can be read whole and isn't empty. The
// list with "a" and 1 isn't cut down to a: one member that is no text drops the list, and id is
// used. Without either, the list of columns and the first column are empty.
TEST(SemanticMapper, PrimaryKeys) {
  struct Case {
    std::string pk, pks;
    std::vector<std::string> want;
    std::string first;
  } cases[] = {
      {"id", R"(["a","b"])", {"a", "b"}, "a"},
      {"id", "[]", {"id"}, "id"},
      {"id", "not json", {"id"}, "id"},
      {"id", R"(["a",1])", {"id"}, "id"},
      {"", "", {}, ""},
  };
  for (const auto& c : cases) {
    auto m = *NewSemanticMapper(ctx::Background(), D(1, "o", "t", {}, {}, c.pk, c.pks), nullptr);
    EXPECT_EQ(m.PrimaryKeyColumns(), c.want) << c.pks;
    EXPECT_EQ(firstPrimaryKeyColumn(m.Object()), c.first) << c.pks;
  }
}

// With a duplicate property the name list keeps both entries in order, while a lookup takes the
// last one, so a maps to a2.
TEST(SemanticMapper, BuildFromAndPropertyNames) {
  auto d = D(1, "o", "t", {P("a"), P("b", "b1"), P("a", "a2")});
  auto m = *NewSemanticMapper(ctx::Background(), d, nullptr);
  EXPECT_EQ(m.PropertyNames(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(m.ResolveField(ctx::Background(), "a")->Column, "a2");
  EXPECT_EQ(m.BaseTable(), "t");
  Fixture f;
  ASSERT_TRUE(f.m.ResolveField(ctx::Background(), "customer.name"));
  // Building again on the same mapper forgets the joins and restarts the counter at 1. Aliases
  // resolved before this call no longer match the mapper's joins.
  f.m.BuildFrom(d);
  EXPECT_TRUE(f.m.JoinClauses().empty());
  EXPECT_EQ(f.m.AliasSeq(), 1);
}

// The second half of the result names the object that owns the property, so tag.label gives the
// target type's name and not the link's name tags. A formula is degraded when it calls a function:
// price * qty uses only an operator and passes, coalesce(price, 0) yields the note. Plain and
// unknown fields give an empty note and no error.
TEST(SemanticMapper, ResolvePropertyAndDegrade) {
  Fixture f;
  auto c = ctx::Background();
  auto own = f.m.ResolveProperty(c, "amount");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->first.MappedColumn, "amt");
  EXPECT_EQ(own->second, "order");
  auto linked = f.m.ResolveProperty(c, "tag.label");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->first.Name, "label");
  EXPECT_EQ(linked->second, "tag");
  EXPECT_FALSE(f.m.ResolveProperty(c, "nothing"));

  EXPECT_EQ(f.m.CalculatedFnDegrade(c, "net"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(f.m.CalculatedFnDegrade(c, "amount"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(f.m.CalculatedFnDegrade(c, "nothing"), (std::pair<std::string, bool>{"", false}));
  auto [note, degraded] = f.m.CalculatedFnDegrade(c, "gross");
  EXPECT_TRUE(degraded);
  EXPECT_EQ(note,
            "计算属性 \"gross\" 公式引用函数，SQL 翻译层降级为 NULL"
            "（用户函数仅在工作流条件/校验/编辑态派生值中执行，P0 不做 SQL 翻译）");
}

// Names match exactly in lower case and without trimming, so SUM and a name with a leading space
// are refused. The name goes into the statement as text, which makes this fixed list the limit on
// what can get there.
TEST(SemanticMapper, Aggregates) {
  struct Case {
    std::string in, want;
  } cases[] = {{"avg", "AVG"}, {"sum", "SUM"}, {"max", "MAX"}, {"min", "MIN"}, {"count", "COUNT"},
               {"SUM", ""},    {" sum", ""},   {"", ""}};
  for (const auto& c : cases) {
    auto r = sqlAggFunc(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(Msg(r.error()), "unsupported aggregate " + std::string("\"") + c.in + "\"");
    } else {
      EXPECT_EQ(r.value_or(""), c.want);
    }
  }
  // The braces fill the field in the order name, alias, column, object, link. The name becomes the
  // output alias of the aggregate.
  EXPECT_EQ(aggregateFragment({"amount", "t0", "amt", "order", ""}, "SUM", db::Dialect::SQLite), "SUM(t0.amt) AS amount");
  EXPECT_EQ(aggregateFragment({"customer.name", "t1", "name", "customer", "customer"}, "MAX", db::Dialect::Postgres),
            "MAX(t1.name) AS \"customer.name\"");
  // A double quote inside a quoted name is written twice, so x"y.z stays one identifier instead of
  // ending after x.
  EXPECT_EQ(ResolvedField({"x\"y.z", "t1", "c", "o", "x\"y"}).SQLFragment(db::Dialect::SQLite), "t1.c AS \"x\"\"y.z\"");
  // MySQL reads a double-quoted name as a text: its backslashes are doubled.
  EXPECT_EQ(ResolvedField({"a\\\"b.z", "t1", "c", "o", "a\\\"b"}).SQLFragment(db::Dialect::MySQL),
            "t1.c AS \"a\\\\\"\"b.z\"");
  // PostgreSQL takes a backslash in a quoted name as it is; doubling it as for MySQL would change
  // the column's name in the result.
  EXPECT_EQ(ResolvedField({"a\\b.z", "t1", "c", "o", "a\\b"}).SQLFragment(db::Dialect::Postgres), "t1.c AS \"a\\b.z\"");
}

}  // namespace
}  // namespace vantri::caldrin::semantic
