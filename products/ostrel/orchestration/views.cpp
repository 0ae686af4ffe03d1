/*
 * Turns stored orchestration tasks, sub-tasks and agents into API views, and carries out the
 * service calls that read, cancel, close or edit them. Task reads go through findTask, which
 * applies the ownership filter; Get then sorts the sub-tasks, and toTaskView and ToJson shape the
 * result for output. Database errors become coded failures with an HTTP status, while a few
 * secondary failures are only logged. Status strings drive the control flow, and updates that
 * could race with a running task repeat the status test in their WHERE clause.
 */
#include <algorithm>

#include "platform/audit/audit_service.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/orchestration/internal.h"
#include "products/ostrel/orchestration/orchestration.h"

namespace vantri::ostrel::orchestration {
namespace {

using internal::coded;
using internal::now;

// Cancel repeats these four statuses in its SQL NOT IN list, so a new final status has to be added
// in both places or the early check and the conditional update will disagree.
bool finalStatus(std::string_view s) {
  return s == "completed" || s == "partial_complete" || s == "failed" || s == "cancelled";
}

// AgentName stays empty here because the sub-task row holds just the agent's ID; Service::viewTask
// fills it in.
SubTaskView subTaskView(const OrchestrationSubTask& st) {
  SubTaskView v;
  v.ID = st.ID;
  v.Description = st.Description;
  v.RequiredRole = st.RequiredRole;
  v.Status = st.Status;
  v.AgentID = st.AgentID;
  v.DependsOn = dependsOf(st);
  v.ResultSummary = resultSummaryOf(st);
  v.Error = st.Error;
  v.StartedAt = st.StartedAt;
  v.CompletedAt = st.CompletedAt;
  return v;
}

const char* kAgentNotFound = "编排 Agent 不存在";

// The lower-cased text search is a fallback for errors that IsDuplicateKey does not recognise, so
// a message such as "UNIQUE constraint failed" still counts as a duplicate. RegisterAgent and
// UpdateAgent use the answer to choose 409 over 500.
bool mentionsUnique(const Error& err) {
  return repository::IsDuplicateKey(err) || text::ToLower(ErrorText(err)).find("unique") != std::string::npos;
}

}  // namespace

// Lower Priority comes first, then earlier CreatedAt. For example (1, 10:05), (0, 10:09), (1,
// 10:01) becomes (0, 10:09), (1, 10:01), (1, 10:05). The sort is stable, so full ties keep their
// incoming order, which for rows from findTask is by id.
void sortSubTasks(std::vector<OrchestrationSubTask>& subs) {
  std::stable_sort(subs.begin(), subs.end(), [](const auto& a, const auto& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.CreatedAt < b.CreatedAt;
  });
}

// A failed sub-task is summarised by its error and a completed one by its output cut to 200. Other
// statuses give an empty string, which ToJson leaves out of the response.
std::string resultSummaryOf(const OrchestrationSubTask& st) {
  if (st.Status == "failed") return st.Error.empty() ? "执行失败" : "执行失败: " + st.Error;
  if (st.Status == "completed") return truncate(outputOf(st.ResultJSON), 200);
  return "";
}

TaskView toTaskView(const OrchestrationTask& t) {
  TaskView v;
  v.ID = t.ID;
  v.Description = t.Description;
  v.Strategy = t.Strategy;
  v.Status = t.Status;
  v.AgentCount = t.AgentCount;
  v.CreatedBy = t.CreatedBy;
  v.CreatedAt = t.CreatedAt;
  v.CompletedAt = t.CompletedAt;
  for (const auto& st : t.SubTasks) v.SubTasks.push_back(subTaskView(st));
  // The full report text is kept in Result, and the summary is cut from that same text, so the two
  // cannot diverge.
  v.Result = reportTextOf(t.ResultJSON);
  v.ResultSummary = truncate(v.Result, 200);
  v.Error = t.Error;
  return v;
}

// Agents are loaded once and matched in memory, which avoids one lookup per sub-task. When no
// loaded agent has the sub-task's AgentID, AgentName stays empty and ToJson omits agent_name.
TaskView Service::viewTask(const ctx::Context& c, const OrchestrationTask& t) {
  const auto agents = loadEnabledAgents(c);
  TaskView v = toTaskView(t);
  for (auto& sv : v.SubTasks) {
    for (const auto& a : agents) {
      if (a.ID == sv.AgentID) {
        sv.AgentName = a.DisplayName;
        break;
      }
    }
  }
  return v;
}

// The first five keys are present even when their values are empty; the later ones appear only
// when they hold something, so clients must treat those as optional.
Json ToJson(const SubTaskView& v) {
  Json j{{"id", v.ID},
         {"description", v.Description},
         {"required_role", v.RequiredRole},
         {"status", v.Status},
         {"agent_id", v.AgentID}};
  if (!v.AgentName.empty()) j["agent_name"] = v.AgentName;
  if (!v.DependsOn.empty()) j["depends_on"] = v.DependsOn;
  if (!v.ResultSummary.empty()) j["result_summary"] = v.ResultSummary;
  if (!v.Error.empty()) j["error"] = v.Error;
  if (v.StartedAt) j["started_at"] = text::FormatRFC3339(*v.StartedAt);
  if (v.CompletedAt) j["completed_at"] = text::FormatRFC3339(*v.CompletedAt);
  return j;
}

Json ToJson(const TaskView& v) {
  // Starting from an explicit array makes a task without sub-tasks serialise as [] rather than
  // null.
  Json subs = Json::array();
  for (const auto& s : v.SubTasks) subs.push_back(ToJson(s));
  // The same ID is sent under both orchestration_id and id, so readers of either key get the same
  // value.
  Json j{{"orchestration_id", v.ID}, {"id", v.ID},
         {"description", v.Description}, {"strategy", v.Strategy},
         {"status", v.Status}, {"agent_count", v.AgentCount},
         {"created_by", v.CreatedBy}, {"created_at", text::FormatRFC3339(v.CreatedAt)}};
  if (v.CompletedAt) j["completed_at"] = text::FormatRFC3339(*v.CompletedAt);
  j["sub_tasks"] = std::move(subs);
  if (!v.Result.empty()) j["result"] = v.Result;
  if (!v.ResultSummary.empty()) j["result_summary"] = v.ResultSummary;
  if (!v.Error.empty()) j["error"] = v.Error;
  return j;
}

// ---- tasks

Result<std::optional<OrchestrationTask>> Service::findTask(const ctx::Context& c, const std::string& id,
                                                           const std::string& user_id, bool admin, bool with_subs) {
  // For a non-admin, ownership is part of the query, so another user's task looks the same as one
  // that does not exist, and callers answer 404 for both.
  auto row = admin ? db::First<OrchestrationTask>(c, db_, "id = ?", {id})
                   : db::First<OrchestrationTask>(c, db_, "id = ? AND created_by = ?", {id, user_id});
  if (!row) return Fail(row.error());
  // An empty optional means no row matched, which is distinct from a failed query. The emptiness
  // test must come before the sub-task load, which dereferences the row.
  if (!*row || !with_subs) return std::move(*row);
  auto subs = db::Find<OrchestrationSubTask>(c, db_, "orchestration_id = ?", {id},
                                             {.order_by = "created_at ASC, id ASC"});
  if (!subs) return Fail(subs.error());
  (*row)->SubTasks = std::move(*subs);
  return std::move(*row);
}

Result<OrchestrationTask> Service::Get(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                       bool admin) {
  auto t = findTask(c, id, user_id, admin, true);
  if (!t) return Fail(coded("查询编排任务失败: " + ErrorText(t.error()), "DB_ERROR", 500));
  if (!*t) return Fail(coded("编排任务不存在", "NOT_FOUND", 404));
  sortSubTasks((*t)->SubTasks);
  return std::move(**t);
}

Result<Service::Page> Service::List(const ctx::Context& c, int64_t page, int64_t page_size,
                                    const std::string& user_id, bool admin) {
  if (page < 1) page = 1;
  // The same filter and arguments serve both the count and the page query, so the total describes
  // the set being paged. An admin gets no filter and therefore no arguments.
  const std::string where = admin ? "" : "created_by = ?";
  const db::Args args = admin ? db::Args{} : db::Args{user_id};
  auto total = db::Count<OrchestrationTask>(c, db_, where, args);
  if (!total) return Fail(coded("统计编排任务失败: " + ErrorText(total.error()), "DB_ERROR", 500));
  // A page whose first row lies beyond any count is empty.
  if (page_size < 1 || page - 1 > *total / page_size) return Page{{}, *total};
  // The id tie-break gives rows with equal created_at a fixed order, without which they could
  // repeat or vanish between pages.
  auto rows = db::Find<OrchestrationTask>(
      c, db_, where, args,
      {.order_by = "created_at DESC, id DESC", .limit = page_size, .offset = (page - 1) * page_size});
  if (!rows) return Fail(coded("查询编排任务列表失败: " + ErrorText(rows.error()), "DB_ERROR", 500));
  return Page{std::move(*rows), *total};
}

Status Service::Cancel(const ctx::Context& c, const std::string& id, const std::string& user_id, bool admin) {
  // Sub-tasks are not loaded, since just the task's own status, creator and strategy are needed.
  auto t = findTask(c, id, user_id, admin, false);
  if (!t) return Fail(coded("查询编排任务失败: " + ErrorText(t.error()), "DB_ERROR", 500));
  if (!*t) return Fail(coded("编排任务不存在", "NOT_FOUND", 404));
  if (finalStatus((*t)->Status)) return Fail(coded("任务已结束，无法取消", "INVALID_STATE", 400));
  const Time at = now();
  // Conditional: a run that ended meanwhile keeps its status.
  auto res = db_.Exec(c,
                      "UPDATE orchestration_tasks SET status = ?, completed_at = ?, updated_at = ? "
                      "WHERE id = ? AND status NOT IN ?",
                      {"cancelled", at, at, id,
                       db::List{std::string("completed"), std::string("partial_complete"), std::string("failed"),
                                std::string("cancelled")}});
  if (!res) return Fail(coded("取消编排任务失败: " + ErrorText(res.error()), "DB_ERROR", 500));
  // Zero rows means the task stopped being cancellable after it was read. Returning here also
  // keeps the sub-task update below from touching a run that ended by itself.
  if (res->rows_affected == 0) return Fail(coded("任务已结束，无法取消", "INVALID_STATE", 400));
  // Just the pending sub-tasks are failed; running ones are left alone. The task is already
  // cancelled by now, so an error here is logged and the call still succeeds.
  if (auto subs = db_.Exec(c,
                           "UPDATE orchestration_sub_tasks SET status = ?, error = ?, completed_at = ?, updated_at = ? "
                           "WHERE orchestration_id = ? AND status = ?",
                           {"failed", "编排任务已取消", at, at, id, "pending"});
      !subs) {
    logger_.Warn(c, "取消待执行子任务失败", {{"error", ErrorText(subs.error())}, {"task_id", id}});
  }
  auditLog(c, (*t)->CreatedBy, "ORCHESTRATION_CANCEL", Json{{"task_id", id}, {"strategy", (*t)->Strategy}},
           "SUCCESS");
  return {};
}

// Expresses the time limit as a filter on created_at and hands over to the overload below.
Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, std::optional<Time> before) {
  return CloseInterruptedRuns(c, instance::BegunBefore(before, "created_at"));
}

