// The execute_caldrin_action node: one ontology action of the data
// platform, through the ontology client, with an idempotency key; and the
// typed template values of its "params".
//
// Every outcome is an output (soft failures have Status "error"), so the
// engine never retries the action. The client chooses the token: the
// caller's own under oag::TokenCtxKey (a manual run), else the service
// token.
//
//   {"type":"execute_caldrin_action","config":{"action_name":"update_order_status",
//    "object_type_id":"{{.trigger.event.object_type_id}}","params":{"qty":"{{.q.output.row_count}}"}}}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {

class executeCaldrinActionNode final : public WorkflowNode {
 public:
  executeCaldrinActionNode(std::shared_ptr<oag::Client> client, log::Logger logger)
      : oagClient(std::move(client)), logger_(std::move(logger)) {}
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override;
  std::string ID() const override { return "execute_caldrin_action"; }
  std::string Type() const override { return "execute_caldrin_action"; }
  Status Validate(const Json& config) const override;

 private:
  std::shared_ptr<oag::Client> oagClient;
  log::Logger logger_;
};

// The positive id under key: a number, or a text rendered and read as an
// unsigned decimal. 0 when there is none: missing, null, zero, negative,
// past the unsigned 64-bit range, not a number.
uint64_t resolveNodeUint(const Json& config, std::string_view key, const NodeInput& in);

// A setting value as it is sent: texts through inferTypedTemplate, objects
// and lists copied element by element, anything else unchanged.
Json renderTemplateValue(const Json& value, const NodeInput& in);
// A text without "{{" as it is; a single reference to a number or boolean
// as that value; otherwise the rendering read by inferScalarString.
Json inferTypedTemplate(std::string_view text, const NodeInput& in);
// "{{ .a.b }}" gives "a.b"; empty when the text is not one plain reference.
std::string singleRefPath(std::string_view text);
// "true"/"false" in any case as booleans, decimal texts as integers or
// floats; anything else the text unchanged.
Json inferScalarString(std::string_view text);

}  // namespace vantri::ostrel::workflow
