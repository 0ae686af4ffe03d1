#include "products/brennic/analysis/temporal.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <numeric>
#include <set>

namespace vantri::brennic::analysis {

namespace {

namespace chr = std::chrono;

Error Validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

Error ReadOnly() { return ierr::New(ierr::ErrInvalidRequest, "时序子图为只读快照，不支持写操作"); }

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The instant of a UTC calendar time, or none outside what Time holds; the
// first instant of year 1 is the zero time.
std::optional<vantri::Time> Instant(chr::year_month_day ymd, int64_t secs_of_day, int64_t nanos, int64_t offset) {
  int64_t days = chr::sys_days(ymd).time_since_epoch().count();
  int64_t secs = days * 86400 + secs_of_day - offset;
  static const int64_t kYearOne = chr::sys_days(chr::year(1) / 1 / 1).time_since_epoch().count() * 86400;
  if (secs == kYearOne && nanos == 0) return vantri::Time{};
  using Nanos = chr::nanoseconds::rep;
  constexpr int64_t kLimit = std::numeric_limits<Nanos>::max() / 1000000000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return vantri::Time{chr::duration_cast<vantri::Time::duration>(chr::seconds(secs) + chr::nanoseconds(nanos))};
}

}  // namespace

std::optional<vantri::Time> ParseTimeLayouts(std::string_view s) {
  int y, mo, d;
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)), chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  if (s.size() == 10) return Instant(ymd, 0, 0, 0);
  char sep = s[10];
  int h, mi, se;
  if ((sep != 'T' && sep != ' ') || s.size() < 19 || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t secs_of_day = h * 3600 + mi * 60 + se;
  std::string_view zone = s.substr(pos);
  if (zone.empty()) return Instant(ymd, secs_of_day, nanos, 0);
  if (sep != 'T') return std::nullopt;
  if (zone == "Z") return Instant(ymd, secs_of_day, nanos, 0);
  int oh, om;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, oh) || zone[3] != ':' ||
      !Digits(zone, 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  int64_t offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  return Instant(ymd, secs_of_day, nanos, offset);
}

Status TimeWindow::Valid() const {
  if (!text::IsZero(From) && !text::IsZero(To) && From > To) return Fail(Validation("时窗 from 不能晚于 to"));
  return {};
}

std::optional<vantri::Time> parseEdgeTime(const GraphEdge& edge) {
  if (!edge.Properties.is_object()) return std::nullopt;
  auto it = edge.Properties.find("occurrence_time");
  if (it == edge.Properties.end() || !it->is_string()) return std::nullopt;
  std::string_view t = text::TrimUnicodeSpace(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return ParseTimeLayouts(t);
}

bool inWindow(vantri::Time t, const TimeWindow& window) {
  if (!text::IsZero(window.From) && t < window.From) return false;
  if (!text::IsZero(window.To) && t > window.To) return false;
  return true;
}

Result<WindowEdges> filterEdgesByWindow(const ctx::Context& c, GraphStore& store, const TimeWindow& window) {
  auto edges = store.ListEdges(c);
  if (!edges) return Fail(ListEdgesFailed());
  WindowEdges w;
  for (auto& e : *edges) {
    auto t = parseEdgeTime(e);
    if (!t || !inWindow(*t, window)) continue;
    w.EndIDs.insert(e.SourceID);
    w.EndIDs.insert(e.TargetID);
    w.Times.push_back(*t);
    w.Edges.push_back(std::move(e));
  }
  return w;
}

bool validBucket(std::string_view kind) { return kind == "day" || kind == "week" || kind == "month"; }

vantri::Time floorBucket(vantri::Time t, std::string_view kind) {
  auto day = chr::floor<chr::days>(t);
  if (kind == "day") return day;
  if (kind == "week") {
    unsigned since_monday = (chr::weekday(day).c_encoding() + 6) % 7;
    return day - chr::days(since_monday);
  }
  chr::year_month_day ymd{day};
  return chr::sys_days(ymd.year() / ymd.month() / 1);
}

Result<TemporalSubgraphResult> TemporalSubgraph(GraphStore& store, const TimeWindow& window) {
  VT_CHECK(window.Valid());
  const auto c = ctx::Background();
  VT_TRY(auto w, filterEdgesByWindow(c, store, window));
  auto nodes = store.ListNodes(c);
  if (!nodes) return Fail(ListNodesFailed());
  TemporalSubgraphResult r;
  for (auto& n : *nodes)
    if (w.EndIDs.contains(n.ID)) r.Nodes.push_back(std::move(n));
  r.Edges = std::move(w.Edges);
  std::sort(r.Nodes.begin(), r.Nodes.end(), [](const GraphNode& a, const GraphNode& b) { return a.ID < b.ID; });
  std::sort(r.Edges.begin(), r.Edges.end(), [](const GraphEdge& a, const GraphEdge& b) { return a.ID < b.ID; });
  return r;
}

Result<std::vector<Bucket>> TemporalTrend(GraphStore& store, const TimeWindow& window, const std::string& bucket) {
  VT_CHECK(window.Valid());
  if (!validBucket(bucket)) return Fail(Validation("bucket 仅支持 day|week|month（当前 " + bucket + "）"));
  VT_TRY(auto w, filterEdgesByWindow(ctx::Background(), store, window));
  std::vector<size_t> order(w.Edges.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (w.Times[a] != w.Times[b]) return w.Times[a] < w.Times[b];
    return w.Edges[a].ID < w.Edges[b].ID;
  });
  std::map<vantri::Time, Bucket> buckets;
  std::unordered_set<std::string> seen;
  for (size_t i : order) {
    vantri::Time start = floorBucket(w.Times[i], bucket);
    Bucket& b = buckets.try_emplace(start, Bucket{start, 0, 0}).first->second;
    ++b.Edges;
    for (const std::string* id : {&w.Edges[i].SourceID, &w.Edges[i].TargetID})
      if (seen.insert(*id).second) ++b.Nodes;
  }
  std::vector<Bucket> out;
  out.reserve(buckets.size());
  for (auto& [start, b] : buckets) out.push_back(b);
  return out;
}

