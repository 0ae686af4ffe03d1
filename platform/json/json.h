// JSON values and the one writer used for every answer, hash and file.
//
// Parsing and building use nlohmann's ordered_json, so object members keep
// the order in which they were added (a record's table order). The writer
// escapes strings the way hashes and byte-exact answers expect:
//   - `"` and `\` are escaped; \b \f \n \r \t use their short forms;
//   - every other byte below 0x20 becomes \u00XX (lower-case hex);
//   - `<`, `>`, `&`, U+2028 and U+2029 become \u003c, \u003e, \u0026,
//     \u2028, \u2029;
//   - each byte that is not part of valid UTF-8 becomes \ufffd;
//   - floats are written in their shortest form ("1" for 1.0, "1e+21").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/ierr/error.h"

namespace vantri {

using Json = nlohmann::ordered_json;

namespace json {

struct WriteOptions {
  // Write object members in ascending byte order of their keys (maps, the
  // audit payload) instead of insertion order.
  bool sort_keys = false;
  // Indent with this many blanks per level; 0 writes compact JSON.
  int indent = 0;
};

std::string Write(const Json& value, const WriteOptions& options = {});
// Appends what Write writes to out.
void WriteTo(std::string& out, const Json& value, const WriteOptions& options = {});
// Compact with keys in ascending byte order.
inline std::string WriteSorted(const Json& value) { return Write(value, {.sort_keys = true}); }

// Appends the JSON string literal of `s` (with quotes) to out.
void AppendString(std::string& out, std::string_view s);
// The shortest JSON number text of a double (no NaN or infinity in JSON:
// those are written as null).
std::string FormatNumber(double v);

// Arrays and objects nest at most this deep in a parsed value: deeper ones
// would exhaust the stack of the recursive walks (writing, copying,
// comparing) that every value goes through, with room to spare on a
// handler's thread and in sanitizer builds.
inline constexpr int kMaxDepth = 1000;

// Parses text; a syntax error, or nesting deeper than kMaxDepth, becomes an
// error value, never an exception.
Result<Json> Parse(std::string_view text);

// Exact numbers: a JSON number kept as its decimal text, so that a 20-digit
// integer or 12.50 goes from a request body through storage to its readers
// with every digit. One is held as nlohmann's binary value with the subtype
// kExactNumberSubtype and the number's text as its bytes: the one kind of
// Json that carries text without being a text, and none of our other values
// is binary. Write writes it as the bare text; Json's is_number() is false
// for it, so readers of numbers use the helpers below.
inline constexpr std::uint64_t kExactNumberSubtype = 0x4e;  // 'N'

// Parses the first JSON value of text, every number (integer or not) as an
// exact number with its text as written. Anything after the first value is
// ignored (whole: only blanks may follow it). A syntax error in that value,
// or nesting deeper than kMaxDepth, becomes an error value; numbers past
// the range of a double ("1e400") are kept as written like any other.
Result<Json> ParseExact(std::string_view text, bool whole = false);

// True when text is one JSON number and nothing else ("-0", "12.50", "1e5").
bool IsNumberText(std::string_view text);
// The exact number with this text; null when the text is not a JSON number.
Json ExactNumber(std::string_view text);
bool IsExactNumber(const Json& v);
// The text of an exact number; empty for any other value.
std::string_view ExactNumberText(const Json& v);

// A number of any form (integer, unsigned, float, exact) as a double; none
// for values that are not numbers and for exact numbers past the double
// range ("1e400"). Texts are never numbers.
std::optional<double> NumberAsDouble(const Json& v);
// A number whose value is an integer in the int64 range ("12", 12, 12.0,
// "1.2e1" exact); none otherwise.
std::optional<std::int64_t> NumberAsInt64(const Json& v);

}  // namespace json
}  // namespace vantri
