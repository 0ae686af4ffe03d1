// Inside the geo package: the service class.
#pragma once

#include "products/brennic/geo/service.h"

namespace vantri::brennic::geo {

// Holds nothing but the database handle, so no result is cached between calls and an edit needs no
// invalidation here.
class geoService final : public GeoService {
 public:
  explicit geoService(db::Database db) : db_(std::move(db)) {}

  // Overrides do not inherit default arguments, so a call made on geoService itself must pass
  // keep.
  Result<std::vector<RegionAgg>> AggregateByRegion(const ctx::Context& c, const FeatureKeep& keep) override;
  Result<uint64_t> CreateFeature(const ctx::Context& c, const CreateFeatureRequest& req) override;
  Result<uint64_t> CreateLayer(const ctx::Context& c, const CreateLayerRequest& req) override;
  Status DeleteFeature(const ctx::Context& c, uint64_t id) override;
  Status DeleteLayer(const ctx::Context& c, uint64_t id) override;
  // A grid_size above 200 is refused; 0 is accepted.
  Result<std::vector<HeatCell>> GenerateHeatmap(const ctx::Context& c, const BBox& box, int64_t grid_size,
                                                const FeatureKeep& keep) override;
  Result<GeoFeature> GetFeature(const ctx::Context& c, uint64_t id) override;
  Result<GeoLayer> GetLayer(const ctx::Context& c, uint64_t id) override;
  // No value means a blank entity ID; an empty list means an entity without track points.
  Result<std::optional<std::vector<TrackPoint>>> GetTrajectory(const ctx::Context& c,
                                                               const std::string& entity_id) override;
  Result<std::vector<GeoCluster>> ListClusters(const ctx::Context& c) override;
  Result<std::vector<GeoFeature>> ListFeatures(const ctx::Context& c, const FeatureFilter& f) override;
  Result<std::vector<GeoLayer>> ListLayers(const ctx::Context& c) override;
  // Matches on overlap of bounding boxes, so a line can be returned with no vertex inside the box.
  Result<std::vector<GeoFeature>> QueryByBBox(const ctx::Context& c, double min_lng, double min_lat, double max_lng,
                                              double max_lat) override;
  Result<std::vector<GeoFeature>> QueryByProperties(const ctx::Context& c,
                                                    const std::map<std::string, Json>& filter) override;
  // Longitude comes first here but latitude first in DistanceHaversine. Both are doubles, so a
  // swap compiles without complaint.
  Result<std::vector<GeoFeature>> QueryByRadius(const ctx::Context& c, double lng, double lat,
                                                double radius_meters) override;
  // Replaces the stored clusters, so repeating it does not add rows.
  Status RefreshClusters(const ctx::Context& c) override;
  // A change of type alone still has the stored coordinates checked against the new type.
  Status UpdateFeature(const ctx::Context& c, uint64_t id, const UpdateFeatureRequest& req) override;
  Status UpdateLayer(const ctx::Context& c, uint64_t id, const UpdateLayerRequest& req) override;

 private:
  // The feature as read with the request's changes, checked.
  static Result<GeoFeature> changedFeature(GeoFeature f, const UpdateFeatureRequest& req);
  // Every feature, ID order.
  Result<std::vector<GeoFeature>> listAll(const ctx::Context& c);
  // The geometry of every feature whose coordinates read under its type,
  // ID order: the spatial reads decode no other column.
  struct located {
    uint64_t id;
    GeometryInfo geometry;
    std::string entity_id;  // blank when none
  };
  // Being in ID order, a selection taken from this list in sequence already meets the ascending
  // order featuresByID asks for.
  Result<std::vector<located>> listGeometries(const ctx::Context& c);
  // The features with these IDs (ascending), ID order.
  Result<std::vector<GeoFeature>> featuresByID(const ctx::Context& c, const std::vector<uint64_t>& ids);
  db::Database db_;
};

}  // namespace vantri::brennic::geo
