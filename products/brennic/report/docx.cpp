// The Word document: three one-line XML parts in a Deflate ZIP.
#include <zip.h>

#include <memory>

#include "platform/text/text.h"
#include "products/brennic/report/service.h"

namespace vantri::brennic::report {

namespace {

// Renders a report as the bytes of a Word file. RenderDocxReport decodes the content blocks,
// appends the markup of each to one body string and passes the finished parts to zipParts, which
// packs them in memory. The builders return or append plain strings and share no state, and report
// text enters the markup only through xmlText. A block that cannot be decoded or has an unknown
// type ends the rendering with an error, so no partial document is returned.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Escapes text for XML, quotes included, so the result also fits in an attribute: `a<b` becomes
// `a&lt;b`. Malformed or forbidden input is replaced, never dropped and never an error.
std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    bool bad = n == 0;
    // A malformed byte is stepped over singly, which keeps the loop moving and lets decoding
    // resume at the next byte.
    if (bad) n = 1;
    // The characters XML 1.0 permits. Others, such as 0x01 or U+FFFE, may not appear even as a
    // numeric reference, and one of them would make the whole part unreadable.
    bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                   (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (bad || !allowed) {
      out += "\xEF\xBF\xBD";
    } else {
      switch (cp) {
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        // A literal carriage return would be turned into a line feed by an XML parser; the
        // reference survives.
        case '\r': out += "&#xD;"; break;
        default: out.append(s.substr(i, n));
      }
    }
    i += n;
  }
  return out;
}

// The style goes into the attribute unescaped, so callers pass only a heading number or nothing.
// Without the preserve attribute Word may drop spaces at the ends of the text.
std::string xmlParagraph(std::string_view text, std::string_view style) {
  std::string out = "<w:p>";
  if (!style.empty()) out += "<w:pPr><w:pStyle w:val=\"" + std::string(style) + "\"/></w:pPr>";
  return out + "<w:r><w:t xml:space=\"preserve\">" + xmlText(text) + "</w:t></w:r></w:p>";
}

// Leaves w:tbl open: the caller adds the grid, then the rows, then the closing tag, in the order
// the format requires.
std::string tableProps() {
  std::string out = "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>";
  // The sides stand in the schema's sequence. Size counts eighths of a point, so 4 draws a
  // half-point line.
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"})
    out += std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
  return out + "</w:tblBorders></w:tblPr>";
}

std::string grid(const std::vector<int>& widths) {
  std::string out = "<w:tblGrid>";
  for (int w : widths) out += "<w:gridCol w:w=\"" + std::to_string(w) + "\"/>";
  return out + "</w:tblGrid>";
}

// Writes a paragraph even for empty text, because a cell without one is invalid. Widths are
// twentieths of a point: 2400 is 120 points.
std::string xmlCell(std::string_view text, int width, bool bold) {
  return "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(width) + "\" w:type=\"dxa\"/></w:tcPr><w:p><w:r>" +
         (bold ? "<w:rPr><w:b/></w:rPr>" : "") + "<w:t xml:space=\"preserve\">" + xmlText(text) +
         "</w:t></w:r></w:p></w:tc>";
}

// A cell of a row without cells, so that every row holds one.
std::string emptyRow(int width) { return "<w:tr>" + xmlCell("", width, false) + "</w:tr>"; }

std::string xmlTable(const TableData& t) {
  // The grid follows the widest row: two headers over a row of three cells give three columns.
  // Shorter rows are not padded, and an empty table still gets one column.
  size_t cols = t.Headers.size();
  for (const auto& r : t.Rows) cols = std::max(cols, r.size());
  std::string out = tableProps() + grid(std::vector<int>(std::max<size_t>(cols, 1), 2400));
  bool any_row = false;
  if (!t.Headers.empty()) {
    out += "<w:tr>";
    for (const auto& h : t.Headers) out += xmlCell(h, 2400, true);
    out += "</w:tr>";
    any_row = true;
  }
  for (const auto& row : t.Rows) {
    if (row.empty()) {
      out += emptyRow(2400);
    } else {
      out += "<w:tr>";
      for (const auto& cell : row) out += xmlCell(cell, 2400, false);
      out += "</w:tr>";
    }
    any_row = true;
  }
  // With neither headers nor rows the table would have no row at all, so one blank row is written.
  if (!any_row) out += emptyRow(2400);
  return out + "</w:tbl>";
}

std::string xmlKVTable(const KVData& kv) {
  std::string out = tableProps() + grid({3200, 6400});
  for (const auto& p : kv.Pairs)
    out += "<w:tr>" + xmlCell(PairKey(p), 3200, true) + xmlCell(PairValue(p), 6400, false) + "</w:tr>";
  // No pairs: one blank row keeps both columns.
  if (kv.Pairs.empty()) out += "<w:tr>" + xmlCell("", 3200, true) + xmlCell("", 6400, false) + "</w:tr>";
  return out + "</w:tbl>";
}

// Decodes before appending, so a failing block leaves the body as it was.
Status appendBlockXML(std::string& body, const Block& b) {
  if (b.Type == "heading") {
    HeadingData d;
    VT_CHECK(decodeBlockData(b, d));
    // The heading number serves as the style ID; the report's title uses "1" as well.
    body += xmlParagraph(d.Text, std::to_string(HeadingLevel(d.Level)));
  } else if (b.Type == "paragraph") {
    ParagraphData d;
    VT_CHECK(decodeBlockData(b, d));
    body += xmlParagraph(d.Text, "");
  } else if (b.Type == "list") {
    ListData d;
    VT_CHECK(decodeBlockData(b, d));
    // The bullet is ordinary text in a paragraph of its own, so no numbering part is needed.
    for (const auto& i : d.Items) body += xmlParagraph("• " + i, "");
  } else if (b.Type == "kv") {
    KVData d;
    VT_CHECK(decodeBlockData(b, d));
    body += xmlKVTable(d);
  } else if (b.Type == "table") {
    TableData d;
    VT_CHECK(decodeBlockData(b, d));
    body += xmlTable(d);
  } else if (b.Type == "image") {
    ImageData d;
    VT_CHECK(decodeBlockData(b, d));
    // The package has no media part, so an image becomes this note, preceded by its caption when
    // there is one.
    std::string note = "（嵌入对象缩略图，Word 导出省略图片，详见 HTML 版）";
    body += xmlParagraph(d.Caption.empty() ? note : d.Caption + "：" + note, "");
  } else {
    return Fail(NewError("未知内容块类型 " + text::Quote(b.Type)));
  }
  return {};
}

struct ZipCloser {
  // Drops the archive without writing it; this is what the early error returns rely on.
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The parts must stay alive and unchanged until zip_close: the sources point at their bytes
// without copying, and the bytes are read only then.
Result<std::string> zipParts(const std::vector<std::pair<std::string, std::string>>& parts) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!buffer) return Fail(NewError(std::string("zip: ") + zip_error_strerror(&err)));
  // The archive takes over one reference and gives it up on closing. This second one keeps the
  // buffer readable afterwards; the unique_ptr below releases it.
  zip_source_keep(buffer);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(buffer, &zip_source_free);
  zip_t* raw = zip_open_from_source(buffer, ZIP_TRUNCATE, &err);
  if (!raw) return Fail(NewError(std::string("zip: ") + zip_error_strerror(&err)));
  std::unique_ptr<zip_t, ZipCloser> z(raw);
  for (const auto& [name, data] : parts) {
    zip_source_t* src = zip_source_buffer(z.get(), data.data(), data.size(), 0);
    if (!src) return Fail(NewError(std::string("zip: ") + zip_strerror(z.get())));
    zip_int64_t idx = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive owns the source only once the add has succeeded; until then it is freed here.
      zip_source_free(src);
      return Fail(NewError(std::string("zip: ") + zip_strerror(z.get())));
    }
    // Level 0 selects the default compression. The DOS date (1 << 5) | 1 is month 1, day 1, year
    // offset 0, so each entry is dated 1980-01-01 and the time of rendering leaves no trace.
    if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_dostime(z.get(), static_cast<zip_uint64_t>(idx), 0, (1 << 5) | 1, 0) < 0)
      return Fail(NewError(std::string("zip: ") + zip_strerror(z.get())));
  }
  if (zip_close(z.get()) < 0) return Fail(NewError(std::string("zip: ") + zip_strerror(z.get())));
  // A successful close has freed the archive already, so the deleter must not run on it. After a
  // failed close it still has to, hence the release comes after the check.
  z.release();
  if (zip_source_open(buffer) < 0) return Fail(NewError("zip: cannot read the archive"));
  zip_source_seek(buffer, 0, SEEK_END);
  zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  // If the size cannot be told it is -1: the string stays empty, nothing is read, and 0 against -1
  // ends in the short-read error below.
  std::string out(static_cast<size_t>(std::max<zip_int64_t>(size, 0)), '\0');
  zip_int64_t got = size > 0 ? zip_source_read(buffer, out.data(), static_cast<zip_uint64_t>(size)) : 0;
  zip_source_close(buffer);
  if (got != size) return Fail(NewError("zip: short read of the archive"));
  return out;
}

}  // namespace

Result<std::string> RenderDocxReport(const IntelligenceReport& r) {
  VT_TRY(auto blocks, decodeBlocks(r.Content));
  // Title and meta line come before the blocks, so a report without blocks still has content.
  std::string body = xmlParagraph(r.Title, "1") + xmlParagraph(MetaLine(r), "");
  for (const auto& b : blocks) VT_CHECK(appendBlockXML(body, b));
  std::string doc = std::string(kDecl) +
                    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                    body + "<w:sectPr/></w:body></w:document>";
  std::string types =
      std::string(kDecl) +
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  std::string rels = std::string(kDecl) +
                     "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                     "<Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                     "Target=\"word/document.xml\"/></Relationships>";
  // The document's name has to agree in three places: here, in the Override (with a leading slash)
  // and in the relationship's target (relative to the package root). Word finds the text through
  // them.
  return zipParts({{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", doc}});
}

}  // namespace vantri::brennic::report
