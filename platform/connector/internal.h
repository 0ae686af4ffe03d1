// Internal: the connector family and the value rendering it shares.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"

namespace vantri::connector::detail {

// How a time text without zone is placed.
enum class ZoneRule {
  UTC,             // no zone means UTC; a zone in the text is kept
  LocalWallClock,  // no zone means the machine's zone; a zone in the text is kept
  LocalInstant,    // a zoned text is shown in the machine's zone
};

// Offsets of the machine's zone, kept per day or hour while it has one
// offset at both its ends; one per result (the zone does not change under
// a statement).
class LocalZoneCache {
 public:
  // The offset of a wall-clock time taken as local (mktime's reading).
  int WallClockOffset(int y, int mo, int d, int h, int mi, int se);
  // The offset at an instant (seconds since the epoch).
  int InstantOffset(int64_t t);

 private:
  struct Span {
    int y, mo, d, h, offset;
    bool uniform;
  };
  struct InstantSpan {
    int64_t start;
    int offset;
    bool uniform;
  };
  std::optional<Span> wall_day_, wall_hour_;
  std::optional<InstantSpan> instant_day_, instant_hour_;
};

// RFC 3339 of a database time text ("2024-01-02 10:00:00.5+08"), the
// fraction as far as needed, Z for a zero offset; none when the text is
// not a date or date and time. A text already in that form is kept as it
// stands.
std::optional<std::string> RenderTimeText(std::string_view s, ZoneRule rule, LocalZoneCache* cache = nullptr);
std::optional<std::string> StoredTimeText(std::string_view rendered, std::string_view sample);
// Shortest text that reads back at the value's own precision, with an
// exponent below 1e-4 and from 1e6 up ("1e+06", "0.5").
std::string FormatFloat64(double v);
std::string FormatFloat32(float v);

// How one column of a result renders: its type code (PostgreSQL OID, MySQL
// field type; -1 when unknown) or, for SQLite, whether it is declared as a
// date or time.
struct ColumnPlan {
  int type = -1;
  bool sqlite_time = false;
};
// The plan of a column of the dialect's type (as db::Rows::ColumnTypes).
ColumnPlan PlanColumn(db::Dialect d, const std::string& type);

// One field of a result as a QueryResult value: null or a text.
Json RenderField(db::Dialect d, const ColumnPlan& col, const db::FieldView& f, bool bound, LocalZoneCache& zone);

// A field of a data-layer row as the driver would have handed it on.
db::FieldView FieldOf(db::Dialect d, const db::Row& row, size_t i);

// The text of a failed statement's error as it is logged: PostgreSQL's
// DETAIL, QUERY and CONTEXT fields (with their continuation lines) are
// dropped, as they repeat keys, rows and parameters, and each text value
// bound to the statement that the rest quotes is shown as "***".
std::string LoggedErrorText(std::string_view text, const db::Args& args);

// Renders a result as it is read (db::Database::Scan) into a QueryResult:
// each value copied once, from the driver's buffer into its text.
class ResultBuilder final : public db::RowSink {
 public:
  ResultBuilder(db::Dialect d, bool bound) : dialect_(d), bound_(bound) {}
  void Columns(std::vector<std::string> names, std::vector<std::string> types) override;
  void Row(std::span<const db::FieldView> fields) override;
  void Origins(std::vector<db::ColumnOrigin> origins) override;
  // Rows past the first n are counted only (0: all are kept).
  void Keep(size_t n) { keep_ = n; }
  // Cells longer than cell_bytes are cut to it (at a code-point boundary
  // for texts); once the kept cells would pass total_bytes, later rows are
  // counted only. 0: no bound.
  void Budget(size_t total_bytes, size_t cell_bytes) {
    max_bytes_ = total_bytes;
    max_cell_ = cell_bytes;
  }
  int64_t Seen() const { return seen_; }
  bool CellsCut() const { return cells_cut_; }
  bool RowsCutBySize() const { return rows_cut_; }
  QueryResult Take() && { return std::move(result_); }

 private:
  db::Dialect dialect_;
  bool bound_;
  size_t keep_ = 0;
  int64_t seen_ = 0;
  size_t max_bytes_ = 0, max_cell_ = 0, kept_bytes_ = 0;
  bool cells_cut_ = false, rows_cut_ = false;
  std::vector<ColumnPlan> plans_;
  LocalZoneCache zone_;
  QueryResult result_;
};

// What a dialect's connector does differently.
struct DialectTraits {
  db::Dialect dialect;
  const char* dialect_name;  // Dialect()
  const char* display;       // name in messages and logs
};

// The shared implementation of the three connectors.
class SQLConnector : public Connector, public KeysetReader {
 public:
  SQLConnector(DialectTraits traits, domain::ConnectionConfigSchema config)
      : traits_(traits), config_(std::move(config)) {}
  ~SQLConnector() override = default;

  Status Close() override;
  Result<db::Database> Connect(const ctx::Context& ctx) override;
  std::string Dialect() const override { return traits_.dialect_name; }
  Result<int64_t> ExecWrite(const ctx::Context& ctx, std::string_view sql, const db::Args& args) override;
  Result<QueryResult> ExecuteSQL(const ctx::Context& ctx, std::string_view sql, const db::Args& args = {}) override;
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context& ctx) override;
  Status TestConnection(const ctx::Context& ctx) override;
  std::string TransformSQL(std::string_view sql) const override;

  Result<std::vector<FKInfo>> DetectForeignKeys(const ctx::Context& ctx, std::string_view table) override;
  Result<QueryResult> ReadKeyset(const ctx::Context& ctx, std::string_view table, std::string_view pk_col,
                                 std::string_view watermark_col, const std::optional<db::Value>& last_pk,
                                 const std::optional<db::Value>& last_watermark, int limit) override;

  const domain::ConnectionConfigSchema& config() const { return config_; }

 private:
  // The last key of a keyset page as the next page's bound value.
  Result<db::Value> KeyArg(const ctx::Context& ctx, const db::Database& db, std::string_view table,
                           std::string_view pk_col, const db::Value& last_pk);
  // The handle, connecting on first use; called with mu_ held.
  Result<db::Database> DoConnect(const ctx::Context& ctx);
  Result<db::Database> ConnectedDB(const ctx::Context& ctx);
  // The URL handed to the data layer, every setting escaped on its own.
  Result<std::string> URL() const;
  std::string Text(std::string_view s) const;
  // The statement that proves the connection reaches the database.
  std::string_view PingSQL() const;
  // A statement on the pool, its rows rendered as they are read; logged as
  // Query is. `bound`: run with values (MySQL renders floats differently
  // then).
  Result<QueryResult> QueryRendered(const ctx::Context& ctx, const db::Database& db, std::string_view sql,
                                    const db::Args& args) const;
  // A statement on the pool, logged when it fails or runs longer than 200 ms.
  Result<db::Rows> Query(const ctx::Context& ctx, const db::Database& db, std::string_view sql,
                         const db::Args& args = {}) const;
  Result<db::ExecResult> Exec(const ctx::Context& ctx, const db::Database& db, std::string_view sql,
                              const db::Args& args) const;

  Result<std::vector<model::TableSchema>> InformationSchema(const ctx::Context& ctx, const db::Database& db);
  Result<std::vector<model::TableSchema>> SQLiteSchemas(const ctx::Context& ctx, const db::Database& db);

  DialectTraits traits_;
  domain::ConnectionConfigSchema config_;
  std::mutex mu_;
  std::optional<db::Database> db_;
};

}  // namespace vantri::connector::detail
