/*
 * Holds the parts of the weighted-graph toolkit that need no template: building adjacencies,
 * modularity of a community list, the gain of a move, running chunks on threads, shrinking a
 * partition and union-find. A compact graph is wrapped in place by buildWeightedAdj, while
 * BuildAdj makes a stand-alone adjacency from links. Nodes and communities are dense numbers used
 * directly as vector indexes; ids are looked up only where Community lists come in.
 */
#include "products/brennic/analysis/weighted.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <atomic>
#include <system_error>
#include <thread>

namespace vantri::brennic::analysis {

// Binary search, so it relies on each row being strictly ascending. The self-loop is answered
// first because it is not stored in the row.
int64_t WeightedAdj::Weight(int32_t u, int32_t v) const {
  if (u == v) return self[u];
  auto nb = Neighbours(u);
  auto it = std::lower_bound(nb.begin(), nb.end(), v);
  if (it == nb.end() || *it != v) return 0;
  return weights[offsets[u] + (it - nb.begin())];
}

// Distributes the links into rows by source with a counting sort, then sorts each row and adds up
// equal neighbours. Links 0-1 of weight 2 and 3, each given in both directions, leave row 0 as the
// single entry (1, 5). A non-empty self needs n entries, since its length is the size of the
// graph.
WeightedAdj BuildAdj(size_t n, std::vector<WeightedLink> links, std::vector<int64_t> self) {
  WeightedAdj a;
  a.self = self.empty() ? std::vector<int64_t>(n, 0) : std::move(self);
  std::vector<int64_t> start(n + 1, 0);
  // Counted one slot further on, so that the running sum turns start[u] into the beginning of row
  // u.
  for (const auto& l : links) ++start[l.u + 1];
  for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::pair<int32_t, int64_t>> rows(links.size());
  {
    // A moving copy of the row starts; start itself must stay intact to delimit the rows below.
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (const auto& l : links) rows[fill[l.u]++] = {l.v, l.w};
  }
  links = {};
  a.offsets.assign(n + 1, 0);
  a.nbrs.reserve(rows.size());
  a.weights.reserve(rows.size());
  for (size_t u = 0; u < n; ++u) {
    auto first = rows.begin() + start[u], last = rows.begin() + start[u + 1];
    std::sort(first, last, [](const auto& x, const auto& y) { return x.first < y.first; });
    for (auto it = first; it != last; ++it) {
      // The size test makes sure the last neighbour belongs to this row. If rows 0 and 1 both hold
      // just node 2, row 1 would otherwise add its weight to row 0.
      if (!a.nbrs.empty() && static_cast<int64_t>(a.nbrs.size()) > a.offsets[u] && a.nbrs.back() == it->first) {
        a.weights.back() += static_cast<uint32_t>(it->second);
      } else {
        a.nbrs.push_back(it->first);
        a.weights.push_back(static_cast<uint32_t>(it->second));
      }
    }
    a.offsets[u + 1] = static_cast<int64_t>(a.nbrs.size());
  }
  return a;
}

// Counts parallel edges one by one, walking the whole row of u; 0 when there is no link.
int64_t CompactAdj::Weight(int32_t u, int32_t v) const {
  int64_t w = 0;
  ForEach(u, [&](int32_t x, int64_t) { w += x == v ? 1 : 0; });
  return w;
}

bool operator==(const IdList& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::ostream& operator<<(std::ostream& os, const IdList& ids) {
  os << "{";
  for (size_t i = 0; i < ids.size(); ++i) os << (i ? ", \"" : "\"") << ids[i] << "\"";
  return os << "}";
}

// The raw pointers are taken before g is moved from, and w.graph then keeps the graph alive for
// them. They point at the graph and not into w, so w can be copied or moved.
WeightedGraph buildWeightedAdj(std::shared_ptr<const graph::CompactGraph> g) {
  WeightedGraph w;
  w.adj.g = g.get();
  w.ids = IdList(g.get());
  w.graph = std::move(g);
  return w;
}

WeightedGraph buildWeightedAdj(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  return buildWeightedAdj(graph::BuildCompactGraph(nodes, edges));
}

// A community's number is its position in the list, not its ID. Nodes in no community keep -1 and
// are left out of the sum, though their links still count in the total weight.
double modularityOf(const WeightedGraph& g, const std::vector<Community>& communities) {
  std::vector<int32_t> comm_of(g.ids.size(), -1);
  for (size_t i = 0; i < communities.size(); ++i)
    for (const auto& m : communities[i].Members)
      if (int32_t u = g.Find(m); u >= 0) comm_of[u] = static_cast<int32_t>(i);
  return computeWeightedModularity(g.adj, comm_of);
}

// Joining is weighed against leaving, with the node's own degree taken out of its old community
// first. For two nodes joined by one edge, W = 1 and the other values are 1 except k_in_cur = 0:
// joining gives 1 - 1/2, leaving costs 0, so the gain is 0.5. total_weight must not be 0.
double modularityNetGain(int64_t ku, int64_t k_in_target, int64_t k_in_cur, int64_t tot_target, int64_t tot_cur,
                         int64_t total_weight) {
  double w = static_cast<double>(total_weight), k = static_cast<double>(ku);
  double d = (w + w) * w;
  double join_gain = static_cast<double>(k_in_target) / w - static_cast<double>(tot_target) * k / d;
  double leave_loss = static_cast<double>(k_in_cur) / w - k * (static_cast<double>(tot_cur) - k) / d;
  return join_gain - leave_loss;
}

Folded foldWeighted(const WeightedAdj& adj, const std::vector<int32_t>& comm_of,
                    const std::vector<std::vector<int32_t>>& origins) {
  Folded f;
  std::vector<int32_t> super_of;
  f.adj = foldCommunities(adj, comm_of, super_of, f.merged);
  f.origins.resize(f.adj.size());
  for (size_t u = 0; u < adj.size(); ++u) {
    // super_of is indexed by community number, hence the double lookup. Walking u upwards keeps
    // the origins in member order.
    auto& o = f.origins[super_of[comm_of[u]]];
    o.insert(o.end(), origins[u].begin(), origins[u].end());
  }
  return f;
}

namespace detail {

void RunChunks(size_t chunks, size_t threads, const std::function<void(size_t)>& chunk) {
  // hardware_concurrency may return 0 when unknown; the outer max still leaves the calling thread.
  threads = std::max<size_t>(1, std::min<size_t>({threads, chunks, std::thread::hardware_concurrency()}));
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The atomic counter hands out every index once, so a thread that finishes early takes more
    // chunks. chunk must bear being called for different indexes at the same time.
    for (size_t p; (p = next.fetch_add(1)) < chunks;) chunk(p);
  };
  std::vector<std::thread> workers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others and this one share the work
    }
  }
  work();
  // The workers use next and chunk by reference, so they must end before this returns.
  for (auto& t : workers) t.join();
}

