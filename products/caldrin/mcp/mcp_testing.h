// Fakes of the tool ports that record what the tools asked.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/mcp/mcp.h"

namespace vantri::caldrin::mcp::testing {

// Name resolution reads just types, and action lookup and listing read just actions, so a test
// that needs both must fill both maps with the same id.
struct FakeOntology final : OntologyPort {
  // name -> id; actions by type id.
  std::map<std::string, uint64_t> types;
  // The keys double as the ids ListObjectTypes answers with, and the ordered map yields them
  // ascending, as the port demands.
  std::map<uint64_t, std::vector<std::string>> actions;
  uint64_t dataSource = 9;
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context&, const std::string& name) override {
    auto it = types.find(name);
    if (it == types.end()) return Fail(ierr::New(ierr::ErrNotFound, "object type not found: " + name));
    return it->second;
  }
  // Succeeds for whatever id is asked, even one neither map holds, and fills in just the id and
  // the data source.
  Result<ontology::ObjectTypeDetail> GetObjectType(const ctx::Context&, uint64_t id) override {
    ontology::ObjectTypeDetail d;
    d.object_type = ontology::OntologyObjectType{};
    d.object_type->ID = id;
    d.object_type->DataSourceID = dataSource;
    return d;
  }
  Result<std::vector<ontology::ObjectTypeSummary>> ListObjectTypes(const ctx::Context&, const std::string&) override {
    std::vector<ontology::ObjectTypeSummary> out;
    for (const auto& [id, _] : actions) {
      ontology::ObjectTypeSummary s;
      s.object_type.ID = id;
      out.push_back(s);
    }
    return out;
  }
  // An unknown action is a success holding an empty optional, not an error, so callers can tell it
  // from a failed lookup.
  Result<std::optional<ontology::OntologyAction>> GetActionByName(const ctx::Context&, uint64_t type_id,
                                                                  const std::string& name) override {
    for (const auto& a : actions[type_id])
      if (a == name) {
        ontology::OntologyAction act;
        act.Name = a;
        return std::optional<ontology::OntologyAction>(act);
      }
    return std::optional<ontology::OntologyAction>();
  }
};

// Each call appends one entry to all three lists, so the same index in asked, sources and callers
// describes the same call.
struct FakeQuerier final : SemanticQuerier {
  std::vector<semantic::QueryRequest> asked;
  std::vector<uint64_t> sources;
  std::vector<semantic::Caller> callers;
  // The row count of the next answers, whatever limit the request carries; 3 gives the rows [0],
  // [1] and [2].
  int rows = 3;
  Result<domain::QueryResult> Execute(const ctx::Context&, semantic::QueryRequest req, uint64_t ds,
                                      const semantic::Caller& caller) override {
    asked.push_back(req);
    sources.push_back(ds);
    callers.push_back(caller);
    domain::QueryResult r;
    r.Columns = {"id"};
    // Set before the loop because the loop pushes through it; with rows at 0 the answer has a
    // present but empty list.
    r.Rows = std::vector<std::vector<Json>>{};
    for (int i = 0; i < rows; ++i) r.Rows->push_back({Json(i)});
    return r;
  }
};

struct FakeSearcher final : SemanticSearcher {
  std::vector<semantic::SemanticSearchRequest> asked;
  std::vector<std::string> users;
  Result<semantic::SemanticSearchResponse> Search(const ctx::Context& c,
                                                  const semantic::SemanticSearchRequest& req) override {
    asked.push_back(req);
    // The user is no parameter of the port, so this records whether the tool put it into the
    // context.
    users.push_back(c.StringValue(semantic::searchUserKey));
    semantic::SemanticSearchResponse r;
    // At most 50 items come back: a Limit of 80 gives 50, 10 gives 10, and zero or less gives
    // none.
    const int64_t n = std::min<int64_t>(req.Limit, 50);
    for (int64_t i = 0; i < n; ++i) {
      semantic::SearchItem item;
      item.Type = "object";
      item.ID = std::to_string(i);
      r.Data.Items.push_back(item);
    }
    // Fixed above the cap of 50, so an answer claims more matches than it holds.
    r.Data.Total = 60;
    r.Meta.TraceID = "t-1";
    return r;
  }
};

