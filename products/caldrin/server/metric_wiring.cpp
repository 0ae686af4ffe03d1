/*
 * Builds the metric service, fills the database with a small demo model and connects the service
 * to its HTTP routes. The seed uses a short-lived service of its own, which shares the database
 * with the one that answers requests. It goes from entity to dimension to measures to metrics,
 * because measures need the entity's id and metrics need a measure's. A step looks for its record
 * by name before it creates one, so a repeated run adds just what is absent. The route access is
 * assembled from the server's own checks, so its services must exist before the routes are
 * registered.
 */
#include "products/caldrin/server/metric_wiring.h"

#include "platform/auth/user_state.h"
#include "products/caldrin/semantic/adapters.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

std::shared_ptr<metric::MetricService> BuildMetricService(db::Database db,
                                                          std::shared_ptr<semantic::ObjectTypeLoader> types,
                                                          std::shared_ptr<semantic::SemanticQueryService> queries,
                                                          semantic::ExecutionProvider connector_for,
                                                          std::shared_ptr<semantic::EditValueReader> edits) {
  auto svc = metric::NewMetricService(std::move(db), std::move(types), std::move(queries), nullptr,
                                      std::move(connector_for));
  svc->SetEditOverlay(std::move(edits));
  return svc;
}

namespace {

// The name alone decides: a dimension called created_at counts as present whatever its property,
// grain or time flag, so later edits to it are kept.
Status ensureTimeDimension(const ctx::Context& c, metric::MetricService& svc, uint64_t entity_id,
                           const log::Logger& logger) {
  VT_TRY(auto detail, svc.GetEntity(c, entity_id));
  for (const auto& d : detail.Dimensions)
    if (d.Name == "created_at") return {};
  // The name must equal the PrimaryTimeDimension of the sales entity below, which refers to the
  // dimension by name.
  VT_CHECK(svc.CreateDimension(c, entity_id,
                               {.Name = "created_at", .DisplayName = "下单时间", .SourceProperty = "created_at",
                                .TimeGrain = "day", .IsTimeDimension = true}));
  logger.Info(c, "Time dimension created", {{"name", "created_at"}, {"entity_id", entity_id}});
  return {};
}

// Gives the id of the measure with this name, found or new. A found one is not compared with `in`,
// so changing an expression in the seed does not reach a database that already has the measure.
Result<uint64_t> ensureMeasure(const ctx::Context& c, metric::MetricService& svc, uint64_t entity_id,
                               const log::Logger& logger, const metric::MeasureInput& in) {
  VT_TRY(auto detail, svc.GetEntity(c, entity_id));
  for (const auto& m : detail.Measures)
    if (m.Name == in.Name) return m.ID;
  VT_TRY(auto id, svc.CreateMeasure(c, entity_id, in));
  logger.Info(c, "Measure created", {{"name", in.Name}, {"id", id}});
  return id;
}

}  // namespace

