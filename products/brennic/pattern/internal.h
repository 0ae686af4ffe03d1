// The pattern service's implementation, shared by its source files (rules,
// hits, evaluators).
#pragma once

#include <map>
#include <mutex>

#include "platform/util/keyed_locks.h"
#include "products/brennic/pattern/service.h"

namespace vantri::brennic::pattern {

// JSON of the evidence as a hit stores it; evidence with a number JSON cannot
// hold has none.
Result<std::string> evidenceText(const Json& evidence);

class patternService final : public PatternService {
 public:
  patternService(db::Database db, std::shared_ptr<timeline::TimelineService> timeline,
                 std::shared_ptr<EventPublisher> events, std::shared_ptr<graph::GraphStore> graph)
      : db_(std::move(db)), timeline_(std::move(timeline)), events_(std::move(events)), graph_(std::move(graph)) {}

  Status AcknowledgeHit(const ctx::Context& c, uint64_t id) override;
  Result<uint64_t> CreateRule(const ctx::Context& c, const CreateRuleRequest& req) override;
  Result<bool> DedupeHit(const ctx::Context& c, uint64_t rule_id, const std::string& target,
                         std::chrono::nanoseconds window) override;
  Status DeleteRule(const ctx::Context& c, uint64_t id) override;
  Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) override;
  Result<BatchResult> EvaluateAll(const ctx::Context& c, const EntityKeep& keep = {}) override;
  Result<EvaluationResult> EvaluateRule(const ctx::Context& c, uint64_t id, std::optional<Time> window_end,
                                        const EntityKeep& keep = {}) override;
  Status RecordRule(const ctx::Context& c, uint64_t id) override;
  Result<PatternRule> GetRule(const ctx::Context& c, uint64_t id) override;
  Result<std::vector<PatternHit>> ListAlerts(const ctx::Context& c, int64_t limit) override;
  Result<std::vector<PatternHit>> ListHits(const ctx::Context& c, const HitFilter& filter) override;
  Result<std::vector<PatternRule>> ListRules(const ctx::Context& c) override;
  Result<bool> RateLimit(const ctx::Context& c, uint64_t rule_id, std::chrono::nanoseconds window) override;
  Status ResolveHit(const ctx::Context& c, uint64_t id) override;
  Result<EvaluationResult> TestRule(const ctx::Context& c, uint64_t id, const EntityKeep& keep = {}) override;
  Result<std::string> ToggleRule(const ctx::Context& c, uint64_t id) override;
  Status TransitionRule(const ctx::Context& c, uint64_t id, const std::string& from, const std::string& to) override;
  Status UpdateRule(const ctx::Context& c, uint64_t id, const UpdateRuleRequest& req) override;
  void OnRuleRetired(std::function<void(uint64_t)> retired) override;
  void OnRuleActivated(std::function<void(uint64_t, const std::string&)> activated) override;

  // ---- hits (hits.cpp)
  // The hit that answers this finding: an earlier one, a fold, or a new row
  // (announced). Serialised per rule.
  Result<uint64_t> recordHit(const ctx::Context& c, const PatternRule& rule, const std::string& target, int64_t count,
                             const Json& evidence);
  // The same with the evidence already encoded (evidenceText).
  Result<uint64_t> recordEncoded(const ctx::Context& c, const PatternRule& rule, const std::string& target,
                                 int64_t count, const std::string& evidence);
  // The rules whose result over timeline events is kept.
  size_t KeptResults();

 private:
  // ---- rules (rules.cpp)
  Result<std::optional<PatternRule>> getRule(const ctx::Context& c, uint64_t id);
  Result<PatternRule> loadRule(const ctx::Context& c, uint64_t id);
  Status checkNameUnique(const ctx::Context& c, const std::string& name, uint64_t exclude);
  void retired(uint64_t id);

  // ---- hits (hits.cpp)
  Result<std::optional<PatternHit>> getHit(const ctx::Context& c, uint64_t id);
  Result<PatternHit> GetHit(const ctx::Context& c, uint64_t id) override;
  Result<std::optional<PatternHit>> latestHitInWindow(const ctx::Context& c, const db::Session& s, uint64_t rule_id,
                                                      std::chrono::nanoseconds window);
  Result<bool> dedupeHit(const ctx::Context& c, const db::Session& s, uint64_t rule_id, const std::string& target,
                         std::chrono::nanoseconds window);
  Result<bool> rateLimit(const ctx::Context& c, const db::Session& s, uint64_t rule_id, std::chrono::nanoseconds window);
  // Steps of recordHit in a transaction that holds the rule's row (every
  // instance's recording of the rule waits for it); `created` is set for a
  // new row.
  Result<uint64_t> recordLocked(const ctx::Context& c, const db::Session& s, const PatternRule& rule,
                                const std::string& target, int64_t count, const std::string& evidence,
                                std::optional<PatternHit>& created);
  void publishAlertCreated(const ctx::Context& c, const PatternHit& hit);

  // ---- evaluators (evaluate.cpp), each over what `keep` keeps
  Result<EvaluationResult> evaluate(const ctx::Context& c, uint64_t id, Time window_end, bool record,
                                    const EntityKeep& keep);
  Result<EvaluationResult> runEvaluation(const ctx::Context& c, const PatternRule& rule, Time window_end,
                                         bool record, const EntityKeep& keep = {});
  Result<EvaluationResult> evalFrequency(const ctx::Context& c, const PatternRule& rule, Time window_end,
                                         bool record, const EntityKeep& keep);
  Result<EvaluationResult> evalAnomaly(const ctx::Context& c, const PatternRule& rule, bool record,
                                       const EntityKeep& keep);
  Result<EvaluationResult> evalAssociation(const ctx::Context& c, const PatternRule& rule, bool record,
                                           const EntityKeep& keep);
  Result<EvaluationResult> evalGeoAnomaly(const ctx::Context& c, const PatternRule& rule, EvaluationResult res,
                                          const EntityKeep& keep);
  Result<EvaluationResult> evalGraphAnomaly(const ctx::Context& c, const PatternRule& rule, EvaluationResult res,
                                            const EntityKeep& keep);
  Result<EvaluationResult> evalThresholdScan(const ctx::Context& c, const PatternRule& rule, EvaluationResult res,
                                             const EntityKeep& keep);
  // Association, and anomaly over timeline events, over every entity: the
  // unrecorded result, kept while timeline_events keeps its stored version.
  struct timelineResult;
  Result<std::shared_ptr<const timelineResult>> evalOverTimeline(const ctx::Context& c, const PatternRule& rule);
  // Records a match when asked; the hit ID goes into the result.
  Result<EvaluationResult> finish(const ctx::Context& c, const PatternRule& rule, EvaluationResult res, bool record);

  db::Database db_;
  std::shared_ptr<timeline::TimelineService> timeline_;
  std::shared_ptr<EventPublisher> events_;
  std::shared_ptr<graph::GraphStore> graph_;

  util::KeyedLocks<uint64_t> ruleLocks_;

  std::mutex timelineMu_;
  std::map<uint64_t, std::shared_ptr<const timelineResult>> timelineResults_;

  std::mutex retiredMu_;
  std::function<void(uint64_t)> retired_;
  std::function<void(uint64_t, const std::string&)> activated_;
};

// A rule's result over timeline events, what it was made from and its
// evidence encoded when it matched.
struct patternService::timelineResult {
  std::string PatternType, Target, Config;
  int64_t Version = 0;
  EvaluationResult Result;
  vantri::Result<std::string> Evidence = std::string();
};

}  // namespace vantri::brennic::pattern
