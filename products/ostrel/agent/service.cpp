/*
 * Runs a goal as a sequence of agent steps, keeps the progress in the task and step tables, and
 * reads stored tasks back. RunSync inserts the task, asks the agent for a plan, then inserts, runs
 * and updates one row per step, handing earlier results to later steps. It closes the task row,
 * sends the audit event and answers from a fresh read of the database. The agent works under the
 * request's context, while the writes after planning use one that cannot be cancelled.
 * CloseInterruptedTasks repairs rows whose process stopped before RunSync could close them.
 */
#include "products/ostrel/agent/service.h"

#include <algorithm>

#include "platform/audit/audit_service.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/text/template.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::agent {
namespace {

using Task = model::AgentTask;
using Step = model::AgentStepLog;

Error coded(std::string detail, const char* code, int status) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status);
}
Error dbError(const char* prefix, const Error& err) { return coded(prefix + ErrorText(err), "DB_ERROR", 500); }
// Used for a missing row and for another user's task alike, so the two cannot be told apart by
// their text.
Error taskNotFound(const std::string& id) {
  return coded("Agent 任务 " + text::Quote(id) + " 不存在", "NOT_FOUND", 404);
}

// Any status other than "completed" counts as a failure, unknown ones included.
std::string mapStatusToResult(const std::string& status) { return status == "completed" ? "SUCCESS" : "FAILURE"; }

}  // namespace

// Null gives an empty text, not "null", so a stored step without output differs from one with
// output. Sorting makes the text independent of the order in which a tool filled its object.
std::string jsonBytes(const Json& value) {
  if (value.is_null()) return "";
  return json::WriteSorted(value);
}

Service::Service(db::Database db, std::shared_ptr<const Agent> agent, std::shared_ptr<audit::AuditService> audit,
                 log::Logger logger)
    : db_(std::move(db)), agent_(std::move(agent)), audit_(std::move(audit)), logger_(std::move(logger)) {}

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<const Agent> agent,
                                    std::shared_ptr<audit::AuditService> audit, log::Logger logger) {
  return std::make_shared<Service>(std::move(db), std::move(agent), std::move(audit), std::move(logger));
}

// The result of LogEvent is dropped on purpose: a failing audit does not change the outcome of the
// task.
void Service::audit(const ctx::Context& c, const std::string& user_id, Json details, const std::string& status) const {
  if (!audit_) return;
  (void)audit_->LogEvent(c, user_id, "AGENT_TASK", details, mapStatusToResult(status));
}

