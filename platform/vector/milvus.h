// MilvusClient: the vector store over a Milvus server's REST interface v2.
// Each collection is one Milvus collection with a VarChar primary key "id",
// a FloatVector "vector" and a JSON "payload", under the cosine metric.
// Holds no changing state; one HTTP client (5 s per request) serves all
// callers at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/vector/vector.h"

namespace vantri::vector {

class MilvusClient final : public VectorStore {
 public:
  // base_url with scheme and without a trailing "/".
  explicit MilvusClient(std::string base_url);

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
  // The reply envelope's "data" (null when absent) of a successful request.
  Result<Json> PostJSON(const ctx::Context& c, const std::string& path, const Json& body) const;
  Status EnsureCollection(const ctx::Context& c, const std::string& collection, size_t dim) const;
  Result<std::vector<SearchHit>> SearchRaw(const ctx::Context& c, const std::string& collection,
                                           std::span<const float> query, int limit,
                                           const std::string& filter_expr) const;
  Result<std::vector<Json>> QueryRows(const ctx::Context& c, const std::string& collection,
                                      const std::string& filter_expr, const std::vector<std::string>& fields,
                                      int limit) const;

  std::string base_url_;
  http::Client client_;
};

// "localhost:9091" when empty, "http://" added when no scheme is given, one
// trailing "/" removed.
std::shared_ptr<MilvusClient> NewMilvusClient(std::string address);

// Backslashes doubled, then double quotes escaped.
std::string MilvusEscape(std::string_view s);
// payload["k"] == "v" terms of the non-empty filter values, joined by " and ".
std::string MilvusFilterExpr(const Filter& filter);

}  // namespace vantri::vector
