// Semantic search: object types, their properties and metrics found by
// keywords. Every call lists the ontology afresh, matches each candidate's
// descriptive fields against the query's words, scores it by the best
// weighted matching field, keeps what the caller may see and the data
// source asked for, sorts and cuts the list.
//
//   SemanticSearchService svc(objects, metrics);
//   svc.WithObjectAuthorizer(authorize).WithDataSourceNameResolver(names);
//   ctx = ctx.WithValue(std::string(searchUserKey), user_id);   // read by the authorizer only
//   VT_TRY(SemanticSearchResponse r, svc.Search(ctx, req));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/ontology/model.h"

namespace vantri::caldrin::semantic {

// Context key of the user a search runs for (text).
inline constexpr std::string_view searchUserKey = "semantic_search_user_id";

struct SemanticSearchRequest {
  std::string Query;
  std::vector<std::string> Scopes;
  int64_t Limit = 0;
  Json Filters = Json::object();
  bool ObjectLevelVisible = false;
};
Result<SemanticSearchRequest> SemanticSearchRequestFromJson(const Json& j);
Json ToJson(const SemanticSearchRequest& r);

struct SearchItem {
  std::string Type;
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::vector<std::string> MatchedFields;
  double Score = 0;
  Json Payload = Json::object();
};
Json ToJson(const SearchItem& i);

struct SemanticSearchData {
  std::vector<SearchItem> Items;  // null in JSON when empty
  int64_t Total = 0;
};

struct SearchMeta {
  std::string TraceID;
};

struct SemanticSearchResponse {
  int Code = 0;
  SemanticSearchData Data;
  SearchMeta Meta;
};
Json ToJson(const SemanticSearchResponse& r);

struct MetricSearchEntry {
  std::string Name, DisplayName, Description, Synonyms, Entity;
  std::vector<std::string> Measures, Dimensions;
  std::string Formula, Owner, Status;
  uint64_t DataSourceID = 0;
  std::string BaseTable;
};

class ObjectTypeProvider {
 public:
  virtual ~ObjectTypeProvider() = default;
  virtual Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context& ctx,
                                                                           const std::string& status) = 0;
  virtual Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context& ctx, uint64_t id) = 0;
};

class MetricSearchProvider {
 public:
  virtual ~MetricSearchProvider() = default;
  // Metrics that are not deprecated.
  virtual Result<std::vector<MetricSearchEntry>> GetSearchMetrics(const ctx::Context& ctx) = 0;
};

struct VectorHit {
  std::string ObjectName;
  double Score = 0;
};

using SearchAuthorizeFunc = std::function<Result<bool>(const ctx::Context& ctx, uint64_t object_type_id)>;
using VectorSearch = std::function<Result<std::vector<VectorHit>>(const ctx::Context& ctx, const std::string& query,
                                                                  int64_t limit)>;
using DataSourceNameResolver = std::function<Result<std::string>(const ctx::Context& ctx, uint64_t id)>;

// Search fields and their weights per scope.
extern const std::map<std::string, double, std::less<>> objectFieldWeights;
extern const std::map<std::string, double, std::less<>> propertyFieldWeights;
extern const std::map<std::string, double, std::less<>> metricFieldWeights;

class SemanticSearchService {
 public:
  SemanticSearchService(std::shared_ptr<ObjectTypeProvider> objects, std::shared_ptr<MetricSearchProvider> metrics)
      : objectProvider_(std::move(objects)), metricProvider_(std::move(metrics)) {}
  SemanticSearchService& WithObjectAuthorizer(SearchAuthorizeFunc f) {
    authorize_ = std::move(f);
    return *this;
  }
  SemanticSearchService& WithDataSourceNameResolver(DataSourceNameResolver f) {
    resolveDSName_ = std::move(f);
    return *this;
  }
  SemanticSearchService& WithVectorSearch(VectorSearch f) {
    vectorSearch_ = std::move(f);
    return *this;
  }

  Result<SemanticSearchResponse> Search(const ctx::Context& ctx, const SemanticSearchRequest& req) const;

 private:
  Result<std::vector<SearchItem>> searchObjects(const ctx::Context& ctx, const std::string& query,
                                                const SemanticSearchRequest& req) const;
  Result<std::vector<SearchItem>> searchProperties(const ctx::Context& ctx, const std::string& query,
                                                   const SemanticSearchRequest& req) const;
  Result<std::vector<SearchItem>> searchMetrics(const ctx::Context& ctx, const std::string& query,
                                                const SemanticSearchRequest& req) const;
  // The visible summaries of the searchable object types.
  Result<std::vector<ontology::ObjectTypeSummary>> candidates(const ctx::Context& ctx,
                                                              const SemanticSearchRequest& req) const;
  bool passDataSourceFilter(const ctx::Context& ctx, uint64_t id, const Json& filters) const;

  std::shared_ptr<ObjectTypeProvider> objectProvider_;
  std::shared_ptr<MetricSearchProvider> metricProvider_;
  SearchAuthorizeFunc authorize_;
  VectorSearch vectorSearch_;
  DataSourceNameResolver resolveDSName_;
};

std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes);
std::vector<std::string> splitTerms(std::string_view text);
bool matchField(std::string_view query, std::string_view field_text);
// The matched field names in ascending order and the best weight among them.
std::pair<std::vector<std::string>, double> matchCandidate(
    std::string_view query, const std::vector<std::pair<std::string, std::string>>& fields,
    const std::map<std::string, double, std::less<>>& weights);

}  // namespace vantri::caldrin::semantic
