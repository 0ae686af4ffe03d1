/*
 * Runs an orchestration task from request to stored report within one blocking call. Create stores
 * the task, builds its sub-tasks, gives each an agent, executes them in waves or one by one, has
 * the model fuse the outputs and writes the final status. Sub-task state lives both in the vector
 * passed along and in the database; conditions on the stored status keep a cancellation made
 * elsewhere from being overwritten. Model calls follow the caller's context, while status writes
 * are detached from it. The load counts are shared between runs and threads and are guarded by
 * mu_.
 */
#include <fmt/format.h>

#include <chrono>
#include <semaphore>
#include <set>
#include <thread>

#include "platform/audit/audit_service.h"
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/llm/textgen.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/orchestration/bus.h"
#include "products/ostrel/orchestration/internal.h"
#include "products/ostrel/orchestration/orchestration.h"

namespace vantri::ostrel::orchestration {
namespace {

using internal::coded;
using internal::now;

std::string newID() { return util::NewUUID(); }

bool validStrategy(std::string_view s) {
  return s == "parallel" || s == "sequential" || s == "debate" || s == "leader_follow";
}

// Strict reading of one decomposition entry: a member of the wrong JSON
// type fails; null and unknown members are skipped.
Status readSubTaskInput(const Json& j, SubTaskInput& out) {
  if (!j.is_object()) return Fail(NewError("sub-task is not an object"));
  auto text_field = [&](const char* key, std::string& dst) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(NewError(std::string(key) + " is not a string"));
    dst = it->get<std::string>();
    return {};
  };
  VT_CHECK(text_field("id", out.ID));
  VT_CHECK(text_field("description", out.Description));
  VT_CHECK(text_field("required_role", out.RequiredRole));
  if (auto it = j.find("priority"); it != j.end() && !it->is_null()) {
    if (it->is_number_integer()) {
      // A value above INT64_MAX would wrap to a negative number in the conversion below, so it is
      // refused. Negative numbers pass here and are raised to 1 in fromInput.
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return Fail(NewError("priority out of range"));
      out.Priority = it->get<int64_t>();
    } else {
      return Fail(NewError("priority is not an integer"));
    }
  }
  if (auto it = j.find("depends_on"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(NewError("depends_on is not a list"));
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail(NewError("depends_on entry is not a string"));
      out.DependsOn.push_back(v.get<std::string>());
    }
  }
  return {};
}

// A missing or null sub_tasks gives an empty list and no error; parseSubTasksJSON treats both
// alike. The first bad entry fails the whole list, so no half-read plan is used.
Result<std::vector<SubTaskInput>> decodeEnvelope(std::string_view text) {
  VT_TRY(auto j, json::Parse(text));
  if (!j.is_object()) return Fail(NewError("not an object"));
  std::vector<SubTaskInput> out;
  auto it = j.find("sub_tasks");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(NewError("sub_tasks is not a list"));
  for (const auto& e : *it) {
    SubTaskInput in;
    VT_CHECK(readSubTaskInput(e, in));
    out.push_back(std::move(in));
  }
  return out;
}

// A sub-task built from an input; ids are remapped afterwards.
OrchestrationSubTask fromInput(const SubTaskInput& in, const OrchestrationTask& t, bool model_roles) {
  OrchestrationSubTask st;
  // The input's own id is kept for now, because remapSubTaskIDs needs it to translate the
  // dependencies.
  st.ID = in.ID;
  // The model's text may hold NUL characters, which some databases refuse.
  std::string desc(text::TrimUnicodeSpace(model_roles ? internal::storedText(in.Description) : in.Description));
  // A blank description takes over that of the whole task, so the agent's prompt has something to
  // work on.
  st.Description = desc.empty() ? t.Description : desc;
  std::string role(text::TrimUnicodeSpace(in.RequiredRole));
  // An unknown role from the model becomes general. A role given by the caller is kept as it is
  // and compared with those of the stored agents.
  if (model_roles && !roleValid(role)) role = "general";
  // The column holds 100 characters; a longer role matches no agent either way.
  st.RequiredRole = std::string(text::FirstCodePoints(role, 100));
  // Zero and negative priorities are raised to 1.
  st.Priority = in.Priority > 0 ? in.Priority : 1;
  st.Status = "pending";
  if (!in.DependsOn.empty()) st.DependsOn = jsonArrayStr(in.DependsOn);
  return st;
}

// Replaces the ids from the request or the model, which are unique at best within one plan, with
// new UUIDs. It takes two passes because a dependency may name a sub-task further down the list.
// If b depends on a and ghost, its list ends up holding just the new id of a: names that match
// nothing are dropped. When two sub-tasks share an id, dependencies on it go to the later one.
void remapSubTaskIDs(std::vector<OrchestrationSubTask>& subs) {
  std::map<std::string, std::string> mapping;
  for (auto& st : subs) {
    std::string old = st.ID;
    st.ID = newID();
    if (!old.empty()) mapping[old] = st.ID;
  }
  for (auto& st : subs) {
    auto deps = dependsOf(st);
    if (deps.empty()) continue;
    std::vector<std::string> mapped;
    for (const auto& d : deps) {
      if (auto it = mapping.find(d); it != mapping.end()) mapped.push_back(it->second);
    }
    st.DependsOn = mapped.empty() ? "" : jsonArrayStr(mapped);
  }
}

// Keeps the order of the input, which decides full ties in pickBest.
std::vector<OrchestrationAgent> byRole(const std::vector<OrchestrationAgent>& agents, std::string_view role,
                                       bool enabled_only) {
  std::vector<OrchestrationAgent> out;
  for (const auto& a : agents) {
    if (a.Role == role && (!enabled_only || a.IsEnabled)) out.push_back(a);
  }
  return out;
}

std::vector<OrchestrationAgent> byEnabled(const std::vector<OrchestrationAgent>& agents) {
  std::vector<OrchestrationAgent> out;
  for (const auto& a : agents) {
    if (a.IsEnabled) out.push_back(a);
  }
  return out;
}

constexpr const char* kCancelled = "编排任务已取消";
constexpr const char* kUnmetDeps = "依赖无法满足（缺失或循环依赖）";
constexpr const char* kNoModel = "LLM 服务未注入";

}  // namespace