Result<Task> Service::RunSync(const ctx::Context& c, const std::string& mode, const std::string& goal,
                              const std::string& user_id) const {
  Task task;
  task.ID = util::NewUUID();
  // The mode is only recorded. Plan receives the goal alone, so another mode does not change which
  // steps run.
  task.Mode = mode.empty() ? "plan_execute" : mode;
  task.Goal = goal;
  task.Status = "running";
  task.CreatedBy = user_id;
  task.Owner = owner_;
  task.StartedAt = db::detail::NowForWrite();
  // The row goes in before planning so that a failed plan has a task to carry its error. If this
  // insert fails, nothing has run and no audit event is sent.
  if (auto st = db::Insert(c, db_, task); !st) return Fail(dbError("创建 Agent 任务失败: ", st.error()));

  // Execute has no user parameter, so the user id travels to the tools inside the context.
  const ctx::Context call = tools::WithUserID(c, user_id);
  // The record of the run is closed also when the request ends early: its
  // tools stop with the request, its rows do not stay "running".
  const ctx::Context record = c.WithoutCancel();
  auto plan = agent_->Plan(call, goal);
  if (!plan) {
    logger_.Warn(c, "agent plan failed", {{"error", ErrorText(plan.error())}});
    // The id is copied first because the next line moves the task away.
    const std::string id = task.ID;
    finishFailedTask(record, std::move(task), plan.error());
    return getTaskUnscoped(record, id);
  }

  StepResults results;
  std::string failed_error;
  bool failed = false;
  for (const PlanStep& step : *plan) {
    Step row;
    row.TaskID = task.ID;
    row.Order = step.Order;
    row.Description = step.Description;
    row.ToolName = step.ToolName;
    row.Status = "running";
    // The input is stored as planned, with placeholders such as {{step1.sql}} unresolved. An empty
    // object and null both become an empty text.
    row.ToolInputJSON = step.ToolInput.is_object() && step.ToolInput.empty() ? "" : jsonBytes(step.ToolInput);
    // A failed insert costs the log row, not the step: the step still runs, and the update is
    // skipped because there is no row to change.
    bool recorded = true;
    if (auto st = db::Insert(record, db_, row); !st) {
      recorded = false;
      logger_.Error(c, "创建步骤日志失败", {{"error", ErrorText(st.error())}, {"task_id", task.ID}});
    }

    StepResult res = runStepWithRetry(call, results, step);
    row.Status = res.Success ? "succeeded" : "failed";
    row.Error = res.Success ? "" : res.Error;
    if (!res.Output.is_null()) row.ResultJSON = jsonBytes(res.Output);
    if (recorded) {
      auto up = db_.Exec(record, "UPDATE agent_step_logs SET status = ?, result_json = ?, error = ? WHERE id = ?",
                         {row.Status, row.ResultJSON, row.Error, row.ID});
      if (!up) {
        logger_.Error(c, "更新步骤日志失败", {{"error", ErrorText(up.error())}, {"step_id", row.ID}});
        // An output too large to store still leaves the row ended.
        (void)db_.Exec(record, "UPDATE agent_step_logs SET status = ?, error = ? WHERE id = ?",
                       {row.Status, row.Error, row.ID});
      }
    }
    // Stored under the step's order before the failure check. Later steps get this map in Execute,
    // and the summary is built from it.
    results[step.Order] = res;
    if (!res.Success) {
      failed = true;
      failed_error = res.Error;
      break;
    }
  }

  if (failed) {
    task.Status = "failed";
    task.Error = failed_error;
    logger_.Warn(c, "agent task failed", {{"task_id", task.ID}, {"error", failed_error}});
  } else {
    auto summary = buildResultSummary(results);
    task.Status = "completed";
    task.ResultSummary = summary.Summary;
    task.ResultJSON = summary.ResultJSON;
    logger_.Info(c, "agent task completed", {{"task_id", task.ID}, {"steps", static_cast<int64_t>(plan->size())}});
  }
  task.CompletedAt = db::detail::NowForWrite();
  // Captures by reference and reads the fields when called, so the second call below sends the
  // changed status, error and cleared result. CompletedAt must be set before the first call
  // because it is dereferenced here.
  auto finish = [&] {
    return db_.Exec(record,
                    "UPDATE agent_tasks SET status = ?, result_summary = ?, error = ?, result_json = ?, "
                    "completed_at = ?, updated_at = ? WHERE id = ?",
                    {task.Status, task.ResultSummary, task.Error, task.ResultJSON, *task.CompletedAt,
                     db::detail::NowForWrite(), task.ID});
  };
  if (auto up = finish(); !up) {
    logger_.Error(c, "更新 Agent 任务失败", {{"error", ErrorText(up.error())}, {"task_id", task.ID}});
    // A result the database refuses (too large, say) ends the task failed
    // without it, rather than leaving it "running".
    task.Status = "failed";
    task.Error = "保存任务结果失败: " + ErrorText(up.error());
    task.ResultSummary.clear();
    task.ResultJSON.clear();
    (void)finish();
  }

  // The number of steps is that of the plan, not of the steps run: a plan of two that stops at the
  // first still reports 2.
  audit(record, user_id,
        Json{{"task_id", task.ID},
             {"mode", task.Mode},
             {"goal", task.Goal},
             {"status", task.Status},
             {"steps", static_cast<int64_t>(plan->size())}},
        task.Status);
  return getTaskUnscoped(record, task.ID);
}

