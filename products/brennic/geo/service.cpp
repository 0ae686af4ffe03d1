// Features and layers: create, read, list, update, delete.
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "products/brennic/geo/internal.h"

namespace vantri::brennic::geo {

namespace {

Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }

// Compares exact lower-case names, so callers normalise first.
bool validGeometryType(std::string_view t) { return t == "point" || t == "linestring" || t == "polygon"; }
bool validLayerType(std::string_view t) { return t == "point" || t == "line" || t == "heat" || t == "entity"; }

// " Point " becomes "point", the form that is stored and that the list filter compares with.
std::string normalised(std::string_view t) { return text::ToLower(text::TrimSpace(t)); }

Result<std::string> geometryType(std::string_view given) {
  std::string t = normalised(given);
  if (!validGeometryType(t))
    return Fail(validation("不支持的 geometry_type " + text::Quote(t) + "（合法值：point/linestring/polygon）"));
  return t;
}

// Creation passes true, so a missing type means "point". An update passes false, because a type
// given there as blank is an error, not a request for the default.
Result<std::string> layerType(std::string_view given, bool empty_is_point) {
  std::string t = normalised(given);
  if (t.empty() && empty_is_point) t = "point";
  if (!validLayerType(t))
    return Fail(validation("不支持的 layer_type " + text::Quote(t) + "（合法值：point/line/heat/entity）"));
  return t;
}

// Returns the name without outer spaces; one made only of spaces is refused. `what` opens the
// message and says which kind of object it concerns.
Result<std::string> trimmedName(std::string_view given, const char* what) {
  std::string n(text::TrimSpace(given));
  if (n.empty()) return Fail(validation(std::string(what) + " name 不能为空"));
  return n;
}

// The document as stored: sorted keys, numbers in shortest form.
JSON coordinatesDoc(const Json& v) { return envelope::ToJSONSorted(v); }

}  // namespace

Result<uint64_t> geoService::CreateFeature(const ctx::Context& c, const CreateFeatureRequest& req) {
  VT_TRY(auto name, trimmedName(req.Name, "要素"));
  // The type must be normalised before the coordinates are parsed, since it decides which shape
  // they need.
  VT_TRY(auto type, geometryType(req.GeometryType));
  JSON coordinates = coordinatesDoc(req.Coordinates);
  // Parses the stored form, the same document the queries will read later. Those skip what does
  // not parse, so a bad shape has to fail here.
  VT_CHECK(ParseCoordinates(type, coordinates));
  GeoFeature f{.Name = std::move(name),
               .Description = req.Description,
               .GeometryType = std::move(type),
               .Coordinates = std::move(coordinates),
               .Properties = ToJSON(req.Properties.value_or(Json::object())),
               .SourceID = req.SourceID,
               .EntityID = req.EntityID,
               .Region = req.Region,
               .CreatedBy = req.CreatedBy};
  VT_CHECK(db::Insert(c, db_, f));
  // The insert has filled in the ID of the new row.
  return f.ID;
}

// A failed query passes through as its own error; only an absent row becomes
// ErrGeoFeatureNotFound.
Result<GeoFeature> geoService::GetFeature(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto f, db::First<GeoFeature>(c, db_, "id = ?", {id}));
  if (!f) return Fail(ierr::New(ErrGeoFeatureNotFound, "要素 " + std::to_string(id) + " 不存在"));
  return std::move(*f);
}

Status geoService::UpdateFeature(const ctx::Context& c, uint64_t id, const UpdateFeatureRequest& req) {
  // A new type or new coordinates alone are checked against the other half
  // as read; they are written only while it is still that, else read again.
  for (;;) {
    // The loop ends on a successful write, a failed check or a row that no longer exists. If the
    // row is deleted between read and write, the update hits nothing and the next read reports it
    // as missing.
    VT_TRY(const auto read, GetFeature(c, id));
    std::string unchanged;
    db::Args unchanged_args;
    // For a request that changes only the type, the write requires the coordinates it was checked
    // against. If both halves are given they are checked against each other, and if neither is,
    // the pair stays as it was; no condition is needed then.
    if (req.GeometryType && !req.Coordinates) {
      unchanged = "coordinates = ?";
      unchanged_args.emplace_back(read.Coordinates.ToColumnValue());
    } else if (req.Coordinates && !req.GeometryType) {
      unchanged = "geometry_type = ?";
      unchanged_args.emplace_back(read.GeometryType);
    }
    VT_TRY(auto f, changedFeature(read, req));
    // Gets the row as read beside the new one, so `read` must stay unmodified.
    VT_TRY(auto n, db::UpdateChanged(c, db_, read, f, unchanged, unchanged_args));
    if (n > 0) return {};
  }
}