// The fence-free body is tried as a whole first. If that fails, the part from the first { to the
// last } is tried, which skips a sentence before or after the JSON. A plan without sub-tasks
// counts as a failure, so the caller turns to its fallback.
Result<std::vector<SubTaskInput>> parseSubTasksJSON(std::string_view reply) {
  const std::string body = stripFence(text::TrimUnicodeSpace(reply));
  if (auto list = decodeEnvelope(body); list && !list->empty()) return list;
  size_t first = body.find('{');
  size_t last = body.rfind('}');
  if (first != std::string::npos && last != std::string::npos && first < last) {
    if (auto list = decodeEnvelope(std::string_view(body).substr(first, last - first + 1)); list && !list->empty())
      return list;
  }
  return Fail(NewError("无法解析子任务 JSON"));
}

// The model service may be null: decomposition is then skipped, sub-tasks fail with kNoModel and
// fusion stores a note in place of a report. The message bus is made here, so each service has its
// own.
Service::Service(db::Database db, std::shared_ptr<llm::LLMService> llm, std::shared_ptr<agent::Service> agent_svc,
                 log::Logger logger)
    : db_(std::move(db)),
      llm_(std::move(llm)),
      agentSvc_(std::move(agent_svc)),
      logger_(std::move(logger)),
      bus_(NewInMemoryMessageBus()) {}

Service::~Service() = default;

// Auditing is optional, and auditLog does nothing without it. The pointer is set without a lock,
// so attach it before other threads use the service.
Service& Service::WithAudit(std::shared_ptr<audit::AuditService> audit) {
  audit_ = std::move(audit);
  return *this;
}

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<llm::LLMService> llm,
                                    std::shared_ptr<agent::Service> agent_svc, log::Logger logger) {
  return std::make_shared<Service>(std::move(db), std::move(llm), std::move(agent_svc), std::move(logger));
}

// The outcome is dropped on purpose: a failed audit entry must not fail a task that is already
// done. The detached context lets the entry be written even when the caller has gone.
void Service::auditLog(const ctx::Context& c, const std::string& user_id, const std::string& event, Json details,
                       const std::string& result) {
  if (!audit_) return;
  (void)audit_->LogEvent(c.WithoutCancel(), user_id, event, details, result);
}

// ---- creation

Result<TaskView> Service::Create(const ctx::Context& c, const std::string& user_id, const CreateRequest& req) {
  // The checks come before the first write, so a refused request leaves no row behind.
  const std::string description(text::TrimUnicodeSpace(req.Description));
  if (description.empty()) return Fail(coded("任务描述不能为空", "INVALID_REQUEST", 400));
  std::string strategy(text::TrimUnicodeSpace(req.Strategy));
  if (strategy.empty()) strategy = "parallel";
  if (!validStrategy(strategy)) return Fail(coded("不支持的编排策略: " + strategy, "INVALID_REQUEST", 400));
  // Too many sub-tasks from the caller are refused, whereas a surplus from the model is cut off
  // further down. The check also applies to a debate, although that strategy does not use the
  // list.
  if (req.SubTasks.size() > MaxSubTasksPerTask)
    return Fail(coded(fmt::format("子任务数量超过上限 {}", MaxSubTasksPerTask), "INVALID_REQUEST", 400));

  OrchestrationTask task;
  task.ID = newID();
  task.Description = description;
  task.Strategy = strategy;
  task.Status = "running";
  task.CreatedBy = user_id;
  task.Owner = owner_;
  // The row goes in before the decomposition, so the task can already be found, and cancelled,
  // while the model is still working on the plan.
  if (auto st = db::Insert(c, db_, task); !st)
    return Fail(coded("创建编排任务失败: " + ErrorText(st.error()), "DB_ERROR", 500));
  // From here the run's writes outlive a caller that went away; its model
  // calls do not.
  const ctx::Context keep = c.WithoutCancel();

  auto subs = buildSubTasks(c, task, req);
  if (subs.size() > MaxSubTasksPerTask) {
    logger_.Warn(c, "子任务数量超限，截断处理",
                 {{"count", static_cast<int64_t>(subs.size())},
                  {"limit", static_cast<int64_t>(MaxSubTasksPerTask)},
                  {"task_id", task.ID}});
    // A kept sub-task may still name one that was cut off. That does no harm to the order of
    // execution, as validDeps drops ids that are not in the list.
    subs.resize(MaxSubTasksPerTask);
  }

  // Agents are chosen before the inserts below, so each row is stored with its agent_id.
  assignAgents(task, subs, loadEnabledAgents(c));

  for (auto& st : subs) {
    st.OrchestrationID = task.ID;
    // The first insert that fails closes the task as failed; otherwise its row would stay running
    // with no run behind it.
    if (auto ins = db::Insert(keep, db_, st); !ins) {
      const std::string msg = "创建编排子任务失败: " + ErrorText(ins.error());
      (void)db_.Exec(keep, "UPDATE orchestration_tasks SET status = ?, error = ?, completed_at = ?, updated_at = ? "
                        "WHERE id = ?",
                     {"failed", msg, now(), now(), task.ID});
      return Fail(coded(msg, "DB_ERROR", 500));
    }
  }
  // The count is known only after the matching, later than the task's insert. It does not steer
  // the run, so a failed update is just logged.
  if (auto up = db_.Exec(keep, "UPDATE orchestration_tasks SET agent_count = ?, updated_at = ? WHERE id = ?",
                         {task.AgentCount, now(), task.ID});
      !up) {
    logger_.Warn(c, "更新编排任务 agent_count 失败", {{"error", ErrorText(up.error())}});
  }

  // Returns once no sub-task is left to run. Failures are noted in subs and not returned, so
  // fusion follows whatever the outcome.
  executeAll(c, task, subs, strategy);

  auto [result_json, fusion_error] = fuseResults(c, task, subs, strategy);
  // Has to be set before finalize, which writes it to the row together with the status.
  task.ResultJSON = std::move(result_json);
  finalize(c, task, subs, fusion_error);

  auditLog(c, user_id, "ORCHESTRATION_TASK",
           Json{{"task_id", task.ID},
                {"strategy", strategy},
                {"subtask_count", static_cast<int64_t>(subs.size())},
                {"status", task.Status},
                {"agent_count", task.AgentCount}},
           mapStatusToResult(task.Status));

  // The row read back shows what was stored in the end. If it cannot be read, the caller still
  // gets an answer from the copy in memory.
  if (auto reloaded = Get(c, task.ID, user_id, false)) return viewTask(c, *reloaded);
  return toTaskView(task);
}

