// Graphs by node number for the walks of the analytics: the listed nodes
// are numbered first, in list order, then every other edge end in the order
// met.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "products/brennic/graph/graph.h"

namespace vantri::brennic::analysis {

// Views into the listed nodes and edges, which must outlive the index.
struct NodeIndex {
  explicit NodeIndex(const std::vector<graph::GraphNode>& nodes);

  std::vector<std::string_view> ids;
  std::unordered_map<std::string_view, int32_t> index;
  size_t listed = 0;  // ids[0..listed) are the listed nodes

  size_t size() const { return ids.size(); }
  int32_t Find(std::string_view id) const {
    auto it = index.find(id);
    return it == index.end() ? -1 : it->second;
  }
  // The number of id, numbering it when it is new.
  int32_t Intern(std::string_view id);
};

// Distinct neighbours of each node in order of first appearance.
struct UndirectedAdj {
  std::vector<int64_t> offsets{0};
  std::vector<int32_t> nbrs;

  std::span<const int32_t> Neighbours(int32_t u) const {
    return {nbrs.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u])};
  }
};

// Self-loops skipped, direction ignored, parallel and opposite edges give
// one neighbour pair; edge ends are numbered into index.
UndirectedAdj buildUndirectedAdjacency(NodeIndex& index, const std::vector<graph::GraphEdge>& edges);

// Directed successor lists in edge order: source to target, and back as
// well for a "bidirectional" edge; self-loops skipped, parallel edges kept.
std::vector<std::vector<int32_t>> buildSuccessors(NodeIndex& index, const std::vector<graph::GraphEdge>& edges);

}  // namespace vantri::brennic::analysis
