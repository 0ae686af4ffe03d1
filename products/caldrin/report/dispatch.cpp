// Delivery of a run over its channels, and the cron jobs of report
// schedules.
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/mailer/mailer.h"
#include "platform/scheduler/scheduler.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/report/report.h"

namespace vantri::caldrin::report {
namespace {

// Starts from an array so that an empty list is written as [] and not as null.
Json textList(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace

// An adapter may exist without a mailer behind it. dispatchEmail then sees a sender and calls it,
// so the item comes out as failed with this message, not as degraded.
Status MailerAdapter::SendEmail(const ctx::Context& c, const std::vector<std::string>& to, const std::string& subject,
                                const std::string& body) {
  if (!m_) return Fail(ierr::New(ierr::ErrEmailSend, "邮件服务未配置（platform/mailer 未启用）"));
  return m_->SendEmail(c, to, subject, body);
}

// The missing sender is tested before the recipients, so without one the item is degraded even
// when there is nobody to mail. One SendEmail call covers the whole list, and its error becomes
// the item's note.
DispatchItem Service::dispatchEmail(const ctx::Context& c, const std::string& title, const std::string& body,
                                    const std::vector<std::string>& recipients) {
  if (!mailer_) return {"email", "degraded", "email 渠道未配置（platform/mailer 未注入）"};
  if (recipients.empty()) return {"email", "skipped", "收件人为空，跳过邮件发送"};
  if (auto st = mailer_->SendEmail(c, recipients, title, body); !st) return {"email", "failed", ErrorText(st.error())};
  return {"email", "delivered", "邮件已发送（" + std::to_string(recipients.size()) + " 收件人）"};
}

// The stored notification row is the delivery. The audit entry follows it and can fail without
// changing the result, while a failed insert ends the method before any audit is written.
DispatchItem Service::dispatchInternal(const ctx::Context& c, const Report& r, const ReportRun& run,
                                       const Snapshot& s, const std::vector<std::string>& recipients,
                                       const std::string& actor) {
  // Unlike email, an empty list is not skipped: the owner becomes the one recipient, and the row,
  // the audit details and the count in the note all use this list.
  const std::vector<std::string> used = recipients.empty() ? std::vector<std::string>{r.Owner} : recipients;
  ReportNotification n{.ID = util::NewUUID(),
                       .ReportID = r.ID,
                       .RunID = run.ID,
                       .Title = "报表: " + r.Name,
                       .Body = s.Markdown.empty() ? std::string("（空快照）") : s.Markdown,
                       .Recipients = json::Write(textList(used)),
                       .Channel = "internal"};
  if (auto st = db::Insert(c, db_, n); !st) return {"internal", "failed", "通知落表失败: " + ErrorText(st.error())};
  if (audit_) {
    // Trimming serves only the test for blankness; an actor that is not blank is logged exactly as
    // given.
    const std::string who = text::TrimUnicodeSpace(actor).empty() ? r.Owner : actor;
    Json details{{"channel", "internal"}, {"recipients", textList(used)}, {"run_id", run.ID}};
    if (auto st = audit_->LogEventRef(c, who, "report_dispatch", "report", r.ID, "DISPATCH", details, "success"); !st)
      logger_.Warn(c, "报表 internal 分发审计失败（不阻断）", {{"report_id", r.ID}, {"error", ErrorText(st.error())}});
  }
  return {"internal", "delivered", "站内通知已落表（" + std::to_string(used.size()) + " 收件人）"};
}

// An empty recipient list is passed on to the sender, with no skip as for email.
DispatchItem Service::dispatchFeishu(const ctx::Context& c, const std::string& title, const std::string& body,
                                     const std::vector<std::string>& recipients) {
  if (!feishu_)
    return {"feishu", "degraded", "feishu 未配置（caldrin 无飞书引擎，本版降级标注；请接线 FeishuSender 回调）"};
  if (auto st = feishu_->SendFeishu(c, title, body, recipients); !st) return {"feishu", "failed", ErrorText(st.error())};
  return {"feishu", "delivered", ""};
}

// Loads the run and its report, tries the channels in the order given, then stores the outcome on
// the run. A channel that fails becomes an item and does not stop the next one; an error is
// returned only when the run or report cannot be loaded or the outcome cannot be stored.
Result<std::vector<DispatchItem>> Service::Dispatch(const ctx::Context& c, const std::string& run_id,
                                                    const std::vector<std::string>& channels,
                                                    const std::vector<std::string>& recipients,
                                                    const std::string& actor) {
  VT_TRY(ReportRun run, GetRun(c, run_id));
  VT_TRY(Report r, GetReport(c, run.ReportID));
  Snapshot s = ParseSnapshot(&run);
  const std::string title = "报表: " + r.Name;
  const std::string body = s.HTML.empty() ? "<pre>" + s.Markdown + "</pre>" : s.HTML;
  std::vector<DispatchItem> items;
  // Names are compared exactly, so "Email" is an unknown channel. A name listed twice is delivered
  // twice and gives two items.
  for (const auto& ch : channels) {
    if (ch == "email") {
      items.push_back(dispatchEmail(c, title, body, recipients));
    } else if (ch == "internal") {
      items.push_back(dispatchInternal(c, r, run, s, recipients, actor));
    } else if (ch == "feishu") {
      items.push_back(dispatchFeishu(c, title, body, recipients));
    } else {
      items.push_back({ch, "failed", "未知渠道: " + ch});
    }
  }
  // Replaces the items of an earlier dispatch of the same run; the other parts of the snapshot are
  // written back as they were parsed.
  s.Dispatch = items;
  std::vector<std::string> problems;
  bool partial = false;
  for (const auto& i : items) {
    // Skipped and degraded count against the run just as failed does. With internal delivered and
    // email skipped, the status is "partial" and the error holds the email note alone. With no
    // channels the loop finds nothing and the status is "success".
    if (i.Status == "delivered") continue;
    partial = true;
    if (!i.Note.empty()) problems.push_back(i.Channel + ": " + i.Note);
  }
  const std::string outcome = partial ? "partial" : "success";
  const std::string error = partial ? text::Join(problems, "; ") : std::string();
  // The error is written on success too, which clears the text left by an earlier partial
  // delivery. This runs after the channels were tried, so an error here does not mean that nothing
  // was sent.
  if (auto st = db_.Exec(c, "UPDATE cr_report_runs SET snapshot = ?, error = ?, status = ? WHERE id = ?",
                         {JSON::Of(ToJson(s)).ToColumnValue(), error, outcome, run.ID});
      !st)
    return Fail(ierr::NewInternalServerError("更新报表分发状态失败", {st.error()}));
  logger_.Info(c, "报表分发完成",
               {{"report_id", r.ID}, {"run_id", run.ID}, {"channels", static_cast<int64_t>(items.size())},
                {"status", outcome}});
  return items;
}

// Brings the scheduler's job into line with the stored report. The report is read again here, so a
// changed schedule must be saved before this is called. Without a scheduler there is nothing to do
// and the call succeeds.
Status Service::RegisterSchedule(const ctx::Context& c, const std::string& report_id) {
  if (!sched_) return {};
  VT_TRY(Report r, GetReport(c, report_id));
  const std::string name = kJobPrefix + r.RID;
  const std::string spec(text::TrimUnicodeSpace(r.Schedule));
  // A blank schedule means no job, so one left from an earlier schedule is removed.
  if (spec.empty()) {
    (void)sched_->Unregister(name);
    return {};
  }
  if (auto st = sched_->Register(name, spec, scheduleJob(r.ID)); !st) {
    // The stored schedule no longer runs: nor does the earlier one.
    (void)sched_->Unregister(name);
    return st;
  }
  // Comes after Register because it switches the job of that name. A failure is only logged;
  // RunScheduled tests Enabled again, so a disabled report makes no run even if its job still
  // fires.
  if (auto st = sched_->Enable(name, r.Enabled); !st)
    logger_.Warn(c, r.Enabled ? "报表定时任务启用失败" : "报表定时任务禁用失败",
                 {{"report_id", r.ID}, {"error", ErrorText(st.error())}});
  return {};
}

// The job holds the service weakly, so a job kept by the scheduler does not keep the service
// alive; after the service is gone the job returns an error. This needs a service owned by a
// shared_ptr. The job carries just the report's id, so each firing reads the report as it then
// stands.
std::function<Status(const ctx::Context&, const std::string&)> Service::scheduleJob(const std::string& report_id) {
  return [self = weak_from_this(), report_id](const ctx::Context& jc, const std::string&) -> Status {
    auto svc = self.lock();
    if (!svc) return Fail(ierr::New(ierr::ErrServiceUnavailable, "报表服务已停止"));
    return svc->RunScheduled(jc, report_id);
  };
}

void Service::RegisterScheduled(const ctx::Context& c) {
  if (!sched_) return;
  // Reports that other instances schedule from now on run here too.
  sched_->Follow(kJobPrefix, [self = weak_from_this()](const std::string& name) -> scheduler::JobFunc {
    auto svc = self.lock();
    if (!svc) return {};
    // Undoes the naming in RegisterSchedule: the rest of the job name is the RID, not the ID. The
    // name must begin with kJobPrefix.
    const std::string rid = name.substr(std::string_view(kJobPrefix).size());
    auto r = db::First<Report>(ctx::Background(), svc->db_, "rid = ?", {rid});
    // A failed lookup, a missing report and a blank schedule all give an empty function, meaning
    // no work for that name.
    if (!r || !*r || text::TrimUnicodeSpace((**r).Schedule).empty()) return {};
    return svc->scheduleJob((**r).ID);
  });
  // The condition drops NULL and the empty string. A schedule of spaces still comes through, and
  // RegisterSchedule removes its job.
  auto list = db::Find<Report>(c, db_, "schedule IS NOT NULL AND schedule <> ''", {}, {.order_by = "created_at, id"});
  if (!list) {
    logger_.Warn(c, "报表定时调度注册失败（忽略）", {{"error", ErrorText(list.error())}});
    return;
  }
  // Each failure is logged and the loop goes on, so one refused expression does not keep the other
  // reports from being scheduled.
  for (const auto& r : *list) {
    if (auto st = RegisterSchedule(c, r.ID); !st)
      logger_.Warn(c, "报表定时调度注册失败（忽略）", {{"report_id", r.ID}, {"error", ErrorText(st.error())}});
  }
}

// A disabled report succeeds without a run. An error from the snapshot ends the job before
// delivery, whereas channels that fail do not fail the job: Dispatch records them on the run and
// still returns its items.
Status Service::RunScheduled(const ctx::Context& c, const std::string& report_id) {
  VT_TRY(Report r, GetReport(c, report_id));
  if (!r.Enabled) return {};
  VT_TRY(ReportRun run, GenerateSnapshot(c, r.ID, RunAs(r, "")));
  VT_TRY(auto items, Dispatch(c, run.ID, decodeList(r.Channels), decodeList(r.Recipients)));
  (void)items;
  return {};
}

}  // namespace vantri::caldrin::report
