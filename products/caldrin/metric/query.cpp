// The metric query: one aggregate translated by the object query service
// with the caller's access rules, reshaped for ratio, derived and
// cumulative metrics, paged, and run on the entity's data source (or
// recomputed over pending edits).
#include <algorithm>
#include <map>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::metric {

using ontology::Coded;
using ontology::NotFound;
using ontology::Validation;
using text::Quote;

namespace {

// The translator's statements must open with exactly this text and name their first column
// "metric". Both functions below cut the statement at these two marks, so a change in the
// translated shape, even in spacing or letter case, has to be matched here.
constexpr std::string_view kSelect = "SELECT ";
constexpr std::string_view kAsMetric = " AS metric";

Error internal(std::string detail) { return Coded("INTERNAL_SERVER_ERROR", 500, std::move(detail)); }

}  // namespace

// Returns the text between the two marks: "SELECT SUM(t0.a) AS metric FROM x t0" gives
// "SUM(t0.a)". A statement without either mark is an error that quotes the whole SQL.
Result<std::string> extractAggExpr(std::string_view sql) {
  if (sql.substr(0, kSelect.size()) != kSelect) return Fail(NewError("非预期 SQL 前缀: " + std::string(sql)));
  const size_t end = sql.find(kAsMetric, kSelect.size());
  if (end == std::string_view::npos) return Fail(NewError("SQL 缺 metric 聚合列: " + std::string(sql)));
  return std::string(sql.substr(kSelect.size(), end - kSelect.size()));
}

// Swaps the metric expression and keeps everything from " AS metric" on, so grouping columns,
// joins and conditions stay as translated. A statement of another shape comes back unchanged
// rather than as an error; the callers here run extractAggExpr on the same text first, which
// reports that case.
std::string spliceMetricExpr(std::string_view sql, std::string_view expr) {
  if (sql.substr(0, kSelect.size()) != kSelect) return std::string(sql);
  const size_t end = sql.find(kAsMetric, kSelect.size());
  if (end == std::string_view::npos) return std::string(sql);
  return std::string(kSelect) + std::string(expr) + std::string(sql.substr(end));
}

// What every translation of one query shares.
struct metricService::queryInputs {
  // The context and entity are held by reference, so both must outlive this value; the remaining
  // members are its own copies.
  const ctx::Context& ctx;
  const MetricEntity& entity;
  std::vector<std::string> group_fields;
  std::vector<semantic::Filter> filters;
  semantic::Caller caller;
  db::Dialect dialect;
};

// Finds a concrete property to stand in for "*": the first primary key in property order, else
// simply the first property. An object type with no properties is a validation error, which also
// keeps front() off an empty list.
Result<std::string> metricService::fallbackCountField(const ctx::Context& ctx, const MetricEntity& e) const {
  VT_TRY(auto ot, objectTypeOf(ctx, e.ObjectTypeID));
  for (const auto& p : ot.properties)
    if (p.IsPrimaryKey) return p.Name;
  if (ot.properties.empty())
    return Fail(Validation("对象 " + Quote(ot.object_type->Name) + " 无属性可用于 COUNT 计数"));
  return ot.properties.front().Name;
}

// Yields the aggregate and field to translate. The field comes from SourceProperty when that is
// not blank, then from the fallback for "*", then from the expression itself. So COUNT(*) with
// SourceProperty "order_id" gives count and "order_id", and the fallback is never looked up.
Result<std::pair<std::string, std::string>> metricService::resolveSimpleAggField(const ctx::Context& ctx,
                                                                                 const MetricEntity& e,
                                                                                 const MetricMeasure& m) const {
  VT_TRY(auto parsed, parseAggExpr(m.Expression));
  // The aggregate is stored twice, in Expression and in AggType. A mismatch is refused because the
  // cumulative branch decides on AggType while the SQL is built from the parsed expression.
  if (parsed.first != text::ToLower(m.AggType))
    return Fail(Validation("measure " + Quote(m.Name) + " 表达式聚合与 agg_type 不一致"));
  std::string field;
  if (!text::TrimSpace(m.SourceProperty).empty()) {
    field = m.SourceProperty;
  } else if (parsed.second == "*") {
    VT_TRY(field, fallbackCountField(ctx, e));
  } else {
    field = parsed.second;
  }
  return std::pair{std::move(parsed.first), std::move(field)};
}

