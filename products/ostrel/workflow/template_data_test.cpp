/*
 * Pins down the text, comparison and rendering rules of the template data code, mostly through
 * tables of input and expected result. The inputs are NodeInput values built by hand, with outputs
 * made by a small helper, so no workflow has to run. Several expectations compare exact JSON text,
 * which makes key order and character escaping part of what is checked. Error cases compare
 * message text, so rewording a message means changing the tests too.
 */
#include "products/ostrel/workflow/template_data.h"

#include <cmath>

#include <gtest/gtest.h>

#include "products/ostrel/workflow/engine.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

// Makes a number that keeps its written form, so 12.50 prints as 12.50 and not 12.5.
Json Exact(std::string_view text) { return json::ExactNumber(text); }

NodeOutputPtr Output(Json data, std::string status = "success") {
  auto out = std::make_shared<NodeOutput>();
  out->Data = std::move(data);
  out->Status = std::move(status);
  return out;
}

// Folding goes character by character, so ß does not match SS, while ǅ and ǆ fold to the same
// letter. A single "=" is no operator, which makes "a=b" false.
TEST(EvalCondition, Forms) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"", false},          {"   ", false},          {"  TRUE  ", true},    {"False", false},
      {"5 == 5.0", true},   {"5 == 5e0", true},      {"'abc' == ABC", true}, {"\"a b\" == 'A B'", true},
      {"a != b", true},     {"a != A", false},       {"a=b", false},        {"NaN == NaN", false},
      {"x == y != z", false}, {"1", false},          {"yes", false},        {"inf == +Inf", true},
      {"Straße == STRASSE", false}, {"ǅ == ǆ", true}, {"10 == 1e1", true},    {"1e400 == 1e400", true},
  };
  for (const auto& c : cases) EXPECT_EQ(evalCondition(c.text), c.want) << c.text;
}

// The finite expected values, such as -0.25 and 0.5, are exact in binary, so plain equality is
// enough.
TEST(ParseFloatStrict, DecimalWithExponentInfinityAndNaN) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {" 5 ", 5},         {"+5", 5},           {"-2.5e-1", -0.25},   {".5", 0.5},     {"5.", 5},
      {"1e-400", 0},      {"1e400", std::nullopt}, {"1_000", std::nullopt}, {"0x10", std::nullopt},
      {"", std::nullopt}, {"e5", std::nullopt}, {"5e", std::nullopt}, {"--5", std::nullopt},
      {"Infinity", HUGE_VAL}, {"-inf", -HUGE_VAL}, {"infinit", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFloatStrict(c.text), c.want) << c.text;
  // NaN is checked apart from the table because it is not equal to itself.
  auto nan = parseFloatStrict("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_FALSE(parseFloatStrict("+nan"));
}

TEST(Comparisons, NumbersOfEveryFormTextsNever) {
  EXPECT_TRUE(eqNormalized(Exact("5"), Json(5)));
  EXPECT_TRUE(eqNormalized(Exact("5.0"), Json(5.0)));
  EXPECT_FALSE(eqNormalized(Json("5"), Json(5)));
  EXPECT_TRUE(eqNormalized(Json("a"), Json("a")));
  EXPECT_TRUE(eqNormalized(Json(nullptr), Json(nullptr)));
  EXPECT_FALSE(eqNormalized(Json(nullptr), Json("")));
  // Deep equality: maps whatever their key order, kinds kept apart inside.
  EXPECT_TRUE(eqNormalized(Json::parse(R"({"a":1,"b":[true]})"), Json::parse(R"({"b":[true],"a":1})")));
  // At the top level 1 and 1.0 would be equal; inside a map the integer and the float stay
  // different kinds.
  EXPECT_FALSE(eqNormalized(Json::parse(R"({"a":1})"), Json::parse(R"({"a":1.0})")));
  // The same holds for an exact number against a plain integer inside a list.
  EXPECT_FALSE(eqNormalized(Json::array({Exact("1")}), Json::array({1})));
  EXPECT_EQ(toFloat64Strict(Json(true)), std::nullopt);
  EXPECT_EQ(toFloat64Strict(Json("3")), std::nullopt);
  EXPECT_EQ(toFloat64Strict(Exact("12.50")), 12.5);

  Json one[] = {Json(1)};
  ASSERT_FALSE(templateEq(one));
  EXPECT_EQ(::vantri::testing::MustFail(templateEq(one))->Error(), "eq 至少需要两个参数");
  // The first element is compared with the rest: exact 2 misses 1, then matches the plain 2.
  Json any[] = {Exact("2"), Json(1), Json(2), Json(3)};
  EXPECT_TRUE(*templateEq(any));

  EXPECT_TRUE(*templateCompare("lt", Json("apple"), Json("banana")));
  // As numbers this would be false; as text, "1" sorts before "9".
  EXPECT_TRUE(*templateCompare("lt", Json("10"), Json("9")));
  EXPECT_TRUE(*templateCompare("gt", Exact("120"), Json(100)));
  EXPECT_TRUE(*templateCompare("le", Json(2.0), Exact("2")));
  // Number-like text is not converted, so a text against a number is an error and not false.
  auto mixed = templateCompare("ge", Json("120"), Json(100));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error()->Error(), "ge 比较操作数类型不可比");
}

