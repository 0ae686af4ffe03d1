// MySQL/MariaDB connections over libmariadb: server-side prepared statements
// (one statement each, no CLIENT_MULTI_STATEMENTS), cached per connection;
// fields read as the text the client library receives.
#include <mysql.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/db/statement.h"

namespace vantri::db::detail {

namespace {

Error MySQLError(unsigned code, const char* msg) {
  return std::make_shared<DatabaseError>(Dialect::MySQL, std::to_string(code), msg ? msg : "");
}
// Reads the handle's last error, so it has to run before mysql_close frees the handle. StmtError
// has the same limit before mysql_stmt_close.
Error ConnError(MYSQL* m) { return MySQLError(mysql_errno(m), mysql_error(m)); }
Error StmtError(MYSQL_STMT* s) { return MySQLError(mysql_stmt_errno(s), mysql_stmt_error(s)); }

// CR_NEW_STMT_METADATA: the result of a prepared statement has new columns.
constexpr unsigned kNewMetadata = 2057;

// A statement that only reads (SELECT, SHOW, a WITH query).
bool OnlyReads(std::string_view sql) {
  // Run asks this before it executes a statement a second time, since a repeated write could take
  // effect twice.
  std::string word = FirstKeyword(sql);
  return word == "SELECT" || word == "SHOW" || word == "WITH";
}

// The server also drops the connection after a packet past its
// max_allowed_packet (1153, or 2020 when the client sees it first).
bool LostConnection(unsigned code) {
  // A match makes the callers set broken_, which keeps the connection from being reused. Out of
  // sync means that unread replies may still be pending, so a further statement could not run
  // either.
  return code == 2006 /* server gone */ || code == 2013 /* lost */ || code == 2055 || code == 2014 /* out of sync */ ||
         code == 1153 || code == 2020;
}

void LibraryInit() {
  // mysql_library_init is not thread-safe, so first connections opened in parallel must not race
  // into it.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

Result<MYSQL*> Connect(const MySQLConfig& c, unsigned timeout_seconds) {
  LibraryInit();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Fail(NewError("db: cannot connect to mysql: out of memory"));
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_seconds);
  unsigned int no = 0;
  // Stops the server from asking the client for a local file through LOAD DATA LOCAL.
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  // An empty database or socket is passed as null, meaning no database selected and the default
  // socket. With CLIENT_FOUND_ROWS an UPDATE counts the rows it matched: writing the value a row
  // already has counts 1, while with changed_rows set it counts 0.
  if (!mysql_real_connect(m, c.host.c_str(), c.user.c_str(), c.password.c_str(),
                          c.database.empty() ? nullptr : c.database.c_str(), c.port,
                          c.socket.empty() ? nullptr : c.socket.c_str(),
                          c.changed_rows ? 0 : CLIENT_FOUND_ROWS)) {
    Error err = Wrap("db: cannot connect to mysql: ", ConnError(m));
    mysql_close(m);
    return Fail(err);
  }
  return m;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must be there: in "%4" i + 2 equals the size and the escape is refused. "%40"
      // gives 4 * 16 + 0 = 64, an @. A plus sign stays a plus.
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0)
        return Fail(NewError("db: invalid escape in mysql URL"));
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool DateOrDateTime(const MYSQL_FIELD& f) {
  return f.type == MYSQL_TYPE_DATE || f.type == MYSQL_TYPE_DATETIME || f.type == MYSQL_TYPE_TIMESTAMP;
}

// Writes the last n decimal digits of v, padded with zeros, and moves o past them: 7 with n = 2
// gives 07.
void Digits(char*& o, unsigned long v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    o[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  o += n;
}

// "2006-01-02" or "2006-01-02 15:04:05[.f]" with the column's fraction
// digits, into buf (room for 32).
std::string_view WriteDateTime(const MYSQL_FIELD& f, const MYSQL_TIME& t, char* buf) {
  char* o = buf;
  Digits(o, t.year, 4);
  *o++ = '-';
  Digits(o, t.month, 2);
  *o++ = '-';
  Digits(o, t.day, 2);
  if (f.type != MYSQL_TYPE_DATE) {
    *o++ = ' ';
    Digits(o, t.hour, 2);
    *o++ = ':';
    Digits(o, t.minute, 2);
    *o++ = ':';
    Digits(o, t.second, 2);
    if (f.decimals > 0 && f.decimals <= 6) {
      *o++ = '.';
      // second_part is in microseconds: 123456 with 3 decimals is divided by ten three times and
      // written as 123.
      unsigned long part = t.second_part;
      for (unsigned i = f.decimals; i < 6; ++i) part /= 10;
      Digits(o, part, static_cast<int>(f.decimals));
    }
  }
  return std::string_view(buf, static_cast<size_t>(o - buf));
}

// A binary string (BLOB, BINARY, BIT), not text.
bool Binary(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_BIT:
      // Text and binary columns share these type codes; only the character set number tells them
      // apart, and 63 is the binary one.
      return f.charsetnr == 63;
    default:
      return false;
  }
}

// Turns a field's text into a typed value by the column's type. Whatever does not parse breaks out
// of the switch and is returned as plain text, so an odd value is passed on instead of failing the
// query.
Value Decode(const MYSQL_FIELD& f, std::string_view s) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      int64_t x = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
      if (ec == std::errc() && p == s.data() + s.size()) return Value(x);
      break;  // unsigned above 2^63: text
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      auto v = ToReal(Value(std::string(s)));
      if (v) return Value(*v);
      break;
    }
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      auto t = ParseDatabaseTime(s);
      if (t) return Value(*t);
      break;
    }
    default:
      if (Binary(f)) return Value(Bytes(s.begin(), s.end()));
      break;
  }
  return Value(std::string(s));
}

