// PostgreSQL connections over libpq: extended protocol (one statement per
// call), prepared statements cached per connection, results as text.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "platform/db/statement.h"

namespace vantri::db::detail {

namespace {

// Type OIDs of pg_type.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
              kDate = 1082, kTimestamp = 1114, kTimestamptz = 1184, kNumeric = 1700;

std::string TrimMessage(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Prefers the result's own message and falls back to the connection's when there is no result or
// its text is empty, as when a send fails. A failure without an SQLSTATE gets an empty state.
Error ResultError(PGconn* conn, const PGresult* res) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg = res ? TrimMessage(PQresultErrorMessage(res)) : "";
  if (msg.empty()) msg = TrimMessage(PQerrorMessage(conn));
  // libpq prefixes "ERROR:  "; the text after it is the database's message.
  for (const char* p : {"ERROR:  ", "FATAL:  "})
    if (msg.rfind(p, 0) == 0) msg.erase(0, std::string_view(p).size());
  return std::make_shared<DatabaseError>(Dialect::Postgres, state ? state : "", std::move(msg));
}

// Owns one PGresult and clears it on every way out of the scope; PQclear accepts null. A copy
// would clear the same result twice.
struct Res {
  PGresult* r = nullptr;
  ~Res() { PQclear(r); }
};

// Spells the non-finite values as PostgreSQL reads them. For the rest, to_chars writes the
// shortest text that parses back to the same double, whatever the locale: 0.1 gives "0.1".
std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating NUL, so the string is cut at p.
  return std::string(buf, p);
}

// PostgreSQL keeps microseconds; cutting finer digits here means the server has nothing left to
// round.
Time TruncateMicros(Time t) { return std::chrono::time_point_cast<std::chrono::microseconds>(t); }

// Reads both output forms of bytea. In the hex form each digit pair is one byte: `\x4869` gives
// 4*16+8 = 72 and 6*16+9 = 105. Anything else is taken as the older escape form.
Bytes DecodeBytea(std::string_view s) {
  Bytes out;
  auto hex = [](char c) { return std::max(HexDigit(c), 0); };
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    out.reserve((s.size() - 2) / 2);
    for (size_t i = 2; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(hex(s[i]) * 16 + hex(s[i + 1])));
    return out;
  }
  size_t len = 0;
  // libpq wants a NUL-terminated string, which a view does not promise, hence the copy. The buffer
  // it returns is libpq's and goes back through PQfreemem.
  unsigned char* p = PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(s).c_str()), &len);
  if (p) {
    out.assign(p, p + len);
    PQfreemem(p);
  }
  return out;
}

// Turns the server's text into a typed value by column type. Text that does not parse as its type
// breaks out of the switch and is returned as a string, so no value is lost.
Value Decode(Oid type, std::string_view s) {
  switch (type) {
    case kBool:
      return Value(s == "t");
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t x = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
      // The whole text must be consumed; a number followed by other characters stays a string.
      if (ec == std::errc() && p == s.data() + s.size()) return Value(x);
      break;
    }
    case kFloat4:
    case kFloat8:
    // A numeric can have more digits than a double holds; Collect passes the server's text along
    // with the decoded value.
    case kNumeric: {
      auto v = ToReal(Value(std::string(s)));
      if (v) return Value(*v);
      break;
    }
    case kDate:
    case kTimestamp:
    case kTimestamptz: {
      auto t = ParseDatabaseTime(s);
      if (t) return Value(*t);
      break;
    }
    case kBytea:
      return Value(DecodeBytea(s));
    default:
      break;
  }
  return Value(std::string(s));
}

// Replaces libpq's default notice processor, which prints to stderr.
void NoNotices(void*, const char*) {}

class PgConn final : public RunConn {
 public:
  explicit PgConn(PGconn* conn)
      : conn_(conn), cancel_(PQgetCancel(conn)), cache_(kStatementCacheSize, [this](std::string& name) {
          if (PQstatus(conn_) == CONNECTION_OK) PQclear(PQexec(conn_, ("DEALLOCATE " + name).c_str()));
        }) {}
  ~PgConn() override {
    // The cache's callback uses conn_, so the cache is emptied before PQfinish.
    cache_.Clear();
    if (cancel_) PQfreeCancel(cancel_);
    PQfinish(conn_);
  }

