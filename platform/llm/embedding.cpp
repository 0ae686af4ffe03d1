/*
 * Turns texts into embedding vectors by posting them in batches to an HTTP embeddings interface,
 * and computes a local vector wherever no key is set or the service gives no usable answer. Embed
 * splits the input, request does one HTTP round trip and decodes it, and Embed then fills the
 * gaps, so failures surface as log lines and not as error results. The local vector depends on the
 * text and the length alone: a SHA-256 seed drives the normal draws, and hashed characters and
 * character pairs are added on top.
 */
#include "platform/llm/embedding.h"

#include <openssl/evp.h>

#include <cmath>
#include <fmt/format.h>
#include <numbers>
#include <utility>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::llm {

// ---- the fallback vector

uint64_t NormalSource::NextU64() {
  // The state advances by a fixed step with unsigned wraparound, so the k-th output depends on
  // just the seed and k.
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The smallest result is 2^-54, which keeps the logarithm in Next finite.
double NormalSource::NextUniform() {
  // 53 random bits, shifted by half a step so that 0 never occurs.
  return (static_cast<double>(NextU64() >> 11) + 0.5) * 0x1.0p-53;
}

// Each pair of uniforms yields two deviates: the cosine one is returned at once and the sine one
// is kept for the following call, which leaves the state untouched.
double NormalSource::Next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Separate statements fix the draw order; as arguments of one call the two draws could be
  // evaluated either way round and change the sequence.
  double u1 = NextUniform();
  double u2 = NextUniform();
  double r = std::sqrt(-2.0 * std::log(u1));
  double theta = 2.0 * std::numbers::pi * u2;
  spare_ = r * std::sin(theta);
  has_spare_ = true;
  return r * std::cos(theta);
}

// The product wraps modulo 2^32 as the hash requires. The empty string keeps the start value, so
// with n = 1024 it gives 2166136261 % 1024 = 453; n = 0 returns the unreduced hash instead of
// dividing by zero.
uint32_t FnvMod(std::string_view s, uint32_t n) {
  uint32_t h = 2166136261u;
  // Bytes are read as unsigned, since a sign-extended byte from 0x80 up would change the upper
  // bits of the hash.
  for (unsigned char b : s) {
    h ^= b;
    h *= 16777619u;
  }
  return n == 0 ? h : h % n;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The UTF-8 bytes of each code point; an invalid byte counts as U+FFFD.
std::vector<std::string_view> CodePoints(std::string_view s) {
  // The views point into s or at the static replacement bytes, so they must not outlive s.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    if (size_t len = text::DecodeUtf8(s, i, cp); len > 0) {
      out.push_back(s.substr(i, len));
      i += len;
    } else {
      out.push_back(kReplacement);
      // Moving on by a single byte guarantees progress and gives one replacement per bad byte: the
      // cut-off sequence E6 95 yields two.
      i += 1;
    }
  }
  return out;
}

// The first eight digest bytes are joined with the highest first by shifting, so the seed is the
// same on machines of either byte order.
int64_t SeedOf(std::string_view text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), d, &len, EVP_sha256(), nullptr);
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | d[k];
  return static_cast<int64_t>(v);
}

}  // namespace

// Draws n normal values, adds 1.0 at the hashed slot of each code point and 0.5 at that of each
// adjacent pair, then scales to unit length. "ab" thus bumps the slots of "a", "b" and "ab";
// features that share a slot add up.
Vector DeterministicEmbedding(std::string_view text, size_t n) {
  Vector v(n);
  NormalSource normal(static_cast<uint64_t>(SeedOf(text)));
  for (size_t k = 0; k < n; ++k) v[k] = static_cast<float>(normal.Next());
  // Must precede the hashing: FnvMod does not reduce for n = 0, and its result would index an
  // empty vector.
  if (n == 0) return v;
  auto cps = CodePoints(text);
  auto mod = static_cast<uint32_t>(n);
  std::string pair;
  for (size_t i = 0; i < cps.size(); ++i) {
    v[FnvMod(cps[i], mod)] += 1.0f;
    if (i + 1 < cps.size()) {
      pair.assign(cps[i]);
      pair.append(cps[i + 1]);
      v[FnvMod(pair, mod)] += 0.5f;
    }
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * static_cast<double>(x);
  if (norm > 0) {
    double root = std::sqrt(norm);
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / root);
  }
  return v;
}

std::vector<Vector> DegradeAllEmbeddings(const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(DeterministicEmbedding(t, kDegradedEmbeddingDim));
  return out;
}

std::string EmbeddingModelFromSettings(std::string_view rag_model, std::string_view llm_model) {
  for (std::string_view m : {rag_model, llm_model}) {
    if (!m.empty() && !text::EqualFold(m, "dashscope")) return std::string(m);
  }
  return std::string(kDefaultEmbeddingModel);
}

// ---- the client

