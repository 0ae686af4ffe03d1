/*
 * Obtains a database's own account of what a statement reads and refuses the statement when that
 * account goes beyond the strict reading. PostgreSQL's comes from walking libpg_query's parse
 * tree, SQLite's from authorizer callbacks during prepare, MySQL's from the table names in an
 * EXPLAIN plan; each fills an sqlObjects whose flags tell confirmReading how its names compare. A
 * separate check asks the catalogue whether each table is a plain stored one. A sharded cache
 * keeps passes for a limited time and runs the confirmation outside its locks.
 */
#include "platform/auth/sql_confirm.h"

#include <pg_query.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <set>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace vantri::auth {
namespace {

Error otherwise(std::string_view what) {
  return NewError("the database reads the statement otherwise: " + std::string(what));
}

template <size_t N>
bool oneOf(std::string_view w, const std::array<std::string_view, N>& words) {
  for (auto x : words) {
    if (x == w) return true;
  }
  return false;
}

// Node types of the parse tree that the supported SELECT forms produce.
constexpr std::array<std::string_view, 26> kPostgresNodes = {
    "SelectStmt",  "ResTarget", "ColumnRef",    "String",           "A_Star",   "A_Const",  "Integer",
    "Float",       "Boolean",   "A_Expr",       "BoolExpr",         "NullTest", "BooleanTest", "FuncCall",
    "CaseExpr",    "CaseWhen",  "TypeCast",     "TypeName",         "CoalesceExpr", "MinMaxExpr",
    "SQLValueFunction", "RangeVar", "JoinExpr", "SortBy",           "WindowDef", "ParamRef",
};
// The kind alone does not settle an expression: AEXPR_OP covers any operator name, so the names
// are checked against kPostgresOperators as well.
constexpr std::array<std::string_view, 9> kPostgresExprKinds = {
    "AEXPR_OP",     "AEXPR_IN",          "AEXPR_LIKE",          "AEXPR_ILIKE", "AEXPR_BETWEEN",
    "AEXPR_NOT_BETWEEN", "AEXPR_NULLIF", "AEXPR_DISTINCT",      "AEXPR_NOT_DISTINCT",
};
// PostgreSQL's parser turns LIKE into the operator "~~" and ILIKE into "~~*", with a leading "!"
// for the negated forms, while BETWEEN keeps its keyword as the name.
constexpr std::array<std::string_view, 18> kPostgresOperators = {
    "=", "<", ">", "<=", ">=", "<>", "+", "-", "*", "/", "%", "||", "~~", "!~~", "~~*", "!~~*", "BETWEEN", "NOT BETWEEN",
};
// Fields of a SelectStmt whose mere presence refuses the statement; larg and rarg are the two
// sides of a set operation such as UNION.
constexpr std::array<std::string_view, 6> kSelectRefused = {
    "withClause", "intoClause", "lockingClause", "valuesLists", "larg", "rarg",
};

// Answers "" for a node that is not a String. As an operator name that is on no list, so the
// expression is refused.
std::string svalOf(const Json& node) {
  auto s = node.find("String");
  if (s == node.end()) return "";
  auto v = s->find("sval");
  return v != s->end() && v->is_string() ? v->get<std::string>() : "";
}

// Collects into an sqlObjects owned by the caller, which must outlive the walker. The SELECT count
// runs over the whole tree, so each statement needs a fresh walker.
class postgresWalker {
 public:
  explicit postgresWalker(sqlObjects& out) : out_(out) {}

  Status Walk(const Json& j) {
    if (j.is_array()) {
      for (const auto& e : j) VT_CHECK(Walk(e));
      return {};
    }
    if (!j.is_object()) return {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      // In the JSON tree node types are keys with a capital first letter ("ColumnRef") and plain
      // fields start in lower case ("targetList"). A node type must be on the list, so an
      // unfamiliar construct stops the walk instead of being passed over; fields and "List" are
      // only walked through.
      if (!key.empty() && key[0] >= 'A' && key[0] <= 'Z' && key != "List") {
        if (!oneOf(key, kPostgresNodes)) return Fail(otherwise(key));
        VT_CHECK(Node(key, it.value()));
        continue;
      }
      VT_CHECK(Walk(it.value()));
    }
    return {};
  }

