// Delivery over the three channels and the cron jobs of report schedules.
#include <gtest/gtest.h>

#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/report/report_testing.h"
#include "testing/fake_clock.h"
#include "testing/must.h"

namespace vantri::caldrin::report {
namespace {

using testing::ReportTest;

// One line per item, in order, so that a single string comparison checks the channels, their
// order, the statuses and the notes.
std::string items(const std::vector<DispatchItem>& list) {
  std::string out;
  for (const auto& i : list) out += i.Channel + "|" + i.Status + "|" + i.Note + "\n";
  return out;
}

// Each test starts with one generated run of a one-block text report. Tests dispatch that same run
// several times, so later steps see what earlier ones stored.
class DispatchTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    r = Create("u1", R"({"name":"日报","blocks":[{"type":"text","content":"正文 <x>"}]})");
    auto generated = svc->GenerateSnapshot(bg, r.ID, "u1");
    ASSERT_TRUE(generated);
    run = *generated;
  }
  // Reads the run back from the database. The member run is the copy taken at generation, and
  // Dispatch does not update it.
  ReportRun Stored() { return *svc->GetRun(bg, run.ID); }

  Report r;
  ReportRun run;
};

// The mail message is the one from a MailerAdapter with no mailer inside, so email is failed here
// and not degraded. Feishu has no sender at all and is degraded.
TEST_F(DispatchTest, EveryChannelWithoutMailConfigurationOrFeishu) {
  const std::string no_mail = "failed|EMAIL_SEND_FAILED: 邮件服务未配置（platform/mailer 未启用）";
  const std::string feishu = "degraded|feishu 未配置（caldrin 无飞书引擎，本版降级标注；请接线 FeishuSender 回调）";
  auto sent = svc->Dispatch(bg, run.ID, {"email", "internal", "feishu"}, {"a@example.com"}, "u1");
  ASSERT_TRUE(sent) << ErrorText(sent.error());
  EXPECT_EQ(items(*sent), "email|" + no_mail + "\ninternal|delivered|站内通知已落表（1 收件人）\nfeishu|" + feishu + "\n");
  ReportRun stored = Stored();
  EXPECT_EQ(stored.Status, "partial");
  // The delivered internal item adds nothing: the error joins the notes of the two other channels,
  // in channel order.
  EXPECT_EQ(stored.Error, "email: EMAIL_SEND_FAILED: 邮件服务未配置（platform/mailer 未启用）; feishu: feishu 未配置（caldrin "
                          "无飞书引擎，本版降级标注；请接线 FeishuSender 回调）");
  EXPECT_EQ(items(ParseSnapshot(&stored).Dispatch), items(*sent));
  // Storing the delivery rewrites the whole snapshot, so the content made at generation has to
  // survive the round trip.
  EXPECT_EQ(ParseSnapshot(&stored).Markdown, "正文 <x>");

  // Nobody to mail: skipped, and the notice goes to the owner alone.
  auto again = svc->Dispatch(bg, run.ID, {"email", "internal", "feishu", "Email"}, {});
  ASSERT_TRUE(again);
  // The capitalised name is not matched to email; it gives an item of its own under the name as
  // sent.
  EXPECT_EQ(items(*again), "email|skipped|收件人为空，跳过邮件发送\ninternal|delivered|站内通知已落表（1 收件人）\nfeishu|" +
                               feishu + "\nEmail|failed|未知渠道: Email\n");
  auto notes = db::Find<ReportNotification>(bg, DB(), "report_id = ?", {r.ID}, {.order_by = "created_at, id"});
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 2u);
  // Two notices may share a creation time, and their order then rests on random ids, so the
  // recipients are compared without regard to order.
  std::multiset<std::string> recipients;
  for (const auto& n : *notes) {
    EXPECT_EQ(n.Title, "报表: 日报");
    EXPECT_EQ(n.Body, "正文 <x>");
    EXPECT_EQ(n.RunID, run.ID);
    EXPECT_EQ(n.Channel, "internal");
    recipients.insert(n.Recipients);
  }
  EXPECT_EQ(recipients, (std::multiset<std::string>{R"(["a@example.com"])", R"(["u1"])"}));
  // The audit names who delivered, else the owner.
  ASSERT_EQ(audit->events.size(), 2u);
  // Compares the complete entry of the first dispatch, the one with a named actor. The second
  // dispatch passed none, so its user below comes from the report's owner.
  EXPECT_EQ(json::Write(audit->events[0]),
            R"({"user":"u1","event":"report_dispatch","ref_type":"report","ref_id":")" + r.ID +
                R"(","step":"DISPATCH","details":{"channel":"internal","recipients":["a@example.com"],"run_id":")" +
                run.ID + R"("},"result":"success"})");
  EXPECT_EQ(audit->events[1]["user"], "u1");
}

