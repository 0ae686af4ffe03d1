/*
 * Opens a database from a URL and runs statements on it through connection pools, for SQLite,
 * PostgreSQL and MySQL. Open picks the dialect and builds the pools: one for PostgreSQL or MySQL,
 * a single writer plus readers for a SQLite file, the writer alone for an in-memory database. A
 * query or exec is first rewritten for the dialect, then takes a lease on a connection, and the
 * lease hands the connection back when it goes out of scope. A transaction keeps one lease from
 * its begin to its commit or rollback, and holds the pools alive for that time.
 */
#include "platform/db/db.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/db/sqlite_checkpoint.h"
#include "platform/db/statement.h"

namespace vantri::db {

std::string_view DialectName(Dialect d) {
  switch (d) {
    case Dialect::SQLite:
      return "sqlite";
    case Dialect::Postgres:
      return "postgres";
    case Dialect::MySQL:
      return "mysql";
  }
  return "unknown";
}

bool IsUniqueViolation(const Error& err) {
  // Walks the chain of wrapped errors, so a violation is still found after callers have added
  // context with Wrap. Links that are not a DatabaseError are stepped over, and a null error gives
  // false.
  for (Error e = err; e; e = e->Unwrap()) {
    auto dbe = std::dynamic_pointer_cast<const DatabaseError>(e);
    if (!dbe) continue;
    switch (dbe->dialect) {
      case Dialect::SQLite:
        if (dbe->code == "2067" || dbe->code == "1555") return true;  // UNIQUE, PRIMARYKEY
        break;
      case Dialect::Postgres:
        if (dbe->code == "23505") return true;
        break;
      case Dialect::MySQL:
        if (dbe->code == "1062") return true;  // ER_DUP_ENTRY
        break;
    }
  }
  return false;
}

// The static is built on first use and the same object is returned from then on, as for the other
// fixed errors below.
const Error& ErrNoRows() {
  static const Error e = NewError("db: no rows in result set");
  return e;
}
const Error& ErrMultipleStatements() {
  static const Error e = NewError("db: only one statement per call is allowed");
  return e;
}
const Error& ErrTxDone() {
  static const Error e = NewError("db: transaction has already been committed or rolled back");
  return e;
}
const Error& ErrNotOpen() {
  static const Error e = NewError("db: database is not open");
  return e;
}

// Exact, case-sensitive match from the left. With two columns of the same name, as in a join that
// selects id twice, the first one wins. The pointer goes into this row and is valid only as long
// as the row is.
const Value* Row::Get(std::string_view column) const {
  for (size_t i = 0; i < columns_->size() && i < fields_.size(); ++i)
    if ((*columns_)[i] == column) return &fields_[i].value;
  return nullptr;
}

// Prefers the text stored with the field, then a string or the raw bytes of a blob. Other kinds of
// value are not formatted here. The index is not checked, so it must be below the number of
// fields.
std::string_view Row::Text(size_t i) const {
  const Field& f = fields_[i];
  if (f.has_text) return f.text;
  if (auto s = std::get_if<std::string>(&f.value)) return *s;
  if (auto b = std::get_if<Bytes>(&f.value)) return {reinterpret_cast<const char*>(b->data()), b->size()};
  return f.text;
}

// The statement runs to its end and the rows after the first are dropped; no limit is added to the
// SQL.
Result<Row> Session::QueryRow(const ctx::Context& ctx, std::string_view sql, const Args& args) const {
  VT_TRY(auto rows, Query(ctx, sql, args));
  if (rows.empty()) return Fail(ErrNoRows());
  return rows[0];
}

// A dot separates parts, each quoted by itself, and a quote character inside a part is doubled.
// For PostgreSQL, public.a"b becomes "public"."a""b". A name that itself contains a dot therefore
// cannot be written as one identifier here.
void AppendQuotedIdent(std::string& out, Dialect d, std::string_view name) {
  const char q = d == Dialect::MySQL ? '`' : '"';
  out += q;
  for (char c : name) {
    if (c == '.') {
      out += q;
      out += '.';
      out += q;
    } else {
      if (c == q) out += q;
      out += c;
    }
  }
  out += q;
}

std::string QuoteIdent(Dialect d, std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendQuotedIdent(out, d, name);
  return out;
}

namespace detail {

// A bounded set of connections opened on demand and kept for reuse.
class ConnPool {
 public:
  // A limit below 1 is raised to 1, since with no slot at all Acquire could never succeed.
  ConnPool(ConnFactory factory, int max) : factory_(std::move(factory)), max_(max < 1 ? 1 : max) {}

