// The weighted-graph toolkit shared by community detection, the partitioner
// and label propagation: the undirected weighted adjacency, modularity, the
// gain of a move, local moves, folding and multi-level Louvain.
//
// Nodes are numbered so that ascending number is ascending id (byte order);
// "the node with the smallest id" is the smallest number. Weights and
// community totals are kept as integers, so sums are exact; the modularity
// and the gains are computed from them in double precision.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/graph/compact.h"

namespace vantri::brennic::analysis {

// Undirected weighted graph on nodes 0..n-1, symmetric. Each neighbour list
// is ascending and holds no self-loop; self-loop weights sit in `self`.
// Folded levels of the Louvain method are of this kind. A weight is at most
// the number of edges, which the compact form keeps below 2^32.
struct WeightedAdj {
  std::vector<int64_t> offsets{0};  // n + 1 entries
  std::vector<int32_t> nbrs;
  std::vector<uint32_t> weights;
  std::vector<int64_t> self;

  size_t size() const { return self.size(); }
  std::span<const int32_t> Neighbours(int32_t u) const {
    return {nbrs.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u])};
  }
  std::span<const uint32_t> Weights(int32_t u) const {
    return {weights.data() + offsets[u], static_cast<size_t>(offsets[u + 1] - offsets[u])};
  }
  int64_t Self(int32_t u) const { return self[u]; }
  // f(v, w) for every neighbour, ascending.
  template <class F>
  void ForEach(int32_t u, F&& f) const {
    for (int64_t k = offsets[u]; k < offsets[u + 1]; ++k) f(nbrs[k], int64_t{weights[k]});
  }
  // w(u,v); 0 without a link.
  int64_t Weight(int32_t u, int32_t v) const;
};

// The listed nodes of a compact graph read as an undirected weighted graph
// in place: every edge between two different listed nodes is a link of
// weight 1 whatever its direction, so n parallel edges are n links of one
// neighbour, met one after the other; every reader adds them up. With
// `members` (ascending, closed under links: a component) the view holds
// only those nodes, member i as node i; `local` maps a node to its member
// position.
struct CompactAdj {
  const graph::CompactGraph* g = nullptr;
  const std::vector<int32_t>* members = nullptr;
  const std::vector<int32_t>* local = nullptr;

  size_t size() const { return members ? members->size() : g->listed; }
  int64_t Self(int32_t) const { return 0; }
  // f(v, 1) for every link of u, v ascending.
  template <class F>
  void ForEach(int32_t u, F&& f) const {
    const int32_t x = members ? (*members)[u] : u;
    const int32_t limit = static_cast<int32_t>(g->listed);
    const uint32_t out_at = g->out_start[x], in_at = g->in_start[x];
    const uint32_t out_end = g->out_start[x + 1], in_end = g->in_start[x + 1];
    uint32_t i = out_at, j = in_at;
    for (;;) {
      // Every edge is one unmarked arc at each end; arcs to ends that are
      // not listed come last in a row.
      while (i < out_end && g->OutBack(i)) ++i;
      while (j < in_end && g->InBack(j)) ++j;
      int32_t a = i < out_end ? g->out[i] : limit, b = j < in_end ? g->in[j] : limit;
      int32_t v;
      if (a <= b) {
        v = a;
        ++i;
      } else {
        v = b;
        ++j;
      }
      if (v >= limit) break;
      f(local ? (*local)[v] : v, int64_t{1});
    }
  }
  // The number of links between u and v.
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

// The ids of a compact graph's listed nodes, ascending, as a list.
class IdList {
 public:
  explicit IdList(const graph::CompactGraph* g = nullptr) : g_(g) {}
  size_t size() const { return g_ ? g_->listed : 0; }
  std::string_view operator[](size_t u) const { return g_->ID(static_cast<int32_t>(u)); }
  friend bool operator==(const IdList& a, const std::vector<std::string>& b);
  friend std::ostream& operator<<(std::ostream& os, const IdList& ids);

 private:
  const graph::CompactGraph* g_;
};

// The listed nodes as a weighted graph: ids ascending (duplicates merged),
// each edge between two different listed nodes adds 1 to w(source,target)
// and w(target,source); direction, type and properties play no part. Edges
// with an end that is not listed are left out.
struct WeightedGraph {
  std::shared_ptr<const graph::CompactGraph> graph;
  CompactAdj adj;
  IdList ids;

