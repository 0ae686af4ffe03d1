// SQLite connections over libsqlite3.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <unordered_map>

#include "platform/db/sqlite_checkpoint.h"
#include "platform/db/statement.h"
#include "platform/db/time_text.h"

namespace vantri::db::detail {

namespace {

Error SQLiteError(sqlite3* db, int rc) {
  int code = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return std::make_shared<DatabaseError>(Dialect::SQLite, std::to_string(code), std::move(msg));
}

// Only white space, comments and ";" after the statement.
bool BlankTail(std::string_view tail) {
  size_t i = 0;
  while (i < tail.size()) {
    char c = tail[i];
    if (std::isspace(static_cast<unsigned char>(c)) || c == ';') {
      ++i;
    } else if (c == '-' && i + 1 < tail.size() && tail[i + 1] == '-') {
      while (i < tail.size() && tail[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < tail.size() && tail[i + 1] == '*') {
      size_t end = tail.find("*/", i + 2);
      i = end == std::string_view::npos ? tail.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

bool DeclaresTime(const char* decl) {
  if (!decl) return false;
  std::string d = text::ToUpper(decl);
  return d.find("DATE") != std::string::npos || d.find("TIME") != std::string::npos;
}

// The context of the SQLite call this thread runs. The engine's busy wait
// sleeps through the VFS; that sleep ends as soon as the context is done, so
// a statement waiting on a locked database fails then instead of after the
// busy timeout (the handler's retries run out at once).
thread_local const ctx::Context* running_ctx = nullptr;

class RunningContext {
 public:
  explicit RunningContext(const ctx::Context& ctx) : prev_(running_ctx) { running_ctx = &ctx; }
  ~RunningContext() { running_ctx = prev_; }
  RunningContext(const RunningContext&) = delete;
  RunningContext& operator=(const RunningContext&) = delete;

 private:
  const ctx::Context* prev_;
};

sqlite3_vfs* base_vfs = nullptr;

int SleepUnlessDone(sqlite3_vfs*, int micros) {
  if (const ctx::Context* c = running_ctx) {
    c->Sleep(std::chrono::microseconds(micros));
    return micros;
  }
  return base_vfs->xSleep(base_vfs, micros);
}

// The default VFS with that sleep; null (the default itself) when it cannot
// be registered.
const char* WaitVfsName() {
  static const char* name = []() -> const char* {
    base_vfs = sqlite3_vfs_find(nullptr);
    if (!base_vfs) return nullptr;
    static sqlite3_vfs vfs = *base_vfs;
    vfs.pNext = nullptr;
    vfs.zName = "vantri";
    vfs.xSleep = SleepUnlessDone;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return name;
}

// A failure of a call whose context ended while it ran: the engine's lock
// wait or the interrupt cut it short.
bool EndedByContext(const ctx::Context& ctx, int rc) {
  int primary = rc & 0xff;
  return (primary == SQLITE_BUSY || primary == SQLITE_INTERRUPT) && ctx.Done();
}

// Functions no statement may call: fts3_tokenizer hands out and takes
// pointers into the library, load_extension loads code.
bool RefusedFunction(const char* name) {
  if (!name) return false;
  const std::string n = text::ToLower(name);
  return n == "fts3_tokenizer" || n == "load_extension";
}

// Takes the place of a refused function on every connection, so that no
// expression a statement does not pass through the authorizer with (a
// CHECK of a file's schema) reaches the library's own.
void RefusedCall(sqlite3_context* c, int, sqlite3_value**) {
  const std::string msg = std::string("not authorized to use function: ") +
                          static_cast<const char*>(sqlite3_user_data(c));
  sqlite3_result_error(c, msg.c_str(), -1);
}

int BaseAuthorizer(void*, int action, const char*, const char* function, const char*, const char*) {
  return action == SQLITE_FUNCTION && RefusedFunction(function) ? SQLITE_DENY : SQLITE_OK;
}

// The authorizer of a connection, installed once when it opens: setting
// one (sqlite3_set_authorizer) expires every statement the connection has
// prepared, so a caller's check is put in `next` for its prepare instead.
struct ChainedAuthorizer {
  int (*next)(void*, int, const char*, const char*, const char*, const char*) = nullptr;
  void* arg = nullptr;
  // A connection kept read-only: query_only cannot be turned off.
  bool query_only = false;
};

int ChainAuthorizer(void* p, int action, const char* a, const char* b, const char* c, const char* d) {
  const int base = BaseAuthorizer(nullptr, action, a, b, c, d);
  if (base != SQLITE_OK) return base;
  const auto* chain = static_cast<const ChainedAuthorizer*>(p);
  if (chain->query_only && action == SQLITE_PRAGMA && a && b && text::ToLower(a) == "query_only") return SQLITE_DENY;
  return chain->next ? chain->next(chain->arg, action, a, b, c, d) : SQLITE_OK;
}

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db)
      : db_(db), cache_(kStatementCacheSize, [this](sqlite3_stmt*& s) {
          shapes_.erase(s);
          sqlite3_finalize(s);
        }) {}
  ~SQLiteConn() override {
    cache_.Clear();
    sqlite3_close_v2(db_);
  }

  Result<ExecResult> Exec(const ctx::Context& ctx, const Statement& st) override {
    VT_TRY(sqlite3_stmt * stmt, Prepare(st.sql));
    VT_CHECK(Run(ctx, stmt, st, nullptr, nullptr));
    return ExecResult{static_cast<int64_t>(sqlite3_changes64(db_)), static_cast<int64_t>(sqlite3_last_insert_rowid(db_))};
  }

  Result<Rows> Query(const ctx::Context& ctx, const Statement& st) override {
    VT_TRY(sqlite3_stmt * stmt, Prepare(st.sql));
    std::optional<RowsBuilder> rows;
    VT_CHECK(Run(ctx, stmt, st, &rows, nullptr));
    return std::move(*rows).Finish();
  }

  Status Scan(const ctx::Context& ctx, const Statement& st, RowSink& sink) override {
    VT_TRY(sqlite3_stmt * stmt, Prepare(st.sql));
    return Run(ctx, stmt, st, nullptr, &sink);
  }

  // Transaction control runs around most writes: one statement is kept
  // prepared in the cache and run to its end; a text of several goes
  // through sqlite3_exec.
  Status Simple(const ctx::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return Fail(ctx.Err());
    RunningContext running(ctx);
    const std::string text(sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_stmt** cached = cache_.Get(text)) {
      stmt = *cached;
    } else {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                  &tail);
      if (rc != SQLITE_OK) return Fail(EndedByContext(ctx, rc) ? ctx.Err() : SQLiteError(db_, rc));
      if (!stmt || !BlankTail(std::string_view(tail, text.data() + text.size() - tail))) {
        sqlite3_finalize(stmt);
        return ExecScript(ctx, text);
      }
      cache_.Put(text, stmt);
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    Error err = rc == SQLITE_DONE ? nullptr : EndedByContext(ctx, rc) ? ctx.Err() : SQLiteError(db_, rc);
    sqlite3_reset(stmt);
    if (err) return Fail(err);
    return {};
  }

  bool Reusable() const override { return true; }
  sqlite3* Handle() const { return db_; }
  ChainedAuthorizer* Authorizer() { return &chain_; }

  Status PrepareAuthorized(std::string_view sql,
                           int (*authorizer)(void*, int, const char*, const char*, const char*, const char*),
                           void* arg) override {
    // The connection is this caller's alone until it returns: no other
    // statement is prepared (or prepared again) meanwhile.
    chain_.next = authorizer;
    chain_.arg = arg;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Not through the statement cache: a cached statement is not prepared again.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    chain_.next = nullptr;
    chain_.arg = nullptr;
    const bool more = rc == SQLITE_OK && tail &&
                      std::string_view(tail, static_cast<size_t>(sql.data() + sql.size() - tail))
                              .find_first_not_of(" \t\r\n\f\v;") != std::string_view::npos;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
    if (!stmt || more) return Fail(NewError("db: not one statement"));
    return {};
  }

  Result<bool> ReadOnly(std::string_view sql) override {
    VT_TRY(sqlite3_stmt * stmt, Prepare(std::string(sql)));
    return sqlite3_stmt_readonly(stmt) != 0;
  }

 private:
  Status ExecScript(const ctx::Context& ctx, const std::string& text) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (err) sqlite3_free(err);
    if (rc != SQLITE_OK) return Fail(EndedByContext(ctx, rc) ? ctx.Err() : SQLiteError(db_, rc));
    return {};
  }

  Result<sqlite3_stmt*> Prepare(const std::string& sql) {
    if (sqlite3_stmt** cached = cache_.Get(sql)) return *cached;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
    if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
    if (!stmt) return Fail(NewError("db: empty statement"));
    if (tail && !BlankTail(std::string_view(tail, sql.data() + sql.size() - tail))) {
      sqlite3_finalize(stmt);
      return Fail(ErrMultipleStatements());
    }
    return cache_.Put(sql, stmt);
  }

  Status Bind(sqlite3_stmt* stmt, const Statement& st) {
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(st.values.size()))
      return Fail(NewError("db: statement has " + std::to_string(want) + " placeholders but " +
                           std::to_string(st.values.size()) + " arguments"));
    static const char empty_blob = 0;
    for (size_t k = 0; k < st.values.size(); ++k) {
      int i = static_cast<int>(k) + 1;
      const Value& v = *st.values[k];
      int rc = SQLITE_OK;
      if (IsNull(v)) {
        rc = sqlite3_bind_null(stmt, i);
      } else if (auto x = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, i, *x);
      } else if (auto d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, i, *d);
      } else if (auto b = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int(stmt, i, *b ? 1 : 0);
      } else if (auto s = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(stmt, i, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (auto t = std::get_if<Time>(&v)) {
        char text[kDatabaseTimeSize];
        const size_t len = FormatDatabaseTimeTo(*t, text);
        rc = sqlite3_bind_text(stmt, i, text, static_cast<int>(len), SQLITE_TRANSIENT);
      } else {
        const auto& by = std::get<Bytes>(v);
        // A null pointer would bind NULL; an empty blob stays a blob.
        rc = sqlite3_bind_blob64(stmt, i, by.empty() ? static_cast<const void*>(&empty_blob) : by.data(), by.size(),
                                 SQLITE_STATIC);
      }
      if (rc != SQLITE_OK) return Fail(SQLiteError(db_, rc));
    }
    return {};
  }

  // Steps the statement through; with `rows`, collects them under the
  // columns it has once running (a schema change may have prepared it anew);
  // with `sink`, hands each row to it.
  Status Run(const ctx::Context& ctx, sqlite3_stmt* stmt, const Statement& st, std::optional<RowsBuilder>* rows,
             RowSink* sink) {
    if (ctx.Done()) return Fail(ctx.Err());
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    VT_CHECK(Bind(stmt, st));
    CancelHook hook(ctx, [db = db_] { sqlite3_interrupt(db); });
    RunningContext running(ctx);
    int n = 0;
    bool started = false;
    const Shape* shape = nullptr;
    std::vector<FieldView> fields;
    while (true) {
      int rc = sqlite3_step(stmt);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        if (hook.Fired() || EndedByContext(ctx, rc)) return Fail(ctx.Err());
        return Fail(SQLiteError(db_, rc));
      }
      if (sink) {
        if (!started) {
          started = true;
          n = sqlite3_column_count(stmt);
          std::vector<std::string> names, types;
          for (int i = 0; i < n; ++i) {
            names.emplace_back(sqlite3_column_name(stmt, i));
            const char* decl = sqlite3_column_decltype(stmt, i);
            types.emplace_back(decl ? decl : "");
          }
          if (n > 0) {
            sink->Columns(std::move(names), std::move(types));
            sink->Origins(Origins(stmt, n));
          }
          fields.resize(static_cast<size_t>(n));
        }
        if (rc == SQLITE_DONE) break;
        for (int i = 0; i < n; ++i) fields[static_cast<size_t>(i)] = View(stmt, i);
        sink->Row(fields);
        continue;
      }
      if (rows && !*rows) {
        shape = &ShapeOf(stmt);
        n = static_cast<int>(shape->names->size());
        rows->emplace(shape->names);
        (*rows)->SetColumnTypes(shape->types);
        (*rows)->SetColumnOrigins(shape->origins);
      }
      if (rc == SQLITE_DONE) break;
      if (!rows) continue;
      (*rows)->BeginRow();
      for (int i = 0; i < n; ++i) AddField(**rows, stmt, i, shape->time[static_cast<size_t>(i)]);
    }
    if (hook.Fired()) return Fail(ctx.Err());
    return {};
  }

  // The result columns of a prepared statement: names, declared types,
  // origins and which hold times. Kept while the statement is cached and
  // not prepared again (a schema change may change its columns).
  struct Shape {
    int reprepared = -1;
    std::shared_ptr<const std::vector<std::string>> names, types;
    std::shared_ptr<const std::vector<ColumnOrigin>> origins;
    std::vector<char> time;
  };

  const Shape& ShapeOf(sqlite3_stmt* stmt) {
    const int reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    Shape& shape = shapes_[stmt];
    if (shape.names && shape.reprepared == reprepared) return shape;
    const int n = sqlite3_column_count(stmt);
    std::vector<std::string> names, types;
    names.reserve(static_cast<size_t>(n));
    types.reserve(static_cast<size_t>(n));
    shape.time.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n; ++i) {
      names.emplace_back(sqlite3_column_name(stmt, i));
      const char* decl = sqlite3_column_decltype(stmt, i);
      types.emplace_back(decl ? decl : "");
      shape.time[static_cast<size_t>(i)] = DeclaresTime(decl);
    }
    shape.names = std::make_shared<const std::vector<std::string>>(std::move(names));
    shape.types = std::make_shared<const std::vector<std::string>>(std::move(types));
    shape.origins = std::make_shared<const std::vector<ColumnOrigin>>(Origins(stmt, n));
    shape.reprepared = reprepared;
    return shape;
  }

  // The table and column behind each result column (the library is built
  // with SQLITE_ENABLE_COLUMN_METADATA).
  static std::vector<ColumnOrigin> Origins(sqlite3_stmt* stmt, int n) {
    std::vector<ColumnOrigin> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* table = sqlite3_column_table_name(stmt, i);
      const char* column = sqlite3_column_origin_name(stmt, i);
      if (table && column) out[static_cast<size_t>(i)] = {table, column};
    }
    return out;
  }

