// Hits: recording with its de-duplication and folding, scores and alert
// groups, the "alert.created" announcement, listing and the hit lifecycle.
#include <cmath>
#include <optional>
#include <string>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/brennic/pattern/internal.h"

namespace vantri::brennic::pattern {

namespace {

// The first number of v (at any depth) that JSON cannot hold, as text.
std::optional<std::string> nonFiniteNumber(const Json& v) {
  // Only floating-point values can be infinite or NaN; integers, texts and empty containers end at
  // the last nullopt.
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    return std::nullopt;
  }
  if (v.is_object() || v.is_array()) {
    // Looping over an object visits its values, so nested evidence is searched depth first and the
    // first bad number ends the search.
    for (const auto& item : v)
      if (auto bad = nonFiniteNumber(item)) return bad;
  }
  return std::nullopt;
}

Time since(std::chrono::nanoseconds window) {
  // The window is cast to the clock's own tick first, because nanoseconds do not convert
  // implicitly to a coarser duration.
  return text::Now() - std::chrono::duration_cast<Time::duration>(window);
}

}  // namespace

// ---- scores and groups

double ComputeScore(double base, double confidence, std::chrono::nanoseconds age) {
  // Zero or negative inputs mean "not given": with both missing, a fresh hit scores 50 * 0.85 =
  // 42.5.
  if (base <= 0) base = 50;
  if (confidence <= 0) confidence = 0.85;
  // Split into whole hours and a rest in nanoseconds so that the fraction is kept: 90 minutes give
  // 1 + 1.8e12 / 3.6e12 = 1.5.
  const auto whole = std::chrono::duration_cast<std::chrono::hours>(age);
  const double hours = static_cast<double>(whole.count()) + static_cast<double>((age - whole).count()) / 3.6e12;
  // The score decays exponentially with age. Base 70 and confidence 0.9 give 63 at age zero and,
  // after 24 hours, 63 * exp(-1.2), rounded to 18.98.
  const double score = base * confidence * std::exp(-0.05 * hours);
  return std::round(score * 100) / 100;  // halves away from zero
}

// Labels must match exactly, in Chinese or English; "critical" has only the English form. Anything
// else, the empty string included, scores like medium.
double BaseScore(std::string_view severity) {
  if (severity == "critical") return 100;
  if (severity == "高" || severity == "high") return 70;
  if (severity == "中" || severity == "medium") return 50;
  if (severity == "低" || severity == "low") return 30;
  return 50;
}

// Other types get the same 0.85 that ComputeScore falls back to.
double Confidence(std::string_view pattern_type) {
  if (pattern_type == kFrequency) return 0.8;
  if (pattern_type == kAnomaly || pattern_type == kAssociation) return 0.9;
  return 0.85;
}

// Rule 7 with target ent-2 gives "pat:7:ent-2:" plus the local day without dashes; an empty target
// is written as "*". The day is the calendar day, so a group ends at local midnight even though
// the dedupe window runs on.
std::string alertGroupID(uint64_t rule_id, std::string_view target) {
  std::string day = text::FormatLocalDate(text::Now());
  std::erase(day, '-');
  return "pat:" + std::to_string(rule_id) + ":" + (target.empty() ? std::string("*") : std::string(target)) + ":" +
         day;
}

// ---- recording

Result<std::string> evidenceText(const Json& evidence) {
  // JSON has no infinity or NaN: such evidence has no encoding.
  if (auto bad = nonFiniteNumber(evidence)) return Fail(NewError("encode evidence: json: unsupported value: " + *bad));
  try {
    // recordLocked compares evidence as plain text, so equal evidence has to give equal text,
    // whatever order its keys were added in.
    return json::WriteSorted(evidence);
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("encode evidence: ") + e.what()));
  }
}

// Encoding comes first, so evidence that cannot be encoded fails before a lock is taken or a
// transaction opened.
Result<uint64_t> patternService::recordHit(const ctx::Context& c, const PatternRule& rule, const std::string& target,
                                           int64_t count, const Json& evidence) {
  VT_TRY(auto text, evidenceText(evidence));
  return recordEncoded(c, rule, target, count, text);
}

