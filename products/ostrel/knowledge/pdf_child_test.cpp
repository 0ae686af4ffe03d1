#include "products/ostrel/knowledge/pdf_child.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/ierr/ierr.h"
#include "products/ostrel/knowledge/parse_gate.h"
#include "products/ostrel/knowledge/test_util.h"
#include "testing/poll.h"

namespace vantri::ostrel::knowledge {
namespace {

using testing::HundredPagePDF;
using testing::MakeInflatingPDF;
using testing::MakeManyPagePDF;
using testing::MakePDF;

// Services built by the tests of this program find the reader here.
[[maybe_unused]] const bool kReaderFound = [] { return ::setenv("OSTREL_PDF_READER", OSTREL_PDF_READER_PATH, 1) == 0; }();

ChildPDFOptions reader(std::chrono::milliseconds wall = std::chrono::seconds(60)) {
  return {.Reader = OSTREL_PDF_READER_PATH, .Wall = wall};
}

// The child gives what the reader in this process gives.
TEST(ChildPDF, ReadsLikeTheReaderInProcess) {
  const std::vector<std::string> files = {
      MakePDF({{{"Helvetica-Bold", 22, 72, 760, "Invoice rules"}, {"Helvetica", 11, 72, 720, "Due in 30 days."}}}),
      MakeManyPagePDF(3), "not a pdf at all, only text"};
  for (const auto& f : files) {
    auto want = PDFParser().ParseBytes(ctx::Background(), f);
    auto got = ChildPDFParser(reader()).ParseBytes(ctx::Background(), f);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(got->Format, want->Format);
    EXPECT_EQ(got->Blocks, want->Blocks);
  }
  auto many = ChildPDFParser(reader()).ParseBytes(ctx::Background(), MakeManyPagePDF(kMaxPDFPages + 1));
  ASSERT_FALSE(many);
  EXPECT_NE(ErrorText(many.error()).find(std::to_string(kMaxPDFPages)), std::string::npos);
}

// A child that crashes, exits badly, or outlasts its wall clock ends alone:
// the file's printable runs are what is left.
TEST(ChildPDF, AFailingChildGivesTheDegradedReading) {
  const std::string busy = MakeInflatingPDF(3, size_t{64} << 20);
  ASSERT_LT(busy.size(), 1u << 20);
  struct Case {
    const char* name;
    ChildPDFOptions opts;
    std::string file;
  } cases[] = {
      {"no program", {.Reader = "/nonexistent/reader"}, MakeManyPagePDF(2)},
      {"bad exit", {.Reader = "/bin/false"}, MakeManyPagePDF(2)},
      {"wall clock", reader(std::chrono::milliseconds(200)), busy},
  };
  for (const auto& tc : cases) {
    auto r = ChildPDFParser(tc.opts).ParseBytes(ctx::Background(), tc.file);
    ASSERT_TRUE(r) << tc.name;
    EXPECT_EQ(r->Format, "pdf-degraded") << tc.name;
    EXPECT_EQ(r->Blocks, TextLinesToBlocks(PrintableText(tc.file))) << tc.name;
  }
  ChildPDFOptions cpu = reader();
  cpu.CPUSeconds = 1;
  auto r = ChildPDFParser(cpu).ParseBytes(ctx::Background(), busy);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Format, "pdf-degraded");
}

// The CPU budget follows what reading the file can cost (its pages and
// the bytes of its streams), not its size: padding a small hostile file
// does not let it hold a parse slot for as long as a long document may.
TEST(ChildPDF, TheCPUBudgetFollowsTheWorkNotThePadding) {
  const auto dir = std::filesystem::temp_directory_path() / ("pdf-budget-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "reader.sh", seen = dir / "seen";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho \"$1\" >> '" << seen.string() << "'\nexit 1\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const ChildPDFOptions o{.Reader = script.string()};
  const std::string bomb = MakeInflatingPDF(3, size_t{64} << 20);
  ASSERT_LT(bomb.size(), 1u << 20);
  std::string big_stream =
      "%PDF-1.4\n2 0 obj\n<< /Type /Catalog /Pages 3 0 R >>\nendobj\n3 0 obj\n<< /Type /Pages /Kids [4 0 R] >>\n"
      "endobj\n4 0 obj\n<< /Type /Page /Parent 3 0 R /Contents 1 0 R >>\nendobj\n1 0 obj\n<< /Length 6291456 >>\nstream\n";
  for (size_t i = 0; i < (size_t{6} << 20); ++i) big_stream += static_cast<char>('a' + i * 7919 % 26);
  big_stream += "\nendstream\nendobj\ntrailer\n<< /Root 2 0 R >>\n%%EOF\n";
  std::string claims = "%PDF-1.4\n";
  for (int i = 0; i < 2000; ++i) claims += "%/Type /Page\n(/Type /Page \\) /Type /Page)\n";
  claims += "2 0 obj\n<< /Length 12000 >>\nstream\n";
  for (int i = 0; i < 1000; ++i) claims += "/Type /Page\n";
  claims += "endstream\nendobj\n%%EOF\n";
  struct Case {
    const char* name;
    std::string file;
    int min, max;
  } cases[] = {
      {"two pages", MakeManyPagePDF(2), 1, 2},
      {"a flate bomb", bomb, 1, 2},
      {"the bomb padded to the size bound",
       bomb + "%" + std::string(kMaxDocumentBytes - bomb.size() - 2, 'x') + "\n", 1, 2},
      {"six MiB of stream data", big_stream, 8, 8},
      {"page claims in comments, strings and stream data", claims, 1, 2},
      {"1500 pages", MakeManyPagePDF(1500), 17, 17},
      {"more work than the cap", MakeManyPagePDF(5000), o.CPUSeconds, o.CPUSeconds},
  };
  for (const auto& tc : cases) {
    ASSERT_LE(tc.file.size(), kMaxDocumentBytes) << tc.name;
    auto r = ChildPDFParser(o).ParseBytes(ctx::Background(), tc.file);
    ASSERT_TRUE(r) << tc.name;
  }
  std::ifstream in(seen);
  for (const auto& tc : cases) {
    int cpu = -1;
    in >> cpu;
    EXPECT_GE(cpu, tc.min) << tc.name;
    EXPECT_LE(cpu, tc.max) << tc.name;
  }
  std::filesystem::remove_all(dir);
}

// A PDF of the given objects, numbered from 1 (an empty one left out), then
// `tail`; the trailer's /Root is object `root`.
std::string PDFOf(const std::vector<std::string>& objects, const std::string& tail = "", int root = 1) {
  std::string out = "%PDF-1.5\n";
  for (size_t i = 0; i < objects.size(); ++i)
    if (!objects[i].empty()) out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  return out + tail + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root " + std::to_string(root) +
         " 0 R >>\nstartxref\n0\n%%EOF\n";
}
std::string StreamOf(const std::string& data, const std::string& keys = "") {
  return "<< /Length " + std::to_string(data.size()) + keys + " >>\nstream\n" + data + "\nendstream";
}
// The objects "<number> <body>" packed into one Flate object stream.
std::string ObjectStreamOf(const std::vector<std::pair<int, std::string>>& objects) {
  std::string head, body;
  for (const auto& [num, text] : objects) {
    head += std::to_string(num) + " " + std::to_string(body.size()) + " ";
    body += text + "\n";
  }
  const std::string plain = head + body;
  uLongf size = compressBound(plain.size());
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
               plain.size()) != Z_OK)
    return "";
  packed.resize(size);
  return StreamOf(packed, " /Type /ObjStm /N " + std::to_string(objects.size()) + " /First " +
                              std::to_string(head.size()) + " /Filter /FlateDecode");
}

