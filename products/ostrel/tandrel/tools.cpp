// The six tools of the endpoint and their argument rules.
#include <charconv>

#include "platform/datasource/datasource_service.h"
#include "platform/text/text.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/tandrel/server.h"

namespace vantri::ostrel::tandrel {

namespace {

Json prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

Json schema(Json properties, std::vector<std::string> required = {}) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // The member is left out, not written as an empty list, when no argument is required.
  if (!required.empty()) s["required"] = required;
  return s;
}

// The pointer is borrowed from the server found through the context and must not outlive it.
// Handlers call this before they touch a collaborator.
Result<const Deps*> depsOf(const ctx::Context& c) {
  const Server* s = serverOf(c);
  if (!s) return Fail(ParamsError("MCP server 上下文缺失（内部错误）"));
  return &s->deps();
}

// A missing key, a value of another type and a blank string all come back as an empty string, so
// {"query": 5} gets the same "must not be empty" answer as no query at all.
std::string getStringArg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return std::string(text::TrimSpace(it->get<std::string>()));
}

std::optional<int64_t> toInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (json::IsExactNumber(v)) {
    std::string_view t = json::ExactNumberText(v);
    int64_t out = 0;
    // The whole text has to be consumed: 42 passes, while 1.5 stops at the dot and a value beyond
    // int64 reports an error, and both end in nullopt.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && p == t.data() + t.size()) return out;
  }
  return std::nullopt;
}

// An explicit null counts as missing and takes the fallback; a value that toInt can't read, such
// as the string "5", is an error and does not fall back.
Result<int64_t> getIntArg(const Json& args, const char* key, int64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  auto v = toInt(*it);
  if (!v) return Fail(ParamsError(std::string("参数 ") + key + " 必须是整数"));
  return *v;
}

Result<std::pair<int64_t, int64_t>> pageArgs(const Json& args) {
  VT_TRY(int64_t page, getIntArg(args, "page", 1));
  VT_TRY(int64_t size, getIntArg(args, "page_size", 20));
  if (page < 1) return Fail(ParamsError("参数 page 不能小于 1"));
  if (size < 1 || size > 100) return Fail(ParamsError("参数 page_size 取值需在 1~100 之间"));
  return std::pair{page, size};
}

Result<Json> handleDatasourceList(const ctx::Context& c, const Json& args, const UserSession&) {
  VT_TRY(const Deps* deps, depsOf(c));
  VT_TRY(int64_t skip, getIntArg(args, "skip", 0));
  VT_TRY(int64_t limit, getIntArg(args, "limit", 100));
  if (skip < 0) return Fail(ParamsError("参数 skip 不能小于 0"));
  if (limit < 1 || limit > 200) return Fail(ParamsError("参数 limit 取值需在 1~200 之间"));
  VT_TRY(auto rows, deps->DataSources->GetAllDataSources(c, skip, limit));
  Json items = Json::array();
  for (const auto& r : rows) {
    // Members are copied one by one, so a field added to the schema type stays out of the answer
    // until it is named here. Times that aren't set are left out.
    Json item = Json::object();
    item["id"] = r.ID;
    item["name"] = r.Name;
    item["type"] = r.Type;
    if (r.CreatedAt) item["created_at"] = text::FormatRFC3339(*r.CreatedAt);
    if (r.UpdatedAt) item["updated_at"] = text::FormatRFC3339(*r.UpdatedAt);
    items.push_back(std::move(item));
  }
  // count is the size of this page, not of the whole list. Braced lists are evaluated left to
  // right, so size() is read before items is moved.
  return Json{{"count", items.size()}, {"items", std::move(items)}};
}

// Bytes that `json_text` takes in the answer, where the tool's text is
// itself a JSON string: every escape the writer makes counts as sent.
size_t sentBytes(std::string_view json_text) {
  std::string literal;
  literal.reserve(json_text.size() + 2);
  json::AppendString(literal, json_text);
  // The literal's own two quotes are taken off again. {"a":1} is 7 bytes as JSON, but its two
  // quotes gain a backslash each inside the tool's text, so it counts as 9.
  return literal.size() - 2;
}