// Looking for an earlier hit and inserting a new one must be one step per rule; otherwise two
// evaluations at once could both find nothing and both insert. The ID returned may be that of an
// existing hit.
Result<uint64_t> patternService::recordEncoded(const ctx::Context& c, const PatternRule& rule,
                                               const std::string& target, int64_t count, const std::string& evidence) {
  // Set only when a new row was inserted. Repeated and folded matches leave it empty and are not
  // announced.
  std::optional<PatternHit> created;
  // The lambda bounds the life of the lock: it is released on return, before anything is
  // published.
  Result<uint64_t> id = [&] {
    const auto held = ruleLocks_.Lock(rule.ID);
    Result<uint64_t> out = 0;
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      // Should the body run again, a hit from an attempt that was rolled back must not remain
      // here.
      created.reset();
      // Taken before the first lookup, so that writers which do not share ruleLocks_ also wait for
      // each other on the rule's row.
      VT_CHECK(db::LockRow(c, tx, "pattern_rules", rule.ID));
      out = recordLocked(c, tx, rule, target, count, evidence, created);
      if (!out) return Fail(out.error());
      return {};
    });
    // The commit can fail after recordLocked has already set both the hit and its ID. Both are
    // dropped, so no hit is announced or returned that was not stored.
    if (!st) {
      created.reset();
      return Result<uint64_t>(Fail(st.error()));
    }
    return out;
  }();
  // Announced after the rule's lock is released: the subscribers (event
  // log, live clients) may take their time.
  if (created) publishAlertCreated(c, *created);
  return id;
}

// Must run under the locks taken in recordEncoded. The checks go from narrow to wide: same
// evidence, same target, recent burst, and only then an insert. The first two return the existing
// ID and leave its count alone; only the burst adds to it.
Result<uint64_t> patternService::recordLocked(const ctx::Context& c, const db::Session& s, const PatternRule& rule,
                                              const std::string& target, int64_t count, const std::string& text,
                                              std::optional<PatternHit>& created) {
  // Same evidence within the day, whatever its status.
  VT_TRY(auto recent, db::Find<PatternHit>(c, s, "rule_id = ? AND status IN ? AND created_at >= ?",
                                           {rule.ID, db::List{"open", "acknowledged", "resolved"}, since(DedupeWindow)}));
  for (const auto& h : recent)
    if (h.Evidence.String() == text) return h.ID;

  // Same rule and target within the day.
  VT_TRY(bool seen, dedupeHit(c, s, rule.ID, target, DedupeWindow));
  if (seen) {
    // With an empty target, the newest hit of the rule is taken whatever its own target is. The
    // status plays no part in either lookup.
    auto newest = target.empty()
                      ? db::First<PatternHit>(c, s, "rule_id = ? AND created_at >= ?", {rule.ID, since(DedupeWindow)},
                                              {.order_by = "id DESC"})
                      : db::First<PatternHit>(c, s, "rule_id = ? AND created_at >= ? AND target_entity_id = ?",
                                              {rule.ID, since(DedupeWindow), target}, {.order_by = "id DESC"});
    // If this lookup fails or finds nothing, the match is not lost: the burst check and the insert
    // still follow.
    if (newest && *newest) return (*newest)->ID;
  }

  // A burst on the rule: the open hit of the last half hour takes the count.
  VT_TRY(bool burst, rateLimit(c, s, rule.ID, RateLimitWindow));
  // Reached when the rule has no hit for this target in the dedupe window. If ent-1 was hit ten
  // minutes ago with count 3 and ent-2 now matches with 2, ent-1's hit goes to 5 and keeps its
  // target and evidence.
  if (burst) {
    // Acknowledged hits take the count too; resolved ones do not, so a match after a resolve can
    // open a new hit.
    VT_TRY(auto latest, latestHitInWindow(c, s, rule.ID, RateLimitWindow));
    if (latest) {
      // One statement: an acknowledge at the same time keeps its status.
      VT_CHECK(s.Exec(c,
                        "UPDATE pattern_hits SET count = count + ?, alert_group_id = CASE WHEN alert_group_id IS NULL "
                        "OR alert_group_id = '' THEN ? ELSE alert_group_id END, updated_at = ? WHERE id = ?",
                        {count, alertGroupID(rule.ID, target), text::Now(), latest->ID}));
      return latest->ID;
    }
  }

  // The age is zero, so the stored score is base times confidence: 高 with a frequency rule gives
  // 70 * 0.8 = 56.
  PatternHit hit{.RuleID = rule.ID,
                 .TargetEntityID = target,
                 .Evidence = JSON(text),
                 .Count = count,
                 .Status = std::string(kHitOpen),
                 .Severity = rule.Severity,
                 .Score = ComputeScore(BaseScore(rule.Severity), Confidence(rule.PatternType), {}),
                 .AlertGroupID = alertGroupID(rule.ID, target)};
  VT_CHECK(db::Insert(c, s, hit));
  // Copied after the insert, because only then does the hit carry the ID that the announcement
  // needs.
  created = hit;
  return hit.ID;
}

