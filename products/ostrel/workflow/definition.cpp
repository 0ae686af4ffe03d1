/*
 * Turns stored JSON text into workflow graphs and trigger configurations, and checks and orders
 * the graphs. Text is parsed first and then read member by member, where the first member of a
 * wrong type ends the reading with an error that names its place. Reading accepts graphs that make
 * no sense, such as edges to unknown nodes; Validate is the step that refuses them. Ordering works
 * on positions in the node list, found through a NodeIndex, and ids come back in only for results
 * and messages.
 */
#include "products/ostrel/workflow/definition.h"

#include <algorithm>
#include <unordered_set>

#include "platform/text/text.h"
#include "products/ostrel/workflow/registry.h"

namespace vantri::ostrel::workflow {
namespace {

// Only tests the text; callers keep the untrimmed value, so the ids "a" and " a" remain different.
bool Blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

// A text member: absent or null reads as "", anything but a string fails.
Status ReadString(const Json& obj, std::string_view key, std::string_view where, std::string& out) {
  auto it = obj.find(key);
  // Leaves out as it was, so the member reads as "" only if the caller passed an empty string.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(std::string(where) + "." + std::string(key) + " 应为字符串"));
  out = it->get<std::string>();
  return {};
}

Status ReadStringList(const Json& obj, std::string_view key, std::string_view where, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  std::string name = std::string(where) + "." + std::string(key);
  if (!it->is_array()) return Fail(NewError(name + " 应为字符串数组"));
  for (const auto& item : *it) {
    // A null item becomes an empty string and keeps its place in the list.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(NewError(name + " 应为字符串数组"));
    out.push_back(item.get<std::string>());
  }
  return {};
}

Result<WorkflowSpec> SpecFromJson(const Json& doc) {
  WorkflowSpec spec;
  // A null document is an empty spec here; ParseDefinition then refuses it for having no nodes.
  if (doc.is_null()) return spec;
  if (!doc.is_object()) return Fail(NewError("文档应为 JSON 对象"));
  if (auto it = doc.find("nodes"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("nodes 应为数组"));
    spec.Nodes.reserve(it->size());
    size_t i = 0;
    for (const auto& n : *it) {
      std::string where = "nodes[" + std::to_string(i++) + "]";
      NodeSpec node;
      // A null element still takes its position, as a node with an empty id, so later positions
      // match the document. Validate refuses it for the blank id.
      if (!n.is_null()) {
        if (!n.is_object()) return Fail(NewError(where + " 应为对象"));
        VT_CHECK(ReadString(n, "id", where, node.ID));
        VT_CHECK(ReadString(n, "type", where, node.Type));
        if (auto c = n.find("config"); c != n.end() && !c->is_null()) {
          if (!c->is_object()) return Fail(NewError(where + ".config 应为对象"));
          node.Config = *c;
        }
      }
      spec.Nodes.push_back(std::move(node));
    }
  }
  if (auto it = doc.find("edges"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("edges 应为数组"));
    spec.Edges.reserve(it->size());
    size_t i = 0;
    for (const auto& e : *it) {
      std::string where = "edges[" + std::to_string(i++) + "]";
      EdgeSpec edge;
      // A null edge is kept with two empty ends. No valid node has an empty id, so Validate
      // reports its start as unknown.
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(NewError(where + " 应为对象"));
        VT_CHECK(ReadString(e, "from", where, edge.From));
        VT_CHECK(ReadString(e, "to", where, edge.To));
      }
      spec.Edges.push_back(std::move(edge));
    }
  }
  return spec;
}

}  // namespace

Result<WorkflowSpec> ParseDefinition(std::string_view text) {
  if (Blank(text)) return Fail(NewError("definition_json 为空"));
  auto doc = json::ParseExact(text);
  if (!doc) return Fail(Wrap("definition_json 解析失败: ", doc.error()));
  auto spec = SpecFromJson(*doc);
  if (!spec) return Fail(Wrap("definition_json 解析失败: ", spec.error()));
  if (spec->Nodes.empty()) return Fail(NewError("definition_json 至少包含一个节点"));
  return spec;
}

