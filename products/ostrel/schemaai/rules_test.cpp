/*
 * Pins the parts of schema inference that need neither a database nor a model: naming rules,
 * sample overlap, reply parsing, and the checks on answers. The tests build small catalogues with
 * T, Pk and Col, run the free functions on them and compare rows, confidences and evidence.
 * Several expectations are exact strings, so a changed wording, member name or number format fails
 * here even when the logic is unchanged.
 */
#include <gtest/gtest.h>

#include "products/ostrel/schemaai/json_reply.h"
#include "products/ostrel/schemaai/service.h"

namespace vantri::ostrel::schemaai {
namespace {

// These helpers set every field by name; Pk marks the column as a key that is not nullable, Col as
// a plain nullable one.
TableMeta T(std::string name, std::vector<ColumnMeta> cols) { return {.Name = std::move(name), .Description = "", .Columns = std::move(cols)}; }
ColumnMeta Pk(std::string n, std::string type = "integer") { return {.Name = std::move(n), .DataType = std::move(type), .IsPrimaryKey = true, .IsNullable = false}; }
ColumnMeta Col(std::string n, std::string type = "integer") { return {.Name = std::move(n), .DataType = std::move(type), .IsPrimaryKey = false, .IsNullable = true}; }

// Puts the pair and its rule into one string, so that a comparison of lists also checks the order
// and shows readable differences.
std::vector<std::string> Names(const std::vector<relCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.FromTable + "." + c.FromColumn + "->" + c.ToTable + "." + c.ToColumn + " " + c.MatchRule);
  return out;
}

TEST(Singular, Cases) {
  // "ies" is too short for the -ies rule and only loses its s; "s" and "class" must come back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {{"status", "statu"}, {"addresses", "address"}, {"boxes", "box"},
                                                       {"matches", "match"}, {"categories", "category"}, {"class", "class"},
                                                       {"ies", "ie"}, {"s", "s"}, {"orders", "order"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(singular(in), want) << in;
}

TEST(RuleCandidates, NamingRules) {
  // Holds near misses on purpose: the generic columns id and UUID, a customer_id inside customers
  // itself, and a plain self_id beside the key of the same name. None of them may yield a
  // candidate.
  std::vector<TableMeta> tables{
      T("orders", {Pk("order_id"), Col("customer_id"), Col("id"), Col("UUID")}),
      T("customers", {Pk("id"), Col("customer_id")}),
      T("order_items", {Pk("id"), Col("order_id")}),
      T("products", {Pk("product_id"), Col("category_id")}),
      T("categories", {Pk("id")}),
      T("self", {Pk("self_id"), Col("self_id")}),
  };
  // order_items.order_id meets both rules but is listed once, under the suffix rule that ran
  // first.
  EXPECT_EQ(Names(ruleCandidates(tables)), (std::vector<std::string>{
                                               "orders.customer_id->customers.id fk_name_suffix",
                                               "order_items.order_id->orders.order_id fk_name_suffix",
                                               "products.category_id->categories.id fk_name_suffix",
                                           }));
  // code has no _id ending, so only the equal key name can link it; key x of table a is not tried
  // as a source.
  auto cs = ruleCandidates({T("a", {Pk("x"), Col("code")}), T("b", {Pk("code")})});
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].MatchRule, "pk_name_equal");
  EXPECT_EQ(cs[0].Confidence, 0.6);
  EXPECT_EQ(cs[0].Reason, "a.code 与表 b 主键 code 同名");
  cs = ruleCandidates({T("orders", {Col("customer_id")}), T("customers", {Pk("id")})});
  ASSERT_EQ(cs.size(), 1u);
  EXPECT_EQ(cs[0].Confidence, 0.8);
  EXPECT_EQ(cs[0].Reason, "orders.customer_id 以 _id 后缀指向表 customers（主键 id）");
}