// The one place where this code asks for SQL. Each call gets the same grouping, filters, caller
// and dialect from the shared inputs, so two translations in one query differ only by aggregate
// and field. It uses semSvc_ without a check; QueryMetric tests it beforehand.
Result<metricService::translation> metricService::translateAgg(const queryInputs& in, const std::string& agg,
                                                               const std::string& field) const {
  semantic::OOLQuery q{agg, field, in.entity.ObjectTypeID, in.group_fields, in.filters, in.caller.UserID};
  VT_TRY(auto t, semSvc_->TranslateOOL(in.ctx, q, in.dialect, in.caller));
  return translation{std::move(t.SQL), std::move(t.Args)};
}

Result<metricService::translation> metricService::translateSimpleAgg(const queryInputs& in,
                                                                     const MetricMeasure& m) const {
  VT_TRY(auto af, resolveSimpleAggField(in.ctx, in.entity, m));
  return translateAgg(in, af.first, af.second);
}

// Builds one statement that divides two aggregates: translate each side alone, cut out both
// expressions, compare what remains, then put the quotient in the denominator's statement. Serves
// both ratio and derived metrics.
Result<metricService::translation> metricService::translateMeasurePair(const queryInputs& in,
                                                                       const std::string& numerator,
                                                                       const std::string& denominator) const {
  VT_TRY(auto n, parseAggExpr(numerator));
  VT_TRY(auto d, parseAggExpr(denominator));
  // Each "*" is replaced before translation; when both sides use it they get the same property.
  for (auto* part : {&n, &d}) {
    if (part->second != "*") continue;
    VT_TRY(part->second, fallbackCountField(in.ctx, in.entity));
  }
  VT_TRY(auto nt, translateAgg(in, n.first, n.second));
  VT_TRY(auto dt, translateAgg(in, d.first, d.second));
  auto na = extractAggExpr(nt.sql);
  if (!na) return Fail(internal("提取分子聚合表达式失败: " + ErrorText(na.error())));
  auto da = extractAggExpr(dt.sql);
  if (!da) return Fail(internal("提取分母聚合表达式失败: " + ErrorText(da.error())));
  // The numerator's aggregate is moved into the denominator's statement:
  // only sound when both read the same relation (joins, aliases, filters
  // and access rules alike).
  auto rest = [](const std::string& sql, const std::string& agg) {
    // Skips the opening and the aggregate, so the comparison starts at " AS metric". For "SELECT
    // SUM(t0.a) AS metric FROM x t0" that is 7 + 9 = 16 characters in.
    return std::string_view(sql).substr(kSelect.size() + agg.size());
  };
  if (rest(nt.sql, *na) != rest(dt.sql, *da))
    return Fail(Validation("分子 " + Quote(text::TrimSpace(numerator)) + " 与分母 " +
                           Quote(text::TrimSpace(denominator)) + " 须基于相同的对象关联"));
  // Both statements carry the same filters, so the denominator's arguments serve.
  dt.sql = spliceMetricExpr(dt.sql, "((" + *na + ") * 1.0) / (" + *da + ")");
  return dt;
}

// Maps a property name to its physical column for use in hand-written SQL. A property with a blank
// mapping uses its own name, and a name that matches no property is kept as it is; either way the
// result must still pass the column check.
Result<std::string> metricService::resolveTimeDimColumn(const ctx::Context& ctx, const MetricEntity& e,
                                                        const std::string& time_field) const {
  VT_TRY(auto ot, objectTypeOf(ctx, e.ObjectTypeID));
  std::string col = time_field;
  for (const auto& p : ot.properties) {
    if (p.Name != time_field) continue;
    std::string mapped(text::TrimSpace(p.MappedColumn));
    col = mapped.empty() ? p.Name : mapped;
    break;
  }
  // The grouping already resolved this column; the check keeps the window
  // clause safe on its own.
  VT_CHECK(semantic::validMappedColumn(col));
  return col;
}

