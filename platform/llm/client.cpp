/*
 * Turns chat calls into JSON POST requests to a provider's /chat/completions address and decodes
 * the answers, whole or streamed. Each public call fills a ChatRequest, settles its thinking
 * fields, and hands it to BuildRequest, which writes the body and headers. Whole answers go
 * through doRequest and FromJson; StreamChat decodes one line at a time and gathers the text as it
 * arrives. Failures come back as error values prefixed with the stage that failed. The calls are
 * const and keep their working state in locals, so they share only the client's settings and the
 * HTTP client.
 */
#include "platform/llm/client.h"

#include <fmt/format.h>

#include <utility>

#include "platform/http/client.h"
#include "platform/text/text.h"

namespace vantri::llm {
namespace {

// The key under which WithThinkingOverride stores the mode and ThinkingOverrideFrom looks it up;
// both must use the same one.
constexpr std::string_view ctxKeyThinking = "llm.thinking_override";
// 1 << 20 = 1,048,576 bytes, passed as the longest line of a stream.
constexpr size_t kMaxStreamLine = size_t{1} << 20;

// Readers that take null and absent members as empty and refuse other types.
Status ReadString(const Json& j, std::string_view key, std::string& out) {
  auto it = j.find(key);
  // Leaves out untouched, so a default already in the field survives, such as the type "function"
  // of a ToolDef.
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(fmt::format("member {} is not a string", key)));
  out = it->get<std::string>();
  return {};
}

Status ReadInt(const Json& j, std::string_view key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(NewError(fmt::format("member {} is not a number", key)));
  // Some providers may write whole numbers as 12.0, so floats are accepted and cut toward zero:
  // 12.9 gives 12.
  out = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  return {};
}

Status ReadOptString(const Json& j, std::string_view key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(NewError(fmt::format("member {} is not a string", key)));
  out = it->get<std::string>();
  return {};
}

Status ReadOptDouble(const Json& j, std::string_view key, std::optional<double>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_number()) return Fail(NewError(fmt::format("member {} is not a number", key)));
  out = it->get<double>();
  return {};
}

// Folds absent and null into nullptr so callers test one case. The pointer refers into j and is
// valid only while j lives unchanged.
const Json* Member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

Status RequireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(NewError(fmt::format("{} is not an object", what)));
  return {};
}

// Appends to out without clearing it. A bad element ends the read with an error, and the calls
// before it are already in out.
Status ReadToolCalls(const Json& j, std::vector<ToolCall>& out) {
  const Json* arr = Member(j, "tool_calls");
  if (!arr) return {};
  if (!arr->is_array()) return Fail(NewError("member tool_calls is not an array"));
  for (const Json& e : *arr) {
    ToolCall tc;
    VT_CHECK(FromJson(e, tc));
    out.push_back(std::move(tc));
  }
  return {};
}

Json ToolCallsJson(const std::vector<ToolCall>& calls) {
  Json arr = Json::array();
  for (const auto& tc : calls) arr.push_back(ToJson(tc));
  return arr;
}

http::Headers ChatHeaders(const std::string& api_key) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
}

// Turns an exception thrown while decoding into a failed Status, so callers of the two answer
// decoders have one error path to handle.
template <class F>
Status Guard(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(NewError(e.what()));
  }
}

}  // namespace

// ---- JSON

Json ToJson(const FunctionDef& v) {
  Json j = Json::object();
  j["name"] = v.name;
  if (!v.description.empty()) j["description"] = v.description;
  // A null here means no parameters were given; an empty object is not null and is still written.
  if (!v.parameters.is_null()) j["parameters"] = v.parameters;
  return j;
}

Json ToJson(const ToolDef& v) { return Json{{"type", v.type}, {"function", ToJson(v.function)}}; }

Json ToJson(const ToolCall& v) {
  return Json{{"id", v.id},
              {"type", v.type},
              {"function", Json{{"name", v.function.name}, {"arguments", v.function.arguments}}}};
}

