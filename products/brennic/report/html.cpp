// The export pipeline's three operations and the HTML page.
#include "platform/text/text.h"
#include "products/brennic/report/service.h"

namespace vantri::brennic::report {

namespace {

// Works byte by byte, which keeps UTF-8 intact: every byte of a multi-byte character is 0x80 or
// above and so falls to the default case. One pass also means the ampersand of an entity just
// written is not escaped again. Both quote characters are covered because the result goes into
// attributes such as alt as well as into element text.
std::string esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Written into the style element without escaping, so it must stay constant text. The selectors
// report-meta, kv, k and no-print have to match the class names emitted further down; the print
// rule for no-print is what keeps the print hint off paper.
constexpr std::string_view kStyle =
    "body{font-family:\"Microsoft YaHei\",\"PingFang SC\",\"SimSun\",sans-serif;margin:2.5cm auto;max-width:900px;"
    "color:#1a1a1a;line-height:1.7}\n"
    "h1{font-size:24px;border-bottom:2px solid #2c5282;padding-bottom:10px}\n"
    "h2{font-size:20px;margin-top:30px;color:#1f3a5f}\n"
    "h3{font-size:16px;margin-top:22px;color:#2c5282}\n"
    ".report-meta{color:#666;font-size:13px;margin-bottom:28px}\n"
    "p{margin:10px 0}\n"
    "table{border-collapse:collapse;width:100%;margin:12px 0;font-size:13px}\n"
    "th,td{border:1px solid #bbb;padding:6px 10px;text-align:left}\n"
    "th{background:#f0f4f8}\n"
    "ul{margin:8px 0 8px 22px}\n"
    "li{margin:3px 0}\n"
    "table.kv td{border:none;border-bottom:1px dotted #ccc}\n"
    "table.kv td.k{font-weight:600;width:30%;color:#333}\n"
    ".no-print{color:#666;margin-top:36px}\n"
    ".no-print hr{border:none;border-top:1px solid #ddd}\n"
    "@media print{body{margin:0;max-width:100%}.no-print{display:none}h1,h2,h3{break-after:avoid}"
    "table,tr{break-inside:avoid}}\n";

std::string tableToHTML(const TableData& t) {
  std::string out = "<table>";
  if (!t.Headers.empty()) {
    out += "<thead><tr>";
    for (const auto& h : t.Headers) out += "<th>" + esc(h) + "</th>";
    out += "</tr></thead>";
  }
  out += "<tbody>";
  for (const auto& row : t.Rows) {
    out += "<tr>";
    // Headers, when present, set the widest a row may be. With 2 headers a row of 3 cells loses
    // its third, while a row of 1 cell gives just one, without padding. With no headers each row
    // keeps its own length.
    size_t n = t.Headers.empty() ? row.size() : std::min(row.size(), t.Headers.size());
    for (size_t i = 0; i < n; ++i) out += "<td>" + esc(row[i]) + "</td>";
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

Result<std::string> blockToHTML(const Block& b) {
  if (b.Type == "heading") {
    HeadingData d;
    VT_CHECK(decodeBlockData(b, d));
    // The level picks the tag name, so it is forced into 1..3 here. A stored 9, or the 0 left by a
    // missing level, gives h1.
    auto l = std::to_string(HeadingLevel(d.Level));
    return "<h" + l + ">" + esc(d.Text) + "</h" + l + ">";
  }
  if (b.Type == "paragraph") {
    ParagraphData d;
    VT_CHECK(decodeBlockData(b, d));
    return "<p>" + esc(d.Text) + "</p>";
  }
  if (b.Type == "table") {
    TableData d;
    VT_CHECK(decodeBlockData(b, d));
    return tableToHTML(d);
  }
  if (b.Type == "list") {
    ListData d;
    VT_CHECK(decodeBlockData(b, d));
    std::string out = "<ul>";
    for (const auto& i : d.Items) out += "<li>" + esc(i) + "</li>";
    return out + "</ul>";
  }
  if (b.Type == "kv") {
    KVData d;
    VT_CHECK(decodeBlockData(b, d));
    std::string out = "<table class=\"kv\">";
    // A pair of any length yields exactly two cells: ["only"] gets an empty value cell, and a
    // third element is dropped.
    for (const auto& p : d.Pairs)
      out += "<tr><td class=\"k\">" + esc(PairKey(p)) + "</td><td>" + esc(PairValue(p)) + "</td></tr>";
    return out + "</table>";
  }
  if (b.Type == "image") {
    ImageData d;
    VT_CHECK(decodeBlockData(b, d));
    std::string caption = d.Caption.empty() ? "" : "<p class=\"img-caption\">" + esc(d.Caption) + "</p>";
    std::string src = d.Base64;
    if (src.empty()) return "<p>（嵌入对象缩略图缺失）</p>" + caption;
    // Bare base64 is labelled as PNG whatever it holds, then has to pass the same pattern as a
    // full data URL. "iVBORw0KGgo=" passes once prefixed; a web address fails on its colon.
    if (!src.starts_with("data:")) src = "data:image/png;base64," + src;
    // A bad source turns into a placeholder instead of an error, so one picture cannot stop the
    // whole report from rendering. The caption is kept.
    if (!MatchesImageDataURL(src)) return "<p>（图片数据非法，已忽略）</p>" + caption;
    // The source matched the data-URL pattern, so it holds no quote.
    return "<img class=\"snapshot-img\" src=\"" + src + "\" alt=\"" + esc(d.Caption) +
           "\" style=\"max-width:100%;border:1px solid #ddd;margin:8px 0;\"/>" + caption;
  }
  // There is no drawing for this type: such a block must be replaced by other blocks before
  // rendering, or the whole page fails.
  if (b.Type == "embedded_object")
    return Fail(NewError("嵌入对象块须经服务层解析后才能渲染（object_id=" + b.Data.String() + "）"));
  return Fail(NewError("未知内容块类型 " + text::Quote(b.Type)));
}

}  // namespace

Result<std::string> RenderHTMLReport(const IntelligenceReport& r) {
  VT_TRY(auto blocks, decodeBlocks(r.Content));
  // Every block is rendered before the page is put together, so a failing block returns its error
  // and never a partial page.
  std::vector<std::string> fragments;
  for (const auto& b : blocks) {
    VT_TRY(auto f, blockToHTML(b));
    fragments.push_back(std::move(f));
  }
  std::string out = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + esc(r.Title) +
                    "</title>\n<style>\n" + std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>" + esc(r.Title) +
                    "</h1>\n<div class=\"report-meta\">状态：" + esc(r.Status) + "　类型：" +
                    esc(reportTypeLabel(r.ReportType)) + "　作者：" + esc(r.Author) + "　更新时间：" +
                    esc(DateMinute(r.UpdatedAt)) + "</div>\n";
  for (const auto& f : fragments) out += f + "\n";
  out += "<div class=\"no-print\"><hr>打印提示：请使用浏览器打印（Ctrl+P / Cmd+P）导出为 PDF，矢量保真且中文完整。</div>\n"
         "</body>\n</html>\n";
  return out;
}

Result<std::string> ReportService::RenderHTML(const ctx::Context& c, uint64_t id, const ReaderView& view) {
  // The HTML, PDF and Word exports share this load step, and its error is returned before any
  // rendering starts.
  VT_TRY(auto r, loadForExport(c, id, view));
  return RenderHTMLReport(r);
}

Result<std::string> ReportService::ExportPDF(const ctx::Context& c, uint64_t id, const ReaderView& view) {
  VT_TRY(auto r, loadForExport(c, id, view));
  return RenderPDFReport(r);
}

Result<std::string> ReportService::ExportDocx(const ctx::Context& c, uint64_t id, const ReaderView& view) {
  VT_TRY(auto r, loadForExport(c, id, view));
  return RenderDocxReport(r);
}

}  // namespace vantri::brennic::report
