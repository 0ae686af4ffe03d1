// What a run makes of its source's rows: the bound watermark, the values
// written, the watermark and mapped columns, and the run's new watermark.
// Source values are JSON values (connectors give null or text).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/caldrin/sync/model.h"

namespace vantri::caldrin::sync {

using domain::QueryResult;

using dataset::ColumnDef;

// The statement of an incremental fetch above the stored watermark; the
// checked column name is quoted for the source's dialect.
std::string incrementalStatement(std::string_view query, std::string_view watermark_col, db::Dialect d);
// The same over a SQLite column of time texts, whose layouts and zones may
// differ from row to row: a row whose instant (julianday) is later than the
// mark's, else one its text sorts after, where either reads as no time or
// both fall in one millisecond. The mark is bound four times.
std::string sqliteTimeStatement(std::string_view query, std::string_view watermark_col);

// The value bound for a stored watermark: an all-digit integer as that
// exact integer, other numbers as a float, anything else (zero-padded
// digits too) as the text.
db::Arg watermarkBindValue(std::string_view watermark);
// As above, for the source's database: PostgreSQL gets the text untyped and
// reads it as the column's own type (exact for integers, and a text column
// of digits compares with text rather than failing on "text > bigint").
db::Arg watermarkBindValue(std::string_view watermark, db::Dialect d);

Json normalizeQueryValue(const Json& v);
// As normalizeQueryValue; objects and arrays become their JSON text.
Json coerceValue(const Json& v);

// The index of the source column of the watermark and its normalized name.
Result<std::pair<int, std::string>> resolveSourceColumn(const std::vector<std::string>& source_cols,
                                                        std::string_view wanted,
                                                        const std::optional<FieldMap>& field_map);
// For each target column, the index of its source column or -1.
Result<std::vector<int>> buildColumnMapping(const std::vector<ColumnDef>& target_cols,
                                            const std::vector<std::string>& source_cols,
                                            const std::optional<FieldMap>& field_map);
// The greatest watermark of the column (empty for none): the exact integer
// when every value is one, else the greatest number when every value reads
// as one, else the byte-wise greatest text. Zero-padded digits ("0099") are
// text.
std::string maxWatermarkOfColumn(const std::vector<std::vector<Json>>& rows, std::optional<int> index);


}  // namespace vantri::caldrin::sync
