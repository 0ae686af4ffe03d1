/*
 * Renders small fixed reports to HTML, Word and PDF and checks the resulting bytes. HTML is
 * searched as plain text, while the Word package is unpacked with libzip and the PDF is read back
 * through poppler, so those checks run on what an independent reader sees. Both readers return
 * plain values that outlive the library handles. The same odd inputs, such as rows wider than
 * their headers or images without data, recur across formats because each format settles them in
 * its own way. The PDF tests choose their branch through the font candidates they pass in.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <filesystem>
#include <map>

#include "products/brennic/report/service.h"
#include "testing/must.h"

namespace vantri::brennic::report {
namespace {

using vantri::testing::Must;

// The timestamp is fixed, so two reports built here carry the same UpdatedAt; the HTML test relies
// on that when it formats the expected time from a second, empty report.
IntelligenceReport Report(std::string title, std::vector<Block> blocks) {
  return IntelligenceReport{.Title = std::move(title), .Status = "published", .ReportType = "incident",
                            .Content = BlocksJSON(blocks), .Author = "analyst", .UpdatedAt = Must(text::ParseRFC3339("2025-03-07T09:05:00Z"))};
}

// The data is literal JSON text, which lets a test write uneven shapes, such as a three-cell row
// under two headers.
Block Raw(const char* type, const char* data) { return Block{type, JSON(data)}; }

// Counts matches that do not overlap, since the search resumes after the whole needle. The needle
// must not be empty: p would then never advance and the loop would not end.
size_t Count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

TEST(HTMLExportTest, BlocksEscapingAndImageRules) {
  auto html = Must(RenderHTMLReport(Report("<b>A&B</b>", {
      Raw("heading", R"({"text":"h0","level":0})"),
      Raw("heading", R"({"text":"h2","level":2})"),
      Raw("table", R"({"headers":["A","B"],"rows":[["1","2","3"]]})"),
      Raw("table", R"({"headers":[],"rows":[["1","2","3"]]})"),
      Raw("kv", R"({"pairs":[["only"]]})"),
      Raw("list", R"({"items":["x<y"]})"),
      Raw("image", R"({"base64":"iVBORw0KGgo=","caption":"图1"})"),
      Raw("image", R"({"base64":"data:image/bmp;base64,Qk0="})"),
      Raw("image", R"({"base64":"","caption":"c"})"),
  })));
  EXPECT_NE(html.find("<title>&lt;b&gt;A&amp;B&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>&lt;b&gt;A&amp;B&lt;/b&gt;</h1>"), std::string::npos);
  // Level 0 is outside the heading range and is drawn as h1, while level 2 below keeps its own
  // tag.
  EXPECT_NE(html.find("<h1>h0</h1>"), std::string::npos);
  EXPECT_NE(html.find("<h2>h2</h2>"), std::string::npos);
  // The header count sets the width here: the row 1, 2, 3 under A and B loses its third cell.
  EXPECT_NE(html.find("<tbody><tr><td>1</td><td>2</td></tr></tbody>"), std::string::npos);
  // With no headers nothing limits the row, so all three cells stay, and tbody follows the table
  // tag directly with no head in between.
  EXPECT_NE(html.find("<table><tbody><tr><td>1</td><td>2</td><td>3</td></tr>"), std::string::npos);
  // A pair holding only a key still gets an empty value cell, so the row keeps two columns.
  EXPECT_NE(html.find("<table class=\"kv\"><tr><td class=\"k\">only</td><td></td></tr></table>"), std::string::npos);
  EXPECT_NE(html.find("<li>x&lt;y</li>"), std::string::npos);
  // Base64 without a data prefix is wrapped as an image/png data URL. The caption serves twice, as
  // alt text and as the paragraph below.
  EXPECT_NE(html.find("<img class=\"snapshot-img\" src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"图1\" "
                      "style=\"max-width:100%;border:1px solid #ddd;margin:8px 0;\"/><p class=\"img-caption\">图1</p>"),
            std::string::npos);
  // A bmp data URL does not fail the render; a notice takes the place of the image.
  EXPECT_NE(html.find("<p>（图片数据非法，已忽略）</p>\n"), std::string::npos);
  // An empty image gets a different notice from a rejected one, and its caption is kept.
  EXPECT_NE(html.find("<p>（嵌入对象缩略图缺失）</p><p class=\"img-caption\">c</p>"), std::string::npos);
  EXPECT_NE(html.find("状态：published　类型：事件报告　作者：analyst　更新时间：" + DateMinute(Report("", {}).UpdatedAt)),
            std::string::npos);

  // Unlike a bad image, an unresolved embedded object fails the whole render. The block's raw JSON
  // is quoted in the message, which is why the braces appear after object_id.
  auto bad = RenderHTMLReport(Report("t", {Raw("embedded_object", R"({"object_id":1})")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(ErrorText(bad.error()), "嵌入对象块须经服务层解析后才能渲染（object_id={\"object_id\":1}）");
  EXPECT_FALSE(RenderHTMLReport(Report("t", {Raw("video", "{}")})));
}

// Reads the archive into a map from entry name to uncompressed content. The entries are copied
// out, so the result does not depend on the input bytes or the zip handle.
std::map<std::string, std::string> Unzip(const std::string& bytes) {
  zip_error_t err;
  // The 0 tells libzip not to free the buffer. It only borrows the bytes, which must therefore
  // stay alive until zip_close.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_TRUE(z);
  std::map<std::string, std::string> out;
  // EXPECT records the failure but does not leave the function, so the null handle needs its own
  // return.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // The stat size is the uncompressed length, so one read of that many bytes takes the whole
    // entry.
    std::string data(st.size, '\0');
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(z);
  return out;
}

TEST(DocxExportTest, PartsParagraphsAndTables) {
  auto empty = Unzip(Must(RenderDocxReport(Report("标题", {}))));
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_TRUE(empty.contains("[Content_Types].xml") && empty.contains("_rels/.rels"));
  const std::string& body0 = empty["word/document.xml"];
  // A report without blocks still has two paragraphs, one of them the title in style 1.
  EXPECT_EQ(Count(body0, "<w:p>"), 2u);
  EXPECT_NE(body0.find("<w:pPr><w:pStyle w:val=\"1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">标题</w:t>"),
            std::string::npos);
  // No part may hold a raw line break, which is why a break inside text has to appear as a
  // character reference further down.
  for (const auto& [name, part] : empty) EXPECT_EQ(part.find('\n'), std::string::npos) << name;

  // The index refers into a temporary map; auto copies the string out before that map is destroyed
  // at the end of the statement.
  auto doc = Unzip(Must(RenderDocxReport(Report("t", {
      Raw("heading", R"({"text":"h","level":9})"),
      Raw("heading", R"({"text":"h3","level":3})"),
      Raw("table", R"({"headers":["A","B"],"rows":[["1","2","3"]]})"),
      Raw("table", R"({"headers":[],"rows":[]})"),
      Raw("kv", R"({"pairs":[["k","v"]]})"),
      Raw("paragraph", "{\"text\":\"a<b&c\\nd\"}"),
      Raw("list", R"({"items":["i1"]})"),
      Raw("image", R"({"base64":"","caption":"图1"})"),
  }))))["word/document.xml"];
  // Level 9 falls back to style 1, while level 3 below is kept.
  EXPECT_NE(doc.find("<w:pStyle w:val=\"1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">h<"), std::string::npos);
  EXPECT_NE(doc.find("<w:pStyle w:val=\"3\"/>"), std::string::npos);
  // The widest row sets the grid: two headers and a three-cell row give three columns. Here the
  // third cell survives, unlike in the HTML table with the same data.
  EXPECT_NE(doc.find("<w:tblGrid><w:gridCol w:w=\"2400\"/><w:gridCol w:w=\"2400\"/><w:gridCol w:w=\"2400\"/></w:tblGrid>"),
            std::string::npos);
  EXPECT_EQ(Count(doc, "<w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">A</w:t>"), 1u);
  EXPECT_NE(doc.find("<w:t xml:space=\"preserve\">3</w:t>"), std::string::npos);
  // The table without rows still holds one row of one empty cell.
  EXPECT_NE(doc.find("<w:tblGrid><w:gridCol w:w=\"2400\"/></w:tblGrid><w:tr><w:tc>"), std::string::npos);
  EXPECT_NE(doc.find("<w:tblGrid><w:gridCol w:w=\"3200\"/><w:gridCol w:w=\"6400\"/></w:tblGrid>"), std::string::npos);
  // The JSON escape becomes a real line break when parsed, and is written as a character reference
  // next to the escaped markup characters.
  EXPECT_NE(doc.find("a&lt;b&amp;c&#xA;d"), std::string::npos);
  EXPECT_NE(doc.find(">• i1<"), std::string::npos);
  // Word output leaves the picture out, so the caption is joined to a notice that points to the
  // HTML edition.
  EXPECT_NE(doc.find(">图1：（嵌入对象缩略图，Word 导出省略图片，详见 HTML 版）<"), std::string::npos);
  EXPECT_NE(doc.find("<w:sectPr/></w:body></w:document>"), std::string::npos);
  EXPECT_FALSE(RenderDocxReport(Report("t", {Raw("video", "{}")})));
}

// The width and height are overwritten for each page read, so they hold the size of the last page,
// in points.
struct PDFText {
  std::vector<std::string> pages;
  std::string creator, title, author;
  double width = 0, height = 0;
};

PDFText ReadPDF(const std::string& bytes) {
  PDFText out;
  // poppler takes over the contents of the vector it is given, so it gets its own mutable copy
  // rather than the const input.
  std::vector<char> data(bytes.begin(), bytes.end());
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
  EXPECT_TRUE(doc);
  if (!doc) return out;
  // to_utf8 returns a byte vector with no promised terminating zero, so strings are built from its
  // iterators and not from data().
  auto creator = doc->get_creator().to_utf8();
  out.creator.assign(creator.begin(), creator.end());
  auto title = doc->get_title().to_utf8(), author = doc->get_author().to_utf8();
  out.title.assign(title.begin(), title.end());
  out.author.assign(author.begin(), author.end());
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> p(doc->create_page(i));
    auto t = p->text().to_utf8();
    out.pages.emplace_back(t.begin(), t.end());
    out.width = p->page_rect().width();
    out.height = p->page_rect().height();
  }
  return out;
}

TEST(PDFExportTest, AsciiBranchWithoutAFont) {
  // A path that exists is not enough: the directory /tmp is passed over just like the file that is
  // not there.
  EXPECT_EQ(findCJKFont({"/nonexistent/a.ttf", "/tmp"}), "");
  // The two Chinese characters and the stray byte are dropped but the spaces stay, hence the
  // leading blank in the result.
  EXPECT_EQ(asciiOnly("情报 Brief\xff 2"), " Brief 2");
  auto pdf = ReadPDF(Must(RenderPDFReport(
      Report("情报 Weekly", {Raw("list", R"({"items":["第一 item"]})"), Raw("image", R"({"base64":"","caption":"图1"})")}),
      {.FontCandidates = {}})));
  ASSERT_EQ(pdf.pages.size(), 1u);
  EXPECT_EQ(pdf.creator, "vantri_action/varnholt-reports");
  // 595.3 by 841.9 points is A4, 210 by 297 mm; the tolerance absorbs rounding.
  EXPECT_NEAR(pdf.width, 595.3, 0.5);
  EXPECT_NEAR(pdf.height, 841.9, 0.5);
  EXPECT_NE(pdf.pages[0].find("Weekly"), std::string::npos);
  // The item loses its Chinese part and the bullet is an ASCII dash, so "第一 item" reads back as "-
  // item".
  EXPECT_NE(pdf.pages[0].find("- item"), std::string::npos);
  EXPECT_NE(pdf.pages[0].find("published"), std::string::npos);
  EXPECT_EQ(pdf.pages[0].find("情报"), std::string::npos);
  // The 1 is what remains of the caption 图1, and the words after it are the ASCII remains of the
  // notice for the omitted image.
  EXPECT_NE(pdf.pages[0].find("1PDF HTML"), std::string::npos) << pdf.pages[0];
}

const std::string kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

TEST(PDFExportTest, CJKBranchDrawsChineseAndBullets) {
  // This branch needs a real font with Chinese glyphs, so the test is skipped, not failed, on
  // machines without it.
  if (!std::filesystem::exists(kDroid)) GTEST_SKIP() << "font not installed: " << kDroid;
  // Candidates that do not exist are passed over until one does.
  EXPECT_EQ(findCJKFont({"C:\\nope\\simhei.ttf", kDroid}), kDroid);
  auto pdf = ReadPDF(Must(RenderPDFReport(
      Report("情报周报", {Raw("list", R"({"items":["第一项"]})"), Raw("kv", R"({"pairs":[["目标","华辰"]]})")}),
      {.FontCandidates = {"/nonexistent.ttf", kDroid}})));
  ASSERT_EQ(pdf.pages.size(), 1u);
  EXPECT_NE(pdf.pages[0].find("情报周报"), std::string::npos) << pdf.pages[0];
  EXPECT_NE(pdf.pages[0].find("• 第一项"), std::string::npos) << pdf.pages[0];
  EXPECT_NE(pdf.pages[0].find("类型：事件报告"), std::string::npos) << pdf.pages[0];
  EXPECT_NE(pdf.pages[0].find("华辰"), std::string::npos);
}

TEST(PDFExportTest, CJKBranchDocumentInfoKeepsMixedText) {
  if (!std::filesystem::exists(kDroid)) GTEST_SKIP() << "font not installed: " << kDroid;
  // The titles cover pure Chinese, digits first, Latin first and an emoji. The emoji lies outside
  // the basic plane, so a UTF-16 string needs a surrogate pair to hold it.
  for (const std::string title : {"情报周报", "2025年第3周 情报", "Brief 简报", "a😀b"}) {
    auto r = Report(title, {});
    r.Author = "分析员 Li";
    auto pdf = ReadPDF(Must(RenderPDFReport(r, {.FontCandidates = {kDroid}})));
    EXPECT_EQ(pdf.title, title);
    EXPECT_EQ(pdf.author, "分析员 Li");
  }
}

// Passing no font candidates keeps the layout, and so the page breaks, independent of the fonts
// installed on the machine.
TEST(PDFExportTest, RowsMoveWholeAndARowTallerThanAPageContinues) {
  // 38 one-line rows (6 mm each) fill the first page to 268 mm; the next
  // row of four lines does not fit and starts the second page whole.
  Json rows = Json::array();
  for (int i = 0; i < 38; ++i) rows.push_back({"r" + std::to_string(i)});
  rows.push_back({"first\nsecond\nthird\nfourth"});
  Json tall = Json::array();
  std::string cell;
  // The closing # makes each label unique: a search for L1# cannot be satisfied by L10# to L19#.
  for (int i = 0; i < 80; ++i) cell += "L" + std::to_string(i) + "#\n";
  // Without the trailing break removed, the cell would end in an empty 81st line.
  cell.pop_back();
  tall.push_back({cell, "x"});
  auto pdf = ReadPDF(Must(RenderPDFReport(
      Report("t", {Block{"table", ToJSON(Json{{"headers", {"c"}}, {"rows", rows}})},
                   Block{"table", ToJSON(Json{{"headers", {"a", "b"}}, {"rows", tall}})}}),
      {.FontCandidates = {}})));
  ASSERT_GE(pdf.pages.size(), 3u);
  EXPECT_NE(pdf.pages[0].find("r37"), std::string::npos) << pdf.pages[0];
  // Absence from the first page, together with the first and last line both on the second, shows
  // that the row moved as a unit.
  EXPECT_EQ(pdf.pages[0].find("first"), std::string::npos);
  EXPECT_NE(pdf.pages[1].find("first"), std::string::npos);
  EXPECT_NE(pdf.pages[1].find("fourth"), std::string::npos);
  // Every line of the tall cell is drawn, across the page break.
  std::string all;
  for (const auto& p : pdf.pages) all += p;
  for (int i = 0; i < 80; ++i) EXPECT_NE(all.find("L" + std::to_string(i) + "#"), std::string::npos) << i;
  // The last line of the tall cell must be on the last page, so no extra page may follow it.
  EXPECT_NE(pdf.pages.back().find("L79#"), std::string::npos);
}

}  // namespace
}  // namespace vantri::brennic::report