// An error returns at once and nothing is undone here; the next run finds the earlier records by
// name and carries on after them.
Status SeedDemoMetrics(const ctx::Context& c, const db::Database& db,
                       std::shared_ptr<ontology::OntologyService> types, uint64_t order_type_id,
                       const log::Logger& logger) {
  // The seed only defines: no connector, lineage or overlay.
  auto svc = metric::NewMetricService(db, std::make_shared<semantic::OntologyDefinitions>(std::move(types)), nullptr,
                                      nullptr, nullptr);
  VT_TRY(auto entities, svc->ListEntities(c));
  // Zero means "not found" until an id is known. An entity that is found keeps its own object
  // type, as order_type_id is used just for a new one.
  uint64_t entity_id = 0;
  for (const auto& e : entities) {
    if (e.Name != "sales") continue;
    entity_id = e.ID;
    break;
  }
  if (entity_id == 0) {
    // Without `auto` the macro assigns the outer entity_id, on which the later steps depend; a new
    // variable here would leave that one at zero.
    VT_TRY(entity_id, svc->CreateEntity(c, {.Name = "sales",
                                            .DisplayName = "销售",
                                            .Description = "订单销售语义模型",
                                            .ObjectTypeID = order_type_id,
                                            .PrimaryTimeDimension = "created_at"}));
    logger.Info(c, "Metric entity created", {{"name", "sales"}, {"id", entity_id}});
  }
  VT_CHECK(ensureTimeDimension(c, *svc, entity_id, logger));
  VT_TRY(auto gmv, ensureMeasure(c, *svc, entity_id, logger,
                                 {.Name = "gmv", .DisplayName = "GMV", .Expression = "SUM(amount)", .AggType = "sum",
                                  .Type = "simple", .SourceProperty = "amount"}));
  VT_CHECK(ensureMeasure(c, *svc, entity_id, logger,
                         {.Name = "count", .DisplayName = "订单数", .Expression = "COUNT(*)", .AggType = "count",
                          .Type = "simple"}));
  // The two halves of the ratio are also given apart. Orders of 10 and 30 make 40 / 2 = 20.
  VT_TRY(auto aov, ensureMeasure(c, *svc, entity_id, logger,
                                 {.Name = "aov", .DisplayName = "客单价", .Expression = "SUM(amount)/COUNT(*)",
                                  .AggType = "sum", .Type = "ratio", .Numerator = "SUM(amount)",
                                  .Denominator = "COUNT(*)"}));

  struct demoMetric {
    const char* name;
    const char* display;
    const char* description;
    uint64_t measure;
    const char* type;
    const char* granularity;
    const char* synonyms;
  };
  // An empty type is settled by the service: total_gmv is stored as simple and aov as ratio, like
  // their measures. cumulative_gmv shares the gmv measure and must name its type; daily sums of 5,
  // 7 and 3 then read 5, 12 and 15.
  const demoMetric metrics[] = {
      {"total_gmv", "总销售额", "订单 GMV 总和", gmv, "", "", "销售额,GMV"},
      {"aov", "客单价", "平均订单金额（GMV/订单数）", aov, "", "", "客单价,平均订单金额"},
      {"cumulative_gmv", "累计销售额", "订单 GMV 按日累计（running total）", gmv, "cumulative", "day",
       "累计GMV,累计销售额"},
  };
  for (const auto& m : metrics) {
    // A failed look-up counts as not found: the creation then reports it.
    if (auto existing = svc->GetMetricByName(c, m.name); existing && *existing) continue;
    VT_CHECK(svc->CreateMetric(c, {.Name = m.name,
                                   .DisplayName = m.display,
                                   .Description = m.description,
                                   .MeasureID = m.measure,
                                   .EntityID = entity_id,
                                   .MetricType = m.type,
                                   .TimeGranularity = m.granularity,
                                   .Dimensions = std::vector<std::string>{"created_at"},
                                   .Synonyms = m.synonyms,
                                   .Owner = "admin",
                                   .Status = "active",
                                   .Version = 0}));
    logger.Info(c, "Metric created", {{"name", m.name}});
  }
  return {};
}

// TypeWrite keeps a reference to `s`, so the server must outlive whatever holds the result.
metric::RouteAccess MetricAccess(Server& s) {
  return {.IsAdmin = [](const ctx::Context& c) {
            // A context without a caller counts as not an administrator.
            const auth::Caller* caller = currentCaller(c);
            return caller && caller->Admin;
          },
          .TypeWrite = [&s](const ctx::Context& c, const std::string& type_name) {
            return s.authorizeTypeWrite(c, type_name);
          },
          .Types = std::make_shared<semantic::OntologyDefinitions>(s.ontologySvc)};
}

void RegisterMetricWiring(http::RouterGroup& authed, Server& s) {
  metric::RegisterRoutes(authed, s.metricSvc, MetricAccess(s));
}

}  // namespace vantri::caldrin::server