// A text is escaped twice, once as a value in the tool's JSON and once as part of the tool's text.
// abc becomes "abc" and then \"abc\", 7 bytes, so even an empty text costs 4; a quote inside the
// text takes 4 as well.
size_t sentTextBytes(std::string_view s) {
  std::string once;
  json::AppendString(once, s);
  return sentBytes(once);
}

// The longest prefix of s, ending on a code point, that takes at most max
// bytes as sent; true when s was cut.
bool fitText(std::string& s, size_t max) {
  if (sentTextBytes(s) <= max) return false;
  // Each byte takes at least one byte as sent.
  size_t lo = 0, hi = std::min(s.size(), max);
  while (lo < hi) {
    // Binary search for the longest prefix that fits. mid rounds up because lo = mid must make
    // progress: with lo 4 and hi 5, rounding down would try 4 forever. If not even an empty text
    // fits, lo stays 0 and s ends up empty.
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (sentTextBytes(text::TruncateUtf8(s, mid)) <= max) lo = mid;
    else hi = mid - 1;
  }
  // lo may fall inside a code point, so the length is taken from the truncated view and not from
  // lo itself.
  s.resize(text::TruncateUtf8(s, lo).size());
  return true;
}

// Every text in v (values and member names) cut to max bytes as sent.
bool fitTexts(Json& v, size_t max) {
  bool cut = false;
  if (v.is_string()) return fitText(v.get_ref<std::string&>(), max);
  if (v.is_array()) {
    for (auto& e : v) cut |= fitTexts(e, max);
  } else if (v.is_object()) {
    // Member names can't be changed in place, so the object is rebuilt with the cut names. max
    // applies to each text separately, not to the sum; numbers, booleans and null pass unchanged.
    Json out = Json::object();
    for (auto& [key, value] : v.items()) {
      std::string k = key;
      cut |= fitText(k, max);
      cut |= fitTexts(value, max);
      out[k] = std::move(value);
    }
    v = std::move(out);
  }
  return cut;
}

// A cell within kMaxChatCellBytes as sent: texts cut at a code point,
// other values longer than that as their cut JSON text.
bool boundCell(Json& cell) {
  if (cell.is_array() || cell.is_object()) {
    // A small array or object keeps its structure. A larger one becomes its JSON text and is then
    // cut as a string below; escaped once more it is longer still, so this path always reports a
    // cut.
    std::string written = json::Write(cell);
    if (sentBytes(written) <= kMaxChatCellBytes) return false;
    cell = std::move(written);
  }
  return fitTexts(cell, kMaxChatCellBytes);
}

// Room in the answer besides the tool's text: the JSON-RPC envelope and id,
// and the truncation marks.
constexpr size_t kAnswerFrame = 1024;

