/*
 * Turns a fired rule into healing records and moves each one through its statuses. MaybeHeal
 * creates a record per eligible policy, born either approved or pending; an approved one goes
 * straight to execute, a pending one waits until Approve or Deny passes through decide. After
 * creation, status changes go through the repository's Transition, which names the status it
 * expects, so a caller that lost a race gets false and reports the status found on a fresh read.
 * The Result column gathers the story of the record: decide writes who decided, execute merges the
 * outcome into it.
 */
#include "products/dorvane/alert/healing.h"

#include <fmt/format.h>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::alert {

// Lets a run's outcome join the approval keys instead of replacing them: {"approved_by":"alice"}
// with {"task_id":42} gives both keys.
JSON mergeResult(const JSON& prev, const Json& next) {
  Json out = Json::object();
  if (!prev.Empty())
    if (auto doc = json::ParseExact(prev.Raw(), true); doc && doc->is_object()) out = std::move(*doc);
  // A next that is not an object adds nothing.
  if (next.is_object())
    for (const auto& [k, v] : next.items()) out[k] = v;
  return JSON::From(out);
}

// The clock stamps only approved_at and denied_at; null falls back to text::Now.
SelfHealing::SelfHealing(db::Database db, std::shared_ptr<ActionExecutor> executor, log::Logger logger, Clock now)
    : db_(db),
      policyRepo_(NewSelfHealingPolicyRepository(db)),
      historyRepo_(NewHealingHistoryRepository(db)),
      executor_(std::move(executor)),
      logger_(std::move(logger)),
      now_(now ? std::move(now) : Clock([] { return text::Now(); })) {}

std::shared_ptr<SelfHealing> NewSelfHealing(db::Database db, std::shared_ptr<ActionExecutor> executor,
                                            std::optional<log::Logger> logger) {
  return std::make_shared<SelfHealing>(std::move(db), std::move(executor), logger.value_or(log::Default()));
}

Result<HealingHistory> SelfHealing::load(const ctx::Context& c, uint64_t history_id) const {
  VT_TRY(auto h, historyRepo_->GetByID(c, history_id));
  if (!h) return Fail(ierr::NewNotFoundError(fmt::format("healing history {} not found", history_id)));
  return std::move(*h);
}

Result<bool> SelfHealing::canAttempt(const ctx::Context& c, const SelfHealingPolicy& p) const {
  // Zero or a negative limit means unlimited, and no count is read.
  if (p.MaxAutoAttempts <= 0) return true;
  VT_TRY(auto n, historyRepo_->CountSuccessByPolicy(c, p.ID));
  // The count spans the policy's incidents. With a limit of 1 the first run passes (0 < 1), and
  // after one success 1 < 1 refuses the next incident too.
  return n < p.MaxAutoAttempts;
}

Status SelfHealing::MaybeHeal(const ctx::Context& c, uint64_t incident_id, const AlertEvent& event) const {
  VT_TRY(auto policies, policyRepo_->ListEnabledByRule(c, event.RuleID));
  for (const auto& p : policies) {
    VT_TRY(bool active, historyRepo_->HasActive(c, incident_id, p.ID));
    if (active) continue;
    VT_TRY(bool may, canAttempt(c, p));
    if (!may) {
      logger_.Warn(c, "自愈策略已达最大尝试次数，跳过", {{"policy_id", p.ID}, {"max", p.MaxAutoAttempts}});
      continue;
    }
    HealingHistory h;
    h.IncidentID = incident_id;
    h.PolicyID = p.ID;
    h.ActionType = p.ActionType;
    h.Target = p.ActionTarget;
    // A policy without approval starts out approved because execute accepts no other status.
    h.Status = p.RequiresApproval ? kHealPending : kHealApproved;
    VT_CHECK(historyRepo_->Create(c, h));
    if (p.RequiresApproval) {
      logger_.Info(c, "自愈动作待人工审批", {{"history_id", h.ID}, {"policy", p.Name}, {"action", p.ActionType}});
      continue;
    }
    // Logged and not returned, so the remaining policies still get their turn. A failed action
    // does not come here, since execute records it and returns OK.
    if (auto run = execute(c, h.ID); !run)
      logger_.Error(c, "自愈动作执行失败", {{"history_id", h.ID}, {"error", ErrorText(run.error())}});
  }
  return {};
}

