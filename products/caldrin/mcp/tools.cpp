// The five tools: each reads its arguments, calls one service as the caller
// and shapes the answer. Security stays in the services.
#include <cctype>
#include <charconv>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/mcp/mcp.h"

namespace vantri::caldrin::mcp {

namespace {

// These three helpers decide how a failure reaches the client: validation answers HTTP status 422,
// internal 500, and notFound the not-found code -32004.
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error internal(std::string detail) { return ierr::NewInternalServerError(std::move(detail)); }
Error notFound(std::string detail) { return ierr::New(ierr::ErrNotFound, std::move(detail)); }

// A value of the arguments with numbers as the services read them.
Json plainJson(const Json& v) {
  // Writing and parsing again turns numbers kept as exact text into ordinary ones. A value that
  // does not parse back becomes null.
  auto p = json::Parse(json::Write(v));
  return p ? std::move(*p) : Json(nullptr);
}

// The pointer looks into args, so it must not outlive them. A missing key or non-object args give
// nullptr, while a key set to null gives a valid pointer to a null value.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Json prop(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }
Json intProp(const char* description, int max) {
  return Json{{"type", "integer"}, {"description", description}, {"minimum", 1}, {"maximum", max}};
}
Json listProp(const char* item_type, const char* description) {
  return Json{{"type", "array"}, {"items", Json{{"type", item_type}}}, {"description", description}};
}
// Takes a single required name and wraps it in the array that JSON Schema expects. The handlers
// still check that argument themselves.
Json schema(Json properties, const char* required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({required})}};
}

// Returns a reference, so the fallback for a context without a server is static; a local one would
// dangle.
const Deps& depsOf(const ctx::Context& c) {
  static const Deps none;
  const Server* s = serverOf(c);
  return s ? s->deps() : none;
}

Result<Json> searchObjects(const ctx::Context& c, const Json& args, const UserSession& user) {
  const std::string query = argText(args, "query");
  if (query.empty()) return Fail(validation("query 不能为空"));
  // Absent, unreadable, zero and negative limits all end as 20: 2.5 fails in toInt, and 0 is
  // caught by the next line. No upper bound is applied here.
  int64_t limit = toInt(member(args, "limit") ? *member(args, "limit") : Json(nullptr), 20);
  if (limit <= 0) limit = 20;
  // The search request has no field set for the user, so the caller's ID travels in the context
  // under the key the search service reads.
  const ctx::Context as_user = c.WithValue(std::string(semantic::searchUserKey), user.UserID);
  VT_TRY(auto res, depsOf(c).Search->Search(as_user, {.Query = query, .Scopes = {}, .Limit = limit,
                                                       .Filters = Json::object(), .ObjectLevelVisible = true}));
  Json items = Json::array();
  for (const auto& item : res.Data.Items) items.push_back(semantic::ToJson(item));
  // The total comes from the service, not from the items, so 7 items may come with a total of 60.
  return Json{{"items", std::move(items)}, {"total", res.Data.Total}, {"trace_id", res.Meta.TraceID}};
}

// Returns a copy, with null standing for a missing key. toInt, toStringSlice and toFilters read
// that null as "not given" and fall back to their defaults.
Json arg(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v ? *v : Json(nullptr);
}

