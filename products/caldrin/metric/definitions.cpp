// Entities, dimensions, measures and metric definitions: validation and the
// create, read, update and delete operations.
#include <algorithm>

#include "platform/db/crud.h"
#include "platform/log/log.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::metric {

using ontology::Coded;
using ontology::Conflict;
using ontology::Duplicate;
using ontology::NotFound;
using ontology::Validation;
using text::Quote;

namespace {

// The error texts further down spell these four lists out again, so a new value has to be added in
// both places.
constexpr std::string_view kAggTypes[] = {"sum", "avg", "count", "min", "max"};
constexpr std::string_view kTimeGrains[] = {"year", "quarter", "month", "week", "day"};
constexpr std::string_view kMetricTypes[] = {"simple", "ratio", "derived", "cumulative"};
constexpr std::string_view kStatuses[] = {"draft", "active", "deprecated"};

// An exact, case-sensitive match. Aggregates and time grains are lower-cased before they get here;
// metric types and statuses are not, so "Active" is refused.
template <size_t N>
bool oneOf(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
// A blank name becomes "system"; any other is kept as given, spaces included.
std::string creator(std::string_view who) { return blank(who) ? "system" : std::string(who); }

std::string id(uint64_t v) { return std::to_string(v); }

// The insert, with a lost race on a unique name answered like the check.
template <class T>
Status insertUnique(const ctx::Context& ctx, const db::Session& db, T& rec, const std::string& taken) {
  // The callers look the name up first, but another request can insert it between that look-up and
  // this line. Both cases then give the same Duplicate answer, while other database errors pass
  // through unchanged.
  if (auto st = db::Insert(ctx, db, rec); !st) {
    if (repository::IsDuplicateKey(st.error())) return Fail(Duplicate(taken));
    return Fail(st.error());
  }
  return {};
}

// An empty vector gives "[]", which differs from the "null" CreateMetric stores when no filters
// were sent.
std::string encodeFilters(const std::vector<semantic::Filter>& filters) {
  Json list = Json::array();
  for (const auto& f : filters) list.push_back(semantic::ToJson(f));
  return json::Write(list);
}

// The result points into `dims`, so it is good only while that vector lives unchanged. Null means
// there is no such name.
const MetricDimension* findDimension(const std::vector<MetricDimension>& dims, std::string_view name) {
  for (const auto& d : dims)
    if (d.Name == name) return &d;
  return nullptr;
}

}  // namespace

bool isValidAggType(std::string_view s) { return oneOf(kAggTypes, s); }
bool isValidTimeGrain(std::string_view s) { return oneOf(kTimeGrains, s); }
bool isValidMetricType(std::string_view s) { return oneOf(kMetricTypes, s); }

// Plain ASCII ranges, so the locale plays no part: "gmv_7d" passes, while "7d_gmv", "_gmv" and
// "GMV" fail.
bool isMetricName(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Splits AGG(field) at the first bracket and the closing one at the end. For " SUM( amount ) " the
// trimmed text has 13 characters and the bracket is at 3, so the field is the 8 characters from 4
// on, " amount ", and the result is {"sum", "amount"}. What stands between the brackets is not
// examined; the caller has to check the field, which may also be empty.
Result<std::pair<std::string, std::string>> parseAggExpr(std::string_view expr) {
  const std::string t = trimmed(expr);
  if (t.empty()) return Fail(Validation("聚合表达式为空"));
  const size_t open = t.find('(');
  // After this test the text holds at least a bracket at `open` and another at its end, so the
  // length t.size() - open - 2 below can't wrap around.
  if (open == std::string::npos || open == 0 || t.back() != ')')
    return Fail(Validation("非法聚合表达式 " + Quote(t) + "（应为 AGG(field) 形式）"));
  std::string agg = text::ToLower(text::TrimSpace(std::string_view(t).substr(0, open)));
  std::string field = trimmed(std::string_view(t).substr(open + 1, t.size() - open - 2));
  if (!isValidAggType(agg)) return Fail(Validation("非法聚合算子 " + Quote(agg) + "，允许 sum/avg/count/min/max"));
  return std::pair{std::move(agg), std::move(field)};
}

// The pointers may be null, and they count only as a pair. Cumulative looks at the base measure
// alone. A ratio without the pair uses the base measure's own numerator and denominator, such as
// "SUM(amount) / COUNT(*)", while a derived metric without it shows the base expression.
std::string metricFormula(const std::string& type, const MetricMeasure& base, const MetricMeasure* numerator,
                          const MetricMeasure* denominator) {
  const bool pair = numerator && denominator;
  if (type == "cumulative") return "cumulative(" + base.Expression + ")";
  if (type == "ratio")
    return pair ? numerator->Expression + " / " + denominator->Expression : base.Numerator + " / " + base.Denominator;
  if (type == "derived" && pair) return numerator->Expression + " / " + denominator->Expression;
  return base.Expression;
}

std::shared_ptr<metricService> NewMetricService(db::Database db, std::shared_ptr<semantic::ObjectTypeLoader> loader,
                                                std::shared_ptr<semantic::SemanticQueryService> sem,
                                                std::shared_ptr<semantic::QueryRunner> runner,
                                                semantic::ExecutionProvider provider) {
  return std::make_shared<metricService>(std::move(db), std::move(loader), std::move(sem), std::move(runner),
                                         std::move(provider));
}

void metricService::WithPropertyPermission(std::shared_ptr<semantic::PropertyPermissionEnforcer> p) {
  // Without a query service this does nothing, and the enforcer is not kept.
  if (semSvc_) semSvc_->WithPropertyPermission(std::move(p));
}

void metricService::SetEditOverlay(std::shared_ptr<semantic::EditValueReader> r) {
  // Copied first and moved second: the other way round, the member would be left with an emptied
  // pointer.
  editOverlay_ = r;
  if (semSvc_) semSvc_->WithEditReader(std::move(r));
}

// ---- look-ups

Result<std::optional<MetricEntity>> metricService::entityByID(const ctx::Context& ctx, uint64_t v) const {
  // In these look-ups a missing row is an empty optional and a failed Result is a database error,
  // so callers have to test for both.
  return db::First<MetricEntity>(ctx, s(), "id = ?", {v});
}
Result<std::optional<MetricEntity>> metricService::entityByName(const ctx::Context& ctx,
                                                                const std::string& name) const {
  return db::First<MetricEntity>(ctx, s(), "name = ?", {name});
}
Result<std::optional<MetricMeasure>> metricService::measureByID(const ctx::Context& ctx, uint64_t v) const {
  return db::First<MetricMeasure>(ctx, s(), "id = ?", {v});
}
Result<std::optional<MetricMeasure>> metricService::measureByName(const ctx::Context& ctx, uint64_t entity_id,
                                                                  const std::string& name) const {
  // Measure names are told apart within an entity only, so the name alone would not be enough.
  return db::First<MetricMeasure>(ctx, s(), "entity_id = ? AND name = ?", {entity_id, name});
}
Result<std::optional<MetricDefinition>> metricService::metricByID(const ctx::Context& ctx, uint64_t v) const {
  return db::First<MetricDefinition>(ctx, s(), "id = ?", {v});
}
Result<std::vector<MetricDimension>> metricService::dimensionsOf(const ctx::Context& ctx, uint64_t entity_id) const {
  return db::Find<MetricDimension>(ctx, s(), "entity_id = ?", {entity_id}, {.order_by = "id"});
}
Result<std::vector<MetricMeasure>> metricService::measuresOf(const ctx::Context& ctx, uint64_t entity_id) const {
  return db::Find<MetricMeasure>(ctx, s(), "entity_id = ?", {entity_id}, {.order_by = "name, id"});
}

// For callers that can't go on without the entity: a missing row becomes a NotFound error.
Result<MetricEntity> metricService::requireEntity(const ctx::Context& ctx, uint64_t v) const {
  VT_TRY(auto e, entityByID(ctx, v));
  if (!e) return Fail(NotFound("metric entity " + id(v) + " not found"));
  return std::move(*e);
}

// A missing loader and a reply without an object type both become NotFound. Callers rely on this
// and dereference object_type without a test of their own.
Result<semantic::ObjectTypeDetail> metricService::objectTypeOf(const ctx::Context& ctx,
                                                               uint64_t object_type_id) const {
  if (!loader_) return Fail(NotFound("object type " + id(object_type_id) + " not found"));
  VT_TRY(auto d, loader_->GetObjectType(ctx, object_type_id));
  if (!d.object_type) return Fail(NotFound("object type " + id(object_type_id) + " not found"));
  return d;
}

// Checks against the properties the object type has now, by exact name. The type is loaded anew on
// every call.
Status metricService::validateObjectProperty(const ctx::Context& ctx, const MetricEntity& e,
                                             const std::string& name) const {
  VT_TRY(auto d, objectTypeOf(ctx, e.ObjectTypeID));
  for (const auto& p : d.properties)
    if (p.Name == name) return {};
  return Fail(Validation("属性 " + Quote(name) + " 不存在于对象 " + Quote(d.object_type->Name) + " 的属性集合"));
}

// Advice only, so whatever can't be determined yields no warning: no grain, an object type that
// won't load, or an unknown property. A type counts as temporal if its name contains "date" or
// "time", so "DATETIME" and "timestamp" are quiet, while "VARCHAR(32)" brings the warning that the
// grain has no effect.
std::vector<std::string> metricService::timeGrainWarnings(const ctx::Context& ctx, const MetricEntity& e,
                                                          const MetricDimension& d) const {
  if (blank(d.TimeGrain)) return {};
  auto ot = objectTypeOf(ctx, e.ObjectTypeID);
  if (!ot) return {};
  for (const auto& p : ot->properties) {
    if (p.Name != d.SourceProperty) continue;
    const std::string type = text::ToLower(text::TrimSpace(p.DataType));
    if (type.find("date") != std::string::npos || type.find("time") != std::string::npos) return {};
    return {"时间列 " + p.Name + " 为文本类型（" + p.DataType + "），time_grain=" + d.TimeGrain + " 不生效，已按原始值分组"};
  }
  return {};
}

// ---- entities

Result<uint64_t> metricService::CreateEntity(const ctx::Context& ctx, const CreateEntityRequest& req) {
  if (blank(req.Name)) return Fail(Validation("entity name 必填"));
  if (!isMetricName(req.Name)) return Fail(Validation("entity name 须为小写字母开头的小写字母/数字/下划线"));
  // Only the name is required here. The dimension itself can't exist yet, because CreateDimension
  // needs the entity's id; CreateMetric checks later that it was defined as a time dimension.
  if (blank(req.PrimaryTimeDimension))
    return Fail(Validation("primary_time_dimension 必填（entity 必须指定主时间维度）"));
  // The object type has to exist even if the request brings its own table and data source.
  VT_TRY(auto ot, objectTypeOf(ctx, req.ObjectTypeID));
  const std::string taken = "metric entity " + Quote(req.Name) + " already exists";
  VT_TRY(auto existing, entityByName(ctx, req.Name));
  if (existing) return Fail(Duplicate(taken));
  // A blank table or a data source of 0 is filled from the object type as it is now, and later
  // changes to the type don't reach this copy. An entity is primary unless the request says
  // otherwise.
  MetricEntity e{.Name = req.Name,
                 .DisplayName = req.DisplayName,
                 .Description = req.Description,
                 .ObjectTypeID = req.ObjectTypeID,
                 .BaseTable = blank(req.BaseTable) ? ot.object_type->BaseTable : req.BaseTable,
                 .DataSourceID = req.DataSourceID == 0 ? ot.object_type->DataSourceID : req.DataSourceID,
                 .PrimaryTimeDimension = req.PrimaryTimeDimension,
                 .IsPrimaryEntity = req.IsPrimaryEntity.value_or(true),
                 .CreatedBy = creator(req.CreatedBy)};
  VT_CHECK(insertUnique(ctx, s(), e, taken));
  // The id is read from the record after the insert, which is why insertUnique takes it by
  // reference.
  return e.ID;
}

// The entity is read first, so an unknown id fails with NotFound instead of giving a detail with
// empty lists.
Result<MetricEntityDetail> metricService::GetEntity(const ctx::Context& ctx, uint64_t v) {
  VT_TRY(auto e, requireEntity(ctx, v));
  VT_TRY(auto dims, dimensionsOf(ctx, v));
  VT_TRY(auto measures, measuresOf(ctx, v));
  return MetricEntityDetail{std::move(e), std::move(dims), std::move(measures)};
}

Result<std::vector<MetricEntity>> metricService::ListEntities(const ctx::Context& ctx) {
  return db::Find<MetricEntity>(ctx, s(), "", {}, {.order_by = "name"});
}

// ---- dimensions

namespace {

// Used both for storing and for the warnings, so that they speak of the same grain: " Month "
// becomes "month", and blank becomes "day".
std::string normalGrain(const DimensionInput& in) {
  std::string g = text::ToLower(text::TrimSpace(in.TimeGrain));
  return g.empty() ? "day" : g;
}

}  // namespace

Result<uint64_t> metricService::CreateDimension(const ctx::Context& ctx, uint64_t entity_id, const DimensionInput& in) {
  VT_TRY(auto e, requireEntity(ctx, entity_id));
  if (blank(in.Name)) return Fail(Validation("dimension name 必填"));
  if (blank(in.SourceProperty))
    return Fail(Validation("dimension " + Quote(in.Name) + " 缺 source_property（对象属性名）"));
  const std::string taken = "dimension " + Quote(in.Name) + " already exists on entity " + Quote(e.Name);
  VT_TRY(auto dims, dimensionsOf(ctx, entity_id));
  if (findDimension(dims, in.Name)) return Fail(Duplicate(taken));
  // The source has to be a property of the entity's object type; the dimension's own name is free
  // to differ from it.
  VT_CHECK(validateObjectProperty(ctx, e, in.SourceProperty));
  std::string grain;
  // Only a time dimension keeps a grain. One sent with any other dimension is dropped without an
  // error and stored as empty.
  if (in.IsTimeDimension) {
    grain = normalGrain(in);
    if (!isValidTimeGrain(grain))
      return Fail(Validation("非法 time_grain " + Quote(grain) + "，允许 year/quarter/month/week/day"));
  }
  MetricDimension d{.EntityID = entity_id,
                    .Name = in.Name,
                    .DisplayName = in.DisplayName,
                    .SourceProperty = in.SourceProperty,
                    .TimeGrain = std::move(grain),
                    .IsTimeDimension = in.IsTimeDimension,
                    .CreatedBy = creator(in.CreatedBy)};
  VT_CHECK(insertUnique(ctx, s(), d, taken));
  return d.ID;
}

// Works from the input, not from a stored dimension, so it doesn't matter whether CreateDimension
// has run. A missing entity gives no warning here; CreateDimension is the one that reports it.
std::vector<std::string> metricService::CreateTimeDimensionWarnings(const ctx::Context& ctx, uint64_t entity_id,
                                                                    const DimensionInput& in) {
  if (!in.IsTimeDimension) return {};
  auto e = entityByID(ctx, entity_id);
  if (!e || !*e) return {};
  MetricDimension d{.SourceProperty = in.SourceProperty, .TimeGrain = normalGrain(in), .IsTimeDimension = true};
  return timeGrainWarnings(ctx, **e, d);
}

// ---- measures

Result<uint64_t> metricService::CreateMeasure(const ctx::Context& ctx, uint64_t entity_id, const MeasureInput& in) {
  VT_TRY(auto e, requireEntity(ctx, entity_id));
  if (blank(in.Name)) return Fail(Validation("measure name 必填"));
  const std::string taken = "measure " + Quote(in.Name) + " already exists on entity " + Quote(e.Name);
  VT_TRY(auto existing, measureByName(ctx, entity_id, in.Name));
  if (existing) return Fail(Duplicate(taken));
  // Required for every measure type, including those whose expression is never compared with it. "
  // SUM " is accepted and stored as "sum".
  const std::string agg = text::ToLower(text::TrimSpace(in.AggType));
  if (!isValidAggType(agg))
    return Fail(Validation("非法 agg_type " + Quote(in.AggType) + "，允许 sum/avg/count/min/max"));
  std::string type = trimmed(in.Type);
  if (type.empty()) type = "simple";
  // The star in COUNT(*) names no property, so there is nothing to look up.
  auto checkField = [&](const std::string& field) -> Status {
    return field == "*" ? Status{} : validateObjectProperty(ctx, e, field);
  };
  if (type == "ratio") {
    if (blank(in.Numerator) || blank(in.Denominator))
      return Fail(Validation("ratio 指标必须提供 numerator 与 denominator"));
    // Both halves have to be aggregates on known properties, as in "SUM(amount)" and "COUNT(*)".
    // Their operators are not compared with agg_type, and Expression may stay blank.
    for (const auto* part : {&in.Numerator, &in.Denominator}) {
      VT_TRY(auto parsed, parseAggExpr(*part));
      VT_CHECK(checkField(parsed.second));
    }
  } else if (type == "simple") {
    if (blank(in.Expression)) return Fail(Validation("measure 表达式必填（如 SUM(amount)、COUNT(*)）"));
    VT_TRY(auto parsed, parseAggExpr(in.Expression));
    // The operator is stored twice, in the expression and in AggType, and the two must agree:
    // "SUM(amount)" with agg_type "avg" is refused.
    if (parsed.first != agg)
      return Fail(Validation("表达式聚合 " + Quote(parsed.first) + " 与 agg_type " + Quote(agg) + " 不一致"));
    VT_CHECK(checkField(parsed.second));
    if (!blank(in.SourceProperty)) VT_CHECK(validateObjectProperty(ctx, e, in.SourceProperty));
  } else if (type == "derived" || type == "cumulative") {
    // These expressions are free text: they are not parsed, and their fields are not looked up.
    if (blank(in.Expression)) return Fail(Validation(type + " 类型度量必须提供表达式"));
  } else {
    return Fail(Validation("非法 measure 类型 " + Quote(type) + "，允许 simple/ratio/derived/cumulative"));
  }
  // The operator and the type are stored in their cleaned form, the expressions just as they were
  // sent.
  MetricMeasure m{.EntityID = entity_id,
                  .Name = in.Name,
                  .DisplayName = in.DisplayName,
                  .Expression = in.Expression,
                  .AggType = agg,
                  .Type = type,
                  .Numerator = in.Numerator,
                  .Denominator = in.Denominator,
                  .SourceProperty = in.SourceProperty,
                  .CreatedBy = creator(in.CreatedBy)};
  VT_CHECK(insertUnique(ctx, s(), m, taken));
  return m.ID;
}

Status metricService::DeleteMeasure(const ctx::Context& ctx, uint64_t entity_id, uint64_t measure_id) {
  VT_TRY(auto m, measureByID(ctx, measure_id));
  // A measure of another entity is answered like a missing one.
  if (!m || m->EntityID != entity_id)
    return Fail(NotFound("measure " + id(measure_id) + " not found on entity " + id(entity_id)));
  // A metric can hold a measure in three places, and all of them count. Deprecated metrics count
  // as well, since DeleteMetric keeps their rows; HardDeleteMetric is what releases the measure.
  VT_TRY(auto uses, db::Count<MetricDefinition>(
                        ctx, s(), "measure_id = ? OR numerator_measure_id = ? OR denominator_measure_id = ?",
                        {measure_id, measure_id, measure_id}));
  if (uses > 0)
    return Fail(Duplicate("measure " + Quote(m->Name) + " 被 " + std::to_string(uses) +
                          " 个指标定义引用，禁止删除（先删除相关指标或改挂度量）"));
  VT_TRY(auto n, db::Delete<MetricMeasure>(ctx, s(), "id = ?", {measure_id}));
  (void)n;
  return {};
}

// ---- metric definitions

Result<std::optional<MetricDefinition>> metricService::GetMetricByName(const ctx::Context& ctx,
                                                                      const std::string& name) {
  // Finds deprecated metrics too, so in CreateMetric their names remain taken until the row is
  // really removed.
  return db::First<MetricDefinition>(ctx, s(), "name = ?", {name});
}

// An empty status means no filter, deprecated metrics included. The catalogue and the search take
// their order from the sort by name.
Result<std::vector<MetricDefinition>> metricService::ListMetrics(const ctx::Context& ctx, const std::string& status) {
  if (status.empty()) return db::Find<MetricDefinition>(ctx, s(), "", {}, {.order_by = "name"});
  return db::Find<MetricDefinition>(ctx, s(), "status = ?", {status}, {.order_by = "name"});
}

// Everything is checked before the single insert, so a refused request leaves nothing behind. The
// entity has to have its dimensions and the measure before its first metric can be made.
Result<uint64_t> metricService::CreateMetric(const ctx::Context& ctx, const CreateMetricRequest& req) {
  if (blank(req.Name)) return Fail(Validation("metric name 必填"));
  if (!isMetricName(req.Name)) return Fail(Validation("metric name 须为小写字母开头的小写字母/数字/下划线"));
  const std::string taken = "metric " + Quote(req.Name) + " already exists";
  VT_TRY(auto existing, GetMetricByName(ctx, req.Name));
  if (existing) return Fail(Duplicate(taken));
  // An id of 0 stands for "not given".
  if (req.MeasureID == 0 || req.EntityID == 0) return Fail(Validation("measure_id 与 entity_id 必填"));
  VT_TRY(auto e, requireEntity(ctx, req.EntityID));
  VT_TRY(auto measure, measureByID(ctx, req.MeasureID));
  if (!measure) return Fail(NotFound("measure " + id(req.MeasureID) + " not found"));
  if (measure->EntityID != req.EntityID)
    return Fail(Validation("measure " + Quote(measure->Name) + " 不属于 entity " + Quote(e.Name)));
  VT_TRY(auto dims, dimensionsOf(ctx, e.ID));
  if (dims.empty()) return Fail(Validation("entity " + Quote(e.Name) + " 无维度，指标必须有 primary time dimension"));
  // The entity holds its primary time dimension only as a name, so this is where a name that was
  // never defined, or was defined as an ordinary dimension, comes to light.
  const MetricDimension* primary = findDimension(dims, e.PrimaryTimeDimension);
  if (!primary || !primary->IsTimeDimension)
    return Fail(Validation("entity " + Quote(e.Name) + " 的 primary_time_dimension " +
                           Quote(e.PrimaryTimeDimension) + " 未定义或非时间维度"));
  for (const auto& d : req.Dimensions.value_or(std::vector<std::string>{}))
    if (!findDimension(dims, d)) return Fail(Validation("维度 " + Quote(d) + " 未定义在 entity " + Quote(e.Name) + " 中"));
  std::string status = trimmed(req.Status);
  if (status.empty()) status = "draft";
  if (!oneOf(kStatuses, status))
    return Fail(Validation("非法 metric status " + Quote(status) + "，允许 draft/active/deprecated"));
  std::string type = trimmed(req.MetricType);
  // Without a type of its own the metric takes the measure's, so a metric on a ratio measure
  // becomes a ratio.
  if (type.empty()) type = measure->Type;
  if (!isValidMetricType(type))
    return Fail(Validation("非法 metric_type " + Quote(type) + "，允许 simple/ratio/derived/cumulative"));

  // For dimensions and filters "null" means not sent, while an empty list is stored as "[]". A
  // version below 1 starts at 1; a higher one is kept.
  MetricDefinition m{.Name = req.Name,
                     .DisplayName = req.DisplayName,
                     .Description = req.Description,
                     .MeasureID = req.MeasureID,
                     .EntityID = req.EntityID,
                     .MetricType = type,
                     .NumeratorMeasureID = req.NumeratorMeasureID,
                     .DenominatorMeasureID = req.DenominatorMeasureID,
                     .TimeWindow = req.TimeWindow,
                     .TimeGranularity = req.TimeGranularity,
                     .Dimensions = req.Dimensions ? json::Write(Json(*req.Dimensions)) : "null",
                     .Filters = req.Filters ? encodeFilters(*req.Filters) : "null",
                     .Synonyms = req.Synonyms,
                     .Owner = req.Owner,
                     .Status = status,
                     .Version = req.Version < 1 ? 1 : req.Version,
                     .CreatedBy = creator(req.CreatedBy)};
  VT_CHECK(insertUnique(ctx, s(), m, taken));
  // Inside a transaction the edge waits for the commit.
  if (deferredLineage_)
    deferredLineage_->emplace_back(e.ObjectTypeID, m.Name);
  else
    recordLineage(ctx, e.ObjectTypeID, m.Name);
  return m.ID;
}

// Runs once the metric is stored, so nothing here may fail the request: without a recorder or an
// object type it just returns, and a failed recording is only logged.
void metricService::recordLineage(const ctx::Context& ctx, uint64_t object_type_id, const std::string& metric) const {
  if (!lineage_) return;
  auto ot = objectTypeOf(ctx, object_type_id);
  if (!ot) return;
  if (auto st = lineage_->RecordObjectToMetric(ctx, ot->object_type->Name, metric, std::nullopt); !st)
    log::Warn("指标血缘记录失败（忽略）", {{"metric", metric}, {"error", ErrorText(st.error())}});
}

// Runs fn on a copy of the service bound to the transaction, so fn has to work through the service
// it is handed. If fn fails, the early return skips the edges collected so far, and no lineage is
// recorded for metrics that were not kept. The copy points at the local list and must not be held
// beyond the call.
Status metricService::Transaction(const ctx::Context& ctx, const std::function<Status(MetricService&)>& fn) {
  // Already inside a transaction: fn joins it, and its edges go to the outer list.
  if (session_) return fn(*this);
  std::vector<std::pair<uint64_t, std::string>> edges;
  VT_CHECK(db_.Transaction(ctx, [&](db::Tx& tx) -> Status {
    metricService inner(*this);
    inner.session_ = &tx;
    inner.deferredLineage_ = &edges;
    return fn(inner);
  }));
  for (const auto& [type_id, metric] : edges) recordLineage(ctx, type_id, metric);
  return {};
}

// Writes only if nobody else has since the read; the caller has already raised m.Version. Say two
// requests both read version 3 and want to store 4: the first matches the row and sets 4, the
// second finds no row with version 3 and gets Conflict instead of overwriting the first one's
// changes.
Status metricService::saveMetric(const ctx::Context& ctx, MetricDefinition& m, int64_t read_version) const {
  auto save = [&](const db::Session& tx) -> Status {
    VT_TRY(auto res, tx.Exec(ctx, "UPDATE caldrin_metrics SET version = ? WHERE id = ? AND version = ?",
                             {m.Version, m.ID, read_version}));
    if (res.rows_affected == 0) return Fail(Conflict("metric " + id(m.ID) + " 已被其他请求修改，请重新读取后再试"));
    // The version check above holds the row: the rest is this writer's.
    return db::Update(ctx, tx, m);
  };
  // Within a transaction the save belongs to it. Otherwise it opens its own, so that the raised
  // version and the full update are committed together or not at all.
  if (session_) return save(*session_);
  return db_.Transaction(ctx, [&](db::Tx& tx) -> Status { return save(tx); });
}

// An empty or zero field means "leave as it is", so text can be replaced here but not cleared.
// Changes are made to a copy of the row, and a failed check returns before anything is written.
Result<uint64_t> metricService::UpdateMetric(const ctx::Context& ctx, uint64_t metric_id,
                                             const UpdateMetricRequest& req) {
  VT_TRY(auto found, metricByID(ctx, metric_id));
  if (!found) return Fail(NotFound("metric " + id(metric_id) + " not found"));
  MetricDefinition m = std::move(*found);
  const int64_t read_version = m.Version;
  if (req.MeasureID != 0 && req.MeasureID != m.MeasureID) {
    VT_TRY(auto measure, measureByID(ctx, req.MeasureID));
    if (!measure) return Fail(NotFound("measure " + id(req.MeasureID) + " not found"));
    // The entity of a metric never changes here, because its dimensions were checked against that
    // entity; a new measure must therefore belong to it too.
    if (measure->EntityID != m.EntityID)
      return Fail(Validation("measure " + Quote(measure->Name) + " 不属于 metric " + id(metric_id) +
                             " 所属 entity，不可改挂"));
    m.MeasureID = req.MeasureID;
  }
  // Each pair leads from a request field to the field of the row it replaces.
  for (auto [from, to] : {std::pair{&req.DisplayName, &m.DisplayName}, std::pair{&req.Description, &m.Description},
                          std::pair{&req.Synonyms, &m.Synonyms}, std::pair{&req.Owner, &m.Owner},
                          std::pair{&req.TimeWindow, &m.TimeWindow},
                          std::pair{&req.TimeGranularity, &m.TimeGranularity}})
    if (!from->empty()) *to = *from;
  if (!req.Status.empty()) {
    // Compared as sent, without trimming.
    if (!oneOf(kStatuses, req.Status)) return Fail(Validation("非法 metric status " + Quote(req.Status)));
    m.Status = req.Status;
  }
  if (!req.MetricType.empty()) {
    if (!isValidMetricType(req.MetricType))
      return Fail(Validation("非法 metric_type " + Quote(req.MetricType) + "，允许 simple/ratio/derived/cumulative"));
    m.MetricType = req.MetricType;
  }
  // These are optionals, unlike MeasureID, so an explicit 0 is stored and takes the measure off
  // the metric.
  if (req.NumeratorMeasureID) m.NumeratorMeasureID = *req.NumeratorMeasureID;
  if (req.DenominatorMeasureID) m.DenominatorMeasureID = *req.DenominatorMeasureID;
  if (!req.Dimensions.empty()) {
    VT_TRY(auto dims, dimensionsOf(ctx, m.EntityID));
    for (const auto& d : req.Dimensions)
      if (!findDimension(dims, d)) return Fail(Validation("维度 " + Quote(d) + " 未定义在 entity 中"));
    // The new list replaces the old one as a whole; names are not merged.
    m.Dimensions = json::Write(Json(req.Dimensions));
  }
  if (!req.Filters.empty()) m.Filters = encodeFilters(req.Filters);
  // Counted up from the version that was read, which saveMetric needs to notice a writer in
  // between.
  m.Version = read_version + 1;
  VT_CHECK(saveMetric(ctx, m, read_version));
  return m.ID;
}

// Marks the metric as deprecated and keeps its row, its name and its hold on the measures.
// Repeating the call succeeds without raising the version again.
Status metricService::DeleteMetric(const ctx::Context& ctx, uint64_t metric_id) {
  VT_TRY(auto found, metricByID(ctx, metric_id));
  if (!found) return Fail(NotFound("metric " + id(metric_id) + " not found"));
  if (found->Status == "deprecated") return {};
  const int64_t read_version = found->Version;
  found->Status = "deprecated";
  found->Version = read_version + 1;
  return saveMetric(ctx, *found, read_version);
}

// Removes the row whatever its status or version, which frees the name and the measures.
Status metricService::HardDeleteMetric(const ctx::Context& ctx, uint64_t metric_id) {
  VT_TRY(auto found, metricByID(ctx, metric_id));
  if (!found) return Fail(NotFound("metric " + id(metric_id) + " not found"));
  // The count is ignored: if another request removed the row after the look-up, the outcome is the
  // same and counts as success.
  VT_TRY(auto n, db::Delete<MetricDefinition>(ctx, s(), "id = ?", {metric_id}));
  (void)n;
  return {};
}

}  // namespace vantri::caldrin::metric