 private:
  Status Node(const std::string& type, const Json& n) {
    if (type == "SelectStmt") {
      // A subquery is a SelectStmt node too, so wherever it stands it raises the count to 2 and is
      // refused.
      if (++selects_ > 1) return Fail(otherwise("a second SELECT"));
      for (auto f : kSelectRefused) {
        if (n.contains(std::string(f))) return Fail(otherwise(f));
      }
      if (n.value("op", "SETOP_NONE") != "SETOP_NONE") return Fail(otherwise("a set operation"));
      if (n.contains("windowClause")) return Fail(otherwise("a named window"));
    } else if (type == "RangeVar") {
      // In `FROM t AS s(i)` the name i stands for some column of t, so the references would no
      // longer show which column is read.
      if (n.contains("alias") && n["alias"].contains("colnames")) return Fail(otherwise("column aliases of a table"));
      out_.tables.insert(text::ToLower(n.value("relname", "")));
      return {};
    } else if (type == "ColumnRef") {
      // `id` becomes {"", "id"}, `s.id` becomes {"s", "id"} and `s.*` becomes {"s", "*"}. Three
      // parts, as in schema.table.column, are refused because the pair has no place for them.
      std::vector<std::string> parts;
      for (const auto& f : n.value("fields", Json::array())) {
        if (f.contains("A_Star")) {
          parts.push_back("*");
        } else {
          parts.push_back(text::ToLower(svalOf(f)));
        }
      }
      if (parts.empty() || parts.size() > 2) return Fail(otherwise("a column reference of " + std::to_string(parts.size()) + " parts"));
      out_.columns.insert(parts.size() == 1 ? std::pair{std::string(), parts[0]} : std::pair{parts[0], parts[1]});
      return {};
    } else if (type == "A_Expr") {
      if (!oneOf(n.value("kind", ""), kPostgresExprKinds)) return Fail(otherwise(n.value("kind", "")));
      for (const auto& name : n.value("name", Json::array())) {
        if (!oneOf(svalOf(name), kPostgresOperators)) return Fail(otherwise("the operator " + svalOf(name)));
      }
      // The operator names are settled above, so only the operands and the other fields are left
      // to walk.
      Json rest = n;
      rest.erase("name");
      return Walk(rest);
    } else if (type == "FuncCall") {
      const auto& names = n.value("funcname", Json::array());
      if (names.empty()) return Fail(otherwise("a call without a name"));
      out_.functions.insert(text::ToLower(svalOf(names.back())));
      // The rest of the call is walked too, so columns in its arguments, in an aggregate's FILTER
      // or in its OVER window are also collected.
      Json rest = n;
      rest.erase("funcname");
      return Walk(rest);
    } else if (type == "TypeCast" || type == "TypeName") {
      Json rest = n;
      rest.erase("names");
      if (type == "TypeName") return {};
      // The operand of a cast has to be walked: in `d::text` this is where the column d is found.
      return Walk(rest);
    }
    return Walk(n);
  }

  sqlObjects& out_;
  int selects_ = 0;
};

// What the authorizer callback gathers during one prepare. SQLite hands it back as an untyped
// pointer, so it must live until the authorizer is removed or the prepare is over.
struct authorizerState {
  sqlObjects out;
  std::string refused;
};

// SQLite calls this while it compiles a statement, once for each thing the statement would do. For
// a read, a is the table and b the column; for a function, b is its name. Only these and SELECT
// itself are allowed.
int authorize(void* p, int action, const char* a, const char* b, const char*, const char*) {
  auto* st = static_cast<authorizerState*>(p);
  switch (action) {
    case SQLITE_SELECT:
      return SQLITE_OK;
    case SQLITE_READ:
      // SQLite passes null for arguments that an action does not use, and a string must not be
      // built from null.
      st->out.tables.insert(text::ToLower(a ? a : ""));
      st->out.columns.insert({text::ToLower(a ? a : ""), text::ToLower(b ? b : "")});
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      st->out.functions.insert(text::ToLower(b ? b : ""));
      return SQLITE_OK;
    default:
      // Only the first denied action is kept, as that is the reason reported. The denial also
      // makes the prepare fail, which is why both readings look at `refused` before the error
      // code.
      if (st->refused.empty()) st->refused = "action " + std::to_string(action);
      return SQLITE_DENY;
  }
}

// The statement as the database is sent it with its values bound: "?"
// placeholders numbered for PostgreSQL, or a literal where the database
// reads the text without values (EXPLAIN). A statement that does not lex
// is read as it stands.
std::string withPlaceholders(std::string_view sql, db::Dialect d, std::string (*mark)(size_t)) {
  auto tokens = lexStrictSQL(sql, d);
  if (!tokens) return std::string(sql);
  return replacePlaceholders(sql, *tokens, mark);
}
std::string numbered(size_t n) { return "$" + std::to_string(n); }
// Stands in for each value, including where LIMIT and OFFSET want a number: `id > ? LIMIT ?` is
// planned as `id > 1 LIMIT 1`.
std::string one(size_t) { return "1"; }

}  // namespace