// Attempts count from 0. After attempts 0, 1 and 2 the agent may ask for another; after attempt 3
// the loop ends without asking, so there are at most four Execute calls and three Reflect calls.
StepResult Service::runStepWithRetry(const ctx::Context& c, const StepResults& results, const PlanStep& step) const {
  Error last;
  for (int attempt = 0;; ++attempt) {
    auto [res, err] = agent_->Execute(c, step, results);
    if (!err && res.Success) return res;
    // Execute can fail with an error or with an unsuccessful result. Both are folded into one
    // error here, and the error wins when it is set.
    last = err ? err : NewError(res.Error);
    if (attempt >= kMaxRetries) break;
    auto next = agent_->Reflect(c, "", step, last);
    // A failing Reflect also stops the retries. The step then reports the error of its last
    // execution, not that of Reflect.
    if (!next || next->Action != "retry") break;
    logger_.Info(c, "agent step retrying",
                 {{"tool", step.ToolName}, {"attempt", static_cast<int64_t>(attempt + 1)}, {"reason", next->Reason}});
  }
  return StepResult{.StepID = step.ID, .Success = false, .Error = ErrorText(last)};
}

// Closes a task whose plan failed, so there are no step rows to close and the audit details carry
// no step count.
Task Service::finishFailedTask(const ctx::Context& c, Task task, const Error& err) const {
  task.Status = "failed";
  task.Error = ErrorText(err);
  task.CompletedAt = db::detail::NowForWrite();
  (void)db_.Exec(c, "UPDATE agent_tasks SET status = ?, error = ?, completed_at = ?, updated_at = ? WHERE id = ?",
                 {task.Status, task.Error, *task.CompletedAt, db::detail::NowForWrite(), task.ID});
  audit(c, task.CreatedBy,
        Json{{"task_id", task.ID}, {"mode", task.Mode}, {"goal", task.Goal}, {"status", "failed"}}, "failed");
  return task;
}

// Makes no ownership check, so callers must pass the id of their own new task, as RunSync does, or
// check the creator afterwards, as GetTask does. The outer result tells whether the query worked
// (500), the inner one whether a row was found (404).
Result<Task> Service::getTaskUnscoped(const ctx::Context& c, const std::string& id) const {
  auto found = db::First<Task>(c, db_, "id = ?", {id});
  if (!found) return Fail(dbError("查询 Agent 任务失败: ", found.error()));
  if (!*found) return Fail(taskNotFound(id));
  Task task = std::move(**found);
  auto steps = db::Find<Step>(c, db_, "task_id = ?", {id});
  if (!steps) return Fail(dbError("查询 Agent 任务失败: ", steps.error()));
  task.Steps = std::move(*steps);
  // Equal orders fall back to the id, so repeated reads list the steps the same way.
  std::stable_sort(task.Steps.begin(), task.Steps.end(), [](const Step& a, const Step& b) {
    return a.Order != b.Order ? a.Order < b.Order : a.ID < b.ID;
  });
  return task;
}

Result<Task> Service::GetTask(const ctx::Context& c, const std::string& id, const std::string& user_id,
                              bool is_admin) const {
  VT_TRY(Task task, getTaskUnscoped(c, id));
  if (!is_admin && task.CreatedBy != user_id) return Fail(taskNotFound(id));
  return task;
}

Result<TaskPage> Service::ListTasks(const ctx::Context& c, int64_t page, int64_t page_size,
                                    const std::string& user_id, bool is_admin) const {
  // For an administrator the condition and its arguments stay empty, which selects the tasks of
  // all users.
  std::string where;
  db::Args args;
  if (!is_admin) {
    where = "created_by = ?";
    args.emplace_back(user_id);
  }
  TaskPage out;
  // Counted with the same condition but without paging, so the total is right even for a page past
  // the end.
  auto total = db::Count<Task>(c, db_, where, args);
  if (!total) return Fail(dbError("统计 Agent 任务失败: ", total.error()));
  out.Total = *total;
  int64_t offset = 0;
  // Page 1 gives offset 0. For a page such as INT64_MAX with size 20 the product does not fit, and
  // the answer is an empty page with its total instead of a query with a wrapped offset.
  if (__builtin_mul_overflow(page - 1, page_size, &offset)) return out;
  // The id breaks ties between tasks created at the same moment; without it a task could show up
  // on two pages or on none.
  auto rows = db::Find<Task>(c, db_, where, args,
                             {.order_by = "created_at DESC, id DESC", .limit = page_size, .offset = offset});
  if (!rows) return Fail(dbError("查询 Agent 任务列表失败: ", rows.error()));
  out.Items = std::move(*rows);
  return out;
}