// Takes the feature by value and edits the copy, leaving the caller's original for comparison. An
// unset field keeps its stored value. Nothing is written here.
Result<GeoFeature> geoService::changedFeature(GeoFeature f, const UpdateFeatureRequest& req) {
  if (req.Name) {
    VT_TRY(f.Name, trimmedName(*req.Name, "要素"));
  }
  if (req.Description) f.Description = *req.Description;
  if (req.GeometryType) {
    VT_TRY(f.GeometryType, geometryType(*req.GeometryType));
  }
  if (req.Coordinates) {
    JSON coordinates = coordinatesDoc(*req.Coordinates);
    // The type was replaced above if the request has one, so new coordinates are checked against
    // the new type and otherwise against the stored one.
    VT_CHECK(ParseCoordinates(f.GeometryType, coordinates));
    f.Coordinates = std::move(coordinates);
  } else if (req.GeometryType) {
    // A new type alone: the stored coordinates must read under it, or no
    // query would ever return the feature again.
    VT_CHECK(ParseCoordinates(f.GeometryType, f.Coordinates));
  }
  if (req.Properties) f.Properties = ToJSON(*req.Properties);
  if (req.SourceID) f.SourceID = *req.SourceID;
  if (req.EntityID) f.EntityID = req.EntityID;
  if (req.Region) f.Region = req.Region;
  return f;
}

Status geoService::DeleteFeature(const ctx::Context& c, uint64_t id) {
  // The lookup turns an unknown ID into a not-found error; a delete that matches no row would not
  // show it.
  VT_CHECK(GetFeature(c, id));
  VT_CHECK(db::Delete<GeoFeature>(c, db_, "id = ?", {id}));
  return {};
}

Result<std::vector<GeoFeature>> geoService::ListFeatures(const ctx::Context& c, const FeatureFilter& f) {
  std::string where;
  db::Args args;
  // Adds a condition and its value together, so placeholders and arguments stay in step. Type and
  // region give "geometry_type = ? AND region = ?" with two arguments. The fragments are
  // constants; caller text travels only as arguments.
  auto add = [&](const char* cond, db::Arg v) {
    if (!where.empty()) where += " AND ";
    where += cond;
    args.push_back(std::move(v));
  };
  if (!f.GeometryType.empty()) add("geometry_type = ?", f.GeometryType);
  if (!f.Region.empty()) add("region = ?", f.Region);
  if (!f.EntityID.empty()) add("entity_id = ?", f.EntityID);
  // Tests presence, not value: source 0 is a real filter, whereas an empty text above means no
  // filter.
  if (f.SourceID) add("source_id = ?", *f.SourceID);
  // Negative limits and offsets are treated as 0. ID order keeps successive pages consistent with
  // each other.
  db::Select sel{.order_by = "id ASC", .limit = f.Limit > 0 ? f.Limit : 0, .offset = f.Offset > 0 ? f.Offset : 0};
  return db::Find<GeoFeature>(c, db_, where, args, sel);
}

Result<uint64_t> geoService::CreateLayer(const ctx::Context& c, const CreateLayerRequest& req) {
  VT_TRY(auto name, trimmedName(req.Name, "图层"));
  VT_TRY(auto type, layerType(req.LayerType, true));
  // An absent style is stored as the JSON text null, and a layer is visible unless the request
  // says otherwise.
  GeoLayer l{.Name = std::move(name),
             .LayerType = std::move(type),
             .Visible = req.Visible.value_or(true),
             .Style = req.Style ? ToJSON(*req.Style) : JSON("null")};
  VT_CHECK(db::Insert(c, db_, l));
  return l.ID;
}

Result<GeoLayer> geoService::GetLayer(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto l, db::First<GeoLayer>(c, db_, "id = ?", {id}));
  if (!l) return Fail(ierr::New(ErrGeoLayerNotFound, "地图图层 " + std::to_string(id) + " 不存在"));
  return std::move(*l);
}

Status geoService::UpdateLayer(const ctx::Context& c, uint64_t id, const UpdateLayerRequest& req) {
  VT_TRY(const auto read, GetLayer(c, id));
  // Changes go into a copy, as UpdateChanged needs the original too. The fields are checked
  // independently of each other, so there is no retry loop like that of UpdateFeature.
  GeoLayer l = read;
  if (req.Name) {
    VT_TRY(l.Name, trimmedName(*req.Name, "图层"));
  }
  if (req.LayerType) {
    VT_TRY(l.LayerType, layerType(*req.LayerType, false));
  }
  if (req.Visible) l.Visible = *req.Visible;
  if (req.Style) l.Style = ToJSON(*req.Style);
  VT_TRY(auto n, db::UpdateChanged(c, db_, read, l));
  // The row was there when read, so hitting none is reported as the layer having gone since.
  if (n == 0) return Fail(ierr::New(ErrGeoLayerNotFound, "地图图层 " + std::to_string(id) + " 不存在"));
  return {};
}

Status geoService::DeleteLayer(const ctx::Context& c, uint64_t id) {
  // As with features, this is what reports an unknown ID.
  VT_CHECK(GetLayer(c, id));
  VT_CHECK(db::Delete<GeoLayer>(c, db_, "id = ?", {id}));
  return {};
}

Result<std::vector<GeoLayer>> geoService::ListLayers(const ctx::Context& c) {
  return db::Find<GeoLayer>(c, db_, "", {}, {.order_by = "id ASC"});
}

// Callers get the interface only; the concrete service takes over the database handle it is given.
std::shared_ptr<GeoService> NewGeoService(db::Database db) { return std::make_shared<geoService>(std::move(db)); }

}  // namespace vantri::brennic::geo