// The order of the checks decides which error is seen. Cycles come last because the ordering
// ignores edges with unknown ends and would not report them.
Status WorkflowSpec::Validate(const Registry* registry) const {
  if (registry == nullptr) return Fail(NewError("节点注册表为空"));
  VT_CHECK(CheckNodeCount());
  // Holds views into the ids in Nodes, so the strings must stay unchanged while the set is in use.
  std::unordered_set<std::string_view> ids;
  ids.reserve(Nodes.size());
  for (const auto& n : Nodes) {
    if (Blank(n.ID)) return Fail(NewError("节点 id 不能为空"));
    // Comes before the type check: a second "a" of an unknown type is reported as a repeated id.
    if (!ids.insert(n.ID).second) return Fail(NewError("节点 id 重复: " + n.ID));
    // The node is made only to prove that its type is registered.
    if (!registry->Create(n.Type)) return Fail(NewError("未注册的节点类型: " + n.Type + "（节点 " + n.ID + "）"));
  }
  for (const auto& e : Edges) {
    if (!ids.contains(e.From)) return Fail(NewError("边起点 " + e.From + " 不存在"));
    if (!ids.contains(e.To)) return Fail(NewError("边终点 " + e.To + " 不存在"));
  }
  auto order = TopoOrder();
  if (!order) return Fail(order.error());
  return {};
}

Status WorkflowSpec::CheckNodeCount() const {
  // The bound itself is allowed: 500 nodes pass, 501 fail.
  if (Nodes.size() <= kMaxNodes) return {};
  return Fail(NewError("超过上限: 工作流节点数 " + std::to_string(Nodes.size()) + " 超过 " + std::to_string(kMaxNodes)));
}

Result<std::vector<std::string>> WorkflowSpec::TopoOrder() const {
  VT_TRY(auto positions, TopoOrderPositions());
  std::vector<std::string> order;
  order.reserve(positions.size());
  for (size_t p : positions) order.push_back(Nodes[p].ID);
  return order;
}

// The index stores views, not copies: the node list has to outlive it and must not change
// meanwhile.
NodeIndex::NodeIndex(const std::vector<NodeSpec>& nodes) {
  sorted_.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) sorted_.emplace_back(nodes[i].ID, i);
  // Equal ids keep document order, so the first of them is found.
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::optional<size_t> NodeIndex::Find(std::string_view id) const {
  // Lands on the first of equal ids. For the nodes b, a, b the sorted entries are (a,1), (b,0),
  // (b,2), and looking up "b" gives 0.
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  if (it == sorted_.end() || it->first != id) return std::nullopt;
  return it->second;
}

// The temporary index lives until the call returns, and the result holds plain positions, so
// nothing refers to it afterwards.
Result<std::vector<size_t>> WorkflowSpec::TopoOrderPositions() const { return TopoOrderPositions(NodeIndex(Nodes)); }

// The index must be built from this spec's own Nodes, since its positions are used unchecked as
// subscripts below.
Result<std::vector<size_t>> WorkflowSpec::TopoOrderPositions(const NodeIndex& index) const {
  // Over the first node of each id; edges whose ends are not nodes take no
  // part (Validate refuses them before). Children are kept as one list of
  // edge targets grouped by source (counting sort of the edges).
  const size_t n = Nodes.size();
  std::vector<int> in_degree(n, 0);
  std::vector<size_t> start(n + 1, 0), targets;
  std::vector<std::pair<size_t, size_t>> edges;
  edges.reserve(Edges.size());
  for (const auto& e : Edges) {
    auto from = index.Find(e.From), to = index.Find(e.To);
    if (!from || !to) continue;
    edges.emplace_back(*from, *to);
    // Counted one slot to the right, so that the running sum below turns counts into start
    // offsets. For nodes a, b, c and edges a-c, b-c, a-b the counts are 0,2,1,0 and the sums
    // 0,2,3,3: the targets of a fill slots 0 and 1, that of b slot 2.
    ++start[*from + 1];
    ++in_degree[*to];
  }
  for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  targets.resize(edges.size());
  // A write cursor per source; start itself must stay intact, as the loop below reads the ranges
  // from it.
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (const auto& [from, to] : edges) targets[fill[from]++] = to;

  std::vector<size_t> queue;  // first in, first out: read from `head`
  queue.reserve(n);
  size_t distinct = 0;
  for (size_t i = 0; i < n; ++i) {
    // A later node with a repeated id is passed over and not counted, otherwise the comparison
    // with distinct would report a cycle that is not there.
    if (index.Find(Nodes[i].ID) != i) continue;
    ++distinct;
    if (in_degree[i] == 0) queue.push_back(i);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    const size_t k = queue[head];
    for (size_t t = start[k]; t < start[k + 1]; ++t) {
      // An edge given twice was counted twice and is also listed twice, so the degree still
      // reaches 0 exactly once and the target is queued once.
      if (--in_degree[targets[t]] == 0) queue.push_back(targets[t]);
    }
  }
  if (queue.size() == distinct) return queue;
  std::vector<std::string> stuck;
  // Nodes that a cycle leads to never reach degree 0 either: with a-b, b-a and b-c the message
  // names a, b and c.
  for (size_t i = 0; i < n; ++i) {
    if (in_degree[i] > 0) stuck.push_back(Nodes[i].ID);
  }
  return Fail(NewError("工作流定义存在环，涉及节点: " + text::Join(stuck, ", ")));
}

