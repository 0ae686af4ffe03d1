// Fake vector databases for tests, on 127.0.0.1 with an ephemeral port: a
// Milvus REST v2 server (collections describe/create/drop/get_stats,
// entities insert/delete/query/search, /healthz) and the small vector
// service ("/v1/add", "/v1/search", ..., "/health"), each over an in-memory
// core that searches by cosine similarity. Every request is captured;
// replies of a path can be scripted.
//
//   testing::FakeVectorServer milvus(testing::FakeVectorServer::Flavor::kMilvus);
//   ASSERT_TRUE(milvus.Start());
//   auto client = vector::NewMilvusClient(milvus.URL());
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::testing {

struct CapturedRequest {
  std::string method;
  std::string path;
  Json body;  // null when the body is not JSON
};

class FakeVectorServer {
 public:
  enum class Flavor { kMilvus, kService };

  explicit FakeVectorServer(Flavor flavor);
  ~FakeVectorServer();
  FakeVectorServer(const FakeVectorServer&) = delete;
  FakeVectorServer& operator=(const FakeVectorServer&) = delete;

  Status Start();
  void Stop();
  // "http://127.0.0.1:<port>".
  std::string URL() const;

  // Every later request to path gets this status and body (as sent).
  void Script(const std::string& path, int status, std::string body);
  void Unscript(const std::string& path);
  // Searches that carry a filter are refused (Milvus: code 1100; service: 400).
  void RefuseFilters(bool refuse);

  std::vector<CapturedRequest> Requests() const;
  // The captured requests to one path.
  std::vector<CapturedRequest> Requests(const std::string& path) const;
  void ClearRequests();

  // Direct view of the core.
  std::int64_t Size(const std::string& collection) const;
  bool Has(const std::string& collection, const std::string& id) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::testing
