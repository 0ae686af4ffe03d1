// Fakes of the endpoint's collaborators for the package's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/audit/audit_service.h"
#include "platform/datasource/datasource_service.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/tandrel/engine.h"
#include "products/ostrel/tandrel/server.h"

namespace vantri::ostrel::tandrel::testing {

// Serves GetAllDataSources from `rows`, which a test fills before handlers run. The other calls
// fail with "unused", except RefreshActiveDataSources, which succeeds and does nothing.
struct FakeDataSources final : datasource::DataSourceService {
  std::vector<domain::DataSourceSchema> rows;
  std::atomic<int64_t> last_skip{-1}, last_limit{-1};
  Result<domain::DataSourceSchema> CreateDataSource(const ctx::Context&, const domain::DataSourceCreate&,
                                                    const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<bool> DeleteDataSource(const ctx::Context&, uint64_t, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<domain::DataSourceSchema>> GetAllDataSources(const ctx::Context&, int64_t skip,
                                                                  int64_t limit) override {
    // Stored as received, before the clamping below, so a test sees exactly what the handler
    // passed on.
    last_skip = skip;
    last_limit = limit;
    std::vector<domain::DataSourceSchema> out;
    // A negative skip starts at row 0 and a limit of 0 or less sets no bound. With five rows, skip
    // 1 and limit 2 give rows[1] and rows[2]; a skip of 5 or more gives an empty list, not an
    // error.
    for (int64_t i = std::max<int64_t>(skip, 0); i < static_cast<int64_t>(rows.size()); ++i) {
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
      out.push_back(rows[i]);
    }
    return out;
  }
  Result<domain::DataSourceSchema> GetDataSourceByID(const ctx::Context&, uint64_t) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<Json>> GetTableSchemasFromDataSource(const ctx::Context&, uint64_t) override {
    return Fail(NewError("unused"));
  }
  Status RefreshActiveDataSources(const ctx::Context&) override { return {}; }
  Result<Json> TestDataSourceConnection(const ctx::Context&, const domain::DataSourceCreate&) override {
    return Fail(NewError("unused"));
  }
  Result<Json> TestDataSourceConnectionByID(const ctx::Context&, uint64_t,
                                            const std::optional<domain::DataSourceCreate>&) override {
    return Fail(NewError("unused"));
  }
  Result<domain::DataSourceSchema> UpdateDataSource(const ctx::Context&, uint64_t, const domain::DataSourceUpdate&,
                                                    const std::string&) override {
    return Fail(NewError("unused"));
  }
};

// `rows` rows of one text cell of `cell` bytes.
inline domain::QueryResult WideRows(size_t rows, size_t cell) {
  domain::QueryResult q;
  q.Columns = {"note"};
  // Rows is set even for zero rows, so an empty result differs from one without rows.
  q.Rows.emplace();
  // The row index comes on top of the `cell` filler bytes and tells the rows apart: with cell 4,
  // row 0 holds 0nnnn (5 bytes) and row 10 holds 10nnnn (6 bytes).
  for (size_t i = 0; i < rows; ++i) q.Rows->push_back({Json(std::to_string(i) + std::string(cell, 'n'))});
  return q;
}

// Records each question with the user, roles and ontology token it came
// with; answers wait while `hold` is set (or until their context ends).
struct FakeOrchestrator final : nlq::OrchestrationService {
  struct Call {
    std::string question, user_id, ctx_user, token;
    std::vector<std::string> roles;
  };
  std::mutex mu;
  // The _any variant is needed for the wait that takes a stop token; std::condition_variable has
  // none.
  std::condition_variable_any cv;
  bool hold = false;
  std::vector<Call> calls;
  std::optional<domain::QueryResult> result;  // answered with each question when set
  std::optional<nlq::SystemResponse> response;  // answered whole when set
  Result<nlq::SystemResponse> HandleQuery(const ctx::Context& c, const std::string& question,
                                          const std::string& user_id) override {
    Call call{question, user_id, c.StringValue(ctx::kUserID), c.StringValue(oag::TokenCtxKey), {}};
    if (auto r = c.ValueAs<std::vector<std::string>>(ctx::kRoles)) call.roles = *r;
    std::unique_lock lock(mu);
    calls.push_back(call);
    // Announced before the wait below, so WaitCalls can see a question that is still held.
    cv.notify_all();
    // The outcome of the wait isn't looked at, so a call whose context ended still gets an answer
    // here, unlike in FakeWorkflow::Run.
    cv.wait(lock, c.StopToken(), [this] { return !hold; });
    if (response) return *response;
    nlq::SystemResponse r;
    r.Message = "answer: " + question;
    r.SQLQuery = "SELECT 1";
    r.QueryResult = result;
    if (result && result->Rows) r.ReturnedRows = r.TotalRows = static_cast<int64_t>(result->Rows->size());
    return r;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // True once n questions have come in since the fake was made, finished ones included; false
  // after 20 seconds.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return calls.size() >= n; });
  }
};

// A workflow service whose run waits while `hold` is set (or until its
// context ends), and whose GetExecution knows no id.
struct FakeWorkflow final : WorkflowPort {
  std::mutex mu;
  std::condition_variable_any cv;
  bool hold = false;
  int running = 0;
  Error run_error;  // answered by Run when set
  std::vector<std::pair<std::string, Json>> runs;
  Result<Page> List(const ctx::Context&, int64_t page, int64_t page_size) override {
    // Echoes the paging into the item, so a test can check that the arguments came through: page 2
    // with size 5 gives an item holding 2 and 5.
    return Page{Json::array({Json{{"id", "wf-1"}, {"page", page}, {"page_size", page_size}}}), 1};
  }
  Result<Page> ListExecutions(const ctx::Context&, const std::string& workflow_id, int64_t, int64_t) override {
    return Page{Json::array({Json{{"workflow_id", workflow_id}}}), 1};
  }
  Result<Json> GetExecution(const ctx::Context&, const std::string&) override {
    return Fail(ierr::New(ierr::ErrNotFound, "执行记录不存在"));
  }
  Result<Json> Run(const ctx::Context& c, const std::string& workflow_id, const std::string& user_id,
                   const Json& params) override {
    std::unique_lock lock(mu);
    // Recorded before the run_error check, so a failing run shows up in runs too, under a key such
    // as wf-1/u-7, but never counts in running.
    runs.emplace_back(workflow_id + "/" + user_id, params);
    if (run_error) return Fail(run_error);
    // With hold unset the count rises and falls under one hold of mu, so WaitRunning can see a run
    // only when hold was set before it started.
    ++running;
    cv.notify_all();
    cv.wait(lock, c.StopToken(), [this] { return !hold; });
    --running;
    // Checked after the wait, which ends on release as well as on cancellation; a context that has
    // ended wins even if hold was cleared.
    if (c.Done()) return Fail(NewError("run cancelled"));
    return Json{{"execution_id", "ex-1"}, {"status", "completed"}};
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  bool WaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return running >= n; });
  }
};

struct FakeUsers final : UserDirectory {
  std::vector<auth::Caller> users;
  Result<std::optional<auth::Caller>> ByName(const ctx::Context&, const std::string& name) override {
    // The first match wins, and an unknown name is a successful result holding an empty optional,
    // not an error. ByID follows the same rule.
    for (const auto& u : users)
      if (u.Username == name) return u;
    return std::optional<auth::Caller>();
  }
  Result<std::optional<auth::Caller>> ByID(const ctx::Context&, const std::string& id) override {
    for (const auto& u : users)
      if (u.UserID == id) return u;
    return std::optional<auth::Caller>();
  }
};

// A stored user as the directory gives it: with its state and roles.
inline auth::Caller StoredCaller(std::string id, std::string name, std::vector<std::string> roles) {
  auto state = std::make_shared<auth::UserState>();
  // id, name and roles are copied into the state first and moved into the caller last; moving them
  // earlier would leave the state with emptied values.
  state->User.ID = id;
  state->User.Username = name;
  for (const auto& r : roles) {
    model::Role role;
    role.RoleName = r;
    state->User.Roles.push_back(std::move(role));
  }
  state->RoleNames = roles;
  auth::Caller c;
  c.UserID = std::move(id);
  c.Username = std::move(name);
  c.Roles = std::move(roles);
  c.State = std::move(state);
  return c;
}

// The test keeps these handles while deps() shares the same objects with the server, so both sides
// see one state. The token fields of Deps are left at their defaults.
struct Fakes {
  std::shared_ptr<FakeDataSources> sources = std::make_shared<FakeDataSources>();
  std::shared_ptr<FakeOrchestrator> orch = std::make_shared<FakeOrchestrator>();
  std::shared_ptr<FakeWorkflow> workflow = std::make_shared<FakeWorkflow>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  Deps deps() const {
    Deps d;
    d.Orchestrator = orch;
    d.Workflow = workflow;
    d.DataSources = sources;
    d.Audit = audit;
    return d;
  }
};

// {"jsonrpc":"2.0","id":id,"method":"tools/call","params":{"name":..,"arguments":..}}
inline std::string CallMessage(std::string_view tool, const Json& args, int id = 1) {
  Json m{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", Json{{"name", tool}}}};
  // Null args leave the member out, while an empty object is sent as {}, so a test can cover both
  // forms.
  if (!args.is_null()) m["params"]["arguments"] = args;
  return json::Write(m);
}

}  // namespace vantri::ostrel::tandrel::testing