  // The field by its stored type, straight from the statement's buffers.
  static FieldView View(sqlite3_stmt* stmt, int i) {
    FieldView f;
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        break;
      case SQLITE_INTEGER:
        f.kind = FieldView::Kind::Integer;
        f.integer = sqlite3_column_int64(stmt, i);
        break;
      case SQLITE_FLOAT:
        f.kind = FieldView::Kind::Real;
        f.real = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_BLOB: {
        f.kind = FieldView::Kind::Bytes;
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        f.text = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      default: {
        f.kind = FieldView::Kind::Text;
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        f.text = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
    }
    return f;
  }

  static void AddField(RowsBuilder& rows, sqlite3_stmt* stmt, int i, bool time) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_NULL:
        rows.Add(Value());
        return;
      case SQLITE_INTEGER: {
        int64_t x = sqlite3_column_int64(stmt, i);
        rows.Add(Value(x), reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        return;
      }
      case SQLITE_FLOAT: {
        double d = sqlite3_column_double(stmt, i);
        rows.Add(Value(d), reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        return;
      }
      case SQLITE_BLOB: {
        auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
        int len = sqlite3_column_bytes(stmt, i);
        rows.Add(Value(Bytes(p, p + len)));
        return;
      }
      default: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        std::string s(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
        if (time) {
          if (auto t = ParseDatabaseTime(s)) {
            rows.Add(Value(*t), std::move(s));
            return;
          }
        }
        rows.Add(Value(std::move(s)));
      }
    }
  }

  sqlite3* db_;
  // By statement of the cache; dropped when it is finalized.
  std::unordered_map<sqlite3_stmt*, Shape> shapes_;
  StatementCache<sqlite3_stmt*> cache_;
  ChainedAuthorizer chain_;
};

// A missing database file is made empty, readable by its owner only, before
// the engine opens it (an empty file is a new database): it holds password
// hashes and secrets, and the engine gives its journal files the mode of
// the main file. A file that exists keeps its mode; any other failure is
// left to the engine to report. "file:" URIs are the engine's to create.
void CreatePrivateFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

}  // namespace

sqlite3* SQLiteHandle(Conn& conn) {
  auto* c = dynamic_cast<SQLiteConn*>(&conn);
  return c ? c->Handle() : nullptr;
}

Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteConfig& config) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (!config.existing_only) {
    flags |= SQLITE_OPEN_CREATE;
    CreatePrivateFile(config.path);
  }
  int rc = sqlite3_open_v2(config.path.c_str(), &db, flags, WaitVfsName());
  if (rc != SQLITE_OK) {
    Error err = Wrap("db: cannot open sqlite database: ", SQLiteError(db, rc));
    sqlite3_close_v2(db);
    return Fail(err);
  }
  auto conn = std::make_unique<SQLiteConn>(db);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  for (const char* name : {"fts3_tokenizer", "load_extension"}) {
    for (int args : {1, 2})
      sqlite3_create_function_v2(db, name, args, SQLITE_UTF8 | SQLITE_DIRECTONLY, const_cast<char*>(name), RefusedCall,
                                 nullptr, nullptr, nullptr);
  }
  sqlite3_set_authorizer(db, ChainAuthorizer, conn->Authorizer());
  sqlite3_busy_timeout(db, static_cast<int>(config.busy_timeout.count()));
  if (config.max_length > 0) sqlite3_limit(db, SQLITE_LIMIT_LENGTH, config.max_length);
  auto bg = ctx::Background();
  VT_CHECK(conn->Simple(bg, "PRAGMA foreign_keys = ON"));
  if (config.path != ":memory:") {
    if (config.writer && !config.existing_only) VT_CHECK(conn->Simple(bg, "PRAGMA journal_mode = WAL"));
    // With WAL this stays consistent after a crash; only a power loss may
    // drop the last commits.
    VT_CHECK(conn->Simple(bg, "PRAGMA synchronous = NORMAL"));
  }
  if (config.query_only) {
    VT_CHECK(conn->Simple(bg, "PRAGMA query_only = ON"));
    conn->Authorizer()->query_only = true;
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace vantri::db::detail
