/*
 * Runs YAML documents through ImportObjects and ExportObject against a service backed by the test
 * database, then reads the stored types back through the same service. The fixture supplies the
 * document head and a minimal valid object, so a test spells out just the part it is about.
 * Refusal of a whole document shows as a failed Result, while trouble with a single object shows
 * in the counts and error rows of a successful one. The expected messages are compared literally,
 * so rewording one in the service breaks these tests.
 */
#include "products/caldrin/ontology/document.h"

#include <gtest/gtest.h>

#include "products/caldrin/ontology/test_util.h"

namespace vantri::caldrin::ontology {
namespace {

class DocumentTest : public OntologyDBTest {
 protected:
  void SetUp() override {
    OntologyDBTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so without this
    // check the service would be built on a database that may not have been set up.
    if (IsSkipped() || HasFatalFailure()) return;
    svc = NewOntologyService(db, repo);
  }
  // The text follows "objectTypes:\n" directly, so it must be a block list starting in column 0,
  // as Obj produces, or a flow value such as "[]".
  Result<ImportResult> Import(const std::string& objects) {
    return ImportObjects(ctx, *svc, "apiVersion: vantri-caldrin/ontology/v1\nobjectTypes:\n" + objects);
  }
  // The name goes in unquoted, so YAML rules apply to it: surrounding blanks are dropped. The
  // extra text continues the same mapping and must therefore be indented by two spaces and end in
  // a newline, or the next object would run into it.
  static std::string Obj(const std::string& name, const std::string& extra = "") {
    return "- name: " + name + "\n  displayName: " + name +
           "\n  properties:\n  - {name: id, dataType: text, isPrimaryKey: true}\n" + extra;
  }
  std::vector<std::string> Errors(const ImportResult& r) {
    std::vector<std::string> out;
    for (const auto& e : r.errors) out.push_back(e.object + ": " + e.error);
    return out;
  }
  std::shared_ptr<ontologyService> svc;
};

// The apiVersion must match exactly: neither a change of case nor a trailing blank is forgiven.
// The second value is quoted because YAML would strip the blank from a plain scalar.
TEST_P(DocumentTest, RefusedDocuments) {
  for (const char* doc : {"apiVersion: VANTRI-CALDRIN/ONTOLOGY/V1\nobjectTypes: []\n",
                          "apiVersion: 'vantri-caldrin/ontology/v1 '\nobjectTypes: []\n"}) {
    auto r = ImportObjects(ctx, *svc, doc);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error()->Error().starts_with("INVALID_REQUEST: 不支持的 apiVersion ")) << r.error()->Error();
  }
  auto bad = ImportObjects(ctx, *svc, "a: [1, 2\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error()->Error().starts_with("INVALID_REQUEST: 非法 YAML: ")) << bad.error()->Error();
  // Alias expansion is bounded: nothing is read, nothing is written.
  std::string laughs = "apiVersion: vantri-caldrin/ontology/v1\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // prev trails c by one letter, so each line holds ten aliases of the line before. The anchor a
  // stands for 10 scalars, b for 100, e for 100000 and j for 10^10, while the text itself stays
  // short.
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev)
    laughs += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
              prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  // A valid object follows the aliases so that the empty type list checked below proves the
  // refusal came before the first write.
  laughs += "objectTypes:\n" + Obj("order");
  auto boom = ImportObjects(ctx, *svc, laughs);
  ASSERT_FALSE(boom);
  EXPECT_TRUE(boom.error()->Error().find("文档节点数超过上限") != std::string::npos) << boom.error()->Error();
  EXPECT_TRUE(svc->ListObjectTypes(ctx, "")->empty());
  // Deep nesting is refused, not followed down the stack.
  // An alias inside its own anchor is a cycle, refused like deep nesting.
  for (const std::string& deep : {"a: " + std::string(100000, '['), "a: " + std::string(200, '[') + std::string(200, ']'),
                                  std::string("a: &a [*a]\n"), std::string("a: &a {k: *a}\n")}) {
    // The 200 balanced brackets are well-formed YAML, so their depth alone, above
    // kMaxDocumentDepth, gets them refused.
    auto d = ImportObjects(ctx, *svc, deep);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error()->Error().starts_with("INVALID_REQUEST: 非法 YAML: ")) << d.error()->Error();
  }
  // An empty list is a valid document: it yields a zero total, and its errors are written as JSON
  // null instead of an empty array.
  auto empty = Import("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total, 0);
  EXPECT_TRUE(ToJson(*empty).at("errors").is_null());
}

TEST_P(DocumentTest, PerObjectOutcomes) {
  auto active = svc->CreateObjectType(ctx, CreateObjectTypeRequest{
      {.name = "active", .display_name = "Active"}, {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}}, {}, {}});
  ASSERT_TRUE(active);
  // This type exists in the store but not in the document. The link from "ext" must still fail,
  // since link targets are looked up among the document's own objects.
  ASSERT_TRUE(svc->CreateObjectType(ctx, CreateObjectTypeRequest{
      {.name = "elsewhere", .display_name = "E"}, {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}}, {}, {}}));
  // The types a and b point at each other, so no creation order could satisfy both links at once.
  // Obj(" a") reads back as plain "a" and so counts as a duplicate.
  auto r = Import(Obj("a", "  links:\n  - {name: to_b, targetObject: b, cardinality: 'N:1'}\n") +
                  Obj("b", "  links:\n  - {name: to_a, targetObject: a, cardinality: 'N:1'}\n") +
                  Obj(" a") + Obj("active") + Obj("ext", "  links:\n  - {name: l, targetObject: elsewhere, cardinality: '1:1'}\n") +
                  Obj("c", "  links:\n  - {name: to_bad, targetObject: bad, cardinality: '1:1'}\n") +
                  "- name: bad\n  displayName: bad\n  properties:\n  - {name: x, dataType: text, sharedProperty: nosuch}\n" +
                  Obj("nn", "  links:\n  - {name: m, targetObject: a, cardinality: 'N:N'}\n") + "- null\n");
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(r->total, 9);
  EXPECT_EQ(r->created, 3);  // a, b, c
  // The six are the second a, active, ext, bad, nn and the null entry. The null entry leaves no
  // error row, while c is created and still has one for its failed link, which again makes six
  // rows.
  EXPECT_EQ(r->skipped, 6);
  // Rows are not in document order: faults found in the document come first, then the name clash
  // met on creation, then the link that could not be added. Several findings for one object are
  // joined by "; ".
  EXPECT_EQ(Errors(*r),
            (std::vector<std::string>{
                "a: 对象名 \"a\" 在文档内重复",
                "ext: link[0].targetObject: 目标对象 \"elsewhere\" 不在文档内",
                "bad: property[0].sharedProperty: 共享属性 \"nosuch\" 不存在; properties.is_primary_key: 每个对象必须恰好一个主键属性（当前 0 个）",
                "nn: link[0].join_dataset: N:N 链接必须提供 join_dataset",
                "active: DUPLICATE_ENTRY: object type \"active\" already exists",
                "c: 链接 \"to_bad\" 目标对象 \"bad\" 未创建"}));
  uint64_t a = *svc->ResolveObjectTypeID(ctx, "a"), b = *svc->ResolveObjectTypeID(ctx, "b");
  EXPECT_EQ(svc->GetObjectType(ctx, a)->object_type->Version, 2);  // its link to b was added afterwards
  EXPECT_EQ(svc->GetObjectType(ctx, a)->links.at(0).TargetObjectTypeID, b);
  EXPECT_EQ(svc->GetObjectType(ctx, b)->links.at(0).TargetObjectTypeID, a);
}