Result<sqlObjects> postgresReading(std::string_view sql) {
  // The parser takes a C string and would stop at the NUL, so the text behind it would go unread.
  if (sql.find('\0') != std::string_view::npos) return Fail(otherwise("a NUL byte"));
  const std::string text = withPlaceholders(sql, db::Dialect::Postgres, numbered);
  PgQueryParseResult parsed = pg_query_parse(text.c_str());
  // Frees the parse result on every return below. The parser's message is copied into the Error
  // before that happens.
  struct freeResult {
    PgQueryParseResult& r;
    ~freeResult() { pg_query_free_parse_result(r); }
  } free_result{parsed};
  if (parsed.error) return Fail(otherwise(std::string("a syntax error: ") + parsed.error->message));
  auto tree = json::Parse(parsed.parse_tree);
  if (!tree) return Fail(otherwise("an unreadable parse tree"));
  const Json& stmts = (*tree)["stmts"];
  // `SELECT 1; SELECT 2` parses into two statements, and a text of comments alone into none; both
  // are refused.
  if (!stmts.is_array() || stmts.size() != 1) return Fail(otherwise("not one statement"));
  sqlObjects out;
  postgresWalker walker(out);
  VT_CHECK(walker.Walk(stmts));
  return out;
}

Result<sqlObjects> sqliteReading(sqlite3* db, std::string_view sql) {
  authorizerState st;
  // The authorizer has to be in place before the prepare, since SQLite consults it while
  // compiling. It is removed right afterwards because `st` is local and the connection lives on.
  sqlite3_set_authorizer(db, authorize, &st);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
  sqlite3_set_authorizer(db, nullptr, nullptr);
  // The tail is the text behind the first statement. `SELECT 1; ` leaves only blanks and passes;
  // `SELECT 1; SELECT 2` does not, as the second statement was never compiled and so never seen by
  // the authorizer.
  const bool more = stmt && tail && std::string_view(tail, sql.data() + sql.size() - tail).find_first_not_of(" \t\r\n;") != std::string_view::npos;
  // The statement is never stepped, so nothing runs. After a failed prepare stmt is null and
  // finalising it does nothing, so sqlite3_errmsg below still describes the prepare.
  sqlite3_finalize(stmt);
  if (!st.refused.empty()) return Fail(otherwise(st.refused));
  if (rc != SQLITE_OK) return Fail(otherwise(std::string("an error: ") + sqlite3_errmsg(db)));
  if (more || !stmt) return Fail(otherwise("not one statement"));
  st.out.columns_by_table = true;
  return std::move(st.out);
}

Result<sqlObjects> sqliteReading(const ctx::Context& ctx, const db::Session& session, std::string_view sql) {
  if (sql.find('\0') != std::string_view::npos) return Fail(otherwise("a NUL byte"));
  authorizerState st;
  Status prepared = session.PrepareAuthorized(ctx, sql, authorize, &st);
  if (!st.refused.empty()) return Fail(otherwise(st.refused));
  if (!prepared) return Fail(otherwise("an error: " + ErrorText(prepared.error())));
  st.out.columns_by_table = true;
  return std::move(st.out);
}