Status SelfHealing::execute(const ctx::Context& c, uint64_t history_id) const {
  VT_TRY(auto h, load(c, history_id));
  // Only an approved record starts, once.
  VT_TRY(bool started, historyRepo_->Transition(c, h.ID, kHealApproved, kHealExecuting, h.Result));
  if (!started) {
    VT_TRY(auto now_h, load(c, history_id));
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("healing history {} 状态非已批准（当前 {}）", history_id, now_h.Status)));
  }
  h.Status = kHealExecuting;
  // The outcome is recorded whatever became of the caller, and only on the
  // record this call started.
  const ctx::Context record = c.WithoutCancel();
  // Returns OK once the status is stored, "failed" included; callers learn of a failed action from
  // the record.
  auto finish = [&](const char* status, const JSON& result) -> Status {
    VT_TRY(bool done, historyRepo_->Transition(record, h.ID, kHealExecuting, status, result));
    if (!done) {
      VT_TRY(auto now_h, load(record, history_id));
      return Fail(ierr::NewInvalidRequestError(
          fmt::format("healing history {} 状态非执行中（当前 {}）", history_id, now_h.Status)));
    }
    return {};
  };
  // Checked after the start so that the record ends as failed with a reason instead of staying
  // approved.
  if (!executor_) return finish(kHealFailed, mergeResult(h.Result, Json{{"error", "未注入 ActionExecutor，无法执行自愈动作"}}));
  // Only the project is taken from the policy as it is now. Action and target come from the
  // record, copied when the rule fired, so editing the policy meanwhile does not change what was
  // approved.
  auto policy = policyRepo_->GetByID(c, h.PolicyID);
  Result<Json> out = !policy     ? Result<Json>(Fail(policy.error()))
                     : !*policy ? Result<Json>(Fail(ierr::NewNotFoundError(
                                      fmt::format("自愈策略 {} 不存在，无法确定所属项目", h.PolicyID))))
                                : executor_->ExecuteAction(c, (*policy)->ProjectID, h.ActionType, h.Target);
  if (!out) return finish(kHealFailed, mergeResult(h.Result, Json{{"error", ErrorText(out.error())}}));
  VT_CHECK(finish(kHealSuccess, mergeResult(h.Result, *out)));
  logger_.Info(c, "自愈动作执行成功", {{"history_id", h.ID}, {"action", h.ActionType}, {"target", h.Target}});
  return {};
}

Status SelfHealing::decide(const ctx::Context& c, uint64_t history_id, const char* to, const Json& result) const {
  VT_TRY(auto h, load(c, history_id));
  auto refused = [&](const std::string& status) {
    return Fail(ierr::NewInvalidRequestError(
        fmt::format("healing history {} 状态非待审批（当前 {}）", history_id, status)));
  };
  // An early answer for the common case; the conditional update below is what settles a race.
  if (h.Status != kHealPending) return refused(h.Status);
  VT_TRY(bool moved, historyRepo_->Transition(c, h.ID, kHealPending, to, JSON::From(result)));
  if (!moved) {
    // Another decision came first.
    VT_TRY(auto now_h, load(c, history_id));
    return refused(now_h.Status);
  }
  return {};
}

// The approval must be stored first, since execute starts from approved and merges onto these
// keys. OK means the action was run or tried, not that it succeeded.
Status SelfHealing::Approve(const ctx::Context& c, uint64_t history_id, const std::string& by) const {
  VT_CHECK(decide(c, history_id, kHealApproved,
                  Json{{"approved_by", by}, {"approved_at", text::FormatRFC3339(now_())}}));
  return execute(c, history_id);
}

Status SelfHealing::Deny(const ctx::Context& c, uint64_t history_id, const std::string& by) const {
  return decide(c, history_id, kHealDenied, Json{{"denied_by", by}, {"denied_at", text::FormatRFC3339(now_())}});
}

}  // namespace vantri::dorvane::alert
