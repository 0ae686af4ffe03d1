// The Markdown and HTML renderings of a snapshot's blocks.
#include "platform/json/json.h"
#include "platform/mailer/mailer.h"
#include "platform/text/text.h"
#include "products/caldrin/report/report.h"
#include "products/caldrin/writepath/writeback.h"

namespace vantri::caldrin::report {
namespace {

constexpr std::string_view kDivOpen = R"(<div style="font-family:-apple-system,sans-serif;font-size:14px">)";
constexpr std::string_view kTableOpen =
    R"(<table border="1" cellpadding="4" cellspacing="0" style="border-collapse:collapse;margin:8px 0">)";

// Exactly one cell per column: missing values are empty, extra ones dropped.
std::vector<std::string> rowCells(const std::vector<Json>& row, size_t columns) {
  std::vector<std::string> out(columns);
  // The slots start out empty, so a short row needs no padding step: with three columns, {"短"}
  // gives "短" and two empty cells.
  for (size_t i = 0; i < columns && i < row.size(); ++i) out[i] = cellText(row[i]);
  return out;
}

// Keeps a value inside its table row, where a bare pipe would open another cell and a line end
// would close the row: "a|b\nc" becomes "a\|b c".
std::string markdownCell(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '|') {
      out += "\\|";
    } else if (ch == '\n' || ch == '\r') {
      // "\r\n" is one line end; a lone "\r" ends a Markdown line too.
      if (ch == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

void markdownLine(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  out += text::Join(cells, " | ");
  out += " |\n";
}

}  // namespace

std::string cellText(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  if (json::IsExactNumber(v)) {
    const std::string_view t = json::ExactNumberText(v);
    // Without a point or exponent the digits go out as written. 9007199254740993 is 2^53 + 1,
    // which a double cannot hold, so a trip through one would change it.
    if (t.find_first_of(".eE") == std::string_view::npos) return std::string(t);
    // A fraction or exponent takes the same form as an ordinary number, "12.50" giving "12.5"; a
    // text that yields no double is kept as written.
    if (auto d = json::NumberAsDouble(v)) return writepath::FormatValueV(Json(*d));
    return std::string(t);
  }
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  return writepath::FormatValueV(v);
}

std::string renderMarkdown(const Snapshot& s) {
  std::string out;
  for (size_t i = 0; i < s.Blocks.size(); ++i) {
    const BlockResult& b = s.Blocks[i];
    if (i > 0) out += "\n\n";
    if (b.Type == "text") {
      // The content goes in as it stands, so its own Markdown takes effect; the title and note of
      // a text block are not rendered.
      out += b.Content;
      continue;
    }
    if (!b.Title.empty()) out += "## " + b.Title + "\n";
    if (!b.Note.empty()) out += "> " + b.Note + "\n";
    if (!b.Columns.empty()) {
      markdownLine(out, b.Columns);
      markdownLine(out, std::vector<std::string>(b.Columns.size(), "---"));
      for (const auto& row : b.Rows) {
        auto cells = rowCells(row, b.Columns.size());
        for (auto& cell : cells) cell = markdownCell(cell);
        markdownLine(out, cells);
      }
    }
    // A failed fetch leaves a note and no columns, and the note then stands in place of this
    // marker. A table with columns but no rows shows its header alone.
    if (b.Columns.empty() && b.Note.empty()) out += "_（空结果）_";
  }
  return std::string(text::TrimUnicodeSpace(out));
}

// Values pass through mailer::EscapeHTML while the tags are added raw. Pipes and line ends stay in
// the cells and nothing is trimmed.
std::string renderHTML(const Snapshot& s) {
  std::string out(kDivOpen);
  for (const BlockResult& b : s.Blocks) {
    if (b.Type == "text") {
      out += "<p>" + mailer::EscapeHTML(b.Content) + "</p>";
      continue;
    }
    if (!b.Title.empty()) out += "<h3>" + mailer::EscapeHTML(b.Title) + "</h3>";
    if (!b.Note.empty()) out += "<p><em>" + mailer::EscapeHTML(b.Note) + "</em></p>";
    // A block without columns or note ends after its heading, with no marker for the empty result
    // as in Markdown.
    if (b.Columns.empty()) continue;
    out += kTableOpen;
    out += "<thead><tr>";
    for (const auto& c : b.Columns) out += "<th>" + mailer::EscapeHTML(c) + "</th>";
    out += "</tr></thead><tbody>";
    for (const auto& row : b.Rows) {
      out += "<tr>";
      for (const auto& cell : rowCells(row, b.Columns.size())) out += "<td>" + mailer::EscapeHTML(cell) + "</td>";
      out += "</tr>";
    }
    out += "</tbody></table>";
  }
  out += "</div>";
  return out;
}

}  // namespace vantri::caldrin::report
