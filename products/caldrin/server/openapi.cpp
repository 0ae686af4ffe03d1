/*
 * Builds the API's OpenAPI document from static tables, derives an HTML page of its operations,
 * and serves both. kEntries drives everything: fileList turns it into the document's paths, and
 * forEachListed walks it again, in order, for the page's rows. A Keep filter can narrow the
 * document to the routes a router really has; the page looks each row up in the document, so an
 * operation left out there is missing from the page too. Smaller tables hide, relabel and move
 * rows. RegisterDocsRoutes puts off the build to the first request, then serves the same two texts
 * from memory.
 */
#include "products/caldrin/server/openapi.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/http/context.h"
#include "platform/http/openapi.h"
#include "platform/http/router.h"
#include "platform/http/swagger_ui.h"
#include "platform/text/text.h"

namespace vantri::caldrin::server {

namespace {

// The tables below give paths without this prefix. It is the server URL in the document, and
// ServedOpenAPISpec cuts it from the router's patterns before comparing. The page's table heading
// spells it out separately, so a change has to reach both.
constexpr std::string_view kAPIPrefix = "/api/v1";

// Which operations (method, path) to file.
using Keep = std::function<bool(std::string_view method, std::string_view path)>;

// A CRUD entry of the list: `path` is the base, `summary` the resource word.
constexpr const char* kCRUD = "CRUD";

// One row of kEntries: either a single operation or, with kCRUD as its method, a collection that
// stands for five. The pointers refer to string literals, so rows can be constexpr and are never
// freed.
struct Entry {
  // An upper-case HTTP method, or kCRUD. Readers compare it by value through string_view, because
  // comparing the pointers would not compare the text.
  const char* method;
  // Starts with a slash and writes placeholders as {name}. The other tables are matched against
  // this exact spelling, so renaming a placeholder here means renaming it there as well.
  const char* path;
  // For a CRUD row this is just the noun, and the verb is put in front: "图表" becomes "列出图表",
  // "创建图表" and so on.
  const char* summary;
  // Defaults to "" so that CRUD rows can stop after three values. It is not read for them, since
  // fileCRUD writes its own descriptions.
  const char* description = "";
};

// The documented operations in their order (the page follows it).
constexpr Entry kEntries[] = {
    {"POST", "/auth/login", "登录", "用户名密码登录，返回 JWT Token（Authorization: Bearer）"},
    {"POST", "/auth/register", "注册", "注册新用户"},
    {"GET", "/me", "当前用户信息", "返回当前登录用户信息"},
    {"POST", "/admin/shutdown", "关闭服务", "管理员令牌请求进程优雅退出（在途请求 5 秒内完成）"},

    {kCRUD, "/ontology/objects", "对象类型"},
    {"GET", "/ontology/objects/{id}/versions", "版本列表", "对象类型版本列表"},
    {"DELETE", "/ontology/objects/{id}/versions/{vid}", "删除版本", "删除 draft/review 状态的对象类型版本（O-A4-03）"},
    {"POST", "/ontology/objects/{id}/drafts", "创建草稿", "基于当前版本创建草稿"},
    {"PUT", "/ontology/drafts/{vid}", "更新草稿", "更新草稿版本内容"},
    {"POST", "/ontology/drafts/{vid}/review", "提交评审", "draft → review 状态"},
    {"POST", "/ontology/drafts/{vid}/merge", "合并草稿", "review → merged 状态"},
    {"POST", "/ontology/objects/{id}/versions/{vid}/approve", "审批通过版本", "评审中的版本审批通过"},
    {"POST", "/ontology/objects/{id}/versions/{vid}/reject", "驳回版本", "驳回评审中的版本"},
    {"POST", "/ontology/objects/{id}/rollback", "回滚版本", "回滚到指定历史版本"},
    {"GET", "/ontology/objects/{id}/export", "YAML 导出", "导出对象类型 YAML 文档"},
    {"POST", "/ontology/objects/import", "YAML 导入", "导入 YAML 本体文档"},
    {"POST", "/ontology/objects/{id}/impact", "影响分析", "分析对象类型变更的影响范围"},

    {kCRUD, "/ontology/links", "本体链接"},
    {kCRUD, "/ontology/actions", "本体动作"},
    {"POST", "/ontology/actions/{name}/validate", "校验动作", "校验动作参数与前置条件（不写入）"},
    {"POST", "/ontology/actions/{name}/execute", "执行动作", "校验后经写路径执行动作（幂等、编辑记录、变更事件）"},
    {"GET", "/ontology/actions/runs/{id}", "动作运行状态", "动作执行记录的状态与结果"},
    {"GET", "/ontology/change-events", "变更事件流", "按 after_id 游标读取对象变更事件（limit 限制条数）"},

    {"GET", "/ontology/interfaces", "列出接口类型", "列出全部接口类型"},
    {"POST", "/ontology/interfaces", "创建接口类型", "创建接口类型"},
    {"GET", "/ontology/interfaces/{id}", "获取接口类型", "获取接口类型详情"},
    {"PUT", "/ontology/interfaces/{id}", "更新接口类型", "更新接口类型"},
    {"DELETE", "/ontology/interfaces/{id}", "删除接口类型", "删除接口类型"},
    {"GET", "/ontology/interfaces/{id}/objects", "接口对象列表", "实现该接口的对象类型列表"},
    {"POST", "/ontology/interfaces/{id}/query", "接口查询展开", "经接口语义查询（traverse 遍历式）"},
    {kCRUD, "/ontology/shared-properties", "共享属性"},

    {"GET", "/ontology/value-types", "ValueType 目录", "返回 13 类冻结 ValueType 枚举与校验规则（前端类型下拉数据源）"},
    {"POST", "/ontology/value-types/normalize", "属性类型迁移",
     "存量属性 ValueType 迁移：dry_run 缺省 true 只返回 diff，false 才写属性 data_type"},
    {kCRUD, "/ontology/functions", "本体函数"},
    {"POST", "/ontology/functions/{name}/test", "测试函数", "按 params 声明填充参数并对 body 表达式即时求值"},

    {kCRUD, "/markings", "数据打标"},
    {"GET", "/markings/{id}/bindings", "打标绑定列表", "该打标的绑定目标列表"},
    {"POST", "/markings/{id}/bindings", "绑定目标", "将 object_type/property/dataset/metric 绑定到打标"},
    {"DELETE", "/markings/{id}/bindings/{bindingId}", "解除绑定", "删除打标绑定"},
    {"GET", "/markings/bindings", "全部打标绑定", "列出全部打标绑定记录"},
    {"GET", "/markings/user-markings", "用户打标授权", "列出用户打标授权（user_id/marking_id 可选过滤，全空返回全部）"},
    {"POST", "/markings/user-markings", "授权用户持有打标", "body: {user_id, marking_id}"},
    {"DELETE", "/markings/user-markings/{id}", "撤销用户授权", "撤销用户打标授权"},
    {"GET", "/markings/users", "用户列表", "全部用户（授权矩阵行选择）"},

    {"POST", "/mcp", "MCP JSON-RPC",
     "MCP 协议端点：initialize / tools/list / tools/call（JSON-RPC 2.0；caldrin.mcp.enabled=false 时 404）"},

    {"GET", "/ontology/objects/{id}/shacl", "SHACL 校验形状", "导出对象类型的 SHACL/Turtle 校验形状（text/turtle）"},
    {"GET", "/ontology/export/owl", "OWL 整库导出", "全部对象类型渲染进同一 OWL/Turtle 图（对象/属性/链接/接口 subClassOf）"},
    {"POST", "/ontology/objects/export-batch", "OWL 多对象打包导出",
     "body: {object_type_ids:[...]}（≤50，去重保序）；多个对象类型渲染进同一 OWL/Turtle 图（?format=owl|ttl，缺省 "
     "owl）。空列表/超限 400，id 不存在 404"},
    {"POST", "/ontology/semantic-search", "跨产品语义检索", "按 query/scopes/limit 检索 metric/object/property"},
    {"POST", "/objects/{id}/query", "对象语义查询", "对对象执行 OOL 语义查询（真实数据源）"},
    {"POST", "/ontology/objects/{id}/query", "对象语义查询（别名）", "与 /objects/{id}/query 等价"},
    {"GET", "/ontology/query/{name}", "按名称查询对象", "按对象类型 api_name 查询对象数据"},

    {kCRUD, "/metrics", "指标"},
    {"POST", "/metrics/query", "指标查询", "聚合 + 维度分组 + 时间范围过滤"},
    {"GET", "/metrics/catalog", "指标目录", "口径说明 + 实体/度量/维度"},
    {kCRUD, "/metrics/entities", "语义实体"},
    {"POST", "/metrics/entities/{id}/dimensions", "创建维度", "在实体下创建维度"},
    {"POST", "/metrics/entities/{id}/measures", "创建度量", "在实体下创建度量"},
    {"DELETE", "/metrics/entities/{id}/measures/{measureId}", "删除度量", "删除实体下度量（被指标定义引用时 409）"},

    {kCRUD, "/pipelines", "管道"},
    {"POST", "/pipelines/{id}/run", "运行管道", "手动触发管道执行"},
    {"GET", "/pipelines/{id}/runs", "管道运行记录", "管道运行历史"},
    {"POST", "/pipelines/{id}/enable", "启用管道", "恢复定时调度"},
    {"POST", "/pipelines/{id}/disable", "停用管道", "暂停定时调度"},
    {"GET", "/lineage", "血缘追溯", "按 type/id/direction/depth 追溯血缘图（可选 field 列级）"},
    {"GET", "/scheduler/jobs", "定时任务列表", "调度器中已注册的定时任务"},
    {"GET", "/scheduler/jobs/{name}/runs", "定时任务运行记录", "某定时任务的运行记录"},
    {"GET", "/system/tasks", "后台任务列表", "后台任务列表（状态与进度）"},
    {"GET", "/system/tasks/{id}", "后台任务详情", "任务状态、进度与结果（轮询 202 返回的 task_id）"},
    {"POST", "/system/tasks/{id}/cancel", "取消后台任务", "取消排队或运行中的任务"},

    {kCRUD, "/quality/rules", "质量规则"},
    {kCRUD, "/quality/issues", "质量问题"},
    {"POST", "/quality/issues/{id}/acknowledge", "确认问题", "将问题标记为已确认"},
    {"POST", "/quality/issues/{id}/fix", "修复问题", "将问题标记为已修复"},

    {kCRUD, "/charts", "图表"},
    {"POST", "/charts/{id}/data", "获取图表数据", "按图表配置查询数据"},
    {"POST", "/charts/preview", "图表预览", "按请求体中的图表配置即时取数（不保存）"},
    {kCRUD, "/dashboards", "仪表盘"},
    {"POST", "/dashboards/{id}/charts", "添加图表", "向仪表盘添加图表"},
    {"PUT", "/dashboards/{id}/layout", "更新布局", "更新仪表盘布局"},
    {"DELETE", "/dashboards/{id}/charts/{chartId}", "移除图表", "从仪表盘移除图表"},
    {"POST", "/dashboards/{id}/share", "分享仪表盘", "分享给用户或角色"},
    {"GET", "/dashboards/{id}/shares", "分享列表", "仪表盘的分享记录"},
    {"DELETE", "/dashboards/{id}/share/{shareId}", "取消分享", "删除仪表盘的分享记录"},

    {kCRUD, "/governance/glossary", "业务术语"},
    {"POST", "/governance/glossary/{id}/link", "关联属性", "将术语关联到对象类型的属性"},
    {"GET", "/governance/glossary/{id}/properties", "术语关联属性", "术语关联的属性列表"},
    {"DELETE", "/governance/glossary-links/{linkId}", "解除关联", "删除术语与属性的关联"},
    {kCRUD, "/governance/classifications", "数据分类"},
    {"POST", "/governance/properties/{objId}/{propId}/classify", "给属性打标签", "为属性添加数据分类标签"},
    {"GET", "/governance/properties/{objId}/{propId}/classifications", "属性分类标签", "属性已有的数据分类标签"},
    {"DELETE", "/governance/property-classifications/{pcId}", "移除标签", "删除属性的数据分类标签"},
    {"GET", "/governance/properties/{objId}/{propId}", "属性治理汇总", "属性的术语、分类与保留策略汇总"},
    {kCRUD, "/governance/retention-policies", "保留策略"},

    {kCRUD, "/ml/models", "ML 模型"},
    {"POST", "/ml/models/{id}/versions", "上传版本", "上传模型新版本"},
    {"GET", "/ml/models/{id}/versions", "版本列表", "模型版本列表"},
    {"POST", "/ml/models/{id}/versions/{vid}/deploy", "部署版本", "部署指定版本"},
    {"POST", "/ml/models/{id}/deploy", "部署最新版", "部署最新版本"},
    {"POST", "/ml/models/{id}/undeploy", "下线模型", "下线当前部署"},
    {"POST", "/ml/models/{id}/versions/{vid}/predict", "版本预测", "用指定版本预测"},
    {"POST", "/ml/models/{id}/predict", "模型预测", "用已部署版本预测"},
    {"POST", "/ml/models/{id}/batch-predict", "批量预测", "对 inputs 数组逐条预测（MVP 单次循环实现）"},
    {"GET", "/ml/models/{id}/predictions", "预测日志", "模型预测记录"},
    {"POST", "/ml/predictions/{id}/register-property", "注册计算属性", "预测输出注册为本体计算属性"},

    {kCRUD, "/apps", "应用"},
    {"POST", "/apps/{id}/publish", "发布应用", "draft → published"},
    {"POST", "/apps/{id}/archive", "归档应用", "published → archived"},
    {"POST", "/apps/{id}/unarchive", "恢复应用", "archived → published"},
    {"POST", "/apps/pages/{pageId}/actions/{actionName}/execute", "触发页面动作",
     "定位页面 action_trigger 绑定组件并经 writepath 流水线执行"},
    {"GET", "/apps/{id}/pages", "页面列表", "应用页面列表"},
    {"POST", "/apps/{id}/pages", "添加页面", "向应用添加页面"},
    {"PUT", "/apps/{id}/pages/{pageId}", "更新页面", "更新应用页面"},
    {"DELETE", "/apps/{id}/pages/{pageId}", "删除页面", "删除页面（级联组件）"},
    {"GET", "/apps/{id}/pages/{pageId}/components", "组件列表", "页面组件列表"},
    {"POST", "/apps/{id}/pages/{pageId}/components", "添加组件", "向页面添加组件"},
    {"PUT", "/apps/{id}/pages/{pageId}/components/{compId}", "更新组件", "更新页面组件"},
    {"DELETE", "/apps/{id}/pages/{pageId}/components/{compId}", "删除组件", "删除页面组件"},
    {"POST", "/apps/{id}/pages/{pageId}/components/{compId}/data", "加载组件数据", "按组件绑定加载数据"},
    {"POST", "/apps/{id}/pages/{pageId}/data", "加载页面数据", "加载页面全部组件的数据"},

    {kCRUD, "/workflows", "工作流"},
    {"POST", "/workflows/{id}/validate", "校验工作流", "校验工作流定义"},
    {"POST", "/workflows/{id}/publish", "发布工作流", "draft → published"},
    {"POST", "/workflows/{id}/start", "启动实例", "启动工作流实例"},
    {"GET", "/workflows/{id}/instances", "实例列表", "工作流实例列表"},
    {"GET", "/workflows/{id}/instances/{instanceId}", "实例详情", "工作流实例详情"},
    {"POST", "/workflows/{id}/instances/{instanceId}/cancel", "取消实例", "取消运行中的实例"},
    {"GET", "/tasks/my", "我的待办", "当前用户的待办审批任务"},
    {"GET", "/tasks/{taskId}", "任务详情", "审批任务详情"},
    {"POST", "/tasks/{taskId}/approve", "审批通过", "通过审批任务"},
    {"POST", "/tasks/{taskId}/reject", "审批拒绝", "拒绝审批任务"},
    {"POST", "/tasks/{taskId}/reassign", "重新指派", "将审批任务指派给其他用户"},
    {kCRUD, "/comments", "评论"},
    {"GET", "/notifications", "通知列表", "当前用户的通知"},
    {"POST", "/notifications/read-all", "全部已读", "全部通知标记为已读"},
    {"POST", "/notifications/{id}/read", "标记已读", "单条通知标记为已读"},

    {"GET", "/audit/events", "审计事件列表", "查询审计事件（分页 + 过滤）"},
    {"GET", "/audit/events/summary", "审计摘要", "按用户/动作汇总审计事件"},
    {"GET", "/audit/events/export", "审计导出", "导出审计事件 CSV"},
    {"POST", "/audit/archive", "审计归档", "归档指定时间范围前的审计事件"},
    {"GET", "/audit/archive/status", "归档状态", "审计归档的状态"},

    {kCRUD, "/security/abac-policies", "ABAC 策略"},
    {"GET", "/security/authorize", "资源授权检查", "RBAC+ABAC 资源访问检查（resource / resource_id）"},

    {"POST", "/api-keys", "创建 API Key", "创建 API Key，data.api_key 为一次性明文（仅返回一次，库中只存哈希）"},
    {"GET", "/api-keys", "我的 API Key 列表", "当前用户的全部 API Key（含已撤销）"},
    {"DELETE", "/api-keys/{id}", "删除 API Key", "物理删除（撤销优先）"},
    {"POST", "/api-keys/{id}/revoke", "撤销 API Key", "IsActive=false，保留记录"},
    {"POST", "/api-keys/verify", "验证 API Key",
     "公开端点（推荐形态）：key 走 Authorization: Bearer 头或请求体 {\"key\":...}，返回 user_id + scopes"},
    {"GET", "/api-keys/verify", "验证 API Key（演示形态）",
     "演示用保留形态：明文 Key 进 URL 有访问日志泄漏风险，生产请改用 POST 形态"},

    {kCRUD, "/datasets", "数据集"},
    {"POST", "/datasets/upload", "上传数据集", "multipart 上传 CSV/JSON 文件创建数据集（XLSX 本版显式拒绝）"},
    {"POST", "/datasets/{id}/versions/publish", "发布版本", "当前 schema+行数快照入版本历史，current_version++"},
    {"GET", "/datasets/{id}/versions", "版本历史", "数据集版本历史"},
    {"GET", "/datasets/{id}/preview", "行数据预览", "SELECT * LIMIT 预览（limit 默认 50，上限 500）"},
    {"GET", "/datasets/{id}/profile", "基础画像", "每列 null 率/distinct/top5"},

    {kCRUD, "/quality/profiles", "质量画像"},
    {"POST", "/quality/profiles/{id}/run", "运行画像", "四因子加权评分（低于阈值产生 issue）"},
    {"GET", "/quality/profiles/{id}/scores", "评分历史", "画像评分记录（created_at 倒序）"},

    {kCRUD, "/sync/targets", "同步目标"},
    {"POST", "/sync/targets/{id}/run", "立即同步", "任务化执行（type=sync_run，返回 task_id 可轮询 /system/tasks/{id}）"},
    {"GET", "/sync/targets/{id}/runs", "同步运行历史", "目标运行记录（started_at 倒序）"},

    {"POST", "/ontology/sql/translate", "Ontology SQL 翻译", "对象名/属性名 → 物理表/列的白名单翻译（回显物理 SQL+meta）"},
    {"POST", "/ontology/sql/execute", "Ontology SQL 执行", "翻译并执行受限只读 SQL（RLS/CLS 注入 + LIMIT 钳制 + 编辑态叠加）"},

    {kCRUD, "/datasources", "数据源"},
    {"POST", "/datasources/{id}/test", "测试数据源连接", "测试数据源连通性"},
    {"POST", "/datasources/{id}/import-metadata", "导入元数据", "任务化导入（type=caldrin_import_metadata，15s 窗口内同步返回）"},

    {kCRUD, "/cdc/watchers", "CDC watcher"},
    {"POST", "/cdc/watchers/{id}/poll", "手动轮询", "触发一轮比对（在途返回 409），禁用态也可手动触发"},
    {"GET", "/cdc/events", "CDC 事件流水", "watcher_id/limit 过滤，created_at 倒序"},

    {kCRUD, "/notebooks", "代码工作簿"},
    {"GET", "/notebooks/{id}/cells", "单元格列表", "工作簿单元格列表（ord 升序）"},
    {"POST", "/notebooks/{id}/cells", "添加单元格", "markdown/sql/chart 三类块"},
    {"PUT", "/notebooks/{id}/cells/{cid}", "更新单元格", "更新单元格内容"},
    {"DELETE", "/notebooks/{id}/cells/{cid}", "删除单元格", "删除并重排 ord"},
    {"POST", "/notebooks/{id}/cells/{cid}/run", "运行单格", "markdown 直出 / sql 经 Ontology SQL 执行 / chart 引用结果"},
    {"POST", "/notebooks/{id}/run", "全量运行", "顺序执行全部单元格并落运行记录"},
    {"GET", "/notebooks/{id}/runs", "运行历史", "工作簿运行记录（created_at 倒序）"},

    {kCRUD, "/reports", "报表"},
    {"POST", "/reports/{id}/run", "生成快照", "逐块取数组装 markdown/HTML 快照落 cr_report_runs"},
    {"POST", "/reports/{id}/dispatch", "分发报表", "按 channels 分发（email/feishu/internal）"},
    {"GET", "/reports/{id}/runs", "运行历史", "报表运行记录"},
    {"GET", "/report-runs/{id}/snapshot", "快照预览", "查看运行快照内容"},

    {kCRUD, "/fusion/projects", "Fusion 消解项目"},
    {"POST", "/fusion/projects/{id}/run", "运行项目", "规则分块→打分→LLM 复核→聚类→选主输出（任务化）"},
    {"GET", "/fusion/projects/{id}/runs", "运行历史", "消解项目运行记录"},
    {"GET", "/fusion/projects/{id}/matches", "匹配列表", "status 过滤候选匹配"},
    {"POST", "/fusion/matches/{id}/confirm", "确认匹配", "整簇置 merged"},
    {"POST", "/fusion/matches/{id}/reject", "拒绝匹配", "整簇置 rejected，后续 run 排除"},

    {kCRUD, "/stream/rules", "流事件规则"},
    {"POST", "/stream/rules/{id}/test", "测试规则", "构造模拟事件直接触发（不经总线）"},
    {"GET", "/stream/rules/{id}/deliveries", "投递历史", "规则投递记录"},

    {"GET", "/notify/channels", "通知渠道列表", "已配置的通知渠道"},
    {"POST", "/notify/send", "发送测试通知", "channel 为空时广播全渠道；单渠道失败不影响其余"},

    {kCRUD, "/marketplace/items", "商品"},
    {"POST", "/marketplace/items/{id}/publish", "重新发布商品",
     "按商品 rid 来源重导出，版本 +1（body 可覆盖 name/description/tags/author）"},
    {"POST", "/marketplace/items/{id}/install", "一键安装商品",
     "按类型重建（object→ImportObjects / metric→指标重建 / dashboard/app/notebook→JSON 导入），落 cm_installs"},
    {"GET", "/marketplace/items/{id}/installs", "安装记录", "商品安装记录（success/failed + target_ref/error）"},

    {kCRUD, "/coderepo/repos", "代码仓库"},
    {"GET", "/coderepo/repos/{id}/files", "仓库文件列表", "仓库内文件列表（path 升序）"},
    {"POST", "/coderepo/repos/{id}/files", "添加文件", "向仓库添加文件（同 path 已存在报 DUPLICATE_ENTRY）"},
    {"GET", "/coderepo/files/{id}", "文件详情", "文件内容与元数据"},
    {"PUT", "/coderepo/files/{id}", "更新文件", "content 变化 version+1 并归档旧版至 ccr_revisions"},
    {"DELETE", "/coderepo/files/{id}", "删除文件", "删除文件（级联版本历史）"},
    {"GET", "/coderepo/files/{id}/revisions", "版本历史", "文件版本历史（version 倒序）"},
    {"POST", "/coderepo/macros/resolve", "宏展开调试", "body {sql} → 展开 {{macro:name}} 后回显（宏表优先、未命中原样传）"},

    {"GET", "/nexus/search", "统一搜索",
     "跨类型聚合检索：q 必填、scopes 逗号分隔（objects/metrics/datasets/dashboards/notebooks/docs）、limit 默认 20 上限 50"},
};

// Operations of the CRUD entries that the program has no route for.
constexpr std::pair<const char*, const char*> kNoRoute[] = {
    {"GET", "/ontology/links/{id}"},    {"GET", "/ontology/actions/{id}"}, {"PUT", "/metrics/entities/{id}"},
    {"DELETE", "/metrics/entities/{id}"}, {"GET", "/quality/rules/{id}"},  {"POST", "/quality/issues"},
    {"GET", "/quality/issues/{id}"},    {"PUT", "/quality/issues/{id}"},   {"DELETE", "/quality/issues/{id}"},
    {"GET", "/comments/{id}"},          {"PUT", "/comments/{id}"},         {"GET", "/cdc/watchers/{id}"},
};

// The description of a path parameter, by the path up to and including it.
constexpr std::pair<const char*, const char*> kParamDescriptions[] = {
    {"/ontology/objects/{id}", "对象类型 ID"},
    {"/ontology/objects/{id}/versions/{vid}", "版本 ID"},
    {"/ontology/drafts/{vid}", "版本 ID"},
    {"/ontology/actions/{name}", "动作 api_name"},
    {"/ontology/actions/runs/{id}", "运行记录 ID"},
    {"/ontology/interfaces/{id}", "接口 ID"},
    {"/ontology/functions/{name}", "函数 api_name"},
    {"/ontology/query/{name}", "对象类型 api_name"},
    {"/markings/{id}", "打标 ID"},
    {"/markings/{id}/bindings/{bindingId}", "绑定 ID"},
    {"/markings/user-markings/{id}", "授权记录 ID"},
    {"/objects/{id}", "对象类型 ID"},
    {"/metrics/entities/{id}", "实体 ID"},
    {"/metrics/entities/{id}/measures/{measureId}", "度量 ID"},
    {"/pipelines/{id}", "管道 ID"},
    {"/scheduler/jobs/{name}", "定时任务名"},
    {"/system/tasks/{id}", "任务 ID"},
    {"/quality/issues/{id}", "问题 ID"},
    {"/charts/{id}", "图表 ID"},
    {"/dashboards/{id}", "仪表盘 ID"},
    {"/dashboards/{id}/charts/{chartId}", "图表 ID"},
    {"/dashboards/{id}/share/{shareId}", "分享 ID"},
    {"/governance/glossary/{id}", "术语 ID"},
    {"/governance/glossary-links/{linkId}", "关联 ID"},
    {"/governance/properties/{objId}", "对象类型 ID"},
    {"/governance/properties/{objId}/{propId}", "属性 ID"},
    {"/governance/property-classifications/{pcId}", "属性分类 ID"},
    {"/ml/models/{id}", "模型 ID"},
    {"/ml/models/{id}/versions/{vid}", "版本 ID"},
    {"/ml/predictions/{id}", "预测 ID"},
    {"/apps/{id}", "应用 ID"},
    {"/apps/pages/{pageId}", "页面 ID"},
    {"/apps/pages/{pageId}/actions/{actionName}", "动作名"},
    {"/apps/{id}/pages/{pageId}", "页面 ID"},
    {"/apps/{id}/pages/{pageId}/components/{compId}", "组件 ID"},
    {"/workflows/{id}", "工作流 ID"},
    {"/workflows/{id}/instances/{instanceId}", "实例 ID"},
    {"/tasks/{taskId}", "任务 ID"},
    {"/notifications/{id}", "通知 ID"},
    {"/api-keys/{id}", "API Key ID"},
    {"/datasets/{id}", "数据集 ID"},
    {"/quality/profiles/{id}", "画像 ID"},
    {"/sync/targets/{id}", "同步目标 ID"},
    {"/datasources/{id}", "数据源 ID"},
    {"/cdc/watchers/{id}", "watcher ID"},
    {"/notebooks/{id}", "工作簿 ID"},
    {"/notebooks/{id}/cells/{cid}", "单元格 ID"},
    {"/reports/{id}", "报表 ID"},
    {"/report-runs/{id}", "运行 ID"},
    {"/fusion/projects/{id}", "项目 ID"},
    {"/fusion/matches/{id}", "匹配 ID"},
    {"/stream/rules/{id}", "规则 ID"},
    {"/marketplace/items/{id}", "商品 ID"},
    {"/coderepo/repos/{id}", "仓库 ID"},
    {"/coderepo/files/{id}", "文件 ID"},
};

// A query parameter of one operation. Only parametersOf reads these, and CRUD rows do not go
// through it, so a row for an operation that comes from a CRUD entry would have no effect.
struct QueryParam {
  const char* method;
  // Must equal the path in kEntries character for character, placeholders included; there is no
  // pattern matching.
  const char* path;
  const char* name;
  // Copied into the document as it stands. Path parameters do not use this flag, as they are filed
  // as required in every case.
  bool required;
  const char* description;
};

// Parameters of the same operation appear in the order given here, after those of the path.
constexpr QueryParam kQueryParams[] = {
    {"GET", "/api-keys/verify", "key", true, "完整 API Key（如 tqx_xxx）"},
    {"GET", "/nexus/search", "q", true, "查询词"},
    {"GET", "/nexus/search", "scopes", false, "逗号分隔 scope 列表"},
    {"GET", "/nexus/search", "limit", false, "返回条数上限"},
};

// Operations the page has never listed.
constexpr std::pair<const char*, const char*> kNotOnPage[] = {
    {"GET", "/ontology/links"},
    {"GET", "/ontology/links/{id}"},
    {"GET", "/ontology/actions"},
    {"GET", "/ontology/actions/{id}"},
    {"PUT", "/metrics/entities/{id}"},
    {"DELETE", "/metrics/entities/{id}"},
    {"GET", "/quality/rules/{id}"},
    {"POST", "/quality/issues"},
    {"GET", "/quality/issues/{id}"},
    {"PUT", "/quality/issues/{id}"},
    {"DELETE", "/quality/issues/{id}"},
    {"GET", "/comments/{id}"},
    {"PUT", "/comments/{id}"},
    {"GET", "/cdc/watchers/{id}"},
    {"GET", "/notebooks/{id}"},
    {"PUT", "/notebooks/{id}"},
    {"DELETE", "/notebooks/{id}"},
    {"PUT", "/notebooks/{id}/cells/{cid}"},
    {"DELETE", "/notebooks/{id}/cells/{cid}"},
    {"GET", "/reports/{id}"},
    {"PUT", "/reports/{id}"},
    {"DELETE", "/reports/{id}"},
    {"GET", "/reports/{id}/runs"},
    {"GET", "/fusion/projects/{id}"},
    {"PUT", "/fusion/projects/{id}"},
    {"DELETE", "/fusion/projects/{id}"},
    {"GET", "/fusion/projects/{id}/runs"},
    {"GET", "/stream/rules/{id}"},
    {"PUT", "/stream/rules/{id}"},
    {"DELETE", "/stream/rules/{id}"},
    {"GET", "/marketplace/items"},
    {"POST", "/marketplace/items"},
    {"GET", "/marketplace/items/{id}"},
    {"PUT", "/marketplace/items/{id}"},
    {"DELETE", "/marketplace/items/{id}"},
    {"POST", "/marketplace/items/{id}/publish"},
    {"POST", "/marketplace/items/{id}/install"},
    {"GET", "/marketplace/items/{id}/installs"},
    {"GET", "/coderepo/repos"},
    {"POST", "/coderepo/repos"},
    {"GET", "/coderepo/repos/{id}"},
    {"PUT", "/coderepo/repos/{id}"},
    {"DELETE", "/coderepo/repos/{id}"},
    {"GET", "/coderepo/repos/{id}/files"},
    {"POST", "/coderepo/repos/{id}/files"},
    {"GET", "/coderepo/files/{id}"},
    {"PUT", "/coderepo/files/{id}"},
    {"DELETE", "/coderepo/files/{id}"},
    {"GET", "/coderepo/files/{id}/revisions"},
    {"POST", "/coderepo/macros/resolve"},
    {"GET", "/nexus/search"},
};

// Page labels that differ from the summary.
constexpr std::pair<const char*, const char*> kPageLabels[] = {
    {"POST /auth/login", "登录，返回 JWT Token"},
    {"POST /ontology/links", "添加链接"},
    {"POST /ontology/actions/{name}/execute", "执行动作（写路径）"},
    {"GET /ontology/value-types", "ValueType 目录（13 类冻结枚举）"},
    {"POST /mcp", "MCP JSON-RPC（tools/list / tools/call）"},
    {"POST /datasources/{id}/import-metadata", "导入元数据（任务化）"},
};

// Rows the page shows out of the list's order: the first right before
// (true) or after (false) the second.
struct PageMove {
  // Written as key() builds it: the method, one blank, the path. A spelling that matches no row
  // makes the move a no-op.
  const char* row;
  // Must differ from row, because row has been taken out of the list by the time the anchor is
  // looked up for the insertion.
  const char* anchor;
  // True puts the row in the anchor's place and pushes the anchor down; false puts it directly
  // below.
  bool before;
};
// Applied from top to bottom, each on the list the previous one left, so a later move sees the
// result of an earlier one.
constexpr PageMove kPageMoves[] = {
    {"POST /ontology/objects/{id}/drafts", "DELETE /ontology/objects/{id}/versions/{vid}", true},
    {"POST /ontology/objects/export-batch", "POST /ontology/objects/import", false},
    {"POST /mcp", "GET /ontology/export/owl", false},
    {"POST /datasets/upload", "POST /datasets", false},
};

// The common form for looking up an operation: "GET" and "/me" give "GET /me". Letter case is
// kept, so methods must be upper case on both sides of a comparison.
std::string key(std::string_view method, std::string_view path) {
  return std::string(method) + " " + std::string(path);
}

// Builds one OpenAPI parameter object; `in` is "path" or "query". The schema is a string in every
// case, even for a number such as limit.
Json parameter(const std::string& name, const char* in, bool required, const std::string& description) {
  return Json{{"name", name}, {"in", in}, {"required", required}, {"description", description},
              {"schema", Json{{"type", "string"}}}};
}

// The prefix includes the placeholder being described, which tells apart equal names in different
// places: "/dashboards/{id}" is a dashboard, "/charts/{id}" a chart. With no entry the description
// is "", and the parameter is still filed.
const char* paramDescription(std::string_view prefix) {
  for (const auto& [p, d] : kParamDescriptions)
    if (prefix == p) return d;
  return "";
}

// One parameter per placeholder in path order, then the query parameters.
Json parametersOf(std::string_view method, std::string_view path) {
  Json params = Json::array();
  // Takes the placeholders from left to right. For "/apps/{id}/pages/{pageId}" the first brace is
  // at 6 and closes at 9, giving the name "id" and the prefix "/apps/{id}"; the next round gives
  // "pageId" with the whole path as prefix.
  for (size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    const size_t close = path.find('}', open);
    // A brace that never closes ends the scan, and the parameters found so far are kept.
    if (close == std::string_view::npos) break;
    params.push_back(parameter(std::string(path.substr(open + 1, close - open - 1)), "path", true,
                               paramDescription(path.substr(0, close + 1))));
  }
  for (const auto& q : kQueryParams)
    if (method == q.method && path == q.path) params.push_back(parameter(q.name, "query", q.required, q.description));
  return params;
}

// Every operation gets the same set of responses. With no parameters the "parameters" member is
// left out altogether instead of being an empty list.
Json operation(const std::string& summary, const std::string& description, Json params = Json::array()) {
  Json op{{"summary", summary}, {"description", description}, {"responses", responses()}};
  if (!params.empty()) op["parameters"] = std::move(params);
  return op;
}

// The list's operations in order as (method, path, summary), CRUD entries
// expanded as crudWithID files them.
template <typename Fn>
void forEachListed(Fn&& fn) {
  // Neither kNoRoute nor a Keep is applied here; DocPageRows drops what the document lacks. The
  // paths built here must therefore equal those fileCRUD files, or rows vanish from the page
  // without an error.
  for (const Entry& e : kEntries) {
    if (std::string_view(e.method) != kCRUD) {
      fn(e.method, std::string(e.path), std::string(e.summary));
      continue;
    }
    // Copied into std::string so that + joins text. {CRUD, "/charts", "图表"} yields GET and POST on
    // "/charts", then GET, PUT and DELETE on "/charts/{id}".
    const std::string base = e.path, item = base + "/{id}", w = e.summary;
    fn("GET", base, "列出" + w);
    fn("POST", base, "创建" + w);
    fn("GET", item, "获取" + w);
    fn("PUT", item, "更新" + w);
    fn("DELETE", item, "删除" + w);
  }
}

// A path with each placeholder (":name", "{name}", "*name") as "{}".
std::string shape(std::string_view path) {
  // Lets a router pattern and a listed path be compared although they write or name placeholders
  // differently: "/objects/:oid/query" and "/objects/{id}/query" both become "/objects/{}/query".
  // Plain segments stay as they are, so "/markings/bindings" does not match a route
  // "/markings/:id".
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    // The search begins one past i to step over the segment's own slash. When no further slash
    // exists, find gives npos and min turns it into the end of the path.
    const size_t end = std::min(path.find('/', i + 1), path.size());
    const std::string_view seg = path.substr(i, end - i);
    // A segment carries its leading slash, so the mark of a placeholder is at index 1. The size
    // test guards that access for a lone "/", which a trailing slash leaves and which is copied as
    // it is.
    out += seg.size() > 1 && (seg[1] == ':' || seg[1] == '{' || seg[1] == '*') ? std::string_view("/{}") : seg;
    i = end;
  }
  return out;
}

// Files the five operations of a collection, those `keep` admits (all
// without it).
void fileCRUD(Json& paths, const std::string& base, const std::string& resource, const Keep* keep) {
  // Used only in the description, which writes its own slash: "/charts" becomes "charts" and is
  // shown as "/charts", not "//charts".
  const std::string bare = base.starts_with("/") ? base.substr(1) : base;
  const std::string item = base + "/{id}";
  // The filter sees method and path before anything is built, so a refused operation leaves no
  // trace in paths. With with_id set, the path parameter is described by the resource word, as in
  // "图表 ID", and kParamDescriptions is not consulted.
  auto file = [&](const std::string& path, const char* method, const std::string& summary,
                  const std::string& description, bool with_id) {
    if (keep && !(*keep)(method, path)) return;
    addOp(paths, path, method,
          operation(summary, description,
                    with_id ? Json::array({parameter("id", "path", true, resource + " ID")}) : Json::array()));
  };
  // The five stay in the order of forEachListed. Only the last three act on one item and so carry
  // the id parameter.
  file(base, "GET", "列出" + resource, "分页列出" + resource + "（desc 见 /" + bare + "）", false);
  file(base, "POST", "创建" + resource, "创建" + resource, false);
  file(item, "GET", "获取" + resource, "获取" + resource + "详情", true);
  file(item, "PUT", "更新" + resource, "更新" + resource, true);
  file(item, "DELETE", "删除" + resource, "删除" + resource, true);
}

// Compares the exact text, so kNoRoute has to use the placeholder names of the list, which for
// CRUD items is {id}.
bool routeless(std::string_view method, std::string_view path) {
  for (const auto& [m, p] : kNoRoute)
    if (method == m && path == p) return true;
  return false;
}

// Files the list's operations, those `keep` admits (all without it), less
// the ones without a route.
void fileList(Json& paths, const Keep* keep) {
  // Joins the fixed exclusions with the caller's filter, so both CRUD and single rows go through
  // one test. For "/quality/issues" kNoRoute removes four of the five operations and GET on the
  // collection remains. The lambda holds the keep pointer, and is itself passed by address, which
  // works because neither is used after this call returns.
  const Keep routed = [keep](std::string_view method, std::string_view path) {
    return !routeless(method, path) && (!keep || (*keep)(method, path));
  };
  for (const Entry& e : kEntries) {
    if (std::string_view(e.method) == kCRUD) {
      fileCRUD(paths, e.path, e.summary, &routed);
      continue;
    }
    // Single rows are tested here, whereas for CRUD rows fileCRUD asks once for each operation.
    if (!routed(e.method, e.path)) continue;
    addOp(paths, e.path, e.method, operation(e.summary, e.description, parametersOf(e.method, e.path)));
  }
}

// The page. The viewer section starts hidden; the link shows and hides
// it; the viewer starts on the document once the page has loaded.
constexpr std::string_view kPageHead = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quelmora API 文档（简化版）</title>
<style>
body { font-family: -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; margin: 0; color: #222; }
header { background: #0d3b66; color: #fff; padding: 16px 24px; }
header h1 { margin: 0; font-size: 22px; }
header p { margin: 4px 0 0; opacity: 0.9; }
header code { background: rgba(255, 255, 255, 0.15); padding: 1px 4px; border-radius: 3px; }
main { max-width: 1100px; margin: 0 auto; padding: 16px 24px; }
.note { background: #fff8db; border: 1px solid #f0d98c; padding: 8px 12px; }
table { border-collapse: collapse; width: 100%; margin-top: 16px; border: 1px solid #ddd; }
th { background: #f0f0f0; }
th, td { border: 1px solid #ddd; padding: 6px 8px; text-align: left; }
td code { font-family: ui-monospace, Menlo, Consolas, monospace; }
.m { display: inline-block; min-width: 56px; text-align: center; color: #fff; font-weight: bold; border-radius: 4px; padding: 2px 6px; font-size: 12px; }
.m-GET { background: #2da44e; } .m-POST { background: #0969da; } .m-PUT { background: #9a6700; } .m-DELETE { background: #cf222e; }
</style>
</head>
<body>
<header>
<h1>Quelmora API 文档（简化版）</h1>
<p>OpenAPI 3.0 · 版本 1.0.0 · 完整 spec 见 <code>/api/docs</code></p>
</header>
<main>
<p class="note">本页为 TAD-14 §5 开发者门户的简化实现。点击下方链接可展开交互式文档（Swagger UI，文件由本服务提供，无需外网）；下方静态接口列表随时可用。认证：请求头 <code>Authorization</code> 携带 <code>Bearer </code> 加 JWT 或以 <code>tqx_</code> 开头的 API Key（明文仅在创建时展示一次）。</p>
<p><a href="#" id="toggle-swagger">加载 Swagger UI</a></p>
<div id="swagger" style="display:none">
<link rel="stylesheet" href="/api/docs/ui/assets/swagger-ui.css">
<div id="swagger-ui"></div>
<script src="/api/docs/ui/assets/swagger-ui-bundle.js"></script>
<script>
window.addEventListener("load", function () {
  if (typeof window.SwaggerUIBundle !== "function") return;
  window.ui = window.SwaggerUIBundle({ url: "/api/docs", dom_id: "#swagger-ui" });
});
</script>
</div>
<table>
<thead><tr><th>方法</th><th>路径（前缀 /api/v1）</th><th>说明</th></tr></thead>
<tbody id="routes"></tbody>
</table>
</main>
<script>
var routes = )HTML";

// Starts with the semicolon that ends "var routes = " in kPageHead; DocPage writes the JSON list
// between the two. Each row is read by position as method, path and label, so the order in DocPage
// must match. The method also forms the badge's class, and kPageHead has colours for GET, POST,
// PUT and DELETE. Values are set through textContent, so markup in a label is shown as text.
constexpr std::string_view kPageTail = R"HTML(;
var tbody = document.getElementById("routes");
routes.forEach(function (r) {
  var tr = document.createElement("tr");
  var method = document.createElement("td");
  var badge = document.createElement("span");
  badge.className = "m m-" + r[0];
  badge.textContent = r[0];
  method.appendChild(badge);
  var path = document.createElement("td");
  var code = document.createElement("code");
  code.textContent = r[1];
  path.appendChild(code);
  var text = document.createElement("td");
  text.textContent = r[2];
  tr.appendChild(method);
  tr.appendChild(path);
  tr.appendChild(text);
  tbody.appendChild(tr);
});
function toggleSwagger(event) {
  event.preventDefault();
  var section = document.getElementById("swagger");
  section.style.display = section.style.display === "none" ? "block" : "none";
}
document.getElementById("toggle-swagger").addEventListener("click", toggleSwagger);
</script>
</body>
</html>
)HTML";

}  // namespace

Json responses() {
  // A response row; constexpr data from which the JSON is built on first use.
  struct Code {
    const char* status;
    const char* description;
    // A schema name handed to SchemaContent: the success envelope for the 2xx rows, the error
    // envelope for the others.
    const char* schema;
  };
  static constexpr Code kCodes[] = {
      {"200", "成功（data 为业务数据，code=0）", "SuccessResponse"},
      {"201", "创建成功（code=0）", "SuccessResponse"},
      {"400", "请求参数错误（code=INVALID_REQUEST）", "ErrorResponse"},
      {"401", "未认证或凭证无效（code=AUTH_ERROR）", "ErrorResponse"},
      {"403", "无权限（code=AUTHZ_ERROR）", "ErrorResponse"},
      {"404", "资源不存在（code=NOT_FOUND）", "ErrorResponse"},
      {"500", "内部错误（code=INTERNAL_SERVER_ERROR）", "ErrorResponse"},
  };
  // Built once; every caller gets its own copy.
  static const Json set = [] {
    Json out = Json::object();
    for (const Code& code : kCodes)
      out[code.status] = Json{{"description", code.description}, {"content", http::openapi::SchemaContent(code.schema)}};
    return out;
  }();
  return set;
}

// The one way operations enter the document here, for CRUD and single rows alike. DocPageRows
// later looks for the method in lower case under the path.
void addOp(Json& paths, const std::string& path, std::string_view method, Json op) {
  http::openapi::AddOperation(paths, path, method, std::move(op));
}

// Files all five operations: the null filter admits everything, and kNoRoute is not applied, as
// that happens only in fileList.
void crudWithID(Json& paths, const std::string& base, const std::string& resource) {
  fileCRUD(paths, base, resource, nullptr);
}

// Adds the whole list less kNoRoute, without asking any router.
void buildPaths(Json& paths) { fileList(paths, nullptr); }

namespace {

// Assembles the full document; a null keep means no filter beyond kNoRoute. The components are
// completed first, because they are moved into the spec, and the paths are filled in last.
Json document(const Keep* keep) {
  // The shared set is extended and not replaced: indexing with [] adds the new scheme and schema
  // beside whatever is already there.
  Json components = http::openapi::EnvelopeComponents();
  components["securitySchemes"]["apiKeyAuth"] = Json{{"type", "http"},
                                                     {"scheme", "bearer"},
                                                     {"bearerFormat", "tqx_..."},
                                                     {"description", "API Key（tqx_ 前缀，创建后仅展示一次明文，V3-4）"}};
  // Small helpers for the schema below: prop("integer") gives {"type": "integer"}, and time()
  // gives a string with the date-time format.
  auto prop = [](const char* type) { return Json{{"type", type}}; };
  auto time = [] { return Json{{"type", "string"}, {"format", "date-time"}}; };
  components["schemas"]["APIKey"] =
      Json{{"type", "object"},
           {"description", "API Key 记录（KeyHash 不对外返回）"},
           {"properties", Json{{"id", prop("integer")},
                               {"name", prop("string")},
                               {"key_prefix", Json{{"type", "string"}, {"example", "tqx_"}}},
                               {"user_id", prop("string")},
                               {"scopes", Json{{"type", "array"}, {"items", prop("string")}}},
                               {"expires_at", time()},
                               {"last_used_at", time()},
                               {"is_active", prop("boolean")},
                               {"created_at", time()}}}};
  // "paths" is created as an empty object, so it exists even when the filter admits nothing;
  // DocPageRows reads it with at(), which needs the member to be present.
  Json spec{
      {"openapi", "3.0.3"},
      {"info", Json{{"title", "Quelmora API"},
                    {"description",
                     "Quelmora 开放 API（V3-4，TAD-14）。认证支持 JWT Bearer 或 API Key（tqx_ 前缀，同样走 "
                     "Authorization: Bearer 头）。统一响应格式：成功 {code:0, data:...}，失败 {code:\"ERROR_CODE\", "
                     "error:\"...\"}。"},
                    {"version", "1.0.0"}}},
      {"servers", Json::array({Json{{"url", std::string(kAPIPrefix)}, {"description", "Quelmora API 服务（当前版本）"}}})},
      {"paths", Json::object()},
      {"components", std::move(components)},
      {"security", Json::array({Json{{"bearerAuth", Json::array()}}})},
  };
  // Writes straight into the spec's own member, so there is no second copy of the paths to merge.
  fileList(spec["paths"], keep);
  return spec;
}

}  // namespace

// The document for use without a router: every listed operation except those in kNoRoute.
Json OpenAPISpec() { return document(nullptr); }

// Narrows the list to what the router serves. The wording and placeholder names still come from
// kEntries, and a route that the list does not mention is not added, so a new route needs a row
// there to be documented.
Json ServedOpenAPISpec(const http::Router& router) {
  std::set<std::string, std::less<>> served;
  for (const http::Route& r : router.Routes()) {
    const std::string_view pattern = r.pattern;
    // The character after the prefix must be a slash, which keeps out "/api/v10/x", and the size
    // test makes that index valid. "/api/v1/charts/:id/data" is cut to "/charts/:id/data" and
    // stored with its method as "/charts/{}/data", the same form the listed "/charts/{id}/data"
    // takes. The docs routes lie outside the prefix and are left out.
    if (pattern.starts_with(kAPIPrefix) && pattern.size() > kAPIPrefix.size() && pattern[kAPIPrefix.size()] == '/')
      served.insert(key(r.method, shape(pattern.substr(kAPIPrefix.size()))));
  }
  // Holds `served` by reference, which is sound because document finishes with the filter before
  // this function returns.
  const Keep keep = [&served](std::string_view method, std::string_view path) {
    return served.contains(key(method, shape(path)));
  };
  return document(&keep);
}

// Produces the page's rows in three steps: take the listed operations the document contains and
// kNotOnPage does not hide, swap in the page labels, then carry out the moves. The moves come last
// since they need the complete list to find their anchors.
std::vector<DocRow> DocPageRows(const Json& spec) {
  std::set<std::string> hidden;
  for (const auto& [method, path] : kNotOnPage) hidden.insert(key(method, path));
  const Json& paths = spec.at("paths");
  std::vector<DocRow> rows;
  // The summary arrives by value, so a label can replace it and it can then be moved into the row.
  forEachListed([&](std::string_view method, const std::string& path, std::string summary) {
    auto item = paths.find(path);
    // The end test has to come first, as the second test dereferences item. Methods are looked up
    // in lower case, the form they have in the document, but kept in upper case for the row.
    if (item == paths.end() || !item->contains(text::ToLower(method)) || hidden.contains(key(method, path))) return;
    for (const auto& [k, label] : kPageLabels)
      if (key(method, path) == k) summary = label;
    rows.push_back({std::string(method), path, std::move(summary)});
  });
  // Searches afresh at each call and returns rows.end() when nothing matches. The iterator holds
  // only until rows next changes.
  auto at = [&](std::string_view k) {
    return std::find_if(rows.begin(), rows.end(), [&](const DocRow& r) { return key(r.method, r.path) == k; });
  };
  for (const PageMove& move : kPageMoves) {
    auto row = at(move.row);
    // Both rows must be present before anything is erased; otherwise a row whose anchor is
    // filtered out would be lost. If either is missing, the listed order stands.
    if (row == rows.end() || at(move.anchor) == rows.end()) continue;
    // The content is taken out before the erase destroys the element.
    DocRow moved = std::move(*row);
    rows.erase(row);
    // Looked up again because erase invalidates iterators at and behind the removed row. For
    // uploads, GET and POST "/datasets", three item rows, then "/datasets/upload" becomes GET,
    // POST, upload, then the item rows.
    auto anchor = at(move.anchor);
    rows.insert(move.before ? anchor : std::next(anchor), std::move(moved));
  }
  return rows;
}

// Joins head, list and tail into one page. The rows travel as JSON and a script in the tail builds
// the table, so the table needs scripting in the browser but no further request.
std::string DocPage(const Json& spec) {
  Json list = Json::array();
  // Three-element lists, not objects: the page's script reads them by index, so a reordering here
  // must be made there too.
  for (DocRow& row : DocPageRows(spec)) list.push_back(Json::array({row.method, row.path, row.label}));
  std::string page(kPageHead);
  page += json::Write(list);
  page += kPageTail;
  return page;
}

// The router must outlive its handlers, because the lambda keeps a plain pointer to it and reads
// the routes at the first request. Calling this before other routes are registered is fine for
// that reason.
void RegisterDocsRoutes(http::Router& router) {
  // Built at the first request, when every route is registered; the
  // routes do not change while the program serves.
  struct Built {
    // Guards both strings. A once_flag can be neither copied nor moved, one reason the struct sits
    // behind a pointer.
    std::once_flag once;
    // Written once inside call_once and only read afterwards, so later requests need no lock.
    std::string spec, page;
  };
  // Shared because `get` is copied into both handlers: either route may come first, and the other
  // finds the same finished texts. The last handler to go releases them.
  auto built = std::make_shared<Built>();
  const http::Router* routes = &router;
  auto get = [built, routes]() -> const Built& {
    // Requests that arrive together wait until the first has finished building. Should the build
    // throw, the flag stays unset and the next request tries again.
    std::call_once(built->once, [&] {
      // Both texts come from this one spec, so the page cannot list an operation that the served
      // document lacks.
      const Json spec = ServedOpenAPISpec(*routes);
      built->spec = json::WriteSorted(spec);
      built->page = DocPage(spec);
    });
    // A reference to the shared strings, valid as long as a handler holds `built`.
    return *built;
  };
  router.GET("/api/docs", [get](http::Context& c) { c.Data(200, "application/json; charset=utf-8", get().spec); });
  router.GET("/api/docs/ui", [get](http::Context& c) { c.Data(200, "text/html; charset=utf-8", get().page); });
  // kPageHead names the style sheet and script under this same path, so the two must change
  // together. Without the script, SwaggerUIBundle is undefined, the viewer is not started, and the
  // static table still works.
  http::RegisterSwaggerUIAssets(router, "/api/docs/ui/assets", http::SwaggerUIDir("CALDRIN_SWAGGER_UI_DIR"));
}

}  // namespace vantri::caldrin::server
