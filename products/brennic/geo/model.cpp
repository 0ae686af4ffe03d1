/*
 * Maps the feature, layer and cluster records to their tables and turns them into JSON replies.
 * The table descriptions drive both the migration and the column output, so a column added there
 * reaches the schema and the reply together. Document columns are the exception: their parsed form
 * is set separately when the reply is built.
 */
#include "products/brennic/geo/model.h"

#include "platform/db/migrate.h"
#include "platform/model/json.h"

namespace vantri::brennic::geo {

namespace {

// Shared by the three tables, so their IDs are generated by the database and shown as "id".
db::ColumnOptions Key() { return {.primary_key = true, .auto_increment = true, .json = "id"}; }
// Document columns are text, so a document keeps its bytes in every dialect.
db::ColumnOptions Doc(std::string json) { return {.type = "text", .json = std::move(json)}; }

}  // namespace

// The pointer only selects the overload and is never read, so a null of the right type will do.
const db::Table<GeoFeature>& DescribeTable(const GeoFeature*) {
  using T = GeoFeature;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Region and entity_id are not marked not_null: a missing label is stored as null, apart
  // from an empty one.
  static const auto t =
      db::Table<T>("geo_features")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 256, .not_null = true, .json = "name"})
          .Column("description", &T::Description, {.type = "text", .json = "description"})
          .Column("geometry_type", &T::GeometryType, {.size = 16, .not_null = true, .indexed = true, .json = "geometry_type"})
          .Column("coordinates", &T::Coordinates, Doc("coordinates"))
          .Column("properties", &T::Properties, Doc("properties"))
          .Column("source_id", &T::SourceID, {.default_value = "0", .indexed = true, .json = "source_id"})
          .Column("entity_id", &T::EntityID, {.size = 255, .indexed = true, .json = "entity_id"})
          .Column("region", &T::Region, {.size = 128, .indexed = true, .json = "region"})
          .Column("created_by", &T::CreatedBy, {.size = 64, .json = "created_by"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

const db::Table<GeoLayer>& DescribeTable(const GeoLayer*) {
  using T = GeoLayer;
  // Defaults are written as SQL text, which is why 'point' carries its own quotes and true does
  // not.
  static const auto t =
      db::Table<T>("brennic_geo_layers")
          .Column("id", &T::ID, Key())
          .Column("name", &T::Name, {.size = 256, .not_null = true, .indexed = true, .json = "name"})
          .Column("layer_type", &T::LayerType,
                  {.size = 16, .not_null = true, .default_value = "'point'", .json = "layer_type"})
          .Column("visible", &T::Visible, {.not_null = true, .default_value = "true", .json = "visible"})
          .Column("style", &T::Style, Doc("style"))
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<GeoCluster>& DescribeTable(const GeoCluster*) {
  using T = GeoCluster;
  // Region is unique, so a refresh cannot simply insert its groups again beside the old rows.
  static const auto t =
      db::Table<T>("geo_clusters")
          .Column("id", &T::ID, Key())
          .Column("region", &T::Region, {.size = 128, .not_null = true, .unique = true, .json = "region"})
          .Column("count", &T::Count, {.not_null = true, .default_value = "0", .json = "count"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The two documents are set after the plain columns, so they replace whatever the column pass
// wrote under those names.
Json ToJson(const GeoFeature& f) {
  Json out = model::ColumnsToJson(f);
  out["coordinates"] = f.Coordinates.Document();
  out["properties"] = f.Properties.Document();
  return out;
}

// A layer that was given no style shows null here, unlike a feature's properties, which are stored
// as {} when left out.
Json ToJson(const GeoLayer& l) {
  Json out = model::ColumnsToJson(l);
  out["style"] = l.Style.Document();
  return out;
}

Json ToJson(const GeoCluster& c) { return model::ColumnsToJson(c); }

// Must run before the service is used. The tables are migrated one after another, and a failure
// returns before the later ones are tried.
Status AutoMigrate(const ctx::Context& c, const db::Session& db) {
  VT_CHECK(db::Migrate<GeoFeature>(c, db));
  VT_CHECK(db::Migrate<GeoLayer>(c, db));
  return db::Migrate<GeoCluster>(c, db);
}

}  // namespace vantri::brennic::geo