TEST(BuildTemplateData, GlobalTriggerAndNodesReservedIdsHidden) {
  Json vars = {{"region", "east"}};
  NodeInput in;
  // The input holds only the address, so vars must outlive it.
  in.Variables = &vars;
  in.NodeOutputs["q"] = Output({{"n", 1}});
  in.NodeOutputs["trigger"] = Output({{"x", 1}});
  in.NodeOutputs["variables"] = Output({{"x", 1}});
  // Null data is expected as an empty map, with the status kept.
  in.NodeOutputs["bad"] = Output(nullptr, "error");
  // An empty status leaves the key out of the entry.
  in.NodeOutputs["quiet"] = Output({{"k", "v"}}, "");
  // A null output must be skipped without being read.
  in.NodeOutputs["gone"] = nullptr;
  // The whole text is compared, so this also fixes the order: global and trigger first, then the
  // nodes.
  EXPECT_EQ(json::Write(buildTemplateData(in)),
            R"({"global":{"region":"east"},"trigger":{},"bad":{"output":{},"status":"error"},)"
            R"("q":{"output":{"n":1},"status":"success"},"quiet":{"output":{"k":"v"}}})");
}

TEST(RenderTemplate, DataFunctionsAndMissingKeys) {
  // The 20 digits of "big" are more than a double can hold, so printing them unchanged shows the
  // exact form survives rendering.
  Json trigger = {{"amount", Exact("120")}, {"text_amount", "120"}, {"x", 2}, {"big", Exact("12345678901234567890")}};
  NodeInput in;
  in.TriggerData = &trigger;
  in.NodeOutputs["q"] = Output({{"rows", Json::parse(R"([[1,"a<b"]])")}});
  // If this node were not hidden, .trigger.amount would be 1 and the first case would give
  // "small".
  in.NodeOutputs["trigger"] = Output({{"amount", 1}});
  Json data = buildTemplateData(in);
  struct Case {
    std::string tmpl, want;  // want "ERR:" + a part of the error
  } cases[] = {
      {"{{if gt .trigger.amount 100}}big{{else}}small{{end}}", "big"},
      {"{{if gt .trigger.text_amount 100}}big{{end}}", "ERR:gt 比较操作数类型不可比"},
      {"{{eq .trigger.x 1 2 3}}", "true"},
      {"{{eq .trigger.x}}", "ERR:eq 至少需要两个参数"},
      {"{{eq .trigger.amount 120}} {{eq .trigger.text_amount 120}} {{ne 1 2}}", "true false true"},
      {"{{lt \"apple\" \"banana\"}} {{lt \"10\" \"9\"}}", "true true"},
      {"[{{.trigger.missing}}]", "[<no value>]"},
      {"{{.trigger.customer.name}}", "ERR:"},
      {"{{.trigger.big}}", "12345678901234567890"},
      {"{{json .q.output.rows}}", R"([[1,"a\u003cb"]])"},
      {"{{json .trigger.missing}}|{{json .trigger.amount}}", "|120"},
      {"{{.trigger.amount}}", "120"},
      {"{{if }}", "ERR:"},
  };
  for (const auto& c : cases) {
    auto out = renderTemplate(c.tmpl, data);
    if (c.want.starts_with("ERR:")) {
      // The message is built only when the assertion fails, and then out holds a value to print.
      ASSERT_FALSE(out) << c.tmpl << " gave " << *out;
      // A bare "ERR:" leaves nothing to search for, so such a case accepts any error text.
      EXPECT_NE(out.error()->Error().find(c.want.substr(4)), std::string::npos) << out.error()->Error();
    } else {
      ASSERT_TRUE(out) << c.tmpl << ": " << out.error()->Error();
      EXPECT_EQ(*out, c.want) << c.tmpl;
    }
  }
}

