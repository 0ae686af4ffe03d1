/*
 * Runs one named tool through a chain of checks, several of which can end the call early with an
 * error that carries a code and a status. Execute resolves the tool and its switch, has
 * validateParams compare the parameters with the schema by way of matchType, and asks the
 * authorizer before safeExecute makes the call. Data, a reported failure or an exception turned
 * into an error then leaves as one Execution, after an audit record if there is an audit service.
 * The executor's own members are not changed by a run.
 */
#include "products/ostrel/tools/pipeline.h"

#include <cmath>
#include <exception>

#include <boost/stacktrace.hpp>

#include "platform/audit/audit_service.h"
#include "platform/auth/security_service.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::tools {
namespace {

Error coded(std::string detail, const char* code, int status) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status);
}

// The tool's Execute with every exception caught: "tool <name> panic:
// <description>", the call stack logged.
Result<ToolResult> safeExecute(const ctx::Context& run, const Tool& tool, const std::string& name, const Json& params,
                               const log::Logger& logger) {
  // Holds a copy of the text, because the exception object may be gone once its handler ends and
  // both the log entry and the returned error are built after that.
  std::string description;
  try {
    return tool.Execute(run, params);
  } catch (const std::exception& e) {
    description = e.what();
  } catch (...) {
    description = "unknown exception";
  }
  logger.Error(run, "tool panic recovered",
               {{"tool", name}, {"error", description},
                {"stack", boost::stacktrace::to_string(boost::stacktrace::stacktrace())}});
  // A crash becomes an ordinary error here, so Execute audits and returns it exactly as it does an
  // error the tool returned itself.
  return Fail(NewError("tool " + name + " panic: " + description));
}

}  // namespace

ExecuteOption WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](ExecuteConfig& cfg) { cfg.timeout = timeout; };
}

std::string toolExecutePermission(std::string_view name) { return "tool:" + std::string(name) + ":execute"; }

bool matchType(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  // An exact number is accepted by its kind alone, without conversion, so one too large for a
  // double, such as 1e400, still counts as a number.
  if (type == "number") return value.is_number() || json::IsExactNumber(value);
  if (type == "integer") {
    if (value.is_number_integer()) return true;
    // The whole text must parse as an integer: "42" passes, while "4.2", "3.0" and
    // 9223372036854775808, one past the signed 64-bit maximum, do not.
    if (json::IsExactNumber(value)) return text::ParseInt(text::TrimSpace(json::ExactNumberText(value))).has_value();
    if (!value.is_number_float()) return false;
    const double d = value.get<double>();
    // A float counts as an integer when it has no fraction: 3.0 truncates to 3 and is accepted,
    // 3.5 truncates to 3 and is not. Infinity equals its own truncation, so it needs the separate
    // finite test.
    return std::isfinite(d) && std::trunc(d) == d;
  }
  // A type name outside the list above accepts any value, null included.
  return true;
}

Error validateParams(const ParameterSchema* schema, const Json& input) {
  if (!schema) return nullptr;
  // False for every name when input is not an object, which keeps the input.at call below from
  // being reached on a value that has no keys.
  auto has = [&](const std::string& name) { return input.is_object() && input.contains(name); };
  // Presence is settled before types. A required name that is present with a null value passes
  // here and is refused by the type check instead.
  for (const auto& name : schema->Required) {
    if (!has(name)) return NewError("缺少必填参数: " + name);
  }
  // Walks the declared properties, not the input, so undeclared names in the input are ignored.
  for (const auto& [name, prop] : schema->Properties) {
    if (!has(name)) continue;
    const Json& v = input.at(name);
    if (!matchType(v, prop.Type)) return NewError("参数 " + name + " 类型错误: 期望 " + prop.Type);
    if (prop.Enum.empty()) continue;
    // Allowed values are strings, so a property with an enum takes only strings, whatever its
    // declared type. The comparison is exact: "run" does not match "RUN".
    if (!v.is_string()) return NewError("参数 " + name + " 类型错误: 期望 string（枚举值之一）");
    const auto& s = v.get_ref<const std::string&>();
    if (std::ranges::find(prop.Enum, s) == prop.Enum.end()) {
      return NewError("参数 " + name + " 取值 " + text::Quote(s) + " 不在允许范围 " + text::FormatList(prop.Enum));
    }
  }
  return nullptr;
}

Executor::Executor(std::shared_ptr<ToolRegistry> registry, std::shared_ptr<auth::PropertyAuthorizer> security,
                   std::shared_ptr<audit::AuditService> audit, log::Logger logger)
    : registry_(std::move(registry)), security_(std::move(security)), audit_(std::move(audit)), logger_(std::move(logger)) {}

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<ToolRegistry> registry,
                                      std::shared_ptr<auth::PropertyAuthorizer> security,
                                      std::shared_ptr<audit::AuditService> audit, log::Logger logger) {
  return std::make_shared<Executor>(std::move(registry), std::move(security), std::move(audit), std::move(logger));
}