// The sources are tried in a fixed order: the two debate roles, the caller's list, the model's
// plan, and last a single general sub-task with the full description. The result therefore holds
// at least one sub-task. A debate ignores a list sent by the caller.
std::vector<OrchestrationSubTask> Service::buildSubTasks(const ctx::Context& c, const OrchestrationTask& t,
                                                         const CreateRequest& req) {
  std::vector<OrchestrationSubTask> subs;
  if (t.Strategy == "debate") {
    for (const char* role : {"finance", "sales"}) {
      OrchestrationSubTask st;
      st.ID = newID();
      st.Description = t.Description;
      st.RequiredRole = role;
      st.Priority = 1;
      st.Status = "pending";
      subs.push_back(std::move(st));
    }
    return subs;
  }
  if (!req.SubTasks.empty()) {
    for (const auto& in : req.SubTasks) subs.push_back(fromInput(in, t, false));
    remapSubTaskIDs(subs);
    return subs;
  }
  auto decomposed = decompose(c, t.Description);
  if (!decomposed.empty()) {
    for (const auto& in : decomposed) subs.push_back(fromInput(in, t, true));
    remapSubTaskIDs(subs);
    return subs;
  }
  OrchestrationSubTask st;
  st.ID = newID();
  st.Description = t.Description;
  st.RequiredRole = "general";
  st.Priority = 1;
  st.Status = "pending";
  subs.push_back(std::move(st));
  return subs;
}

// The JSON keys shown here must match those read by readSubTaskInput, and the role names those
// accepted by roleValid; a role outside that set would be turned into general. The tags mark where
// the user's text begins and ends.
std::string Service::decompositionPrompt(std::string_view description) {
  std::string p;
  p += "你是任务分解专家，请将以下复杂业务分析任务拆分为若干可并行执行的子任务。\n";
  p += "\n任务描述：\n<task_description>\n";
  p += description;
  p += "\n</task_description>\n";
  p += "\n请只输出合法 JSON，不要任何解释，不要 markdown 代码块标记，格式如下：\n";
  p += R"({"sub_tasks":[{"id":"task-1","description":"子任务描述","required_role":"finance","priority":1,"depends_on":[]}]})";
  p += "\n";
  p += "\n要求：\n";
  p += "1. required_role 必须是 finance（财务视角）、sales（销售视角）、supply_chain（供应链视角）、general（综合视角）之一；\n";
  p += "2. depends_on 填写所依赖子任务的 id，无依赖时为空数组；\n";
  p += "3. priority 数字越小越优先，汇总类子任务使用更大的数字（如 2）并依赖其他子任务；\n";
  p += "4. 通常拆分为 2 到 4 个子任务，最后一个可以是 general 做跨维度综合。";
  return p;
}

// Each failure, be it a missing model, a failed call or an unreadable reply, gives an empty list.
// buildSubTasks takes that as the sign to use its single general sub-task, so trouble with the
// model does not make Create fail at this point.
std::vector<SubTaskInput> Service::decompose(const ctx::Context& c, const std::string& description) {
  if (!llm_) return {};
  auto reply = llm_->GenerateText(c, decompositionPrompt(description), "orchestration_decompose");
  if (!reply) {
    logger_.Warn(c, "LLM 任务分解失败，使用规则兜底", {{"error", ErrorText(reply.error())}});
    return {};
  }
  auto list = parseSubTasksJSON(*reply);
  if (!list) {
    logger_.Warn(c, "LLM 任务分解 JSON 解析失败，使用规则兜底", {{"error", ErrorText(list.error())}});
    return {};
  }
  return std::move(*list);
}