  // Move-only ownership of one connection. Destroying or resetting it returns the connection, so
  // the pool must outlive its leases.
  class Lease {
   public:
    Lease() = default;
    Lease(ConnPool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    // The source keeps its pool pointer but loses its connection, which turns its later Reset into
    // a no-op.
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        // The connection held so far goes back to its own pool before the pointer to that pool is
        // replaced.
        Reset();
        pool_ = o.pool_;
        conn_ = std::move(o.conn_);
      }
      return *this;
    }
    ~Lease() { Reset(); }
    void Reset() {
      if (conn_) pool_->Release(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }
    explicit operator bool() const { return static_cast<bool>(conn_); }

   private:
    ConnPool* pool_ = nullptr;
    std::unique_ptr<Conn> conn_;
  };

  // Waits for a free connection until the context ends or, when given, the
  // timeout passes (`on_timeout` is then returned).
  Result<Lease> Acquire(const ctx::Context& ctx, std::optional<std::chrono::milliseconds> timeout = {},
                        Error on_timeout = nullptr) {
    // A context that has already ended fails here, even when a connection is free.
    if (ctx.Done()) return Fail(ctx.Err());
    std::unique_lock lock(mu_);
    // There is room when a connection lies idle or a new one may still be opened.
    auto ready = [&] { return !idle_.empty() || open_ < max_; };
    if (!ready()) {
      std::stop_token token = ctx.StopToken();
      // Both waits return the value of the predicate, so false means either that the context was
      // stopped or that the time ran out. The check of ctx.Done() below tells the two apart.
      bool ok = timeout ? cv_.wait_for(lock, token, *timeout, ready) : cv_.wait(lock, token, ready);
      if (!ok) {
        if (ctx.Done()) return Fail(ctx.Err());
        return Fail(on_timeout ? on_timeout : NewError("db: timed out waiting for a connection"));
      }
    }
    if (!idle_.empty()) {
      // The connection returned last is reused first.
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    // The slot is claimed before the lock is dropped. Opening can be slow and must not block other
    // callers, yet they have to see the slot as taken or the pool could pass its limit.
    ++open_;
    lock.unlock();
    auto c = factory_();
    if (!c) {
      // A failed open gives its slot back and wakes one waiter, which may now try to open a
      // connection itself.
      lock.lock();
      --open_;
      cv_.notify_one();
      return Fail(c.error());
    }
    return Lease(this, std::move(*c));
  }

  // Called by Lease::Reset with a connection that is not null. One that cannot be reused is closed
  // and its slot freed; the waiter woken then opens a fresh one.
  void Release(std::unique_ptr<Conn> c) {
    if (!c->Reusable()) {
      c.reset();  // closes outside the lock
      std::lock_guard lock(mu_);
      --open_;
    } else {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(c));
    }
    cv_.notify_one();
  }

