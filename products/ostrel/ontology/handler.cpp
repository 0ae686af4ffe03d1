// Routes of the ontology under "/ontology".
#include <optional>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/ontology/fields.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/ontology/service.h"

namespace vantri::ostrel::ontology {

namespace {

// Turns the optional list into the JSON text held in Synonyms: an absent list gives null, an empty
// one [], and two words give ["a","b"]. The service's parseSynonyms reads null and [] alike as no
// synonyms, so both are left out of answers.
std::string synonymsText(const std::optional<std::vector<std::string>>& list) {
  return list ? json::Write(Json(*list)) : "null";
}

}  // namespace

// Body shared by creating and updating an object type. An absent text and an empty one look the
// same here, while the optional members keep absent apart from [] and 0, which the update route
// needs.
struct objectTypeRequest {
  std::string name{}, display_name{}, description{}, base_table{};
  std::optional<std::vector<std::string>> synonyms{};
  std::optional<uint64_t> data_source_id{};
};
// Reads the members in this order and stops at the first of a wrong type, so one error names one
// field. Whether the required fields are filled is left to the service.
Status FromJson(const Json& j, objectTypeRequest& r) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "name", r.name));
  VT_CHECK(fields::Text(j, "display_name", r.display_name));
  VT_CHECK(fields::Text(j, "description", r.description));
  VT_CHECK(fields::Text(j, "base_table", r.base_table));
  VT_CHECK(fields::Strings(j, "synonyms", r.synonyms));
  return fields::Uint(j, "data_source_id", r.data_source_id);
}

// Body shared by both property writes. The two flags are plain bools, so a body that leaves them
// out reads as false for each.
struct propertyRequest {
  std::optional<uint64_t> object_type_id{};
  std::string name{}, display_name{}, description{};
  bool is_measure = false, is_dimension = false;
  std::string aggregation_type{}, column_name{};
  std::optional<std::vector<std::string>> synonyms{};
  std::string data_type{};
};
Status FromJson(const Json& j, propertyRequest& r) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Uint(j, "object_type_id", r.object_type_id));
  VT_CHECK(fields::Text(j, "name", r.name));
  VT_CHECK(fields::Text(j, "display_name", r.display_name));
  VT_CHECK(fields::Text(j, "description", r.description));
  VT_CHECK(fields::Bool(j, "is_measure", r.is_measure));
  VT_CHECK(fields::Bool(j, "is_dimension", r.is_dimension));
  VT_CHECK(fields::Text(j, "aggregation_type", r.aggregation_type));
  VT_CHECK(fields::Text(j, "column_name", r.column_name));
  VT_CHECK(fields::Strings(j, "synonyms", r.synonyms));
  return fields::Text(j, "data_type", r.data_type);
}

// Either end id may be absent: creation turns that into 0, which the service refuses, while an
// update then leaves the stored end alone.
struct linkTypeRequest {
  std::string name{};
  std::optional<uint64_t> source_object_type_id{}, target_object_type_id{};
  std::string cardinality{}, join_condition{}, description{};
};
Status FromJson(const Json& j, linkTypeRequest& r) {
  VT_CHECK(fields::Object(j));
  VT_CHECK(fields::Text(j, "name", r.name));
  VT_CHECK(fields::Uint(j, "source_object_type_id", r.source_object_type_id));
  VT_CHECK(fields::Uint(j, "target_object_type_id", r.target_object_type_id));
  VT_CHECK(fields::Text(j, "cardinality", r.cardinality));
  VT_CHECK(fields::Text(j, "join_condition", r.join_condition));
  return fields::Text(j, "description", r.description);
}

