/*
 * Pins the exact messages, and their order, that validation gives for small graphs and node
 * settings. One test runs a table of graphs through ValidateDAG; the other covers
 * ValidateNodeConfigs together with the helpers for messages and settings. N and E build nodes and
 * edges from only the fields these tests need.
 */
#include "products/caldrin/workflow/validate.h"

#include <gtest/gtest.h>

namespace vantri::caldrin::workflow {
namespace {

WorkflowNode N(std::string id, std::string type, std::string config = "") {
  return WorkflowNode{.ID = std::move(id), .Type = std::move(type), .Config = std::move(config)};
}
WorkflowEdge E(std::string from, std::string to) {
  return WorkflowEdge{.SourceNodeID = std::move(from), .TargetNodeID = std::move(to)};
}

TEST(ValidateDAG, Problems) {
  struct Case {
    std::string name;
    std::vector<WorkflowNode> nodes;
    std::vector<WorkflowEdge> edges;
    // The whole list is compared, so an extra, missing or reordered message fails the case. An
    // empty list means the graph is valid.
    std::vector<std::string> want;
  } cases[] = {
      {"empty", {}, {}, {"工作流至少需要一个节点"}},
      {"edge without nodes", {}, {E("a", "b")}, {"边起点 \"a\" 不存在", "边终点 \"b\" 不存在"}},
      {"duplicate id stops", {N("s", "start"), N("s", "end")}, {}, {"节点 id \"s\" 重复"}},
      {"same missing source twice",
       {N("s", "start"), N("e", "end")},
       {E("x", "e"), E("x", "e")},
       {"边起点 \"x\" 不存在", "边起点 \"x\" 不存在"}},
      {"valid", {N("s", "start"), N("g", "gateway"), N("e", "end")}, {E("s", "g"), E("g", "e")}, {}},
      {"gateway loop",
       {N("s", "start"), N("g", "gateway"), N("e", "end")},
       {E("s", "g"), E("g", "g"), E("g", "e")},
       {"工作流图存在环路（拓扑排序检测失败）"}},
      {"bad type with two edges",
       {N("s", "start"), N("x", "magic"), N("e", "end")},
       {E("s", "x"), E("x", "e"), E("x", "e")},
       {"节点 \"x\" 类型 \"magic\" 不合法", "节点 \"x\" 最多允许 1 条出边（当前 2 条）"}},
      {"two starts",
       {N("s1", "start"), N("s2", "start"), N("t", "wait"), N("e", "end")},
       {E("s1", "t"), E("s2", "t"), E("t", "e")},
       {"start 节点必须有且仅有一个（当前 2 个）", "节点 \"s1\"（start）从 start 不可达"}},
      {"end unreachable",
       {N("s", "start"), N("w", "wait"), N("e", "end")},
       {E("s", "w")},
       {"end 节点从 start 不可达（流程无出口）"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateDAG(c.nodes, c.edges), c.want) << c.name;
}

TEST(ValidateNodeConfigs, Settings) {
  // Node a passes because 0 is a value, while the null of node b reads as absent. For a human task
  // one of the two assignee settings is enough, so h passes and h2 fails.
  std::vector<WorkflowNode> nodes = {N("a", "auto_task", R"({"action":0})"), N("b", "auto_task", R"({"action":null})"),
                                     N("h", "human_task", R"({"assignee_role":"ops"})"), N("h2", "human_task", "")};
  EXPECT_EQ(ValidateNodeConfigs(nodes), (std::vector<std::string>{"自动任务节点 \"b\" 需要 action 配置",
                                                                   "人工任务节点 \"h2\" 需要 assignee_user 或 assignee_role 配置"}));
  EXPECT_EQ(dedupeErrors({" a", "a ", "", "  ", "b"}), (std::vector<std::string>{" a", "b"}));
  // The number is above the int64_t maximum but fits uint64_t, so this shows that it comes back
  // digit for digit and is not rounded through a double.
  EXPECT_EQ(str(parseConfig(R"({"n":12345678901234567890,"b":true})"), "n"), "12345678901234567890");
  // An array is replaced by an empty object, so the lookup finds nothing and does not fail.
  EXPECT_EQ(str(parseConfig("[1]"), "n"), "");
}

}  // namespace
}  // namespace vantri::caldrin::workflow
