// The factory and the connect-once statement execution of the three
// connectors.
#include "platform/connector/connector.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "platform/connector/internal.h"
#include "platform/ierr/ierr.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::connector {

namespace {

using Constructor = std::function<Result<ConnectorPtr>(domain::ConnectionConfigSchema)>;

const std::map<std::string, Constructor>& ConnectorMap() {
  static const std::map<std::string, Constructor> m = {
      {"POSTGRESQL", NewPostgreSQLConnector},
      {"SQLITE", NewSQLiteConnector},
      {"MYSQL", NewMySQLConnector},
  };
  return m;
}

// Upper case as far as it can reach the registered names: ASCII letters,
// and the dotless i and the long s, whose upper cases are I and S.
std::string UpperType(std::string_view t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t.substr(i, 2) == "\xC4\xB1") {
      out += 'I';
      ++i;
    } else if (t.substr(i, 2) == "\xC5\xBF") {
      out += 'S';
      ++i;
    } else {
      char c = t[i];
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeURLComponent(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string MaskValues(std::string text, std::vector<std::string> values) {
  // Longer values first: a value inside another leaves none of it shown.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& v : values) {
    if (v.empty()) continue;
    for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 3)) text.replace(at, v.size(), "***");
  }
  // A database cuts a long value it quotes (MariaDB after 64 characters):
  // a run of the value's leading bytes goes too, once it holds the first 16.
  constexpr size_t kCutHead = 16;
  for (const std::string& v : values) {
    if (v.size() <= kCutHead) continue;
    const std::string_view head(v.data(), kCutHead);
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 3)) {
      size_t n = kCutHead;
      while (n < v.size() && at + n < text.size() && text[at + n] == v[n]) ++n;
      text.replace(at, n, "***");
    }
  }
  return text;
}

db::Dialect DatabaseDialect(const Connector& c) {
  const std::string d = c.Dialect();
  if (d == "postgresql") return db::Dialect::Postgres;
  if (d == "mysql") return db::Dialect::MySQL;
  return db::Dialect::SQLite;
}

Result<ConnectorPtr> CreateConnector(const domain::DataSource& ds) {
  if (ds.Type.empty()) return Fail(NewError("data source type cannot be empty"));
  const auto& m = ConnectorMap();
  auto it = m.find(UpperType(ds.Type));
  if (it == m.end()) return Fail(NewError("unsupported data source type: " + ds.Type));
  domain::ConnectionConfigSchema c;
  c.Host = ds.ConnectionConfig.Host;
  c.Port = ds.ConnectionConfig.Port;
  c.User = ds.ConnectionConfig.User;
  c.Password = ds.ConnectionConfig.Password;
  c.Database = ds.ConnectionConfig.Database;
  c.Description = ds.ConnectionConfig.Description;
  c.Active = ds.ConnectionConfig.Active;
  return it->second(std::move(c));
}

Result<ConnectorPtr> NewMySQLConnector(domain::ConnectionConfigSchema config) {
  return std::make_shared<detail::SQLConnector>(detail::DialectTraits{db::Dialect::MySQL, "mysql", "MySQL"},
                                                std::move(config));
}
Result<ConnectorPtr> NewPostgreSQLConnector(domain::ConnectionConfigSchema config) {
  return std::make_shared<detail::SQLConnector>(
      detail::DialectTraits{db::Dialect::Postgres, "postgresql", "PostgreSQL"}, std::move(config));
}
Result<ConnectorPtr> NewSQLiteConnector(domain::ConnectionConfigSchema config) {
  return std::make_shared<detail::SQLConnector>(detail::DialectTraits{db::Dialect::SQLite, "sqlite", "SQLite"},
                                                std::move(config));
}

namespace detail {

namespace {

Error Coded(const ierr::QErr& base, std::string detail, const Error& cause) {
  return ierr::New(base, std::move(detail) + cause->Error(), cause);
}

// The session zone of PostgreSQL connections.
constexpr const char* kPostgresTimeZone = "Asia/Shanghai";
// The largest text or blob a statement may make on a SQLite data source.
constexpr int kSQLiteMaxValueLength = 64 << 20;

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// Runs a statement and logs it when it fails or is slow.
template <class F>
auto Logged(std::string_view sql, const db::Args& args, F&& run) {
  auto start = std::chrono::steady_clock::now();
  auto r = run();
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (!r) {
    log::Error("SQL statement failed", {{"sql", std::string(sql)}, {"error", LoggedErrorText(r.error()->Error(), args)}});
  } else if (elapsed > kSlowStatement) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    log::Warn("slow SQL statement", {{"sql", std::string(sql)}, {"elapsed_ms", static_cast<int64_t>(ms)}});
  }
  return r;
}

}  // namespace

