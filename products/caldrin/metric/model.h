// The records of the metrics layer: metric entities over ontology object
// types, their dimensions and measures, and the metric definitions that pick
// one measure; the requests that create and change them, and the answers of
// the query and the catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/semantic/filter.h"

namespace vantri::caldrin::metric {

// Binds the metrics layer to one object type (table metric_entities).
struct MetricEntity {
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  uint64_t ObjectTypeID = 0;
  std::string BaseTable{};
  uint64_t DataSourceID = 0;
  // The name of one of the entity's dimensions.
  std::string PrimaryTimeDimension{};
  // Shown in the catalogue only; unset reads as true.
  std::optional<bool> IsPrimaryEntity{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
  bool PrimaryEntity() const { return IsPrimaryEntity.value_or(true); }
};

// A property of the entity's object type to group or filter by (table
// metric_dimensions); names are unique per entity.
struct MetricDimension {
  uint64_t ID = 0;
  uint64_t EntityID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string SourceProperty{};
  std::string TimeGrain{};  // year/quarter/month/week/day, time dimensions only
  bool IsTimeDimension = false;
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
};

// An aggregation over one property, or a ratio of two (table
// metric_measures); names are unique per entity.
struct MetricMeasure {
  uint64_t ID = 0;
  uint64_t EntityID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Expression{};  // AGG(field) or AGG(*)
  std::string AggType{};     // lower case
  std::string Type = "simple";
  std::string Numerator{};
  std::string Denominator{};
  std::string SourceProperty{};
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A governed metric over one measure of one entity (table caldrin_metrics).
struct MetricDefinition {
  uint64_t ID = 0;
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  uint64_t MeasureID = 0;
  uint64_t EntityID = 0;
  std::string MetricType = "simple";
  uint64_t NumeratorMeasureID = 0;
  uint64_t DenominatorMeasureID = 0;
  std::string TimeWindow{};
  std::string TimeGranularity{};
  // JSON texts, kept byte for byte: the allowed dimension names ("null" or
  // empty: every dimension) and the default filters.
  std::string Dimensions{};
  std::string Filters{};
  std::string Synonyms{};
  std::string Owner{};
  std::string Status = "draft";
  int64_t Version = 1;
  std::string CreatedBy = "system";
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<MetricEntity>& DescribeTable(const MetricEntity*);
const db::Table<MetricDimension>& DescribeTable(const MetricDimension*);
const db::Table<MetricMeasure>& DescribeTable(const MetricMeasure*);
const db::Table<MetricDefinition>& DescribeTable(const MetricDefinition*);

// The four tables; dimension and measure names are unique per entity by
// composite unique indexes.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s);

Json ToJson(const MetricEntity& e);
Json ToJson(const MetricDimension& d);
Json ToJson(const MetricMeasure& m);
// The dimensions and filters as the JSON they hold (left out when empty).
Json ToJson(const MetricDefinition& m);

// The dimension names of a stored list; none for empty, "null" or text
// that is not a list of texts.
std::vector<std::string> decodeDimensionNames(std::string_view raw);

struct CreateEntityRequest {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  uint64_t ObjectTypeID = 0;
  std::string BaseTable{};
  uint64_t DataSourceID = 0;
  std::string PrimaryTimeDimension{};
  std::optional<bool> IsPrimaryEntity{};
  // Who creates it ("system" when blank); never read from a body.
  std::string CreatedBy{};
};

struct DimensionInput {
  std::string Name{};
  std::string DisplayName{};
  std::string SourceProperty{};
  std::string TimeGrain{};
  bool IsTimeDimension = false;
  std::string CreatedBy{};  // as CreateEntityRequest
};

struct MeasureInput {
  std::string Name{};
  std::string DisplayName{};
  std::string Expression{};
  std::string AggType{};
  std::string Type{};
  std::string Numerator{};
  std::string Denominator{};
  std::string SourceProperty{};
  std::string CreatedBy{};  // as CreateEntityRequest
};

struct CreateMetricRequest {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  uint64_t MeasureID = 0;
  uint64_t EntityID = 0;
  std::string MetricType{};
  uint64_t NumeratorMeasureID = 0;
  uint64_t DenominatorMeasureID = 0;
  std::string TimeWindow{};
  std::string TimeGranularity{};
  // Absent lists are stored as null.
  std::optional<std::vector<std::string>> Dimensions{};
  std::optional<std::vector<semantic::Filter>> Filters{};
  std::string Synonyms{};
  std::string Owner{};
  std::string Status{};
  int64_t Version = 0;
  std::string CreatedBy{};  // as CreateEntityRequest
};

// Empty texts and lists leave the stored values; the measure ids are set
// whenever present, 0 included.
struct UpdateMetricRequest {
  uint64_t MeasureID = 0;
  std::string DisplayName{};
  std::string Description{};
  std::string MetricType{};
  std::optional<uint64_t> NumeratorMeasureID{};
  std::optional<uint64_t> DenominatorMeasureID{};
  std::string TimeWindow{};
  std::string TimeGranularity{};
  std::vector<std::string> Dimensions{};
  std::vector<semantic::Filter> Filters{};
  std::string Synonyms{};
  std::string Owner{};
  std::string Status{};
};

struct MetricEntityDetail {
  MetricEntity Entity{};
  std::vector<MetricDimension> Dimensions{};
  std::vector<MetricMeasure> Measures{};  // by name
};
Json ToJson(const MetricEntityDetail& d);

// ---- the query

struct TimeRange {
  std::string Start{};
  std::string End{};
  // A dimension name; blank: the entity's primary time dimension.
  std::string TimeDimension{};
};

struct QueryMetricRequest {
  std::string Name{};
  // The user whose access rules apply: the authenticated caller (or the
  // owner a report runs as), never a value from request data.
  std::string UserID{};
  std::vector<std::string> Dimensions{};
  std::vector<semantic::Filter> Filters{};
  metric::TimeRange TimeRange{};
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct MetricMeta {
  std::string Name{};
  std::string DisplayName{};
  std::string Entity{};
  std::string Formula{};
  std::string AggType{};
  std::string Type{};
  std::string MetricType{};
  std::vector<std::string> Dimensions{};  // as requested; null in JSON when none
  std::string Status{};
  bool EditedOverlay = false;
  std::string EditOverlay{};  // "exact", "approximate" or empty
};

struct MetricQueryResult {
  // "metric", then the source property of each requested dimension.
  std::vector<std::string> Columns{};
  std::optional<std::vector<std::vector<Json>>> Rows{};  // null in JSON when none
  MetricMeta Metric{};
  std::vector<std::string> Warnings{};
};
Json ToJson(const MetricMeta& m);
Json ToJson(const MetricQueryResult& r);

// ---- the catalogue

struct MetricCatalogEntry {
  std::string Name{};
  std::string DisplayName{};
  std::string Description{};
  std::string Entity{};
  uint64_t EntityID = 0;
  std::string MetricType{};
  uint64_t NumeratorMeasureID = 0;
  uint64_t DenominatorMeasureID = 0;
  std::string TimeWindow{};
  std::string TimeGranularity{};
  bool IsPrimaryEntity = false;
  std::optional<std::vector<std::string>> Measures{};  // null when the base measure is missing
  std::vector<std::string> Dimensions{};               // null in JSON when empty
  std::string Formula{};
  std::string Synonyms{};
  uint64_t DataSourceID = 0;
  std::string Owner{};
  int64_t Version = 0;
  std::string Status{};
};

struct MetricCatalog {
  std::vector<MetricCatalogEntry> Metrics{};
};
Json ToJson(const MetricCatalogEntry& e);
Json ToJson(const MetricCatalog& c);

}  // namespace vantri::caldrin::metric
