// Multi-level partition of the whole graph with parallel local moves, small
// communities folded into their best-linked neighbours, deterministic
// numbering and a compressed graph of communities; results cached in
// "ba_partitions" under the options and the graph's revision.
//
//   uint64_t rev = store.Revision();            // read once, before the lookup
//   VT_TRY(auto hit, analysis::LoadPartitionCache(db, rev, opts));
//   if (hit) return *hit;
//   VT_TRY(auto result, analysis::DetectPartition(store, opts));
//   if (auto st = analysis::SavePartitionCache(db, rev, opts, result); !st) log...;
//
// The revision is part of the key, so a result is never served for a graph
// that was written after it was computed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/db/db.h"
#include "products/brennic/analysis/models_partition.h"
#include "products/brennic/analysis/weighted.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::analysis {

// Zero fields take their defaults; a negative field gives "VALIDATION_ERROR"
// (422) together with the options unchanged.
struct NormalizedOptions {
  PartitionOptions options;
  Error error;  // null when valid
};
NormalizedOptions normalizeOptions(PartitionOptions o);

// 32 lowercase hex digits: the first 16 bytes of SHA-256 over the compact
// JSON of the normalised options and the graph revision.
std::string PartitionCacheKey(const PartitionOptions& o, uint64_t revision);

// The cached result for the options at this revision, or none. A database
// that is not open finds nothing.
Result<std::optional<PartitionResult>> LoadPartitionCache(const db::Database& db, uint64_t revision,
                                                          const PartitionOptions& o);
// Inserts the row or overwrites its params, result and modularity; a
// database that is not open stores nothing. Database errors come back as
// they are.
Status SavePartitionCache(const db::Database& db, uint64_t revision, const PartitionOptions& o,
                          const PartitionResult& result);

// Reads the store under a background context.
Result<PartitionResult> DetectPartition(GraphStore& store, const PartitionOptions& o);

// Internal steps, exposed for tests.
// Merges communities smaller than min_size (and not frozen) into the
// community of their most strongly linked outside node, then renumbers.
std::vector<int32_t> mergeSmallCommunities(std::vector<int32_t> assign, const CompactAdj& adj, int64_t min_size);
// Groups ordered by smallest member, numbered 0, 1, ...
std::vector<int32_t> renumberCommunities(const std::vector<int32_t>& assign);
// Sizes, top labels and the links between communities, read from g.
SubgraphSummary aggregateCommunitySummary(const std::vector<int32_t>& assign, const WeightedGraph& g);
// The same for g built from these nodes and edges.
inline SubgraphSummary aggregateCommunitySummary(const std::vector<int32_t>& assign, const WeightedGraph& g,
                                                 const std::vector<GraphNode>&, const std::vector<GraphEdge>&) {
  return aggregateCommunitySummary(assign, g);
}
// Keys by count descending, then key ascending; at most 5.
std::vector<std::string> topLabels(const std::map<std::string, int64_t>& counts);
double round4(double v);

}  // namespace vantri::brennic::analysis