// A configured runner wins, and the data source id is then not consulted. Otherwise the provider
// supplies a connector for that id, wrapped in a new runner on each call.
Result<std::shared_ptr<semantic::QueryRunner>> metricService::runnerFor(const ctx::Context& ctx,
                                                                        uint64_t data_source_id) const {
  if (runner_) return runner_;
  if (!provider_) return Fail(internal("metric service has no runner or provider configured"));
  VT_TRY(connector::ConnectorPtr conn, provider_(ctx, data_source_id));
  return std::shared_ptr<semantic::QueryRunner>(std::make_shared<semantic::ConnectorQueryRunner>(std::move(conn)));
}

// Runs in a fixed order: load the definition and its entity, collect filters and grouping, get the
// runner, translate by metric type, add paging, then take rows from the overlay or the data
// source. The validation steps come first, so a bad request fails before any SQL is built.
Result<MetricQueryResult> metricService::QueryMetric(const ctx::Context& ctx, const QueryMetricRequest& req) {
  // Never without someone's access rules.
  if (text::TrimSpace(req.UserID).empty())
    return Fail(ierr::New(ierr::ErrAuthentication, "metric query needs an authenticated user"));
  if (text::TrimSpace(req.Name).empty()) return Fail(Validation("metric name 必填"));
  VT_TRY(auto found, GetMetricByName(ctx, req.Name));
  if (!found) return Fail(NotFound("metric " + Quote(req.Name) + " not found"));
  const MetricDefinition& metric = *found;
  if (metric.Status == "deprecated")
    return Fail(Validation("metric " + Quote(req.Name) + " 已停用（deprecated），不可查询"));

  // The base measure is required for every metric type, even when a numerator and denominator are
  // given by id: it supplies the fallback type and the reported formula and aggregate.
  VT_TRY(auto base, measureByID(ctx, metric.MeasureID));
  if (!base)
    return Fail(NotFound("measure " + std::to_string(metric.MeasureID) + " not found for metric " + Quote(metric.Name)));
  VT_TRY(auto entity, requireEntity(ctx, metric.EntityID));
  VT_TRY(auto dim_list, dimensionsOf(ctx, entity.ID));
  std::map<std::string, MetricDimension, std::less<>> dims;
  // The key is copied from the record before the record is moved, since a pair builds its first
  // member first.
  for (auto& d : dim_list) dims.emplace(d.Name, std::move(d));

  std::vector<semantic::Filter> filters;
  // Blank text and a JSON null both mean no default filters; anything else must decode as a filter
  // list or the query fails.
  if (!text::TrimSpace(metric.Filters).empty()) {
    auto parsed = json::Parse(metric.Filters);
    Result<std::vector<semantic::Filter>> decoded =
        !parsed ? Result<std::vector<semantic::Filter>>(Fail(parsed.error()))
        : parsed->is_null() ? Result<std::vector<semantic::Filter>>(std::vector<semantic::Filter>{})
                            : semantic::FiltersFromJson(*parsed);
    if (!decoded)
      return Fail(Validation("metric " + Quote(metric.Name) + " 默认筛选 JSON 非法: " + ErrorText(decoded.error())));
    filters = std::move(*decoded);
  }
  // Request filters are added after the metric's defaults and do not replace them, so a caller
  // cannot drop a default by naming the same field.
  filters.insert(filters.end(), req.Filters.begin(), req.Filters.end());

  std::string time_dim(text::TrimSpace(req.TimeRange.TimeDimension));
  if (time_dim.empty()) time_dim = entity.PrimaryTimeDimension;
  auto td = dims.find(time_dim);
  // A valid time dimension is needed even when no Start or End is given, so an entity without a
  // primary one can be queried only if the request names one.
  if (td == dims.end() || !td->second.IsTimeDimension)
    return Fail(Validation("时间维度 " + Quote(time_dim) + " 未定义或非时间维度"));
  const MetricDimension& time_dimension = td->second;
  const std::string& time_field = time_dimension.SourceProperty;
  // Both bounds are inclusive and independent; leaving one empty leaves that side open.
  if (!req.TimeRange.Start.empty()) filters.push_back({time_field, "gte", Json(req.TimeRange.Start)});
  if (!req.TimeRange.End.empty()) filters.push_back({time_field, "lte", Json(req.TimeRange.End)});

  const auto allowed = decodeDimensionNames(metric.Dimensions);
  std::vector<std::string> group_fields;
  std::string cumulative_field;
  for (const auto& name : req.Dimensions) {
    auto it = dims.find(name);
    if (it == dims.end())
      return Fail(Validation("维度 " + Quote(name) + " 未定义在 entity " + Quote(entity.Name) + " 中"));
    // An empty allowed list places no restriction beyond the dimension existing on the entity.
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      return Fail(Validation("维度 " + Quote(name) + " 不在指标 " + Quote(metric.Name) + " 的允许维度内"));
    group_fields.push_back(it->second.SourceProperty);
    // Keeps the first time dimension in request order. For region, month, day, with the last two
    // being time dimensions, the running total is ordered by month.
    if (cumulative_field.empty() && it->second.IsTimeDimension) cumulative_field = it->second.SourceProperty;
  }
  std::vector<std::string> warnings;
  // The comparison is by source property, not dimension name, so grouping by another dimension
  // over the same property also asks for the grain warnings.
  if (std::find(group_fields.begin(), group_fields.end(), time_field) != group_fields.end())
    warnings = timeGrainWarnings(ctx, entity, time_dimension);

  // The definition's own type takes precedence; an empty one falls back to the base measure's
  // type.
  const std::string type = metric.MetricType.empty() ? base->Type : metric.MetricType;
  if (!semSvc_) return Fail(internal("metric service has no object query service configured"));
  // The runner first: the access rules are written for its database.
  VT_TRY(auto runner, runnerFor(ctx, entity.DataSourceID));
  const semantic::Caller caller{req.UserID, false, false};
  const queryInputs in{ctx, entity, group_fields, filters, caller, runner->Dialect()};

  // These stay empty unless loadPair runs, and the formula at the end is given null pointers in
  // that case.
  std::optional<MetricMeasure> numerator, denominator;
  auto loadPair = [&]() -> Status {
    VT_TRY(numerator, measureByID(ctx, metric.NumeratorMeasureID));
    if (!numerator) return Fail(NotFound("numerator measure " + std::to_string(metric.NumeratorMeasureID) + " not found"));
    VT_TRY(denominator, measureByID(ctx, metric.DenominatorMeasureID));
    if (!denominator)
      return Fail(NotFound("denominator measure " + std::to_string(metric.DenominatorMeasureID) + " not found"));
    return {};
  };
  const bool both_ids = metric.NumeratorMeasureID != 0 && metric.DenominatorMeasureID != 0;
  translation t;
  if (type == "simple") {
    VT_TRY(t, translateSimpleAgg(in, *base));
  } else if (type == "ratio") {
    // Two ids select stored measures. If either id is 0, the expression texts on the base measure
    // are used instead.
    if (both_ids) {
      VT_CHECK(loadPair());
      VT_TRY(t, translateMeasurePair(in, numerator->Expression, denominator->Expression));
    } else {
      VT_TRY(t, translateMeasurePair(in, base->Numerator, base->Denominator));
    }
  } else if (type == "derived") {
    if (!text::TrimSpace(metric.TimeWindow).empty())
      return Fail(Validation("derived 时间窗口 " + Quote(metric.TimeWindow) + "（移动平均等）暂不支持（P2 预留）"));
    if (!both_ids)
      return Fail(Validation(
          "derived 指标须定义 numerator_measure_id/denominator_measure_id（当前仅支持两 measure 派生）"));
    VT_CHECK(loadPair());
    VT_TRY(t, translateMeasurePair(in, numerator->Expression, denominator->Expression));
  } else if (type == "cumulative") {
    if (!text::TrimSpace(metric.TimeWindow).empty())
      return Fail(Validation("cumulative 时间窗口 " + Quote(metric.TimeWindow) + "（trailing 累计）暂不支持（P2 预留）"));
    const std::string agg = text::ToLower(base->AggType);
    // A running total only makes sense for aggregates that add up across groups: daily sums 10, 5,
    // 7 become 10, 15, 22, while averages added that way mean nothing.
    if (agg != "sum" && agg != "count")
      return Fail(Validation("cumulative 基础聚合须为 sum/count，当前 " + Quote(agg) +
                             "（avg/min/max 非可加聚合，P2 预留）"));
    if (cumulative_field.empty()) return Fail(Validation("cumulative 指标查询须按时间维度分组"));
    VT_TRY(t, translateSimpleAgg(in, *base));
    auto inner = extractAggExpr(t.sql);
    if (!inner) return Fail(internal("提取累计聚合表达式失败: " + ErrorText(inner.error())));
    VT_TRY(auto col, resolveTimeDimColumn(ctx, entity, cumulative_field));
    // Window functions are evaluated after GROUP BY, which is why an aggregate may sit inside the
    // outer SUM. The ordering column is qualified with t0, so the translated statement has to give
    // that alias to the relation holding it.
    t.sql = spliceMetricExpr(t.sql, "SUM(" + *inner + ") OVER (ORDER BY t0." + col +
                                        " ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)");
  } else {
    return Fail(Validation("非法 metric 类型 " + Quote(type)));
  }
  // The placeholders are positional: the clauses go at the end of the statement and their values
  // at the end of the arguments, limit before offset.
  if (req.Limit > 0) {
    t.sql += " LIMIT ?";
    t.args.push_back(req.Limit);
    if (req.Offset > 0) {
      t.sql += " OFFSET ?";
      t.args.push_back(req.Offset);
    }
  }

  MetricQueryResult out;
  std::string overlay_status;
  bool overlaid = false;
  if (type == "simple" && editOverlay_ && db_) {
    VT_TRY(auto af, resolveSimpleAggField(ctx, entity, *base));
    // Edits matter here only if they touch the aggregated property or one of the grouping
    // properties.
    std::vector<std::string> touched{af.second};
    touched.insert(touched.end(), group_fields.begin(), group_fields.end());
    auto edited = semantic::HasRelevantEdits(ctx, &db_, entity.ObjectTypeID, touched);
    if (edited && *edited) {
      semantic::OOLQuery q{af.first, af.second, entity.ObjectTypeID, group_fields, filters, req.UserID};
      VT_TRY(auto ov, semSvc_->OverlayAggregateQuery(ctx, q, entity.DataSourceID, caller));
      overlay_status = ov.second;
      // Without a result the status is still kept for the answer, and the rows come from the data
      // source as usual.
      if (ov.first) {
        overlaid = true;
        out.Columns = std::move(ov.first->Columns);
        out.Rows = std::move(ov.first->Rows);
        if (out.Rows && (req.Limit > 0 || req.Offset > 0)) {
          const auto n = static_cast<int64_t>(out.Rows->size());
          const int64_t start = std::clamp<int64_t>(req.Offset, 0, n);
          // Pages the recomputed rows in memory, since the SQL clauses do not reach them. With 10
          // rows, offset 8 and limit 5, start is 8 and only 2 remain, so end is 10. Comparing the
          // limit with the remainder first keeps start + limit from overflowing; an offset past
          // the end gives an empty list.
          const int64_t end = req.Limit > 0 && req.Limit < n - start ? start + req.Limit : n;
          out.Rows = std::vector<std::vector<Json>>(out.Rows->begin() + start, out.Rows->begin() + end);
        }
      }
    }
  }
  if (!overlaid) {
    VT_TRY(auto rows, runner->RunQuery(ctx, t.sql, t.args));
    out.Columns = std::move(rows.Columns);
    out.Rows = std::move(rows.Rows);
  }

  // Type and MetricType both carry the effective type after the fallback, and Dimensions holds the
  // requested names while the columns carry source properties.
  out.Metric = MetricMeta{.Name = metric.Name,
                          .DisplayName = metric.DisplayName,
                          .Entity = entity.Name,
                          .Formula = metricFormula(type, *base, numerator ? &*numerator : nullptr,
                                                   denominator ? &*denominator : nullptr),
                          .AggType = base->AggType,
                          .Type = type,
                          .MetricType = type,
                          .Dimensions = req.Dimensions,
                          .Status = metric.Status,
                          .EditedOverlay = overlay_status == "exact",
                          .EditOverlay = overlay_status};
  out.Warnings = std::move(warnings);
  return out;
}

}  // namespace vantri::caldrin::metric