Result<Json> queryObjects(const ctx::Context& c, const Json& args, const UserSession& user) {
  const Deps& d = depsOf(c);
  const std::string type = argText(args, "object_type");
  if (type.empty()) return Fail(validation("object_type 不能为空"));
  // Resolving the type comes before reading the filters, so an unknown type answers not found even
  // when the filters are malformed too.
  VT_TRY(uint64_t type_id, d.Ontology->ResolveObjectTypeID(c, type));
  semantic::QueryRequest req;
  req.ObjectTypeID = type_id;
  req.Fields = toStringSlice(arg(args, "fields"));
  VT_TRY(req.Filters, toFilters(arg(args, "filters")));
  int64_t limit = toInt(arg(args, "limit"), 100);
  if (limit <= 0) limit = 100;
  // The service gets a limit from 1 to 200: 1000 becomes 200, while -4 or no limit becomes 100.
  req.Limit = std::min<int64_t>(limit, 200);
  req.Params = Json{{"user_id", user.UserID}};
  uint64_t data_source = 0;
  // A failed or empty detail lookup does not stop the query; the data source then stays 0.
  if (auto detail = d.Ontology->GetObjectType(c, type_id); detail && detail->object_type)
    data_source = detail->object_type->DataSourceID;
  VT_TRY(auto res, d.Semantic->Execute(c, std::move(req), data_source, semantic::Caller{user.UserID, user.Admin}));
  // This total counts the rows returned, after the limit, and is 0 when the result holds no rows
  // object.
  const size_t rows = res.Rows ? res.Rows->size() : 0;
  // The keys are present in each successful answer. A missing row set and an empty list of edited
  // fields are both written as null, not as an empty array.
  return Json{{"columns", res.Columns},
              {"rows", res.Rows ? Json(*res.Rows) : Json(nullptr)},
              {"total", rows},
              {"edited_fields", res.EditedFields.empty() ? Json(nullptr) : Json(res.EditedFields)}};
}

Result<Json> getMetric(const ctx::Context& c, const Json& args, const UserSession& user) {
  const std::string name = argText(args, "metric_name");
  if (name.empty()) return Fail(validation("metric_name 不能为空"));
  // The request's Limit is left at its default, since the tool has no such argument.
  metric::QueryMetricRequest req;
  req.Name = name;
  req.UserID = user.UserID;
  req.Dimensions = toStringSlice(arg(args, "dimensions"));
  VT_TRY(req.Filters, toFilters(arg(args, "filters")));
  VT_TRY(auto res, depsOf(c).Metrics->QueryMetric(c, req));
  return Json{{"columns", res.Columns},
              {"rows", res.Rows ? Json(*res.Rows) : Json(nullptr)},
              {"metric", metric::ToJson(res.Metric)}};
}

// The HTTP status of an executor answer that did not succeed.
int statusOfOutcome(std::string_view status) {
  // The groups match the action statuses to HTTP codes: 409 for conflict, 403 for missing rights,
  // 422 for bad input. Other statuses, such as replayed_failed, fall through to 400.
  if (status == writepath::StatusConflict || status == writepath::StatusReplayed) return 409;
  if (status == writepath::StatusForbidden || status == writepath::StatusRecordDenied) return 403;
  if (status == writepath::StatusValidationFailed) return 422;
  return 400;
}

