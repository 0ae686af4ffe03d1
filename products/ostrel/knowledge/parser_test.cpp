/*
 * Feeds small inputs built in memory to the text, PDF and DOCX parsers and compares the blocks,
 * plain text or errors that come back. Expected blocks are written with H, P and T, and both sides
 * of a comparison go through show, so a mismatch prints as readable text. The PDF layout rules are
 * checked on hand-made PDFTextItem lists first, then through ParseBytes on generated files. DOCX
 * input comes from DocumentXML and Para, packed by MakeZip where an archive is needed. No fixture
 * is shared, and the page, entry and XML size limits come from the constants in parser.h, so
 * changing one moves its test along.
 */
#include "products/ostrel/knowledge/parser.h"

#include <gtest/gtest.h>

#include "products/ostrel/knowledge/test_util.h"

namespace vantri::ostrel::knowledge {
namespace {

using testing::DocumentXML;
using testing::MakePDF;
using testing::MakeManyPagePDF;
using testing::MakeZip;
using testing::Para;

ParsedBlock H(int level, std::string t) { return {"heading", level, std::move(t)}; }
ParsedBlock P(std::string t) { return {"paragraph", 0, std::move(t)}; }
ParsedBlock T(std::string t) { return {"table", 0, std::move(t)}; }

// One "type/level:text" entry per block. Line breaks inside a text are kept, yet one paragraph
// "a\nb" still differs from two paragraphs "a" and "b", because each block starts with its own
// type prefix.
std::string show(const std::vector<ParsedBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) out += b.Type + "/" + std::to_string(b.Level) + ":" + b.Text + "\n";
  return out;
}

TEST(Registry, NineNamesFoundTrimmedAndInAnyCase) {
  auto reg = DefaultRegistry();
  for (const char* name : {"text", "txt", "plaintext", "markdown", "md", "html", "htm", "pdf", "docx"}) {
    EXPECT_NE(reg.Get(name), nullptr) << name;
  }
  EXPECT_NE(reg.GetBinary(" PDF "), nullptr);
  // The name is known, but its parser takes bytes, so the structured lookup must give null rather
  // than a parser of the wrong kind.
  EXPECT_EQ(reg.GetStructured(" PDF "), nullptr);
  EXPECT_NE(reg.GetStructured("Md"), nullptr);
  EXPECT_EQ(reg.Get("doc"), nullptr);
  EXPECT_TRUE(IsBinaryFormat(" PDF "));
  EXPECT_TRUE(IsBinaryFormat("docx"));
  EXPECT_FALSE(IsBinaryFormat("doc"));
}

TEST(TextParsers, StructuredBlocks) {
  auto reg = DefaultRegistry();
  struct Case {
    const char* name;
    const char* format;
    std::string input;
    std::vector<ParsedBlock> want;
  };
  // Points that are easy to break: seven hashes exceed the six levels and "#tag" has no space, so
  // both lines stay in one paragraph; a fence is removed only when it is closed; the opening tag
  // decides an HTML heading's level, so <h2>Sub</h3> is level 2; "&amp;lt;" decodes once to "&lt;"
  // and no further.
  const std::vector<Case> cases = {
      {"text lines", "text", " one \r\n\n two\n", {P("one"), P("two")}},
      {"closing hashes", "md", "### Title ###", {H(3, "Title")}},
      {"seven hashes and no space are text", "md", "####### seven\n#tag", {P("####### seven\n#tag")}},
      {"heading right after text", "md", "line one\n## Next\nbody", {P("line one"), H(2, "Next"), P("body")}},
      {"indented heading", "md", "   # Top", {H(1, "Top")}},
      {"fence splits a paragraph", "md", "before\n```\ncode\n```\nafter", {P("before"), P("after")}},
      {"open fence stays", "md", "a\n```\nb", {P("a\n```\nb")}},
      {"html heading closed by another level", "html", "<p>intro</p><h2>Sub</h3><p>x &amp; y</p>",
       {P("intro"), H(2, "Sub"), P("x & y")}},
      {"empty html heading", "html", "<h1>  </h1>text", {P("text")}},
      {"html entities one pass", "html", "&amp;lt; &copy; &#39;q&#39;", {P("&lt; &copy; 'q'")}},
      {"script and style dropped", "htm", "<style>p{}</style><SCRIPT>x()</SCRIPT>body", {P("body")}},
  };
  for (const auto& tc : cases) {
    auto* p = reg.GetStructured(tc.format);
    // p is dereferenced on the next line, so a missing parser has to end the test here.
    ASSERT_NE(p, nullptr) << tc.name;
    EXPECT_EQ(show(p->ParseStructured(tc.input).Blocks), show(tc.want)) << tc.name;
  }
}

TEST(TextParsers, PlainTextForms) {
  // Parse drops the fenced code but keeps the heading marks, unlike ParseStructured, which turns
  // them into a level.
  EXPECT_EQ(*MarkdownParser().Parse("# A\n```\ncode\n```\n"), "# A");
  EXPECT_EQ(*HTMLParser().Parse("<b>x</b>\n\n<i>y</i>"), "x y");
  // The text parser's plain form is the input untouched; only its structured form trims lines.
  EXPECT_EQ(*TextParser().Parse(" raw "), " raw ");
  ParsedDocument d{"text", {P(" a "), P("  "), H(1, "b")}};
  // The blank block vanishes entirely instead of leaving an empty line between "a" and "b".
  EXPECT_EQ(d.PlainText(), "a\nb");
  EXPECT_EQ(ParsedDocument{}.PlainText(), "");
}

TEST(PrintableText, KeepsRunsOfFourOrMore) {
  // The runs are "abc", "defg", "hij" and "klmn": the control byte, tab, newline and invalid byte
  // each end one, and the two of three characters are dropped. The literal is split because
  // "\x01defg" would take "def" into the hex escape.
  EXPECT_EQ(PrintableText("abc\x01" "defg\t" "hij\n" "\xff" "klmn"), "defg\nklmn\n");
  EXPECT_EQ(PrintableText("中文字符"), "中文字符\n");
}

TEST(PDFLayout, HeadingsByRelativeSize) {
  struct Case {
    const char* name;
    std::vector<std::vector<PDFTextItem>> pages;
    std::vector<ParsedBlock> want;
  };
  // Width is 6 points per byte, so "a" at x 50 ends at 56 and an item at x 100 is far enough away
  // to get a space.
  auto item = [](double size, double x, double y, std::string t, std::string font = "Helvetica") {
    return PDFTextItem{font, size, x, y, 6.0 * static_cast<double>(t.size()), std::move(t)};
  };
  // With body size 12, 20/12 = 1.67 gives level 1, 14.5/12 = 1.21 level 2 and 13/12 = 1.08 level
  // 3. A bold line at ratio 1 becomes level 3 only if some text in the document is at least 0.8
  // points larger than the body.
  const std::vector<Case> cases = {
      {"one size: one paragraph over pages",
       {{item(12, 50, 700, "first"), item(12, 50, 680, "second")}, {item(12, 50, 700, "third")}},
       {P("first\nsecond\nthird")}},
      {"sizes to levels",
       {{item(20, 50, 760, "Big"), item(14.5, 50, 740, "Mid"), item(13, 50, 720, "Small"), item(12, 50, 700, "a"),
         item(12, 50, 690, "b"), item(12, 50, 680, "c"), item(12, 50, 670, "d")}},
       {H(1, "Big"), H(2, "Mid"), H(3, "Small"), P("a\nb\nc\nd")}},
      {"bold at body size needs a larger text elsewhere",
       {{item(12, 50, 760, "Bold line", "Helvetica-Bold"), item(12, 50, 740, "x"), item(12, 50, 730, "y")}},
       {P("Bold line\nx\ny")}},
      {"bold at body size with a larger text",
       {{item(18, 50, 780, "Title"), item(12, 50, 760, "Bold line", "Arial,Bold"), item(12, 50, 740, "x"),
         item(12, 50, 730, "y")}},
       {H(1, "Title"), H(3, "Bold line"), P("x\ny")}},
      {"2 points apart is one line, 2.5 two",
       {{item(12, 50, 700, "a"), item(12, 100, 702, "b"), item(12, 50, 650, "c"), item(12, 50, 647.5, "d")}},
       {P("a b\nc\nd")}},
  };
  for (const auto& tc : cases) EXPECT_EQ(show(PDFPagesToBlocks(tc.pages)), show(tc.want)) << tc.name;
}

TEST(PDFParser, ReadsARealFileByLayout) {
  // Size 11 occurs four times and is the body size for both pages, so "Warranty" at 16/11 = 1.45
  // is level 1 just like the title at 24/11.
  auto pdf = MakePDF({{{"Helvetica-Bold", 24, 72, 760, "Refund policy"},
                       {"Helvetica", 11, 72, 720, "Refunds are paid within 14 days."},
                       {"Helvetica", 11, 72, 706, "Keep the receipt."},
                       {"Helvetica", 11, 72, 692, "Shipping is not refunded."}},
                      {{"Helvetica-Bold", 16, 72, 760, "Warranty"}, {"Helvetica", 11, 72, 720, "Two years."}}});
  ASSERT_FALSE(pdf.empty());
  auto doc = PDFParser().ParseBytes(ctx::Background(), pdf);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Format, "pdf");
  EXPECT_EQ(show(doc->Blocks), show({H(1, "Refund policy"),
                                     P("Refunds are paid within 14 days.\nKeep the receipt.\nShipping is not refunded."),
                                     H(1, "Warranty"), P("Two years.")}));
}

