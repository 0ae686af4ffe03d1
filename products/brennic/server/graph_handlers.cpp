// The graph routes: nodes, edges, counts, neighbours, merge and subgraph for
// every signed-in caller (reads filtered by classification and masked), and
// expansion, path, centrality and community for administrators.
#include <algorithm>
#include <map>
#include <set>

#include "platform/http/context.h"
#include "platform/util/uuid.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/abac/mask.h"
#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/server/eventbus_wiring.h"
#include "products/brennic/server/graph_views.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

using graph::GraphEdge;
using graph::GraphNode;

Error invalid(std::string detail) { return ierr::New(ierr::ErrInvalidRequest, std::move(detail)); }
bool blank(std::string_view s) { return text::TrimUnicodeSpace(s).empty(); }

Json nodesJson(const std::vector<GraphNode>& nodes) {
  Json out = Json::array();
  for (const auto& n : nodes) out.push_back(graph::ToJson(n));
  return out;
}

// okData of nodesJson(nodes), written without building the value.
void okNodes(http::Context& c, const std::vector<GraphNode>& nodes) {
  std::string out = R"({"code":0,"data":[)";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i) out.push_back(',');
    graph::AppendJson(out, nodes[i]);
  }
  out += "]}";
  c.Data(200, http::kContentTypeJSON, std::move(out));
}

Json edgesJson(const std::vector<GraphEdge>& edges) {
  Json out = Json::array();
  for (const auto& e : edges) out.push_back(graph::ToJson(e));
  return out;
}

// nodeVisible for the nodes of one answer: a node whose classification is
// one text is judged once per text (the nodes of an answer repeat a few).
class ReadFilter {
 public:
  ReadFilter(Server& s, http::Context& c) : s_(s), c_(c) {}
  bool operator()(const GraphNode& node) {
    if (node.Properties.is_object()) {
      if (auto it = node.Properties.find("classification"); it != node.Properties.end() && it->is_string()) {
        const auto& classification = it->get_ref<const std::string&>();
        if (last_ && last_->first == classification) return last_->second;
        auto d = decided_.find(classification);
        if (d == decided_.end()) d = decided_.emplace(classification, s_.nodeVisible(c_, node)).first;
        last_ = &*d;
        return d->second;
      }
    }
    return s_.nodeVisible(c_, node);
  }

 private:
  Server& s_;
  http::Context& c_;
  std::map<std::string, bool, std::less<>> decided_;
  const std::pair<const std::string, bool>* last_ = nullptr;  // the last one judged
};

Error badBody(const Error& err) { return ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: " + ErrorText(err)); }

// The read filter in front of a write that names node `id`: a node the
// caller may not read fails with `hidden` (what a missing one answers); a
// missing node is left to the store's own answer.
Status readableOrMissing(Server& s, http::Context& c, const std::string& id, const Error& hidden) {
  auto node = s.graphStore->GetNode(c, id);
  if (!node) return graph::IsCode(node.error(), graph::ErrNodeNotFound) ? Status{} : Fail(node.error());
  if (!s.nodeVisible(c, *node)) return Fail(hidden);
  return {};
}

// An edge is readable when both of its ends are.
Status edgeReadable(Server& s, http::Context& c, const GraphEdge& e) {
  VT_CHECK(readableOrMissing(s, c, e.SourceID, graph::ErrEdgeNotFound));
  return readableOrMissing(s, c, e.TargetID, graph::ErrEdgeNotFound);
}

// The edge the store holds for `sent` (its id and direction filled as the
// store fills them): the one under its id, or the stored edge with its
// source, type, target and direction that the write updated instead.
Result<GraphEdge> storedEdge(graph::GraphStore& store, const ctx::Context& c, const GraphEdge& sent) {
  auto same = [&](const GraphEdge& e) {
    return e.SourceID == sent.SourceID && e.Type == sent.Type && e.TargetID == sent.TargetID &&
           e.Direction == sent.Direction;
  };
  if (auto e = store.GetEdge(c, sent.ID); e && same(*e)) return e;
  VT_TRY(auto edges, store.GetNeighborsWithEdges(c, sent.SourceID));
  for (auto& e : edges)
    if (same(e)) return std::move(e);
  return Fail(graph::ErrEdgeNotFound);
}

}  // namespace

