/*
 * Holds the built-in tables for the four agent roles, plus the small text and JSON helpers that
 * the orchestration run leans on. The tables are function-local statics, built on first use and
 * handed out by const reference, so callers share one copy. Seeding and the in-memory fallbacks
 * start from the same default rows, while keyword scores steer the choice of an agent when the
 * wanted role brings none. The JSON helpers do not report errors: input they cannot use comes back
 * empty or as it stands.
 */
#include <algorithm>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "platform/text/unicase.h"
#include "platform/util/uuid.h"
#include "products/ostrel/orchestration/orchestration.h"

namespace vantri::ostrel::orchestration {

const std::vector<std::string>& defaultAgentOrder() {
  static const std::vector<std::string> order{"finance", "sales", "supply_chain", "general"};
  return order;
}

// Each role in kDefaultAgents needs an entry here, because defaultAgents reads the map with at(),
// which throws on a missing key. The general entry must also stay, as unknown roles are answered
// with it.
const std::map<std::string, std::string>& roleDefaultPrompts() {
  static const std::map<std::string, std::string> prompts{
      {"finance",
       "你是资深财务数据分析助手。擅长从财务视角分析收入、成本、利润率、毛利率、运营费用与现金流，"
       "依据财务数据判断经营状况，定位利润变化的原因，并给出量化的改进建议。"},
      {"sales",
       "你是资深销售数据分析助手。擅长从销售视角分析销售额、销量、折扣、客户、产品线与渠道，"
       "识别销售增长或下滑的驱动因素，并给出可执行的销售改进建议。"},
      {"supply_chain",
       "你是资深供应链分析助手。擅长从供应链视角分析库存、物流、原材料成本、采购、供应商与仓库周转，"
       "定位瓶颈与成本变化的原因，并给出改进建议。"},
      {"general",
       "你是通用数据分析助手。具备跨领域分析能力，能够综合财务、销售与供应链信息，对复杂业务问题进行整体分析，"
       "给出结构化结论、根因判断以及按优先级排序的改进建议。"},
  };
  return prompts;
}

const std::map<std::string, std::vector<std::string>>& roleDefaultCapabilities() {
  static const std::map<std::string, std::vector<std::string>> caps{
      {"finance", {"financial_analysis", "profit_margin", "cost", "revenue", "gross_profit", "net_profit"}},
      {"sales", {"sales", "revenue", "discount", "customer", "product_line", "quota"}},
      {"supply_chain", {"inventory", "logistics", "supply", "procurement", "warehouse", "material_cost"}},
      {"general", {"analysis", "summary", "report", "integration"}},
  };
  return caps;
}

// The general role has no entry, so it scores 0 for every text and cannot win by keywords.
const std::map<std::string, std::vector<std::string>>& roleKeywords() {
  static const std::map<std::string, std::vector<std::string>> kw{
      {"finance",
       {"财务", "利润", "成本", "利润率", "毛利率", "费用", "现金流", "financial", "profit", "cost", "revenue", "margin",
        "毛利"}},
      // 销售 stands twice: each entry counts.
      {"sales",
       {"销售", "销售额", "销量", "折扣", "客户", "产品", "收入", "渠道", "sales", "revenue", "discount", "customer",
        "销售"}},
      {"supply_chain",
       {"供应链", "库存", "物流", "采购", "供应商", "原材料", "supply", "inventory", "logistics", "procurement", "仓库"}},
  };
  return kw;
}

namespace {

struct defaultAgentRow {
  const char* role;
  const char* name;
  const char* display_name;
  int64_t priority;
};

constexpr defaultAgentRow kDefaultAgents[] = {
    {"finance", "finance_agent", "财务分析 Agent", 10},
    {"sales", "sales_agent", "销售分析 Agent", 10},
    {"supply_chain", "supply_chain_agent", "供应链分析 Agent", 10},
    {"general", "general_agent", "通用分析 Agent", 5},
};

}  // namespace

// The IDs are drawn anew on each call: two calls give the same names but different agents. A
// caller that needs stable IDs must keep the list it got.
std::vector<OrchestrationAgent> defaultAgents() {
  std::vector<OrchestrationAgent> out;
  for (const auto& row : kDefaultAgents) {
    OrchestrationAgent a;
    a.ID = util::NewUUID();
    a.Name = row.name;
    a.DisplayName = row.display_name;
    a.Role = row.role;
    a.Capabilities = defaultCapabilities(row.role);
    a.ModelID = kDefaultModelID;
    a.SystemPrompt = roleDefaultPrompts().at(row.role);
    a.IsEnabled = true;
    a.Priority = row.priority;
    a.MaxConcurrency = 3;
    out.push_back(std::move(a));
  }
  return out;
}

OrchestrationAgent fallbackGeneralAgent() {
  for (auto& a : defaultAgents()) {
    // Returns a copy, since the list it is taken from ends with the loop.
    if (a.Role == "general") return a;
  }
  return {};
}

Status SeedAgents(const ctx::Context& c, const db::Database& db, const log::Logger& logger) {
  // Without a database there is nothing to seed, and that counts as success.
  if (!db) return {};
  auto agents = defaultAgents();
  // A failed insert is logged and the loop goes on, so one bad row does not keep the others out,
  // and the caller gets success either way.
  for (auto& a : agents) {
    // The name is the unique key: a stored agent of that name wins.
    if (auto st = db::InsertOrIgnore(c, db, a); !st) {
      logger.Warn(c, "SeedAgents: 写入默认 Agent 失败", {{"name", a.Name}, {"error", ErrorText(st.error())}});
    }
  }
  // The count is the number of defaults tried, not of rows newly written.
  logger.Info(c, "多智能体编排默认 Agent 种子已就绪", {{"count", static_cast<int64_t>(agents.size())}});
  return {};
}

std::string defaultCapabilities(std::string_view role) {
  const auto& caps = roleDefaultCapabilities();
  auto it = caps.find(std::string(role));
  // An unknown role borrows the general list. The second find is not checked, so the table must
  // keep its general entry.
  if (it == caps.end()) it = caps.find("general");
  return jsonArrayStr(it->second);
}

std::string defaultSystemPrompt(std::string_view role) {
  const auto& prompts = roleDefaultPrompts();
  auto it = prompts.find(std::string(role));
  if (it == prompts.end()) it = prompts.find("general");
  return it->second;
}

// Both sides are lower-cased and compared as substrings, so overlapping entries add up: 毛利率 scores
// 2 for finance, through 毛利率 and 毛利.
int64_t roleKeywordScore(std::string_view role, std::string_view description) {
  const auto& kw = roleKeywords();
  auto it = kw.find(std::string(role));
  if (it == kw.end()) return 0;
  const std::string lower = text::UnicodeLower(description);
  int64_t score = 0;
  for (const auto& k : it->second) {
    if (lower.find(text::UnicodeLower(k)) != std::string::npos) ++score;
  }
  return score;
}

// The four names are written out by hand and not read from the tables, so a new role has to be
// added here as well.
bool roleValid(std::string_view role) {
  return role == "finance" || role == "sales" || role == "supply_chain" || role == "general";
}

std::string roleDisplayName(std::string_view role) {
  if (role == "sales") return "销售";
  if (role == "finance") return "财务";
  if (role == "supply_chain") return "供应链";
  return "通用";
}

// A partly finished run is recorded as a success; any other status, cancelled included, as a
// failure.
std::string mapStatusToResult(std::string_view status) {
  return status == "completed" || status == "partial_complete" ? "SUCCESS" : "FAILURE";
}

// The limit counts code points, not bytes, so no character is cut in half. The marker comes on
// top: a shortened text is six code points longer than the limit.
std::string truncate(std::string_view s, size_t limit) {
  if (text::CodePointCount(s) <= limit) return std::string(s);
  return std::string(text::FirstCodePoints(s, limit)) + "…（已截断）";
}

// Text that is not a JSON object gives an empty string, but an object without a string output
// comes back whole, such as the error object of a failed sub-task.
std::string outputOf(std::string_view result_json) {
  auto j = json::Parse(result_json);
  if (!j || !j->is_object()) return "";
  auto it = j->find("output");
  if (it != j->end() && it->is_string()) return it->get<std::string>();
  return std::string(result_json);
}

// Unlike outputOf, text that is not a JSON object is returned unchanged, so a plain-text report is
// still shown.
std::string reportTextOf(std::string_view result_json) {
  if (result_json.empty()) return "";
  auto j = json::Parse(result_json);
  if (!j || !j->is_object()) return std::string(result_json);
  auto it = j->find("report");
  if (it != j->end() && it->is_string()) return it->get<std::string>();
  return std::string(result_json);
}

// The check is made on the trimmed line, but lines that stay keep their spaces. Whatever else
// stands on a fence line, such as a language tag, goes with it.
std::string stripFence(std::string_view s) {
  std::vector<std::string> kept;
  for (auto& line : text::Split(s, "\n")) {
    if (text::TrimUnicodeSpace(line).starts_with("```")) continue;
    kept.push_back(std::move(line));
  }
  return text::Join(kept, "\n");
}

std::string jsonArrayStr(const std::vector<std::string>& ids) {
  Json arr = Json::array();
  for (const auto& id : ids) arr.push_back(id);
  return json::Write(arr);
}

std::vector<std::string> dependsOf(const OrchestrationSubTask& st) {
  std::vector<std::string> out;
  if (st.DependsOn.empty()) return out;
  auto j = json::Parse(st.DependsOn);
  if (!j || !j->is_array()) return out;
  for (const auto& v : *j) {
    // One entry of another type voids the whole list, including the ids already read.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace vantri::ostrel::orchestration