// Formats the time as UTC text and picks the fields by position, so it relies on a four-digit year
// and the fixed layout shown below.
MYSQL_TIME ToMySQLTime(Time t) {
  MYSQL_TIME mt;
  std::memset(&mt, 0, sizeof mt);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  std::string s = FormatDatabaseTime(std::chrono::time_point_cast<std::chrono::microseconds>(t));
  // "2006-01-02 15:04:05[.ffffff]+00:00"
  auto num = [&](size_t pos, size_t n) {
    unsigned v = 0;
    std::from_chars(s.data() + pos, s.data() + pos + n, v);
    return v;
  };
  mt.year = num(0, 4);
  mt.month = num(5, 2);
  mt.day = num(8, 2);
  mt.hour = num(11, 2);
  mt.minute = num(14, 2);
  mt.second = num(17, 2);
  // Position 19 follows the seconds and holds either the point or the plus of the offset. The
  // fraction is padded to six digits to give microseconds: .5 becomes 500000.
  if (s[19] == '.') {
    size_t end = s.find('+', 20);
    std::string frac = s.substr(20, end - 20);
    frac.resize(6, '0');
    std::from_chars(frac.data(), frac.data() + 6, mt.second_part);
  }
  return mt;
}

struct Prepared {
  MYSQL_STMT* stmt = nullptr;
};

class MyConn final : public RunConn {
 public:
  // Takes ownership of m. config is kept because Cancel needs it for a second connection, and the
  // cache closes its statements through the callback given here.
  MyConn(MYSQL* m, MySQLConfig config)
      : m_(m), config_(std::move(config)), cache_(kStatementCacheSize, [](Prepared& p) { mysql_stmt_close(p.stmt); }) {}
  ~MyConn() override {
    // Members are destroyed only after this body, when m_ is already closed, so the cached
    // statements have to be closed by hand first.
    cache_.Clear();
    mysql_close(m_);
  }

  Status Simple(const ctx::Context& ctx, std::string_view sql) override {
    if (ctx.Done()) return Fail(ctx.Err());
    CancelHook hook(ctx, [this] { Cancel(); });
    int rc = mysql_real_query(m_, sql.data(), static_cast<unsigned long>(sql.size()));
    if (rc == 0) {
      // A result has to be read to its end before the connection takes another command.
      if (MYSQL_RES* res = mysql_store_result(m_)) mysql_free_result(res);
    }
    // Checked before rc, so a statement killed by Cancel reports the context's error and not the
    // server's message about the kill.
    if (hook.Fired()) return Fail(ctx.Err());
    if (rc != 0) {
      if (LostConnection(mysql_errno(m_))) broken_ = true;
      return Fail(ConnError(m_));
    }
    return {};
  }