std::vector<std::string> graphNodeClassification(const GraphNode& node) {
  auto out = abac::Classifications(node.Properties);
  if (out.empty()) out.emplace_back();
  return out;
}

void maskNodeProperties(GraphNode& node) {
  abac::MaskInPlace(node.Properties, abac::DefaultSensitiveFields());
}

bool Server::nodeVisible(http::Context& c, const GraphNode& node) {
  for (const auto& classification : graphNodeClassification(node))
    if (!classificationAllowed(c, "graph.node", classification)) return false;
  return true;
}

std::vector<GraphNode> Server::visibleNodes(http::Context& c, std::vector<GraphNode> nodes, std::set<std::string>* hidden) {
  std::vector<GraphNode> out;
  out.reserve(nodes.size());
  ReadFilter readable(*this, c);
  for (auto& n : nodes) {
    if (!readable(n)) {
      if (hidden) hidden->insert(n.ID);
      continue;
    }
    maskNodeProperties(n);
    out.push_back(std::move(n));
  }
  return out;
}

Result<graph::SubgraphFilterOptions> parseSubgraphOptions(const http::Context& c) {
  graph::SubgraphFilterOptions o;
  auto list = [](const std::string& raw) {
    std::vector<std::string> out;
    for (const auto& part : text::Split(raw, ",")) {
      std::string t(text::TrimSpace(part));
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  };
  if (c.HasQuery("types")) o.Types = list(c.Query("types"));
  if (c.HasQuery("root_ids")) o.RootIDs = list(c.Query("root_ids"));
  o.MaxDepth = static_cast<int>(std::clamp<int64_t>(parseQueryInt(c, "depth", 0), -1, 1 << 20));
  o.Properties = Json::object();
  if (const std::string p = c.Query("properties"); !p.empty()) {
    auto v = json::Parse(p);
    if (!v || !v->is_object()) return Fail(invalid("properties 参数须为合法 JSON 对象"));
    // A filter compares stored values: on a property the caller sees
    // masked it would confirm the hidden characters one guess at a time.
    for (auto it = v->begin(); it != v->end(); ++it)
      if (abac::IsMaskedField(it.key(), abac::DefaultSensitiveFields()))
        return Fail(ierr::New(ierr::ErrValidation, "属性 " + text::Quote(it.key()) + " 对调用方脱敏，禁止用于子图过滤"));
    o.Properties = std::move(*v);
  }
  return o;
}

namespace {

Json edgeEventPayload(const GraphEdge& e) {
  return Json{{"edge_id", e.ID}, {"source_id", e.SourceID}, {"target_id", e.TargetID}, {"type", e.Type}};
}

}  // namespace

void Server::handleListGraphNodes(http::Context& c) {
  auto nodes = graphStore->ListNodes(c);
  if (!nodes) return errorResponse(c, nodes.error());
  okNodes(c, visibleNodes(c, std::move(*nodes), nullptr));
}

void Server::handleCreateGraphNode(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto node = graph::NodeFromJson(*body);
  if (!node) return errorResponse(c, badBody(node.error()));
  if (blank(node->Type)) return errorResponse(c, invalid("图节点 type 字段必填"));
  if (node->ID.empty()) node->ID = "graph:" + node->Type + ":" + util::NewUUID();
  if (auto st = readableOrMissing(*this, c, node->ID, graph::ErrNodeNotFound); !st)
    return errorResponse(c, st.error());
  GraphNode sent = *node;
  const bool existed = static_cast<bool>(graphStore->GetNode(c, sent.ID));
  if (auto st = graphStore->UpsertNode(c, std::move(*node)); !st) return errorResponse(c, st.error());
  auto stored = graphStore->GetNode(c, sent.ID);
  if (!stored) return errorResponse(c, stored.error());
  publishGraphEvent(*this, c, existed ? "node.updated" : "node.created",
                    Json{{"node_id", stored->ID}, {"type", stored->Type}, {"label", stored->Label}});
  // The stored node keeps what the body left out: the answer shows no more
  // than a read would, and the node as sent when the caller may not read it.
  GraphNode answer = nodeVisible(c, *stored) ? std::move(*stored) : std::move(sent);
  maskNodeProperties(answer);
  okData(c, graph::ToJson(answer), 201);
}

void Server::handleGetGraphNode(http::Context& c) {
  const std::string id = c.Param("id");
  if (blank(id)) return errorResponse(c, invalid("图节点 id 不能为空"));
  auto node = graphStore->GetNode(c, id);
  if (!node) return errorResponse(c, node.error());
  if (!nodeVisible(c, *node)) return errorResponse(c, graph::ErrNodeNotFound);
  maskNodeProperties(*node);
  okData(c, graph::ToJson(*node));
}

void Server::handleDeleteGraphNode(http::Context& c) {
  const std::string id = c.Param("id");
  if (blank(id)) return errorResponse(c, invalid("图节点 id 不能为空"));
  if (auto st = readableOrMissing(*this, c, id, graph::ErrNodeNotFound); !st) return errorResponse(c, st.error());
  if (auto st = graphStore->DeleteNode(c, id); !st) return errorResponse(c, st.error());
  publishGraphEvent(*this, c, "node.deleted", Json{{"node_id", id}, {"cascade_edges", true}});
  okData(c, Json{{"deleted", id}});
}

void Server::handleCreateGraphEdge(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto edge = graph::EdgeFromJson(*body);
  if (!edge) return errorResponse(c, badBody(edge.error()));
  if (blank(edge->SourceID)) return errorResponse(c, invalid("图边 source 字段必填"));
  if (blank(edge->TargetID)) return errorResponse(c, invalid("图边 target 字段必填"));
  if (blank(edge->Type)) return errorResponse(c, invalid("图边 type 字段必填"));
  const std::string dir(text::TrimUnicodeSpace(edge->Direction));
  if (!dir.empty() && dir != graph::kDirected && dir != graph::kBidirectional)
    return errorResponse(c, invalid("图边 direction 仅支持 directed/bidirectional（当前 " + dir + "）"));
  for (const auto* end : {&edge->SourceID, &edge->TargetID})
    if (auto st = readableOrMissing(*this, c, *end, graph::ErrNodeNotFound); !st) return errorResponse(c, st.error());
  // An id naming a stored edge moves it: its present ends must be readable.
  if (!edge->ID.empty()) {
    if (auto stored = graphStore->GetEdge(c, edge->ID)) {
      if (auto st = edgeReadable(*this, c, *stored); !st) return errorResponse(c, st.error());
    }
  }
  GraphEdge sent = *edge;
  if (sent.Direction.empty()) sent.Direction = std::string(graph::kDirected);
  if (sent.ID.empty()) sent.ID = graph::DeriveEdgeID(sent.SourceID, sent.Type, sent.TargetID, sent.Direction);
  if (auto st = graphStore->UpsertEdge(c, std::move(*edge)); !st) return errorResponse(c, st.error());
  auto stored = storedEdge(*graphStore, c, sent);
  if (!stored) return errorResponse(c, stored.error());
  publishGraphEvent(*this, c, "edge.created", edgeEventPayload(*stored));
  okData(c, graph::ToJson(*stored), 201);
}

void Server::handleDeleteGraphEdge(http::Context& c) {
  const std::string id = c.Param("id");
  if (blank(id)) return errorResponse(c, invalid("图边 id 不能为空"));
  auto edge = graphStore->GetEdge(c, id);
  if (!edge) return errorResponse(c, edge.error());
  if (auto st = edgeReadable(*this, c, *edge); !st) return errorResponse(c, st.error());
  if (auto st = graphStore->DeleteEdge(c, id); !st) return errorResponse(c, st.error());
  publishGraphEvent(*this, c, "edge.deleted", edgeEventPayload(*edge));
  okData(c, Json{{"deleted", id}});
}

// The counts of what the caller may see: the nodes the read filter keeps
// and the edges between two of them.
void Server::handleGraphStats(http::Context& c) {
  auto nodes = graphStore->ListNodes(c);
  if (!nodes) return errorResponse(c, nodes.error());
  auto edges = graphStore->ListEdges(c);
  if (!edges) return errorResponse(c, edges.error());
  std::set<std::string> hidden;
  const auto shown = visibleNodes(c, std::move(*nodes), &hidden);
  const auto seen = std::count_if(edges->begin(), edges->end(), [&](const graph::GraphEdge& e) {
    return !hidden.contains(e.SourceID) && !hidden.contains(e.TargetID);
  });
  okData(c, Json{{"nodes", static_cast<int64_t>(shown.size())}, {"edges", static_cast<int64_t>(seen)}});
}

void Server::handleGraphNeighbors(http::Context& c) {
  const std::string id = c.Param("id");
  if (blank(id)) return errorResponse(c, invalid("图节点 id 不能为空"));
  // A centre the caller may not read answers as a missing one.
  if (auto st = readableOrMissing(*this, c, id, graph::ErrNodeNotFound); !st) return errorResponse(c, st.error());
  // The store has no upper bound of its own: a depth beyond the graph's
  // size adds nothing.
  const int depth = static_cast<int>(std::clamp<int64_t>(parseQueryInt(c, "depth", 1), 0, 1 << 20));
  // okNodes of visibleNodes, written from the store's records as they are
  // visited; the nodes reached only through hidden ones left out.
  ReadFilter readable(*this, c);
  // Room for an answer as long as the last one on this thread.
  thread_local size_t last_size = 0;
  std::string out;
  out.reserve(std::max<size_t>(last_size + 1024, 4096));
  out = R"({"code":0,"data":[)";
  const std::string head = out;
  bool first = true, hid = false;
  auto append = [&](std::string_view json) {
    if (!first) out.push_back(',');
    first = false;
    out.append(json);
  };
  auto st = graphStore->VisitNeighbors(c, id, depth, &abac::MaskedDefault, [&](const GraphNode& n, std::string_view json) {
    if (!readable(n)) {
      hid = true;
      return;
    }
    append(json);
  });
  if (!st) return errorResponse(c, st.error());
  if (hid && depth > 1) {
    // A hidden node is a missing one: the walk again, without passing
    // through it (every node judged above).
    out = head;
    first = true;
    st = graphStore->VisitNeighbors(
        c, id, depth, &abac::MaskedDefault, [&](const GraphNode&, std::string_view json) { append(json); },
        [&](const GraphNode& n) { return readable(n); });
    if (!st) return errorResponse(c, st.error());
  }
  out += "]}";
  last_size = std::min<size_t>(out.size(), 1 << 20);
  c.Data(200, http::kContentTypeJSON, std::move(out));
}

void Server::handleGraphMergeNodes(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto primary = textMember(*body, "primary_id");
  if (!primary) return errorResponse(c, primary.error());
  std::vector<std::string> secondaries;
  if (auto it = body->find("secondary_ids"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return errorResponse(c, badBody(NewError("secondary_ids: expected an array")));
    for (const auto& s : *it) {
      if (!s.is_string()) return errorResponse(c, badBody(NewError("secondary_ids: expected strings")));
      secondaries.push_back(s.get<std::string>());
    }
  }
  if (blank(*primary)) return errorResponse(c, invalid("primary_id 不能为空"));
  if (secondaries.empty()) return errorResponse(c, invalid("secondary_ids 至少包含一个节点"));
  // Every node the merge names passes the read filter first, in the order
  // the store checks them; a hidden one answers as a missing one does.
  if (auto st = readableOrMissing(*this, c, *primary,
                                  ierr::New(graph::ErrNodeNotFound, "合并目标主节点不存在: " + *primary));
      !st)
    return errorResponse(c, st.error());
  for (const auto& sid : secondaries) {
    if (sid == *primary) break;
    if (auto st = readableOrMissing(*this, c, sid, ierr::New(graph::ErrNodeNotFound, "待合并次节点不存在: " + sid)); !st)
      return errorResponse(c, st.error());
  }
  if (auto st = graphStore->MergeNode(c, *primary, secondaries); !st) return errorResponse(c, st.error());
  auto merged = graphStore->GetNode(c, *primary);
  if (!merged) return errorResponse(c, merged.error());
  publishGraphEvent(*this, c, "entity.merged", Json{{"primary_id", *primary}, {"secondary_ids", secondaries}});
  Json shown = nullptr;
  if (nodeVisible(c, *merged)) {
    maskNodeProperties(*merged);
    shown = graph::ToJson(*merged);
  }
  okData(c, Json{{"primary_id", *primary}, {"merged_count", secondaries.size()}, {"merged_primary", shown}});
}

void Server::handleGraphSubgraph(http::Context& c) {
  auto options = parseSubgraphOptions(c);
  if (!options) return errorResponse(c, options.error());
  const bool hidden_root = std::any_of(options->RootIDs.begin(), options->RootIDs.end(), [&](const std::string& root) {
    auto n = graphStore->GetNode(c, root);
    return n && !nodeVisible(c, *n);
  });
  Result<graph::Subgraph> sub = graph::Subgraph{};
  std::set<std::string> hidden;
  std::vector<GraphNode> nodes;
  if (!hidden_root) {
    sub = graphStore->SubgraphFilter(c, *options);
    if (!sub) return errorResponse(c, sub.error());
    if (sub->Nodes) nodes = visibleNodes(c, std::move(*sub->Nodes), &hidden);
  }
  if (hidden_root || (!hidden.empty() && !options->RootIDs.empty())) {
    // A hidden node is a missing one: as a root, and on the way from the
    // roots. The selection again over what the caller may read.
    auto all = graphStore->ListNodes(c);
    if (!all) return errorResponse(c, all.error());
    auto all_edges = graphStore->ListEdges(c);
    if (!all_edges) return errorResponse(c, all_edges.error());
    std::vector<GraphNode> seen;
    hidden.clear();
    ReadFilter readable(*this, c);
    for (auto& n : *all) {
      if (readable(n))
        seen.push_back(std::move(n));
      else
        hidden.insert(n.ID);
    }
    std::erase_if(*all_edges, [&](const GraphEdge& e) { return hidden.contains(e.SourceID) || hidden.contains(e.TargetID); });
    sub = graph::ApplySubgraphFilter(seen, *all_edges, *options);
    if (!sub) return errorResponse(c, sub.error());
    nodes.clear();
    if (sub->Nodes) nodes = visibleNodes(c, std::move(*sub->Nodes), nullptr);
  }
  if (!sub->Nodes) return okData(c, Json{{"nodes", nullptr}, {"edges", nullptr}});
  std::vector<GraphEdge> edges;
  for (auto& e : sub->Edges.value_or(std::vector<GraphEdge>{}))
    if (!hidden.contains(e.SourceID) && !hidden.contains(e.TargetID)) edges.push_back(std::move(e));
  okData(c, Json{{"nodes", nodesJson(nodes)}, {"edges", edgesJson(edges)}});
}

void Server::handleGraphExpand(http::Context& c) {
  const std::string node = c.Query("node");
  if (node.empty()) return errorResponse(c, invalid("缺少 node 参数"));
  // The nodes the caller may not read are missing ones: they take no place
  // in the limit and lead nowhere.
  ReadFilter readable(*this, c);
  auto view = analysis::Expand(c, *graphStore, node, parseQueryInt(c, "depth", 1), parseQueryInt(c, "limit", 50),
                               [&](const GraphNode& n) { return readable(n); });
  if (!view) return errorResponse(c, view.error());
  maskNodeProperties(view->Center);
  std::set<std::string> hidden;
  view->Nodes = visibleNodes(c, std::move(view->Nodes), &hidden);
  for (const auto& id : hidden) view->Levels.erase(id);
  std::vector<GraphEdge> edges;
  for (auto& e : view->Edges)
    if (!hidden.contains(e.SourceID) && !hidden.contains(e.TargetID)) edges.push_back(std::move(e));
  view->Edges = std::move(edges);
  okData(c, analysis::ToJson(*view));
}

void Server::handleGraphPath(http::Context& c) {
  const std::string from = c.Query("from"), to = c.Query("to");
  if (from.empty() || to.empty()) return errorResponse(c, invalid("缺少 from/to 参数"));
  auto path = analysis::ShortestPath(c, *graphStore, from, to);
  if (!path) return errorResponse(c, path.error());
  if (path->Nodes && !path->Nodes->empty()) {
    for (auto& n : *path->Nodes) {
      if (!nodeVisible(c, n)) return errorResponse(c, graph::ErrNodeNotFound);
      maskNodeProperties(n);
    }
  }
  okData(c, analysis::ToJson(*path));
}

void Server::handleGraphCentrality(http::Context& c) {
  std::string kind = c.Query("kind");
  if (kind.empty()) kind = "degree";
  std::vector<std::string> ids;
  if (const std::string node = c.Query("node"); !node.empty()) ids.push_back(node);
  auto r = analysis::Centrality(c, *graphStore, ids, kind);
  if (!r) return errorResponse(c, r.error());
  okData(c, analysis::ToJson(*r));
}

void Server::handleGraphCommunity(http::Context& c) {
  auto r = analysis::DetectCommunity(c, *graphStore);
  if (!r) return errorResponse(c, r.error());
  okData(c, analysis::ToJson(*r));
}

}  // namespace vantri::brennic::server
