// The API document of the program ("/api/docs") and its browser page
// ("/api/docs/ui"), whose interactive viewer loads the swagger-ui-dist files
// the program serves itself from one folder.
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "platform/http/openapi.h"
#include "platform/http/router.h"
#include "platform/http/swagger_ui.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

// Builds the response map that operation() attaches to each operation. It is the same seven
// entries everywhere; a status that only some operations give, such as 409 for a poll already
// under way or 422 for a refused tool definition, is told in that operation's description instead.
Json responses() {
  Json r = Json::object();
  // Keys are text, not numbers, because OpenAPI names responses by string. The schema names passed
  // in have to match the ones in the components that OpenAPISpec() adds, or the document would
  // point at schemas it does not hold.
  auto add = [&](const char* status, const char* description, const char* schema) {
    r[status] = Json{{"description", description}, {"content", http::openapi::SchemaContent(schema)}};
  };
  add("200", "成功（data 为业务数据，code=0）", "SuccessResponse");
  add("201", "创建成功（code=0）", "SuccessResponse");
  add("400", "请求参数错误（code=INVALID_REQUEST）", "ErrorResponse");
  add("401", "未认证或凭证无效（code=AUTH_ERROR）", "ErrorResponse");
  add("403", "无权限（code=AUTHZ_ERROR）", "ErrorResponse");
  add("404", "资源不存在（code=NOT_FOUND）", "ErrorResponse");
  add("500", "内部错误（code=INTERNAL_SERVER_ERROR）", "ErrorResponse");
  return r;
}

// An operation; `param` names the path parameter, when the path has one.
Json operation(const std::string& summary, const std::string& description, const std::string& param = "",
               const std::string& param_description = "") {
  Json op{{"summary", summary}, {"description", description}, {"responses", responses()}};
  // With an empty name the "parameters" key is left out entirely. Otherwise the list holds one
  // entry, and `param` must be spelled exactly as the placeholder in the path: "sid" for
  // /chat/sessions/{sid}/memory. OpenAPI demands that a path parameter be marked as required. The
  // type is string even for numeric IDs.
  if (!param.empty()) {
    op["parameters"] = Json::array({Json{{"name", param},
                                         {"in", "path"},
                                         {"required", true},
                                         {"description", param_description},
                                         {"schema", Json{{"type", "string"}}}}});
  }
  return op;
}

// The list, create, read, update and delete operations of a resource; the
// read of one record only where the program serves it.
void crudWithID(Json& paths, const std::string& base, const std::string& resource, bool read_one = true) {
  // The list description puts its own slash in front of the name, so one given in `base` is
  // dropped first: "/datasources" becomes "datasources" and the text reads "/datasources" again,
  // not "//datasources". The paths themselves use `base` unchanged, so it should be passed with
  // its slash.
  const std::string bare = base.starts_with("/") ? base.substr(1) : base;
  const std::string id = resource + " ID";
  // The list and create operations share the path `base`, while read, update and delete share
  // `base` + "/{id}"; the HTTP method tells them apart. The summaries are joined from a verb and
  // `resource`, so `resource` has to be a noun that reads well after it.
  http::openapi::AddOperation(paths, base, "GET", operation("列出" + resource, "分页列出" + resource + "（desc 见 /" + bare + "）"));
  http::openapi::AddOperation(paths, base, "POST", operation("创建" + resource, "创建" + resource));
  if (read_one)
    http::openapi::AddOperation(paths, base + "/{id}", "GET", operation("获取" + resource, "获取" + resource + "详情", "id", id));
  // Update and delete are added whatever read_one says. For "/cdc/watchers", which passes false,
  // the result is four operations: GET and POST on the base path, PUT and DELETE on the one with
  // the ID.
  http::openapi::AddOperation(paths, base + "/{id}", "PUT", operation("更新" + resource, "更新" + resource, "id", id));
  http::openapi::AddOperation(paths, base + "/{id}", "DELETE", operation("删除" + resource, "删除" + resource, "id", id));
}

