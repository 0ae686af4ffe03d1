// The plain card of a 20 KB answer with four tables and the rich card of
// 12 steps and a 4 KB answer, each against writing the same card object once
// with the suite's JSON writer; and the tables past the card's three turned
// into code blocks, for texts of growing numbers of tables, against finding
// those tables (the ratio stays flat when the rewriting grows with the text).
#include <string>

#include "bench/lib/compare.h"
#include "platform/json/json.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/rich_card.h"

using namespace vantri;

int main() {
  const std::string table = "| 城市 | 销售额 | 同比 |\n|---|---:|:-:|\n| 上海 | 1024 | +3% |\n| 北京 | 998 | -1% |\n";
  std::string answer;
  int tables = 0;
  while (answer.size() < 20 * 1024) {
    answer += "## 小结\n本月 **销售** 概况见下，详见 [报告](report.pdf) 与 `orders` 表。\n\n\n";
    if (tables < 4 && answer.size() > static_cast<size_t>(tables) * 4000) {
      answer += table + "\n";
      ++tables;
    }
    answer += "```sql\nSELECT city, SUM(amount) FROM orders GROUP BY city\n```\n- 一项\n- 二项\n";
  }
  const Json card{{"schema", "2.0"},
                  {"config", Json{{"wide_screen_mode", true}}},
                  {"body", Json{{"elements", Json::array({Json{{"tag", "markdown"}, {"content", answer}}})}}}};
  size_t sink = 0;
  bench::Compare("buildCardJSON, 20 KB answer, 4 tables", [&] { sink += ostrel::feishu::buildCardJSON(answer).size(); },
                 [&] { sink += json::WriteSorted(card).size(); }, 200);
  for (int n : {2000, 8000, 32000}) {
    std::string many;
    for (int i = 0; i < n; ++i) many += "| a | b |\n|---|---|\n| 1 | 2 |\nx\n";
    const std::string name = "past three tables fenced, " + std::to_string(n) + " tables";
    bench::Compare(name.c_str(), [&] { sink += ostrel::feishu::sanitizeCardMarkdownTables(many, 3).first.size(); },
                   [&] { sink += ostrel::feishu::findMarkdownTablesOutsideCodeBlocks(many).size(); }, 3,
                   bench::kMilliseconds);
  }

  std::vector<ostrel::feishu::core::ToolStep> steps;
  for (int i = 0; i < 12; ++i) {
    if (i % 3 == 0) {
      steps.push_back({.Kind = "thinking", .Summary = "先看订单表的结构，再按城市汇总本月的销售额。"});
    } else {
      steps.push_back({.Kind = "tool", .Name = "functions.exec_command",
                       .Summary = R"({"cmd":"curl -s 'https://api.example.com/v1/orders?month=12&api_key=abc' | jq ."})",
                       .Result = "200 OK, 48 rows", .Status = "completed", .ExitCode = 0});
    }
  }
  std::string answer4k;
  while (answer4k.size() < 4 * 1024) answer4k += "本月销售额 **上升**，上海领先；北京持平。详见 `orders` 表。\n";
  const Json rich = *json::Parse(*ostrel::feishu::buildRichCardJSONBytes("done", steps, answer4k, true, "12 steps"));
  bench::Compare("BuildRichCard, 12 steps, 4 KB answer",
                 [&] { sink += ostrel::feishu::buildRichCard("done", steps, answer4k, true, "12 steps").size(); },
                 [&] { sink += json::WriteSorted(rich).size(); }, 200);
  return sink == 0;
}
