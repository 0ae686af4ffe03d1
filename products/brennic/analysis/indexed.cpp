#include "products/brennic/analysis/indexed.h"

#include <unordered_set>

namespace vantri::brennic::analysis {

NodeIndex::NodeIndex(const std::vector<graph::GraphNode>& nodes) {
  ids.reserve(nodes.size());
  index.reserve(nodes.size());
  for (const auto& n : nodes) Intern(n.ID);
  listed = ids.size();
}

int32_t NodeIndex::Intern(std::string_view id) {
  auto [it, added] = index.try_emplace(id, static_cast<int32_t>(ids.size()));
  if (added) ids.push_back(id);
  return it->second;
}

UndirectedAdj buildUndirectedAdjacency(NodeIndex& index, const std::vector<graph::GraphEdge>& edges) {
  std::vector<std::pair<int32_t, int32_t>> pairs;
  std::unordered_set<uint64_t> seen;
  seen.reserve(edges.size());
  for (const auto& e : edges) {
    if (e.SourceID == e.TargetID) continue;
    int32_t s = index.Intern(e.SourceID), t = index.Intern(e.TargetID);
    uint64_t lo = static_cast<uint32_t>(std::min(s, t)), hi = static_cast<uint32_t>(std::max(s, t));
    if (seen.insert(lo << 32 | hi).second) pairs.push_back({s, t});
  }
  UndirectedAdj adj;
  size_t n = index.size();
  adj.offsets.assign(n + 1, 0);
  for (auto [s, t] : pairs) {
    ++adj.offsets[s + 1];
    ++adj.offsets[t + 1];
  }
  for (size_t i = 0; i < n; ++i) adj.offsets[i + 1] += adj.offsets[i];
  adj.nbrs.resize(pairs.size() * 2);
  std::vector<int64_t> fill(adj.offsets.begin(), adj.offsets.end() - 1);
  for (auto [s, t] : pairs) {
    adj.nbrs[fill[s]++] = t;
    adj.nbrs[fill[t]++] = s;
  }
  return adj;
}

std::vector<std::vector<int32_t>> buildSuccessors(NodeIndex& index, const std::vector<graph::GraphEdge>& edges) {
  std::vector<std::pair<int32_t, int32_t>> links;
  links.reserve(edges.size());
  for (const auto& e : edges) {
    if (e.SourceID == e.TargetID) continue;
    int32_t s = index.Intern(e.SourceID), t = index.Intern(e.TargetID);
    links.push_back({s, t});
    if (e.Direction == graph::kBidirectional) links.push_back({t, s});
  }
  std::vector<std::vector<int32_t>> succ(index.size());
  for (auto [s, t] : links) succ[s].push_back(t);
  return succ;
}

}  // namespace vantri::brennic::analysis
