// Map data: features (a point, a line or a polygon with free properties,
// optionally tied to a graph entity, an ingestion source and a region),
// display layers, and the per-region counts of the last cluster refresh.
//
//   VT_CHECK(geo::AutoMigrate(c, db));     // geo_features, brennic_geo_layers, geo_clusters
//   VT_TRY(auto recent, db::Find<geo::GeoFeature>(c, db, "created_at >= ?", {since}, {.order_by = "id"}));
//   Json shown = geo::ToJson(recent[0]);   // coordinates and properties embedded
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/brennic/envelope/document.h"

namespace vantri::brennic::geo {

using envelope::JSON;
using envelope::ToJSON;

// One row of geo_features.
struct GeoFeature {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  // "point", "linestring" or "polygon".
  std::string GeometryType{};
  // point: [lng, lat(, alt)]; linestring: [[lng, lat], ...]; polygon: rings.
  JSON Coordinates{};
  JSON Properties{};  // an object
  uint64_t SourceID = 0;
  std::optional<std::string> EntityID{};
  std::optional<std::string> Region{};
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One row of brennic_geo_layers.
struct GeoLayer {
  uint64_t ID = 0;
  std::string Name{};
  // "point", "line", "heat" or "entity".
  std::string LayerType = "point";
  bool Visible = true;
  JSON Style{};
  Time CreatedAt{};
};

// One row of geo_clusters: the features of a region at the last refresh.
struct GeoCluster {
  uint64_t ID = 0;
  std::string Region{};
  int64_t Count = 0;
  Time CreatedAt{};
};

const db::Table<GeoFeature>& DescribeTable(const GeoFeature*);
const db::Table<GeoLayer>& DescribeTable(const GeoLayer*);
const db::Table<GeoCluster>& DescribeTable(const GeoCluster*);

// Columns in table order; documents embedded (null when empty).
Json ToJson(const GeoFeature& f);
Json ToJson(const GeoLayer& l);
Json ToJson(const GeoCluster& c);

// Creates or updates geo_features, brennic_geo_layers and geo_clusters.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

}  // namespace vantri::brennic::geo
