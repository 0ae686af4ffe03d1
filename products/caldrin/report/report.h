// Reports: saved, owned sequences of blocks (free text, or a table of data
// taken from a chart, an object aggregate query or a metric), run into
// Markdown and HTML snapshots, delivered by e-mail, in-app notice or the
// chat channel, and run on a cron schedule.
//
//   auto reports = report::NewReportService(db, charts, ool, metrics, mail, sched, logger);
//   reports->SetLineage(lineage);
//   reports->SetAudit(audit);
//   reports->WithAdminCheck(is_admin);
//   reports->RegisterScheduled(ctx::Background());   // the saved schedules, at start
//   report::RegisterRoutes(authed, reports);         // "/reports", "/report-runs"
//
// Who may do what: a report is read, run and delivered by its owner; a
// report owned by "system" by every signed-in user, but changed or deleted
// only by an administrator (403 AUTHZ_ERROR "需要 admin 权限"). Anyone else
// is answered as if the report did not exist (404 "报表不存在: <id>").
//
// Whose data: a run's blocks are fetched as the user who starts it (the
// owner, or the caller of a "system" report); a schedule fetches as the
// owner, and a "system" report's schedule under nobody (its data blocks are
// refused, 401 AUTH_ERROR in their notes). A run remembers whom it ran as:
// the runs of a "system" report are shown to the user they ran as and to
// administrators (and those run under nobody to everyone).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/domain/query.h"
#include "platform/http/router.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/caldrin/rawjson/rawjson.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::scheduler {
class Scheduler;
}
namespace vantri::mailer {
class Sender;
}

namespace vantri::caldrin::report {

// The JSON-valued columns hold one document as its text.
using JSON = rawjson::JSON;

// Table cr_reports.
struct Report {
  std::string ID{};
  // The scheduler job is "report:" followed by it.
  std::string RID{};
  std::string Name{};
  std::string Description{};
  JSON Blocks{};
  std::string Schedule{};
  JSON Channels{};
  JSON Recipients{};
  bool Enabled = true;
  std::string Owner{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table cr_report_runs. RunBy (not answered) is the user whose access rules
// fetched the blocks, empty when none did.
struct ReportRun {
  std::string ID{};
  std::string ReportID{};
  std::string Status{};
  JSON Snapshot{};
  std::string Error{};
  Time CreatedAt{};
  std::optional<Time> FinishedAt{};
  std::string RunBy{};
};

// Table cr_notifications: what the "internal" channel leaves for in-app
// readers.
struct ReportNotification {
  std::string ID{};
  std::string ReportID{};
  std::string RunID{};
  std::string Title{};
  std::string Body{};
  std::string Recipients{};
  std::string Channel{};
  Time CreatedAt{};
};

const db::Table<Report>& DescribeTable(const Report*);
const db::Table<ReportRun>& DescribeTable(const ReportRun*);
const db::Table<ReportNotification>& DescribeTable(const ReportNotification*);
Json ToJson(const Report& r);
Json ToJson(const ReportRun& r);

// Creates or migrates cr_reports, cr_report_runs and cr_notifications.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

// One block of a report. The object query's UserID is never read nor
// stored: the user a run fetches as decides.
struct ReportBlock {
  std::string Type{};
  std::string Title{};
  std::optional<uint64_t> RefDashboardID{};
  std::optional<uint64_t> RefChartID{};
  std::string MetricName{};
  std::optional<semantic::OOLQuery> ObjectQuery{};
  std::string Content{};
};
// Empty keys left out.
Json ToJson(const ReportBlock& b);
// INVALID_REQUEST "invalid JSON body: ..." for a value of the wrong shape.
Result<ReportBlock> ReportBlockFromJson(const Json& j);
Result<std::vector<ReportBlock>> ReportBlocksFromJson(const Json& j);

struct CreateReportRequest {
  std::string Name{};
  std::string Description{};
  std::vector<ReportBlock> Blocks{};
  std::string Schedule{};
  // Absent: stored as null.
  std::optional<std::vector<std::string>> Channels{};
  std::optional<std::vector<std::string>> Recipients{};
  std::optional<bool> Enabled{};
  // The create route sets the caller; blank becomes "system".
  std::string Owner{};
};
Result<CreateReportRequest> CreateReportRequestFromJson(const Json& j);

// Absent fields leave the stored value as it is.
struct UpdateReportRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::vector<ReportBlock>> Blocks{};
  std::optional<std::string> Schedule{};
  std::optional<std::vector<std::string>> Channels{};
  std::optional<std::vector<std::string>> Recipients{};
  std::optional<bool> Enabled{};
};
Result<UpdateReportRequest> UpdateReportRequestFromJson(const Json& j);

// ---- snapshots

struct BlockResult {
  std::string Title{};
  std::string Type{};
  std::string Content{};
  std::vector<std::string> Columns{};
  std::vector<std::vector<Json>> Rows{};
  std::string Note{};
};

// One channel of a delivery: "delivered", "failed", "degraded" or "skipped".
struct DispatchItem {
  std::string Channel{};
  std::string Status{};
  std::string Note{};
};
Json ToJson(const DispatchItem& d);

struct Snapshot {
  std::string Markdown{};
  std::string HTML{};
  std::vector<BlockResult> Blocks{};
  std::string Note{};
  std::vector<DispatchItem> Dispatch{};
};
Json ToJson(const BlockResult& b);
Json ToJson(const Snapshot& s);
// An empty snapshot for an absent run, an empty or undecodable snapshot.
Snapshot ParseSnapshot(const ReportRun* run);

// The Markdown and the HTML rendering of the blocks.
std::string renderMarkdown(const Snapshot& s);
std::string renderHTML(const Snapshot& s);
// The text of one cell: empty for null, a text as it is, anything else in
// its default form (shortest numbers, 1e+06 from a million up).
std::string cellText(const Json& v);

// ---- collaborators, one operation each

struct ChartRef {
  std::string Name{};
  std::string ChartType{};
};
struct ChartData {
  domain::QueryResult Data{};
  // Absent when the answer names no chart.
  std::optional<ChartRef> Chart{};
};
class ChartDataProvider {
 public:
  virtual ~ChartDataProvider() = default;
  // Whether user_id may read the chart's data, by the rule of the chart
  // data route; the refusal (the chart's NOT_FOUND) otherwise.
  virtual Status RequireChartAccess(const ctx::Context& c, uint64_t chart_id, const std::string& user_id) = 0;
  // The chart's data with no filters and no limit, read as user_id.
  virtual Result<ChartData> GetChartData(const ctx::Context& c, uint64_t chart_id, const std::string& user_id) = 0;
};

class OOLExecutor {
 public:
  virtual ~OOLExecutor() = default;
  virtual Result<domain::QueryResult> ExecuteOOL(const ctx::Context& c, const semantic::OOLQuery& q,
                                                 const std::string& user_id) = 0;
};

struct MetricData {
  domain::QueryResult Data{};
  std::string DisplayName{};
};
class MetricProvider {
 public:
  virtual ~MetricProvider() = default;
  // The metric with no dimensions, filters, time range or paging.
  virtual Result<MetricData> QueryMetric(const ctx::Context& c, const std::string& name,
                                         const std::string& user_id) = 0;
};

class MailSender {
 public:
  virtual ~MailSender() = default;
  virtual Status SendEmail(const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                           const std::string& body) = 0;
};

class FeishuSender {
 public:
  virtual ~FeishuSender() = default;
  virtual Status SendFeishu(const ctx::Context& c, const std::string& title, const std::string& body,
                            const std::vector<std::string>& recipients) = 0;
};

class LineageRecorder {
 public:
  virtual ~LineageRecorder() = default;
  virtual Status RecordMetricToReport(const ctx::Context& c, const std::string& metric_name,
                                      const std::string& report_name) = 0;
};

class Auditor {
 public:
  virtual ~Auditor() = default;
  virtual Status LogEventRef(const ctx::Context& c, const std::string& user_id, const std::string& event_type,
                             const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                             const Json& details, const std::string& result) = 0;
};

// The platform mailer as MailSender; without one every send fails with
// EMAIL_SEND_FAILED "邮件服务未配置（platform/mailer 未启用）".
class MailerAdapter final : public MailSender {
 public:
  explicit MailerAdapter(std::shared_ptr<const mailer::Sender> m) : m_(std::move(m)) {}
  Status SendEmail(const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                   const std::string& body) override;

