// The "/metrics" routes: bodies read member by member, the caller's access
// checked before a change and recorded as the creator, the service's answer
// in the envelope.
#include "products/caldrin/metric/routes.h"

#include <algorithm>
#include <initializer_list>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/envelope/envelope.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::metric {

namespace {

namespace env = envelope;

// Used by the readers that check a JSON type themselves, so their errors are built the same way;
// want is the expected type in words.
Error badMember(const char* key, const char* want) { return env::Body::Mismatch(key, want); }

Error adminOnly() { return ierr::New(ierr::ErrAuthorization, "需要 admin 权限"); }

// An error that carries no ierr code gives false, so a failure of another kind, such as a broken
// lookup, is not mistaken for a missing record.
bool notFound(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q && q->Code == "NOT_FOUND";
}

// The typed members of an object body; a member of another JSON type is 400.
class members {
 public:
  explicit members(env::Body b) : b_(std::move(b)) {}
  // Fails with the body reader's error before a members object exists, so the typed getters work
  // on a body that has been read.
  static Result<members> Read(const http::Context& c) {
    VT_TRY(auto b, env::Body::Read(c));
    return members(std::move(b));
  }

  Result<std::string> Text(const char* key) const { return b_.Text(key); }
  // Absent gives nullopt, which stays distinct from an explicit 0; callers that do not need the
  // difference use value_or(0). A negative number or a fraction, such as -1 or 1.5, is a mismatch.
  Result<std::optional<uint64_t>> ID(const char* key) const {
    auto v = b_.Value(key);
    if (!v) return std::optional<uint64_t>();
    if (!v->is_number_unsigned()) return Fail(badMember(key, "an unsigned integer"));
    return std::optional<uint64_t>(v->get<uint64_t>());
  }
  // Absent gives 0. An unsigned value beyond the signed range is clamped: 9223372036854775808
  // becomes INT64_MAX, where a plain conversion would turn it negative. Negative integers pass,
  // and judging them is left to the service.
  Result<int64_t> Int(const char* key) const {
    auto v = b_.Value(key);
    if (!v) return int64_t{0};
    if (!v->is_number_integer()) return Fail(badMember(key, "an integer"));
    return v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : v->get<int64_t>();
  }
  Result<std::optional<bool>> Flag(const char* key) const { return b_.Bool(key); }
  Result<std::optional<std::vector<std::string>>> Names(const char* key) const { return b_.Strings(key); }
  // A filter that cannot be read is reported as an invalid request whatever error the parser
  // returned. The parser's Detail is used when it has one, otherwise the plain error text. An
  // absent member gives nullopt, a present one the parsed list.
  Result<std::optional<std::vector<semantic::Filter>>> Filters(const char* key) const {
    auto v = b_.Value(key);
    if (!v) return std::optional<std::vector<semantic::Filter>>();
    auto f = semantic::FiltersFromJson(*v);
    if (!f) {
      auto q = ierr::AsQuendel(f.error());
      return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + (q ? q->Detail : ErrorText(f.error()))));
    }
    return std::optional<std::vector<semantic::Filter>>(std::move(*f));
  }
  // The untyped value, for members with a structure of their own such as time_range.
  std::optional<Json> Value(const char* key) const { return b_.Value(key); }

 private:
  env::Body b_;
};

