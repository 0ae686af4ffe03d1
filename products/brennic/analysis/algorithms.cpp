// Expansion, shortest paths, centralities and PageRank.
#include "products/brennic/analysis/algorithms.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/text/number.h"
#include "products/brennic/analysis/indexed.h"

namespace vantri::brennic::analysis {

// Expand also returns this for a start node its filter refuses, so a refused node and a missing
// one read the same to the caller.
Error NodeNotFound(const std::string& id) { return ierr::New(ierr::ErrNotFound, "图节点不存在: " + id); }

// Only the store's own not-found code is rewritten, so that the message names the id; every other
// error goes through unchanged.
Error MapNodeNotFound(const Error& err, const std::string& id) {
  if (graph::IsCode(err, graph::ErrNodeNotFound)) return NodeNotFound(id);
  return err;
}

Error ListNodesFailed() {
  return std::make_shared<const ierr::QuendelError>("枚举图节点失败", "INTERNAL_SERVER_ERROR", 500);
}

Error ListEdgesFailed() {
  return std::make_shared<const ierr::QuendelError>("枚举图边失败", "INTERNAL_SERVER_ERROR", 500);
}

Error GraphTooLarge() {
  return std::make_shared<const ierr::QuendelError>("图规模超出分析上限", "INTERNAL_SERVER_ERROR", 500);
}

double RoundTo(double v, int digits) {
  double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

namespace {

Error Validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// The end of e seen from x, or null when e does not touch x.
const std::string* OtherEnd(const GraphEdge& e, const std::string& x) {
  // A self-loop matches here and gives x itself, which the walks below have already visited or
  // settled and so pass over. The pointer leads into e and must not be used once e has been moved
  // from.
  if (e.SourceID == x) return &e.TargetID;
  if (e.TargetID == x) return &e.SourceID;
  return nullptr;
}

Result<GraphNode> GetNode(const ctx::Context& c, GraphStore& store, const std::string& id) {
  auto n = store.GetNode(c, id);
  if (!n) return Fail(MapNodeNotFound(n.error(), id));
  return n;
}

Result<std::vector<GraphEdge>> EdgesOf(const ctx::Context& c, GraphStore& store, const std::string& id) {
  auto e = store.GetNeighborsWithEdges(c, id);
  if (!e) return Fail(MapNodeNotFound(e.error(), id));
  return e;
}

Error PathTooLong() {
  return ierr::New(ErrPathLimitExceeded, "最短路径节点数超过 max 硬上限 " + std::to_string(kMaxPathNodes));
}

// Not being reachable is a successful result, not an error: distance -1, a hint, and path, nodes
// and edges left unset, which ToJson writes as null.
PathResult Unreachable() {
  PathResult r;
  r.Distance = -1;
  r.Hint = std::string(kUnreachableHint);
  return r;
}

// The node is still fetched, so asking for the path from an unknown id to itself fails with
// not-found instead of giving a one-node path.
Result<PathResult> SameNode(const ctx::Context& c, GraphStore& store, const std::string& id) {
  VT_TRY(auto node, GetNode(c, store, id));
  PathResult r;
  r.Path = std::vector<std::string>{id};
  r.Nodes = std::vector<GraphNode>{std::move(node)};
  return r;
}

// Every node on the way back from `to` needs an entry in parent, because at() throws on a missing
// one; callers therefore check first that `to` was reached. With parent {b: a, c: b}, from a and
// to c, the loop collects c, b, a and the reversal gives a, b, c.
std::vector<std::string> Trace(const std::unordered_map<std::string, std::string>& parent, const std::string& from,
                               const std::string& to) {
  std::vector<std::string> path{to};
  for (std::string cur = to; cur != from;) {
    cur = parent.at(cur);
    path.push_back(cur);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

// Truncation toward zero that stays defined for totals no integer holds.
int64_t TruncateDistance(double total) {
  // Converting NaN or an out-of-range double to an integer is undefined, so those cases are
  // settled before the cast. The bound is 2^63, one more than the largest int64_t, hence >= and
  // not >. Ordinary totals just lose their fraction: 3.7 gives 3 and -3.7 gives -3.
  if (std::isnan(total)) return 0;
  if (total >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (total <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(total);
}

// A weight given as text, read whole.
std::optional<double> ParseFloatText(std::string_view s) { return text::ParseFloat(s); }

}  // namespace

// ---- Expansion and paths ----

void pathPQ::Push(pathItem item) {
  // The vector is a binary min-heap on dist, the parent of slot j being (j - 1) / 2, so slot 5
  // compares with slot 2. The new item climbs while it is strictly smaller than its parent; equal
  // distances stay put.
  h_.push_back(std::move(item));
  for (size_t j = h_.size() - 1; j > 0;) {
    size_t p = (j - 1) / 2;
    if (!(h_[j].dist < h_[p].dist)) break;
    std::swap(h_[j], h_[p]);
    j = p;
  }
}

// The heap must not be empty: size() - 1 would wrap around. The smallest item is swapped to the
// end, out of the range [0, n) in which the item that took its place sinks, and is then cut off.
pathItem pathPQ::Pop() {
  size_t n = h_.size() - 1;
  std::swap(h_[0], h_[n]);
  for (size_t i = 0;;) {
    size_t l = 2 * i + 1;
    if (l >= n) break;
    size_t j = l;
    // The smaller child has to be the one that moves up, or it would end up below a larger
    // sibling.
    if (l + 1 < n && h_[l + 1].dist < h_[l].dist) j = l + 1;
    if (!(h_[j].dist < h_[i].dist)) break;
    std::swap(h_[i], h_[j]);
    i = j;
  }
  pathItem out = std::move(h_.back());
  h_.pop_back();
  return out;
}


// Walks outward level by level, following edges in either direction, and reads edges only for
// nodes nearer than depth. An edge between two nodes both at the last level is therefore not
// found: with depth 1 around a, whose neighbours are b and c, an edge b-c stays out of the view.
// Any store error ends the whole call.
Result<GraphView> Expand(const ctx::Context& c, GraphStore& store, const std::string& node_id, int64_t depth,
                         int64_t limit, const std::function<bool(const GraphNode&)>& keep) {
  if (depth < 1 || depth > kMaxExpandDepth)
    return Fail(Validation("depth 取值须为 1-" + std::to_string(kMaxExpandDepth) + "（当前 " + std::to_string(depth) +
                           "）"));
  if (limit < 1) return Fail(Validation("limit 须大于 0（当前 " + std::to_string(limit) + "）"));
  if (limit > kMaxExpandLimit)
    return Fail(ierr::New(ErrExpandLimitExceeded, "展开 limit=" + std::to_string(limit) + " 超过硬上限 " +
                                                      std::to_string(kMaxExpandLimit)));
  VT_TRY(auto start, GetNode(c, store, node_id));
  // The filter applies to the centre too, before anything is put in the view.
  if (keep && !keep(start)) return Fail(NodeNotFound(node_id));
  GraphView view;
  view.Center = start;
  view.Nodes.push_back(std::move(start));
  view.Levels[node_id] = 0;
  // Nodes that keep refuses are left as if missing, with their edges.
  std::unordered_set<std::string> visited{node_id}, seen_edges, refused;
  std::vector<std::string> frontier{node_id};
  for (int64_t d = 1; d <= depth && !frontier.empty(); ++d) {
    std::vector<std::string> next;
    for (const auto& id : frontier) {
      VT_TRY(auto edges, EdgesOf(c, store, id));
      for (auto& e : edges) {
        // The id is copied because e may be moved into the view below, after which the pointer
        // would no longer lead to its text.
        const std::string* other = OtherEnd(e, id);
        std::string other_id = other ? *other : std::string();
        std::optional<GraphNode> found;
        // The filter has to run before the edge is recorded, otherwise the view would hold an edge
        // leading to a node it leaves out. Refused ids are remembered so that another edge to the
        // same node costs no second fetch, and a node that is kept is held in found for use
        // further down.
        if (other && keep && !visited.contains(other_id)) {
          if (refused.contains(other_id)) continue;
          VT_TRY(auto n, GetNode(c, store, other_id));
          if (!keep(n)) {
            refused.insert(other_id);
            continue;
          }
          found = std::move(n);
        }
        // An edge between two expanded nodes turns up once from each end, so edges are told apart
        // by ID and the first sighting wins.
        if (seen_edges.insert(e.ID).second) view.Edges.push_back(std::move(e));
        // An edge that closes a cycle has been recorded by now but brings no new node.
        if (!other || visited.contains(other_id)) continue;
        // The centre counts towards limit, and going over it fails the call instead of returning a
        // cut-down view: with limit 3 the centre and two neighbours fit, and a third new neighbour
        // is an error.
        if (static_cast<int64_t>(view.Nodes.size()) >= limit)
          return Fail(ierr::New(ErrExpandLimitExceeded, "展开节点数超过 limit 硬上限 " + std::to_string(limit)));
        if (!found) {
          VT_TRY(auto n, GetNode(c, store, other_id));
          found = std::move(n);
        }
        visited.insert(other_id);
        view.Nodes.push_back(std::move(*found));
        view.Levels[other_id] = d;
        next.push_back(std::move(other_id));
      }
    }
    frontier = std::move(next);
  }
  return view;
}

// Breadth-first search counting hops, with edges usable in both directions. to_id is not looked up
// on its own: an id the walk never meets gives the unreachable result, not a not-found error.
Result<PathResult> ShortestPath(const ctx::Context& c, GraphStore& store, const std::string& from_id,
                                const std::string& to_id) {
  if (from_id == to_id) return SameNode(c, store, from_id);
  std::deque<std::string> queue{from_id};
  std::unordered_set<std::string> visited{from_id};
  std::unordered_map<std::string, std::string> parent;
  while (!queue.empty()) {
    std::string head = std::move(queue.front());
    queue.pop_front();
    if (head == to_id) break;
    VT_TRY(auto edges, EdgesOf(c, store, head));
    for (const auto& e : edges) {
      const std::string* other = OtherEnd(e, head);
      if (!other || visited.contains(*other)) continue;
      // Marking a node when it is queued, not when it is taken out, keeps it from being queued
      // twice and fixes its parent to the first and therefore nearest one.
      visited.insert(*other);
      parent[*other] = head;
      queue.push_back(*other);
    }
  }
  if (!visited.contains(to_id)) return Unreachable();
  auto path = Trace(parent, from_id, to_id);
  // The limit is on nodes, ends included, not on hops. It is checked before buildPathResult, which
  // makes a store call for each node and each step.
  if (path.size() > kMaxPathNodes) return Fail(PathTooLong());
  return buildPathResult(c, store, path);
}

// Dijkstra's algorithm over the weights edgeWeight reads, with edges usable in both directions.
// The heap has no way to lower an entry, so a better distance is pushed as a second entry and the
// older one is dropped when it surfaces.
Result<PathResult> ShortestPathWeighted(const ctx::Context& c, GraphStore& store, const std::string& from_id,
                                        const std::string& to_id) {
  if (from_id == to_id) return SameNode(c, store, from_id);
  std::unordered_map<std::string, double> dist{{from_id, 0}};
  std::unordered_map<std::string, std::string> pred;
  std::unordered_set<std::string> settled;
  pathPQ heap;
  heap.Push({from_id, 0});
  while (!heap.empty()) {
    pathItem item = heap.Pop();
    // Skips an outdated entry. With a-b weighing 5, a-c 1 and c-b 1, b is pushed at 5 and again at
    // 2; the entry at 2 settles it and the one at 5 ends here.
    if (settled.contains(item.id)) continue;
    settled.insert(item.id);
    // A distance is final only once its node is popped, so the search stops here and not when
    // to_id is first seen.
    if (item.id == to_id) break;
    VT_TRY(auto edges, EdgesOf(c, store, item.id));
    for (const auto& e : edges) {
      const std::string* other = OtherEnd(e, item.id);
      if (!other || settled.contains(*other)) continue;
      double cand = edgeWeight(e) + item.dist;
      auto it = dist.find(*other);
      // Strictly less, so among routes of equal weight the first one found keeps its predecessor.
      if (it == dist.end() || cand < it->second) {
        dist[*other] = cand;
        pred[*other] = item.id;
        heap.Push({*other, cand});
      }
    }
  }
  if (!dist.contains(to_id)) return Unreachable();
  auto path = Trace(pred, from_id, to_id);
  if (path.size() > kMaxPathNodes) return Fail(PathTooLong());
  VT_TRY(auto result, buildPathResult(c, store, path));
  // buildPathResult has set Distance to the number of hops; it is replaced by the sum of the
  // weights along the path. The fraction is dropped once, from the total: steps of 1.5 and 1.2
  // give 2.7 and so 2, where truncating each step would give 1 for both.
  double total = 0;
  for (size_t i = 0; i + 1 < path.size(); ++i) total += weightBetween(c, store, path[i], path[i + 1]);
  result.Distance = TruncateDistance(total);
  return result;
}

// Expects a non-empty path, since Distance is its length less one: three nodes give 2. A node that
// can't be fetched fails the call, whereas a missing edge does not.
Result<PathResult> buildPathResult(const ctx::Context& c, GraphStore& store, const std::vector<std::string>& path) {
  PathResult r;
  std::vector<GraphNode> nodes;
  nodes.reserve(path.size());
  for (const auto& id : path) {
    VT_TRY(auto node, GetNode(c, store, id));
    nodes.push_back(std::move(node));
  }
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    auto e = edgeBetween(c, store, path[i], path[i + 1]);
    // A step without an edge is left out, so Edges can be shorter than the number of hops and
    // can't be matched to the steps by index. It stays unset when no step has one.
    if (!e) continue;
    if (!r.Edges) r.Edges.emplace();
    r.Edges->push_back(std::move(*e));
  }
  r.Path = path;
  r.Nodes = std::move(nodes);
  r.Distance = static_cast<int64_t>(path.size()) - 1;
  return r;
}

// Falls back to 1 whenever no weight can be read: properties that aren't an object, no "weight"
// key, text that doesn't parse, or a value such as a boolean or null. With no weights at all, a
// weighted path thus counts hops.
double edgeWeight(const GraphEdge& edge) {
  if (!edge.Properties.is_object()) return 1;
  auto it = edge.Properties.find("weight");
  if (it == edge.Properties.end()) return 1;
  const Json& w = *it;
  if (w.is_number_float()) return w.get<double>();
  // Asked before the general integer test, which unsigned values pass as well; reading one above
  // the int64_t maximum as signed would lose its value.
  if (w.is_number_unsigned()) return static_cast<double>(w.get<uint64_t>());
  if (w.is_number_integer()) return static_cast<double>(w.get<int64_t>());
  if (w.is_string()) return ParseFloatText(w.get_ref<const std::string&>()).value_or(1);
  return 1;
}

// Takes the first edge joining u and v in either direction. A failed read also gives no edge,
// which weightBetween turns into a weight of 1 and buildPathResult into a skipped step.
std::optional<GraphEdge> edgeBetween(const ctx::Context& c, GraphStore& store, const std::string& u,
                                     const std::string& v) {
  auto edges = store.GetNeighborsWithEdges(c, u);
  if (!edges) return std::nullopt;
  for (auto& e : *edges) {
    if ((e.SourceID == u && e.TargetID == v) || (e.SourceID == v && e.TargetID == u)) return std::move(e);
  }
  return std::nullopt;
}

double weightBetween(const ctx::Context& c, GraphStore& store, const std::string& u, const std::string& v) {
  auto e = edgeBetween(c, store, u, v);
  return e ? edgeWeight(*e) : 1;
}

// ---- Centralities and PageRank ----

namespace {

template <class Entry>
void KeepFirst(std::vector<Entry>& entries, int64_t k) {
  if (static_cast<int64_t>(entries.size()) > k) entries.resize(static_cast<size_t>(k));
}

// The first k of the candidate nodes ranked by their score (score[node],
// already rounded) from high to low, equal scores by id; only those k
// become entries.
template <class Entry>
std::vector<Entry> TopRanked(const CompactGraph& g, const std::vector<double>& score, std::vector<int32_t> candidates,
                             int64_t k) {
  // Breaking ties by id makes the order independent of how the candidates were listed, which
  // partial_sort alone would not promise.
  auto before = [&](int32_t a, int32_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    return g.ID(a) < g.ID(b);
  };
  // A k of zero or less keeps nothing, and a k above the number of candidates keeps them all.
  size_t keep = std::min(candidates.size(), static_cast<size_t>(std::max<int64_t>(k, 0)));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<int64_t>(keep), candidates.end(), before);
  std::vector<Entry> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back({std::string(g.ID(candidates[i])), score[candidates[i]]});
  return out;
}

// One generator serves the whole process. The caller passes in the lock and must keep it alive for
// as long as it draws, because the reference is guarded only while that lock is held. The seed
// joins two 32-bit draws into 64 bits.
std::mt19937_64& SharedGenerator(std::unique_lock<std::mutex>& lock) {
  static std::mutex mu;
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  lock = std::unique_lock<std::mutex>(mu);
  return gen;
}

// The index of the weight a uniform draw in [0, total) falls on, given the
// running sums of the weights (cum[i] = w[0] + ... + w[i]).
size_t weightedPick(const std::vector<int64_t>& cum, std::mt19937_64& gen) {
  // The distribution includes both its ends, hence the - 1, and the total must be above zero. With
  // cum {2, 5, 6}, r runs from 0 to 5: 0 and 1 give index 0, 2 to 4 give 1, and 5 gives 2.
  // lower_bound would wrongly put r = 2 at index 0.
  std::uniform_int_distribution<int64_t> draw(0, cum.back() - 1);
  int64_t r = draw(gen);
  return static_cast<size_t>(std::upper_bound(cum.begin(), cum.end(), r) - cum.begin());
}

// Positions into weights chosen by sampleByDegree's rule.
std::vector<size_t> SamplePositions(const std::vector<int64_t>& weights, size_t cap) {
  std::vector<size_t> kept;
  std::vector<int64_t> cum;
  for (size_t i = 0; i < weights.size(); ++i) {
    // Positions of zero weight could never be drawn. They are left out even when cap would have
    // room for them, so kept maps an index into cum back to one into weights.
    if (weights[i] <= 0) continue;
    kept.push_back(i);
    cum.push_back((cum.empty() ? 0 : cum.back()) + weights[i]);
  }
  if (cap >= kept.size()) return kept;
  std::vector<size_t> out;
  std::unordered_set<size_t> chosen;
  std::unique_lock<std::mutex> lock;
  auto& gen = SharedGenerator(lock);
  // Draws are made with replacement and repeats are thrown away, so a few heavy weights can use up
  // many draws. Ten times cap is the ceiling, which means that fewer than cap positions may come
  // back. The lock is held until return, so concurrent samplings wait for one another.
  for (size_t draws = 0; chosen.size() < cap && draws < cap * 10; ++draws) {
    size_t i = kept[weightedPick(cum, gen)];
    if (chosen.insert(i).second) out.push_back(i);
  }
  return out;
}

// The listed nodes' sources for betweenness and closeness: every listed node
// in ascending order, or a degree-weighted sample above kSampleSize nodes.
std::vector<int32_t> Sources(const UndirectedAdj& adj, size_t listed) {
  std::vector<int32_t> sources(listed);
  for (size_t i = 0; i < listed; ++i) sources[i] = static_cast<int32_t>(i);
  // Up to kSampleSize nodes the scores are exact; above it, nodes without neighbours have weight
  // zero and are never sources.
  if (listed <= kSampleSize) return sources;
  std::vector<int64_t> weights(listed);
  for (size_t i = 0; i < listed; ++i) weights[i] = static_cast<int64_t>(adj.Neighbours(static_cast<int32_t>(i)).size());
  auto picked = SamplePositions(weights, kSampleSize);
  return {picked.begin(), picked.end()};
}

// Working state of the per-source walks, one record per node so that a
// visit touches one place; reset only where a walk went.
struct Walk {
  // dist -1 means not reached and doubles as the visited mark. sigma counts the shortest paths
  // from the source, and delta gathers what brandesSource passes back along them.
  struct Node {
    int32_t dist = -1;
    double sigma = 0;
    double delta = 0;
  };
  explicit Walk(size_t n) : at(n) { order.reserve(n); }
  std::vector<Node> at;
  std::vector<int32_t> order;  // nodes in the order taken from the queue

  // Hop distances (and path counts) from s; order is also the queue.
  void Bfs(const UndirectedAdj& adj, int32_t s) {
    // Clears just the nodes the previous walk touched, so a small component costs little in a
    // large graph. It has to come before order.clear(), which forgets which nodes those were.
    for (int32_t v : order) at[v] = Node{};
    order.clear();
    at[s].dist = 0;
    at[s].sigma = 1;
    order.push_back(s);
    for (size_t head = 0; head < order.size(); ++head) {
      int32_t v = order[head];
      // sigma is final once a node is taken from the queue: all its predecessors are one hop
      // nearer and were taken before it.
      const Node cur = at[v];
      for (int32_t w : adj.Neighbours(v)) {
        Node& nw = at[w];
        if (nw.dist < 0) {
          nw.dist = cur.dist + 1;
          order.push_back(w);
        }
        // Runs for a node just discovered and for every later predecessor at the same distance. In
        // a diamond s-a, s-b, a-t, b-t, t gets 1 from a and 1 from b, so its sigma is 2.
        if (nw.dist == cur.dist + 1) nw.sigma += cur.sigma;
      }
    }
  }
};

// Brandes' accumulation for one source into scores; reached marks every
// node that gained an entry.
void brandesSource(const UndirectedAdj& adj, int32_t s, Walk& walk, std::vector<double>& scores,
                   std::vector<bool>& reached) {
  walk.Bfs(adj, s);
  // Going from the farthest node back makes each delta complete before it is passed on. In the
  // diamond s-a, s-b, a-t, b-t, t has sigma 2 and delta 0, so its coeff is 0.5 and a and b gain
  // 0.5 each. sigma is at least 1 for every node in order, so the division is always defined.
  for (size_t i = walk.order.size(); i-- > 0;) {
    int32_t w = walk.order[i];
    const Walk::Node& nw = walk.at[w];
    double coeff = (1 + nw.delta) / nw.sigma;
    for (int32_t v : adj.Neighbours(w)) {
      Walk::Node& nv = walk.at[v];
      if (nv.dist == nw.dist - 1) nv.delta += nv.sigma * coeff;
    }
    // A source is an end of its own paths, never in between, so its delta is not scored.
    if (w != s) {
      scores[w] += nw.delta;
      reached[w] = true;
    }
  }
}

Result<CentralityResult> degreeCentrality(const ctx::Context& c, GraphStore& store,
                                          const std::vector<std::string>& node_ids) {
  CentralityResult r;
  r.Kind = "degree";
  // The callback fails with not-found at the first requested id that the store doesn't hold.
  VT_TRY(auto g, CompactOf(c, store, [&]() -> Status {
           for (const auto& id : node_ids) VT_CHECK(GetNode(c, store, id));
           return {};
         }));
  if (g->listed == 0) return r;
  std::vector<std::string> counted;
  // No ids means every listed node. A given list is sorted first because unique removes only
  // neighbouring duplicates.
  if (node_ids.empty()) {
    counted.reserve(g->listed);
    for (uint32_t u = 0; u < g->listed; ++u) counted.emplace_back(g->ID(static_cast<int32_t>(u)));
  } else {
    counted = node_ids;
    std::sort(counted.begin(), counted.end());
    counted.erase(std::unique(counted.begin(), counted.end()), counted.end());
  }
  // An edge gives its source 1 out and its target 1 in, a bidirectional one
  // both ends 1 in and 1 out: the lengths of the rows; loops count apart.
  r.Degree.resize(counted.size());
  for (size_t i = 0; i < counted.size(); ++i) {
    auto& d = r.Degree[i];
    d.NodeID = std::move(counted[i]);
    int32_t u = g->Find(d.NodeID);
    // A requested id that is absent from the compact graph stays in the result without counted
    // edges.
    if (u < 0) continue;
    // A self-loop adds one to each direction, so it counts twice in Degree: a node with one edge
    // going out and one loop has in 1, out 2 and degree 3.
    d.InDegree = static_cast<int64_t>(g->In(u).size() + g->Loops(u));
    d.OutDegree = static_cast<int64_t>(g->Out(u).size() + g->Loops(u));
    d.Degree = d.InDegree + d.OutDegree;
  }
  std::sort(r.Degree.begin(), r.Degree.end(), [](const DegreeCentrality& a, const DegreeCentrality& b) {
    if (a.Degree != b.Degree) return a.Degree > b.Degree;
    return a.NodeID < b.NodeID;
  });
  KeepFirst(r.Degree, kDefaultTopK);
  r.TopK = static_cast<int64_t>(r.Degree.size());
  return r;
}

Result<CentralityResult> betweennessCentrality(const ctx::Context& c, GraphStore& store,
                                               const std::vector<std::string>& node_ids) {
  VT_TRY(auto g, CompactOf(c, store));
  CentralityResult r;
  r.Kind = "betweenness";
  if (g->listed == 0) return r;
  UndirectedAdj adj = buildUndirectedAdjacency(*g);
  // total also covers edge ends that are not listed; paths may run through them and they can
  // score, but they are never sources.
  const size_t n = g->listed, total = g->size();
  std::vector<int32_t> sources = Sources(adj, n);
  size_t sampled = n > kSampleSize ? sources.size() : n;

  std::vector<double> raw(total, 0);
  std::vector<bool> reached(total, false);
  // Listed nodes are candidates even if no walk reaches them, and then appear with a score of 0.
  std::fill(reached.begin(), reached.begin() + static_cast<int64_t>(n), true);
  Walk walk(total);
  for (int32_t s : sources) brandesSource(adj, s, walk, raw, reached);

  // Ordered pairs: with every node a source each unordered pair is counted
  // from both ends, and (n-1)(n-2) ordered pairs can pass through a node.
  int64_t pairs = (static_cast<int64_t>(n) - 1) * (static_cast<int64_t>(n) - 2);
  // With one or two nodes pairs is 0, and 1 keeps the division defined. On a path a-b-c, b
  // collects 1 from source a and 1 from c; pairs is 2 * 1 = 2, so its score is 1. When only some
  // nodes were sources, scale makes up for the rest: 200 sources out of 1000 nodes multiply by 5.
  double denom = pairs > 0 ? static_cast<double>(pairs) : 1;
  double scale = sampled > 0 ? static_cast<double>(n) / static_cast<double>(sampled) : 0;
  for (size_t i = 0; i < total; ++i) raw[i] = RoundTo(raw[i] * scale / denom, 4);
  std::vector<int32_t> candidates;
  if (node_ids.empty()) {
    for (size_t i = 0; i < total; ++i)
      if (reached[i]) candidates.push_back(static_cast<int32_t>(i));
  } else {
    // Every id is checked against the store before any is used, so one unknown id fails the call.
    // Ids that exist there but not in the compact graph are dropped without an error.
    for (const auto& id : node_ids) VT_CHECK(GetNode(c, store, id));
    for (const auto& id : node_ids)
      if (int32_t u = g->Find(id); u >= 0 && reached[u]) candidates.push_back(u);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  }
  r.Between = TopRanked<BetweennessEntry>(*g, raw, std::move(candidates), kDefaultTopK);
  r.TopK = static_cast<int64_t>(r.Between.size());
  r.Sampled = static_cast<int64_t>(sampled);
  return r;
}

}  // namespace

// ids and weights run in parallel, position for position. The result is in the order drawn when
// sampling took place, otherwise in input order.
std::vector<std::string> sampleByDegree(const std::vector<std::string>& ids, const std::vector<int64_t>& weights,
                                        size_t cap) {
  std::vector<std::string> out;
  for (size_t i : SamplePositions(weights, cap)) out.push_back(ids[i]);
  return out;
}

Result<CentralityResult> Centrality(const ctx::Context& c, GraphStore& store, const std::vector<std::string>& node_ids,
                                    const std::string& kind) {
  if (kind == "degree") return degreeCentrality(c, store, node_ids);
  if (kind == "betweenness") return betweennessCentrality(c, store, node_ids);
  return Fail(Validation("kind 仅支持 degree/betweenness（当前 " + kind + "）"));
}

namespace {

// The ranks after the given rounds. Rank flows along the successor arcs (a
// bidirectional edge both ways, parallel edges once each, self-loops not at
// all) from the listed nodes; an end that is not listed only receives.
// Every round gathers each node's share from its predecessors; on a large
// graph the nodes are cut into fixed chunks shared out over a few threads,
// each value computed the same way whoever computes it. Stops after the
// round in which the context ends (none then).
std::optional<std::vector<double>> PageRankRounds(const ctx::Context& c, const CompactGraph& g, double d,
                                                  int64_t iterations) {
  const size_t n = g.listed, total = g.size();
  const double nd = static_cast<double>(n);
  std::vector<double> rank(total, 0), next(total, 0), share(total, 0), out_degree(n);
  // Only listed nodes start with rank, 1/n each, so the ranks sum to 1 at the outset.
  std::fill(rank.begin(), rank.begin() + static_cast<int64_t>(n), 1 / nd);
  std::vector<int32_t> dangling;
  for (size_t u = 0; u < n; ++u) {
    out_degree[u] = static_cast<double>(g.Out(static_cast<int32_t>(u)).size());
    if (out_degree[u] == 0) dangling.push_back(static_cast<int32_t>(u));
  }
  // Chunks of about equal work (nodes plus arcs).
  constexpr size_t kChunks = 16;
  const size_t work = total + g.in.size();
  std::vector<size_t> cut{0};
  for (size_t k = 1; k < kChunks; ++k) {
    // Binary search for the first node at which nodes plus arcs before it reach k sixteenths of
    // the work; in_start never decreases, so the test flips only once. With work 160 the first cut
    // belongs at 10: if node 0 alone has 12 incoming arcs, node 1 gives 1 + 12 = 13 and the cut
    // falls at 1. Later cuts may coincide, and such a chunk is simply empty.
    size_t lo = cut.back(), hi = total;
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (mid + g.in_start[mid] < work * k / kChunks) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    cut.push_back(lo);
  }
  cut.push_back(total);

  double base = 0;
  // base is what each listed node receives whatever its links: the undamped part plus an equal
  // share of the rank held by nodes without successors. With d 0.85, n 4 and a dangling mass of
  // 0.2 it is 0.0375 + 0.0425 = 0.08. It reads rank, so it must be worked out again after every
  // swap.
  auto prepare = [&] {
    double mass = 0;
    for (int32_t u : dangling) mass += rank[u];
    base = (1 - d) / nd + mass * d / nd;
  };
  auto shares = [&](size_t k) {
    // out_degree has entries for the n listed nodes only, so the last chunks stop there; the share
    // of an unlisted end stays 0.
    for (size_t u = cut[k]; u < std::min(cut[k + 1], n); ++u)
      share[u] = out_degree[u] > 0 ? rank[u] * d / out_degree[u] : 0;
  };
  auto gather = [&](size_t k) {
    const int32_t* in = g.in.data();
    const uint32_t* start = g.in_start.data();
    // A chunk writes only its own nodes' slots in next and just reads share, so chunks can run
    // side by side without locks. Each sum adds its terms in row order, which gives the same
    // floating-point result for any number of threads.
    for (size_t v = cut[k]; v < cut[k + 1]; ++v) {
      double sum = v < n ? base : 0;
      for (uint32_t a = start[v]; a < start[v + 1]; ++a) sum += share[in[a]];
      next[v] = sum;
    }
  };
  prepare();
  // hardware_concurrency() may return 0 when the count is unknown; that also leads to the
  // single-threaded path.
  size_t threads = g.in.size() >= 200000 ? std::min<size_t>(4, std::thread::hardware_concurrency()) : 1;
  if (threads <= 1) {
    for (int64_t round = 0; round < iterations; ++round) {
      for (size_t k = 0; k < kChunks; ++k) shares(k);
      for (size_t k = 0; k < kChunks; ++k) gather(k);
      std::swap(rank, next);
      prepare();
      // Checked after the last round too, so a context that ends then discards ranks that were
      // already complete.
      if (c.Done()) return std::nullopt;
    }
    return rank;
  }
  // Two phases a round, shares then gathering; the last to finish a phase
  // opens the next one.
  std::atomic<size_t> chunk{0};
  size_t phase = 0;
  bool stopped = false;  // written only while every thread waits at the barrier
  // The barrier runs this once per phase, while all the threads are held, so rank, next, base and
  // phase need no lock. It must be noexcept for std::barrier. The chunk counter is reset before
  // anyone is let go; phase 1 ends the shares, phase 2 the gathering, and each even phase closes a
  // round.
  auto complete = [&]() noexcept {
    chunk.store(0);
    if (++phase % 2 == 0) {
      std::swap(rank, next);
      prepare();
      stopped = c.Done();
    }
  };
  std::barrier sync(static_cast<std::ptrdiff_t>(threads), complete);
  auto work_rounds = [&] {
    for (int64_t round = 0; round < iterations; ++round) {
      // Each fetch_add hands a chunk to exactly one thread; a thread that gets 16 or more has
      // nothing left to do in this phase.
      for (size_t k; (k = chunk.fetch_add(1)) < kChunks;) shares(k);
      // Gathering reads shares from any chunk, so none may start until all shares are written.
      sync.arrive_and_wait();
      for (size_t k; (k = chunk.fetch_add(1)) < kChunks;) gather(k);
      sync.arrive_and_wait();
      // All threads see the same value after the barrier and leave in the same round; one leaving
      // alone would keep the others waiting.
      if (stopped) return;
    }
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread is itself one of the workers.
  for (size_t t = 1; t < threads; ++t) {
    try {
      workers.emplace_back(work_rounds);
    } catch (const std::system_error&) {
      // Without this the barrier would go on expecting a thread that never started, and no phase
      // would end.
      sync.arrive_and_drop();  // one worker fewer: the others share its chunks
    }
  }
  work_rounds();
  // The workers use this function's locals by reference, so they must finish before it returns.
  for (auto& t : workers) t.join();
  if (stopped) return std::nullopt;
  return rank;
}

}  // namespace

Result<PageRankResult> PageRank(const ctx::Context& c, GraphStore& store, int64_t iterations, int64_t top_k,
                                double damping) {
  // Zero is read as not given, so a damping of 0 can't be asked for although the range check would
  // accept it.
  if (damping == 0) damping = 0.85;
  // Written as a negation so that NaN, which fails every comparison, is rejected as well.
  if (!(damping >= 0 && damping < 1))
    return Fail(Validation("damping 须在 [0,1) 区间（当前 " + text::FormatFloatPlain(damping) + "）"));
  if (iterations > kMaxPageRankIterations)
    return Fail(ierr::New(ierr::ErrInvalidRequest, "iterations 不能超过 " + std::to_string(kMaxPageRankIterations)));
  VT_TRY(auto g, CompactOf(c, store));
  // The rounds are a fixed number, with no early stop on convergence, so the count reported is the
  // count run.
  if (iterations < 1) iterations = 100;
  PageRankResult r;
  r.Iterations = iterations;
  if (g->listed == 0) return r;

  const size_t n = g->listed, total = g->size();
  auto rounds = PageRankRounds(c, *g, damping, iterations);
  if (!rounds) return Fail(c.Err());
  std::vector<double> rank = std::move(*rounds);
  std::vector<int32_t> candidates;
  candidates.reserve(n);
  for (size_t v = 0; v < total; ++v) {
    // An end that is not listed counts once a listed node links to it.
    auto in = g->In(static_cast<int32_t>(v));
    // Testing in[0] alone relies on the row being in ascending order, with listed nodes numbered
    // below n: if the first predecessor is not listed, none is.
    if (v >= n && (in.empty() || in[0] >= static_cast<int32_t>(n))) continue;
    rank[v] = RoundTo(rank[v], 6);
    candidates.push_back(static_cast<int32_t>(v));
  }
  auto entries = TopRanked<PageRankEntry>(*g, rank, std::move(candidates), top_k < 1 ? kDefaultTopK : top_k);
  r.TopK = static_cast<int64_t>(entries.size());
  r.Entries = std::move(entries);
  return r;
}

Result<ClosenessResult> Closeness(const ctx::Context& c, GraphStore& store, int64_t top_k) {
  VT_TRY(auto g, CompactOf(c, store));
  ClosenessResult r;
  if (g->listed == 0) return r;
  if (top_k < 1) top_k = kDefaultTopK;
  UndirectedAdj adj = buildUndirectedAdjacency(*g);
  const size_t n = g->listed;
  std::vector<int32_t> sources = Sources(adj, n);
  r.Sampled = static_cast<int64_t>(sources.size());

  std::vector<double> closeness(n, 0);
  Walk walk(g->size());
  for (int32_t s : sources) {
    walk.Bfs(adj, s);
    int64_t sum = 0, count = 0;
    for (int32_t v : walk.order) {
      // Unlisted ends can carry a path, and so lengthen or join distances, but are not themselves
      // counted as reached.
      if (v == s || static_cast<size_t>(v) >= n) continue;
      sum += walk.at[v].dist;
      ++count;
    }
    // The inverse of the mean distance to the nodes reached: distances 1, 1 and 2 give 3 / 4 =
    // 0.75. Nodes out of reach don't lower it, and a source that reaches no listed node keeps 0.
    if (sum > 0) closeness[s] = static_cast<double>(count) / static_cast<double>(sum);
  }
  std::vector<int32_t> candidates(n);
  for (size_t i = 0; i < n; ++i) {
    closeness[i] = RoundTo(closeness[i], 4);
    candidates[i] = static_cast<int32_t>(i);
  }
  auto entries = TopRanked<ClosenessEntry>(*g, closeness, std::move(candidates), top_k);
  r.TopK = static_cast<int64_t>(entries.size());
  r.Entries = std::move(entries);
  return r;
}

// ---- JSON ----

namespace {

Json ToJson(const DegreeCentrality& d) {
  return Json{{"node_id", d.NodeID}, {"degree", d.Degree}, {"in_degree", d.InDegree}, {"out_degree", d.OutDegree}};
}

template <class Entry>
Json ScoreJson(const Entry& e) {
  return Json{{"node_id", e.NodeID}, {"score", e.Score}};
}
Json ToJson(const BetweennessEntry& e) { return ScoreJson(e); }
Json ToJson(const PageRankEntry& e) { return ScoreJson(e); }
Json ToJson(const ClosenessEntry& e) { return ScoreJson(e); }

Json ToJson(const SCC& s) { return Json{{"id", s.ID}, {"members", s.Members}, {"size", s.Size}}; }

template <class T>
Json List(const std::vector<T>& items) {
  // Starting from an array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// Keeps two cases apart for the reader: null where no list was set, [] where one was set but is
// empty.
template <class T>
Json ListOrNull(const std::optional<std::vector<T>>& items) {
  return items ? List(*items) : Json(nullptr);
}

}  // namespace

Json ToJson(const GraphView& v) {
  Json levels = Json::object();
  for (const auto& [id, level] : v.Levels) levels[id] = level;
  return Json{{"center", graph::ToJson(v.Center)}, {"nodes", List(v.Nodes)}, {"edges", List(v.Edges)},
              {"levels", std::move(levels)}};
}

Json ToJson(const PathResult& r) {
  Json j{{"path", r.Path ? Json(*r.Path) : Json(nullptr)}, {"nodes", ListOrNull(r.Nodes)}, {"edges", ListOrNull(r.Edges)},
         {"distance", r.Distance}};
  // The key appears only when there is a hint, which the path searches set for an unreachable
  // target.
  if (!r.Hint.empty()) j["hint"] = r.Hint;
  return j;
}

Json ToJson(const CentralityResult& r) {
  Json j{{"kind", r.Kind}};
  // Empty score lists and a zero sample count leave their keys out altogether, so a reader should
  // go by kind and not expect both lists.
  if (!r.Degree.empty()) j["degree"] = List(r.Degree);
  if (!r.Between.empty()) j["betweenness"] = List(r.Between);
  j["top_k"] = r.TopK;
  if (r.Sampled != 0) j["sampled"] = r.Sampled;
  return j;
}

Json ToJson(const PageRankResult& r) {
  return Json{{"entries", ListOrNull(r.Entries)}, {"top_k", r.TopK}, {"iterations", r.Iterations}};
}

// Unlike the centrality result, sampled is written here even when it is 0.
Json ToJson(const ClosenessResult& r) {
  return Json{{"entries", ListOrNull(r.Entries)}, {"top_k", r.TopK}, {"sampled", r.Sampled}};
}

Json ToJson(const Community& c) { return Json{{"id", c.ID}, {"members", c.Members}, {"size", c.Size}}; }

Json ToJson(const CommunityResult& r) {
  return Json{{"method", r.Method}, {"communities", ListOrNull(r.Communities)}, {"modularity", r.Modularity}};
}

Json ToJson(const SCCResult& r) { return Json{{"components", ListOrNull(r.Components)}, {"count", r.Count}}; }

}  // namespace vantri::brennic::analysis
