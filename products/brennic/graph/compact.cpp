/*
 * Turns a graph's nodes and edges into a read-only form indexed by node number, and keeps one such
 * form per revision. The build sorts nodes by id and packs their text, resolves edge ends to
 * numbers through a temporary hash table, then counts arcs, sums the counts into row offsets, and
 * fills and sorts the rows. Sizes are checked before the 32-bit offsets that depend on them are
 * written, and a graph that is too large yields null. Until SortRows has run, the rows hold
 * doubled numbers carrying a mark, not node numbers.
 */
#include "products/brennic/graph/compact.h"

#include <algorithm>
#include <bit>
#include <optional>

namespace vantri::brennic::graph {

int32_t CompactGraph::Find(std::string_view id) const {
  auto search = [&](uint32_t lo, uint32_t hi) -> int32_t {
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      std::string_view m = ID(static_cast<int32_t>(mid));
      if (m == id) return static_cast<int32_t>(mid);
      if (m < id) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return -1;
  };
  // Each range is sorted on its own but not across the boundary: listed a, b, c may be followed by
  // an unlisted "aa", so one search over all numbers could miss ids.
  int32_t u = search(0, listed);
  return u >= 0 ? u : search(listed, static_cast<uint32_t>(size()));
}

size_t CompactGraph::Bytes() const {
  // Capacity rather than size, so reserved but unused room is counted too.
  auto bytes = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
  return sizeof(*this) + id_chars.capacity() + label_chars.capacity() + bytes(id_end) + bytes(label_end) +
         bytes(out_start) + bytes(in_start) + bytes(out) + bytes(in) + bytes(out_back) + bytes(in_back) +
         bytes(loops);
}

bool FitsCompactForm(size_t nodes, size_t arcs, size_t id_bytes, size_t label_bytes) {
  constexpr size_t kWide = size_t{1} << 32;
  // Rows briefly hold 2 * node + mark in an int32_t; the largest node, 2^30 - 1, gives 2^31 - 1,
  // which just fits.
  return nodes < (size_t{1} << 30) && arcs < kWide && id_bytes < kWide && label_bytes < kWide;
}

namespace {

// Open addressing over node numbers, keyed by the ids in the form's arena.
class IdTable {
 public:
  explicit IdTable(const CompactGraph& g) : g_(g) {}

  void Reset(size_t n) {
    // A power of two lets mask_ stand in for a modulo, and at least twice n leaves empty slots,
    // without which Find would never stop on an absent id. For n = 9, 18 rounds up to 32.
    size_t cap = std::bit_ceil(std::max<size_t>(16, n * 2));
    slots_.assign(cap, -1);
    mask_ = cap - 1;
    for (size_t u = 0; u < n; ++u) Insert(static_cast<int32_t>(u));
  }
  int32_t Find(std::string_view id) const {
    for (size_t i = std::hash<std::string_view>{}(id) & mask_;; i = (i + 1) & mask_) {
      int32_t u = slots_[i];
      if (u < 0 || g_.ID(u) == id) return u;
    }
  }

 private:
  // Does not look for an equal id, so the ids in the arena must be distinct.
  void Insert(int32_t u) {
    size_t i = std::hash<std::string_view>{}(g_.ID(u)) & mask_;
    while (slots_[i] >= 0) i = (i + 1) & mask_;
    slots_[i] = u;
  }