namespace {

class dashScopeEmbedding final : public EmbeddingService {
 public:
  explicit dashScopeEmbedding(DashScopeEmbeddingOptions o)
      : baseURL(o.base_url.empty() ? std::string(kDefaultDashScopeBaseURL) : std::move(o.base_url)),
        apiKey(std::move(o.api_key)),
        model(o.model.empty() ? std::string(kDefaultEmbeddingModel) : std::move(o.model)),
        client(o.http_client ? std::move(o.http_client)
                             : std::make_shared<const http::Client>(
                                   http::ClientOptions{.timeout = std::chrono::seconds(60)})),
        logger(o.logger.value_or(log::Logger())) {}

  bool Available() const override { return !apiKey.empty(); }
  std::string Model() const override { return model; }

  Result<std::vector<Vector>> Embed(const ctx::Context& c, const std::vector<std::string>& texts) const override {
    // Comes before the key check, so an empty call neither logs nor sends anything.
    if (texts.empty()) return std::vector<Vector>{};
    if (apiKey.empty()) {
      logger.Warn(c, "dashscope embedding key 未配置，使用降级确定性伪随机向量",
                  {{"count", texts.size()}, {"model", model}});
      return DegradeAllEmbeddings(texts);
    }
    std::vector<Vector> out(texts.size());
    // 45 texts give batches starting at 0, 20 and 40 with 20, 20 and 5 texts.
    for (size_t start = 0; start < texts.size(); start += kEmbeddingBatchSize) {
      size_t count = std::min(kEmbeddingBatchSize, texts.size() - start);
      std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                     texts.begin() + static_cast<std::ptrdiff_t>(start + count));
      auto vectors = request(c, batch);
      if (!vectors) {
        logger.Warn(c, "dashscope embedding 调用失败，降级为确定性伪随机向量",
                    {{"error", vectors.error()->Error()}, {"start", start}, {"count", count}});
        // An empty list makes the loop below use the fallback for this whole batch, while other
        // batches keep their vectors.
        vectors = std::vector<Vector>{};
      }
      // Slots the answer left without a vector get the text's fallback.
      for (size_t k = 0; k < count; ++k) {
        out[start + k] = k < vectors->size() ? std::move((*vectors)[k])
                                             : DeterministicEmbedding(batch[k], kDegradedEmbeddingDim);
      }
    }
    return out;
  }

 private:
  Result<std::vector<Vector>> request(const ctx::Context& c, const std::vector<std::string>& batch) const {
    Json body{{"model", model}, {"input", batch}, {"encoding_format", "float"}};
    http::Request req;
    req.method = "POST";
    req.url = baseURL + "/embeddings";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
    try {
      req.body = json::Write(body);
    } catch (const std::exception& e) {
      return Fail(Wrap("marshal embedding request: ", NewError(e.what())));
    }
    auto res = client->Do(c, req);
    if (!res) return Fail(Wrap("send embedding request: ", res.error()));
    if (res->status != 200) return Fail(NewError(fmt::format("embedding API error {}: {}", res->status, res->body)));
    auto j = json::Parse(res->body);
    if (!j) return Fail(Wrap("decode embedding response: ", j.error()));
    std::vector<Vector> out;
    try {
      const Json* data = j->is_object() && j->contains("data") ? &(*j)["data"] : nullptr;
      if (data && !data->is_null()) {
        if (!data->is_array()) return Fail(Wrap("decode embedding response: ", NewError("data is not an array")));
        // Entries are taken in array order; an index member is not consulted.
        for (const Json& e : *data) {
          Vector v;
          if (e.is_object() && e.contains("embedding") && !e["embedding"].is_null()) {
            for (const Json& x : e["embedding"]) {
              if (!x.is_number()) return Fail(Wrap("decode embedding response: ", NewError("embedding value is not a number")));
              v.push_back(x.get<float>());
            }
          }
          out.push_back(std::move(v));
        }
      }
    } catch (const std::exception& e) {
      return Fail(Wrap("decode embedding response: ", NewError(e.what())));
    }
    // Treated as a failure so that Embed logs it; an answer that is merely too short is filled up
    // without a log line.
    if (out.empty()) return Fail(NewError("embedding returned empty data"));
    return out;
  }

  std::string baseURL;
  std::string apiKey;
  std::string model;
  std::shared_ptr<const http::Client> client;
  log::Logger logger;
};

}  // namespace

std::shared_ptr<EmbeddingService> NewDashScopeEmbedding(DashScopeEmbeddingOptions options) {
  return std::make_shared<dashScopeEmbedding>(std::move(options));
}

std::shared_ptr<EmbeddingService> NewDashScopeEmbedding(std::string base_url, std::string api_key, std::string model,
                                                        std::optional<log::Logger> logger) {
  return NewDashScopeEmbedding(DashScopeEmbeddingOptions{.base_url = std::move(base_url),
                                                         .api_key = std::move(api_key),
                                                         .model = std::move(model),
                                                         .logger = std::move(logger),
                                                         .http_client = {}});
}

}  // namespace vantri::llm
