// PDF reading: the layout of the pages' text items, or the degraded reading
// (the reader's plain text, else the printable runs of the file itself).
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "platform/text/text.h"
#include "products/ostrel/knowledge/parser.h"

namespace vantri::ostrel::knowledge {
namespace {

// The item pointer refers into the pages passed to PDFPagesToBlocks and is valid only during that
// call.
struct IndexedText {
  int page;
  const PDFTextItem* item;
};

// y is that of the first item put on the line and is not moved by later ones, so a slowly sloping
// row cannot stretch a line without end: after 700 and 698.5, an item at 697 starts a new line.
struct Line {
  int page;
  double y;
  std::vector<const PDFTextItem*> items;
};

// One bold item makes the whole line bold, and size is the largest on the line.
struct Rendered {
  std::string text;
  bool bold = false;
  double size = 0;
};

// Counts the bytes that are not UTF-8 continuation bytes, so "中" with its three bytes counts as 1
// and the heading length limits apply to characters.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

Rendered render(const Line& line) {
  Rendered r;
  if (line.items.empty()) return r;
  auto items = line.items;
  // Items reach a line ordered by Y first, so one at x 100 sitting 2 points higher comes before
  // one at x 50; sorting by X restores the reading order.
  std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->X < b->X; });
  std::string out;
  double prev_end = 0;
  for (const auto* it : items) {
    // A word may be split over several items, so a space goes in only where the gap exceeds 1
    // point.
    if (!out.empty() && it->X - prev_end > 1) out += ' ';
    out += it->Text;
    prev_end = it->X + it->Width;
    if (text::ToLower(it->FontName).find("bold") != std::string::npos) r.bold = true;
    r.size = std::max(r.size, it->FontSize);
  }
  r.text = std::string(text::TrimUnicodeSpace(out));
  return r;
}

// Rounds to the nearest half point, so nearly equal sizes are counted together: 11.2 becomes 11
// and 11.3 becomes 11.5.
double halfPoint(double size) { return std::trunc(size * 2 + 0.5) / 2; }

// UTF-16 text of the reader as UTF-8 (the reader's own conversion opens a
// converter for every text item); an unpaired surrogate becomes U+FFFD.
std::string utf8(const poppler::ustring& u) {
  std::string out;
  out.reserve(u.size());
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < u.size(); ++i) {
    uint32_t c = u[i];
    // A high and a low surrogate form one code point: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // 0x1F600. The bounds test comes before the look at the next unit, so a high surrogate at the
    // very end is treated as unpaired.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      put(0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(c);
    }
  }
  return out;
}

// Keeps poppler's complaints about broken files out of the program's log.
void quiet(const std::string&, void*) {}

// A small file can hold very many pages that share one content stream:
// no page walk goes past the page bound, and a walk stops as soon as the
// request has ended.
Error tooManyPages(int n) {
  return NewError("PDF 共 " + std::to_string(n) + " 页，超过上限 " + std::to_string(kMaxPDFPages) + " 页");
}

Result<std::string> readerText(const ctx::Context& c, const poppler::document& doc) {
  std::string out;
  const int n = doc.pages();
  if (n > kMaxPDFPages) return Fail(tooManyPages(n));
  // The size is tested between pages, so the last page read may overshoot the bound; the cut after
  // the loop removes the excess without splitting a character.
  for (int i = 0; i < n && out.size() < kMaxPDFTextBytes; ++i) {
    if (c.Done()) return Fail(c.Err());
    std::unique_ptr<poppler::page> page(doc.create_page(i));
    if (!page) continue;
    out += utf8(page->text());
    out += '\n';
  }
  if (out.size() > kMaxPDFTextBytes) out.resize(text::TruncateUtf8(out, kMaxPDFTextBytes).size());
  return out;
}

std::unique_ptr<poppler::document> open(std::string_view bytes) {
  // The reader takes the length as an int. Larger input counts as unreadable, as does a file that
  // stays locked without a password.
  if (bytes.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc || doc->is_locked()) return nullptr;
  return doc;
}

// No blocks on any failure of the reader; an error only for a refusal.
Result<std::vector<ParsedBlock>> plainTextBlocks(const ctx::Context& c, std::string_view bytes) {
  // A refusal travels as an error value through VT_TRY and reaches the caller, while an exception
  // from the reader turns into an empty list, which lets degraded go on to the printable runs.
  try {
    auto doc = open(bytes);
    if (!doc) return {};
    VT_TRY(auto text, readerText(c, *doc));
    return TextLinesToBlocks(text);
  } catch (...) {
    return {};
  }
}

Result<ParsedDocument> degraded(const ctx::Context& c, std::string_view bytes) {
  VT_TRY(auto blocks, plainTextBlocks(c, bytes));
  if (blocks.empty()) blocks = TextLinesToBlocks(PrintableText(bytes));
  return ParsedDocument{"pdf-degraded", std::move(blocks)};
}

}  // namespace

