/*
 * Turns requests into stored workflow definitions, publishes them, and drives runs through their
 * graph until they end or wait for a person. Starting a workflow and approving a task both build
 * an Engine over the definition, call advance() and hand its result to finishRun, which stores
 * either the end state or a snapshot of the variables and executed nodes. The next approval
 * rebuilds an engine from that snapshot, so a paused run lives in the database and not in memory.
 * Cancels, decisions and recovery can meet on the same run; conditional repository writes settle
 * who wins, and the loser gets false and reports a refusal. Comments, mentions and notifications
 * make up the rest, and a notification that can't be stored never fails the operation behind it.
 */
#include "products/caldrin/workflow/service.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>

#include "platform/connector/connector.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/workflow/expr.h"
#include "products/caldrin/workflow/validate.h"

namespace vantri::caldrin::workflow {

namespace {

// The one place where this file's code, HTTP status, text and cause become an error; the helpers
// below fix the first two. Pass the cause when there is one, so that the underlying error stays
// attached.
ierr::QErr Coded(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}
ierr::QErr Internal(std::string d, Error cause = nullptr) {
  return Coded("INTERNAL_SERVER_ERROR", 500, std::move(d), std::move(cause));
}
ierr::QErr Validation(std::string d) { return Coded("VALIDATION_ERROR", 422, std::move(d)); }
ierr::QErr Invalid(std::string d) { return Coded("INVALID_REQUEST", 400, std::move(d)); }
ierr::QErr NotFound(std::string d) { return Coded("NOT_FOUND", 404, std::move(d)); }
std::string D(uint64_t v) { return std::to_string(v); }

// The name under which a node's output is kept among the run's variables, and so the name that
// conditions and templates use. A label of blanks counts as none and gives the id; otherwise the
// label is used untrimmed, so " Check " stays " Check ". Two nodes with the same label write to
// the same variable.
std::string NodeKey(const WorkflowNode& n) {
  std::string l(text::TrimSpace(n.Label));
  return l.empty() ? n.ID : n.Label;
}

// The stored output of a failed run too large to keep whole: its error and
// the start of its text, within kMaxStoredFailedOutput bytes.
std::string FailedOutputExcerpt(const std::string& output, const std::string& error) {
  // The error may take up to this many bytes before JSON escaping; the excerpt gets what is left.
  constexpr size_t kErrorBytes = 4096;
  // The 256 bytes are for the key names, the numbers and the punctuation. The subtraction is
  // unsigned, so kMaxStoredFailedOutput has to stay above 4096 + 256 = 4352.
  size_t room = kMaxStoredFailedOutput - kErrorBytes - 256;
  for (;;) {
    Json doc = {{"error", std::string(text::TruncateUtf8(error, kErrorBytes))},
                {"output_truncated", true},
                {"output_bytes", output.size()},
                {"output_excerpt", std::string(text::TruncateUtf8(output, room))}};
    std::string out = json::Write(doc);
    if (out.size() <= kMaxStoredFailedOutput) return out;
    // Example: a quote or line break takes two bytes once escaped, so an excerpt full of them can
    // double in length. Halving the room and writing again finds a size that fits without counting
    // escapes in advance.
    room /= 2;  // escapes made the text longer than its bytes
  }
}

// An object copied so that nested objects are not shared.
Json deepCopyMap(const Json& v) { return v.is_object() ? v : Json::object(); }

}  // namespace

// One run of a definition inside one request; nothing survives the call but
// what the service stores in the instance.
class Engine {
 public:
  // Keeps references to the context, the service and the instance, which must outlive the engine,
  // but copies the nodes, the edges and the input. finalize() and snapshot() write into the
  // caller's instance; storing it is left to finishRun.
  Engine(const ctx::Context& ctx, WorkflowService& svc, WorkflowInstance& inst, const std::vector<WorkflowNode>& nodes,
         const std::vector<WorkflowEdge>& edges, const Json& input)
      : ctx_(ctx), svc_(svc), inst_(inst), vars_(deepCopyMap(input)) {
    for (const auto& n : nodes) by_id_[n.ID] = n;
    // Edges keep the order in which they were passed, and evalGateway relies on it: the first
    // matching edge wins.
    for (const auto& e : edges) out_[e.SourceNodeID].push_back(e);
    // The first node of type "start" in list order is the entry point. It is queued for a resumed
    // run too, before restore() marks it as executed.
    for (const auto& n : nodes)
      if (n.Type == "start") {
        enqueue(n.ID);
        break;
      }
  }

  // Done, or paused at a human task (false), or failed.
  Result<bool> advance() {
    // Counts nodes taken from the queue. Since enqueue() lets an id in once, a cycle alone does
    // not reach the limit; a definition would need about 10000 nodes.
    for (int steps = 0;; ) {
      // Running out of nodes is a normal completion, even when no end node was reached.
      if (frontier_.empty()) return true;
      if (++steps > 10000) return Fail(Internal("工作流执行超过最大步数（疑似死循环）"));
      std::string id = frontier_.front();
      frontier_.pop_front();
      auto it = by_id_.find(id);
      // An edge can name a target that has no node; the run fails here instead of skipping it.
      if (it == by_id_.end()) return Fail(Internal("节点 " + text::Quote(id) + " 不存在"));
      const WorkflowNode& n = it->second;
      // Met when a run resumes: the start node was queued by the constructor before restore(), and
      // the decided node was put in by resumeAt. Neither is carried out again; their targets are
      // queued, less those already executed.
      if (completed_.contains(id)) {
        pushTargets(n);
        continue;
      }
      if (n.Type == "start" || n.Type == "wait") {
        completed_.insert(id);
        pushTargets(n);
      } else if (n.Type == "end") {
        // The first end node reached completes the whole run, whatever else is still in the queue.
        completed_.insert(id);
        return true;
      } else if (n.Type == "gateway") {
        // Just the chosen target is queued, so the other branches are never visited through this
        // gateway.
        VT_TRY(auto target, evalGateway(n));
        completed_.insert(id);
        enqueue(target);
      } else if (n.Type == "auto_task") {
        VT_TRY(auto out, runAutoTask(n));
        // Stored before the size check, so a run that fails on an oversized output still shows it
        // in its own output, shortened by finalize() if need be.
        vars_[NodeKey(n)] = std::move(out);
        VT_CHECK(varsWithinBudget());
        completed_.insert(id);
        pushTargets(n);
      } else if (n.Type == "script_task") {
        VT_CHECK(runScriptTask(n));
        completed_.insert(id);
        pushTargets(n);
      } else if (n.Type == "human_task") {
        // The node is not marked as executed yet. That happens in resumeAt once the task is
        // approved, so a snapshot taken now does not list it as done.
        VT_CHECK(createHumanTask(n));
        return false;
      } else {
        return Fail(Internal("节点 " + text::Quote(id) + " 类型 " + text::Quote(n.Type) + " 无法执行"));
      }
    }
  }

  // Continues behind a human task whose decision is `output`. The node goes straight into the
  // queue because enqueue() refuses an executed node, and advance() must meet it once more to
  // queue its targets.
  void resumeAt(const std::string& node_id, const Json& output) {
    if (auto it = by_id_.find(node_id); it != by_id_.end()) vars_[NodeKey(it->second)] = output;
    completed_.insert(node_id);
    queued_.insert(node_id);
    frontier_.push_back(node_id);
  }

