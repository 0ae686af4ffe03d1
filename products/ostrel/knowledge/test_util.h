// Documents made for the tests: PDFs written by libharu, DOCX archives
// written by libzip, and an embedding whose vectors follow the words.
#pragma once

#include <hpdf.h>
#include <zip.h>
#include <zlib.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/llm/embedding.h"
#include "platform/text/text.h"

namespace vantri::ostrel::knowledge::testing {

struct PDFLine {
  std::string font;  // a standard font: "Helvetica", "Helvetica-Bold", ...
  double size;
  double x, y;  // from the bottom left, in points
  std::string text;
};

// One page per entry; empty on failure.
inline std::string MakePDF(const std::vector<std::vector<PDFLine>>& pages) {
  HPDF_Doc pdf = HPDF_New(nullptr, nullptr);
  if (!pdf) return "";
  for (const auto& lines : pages) {
    HPDF_Page page = HPDF_AddPage(pdf);
    HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
    for (const auto& l : lines) {
      HPDF_Page_BeginText(page);
      HPDF_Page_SetFontAndSize(page, HPDF_GetFont(pdf, l.font.c_str(), nullptr), static_cast<HPDF_REAL>(l.size));
      HPDF_Page_TextOut(page, static_cast<HPDF_REAL>(l.x), static_cast<HPDF_REAL>(l.y), l.text.c_str());
      HPDF_Page_EndText(page);
    }
  }
  std::string out;
  if (HPDF_SaveToStream(pdf) == HPDF_OK) {
    HPDF_ResetStream(pdf);
    for (;;) {
      HPDF_BYTE buf[4096];
      HPDF_UINT32 n = sizeof buf;
      HPDF_STATUS st = HPDF_ReadFromStream(pdf, buf, &n);
      out.append(reinterpret_cast<const char*>(buf), n);
      if (st == HPDF_STREAM_EOF || n == 0) break;
      if (st != HPDF_OK) {
        out.clear();
        break;
      }
    }
  }
  HPDF_Free(pdf);
  return out;
}

// 100 pages, each a heading and 40 lines of body text (the benchmarks'
// manual).
inline std::string HundredPagePDF() {
  std::vector<std::vector<PDFLine>> pages;
  for (int p = 0; p < 100; ++p) {
    std::vector<PDFLine> lines{{"Helvetica-Bold", 18, 72, 780, "Chapter " + std::to_string(p + 1)}};
    for (int l = 0; l < 40; ++l) {
      lines.push_back({"Helvetica", 10, 72, 750.0 - l * 16,
                       "Line " + std::to_string(l) + " of page " + std::to_string(p) +
                           ": refund and shipping terms apply to every invoice issued."});
    }
    pages.push_back(std::move(lines));
  }
  return MakePDF(pages);
}

// A PDF of `pages` pages that all show one line, written by hand: the pages
// share one content stream and their resources, so the file stays small.
inline std::string MakeManyPagePDF(int pages, const std::string& line = "Same line") {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  obj("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids +
      "] /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string content = "BT /F1 12 Tf 72 720 Td (" + line + ") Tj ET";
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  for (int i = 0; i < pages; ++i) obj("<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A PDF of `pages` pages that share one Flate-compressed content stream of
// `inflated` bytes of no-op operators ("q Q ") around one line: small on
// disk, long to interpret.
inline std::string MakeInflatingPDF(int pages, size_t inflated) {
  std::string packed;
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return "";
  const std::string head = "BT /F1 12 Tf 72 720 Td (Busy page) Tj ET\n";
  std::string chunk;
  for (int i = 0; i < 16384; ++i) chunk += "q Q ";
  auto feed = [&](const std::string& in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    char buf[1 << 15];
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      packed.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  };
  feed(head, Z_NO_FLUSH);
  for (size_t done = head.size(); done < inflated; done += chunk.size()) feed(chunk, Z_NO_FLUSH);
  feed("", Z_FINISH);
  deflateEnd(&z);

  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(5 + i) + " 0 R ";
  obj("<< /Type /Pages /Count " + std::to_string(pages) + " /Kids [" + kids +
      "] /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  obj("<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" + packed + "\nendstream");
  for (int i = 0; i < pages; ++i) obj("<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>");
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string n = std::to_string(off);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The DOCX main part of one row of `n` cells followed by `n` rows of one
// cell: tiny, and a table of n x n cells when every row is filled up.
inline std::string WideThenNarrowTableXML(size_t n) {
  std::string t = "<w:tbl><w:tr>";
  for (size_t i = 0; i < n; ++i) t += "<w:tc/>";
  t += "</w:tr>";
  for (size_t i = 0; i < n; ++i) t += "<w:tr><w:tc><w:p><w:r><w:t>r</w:t></w:r></w:p></w:tc></w:tr>";
  t += "</w:tbl>";
  return "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" + t +
         "</w:body></w:document>";
}

// A zip archive of the given members; empty on failure.
inline std::string MakeZip(const std::vector<std::pair<std::string, std::string>>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) return "";
  zip_source_keep(src);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!z) {
    zip_source_free(src);
    return "";
  }
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!s || zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE) < 0) {
      zip_source_free(s);
      zip_discard(z);
      zip_source_free(src);
      return "";
    }
  }
  if (zip_close(z) < 0) {
    zip_discard(z);
    zip_source_free(src);
    return "";
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
    out.resize(st.size);
    zip_int64_t n = zip_source_read(src, out.data(), st.size);
    if (n < 0) out.clear();
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

// word/document.xml around the given body XML.
inline std::string DocumentXML(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         body + "</w:body></w:document>";
}

inline std::string Para(const std::string& text, const std::string& style = "") {
  std::string ppr = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + ppr + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// Vectors over a few fixed words, so texts sharing words are near; other
// texts get a small constant component, never an empty vector.
class WordEmbedding final : public llm::EmbeddingService {
 public:
  explicit WordEmbedding(bool available = true) : available_(available) {}
  bool Available() const override {
    if (auto hook = std::exchange(before_available, nullptr)) hook();
    return available_;
  }
  Result<std::vector<llm::Vector>> Embed(const ctx::Context&, const std::vector<std::string>& texts) const override {
    if (fail) return Fail(NewError("embedding backend down"));
    ++calls;
    std::vector<llm::Vector> out;
    for (const auto& t : texts) {
      llm::Vector v(kWords.size() + 1, 0.0f);
      auto lower = text::ToLower(t);
      for (size_t i = 0; i < kWords.size(); ++i) {
        for (size_t p = lower.find(kWords[i]); p != std::string::npos; p = lower.find(kWords[i], p + 1)) v[i] += 1;
      }
      v.back() = 0.1f;
      out.push_back(std::move(v));
    }
    return out;
  }
  std::string Model() const override { return "words"; }

  bool fail = false;
  mutable int calls = 0;
  mutable std::function<void()> before_available;  // run once, at the next Available()

 private:
  inline static const std::vector<std::string> kWords = {"refund", "shipping", "invoice", "warranty", "password"};
  bool available_;
};

}  // namespace vantri::ostrel::knowledge::testing
