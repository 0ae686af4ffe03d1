// The graph by node number for the analytics: the store's compact form
// (graph/compact.h), or one built from its listings when the store keeps
// none, and the undirected view the walks of betweenness and closeness use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/graph/compact.h"

namespace vantri::brennic::analysis {

using graph::CompactGraph;

// The store's kept form, or else one built from ListNodes and then (only
// when there are nodes) ListEdges; a failed listing gives ListNodesFailed or
// ListEdgesFailed, a graph beyond the form's limits GraphTooLarge. A form
// without listed nodes stands for an empty graph.
// between_listings, when given, runs once the graph is known to have nodes:
// between the two listings, or after the kept form was handed out.
Result<std::shared_ptr<const CompactGraph>> CompactOf(const ctx::Context& c, GraphStore& store,
                                                      const std::function<Status()>& between_listings = {});

// Distinct neighbours of every node (listed or not), ascending: direction
// ignored, parallel and opposite edges one neighbour pair, self-loops left
// out.
struct UndirectedAdj {
  std::vector<int64_t> offsets{0};
  std::vector<int32_t> nbrs;

  std::span<const int32_t> Neighbours(int32_t u) const {
    return {nbrs.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u])};
  }
};
UndirectedAdj buildUndirectedAdjacency(const CompactGraph& g);

}  // namespace vantri::brennic::analysis
