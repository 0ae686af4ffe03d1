// The evaluators: frequency over timeline events, anomaly over fused
// entities, timeline events, map features or the graph, and association of
// event types per entity.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/db/crud.h"
#include "platform/text/number.h"
#include "platform/text/text.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/pattern/internal.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri::brennic::pattern {

namespace {

constexpr int64_t kFrequencyLimit = 1000;

// Association, and anomaly over timeline events.
bool overTimeline(const PatternRule& rule) {
  // An anomaly over another target is left out: it reads fused entities, map features or the
  // graph, whose changes the version of timeline_events says nothing about.
  return rule.PatternType == kAssociation || (rule.PatternType == kAnomaly && rule.Target == kTargetTimeline);
}

EvaluationResult startResult(const PatternRule& rule) {
  return EvaluationResult{
      .RuleID = rule.ID, .RuleName = rule.Name, .PatternType = rule.PatternType, .Target = rule.Target};
}

std::vector<std::string> firstOf(const std::vector<std::string>& all, size_t n) {
  return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size()))};
}

// An empty function keeps every entity; the test for it comes first because calling an empty
// std::function throws.
bool kept(const EntityKeep& keep, const std::string& entity_id) { return !keep || keep(entity_id); }

}  // namespace

// A JSON number, or a text that reads whole as a float.
std::optional<double> numericValue(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (json::IsExactNumber(v)) return text::ParseFloat(json::ExactNumberText(v));
  if (v.is_string()) return text::ParseFloat(v.get_ref<const std::string&>());
  return std::nullopt;
}

// The rule's threshold is the right-hand side: value 5 with "gte" and threshold 5 holds, with "gt"
// it does not. "eq" compares the doubles exactly. An operator outside the five matches nothing and
// raises no error here.
bool compareValue(double value, std::string_view op, double threshold) {
  if (std::isnan(value)) return false;
  if (op == "gt") return value > threshold;
  if (op == "lt") return value < threshold;
  if (op == "gte") return value >= threshold;
  if (op == "lte") return value <= threshold;
  if (op == "eq") return value == threshold;
  return false;
}

// ---- entry points

Result<EvaluationResult> patternService::EvaluateRule(const ctx::Context& c, uint64_t id,
                                                      std::optional<Time> window_end, const EntityKeep& keep) {
  // Only a frequency rule uses the window's end; the other evaluators are not passed it.
  return evaluate(c, id, window_end.value_or(text::Now()), true, keep);
}

// As EvaluateRule, without a copy of a kept result.
Status patternService::RecordRule(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto rule, loadRule(c, id));
  if (!rule.Enabled) return {};
  if (!overTimeline(rule)) {
    VT_CHECK(runEvaluation(c, rule, text::Now(), true));
    return {};
  }
  // The kept result is shared and used in place. Evidence is encoded only for a match, so Matched
  // has to be tested before Evidence is looked at.
  VT_TRY(auto kept, evalOverTimeline(c, rule));
  if (!kept->Result.Matched) return {};
  VT_CHECK(kept->Evidence);
  VT_CHECK(recordEncoded(c, rule, kept->Result.TargetEntityID, kept->Result.Count, *kept->Evidence));
  return {};
}

Result<EvaluationResult> patternService::TestRule(const ctx::Context& c, uint64_t id, const EntityKeep& keep) {
  return evaluate(c, id, text::Now(), false, keep);
}

// A disabled rule succeeds with a message instead of failing, so EvaluateAll counts it as a miss
// if it is switched off between the listing and this load.
Result<EvaluationResult> patternService::evaluate(const ctx::Context& c, uint64_t id, Time window_end, bool record,
                                                  const EntityKeep& keep) {
  VT_TRY(auto rule, loadRule(c, id));
  if (!rule.Enabled) {
    EvaluationResult res = startResult(rule);
    res.Message = kDisabledMessage;
    return res;
  }
  return runEvaluation(c, rule, window_end, record, keep);
}

Result<BatchResult> patternService::EvaluateAll(const ctx::Context& c, const EntityKeep& keep) {
  VT_TRY(auto rules, db::Find<PatternRule>(c, db_, "enabled = ?", {true}, {.order_by = "id ASC"}));
  BatchResult out{.Total = static_cast<int64_t>(rules.size())};
  // An evaluation that fails is counted and the loop goes on, so Total = Hit + Miss + Errors: with
  // 5 rules, 1 failing and 2 matching, these are 2, 2 and 1. A match whose hit cannot be recorded
  // counts under Errors.
  for (const auto& rule : rules) {
    auto res = EvaluateRule(c, rule.ID, std::nullopt, keep);
    if (!res) {
      ++out.Errors;
    } else if (res->Matched) {
      ++out.Hit;
    } else {
      ++out.Miss;
    }
  }
  return out;
}

