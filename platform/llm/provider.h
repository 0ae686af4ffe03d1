// Providers as the gateway sees them: a remote OpenAI-compatible service
// behind a name, a price and an on/off switch, and the local rule provider
// that always answers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/llm/client.h"

namespace vantri::llm {

using ProviderKind = std::string;
// Being inline, each constant is one string object for the whole program, however many files
// include the header. The Kind() methods return these values, so callers can compare kinds as
// ordinary strings.
inline const ProviderKind ProviderKindOpenAICompatible = "openai_compatible";
inline const ProviderKind ProviderKindLocalRule = "local_rule";

// Every operation is const, so an implementation whose settings change at run time must guard them
// itself, as the remote provider does with atomics. Chat calls report failure through Result,
// while a stream reports it in the error field of its StreamResult.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual bool Available() const = 0;
  virtual std::string BaseURL() const = 0;
  // Pass std::nullopt when the call has no parameters of its own.
  virtual Result<ChatResponse> Chat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                    const std::optional<ChatParams>& params) const = 0;
  virtual Result<std::string> ChatSimple(const ctx::Context& c, const std::string& systemPrompt,
                                         const std::string& userMessage) const = 0;
  // An empty Status means healthy and tests as true; a failed one carries the error to show.
  virtual Status CheckHealth(const ctx::Context& c) const = 0;
  virtual double Cost() const = 0;  // per 1,000 tokens
  virtual ProviderKind Kind() const = 0;
  virtual std::string ModelName() const = 0;
  virtual std::string Name() const = 0;
  // on_chunk may be empty: the tests pass {} and still read the whole text from the result's
  // content.
  virtual StreamResult Stream(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                              const ChunkHandler& on_chunk) const = 0;
};

// The name and the client have no setter, while price and switch are atomics, so SetCost and
// SetAvailable may run while other threads read them. The two are independent: a reader can see a
// new price together with the old switch.
class OpenAICompatibleProvider final : public Provider {
 public:
  OpenAICompatibleProvider(std::string name, std::shared_ptr<OpenAICompatibleClient> client, double cost,
                           bool available);

  // Reports the switch alone. With a null client and available set to true it still returns true,
  // and it is Chat and CheckHealth that fail.
  bool Available() const override { return available_.load(); }
  std::string BaseURL() const override;
  Result<ChatResponse> Chat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                            const std::optional<ChatParams>& params) const override;
  Result<std::string> ChatSimple(const ctx::Context& c, const std::string& systemPrompt,
                                 const std::string& userMessage) const override;
  Status CheckHealth(const ctx::Context& c) const override;
  double Cost() const override { return cost_.load(); }
  ProviderKind Kind() const override { return ProviderKindOpenAICompatible; }
  std::string ModelName() const override;
  std::string Name() const override { return name_; }
  StreamResult Stream(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                      const ChunkHandler& on_chunk) const override;

  // StreamText reads the switch while it walks a route, so a provider turned off here is passed
  // over by later streams.
  void SetAvailable(bool available) { available_.store(available); }
  void SetCost(double cost) { cost_.store(cost); }
  // The wrapped client (may be null).
  const std::shared_ptr<OpenAICompatibleClient>& Client() const { return client_; }

 private:
  std::string name_;
  // Shared ownership: the client lives at least as long as this provider, even if the caller lets
  // go of it.
  std::shared_ptr<OpenAICompatibleClient> client_;
  std::atomic<double> cost_;
  std::atomic<bool> available_;
};

// Has no setters and needs no connection, so one instance can serve many threads. Its reply text
// comes from RuleReply, and a stream delivers that text as a single chunk.
class LocalRuleProvider final : public Provider {
 public:
  bool Available() const override { return true; }
  std::string BaseURL() const override { return "local://rule"; }
  Result<ChatResponse> Chat(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                            const std::optional<ChatParams>& params) const override;
  Result<std::string> ChatSimple(const ctx::Context& c, const std::string& systemPrompt,
                                 const std::string& userMessage) const override;
  Status CheckHealth(const ctx::Context&) const override { return {}; }
  double Cost() const override { return 0; }
  ProviderKind Kind() const override { return ProviderKindLocalRule; }
  std::string ModelName() const override { return "local-rule"; }
  std::string Name() const override { return name_; }
  StreamResult Stream(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                      const ChunkHandler& on_chunk) const override;

 private:
  // The same text as ProviderKindLocalRule; this name is what call records show as the provider.
  std::string name_ = "local_rule";
};

// Returns the concrete type, not Provider, so that the caller can still reach SetCost and
// SetAvailable. A null client is accepted here and shows up later as errors from the calls.
std::shared_ptr<OpenAICompatibleProvider> NewOpenAICompatibleProvider(std::string name,
                                                                      std::shared_ptr<OpenAICompatibleClient> client,
                                                                      double cost, bool available);
std::shared_ptr<LocalRuleProvider> NewLocalRuleProvider();

// The local rule provider's reply: quotes the last non-empty user input.
std::string RuleReply(const std::vector<ChatMessage>& messages);
// True for a text RuleReply wrote: it echoes the input and answers nothing.
bool IsRuleReply(std::string_view text);

}  // namespace vantri::llm
