// Rules: checks, the operations on them, their lifecycle and the built-in
// rules.
#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/brennic/pattern/internal.h"

namespace vantri::brennic::pattern {

namespace {

Error invalidTransition(std::string detail) { return ierr::New(ErrPatternRuleInvalidTransition, std::move(detail)); }

// with_choices adds the list of legal values: create and the config check pass true, update passes
// false. The tests compare these messages word for word.
Error unsupportedPatternType(std::string_view t, bool with_choices) {
  return validationErr("不支持的 pattern_type " + text::Quote(t) +
                       (with_choices ? "（合法值：frequency/anomaly/association）" : ""));
}
Error unsupportedTarget(std::string_view t, bool with_choices) {
  return validationErr("不支持的 target " + text::Quote(t) + (with_choices ? "（合法值：entity/timeline/geo/graph）" : ""));
}
Error unsupportedSeverity(std::string_view s) {
  return validationErr("不支持的 severity " + text::Quote(s) + "（合法值：低/中/高）");
}
// Used by the name check and again when the write hits the unique key, so a caller gets the same
// error whichever of the two catches the clash.
Error duplicateName(std::string_view name) {
  return ierr::New(ierr::ErrDuplicateEntry, "规则名 " + text::Quote(name) + " 已存在");
}
// The prefix brings its own trailing space: "frequency config " gives "frequency config 解析失败："
// followed by the decoder's text.
Error decodeFailure(std::string_view prefix, const Error& err) {
  return validationErr(std::string(prefix) + "解析失败：" + ErrorText(err));
}

// One built-in rule as written in the table below. An empty Schedule means no timed job; the
// scheduler then evaluates the rule on graph events.
struct presetRule {
  const char* Name;
  const char* Description;
  const char* PatternType;
  Json Config;
  const char* Target;
  const char* Severity;
  const char* Category;
  const char* Schedule;
};

// Built on the first call and shared from then on. The table order is the insertion order, so it
// also decides the order of the ids. Each entry needs its own combination of Category, PatternType
// and Target: seeding counts rows by those three, so a second entry with the same three would be
// skipped as already present.
const std::vector<presetRule>& presetRules() {
  static const std::vector<presetRule> rules = {
      {"反欺诈-短时高频交易", "同一融合实体在近 1 日窗口内交易（transaction）事件 ≥5 笔，疑似短时高频交易", "frequency",
       Json{{"window_days", 1}, {"min_count", 5}, {"event_type", "transaction"}}, "timeline", "高", "fraud",
       "0 */30 * * * *"},
      {"反欺诈-大额异常转账", "融合实体金额属性（amount）超过 3σ 统计基线（阈值 500000），疑似大额异常转账", "anomaly",
       Json{{"field", "amount"}, {"operator", "gt"}, {"threshold", 500000}}, "entity", "高", "fraud",
       "0 */15 * * * *"},
      {"反欺诈-资金快进快出",
       "同一实体在短时间窗口内同时发生转入（transfer_in）与转出（transfer_out）事件，疑似资金快进快出", "association",
       Json{{"items", {"transfer_in", "transfer_out"}}, {"min_support", 1}}, "timeline", "中", "fraud", ""},
      {"企业关联-同一电话号码关联多企业",
       "同一实体发生注册（registration）与联系方式绑定（phone_bind）组合事件 ≥2 次，疑似同一电话号关联多企业",
       "association", Json{{"items", {"registration", "phone_bind"}}, {"min_support", 2}}, "timeline", "中",
       "enterprise", ""},
      {"公共安全-同一地点短时多事件", "同一地点（timeline 实体）近 1 日窗口内 incident 事件 ≥3 起，疑似地点短时异常聚集",
       "frequency", Json{{"window_days", 1}, {"min_count", 3}, {"event_type", "incident"}}, "timeline", "高",
       "public_safety", "0 */30 * * * *"},
      {"公共安全-异常聚集", "同一实体同时发生集会（meeting）与聚集（gathering）事件 ≥2 次，疑似异常聚集", "association",
       Json{{"items", {"meeting", "gathering"}}, {"min_support", 2}}, "timeline", "中", "public_safety", ""},
  };
  return rules;
}

}  // namespace

// ---- constructors

std::shared_ptr<PatternService> NewPatternService(db::Database db, std::shared_ptr<timeline::TimelineService> timeline) {
  // Without a bus or a graph store the service is still built; both are passed as null.
  return std::make_shared<patternService>(std::move(db), std::move(timeline), nullptr, nullptr);
}

std::shared_ptr<PatternService> NewPatternServiceWithBus(db::Database db,
                                                         std::shared_ptr<timeline::TimelineService> timeline,
                                                         std::shared_ptr<EventPublisher> events) {
  return std::make_shared<patternService>(std::move(db), std::move(timeline), std::move(events), nullptr);
}

std::shared_ptr<PatternService> NewPatternServiceWithGraph(db::Database db,
                                                           std::shared_ptr<timeline::TimelineService> timeline,
                                                           std::shared_ptr<EventPublisher> events,
                                                           std::shared_ptr<graph::GraphStore> graph) {
  return std::make_shared<patternService>(std::move(db), std::move(timeline), std::move(events), std::move(graph));
}

// ---- checks

Status validateRuleConfig(std::string_view pattern_type, std::string_view target, std::string_view config) {
  // Checks pattern type, target and config as one unit, because the target decides which config
  // shape is decoded. A config that is the JSON text null counts as missing. The first fault is
  // returned and the rest stay unchecked.
  if (config.empty() || config == "null") return Fail(validationErr("规则 config 不能为空"));
  if (pattern_type == kFrequency) {
    // The target is refused before the config is decoded, so a frequency rule on geo reports the
    // target even when its config is incomplete too.
    if (target != kTargetTimeline && target != kTargetEntity)
      return Fail(validationErr("frequency 规则仅支持 target=timeline/entity"));
    auto cfg = DecodeFrequencyConfig(config);
    if (!cfg) return Fail(decodeFailure("frequency config ", cfg.error()));
    // A field left out fails here as well: the config {} is refused for window_days, the first of
    // the three.
    if (cfg->WindowDays <= 0) return Fail(validationErr("frequency config.window_days 必须大于 0"));
    if (cfg->MinCount <= 0) return Fail(validationErr("frequency config.min_count 必须大于 0"));
    // Trimmed for this check alone; the config text itself is not changed.
    if (text::TrimUnicodeSpace(cfg->EventType).empty())
      return Fail(validationErr("frequency config.event_type 不能为空"));
    return {};
  }
  if (pattern_type == kAssociation) {
    if (target != kTargetEntity && target != kTargetTimeline)
      return Fail(validationErr("association 规则仅支持 target=entity/timeline"));
    auto cfg = DecodeAssociationConfig(config);
    if (!cfg) return Fail(decodeFailure("association config ", cfg.error()));
    if (cfg->Items.empty()) return Fail(validationErr("association config.items 不能为空"));
    return {};
  }
  if (pattern_type == kAnomaly) {
    // An anomaly rule has three config shapes: geo counts within a window of minutes, graph
    // compares a metric with a threshold, and entity and timeline share the field, operator and
    // threshold form.
    if (target == kTargetGeo) {
      auto cfg = DecodeGeoAnomalyConfig(config);
      if (!cfg) return Fail(decodeFailure("anomaly(geo) config ", cfg.error()));
      if (cfg->WindowMinutes <= 0) return Fail(validationErr("anomaly(geo) config.window_minutes 必须大于 0"));
      if (cfg->MaxCount <= 0) return Fail(validationErr("anomaly(geo) config.max_count 必须大于 0"));
      return {};
    }
    if (target == kTargetGraph) {
      auto cfg = DecodeGraphAnomalyConfig(config);
      if (!cfg) return Fail(decodeFailure("anomaly(graph) config ", cfg.error()));
      // Compared exactly, so another spelling or case of the two metric names is refused.
      if (cfg->Metric != "degree_burst" && cfg->Metric != "orphan_burst")
        return Fail(validationErr("anomaly(graph) config.metric 非法（degree_burst/orphan_burst），got " +
                                  text::Quote(cfg->Metric)));
      if (cfg->Threshold <= 0) return Fail(validationErr("anomaly(graph) config.threshold 必须大于 0"));
      return {};
    }
    if (target == kTargetEntity || target == kTargetTimeline) {
      auto cfg = DecodeAnomalyConfig(config);
      if (!cfg) return Fail(decodeFailure("anomaly config ", cfg.error()));
      if (text::TrimUnicodeSpace(cfg->Field).empty()) return Fail(validationErr("anomaly config.field 不能为空"));
      if (!ValidOperator(cfg->Operator))
        return Fail(validationErr("anomaly config.operator 非法（gt/lt/gte/lte/eq），got " + text::Quote(cfg->Operator)));
      return {};
    }
    return Fail(validationErr("anomaly 规则不支持的 target " + text::Quote(target) + "（合法值：entity/timeline/geo/graph）"));
  }
  // Reached by a type that is none of the three. Create and update test a requested type earlier,
  // so this also covers a type already stored.
  return Fail(unsupportedPatternType(pattern_type, true));
}

bool isDuplicateNameError(const Error& err) { return err && repository::IsDuplicateKey(err); }

// ---- operations

Result<std::optional<PatternRule>> patternService::getRule(const ctx::Context& c, uint64_t id) {
  // A missing row is an empty optional and not an error, so that callers can tell "no such rule"
  // from a failed query.
  return db::First<PatternRule>(c, db_, "id = ?", {id});
}

Result<PatternRule> patternService::loadRule(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto rule, getRule(c, id));
  // Turns the empty optional into the not-found error, which is what most operations here want
  // from a missing id.
  if (!rule) return Fail(notFoundRuleErr(id));
  return std::move(*rule);
}