// Reads member by member and stops at the first bad one, so the caller sees one error at a time.
// Absent ids become 0, while dimensions and filters stay optional: leaving them out remains
// distinct from sending []. CreatedBy is not read from the body; the route sets it.
Result<CreateMetricRequest> createMetricOf(const members& m) {
  CreateMetricRequest r;
  VT_TRY(r.Name, m.Text("name"));
  VT_TRY(r.DisplayName, m.Text("display_name"));
  VT_TRY(r.Description, m.Text("description"));
  VT_TRY(auto measure, m.ID("measure_id"));
  VT_TRY(auto entity, m.ID("entity_id"));
  VT_TRY(r.MetricType, m.Text("metric_type"));
  VT_TRY(auto numerator, m.ID("numerator_measure_id"));
  VT_TRY(auto denominator, m.ID("denominator_measure_id"));
  VT_TRY(r.TimeWindow, m.Text("time_window"));
  VT_TRY(r.TimeGranularity, m.Text("time_granularity"));
  VT_TRY(r.Dimensions, m.Names("dimensions"));
  VT_TRY(r.Filters, m.Filters("filters"));
  VT_TRY(r.Synonyms, m.Text("synonyms"));
  VT_TRY(r.Owner, m.Text("owner"));
  VT_TRY(r.Status, m.Text("status"));
  VT_TRY(r.Version, m.Int("version"));
  r.MeasureID = measure.value_or(0);
  r.EntityID = entity.value_or(0);
  r.NumeratorMeasureID = numerator.value_or(0);
  r.DenominatorMeasureID = denominator.value_or(0);
  return r;
}

// Name, entity and version are not read, so this body cannot ask to move a metric to another
// entity. The numerator and denominator ids stay optional, which lets the service tell an absent
// id from 0; absent dimensions or filters arrive as empty lists, the same as [].
Result<UpdateMetricRequest> updateMetricOf(const members& m) {
  UpdateMetricRequest r;
  VT_TRY(auto measure, m.ID("measure_id"));
  r.MeasureID = measure.value_or(0);
  VT_TRY(r.DisplayName, m.Text("display_name"));
  VT_TRY(r.Description, m.Text("description"));
  VT_TRY(r.MetricType, m.Text("metric_type"));
  VT_TRY(r.NumeratorMeasureID, m.ID("numerator_measure_id"));
  VT_TRY(r.DenominatorMeasureID, m.ID("denominator_measure_id"));
  VT_TRY(r.TimeWindow, m.Text("time_window"));
  VT_TRY(r.TimeGranularity, m.Text("time_granularity"));
  VT_TRY(auto dims, m.Names("dimensions"));
  r.Dimensions = dims.value_or(std::vector<std::string>{});
  VT_TRY(auto filters, m.Filters("filters"));
  r.Filters = filters.value_or(std::vector<semantic::Filter>{});
  VT_TRY(r.Synonyms, m.Text("synonyms"));
  VT_TRY(r.Owner, m.Text("owner"));
  VT_TRY(r.Status, m.Text("status"));
  return r;
}

// Any user_id of the body is ignored: the route sets the caller.
Result<QueryMetricRequest> queryOf(const members& m) {
  QueryMetricRequest r;
  VT_TRY(r.Name, m.Text("name"));
  VT_TRY(auto dims, m.Names("dimensions"));
  r.Dimensions = dims.value_or(std::vector<std::string>{});
  VT_TRY(auto filters, m.Filters("filters"));
  r.Filters = filters.value_or(std::vector<semantic::Filter>{});
  // An absent time_range leaves the three strings empty. Inside it a missing or null member is
  // skipped, while a number or a list is refused under that member's own name, "start" for
  // example.
  if (auto tr = m.Value("time_range")) {
    if (!tr->is_object()) return Fail(badMember("time_range", "an object"));
    // Pairs each JSON key with the field it fills, so the three share one check. The pointers lead
    // into the local r and are not used after the loop.
    for (auto [key, to] : {std::pair{"start", &r.TimeRange.Start}, std::pair{"end", &r.TimeRange.End},
                           std::pair{"time_dimension", &r.TimeRange.TimeDimension}}) {
      auto it = tr->find(key);
      if (it == tr->end() || it->is_null()) continue;
      if (!it->is_string()) return Fail(badMember(key, "a string"));
      *to = it->get<std::string>();
    }
  }
  VT_TRY(r.Limit, m.Int("limit"));
  VT_TRY(r.Offset, m.Int("offset"));
  return r;
}

