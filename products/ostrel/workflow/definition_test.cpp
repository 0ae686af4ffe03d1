/*
 * Checks the reading, validation, ordering and event matching of workflow documents, mostly with
 * tables of inputs and expected results. Parsing tests start from JSON text, whereas the graph
 * tests build a WorkflowSpec directly, so they can hold combinations that are awkward to spell out
 * as documents. Messages written by the workflow code are compared in full, and where the parser
 * adds its own wording only the prefix is.
 */
#include "products/ostrel/workflow/definition.h"

#include <gtest/gtest.h>

#include "products/ostrel/workflow/registry.h"

namespace vantri::ostrel::workflow {
namespace {

// Success gives "", which lets a table use an empty message for a valid spec.
std::string ErrText(const Status& st) { return st ? "" : st.error()->Error(); }

TEST(ParseDefinition, EmptyAndNodelessDocuments) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "definition_json 为空"},
      {" \n\t ", "definition_json 为空"},
      {"null", "definition_json 至少包含一个节点"},
      {"{}", "definition_json 至少包含一个节点"},
      {R"({"nodes": []})", "definition_json 至少包含一个节点"},
      {R"({"nodes": [{"id": 1}]})", "definition_json 解析失败: nodes[0].id 应为字符串"},
      {R"({"nodes": {}})", "definition_json 解析失败: nodes 应为数组"},
      {R"({"nodes": [{"id": "a", "config": [1]}]})", "definition_json 解析失败: nodes[0].config 应为对象"},
  };
  // The input is printed with each failure, since the cases have no names.
  for (const auto& c : cases) {
    auto spec = ParseDefinition(c.text);
    ASSERT_FALSE(spec) << c.text;
    EXPECT_EQ(spec.error()->Error(), c.message) << c.text;
  }
  // Kept out of the table because the text after the prefix comes from the JSON parser.
  auto bad = ParseDefinition("{\"nodes\": [");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error()->Error().starts_with("definition_json 解析失败: ")) << bad.error()->Error();
}

TEST(ParseDefinition, ReadsTheFirstValueWithExactNumbers) {
  // One document with everything that is tolerated: unknown members, null edges and words after
  // the closing brace.
  auto spec = ParseDefinition(
      R"({"nodes": [{"id": "a", "type": "trigger", "config": {"n": 12345678901234567890123, "p": 12.50}, "x": 1}],
          "edges": null, "other": true} trailing words)");
  ASSERT_TRUE(spec) << spec.error()->Error();
  ASSERT_EQ(spec->Nodes.size(), 1u);
  EXPECT_EQ(spec->Nodes[0].ID, "a");
  EXPECT_EQ(spec->Nodes[0].Type, "trigger");
  // 23 digits are more than a 64-bit integer holds, and a double would round them, so this passes
  // only if the decimal text was kept.
  EXPECT_EQ(json::ExactNumberText(spec->Nodes[0].Config["n"]), "12345678901234567890123");
  // The trailing zero of 12.50 has to survive as well.
  EXPECT_EQ(json::Write(spec->Nodes[0].Config), R"({"n":12345678901234567890123,"p":12.50})");
  EXPECT_TRUE(spec->Edges.empty());
}

// Builds the graph without the parser. Config is null, the same as for a node whose document has
// no config.
WorkflowSpec Spec(std::vector<std::pair<std::string, std::string>> nodes,
                  std::vector<std::pair<std::string, std::string>> edges) {
  WorkflowSpec s;
  for (auto& [id, type] : nodes) s.Nodes.push_back({id, type, nullptr});
  for (auto& [from, to] : edges) s.Edges.push_back({from, to});
  return s;
}