namespace {

// Every "table_name" of a plan.
void planTables(const Json& j, std::vector<std::string>& out) {
  if (j.is_array()) {
    for (const auto& e : j) planTables(e, out);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "table_name" && it.value().is_string()) {
        // Repeats are kept, since mysqlReading counts them to find a table that the plan reads
        // twice.
        out.push_back(text::ToLower(it.value().get<std::string>()));
      } else {
        planTables(it.value(), out);
      }
    }
  }
}

}  // namespace

Result<sqlObjects> mysqlReading(const ctx::Context& ctx, const db::Session& session, std::string_view sql) {
  auto rows = session.Query(ctx, "EXPLAIN FORMAT=JSON " + withPlaceholders(sql, db::Dialect::MySQL, one));
  if (!rows) return Fail(otherwise("an error: " + ErrorText(rows.error())));
  if (rows->size() != 1 || (*rows)[0].size() < 1) return Fail(otherwise("no plan"));
  auto plan = json::Parse(std::string((*rows)[0].Text(0)));
  if (!plan) return Fail(otherwise("an unreadable plan"));
  std::vector<std::string> tables;
  planTables(*plan, tables);
  sqlObjects out;
  out.tables_by_alias = true;
  for (auto& t : tables) {
    // The server puts its own temporary results in angle brackets, such as "<derived2>"; they are
    // no tables that the strict reading could name.
    if (t.starts_with("<")) return Fail(otherwise("the derived table " + t));
    out.tables.insert(t);
  }
  // The same table twice (a self join) must be written twice.
  std::multiset<std::string> seen(tables.begin(), tables.end());
  // out.tables has already folded repeats into one, so the count comes from the multiset. `t a
  // JOIN t b` appears as a and b, once each, and passes.
  for (const auto& t : out.tables) {
    if (seen.count(t) > 1) return Fail(otherwise("the table " + t + " more than once"));
  }
  return out;
}

Status confirmReading(const sqlReading& strict, const sqlObjects& database) {
  if (database.tables_by_alias) {
    // The plan names each table by its alias, or by its name where it has
    // none; a view merged into the plan shows the tables under it.
    std::set<std::string> keys;
    // `FROM secret s` gives the key "s". For a view `harmless` over `secret` the key is "harmless"
    // but the plan names "secret", so the loop below refuses it.
    for (const auto& t : strict.tables) keys.insert(t.alias.empty() ? t.name : t.alias);
    for (const auto& t : database.tables) {
      if (!keys.contains(t)) return Fail(otherwise("it reads the table " + t));
    }
    // The plan reading fills in tables alone, so there are no columns or functions to compare.
    return {};
  }
  std::set<std::string> tables;
  for (const auto& t : strict.tables) tables.insert(t.name);
  for (const auto& t : database.tables) {
    if (!tables.contains(t)) return Fail(otherwise("it reads the table " + t));
  }
  // SQLite reports no read of a table of which no column is read (count(*)).
  for (const auto& t : tables) {
    if (!database.columns_by_table && !database.tables.contains(t))
      return Fail(otherwise("it does not read the table " + t));
  }
  std::set<std::pair<std::string, std::string>> columns;
  std::set<std::string> names;
  bool star = false;
  for (const auto& c : strict.columns) {
    columns.insert({c.qualifier, c.column});
    names.insert(c.column);
  }
  for (const auto& i : strict.items) star = star || i.star;
  // SQLite qualifies a column by its real table, the strict reading by what was written: for
  // `SELECT s.id FROM secret s` they hold {"secret", "id"} and {"s", "id"}, so there only the
  // column name is compared. PostgreSQL's parser keeps the written qualifier, so the whole pair
  // must match. SQLite expands a star into the real columns, which is why a star in the select
  // list admits any column there, while PostgreSQL reports "*" itself.
  for (const auto& [qualifier, column] : database.columns) {
    const bool known = database.columns_by_table ? (column.empty() || star || names.contains(column))
                                                 : (columns.contains({qualifier, column}) || (column == "*" && star));
    if (!known) return Fail(otherwise("it reads the column " + (qualifier.empty() ? column : qualifier + "." + column)));
  }
  std::set<std::string> functions(strict.functions.begin(), strict.functions.end());
  for (const auto& f : database.functions) {
    // SQLite calls like() for LIKE.
    if (!functions.contains(f) && !(database.columns_by_table && f == "like"))
      return Fail(otherwise("it calls " + f));
  }
  return {};
}

