/*
 * Sends a statement with its Json arguments to a database and returns the columns and rows. Both
 * runners first turn the arguments into database values with toDBArgs, so a refused argument stops
 * the query before the database is reached; one then queries the platform database and converts
 * its cells, the other opens, uses and closes a connector. The inlining functions stand apart from
 * that path: inlineArgs finds the placeholders with the lexer, gets a literal for each from
 * quoteInlineArg and has them put into the text.
 */
#include "products/caldrin/semantic/runner.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/auth/sql_strict.h"
#include "platform/text/text.h"
#include "products/caldrin/ontology/errors.h"

namespace vantri::caldrin::semantic {
namespace {

using ontology::Coded;

Error execError(const std::string& what, const Error& cause) {
  return Coded("SQL_EXECUTION_ERROR", 400, what + ErrorText(cause), cause);
}

// std::visit picks the overload by the stored type; a time becomes text, and bytes become a string
// of the same bytes, unencoded.
Json cellOf(const db::Value& v) {
  struct {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(int64_t i) const { return i; }
    Json operator()(double d) const { return d; }
    Json operator()(bool b) const { return b; }
    Json operator()(const std::string& s) const { return s; }
    Json operator()(const Time& t) const { return text::FormatRFC3339(t); }
    Json operator()(const db::Bytes& b) const { return std::string(b.begin(), b.end()); }
  } visit;
  return std::visit(visit, v);
}

// Shortest digits that read back; an exponent below -4 or from 6 up.
std::string shortestFloat(double v) {
  // Needs a finite value, since the text of an infinity has no exponent to find; quoteInlineArg
  // checks that first.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  // 2.5 is written as 2.5e+00, exponent 0, and goes to FormatFloat; 1000000 is 1e+06, exponent 6,
  // and keeps the exponent form.
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp >= -4 && exp < 6) return text::FormatFloat(v);
  std::string mant = sci.substr(0, e);
  std::string digits = std::to_string(exp < 0 ? -exp : exp);
  if (digits.size() < 2) digits.insert(0, "0");
  return mant + "e" + (exp < 0 ? "-" : "+") + digits;
}

}  // namespace

Result<QueryResult> PlatformDBQueryRunner::RunQuery(const ctx::Context& ctx, const std::string& sql,
                                                    const QueryArgs& args) {
  VT_TRY(db::Args bound, toDBArgs(args));
  auto rows = db_.Query(ctx, sql, bound);
  if (!rows) return Fail(execError("failed to execute SQL: ", rows.error()));
  QueryResult out;
  out.Columns = rows->Columns();
  // An empty result returns before Rows is created, so it carries the column names but no row
  // list, not even an empty one.
  if (rows->size() == 0) return out;
  out.Rows.emplace();
  out.Rows->reserve(rows->size());
  for (const auto& row : *rows) {
    std::vector<Json> cells;
    cells.reserve(row.size());
    for (size_t i = 0; i < row.size(); ++i) cells.push_back(cellOf(row[i]));
    out.Rows->push_back(std::move(cells));
  }
  return out;
}

db::Dialect ConnectorQueryRunner::Dialect() const {
  // A missing connector still gets an answer here, as this method cannot report an error; RunQuery
  // is where it is refused.
  return conn_ ? connector::DatabaseDialect(*conn_) : db::Dialect::SQLite;
}

Result<QueryResult> ConnectorQueryRunner::RunQuery(const ctx::Context& ctx, const std::string& sql,
                                                   const QueryArgs& args) {
  if (!conn_) return Fail(Coded("INTERNAL_SERVER_ERROR", 500, "connector is nil"));
  VT_TRY(db::Args bound, toDBArgs(args));
  VT_CHECK(conn_->Connect(ctx));
  // The guard is made only after Connect succeeds, so a failed connect returns without a Close.
  // From then on its destructor closes the connector whether ExecuteSQL succeeds or fails, and an
  // error from Close is dropped.
  struct closer {
    connector::Connector& c;
    ~closer() { (void)c.Close(); }
  } close{*conn_};
  return conn_->ExecuteSQL(ctx, conn_->TransformSQL(sql), bound);
}

