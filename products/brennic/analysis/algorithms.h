// Whole-graph analytics over a GraphStore: neighbourhood expansion, plain and
// weighted shortest paths, degree/betweenness/closeness centralities,
// PageRank, community detection, label propagation and strongly connected
// components. The whole-graph measures read the store's compact form of the
// graph (graph/compact.h; built from the listings when the store keeps
// none), the walks read the store; every call computes in memory and
// returns a fresh answer.
//
//   VT_TRY(auto view, analysis::Expand(c, store, "p1", 2, 100));
//   VT_TRY(auto ranks, analysis::PageRank(c, store, 0, 10, 0));
//   Json out = analysis::ToJson(ranks);
//
// Failures are QuendelError values returned as they are: "NOT_FOUND" for a
// node the store does not hold, "VALIDATION_ERROR" for bad arguments,
// "INTERNAL_SERVER_ERROR" when a listing fails. Rankings sort by score from
// high to low, equal scores by ascending id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::analysis {

using graph::GraphEdge;
using graph::GraphNode;
using graph::GraphStore;

// Codes and statuses of the expansion and path limits; every failure carries
// a detail of its own.
inline const ierr::QErr ErrExpandLimitExceeded =
    ierr::detail::Predefined("BRENNIC_EXPAND_LIMIT_EXCEEDED", 422, "展开节点数超过 limit 硬上限");
inline const ierr::QErr ErrPathLimitExceeded =
    ierr::detail::Predefined("BRENNIC_PATH_LIMIT_EXCEEDED", 422, "最短路径节点数超过 max 硬上限");

inline constexpr int64_t kMaxExpandDepth = 3;
inline constexpr int64_t kMaxExpandLimit = 1000;
inline constexpr size_t kMaxPathNodes = 100;

// ---- Expansion and shortest paths ----

struct GraphView {
  GraphNode Center;
  std::vector<GraphNode> Nodes;  // the start node first, then in the order found
  std::vector<GraphEdge> Edges;  // distinct edges in the order met
  std::map<std::string, int64_t> Levels;
};

struct PathResult {
  std::optional<std::vector<std::string>> Path;
  std::optional<std::vector<GraphNode>> Nodes;
  std::optional<std::vector<GraphEdge>> Edges;
  int64_t Distance = 0;
  std::string Hint;  // set only when the target cannot be reached
};

inline constexpr std::string_view kUnreachableHint = "目标节点不可达（无路径）";

// Breadth-first neighbourhood of node_id within depth (1..3) hops, failing
// when it holds more than limit (1..1000) nodes. When keep is given, a node
// it refuses is treated as missing: not walked through, not counted, its
// edges left out (refused as the start, the answer of a missing start).
Result<GraphView> Expand(const ctx::Context& c, GraphStore& store, const std::string& node_id, int64_t depth,
                         int64_t limit, const std::function<bool(const GraphNode&)>& keep = {});
// Fewest hops, edges read in both directions.
Result<PathResult> ShortestPath(const ctx::Context& c, GraphStore& store, const std::string& from_id,
                                const std::string& to_id);
// Least total "weight" (Dijkstra with lazy deletion); the distance is the
// path's weight truncated toward zero.
Result<PathResult> ShortestPathWeighted(const ctx::Context& c, GraphStore& store, const std::string& from_id,
                                        const std::string& to_id);
// The answer for a known path: its nodes and one joining edge per hop.
Result<PathResult> buildPathResult(const ctx::Context& c, GraphStore& store, const std::vector<std::string>& path);
// The edge property "weight" as a number; 1 when absent or unreadable.
double edgeWeight(const GraphEdge& edge);
// The first edge listed for u that joins u and v, in either direction.
std::optional<GraphEdge> edgeBetween(const ctx::Context& c, GraphStore& store, const std::string& u,
                                     const std::string& v);
double weightBetween(const ctx::Context& c, GraphStore& store, const std::string& u, const std::string& v);

// The weighted search's queue: a binary min-heap on dist. A push moves the
// entry up while it is strictly less than its parent; a pop swaps the root
// with the last entry, moves the new root down (the right child only when
// strictly less than the left, exchanging while strictly less) and removes
// the last. Ties between equal distances follow from exactly these moves.
struct pathItem {
  std::string id;
  double dist = 0;  // tentative distance when queued
};
class pathPQ {
 public:
  bool empty() const { return h_.empty(); }
  void Push(pathItem item);
  pathItem Pop();

