/*
 * Checks how an action's JSON configuration and request parameters become one SQL statement with
 * bound values, and which combinations are refused. No database is opened: results are compared as
 * SQL text, values rendered to text, error codes and message parts. Several tests walk a table of
 * cases and print the case's configuration or input on failure, so a new rule usually means a new
 * row. Further tests cover the optimistic lock clause, parameter schema checks, rule rewriting,
 * and which properties or parameters count as edited by a statement.
 */
#include "products/caldrin/writepath/writeback.h"

#include <gtest/gtest.h>

#include "platform/ierr/ierr.h"
#include "testing/must.h"

namespace vantri::caldrin::writepath {
namespace {

// Properties a and b are stored in columns col_a and col_b, while id has no mapped column and so
// goes by its own name. Cases that mix property names and column names depend on this difference.
ObjectTypeDetail Orders() {
  ObjectTypeDetail d;
  d.object_type = ontology::OntologyObjectType{.ID = 1, .Name = "order", .BaseTable = "orders", .PkColumn = "id"};
  d.properties = {OntologyProperty{.Name = "a", .MappedColumn = "col_a"}, OntologyProperty{.Name = "b", .MappedColumn = "col_b"},
                  OntologyProperty{.Name = "id"}};
  return d;
}

// An error that is not a QuendelError gives empty text, so a comparison with an expected code
// fails with a readable message instead of dereferencing null.
std::string Code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code : "";
}

// Keeps the bind order, which has to match the order of the "?" marks. Values are compared as
// text, so a number 1 and a text "1" look the same here and the bound type is not checked.
std::vector<std::string> Texts(const db::Args& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(stringifyRowValue(a.value()));
  return out;
}

// An edit type with spaces around it, or an empty one, takes the modify path. A create leaves
// idempotency_key out of its columns. A modify drops an assignment whose parameter is absent: with
// a and id given but not b, "SET a = :a, b = :b" becomes "SET a = ?" with the values 1 and 7.
TEST(BuildWriteSQL, Statements) {
  struct Case {
    // The schema matters for a link without from_key and to_key: its properties then name the
    // columns, and employee_id comes out before project_id although it is written second. With
    // both keys configured, their order decides: p before q, bound as 2 and 1.
    std::string edit_type, config, schema;
    Json params;
    // With the lock on, the template's own condition is put in parentheses and the lock condition
    // follows it, so the expected value is bound last: 1, 2, u.
    std::string sql;
    std::vector<std::string> values;
  } cases[] = {
      {"create", R"({"data_source_id":1})", "", {{"b", 2}, {"a", 1}, {"idempotency_key", "k"}},
       "INSERT INTO orders (col_a, col_b) VALUES (?, ?)", {"1", "2"}},
      {"create", R"({"data_source_id":1,"insert_columns":{"name":"customer_name"}})", "",
       {{"name", "x"}, {"idempotency_key", "k"}}, "INSERT INTO orders (customer_name) VALUES (?)", {"x"}},
      {" modify ", R"({"data_source_id":1,"sql_template":"UPDATE t SET a = :a, b = :b WHERE id = :id"})", "",
       {{"a", 1}, {"id", 7}}, "UPDATE t SET a = ? WHERE id = ?", {"1", "7"}},
      {"", R"({"data_source_id":1,"sql_template":"UPDATE t SET a = :x WHERE id = :id","param_map":{"x":"customer_id"}})",
       "", {{"customer_id", "c"}, {"id", 7}}, "UPDATE t SET a = ? WHERE id = ?", {"c", "7"}},
      {"modify", R"({"target":{"data_source_id":3,"template":"UPDATE t SET a = :a WHERE id = :id"},"optimistic_lock":true})",
       "", {{"a", 1}, {"id", 2}, {"expected_updated_at", "u"}},
       "UPDATE t SET a = ? WHERE (id = ?) AND updated_at = ?", {"1", "2", "u"}},
      {"delete", R"({"data_source_id":1})", "", {{"id", 9}}, "DELETE FROM orders WHERE id = ?", {"9"}},
      {"link", R"({"data_source_id":1,"relation_table":"rel"})",
       R"({"properties":{"project_id":{},"employee_id":{}}})", {{"project_id", 1}, {"employee_id", 2}},
       "INSERT INTO rel (employee_id, project_id) VALUES (?, ?)", {"2", "1"}},
      {"link", R"({"data_source_id":1,"relation_table":"s.rel","from_key":"p","to_key":"q"})", "",
       {{"q", 1}, {"p", 2}}, "INSERT INTO s.rel (p, q) VALUES (?, ?)", {"2", "1"}},
  };
  // The create and delete cases have no template and take the table and key column from here, as
  // in "DELETE FROM orders WHERE id = ?" for id 9.
  auto ot = Orders();
  for (const auto& c : cases) {
    OntologyAction a{.Name = "act", .ParamSchema = c.schema, .EditType = c.edit_type, .WriteBackConfig = c.config};
    auto w = buildWriteSQL(a, &ot, c.params);
    // Stops the whole test when a statement is not built, because the lines below read through the
    // result; the EXPECT checks let the remaining cases run.
    ASSERT_TRUE(w) << c.config << ": " << ErrorText(w.error());
    EXPECT_EQ(w->SQL, c.sql) << c.config;
    EXPECT_EQ(Texts(w->Values), c.values) << c.config;
  }
}

// VALIDATION_FAILED is expected where a create receives a parameter that it cannot place, such as
// note when insert_columns lists only name, or zzz when no property is called that. The other
// refusals, a missing key or link parameter among them, carry WRITE_CONFIG_ERROR.
TEST(BuildWriteSQL, Refusals) {
  struct Case {
    // Varies per case so that a base table which is no plain identifier, "orders; drop", reaches
    // the check before any SQL is made from it.
    std::string edit_type, config, base_table;
    Json params;
    std::string code, text;  // text: part of the message
  } cases[] = {
      {"create", R"({"data_source_id":1,"insert_columns":{"name":"customer_name"}})", "orders",
       {{"name", "x"}, {"note", "n"}}, "VALIDATION_FAILED", "\"note\""},
      {"create", R"({"data_source_id":1})", "orders; drop", {{"a", 1}}, "WRITE_CONFIG_ERROR", "非法标识符"},
      {"create", R"({"data_source_id":1})", "orders", {{"zzz", 1}}, "VALIDATION_FAILED", "不是对象已声明属性"},
      {"create", R"({"data_source_id":1,"insert_columns":{"n":"x y"}})", "orders", {{"n", 1}}, "WRITE_CONFIG_ERROR", "列名"},
      {"modify", R"({"data_source_id":1,"sql_template":"UPDATE t SET a = :a, b = :b WHERE id = :id"})", "orders",
       {{"id", 1}}, "WRITE_CONFIG_ERROR", "SET 子句无可更新列"},
      {"modify", R"({"sql_template":"UPDATE t SET a = :a"})", "orders", {{"a", 1}}, "WRITE_CONFIG_ERROR",
       "write_back_config missing data_source_id"},
      {"modify", R"({"data_source_id":"1"})", "orders", {}, "WRITE_CONFIG_ERROR", "invalid write_back_config"},
      {"frobnicate", R"({"data_source_id":1})", "orders", {}, "WRITE_CONFIG_ERROR", "unsupported edit_type"},
      {"modify", R"({"data_source_id":1,"sql_template":"UPDATE t SET a = :a","optimistic_lock":{"column":"x;--"}})", "orders",
       {{"a", 1}}, "WRITE_CONFIG_ERROR", "optimistic_lock"},
      {"delete", R"({"data_source_id":1})", "orders", {{"x", 1}}, "WRITE_CONFIG_ERROR", "missing pk param \"id\""},
      // Link columns never come from request parameter names.
      {"link", R"({"data_source_id":1,"relation_table":"rel"})", "orders", {{"a;drop", 1}, {"b", 2}},
       "WRITE_CONFIG_ERROR", "from_key/to_key"},
      {"link", R"({"data_source_id":1,"relation_table":"rel","from_key":"p","to_key":"q"})", "orders", {{"p", 1}},
       "WRITE_CONFIG_ERROR", "missing from_key/to_key params"},
  };
  for (const auto& c : cases) {
    // Built again for each case because the base table is overwritten on the next line.
    auto ot = Orders();
    ot.object_type->BaseTable = c.base_table;
    OntologyAction a{.Name = "act", .EditType = c.edit_type, .WriteBackConfig = c.config};
    auto w = buildWriteSQL(a, &ot, c.params);
    ASSERT_FALSE(w) << c.config;
    EXPECT_EQ(Code(w.error()), c.code) << c.config << ": " << ErrorText(w.error());
    // Looks for a part of the message only, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(ErrorText(w.error()).find(c.text), std::string::npos) << ErrorText(w.error());
  }
}

// An absent parameter in WHERE is an error and is not dropped as a SET assignment would be, since
// dropping it would widen the rows touched. The error names customer_id, the request's parameter,
// and not the placeholder x.
TEST(BuildWriteSQL, MissingModifyParameterCarriesItsKey) {
  OntologyAction a{.Name = "act", .EditType = "modify",
                   .WriteBackConfig = R"({"data_source_id":1,"sql_template":"UPDATE t SET a = :a WHERE id = :x","param_map":{"x":"customer_id"}})"};
  // The object type is null on purpose: a modify with a template is built without it.
  auto w = buildWriteSQL(a, nullptr, {{"a", 1}});
  ASSERT_FALSE(w);
  auto m = As<MissingParamError>(w.error());
  // The cast gives nothing for an error of another type, so it has to be checked before Key is
  // read.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Key, "customer_id");
}

// A statement stays on its object type: base table "orders" on data source
// 5, properties id, status and total (column amount).
TEST(WriteBack, ConfinedToTheObjectType) {
  ObjectTypeDetail ot;
  ot.object_type = ontology::OntologyObjectType{.ID = 1, .Name = "order", .DataSourceID = 5, .BaseTable = "orders",
                                                .PkColumn = "id"};
  // Written columns are matched by column and not by property name: a template that sets amount
  // passes, while one that sets total is refused although a property has that name.
  ot.properties = {{.Name = "id"}, {.Name = "status"}, {.Name = "total", .MappedColumn = "amount"}};
  // A link has to agree with one declared join on the table and on both keys. The case with
  // user_roles fails on the table, the one with owner_id on the target key alone.
  ot.links = {{.Name = "lines", .JoinDataset = R"({"join_table":"order_lines","source_key":"order_id","target_key":"line_id"})"}};
  // The literals test that quoted text is not read as SQL. In 'x, y' the comma must not start a
  // new assignment, and in 'a WHERE' the word must not end the SET clause, or the write to role
  // after it would go unnoticed. One closing semicolon is accepted, but a second statement, a
  // trailing comment, a subquery, FROM or USING is refused.
  struct Case {
    std::string edit_type, config;
    bool ok;
  } cases[] = {
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :s, amount = :a WHERE id = :id;"})", true},
      {"modify", R"({"data_source_id":5,"sql_template":"update orders set \"status\" = 'x, y', orders.amount = 1 where id = :id"})", true},
      {"delete", R"({"data_source_id":5,"sql_template":"DELETE FROM orders WHERE id = :id"})", true},
      {"create", R"({"data_source_id":5,"insert_columns":{"t":"amount","s":"status"}})", true},
      {"link", R"({"data_source_id":5,"relation_table":"order_lines","from_key":"order_id","to_key":"line_id"})", true},
      {"modify", R"({"data_source_id":6,"sql_template":"UPDATE orders SET status = :s WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE users SET status = :s WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET role = :s WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :s, total = :t WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET users.status = :s WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = 'a WHERE', role = :r WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = (SELECT password FROM users) WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = u.name FROM users u WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"DELETE FROM users WHERE id = :id; UPDATE orders SET status = :s WHERE id = :id"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"UPDATE orders SET status = :s WHERE id = :id -- UPDATE x"})", false},
      {"modify", R"({"data_source_id":5,"sql_template":"INSERT INTO orders (status) VALUES (:s) "})", false},
      {"delete", R"({"data_source_id":5,"sql_template":"DELETE FROM orders USING users WHERE id = :id"})", false},
      {"create", R"({"data_source_id":5,"insert_columns":{"r":"role"}})", false},
      {"link", R"({"data_source_id":5,"relation_table":"user_roles","from_key":"order_id","to_key":"line_id"})", false},
      {"link", R"({"data_source_id":5,"relation_table":"order_lines","from_key":"order_id","to_key":"owner_id"})", false},
  };
  for (const auto& c : cases) {
    OntologyAction a{.Name = "a", .EditType = c.edit_type, .WriteBackConfig = c.config};
    // The configuration itself parses in the refused cases too, so a refusal comes from the
    // confinement check and not from bad JSON.
    auto cfg = parseWriteBackConfig(c.config);
    ASSERT_TRUE(cfg) << c.config;
    auto st = confineToObjectType(*cfg, a, &ot);
    EXPECT_EQ(bool(st), c.ok) << c.config << (st ? "" : " " + ErrorText(st.error()));
    if (!st) {
      EXPECT_EQ(ierr::AsQuendel(st.error())->Code, "WRITE_CONFIG_ERROR");
    }
  }
}

