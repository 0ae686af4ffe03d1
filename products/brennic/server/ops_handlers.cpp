// The operations routes: health, backups and the backup schedule.
#include "platform/http/context.h"
#include "products/brennic/ops/ops.h"
#include "products/brennic/server/metrics.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

// Runs the checks on each call, derives one overall state from the records, and answers both.
void Server::handleOpsHealth(http::Context& c) {
  auto records = opsSvc->CheckHealth(c);
  const std::string overall = ops::OverallStatus(records);
  // Metrics may be absent. The stored state is what later scrapes report, so the gauge is as old
  // as the last call of this route.
  if (metrics) metrics->SetHealthStatus(overall);
  Json components = Json::array();
  for (const auto& r : records) components.push_back(ops::ToJson(r));
  okData(c, Json{{"overall", overall},
                 {"components", components},
                 {"generated_at", text::FormatRFC3339Fixed(text::Now(), 0)}});
}

void Server::handleOpsBackups(http::Context& c) {
  // Without a limit in the query, 50 is passed on.
  auto list = opsSvc->ListBackups(c, parseQueryInt(c, "limit", 50));
  if (!list) return errorResponse(c, list.error());
  Json out = Json::array();
  for (const auto& r : *list) out.push_back(ops::ToJson(r));
  okData(c, out);
}

void Server::handleOpsRunBackup(http::Context& c) {
  // Gives a record and an error side by side, unlike the other service calls here, so the error
  // has to be tested before the record is used.
  auto [record, err] = opsSvc->RunBackup(c, c.Query("target"));
  if (err) return errorResponse(c, err);
  okData(c, ops::ToJson(record), 201);
}

void Server::handleOpsGetBackup(http::Context& c) {
  // A malformed id is answered before the service is asked.
  auto id = parseUintID(c);
  if (!id) return errorResponse(c, id.error());
  auto r = opsSvc->GetBackup(c, *id);
  if (!r) return errorResponse(c, r.error());
  okData(c, ops::ToJson(*r));
}

void Server::handleOpsSchedule(http::Context& c) {
  auto s = opsSvc->GetBackupSchedule(c);
  if (!s) return errorResponse(c, s.error());
  okData(c, ops::ToJson(*s));
}

void Server::handleOpsUpdateSchedule(http::Context& c) {
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto spec = textMember(*body, "spec");
  if (!spec) return errorResponse(c, spec.error());
  // A body without "enabled", or with null there, passes true: sending only a spec asks for an
  // active schedule.
  bool enabled = true;
  if (auto it = body->find("enabled"); it != body->end() && !it->is_null()) {
    // Only a JSON boolean is taken; "false" in quotes or 0 is refused and not converted, and the
    // schedule is left as it was.
    if (!it->is_boolean())
      return errorResponse(c, ierr::New(ierr::ErrInvalidRequest, "invalid JSON body: cannot unmarshal into enabled"));
    enabled = it->get<bool>();
  }
  auto s = opsSvc->UpdateBackupSchedule(c, *spec, enabled);
  if (!s) return errorResponse(c, s.error());
  okData(c, ops::ToJson(*s));
}

}  // namespace vantri::brennic::server