  // The number of a listed node; -1 for any other id.
  int32_t Find(std::string_view id) const {
    int32_t u = graph->Find(id);
    return u >= 0 && static_cast<uint32_t>(u) < graph->listed ? u : -1;
  }
};
WeightedGraph buildWeightedAdj(std::shared_ptr<const graph::CompactGraph> g);
WeightedGraph buildWeightedAdj(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges);

// W: every unordered pair once plus every self-loop once.
template <class Adj>
int64_t totalWeight(const Adj& adj) {
  int64_t w = 0;
  for (size_t u = 0; u < adj.size(); ++u) {
    const auto x = static_cast<int32_t>(u);
    w += adj.Self(x);
    adj.ForEach(x, [&](int32_t v, int64_t wt) {
      if (v > x) w += wt;
    });
  }
  return w;
}

// k(u): the weights to other nodes plus twice the self-loop.
template <class Adj>
int64_t weightedDegree(int32_t u, const Adj& adj) {
  if (u < 0 || static_cast<size_t>(u) >= adj.size()) return 0;
  int64_t k = 2 * adj.Self(u);
  adj.ForEach(u, [&](int32_t, int64_t w) { k += w; });
  return k;
}

namespace detail {

// The modularity with W already known.
template <class Adj>
double Modularity(const Adj& adj, const std::vector<int32_t>& comm_of, int64_t total) {
  if (total == 0) return 0;
  int32_t communities = 0;
  for (int32_t c : comm_of) communities = std::max(communities, c + 1);
  std::vector<int64_t> tot(communities, 0), in(communities, 0);
  std::vector<bool> used(communities, false);
  for (size_t u = 0; u < adj.size() && u < comm_of.size(); ++u) {
    const auto x = static_cast<int32_t>(u);
    int32_t c = comm_of[u];
    if (c < 0) continue;
    used[c] = true;
    int64_t k = 2 * adj.Self(x);
    in[c] += adj.Self(x);
    adj.ForEach(x, [&](int32_t v, int64_t w) {
      k += w;
      if (v > x && comm_of[v] == c) in[c] += w;
    });
    tot[c] += k;
  }
  double w = static_cast<double>(total), two_w = w + w, q = 0;
  for (int32_t c = 0; c < communities; ++c) {
    if (!used[c]) continue;
    double share = static_cast<double>(tot[c]) / two_w;
    q += static_cast<double>(in[c]) / w - share * share;
  }
  return q;
}

}  // namespace detail

// Q = sum over communities of in(c)/W - (tot(c)/2W)^2; 0 when W is 0.
// comm_of holds a community number per node; a negative one leaves the
// node out.
template <class Adj>
double computeWeightedModularity(const Adj& adj, const std::vector<int32_t>& comm_of) {
  return detail::Modularity(adj, comm_of, totalWeight(adj));
}

// The modularity of a list of communities (a node listed twice takes the
// later one; ids that are no node contribute nothing).
double modularityOf(const WeightedGraph& g, const std::vector<Community>& communities);
// The change of modularity when a node of degree ku, linked with weight
// k_in_target to the target community and k_in_cur to its own (its
// self-loop in neither), moves from its community (total tot_cur, itself
// included) into the target (total tot_target).
double modularityNetGain(int64_t ku, int64_t k_in_target, int64_t k_in_cur, int64_t tot_target, int64_t tot_cur,
                         int64_t total_weight);

// Folds every community into a super-node standing at its smallest member,
// super-nodes numbered in that order; the weight inside a community becomes
// the super-node's self-loop. W and the modularity of the partition are
// unchanged. super_of receives the super-node of every community number.
template <class Adj>
WeightedAdj foldCommunities(const Adj& adj, const std::vector<int32_t>& comm_of, std::vector<int32_t>& super_of,
                            bool& merged) {
  const size_t n = adj.size();
  int32_t communities = 0;
  for (int32_t c : comm_of) communities = std::max(communities, c + 1);
  super_of.assign(communities, -1);
  int32_t next = 0;
  for (size_t u = 0; u < n; ++u)
    if (super_of[comm_of[u]] < 0) super_of[comm_of[u]] = next++;
  // Members of every super-node, ascending.
  std::vector<int32_t> start(static_cast<size_t>(next) + 1, 0), members(n);
  for (size_t u = 0; u < n; ++u) ++start[super_of[comm_of[u]] + 1];
  merged = false;
  for (int32_t r = 0; r < next; ++r) {
    merged = merged || start[r + 1] >= 2;
    start[r + 1] += start[r];
  }
  {
    std::vector<int32_t> at(start.begin(), start.end() - 1);
    for (size_t u = 0; u < n; ++u) members[at[super_of[comm_of[u]]]++] = static_cast<int32_t>(u);
  }
  WeightedAdj out;
  out.self.assign(static_cast<size_t>(next), 0);
  out.offsets.assign(static_cast<size_t>(next) + 1, 0);
  std::vector<int64_t> acc(static_cast<size_t>(next), 0);
  std::vector<int32_t> touched;
  // Two rounds over the links: the length of every row, then its entries,
  // so that the rows take no more room than they need.
  for (int fill = 0; fill < 2; ++fill) {
    if (fill == 1) {
      for (int32_t r = 0; r < next; ++r) out.offsets[r + 1] += out.offsets[r];
      out.nbrs.resize(static_cast<size_t>(out.offsets[next]));
      out.weights.resize(out.nbrs.size());
    }
    for (int32_t r = 0; r < next; ++r) {
      for (int32_t k = start[r]; k < start[r + 1]; ++k) {
        const int32_t u = members[k];
        if (fill == 0) out.self[r] += adj.Self(u);
        adj.ForEach(u, [&](int32_t v, int64_t w) {
          int32_t rv = super_of[comm_of[v]];
          if (rv == r) {
            if (v > u && fill == 0) out.self[r] += w;
            return;
          }
          if (acc[rv] == 0) touched.push_back(rv);
          acc[rv] += w;
        });
      }
      if (fill == 0) {
        out.offsets[r + 1] = static_cast<int64_t>(touched.size());
        for (int32_t rv : touched) acc[rv] = 0;
      } else {
        std::sort(touched.begin(), touched.end());
        int64_t at = out.offsets[r];
        for (int32_t rv : touched) {
          out.nbrs[at] = rv;
          out.weights[at++] = static_cast<uint32_t>(acc[rv]);
          acc[rv] = 0;
        }
      }
      touched.clear();
    }
  }
  return out;
}

// foldCommunities with the base nodes of every super-node: the origins of
// its members concatenated in ascending member order.
struct Folded {
  WeightedAdj adj;
  std::vector<std::vector<int32_t>> origins;  // base nodes of each super-node
  bool merged = false;                        // some community had 2+ members
};
Folded foldWeighted(const WeightedAdj& adj, const std::vector<int32_t>& comm_of,
                    const std::vector<std::vector<int32_t>>& origins);

// The state of the local moves of one level.
template <class Adj>
struct LocalMovesOf {
  const Adj* adj = nullptr;
  int64_t total_weight = 0;
  std::vector<int32_t> comm_of;
  std::vector<int64_t> degree;  // k(u)
  std::vector<int64_t> tot;     // per community number

