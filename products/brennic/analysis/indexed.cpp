/*
 * Fetches the graph in numbered form and flattens it into an undirected adjacency. CompactOf takes
 * the store's kept form when there is one; otherwise it lists nodes and then edges and builds the
 * form itself. buildUndirectedAdjacency walks that form twice, first to count and then to fill.
 */
#include "products/brennic/analysis/indexed.h"

namespace vantri::brennic::analysis {

Result<std::shared_ptr<const CompactGraph>> CompactOf(const ctx::Context& c, GraphStore& store,
                                                      const std::function<Status()>& between_listings) {
  if (auto kept = store.Compact(c)) {
    if (kept->listed > 0 && between_listings) VT_CHECK(between_listings());
    return kept;
  }
  auto nodes = store.ListNodes(c);
  if (!nodes) return Fail(ListNodesFailed());
  if (nodes->empty()) return std::make_shared<const CompactGraph>();
  if (between_listings) VT_CHECK(between_listings());
  auto edges = store.ListEdges(c);
  if (!edges) return Fail(ListEdgesFailed());
  auto built = graph::BuildCompactGraph(*nodes, *edges);
  if (!built) return Fail(GraphTooLarge());
  return built;
}

UndirectedAdj buildUndirectedAdjacency(const CompactGraph& g) {
  const size_t n = g.size();
  UndirectedAdj adj;
  adj.offsets.assign(n + 1, 0);
  // Both rows are ascending: merge them, keeping each neighbour once.
  auto merged = [&](int32_t u, auto&& emit) {
    auto out = g.Out(u), in = g.In(u);
    size_t i = 0, j = 0;
    int32_t last = -1;
    while (i < out.size() || j < in.size()) {
      // On a tie the out row goes first, so equal numbers come out in succession and last drops
      // the repeat: out {2, 5} and in {2, 7} give 2, 5, 7.
      int32_t v = (j == in.size() || (i < out.size() && out[i] <= in[j])) ? out[i++] : in[j++];
      if (v != last) emit(v);
      last = v;
    }
  };
  for (size_t u = 0; u < n; ++u) {
    int64_t count = 0;
    merged(static_cast<int32_t>(u), [&](int32_t) { ++count; });
    adj.offsets[u + 1] = adj.offsets[u] + count;
  }
  adj.nbrs.resize(static_cast<size_t>(adj.offsets[n]));
  for (size_t u = 0; u < n; ++u) {
    int64_t at = adj.offsets[u];
    merged(static_cast<int32_t>(u), [&](int32_t v) { adj.nbrs[at++] = v; });
  }
  return adj;
}

}  // namespace vantri::brennic::analysis
