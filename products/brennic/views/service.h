// The linked-view service: views and links in the database, filter merges
// announced as "global:cross_filter" events to the targets of a view's
// active links, and linked queries that apply a view's filter to the graph
// nodes or the fused entities.
//
//   auto svc = views::NewViewService(db, store, entities, bus);
//   VT_TRY(auto state, svc->ApplyFilter(c, id, exprs, "map", true));   // state.TargetCount
//   VT_TRY(auto r, svc->QueryLinked(c, id, "graph", 0, filter));        // at most 100 nodes
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/log/log.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/views/model.h"

namespace vantri::brennic::views {

// The fused entities a linked query reads.
class EntityReader {
 public:
  virtual ~EntityReader() = default;
  virtual Result<std::vector<fusion::FusedEntity>> ListFusedEntities(const ctx::Context& c,
                                                                     const fusion::FusedEntityFilter& f) = 0;
};

// What the caller may see of the data a linked query reads: each returns
// the visible items in order, masked as their own routes show them. Empty:
// every item as stored.
struct ReadFilter {
  std::function<std::vector<graph::GraphNode>(std::vector<graph::GraphNode>)> nodes{};
  std::function<std::vector<fusion::FusedEntity>(std::vector<fusion::FusedEntity>)> entities{};
};

struct Options {
  // A fresh trace id per announcement; default a random UUID.
  std::function<std::string()> TraceIDGen{};
  log::Logger logger{};
  // Whether the caller may change or delete a view or link of `owner` (its
  // created_by); refused: 403 AUTHZ_ERROR. Empty: anyone.
  std::function<bool(const ctx::Context&, const std::string& owner)> may_change{};
};
using Option = std::function<void(Options&)>;

class ViewService {
 public:
  virtual ~ViewService() = default;
  // Merges exprs into the stored filter (exprKey decides duplicates) and,
  // with publish, announces the merged filter once per active link.
  virtual Result<ViewState> ApplyFilter(const ctx::Context& c, uint64_t id,
                                        const std::vector<selection::SelectionExpr>& exprs,
                                        const std::string& source, bool publish) = 0;
  virtual Result<ViewState> ClearFilter(const ctx::Context& c, uint64_t id, bool publish) = 0;
  virtual Result<uint64_t> CreateLink(const ctx::Context& c, const CreateLinkRequest& req) = 0;
  virtual Result<uint64_t> CreateSession(const ctx::Context& c, const CreateSessionRequest& req) = 0;
  virtual Status DeleteLink(const ctx::Context& c, uint64_t id) = 0;
  // The view and every link that starts or ends at it, in one transaction.
  virtual Status DeleteSession(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<ViewSession> GetSession(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<ViewState> GetViewState(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<std::vector<ViewLink>> ListLinks(const ctx::Context& c) = 0;
  virtual Result<std::vector<ViewSession>> ListSessions(const ctx::Context& c) = 0;
  // limit 0: 100; the items the filter hides never reach the view's filter.
  virtual Result<LinkedResult> QueryLinked(const ctx::Context& c, uint64_t id, const std::string& target_type,
                                           int64_t limit, const ReadFilter& filter = {}) = 0;
  virtual Status UpdateSession(const ctx::Context& c, uint64_t id, const UpdateSessionRequest& req) = 0;
};

// store, entities and publisher may be null.
std::shared_ptr<ViewService> NewViewService(db::Database db, std::shared_ptr<graph::GraphStore> store,
                                            std::shared_ptr<EntityReader> entities,
                                            std::shared_ptr<eventbus::EventPublisher> publisher,
                                            std::vector<Option> options = {});

// The canonical text of one expression: its JSON with object keys sorted
// and numbers in their shortest form (1 and 1.0 are one key).
std::string exprKey(const selection::SelectionExpr& e);
// stored, then the new ones not seen before, first occurrences kept in
// place; stored unchanged when next is empty.
std::vector<selection::SelectionExpr> mergeExprs(const std::vector<selection::SelectionExpr>& stored,
                                                 const std::vector<selection::SelectionExpr>& next);

// The flat records a filter reads: a node's id, type, label, properties,
// then entity_id and entity_type; an entity's columns under its properties.
Json nodeRecord(const graph::GraphNode& n);
Json entityToRecord(const fusion::FusedEntity& e);

}  // namespace vantri::brennic::views
