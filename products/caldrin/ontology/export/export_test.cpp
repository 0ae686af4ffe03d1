/*
 * Checks the Turtle exports against a database-backed ontology service, comparing whole documents
 * or telling fragments of them. The fixture creates types through the service, and some tests then
 * change rows with direct SQL to reach states such as a deleted link target or a type without
 * properties. The pure text rules are tested apart, without the fixture.
 */
#include "products/caldrin/ontology/export/export.h"

#include <gtest/gtest.h>

#include "platform/text/text.h"
#include "products/caldrin/ontology/test_util.h"
#include "testing/must.h"

namespace vantri::caldrin::ontology::export_ {
namespace {

class ExportTest : public OntologyDBTest {
 protected:
  void SetUp() override {
    OntologyDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // checked here before db and repo are used.
    if (IsSkipped() || HasFatalFailure()) return;
    svc = NewOntologyService(db, repo);
  }
  // Returns the new type's id. A failed creation is recorded as a test failure and yields 0, but
  // does not stop the calling test.
  uint64_t Make(const char* name, const char* display, std::vector<PropertyInput> props) {
    CreateObjectTypeRequest r;
    r.name = name;
    r.display_name = display;
    for (auto& p : props) r.properties.emplace_back(std::move(p));
    auto id = svc->CreateObjectType(ctx, r);
    EXPECT_TRUE(id) << id.error()->Error();
    return id ? *id : 0;
  }
  std::shared_ptr<ontologyService> svc;
};

// The exact header of every OWL document, so a change to its text, prefixes or their order shows
// up in OWLDocument.
const std::string kHead =
    "# Quelmora Ontology — OWL/Turtle 导出（B7-5）\n"
    "# 命名空间: http://vantri.local/caldrin/ontology#\n"
    "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
    "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
    "@prefix caldrin: <http://vantri.local/caldrin/ontology#> .\n";

TEST_P(ExportTest, OWLDocument) {
  // Must run before the first Make: with no types stored, the export is the header and nothing
  // else.
  EXPECT_EQ(*ExportOWLAll(ctx, *svc), kHead);
  uint64_t id = Make("customer", "客户", {PropertyInput{.name = "name", .display_name = "名称", .data_type = "text",
                                                         .mapped_column = "nm", .is_primary_key = true}});
  // Comparing the whole text also proves what is absent: the blank description, category, base
  // table and key column leave no pairs, nor does the unset calculated flag.
  EXPECT_EQ(*ExportOWL(ctx, *svc, id), kHead +
                                           "\n### 对象类型 customer\n"
                                           "caldrin:customer a owl:Class ;\n"
                                           "    rdfs:label \"客户\" ;\n"
                                           "    caldrin:rid \"object-type:customer\" .\n"
                                           "\n### 属性 customer.name\n"
                                           "caldrin:customer_name a owl:DatatypeProperty ;\n"
                                           "    rdfs:label \"名称\" ;\n"
                                           "    rdfs:domain caldrin:customer ;\n"
                                           "    rdfs:range xsd:string ;\n"
                                           "    caldrin:dataType \"text\" ;\n"
                                           "    caldrin:mappedColumn \"nm\" ;\n"
                                           "    caldrin:isPrimaryKey true .\n");
  EXPECT_EQ(::vantri::testing::MustFail(ExportOWL(ctx, *svc, 9999))->Error(), "NOT_FOUND: object type 9999 not found");
}

TEST_P(ExportTest, OWLLinksAndInterfacesAndBatch) {
  uint64_t a = Make("order", "Order", {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}});
  uint64_t b = Make("item", "Item", {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}});
  (void)b;
  uint64_t c = Make("ghost", "Ghost", {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}});
  ASSERT_TRUE(svc->AddLink(ctx, a, LinkInput{.name = "to_ghost", .target_object_type_id = c, .cardinality = "1:N"}));
  // Sets a description with quotes and a line break, and an interface list with a number in it.
  // The expected output has the first escaped, the number gone and 2x turned into _2x.
  ASSERT_TRUE(db.Exec(ctx,
                      "UPDATE ontology_object_types SET description = ?, implements_interfaces = ? WHERE id = ?",
                      {"say \"hi\"\nnow", R"(["billable", 3, "2x"])", a}));
  auto doc = *ExportOWL(ctx, *svc, a);
  EXPECT_NE(doc.find("    rdfs:comment \"say \\\"hi\\\"\\nnow\" ;\n"), std::string::npos) << doc;
  // The closing " ." shows that the interfaces come last in the class block and that nothing was
  // written for the 3.
  EXPECT_NE(doc.find("    rdfs:subClassOf caldrin:billable ;\n    rdfs:subClassOf caldrin:_2x .\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("    rdfs:range caldrin:ghost ;\n"), std::string::npos) << doc;
  // With the target's row gone, the export must still succeed, only without a range naming ghost.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM ontology_object_types WHERE id = ?", {c}));
  doc = *ExportOWL(ctx, *svc, a);
  EXPECT_EQ(doc.find("rdfs:range caldrin:ghost"), std::string::npos);

  // 51 entries but just two distinct ids: the limit applies to the list as sent, not to what is
  // left after removing duplicates.
  std::vector<uint64_t> many(51, a);
  many[1] = b;
  EXPECT_EQ(::vantri::testing::MustFail(ExportOWLBatch(ctx, *svc, many))->Error(),
            "INVALID_REQUEST: 单次最多打包导出 50 个对象（当前 51 个）");
  EXPECT_EQ(::vantri::testing::MustFail(ExportOWLBatch(ctx, *svc, {}))->Error(), "INVALID_REQUEST: object_type_ids 不能为空");
  EXPECT_EQ(::vantri::testing::MustFail(ExportOWLBatch(ctx, *svc, {a, 0}))->Error(), "INVALID_REQUEST: object_type_ids 含非法 id 0");
  auto batch = *ExportOWLBatch(ctx, *svc, {b, b, a});
  EXPECT_LT(batch.find("### 对象类型 item"), batch.find("### 对象类型 order"));
  // The first and last match being the same position means item was written once, although its id
  // was passed twice.
  EXPECT_EQ(batch.find("### 对象类型 item"), batch.rfind("### 对象类型 item"));
}

TEST_P(ExportTest, NamesCannotBreakOutOfComments) {
  // Written raw into a comment, this name would end it at the line break and leave a complete
  // Turtle statement on the next line.
  const std::string evil = "x\r\n<http://evil.example/s> a owl:Thing .\n# ";
  uint64_t id = Make("order", "Order", {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true},
                                        PropertyInput{.name = evil, .data_type = "text", .mapped_column = "x"}});
  // The link carries the same name and targets its own type, so the link block's comment is
  // covered along with the property's.
  ASSERT_TRUE(svc->AddLink(ctx, id, LinkInput{.name = evil, .target_object_type_id = id, .cardinality = "1:N"}));
  for (const auto& doc : {*ExportOWL(ctx, *svc, id), *ExportSHACL(ctx, *svc, id)}) {
    // Every line is a comment, a prefix, a subject or one of its pairs.
    for (const auto& line : text::Split(doc, "\n"))
      EXPECT_TRUE(line.empty() || line.starts_with("#") || line.starts_with("@prefix ") ||
                  line.starts_with("caldrin:") || line.starts_with("    "))
          << line;
    // CR and LF each became a blank, hence two after x, and the later LF gives the one before '#'.
    // The whole name thus stays on its comment line.
    EXPECT_NE(doc.find("x  <http://evil.example/s> a owl:Thing . # \n"), std::string::npos) << doc;
  }
}