// is_primary_entity stays optional, so absent differs from false. object_type_id and
// data_source_id become 0 when absent; for the source, AuthorizeEntityChange takes 0 as the object
// type's own.
Result<CreateEntityRequest> entityOf(const members& m) {
  CreateEntityRequest r;
  VT_TRY(r.Name, m.Text("name"));
  VT_TRY(r.DisplayName, m.Text("display_name"));
  VT_TRY(r.Description, m.Text("description"));
  VT_TRY(auto type, m.ID("object_type_id"));
  r.ObjectTypeID = type.value_or(0);
  VT_TRY(r.BaseTable, m.Text("base_table"));
  VT_TRY(auto source, m.ID("data_source_id"));
  r.DataSourceID = source.value_or(0);
  VT_TRY(r.PrimaryTimeDimension, m.Text("primary_time_dimension"));
  VT_TRY(r.IsPrimaryEntity, m.Flag("is_primary_entity"));
  return r;
}

Result<DimensionInput> dimensionOf(const members& m) {
  DimensionInput r;
  VT_TRY(r.Name, m.Text("name"));
  VT_TRY(r.DisplayName, m.Text("display_name"));
  VT_TRY(r.SourceProperty, m.Text("source_property"));
  VT_TRY(r.TimeGrain, m.Text("time_grain"));
  VT_TRY(auto time, m.Flag("is_time_dimension"));
  r.IsTimeDimension = time.value_or(false);
  return r;
}

Result<MeasureInput> measureOf(const members& m) {
  MeasureInput r;
  VT_TRY(r.Name, m.Text("name"));
  VT_TRY(r.DisplayName, m.Text("display_name"));
  VT_TRY(r.Expression, m.Text("expression"));
  VT_TRY(r.AggType, m.Text("agg_type"));
  VT_TRY(r.Type, m.Text("type"));
  VT_TRY(r.Numerator, m.Text("numerator"));
  VT_TRY(r.Denominator, m.Text("denominator"));
  VT_TRY(r.SourceProperty, m.Text("source_property"));
  return r;
}

// Reads the body and hands it to one of the converters above. The return type is the converter's
// own Result, so a read failure and a bad member reach the handler in the same form.
template <class F>
auto bodyOf(const http::Context& c, F from) -> decltype(from(std::declval<const members&>())) {
  VT_TRY(auto m, members::Read(c));
  return from(m);
}

// For the creating routes, which answer 201 instead of going through env::Ok; the code and data
// members are therefore written out here.
void created(http::Context& c, Json data) { c.JSON(201, Json{{"code", 0}, {"data", std::move(data)}}); }

// The changing handlers read path and body first, then check access, then call the service, and a
// failure at one step answers at once. A malformed request therefore gets its own error even from
// a caller who would be refused later. The object keeps no state between requests beyond the
// service and the access rules.
class handlers {
 public:
  handlers(std::shared_ptr<MetricService> svc, RouteAccess access) : svc_(std::move(svc)), access_(std::move(access)) {}

