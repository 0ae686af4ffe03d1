// Routes of the security service under "/security".
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/envelope/envelope.h"
#include "products/ostrel/ontology/fields.h"
#include "products/ostrel/security/service.h"

namespace vantri::ostrel::security {

namespace {

// Reads the numeric id from the path. On a bad id it has already sent the error reply, so a caller
// must return at once and not write a second one.
std::optional<uint64_t> columnID(http::Context& c) {
  auto id = text::ParseUint(c.Param("id"));
  if (!id) envelope::Fail(c, ierr::NewInvalidRequestError("敏感列 id 不合法"));
  return id;
}

}  // namespace

// Reading routes hang on the authed group and changing routes on the admin group, so who may call
// a route depends on the group it is added to. The lambdas capture svc rather than this, so they
// do not refer to the Handler object.
void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) {
  auto& read = authed.Group("/security");
  auto& write = admin.Group("/security");
  auto svc = svc_;

  read.GET("/sensitive-columns", [svc](http::Context& c) {
    auto rows = svc->ListSensitiveColumns(c);
    if (!rows) return envelope::Fail(c, rows.error());
    // Starts as an array, so that no records give [] and not null.
    Json list = Json::array();
    for (const auto& r : *rows) list.push_back(toSensitiveColumnResponse(r));
    envelope::Ok(c, Json{{"sensitive_columns", std::move(list)}});
  });
  read.GET("/sensitive-columns/:id", [svc](http::Context& c) {
    auto id = columnID(c);
    if (!id) return;
    auto rec = svc->GetSensitiveColumn(c, *id);
    rec ? envelope::Ok(c, toSensitiveColumnResponse(*rec)) : envelope::Fail(c, rec.error());
  });
  write.POST("/sensitive-columns", [svc](http::Context& c) {
    auto req = envelope::BindBody<sensitiveColumnRequest>(c);
    if (!req) return;
    model::SensitiveColumn rec;
    rec.Table = req->table_name;
    rec.ColumnName = req->column_name;
    rec.SensitivityType = req->sensitivity_type;
    rec.MaskingMethod = req->masking_method;
    // A missing description leaves the record's field at its default instead of storing an empty
    // text.
    if (!req->description.empty()) rec.Description = req->description;
    auto st = svc->CreateSensitiveColumn(c, rec);
    st ? envelope::Ok(c, toSensitiveColumnResponse(rec)) : envelope::Fail(c, st.error());
  });
  write.PUT("/sensitive-columns/:id", [svc](http::Context& c) {
    auto id = columnID(c);
    if (!id) return;
    auto req = envelope::BindBody<sensitiveColumnRequest>(c);
    if (!req) return;
    model::SensitiveColumn rec;
    rec.ID = *id;
    fields::Changes changed;
    // An empty field means "leave as it is", so a body with only masking_method puts that one
    // column name into changed. A consequence is that this route can replace a description but not
    // clear it.
    if (!req->table_name.empty()) changed.Set(rec.Table, req->table_name, "table_name");
    if (!req->column_name.empty()) changed.Set(rec.ColumnName, req->column_name, "column_name");
    if (!req->sensitivity_type.empty()) changed.Set(rec.SensitivityType, req->sensitivity_type, "sensitivity_type");
    if (!req->masking_method.empty()) changed.Set(rec.MaskingMethod, req->masking_method, "masking_method");
    if (!req->description.empty()) changed.Set(rec.Description, req->description, "description");
    // changed.columns tells the service which fields of rec carry a new value; the others hold
    // only defaults.
    auto st = svc->UpdateSensitiveColumn(c, rec, changed.columns);
    st ? envelope::Ok(c, toSensitiveColumnResponse(rec)) : envelope::Fail(c, st.error());
  });
  write.DELETE("/sensitive-columns/:id", [svc](http::Context& c) {
    auto id = columnID(c);
    if (!id) return;
    auto st = svc->DeleteSensitiveColumn(c, *id);
    st ? envelope::Ok(c, Json{{"deleted", true}, {"id", *id}}) : envelope::Fail(c, st.error());
  });

  // Reading the settings has no error path, unlike the update below, which may be refused and
  // otherwise replies with the settings the service returns.
  read.GET("/guardrails", [svc](http::Context& c) { envelope::Ok(c, ToJson(svc->GetGuardrails(c))); });
  write.PUT("/guardrails", [svc](http::Context& c) {
    auto req = envelope::BindBody<GuardrailUpdate>(c);
    if (!req) return;
    auto g = svc->UpdateGuardrails(c, *req);
    g ? envelope::Ok(c, ToJson(*g)) : envelope::Fail(c, g.error());
  });
  read.GET("/overview", [svc](http::Context& c) {
    auto o = svc->Overview(c);
    o ? envelope::Ok(c, std::move(*o)) : envelope::Fail(c, o.error());
  });
}

}  // namespace vantri::ostrel::security