Json ToJson(const ChatMessage& v) {
  Json j = Json::object();
  j["role"] = v.role;
  // A message that carries only tool calls is written without a content member. ChatChoiceMessage
  // differs: it writes content even when empty.
  if (!v.content.empty()) j["content"] = v.content;
  if (!v.reasoning_content.empty()) j["reasoning_content"] = v.reasoning_content;
  if (!v.tool_calls.empty()) j["tool_calls"] = ToolCallsJson(v.tool_calls);
  if (!v.tool_call_id.empty()) j["tool_call_id"] = v.tool_call_id;
  return j;
}

Json ToJson(const ThinkingConfig& v) { return Json{{"type", v.type}}; }

Json ToJson(const ChatRequest& v) {
  Json j = Json::object();
  j["model"] = v.model;
  Json msgs = Json::array();
  for (const auto& m : v.messages) msgs.push_back(ToJson(m));
  j["messages"] = std::move(msgs);
  // Written even when false, unlike the optional members below.
  j["stream"] = v.stream;
  if (!v.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : v.tools) tools.push_back(ToJson(t));
    j["tools"] = std::move(tools);
  }
  // Tests presence, not value: a temperature of 0 is sent as 0, while an absent one leaves the
  // choice to the provider.
  if (v.temperature) j["temperature"] = *v.temperature;
  if (v.top_p) j["top_p"] = *v.top_p;
  if (v.presence_penalty) j["presence_penalty"] = *v.presence_penalty;
  if (v.frequency_penalty) j["frequency_penalty"] = *v.frequency_penalty;
  if (v.max_tokens) j["max_tokens"] = *v.max_tokens;
  if (!v.reasoning_effort.empty()) j["reasoning_effort"] = v.reasoning_effort;
  if (v.thinking) j["thinking"] = ToJson(*v.thinking);
  return j;
}

Json ToJson(const ChatChoiceMessage& v) {
  Json j = Json::object();
  j["content"] = v.content;
  if (!v.reasoning_content.empty()) j["reasoning_content"] = v.reasoning_content;
  if (!v.tool_calls.empty()) j["tool_calls"] = ToolCallsJson(v.tool_calls);
  return j;
}

Json ToJson(const ChatChoice& v) {
  Json j = Json::object();
  j["index"] = v.index;
  j["message"] = ToJson(v.message);
  // An unfinished choice gets an explicit null rather than a missing member; ReadOptString reads
  // both back as absent.
  j["finish_reason"] = v.finish_reason ? Json(*v.finish_reason) : Json(nullptr);
  return j;
}

Json ToJson(const UsageInfo& v) {
  Json j = Json::object();
  j["prompt_tokens"] = v.prompt_tokens;
  j["completion_tokens"] = v.completion_tokens;
  if (v.total_tokens != 0) j["total_tokens"] = v.total_tokens;
  return j;
}

Json ToJson(const ChatResponse& v) {
  Json choices = Json::array();
  for (const auto& ch : v.choices) choices.push_back(ToJson(ch));
  return Json{{"id", v.id}, {"choices", std::move(choices)}, {"usage", ToJson(v.usage)}};
}

Json ToJson(const StreamDelta& v) {
  Json j = Json::object();
  if (!v.role.empty()) j["role"] = v.role;
  if (!v.content.empty()) j["content"] = v.content;
  if (!v.reasoning_content.empty()) j["reasoning_content"] = v.reasoning_content;
  return j;
}

Json ToJson(const StreamChoice& v) {
  Json j = Json::object();
  j["index"] = v.index;
  j["delta"] = ToJson(v.delta);
  j["finish_reason"] = v.finish_reason ? Json(*v.finish_reason) : Json(nullptr);
  return j;
}

Json ToJson(const StreamChunk& v) {
  Json choices = Json::array();
  for (const auto& ch : v.choices) choices.push_back(ToJson(ch));
  return Json{{"id", v.id}, {"choices", std::move(choices)}};
}

Status FromJson(const Json& j, ToolCall& out) {
  VT_CHECK(RequireObject(j, "tool call"));
  VT_CHECK(ReadString(j, "id", out.id));
  VT_CHECK(ReadString(j, "type", out.type));
  // A call without a function member is accepted, with name and arguments left as they were.
  // Arguments stay JSON text and are not parsed here.
  if (const Json* f = Member(j, "function")) {
    VT_CHECK(RequireObject(*f, "function"));
    VT_CHECK(ReadString(*f, "name", out.function.name));
    VT_CHECK(ReadString(*f, "arguments", out.function.arguments));
  }
  return {};
}

