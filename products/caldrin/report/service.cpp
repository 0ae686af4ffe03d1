// Report records: create, read, list, update, delete, block checks and who
// may do what.
#include <chrono>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/scheduler/scheduler.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/report/report.h"

namespace vantri::caldrin::report {
namespace {

Error internal(std::string detail, const Error& cause) { return ierr::NewInternalServerError(std::move(detail), {cause}); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
// GetReport uses this for an absent row and ReadableReport for a row the caller may not see, so
// both cases answer with the same code and text.
Error reportMissing(const std::string& id) { return ierr::New(ierr::ErrNotFound, "报表不存在: " + id); }

std::string trimmed(const std::string& s) { return std::string(text::TrimUnicodeSpace(s)); }

// Drops whatever lies below a microsecond: .1234567 s becomes .123456 s. CreateReport returns the
// record it built without reading it back, so its caller sees exactly the times handed to the
// insert.
Time writeTime() { return std::chrono::floor<std::chrono::microseconds>(text::Now()); }

Json blocksJson(const std::vector<ReportBlock>& blocks) {
  Json out = Json::array();
  for (const auto& b : blocks) out.push_back(ToJson(b));
  return out;
}

// An absent list gives an empty JSON value, while a present but empty list gives []. Callers rely
// on the difference between "not stated" and "stated as none".
JSON listJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return {};
  Json out = Json::array();
  for (const auto& s : *list) out.push_back(s);
  return JSON::Of(out);
}

std::string callerOf(const ctx::Context& c) { return c.StringValue(ctx::kUserID); }

// The first failing block decides.
Status validateBlocks(const std::vector<ReportBlock>& blocks) {
  // UpdateReport validates with this too, so sending an empty list is an error there and not a way
  // to clear the blocks.
  if (blocks.empty()) return Fail(validation("报表至少包含一个块（blocks 不能为空）"));
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ReportBlock& b = blocks[i];
    // Messages count blocks from one: index 0 is reported as block 1.
    const std::string n = std::to_string(i + 1);
    if (b.Type == "text") {
      if (text::TrimUnicodeSpace(b.Content).empty())
        return Fail(validation("第 " + n + " 块 text 类型正文 content 不能为空"));
    } else if (b.Type == "chart") {
      // An id of 0 counts as not bound, just like a missing one.
      if (!b.RefChartID || *b.RefChartID == 0) return Fail(validation("第 " + n + " 块 chart 类型须绑定 ref_chart_id"));
    } else if (b.Type == "table") {
      if (!b.RefChartID && !b.ObjectQuery && text::TrimUnicodeSpace(b.MetricName).empty())
        return Fail(validation("第 " + n + " 块 table 类型须提供 ref_chart_id/object_query/metric_name 之一"));
    } else {
      // The comparison is exact, so "Chart" or " text" ends here as well.
      return Fail(validation("第 " + n + " 块类型非法: " + b.Type + "（chart|text|table）"));
    }
  }
  return {};
}

}  // namespace

Service::Service(db::Database db, std::shared_ptr<ChartDataProvider> charts, std::shared_ptr<OOLExecutor> ool,
                 std::shared_ptr<MetricProvider> metrics, std::shared_ptr<MailSender> mail,
                 std::shared_ptr<scheduler::Scheduler> sched, log::Logger logger)
    : db_(std::move(db)),
      charts_(std::move(charts)),
      ool_(std::move(ool)),
      metrics_(std::move(metrics)),
      mailer_(std::move(mail)),
      sched_(std::move(sched)),
      logger_(std::move(logger)) {}

std::shared_ptr<Service> NewReportService(db::Database db, std::shared_ptr<ChartDataProvider> charts,
                                          std::shared_ptr<OOLExecutor> ool, std::shared_ptr<MetricProvider> metrics,
                                          std::shared_ptr<MailSender> mail,
                                          std::shared_ptr<scheduler::Scheduler> sched, log::Logger logger) {
  return std::make_shared<Service>(std::move(db), std::move(charts), std::move(ool), std::move(metrics),
                                   std::move(mail), std::move(sched), std::move(logger));
}

