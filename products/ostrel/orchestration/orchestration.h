// Multi-agent orchestration: a business question split into sub-tasks for
// four role agents (finance, sales, supply chain, general), run through the
// language model in dependency waves and fused into one report; the agent
// registry and its YAML export.
//
//   auto svc = orchestration::NewService(db, guarded_llm, agent_tasks, logger);
//   svc->WithAudit(audit);
//   VT_TRY(auto view, svc->Create(c, user_id, req));   // runs to its end
//   Json out = orchestration::ToJson(view);
//
// A run is synchronous: Create returns the finished task view. Runs share
// only the agent load table (one mutex) and the store; another request's
// cancellation reaches a run through the stored statuses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/model/ai_agents.h"

namespace vantri::llm {
class LLMService;
}
namespace vantri::audit {
class AuditService;
}
namespace vantri::ostrel::agent {
class Service;
}

namespace vantri::ostrel::orchestration {

class MessageBus;

using OrchestrationTask = model::OrchestrationTask;
using OrchestrationSubTask = model::OrchestrationSubTask;
using OrchestrationAgent = model::OrchestrationAgent;

// ---- roles, default agents, keyword score

// "finance", "sales", "supply_chain", "general".
const std::vector<std::string>& defaultAgentOrder();
// Role -> default system prompt / capabilities / matching keywords.
const std::map<std::string, std::string>& roleDefaultPrompts();
const std::map<std::string, std::vector<std::string>>& roleDefaultCapabilities();
const std::map<std::string, std::vector<std::string>>& roleKeywords();
// The four built-in agents in role order, with fresh ids on every call.
std::vector<OrchestrationAgent> defaultAgents();
// A copy of the built-in general agent (a fresh id).
OrchestrationAgent fallbackGeneralAgent();
// Inserts each default agent unless a row of its name exists; failures are
// logged. Always succeeds.
Status SeedAgents(const ctx::Context& c, const db::Database& db, const log::Logger& logger);
// The compact JSON list of the role's default capabilities (general's for
// an unknown role).
std::string defaultCapabilities(std::string_view role);
// The role's prompt, else the general one.
std::string defaultSystemPrompt(std::string_view role);
// How many of the role's keywords (each entry once) occur in the
// lower-cased description; 0 for general and unknown roles.
int64_t roleKeywordScore(std::string_view role, std::string_view description);
// Exactly one of the four roles.
bool roleValid(std::string_view role);
// "销售", "财务", "供应链", else "通用".
std::string roleDisplayName(std::string_view role);

// ---- texts

// The first `limit` code points and "…（已截断）" when longer.
std::string truncate(std::string_view s, size_t limit);
// The `output` text of a sub-task result, "" for a text that is no JSON
// object, the whole text when `output` is no string.
std::string outputOf(std::string_view result_json);
// The `report` text of a task result, the text itself when it is no JSON
// object, the whole text when `report` is no string.
std::string reportTextOf(std::string_view result_json);
// The text without its lines that begin (trimmed) with three backticks.
std::string stripFence(std::string_view s);
// The JSON array text of the ids.
std::string jsonArrayStr(const std::vector<std::string>& ids);
// The ids of a depends_on text; none when empty or no JSON list of texts.
std::vector<std::string> dependsOf(const OrchestrationSubTask& st);

// ---- requests

struct SubTaskInput {
  std::string ID{};
  std::string Description{};
  std::string RequiredRole{};
  int64_t Priority = 0;
  std::vector<std::string> DependsOn{};
};

struct CreateRequest {
  std::string Description{};
  std::string Strategy{};
  Json Context = Json::object();  // accepted, not used
  std::vector<SubTaskInput> SubTasks{};
};

// The sub-tasks of a model's decomposition reply (fences and prose around
// the JSON object tolerated, types strict), or "无法解析子任务 JSON".
Result<std::vector<SubTaskInput>> parseSubTasksJSON(std::string_view reply);

struct AgentInput {
  std::string Name{};
  std::string DisplayName{};
  std::string Role{};
  std::vector<std::string> Capabilities{};
  std::string ModelID{};
  std::string SystemPrompt{};
  std::optional<bool> IsEnabled{};
  std::optional<int64_t> Priority{};
  std::optional<int64_t> MaxConcurrency{};
};
using AgentUpdateInput = AgentInput;

// ---- views

struct SubTaskView {
  std::string ID, Description, RequiredRole, Status, AgentID;
  std::string AgentName;
  std::vector<std::string> DependsOn;
  std::string ResultSummary;
  std::string Error;
  std::optional<Time> StartedAt, CompletedAt;
};

struct TaskView {
  std::string ID;
  std::string Description;
  std::string Strategy;
  std::string Status;
  int64_t AgentCount = 0;
  std::string CreatedBy;
  Time CreatedAt{};
  std::optional<Time> CompletedAt;
  std::vector<SubTaskView> SubTasks;
  std::string Result;
  std::string ResultSummary;
  std::string Error;
};

Json ToJson(const SubTaskView& v);
// {"orchestration_id","id","description","strategy","status","agent_count",
// "created_by","created_at","completed_at"?,"sub_tasks","result"?,
// "result_summary"?,"error"?}.
Json ToJson(const TaskView& v);

// The view without agent names.
TaskView toTaskView(const OrchestrationTask& t);
// "执行失败: <error>" for a failed sub-task, the cut output of a completed
// one, else "".
std::string resultSummaryOf(const OrchestrationSubTask& st);

// ---- execution helpers (plain functions)

// Every sub-task once: dependency order, then those in or behind a cycle
// in list order.
std::vector<OrchestrationSubTask*> topoSort(std::vector<OrchestrationSubTask>& subs);
// The depends_on ids that name sub-tasks of the run, in order.
std::vector<std::string> validDeps(const OrchestrationSubTask& st,
                                   const std::map<std::string, OrchestrationSubTask*>& by_id);
// Sub-tasks by priority, then creation time.
void sortSubTasks(std::vector<OrchestrationSubTask>& subs);

// ---- definition export

struct AgentDefinitionDTO {
  std::string Name{}, Version{}, Description{}, Kind{}, Strategy{}, SystemPrompt{};
  std::vector<std::string> Capabilities{};
  std::string MemoryPolicy{}, EvalSuiteRef{};
};

// The bundle document; every text is written so that a YAML reader gives
// it back unchanged.
Result<std::string> RenderYAML(const std::vector<AgentDefinitionDTO>& definitions);

// ---- the service

inline constexpr size_t MaxSubTasksPerTask = 16;
inline constexpr size_t maxWaveConcurrency = 8;
inline constexpr const char* kDefaultModelID = "deepseek-v4-flash";
inline constexpr const char* kInterruptedRun = "服务在运行期间停止（进程退出或崩溃），编排未完成，已标记为失败";

class Service {
 public:
  Service(db::Database db, std::shared_ptr<llm::LLMService> llm, std::shared_ptr<agent::Service> agent_svc,
          log::Logger logger);
  ~Service();

