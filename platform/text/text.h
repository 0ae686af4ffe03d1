// Text forms shared by fixed messages: quoting, shortest floats, lists and
// times. Messages in the system's texts use these verbs:
//   %q  -> Quote(s)            "a\"b"
//   %v  -> FormatFloat(x) for floats, FormatList(v) for lists ("[a b]"),
//          FormatTimeV(t) for times
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri {

// Times are UTC with nanosecond precision. The value Time{} is the zero
// time; it is written as "0001-01-01T00:00:00Z".
using Time = std::chrono::system_clock::time_point;

namespace text {

// The text in double quotes with quotes, backslashes, control characters and
// invalid UTF-8 escaped (\n, \t, \x00, \u00ad ...).
std::string Quote(std::string_view s);
// The character in single quotes, escaped like Quote.
std::string QuoteRune(std::string_view utf8_char);

// Shortest text that reads back as the same double, using an exponent for
// exponents below -4 or from 21 up ("3", "2.5", "1e+21", "1e-05").
std::string FormatFloat(double v);
// Shortest text without an exponent ("1000000000000000000000").
std::string FormatFloatPlain(double v);

// "[a b c]".
std::string FormatList(const std::vector<std::string>& items);

// Current time in UTC.
Time Now();
bool IsZero(Time t);
// RFC 3339 in UTC with the fraction trimmed of trailing zeros
// ("2024-05-01T10:00:00.5Z"); the zero time gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);
// RFC 3339 with exactly `digits` fraction digits (0 for none).
std::string FormatRFC3339Fixed(Time t, int digits);
// Reads RFC 3339 (any offset, optional fraction); "0001-01-01T00:00:00Z"
// reads as the zero time.
Result<Time> ParseRFC3339(std::string_view s);
// "2006-01-02 15:04:05.5 +0000 UTC": the default text form of a time.
std::string FormatTimeV(Time t);
// "YYYY-MM-DD hh:mm:ss" on the machine's local calendar and clock.
std::string FormatLocalDateTime(Time t);
// "YYYY-MM-DD": the date of t on the machine's local calendar.
std::string FormatLocalDate(Time t);
// RFC 3339 on the machine's local clock, whole seconds, the zone as "Z" for
// a zero offset and "+hh:mm" / "-hh:mm" otherwise.
std::string FormatLocalRFC3339(Time t);
// Local midnight of t's local date moved back by `days` calendar days (the
// first instant of that day where midnight falls in a clock change).
Time LocalMidnightDaysBefore(Time t, int days);
// The `n` local dates that end with t's, oldest first.
std::vector<std::string> LocalDatesUpTo(Time t, int n);
// The local midnights that open those `n` dates and the one after the
// last: day i holds the instants from element i up to element i + 1.
std::vector<Time> LocalDayStartsUpTo(Time t, int n);
// The day of `at` among such starts (0 for the first), or -1 when `at`
// falls before the first or from the last on.
int LocalDayIndex(const std::vector<Time>& starts, Time at);

// Trimming of ASCII white space: for texts whose protocol fixes it (HTTP
// headers, SQL, JSON, mail addresses). Texts that people type are trimmed
// with TrimUnicodeSpace.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool EqualFold(std::string_view a, std::string_view b);

// Decodes the UTF-8 sequence starting at s[i] into cp and returns its
// length, or 0 when the bytes there are not valid UTF-8 (overlong forms and
// surrogates included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);

// The longest prefix of s of at most max_bytes bytes that ends on a UTF-8
// code-point boundary.
std::string_view TruncateUtf8(std::string_view s, size_t max_bytes);

// The number of code points of s (a byte that is no UTF-8 counts as one)
// and the longest prefix of s of at most n code points.
size_t CodePointCount(std::string_view s);
std::string_view FirstCodePoints(std::string_view s, size_t n);

// A decimal integer that is the whole of s: one optional sign ("+" or "-")
// and at least one digit, nothing around them ("+5" is 5; "++5", "+", " 5"
// are none); none as well outside the 64-bit range.
std::optional<int64_t> ParseInt(std::string_view s);
// An unsigned decimal integer that is the whole of s: digits only, no sign;
// none outside the 64-bit range.
std::optional<uint64_t> ParseUint(std::string_view s);

// Unicode White_Space (ASCII blanks, U+0085, no-break, ideographic, ...).
bool IsUnicodeSpace(uint32_t cp);
// s without the Unicode white space at both ends; stops at bytes that are
// not well-formed UTF-8.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace text
}  // namespace vantri
