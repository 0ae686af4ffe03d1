// The workflow service: definitions with their versions and statuses, runs
// for every kind of trigger recorded as executions with one record per
// node, and the reads and the cancel of executions.
//
//   auto svc = NewService(db, deps, {.master_key = key, .service_token = token_fn});
//   VT_TRY(auto def, svc->Create(c, user_id, req));
//   VT_TRY(auto run, svc->Run(c, def.ID, user_id, params));   // to its end, in this task
//   VT_TRY(auto detail, svc->GetExecution(c, run.ExecutionID, {.user_id = user_id}));
//
// Every run happens in the task of its caller. A manual run acts with the
// caller's token (put under the ontology client's key by the route); cron,
// event and webhook runs act as the workflow's creator with the service
// token. A webhook "secret", call_api header values and secret global
// variables are stored encrypted and answered as "****" (secrets.h).
//
// Who sees what: a definition, its runs and executions are for its creator
// and administrators; other users list, read and run published definitions
// only (a draft answers as a missing one) and see the executions that ran
// as them. Run parameters and trigger data are the template data's
// "trigger"; they never replace a global variable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/secret.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_workflow.h"
#include "platform/scheduler/clock.h"
#include "products/ostrel/workflow/call_api.h"
#include "products/ostrel/workflow/catalog.h"
#include "products/ostrel/workflow/cron_scheduler.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/event_scheduler.h"
#include "products/ostrel/workflow/node.h"
#include "products/ostrel/workflow/registry.h"
#include "products/ostrel/workflow/secrets.h"
#include "products/ostrel/workflow/spec_cache.h"
#include "products/ostrel/workflow/store.h"

namespace vantri::ostrel::workflow {

// A JSON value of a request; null when it was absent (or null).
struct CreateWorkflowRequest {
  std::string Name{};
  std::string Description{};
  Json Definition{};     // object
  Json TriggerConfig{};  // object
  Json GlobalVars{};     // object
};

// An object member counts as given when it is an object (an empty one
// too); the description when it is not empty.
struct UpdateWorkflowRequest {
  std::string Description{};
  Json Definition{};
  Json TriggerConfig{};
  Json GlobalVars{};
};

struct NodeStateSummary {
  std::string NodeID{};
  std::string NodeType{};
  std::string Status{};
  int RetryCount = 0;
  std::string Error{};
  int64_t DurationMS = 0;
  // The node's output, shared with the run; null when it has none. Its
  // data is answered under "output" (left out when null or empty) and
  // under the result's "outputs".
  NodeOutputPtr Output{};
};

// The answer of every run.
struct ExecutionResult {
  std::string ExecutionID{};
  std::string WorkflowID{};
  int64_t WorkflowVersion = 0;
  std::string TriggerType{};
  std::string Status{};
  Time StartedAt{};
  std::optional<Time> CompletedAt{};
  int64_t DurationMS = 0;
  std::string ErrorMessage{};
  // By node id; "outputs" maps the id of each node with an output to its
  // data (null when none).
  std::vector<NodeStateSummary> Nodes{};
  bool Replayed = false;
  std::string ReplayedFromRunID{};
};

struct ExecutionDetail {
  model::WorkflowExecution Execution{};
  std::vector<model::WorkflowNodeExecution> Nodes{};  // by started_at
};

template <class T>
struct Listing {
  std::vector<T> Items;
  int64_t Total = 0;
};

Json ToJson(const NodeStateSummary& s);
Json ToJson(const ExecutionResult& r);
Json ToJson(const ExecutionDetail& d);
// json::Write(ToJson(r)), written straight from the record.
std::string ToJsonText(const ExecutionResult& r);

struct ServiceOptions {
  // Encrypts the webhook secrets at rest (crypto::EncryptSecret).
  crypto::Bytes master_key{};
  // The token of cron, event and webhook runs; none: the ontology client's
  // own service token.
  std::function<std::string()> service_token{};
  // The node types; none: NewRegistry over the deps.
  std::shared_ptr<Registry> registry{};
  // The clock of the cron triggers (tests move one by hand); none: the
  // system clock.
  std::shared_ptr<const scheduler::Clock> cron_clock{};
  // This process in the product's registry: cron runs are marked with it.
  std::shared_ptr<const instance::Registry> process{};
};

class Service {
 public:
  Service(db::Database db, Deps deps, ServiceOptions options);
  ~Service();

  // Starts the cron triggers and registers those of every published
  // workflow, then starts the event poll (when the data platform's address
  // is set). StopCron stops both.
  void StartCron() const;
  void StopCron() const;
  CronScheduler& Cron() const { return *cron_; }
  // Null without the data platform's address.
  EventScheduler* Events() const { return events_.get(); }

  std::vector<NodeTypeInfo> NodeTypes() const;