Result<Json> executeAction(const ctx::Context& c, const Json& args, const UserSession& user) {
  const Deps& d = depsOf(c);
  const std::string action = argText(args, "action");
  if (action.empty()) return Fail(validation("action 不能为空"));
  // The caller names an action but not its object type, so the types are walked in list order and
  // the first one with that action wins. If types 3 and 5 both have "close", type 3 is the target.
  // A failed lookup ends the call, while an empty one moves on to the next type.
  VT_TRY(auto types, d.Ontology->ListObjectTypes(c, ""));
  uint64_t type_id = 0;
  for (const auto& t : types) {
    VT_TRY(auto found, d.Ontology->GetActionByName(c, t.object_type.ID, action));
    if (found) {
      type_id = t.object_type.ID;
      break;
    }
  }
  // Zero marks "no type matched", so a real object type must not have the ID 0.
  if (type_id == 0) return Fail(notFound("action \"" + action + "\" not found on any object type"));

  Json params = Json::object();
  // The order matters: params is copied second and overwrites equal names. With record_filter
  // {id:1,k:"f"} and params {id:2,status:"closed"} the result is {id:2,k:"f",status:"closed"}. A
  // value that is not an object is ignored.
  for (const char* key : {"record_filter", "params"})
    if (const Json* v = member(args, key); v && v->is_object())
      for (auto it = v->begin(); it != v->end(); ++it) params[it.key()] = *it;
  // Trimming makes " k-1 " and "k-1" the same key, so a retry with stray spaces still counts as
  // the same call. A blank key is replaced by a new UUID-based one, which makes such calls
  // independent of each other.
  std::string key(text::TrimUnicodeSpace(argText(args, "idempotency_key")));
  if (key.empty()) key = "mcp_" + util::NewUUID();

  writepath::Outcome out = d.Executor->Execute(c, {.ActionName = action,
                                                   .ObjectTypeID = type_id,
                                                   .Params = plainJson(params),
                                                   .IdempotencyKey = key,
                                                   .Mode = std::string(writepath::ModeValidateAndExecute),
                                                   .UserID = user.UserID,
                                                   .Username = user.Username});
  // A replay may come with an error beside its response. That error is set aside and the replayed
  // response is returned as the result.
  const bool replayed = out.Response && out.Response->Status == writepath::StatusReplayed;
  if (out.Err && !replayed) return Fail(out.Err);
  // With neither an error nor a response there is nothing to report, so this answers as an
  // internal error. The check must precede the reads of out.Response below.
  if (!out.Response) return Fail(internal("动作执行返回空响应"));
  // The test for out.Err keeps a replay that carries an error out of this branch; without it, its
  // status, which is not success, would turn it into a 409.
  if (!out.Err && out.Response->Status != writepath::StatusSuccess) {
    const std::string& status = out.Response->Status;
    return Fail(std::make_shared<const ierr::QuendelError>(
        "动作执行未成功: " + status, out.Response->ErrorCode.empty() ? "ACTION_EXECUTION_FAILED" : out.Response->ErrorCode,
        statusOfOutcome(status)));
  }
  // The key is echoed because it may have been generated above, and the client needs it to repeat
  // the same call.
  return Json{{"idempotency_key", key}, {"result", writepath::ToJson(*out.Response)}};
}

Result<Json> getDataset(const ctx::Context& c, const Json& args, const UserSession& user) {
  const Deps& d = depsOf(c);
  const std::string id = argText(args, "dataset_rid");
  if (id.empty()) return Fail(validation("dataset_rid 不能为空"));
  const Json* preview_arg = member(args, "preview");
  // Nothing but a JSON true turns the preview on; the text "true" or the number 1 leaves it off.
  const bool preview = preview_arg && preview_arg->is_boolean() && preview_arg->get<bool>();
  // One message serves both a missing dataset and one the caller may not see, so the answers do
  // not differ.
  const std::string missing = "数据集不存在: " + id;

  // The listed datasets are compared by rid in a full pass before any id is compared. If "r-1" is
  // the rid of one dataset and the id of another, the rid match wins whatever the list order.
  VT_TRY(auto recent, d.Datasets->List(c, "all", 500, 0));
  std::optional<dataset::Dataset> found;
  for (const auto& ds : recent)
    if (ds.RID == id) {
      found = ds;
      break;
    }
  if (!found)
    for (const auto& ds : recent)
      if (ds.ID == id) {
        found = ds;
        break;
      }
  if (!found) {
    // The list may not hold the dataset, so a direct lookup follows. Whatever error it gives is
    // answered as not found.
    auto got = d.Datasets->Get(c, id);
    if (!got) return Fail(notFound(missing));
    found = std::move(*got);
  }
  // A dataset is its owner's: to anyone else but administrators it does not exist.
  if (found->Owner != user.UserID && !user.Admin) return Fail(notFound(missing));

  const dataset::Dataset& ds = *found;
  Json out = Json::object();
  out["dataset"] = Json{{"id", ds.ID},
                        {"rid", ds.RID},
                        {"uri", ds.URI},
                        {"name", ds.Name},
                        {"description", ds.Description},
                        {"source_type", ds.SourceType},
                        {"row_count", ds.RowCount},
                        {"current_version", ds.CurrentVersion},
                        {"status", ds.Status},
                        {"owner", ds.Owner}};
  auto columns = dataset::ParseSchema(ds);
  // A dataset without parsed columns gets a null schema instead of an empty array.
  Json schema_json = columns.empty() ? Json(nullptr) : Json::array();
  for (const auto& col : columns) schema_json.push_back(dataset::ToJson(col));
  out["schema"] = std::move(schema_json);
  // This default is overwritten below when a preview is made. The columns and rows keys exist just
  // in that case.
  out["preview"] = false;
  if (preview) {
    // Uses ds.ID because the argument may have been a rid. It must stay after the owner check, as
    // it reads the data itself.
    VT_TRY(auto p, d.Datasets->Preview(c, ds.ID, 50));
    out["preview"] = true;
    out["columns"] = p.Columns;
    // The loop below holds the answer to 50 rows even if Preview returns more, and a missing row
    // set gives an empty array here.
    Json rows = Json::array();
    if (p.Rows)
      for (size_t i = 0; i < p.Rows->size() && i < 50; ++i) rows.push_back((*p.Rows)[i]);
    out["rows"] = std::move(rows);
  }
  return out;
}

}  // namespace