 private:
  ConnFactory factory_;
  const int max_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  // Connections that exist or are being opened, idle and leased alike. Returning one to idle_
  // leaves the count as it is.
  int open_ = 0;
};

// The connections behind a Database, shared with its transactions. Which pools are set tells the
// kind: writer is null for PostgreSQL and MySQL, and main is null for in-memory SQLite.
class Pool {
 public:
  static uint64_t NextIdentity() {
    static std::atomic<uint64_t> last{0};
    // Numbers start at 1, which leaves 0 for a Database that is not open. Relaxed order is enough
    // because only uniqueness matters.
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  const uint64_t identity = NextIdentity();
  Dialect dialect = Dialect::SQLite;
  // PostgreSQL and MySQL: every connection. SQLite: the readers (none for
  // an in-memory database).
  std::unique_ptr<ConnPool> main;
  // SQLite: the one writer connection.
  std::unique_ptr<ConnPool> writer;
  // SQLite file: readers kept with query_only on, for read-only runs and
  // checked prepares (turning it on and off expires every prepared
  // statement of a connection).
  std::unique_ptr<ConnPool> readonly;
  // SQLite file: copies the writer's log into the file.
  std::shared_ptr<WalCheckpointer> checkpointer;
  std::chrono::milliseconds busy_timeout{5000};

  // The checkpointer ends before the connections close; the last of them
  // copies what is left of the log, as the engine does at close.
  ~Pool() {
    // An explicit stop is needed because the writer pool's factory holds a reference to the
    // checkpointer too, so dropping this one would not end it.
    if (checkpointer) checkpointer->Stop();
  }

  // Waits for the single writer no longer than the busy timeout, then reports the same code 5 that
  // SQLite gives for a locked database. Callers can thus treat waiting in this process and waiting
  // on another one alike.
  Result<ConnPool::Lease> Writer(const ctx::Context& ctx) {
    static const Error busy = std::make_shared<DatabaseError>(Dialect::SQLite, "5", "database is locked");
    return writer->Acquire(ctx, busy_timeout, busy);
  }
  // The connection for a statement that may write.
  Result<ConnPool::Lease> ForWrite(const ctx::Context& ctx) {
    if (writer) return Writer(ctx);
    // PostgreSQL and MySQL set no time limit of their own here; only the context ends the wait.
    return main->Acquire(ctx);
  }
};

// What a Tx owns while it runs. The lease is declared after the pool and so is destroyed before
// it, which lets it return its connection to a pool that still exists.
class TxState {
 public:
  std::shared_ptr<Pool> pool;
  ConnPool::Lease lease;
  bool done = false;
  // PostgreSQL aborts the whole transaction at the first failed statement.
  Error aborted;

  Status End(bool commit) {
    if (done) return Fail(ErrTxDone());
    // Set before anything is sent: a transaction ends once, and a second call gets ErrTxDone even
    // if this commit fails.
    done = true;
    // The background context lets the closing statement go out even if the caller's context has
    // ended; otherwise the connection could return to the pool with its transaction open.
    auto bg = ctx::Background();
    Status st;
    if (commit && aborted) {
      (void)lease->Simple(bg, "ROLLBACK");
      // PostgreSQL answers COMMIT of an aborted transaction with a rollback and no error. Rolling
      // back and returning the first failure keeps that from looking like a successful commit.
      st = Fail(Wrap("db: transaction rolled back after a failed statement: ", aborted));
    } else if (commit) {
      st = lease->Simple(bg, "COMMIT");
      // A failed COMMIT can leave the transaction open, as SQLite does when it is busy, so it is
      // rolled back before the connection is reused.
      if (!st) (void)lease->Simple(bg, "ROLLBACK");
    } else {
      st = lease->Simple(bg, "ROLLBACK");
    }
    // Comes last, because the next caller may get the connection at once.
    lease.Reset();
    return st;
  }