  // An action step this request ran to its end: its node, the key of its
  // output among the run's variables, and that output.
  struct Acted {
    std::string node, key, action;
    Json output;
  };
  // Actions that really ran, in order; simulated ones are not listed. finishRun reads this when
  // the run turns out to have been closed elsewhere.
  const std::vector<Acted>& acted() const { return acted_; }

  // Sets the end state in the instance without storing it. All variables become the output; on
  // failure the variable "error" is set to the error text, replacing one of that name.
  // RuntimeContext and ExecutedNodes stay as the last snapshot left them.
  void finalize(const std::string& status, const std::string& error) {
    inst_.Status = status;
    inst_.EndedAt = text::Now();
    if (status == "failed") vars_["error"] = error;
    inst_.OutputData = EncodeJSON(vars_);
    // A failure may be caused by the very size of the variables, so its output needs its own
    // limit. The error is passed on separately because the excerpt may cut it off inside the
    // variables' text.
    if (status == "failed" && inst_.OutputData.size() > kMaxStoredFailedOutput)
      inst_.OutputData = FailedOutputExcerpt(inst_.OutputData, error);
  }

  // Gateways stay among the executed nodes, so a resumed run never decides
  // a taken gateway again over changed variables.
  void snapshot() {
    // Writes what restore() reads back: the variables and the executed ids, for example
    // ["a1","start"]. The queue itself is not stored.
    inst_.RuntimeContext = EncodeJSON(vars_);
    Json ids = Json::array();
    for (const auto& id : completed_) ids.push_back(id);  // std::set: ascending byte order
    inst_.ExecutedNodes = json::Write(ids);
  }

  // Loads what snapshot() wrote. If the stored variables are not an object, the input given to the
  // constructor stays in place; entries of the id list that are empty or not strings are ignored.
  void restore() {
    Json rc = DecodeJSON(inst_.RuntimeContext);
    if (rc.is_object()) vars_ = rc;
    Json ex = DecodeJSON(inst_.ExecutedNodes);
    if (ex.is_array())
      for (const auto& id : ex)
        if (id.is_string() && !id.get<std::string>().empty()) completed_.insert(id.get<std::string>());
  }

 private:
  // queued_ keeps an id after it has left the queue, so a node runs once however many edges lead
  // to it. With s to a and b, and both of those to d, node a queues d and the attempt from b is
  // dropped.
  void enqueue(const std::string& id) {
    if (completed_.contains(id) || queued_.contains(id)) return;
    queued_.insert(id);
    frontier_.push_back(id);
  }
  void pushTargets(const WorkflowNode& n) {
    // Indexing with [] gives a node without outgoing edges an empty list, so nothing is queued for
    // it.
    for (const auto& e : out_[n.ID]) enqueue(e.TargetNodeID);
  }

  // Tries the outgoing edges in order and returns the target of the first whose condition holds.
  // With conditions false, true, true the second edge is taken and the third is not evaluated. A
  // condition that can't be evaluated fails the run at once, even if a later edge would have
  // matched.
  Result<std::string> evalGateway(const WorkflowNode& n) {
    const auto& edges = out_[n.ID];
    if (edges.empty()) return Fail(Internal("gateway 节点 " + text::Quote(n.ID) + " 没有出边"));
    for (const auto& e : edges) {
      auto ok = EvalCondition(e.Condition, vars_);
      if (!ok)
        return Fail(Validation("gateway 节点 " + text::Quote(n.ID) + " 条件 " + text::Quote(e.Condition) +
                               " 求值失败: " + ErrorText(ok.error())));
      if (*ok) return e.TargetNodeID;
    }
    // No match is an error rather than a quiet end; otherwise the run would drain its queue and
    // count as completed.
    return Fail(Internal("gateway 节点 " + text::Quote(n.ID) + " 无匹配条件分支"));
  }

  // A run cancelled meanwhile runs no further action and assigns no task.
  Error notRunning() {
    // The fresh read serves the message alone, as the refusal is already decided. A failed read or
    // a missing row shows as "unknown".
    auto cur = svc_.repo_.GetInstance(ctx_, inst_.ID);
    return Invalid("实例 " + D(inst_.ID) + " 当前状态 " + (cur && *cur ? (*cur)->Status : std::string("unknown")) +
                   "，无法继续执行");
  }

  // The run's stored variables stay within their budget.
  Status varsWithinBudget() {
    // Measured as the bytes of the compact JSON text, the form in which the variables are stored;
    // exactly the limit still passes. Each call encodes all variables again.
    if (EncodeJSON(vars_).size() > kMaxRunVariables)
      return Fail(Validation("工作流变量超过上限 " + std::to_string(kMaxRunVariables) + " 字节"));
    return {};
  }

  // Resolves the node's parameters against the variables, runs the named action and returns a
  // document that advance() stores under the node's key. Every failure here ends the run as
  // failed.
  Result<Json> runAutoTask(const WorkflowNode& n) {
    Json cfg = parseConfig(n.Config);
    std::string action = str(cfg, "action");
    if (action.empty()) return Fail(Validation("自动任务节点 " + text::Quote(n.ID) + " 缺少 action 配置"));
    uint64_t type_id = 0;
    // The bounds keep the cast defined: a double outside the range of uint64_t (about 1.84e19)
    // must not be converted. 7.9 becomes 7; zero, negative, infinite or oversized values leave the
    // id at 0.
    if (auto it = cfg.find("object_type_id"); it != cfg.end())
      if (auto f = toFloat(*it); f && *f > 0 && std::isfinite(*f) && *f < 1.8e19) type_id = static_cast<uint64_t>(*f);
    Json params = Json::object();
    if (auto it = cfg.find("params"); it != cfg.end() && it->is_object()) {
      // The same remaining text budget is handed to every resolution in this engine, so many small
      // templates count together. Params that are missing or not an object give an empty object.
      VT_TRY(params, ResolveTemplatesDeepWithin(*it, vars_, text_budget_));
    }
    // Without a runner the step reports what it would have run. It claims nothing and is not added
    // to acted_, since nothing happened that would need recording.
    if (!svc_.runner_) return Json{{"simulated", true}, {"action", action}, {"params", params}};
    // The step is claimed with the action's run and held until the run
    // pauses or ends (finishRun): a cancel comes before the claim, and no
    // action runs, or after.
    ActionRunRequest req{.ActionName = action, .ObjectTypeID = type_id, .Params = params,
                         .UserID = inst_.TriggerUser,
                         .IdempotencyKey = std::string(kRunActionKeyPrefix) + D(inst_.ID) + "-" + n.ID,
                         .Claim = [&](const ctx::Context& c, const db::Session& s) -> Status {
                           // Uses the session it is handed, not one of its own, so that the claim
                           // and the action's stored run belong to one transaction. A lost claim
                           // is returned as an error.
                           VT_TRY(bool claimed, svc_.repo_.ClaimStep(c, s, inst_.ID, n.ID));
                           if (!claimed) return Fail(notRunning());
                           return {};
                         }};
    // The request's idempotency key consists of the prefix, the instance id and the node id, so
    // instance 42 with node "a1" ends in "42-a1" on every attempt. Changing its form would make a
    // repeated step look like a new one.
    auto r = svc_.runner_->RunAction(ctx_, req);
    if (!r)
      return Fail(Internal("调用本体动作 " + text::Quote(action) + " 失败: " + ErrorText(r.error()), r.error()));
    Json out = {{"status", r->Status}, {"rows_affected", r->RowsAffected}, {"action", action}};
    // Present just when the action gave a result, so a template can't count on it.
    if (r->Result) out["result"] = *r->Result;
    // Recorded as soon as the action has succeeded and before the size check in advance(), so that
    // a later failure or a closed run still knows what was done.
    acted_.push_back({n.ID, NodeKey(n), action, out});
    return out;
  }

