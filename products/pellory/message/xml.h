// pacs.008.001.08 (with the aerospace extension) and pacs.002.001.10 as XML.
//
// Generation writes one fixed layout byte for byte: the XML declaration, a
// line feed, then the element tree indented by two blanks per level, with no
// self-closing elements and no final line feed. Parsing is namespace-agnostic:
// elements match by local name at their path, unknown ones are skipped, and a
// document carrying a DOCTYPE is refused (no DTDs, no entity expansion).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ierr/error.h"
#include "products/pellory/message/message.h"

namespace vantri::pellory::message {

inline constexpr std::string_view kPacs008Namespace = "urn:iso:std:iso:20022:tech:xsd:pacs.008.001.08";
inline constexpr std::string_view kPacs002Namespace = "urn:iso:std:iso:20022:tech:xsd:pacs.002.001.10";
inline constexpr std::string_view kAeroNamespace = "urn:qx:aero:2026";

// "pacs.008 报文为空", "pacs.002 报文为空", "金额为空".
extern const Error ErrPacs008Nil;
extern const Error ErrPacs002Nil;
extern const Error ErrAmountEmpty;

Result<std::string> GeneratePacs008(const Pacs008* p);
Result<Pacs008> ParsePacs008(std::string_view data);
Result<std::string> GeneratePacs002(const Pacs002* p);
Result<Pacs002> ParsePacs002(std::string_view data);

// An amount text in hundredths: the last "." or "," is the decimal separator,
// earlier ones are grouping ("1.234,56" and "1,234.56" are 123456). Refused:
// an empty text (ErrAmountEmpty), a bad or overflowing integer part
// ("金额整数部分非法: %q") and a bad fraction, including a non-zero digit after
// the second ("金额小数部分非法: %q").
Result<std::int64_t> parseAmountToCents(std::string_view s);

}  // namespace vantri::pellory::message