// Runs once the hit is committed, so a failed publish is ignored: it must not turn a stored hit
// into an error. Without an event bus nothing is sent.
void patternService::publishAlertCreated(const ctx::Context& c, const PatternHit& hit) {
  if (!events_) return;
  (void)events_->Publish(c, eventbus::Event{.Topic = "alert.created",
                                            .Type = "alert.created",
                                            .Payload = Json{{"alert_id", hit.ID},
                                                            {"level", hit.Severity},
                                                            {"rule_id", hit.RuleID},
                                                            {"target_entity_id", hit.TargetEntityID},
                                                            {"score", hit.Score}},
                                            .Source = "pattern"});
}

// Asks on the plain connection. The lower-case variant takes a session, so that recordLocked can
// ask inside its own transaction.
Result<bool> patternService::DedupeHit(const ctx::Context& c, uint64_t rule_id, const std::string& target,
                                       std::chrono::nanoseconds window) {
  return dedupeHit(c, db_, rule_id, target, window);
}

Result<bool> patternService::dedupeHit(const ctx::Context& c, const db::Session& s, uint64_t rule_id,
                                       const std::string& target, std::chrono::nanoseconds window) {
  // A zero or negative window means the default, not an empty range.
  if (window <= std::chrono::nanoseconds::zero()) window = DedupeWindow;
  // An empty target widens the question to any hit of the rule; it does not look for hits whose
  // target is empty.
  VT_TRY(int64_t n, target.empty()
                        ? db::Count<PatternHit>(c, s, "rule_id = ? AND created_at >= ?", {rule_id, since(window)})
                        : db::Count<PatternHit>(c, s, "rule_id = ? AND created_at >= ? AND target_entity_id = ?",
                                                {rule_id, since(window), target}));
  return n > 0;
}

// True means that the rule already has an open or acknowledged hit in the window; one is enough.
Result<bool> patternService::RateLimit(const ctx::Context& c, uint64_t rule_id, std::chrono::nanoseconds window) {
  return rateLimit(c, db_, rule_id, window);
}

Result<bool> patternService::rateLimit(const ctx::Context& c, const db::Session& s, uint64_t rule_id,
                                       std::chrono::nanoseconds window) {
  if (window <= std::chrono::nanoseconds::zero()) window = RateLimitWindow;
  VT_TRY(int64_t n, db::Count<PatternHit>(c, s, "rule_id = ? AND status IN ? AND created_at >= ?",
                                          {rule_id, db::List{"open", "acknowledged"}, since(window)}));
  return n > 0;
}