namespace {

// 1 when the relation is a plain table, one row per schema that holds the name.
Result<db::Rows> plainTableRows(const ctx::Context& ctx, const db::Session& source, const strictTable& t) {
  switch (source.GetDialect()) {
    case db::Dialect::SQLite:
      if (t.schema.empty())
        return source.Query(ctx, "SELECT CASE WHEN type = 'table' THEN 1 ELSE 0 END FROM pragma_table_list(?)",
                            {t.name});
      return source.Query(ctx, "SELECT CASE WHEN type = 'table' THEN 1 ELSE 0 END FROM pragma_table_list(?) WHERE schema = ?",
                          {t.name, t.schema});
    case db::Dialect::Postgres: {
      // to_regclass reads its argument as an SQL identifier, so the name is quoted to keep its
      // case and any odd characters. For an unknown relation it gives NULL, which matches no row
      // of pg_class.
      std::string qualified = db::QuoteIdent(db::Dialect::Postgres, t.name);
      if (!t.schema.empty()) qualified = db::QuoteIdent(db::Dialect::Postgres, t.schema) + "." + qualified;
      return source.Query(ctx,
                          "SELECT CASE WHEN c.relkind = 'r' AND NOT c.relispartition AND NOT EXISTS "
                          "(SELECT 1 FROM pg_inherits i WHERE i.inhrelid = c.oid OR i.inhparent = c.oid) "
                          "THEN 1 ELSE 0 END FROM pg_class c WHERE c.oid = to_regclass(CAST(? AS text))",
                          {qualified});
    }
    case db::Dialect::MySQL:
      // An empty schema becomes NULL and then the current database. Engines are listed by name, so
      // a table of any other engine, or a view, which has none, answers 0.
      return source.Query(ctx,
                          "SELECT CASE WHEN TABLE_TYPE = 'BASE TABLE' AND UPPER(ENGINE) IN "
                          "('INNODB', 'MYISAM', 'ARIA', 'MEMORY') THEN 1 ELSE 0 END FROM information_schema.TABLES "
                          "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?",
                          {t.schema, t.name});
  }
  return Fail(NewError("unknown dialect"));
}

}  // namespace

Status confirmPlainTables(const ctx::Context& ctx, const db::Session& source, const sqlReading& strict) {
  for (const auto& t : strict.tables) {
    VT_TRY(auto rows, plainTableRows(ctx, source, t));
    // No row means that the source does not know the name, which is refused like a relation of the
    // wrong kind. A query that fails returns its own error above.
    bool plain = rows.size() > 0;
    for (const auto& row : rows) plain = plain && row.Text(0) == "1";
    if (!plain) {
      return Fail(NewError("it reads " + (t.schema.empty() ? t.name : t.schema + "." + t.name) +
                           ", which is not a plain table of the data source"));
    }
  }
  return {};
}

Status confirmOnMySQL(const ctx::Context& ctx, const db::Session& session, std::string_view sql) {
  // The strict reading comes first, so a statement it refuses is never sent to the server.
  VT_TRY(auto strict, readStrictSQL(sql, db::Dialect::MySQL));
  VT_TRY(auto seen, mysqlReading(ctx, session, sql));
  return confirmReading(strict, seen);
}

// `strict` must be the reading of this same `sql` in the source's dialect; nothing here reads the
// text strictly again.
Status confirmOnDatabase(const ctx::Context& ctx, const db::Session& source, const sqlReading& strict,
                         std::string_view sql) {
  switch (source.GetDialect()) {
    case db::Dialect::Postgres: {
      VT_TRY(auto seen, postgresReading(sql));
      return confirmReading(strict, seen);
    }
    case db::Dialect::SQLite: {
      VT_TRY(auto seen, sqliteReading(ctx, source, sql));
      return confirmReading(strict, seen);
    }
    case db::Dialect::MySQL: {
      VT_TRY(auto seen, mysqlReading(ctx, source, sql));
      return confirmReading(strict, seen);
    }
  }
  return Fail(NewError("unknown dialect"));
}

