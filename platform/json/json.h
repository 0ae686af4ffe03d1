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

#include <map>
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

}  // namespace json
}  // namespace vantri
