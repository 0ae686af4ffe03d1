// The metrics layer: governed metrics over ontology object types and their
// queries. A metric query is translated by the metrics layer's own object
// query service (the caller's object read permission, property permissions
// and row- and column-level security applied, failing closed), reshaped for
// ratio, derived and cumulative metrics, and run on the entity's data
// source; simple metrics whose inputs have pending edits are recomputed over
// the edited rows.
//
//   auto svc = metric::NewMetricService(db, loader, semantic_svc, nullptr, provider);
//   svc->SetLineageRecorder(lineage);
//   VT_TRY(auto id, svc->CreateEntity(ctx, {.Name = "sales", .ObjectTypeID = 3,
//                                          .PrimaryTimeDimension = "created_at"}));
//   VT_TRY(auto r, svc->QueryMetric(ctx, {.Name = "total_gmv", .UserID = caller,
//                                        .Dimensions = {"created_at"}}));
//
// Every record lives in the program's database; the service keeps nothing
// between calls and its collaborators are set before the first request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/metric/model.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/semantic/search.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::metric {

class MetricService : public semantic::MetricSearchProvider {
 public:
  ~MetricService() override = default;

  virtual Result<uint64_t> CreateEntity(const ctx::Context& ctx, const CreateEntityRequest& req) = 0;
  virtual Result<MetricEntityDetail> GetEntity(const ctx::Context& ctx, uint64_t id) = 0;
  // By name.
  virtual Result<std::vector<MetricEntity>> ListEntities(const ctx::Context& ctx) = 0;
  virtual Result<uint64_t> CreateDimension(const ctx::Context& ctx, uint64_t entity_id, const DimensionInput& in) = 0;
  // Warnings of a time dimension over a property that is no date or time;
  // never fails.
  virtual std::vector<std::string> CreateTimeDimensionWarnings(const ctx::Context& ctx, uint64_t entity_id,
                                                               const DimensionInput& in) = 0;
  virtual Result<uint64_t> CreateMeasure(const ctx::Context& ctx, uint64_t entity_id, const MeasureInput& in) = 0;
  virtual Status DeleteMeasure(const ctx::Context& ctx, uint64_t entity_id, uint64_t measure_id) = 0;
  virtual Result<uint64_t> CreateMetric(const ctx::Context& ctx, const CreateMetricRequest& req) = 0;
  // None (no error) when no metric has exactly that name.
  virtual Result<std::optional<MetricDefinition>> GetMetricByName(const ctx::Context& ctx,
                                                                  const std::string& name) = 0;
  // By name, of that exact status when it is not empty.
  virtual Result<std::vector<MetricDefinition>> ListMetrics(const ctx::Context& ctx, const std::string& status) = 0;
  virtual Result<uint64_t> UpdateMetric(const ctx::Context& ctx, uint64_t id, const UpdateMetricRequest& req) = 0;
  // Deprecates the metric.
  virtual Status DeleteMetric(const ctx::Context& ctx, uint64_t id) = 0;
  virtual Status HardDeleteMetric(const ctx::Context& ctx, uint64_t id) = 0;

  // A blank user id is refused (AUTH_ERROR 401): a query always runs under
  // someone's access rules.
  virtual Result<MetricQueryResult> QueryMetric(const ctx::Context& ctx, const QueryMetricRequest& req) = 0;

  // Every definition by name, deprecated ones included.
  virtual Result<MetricCatalog> GetMetricCatalog(const ctx::Context& ctx) = 0;
  // GetSearchMetrics: the catalogue without deprecated metrics, with the
  // object type's current base table.

  // Runs fn on the service bound to one transaction of the program's
  // database: what fn creates stays only when fn succeeds, and lineage is
  // recorded after the commit. Inside a transaction already, fn joins it.
  virtual Status Transaction(const ctx::Context& ctx, const std::function<Status(MetricService&)>& fn) = 0;