  Status Simple(const ctx::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return Fail(ctx.Err());
    CancelHook hook(ctx, [this] { Cancel(); });
    // PQexec uses the simple protocol, so one text may hold several statements separated by ";",
    // as the one in OpenPostgres does. The result is that of the last statement run.
    Res res{PQexec(conn_, std::string(sql).c_str())};
    auto status = PQresultStatus(res.r);
    // Checked before the status, so that a cancelled statement reports the context's error and not
    // the server's cancel message.
    if (hook.Fired()) return Fail(ctx.Err());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Fail(ResultError(conn_, res.r));
    return {};
  }

  bool Reusable() const override {
    // A cancel request may reach the server late and hit whatever runs next, so a connection that
    // ever sent one is not used again. Neither is one with a transaction still open or failed.
    return !canceled_.load() && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

 private:
  void Cancel() {
    // Set before the request goes out, so Reusable is already false when the cancel can take
    // effect.
    canceled_.store(true);
    char buf[256];
    // PQcancel sends over a connection of its own, so it works while conn_ is waiting for a
    // result.
    if (cancel_) PQcancel(cancel_, buf, sizeof buf);
  }

  // Converts the arguments to libpq's parallel arrays, prepares or finds the statement, sends it
  // and reads all its results. Each of rows, sink and er may be null; only those given are filled.
  Status Run(const ctx::Context& ctx, const Statement& st, std::optional<RowsBuilder>* rows, RowSink* sink,
             ExecResult* er) override {
    if (ctx.Done()) return Fail(ctx.Err());
    const size_t n = st.values.size();
    // A null argument keeps these defaults: type 0 leaves the type to the server, and a null
    // pointer is SQL NULL.
    std::vector<Oid> types(n, 0);
    // Sized once and never grown: values holds pointers into these strings, which a reallocation
    // would leave dangling.
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    // The parameter types are fixed when a statement is prepared, so they are part of the key. The
    // same SQL with an int64, a null and a string ends in `20,ns`; with a double first it ends in
    // `701,ns` and is prepared separately.
    std::string key = st.sql;
    key += '\x01';
    for (size_t i = 0; i < n; ++i) {
      const Value& v = *st.values[i];
      if (IsNull(v)) {
        key += 'n';
        continue;
      }
      if (auto x = std::get_if<int64_t>(&v)) {
        types[i] = kInt8;
        texts[i] = std::to_string(*x);
      } else if (auto d = std::get_if<double>(&v)) {
        types[i] = kFloat8;
        texts[i] = FormatDouble(*d);
      } else if (auto b = std::get_if<bool>(&v)) {
        types[i] = kBool;
        texts[i] = *b ? "true" : "false";
      } else if (auto s = std::get_if<std::string>(&v)) {
        // Text parameters travel as C strings: the value would end at a NUL,
        // which PostgreSQL text cannot hold anyway.
        if (s->find('\0') != std::string::npos)
          return Fail(NewError("db: argument " + std::to_string(i + 1) +
                               " holds a NUL byte, which postgres text cannot store"));
        values[i] = s->c_str();  // unknown type: the server reads it as the column needs
        lengths[i] = static_cast<int>(s->size());
        key += 's';
        continue;
      } else if (auto t = std::get_if<Time>(&v)) {
        types[i] = kTimestamptz;
        texts[i] = FormatDatabaseTime(TruncateMicros(*t));
      } else {
        const auto& by = std::get<Bytes>(v);
        types[i] = kBytea;
        static const char empty = 0;
        // An empty vector may have a null data pointer, which libpq would send as NULL; the static
        // byte keeps it an empty value.
        values[i] = by.empty() ? &empty : reinterpret_cast<const char*>(by.data());
        lengths[i] = static_cast<int>(by.size());
        // Binary format: the bytes go as they are, NULs included, and the length counts. For text
        // parameters libpq ignores the length.
        formats[i] = 1;
        key += 'b';
        continue;
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
      // The comma keeps the digits of neighbouring type OIDs apart.
      key += std::to_string(types[i]) + ",";
    }

    // The hook covers the prepare too: parsing waits on the table's locks.
    CancelHook hook(ctx, [this] { Cancel(); });
    for (int attempt = 0;; ++attempt) {
      auto prepared = Prepare(key, st.sql, types, hook);
      if (hook.Fired()) return Fail(ctx.Err());
      if (!prepared) return Fail(prepared.error());
      const std::string* name = *prepared;
      // The last argument, 0, asks for results as text, which Decode and DecodeBytea expect.
      if (!PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(n), values.data(), lengths.data(),
                               formats.data(), 0))
        return Fail(ResultError(conn_, nullptr));
      // A sink takes the rows one at a time as they arrive.
      if (sink) PQsetSingleRowMode(conn_);
      Error err;
      bool stale_plan = false;
      StreamState stream;
      std::vector<std::pair<Oid, int>> sources;  // PQftable, PQftablecol of each column
      // Read until null even after an error: libpq accepts no new command on the connection before
      // that.
      while (PGresult* r = NextResult(hook)) {
        Res res{r};
        const auto rs = PQresultStatus(r);
        if ((rs == PGRES_SINGLE_TUPLE || rs == PGRES_TUPLES_OK) && sources.empty())
          for (int j = 0; j < PQnfields(r); ++j) sources.emplace_back(PQftable(r, j), PQftablecol(r, j));
        switch (rs) {
          case PGRES_SINGLE_TUPLE:
            if (sink && !err) Stream(r, *sink, stream);
            break;
          // In single-row mode this result comes last and has no rows. It still has the columns,
          // so a sink learns them for an empty result too.
          case PGRES_TUPLES_OK:
            if (rows) Collect(r, *rows);
            if (sink && !err) Stream(r, *sink, stream);
            // PQcmdTuples gives the count as text, "3" after an update of three rows, and an empty
            // string where there is none, which atoll reads as 0.
            if (er) er->rows_affected = std::atoll(PQcmdTuples(r));
            break;
          case PGRES_COMMAND_OK:
            if (er) er->rows_affected = std::atoll(PQcmdTuples(r));
            // A command without a result set still gives the caller a row set, with no columns.
            if (rows && !*rows) rows->emplace(std::vector<std::string>{});
            break;
          default:
            if (!err) {
              err = ResultError(conn_, r);
              const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
              // The state 0A000 covers any unsupported feature, so the text must also name the
              // cached plan. The server raises this when a table change alters the result type of
              // a prepared statement.
              stale_plan = state && std::string_view(state) == "0A000" &&
                           std::string_view(PQresultErrorMessage(r)).find("cached plan") != std::string_view::npos;
            }
        }
      }
      if (hook.Fired()) return Fail(ctx.Err());
      if (!err) {
        // The lookup may send queries of its own, which is possible only now that the results are
        // read to the end.
        if ((rows && *rows) || (sink && stream.started)) {
          auto origins = Origins(sources);
          if (!origins.empty()) {
            if (rows && *rows) (*rows)->SetColumnOrigins(origins);
            if (sink && stream.started) sink->Origins(std::move(origins));
          }
        }
        return {};
      }
      // Erasing the key makes the next Prepare parse the statement anew. The retry happens once,
      // and only if the sink has had no rows, which it would otherwise get twice. In a transaction
      // the error has already aborted it, so the caller gets the error.
      if (stale_plan) {
        cache_.Erase(key);
        // Outside a transaction the statement can run again on a new plan.
        if (attempt == 0 && PQtransactionStatus(conn_) == PQTRANS_IDLE && stream.rows == 0) {
          if (rows) rows->reset();
          continue;
        }
      }
      return Fail(err);
    }
  }

  // The names behind (table OID, column number) pairs, read from the
  // catalogue once per table and kept for the connection. Inside a
  // transaction the lookup runs under a savepoint, so that a failed lookup
  // (origins then stay empty) leaves the transaction usable.
  std::vector<ColumnOrigin> Origins(const std::vector<std::pair<Oid, int>>& sources) {
    std::set<Oid> missing;
    // An expression such as count(*) has table 0, and system columns have negative numbers;
    // neither is looked up.
    for (const auto& [table, column] : sources)
      if (table != 0 && column > 0 && !originTables_.contains(table)) missing.insert(table);
    if (!missing.empty()) LoadOrigins(missing);
    // Entries line up with the result columns. For `SELECT name, count(*)` the first is filled and
    // the second stays blank; if all would be blank, the list is returned empty and Run sets
    // nothing.
    std::vector<ColumnOrigin> out(sources.size());
    bool any = false;
    for (size_t j = 0; j < sources.size(); ++j) {
      auto it = originNames_.find(sources[j]);
      if (it == originNames_.end()) continue;
      out[j] = it->second;
      any = true;
    }
    if (!any) out.clear();
    return out;
  }

  void LoadOrigins(const std::set<Oid>& tables) {
    if (originTables_.size() > 4096) {
      originTables_.clear();
      originNames_.clear();
    }
    // Builds an array literal such as {16385,16390}, so one parameter carries any number of
    // tables.
    std::string list = "{";
    for (Oid t : tables) list += (list.size() > 1 ? "," : "") + std::to_string(t);
    list += "}";
    const bool in_tx = PQtransactionStatus(conn_) == PQTRANS_INTRANS;
    if (in_tx) PQclear(PQexec(conn_, "SAVEPOINT vt_column_origins"));
    const char* values[] = {list.c_str()};
    Res res{PQexecParams(conn_,
                         "SELECT a.attrelid::bigint, a.attnum::integer, c.relname, a.attname "
                         "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                         "WHERE a.attrelid = ANY($1::oid[]) AND a.attnum > 0",
                         1, nullptr, values, nullptr, nullptr, 0)};
    const bool ok = PQresultStatus(res.r) == PGRES_TUPLES_OK;
    if (ok) {
      for (int i = 0; i < PQntuples(res.r); ++i) {
        // OIDs are unsigned 32-bit numbers and can exceed what an int holds.
        const Oid table = static_cast<Oid>(std::strtoull(PQgetvalue(res.r, i, 0), nullptr, 10));
        const int column = std::atoi(PQgetvalue(res.r, i, 1));
        originNames_[{table, column}] = ColumnOrigin{PQgetvalue(res.r, i, 2), PQgetvalue(res.r, i, 3)};
      }
      // Recorded only on success, so a failed lookup is tried again by a later statement. Tables
      // that gave no rows are recorded too and not asked for again.
      originTables_.insert(tables.begin(), tables.end());
    }
    if (in_tx)
      PQclear(PQexec(conn_, ok ? "RELEASE SAVEPOINT vt_column_origins" : "ROLLBACK TO SAVEPOINT vt_column_origins"));
  }

  // Returns the server-side name for the key, preparing the statement on first use. The string
  // belongs to the cache and is valid only while its entry stays there.
  Result<const std::string*> Prepare(const std::string& key, const std::string& sql, const std::vector<Oid>& types,
                                     const CancelHook& hook) {
    if (std::string* name = cache_.Get(key)) return name;
    // The counter only goes up, so a name is not used twice on a connection, even after a failed
    // prepare.
    std::string name = "vt_" + std::to_string(++next_id_);
    if (!PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()))
      return Fail(ResultError(conn_, nullptr));
    Error err;
    // A lost connection can end the loop with no result at all; the flag tells that from success,
    // and the error then comes from the connection.
    bool prepared = false;
    while (PGresult* r = NextResult(hook)) {
      Res res{r};
      if (PQresultStatus(r) == PGRES_COMMAND_OK) {
        prepared = true;
      } else if (!err) {
        err = ResultError(conn_, r);
      }
    }
    if (err || !prepared) return Fail(err ? err : ResultError(conn_, nullptr));
    // Stored only once the server has accepted it and the results are read to the end, since
    // dropping an older entry runs a DEALLOCATE on this connection.
    return &cache_.Put(key, std::move(name));
  }

