// Readers that load every record of a source into memory, and the mapper
// that turns one record into a fused entity. A file source is read as a
// stream of at most kMaxSourceFileBytes from a regular file or a named
// pipe; devices, sockets and folders are refused.
//
//   VT_TRY(auto read, ReadRecords(ctx, source, settings, factory));
//   for (auto& r : read.records) { auto e = MapToFusedEntity(src_id, batch_id, mapping, r); ... }
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/datasource/connector_cache.h"
#include "platform/ierr/error.h"
#include "products/brennic/fusion/cleaning.h"
#include "products/brennic/fusion/model.h"

namespace vantri::brennic::fusion {

// The most bytes a file source may hold; a larger one fails the read.
inline constexpr int64_t kMaxSourceFileBytes = int64_t{64} << 20;

struct ReadResult {
  std::vector<Record> records;
  int64_t bad_rows = 0;  // rows that could not be parsed
};

// By the source type: "database", "file_csv", "file_json" or "manual".
Result<ReadResult> ReadRecords(const ctx::Context& c, const IngestionSource& source, const ConnectionConfig& settings,
                               const datasource::ConnectorFactory& factory);
// Header row first; a row that does not parse counts as bad, the reader
// goes on. Values are text.
Result<ReadResult> ReadCSV(const ConnectionConfig& settings);
// An array of objects (a null element is a record that fails to map; any
// other element a bad row), or one object.
Result<ReadResult> ReadJSON(const ConnectionConfig& settings);
// The query, read-only, on the source's database; values are text or null.
Result<ReadResult> ReadDB(const ctx::Context& c, const IngestionSource& source, const ConnectionConfig& settings,
                          const datasource::ConnectorFactory& factory);

// The connector's description of a database source: the upper-cased
// connector type, host, port, user, password and database.
domain::DataSource ToDataSource(const std::string& name, const ConnectionConfig& settings);

// A record as a node (id_field) or, with edge_type, source_field and
// target_field set, an edge. Errors count the record as failed.
Result<FusedEntity> MapToFusedEntity(uint64_t source_id, uint64_t batch_id, const MappingConfig& mapping,
                                     const Record& record);

// SHA-256 of the parts joined with U+001F, 64 lowercase hex digits (so
// "ab"+"c" and "a"+"bc" differ).
std::string Fingerprint(std::initializer_list<std::string_view> parts);

}  // namespace vantri::brennic::fusion
