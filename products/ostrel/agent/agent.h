// The planning agent contract and the rule agent, its one implementation.
//
//   auto agent = agent::NewRuleAgent(executor, logger);
//   VT_TRY(auto plan, agent->Plan(c, goal));       // nlq_to_sql, then query_data
//   std::map<int64_t, agent::StepResult> done;
//   auto [res, err] = agent->Execute(c, plan[0], done);
//   done[plan[0].Order] = res;
//
// The rule agent never asks the model: every goal becomes the same two
// steps, the second reading the first's output through "{{step1.sql}}".
// Each step is one call of the tool pipeline with the context's tool user;
// after any failure it answers "retry", so the caller bounds the attempts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/ostrel/tools/pipeline.h"

namespace vantri::ostrel::agent {

struct PlanStep {
  std::string ID{};
  int64_t Order = 0;  // from 1; placeholders name this number
  std::string Description{};
  std::string ToolName{};
  Json ToolInput = Json::object();
  std::vector<std::string> DependsOn{};
};
// {"id","order","description","tool_name","tool_input","depends_on"?}.
Json ToJson(const PlanStep& s);

struct StepResult {
  std::string StepID{};
  bool Success = false;
  Json Output{};  // null: absent
  std::string Error{};
  int64_t DurationMs = 0;
};
// {"step_id","success","output"?,"error"?,"duration_ms"}.
Json ToJson(const StepResult& r);

struct NextAction {
  std::string Action{};
  std::string Reason{};
};

// The results so far, by step order.
using StepResults = std::map<int64_t, StepResult>;

class Agent {
 public:
  virtual ~Agent() = default;
  // On failure the failed result comes back together with its error.
  virtual std::pair<StepResult, Error> Execute(const ctx::Context& c, const PlanStep& step,
                                               const StepResults& results) const = 0;
  virtual Result<std::vector<PlanStep>> Plan(const ctx::Context& c, const std::string& goal) const = 0;
  virtual Result<NextAction> Reflect(const ctx::Context& c, const std::string& goal, const PlanStep& failed,
                                     const Error& err) const = 0;
};

class ruleAgent final : public Agent {
 public:
  ruleAgent(std::shared_ptr<const tools::Executor> executor, log::Logger logger)
      : executor_(std::move(executor)), logger_(std::move(logger)) {}

  std::pair<StepResult, Error> Execute(const ctx::Context& c, const PlanStep& step,
                                       const StepResults& results) const override;
  // "任务目标不能为空" for a blank goal.
  Result<std::vector<PlanStep>> Plan(const ctx::Context& c, const std::string& goal) const override;
  // Always "retry".
  Result<NextAction> Reflect(const ctx::Context& c, const std::string& goal, const PlanStep& failed,
                             const Error& err) const override;

 private:
  std::shared_ptr<const tools::Executor> executor_;
  log::Logger logger_;
};

std::shared_ptr<Agent> NewRuleAgent(std::shared_ptr<const tools::Executor> executor, log::Logger logger);

// A copy of input with each text that holds "{{stepN.field}}" replaced by
// that field of step N's successful object output (the first placeholder
// of a text decides; the text around it goes). Other values are copied as
// they are.
Result<Json> resolveInput(const Json& input, const StepResults& results);

}  // namespace vantri::ostrel::agent