bool EventFilter::MatchesEvent(std::string_view object_type, std::string_view action_name) const {
  auto listed = [](const std::vector<std::string>& list, std::string_view v) {
    for (const auto& item : list) {
      if (item == v) return true;
    }
    return false;
  };
  // The two lists are joined by "and", the items within one by "or".
  if (!ObjectTypes.empty() && !listed(ObjectTypes, object_type)) return false;
  if (!ActionNames.empty() && !listed(ActionNames, action_name)) return false;
  return true;
}

bool MatchesEvent(const std::optional<EventFilter>& filter, std::string_view object_type,
                  std::string_view action_name) {
  return !filter || filter->MatchesEvent(object_type, action_name);
}

// The type is compared exactly, so "Cron" does not count as a cron trigger.
bool TriggerConfig::isCronTrigger() const { return Type == "cron" && !Blank(Cron); }
bool TriggerConfig::isWebhookTrigger() const { return Type == "webhook" && !Blank(Path); }

Result<TriggerConfig> ParseTriggerConfig(std::string_view text) {
  TriggerConfig cfg;
  if (Blank(text)) return cfg;
  auto fail = [](const Error& err) { return Fail(Wrap("trigger_config_json 解析失败: ", err)); };
  // Strict: nothing may follow the object. Numbers of any size are read
  // (the configuration is a request's object written back).
  auto doc = json::ParseExact(text, true);
  if (!doc) return fail(doc.error());
  if (!doc->is_null()) {
    if (!doc->is_object()) return fail(NewError("触发器配置应为 JSON 对象"));
    cfg.Type.clear();
    // Each key is paired with the field it fills. The first entry spells out std::pair so that the
    // list's element type can be deduced.
    for (auto [key, field] : {std::pair{"type", &cfg.Type}, {"cron", &cfg.Cron}, {"path", &cfg.Path},
                              {"timezone", &cfg.Timezone}}) {
      if (auto st = ReadString(*doc, key, "trigger_config", *field); !st) return fail(st.error());
    }
    if (auto f = doc->find("filters"); f != doc->end() && !f->is_null()) {
      if (!f->is_object()) return fail(NewError("trigger_config.filters 应为对象"));
      EventFilter filter;
      if (auto st = ReadStringList(*f, "object_types", "filters", filter.ObjectTypes); !st) return fail(st.error());
      if (auto st = ReadStringList(*f, "action_names", "filters", filter.ActionNames); !st) return fail(st.error());
      // Set even when both lists are empty, so "filters": {} stays distinguishable from no filters
      // and is written back as {}.
      cfg.Filters = std::move(filter);
    }
  }
  // An absent, null or empty type all end up here.
  if (cfg.Type.empty()) cfg.Type = "manual";
  return cfg;
}

Json ToJson(const EventFilter& filter) {
  // Starts as an object, so a filter without conditions is written as {} and not as null.
  Json out = Json::object();
  if (!filter.ObjectTypes.empty()) out["object_types"] = filter.ObjectTypes;
  if (!filter.ActionNames.empty()) out["action_names"] = filter.ActionNames;
  return out;
}

Json ToJson(const TriggerConfig& config) {
  // These four are written even when empty; members of the stored text that TriggerConfig has no
  // field for are not carried over.
  Json out = {{"type", config.Type}, {"cron", config.Cron}, {"path", config.Path}, {"timezone", config.Timezone}};
  if (config.Filters) out["filters"] = ToJson(*config.Filters);
  return out;
}

}  // namespace vantri::ostrel::workflow