  template <class R>
  R Note(R r) {
    // Keeps the first error only: later statements fail just because the transaction is already
    // aborted. The result itself passes through unchanged.
    if (!r && pool->dialect == Dialect::Postgres && !aborted) aborted = r.error();
    return r;
  }
};

}  // namespace detail

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Statements that may only read start with one of these words.
bool LooksLikeRead(std::string_view sql) {
  std::string word = detail::FirstKeyword(sql);
  return word == "SELECT" || word == "WITH" || word == "VALUES" || word == "EXPLAIN";
}

}  // namespace

Result<Database> Database::Open(std::string_view url, const Options& options) {
  auto pool = std::make_shared<detail::Pool>();
  pool->busy_timeout = options.busy_timeout;
  if (text::TrimUnicodeSpace(url).empty()) return Fail(NewError("db: empty database URL"));
  if (StartsWith(url, "postgres://") || StartsWith(url, "postgresql://")) {
    pool->dialect = Dialect::Postgres;
    std::string u(url);
    std::string tz = options.time_zone;
    // Letters, digits and / _ + - pass, so Europe/Berlin is accepted while a quote, space or
    // semicolon is refused. An empty zone passes as well.
    for (char c : tz)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '+' && c != '-')
        return Fail(NewError("db: invalid time zone " + text::Quote(tz)));
    // The factory runs long after this call returns, so it captures owned strings and not the view
    // of the URL.
    pool->main = std::make_unique<detail::ConnPool>([u, tz] { return detail::OpenPostgres(u, tz); },
                                                    options.max_connections > 0 ? options.max_connections : 10);
  } else if (StartsWith(url, "mysql://")) {
    pool->dialect = Dialect::MySQL;
    VT_TRY(auto config, detail::ParseMySQLURL(url));
    config.changed_rows = options.mysql_changed_rows;
    pool->main = std::make_unique<detail::ConnPool>([config] { return detail::OpenMySQL(config); },
                                                    options.max_connections > 0 ? options.max_connections : 10);
  } else {
    std::string_view path = url;
    if (StartsWith(path, "sqlite://")) {
      path.remove_prefix(9);
    } else if (StartsWith(path, "sqlite:")) {
      // Text with no scheme at all, such as data/app.db, falls through these tests and is taken as
      // a SQLite path.
      path.remove_prefix(7);
    } else if (path.find("://") != std::string_view::npos) {
      return Fail(NewError("db: unsupported database URL scheme " +
                           text::Quote(path.substr(0, path.find("://")))));
    }
    // "path?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)": the
    // busy timeout is taken; WAL and foreign keys are always on.
    auto busy_timeout = options.busy_timeout;
    if (auto q = path.find('?'); q != std::string_view::npos) {
      // A busy timeout given here replaces the one from the options, and the last one wins if it
      // is repeated. Other parameters are skipped without an error.
      for (const std::string& kv : text::Split(path.substr(q + 1), "&")) {
        constexpr std::string_view key = "_pragma=busy_timeout(";
        if (StartsWith(kv, key) && kv.back() == ')') {
          int ms = 0;
          // For _pragma=busy_timeout(250) the key has 21 characters and the whole 25, so 25 - 21 -
          // 1 = 3 characters remain: 250.
          std::string_view num = std::string_view(kv).substr(key.size(), kv.size() - key.size() - 1);
          auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), ms);
          // The number must fill the parentheses completely: empty, 5s and -1 are all refused,
          // while 0 is allowed.
          if (ec != std::errc() || p != num.data() + num.size() || ms < 0)
            return Fail(NewError("db: invalid busy timeout in " + text::Quote(kv)));
          busy_timeout = std::chrono::milliseconds(ms);
        }
      }
      path = path.substr(0, q);
    }
    if (path.empty()) return Fail(NewError("db: empty sqlite path"));
    pool->busy_timeout = busy_timeout;
    detail::SQLiteConfig writer{std::string(path), busy_timeout, true, options.sqlite_existing_file_only};
    writer.max_length = options.sqlite_max_length;
    // Each connection to :memory: gets a database of its own, so readers would see none of the
    // writer's tables. Such a database has the writer pool only.
    if (writer.path != ":memory:") {
      std::error_code ec;
      auto parent = std::filesystem::path(writer.path).parent_path();
      if (!parent.empty() && options.sqlite_create_folders) std::filesystem::create_directories(parent, ec);
      // The code stays clear when no folder had to be made, as for a bare app.db or with folder
      // creation turned off.
      if (ec) return Fail(NewError("db: cannot create folder " + text::Quote(parent.string()) + ": " + ec.message()));
      detail::SQLiteConfig reader = writer;
      reader.writer = false;
      // Readers run side by side in WAL mode: one per core (4 to 32).
      int readers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 4, 32);
      pool->main = std::make_unique<detail::ConnPool>([reader] { return detail::OpenSQLite(reader); },
                                                      options.max_connections > 0 ? options.max_connections : readers);
      detail::SQLiteConfig kept = reader;
      kept.query_only = true;
      pool->readonly = std::make_unique<detail::ConnPool>([kept] { return detail::OpenSQLite(kept); },
                                                          options.max_connections > 0 ? options.max_connections : readers);
      // A restart of the log holds the writers up: far less than they wait
      // for a lock, and never when they wait for none.
      detail::WalCheckpointer::Limits limits;
      // With a busy timeout of 5000 ms the wait for a restart is at most 500 ms, or less if the
      // default is lower.
      limits.restart_wait = std::min(limits.restart_wait, busy_timeout / 10);
      if (busy_timeout.count() == 0) limits.restart_pages = std::numeric_limits<int>::max();
      pool->checkpointer =
          std::make_shared<detail::WalCheckpointer>([reader] { return detail::OpenSQLite(reader); }, limits);
    }
    // A limit of 1 makes the writes of this process queue in the pool. This must come after the
    // checkpointer is set, because the lambda copies the pointer now. Each writer connection is
    // put under watch as it opens, including one that replaces a closed one.
    pool->writer = std::make_unique<detail::ConnPool>(
        [writer, checkpointer = pool->checkpointer]() -> Result<std::unique_ptr<detail::Conn>> {
          VT_TRY(auto conn, detail::OpenSQLite(writer));
          if (checkpointer) checkpointer->Watch(*conn);
          return conn;
        },
        1);
  }
  // Open one connection now so that a wrong URL fails here.
  {
    // For SQLite this opens the writer; readers open on first use. The lease ends with the block,
    // so the connection is idle and ready for the first caller.
    VT_TRY(auto lease, pool->ForWrite(ctx::Background()));
  }
  Database db;
  db.pool_ = std::move(pool);
  return db;
}

