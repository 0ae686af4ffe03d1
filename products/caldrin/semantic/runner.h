// Runners that carry a translated statement to a database: the platform's
// own database, or a registered data source through its connector. Values
// are always bound to the "?" placeholders by the driver, never written
// into the text; the literal writer below is kept for callers that must
// hand over plain SQL text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/domain/query.h"
#include "platform/ierr/error.h"
#include "products/caldrin/semantic/filter.h"

namespace vantri::caldrin::semantic {

using domain::QueryResult;

class QueryRunner {
 public:
  virtual ~QueryRunner() = default;
  // The database the statements run on, whose rules the security rewrite follows.
  virtual db::Dialect Dialect() const = 0;
  virtual Result<QueryResult> RunQuery(const ctx::Context& ctx, const std::string& sql, const QueryArgs& args) = 0;
};

// The platform database; cells keep the driver's value types (times as
// RFC 3339 text). Shared by all queries.
class PlatformDBQueryRunner final : public QueryRunner {
 public:
  explicit PlatformDBQueryRunner(db::Database db) : db_(std::move(db)) {}
  db::Dialect Dialect() const override { return db_.GetDialect(); }
  Result<QueryResult> RunQuery(const ctx::Context& ctx, const std::string& sql, const QueryArgs& args) override;

 private:
  db::Database db_;
};

// One data source's connector for one query: connected, used once with the
// values bound on its handle, and closed on every way out.
class ConnectorQueryRunner final : public QueryRunner {
 public:
  explicit ConnectorQueryRunner(connector::ConnectorPtr conn) : conn_(std::move(conn)) {}
  db::Dialect Dialect() const override;
  Result<QueryResult> RunQuery(const ctx::Context& ctx, const std::string& sql, const QueryArgs& args) override;

 private:
  connector::ConnectorPtr conn_;
};

// A fresh connector for a data source id.
using ExecutionProvider = std::function<Result<connector::ConnectorPtr>(const ctx::Context& ctx, uint64_t id)>;

// The arguments as database values: lists and objects as their JSON text;
// an unsigned integer above the signed 64-bit range is refused
// (VALIDATION_ERROR), never wrapped.
Result<db::Args> toDBArgs(const QueryArgs& args);

// The SQL with each "?" placeholder outside quotes replaced by the literal
// of the next argument; SQL_GENERATION_ERROR when the counts differ or the
// text does not read plainly under the dialect (comments, ambiguous quoting).
Result<std::string> inlineArgs(std::string_view sql, const QueryArgs& args, db::Dialect dialect);
// NULL, 1/0, digits, the shortest float (1e+06, 2.5), else a string literal
// (of the JSON text for lists and objects). A text holding a NUL byte or a
// float that is not finite has no literal.
Result<std::string> quoteInlineArg(const Json& v, db::Dialect dialect);
// 'text' with quotes doubled; backslashes doubled too where the database
// reads them as escapes (MySQL).
std::string inlineStringLiteral(std::string_view text, db::Dialect dialect);

}  // namespace vantri::caldrin::semantic