// Sends a rule to its evaluator. With an entity filter the timeline rules pass by the kept results
// and are evaluated afresh further down, because a kept result counts entities that this caller's
// filter may drop.
Result<EvaluationResult> patternService::runEvaluation(const ctx::Context& c, const PatternRule& rule,
                                                       Time window_end, bool record, const EntityKeep& keep) {
  if (rule.PatternType == kFrequency) return evalFrequency(c, rule, window_end, record, keep);
  // A result kept is one over every entity.
  if (overTimeline(rule) && !keep) {
    VT_TRY(auto kept, evalOverTimeline(c, rule));
    // A copy, since the kept result is shared and const. The name is set from the current rule:
    // renaming a rule does not invalidate its kept result, so the name held there may be old.
    EvaluationResult res = kept->Result;
    res.RuleName = rule.Name;
    if (!res.Matched || !record) return res;
    VT_CHECK(kept->Evidence);
    VT_TRY(res.HitID, recordEncoded(c, rule, res.TargetEntityID, res.Count, *kept->Evidence));
    return res;
  }
  if (rule.PatternType == kAnomaly) return evalAnomaly(c, rule, record, keep);
  if (rule.PatternType == kAssociation) return evalAssociation(c, rule, record, keep);
  return Fail(validationErr("不支持的 pattern_type " + text::Quote(rule.PatternType)));
}

// These rules read only timeline_events and their own config, whatever the
// time: while the table's version stands, so does the result. The version
// is read first, so a result kept is at least as new as its version.
Result<std::shared_ptr<const patternService::timelineResult>> patternService::evalOverTimeline(
    const ctx::Context& c, const PatternRule& rule) {
  const std::string config = rule.Config.String();
  // A version that cannot be read or is absent does not fail the evaluation: keep is then false,
  // and the result is computed for this call, neither looked up nor stored.
  auto version = timeline::EventsVersion(c, db_);
  const bool keep = version && *version;
  if (keep) {
    std::lock_guard lock(timelineMu_);
    // The rule's ID alone is not enough, as config, type and target may change under the same ID;
    // they must match too, along with the version.
    auto it = timelineResults_.find(rule.ID);
    if (it != timelineResults_.end() && it->second->Version == **version && it->second->Config == config &&
        it->second->PatternType == rule.PatternType && it->second->Target == rule.Target)
      return it->second;
  }
  // Evaluated outside the lock, so a slow query does not hold up the other rules; two callers may
  // then compute the same rule, and the later one replaces the entry. The record argument is
  // false: hits belong to each caller, not to the kept result.
  VT_TRY(auto res,
         rule.PatternType == kAssociation ? evalAssociation(c, rule, false, {}) : evalAnomaly(c, rule, false, {}));
  auto made = std::make_shared<timelineResult>(timelineResult{.PatternType = rule.PatternType,
                                                              .Target = rule.Target,
                                                              .Config = config,
                                                              .Version = keep ? **version : 0,
                                                              .Result = std::move(res)});
  if (made->Result.Matched) made->Evidence = evidenceText(made->Result.Evidence);
  if (keep) {
    std::lock_guard lock(timelineMu_);
    // Results of another version are never used again; those of rules
    // deleted elsewhere go with them.
    std::erase_if(timelineResults_, [&](const auto& kept) { return kept.second->Version != made->Version; });
    timelineResults_[rule.ID] = made;
  }
  return made;
}

size_t patternService::KeptResults() {
  std::lock_guard lock(timelineMu_);
  return timelineResults_.size();
}

// Last step of the evaluators: a match is recorded if the caller asked for it, and HitID is set
// only then. When recording fails, the caller gets that error and not the match.
Result<EvaluationResult> patternService::finish(const ctx::Context& c, const PatternRule& rule, EvaluationResult res,
                                                bool record) {
  if (!res.Matched || !record) return res;
  VT_TRY(res.HitID, recordHit(c, rule, res.TargetEntityID, res.Count, res.Evidence));
  return res;
}

// ---- frequency

