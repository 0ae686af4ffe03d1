// The report writers on a 50-block report with 3 tables of 100 rows: the PDF
// (CJK font embedded when found) and the DOCX against the HTML page of the
// same report, alternated over 3 rounds; the document sizes printed beside
// the font file's size.
//
//   build/bench/brennic/brennic_report_export_bench
#include <sys/stat.h>

#include <cstdio>

#include "bench/lib/compare.h"
#include "products/brennic/report/service.h"

// The report is built once and rendered by each writer from the same object; every timed lambda
// builds its output in memory and keeps no more than its size.
int main() {
  using namespace vantri;
  namespace report = brennic::report;
  std::vector<report::Block> blocks;
  // Each pass adds a heading and a table, so six blocks exist when the filler loop below starts.
  for (int t = 0; t < 3; ++t) {
    blocks.push_back(report::HeadingBlock("表 " + std::to_string(t + 1) + "：资金往来明细", 2));
    std::vector<std::vector<std::string>> rows;
    // Days run 1 to 28 and wrap: i = 27 gives 2025-03-28, i = 28 gives 2025-03-1 again.
    for (int i = 0; i < 100; ++i)
      rows.push_back({"2025-03-" + std::to_string(1 + i % 28), "账户 " + std::to_string(1000 + i),
                      "华辰集团向南海航运转账，用途备注为货款结算（第 " + std::to_string(i) + " 笔）",
                      std::to_string(12000 + 37 * i) + " 元"});
    blocks.push_back(report::TableBlock({"日期", "账户", "说明", "金额"}, rows));
  }
  // Tops the report up from 6 to 50 blocks: i runs 6 to 49, giving 15 headings, 15 paragraphs and
  // 14 key-value blocks.
  while (blocks.size() < 50) {
    size_t i = blocks.size();
    if (i % 3 == 0) blocks.push_back(report::HeadingBlock("第 " + std::to_string(i) + " 部分", 3));
    else if (i % 3 == 1)
      blocks.push_back(report::ParagraphBlock("调查显示，目标实体在该时段内与多家关联公司存在频繁资金往来，"
                                              "需结合时间轴与地理分布进一步研判。The pattern repeats weekly."));
    else blocks.push_back(report::KVBlock({{"目标名称", "华辰集团"}, {"关注级别", "高"}}));
  }
  report::IntelligenceReport r{.Title = "华辰集团资金往来情报报告", .Status = "published", .ReportType = "analysis",
                               .Content = report::BlocksJSON(blocks), .Author = "bench", .UpdatedAt = text::Now()};
  // Looked up only for the size line at the end; it is not passed to the PDF writer, which gets
  // its default options.
  std::string font = report::findCJKFont(report::PDFOptions::DefaultFontCandidates());
  size_t pdf_size = 0, docx_size = 0, html_size = 0;
  auto html = [&] { html_size = report::RenderHTMLReport(r)->size(); };
  auto pdf = [&] {
    auto out = report::RenderPDFReport(r);
    if (!out) std::fprintf(stderr, "pdf: %s\n", ErrorText(out.error()).c_str()), std::exit(1);
    pdf_size = out->size();
  };
  auto docx = [&] { docx_size = report::RenderDocxReport(r)->size(); };
  bench::Compare("PDF export vs HTML, 50 blocks, 3x100 rows", pdf, html, 3, bench::kMilliseconds);
  bench::Compare("DOCX export vs HTML, 50 blocks, 3x100 rows", docx, html, 3, bench::kMilliseconds);
  // An empty candidate list leaves no font to embed. The size is not stored, so pdf_size still
  // describes the run with default options.
  auto ascii = [&] {
    auto out = report::RenderPDFReport(r, {.FontCandidates = {}});
    if (!out) std::exit(1);
  };
  bench::Compare("PDF export (Helvetica, ASCII) vs HTML", ascii, html, 3, bench::kMilliseconds);
  // A paragraph of characters that Helvetica draws without width: the line
  // they fill never reaches the margin.
  report::IntelligenceReport narrow = r;
  // Changed on a copy, so r keeps its 50 blocks.
  narrow.Content = report::BlocksJSON({report::ParagraphBlock(std::string(64000, '\x01'))});
  auto narrow_pdf = [&] {
    auto out = report::RenderPDFReport(narrow, {.FontCandidates = {}});
    if (!out) std::exit(1);
  };
  auto narrow_html = [&] { (void)report::RenderHTMLReport(narrow); };
  bench::Compare("PDF export (Helvetica) vs HTML, 64000 zero-width characters", narrow_pdf, narrow_html, 3,
                 bench::kMilliseconds);
  // The empty path is tested before stat is called; with no font, or a failed stat, the size is
  // printed as 0.
  struct stat st {};
  long long font_size = font.empty() || ::stat(font.c_str(), &st) != 0 ? 0 : static_cast<long long>(st.st_size);
  std::printf("sizes: pdf %zu bytes, docx %zu bytes, html %zu bytes; font %s %lld bytes\n", pdf_size, docx_size,
              html_size, font.empty() ? "(none)" : font.c_str(), font_size);
  return 0;
}
