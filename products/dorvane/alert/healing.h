// Self-healing: when a rule fires, each enabled policy of the rule gets one
// healing record for the incident, which runs at once or waits for a
// person's approval; the action itself is the server's ActionExecutor.
//
//   auto heal = alert::NewSelfHealing(db, executor);
//   VT_CHECK(heal->MaybeHeal(ctx, incident.ID, event));
//   VT_CHECK(heal->Approve(ctx, history_id, "alice"));   // runs the action before it returns
//
// Approve and Deny move a record out of "pending_approval" with one
// conditional update, so that of two decisions on one record only one
// acts; the other is refused with the record's current status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/dorvane/alert/incidents.h"
#include "products/dorvane/alert/records.h"
#include "products/dorvane/alert/repository.h"

namespace vantri::dorvane::alert {

// Carries out one self-healing action ("restart", "scale_up", "scale_down",
// "rollback", "clean_disk") within the policy's project: its target names
// only something of that project. The result is a JSON object; an action
// that could not be carried out is an error, never a result.
class ActionExecutor {
 public:
  virtual ~ActionExecutor() = default;
  virtual Result<Json> ExecuteAction(const ctx::Context& c, uint64_t project_id, const std::string& action_type,
                                     const std::string& target) = 0;
};

// prev read as an object (anything else: {}) with every key of next set.
JSON mergeResult(const JSON& prev, const Json& next);

class SelfHealing {
 public:
  SelfHealing(db::Database db, std::shared_ptr<ActionExecutor> executor, log::Logger logger, Clock now = nullptr);

  // One record per enabled policy of the event's rule that has none active
  // for the incident and is under its limit of successful runs.
  Status MaybeHeal(const ctx::Context& c, uint64_t incident_id, const AlertEvent& event) const;
  // NOT_FOUND "healing history %d not found"; 400 "healing history %d
  // 状态非待审批（当前 %s）" unless pending approval.
  Status Approve(const ctx::Context& c, uint64_t history_id, const std::string& by) const;
  Status Deny(const ctx::Context& c, uint64_t history_id, const std::string& by) const;

  Result<bool> canAttempt(const ctx::Context& c, const SelfHealingPolicy& p) const;
  // Runs an approved record in its policy's project: "executing", then
  // "success" with the executor's keys or "failed" with "error" (also when
  // the policy is gone). A failed action is recorded, not returned.
  Status execute(const ctx::Context& c, uint64_t history_id) const;

 private:
  Result<HealingHistory> load(const ctx::Context& c, uint64_t history_id) const;
  // The record moved from pending approval to `to` with `result`.
  Status decide(const ctx::Context& c, uint64_t history_id, const char* to, const Json& result) const;

  db::Database db_;
  std::shared_ptr<SelfHealingPolicyRepository> policyRepo_;
  std::shared_ptr<HealingHistoryRepository> historyRepo_;
  std::shared_ptr<ActionExecutor> executor_;
  log::Logger logger_;
  Clock now_;
};

std::shared_ptr<SelfHealing> NewSelfHealing(db::Database db, std::shared_ptr<ActionExecutor> executor,
                                            std::optional<log::Logger> logger = std::nullopt);

}  // namespace vantri::dorvane::alert
