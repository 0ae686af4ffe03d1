// Pattern-detection records: rules with their configurations, hits, the
// answers of an evaluation, their tables and JSON forms, the request bodies
// and the package's coded errors.
//
//   VT_CHECK(pattern::AutoMigrate(ctx, db));          // pattern_rules, pattern_hits
//   VT_TRY(auto cfg, pattern::DecodeFrequencyConfig(rule.Config.String()));
//   Json shown = pattern::ToJson(rule);               // "config" embedded
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "products/brennic/envelope/document.h"
#include "products/brennic/fusion/model.h"

namespace vantri::brennic::pattern {

// A JSON document column: the raw bytes, embedded in answers.
using JSON = envelope::JSON;

// ---- fixed words
inline constexpr std::string_view kFrequency = "frequency";
inline constexpr std::string_view kAnomaly = "anomaly";
inline constexpr std::string_view kAssociation = "association";

inline constexpr std::string_view kTargetEntity = "entity";
inline constexpr std::string_view kTargetTimeline = "timeline";
inline constexpr std::string_view kTargetGeo = "geo";
inline constexpr std::string_view kTargetGraph = "graph";

inline constexpr std::string_view kRuleDraft = "draft";
inline constexpr std::string_view kRuleTesting = "testing";
inline constexpr std::string_view kRuleActive = "active";
inline constexpr std::string_view kRuleDisabled = "disabled";
inline constexpr std::string_view kRuleArchived = "archived";

inline constexpr std::string_view kHitOpen = "open";
inline constexpr std::string_view kHitAcknowledged = "acknowledged";
inline constexpr std::string_view kHitResolved = "resolved";

inline constexpr std::string_view kDefaultSeverity = "中";

bool ValidPatternType(std::string_view t);
bool ValidTarget(std::string_view t);
// "低", "中", "高".
bool ValidSeverity(std::string_view s);
// "gt", "lt", "gte", "lte", "eq".
bool ValidOperator(std::string_view op);
// The statuses a rule in `from` may move to, in order (none for an unknown
// status and for "archived").
const std::vector<std::string>& RuleTransitions(std::string_view from);

// ---- records

struct PatternRule {
  uint64_t ID = 0;
  std::string Name{};
  std::string Description{};
  std::string PatternType{};
  JSON Config{};
  std::string Target{};
  std::string Severity = std::string(kDefaultSeverity);
  bool Enabled = false;
  std::string Status = std::string(kRuleDraft);
  std::string Schedule{};
  std::string Category = "general";
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct PatternHit {
  uint64_t ID = 0;
  uint64_t RuleID = 0;
  std::string TargetEntityID{};
  JSON Evidence{};
  int64_t Count = 0;
  std::string Status = std::string(kHitOpen);
  std::string Severity = std::string(kDefaultSeverity);
  double Score = 0;
  std::string AlertGroupID{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<PatternRule>& DescribeTable(const PatternRule*);
const db::Table<PatternHit>& DescribeTable(const PatternHit*);

// The records in table order, "config" and "evidence" embedded (null when
// empty).
Json ToJson(const PatternRule& r);
Json ToJson(const PatternHit& h);
using fusion::ToJson;

// Creates or updates pattern_rules and pattern_hits.
Status AutoMigrate(const ctx::Context& c, const db::Session& db);

// ---- configurations, decoded from the stored text (unknown keys ignored,
// a value of the wrong type fails with the decoder's reason)

struct FrequencyConfig {
  int64_t WindowDays = 0;
  int64_t MinCount = 0;
  std::string EventType{};
  std::string EntityID{};
};

struct AnomalyConfig {
  std::string Field{};
  std::string Operator{};
  double Threshold = 0;
  std::string EntityType{};
  std::string EntityID{};
};

struct GeoAnomalyConfig {
  std::string Region{};
  int64_t WindowMinutes = 0;
  int64_t MaxCount = 0;
};

struct GraphAnomalyConfig {
  std::string Metric{};
  int64_t Threshold = 0;
};

struct AssociationConfig {
  std::vector<std::string> Items{};
  int64_t MinSupport = 0;
};

Result<FrequencyConfig> DecodeFrequencyConfig(std::string_view text);
Result<AnomalyConfig> DecodeAnomalyConfig(std::string_view text);
Result<GeoAnomalyConfig> DecodeGeoAnomalyConfig(std::string_view text);
Result<GraphAnomalyConfig> DecodeGraphAnomalyConfig(std::string_view text);
Result<AssociationConfig> DecodeAssociationConfig(std::string_view text);

// The stored text of a configuration object: keys sorted, no blanks;
// "null" for none.
std::string EncodeConfig(const Json& config);

// ---- request bodies (a member of the wrong type: 400 "invalid JSON body: ...")

struct CreateRuleRequest {
  std::string Name{};
  std::string Description{};
  std::string PatternType{};
  Json Config{};  // null: absent
  std::string Target{};
  std::string Severity{};
  std::optional<bool> Enabled{};  // absent: true
  std::string CreatedBy{};
};

// Absent or null members keep the stored values.
struct UpdateRuleRequest {
  std::optional<std::string> Name{};
  std::optional<std::string> Description{};
  std::optional<std::string> PatternType{};
  std::optional<Json> Config{};
  std::optional<std::string> Target{};
  std::optional<std::string> Severity{};
  std::optional<bool> Enabled{};
};

Result<CreateRuleRequest> CreateRuleRequestFromJson(const Json& body);
Result<UpdateRuleRequest> UpdateRuleRequestFromJson(const Json& body);

// ---- hits and evaluations

struct HitFilter {
  std::string Status{};
  std::string RuleID{};  // compared as text with the rule_id column
  int64_t Limit = 0;
  int64_t Offset = 0;
};

struct EvaluationResult {
  uint64_t RuleID = 0;
  std::string RuleName{};
  std::string PatternType{};
  std::string Target{};
  bool Matched = false;
  int64_t Count = 0;
  uint64_t HitID = 0;              // left out of JSON when 0
  std::string TargetEntityID{};    // left out when empty
  Json Evidence = Json::object();  // left out when empty
  std::string Message{};           // left out when empty
};
Json ToJson(const EvaluationResult& r);

struct BatchResult {
  int64_t Total = 0;
  int64_t Hit = 0;
  int64_t Miss = 0;
  int64_t Errors = 0;
};
Json ToJson(const BatchResult& b);

// ---- package errors (their code and status; each case sets its detail)
inline const ierr::QErr ErrPatternRuleNotFound =
    ierr::detail::Predefined("BRENNIC_PATTERN_RULE_NOT_FOUND", 404, "模式规则不存在");
inline const ierr::QErr ErrPatternRuleInvalidTransition =
    ierr::detail::Predefined("BRENNIC_PATTERN_RULE_INVALID_TRANSITION", 409, "规则状态流转非法");
inline const ierr::QErr ErrPatternHitNotFound =
    ierr::detail::Predefined("BRENNIC_PATTERN_HIT_NOT_FOUND", 404, "模式命中记录不存在");
inline const ierr::QErr ErrPatternHitInvalidTransition = ierr::detail::Predefined(
    "BRENNIC_PATTERN_HIT_INVALID_TRANSITION", 409, "命中状态流转非法（open→acknowledged→resolved）");
inline const ierr::QErr ErrPatternTargetUnsupported =
    ierr::detail::Predefined("BRENNIC_PATTERN_TARGET_UNSUPPORTED", 400, "模式规则 target 不支持");
inline const ierr::QErr ErrPatternGraphStoreMissing = ierr::detail::Predefined(
    "BRENNIC_PATTERN_GRAPH_STORE_MISSING", 500, "图存储未注入，无法评估 graph 异常规则");

// "模式规则 %d 不存在" / "模式命中记录 %d 不存在".
Error notFoundRuleErr(uint64_t id);
Error notFoundHitErr(uint64_t id);
// A 422 VALIDATION_ERROR with this detail.
Error validationErr(std::string detail);

}  // namespace vantri::brennic::pattern