// SQLite is also the answer for a Database that is not open, so this does not tell whether it is.
Dialect Database::GetDialect() const { return pool_ ? pool_->dialect : Dialect::SQLite; }
uint64_t Database::Identity() const { return pool_ ? pool_->identity : 0; }

Status Session::PrepareAuthorized(const ctx::Context&, std::string_view, Authorizer, void*) const {
  return Fail(NewError("db: the authorizer is SQLite's only"));
}

Status Database::PrepareAuthorized(const ctx::Context& ctx, std::string_view sql, Authorizer authorizer,
                                   void* arg) const {
  if (!pool_) return Fail(ErrNotOpen());
  // The qualified call goes straight to the base version, which returns the error for the other
  // dialects.
  if (pool_->dialect != Dialect::SQLite) return Session::PrepareAuthorized(ctx, sql, authorizer, arg);
  // A SQLite file prepares on a read-only connection, beside its writer.
  VT_TRY(auto lease, pool_->readonly ? pool_->readonly->Acquire(ctx) : pool_->ForWrite(ctx));
  return lease->PrepareAuthorized(sql, authorizer, arg);
}

Result<ExecResult> Database::DoExec(const ctx::Context& ctx, std::string_view sql, const Args& args) const {
  if (!pool_) return Fail(ErrNotOpen());
  // Done before a connection is taken, so a statement that cannot be rewritten never waits or
  // holds up others.
  VT_TRY(auto st, detail::Rewrite(pool_->dialect, sql, args));
  VT_TRY(auto lease, pool_->ForWrite(ctx));
  return lease->Exec(ctx, st);
}

Result<Rows> Database::DoQuery(const ctx::Context& ctx, std::string_view sql, const Args& args) const {
  return RunQuery(ctx, sql, args, false, nullptr);
}

Result<Rows> Database::QueryAsWritten(const ctx::Context& ctx, std::string_view sql) const {
  return RunQuery(ctx, sql, {}, true, nullptr);
}

