/*
 * Builds the node descriptions as plain structs and turns them into JSON in a separate step.
 * NodeTypes holds the literal table, and NodeTypesJson maps a list to JSON by way of the two
 * ToJson overloads, one for a node type and one for a single setting. Nothing is cached or shared,
 * so callers may change the list they get. The order of the table and of the settings within an
 * entry is kept in the JSON.
 */
#include "products/ostrel/workflow/catalog.h"

namespace vantri::ostrel::workflow {
namespace {

// Takes required before description, while ConfigField stores Description before Required; the
// positional initialisation below does the swap, so a change to the order of the struct's members
// must be repeated here. Without def the default is null.
ConfigField Field(std::string name, std::string type, bool required, std::string description, Json def = nullptr) {
  return {std::move(name), std::move(type), std::move(description), required, std::move(def)};
}

}  // namespace

// Each entry is filled by position: type, name, category, description, settings. The type is the
// key that has to agree with what the node's Type() returns, for example "call_api" and
// "condition"; the name and the descriptions are display text. The defaults given here only
// describe a node's behaviour and do not set it.
std::vector<NodeTypeInfo> NodeTypes() {
  return {
      {"trigger", "触发节点", "入口",
       "工作流入口，校验触发器配置并透传触发数据（手动/定时/Webhook 触发由 trigger_config 控制，本节点仅作入口标记）。",
       {Field("trigger_type", "string", false, "触发方式标注：manual/cron/webhook/event（仅提示，实际由触发器配置决定）")}},
      {"query_data", "数据查询", "数据", "渲染 SQL 模板并执行查询，自动应用 RLS/CLS 安全策略，输出 {columns, rows, row_count}。",
       {Field("sql_template", "string", true, "SQL 模板，支持 {{.node_id.output.field}} 引用上游输出"),
        Field("data_source_id", "string", false, "数据源 ID（数字）或名称，不填使用默认数据源")}},
      {"nlq_query", "自然语言查询", "数据", "调用 NLQ 链路（意图识别→RAG→Text2SQL→执行），输出 {sql, columns, rows, result}。",
       {Field("question_template", "string", true, "自然语言问题模板，支持引用上游输出"),
        Field("data_source_id", "string", false, "数据源 ID（数字）或名称，不填自动选择")}},
      {"ai_analysis", "AI 数据分析", "AI", "调用 LLM 分析上游数据，输出 {text}。",
       {Field("prompt_template", "string", true, "提示词模板，支持 {{.node_id.output.field}} 引用上游数据"),
        Field("model", "string", false, "模型名（预留给网关路由，可空）", "deepseek-v4-flash"),
        Field("temperature", "number", false, "采样温度（预留给网关路由，可空）", 0.3),
        Field("input_mapping", "object", false,
              "变量映射：{变量名: 引用}，引用支持 {{.n.output.f}} 或 $.n.output.f，随后可在模板中用 {{.变量名}} 引用")}},
      {"ai_generate", "AI 文案生成", "AI", "调用 LLM 生成报告/邮件文案，输出 {text}。",
       {Field("prompt_template", "string", true, "提示词模板，支持引用上游输出"),
        Field("model", "string", false, "模型名（预留给网关路由，可空）", "deepseek-v4-flash"),
        Field("temperature", "number", false, "采样温度（可空）", 0.3),
        Field("input_mapping", "object", false, "变量映射（同 ai_analysis）")}},
      {"condition", "条件分支", "控制",
       "求值条件表达式，按结果路由到 true_branch / false_branch 节点（需在 edges 中声明到两个分支的边）。",
       {Field("condition_template", "string", true, "条件模板，如 {{.q.output.row_count}} == 5，支持 == / != / true / false"),
        Field("true_branch", "string", false, "条件为真时路由到的下游节点 ID"),
        Field("false_branch", "string", false, "条件为假时路由到的下游节点 ID")}},
      {"send_notification", "发送通知", "动作",
       "渲染通知主题与正文并落审计日志；channel=feishu 走飞书私聊、channel=email 走 SMTP 邮件。",
       {Field("channel", "string", false, "通知渠道：internal（站内审计）/ feishu（飞书私聊）/ email（SMTP 邮件）", "internal"),
        Field("recipients", "string_array", false, "接收人：feishu 渠道填 open_id、email 渠道填邮箱地址，多个用逗号分隔"),
        Field("subject_template", "string", true, "通知主题模板"),
        Field("body_template", "string", true, "通知正文模板")}},
      {"call_api", "调用外部 API", "动作", "调用外部 HTTP API（超时 15s），输出 {status_code, body}；失败标记节点错误但流程继续。",
       {Field("url", "string", true, "请求 URL，支持模板引用"),
        Field("method", "string", false, "HTTP 方法：GET/POST/PUT/DELETE", "GET"),
        Field("headers", "object", false, "请求头对象，如 {\"Content-Type\": \"application/json\"}"),
        Field("body_template", "string", false, "请求体模板（GET 可空）")}},
      {"execute_caldrin_action", "执行 Caldrin 动作", "动作",
       "执行 Caldrin 本体对象动作（写真实业务数据，带幂等与审计）；支持模板引用上游输出与触发数据；失败标记节点错误但流程继续。",
       {Field("action_name", "string", true, "Caldrin 本体动作名（如 update_order_status），支持模板引用"),
        Field("object_type_id", "number", true, "目标对象类型 ID，支持模板引用（如 {{.trigger.event.object_type_id}}）"),
        Field("params", "object", false, "动作参数对象，值支持 {{.node_id.output.field}} 模板引用"),
        Field("idempotency_key", "string", false, "幂等键（缺省自动生成 UUID，防止重复执行）"),
        Field("mode", "string", false, "执行模式：VALIDATE/RUN/ASYNC/VALIDATE_AND_EXECUTE", "VALIDATE_AND_EXECUTE")}},
  };
}

Json ToJson(const ConfigField& field) {
  Json out = {{"name", field.Name},
              {"type", field.Type},
              {"description", field.Description},
              {"required", field.Required}};
  // Only null counts as no default. A default such as 0, false or an empty string would still be
  // written, so the reader can tell it from a missing one.
  if (!field.Default.is_null()) out["default"] = field.Default;
  return out;
}

Json ToJson(const NodeTypeInfo& info) {
  // Starts as an array so that a node type without settings gives [] and not null.
  Json fields = Json::array();
  for (const auto& f : info.ConfigFields) fields.push_back(ToJson(f));
  return {{"type", info.Type},
          {"name", info.Name},
          {"category", info.Category},
          {"description", info.Description},
          {"config_fields", std::move(fields)}};
}

Json NodeTypesJson(const std::vector<NodeTypeInfo>& types) {
  // An empty list gives [] for the same reason.
  Json out = Json::array();
  for (const auto& t : types) out.push_back(ToJson(t));
  return out;
}

}  // namespace vantri::ostrel::workflow
