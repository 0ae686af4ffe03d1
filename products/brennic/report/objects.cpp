// Embedded graph, map and timeline snapshots and their blocks at export.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "platform/db/crud.h"
#include "platform/json/json.h"
#include "platform/text/number.h"
#include "platform/text/template.h"
#include "platform/text/text.h"
#include "products/brennic/abac/mask.h"
#include "products/brennic/geo/service.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/report/service.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::report {

namespace {

// Gate for AddObject, which trims the text before asking. RenderObject has its own chain of
// comparisons over the same three words, so a new type has to be added in both places, and in
// defaultTitle, filterSnapshot and snapshotToBlocks.
bool validObjectType(std::string_view t) { return t == "graph" || t == "map" || t == "timeline"; }

// Falls through to the timeline title for whatever is not graph or map, so call it only with a
// type that validObjectType accepted.
std::string defaultTitle(std::string_view t) {
  if (t == "graph") return "关联关系图快照";
  if (t == "map") return "地理分布快照";
  return "时间趋势快照";
}

// The pointer refers into `params` and lives no longer than it. Null params, as an object stored
// without query parameters has, read as having no keys. A key holding JSON null still gives a
// non-null pointer.
const Json* param(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// A value of another JSON type reads as empty, and the renderers take empty as "not given": an
// entity_id of 5 renders the whole graph.
std::string textParam(const Json& params, const char* key) {
  const Json* v = param(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Lenient by design of its fallback: an absent key and a value toInt refuses both give `def`. With
// a default of 2, "far" gives 2, "1" gives 1 and 2.5 gives 3.
int64_t intParam(const Json& params, const char* key, int64_t def) {
  const Json* v = param(params, key);
  if (!v) return def;
  auto n = toInt(*v);
  return n ? *n : def;
}

// filterSnapshot reads these same four keys back into a GraphNode and writes them again through
// here, so a key added here must be read there too or it is lost on filtering.
Json nodeSummary(const graph::GraphNode& n) {
  return Json{{"id", n.ID}, {"type", n.Type}, {"label", n.Label}, {"properties", n.Properties}};
}

// The "source" and "target" keys decide in filterSnapshot whether an edge survives, and
// snapshotToBlocks prints them as columns.
Json edgeSummary(const graph::GraphEdge& e) {
  return Json{{"id", e.ID},         {"type", e.Type},           {"source", e.SourceID},
              {"target", e.TargetID}, {"direction", e.Direction}, {"properties", e.Properties}};
}

// An absent key and an empty value stay distinguishable in the table: {"type":""} gives "-" for
// type and "<nil>" for a label that is not there.
std::string cell(const Json& element, const char* key) {
  auto it = element.find(key);
  if (it == element.end()) return "<nil>";
  std::string s = tmpl::DefaultText(*it);
  return s.empty() ? "-" : s;
}

// A heading and a table of the listed keys of each object element.
void listTable(std::vector<Block>& out, const Json& snap, const char* list_key, const char* heading,
               const std::vector<std::string>& headers, const std::vector<const char*>& keys) {
  // A missing list adds nothing at all, which lets snapshotToBlocks notice that it has no data. An
  // empty array still gives the heading and a table with no rows.
  auto it = snap.find(list_key);
  if (it == snap.end() || !it->is_array()) return;
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : *it) {
    // Elements that are not objects have no keys to look up and are skipped without leaving a
    // blank row.
    if (!e.is_object()) continue;
    std::vector<std::string> row;
    for (const char* k : keys) row.push_back(cell(e, k));
    rows.push_back(std::move(row));
  }
  out.push_back(HeadingBlock(heading, 3));
  out.push_back(TableBlock(headers, rows));
}

// The elements of a JSON list that `drop` does not pick, in order.
template <class Drop>
void dropIf(Json& list, Drop drop) {
  // Each element is judged before it is moved, and the predicate sees it as const, so a kept
  // element arrives whole.
  Json kept = Json::array();
  for (auto& e : list)
    if (!drop(std::as_const(e))) kept.push_back(std::move(e));
  list = std::move(kept);
}

}  // namespace

// Booleans, null, arrays and objects fail, as does text that is not wholly a number.
Result<double> toFloat(const Json& v) {
  // Numbers of a request body come exact; texts read whole.
  std::optional<double> d = json::NumberAsDouble(v);
  if (!d && v.is_string()) {
    // A decimal text: no hexadecimal form.
    const std::string& t = v.get_ref<const std::string&>();
    // "0x1p0" stops here and leaves `d` empty, so it ends in the error below instead of reading as
    // 1.
    if (t.find_first_of("xX") == std::string::npos) d = text::ParseFloat(t);
  }
  // Infinity and NaN may parse as text but are refused here, so callers can compare and round the
  // result without checking.
  if (d && std::isfinite(*d)) return *d;
  return Fail(NewError("无法转换为数值: " + tmpl::DefaultText(v)));
}

// Rounds to the nearest integer with halves away from zero: 2.5 gives 3 and -2.5 gives -3. Numeric
// text such as "1" is accepted because toFloat reads it.
Result<int64_t> toInt(const Json& v) {
  VT_TRY(double d, toFloat(v));
  // An int64_t ends near 9.22e18. Refusing magnitudes above 9e18 first keeps llround inside its
  // range, where its result is defined.
  if (std::fabs(d) > 9e18) return Fail(NewError("无法转换为数值: " + tmpl::DefaultText(v)));
  return static_cast<int64_t>(std::llround(d));
}

// Takes a full RFC 3339 time, or a date of exactly ten bytes read as midnight UTC: "2025-03-01"
// becomes 2025-03-01T00:00:00Z. Ten bytes that are not a date fail like other bad text.
Result<Time> parseTimeParam(std::string_view s) {
  if (auto t = text::ParseRFC3339(s)) return *t;
  if (s.size() == 10) {
    if (auto t = text::ParseRFC3339(std::string(s) + "T00:00:00Z")) return *t;
  }
  return Fail(NewError("时间格式非法：" + text::Quote(s)));
}

// Dispatches on the exact type word. The result is rendered for the holder of `view`, so what
// AddObject and SnapshotReportObjects store is already limited to what that caller may see.
Result<Json> ReportService::RenderObject(const ctx::Context& c, const std::string& object_type, const Json& params,
                                         const ReaderView& view) {
  // Starts out as the error, and a matching branch below replaces it. An unknown type leaves it
  // standing.
  Result<Json> snap = Fail(NewError("不支持的嵌入对象类型 " + text::Quote(object_type) + "（合法值：graph/map/timeline）"));
  if (object_type == "graph") snap = renderGraph(c, params, view.nodes);
  if (object_type == "map") snap = renderMap(c, params, view);
  if (object_type == "timeline") snap = renderTimeline(c, params, view);
  // The graph renderer applies the node filter itself.
  if (snap && object_type != "graph") filterSnapshot(c, object_type, *snap, view);
  return snap;
}

// Narrows a snapshot in place, both a fresh one and one read from storage. Missing lists are
// tolerated, since a map snapshot holds either features or a heatmap and a timeline may lack
// events.
void ReportService::filterSnapshot(const ctx::Context& c, std::string_view object_type, Json& snap,
                                   const ReaderView& view) {
  if (!snap.is_object()) return;
  auto list = [&](const char* key) -> Json* {
    auto it = snap.find(key);
    return it != snap.end() && it->is_array() ? &*it : nullptr;
  };
  auto text_of = [](const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Without an entity filter, or for an element tied to no entity, the answer is visible. The
  // renderers write a missing entity as "", which lands here.
  auto entity_visible = [&](const std::string& id) { return !view.entity || id.empty() || view.entity(id); };
  // Stored JSON is turned back into GraphNode values so that the same NodeView that serves
  // rendering can serve a stored snapshot.
  if (object_type == "graph" && view.nodes) {
    std::vector<graph::GraphNode> nodes;
    if (Json* ns = list("nodes")) {
      for (const auto& n : *ns) {
        if (!n.is_object()) continue;
        nodes.push_back({.ID = text_of(n, "id"),
                         .Type = text_of(n, "type"),
                         .Label = text_of(n, "label"),
                         .Properties = n.value("properties", Json::object())});
      }
      // The view may rewrite nodes as well as drop them, for example to mask a phone number, so
      // the list is rebuilt from its result and not just thinned by ID.
      nodes = view.nodes(std::move(nodes));
      Json kept = Json::array();
      for (const auto& n : nodes) kept.push_back(nodeSummary(n));
      *ns = std::move(kept);
    }
    // With no node list in the snapshot this set stays empty, and then every edge goes too.
    std::set<std::string> shown;
    for (const auto& n : nodes) shown.insert(n.ID);
    if (Json* es = list("edges"))
      dropIf(*es, [&](const Json& e) {
        // Both ends must be among the shown nodes. This is stricter than renderGraph, which keeps
        // an edge whose end was not in the node list to begin with.
        return !e.is_object() || !shown.contains(text_of(e, "source")) || !shown.contains(text_of(e, "target"));
      });
    // The root's ID would still name a hidden node, so it is removed, and the depth with it
    // because it counts from that root.
    if (snap.contains("root") && !shown.contains(text_of(snap, "root"))) {
      snap.erase("root");
      snap.erase("depth");
    }
  } else if (object_type == "map") {
    if (Json* fs = list("features")) {
      // Dropping comes first, so the masking below runs only over features that stay.
      dropIf(*fs, [&](const Json& f) { return !f.is_object() || !entity_visible(text_of(f, "entity_id")); });
      for (auto& f : *fs)
        if (auto p = f.find("properties"); p != f.end()) abac::MaskInPlace(*p, abac::DefaultSensitiveFields());
    }
  } else if (object_type == "timeline" && view.entity) {
    // The entity is taken from the snapshot itself when the key is there, even if empty. The store
    // is asked only for events without the key.
    if (Json* es = list("events"))
      dropIf(*es, [&](const Json& e) {
        if (!e.is_object()) return true;
        if (e.contains("entity_id")) return !entity_visible(text_of(e, "entity_id"));
        // Snapshots made before events carried their entity: the stored
        // event's, and none for an event that is gone.
        auto id = e.find("id");
        // The lookup needs a timeline reader and an unsigned ID. Without either the entity cannot
        // be determined, and the event is left out.
        if (!readers_.Timeline || id == e.end() || !id->is_number_unsigned()) return true;
        auto stored = readers_.Timeline->GetEvent(c, id->get<uint64_t>());
        // A lookup that fails hides the event, while a stored event with no entity counts as
        // visible through the empty ID.
        return !stored || !entity_visible(stored->EntityID.value_or(""));
      });
  }
}

// Gives the snapshot as one reader may see it, without writing to the database. Empty or
// unreadable data is passed on as it is, and snapshotToBlocks turns it into a placeholder
// paragraph.
JSON ReportService::ReaderSnapshot(const ctx::Context& c, const ReportEmbeddedObject& o, const ReaderView& view) {
  if (o.DataSnapshot.Empty()) return o.DataSnapshot;
  auto snap = o.DataSnapshot.Parse();
  if (!snap || !snap->is_object()) return o.DataSnapshot;
  filterSnapshot(c, o.ObjectType, *snap, view);
  return ToJSON(*snap);
}

// With an entity_id it renders the subgraph around that root, otherwise the whole graph. The
// filter runs before sorting and summarising, so hidden nodes do not reach the snapshot.
Result<Json> ReportService::renderGraph(const ctx::Context& c, const Json& params, const NodeView& view) {
  if (!readers_.Graph) return Fail(NewError("图数据源未注入，无法渲染图快照"));
  int64_t depth = intParam(params, "depth", 2);
  // Zero and negative depths mean the default, the same as a missing or unreadable one.
  if (depth <= 0) depth = 2;
  const std::string root = textParam(params, "entity_id");
  Json snap{{"type", "graph"}, {"generated_at", text::FormatLocalRFC3339(text::Now())}};
  std::vector<graph::GraphNode> nodes;
  std::vector<graph::GraphEdge> edges;
  if (!root.empty()) {
    // MaxDepth is an int, so the depth is capped at 1 << 20 (1048576) before the cast. Without the
    // cap a large int64_t could change its value there. The snapshot records the depth uncapped.
    graph::SubgraphFilterOptions o{.Properties = Json::object(),
                                   .MaxDepth = static_cast<int>(std::min<int64_t>(depth, 1 << 20)),
                                   .RootIDs = {root}};
    VT_TRY(auto sub, readers_.Graph->SubgraphFilter(c, o));
    if (sub.Nodes) nodes = std::move(*sub.Nodes);
    if (sub.Edges) edges = std::move(*sub.Edges);
    snap["root"] = root;
    snap["depth"] = depth;
  } else {
    // Without a root the depth has no meaning: it is neither used nor recorded, and filterSnapshot
    // finds no "root" to remove.
    VT_TRY(nodes, readers_.Graph->ListNodes(c));
    VT_TRY(edges, readers_.Graph->ListEdges(c));
  }
  if (view) {
    // The caller's read filter: hidden nodes and the edges that touch them
    // are left out; a hidden root reads as a missing one.
    std::set<std::string> before;
    // The IDs are collected before the nodes are moved into the view. Comparing before and after
    // separates a node the view removed from one the store did not return.
    for (const auto& n : nodes) before.insert(n.ID);
    nodes = view(std::move(nodes));
    std::set<std::string> shown;
    for (const auto& n : nodes) shown.insert(n.ID);
    // Both conditions are needed: the error is for a root that was there and then got hidden.
    if (!root.empty() && before.contains(root) && !shown.contains(root)) return Fail(graph::ErrNodeNotFound);
    // With b hidden in the chain a-b-c-d, edges ab and bc go and cd stays.
    std::erase_if(edges, [&](const graph::GraphEdge& e) {
      return (before.contains(e.SourceID) && !shown.contains(e.SourceID)) ||
             (before.contains(e.TargetID) && !shown.contains(e.TargetID));
    });
  }
  // Sorting by ID makes the order independent of the store's, so rendering the same graph again
  // gives the same lists.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::sort(edges.begin(), edges.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  Json ns = Json::array(), es = Json::array();
  for (const auto& n : nodes) ns.push_back(nodeSummary(n));
  for (const auto& e : edges) es.push_back(edgeSummary(e));
  snap["nodes"] = std::move(ns);
  snap["edges"] = std::move(es);
  return snap;
}

Result<Json> ReportService::renderMap(const ctx::Context& c, const Json& params, const ReaderView& view) {
  if (!readers_.Geo) return Fail(NewError("地理数据源未注入，无法渲染地图快照"));
  // The order is minimum longitude, minimum latitude, maximum longitude, maximum latitude. It
  // stays in force unless the caller gives four usable numbers.
  std::vector<double> box = {73, 18, 135, 54};
  if (const Json* b = param(params, "bbox"); b && b->is_array() && b->size() == 4) {
    std::vector<double> got;
    for (const auto& e : *b) {
      if (auto d = toFloat(e)) got.push_back(*d);
    }
    // Values that fail to convert were not pushed, so one bad entry discards the whole box:
    // [1,2,"x",4] leaves three numbers and the default applies. Mixing given and default corners
    // is thereby ruled out.
    if (got.size() == 4) box = got;
  }
  Json snap{{"type", "map"}, {"bbox", box}, {"generated_at", text::FormatLocalRFC3339(text::Now())}};
  const Json* hm = param(params, "heatmap");
  // Only JSON true selects the heatmap. The text "true" falls through to the feature list.
  if (hm && hm->is_boolean() && hm->get<bool>()) {
    // Heat over the features the maker may see.
    VT_TRY(auto cells, readers_.Geo->GenerateHeatmap(c, {box[0], box[1], box[2], box[3]}, 24, view.entity));
    Json list = Json::array();
    for (const auto& h : cells)
      list.push_back(Json{{"lat", h.Lat}, {"lng", h.Lng}, {"count", h.Count}, {"intensity", h.Intensity}});
    snap["heatmap"] = std::move(list);
    // Returns without a feature list: a map snapshot holds one or the other.
    return snap;
  }
  VT_TRY(auto features, readers_.Geo->QueryByBBox(c, box[0], box[1], box[2], box[3]));
  Json list = Json::array();
  // The entity is stored with each feature so that ReaderSnapshot can filter again for a later
  // reader. A feature without one gets "", which every reader may see.
  for (const auto& f : features)
    list.push_back(Json{{"id", f.ID},
                        {"name", f.Name},
                        {"geometry_type", f.GeometryType},
                        {"region", f.Region.value_or("")},
                        {"entity_id", f.EntityID.value_or("")},
                        {"coordinates", f.Coordinates.Document()},
                        {"properties", f.Properties.Document()}});
  snap["features"] = std::move(list);
  return snap;
}

// Only the aggregate is essential. Its failure fails the snapshot, while a failing forecast or
// event query just leaves its key out.
Result<Json> ReportService::renderTimeline(const ctx::Context& c, const Json& params, const ReaderView& view) {
  if (!readers_.Timeline) return Fail(NewError("时间轴数据源未注入，无法渲染时间轴快照"));
  // One reading of the clock serves the default end, the default start and generated_at, so the
  // three agree.
  Time now = text::Now();
  Time end = now, start = now - std::chrono::days(30);
  std::string start_text = text::FormatLocalRFC3339(start), end_text = text::FormatLocalRFC3339(end);
  if (auto s = textParam(params, "start"); !s.empty()) {
    // Unreadable text such as "yesterday" is no error: the time and its text both keep their
    // defaults.
    if (auto t = parseTimeParam(s)) {
      start = *t;
      // The caller's own spelling is recorded, offset included. A bare date is completed so that
      // the snapshot shows the instant actually used.
      start_text = s.size() == 10 ? s + "T00:00:00Z" : s;
    }
  }
  if (auto s = textParam(params, "end"); !s.empty()) {
    if (auto t = parseTimeParam(s)) {
      end = *t;
      end_text = s.size() == 10 ? s + "T00:00:00Z" : s;
    }
  }
  // Compared after both defaults are settled, so one given bound can fail too: a start in the
  // future with no end lies after now. Equal bounds pass.
  if (end < start) return Fail(NewError("时间轴快照时间范围非法：start 需早于等于 end"));
  const std::string event_type = textParam(params, "event_type");
  std::string bucket = textParam(params, "bucket");
  if (bucket.empty()) bucket = "day";
  const int64_t window = intParam(params, "window", 0), horizon = intParam(params, "horizon", 0);
  // Counts and forecast over the events the maker may see.
  VT_TRY(auto agg, readers_.Timeline->AggregateByBucket(c, start, end, bucket, event_type, view.entity));
  Json snap{{"type", "timeline"},
            {"start", start_text},
            {"end", end_text},
            {"bucket", bucket},
            {"generated_at", text::FormatLocalRFC3339(now)}};
  Json aggregate = Json::array();
  for (const auto& b : agg) aggregate.push_back(Json{{"bucket", b.Bucket}, {"count", b.Count}});
  snap["aggregate"] = std::move(aggregate);
  if (auto f = readers_.Timeline->Forecast(c, event_type, bucket, window, horizon, view.entity)) {
    Json list = Json::array();
    // A point may lack some of its series. Null keeps the key present and distinct from a value of
    // 0.
    auto opt = [](const std::optional<double>& d) { return d ? Json(*d) : Json(nullptr); };
    for (const auto& p : *f)
      list.push_back(Json{{"time", p.Time}, {"actual", opt(p.Actual)}, {"ma", opt(p.MA)}, {"ses", opt(p.SES)}});
    snap["forecast"] = std::move(list);
  }
  // Each event keeps its entity_id, from which filterSnapshot can decide for later readers without
  // asking the store.
  if (auto evs = readers_.Timeline->QueryByTimeRange(c, start, end, event_type, "", 20, view.entity)) {
    Json list = Json::array();
    for (const auto& e : *evs)
      list.push_back(Json{{"id", e.ID},
                          {"title", e.Title},
                          {"event_time", text::FormatRFC3339(e.EventTime)},
                          {"event_type", e.EventType},
                          {"location", e.Location.value_or("")},
                          {"entity_id", e.EntityID.value_or("")}});
    snap["events"] = std::move(list);
  }
  return snap;
}

// Rendering comes before the insert, so a bad type, a missing root or a failed query leaves no row
// behind.
Result<uint64_t> ReportService::AddObject(const ctx::Context& c, uint64_t report_id, const AddObjectRequest& req,
                                          const ReaderView& view) {
  // An unknown report is reported first, before the data sources are read.
  VT_CHECK(mustReport(c, report_id));
  std::string type(text::TrimSpace(req.ObjectType));
  if (!validObjectType(type))
    return Fail(ierr::New(ierr::ErrValidation,
                          "不支持的嵌入对象类型 " + text::Quote(req.ObjectType) + "（合法值：graph/map/timeline）"));
  VT_TRY(auto snap, RenderObject(c, type, req.QueryParams, view));
  // The trimmed type is stored, since the later comparisons are exact. Null parameters become an
  // empty JSON value, which SnapshotReportObjects tests for before parsing.
  ReportEmbeddedObject o{.ReportID = report_id,
                         .ObjectType = type,
                         .Title = req.Title.empty() ? defaultTitle(type) : req.Title,
                         .QueryParams = req.QueryParams.is_null() ? JSON() : ToJSON(req.QueryParams),
                         .DataSnapshot = ToJSON(snap)};
  VT_CHECK(db::Insert(c, db_, o));
  return o.ID;
}

Result<std::vector<ReportEmbeddedObject>> ReportService::ListObjects(const ctx::Context& c, uint64_t report_id,
                                                                     const ReaderView& view) {
  VT_CHECK(mustReport(c, report_id));
  VT_TRY(auto objects, db::Find<ReportEmbeddedObject>(c, db_, "report_id = ?", {report_id}, {.order_by = "id"}));
  // Only the returned copies are narrowed. The rows keep the snapshot as stored, so another
  // reader's view starts from the full one.
  for (auto& o : objects) o.DataSnapshot = ReaderSnapshot(c, o, view);
  return objects;
}

// A failed query and a missing row stay separate errors: the first passes through, the second
// becomes ErrReportObjectNotFound.
Result<ReportEmbeddedObject> ReportService::GetObject(const ctx::Context& c, uint64_t object_id) {
  VT_TRY(auto o, db::First<ReportEmbeddedObject>(c, db_, "id = ?", {object_id}));
  if (!o) return Fail(ErrReportObjectNotFound);
  return std::move(*o);
}

Status ReportService::DeleteObject(const ctx::Context& c, uint64_t object_id) {
  // The lookup is what makes deleting an unknown ID an error, so a second delete of the same
  // object fails with not found.
  VT_CHECK(GetObject(c, object_id));
  VT_CHECK(db::Delete<ReportEmbeddedObject>(c, db_, "id = ?", {object_id}));
  return {};
}

// Renders each object again from its stored parameters and returns how many rows were updated. One
// object's failure does not stop the rest, so compare the count with the number of objects to
// notice skips.
Result<int64_t> ReportService::SnapshotReportObjects(const ctx::Context& c, uint64_t report_id,
                                                     const ReaderView& view) {
  VT_TRY(auto objects, ListObjects(c, report_id));
  int64_t refreshed = 0;
  for (auto& o : objects) {
    // Stays null when no parameters were stored, and the renderers then use their defaults.
    Json params;
    if (!o.QueryParams.Empty()) {
      auto p = o.QueryParams.Parse();
      if (!p) continue;
      params = *p;
    }
    auto snap = RenderObject(c, o.ObjectType, params, view);
    // The old snapshot remains when rendering fails, for instance because the root node has since
    // been deleted.
    if (!snap) continue;
    // The snapshot only, and only while the object is there: one deleted
    // meanwhile stays deleted.
    auto res = db_.Exec(c, "UPDATE brennic_report_embedded_objects SET data_snapshot = ?, updated_at = ? WHERE id = ?",
                        {ToJSON(*snap).String(), db::detail::NowForWrite(), o.ID});
    // An object deleted during rendering matches no row and is not counted. A failed update is
    // passed over in the same way.
    if (res && res->rows_affected == 1) ++refreshed;
  }
  return refreshed;
}

// Turns a snapshot into headings, tables and lists, and always returns at least one block, because
// each kind of unusable input has its own placeholder paragraph. It applies no filter, so callers
// pass the result of ReaderSnapshot.
std::vector<Block> snapshotToBlocks(std::string_view object_type, const JSON& snapshot) {
  if (snapshot.Empty()) return {ParagraphBlock("（快照为空）")};
  auto parsed = snapshot.Parse();
  if (!parsed || !parsed->is_object()) return {ParagraphBlock("（快照解析失败）")};
  const Json& snap = *parsed;
  std::vector<Block> out;
  if (object_type == "graph") {
    listTable(out, snap, "nodes", "图节点", {"节点 ID", "类型", "标签"}, {"id", "type", "label"});
    listTable(out, snap, "edges", "图边", {"关系类型", "源节点", "目标节点"}, {"type", "source", "target"});
  } else if (object_type == "map") {
    listTable(out, snap, "features", "地理要素", {"名称", "几何类型", "区域"}, {"name", "geometry_type", "region"});
    if (auto it = snap.find("heatmap"); it != snap.end() && it->is_array()) {
      std::vector<std::string> items;
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        // Longitude comes first: lat 22.5, lng 113 and count 3 give "(113, 22.5)：3".
        items.push_back("(" + cell(e, "lng") + ", " + cell(e, "lat") + ")：" + cell(e, "count"));
      }
      out.push_back(HeadingBlock("热力分布", 3));
      out.push_back(ListBlock(items));
    }
  } else if (object_type == "timeline") {
    listTable(out, snap, "aggregate", "时间聚合", {"时间桶", "事件数"}, {"bucket", "count"});
    listTable(out, snap, "events", "近期事件", {"时间", "类型", "标题", "地点"},
              {"event_time", "event_type", "title", "location"});
  } else {
    return {ParagraphBlock("（未知对象类型的快照）")};
  }
  // Reached with nothing only when none of the expected lists is in the snapshot. An empty list
  // has already added its heading.
  if (out.empty()) out.push_back(ParagraphBlock("（快照无可用数据）"));
  return out;
}

// Replaces each embedded_object block by the blocks of its snapshot, in place, and copies the
// others. A bad reference becomes a paragraph, so one missing object does not fail the export.
Result<std::vector<Block>> ReportService::resolveEmbeddedBlocks(const ctx::Context& c, uint64_t report_id,
                                                                const std::vector<Block>& blocks,
                                                                const ReaderView& view) {
  std::vector<Block> out;
  for (const auto& b : blocks) {
    if (b.Type != "embedded_object") {
      out.push_back(b);
      continue;
    }
    EmbeddedObjectData d;
    // Zero is what a block without an object ID is taken to hold, so it counts as missing data and
    // is not looked up.
    if (!decodeBlockData(b, d) || d.ObjectID == 0) {
      out.push_back(ParagraphBlock("（嵌入对象数据缺失，已跳过）"));
      continue;
    }
    auto o = db::First<ReportEmbeddedObject>(c, db_, "id = ?", {d.ObjectID});
    if (o && *o && view.report && (*o)->ReportID != report_id) {
      // An object of another report shows only to a reader of that report.
      auto owner = getReport(c, (*o)->ReportID);
      // Clearing the result sends a refused object down the same path as an absent one, so the
      // reader gets the same text for both.
      if (!owner || !*owner || !view.report(**owner)) o = std::optional<ReportEmbeddedObject>();
    }
    if (!o || !*o) {
      out.push_back(ParagraphBlock("（嵌入对象 #" + std::to_string(d.ObjectID) + " 不存在，已跳过）"));
      continue;
    }
    out.push_back(HeadingBlock((*o)->Title, 3));
    // The stored snapshot may have been made for someone with wider access, so it is narrowed for
    // this reader before it becomes blocks.
    for (auto& sb : snapshotToBlocks((*o)->ObjectType, ReaderSnapshot(c, **o, view))) out.push_back(std::move(sb));
    if (!(*o)->ThumbnailBase64.empty())
      out.push_back(Block{"image", ToJSON(Json{{"base64", (*o)->ThumbnailBase64}, {"caption", (*o)->Title}})});
  }
  return out;
}

// Works on the loaded copy and does not save it: the stored report keeps its embedded_object
// references, and each export resolves them anew.
Result<IntelligenceReport> ReportService::loadForExport(const ctx::Context& c, uint64_t id, const ReaderView& view) {
  VT_TRY(auto r, mustReport(c, id));
  VT_TRY(auto blocks, decodeBlocks(r.Content));
  // Content without embedded objects is returned as loaded, without being encoded again.
  if (std::none_of(blocks.begin(), blocks.end(), [](const Block& b) { return b.Type == "embedded_object"; }))
    return r;
  VT_TRY(auto resolved, resolveEmbeddedBlocks(c, id, blocks, view));
  r.Content = BlocksJSON(resolved);
  return r;
}

}  // namespace vantri::brennic::report
