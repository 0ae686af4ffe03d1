// Statements generated from the grammar of the row and column rewrites, run
// on SQLite: a statement the rewrites accept must return exactly the rows
// and columns that the same question returns over a view of the permitted
// rows and columns. A statement that reads a hidden or masked column outside
// the select list, or reads nothing but hidden columns, must be refused.
//
// The input bytes choose the statement; now and then a token from a list of
// troublemakers is put in, and the statement must then be refused or still
// agree with the view.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/auth/sql_confirm.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_rewrite.h"

namespace {

using namespace vantri;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  unsigned Next(unsigned n) { return n == 0 ? 0 : (at < size ? data[at++] : 0) % n; }
};

// A statement and the same question over the view; `refuse` when it must be refused.
struct Generated {
  std::string sql, over_view;
  bool refuse = false;
  bool any_item = false;  // an item that survives the column rewrite
};

const char* kVisible[] = {"id", "owner", "region", "name"};
const char* kHidden[] = {"ssn", "date"};
const char* kTroublemakers[] = {
    "--", "/*", "#", ";", "'", "\"", "`", "[", "]", "$$", "\\", "{", "}", "::text", "||", "UNION", "SELECT", "(",
    ")", ",", "\x01", "\t", "USE INDEX (x)", "s(a, b)", "NEXT VALUE FOR s", "zeroblob(9)", "E'", "x'41'", "?",
};

std::string Column(Input& in, Generated& g, bool select_list, bool& dropped) {
  switch (in.Next(4)) {
    case 0:
    case 1:
      return kVisible[in.Next(4)];
    case 2:
      if (!select_list) g.refuse = true;
      dropped = true;
      return kHidden[in.Next(2)];
    default:
      if (!select_list) g.refuse = true;
      return "phone";
  }
}

std::string Literal(Input& in) {
  switch (in.Next(3)) {
    case 0: return std::to_string(in.Next(5));
    case 1: return "'east'";
    default: return "'A%'";
  }
}

// A condition over columns; the same text serves the view.
std::string Condition(Input& in, Generated& g, int depth) {
  bool dropped = false;
  std::string c = Column(in, g, false, dropped);
  std::string out;
  switch (in.Next(6)) {
    case 0: out = c + " = " + Literal(in); break;
    case 1: out = c + " LIKE " + Literal(in); break;
    case 2: out = c + " IS NOT NULL"; break;
    case 3: out = c + " IN (" + Literal(in) + ", " + Literal(in) + ")"; break;
    case 4: out = c + " BETWEEN 1 AND 3"; break;
    default: out = "UPPER(" + c + ") <> 'X'"; break;
  }
  if (depth < 2 && in.Next(3) == 0) out += (in.Next(2) ? " AND " : " OR ") + Condition(in, g, depth + 1);
  return out;
}

Generated Generate(Input& in) {
  Generated g;
  std::vector<std::string> items, view_items;
  const unsigned n = 1 + in.Next(4);
  for (unsigned i = 0; i < n; ++i) {
    bool dropped = false;
    std::string c = Column(in, g, true, dropped);
    const bool masked = c == "phone";
    switch (in.Next(4)) {
      case 0: {  // an expression over the column
        std::string e = "COALESCE(" + c + ", 'none') AS e" + std::to_string(i);
        if (masked) g.refuse = true;  // a mask needs a plain column
        items.push_back(e);
        if (!dropped) view_items.push_back(e);
        break;
      }
      case 1: {
        std::string e = "LENGTH(" + c + ") AS l" + std::to_string(i);
        if (masked) g.refuse = true;
        items.push_back(e);
        if (!dropped) view_items.push_back(e);
        break;
      }
      default:
        items.push_back(c);
        if (!dropped) view_items.push_back(c);
        break;
    }
    if (!dropped) g.any_item = true;
  }
  if (!g.any_item) g.refuse = true;
  std::string select, view_select;
  for (size_t i = 0; i < items.size(); ++i) select += (i ? ", " : "") + items[i];
  for (size_t i = 0; i < view_items.size(); ++i) view_select += (i ? ", " : "") + view_items[i];
  std::string where;
  if (in.Next(2)) where = " WHERE " + Condition(in, g, 0);
  std::string tail;
  if (in.Next(3) == 0) {
    bool dropped = false;
    tail += " ORDER BY " + Column(in, g, false, dropped);
  }
  if (in.Next(3) == 0) tail += " LIMIT " + std::to_string(1 + in.Next(4));
  g.sql = "SELECT " + select + " FROM secret" + where + tail;
  g.over_view = "SELECT " + view_select + " FROM permitted" + where + tail;
  // A troublemaker somewhere: the answer must still be a refusal or agree.
  if (in.Next(4) == 0) {
    const std::string t = kTroublemakers[in.Next(sizeof kTroublemakers / sizeof *kTroublemakers)];
    const size_t at = in.Next(static_cast<unsigned>(g.sql.size()));
    g.sql.insert(at, " " + t + " ");
    g.over_view.clear();  // no longer the same question
  }
  return g;
}

sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    sqlite3_open(":memory:", &d);
    const char* setup =
        "CREATE TABLE secret (id INTEGER PRIMARY KEY, owner TEXT, region TEXT, name TEXT, ssn TEXT, phone TEXT, "
        "date TEXT);"
        "INSERT INTO secret VALUES (1, 'u1', 'east', 'Ann', '111', '13812345678', '2020'),"
        "(2, 'u2', 'west', 'Bob', '222', '13987654321', '2021'), (3, 'u1', 'east', 'Cy', '333', '12345', '2022'),"
        "(4, 'u2', 'east', NULL, '444', '139', '2023');"
        "CREATE VIEW permitted AS SELECT id, owner, region, name, substr(phone, 1, 3) || '****' || substr(phone, 8) "
        "AS phone FROM secret WHERE region = 'east';";
    if (sqlite3_exec(d, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    return d;
  }();
  return db;
}

// Rows as text, sorted; nullopt when the statement fails.
std::optional<std::vector<std::string>> Rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK || !st) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string row = std::to_string(sqlite3_column_count(st)) + ":";
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      row += t ? std::string(reinterpret_cast<const char*>(t)) : "\\N";
      row += '|';
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::nullopt;
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<model::RowLevelSecurityPolicy>& RowPolicies() {
  static const auto* p = [] {
    model::RowLevelSecurityPolicy east;
    east.PolicyRule = "region = 'east'";
    east.TargetTable = "secret";
    return new std::vector<model::RowLevelSecurityPolicy>{east};
  }();
  return *p;
}

const std::vector<model::ColumnLevelSecurityPolicy>& ColumnPolicies() {
  static const auto* p = [] {
    auto policy = [](const char* column, const char* action, std::optional<std::string> mask = std::nullopt) {
      model::ColumnLevelSecurityPolicy c;
      c.ColumnName = column;
      c.Action = action;
      c.MaskConfig = std::move(mask);
      return c;
    };
    return new std::vector<model::ColumnLevelSecurityPolicy>{
        policy("ssn", "hide"), policy("date", "hide"), policy("phone", "mask", R"({"start":3,"end":7})")};
  }();
  return *p;
}

[[noreturn]] void Leak(const Generated& g, const std::string& rewritten, const char* why) {
  std::fprintf(stderr, "%s\n  statement: %s\n  rewritten: %s\n  over view: %s\n", why, g.sql.c_str(),
               rewritten.c_str(), g.over_view.c_str());
  std::abort();
}

// What became of the inputs: generated, accepted, compared with the view.
long generated_count = 0, accepted_count = 0, compared_count = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const Generated g = Generate(in);
  ++generated_count;
  const auto d = db::Dialect::SQLite;
  auto guarded = auth::validateAndRebuildSQLQuery(g.sql, d);
  if (!guarded) return 0;
  auto columns = auth::applyColumnLevelSecurityToQuery(*guarded, {}, ColumnPolicies(), d);
  if (!columns) return 0;
  auto rows = auth::applyRowLevelSecurity(*columns, RowPolicies(), "u1", {}, d);
  if (!rows) return 0;
  sqlite3* db = Database();
  if (!auth::confirmOnSQLite(db, *guarded)) return 0;
  ++accepted_count;
  // Whatever was generated, SQLite must not read a hidden column for it.
  if (auto seen = auth::sqliteReading(db, *rows)) {
    for (const auto& [table, column] : seen->columns) {
      if (column == "ssn" || column == "date") Leak(g, *rows, "reads a hidden column");
    }
  }
  if (g.refuse && !g.over_view.empty()) Leak(g, *rows, "accepted a statement that must be refused");
  auto got = Rows(db, *rows);
  if (g.over_view.empty()) {
    // A troublemaker got through: the rewritten statement must still be
    // filtered, which SQLite shows by running it with the filter in place.
    if (got && rows->find("(region = 'east')") == std::string::npos) Leak(g, *rows, "no row filter");
    return 0;
  }
  auto want = Rows(db, g.over_view);
  if (!got || !want) return 0;
  if (*got != *want) Leak(g, *rows, "rows differ from the view's");
  ++compared_count;
  return 0;
}

#ifdef VANTRI_FUZZ_DRIVER
// Without libFuzzer: random inputs, the count from the command line.
int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::atol(argv[1]) : 100000;
  std::srand(argc > 2 ? std::atoi(argv[2]) : 1);
  std::vector<uint8_t> buf(64);
  for (long r = 0; r < runs; ++r) {
    for (auto& b : buf) b = static_cast<uint8_t>(std::rand());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("%ld runs: %ld generated, %ld accepted, %ld compared with the view\n", runs, generated_count,
              accepted_count, compared_count);
}
#endif