Result<EvaluationResult> patternService::evalFrequency(const ctx::Context& c, const PatternRule& rule,
                                                       Time window_end, bool record, const EntityKeep& keep) {
  VT_TRY(auto cfg, DecodeFrequencyConfig(rule.Config.String()));
  EvaluationResult res = startResult(rule);
  const Time window_start = window_end - std::chrono::hours(24) * cfg.WindowDays;
  if (!timeline_) return Fail(NewError("timeline service missing"));
  VT_TRY(auto events,
         timeline_->QueryByTimeRange(c, window_start, window_end, cfg.EventType, cfg.EntityID, kFrequencyLimit, keep));
  res.Count = static_cast<int64_t>(events.size());
  // With MinCount 5, four events give Count 4 and no match; a fifth makes it match.
  if (res.Count < cfg.MinCount) return res;
  Json ids = Json::array();
  for (const auto& e : events) ids.push_back(e.ID);
  res.Matched = true;
  res.TargetEntityID = cfg.EntityID;
  res.Evidence = Json{{"event_ids", std::move(ids)},
                      {"event_type", cfg.EventType},
                      {"window_start", text::FormatRFC3339(window_start)},
                      {"window_end", text::FormatRFC3339(window_end)},
                      {"min_count", cfg.MinCount}};
  return finish(c, rule, std::move(res), record);
}

// ---- anomaly

Result<EvaluationResult> patternService::evalAnomaly(const ctx::Context& c, const PatternRule& rule, bool record,
                                                     const EntityKeep& keep) {
  EvaluationResult res = startResult(rule);
  // The evaluators per target only fill in the result; recording happens once, after them. The
  // lambda takes a single branch, so res is moved from at most once.
  Result<EvaluationResult> out = [&]() -> Result<EvaluationResult> {
    if (rule.Target == kTargetGeo) return evalGeoAnomaly(c, rule, std::move(res), keep);
    if (rule.Target == kTargetGraph) return evalGraphAnomaly(c, rule, std::move(res), keep);
    if (rule.Target == kTargetEntity || rule.Target == kTargetTimeline)
      return evalThresholdScan(c, rule, std::move(res), keep);
    return Fail(ierr::New(ErrPatternTargetUnsupported, "anomaly 规则暂不支持 target=" + rule.Target));
  }();
  if (!out) return out;
  return finish(c, rule, std::move(*out), record);
}

Result<EvaluationResult> patternService::evalGeoAnomaly(const ctx::Context& c, const PatternRule& rule,
                                                        EvaluationResult res, const EntityKeep& keep) {
  VT_TRY(auto cfg, DecodeGeoAnomalyConfig(rule.Config.String()));
  const Time from = text::Now() - std::chrono::minutes(cfg.WindowMinutes);
  std::string sql = "SELECT id, entity_id FROM geo_features WHERE created_at >= ?";
  db::Args args{from};
  if (!cfg.Region.empty()) {
    sql += " AND region = ?";
    args.emplace_back(cfg.Region);
  }
  sql += " ORDER BY id ASC";
  VT_TRY(auto all, db_.Query(c, sql, args));
  // Pointers into all, which therefore has to outlive rows and stay unchanged. The filter runs
  // before the count, so dropped entities do not help to reach MaxCount.
  std::vector<const db::Row*> rows;
  for (const auto& row : all)
    if (kept(keep, std::string(row.Text(1)))) rows.push_back(&row);
  res.Count = static_cast<int64_t>(rows.size());
  // Reaching the limit is already a match: MaxCount 10 needs 10 features, not 11.
  if (res.Count < cfg.MaxCount) return res;
  Json ids = Json::array();
  // The evidence lists at most the 50 lowest ids, while count gives the full number: 80 rows give
  // 50 ids and count 80.
  for (size_t i = 0; i < rows.size() && i < 50; ++i) {
    VT_TRY(int64_t id, db::ToInt((*rows[i])[0]));
    ids.push_back(static_cast<uint64_t>(id));
  }
  res.Matched = true;
  if (!rows[0]->IsNull(1)) res.TargetEntityID = std::string(rows[0]->Text(1));
  res.Evidence = Json{{"window_minutes", cfg.WindowMinutes},
                      {"region", cfg.Region},
                      {"max_count", cfg.MaxCount},
                      {"count", res.Count},
                      {"feature_ids", std::move(ids)}};
  return res;
}