Result<int64_t> Service::CloseInterruptedTasks(const ctx::Context& c, std::optional<Time> before) const {
  return CloseInterruptedTasks(c, instance::BegunBefore(before, "created_at"));
}

Result<int64_t> Service::CloseInterruptedTasks(const ctx::Context& c, const instance::Filter& gone) const {
  const std::string reason = "服务重启，任务中断";
  const auto now = db::detail::NowForWrite();
  int64_t closed = 0;
  auto tx = db_.Transaction(c, [&](db::Tx& t) -> Status {
    // The values follow the order of the question marks: the new status and reason, the step's old
    // status, then the task's old status. The arguments of the filter have to come last.
    db::Args step_args{"failed", reason, "running", "running"};
    db::Args task_args{"failed", reason, now, now, "running"};
    // Called once for each list, since each statement needs the filter's arguments after its own.
    // The SQL text from the first call serves both statements.
    const std::string older = instance::And(gone, step_args);
    instance::And(gone, task_args);
    // Steps must be closed before tasks: the subquery finds them through tasks that are still
    // "running" and would match nothing once those are closed. The transaction keeps the two
    // updates together.
    VT_CHECK(t.Exec(c,
                    "UPDATE agent_step_logs SET status = ?, error = ? WHERE status = ? AND task_id IN "
                    "(SELECT id FROM agent_tasks WHERE status = ?" + older + ")",
                    step_args));
    VT_TRY(auto res, t.Exec(c,
                            "UPDATE agent_tasks SET status = ?, error = ?, completed_at = ?, updated_at = ? "
                            "WHERE status = ?" + older,
                            task_args));
    // Taken from the second statement, so it counts tasks and not steps.
    closed = res.rows_affected;
    return {};
  });
  if (!tx) return Fail(tx.error());
  return closed;
}

ResultSummary buildResultSummary(const StepResults& results) {
  const StepResult* last = nullptr;
  for (const auto& [order, res] : results) {
    if (res.Success) last = &res;  // ascending order: the highest wins
  }
  // A success without output still counts as the last one: with rows from step 1 and null from
  // step 2, this answer is given and the rows of step 1 are not used.
  if (!last || last->Output.is_null()) return {"任务执行完成，但无输出数据", "{}"};
  const Json& out = last->Output;
  if (!out.is_object()) return {"任务执行完成，输出见 result 字段", jsonBytes(out)};

  std::vector<std::string> columns;
  if (auto it = out.find("columns"); it != out.end() && it->is_array()) {
    // Column names need not be texts: 1, true and null come out as "1", "true" and "<nil>".
    for (const auto& col : *it) columns.push_back(tmpl::DefaultText(col));
  }
  // Stays 0 when rows is absent or is not a list, so {"rows":"many"} is summed up as 0 rows.
  size_t rows = 0;
  const Json* first = nullptr;
  if (auto it = out.find("rows"); it != out.end() && it->is_array()) {
    rows = it->size();
    if (!it->empty()) first = &(*it)[0];
  }
  // Columns city and n with two rows give "查询成功，返回 2 行数据。字段: city, n。首行数据: [\"上海\",2]。"; the part
  // on columns or on the first row is left out when there is none.
  std::string summary = "查询成功，返回 " + std::to_string(rows) + " 行数据。";
  if (!columns.empty()) {
    summary += "字段: ";
    for (size_t i = 0; i < columns.size(); ++i) summary += (i ? ", " : "") + columns[i];
    summary += "。";
  }
  if (first) summary += "首行数据: " + json::WriteSorted(*first) + "。";
  return {summary, jsonBytes(out)};
}

}  // namespace vantri::ostrel::agent