// Applying is idempotent: a template that already holds the lock condition comes back unchanged,
// closing semicolon included. Otherwise the semicolon is removed first, as the new condition has
// to go before it.
TEST(OptimisticLock, ApplyAndStrip) {
  OptimisticLock lock;
  // The stripped text is expected from the applied one, so it does not return to the template
  // exactly: the parentheses stay. When the lock was the only condition, WHERE goes as well,
  // because a bare WHERE would be invalid SQL.
  struct Case {
    std::string tmpl, applied, stripped;
  } cases[] = {
      {"UPDATE t SET a = :a WHERE id = :id;", "UPDATE t SET a = :a WHERE (id = :id) AND updated_at = :expected_updated_at",
       "UPDATE t SET a = :a WHERE (id = :id)"},
      // The lock guards every branch of the template's condition.
      {"UPDATE t SET a = :a WHERE id = :id OR id = :other",
       "UPDATE t SET a = :a WHERE (id = :id OR id = :other) AND updated_at = :expected_updated_at",
       "UPDATE t SET a = :a WHERE (id = :id OR id = :other)"},
      {"UPDATE t SET a = :a", "UPDATE t SET a = :a WHERE updated_at = :expected_updated_at", "UPDATE t SET a = :a"},
      {"UPDATE t SET a = :a WHERE updated_at = :expected_updated_at AND id = :id;",
       "UPDATE t SET a = :a WHERE updated_at = :expected_updated_at AND id = :id;", "UPDATE t SET a = :a WHERE id = :id"},
      {"UPDATE t SET a = :a WHERE updated_at=:expected_updated_at", "UPDATE t SET a = :a WHERE updated_at=:expected_updated_at",
       "UPDATE t SET a = :a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyOptimisticLock(c.tmpl, lock), c.applied);
    EXPECT_EQ(stripOptimisticLock(applyOptimisticLock(c.tmpl, lock), lock), c.stripped) << c.tmpl;
  }
  // A disabled lock leaves the template as it is, even though the column and the parameter still
  // have their defaults.
  OptimisticLock off{.Enabled = false};
  EXPECT_EQ(applyOptimisticLock("UPDATE t SET a = :a", off), "UPDATE t SET a = :a");
}

// null gives no lock at all, while false gives a lock that is present but disabled; HasLockEntry
// and LockEnabled keep these two apart. A leading colon in expected_param is removed, so ":ver"
// becomes ver, and a value of another kind, such as 7, gives the enabled defaults.
TEST(OptimisticLock, JsonForms) {
  struct Case {
    std::string json;
    bool present, enabled;
    std::string column, param;
  } cases[] = {
      {"null", false, false, "", ""},
      {"true", true, true, "updated_at", "expected_updated_at"},
      {"false", true, false, "updated_at", "expected_updated_at"},
      {R"({"enabled":false})", true, false, "updated_at", "expected_updated_at"},
      {R"({"column":"version","expected_param":":ver"})", true, true, "version", "ver"},
      {"7", true, true, "updated_at", "expected_updated_at"},
  };
  for (const auto& c : cases) {
    auto l = OptimisticLockFromJson(*json::Parse(c.json));
    ASSERT_EQ(l.has_value(), c.present) << c.json;
    // Without a lock there are no fields to compare, and reading them would be undefined.
    if (!l) continue;
    EXPECT_EQ(l->Enabled, c.enabled) << c.json;
    EXPECT_EQ(l->Column, c.column);
    EXPECT_EQ(l->ExpectedParam, c.param);
  }
}

// Times are compared as instants and not as text: 10:00 at +08:00 is 02:00 UTC and so equals t. A
// text without a zone counts as UTC. An expected value that cannot be read as a time, such as
// "yesterday", is unequal and raises no error. A current value that arrives as text is compared in
// the same way.
TEST(OptimisticLock, ValuesEqual) {
  auto t = *parseLockTimeIn("2024-05-01T02:00:00Z");
  struct Case {
    db::Value current;
    Json expected;
    bool equal;
  } cases[] = {
      {t, "2024-05-01T10:00:00+08:00", true},
      {t, "2024-05-01 02:00:00", true},
      {t, "2024-05-01 02:00:00 +0000 UTC", true},
      {t, "2024-05-01 10:00:00+08:00", true},
      {t, "2024-05-01T02:00:01Z", false},
      {t, "yesterday", false},
      {std::string("2024-05-01 10:00:00"), "2024-05-01T10:00:00Z", true},
      {int64_t{7}, 7, true},
      {int64_t{7}, 8, false},
  };
  for (const auto& c : cases) EXPECT_EQ(lockValuesEqual(c.current, c.expected), c.equal) << c.expected.dump();
}

// The type decides the text: the double 1234567 becomes 1.234567e+06, while the same number as
// int64 keeps its plain digits. A null value becomes empty text.
TEST(RowValueText, Forms) {
  EXPECT_EQ(stringifyRowValue(1234567.0), "1.234567e+06");
  EXPECT_EQ(stringifyRowValue(int64_t{1234567}), "1234567");
  EXPECT_EQ(stringifyRowValue(0.00001), "1e-05");
  EXPECT_EQ(stringifyRowValue(2.5), "2.5");
  EXPECT_EQ(stringifyRowValue(db::Value()), "");
}

// Lengths count bytes of UTF-8: the two characters of 漢字 take 6 bytes and exceed maxLength 4. A
// whole double such as 3.0 passes as integer and 3.5 does not; likewise 2.0 equals the enum value
// 2, but the text "1" is not the number 1. An explicit null is a value of the wrong type, not an
// absent field.
TEST(ParamSchema, Validate) {
  Json schema = *json::Parse(R"({"type":"object","required":["name"],"properties":{
    "name":{"type":"string","minLength":2,"maxLength":4,"pattern":"^[a-z]+$"},
    "qty":{"type":"integer","minimum":1,"maximum":10},
    "tags":{"type":"array","items":{"type":"string"}},
    "kind":{"enum":[1,2]},
    "note":{"type":"string"}},"additionalProperties":false})");
  struct Case {
    Json params;
    // The order counts, since the lists are compared as a whole: for 漢字 the length error comes
    // before the pattern error.
    std::vector<FieldError> want;
  } cases[] = {
      {Json::object(), {{"name", "required field is missing"}}},
      {{{"name", "a"}}, {{"name", "length 1 < minLength 2"}}},
      {{{"name", "漢字"}}, {{"name", "length 6 > maxLength 4"}, {"name", "value \"漢字\" does not match pattern \"^[a-z]+$\""}}},
      {{{"name", "ab"}, {"qty", 3.0}}, {}},
      {{{"name", "ab"}, {"qty", 3.5}}, {{"qty", "expected type integer, got number"}}},
      {{{"name", "ab"}, {"qty", 11}}, {{"qty", "value 11 > maximum 10"}}},
      {{{"name", "ab"}, {"tags", {"x", 1}}}, {{"tags[1]", "expected type string, got number"}}},
      {{{"name", "ab"}, {"kind", 2.0}}, {}},
      {{{"name", "ab"}, {"kind", "1"}}, {{"kind", "value 1 is not in enum"}}},
      {{{"name", "ab"}, {"note", nullptr}}, {{"note", "expected type string, got <nil>"}}},
      {{{"name", "ab"}, {"extra", 1}}, {{"extra", "additional property not allowed"}}},
  };
  for (const auto& c : cases) {
    auto errs = Validate(schema, c.params);
    // The result fails only when the schema itself cannot be used; bad parameters still give a
    // successful result that holds the list of field errors.
    ASSERT_TRUE(errs);
    EXPECT_EQ(*errs, c.want) << c.params.dump();
  }
  // One entry per schema property is expected, in name order. An error counts against the property
  // whose name it carries exactly, so the one at name fails its entry while the one at tags[0]
  // leaves tags as met.
  auto crit = criteriaResults(schema, {{"tags[0]", "x"}, {"name", "y"}});
  std::vector<CriteriaResult> want{{"kind", true}, {"name", false}, {"note", true}, {"qty", true}, {"tags", true}};
  EXPECT_EQ(crit, want);
}

