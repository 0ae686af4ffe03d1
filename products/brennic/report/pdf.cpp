// The A4 PDF: our own cell layout (wrapping cells, page breaks, table rows)
// over libharu's pages, fonts and text drawing.
#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/text/text.h"
#include "products/brennic/report/service.h"

namespace vantri::brennic::report {

namespace {

constexpr double kPt = 72.0 / 25.4;  // points per millimetre
// Body text runs down to kBreakAt = 297 - 15 = 282 mm and across kUsable = 210 - 30 = 180 mm. Page
// breaks and column widths below are reckoned in these millimetres; kPt comes in where a value
// goes to libharu.
constexpr double kPageW = 210, kPageH = 297, kMargin = 15, kBreakAt = kPageH - 15;
constexpr double kUsable = kPageW - 2 * kMargin;

// libharu calls this with the pointer given to HPDF_NewEx, here Layout's error_. The first failure
// is kept, since later ones may merely follow from it, and RenderPDFReport reads the string
// instead of checking each drawing call.
void onError(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user) {
  auto* first = static_cast<std::string*>(user);
  if (first->empty()) first->assign("PDF 写入失败: error=" + std::to_string(error_no) + " detail=" + std::to_string(detail_no));
}

// One document being laid out; positions in millimetres from the top left.
class Layout {
 public:
  Layout() : doc_(HPDF_NewEx(&onError, nullptr, nullptr, 0, &error_), &HPDF_Free) {}

  bool ok() const { return doc_ != nullptr; }
  HPDF_Doc doc() const { return doc_.get(); }
  const std::string& error() const { return error_; }

  // Must run before text is measured, because Width uses font_ without a null check. The font
  // reaches the page at the next SetSize or AddPage.
  void UseFont(HPDF_Font f, bool unicode) {
    font_ = f;
    unicode_ = unicode;
  }
  bool Unicode() const { return unicode_; }
  // The text as drawn: whole when the CJK font is in use, else its ASCII.
  std::string T(std::string_view s) const { return unicode_ ? std::string(s) : asciiOnly(s); }

  // A PDF page begins with a fresh graphics state, so line width and font are set again here,
  // while size_ and text_rgb_ carry over. The cursor returns to the top left margin, so a caller
  // must not rely on an x or y it read before.
  void AddPage() {
    page_ = HPDF_AddPage(doc_.get());
    HPDF_Page_SetWidth(page_, static_cast<HPDF_REAL>(kPageW * kPt));
    HPDF_Page_SetHeight(page_, static_cast<HPDF_REAL>(kPageH * kPt));
    HPDF_Page_SetLineWidth(page_, static_cast<HPDF_REAL>(0.2 * kPt));
    x_ = kMargin;
    y_ = kMargin;
    applyFont();
    ++pages_;
  }
  int Pages() const { return pages_; }
  void SetSize(double pt) {
    size_ = pt;
    applyFont();
  }
  void TextColor(int r, int g, int b) { text_rgb_ = {r, g, b}; }
  double Y() const { return y_; }
  void SetXY(double x, double y) {
    x_ = x;
    y_ = y;
  }
  void Ln(double h) {
    x_ = kMargin;
    y_ += h;
  }

  // The library measures in thousandths of the font size: 500 units at 10 pt are 5 pt, about 1.76
  // mm. size_ must already be the size the text will be drawn at, or the wrapping will not match.
  double Width(std::string_view s) const {
    if (s.empty()) return 0;
    std::string t(s);
    return HPDF_Font_TextWidth(font_, reinterpret_cast<const HPDF_BYTE*>(t.data()), static_cast<HPDF_UINT>(t.size()))
               .width *
           size_ / 1000.0 / kPt;
  }