Status Database::Scan(const ctx::Context& ctx, std::string_view sql, const Args& args, RowSink& sink,
                      bool as_written) const {
  // The rows have gone to the sink by now, and the Rows that come back are empty.
  VT_CHECK(RunQuery(ctx, sql, args, as_written, &sink));
  return {};
}

// The common path of DoQuery, QueryAsWritten and Scan. A null sink collects the rows into the
// result; otherwise they are handed to the sink.
Result<Rows> Database::RunQuery(const ctx::Context& ctx, std::string_view sql, const Args& args, bool keep_marks,
                                RowSink* sink) const {
  if (!pool_) return Fail(ErrNotOpen());
  VT_TRY(auto st, detail::Rewrite(pool_->dialect, sql, args, keep_marks));
  auto run = [&](detail::ConnPool::Lease& lease) -> Result<Rows> {
    if (!sink) return lease->Query(ctx, st);
    VT_CHECK(lease->Scan(ctx, st, *sink));
    return Rows();
  };
  // Both pools are set only for a SQLite file. PostgreSQL, MySQL and in-memory databases go
  // straight to ForWrite.
  if (pool_->writer && pool_->main && LooksLikeRead(st.sql)) {
    // SQLite file: reads on a reader, anything that writes on the writer. A
    // reader that cannot prepare the statement may know an older schema
    // (some errors do not make SQLite look again): the writer decides then.
    VT_TRY(auto reader, pool_->main->Acquire(ctx));
    auto read_only = reader->ReadOnly(st.sql);
    // On false or an error the reader goes back to its pool at the end of this block, so it is not
    // held while waiting for the writer.
    if (read_only && *read_only) return run(reader);
  }
  VT_TRY(auto lease, pool_->ForWrite(ctx));
  return run(lease);
}

Status Database::ScanReadOnly(const ctx::Context& ctx, std::string_view sql, RowSink& sink, const Args& args) const {
  if (!pool_) return Fail(ErrNotOpen());
  // Without arguments the marks in the SQL are kept as written; with arguments they are rewritten
  // as in any other query.
  VT_TRY(auto st, detail::Rewrite(pool_->dialect, sql, args, args.empty()));
  // A SQLite file reads on a connection kept read-only, beside its writer.
  VT_TRY(auto lease, pool_->readonly ? pool_->readonly->Acquire(ctx) : pool_->ForWrite(ctx));
  // Used for the cleanup statements, which must run even after the caller's context has ended.
  const ctx::Context bg = ctx::Background();
  // The session mode on (when the dialect has one), the read-only
  // transaction, the statement, the rollback, and the mode off again so
  // that the connection writes for the next caller.
  auto run = [&](const char* mode_on, const char* begin, const char* in_tx, const char* mode_off) -> Status {
    if (mode_on) VT_CHECK(lease->Simple(ctx, mode_on));
    Status ran = lease->Simple(ctx, begin);
    // If the begin failed there is nothing to roll back, but the session mode is still reset
    // below.
    if (ran) {
      if (in_tx) ran = lease->Simple(ctx, in_tx);
      if (ran) ran = lease->Scan(ctx, st, sink);
      (void)lease->Simple(bg, "ROLLBACK");
    }
    Status reset = mode_off ? lease->Simple(bg, mode_off) : Status{};
    // The statement's own failure is reported before a failure to reset the mode.
    if (!ran) return ran;
    return reset;
  };
  switch (pool_->dialect) {
    case Dialect::SQLite:
      if (pool_->readonly) return run(nullptr, "BEGIN", nullptr, nullptr);
      // In memory the one connection writes too.
      return run("PRAGMA query_only = ON", "BEGIN", nullptr, "PRAGMA query_only = OFF");
    case Dialect::MySQL:
      // A DDL statement commits the transaction before it runs: the
      // session's own access mode refuses it then.
      return run("SET SESSION TRANSACTION READ ONLY", "START TRANSACTION READ ONLY", nullptr,
                 "SET SESSION TRANSACTION READ WRITE");
    case Dialect::Postgres:
      break;
  }
  // PostgreSQL applies SET TRANSACTION to the current transaction only and before its first query,
  // so it is sent after BEGIN and ahead of the statement.
  return run(nullptr, "BEGIN", "SET TRANSACTION READ ONLY", nullptr);
}