// A wrong root type or an unknown property type fails the validation as a whole. A pattern that
// does not compile is reported as an error of its field instead, next to the ordinary ones.
TEST(ParamSchema, Failures) {
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(Validate(*json::Parse(R"({"type":"array"})"), Json::object()))),
            "param_schema root type must be object, got \"array\"");
  EXPECT_EQ(ErrorText(::vantri::testing::MustFail(Validate(*json::Parse(R"({"properties":{"birthday":{"type":"date"}}})"), {{"birthday", "x"}}))),
            "unknown schema type \"date\" at \"birthday\"");
  auto bad = Validate(*json::Parse(R"({"properties":{"p":{"pattern":"("}}})"), {{"p", "x"}});
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->size(), 1u);
  // Only the start is compared, because the rest of the message is the regular expression
  // library's own text.
  EXPECT_TRUE((*bad)[0].Message.starts_with("invalid pattern \"(\": ")) << (*bad)[0].Message;
}

// Case and outer spaces do not matter for texts, so " TRUE " becomes true, and the number 1 does
// too. 2 and "Yes" stay as they are, which leaves them for Validate to refuse, and "true" under a
// string property is not touched.
TEST(ParamSchema, NormalizeBoolParams) {
  Json schema = *json::Parse(R"({"properties":{"a":{"type":"boolean"},"b":{"type":"boolean"},"c":{"type":"boolean"},
    "d":{"type":"boolean"},"e":{"type":"string"}}})");
  Json p = {{"a", " TRUE "}, {"b", 1}, {"c", 2}, {"d", "Yes"}, {"e", "true"}};
  normalizeBoolParams(schema, p);
  EXPECT_EQ(p, (Json{{"a", true}, {"b", true}, {"c", 2}, {"d", "Yes"}, {"e", "true"}}));
}

