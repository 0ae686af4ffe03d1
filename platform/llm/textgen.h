// The text-generation operations that services use; the Gateway implements
// them over its routed chat and its streaming call.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/llm/client.h"
#include "platform/util/queue.h"

namespace vantri::llm {

// Chunks of one streamed answer; the producer closes it when the stream ends.
using StreamQueue = util::BoundedQueue<StreamChunk>;

// Room of a stream's queue.
inline constexpr size_t kStreamQueueSize = 16;

class LLMService {
 public:
  virtual ~LLMService() = default;
  virtual Result<std::vector<std::vector<float>>> GenerateEmbedding(const ctx::Context& c, const std::any& input) = 0;
  virtual Result<std::string> GenerateText(const ctx::Context& c, const std::string& prompt,
                                           const std::string& task) = 0;
  virtual Result<ChatResponse> GenerateTextWithMessages(const ctx::Context& c, const std::vector<ChatMessage>& messages,
                                                        const std::string& task) = 0;
  // On failure the error comes with an already closed queue (see Gateway).
  virtual Result<std::shared_ptr<StreamQueue>> StreamText(const ctx::Context& c,
                                                           const std::vector<ChatMessage>& messages,
                                                           const std::string& task) = 0;
};

// The text of the refused embedding call.
inline constexpr std::string_view kEmbeddingNotSupported =
    "llm gateway v0.1: embedding not supported, use dedicated embedding provider";

}  // namespace vantri::llm