// The Tx keeps its connection until it ends. With SQLite that is the only writer, so other writes
// through the Database wait meanwhile and fail as locked after the busy timeout.
Result<Tx> Database::Begin(const ctx::Context& ctx) const {
  if (!pool_) return Fail(ErrNotOpen());
  auto state = std::make_unique<detail::TxState>();
  state->pool = pool_;
  VT_TRY(state->lease, pool_->ForWrite(ctx));
  // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would take it at the first write,
  // which can fail after the transaction has already read.
  const char* begin = pool_->dialect == Dialect::SQLite ? "BEGIN IMMEDIATE"
                      : pool_->dialect == Dialect::MySQL ? "START TRANSACTION"
                                                         : "BEGIN";
  VT_CHECK(state->lease->Simple(ctx, begin));
  return Tx(std::move(state));
}

// Commits when fn succeeds and rolls back when it returns an error; if fn throws, the destructor
// of tx rolls back. fn should write through the Tx it is given: with SQLite a write through the
// Database would wait for the connection this transaction holds. If fn ends the transaction itself
// and returns success, the result is ErrTxDone.
Status Database::Transaction(const ctx::Context& ctx, const std::function<Status(Tx&)>& fn) const {
  VT_TRY(auto tx, Begin(ctx));
  Status st = fn(tx);
  if (!st) {
    (void)tx.Rollback();
    return st;
  }
  return tx.Commit();
}

Tx::Tx(std::unique_ptr<detail::TxState> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // A transaction still running in the target is rolled back before it is replaced.
    if (state_ && !state_->done) (void)state_->End(false);
    state_ = std::move(o.state_);
  }
  return *this;
}
Tx::~Tx() {
  // Leaving scope without a commit rolls back. A moved-from Tx has no state and does nothing.
  if (state_ && !state_->done) (void)state_->End(false);
}

Dialect Tx::GetDialect() const { return state_ ? state_->pool->dialect : Dialect::SQLite; }

Status Tx::PrepareAuthorized(const ctx::Context& ctx, std::string_view sql, Authorizer authorizer,
                             void* arg) const {
  if (!state_ || state_->done) return Fail(ErrTxDone());
  if (state_->pool->dialect != Dialect::SQLite) return Session::PrepareAuthorized(ctx, sql, authorizer, arg);
  // Uses the transaction's own connection, so the statement is checked against schema changes not
  // yet committed.
  return state_->lease->PrepareAuthorized(sql, authorizer, arg);
}

Status Tx::Commit() {
  if (!state_) return Fail(ErrTxDone());
  return state_->End(true);
}

Status Tx::Rollback() {
  if (!state_) return Fail(ErrTxDone());
  return state_->End(false);
}

Result<ExecResult> Tx::DoExec(const ctx::Context& ctx, std::string_view sql, const Args& args) const {
  if (!state_ || state_->done) return Fail(ErrTxDone());
  // An error from the rewrite returns before Note: nothing reached the server, so the transaction
  // is not aborted and can go on.
  VT_TRY(auto st, detail::Rewrite(state_->pool->dialect, sql, args));
  return state_->Note(state_->lease->Exec(ctx, st));
}

Result<Rows> Tx::DoQuery(const ctx::Context& ctx, std::string_view sql, const Args& args) const {
  if (!state_ || state_->done) return Fail(ErrTxDone());
  VT_TRY(auto st, detail::Rewrite(state_->pool->dialect, sql, args));
  // Reads stay on the transaction's connection and are not sent to a reader, so they see its
  // uncommitted writes.
  return state_->Note(state_->lease->Query(ctx, st));
}

}  // namespace vantri::db