  // Ids are read from the graph itself; those appended after a Reset are not found until the next
  // one.
  const CompactGraph& g_;
  std::vector<int32_t> slots_;
  size_t mask_ = 0;
};

void AppendID(CompactGraph& g, std::string_view id) {
  g.id_chars.append(id);
  g.id_end.push_back(static_cast<uint32_t>(g.id_chars.size()));
}

// Sorts every row, keeping each arc's way-back mark with it, and writes the
// marks as bits.
void SortRows(const std::vector<uint32_t>& start, std::vector<int32_t>& arcs, std::vector<uint64_t>& back) {
  back.assign((arcs.size() + 63) / 64, 0);
  for (size_t u = 0; u + 1 < start.size(); ++u) {
    auto first = arcs.begin() + start[u], last = arcs.begin() + start[u + 1];
    // Doubling keeps node order and puts an unmarked arc before a marked one to the same node: 1,
    // 1 marked and 2 are 2, 3 and 4.
    std::sort(first, last);  // arcs hold 2 * node + mark here
  }
  for (size_t k = 0; k < arcs.size(); ++k) {
    if (arcs[k] & 1) back[k >> 6] |= uint64_t{1} << (k & 63);
    arcs[k] = static_cast<int32_t>(static_cast<uint32_t>(arcs[k]) >> 1);
  }
}

constexpr uint32_t kBoth = 0x80000000u;

// The ends of every edge by number, a bidirectional edge marked in the top
// bit of its source; ends that name no node are numbered after the nodes.
// None when those ends do not fit the form.
std::optional<std::vector<std::pair<uint32_t, int32_t>>> NumberEnds(CompactGraph& g, const EdgeVisitor& edges,
                                                                    size_t edge_count) {
  std::vector<std::pair<uint32_t, int32_t>> ends;
  ends.reserve(edge_count);
  IdTable table(g);
  table.Reset(g.size());
  std::vector<std::string> missing;
  edges([&](const GraphEdge& e) {
    int32_t s = table.Find(e.SourceID), t = table.Find(e.TargetID);
    if (s < 0) missing.push_back(e.SourceID);
    if (t < 0) missing.push_back(e.TargetID);
    // A missing end is -1 here, which makes the pair a mere placeholder; the second pass
    // overwrites every pair whenever anything is missing.
    ends.push_back({static_cast<uint32_t>(s) | (e.Direction == kBidirectional ? kBoth : 0), t});
  });
  if (missing.empty()) return ends;
  // Rare: number the missing ends and read the edges again.
  std::sort(missing.begin(), missing.end());
  // Sorted and without repeats, so an id missing from many edges gets one number and the unlisted
  // range stays searchable by Find.
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  size_t id_bytes = g.id_chars.size();
  for (const auto& id : missing) id_bytes += id.size();
  if (!FitsCompactForm(g.size() + missing.size(), 0, id_bytes, 0)) return std::nullopt;
  for (const auto& id : missing) AppendID(g, id);
  missing = {};
  table.Reset(g.size());
  size_t k = 0;
  edges([&](const GraphEdge& e) {
    // k has no bound check: this pass must visit exactly as many edges as the first.
    ends[k++] = {static_cast<uint32_t>(table.Find(e.SourceID)) | (e.Direction == kBidirectional ? kBoth : 0),
                 table.Find(e.TargetID)};
  });
  return ends;
}

}  // namespace

std::shared_ptr<const CompactGraph> BuildCompactGraph(std::vector<const GraphNode*> nodes, const EdgeVisitor& edges,
                                                      size_t edge_count) {
  auto g = std::make_shared<CompactGraph>();
  // Stability keeps records with equal ids in input order, so the unique step below retains the
  // first one.
  std::stable_sort(nodes.begin(), nodes.end(), [](const GraphNode* a, const GraphNode* b) { return a->ID < b->ID; });
  nodes.erase(std::unique(nodes.begin(), nodes.end(), [](const GraphNode* a, const GraphNode* b) { return a->ID == b->ID; }),
              nodes.end());
  size_t id_bytes = 0, label_bytes = 0;
  for (const auto* n : nodes) {
    id_bytes += n->ID.size();
    label_bytes += n->Label.size();
  }
  if (!FitsCompactForm(nodes.size(), 0, id_bytes, label_bytes)) return nullptr;
  g->id_chars.reserve(id_bytes);
  g->label_chars.reserve(label_bytes);
  g->id_end.reserve(nodes.size());
  g->label_end.reserve(nodes.size());
  for (const auto* n : nodes) {
    AppendID(*g, n->ID);
    g->label_chars.append(n->Label);
    g->label_end.push_back(static_cast<uint32_t>(g->label_chars.size()));
  }
  g->listed = static_cast<uint32_t>(nodes.size());
  nodes = {};

  auto numbered = NumberEnds(*g, edges, edge_count);
  if (!numbered) return nullptr;
  std::vector<std::pair<uint32_t, int32_t>> ends = std::move(*numbered);
  size_t arcs = 0;
  for (auto [sb, t] : ends)
    if (static_cast<int32_t>(sb & ~kBoth) != t) arcs += (sb & kBoth) ? 2 : 1;
  // Checked again now that unlisted ids and arcs are known; the offsets summed below are 32 bits
  // wide.
  if (!FitsCompactForm(g->size(), arcs, g->id_chars.size(), label_bytes)) return nullptr;

  const size_t n = g->size();
  g->loops.assign(n, 0);
  g->out_start.assign(n + 1, 0);
  g->in_start.assign(n + 1, 0);
  // Counting and filling both go through this one walk, so each row receives exactly the arcs it
  // was sized for.
  auto each_arc = [&](auto&& arc) {
    for (auto [sb, t] : ends) {
      int32_t s = static_cast<int32_t>(sb & ~kBoth);
      bool both = (sb & kBoth) != 0;
      if (s == t) continue;
      arc(s, t, false);
      if (both) arc(t, s, true);
    }
  };
  for (auto [sb, t] : ends)
    if (static_cast<int32_t>(sb & ~kBoth) == t) g->loops[t] += (sb & kBoth) ? 2 : 1;
  each_arc([&](int32_t s, int32_t t, bool) {
    // Counting one place further on makes the running sum give row starts: rows of 2, 0 and 3 arcs
    // are stored as 0, 2, 0, 3 and become 0, 2, 2, 5.
    ++g->out_start[s + 1];
    ++g->in_start[t + 1];
  });
  for (size_t u = 0; u < n; ++u) {
    g->out_start[u + 1] += g->out_start[u];
    g->in_start[u + 1] += g->in_start[u];
  }
  g->out.resize(g->out_start[n]);
  g->in.resize(g->in_start[n]);
  {
    // Copies serve as write positions, since the original offsets are still needed to delimit the
    // rows.
    std::vector<uint32_t> out_at(g->out_start.begin(), g->out_start.end() - 1);
    std::vector<uint32_t> in_at(g->in_start.begin(), g->in_start.end() - 1);
    each_arc([&](int32_t s, int32_t t, bool back) {
      g->out[out_at[s]++] = t * 2 + (back ? 1 : 0);
      g->in[in_at[t]++] = s * 2 + (back ? 1 : 0);
    });
  }
  ends = {};
  SortRows(g->out_start, g->out, g->out_back);
  SortRows(g->in_start, g->in, g->in_back);
  return g;
}

std::shared_ptr<const CompactGraph> BuildCompactGraph(const std::vector<GraphNode>& nodes,
                                                      const std::vector<GraphEdge>& edges) {
  std::vector<const GraphNode*> ptrs;
  ptrs.reserve(nodes.size());
  for (const auto& n : nodes) ptrs.push_back(&n);
  return BuildCompactGraph(
      std::move(ptrs), [&](const std::function<void(const GraphEdge&)>& f) {
        for (const auto& e : edges) f(e);
      },
      edges.size());
}

std::shared_ptr<const CompactGraph> CompactCache::Get(
    uint64_t revision, const std::function<std::shared_ptr<const CompactGraph>()>& build) {
  // Held during the build too, so callers arriving together wait and share one form.
  std::lock_guard lock(mu_);
  if (!kept_ || revision_ != revision) {
    // Released first, so the cache does not hold the old form during the build. If build throws or
    // returns null, nothing is kept and the next call builds again.
    kept_ = nullptr;
    kept_ = build();
    revision_ = revision;
  }
  return kept_;
}

// Leaves revision_ alone, as an empty kept_ is enough to force a build. Forms already handed out
// live on through their shared pointers.
void CompactCache::Drop() {
  std::lock_guard lock(mu_);
  kept_ = nullptr;
}

}  // namespace vantri::brennic::graph