Status FromJson(const Json& j, ToolDef& out) {
  VT_CHECK(RequireObject(j, "tool"));
  VT_CHECK(ReadString(j, "type", out.type));
  if (const Json* f = Member(j, "function")) {
    VT_CHECK(RequireObject(*f, "function"));
    VT_CHECK(ReadString(*f, "name", out.function.name));
    VT_CHECK(ReadString(*f, "description", out.function.description));
    // Copied as it stands, with no type check, since parameters may be any JSON value.
    if (const Json* p = Member(*f, "parameters")) out.function.parameters = *p;
  }
  return {};
}

Status FromJson(const Json& j, ChatMessage& out) {
  VT_CHECK(RequireObject(j, "message"));
  VT_CHECK(ReadString(j, "role", out.role));
  VT_CHECK(ReadString(j, "content", out.content));
  VT_CHECK(ReadString(j, "reasoning_content", out.reasoning_content));
  VT_CHECK(ReadToolCalls(j, out.tool_calls));
  VT_CHECK(ReadString(j, "tool_call_id", out.tool_call_id));
  return {};
}

// Members that are absent or null leave their optional as it was, so with a fresh out they are
// later left out of the request.
Status FromJson(const Json& j, ChatParams& out) {
  VT_CHECK(RequireObject(j, "params"));
  VT_CHECK(ReadOptDouble(j, "temperature", out.Temperature));
  VT_CHECK(ReadOptDouble(j, "top_p", out.TopP));
  VT_CHECK(ReadOptDouble(j, "presence_penalty", out.PresencePenalty));
  VT_CHECK(ReadOptDouble(j, "frequency_penalty", out.FrequencyPenalty));
  // Read by hand because ReadInt fills a plain integer and could not tell an absent limit from 0.
  // Floats are cut as there: 256.0 gives 256.
  if (const Json* m = Member(j, "max_tokens")) {
    if (!m->is_number()) return Fail(NewError("member max_tokens is not a number"));
    out.MaxTokens = m->is_number_float() ? static_cast<int64_t>(m->get<double>()) : m->get<int64_t>();
  }
  return {};
}

Status FromJson(const Json& j, ChatResponse& out) {
  // On failure out may be partly filled, so callers must drop it, as doRequest does.
  return Guard([&]() -> Status {
    VT_CHECK(RequireObject(j, "response"));
    VT_CHECK(ReadString(j, "id", out.id));
    if (const Json* arr = Member(j, "choices")) {
      if (!arr->is_array()) return Fail(NewError("member choices is not an array"));
      for (const Json& e : *arr) {
        VT_CHECK(RequireObject(e, "choice"));
        ChatChoice ch;
        VT_CHECK(ReadInt(e, "index", ch.index));
        if (const Json* m = Member(e, "message")) {
          VT_CHECK(RequireObject(*m, "message"));
          VT_CHECK(ReadString(*m, "content", ch.message.content));
          VT_CHECK(ReadString(*m, "reasoning_content", ch.message.reasoning_content));
          VT_CHECK(ReadToolCalls(*m, ch.message.tool_calls));
        }
        VT_CHECK(ReadOptString(e, "finish_reason", ch.finish_reason));
        // Stored only after all its members were read, so a choice that fails halfway never
        // reaches out.
        out.choices.push_back(std::move(ch));
      }
    }
    if (const Json* u = Member(j, "usage")) {
      VT_CHECK(RequireObject(*u, "usage"));
      VT_CHECK(ReadInt(*u, "prompt_tokens", out.usage.prompt_tokens));
      VT_CHECK(ReadInt(*u, "completion_tokens", out.usage.completion_tokens));
      VT_CHECK(ReadInt(*u, "total_tokens", out.usage.total_tokens));
    }
    return {};
  });
}