// ---- matching and load

void Service::assignAgents(OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs,
                           std::vector<OrchestrationAgent> agents) {
  // The defaults are drawn once for all sub-tasks. If matchAgent drew them for each, the same role
  // would get a new ID every time and the count below would be too high.
  if (agents.empty()) agents = defaultAgents();
  // Loads rise only during execution, so the choice made here sees the work of other runs but not
  // that of the sub-tasks assigned in this loop.
  for (auto& st : subs) {
    if (!st.AgentID.empty()) continue;
    if (auto a = matchAgent(agents, st.RequiredRole, st.Description)) st.AgentID = a->ID;
  }
  // Counts agents, not sub-tasks: three sub-tasks on two agents give 2.
  std::set<std::string> distinct;
  for (const auto& st : subs) {
    if (!st.AgentID.empty()) distinct.insert(st.AgentID);
  }
  t.AgentCount = static_cast<int64_t>(distinct.size());
}

// Looks for an enabled agent of the wanted role first, then for the best keyword score, then for
// an enabled general agent. With an empty role and the text 库存 销售, supply_chain scores 1 and sales
// 2, as 销售 is listed twice, so a sales agent is taken if one is enabled.
std::optional<OrchestrationAgent> Service::matchAgent(std::vector<OrchestrationAgent> agents, std::string_view role,
                                                      std::string_view description) {
  if (agents.empty()) agents = defaultAgents();
  if (!role.empty()) {
    if (auto a = pickBest(byRole(agents, role, true))) return a;
  }
  {
    std::vector<OrchestrationAgent> best;
    int64_t top = 0;
    for (const auto& a : byEnabled(agents)) {
      if (a.Role == "general") continue;
      int64_t score = roleKeywordScore(a.Role, description);
      // Without this check a text with no keyword would tie all agents at the starting top of 0,
      // and the general agent below would not be reached.
      if (score == 0) continue;
      if (score > top) {
        top = score;
        best.clear();
      }
      // Agents with equal scores are gathered, and pickBest decides among them by load and
      // priority.
      if (score == top) best.push_back(a);
    }
    if (auto a = pickBest(best)) return a;
  }
  if (auto a = pickBest(byRole(agents, "general", true))) return a;
  // The built-in list has a general agent, so a match is found even when the given agents hold
  // none that is enabled.
  return pickBest(byRole(defaultAgents(), "general", false));
}

// Compares by free capacity, then by higher priority, then by lower load; on a full tie the
// earlier candidate stays. An agent of priority 10 with 3 of 3 slots in use loses to one of
// priority 5 with no load. When none has room, one is still chosen: MaxConcurrency steers the
// choice and does not block work.
std::optional<OrchestrationAgent> Service::pickBest(const std::vector<OrchestrationAgent>& candidates) {
  if (candidates.empty()) return std::nullopt;
  // The lock is held over the whole comparison, so the loads cannot change between two reads.
  // loadOf takes the same lock, hence the lambda reads the map directly.
  std::lock_guard lock(mu_);
  auto load = [this](const std::string& id) {
    auto it = loads_.find(id);
    return it == loads_.end() ? int64_t{0} : it->second;
  };
  // A limit of zero or less means that the agent never counts as idle.
  auto idle = [&](const OrchestrationAgent& a) { return a.MaxConcurrency > 0 && load(a.ID) < a.MaxConcurrency; };
  size_t best = 0;
  for (size_t i = 1; i < candidates.size(); ++i) {
    const auto& cand = candidates[i];
    const auto& cur = candidates[best];
    const bool ci = idle(cand), bi = idle(cur);
    if (ci != bi) {
      if (ci) best = i;
      continue;
    }
    if (cand.Priority != cur.Priority) {
      if (cand.Priority > cur.Priority) best = i;
      continue;
    }
    if (load(cand.ID) < load(cur.ID)) best = i;
  }
  return candidates[best];
}

// Must be paired with one releaseLoad for the same id; executeSubTask ensures this with a guard
// object.
void Service::acquireLoad(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  ++loads_[agent_id];
}

void Service::releaseLoad(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  auto& n = loads_[agent_id];
  // The count stops at zero, so a surplus release cannot make an agent look less loaded than an
  // unused one.
  if (n > 0) --n;
}

int64_t Service::loadOf(const std::string& agent_id) const {
  std::lock_guard lock(mu_);
  auto it = loads_.find(agent_id);
  return it == loads_.end() ? 0 : it->second;
}

// A failed query and an empty result both lead to the built-in agents, so callers get a list that
// is not empty. The row order matters because pickBest keeps the first of fully equal candidates.
std::vector<OrchestrationAgent> Service::loadEnabledAgents(const ctx::Context& c) {
  // Equal priorities: the older agent first.
  auto rows = db::Find<OrchestrationAgent>(c, db_, "is_enabled = ?", {true},
                                           {.order_by = internal::kAgentOrder});
  if (!rows) {
    logger_.Warn(c, "查询编排 Agent 失败，使用内置默认", {{"error", ErrorText(rows.error())}});
    return defaultAgents();
  }
  if (rows->empty()) return defaultAgents();
  return std::move(*rows);
}

