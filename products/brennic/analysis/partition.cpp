/*
 * Finds communities by running Louvain on the graph, folding each community into one node and
 * repeating on the smaller graph, then merges communities that are too small. DetectPartition
 * drives this: base_at carries the original nodes through the folds, best_assign keeps the
 * assignment of the best level, and the final score and summary are computed after the merge. The
 * cache functions stand apart, to be called around DetectPartition; load and save meet only
 * through PartitionCacheKey, so both need the same options and revision.
 */
#include "products/brennic/analysis/partition.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

#include "platform/crypto/hex.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/brennic/analysis/indexed.h"

namespace vantri::brennic::analysis {

namespace {

Error Internal(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INTERNAL_SERVER_ERROR", 500);
}

std::string CommunityID(int64_t n) { return "c" + std::to_string(n); }

}  // namespace

double round4(double v) { return RoundTo(v, 4); }

NormalizedOptions normalizeOptions(PartitionOptions o) {
  if (o.Levels < 0 || o.MinCommunitySize < 0 || o.Parallel < 0)
    return {o, ierr::New(ierr::ErrValidation, "分区参数 Levels/MinCommunitySize/Parallel 不能为负")};
  if (o.Levels == 0) o.Levels = 2;
  if (o.MinCommunitySize == 0) o.MinCommunitySize = 3;
  if (o.Parallel == 0) o.Parallel = 4;
  return {o, nullptr};
}

std::string PartitionCacheKey(const PartitionOptions& o, uint64_t revision) {
  // The error is ignored, so refused options get a key from their raw values. For valid ones the
  // defaults are filled in first, which makes {0,0,0} and {2,3,4} share a key.
  Json key = ToJson(normalizeOptions(o).options);
  key["revision"] = revision;
  std::string text = json::Write(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return crypto::EncodeHex(std::span(digest, 16));
}

Result<std::optional<PartitionResult>> LoadPartitionCache(const db::Database& db, uint64_t revision,
                                                          const PartitionOptions& o) {
  if (!db) return std::nullopt;
  auto row = db::First<PartitionCache>(ctx::Background(), db, "id = ?", {PartitionCacheKey(o, revision)});
  if (!row) return Fail(Internal("查询分区缓存失败: " + ErrorText(row.error())));
  // No row is a plain miss, a success without a value; only a failed query or an unreadable stored
  // result is an error.
  if (!*row) return std::nullopt;
  auto value = json::Parse((*row)->Result);
  if (!value) return Fail(Internal("解析分区缓存结果失败: " + ErrorText(value.error())));
  auto result = PartitionResultFromJson(*value);
  if (!result) return Fail(Internal("解析分区缓存结果失败: " + ErrorText(result.error())));
  return std::optional<PartitionResult>(std::move(*result));
}

Status SavePartitionCache(const db::Database& db, uint64_t revision, const PartitionOptions& o,
                          const PartitionResult& result) {
  if (!db) return {};
  // CreatedAt is neither set here nor named in the update list, so overwriting a row keeps its
  // first creation time.
  PartitionCache row;
  row.ID = PartitionCacheKey(o, revision);
  row.Params = json::Write(ToJson(normalizeOptions(o).options));
  row.Result = json::Write(ToJson(result));
  row.Modularity = result.Modularity;
  return db::Upsert(ctx::Background(), db, row, {"id"}, {"params", "result", "modularity"});
}

std::vector<int32_t> renumberCommunities(const std::vector<int32_t>& assign) {
  // Scanning nodes in ascending order meets each community first at its
  // smallest member.
  int32_t communities = 0;
  for (int32_t c : assign) communities = std::max(communities, c + 1);
  // Input numbers must not be negative but may have gaps. For {2,0,2,1}, community 2 is met first
  // and becomes 0, then 0 becomes 1 and 1 becomes 2, which gives {0,1,0,2}.
  std::vector<int32_t> number(communities, -1), out(assign.size());
  int32_t next = 0;
  for (size_t u = 0; u < assign.size(); ++u) {
    int32_t& n = number[assign[u]];
    if (n < 0) n = next++;
    out[u] = n;
  }
  return out;
}

std::vector<int32_t> mergeSmallCommunities(std::vector<int32_t> assign, const CompactAdj& adj, int64_t min_size) {
  const size_t n = assign.size();
  int32_t communities = 0;
  for (int32_t c : assign) communities = std::max(communities, c + 1);
  std::vector<std::vector<int32_t>> members(communities);
  for (size_t u = 0; u < n; ++u) members[assign[u]].push_back(static_cast<int32_t>(u));
  // Members are in ascending order only at the start; merging appends to the list, so the smallest
  // one is tracked separately.
  std::vector<int32_t> smallest(communities, -1);
  for (int32_t c = 0; c < communities; ++c)
    if (!members[c].empty()) smallest[c] = members[c].front();
  std::vector<bool> frozen(communities, false);
  size_t live = 0;
  // Candidates in pick order: fewest members, then smallest member.
  std::set<std::tuple<size_t, int32_t, int32_t>> small;
  // Built from the current size and smallest member, so an entry must leave the set before either
  // changes, or the erase no longer finds it.
  auto key = [&](int32_t c) { return std::tuple<size_t, int32_t, int32_t>(members[c].size(), smallest[c], c); };
  auto candidate = [&](int32_t c) {
    return !frozen[c] && !members[c].empty() && static_cast<int64_t>(members[c].size()) < min_size;
  };
  for (int32_t c = 0; c < communities; ++c) {
    if (members[c].empty()) continue;
    ++live;
    if (candidate(c)) small.insert(key(c));
  }
  std::vector<int64_t> acc(n, 0);
  // Each pass either freezes the picked community or empties it, and neither kind is a candidate
  // again, so there is at most one pass per community.
  while (live >= 2 && !small.empty()) {
    int32_t picked = std::get<2>(*small.begin());
    small.erase(small.begin());
    int32_t target = strongestOutsideCommunity(adj, members[picked], assign, picked, acc);
    // No link leads outside, as with an isolated node. The community stays below min_size, and
    // freezing it keeps it out of the set.
    if (target < 0) {
      frozen[picked] = true;
      continue;
    }
    if (candidate(target)) small.erase(key(target));
    auto& to = members[target];
    for (int32_t m : members[picked]) assign[m] = target;
    to.insert(to.end(), members[picked].begin(), members[picked].end());
    smallest[target] = std::min(smallest[target], smallest[picked]);
    members[picked].clear();
    --live;
    // The target goes back under its new key if it is still too small: with min_size 10, two
    // merged threes make six and are tried again.
    if (candidate(target)) small.insert(key(target));
  }
  return renumberCommunities(assign);
}

std::vector<std::string> topLabels(const std::map<std::string, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> items(counts.begin(), counts.end());
  // The map hands its keys over in ascending order and the stable sort keeps that among equal
  // counts: x:1, b:2, a:2 gives a, b, x.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size() && i < 5; ++i) out.push_back(items[i].first);
  return out;
}

SubgraphSummary aggregateCommunitySummary(const std::vector<int32_t>& assign, const WeightedGraph& g) {
  int32_t communities = 0;
  for (int32_t c : assign) communities = std::max(communities, c + 1);
  std::vector<int64_t> size(communities, 0);
  for (int32_t c : assign) ++size[c];
  const graph::CompactGraph& cg = *g.graph;
  const size_t n = g.ids.size();
  // Every edge once, as the unmarked arc at its source: the pairs of
  // communities it joins, counted.
  std::vector<uint64_t> pairs;
  for (size_t u = 0; u < n; ++u) {
    auto out = cg.Out(static_cast<int32_t>(u));
    uint32_t at = cg.out_start[u];
    for (size_t k = 0; k < out.size(); ++k) {
      if (cg.OutBack(at + k) || static_cast<size_t>(out[k]) >= n) continue;
      uint32_t cs = static_cast<uint32_t>(assign[u]), ct = static_cast<uint32_t>(assign[out[k]]);
      // The smaller number goes into the upper half, so edges 1 to 2 and 2 to 1 both become (1 <<
      // 32) | 2 and are counted together below. Edges inside a community are dropped.
      if (cs != ct) pairs.push_back(uint64_t{std::min(cs, ct)} << 32 | std::max(cs, ct));
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::vector<std::pair<uint64_t, int64_t>> links;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    while (j < pairs.size() && pairs[j] == pairs[i]) ++j;
    links.push_back({pairs[i], static_cast<int64_t>(j - i)});
    i = j;
  }
  pairs = {};
  SubgraphSummary out;
  out.Nodes.emplace();
  // Label counts one community at a time: its members, ascending.
  std::vector<int32_t> start(static_cast<size_t>(communities) + 1, 0), members(n);
  // Counting sort: sizes 3, 3 and 1 give start = 0, 3, 6, 7, so the members of community c lie
  // from start[c] up to, but not including, start[c + 1]. The copy `at` advances while start keeps
  // the bounds.
  for (size_t u = 0; u < n; ++u) ++start[assign[u] + 1];
  for (int32_t c = 0; c < communities; ++c) start[c + 1] += start[c];
  {
    std::vector<int32_t> at(start.begin(), start.end() - 1);
    for (size_t u = 0; u < n; ++u) members[at[assign[u]]++] = static_cast<int32_t>(u);
  }
  for (int32_t c = 0; c < communities; ++c) {
    std::map<std::string, int64_t> counts;
    for (int32_t k = start[c]; k < start[c + 1]; ++k) {
      std::string_view label = cg.Label(members[k]);
      ++counts[std::string(label.empty() ? cg.ID(members[k]) : label)];
    }
    out.Nodes->push_back({CommunityID(c), size[c], topLabels(counts)});
  }
  // Pairs in the text order of their keys "a|b".
  auto key = [](uint64_t pair, char* buf) {
    // A 32-bit number has at most 10 digits, so a key takes up to 21 of the 24 bytes.
    char* end = std::to_chars(buf, buf + 10, pair >> 32).ptr;
    *end++ = '|';
    end = std::to_chars(end, end + 10, pair & 0xffffffffu).ptr;
    return std::string_view(buf, static_cast<size_t>(end - buf));
  };
  std::sort(links.begin(), links.end(), [&](const auto& x, const auto& y) {
    char bx[24], by[24];
    return key(x.first, bx) < key(y.first, by);
  });
  out.Edges.emplace();
  out.Edges->reserve(links.size());
  for (const auto& [pair, count] : links)
    out.Edges->push_back({CommunityID(static_cast<int64_t>(pair >> 32)),
                          CommunityID(static_cast<int64_t>(pair & 0xffffffffu)), count});
  return out;
}

namespace {

// One outer level on `current`: a whole multi-level Louvain, its statistics,
// the assignment of the base nodes, and the fold for the next level. True
// when the outer loop goes on with `next`.
template <class Adj>
bool PartitionLevel(const Adj& current, int64_t level, int64_t parallel, PartitionResult& r,
                    std::vector<int32_t>& base_at, std::vector<int32_t>& best_assign, double& best_q,
                    WeightedAdj& next) {
  auto groups = partitionLouvain(current, parallel);
  std::vector<int32_t> level_assign(current.size());
  for (size_t i = 0; i < groups.size(); ++i)
    for (int32_t m : groups[i]) level_assign[m] = static_cast<int32_t>(i);
  const int64_t count = static_cast<int64_t>(groups.size());
  groups = {};
  double q = computeWeightedModularity(current, level_assign);
  // Recorded before the checks below, so a level that merges nothing still appears in the
  // statistics.
  r.Levels.push_back({level, count, round4(q)});
  std::vector<int32_t> super_of;
  bool merged = false;
  WeightedAdj folded = foldCommunities(current, level_assign, super_of, merged);
  // Must run before base_at moves on, since level_assign is indexed by nodes of the current graph.
  // Only a strictly better score replaces the assignment.
  if (q > best_q)
    for (size_t b = 0; b < base_at.size(); ++b) best_assign[b] = level_assign[base_at[b]];
  if (!merged) return false;
  best_q = std::max(best_q, q);
  // From the node in this graph to its community, and from there to the node that stands for it in
  // the folded graph.
  for (auto& at : base_at) at = super_of[level_assign[at]];
  if (folded.size() >= current.size()) return false;
  next = std::move(folded);
  return true;
}

}  // namespace

Result<PartitionResult> DetectPartition(GraphStore& store, const PartitionOptions& o) {
  auto norm = normalizeOptions(o);
  if (norm.error) return Fail(norm.error);
  const PartitionOptions& opts = norm.options;
  VT_TRY(auto compact, CompactOf(ctx::Background(), store));
  PartitionResult r;
  if (compact->listed == 0) return r;

  WeightedGraph g = buildWeightedAdj(std::move(compact));
  const size_t n = g.ids.size();
  std::vector<int32_t> final_assign;
  {
    // base_at: the node of the current graph that every base node is in.
    std::vector<int32_t> base_at(n), best_assign(n, 0);
    std::iota(base_at.begin(), base_at.end(), 0);
    // Lets the first level win even when its modularity is negative.
    double best_q = -std::numeric_limits<double>::infinity();
    WeightedAdj current, next;
    // Level 0 works on the compact graph and later ones on a folded graph of another type, so it
    // runs outside the loop.
    bool more = opts.Levels > 0 && PartitionLevel(g.adj, 0, opts.Parallel, r, base_at, best_assign, best_q, current);
    for (int64_t level = 1; more && level < opts.Levels; ++level) {
      more = PartitionLevel(current, level, opts.Parallel, r, base_at, best_assign, best_q, next);
      if (more) current = std::move(next);
    }
    // The merge works on the original graph and may push the score below that of the best level,
    // so modularity is computed afresh from the final assignment.
    final_assign = mergeSmallCommunities(std::move(best_assign), g.adj, opts.MinCommunitySize);
  }
  r.Modularity = round4(computeWeightedModularity(g.adj, final_assign));
  r.Compressed = aggregateCommunitySummary(final_assign, g);
  for (size_t u = 0; u < n; ++u) r.Communities.emplace(std::string(g.ids[u]), final_assign[u]);
  return r;
}

}  // namespace vantri::brennic::analysis
