// A time's UTC date and clock written into a caller's buffer, for writers
// that format many times (the database layer's bound times).
#pragma once

#include <cstddef>

#include "platform/text/text.h"

namespace vantri::text {

// Room for the longest text: "2262-04-11 23:47:16.854775807".
inline constexpr size_t kDateTimeTextMax = 29;

// Writes "YYYY-MM-DD<sep>hh:mm:ss" of t in UTC, then ".fffffffff" with its
// trailing zeros dropped when t has a fraction of a second, to out (at
// least kDateTimeTextMax bytes); returns the length (no NUL is written).
size_t WriteDateTime(Time t, char sep, char* out);

}  // namespace vantri::text