  // Fails only when the run goes over one of its budgets.
  Status runScriptTask(const WorkflowNode& n) {
    Json cfg = parseConfig(n.Config);
    std::string type = str(cfg, "script_type");
    // Assigns variables of the run directly by the names under "assign"; unlike an action, the
    // node gets no output under its own key.
    if (type == "set_var") {
      if (auto it = cfg.find("assign"); it != cfg.end() && it->is_object()) {
        // Checked before the first assignment, so a node over the limit changes no variable.
        if (it->size() > kMaxAssignmentsPerNode)
          return Fail(Validation("脚本节点 " + text::Quote(n.ID) + " 的赋值超过上限 " +
                                 std::to_string(kMaxAssignmentsPerNode) + " 个"));
        // Assignments take effect one after another: each template is resolved over variables that
        // already hold the earlier results of this node.
        for (auto& [k, v] : it->items()) {
          VT_TRY(vars_[k], ResolveTemplatesDeepWithin(v, vars_, text_budget_));
        }
      }
    } else if (type != "js") {
      // An unknown type does not stop the run. The message becomes the node's output, where later
      // conditions can see it.
      vars_[NodeKey(n)] = Json{{"error", "不支持的 script_type " + text::Quote(type)}};
    }
    return varsWithinBudget();
  }

  // Finds the person, stores the task and notifies them; advance() then pauses the run. A user
  // named in the config comes before a role.
  Status createHumanTask(const WorkflowNode& n) {
    Json cfg = parseConfig(n.Config);
    std::string assignee = str(cfg, "assignee_user");
    if (assignee.empty()) {
      std::string role = str(cfg, "assignee_role");
      if (role.empty())
        return Fail(Validation("人工任务节点 " + text::Quote(n.ID) + " 缺少 assignee_user/assignee_role 配置"));
      // The order makes the choice repeatable: the lowest user id that qualifies. With members u1,
      // u2 and u3 and a run started by u1, the task goes to u2. The exclusion of the starter
      // applies to roles alone; a node may name the starter directly, a case closeTask allows for.
      auto rows = svc_.db_.Query(ctx_,
                                 "SELECT ur.user_id FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                                 "WHERE r.role_name = ? ORDER BY ur.user_id ASC",
                                 {role});
      if (!rows) return Fail(Internal("查询角色 " + text::Quote(role) + " 用户失败: " + ErrorText(rows.error()), rows.error()));
      // The run's starter never approves their own run: the next member does.
      for (const auto& r : *rows)
        if (!r.IsNull(0) && !r.Text(0).empty() && r.Text(0) != inst_.TriggerUser) {
          assignee = std::string(r.Text(0));
          break;
        }
      // Also reached when the starter is the sole member of the role.
      if (assignee.empty()) return Fail(Validation("角色 " + text::Quote(role) + " 下没有可用用户，无法分配任务"));
    }
    TaskInstance t;
    t.WorkflowInstanceID = inst_.ID;
    t.NodeID = n.ID;
    t.Type = n.Type;
    t.Status = "assigned";
    t.AssigneeID = assignee;
    // The variables as they are now, so the task keeps showing what it was created for even after
    // the run has moved on.
    t.InputData = EncodeJSON(vars_);
    // Fractions of an hour are dropped, so 36.9 gives 36 hours. A value that is not above 0 or
    // reaches a million leaves the task without a due time instead of failing the run.
    if (auto it = cfg.find("due_in_hours"); it != cfg.end())
      if (auto h = toFloat(*it); h && *h > 0 && *h < 1e6)
        t.DueAt = text::Now() + std::chrono::hours(static_cast<int64_t>(*h));
    // The run's status is checked in the same transaction that stores the task, so a cancel can't
    // slip in between and leave an open task on a closed run.
    auto created = svc_.repo_.CreateTaskIfRunning(ctx_, t);
    if (!created) return Fail(Internal("创建任务失败: " + ErrorText(created.error()), created.error()));
    if (!*created) return Fail(notRunning());
    std::string what = text::TrimSpace(n.Label).empty() ? n.Type : n.Label;
    // Comes after the task is stored, as the title carries the task's id and nobody should be told
    // of a task that was refused.
    svc_.notify(ctx_, Notification{.UserID = assignee, .Type = "task_assigned", .Title = "您有新的待办任务 #" + D(t.ID),
                                   .Content = "工作流实例 #" + D(inst_.ID) + " 需要您处理「" + what + "」",
                                   .LinkURL = "/workflows/instances/" + D(inst_.ID)});
    return {};
  }

  const ctx::Context& ctx_;
  // The service gives access to its repository, database, runner and notify().
  WorkflowService& svc_;
  WorkflowInstance& inst_;
  // The engine's own copies; advance() holds references into this map while it runs a node, so
  // nothing may be removed from it.
  std::map<std::string, WorkflowNode, std::less<>> by_id_;
  std::map<std::string, std::vector<WorkflowEdge>, std::less<>> out_;
  Json vars_;
  // Taken from the front and filled at the back: nodes run in breadth-first order, with parallel
  // branches taking turns inside one thread.
  std::deque<std::string> frontier_;
  // queued_ stops a second queueing within this engine and is not stored. completed_ goes into
  // ExecutedNodes and carries over to the next request.
  std::set<std::string, std::less<>> queued_, completed_;
  size_t text_budget_ = kMaxRunText;
  std::vector<Acted> acted_;
};

std::shared_ptr<WorkflowService> NewWorkflowService(db::Database db) {
  return std::make_shared<WorkflowService>(std::move(db));
}

// Lenient about text fields: one that is missing or not a string is read as empty and left to
// later checks. {"name": 5} gives an empty name, which CreateWorkflow then refuses. Missing or
// non-array nodes and edges give empty lists, but an element that is not an object is refused.
Result<CreateWorkflowRequest> WorkflowRequestFromJson(const Json& body) {
  if (!body.is_object()) return Fail(Invalid("request body must be a JSON object"));
  CreateWorkflowRequest r;
  auto s = [](const Json& o, const char* k) -> std::string {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : "";
  };
  r.Name = s(body, "name");
  r.DisplayName = s(body, "display_name");
  r.Description = s(body, "description");
  r.Category = s(body, "category");
  if (auto it = body.find("nodes"); it != body.end() && it->is_array())
    for (const auto& n : *it) {
      if (!n.is_object()) return Fail(Invalid("nodes must be objects"));
      NodeInput in{.ID = s(n, "id"), .Key = s(n, "key"), .Type = s(n, "type"), .Label = s(n, "label")};
      // Kept as any JSON value; buildDefinition writes it out as text.
      if (auto c = n.find("config"); c != n.end()) in.Config = *c;
      r.Nodes.push_back(std::move(in));
    }
  if (auto it = body.find("edges"); it != body.end() && it->is_array())
    for (const auto& e : *it) {
      if (!e.is_object()) return Fail(Invalid("edges must be objects"));
      r.Edges.push_back({s(e, "source_node_id"), s(e, "target_node_id"), s(e, "condition")});
    }
  return r;
}

// Stricter than the workflow parser: a field of the wrong type is refused by name, while null
// counts as absent. Whether a required field is filled in is checked by CreateComment.
Result<CreateCommentRequest> CommentRequestFromJson(const Json& body) {
  if (!body.is_object()) return Fail(Invalid("request body must be a JSON object"));
  CreateCommentRequest r;
  // Pairs each key with the field it fills, so a new text field needs just another pair here.
  for (auto [key, out] : {std::pair{"target_type", &r.TargetType}, std::pair{"target_id", &r.TargetID},
                          std::pair{"content", &r.Content}, std::pair{"parent_id", &r.ParentID}}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Invalid(std::string(key) + " must be a string"));
    *out = it->get<std::string>();
  }
  return r;
}

