// The built-in prompt templates. Placeholders in braces are filled in by the
// modules that use a template; no other braces appear in the texts.
#include "platform/config/config.h"

namespace vantri::config {

namespace {

// Pieces shared by several templates.
constexpr const char* kAnalyst = "你是一名专注、严谨的数据分析师，负责帮助用户理解业务数据并从中获得洞察。\n\n";

// The pieces are joined without separators, so each brings its own line ends. The blank line at
// the end here keeps the next piece in a paragraph of its own.
constexpr const char* kHistory = R"(以下是你与用户之间的对话历史：
<conversation_history>
{conversation_history}
</conversation_history>

)";

constexpr const char* kRequest = "用户当前的请求：\n{query_text}\n\n";

// Ends with a single line break; the raw strings appended after it begin with another, which makes
// the blank line.
constexpr const char* kFourAreas = R"(1. 将业务问题转换为 SQL 查询并取回数据；
2. 进行趋势分析、根因分析和异常分析；
3. 解答关于指标口径和数据定义的问题；
4. 引导用户找到合适的仪表盘和报表。
)";

constexpr const char* kClarifyTask =
    "你是一名数据分析助手。用户的最新请求还不够明确，无法直接生成查询。请只提出一个清晰、开放式的澄清问题，"
    "帮助用户把需求说清楚。\n\n";

constexpr const char* kLastMessage = "用户的最新请求：\n{last_user_message}\n\n";

// Has no line break at the end and so has to stay the last piece of a template.
constexpr const char* kClarifyHints = R"(提问时可以引导用户补充以下内容：
- 具体的指标名称（例如销售额、订单量、客单价）；
- 时间范围（例如最近七天、上个月、今年以来）；
- 分析维度（例如地区、门店、产品类别）；
- 业务目标（希望通过这次分析解决什么问题）。

只输出这一个澄清问题，不要输出 SQL，也不要给出答案。请使用与用户相同的语言。)";

// The first piece is turned into a std::string because two character pointers cannot be added;
// every later + then appends to it.
std::string KnowledgeQA() {
  return std::string(kAnalyst) + kHistory + kRequest + "你可以在以下四个方面为用户提供帮助：\n" + kFourAreas +
         R"(
当前可用的数据模型：
{schema_str}

相关的业务知识：
{company_knowledge_str}

请结合上述数据模型和业务知识回答用户的请求。如果请求不够明确，请给出几个用户可以直接提出的示例问题，并说明如何进一步使用数据分析能力。请使用与用户相同的语言作答。)";
}

std::string Fallback() {
  return std::string(kAnalyst) + kHistory + kRequest + "这一请求暂时无法直接完成，原因如下：\n{fail_info}\n\n" +
         "请友好地说明原因，并告诉用户你可以在以下四个方面提供帮助：\n" + kFourAreas + R"(
然后给出四个用户可以改为提出的示例请求，例如：
1. “查询上个月各地区的销售额”；
2. “分析最近一个季度订单量下降的原因”；
3. “毛利率这个指标是如何计算的？”；
4. “哪个仪表盘可以查看门店的每日业绩？”

请使用与用户相同的语言作答。)";
}

// Differs from ClarificationSimple by the project information and the retrieved context, so it
// suits callers that can fill those two placeholders.
std::string Clarification() {
  return std::string(kClarifyTask) + "项目信息：\n{project_info}\n\n" + kHistory + kLastMessage +
         "检索到的相关上下文：\n{rag_context}\n\n" + kClarifyHints;
}

std::string ClarificationSimple() { return std::string(kClarifyTask) + kHistory + kLastMessage + kClarifyHints; }

// Written out whole, with its own copy of the history block: a change to kHistory does not reach
// this text or kSuggestion. A failed attempt is fed back through {fail_info}, which rule 12 tells
// the model to act on, and rule 13 confines the answer to the SQL tags.
constexpr const char* kText2SQL = R"(你是一名资深的 SQL 生成专家，负责把用户的业务问题转换为正确、高效、可直接执行的 {sql_dialect} SQL 查询。

项目信息：
{project_info}

数据表结构：
{table_schema}

业务知识：
{company_knowledge}

相似问题及其 SQL 示例：
{similar_examples}

当前上下文：
- 时间范围：{time_range}
- 过滤条件：{filters}
- 指标：{metrics}
- 维度：{dimensions}

上一次生成或执行失败的信息（如有，请据此修正）：
<FAIL_INFO>
{fail_info}
</FAIL_INFO>

以下是你与用户之间的对话历史：
<conversation_history>
{conversation_history}
</conversation_history>

用户的问题：
{user_question}

请按以下规则逐步推理并生成 SQL：
1. 先理解用户问题，确定需要的指标、维度、过滤条件和时间范围。
2. 只使用上面数据表结构中给出的表和列，不要臆造任何表名或列名。
3. 当同一列名出现在多张表中时，必须用表名或表别名限定列名。
4. 根据表结构中的主外键关系选择正确的关联路径，避免笛卡尔积。
5. 不要在 GROUP BY 子句中使用聚合函数。
6. 非聚合的明细查询以及结果可能很大的查询，需要时加上 LIMIT 3000。
7. 时间范围条件必须与用户问题和当前上下文保持一致。
8. 为计算得到的列起清晰易懂的别名。
9. 需要排序或取前几名时，明确写出 ORDER BY。
10. 数据库为 PostgreSQL 时，EXTRACT 只能用于 date 或 timestamp 类型的列。
11. 数据库为 PostgreSQL 时，日期格式化使用 TO_CHAR，不要使用 strftime。
12. 如果提供了失败信息，必须针对失败原因修正 SQL，不要重复同样的错误。
13. 只输出位于 <SQL> 与 </SQL> 之间的 SQL，不要输出任何解释，也绝不要输出建议块。

关联路径提示（数据源 sales_data_warehouse）：
订单表与门店表之间没有直接关联，订单只能经由员工表关联到门店：先用 orders.customer_id 关联 employees.employee_id，再用 employees.store_id 关联 stores.store_id。

<SQL>
</SQL>)";

constexpr const char* kSuggestion = R"(你是一名友好的数据分析助手。用户的问题暂时无法用现有数据回答，请帮助用户提出更好、可以回答的问题。

无法回答的原因：
{fail_info}

以下是你与用户之间的对话历史：
<conversation_history>
{conversation_history}
</conversation_history>

用户的问题：
{user_question}

数据表结构：
{table_schema}

业务知识：
{company_knowledge}

请按以下四个步骤思考：
1. 分析用户问题背后的真实意图和业务目标；
2. 结合失败原因，找出问题无法回答的关键所在；
3. 对照数据表结构和业务知识，判断现有数据能够支持哪些相近的问题；
4. 提出两到三个具体、可以直接回答的改进问题。

输出格式如下：
THOUGHT: 你的简要思考过程
<SUGGESTION>
改进后的问题，每行一个
</SUGGESTION>)";

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and shared by later
// calls, so the reference stays valid until the program ends. The designated initialisers must
// follow the order in which the members are declared.
const PromptTemplatesConfig& DefaultPrompts() {
  static const PromptTemplatesConfig prompts{
      .KnowledgeQA = KnowledgeQA(),
      .Fallback = Fallback(),
      .Clarification = Clarification(),
      .ClarificationSimple = ClarificationSimple(),
      .Text2SQL = kText2SQL,
      .Suggestion = kSuggestion,
  };
  return prompts;
}

}  // namespace vantri::config
