// The metric catalogue and the semantic search's metric entries.
#include "products/caldrin/metric/service.h"

namespace vantri::caldrin::metric {

// Only a failure to list the metrics fails the whole call. An entity or measure that can't be read
// leaves its fields unset in that one entry, so a single broken metric doesn't hide the others.
// Entries keep the name order of ListMetrics, deprecated ones included.
Result<MetricCatalog> metricService::GetMetricCatalog(const ctx::Context& ctx) {
  VT_TRY(auto defs, ListMetrics(ctx, ""));
  MetricCatalog out;
  out.Metrics.reserve(defs.size());
  for (const auto& m : defs) {
    // An empty stored type is shown as "simple". The formula below goes by this filled-in type,
    // not by the stored one.
    MetricCatalogEntry e{.Name = m.Name,
                         .DisplayName = m.DisplayName,
                         .Description = m.Description,
                         .MetricType = m.MetricType.empty() ? "simple" : m.MetricType,
                         .NumeratorMeasureID = m.NumeratorMeasureID,
                         .DenominatorMeasureID = m.DenominatorMeasureID,
                         .TimeWindow = m.TimeWindow,
                         .TimeGranularity = m.TimeGranularity,
                         .Dimensions = decodeDimensionNames(m.Dimensions),
                         .Synonyms = m.Synonyms,
                         .Owner = m.Owner,
                         .Version = m.Version,
                         .Status = m.Status};
    // Two things are tested: that the query worked and that it found a row. If either fails, the
    // entry's EntityID isn't set, and GetSearchMetrics then skips its table look-up.
    if (auto entity = entityByID(ctx, m.EntityID); entity && *entity) {
      e.Entity = (*entity)->Name;
      e.EntityID = (*entity)->ID;
      e.DataSourceID = (*entity)->DataSourceID;
      e.IsPrimaryEntity = (*entity)->PrimaryEntity();
    }
    // Without the base measure, Measures stays unset and Formula empty.
    auto base = measureByID(ctx, m.MeasureID);
    if (base && *base) {
      e.Measures = std::vector<std::string>{(*base)->Name};
      std::optional<MetricMeasure> numerator, denominator;
      // The two extra measures are read only for types that show a quotient, and only if both ids
      // are set. If just one of them can be read, metricFormula ignores it and falls back on the
      // base measure.
      if ((e.MetricType == "ratio" || e.MetricType == "derived") && m.NumeratorMeasureID != 0 &&
          m.DenominatorMeasureID != 0) {
        if (auto n = measureByID(ctx, m.NumeratorMeasureID); n) numerator = std::move(*n);
        if (auto d = measureByID(ctx, m.DenominatorMeasureID); d) denominator = std::move(*d);
      }
      e.Formula = metricFormula(e.MetricType, **base, numerator ? &*numerator : nullptr,
                                denominator ? &*denominator : nullptr);
    }
    out.Metrics.push_back(std::move(e));
  }
  return out;
}

// Builds on the catalogue, so order and formulas agree with it. Deprecated metrics are dropped,
// and the strings are moved out of the catalogue entries, which are not used again.
Result<std::vector<semantic::MetricSearchEntry>> metricService::GetSearchMetrics(const ctx::Context& ctx) {
  VT_TRY(auto catalog, GetMetricCatalog(ctx));
  std::vector<semantic::MetricSearchEntry> out;
  for (auto& e : catalog.Metrics) {
    if (e.Status == "deprecated") continue;
    std::string base_table;
    if (e.EntityID != 0) {
      if (auto entity = entityByID(ctx, e.EntityID); entity && *entity) {
        // The object type's present table wins over the copy the entity took when it was created.
        // The copy serves if the object type can't be loaded; with no entity at all the table
        // stays empty.
        auto ot = objectTypeOf(ctx, (*entity)->ObjectTypeID);
        base_table = ot ? ot->object_type->BaseTable : (*entity)->BaseTable;
      }
    }
    // Unset Measures become an empty list here.
    out.push_back(semantic::MetricSearchEntry{.Name = std::move(e.Name),
                                              .DisplayName = std::move(e.DisplayName),
                                              .Description = std::move(e.Description),
                                              .Synonyms = std::move(e.Synonyms),
                                              .Entity = std::move(e.Entity),
                                              .Measures = e.Measures.value_or(std::vector<std::string>{}),
                                              .Dimensions = std::move(e.Dimensions),
                                              .Formula = std::move(e.Formula),
                                              .Owner = std::move(e.Owner),
                                              .Status = std::move(e.Status),
                                              .DataSourceID = e.DataSourceID,
                                              .BaseTable = std::move(base_table)});
  }
  return out;
}

}  // namespace vantri::caldrin::metric
