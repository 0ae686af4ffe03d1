/*
 * Keeps a graph in memory: nodes_ and edges_ hold the records, while node_at_, edge_at_, out_ and
 * in_ hold positions into them and must be brought up to date whenever a record moves. All of
 * these are guarded by mu_, and each change raises revision_, by which Compact tells whether its
 * cached numbered form still fits. New records go in through the chained builders Node and Edge,
 * also from the upserts. The fail_list flags make the listings, and what reads through them,
 * return an error.
 */
#include "products/brennic/analysis/memstore.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "platform/ierr/ierr.h"
#include "products/brennic/graph/compact.h"

namespace vantri::brennic::analysis {

namespace {

Error StoreFailure() { return ierr::New(ierr::ErrGeneric, "store unavailable"); }

}  // namespace

// A second call with the same id replaces the record where it stands, so positions stay valid and
// the listing order does not change. Returns the store for chaining.
MemoryStore& MemoryStore::Node(std::string id, std::string type, std::string label, Json props) {
  std::lock_guard lock(*mu_);
  graph::GraphNode n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  n.Label = std::move(label);
  n.Properties = std::move(props);
  n.CreatedAt = n.UpdatedAt = text::Now();
  if (auto it = node_at_.find(n.ID); it != node_at_.end()) {
    nodes_[it->second] = std::move(n);
  } else {
    node_at_[n.ID] = nodes_.size();
    nodes_.push_back(std::move(n));
  }
  ++revision_;
  return *this;
}

// Accepts ends that are no nodes, which lets a graph hold dangling edges; UpsertEdge is the way in
// that checks them. Without an id one is made from the number of edges: e0 for the first.
MemoryStore& MemoryStore::Edge(std::string source, std::string target, Json props, std::string direction,
                               std::string id, std::string type) {
  std::lock_guard lock(*mu_);
  graph::GraphEdge e;
  e.ID = id.empty() ? "e" + std::to_string(edges_.size()) : std::move(id);
  e.Type = std::move(type);
  e.SourceID = std::move(source);
  e.TargetID = std::move(target);
  e.Direction = std::move(direction);
  e.Properties = std::move(props);
  e.CreatedAt = text::Now();
  size_t at = edges_.size();
  edge_at_[e.ID] = at;
  out_[e.SourceID].push_back(at);
  // A self-loop is entered only under out_, or GetNeighborsWithEdges, which reads both lists,
  // would return it twice.
  if (e.TargetID != e.SourceID) in_[e.TargetID].push_back(at);
  edges_.push_back(std::move(e));
  ++revision_;
  return *this;
}

// Called with mu_ held after an erase or a replacement. Erasing shifts every later record, so
// stored positions would point to the wrong ones; rebuilding all of them costs time linear in the
// graph.
void MemoryStore::Reindex() {
  node_at_.clear();
  edge_at_.clear();
  out_.clear();
  in_.clear();
  for (size_t i = 0; i < nodes_.size(); ++i) node_at_[nodes_[i].ID] = i;
  for (size_t i = 0; i < edges_.size(); ++i) {
    const auto& e = edges_[i];
    edge_at_[e.ID] = i;
    out_[e.SourceID].push_back(i);
    if (e.TargetID != e.SourceID) in_[e.TargetID].push_back(i);
  }
}

graph::GraphCount MemoryStore::Count(const ctx::Context&) {
  std::lock_guard lock(*mu_);
  return {static_cast<int64_t>(nodes_.size()), static_cast<int64_t>(edges_.size())};
}

Status MemoryStore::DeleteEdge(const ctx::Context&, const std::string& id) {
  std::lock_guard lock(*mu_);
  auto it = edge_at_.find(id);
  if (it == edge_at_.end()) return Fail(graph::ErrEdgeNotFound);
  edges_.erase(edges_.begin() + static_cast<int64_t>(it->second));
  Reindex();
  ++revision_;
  return {};
}

Status MemoryStore::DeleteNode(const ctx::Context&, const std::string& id) {
  std::lock_guard lock(*mu_);
  auto it = node_at_.find(id);
  if (it == node_at_.end()) return Fail(graph::ErrNodeNotFound);
  nodes_.erase(nodes_.begin() + static_cast<int64_t>(it->second));
  // Edges at the node go with it, and before Reindex, so that no index entry refers to a removed
  // edge.
  std::erase_if(edges_, [&](const graph::GraphEdge& e) { return e.SourceID == id || e.TargetID == id; });
  Reindex();
  ++revision_;
  return {};
}

Result<graph::GraphEdge> MemoryStore::GetEdge(const ctx::Context&, const std::string& id) {
  std::lock_guard lock(*mu_);
  auto it = edge_at_.find(id);
  if (it == edge_at_.end()) return Fail(graph::ErrEdgeNotFound);
  return edges_[it->second];
}

Result<graph::GraphNode> MemoryStore::GetNode(const ctx::Context&, const std::string& id) {
  std::lock_guard lock(*mu_);
  auto it = node_at_.find(id);
  if (it == node_at_.end()) return Fail(graph::ErrNodeNotFound);
  return nodes_[it->second];
}

Result<std::vector<graph::GraphEdge>> MemoryStore::GetNeighborsWithEdges(const ctx::Context&, const std::string& id) {
  std::lock_guard lock(*mu_);
  if (!node_at_.contains(id)) return Fail(graph::ErrNodeNotFound);
  std::vector<graph::GraphEdge> out;
  for (const auto* list : {&out_, &in_}) {
    auto it = list->find(id);
    if (it == list->end()) continue;
    for (size_t i : it->second) out.push_back(edges_[i]);
  }
  return out;
}

// Breadth-first by rounds up to depth, with direction ignored; the start is marked visited and not
// returned. Takes no lock of its own, since GetNode and GetNeighborsWithEdges each lock.
Result<std::vector<graph::GraphNode>> MemoryStore::GetNeighbors(const ctx::Context& c, const std::string& id,
                                                                int depth) {
  if (depth <= 0) depth = 1;
  VT_TRY(auto start, GetNode(c, id));
  std::unordered_set<std::string> visited{start.ID};
  std::vector<std::string> frontier{start.ID};
  std::vector<graph::GraphNode> out;
  for (int d = 0; d < depth && !frontier.empty(); ++d) {
    std::vector<std::string> next;
    for (const auto& u : frontier) {
      VT_TRY(auto edges, GetNeighborsWithEdges(c, u));
      for (const auto& e : edges) {
        // The end that is not u; a self-loop gives u itself, which visited turns away.
        const std::string& v = e.SourceID == u ? e.TargetID : e.SourceID;
        if (!visited.insert(v).second) continue;
        if (auto n = GetNode(c, v)) out.push_back(std::move(*n));
        next.push_back(v);
      }
    }
    frontier = std::move(next);
  }
  return out;
}

Result<std::vector<graph::GraphEdge>> MemoryStore::ListEdges(const ctx::Context&) {
  std::lock_guard lock(*mu_);
  if (fail_list_edges) return Fail(StoreFailure());
  return edges_;
}

Result<std::vector<graph::GraphNode>> MemoryStore::ListNodes(const ctx::Context&) {
  std::lock_guard lock(*mu_);
  if (fail_list_nodes) return Fail(StoreFailure());
  return nodes_;
}

Status MemoryStore::MergeNode(const ctx::Context&, const std::string&, const std::vector<std::string>&) {
  return Fail(ierr::New(ierr::ErrGeneric, "merge is not supported by the test store"));
}

// Reads through the listings, so an injected failure comes out here as well.
Result<graph::GraphStats> MemoryStore::Stats(const ctx::Context& c) {
  VT_TRY(auto nodes, ListNodes(c));
  VT_TRY(auto edges, ListEdges(c));
  return graph::ComputeStats(nodes, edges);
}

Result<graph::Subgraph> MemoryStore::SubgraphFilter(const ctx::Context& c, const graph::SubgraphFilterOptions& options) {
  VT_TRY(auto nodes, ListNodes(c));
  VT_TRY(auto edges, ListEdges(c));
  return graph::ApplySubgraphFilter(nodes, edges, options);
}

Status MemoryStore::UpsertEdge(const ctx::Context&, graph::GraphEdge edge) {
  {
    // Held only in this block: Edge, called below, locks mu_ itself.
    std::lock_guard lock(*mu_);
    if (!node_at_.contains(edge.SourceID))
      return Fail(ierr::New(graph::ErrEdgeReferenceViolation, "边源节点不存在: " + edge.SourceID));
    if (!node_at_.contains(edge.TargetID))
      return Fail(ierr::New(graph::ErrEdgeReferenceViolation, "边目标节点不存在: " + edge.TargetID));
    if (auto it = edge_at_.find(edge.ID); !edge.ID.empty() && it != edge_at_.end()) {
      edges_[it->second] = std::move(edge);
      // The new record may have other ends, so out_ and in_ have to be rebuilt.
      Reindex();
      ++revision_;
      return {};
    }
  }
  Edge(edge.SourceID, edge.TargetID, edge.Properties, edge.Direction.empty() ? "directed" : edge.Direction, edge.ID,
       edge.Type);
  return {};
}

Status MemoryStore::UpsertNode(const ctx::Context&, graph::GraphNode node) {
  Node(node.ID, node.Type, node.Label, node.Properties);
  return {};
}

std::shared_ptr<const graph::CompactGraph> MemoryStore::Compact(const ctx::Context&) {
  // An injected listing failure must reach the analytics.
  if (fail_list_nodes || fail_list_edges) return nullptr;
  std::lock_guard lock(*mu_);
  if (!compact_ || compact_revision_ != revision_) {
    // Lets go of the old form before the new one is built; a caller still holding it keeps it
    // alive. A null result from the build does not count as cached: the next call tries again.
    compact_ = nullptr;
    compact_ = graph::BuildCompactGraph(nodes_, edges_);
    compact_revision_ = revision_;
  }
  return compact_;
}

std::uint64_t MemoryStore::Revision() const {
  std::lock_guard lock(*mu_);
  return revision_;
}

}  // namespace vantri::brennic::analysis
