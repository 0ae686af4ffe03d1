#include "products/caldrin/pipeline/quality.h"

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/json.h"

namespace vantri::caldrin::pipeline {

const db::Table<DataQualityIssue>& DescribeTable(const DataQualityIssue*) {
  using T = DataQualityIssue;
  static const auto t =
      db::Table<T>("data_quality_issues")
          .Column("id", &T::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
          .Column("rule_id", &T::RuleID, {.not_null = true, .indexed = true, .json = "rule_id"})
          .Column("affected_table", &T::AffectedTable, {.size = 128, .not_null = true, .json = "affected_table"})
          .Column("affected_rows", &T::AffectedRows, {.type = "text", .json = "affected_rows"})
          .Column("status", &T::Status,
                  {.size = 16, .not_null = true, .default_value = "'open'", .indexed = true, .json = "status"})
          .Column("created_at", &T::CreatedAt, {.set_at_insert = true, .json = "created_at"})
          .Column("updated_at", &T::UpdatedAt, {.set_at_write = true, .json = "updated_at"});
  return t;
}

Json ToJson(const DataQualityIssue& i) {
  Json out = model::ColumnsToJson(i);
  auto rows = json::Parse(i.AffectedRows);
  out["affected_rows"] = i.AffectedRows.empty() || !rows ? Json(nullptr) : *rows;
  return out;
}

Status AutoMigrateIssues(const ctx::Context& c, const db::Database& db) { return db::Migrate<DataQualityIssue>(c, db); }

std::shared_ptr<QualityService> NewQualityService(db::Database db) {
  return std::make_shared<QualityService>(std::move(db));
}

Status QualityService::CreateIssue(const ctx::Context& c, const DataQualityRule& rule, const std::string& table,
                                   const QualityCheckResult& result) {
  Json sample = nullptr;
  if (!result.Sample.empty()) sample = Json(result.Sample);
  DataQualityIssue issue;
  issue.RuleID = rule.ID;
  issue.AffectedTable = table;
  issue.AffectedRows = json::Write(Json{{"count", result.Failed}, {"sample", sample}});
  issue.Status = "open";
  return db::Insert(c, db_, issue);
}

Result<std::vector<DataQualityIssue>> QualityService::ListIssues(const ctx::Context& c, const std::string& status) {
  if (status.empty()) return db::Find<DataQualityIssue>(c, db_, "", {}, {.order_by = "created_at DESC, id DESC"});
  return db::Find<DataQualityIssue>(c, db_, "status = ?", {status}, {.order_by = "created_at DESC, id DESC"});
}

}  // namespace vantri::caldrin::pipeline