Json ToJson(const WorkflowDetail& d) {
  Json nodes = Json::array(), edges = Json::array();
  for (const auto& n : d.nodes) nodes.push_back(ToJson(n));
  for (const auto& e : d.edges) edges.push_back(ToJson(e));
  return {{"workflow", ToJson(d.workflow)}, {"nodes", nodes}, {"edges", edges}};
}
Json ToJson(const InstanceDetail& d) {
  Json tasks = Json::array();
  for (const auto& t : d.tasks) tasks.push_back(ToJson(t));
  return {{"instance", ToJson(d.instance)}, {"tasks", tasks}};
}

// The result is dropped on purpose: what is being reported has already been stored, and a lost
// notification must not turn it into a failure.
void WorkflowService::notify(const ctx::Context& ctx, Notification n) {
  n.IsRead = false;
  (void)repo_.CreateNotification(ctx, n);
}

// Call it once the final status is stored. A failed run has the same notification type as a
// completed one and differs in title and content. "system" is what StartWorkflow records for an
// empty caller, so there is no user to tell.
void WorkflowService::notifyWorkflowEnded(const ctx::Context& ctx, const WorkflowInstance& inst) {
  if (inst.TriggerUser.empty() || inst.TriggerUser == "system") return;
  notify(ctx, Notification{.UserID = inst.TriggerUser, .Type = "workflow_completed",
                           .Title = inst.Status == "failed" ? "工作流执行失败" : "工作流已完成",
                           .Content = "工作流实例 #" + D(inst.ID) + " 状态：" + inst.Status,
                           .LinkURL = "/workflows/instances/" + D(inst.ID)});
}

// Turns a missing row into a 404. Several methods call it just for that, ahead of work that would
// not report an unknown id by itself.
Result<Workflow> WorkflowService::loadWorkflow(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto w, repo_.GetWorkflowByID(ctx, id));
  if (!w) return Fail(NotFound("工作流 " + D(id) + " 不存在"));
  return std::move(*w);
}
Result<TaskInstance> WorkflowService::loadTask(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto t, repo_.GetTask(ctx, id));
  if (!t) return Fail(NotFound("任务 " + D(id) + " 不存在"));
  return std::move(*t);
}

// Builds nodes and edges from request input, or returns the reason for refusing them, without
// storing anything. Edges may refer to a node by its request key or by its id. The checks go from
// the graph to the settings to the user lookups, so the database is asked about assignees only for
// a definition that is otherwise valid.
Result<WorkflowService::definition> WorkflowService::buildDefinition(const ctx::Context& ctx,
                                                                     const std::vector<NodeInput>& in_nodes,
                                                                     const std::vector<EdgeInput>& in_edges) {
  const uint64_t wid = 0;  // the stored workflow's id is set when stored
  std::vector<WorkflowNode> nodes;
  std::map<std::string, std::string> by_key;
  for (size_t i = 0; i < in_nodes.size(); ++i) {
    const auto& n = in_nodes[i];
    // Nodes without an id get a new one, and a missing key is made from the position: the second
    // node is "n2". If two nodes share a key, edges using it lead to the later one.
    std::string id = n.ID.empty() ? util::NewUUID() : n.ID;
    std::string key = n.Key.empty() ? "n" + std::to_string(i + 1) : n.Key;
    by_key[key] = id;
    nodes.push_back(WorkflowNode{.ID = id, .WorkflowID = wid, .Type = n.Type, .Label = n.Label,
                                 .Config = n.Config.is_null() ? "" : json::Write(n.Config)});
  }
  std::vector<WorkflowEdge> edges;
  // A name that is not a key passes through unchanged as an id; ValidateDAG then sees it with the
  // other edges.
  auto resolve = [&](const std::string& k) {
    auto it = by_key.find(k);
    return it == by_key.end() ? k : it->second;
  };
  for (const auto& e : in_edges)
    edges.push_back(WorkflowEdge{.WorkflowID = wid, .SourceNodeID = resolve(e.SourceNodeID),
                                 .TargetNodeID = resolve(e.TargetNodeID), .Condition = e.Condition});
  if (auto p = ValidateDAG(nodes, edges); !p.empty())
    return Fail(Validation("工作流 DAG 校验失败: " + text::Join(p, "; ")));
  if (auto p = ValidateNodeConfigs(nodes); !p.empty())
    return Fail(Validation("节点配置校验失败: " + text::Join(p, "; ")));
  // May rewrite the nodes' configs, so it has to run before they are moved into the result.
  VT_CHECK(resolveAssignees(ctx, nodes));
  return definition{std::move(nodes), std::move(edges)};
}

// A task is handled by the user id it holds, so an assignee_user given as
// a user name is stored as that user's id; one that names no user is
// refused here rather than never being handled.
Status WorkflowService::resolveAssignees(const ctx::Context& ctx, std::vector<WorkflowNode>& nodes) {
  for (auto& n : nodes) {
    if (n.Type != "human_task") continue;
    Json cfg = parseConfig(n.Config);
    std::string who = str(cfg, "assignee_user");
    // A node that names just a role is left alone; its person is picked when the task is created,
    // from the members at that time.
    if (who.empty()) continue;
    // The id is tried first, so a value that is both one user's id and another's name keeps its
    // meaning as an id.
    VT_TRY(auto by_id, db_.Query(ctx, "SELECT id FROM users WHERE id = ?", {who}));
    if (!by_id.empty()) continue;
    VT_TRY(auto by_name, db_.Query(ctx, "SELECT id FROM users WHERE username = ?", {who}));
    // Refuses an ambiguous name as well as an unknown one.
    if (by_name.size() != 1)
      return Fail(Validation("节点配置校验失败: 人工任务节点 " + text::Quote(n.ID) + " 的 assignee_user " +
                             text::Quote(who) + " 不是已知用户"));
    // Replaces this one setting; the others are written back with it.
    cfg["assignee_user"] = std::string(by_name[0].Text(0));
    n.Config = json::Write(cfg);
  }
  return {};
}

