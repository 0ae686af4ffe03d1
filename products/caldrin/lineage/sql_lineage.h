// What one SQL statement (MySQL dialect) reads and writes: its kind, the
// tables it reads, the columns it outputs and uses, the table it writes and
// the source-to-output column mappings. A small parser of ours reads the
// statement; a text it rejects goes through fixed patterns instead, so every
// non-blank text yields a result. Pure: no database, no state.
//
//   VT_TRY(auto l, lineage::ExtractLineageFromSQL("INSERT INTO t (x) SELECT a FROM s"));
//   // l.StatementType == "insert", l.FromTables == {"s"}, l.ColumnMappings == {{"a", "x"}}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::caldrin::lineage {

struct ColumnMapping {
  std::string Source;
  std::string Target;
  bool operator==(const ColumnMapping&) const = default;
};

struct SQLLineage {
  std::string StatementType = "other";
  std::vector<std::string> FromTables;
  std::vector<std::string> SelectColumns;
  std::vector<std::string> UsedColumns;
  std::string TargetTable;
  std::vector<ColumnMapping> ColumnMappings;
};
Json ToJson(const SQLLineage& l);

// The only error is for blank text: "SQL 为空，无法解析血缘".
Result<SQLLineage> ExtractLineageFromSQL(std::string_view sql);
// The patterns alone; never fails.
SQLLineage extractLineageFallback(std::string_view sql);
// Trimmed, with backquotes, double quotes and square brackets removed.
std::string normalizeIdent(std::string_view s);

}  // namespace vantri::caldrin::lineage
