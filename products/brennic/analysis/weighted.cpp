#include "products/brennic/analysis/weighted.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>

namespace vantri::brennic::analysis {

int64_t WeightedAdj::Weight(int32_t u, int32_t v) const {
  if (u == v) return self[u];
  auto nb = Neighbours(u);
  auto it = std::lower_bound(nb.begin(), nb.end(), v);
  if (it == nb.end() || *it != v) return 0;
  return weights[offsets[u] + (it - nb.begin())];
}

WeightedAdj BuildAdj(size_t n, std::vector<WeightedLink> links, std::vector<int64_t> self) {
  WeightedAdj a;
  a.self = self.empty() ? std::vector<int64_t>(n, 0) : std::move(self);
  std::vector<int64_t> start(n + 1, 0);
  for (const auto& l : links) ++start[l.u + 1];
  for (size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<std::pair<int32_t, int64_t>> rows(links.size());
  {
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
      if (!a.nbrs.empty() && static_cast<int64_t>(a.nbrs.size()) > a.offsets[u] && a.nbrs.back() == it->first) {
        a.weights.back() += it->second;
      } else {
        a.nbrs.push_back(it->first);
        a.weights.push_back(it->second);
      }
    }
    a.offsets[u + 1] = static_cast<int64_t>(a.nbrs.size());
  }
  return a;
}

WeightedGraph buildWeightedAdj(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  WeightedGraph g;
  g.ids.reserve(nodes.size());
  for (const auto& n : nodes) g.ids.push_back(n.ID);
  std::sort(g.ids.begin(), g.ids.end());
  g.ids.erase(std::unique(g.ids.begin(), g.ids.end()), g.ids.end());
  g.index.reserve(g.ids.size());
  for (size_t i = 0; i < g.ids.size(); ++i) g.index.emplace(g.ids[i], static_cast<int32_t>(i));
  std::vector<WeightedLink> links;
  links.reserve(edges.size() * 2);
  for (const auto& e : edges) {
    if (e.SourceID == e.TargetID) continue;
    int32_t s = g.Find(e.SourceID), t = g.Find(e.TargetID);
    if (s < 0 || t < 0) continue;
    links.push_back({s, t, 1});
    links.push_back({t, s, 1});
  }
  g.adj = BuildAdj(g.ids.size(), std::move(links));
  return g;
}

int64_t totalWeight(const WeightedAdj& adj) {
  int64_t w = 0;
  for (size_t u = 0; u < adj.size(); ++u) {
    w += adj.self[u];
    auto nb = adj.Neighbours(static_cast<int32_t>(u));
    auto wt = adj.Weights(static_cast<int32_t>(u));
    for (size_t i = 0; i < nb.size(); ++i)
      if (nb[i] > static_cast<int32_t>(u)) w += wt[i];
  }
  return w;
}

int64_t weightedDegree(int32_t u, const WeightedAdj& adj) {
  if (u < 0 || static_cast<size_t>(u) >= adj.size()) return 0;
  int64_t k = 2 * adj.self[u];
  for (int64_t w : adj.Weights(u)) k += w;
  return k;
}

double computeWeightedModularity(const WeightedAdj& adj, const std::vector<int32_t>& comm_of) {
  int64_t total = totalWeight(adj);
  if (total == 0) return 0;
  int32_t communities = 0;
  for (int32_t c : comm_of) communities = std::max(communities, c + 1);
  std::vector<int64_t> tot(communities, 0), in(communities, 0);
  std::vector<bool> used(communities, false);
  for (size_t u = 0; u < adj.size() && u < comm_of.size(); ++u) {
    int32_t c = comm_of[u];
    if (c < 0) continue;
    used[c] = true;
    tot[c] += weightedDegree(static_cast<int32_t>(u), adj);
    in[c] += adj.self[u];
    auto nb = adj.Neighbours(static_cast<int32_t>(u));
    auto wt = adj.Weights(static_cast<int32_t>(u));
    for (size_t i = 0; i < nb.size(); ++i)
      if (nb[i] > static_cast<int32_t>(u) && comm_of[nb[i]] == c) in[c] += wt[i];
  }
  double w = static_cast<double>(total), two_w = w + w, q = 0;
  for (int32_t c = 0; c < communities; ++c) {
    if (!used[c]) continue;
    double share = static_cast<double>(tot[c]) / two_w;
    q += static_cast<double>(in[c]) / w - share * share;
  }
  return q;
}

double modularityOf(const WeightedGraph& g, const std::vector<Community>& communities) {
  std::vector<int32_t> comm_of(g.ids.size(), -1);
  for (size_t i = 0; i < communities.size(); ++i)
    for (const auto& m : communities[i].Members)
      if (int32_t u = g.Find(m); u >= 0) comm_of[u] = static_cast<int32_t>(i);
  return computeWeightedModularity(g.adj, comm_of);
}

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
  size_t n = adj.size();
  int32_t communities = 0;
  for (int32_t c : comm_of) communities = std::max(communities, c + 1);
  // Super-nodes in ascending order of their smallest member.
  std::vector<int32_t> super_of(communities, -1), members(communities, 0);
  int32_t next = 0;
  for (size_t u = 0; u < n; ++u) {
    int32_t c = comm_of[u];
    if (super_of[c] < 0) super_of[c] = next++;
    ++members[c];
  }
  Folded f;
  f.origins.resize(next);
  for (size_t u = 0; u < n; ++u) {
    auto& o = f.origins[super_of[comm_of[u]]];
    o.insert(o.end(), origins[u].begin(), origins[u].end());
  }
  f.merged = std::any_of(members.begin(), members.end(), [](int32_t m) { return m >= 2; });
  std::vector<int64_t> self(next, 0);
  std::vector<WeightedLink> links;
  for (size_t u = 0; u < n; ++u) {
    int32_t ru = super_of[comm_of[u]];
    self[ru] += adj.self[u];
    auto nb = adj.Neighbours(static_cast<int32_t>(u));
    auto wt = adj.Weights(static_cast<int32_t>(u));
    for (size_t i = 0; i < nb.size(); ++i) {
      if (nb[i] <= static_cast<int32_t>(u)) continue;
      int32_t rv = super_of[comm_of[nb[i]]];
      if (ru == rv) {
        self[ru] += wt[i];
      } else {
        links.push_back({ru, rv, wt[i]});
        links.push_back({rv, ru, wt[i]});
      }
    }
  }
  f.adj = BuildAdj(static_cast<size_t>(next), std::move(links), std::move(self));
  return f;
}