Result<int64_t> Service::CloseInterruptedRuns(const ctx::Context& c, const instance::Filter& gone) {
  const Time at = now();
  int64_t closed = 0;
  // Both updates share one transaction, so a task is not closed without its sub-tasks. Sub-tasks
  // must go first: their subquery finds parents by status, and once the tasks were marked failed
  // it would no longer match the running ones.
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    db::Args sub_args{"failed", kInterruptedRun, at, at, db::List{std::string("pending"), std::string("running")},
                      db::List{std::string("running"), std::string("cancelled")}};
    db::Args task_args{"failed", kInterruptedRun, at, at, "running"};
    // The filter text sits at the end of both statements, so its arguments must follow the fixed
    // ones in each list. The second call is made for task_args alone; its returned text is dropped
    // because older serves both statements.
    const std::string older = instance::And(gone, sub_args);
    instance::And(gone, task_args);
    // A run cancelled while a sub-task ran leaves that sub-task open too.
    VT_TRY(auto subs, tx.Exec(c,
                              "UPDATE orchestration_sub_tasks SET status = ?, error = ?, completed_at = ?, updated_at = ? "
                              "WHERE status IN ? AND orchestration_id IN (SELECT id FROM orchestration_tasks "
                              "WHERE status IN ?" + older + ")",
                              sub_args));
    (void)subs;
    // Only running tasks change here. A cancelled task keeps its status even when its leftover
    // sub-tasks were just failed, and it is not part of the returned count.
    VT_TRY(auto tasks, tx.Exec(c,
                               "UPDATE orchestration_tasks SET status = ?, error = ?, completed_at = ?, updated_at = ? "
                               "WHERE status = ?" + older,
                               task_args));
    closed = tasks.rows_affected;
    return {};
  }));
  if (closed > 0) logger_.Warn(c, "启动时关闭上次进程遗留的未完成编排任务", {{"count", closed}});
  return closed;
}

