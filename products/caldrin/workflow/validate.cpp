/*
 * Checks a workflow graph and the settings of its nodes, and returns the problems as texts in the
 * order they are found. ValidateDAG works in stages: ids and edge ends come first because the
 * later stages look nodes up by id, then size, types and degrees, then a topological sort for
 * cycles and a walk from the start node. ValidateNodeConfigs applies the per-node check to a list.
 * Settings are read through parseConfig and str, so a config that is not an object shows up as a
 * missing setting.
 */
#include "products/caldrin/workflow/validate.h"

#include <deque>
#include <map>
#include <set>

#include "platform/text/text.h"

namespace vantri::caldrin::workflow {

// The match is exact, so "Start" is no node type. The less<> comparator lets the set be searched
// with a string_view without building a string.
bool IsNodeType(std::string_view t) {
  static const std::set<std::string, std::less<>> types = {"start", "end", "gateway", "human_task",
                                                           "auto_task", "script_task", "wait"};
  return types.contains(t);
}

Json parseConfig(const std::string& raw) {
  Json j = DecodeJSON(raw);
  return j.is_object() ? j : Json::object();
}

std::string str(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  return json::Write(*it);
}

std::vector<std::string> dedupeErrors(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : list) {
    // The trimmed text is only the key for comparing; the message is kept as it came, so " a" and
    // "a " leave " a".
    std::string t(text::TrimSpace(m));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(m);
  }
  return out;
}

std::vector<std::string> ValidateDAG(const std::vector<WorkflowNode>& nodes, const std::vector<WorkflowEdge>& edges) {
  std::vector<std::string> errs;
  std::set<std::string, std::less<>> ids;
  std::map<std::string, size_t, std::less<>> out_degree;
  for (const auto& n : nodes) {
    if (n.ID.empty()) errs.push_back("节点缺少 id");
    else if (!ids.insert(n.ID).second) errs.push_back("节点 id " + text::Quote(n.ID) + " 重复");
  }
  for (const auto& e : edges) {
    if (!ids.contains(e.SourceNodeID)) errs.push_back("边起点 " + text::Quote(e.SourceNodeID) + " 不存在");
    if (!ids.contains(e.TargetNodeID)) errs.push_back("边终点 " + text::Quote(e.TargetNodeID) + " 不存在");
    // Parallel edges count one by one: two edges from x to e give x an out-degree of 2.
    ++out_degree[e.SourceNodeID];
  }
  // The list goes back as it is, without dedupeErrors, so two edges from a missing "x" report it
  // twice. Everything below relies on ids being unique and on both ends of an edge being known.
  if (!errs.empty()) return errs;
  if (nodes.empty()) return {"工作流至少需要一个节点"};
  if (nodes.size() > kMaxNodesPerWorkflow)
    return {"工作流节点数 " + std::to_string(nodes.size()) + " 超过上限 " + std::to_string(kMaxNodesPerWorkflow)};
  for (const auto& n : nodes)
    if (!IsNodeType(n.Type)) errs.push_back("节点 " + text::Quote(n.ID) + " 类型 " + text::Quote(n.Type) + " 不合法");
  int starts = 0, ends = 0;
  std::string start_id, end_id;
  for (const auto& n : nodes) {
    // With several start nodes the last one wins, and the walk further down begins there; an
    // earlier one can then be reported as unreachable.
    if (n.Type == "start") ++starts, start_id = n.ID;
    if (n.Type == "end") ++ends, end_id = n.ID;
  }
  if (starts != 1) errs.push_back("start 节点必须有且仅有一个（当前 " + std::to_string(starts) + " 个）");
  if (ends != 1) errs.push_back("end 节点必须有且仅有一个（当前 " + std::to_string(ends) + " 个）");
  for (const auto& n : nodes) {
    size_t d = out_degree[n.ID];
    std::string q = text::Quote(n.ID);
    if (n.Type == "end") {
      if (d > 0) errs.push_back("end 节点 " + q + " 不允许有出边");
    } else if (n.Type == "start") {
      if (d != 1) errs.push_back("start 节点 " + q + " 必须恰有 1 条出边（当前 " + std::to_string(d) + " 条）");
    } else if (n.Type == "gateway") {
      if (d == 0) errs.push_back("gateway 节点 " + q + " 至少需要 1 条出边");
    } else if (d > 1) {
      // An unknown type ends up in this branch too, so one node can get both a type message and a
      // degree message.
      errs.push_back("节点 " + q + " 最多允许 1 条出边（当前 " + std::to_string(d) + " 条）");
    }
  }
  // Kahn's algorithm: nodes without incoming edges are taken off in turn, and a node on a cycle
  // never gets down to zero. For s->g, g->g, g->e the count of g stops at 1, so only 1 of 3 nodes
  // is visited.
  std::map<std::string, size_t, std::less<>> indeg;
  std::map<std::string, std::vector<std::string>, std::less<>> targets;
  for (const auto& e : edges) {
    ++indeg[e.TargetNodeID];
    targets[e.SourceNodeID].push_back(e.TargetNodeID);
  }
  std::deque<std::string> queue;
  for (const auto& n : nodes)
    if (indeg[n.ID] == 0) queue.push_back(n.ID);
  size_t visited = 0;
  while (!queue.empty()) {
    std::string id = queue.front();
    queue.pop_front();
    ++visited;
    for (const auto& t : targets[id])
      if (--indeg[t] == 0) queue.push_back(t);
  }
  if (visited != nodes.size()) errs.push_back("工作流图存在环路（拓扑排序检测失败）");
  // Wrong counts do not stop the walk, but it needs one node of each kind, or start_id or end_id
  // would be empty.
  if (starts >= 1 && ends >= 1) {
    std::set<std::string, std::less<>> seen{start_id};
    std::deque<std::string> bfs{start_id};
    while (!bfs.empty()) {
      std::string id = bfs.front();
      bfs.pop_front();
      for (const auto& t : targets[id])
        if (seen.insert(t).second) bfs.push_back(t);
    }
    // The end node is left out here because it has its own message below.
    for (const auto& n : nodes)
      if (n.Type != "end" && !seen.contains(n.ID))
        errs.push_back("节点 " + text::Quote(n.ID) + "（" + n.Type + "）从 start 不可达");
    if (!seen.contains(end_id)) errs.push_back("end 节点从 start 不可达（流程无出口）");
  }
  return dedupeErrors(errs);
}

