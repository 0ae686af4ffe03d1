/*
 * Holds the small helpers behind the node contract: accessors that turn absent maps into a null
 * value, builders for node results, and readers of settings that treat a wrong type as absent.
 */
#include "products/ostrel/workflow/node.h"

namespace vantri::ostrel::workflow {
namespace {
// Has static lifetime, so the accessors can return a reference to it when a map is absent.
const Json kNull;
}

const Json& NodeInput::config() const { return Config ? *Config : kNull; }
const Json& NodeInput::variables() const { return Variables ? *Variables : kNull; }
const Json& NodeInput::triggerData() const { return TriggerData ? *TriggerData : kNull; }

NodeResult Succeed(Json data, std::vector<std::string> next_nodes) {
  auto out = std::make_shared<NodeOutput>();
  out->Data = std::move(data);
  out->Status = "success";
  out->NextNodes = std::move(next_nodes);
  return {std::move(out), nullptr};
}

NodeResult HardFailure(vantri::Error err, NodeOutputPtr output) { return {std::move(output), std::move(err)}; }

std::string ConfigString(const Json& config, std::string_view key) {
  if (!config.is_object()) return {};
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The pointer leads into config itself and is valid only while that object lives unchanged.
const Json* ConfigObject(const Json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  if (it == config.end() || !it->is_object()) return nullptr;
  return &*it;
}

}  // namespace vantri::ostrel::workflow
