// Connectors to registered business databases: the contract every connector
// fulfils, paged table reads and foreign-key discovery, and the factory.
//
//   VT_TRY(auto conn, connector::CreateConnector(ds));   // not connected yet
//   VT_TRY(auto res, conn->ExecuteSQL(ctx, "SELECT id, name FROM t WHERE id > ?", {10}));
//   if (auto kr = std::dynamic_pointer_cast<connector::KeysetReader>(conn)) {
//     VT_TRY(auto page, kr->ReadKeyset(ctx, "orders", "id", "updated_at", std::nullopt, std::nullopt, 500));
//   }
//   VT_CHECK(conn->Close());
//
// Every value of a QueryResult row is null or a text (numbers, booleans and
// times rendered by fixed rules per dialect). A connector is safe for use by
// many tasks at once; it connects on first use and may be used again after
// Close (the next operation connects anew).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/datasource.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/model/catalog.h"

namespace vantri::connector {

using domain::QueryResult;

// One foreign-key column pair of a table.
struct FKInfo {
  std::string FromColumn;  // "from_column"
  std::string ToTable;     // "to_table"
  std::string ToColumn;    // "to_column"; empty where the database does not name it

  bool operator==(const FKInfo&) const = default;
};
Json ToJson(const FKInfo& fk);

class Connector {
 public:
  virtual ~Connector() = default;

  // Releases the connector's pool, if open; the connector is unconnected
  // afterwards and connects again on its next use.
  virtual Status Close() = 0;
  // Opens the pool on first use (later calls return the same handle). The
  // handle is for the caller's own parameterised statements and
  // transactions; the connector owns it.
  virtual Result<db::Database> Connect(const ctx::Context& ctx) = 0;
  // "mysql", "postgresql" or "sqlite".
  virtual std::string Dialect() const = 0;
  // Runs one statement with `args` bound to its `?` placeholders; the rows it changed.
  virtual Result<int64_t> ExecWrite(const ctx::Context& ctx, std::string_view sql, const db::Args& args) = 0;
  // Runs one statement and returns all its rows. With no args the statement
  // is sent as it stands (a `?` in it stays a `?`).
  virtual Result<QueryResult> ExecuteSQL(const ctx::Context& ctx, std::string_view sql,
                                         const db::Args& args = {}) = 0;
  // The tables of the live database with their columns (unsaved records).
  virtual Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context& ctx) = 0;
  // Connects if needed and pings the database.
  virtual Status TestConnection(const ctx::Context& ctx) = 0;
  // Adapts a generated statement to the dialect.
  virtual std::string TransformSQL(std::string_view sql) const = 0;
};

// Paged reads in key order and foreign-key discovery; all three connectors
// offer it (std::dynamic_pointer_cast<KeysetReader> on a Connector).
class KeysetReader {
 public:
  virtual ~KeysetReader() = default;

  // The foreign-key column pairs of `table`; empty when it has none.
  virtual Result<std::vector<FKInfo>> DetectForeignKeys(const ctx::Context& ctx, std::string_view table) = 0;
  // One page of `table` ("SELECT *") in `pk_col` order, after `last_pk` when
  // given; `watermark_col` is a second sort key only. `limit` <= 0 reads
  // 1000 rows.
  virtual Result<QueryResult> ReadKeyset(const ctx::Context& ctx, std::string_view table, std::string_view pk_col,
                                         std::string_view watermark_col, const std::optional<db::Value>& last_pk,
                                         const std::optional<db::Value>& last_watermark, int limit) = 0;
};

using ConnectorPtr = std::shared_ptr<Connector>;

// A connector for the data source's type ("MYSQL", "POSTGRESQL", "SQLITE" in
// any letter case). Nothing is opened here.
Result<ConnectorPtr> CreateConnector(const domain::DataSource& ds);

