// What the chat platform sends the bot: long-connection frames and the
// content of interactive cards quoted in messages, and the model text the
// bot puts into cards. A decoded frame encodes to a frame that decodes the
// same; a quoted card is read without a fault; model text made inert reads
// the same once its zero-width spaces are taken out.
#include <string>

#include "fuzz/fuzz.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/quote.h"
#include "products/ostrel/feishu/wire/frame.h"

using namespace vantri;
using namespace vantri::ostrel::feishu;

namespace {

std::string withoutZeroWidthSpaces(std::string s) {
  static constexpr std::string_view kZeroWidthSpace = "\u200b";
  for (size_t at; (at = s.find(kZeroWidthSpace)) != std::string::npos;) s.erase(at, kZeroWidthSpace.size());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  if (size > 65536) return 0;
  const std::string_view text = fuzz::Text(data, size);

  if (auto frame = decodeFrame(text)) {
    auto again = decodeFrame(encodeFrame(*frame));
    VT_FUZZ_CHECK(again);
    VT_FUZZ_CHECK(*again == *frame);
  }

  // Read without a crash or a sanitizer's finding.
  (void)extractInteractiveCardText(text);

  if (std::string(text).find("\u200b") == std::string::npos)
    VT_FUZZ_CHECK(withoutZeroWidthSpaces(neutralizeCardMarkup(text)) == text);
  return 0;
}