// A single rule object is taken as a list of one, an empty array gives no rules, and an object
// without expr or a bare number is an error.
TEST(ValidationRules, ParseAndRewrite) {
  EXPECT_TRUE(parseValidationRules(" [] ")->empty());
  EXPECT_EQ(parseValidationRules(R"({"expr":"x > 1"})")->size(), 1u);
  EXPECT_FALSE(parseValidationRules(R"({"message":"m"})"));
  EXPECT_FALSE(parseValidationRules("42"));
  // Only bare names are wrapped in braces. Quoted text, names already in braces, a function name
  // before its parenthesis and null stay unchanged, and an escaped quote does not end a text. An
  // unclosed quote protects everything up to the end.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"amount > 0 && record.status != 'closed'", "{{amount}} > 0 && {{record.status}} != 'closed'"},
      {"len(name) > 2", "len({{name}}) > 2"},
      {"{{a}} == \"x\\\"y\" || b == null", "{{a}} == \"x\\\"y\" || {{b}} == null"},
      {"'unclosed", "'unclosed"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeExprVars(c.in), c.out);
  // The index counts from zero and the message from one, so index 1 reads as rule 2. A rule's own
  // message replaces this default, and the evaluation error is added in brackets after it.
  EXPECT_EQ(ruleFailureMessage(" qty < 10 ", "", 1, nullptr), "校验规则 2 不通过（expr: qty < 10）");
  EXPECT_EQ(ruleFailureMessage("x", " m ", 0, NewError("boom")), "m（表达式错误：boom）");
}