Result<PathResult> PathWithTime(GraphStore& store, const std::string& from_id, const std::string& to_id,
                                const TimeWindow& window) {
  VT_CHECK(window.Valid());
  if (text::TrimUnicodeSpace(from_id).empty() || text::TrimUnicodeSpace(to_id).empty())
    return Fail(Validation("最短路径 from/to 不能为空"));
  VT_TRY(auto sub, TemporalSubgraph(store, window));
  auto view = newTemporalSubStore(std::move(sub.Nodes), std::move(sub.Edges));
  if (!view->hasNode(from_id) || !view->hasNode(to_id)) {
    PathResult r;
    r.Distance = -1;
    r.Hint = std::string(kOutsideWindowHint);
    return r;
  }
  return ShortestPathWeighted(ctx::Background(), *view, from_id, to_id);
}

// ---- The time-window view ----

temporalSubStore::temporalSubStore(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges) {
  for (auto& n : nodes) {
    std::string id = n.ID;
    nodes_.insert_or_assign(std::move(id), std::move(n));
  }
  edges_ = std::move(edges);
  std::stable_sort(edges_.begin(), edges_.end(), [](const GraphEdge& a, const GraphEdge& b) { return a.ID < b.ID; });
  for (size_t i = 0; i < edges_.size(); ++i) by_id_.emplace(edges_[i].ID, i);
}

std::unique_ptr<temporalSubStore> newTemporalSubStore(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges) {
  return std::make_unique<temporalSubStore>(std::move(nodes), std::move(edges));
}

graph::GraphCount temporalSubStore::Count(const ctx::Context&) {
  return {static_cast<int64_t>(nodes_.size()), static_cast<int64_t>(edges_.size())};
}

Status temporalSubStore::DeleteEdge(const ctx::Context&, const std::string&) { return Fail(ReadOnly()); }
Status temporalSubStore::DeleteNode(const ctx::Context&, const std::string&) { return Fail(ReadOnly()); }
Status temporalSubStore::UpsertEdge(const ctx::Context&, GraphEdge) { return Fail(ReadOnly()); }
Status temporalSubStore::UpsertNode(const ctx::Context&, GraphNode) { return Fail(ReadOnly()); }
Status temporalSubStore::MergeNode(const ctx::Context&, const std::string&, const std::vector<std::string>&) {
  return Fail(ReadOnly());
}

Result<GraphEdge> temporalSubStore::GetEdge(const ctx::Context&, const std::string& id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Fail(graph::ErrEdgeNotFound);
  return edges_[it->second];
}

Result<GraphNode> temporalSubStore::GetNode(const ctx::Context&, const std::string& id) {
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return Fail(graph::ErrNodeNotFound);
  return it->second;
}

Result<std::vector<GraphEdge>> temporalSubStore::GetNeighborsWithEdges(const ctx::Context&, const std::string& id) {
  if (!hasNode(id)) return Fail(graph::ErrNodeNotFound);
  std::vector<GraphEdge> out;
  for (const auto& e : edges_)
    if (e.SourceID == id || e.TargetID == id) out.push_back(e);
  return out;
}

