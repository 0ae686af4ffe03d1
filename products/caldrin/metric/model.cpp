/*
 * Describes how the four stored metric types map to tables and turns them, and the query and
 * catalog results, into JSON. The DescribeTable overloads hold column names, constraints and JSON
 * keys in one place, for AutoMigrate as well as for the rows' ToJson. Details, results and
 * catalogs are assembled by hand, and nest the output of the simpler ToJson overloads. A metric's
 * dimensions and filters are stored as JSON text and become documents again only on the way out.
 */
#include "products/caldrin/metric/model.h"

#include "platform/db/migrate.h"
#include "platform/model/json.h"
#include "platform/text/text.h"

namespace vantri::caldrin::metric {

namespace {

// Options shared by all four tables, so that their id and audit columns stay alike. A change here
// changes every table.
const db::ColumnOptions kID{.primary_key = true, .auto_increment = true, .json = "id"};
// The default is SQL text, so a string needs its own quotes inside, as in 'system'. Numbers and
// booleans such as 1 or true stand bare.
const db::ColumnOptions kCreatedBy{.size = 64, .default_value = "'system'", .json = "created_by"};
// Set on insert only, whereas updated_at is set on each write. An update therefore leaves the
// creation time as it was.
const db::ColumnOptions kCreatedAt{.set_at_insert = true, .json = "created_at"};
const db::ColumnOptions kUpdatedAt{.set_at_write = true, .json = "updated_at"};

// A stored JSON text as the document it holds (numbers as written); null
// when it does not read.
Json rawDocument(std::string_view text) {
  auto j = json::ParseExact(text, true);
  return j ? std::move(*j) : Json(nullptr);
}

// An empty list becomes null here, not []. Readers of the JSON have to accept null for "no names".
Json namesOrNull(const std::vector<std::string>& names) { return names.empty() ? Json(nullptr) : Json(names); }

}  // namespace

// The pointer only selects the overload and is not read, so a null of the right type will do. The
// table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Entity names are unique across the whole table.
const db::Table<MetricEntity>& DescribeTable(const MetricEntity*) {
  using T = MetricEntity;
  static const auto t =
      db::Table<T>("metric_entities")
          .Column("id", &T::ID, kID)
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &T::DisplayName, {.size = 128, .json = "display_name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("object_type_id", &T::ObjectTypeID, {.not_null = true, .indexed = true, .json = "object_type_id"})
          .Column("base_table", &T::BaseTable, {.size = 128, .json = "base_table"})
          .Column("data_source_id", &T::DataSourceID, {.not_null = true, .indexed = true, .json = "data_source_id"})
          .Column("primary_time_dimension", &T::PrimaryTimeDimension, {.size = 64, .json = "primary_time_dimension"})
          .Column("is_primary_entity", &T::IsPrimaryEntity,
                  {.not_null = true, .default_value = "true", .json = "is_primary_entity", .omit_empty = true})
          .Column("created_by", &T::CreatedBy, kCreatedBy)
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

// The unique index covers entity and name together. ("status", entity 1) and ("status", entity 2)
// can both exist, while a second "status" on entity 1 is refused by the database even if two
// requests passed the service's check at once.
const db::Table<MetricDimension>& DescribeTable(const MetricDimension*) {
  using T = MetricDimension;
  static const auto t =
      db::Table<T>("metric_dimensions")
          .Column("id", &T::ID, kID)
          .Column("entity_id", &T::EntityID, {.not_null = true, .indexed = true, .json = "entity_id"})
          .Column("name", &T::Name, {.size = 64, .not_null = true, .json = "name"})
          .Column("display_name", &T::DisplayName, {.size = 128, .json = "display_name"})
          .Column("source_property", &T::SourceProperty, {.size = 64, .json = "source_property"})
          .Column("time_grain", &T::TimeGrain, {.size = 16, .json = "time_grain", .omit_empty = true})
          .Column("is_time_dimension", &T::IsTimeDimension, {.default_value = "false", .json = "is_time_dimension"})
          .Column("created_by", &T::CreatedBy, kCreatedBy)
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt)
          .Index("uk_metric_dimensions_entity_name", {"entity_id", "name"}, true);
  return t;
}

// Names are unique per entity, as for dimensions. Numerator and denominator hold expressions as
// text, and are left out of the JSON when empty.
const db::Table<MetricMeasure>& DescribeTable(const MetricMeasure*) {
  using T = MetricMeasure;
  static const auto t =
      db::Table<T>("metric_measures")
          .Column("id", &T::ID, kID)
          .Column("entity_id", &T::EntityID, {.not_null = true, .indexed = true, .json = "entity_id"})
          .Column("name", &T::Name, {.size = 64, .not_null = true, .json = "name"})
          .Column("display_name", &T::DisplayName, {.size = 128, .json = "display_name"})
          .Column("expression", &T::Expression, {.type = "text", .not_null = true, .json = "expression"})
          .Column("agg_type", &T::AggType, {.size = 16, .not_null = true, .json = "agg_type"})
          .Column("type", &T::Type, {.size = 16, .not_null = true, .default_value = "'simple'", .json = "type"})
          .Column("numerator", &T::Numerator, {.type = "text", .json = "numerator", .omit_empty = true})
          .Column("denominator", &T::Denominator, {.type = "text", .json = "denominator", .omit_empty = true})
          .Column("source_property", &T::SourceProperty, {.size = 64, .json = "source_property"})
          .Column("created_by", &T::CreatedBy, kCreatedBy)
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt)
          .Index("uk_metric_measures_entity_name", {"entity_id", "name"}, true);
  return t;
}

// Metric names are unique across all entities. The numerator and denominator columns hold measure
// ids here, not expressions as in MetricMeasure, and an id of 0 is left out of the JSON. No column
// declares a foreign key, so keeping the ids valid is up to the code that writes them.
const db::Table<MetricDefinition>& DescribeTable(const MetricDefinition*) {
  using T = MetricDefinition;
  static const auto t =
      db::Table<T>("caldrin_metrics")
          .Column("id", &T::ID, kID)
          .Column("name", &T::Name, {.size = 128, .not_null = true, .unique = true, .json = "name"})
          .Column("display_name", &T::DisplayName, {.size = 128, .json = "display_name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("measure_id", &T::MeasureID, {.not_null = true, .indexed = true, .json = "measure_id"})
          .Column("entity_id", &T::EntityID, {.not_null = true, .indexed = true, .json = "entity_id"})
          .Column("metric_type", &T::MetricType,
                  {.size = 16, .not_null = true, .default_value = "'simple'", .json = "metric_type"})
          .Column("numerator_measure_id", &T::NumeratorMeasureID, {.json = "numerator_measure_id", .omit_empty = true})
          .Column("denominator_measure_id", &T::DenominatorMeasureID,
                  {.json = "denominator_measure_id", .omit_empty = true})
          .Column("time_window", &T::TimeWindow, {.size = 32, .json = "time_window", .omit_empty = true})
          .Column("time_granularity", &T::TimeGranularity, {.size = 16, .json = "time_granularity", .omit_empty = true})
          // Text, so that the lists read back byte for byte on every database.
          .Column("dimensions", &T::Dimensions, {.type = "text", .json = "dimensions", .omit_empty = true})
          .Column("filters", &T::Filters, {.type = "text", .json = "filters", .omit_empty = true})
          .Column("synonyms", &T::Synonyms, {.type = "text", .json = "synonyms"})
          .Column("owner", &T::Owner, {.size = 64, .json = "owner"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'draft'", .indexed = true, .json = "status"})
          .Column("version", &T::Version, {.not_null = true, .default_value = "1", .json = "version"})
          .Column("created_by", &T::CreatedBy, kCreatedBy)
          .Column("created_at", &T::CreatedAt, kCreatedAt)
          .Column("updated_at", &T::UpdatedAt, kUpdatedAt);
  return t;
}

// Stops at the first error, so the tables after it are not migrated.
Status AutoMigrate(const ctx::Context& ctx, const db::Session& s) {
  VT_CHECK(db::Migrate<MetricEntity>(ctx, s));
  VT_CHECK(db::Migrate<MetricDimension>(ctx, s));
  VT_CHECK(db::Migrate<MetricMeasure>(ctx, s));
  return db::Migrate<MetricDefinition>(ctx, s);
}

Json ToJson(const MetricEntity& e) { return model::ColumnsToJson(e); }
Json ToJson(const MetricDimension& d) { return model::ColumnsToJson(d); }
Json ToJson(const MetricMeasure& m) { return model::ColumnsToJson(m); }

// ColumnsToJson gives the two lists as strings, which are replaced by the documents they hold: the
// text ["status"] becomes an array with one name. An empty text has no key at all, hence the check
// with contains. Synonyms stays the string that is stored.
Json ToJson(const MetricDefinition& m) {
  Json out = model::ColumnsToJson(m);
  for (const char* key : {"dimensions", "filters"})
    if (out.contains(key)) out[key] = rawDocument(out[key].get<std::string>());
  return out;
}

// Gives all names or none. Text that does not parse, a null and anything else that is no array
// yield an empty list, so a caller cannot tell these from a metric without dimensions.
std::vector<std::string> decodeDimensionNames(std::string_view raw) {
  std::vector<std::string> out;
  auto j = json::Parse(raw);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    // Drops the names read so far: ["a", 1] gives an empty list, not just "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

Json ToJson(const MetricEntityDetail& d) {
  // Started as arrays because a default Json is null. An entity without dimensions or measures
  // thus shows [].
  Json dims = Json::array(), measures = Json::array();
  for (const auto& x : d.Dimensions) dims.push_back(ToJson(x));
  for (const auto& x : d.Measures) measures.push_back(ToJson(x));
  return Json{{"entity", ToJson(d.Entity)}, {"dimensions", std::move(dims)}, {"measures", std::move(measures)}};
}

Json ToJson(const MetricMeta& m) {
  Json out = {{"name", m.Name},
              {"display_name", m.DisplayName},
              {"entity", m.Entity},
              {"formula", m.Formula},
              {"agg_type", m.AggType},
              {"type", m.Type},
              {"metric_type", m.MetricType},
              {"dimensions", namesOrNull(m.Dimensions)},
              {"status", m.Status},
              {"edited_overlay", m.EditedOverlay}};
  // The overlay appears only when there is one, while the edited_overlay flag is written either
  // way.
  if (!m.EditOverlay.empty()) out["edit_overlay"] = m.EditOverlay;
  return out;
}

Json ToJson(const MetricQueryResult& r) {
  // Rows that were not set give null, and a query that found nothing gives []. The two must stay
  // distinct.
  Json out = {{"columns", r.Columns}, {"rows", r.Rows ? Json(*r.Rows) : Json(nullptr)}, {"metric", ToJson(r.Metric)}};
  if (!r.Warnings.empty()) out["warnings"] = r.Warnings;
  return out;
}

// Zero ids and empty texts in the conditional lines mean "not set" and get no key. The remaining
// fields are written even when empty, so readers can count on those keys.
Json ToJson(const MetricCatalogEntry& e) {
  Json out = {{"name", e.Name}, {"display_name", e.DisplayName}, {"description", e.Description}, {"entity", e.Entity}};
  if (e.EntityID != 0) out["entity_id"] = e.EntityID;
  if (!e.MetricType.empty()) out["metric_type"] = e.MetricType;
  if (e.NumeratorMeasureID != 0) out["numerator_measure_id"] = e.NumeratorMeasureID;
  if (e.DenominatorMeasureID != 0) out["denominator_measure_id"] = e.DenominatorMeasureID;
  if (!e.TimeWindow.empty()) out["time_window"] = e.TimeWindow;
  if (!e.TimeGranularity.empty()) out["time_granularity"] = e.TimeGranularity;
  // Written as true or not at all, unlike in the entity's own JSON, where an explicit false is
  // kept.
  if (e.IsPrimaryEntity) out["is_primary_entity"] = true;
  // Measures can be null or [], depending on whether the list was set. Dimensions, one line on,
  // show null for an empty list too.
  out["measures"] = e.Measures ? Json(*e.Measures) : Json(nullptr);
  out["dimensions"] = namesOrNull(e.Dimensions);
  out["formula"] = e.Formula;
  out["synonyms"] = e.Synonyms;
  out["data_source_id"] = e.DataSourceID;
  out["owner"] = e.Owner;
  out["version"] = e.Version;
  out["status"] = e.Status;
  return out;
}

Json ToJson(const MetricCatalog& c) {
  // An array from the start, so an empty catalog reads {"metrics": []}.
  Json list = Json::array();
  for (const auto& e : c.Metrics) list.push_back(ToJson(e));
  return Json{{"metrics", std::move(list)}};
}

}  // namespace vantri::caldrin::metric