// The record outlives a caller that went away: it is written without the
// caller's cancellation. Its failure changes nothing.
void Executor::logAudit(const ctx::Context& c, const std::string& user_id, const Json& details,
                        const std::string& result) const {
  if (!audit_) return;
  (void)audit_->LogEvent(c.WithoutCancel(), user_id, "TOOL_EXECUTE", details, result);
}

Execution Executor::Execute(const ctx::Context& c, const std::string& name, const Json& params_in,
                            const std::vector<ExecuteOption>& options) const {
  ExecuteConfig cfg;
  for (const auto& opt : options) {
    // An empty std::function is skipped, since calling one would throw. If the timeout is set
    // twice, the later option wins.
    if (opt) opt(cfg);
  }
  const std::string user_id = UserIDFromCtx(c);

  auto found = registry_->Get(name);
  if (!found) return {.Err = coded(found.error()->Error(), "TOOL_NOT_FOUND", 404)};
  const std::shared_ptr<const Tool> tool = std::move(*found);
  // The stored switch decides, as another instance may have changed it.
  auto enabled = registry_->EnabledNow(c, name);
  if (!enabled) return {.Err = coded("读取工具启用状态失败: " + ErrorText(enabled.error()), "DB_ERROR", 500)};
  if (!*enabled) return {.Err = coded("工具 " + text::Quote(name) + " 已被禁用", "TOOL_DISABLED", 403)};

  const Json empty = Json::object();
  // Both branches are const lvalues, so params is a reference and nothing is copied; empty must
  // therefore stay a named local that lives as long as params.
  const Json& params = params_in.is_null() ? empty : params_in;
  if (Error invalid = validateParams(tool->Parameters(), params)) {
    const std::string msg = invalid->Error();
    logAudit(c, user_id, Json{{"tool", name}, {"status", "validation_failed"}, {"error", msg}}, "FAILURE");
    return {.Err = coded(msg, "INVALID_PARAMETERS", 400)};
  }

  if (security_) {
    const std::string permission = toolExecutePermission(name);
    // Stays false unless the authorizer answers yes, so a missing user, a negative answer and a
    // failed check all meet the same refusal below.
    bool allowed = false;
    // A run without a user holds no roles.
    if (!user_id.empty()) {
      auto ok = security_->AuthorizeUser(c, user_id, "", permission);
      if (ok) {
        allowed = *ok;
      } else {
        logger_.Warn(c, "工具权限点检查失败，按无权限处理",
                     {{"tool", name}, {"user", user_id}, {"error", ErrorText(ok.error())}});
      }
    }
    if (!allowed) {
      logAudit(c, user_id, Json{{"tool", name}, {"status", "permission_denied"}, {"permission", permission}},
               "FAILURE");
      return {.Err = coded("用户无权限执行工具 " + text::Quote(name) + "（所需权限点 " + permission + "）",
                           "TOOL_PERMISSION_DENIED", 403)};
    }
  }

  if (tool->IsDangerous()) logger_.Warn(c, "dangerous tool executed", {{"tool", name}, {"user", user_id}});

  // The limit reaches the tool through its context. The call is made on this thread and waited
  // for, so a tool that ignores the context can run past it.
  const ctx::Context run = c.WithTimeout(cfg.timeout);
  const auto start = std::chrono::steady_clock::now();
  auto out = safeExecute(run, *tool, name, params, logger_);
  // Taken before the audit write, so that time is not counted. The cast drops fractions: 1.9 ms is
  // reported as 1.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  run.Cancel();

  if (!out) {
    logAudit(c, user_id, Json{{"tool", name}, {"status", "failed"}, {"error", ErrorText(out.error())}}, "FAILURE");
    return {.DurationMs = ms, .Err = out.error()};
  }
  if (out->Success) {
    logAudit(c, user_id, Json{{"tool", name}, {"status", "success"}}, "SUCCESS");
    return {.Value = std::move(out->Data), .DurationMs = ms};
  }
  logAudit(c, user_id, Json{{"tool", name}, {"status", "failed"}, {"error", out->Error}}, "FAILURE");
  // The failed tool's data is handed back beside the coded error, so a caller can still show a
  // partial result.
  return {.Value = std::move(out->Data), .DurationMs = ms, .Err = coded(out->Error, "TOOL_EXECUTION_FAILED", 500)};
}

}  // namespace vantri::ostrel::tools
