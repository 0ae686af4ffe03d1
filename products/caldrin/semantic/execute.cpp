/*
 * Translates semantic queries into SQL, runs them and lays pending edits over the rows. Execute
 * and ExecuteGrouped check the caller first, then pick a runner, translate for its dialect and run
 * the statement; only Execute applies edits. OverlayAggregateQuery fetches plain rows through
 * Execute and aggregates them in memory, so its figures include the edits.
 */
#include <algorithm>

#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/semantic/overlay.h"
#include "products/caldrin/semantic/service.h"

namespace vantri::caldrin::semantic {

using ontology::Coded;

// A fixed runner wins and data_source_id is then ignored. Otherwise the provider is asked for a
// connector on each call, and its error is passed on unchanged.
Result<std::shared_ptr<QueryRunner>> SemanticQueryService::runnerFor(const ctx::Context& ctx,
                                                                     uint64_t data_source_id) const {
  if (runner_) return runner_;
  if (!provider_)
    return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "semantic query service has no runner or provider configured"));
  VT_TRY(connector::ConnectorPtr conn, provider_(ctx, data_source_id));
  return std::shared_ptr<QueryRunner>(std::make_shared<ConnectorQueryRunner>(std::move(conn)));
}

Result<QueryResult> SemanticQueryService::Execute(const ctx::Context& ctx, QueryRequest req, uint64_t data_source_id,
                                                  const Caller& caller) const {
  VT_CHECK(checkCaller(caller));
  std::optional<SemanticMapper> mapper;
  std::vector<std::string> injected;
  if (editReader_) {
    VT_TRY(ObjectTypeDetail detail, loadObjectType(ctx, req.ObjectTypeID));
    VT_TRY(SemanticMapper m, NewSemanticMapper(callerContext(ctx, caller), detail, loader_.get()));
    // A type without edits runs as it stands (one index probe).
    VT_TRY(bool edited, editReader_->HasEdits(ctx, req.ObjectTypeID));
    if (edited) {
      // The overlay finds a row's edits by its key, so missing key properties join an explicit
      // field list: {"status"} with the key "id" becomes {"status", "id"}. Only names added here
      // go into injected; a key the caller asked for stays in the result.
      if (!req.Fields.empty()) {
        for (auto& name : overlayPKPropertyNames(m)) {
          if (std::find(req.Fields.begin(), req.Fields.end(), name) != req.Fields.end()) continue;
          req.Fields.push_back(name);
          injected.push_back(std::move(name));
        }
      }
      // Set only for a type with edits, so a filled mapper also tells the end of this method to
      // run the overlay.
      mapper = std::move(m);
    }
  }
  // The runner first: the security rewrite follows the rules of the
  // database the statement runs on.
  VT_TRY(std::shared_ptr<QueryRunner> runner, runnerFor(ctx, data_source_id));
  VT_TRY(Translation t, Translate(ctx, req, runner->Dialect(), caller));
  VT_TRY(QueryResult result, runner->RunQuery(ctx, t.SQL, t.Args));
  // t.Hidden keeps edits off the columns that the translation hid from this caller.
  if (mapper) VT_CHECK(applyEditOverlay(ctx, result, req.ObjectTypeID, *mapper, injected, t.Hidden));
  return result;
}

Result<QueryResult> SemanticQueryService::ExecuteGrouped(const ctx::Context& ctx, const QueryRequest& req,
                                                         const std::vector<GroupedField>& fields,
                                                         uint64_t data_source_id, const Caller& caller) const {
  VT_CHECK(checkCaller(caller));
  VT_TRY(std::shared_ptr<QueryRunner> runner, runnerFor(ctx, data_source_id));
  VT_TRY(Translation t, TranslateGrouped(ctx, req, fields, runner->Dialect(), caller));
  return runner->RunQuery(ctx, t.SQL, t.Args);
}

// No result with an empty note means there is no edit reader; no result with "approximate" means
// too many rows. Otherwise the note comes from OverlayAggregate.
Result<std::pair<std::optional<QueryResult>, std::string>> SemanticQueryService::OverlayAggregateQuery(
    const ctx::Context& ctx, const OOLQuery& q, uint64_t data_source_id, const Caller& caller) const {
  using Answer = std::pair<std::optional<QueryResult>, std::string>;
  if (!editReader_) return Answer{std::nullopt, ""};
  QueryRequest req;
  req.ObjectTypeID = q.ObjectTypeID;
  req.Fields.push_back(q.MetricField);
  req.Fields.insert(req.Fields.end(), q.Dimensions.begin(), q.Dimensions.end());
  req.Filters = q.Filters;
  // One row beyond the limit is enough to tell "exactly full" from "cut off", without counting the
  // table.
  req.Limit = static_cast<int64_t>(OverlayRowLimit) + 1;
  VT_TRY(QueryResult rows, Execute(ctx, req, data_source_id, caller));
  if (rows.Rows && rows.Rows->size() > OverlayRowLimit) return Answer{std::nullopt, "approximate"};
  std::vector<Json> maps;
  if (rows.Rows) {
    maps.reserve(rows.Rows->size());
    for (const auto& row : *rows.Rows) {
      Json m = Json::object();
      for (size_t i = 0; i < row.size() && i < rows.Columns.size(); ++i) m[rows.Columns[i]] = row[i];
      maps.push_back(std::move(m));
    }
  }
  VT_TRY(auto agg, OverlayAggregate(maps, q.Aggregate, q.MetricField, q.Dimensions));
  QueryResult out;
  out.Columns.push_back("metric");
  out.Columns.insert(out.Columns.end(), q.Dimensions.begin(), q.Dimensions.end());
  if (!agg.first.empty()) {
    out.Rows.emplace();
    for (const auto& rec : agg.first) {
      std::vector<Json> cells;
      // A group that lacks a column gets null, so each row stays aligned with out.Columns.
      for (const auto& c : out.Columns) cells.push_back(rec.contains(c) ? rec.at(c) : Json());
      out.Rows->push_back(std::move(cells));
    }
  }
  out.EditedFields = rows.EditedFields;
  return Answer{std::move(out), std::move(agg.second)};
}

}  // namespace vantri::caldrin::semantic
