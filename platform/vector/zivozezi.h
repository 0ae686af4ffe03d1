// ZivozeziClient: the vector store over the small REST vector service
// ("/v1/add", "/v1/search", ...). Holds no changing state; one HTTP client
// (5 s per request) serves all callers at once.
#pragma once

#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/vector/vector.h"

namespace vantri::vector {

inline constexpr const char* kDefaultZivozeziURL = "http://127.0.0.1:8081";

class ZivozeziClient final : public VectorStore {
 public:
  // The service address ("http://127.0.0.1:8081" when empty) with one
  // trailing "/" removed; no scheme is added.
  explicit ZivozeziClient(std::string url);

  Status Add(const ctx::Context& c, const std::string& collection, const std::string& id,
             std::span<const float> vector, PayloadRef payload) override;
  Status ClearCollection(const ctx::Context& c, const std::string& collection) override;
  Result<std::int64_t> Count(const ctx::Context& c, const std::string& collection) override;
  Status Delete(const ctx::Context& c, const std::string& collection, const std::string& id) override;
  Status DeleteByDoc(const ctx::Context& c, const std::string& collection, const std::string& doc_ref) override;
  Status Health(const ctx::Context& c) override;
  Result<std::vector<Hit>> QueryWithFilter(const ctx::Context& c, const std::string& collection,
                                           std::span<const float> query, int top_k, const Filter& filter) override;
  Result<std::vector<SearchHit>> Search(const ctx::Context& c, const std::string& collection,
                                        std::span<const float> query, int top_k) override;
  Status UpsertBatch(const ctx::Context& c, const std::string& collection, const std::vector<Item>& items) override;

  const std::string& BaseURL() const { return base_url_; }

 private:
  // The parsed reply body of a status-200 answer (null when want_result is false).
  Result<Json> PostJSON(const ctx::Context& c, const std::string& path, const Json& body, bool want_result) const;
  Result<std::vector<SearchHit>> SearchRequest(const ctx::Context& c, const std::string& collection,
                                               std::span<const float> query, int top_k, const Filter* filter) const;

  std::string base_url_;
  http::Client client_;
};

}  // namespace vantri::vector
