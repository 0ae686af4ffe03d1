// Data-quality rules of four types ("null", "format", "unique",
// "referential") scoped to a pipeline or an object type, their evaluation
// on a connector's table, and the issues their failures raise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::pipeline {

struct DataQualityRule {
  uint64_t ID = 0;
  std::string Name{};
  std::string ScopeType{};
  uint64_t ScopeID = 0;
  std::string RuleType{};
  std::string RuleConfig{};
  std::string Severity = "warning";
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct ReferentialConfig {
  std::string RefTable{};
  std::string RefColumn{};
};

struct RuleConfig {
  std::string Column{};
  std::string FormatRegex{};
  std::optional<ReferentialConfig> Referential{};
};
// {"column", "format_regex" (omitted when empty), "referential" (omitted when absent)}.
Json ToJson(const RuleConfig& cfg);
// Fails with the decoder's message.
Result<RuleConfig> DecodeRuleConfig(std::string_view raw);
Result<RuleConfig> RuleConfigFromJson(const Json& j);

struct CreateRuleRequest {
  std::string Name{};
  std::string ScopeType{};
  uint64_t ScopeID = 0;
  std::string RuleType{};
  RuleConfig Config{};
  std::string Severity{};
  std::optional<bool> Enabled{};
};

struct UpdateRuleRequest {
  std::optional<std::string> Name{};
  std::optional<RuleConfig> Config{};
  std::optional<std::string> Severity{};
};

struct DataQualityIssue {
  uint64_t ID = 0;
  uint64_t RuleID = 0;
  std::string AffectedTable{};
  std::string AffectedRows{};  // JSON {"count": n, "sample": [...] | null}
  std::string Status = "open";
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct QualityCheckResult {
  uint64_t RuleID = 0;
  std::string Table{};
  std::string Column{};
  std::string RuleType{};
  int64_t Total = 0;
  int64_t Passed = 0;
  int64_t Failed = 0;
  std::vector<Json> Sample{};
};

Json ToJson(const QualityCheckResult& r);

const db::Table<DataQualityRule>& DescribeTable(const DataQualityRule*);
const db::Table<DataQualityIssue>& DescribeTable(const DataQualityIssue*);
Json ToJson(const DataQualityRule& r);
Json ToJson(const DataQualityIssue& i);

// The sample entry of a "unique" rule for the null values.
inline constexpr const char* kNullKey = "<NULL>";

// VALIDATION_ERROR (422) for a configuration the rule type cannot use.
Status validateRuleConfig(std::string_view rule_type, const RuleConfig& cfg);

// Creates or migrates data_quality_issues.
Status AutoMigrateIssues(const ctx::Context& c, const db::Database& db);

class QualityService {
 public:
  explicit QualityService(db::Database db) : db_(std::move(db)) {}

  Result<uint64_t> CreateRule(const ctx::Context& c, const CreateRuleRequest& req);
  Result<DataQualityRule> UpdateRule(const ctx::Context& c, uint64_t id, const UpdateRuleRequest& req);
  Result<DataQualityRule> GetRule(const ctx::Context& c, uint64_t id);
  // Filters by scope type when non-empty and by scope id when non-zero.
  Result<std::vector<DataQualityRule>> ListRules(const ctx::Context& c, const std::string& scope_type,
                                                 uint64_t scope_id);
  // Always filters by scope type; by scope id when non-zero.
  Result<std::vector<DataQualityRule>> ListRulesByScope(const ctx::Context& c, const std::string& scope_type,
                                                        uint64_t scope_id);
  Status DeleteRule(const ctx::Context& c, uint64_t id);
  Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled);

  // Evaluates the rule on the connector's table; only reading statements.
  Result<QualityCheckResult> CheckQuality(const ctx::Context& c, const DataQualityRule& rule,
                                          connector::Connector& conn, const std::string& table);

  // Files an open issue for the rule's failures on the table.
  Status CreateIssue(const ctx::Context& c, const DataQualityRule& rule, const std::string& table,
                     const QualityCheckResult& result);
  // Newest first; only those of the status when it is non-empty.
  Result<std::vector<DataQualityIssue>> ListIssues(const ctx::Context& c, const std::string& status);
  // NOT_FOUND "quality issue %d not found" when there is none.
  Result<DataQualityIssue> GetIssue(const ctx::Context& c, uint64_t id) { return getIssue(c, id); }
  Status AcknowledgeIssue(const ctx::Context& c, uint64_t id);
  Status FixIssue(const ctx::Context& c, uint64_t id);

 private:
  Status checkScopeExists(const ctx::Context& c, const std::string& scope_type, uint64_t scope_id);
  Result<DataQualityIssue> getIssue(const ctx::Context& c, uint64_t id);

  db::Database db_;
};

std::shared_ptr<QualityService> NewQualityService(db::Database db);

}  // namespace vantri::caldrin::pipeline