// An empty id, a failed query and an id without a row all give the built-in general agent, so a
// sub-task has an agent to run with. The enabled flag is not looked at: an agent switched off
// after the assignment still does its work.
OrchestrationAgent Service::loadAgentByID(const ctx::Context& c, const std::string& id) {
  if (id.empty()) return fallbackGeneralAgent();
  auto row = db::First<OrchestrationAgent>(c, db_, "id = ?", {id});
  if (!row || !*row) return fallbackGeneralAgent();
  return std::move(**row);
}

// ---- execution

std::vector<std::string> validDeps(const OrchestrationSubTask& st,
                                   const std::map<std::string, OrchestrationSubTask*>& by_id) {
  // An id that names no sub-task of this run is left out, since nothing would ever fulfil it.
  // Repeated ids stay in the list.
  std::vector<std::string> out;
  for (auto& d : dependsOf(st)) {
    if (by_id.contains(d)) out.push_back(std::move(d));
  }
  return out;
}

// Orders sub-tasks so that each comes after its dependencies, by counting the open ones and
// releasing a sub-task when its count reaches zero. The pointers lead into subs, so that vector
// must not grow or shrink while they are in use. The ids must be unique, because the lookup maps
// are keyed by them.
std::vector<OrchestrationSubTask*> topoSort(std::vector<OrchestrationSubTask>& subs) {
  std::map<std::string, OrchestrationSubTask*> by_id;
  for (auto& st : subs) by_id[st.ID] = &st;
  std::map<const OrchestrationSubTask*, int64_t> indegree;
  std::map<std::string, std::vector<OrchestrationSubTask*>> dependants;
  for (auto& st : subs) {
    auto deps = validDeps(st, by_id);
    // A repeated dependency is counted here and entered in dependants the same number of times. If
    // y names x twice, y starts at 2 and placing x lowers it twice, to 0.
    indegree[&st] = static_cast<int64_t>(deps.size());
    for (const auto& d : deps) dependants[d].push_back(&st);
  }
  std::vector<OrchestrationSubTask*> queue;
  // Going through the list in order keeps independent sub-tasks in the order they were given.
  for (auto& st : subs) {
    if (indegree[&st] == 0) queue.push_back(&st);
  }
  std::set<const OrchestrationSubTask*> placed;
  std::vector<OrchestrationSubTask*> order;
  // Walks by index because the loop body appends to the queue, which could invalidate iterators.
  for (size_t head = 0; head < queue.size(); ++head) {
    OrchestrationSubTask* cur = queue[head];
    if (placed.contains(cur)) continue;
    placed.insert(cur);
    order.push_back(cur);
    for (OrchestrationSubTask* dep : dependants[cur->ID]) {
      if (--indegree[dep] <= 0 && !placed.contains(dep)) queue.push_back(dep);
    }
  }
  // What is left lies on a cycle or behind one. It is appended in list order, so the result still
  // holds each sub-task once.
  for (auto& st : subs) {
    if (!placed.contains(&st)) order.push_back(&st);
  }
  return order;
}

// A row that is missing or cannot be read counts as not cancelled, so a failed query does not stop
// a run.
bool Service::taskCancelled(const ctx::Context& c, const std::string& task_id) {
  auto row = db_.QueryRow(c, "SELECT status FROM orchestration_tasks WHERE id = ?", {task_id});
  return row && row->Text(0) == "cancelled";
}

// Sub-tasks that have already ended keep their status and result.
void Service::failRemainingOnCancel(const ctx::Context& c, std::vector<OrchestrationSubTask>& subs) {
  for (auto& st : subs) {
    if (st.Status == "pending") failSubTask(c, st, kCancelled);
  }
}

// Only sequential has its own path. The strategies debate and leader_follow run in waves like
// parallel and get their own prompt at fusion.
void Service::executeAll(const ctx::Context& c, OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs,
                         const std::string& strategy) {
  if (strategy == "sequential") {
    executeSequential(c, t, subs);
  } else {
    executeParallel(c, t, subs);
  }
}

// The topological order lets a sub-task see the results of those it depends on. A failed
// dependency does not stop its dependants; they get its error text as upstream context. Members of
// a cycle run too, the first of them without the result it waits for.
void Service::executeSequential(const ctx::Context& c, OrchestrationTask& t,
                                std::vector<OrchestrationSubTask>& subs) {
  for (OrchestrationSubTask* st : topoSort(subs)) {
    if (st->Status != "pending") continue;
    // Asked before each sub-task, so a cancellation takes effect between two of them and does not
    // interrupt a model call in progress.
    if (taskCancelled(c, t.ID)) {
      failRemainingOnCancel(c, subs);
      return;
    }
    OrchestrationAgent agent = loadAgentByID(c, st->AgentID);
    const std::string upstream = buildUpstreamContext(subs, dependsOf(*st));
    executeSubTask(c, *st, agent, upstream);
  }
}