Result<PatternRule> patternService::GetRule(const ctx::Context& c, uint64_t id) { return loadRule(c, id); }

Result<std::vector<PatternRule>> patternService::ListRules(const ctx::Context& c) {
  // Ordered by id, so the result follows creation and a position in the list is stable between
  // calls.
  return db::Find<PatternRule>(c, db_, "", {}, {.order_by = "id ASC"});
}

Status patternService::checkNameUnique(const ctx::Context& c, const std::string& name, uint64_t exclude) {
  // exclude is the rule being edited, so a rule may be saved under the name it already has; 0
  // excludes nothing and is what a create passes. This gives an early answer, while the unique key
  // settles two writers that both pass it.
  VT_TRY(int64_t n, exclude != 0 ? db::Count<PatternRule>(c, db_, "name = ? AND id <> ?", {name, exclude})
                                 : db::Count<PatternRule>(c, db_, "name = ?", {name}));
  if (n > 0) return Fail(duplicateName(name));
  return {};
}

Result<uint64_t> patternService::CreateRule(const ctx::Context& c, const CreateRuleRequest& req) {
  // Trimmed before the checks and stored trimmed, so " taken " clashes with "taken" and a name of
  // blanks counts as empty.
  const std::string name(text::TrimUnicodeSpace(req.Name));
  if (name.empty()) return Fail(validationErr("规则 name 不能为空"));
  if (!ValidPatternType(req.PatternType)) return Fail(unsupportedPatternType(req.PatternType, true));
  if (!ValidTarget(req.Target)) return Fail(unsupportedTarget(req.Target, true));
  std::string severity(text::TrimUnicodeSpace(req.Severity));
  // Applies to a severity that is absent or blank; another unknown value is refused below, not
  // replaced.
  if (severity.empty()) severity = kDefaultSeverity;
  if (!ValidSeverity(severity)) return Fail(unsupportedSeverity(severity));
  // Encoded once, so the text that passes the check is exactly the text that is stored.
  const std::string config = EncodeConfig(req.Config);
  VT_CHECK(validateRuleConfig(req.PatternType, req.Target, config));
  VT_CHECK(checkNameUnique(c, name, 0));
  // The request sets neither status, category nor schedule; these keep their defaults, which read
  // back as draft, general and empty. A request that does not mention enabled gives an enabled
  // rule.
  PatternRule rule{.Name = name,
                   .Description = req.Description,
                   .PatternType = req.PatternType,
                   .Config = JSON(config),
                   .Target = req.Target,
                   .Severity = severity,
                   .Enabled = req.Enabled.value_or(true),
                   .CreatedBy = req.CreatedBy};
  if (auto st = db::Insert(c, db_, rule); !st) {
    // A create that lost the race for the name.
    if (isDuplicateNameError(st.error())) return Fail(duplicateName(name));
    return Fail(st.error());
  }
  // The insert fills in the id of the new row.
  return rule.ID;
}

