// The exact Markdown and HTML of snapshots, and cell texts.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "products/caldrin/report/report.h"

namespace vantri::caldrin::report {
namespace {

// One block for each path through the renderers: a text, a full table, a block with nothing to
// show and one with just a note. The table's rows hold a pipe, a line end and a null, then too few
// cells, then one too many. The title "ignored" must appear in neither rendering.
Snapshot sample() {
  Snapshot s;
  s.Blocks.push_back({.Title = "ignored", .Type = "text", .Content = "# 标题 <b>&</b>"});
  s.Blocks.push_back({.Title = "销量",
                      .Type = "table",
                      .Columns = {"区域", "n", "x"},
                      .Rows = {{"a|b\nc", 1000000.0, nullptr}, {"短"}, {true, 2.5, 12, "extra"}},
                      .Note = "指标 \"总\""});
  s.Blocks.push_back({.Title = "空", .Type = "chart"});
  s.Blocks.push_back({.Type = "chart", .Note = "取数失败: NOT_FOUND: chart 9 not found"});
  return s;
}

// The table's last row brings its own line end and the separator adds two more, hence the wider
// gap before the next heading. The third row loses "extra", its fourth value, because there are
// three columns.
TEST(ReportRender, MarkdownOfEveryKindOfBlock) {
  EXPECT_EQ(renderMarkdown(sample()),
            "# 标题 <b>&</b>\n\n"
            "## 销量\n"
            "> 指标 \"总\"\n"
            "| 区域 | n | x |\n"
            "| --- | --- | --- |\n"
            "| a\\|b c | 1e+06 |  |\n"
            "| 短 |  |  |\n"
            "| true | 2.5 | 12 |\n"
            "\n\n"
            "## 空\n"
            "_（空结果）_\n\n"
            "> 取数失败: NOT_FOUND: chart 9 not found");
}

// The cell "a|b\nc" keeps its pipe and line end here, since neither breaks an HTML row. The empty
// chart leaves just its heading.
TEST(ReportRender, HTMLOfEveryKindOfBlock) {
  EXPECT_EQ(renderHTML(sample()),
            R"(<div style="font-family:-apple-system,sans-serif;font-size:14px">)"
            "<p># 标题 &lt;b&gt;&amp;&lt;/b&gt;</p>"
            "<h3>销量</h3><p><em>指标 &#34;总&#34;</em></p>"
            R"(<table border="1" cellpadding="4" cellspacing="0" style="border-collapse:collapse;margin:8px 0">)"
            "<thead><tr><th>区域</th><th>n</th><th>x</th></tr></thead><tbody>"
            "<tr><td>a|b\nc</td><td>1e+06</td><td></td></tr>"
            "<tr><td>短</td><td></td><td></td></tr>"
            "<tr><td>true</td><td>2.5</td><td>12</td></tr>"
            "</tbody></table>"
            "<h3>空</h3>"
            "<p><em>取数失败: NOT_FOUND: chart 9 not found</em></p>"
            "</div>");
}

// A carriage return ends a Markdown line as a line feed does: every line
// end of a cell, "\r\n" included, becomes one blank.
TEST(ReportRender, EveryLineEndOfACellStaysInItsRow) {
  Snapshot s;
  s.Blocks.push_back({.Type = "table", .Columns = {"a", "b"}, .Rows = {{"x\r| y |", "1\r\n2\n\r3"}}});
  // In "1\r\n2\n\r3" the pair "\r\n" gives one blank, but "\n\r" is two line ends and gives two.
  EXPECT_EQ(renderMarkdown(s),
            "| a | b |\n"
            "| --- | --- |\n"
            "| x \\| y \\| | 1 2  3 |");
}

TEST(ReportRender, NoBlocksAndBlankEnds) {
  EXPECT_EQ(renderMarkdown({}), "");
  EXPECT_EQ(renderHTML({}), R"(<div style="font-family:-apple-system,sans-serif;font-size:14px"></div>)");
  Snapshot s;
  s.Blocks.push_back({.Type = "text", .Content = "\n  正文 \n"});
  // Markdown loses the blanks at both ends, while the HTML below keeps them inside the paragraph.
  EXPECT_EQ(renderMarkdown(s), "正文");
  EXPECT_EQ(renderHTML(s), R"(<div style="font-family:-apple-system,sans-serif;font-size:14px"><p>)"
                           "\n  正文 \n</p></div>");
}

TEST(ReportRender, CellTexts) {
  // The doubles lie on both sides of a million, where the exponent form begins. The two exact
  // numbers take different ways: "12.50" goes through a double, while the long integer would lose
  // its last digit there and must come back digit for digit.
  const std::pair<Json, const char*> cases[] = {
      {nullptr, ""},
      {"text", "text"},
      {Json(-7), "-7"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(0.5), "0.5"},
      {Json(123456.0), "123456"},
      {Json(1234567.0), "1.234567e+06"},
      {Json(0.00001), "1e-05"},
      {Json(false), "false"},
      {json::ExactNumber("12.50"), "12.5"},
      {json::ExactNumber("9007199254740993"), "9007199254740993"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(cellText(v), want) << json::Write(v);
}

}  // namespace
}  // namespace vantri::caldrin::report