// What a read keeps of its result; 0 bounds nothing.
struct ReadLimits {
  size_t keep_rows = 0;
  // The text of all kept cells: the rows after the one that would pass it
  // are read and counted, never held.
  size_t max_bytes = 16u << 20;
  // One cell: a longer text is cut to it at a code-point boundary.
  size_t max_cell_bytes = 1u << 20;
};
struct ReadStats {
  int64_t total_rows = 0;     // every row the statement returned
  bool rows_cut_by_size = false;  // rows left out for max_bytes
  bool cells_cut = false;         // a cell cut to max_cell_bytes
};

// Runs one statement that must only read on the connector's database in a
// read-only transaction (db::Database::ScanReadOnly), so that a statement
// that would write fails in the database whatever reached it. The time
// limit is the context's deadline. Only the rows and bytes `limits` allow
// are kept (the rest are read and counted, never held); `stats`, when
// given, tells what was left out. With `args`, each `?` of the statement is
// bound to the next one; without, a `?` is sent as it stands.
Result<QueryResult> ExecuteReadOnlySQL(Connector& c, const ctx::Context& ctx, std::string_view sql,
                                       const ReadLimits& limits, ReadStats* stats = nullptr,
                                       const db::Args& args = {});
// The same on a database handle of the caller's (the program's own
// database), with its rows rendered as a connector of its dialect does.
Result<QueryResult> ExecuteReadOnlySQL(const db::Database& handle, const ctx::Context& ctx, std::string_view sql,
                                       const ReadLimits& limits, ReadStats* stats = nullptr,
                                       const db::Args& args = {});
// The same under the default byte limits, with `keep_rows` rows at most;
// `total_rows`, when given, receives the count of every row returned.
Result<QueryResult> ExecuteReadOnlySQL(Connector& c, const ctx::Context& ctx, std::string_view sql,
                                       size_t keep_rows = 0, int64_t* total_rows = nullptr);

// Constructors of the three connectors; they never fail and never connect.
Result<ConnectorPtr> NewMySQLConnector(domain::ConnectionConfigSchema config);
Result<ConnectorPtr> NewPostgreSQLConnector(domain::ConnectionConfigSchema config);
Result<ConnectorPtr> NewSQLiteConnector(domain::ConnectionConfigSchema config);

// The database a connector's statements run on, for the SQL guard and the
// row and column rewrites, which read a statement under its rules.
db::Dialect DatabaseDialect(const Connector& c);

// A table or column name must match ^[A-Za-z_][A-Za-z0-9_]*$ before it goes
// into generated SQL: VALIDATION_ERROR (422) otherwise.
Status ValidateIdent(std::string_view name);

// A validated name quoted for the dialect: backquotes for MySQL, double
// quotes otherwise.
std::string QuoteName(db::Dialect d, std::string_view name);

// Percent-encoding of one connection-URL component (user, password, host,
// database): every byte but A-Z a-z 0-9 - . _ ~ as %XX, a blank as %20.
std::string EscapeURLComponent(std::string_view s);

// `text` with each occurrence of each non-empty value shown as "***", the
// longer values first: database messages quote the values of keys and of
// failed conversions. A run of a value's first 16 bytes or more is masked
// too: databases cut the long values they quote.
std::string MaskValues(std::string text, std::vector<std::string> values);

// A time this connector rendered (RFC 3339, its offset kept) written in the
// layout of `sample`, a value of the same column as the database stores it
// (SQLite keeps times as text of any layout; MySQL's CAST(... AS CHAR)):
// the same separator, seconds, fraction digits and zone text, at the
// sample's offset (a sample without zone keeps the rendered wall clock). A
// watermark bound so compares with the stored texts in their own terms.
// None when the rendered text or the sample is no time.
std::optional<std::string> StoredTimeText(std::string_view rendered, std::string_view sample);

// A key value handed back for the next page: a text holding a 64-bit
// integer becomes that integer, else one holding a double becomes that
// double; anything else is returned unchanged.
db::Value NormalizeKeyValue(const db::Value& v);

// The rows of a result as QueryResult values, rendered by the dialect's
// rules; `bound` tells whether the statement was run with values (MySQL
// renders floats differently then).
QueryResult RowsToQueryResult(db::Dialect d, const db::Rows& rows, bool bound);

}  // namespace vantri::connector
