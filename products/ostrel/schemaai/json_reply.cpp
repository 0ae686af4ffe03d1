/*
 * Turns free text from the model into a checked JSON list, or reports that none could be had.
 * askJSON makes the call and hands the reply to parseReply, which cuts out the object, finds the
 * list under the key and runs the caller's check on its elements. An invalid reply leads to one
 * more call; a failed call does not. The check covers JSON types alone, so callers still have to
 * compare names and values with the catalogue.
 */
#include "products/ostrel/schemaai/json_reply.h"

#include "platform/llm/reply.h"
#include "platform/text/text.h"
#include "products/ostrel/schemaai/service.h"

namespace vantri::ostrel::schemaai {

namespace {

// Missing and null members pass, and members not listed are ignored; only a present value of the
// wrong type fails. So {"confidence":"0.9"} is refused for its quotes, while {} passes.
Status members(const Json& item, std::initializer_list<const char*> texts, const char* number) {
  if (!item.is_object()) return Fail(NewError("element is not an object"));
  for (const char* k : texts) {
    auto it = item.find(k);
    if (it != item.end() && !it->is_null() && !it->is_string())
      return Fail(NewError(std::string("field ") + k + " must be a string"));
  }
  auto it = item.find(number);
  if (it != item.end() && !it->is_null() && !it->is_number())
    return Fail(NewError(std::string("field ") + number + " must be a number"));
  return {};
}

}  // namespace

std::string memberText(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double memberNumber(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string extractJSON(const std::string& reply) { return llm::ExtractJSON(reply); }

Status relationshipItemCheck(const Json& item) {
  return members(item, {"from_table", "from_column", "to_table", "to_column", "relation_type", "reason"}, "confidence");
}

Status annotationItemCheck(const Json& item) {
  return members(item, {"table_name", "column_name", "semantic_type", "description"}, "confidence");
}

Result<Json> parseReply(const std::string& reply, const std::string& key, const itemCheck& check) {
  // Used in error texts only; a key other than "relationships" is reported as an annotation.
  const std::string what = key == "relationships" ? "relationship" : "annotation";
  const std::string body = extractJSON(reply);
  if (body.empty()) return Fail(NewError("empty LLM output"));
  auto invalid = [&](const std::string& why) { return Fail(NewError("invalid " + what + " JSON: " + why)); };
  auto j = json::Parse(body);
  if (!j) return invalid(ErrorText(j.error()));
  if (!j->is_object()) return invalid("answer is not an object");
  auto it = j->find(key);
  // A missing or null list counts as a valid empty answer, so it does not cause a second call.
  if (it == j->end() || it->is_null()) return Json::array();
  if (!it->is_array()) return invalid(key + " is not a list");
  // One bad element rejects the whole reply, which is what makes askJSON ask again.
  for (const auto& item : *it)
    if (auto st = check(item); !st) return invalid(ErrorText(st.error()));
  return *it;
}

jsonReply askJSON(const ctx::Context& c, llm::LLMService& llm, const std::string& prompt, const std::string& key,
                  const log::Logger& logger, const replyWarnings& warnings, const itemCheck& check) {
  jsonReply out;
  auto first = llm.GenerateText(c, prompt, "schema_annotation");
  if (!first) {
    // No second call here: the retry answers bad JSON, not a failed call.
    logger.Warn(c, warnings.call_failed, {{"error", ErrorText(first.error())}});
    return out;
  }
  auto parsed = parseReply(*first, key, check);
  if (!parsed) {
    // Set before the call, so a second call that fails is counted as well.
    out.retries = 1;
    // The whole prompt is sent again with the retry sentence; the invalid reply is not included.
    auto second = llm.GenerateText(c, prompt + "\n\n" + kRetrySentence, "schema_annotation");
    if (!second) {
      logger.Warn(c, warnings.retry_failed, {{"error", ErrorText(second.error())}});
      return out;
    }
    parsed = parseReply(*second, key, check);
    if (!parsed) {
      logger.Warn(c, warnings.twice_invalid, {{"error", ErrorText(parsed.error())}});
      return out;
    }
  }
  out.list = std::move(*parsed);
  return out;
}

}  // namespace vantri::ostrel::schemaai