// Objects (number, body) written at offsets a cross-reference table gives,
// after `head` (a whole file to update, or empty for a new one).
std::string WithXrefTable(const std::string& head, const std::vector<std::pair<int, std::string>>& objects, int root) {
  std::string out = head.empty() ? "%PDF-1.5\n" : head;
  const size_t prev = head.empty() ? 0 : std::stoul(head.substr(head.rfind("startxref") + 10));
  std::string table = "0 1\n0000000000 65535 f \n";
  for (const auto& [num, body] : objects) {
    const std::string off = std::to_string(out.size());
    table += std::to_string(num) + " 1\n" + std::string(10 - off.size(), '0') + off + " 00000 n \n";
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n" + table + "trailer\n<< /Size 20 /Root " + std::to_string(root) + " 0 R" +
         (head.empty() ? "" : " /Prev " + std::to_string(prev)) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}
// The same with a cross-reference stream (PNG "up" rows, Flate) instead of
// a table; `packed` lists the objects an object stream numbered 1 holds.
std::string WithXrefStream(const std::vector<std::pair<int, std::string>>& objects,
                           const std::vector<std::pair<int, std::string>>& packed, int root) {
  std::string out = "%PDF-1.5\n";
  std::map<int, std::array<uint64_t, 3>> rows{{0, {0, 0, 65535}}};
  auto write = [&](int num, const std::string& body) {
    rows[num] = {1, out.size(), 0};
    out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
  };
  write(1, ObjectStreamOf(packed));
  for (size_t i = 0; i < packed.size(); ++i) rows[packed[i].first] = {2, 1, i};
  for (const auto& [num, body] : objects) write(num, body);
  const int self = rows.rbegin()->first + 1;
  rows[self] = {1, out.size(), 0};
  std::string plain, prev(7, '\0');
  std::string index;
  for (const auto& [num, f] : rows) {
    std::string row;
    row += static_cast<char>(f[0]);
    for (int b = 3; b >= 0; --b) row += static_cast<char>(f[1] >> (8 * b) & 0xff);
    for (int b = 1; b >= 0; --b) row += static_cast<char>(f[2] >> (8 * b) & 0xff);
    plain += '\2';
    for (size_t i = 0; i < row.size(); ++i) plain += static_cast<char>(row[i] - prev[i]);
    prev = row;
    index += std::to_string(num) + " 1 ";
  }
  uLongf size = compressBound(plain.size());
  std::string packed_rows(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed_rows.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
               plain.size()) != Z_OK)
    return "";
  packed_rows.resize(size);
  const size_t xref = out.size();
  out += std::to_string(self) + " 0 obj\n" +
         StreamOf(packed_rows, " /Type /XRef /Size " + std::to_string(self + 1) + " /Root " + std::to_string(root) +
                                   " 0 R /W [1 4 2] /Index [" + index +
                                   "] /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >>") +
         "\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The CPU budget counts the stream bytes the page tree reaches (a page's
// contents, resources and annotations and what they refer to), never a
// stream no page reads, however large: 12 MiB of it buy nothing.
TEST(PDFBudget, CountsOnlyWhatThePageTreeReaches) {
  std::string pad;
  for (size_t i = 0; i < (size_t{12} << 20); ++i) pad += static_cast<char>('a' + i * 7919 % 26);
  const std::string padding = StreamOf(pad), content = StreamOf("BT /F1 12 Tf 72 720 Td (Hello) Tj ET");
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>", pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                    page = "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>";
  // A padded stream whose data holds what reads as a later page 3 reading
  // it: its direct /Length ends it before that.
  const std::string fake_page = "\nendstream\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>\nendobj\n";
  const std::string hundred = HundredPagePDF();
  ASSERT_FALSE(hundred.empty());
  const int hundred_budget = PDFBudget({}, hundred).first;
  const int unpadded = PDFBudget({}, PDFOf({catalog, pages, page, content})).first;
  EXPECT_EQ(unpadded, 2);
  EXPECT_EQ(hundred_budget, 3);  // 100 pages, their contents well below 1 MiB
  struct Case {
    const char* name;
    std::string file;
    int want;
  } cases[] = {
      {"libharu's hundred pages and an unreferenced stream",
       hundred + "999 0 obj\n" + padding + "\nendobj\n%%EOF\n", hundred_budget},
      {"an unreferenced stream", PDFOf({catalog, pages, page, content, padding}), unpadded},
      {"a stream only the catalog refers to",
       PDFOf({"<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R /Metadata 5 0 R >>", pages, page, content, padding}),
       unpadded},
      {"a stream under a key of the page the reader does not read",
       PDFOf({catalog, pages, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Thumb 5 0 R /PieceInfo << /X 5 0 R >> >>",
              content, padding}),
       unpadded},
      {"a stream under a key of the page tree node",
       PDFOf({catalog, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Junk [5 0 R] >>", page, content, padding}), unpadded},
      {"a fake object inside a stream's data", PDFOf({catalog, pages, page, content, StreamOf(pad + fake_page)}),
       unpadded},
      {"the page that read it replaced by a later update",
       PDFOf({catalog, pages, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>", content, padding},
             "3 0 obj\n" + page + "\nendobj\n"),
       unpadded},
      {"a page tree under the catalog's outlines",
       PDFOf({"<< /Type /Catalog /Pages 2 0 R /Outlines 6 0 R >>", pages, page, content, padding,
              "<< /Type /Pages /Kids [7 0 R] /Count 1 >>", "<< /Type /Page /Parent 6 0 R /Contents 5 0 R >>"}),
       unpadded},
      {"a page under the catalog's form fields",
       PDFOf({"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] >> >>", pages, page, content, padding,
              "<< /Type /Page /Contents 5 0 R >>"}),
       unpadded},
      {"a second catalog the trailer does not name",
       PDFOf({catalog, pages, page, content, padding, "<< /Type /Catalog /Pages 7 0 R >>",
              "<< /Type /Pages /Kids [8 0 R] >>", "<< /Type /Page /Contents 5 0 R >>"}),
       unpadded},
      {"a page tree packed in an object stream",
       PDFOf({ObjectStreamOf({{2, pages}, {3, page}, {6, catalog}}), "", "", content, padding}, "", 6), unpadded},
      {"a page tree that holds itself",
       PDFOf({catalog, "<< /Type /Pages /Kids [2 0 R 3 0 R 2 0 R] >>", page, content, padding}), unpadded},
      {"no page tree at all", PDFOf({padding}), 2},
      {"a page that is itself the padded stream",
       PDFOf({catalog, pages, StreamOf(pad, " /Type /Page /Parent 2 0 R /Contents 4 0 R"), content}), unpadded},
      // What the pages do read counts, wherever it is written.
      {"the page's contents", PDFOf({catalog, pages, "<< /Type /Page /Parent 2 0 R /Contents [4 0 R 5 0 R] >>", content,
                                     padding}),
       14},
      {"a form in the page's resources",
       PDFOf({catalog, pages, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources 6 0 R >>", content, padding,
              "<< /XObject << /Fm0 5 0 R >> >>"}),
       14},
      {"resources inherited from the page tree node",
       PDFOf({catalog, "<< /Type /Pages /Kids [3 0 R] /Resources << /XObject << /Fm0 5 0 R >> >> >>", page, content,
              padding}),
       14},
      {"an annotation's appearance",
       PDFOf({catalog, pages, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Annots [6 0 R] >>", content, padding,
              "<< /Type /Annot /P 3 0 R /AP << /N 5 0 R >> >>"}),
       14},
      {"the contents of a page packed in an object stream",
       PDFOf({ObjectStreamOf({{2, pages}, {3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>"}, {6, catalog}}),
              "", "", content, padding},
             "", 6),
       14},
      {"the stream read twice counts once",
       PDFOf({catalog, "<< /Type /Pages /Kids [3 0 R 6 0 R] >>", "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>",
              content, padding, "<< /Type /Page /Parent 2 0 R /Contents [5 0 R 5 0 R] >>"}),
       14},
  };
  for (const auto& tc : cases) {
    ASSERT_LE(tc.file.size(), kMaxDocumentBytes) << tc.name;
    EXPECT_EQ(PDFBudget({}, tc.file).first, tc.want) << tc.name;
  }
}

// Objects are read where the cross-reference sections put them, as the
// reader reads them: a stream whose length is another object's ends there,
// whatever its data holds that reads as "endstream" and objects after it.
TEST(PDFBudget, ReadsObjectsWhereTheCrossReferenceSectionsPutThem) {
  std::string pad;
  for (size_t i = 0; i < (size_t{6} << 20); ++i) pad += static_cast<char>('a' + i * 7919 % 26);
  // Inside the data: what reads as page 3 showing object 7, and object 7
  // holding the rest of the data.
  const std::string trick = pad + "\nendstream\nendobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /Contents 7 0 R >>\n"
                                  "endobj\n7 0 obj\n<< >>\nstream\n" + pad + pad;
  const std::string padding = "<< /Length 8 0 R >>\nstream\n" + trick + "\nendstream",
                    length = std::to_string(trick.size());
  const std::string content = StreamOf("BT /F1 12 Tf 72 720 Td (Hello) Tj ET");
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>", pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
  auto page = [](int contents) {
    return "<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(contents) + " 0 R >>";
  };
  const std::string small = WithXrefTable("", {{1, catalog}, {2, pages}, {3, page(4)}, {4, content}}, 1);
  const std::string large = WithXrefTable("", {{1, catalog}, {2, pages}, {3, page(5)}, {4, content}, {5, padding},
                                               {8, length}}, 1);
  struct Case {
    const char* name;
    std::string file;
    int want;
  } cases[] = {
      {"a table, the tricked stream unreferenced",
       WithXrefTable("", {{1, catalog}, {2, pages}, {3, page(4)}, {4, content}, {5, padding}, {8, length}}, 1), 2},
      {"a table, the tricked stream as the contents", large, 20},
      {"an update that no longer shows it", WithXrefTable(large, {{3, page(4)}}, 1), 2},
      {"an update that shows it", WithXrefTable(small, {{3, page(5)}, {5, padding}, {8, length}}, 1), 20},
      {"a stream, the tricked stream unreferenced",
       WithXrefStream({{4, content}, {5, padding}, {8, length}}, {{2, pages}, {3, page(4)}, {6, catalog}}, 6), 2},
      {"a stream, the tricked stream as the contents",
       WithXrefStream({{4, content}, {5, padding}, {8, length}}, {{2, pages}, {3, page(5)}, {6, catalog}}, 6), 20},
  };
  for (const auto& tc : cases) {
    ASSERT_LE(tc.file.size(), kMaxDocumentBytes) << tc.name;
    EXPECT_EQ(PDFBudget({}, tc.file).first, tc.want) << tc.name;
  }
}

// A file of `sections` cross-reference streams back by /Prev, each
// holding the next and all of them one shared tail of `tail` bytes, then
// `blank` blanks before the one "endstream"; the page tree, written before
// them, is found by the scan of the file.
std::string SharedTailSections(size_t sections, size_t tail, size_t blank = 0) {
  std::string out = "%PDF-1.5\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
                    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
                    "3 0 obj\n<< /Type /Page /Parent 2 0 R >>\nendobj\n";
  // Each section's head, its /Prev the next one's offset and its /Length
  // up to the one "endstream" after the tail.
  auto head = [](size_t num, size_t prev, size_t length) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%06zu 0 obj\n<< /Type /XRef /Size 4 /Root 1 0 R /W [1 8 8] /Prev %010zu "
                  "/Length %010zu >>\nstream\n", num, prev, length);
    return std::string(buf);
  };
  const size_t head_size = head(0, 0, 0).size(), first = out.size();
  const size_t end = first + sections * head_size + tail;
  for (size_t i = 0; i < sections; ++i) {
    const size_t at = first + i * head_size;
    // The last section's /Prev points at the first: a loop the reading
    // refuses, as it does any broken chain, once it gets there.
    out += head(10 + i, i + 1 < sections ? at + head_size : first, end - at - head_size);
  }
  // Rows of type 255, which name no object.
  out += std::string(tail, '\xff') + std::string(blank, ' ') + "\nendstream\nendobj\nstartxref\n" +
         std::to_string(first) + "\n%%EOF\n";
  return out;
}

// The scan's work is bounded in all, not only per reading: a chain of
// sections that each hold one shared tail is read until the scan's budget
// is spent, then the file costs no more than the base. Within the budget
// the same chain is read to its end and the page tree found.
TEST(PDFBudget, SectionsThatShareOneTailAreReadWithinOneBudget) {
  struct Case {
    const char* name;
    size_t sections;
    size_t pages;
  } cases[] = {
      {"four sections", 4, 1},
      {"two hundred sections", 200, 0},
  };
  for (const auto& tc : cases) {
    const std::string file = SharedTailSections(tc.sections, size_t{512} << 10);
    ASSERT_LE(file.size(), kMaxDocumentBytes) << tc.name;
    const PDFWork w = ScanPDFWork(file);
    EXPECT_EQ(w.Pages, tc.pages) << tc.name;
  }
}

// A file whose one cross-reference stream (Flate: a few bytes) places
// `entries` objects one `unit` apart inside one run of that unit: a token
// read from any of those places lasts to the run's end.
std::string EntriesIntoOneRun(size_t entries, const std::string& unit) {
  std::string out = "%PDF-1.5\n";
  const size_t run = out.size();
  for (size_t i = 0; i < entries; ++i) out += unit;
  out += "\n";
  std::string rows;
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = run + i * unit.size();
    rows += '\1';
    for (int b = 3; b >= 0; --b) rows += static_cast<char>(at >> (8 * b) & 0xff);
  }
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(rows.data()),
               rows.size()) != Z_OK)
    return "";
  packed.resize(size);
  const size_t xref = out.size();
  const std::string n = std::to_string(entries);
  out += std::to_string(entries + 1) + " 0 obj\n" +
         StreamOf(packed, " /Type /XRef /Size " + std::to_string(entries + 2) + " /Index [1 " + n +
                              "] /W [1 4 0] /Filter /FlateDecode /Root 1 0 R") +
         "\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// However the file sends the scan back over the same bytes (places of
// objects inside one long token, stream data followed by blanks that
// sections share), it goes over no more than its budget: four readings of
// the file and of 16 MiB unpacked.
TEST(PDFBudget, TheScanGoesOverNoMoreThanItsBudget) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"places inside one run of blanks", EntriesIntoOneRun(size_t{1} << 16, " ")},
      {"places inside one long word", EntriesIntoOneRun(size_t{1} << 16, "a")},
      {"places at open hex strings", EntriesIntoOneRun(size_t{1} << 15, "<0")},
      {"sections whose data ends before one run of blanks", SharedTailSections(256, 0, size_t{4} << 20)},
  };
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.file.empty()) << tc.name;
    ASSERT_LE(tc.file.size(), kMaxDocumentBytes) << tc.name;
    EXPECT_LE(ScanPDFWork(tc.file).Scanned, 4 * (tc.file.size() + (size_t{16} << 20))) << tc.name;
  }
}

