// The security tables: policies and their evaluations, bills of materials,
// scan reports and their findings. One description per record drives its
// table, its rows and its JSON (hub::RecordJson).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::security {

using JSON = hub::JSON;

// Table security_policies; (project_id, name) is unique. Project 0 holds the
// global policies, evaluated for every project.
struct SecurityPolicy {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string Category{};
  std::string RuleType{};
  JSON RuleConfig{};
  std::string Severity{};
  std::string Description{};
  JSON Environments{};
  bool Enabled = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table policy_evaluation_results: one row per evaluation, append-only.
struct PolicyEvaluation {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string ResourceType{};
  std::string ResourceID{};
  std::string Decision{};
  std::string PolicyName{};
  std::string Reason{};
  Time EvaluatedAt{};
  Time CreatedAt{};
};

// Table sbom_records: at most one document per artifact.
struct SBOMRecord {
  uint64_t ID = 0;
  uint64_t ArtifactID = 0;
  std::string Format{};
  JSON SBOMData{};
  Time GeneratedAt{};
  Time CreatedAt{};
};

// Table vulnerability_reports: one scan of one artifact.
struct VulnReport {
  uint64_t ID = 0;
  uint64_t ArtifactID = 0;
  std::string Scanner{};
  std::string Status{};
  JSON ScanSummary{};
  int64_t TotalCritical = 0;
  int64_t TotalHigh = 0;
  int64_t TotalMedium = 0;
  int64_t TotalLow = 0;
  std::string ScanResultPath{};
  std::optional<Time> ScannedAt{};
  Time CreatedAt{};
};

// Table vulnerability_findings: one finding of a report.
struct VulnFinding {
  uint64_t ID = 0;
  uint64_t ReportID = 0;
  std::string VulnID{};
  std::string Severity{};
  std::string PackageName{};
  std::string InstalledVersion{};
  std::string FixedVersion{};
  std::string Description{};
  Time CreatedAt{};
};

const db::Table<SecurityPolicy>& DescribeTable(const SecurityPolicy*);
const db::Table<PolicyEvaluation>& DescribeTable(const PolicyEvaluation*);
const db::Table<SBOMRecord>& DescribeTable(const SBOMRecord*);
const db::Table<VulnReport>& DescribeTable(const VulnReport*);
const db::Table<VulnFinding>& DescribeTable(const VulnFinding*);

// The record as its answers show it: table order, empty JSON and empty
// optional texts left out.
Json ToJson(const SecurityPolicy& p);
Json ToJson(const PolicyEvaluation& e);
Json ToJson(const SBOMRecord& r);
Json ToJson(const VulnReport& r);
Json ToJson(const VulnFinding& f);

// Creates or updates sbom_records, vulnerability_reports,
// vulnerability_findings, security_policies and policy_evaluation_results,
// in that order; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::security