// All checks run before the insert, so rejected input stores nothing. The schedule is registered
// last, and its failure is logged while the stored report is still returned.
Result<Report> Service::CreateReport(const ctx::Context& c, const CreateReportRequest& req) {
  const std::string name = trimmed(req.Name);
  if (name.empty()) return Fail(validation("报表名称 name 必填"));
  VT_CHECK(validateBlocks(req.Blocks));
  const Time now = writeTime();
  // ID is what the lookups use; RID names the scheduler job that DeleteReport unregisters. Both
  // time fields take the same value, so a report that was never updated has equal times.
  Report r{.ID = util::NewUUID(),
           .RID = util::NewUUID(),
           .Name = name,
           .Description = trimmed(req.Description),
           .Blocks = JSON::Of(blocksJson(req.Blocks)),
           .Schedule = trimmed(req.Schedule),
           .Channels = listJson(req.Channels),
           .Recipients = listJson(req.Recipients),
           .Enabled = req.Enabled.value_or(true),
           .Owner = ownerOr(req.Owner),
           .CreatedAt = now,
           .UpdatedAt = now};
  if (auto st = db::Insert(c, db_, r); !st) return Fail(internal("创建报表失败", st.error()));
  if (auto st = RegisterSchedule(c, r.ID); !st)
    logger_.Warn(c, "报表调度注册失败（不影响创建）", {{"report_id", r.ID}, {"error", ErrorText(st.error())}});
  return r;
}

Result<Report> Service::GetReport(const ctx::Context& c, const std::string& id) {
  // Two layers can be empty: a failed outer result is a database error, an empty inner one means
  // that no row has this id.
  auto r = db::First<Report>(c, db_, "id = ?", {id});
  if (!r) return Fail(internal("查询报表失败", r.error()));
  if (!*r) return Fail(reportMissing(id));
  return std::move(**r);
}

Result<std::vector<Report>> Service::ListReports(const ctx::Context& c) {
  // The id breaks ties, so reports created in the same microsecond keep a stable order between
  // calls.
  auto list = db::Find<Report>(c, db_, "", {}, {.order_by = "created_at DESC, id"});
  if (!list) return Fail(internal("查询报表列表失败", list.error()));
  return std::move(*list);
}

// Changes only the fields present in the request. A name " Q1 " with enabled=false becomes "name =
// ?, enabled = ?, updated_at = ?" with the arguments Q1, false, the time and the id.
Result<Report> Service::UpdateReport(const ctx::Context& c, const std::string& id, const UpdateReportRequest& req) {
  // The read is the existence check: an unknown id fails as not found here, before the request's
  // fields are looked at.
  VT_TRY(Report current, GetReport(c, id));
  std::vector<std::string> sets;
  db::Args args;
  // Adds the column and its argument together, which keeps the placeholders and the arguments in
  // the same order. Column names are literals from this method; request data travels only as
  // arguments.
  auto set = [&](const char* column, db::Value v) {
    sets.push_back(std::string(column) + " = ?");
    args.push_back(std::move(v));
  };
  if (req.Name) {
    const std::string n = trimmed(*req.Name);
    // A name may be left out but not blanked, whereas a blank description or schedule is accepted
    // and stored as empty text.
    if (n.empty()) return Fail(validation("报表名称不能为空"));
    set("name", n);
  }
  if (req.Description) set("description", trimmed(*req.Description));
  if (req.Blocks) {
    VT_CHECK(validateBlocks(*req.Blocks));
    set("blocks", JSON::Of(blocksJson(*req.Blocks)).ToColumnValue());
  }
  if (req.Schedule) set("schedule", trimmed(*req.Schedule));
  if (req.Channels) set("channels", listJson(req.Channels).ToColumnValue());
  // A present empty list is written as [] and so clears the stored recipients.
  if (req.Recipients) set("recipients", listJson(req.Recipients).ToColumnValue());
  if (req.Enabled) set("enabled", *req.Enabled);
  // A request without fields leaves the row and its updated_at alone, but the schedule below is
  // registered again all the same.
  if (!sets.empty()) {
    set("updated_at", writeTime());
    // The id has to be the last argument, since WHERE holds the last placeholder.
    args.emplace_back(id);
    if (auto st = db_.Exec(c, "UPDATE cr_reports SET " + text::Join(sets, ", ") + " WHERE id = ?", args); !st)
      return Fail(internal("更新报表失败", st.error()));
  }
  if (auto st = RegisterSchedule(c, id); !st)
    logger_.Warn(c, "报表调度重注册失败", {{"report_id", id}, {"error", ErrorText(st.error())}});
  // Reads the row again so that the answer shows the stored values, including the columns this
  // request did not touch.
  return GetReport(c, id);
}