TEST(Validate, ReportsTheFirstViolation) {
  // A registry made from an empty argument knows "trigger", "condition" and "call_api", which the
  // valid cases rely on, but not "ai".
  auto reg = NewRegistry({});
  // Several cases break more than one rule on purpose, and the expected message shows which check
  // comes first. In "type compared exactly" the unknown type of b is reported before the repeated
  // a that follows it.
  struct Case {
    const char* name;
    WorkflowSpec spec;
    std::string message;  // empty: valid
  } cases[] = {
      {"blank id", Spec({{"a", "trigger"}, {" \t", "trigger"}}, {}), "节点 id 不能为空"},
      {"type compared exactly", Spec({{"a", "trigger"}, {"b", "Trigger"}, {"a", "nope"}}, {}),
       "未注册的节点类型: Trigger（节点 b）"},
      {"repeated id", Spec({{"a", "trigger"}, {"a", "nope"}}, {}), "节点 id 重复: a"},
      {"ids differing by a space", Spec({{"a", "trigger"}, {" a", "condition"}}, {{"a", " a"}}), ""},
      {"type before edges", Spec({{"a", "trigger"}, {"b", "ai"}}, {{"x", "y"}}), "未注册的节点类型: ai（节点 b）"},
      {"both ends unknown", Spec({{"a", "trigger"}}, {{"x", "y"}}), "边起点 x 不存在"},
      {"to unknown", Spec({{"a", "trigger"}}, {{"a", "y"}}), "边终点 y 不存在"},
      {"self loop", Spec({{"a", "trigger"}}, {{"a", "a"}}), "工作流定义存在环，涉及节点: a"},
      {"cycle and what it reaches", Spec({{"a", "trigger"}, {"b", "condition"}, {"c", "condition"}},
                                         {{"a", "b"}, {"b", "a"}, {"b", "c"}}),
       "工作流定义存在环，涉及节点: a, b, c"},
      {"no edges", Spec({{"a", "trigger"}, {"b", "call_api"}}, {}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(c.spec.Validate(reg.get())), c.message) << c.name;
  // Stands apart from the table, whose cases all use the registry above.
  EXPECT_EQ(ErrText(Spec({{"a", "trigger"}}, {}).Validate(nullptr)), "节点注册表为空");
}

TEST(Validate, RefusesMoreNodesThanTheBound) {
  auto reg = NewRegistry({});
  WorkflowSpec s;
  // The <= makes one node too many, 501, each with its own id so that no other rule is broken.
  for (size_t i = 0; i <= kMaxNodes; ++i) s.Nodes.push_back({"n" + std::to_string(i), "trigger", nullptr});
  EXPECT_TRUE(ErrText(s.Validate(reg.get())).starts_with("超过上限")) << ErrText(s.Validate(reg.get()));
  // Back to exactly 500, which has to pass.
  s.Nodes.pop_back();
  EXPECT_EQ(ErrText(s.Validate(reg.get())), "");
}

TEST(TopoOrder, JoinsComeAfterTheirParents) {
  // The join c is listed first in the document but has two incoming edges, so it has to wait for a
  // and b. The type "x" is registered nowhere, which does not matter because ordering never looks
  // at types.
  auto order = Spec({{"c", "x"}, {"a", "x"}, {"b", "x"}}, {{"a", "c"}, {"b", "c"}}).TopoOrder();
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 3u);
  EXPECT_EQ(order->back(), "c");
  // The repeated edge raises the in-degree of c to 2 and lowers it twice, so c appears once and no
  // cycle is reported.
  auto twice = Spec({{"a", "x"}, {"c", "x"}}, {{"a", "c"}, {"a", "c"}}).TopoOrder();
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, (std::vector<std::string>{"a", "c"}));
}

