// Global search: one keyword against seven kinds of investigation objects
// at once (fused entities, graph nodes, timeline events, map features,
// reports, collaboration tasks and projects), a case-insensitive text match
// over each kind's fields, scored (2 for an exact title, 1 otherwise),
// sorted and cut per kind.
//
//   auto svc = search::NewSearchService(db, store, search::NewSQLCollabSource(db));
//   VT_TRY(auto r, svc->Search(c, "华辰", 10, user_id, filter));   // user_id "": every project
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/graph.h"

namespace vantri::brennic::search {

struct ItemResult {
  std::string ID{};
  std::string Title{};
  std::string Type{};
  std::string Summary{};
};

struct CategoryResult {
  std::string Category{};
  std::vector<ItemResult> Items{};
};

struct SearchResults {
  std::string Query{};
  // Items over all categories, at most 40.
  int64_t Total = 0;
  std::vector<CategoryResult> Categories{};
};

Json ToJson(const ItemResult& i);
Json ToJson(const CategoryResult& c);
Json ToJson(const SearchResults& r);

// ---- the collaboration tables

struct TaskRow {
  uint64_t ID = 0;
  std::string Title{}, Description{}, Status{}, Priority{};
};
struct ProjectRow {
  uint64_t ID = 0;
  std::string Name{}, Description{}, Status{};
};

// The two scans of the collaboration tables, at most `limit` rows each in
// the database's order. A user id that is not blank limits them to the
// projects the user is a member of (in any role).
class CollabSearchSource {
 public:
  virtual ~CollabSearchSource() = default;
  virtual Result<std::vector<TaskRow>> ScanTasks(const ctx::Context& c, const std::string& user_id, int64_t limit) = 0;
  virtual Result<std::vector<ProjectRow>> ScanProjects(const ctx::Context& c, const std::string& user_id,
                                                       int64_t limit) = 0;
};

// The scans over brennic_tasks, brennic_projects and
// brennic_project_members.
std::shared_ptr<CollabSearchSource> NewSQLCollabSource(db::Database db);

// What the caller may see of nodes, fused entities, the entities of events
// and features, and reports: the lists come back with the visible items in
// order, masked as their own routes show them. Calls come one at a time.
// Empty: every item as stored.
struct ReadFilter {
  std::function<std::vector<graph::GraphNode>(std::vector<graph::GraphNode>)> nodes{};
  std::function<std::vector<fusion::FusedEntity>(std::vector<fusion::FusedEntity>)> entities{};
  // May the caller read the entity a timeline event or a map feature names
  // (a blank id passes)?
  std::function<bool(const std::string& entity_id)> entity{};
  // May the caller open a report of this author?
  std::function<bool(const std::string& author)> report{};
};

class SearchService {
 public:
  virtual ~SearchService() = default;
  // 400 VALIDATION_ERROR "搜索关键词不能为空" for a blank keyword; a limit
  // outside 1..10 is 10. A category whose scan fails is left out.
  virtual Result<SearchResults> Search(const ctx::Context& c, const std::string& keyword, int64_t limit,
                                       const std::string& user_id, const ReadFilter& filter = {}) = 0;
};

// store and collab may be null (their categories are then empty).
std::shared_ptr<SearchService> NewSearchService(db::Database db, std::shared_ptr<graph::GraphStore> store,
                                                std::shared_ptr<CollabSearchSource> collab);

// ---- matching, exposed for tests

struct Match {
  int Score = 0;  // 0: no match
  std::string Title{}, Summary{};
};
// The entity (its properties as given) against the keyword.
Match matchFusedEntity(const fusion::FusedEntity& e, const std::string& keyword);
// "k=v" of the node's properties, at most 2, joined by ", ".
std::string graphSummary(const graph::GraphNode& n);

}  // namespace vantri::brennic::search