std::vector<ParsedBlock> PDFPagesToBlocks(const std::vector<std::vector<PDFTextItem>>& pages) {
  std::vector<IndexedText> items;
  for (size_t p = 0; p < pages.size(); ++p) {
    for (const auto& it : pages[p]) {
      // Blank items are left out before the sizes are counted, so they cannot sway the choice of
      // the body size.
      if (!text::TrimUnicodeSpace(it.Text).empty()) items.push_back({static_cast<int>(p), &it});
    }
  }
  if (items.empty()) return {};
  // Reading order: page, then top to bottom, which is falling Y, then left to right. The line
  // building below relies on it, since it compares an item only with the latest line.
  std::stable_sort(items.begin(), items.end(), [](const IndexedText& a, const IndexedText& b) {
    if (a.page != b.page) return a.page < b.page;
    if (a.item->Y != b.item->Y) return a.item->Y > b.item->Y;
    return a.item->X < b.item->X;
  });
  std::vector<Line> lines;
  for (const auto& it : items) {
    if (lines.empty() || lines.back().page != it.page || std::abs(lines.back().y - it.item->Y) > 2) {
      lines.push_back({it.page, it.item->Y, {}});
    }
    lines.back().items.push_back(it.item);
  }
  // Each item has one vote for its rounded size, whatever its length; the size with the most votes
  // is the body size.
  std::map<double, int> counts;
  for (const auto& it : items) ++counts[halfPoint(it.item->FontSize)];
  double body = 0;
  int best = -1;
  double largest = 0;
  bool any = false;
  for (const auto& [size, n] : counts) {  // ascending: ties go to the larger size
    if (n >= best) {
      best = n;
      body = size;
    }
    largest = any ? std::max(largest, size) : size;
    any = true;
  }
  // Keeps the ratio below from dividing by zero when the items carry no usable size.
  if (body <= 0) body = 1;
  largest = std::max(largest, body);

  std::vector<ParsedBlock> blocks;
  std::vector<std::string> para;
  auto close = [&] {
    if (para.empty()) return;
    blocks.push_back({"paragraph", 0, text::Join(para, "\n")});
    para.clear();
  };
  for (const auto& line : lines) {
    auto r = render(line);
    if (r.text.empty()) continue;
    int level = 0;
    const size_t chars = codePoints(r.text);
    // Without a clearly larger size somewhere in the document there are no headings at all, not
    // even bold ones. Lines over 200 characters are body text at any size.
    if (largest - body >= 0.8 && chars >= 1 && chars <= 200) {
      const double ratio = r.size / body;
      if (ratio >= 1.4) {
        level = 1;
      } else if (ratio >= 1.2) {
        level = 2;
      } else if (ratio >= 1.08) {
        level = 3;
      } else if (r.bold && ratio >= 0.95 && chars <= 80) {
        level = 3;
      }
    }
    if (level > 0) {
      // The paragraph collected so far has to be emitted before the heading to keep the document's
      // order.
      close();
      blocks.push_back({"heading", level, r.text});
    } else {
      para.push_back(r.text);
    }
  }
  // Text after the last heading is still waiting in para.
  close();
  return blocks;
}

Result<ParsedDocument> PDFParser::ParseBytes(const ctx::Context& c, std::string_view bytes) const {
  // The handler is global to the process; the static initializer installs it once, even when
  // several threads parse at the same time.
  static const bool silenced = [] {
    poppler::set_debug_error_function(quiet, nullptr);
    return true;
  }();
  (void)silenced;
  try {
    auto doc = open(bytes);
    if (!doc) return degraded(c, bytes);
    const int n = doc->pages();
    if (n > kMaxPDFPages) return Fail(tooManyPages(n));
    if (n < 1) return degraded(c, bytes);
    std::vector<std::vector<PDFTextItem>> pages;
    for (int i = 0; i < n; ++i) {
      if (c.Done()) return Fail(c.Err());
      // The inner try confines a failure to one page. Its items are added to pages only when
      // complete, so a page that fails halfway leaves nothing behind.
      try {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        // The reader measures y from the top of the page, while PDFTextItem grows upward: on a
        // page 800 high, a box at y 100 becomes 700.
        const double height = page->page_rect(poppler::media_box).height();
        std::vector<PDFTextItem> items;
        // Without the font option the boxes carry no font names or sizes, and the heading rules
        // would have nothing to go by.
        for (auto& box : page->text_list(poppler::page::text_list_include_font)) {
          auto rect = box.bbox();
          items.push_back({.FontName = box.get_font_name(),
                           .FontSize = box.get_font_size(),
                           .X = rect.x(),
                           .Y = height - rect.y(),
                           .Width = rect.width(),
                           .Text = utf8(box.text())});
        }
        pages.push_back(std::move(items));
      } catch (...) {
        // An unreadable page is skipped.
      }
    }
    auto blocks = PDFPagesToBlocks(pages);
    // Pages without usable text items, such as scanned images, end up here and get the degraded
    // reading.
    if (blocks.empty()) return degraded(c, bytes);
    return ParsedDocument{"pdf", std::move(blocks)};
  } catch (...) {
    return degraded(c, bytes);
  }
}

}  // namespace vantri::ostrel::knowledge