  virtual void SetLineageRecorder(std::shared_ptr<lineage::LineageRecorder> r) = 0;
  // Set on the service's object query service.
  virtual void WithPropertyPermission(std::shared_ptr<semantic::PropertyPermissionEnforcer> p) = 0;
  // Enables the edit overlay of simple metrics (and of the object query service).
  virtual void SetEditOverlay(std::shared_ptr<semantic::EditValueReader> r) = 0;
};

class metricService final : public MetricService {
 public:
  metricService(db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> loader,
                std::shared_ptr<semantic::SemanticQueryService> sem, std::shared_ptr<semantic::QueryRunner> runner,
                semantic::ExecutionProvider provider)
      : db_(std::move(db)),
        loader_(std::move(loader)),
        semSvc_(std::move(sem)),
        runner_(std::move(runner)),
        provider_(std::move(provider)) {}

  Result<uint64_t> CreateEntity(const ctx::Context& ctx, const CreateEntityRequest& req) override;
  Result<MetricEntityDetail> GetEntity(const ctx::Context& ctx, uint64_t id) override;
  Result<std::vector<MetricEntity>> ListEntities(const ctx::Context& ctx) override;
  Result<uint64_t> CreateDimension(const ctx::Context& ctx, uint64_t entity_id, const DimensionInput& in) override;
  std::vector<std::string> CreateTimeDimensionWarnings(const ctx::Context& ctx, uint64_t entity_id,
                                                       const DimensionInput& in) override;
  Result<uint64_t> CreateMeasure(const ctx::Context& ctx, uint64_t entity_id, const MeasureInput& in) override;
  Status DeleteMeasure(const ctx::Context& ctx, uint64_t entity_id, uint64_t measure_id) override;
  Result<uint64_t> CreateMetric(const ctx::Context& ctx, const CreateMetricRequest& req) override;
  Result<std::optional<MetricDefinition>> GetMetricByName(const ctx::Context& ctx, const std::string& name) override;
  Result<std::vector<MetricDefinition>> ListMetrics(const ctx::Context& ctx, const std::string& status) override;
  Result<uint64_t> UpdateMetric(const ctx::Context& ctx, uint64_t id, const UpdateMetricRequest& req) override;
  Status DeleteMetric(const ctx::Context& ctx, uint64_t id) override;
  Status HardDeleteMetric(const ctx::Context& ctx, uint64_t id) override;
  Result<MetricQueryResult> QueryMetric(const ctx::Context& ctx, const QueryMetricRequest& req) override;
  Result<MetricCatalog> GetMetricCatalog(const ctx::Context& ctx) override;
  Result<std::vector<semantic::MetricSearchEntry>> GetSearchMetrics(const ctx::Context& ctx) override;
  Status Transaction(const ctx::Context& ctx, const std::function<Status(MetricService&)>& fn) override;
  void SetLineageRecorder(std::shared_ptr<lineage::LineageRecorder> r) override { lineage_ = std::move(r); }
  void WithPropertyPermission(std::shared_ptr<semantic::PropertyPermissionEnforcer> p) override;
  void SetEditOverlay(std::shared_ptr<semantic::EditValueReader> r) override;

 private:
  // Where statements run: the transaction of Transaction, else the database.
  const db::Session& s() const { return session_ ? *session_ : static_cast<const db::Session&>(db_); }
  void recordLineage(const ctx::Context& ctx, uint64_t object_type_id, const std::string& metric) const;
  // Look-ups: none (no error) when no row matches.
  Result<std::optional<MetricEntity>> entityByID(const ctx::Context& ctx, uint64_t id) const;
  Result<std::optional<MetricEntity>> entityByName(const ctx::Context& ctx, const std::string& name) const;
  Result<std::optional<MetricMeasure>> measureByID(const ctx::Context& ctx, uint64_t id) const;
  Result<std::optional<MetricMeasure>> measureByName(const ctx::Context& ctx, uint64_t entity_id,
                                                     const std::string& name) const;
  Result<std::optional<MetricDefinition>> metricByID(const ctx::Context& ctx, uint64_t id) const;
  Result<std::vector<MetricDimension>> dimensionsOf(const ctx::Context& ctx, uint64_t entity_id) const;
  Result<std::vector<MetricMeasure>> measuresOf(const ctx::Context& ctx, uint64_t entity_id) const;
  // NOT_FOUND "metric entity %d not found" for none.
  Result<MetricEntity> requireEntity(const ctx::Context& ctx, uint64_t id) const;
  // The entity's object type; NOT_FOUND "object type %d not found" for none.
  Result<semantic::ObjectTypeDetail> objectTypeOf(const ctx::Context& ctx, uint64_t object_type_id) const;
  Status validateObjectProperty(const ctx::Context& ctx, const MetricEntity& e, const std::string& name) const;
  std::vector<std::string> timeGrainWarnings(const ctx::Context& ctx, const MetricEntity& e,
                                             const MetricDimension& d) const;
  // The row saved only when its version is still `read_version`;
  // CONFLICT 409 when another request changed it meanwhile.
  Status saveMetric(const ctx::Context& ctx, MetricDefinition& m, int64_t read_version) const;

