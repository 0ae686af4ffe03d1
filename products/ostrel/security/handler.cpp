// Routes of the security service under "/security".
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/ontology/respond.h"
#include "products/ostrel/security/service.h"

namespace vantri::ostrel::security {

using ontology::fail;
using ontology::ok;

namespace {

std::optional<uint64_t> columnID(http::Context& c) {
  auto id = ontology::parseID(c.Param("id"));
  if (!id) fail(c, ierr::NewInvalidRequestError("敏感列 id 不合法"));
  return id;
}

}  // namespace

void Handler::RegisterRoutes(http::RouterGroup& authed, http::RouterGroup& admin) {
  auto& read = authed.Group("/security");
  auto& write = admin.Group("/security");
  auto svc = svc_;

  read.GET("/sensitive-columns", [svc](http::Context& c) {
    auto rows = svc->ListSensitiveColumns(c);
    if (!rows) return fail(c, rows.error());
    Json list = Json::array();
    for (const auto& r : *rows) list.push_back(toSensitiveColumnResponse(r));
    ok(c, Json{{"sensitive_columns", std::move(list)}});
  });
  read.GET("/sensitive-columns/:id", [svc](http::Context& c) {
    auto id = columnID(c);
    if (!id) return;
    auto rec = svc->GetSensitiveColumn(c, *id);
    rec ? ok(c, toSensitiveColumnResponse(*rec)) : fail(c, rec.error());
  });
  write.POST("/sensitive-columns", [svc](http::Context& c) {
    auto req = ontology::bindBody<sensitiveColumnRequest>(c);
    if (!req) return;
    model::SensitiveColumn rec;
    rec.Table = req->table_name;
    rec.ColumnName = req->column_name;
    rec.SensitivityType = req->sensitivity_type;
    rec.MaskingMethod = req->masking_method;
    if (!req->description.empty()) rec.Description = req->description;
    auto st = svc->CreateSensitiveColumn(c, rec);
    st ? ok(c, toSensitiveColumnResponse(rec)) : fail(c, st.error());
  });
  write.PUT("/sensitive-columns/:id", [svc](http::Context& c) {
    auto id = columnID(c);
    if (!id) return;
    auto req = ontology::bindBody<sensitiveColumnRequest>(c);
    if (!req) return;
    auto rec = svc->GetSensitiveColumn(c, *id);
    if (!rec) return fail(c, rec.error());
    if (!req->table_name.empty()) rec->Table = req->table_name;
    if (!req->column_name.empty()) rec->ColumnName = req->column_name;
    if (!req->sensitivity_type.empty()) rec->SensitivityType = req->sensitivity_type;
    if (!req->masking_method.empty()) rec->MaskingMethod = req->masking_method;
    if (!req->description.empty()) rec->Description = req->description;
    auto st = svc->UpdateSensitiveColumn(c, *rec);
    st ? ok(c, toSensitiveColumnResponse(*rec)) : fail(c, st.error());
  });
  write.DELETE("/sensitive-columns/:id", [svc](http::Context& c) {
    auto id = columnID(c);
    if (!id) return;
    auto st = svc->DeleteSensitiveColumn(c, *id);
    st ? ok(c, Json{{"deleted", true}, {"id", *id}}) : fail(c, st.error());
  });

  read.GET("/guardrails", [svc](http::Context& c) { ok(c, ToJson(svc->GetGuardrails(c))); });
  write.PUT("/guardrails", [svc](http::Context& c) {
    auto req = ontology::bindBody<GuardrailUpdate>(c);
    if (!req) return;
    auto g = svc->UpdateGuardrails(c, *req);
    g ? ok(c, ToJson(*g)) : fail(c, g.error());
  });
  read.GET("/overview", [svc](http::Context& c) {
    auto o = svc->Overview(c);
    o ? ok(c, std::move(*o)) : fail(c, o.error());
  });
}

}  // namespace vantri::ostrel::security