// The answer as the chat route writes it, within the endpoint's bounds,
// measured as the bytes it takes in the JSON-RPC answer.
Json boundChatAnswer(nlq::SystemResponse r) {
  const size_t budget = kMaxChatAnswerBytes - kAnswerFrame;
  bool cut = false;
  size_t kept = 0;
  std::vector<std::vector<Json>> rows;
  const bool has_rows = r.QueryResult && r.QueryResult->Rows;
  if (has_rows) {
    // The rows are moved out while the rest of the answer is measured.
    rows = std::move(*r.QueryResult->Rows);
    // Rows stays set but empty, so the first measurement covers everything except the rows, which
    // are then added one at a time against what is left.
    r.QueryResult->Rows.emplace();
    if (rows.size() > kMaxChatRows) {
      rows.resize(kMaxChatRows);
      cut = true;
    }
  }
  Json out = nlq::ToJson(r);
  size_t used = sentBytes(json::Write(out));
  if (used > budget) {
    // The rest alone is too long: the chart goes, then the longest texts
    // (SQL, column names, retrieval text) are cut until it fits.
    out.erase("visualization");
    out.erase("dsl");
    cut = true;
    // Halving the limit trims the longest texts first and leaves short ones whole: a text that
    // takes three eighths of the budget survives the first pass at a half and is cut in the second
    // at a quarter. The size is measured again before each pass.
    for (size_t max = budget / 2; (used = sentBytes(json::Write(out))) > budget && max > 0; max /= 2)
      fitTexts(out, max);
    // Many short members can exceed the budget even with their texts cut. Dropping query_result
    // also skips the row step below, so kept stays 0.
    if (used > budget) {
      out.erase("query_result");
      used = sentBytes(json::Write(out));
    }
  }
  if (has_rows && out.contains("query_result")) {
    for (auto& row : rows) {
      for (auto& cell : row) cut |= boundCell(cell);
      // The extra byte is the comma between rows. Cells are bounded first, so one huge cell costs
      // its own tail and not the whole row.
      const size_t size = sentBytes(json::Write(Json(row))) + 1;
      // Stops at the first row that doesn't fit, even if a later one would, so the rows kept are
      // an unbroken run from the start of the result.
      if (used + size > budget) break;
      used += size;
      ++kept;
    }
    if (kept < rows.size()) {
      rows.resize(kept);
      cut = true;
    }
    Json& written = out["query_result"]["rows"];
    written = Json::array();
    for (auto& row : rows) written.push_back(Json(std::move(row)));
  }
  if (cut) {
    out["truncated"] = true;
    if (has_rows) {
      out["truncated_to"] = kept;
      // Overwrites the count taken from the full result, so that it matches the rows really
      // written; it equals the full row count when only texts were cut.
      out["returned_rows"] = kept;
    }
  }
  return out;
}

Result<Json> handleNlqChat(const ctx::Context& c, const Json& args, const UserSession& user) {
  const std::string query = getStringArg(args, "query");
  if (query.empty()) return Fail(ParamsError("参数 query 不能为空（请描述你想查的数据问题）"));
  // The limit counts code points, not bytes: 2000 Chinese characters pass although they take about
  // 6000 bytes in UTF-8.
  if (text::CodePointCount(query) > 2000) return Fail(ParamsError("参数 query 过长（最多 2000 字符）"));
  VT_TRY(const Deps* deps, depsOf(c));
  VT_CHECK(nlq::RequireRole(auth::CurrentCaller(c)));
  ctx::Context call = c;
  std::string token;
  // The first source that is set decides alone. With UserTokenFunc set, a missing caller or an
  // empty token does not fall back to a service token; the question then goes on without a token
  // being added.
  if (deps->UserTokenFunc) {
    if (const auth::Caller* caller = auth::CurrentCaller(c)) token = deps->UserTokenFunc(c, *caller);
  } else if (deps->ServiceTokenFunc) {
    token = deps->ServiceTokenFunc();
  } else {
    token = deps->ServiceToken;
  }
  if (!token.empty()) call = call.WithValue(std::string(oag::TokenCtxKey), token);
  VT_TRY(auto answer, deps->Orchestrator->HandleQuery(call, query, user.UserID));
  return boundChatAnswer(std::move(answer));
}

Json pageJson(const WorkflowPort::Page& p, int64_t page, int64_t size) {
  return Json{{"total", p.Total}, {"page", page}, {"page_size", size}, {"items", p.Items}};
}

Result<Json> handleWorkflowList(const ctx::Context& c, const Json& args, const UserSession&) {
  VT_TRY(const Deps* deps, depsOf(c));
  VT_TRY(auto paging, pageArgs(args));
  VT_TRY(auto res, deps->Workflow->List(c, paging.first, paging.second));
  return pageJson(res, paging.first, paging.second);
}

