// The server and the reports: their collaborators over the chart service,
// the program's object queries, the metrics layer, the mailer, the lineage
// graph, the audit service and the scheduler; the saved schedules at start
// and the "/reports" routes.
#pragma once

#include <memory>

#include "platform/audit/audit_service.h"
#include "platform/config/config.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/router.h"
#include "platform/log/log.h"
#include "platform/scheduler/scheduler.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/metric/service.h"
#include "products/caldrin/ontology/service.h"
#include "products/caldrin/report/report.h"
#include "products/caldrin/semantic/service.h"
#include "products/caldrin/server/connector_lookup.h"

namespace vantri::caldrin::server {

// Aggregate blocks: the object type through `types` (NOT_FOUND "报表 OOL
// 引用的对象类型不存在" for none), the statement translated by the program's
// object query service for the user (its read check and row- and
// column-level security) and run on a fresh connector of the type's data
// source. No pending edits are laid over the rows.
std::shared_ptr<report::OOLExecutor> ReportOOLExecutor(std::shared_ptr<semantic::SemanticQueryService> objects,
                                                       std::shared_ptr<ontology::OntologyService> types,
                                                       ConnectorLookup conn_for);

// The report service: chart blocks from `charts`, metric blocks from
// `metrics`, e-mail over the mailer of the configuration's email section
// (none unless it is enabled with server, user name and password: every
// send then fails EMAIL_SEND_FAILED), lineage, audit and the scheduler; no
// Feishu sender. Changes to "system" reports need the caller's role "admin".
std::shared_ptr<report::Service> BuildReports(db::Database db, const config::Config& cfg,
                                              std::shared_ptr<dashboard::DashboardService> charts,
                                              std::shared_ptr<report::OOLExecutor> ool,
                                              std::shared_ptr<metric::MetricService> metrics,
                                              std::shared_ptr<lineage::LineageService> lineage_svc,
                                              std::shared_ptr<audit::AuditService> audit_svc,
                                              std::shared_ptr<scheduler::Scheduler> sched, const log::Logger& logger);

// Before the scheduler starts: every saved schedule registered again.
void ScheduleReports(const ctx::Context& bg, report::Service& svc);

void RegisterReportWiring(http::RouterGroup& authed, std::shared_ptr<report::Service> svc);

}  // namespace vantri::caldrin::server