TEST(ChildPDF, AnEndedRequestEndsTheChild) {
  const ctx::Context cut = ctx::Background().WithCancel();
  cut.Cancel();
  auto r = ChildPDFParser(reader()).ParseBytes(cut, MakeInflatingPDF(3, size_t{64} << 20));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled())) << ErrorText(r.error());
}

TEST(ChildPDF, AnswersThatAreNotWholeAreRefused) {
  const std::string whole = EncodeReaderAnswer(ParsedDocument{"pdf", {{"heading", 1, "T"}, {"paragraph", 0, "x"}}});
  auto back = DecodeReaderAnswer(whole);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Blocks.size(), 2u);
  for (size_t cut = 0; cut < whole.size(); ++cut) EXPECT_FALSE(DecodeReaderAnswer(whole.substr(0, cut))) << cut;
  EXPECT_FALSE(DecodeReaderAnswer(EncodeReaderAnswer(ParsedDocument{"docx", {}})));
  EXPECT_FALSE(DecodeReaderAnswer(EncodeReaderAnswer(ParsedDocument{"pdf", {{"script", 0, "x"}}})));
}

TEST(ParseGate, BoundsPerUserAndWaiting) {
  ParseGate gate(3, 2, 0);
  auto a1 = gate.Enter(ctx::Background(), "a");
  auto a2 = gate.Enter(ctx::Background(), "a");
  ASSERT_TRUE(a1 && a2);
  auto a3 = gate.Enter(ctx::Background(), "a");
  ASSERT_FALSE(a3);
  auto q = ierr::AsQuendel(a3.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code + " " + std::to_string(q->Status), "TOO_MANY_REQUESTS 429");
  auto c1 = gate.Enter(ctx::Background(), "c");
  ASSERT_TRUE(c1);
  // Every slot taken and nobody may wait: another user is refused at once.
  EXPECT_FALSE(gate.Enter(ctx::Background(), "b"));
  { auto done = std::move(*a1); }
  auto b = gate.Enter(ctx::Background(), "b");
  EXPECT_TRUE(b);
  // A waiter whose request ends leaves the line.
  ParseGate one(1, 1, 4);
  auto held = one.Enter(ctx::Background(), "a");
  ASSERT_TRUE(held);
  const ctx::Context late = ctx::Background().WithDeadline(ctx::Context::Clock::now() - std::chrono::seconds(1));
  auto waited = one.Enter(late, "b");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), ctx::ErrDeadlineExceeded()));
  EXPECT_EQ(one.Waiting(), 0u);
}