  // Query steps (query.cpp).
  struct translation {
    std::string sql;
    semantic::QueryArgs args;
  };
  struct queryInputs;
  Result<std::string> fallbackCountField(const ctx::Context& ctx, const MetricEntity& e) const;
  Result<std::pair<std::string, std::string>> resolveSimpleAggField(const ctx::Context& ctx, const MetricEntity& e,
                                                                    const MetricMeasure& m) const;
  Result<translation> translateAgg(const queryInputs& in, const std::string& agg, const std::string& field) const;
  Result<translation> translateSimpleAgg(const queryInputs& in, const MetricMeasure& m) const;
  Result<translation> translateMeasurePair(const queryInputs& in, const std::string& numerator,
                                           const std::string& denominator) const;
  Result<std::string> resolveTimeDimColumn(const ctx::Context& ctx, const MetricEntity& e,
                                           const std::string& time_field) const;
  Result<std::shared_ptr<semantic::QueryRunner>> runnerFor(const ctx::Context& ctx, uint64_t data_source_id) const;

  db::Database db_;
  std::shared_ptr<semantic::ObjectTypeLoader> loader_;
  std::shared_ptr<semantic::SemanticQueryService> semSvc_;
  std::shared_ptr<semantic::QueryRunner> runner_;
  semantic::ExecutionProvider provider_;
  std::shared_ptr<lineage::LineageRecorder> lineage_;
  std::shared_ptr<semantic::EditValueReader> editOverlay_;
  const db::Session* session_ = nullptr;
  // Lineage edges (object type id, metric) waiting for the commit.
  std::vector<std::pair<uint64_t, std::string>>* deferredLineage_ = nullptr;
};

// The service over the database, the object-type loader, the metrics
// layer's own object query service (may be none where nothing is queried),
// a query runner for every data source (optional) and the connector of a
// data source, used when no runner is set.
std::shared_ptr<metricService> NewMetricService(db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> loader,
                                                std::shared_ptr<semantic::SemanticQueryService> sem,
                                                std::shared_ptr<semantic::QueryRunner> runner,
                                                semantic::ExecutionProvider provider);

// ---- shared with the query and the catalogue

// AGG(field): the aggregation in lower case and the field ("*" for COUNT(*)).
Result<std::pair<std::string, std::string>> parseAggExpr(std::string_view expr);
// The text between "SELECT " and the first " AS metric".
Result<std::string> extractAggExpr(std::string_view sql);
// That text replaced by expr; the SQL unchanged when it has no such form.
std::string spliceMetricExpr(std::string_view sql, std::string_view expr);
// The readable formula of a metric of that type over its base measure and,
// when both loaded, its numerator and denominator measures.
std::string metricFormula(const std::string& type, const MetricMeasure& base, const MetricMeasure* numerator,
                          const MetricMeasure* denominator);

bool isValidAggType(std::string_view s);
bool isValidTimeGrain(std::string_view s);
bool isValidMetricType(std::string_view s);
// ^[a-z][a-z0-9_]*$
bool isMetricName(std::string_view s);

}  // namespace vantri::caldrin::metric