// Works in waves: each round starts the sub-tasks whose dependencies have ended and waits for all
// of them. With c depending on a and b, the first wave runs a and b and the second runs c. Unlike
// the sequential path, a cycle is not run here but fails with kUnmetDeps.
void Service::executeParallel(const ctx::Context& c, OrchestrationTask& t, std::vector<OrchestrationSubTask>& subs) {
  std::map<std::string, OrchestrationSubTask*> by_id;
  for (auto& st : subs) by_id[st.ID] = &st;
  std::map<const OrchestrationSubTask*, std::vector<std::string>> deps;
  for (auto& st : subs) deps[&st] = validDeps(st, by_id);
  // Holds the ids of finished sub-tasks whatever their outcome, so a failed dependency still
  // releases those that wait for it.
  std::set<std::string> ended;
  size_t remaining = subs.size();
  while (remaining > 0) {
    auto fail_open = [&](const char* reason) {
      for (auto& st : subs) {
        if (!ended.contains(st.ID) && st.Status == "pending") {
          failSubTask(c, st, reason);
          ended.insert(st.ID);
        }
      }
    };
    // Looked at once per wave. Within a wave, tryMarkRunning still refuses a sub-task whose row is
    // no longer pending.
    if (taskCancelled(c, t.ID)) {
      fail_open(kCancelled);
      return;
    }
    std::vector<OrchestrationSubTask*> ready;
    for (auto& st : subs) {
      if (ended.contains(st.ID) || st.Status != "pending") continue;
      bool ok = true;
      for (const auto& d : deps[&st]) ok = ok && ended.contains(d);
      if (ok) ready.push_back(&st);
    }
    // Nothing can start although sub-tasks remain, so they wait on each other. Without this exit
    // the loop would never end.
    if (ready.empty()) {
      fail_open(kUnmetDeps);
      return;
    }
    {
      // The semaphore is declared before the workers and is therefore destroyed after them. The
      // jthread destructors join first, so no worker can release a slot that is already gone.
      std::counting_semaphore<maxWaveConcurrency> slots(maxWaveConcurrency);
      std::vector<std::jthread> workers;
      workers.reserve(ready.size());
      for (OrchestrationSubTask* st : ready) {
        // The slot is taken before the thread starts and given back by the worker, so no more than
        // maxWaveConcurrency sub-tasks work at a time. A longer wave waits here for a free slot.
        slots.acquire();
        const std::vector<std::string> st_deps = deps[st];
        // Each worker changes only its own sub-task. Of the others it reads the ids, which stay
        // fixed, and the results of its dependencies, which ended in earlier waves. This is what
        // lets subs be shared without a lock, so keep new writes within the worker's own entry.
        workers.emplace_back([this, c, st, st_deps, &subs, &slots] {
          OrchestrationAgent agent = loadAgentByID(c, st->AgentID);
          const std::string upstream = buildUpstreamContext(subs, st_deps);
          executeSubTask(c, *st, agent, upstream);
          slots.release();
        });
      }
    }  // the wave's barrier: every worker joined
    for (OrchestrationSubTask* st : ready) ended.insert(st->ID);
    remaining -= ready.size();
  }
}

// Reports its outcome through st alone, which ends as completed or failed, so the callers need no
// return value.
void Service::executeSubTask(const ctx::Context& c, OrchestrationSubTask& st, const OrchestrationAgent& agent,
                             const std::string& upstream) {
  // The claim was refused, so only the copy in memory is marked as failed. The row is left as it
  // is, because whoever changed it, for example by cancelling, has the last word.
  if (!tryMarkRunning(c, st)) {
    st.Status = "failed";
    if (st.Error.empty()) st.Error = kCancelled;
    return;
  }
  const std::string agent_id = st.AgentID;
  acquireLoad(agent_id);
  // The destructor gives the load back on every way out, early returns and exceptions included.
  // The count is kept under the assigned id, even when a fallback agent does the work.
  struct release {
    Service* s;
    std::string id;
    ~release() { s->releaseLoad(id); }
  } guard{this, agent_id};
  const auto started = std::chrono::steady_clock::now();
  if (!llm_) {
    // The row is already running at this point; failSubTask can still close it, as it accepts both
    // pending and running rows.
    failSubTask(c, st, kNoModel);
    return;
  }
  auto reply = llm_->GenerateText(c, buildAgentPrompt(&agent, st, upstream), "orchestration_subtask");
  if (!reply) {
    failSubTask(c, st, "LLM 分析失败: " + ErrorText(reply.error()));
    return;
  }
  const int64_t duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  st.Status = "completed";
  st.CompletedAt = now();
  st.Error.clear();
  // The output key is the one outputOf reads when a later sub-task or the fusion quotes this
  // result. The id is the assigned one, while the name is that of the agent that was really used.
  st.ResultJSON = json::WriteSorted(Json{{"output", *reply},
                                         {"agent_id", st.AgentID},
                                         {"agent_name", agent.DisplayName},
                                         {"required_role", st.RequiredRole},
                                         {"duration_ms", duration_ms}});
  saveSubTask(c, st);
  logger_.Info(c, "编排子任务完成", {{"subtask_id", st.ID}, {"agent", st.AgentID}, {"duration_ms", duration_ms}});
}

// Claims the sub-task with a single conditional update: it takes effect only while the row is
// still pending. If the row was cancelled or removed before, no row changes and the result is
// false, as it is for a database error. The status in memory is set to running in each case, so
// the caller has to correct it after a refusal.
bool Service::tryMarkRunning(const ctx::Context& c, OrchestrationSubTask& st) {
  if (!st.StartedAt) st.StartedAt = now();
  st.Status = "running";
  auto res = db_.Exec(c.WithoutCancel(),
                      "UPDATE orchestration_sub_tasks SET status = ?, started_at = ?, updated_at = ? "
                      "WHERE id = ? AND status = ?",
                      {"running", *st.StartedAt, now(), st.ID, "pending"});
  if (!res) {
    logger_.Error(c, "更新编排子任务为 running 失败", {{"error", ErrorText(res.error())}, {"subtask_id", st.ID}});
    return false;
  }
  return res->rows_affected > 0;
}