// Waiters on threads of their own; whatever the test finds, they give up
// and are joined at the end of the scope.
struct Waiters {
  const ctx::Context give_up = ctx::Background().WithCancel();
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<std::atomic<bool>>> in;
  // Enters in the background; the flag is set once a slot was taken.
  std::shared_ptr<std::atomic<bool>> enter(ParseGate& gate, std::string user) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    in.push_back(flag);
    threads.emplace_back([this, &gate, user, flag] {
      auto t = gate.Enter(give_up, user);
      if (!t) return;
      *flag = true;
      while (!give_up.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    return flag;
  }
  ~Waiters() {
    give_up.Cancel();
    for (auto& t : threads) t.join();
  }
};

// One user's parses never take every slot, and a freed slot goes to the
// waiting user who runs the fewest, not to the one waiting longest.
TEST(ParseGate, OneUserNeverHoldsEverySlotOthersWaitFor) {
  ParseGate two(2, 2, 4);
  auto a1 = two.Enter(ctx::Background(), "a");
  ASSERT_TRUE(a1);
  {
    Waiters w;
    auto a2 = w.enter(two, "a");
    ASSERT_TRUE(vantri::testing::Eventually([&] { return two.Waiting() == 1 || *a2; }));
    EXPECT_FALSE(*a2) << "a took the last slot";
    // Bounded, so that a gate that gave a the slot fails here, not hangs.
    auto b = two.Enter(ctx::Background().WithDeadline(ctx::Context::Clock::now() + std::chrono::seconds(10)), "b");
    EXPECT_TRUE(b) << "the free slot went to a";
    { auto done = std::move(*a1); }
    EXPECT_TRUE(vantri::testing::Eventually([&] { return a2->load(); }));
  }

  ParseGate four(4, 3, 8);
  std::vector<ParseGate::Ticket> held;
  for (const char* user : {"a", "a", "b", "c"}) {
    auto t = four.Enter(ctx::Background(), user);
    ASSERT_TRUE(t) << user;
    held.push_back(std::move(*t));
  }
  Waiters w;
  auto a3 = w.enter(four, "a");
  ASSERT_TRUE(vantri::testing::Eventually([&] { return four.Waiting() == 1; }));
  auto d1 = w.enter(four, "d");
  ASSERT_TRUE(vantri::testing::Eventually([&] { return four.Waiting() == 2; }));
  held.pop_back();  // c's slot: d runs nothing, a runs two
  ASSERT_TRUE(vantri::testing::Eventually([&] { return *a3 || *d1; }));
  EXPECT_TRUE(*d1);
  EXPECT_FALSE(*a3);
  held.pop_back();  // b's slot
  EXPECT_TRUE(vantri::testing::Eventually([&] { return a3->load(); }));
}

TEST(Docx, AWideRowDoesNotFillUpEveryOtherRow) {
  const std::string xml = testing::WideThenNarrowTableXML(4000);
  auto blocks = ParseDocxDocumentXML(xml);
  ASSERT_TRUE(blocks) << ErrorText(blocks.error());
  size_t text = 0;
  for (const auto& b : *blocks) text += b.Text.size();
  EXPECT_LE(text, xml.size() * kDocxTextPerXMLByte);
  // A table whose rows all have their cells is still filled up.
  EXPECT_EQ(DocxTableToMarkdown({{"a", "b", "c"}, {"1"}, {"2", "3"}}),
            "| a | b | c |\n| --- | --- | --- |\n| 1 |  |  |\n| 2 | 3 |  |");
}

}  // namespace
}  // namespace vantri::ostrel::knowledge