// The unclosed template comes back unchanged because a failed rendering yields the expression
// itself. The path ending in rows.0 gives empty text, since lists are not indexed.
TEST(ResolveRef, TemplatesPathsAndLiterals) {
  Json trigger = {{"who", "ann"}, {"m", {{"k", "<v>"}}}};
  NodeInput in;
  in.TriggerData = &trigger;
  in.NodeOutputs["q"] = Output({{"rows", Json::parse(R"([[1,"a"],[2,"b"]])")}});
  in.NodeOutputs["empty"] = Output(nullptr);
  Json data = buildTemplateData(in);
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"hi {{.trigger.who}}", "hi ann"},
      {"{{.trigger.who", "{{.trigger.who"},
      {"$.trigger.who", "ann"},
      {"$.trigger.m", R"({"k":"\u003cv\u003e"})"},
      {"$.empty.output", "{}"},
      {"$.trigger.nothing", ""},
      {"$.q.output.rows.0", ""},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveRef(c.expr, data, in), c.want) << c.expr;
}

// Plain text stays as it is, while the same "&" inside a map is escaped and the keys are sorted.
// NaN has no JSON form, so that list falls back to the default text.
TEST(Stringify, Forms) {
  EXPECT_EQ(stringify(nullptr), "");
  EXPECT_EQ(stringify("a&b"), "a&b");
  EXPECT_EQ(stringify(Json::parse(R"({"b":1,"a":"&"})")), R"({"a":"\u0026","b":1})");
  EXPECT_EQ(stringify(Exact("12.50")), "12.50");
  EXPECT_EQ(stringify(true), "true");
  EXPECT_EQ(stringify(Json::array({1.5, NAN})), "[1.5 NaN]");
}

TEST(RenderPrompt, MappingEntriesAndFailures) {
  Json trigger = {{"who", "ann"}};
  NodeInput in;
  in.TriggerData = &trigger;
  in.NodeOutputs["q"] = Output({{"n", 3}});
  // The number under "skip" is not text, so the key never reaches the data and prints as <no
  // value>. "global" replaces the built-in entry.
  Json mapping = {{"name", "{{.trigger.who}}"}, {"count", "$.q.output.n"}, {"skip", 5}, {"empty", ""},
                  {"global", "replaced"}};
  auto out = renderPrompt("{{.name}}/{{.count}}/{{.skip}}/{{.global}}", mapping, in);
  ASSERT_TRUE(out) << out.error()->Error();
  EXPECT_EQ(*out, "ann/3/<no value>/replaced");
  // .trigger.a is missing, and reading .b from it is an error, unlike a missing last key. The null
  // mapping is passed over.
  auto bad = renderPrompt("{{.trigger.a.b}}", nullptr, in);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error()->Error().starts_with("prompt 模板渲染失败: ")) << bad.error()->Error();
  Json many = Json::object();
  // The <= makes one entry more than the limit, the smallest mapping that is refused.
  for (size_t i = 0; i <= kMaxAssignmentsPerNode; ++i) many["k" + std::to_string(i)] = "v";
  auto over = renderPrompt("x", many, in);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error()->Error().starts_with("超过上限")) << over.error()->Error();
}

}  // namespace
}  // namespace vantri::ostrel::workflow