Result<EvaluationResult> patternService::evalGraphAnomaly(const ctx::Context& c, const PatternRule& rule,
                                                          EvaluationResult res, const EntityKeep& keep) {
  VT_TRY(auto cfg, DecodeGraphAnomalyConfig(rule.Config.String()));
  if (!graph_) return Fail(ErrPatternGraphStoreMissing);
  VT_TRY(auto nodes, graph_->ListNodes(c));
  VT_TRY(auto edges, graph_->ListEdges(c));
  // The nodes kept, and the edges between two of them.
  std::set<std::string> dropped;
  std::erase_if(nodes, [&](const graph::GraphNode& n) {
    if (kept(keep, n.ID)) return false;
    dropped.insert(n.ID);
    return true;
  });
  std::map<std::string, int64_t> degree;
  for (const auto& e : edges) {
    if (dropped.contains(e.SourceID) || dropped.contains(e.TargetID)) continue;
    // An edge counts for both its ends, whatever its direction, and a self-loop adds 2 to its
    // node.
    ++degree[e.SourceID];
    ++degree[e.TargetID];
  }
  auto degreeOf = [&](const std::string& id) {
    auto it = degree.find(id);
    return it == degree.end() ? int64_t{0} : it->second;
  };
  if (cfg.Metric == "degree_burst") {
    std::vector<std::pair<std::string, int64_t>> sorted;
    sorted.reserve(nodes.size());
    for (const auto& n : nodes) sorted.emplace_back(n.ID, degreeOf(n.ID));
    // Highest degree first, and equal degrees by id, so the target and the top list do not depend
    // on the order in which the graph lists its nodes.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    int64_t burst = 0;
    // Degrees 7, 4, 4 and 1 with threshold 4 give a burst of 3. The top list below is not cut at
    // the threshold, so the node with degree 1 is in it too.
    for (const auto& [id, d] : sorted) burst += d >= cfg.Threshold ? 1 : 0;
    if (burst == 0) return res;
    Json top = Json::array();
    for (size_t i = 0; i < sorted.size() && i < 5; ++i)
      top.push_back(Json{{"node_id", sorted[i].first}, {"degree", sorted[i].second}});
    res.Matched = true;
    res.Count = burst;
    res.TargetEntityID = sorted[0].first;
    res.Evidence = Json{{"metric", cfg.Metric},    {"threshold", cfg.Threshold},
                        {"node", sorted[0].first}, {"degree", sorted[0].second},
                        {"burst_count", burst},    {"top", std::move(top)}};
    return res;
  }
  if (cfg.Metric == "orphan_burst") {
    std::vector<std::string> orphans;
    for (const auto& n : nodes)
      if (degreeOf(n.ID) == 0) orphans.push_back(n.ID);
    std::sort(orphans.begin(), orphans.end());
    res.Count = static_cast<int64_t>(orphans.size());
    // The threshold is a number of orphans here, not a degree: with threshold 3, two orphans give
    // Count 2 and no match. The empty check on the target covers a threshold of 0 or less, which
    // even an empty list reaches.
    if (res.Count < cfg.Threshold) return res;
    res.Matched = true;
    res.TargetEntityID = orphans.empty() ? "" : orphans[0];
    res.Evidence = Json{{"metric", cfg.Metric},
                        {"threshold", cfg.Threshold},
                        {"orphan_count", res.Count},
                        {"orphans", firstOf(orphans, 50)}};
    return res;
  }
  return Fail(ierr::New(ErrPatternTargetUnsupported, "anomaly(graph) 不支持的 metric " + text::Quote(cfg.Metric) +
                                                         "（合法值：degree_burst/orphan_burst）"));
}