TEST(AnnotateOverlap, HalvesWithoutOverlapAndKeepsUnsampled) {
  // Gives customer_id to customers.id at 0.8 and code to b.code at 0.6, in the order of the
  // columns.
  auto cs = ruleCandidates({T("orders", {Col("customer_id"), Col("code")}), T("customers", {Pk("id")}), T("b", {Pk("code")})});
  ASSERT_EQ(cs.size(), 2u);
  // Covers spaces around a value, an empty value and a row that lacks the column. customer_id
  // yields 1, 9, 1 after trimming, and code yields only x.
  SampleSet s{{"orders", {{{"customer_id", " 1 "}, {"code", "x"}}, {{"customer_id", "9"}, {"code", ""}}, {{"customer_id", "1"}}}},
              {"customers", {{{"id", "1"}}, {{"id", "2"}}}}};
  annotateOverlap(cs, s);
  EXPECT_TRUE(cs[0].Sampled);
  EXPECT_EQ(cs[0].SampleSize, 3);
  // The distinct values are 1 and 9, and only 1 is among the ids 1 and 2.
  EXPECT_DOUBLE_EQ(cs[0].Overlap, 0.5);
  EXPECT_DOUBLE_EQ(cs[0].Confidence, 0.8);
  EXPECT_FALSE(cs[1].Sampled);  // b has no samples
  EXPECT_DOUBLE_EQ(cs[1].Confidence, 0.6);
  // Now b has a value, but x and y differ, so the second call halves 0.6 to 0.3. The first
  // candidate has overlap and keeps its 0.8 through both calls.
  s["b"] = {{{"code", "y"}}};
  annotateOverlap(cs, s);
  EXPECT_DOUBLE_EQ(cs[1].Confidence, 0.3);
  auto rows = ruleRelationships(cs);
  // The exact text fixes the member names, their order and the unrounded overlap.
  EXPECT_EQ(rows[0].Evidence,
            R"({"confidence":0.8,"reason":"orders.customer_id 以 _id 后缀指向表 customers（主键 id）","rule":"fk_name_suffix","sample_overlap":0.5,"sample_size":3,"sampled":true,"source":"rule_only"})");
  EXPECT_EQ(rows[1].Confidence, 0.3);
}

TEST(ExtractJSON, Fences) {
  // The fence and its language tag go, in either case of the tag and with or without a line break
  // after it.
  EXPECT_EQ(extractJSON("```json\n{\"a\":1}\n```"), R"({"a":1})");
  EXPECT_EQ(extractJSON("```JSON {\"a\":1}```"), R"({"a":1})");
  EXPECT_EQ(extractJSON("here: {\"a\":{\"b\":2}} done"), R"({"a":{"b":2}})");
  // Text without an object comes back trimmed and not empty, so parseReply fails on it as invalid
  // JSON and not as empty output.
  EXPECT_EQ(extractJSON("  no object "), "no object");
  EXPECT_FALSE(parseReply("", "relationships", relationshipItemCheck));
  // A quoted number is a type error and rejects the whole reply.
  EXPECT_FALSE(parseReply(R"({"relationships":[{"confidence":"0.9"}]})", "relationships", relationshipItemCheck));
  // An object without the key is a valid answer with no entries.
  auto empty = parseReply(R"({"other":1})", "relationships", relationshipItemCheck);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::array());
}

TEST(ValidateRelationships, ChecksNamesTypesAndConfidence) {
  std::vector<TableMeta> tables{T("Orders", {Col("customer_id")}), T("customers", {Pk("id")})};
  auto cands = ruleCandidates(tables);
  // The first three elements name the same pair and differ in type and confidence; the last two
  // fail on an unknown table and an empty column.
  auto answer = Json::parse(R"([
    {"from_table":" orders ","from_column":"CUSTOMER_ID","to_table":"customers","to_column":"id","relation_type":"FK","confidence":1.7,"reason":"r"},
    {"from_table":"orders","from_column":"customer_id","to_table":"customers","to_column":"id","relation_type":"many_to_one","confidence":-0.2},
    {"from_table":"orders","from_column":"customer_id","to_table":"customers","to_column":"id","confidence":0.456},
    {"from_table":"ghost","from_column":"x","to_table":"customers","to_column":"id"},
    {"from_table":"orders","from_column":"","to_table":"customers","to_column":"id"}])");
  auto rows = validateRelationships(answer, tables, cands);
  // Three rows for one pair show that validation does not remove repeats.
  ASSERT_EQ(rows.size(), 3u);
  // The table takes the catalogue's "Orders", while the column below keeps the answer's capitals.
  EXPECT_EQ(rows[0].FromTable, "Orders");
  EXPECT_EQ(rows[0].FromColumn, "CUSTOMER_ID");
  EXPECT_EQ(rows[0].RelationType, "fk");
  EXPECT_EQ(rows[0].Confidence, 1);
  // The pair matches a rule candidate in spite of the different case, so "rule" is present. The
  // candidates were never sampled, hence no overlap, and the clamped 1.7 prints as 1.
  EXPECT_EQ(rows[0].Evidence, R"({"confidence":1,"reason":"r","rule":"fk_name_suffix","sampled":false,"source":"llm"})");
  EXPECT_EQ(rows[1].RelationType, "semantic");
  EXPECT_EQ(rows[1].Confidence, 0);
  // 0.456 is rounded to two decimals; the missing type is accepted too.
  EXPECT_EQ(rows[2].Confidence, 0.46);
}

