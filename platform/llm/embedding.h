// Text embeddings from an OpenAI-compatible embeddings interface, in
// batches, with a deterministic local fallback: a pure function of the
// text, stable across machines and releases.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"

namespace vantri::http {
class Client;
}

namespace vantri::llm {

using Vector = std::vector<float>;

class EmbeddingService {
 public:
  virtual ~EmbeddingService() = default;
  virtual bool Available() const = 0;
  // One vector per text, in input order.
  virtual Result<std::vector<Vector>> Embed(const ctx::Context& c, const std::vector<std::string>& texts) const = 0;
  virtual std::string Model() const = 0;
};

inline constexpr size_t kEmbeddingBatchSize = 20;
inline constexpr size_t kDegradedEmbeddingDim = 1024;
inline constexpr std::string_view kDefaultDashScopeBaseURL = "https://dashscope.aliyuncs.com/compatible-mode/v1";
inline constexpr std::string_view kDefaultEmbeddingModel = "text-embedding-v3";

struct DashScopeEmbeddingOptions {
  std::string base_url{};  // empty: kDefaultDashScopeBaseURL
  std::string api_key{};   // empty: fallback vectors only
  std::string model{};     // empty: kDefaultEmbeddingModel
  std::optional<log::Logger> logger{};  // none: the process-wide logger
  // Tests may share a client; none: an own client with a 60 s timeout.
  std::shared_ptr<const http::Client> http_client{};
};

std::shared_ptr<EmbeddingService> NewDashScopeEmbedding(DashScopeEmbeddingOptions options);
std::shared_ptr<EmbeddingService> NewDashScopeEmbedding(std::string base_url, std::string api_key, std::string model,
                                                        std::optional<log::Logger> logger = std::nullopt);

// The embedding model from the settings: rag_model unless empty or
// "dashscope" (any case), else llm_model on the same terms, else the default.
std::string EmbeddingModelFromSettings(std::string_view rag_model, std::string_view llm_model);

// The fallback vector of a text with n components.
Vector DeterministicEmbedding(std::string_view text, size_t n);
std::vector<Vector> DegradeAllEmbeddings(const std::vector<std::string>& texts);
// 32-bit FNV-1a of s modulo n.
uint32_t FnvMod(std::string_view s, uint32_t n);

// The fixed generator of standard normal deviates behind the fallback:
// SplitMix64 uniforms through Box-Muller. Its sequence must never change.
class NormalSource {
 public:
  explicit NormalSource(uint64_t seed) : state_(seed) {}
  double Next();

 private:
  uint64_t NextU64();
  double NextUniform();  // in (0, 1)
  uint64_t state_;
  bool has_spare_ = false;
  double spare_ = 0;
};

}  // namespace vantri::llm