  // Every node in a community of its own (number = node).
  void Reset(const Adj& a, int64_t w) {
    adj = &a;
    total_weight = w;
    comm_of.resize(a.size());
    std::iota(comm_of.begin(), comm_of.end(), 0);
    degree.resize(a.size());
    for (size_t u = 0; u < a.size(); ++u) degree[u] = weightedDegree(static_cast<int32_t>(u), a);
    tot = degree;
  }
};
using LocalMoves = LocalMovesOf<WeightedAdj>;

namespace detail {

struct Proposal {
  int32_t target = 0;
  double gain = 0;
};

// The best move of u against the current assignment: the first neighbour
// community (neighbours ascending) whose gain beats every earlier one and 0.
// acc is zero on entry and on return; links is room for u's links.
template <class Adj>
Proposal Evaluate(const LocalMovesOf<Adj>& s, int32_t u, std::vector<int64_t>& acc,
                  std::vector<std::pair<int32_t, int64_t>>& links) {
  const int32_t cur = s.comm_of[u];
  links.clear();
  s.adj->ForEach(u, [&](int32_t v, int64_t w) {
    links.push_back({v, w});
    acc[s.comm_of[v]] += w;
  });
  const int64_t k_in_cur = acc[cur];
  Proposal best{cur, 0};
  for (auto [v, w] : links) {
    int32_t t = s.comm_of[v];
    if (t == cur) continue;
    double g = modularityNetGain(s.degree[u], acc[t], k_in_cur, s.tot[t], s.tot[cur], s.total_weight);
    if (g > best.gain) best = {t, g};
  }
  for (auto [v, w] : links) acc[s.comm_of[v]] = 0;
  return best;
}

// The gain of moving u into `target` under the current assignment, as
// Evaluate weighs it.
template <class Adj>
double GainNow(const LocalMovesOf<Adj>& s, int32_t u, int32_t target) {
  const int32_t cur = s.comm_of[u];
  int64_t k_in_cur = 0, k_in_target = 0;
  s.adj->ForEach(u, [&](int32_t v, int64_t w) {
    const int32_t c = s.comm_of[v];
    if (c == cur) k_in_cur += w;
    if (c == target) k_in_target += w;
  });
  return modularityNetGain(s.degree[u], k_in_target, k_in_cur, s.tot[target], s.tot[cur], s.total_weight);
}

template <class Adj>
void Move(LocalMovesOf<Adj>& s, int32_t u, int32_t target) {
  s.tot[s.comm_of[u]] -= s.degree[u];
  s.tot[target] += s.degree[u];
  s.comm_of[u] = target;
}

// Runs chunk(p) for p in [0, chunks) on up to `threads` threads (fewer when
// the machine runs fewer, or no thread can be had) and waits for them.
void RunChunks(size_t chunks, size_t threads, const std::function<void(size_t)>& chunk);

}  // namespace detail

// One pass in ascending node order, each move applied at once; true when a
// node moved.
template <class Adj>
bool sequentialLocalMoves(LocalMovesOf<Adj>& s) {
  const size_t n = s.adj->size();
  std::vector<int64_t> acc(n, 0);
  std::vector<std::pair<int32_t, int64_t>> links;
  bool moved = false;
  for (size_t u = 0; u < n; ++u) {
    detail::Proposal p = detail::Evaluate(s, static_cast<int32_t>(u), acc, links);
    if (p.gain > 0) {
      detail::Move(s, static_cast<int32_t>(u), p.target);
      moved = true;
    }
  }
  return moved;
}

inline constexpr size_t kParallelMinNodes = 64;
// Below this many nodes a level's chunks are evaluated one after the other
// on the calling thread: starting threads would cost more than they save.
inline constexpr size_t kThreadMinNodes = 8192;
// Every chunk clears a counter per node, so a pass is cut into no more than
// this many chunks whatever the worker count asked for.
inline constexpr size_t kMaxPassChunks = 64;

namespace detail {

// The number of chunks asked of a pass over n nodes (n > 0) with
// `parallel` workers (2 or more).
inline size_t PassChunks(size_t n, int64_t parallel) {
  return std::min<size_t>({static_cast<size_t>(parallel), n, kMaxPassChunks});
}

}  // namespace detail

// One pass whose proposals are computed by up to `parallel` workers against
// the assignment at the start of the pass and then applied in node order,
// each only while it still gains against the assignment at that point.
template <class Adj>
bool parallelLocalMoves(LocalMovesOf<Adj>& s, int64_t parallel) {
  const size_t n = s.adj->size();
  if (n == 0) return false;
  if (parallel < 2 || n < kParallelMinNodes) return sequentialLocalMoves(s);
  // Every proposal is computed against the assignment at the start of the
  // pass, so how the nodes are split over threads does not change the
  // outcome.
  std::vector<detail::Proposal> proposals(n);
  size_t chunks = detail::PassChunks(n, parallel);
  size_t chunk = (n + chunks - 1) / chunks;
  chunks = (n + chunk - 1) / chunk;
  detail::RunChunks(chunks, n >= kThreadMinNodes ? chunks : 1, [&](size_t p) {
    std::vector<int64_t> acc(n, 0);
    std::vector<std::pair<int32_t, int64_t>> links;
    size_t end = std::min((p + 1) * chunk, n);
    for (size_t u = p * chunk; u < end; ++u)
      proposals[u] = detail::Evaluate(s, static_cast<int32_t>(u), acc, links);
  });
  // Moves proposed together against the start of the pass can undo each
  // other (two neighbours swapping communities): each proposal is checked
  // again against the assignment as it is now and applied only while it
  // still gains, so the result keeps the quality of sequential moves.
  bool moved = false;
  for (size_t u = 0; u < n; ++u) {
    const detail::Proposal& p = proposals[u];
    if (p.gain <= 0 || p.target == s.comm_of[u]) continue;
    if (detail::GainNow(s, static_cast<int32_t>(u), p.target) <= 0) continue;
    detail::Move(s, static_cast<int32_t>(u), p.target);
    moved = true;
  }
  return moved;
}

namespace detail {

inline constexpr int kMaxLevels = 10;
inline constexpr int kMaxPasses = 100;

// One level of the Louvain method on `level`: passes of local moves; the
// partition becomes the best one (best: community of every base node) when
// its modularity beats best_q. True when the level folded into a smaller
// graph `next`, with base_at updated to the super-node of every base node.
template <class Adj>
bool LouvainLevel(const Adj& level, int64_t total, int64_t parallel, std::vector<int32_t>& base_at,
                  std::vector<int32_t>& best, double& best_q, WeightedAdj& next) {
  LocalMovesOf<Adj> s;
  s.Reset(level, total);
  // Folding keeps W: every level's modularity is taken with the same one.
  double q = Modularity(level, s.comm_of, total);
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    double prev_q = q;
    bool moved = parallelLocalMoves(s, parallel);
    if (!moved) break;
    q = Modularity(level, s.comm_of, total);
    if (prev_q >= q) break;
  }
  if (q > best_q)
    for (size_t b = 0; b < base_at.size(); ++b) best[b] = s.comm_of[base_at[b]];
  if (level.size() < 2) return false;
  std::vector<int32_t> comm_of = std::move(s.comm_of), super_of;
  s = {};
  bool merged = false;
  WeightedAdj folded = foldCommunities(level, comm_of, super_of, merged);
  if (!merged || folded.size() >= level.size()) return false;
  best_q = std::max(best_q, q);
  for (auto& at : base_at) at = super_of[comm_of[at]];
  next = std::move(folded);
  return true;
}

// Groups of nodes by community number ascending, members ascending; empty
// numbers left out.
std::vector<std::vector<int32_t>> GroupsOf(const std::vector<int32_t>& comm_of);

}  // namespace detail

