// MT103 text as it arrives from a gateway or a user. A message that is read
// and written again reads back, and after a few turns comes out byte for
// byte the same; one whose values cannot be written (a brace, a line break
// in a single-line field) is refused by the writer.
#include "fuzz/fuzz.h"
#include "products/pellory/message/mt103.h"

using namespace vantri;
using namespace vantri::pellory::message;

namespace {

// The message written and read back; none when it cannot be written.
std::optional<MT103> Turn(const MT103& m, std::string& text) {
  auto written = GenerateMT103(&m);
  if (!written) return std::nullopt;
  text = std::move(*written);
  auto back = ParseMT103(text);
  VT_FUZZ_CHECK(back.has_value());
  return std::move(*back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  auto parsed = ParseMT103(fuzz::Text(data, size));
  if (!parsed) return 0;
  // Each turn trims what the reading trims (an account ends at its first
  // blank, its other white space goes a turn later): a few turns reach a
  // text that reads back as itself.
  std::string previous, text;
  std::optional<MT103> m = std::move(*parsed);
  for (int turn = 0; turn < 5; ++turn) {
    m = Turn(*m, text);
    if (!m) return 0;
    if (text == previous) return 0;
    previous = std::move(text);
  }
  VT_FUZZ_CHECK(!"the written text settles within five turns");
  return 0;
}