  Service& WithAudit(std::shared_ptr<audit::AuditService> audit);
  // The message bus made with the service and the agent task service;
  // held, used by no run.
  const std::shared_ptr<MessageBus>& Bus() const { return bus_; }
  const std::shared_ptr<agent::Service>& AgentTasks() const { return agentSvc_; }

  // Creates and runs a task for the user; the finished view.
  Result<TaskView> Create(const ctx::Context& c, const std::string& user_id, const CreateRequest& req);
  // The task with its sub-tasks sorted; another user's task is NOT_FOUND
  // unless admin.
  Result<OrchestrationTask> Get(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                bool admin);
  struct Page {
    std::vector<OrchestrationTask> Items;
    int64_t Total = 0;
  };
  Result<Page> List(const ctx::Context& c, int64_t page, int64_t page_size, const std::string& user_id, bool admin);
  // The view with agent names.
  TaskView viewTask(const ctx::Context& c, const OrchestrationTask& t);
  Status Cancel(const ctx::Context& c, const std::string& id, const std::string& user_id, bool admin);

  // At start, before any request: runs a stopped process left "running"
  // become "failed" with kInterruptedRun, with their open sub-tasks; the
  // open sub-tasks of cancelled runs fail the same way; the number of runs
  // closed.
  // With `before`, only orchestrations created before it.
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, std::optional<Time> before = std::nullopt);
  // Only the orchestrations `gone` matches (Registry::GoneOwners on owner
  // and created_at), with their open sub-tasks.
  Result<int64_t> CloseInterruptedRuns(const ctx::Context& c, const instance::Filter& gone);
  // The registry id that the orchestrations of this process record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  Result<std::vector<OrchestrationAgent>> ListAgents(const ctx::Context& c);
  // actor: the administrator the audit event names.
  Result<OrchestrationAgent> RegisterAgent(const ctx::Context& c, const AgentInput& in, const std::string& actor);
  Result<OrchestrationAgent> UpdateAgent(const ctx::Context& c, const std::string& id, const AgentUpdateInput& in);
  Status DeleteAgent(const ctx::Context& c, const std::string& id, const std::string& actor);

