// The weighted-graph toolkit shared by community detection, the partitioner
// and label propagation: the undirected weighted adjacency, modularity, the
// gain of a move, local moves, folding and multi-level Louvain.
//
// Nodes are numbered so that ascending number is ascending id (byte order);
// "the node with the smallest id" is the smallest number. Weights and
// community totals are kept as integers, so sums are exact; the modularity
// and the gains are computed from them in double precision.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "products/brennic/analysis/algorithms.h"

namespace vantri::brennic::analysis {

// Undirected weighted graph on nodes 0..n-1, symmetric. Each neighbour list
// is ascending and holds no self-loop; self-loop weights sit in `self`.
struct WeightedAdj {
  std::vector<int64_t> offsets{0};  // n + 1 entries
  std::vector<int32_t> nbrs;
  std::vector<int64_t> weights;
  std::vector<int64_t> self;

  size_t size() const { return self.size(); }
  std::span<const int32_t> Neighbours(int32_t u) const {
    return {nbrs.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u])};
  }
  std::span<const int64_t> Weights(int32_t u) const {
    return {weights.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u])};
  }
  // w(u,v); 0 without a link.
  int64_t Weight(int32_t u, int32_t v) const;
};

// One link of a graph under construction; u != v.
struct WeightedLink {
  int32_t u, v;
  int64_t w;
};

// The adjacency of n nodes from links given in both directions (parallel
// links add up) and self-loop weights (empty: none).
WeightedAdj BuildAdj(size_t n, std::vector<WeightedLink> links, std::vector<int64_t> self = {});

// The listed nodes as a weighted graph: ids ascending (duplicates merged),
// each edge between two different listed nodes adds 1 to w(source,target)
// and w(target,source); direction, type and properties play no part. Edges
// with an end that is not listed are left out.
struct WeightedGraph {
  std::vector<std::string> ids;
  WeightedAdj adj;
  // id -> node number; views into `ids`.
  std::unordered_map<std::string_view, int32_t> index;

  int32_t Find(std::string_view id) const {
    auto it = index.find(id);
    return it == index.end() ? -1 : it->second;
  }
};
WeightedGraph buildWeightedAdj(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges);

// W: every unordered pair once plus every self-loop once.
int64_t totalWeight(const WeightedAdj& adj);
// k(u): the weights to other nodes plus twice the self-loop.
int64_t weightedDegree(int32_t u, const WeightedAdj& adj);
// Q = sum over communities of in(c)/W - (tot(c)/2W)^2; 0 when W is 0.
// comm_of holds a non-negative community number per node.
double computeWeightedModularity(const WeightedAdj& adj, const std::vector<int32_t>& comm_of);
// The modularity of a list of communities (a node listed twice takes the
// later one; ids that are no node contribute nothing).
double modularityOf(const WeightedGraph& g, const std::vector<Community>& communities);
// The change of modularity when a node of degree ku, linked with weight
// k_in_target to the target community and k_in_cur to its own (its
// self-loop in neither), moves from its community (total tot_cur, itself
// included) into the target (total tot_target).
double modularityNetGain(int64_t ku, int64_t k_in_target, int64_t k_in_cur, int64_t tot_target, int64_t tot_cur,
                         int64_t total_weight);

// Folds every community into a super-node standing at its smallest member;
// the weight inside a community becomes the super-node's self-loop. W and
// the modularity of the partition are unchanged.
struct Folded {
  WeightedAdj adj;
  std::vector<std::vector<int32_t>> origins;  // base nodes of each super-node
  bool merged = false;                        // some community had 2+ members
};
Folded foldWeighted(const WeightedAdj& adj, const std::vector<int32_t>& comm_of,
                    const std::vector<std::vector<int32_t>>& origins);

// Multi-level Louvain (at most 10 levels of at most 100 passes), local moves
// sequential, or spread over `parallel` workers once a level has 64 nodes.
// Communities come in no defined order, members ascending; each member is a
// node of adj. With W = 0 every node is a community of its own, ascending.
std::vector<std::vector<int32_t>> partitionLouvain(const WeightedAdj& adj, int64_t parallel);
inline std::vector<std::vector<int32_t>> simplifiedLouvain(const WeightedAdj& adj) {
  return partitionLouvain(adj, 1);
}

// The state of the local moves of one level.
struct LocalMoves {
  const WeightedAdj* adj = nullptr;
  int64_t total_weight = 0;
  std::vector<int32_t> comm_of;
  std::vector<int64_t> degree;  // k(u)
  std::vector<int64_t> tot;     // per community number

  // Every node in a community of its own (number = node).
  void Reset(const WeightedAdj& a, int64_t w);
};
// One pass in ascending node order, each move applied at once; true when a
// node moved.
bool sequentialLocalMoves(LocalMoves& s);
// One pass whose proposals are computed by up to `parallel` workers against
// the assignment at the start of the pass and then applied in node order.
bool parallelLocalMoves(LocalMoves& s, int64_t parallel);

// The nodes of `members` (ascending) with only the links among them; member
// i becomes node i.
WeightedAdj subgraphWeightedAdj(const WeightedAdj& adj, const std::vector<int32_t>& members);

// The community of the outside node most strongly linked to `members` (all
// of community `self`): the node with the largest total weight to them;
// -1 when none is linked. Nodes of a negative community are not looked at.
// acc holds a zero per node and does again on return.
int32_t strongestOutsideCommunity(const WeightedAdj& adj, const std::vector<int32_t>& members,
                                  const std::vector<int32_t>& community, int32_t self, std::vector<int64_t>& acc);

// Reduces communities to at most cap: the first smallest one joins the
// community of the outside node most strongly linked to it (else the first
// other community), its members appended; ids are rewritten "c0", "c1", ...
std::vector<Community> shrinkCommunities(const WeightedGraph& g, std::vector<Community> communities, size_t cap);

// Union-find with path compression and union by rank; on equal ranks the
// root of the first argument stays the root.
class unionFind {
 public:
  explicit unionFind(size_t n) : parent_(n, -1), rank_(n, 0) {}
  void Add(int32_t x);
  int32_t Find(int32_t x);
  void Union(int32_t a, int32_t b);
  // Groups of the added nodes, ascending by root number, each ascending.
  std::vector<std::vector<int32_t>> Components();

 private:
  std::vector<int32_t> parent_;  // -1: not added
  std::vector<int32_t> rank_;
};

// The smallest id of a non-empty list in byte order.
const std::string& minMember(const std::vector<std::string>& ids);

}  // namespace vantri::brennic::analysis