  // The next result of the statement in flight, as PQgetResult. While the
  // context is done and no result has come, the cancel goes again now and
  // then: one that reached the server before the statement started there
  // was lost.
  PGresult* NextResult(const CancelHook& hook) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kCancelAgain = std::chrono::milliseconds(200);
    std::optional<Clock::time_point> next_cancel;
    while (PQisBusy(conn_) && PQsocket(conn_) >= 0) {
      if (hook.Fired()) {
        auto now = Clock::now();
        // With the hook fired, the first pass only starts the clock; later passes send again about
        // every 200 ms until a result comes.
        if (!next_cancel) {
          next_cancel = now + kCancelAgain;  // the hook has just sent one
        } else if (now >= *next_cancel) {
          Cancel();
          next_cancel = now + kCancelAgain;
        }
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      // The 50 ms limit lets the loop notice a fired hook while the server stays silent. A signal
      // interrupting poll just means another pass.
      int rc = ::poll(&p, 1, 50);
      if (rc < 0 && errno != EINTR) break;
      // A broken connection is PQgetResult's to report.
      if (rc > 0 && !PQconsumeInput(conn_)) break;
    }
    return PQgetResult(conn_);
  }

  // Kept across results, since in single-row mode each row arrives as a PGresult of its own.
  struct StreamState {
    bool started = false;
    size_t rows = 0;
    std::vector<Oid> types;
    std::vector<FieldView> fields;
    std::vector<Bytes> bytes;  // decoded bytea, per column
  };

