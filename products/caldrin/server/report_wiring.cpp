/*
 * Adapts the program's services to the interfaces that the report service asks for data, access
 * checks, lineage and audit, and builds that service from them. Aggregate blocks go from object
 * type to connector to translated SQL, while chart and metric blocks are copied from the result of
 * their own service into the report's structures. Each read carries the id of the user the report
 * is run for, so rights follow that user. The adapters keep shared pointers to their services and
 * no state between calls. BuildReports takes the finished aggregate executor as an argument, so
 * ReportOOLExecutor is called before it.
 */
#include "products/caldrin/server/report_wiring.h"

#include "platform/auth/user_state.h"
#include "platform/ierr/ierr.h"
#include "platform/mailer/mailer.h"
#include "platform/repository/user_repository.h"
#include "products/caldrin/semantic/runner.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {
namespace {

class reportOOLExecutor final : public report::OOLExecutor {
 public:
  reportOOLExecutor(std::shared_ptr<semantic::SemanticQueryService> objects,
                    std::shared_ptr<ontology::OntologyService> types, ConnectorLookup conn_for)
      : objects_(std::move(objects)), types_(std::move(types)), conn_for_(std::move(conn_for)) {}

  // The steps depend on each other: the object type names the data source, the data source gives
  // the connector, and the connector's dialect is needed to translate the query. Because the type
  // is looked up first, a user without read permission still gets NOT_FOUND for a type that does
  // not exist.
  Result<domain::QueryResult> ExecuteOOL(const ctx::Context& c, const semantic::OOLQuery& q,
                                         const std::string& user_id) override {
    auto detail = types_->GetObjectType(c, q.ObjectTypeID);
    auto missing = [] { return Fail(ierr::New(ierr::ErrNotFound, "报表 OOL 引用的对象类型不存在")); };
    if (!detail) {
      // Only a NOT_FOUND that is itself the returned error becomes the report's own message. One
      // found inside another error, and every other code, is passed on unchanged, so a failing
      // database is not shown as a missing type.
      auto q_err = ierr::AsQuendel(detail.error());
      if (q_err && q_err == detail.error() && q_err->Code == "NOT_FOUND") return missing();
      return Fail(detail.error());
    }
    // A lookup can also succeed without an object type; this has to be caught before DataSourceID
    // is read through it.
    if (!detail->object_type) return missing();
    VT_TRY(connector::ConnectorPtr conn, conn_for_(c, detail->object_type->DataSourceID));
    semantic::ConnectorQueryRunner runner(std::move(conn));
    // The user goes in with IsAdmin false, even when an administrator runs the report, so the
    // translation sees an ordinary user.
    VT_TRY(auto t, objects_->TranslateOOL(c, q, runner.Dialect(), semantic::Caller{user_id, false, false}));
    return runner.RunQuery(c, t.SQL, t.Args);
  }

 private:
  std::shared_ptr<semantic::SemanticQueryService> objects_;
  std::shared_ptr<ontology::OntologyService> types_;
  ConnectorLookup conn_for_;
};

class chartBlocks final : public report::ChartDataProvider {
 public:
  chartBlocks(std::shared_ptr<dashboard::DashboardService> s, db::Database db) : s_(std::move(s)), db_(std::move(db)) {}
  // The rule of the chart data route, for the runner: the request's caller
  // with its roles, or (a schedule) the stored user's roles.
  Status RequireChartAccess(const ctx::Context& c, uint64_t chart_id, const std::string& user_id) override {
    std::vector<std::string> roles;
    // The ids must match: when someone else is signed in on the request, that caller's roles are
    // not lent to the user the chart is read for, whose stored roles are loaded instead.
    if (const auth::Caller* caller = currentCaller(c); caller && caller->UserID == user_id) {
      roles = dashboardRoles(c);
    } else {
      VT_TRY(auto user, repository::NewUserRepository(db_)->GetWithRoles(c, user_id));
      // An unknown user leaves the list empty, and the chart service still decides, with the user
      // id and no roles.
      if (user)
        for (const auto& r : user->Roles) roles.push_back(r.RoleName);
    }
    return s_->RequireChartAccess(c, chart_id, user_id, roles);
  }
  Result<report::ChartData> GetChartData(const ctx::Context& c, uint64_t chart_id, const std::string& user_id) override {
    VT_TRY(auto d, s_->GetChartData(c, chart_id, {.UserID = user_id}));
    report::ChartData out;
    out.Data.Columns = std::move(d.Columns);
    // With no rows the field keeps its default state instead of taking over the empty value of the
    // chart service.
    if (!d.Rows.empty()) out.Data.Rows = std::move(d.Rows);
    // One of the two is enough: an empty name with type "bar" still yields a reference, and only
    // when both are empty does Chart stay unset.
    if (!d.Chart.Name.empty() || !d.Chart.ChartType.empty()) out.Chart = report::ChartRef{d.Chart.Name, d.Chart.ChartType};
    return out;
  }

