/*
 * Keeps expression functions in a table and mirrors them into the process-wide expression
 * registry. Create and Update validate the input, check that the body compiles, write the row and
 * then refresh the registry; Delete removes the row first and the entry after it. A registered
 * entry holds just the name and a weak reference to the service, and evalUserFunction reads the
 * row again on each call. Positional arguments from expressions and named ones from Test both end
 * up as a map from parameter name to value, against which the body is evaluated.
 */
#include "products/caldrin/ontology/functions.h"

#include <set>

#include "platform/db/crud.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/ontology/errors.h"
#include "products/caldrin/workflow/expr.h"
#include "products/caldrin/ontology/validate.h"

namespace vantri::caldrin::ontology {

using namespace vantri::caldrin::workflow;

namespace {

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }
std::string Q(std::string_view s) { return text::Quote(s); }
// The detail of a coded error, the text of any other.
std::string Why(const Error& err) {
  // Wrapping just the detail keeps the error code from being repeated at each level when one
  // function's failure passes through another.
  if (auto q = ierr::AsQuendel(err)) return q->Detail;
  return ErrorText(err);
}

// Turns the stored JSON into parameters. null is an empty list, absent or null members keep their
// defaults ("" and false), and the first entry of a wrong type fails the whole list. Names are not
// trimmed here, so callers trim them before use.
Result<std::vector<FunctionParam>> DecodeParams(std::string_view raw) {
  VT_TRY(auto j, json::Parse(raw));
  std::vector<FunctionParam> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(NewError(std::string("json: cannot read ") + j.type_name() + " as a parameter list"));
  for (const auto& e : j) {
    if (!e.is_object()) return Fail(NewError(std::string("json: cannot read ") + e.type_name() + " as a parameter"));
    FunctionParam p;
    auto str = [&](const char* k, std::string& dst) -> Status {
      auto it = e.find(k);
      if (it == e.end() || it->is_null()) return {};
      if (!it->is_string()) return Fail(NewError(std::string("json: parameter ") + k + " is not a text"));
      dst = it->get<std::string>();
      return {};
    };
    VT_CHECK(str("name", p.name));
    VT_CHECK(str("type", p.type));
    if (auto it = e.find("required"); it != e.end() && !it->is_null()) {
      if (!it->is_boolean()) return Fail(NewError("json: parameter required is not a truth value"));
      p.required = it->get<bool>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Collects the problems instead of stopping at the first, so a caller sees them together; an empty
// result means valid input. Whether the body compiles is checked separately by Create and Update.
std::vector<ValidationError> validateFunctionInput(const FunctionInput& in) {
  std::vector<ValidationError> out;
  std::string name = Trim(in.name);
  if (name.empty()) {
    out.push_back({"name", "name 必填"});
  } else if (!MatchesObjectNamePattern(name)) {
    out.push_back({"name", "name 须为小写字母开头的小写字母/数字/下划线"});
  } else if (IsBuiltinFunctionName(name)) {
    // A stored function may not take the name of a built-in such as len.
    out.push_back({"name", "name " + Q(name) + " 与内置函数冲突"});
  }
  if (Trim(in.body).empty()) out.push_back({"body", "body 必填"});
  if (!in.params.empty()) {
    auto params = DecodeParams(in.params);
    if (!params) {
      out.push_back({"params", "params 须为参数数组 JSON: " + ErrorText(params.error())});
    } else {
      // Names are compared after trimming because the argument maps use trimmed names as keys: "a"
      // and " a " would share one slot. The second is reported, here as params[1].name.
      std::set<std::string> seen;
      for (size_t i = 0; i < params->size(); ++i) {
        std::string field = "params[" + std::to_string(i) + "].name";
        std::string n = Trim((*params)[i].name);
        if (n.empty()) {
          out.push_back({field, "参数名必填"});
        } else if (!MatchesObjectNamePattern(n)) {
          out.push_back({field, "参数名须为小写字母开头的小写字母/数字/下划线"});
        }
        // Runs for empty names as well, so two empty names give the second entry both a
        // missing-name and a duplicate problem.
        if (!seen.insert(n).second) out.push_back({field, "参数名 " + Q(n) + " 重复"});
      }
    }
  }
  return out;
}

}  // namespace

// Absent or null text members leave the target as it was, and a value of another type is an error
// rather than an empty text. Unknown members are ignored.
Status FromJson(const Json& j, FunctionInput& o) {
  if (!j.is_object()) return Fail(NewError("json: request is not an object"));
  for (auto [k, dst] : {std::pair{"name", &o.name}, std::pair{"description", &o.description},
                        std::pair{"return_type", &o.return_type}, std::pair{"body", &o.body}}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(NewError(std::string("json: ") + k + " is not a text"));
    *dst = it->get<std::string>();
  }
  // Kept as raw JSON text, whose shape is checked later by validateFunctionInput.
  o.params = j.contains("params") ? RawFromJson(j["params"]) : "";
  for (auto [k, dst] : {std::pair{"pure", &o.pure}, std::pair{"enabled", &o.enabled}}) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) continue;
    // Floating-point numbers and booleans are refused, so 1.0 and true do not pass for 1. Absent
    // or null leaves the optional unset, which Update reads as "keep the stored value".
    auto v = it->is_number_integer() ? IntegralOf<int64_t>(*it) : std::nullopt;
    if (!v) return Fail(NewError(std::string("json: ") + k + " is not an integer"));
    *dst = *v;
  }
  return {};
}

// The service has to be owned by a shared_ptr: registerUserFunctions takes a weak reference to it,
// which would be empty otherwise and make every registered function report itself missing.
std::shared_ptr<FunctionService> NewFunctionService(db::Database db) {
  return std::make_shared<FunctionService>(std::move(db));
}

// Blank text means no parameters, as stored for a function created without any; without this check
// it would reach the JSON parser. Decoding errors become validation errors.
Result<std::vector<FunctionParam>> parseFunctionParams(std::string_view raw) {
  if (text::TrimSpace(raw).empty()) return std::vector<FunctionParam>{};
  auto p = DecodeParams(raw);
  if (!p) return Fail(Validation("params JSON 非法: " + ErrorText(p.error())));
  return p;
}

// Binds arguments by position. With x required and y optional, [3] gives {x: 3, y: null}, while no
// argument or three of them is an error.
Result<Json> positionalArgsToVars(const std::vector<FunctionParam>& params, const std::vector<Json>& args) {
  size_t required = 0;
  for (const auto& p : params) required += p.required ? 1 : 0;
  if (args.size() < required)
    return Fail(Validation("函数实参不足：需要至少 " + std::to_string(required) + " 个必选参数，收到 " +
                           std::to_string(args.size()) + " 个"));
  // The loop below runs over the parameters, so surplus arguments would otherwise vanish silently.
  if (args.size() > params.size())
    return Fail(Validation("函数实参过多：声明 " + std::to_string(params.size()) + " 个参数，收到 " +
                           std::to_string(args.size()) + " 个"));
  Json vars = Json::object();
  for (size_t i = 0; i < params.size(); ++i) vars[Trim(params[i].name)] = i < args.size() ? args[i] : Json(nullptr);
  return vars;
}

// Binds arguments by name. Undeclared names are dropped, an absent optional becomes null, and an
// args value that is not an object counts as empty. A required parameter given as null counts as
// provided, since only the key is looked for.
Result<Json> namedArgsToVars(const std::vector<FunctionParam>& params, const Json& args) {
  Json vars = Json::object();
  for (const auto& p : params) {
    std::string n = Trim(p.name);
    if (args.is_object() && args.contains(n)) {
      vars[n] = args[n];
    } else if (p.required) {
      return Fail(Validation("必选参数 " + Q(n) + " 未提供"));
    } else {
      vars[n] = nullptr;
    }
  }
  return vars;
}

Result<std::vector<ConFunction>> FunctionService::List(const ctx::Context& ctx) {
  return db::Find<ConFunction>(ctx, db_, "", {}, {.order_by = "name"});
}

// An empty optional means no such row; an error means the lookup itself failed.
Result<std::optional<ConFunction>> FunctionService::Get(const ctx::Context& ctx, const std::string& id) {
  return db::First<ConFunction>(ctx, db_, "id = ?", {id});
}

// Create stores names trimmed, so the lookup trims too and " add2 " finds add2.
Result<std::optional<ConFunction>> FunctionService::getByName(const ctx::Context& ctx, const std::string& name) {
  return db::First<ConFunction>(ctx, db_, "name = ?", {Trim(name)});
}

// Create and Update call this after their row is written, so a failed refresh is logged and does
// not turn a stored change into a reported failure.
void FunctionService::RefreshOrWarn(const ctx::Context& ctx) {
  auto st = registerUserFunctions(ctx);
  if (!st) log::Warn("注册用户函数到表达式引擎失败", {{"err", ErrorText(st.error())}});
}

Result<ConFunction> FunctionService::Create(const ctx::Context& ctx, const FunctionInput& in) {
  auto f = validateFunctionInput(in);
  if (!f.empty()) return Fail(validationError(f));
  std::string name = Trim(in.name);
  VT_TRY(auto existing, getByName(ctx, name));
  if (existing) return Fail(Duplicate("function " + Q(name) + " already exists"));
  // Checked before the insert, so a body that does not parse, such as "1 +", never reaches the
  // table.
  if (auto st = CheckExpressionSyntax(in.body); !st)
    return Fail(Validation("body 表达式不可编译: " + ErrorText(st.error())));
  // Just the name is trimmed; the other texts are stored as sent.
  ConFunction rec{.ID = util::NewUUID(), .Name = name, .Description = in.description, .Params = in.params,
                  .ReturnType = in.return_type, .Body = in.body, .Pure = in.pure.value_or(1),
                  .Enabled = in.enabled.value_or(1)};
  VT_CHECK(db::Insert(ctx, db_, rec));
  RefreshOrWarn(ctx);
  return rec;
}

// Replaces the texts and parameters as a whole: a description left out of the input is stored as
// empty. pure and enabled change only when given.
Result<ConFunction> FunctionService::Update(const ctx::Context& ctx, const std::string& id, const FunctionInput& in) {
  auto f = validateFunctionInput(in);
  if (!f.empty()) return Fail(validationError(f));
  VT_TRY(auto cur, Get(ctx, id));
  if (!cur) return Fail(NotFound("function " + Q(id) + " not found"));
  // Expressions and the registry refer to the function by name, so a rename would break its
  // callers.
  if (Trim(in.name) != cur->Name) return Fail(InvalidRequest("function name（api_name）为稳定标识，不可修改"));
  if (auto st = CheckExpressionSyntax(in.body); !st)
    return Fail(Validation("body 表达式不可编译: " + ErrorText(st.error())));
  std::string sql = "UPDATE con_functions SET description = ?, params = ?, return_type = ?, body = ?";
  db::Args args = {in.description, in.params, in.return_type, in.body};
  // The optional columns add their placeholder and their value together; args must stay in the
  // order of the question marks, with the id last.
  if (in.pure) {
    sql += ", pure = ?";
    args.push_back(*in.pure);
  }
  if (in.enabled) {
    sql += ", enabled = ?";
    args.push_back(*in.enabled);
  }
  sql += ", updated_at = ? WHERE id = ?";
  args.push_back(text::Now());
  args.push_back(id);
  VT_CHECK(db_.Exec(ctx, sql, args));
  RefreshOrWarn(ctx);
  // Reads the row back so the answer shows what is stored, including values the input left out. It
  // may have been deleted in the meantime, hence the second check.
  VT_TRY(auto again, Get(ctx, id));
  if (!again) return Fail(NotFound("function " + Q(id) + " not found"));
  return *again;
}

Status FunctionService::Delete(const ctx::Context& ctx, const std::string& id) {
  // Read first because the registry is keyed by name, which is no longer available once the row is
  // deleted.
  VT_TRY(auto cur, Get(ctx, id));
  if (!cur) return Fail(NotFound("function " + Q(id) + " not found"));
  VT_CHECK(db::Delete<ConFunction>(ctx, db_, "id = ?", {id}));
  UnregisterUserFunction(cur->Name);
  return {};
}

Status FunctionService::registerUserFunctions(const ctx::Context& ctx) {
  VT_TRY(auto all, List(ctx));
  std::set<std::string, std::less<>> known;
  // Capturing a shared_ptr would let the registry keep the service alive. With the weak one, a
  // call after the service is gone fails with an error.
  std::weak_ptr<FunctionService> self = weak_from_this();
  for (const auto& f : all) {
    // Disabled functions count as known before they are skipped. One that was registered and later
    // disabled thus keeps its entry and answers that it is disabled, while one never registered
    // stays unknown to the engine.
    known.insert(f.Name);
    if (f.Enabled == 0) continue;
    std::string name = f.Name;
    (void)RegisterUserFunction(name, [self, name](const std::vector<Json>& args, int depth) -> Result<Json> {
      auto svc = self.lock();
      if (!svc) return Fail(Validation("用户函数 " + Q(name) + " 不存在"));
      return svc->evalUserFunction(name, args, depth);
    });
  }
  // Drops entries whose row no longer exists, such as functions deleted by another service on the
  // same table.
  for (const auto& n : ListUserFunctions())
    if (!known.contains(n)) UnregisterUserFunction(n);
  return {};
}

// Reads the row on each call, so a new body, parameter list or enabled flag takes effect without
// registering again.
Result<Json> FunctionService::evalUserFunction(const std::string& name, const std::vector<Json>& args, int depth) {
  // Stops functions that call themselves, directly or through others. With a limit of 5, depths up
  // to 5 are evaluated and depth 6 is refused.
  if (depth > MaxUserFunctionDepth)
    return Fail(Validation("用户函数 " + Q(name) + " 递归深度超过上限 " + std::to_string(MaxUserFunctionDepth) + " 层"));
  // The registry's callback receives no context, so a caller's deadline or cancellation does not
  // reach this lookup.
  auto ctx = ctx::Background();
  VT_TRY(auto f, getByName(ctx, name));
  if (!f) return Fail(Validation("用户函数 " + Q(name) + " 不存在"));
  if (f->Enabled == 0) return Fail(Validation("用户函数 " + Q(name) + " 已禁用"));
  VT_TRY(auto params, parseFunctionParams(f->Params));
  VT_TRY(auto vars, positionalArgsToVars(params, args));
  // Passing the depth on lets nested calls continue the count; starting afresh would defeat the
  // limit.
  auto v = EvalExpressionDepth(f->Body, vars, depth);
  if (!v) return Fail(Validation("用户函数 " + Q(name) + " 求值失败: " + Why(v.error())));
  return v;
}

Result<Json> FunctionService::Test(const ctx::Context& ctx, const std::string& name, const Json& args) {
  VT_TRY(auto f, getByName(ctx, name));
  if (!f) return Fail(NotFound("function " + Q(name) + " not found"));
  if (f->Enabled == 0) return Fail(Validation("函数 " + Q(f->Name) + " 已禁用"));
  // The body is evaluated directly, but it may call other stored functions, which must be in the
  // registry by then.
  RefreshOrWarn(ctx);
  VT_TRY(auto params, parseFunctionParams(f->Params));
  VT_TRY(auto vars, namedArgsToVars(params, args));
  auto v = EvalExpression(f->Body, vars);
  if (!v) return Fail(Validation("函数 " + Q(f->Name) + " 求值失败: " + Why(v.error())));
  return v;
}

}  // namespace vantri::caldrin::ontology