Status FromJson(const Json& j, StreamChunk& out) {
  // Follows the rules of the whole-answer decoder, with a delta in place of the message. Only
  // role, content and reasoning text are taken from the delta; other members are ignored without
  // an error.
  return Guard([&]() -> Status {
    VT_CHECK(RequireObject(j, "chunk"));
    VT_CHECK(ReadString(j, "id", out.id));
    if (const Json* arr = Member(j, "choices")) {
      if (!arr->is_array()) return Fail(NewError("member choices is not an array"));
      for (const Json& e : *arr) {
        VT_CHECK(RequireObject(e, "choice"));
        StreamChoice ch;
        VT_CHECK(ReadInt(e, "index", ch.index));
        if (const Json* d = Member(e, "delta")) {
          VT_CHECK(RequireObject(*d, "delta"));
          VT_CHECK(ReadString(*d, "role", ch.delta.role));
          VT_CHECK(ReadString(*d, "content", ch.delta.content));
          VT_CHECK(ReadString(*d, "reasoning_content", ch.delta.reasoning_content));
        }
        VT_CHECK(ReadOptString(e, "finish_reason", ch.finish_reason));
        out.choices.push_back(std::move(ch));
      }
    }
    return {};
  });
}

// ---- thinking

ctx::Context WithThinkingOverride(const ctx::Context& c, std::string mode) {
  return c.WithValue(std::string(ctxKeyThinking), std::move(mode));
}

std::string ThinkingOverrideFrom(const ctx::Context& c) {
  if (const auto* s = c.ValueAs<std::string>(ctxKeyThinking)) return *s;
  return {};
}

namespace {

// Switches thinking on and drops the four sampling values, so it must run after they were copied
// in. max_tokens is kept. An empty effort becomes "high".
void applyThinkingEnabled(ChatRequest& req, const std::string& effort) {
  req.thinking = ThinkingConfig{"enabled"};
  req.reasoning_effort = effort.empty() ? "high" : effort;
  req.temperature.reset();
  req.top_p.reset();
  req.presence_penalty.reset();
  req.frequency_penalty.reset();
}

// A mode other than the two known ones changes nothing: the request then goes out without a
// thinking member, and the client's effort is not used either.
void applyThinkingOverride(ChatRequest& req, const std::string& mode, const std::string& effort) {
  if (mode == "enabled") {
    applyThinkingEnabled(req, effort);
  } else if (mode == "disabled") {
    req.thinking = ThinkingConfig{"disabled"};
    req.reasoning_effort.clear();
  }
}

void applyThinkingMode(ChatRequest& req, const std::string& effort) {
  if (!effort.empty()) {
    applyThinkingEnabled(req, effort);
  } else {
    // Sent as an explicit "disabled" rather than left out, so the provider's own default doesn't
    // decide.
    req.thinking = ThinkingConfig{"disabled"};
  }
}

// Without params the request keeps its values. With them all five fields are overwritten, absent
// ones included.
void CopyParams(ChatRequest& req, const std::optional<ChatParams>& params) {
  if (!params) return;
  req.temperature = params->Temperature;
  req.top_p = params->TopP;
  req.presence_penalty = params->PresencePenalty;
  req.frequency_penalty = params->FrequencyPenalty;
  req.max_tokens = params->MaxTokens;
}

}  // namespace

void ApplyThinking(ChatRequest& req, const std::string& override_mode, const std::string& reasoning_effort) {
  // An override of "disabled" beats an effort of "high": the request says disabled, carries no
  // reasoning_effort and keeps its sampling values. With no override, the same effort would switch
  // thinking on and clear them.
  if (!override_mode.empty()) {
    applyThinkingOverride(req, override_mode, reasoning_effort);
  } else {
    applyThinkingMode(req, reasoning_effort);
  }
}

// ---- the client

