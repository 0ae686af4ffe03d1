/*
 * Defines the tools offered to a language model for searching ontology objects, running actions
 * and reading change events, and runs them by name. RunTool picks a handler, which reads the JSON
 * arguments into a request, checks them, calls the OAG client and turns the reply into plain JSON.
 * Tool names and argument keys appear both in the ToolDefinitions schemas and in the handlers, so
 * a rename must change both. Failures travel back as error results.
 */
#include "products/ostrel/automation/tools.h"

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/ontology/fields.h"

namespace vantri::ostrel::automation {
namespace {

// Used for arguments the caller can correct, hence the 400 status; an unknown tool name ends here
// too.
ierr::QErr invalid(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "INVALID_REQUEST", 400, nullptr);
}
// Used when there is no client to call: the arguments may be fine, so the status is 502 rather
// than 400.
ierr::QErr disabled(std::string detail) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), "EXTERNAL_API_ERROR", 502, nullptr);
}

llm::ToolDef tool(std::string name, std::string description, Json properties, Json required) {
  Json parameters{{"type", "object"}, {"properties", std::move(properties)}};
  // An empty list leaves the "required" key out of the schema altogether, as happens for
  // list_change_events.
  if (!required.empty()) parameters["required"] = std::move(required);
  return {.function = {.name = std::move(name), .description = std::move(description), .parameters = std::move(parameters)}};
}

// An integer member (any number form, exact ones included); absent or null
// leaves out as it is.
Status intArg(const Json& args, const char* key, int64_t& out) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  auto n = json::NumberAsInt64(*it);
  if (!n) return Fail(invalid(std::string(key) + " 须为整数"));
  out = *n;
  return {};
}

Json searchData(const oag::SearchResponse& res) {
  Json items = Json::array();
  for (const auto& it : res.data.items) {
    items.push_back(Json{{"type", it.type},
                         {"id", it.id},
                         {"name", it.name},
                         {"display_name", it.display_name},
                         {"description", it.description},
                         {"matched_fields", it.matched_fields},
                         {"score", it.score},
                         {"payload", it.payload}});
  }
  // total is taken from the response, not counted here, so it need not equal the number of items.
  return Json{{"items", std::move(items)}, {"total", res.data.total}};
}

Json eventsData(const std::vector<oag::ChangeEvent>& events) {
  Json out = Json::array();
  for (const auto& e : events) {
    out.push_back(Json{{"id", e.id},
                       {"object_type_id", e.object_type_id},
                       {"object_type_name", e.object_type_name},
                       {"object_id", e.object_id},
                       {"action_name", e.action_name},
                       {"params_json", e.params_json},
                       {"prior_state_json", e.prior_state_json},
                       {"new_state_json", e.new_state_json},
                       {"operation_id", e.operation_id},
                       {"user_id", e.user_id},
                       {"created_at", e.created_at}});
  }
  // count is the size of this batch, not a total of all events.
  return Json{{"events", std::move(out)}, {"count", events.size()}};
}

Result<Json> queryObjects(const ctx::Context& c, const oag::Client* client, const Json& args) {
  oag::SearchRequest req;
  // intArg leaves this untouched when the argument is absent, so the starting 0 is what gets sent.
  int64_t limit = 0;
  VT_CHECK(fields::Text(args, "query", req.query));
  VT_CHECK(fields::Strings(args, "scopes", req.scopes));
  VT_CHECK(intArg(args, "limit", limit));
  VT_CHECK(fields::Members(args, "filters", req.filters));
  VT_CHECK(fields::Bool(args, "object_level_visible", req.object_level_visible));
  if (text::TrimUnicodeSpace(req.query).empty()) return Fail(invalid("query 不能为空"));
  // Clamped while still 64-bit, then narrowed: 5000 becomes 1000 and -3 becomes 0. Narrowing first
  // could turn 4294967301 into 5.
  req.limit = static_cast<int>(std::clamp<int64_t>(limit, 0, 1000));
  // Tested after the arguments, so a bad argument is reported as such even when no client is
  // configured.
  if (!client) return Fail(disabled("OAG 未启用（Caldrin 未配置），无法检索本体对象"));
  VT_TRY(auto res, client->Search(c, req));
  return searchData(res);
}