Status patternService::UpdateRule(const ctx::Context& c, uint64_t id, const UpdateRuleRequest& req) {
  // read stays as loaded and the edits go to the copy; the difference between the two decides
  // which columns are written.
  VT_TRY(const auto read, loadRule(c, id));
  PatternRule rule = read;
  // An absent field leaves the stored value alone, while a name that is present but blank is
  // refused.
  if (req.Name) {
    std::string name(text::TrimUnicodeSpace(*req.Name));
    if (name.empty()) return Fail(validationErr("规则 name 不能为空"));
    VT_CHECK(checkNameUnique(c, name, id));
    rule.Name = std::move(name);
  }
  if (req.Description) rule.Description = *req.Description;
  if (req.PatternType) {
    if (!ValidPatternType(*req.PatternType)) return Fail(unsupportedPatternType(*req.PatternType, false));
    rule.PatternType = *req.PatternType;
  }
  if (req.Target) {
    if (!ValidTarget(*req.Target)) return Fail(unsupportedTarget(*req.Target, false));
    rule.Target = *req.Target;
  }
  if (req.Severity) {
    // Taken as given: unlike a create, an update neither trims the severity nor turns an empty one
    // into the default.
    if (!ValidSeverity(*req.Severity)) return Fail(unsupportedSeverity(*req.Severity));
    rule.Severity = *req.Severity;
  }
  if (req.Config) rule.Config = JSON(EncodeConfig(*req.Config));
  if (req.Enabled) rule.Enabled = *req.Enabled;
  // The merged rule is checked, not the request. Changing only pattern_type from frequency to
  // anomaly fails, because the stored config has no field; type and config have to be changed in
  // one request.
  VT_CHECK(validateRuleConfig(rule.PatternType, rule.Target, rule.Config.String()));
  // The fields the request changes only: another edit of other fields, or
  // a status move made meanwhile (which also sets `enabled`), stays.
  auto n = db::UpdateChanged(c, db_, read, rule);
  if (!n) {
    if (isDuplicateNameError(n.error())) return Fail(duplicateName(rule.Name));
    return Fail(n.error());
  }
  // The rule was found above, so no row written is reported as a rule deleted in between.
  if (*n == 0) return Fail(notFoundRuleErr(id));
  return {};
}

