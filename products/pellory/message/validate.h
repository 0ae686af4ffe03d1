// Content checks of payment records: every problem at once, as texts. An
// empty list means no problem. Nothing outside the record is consulted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "products/pellory/message/message.h"

namespace vantri::pellory::message {

// Required-field texts first (their order among themselves is not fixed),
// then amount, currency, UETR, NbOfTxs and the extension's texts.
std::vector<std::string> ValidatePacs008(const Pacs008* p);
std::vector<std::string> ValidateMT103(const MT103* m);
std::vector<std::string> ValidateAero(const AeroXtnsn* a);
// Exactly one of AeroSvcTypes(), case included.
bool validSvcType(std::string_view s);

}  // namespace vantri::pellory::message
