/*
 * Binds the members of four record structs to table columns, each with its storage options and
 * JSON key. The pointer argument of DescribeTable only selects the overload and is not read; the
 * returned description is built on the first call. The same description drives both the migration
 * and ToJson, so the order of the Column calls sets the column order of a new table and the key
 * order of the JSON.
 */
#include "platform/model/llm.h"

namespace vantri::model {

// The last index is unique over the pair: a second ("nlq", "main") row is refused, while ("nlq",
// "backup") fits beside the first. The column defaults repeat the struct's initializers (0 and
// true); change both together, or rows written without the column will differ from rows inserted
// from a record.
const db::Table<LlmRoute>& DescribeTable(const LlmRoute*) {
  using R = LlmRoute;
  // A function-local static is initialized once, even with concurrent first calls, and lives until
  // the program ends, so callers may keep the reference. t holds the table by value, not a
  // reference into the chain's temporary.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("task_type", &R::TaskType, {.not_null = true, .indexed = true, .json = "task_type"})
      .Column("model_alias", &R::ModelAlias, {.not_null = true, .json = "model_alias"})
      .Column("provider_order", &R::ProviderOrder, {.json = "provider_order"})
      .Column("fallback_order", &R::FallbackOrder, {.json = "fallback_order"})
      .Column("cost_limit_cents", &R::CostLimitCents,
              {.default_value = "0", .json = "cost_limit_cents"})
      .Column("enabled", &R::Enabled, {.default_value = "true", .json = "enabled"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"})
      .Index("idx_llm_route_task_alias", {"task_type", "model_alias"}, true);
  return t;
}

// The key in .json and the column name are separate contracts: renaming cost_per1_k changes the
// stored table, renaming cost_per_1k changes what JSON readers see. api_key_encrypted is stored
// like the other columns, but its "-" must stay, as it alone keeps the secret out of ToJson.
const db::Table<LlmProvider>& DescribeTable(const LlmProvider*) {
  using R = LlmProvider;
  // default_value is SQL text, so the string default of kind carries its own single quotes while
  // numbers and true stand bare.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("name", &R::Name, {.not_null = true, .unique = true, .json = "name"})
      .Column("kind", &R::Kind,
              {.not_null = true, .default_value = "'openai_compatible'", .json = "kind"})
      .Column("base_url", &R::BaseURL, {.type = "varchar(512)", .json = "base_url"})
      .Column("api_key_encrypted", &R::APIKeyEncrypted, {.json = "-"})
      .Column("default_model", &R::DefaultModel, {.type = "varchar(128)", .json = "default_model"})
      .Column("cost_per1_k", &R::CostPer1K, {.default_value = "0", .json = "cost_per_1k"})
      .Column("weight", &R::Weight, {.default_value = "1", .json = "weight"})
      .Column("is_active", &R::IsActive, {.default_value = "true", .json = "is_active"})
      .Column("priority", &R::Priority, {.default_value = "0", .json = "priority"})
      .Column("description", &R::Description, {.json = "description"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// The omit_empty columns vanish from the JSON when empty; zero counts, a zero cost and false flags
// are still written. trace_id is indexed but not unique, so several calls can share one trace.
const db::Table<LLMCallLog>& DescribeTable(const LLMCallLog*) {
  using R = LLMCallLog;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .auto_increment = true, .json = "id"})
      .Column("trace_id", &R::TraceID, {.not_null = true, .indexed = true, .json = "trace_id"})
      .Column("task_name", &R::TaskName, {.indexed = true, .json = "task_name"})
      .Column("provider", &R::Provider, {.indexed = true, .json = "provider"})
      .Column("model", &R::Model, {.json = "model"})
      .Column("base_url", &R::BaseURL, {.json = "base_url", .omit_empty = true})
      .Column("prompt_tokens", &R::PromptTokens, {.json = "prompt_tokens"})
      .Column("completion_tokens", &R::CompletionTokens, {.json = "completion_tokens"})
      .Column("total_tokens", &R::TotalTokens, {.json = "total_tokens"})
      .Column("cost", &R::Cost, {.json = "cost"})
      .Column("latency_ms", &R::LatencyMs, {.json = "latency_ms"})
      .Column("success", &R::Success, {.json = "success"})
      .Column("degraded", &R::Degraded, {.json = "degraded"})
      .Column("error", &R::Error, {.json = "error", .omit_empty = true})
      .Column("user_id", &R::UserID, {.indexed = true, .json = "user_id", .omit_empty = true})
      .Column("app", &R::App, {.json = "app", .omit_empty = true})
      .Column("created_at", &R::CreatedAt,
              {.indexed = true, .set_at_insert = true, .json = "created_at"});
  return t;
}

// id is a text key without auto_increment, so the writer must fill it before the insert. Unlike in
// the call log, an empty error is still written to JSON, and an absent user_rating shows as null.
const db::Table<NLQQueryLog>& DescribeTable(const NLQQueryLog*) {
  using R = NLQQueryLog;
  // Column order matters in the closing index: with user_id and execution_status fixed by
  // equality, the matching entries already lie sorted by rating and then time. Moving user_rating
  // forward would lose that.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.primary_key = true, .json = "id"})
      .Column("user_id", &R::UserID, {.indexed = true, .json = "user_id"})
      .Column("question", &R::Question, {.not_null = true, .json = "question"})
      .Column("intent", &R::Intent, {.json = "intent"})
      .Column("confidence", &R::Confidence, {.json = "confidence"})
      .Column("data_source", &R::DataSource, {.json = "data_source"})
      .Column("sql_query", &R::SQLQuery, {.json = "sql_query"})
      .Column("sql_explanation", &R::SQLExplanation, {.json = "sql_explanation"})
      .Column("rag_context_json", &R::RAGContextJSON, {.json = "rag_context_json"})
      .Column("fix_attempts", &R::FixAttempts, {.json = "fix_attempts"})
      .Column("execution_status", &R::ExecutionStatus,
              {.indexed = true, .json = "execution_status"})
      .Column("error", &R::Error, {.json = "error"})
      .Column("user_rating", &R::UserRating, {.json = "user_rating"})
      .Column("latency_ms", &R::LatencyMS, {.json = "latency_ms"})
      .Column("created_at", &R::CreatedAt,
              {.indexed = true, .set_at_insert = true, .json = "created_at"})
      // A user's successful questions in few-shot order (rating, then time).
      .Index("idx_nlq_query_logs_user_status_rating", {"user_id", "execution_status", "user_rating", "created_at"});
  return t;
}

}  // namespace vantri::model
