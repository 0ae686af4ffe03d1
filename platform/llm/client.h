// The OpenAI-compatible chat-completion client and the chat records shared
// by the gateway and its callers.
//
//   auto client = llm::NewOpenAICompatibleClient(base, key, "model", http, "");
//   auto res = client->Chat(c, {{.role = "user", .content = "hi"}});
//   auto out = client->StreamChat(c, msgs, [](const llm::StreamChunk& ch) { ... });
//   if (out.error) ...;  // out.content holds what arrived before the failure
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::http {
class Client;
}

namespace vantri::llm {

struct FunctionDef {
  std::string name{};
  std::string description{};
  Json parameters{};  // any JSON value; null is left out
};

struct ToolDef {
  std::string type = "function";
  FunctionDef function{};
};

struct ToolCallFunction {
  std::string name{};
  std::string arguments{};  // JSON text
};

struct ToolCall {
  std::string id{};
  std::string type{};
  ToolCallFunction function{};
};

struct ChatMessage {
  std::string role{};  // "system", "user", "assistant", "tool"
  std::string content{};
  std::string reasoning_content{};
  std::vector<ToolCall> tool_calls{};
  std::string tool_call_id{};
};

// Sampling values; an absent value is left out of the request.
struct ChatParams {
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<double> PresencePenalty{};
  std::optional<double> FrequencyPenalty{};
  std::optional<int64_t> MaxTokens{};
};

struct ThinkingConfig {
  std::string type{};  // "enabled" or "disabled"
};

// The request body as sent.
struct ChatRequest {
  std::string model{};
  std::vector<ChatMessage> messages{};
  bool stream = false;
  std::vector<ToolDef> tools{};
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<double> presence_penalty{};
  std::optional<double> frequency_penalty{};
  std::optional<int64_t> max_tokens{};
  std::string reasoning_effort{};
  std::optional<ThinkingConfig> thinking{};
};

struct ChatChoiceMessage {
  std::string content{};
  std::string reasoning_content{};
  std::vector<ToolCall> tool_calls{};
};

struct ChatChoice {
  int64_t index = 0;
  ChatChoiceMessage message{};
  std::optional<std::string> finish_reason{};
};

struct UsageInfo {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;  // left out of JSON when 0
};

struct ChatResponse {
  std::string id{};
  std::vector<ChatChoice> choices{};
  UsageInfo usage{};
};

struct StreamDelta {
  std::string role{};
  std::string content{};
  std::string reasoning_content{};
};

struct StreamChoice {
  int64_t index = 0;
  StreamDelta delta{};
  std::optional<std::string> finish_reason{};
};

struct StreamChunk {
  std::string id{};
  std::vector<StreamChoice> choices{};
  Error error{};  // set by the gateway only; never part of the JSON
};

// The text of a streamed answer and how the stream ended (null: normally).
struct StreamResult {
  std::string content{};
  Error error{};
};

using ChunkHandler = std::function<void(const StreamChunk&)>;

// JSON in the key order of the wire format.
Json ToJson(const FunctionDef& v);
Json ToJson(const ToolDef& v);
Json ToJson(const ToolCall& v);
Json ToJson(const ChatMessage& v);
Json ToJson(const ThinkingConfig& v);
Json ToJson(const ChatRequest& v);
Json ToJson(const ChatChoiceMessage& v);
Json ToJson(const ChatChoice& v);
Json ToJson(const UsageInfo& v);
Json ToJson(const ChatResponse& v);
Json ToJson(const StreamDelta& v);
Json ToJson(const StreamChoice& v);
Json ToJson(const StreamChunk& v);

Status FromJson(const Json& j, ToolCall& out);
Status FromJson(const Json& j, ToolDef& out);
Status FromJson(const Json& j, ChatMessage& out);
Status FromJson(const Json& j, ChatParams& out);
Status FromJson(const Json& j, ChatResponse& out);
Status FromJson(const Json& j, StreamChunk& out);

// The thinking override of a call ("enabled" or "disabled"), carried in
// the context; the gateway sets it per task type.
ctx::Context WithThinkingOverride(const ctx::Context& c, std::string mode);
// The override, or empty when the context carries none (or not a text).
std::string ThinkingOverrideFrom(const ctx::Context& c);

// Applies the thinking rule to a request: the override when non-empty,
// else the client's reasoning effort.
void ApplyThinking(ChatRequest& req, const std::string& override_mode, const std::string& reasoning_effort);

// One provider's chat-completion interface. Read-only after construction;
// safe for concurrent calls.
class OpenAICompatibleClient {
 public:
  std::string BaseURL{};
  std::string APIKey{};
  std::string DefaultModel{};
  std::shared_ptr<const http::Client> HTTPClient{};
  std::string ReasoningEffort{};
  double Temperature = 0;  // ChatSimple only, when > 0
  int64_t MaxTokens = 0;   // ChatSimple only, when > 0
  std::chrono::milliseconds Timeout{0};  // carried only

  Result<ChatResponse> Chat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                            const std::optional<ChatParams>& params = std::nullopt) const;
  Result<ChatResponse> ChatWithModel(const ctx::Context& c, const std::string& model,
                                     const std::vector<ChatMessage>& messages,
                                     const std::optional<ChatParams>& params = std::nullopt) const;
  Result<ChatResponse> ChatWithTools(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                     const std::vector<ToolDef>& tools,
                                     const std::optional<ChatParams>& params = std::nullopt) const;
  // The first choice's text; thinking always disabled.
  Result<std::string> ChatSimple(const ctx::Context& c, const std::string& systemPrompt,
                                 const std::string& userMessage) const;
  // Server-sent events; on_chunk (may be empty) runs on the calling thread
  // for each decoded chunk. Cancelling c aborts the transfer.
  StreamResult StreamChat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                          const ChunkHandler& on_chunk = {}) const;

 private:
  Result<ChatResponse> doRequest(const ctx::Context& c, const ChatRequest& req) const;
};

// A client; a null http_client gets a new one with a 120 s overall timeout.
std::shared_ptr<OpenAICompatibleClient> NewOpenAICompatibleClient(std::string base_url, std::string api_key,
                                                                  std::string model,
                                                                  std::shared_ptr<const http::Client> http_client,
                                                                  std::string reasoning_effort);

}  // namespace vantri::llm