TEST(PDFParser, UnreadableFilesDegradeAndNeverFail) {
  // The two control bytes split the input into runs, the space before "readable" is trimmed when
  // lines become blocks, and "ok" is too short to be kept.
  auto doc = PDFParser().ParseBytes(ctx::Background(), "%PDF-1.4 garbage\x01\x02 readable words here\nok");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Format, "pdf-degraded");
  EXPECT_EQ(show(doc->Blocks), show({P("%PDF-1.4 garbage"), P("readable words here")}));
  auto empty = PDFParser().ParseBytes(ctx::Background(), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Format, "pdf-degraded");
  EXPECT_TRUE(empty->Blocks.empty());
  // A real file cut in half.
  auto pdf = MakePDF({{{"Helvetica", 11, 72, 720, "Half a file"}}});
  auto cut = PDFParser().ParseBytes(ctx::Background(), std::string_view(pdf).substr(0, pdf.size() / 2));
  ASSERT_TRUE(cut);
  // How much the reader can rebuild from half a file is up to the library, so both formats pass;
  // what counts is that no error comes back.
  EXPECT_TRUE(cut->Format == "pdf" || cut->Format == "pdf-degraded") << cut->Format;
}

// A small file of very many pages is refused, not read page by page.
TEST(PDFParser, TooManyPagesIsRefused) {
  auto few = PDFParser().ParseBytes(ctx::Background(), MakeManyPagePDF(3));
  ASSERT_TRUE(few) << ErrorText(few.error());
  EXPECT_EQ(few->Format, "pdf");
  // All pages use one text size, so nothing is a heading and the paragraph runs on across the page
  // breaks.
  EXPECT_EQ(show(few->Blocks), show({P("Same line\nSame line\nSame line")}));

  const std::string many = MakeManyPagePDF(kMaxPDFPages + 1);
  // The file stays under 1 MiB, so its page count and not its size is what gets it refused.
  EXPECT_LT(many.size(), 1u << 20);
  auto r = PDFParser().ParseBytes(ctx::Background(), many);
  ASSERT_FALSE(r) << r->Format << " " << r->Blocks.size();
  // The file has 10001 pages, a number that does not contain "10000", so a match shows that the
  // message names the limit itself.
  EXPECT_NE(ErrorText(r.error()).find(std::to_string(kMaxPDFPages)), std::string::npos) << ErrorText(r.error());
}

