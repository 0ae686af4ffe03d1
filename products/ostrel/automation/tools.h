// The copilot's tools over the data platform's ontology API: their
// definitions for the model and their runs.
#pragma once

#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/llm/client.h"

namespace vantri::ostrel::oag {
class Client;
}

namespace vantri::ostrel::automation {

// query_objects, execute_action, list_change_events.
const std::vector<llm::ToolDef>& ToolDefinitions();

// Runs the tool name with its arguments (a JSON object) and answers its
// data. The calls carry the token that c carries; a null client answers
// that the ontology API is not enabled.
Result<Json> RunTool(const ctx::Context& c, const oag::Client* client, const std::string& name, const Json& args);

}  // namespace vantri::ostrel::automation
