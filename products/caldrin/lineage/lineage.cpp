/*
 * Keeps lineage as directed edges between typed nodes in one table and rebuilds graphs from it on
 * request. The Record helpers build an edge with makeEdge and pass it to Record, which validates
 * it and writes it against the table's unique index. Reads start from two one-hop queries,
 * directUpstream and directDownstream; collectEdges repeats them until nothing new turns up and
 * returns rows, while Trace repeats them to a depth limit and returns a graph. TraceField and
 * GetFullLineage filter or merge what Trace returns. Field maps are stored as JSON text and
 * converted by encodeFieldMap and decodeFieldMap.
 */
#include "products/caldrin/lineage/lineage.h"

#include <set>
#include <tuple>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::caldrin::lineage {

// The four columns of uk_lineage_edge are what make two edges the same edge. Record names the same
// four as its conflict columns, so a change to one needs the same change to the other. The two
// plain indexes match the filters of directUpstream and directDownstream. field_map is kept out of
// the column JSON because it holds raw text; ToJson adds it in parsed form.
const db::Table<LineageEdge>& DescribeTable(const LineageEdge*) {
  using T = LineageEdge;
  // A function-local static, built on the first call and shared by reference afterwards.
  static const auto t =
      db::Table<T>("data_lineage")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("upstream_type", &T::UpstreamType, {.size = 16, .not_null = true, .json = "upstream_type"})
          .Column("upstream_id", &T::UpstreamID, {.size = 128, .not_null = true, .json = "upstream_id"})
          .Column("downstream_type", &T::DownstreamType, {.size = 16, .not_null = true, .json = "downstream_type"})
          .Column("downstream_id", &T::DownstreamID, {.size = 128, .not_null = true, .json = "downstream_id"})
          .Column("field_map", &T::FieldMap, {.type = "jsonb", .json = "-"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .default_value = "'system'", .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Index("idx_lineage_upstream", {"upstream_type", "upstream_id"})
          .Index("idx_lineage_downstream", {"downstream_type", "downstream_id"})
          .Index("uk_lineage_edge", {"upstream_type", "upstream_id", "downstream_type", "downstream_id"}, true);
  return t;
}

// Adds field_map as a JSON value, not as a quoted string, right after downstream_id. Text that is
// absent, empty or doesn't parse leaves the key out and the rest of the edge intact.
Json ToJson(const LineageEdge& e) {
  Json out = model::ColumnsToJson(e);
  if (e.FieldMap && !e.FieldMap->empty()) {
    auto m = json::Parse(*e.FieldMap);
    if (m) model::detail::InsertAfter(out, "downstream_id", "field_map", *m);
  }
  return out;
}

Status AutoMigrate(const ctx::Context& ctx, const db::Session& s) { return db::Migrate<LineageEdge>(ctx, s); }

// The comparison is exact, so a type in another letter case or with spaces around it is not a node
// type.
bool IsNodeType(std::string_view t) {
  for (auto n : kNodeTypes)
    if (n == t) return true;
  return false;
}

// An absent map and an empty one both become "", which makeEdge then stores as no map at all.
std::string encodeFieldMap(const std::optional<FieldMap>& m) {
  if (!m || m->empty()) return {};
  Json o = Json::object();
  for (const auto& [k, v] : *m) o[k] = v;  // std::map: sorted
  return json::Write(o);
}

// Takes the map whole or not at all: one value that isn't a string discards the rest, so
// {"a":"b","n":1} gives nullopt and not {"a":"b"}. Blank text, invalid JSON and non-objects give
// nullopt too, while "{}" gives a map that is present but empty.
std::optional<FieldMap> decodeFieldMap(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return std::nullopt;
  auto j = json::Parse(raw);
  if (!j || !j->is_object()) return std::nullopt;
  FieldMap out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

namespace {

Json nodeJson(const Node& n) {
  Json o{{"type", n.Type}, {"id", n.ID}};
  if (!n.Label.empty()) o["label"] = n.Label;
  return o;
}

// Fills the label with the id, so nodes made by a trace always show a label unless the id is
// empty.
Node node(const std::string& type, const std::string& id) { return {type, id, id}; }

using Key4 = std::tuple<std::string, std::string, std::string, std::string>;
using Key2 = std::pair<std::string, std::string>;

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

}  // namespace

// Nodes are written out in full at both ends of an edge, so a client can read an edge without
// looking up the node list. An empty graph still has both arrays.
Json ToJson(const LineageGraph& g) {
  Json nodes = Json::array(), edges = Json::array();
  for (const auto& n : g.Nodes) nodes.push_back(nodeJson(n));
  for (const auto& e : g.Edges) {
    Json o{{"from", nodeJson(e.From)}, {"to", nodeJson(e.To)}};
    if (e.FieldMap && !e.FieldMap->empty()) {
      Json m = Json::object();
      for (const auto& [k, v] : *e.FieldMap) m[k] = v;
      o["field_map"] = m;
    }
    edges.push_back(std::move(o));
  }
  return Json{{"nodes", nodes}, {"edges", edges}};
}

// Takes the edge by value because the defaults below are written into it. Success doesn't tell a
// new row from a repeated one.
Status LineageService::Record(const ctx::Context& ctx, LineageEdge edge) const {
  // Tested before the types are looked up, so a blank type is reported as missing and not as
  // invalid.
  if (edge.UpstreamType.empty() || edge.UpstreamID.empty() || edge.DownstreamType.empty() ||
      edge.DownstreamID.empty())
    return Fail(validation("lineage edge requires upstream and downstream type+id"));
  if (!IsNodeType(edge.UpstreamType) || !IsNodeType(edge.DownstreamType))
    return Fail(validation("invalid lineage type: " + text::Quote(edge.UpstreamType) + " → " +
                           text::Quote(edge.DownstreamType)));
  if (edge.CreatedBy.empty()) edge.CreatedBy = "system";
  // Empty text must count as no map. Left in place it would take the upsert branch and overwrite a
  // stored map with nothing.
  if (edge.FieldMap && edge.FieldMap->empty()) edge.FieldMap.reset();
  // Drops an id the caller may have set, since identity comes from the four node columns and the
  // number from the database.
  edge.ID = 0;
  // One row per four node columns (unique index): a repeat without a field
  // map leaves the row as it is; with one it replaces the stored map.
  if (!edge.FieldMap) return db::InsertOrIgnore(ctx, db_, edge);
  // Replaces, never merges: after {"a":"x"}, recording the same edge with {"b":"y"} leaves
  // {"b":"y"}. As field_map is the one column listed for update, the row keeps its first
  // created_by and created_at.
  return db::Upsert(ctx, db_, edge, {"upstream_type", "upstream_id", "downstream_type", "downstream_id"},
                    {"field_map"});
}

namespace {
// Edges built here always carry "system" as their creator. A caller that needs another name has to
// fill in a LineageEdge and call Record itself.
LineageEdge makeEdge(std::string ut, std::string uid, std::string dt, std::string did,
                     const std::optional<FieldMap>& fm) {
  LineageEdge e;
  e.UpstreamType = std::move(ut);
  e.UpstreamID = std::move(uid);
  e.DownstreamType = std::move(dt);
  e.DownstreamID = std::move(did);
  std::string enc = encodeFieldMap(fm);
  if (!enc.empty()) e.FieldMap = enc;
  e.CreatedBy = "system";
  return e;
}
}  // namespace

// The object is the upstream end, so a downstream trace from the object reaches the action.
Status LineageService::RecordActionWrite(const ctx::Context& ctx, const std::string& object_name,
                                         const std::string& action_name) {
  return Record(ctx, makeEdge("object", object_name, "action", action_name, std::nullopt));
}
Status LineageService::RecordMetricToReport(const ctx::Context& ctx, const std::string& metric_name,
                                            const std::string& report_name) {
  return Record(ctx, makeEdge("metric", metric_name, "report", report_name, std::nullopt));
}
Status LineageService::RecordObjectToMetric(const ctx::Context& ctx, const std::string& object_name,
                                            const std::string& metric_name, const std::optional<FieldMap>& fm) {
  return Record(ctx, makeEdge("object", object_name, "metric", metric_name, fm));
}
Status LineageService::RecordPipelineToObject(const ctx::Context& ctx, const std::string& pipeline_name,
                                              const std::string& object_name, const std::optional<FieldMap>& fm) {
  return Record(ctx, makeEdge("pipeline", pipeline_name, "object", object_name, fm));
}
Status LineageService::RecordSourceToPipeline(const ctx::Context& ctx, const std::string& source_table,
                                              const std::string& pipeline_name, const std::optional<FieldMap>& fm) {
  return Record(ctx, makeEdge("source", source_table, "pipeline", pipeline_name, fm));
}
// The general form, with both types chosen by the caller; Record refuses the ones that aren't node
// types.
Status LineageService::RecordFieldMapping(const ctx::Context& ctx, const std::string& upstream_type,
                                          const std::string& upstream_id, const std::string& downstream_type,
                                          const std::string& downstream_id,
                                          const std::optional<FieldMap>& fm) const {
  return Record(ctx, makeEdge(upstream_type, upstream_id, downstream_type, downstream_id, fm));
}

// What lies upstream of a node is found in the rows where that node is the downstream end, so the
// filter names the opposite side from the method.
Result<std::vector<LineageEdge>> LineageService::directUpstream(const ctx::Context& ctx, const std::string& type,
                                                                const std::string& id) const {
  return db::Find<LineageEdge>(ctx, db_, "downstream_type = ? AND downstream_id = ?", {type, id});
}
Result<std::vector<LineageEdge>> LineageService::directDownstream(const ctx::Context& ctx, const std::string& type,
                                                                  const std::string& id) const {
  return db::Find<LineageEdge>(ctx, db_, "upstream_type = ? AND upstream_id = ?", {type, id});
}

// Walks breadth first with no depth limit and returns each edge once. It ends on cycles because a
// node enters the frontier only when first visited: from A with A→B and B→A, it collects both
// edges, finds A already visited and stops. Any direction other than "upstream" is taken as
// downstream, so callers must pass a correct word.
Result<std::vector<LineageEdge>> LineageService::collectEdges(const ctx::Context& ctx, const std::string& type,
                                                              const std::string& id,
                                                              std::string_view direction) const {
  bool up = direction == "upstream";
  std::set<Key2> visited{{type, id}};
  std::set<Key4> seen;
  std::vector<Key2> frontier{{type, id}};
  std::vector<LineageEdge> out;
  while (!frontier.empty()) {
    // A separate vector, because adding to frontier while looping over it would invalidate the
    // loop's references.
    std::vector<Key2> next;
    for (const auto& [t, i] : frontier) {
      // A failed query ends the walk with its error; the edges gathered so far are dropped, not
      // returned as a partial answer.
      VT_TRY(auto rows, up ? directUpstream(ctx, t, i) : directDownstream(ctx, t, i));
      for (auto& r : rows) {
        Key4 k{r.UpstreamType, r.UpstreamID, r.DownstreamType, r.DownstreamID};
        if (!seen.insert(k).second) continue;
        Key2 far = up ? Key2{r.UpstreamType, r.UpstreamID} : Key2{r.DownstreamType, r.DownstreamID};
        if (visited.insert(far).second) next.push_back(far);
        // Moving the row comes last, since k and far are copied from its strings above.
        out.push_back(std::move(r));
      }
    }
    frontier = std::move(next);
  }
  return out;
}

Result<std::vector<LineageEdge>> LineageService::GetUpstream(const ctx::Context& ctx, const std::string& type,
                                                             const std::string& id) const {
  return collectEdges(ctx, type, id, "upstream");
}
Result<std::vector<LineageEdge>> LineageService::GetDownstream(const ctx::Context& ctx, const std::string& type,
                                                               const std::string& id) const {
  return collectEdges(ctx, type, id, "downstream");
}

namespace {
// A field matches on either side of the mapping: with {"amt":"total"}, both "amt" and "total" are
// found, but "tot" is not.
bool mapHas(const std::optional<FieldMap>& m, const std::string& field) {
  if (!m) return false;
  for (const auto& [k, v] : *m)
    if (k == field || v == field) return true;
  return false;
}
}  // namespace

// Reads the whole table and filters in memory, as the field names sit inside JSON text. The cost
// grows with the table and not with the number of matches. Rows without a readable map never
// match.
Result<std::vector<LineageEdge>> LineageService::QueryByField(const ctx::Context& ctx,
                                                              const std::string& field) const {
  if (field.empty()) return Fail(validation("lineage field filter requires non-empty field"));
  VT_TRY(auto rows, db::Find<LineageEdge>(ctx, db_, "", {}));
  std::vector<LineageEdge> out;
  for (auto& r : rows)
    if (mapHas(decodeFieldMap(r.FieldMap.value_or("")), field)) out.push_back(std::move(r));
  return out;
}

// Walks outward level by level, and depth counts hops: 1 gives the direct neighbours, and zero or
// less means 10. The start node is in the graph even when it has no edges, and no check is made
// that it exists elsewhere.
Result<LineageGraph> LineageService::Trace(const ctx::Context& ctx, const std::string& type, const std::string& id,
                                           const std::string& direction, int depth) const {
  if (!IsNodeType(type)) return Fail(validation("invalid lineage type " + text::Quote(type)));
  std::string dir = direction.empty() ? "downstream" : direction;
  if (dir != "upstream" && dir != "downstream")
    return Fail(validation("invalid lineage direction " + text::Quote(direction)));
  if (depth <= 0) depth = 10;
  bool up = dir == "upstream";
  LineageGraph g;
  g.Nodes.push_back(node(type, id));
  std::set<Key2> visited{{type, id}};
  std::vector<Node> frontier{g.Nodes.front()};
  for (int level = 0; level < depth && !frontier.empty(); ++level) {
    std::vector<Node> next;
    for (const auto& n : frontier) {
      VT_TRY(auto rows, up ? directUpstream(ctx, n.Type, n.ID) : directDownstream(ctx, n.Type, n.ID));
      for (const auto& r : rows) {
        Node far = up ? node(r.UpstreamType, r.UpstreamID) : node(r.DownstreamType, r.DownstreamID);
        auto fm = decodeFieldMap(r.FieldMap.value_or(""));
        // Edges keep their stored direction, upstream end first, whichever way the walk goes.
        if (up) g.Edges.push_back({far, n, fm});
        else g.Edges.push_back({n, far, fm});
        // Only the node is guarded against repeats; the edge has already been added. With A→B,
        // A→C, B→D and C→D, tracing downstream from A gives four nodes and all four edges, and D
        // is expanded once.
        if (visited.insert({far.Type, far.ID}).second) {
          g.Nodes.push_back(far);
          next.push_back(far);
        }
      }
    }
    frontier = std::move(next);
  }
  return g;
}

// Filters after the full trace, so depth still counts hops over edges that lack the field. A kept
// edge may therefore have no kept path back to the start. Unlike in QueryByField, an empty field
// is allowed and returns the trace unfiltered.
Result<LineageGraph> LineageService::TraceField(const ctx::Context& ctx, const std::string& type,
                                                const std::string& id, const std::string& direction, int depth,
                                                const std::string& field) const {
  VT_TRY(auto g, Trace(ctx, type, id, direction, depth));
  if (field.empty()) return g;
  // Seeded with the start node, so it stays in the answer even when no edge matches.
  std::set<Key2> keep{{type, id}};
  LineageGraph out;
  for (auto& e : g.Edges) {
    if (!mapHas(e.FieldMap, field)) continue;
    keep.insert({e.From.Type, e.From.ID});
    keep.insert({e.To.Type, e.To.ID});
    out.Edges.push_back(std::move(e));
  }
  for (auto& n : g.Nodes)
    if (keep.count({n.Type, n.ID})) out.Nodes.push_back(std::move(n));
  return out;
}

// Merges two traces from the same object, each limited to the default 10 levels because 0 is
// passed. The start node is in both, and on a cycle so are edges: with A→B and B→A each trace
// finds both, and the sets bring the four down to two. Upstream results come first in the output.
Result<LineageGraph> LineageService::GetFullLineage(const ctx::Context& ctx,
                                                    const std::string& object_type_name) const {
  VT_TRY(auto up, Trace(ctx, "object", object_type_name, "upstream", 0));
  VT_TRY(auto down, Trace(ctx, "object", object_type_name, "downstream", 0));
  LineageGraph out;
  std::set<Key2> nodes;
  std::set<Key4> edges;
  for (auto* g : {&up, &down}) {
    for (auto& n : g->Nodes)
      if (nodes.insert({n.Type, n.ID}).second) out.Nodes.push_back(n);
    for (auto& e : g->Edges)
      if (edges.insert({e.From.Type, e.From.ID, e.To.Type, e.To.ID}).second) out.Edges.push_back(e);
  }
  return out;
}

}  // namespace vantri::caldrin::lineage
