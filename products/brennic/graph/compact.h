// The graph by node number, for the analytics: ids and labels in two text
// arenas, successors and predecessors as compressed rows. A store builds it
// once per revision and keeps it until the next write (GraphStore::Compact);
// the analytics walk the numbers and turn them back into ids only for their
// answers.
//
//   auto g = store.Compact(c);                  // null: build from listings
//   if (!g) g = graph::BuildCompactGraph(nodes, edges);
//   for (int32_t v : g->Out(u)) ...             // successors of u
//   std::string id(g->ID(v));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "products/brennic/graph/graph.h"

namespace vantri::brennic::graph {

// Node numbers: [0, listed) are the graph's nodes in ascending id order
// (byte order), [listed, size()) the ends of edges that name no node (a
// hand-edited snapshot, or a store changed between two listings), also
// ascending. Fewer than 2^30 nodes and 2^32 arcs (FitsCompactForm).
//
// Arcs follow the edges' direction: an edge s->t is a successor t of s and
// a predecessor s of t; a "bidirectional" edge adds the arcs back as well
// (t->s), marked as such (OutBack / InBack), so that every edge is exactly
// one unmarked successor arc and one unmarked predecessor arc. Self-loops
// have no arcs; Loops(u) counts them (1 for a directed loop, 2 for a
// bidirectional one). Parallel edges give one arc each; every row is
// ascending.
struct CompactGraph {
  uint32_t listed = 0;
  std::string id_chars;
  std::vector<uint32_t> id_end;  // one per node: the end of its id in id_chars
  std::string label_chars;
  std::vector<uint32_t> label_end;  // one per listed node
  std::vector<uint32_t> out_start, in_start;  // size() + 1 each
  std::vector<int32_t> out, in;
  std::vector<uint64_t> out_back, in_back;  // one bit per arc
  std::vector<uint32_t> loops;

  size_t size() const { return id_end.size(); }
  size_t arcs() const { return out.size(); }
  std::string_view ID(int32_t u) const {
    uint32_t from = u == 0 ? 0 : id_end[u - 1];
    return {id_chars.data() + from, id_end[u] - from};
  }
  // "" for a node that is not listed.
  std::string_view Label(int32_t u) const {
    if (static_cast<uint32_t>(u) >= listed) return {};
    uint32_t from = u == 0 ? 0 : label_end[u - 1];
    return {label_chars.data() + from, label_end[u] - from};
  }
  // The number of id among every node, listed or not; -1 when none.
  int32_t Find(std::string_view id) const;
  std::span<const int32_t> Out(int32_t u) const { return {out.data() + out_start[u], out_start[u + 1] - out_start[u]}; }
  std::span<const int32_t> In(int32_t u) const { return {in.data() + in_start[u], in_start[u + 1] - in_start[u]}; }
  // Whether the arc at this position of out / in is the way back of a
  // bidirectional edge.
  bool OutBack(size_t arc) const { return (out_back[arc >> 6] >> (arc & 63)) & 1; }
  bool InBack(size_t arc) const { return (in_back[arc >> 6] >> (arc & 63)) & 1; }
  uint32_t Loops(int32_t u) const { return loops[u]; }
  // Bytes held by the form.
  size_t Bytes() const;
};

// Calls the given function once for every edge of the graph; the builder
// calls it once, and a second time (with the same edges) only when some
// edge names an id that no node has.
using EdgeVisitor = std::function<void(const std::function<void(const GraphEdge&)>&)>;

// Whether a graph of this many nodes (listed or not), arcs and bytes of ids
// and of labels can take the compact form: fewer than 2^30 nodes, fewer
// than 2^32 arcs, fewer than 2^32 bytes of ids and of labels.
bool FitsCompactForm(size_t nodes, size_t arcs, size_t id_bytes, size_t label_bytes);

// The form of the given nodes (a repeated id counts once, its first record)
// and edges (edge_count of them: room is made for that many); null when the
// graph does not fit the form. The records must stay unchanged while it
// runs.
std::shared_ptr<const CompactGraph> BuildCompactGraph(std::vector<const GraphNode*> nodes, const EdgeVisitor& edges,
                                                      size_t edge_count);
std::shared_ptr<const CompactGraph> BuildCompactGraph(const std::vector<GraphNode>& nodes,
                                                      const std::vector<GraphEdge>& edges);

// The form kept for one revision of a store: Get builds it on the first call
// at a revision and hands out the kept one until the revision changes.
// Drop releases it (writers call it, holding the store's exclusive lock).
class CompactCache {
 public:
  std::shared_ptr<const CompactGraph> Get(uint64_t revision,
                                          const std::function<std::shared_ptr<const CompactGraph>()>& build);
  void Drop();

 private:
  std::mutex mu_;
  uint64_t revision_ = 0;
  std::shared_ptr<const CompactGraph> kept_;
};

}  // namespace vantri::brennic::graph