  // A canceled connection is given up even if it still works: a KILL QUERY that arrives late would
  // hit the next statement.
  bool Reusable() const override { return !broken_ && !canceled_.load(); }

  // A statement without values streams over the text protocol: the server
  // writes every field's text, row by row.
  Status Scan(const ctx::Context& ctx, const Statement& st, RowSink& sink) override {
    if (!st.values.empty()) return RunConn::Scan(ctx, st, sink);
    if (ctx.Done()) return Fail(ctx.Err());
    CancelHook hook(ctx, [this] { Cancel(); });
    // The error code is looked at first, so broken_ is set even when the context's error is the
    // one returned.
    auto failed = [&]() -> Status {
      if (LostConnection(mysql_errno(m_))) broken_ = true;
      if (hook.Fired()) return Fail(ctx.Err());
      return Fail(ConnError(m_));
    };
    if (mysql_real_query(m_, st.sql.data(), static_cast<unsigned long>(st.sql.size())) != 0) return failed();
    // Streams the rows instead of storing them. The connection stays busy until the result is read
    // or freed, which FreeResult sees to on each way out.
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) {
      // A null result is normal for a statement without columns; with a field count it means that
      // the result was lost to an error.
      if (mysql_field_count(m_) != 0) return failed();
      if (hook.Fired()) return Fail(ctx.Err());
      return {};  // no result set
    }
    struct FreeResult {
      MYSQL_RES* r;
      ~FreeResult() { mysql_free_result(r); }
    } free_result{res};
    const unsigned nf = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::vector<std::string> names, types;
    for (unsigned j = 0; j < nf; ++j) {
      names.emplace_back(fields[j].name, fields[j].name_length);
      types.push_back(std::to_string(static_cast<int>(fields[j].type)));
    }
    if (nf > 0) {
      sink.Columns(std::move(names), std::move(types));
      sink.Origins(Origins(fields, nf));
    }
    std::vector<FieldView> views(nf);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      for (unsigned j = 0; j < nf; ++j) {
        views[j] = FieldView{};
        // A null pointer is SQL NULL and leaves the default view; an empty string has a pointer
        // and length 0.
        if (!row[j]) continue;
        views[j].kind = Binary(fields[j]) ? FieldView::Kind::Bytes : FieldView::Kind::Text;
        // The view points into the library's row, which the next fetch invalidates, so the sink
        // must copy what it keeps.
        views[j].text = std::string_view(row[j], lens[j]);
      }
      sink.Row(views);
    }
    // mysql_fetch_row returns null at the end and on failure alike; only the error code tells
    // which.
    if (mysql_errno(m_) != 0) return failed();
    if (hook.Fired()) return Fail(ctx.Err());
    return {};
  }

 private:
  // The base table and column of each field (org_table, org_name); empty
  // for an expression.
  static std::vector<ColumnOrigin> Origins(const MYSQL_FIELD* fields, unsigned nf) {
    std::vector<ColumnOrigin> out(nf);
    for (unsigned j = 0; j < nf; ++j) {
      const MYSQL_FIELD& f = fields[j];
      // Aliases are seen through: for SELECT w.name AS n FROM widgets w the origin is widgets,
      // name.
      if (f.org_table && f.org_table_length > 0 && f.org_name && f.org_name_length > 0)
        out[j] = {std::string(f.org_table, f.org_table_length), std::string(f.org_name, f.org_name_length)};
    }
    return out;
  }

  // KILL QUERY from a second connection; if that fails, the socket is shut
  // so that the blocked call returns.
  void Cancel() {
    // Set first, so the connection is not reusable however the kill ends. The flag is atomic
    // because Cancel runs while a call on m_ is still blocked.
    canceled_.store(true);
    unsigned long id = mysql_thread_id(m_);
    // m_ is busy with the running statement and cannot carry the KILL itself. The connect timeout
    // is two seconds, so an unreachable server soon leads to the shutdown below.
    auto killer = Connect(config_, 2);
    if (killer) {
      std::string kill = "KILL QUERY " + std::to_string(id);
      bool ok = mysql_real_query(*killer, kill.data(), static_cast<unsigned long>(kill.size())) == 0;
      mysql_close(*killer);
      if (ok) return;
    }
    ::shutdown(mysql_get_socket(m_), SHUT_RDWR);
  }

  Result<MYSQL_STMT*> Prepare(const std::string& sql) {
    // Keyed by the exact SQL text. The cache owns the statement, so callers must not close it; one
    // that fails to prepare is closed here and not stored.
    if (Prepared* p = cache_.Get(sql)) return p->stmt;
    MYSQL_STMT* stmt = mysql_stmt_init(m_);
    if (!stmt) return Fail(ConnError(m_));
    if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
      Error err = StmtError(stmt);
      if (LostConnection(mysql_stmt_errno(stmt))) broken_ = true;
      mysql_stmt_close(stmt);
      return Fail(err);
    }
    return cache_.Put(sql, Prepared{stmt}).stmt;
  }

  // Binds the values, executes the prepared statement and passes the result to rows as decoded
  // values or to sink as views; with neither, rows are only counted. rows, sink and er may each be
  // null.
  Status Run(const ctx::Context& ctx, const Statement& st, std::optional<RowsBuilder>* rows, RowSink* sink,
             ExecResult* er) override {
    if (ctx.Done()) return Fail(ctx.Err());
    const size_t n = st.values.size();
    // Sized up front and not resized later: each bind keeps a raw pointer into these vectors until
    // the statement has executed.
    std::vector<MYSQL_BIND> binds(n);  // value-initialised: all zero
    std::vector<int64_t> ints(n);
    std::vector<double> reals(n);
    std::vector<signed char> bools(n);
    std::vector<MYSQL_TIME> times(n);
    std::vector<unsigned long> lengths(n);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = *st.values[i];
      MYSQL_BIND& b = binds[i];
      if (IsNull(v)) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (auto x = std::get_if<int64_t>(&v)) {
        ints[i] = *x;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto d = std::get_if<double>(&v)) {
        reals[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &reals[i];
      } else if (auto bo = std::get_if<bool>(&v)) {
        bools[i] = *bo ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &bools[i];
      } else if (auto s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        // Bound without a copy, so the value must outlive mysql_stmt_execute. The client only
        // reads it, despite the const_cast.
        b.buffer = const_cast<char*>(s->data());
        lengths[i] = s->size();
        b.buffer_length = s->size();
        b.length = &lengths[i];
      } else if (auto t = std::get_if<Time>(&v)) {
        times[i] = ToMySQLTime(*t);
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &times[i];
      } else {
        const auto& by = std::get<Bytes>(v);
        b.buffer_type = MYSQL_TYPE_BLOB;
        // A null buffer would be sent as NULL; an empty blob stays a blob.
        static uint8_t empty = 0;
        b.buffer = by.empty() ? &empty : const_cast<uint8_t*>(by.data());
        lengths[i] = by.size();
        b.buffer_length = by.size();
        b.length = &lengths[i];
      }
    }

    CancelHook hook(ctx, [this] { Cancel(); });
    MYSQL_STMT* stmt = nullptr;
    // Usable only once Prepare has set stmt, which it reads. The caller builds err beforehand,
    // because freeing the result may clear the statement's error.
    auto failed = [&](Error err) -> Status {
      if (LostConnection(mysql_stmt_errno(stmt))) broken_ = true;
      mysql_stmt_free_result(stmt);
      if (hook.Fired()) return Fail(ctx.Err());
      return Fail(std::move(err));
    };
    for (int attempt = 0;; ++attempt) {
      VT_TRY(stmt, Prepare(st.sql));
      // mysql_stmt_bind_param reads as many binds as the statement has placeholders, so a shorter
      // array would be read past its end.
      if (mysql_stmt_param_count(stmt) != n)
        return Fail(NewError("db: statement has " + std::to_string(mysql_stmt_param_count(stmt)) +
                             " placeholders but " + std::to_string(n) + " arguments"));
      if (n && mysql_stmt_bind_param(stmt, binds.data())) return Fail(StmtError(stmt));
      if (!mysql_stmt_execute(stmt)) break;
      if (mysql_stmt_errno(stmt) != kNewMetadata) return failed(StmtError(stmt));
      // The table changed under the cached statement and its result has
      // other columns now: prepare it again. Only a read runs twice.
      Error err = StmtError(stmt);
      // Without this the second pass would get the same stale statement from the cache. err was
      // copied before, as it comes from the statement dropped here. A second failure ends the
      // loop.
      cache_.Erase(st.sql);
      if (attempt > 0 || !OnlyReads(st.sql)) return Fail(err);
    }
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (!meta) {
      if (er) {
        er->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
        er->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
      }
      // Filled even without a result set, so the caller finds an empty result instead of an empty
      // optional.
      if (rows) rows->emplace(std::vector<std::string>{});
      if (hook.Fired()) return Fail(ctx.Err());
      return {};
    }
    struct FreeMeta {
      MYSQL_RES* r;
      ~FreeMeta() { mysql_free_result(r); }
    } free_meta{meta};
    unsigned nf = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> names;
    std::vector<std::string> types;
    for (unsigned j = 0; j < nf; ++j) {
      names.emplace_back(fields[j].name, fields[j].name_length);
      types.push_back(std::to_string(static_cast<int>(fields[j].type)));
    }
    if (rows) {
      rows->emplace(std::move(names));
      (*rows)->SetColumnTypes(std::move(types));
      (*rows)->SetColumnOrigins(Origins(fields, nf));
    } else if (sink && nf > 0) {
      sink->Columns(std::move(names), std::move(types));
      sink->Origins(Origins(fields, nf));
    }
    std::vector<FieldView> views(sink ? nf : 0);

    std::vector<MYSQL_BIND> out(nf);  // value-initialised: all zero
    std::vector<std::vector<char>> bufs(nf, std::vector<char>(128));
    std::vector<unsigned long> lens(nf);
    std::vector<my_bool> nulls(nf), errors(nf);
    // A sink gets dates and times from their binary form, written as the
    // client library writes them, without its formatting.
    std::vector<MYSQL_TIME> times_out(sink ? nf : 0);
    for (unsigned j = 0; j < nf; ++j) {
      out[j].buffer_type = MYSQL_TYPE_STRING;
      out[j].buffer = bufs[j].data();
      out[j].buffer_length = bufs[j].size();
      if (sink && DateOrDateTime(fields[j])) {
        out[j].buffer_type = MYSQL_TYPE_DATETIME;
        out[j].buffer = &times_out[j];
        out[j].buffer_length = sizeof(MYSQL_TIME);
      }
      // Receives the field's full length even if the buffer cut it off, which is how the loop
      // below notices a long value.
      out[j].length = &lens[j];
      out[j].is_null = &nulls[j];
      out[j].error = &errors[j];
    }
    if (mysql_stmt_bind_result(stmt, out.data())) return failed(StmtError(stmt));
    int64_t count = 0;
    std::vector<char> big;
    // All views must stay valid until sink->Row, so a sink needs one long buffer per column. For
    // rows, Decode copies each value at once and the single big is enough.
    std::vector<std::vector<char>> bigs(sink ? nf : 0);
    while (true) {
      // The call may also return MYSQL_DATA_TRUNCATED. That is expected with these small buffers
      // and is no error: the field's length leads to the second fetch below.
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return failed(StmtError(stmt));
      ++count;
      if (!rows && !sink) continue;
      if (rows) (*rows)->BeginRow();
      for (unsigned j = 0; j < nf; ++j) {
        if (nulls[j]) {
          if (rows) (*rows)->Add(Value());
          if (sink) views[j] = FieldView{};
          continue;
        }
        std::string_view s;
        if (sink && out[j].buffer_type == MYSQL_TYPE_DATETIME) {
          views[j].kind = FieldView::Kind::Text;
          // bufs[j] is not bound for such a column, so it is free as scratch space; at most 26 of
          // its 128 bytes are used.
          views[j].text = WriteDateTime(fields[j], times_out[j], bufs[j].data());
          continue;
        }
        // A text of 300 bytes exceeds the 128 and takes this branch; exactly 128 bytes still fit.
        if (lens[j] > bufs[j].size()) {
          // Longer than its buffer: fetched again into one of its size
          // (kept per column while the row is handed on).
          std::vector<char>& whole = sink ? bigs[j] : big;
          whole.assign(lens[j], 0);
          MYSQL_BIND col;
          std::memset(&col, 0, sizeof col);
          col.buffer_type = MYSQL_TYPE_STRING;
          col.buffer = whole.data();
          col.buffer_length = whole.size();
          unsigned long got = 0;
          col.length = &got;
          if (mysql_stmt_fetch_column(stmt, &col, j, 0)) return failed(StmtError(stmt));
          s = std::string_view(whole.data(), std::min<unsigned long>(got, whole.size()));
        } else {
          s = std::string_view(bufs[j].data(), lens[j]);
        }
        if (sink) {
          views[j].kind = Binary(fields[j]) ? FieldView::Kind::Bytes : FieldView::Kind::Text;
          views[j].text = s;
          continue;
        }
        Value v = Decode(fields[j], s);
        // Text and bytes are already what the server sent. A parsed value is added together with
        // its original text, as a DECIMAL 1.10 loses its trailing zero as a double.
        if (std::holds_alternative<std::string>(v) || std::holds_alternative<Bytes>(v)) {
          (*rows)->Add(std::move(v));
        } else {
          (*rows)->Add(std::move(v), std::string(s));
        }
      }
      if (sink) sink->Row(views);
    }
    // Frees the result but not the statement, which stays cached for the next run.
    mysql_stmt_free_result(stmt);
    if (er) er->rows_affected = count;
    if (hook.Fired()) return Fail(ctx.Err());
    return {};
  }

  MYSQL* m_;
  MySQLConfig config_;
  StatementCache<Prepared> cache_;
  bool broken_ = false;
  std::atomic<bool> canceled_{false};
};

}  // namespace