namespace {

Result<http::Request> BuildRequest(const std::string& url, const ChatRequest& req, const std::string& api_key) {
  std::string body;
  try {
    // Writing the JSON may throw; the catch turns that into an ordinary error before anything is
    // sent.
    body = json::Write(ToJson(req));
  } catch (const std::exception& e) {
    return Fail(Wrap("marshal request: ", NewError(e.what())));
  }
  // Checks only that a scheme separator is present. An empty BaseURL gives "/chat/completions",
  // which is refused here instead of in the transfer.
  if (url.find("://") == std::string::npos) {
    return Fail(Wrap("create request: ", NewError(fmt::format("invalid address {}", text::Quote(url)))));
  }
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.headers = ChatHeaders(api_key);
  r.body = std::move(body);
  return r;
}

const http::Client& ClientOf(const std::shared_ptr<const http::Client>& c) {
  // Serves clients built without the factory, whose HTTPClient is null. It is created once on
  // first use, which C++ makes thread-safe, and then shared by all of them.
  static const http::Client fallback(http::ClientOptions{.timeout = std::chrono::seconds(120)});
  return c ? *c : fallback;
}

}  // namespace

Result<ChatResponse> OpenAICompatibleClient::doRequest(const ctx::Context& c, const ChatRequest& req) const {
  VT_TRY(http::Request hreq, BuildRequest(BaseURL + "/chat/completions", req, APIKey));
  auto res = ClientOf(HTTPClient).Do(c, hreq);
  if (!res) return Fail(Wrap("send request: ", res.error()));
  // Success means exactly 200; a 201 is an error too. The body goes into the message because
  // providers explain the failure there.
  if (res->status != 200) return Fail(NewError(fmt::format("API error {}: {}", res->status, res->body)));
  auto j = json::Parse(res->body);
  if (!j) return Fail(Wrap("decode response: ", j.error()));
  ChatResponse out;
  if (auto st = FromJson(*j, out); !st) return Fail(Wrap("decode response: ", st.error()));
  return out;
}

Result<ChatResponse> OpenAICompatibleClient::Chat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                  const std::optional<ChatParams>& params) const {
  return ChatWithModel(c, DefaultModel, messages, params);
}

Result<ChatResponse> OpenAICompatibleClient::ChatWithModel(const ctx::Context& c, const std::string& model,
                                                           const std::vector<ChatMessage>& messages,
                                                           const std::optional<ChatParams>& params) const {
  ChatRequest req{.model = model, .messages = messages};
  CopyParams(req, params);
  // Must come after CopyParams: enabling thinking clears the sampling values, and copying later
  // would bring them back.
  ApplyThinking(req, ThinkingOverrideFrom(c), ReasoningEffort);
  return doRequest(c, req);
}

Result<ChatResponse> OpenAICompatibleClient::ChatWithTools(const ctx::Context& c,
                                                           const std::vector<ChatMessage>& messages,
                                                           const std::vector<ToolDef>& tools,
                                                           const std::optional<ChatParams>& params) const {
  ChatRequest req{.model = DefaultModel, .messages = messages, .tools = tools};
  CopyParams(req, params);
  ApplyThinking(req, ThinkingOverrideFrom(c), ReasoningEffort);
  return doRequest(c, req);
}

Result<std::string> OpenAICompatibleClient::ChatSimple(const ctx::Context& c, const std::string& systemPrompt,
                                                       const std::string& userMessage) const {
  ChatRequest req{.model = DefaultModel};
  if (!systemPrompt.empty()) req.messages.push_back({.role = "system", .content = systemPrompt});
  req.messages.push_back({.role = "user", .content = userMessage});
  // Zero stands for unset, so a temperature of 0 can't be requested through this call.
  if (Temperature > 0) req.temperature = Temperature;
  if (MaxTokens > 0) req.max_tokens = MaxTokens;
  // Set directly, without ApplyThinking, so neither an override in the context nor the client's
  // effort has a say.
  req.thinking = ThinkingConfig{"disabled"};
  VT_TRY(ChatResponse res, doRequest(c, req));
  // An answer without choices is an error here, since there is no text to return; the other calls
  // hand such an answer back as it is.
  if (res.choices.empty()) return Fail(NewError("no choices in response"));
  return res.choices.front().message.content;
}

