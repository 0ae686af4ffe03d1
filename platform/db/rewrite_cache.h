// Internal: what Rewrite reads from a statement's text, kept per text.
//
// The reading depends on the dialect, the keep_marks flag and the text
// alone, never on the arguments, so it is kept in a process-wide cache
// bounded in entries and bytes; each call then only places its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace vantri::db::detail {

struct ParsedStatement {
  enum class Outcome : uint8_t { Ok, MultipleStatements, Empty };
  Outcome outcome = Outcome::Ok;
  // The text up to here is sent: a trailing ";" and what follows it dropped.
  size_t end = 0;
  // The offset of each placeholder `?`, in order.
  std::vector<size_t> marks;
  // The statement sent when no argument is a list.
  std::string scalar_sql;
};

// Reads the text as Rewrite does, without the cache.
ParsedStatement ParseStatement(Dialect d, std::string_view sql, bool keep_marks);

// Bounds of the cache: texts longer than kRewriteCacheLongest are read on
// every call; beyond kRewriteCacheEntries entries or kRewriteCacheBytes
// bytes (texts and marks, with a fixed charge per entry), the least
// recently used go.
inline constexpr size_t kRewriteCacheLongest = 8 * 1024;
inline constexpr size_t kRewriteCacheEntries = 1024;
inline constexpr size_t kRewriteCacheBytes = 2 * 1024 * 1024;

struct RewriteCacheStats {
  size_t entries = 0;
  size_t bytes = 0;
  uint64_t hits = 0;
  uint64_t misses = 0;
};
RewriteCacheStats GetRewriteCacheStats();

}  // namespace vantri::db::detail