TEST_P(DocumentTest, TaggedTextsStayTexts) {
  // Untagged, null and ~ would be YAML nulls and leave the required fields unset. The !!str tag
  // makes them the texts "null" and "~", and the valueless description an empty text.
  auto r = Import("- name: !!str null\n  displayName: !!str ~\n  description: !!str\n"
                  "  properties:\n  - {name: id, dataType: text, isPrimaryKey: true}\n");
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(Errors(*r), std::vector<std::string>{});
  auto id = svc->ResolveObjectTypeID(ctx, "null");
  ASSERT_TRUE(id);
  EXPECT_EQ(svc->GetObjectType(ctx, *id)->object_type->DisplayName, "~");
}

TEST_P(DocumentTest, RevivesDeprecatedType) {
  auto id = svc->CreateObjectType(ctx, CreateObjectTypeRequest{
      {.name = "old", .display_name = "Old"}, {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}}, {}, {}});
  ASSERT_TRUE(id);
  auto before = svc->GetObjectType(ctx, *id);
  ASSERT_TRUE(svc->DeleteObjectType(ctx, *id));
  auto r = Import("- name: old\n  displayName: Renewed\n  properties:\n  - {name: key, dataType: integer, isPrimaryKey: true}\n");
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(r->revived, 1);
  EXPECT_EQ(r->revived_names, std::vector<std::string>{"old"});
  auto after = svc->GetObjectType(ctx, *id);
  EXPECT_EQ(after->object_type->Status, "merged");
  EXPECT_EQ(after->object_type->DisplayName, "Renewed");
  ASSERT_EQ(after->properties.size(), 1u);
  EXPECT_EQ(after->properties[0].Name, "key");
  // The type keeps its ID through deletion and import, but its properties are replaced: "id" is
  // gone and "key" has an ID of its own.
  EXPECT_NE(after->properties[0].ID, before->properties[0].ID);
  auto v = repo->GetLatestMergedVersion(ctx, *id);
  // The revival joins the type's existing history as merged version 2, with the document's
  // property recorded as "modify".
  EXPECT_EQ((*v)->Version, 2);
  EXPECT_NE((*v)->ChangeDiff.find("{\"kind\":\"property\",\"op\":\"modify\",\"api_name\":\"key\""), std::string::npos) << (*v)->ChangeDiff;
}

