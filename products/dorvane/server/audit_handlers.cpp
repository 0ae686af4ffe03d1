// Reading the HTTP audit trail, and events of the platform's trail.
#include "platform/audit/audit_service.h"
#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/server/respond.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

namespace {

access::AuditFilter auditFilterFromQuery(const http::Context& c) {
  access::AuditFilter f;
  f.UserID = c.Query("user_id");
  f.Username = c.Query("username");
  f.Action = c.Query("action");
  f.Result = c.Query("result");
  f.ResourceType = c.Query("resource_type");
  f.ProjectID = text::ParseUint(c.Query("project_id")).value_or(0);
  std::tie(f.StartTime, f.EndTime) = parseTimeRange(c);
  return f;
}

}  // namespace

void Server::handleListAuditLogs(http::Context& c) {
  const auto [page, page_size] = parsePage(c);
  auto res = accessSvc->ListAuditLogs(c, auditFilterFromQuery(c), page, page_size);
  if (!res) return fail(c, res.error());
  Json items = Json::array();
  for (const auto& e : res->items) items.push_back(access::ToJson(e));
  okPage(c, std::move(items), res->total, page, page_size);
}

void Server::handleAuditSummary(http::Context& c) {
  auto res = accessSvc->AuditSummaryOf(c, auditFilterFromQuery(c));
  if (!res) return fail(c, res.error());
  ok(c, access::ToJson(*res));
}

void Server::recordAudit(http::Context& c, const std::string& event_type, const std::string& ref_id,
                         const std::string& result, const Json& details) {
  if (!auditService) return;
  (void)auditService->LogEventRef(c, currentUserID(c), event_type, "dorvane", ref_id.empty() ? "-" : ref_id,
                                  event_type, details, result);
}

}  // namespace vantri::dorvane::server
