// PDF reading in a child process: the reader library runs in a program of
// its own under CPU-time, memory and wall-clock limits, so a hostile or
// broken file ends only that child. What the child cannot deliver gives the
// degraded reading of the file's printable runs.
//
//   auto pdf = std::make_shared<ChildPDFParser>(ChildPDFOptions{.Reader = DefaultPDFReaderPath()});
//   VT_TRY(auto doc, pdf->ParseBytes(c, bytes));
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "products/ostrel/knowledge/parser.h"

namespace vantri::ostrel::knowledge {

struct ChildPDFOptions {
  std::string Reader{};  // the reader program; empty: DefaultPDFReaderPath()
  // RLIMIT_CPU of the child: a file's budget follows the work it can
  // cost, not its size: CPUBaseSeconds, plus one second per
  // CPUBytesPerSecond bytes of the streams its pages read and per
  // CPUPagesPerSecond pages, never above CPUSeconds. Bytes no page reads
  // (comments, white space, padding, streams nothing in the page tree
  // refers to) count nothing.
  int CPUSeconds = 20;
  int CPUBaseSeconds = 2;
  size_t CPUBytesPerSecond = size_t{1} << 20;
  size_t CPUPagesPerSecond = 100;
  size_t MemoryBytes = size_t{1} << 30;        // RLIMIT_AS of the child
  // Killed after twice its CPU budget and a second, never later than Wall.
  std::chrono::milliseconds Wall{30000};
};

// What reading a file can cost, from its objects: the pages of the page
// tree (from the trailer's /Root, else the file's last catalog, by /Kids)
// and the stream bytes of what those pages read: their /Contents,
// /Resources and /Annots and everything those refer to, and the object
// streams (Flate, unpacked up to 16 MiB) any of it is packed in. Objects are
// taken where the cross-reference sections put them (tables or streams,
// back by /Prev), or, when those do not lead to the catalog, from a scan of
// the file. A file whose page tree cannot be found costs nothing beyond the
// base.
struct PDFWork {
  size_t Pages = 0;
  size_t StreamBytes = 0;
  // Bytes the scan itself went over: at most four readings of the file
  // and of 16 MiB unpacked, whatever the file holds.
  size_t Scanned = 0;
};
PDFWork ScanPDFWork(std::string_view bytes);

// The CPU seconds and the wall-clock limit of reading the file.
std::pair<int, std::chrono::milliseconds> PDFBudget(const ChildPDFOptions& o, std::string_view bytes);

// $OSTREL_PDF_READER, else "ostrel-pdf-reader" beside the running program.
std::string DefaultPDFReaderPath();

class ChildPDFParser final : public BinaryParser {
 public:
  explicit ChildPDFParser(ChildPDFOptions opts = {});
  Result<std::string> Parse(std::string_view content) const override;
  // Fails only when `c` ends or the file has too many pages.
  Result<ParsedDocument> ParseBytes(const ctx::Context& c, std::string_view bytes) const override;
  std::vector<std::string> SupportedFormats() const override { return {"pdf"}; }

 private:
  ChildPDFOptions opts_;
};

// The child's answer: a parsed document, or a refusal text.
std::string EncodeReaderAnswer(const Result<ParsedDocument>& doc);
// None when the bytes are no whole answer.
std::optional<Result<ParsedDocument>> DecodeReaderAnswer(std::string_view bytes);

// main() of the reader program: limits itself as argv says
// ("<cpu seconds> <memory bytes>"), reads the file from standard input and
// writes the answer to standard output.
int RunPDFReader(int argc, char** argv);

}  // namespace vantri::ostrel::knowledge