// The name is trimmed just for the test of emptiness and stored as given.
Result<uint64_t> WorkflowService::CreateWorkflow(const ctx::Context& ctx, const CreateWorkflowRequest& req,
                                                 const std::string& caller) {
  if (text::TrimSpace(req.Name).empty()) return Fail(Validation("工作流 name（api_name）不能为空"));
  // A friendly early answer that spares building the definition; it doesn't reserve the name.
  VT_TRY(auto existing, repo_.GetWorkflowByName(ctx, req.Name));
  if (existing) return Fail(Coded("DUPLICATE_ENTRY", 409, "工作流 " + text::Quote(req.Name) + " 已存在"));
  // Checked before anything is stored: a refused definition leaves no row
  // behind, and the name stays free.
  VT_TRY(auto d, buildDefinition(ctx, req.Nodes, req.Edges));
  Workflow w{.Name = req.Name, .DisplayName = req.DisplayName, .Description = req.Description,
             .Category = req.Category, .Status = "draft", .Version = 1, .OwnerID = caller};
  if (auto st = repo_.CreateWithDefinition(ctx, w, d.nodes, d.edges); !st) {
    // Two requests may both have found the name free. A duplicate key reported by the insert then
    // gives the same 409 as the check above.
    if (repository::IsDuplicateKey(st.error()))
      return Fail(Coded("DUPLICATE_ENTRY", 409, "工作流 " + text::Quote(req.Name) + " 已存在"));
    return Fail(st.error());
  }
  return w.ID;
}

// Replaces the texts, nodes and edges of a draft as a whole; the name is left unchanged. The first
// status check saves work, while the one that counts is made by UpdateDraft in its transaction.
Status WorkflowService::UpdateWorkflow(const ctx::Context& ctx, uint64_t id, const UpdateWorkflowRequest& req) {
  VT_TRY(auto w, loadWorkflow(ctx, id));
  if (w.Status != "draft") return Fail(Invalid("仅草稿状态的工作流可以编辑（当前状态: " + w.Status + "）"));
  VT_TRY(auto d, buildDefinition(ctx, req.Nodes, req.Edges));
  w.DisplayName = req.DisplayName;
  w.Description = req.Description;
  w.Category = req.Category;
  // Texts and definition together, on a workflow still a draft.
  VT_TRY(bool written, repo_.UpdateDraft(ctx, w, d.nodes, d.edges));
  if (written) return {};
  // Nothing was written, either because the workflow is gone or because it is no longer a draft.
  // Reading it again tells the two apart: a 404 from loadWorkflow, or the status it has now.
  VT_TRY(auto now, loadWorkflow(ctx, id));
  return Fail(Invalid("仅草稿状态的工作流可以编辑（当前状态: " + now.Status + "）"));
}

Status WorkflowService::DeleteWorkflow(const ctx::Context& ctx, uint64_t id) {
  // Gives an unknown id a 404.
  VT_CHECK(loadWorkflow(ctx, id));
  return repo_.DeleteWorkflow(ctx, id);
}

Result<WorkflowDetail> WorkflowService::GetWorkflow(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto w, loadWorkflow(ctx, id));
  WorkflowDetail d{.workflow = std::move(w)};
  VT_TRY(d.nodes, repo_.GetNodesByWorkflow(ctx, id));
  VT_TRY(d.edges, repo_.GetEdgesByWorkflow(ctx, id));
  return d;
}

namespace {
// The problems of a stored definition: its graph's, then its settings'.
std::vector<std::string> definitionProblems(const std::vector<WorkflowNode>& nodes,
                                            const std::vector<WorkflowEdge>& edges) {
  // Collects graph and settings problems together, where buildDefinition stops after the first
  // group, so an author sees them in one go.
  auto all = ValidateDAG(nodes, edges);
  auto cfg = ValidateNodeConfigs(nodes);
  all.insert(all.end(), cfg.begin(), cfg.end());
  return dedupeErrors(all);
}
}  // namespace

// Problems are the result, not an error: an empty list means the definition as read passes the
// same check that PublishWorkflow applies.
Result<std::vector<std::string>> WorkflowService::ValidateWorkflow(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto d, GetWorkflow(ctx, id));
  return definitionProblems(d.nodes, d.edges);
}

Result<int64_t> WorkflowService::PublishWorkflow(const ctx::Context& ctx, uint64_t id) {
  VT_CHECK(loadWorkflow(ctx, id));
  // The check runs inside Publish on the definition read under the row's lock, so an edit can't
  // come between checking and activating. Passing in nodes read beforehand would lose that.
  VT_TRY(auto version, repo_.Publish(ctx, id, [](const std::vector<WorkflowNode>& nodes,
                                                 const std::vector<WorkflowEdge>& edges) -> Status {
    if (auto problems = definitionProblems(nodes, edges); !problems.empty())
      return Fail(Validation("工作流校验未通过，无法发布: " + text::Join(problems, "; ")));
    return {};
  }));
  // The workflow was deleted after the check at the top.
  if (!version) return Fail(NotFound("工作流 " + D(id) + " 不存在"));
  return *version;
}

// Stores the result of advance(): an error ends the run as failed, true as completed, and false
// leaves it running with a snapshot. `inst` must be the instance the engine was built on, since
// the engine writes its state there. `prefix` goes into the returned error, not into the stored
// output.
Status WorkflowService::finishRun(const ctx::Context& ctx, Engine& e, WorkflowInstance& inst, const Result<bool>& ran,
                                  const char* prefix) {
  if (!ran) e.finalize("failed", ErrorText(ran.error()));
  else if (*ran) e.finalize("completed", "");
  else e.snapshot();
  // Saved even when the request is cut meanwhile: a run is never left running.
  const ctx::Context keep = ctx.WithoutCancel();
  // The condition on "running" keeps a cancelled or recovered run from being overwritten by this
  // request's result.
  VT_TRY(bool saved, repo_.UpdateInstanceIf(keep, inst, "running"));
  if (!saved) {
    // Ended elsewhere while this request ran (cancelled, or closed by a
    // peer's recovery that took this process for gone): the run does not
    // go on. The actions this request ran are done all the same: the run
    // records them and the caller is told, so that nobody starts them
    // again unawares.
    auto cur = repo_.GetInstance(keep, inst.ID);
    std::string status = cur && *cur ? (*cur)->Status : "unknown";
    // With no action done there is nothing to record, and a plain refusal is enough.
    if (e.acted().empty() || !cur || !*cur)
      return Fail(Invalid("实例 " + D(inst.ID) + " 当前状态 " + status + "，无法继续执行"));
    return Fail(recordActed(keep, **cur, e));
  }
  // A paused run ends nothing, so its starter is not told; the assignee already was when the task
  // was created.
  if (!ran || *ran) notifyWorkflowEnded(keep, inst);
  // The run is stored as failed and the caller still gets the error.
  if (!ran) return Fail(Internal(prefix + ErrorText(ran.error()), ran.error()));
  return {};
}