TEST_P(DocumentTest, ExportReadsBackAndLimitsAreKept) {
  uint64_t customer = *svc->CreateObjectType(ctx, CreateObjectTypeRequest{
      {.name = "customer", .display_name = "客户"}, {PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true}}, {}, {}});
  CreateObjectTypeRequest req{{.name = "order", .display_name = "Order \"A\"", .description = "line1\nline2",
                               .base_table = "s.orders", .pk_column = "id"},
                              {}, {}, {}};
  req.properties.push_back(PropertyInput{.name = "id", .data_type = "text", .is_primary_key = true});
  req.properties.push_back(PropertyInput{.name = "state", .data_type = "enum", .constraints = R"({"enum":["new","done"]})"});
  req.properties.push_back(PropertyInput{.name = "price", .data_type = "currency", .constraints = R"({"unit":"CNY"})"});
  req.links.push_back(LinkInput{.name = "buyer", .target_object_type_id = customer, .cardinality = "N:1"});
  req.actions.push_back(ActionInput{.name = "close", .param_schema = R"({"type":"object","properties":{"id":{"type":"string","maxLength":8}}})",
                                    .edit_type = "modify", .write_back_config = R"({"sql_template":"UPDATE t SET a = :id","mode":"pre"})"});
  auto id = svc->CreateObjectType(ctx, req);
  ASSERT_TRUE(id) << id.error()->Error();
  auto yaml = ExportObject(ctx, *svc, *id);
  ASSERT_TRUE(yaml) << yaml.error()->Error();
  EXPECT_NE(yaml->find("dataSourceId: 0"), std::string::npos) << *yaml;
  EXPECT_EQ(yaml->find("unit"), std::string::npos);  // only enum values travel
  // Taken before the rename below, so this export still carries the name "customer".
  auto cust = ExportObject(ctx, *svc, customer);
  // Index 2 is price, in creation order. Without it the second export has no currency property
  // that would need the unit lost in export.
  ASSERT_TRUE(svc->DeleteProperty(ctx, *id, svc->GetObjectType(ctx, *id)->properties[2].ID));
  auto without_price = ExportObject(ctx, *svc, *id);
  // Renaming in SQL frees the names while the old rows stay, so the imports below create new types
  // and do not meet duplicates.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_object_types SET name = name || '_old'"));
  ASSERT_TRUE(db.Exec(ctx, "UPDATE ontology_actions SET name = name || '_old'"));  // an action name names one action
  // The export alone: its link target is not in the document, and the
  // currency property has lost its unit.
  auto r = ImportObjects(ctx, *svc, *yaml);
  ASSERT_TRUE(r) << r.error()->Error();
  EXPECT_EQ(Errors(*r), (std::vector<std::string>{
                            "order: link[0].targetObject: 目标对象 \"customer\" 不在文档内; property[2].data_type: currency 类型必须提供 constraints.unit 单位"}));
  // Cuts the document head: 13 is the length of "objectTypes:\n". The two remaining lists can then
  // be joined under one head, which puts the link target customer in the same document as order.
  auto body = [](const std::string& y) { return y.substr(y.find("objectTypes:\n") + 13); };
  auto r2 = ImportObjects(ctx, *svc, "apiVersion: vantri-caldrin/ontology/v1\nobjectTypes:\n" + body(*cust) + body(*without_price));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->created, 2) << (r2->errors.empty() ? "" : r2->errors[0].error);
  auto imported = svc->GetObjectType(ctx, *svc->ResolveObjectTypeID(ctx, "order"));
  EXPECT_EQ(imported->object_type->Description, "line1\nline2");
  EXPECT_EQ(imported->object_type->DisplayName, "Order \"A\"");
  // These JSON texts are compared as strings, so key order has to survive the trip through YAML as
  // well as the values.
  EXPECT_EQ(imported->properties[1].Constraints, R"({"enum":["new","done"]})");
  EXPECT_EQ(imported->actions[0].WriteBackConfig, R"({"sql_template":"UPDATE t SET a = :id","mode":"pre"})");
  EXPECT_EQ(imported->actions[0].ParamSchema, R"({"type":"object","properties":{"id":{"type":"string","maxLength":8}}})");
}

// TEST_P only defines test patterns; they run once the suite is instantiated with parameters.
VT_INSTANTIATE_ONTOLOGY_DIALECTS(DocumentTest);

}  // namespace
}  // namespace vantri::caldrin::ontology
