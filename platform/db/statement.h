// Internal: statement text per dialect and the connection interface the
// drivers implement.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"

namespace vantri::db {

// Builds the rows of a result.
class RowsBuilder {
 public:
  explicit RowsBuilder(std::vector<std::string> columns);
  // Columns shared with the statement that keeps them.
  explicit RowsBuilder(std::shared_ptr<const std::vector<std::string>> columns);
  // The type of each column (see Rows::ColumnTypes).
  void SetColumnTypes(std::vector<std::string> types);
  void SetColumnTypes(std::shared_ptr<const std::vector<std::string>> types);
  // The origin of each column (see Rows::ColumnOrigins).
  void SetColumnOrigins(std::vector<ColumnOrigin> origins);
  void SetColumnOrigins(std::shared_ptr<const std::vector<ColumnOrigin>> origins);
  void BeginRow();
  // A field whose text is the value itself (text, raw bytes, NULL).
  void Add(Value v);
  // A field with the text the database sent beside its typed value.
  void Add(Value v, std::string text);
  Rows Finish() &&;

 private:
  Rows rows_;
};

namespace detail {

// A statement ready for a driver: placeholders in the dialect's form, list
// arguments expanded, any trailing ";" dropped.
struct Statement {
  std::string sql;
  std::vector<const Value*> values;  // point into the caller's arguments
};

// Refuses a second statement (ErrMultipleStatements()), an empty one, and a
// count of placeholders that differs from the arguments.
// With keep_marks, a `?` is not a placeholder: it is sent as it stands and
// args must be empty.
Result<Statement> Rewrite(Dialect d, std::string_view sql, const Args& args, bool keep_marks = false);

// One connection, used by one thread at a time.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<ExecResult> Exec(const ctx::Context& ctx, const Statement& st) = 0;
  virtual Result<Rows> Query(const ctx::Context& ctx, const Statement& st) = 0;
  virtual Status Scan(const ctx::Context& ctx, const Statement& st, RowSink& sink) = 0;
  // A fixed statement of our own without arguments (BEGIN, COMMIT ...).
  virtual Status Simple(const ctx::Context& ctx, std::string_view sql) = 0;
  // False once the connection is broken or a cancellation reached it.
  virtual bool Reusable() const = 0;
  // SQLite: whether the statement only reads.
  virtual Result<bool> ReadOnly(std::string_view) { return false; }
  // SQLite: Session::PrepareAuthorized on this connection.
  virtual Status PrepareAuthorized(std::string_view, int (*)(void*, int, const char*, const char*, const char*,
                                                              const char*),
                                   void*) {
    return Fail(NewError("db: the authorizer is SQLite's only"));
  }
};

// A connection whose Exec and Query are one Run.
class RunConn : public Conn {
 public:
  Result<ExecResult> Exec(const ctx::Context& ctx, const Statement& st) override {
    ExecResult out;
    VT_CHECK(Run(ctx, st, nullptr, nullptr, &out));
    return out;
  }
  Result<Rows> Query(const ctx::Context& ctx, const Statement& st) override {
    std::optional<RowsBuilder> rows;
    VT_CHECK(Run(ctx, st, &rows, nullptr, nullptr));
    if (!rows) return RowsBuilder(std::vector<std::string>{}).Finish();
    return std::move(*rows).Finish();
  }
  Status Scan(const ctx::Context& ctx, const Statement& st, RowSink& sink) override {
    return Run(ctx, st, nullptr, &sink, nullptr);
  }

 protected:
  // Runs the statement; its rows go to `rows` (made with the result's
  // columns) or to `sink`, and its counts to `er`, where given.
  virtual Status Run(const ctx::Context& ctx, const Statement& st, std::optional<RowsBuilder>* rows, RowSink* sink,
                     ExecResult* er) = 0;
};

// The statement's first word in upper case ("SELECT"), past blanks and "(".
std::string FirstKeyword(std::string_view sql);

// The value of a hex digit, or -1.
inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using ConnFactory = std::function<Result<std::unique_ptr<Conn>>()>;

struct SQLiteConfig {
  std::string path;  // ":memory:" for an in-memory database
  std::chrono::milliseconds busy_timeout{5000};
  bool writer = false;
  bool existing_only = false;  // no SQLITE_OPEN_CREATE, journal mode untouched
  int max_length = 0;  // SQLITE_LIMIT_LENGTH when > 0
  // PRAGMA query_only on for good (a connection kept for read-only runs).
  bool query_only = false;
};
Result<std::unique_ptr<Conn>> OpenSQLite(const SQLiteConfig& config);
Result<std::unique_ptr<Conn>> OpenPostgres(const std::string& url, const std::string& time_zone = "");

struct MySQLConfig {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user, password, database;
  std::string socket;
  bool changed_rows = false;  // no CLIENT_FOUND_ROWS
};
Result<MySQLConfig> ParseMySQLURL(std::string_view url);
Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLConfig& config);

// Runs `on_stop` from the context's stop request while alive; Fired() tells
// whether it ran.
class CancelHook {
 public:
  CancelHook(const ctx::Context& ctx, std::function<void()> on_stop);
  bool Fired() const { return fired_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> fired_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// Least-recently-used cache of prepared statements of one connection.
template <class S>
class StatementCache {
 public:
  StatementCache(size_t capacity, std::function<void(S&)> close) : capacity_(capacity), close_(std::move(close)) {}
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  S* Get(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  S& Put(const std::string& key, S s) {
    order_.emplace_front(key, std::move(s));
    map_[key] = order_.begin();
    while (order_.size() > capacity_) {
      auto& last = order_.back();
      close_(last.second);
      map_.erase(last.first);
      order_.pop_back();
    }
    return order_.front().second;
  }
  void Erase(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return;
    close_(it->second->second);
    order_.erase(it->second);
    map_.erase(it);
  }
  void Clear() {
    for (auto& e : order_) close_(e.second);
    order_.clear();
    map_.clear();
  }

 private:
  size_t capacity_;
  std::function<void(S&)> close_;
  std::list<std::pair<std::string, S>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, S>>::iterator> map_;
};

inline constexpr size_t kStatementCacheSize = 128;

}  // namespace detail
}  // namespace vantri::db