 private:
  std::vector<pathItem> h_;
};

// ---- Centralities and PageRank ----

struct DegreeCentrality {
  std::string NodeID;
  int64_t Degree = 0;
  int64_t InDegree = 0;
  int64_t OutDegree = 0;
};

struct BetweennessEntry {
  std::string NodeID;
  double Score = 0;
};

struct CentralityResult {
  std::string Kind;
  std::vector<DegreeCentrality> Degree;
  std::vector<BetweennessEntry> Between;
  int64_t TopK = 0;
  int64_t Sampled = 0;
};

struct PageRankEntry {
  std::string NodeID;
  double Score = 0;
};

struct PageRankResult {
  std::optional<std::vector<PageRankEntry>> Entries;
  int64_t TopK = 0;
  int64_t Iterations = 0;
};

struct ClosenessEntry {
  std::string NodeID;
  double Score = 0;
};

struct ClosenessResult {
  std::optional<std::vector<ClosenessEntry>> Entries;
  int64_t TopK = 0;
  int64_t Sampled = 0;
};

inline constexpr int64_t kDefaultTopK = 20;
inline constexpr size_t kSampleSize = 500;

// kind "degree" or "betweenness"; node_ids (may be empty) restricts the
// answer to those nodes.
Result<CentralityResult> Centrality(const ctx::Context& c, GraphStore& store, const std::vector<std::string>& node_ids,
                                    const std::string& kind);
// iterations < 1 means 100, top_k < 1 means 20, damping 0 means 0.85. More
// than kMaxPageRankIterations rounds are refused (400); the rounds stop
// with the context's error once it ends.
inline constexpr int64_t kMaxPageRankIterations = 1000;
Result<PageRankResult> PageRank(const ctx::Context& c, GraphStore& store, int64_t iterations, int64_t top_k,
                                double damping);
Result<ClosenessResult> Closeness(const ctx::Context& c, GraphStore& store, int64_t top_k);

// Up to cap ids drawn with probability proportional to their weight (ids of
// weight 0 are never drawn; when at most cap ids have a positive weight, all
// of them in the given order). Draws come from a process-wide generator
// seeded unpredictably, at most cap * 10 of them.
std::vector<std::string> sampleByDegree(const std::vector<std::string>& ids, const std::vector<int64_t>& weights,
                                        size_t cap);

// ---- Communities, label propagation, strongly connected components ----

struct Community {
  std::string ID;
  std::vector<std::string> Members;
  int64_t Size = 0;
};

struct CommunityResult {
  std::string Method;
  std::optional<std::vector<Community>> Communities;
  double Modularity = 0;
};

struct SCC {
  std::string ID;
  std::vector<std::string> Members;
  int64_t Size = 0;
};

struct SCCResult {
  std::optional<std::vector<SCC>> Components;
  int64_t Count = 0;
};

inline constexpr size_t kMaxCommunities = 50;

// Connected components, each component of two or more nodes split further by
// Louvain; at most 50 communities.
Result<CommunityResult> DetectCommunity(const ctx::Context& c, GraphStore& store);
// max_iter < 1 means 20.
Result<CommunityResult> LabelPropagation(const ctx::Context& c, GraphStore& store, int64_t max_iter);
// Tarjan's algorithm with an explicit stack; edge direction counts.
Result<SCCResult> StronglyConnectedComponents(const ctx::Context& c, GraphStore& store);

// ---- JSON answers ----

Json ToJson(const GraphView& v);
Json ToJson(const PathResult& r);
Json ToJson(const CentralityResult& r);
Json ToJson(const PageRankResult& r);
Json ToJson(const ClosenessResult& r);
Json ToJson(const Community& c);
Json ToJson(const CommunityResult& r);
Json ToJson(const SCCResult& r);

// ---- Shared by the analytics ----

// "NOT_FOUND"/404 "图节点不存在: <id>" for a store's node-not-found error,
// any other error unchanged.
Error MapNodeNotFound(const Error& err, const std::string& id);
// "INTERNAL_SERVER_ERROR"/500 "枚举图节点失败" / "枚举图边失败".
Error ListNodesFailed();
Error ListEdgesFailed();
// "INTERNAL_SERVER_ERROR"/500 "图规模超出分析上限": the graph does not fit
// the numbered form the analytics run over.
Error GraphTooLarge();
// Multiplies by 10^digits, rounds halves away from zero, divides again.
double RoundTo(double v, int digits);

}  // namespace vantri::brennic::analysis
