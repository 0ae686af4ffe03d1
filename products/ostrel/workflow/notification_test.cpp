// The notification node: channels, reasons, audit events after delivery.
#include "products/ostrel/workflow/notification.h"

#include <gtest/gtest.h>

#include "platform/audit/audit_service.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/registry.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

// Delivery functions that record their calls and fail while fail_left > 0.
struct Recorder {
  // One delivery as the node asked for it; metadata stays empty for feishu, whose function takes
  // none.
  struct Call {
    std::vector<std::string> to;
    std::string subject, body;
    std::map<std::string, std::string> metadata;
  };
  std::vector<Call> feishu, email;
  // Shared by both channels and counted down by Next.
  int fail_left = 0;

  // Each call uses up one planned failure: with fail_left = 2 the first two deliveries fail and
  // the third succeeds.
  Status Next() {
    if (fail_left > 0) {
      --fail_left;
      return Fail(NewError("smtp down"));
    }
    return {};
  }
  // The functions capture this recorder by pointer, so it has to outlive the Deps and the nodes or
  // registries built from them, and must stay where it is. A null audit service is accepted and
  // leaves the node without an audit step.
  Deps Wire(std::shared_ptr<audit::AuditService> audit) {
    Deps d;
    d.Audit = std::move(audit);
    d.FeishuNotify = [this](const ctx::Context&, const std::vector<std::string>& to, const std::string& subject,
                            const std::string& body) {
      // Recorded before Next decides the outcome, so failed attempts are counted too.
      feishu.push_back({to, subject, body, {}});
      return Next();
    };
    d.EmailNotify = [this](const ctx::Context&, const std::vector<std::string>& to, const std::string& subject,
                           const std::string& body, const std::map<std::string, std::string>& metadata,
                           const std::string&) {
      email.push_back({to, subject, body, metadata});
      return Next();
    };
    return d;
  }
};

// The result points at config and trigger, it does not hold them: both have to be named values
// that live until Execute returns.
NodeInput Input(const Json& config, const Json& trigger) {
  NodeInput in;
  in.Config = &config;
  in.TriggerData = &trigger;
  in.ExecutionID = "e1";
  in.UserID = "u1";
  in.WorkflowName = "wf";
  in.TriggerType = "manual";
  return in;
}