TEST(ParseTriggerConfig, DefaultsAndLiveness) {
  // Blank text, null, an empty object and an empty type all have to give the same manual
  // configuration without a filter.
  for (std::string text : {"", "  ", "{}", R"({"type": ""})", "null"}) {
    auto cfg = ParseTriggerConfig(text);
    ASSERT_TRUE(cfg) << text;
    EXPECT_EQ(cfg->Type, "manual") << text;
    EXPECT_FALSE(cfg->Filters) << text;
  }
  // The two flags are the expected results of isCronTrigger and isWebhookTrigger. Types in another
  // case are read without an error and kept as written, yet count as neither.
  struct Case {
    std::string text, type;
    bool cron, webhook;
  } cases[] = {
      {R"({"type": "cron"})", "cron", false, false},
      {R"({"type": "cron", "cron": "  "})", "cron", false, false},
      {R"({"type": "cron", "cron": "*/5 * * * *", "timezone": "Asia/Shanghai"})", "cron", true, false},
      {R"({"type": "Cron", "cron": "*/5 * * * *"})", "Cron", false, false},
      {R"({"type": "webhook", "path": "hook", "secret": "s"})", "webhook", false, true},
      {R"({"type": "webhook", "path": " "})", "webhook", false, false},
      {R"({"type": "Webhook", "path": "hook"})", "Webhook", false, false},
      {R"({"type": "event"})", "event", false, false},
  };
  for (const auto& c : cases) {
    auto cfg = ParseTriggerConfig(c.text);
    ASSERT_TRUE(cfg) << c.text;
    EXPECT_EQ(cfg->Type, c.type) << c.text;
    EXPECT_EQ(cfg->isCronTrigger(), c.cron) << c.text;
    EXPECT_EQ(cfg->isWebhookTrigger(), c.webhook) << c.text;
  }
}

// Members beside the known ones are read as they were stored, numbers of
// any size included: the configuration is the request's object written back.
TEST(ParseTriggerConfig, OtherMembersWithNumbersOfAnySize) {
  // 1e400 is beyond the range of a double, 1e-400 is below it, and the last exponent does not even
  // fit a 64-bit integer, so converting any of these to a machine number would fail or change it.
  for (std::string number : {"1e400", "-1e400", "1e-400", "-0", "123456789012345678901234567890", "1E+99999999999999999999"}) {
    const std::string text = R"({"type":"webhook","path":"hook","retries":)" + number + "}";
    auto cfg = ParseTriggerConfig(text);
    ASSERT_TRUE(cfg) << text << ": " << cfg.error()->Error();
    EXPECT_TRUE(cfg->isWebhookTrigger()) << text;
  }
}

TEST(ParseTriggerConfig, StrictReading) {
  // In order: text after the object, a number as type, an array as document, an array as filters,
  // and a plain string where a list is expected. ParseDefinition would accept the first kind.
  for (std::string text : {R"({"type": "cron"} x)", R"({"type": 5})", R"([1])", R"({"filters": []})",
                           R"({"filters": {"object_types": "Order"}})"}) {
    auto cfg = ParseTriggerConfig(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error()->Error().starts_with("trigger_config_json 解析失败: ")) << cfg.error()->Error();
  }
  // The empty action_names is read as an empty list and then left out by ToJson, so the written
  // filter is shorter than the one read.
  auto cfg = ParseTriggerConfig(R"({"type":"event","filters":{"object_types":["Order"],"action_names":[]}})");
  ASSERT_TRUE(cfg);
  ASSERT_TRUE(cfg->Filters);
  EXPECT_EQ(cfg->Filters->ObjectTypes, std::vector<std::string>{"Order"});
  EXPECT_EQ(json::Write(ToJson(*cfg->Filters)), R"({"object_types":["Order"]})");
}

TEST(MatchesEvent, ExactListsEachPlacingOneCondition) {
  // Restricts the object type only; the empty second list lets every action through.
  EventFilter objects{{"Order"}, {}};
  EventFilter both{{"Order", "Invoice"}, {"approve"}};
  struct Case {
    std::optional<EventFilter> filter;
    std::string object, action;
    bool match;
  } cases[] = {
      {std::nullopt, "x", "y", true},
      {EventFilter{}, "x", "y", true},
      {objects, "Order", "anything", true},
      {objects, "order", "anything", false},
      {both, "Invoice", "approve", true},
      {both, "Invoice", "reject", false},
      {both, "Customer", "approve", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesEvent(c.filter, c.object, c.action), c.match) << c.object << " " << c.action;
  }
}

}  // namespace
}  // namespace vantri::ostrel::workflow