// Adds the actions this request finished to a run that was closed meanwhile, and returns the 409
// for the caller. It returns an error in every case, because the run did not go on.
Error WorkflowService::recordActed(const ctx::Context& ctx, const WorkflowInstance& closed, const Engine& e) {
  const auto& acted = e.acted();
  std::vector<std::string> done;
  for (const auto& a : acted)
    done.push_back("节点 " + text::Quote(a.node) + " 的动作 " + text::Quote(a.action) + "（" +
                   (a.output.contains("status") && a.output["status"].is_string() ? a.output["status"].get<std::string>()
                                                                                  : std::string("done")) +
                   "）");
  const std::string what = text::Join(done, "、");
  // Starts from the output the other side stored, so its text is kept; an existing "error" is
  // extended, not replaced.
  Json out = DecodeJSON(closed.OutputData);
  if (!out.is_object()) out = Json::object();
  // Uses the same keys as the run's variables, so the outputs appear where they would have been
  // had the run gone on.
  for (const auto& a : acted) out[a.key] = a.output;
  std::string error = out.contains("error") && out["error"].is_string() ? out["error"].get<std::string>() : "";
  out["error"] = (error.empty() ? "" : error + "；") + "实例关闭时进行中的步骤已完成：" + what;
  Json nodes = DecodeJSON(closed.ExecutedNodes);
  // The set merges without duplicates and sorts: ["start","a"] with action node "b" gives
  // ["a","b","start"], the order snapshot() also writes.
  std::set<std::string> executed;
  if (nodes.is_array())
    for (const auto& id : nodes)
      if (id.is_string()) executed.insert(id.get<std::string>());
  for (const auto& a : acted) executed.insert(a.node);
  Json ids = Json::array();
  for (const auto& id : executed) ids.push_back(id);
  // Written on condition that the run still has the status read before.
  auto recorded = repo_.RecordClosedRunOutput(ctx, closed.ID, closed.Status, EncodeJSON(out), json::Write(ids));
  std::string detail = "实例 " + D(closed.ID) + " 已在执行中被结束（当前状态 " + closed.Status + "），未再继续执行；" +
                       "本次已完成" + what + "，请勿重复发起";
  // The caller must learn that the actions were done even when they couldn't be recorded, so this
  // failure is added to the message instead of replacing it.
  if (!recorded) detail += "（结果记入实例失败: " + ErrorText(recorded.error()) + "）";
  return Coded("INSTANCE_CLOSED", 409, std::move(detail));
}

// The outcome can hold both an instance and an error: a run that started and failed has a row to
// look at. Errors before the row is created come without an instance.
WorkflowService::StartOutcome WorkflowService::StartWorkflow(const ctx::Context& ctx, uint64_t wid, const Json& input,
                                                             const std::string& caller) {
  auto w = loadWorkflow(ctx, wid);
  if (!w) return {std::nullopt, w.error()};
  if (w->Status != "active")
    return {std::nullopt, Invalid("工作流 " + text::Quote(w->Name) + " 未发布（当前状态 " + w->Status + "），无法启动")};
  auto nodes = repo_.GetNodesByWorkflow(ctx, wid);
  if (!nodes) return {std::nullopt, nodes.error()};
  auto edges = repo_.GetEdgesByWorkflow(ctx, wid);
  if (!edges) return {std::nullopt, edges.error()};
  // Checks the stored graph again before the row is created, so a definition that can't run leaves
  // no run behind.
  if (auto p = ValidateDAG(*nodes, *edges); !p.empty())
    return {std::nullopt, Validation("工作流 DAG 校验失败，无法启动: " + text::Join(p, "; "))};
  // Input that is not an object is taken as empty, as the variables must be an object.
  Json in = input.is_object() ? input : Json::object();
  WorkflowInstance inst{.WorkflowID = wid, .WorkflowVersion = w->Version, .Status = "running", .TriggerType = "manual",
                        .TriggerUser = caller.empty() ? "system" : caller, .InputData = json::Write(in),
                        .Owner = owner_, .StartedAt = text::Now()};
  // The row has to exist before the engine starts, since tasks, claims and idempotency keys are
  // built on its id.
  if (auto st = repo_.CreateInstance(ctx, inst); !st) return {std::nullopt, st.error()};
  Engine e(ctx, *this, inst, *nodes, *edges, in);
  auto r = e.advance();
  auto st = finishRun(ctx, e, inst, r, "工作流执行失败: ");
  return {inst, st ? nullptr : st.error()};
}

// The status read first serves a quick, clear refusal; CancelIfIdle decides, by checking again in
// its own transaction.
Status WorkflowService::CancelInstance(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto inst, repo_.GetInstance(ctx, id));
  if (!inst) return Fail(NotFound("工作流实例 " + D(id) + " 不存在"));
  std::string from = inst->Status;
  if (from != "running") return Fail(Invalid("实例 " + D(id) + " 当前状态 " + from + "，无法取消"));
  VT_TRY(bool cancelled, repo_.CancelIfIdle(ctx, id, text::Now()));
  if (cancelled) return {};
  VT_TRY(auto cur, repo_.GetInstance(ctx, id));
  if (!cur) return Fail(NotFound("工作流实例 " + D(id) + " 不存在"));
  // Still running yet not cancelled means that an action step holds the run; the message names the
  // step so that the user can try again later.
  if (cur->Status == "running")
    return Fail(Invalid("实例 " + D(id) + " 正在执行步骤 " + text::Quote(cur->RunningStep) + "，请稍后再取消"));
  return Fail(Invalid("实例 " + D(id) + " 当前状态 " + cur->Status + "，无法取消"));
}