namespace {

// Reads the :id part of the path. On failure the answer has already been written when it returns,
// so a caller must return at once and send nothing more.
std::optional<uint64_t> pathID(http::Context& c, const char* message) {
  auto id = text::ParseUint(c.Param("id"));
  if (!id) envelope::Fail(c, ierr::NewInvalidRequestError(message));
  return id;
}

// Maps empty text to no value, so that an empty description and an absent one end up the same in
// the record.
std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) {
  // Reads hang on the authed group and changes on the admin group under the same prefix, so a
  // route's access follows from which of the two it is registered on.
  auto& read = authed.Group("/ontology");
  auto& write = admin.Group("/ontology");
  // The lambdas capture this local copy and not the Handler itself, so they do not depend on the
  // Handler staying alive after registration.
  auto svc = svc_;
  // Constants read only by value need no capture, which is why the lambdas can name these; binding
  // one to a reference inside a lambda would require capturing it.
  constexpr const char* kObjectID = "对象类型 id 不合法";
  constexpr const char* kPropertyID = "属性 id 不合法";
  constexpr const char* kLinkID = "链接 id 不合法";

  read.GET("/objects", [svc](http::Context& c) {
    auto rows = svc->ListObjectTypes(c);
    if (!rows) return envelope::Fail(c, rows.error());
    Json list = Json::array();
    for (const auto& r : *rows) list.push_back(toObjectTypeResponse(r));
    envelope::Ok(c, Json{{"objects", std::move(list)}});
  });
  read.GET("/objects/:id", [svc](http::Context& c) {
    auto id = pathID(c, kObjectID);
    if (!id) return;
    auto r = svc->GetObjectType(c, *id);
    r ? envelope::Ok(c, toObjectTypeResponse(*r)) : envelope::Fail(c, r.error());
  });
  read.GET("/properties", [svc](http::Context& c) {
    // A filter that does not parse becomes 0, which the service takes as no filter:
    // object_type_id=7 lists the properties of object 7, object_type_id=abc lists those of all
    // objects.
    auto rows = svc->ListProperties(c, text::ParseUint(c.Query("object_type_id")).value_or(0));
    if (!rows) return envelope::Fail(c, rows.error());
    Json list = Json::array();
    for (const auto& r : *rows) list.push_back(toPropertyResponse(r));
    envelope::Ok(c, Json{{"properties", std::move(list)}});
  });
  read.GET("/properties/:id", [svc](http::Context& c) {
    auto id = pathID(c, kPropertyID);
    if (!id) return;
    auto r = svc->GetProperty(c, *id);
    r ? envelope::Ok(c, toPropertyResponse(*r)) : envelope::Fail(c, r.error());
  });
  read.GET("/links", [svc](http::Context& c) {
    auto rows = svc->ListLinkTypes(c);
    if (!rows) return envelope::Fail(c, rows.error());
    Json list = Json::array();
    for (const auto& r : *rows) list.push_back(toLinkTypeResponse(r));
    envelope::Ok(c, Json{{"links", std::move(list)}});
  });
  read.GET("/links/:id", [svc](http::Context& c) {
    auto id = pathID(c, kLinkID);
    if (!id) return;
    auto r = svc->GetLinkType(c, *id);
    r ? envelope::Ok(c, toLinkTypeResponse(*r)) : envelope::Fail(c, r.error());
  });
  read.GET("/graph", [svc](http::Context& c) {
    auto g = svc->Graph(c);
    g ? envelope::Ok(c, ToJson(*g)) : envelope::Fail(c, g.error());
  });

  write.POST("/objects", [svc](http::Context& c) {
    auto req = envelope::BindBody<objectTypeRequest>(c);
    if (!req) return;
    model::OntologyObjectType r;
    r.Name = req->name;
    r.DisplayName = req->display_name;
    r.BaseTable = req->base_table;
    r.Synonyms = synonymsText(req->synonyms);
    r.Description = nonEmpty(req->description);
    // 0 stands for no data source, so both 0 and an absent member leave the field unset.
    if (req->data_source_id && *req->data_source_id != 0) r.DataSourceID = static_cast<int64_t>(*req->data_source_id);
    // The service changes r in place, trimming names and filling defaults, so the answer has to be
    // built from r after this call and not from req.
    auto st = svc->CreateObjectType(c, r);
    st ? envelope::Ok(c, toObjectTypeResponse(r)) : envelope::Fail(c, st.error());
  });
  // Partial update: r starts blank and carries the id plus the fields sent, and changed.columns
  // limits what is written. With {"name":"a"} the columns are name and description. The id is read
  // first, so a bad one is answered before the body is looked at.
  write.PUT("/objects/:id", [svc](http::Context& c) {
    auto id = pathID(c, kObjectID);
    if (!id) return;
    auto req = envelope::BindBody<objectTypeRequest>(c);
    if (!req) return;
    model::OntologyObjectType r;
    r.ID = *id;
    fields::Changes changed;
    if (!req->name.empty()) changed.Set(r.Name, req->name, "name");
    if (!req->display_name.empty()) changed.Set(r.DisplayName, req->display_name, "display_name");
    if (!req->base_table.empty()) changed.Set(r.BaseTable, req->base_table, "base_table");
    // Set on every update, unlike the fields around it: a body without a description clears the
    // stored one, so a client that wants to keep it must send it back.
    changed.Set(r.Description, nonEmpty(req->description), "description");
    if (req->synonyms) changed.Set(r.Synonyms, synonymsText(req->synonyms), "synonyms");
    // Three cases: absent keeps the stored source, 0 clears it, and another number such as 5
    // replaces it. The last arm is spelled as an optional because nullopt needs a type to convert
    // to.
    if (req->data_source_id) {
      changed.Set(r.DataSourceID,
          *req->data_source_id == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(*req->data_source_id)),
          "data_source_id");
    }
    // On success r holds the whole row read back, so the answer also shows the fields the body did
    // not send.
    auto st = svc->UpdateObjectType(c, r, changed.columns);
    st ? envelope::Ok(c, toObjectTypeResponse(r)) : envelope::Fail(c, st.error());
  });
  write.DELETE("/objects/:id", [svc](http::Context& c) {
    auto id = pathID(c, kObjectID);
    if (!id) return;
    auto st = svc->DeleteObjectType(c, *id);
    st ? envelope::Ok(c, Json{{"deleted", true}, {"id", *id}}) : envelope::Fail(c, st.error());
  });

  write.POST("/properties", [svc](http::Context& c) {
    auto req = envelope::BindBody<propertyRequest>(c);
    if (!req) return;
    model::OntologyProperty r;
    r.ObjectTypeID = req->object_type_id.value_or(0);
    r.Name = req->name;
    r.DisplayName = req->display_name;
    r.IsMeasure = req->is_measure;
    r.IsDimension = req->is_dimension;
    r.AggregationType = req->aggregation_type;
    r.ColumnName = req->column_name;
    r.DataType = req->data_type;
    r.Synonyms = synonymsText(req->synonyms);
    r.Description = nonEmpty(req->description);
    auto st = svc->CreateProperty(c, r);
    st ? envelope::Ok(c, toPropertyResponse(r)) : envelope::Fail(c, st.error());
  });
  write.PUT("/properties/:id", [svc](http::Context& c) {
    auto id = pathID(c, kPropertyID);
    if (!id) return;
    auto req = envelope::BindBody<propertyRequest>(c);
    if (!req) return;
    model::OntologyProperty r;
    r.ID = *id;
    fields::Changes changed;
    // Only a present, non-zero id passes the test, so the dereference has a value; 0 or absent
    // keeps the owner.
    if (req->object_type_id.value_or(0) != 0) changed.Set(r.ObjectTypeID, *req->object_type_id, "object_type_id");
    if (!req->name.empty()) changed.Set(r.Name, req->name, "name");
    if (!req->display_name.empty()) changed.Set(r.DisplayName, req->display_name, "display_name");
    if (!req->column_name.empty()) changed.Set(r.ColumnName, req->column_name, "column_name");
    if (!req->aggregation_type.empty()) changed.Set(r.AggregationType, req->aggregation_type, "aggregation_type");
    if (!req->data_type.empty()) changed.Set(r.DataType, req->data_type, "data_type");
    // Both flags are written on every update, so a body that only renames a measure and omits
    // is_measure stores false.
    changed.Set(r.IsMeasure, req->is_measure, "is_measure");
    changed.Set(r.IsDimension, req->is_dimension, "is_dimension");
    if (req->synonyms) changed.Set(r.Synonyms, synonymsText(req->synonyms), "synonyms");
    changed.Set(r.Description, nonEmpty(req->description), "description");
    auto st = svc->UpdateProperty(c, r, changed.columns);
    st ? envelope::Ok(c, toPropertyResponse(r)) : envelope::Fail(c, st.error());
  });
  write.DELETE("/properties/:id", [svc](http::Context& c) {
    auto id = pathID(c, kPropertyID);
    if (!id) return;
    auto st = svc->DeleteProperty(c, *id);
    st ? envelope::Ok(c, Json{{"deleted", true}, {"id", *id}}) : envelope::Fail(c, st.error());
  });

  write.POST("/links", [svc](http::Context& c) {
    auto req = envelope::BindBody<linkTypeRequest>(c);
    if (!req) return;
    model::OntologyLinkType r;
    r.Name = req->name;
    r.SourceObjectTypeID = req->source_object_type_id.value_or(0);
    r.TargetObjectTypeID = req->target_object_type_id.value_or(0);
    r.Cardinality = req->cardinality;
    r.JoinCondition = req->join_condition;
    r.Description = nonEmpty(req->description);
    auto st = svc->CreateLinkType(c, r);
    st ? envelope::Ok(c, toLinkTypeResponse(r)) : envelope::Fail(c, st.error());
  });
  write.PUT("/links/:id", [svc](http::Context& c) {
    auto id = pathID(c, kLinkID);
    if (!id) return;
    auto req = envelope::BindBody<linkTypeRequest>(c);
    if (!req) return;
    model::OntologyLinkType r;
    r.ID = *id;
    fields::Changes changed;
    if (!req->name.empty()) changed.Set(r.Name, req->name, "name");
    if (!req->cardinality.empty()) changed.Set(r.Cardinality, req->cardinality, "cardinality");
    if (!req->join_condition.empty()) changed.Set(r.JoinCondition, req->join_condition, "join_condition");
    // An end can be moved but not cleared: 0 is treated like an absent member, and each end is
    // decided on its own.
    if (req->source_object_type_id.value_or(0) != 0)
      changed.Set(r.SourceObjectTypeID, *req->source_object_type_id, "source_object_type_id");
    if (req->target_object_type_id.value_or(0) != 0)
      changed.Set(r.TargetObjectTypeID, *req->target_object_type_id, "target_object_type_id");
    changed.Set(r.Description, nonEmpty(req->description), "description");
    auto st = svc->UpdateLinkType(c, r, changed.columns);
    st ? envelope::Ok(c, toLinkTypeResponse(r)) : envelope::Fail(c, st.error());
  });
  write.DELETE("/links/:id", [svc](http::Context& c) {
    auto id = pathID(c, kLinkID);
    if (!id) return;
    auto st = svc->DeleteLinkType(c, *id);
    st ? envelope::Ok(c, Json{{"deleted", true}, {"id", *id}}) : envelope::Fail(c, st.error());
  });
}

}  // namespace vantri::ostrel::ontology
