// The property both MT103 targets check: what the writer accepts reads back
// as the record (a BIC of 8 characters in its 11-character form), and
// writing that again gives the same text.
#pragma once

#include "fuzz/fuzz.h"
#include "products/pellory/message/mt103.h"

namespace vantri::fuzz {

inline void CheckMT103ReadsBack(const pellory::message::MT103& m) {
  using namespace pellory::message;
  auto text = GenerateMT103(&m);
  if (!text) return;
  auto back = ParseMT103(*text);
  VT_FUZZ_CHECK(back.has_value());
  MT103 want = m;
  for (std::string* bic : {&want.Block1BIC, &want.Block2BIC})
    if (bic->size() == 8) *bic += "XXX";
  VT_FUZZ_CHECK(*back == want);
  auto again = GenerateMT103(&*back);
  VT_FUZZ_CHECK(again.has_value() && *again == *text);
}

}  // namespace vantri::fuzz
