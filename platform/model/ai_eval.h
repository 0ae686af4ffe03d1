// The AI product's question-to-SQL evaluation and answer feedback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/db/record.h"
#include "platform/text/text.h"

namespace vantri::model {

// One golden question with its expected SQL; ID is a UUID text.
struct EvalTestCase {
  static std::string TableName() { return "eval_test_cases"; }

  std::string ID{};
  std::string Category{};
  std::string Question{};
  std::string ExpectedSQL{};
  std::string Difficulty = "easy";
  std::string DataSource = "ostrel_demo_warehouse";
  std::string ExpectedCaliber{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// One evaluation run with its aggregate scores; ID is a UUID text.
struct EvalRun {
  static std::string TableName() { return "eval_runs"; }

  std::string ID{};
  std::string Status{};
  int64_t TotalCases = 0;
  int64_t PassedCases = 0;
  double ExecutionAccuracy = 0;
  double ExactMatchRate = 0;
  double SyntaxValidityRate = 0;
  int64_t CaliberCases = 0;
  int64_t CaliberHits = 0;
  double CaliberAccuracy = 0;
  double AvgLatencyMS = 0;
  double AvgTokens = 0;
  std::string ModelAlias{};
  std::string PromptVersion{};
  std::string Error{};
  Time StartedAt{};
  Time CreatedAt{};
  // The registry id of the process that runs it ("" before owners were
  // recorded).
  std::string Owner{};
};

// The result of one case within a run; ID is a UUID text.
struct EvalCaseResult {
  static std::string TableName() { return "eval_case_results"; }

  std::string ID{};
  std::string RunID{};
  std::string CaseID{};
  std::string Question{};
  std::string GeneratedSQL{};
  std::string ExpectedSQL{};
  std::string ExecutionStatus{};
  bool ResultMatch = false;
  bool ExactMatch = false;
  bool SyntaxValid = false;
  bool CaliberMatch = false;
  std::string Error{};
  int64_t LatencyMS = 0;
  int64_t Tokens = 0;
  Time CreatedAt{};
};

// A user's feedback on a question-to-SQL answer; ID is a UUID text.
struct UserFeedback {
  static std::string TableName() { return "user_feedback"; }

  std::string ID{};
  std::string UserID{};
  std::string Question{};
  std::string SQLQuery{};
  std::optional<int64_t> Rating{};
  std::string FeedbackType = "empty";
  std::string Comment{};
  Time CreatedAt{};
};

const db::Table<EvalTestCase>& DescribeTable(const EvalTestCase*);
const db::Table<EvalRun>& DescribeTable(const EvalRun*);
const db::Table<EvalCaseResult>& DescribeTable(const EvalCaseResult*);
const db::Table<UserFeedback>& DescribeTable(const UserFeedback*);

}  // namespace vantri::model