// Uses the same conditions as rateLimit, so both speak of the same hits; the highest ID is the
// newest. A window that is not positive is not replaced by a default here.
Result<std::optional<PatternHit>> patternService::latestHitInWindow(const ctx::Context& c, const db::Session& s,
                                                                    uint64_t rule_id, std::chrono::nanoseconds window) {
  return db::First<PatternHit>(c, s, "rule_id = ? AND status IN ? AND created_at >= ?",
                               {rule_id, db::List{"open", "acknowledged"}, since(window)}, {.order_by = "id DESC"});
}

// ---- reading and the lifecycle

Result<std::optional<PatternHit>> patternService::getHit(const ctx::Context& c, uint64_t id) {
  return db::First<PatternHit>(c, db_, "id = ?", {id});
}

Result<std::vector<PatternHit>> patternService::ListHits(const ctx::Context& c, const HitFilter& filter) {
  std::string where;
  db::Args args;
  // Adds the condition and its value together, which keeps the placeholders and the arguments in
  // the same order. With no filter the condition stays empty and all hits qualify.
  auto add = [&](const char* cond, db::Arg v) {
    if (!where.empty()) where += " AND ";
    where += cond;
    args.push_back(std::move(v));
  };
  if (!filter.Status.empty()) add("status = ?", filter.Status);
  if (!filter.RuleID.empty()) {
    // Compared as text: only the plain decimal form of an ID matches it.
    auto id = text::ParseUint(filter.RuleID);
    // "007" parses as 7 but prints as "7", so it matches nothing. Such a filter gives an empty
    // list, not an error.
    if (!id || std::to_string(*id) != filter.RuleID) return std::vector<PatternHit>{};
    add("rule_id = ?", *id);
  }
  // Ordering by ID keeps pages stable while new hits arrive. A missing or negative limit becomes
  // 100; a larger one is passed on as given.
  return db::Find<PatternHit>(c, db_, where, args,
                              {.order_by = "id ASC",
                               .limit = filter.Limit > 0 ? filter.Limit : 100,
                               .offset = filter.Offset > 0 ? filter.Offset : 0});
}

Result<std::vector<PatternHit>> patternService::ListAlerts(const ctx::Context& c, int64_t limit) {
  // The ID breaks ties between hits created at the same moment, so the newest always come in one
  // fixed order.
  return db::Find<PatternHit>(c, db_, "", {}, {.order_by = "created_at DESC, id DESC", .limit = limit > 0 ? limit : 200});
}

Result<PatternHit> patternService::GetHit(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto hit, getHit(c, id));
  if (!hit) return Fail(notFoundHitErr(id));
  return std::move(*hit);
}

// Only an open hit can be acknowledged. It is read first so that an unknown ID and a wrong status
// give different errors.
Status patternService::AcknowledgeHit(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto hit, getHit(c, id));
  if (!hit) return Fail(notFoundHitErr(id));
  if (hit->Status != kHitOpen) return Fail(ErrPatternHitInvalidTransition);
  // Conditional: of two acknowledges at once the second is refused.
  VT_TRY(auto done, db_.Exec(c, "UPDATE pattern_hits SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                             {kHitAcknowledged, text::Now(), id, kHitOpen}));
  // No row changed means that the hit left the open status between the read and the update.
  if (done.rows_affected == 0) return Fail(ErrPatternHitInvalidTransition);
  return {};
}

// Open and acknowledged hits can both be resolved, so acknowledging first is not required.
// Resolving twice is refused.
Status patternService::ResolveHit(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto hit, getHit(c, id));
  if (!hit) return Fail(notFoundHitErr(id));
  if (hit->Status == kHitResolved) return Fail(ErrPatternHitInvalidTransition);
  // The condition excludes only resolved hits, so an acknowledge that slips in after the read does
  // not block the resolve, while a second resolve changes no row and is refused.
  VT_TRY(auto done, db_.Exec(c, "UPDATE pattern_hits SET status = ?, updated_at = ? WHERE id = ? AND status <> ?",
                             {kHitResolved, text::Now(), id, kHitResolved}));
  if (done.rows_affected == 0) return Fail(ErrPatternHitInvalidTransition);
  return {};
}

}  // namespace vantri::brennic::pattern