void LocalMoves::Reset(const WeightedAdj& a, int64_t w) {
  adj = &a;
  total_weight = w;
  comm_of.resize(a.size());
  std::iota(comm_of.begin(), comm_of.end(), 0);
  degree.resize(a.size());
  for (size_t u = 0; u < a.size(); ++u) degree[u] = weightedDegree(static_cast<int32_t>(u), a);
  tot = degree;
}

namespace {

struct Proposal {
  int32_t target = 0;
  double gain = 0;
};

// The best move of u against the current assignment: the first neighbour
// community (neighbours ascending) whose gain beats every earlier one and 0.
// acc is zero on entry and on return.
Proposal Evaluate(const LocalMoves& s, int32_t u, std::vector<int64_t>& acc) {
  auto nb = s.adj->Neighbours(u);
  auto wt = s.adj->Weights(u);
  int32_t cur = s.comm_of[u];
  for (size_t i = 0; i < nb.size(); ++i) acc[s.comm_of[nb[i]]] += wt[i];
  int64_t k_in_cur = acc[cur];
  Proposal best{cur, 0};
  for (size_t i = 0; i < nb.size(); ++i) {
    int32_t t = s.comm_of[nb[i]];
    if (t == cur) continue;
    double g = modularityNetGain(s.degree[u], acc[t], k_in_cur, s.tot[t], s.tot[cur], s.total_weight);
    if (g > best.gain) best = {t, g};
  }
  for (size_t i = 0; i < nb.size(); ++i) acc[s.comm_of[nb[i]]] = 0;
  return best;
}

void Move(LocalMoves& s, int32_t u, int32_t target) {
  s.tot[s.comm_of[u]] -= s.degree[u];
  s.tot[target] += s.degree[u];
  s.comm_of[u] = target;
}

constexpr size_t kParallelMinNodes = 64;

}  // namespace