Result<EvaluationResult> patternService::evalThresholdScan(const ctx::Context& c, const PatternRule& rule,
                                                           EvaluationResult res, const EntityKeep& keep) {
  VT_TRY(auto cfg, DecodeAnomalyConfig(rule.Config.String()));
  // Rows of (id for the target, properties), in ID order.
  std::string sql;
  db::Args args;
  if (rule.Target == kTargetEntity) {
    // Both queries give the same three columns, with NULL as the second id of a timeline event, so
    // one loop reads either. Field and threshold are tested in that loop, on the parsed
    // properties.
    sql = "SELECT resolved_entity_id, external_id, properties FROM fused_entities WHERE 1 = 1";
    if (!cfg.EntityType.empty()) {
      sql += " AND entity_type = ?";
      args.emplace_back(cfg.EntityType);
    }
    if (!cfg.EntityID.empty()) {
      sql += " AND (external_id = ? OR resolved_entity_id = ?)";
      args.emplace_back(cfg.EntityID);
      args.emplace_back(cfg.EntityID);
    }
  } else {
    sql = "SELECT entity_id, NULL, properties FROM timeline_events WHERE 1 = 1";
    if (!cfg.EntityID.empty()) {
      sql += " AND entity_id = ?";
      args.emplace_back(cfg.EntityID);
    }
  }
  sql += " ORDER BY id ASC";
  VT_TRY(auto rows, db_.Query(c, sql, args));
  int64_t matched = 0;
  std::string first_target;
  double first_value = 0;
  for (const auto& row : rows) {
    // A fused entity is kept when each of its ids is.
    if (keep && (!keep(std::string(row.Text(0))) || (!row.IsNull(1) && !keep(std::string(row.Text(1)))))) continue;
    // Rows whose properties are not a JSON object or lack the field are passed over; a single bad
    // row does not fail the scan.
    auto props = json::Parse(row.Text(2));
    if (!props || !props->is_object()) continue;
    auto it = props->find(cfg.Field);
    if (it == props->end()) continue;
    auto value = numericValue(*it);
    if (!value || !compareValue(*value, cfg.Operator, cfg.Threshold)) continue;
    ++matched;
    // Target and value come from the first matching row, in id order, that has an id; the resolved
    // id is preferred, and the external one is used when it is empty. Matches after that only
    // raise the count.
    if (first_target.empty()) {
      first_value = *value;
      first_target = std::string(row.Text(0).empty() ? row.Text(1) : row.Text(0));
    }
  }
  res.Count = matched;
  if (matched == 0) return res;
  res.Matched = true;
  res.TargetEntityID = first_target;
  res.Evidence = Json{{"field", cfg.Field},
                      {"operator", cfg.Operator},
                      {"threshold", cfg.Threshold},
                      {"matched", matched},
                      {"value", first_value}};
  return res;
}

// ---- association

Result<EvaluationResult> patternService::evalAssociation(const ctx::Context& c, const PatternRule& rule,
                                                         bool record, const EntityKeep& keep) {
  VT_TRY(auto cfg, DecodeAssociationConfig(rule.Config.String()));
  EvaluationResult res = startResult(rule);
  // A MinSupport of 0 or less means 1: one event of each type is enough.
  const int64_t support = cfg.MinSupport <= 0 ? 1 : cfg.MinSupport;
  // One query over every entity: per listed type the entities with enough
  // events of it (a range of the (event_type, entity_id) index, grouped in
  // its order), intersected; only the matching entities come back.
  std::string sql = "SELECT DISTINCT entity_id FROM timeline_events WHERE entity_id IS NOT NULL AND entity_id <> ''";
  db::Args args;
  // With items A and B and support 2, an entity with 3 events of A and 2 of B is in both sets and
  // matches; one with 5 of A and 1 of B does not. Without items every entity that has an event
  // matches.
  if (!cfg.Items.empty()) {
    sql.clear();
    for (const auto& item : cfg.Items) {
      if (!sql.empty()) sql += " INTERSECT ";
      sql += "SELECT entity_id FROM timeline_events WHERE event_type = ? AND entity_id IS NOT NULL AND entity_id <> '' "
             "GROUP BY entity_id HAVING COUNT(*) >= ?";
      args.emplace_back(item);
      args.emplace_back(support);
    }
  }
  VT_TRY(auto rows, db_.Query(c, sql, args));
  std::vector<std::string> matched;
  matched.reserve(rows.size());
  for (const auto& row : rows)
    if (kept(keep, std::string(row.Text(0)))) matched.emplace_back(row.Text(0));
  std::sort(matched.begin(), matched.end());  // byte order, whatever the collation
  res.Count = static_cast<int64_t>(matched.size());
  if (matched.empty()) return finish(c, rule, std::move(res), record);
  res.Matched = true;
  res.TargetEntityID = matched[0];
  // Unlike the lists for map features and orphans, matched_entities is not cut short: every
  // matching id is in the evidence, the first one also being the target.
  res.Evidence = Json{{"items", cfg.Items}, {"min_support", support}, {"matched_entities", matched}};
  return finish(c, rule, std::move(res), record);
}

}  // namespace vantri::brennic::pattern
