/*
 * Reports the run's trigger type and data as a successful result, and checks the configured type
 * against a fixed list.
 */
#include "products/ostrel/workflow/trigger.h"

namespace vantri::ostrel::workflow {

NodeResult triggerNode::Execute(const ctx::Context&, const NodeInput& in) {
  const Json& data = in.triggerData();
  // Null data becomes an empty map, so trigger_data is not null.
  return Succeed({{"trigger_type", in.TriggerType}, {"trigger_data", data.is_null() ? Json::object() : data}});
}

Status triggerNode::Validate(const Json& config) const {
  std::string t = ConfigString(config, "trigger_type");
  if (t.empty() || t == "manual" || t == "cron" || t == "webhook" || t == "event") return {};
  return Fail(NewError("trigger_type 非法: " + t + "（支持 manual/cron/webhook/event）"));
}

}  // namespace vantri::ostrel::workflow
