// Internal: the connector family and the value rendering it shares.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/connector/connector.h"

namespace vantri::connector::detail {

// How a time text without zone is placed.
enum class ZoneRule {
  UTC,             // no zone means UTC; a zone in the text is kept
  LocalWallClock,  // no zone means the machine's zone; a zone in the text is kept
  LocalInstant,    // a zoned text is shown in the machine's zone
};

// RFC 3339 of a database time text ("2024-01-02 10:00:00.5+08"), the
// fraction as far as needed, Z for a zero offset; none when the text is
// not a date or date and time.
std::optional<std::string> RenderTimeText(std::string_view s, ZoneRule rule);
// Shortest text that reads back at the value's own precision, with an
// exponent below 1e-4 and from 1e6 up ("1e+06", "0.5").
std::string FormatFloat64(double v);
std::string FormatFloat32(float v);

// One field of a result as a QueryResult value: null or a text.
Json RenderValue(db::Dialect d, const db::Rows& rows, const db::Row& row, size_t i, bool bound);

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
  // The handle, connecting on first use; called with mu_ held.
  Result<db::Database> DoConnect(const ctx::Context& ctx);
  Result<db::Database> ConnectedDB(const ctx::Context& ctx);
  // The URL handed to the data layer, every setting escaped on its own.
  Result<std::string> URL() const;
  std::string Text(std::string_view s) const;
  // The statement that proves the connection reaches the database.
  std::string_view PingSQL() const;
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