  // The rows of a result (one, in single-row mode) to the sink; the
  // columns first, once.
  static void Stream(PGresult* r, RowSink& sink, StreamState& s) {
    const int nf = PQnfields(r);
    if (!s.started) {
      s.started = true;
      std::vector<std::string> names, oids;
      for (int j = 0; j < nf; ++j) {
        names.emplace_back(PQfname(r, j));
        oids.push_back(std::to_string(PQftype(r, j)));
        s.types.push_back(PQftype(r, j));
      }
      if (nf > 0) sink.Columns(std::move(names), std::move(oids));
      s.fields.resize(static_cast<size_t>(nf));
      s.bytes.resize(static_cast<size_t>(nf));
    }
    const int nt = PQntuples(r);
    for (int i = 0; i < nt; ++i) {
      for (int j = 0; j < nf; ++j) {
        FieldView& f = s.fields[static_cast<size_t>(j)];
        // The views are reused from row to row; without this a NULL would show the previous row's
        // value.
        f = FieldView{};
        if (PQgetisnull(r, i, j)) continue;
        std::string_view v(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)));
        if (s.types[static_cast<size_t>(j)] == kBytea) {
          Bytes& b = s.bytes[static_cast<size_t>(j)];
          b = DecodeBytea(v);
          f.kind = FieldView::Kind::Bytes;
          // Points into the state's buffer, which the next row overwrites, while text fields point
          // into the result, which Run clears after Stream. A sink must copy what it keeps beyond
          // Row.
          f.text = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
        } else {
          f.kind = FieldView::Kind::Text;
          f.text = v;
        }
      }
      ++s.rows;
      sink.Row(s.fields);
    }
  }

  // Sets up the columns from the first result, even one without rows, then adds each field both
  // decoded and as the server's text.
  static void Collect(PGresult* r, std::optional<RowsBuilder>& rows) {
    int nf = PQnfields(r);
    if (!rows) {
      std::vector<std::string> names;
      std::vector<std::string> oids;
      for (int j = 0; j < nf; ++j) {
        names.emplace_back(PQfname(r, j));
        oids.push_back(std::to_string(PQftype(r, j)));
      }
      rows.emplace(std::move(names));
      rows->SetColumnTypes(std::move(oids));
    }
    std::vector<Oid> types(static_cast<size_t>(nf));
    for (int j = 0; j < nf; ++j) types[static_cast<size_t>(j)] = PQftype(r, j);
    int nt = PQntuples(r);
    for (int i = 0; i < nt; ++i) {
      rows->BeginRow();
      for (int j = 0; j < nf; ++j) {
        if (PQgetisnull(r, i, j)) {
          rows->Add(Value());
          continue;
        }
        std::string_view s(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)));
        Oid t = types[static_cast<size_t>(j)];
        rows->Add(Decode(t, s), std::string(s));
      }
    }
  }

  PGconn* conn_;
  // Tables already looked up, including those without names in originNames_.
  std::set<Oid> originTables_;
  std::map<std::pair<Oid, int>, ColumnOrigin> originNames_;
  PGcancel* cancel_;
  StatementCache<std::string> cache_;
  uint64_t next_id_ = 0;
  // Never reset: one cancel retires the connection. Atomic because the cancel hook may set it
  // while another thread waits in libpq.
  std::atomic<bool> canceled_{false};
};