// Sends the request with stream set and gathers the first choice's text while passing chunks to
// the handler. Takes no sampling values. Errors are reported in the result, next to the text
// received so far, not thrown.
StreamResult OpenAICompatibleClient::StreamChat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                const ChunkHandler& on_chunk) const {
  StreamResult out;
  ChatRequest req{.model = DefaultModel, .messages = messages, .stream = true};
  ApplyThinking(req, ThinkingOverrideFrom(c), ReasoningEffort);
  auto hreq = BuildRequest(BaseURL + "/chat/completions", req, APIKey);
  if (!hreq) {
    out.error = hreq.error();
    return out;
  }

  // Stays 0 until headers arrive, which lets the code after the transfer tell a failed send from a
  // stream that broke off.
  int status = 0;  // the answer's status, once its headers arrived
  bool callback_failed = false;
  std::string callback_error;
  auto on_line = [&](std::string_view line) -> bool {
    // Blank lines, comments and other event fields are skipped. The prefix is 6 characters long,
    // so "data: {}" leaves "{}".
    if (!line.starts_with("data: ")) return true;
    line.remove_prefix(6);
    // The end marker is not JSON and must be caught before parsing. Returning false tells the
    // reader to stop.
    if (line == "[DONE]") return false;
    auto j = json::Parse(line);
    // A line that doesn't parse is passed over and the stream goes on. The same holds below for
    // chunks of the wrong shape or without choices, which the handler never sees.
    if (!j) return true;
    StreamChunk chunk;
    if (!FromJson(*j, chunk) || chunk.choices.empty()) return true;
    // Added before the handler runs, so the text includes the chunk on which a handler fails. Only
    // the first choice is gathered, while the handler gets the whole chunk.
    out.content += chunk.choices.front().delta.content;
    if (on_chunk) {
      try {
        on_chunk(chunk);
      } catch (const std::exception& e) {
        // The exception is kept as a flag and text, so it doesn't unwind through the HTTP client's
        // transfer code. The error is built once the transfer has returned.
        callback_failed = true;
        callback_error = e.what();
        return false;
      }
    }
    return true;
  };
  // Only a 200 answer is read as a stream; any other status, 2xx included,
  // is collected whole for the error.
  http::StreamOptions stream{
      .status = 200, .max_line = kMaxStreamLine, .on_status = [&](int s) { status = s; }};
  auto res = ClientOf(HTTPClient).Stream(c, *hreq, on_line, stream);
  // Checked first because the handler stopped the transfer itself, so the transfer's own result
  // doesn't tell the cause.
  if (callback_failed) {
    out.error = Wrap("read sse stream: ", NewError(callback_error));
  } else if (!res) {
    // The transfer failed before a 200 was seen: either no headers came, or the body of another
    // status broke off.
    if (status != 200) {
      out.error = Wrap("send request: ", res.error());
    } else if (c.Done()) {
      // Once streaming had begun, a cancelled or expired context is reported as its own error,
      // without a prefix.
      out.error = c.Err();
    } else {
      out.error = Wrap("read sse stream: ", res.error());
    }
  } else if (res->status != 200) {
    // An error status yields no answer text, only the error with the collected body.
    out.content.clear();
    out.error = NewError(fmt::format("API error {}: {}", res->status, res->body));
  }
  return out;
}

// Fills in the connection settings only. Temperature, MaxTokens and Timeout keep their defaults
// and, if needed, must be set before the client is shared between threads.
std::shared_ptr<OpenAICompatibleClient> NewOpenAICompatibleClient(std::string base_url, std::string api_key,
                                                                  std::string model,
                                                                  std::shared_ptr<const http::Client> http_client,
                                                                  std::string reasoning_effort) {
  auto c = std::make_shared<OpenAICompatibleClient>();
  c->BaseURL = std::move(base_url);
  c->APIKey = std::move(api_key);
  c->DefaultModel = std::move(model);
  // A client created here belongs to this object alone, unlike the shared fallback in ClientOf.
  // Pass one in to share it between providers.
  c->HTTPClient = http_client ? std::move(http_client)
                              : std::make_shared<const http::Client>(
                                    http::ClientOptions{.timeout = std::chrono::seconds(120)});
  c->ReasoningEffort = std::move(reasoning_effort);
  return c;
}

}  // namespace vantri::llm
