// The graph restricted to a time window: an edge belongs to a window when
// its property "occurrence_time" holds an instant inside it; nodes enter
// only as ends of such edges. The operations read the store under a
// background context, so the end of a request does not stop them.
//
//   analysis::TimeWindow w{.From = from, .To = to};
//   VT_TRY(auto sub, analysis::TemporalSubgraph(store, w));
//   VT_TRY(auto trend, analysis::TemporalTrend(store, w, "week"));
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/text/text.h"
#include "products/brennic/analysis/algorithms.h"

namespace vantri::brennic::analysis {

// Both bounds inclusive; the zero time leaves a side open.
struct TimeWindow {
  vantri::Time From{};
  vantri::Time To{};

  // "VALIDATION_ERROR" when both bounds are set and From is later than To.
  Status Valid() const;
};

struct Bucket {
  vantri::Time Time{};  // midnight UTC of the bucket's first day
  int64_t Nodes = 0;    // nodes seen for the first time in this bucket
  int64_t Edges = 0;
};

struct TemporalSubgraphResult {
  std::vector<GraphNode> Nodes;  // ascending id
  std::vector<GraphEdge> Edges;  // ascending edge id
};

Result<TemporalSubgraphResult> TemporalSubgraph(GraphStore& store, const TimeWindow& window);
// bucket: exactly "day", "week" (Monday to Sunday) or "month".
Result<std::vector<Bucket>> TemporalTrend(GraphStore& store, const TimeWindow& window, const std::string& bucket);
// The weighted shortest path over the window's edges only.
Result<PathResult> PathWithTime(GraphStore& store, const std::string& from_id, const std::string& to_id,
                                const TimeWindow& window);

inline constexpr std::string_view kOutsideWindowHint = "起点或终点不在时窗子图内（无命中边或节点不存在）";

// The instant of a text in one of the accepted forms, tried in order: RFC
// 3339 with a zone; "2006-01-02 15:04:05" and "2006-01-02T15:04:05" (an
// optional fraction, read as UTC); "2006-01-02" (midnight UTC). The text is
// taken as it stands (trim it first).
std::optional<vantri::Time> ParseTimeLayouts(std::string_view text);

// The edge's "occurrence_time" (a text, trimmed), or none.
std::optional<vantri::Time> parseEdgeTime(const GraphEdge& edge);
bool inWindow(vantri::Time t, const TimeWindow& window);

struct WindowEdges {
  std::vector<GraphEdge> Edges;  // in listing order
  std::vector<vantri::Time> Times;
  std::unordered_set<std::string> EndIDs;
};
Result<WindowEdges> filterEdgesByWindow(const ctx::Context& c, GraphStore& store, const TimeWindow& window);

bool validBucket(std::string_view kind);
// The start of the bucket holding t: its UTC day, the Monday on or before
// it, or (any other kind) the first day of its month.
vantri::Time floorBucket(vantri::Time t, std::string_view kind);
// True when every wanted property is present with the same default text
// form (30 matches "30"); an empty or absent wanted map matches anything.
bool propsMatch(const Json& properties, const Json& wanted);

// A read-only GraphStore over copies of a window's nodes and edges; every
// write fails with "INVALID_REQUEST" (400).
class temporalSubStore final : public GraphStore {
 public:
  temporalSubStore(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges);

  Status Close() override { return {}; }
  graph::GraphCount Count(const ctx::Context& c) override;
  Status DeleteEdge(const ctx::Context& c, const std::string& id) override;
  Status DeleteNode(const ctx::Context& c, const std::string& id) override;
  Status Flush(const ctx::Context&) override { return {}; }
  Result<GraphEdge> GetEdge(const ctx::Context& c, const std::string& id) override;
  Result<std::vector<GraphNode>> GetNeighbors(const ctx::Context& c, const std::string& id, int depth) override;
  Result<std::vector<GraphEdge>> GetNeighborsWithEdges(const ctx::Context& c, const std::string& id) override;
  Result<GraphNode> GetNode(const ctx::Context& c, const std::string& id) override;
  Status Health(const ctx::Context&) override { return {}; }
  Result<std::vector<GraphEdge>> ListEdges(const ctx::Context& c) override;
  Result<std::vector<GraphNode>> ListNodes(const ctx::Context& c) override;
  Status MergeNode(const ctx::Context& c, const std::string& primary_id,
                   const std::vector<std::string>& secondary_ids) override;
  Result<graph::GraphStats> Stats(const ctx::Context& c) override;
  Result<graph::Subgraph> SubgraphFilter(const ctx::Context& c, const graph::SubgraphFilterOptions& options) override;
  Status UpsertEdge(const ctx::Context& c, GraphEdge edge) override;
  Status UpsertNode(const ctx::Context& c, GraphNode node) override;
  std::uint64_t Revision() const override { return 0; }

  bool hasNode(const std::string& id) const { return nodes_.contains(id); }

 private:
  std::map<std::string, GraphNode> nodes_;
  std::vector<GraphEdge> edges_;  // ascending edge id
  std::map<std::string, size_t> by_id_;
};

std::unique_ptr<temporalSubStore> newTemporalSubStore(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges);

Json ToJson(const Bucket& b);
Json ToJson(const TemporalSubgraphResult& r);

}  // namespace vantri::brennic::analysis
