// The AI product's knowledge base, prompt templates and metric definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// A folder of the knowledge base; folders nest through ParentID.
struct KnowledgeDirectory {
  static std::string TableName() { return "knowledge_directories"; }

  uint64_t ID = 0;
  std::string Name{};
  std::optional<int64_t> ParentID{};
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A document of the knowledge base at its current version.
struct KnowledgeDocument {
  static std::string TableName() { return "knowledge_documents"; }

  uint64_t ID = 0;
  std::string Title{};
  std::optional<int64_t> DirectoryID{};
  std::string Format = "text";
  std::string ContentHash{};
  std::string Status = "active";
  std::string Tags{};
  int64_t Version = 1;
  std::string CreatedBy{};  // the user id of who wrote it
  // Written by an administrator: serves everyone's retrieval; otherwise
  // only its author's.
  bool Shared = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

// The full text of one version of a document.
struct KnowledgeVersion {
  static std::string TableName() { return "knowledge_versions"; }

  uint64_t ID = 0;
  uint64_t DocumentID = 0;
  int64_t Version = 0;
  std::string Content{};
  std::string ContentHash{};
  std::string ChangeNote{};
  Time CreatedAt{};
};

// One retrieval chunk of a document version with the state of its vector.
struct KnowledgeChunk {
  static std::string TableName() { return "knowledge_chunks"; }

  uint64_t ID = 0;
  uint64_t DocumentID = 0;
  int64_t Version = 0;
  int64_t ChunkIndex = 0;
  std::string Content{};
  std::string ContentHash{};
  int64_t CharOffset = 0;
  std::string VectorID{};
  std::string VectorStatus = "pending";
  Time CreatedAt{};
};

// One version of a named prompt template.
struct Prompt {
  static std::string TableName() { return "prompts"; }

  uint64_t ID = 0;
  std::string Name{};
  int64_t Version = 0;
  std::string Content{};
  bool Active = false;
  std::string ModelFamily = "deepseek";
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// A business metric with its formula (table metric_definitions).
struct MetricDefinition {
  uint64_t ID = 0;
  std::string MetricName{};
  std::optional<std::string> MetricAlias{};
  std::optional<int64_t> DataSourceID{};
  std::optional<std::string> DataSourceName{};
  std::string DefinitionFormula{};
  std::optional<std::string> MonitoringQuery{};
  std::optional<std::string> Dependencies{};
  std::optional<std::string> BusinessMeaning{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<KnowledgeDirectory>& DescribeTable(const KnowledgeDirectory*);
const db::Table<KnowledgeDocument>& DescribeTable(const KnowledgeDocument*);
const db::Table<KnowledgeVersion>& DescribeTable(const KnowledgeVersion*);
const db::Table<KnowledgeChunk>& DescribeTable(const KnowledgeChunk*);
const db::Table<Prompt>& DescribeTable(const Prompt*);
const db::Table<MetricDefinition>& DescribeTable(const MetricDefinition*);

}  // namespace vantri::model
