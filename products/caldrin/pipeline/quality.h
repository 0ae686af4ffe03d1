// Data-quality rules and the issues their failures raise. This holds the
// records and the filing of issues (`CreateIssue`); evaluating rules and
// their routes come with the pipelines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

const db::Table<DataQualityIssue>& DescribeTable(const DataQualityIssue*);
Json ToJson(const DataQualityIssue& i);

// Creates or migrates data_quality_issues.
Status AutoMigrateIssues(const ctx::Context& c, const db::Database& db);

class QualityService {
 public:
  explicit QualityService(db::Database db) : db_(std::move(db)) {}
  // Files an open issue for the rule's failures on the table.
  Status CreateIssue(const ctx::Context& c, const DataQualityRule& rule, const std::string& table,
                     const QualityCheckResult& result);
  Result<std::vector<DataQualityIssue>> ListIssues(const ctx::Context& c, const std::string& status);

 private:
  db::Database db_;
};

std::shared_ptr<QualityService> NewQualityService(db::Database db);

}  // namespace vantri::caldrin::pipeline
