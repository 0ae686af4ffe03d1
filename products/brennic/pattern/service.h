// Pattern detection: detection rules with their lifecycle, the hits and
// alerts their evaluations record, and the three evaluators (frequency,
// anomaly, association) over timeline events, fused entities, map features
// and the graph.
//
//   auto svc = pattern::NewPatternServiceWithGraph(db, timeline, bus, graph);
//   VT_TRY(uint64_t id, svc->CreateRule(ctx, req));
//   VT_TRY(auto result, svc->EvaluateRule(ctx, id, std::nullopt));   // records a hit on a match
//
// Recording a hit is serialised per rule within the process, so two
// evaluations of one rule at once neither insert twice nor lose a fold. A
// new hit is announced as "alert.created" on the publisher, after its row
// is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/pattern/model.h"

namespace vantri::brennic::graph {
class GraphStore;
}
namespace vantri::brennic::timeline {
class TimelineService;
}

namespace vantri::brennic::pattern {

// Where "alert.created" goes (the bus).
using EventPublisher = eventbus::EventPublisher;

// Hits of one rule and target, or with the same evidence, within this
// window answer the earlier hit.
inline constexpr std::chrono::nanoseconds DedupeWindow = std::chrono::hours(24);
// An open or acknowledged hit of the rule within this window absorbs a
// new finding's count.
inline constexpr std::chrono::nanoseconds RateLimitWindow = std::chrono::minutes(30);

inline constexpr std::string_view kDisabledMessage = "规则已禁用，跳过评估";

// Which entities an evaluation reads, by the id a record names (blank when
// none): events, entities, features and nodes of the others count as
// missing. Empty: all (the scheduler's evaluations).
using EntityKeep = std::function<bool(const std::string& entity_id)>;

class PatternService {
 public:
  virtual ~PatternService() = default;

  // open -> acknowledged; any other status 409.
  virtual Status AcknowledgeHit(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<uint64_t> CreateRule(const ctx::Context& c, const CreateRuleRequest& req) = 0;
  // A hit of the rule (and the target, when not empty) within the window
  // (0 or less: DedupeWindow).
  virtual Result<bool> DedupeHit(const ctx::Context& c, uint64_t rule_id, const std::string& target,
                                 std::chrono::nanoseconds window) = 0;
  virtual Status DeleteRule(const ctx::Context& c, uint64_t id) = 0;
  // Sets only the enabled flag.
  virtual Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) = 0;
  // Every enabled rule, ID ascending; single failures are only counted.
  virtual Result<BatchResult> EvaluateAll(const ctx::Context& c, const EntityKeep& keep = {}) = 0;
  // One rule over what `keep` keeps, a match recorded as a hit; no window
  // end means now.
  virtual Result<EvaluationResult> EvaluateRule(const ctx::Context& c, uint64_t id, std::optional<Time> window_end,
                                                const EntityKeep& keep = {}) = 0;
  // EvaluateRule at now, keeping only whether it failed (the scheduler's
  // evaluations).
  virtual Status RecordRule(const ctx::Context& c, uint64_t id) = 0;
  virtual Result<PatternRule> GetRule(const ctx::Context& c, uint64_t id) = 0;
  // 404 BRENNIC_PATTERN_HIT_NOT_FOUND "模式命中记录 %d 不存在" when missing.
  virtual Result<PatternHit> GetHit(const ctx::Context& c, uint64_t id) = 0;
  // Newest first; 0 or less: 200.
  virtual Result<std::vector<PatternHit>> ListAlerts(const ctx::Context& c, int64_t limit) = 0;
  // ID ascending; a limit of 0 or less: 100.
  virtual Result<std::vector<PatternHit>> ListHits(const ctx::Context& c, const HitFilter& filter) = 0;
  // Every rule, ID ascending.
  virtual Result<std::vector<PatternRule>> ListRules(const ctx::Context& c) = 0;
  // An open or acknowledged hit of the rule within the window (0 or less:
  // RateLimitWindow).
  virtual Result<bool> RateLimit(const ctx::Context& c, uint64_t rule_id, std::chrono::nanoseconds window) = 0;
  // open or acknowledged -> resolved; resolved 409.
  virtual Status ResolveHit(const ctx::Context& c, uint64_t id) = 0;
  // One rule over what `keep` keeps, nothing recorded.
  virtual Result<EvaluationResult> TestRule(const ctx::Context& c, uint64_t id, const EntityKeep& keep = {}) = 0;
  // active <-> disabled; the new status.
  virtual Result<std::string> ToggleRule(const ctx::Context& c, uint64_t id) = 0;
  virtual Status TransitionRule(const ctx::Context& c, uint64_t id, const std::string& from,
                                const std::string& to) = 0;
  virtual Status UpdateRule(const ctx::Context& c, uint64_t id, const UpdateRuleRequest& req) = 0;

  // Called with a rule's ID after the rule was deleted or left "active"
  // (the scheduler drops its timed job); an empty function removes it.
  virtual void OnRuleRetired(std::function<void(uint64_t rule_id)> retired) = 0;
  // Called with a rule's ID and schedule after the rule became "active"
  // again (the scheduler gives a scheduled rule back its timed job); an
  // empty function removes it.
  virtual void OnRuleActivated(std::function<void(uint64_t rule_id, const std::string& schedule)> activated) = 0;
};

// No publisher, no graph store (the demonstration seed).
std::shared_ptr<PatternService> NewPatternService(db::Database db, std::shared_ptr<timeline::TimelineService> timeline);
std::shared_ptr<PatternService> NewPatternServiceWithBus(db::Database db,
                                                         std::shared_ptr<timeline::TimelineService> timeline,
                                                         std::shared_ptr<EventPublisher> events);
std::shared_ptr<PatternService> NewPatternServiceWithGraph(db::Database db,
                                                           std::shared_ptr<timeline::TimelineService> timeline,
                                                           std::shared_ptr<EventPublisher> events,
                                                           std::shared_ptr<graph::GraphStore> graph);

// ---- package functions

// 422 VALIDATION_ERROR with the first fault of the configuration for this
// pattern type and target.
Status validateRuleConfig(std::string_view pattern_type, std::string_view target, std::string_view config);

// Inserts each built-in rule whose category, pattern type and target no
// rule has yet ("active", created by "bootstrap-preset"); the number
// inserted. A name already taken skips its entry; any other failure ends
// the seeding and is returned, naming the rule.
Result<int> SeedPresetRules(const ctx::Context& c, const db::Session& db);
inline constexpr std::string_view kPresetCreator = "bootstrap-preset";
inline constexpr size_t kPresetRuleCount = 6;

// A unique-key violation (any database).
bool isDuplicateNameError(const Error& err);

// base × confidence × e^(−0.05 × hours of age), to two decimals (halves
// away from zero); a base of 0 or less counts 50, a confidence 0.85.
double ComputeScore(double base, double confidence, std::chrono::nanoseconds age);
// 100 "critical", 70 "高"/"high", 50 "中"/"medium", 30 "低"/"low"; else 50.
double BaseScore(std::string_view severity);
// 0.8 frequency, 0.9 anomaly and association; else 0.85.
double Confidence(std::string_view pattern_type);
// "pat:<rule>:<target or *>:<local date YYYYMMDD>".
std::string alertGroupID(uint64_t rule_id, std::string_view target);

}  // namespace vantri::brennic::pattern