// Numbers must not be negative. For {2, 0, 2} the groups are {1} and {0, 2}: number 1 is unused
// and dropped, so a group's position is not its community number.
std::vector<std::vector<int32_t>> GroupsOf(const std::vector<int32_t>& comm_of) {
  int32_t communities = 0;
  for (int32_t c : comm_of) communities = std::max(communities, c + 1);
  std::vector<int32_t> size(communities, 0);
  for (int32_t c : comm_of) ++size[c];
  std::vector<std::vector<int32_t>> groups(communities);
  for (int32_t c = 0; c < communities; ++c) groups[c].reserve(size[c]);
  for (size_t u = 0; u < comm_of.size(); ++u) groups[comm_of[u]].push_back(static_cast<int32_t>(u));
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  return groups;
}

}  // namespace detail

std::vector<Community> shrinkCommunities(const WeightedGraph& g, std::vector<Community> communities, size_t cap) {
  // A list already within the cap comes back as it is, ids included.
  if (communities.size() <= cap) return communities;
  const size_t m = communities.size();
  std::vector<int32_t> owner(g.ids.size(), -1);
  std::vector<std::vector<int32_t>> nodes(m);
  std::set<int32_t> alive;
  std::set<std::pair<int64_t, int32_t>> by_size;  // (size, position): the victim is the first
  for (size_t i = 0; i < m; ++i) {
    for (const auto& id : communities[i].Members) {
      int32_t u = g.Find(id);
      // Ids the graph does not know have no links to weigh, but they still move along with
      // Members.
      if (u < 0) continue;
      owner[u] = static_cast<int32_t>(i);
      nodes[i].push_back(u);
    }
    alive.insert(static_cast<int32_t>(i));
    by_size.insert({communities[i].Size, static_cast<int32_t>(i)});
  }
  std::vector<int64_t> acc(g.ids.size(), 0);
  while (alive.size() > cap) {
    int32_t victim = by_size.begin()->second;
    int32_t target = strongestOutsideCommunity(g.adj, nodes[victim], owner, victim, acc);
    if (target < 0) {
      // Nothing outside is linked to the victim: it joins the lowest position still alive, other
      // than itself.
      auto it = alive.begin();
      if (*it == victim) ++it;
      target = *it;
    }
    auto& to = communities[target];
    auto& from = communities[victim];
    to.Members.insert(to.Members.end(), from.Members.begin(), from.Members.end());
    // The set is keyed by size, so both entries must be erased before Size changes; afterwards the
    // old key could no longer be formed.
    by_size.erase({to.Size, target});
    by_size.erase({from.Size, victim});
    to.Size += from.Size;
    by_size.insert({to.Size, target});
    // Later rounds read owner, so the moved nodes must already count as the target's.
    for (int32_t u : nodes[victim]) owner[u] = target;
    nodes[target].insert(nodes[target].end(), nodes[victim].begin(), nodes[victim].end());
    nodes[victim].clear();
    alive.erase(victim);
  }
  std::vector<Community> out;
  out.reserve(alive.size());
  // Survivors keep their original order and are renumbered without gaps: if position 1 of three
  // was absorbed, positions 0 and 2 become c0 and c1.
  for (int32_t i : alive) {
    out.push_back(std::move(communities[i]));
    out.back().ID = "c" + std::to_string(out.size() - 1);
  }
  return out;
}