// Writes the operations into the `paths` object it is given. The list is kept by hand and
// registers no routes, so a route that is added, renamed or removed elsewhere needs its entry
// changed here as well. Paths are relative to the server URL set in OpenAPISpec(): "/chat" stands
// for /api/v1/chat. The shorter list inside kDocPage is separate and has to be kept up on its own.
void buildPaths(Json& paths) {
  // One row of the tables below. The fields are filled by position, so their order matters:
  // swapping summary and description would compile and only show in the finished document.
  struct Op {
    const char* method;
    const char* path;
    const char* summary;
    const char* description;
    // Defaults to empty text rather than null, because operation() takes std::string and building
    // one from a null pointer is undefined. A row with four values therefore describes an
    // operation without a path parameter.
    const char* param = "";
    const char* param_description = "";
  };
  // Turns a row into an operation and files it under its path and method. It handles at most one
  // path parameter; paths with two go through add_version further down.
  auto add = [&](const Op& o) { http::openapi::AddOperation(paths, o.path, o.method, operation(o.summary, o.description, o.param, o.param_description)); };

  add({"POST", "/auth/login", "登录", "用户名密码登录，返回 JWT Token（Authorization: Bearer）"});
  add({"POST", "/auth/register", "注册", "注册新用户"});
  add({"GET", "/me", "当前用户信息", "返回当前登录用户信息"});
  add({"POST", "/chat", "自然语言查询",
       "NLQ 智能查数（意图识别 → RAG → Text2SQL → 安全执行；自动注入会话记忆上下文并回写本轮对话）"});
  add({"GET", "/chat/sessions", "记忆会话列表", "当前用户的记忆会话概览（session_id/条数/最近消息时间）"});
  add({"GET", "/chat/sessions/{sid}/memory", "查看会话记忆",
       "某会话记忆条目（role/content/entities/summary，limit 默认 50 上限 500）", "sid", "会话 ID"});
  add({"DELETE", "/chat/sessions/{sid}/memory", "清空会话记忆", "删除某会话全部记忆条目，返回删除条数", "sid",
       "会话 ID"});
  // Covers list, create, read, update and delete for data sources. The rows that follow add the
  // actions below a single data source, which fit none of those five.
  crudWithID(paths, "/datasources", "数据源");
  add({"POST", "/datasources/{id}/test", "测试数据源连接", "按连接配置测试连通性", "id", "数据源 ID"});
  add({"POST", "/datasources/{id}/import-metadata", "导入元数据", "任务化导入（type=import_metadata）", "id",
       "数据源 ID"});
  // Written out row by row instead of through crudWithID(), which would also list an update and a
  // delete that are not described here for documents.
  add({"GET", "/knowledge/documents", "知识文档列表", "按关键字/目录分页列出知识文档"});
  add({"POST", "/knowledge/documents", "创建知识文档", "text/markdown/html 直传、pdf/docx base64，新文档写分层摘要树"});
  add({"GET", "/knowledge/documents/{id}", "文档详情", "含分层树节点与旧表 chunks", "id", "文档 ID"});
  add({"GET", "/knowledge/documents/{id}/outline", "文档大纲树", "document → section → chunk 三层大纲", "id",
       "文档 ID"});
  add({"POST", "/decision/answer", "决策证据链答案",
       "同步 5 步链（decompose→retrieve→verify→synthesize→cite），返回 steps+citations"});
  add({"GET", "/decision/answers", "最近决策答案", "轻量列表，limit 默认 20"});
  // The ID is the trace_id of the run that produced the answer, as the parameter text tells the
  // reader.
  add({"GET", "/decision/answers/{id}", "答案详情", "含 steps 与 citations 明细", "id", "答案 ID（=trace_id）"});
  add({"GET", "/monitoring/metrics", "查询监控指标", "查询总数、成功率、平均与 P95 延迟、意图分布、LLM 失败率与 Token 总量（缓存 10 秒）"});
  add({"GET", "/monitoring/history", "查询监控历史", "按本地日期逐日统计，window=1d/7d/30d（其余按 7d），原样回显 window"});
  add({"POST", "/feedback", "提交答案反馈", "question 与 sql_query 至少一项；rating 1-5 可选；feedback_type 五选一"});
  add({"GET", "/feedback/stats", "反馈统计", "总数、平均评分、评分与类型分布、最近 20 条；仅管理员"});
  add({"GET", "/feedback/trend", "反馈趋势", "按本地日期逐日计数与平均评分，days 默认 7、上限 90；仅管理员"});
  add({"GET", "/feishu/bindings", "飞书用户绑定列表", "open_id → 平台用户；仅管理员"});
  // The placeholder is {open_id}, so the parameter carries that name and not "id"; the same holds
  // for the delete row below.
  add({"PUT", "/feishu/bindings/{open_id}", "绑定飞书用户", "body: {\"username\"}，用户不存在 404；仅管理员", "open_id",
       "飞书 open_id"});
  add({"DELETE", "/feishu/bindings/{open_id}", "解除飞书用户绑定", "无绑定 404；仅管理员", "open_id", "飞书 open_id"});
  // Read of a single watcher is switched off, so the document offers no GET on /cdc/watchers/{id}.
  crudWithID(paths, "/cdc/watchers", "CDC watcher", /*read_one=*/false);
  add({"POST", "/cdc/watchers/{id}/poll", "手动轮询", "触发一轮比对（在途返回 409），禁用态也可手动触发", "id",
       "watcher ID"});
  add({"GET", "/cdc/events", "CDC 事件流水", "watcher_id/limit 过滤，created_at 倒序"});
  add({"POST", "/datasources/{id}/infer-relationships", "关系/标注推断", "规则 + LLM 双路，任务化（type=schema_infer）",
       "id", "数据源 ID"});
  add({"GET", "/datasources/{id}/relationships", "关系推断列表", "status/relation_type/limit 过滤", "id", "数据源 ID"});
  add({"GET", "/datasources/{id}/annotations", "列语义标注列表", "status/semantic_type/limit 过滤", "id",
       "数据源 ID"});
  add({"POST", "/schemaai/relationships/{id}/confirm", "确认关系推断", "suggested → confirmed", "id", "关系 ID"});
  add({"POST", "/schemaai/relationships/{id}/reject", "驳回关系推断", "suggested/confirmed → rejected", "id",
       "关系 ID"});
  add({"POST", "/schemaai/annotations/{id}/confirm", "确认列标注", "suggested → confirmed", "id", "标注 ID"});
  add({"GET", "/notify/channels", "通知渠道列表", "已注册通知渠道名（email/feishu）"});
  add({"POST", "/notify/send", "发送测试通知", "channel 为空时广播全渠道；单渠道失败不影响其余"});
  add({"GET", "/audit/archive-config", "审计归档配置", "查询归档开关/保留天数/调度表达式"});
  add({"PUT", "/audit/archive-config", "更新审计归档配置", "缺省字段保留现值；禁用时反注册调度"});
  add({"GET", "/tools", "工具列表", "tool_definitions 全部工具定义（按名称排序）"});
  add({"GET", "/tools/{name}", "工具详情", "单个工具定义", "name", "工具名"});
  // The <name> in the permission point is part of the text shown to readers, not a path
  // placeholder; the parameter described is {name} from the path.
  add({"POST", "/tools/{name}/execute", "执行工具",
       "经执行管线运行工具（参数校验 → 权限点 tool:<name>:execute → 120s 超时 → 审计 TOOL_EXECUTE）", "name", "工具名"});
  // Two ways to save a tool: on /tools the name comes from the body and a missing definition is
  // created, while /tools/{name} takes the name from the path and changes one that exists.
  add({"PUT", "/tools", "保存工具定义", "按 name upsert（写工具先做 Action 强一致校验，失败 422）；仅管理员"});
  add({"PUT", "/tools/{name}", "更新工具定义", "按路径 name 更新已有定义；仅管理员", "name", "工具名"});
  add({"PUT", "/tools/{name}/enable", "启停工具", "body: {\"enabled\": bool}；仅管理员", "name", "工具名"});
  add({"POST", "/agents/tasks", "运行 Agent 任务",
       "body: {\"goal\", \"mode\"}；规则 Agent 以当前用户身份依次执行 nlq_to_sql 与 query_data，同步执行到结束"});
  add({"GET", "/agents/tasks", "Agent 任务列表", "本人的任务（管理员可见全部），按创建时间倒序分页"});
  add({"GET", "/agents/tasks/{id}", "Agent 任务详情", "任务与步骤记录；他人的任务按不存在处理", "id", "任务 ID"});

  // The prompt template library (administrators).
  auto add_version = [&](const char* method, const char* path, const char* summary, const char* description) {
    // operation() can describe one path parameter, so it takes care of {name}, and {v} is appended
    // by hand. The append relies on the non-empty "name" argument, as operation() creates the
    // "parameters" list only then. The finished list is name, then v, in the order of the path.
    Json op = operation(summary, description, "name", "模板名");
    op["parameters"].push_back(Json{{"name", "v"},
                                    {"in", "path"},
                                    {"required", true},
                                    {"description", "版本号（正整数）"},
                                    {"schema", Json{{"type", "string"}}}});
    http::openapi::AddOperation(paths, path, method, op);
  };
  add({"GET", "/prompts/templates", "Prompt 模板列表", "每个模板名返回其生效版本"});
  add({"POST", "/prompts/templates", "创建 Prompt 模板", "name/content 必填，创建版本 1 并激活"});
  add({"GET", "/prompts/templates/{name}", "获取 Prompt 模板", "模板的当前生效版本", "name", "模板名"});
  add({"PUT", "/prompts/templates/{name}", "更新 Prompt 模板", "新增版本 n+1 并设为生效版本", "name", "模板名"});
  add({"DELETE", "/prompts/templates/{name}", "删除 Prompt 模板", "删除该模板的全部版本", "name", "模板名"});
  add({"GET", "/prompts/templates/{name}/versions", "Prompt 模板版本列表", "全部版本，版本号倒序", "name", "模板名"});
  // Both paths hold {name} and {v}, hence add_version; with plain add the second placeholder would
  // go undescribed.
  add_version("DELETE", "/prompts/templates/{name}/versions/{v}", "删除 Prompt 模板版本", "仅可删除非生效版本");
  add_version("POST", "/prompts/templates/{name}/versions/{v}/rollback", "回滚 Prompt 模板版本",
              "把指定版本设为生效版本，不新增版本");
  add({"POST", "/prompts/compile", "渲染 Prompt 模板", "按 variables 渲染生效版本并估算 token 数"});
  add({"GET", "/workflows", "工作流列表", "分页列出工作流定义（page/page_size 原样回显）"});
  add({"POST", "/workflows", "创建工作流", "管理员创建草稿（version=1）；webhook secret 加密存储、回显为 ****"});
  // A fixed path next to the templated /workflows/{id}. Readers of an OpenAPI document prefer the
  // fixed one, so "node-types" is not taken for a workflow ID.
  add({"GET", "/workflows/node-types", "节点类型目录", "九种节点类型及其配置项"});
  add({"GET", "/workflows/{id}", "工作流详情", "工作流定义（secret 显示为 ****）", "id", "工作流 ID"});
  add({"PUT", "/workflows/{id}", "更新工作流", "仅草稿可改，版本号 +1；secret 传 **** 保留原值", "id", "工作流 ID"});
  add({"DELETE", "/workflows/{id}", "删除工作流", "仅草稿可删，执行记录保留", "id", "工作流 ID"});
  add({"POST", "/workflows/{id}/publish", "发布工作流", "校验定义与触发配置后发布", "id", "工作流 ID"});
  add({"POST", "/workflows/{id}/unpublish", "取消发布", "恢复为草稿", "id", "工作流 ID"});
  add({"POST", "/workflows/{id}/run", "手动运行", "以当前用户身份同步执行到结束，返回执行结果", "id", "工作流 ID"});
  add({"GET", "/workflows/{id}/executions", "执行记录列表", "非管理员仅见以本人身份运行的记录", "id", "工作流 ID"});
  // Single executions are addressed by {eid} directly under /workflows/executions, without the
  // workflow's ID, whereas their list hangs under one workflow.
  add({"GET", "/workflows/executions/{eid}", "执行详情", "执行记录与节点执行记录", "eid", "执行 ID"});
  add({"POST", "/workflows/executions/{eid}/cancel", "取消执行", "仅待执行/执行中的记录可取消", "eid", "执行 ID"});
  // Evaluation of question-to-SQL (administrators).
  add({"GET", "/evaluation/test-cases", "评测用例列表", "category/difficulty 过滤，page/page_size 分页，created_at 倒序"});
  add({"POST", "/evaluation/test-cases", "创建评测用例", "category/question/expected_sql 必填；difficulty 缺省 easy"});
  // There is no GET on /evaluation/test-cases/{id} in this list, so "export" shares its level only
  // with the update and delete of a case.
  add({"GET", "/evaluation/test-cases/export", "导出评测用例", "全部用例，按 category、created_at 升序"});
  add({"PUT", "/evaluation/test-cases/{id}", "更新评测用例", "只更新请求体中出现的字段", "id", "用例 ID"});
  add({"DELETE", "/evaluation/test-cases/{id}", "删除评测用例", "历史运行结果保留", "id", "用例 ID"});
  // The wait is bounded at 15 seconds, so a client must be ready for a 202 and then look the run
  // up through the detail path below.
  add({"POST", "/evaluation/runs", "发起评测运行", "任务化（type=evaluation_run），最多等待 15s，未完成返回 202"});
  add({"GET", "/evaluation/runs", "评测运行列表", "page/page_size 分页，created_at 倒序"});
  add({"GET", "/evaluation/runs/{id}", "评测运行详情", "运行汇总与逐用例结果", "id", "运行 ID"});
  add({"GET", "/evaluation/reports", "评测趋势报告", "最近 limit 次已完成运行（默认 10，上限 100）与回归告警"});
  add({"POST", "/orchestrations", "创建编排任务",
       "拆分为角色子任务（财务/销售/供应链/通用），按依赖分波执行并融合结果；请求内同步运行到结束"});
  add({"GET", "/orchestrations", "编排任务列表", "分页列出本人的编排任务（管理员可见全部）"});
  // "agents" sits at the same level as {id} in /orchestrations/{id}, again a fixed path beside a
  // templated one; "agents/export" likewise sits beside the templated agent paths.
  add({"GET", "/orchestrations/agents", "编排 Agent 列表", "全部编排 Agent（含已停用），按优先级倒序"});
  add({"POST", "/orchestrations/agents", "注册编排 Agent", "role 仅支持 finance/supply_chain/sales/general；仅管理员"});
  add({"GET", "/orchestrations/agents/export", "导出 Agent 定义",
       "全部 Agent 的声明式 YAML（附件 agent_definitions.yaml）；仅管理员"});
  add({"PUT", "/orchestrations/agents/{id}", "更新编排 Agent", "只改给出的字段；仅管理员", "id", "Agent ID"});
  add({"DELETE", "/orchestrations/agents/{id}", "停用编排 Agent", "置为停用，记录保留；仅管理员", "id", "Agent ID"});
  add({"GET", "/orchestrations/{id}", "编排任务详情", "任务与子任务视图（他人的任务按不存在处理）", "id", "编排任务 ID"});
  add({"GET", "/orchestrations/{id}/result", "编排任务结果", "融合报告正文", "id", "编排任务 ID"});
  add({"POST", "/orchestrations/{id}/cancel", "取消编排任务", "运行中的任务可取消，待执行子任务标记失败", "id", "编排任务 ID"});
  {
    // Public: the workflow's secret travels in X-Webhook-Secret.
    Json op = operation("Webhook 触发", "按 path 匹配已发布 webhook 工作流；请求头 X-Webhook-Secret 校验；非 JSON 体时取查询参数",
                        "name", "webhook path");
    // An empty list on the operation overrides the document-wide bearer requirement from
    // OpenAPISpec(). Leaving the key out would not do, because the operation would then inherit
    // that requirement and the viewer would show it as needing a token.
    op["security"] = Json::array();
    // Added directly rather than through the add helper, which has no way to pass on the changed
    // "security" entry.
    http::openapi::AddOperation(paths, "/webhooks/{name}", "POST", std::move(op));
  }
}

