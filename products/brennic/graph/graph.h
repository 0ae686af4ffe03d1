// The investigation product's property graph: records, the store contract
// every implementation keeps, the coded errors and the pure helpers shared
// by the stores and the analytics.
//
//   auto store = graph::NewGraphStore(mode, path, uri, user, pass, std::nullopt);
//   VT_TRY(auto node, (*store)->GetNode(c, "p1"));
//   if (!node && graph::IsCode(err, graph::ErrNodeNotFound)) ...
//
// Property maps are JSON values: null means "no map" (an upsert then keeps
// the stored map in the file store), an object is the map itself. Records
// handed out by a store are copies (VisitNeighbors may lend its own).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::brennic::graph {

inline constexpr std::string_view kDirected = "directed";
inline constexpr std::string_view kBidirectional = "bidirectional";

struct GraphNode {
  std::string ID{};
  std::string Type{};
  std::string Label{};
  Json Properties{};  // null: no map; else an object
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct GraphEdge {
  std::string ID{};
  std::string Type{};
  std::string SourceID{};
  std::string TargetID{};
  std::string Direction{};
  Json Properties{};  // null: no map; else an object
  std::string DataSourceID{};
  Time CreatedAt{};
};

struct GraphStats {
  std::int64_t Nodes = 0;
  std::int64_t Edges = 0;
  std::map<std::string, std::int64_t> NodeTypes{};
  std::map<std::string, std::int64_t> EdgeTypes{};
  double AvgDegree = 0;
};

// The answer of Count.
struct GraphCount {
  std::int64_t Nodes = 0;
  std::int64_t Edges = 0;
};

struct SubgraphFilterOptions {
  std::vector<std::string> Types{};
  Json Properties{};  // null or an object; empty sets no condition
  int MaxDepth = 0;
  std::vector<std::string> RootIDs{};
};

// The answer of ApplySubgraphFilter / SubgraphFilter. Both lists are absent
// (null in JSON answers) when nothing was selected, else both present.
struct Subgraph {
  std::optional<std::vector<GraphNode>> Nodes{};
  std::optional<std::vector<GraphEdge>> Edges{};
};

// JSON forms: keys in field order, "properties" left out when empty or
// absent, property maps written with their keys in ascending byte order.
Json ToJson(const GraphNode& node);
// Appends json::Write(ToJson(node)) to out without building the value.
void AppendJson(std::string& out, const GraphNode& node);
// A text member of a property map as written: true, with `replacement`
// set, writes that instead of `value`.
using PropertyText = bool (*)(std::string_view key, const std::string& value, std::string& replacement);
// AppendJson with the text values at the top of the property map passed
// through `shown` (none: as they are).
void AppendJson(std::string& out, const GraphNode& node, PropertyText shown);
Json ToJson(const GraphEdge& edge);
Json ToJson(const GraphStats& stats);
// Readers accept any key order; unknown keys are ignored. A wrong type or a
// bad time fails.
Result<GraphNode> NodeFromJson(const Json& j);
Result<GraphEdge> EdgeFromJson(const Json& j);

// Fails on numbers JSON cannot express (NaN, infinities) anywhere in v.
Status CheckProperties(const Json& props);
// The property map as compact JSON with keys in ascending byte order at
// every level; "null" for no map. Fails as CheckProperties.
Result<std::string> EncodeProperties(const Json& props);

// The most bytes a node's or an edge's property map may take as compact
// JSON. A write beyond it changes nothing and fails with VALIDATION_ERROR
// (422), `what` ("节点" or "边") naming the record in the detail.
inline constexpr std::size_t kMaxPropertyBytes = 64 * 1024;
Status CheckPropertySize(const Json& props, std::string_view what);
// The classifications of every node a merge folds (under "classification":
// a text, or each text of a list; none counts as a blank one) set on the
// merged properties, each text once, so that only a reader of all of them
// sees the result; removed when no node had one.
void KeepEveryClassification(Json& merged, const std::vector<Json>& folded);

// The most bytes of a node's id, type and label, and of an edge's id, type,
// end ids, direction and data source id. A write beyond it changes nothing
// and fails with VALIDATION_ERROR (422) naming the record and the field.
inline constexpr std::size_t kMaxFieldBytes = 4 * 1024;
// Its fields, then its properties (CheckPropertySize).
Status CheckNodeBounds(const GraphNode& node);
Status CheckEdgeBounds(const GraphEdge& edge);

// Coded errors of the graph package; recognise them with IsCode.
inline const ierr::QErr ErrNodeNotFound =
    ierr::detail::Predefined("BRENNIC_GRAPH_NODE_NOT_FOUND", 404, "图节点不存在");
inline const ierr::QErr ErrEdgeNotFound =
    ierr::detail::Predefined("BRENNIC_GRAPH_EDGE_NOT_FOUND", 404, "图边不存在");
inline const ierr::QErr ErrEdgeReferenceViolation =
    ierr::detail::Predefined("BRENNIC_GRAPH_REFERENCE_VIOLATION", 409, "边引用不存在的节点（悬挂边）");
inline const ierr::QErr ErrPersistence =
    ierr::detail::Predefined("BRENNIC_GRAPH_PERSIST_FAILED", 500, "图数据持久化失败");

// True when err itself (not unwrapped) is a QuendelError with the code of
// target.
bool IsCode(const Error& err, const ierr::QErr& target);

struct CompactGraph;  // compact.h

// The store contract. Every operation may be called from many threads at
// once. No list comes back in a guaranteed order.
class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // Releases the store; the file store first writes unsaved changes.
  virtual Status Close() = 0;
  // Never fails; a store that cannot count reports 0.
  virtual GraphCount Count(const ctx::Context& c) = 0;
  // Unknown id: ErrEdgeNotFound.
  virtual Status DeleteEdge(const ctx::Context& c, const std::string& id) = 0;
  // Removes the node and every edge that has it as an end; unknown id:
  // ErrNodeNotFound.
  virtual Status DeleteNode(const ctx::Context& c, const std::string& id) = 0;
  virtual Status Flush(const ctx::Context& c) = 0;
  virtual Result<GraphEdge> GetEdge(const ctx::Context& c, const std::string& id) = 0;
  // Breadth-first over edges in both directions, depth <= 0 counts as 1;
  // nearer levels first, the start node never listed.
  virtual Result<std::vector<GraphNode>> GetNeighbors(const ctx::Context& c, const std::string& id,
                                                      int depth) = 0;
  // Calls visit with each node GetNeighbors answers, in its order, and its
  // AppendJson(·, node, shown) text, before it returns; fails as
  // GetNeighbors does, before any call. A store may hand out its own
  // records (no copies), keep the texts it made until its next write and
  // hold its lock meanwhile: visit and through must not use the store.
  // With `through`, the walk lists and goes on from the nodes it accepts
  // only (each judged once, when first met), and never from an edge end
  // that names no node.
  using NeighbourVisit = std::function<void(const GraphNode& node, std::string_view json)>;
  using NeighbourFilter = std::function<bool(const GraphNode& node)>;
  virtual Status VisitNeighbors(const ctx::Context& c, const std::string& id, int depth, PropertyText shown,
                                const NeighbourVisit& visit, const NeighbourFilter& through = nullptr);
  // Every edge with the node as source or target (self-loops too), once each.
  virtual Result<std::vector<GraphEdge>> GetNeighborsWithEdges(const ctx::Context& c,
                                                               const std::string& id) = 0;
  virtual Result<GraphNode> GetNode(const ctx::Context& c, const std::string& id) = 0;
  virtual Status Health(const ctx::Context& c) = 0;
  virtual Result<std::vector<GraphEdge>> ListEdges(const ctx::Context& c) = 0;
  virtual Result<std::vector<GraphNode>> ListNodes(const ctx::Context& c) = 0;
  // Folds the secondaries into the primary (edges re-attached, properties
  // copied, "merged_entity_ids" and "merged" set, secondaries deleted).
  virtual Status MergeNode(const ctx::Context& c, const std::string& primary_id,
                           const std::vector<std::string>& secondary_ids) = 0;
  virtual Result<GraphStats> Stats(const ctx::Context& c) = 0;
  virtual Result<Subgraph> SubgraphFilter(const ctx::Context& c, const SubgraphFilterOptions& options) = 0;
  virtual Status UpsertEdge(const ctx::Context& c, GraphEdge edge) = 0;
  virtual Status UpsertNode(const ctx::Context& c, GraphNode node) = 0;
  // Sets one property of a stored node and stamps it updated, keeping every
  // other property as the store holds it at that moment; unknown id:
  // ErrNodeNotFound. This form reads the node and upserts it; a store that
  // can change it in one step does so.
  virtual Status SetNodeProperty(const ctx::Context& c, const std::string& id, const std::string& key, Json value);