  Result<Listing<model::WorkflowDefinition>> List(const ctx::Context& c, int64_t page, int64_t page_size,
                                                  const Viewer& v) const;
  Result<model::WorkflowDefinition> Get(const ctx::Context& c, const std::string& id, const Viewer& v) const;
  Result<model::WorkflowDefinition> Create(const ctx::Context& c, const std::string& user_id,
                                           const CreateWorkflowRequest& req) const;
  // A change by `user_id`. One by anyone but the creator that adds or
  // changes a node that can read a secret keeps no stored secret (header
  // values, secret variables) unless the request sends its value again.
  Result<model::WorkflowDefinition> Update(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                           const UpdateWorkflowRequest& req) const;
  Status Delete(const ctx::Context& c, const std::string& id) const;
  Status Publish(const ctx::Context& c, const std::string& id) const;
  Status Unpublish(const ctx::Context& c, const std::string& id) const;

  // A manual run as the viewer, of a definition the viewer may run; params
  // (an object, or null) is the trigger data.
  Result<ExecutionResult> Run(const ctx::Context& c, const std::string& workflow_id, const Viewer& v,
                              const Json& params) const;
  // The first published webhook workflow whose path is `name`, when `secret`
  // (as sent) equals its stored secret (trimmed, not blank).
  Result<ExecutionResult> RunWebhook(const ctx::Context& c, const std::string& name, const std::string& secret,
                                     const Json& body) const;
  // The callbacks of the cron and event triggers: the workflow runs as its
  // creator; failures are logged, nothing is returned.
  void RunCron(const ctx::Context& c, const std::string& workflow_id, const Json& trigger_data) const;
  void RunEvent(const ctx::Context& c, const std::string& workflow_id, const Json& trigger_data) const;

  Result<Listing<model::WorkflowExecution>> ListExecutions(const ctx::Context& c, const std::string& workflow_id,
                                                           int64_t page, int64_t page_size, const Viewer& v) const;
  Result<ExecutionDetail> GetExecution(const ctx::Context& c, const std::string& id, const Viewer& v) const;
  Status CancelExecution(const ctx::Context& c, const std::string& id, const Viewer& v) const;

  // At start, before any run: runs a stopped process left "pending" or
  // "running" become "failed" with kInterruptedMessage. The rows closed.
  // With `before`, only executions created before it.
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, std::optional<Time> before = std::nullopt) const;
  // Runs this process starts carry its registry id; set before any run.
  void SetOwner(std::string owner_id) { owner_ = std::move(owner_id); }
  // The runs of gone processes as the registry sees them now, closed the
  // same way; a step of the registry's recovery.
  Result<int64_t> CloseRunsOfGoneProcesses(const ctx::Context& c, const instance::Registry& registry) const;

 private:
  Result<model::WorkflowDefinition> load(const ctx::Context& c, const std::string& id) const;
  // load for a viewer: a definition the viewer may not see is missing.
  Result<model::WorkflowDefinition> loadFor(const ctx::Context& c, const std::string& id, const Viewer& v) const;
  Result<ExecutionResult> runWorkflow(const ctx::Context& c, const model::WorkflowDefinition& def,
                                      const std::string& trigger_type, const Json& trigger_data,
                                      const std::string& user_id) const;
  void runScheduled(const ctx::Context& c, const std::string& kind, const std::string& workflow_id,
                    const Json& trigger_data) const;
  // The context of a run as the workflow's creator: the service token under
  // the ontology client's key in place of any caller's token.
  ctx::Context asCreator(const ctx::Context& c) const;
  // The trigger configuration to store: its "secret" encrypted (one
  // written {"secret": true, "value": text} is that text); "****" keeps the
  // secret of `stored`. INVALID_TRIGGER for a secret of another kind.
  Result<std::string> sealTriggerConfig(const Json& config, const std::string& stored) const;
  // The stored secret of a trigger configuration, decrypted and trimmed;
  // empty when there is none or it does not decrypt.
  std::string webhookSecretOf(const std::string& trigger_config_json) const;

  Store store_;
  std::string owner_;  // set before any run
  Deps deps_;
  ServiceOptions options_;
  log::Logger logger_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Engine> engine_;
  // The documents of the runs, parsed.
  SpecCache specs_;
  // Last: their callbacks run on this service, so they go first.
  std::unique_ptr<CronScheduler> cron_;
  std::unique_ptr<EventScheduler> events_;
};

std::shared_ptr<Service> NewService(db::Database db, const Deps& deps, ServiceOptions options = {});

// What a run cut by a stopped process is closed with.
inline constexpr const char* kInterruptedMessage = "服务在执行期间停止（进程退出或崩溃），执行未完成，已标记为失败";

// JSON text of a value for storage: compact, keys in ascending byte order;
// null gives "{}".
std::string mustJSON(const Json& value);

// The execution summary stored in result_json, and its text as mustJSON
// writes it.
Json ExecutionSummary(const ExecutionContext& ec);
std::string ExecutionSummaryText(const ExecutionContext& ec);

// The record as it is answered: the webhook secret, header values and
// secret global variables shown as "****".
model::WorkflowDefinition MaskSecret(model::WorkflowDefinition def);

// Whether the viewer may see and run the definition: its creator, an
// administrator, or anyone for a published one.
bool MayUse(const model::WorkflowDefinition& def, const Viewer& v);

}  // namespace vantri::ostrel::workflow
