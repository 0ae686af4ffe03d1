// Request bodies and the JSON of the query records.
#include "platform/model/json.h"
#include "products/brennic/envelope/envelope.h"
#include "products/brennic/geo/service.h"

namespace vantri::brennic::geo {

using envelope::readBool;
using envelope::readObject;
using envelope::readText;
using envelope::readUint;

// Checks only the JSON types. Name, type and coordinates that are absent become empty or null
// here, and CreateFeature then judges them.
Result<CreateFeatureRequest> CreateFeatureRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "CreateFeatureRequest"));
  CreateFeatureRequest r;
  // These request fields are plain values, so they are read into optionals first and get their
  // defaults below.
  std::optional<std::string> name, description, type, created_by;
  std::optional<uint64_t> source;
  std::optional<Json> coordinates;
  VT_CHECK(readText(body, "name", name));
  VT_CHECK(readText(body, "description", description));
  VT_CHECK(readText(body, "geometry_type", type));
  // Takes any JSON value and has no status to check; the shape is tested against the geometry type
  // in the service.
  envelope::readAny(body, "coordinates", coordinates);
  // Properties, entity and region stay optional in the request; CreateFeature stores absent
  // properties as an empty object.
  VT_CHECK(readObject(body, "properties", r.Properties));
  VT_CHECK(readUint(body, "source_id", source));
  VT_CHECK(readText(body, "entity_id", r.EntityID));
  VT_CHECK(readText(body, "region", r.Region));
  VT_CHECK(readText(body, "created_by", created_by));
  r.Name = name.value_or("");
  r.Description = description.value_or("");
  r.GeometryType = type.value_or("");
  r.Coordinates = coordinates.value_or(Json(nullptr));
  r.SourceID = source.value_or(0);
  r.CreatedBy = created_by.value_or("");
  return r;
}

// Reads straight into optional fields, because an absent key must stay distinct from an empty
// value: the update leaves the first unchanged and applies the second.
Result<UpdateFeatureRequest> UpdateFeatureRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "UpdateFeatureRequest"));
  UpdateFeatureRequest r;
  VT_CHECK(readText(body, "name", r.Name));
  VT_CHECK(readText(body, "description", r.Description));
  VT_CHECK(readText(body, "geometry_type", r.GeometryType));
  envelope::readAny(body, "coordinates", r.Coordinates);
  VT_CHECK(readObject(body, "properties", r.Properties));
  VT_CHECK(readUint(body, "source_id", r.SourceID));
  VT_CHECK(readText(body, "entity_id", r.EntityID));
  VT_CHECK(readText(body, "region", r.Region));
  return r;
}

Result<CreateLayerRequest> CreateLayerRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "CreateLayerRequest"));
  CreateLayerRequest r;
  std::optional<std::string> name, type;
  VT_CHECK(readText(body, "name", name));
  VT_CHECK(readText(body, "layer_type", type));
  VT_CHECK(readBool(body, "visible", r.Visible));
  VT_CHECK(readObject(body, "style", r.Style));
  r.Name = name.value_or("");
  // An absent type becomes "", which CreateLayer turns into "point". Visible and Style remain
  // optional, and their defaults are set there too.
  r.LayerType = type.value_or("");
  return r;
}

// As with features, absent keys stay unset and leave the stored values alone.
Result<UpdateLayerRequest> UpdateLayerRequestFromJson(const Json& body) {
  VT_CHECK(envelope::wantObject(body, "UpdateLayerRequest"));
  UpdateLayerRequest r;
  VT_CHECK(readText(body, "name", r.Name));
  VT_CHECK(readText(body, "layer_type", r.LayerType));
  VT_CHECK(readBool(body, "visible", r.Visible));
  VT_CHECK(readObject(body, "style", r.Style));
  return r;
}

Json ToJson(const RegionAgg& r) { return Json{{"region", r.Region}, {"count", r.Count}}; }

Json ToJson(const HeatCell& h) {
  return Json{{"lat", h.Lat}, {"lng", h.Lng}, {"count", h.Count}, {"intensity", h.Intensity}};
}

// Properties are embedded as a document, not as quoted text. They are written as given, so any
// masking has to happen before this call.
Json ToJson(const TrackPoint& p) {
  return Json{{"lat", p.Lat},
              {"lng", p.Lng},
              {"timestamp", text::FormatRFC3339(p.Timestamp)},
              {"properties", p.Properties.Document()}};
}

}  // namespace vantri::brennic::geo
