// The JSON answers of the model in schema inference: the object cut out of
// a reply, its list checked member by member, and the second call made
// once when the first reply is not valid JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/llm/reply.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"

namespace vantri::ostrel::schemaai {

// The retry sentence appended (after two line breaks) to the prompt of the second call.
inline constexpr const char* kRetrySentence = llm::kJSONRetrySentence;

// The warnings of a call that failed, a second call that failed, and two invalid replies.
struct replyWarnings {
  const char* call_failed;
  const char* retry_failed;
  const char* twice_invalid;
};

// Checks one element of the answer's list (members of the right JSON types).
using itemCheck = std::function<Status(const Json&)>;
Status relationshipItemCheck(const Json& item);
Status annotationItemCheck(const Json& item);

struct jsonReply {
  std::optional<Json> list;  // the answer's list (empty when the key is missing); none when unusable
  int retries = 0;           // second calls made
};

// Calls the model with the task "schema_annotation"; `what` names the
// answer in parse errors ("relationship", "annotation").
jsonReply askJSON(const ctx::Context& c, llm::LLMService& llm, const std::string& prompt, const std::string& key,
                  const log::Logger& logger, const replyWarnings& warnings, const itemCheck& check);

// A checked element's text member ("" when absent or null) and number (0).
std::string memberText(const Json& item, const char* key);
double memberNumber(const Json& item, const char* key);

// The list under key in the reply, or why the reply does not decode.
Result<Json> parseReply(const std::string& reply, const std::string& key, const itemCheck& check);

}  // namespace vantri::ostrel::schemaai
