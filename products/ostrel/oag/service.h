// The ontology-augmented query context: one semantic search on the data
// platform, grouped by object type, trimmed, translated to this product's
// column names and cut to a budget of estimated tokens, as the text put
// into the SQL-generation prompt.
//
//   auto svc = oag::NewService(client, {.ColumnMap = {{"region", "city"}}}, logger);
//   VT_TRY(auto ctx_text, svc->BuildOAGContext(c, question, "demo"));   // {text, meta}
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "products/ostrel/oag/client.h"

namespace vantri::ostrel::oag {

struct ServiceConfig {
  int MaxTokens = 2000;
  int MaxObjects = 20;
  int MaxPropsPerObject = 8;
  int MaxMetricsPerObject = 5;
  std::map<std::string, std::string> DataSourceMap{};
  std::map<std::string, std::string> ColumnMap{};
};

struct OAGActionInfo {
  uint64_t object_type_id = 0;
  std::string object_type_name, action_name;
};

struct OAGMeta {
  bool hit = false;
  int object_count = 0, metric_count = 0, tokens_used = 0;
  bool truncated = false;
  int64_t total = 0;
  std::vector<OAGActionInfo> actions;
};
Json ToJson(const OAGMeta& m);

struct OAGContext {
  std::string text;
  OAGMeta meta;
};

using SearchFunc = std::function<Result<SearchResponse>(const ctx::Context&, const SearchRequest&)>;

class Service {
 public:
  Service(std::shared_ptr<Client> client, ServiceConfig cfg, log::Logger logger);

  Result<OAGContext> BuildOAGContext(const ctx::Context& c, const std::string& question,
                                     const std::string& data_source) const;
  Result<SearchResponse> searchHTTP(const ctx::Context& c, const SearchRequest& req) const;

  // Replaces the search (tests).
  void setSearch(SearchFunc fn) { search_ = std::move(fn); }
  const ServiceConfig& config() const { return cfg_; }

 private:
  std::shared_ptr<Client> client_;
  ServiceConfig cfg_;
  log::Logger logger_;
  SearchFunc search_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<Client> client, ServiceConfig cfg, log::Logger logger);

// Payload readers: text (numbers in shortest form), unsigned (0 when not a
// whole number from 0 up or a text holding one), list of the text elements.
std::string payloadString(const Json& payload, const std::string& key);
uint64_t payloadUint(const Json& payload, const std::string& key);
std::vector<std::string> payloadStrings(const Json& payload, const std::string& key);

// Every case-insensitive occurrence of old_name between ASCII word
// boundaries replaced by new_name.
std::string replaceIdentifier(const std::string& text, const std::string& old_name, const std::string& new_name);

}  // namespace vantri::ostrel::oag
