// Values bound to statements and read back from rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/text/text.h"

namespace vantri::db {

using Bytes = std::vector<uint8_t>;

// std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, double, bool, std::string, Time, Bytes>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Conversions used by row mapping. A value of another kind is converted
// where the meaning is plain (a numeric text to a number, 0/1 and
// "t"/"f"/"true"/"false" to a truth value, a time text to a time); anything
// else is an error naming the kinds.
Result<std::string> ToText(const Value& v);
Result<int64_t> ToInt(const Value& v);
Result<double> ToReal(const Value& v);
Result<bool> ToBool(const Value& v);
Result<Time> ToTime(const Value& v);
Result<Bytes> ToBytes(const Value& v);

// The value's kind as a word ("null", "integer", "real", "boolean", "text",
// "time", "bytes"), for messages.
const char* KindName(const Value& v);

// Reads the time forms databases send: RFC 3339, "2006-01-02 15:04:05[.fff][+00[:00]]",
// with or without fraction and zone (no zone means UTC).
Result<Time> ParseDatabaseTime(std::string_view s);

// "2006-01-02 15:04:05.999999999+00:00" in UTC, the fraction trimmed of
// trailing zeros (the text form SQLite stores; it sorts as the times do).
// The zero time is "0001-01-01 00:00:00+00:00".
std::string FormatDatabaseTime(Time t);

}  // namespace vantri::db