// Follows one run through partial, success, an empty delivery and a mail error, to show that
// status, error and items describe the latest dispatch and do not add up over time.
TEST_F(DispatchTest, AFullDeliveryTurnsAPartialRunBackToSuccess) {
  auto mail = std::make_shared<testing::FakeMail>();
  Build(mail);
  ASSERT_TRUE(svc->Dispatch(bg, run.ID, {"feishu"}, {}));
  EXPECT_EQ(Stored().Status, "partial");
  audit->fail = true;  // only a warning
  // Email is named twice on purpose: two items come back and two mails are sent, each to both
  // recipients.
  auto sent = svc->Dispatch(bg, run.ID, {"email", "internal", "email"}, {"a@x", "b@x"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(items(*sent),
            "email|delivered|邮件已发送（2 收件人）\ninternal|delivered|站内通知已落表（2 收件人）\nemail|delivered|邮件已发送（2 收件人）\n");
  ReportRun stored = Stored();
  EXPECT_EQ(stored.Status, "success");
  // The feishu note of the first dispatch must be gone.
  EXPECT_EQ(stored.Error, "");
  ASSERT_EQ(mail->sent.size(), 2u);
  EXPECT_EQ(mail->sent[0].subject, "报表: 日报");
  EXPECT_EQ(mail->sent[0].body, ParseSnapshot(&stored).HTML);
  EXPECT_EQ(mail->sent[0].to, (std::vector<std::string>{"a@x", "b@x"}));

  // An empty channel list delivers nothing and leaves success.
  auto none = svc->Dispatch(bg, run.ID, {}, {"a@x"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(Stored().Status, "success");
  {
    // An empty item list is left out of the stored JSON and reads back as empty, so the three
    // items from before have disappeared.
    ReportRun now = Stored();
    EXPECT_TRUE(ParseSnapshot(&now).Dispatch.empty());
  }

  // A mailer error is the item's note; a snapshot without HTML is mailed as
  // its Markdown.
  mail->error = "smtp down";
  // Writes the column directly to get a snapshot with Markdown alone. The missing members read as
  // empty, which sends Dispatch to its <pre> fallback.
  ASSERT_TRUE(DB().Exec(bg, "UPDATE cr_report_runs SET snapshot = ? WHERE id = ?", {R"({"markdown":"m <1>"})", run.ID}));
  auto failed = svc->Dispatch(bg, run.ID, {"email"}, {"a@x"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(items(*failed), "email|failed|smtp down\n");
  EXPECT_EQ(mail->sent.back().body, "<pre>m <1></pre>");
  EXPECT_EQ(Stored().Error, "email: smtp down");

  // An unknown run is an error of the whole call and not an item, because the run is loaded before
  // any channel is tried.
  EXPECT_EQ(ierr::AsQuendel(::vantri::testing::MustFail(svc->Dispatch(bg, "nope", {"email"}, {})))->Detail, "报表运行记录不存在: nope");
}

// Here the service has no sender, in contrast to the adapter without a mailer in the first test:
// the item is degraded and no send is tried.
TEST_F(DispatchTest, ASenderlessServiceReportsMailDegraded) {
  Build(nullptr);
  auto sent = svc->Dispatch(bg, run.ID, {"email"}, {"a@x"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(items(*sent), "email|degraded|email 渠道未配置（platform/mailer 未注入）\n");
}

// Walks one report through creation, updates and deletion and looks at its scheduler job after
// each step. A report created disabled has a job as well, but a disabled one.
TEST_F(ReportTest, AScheduleFollowsTheReport) {
  auto r = Create("u1", R"({"name":"r","schedule":"*/5 * * * * *","enabled":false,"blocks":[{"type":"text","content":"x"}]})");
  auto job = Job(r);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->Spec, "*/5 * * * * *");
  EXPECT_FALSE(job->Enabled);

  ASSERT_TRUE(svc->UpdateReport(bg, r.ID, {.Enabled = true}));
  EXPECT_TRUE(Job(r)->Enabled);
  ASSERT_TRUE(svc->UpdateReport(bg, r.ID, {.Schedule = "@every 1h"}));
  EXPECT_EQ(Job(r)->Spec, "@every 1h");

  // A refused expression is stored, and leaves no job behind (the earlier
  // one included).
  auto refused = svc->UpdateReport(bg, r.ID, {.Schedule = "every day"});
  // The refusal by the scheduler does not fail the update, so the caller sees the new text
  // although no job runs for it.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Schedule, "every day");
  EXPECT_FALSE(Job(r));
  ASSERT_TRUE(svc->UpdateReport(bg, r.ID, {.Schedule = "0 3 * * *"}));
  EXPECT_TRUE(Job(r));
  // A single space is enough to clear the schedule, since the text is trimmed before it is tested.
  ASSERT_TRUE(svc->UpdateReport(bg, r.ID, {.Schedule = " "}));
  EXPECT_FALSE(Job(r));

  auto bad = Create("u1", R"({"name":"bad","schedule":"nope","blocks":[{"type":"text","content":"x"}]})");
  EXPECT_EQ(bad.Schedule, "nope");
  EXPECT_FALSE(Job(bad));
  bool warned = false;
  // Creation succeeds in spite of the refused expression, so the log is where the refusal shows.
  for (const auto& rec : sink->Records())
    warned = warned || rec.message == "报表调度注册失败（不影响创建）";
  EXPECT_TRUE(warned);

  // The blank schedule above removed the job. It is put back first, as otherwise the check after
  // deletion would hold without proving anything.
  ASSERT_TRUE(svc->UpdateReport(bg, r.ID, {.Schedule = "@every 1h"}));
  ASSERT_TRUE(svc->DeleteReport(bg, r.ID));
  EXPECT_FALSE(Job(r));
}

// Runs the jobs by hand through RunOnce, so nothing waits for the hourly schedule. The first
// report has a channel and a recipient, the second has neither.
TEST_F(ReportTest, TheJobRunsAndDeliversTheReportAgainAfterARestart) {
  auto r = Create("u1", R"({"name":"r","schedule":"@every 1h","channels":["internal"],"recipients":["ops"],
                           "blocks":[{"type":"table","metric_name":"gmv"}]})");
  auto plain = Create("u1", R"({"name":"p","schedule":"@every 1h","blocks":[{"type":"text","content":"x"}]})");
  ASSERT_TRUE(sched->RunOnce(bg, kJobPrefix + r.RID));
  auto runs = svc->ListRuns(bg, r.ID, 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().RunBy, "u1");
  // The metric was queried once, in the name of the report's owner.
  EXPECT_EQ(metrics->users, std::vector<std::string>{"u1"});
  EXPECT_EQ(items(ParseSnapshot(&runs->front()).Dispatch), "internal|delivered|站内通知已落表（1 收件人）\n");

  // Channels left null: a run with no delivery items.
  ASSERT_TRUE(sched->RunOnce(bg, kJobPrefix + plain.RID));
  auto plain_runs = svc->ListRuns(bg, plain.ID, 0);
  ASSERT_EQ(plain_runs->size(), 1u);
  // With no channel to fail, the run counts as delivered in full.
  EXPECT_EQ(plain_runs->front().Status, "success");
  EXPECT_TRUE(ParseSnapshot(&plain_runs->front()).Dispatch.empty());

  // A new process: the stored job rows have no work until registered again.
  sched = scheduler::New(DB(), "caldrin", logger);
  Build(std::make_shared<MailerAdapter>(nullptr));
  EXPECT_FALSE(sched->RunOnce(bg, kJobPrefix + r.RID));
  // Goes through the stored reports and gives their jobs a function again, which makes the next
  // RunOnce work.
  svc->RegisterScheduled(bg);
  ASSERT_TRUE(sched->RunOnce(bg, kJobPrefix + r.RID));
  EXPECT_EQ(svc->ListRuns(bg, r.ID, 0)->size(), 2u);

  // A disabled report's job does nothing; a deleted one's fails.
  ASSERT_TRUE(svc->UpdateReport(bg, plain.ID, {.Enabled = false}));
  // Calls the service directly: it reports success, and the unchanged count of one shows that no
  // run was made.
  ASSERT_TRUE(svc->RunScheduled(bg, plain.ID));
  EXPECT_EQ(svc->ListRuns(bg, plain.ID, 0)->size(), 1u);
  // Deletes the row behind the service's back. DeleteReport would remove the job as well, and
  // there would be nothing left to fail.
  ASSERT_TRUE(DB().Exec(bg, "DELETE FROM cr_reports WHERE id = ?", {r.ID}));
  auto gone = sched->RunOnce(bg, kJobPrefix + r.RID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(ierr::AsQuendel(gone.error())->Detail, "报表不存在: " + r.ID);
}

// Two instances on one database: a schedule created on one after the
// other started runs on the other once the first is down.
TEST_F(ReportTest, AScheduleCreatedOnOneInstanceRunsOnTheOther) {
  using namespace std::chrono_literals;
  // Both schedulers share this clock, so one Advance moves time for the two of them.
  auto clock = std::make_shared<vantri::testing::FakeClock>(*text::ParseRFC3339("2024-05-01T10:00:00Z"));
  // Registration happens before any report exists, so the second instance cannot find the later
  // one in its initial listing and has to learn of it through Follow.
  auto instance = [&](std::shared_ptr<scheduler::Scheduler> s) {
    auto out = NewReportService(DB(), charts, ool, metrics, std::make_shared<MailerAdapter>(nullptr), s, logger);
    out->SetAudit(audit);
    out->RegisterScheduled(bg);
    s->Start();
    return out;
  };
  auto sched_a = scheduler::New(DB(), "caldrin", logger, clock);
  auto sched_b = scheduler::New(DB(), "caldrin", logger, clock);
  auto a = instance(sched_a);
  auto b = instance(sched_b);
  // Create works through svc, so the report is created on the first instance.
  svc = a;
  auto r = Create("u1", R"({"name":"r","schedule":"*/5 * * * * *","channels":["internal"],"recipients":["ops"],
                           "blocks":[{"type":"text","content":"x"}]})");
  // Counts through the second instance; both read the same database, so runs made by either are
  // included.
  auto runs = [&] { return b->ListRuns(bg, r.ID, 0)->size(); };
  // Each step moves the fake clock one second and then sleeps 5 ms of real time to let the
  // scheduler threads work. The limit of 300 steps is five fake minutes, or 60 firings of a
  // five-second schedule, in about 1.5 real seconds of sleeping. The final call catches a
  // condition met in the last step.
  auto tick_until = [&](auto pred) {
    for (int i = 0; i < 300 && !pred(); ++i) {
      clock->Advance(1s);
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  };
  ASSERT_TRUE(tick_until([&] { return runs() >= 1; }));
  sched_a->Stop(ctx::Background().WithTimeout(5s));
  // Taken after the first scheduler has stopped, so the further runs waited for below come from
  // the second.
  const size_t before = runs();
  EXPECT_TRUE(tick_until([&] { return runs() >= before + 2; }));
  sched_b->Stop(ctx::Background().WithTimeout(5s));
}

}  // namespace
}  // namespace vantri::caldrin::report