 private:
  std::shared_ptr<const mailer::Sender> m_;
};

// Whether the caller of the context is an administrator.
using AdminCheck = std::function<bool(const ctx::Context& c)>;

inline constexpr const char* kSystemOwner = "system";
inline constexpr const char* kJobPrefix = "report:";

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Any collaborator may be null; the operation that needs it says what
  // happens then.
  Service(db::Database db, std::shared_ptr<ChartDataProvider> charts, std::shared_ptr<OOLExecutor> ool,
          std::shared_ptr<MetricProvider> metrics, std::shared_ptr<MailSender> mail,
          std::shared_ptr<scheduler::Scheduler> sched, log::Logger logger);

  // Before first use.
  void SetFeishu(std::shared_ptr<FeishuSender> f) { feishu_ = std::move(f); }
  void SetLineage(std::shared_ptr<LineageRecorder> l) { lineage_ = std::move(l); }
  void SetAudit(std::shared_ptr<Auditor> a) { audit_ = std::move(a); }
  void SetCharts(std::shared_ptr<ChartDataProvider> charts) { charts_ = std::move(charts); }
  // Without one nobody is an administrator.
  Service& WithAdminCheck(AdminCheck check) {
    admin_ = std::move(check);
    return *this;
  }

  // ---- records
  Result<Report> CreateReport(const ctx::Context& c, const CreateReportRequest& req);
  Result<Report> GetReport(const ctx::Context& c, const std::string& id);
  // Newest first.
  Result<std::vector<Report>> ListReports(const ctx::Context& c);
  Result<Report> UpdateReport(const ctx::Context& c, const std::string& id, const UpdateReportRequest& req);
  // With its runs and notifications, in one transaction; its job removed.
  Status DeleteReport(const ctx::Context& c, const std::string& id);
  Result<std::vector<ReportBlock>> ParseBlocks(const Report& r) const;

