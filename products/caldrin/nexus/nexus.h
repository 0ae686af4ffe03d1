// Federated search: one query over the catalogues (object types, metrics,
// datasets, dashboards, notebooks, documents), each searched by its own
// searcher in a task of its own, the ranked lists merged by reciprocal-rank
// fusion, every answered search counted in cx_search_stats.
//
//   nexus::Service svc(db, {.Objects = objects, .Metrics = metrics, .Datasets = tables});
//   VT_TRY(auto hits, svc.Search(ctx, "订单", {"objects", "metrics"}, 10));
//
// The searchers search on behalf of the context's user and apply each
// catalogue's read rule; the service knows nothing of the catalogues.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::http {
class RouterGroup;
}

namespace vantri::caldrin::nexus {

struct Hit {
  std::string URI{};
  std::string Title{};
  std::string Snippet{};
  std::string Type{};
  double Score = 0;
};
Json ToJson(const Hit& h);

// One row per answered search; the query is cut to 256 characters.
struct SearchStat {
  std::string ID{};
  std::string Query{};
  int64_t HitCount = 0;
  Time CreatedAt{};
};
const db::Table<SearchStat>& DescribeTable(const SearchStat*);
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

inline constexpr size_t kMaxStatQuery = 256;

// Valid scopes; the defaults are the first five.
const std::vector<std::string>& validScopes();
const std::vector<std::string>& defaultScopes();

class SemanticSearcher {
 public:
  virtual ~SemanticSearcher() = default;
  virtual Result<std::vector<Hit>> Search(const ctx::Context& c, const std::string& query, int64_t limit) = 0;
};
using MetricSearcher = SemanticSearcher;
using DocSearcher = SemanticSearcher;
// Serves "datasets", "dashboards" and "notebooks".
class DatasetSearcher {
 public:
  virtual ~DatasetSearcher() = default;
  virtual Result<std::vector<Hit>> Search(const ctx::Context& c, const std::string& query, const std::string& scope,
                                          int64_t limit) = 0;
};

struct Deps {
  std::shared_ptr<SemanticSearcher> Objects{};
  std::shared_ptr<MetricSearcher> Metrics{};
  std::shared_ptr<DatasetSearcher> Datasets{};
  std::shared_ptr<DocSearcher> Docs{};
};

class Service {
 public:
  // db may be empty: then nothing is counted.
  Service(std::optional<db::Database> db, Deps deps, log::Logger logger = {});

  // 422 "查询词 q 不能为空" for a blank query; the first failure in scope
  // order when every scope failed.
  Result<std::vector<Hit>> Search(const ctx::Context& c, std::string_view query, const std::vector<std::string>& scopes,
                                  int64_t limit) const;
  void SetLogger(std::optional<log::Logger> logger);

  Result<std::vector<Hit>> searchScope(const ctx::Context& c, const std::string& scope, const std::string& query,
                                       int64_t limit) const;
  void recordStat(const ctx::Context& c, std::string_view query, int64_t hits) const;

 private:
  std::optional<db::Database> db_;
  Deps deps_;
  log::Logger logger_;
};

// Trimmed, lower-cased, valid, first mention kept; the defaults when none.
std::vector<std::string> normalizeScopes(const std::vector<std::string>& scopes);
// Reciprocal-rank fusion (1 / (position + 61)), stable order, scores to three
// decimals, the first `limit` hits.
std::vector<Hit> fuseRRF(const std::vector<std::vector<Hit>>& lists, int64_t limit);

// GET "/nexus/search" (q, limit, scopes).
void RegisterNexusRoutes(http::RouterGroup& g, std::shared_ptr<const Service> svc);

}  // namespace vantri::caldrin::nexus