  void ListMetrics(http::Context& c) {
    auto out = svc_->ListMetrics(c, c.Query("status"));
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, env::List(*out));
  }
  void CreateMetric(http::Context& c) {
    auto req = bodyOf(c, createMetricOf);
    if (!req) return env::Fail(c, req.error());
    // Set after the body is read and before the service call, so the recorded creator is the
    // caller.
    req->CreatedBy = env::ActingUser(c);
    if (auto st = mayChangeEntity(c, req->EntityID); !st) return env::Fail(c, st.error());
    // Runs after the entity check, because it asks a further question: whether the ratio's two
    // measures belong to that entity.
    if (auto st = mayName(c, req->EntityID, {req->NumeratorMeasureID, req->DenominatorMeasureID}); !st)
      return env::Fail(c, st.error());
    auto id = svc_->CreateMetric(c, *req);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}});
  }
  void GetMetric(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto found = metricByID(c, *id);
    if (!found) return env::Fail(c, found.error());
    // Two levels to unwrap: the Result says whether the lookup worked, the optional inside it
    // whether a metric has this id.
    if (!*found) return env::Fail(c, ontology::NotFound("metric not found"));
    env::Ok(c, ToJson(**found));
  }
  void UpdateMetric(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto req = bodyOf(c, updateMetricOf);
    if (!req) return env::Fail(c, req.error());
    if (auto st = mayChangeMetric(c, *id); !st) return env::Fail(c, st.error());
    // The metric is loaded only when a non-zero id is named, because the request itself does not
    // say which entity the measures must belong to. If the metric does not exist, control falls
    // through and UpdateMetric gives the answer.
    if (req->NumeratorMeasureID.value_or(0) != 0 || req->DenominatorMeasureID.value_or(0) != 0) {
      auto m = metricByID(c, *id);
      if (!m) return env::Fail(c, m.error());
      if (*m)
        if (auto st = mayName(c, (*m)->EntityID,
                              {req->NumeratorMeasureID.value_or(0), req->DenominatorMeasureID.value_or(0)});
            !st)
          return env::Fail(c, st.error());
    }
    auto out = svc_->UpdateMetric(c, *id, *req);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, Json{{"id", *out}});
  }
  void DeleteMetric(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    // Only the exact text "true" asks for permanent deletion; "1" or "TRUE" leads to the ordinary
    // delete. The permanent one is for administrators, the ordinary one for those who may change
    // the metric.
    const bool permanent = c.Query("permanent") == "true";
    if (permanent && !isAdmin(c)) return env::Fail(c, adminOnly());
    if (!permanent)
      if (auto st = mayChangeMetric(c, *id); !st) return env::Fail(c, st.error());
    auto st = permanent ? svc_->HardDeleteMetric(c, *id) : svc_->DeleteMetric(c, *id);
    if (!st) return env::Fail(c, st.error());
    Json out = {{"deleted", true}, {"id", *id}};
    if (permanent) out["permanent"] = true;
    env::Ok(c, std::move(out));
  }
  void QueryMetric(http::Context& c) {
    auto req = bodyOf(c, queryOf);
    if (!req) return env::Fail(c, req.error());
    // Access to the data is decided by the service for this user, so the id has to be in place
    // before the call.
    req->UserID = env::ActingUser(c);
    auto out = svc_->QueryMetric(c, *req);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  }
  void Catalog(http::Context& c) {
    auto out = svc_->GetMetricCatalog(c);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  }
  void ListEntities(http::Context& c) {
    auto out = svc_->ListEntities(c);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, env::List(*out));
  }
  void CreateEntity(http::Context& c) {
    auto req = bodyOf(c, entityOf);
    if (!req) return env::Fail(c, req.error());
    req->CreatedBy = env::ActingUser(c);
    // No stored entity exists yet, so the check runs on the requested type, table and source.
    if (auto st = AuthorizeEntityChange(c, access_, req->ObjectTypeID, req->BaseTable, req->DataSourceID); !st)
      return env::Fail(c, st.error());
    auto id = svc_->CreateEntity(c, *req);
    if (!id) return env::Fail(c, id.error());
    created(c, Json{{"id", *id}});
  }
  void GetEntity(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto out = svc_->GetEntity(c, *id);
    if (!out) return env::Fail(c, out.error());
    env::Ok(c, ToJson(*out));
  }
  void CreateDimension(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto in = bodyOf(c, dimensionOf);
    if (!in) return env::Fail(c, in.error());
    in->CreatedBy = env::ActingUser(c);
    if (auto st = mayChangeEntity(c, *id); !st) return env::Fail(c, st.error());
    auto dim = svc_->CreateDimension(c, *id, *in);
    if (!dim) return env::Fail(c, dim.error());
    Json out = {{"id", *dim}};
    // Worked out once the dimension exists, so a warning does not undo the creation. The member is
    // left out when there is nothing to warn about.
    if (auto warnings = svc_->CreateTimeDimensionWarnings(c, *id, *in); !warnings.empty()) out["warnings"] = warnings;
    created(c, std::move(out));
  }
  void CreateMeasure(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto in = bodyOf(c, measureOf);
    if (!in) return env::Fail(c, in.error());
    in->CreatedBy = env::ActingUser(c);
    if (auto st = mayChangeEntity(c, *id); !st) return env::Fail(c, st.error());
    auto m = svc_->CreateMeasure(c, *id, *in);
    if (!m) return env::Fail(c, m.error());
    created(c, Json{{"id", *m}});
  }
  void DeleteMeasure(http::Context& c) {
    auto id = env::PathID(c, "id");
    if (!id) return env::Fail(c, id.error());
    auto measure = env::PathID(c, "measureId");
    if (!measure) return env::Fail(c, measure.error());
    // Access is checked on the entity in the path, and the same entity id goes to the service
    // along with the measure.
    if (auto st = mayChangeEntity(c, *id); !st) return env::Fail(c, st.error());
    if (auto st = svc_->DeleteMeasure(c, *id, *measure); !st) return env::Fail(c, st.error());
    env::Ok(c, Json{{"deleted", true}, {"id", *measure}});
  }

 private:
  // Without an IsAdmin callback nobody counts as administrator.
  bool isAdmin(const ctx::Context& c) const { return access_.IsAdmin && access_.IsAdmin(c); }

  // Finds the metric by listing them and scanning for the id, so the cost grows with their number.
  // No match is an empty optional, not an error, which leaves each caller to choose what a missing
  // metric means.
  Result<std::optional<MetricDefinition>> metricByID(const ctx::Context& c, uint64_t id) {
    VT_TRY(auto all, svc_->ListMetrics(c, ""));
    auto it = std::find_if(all.begin(), all.end(), [&](const MetricDefinition& m) { return m.ID == id; });
    if (it == all.end()) return std::optional<MetricDefinition>();
    return std::optional<MetricDefinition>(std::move(*it));
  }

  // A missing entity passes: the operation answers it.
  Status mayChangeEntity(const ctx::Context& c, uint64_t entity_id) {
    // Administrators skip the entity lookup. For others the stored table and source are checked,
    // not just the object type, so an entity over a table other than its type's own stays with the
    // administrators.
    if (isAdmin(c)) return {};
    auto d = svc_->GetEntity(c, entity_id);
    // Just NOT_FOUND passes; another failure of the lookup stops the change instead of letting it
    // through unchecked.
    if (!d) return notFound(d.error()) ? Status{} : Fail(d.error());
    const MetricEntity& e = d->Entity;
    return AuthorizeEntityChange(c, access_, e.ObjectTypeID, e.BaseTable, e.DataSourceID);
  }

  // Numerator and denominator measures (0: none) other than the entity's
  // own are the administrator's: a metric naming one keeps it from being
  // deleted by the writers of its entity.
  Status mayName(const ctx::Context& c, uint64_t entity_id, std::initializer_list<uint64_t> measures) {
    // With two zeros there is nothing to compare, so a metric without a pair costs no entity
    // lookup.
    if (isAdmin(c) || std::all_of(measures.begin(), measures.end(), [](uint64_t m) { return m == 0; })) return {};
    auto d = svc_->GetEntity(c, entity_id);
    if (!d) return notFound(d.error()) ? Status{} : Fail(d.error());
    // For an entity owning measures 3 and 4, {3, 0} passes and {3, 9} is refused, since 9 is not
    // among them.
    for (uint64_t m : measures) {
      if (m == 0) continue;
      if (std::none_of(d->Measures.begin(), d->Measures.end(), [m](const MetricMeasure& x) { return x.ID == m; }))
        return Fail(adminOnly());
    }
    return {};
  }

  // A missing metric passes (the operation answers it); one whose entity is
  // gone is the administrator's.
  Status mayChangeMetric(const ctx::Context& c, uint64_t metric_id) {
    if (isAdmin(c)) return {};
    VT_TRY(auto m, metricByID(c, metric_id));
    if (!m) return {};
    auto d = svc_->GetEntity(c, m->EntityID);
    // Differs from mayChangeEntity: the metric exists, so without its entity there are no type,
    // table or source to check the caller against.
    if (!d) return notFound(d.error()) ? Fail(adminOnly()) : Fail(d.error());
    const MetricEntity& e = d->Entity;
    return AuthorizeEntityChange(c, access_, e.ObjectTypeID, e.BaseTable, e.DataSourceID);
  }

  std::shared_ptr<MetricService> svc_;
  RouteAccess access_;
};

}  // namespace