// ---- agents

Result<std::vector<OrchestrationAgent>> Service::ListAgents(const ctx::Context& c) {
  // No condition is passed, so disabled agents are listed as well.
  auto rows = db::Find<OrchestrationAgent>(c, db_, "", {}, {.order_by = internal::kAgentOrder});
  if (!rows) return Fail(coded("查询编排 Agent 失败: " + ErrorText(rows.error()), "DB_ERROR", 500));
  return std::move(*rows);
}

Result<OrchestrationAgent> Service::RegisterAgent(const ctx::Context& c, const AgentInput& in,
                                                  const std::string& actor) {
  const std::string name(text::TrimUnicodeSpace(in.Name));
  const std::string display(text::TrimUnicodeSpace(in.DisplayName));
  const std::string role(text::TrimUnicodeSpace(in.Role));
  if (name.empty() || display.empty()) return Fail(coded("name 与 display_name 必填", "INVALID_REQUEST", 400));
  if (!roleValid(role))
    return Fail(coded("role 仅支持 finance/supply_chain/sales/general", "INVALID_REQUEST", 400));
  OrchestrationAgent a;
  a.ID = util::NewUUID();
  a.Name = name;
  a.DisplayName = display;
  a.Role = role;
  // Defaults are set first and the input is laid over them. An empty string or list keeps the
  // default, whereas the last three fields are tested for presence, so an explicit false or 0 does
  // take effect. Input with just a Priority of 5 keeps MaxConcurrency at 3.
  a.ModelID = kDefaultModelID;
  a.SystemPrompt = defaultSystemPrompt(role);
  a.Capabilities = defaultCapabilities(role);
  a.IsEnabled = true;
  a.Priority = 0;
  a.MaxConcurrency = 3;
  if (!in.Capabilities.empty()) a.Capabilities = jsonArrayStr(in.Capabilities);
  if (!in.ModelID.empty()) a.ModelID = in.ModelID;
  if (!in.SystemPrompt.empty()) a.SystemPrompt = in.SystemPrompt;
  if (in.IsEnabled) a.IsEnabled = *in.IsEnabled;
  if (in.Priority) a.Priority = *in.Priority;
  if (in.MaxConcurrency) a.MaxConcurrency = *in.MaxConcurrency;
  // The name clash is detected from the insert's own error instead of a prior lookup, so two
  // simultaneous registrations cannot both slip past a check.
  if (auto st = db::Insert(c, db_, a); !st) {
    if (mentionsUnique(st.error())) return Fail(coded("Agent 名称已存在: " + name, "DUPLICATE_ENTRY", 409));
    return Fail(coded("注册 Agent 失败: " + ErrorText(st.error()), "DB_ERROR", 500));
  }
  auditLog(c, actor, "ORCHESTRATION_AGENT_REGISTER", Json{{"agent_id", a.ID}, {"name", a.Name}, {"role", a.Role}},
           "SUCCESS");
  return a;
}

