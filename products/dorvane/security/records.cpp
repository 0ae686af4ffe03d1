/*
 * Maps five security records onto database tables and derives their JSON and their migration from
 * that mapping. Each DescribeTable overload ties struct members to columns, widths, defaults and
 * JSON keys, while ToJson and AutoMigrate hold no column knowledge of their own. A new member
 * therefore needs its struct field and its Column entry, and nothing further down.
 */
#include "products/dorvane/security/records.h"

#include "platform/db/migrate.h"

namespace vantri::dorvane::security {

namespace {
// Type of the columns that hold JSON members: rule_config, environments, sbom_data and
// scan_summary.
constexpr const char* kJsonb = "jsonb";
}

// The unnamed pointer only selects the overload by record type; its value is not read, so a typed
// null pointer will do. The overloads below work the same way.
const db::Table<SecurityPolicy>& DescribeTable(const SecurityPolicy*) {
  using R = SecurityPolicy;
  // The local static is built once, on the first call, even when threads race, so the returned
  // reference can be kept. Column order is also the order of members in answers. Defaults are SQL
  // text, hence the inner quotes in 'warn'. The unique index spans both columns: projects 0 and 7
  // may each own a policy named "x", but project 7 cannot own two.
  static const auto t = db::Table<R>("security_policies")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("name", &R::Name, {.size = 128, .not_null = true, .json = "name"})
      .Column("category", &R::Category, {.size = 32, .not_null = true, .json = "category"})
      .Column("rule_type", &R::RuleType, {.size = 32, .not_null = true, .json = "rule_type"})
      .Column("rule_config", &R::RuleConfig, {.type = kJsonb, .json = "rule_config", .omit_empty = true})
      .Column("severity", &R::Severity, {.size = 8, .not_null = true, .default_value = "'warn'", .json = "severity"})
      .Column("description", &R::Description, {.size = 512, .json = "description", .omit_empty = true})
      .Column("environments", &R::Environments, {.type = kJsonb, .json = "environments", .omit_empty = true})
      .Column("enabled", &R::Enabled, {.not_null = true, .json = "enabled"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt, {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_security_policy_project_name", {"project_id", "name"}, true);
  return t;
}

const db::Table<PolicyEvaluation>& DescribeTable(const PolicyEvaluation*) {
  using R = PolicyEvaluation;
  // evaluated_at carries no set_at flag, so the caller fills it in, unlike created_at. A row keeps
  // the policy's name and not its ID, so renaming a policy leaves old rows as they were; the width
  // of 128 matches security_policies.name.
  static const auto t = db::Table<R>("policy_evaluation_results")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("project_id", &R::ProjectID, {.not_null = true, .indexed = true, .json = "project_id"})
      .Column("resource_type", &R::ResourceType, {.size = 32, .not_null = true, .json = "resource_type"})
      .Column("resource_id", &R::ResourceID, {.size = 128, .json = "resource_id", .omit_empty = true})
      .Column("decision", &R::Decision, {.size = 8, .not_null = true, .json = "decision"})
      .Column("policy_name", &R::PolicyName, {.size = 128, .json = "policy_name", .omit_empty = true})
      .Column("reason", &R::Reason, {.size = 512, .json = "reason", .omit_empty = true})
      .Column("evaluated_at", &R::EvaluatedAt, {.not_null = true, .indexed = true, .json = "evaluated_at"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<SBOMRecord>& DescribeTable(const SBOMRecord*) {
  using R = SBOMRecord;
  // GenerateSBOM looks a row up by artifact_id alone and counts on this unique constraint to keep
  // a second row for the same artifact out. generated_at moves with each generation, while
  // created_at belongs to the row.
  static const auto t = db::Table<R>("sbom_records")
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("artifact_id", &R::ArtifactID, {.not_null = true, .unique = true, .json = "artifact_id"})
      .Column("format", &R::Format, {.size = 16, .not_null = true, .default_value = "'spdx'", .json = "format"})
      .Column("sbom_data", &R::SBOMData, {.type = kJsonb, .json = "sbom_data", .omit_empty = true})
      .Column("generated_at", &R::GeneratedAt, {.json = "generated_at"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<VulnReport>& DescribeTable(const VulnReport*) {
  using R = VulnReport;
  // artifact_id is indexed but not unique, so an artifact can have several reports. The four
  // totals lack omit_empty and appear in answers even at 0, whereas scanned_at is left out while
  // it is unset.
  static const auto t =
      db::Table<R>("vulnerability_reports")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("artifact_id", &R::ArtifactID, {.not_null = true, .indexed = true, .json = "artifact_id"})
          .Column("scanner", &R::Scanner,
                  {.size = 32, .not_null = true, .default_value = "'vantri_builtin'", .json = "scanner"})
          .Column("status", &R::Status,
                  {.size = 16, .not_null = true, .default_value = "'scanning'", .indexed = true, .json = "status"})
          .Column("scan_summary", &R::ScanSummary, {.type = kJsonb, .json = "scan_summary", .omit_empty = true})
          .Column("total_critical", &R::TotalCritical, {.not_null = true, .default_value = "0", .json = "total_critical"})
          .Column("total_high", &R::TotalHigh, {.not_null = true, .default_value = "0", .json = "total_high"})
          .Column("total_medium", &R::TotalMedium, {.not_null = true, .default_value = "0", .json = "total_medium"})
          .Column("total_low", &R::TotalLow, {.not_null = true, .default_value = "0", .json = "total_low"})
          .Column("scan_result_path", &R::ScanResultPath, {.size = 512, .json = "scan_result_path", .omit_empty = true})
          .Column("scanned_at", &R::ScannedAt, {.json = "scanned_at", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

const db::Table<VulnFinding>& DescribeTable(const VulnFinding*) {
  using R = VulnFinding;
  // report_id holds the ID of a VulnReport and may repeat, as may vuln_id, for instance when one
  // vulnerability affects two packages. severity is 16 wide here but 8 in security_policies.
  static const auto t =
      db::Table<R>("vulnerability_findings")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("report_id", &R::ReportID, {.not_null = true, .indexed = true, .json = "report_id"})
          .Column("vuln_id", &R::VulnID, {.size = 64, .not_null = true, .json = "vuln_id"})
          .Column("severity", &R::Severity, {.size = 16, .not_null = true, .json = "severity"})
          .Column("package_name", &R::PackageName, {.size = 128, .json = "package_name", .omit_empty = true})
          .Column("installed_version", &R::InstalledVersion,
                  {.size = 64, .json = "installed_version", .omit_empty = true})
          .Column("fixed_version", &R::FixedVersion, {.size = 64, .json = "fixed_version", .omit_empty = true})
          .Column("description", &R::Description, {.size = 512, .json = "description", .omit_empty = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// RecordJson works from the record's DescribeTable, so a renamed JSON key there changes these
// answers too.
Json ToJson(const SecurityPolicy& p) { return hub::RecordJson(p); }
Json ToJson(const PolicyEvaluation& e) { return hub::RecordJson(e); }
Json ToJson(const SBOMRecord& r) { return hub::RecordJson(r); }
Json ToJson(const VulnReport& r) { return hub::RecordJson(r); }
Json ToJson(const VulnFinding& f) { return hub::RecordJson(f); }

// VT_CHECK returns on a failed status, and nothing here undoes earlier steps: if
// vulnerability_reports fails, sbom_records is already migrated and the other three are not
// attempted.
Status AutoMigrate(const ctx::Context& c, const db::Database& db) {
  VT_CHECK(db::Migrate<SBOMRecord>(c, db));
  VT_CHECK(db::Migrate<VulnReport>(c, db));
  VT_CHECK(db::Migrate<VulnFinding>(c, db));
  VT_CHECK(db::Migrate<SecurityPolicy>(c, db));
  return db::Migrate<PolicyEvaluation>(c, db);
}

}  // namespace vantri::dorvane::security