// Multi-level Louvain (at most 10 levels of at most 100 passes), local moves
// sequential, or spread over `parallel` workers once a level has 64 nodes.
// Communities come in no defined order, members ascending; each member is a
// node of adj. With W = 0 every node is a community of its own, ascending.
template <class Adj>
std::vector<std::vector<int32_t>> partitionLouvain(const Adj& adj, int64_t parallel) {
  const size_t n = adj.size();
  std::vector<int32_t> best(n);
  std::iota(best.begin(), best.end(), 0);
  int64_t total = totalWeight(adj);
  if (total == 0) return detail::GroupsOf(best);
  std::vector<int32_t> base_at = best;
  double best_q = computeWeightedModularity(adj, best);
  WeightedAdj current, next;
  bool more = detail::LouvainLevel(adj, total, parallel, base_at, best, best_q, current);
  for (int lvl = 1; more && lvl < detail::kMaxLevels; ++lvl) {
    more = detail::LouvainLevel(current, total, parallel, base_at, best, best_q, next);
    if (more) current = std::move(next);
  }
  return detail::GroupsOf(best);
}
template <class Adj>
std::vector<std::vector<int32_t>> simplifiedLouvain(const Adj& adj) {
  return partitionLouvain(adj, 1);
}

// The community of the outside node most strongly linked to `members` (all
// of community `self`): the node with the largest total weight to them;
// -1 when none is linked. Nodes of a negative community are not looked at.
// acc holds a zero per node and does again on return.
template <class Adj>
int32_t strongestOutsideCommunity(const Adj& adj, const std::vector<int32_t>& members,
                                  const std::vector<int32_t>& community, int32_t self, std::vector<int64_t>& acc) {
  std::vector<int32_t> touched;
  for (int32_t u : members) {
    adj.ForEach(u, [&](int32_t v, int64_t w) {
      int32_t other = community[v];
      if (other == self || other < 0) return;
      if (acc[v] == 0) touched.push_back(v);
      acc[v] += w;
    });
  }
  int64_t best = 0;
  int32_t target = -1;
  for (int32_t v : touched) {
    if (acc[v] > best) {
      best = acc[v];
      target = community[v];
    }
    acc[v] = 0;
  }
  return target;
}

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