// Decides a task for its assignee. The checks come first and change nothing; then the task is
// closed, and the run either fails on a rejection or goes on inside this same request on an
// approval.
Status WorkflowService::closeTask(const ctx::Context& ctx, uint64_t task_id, const std::string& caller,
                                  const std::string& comment, bool approve) {
  VT_TRY(auto task, loadTask(ctx, task_id));
  // A task without an assignee can be decided by any named caller, which is why an empty one is
  // turned away first.
  if (caller.empty()) return Fail(ierr::New(ierr::ErrAuthentication, "缺少处理人"));
  if (!task.AssigneeID.empty() && task.AssigneeID != caller)
    return Fail(ierr::New(ierr::ErrAuthorization, "任务 " + D(task_id) + " 仅限被分配人 " + task.AssigneeID + " 处理"));
  // A task skipped by a cancel is not caught here but by the next check, because its run is no
  // longer running.
  if (task.Status == "completed" || task.Status == "rejected")
    return Fail(Invalid("任务 " + D(task_id) + " 已处理（当前状态 " + task.Status + "）"));
  VT_TRY(auto inst, repo_.GetInstance(ctx, task.WorkflowInstanceID));
  if (!inst || inst->Status != "running")
    return Fail(Invalid("任务所属实例 " + D(task.WorkflowInstanceID) + " 不在运行中，无法" + (approve ? "审批" : "拒绝")));
  // Applies to approvals alone: the starter may reject a task assigned to them.
  if (approve && caller == inst->TriggerUser) {
    // The starter approves only a node that names the starter as its
    // approver; any other approval is someone else's to give.
    VT_TRY(auto nodes, repo_.GetNodesByWorkflow(ctx, inst->WorkflowID));
    bool asks_starter = false;
    for (const auto& n : nodes)
      if (n.ID == task.NodeID) {
        Json cfg = parseConfig(n.Config);
        // Compares user ids, which works because resolveAssignees replaced user names when the
        // definition was stored.
        asks_starter = str(cfg, "assignee_user") == caller;
      }
    if (!asks_starter)
      return Fail(ierr::New(ierr::ErrAuthorization, "任务 " + D(task_id) + " 属于发起人本人的实例，不能由发起人审批"));
  }
  // Stored as the task's output and, on approval, as the node's variable. A node labelled "Check"
  // then gives later conditions a "Check" object with decision "approved", the comment and the
  // handler.
  Json decision = {{"decision", approve ? "approved" : "rejected"}, {"comment", comment}, {"handler", caller}};
  Time now = text::Now();
  // Still assigned as checked above: a reassignment meanwhile wins.
  // This process goes on with the run from the decision on.
  VT_TRY(bool closed, repo_.CloseTaskIfOpen(ctx, task_id, approve ? "completed" : "rejected", comment, now,
                                            json::Write(decision), task.AssigneeID, owner_));
  // Closing the task before the run moves makes sure that of two simultaneous decisions one alone
  // goes on; the other ends here.
  if (!closed)
    return Fail(Coded("TASK_ALREADY_PROCESSED", 409,
                      "任务 " + D(task_id) + " 已被处理或状态已变化，无法重复" + (approve ? "审批" : "拒绝")));
  // A rejection fails the run without an engine. The output holds just the reason; the variables
  // of the last snapshot stay in RuntimeContext.
  if (!approve) {
    inst->Status = "failed";
    inst->EndedAt = now;
    inst->OutputData = json::Write(Json{{"error", "任务 " + D(task_id) + " 被 " + caller + " 拒绝: " + comment}});
    VT_TRY(bool saved, repo_.UpdateInstanceIf(ctx, *inst, "running"));
    if (!saved) return Fail(Invalid("任务所属实例 " + D(task.WorkflowInstanceID) + " 不在运行中，无法拒绝"));
    notifyWorkflowEnded(ctx, *inst);
    return {};
  }
  auto w = repo_.GetWorkflowByID(ctx, inst->WorkflowID);
  if (!w) return Fail(w.error());
  if (!*w) return Fail(NotFound("工作流 " + D(inst->WorkflowID) + " 不存在"));
  VT_TRY(auto nodes, repo_.GetNodesByWorkflow(ctx, inst->WorkflowID));
  VT_TRY(auto edges, repo_.GetEdgesByWorkflow(ctx, inst->WorkflowID));
  Json input = DecodeJSON(inst->InputData);
  Engine e(ctx, *this, *inst, nodes, edges, input.is_object() ? input : Json::object());
  // restore() must come before resumeAt, because it replaces the variables and would drop the
  // decision. The input is what remains if no snapshot can be read.
  e.restore();
  e.resumeAt(task.NodeID, decision);
  auto r = e.advance();
  return finishRun(ctx, e, *inst, r, "工作流继续执行失败: ");
}

Status WorkflowService::ApproveTask(const ctx::Context& ctx, uint64_t id, const std::string& caller,
                                    const std::string& comment) {
  return closeTask(ctx, id, caller, comment, true);
}
Status WorkflowService::RejectTask(const ctx::Context& ctx, uint64_t id, const std::string& caller,
                                   const std::string& comment) {
  return closeTask(ctx, id, caller, comment, false);
}

// A failed query counts as not being an administrator, so a database error denies rather than
// grants.
bool WorkflowService::isWorkflowAdmin(const ctx::Context& ctx, const std::string& user_id) {
  if (user_id.empty()) return false;
  auto n = db_.QueryRow(ctx,
                        "SELECT COUNT(*) FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                        "WHERE ur.user_id = ? AND r.role_name = 'admin'",
                        {user_id});
  return n && db::ToInt((*n)[0]).value_or(0) > 0;
}

Status WorkflowService::ReassignTask(const ctx::Context& ctx, uint64_t id, const std::string& caller,
                                     const std::string& new_assignee, bool caller_is_admin) {
  VT_TRY(auto task, loadTask(ctx, id));
  if (task.Status == "completed" || task.Status == "rejected" || task.Status == "skipped")
    return Fail(Invalid("任务 " + D(id) + " 已终结（状态 " + task.Status + "），无法转交"));
  // Must stand before the comparison below, where an empty caller would equal the assignee of an
  // unassigned task. The role is looked up in the database just when the first two conditions
  // fail.
  if (caller.empty()) return Fail(ierr::New(ierr::ErrAuthentication, "缺少操作者"));
  // The current assignee or an administrator; the starter, who would hand
  // their own approval to themselves, is no reassigner as such.
  bool allowed = task.AssigneeID == caller || caller_is_admin || isWorkflowAdmin(ctx, caller);
  if (!allowed) return Fail(ierr::New(ierr::ErrAuthorization, "任务 " + D(id) + " 仅限被分配人或 admin 转交"));
  if (text::TrimSpace(new_assignee).empty()) return Fail(Validation("new_assignee_id 不能为空"));
  VT_TRY(auto inst, repo_.GetInstance(ctx, task.WorkflowInstanceID));
  // Compared with and without surrounding blanks, so "u1 " is recognised as the starter u1.
  if (inst && (inst->TriggerUser == new_assignee || inst->TriggerUser == text::TrimSpace(new_assignee)))
    return Fail(ierr::New(ierr::ErrAuthorization, "任务 " + D(id) + " 不能转交给实例发起人"));
  // Conditional: an approval that closed the task meanwhile stays closed.
  VT_TRY(bool moved, repo_.ReassignTaskIfOpen(ctx, id, new_assignee));
  if (!moved)
    return Fail(Coded("TASK_ALREADY_PROCESSED", 409, "任务 " + D(id) + " 已被处理或状态已变化，无法转交"));
  notify(ctx, Notification{.UserID = new_assignee, .Type = "task_assigned", .Title = "您有新的待办任务 #" + D(id),
                           .Content = "任务已由其他用户转交给您",
                           .LinkURL = "/workflows/instances/" + D(task.WorkflowInstanceID)});
  return {};
}

// True for the starter and for anyone holding a task of the run, closed tasks included. Without
// the first test an empty id would match an unassigned task.
bool WorkflowService::TakesPart(const InstanceDetail& d, const std::string& user_id) {
  if (user_id.empty()) return false;
  if (d.instance.TriggerUser == user_id) return true;
  for (const auto& t : d.tasks)
    if (t.AssigneeID == user_id) return true;
  return false;
}

// Picks runs by age alone, by wrapping the time in a filter for the overload below.
Result<size_t> WorkflowService::EndStrandedRuns(const ctx::Context& ctx, Time before) {
  return EndStrandedRuns(ctx, instance::Filter{.sql = "updated_at < ?", .args = {before}});
}