// The first two cases reach no delivery function: one has no channel and falls back to "internal",
// the other writes "Feishu" with a capital letter, which is not the feishu channel. Both still
// count as sent and leave one audit event.
TEST(NotificationNode, ChannelsDeliverAndAuditAfterwards) {
  Json trigger = {{"name", "Ann"}};
  struct Case {
    Json config;
    // Expected number of calls to each delivery function.
    int feishu, email;
    std::string reason;  // "" sent
    std::string error;
  } cases[] = {
      {{{"subject_template", "hi {{.trigger.name}}"}}, 0, 0, "", ""},
      {{{"channel", "Feishu"}, {"subject_template", "s"}}, 0, 0, "", ""},
      {{{"channel", "feishu"}, {"recipients", "ou_1,ou_2"}, {"subject_template", "s"}}, 1, 0, "", ""},
      {{{"channel", "email"}, {"recipients", {"a@x.test", 5, "b@x.test"}}, {"body_template", "b"}}, 0, 1, "", ""},
  };
  for (const auto& tc : cases) {
    // A new recorder and audit service for each case, so the counts start at zero.
    Recorder rec;
    auto audit = std::make_shared<audit::RecordingAuditService>();
    notificationNode node(rec.Wire(audit));
    Json config = tc.config;
    NodeResult r = node.Execute(ctx::Background(), Input(config, trigger));
    ASSERT_FALSE(r.Err) << config.dump();
    EXPECT_EQ(r.Output->Status, "success");
    EXPECT_EQ(r.Output->Data["status"], "sent");
    EXPECT_EQ(rec.feishu.size(), size_t(tc.feishu));
    EXPECT_EQ(rec.email.size(), size_t(tc.email));
    auto events = audit->Events();
    // Exactly one event, whether or not a delivery function was called.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "WORKFLOW_NOTIFICATION");
    EXPECT_EQ(events[0].user_id, "u1");
    EXPECT_EQ(events[0].result, "SUCCESS");
    EXPECT_EQ(events[0].details["execution_id"], "e1");
    // The audit details and the node's output are built from the same recipient list.
    EXPECT_EQ(events[0].details["recipients"], r.Output->Data["recipients"]);
    EXPECT_FALSE(events[0].details.contains("reason"));
  }
  // The one text stays one recipient; numbers in a list are left out.
  Recorder rec;
  // A null audit service also shows that the delivery does not depend on auditing.
  notificationNode node(rec.Wire(nullptr));
  Json f = {{"channel", "feishu"}, {"recipients", "ou_1,ou_2"}, {"subject_template", "hi {{.trigger.name}}"}};
  node.Execute(ctx::Background(), Input(f, trigger));
  Json e = {{"channel", "email"}, {"recipients", {"a@x.test", 5, "b@x.test"}}, {"body_template", "b"}};
  node.Execute(ctx::Background(), Input(e, trigger));
  ASSERT_EQ(rec.feishu.size(), 1u);
  EXPECT_EQ(rec.feishu[0].to, std::vector<std::string>{"ou_1,ou_2"});
  EXPECT_EQ(rec.feishu[0].subject, "hi Ann");
  // The config has no body_template, and a missing template renders as an empty text.
  EXPECT_EQ(rec.feishu[0].body, "");
  ASSERT_EQ(rec.email.size(), 1u);
  // The 5 between the two addresses is skipped and the order of the rest is kept.
  EXPECT_EQ(rec.email[0].to, (std::vector<std::string>{"a@x.test", "b@x.test"}));
  EXPECT_EQ(rec.email[0].metadata, (std::map<std::string, std::string>{
                                       {"workflow_name", "wf"}, {"execution_id", "e1"}, {"trigger_type", "manual"}}));
}

// For each of the two channels one case has no delivery function and one has a function that
// fails. The error text has to be the same in the returned error, the output's Error field, its
// data and the audit details; no secrets are set, so masking changes nothing.
TEST(NotificationNode, FailuresCarryTheReasonInOutputAndAudit) {
  Json trigger = Json::object();
  struct Case {
    std::string channel;
    // False takes both delivery functions away.
    bool wired;
    std::string reason, error;
  } cases[] = {
      {"feishu", false, "feishu_not_enabled", "send_notification 节点配置了 channel=feishu，但飞书机器人未启用"},
      {"feishu", true, "feishu_send_failed", "send_notification 节点飞书通知发送失败: smtp down"},
      {"email", false, "email_not_configured", "send_notification 节点配置了 channel=email，但邮件服务未配置"},
      {"email", true, "email_send_failed", "send_notification 节点邮件通知发送失败: smtp down"},
  };
  for (const auto& tc : cases) {
    Recorder rec;
    // Matters to the wired cases; the others fail before a delivery function could be called.
    rec.fail_left = 1;
    auto audit = std::make_shared<audit::RecordingAuditService>();
    Deps deps = rec.Wire(audit);
    // Has to happen before the node is built, as the node keeps its own copy of the dependencies.
    if (!tc.wired) deps.FeishuNotify = nullptr, deps.EmailNotify = nullptr;
    notificationNode node(deps);
    Json config = {{"channel", tc.channel}, {"recipients", {"r"}}, {"subject_template", "s"}};
    NodeResult r = node.Execute(ctx::Background(), Input(config, trigger));
    ASSERT_TRUE(r.Err) << tc.reason;
    EXPECT_EQ(r.Err->Error(), tc.error);
    // Checked before the output is read, since an error could also come without one.
    ASSERT_TRUE(r.Output);
    EXPECT_EQ(r.Output->Status, "error");
    EXPECT_EQ(r.Output->Error, tc.error);
    EXPECT_EQ(r.Output->Data["status"], "failed");
    EXPECT_EQ(r.Output->Data["reason"], tc.reason);
    EXPECT_EQ(r.Output->Data["error"], tc.error);
    auto events = audit->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].result, "FAILURE");
    EXPECT_EQ(events[0].details["reason"], tc.reason);
    EXPECT_EQ(events[0].details["error"], tc.error);
  }
  // Validate needs none of the dependencies. The empty subject and the number 3 as body both count
  // as missing, so the node is refused.
  notificationNode node(Deps{});
  EXPECT_EQ(::vantri::testing::MustFail(node.Validate({{"subject_template", ""}, {"body_template", 3}}))->Error(),
            "send_notification 节点缺少 subject_template/body_template");
  EXPECT_TRUE(node.Validate({{"body_template", "b"}}));
}