// A request that was cut or ran out of time stops the page walk.
TEST(PDFParser, AnEndedRequestStopsTheParse) {
  const ctx::Context cut = ctx::Background().WithCancel();
  cut.Cancel();
  // A deadline already in the past ends the context without any waiting in the test.
  const ctx::Context late = ctx::Background().WithDeadline(ctx::Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    ctx::Context c;
    Error want;
  };
  const Case cases[] = {{"cut", cut, ctx::ErrCanceled()}, {"timed out", late, ctx::ErrDeadlineExceeded()}};
  // Fifty pages are far below kMaxPDFPages, so only the ended context can make the parse fail.
  const std::string pdf = MakeManyPagePDF(50);
  for (const auto& tc : cases) {
    auto r = PDFParser().ParseBytes(tc.c, pdf);
    ASSERT_FALSE(r) << tc.name << ": " << r->Format;
    EXPECT_TRUE(Is(r.error(), tc.want)) << tc.name << ": " << ErrorText(r.error());
  }
}

TEST(Docx, HeadingLevels) {
  struct Case {
    const char* style;
    int outline;
    int want;
  };
  // An outline level counts from 0 and wins over the style: "Heading 2" with outline 5 gives 6.
  // Outline 6 would be level 7 and gives no heading; -1 stands for no outline level.
  const std::vector<Case> cases = {{"Heading 2", -1, 2}, {"heading2", -1, 2}, {" HEADING  6", -1, 6}, {"Heading7", -1, 0},
                                   {"Title", -1, 1},     {"Subtitle", -1, 2}, {"3", -1, 3},          {"Normal", 0, 1},
                                   {"Heading 2", 5, 6},  {"Normal", 6, 0},    {"", -1, 0}};
  for (const auto& tc : cases) EXPECT_EQ(DocxHeadingLevel(tc.style, tc.outline), tc.want) << tc.style << tc.outline;
}