Status Service::DeleteReport(const ctx::Context& c, const std::string& id) {
  VT_TRY(Report current, GetReport(c, id));
  // The job name is built from RID, not from id, which is why the report is read first. The result
  // is ignored: a report without a registered job can still be deleted.
  if (sched_) (void)sched_->Unregister(kJobPrefix + current.RID);
  // Runs and notifications refer to the report by its id, so they are deleted in the same
  // transaction and before the report itself.
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(tx.Exec(c, "DELETE FROM cr_report_runs WHERE report_id = ?", {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM cr_notifications WHERE report_id = ?", {id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM cr_reports WHERE id = ?", {id}));
    return {};
  });
  if (!st) return Fail(internal("删除报表失败", st.error()));
  return {};
}

Result<std::vector<ReportBlock>> Service::ParseBlocks(const Report& r) const {
  // An empty column means no blocks and is answered before the parser would see it.
  if (r.Blocks.Empty()) return std::vector<ReportBlock>{};
  auto j = json::Parse(r.Blocks.Text());
  if (!j) return Fail(j.error());
  return ReportBlocksFromJson(*j);
}

// System reports are readable by everyone, others by their owner only. A caller without an id
// never matches, not even a report whose Owner is empty.
Result<Report> Service::ReadableReport(const ctx::Context& c, const std::string& id) {
  VT_TRY(Report r, GetReport(c, id));
  const std::string caller = callerOf(c);
  if (r.Owner == kSystemOwner || (!caller.empty() && r.Owner == caller)) return r;
  return Fail(reportMissing(id));
}

// Builds on ReadableReport, so another user's report is "not found" even for an administrator. The
// authorization error arises only for system reports, which the caller can see anyway.
Result<Report> Service::ChangeableReport(const ctx::Context& c, const std::string& id) {
  VT_TRY(Report r, ReadableReport(c, id));
  if (r.Owner == kSystemOwner && !isAdmin(c)) return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
  return r;
}

// No value means no restriction; otherwise the result is the user id whose runs may be shown.
// Ownership of r is not checked here, that is the part of ReadableReport.
std::optional<std::string> Service::RunFilter(const ctx::Context& c, const Report& r) const {
  if (r.Owner != kSystemOwner || isAdmin(c)) return std::nullopt;
  return callerOf(c);
}

// The run must belong to r, or a run id of one report could be read through another. Runs with an
// empty RunBy are visible to everyone who passes that check.
bool Service::RunVisible(const ctx::Context& c, const Report& r, const ReportRun& run) const {
  if (run.ReportID != r.ID) return false;
  auto only = RunFilter(c, r);
  return !only || run.RunBy.empty() || run.RunBy == *only;
}

// A caller's id comes first, then the owner's. A system report without a caller gives an empty
// name, which RunVisible treats as visible to all.
std::string Service::RunAs(const Report& r, const std::string& caller) {
  if (!caller.empty()) return caller;
  return r.Owner == kSystemOwner ? std::string() : r.Owner;
}

}  // namespace vantri::caldrin::report