// The audit record holds the run's secrets masked, in the forms an answer
// masks; the delivery and the node's output are as rendered.
TEST(NotificationNode, TheAuditRecordHoldsTheRunsSecretsMasked) {
  Recorder rec;
  auto audit = std::make_shared<audit::RecordingAuditService>();
  notificationNode node(rec.Wire(audit));
  // A slash and bytes beyond ASCII are characters a JSON writer may escape, so the value can look
  // different in the body, rendered through json, than in the subject.
  const std::vector<std::string> secrets = {"pw/\xE5\x8F\xA3-42"};
  const Json globals = {{"pw", secrets[0]}};
  const Json config = {{"channel", "feishu"},
                       {"recipients", "ou_1"},
                       {"subject_template", "pw {{.global.pw}}"},
                       {"body_template", "{{json .global}}"}};
  const Json trigger = Json::object();
  NodeInput in = Input(config, trigger);
  // The templates read the value from Variables, while the masking goes by the Secrets list; a
  // value missing from that list would be recorded in the clear.
  in.Variables = &globals;
  in.Secrets = &secrets;
  NodeResult r = node.Execute(ctx::Background(), in);
  ASSERT_FALSE(r.Err);
  ASSERT_EQ(rec.feishu.size(), 1u);
  // The recipient gets the real value; masking it here would break the message.
  EXPECT_EQ(rec.feishu[0].subject, "pw " + secrets[0]);
  EXPECT_EQ(r.Output->Data["subject"], "pw " + secrets[0]);
  auto events = audit->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].details["subject"], "pw ****");
  // The value alone is replaced, so the recorded body keeps its JSON shape.
  EXPECT_EQ(events[0].details["body"], R"({"pw":"****"})");
}

// Runs the node through the engine to show what a retry means for it: two planned failures make
// attempts one and two fail and the third succeed. Each attempt runs the whole node again, so it
// calls the email function and writes an audit event of its own.
TEST(NotificationNode, ThreeAttemptsWriteThreeEvents) {
  Recorder rec;
  rec.fail_left = 2;
  auto audit = std::make_shared<audit::RecordingAuditService>();
  // The registry's copy of the Deps still points at rec, which is declared first and so destroyed
  // last.
  auto reg = NewRegistry(rec.Wire(audit));
  Engine engine(reg, {});
  WorkflowSpec spec;
  spec.Nodes.push_back({"n", "send_notification",
                        Json{{"channel", "email"}, {"recipients", {"a@x.test"}}, {"subject_template", "s"}}});
  ExecutionContext ec;
  ec.ExecutionID = "e1";
  ec.StartedAt = text::Now();
  ASSERT_TRUE(engine.Execute(ctx::Background(), spec, ec));
  // The two failures leave no mark on the final state of the run; they can be seen in the audit
  // events.
  EXPECT_EQ(ec.Status, "completed");
  EXPECT_EQ(rec.email.size(), 3u);
  auto events = audit->Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].result, "FAILURE");
  EXPECT_EQ(events[1].result, "FAILURE");
  EXPECT_EQ(events[2].result, "SUCCESS");
  EXPECT_EQ(ec.NodeStates.at("n").Status, "completed");
}

}  // namespace
}  // namespace vantri::ostrel::workflow
