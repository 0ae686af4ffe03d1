// MT103 records as a caller fills them in (any bytes in any field): what the
// writer accepts reads back as the record (a BIC of 8 characters in its
// 11-character form), and writing that again gives the same text.
#include <cstring>

#include "fuzz/mt103_round_trip.h"

using namespace vantri;
using namespace vantri::pellory::message;

namespace {

// The next field of the input: the bytes up to the next 0x1F.
std::string Next(std::string_view& in) {
  const auto cut = in.find('\x1f');
  std::string out(in.substr(0, cut));
  in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  std::string_view in = fuzz::Text(data, size);
  MT103 m;
  if (in.size() >= 8) {
    std::memcpy(&m.Amount, in.data(), 8);
    in.remove_prefix(8);
  }
  for (std::string MT103::*f :
       {&MT103::Block1BIC, &MT103::Block2BIC, &MT103::TransactionRef, &MT103::BankOpCode, &MT103::ValueDate,
        &MT103::Currency, &MT103::OrderingAccount, &MT103::OrderingCustomer, &MT103::BeneficiaryBank,
        &MT103::BeneficiaryAccount, &MT103::Beneficiary, &MT103::RemittanceInfo, &MT103::Charges})
    m.*f = Next(in);

  fuzz::CheckMT103ReadsBack(m);
  return 0;
}
