/*
 * Renders a message from the node's settings, hands it to the delivery function of its channel and
 * then records the attempt. Execute keeps two versions of the text: the rendered one for the
 * delivery and the node's output, and a masked one for the log and the audit record. The outcome
 * travels in a reason and a failure text that the audit step and the return value both read, so
 * delivery has to come before either.
 */
#include "products/ostrel/workflow/notification.h"

#include "platform/audit/audit_service.h"
#include "platform/confine/redact.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/secrets.h"

namespace vantri::ostrel::workflow {

// Keeps order and duplicates. A single text is not split: "ou_1,ou_2" stays one recipient.
std::vector<std::string> notificationRecipients(const Json& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  auto it = config.find("recipients");
  if (it == config.end()) return out;
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const Json& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

NodeResult notificationNode::Execute(const ctx::Context& c, const NodeInput& in) {
  const Json& config = in.config();
  std::string channel = ConfigString(config, "channel");
  // The channel is compared exactly further down, so "Feishu" matches neither delivery branch and
  // ends as sent with its audit record alone.
  if (channel.empty()) channel = "internal";
  std::vector<std::string> recipients = notificationRecipients(config);
  std::string subject = renderTemplateString(ConfigString(config, "subject_template"), in);
  std::string body = renderTemplateString(ConfigString(config, "body_template"), in);
  const Json recipient_list = recipients;
  // The log lines (the notifiers' too) and the audit record hold the run's
  // secrets masked; the delivery goes as the definition says.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& secrets = in.Secrets ? *in.Secrets : kNone;
  const ctx::Context delivery = secrets.empty() ? c : confine::WithSecrets(c, secrets);
  const std::string shown_subject = Redact(subject, secrets);
  const std::string shown_body = Redact(body, secrets);

  deps_.Logger.Info(c, "工作流通知发送",
                    {{"execution_id", in.ExecutionID}, {"channel", channel},
                     {"recipients", json::Write(recipient_list)}, {"subject", shown_subject}, {"body", shown_body}});

  // Holds the text unmasked, as later nodes read it; "status" is added once the outcome is known.
  Json summary = {{"channel", channel}, {"recipients", recipient_list}, {"subject", subject}, {"body", body}};

  // The delivery: none for "internal" (its audit event is the notification).
  std::string reason;
  // An empty reason means success to the steps below, so a failing branch has to set both texts.
  std::string failure;
  if (channel == "feishu") {
    if (!deps_.FeishuNotify) {
      reason = "feishu_not_enabled";
      failure = "send_notification 节点配置了 channel=feishu，但飞书机器人未启用";
    } else if (auto st = deps_.FeishuNotify(delivery, recipients, subject, body); !st) {
      reason = "feishu_send_failed";
      failure = "send_notification 节点飞书通知发送失败: " + st.error()->Error();
    }
  } else if (channel == "email") {
    if (!deps_.EmailNotify) {
      reason = "email_not_configured";
      failure = "send_notification 节点配置了 channel=email，但邮件服务未配置";
    } else {
      std::map<std::string, std::string> metadata = {
          {"workflow_name", in.WorkflowName}, {"execution_id", in.ExecutionID}, {"trigger_type", in.TriggerType}};
      if (auto st = deps_.EmailNotify(delivery, recipients, subject, body, metadata); !st) {
        reason = "email_send_failed";
        failure = "send_notification 节点邮件通知发送失败: " + st.error()->Error();
      }
    }
  }

  // Runs after the delivery because the event's result depends on it. Without an audit service the
  // step is skipped.
  if (deps_.Audit) {
    Json details = {{"execution_id", in.ExecutionID}, {"channel", channel}, {"recipients", recipient_list},
                    {"subject", shown_subject}, {"body", shown_body}};
    if (!reason.empty()) {
      details["reason"] = reason;
      // The failure text can quote the notifier's own error, which may repeat parts of the
      // message, so it is masked here as well.
      details["error"] = Redact(failure, secrets);
    }
    if (auto st = deps_.Audit->LogEvent(c, in.UserID, "WORKFLOW_NOTIFICATION", details,
                                        reason.empty() ? "SUCCESS" : "FAILURE");
        !st) {
      // A lost audit record is logged and leaves the outcome alone: turning it into a node failure
      // could lead to another attempt and a second delivery of a message already sent.
      deps_.Logger.Warn(c, "通知审计落库失败", {{"error", Redact(st.error()->Error(), secrets)}});
    }
  }

  if (reason.empty()) {
    summary["status"] = "sent";
    return Succeed(std::move(summary));
  }
  // The error travels with an output, so the state of a failed node still shows channel,
  // recipients and reason. The summary is moved here and not read again.
  auto out = std::make_shared<NodeOutput>();
  out->Data = std::move(summary);
  out->Data["status"] = "failed";
  out->Data["error"] = failure;
  out->Data["reason"] = reason;
  out->Status = "error";
  out->Error = failure;
  return HardFailure(NewError(failure), std::move(out));
}

// Looks at the templates before rendering, and one of the two is enough. A template that renders
// to an empty text still passes.
Status notificationNode::Validate(const Json& config) const {
  if (ConfigString(config, "subject_template").empty() && ConfigString(config, "body_template").empty()) {
    return Fail(NewError("send_notification 节点缺少 subject_template/body_template"));
  }
  return {};
}

}  // namespace vantri::ostrel::workflow