struct FakeMetrics final : MetricQuerier {
  std::vector<metric::QueryMetricRequest> asked;
  Result<metric::MetricQueryResult> QueryMetric(const ctx::Context&, const metric::QueryMetricRequest& req) override {
    asked.push_back(req);
    metric::MetricQueryResult r;
    r.Columns = {"metric"};
    r.Metric.Name = req.Name;
    r.Warnings = {"w"};
    return r;
  }
};

struct FakeExecutor final : ActionExecutor {
  std::vector<writepath::ExecuteRequest> asked;
  // It is not cleared after use: each later call gets the same outcome until a test changes it,
  // and byKey is neither read nor filled meanwhile.
  std::optional<writepath::Outcome> next;  // answered when set
  std::map<std::string, writepath::ExecuteResponse> byKey;
  writepath::Outcome Execute(const ctx::Context&, writepath::ExecuteRequest req) override {
    asked.push_back(req);
    if (next) return *next;
    // A key seen before, the empty one included, answers with both a response and an error. Only
    // the copy is marked "replayed"; the stored response keeps "success".
    if (auto it = byKey.find(req.IdempotencyKey); it != byKey.end()) {
      auto replay = it->second;
      replay.Status = "replayed";
      return {replay, ierr::New(ierr::ErrDuplicateEntry, "replayed")};
    }
    writepath::ExecuteResponse r;
    r.Mode = req.Mode;
    r.Status = "success";
    // Replays count too: a new key, its repeat and another new key give op-1, a replay of op-1,
    // then op-3.
    r.OperationID = "op-" + std::to_string(asked.size());
    byKey[req.IdempotencyKey] = r;
    return {r, nullptr};
  }
};

struct FakeDatasets final : DatasetPort {
  std::vector<dataset::Dataset> all;
  // Counts the Preview calls alone, so a test can tell whether rows were read at all.
  int previews = 0;
  Result<std::vector<dataset::Dataset>> List(const ctx::Context&, const std::string&, int64_t, int64_t) override {
    return all;
  }
  Result<dataset::Dataset> Get(const ctx::Context&, const std::string& id) override {
    for (const auto& d : all)
      if (d.ID == id) return d;
    return Fail(ierr::New(ierr::ErrNotFound, "数据集不存在: " + id));
  }
  // The id and limit are ignored and 60 rows come back, so a shorter list in a tool's answer must
  // have been cut by the tool.
  Result<dataset::PreviewResult> Preview(const ctx::Context&, const std::string&, int64_t) override {
    ++previews;
    dataset::PreviewResult p;
    p.Columns = {"a"};
    p.Rows = std::vector<dataset::Row>(60, dataset::Row{Json(1)});
    return p;
  }
};

// The members are shared pointers, so the Deps handed to a server point at the same fakes; a test
// can change them or read their records after the server is built.
struct Fakes {
  std::shared_ptr<FakeOntology> ontology = std::make_shared<FakeOntology>();
  std::shared_ptr<FakeQuerier> querier = std::make_shared<FakeQuerier>();
  std::shared_ptr<FakeSearcher> searcher = std::make_shared<FakeSearcher>();
  std::shared_ptr<FakeMetrics> metrics = std::make_shared<FakeMetrics>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeDatasets> datasets = std::make_shared<FakeDatasets>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  Deps deps() const { return {ontology, querier, searcher, metrics, executor, datasets, audit, std::nullopt}; }
};

// A tools/call message with the arguments' JSON text.
inline std::string CallMessage(std::string_view tool, std::string_view args, int id = 1) {
  // Both texts are pasted in unescaped. The arguments must be JSON themselves: tool "t" with {}
  // and id 2 ends in "params":{"name":"t","arguments":{}}}.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}";
}

}  // namespace vantri::caldrin::mcp::testing