  Result<std::vector<AgentDefinitionDTO>> ExportAgentDefinitions(const ctx::Context& c);
  Status SyncDefinitionCache(const ctx::Context& c, const std::vector<AgentDefinitionDTO>& definitions,
                             const std::string& yaml);

  // ---- matching and load (visible for tests)
  void assignAgents(OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs,
                    std::vector<OrchestrationAgent> agents);
  std::optional<OrchestrationAgent> matchAgent(std::vector<OrchestrationAgent> agents, std::string_view role,
                                               std::string_view description);
  std::optional<OrchestrationAgent> pickBest(const std::vector<OrchestrationAgent>& candidates);
  void acquireLoad(const std::string& agent_id);
  void releaseLoad(const std::string& agent_id);
  int64_t loadOf(const std::string& agent_id) const;
  std::vector<OrchestrationAgent> loadEnabledAgents(const ctx::Context& c);
  OrchestrationAgent loadAgentByID(const ctx::Context& c, const std::string& id);

  // ---- prompts (visible for tests)
  static std::string buildAgentPrompt(const OrchestrationAgent* agent, const OrchestrationSubTask& st,
                                      std::string_view upstream);
  // One piece per named sub-task that ended, each once however often named.
  static std::string buildUpstreamContext(const std::vector<OrchestrationSubTask>& subs,
                                          const std::vector<std::string>& ids);
  static std::string decompositionPrompt(std::string_view description);
  static std::string fusionPrompt(std::string_view strategy, std::string_view description,
                                  std::string_view results);

 private:
  std::vector<OrchestrationSubTask> buildSubTasks(const ctx::Context& c, const OrchestrationTask& t,
                                                  const CreateRequest& req);
  std::vector<SubTaskInput> decompose(const ctx::Context& c, const std::string& description);
  void executeAll(const ctx::Context& c, OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs,
                  const std::string& strategy);
  void executeSequential(const ctx::Context& c, OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs);
  void executeParallel(const ctx::Context& c, OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs);
  void executeSubTask(const ctx::Context& c, OrchestrationSubTask& st, const OrchestrationAgent& agent,
                      const std::string& upstream);
  bool tryMarkRunning(const ctx::Context& c, OrchestrationSubTask& st);
  void failSubTask(const ctx::Context& c, OrchestrationSubTask& st, const std::string& reason);
  void saveSubTask(const ctx::Context& c, OrchestrationSubTask& st);
  bool taskCancelled(const ctx::Context& c, const std::string& task_id);
  void failRemainingOnCancel(const ctx::Context& c, std::vector<OrchestrationSubTask>& subs);
  // The result JSON and the fusion's error.
  std::pair<std::string, Error> fuseResults(const ctx::Context& c, const OrchestrationTask& t,
                                            const std::vector<OrchestrationSubTask>& subs,
                                            const std::string& strategy);
  void finalize(const ctx::Context& c, OrchestrationTask& t, const std::vector<OrchestrationSubTask>& subs,
                const Error& fusion_error);
  void auditLog(const ctx::Context& c, const std::string& user_id, const std::string& event, Json details,
                const std::string& result);
  Result<std::optional<OrchestrationTask>> findTask(const ctx::Context& c, const std::string& id,
                                                    const std::string& user_id, bool admin, bool with_subs);

  db::Database db_;
  std::string owner_;
  std::shared_ptr<llm::LLMService> llm_;
  std::shared_ptr<agent::Service> agentSvc_;
  log::Logger logger_;
  std::shared_ptr<audit::AuditService> audit_;
  std::shared_ptr<MessageBus> bus_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> loads_;
};

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<llm::LLMService> llm,
                                    std::shared_ptr<agent::Service> agent_svc, log::Logger logger);

// "SUCCESS" for "completed" and "partial_complete", else "FAILURE".
std::string mapStatusToResult(std::string_view status);

}  // namespace vantri::ostrel::orchestration
