// The notification node: renders "subject_template" and "body_template" and
// delivers them on "channel": "feishu" and "email" through the server's
// delivery functions, any other channel ("internal") by its audit record.
// Every attempt writes one WORKFLOW_NOTIFICATION audit event after the
// delivery, "SUCCESS" or "FAILURE" (with "reason" and "error").
// Output {"channel", "recipients", "subject", "body", "status": "sent"}; a
// failed delivery is a hard failure whose output adds "status": "failed",
// "error" and "reason".
#pragma once

#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class notificationNode final : public WorkflowNode {
 public:
  explicit notificationNode(Deps deps) : deps_(std::move(deps)) {}
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "send_notification"; }
  std::string Type() const override { return "send_notification"; }
  // "subject_template" or "body_template" a non-empty text.
  Status Validate(const Json& config) const override;

 private:
  Deps deps_;
};

// The recipients setting: the texts of a list in order, one text as is,
// anything else none.
std::vector<std::string> notificationRecipients(const Json& config);

}  // namespace vantri::ostrel::workflow