  // The lines a text wraps into at `width` mm: at blanks where it can,
  // between characters where a word alone is too wide; line feeds kept.
  std::vector<std::string> SplitLines(std::string_view s, double width) const {
    std::vector<std::string> out;
    // A line's width is the sum of its characters' widths, kept as it grows
    // (characters without width would otherwise make it quadratic).
    for (const auto& para : text::Split(s, "\n")) {
      std::string line;
      double line_w = 0;
      size_t last_blank = std::string::npos;
      for (size_t i = 0; i < para.size();) {
        uint32_t cp = 0;
        size_t n = text::DecodeUtf8(para, i, cp);
        // An undecodable byte counts as one character, so that the loop still advances.
        if (n == 0) n = 1;
        std::string_view ch = std::string_view(para).substr(i, n);
        double ch_w = Width(ch);
        // The overflowing character is not consumed by a break between words or characters; the
        // loop meets it again with a shorter line. With room for five equal characters, "ab cdef"
        // overflows at "e", gives out "ab" and goes on from "cd". A character wider than the cell
        // is still put on an empty line, otherwise the loop would not end.
        if (!line.empty() && line_w + ch_w > width) {
          // A blank that overflows becomes the break itself and shows on neither line.
          if (cp == ' ') {
            out.push_back(line);
            line.clear();
            line_w = 0;
            last_blank = std::string::npos;
            i += n;
            continue;
          }
          if (last_blank != std::string::npos) {
            out.push_back(line.substr(0, last_blank));
            line = line.substr(last_blank + 1);
            line_w = Width(line);
          } else {
            out.push_back(line);
            line.clear();
            line_w = 0;
          }
          last_blank = std::string::npos;
          continue;
        }
        if (cp == ' ') last_blank = line.size();
        line.append(ch);
        line_w += ch_w;
        i += n;
      }
      // Outside the inner loop, so an empty paragraph still gives one empty line and keeps its
      // height in MultiCell.
      out.push_back(line);
    }
    if (out.empty()) out.emplace_back();
    return out;
  }

  void Rect(double x, double y, double w, double h, bool fill, bool border) {
    // PDF measures from the bottom left and a rectangle starts at its lower left corner: a 10 mm
    // box at y = 15 starts 297 - 15 - 10 = 272 mm up.
    auto X = static_cast<HPDF_REAL>(x * kPt), Y = static_cast<HPDF_REAL>((kPageH - y - h) * kPt);
    auto W = static_cast<HPDF_REAL>(w * kPt), H = static_cast<HPDF_REAL>(h * kPt);
    HPDF_Page_Rectangle(page_, X, Y, W, H);
    if (fill && border) {
      HPDF_Page_FillStroke(page_);
    } else if (fill) {
      HPDF_Page_Fill(page_);
    } else {
      HPDF_Page_Stroke(page_);
    }
  }
  void HLine(double x, double y, double w) {
    HPDF_Page_MoveTo(page_, static_cast<HPDF_REAL>(x * kPt), static_cast<HPDF_REAL>((kPageH - y) * kPt));
    HPDF_Page_LineTo(page_, static_cast<HPDF_REAL>((x + w) * kPt), static_cast<HPDF_REAL>((kPageH - y) * kPt));
    HPDF_Page_Stroke(page_);
  }
  void FillColor(int r, int g, int b) { HPDF_Page_SetRGBFill(page_, r / 255.f, g / 255.f, b / 255.f); }

  // One line of text in a box of height h whose top is at y.
  void Text(double x, double y, double h, std::string_view s) {
    if (s.empty()) return;
    // Puts the baseline 0.3 of the font size below the middle of the box, so the text looks
    // centred. At 10 pt, y = 15 and h = 6 that is 15 + 3 + 1.06 = 19.06 mm from the top.
    double baseline = y + h / 2 + 0.3 * size_ / kPt;
    // Shapes and glyphs share the page's one fill colour, so it is set before each text; otherwise
    // text would take the background colour last given to FillColor.
    HPDF_Page_SetRGBFill(page_, text_rgb_[0] / 255.f, text_rgb_[1] / 255.f, text_rgb_[2] / 255.f);
    HPDF_Page_BeginText(page_);
    std::string t(s);
    HPDF_Page_TextOut(page_, static_cast<HPDF_REAL>(x * kPt), static_cast<HPDF_REAL>((kPageH - baseline) * kPt),
                      t.c_str());
    HPDF_Page_EndText(page_);
  }

  // A wrapping cell of width w (0: to the right margin), no border, lines
  // moving to a new page past the break line; the cursor ends below it.
  void MultiCell(double w, double h, std::string_view s) {
    if (w <= 0) w = kPageW - kMargin - x_;
    // The 2 mm are the padding, 1 mm at either side. The page break is tested line by line, so a
    // long paragraph flows over several pages.
    for (const auto& line : SplitLines(s, w - 2)) {
      if (y_ + h > kBreakAt) AddPage();
      Text(x_ + 1, y_, h, line);
      y_ += h;
    }
    x_ = kMargin;
  }