 private:
  std::shared_ptr<dashboard::DashboardService> s_;
  // Needed only for the stored roles of a user who is not the request's caller.
  db::Database db_;
};

class metricBlocks final : public report::MetricProvider {
 public:
  explicit metricBlocks(std::shared_ptr<metric::MetricService> s) : s_(std::move(s)) {}
  Result<report::MetricData> QueryMetric(const ctx::Context& c, const std::string& name,
                                         const std::string& user_id) override {
    VT_TRY(auto r, s_->QueryMetric(c, {.Name = name, .UserID = user_id}));
    report::MetricData out;
    out.Data.Columns = std::move(r.Columns);
    // Rows are handed over even when empty, unlike in chartBlocks.
    out.Data.Rows = std::move(r.Rows);
    out.DisplayName = r.Metric.DisplayName;
    return out;
  }

 private:
  std::shared_ptr<metric::MetricService> s_;
};

class reportLineage final : public report::LineageRecorder {
 public:
  explicit reportLineage(std::shared_ptr<lineage::LineageService> s) : s_(std::move(s)) {}
  Status RecordMetricToReport(const ctx::Context& c, const std::string& metric, const std::string& report) override {
    return s_->RecordMetricToReport(c, metric, report);
  }

 private:
  std::shared_ptr<lineage::LineageService> s_;
};

class reportAudit final : public report::Auditor {
 public:
  explicit reportAudit(std::shared_ptr<audit::AuditService> a) : a_(std::move(a)) {}
  Status LogEventRef(const ctx::Context& c, const std::string& user_id, const std::string& event_type,
                     const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                     const Json& details, const std::string& result) override {
    return a_->LogEventRef(c, user_id, event_type, ref_type, ref_id, step_type, details, result);
  }

 private:
  std::shared_ptr<audit::AuditService> a_;
};

std::shared_ptr<mailer::Mailer> configuredMailer(const config::Config& cfg, const log::Logger& logger) {
  // The section is copied whether or not e-mail is enabled; the Enabled flag goes along and
  // mailer::New acts on it.
  mailer::Config mail{.Enabled = cfg.Email.Enabled,
                      .Server = cfg.Email.Server,
                      .Port = cfg.Email.Port,
                      .Username = cfg.Email.Username,
                      .Password = cfg.Email.Password,
                      .From = cfg.Email.From,
                      .FromName = cfg.Email.FromName,
                      .StartTLS = cfg.Email.StartTLS,
                      .SSL = cfg.Email.SSL};
  return mailer::New(&mail, logger);
}

}  // namespace

std::shared_ptr<report::OOLExecutor> ReportOOLExecutor(std::shared_ptr<semantic::SemanticQueryService> objects,
                                                       std::shared_ptr<ontology::OntologyService> types,
                                                       ConnectorLookup conn_for) {
  return std::make_shared<reportOOLExecutor>(std::move(objects), std::move(types), std::move(conn_for));
}

std::shared_ptr<report::Service> BuildReports(db::Database db, const config::Config& cfg,
                                              std::shared_ptr<dashboard::DashboardService> charts,
                                              std::shared_ptr<report::OOLExecutor> ool,
                                              std::shared_ptr<metric::MetricService> metrics,
                                              std::shared_ptr<lineage::LineageService> lineage_svc,
                                              std::shared_ptr<audit::AuditService> audit_svc,
                                              std::shared_ptr<scheduler::Scheduler> sched, const log::Logger& logger) {
  // Built in a statement of its own, with a copy of db, because the next statement moves db away.
  // Inside that argument list the order of evaluation is not fixed, and the adapter could receive
  // a handle already moved from. Without a chart service the provider is null, as it is for
  // metrics below.
  auto chart_blocks = charts ? std::make_shared<chartBlocks>(std::move(charts), db) : nullptr;
  auto svc = report::NewReportService(
      std::move(db), std::move(chart_blocks), std::move(ool),
      metrics ? std::make_shared<metricBlocks>(std::move(metrics)) : nullptr,
      std::make_shared<report::MailerAdapter>(configuredMailer(cfg, logger)), std::move(sched), logger);
  // The adapters call through their pointer unchecked, so a null service must not be wrapped; the
  // setter is skipped instead.
  if (lineage_svc) svc->SetLineage(std::make_shared<reportLineage>(std::move(lineage_svc)));
  if (audit_svc) svc->SetAudit(std::make_shared<reportAudit>(std::move(audit_svc)));
  // Evaluated with the context of each call. A context without a caller, such as that of a
  // scheduled run, does not count as an administrator.
  svc->WithAdminCheck([](const ctx::Context& c) {
    const auth::Caller* caller = currentCaller(c);
    return caller && caller->Admin;
  });
  return svc;
}

void ScheduleReports(const ctx::Context& bg, report::Service& svc) { svc.RegisterScheduled(bg); }

void RegisterReportWiring(http::RouterGroup& authed, std::shared_ptr<report::Service> svc) {
  report::RegisterRoutes(authed, std::move(svc));
}

}  // namespace vantri::caldrin::server