TEST(Turtle, TextRules) {
  // want joins both halves of the result with a slash: the XSD type, then the canonical name.
  struct Case {
    const char* in;
    const char* want;
  } dt[] = {{"VARCHAR", "xsd:string/text"}, {"Integer", "xsd:integer/integer"}, {"timestamp", "xsd:dateTime/datetime"},
            {" foo ", "xsd:string/foo"},   {"bool", "xsd:boolean/bool"},      {"currency", "xsd:string/currency"}};
  for (const auto& c : dt) {
    auto [x, n] = dataTypeToXSD(c.in);
    EXPECT_EQ(x + "/" + n, c.want) << c.in;
  }
  // Two Chinese characters and a space give three underscores, one per character and not per byte.
  EXPECT_EQ(ttlLocal("订单 a", "object"), "___a");
  EXPECT_EQ(ttlLocal("9lives", "object"), "_9lives");
  EXPECT_EQ(ttlLocal("  ", "prop"), "prop");
  EXPECT_EQ(ttlString("a\tb\\c\r"), "\"a\\tb\\\\c\\r\"");
}

TEST_P(ExportTest, SHACLShapes) {
  uint64_t id = Make("order", "order", {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}});
  uint64_t bare = Make("bare", "Bare", {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}});
  // Removes the properties behind the service's back, leaving a type whose node shape has nothing
  // to refer to.
  ASSERT_TRUE(db.Exec(ctx, "DELETE FROM ontology_properties WHERE object_type_id = ?", {bare}));
  // One property per rule, so each shape shows the effect of its own constraints alone. The empty
  // string stands for no constraints.
  struct P {
    const char* name;
    const char* constraints;
  } props[] = {{"plain", ""},
               {"texty", R"({"required":"true"})"},
               {"many", R"({"maxCount":5})"},
               {"state", R"({"enum":["a",1,"b"]})"},
               {"nums", R"({"enum":[1,2]})"},
               {"code", R"({"pattern":" ^\\d+$ ","minLength":0,"maxLength":12.7})"},
               {"neg", R"({"minLength":-1,"required":true})"}};
  for (const auto& p : props)
    ASSERT_TRUE(svc->AddProperty(ctx, id, PropertyInput{.name = p.name, .data_type = "text", .constraints = p.constraints}));
  // A blank display name must make the label fall back to the type's name, which the node shape
  // check below expects as "order".
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_object_types SET display_name = ' ' WHERE id = ?", {id}));
  auto doc = *ExportSHACL(ctx, *svc, id);
  // Cuts one property's block out of the document, from its heading to the blank line before the
  // next block. Adding 1 to end keeps the final line break, so checks can match " .\n"; the last
  // block has no blank line after it and runs to the end.
  auto shape = [&](const std::string& name) {
    auto start = doc.find("### 属性形状 " + name + "\n");
    EXPECT_NE(start, std::string::npos) << name;
    auto end = doc.find("\n\n", start);
    return doc.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  };
  auto has = [&](const std::string& name, const std::string& line) {
    return shape(name).find(line) != std::string::npos;
  };
  EXPECT_TRUE(doc.starts_with("# Quelmora Ontology — SHACL 校验形状导出（B7-5）\n# 命名空间: "
                              "http://vantri.local/caldrin/ontology#\n@prefix sh: <http://www.w3.org/ns/shacl#> .\n"
                              "@prefix owl: "));
  EXPECT_NE(doc.find("caldrin:orderShape a sh:NodeShape ;\n    sh:targetClass caldrin:order ;\n    rdfs:label \"order\" ;\n"
                     "    sh:property caldrin:order_idShape , caldrin:order_plainShape , "),
            std::string::npos)
      << doc;
  // Both counts come from the primary key default, as this property has no constraints of its own.
  EXPECT_TRUE(has("id", "    sh:minCount 1 ;\n    sh:maxCount 1 .\n"));
  // The full stop right after dataType shows that no constraint pair follows.
  EXPECT_TRUE(has("plain", "    caldrin:dataType \"text\" .\n"));
  EXPECT_FALSE(has("texty", "sh:minCount"));
  EXPECT_TRUE(has("many", "    caldrin:dataType \"text\" ;\n    sh:maxCount 5 .\n"));
  EXPECT_TRUE(has("state", "    sh:in (\"a\" \"b\") .\n"));
  EXPECT_FALSE(has("nums", "sh:in"));
  // The pattern lost its outer blanks and had its backslash doubled by ttlString, minLength 0 was
  // kept, and 12.7 was cut to 12.
  EXPECT_TRUE(has("code", "    sh:pattern \"^\\\\d+$\" ;\n    sh:minLength 0 ;\n    sh:maxLength 12 .\n"));
  // required gives the 1, and the full stop after it shows that minLength -1 was dropped.
  EXPECT_TRUE(has("neg", "    sh:minCount 1 .\n"));
  EXPECT_TRUE(has("id", "caldrin:order_idShape a sh:PropertyShape ;\n    sh:path caldrin:order_id ;\n"));
  auto b = *ExportSHACL(ctx, *svc, bare);
  // The label closes the statement, so no sh:property was written.
  EXPECT_TRUE(b.ends_with("caldrin:bareShape a sh:NodeShape ;\n    sh:targetClass caldrin:bare ;\n    rdfs:label \"Bare\" .\n"));
}

VT_INSTANTIATE_ONTOLOGY_DIALECTS(ExportTest);

}  // namespace
}  // namespace vantri::caldrin::ontology::export_
