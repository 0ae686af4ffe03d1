// pacs.008 and pacs.002 documents and amount texts as they arrive from a
// gateway. A document that is read and written again must read back as the
// same document.
#include "fuzz/fuzz.h"
#include "products/pellory/message/xml.h"

using namespace vantri;
using namespace vantri::pellory::message;

namespace {

template <class Parse, class Generate>
void RoundTrip(std::string_view input, Parse parse, Generate generate) {
  auto parsed = parse(input);
  if (!parsed) return;
  auto text = generate(&*parsed);
  if (!text) return;
  auto again = parse(*text);
  VT_FUZZ_CHECK(again.has_value());
  auto text_again = generate(&*again);
  VT_FUZZ_CHECK(text_again.has_value());
  VT_FUZZ_CHECK(*text_again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string_view input = fuzz::Text(data, size);
  RoundTrip(input, ParsePacs008, GeneratePacs008);
  RoundTrip(input, ParsePacs002, GeneratePacs002);
  if (size <= 64) (void)parseAmountToCents(input);
  return 0;
}