Status patternService::DeleteRule(const ctx::Context& c, uint64_t id) {
  // Makes deleting a missing rule an error; a second delete of the same id reports not found.
  VT_CHECK(loadRule(c, id));
  VT_CHECK(db::Delete<PatternRule>(c, db_, "id = ?", {id}));
  {
    // The results kept for this rule go after the row is gone. The lock is confined to this block,
    // so it is free again before the watcher runs.
    std::lock_guard lock(timelineMu_);
    timelineResults_.erase(id);
  }
  // Reported whatever the status was, so a watcher may hear of a rule it holds nothing for.
  retired(id);
  return {};
}

Status patternService::EnableDisable(const ctx::Context& c, uint64_t id, bool enabled) {
  VT_CHECK(loadRule(c, id));
  // Leaves the status as it is. The flag and the status are separate columns, and a later move to
  // active or disabled sets the flag again.
  VT_CHECK(db_.Exec(c, "UPDATE pattern_rules SET enabled = ?, updated_at = ? WHERE id = ?", {enabled, text::Now(), id}));
  return {};
}

Status patternService::TransitionRule(const ctx::Context& c, uint64_t id, const std::string& from,
                                      const std::string& to) {
  VT_TRY(auto rule, loadRule(c, id));
  // Used for the check before the write and for a move lost during it, with the status found at
  // that point.
  auto mismatch = [&](const std::string& stored) {
    return invalidTransition("规则 " + std::to_string(id) + " 当前状态为 " + stored + "，与请求来源状态 " + from +
                             " 不一致（请刷新后重试）");
  };
  // from is what the caller believes the status to be. A stale view is reported as a mismatch
  // before the table is consulted, so the caller learns to refresh and not that the move is
  // illegal.
  if (rule.Status != from) return Fail(mismatch(rule.Status));
  const auto& allowed = RuleTransitions(from);
  if (std::find(allowed.begin(), allowed.end(), to) == allowed.end())
    return Fail(invalidTransition("规则 " + std::to_string(id) + " 非法流转：" + from + " -> " + to +
                                  "（合法目标：" + text::FormatList(allowed) + "）"));
  // Conditional on the status that was checked: of two moves at once, the
  // second finds the first's status and is refused.
  Result<db::ExecResult> done =
      to == kRuleActive || to == kRuleDisabled
          ? db_.Exec(c, "UPDATE pattern_rules SET status = ?, enabled = ?, updated_at = ? WHERE id = ? AND status = ?",
                     {to, to == kRuleActive, text::Now(), id, from})
          : db_.Exec(c, "UPDATE pattern_rules SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                     {to, text::Now(), id, from});
  if (!done) return Fail(done.error());
  // No row matched id and status together: the rule was either deleted or moved since it was
  // loaded. Reading it again tells which of the two to report.
  if (done->rows_affected == 0) {
    VT_TRY(auto now, getRule(c, id));
    if (!now) return Fail(notFoundRuleErr(id));
    return Fail(mismatch(now->Status));
  }
  // After the update has succeeded, so a refused move reports nothing. Leaving active counts
  // whatever the target is, testing as well as disabled.
  if (from == kRuleActive) retired(id);
  if (to == kRuleActive) {
    // Copied under the lock and called outside it. The scheduler registers its watchers while
    // holding its own lock, and its watchers take that lock; calling one with retiredMu_ held
    // could deadlock the two.
    std::function<void(uint64_t, const std::string&)> f;
    {
      std::lock_guard lock(retiredMu_);
      f = activated_;
    }
    if (f) f(id, rule.Schedule);
  }
  return {};
}

// Returns the new status. Testing, draft and archived rules are refused, as neither direction is
// defined for them.
Result<std::string> patternService::ToggleRule(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto rule, loadRule(c, id));
  std::string to;
  if (rule.Status == kRuleActive) {
    to = kRuleDisabled;
  } else if (rule.Status == kRuleDisabled) {
    to = kRuleActive;
  } else {
    return Fail(invalidTransition("规则 " + std::to_string(id) + " 仅 active/disabled 可 toggle（当前 " + rule.Status +
                                  "）"));
  }
  // Passes on the status just read, so if another move comes first this one is refused instead of
  // flipping a status nobody looked at.
  VT_CHECK(TransitionRule(c, id, rule.Status, to));
  return to;
}