// Administrators pass. Others need write permission on the object type, and the entity must stay
// on that type's own table and data source, because the permission covers the type and not other
// tables. The type is loaded before TypeWrite is asked, which needs its name; an unknown type
// answers not found.
Status AuthorizeEntityChange(const ctx::Context& c, const RouteAccess& access, uint64_t object_type_id,
                             std::string_view base_table, uint64_t data_source_id) {
  if (access.IsAdmin && access.IsAdmin(c)) return {};
  // When the type lookup or the permission callback is not configured, nothing can be checked, so
  // the answer is a refusal.
  if (!access.Types || !access.TypeWrite) return Fail(adminOnly());
  VT_TRY(auto d, access.Types->GetObjectType(c, object_type_id));
  if (!d.object_type) return Fail(ontology::NotFound("object type " + std::to_string(object_type_id) + " not found"));
  VT_CHECK(access.TypeWrite(c, d.object_type->Name));
  // Blank means the type's own table. For a type over "orders", "", "  " and "orders" count as its
  // own; the comparison itself is not trimmed, so " orders" does not.
  const bool own_table = text::TrimSpace(base_table).empty() || base_table == d.object_type->BaseTable;
  const bool own_source = data_source_id == 0 || data_source_id == d.object_type->DataSourceID;
  if (!own_table || !own_source) return Fail(adminOnly());
  return {};
}