Result<Json> executeAction(const ctx::Context& c, const oag::Client* client, const Json& args) {
  oag::ActionExecuteRequest req;
  int64_t type_id = 0;
  VT_CHECK(fields::Text(args, "action_name", req.action_name));
  VT_CHECK(intArg(args, "object_type_id", type_id));
  // Must precede the unsigned cast, which would turn -1 into 18446744073709551615. An absent ID
  // stays 0 and passes.
  if (type_id < 0) return Fail(invalid("object_type_id 须为非负整数"));
  req.object_type_id = static_cast<uint64_t>(type_id);
  VT_CHECK(fields::Members(args, "params", req.params));
  VT_CHECK(fields::Text(args, "idempotency_key", req.idempotency_key));
  VT_CHECK(fields::Text(args, "mode", req.mode));
  // A name made only of whitespace counts as empty.
  if (text::TrimSpace(req.action_name).empty()) return Fail(invalid("action_name 不能为空"));
  if (!client) return Fail(disabled("OAG 未启用（Caldrin 未配置），无法执行本体动作"));
  VT_TRY(auto res, client->ExecuteAction(c, req.action_name, req));
  // Null data becomes {}, so a successful action without a result still yields an object.
  return res.data.is_null() ? Json::object() : res.data;
}

// With no arguments, both after_id and limit are passed on as 0. The limit is capped at 200 here,
// against 1000 for object search.
Result<Json> listChangeEvents(const ctx::Context& c, const oag::Client* client, const Json& args) {
  int64_t after_id = 0, limit = 0;
  VT_CHECK(intArg(args, "after_id", after_id));
  VT_CHECK(intArg(args, "limit", limit));
  VT_TRY(auto events, oag::ListChangeEvents(client, c, after_id, static_cast<int>(std::clamp<int64_t>(limit, 0, 200))));
  return eventsData(events);
}

}  // namespace

const std::vector<llm::ToolDef>& ToolDefinitions() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // returned reference.
  static const std::vector<llm::ToolDef> defs{
      tool("query_objects", "在数据平台本体中语义检索对象、对象类型与动作",
           Json{{"query", {{"type", "string"}, {"description", "检索文本"}}},
                {"scopes", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "检索范围"}}},
                {"limit", {{"type", "integer"}, {"description", "最多返回条数"}}},
                {"filters", {{"type", "object"}, {"description", "过滤条件"}}},
                {"object_level_visible", {{"type", "boolean"}, {"description", "是否按对象级权限过滤"}}}},
           Json::array({"query"})),
      tool("execute_action", "执行或校验数据平台的本体动作（会写回业务数据）",
           Json{{"action_name", {{"type", "string"}, {"description", "动作名"}}},
                {"object_type_id", {{"type", "integer"}, {"description", "对象类型 ID"}}},
                {"params", {{"type", "object"}, {"description", "动作参数"}}},
                {"idempotency_key", {{"type", "string"}, {"description", "幂等键"}}},
                {"mode", {{"type", "string"}, {"description", "EXECUTE 或 VALIDATE"}}}},
           Json::array({"action_name"})),
      tool("list_change_events", "查询数据平台的对象变化事件",
           Json{{"after_id", {{"type", "integer"}, {"description", "只返回此 ID 之后的事件"}}},
                {"limit", {{"type", "integer"}, {"description", "最多返回条数"}}}},
           Json::array()),
  };
  return defs;
}

// Names are matched exactly, including case. A new tool needs a branch here as well as an entry in
// ToolDefinitions, otherwise calls to it end in the unknown-tool error.
Result<Json> RunTool(const ctx::Context& c, const oag::Client* client, const std::string& name, const Json& args) {
  if (name == "query_objects") return queryObjects(c, client, args);
  if (name == "execute_action") return executeAction(c, client, args);
  if (name == "list_change_events") return listChangeEvents(c, client, args);
  return Fail(invalid("未知工具: " + name));
}

}  // namespace vantri::ostrel::automation
