// Model routes, providers and call log, and the question-to-SQL log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// Which providers serve a task type; one row per (task_type, model_alias).
struct LlmRoute {
  static std::string TableName() { return "llm_routes"; }

  uint64_t ID = 0;
  std::string TaskType{};
  std::string ModelAlias{};
  std::string ProviderOrder{};
  std::string FallbackOrder{};
  int64_t CostLimitCents = 0;
  bool Enabled = true;
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One model provider. APIKeyEncrypted holds the encrypted secret text and is
// never written as JSON.
struct LlmProvider {
  static std::string TableName() { return "llm_providers"; }

  uint64_t ID = 0;
  std::string Name{};
  std::string Kind = "openai_compatible";
  std::string BaseURL{};
  std::string APIKeyEncrypted{};
  std::string DefaultModel{};
  double CostPer1K = 0;  // per thousand tokens
  int64_t Weight = 1;
  bool IsActive = true;
  int64_t Priority = 0;
  std::string Description{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One model call.
struct LLMCallLog {
  static std::string TableName() { return "llm_call_logs"; }

  uint64_t ID = 0;
  std::string TraceID{};
  std::string TaskName{};
  std::string Provider{};
  std::string Model{};
  std::string BaseURL{};
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  double Cost = 0;
  int64_t LatencyMs = 0;
  bool Success = false;
  bool Degraded = false;
  std::string Error{};
  std::string UserID{};
  std::string App{};
  Time CreatedAt{};
};

// One natural-language question and its outcome; ID is given by the writer.
struct NLQQueryLog {
  static std::string TableName() { return "nlq_query_logs"; }

  std::string ID{};
  std::string UserID{};
  std::string Question{};
  std::string Intent{};
  double Confidence = 0;
  std::string DataSource{};
  std::string SQLQuery{};
  std::string SQLExplanation{};
  std::string RAGContextJSON{};
  int64_t FixAttempts = 0;
  std::string ExecutionStatus{};
  std::string Error{};
  std::optional<int64_t> UserRating{};
  int64_t LatencyMS = 0;
  Time CreatedAt{};
};

const db::Table<LlmRoute>& DescribeTable(const LlmRoute*);
const db::Table<LlmProvider>& DescribeTable(const LlmProvider*);
const db::Table<LLMCallLog>& DescribeTable(const LLMCallLog*);
const db::Table<NLQQueryLog>& DescribeTable(const NLQQueryLog*);

}  // namespace vantri::model
