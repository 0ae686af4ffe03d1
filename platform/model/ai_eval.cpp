/*
 * Maps the evaluation records to tables: the test cases, the runs, the result of a case within a
 * run, and feedback from users. A result points to its run and its case by id, but no table here
 * declares a reference, so the code that writes or deletes rows must keep those ids matched. Each
 * description is built once, on first use, and shared by later callers.
 */
#include "platform/model/ai_eval.h"

namespace vantri::model {

// Only difficulty and data_source have defaults, so category, question and expected_sql must be
// supplied. The expected_caliber column is not marked not null. Category and data_source are
// indexed, which suits picking cases by either.
const db::Table<EvalTestCase>& DescribeTable(const EvalTestCase*) {
  using R = EvalTestCase;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(36)", .primary_key = true, .json = "id"})
      .Column("category", &R::Category, {.not_null = true, .indexed = true, .json = "category"})
      .Column("question", &R::Question, {.not_null = true, .json = "question"})
      .Column("expected_sql", &R::ExpectedSQL, {.not_null = true, .json = "expected_sql"})
      .Column("difficulty", &R::Difficulty,
              {.not_null = true, .default_value = "'easy'", .json = "difficulty"})
      .Column("data_source", &R::DataSource,
              {.not_null = true, .default_value = "'ostrel_demo_warehouse'", .indexed = true,
               .json = "data_source"})
      .Column("expected_caliber", &R::ExpectedCaliber, {.json = "expected_caliber"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"})
      .Column("updated_at", &R::UpdatedAt,
              {.set_at_insert = true, .set_at_write = true, .json = "updated_at"});
  return t;
}

// Totals, rates and averages are plain stored columns: nothing here computes them from the case
// results, so whoever changes the results of a run must write these figures again. They have
// neither a default nor a not null mark. The insert sets created_at, but started_at has to be set
// by the code.
const db::Table<EvalRun>& DescribeTable(const EvalRun*) {
  using R = EvalRun;
  // There is no updated_at column, so a change of status leaves no time behind. The owner column
  // has no JSON name, unlike the rest of the table.
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(36)", .primary_key = true, .json = "id"})
      .Column("status", &R::Status, {.not_null = true, .indexed = true, .json = "status"})
      .Column("total_cases", &R::TotalCases, {.json = "total_cases"})
      .Column("passed_cases", &R::PassedCases, {.json = "passed_cases"})
      .Column("execution_accuracy", &R::ExecutionAccuracy, {.json = "execution_accuracy"})
      .Column("exact_match_rate", &R::ExactMatchRate, {.json = "exact_match_rate"})
      .Column("syntax_validity_rate", &R::SyntaxValidityRate, {.json = "syntax_validity_rate"})
      .Column("caliber_cases", &R::CaliberCases, {.json = "caliber_cases"})
      .Column("caliber_hits", &R::CaliberHits, {.json = "caliber_hits"})
      .Column("caliber_accuracy", &R::CaliberAccuracy, {.json = "caliber_accuracy"})
      .Column("avg_latency_ms", &R::AvgLatencyMS, {.json = "avg_latency_ms"})
      .Column("avg_tokens", &R::AvgTokens, {.json = "avg_tokens"})
      .Column("model_alias", &R::ModelAlias, {.type = "varchar(128)", .json = "model_alias"})
      .Column("prompt_version", &R::PromptVersion, {.type = "varchar(128)", .json = "prompt_version"})
      .Column("error", &R::Error, {.json = "error"})
      .Column("started_at", &R::StartedAt, {.json = "started_at"})
      .Column("created_at", &R::CreatedAt,
              {.indexed = true, .set_at_insert = true, .json = "created_at"})
      .Column("owner", &R::Owner, {.size = 64, .not_null = true, .default_value = "''"});
  return t;
}

// The question and expected_sql columns exist here as well as in the test case, so a result can
// keep the text it was judged against after the case is edited. The columns run_id and case_id are
// indexed one by one, with no unique rule over the pair: writing a case twice for one run gives
// two rows.
const db::Table<EvalCaseResult>& DescribeTable(const EvalCaseResult*) {
  using R = EvalCaseResult;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(36)", .primary_key = true, .json = "id"})
      .Column("run_id", &R::RunID,
              {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "run_id"})
      .Column("case_id", &R::CaseID,
              {.type = "varchar(36)", .not_null = true, .indexed = true, .json = "case_id"})
      .Column("question", &R::Question, {.json = "question"})
      .Column("generated_sql", &R::GeneratedSQL, {.json = "generated_sql"})
      .Column("expected_sql", &R::ExpectedSQL, {.json = "expected_sql"})
      .Column("execution_status", &R::ExecutionStatus,
              {.indexed = true, .json = "execution_status"})
      .Column("result_match", &R::ResultMatch, {.json = "result_match"})
      .Column("exact_match", &R::ExactMatch, {.json = "exact_match"})
      .Column("syntax_valid", &R::SyntaxValid, {.json = "syntax_valid"})
      .Column("caliber_match", &R::CaliberMatch, {.json = "caliber_match"})
      .Column("error", &R::Error, {.json = "error"})
      .Column("latency_ms", &R::LatencyMS, {.json = "latency_ms"})
      .Column("tokens", &R::Tokens, {.json = "tokens"})
      .Column("created_at", &R::CreatedAt, {.set_at_insert = true, .json = "created_at"});
  return t;
}

// The default of feedback_type is the word 'empty', not an empty string, so a query for rows
// without a type must look for that word. Feedback here holds its own question and SQL text and
// has no message id, so it cannot be joined to a conversation message by key.
const db::Table<UserFeedback>& DescribeTable(const UserFeedback*) {
  using R = UserFeedback;
  static const auto t = db::Table<R>(R::TableName())
      .Column("id", &R::ID, {.type = "varchar(36)", .primary_key = true, .json = "id"})
      .Column("user_id", &R::UserID,
              {.type = "varchar(255)", .not_null = true, .indexed = true, .json = "user_id"})
      .Column("question", &R::Question, {.json = "question"})
      .Column("sql_query", &R::SQLQuery, {.json = "sql_query"})
      .Column("rating", &R::Rating, {.indexed = true, .json = "rating"})
      .Column("feedback_type", &R::FeedbackType,
              {.default_value = "'empty'", .indexed = true, .json = "feedback_type"})
      .Column("comment", &R::Comment, {.json = "comment"})
      .Column("created_at", &R::CreatedAt,
              {.indexed = true, .set_at_insert = true, .json = "created_at"});
  return t;
}

}  // namespace vantri::model