// The documentation page. The viewer section starts hidden; the link shows
// and hides it, and the viewer starts once the page and its script loaded.
constexpr std::string_view kDocPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sorvanth API 文档（简化版）</title>
<style>
body { font-family: -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; margin: 24px; color: #222; }
h1 { font-size: 22px; margin-bottom: 4px; }
.meta { color: #666; margin-top: 0; }
.notice { background: #f6f8fa; border-left: 4px solid #0969da; padding: 8px 12px; }
table { border-collapse: collapse; width: 100%; margin-top: 16px; }
th, td { border-bottom: 1px solid #e5e5e5; padding: 6px 8px; text-align: left; }
td.path { font-family: ui-monospace, Menlo, Consolas, monospace; }
.badge { display: inline-block; min-width: 56px; text-align: center; color: #fff; border-radius: 4px; padding: 2px 6px; font-size: 12px; font-weight: bold; }
.GET { background: #2da44e; } .POST { background: #0969da; } .PUT { background: #d4a72c; } .DELETE { background: #cf222e; }
</style>
</head>
<body>
<h1>Sorvanth API 文档（简化版）</h1>
<p class="meta">OpenAPI 3.0 · 版本 1.0.0 · 完整文档（JSON）：<a href="/api/docs">/api/docs</a></p>
<p class="notice">本页为简化版。点击下方链接可加载交互式文档（Swagger UI，由本服务提供，无需外网）；若 Swagger UI 未能加载，请使用下方静态接口列表。认证方式：在请求头 <code>Authorization</code> 中携带 <code>Bearer &lt;token&gt;</code>。</p>
<p><a href="#" id="toggle-swagger">加载 Swagger UI</a></p>
<div id="swagger-section" style="display:none">
<link rel="stylesheet" href="/api/docs/ui/assets/swagger-ui.css">
<div id="swagger-ui"></div>
<script src="/api/docs/ui/assets/swagger-ui-bundle.js"></script>
</div>
<table>
<thead><tr><th>方法</th><th>路径（前缀 /api/v1）</th><th>说明</th></tr></thead>
<tbody id="api-list"></tbody>
</table>
<script>
var API_LIST = [
  ["POST", "/auth/login", "登录，返回 JWT Token"],
  ["POST", "/auth/register", "注册新用户"],
  ["GET", "/me", "当前用户信息"],
  ["POST", "/chat", "自然语言查询"],
  ["GET", "/datasources", "列出数据源"],
  ["POST", "/datasources", "创建数据源"],
  ["POST", "/datasources/{id}/import-metadata", "导入元数据（任务）"],
  ["GET", "/knowledge/documents", "知识文档列表"],
  ["POST", "/knowledge/documents", "创建知识文档"],
  ["GET", "/knowledge/documents/{id}/outline", "文档大纲树"],
  ["POST", "/decision/answer", "决策证据链答案"],
  ["GET", "/decision/answers", "最近决策答案"],
  ["GET", "/decision/answers/{id}", "决策答案详情"],
  ["GET", "/cdc/watchers", "列出 CDC watcher"],
  ["POST", "/cdc/watchers", "创建 CDC watcher"],
  ["PUT", "/cdc/watchers/{id}", "更新 CDC watcher"],
  ["DELETE", "/cdc/watchers/{id}", "删除 CDC watcher"],
  ["POST", "/cdc/watchers/{id}/poll", "手动轮询"],
  ["GET", "/cdc/events", "CDC 事件流水"],
  ["POST", "/datasources/{id}/infer-relationships", "关系/标注推断"],
  ["GET", "/datasources/{id}/relationships", "关系推断列表"],
  ["GET", "/datasources/{id}/annotations", "列语义标注列表"],
  ["POST", "/schemaai/relationships/{id}/confirm", "确认关系推断"],
  ["POST", "/schemaai/relationships/{id}/reject", "驳回关系推断"],
  ["POST", "/schemaai/annotations/{id}/confirm", "确认列标注"],
  ["GET", "/notify/channels", "通知渠道列表"],
  ["POST", "/notify/send", "发送测试通知"],
  ["GET", "/audit/archive-config", "审计归档配置"],
  ["PUT", "/audit/archive-config", "更新审计归档配置"]
];
function renderList() {
  var body = document.getElementById("api-list");
  API_LIST.forEach(function (row) {
    var tr = document.createElement("tr");
    var method = document.createElement("td");
    var badge = document.createElement("span");
    badge.className = "badge " + row[0];
    badge.textContent = row[0];
    method.appendChild(badge);
    var path = document.createElement("td");
    path.className = "path";
    path.textContent = row[1];
    var desc = document.createElement("td");
    desc.textContent = row[2];
    tr.appendChild(method);
    tr.appendChild(path);
    tr.appendChild(desc);
    body.appendChild(tr);
  });
}
function toggleSwagger(event) {
  if (event && event.preventDefault) event.preventDefault();
  var section = document.getElementById("swagger-section");
  section.style.display = section.style.display === "none" ? "block" : "none";
  return false;
}
function startSwagger() {
  if (typeof window.SwaggerUIBundle !== "function") return;
  window.SwaggerUIBundle({ url: "/api/docs", dom_id: "#swagger-ui" });
}
renderList();
document.getElementById("toggle-swagger").addEventListener("click", toggleSwagger);
window.addEventListener("load", startSwagger);
</script>
</body>
</html>
)HTML";

}  // namespace

// Builds the whole document anew on each call and returns it by value; nothing is cached or
// shared, so a caller may change its copy.
Json OpenAPISpec() {
  Json spec = Json::object();
  spec["openapi"] = "3.0.3";
  spec["info"] = Json{{"title", "Sorvanth API"},
                      {"version", "1.0.0"},
                      {"description",
                       "Sorvanth 开放 API（NLQ 查数 / 知识库 / 实体抽取 / 决策证据链 / CDC / 语义标注）。认证支持 JWT "
                       "Bearer。统一响应格式：成功 {code:0, data:...}，失败 {code:\"ERROR_CODE\", error:\"...\"}。"}};
  // The prefix that applies to each path in the document. It is stated once here, which is why the
  // entries in buildPaths() leave it out; repeating it there would double it in the requests the
  // viewer sends.
  spec["servers"] = Json::array({Json{{"url", "/api/v1"}, {"description", "Sorvanth API 服务（当前版本）"}}});
  // Starts as an object so that the key is present with the right type before buildPaths() fills
  // it in place through a reference.
  spec["paths"] = Json::object();
  spec["components"] = http::openapi::EnvelopeComponents();
  // The default for operations that set no "security" of their own. The name "bearerAuth" must
  // match a security scheme declared in the components above, and its list stays empty because
  // plain bearer authentication has no scopes to name.
  spec["security"] = Json::array({Json{{"bearerAuth", Json::array()}}});
  buildPaths(spec["paths"]);
  return spec;
}

// Ties the three addresses together: the page loads its script and style sheet from
// /api/docs/ui/assets and the viewer fetches /api/docs, both written out inside kDocPage, so
// changing a route here means changing the page too. The routes sit outside the /api/v1 prefix
// used by the described API. The asset folder is worked out once, at registration, and not for
// each request.
void RegisterDocsRoutes(http::Router& router) {
  // The document is generated for each request, which costs some work per call but needs no shared
  // state between requests.
  router.GET("/api/docs", [](http::Context& c) { c.JSON(200, OpenAPISpec()); });
  // kDocPage is a view of a constant, so the response gets its own string copy. The charset is
  // stated because the page contains Chinese text.
  router.GET("/api/docs/ui", [](http::Context& c) { c.Data(200, "text/html; charset=utf-8", std::string(kDocPage)); });
  // Only plain file names of the one folder; a missing folder answers 404.
  http::RegisterSwaggerUIAssets(router, "/api/docs/ui/assets", http::SwaggerUIDir("OSTREL_SWAGGER_UI_DIR"));
}

}  // namespace vantri::ostrel::server