  // A cell that does not wrap, with a bottom border; `next_line` moves the
  // cursor to the start of the next line, else to the cell's right.
  void Cell(double w, double h, std::string_view s, bool next_line) {
    // Tested only at the start of a line, so that a value cell stays on the page of its key; 0.001
    // absorbs rounding in x_.
    if (y_ + h > kBreakAt && x_ <= kMargin + 0.001) AddPage();
    Text(x_ + 1, y_, h, s);
    HLine(x_, y_ + h, w);
    if (next_line) {
      x_ = kMargin;
      y_ += h;
    } else {
      x_ += w;
    }
  }

 private:
  void applyFont() {
    // SetSize may run before there is a page; the size then waits in size_ for AddPage.
    if (page_ && font_) HPDF_Page_SetFontAndSize(page_, font_, static_cast<HPDF_REAL>(size_));
  }

  // Declared before doc_ because the library holds its address: it must exist before the document
  // is created and outlive HPDF_Free. For the same reason a Layout must not be moved.
  std::string error_;
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc_;
  HPDF_Page page_ = nullptr;
  HPDF_Font font_ = nullptr;
  bool unicode_ = false;
  double size_ = 10, x_ = kMargin, y_ = kMargin;
  std::array<int, 3> text_rgb_{0, 0, 0};
  int pages_ = 0;
};

constexpr double kRowLine = 5;

// One table row: every cell split at its column width, the row moved to a
// new page when it does not fit, and continued there, each cell cut at the
// same line, when it is taller than a page.
void drawRow(Layout& L, const std::vector<std::string>& cells, size_t n, bool header) {
  // n must not be 0. Three columns are 60 mm each, with 58 mm for text. Cells past n are left out
  // and missing ones are drawn empty.
  const double col = kUsable / static_cast<double>(n);
  // Set before SplitLines, whose measuring depends on the size.
  L.SetSize(9);
  std::vector<std::vector<std::string>> lines(n);
  size_t count = 1;
  for (size_t i = 0; i < n; ++i) {
    lines[i] = L.SplitLines(i < cells.size() ? L.T(cells[i]) : std::string(), col - 2);
    count = std::max(count, lines[i].size());
  }
  if (L.Y() + static_cast<double>(count) * kRowLine + 1.5 > kBreakAt) L.AddPage();
  L.SetSize(9);
  size_t done = 0;
  while (done < count) {
    const double top = L.Y();
    // A fresh page holds (282 - 15) / 5, so 53 whole lines, and a 60-line row is drawn as 53 and
    // 7. The 1e-9 keeps a quotient just under a whole number from losing a line. When nothing
    // fits, the retry on a new page has room.
    size_t fit = static_cast<size_t>(std::floor((kBreakAt - top) / kRowLine + 1e-9));
    if (fit == 0) {
      L.AddPage();
      L.SetSize(9);
      continue;
    }
    size_t chunk = std::min(fit, count - done);
    for (size_t i = 0; i < n; ++i) {
      // This cell's share of the chunk. Beside a 60-line cell, one of 20 lines has 20 and then 0;
      // the size test keeps the unsigned subtraction from wrapping around.
      size_t own = lines[i].size() > done ? std::min(chunk, lines[i].size() - done) : 0;
      double x = kMargin + col * static_cast<double>(i);
      // Set again for each cell, since Text leaves its own colour as the fill colour.
      L.FillColor(header ? 240 : 255, header ? 244 : 255, header ? 248 : 255);
      L.Rect(x, top, col, static_cast<double>(std::max<size_t>(own, done == 0 ? 1 : 0)) * kRowLine, header,
             own > 0 || done == 0);
      for (size_t k = 0; k < own; ++k) L.Text(x + 1, top + static_cast<double>(k) * kRowLine, kRowLine, lines[i][done + k]);
    }
    done += chunk;
    L.SetXY(kMargin, top + static_cast<double>(chunk) * kRowLine);
    if (done < count) {
      L.AddPage();
      L.SetSize(9);
    }
  }
  L.Ln(1);
}

void renderPDFTable(Layout& L, const TableData& t) {
  // The headers decide the column count; at least 1, as drawRow divides by it.
  const size_t n = std::max<size_t>(t.Headers.size(), 1);
  drawRow(L, t.Headers, n, true);
  for (const auto& row : t.Rows) drawRow(L, row, n, false);
  L.Ln(1);
}

void renderPDFKV(Layout& L, const KVData& kv) {
  L.SetSize(10);
  for (const auto& p : kv.Pairs) {
    L.Cell(0.32 * kUsable, 6, L.T(PairKey(p)), false);
    L.Cell(0.68 * kUsable, 6, L.T(PairValue(p)), true);
  }
  L.Ln(1);
}

Status renderPDFBlock(Layout& L, const Block& b) {
  // A block that does not decode, or whose type is unknown, fails the whole export instead of
  // being skipped.
  if (b.Type == "heading") {
    HeadingData d;
    VT_CHECK(decodeBlockData(b, d));
    int64_t level = HeadingLevel(d.Level);
    L.SetSize(level == 1 ? 16 : level == 2 ? 14 : 12);
    L.Ln(1);
    L.MultiCell(0, 7, L.T(d.Text));
    L.Ln(1);
  } else if (b.Type == "paragraph") {
    ParagraphData d;
    VT_CHECK(decodeBlockData(b, d));
    L.SetSize(10);
    L.MultiCell(0, 6, L.T(d.Text));
    L.Ln(1);
  } else if (b.Type == "list") {
    ListData d;
    VT_CHECK(decodeBlockData(b, d));
    L.SetSize(10);
    // Without the CJK font, T would drop the non-ASCII bullet and leave the items unmarked.
    const std::string bullet = L.Unicode() ? "•" : "-";
    for (const auto& i : d.Items) L.MultiCell(0, 6, L.T(bullet + " " + i));
    L.Ln(1);
  } else if (b.Type == "kv") {
    KVData d;
    VT_CHECK(decodeBlockData(b, d));
    renderPDFKV(L, d);
  } else if (b.Type == "table") {
    TableData d;
    VT_CHECK(decodeBlockData(b, d));
    renderPDFTable(L, d);
  } else if (b.Type == "image") {
    ImageData d;
    VT_CHECK(decodeBlockData(b, d));
    std::string note = "（嵌入对象缩略图，PDF 导出省略图片，详见 HTML 版）";
    L.SetSize(9);
    L.TextColor(130, 130, 130);
    L.MultiCell(0, 5, L.T(d.Caption.empty() ? note : d.Caption + "：" + note));
    // The colour persists in the Layout, so later blocks would stay grey without this.
    L.TextColor(0, 0, 0);
    L.Ln(1);
  } else {
    return Fail(NewError("未知内容块类型 " + text::Quote(b.Type)));
  }
  return {};
}

HPDF_Date pdfDate(Time t) {
  std::string s = text::FormatRFC3339Fixed(t, 0);  // YYYY-MM-DDThh:mm:ssZ
  HPDF_Date d{};
  // Fields are cut at fixed offsets, so the format must keep its two-digit parts and separators;
  // the offset fields stay zero from d{}.
  d.year = std::stoi(s.substr(0, 4));
  d.month = std::stoi(s.substr(5, 2));
  d.day = std::stoi(s.substr(8, 2));
  d.hour = std::stoi(s.substr(11, 2));
  d.minutes = std::stoi(s.substr(14, 2));
  d.seconds = std::stoi(s.substr(17, 2));
  d.ind = 'Z';
  return d;
}

// PDF text strings beyond ASCII: UTF-16BE with its byte-order mark.
std::string infoText(std::string_view s, bool unicode) {
  if (!unicode) return asciiOnly(s);
  bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) return std::string(s);
  std::string out = "\xFE\xFF";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    auto put = [&](uint32_t u) {
      out += static_cast<char>(u >> 8);
      out += static_cast<char>(u & 0xFF);
    };
    if (cp >= 0x10000) {
      // Code points past the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
      // which gives D83D and DE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n;
  }
  return out;
}

// One document info entry. A UTF-16BE text goes in as a hex string: the
// library's own text strings stop at the first zero byte, which every
// ASCII character has in that form.
void setInfo(HPDF_Doc doc, HPDF_InfoType type, const char* key, const std::string& value) {
  // The byte-order mark tells infoText's two forms apart. `key` is used for the hex form alone and
  // must name the same entry as `type`.
  if (!value.starts_with("\xFE\xFF")) {
    HPDF_SetInfoAttr(doc, type, value.c_str());
    return;
  }
  std::string bytes = value;
  HPDF_Binary b = HPDF_Binary_New(doc->mmgr, reinterpret_cast<HPDF_BYTE*>(bytes.data()), static_cast<HPDF_UINT>(bytes.size()));
  if (b && doc->info) HPDF_Dict_Add(doc->info, key, b);
}

}  // namespace

