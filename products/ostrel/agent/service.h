// Agent tasks: a goal run as the agent's plan of tool steps, one step row
// each, inside the request that asks for it.
//
//   auto svc = agent::NewService(db, agent::NewRuleAgent(executor, logger), audit, logger);
//   VT_TRY(auto task, svc->RunSync(c, "", "上月销售额前十的客户", user_id));
//   // task.Status: "completed" or "failed"; task.Steps in plan order
//
// A step runs at most 4 times (one try and 3 retries while the agent says
// "retry"); the first step that still fails ends the task "failed" and the
// rest are not run. Every run leaves one AGENT_TASK audit event. A task is
// seen only by its creator and by administrators; to anyone else it is
// missing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/model/ai_agents.h"
#include "products/ostrel/agent/agent.h"

namespace vantri::audit {
class AuditService;
}

namespace vantri::ostrel::agent {

inline constexpr int kMaxRetries = 3;

struct TaskPage {
  std::vector<model::AgentTask> Items;  // without steps
  int64_t Total = 0;
};

class Service {
 public:
  // audit may be null (no events).
  Service(db::Database db, std::shared_ptr<const Agent> agent, std::shared_ptr<audit::AuditService> audit,
          log::Logger logger);

  // Runs goal to its end as user; the stored task with its steps. Only the
  // first insert and the last read fail the call: a failed plan or step is
  // a stored "failed" task.
  Result<model::AgentTask> RunSync(const ctx::Context& c, const std::string& mode, const std::string& goal,
                                   const std::string& user_id) const;
  // 404 "Agent 任务 %q 不存在" also for another user's task (unless admin).
  Result<model::AgentTask> GetTask(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                   bool is_admin) const;
  // Newest first; the caller's own tasks unless admin.
  Result<TaskPage> ListTasks(const ctx::Context& c, int64_t page, int64_t page_size, const std::string& user_id,
                             bool is_admin) const;

  // Tasks and steps a stopped process left "running" become "failed"; the
  // number of tasks closed. For start-up, before requests are served.
  // With `before`, only tasks created before it (later ones may belong to a
  // live instance).
  Result<int64_t> CloseInterruptedTasks(const ctx::Context& c, std::optional<Time> before = std::nullopt) const;
  // Only the tasks `gone` matches (Registry::GoneOwners on owner and
  // created_at), with their steps.
  Result<int64_t> CloseInterruptedTasks(const ctx::Context& c, const instance::Filter& gone) const;
  // The registry id that the tasks of this process record.
  void SetOwner(std::string id) { owner_ = std::move(id); }

 private:
  StepResult runStepWithRetry(const ctx::Context& c, const StepResults& results, const PlanStep& step) const;
  model::AgentTask finishFailedTask(const ctx::Context& c, model::AgentTask task, const Error& err) const;
  Result<model::AgentTask> getTaskUnscoped(const ctx::Context& c, const std::string& id) const;
  void audit(const ctx::Context& c, const std::string& user_id, Json details, const std::string& status) const;

  db::Database db_;
  std::string owner_;
  std::shared_ptr<const Agent> agent_;
  std::shared_ptr<audit::AuditService> audit_;
  log::Logger logger_;
};

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<const Agent> agent,
                                    std::shared_ptr<audit::AuditService> audit, log::Logger logger);

// The summary of the last successful step's output and that output's JSON
// ("{}" when there is none).
struct ResultSummary {
  std::string Summary;
  std::string ResultJSON;
};
ResultSummary buildResultSummary(const StepResults& results);

// Compact JSON with sorted keys; empty for null.
std::string jsonBytes(const Json& value);

}  // namespace vantri::ostrel::agent