void unionFind::Add(int32_t x) {
  // Adding a node again leaves its set untouched.
  if (parent_[x] < 0) parent_[x] = x;
}

// x must have been added, since the -1 of an unknown node would be used as an index. The second
// walk points every node on the way directly at the root.
int32_t unionFind::Find(int32_t x) {
  int32_t root = x;
  while (parent_[root] != root) root = parent_[root];
  while (parent_[x] != root) {
    int32_t next = parent_[x];
    parent_[x] = root;
    x = next;
  }
  return root;
}

void unionFind::Union(int32_t a, int32_t b) {
  int32_t ra = Find(a), rb = Find(b);
  if (ra == rb) return;
  if (rank_[ra] < rank_[rb]) {
    parent_[ra] = rb;
  } else {
    parent_[rb] = ra;
    // Only joining two trees of equal rank can make the result deeper.
    if (rank_[ra] == rank_[rb]) ++rank_[ra];
  }
}

std::vector<std::vector<int32_t>> unionFind::Components() {
  std::vector<int32_t> slot(parent_.size(), -1);
  std::vector<std::vector<int32_t>> groups;
  // Roots ascending, members ascending: walk the nodes in order and place
  // each under its root, then order the groups by root.
  std::vector<int32_t> roots;
  for (size_t x = 0; x < parent_.size(); ++x) {
    if (parent_[x] < 0) continue;
    int32_t r = Find(static_cast<int32_t>(x));
    if (slot[r] < 0) {
      slot[r] = static_cast<int32_t>(groups.size());
      groups.emplace_back();
      roots.push_back(r);
    }
    groups[slot[r]].push_back(static_cast<int32_t>(x));
  }
  // Groups were opened in order of their smallest member, which need not be the root. With 0, 1
  // and 3 added and Union(3, 0), the walk opens {0, 3} before {1}, but the roots 3 and 1 put {1}
  // first.
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return roots[a] < roots[b]; });
  std::vector<std::vector<int32_t>> out;
  out.reserve(groups.size());
  for (size_t i : order) out.push_back(std::move(groups[i]));
  return out;
}

// ids must not be empty. The reference points into ids and lasts no longer than that element.
const std::string& minMember(const std::vector<std::string>& ids) {
  return *std::min_element(ids.begin(), ids.end());
}

}  // namespace vantri::brennic::analysis