Result<OrchestrationAgent> Service::UpdateAgent(const ctx::Context& c, const std::string& id,
                                                const AgentUpdateInput& in) {
  auto found = db::First<OrchestrationAgent>(c, db_, "id = ?", {id});
  if (!found) return Fail(coded("查询编排 Agent 失败: " + ErrorText(found.error()), "DB_ERROR", 500));
  if (!*found) return Fail(coded(kAgentNotFound, "NOT_FOUND", 404));
  std::vector<std::string> sets;
  db::Args args;
  // Adds the column and its value together, keeping placeholders and arguments in step. Column
  // names are spliced into the SQL, so they must remain literals from this function and never come
  // from input.
  auto set = [&](const char* column, db::Arg v) {
    sets.push_back(std::string(column) + " = ?");
    args.push_back(std::move(v));
  };
  // A name or display name of blanks would leave the agent without one.
  if ((!in.Name.empty() && text::TrimUnicodeSpace(in.Name).empty()) ||
      (!in.DisplayName.empty() && text::TrimUnicodeSpace(in.DisplayName).empty()))
    return Fail(coded("name 与 display_name 必填", "INVALID_REQUEST", 400));
  // Empty strings mean "leave unchanged", so this call cannot clear a text field. An unchanged
  // name adds nothing, and a request holding only that ends in the "no fields" error below.
  if (!in.Name.empty() && in.Name != (*found)->Name) set("name", std::string(text::TrimUnicodeSpace(in.Name)));
  if (!in.DisplayName.empty()) set("display_name", std::string(text::TrimUnicodeSpace(in.DisplayName)));
  if (!in.Role.empty()) {
    if (!roleValid(in.Role))
      return Fail(coded("role 仅支持 finance/supply_chain/sales/general", "INVALID_REQUEST", 400));
    set("role", in.Role);
  }
  if (!in.Capabilities.empty()) set("capabilities", jsonArrayStr(in.Capabilities));
  if (!in.ModelID.empty()) set("model_id", in.ModelID);
  if (!in.SystemPrompt.empty()) set("system_prompt", in.SystemPrompt);
  if (in.IsEnabled) set("is_enabled", *in.IsEnabled);
  if (in.Priority) set("priority", *in.Priority);
  if (in.MaxConcurrency) set("max_concurrency", *in.MaxConcurrency);
  // This test has to precede the updated_at entry, which would otherwise make the list non-empty
  // for every request.
  if (sets.empty()) return Fail(coded("无有效更新字段", "INVALID_REQUEST", 400));
  set("updated_at", now());
  // The id goes last to match the WHERE placeholder. Setting IsEnabled to false and Priority to 2
  // yields "is_enabled = ?, priority = ?, updated_at = ?" with arguments false, 2, the time and
  // the id.
  args.push_back(id);
  if (auto res = db_.Exec(c, "UPDATE orchestration_agents SET " + text::Join(sets, ", ") + " WHERE id = ?", args);
      !res) {
    if (mentionsUnique(res.error())) return Fail(coded("Agent 名称已存在", "DUPLICATE_ENTRY", 409));
    return Fail(coded("更新编排 Agent 失败: " + ErrorText(res.error()), "DB_ERROR", 500));
  }
  // Reads the row again so the caller gets what is stored, including columns this update did not
  // touch. The row may have disappeared in between, hence the second 404.
  auto again = db::First<OrchestrationAgent>(c, db_, "id = ?", {id});
  if (!again) return Fail(coded("查询编排 Agent 失败: " + ErrorText(again.error()), "DB_ERROR", 500));
  if (!*again) return Fail(coded(kAgentNotFound, "NOT_FOUND", 404));
  return std::move(**again);
}

// The row is kept and only is_enabled is cleared, so the agent's ID still resolves and UpdateAgent
// can enable it again. Deleting an already disabled agent succeeds and writes another audit entry.
Status Service::DeleteAgent(const ctx::Context& c, const std::string& id, const std::string& actor) {
  auto found = db::First<OrchestrationAgent>(c, db_, "id = ?", {id});
  if (!found) return Fail(coded("查询编排 Agent 失败: " + ErrorText(found.error()), "DB_ERROR", 500));
  if (!*found) return Fail(coded(kAgentNotFound, "NOT_FOUND", 404));
  if (auto res = db_.Exec(c, "UPDATE orchestration_agents SET is_enabled = ?, updated_at = ? WHERE id = ?",
                          {false, now(), id});
      !res) {
    return Fail(coded("注销编排 Agent 失败: " + ErrorText(res.error()), "DB_ERROR", 500));
  }
  auditLog(c, actor, "ORCHESTRATION_AGENT_DELETE", Json{{"agent_id", id}, {"name", (*found)->Name}}, "SUCCESS");
  return {};
}

}  // namespace vantri::ostrel::orchestration
