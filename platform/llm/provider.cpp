/*
 * Provides two interchangeable chat providers: one forwards to an OpenAI-compatible client, the
 * other composes a fixed local reply without any network call. The forwarding methods check for a
 * missing client first and turn it into an error. The local provider sends its three call forms
 * through RuleReply, whose leading mark lets IsRuleReply tell such text from a model's answer.
 */
#include "platform/llm/provider.h"

#include <fmt/format.h>

#include <utility>

#include "platform/text/text.h"

namespace vantri::llm {

OpenAICompatibleProvider::OpenAICompatibleProvider(std::string name, std::shared_ptr<OpenAICompatibleClient> client,
                                                   double cost, bool available)
    : name_(std::move(name)), client_(std::move(client)), cost_(cost), available_(available) {}

std::string OpenAICompatibleProvider::BaseURL() const { return client_ ? client_->BaseURL : std::string(); }
std::string OpenAICompatibleProvider::ModelName() const { return client_ ? client_->DefaultModel : std::string(); }

namespace {
Error NilClient(const std::string& name) { return NewError(fmt::format("provider {} has nil client", name)); }
}  // namespace

// Looks at the configuration only and sends no request, so success does not show that the remote
// service answers. A provider that is both unavailable and without client reports the
// unavailability.
Status OpenAICompatibleProvider::CheckHealth(const ctx::Context&) const {
  if (!Available()) return Fail(NewError(fmt::format("provider {} not available (api key missing)", name_)));
  if (!client_) return Fail(NilClient(name_));
  return {};
}

Result<ChatResponse> OpenAICompatibleProvider::Chat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                    const std::optional<ChatParams>& params) const {
  if (!client_) return Fail(NilClient(name_));
  return client_->Chat(c, messages, params);
}

Result<std::string> OpenAICompatibleProvider::ChatSimple(const ctx::Context& c, const std::string& systemPrompt,
                                                         const std::string& userMessage) const {
  if (!client_) return Fail(NilClient(name_));
  return client_->ChatSimple(c, systemPrompt, userMessage);
}

StreamResult OpenAICompatibleProvider::Stream(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                              const ChunkHandler& on_chunk) const {
  // StreamResult carries content and error side by side, so this failure comes with empty content
  // and on_chunk is not called.
  if (!client_) return {.content = {}, .error = NilClient(name_)};
  return client_->StreamChat(c, messages, on_chunk);
}


namespace {
// Written by RuleReply and tested by IsRuleReply; both must use this same text or local replies
// would no longer be recognised.
constexpr std::string_view kRuleReplyMark = "[本地规则降级]";
}  // namespace

bool IsRuleReply(std::string_view text) { return text.starts_with(kRuleReplyMark); }

// Quotes the latest non-empty user message, searching from the end and passing over other roles.
// The length limit counts bytes: 41 Chinese characters of three bytes each make 123 and are
// shortened.
std::string RuleReply(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user" || it->content.empty()) continue;
    // Trimming comes after the empty check, so a message of spaces alone is still chosen and
    // quoted as empty text.
    std::string input(text::TrimUnicodeSpace(it->content));
    // Cut at a code-point boundary so that no character is split.
    if (input.size() > 120) input = std::string(text::TruncateUtf8(input, 120)) + "...";
    return std::string(kRuleReplyMark) + " 未能连接远程 LLM，已启用本地规则兜底。您的输入：" + text::Quote(input) +
           "。请检查 LLM 服务配置后重试。";
  }
  return std::string(kRuleReplyMark) + " 未能连接远程 LLM，已启用本地规则兜底：未识别到用户输入，请稍后重试。";
}

Result<ChatResponse> LocalRuleProvider::Chat(const ctx::Context&, const std::vector<ChatMessage>& messages,
                                             const std::optional<ChatParams>&) const {
  ChatResponse res;
  ChatChoice choice;
  choice.index = 0;
  choice.message.content = RuleReply(messages);
  choice.finish_reason = "stop";
  res.choices.push_back(std::move(choice));
  return res;
}

Result<std::string> LocalRuleProvider::ChatSimple(const ctx::Context&, const std::string&,
                                                  const std::string& userMessage) const {
  return RuleReply({{.role = "user", .content = userMessage}});
}

// Delivers the whole reply as one chunk that also carries the finish reason, so a consumer sees
// the usual end of a stream. The content is returned even when no handler is set.
StreamResult LocalRuleProvider::Stream(const ctx::Context&, const std::vector<ChatMessage>& messages,
                                       const ChunkHandler& on_chunk) const {
  std::string reply = RuleReply(messages);
  if (on_chunk) {
    StreamChunk chunk;
    StreamChoice choice;
    choice.delta.content = reply;
    choice.finish_reason = "stop";
    chunk.choices.push_back(std::move(choice));
    on_chunk(chunk);
  }
  return {.content = reply, .error = {}};
}

std::shared_ptr<OpenAICompatibleProvider> NewOpenAICompatibleProvider(std::string name,
                                                                      std::shared_ptr<OpenAICompatibleClient> client,
                                                                      double cost, bool available) {
  return std::make_shared<OpenAICompatibleProvider>(std::move(name), std::move(client), cost, available);
}

std::shared_ptr<LocalRuleProvider> NewLocalRuleProvider() { return std::make_shared<LocalRuleProvider>(); }

}  // namespace vantri::llm