Result<std::vector<GraphNode>> temporalSubStore::GetNeighbors(const ctx::Context&, const std::string& id, int depth) {
  if (!hasNode(id)) return Fail(graph::ErrNodeNotFound);
  if (depth <= 0) depth = 1;
  std::map<std::string, std::vector<const std::string*>> adj;
  for (const auto& e : edges_) {
    adj[e.SourceID].push_back(&e.TargetID);
    adj[e.TargetID].push_back(&e.SourceID);
  }
  std::set<std::string> visited{id};
  std::vector<std::string> frontier{id};
  for (int d = 0; d < depth && !frontier.empty(); ++d) {
    std::vector<std::string> next;
    for (const auto& u : frontier) {
      auto it = adj.find(u);
      if (it == adj.end()) continue;
      for (const std::string* v : it->second)
        if (visited.insert(*v).second) next.push_back(*v);
    }
    frontier = std::move(next);
  }
  std::vector<GraphNode> out;
  for (const auto& v : visited) {
    if (v == id) continue;
    if (auto it = nodes_.find(v); it != nodes_.end()) out.push_back(it->second);
  }
  return out;
}

Result<std::vector<GraphEdge>> temporalSubStore::ListEdges(const ctx::Context&) { return edges_; }

Result<std::vector<GraphNode>> temporalSubStore::ListNodes(const ctx::Context&) {
  std::vector<GraphNode> out;
  out.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

Result<graph::Subgraph> temporalSubStore::SubgraphFilter(const ctx::Context&,
                                                         const graph::SubgraphFilterOptions& options) {
  graph::Subgraph out;
  out.Nodes.emplace();
  out.Edges.emplace();
  std::set<std::string> kept;
  for (const auto& [id, n] : nodes_) {
    bool type_ok = options.Types.empty() ||
                   std::find(options.Types.begin(), options.Types.end(), n.Type) != options.Types.end();
    if (!type_ok || !propsMatch(n.Properties, options.Properties)) continue;
    kept.insert(id);
    out.Nodes->push_back(n);
  }
  for (const auto& e : edges_)
    if (kept.contains(e.SourceID) && kept.contains(e.TargetID)) out.Edges->push_back(e);
  return out;
}

Result<graph::GraphStats> temporalSubStore::Stats(const ctx::Context&) {
  graph::GraphStats s;
  s.Nodes = static_cast<int64_t>(nodes_.size());
  s.Edges = static_cast<int64_t>(edges_.size());
  for (const auto& [id, n] : nodes_) ++s.NodeTypes[n.Type];
  std::map<std::string, int64_t> degree;
  for (const auto& e : edges_) {
    ++s.EdgeTypes[e.Type];
    ++degree[e.SourceID];
    if (e.TargetID != e.SourceID) ++degree[e.TargetID];
  }
  if (!edges_.empty() && !degree.empty()) {
    int64_t sum = 0;
    for (const auto& [id, d] : degree) sum += d;
    s.AvgDegree = RoundTo(static_cast<double>(sum) / static_cast<double>(degree.size()), 2);
  }
  return s;
}

namespace {

// The default text form of a property value (%v): numbers shortest, lists
// "[a b]", maps "map[k:v]", null "<nil>".
std::string DefaultText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return text::FormatFloat(v.get<double>());
    case Json::value_t::array: {
      std::vector<std::string> items;
      for (const auto& e : v) items.push_back(DefaultText(e));
      return text::FormatList(items);
    }
    case Json::value_t::object: {
      std::map<std::string, std::string> sorted;
      for (const auto& [k, e] : v.items()) sorted[k] = DefaultText(e);
      std::vector<std::string> items;
      for (const auto& [k, e] : sorted) items.push_back(k + ":" + e);
      return "map" + text::FormatList(items);
    }
    default:
      return "<nil>";
  }
}

}  // namespace

bool propsMatch(const Json& properties, const Json& wanted) {
  if (!wanted.is_object() || wanted.empty()) return true;
  if (!properties.is_object()) return false;
  for (const auto& [k, want] : wanted.items()) {
    auto it = properties.find(k);
    if (it == properties.end() || DefaultText(*it) != DefaultText(want)) return false;
  }
  return true;
}

Json ToJson(const Bucket& b) {
  return Json{{"time", text::FormatRFC3339(b.Time)}, {"nodes", b.Nodes}, {"edges", b.Edges}};
}

Json ToJson(const TemporalSubgraphResult& r) {
  Json nodes = Json::array(), edges = Json::array();
  for (const auto& n : r.Nodes) nodes.push_back(graph::ToJson(n));
  for (const auto& e : r.Edges) edges.push_back(graph::ToJson(e));
  return Json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

}  // namespace vantri::brennic::analysis
