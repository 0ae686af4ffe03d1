// Internal: FormatDatabaseTime into a buffer of the caller's, for drivers
// that bind the text without keeping it.
#pragma once

#include <cstddef>

#include "platform/db/value.h"

namespace vantri::db::detail {

// Room for any time's text ("2262-04-11 23:47:16.854775807+00:00" is the
// longest).
inline constexpr size_t kDatabaseTimeSize = 40;

// Writes FormatDatabaseTime(t) to out, which holds kDatabaseTimeSize bytes,
// and returns its length (no NUL is written).
size_t FormatDatabaseTimeTo(Time t, char* out);

}  // namespace vantri::db::detail