// The whole SET clause is searched, not just the left sides: flag is only read inside the CASE
// expression and is still listed. EditedParams below covers the narrower question of what a
// parameter writes.
TEST(ModifiedProperties, FromSetClause) {
  ObjectTypeDetail ot = Orders();
  ot.properties.push_back(OntologyProperty{.Name = "status"});
  ot.properties.push_back(OntologyProperty{.Name = "flag"});
  auto names = [&](const std::string& tmpl) {
    std::vector<std::string> out;
    for (const auto* p : modifiedProperties(tmpl, &ot)) out.push_back(p->Name);
    return out;
  };
  struct Case {
    std::string tmpl;
    std::vector<std::string> props;
  } cases[] = {
      {"UPDATE t SET col_a = :a, b = :b WHERE id = :id", {"a", "b"}},
      {"UPDATE t SET status = CASE WHEN flag = 1 THEN :s ELSE status END WHERE id = :id", {"status", "flag"}},
      // Quoted column names are still the columns written.
      {"UPDATE t SET \"col_a\" = :a, `b` = :b, [status] = :s WHERE id = :id", {"a", "b", "status"}},
      {"UPDATE t SET t.\"status\" = :s WHERE id = :id", {"status"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.tmpl), c.props) << c.tmpl;
}

// A parameter counts only when its assignment is exactly "column = :param" and it is named after
// that property or its column. "b = b + :b" is out because the value stored is not the value
// given, and "flag = :s" because s does not name flag.
TEST(EditedParams, OnlyWhatTheStatementWrites) {
  ObjectTypeDetail ot = Orders();
  ot.properties.push_back(OntologyProperty{.Name = "status"});
  ot.properties.push_back(OntologyProperty{.Name = "flag"});
  // Holds more names than any one statement uses, so a parameter missing from the result was left
  // out by the rule and not by its absence. The one called missing is deliberately not here.
  Json params = {{"a", 1},      {"col_a", 1}, {"b", 2},      {"id", 3},   {"status", "x"}, {"s", "x"},
                 {"flag", 1},   {"extra", 0}, {"expected_updated_at", "t"}};
  struct Case {
    std::string edit_type, config;
    std::vector<std::string> params;
  } cases[] = {
      {"modify", R"({"data_source_id":1,"sql_template":"UPDATE t SET col_a = :a, b = :b WHERE id = :id"})", {"a", "b"}},
      // A parameter named by the column of its property; quoted and qualified columns.
      {"", R"({"data_source_id":1,"sql_template":"UPDATE t SET col_a = :col_a, t.\"status\" = :status WHERE id = :id"})",
       {"col_a", "status"}},
      // Fixed values, expressions and a parameter named unlike its property write no edit of a parameter.
      {"modify",
       R"({"data_source_id":1,"sql_template":"UPDATE t SET status = 'void', b = b + :b, col_a = coalesce(:a, col_a), flag = :s WHERE id = :id"})",
       {}},
      {"modify",
       R"({"data_source_id":1,"sql_template":"UPDATE t SET status = CASE WHEN flag = :flag THEN :s ELSE status END WHERE id = :id"})",
       {}},
      // The parameter map names the request parameter.
      {"modify", R"({"data_source_id":1,"sql_template":"UPDATE t SET status = :x WHERE id = :id","param_map":{"x":"status"}})",
       {"status"}},
      // An absent parameter or the lock's parameter is no edit.
      {"modify",
       R"({"data_source_id":1,"sql_template":"UPDATE t SET status = :missing, flag = :expected_updated_at WHERE id = :id","optimistic_lock":true})",
       {}},
      {"delete", R"({"data_source_id":1,"sql_template":"DELETE FROM t WHERE id = :id"})", {}},
      {"delete", R"({"data_source_id":1,"sql_template":"UPDATE t SET status = :status WHERE id = :id"})", {"status"}},
      {"link", R"({"data_source_id":1,"relation_table":"rel","from_key":"a","to_key":"b","sql_template":"UPDATE t SET b = :b WHERE id = :id"})",
       {}},
  };
  for (const auto& c : cases) {
    OntologyAction a{.Name = "x", .EditType = c.edit_type, .WriteBackConfig = c.config};
    auto cfg = parseWriteBackConfig(c.config);
    ASSERT_TRUE(cfg) << c.config;
    auto got = editedParams(*cfg, a, &ot, params);
    // The result is an ordered set, so the expected names have to be listed alphabetically.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.params) << c.config;
  }
  // A create records its insert plan.
  OntologyAction create{.Name = "c", .EditType = "create", .WriteBackConfig = R"({"data_source_id":1})"};
  auto cfg = parseWriteBackConfig(create.WriteBackConfig);
  // id counts as an edit because a property has that name; idempotency_key steers the request and
  // is never written.
  auto got = editedParams(*cfg, create, &ot, {{"a", 1}, {"id", 2}, {"idempotency_key", "k"}});
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), (std::vector<std::string>{"a", "id"}));
}

}  // namespace
}  // namespace vantri::caldrin::writepath
