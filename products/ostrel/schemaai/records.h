// Records of schema inference: the stored relationship and column
// suggestions, the catalogue view a run reads, and the run's summary.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/db/record.h"
#include "platform/json/json.h"
#include "platform/task/task.h"

namespace vantri::ostrel::schemaai {

// A directed link: the from column holds values that point to the to column.
struct InferredRelationship {
  std::string ID{};
  std::string DataSourceID{};
  std::string FromTable{}, FromColumn{}, ToTable{}, ToColumn{};
  std::string RelationType{};
  // From 0 to 1 with two decimals, as clampRound leaves it.
  double Confidence = 0;
  // JSON kept as text, so its members vary with the source and with whether samples were compared.
  std::string Evidence{};
  std::string Source{};
  // Becomes "confirmed" or "rejected" once decided; saveRelationships leaves such rows unchanged.
  std::string Status = "suggested";
  // Left unset by the inference steps; the table description fills it at insert.
  Time CreatedAt{};
};
const db::Table<InferredRelationship>& DescribeTable(const InferredRelationship*);
Json ToJson(const InferredRelationship& r);

struct ColumnAnnotation {
  std::string ID{};
  std::string DataSourceID{};
  std::string TblName{}, ColumnName{};
  std::string SemanticType{};
  std::string Description{};
  double Confidence = 0;
  std::string Source{};
  std::string Status = "suggested";
  Time CreatedAt{};
};
const db::Table<ColumnAnnotation>& DescribeTable(const ColumnAnnotation*);
Json ToJson(const ColumnAnnotation& r);

struct ColumnMeta {
  std::string Name{}, DataType{};
  bool IsPrimaryKey = false, IsNullable = false;
};

// One table of the catalogue; model answers are accepted only for tables and columns found in such
// a list.
struct TableMeta {
  std::string Name{}, Description{};
  std::vector<ColumnMeta> Columns{};
};

struct InferRun {
  std::string RunID{}, DataSourceID{};
  int Tables = 0, SampledTables = 0, Candidates = 0, Relationships = 0, Annotations = 0;
  // Starts at the rule result, the outcome when the model adds nothing usable.
  std::string Source = "rule_only";
  int LLMRetries = 0;
  int64_t DurationMS = 0;
};
Json ToJson(const InferRun& r);

// Parts that are not set are left out of the JSON.
struct InferResult {
  std::string TaskID{};
  std::optional<task::Task> Task{};
  std::optional<InferRun> Run{};
};
Json ToJson(const InferResult& r);

}  // namespace vantri::ostrel::schemaai
