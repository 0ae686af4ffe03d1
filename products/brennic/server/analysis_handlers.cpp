// The whole-graph analyses of the administrators' analysis group.
#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "products/brennic/analysis/algorithms.h"
#include "products/brennic/analysis/models_partition.h"
#include "products/brennic/analysis/partition.h"
#include "products/brennic/analysis/temporal.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/server/graph_views.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

Error badBody(std::string reason) { return ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: " + reason); }

Result<int64_t> intMember(const Json& body, const char* key) {
  if (!body.is_object()) return Fail(badBody("expected a JSON object"));
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return Fail(badBody(std::string("cannot unmarshal ") + it->type_name() + " into " + key));
  return it->get<int64_t>();
}

Result<Time> parseTemporalTime(std::string_view raw) {
  const std::string_view t = text::TrimUnicodeSpace(raw);
  if (auto v = analysis::ParseTimeLayouts(t)) return *v;
  return Fail(NewError("无法解析时间 " + text::Quote(t)));
}

Result<analysis::TimeWindow> parseTemporalWindow(const std::string& from, const std::string& to) {
  analysis::TimeWindow w;
  if (!text::TrimUnicodeSpace(from).empty()) {
    auto t = parseTemporalTime(from);
    if (!t) return Fail(ierr::New(ierr::ErrValidation, "from 时间格式非法: " + ErrorText(t.error())));
    w.From = *t;
  }
  if (!text::TrimUnicodeSpace(to).empty()) {
    auto t = parseTemporalTime(to);
    if (!t) return Fail(ierr::New(ierr::ErrValidation, "to 时间格式非法: " + ErrorText(t.error())));
    w.To = *t;
  }
  if (auto st = w.Valid(); !st) return Fail(ierr::New(ierr::ErrValidation, "时窗 from 不能晚于 to"));
  return w;
}

Result<analysis::TimeWindow> windowOf(const Json& body) {
  VT_TRY(auto from, textMember(body, "from"));
  VT_TRY(auto to, textMember(body, "to"));
  return parseTemporalWindow(from, to);
}

Json maskedNodes(std::vector<graph::GraphNode> nodes) {
  Json out = Json::array();
  for (auto& n : nodes) {
    maskNodeProperties(n);
    out.push_back(graph::ToJson(n));
  }
  return out;
}

Json edgesJson(const std::vector<graph::GraphEdge>& edges) {
  Json out = Json::array();
  for (const auto& e : edges) out.push_back(graph::ToJson(e));
  return out;
}

}  // namespace

void Server::handleAnalysisPageRank(http::Context& c) {
  auto r = analysis::PageRank(c, *graphStore, parseQueryInt(c, "iterations", 0), parseQueryInt(c, "top_k", 0),
                              parseQueryFloat(c, "damping", 0.85));
  if (!r) return errorResponse(c, r.error());
  okData(c, analysis::ToJson(*r));
}

void Server::handleAnalysisCloseness(http::Context& c) {
  auto r = analysis::Closeness(c, *graphStore, parseQueryInt(c, "top_k", 0));
  if (!r) return errorResponse(c, r.error());
  okData(c, analysis::ToJson(*r));
}

void Server::handleAnalysisLabelPropagation(http::Context& c) {
  auto r = analysis::LabelPropagation(c, *graphStore, parseQueryInt(c, "max_iter", 0));
  if (!r) return errorResponse(c, r.error());
  okData(c, analysis::ToJson(*r));
}

void Server::handleAnalysisSCC(http::Context& c) {
  auto r = analysis::StronglyConnectedComponents(c, *graphStore);
  if (!r) return errorResponse(c, r.error());
  okData(c, analysis::ToJson(*r));
}

void Server::handleAnalysisSubgraph(http::Context& c) {
  auto options = parseSubgraphOptions(c);
  if (!options) return errorResponse(c, options.error());
  auto sub = graphStore->SubgraphFilter(c, *options);
  if (!sub) return errorResponse(c, sub.error());
  if (!sub->Nodes) return okData(c, Json{{"nodes", nullptr}, {"edges", nullptr}});
  okData(c, Json{{"nodes", maskedNodes(std::move(*sub->Nodes))},
                 {"edges", edgesJson(sub->Edges.value_or(std::vector<graph::GraphEdge>{}))}});
}

void Server::handleAnalysisGraphStats(http::Context& c) {
  auto s = graphStore->Stats(c);
  if (!s) return errorResponse(c, s.error());
  okData(c, graph::ToJson(*s));
}

void Server::handleGraphPartition(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  analysis::PartitionOptions o;
  auto levels = intMember(*body, "levels");
  auto min_size = intMember(*body, "min_community_size");
  auto parallel = intMember(*body, "parallel");
  for (const auto* r : {&levels, &min_size, &parallel})
    if (!*r) return errorResponse(c, r->error());
  o.Levels = *levels;
  o.MinCommunitySize = *min_size;
  o.Parallel = *parallel;
  // Read before the lookup, so that a result is never keyed by a later graph.
  const uint64_t revision = graphStore->Revision();
  auto hit = analysis::LoadPartitionCache(db, revision, o);
  if (!hit) return errorResponse(c, hit.error());
  if (*hit) return okData(c, analysis::ToJson(**hit));
  auto result = analysis::DetectPartition(*graphStore, o);
  if (!result) return errorResponse(c, result.error());
  if (auto st = analysis::SavePartitionCache(db, revision, o, *result); !st)
    logger.Warn(c, "分区结果缓存保存失败（不影响返回）", {{"error", ErrorText(st.error())}});
  okData(c, analysis::ToJson(*result));
}

void Server::handleListGraphPartitions(http::Context& c) {
  auto rows = db::Find<analysis::PartitionCache>(c, db, "", {}, {.order_by = "created_at DESC", .limit = 100});
  if (!rows) return errorResponse(c, rows.error());
  Json out = Json::array();
  for (const auto& row : *rows) {
    auto j = analysis::ToJson(row);
    if (!j) return errorResponse(c, j.error());
    out.push_back(std::move(*j));
  }
  okData(c, out);
}

void Server::handleTemporalSubgraph(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto w = windowOf(*body);
  if (!w) return errorResponse(c, w.error());
  auto sub = analysis::TemporalSubgraph(*graphStore, *w);
  if (!sub) return errorResponse(c, sub.error());
  okData(c, Json{{"nodes", maskedNodes(std::move(sub->Nodes))}, {"edges", edgesJson(sub->Edges)}});
}

void Server::handleTemporalTrend(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto w = windowOf(*body);
  if (!w) return errorResponse(c, w.error());
  auto bucket = textMember(*body, "bucket");
  if (!bucket) return errorResponse(c, bucket.error());
  auto trend = analysis::TemporalTrend(*graphStore, *w, *bucket);
  if (!trend) return errorResponse(c, trend.error());
  Json out = Json::array();
  for (const auto& b : *trend) out.push_back(analysis::ToJson(b));
  okData(c, out);
}

void Server::handleTemporalPath(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto from = textMember(*body, "from");
  if (!from) return errorResponse(c, from.error());
  auto to = textMember(*body, "to");
  if (!to) return errorResponse(c, to.error());
  Json window = Json::object();
  if (auto it = body->find("window"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return errorResponse(c, badBody("cannot unmarshal into window"));
    window = *it;
  }
  auto w = windowOf(window);
  if (!w) return errorResponse(c, w.error());
  auto path = analysis::PathWithTime(*graphStore, *from, *to, *w);
  if (!path) return errorResponse(c, path.error());
  okData(c, analysis::ToJson(*path));
}

}  // namespace vantri::brennic::server