// There is one slot: a new watcher replaces the earlier one and null clears it. A call that has
// already copied the old watcher can still run it afterwards, so a watcher has to cope with that.
void patternService::OnRuleRetired(std::function<void(uint64_t)> retired) {
  std::lock_guard lock(retiredMu_);
  retired_ = std::move(retired);
}

void patternService::OnRuleActivated(std::function<void(uint64_t, const std::string&)> activated) {
  std::lock_guard lock(retiredMu_);
  activated_ = std::move(activated);
}

void patternService::retired(uint64_t id) {
  std::function<void(uint64_t)> f;
  {
    std::lock_guard lock(retiredMu_);
    f = retired_;
  }
  // Called without the lock: the watcher may take locks of its own.
  if (f) f(id);
}

// ---- built-in rules

Result<int> SeedPresetRules(const ctx::Context& c, const db::Session& db) {
  int inserted = 0;
  for (const auto& p : presetRules()) {
    // A preset is recognised by category, type and target, not by name, so a renamed one is not
    // inserted again and a deleted one comes back on the next run.
    auto n = db::Count<PatternRule>(c, db, "category = ? AND pattern_type = ? AND target = ?",
                                    {p.Category, p.PatternType, p.Target});
    if (!n) return Fail(Wrap("seed preset rule " + std::string(p.Name) + ": ", n.error()));
    if (*n > 0) continue;
    // Goes straight to the table as active, without the checks of CreateRule, so a config in the
    // preset list must already be valid. No activation is reported either: a scheduler that is
    // running learns of these rules when it is next started.
    PatternRule rule{.Name = p.Name,
                     .Description = p.Description,
                     .PatternType = p.PatternType,
                     .Config = JSON(EncodeConfig(p.Config)),
                     .Target = p.Target,
                     .Severity = p.Severity,
                     .Enabled = true,
                     .Status = std::string(kRuleActive),
                     .Schedule = p.Schedule,
                     .Category = p.Category,
                     .CreatedBy = std::string(kPresetCreator)};
    if (auto st = db::Insert(c, db, rule); !st) {
      // The name is taken, by a rule of another kind or by a seeding at the same time. The preset
      // is skipped and not counted.
      if (isDuplicateNameError(st.error())) continue;
      return Fail(Wrap("seed preset rule " + std::string(p.Name) + ": ", st.error()));
    }
    ++inserted;
  }
  return inserted;
}

}  // namespace vantri::brennic::pattern