// Names are matched ignoring case in every script, not in ASCII alone.
TEST(ValidateRelationships, MatchesNamesIgnoringCaseBeyondAscii) {
  // Umlauts and Greek letters would not match under ASCII case folding, and the Greek word ends in
  // a sigma, which has two small forms.
  std::vector<TableMeta> tables{T("Bestellung", {Col("KUNDE_ÄRZTE_ID")}), T("Ärzte", {Pk("ΚΩΔΙΚΟΣ")})};
  // The candidate list is empty: a pair needs only the catalogue to be accepted.
  auto rows = validateRelationships(Json::parse(R"([
    {"from_table":"bestellung","from_column":"kunde_ärzte_id","to_table":"ärzte","to_column":"κωδικος","relation_type":"fk"}])"),
                                    tables, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ToTable, "Ärzte");
  auto notes = validateAnnotations(Json::parse(R"([{"table_name":"ÄRZTE","column_name":"κωδικοσ","semantic_type":"text"},
    {"table_name":"ärzte","column_name":"ΚΩΔΙΚΟΣ","semantic_type":"text"}])"),
                                   {tables[1]});
  ASSERT_EQ(notes.size(), 2u);  // final and medial sigma fold alike
  EXPECT_EQ(notes[0].TblName, "Ärzte");
}

// Pins type and confidence for names and data types together. The data type counts as well as the
// name: status as int is an identifier at 0.6, order_status as varchar an enum at 0.7.
TEST(HeuristicSemanticType, Table) {
  struct Case {
    const char *name, *type, *want;
    double confidence;
    bool pk;
  } cases[] = {
      {"created_at", "timestamp", "time", 0.9, false},       {"unit_price", "decimal(10,2)", "currency", 0.85, false},
      {"score", "float", "metric", 0.7, false},              {"is_active", "boolean", "enum", 0.7, false},
      {"customer_id", "bigint", "identifier", 0.8, false},   {"order_count", "int", "metric", 0.7, false},
      {"status", "int", "identifier", 0.6, false},           {"birth_year", "varchar", "time", 0.7, false},
      {"phone_no", "varchar", "identifier", 0.7, false},     {"notes", "text", "text", 0.7, false},
      {"order_status", "varchar", "enum", 0.7, false},       {"city", "varchar(64)", "dimension", 0.6, false},
      {"payload", "json", "text", 0.4, false},               {"id", "INTEGER", "identifier", 0.8, true},
      {"ref", "uuid", "identifier", 0.85, false},
  };
  for (const auto& tc : cases) {
    // The name in the failure message tells which row of the table broke.
    auto [type, conf] = heuristicSemanticType({.Name = tc.name, .DataType = tc.type, .IsPrimaryKey = tc.pk, .IsNullable = false});
    EXPECT_EQ(type, tc.want) << tc.name;
    EXPECT_DOUBLE_EQ(conf, tc.confidence) << tc.name;
  }
}

TEST(ValidateAnnotations, Cases) {
  std::vector<TableMeta> group{T("orders", {Col("amount", "decimal"), Col("note", "text")})};
  // Only the first element may survive: the others have an unknown type, a table outside the group
  // and an unknown column.
  auto answer = Json::parse(R"([
    {"table_name":"ORDERS","column_name":" amount ","semantic_type":" Currency ","description":"","confidence":0.855},
    {"table_name":"orders","column_name":"note","semantic_type":"money"},
    {"table_name":"other","column_name":"amount","semantic_type":"text"},
    {"table_name":"orders","column_name":"ghost","semantic_type":"text"}])");
  auto rows = validateAnnotations(answer, group);
  // An unknown semantic type drops the annotation, whereas an unknown relation type becomes
  // "semantic".
  ASSERT_EQ(rows.size(), 1u);
  // The stored table name is the catalogue's, and the type is trimmed and in lower case.
  EXPECT_EQ(rows[0].TblName, "orders");
  EXPECT_EQ(rows[0].ColumnName, "amount");
  EXPECT_EQ(rows[0].SemanticType, "currency");
  // An empty description is replaced by this fixed text.
  EXPECT_EQ(rows[0].Description, "LLM 语义标注");
  EXPECT_EQ(rows[0].Source, "llm");
}

TEST(MarshalTruncated, CutsAtACodePoint) {
  EXPECT_EQ(marshalTruncated(Json("ab"), 10), "\"ab\"");
  // With its quotes the JSON text has 8 bytes. A limit of 5 covers the quote, the first character
  // of 3 bytes and one byte of the second, so the cut moves back to byte 4.
  EXPECT_EQ(marshalTruncated(Json("订单"), 5), "\"订 ...（已截断）");
}

}  // namespace
}  // namespace vantri::ostrel::schemaai
