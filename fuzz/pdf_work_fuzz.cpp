// The scan of an uploaded PDF that sets its reading's budget, run on the
// upload's thread before the reader's child and its limits: whatever the
// file, it ends, goes over no more bytes than its budget (four readings of
// the file and of 16 MiB unpacked), and counts no stream byte the file
// does not hold.
//
// Small inputs reach past the bounds of what the scan keeps (objects,
// references) and of what it unpacks (16 MiB) through fuzz::Expand: runs
// of one byte and repeated objects, up to the upload bound of 32 MiB. The
// seeds hold a chain of sections that share one tail, an object stream
// that unpacks past its bound and a cross-reference stream that places
// many objects inside one run of blanks.
#include "fuzz/fuzz.h"
#include "products/ostrel/knowledge/parser.h"
#include "products/ostrel/knowledge/pdf_child.h"

using namespace vantri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string file = fuzz::Expand(data, size, ostrel::knowledge::kMaxDocumentBytes);
  const ostrel::knowledge::PDFWork w = ostrel::knowledge::ScanPDFWork(file);
  VT_FUZZ_CHECK(w.StreamBytes <= file.size());
  VT_FUZZ_CHECK(w.Scanned <= 4 * (file.size() + (size_t{16} << 20)));
  const auto [cpu, wall] = ostrel::knowledge::PDFBudget({}, file);
  const ostrel::knowledge::ChildPDFOptions defaults;
  VT_FUZZ_CHECK(cpu >= 1 && cpu <= defaults.CPUSeconds);
  VT_FUZZ_CHECK(wall <= defaults.Wall);
  return 0;
}
