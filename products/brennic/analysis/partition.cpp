#include "products/brennic/analysis/partition.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <tuple>

#include "platform/crypto/hex.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"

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
  std::vector<int32_t> number(communities, -1), out(assign.size());
  int32_t next = 0;
  for (size_t u = 0; u < assign.size(); ++u) {
    int32_t& n = number[assign[u]];
    if (n < 0) n = next++;
    out[u] = n;
  }
  return out;
}

std::vector<int32_t> mergeSmallCommunities(std::vector<int32_t> assign, const WeightedAdj& adj, int64_t min_size) {
  const size_t n = assign.size();
  int32_t communities = 0;
  for (int32_t c : assign) communities = std::max(communities, c + 1);
  std::vector<std::vector<int32_t>> members(communities);
  for (size_t u = 0; u < n; ++u) members[assign[u]].push_back(static_cast<int32_t>(u));
  std::vector<int32_t> smallest(communities, -1);
  for (int32_t c = 0; c < communities; ++c)
    if (!members[c].empty()) smallest[c] = members[c].front();
  std::vector<bool> frozen(communities, false);
  size_t live = 0;
  // Candidates in pick order: fewest members, then smallest member.
  std::set<std::tuple<size_t, int32_t, int32_t>> small;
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
  while (live >= 2 && !small.empty()) {
    int32_t picked = std::get<2>(*small.begin());
    small.erase(small.begin());
    int32_t target = strongestOutsideCommunity(adj, members[picked], assign, picked, acc);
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
    if (candidate(target)) small.insert(key(target));
  }
  return renumberCommunities(assign);
}

std::vector<std::string> topLabels(const std::map<std::string, int64_t>& counts) {
  std::vector<std::pair<std::string, int64_t>> items(counts.begin(), counts.end());
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size() && i < 5; ++i) out.push_back(items[i].first);
  return out;
}

SubgraphSummary aggregateCommunitySummary(const std::vector<int32_t>& assign, const WeightedGraph& g,
                                          const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges) {
  int32_t communities = 0;
  for (int32_t c : assign) communities = std::max(communities, c + 1);
  std::vector<int64_t> size(communities, 0);
  for (int32_t c : assign) ++size[c];
  std::vector<std::map<std::string, int64_t>> labels(communities);
  std::vector<bool> counted(assign.size(), false);
  for (const auto& node : nodes) {
    int32_t u = g.Find(node.ID);
    if (u < 0 || counted[u]) continue;
    counted[u] = true;
    ++labels[assign[u]][node.Label.empty() ? node.ID : node.Label];
  }
  std::map<std::pair<int32_t, int32_t>, int64_t> links;
  for (const auto& e : edges) {
    int32_t s = g.Find(e.SourceID), t = g.Find(e.TargetID);
    if (s < 0 || t < 0) continue;
    int32_t cs = assign[s], ct = assign[t];
    if (cs != ct) ++links[{std::min(cs, ct), std::max(cs, ct)}];
  }
  SubgraphSummary out;
  out.Nodes.emplace();
  for (int32_t c = 0; c < communities; ++c)
    out.Nodes->push_back({CommunityID(c), size[c], topLabels(labels[c])});
  // Pairs in the text order of their keys "a|b".
  std::vector<std::pair<std::string, CommunityEdge>> keyed;
  for (const auto& [pair, count] : links)
    keyed.push_back({std::to_string(pair.first) + "|" + std::to_string(pair.second),
                     {CommunityID(pair.first), CommunityID(pair.second), count}});
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.Edges.emplace();
  for (auto& [k, e] : keyed) out.Edges->push_back(std::move(e));
  return out;
}

Result<PartitionResult> DetectPartition(GraphStore& store, const PartitionOptions& o) {
  auto norm = normalizeOptions(o);
  if (norm.error) return Fail(norm.error);
  const PartitionOptions& opts = norm.options;
  VT_TRY(auto listing, ListGraph(ctx::Background(), store));
  PartitionResult r;
  if (listing.nodes.empty()) return r;

  WeightedGraph g = buildWeightedAdj(listing.nodes, listing.edges);
  const size_t n = g.ids.size();
  std::vector<std::vector<int32_t>> origins(n);
  for (size_t u = 0; u < n; ++u) origins[u] = {static_cast<int32_t>(u)};
  std::vector<int32_t> best_assign;
  double best_q = -std::numeric_limits<double>::infinity();
  const WeightedAdj* current = &g.adj;
  WeightedAdj folded;
  for (int64_t level = 0; level < opts.Levels;) {
    auto groups = partitionLouvain(*current, opts.Parallel);
    std::vector<int32_t> level_assign(current->size());
    std::vector<int32_t> base_assign(n);
    for (size_t i = 0; i < groups.size(); ++i) {
      for (int32_t m : groups[i]) {
        level_assign[m] = static_cast<int32_t>(i);
        for (int32_t b : origins[m]) base_assign[b] = static_cast<int32_t>(i);
      }
    }
    double q = computeWeightedModularity(*current, level_assign);
    r.Levels.push_back({level, static_cast<int64_t>(groups.size()), round4(q)});
    Folded f = foldWeighted(*current, level_assign, origins);
    if (q > best_q) best_assign = std::move(base_assign);
    if (!f.merged) break;
    ++level;
    origins = std::move(f.origins);
    best_q = std::max(best_q, q);
    if (f.adj.size() >= current->size()) break;
    folded = std::move(f.adj);
    current = &folded;
  }

  std::vector<int32_t> final_assign = mergeSmallCommunities(std::move(best_assign), g.adj, opts.MinCommunitySize);
  r.Modularity = round4(computeWeightedModularity(g.adj, final_assign));
  r.Compressed = aggregateCommunitySummary(final_assign, g, listing.nodes, listing.edges);
  for (size_t u = 0; u < n; ++u) r.Communities[g.ids[u]] = final_assign[u];
  return r;
}

}  // namespace vantri::brennic::analysis