// Gives at most one message per node. An action of 0 counts as set, since str turns it into "0",
// while null and "" count as missing.
std::vector<std::string> ValidateNodeConfig(const WorkflowNode& n) {
  Json cfg = parseConfig(n.Config);
  if (n.Type == "auto_task" && str(cfg, "action").empty())
    return {"自动任务节点 " + text::Quote(n.ID) + " 需要 action 配置"};
  if (n.Type == "human_task" && str(cfg, "assignee_user").empty() && str(cfg, "assignee_role").empty())
    return {"人工任务节点 " + text::Quote(n.ID) + " 需要 assignee_user 或 assignee_role 配置"};
  // parseConfig always gives an object, so find can be called without a check. An "assign" of
  // another shape is not counted.
  if (auto it = cfg.find("assign"); n.Type == "script_task" && it != cfg.end() && it->is_object() &&
                                    it->size() > kMaxAssignmentsPerNode)
    return {"脚本节点 " + text::Quote(n.ID) + " 的赋值 " + std::to_string(it->size()) + " 个，超过上限 " +
            std::to_string(kMaxAssignmentsPerNode)};
  return {};
}

std::vector<std::string> ValidateNodeConfigs(const std::vector<WorkflowNode>& nodes) {
  std::vector<std::string> all;
  for (const auto& n : nodes) {
    auto e = ValidateNodeConfig(n);
    all.insert(all.end(), e.begin(), e.end());
  }
  return dedupeErrors(all);
}

}  // namespace vantri::caldrin::workflow