void Service::failSubTask(const ctx::Context& c, OrchestrationSubTask& st, const std::string& why) {
  // The model's error text may carry any bytes.
  const std::string reason = internal::storedText(why);
  st.Status = "failed";
  st.Error = reason;
  st.CompletedAt = now();
  st.ResultJSON = json::WriteSorted(Json{{"error", reason}});
  // Only an open row is overwritten. One that was closed meanwhile keeps its status, although the
  // copy in memory becomes failed.
  auto res = db_.Exec(c.WithoutCancel(),
                      "UPDATE orchestration_sub_tasks SET status = ?, error = ?, completed_at = ?, result_json = ?, "
                      "updated_at = ? WHERE id = ? AND status IN ?",
                      {"failed", reason, *st.CompletedAt, st.ResultJSON, now(), st.ID, db::List{std::string("pending"), std::string("running")}});
  if (!res) logger_.Error(c, "保存编排子任务失败", {{"error", ErrorText(res.error())}, {"subtask_id", st.ID}});
  logger_.Warn(c, "编排子任务失败", {{"subtask_id", st.ID}, {"agent", st.AgentID}, {"error", reason}});
}

void Service::saveSubTask(const ctx::Context& c, OrchestrationSubTask& st) {
  // The outcome goes over the running row only: a sub-task closed meanwhile
  // (its run cancelled, or deleted) keeps what it was given.
  auto res = db::UpdateColumnsWhere(c.WithoutCancel(), db_, OrchestrationSubTask::TableName(), st.ID,
                                    {{"status", st.Status},
                                     {"error", st.Error},
                                     {"completed_at", st.CompletedAt},
                                     {"result_json", st.ResultJSON}},
                                    "status = ?", {"running"});
  // Neither case is passed on. The copy in memory stays completed, so its output can still go into
  // the fusion of this run.
  if (!res) {
    logger_.Error(c, "保存编排子任务失败", {{"error", ErrorText(res.error())}, {"subtask_id", st.ID}});
  } else if (*res == 0) {
    logger_.Warn(c, "编排子任务已不在运行中，结果未写入", {{"subtask_id", st.ID}, {"status", st.Status}});
  }
}

// Parts without content are left out altogether: a missing agent or blank system prompt drops the
// introduction, and empty upstream text drops its block. The viewpoint asked for comes from the
// sub-task's role, not from the agent's.
std::string Service::buildAgentPrompt(const OrchestrationAgent* agent, const OrchestrationSubTask& st,
                                      std::string_view upstream) {
  std::string p;
  if (agent && !text::TrimUnicodeSpace(agent->SystemPrompt).empty()) {
    p += agent->SystemPrompt;
    p += "\n\n";
  }
  p += "【子任务描述】\n<subtask_description>\n";
  p += st.Description;
  p += "\n</subtask_description>";
  if (!st.RequiredRole.empty()) {
    p += "\n\n【要求】请以";
    p += roleDisplayName(st.RequiredRole);
    p += "的专业视角输出结构化分析结论，尽量量化、分点说明；直接输出分析内容，不要输出 JSON 或多余前缀。";
  }
  if (!upstream.empty()) {
    p += "\n\n【上游子任务结果（供参考）】\n<upstream_results>\n";
    p += upstream;
    p += "\n</upstream_results>";
  }
  return p;
}

// Quotes the dependencies in the order of ids, failed ones with their error. A sub-task that has
// not ended adds nothing, which happens for a cycle in the sequential path. Unknown ids are
// skipped as well, so the raw dependency list may be passed in.
std::string Service::buildUpstreamContext(const std::vector<OrchestrationSubTask>& subs,
                                          const std::vector<std::string>& ids) {
  std::vector<std::string> pieces;
  // A dependency named again adds nothing: each is quoted once.
  std::set<std::string_view> quoted;
  for (const auto& id : ids) {
    if (!quoted.insert(id).second) continue;
    const OrchestrationSubTask* found = nullptr;
    for (const auto& st : subs) {
      if (st.ID == id) {
        found = &st;
        break;
      }
    }
    if (!found) continue;
    const std::string label = roleDisplayName(found->RequiredRole);
    if (found->Status == "failed") {
      pieces.push_back(fmt::format("[{}] 执行失败: {}", label, found->Error));
    } else if (found->Status == "completed") {
      // Each result is cut to 800 characters, so the prompt does not grow without bound when
      // several long outputs come together.
      pieces.push_back(fmt::format("[{}] {}", label, truncate(outputOf(found->ResultJSON), 800)));
    }
  }
  return text::Join(pieces, "\n\n");
}

// ---- fusion

