#include "products/ostrel/knowledge/pdf_child.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ierr/ierr.h"
#include "products/ostrel/knowledge/parse_gate.h"
#include "products/ostrel/knowledge/test_util.h"

namespace vantri::ostrel::knowledge {
namespace {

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

// A small file gets a small share of the CPU budget, so a hostile small
// file cannot hold a parse slot for as long as a large one may.
TEST(ChildPDF, TheCPUBudgetFollowsTheFileSize) {
  const auto dir = std::filesystem::temp_directory_path() / ("pdf-budget-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto script = dir / "reader.sh", seen = dir / "seen";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho \"$1\" >> '" << seen.string() << "'\nexit 1\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const ChildPDFOptions o{.Reader = script.string()};
  for (size_t n : {size_t{620}, size_t{1100} << 10, kMaxDocumentBytes}) {
    auto r = ChildPDFParser(o).ParseBytes(ctx::Background(), std::string(n, 'x'));
    ASSERT_TRUE(r);
  }
  std::ifstream in(seen);
  int tiny = 0, small = 0, large = 0;
  in >> tiny >> small >> large;
  std::filesystem::remove_all(dir);
  EXPECT_LE(tiny, 2);
  EXPECT_LE(small, 3);
  EXPECT_EQ(large, o.CPUSeconds);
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
  ParseGate gate(2, 2, 0);
  auto a1 = gate.Enter(ctx::Background(), "a");
  auto a2 = gate.Enter(ctx::Background(), "a");
  ASSERT_TRUE(a1 && a2);
  auto a3 = gate.Enter(ctx::Background(), "a");
  ASSERT_FALSE(a3);
  auto q = ierr::AsQuendel(a3.error());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Code + " " + std::to_string(q->Status), "TOO_MANY_REQUESTS 429");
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