bool sequentialLocalMoves(LocalMoves& s) {
  size_t n = s.adj->size();
  std::vector<int64_t> acc(n, 0);
  bool moved = false;
  for (size_t u = 0; u < n; ++u) {
    Proposal p = Evaluate(s, static_cast<int32_t>(u), acc);
    if (p.gain > 0) {
      Move(s, static_cast<int32_t>(u), p.target);
      moved = true;
    }
  }
  return moved;
}

bool parallelLocalMoves(LocalMoves& s, int64_t parallel) {
  size_t n = s.adj->size();
  if (n == 0) return false;
  if (parallel < 2 || n < kParallelMinNodes) return sequentialLocalMoves(s);
  // Every proposal is computed against the assignment at the start of the
  // pass, so how the nodes are split over threads does not change the
  // outcome: `parallel` chunks, but no more threads than the machine runs.
  size_t chunks = std::min<size_t>(static_cast<size_t>(parallel), n);
  size_t threads = std::max<size_t>(1, std::min<size_t>(chunks, std::thread::hardware_concurrency()));
  size_t chunk = (n + threads - 1) / threads;
  threads = (n + chunk - 1) / chunk;
  std::vector<Proposal> proposals(n);
  auto run = [&](size_t p) {
    std::vector<int64_t> acc(n, 0);
    size_t end = std::min((p + 1) * chunk, n);
    for (size_t u = p * chunk; u < end; ++u) proposals[u] = Evaluate(s, static_cast<int32_t>(u), acc);
  };
  std::vector<std::thread> workers;
  std::vector<size_t> inline_chunks{0};
  for (size_t p = 1; p < threads; ++p) {
    try {
      workers.emplace_back(run, p);
    } catch (const std::system_error&) {
      inline_chunks.push_back(p);  // no thread to be had: evaluate here
    }
  }
  for (size_t p : inline_chunks) run(p);
  for (auto& t : workers) t.join();
  bool moved = false;
  for (size_t u = 0; u < n; ++u) {
    const Proposal& p = proposals[u];
    if (p.gain > 0 && p.target != s.comm_of[u]) {
      Move(s, static_cast<int32_t>(u), p.target);
      moved = true;
    }
  }
  return moved;
}

namespace {

constexpr int kMaxLevels = 10;
constexpr int kMaxPasses = 100;

// The base nodes of every community with members, by community number.
std::vector<std::vector<int32_t>> commOrigins(const std::vector<int32_t>& comm_of,
                                              const std::vector<std::vector<int32_t>>& origins) {
  std::vector<std::vector<int32_t>> groups(comm_of.size());
  for (size_t u = 0; u < comm_of.size(); ++u) {
    auto& g = groups[comm_of[u]];
    g.insert(g.end(), origins[u].begin(), origins[u].end());
  }
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  return groups;
}

}  // namespace

std::vector<std::vector<int32_t>> partitionLouvain(const WeightedAdj& adj, int64_t parallel) {
  size_t n = adj.size();
  std::vector<std::vector<int32_t>> origins(n);
  for (size_t u = 0; u < n; ++u) origins[u] = {static_cast<int32_t>(u)};
  int64_t total = totalWeight(adj);
  if (total == 0) return origins;

  const WeightedAdj* level = &adj;
  WeightedAdj folded;
  LocalMoves s;
  s.Reset(adj, total);
  std::vector<std::vector<int32_t>> best = origins;
  double best_q = computeWeightedModularity(adj, s.comm_of);
  for (int lvl = 0; lvl < kMaxLevels; ++lvl) {
    double q = computeWeightedModularity(*level, s.comm_of);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      double prev_q = q;
      bool moved = parallelLocalMoves(s, parallel);
      if (!moved) break;
      q = computeWeightedModularity(*level, s.comm_of);
      if (prev_q >= q) break;
    }
    if (q > best_q) best = commOrigins(s.comm_of, origins);
    if (level->size() < 2) break;
    Folded f = foldWeighted(*level, s.comm_of, origins);
    if (!f.merged || f.adj.size() >= level->size()) break;
    best_q = std::max(best_q, q);
    folded = std::move(f.adj);
    level = &folded;
    origins = std::move(f.origins);
    s.Reset(*level, total);
  }
  for (auto& g : best) std::sort(g.begin(), g.end());
  return best;
}

