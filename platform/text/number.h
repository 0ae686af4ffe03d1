// The one reading of a number written as text, for every place that turns
// text from data or requests into a number.
//
//   text::ParseFloat("1e6")      // 1000000
//   text::ParseFloat(" 5")       // none: the whole text must be the number
//   text::ParseFloat("0x10")     // none: a hexadecimal float needs its p exponent
//   text::ParseFloat("-Inf")     // -infinity
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantri::text {

// A decimal floating-point number (sign, digits with an optional fraction,
// an optional exponent), a hexadecimal one with its binary exponent
// ("0x1.8p3"), or "inf", "infinity" (with a sign) and "nan", any case. No
// blanks, no digit separators; a value beyond the double range is none,
// one below it rounds towards zero.
std::optional<double> ParseFloat(std::string_view s);

// v without its fraction as a 64-bit integer; none for NaN, the infinities
// and values outside the int64 range (where a plain cast is undefined).
std::optional<int64_t> TruncToInt64(double v);

}  // namespace vantri::text
