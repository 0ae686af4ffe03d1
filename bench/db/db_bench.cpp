// Per-statement cost of the data layer on SQLite: an insert and a select by
// key through the platform (a record of eight columns, two of them times),
// against the same statements prepared once on the bare library.
//
//   build/bench/db/db_bench --benchmark_filter=Select
//   bench/db/run.sh                  (each platform figure against its anchor, alternated)
//   bench/db/run.sh --instructions   (callgrind: instructions per statement)
//
// Insert and SelectByKey go through db::Insert and db::First, TxInsert is
// that insert in a transaction of its own. The anchors, RawInsert and
// RawSelectByKey, bind the same values to a statement kept prepared on one
// connection of the same kind of file and read the row's fields. Rewrite
// and FormatTime time the statement rewrite and the text of a bound time
// alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/db/statement.h"
#include "testing/testdb.h"

namespace vantri {
namespace {

// One row of the benchmark table. The field order is also the column order that the hand-written
// SQL in this file and the column indexes in RawSelectOne count on, so a changed field has to be
// carried through DescribeTable, MakeItem, both raw statements and the text and arguments in
// BM_Rewrite.
struct Item {
  std::string ID;
  std::string Name;
  std::string Owner;
  std::string Status;
  int64_t Count = 0;
  double Score = 0;
  Time CreatedAt;
  Time UpdatedAt;
};

// The pointer is unnamed and unread: only its type matters, to pick the description that belongs
// to Item. The table is built on the first call, and later calls return the same object.
const db::Table<Item>& DescribeTable(const Item*) {
  static const auto t = db::Table<Item>("bench_items")
                            .Column("id", &Item::ID, {.type = "varchar(64)", .primary_key = true})
                            .Column("name", &Item::Name, {.not_null = true})
                            .Column("owner", &Item::Owner, {.indexed = true})
                            .Column("status", &Item::Status)
                            .Column("count", &Item::Count)
                            .Column("score", &Item::Score)
                            .Column("created_at", &Item::CreatedAt)
                            .Column("updated_at", &Item::UpdatedAt);
  return t;
}

// Nothing here catches the exception, so a failing statement ends the program instead of being
// timed as if it had worked.
void Check(const Status& st) {
  if (!st) throw std::runtime_error(ErrorText(st.error()));
}

// Neighbouring values lie 1.000003 s apart, so the fraction changes as well as the seconds: At(0)
// ends in 123456 microseconds, At(1) in 123459.
Time At(int64_t i) {
  return Time(std::chrono::microseconds(1767225600123456 + i * 1000003));
}

// Depends on i alone, so equal numbers give equal rows and different numbers give different
// primary keys. For i = 100 the owner is "owner-3" (100 % 97), the score 12.5, and UpdatedAt
// equals the CreatedAt of item 101.
Item MakeItem(int64_t i) {
  Item it;
  it.ID = "item-" + std::to_string(i);
  it.Name = "name " + std::to_string(i);
  it.Owner = "owner-" + std::to_string(i % 97);
  it.Status = "open";
  it.Count = i;
  it.Score = static_cast<double>(i) / 8;
  it.CreatedAt = At(i);
  it.UpdatedAt = At(i + 1);
  return it;
}

// Owns the temporary database and fills it with ids item-0 to item-(rows-1). The benchmarks build
// it ahead of their loop, which keeps migration and filling out of the measured time.
struct Fixture {
  testing::TestDB tdb;
  static Fixture Make(int64_t rows) {
    auto t = testing::TempSQLite();
    if (!t) throw std::runtime_error(ErrorText(t.error()));
    Fixture f{std::move(*t)};
    auto ctx = ctx::Background();
    Check(db::Migrate<Item>(ctx, f.tdb.db()));
    for (int64_t i = 0; i < rows; ++i) {
      Item it = MakeItem(i);
      Check(db::Insert(ctx, f.tdb.db(), it));
    }
    return f;
  }
};

// Both the filling of the select fixtures and the keys asked for use this count. Keys wrap with i
// % kRows, so call 1005 reads item-5 and finds a row however long the run is.
constexpr int64_t kRows = 1000;

// One measured call each, kept out of line so that callgrind can count it
// alone (--toggle-collect='*InsertOne*').
[[gnu::noinline]] void InsertOne(const db::Database& db, int64_t i) {
  // Building the row is part of the measured call. RawInsertOne does the same, so this cost is in
  // both figures.
  Item it = MakeItem(i);
  Check(db::Insert(ctx::Background(), db, it));
}

[[gnu::noinline]] void TxInsertOne(const db::Database& db, int64_t i) {
  Item it = MakeItem(i);
  // The insert has to go through tx, not db, to belong to the transaction. Its status is returned
  // from the lambda, and Check then looks at what Transaction reports.
  Check(db.Transaction(ctx::Background(), [&](db::Tx& tx) { return db::Insert(ctx::Background(), tx, it); }));
}

[[gnu::noinline]] Item SelectOne(const db::Database& db, int64_t i) {
  auto it = db::First<Item>(ctx::Background(), db, "id = ?", {"item-" + std::to_string(i % kRows)});
  // Two outcomes are refused: a query that failed, and one that worked but found no row. Past this
  // line both dereferences below are valid.
  if (!it || !*it) throw std::runtime_error("row missing");
  return std::move(**it);
}

void BM_Insert(benchmark::State& state) {
  auto f = Fixture::Make(0);
  int64_t i = 0;
  // The counter must keep rising within a run, since a repeated number would repeat a primary key.
  // The library may call this function several times to settle the iteration count; each call
  // starts at 0 again, but on a fresh database.
  for (auto _ : state) InsertOne(f.tdb.db(), i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Insert);

// The same insert in a transaction of its own.
void BM_TxInsert(benchmark::State& state) {
  auto f = Fixture::Make(0);
  int64_t i = 0;
  for (auto _ : state) TxInsertOne(f.tdb.db(), i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TxInsert);

void BM_SelectByKey(benchmark::State& state) {
  auto f = Fixture::Make(kRows);
  int64_t i = 0;
  for (auto _ : state) {
    Item it = SelectOne(f.tdb.db(), i++);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectByKey);

// The bare library: one connection of the same file settings, one statement
// prepared once.
struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  Raw(const std::string& url, const char* sql) {
    std::string path = url.substr(std::string("sqlite://").size());
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database. NOMUTEX
    // drops the connection's own locking, so only one thread at a time may use it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      throw std::runtime_error("open");
    // This setting belongs to the connection and is not stored in the file, so it has to be made
    // here again.
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
    // Preparing resolves the table name, so the fixture must have migrated bench_items before a
    // Raw is made.
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Raw() {
    // The statement belongs to the connection and is finalized before the connection is closed.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
};

// Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes at once, which
// RawSelectOne needs: its key is a temporary string, gone before the statement is stepped.
void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// The two times arrive as finished text, the same for each row, so no time formatting is counted
// here; BM_FormatTime shows that cost by itself.
[[gnu::noinline]] void RawInsertOne(Raw& raw, int64_t i, const std::string& created, const std::string& updated) {
  Item it = MakeItem(i);
  BindText(raw.stmt, 1, it.ID);
  BindText(raw.stmt, 2, it.Name);
  BindText(raw.stmt, 3, it.Owner);
  BindText(raw.stmt, 4, it.Status);
  sqlite3_bind_int64(raw.stmt, 5, it.Count);
  sqlite3_bind_double(raw.stmt, 6, it.Score);
  BindText(raw.stmt, 7, created);
  BindText(raw.stmt, 8, updated);
  if (sqlite3_step(raw.stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(raw.db));
  // A stepped statement takes no new bindings until it is reset, and BindText does not look at the
  // bind result, so the next call relies on this line.
  sqlite3_reset(raw.stmt);
  // A reset keeps the old values bound; this sets the parameters back to NULL.
  sqlite3_clear_bindings(raw.stmt);
}

[[gnu::noinline]] Item RawSelectOne(Raw& raw, int64_t i) {
  Item it;
  BindText(raw.stmt, 1, "item-" + std::to_string(i % kRows));
  if (sqlite3_step(raw.stmt) != SQLITE_ROW) throw std::runtime_error("row missing");
  // Result columns count from 0, unlike parameters. The text pointers stay valid only until the
  // next step or reset, so each value is copied into the item first.
  it.ID = reinterpret_cast<const char*>(sqlite3_column_text(raw.stmt, 0));
  it.Name = reinterpret_cast<const char*>(sqlite3_column_text(raw.stmt, 1));
  it.Owner = reinterpret_cast<const char*>(sqlite3_column_text(raw.stmt, 2));
  it.Status = reinterpret_cast<const char*>(sqlite3_column_text(raw.stmt, 3));
  it.Count = sqlite3_column_int64(raw.stmt, 4);
  it.Score = sqlite3_column_double(raw.stmt, 5);
  auto c = db::ParseDatabaseTime(reinterpret_cast<const char*>(sqlite3_column_text(raw.stmt, 6)));
  auto u = db::ParseDatabaseTime(reinterpret_cast<const char*>(sqlite3_column_text(raw.stmt, 7)));
  // A time that does not parse raises no error; the field keeps its default value.
  if (c) it.CreatedAt = *c;
  if (u) it.UpdatedAt = *u;
  // The statement was stepped once and still stands on its row. The reset ends the read, and must
  // come after the last column access.
  sqlite3_reset(raw.stmt);
  sqlite3_clear_bindings(raw.stmt);
  return it;
}

void BM_RawInsert(benchmark::State& state) {
  auto f = Fixture::Make(0);
  // Declared after the fixture and so destroyed before it: the connection closes while the
  // temporary database still exists.
  Raw raw(f.tdb.url(),
          "INSERT INTO bench_items (id, name, owner, status, count, score, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  const std::string created = db::FormatDatabaseTime(At(0)), updated = db::FormatDatabaseTime(At(1));
  int64_t i = 0;
  for (auto _ : state) RawInsertOne(raw, i++, created, updated);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsert);

void BM_RawSelectByKey(benchmark::State& state) {
  auto f = Fixture::Make(kRows);
  Raw raw(f.tdb.url(),
          "SELECT id, name, owner, status, count, score, created_at, updated_at FROM bench_items WHERE id = ? "
          "LIMIT 1");
  int64_t i = 0;
  for (auto _ : state) {
    Item it = RawSelectOne(raw, i++);
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSelectByKey);

void BM_Rewrite(benchmark::State& state) {
  const std::string sql =
      "INSERT INTO \"bench_items\" (\"id\", \"name\", \"owner\", \"status\", \"count\", \"score\", "
      "\"created_at\", \"updated_at\") VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
  Item it = MakeItem(7);
  const db::Args args{it.ID, it.Name, it.Owner, it.Status, it.Count, it.Score, it.CreatedAt, it.UpdatedAt};
  // The argument registered with BENCHMARK below is the dialect cast to an integer; here it is
  // turned back. Each Arg gives a separate run and figure.
  const auto d = static_cast<db::Dialect>(state.range(0));
  for (auto _ : state) {
    auto st = db::detail::Rewrite(d, sql, args);
    if (!st) throw std::runtime_error("rewrite");
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rewrite)
    ->Arg(static_cast<int>(db::Dialect::SQLite))
    ->Arg(static_cast<int>(db::Dialect::Postgres))
    ->Arg(static_cast<int>(db::Dialect::MySQL));

void BM_FormatTime(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    // The counter gives each pass a different time to format.
    std::string s = db::FormatDatabaseTime(At(i++));
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatTime);

}  // namespace
}  // namespace vantri

BENCHMARK_MAIN();