// A value of another type counts as absent, so the handlers' empty checks refuse both alike. Text
// is returned untrimmed: a query of spaces passes those checks.
std::string argText(const Json& args, std::string_view key) {
  const Json* v = member(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Reads whole numbers strictly but text leniently, and answers def for whatever it cannot read.
// Callers check the range themselves.
int64_t toInt(const Json& v, int64_t def) {
  if (v.is_null()) return def;
  if (json::IsExactNumber(v) || v.is_number_integer()) {
    // An exact number is read from its original digits, so nothing is lost through a double.
    const std::string text = json::IsExactNumber(v) ? std::string(json::ExactNumberText(v)) : json::Write(v);
    int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
    // The whole text must be consumed. Otherwise 1e2 would read as 1 and 2.5 as 2; both give def,
    // as does a number beyond 64 bits.
    return ec == std::errc() && end == text.data() + text.size() ? out : def;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Skips leading space. The cast in the loop is needed because std::isspace is undefined for
    // negative char values, which bytes of UTF-8 text can be.
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const char* begin = s.data() + i;
    uint64_t mag = 0;
    // Parsing stops at the first non-digit, so "  -12x" reads as -12. The unsigned target accepts
    // no sign of its own, so "+-4" gives def.
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), mag, 10);
    if (end == begin || ec != std::errc()) return def;
    if (!negative && mag > static_cast<uint64_t>(INT64_MAX)) return def;
    // The negative range reaches one further than the positive: a magnitude of 9223372036854775808
    // is allowed here and refused above.
    if (negative && mag > static_cast<uint64_t>(INT64_MAX) + 1) return def;
    // Negating while still unsigned avoids signed overflow for the smallest int64_t, whose
    // magnitude does not fit the signed type.
    return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  }
  return def;
}

// Flattens a list to texts: ["a",null,12.50,true] gives "a", "12.50" and "true". Nulls are
// dropped, and a value that is not an array, even a lone string, gives an empty list.
std::vector<std::string> toStringSlice(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_null()) continue;
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else if (json::IsExactNumber(e)) {
      out.emplace_back(json::ExactNumberText(e));
    } else {
      out.push_back(json::Write(e));
    }
  }
  return out;
}

Result<std::vector<semantic::Filter>> toFilters(const Json& v) {
  if (v.is_null()) return std::vector<semantic::Filter>{};
  // The same round trip as in plainJson, but here a failure is reported instead of becoming null.
  auto parsed = json::Parse(json::Write(v));
  if (!parsed) return Fail(validation("filters 序列化失败: " + ErrorText(parsed.error())));
  auto filters = semantic::FiltersFromJson(*parsed);
  if (!filters) {
    // Prefers the plain detail of a structured error, then wraps it so that a bad filter answers
    // as a validation error whatever its first kind was.
    auto q = ierr::AsQuendel(filters.error());
    return Fail(validation("filters 非法: " + (q ? q->Detail : ErrorText(filters.error()))));
  }
  return std::move(*filters);
}