WeightedAdj subgraphWeightedAdj(const WeightedAdj& adj, const std::vector<int32_t>& members) {
  std::vector<WeightedLink> links;
  std::vector<int64_t> self(members.size(), 0);
  for (size_t i = 0; i < members.size(); ++i) {
    int32_t u = members[i];
    self[i] = adj.self[u];
    auto nb = adj.Neighbours(u);
    auto wt = adj.Weights(u);
    for (size_t j = 0; j < nb.size(); ++j) {
      auto it = std::lower_bound(members.begin(), members.end(), nb[j]);
      if (it == members.end() || *it != nb[j]) continue;
      links.push_back({static_cast<int32_t>(i), static_cast<int32_t>(it - members.begin()), wt[j]});
    }
  }
  return BuildAdj(members.size(), std::move(links), std::move(self));
}

int32_t strongestOutsideCommunity(const WeightedAdj& adj, const std::vector<int32_t>& members,
                                  const std::vector<int32_t>& community, int32_t self, std::vector<int64_t>& acc) {
  std::vector<int32_t> touched;
  for (int32_t u : members) {
    auto nb = adj.Neighbours(u);
    auto wt = adj.Weights(u);
    for (size_t j = 0; j < nb.size(); ++j) {
      int32_t other = community[nb[j]];
      if (other == self || other < 0) continue;
      if (acc[nb[j]] == 0) touched.push_back(nb[j]);
      acc[nb[j]] += wt[j];
    }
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

std::vector<Community> shrinkCommunities(const WeightedGraph& g, std::vector<Community> communities, size_t cap) {
  if (communities.size() <= cap) return communities;
  const size_t m = communities.size();
  std::vector<int32_t> owner(g.ids.size(), -1);
  std::vector<std::vector<int32_t>> nodes(m);
  std::set<int32_t> alive;
  std::set<std::pair<int64_t, int32_t>> by_size;  // (size, position): the victim is the first
  for (size_t i = 0; i < m; ++i) {
    for (const auto& id : communities[i].Members) {
      int32_t u = g.Find(id);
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
      auto it = alive.begin();
      if (*it == victim) ++it;
      target = *it;
    }
    auto& to = communities[target];
    auto& from = communities[victim];
    to.Members.insert(to.Members.end(), from.Members.begin(), from.Members.end());
    by_size.erase({to.Size, target});
    by_size.erase({from.Size, victim});
    to.Size += from.Size;
    by_size.insert({to.Size, target});
    for (int32_t u : nodes[victim]) owner[u] = target;
    nodes[target].insert(nodes[target].end(), nodes[victim].begin(), nodes[victim].end());
    nodes[victim].clear();
    alive.erase(victim);
  }
  std::vector<Community> out;
  out.reserve(alive.size());
  for (int32_t i : alive) {
    out.push_back(std::move(communities[i]));
    out.back().ID = "c" + std::to_string(out.size() - 1);
  }
  return out;
}

void unionFind::Add(int32_t x) {
  if (parent_[x] < 0) parent_[x] = x;
}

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
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return roots[a] < roots[b]; });
  std::vector<std::vector<int32_t>> out;
  out.reserve(groups.size());
  for (size_t i : order) out.push_back(std::move(groups[i]));
  return out;
}

const std::string& minMember(const std::vector<std::string>& ids) {
  return *std::min_element(ids.begin(), ids.end());
}

}  // namespace vantri::brennic::analysis