std::string Service::fusionPrompt(std::string_view strategy, std::string_view description, std::string_view results) {
  std::string p;
  // Writes the opening that the three prompts share: the role line, the original task and the
  // results, each of the last two between tags. The instructions that differ are added afterwards.
  auto frame = [&](const char* role_line, const char* results_label) {
    p += role_line;
    p += "\n原始任务：\n<original_task>\n";
    p += description;
    p += "\n</original_task>\n\n";
    p += results_label;
    p += "<results>\n";
    p += results;
    p += "\n</results>\n\n";
  };
  if (strategy == "debate") {
    frame("你是分析仲裁专家，收到两个不同视角的 Agent 对同一问题的观点。", "");
    p += "请完成：\n";
    p += "1. 对比两个视角，找出共识与分歧；\n";
    p += "2. 对相互冲突的观点进行仲裁，逻辑与数据足以支撑时给出明确裁决及理由；\n";
    p += "3. 无法裁决时，在【争议点】中标注“需人工判断”并说明原因；\n";
    p += "4. 输出整合后的结论与改进建议。\n";
    p += "输出格式：先写【整合结论】，再写【争议点】（没有争议时写“无”）。";
  } else if (strategy == "leader_follow") {
    frame("你是多智能体协作中的 Leader Agent，各 Worker 已完成各自的子任务。请审阅整体分析方案，"
          "并将 Worker 的结果整合为一份连贯的整体分析报告。",
          "各 Worker 执行结果：\n");
    p += "请生成整合报告，包含：\n";
    p += "1. 整体方案回顾与执行情况；\n";
    p += "2. 核心发现摘要；\n";
    p += "3. 各维度关键数据与要点；\n";
    p += "4. 根因分析（能判断时给出各因素的贡献权重）；\n";
    p += "5. 按优先级排序的改进建议。";
  } else {
    // Both parallel and sequential end up here.
    frame("你是分析报告整合专家，请将不同专业维度 Agent 的分析结果整合为一份连贯的分析报告。", "各维度结果：\n");
    p += "请生成整合分析报告，包含：\n";
    p += "1. 核心发现摘要；\n";
    p += "2. 各维度关键数据与要点；\n";
    p += "3. 根因分析（能判断时标注各因素的贡献权重）；\n";
    p += "4. 按优先级排序的改进建议。";
  }
  return p;
}

// Returns the JSON to store and an error, and the JSON is filled in either case. A null error
// tells finalize to judge the task by its sub-tasks. Without a model these have failed with
// kNoModel, so the task ends as failed, or as cancelled, and the note takes the place of a report.
std::pair<std::string, Error> Service::fuseResults(const ctx::Context& c, const OrchestrationTask& t,
                                                   const std::vector<OrchestrationSubTask>& subs,
                                                   const std::string& strategy) {
  if (!llm_) return {json::WriteSorted(Json{{"report", "LLM 服务未注入，跳过结果融合"}}), nullptr};
  std::vector<std::string> pieces;
  // Failed sub-tasks are included with their error, so the model is told which viewpoint is
  // absent. The order is that of the list, not that in which they finished.
  for (const auto& st : subs) {
    const std::string label = roleDisplayName(st.RequiredRole);
    if (st.Status == "failed") {
      pieces.push_back(fmt::format("【{}】执行失败：{}", label, st.Error));
    } else if (st.Status == "completed") {
      pieces.push_back(fmt::format("【{}】\n{}", label, truncate(outputOf(st.ResultJSON), 1500)));
    }
  }
  auto reply = llm_->GenerateText(c, fusionPrompt(strategy, t.Description, text::Join(pieces, "\n\n")),
                                  "orchestration_fusion");
  if (!reply) {
    return {json::WriteSorted(Json{{"error", "结果融合失败: " + ErrorText(reply.error())}}), reply.error()};
  }
  Json out{{"report", *reply}, {"strategy", strategy}};
  if (strategy == "debate") {
    // Both flags are set for each debate, without looking at what the reply says.
    out["debate"] = true;
    out["dispute_requires_manual"] = true;
  }
  return {json::WriteSorted(out), nullptr};
}

// A fusion error decides first, then the mix of sub-task outcomes: two completed and one failed
// give partial_complete. A cancellation overrides all of these.
void Service::finalize(const ctx::Context& c, OrchestrationTask& t, const std::vector<OrchestrationSubTask>& subs,
                       const Error& fusion_error) {
  t.CompletedAt = now();
  if (fusion_error) {
    // Holds even if all sub-tasks completed; their results remain in their own rows.
    t.Status = "failed";
    if (t.Error.empty()) t.Error = internal::storedText("结果融合失败: " + ErrorText(fusion_error));
  } else {
    // Both flags start as true, so an empty list would count as completed. buildSubTasks rules
    // that out by returning at least one sub-task.
    bool all_completed = true, all_failed = true;
    for (const auto& st : subs) {
      all_completed = all_completed && st.Status == "completed";
      all_failed = all_failed && st.Status == "failed";
    }
    if (all_completed) {
      t.Status = "completed";
    } else if (all_failed) {
      t.Status = "failed";
      if (t.Error.empty()) t.Error = "全部子任务执行失败";
    } else {
      t.Status = "partial_complete";
    }
  }
  // The report and the error are stored for a cancelled task too; only the status differs.
  if (taskCancelled(c, t.ID)) t.Status = "cancelled";
  // A cancellation stored after the read above still wins.
  auto res = db_.Exec(c.WithoutCancel(),
                      "UPDATE orchestration_tasks SET status = CASE WHEN status = 'cancelled' THEN 'cancelled' "
                      "ELSE ? END, result_json = ?, error = ?, completed_at = ?, updated_at = ? WHERE id = ?",
                      {t.Status, t.ResultJSON, t.Error, *t.CompletedAt, now(), t.ID});
  if (!res) {
    logger_.Error(c, "更新编排任务终态失败", {{"error", ErrorText(res.error())}, {"task_id", t.ID}});
    return;
  }
  // If the CASE above kept a late cancellation, the copy in memory still holds the other status.
  // Reading again brings the two into line before Create passes the status to the audit log.
  if (t.Status != "cancelled" && taskCancelled(c, t.ID)) t.Status = "cancelled";
}

}  // namespace vantri::ostrel::orchestration