Result<db::Args> toDBArgs(const QueryArgs& args) {
  db::Args out;
  out.reserve(args.size());
  for (const auto& a : args) {
    switch (a.type()) {
      case Json::value_t::null:
        out.emplace_back();
        break;
      case Json::value_t::boolean:
        out.emplace_back(a.get<bool>());
        break;
      case Json::value_t::number_integer:
        out.emplace_back(a.get<int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        const uint64_t u = a.get<uint64_t>();
        // 9223372036854775807 still fits; one more would turn negative in the cast below.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return Fail(ontology::Validation("value " + std::to_string(u) +
                                           " is outside the range of a signed 64-bit integer"));
        out.emplace_back(static_cast<int64_t>(u));
        break;
      }
      case Json::value_t::number_float:
        out.emplace_back(a.get<double>());
        break;
      case Json::value_t::string:
        out.emplace_back(a.get<std::string>());
        break;
      default:
        out.emplace_back(json::Write(a));
    }
  }
  return out;
}

std::string inlineStringLiteral(std::string_view s, db::Dialect dialect) { return auth::quoteSQL(s, '\'', dialect); }

Result<std::string> quoteInlineArg(const Json& v, db::Dialect dialect) {
  switch (v.type()) {
    case Json::value_t::null:
      return std::string("NULL");
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "1" : "0");
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return Fail(Coded("SQL_GENERATION_ERROR", 500, "a float that is not finite has no SQL literal"));
      return shortestFloat(d);
    }
    default:
      break;
  }
  std::string s = v.is_string() ? v.get<std::string>() : json::Write(v);
  if (s.find('\0') != std::string::npos)
    return Fail(Coded("SQL_GENERATION_ERROR", 500, "a text holding a NUL byte has no SQL literal"));
  return inlineStringLiteral(s, dialect);
}

Result<std::string> inlineArgs(std::string_view sql, const QueryArgs& args, db::Dialect dialect) {
  if (args.empty()) return std::string(sql);
  auto tokens = auth::lexStrictSQL(sql, dialect);
  if (!tokens)
    return Fail(Coded("SQL_GENERATION_ERROR", 500, "SQL cannot be read for inlining: " + ErrorText(tokens.error())));
  size_t marks = 0;
  for (const auto& t : *tokens) marks += t.kind == auth::strictToken::Param;
  // The loop below indexes args by the number of literals made so far, and equal counts are what
  // keep that index in range.
  if (marks > args.size()) return Fail(Coded("SQL_GENERATION_ERROR", 500, "SQL placeholder count exceeds arguments"));
  if (marks < args.size()) return Fail(Coded("SQL_GENERATION_ERROR", 500, "arguments count exceeds SQL placeholders"));
  std::vector<std::string> literals;
  literals.reserve(args.size());
  for (const auto& t : *tokens) {
    if (t.kind != auth::strictToken::Param) continue;
    VT_TRY(std::string lit, quoteInlineArg(args[literals.size()], dialect));
    // A literal never runs into its neighbours: "-" and "-5" would start a
    // comment, a word and '...' a prefixed string, 5 and a word one name.
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); };
    // The ends of the text count as a space. With -5, "a-?" becomes "a- -5"; with 5, "LIMIT?"
    // becomes "LIMIT 5"; with a text, "N?" gets a space before the quote. Bytes with the high bit
    // set count as word characters, so letters outside ASCII are kept apart too.
    const char before = t.begin > 0 ? sql[t.begin - 1] : ' ', after = t.end < sql.size() ? sql[t.end] : ' ';
    if ((before == '-' && lit.front() == '-') || (word(before) && (word(lit.front()) || lit.front() == '\'')))
      lit.insert(0, " ");
    // With 5, "?AND" becomes "5 AND", and a following dot is held off so that it is not read as
    // part of the number. A literal ending in a quote needs no space.
    if ((word(after) || after == '.') && word(lit.back())) lit += ' ';
    literals.push_back(std::move(lit));
  }
  // The callback's n counts placeholders from 1, while literals starts at 0 in the same token
  // order.
  return auth::replacePlaceholders(sql, *tokens, [&](size_t n) { return literals[n - 1]; });
}

}  // namespace vantri::caldrin::semantic