std::string LoggedErrorText(std::string_view raw, const db::Args& args) {
  // Masked before the fields are dropped: a value may hold a line break.
  std::vector<std::string> values;
  auto add = [&](const db::Value& v) {
    if (auto s = std::get_if<std::string>(&v)) values.push_back(*s);
  };
  for (const db::Arg& a : args) {
    if (!a.IsList()) add(a.value());
    for (const db::Value& v : a.list()) add(v);
  }
  const std::string masked = MaskValues(std::string(raw), std::move(values));
  const std::string_view text = masked;
  std::string kept;
  bool skip = false;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (start > 0) {
      for (std::string_view field : {"DETAIL:  ", "HINT:  ", "QUERY:  ", "CONTEXT:  ", "LINE "})
        if (line.starts_with(field)) skip = field != "HINT:  " && field != "LINE ";
    }
    if (!skip) {
      if (start > 0) kept += '\n';
      kept += line;
    }
    start = end + 1;
  }
  return kept;
}

std::string SQLConnector::Text(std::string_view s) const {
  // "MySQL" in a message template becomes the connector's own name.
  std::string out(s);
  auto pos = out.find("MySQL");
  if (pos != std::string::npos) out.replace(pos, 5, traits_.display);
  return out;
}

Result<std::string> SQLConnector::URL() const {
  const auto& c = config_;
  switch (traits_.dialect) {
    case db::Dialect::SQLite:
      // The path as it stands; an empty one would mean a private in-memory
      // database per connection.
      if (c.Database.empty()) return Fail(NewError("empty database path"));
      if (c.Database == ":memory:") return std::string(":memory:");
      return "sqlite://" + c.Database;
    case db::Dialect::Postgres: {
      std::string url = "postgresql://" + EscapeURLComponent(c.User) + ":" + EscapeURLComponent(c.Password) + "@" +
                        EscapeURLComponent(c.Host);
      if (c.Port > 0) url += ":" + std::to_string(c.Port);
      url += "/" + EscapeURLComponent(c.Database) + "?sslmode=disable";
      return url;
    }
    case db::Dialect::MySQL: {
      // The data layer reads the host as it stands: refuse characters that
      // would move the rest of the URL into other settings.
      if (c.Host.find_first_of("/@?:#[]") != std::string::npos)
        return Fail(NewError("invalid host " + text::Quote(c.Host)));
      std::string url = "mysql://" + EscapeURLComponent(c.User) + ":" + EscapeURLComponent(c.Password) + "@" +
                        (c.Host.empty() ? std::string("127.0.0.1") : c.Host);
      if (c.Port > 0) url += ":" + std::to_string(c.Port);
      url += "/" + EscapeURLComponent(c.Database);
      return url;
    }
  }
  return Fail(NewError("unknown dialect"));
}

Result<db::Rows> SQLConnector::Query(const ctx::Context& ctx, const db::Database& db, std::string_view sql,
                                     const db::Args& args) const {
  // Without values a `?` stays as written (PostgreSQL's jsonb operators).
  return Logged(sql, args, [&] { return args.empty() ? db.QueryAsWritten(ctx, sql) : db.Query(ctx, sql, args); });
}

Result<QueryResult> SQLConnector::QueryRendered(const ctx::Context& ctx, const db::Database& db, std::string_view sql,
                                                const db::Args& args) const {
  return Logged(sql, args, [&]() -> Result<QueryResult> {
    ResultBuilder out(traits_.dialect, !args.empty());
    // Without values a `?` stays as written (PostgreSQL's jsonb operators).
    VT_CHECK(db.Scan(ctx, sql, args, out, args.empty()));
    return std::move(out).Take();
  });
}

Result<db::ExecResult> SQLConnector::Exec(const ctx::Context& ctx, const db::Database& db, std::string_view sql,
                                          const db::Args& args) const {
  return Logged(sql, args, [&] { return db.Exec(ctx, sql, args); });
}

// SQLite opens its file only when a statement needs it, and "SELECT 1"
// needs none: reading the schema makes an unreachable file fail the ping.
std::string_view SQLConnector::PingSQL() const {
  return traits_.dialect == db::Dialect::SQLite ? "SELECT count(*) FROM sqlite_master" : "SELECT 1";
}