Result<Json> handleWorkflowExecutions(const ctx::Context& c, const Json& args, const UserSession&) {
  VT_TRY(const Deps* deps, depsOf(c));
  // Blank is allowed here and goes on to the service as an empty filter, unlike in
  // handleWorkflowRun, where an id is required.
  const std::string workflow_id = getStringArg(args, "workflow_id");
  VT_TRY(auto paging, pageArgs(args));
  VT_TRY(auto res, deps->Workflow->ListExecutions(c, workflow_id, paging.first, paging.second));
  return pageJson(res, paging.first, paging.second);
}

Result<Json> handleWorkflowExecutionDetail(const ctx::Context& c, const Json& args, const UserSession&) {
  const std::string id = getStringArg(args, "execution_id");
  if (id.empty()) return Fail(ParamsError("参数 execution_id 不能为空"));
  VT_TRY(const Deps* deps, depsOf(c));
  return deps->Workflow->GetExecution(c, id);
}

Result<Json> handleWorkflowRun(const ctx::Context& c, const Json& args, const UserSession& user) {
  const std::string id = getStringArg(args, "workflow_id");
  if (id.empty()) return Fail(ParamsError("参数 workflow_id 不能为空"));
  Json params = Json::object();
  if (args.is_object()) {
    if (auto it = args.find("params"); it != args.end() && !it->is_null()) {
      // Missing and null params both become {}, while an array or a string is refused before
      // anything runs.
      if (!it->is_object()) return Fail(ParamsError("参数 params 必须是 JSON 对象"));
      params = *it;
    }
  }
  VT_TRY(const Deps* deps, depsOf(c));
  // A run can call the model: the role rule of the run route.
  VT_CHECK(nlq::RequireRole(auth::CurrentCaller(c)));
  return deps->Workflow->Run(c, id, user.UserID, params);
}

}  // namespace

// The schemas only describe the arguments; the handlers check them on their own. Defaults and
// bounds therefore stand twice, for example 100 and 1~200 for limit here and in
// handleDatasourceList, and have to change together.
std::vector<Tool> tools() {
  return {
      {"datasource_list", "列出 OSTREL 已接入的数据源（仅安全摘要：ID/名称/类型/时间，不含连接配置与密钥）。",
       schema(Json{{"skip", prop("integer", "跳过的条数（默认 0，最小 0）")},
                   {"limit", prop("integer", "返回条数上限（默认 100，1~200）")}}),
       handleDatasourceList},
      {"nlq_chat", "发起一次自然语言查数（NLQ），返回 OSTREL 的意图/SQL/查询结果与分析文本。",
       schema(Json{{"query", prop("string", "自然语言问题（必填，≤2000 字符）")}}, {"query"}), handleNlqChat},
      {"workflow_execution_detail", "查询某次工作流执行的详情（含各节点状态与结果）。",
       schema(Json{{"execution_id", prop("string", "执行 ID（必填）")}}, {"execution_id"}),
       handleWorkflowExecutionDetail},
      {"workflow_executions", "分页查询工作流执行记录（可按 workflow_id 过滤，缺省返回全部）。",
       schema(Json{{"workflow_id", prop("string", "按工作流过滤（可选）")},
                   {"page", prop("integer", "页码（默认 1，最小 1）")},
                   {"page_size", prop("integer", "每页条数（默认 20，1~100）")}}),
       handleWorkflowExecutions},
      {"workflow_list", "分页查询工作流定义（名称/状态/触发方式等，不含流程脚本）。",
       schema(Json{{"page", prop("integer", "页码（默认 1，最小 1）")},
                   {"page_size", prop("integer", "每页条数（默认 20，1~100）")}}),
       handleWorkflowList},
      {"workflow_run", "触发一次工作流执行（副作用操作，会真实运行业务逻辑；请先向用户确认后再调用）。",
       schema(Json{{"workflow_id", prop("string", "工作流 ID（必填）")},
                   {"params", prop("object", "工作流入参 JSON 对象（可选，缺省 {}）")}},
              {"workflow_id"}),
       handleWorkflowRun},
  };
}

}  // namespace vantri::ostrel::tandrel
