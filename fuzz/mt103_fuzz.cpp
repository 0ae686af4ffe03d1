// MT103 text as it arrives from a gateway or a user. A message that is read
// and written again reads back as the record read (a BIC of 8 characters in
// its 11-character form), and a second turn gives the same text; one whose
// values would not read back is refused by the writer.
#include "fuzz/mt103_round_trip.h"

using namespace vantri;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  auto parsed = pellory::message::ParseMT103(fuzz::Text(data, size));
  if (parsed) fuzz::CheckMT103ReadsBack(*parsed);
  return 0;
}