constexpr const char* kConnectTimeoutSeconds = "10";

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& url, const std::string& time_zone) {
  // A server that accepts and never answers would hold the caller forever:
  // connect_timeout defaults to 10 s; one given in the URL wins (libpq keeps
  // the last value of a repeated key).
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  // With the last argument of PQconnectdbParams at 1, the dbname value is expanded as a whole
  // connection string or URL. It comes after the timeout, so its own settings win.
  const char* values[] = {kConnectTimeoutSeconds, url.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (!conn) return Fail(NewError("db: cannot connect to postgres: out of memory"));
  // A failed attempt still returns an object, which holds the message and must be finished; the
  // message is copied out first.
  if (PQstatus(conn) != CONNECTION_OK) {
    Error err = NewError("db: cannot connect to postgres: " + TrimMessage(PQerrorMessage(conn)));
    PQfinish(conn);
    return Fail(err);
  }
  PQsetNoticeProcessor(conn, NoNotices, nullptr);
  PQsetClientEncoding(conn, "UTF8");
  // From here PgConn owns the connection, so an early return below closes it.
  auto c = std::make_unique<PgConn>(conn);
  std::string zone = time_zone.empty() ? "UTC" : time_zone;  // checked by Open
  // Fixes the session's zone and the ISO date style, so that times arrive in one text form for
  // ParseDatabaseTime whatever the server's defaults.
  VT_CHECK(c->Simple(ctx::Background(), "SET TIME ZONE '" + zone + "'; SET DateStyle TO ISO"));
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace vantri::db::detail