// Each entry joins a name, a description for the client, an input schema and its handler. Limits
// and defaults quoted in the texts are separate from the code, so a change in a handler needs the
// same change here.
std::vector<Tool> tools() {
  constexpr const char* kFiltersText =
      "过滤条件数组：[{\"field\":\"status\",\"op\":\"eq\",\"value\":\"open\"}]，算子 "
      "eq/ne/gt/gte/lt/lte/like/in/is_null/contains/starts_with 与 and/or/not 组合";
  std::vector<Tool> out;
  out.push_back({"search_objects",
                 "语义检索 Caldrin 本体：按文本匹配指标/对象/属性，返回结构化命中（含名称/描述/类型/score）。",
                 schema(Json{{"query", prop("string", "检索关键词（如“订单”“总销售额”）")},
                             {"limit", intProp("返回条数（默认 20，上限 50）", 50)}},
                        "query"),
                 searchObjects});
  out.push_back({"query_objects",
                 "按对象类型查询对象数据（语义层 Translate+Execute，RLS/CLS/属性级安全/编辑态叠加自动生效）。limit 强制 ≤200。",
                 schema(Json{{"object_type", prop("string", "对象类型 api_name（如 order、customer）")},
                             {"fields", listProp("string", "返回属性列（缺省全部属性）")},
                             {"filters", listProp("object", kFiltersText)},
                             {"limit", intProp("返回行数（默认 100，强制上限 200）", 200)}},
                        "object_type"),
                 queryObjects});
  out.push_back({"get_metric", "查询指标（聚合结果 + 口径元信息）。dimensions 为分组维度，filters 为过滤条件。",
                 schema(Json{{"metric_name", prop("string", "指标 api_name（如 total_gmv）")},
                             {"dimensions", listProp("string", "分组维度（须为实体维度且在指标允许维度内）")},
                             {"filters", listProp("object", "过滤条件数组（语义层算子，同 query_objects）")}},
                        "metric_name"),
                 getMetric});
  out.push_back(
      {"execute_action",
       "执行对象动作（写路径 Action，VALIDATE_AND_EXECUTE 五步流水线全走：Schema 校验→RBAC→记录级权限→属性级写权限→幂等落库回写，"
       "不可绕过）。未授权返回 403。record_filter 可选收窄目标记录（合并入参数）。idempotency_key "
       "可选透传（缺省自动生成；同键重复调用回放首次结果），响应回显该键。",
       schema(Json{{"action", prop("string", "动作 api_name（如 update_order_status）")},
                   {"params", prop("object", "动作参数（对齐 param_schema；含主键/回写值/乐观锁期望值等）")},
                   {"record_filter",
                    prop("object", "可选：收窄目标记录的过滤参数（与 params 合并，params 同名键优先；写入 SQL 模板的占位符绑定）")},
                   {"idempotency_key",
                    prop("string", "可选：幂等键（重试场景透传同一键避免重复执行；缺省每次自动生成新键）")}},
              "action"),
       executeAction});
  out.push_back({"get_dataset",
                 "按数据集 rid/id 查询数据集元信息与 schema（仅数据集属主可查，他人按不存在收口）；preview=true "
                 "显式请求时附带前 50 行预览数据（默认关闭）。",
                 schema(Json{{"dataset_rid", prop("string", "数据集 id 或 rid（cd_datasets 的 id/rid UUID）")},
                             {"preview", prop("boolean", "是否附带预览数据（默认 false，需显式开启）")}},
                        "dataset_rid"),
                 getDataset});
  return out;
}

}  // namespace vantri::caldrin::mcp
