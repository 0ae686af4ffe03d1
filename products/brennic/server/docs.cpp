// The API document ("/api/docs") and its browser page ("/api/docs/ui"),
// whose interactive viewer loads the swagger-ui-dist files the program
// serves itself.
#include <string>
#include <string_view>

#include "platform/http/context.h"
#include "platform/http/openapi.h"
#include "platform/http/router.h"
#include "platform/http/swagger_ui.h"
#include "products/brennic/server/server.h"

namespace vantri::brennic::server {

namespace {

// The same six answers are attached to each operation. The op helper in buildPaths calls this once
// per operation, so each gets its own copy and can be changed without touching the others.
Json responses() {
  Json r = Json::object();
  // The schema is given by name, so it has to be one that the document carries under "components",
  // which OpenAPISpec fills from EnvelopeComponents.
  auto add = [&](const char* status, const char* description, const char* schema) {
    // The status is a text key, as OpenAPI wants for its responses object; adding the same status
    // twice would replace the first entry.
    r[status] = Json{{"description", description}, {"content", http::openapi::SchemaContent(schema)}};
  };
  add("200", "成功（data 为业务数据，code=0）", "SuccessResponse");
  add("400", "请求参数错误（code=INVALID_REQUEST）", "ErrorResponse");
  add("401", "未认证或凭证无效（code=AUTH_ERROR）", "ErrorResponse");
  add("403", "无权限（code=AUTHZ_ERROR）", "ErrorResponse");
  add("404", "资源不存在（code=NOT_FOUND）", "ErrorResponse");
  add("500", "内部错误（code=INTERNAL_SERVER_ERROR）", "ErrorResponse");
  return r;
}

// Writes into the caller's object. The paths leave out the /api/v1 prefix because the document
// names it as the server URL: "/auth/login" here means /api/v1/auth/login. The table in kDocPage
// repeats these eleven operations by hand, so a route added here must be added there too.
void buildPaths(Json& paths) {
  // OpenAPI ties a path parameter to its path by name, so "id" must equal the {id} in the paths
  // below, and it demands that a path parameter be marked as required.
  const Json id_param{{"name", "id"},
                      {"in", "path"},
                      {"required", true},
                      {"description", "数据源 ID"},
                      {"schema", Json{{"type", "string"}}}};
  // Unlike the ID this one goes in the query string, as in ?table=orders, so it does not appear in
  // the path text.
  const Json table_param{{"name", "table"},
                         {"in", "query"},
                         {"required", true},
                         {"description", "源表名"},
                         {"schema", Json{{"type", "string"}}}};
  // Builds one operation. Only parameters have a field of their own here; a request body is
  // described in words within the description, which is why the POST texts below spell out their
  // body fields.
  auto op = [&](const char* summary, const char* description, Json params = nullptr) {
    Json o{{"summary", summary}, {"description", description}, {"responses", responses()}};
    // Null means that no parameters were given, and the key is then left out. An empty array would
    // not count as null and would be written.
    if (!params.is_null()) o["parameters"] = std::move(params);
    return o;
  };
  http::openapi::AddOperation(paths, "/auth/login", "POST", op("登录", "用户名密码登录，返回 JWT Token（Authorization: Bearer）"));
  http::openapi::AddOperation(paths, "/auth/register", "POST", op("注册", "注册新用户"));
  // This path takes two methods, each registered with its own call and its own texts.
  http::openapi::AddOperation(paths, "/ingestion/sources/{id}/graph-mapping", "GET",
        op("查询图谱映射", "数据源行级图谱映射配置（未配置返回 NOT_FOUND）", Json::array({id_param})));
  http::openapi::AddOperation(paths, "/ingestion/sources/{id}/graph-mapping", "PUT",
        op("保存图谱映射", "校验后 upsert，一源一映射；body 见 GraphMappingRequest", Json::array({id_param})));
  http::openapi::AddOperation(paths, "/ingestion/sources/{id}/map-to-graph", "POST",
        op("提交图谱化任务",
           "任务化执行（body.include_ingest 缺省 true：同一任务先融合导入再图谱化），返回 task 可轮询 GET /tasks/:id",
           Json::array({id_param})));
  // The only operation with two parameters: the source comes from the path and its table from the
  // query.
  http::openapi::AddOperation(paths, "/ingestion/sources/{id}/mapping-suggest", "GET",
        op("自动建议映射", "读源表 schema + 外键探测返回未保存建议（?table=表名）", Json::array({id_param, table_param})));
  http::openapi::AddOperation(paths, "/analysis/graph/partition", "POST",
        op("图分区",
           "多层折叠 Louvain 分区。body {levels, min_community_size, parallel}（零值给默认 2/3/4）；参数 hash "
           "命中缓存直接返回。返回 PartitionResult{communities, modularity, levels, compressed}"));
  http::openapi::AddOperation(paths, "/analysis/graph/partitions", "GET",
        op("分区历史列表", "ba_partitions 记录（created_at 倒序，最多 100 条）"));
  http::openapi::AddOperation(paths, "/analysis/graph/temporal/subgraph", "POST",
        op("时窗子图", "边 occurrence_time（RFC3339）落入 [from,to] 的边 + 两端至少一条命中边的节点。body {from, to}"));
  http::openapi::AddOperation(paths, "/analysis/graph/temporal/trend", "POST",
        op("时间桶统计", "按 day|week|month 统计各桶新增边/新增节点数。body {from, to, bucket}"));
  http::openapi::AddOperation(paths, "/analysis/graph/temporal/path", "POST",
        op("时窗内最短路径",
           "先取时窗子图再复用 ShortestPathWeighted。body {from, to, window:{from, to}}；端点不在子图内返回 Distance=-1"));
}

// The page. The viewer section starts hidden; the link shows and hides it,
// and the viewer starts once the page and its script loaded.
constexpr std::string_view kDocPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Varnholt API 文档（简化版）</title>
<style>
body { font-family: -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; margin: 0; color: #222; }
header { background: #1f3a5f; color: #fff; padding: 16px 24px; }
header h1 { margin: 0; font-size: 22px; }
header p { margin: 4px 0 0; opacity: 0.85; }
main { max-width: 1100px; margin: 0 auto; padding: 16px 24px; }
.notice { background: #fff8db; border: 1px solid #f0d98c; padding: 8px 12px; }
table { border-collapse: collapse; width: 100%; margin-top: 16px; border: 1px solid #ddd; }
th { background: #f0f0f0; }
th, td { border: 1px solid #ddd; padding: 6px 8px; text-align: left; }
td.path { font-family: ui-monospace, Menlo, Consolas, monospace; }
.badge { display: inline-block; min-width: 56px; text-align: center; color: #fff; border-radius: 4px; padding: 2px 6px; font-size: 12px; font-weight: bold; }
.GET { background: #2da44e; } .POST { background: #0969da; } .PUT { background: #d4a72c; } .DELETE { background: #cf222e; }
</style>
</head>
<body>
<header>
<h1>Varnholt API 文档（简化版）</h1>
<p>OpenAPI 3.0 · 版本 1.0.0 · 文档地址：<a style="color:#fff" href="/api/docs">/api/docs</a></p>
</header>
<main>
<p class="notice">本页为简化版开发者门户。点击下方链接可加载交互式文档（Swagger UI，由本服务提供，无需外网）；离线时可阅读下方静态接口列表。认证方式：在请求头 <code>Authorization</code> 中携带 <code>Bearer &lt;token&gt;</code>。图分析接口（/analysis/graph/*）与图谱化执行接口需要 admin 角色。</p>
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
</main>
<script>
var apis = [
  ["POST", "/auth/login", "登录（返回 JWT）"],
  ["POST", "/auth/register", "注册"],
  ["GET", "/ingestion/sources/{id}/graph-mapping", "查询图谱映射"],
  ["PUT", "/ingestion/sources/{id}/graph-mapping", "保存图谱映射"],
  ["POST", "/ingestion/sources/{id}/map-to-graph", "提交图谱化任务（轮询 GET /tasks/:id）"],
  ["GET", "/ingestion/sources/{id}/mapping-suggest", "自动建议映射（?table=表名）"],
  ["POST", "/analysis/graph/partition", "图分区（body {levels, min_community_size, parallel}）"],
  ["GET", "/analysis/graph/partitions", "分区历史列表"],
  ["POST", "/analysis/graph/temporal/subgraph", "时窗子图（body {from, to}）"],
  ["POST", "/analysis/graph/temporal/trend", "时间桶统计（body {from, to, bucket}）"],
  ["POST", "/analysis/graph/temporal/path", "时窗内最短路径（body {from, to, window}）"]
];
var body = document.getElementById("api-list");
apis.forEach(function (a) {
  var tr = document.createElement("tr");
  var m = document.createElement("td");
  var badge = document.createElement("span");
  badge.className = "badge " + a[0];
  badge.textContent = a[0];
  m.appendChild(badge);
  var p = document.createElement("td");
  p.className = "path";
  p.textContent = a[1];
  var d = document.createElement("td");
  d.textContent = a[2];
  tr.appendChild(m); tr.appendChild(p); tr.appendChild(d);
  body.appendChild(tr);
});
function toggleSwagger(event) {
  event.preventDefault();
  var section = document.getElementById("swagger-section");
  section.style.display = section.style.display === "none" ? "block" : "none";
}
function startSwagger() {
  if (typeof window.SwaggerUIBundle !== "function") return;
  window.SwaggerUIBundle({ url: "/api/docs", dom_id: "#swagger-ui" });
}
document.getElementById("toggle-swagger").addEventListener("click", toggleSwagger);
window.addEventListener("load", startSwagger);
</script>
</body>
</html>
)HTML";

}  // namespace

// Builds the whole document anew on each call, so a caller may change what it gets. The version
// under "openapi" is that of the format, the one under "info" that of the API.
Json OpenAPISpec() {
  Json spec = Json::object();
  spec["openapi"] = "3.0.3";
  spec["info"] = Json{{"title", "Varnholt API"},
                      {"description",
                       "Varnholt 开放 API（V5 Stage 4 图谱域）。认证：JWT Bearer。统一响应格式：成功 {code:0, "
                       "data:...}，失败 {code:\"ERROR_CODE\", error:\"...\"}。"},
                      {"version", "1.0.0"}};
  spec["servers"] = Json::array({Json{{"url", "/api/v1"}, {"description", "Varnholt API 服务（当前版本）"}}});
  // The empty object has to be in place first, because buildPaths fills it through the reference
  // passed further down.
  spec["paths"] = Json::object();
  spec["components"] = http::openapi::EnvelopeComponents();
  // Set at the top level, the requirement applies to each operation that does not state its own.
  // The name must match a security scheme in the components, and the inner array is the list of
  // scopes, which stays empty for bearer tokens.
  spec["security"] = Json::array({Json{{"bearerAuth", Json::array()}}});
  buildPaths(spec["paths"]);
  return spec;
}

// Takes the router itself and not a group, so these paths are written in full and lie outside
// /api/v1.
void RegisterDocsRoutes(http::Router& router) {
  // The viewer in kDocPage fetches its document from this path, so moving the route means changing
  // the page's script and its links too.
  router.GET("/api/docs", [](http::Context& c) { c.JSON(200, OpenAPISpec()); });
  router.GET("/api/docs/ui", [](http::Context& c) { c.Data(200, "text/html; charset=utf-8", std::string(kDocPage)); });
  // The prefix must equal the one in the stylesheet and script tags of kDocPage. When the script
  // does not load, startSwagger in the page returns at once and the static table is still there to
  // read.
  http::RegisterSwaggerUIAssets(router, "/api/docs/ui/assets", http::SwaggerUIDir("BRENNIC_SWAGGER_UI_DIR"));
}

}  // namespace vantri::brennic::server
