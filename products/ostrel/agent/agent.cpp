/*
 * Plans a goal as two fixed tool calls and runs one step at a time, feeding earlier outputs into
 * later inputs. Execute resolves the step's placeholders first and calls the tool executor only if
 * that works. Results are looked up by step order, so the caller must store each one under its
 * step's Order before running a step that refers to it. Failures travel twice, as text in the
 * StepResult and as the error beside it.
 */
#include "products/ostrel/agent/agent.h"

#include <re2/re2.h>

#include <charconv>

#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::agent {
namespace {

// Compiled once, on first use. The field group takes only letters and underscores, so
// "{{step1.sql2}}" and "{{ step1.sql }}" do not match and stay plain text.
const RE2& placeholderRe() {
  static const RE2 re(R"(\{\{step(\d+)\.([a-zA-Z_]+)\}\})");
  return re;
}

}  // namespace

Json ToJson(const PlanStep& s) {
  // A null tool input is shown as an empty object, so readers of tool_input never meet null in its
  // place.
  Json j{{"id", s.ID},
         {"order", s.Order},
         {"description", s.Description},
         {"tool_name", s.ToolName},
         {"tool_input", s.ToolInput.is_null() ? Json::object() : s.ToolInput}};
  if (!s.DependsOn.empty()) j["depends_on"] = s.DependsOn;
  return j;
}

Json ToJson(const StepResult& r) {
  Json j{{"step_id", r.StepID}, {"success", r.Success}};
  if (!r.Output.is_null()) j["output"] = r.Output;
  if (!r.Error.empty()) j["error"] = r.Error;
  j["duration_ms"] = r.DurationMs;
  return j;
}

// Looks only at top-level texts; strings inside nested objects or arrays are not searched. The
// first placeholder that cannot be resolved fails the whole call, so no half-filled input is
// returned. Anything but an object gives {}.
Result<Json> resolveInput(const Json& input, const StepResults& results) {
  Json out = Json::object();
  if (!input.is_object()) return out;
  for (const auto& [key, value] : input.items()) {
    if (!value.is_string()) {
      out[key] = value;
      continue;
    }
    const std::string& s = value.get_ref<const std::string&>();
    std::string digits, field;
    if (!RE2::PartialMatch(s, placeholderRe(), &digits, &field)) {
      out[key] = value;
      continue;
    }
    int64_t order = 0;
    // The pattern does not bound the number of digits. from_chars reports overflow instead of
    // throwing: "01" gives 1, while twenty nines do not fit and are treated as a step that was not
    // found.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), order);
    const bool representable = ec == std::errc() && end == digits.data() + digits.size();
    // Leading zeros name the same step; a number too large names none.
    std::string shown = representable ? std::to_string(order) : digits;
    auto it = representable ? results.find(order) : results.end();
    if (it == results.end() || !it->second.Success) {
      return Fail(NewError("步骤 " + shown + " 尚未成功，无法解析占位符 " + s));
    }
    const Json& output = it->second.Output;
    if (!output.is_object()) return Fail(NewError("步骤 " + shown + " 输出格式不支持占位符解析"));
    auto f = output.find(field);
    if (f == output.end()) return Fail(NewError("步骤 " + shown + " 输出中不存在字段 " + text::Quote(field)));
    // The field keeps its own JSON type and is not searched again, so an output that itself
    // contains "{{step1.sql}}" is passed on literally.
    out[key] = *f;
  }
  return out;
}

Result<std::vector<PlanStep>> ruleAgent::Plan(const ctx::Context& c, const std::string& goal) const {
  // Trimming serves the blank check and the log line; the plan carries the goal with its outer
  // spaces.
  const std::string trimmed(text::TrimUnicodeSpace(goal));
  if (trimmed.empty()) return Fail(NewError("任务目标不能为空"));
  logger_.Info(c, "agent rule planner generating plan", {{"goal", trimmed}});
  std::vector<PlanStep> plan;
  plan.push_back({.ID = util::NewUUID(),
                  .Order = 1,
                  .Description = "将自然语言目标转换为 SQL",
                  .ToolName = "nlq_to_sql",
                  .ToolInput = Json{{"question", goal}}});
  // DependsOn holds the first step's Order as text, not its generated ID. The placeholder works
  // only if that step's output is an object with a "sql" field.
  plan.push_back({.ID = util::NewUUID(),
                  .Order = 2,
                  .Description = "执行生成的 SQL 并返回查询结果",
                  .ToolName = "query_data",
                  .ToolInput = Json{{"sql", "{{step1.sql}}"}},
                  .DependsOn = {"1"}});
  return plan;
}

std::pair<StepResult, Error> ruleAgent::Execute(const ctx::Context& c, const PlanStep& step,
                                                const StepResults& results) const {
  auto input = resolveInput(step.ToolInput, results);
  if (!input) {
    // The tool has not been called at this point, so DurationMs stays 0.
    return {StepResult{.StepID = step.ID, .Success = false, .Error = ErrorText(input.error())}, input.error()};
  }
  auto run = executor_->Execute(c, step.ToolName, *input);
  if (run.Err) {
    logger_.Warn(c, "agent step execute failed", {{"tool", step.ToolName}, {"error", ErrorText(run.Err)}});
    // A failed tool's data stays behind: the step's output is empty.
    return {StepResult{.StepID = step.ID, .Success = false, .Error = ErrorText(run.Err), .DurationMs = run.DurationMs},
            run.Err};
  }
  logger_.Info(c, "agent step execute succeeded", {{"tool", step.ToolName}, {"duration_ms", run.DurationMs}});
  return {StepResult{.StepID = step.ID, .Success = true, .Output = std::move(run.Value), .DurationMs = run.DurationMs},
          nullptr};
}

Result<NextAction> ruleAgent::Reflect(const ctx::Context& c, const std::string&, const PlanStep& failed,
                                      const Error& err) const {
  logger_.Warn(c, "agent step failed, scheduling retry", {{"tool", failed.ToolName}, {"error", ErrorText(err)}});
  return NextAction{.Action = "retry", .Reason = "步骤 " + failed.ToolName + " 执行失败，准备重试: " + ErrorText(err)};
}

std::shared_ptr<Agent> NewRuleAgent(std::shared_ptr<const tools::Executor> executor, log::Logger logger) {
  return std::make_shared<ruleAgent>(std::move(executor), std::move(logger));
}

}  // namespace vantri::ostrel::agent