// Cuts the URL from the outside in: the query at the first ?, the path at the first /, then the
// user info at the last @. Decoding comes after the cuts, so an escaped separator does not split:
// user info a%3Ab:c gives the user a:b. An absent host or port leaves the config's default.
Result<MySQLConfig> ParseMySQLURL(std::string_view url) {
  constexpr std::string_view scheme = "mysql://";
  if (url.rfind(scheme, 0) != 0) return Fail(NewError("db: not a mysql URL"));
  std::string_view rest = url.substr(scheme.size());
  MySQLConfig c;
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last @ separates, so a raw @ may stand in the password; a raw / or ? may not, as those
  // were cut before.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = userinfo, pass;
    if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
    }
    VT_TRY(c.user, PercentDecode(user));
    VT_TRY(c.password, PercentDecode(pass));
  }
  if (!rest.empty()) {
    std::string_view host = rest;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
      host = rest.substr(0, colon);
      std::string_view port = rest.substr(colon + 1);
      unsigned p = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
      // Refuses an empty port, trailing characters, 0 and anything above 65535.
      if (ec != std::errc() || ptr != port.data() + port.size() || p == 0 || p > 65535)
        return Fail(NewError("db: invalid port in mysql URL"));
      c.port = p;
    }
    c.host = std::string(host);
  }
  VT_TRY(c.database, PercentDecode(path));
  for (const std::string& kv : text::Split(query, "&")) {
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    VT_TRY(std::string v, PercentDecode(eq == std::string::npos ? "" : std::string_view(kv).substr(eq + 1)));
    // Other parameters (charset, parseTime ...) have no meaning here: the
    // connection always speaks utf8mb4 in UTC.
    if (k == "socket") c.socket = v;
  }
  return c;
}

Result<std::unique_ptr<Conn>> OpenMySQL(const MySQLConfig& config) {
  VT_TRY(MYSQL * m, Connect(config, 10));
  // Owns m from here on, so a failing SET below closes the connection on return.
  auto c = std::make_unique<MyConn>(m, config);
  // ToMySQLTime sends UTC, and the server converts TIMESTAMP columns by the session's zone, so the
  // session has to be in UTC for times to come back unchanged.
  VT_CHECK(c->Simple(ctx::Background(), "SET time_zone = '+00:00'"));
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace vantri::db::detail
