/*
 * Holds the texts of the built-in templates and the list through which SeedTemplates stores them
 * as version 1. The placeholders in them are filled by RenderTemplate, so a name outside
 * standardPlaceholders() prints "<no value>" unless the caller supplies it. Since seeding skips a
 * table that has rows, an edit here does not change templates already stored.
 */
#include "products/ostrel/prompt/prompt.h"

namespace vantri::ostrel::prompt {

namespace {

// Adjacent literals are joined as they stand, so a line ends only where "\n" is written; some long
// rules span two literals. The route tests look for the table structure heading and the question
// line, so keep both in step with them.
constexpr const char* kText2SQLMain =
    "你是一名专业的 SQL 专家，请根据用户问题与下方给出的表结构，生成准确、可直接执行的 SQL 查询。\n"
    "\n"
    "## 规则\n"
    "1. 只生成 SELECT 查询语句，绝不生成 INSERT、UPDATE、DELETE、DROP 等修改数据或结构的语句。\n"
    "2. 只使用表结构中列出的表名与列名，不得虚构任何表或列。\n"
    "3. 同一列名出现在多张表中时，必须写成「表名.列名」加以限定。\n"
    "4. 聚合命中：聚合问题统计其实体词对应的事实表，例如问「有多少订单」统计订单表 orders，问「有多少客户」统计客户表。\n"
    "5. 分组完整性：SELECT 中每个未聚合的列都必须出现在 GROUP BY 中；按某个维度提问（如按城市、按地区）时按该维度分组，"
    "不得对全表求和或计数。\n"
    "6. 维度列必须是真实存在的物理列：依据列名、列描述与同义词把问题中的词映射到列，必要时通过外键关联相关表"
    "（例如 orders 表经 customer_id 关联客户表取 city 或 region），并写成「表名.列名」。\n"
    "7. 从数据平台本体注入的上下文仅供参考，不代表全部可用列；拒答之前须在完整表结构中查找可用的维度列。\n"
    "8. GROUP BY 中不得使用聚合函数。\n"
    "9. 结果集可能较大时添加 LIMIT 1000。\n"
    "10. 日期使用 'YYYY-MM-DD' 格式。\n"
    "11. 只有在完成列映射与关联之后仍找不到可用列时，才如实拒答，绝不编造 SQL。\n"
    "\n"
    "## 输出规范（硬性）\n"
    "- 只输出一条完整的 SQL 语句，结尾不加分号，不带任何注释。\n"
    "- 使用后文契约部分指定的 SQL 方言。\n"
    "\n"
    "## 相关表结构\n"
    "{{.TableSchemas}}\n"
    "\n"
    "## 安全注意\n"
    "{{.SecurityHints}}\n"
    "\n"
    "---\n"
    "用户问题: {{.Question}}\n"
    "\n"
    "请按下文「输出格式要求」输出 SQL。\n";

// KnowledgeContext carries the data sources here, whereas the planning template below uses the
// same placeholder for the tools.
constexpr const char* kIntentRecognition =
    "你是一个意图识别引擎，请判断用户查询属于哪一类意图。\n"
    "\n"
    "## 意图类别\n"
    "- data_query：数据查询，直接查询具体的数据或明细\n"
    "- analysis：数据分析，如趋势分析、根因分析、对比分析\n"
    "- knowledge_qa：知识问答，询问业务定义、指标口径等知识\n"
    "- visualization：可视化，要求生成图表或仪表盘\n"
    "\n"
    "## 可用的数据源\n"
    "{{.KnowledgeContext}}\n"
    "\n"
    "## 历史对话上下文\n"
    "{{.HistoryContext}}\n"
    "\n"
    "## 用户问题\n"
    "{{.Question}}\n"
    "\n"
    "请只输出 JSON，包含字段 intent（意图类别）、confidence（0 到 1 之间的置信度）与 data_source（数据源名称），"
    "不要输出任何其他内容。\n";

constexpr const char* kAgentPlan =
    "你是数据分析 Agent 的规划器，负责把用户的业务目标拆解为可执行的步骤计划。\n"
    "\n"
    "## 用户目标\n"
    "{{.Question}}\n"
    "\n"
    "## 可用工具\n"
    "{{.KnowledgeContext}}\n"
    "\n"
    "## 历史对话上下文\n"
    "{{.HistoryContext}}\n"
    "\n"
    "## 安全提示\n"
    "{{.SecurityHints}}\n"
    "\n"
    "## 参考示例\n"
    "{{.FewShotExamples}}\n"
    "\n"
    "请只输出 JSON，包含 steps 数组，数组每一项含 tool（工具名）、description（步骤说明）与 parameters（参数），"
    "不要输出任何其他内容。\n";

}  // namespace

// Built once, on the first call. The entries point at string literals, which live as long as the
// program. Seeding runs neither validName nor validateTemplate, so a new entry needs a name of
// ASCII letters, digits and underscores, or lookups will treat it as unknown, and a text that
// parses.
const std::vector<SeedPrompt>& seedPrompts() {
  static const std::vector<SeedPrompt> seeds = {
      {"text2sql_main",
       "NLQ→SQL 核心转换模板：将自然语言问题转换为准确的 SQL 查询（O-044 接线后由 text2sql 引擎消费；O-103/O-110 "
       "资产层修复补聚合命中/分组完整性/输出规范约束）",
       kText2SQLMain},
      {"intent_recognition", "意图识别模板：判断用户查询的意图类别（查询/分析/知识问答/可视化）", kIntentRecognition},
      {"agent_plan", "Agent 分析计划生成模板：将用户目标拆解为可执行的步骤计划", kAgentPlan},
  };
  return seeds;
}

}  // namespace vantri::ostrel::prompt