  // A number that every write through this store advances (also a write that
  // failed after changing something), so that results computed from the
  // graph can be keyed by it. Equal revisions of one store object mean no
  // write happened in between; a fresh store starts from a random value, so
  // revisions of different store objects do not collide. Read-only views
  // return a constant.
  virtual std::uint64_t Revision() const = 0;

  // The graph by node number at the current revision (compact.h), built
  // once per revision and kept until the next write; all of it from one
  // consistent state. Null when the store keeps none, or when the graph
  // does not fit the form: the analytics then build one from ListNodes and
  // ListEdges.
  virtual std::shared_ptr<const CompactGraph> Compact(const ctx::Context& c) {
    (void)c;
    return nullptr;
  }
};

// A random first revision for a new store.
std::uint64_t NewRevisionBase();

// "e_" + the first 8 bytes of SHA-256("source|typ|target|direction") in
// lowercase hex.
std::string DeriveEdgeID(std::string_view source, std::string_view typ, std::string_view target,
                         std::string_view direction);

// Pure helpers shared by the stores and the analytics.
Result<Subgraph> ApplySubgraphFilter(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges,
                                     const SubgraphFilterOptions& options);
bool matchesNodeFilter(const GraphNode& node, const std::vector<std::string>& types, const Json& props);
// Numbers of any kind compare as 64-bit floats; everything else must be
// deeply equal (objects key by key in any order).
bool propertyEqual(const Json& a, const Json& b);
GraphStats ComputeStats(const std::vector<GraphNode>& nodes, const std::vector<GraphEdge>& edges);
// Node id -> neighbour ids in order of first appearance; self-loops skipped,
// direction ignored.
std::unordered_map<std::string, std::vector<std::string>> buildUndirectedAdjacency(
    const std::vector<GraphEdge>& edges);

// Stats and SubgraphFilter as the stores run them: ListNodes, then
// ListEdges (a listing error is returned as is), then ComputeStats or
// ApplySubgraphFilter over the whole graph.
Result<GraphStats> StatsOfListings(GraphStore& store, const ctx::Context& c);
Result<Subgraph> SubgraphOfListings(GraphStore& store, const ctx::Context& c, const SubgraphFilterOptions& options);

// A structured logger whose records carry the attribute "logger".
class Logger {
 public:
  explicit Logger(std::string name, log::Logger base = {}) : name_(std::move(name)), base_(std::move(base)) {}
  void Info(std::string_view message, log::Attrs attrs = {}) const;
  void Warn(std::string_view message, log::Attrs attrs = {}) const;
  void Error(std::string_view message, log::Attrs attrs = {}) const;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  log::Logger base_;
};

// The process's default logger named `name`.
inline Logger GetLogger(std::string name) { return Logger(std::move(name)); }

}  // namespace vantri::brennic::graph