std::vector<std::string> PDFOptions::DefaultFontCandidates() {
  return {"C:\\Windows\\Fonts\\simhei.ttf", "C:\\Windows\\Fonts\\simkai.ttf", "C:\\Windows\\Fonts\\simfang.ttf",
          "C:\\Windows\\Fonts\\msyh.ttf", "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"};
}

std::string findCJKFont(const std::vector<std::string>& candidates) {
  for (const auto& p : candidates) {
    std::string path = p;
    std::replace(path.begin(), path.end(), '\\', '/');
    struct stat st {};
    // The first candidate that exists and is no directory wins, so the list's order is the
    // preference. An empty result makes RenderPDFReport use Helvetica.
    if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  }
  return "";
}

std::string asciiOnly(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0) {
      ++i;
      continue;
    }
    // Line feeds and other control characters pass, so SplitLines still finds its paragraphs.
    if (cp < 0x80) out += static_cast<char>(cp);
    i += n;
  }
  return out;
}

Result<std::string> RenderPDFReport(const IntelligenceReport& r, const PDFOptions& options) {
  // Decoded before the document is created, so bad content fails without layout work.
  VT_TRY(auto blocks, decodeBlocks(r.Content));
  Layout L;
  if (!L.ok()) return Fail(NewError("PDF 文档创建失败"));
  HPDF_SetCompressionMode(L.doc(), HPDF_COMP_ALL);
  bool cjk = false;
  HPDF_Font font = nullptr;
  if (std::string path = findCJKFont(options.FontCandidates); !path.empty()) {
    // The UTF-8 encoder must be registered before HPDF_GetFont can ask for it by name.
    HPDF_UseUTFEncodings(L.doc());
    HPDF_SetCurrentEncoder(L.doc(), "UTF-8");
    const char* name = HPDF_LoadTTFontFromFile(L.doc(), path.c_str(), HPDF_TRUE);
    if (name) font = HPDF_GetFont(L.doc(), name, "UTF-8");
    if (font) {
      cjk = true;
    } else {
      // A font that fails to load is no failure of the report. Both the library's error state and
      // our recorded text are cleared, or the check after the blocks would still reject the
      // document.
      HPDF_ResetError(L.doc());
      const_cast<std::string&>(L.error()).clear();
    }
  }
  if (!font) font = HPDF_GetFont(L.doc(), "Helvetica", nullptr);
  L.UseFont(font, cjk);
  HPDF_SetInfoAttr(L.doc(), HPDF_INFO_CREATOR, "vantri_action/varnholt-reports");
  setInfo(L.doc(), HPDF_INFO_TITLE, "Title", infoText(r.Title, cjk));
  setInfo(L.doc(), HPDF_INFO_AUTHOR, "Author", infoText(r.Author, cjk));
  HPDF_SetInfoDateAttr(L.doc(), HPDF_INFO_CREATION_DATE, pdfDate(r.UpdatedAt));
  L.AddPage();
  L.SetSize(18);
  L.MultiCell(0, 9, L.T(r.Title));
  L.SetSize(9);
  L.TextColor(100, 100, 100);
  L.MultiCell(0, 5, L.T(MetaLine(r)));
  L.TextColor(0, 0, 0);
  L.Ln(2);
  for (const auto& b : blocks) VT_CHECK(renderPDFBlock(L, b));
  if (!L.error().empty()) return Fail(NewError(L.error()));
  if (HPDF_SaveToStream(L.doc()) != HPDF_OK || !L.error().empty())
    return Fail(NewError(L.error().empty() ? "PDF 输出失败" : L.error()));
  HPDF_UINT32 size = HPDF_GetStreamSize(L.doc());
  std::string out(size, '\0');
  HPDF_UINT32 got = size;
  if (HPDF_ReadFromStream(L.doc(), reinterpret_cast<HPDF_BYTE*>(out.data()), &got) != HPDF_OK && got != size)
    return Fail(NewError("PDF 输出失败"));
  out.resize(got);
  return out;
}

}  // namespace vantri::brennic::report