  // ---- who may do what (the caller is the context's user id)
  // GetReport, then 404 unless the caller owns it or it is "system".
  Result<Report> ReadableReport(const ctx::Context& c, const std::string& id);
  // ReadableReport, then 403 "需要 admin 权限" for a "system" report and a
  // caller who is no administrator.
  Result<Report> ChangeableReport(const ctx::Context& c, const std::string& id);
  // Whether the caller may see the run of that (readable) report.
  bool RunVisible(const ctx::Context& c, const Report& r, const ReportRun& run) const;

  // ---- runs
  // A new run of the report, its blocks fetched as run_as (blank: refused).
  Result<ReportRun> GenerateSnapshot(const ctx::Context& c, const std::string& report_id, const std::string& run_as);
  Result<ReportRun> GetRun(const ctx::Context& c, const std::string& id);
  // Newest first; limit <= 0 is 20, above 200 is 200. With `visible_to`,
  // only that user's runs and those run under nobody.
  Result<std::vector<ReportRun>> ListRuns(const ctx::Context& c, const std::string& report_id, int64_t limit,
                                          const std::optional<std::string>& visible_to = std::nullopt);
  // Whom a run of the report started by `caller` fetches as: the caller,
  // else (a schedule) the owner, never "system".
  static std::string RunAs(const Report& r, const std::string& caller);
  // The ListRuns filter for the context's caller on that report.
  std::optional<std::string> RunFilter(const ctx::Context& c, const Report& r) const;

  // ---- delivery and schedules
  // Delivers the run over the channels and records the items in it; an
  // error only for a missing run or report or a failed update of the run
  // (what was sent stays sent). `actor` names who delivers in the audit
  // record (blank: the owner).
  Result<std::vector<DispatchItem>> Dispatch(const ctx::Context& c, const std::string& run_id,
                                             const std::vector<std::string>& channels,
                                             const std::vector<std::string>& recipients,
                                             const std::string& actor = "");
  // Registers, re-registers or removes the report's job. A schedule the
  // scheduler refuses removes the earlier job too.
  Status RegisterSchedule(const ctx::Context& c, const std::string& report_id);
  // Every saved report with a schedule, at start, and from then on the
  // report jobs that other instances store; failures are logged.
  void RegisterScheduled(const ctx::Context& c);
  // The job's work for the report (what a firing does).
  Status RunScheduled(const ctx::Context& c, const std::string& report_id);

 private:
  bool isAdmin(const ctx::Context& c) const { return admin_ && admin_(c); }
  std::function<Status(const ctx::Context&, const std::string&)> scheduleJob(const std::string& report_id);
  BlockResult fetchBlock(const ctx::Context& c, const ReportBlock& b, const std::string& run_as);
  Result<BlockResult> fetchBlockData(const ctx::Context& c, const ReportBlock& b, const std::string& run_as);
  void recordLineage(const ctx::Context& c, const std::string& metric, const std::string& report);
  DispatchItem dispatchEmail(const ctx::Context& c, const std::string& title, const std::string& body,
                             const std::vector<std::string>& recipients);
  DispatchItem dispatchInternal(const ctx::Context& c, const Report& r, const ReportRun& run, const Snapshot& s,
                                const std::vector<std::string>& recipients, const std::string& actor);
  DispatchItem dispatchFeishu(const ctx::Context& c, const std::string& title, const std::string& body,
                              const std::vector<std::string>& recipients);

  db::Database db_;
  std::shared_ptr<ChartDataProvider> charts_;
  std::shared_ptr<OOLExecutor> ool_;
  std::shared_ptr<MetricProvider> metrics_;
  std::shared_ptr<MailSender> mailer_;
  std::shared_ptr<FeishuSender> feishu_;
  std::shared_ptr<LineageRecorder> lineage_;
  std::shared_ptr<Auditor> audit_;
  std::shared_ptr<scheduler::Scheduler> sched_;
  log::Logger logger_;
  AdminCheck admin_;
};

std::shared_ptr<Service> NewReportService(db::Database db, std::shared_ptr<ChartDataProvider> charts,
                                          std::shared_ptr<OOLExecutor> ool, std::shared_ptr<MetricProvider> metrics,
                                          std::shared_ptr<MailSender> mail,
                                          std::shared_ptr<scheduler::Scheduler> sched, log::Logger logger);

// The texts of a stored list; null, a non-list or a list holding anything
// but texts give none.
std::vector<std::string> decodeList(const JSON& j);
// The trimmed value, else "system".
std::string ownerOr(const std::string& owner);

// The nine routes of reports and runs on `g` (1 MiB bodies); the run and
// dispatch routes work inside the request.
void RegisterRoutes(http::RouterGroup& g, std::shared_ptr<Service> svc);

}  // namespace vantri::caldrin::report
