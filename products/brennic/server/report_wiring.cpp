/*
 * Lets the report package read entities, events and pattern hits through its own reader
 * interfaces, each backed by an adapter over one server service. BuildReport makes an adapter for
 * each service that exists, hands the report service a null reader for the rest, then seeds the
 * templates. RegisterReportRoutes reads s.reportSvc, so that field must be set before the routes
 * are registered. Access rules stay in the server: the routes receive callbacks into it, and the
 * event and hit readers take a `keep` predicate that decides by entity ID.
 */
#include "products/brennic/server/report_wiring.h"

#include <algorithm>

#include "platform/http/context.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/pattern/service.h"
#include "products/brennic/report/routes.h"
#include "products/brennic/server/server.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::server {

namespace {

class GraphEntityReader final : public report::EntityReader {
 public:
  explicit GraphEntityReader(std::shared_ptr<graph::GraphStore> store) : store_(std::move(store)) {}
  Result<std::optional<report::EntityInfo>> GetEntity(const ctx::Context& c, const std::string& id) override {
    // A store error leaves the method here, so the optional returned below is filled whenever the
    // call succeeds.
    VT_TRY(auto n, store_->GetNode(c, id));
    return std::optional<report::EntityInfo>(
        report::EntityInfo{.ID = n.ID, .Type = n.Type, .Label = n.Label, .Properties = n.Properties});
  }

 private:
  std::shared_ptr<graph::GraphStore> store_;
};

class TimelineEventReader final : public report::EventReader {
 public:
  explicit TimelineEventReader(std::shared_ptr<timeline::TimelineService> svc) : svc_(std::move(svc)) {}
  Result<std::vector<report::EventInfo>> ListEvents(const ctx::Context& c, Time start, Time end,
                                                    const std::string& entity_id, int64_t limit,
                                                    const std::function<bool(const std::string&)>& keep) override {
    // The limit and `keep` go down together and nothing is cut or filtered afterwards, so the size
    // and order of the result are those of the query.
    VT_TRY(auto events, svc_->QueryByTimeRange(c, start, end, "", entity_id, limit, keep));
    std::vector<report::EventInfo> out;
    // A missing location or entity becomes an empty string, so report code cannot tell absent from
    // empty.
    for (const auto& e : events)
      out.push_back({.ID = e.ID, .Title = e.Title, .Description = e.Description, .EventTime = e.EventTime,
                     .EventType = e.EventType, .Location = e.Location.value_or(""),
                     .EntityID = e.EntityID.value_or("")});
    return out;
  }

 private:
  std::shared_ptr<timeline::TimelineService> svc_;
};

// Hits of the entity: the first hits `keep` keeps (`limit` of them, 1000
// for an entity), those whose target is the entity kept (all of them for an
// empty entity). Pages are read until the window is filled, so hits `keep`
// refuses take no place.
class PatternHitReader final : public report::HitReader {
 public:
  explicit PatternHitReader(std::shared_ptr<pattern::PatternService> svc) : svc_(std::move(svc)) {}
  Result<std::vector<report::HitInfo>> ListHits(const ctx::Context& c, const std::string& entity_id, int64_t limit,
                                                const std::function<bool(const std::string&)>& keep) override {
    // With no entity and a limit of 20, the scan ends at the 21st kept hit. With an entity it
    // covers up to 1000 kept hits, and the limit caps only the matches.
    const int64_t window = entity_id.empty() ? limit : 1000;
    // A limit of 5 still reads pages of 100, and a limit of 5000 reads pages of 1000.
    const int64_t page_size = std::clamp<int64_t>(window, 100, 1000);
    int64_t seen = 0;
    std::vector<report::HitInfo> out;
    for (int64_t offset = 0;; offset += page_size) {
      VT_TRY(auto hits, svc_->ListHits(c, {.Limit = page_size, .Offset = offset}));
      for (const auto& h : hits) {
        if (keep && !keep(h.TargetEntityID)) continue;
        // Counted after `keep` but before the entity test: hits of other entities use up the
        // window, while refused ones do not.
        if (++seen > window) return out;
        if (!entity_id.empty() && h.TargetEntityID != entity_id) continue;
        if (static_cast<int64_t>(out.size()) >= limit) return out;
        out.push_back({.ID = h.ID, .RuleID = h.RuleID, .TargetEntityID = h.TargetEntityID, .Severity = h.Severity,
                       .Count = h.Count, .Status = h.Status});
      }
      // A short page is taken as the last one, which relies on the service filling pages up to
      // page_size. When the final page is exactly full, one more read finds nothing and ends the
      // loop.
      if (static_cast<int64_t>(hits.size()) < page_size) return out;
    }
  }

 private:
  std::shared_ptr<pattern::PatternService> svc_;
};

}  // namespace

std::shared_ptr<report::ReportService> BuildReport(const ctx::Context& bg, Server& s) {
  std::shared_ptr<report::EntityReader> entities;
  std::shared_ptr<report::EventReader> events;
  std::shared_ptr<report::HitReader> hits;
  if (s.graphStore) entities = std::make_shared<GraphEntityReader>(s.graphStore);
  if (s.timelineSvc) events = std::make_shared<TimelineEventReader>(s.timelineSvc);
  if (s.patternSvc) hits = std::make_shared<PatternHitReader>(s.patternSvc);
  auto svc = report::NewReportService(s.db, entities, events, hits);
  svc->SetReaders({.Graph = s.graphStore, .Geo = s.geoSvc, .Timeline = s.timelineSvc});
  auto inserted = report::SeedTemplates(bg, s.db);
  if (!inserted) {
    s.logger.Warn("Brennic 报告内置模板 seed 失败（服务继续启动）", {{"error", ErrorText(inserted.error())}});
  } else if (*inserted > 0) {
    s.logger.Info("Brennic 报告内置模板已入库", {{"inserted", *inserted}});
  }
  return svc;
}

void RegisterReportRoutes(Server& s, http::RouterGroup& tok) {
  if (!s.reportSvc) return;
  report::RegisterRoutes(
      tok, s.reportSvc,
      {.guard = [&s](std::string resource, std::string action) { return s.abacPEP(std::move(resource), std::move(action)); },
       // Snapshots and generation see the graph as the caller's graph reads
       // do, and features, events and hits of entities the caller may read.
       .view = [&s](http::Context& c) -> report::ReaderView {
         // The view's callbacks hold the request context by reference, so it must not be kept
         // beyond the request.
         report::ReaderView v;
         v.nodes = [&s, &c](std::vector<graph::GraphNode> nodes) { return s.visibleNodes(c, std::move(nodes), nullptr); };
         v.entity = [&s, &c](const std::string& id) { return s.entityVisible(c, id); };
         return v;
       },
       .is_admin = [&s](http::Context& c) { return s.isAdmin(c); }});
}

}  // namespace vantri::brennic::server