TEST(Docx, DocumentXMLBlocks) {
  // Covers three table rules at once: a pipe in a cell is escaped, a line break becomes a space so
  // the row stays on one line, and the short second row is filled with an empty cell.
  const std::string table =
      "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a|b</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>x</w:t><w:br/>"
      "<w:t>y</w:t></w:r></w:p></w:tc></w:tr><w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  // Outline value 0 makes a level 1 heading without any style. The field instruction "PAGE" must
  // not show up in the text, while the run holding a single space must survive between the two
  // words.
  const std::string outline =
      "<w:p><w:pPr><w:outlineLvl w:val=\"0\"/></w:pPr><w:r><w:t>Outlined</w:t></w:r></w:p>"
      "<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>Word</w:t><w:t xml:space=\"preserve\"> </w:t><w:t>spacing</w:t>"
      "</w:r></w:p>";
  auto blocks =
      ParseDocxDocumentXML(DocumentXML(Para("Guide", "Heading1") + Para("Body &amp; more") + table + outline));
  ASSERT_TRUE(blocks);
  EXPECT_EQ(show(*blocks), show({H(1, "Guide"), P("Body & more"), T("| a\\|b | x y |\n| --- | --- |\n| 1 |  |"),
                                 H(1, "Outlined"), P("Word spacing")}));
  // Input that stops inside a tag is an error, unlike input that merely lacks its end tags.
  EXPECT_FALSE(ParseDocxDocumentXML("<w:document><w:body><w:p"));
  // End tags missing at the end of the input are supplied.
  auto open = ParseDocxDocumentXML("<w:document><w:body><w:p><w:r><w:t>cut");
  ASSERT_TRUE(open) << ErrorText(open.error());
  EXPECT_EQ(show(*open), show({P("cut")}));
}

TEST(Docx, ArchivesAndTheirErrors) {
  // The main part is found although its name is written in another case.
  auto docx = MakeZip({{"[Content_Types].xml", "<Types/>"}, {"Word/Document.XML", DocumentXML(Para("Hello"))}});
  ASSERT_FALSE(docx.empty());
  auto doc = DocxParser().ParseBytes(ctx::Background(), docx);
  ASSERT_TRUE(doc) << ErrorText(doc.error());
  EXPECT_EQ(doc->Format, "docx");
  EXPECT_EQ(show(doc->Blocks), show({P("Hello")}));

  struct Case {
    const char* name;
    std::string bytes;
    std::string prefix;
  };
  // Only the prefix is compared where library detail follows it. In "bad xml" the end tag </a>
  // meets an open <b>; that is a mismatch, not an end tag missing at the end of the input.
  const std::vector<Case> cases = {
      {"no zip", "\xD0\xCF\x11\xE0 legacy word", "docx 不是合法的 zip 包: "},
      {"no main part", MakeZip({{"word/styles.xml", "<x/>"}}), "docx 缺少 word/document.xml（可能为旧版 .doc 或非 Word 文件）"},
      {"bad xml", MakeZip({{"word/document.xml", "<a><b></a>"}}), "document.xml 解析失败: "},
  };
  for (const auto& tc : cases) {
    auto r = DocxParser().ParseBytes(ctx::Background(), tc.bytes);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error()->Error().starts_with(tc.prefix)) << tc.name << ": " << r.error()->Error();
  }
}

TEST(Docx, RefusesAMainPartThatUnpacksTooLarge) {
  // Highly compressible: a few hundred KiB packed, over the bound unpacked.
  std::string huge = DocumentXML(Para(std::string(kMaxDocxXMLBytes, 'a')));
  auto docx = MakeZip({{"word/document.xml", huge}});
  ASSERT_FALSE(docx.empty());
  ASSERT_LT(docx.size(), huge.size() / 100);
  auto r = DocxParser().ParseBytes(ctx::Background(), docx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Error().starts_with("读取 word/document.xml 失败: ")) << r.error()->Error();
}

TEST(Docx, RefusesTooManyEntries) {
  std::vector<std::pair<std::string, std::string>> members;
  // The loop includes its upper end and adds kMaxDocxEntries + 1 members. The valid main part
  // added afterwards leaves the entry count as the only reason to refuse.
  for (size_t i = 0; i <= kMaxDocxEntries; ++i) members.push_back({"f" + std::to_string(i), ""});
  members.push_back({"word/document.xml", DocumentXML(Para("x"))});
  auto r = DocxParser().ParseBytes(ctx::Background(), MakeZip(members));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error()->Error().starts_with("docx 不是合法的 zip 包: ")) << r.error()->Error();
}

}  // namespace
}  // namespace vantri::ostrel::knowledge