// Marks runs as failed that no process is advancing any more and returns how many. A database
// error stops the loop, but runs already ended stay ended and are no longer listed, so a later
// call takes up the rest.
Result<size_t> WorkflowService::EndStrandedRuns(const ctx::Context& ctx, const instance::Filter& gone) {
  VT_TRY(auto stranded, repo_.ListStrandedInstances(ctx, gone));
  size_t ended = 0;
  for (auto& inst : stranded) {
    // The best record of the run's variables: those of its last pause, else the input of a run
    // that never paused, else an empty object.
    Json vars = DecodeJSON(inst.RuntimeContext);
    if (!vars.is_object()) vars = DecodeJSON(inst.InputData);
    if (!vars.is_object()) vars = Json::object();
    vars["error"] = "工作流实例 " + D(inst.ID) + " 在执行中因服务停止而中断，已终止（其进行中的步骤可能未完成）";
    inst.Status = "failed";
    inst.EndedAt = text::Now();
    inst.OutputData = EncodeJSON(vars);
    VT_TRY(bool moved, repo_.UpdateInstanceIf(ctx, inst, "running"));
    // The run moved on after it was listed, so it is neither counted nor announced.
    if (!moved) continue;
    ++ended;
    notifyWorkflowEnded(ctx, inst);
  }
  return ended;
}

Result<InstanceDetail> WorkflowService::GetInstance(const ctx::Context& ctx, uint64_t id) {
  VT_TRY(auto inst, repo_.GetInstance(ctx, id));
  if (!inst) return Fail(NotFound("工作流实例 " + D(id) + " 不存在"));
  InstanceDetail d{.instance = std::move(*inst)};
  VT_TRY(d.tasks, repo_.ListTasksByInstance(ctx, id));
  return d;
}
Result<TaskInstance> WorkflowService::GetTask(const ctx::Context& ctx, uint64_t id) { return loadTask(ctx, id); }
Result<std::vector<WorkflowInstance>> WorkflowService::ListInstances(const ctx::Context& ctx, uint64_t wid) {
  // Tells an unknown workflow, a 404, from one that has no runs yet, an empty list.
  VT_CHECK(loadWorkflow(ctx, wid));
  return repo_.ListInstances(ctx, wid);
}
Result<std::vector<Workflow>> WorkflowService::ListWorkflows(const ctx::Context& ctx) { return repo_.ListWorkflows(ctx); }
Result<std::vector<TaskInstance>> WorkflowService::MyTasks(const ctx::Context& ctx, const std::string& caller) {
  // Tasks that are completed, rejected or skipped do not appear.
  return repo_.ListTasksByAssignee(ctx, caller, {"pending", "assigned", "in_progress"});
}

// ---- comments and notifications ----

namespace {
std::vector<std::string> extractMentions(const std::string& content) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] != '@' || i + 1 >= content.size()) continue;
    size_t j = i + 1;
    // The cast is needed: bytes of UTF-8 text can be negative as char, which std::isalnum does not
    // accept.
    while (j < content.size() && (std::isalnum(static_cast<unsigned char>(content[j])) || content[j] == '_' ||
                                  content[j] == '-'))
      ++j;
    std::string name = content.substr(i + 1, j - i - 1);
    if (!name.empty() && seen.insert(name).second) out.push_back(name);
    // The loop's own increment then lands on the first character after the name, so "@@bob" still
    // finds bob at the second sign.
    i = j - 1;
  }
  return out;
}

// A link on this site to the comment's target: the type and the id are one
// escaped path segment each, so no text of the author's leads elsewhere.
// Cut to the column at a whole escape.
std::string targetLink(const std::string& type, const std::string& id) {
  constexpr size_t kMax = 256;
  std::string link = "/" + connector::EscapeURLComponent(type) + "/" + connector::EscapeURLComponent(id);
  // An escape is three bytes, such as %2F. If "%" is the last byte kept, the cut moves to 255; if
  // it is the one before, to 254. One step earlier the escape ends exactly at 256 and stays whole.
  if (link.size() > kMax) link.resize(link[kMax - 1] == '%' ? kMax - 1 : link[kMax - 2] == '%' ? kMax - 2 : kMax);
  return link;
}
}  // namespace

// Stores the comment first and then notifies the mentioned users; from there on nothing can fail
// the call, so the comment is not posted twice by a retry over a mention.
Result<uint64_t> WorkflowService::CreateComment(const ctx::Context& ctx, const CreateCommentRequest& req,
                                                const std::string& caller) {
  if (text::TrimUnicodeSpace(req.TargetType).empty() || text::TrimUnicodeSpace(req.TargetID).empty())
    return Fail(Validation("target_type 与 target_id 不能为空"));
  if (text::TrimUnicodeSpace(req.Content).empty()) return Fail(Validation("评论内容不能为空"));
  if (caller.empty()) return Fail(ierr::New(ierr::ErrAuthentication, "missing caller identity"));
  Comment c{.TargetType = req.TargetType, .TargetID = req.TargetID, .UserID = caller, .Content = req.Content,
            .ParentID = req.ParentID};
  VT_CHECK(repo_.CreateComment(ctx, c));
  for (const auto& name : extractMentions(req.Content)) {
    auto row = db_.QueryRow(ctx, "SELECT id FROM users WHERE username = ?", {name});
    // A name that leads to no user id is ordinary text after an "@" and is passed over.
    if (!row || row->IsNull(0) || row->Text(0).empty()) continue;
    notify(ctx, Notification{.UserID = std::string(row->Text(0)), .Type = "mentioned", .Title = "有人在评论中提到了您",
                             .Content = req.Content, .LinkURL = targetLink(req.TargetType, req.TargetID)});
  }
  return c.ID;
}

Result<std::vector<Comment>> WorkflowService::ListComments(const ctx::Context& ctx, const std::string& type,
                                                           const std::string& id) {
  return repo_.ListComments(ctx, type, id);
}

Status WorkflowService::DeleteComment(const ctx::Context& ctx, uint64_t id, const std::string& caller) {
  VT_TRY(auto c, repo_.GetComment(ctx, id));
  if (!c) return Fail(NotFound("评论 " + D(id) + " 不存在"));
  // The empty caller is ruled out separately so that it can't match a comment stored without an
  // author.
  if (caller.empty() || c->UserID != caller) return Fail(ierr::New(ierr::ErrAuthorization, "仅评论作者可删除自己的评论"));
  return repo_.DeleteComment(ctx, id);
}

Result<std::vector<Notification>> WorkflowService::ListNotifications(const ctx::Context& ctx, const std::string& caller) {
  return repo_.ListNotifications(ctx, caller);
}

// Reads the notification first because the repository's update takes the id alone and knows
// nothing of the owner.
Status WorkflowService::MarkNotificationRead(const ctx::Context& ctx, const std::string& caller, uint64_t id) {
  VT_TRY(auto n, repo_.GetNotification(ctx, id));
  if (!n) return Fail(NotFound("通知 " + D(id) + " 不存在"));
  if (caller.empty() || n->UserID != caller) return Fail(ierr::New(ierr::ErrAuthorization, "仅本人通知可标已读"));
  return repo_.MarkNotificationRead(ctx, id);
}

Status WorkflowService::MarkAllNotificationsRead(const ctx::Context& ctx, const std::string& caller) {
  return repo_.MarkAllNotificationsRead(ctx, caller);
}

}  // namespace vantri::caldrin::workflow