void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<MetricService> svc, RouteAccess access) {
  auto h = std::make_shared<handlers>(std::move(svc), std::move(access));
  // Turns a member function into a route callback. The callback holds a copy of h, so the handlers
  // object lives as long as a route that uses it.
  auto on = [h](void (handlers::*fn)(http::Context&)) { return [h, fn](http::Context& c) { ((*h).*fn)(c); }; };
  g.GET("/metrics", on(&handlers::ListMetrics));
  g.POST("/metrics", on(&handlers::CreateMetric));
  // Fixed segments before "/metrics/:id".
  g.POST("/metrics/query", on(&handlers::QueryMetric)).Blocking();
  g.GET("/metrics/catalog", on(&handlers::Catalog));
  g.GET("/metrics/entities", on(&handlers::ListEntities));
  g.POST("/metrics/entities", on(&handlers::CreateEntity));
  g.GET("/metrics/entities/:id", on(&handlers::GetEntity));
  g.POST("/metrics/entities/:id/dimensions", on(&handlers::CreateDimension));
  g.POST("/metrics/entities/:id/measures", on(&handlers::CreateMeasure));
  // The names after the colons are the ones the handlers pass to PathID, "id" and "measureId";
  // renaming one here means renaming it there.
  g.DELETE("/metrics/entities/:id/measures/:measureId", on(&handlers::DeleteMeasure));
  g.GET("/metrics/:id", on(&handlers::GetMetric));
  g.PUT("/metrics/:id", on(&handlers::UpdateMetric));
  g.DELETE("/metrics/:id", on(&handlers::DeleteMetric));
}

}  // namespace vantri::caldrin::metric