Result<db::Database> SQLConnector::DoConnect(const ctx::Context& ctx) {
  if (db_) return *db_;
  auto url = URL();
  if (!url) return Fail(Coded(ierr::ErrDataSourceConnection, Text("failed to connect to MySQL database: "), url.error()));
  db::Options opts;
  opts.max_connections = 100;
  opts.mysql_changed_rows = true;
  // A SQLite source is someone else's file: never created, its journal
  // mode kept.
  opts.sqlite_create_folders = false;
  opts.sqlite_existing_file_only = true;
  // Statements written by users may not make values past this (zeroblob(1e9)).
  opts.sqlite_max_length = kSQLiteMaxValueLength;
  if (traits_.dialect == db::Dialect::Postgres) opts.time_zone = kPostgresTimeZone;
  auto opened = db::Database::Open(*url, opts);
  if (!opened)
    return Fail(Coded(ierr::ErrDataSourceConnection, Text("failed to connect to MySQL database: "), opened.error()));
  db::Database handle = std::move(*opened);
  if (auto ping = handle.Query(ctx, PingSQL()); !ping)
    return Fail(Coded(ierr::ErrDataSourceConnection, Text("failed to ping MySQL database: "), ping.error()));
  db_ = handle;
  log::Info(Text("Successfully connected to MySQL"), {{"database", config_.Database}});
  return handle;
}

Result<db::Database> SQLConnector::ConnectedDB(const ctx::Context& ctx) {
  std::lock_guard lock(mu_);
  return DoConnect(ctx);
}

Result<db::Database> SQLConnector::Connect(const ctx::Context& ctx) { return ConnectedDB(ctx); }

Result<QueryResult> SQLConnector::ExecuteSQL(const ctx::Context& ctx, std::string_view sql, const db::Args& args) {
  VT_TRY(auto db, ConnectedDB(ctx));
  auto res = QueryRendered(ctx, db, sql, args);
  if (!res) return Fail(Coded(ierr::ErrSQLExecution, "failed to execute SQL query: ", res.error()));
  return res;
}

Result<int64_t> SQLConnector::ExecWrite(const ctx::Context& ctx, std::string_view sql, const db::Args& args) {
  VT_TRY(auto db, ConnectedDB(ctx));
  auto res = Exec(ctx, db, sql, args);
  if (!res) return Fail(Coded(ierr::ErrSQLExecution, "failed to execute write SQL: ", res.error()));
  return res->rows_affected;
}

Status SQLConnector::TestConnection(const ctx::Context& ctx) {
  VT_TRY(auto db, ConnectedDB(ctx));
  if (auto ping = db.Query(ctx, PingSQL()); !ping)
    return Fail(Coded(ierr::ErrDataSourceConnection, Text("failed to ping MySQL database during test: "), ping.error()));
  return {};
}

Status SQLConnector::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  // The pool closes once no caller holds a copy of the handle any more.
  db_.reset();
  log::Info(Text("MySQL database connection closed"), {{"database", config_.Database}});
  return {};
}

std::string SQLConnector::TransformSQL(std::string_view sql) const {
  std::string out(sql);
  if (traits_.dialect != db::Dialect::MySQL) return out;
  static constexpr std::string_view from = "CURRENT_DATE", to = "CURDATE()";
  for (size_t pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + to.size()))
    out.replace(pos, from.size(), to);
  return out;
}

}  // namespace detail
}  // namespace vantri::connector

namespace vantri::connector {

Result<QueryResult> ExecuteReadOnlySQL(Connector& c, const ctx::Context& ctx, std::string_view sql,
                                       const ReadLimits& limits, ReadStats* stats, const db::Args& args) {
  VT_TRY(auto handle, c.Connect(ctx));
  return ExecuteReadOnlySQL(handle, ctx, sql, limits, stats, args);
}

Result<QueryResult> ExecuteReadOnlySQL(const db::Database& handle, const ctx::Context& ctx, std::string_view sql,
                                       const ReadLimits& limits, ReadStats* stats, const db::Args& args) {
  detail::ResultBuilder out(handle.GetDialect(), false);
  out.Keep(limits.keep_rows);
  out.Budget(limits.max_bytes, limits.max_cell_bytes);
  if (auto st = handle.ScanReadOnly(ctx, sql, out, args); !st)
    return Fail(ierr::New(ierr::ErrSQLExecution, "failed to execute SQL query: " + st.error()->Error(), st.error()));
  if (stats) *stats = {out.Seen(), out.RowsCutBySize(), out.CellsCut()};
  return std::move(out).Take();
}

Result<QueryResult> ExecuteReadOnlySQL(Connector& c, const ctx::Context& ctx, std::string_view sql,
                                       size_t keep_rows, int64_t* total_rows) {
  ReadStats stats;
  auto out = ExecuteReadOnlySQL(c, ctx, sql, ReadLimits{.keep_rows = keep_rows}, &stats);
  if (out && total_rows) *total_rows = stats.total_rows;
  return out;
}

}  // namespace vantri::connector