// The bounds are split evenly over the 16 shards and hold for each shard by itself: the defaults
// give 256 entries and 512 KiB each. At least 1 is kept, so small bounds do not round down to
// zero.
confirmationCache::confirmationCache(Clock clock, size_t entries, size_t bytes,
                                     std::chrono::steady_clock::duration lifetime)
    : clock_(std::move(clock)),
      entries_per_shard_(std::max<size_t>(1, entries / kShards)),
      bytes_per_shard_(std::max<size_t>(1, bytes / kShards)),
      lifetime_(lifetime) {}

// Takes no lock, and Confirm reads the clock without one, so it must not run beside other calls.
void confirmationCache::SetClock(Clock clock) { clock_ = std::move(clock); }

// Locks one shard after another, so while other threads are at work the sum is not a picture of a
// single moment.
size_t confirmationCache::Kept() const {
  size_t n = 0;
  for (const auto& sh : shards_) {
    std::lock_guard lock(sh.mu);
    n += sh.index.size();
  }
  return n;
}

confirmationCache::time_point confirmationCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

Status confirmationCache::Confirm(const Key& key, const std::function<Status()>& confirm) {
  // The fields of fixed width come first, 8 + 1 + 8 = 17 bytes, and the text last, so two
  // different keys cannot run together into the same bytes.
  std::string k;
  k.reserve(18 + key.sql.size());
  k.append(reinterpret_cast<const char*>(&key.source), sizeof key.source);
  k.push_back(static_cast<char>(key.dialect));
  k.append(reinterpret_cast<const char*>(&key.access), sizeof key.access);
  k.append(key.sql);
  shard& sh = shards_[std::hash<std::string>{}(k) % kShards];
  // Read before the confirmation and stored with the pass, so time spent confirming counts towards
  // its age.
  const time_point started = Now();
  {
    std::lock_guard lock(sh.mu);
    if (auto it = sh.index.find(k); it != sh.index.end()) {
      // A pass exactly `lifetime_` old is over. One dated later than `started` is not used either.
      if (started - it->second->confirmed_at < lifetime_ && started >= it->second->confirmed_at) {
        // Splicing relinks the node without moving it, so the iterator and the string view in the
        // index stay valid.
        sh.recent.splice(sh.recent.begin(), sh.recent, it->second);
        return {};
      }
      sh.bytes -= it->second->key.size();
      // The iterator is copied out because erasing `it` destroys it. The index entry goes first,
      // as its key is a view into the list node's string.
      auto stale = it->second;
      sh.index.erase(it);
      sh.recent.erase(stale);
    }
  }
  confirmations_.fetch_add(1, std::memory_order_relaxed);
  // Runs without the lock, so a slow database does not hold up the rest of the shard; two callers
  // may therefore confirm the same key at once. A refusal returns here and nothing is stored.
  VT_CHECK(confirm());
  // A key larger than the shard's whole budget would push out every other entry and then itself,
  // so it is not kept.
  if (k.size() > bytes_per_shard_) return {};
  std::lock_guard lock(sh.mu);
  if (auto it = sh.index.find(k); it != sh.index.end()) {
    // Another caller confirmed it meanwhile: the older date stands.
    return {};
  }
  sh.recent.push_front(entry{std::move(k), started});
  sh.bytes += sh.recent.front().key.size();
  // The index must view the string inside the list node; `k` has been moved from.
  sh.index.emplace(sh.recent.front().key, sh.recent.begin());
  // Drops entries from the least recently used end until both bounds hold. The new entry fits by
  // itself, so the loop ends before reaching it. pop_back comes last because `last` and the index
  // key refer into that node.
  while (sh.index.size() > entries_per_shard_ || sh.bytes > bytes_per_shard_) {
    const entry& last = sh.recent.back();
    sh.bytes -= last.key.size();
    sh.index.erase(last.key);
    sh.recent.pop_back();
  }
  return {};
}

Status confirmOnSQLite(sqlite3* db, std::string_view sql) {
  VT_TRY(auto strict, readStrictSQL(sql, db::Dialect::SQLite));
  VT_TRY(auto seen, sqliteReading(db, sql));
  return confirmReading(strict, seen);
}

}  // namespace vantri::auth
