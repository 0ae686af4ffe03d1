// Statements per second through the SQL guard and rewrites, against
// SQLite's own sqlite3_prepare_v2 of the same statement in the same run.
//
//   build/bench/sqlguard/sqlguard_bench [rounds] [series]
//
// A series name (or part of one) after the rounds runs that series alone
// besides the anchor, for profiling.
// The series alternate over the rounds (3 by default); min and median of
// each and of its ratio to the anchor are printed. The rewrites run on a
// 77-byte statement under 4 column grants and 50 row policies held in
// memory, the policies prepared once; the service path keeps the user's
// roles, grants and policies read from a SQLite file between changes; the
// confirmations are the databases' own readings of the statement alone.
// The service path on a data source (SQLite file, and PostgreSQL and
// MariaDB when VANTRI_TEST_PG_DSN / VANTRI_TEST_MYSQL_DSN name a server)
// runs the same statement again and again ("repeated"), and one whose
// literal changes every time ("unique").
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>
#include <string>

#include "platform/auth/security_service.h"
#include "platform/auth/sql_confirm.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_rewrite.h"
#include "platform/auth/sql_security.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/repository.h"
#include "testing/testdb.h"

namespace vantri {
namespace {

using auth::FromPlatform;

// Used for the policies in memory and for those in the database, so the direct rewrites and the
// service path work on the same set.
constexpr int kPolicies = 50;
constexpr char kStatement[] = "SELECT id, amount, region FROM orders WHERE amount > 100 ORDER BY id LIMIT 10";

// Turns a failed status into an exception, so the fixture can be set up as a plain list of steps.
void Check(const Status& st) {
  if (!st) throw std::runtime_error(ErrorText(st.error()));
}

// Half of the policies concern orders, the other half other tables.
model::RowLevelSecurityPolicy Policy(int i) {
  model::RowLevelSecurityPolicy p;
  p.PolicyName = "policy " + std::to_string(i);
  p.TargetTable = i % 2 == 0 ? "orders" : "other_" + std::to_string(i);
  p.PolicyType = "filter";
  p.PolicyRule = i == 0 ? "owner_id = {user_id}" : "region <> 'r" + std::to_string(i) + "'";
  return p;
}

// Keeps the database together with the service whose repositories read from it.
struct Fixture {
  testing::TestDB test_db;
  std::shared_ptr<auth::securityService> svc;
};

Fixture& SQLiteFixture() {
  // Built at the first call and never deleted, so the reference returned stays good until the
  // process ends.
  static Fixture* f = [] {
    auto ctx = ctx::Background();
    auto tdb = testing::TempSQLite();
    if (!tdb) throw std::runtime_error(ErrorText(tdb.error()));
    const db::Database& db = tdb->db();
    // With foreign keys on, the tables are created parents first: users and roles before the
    // tables that link to them.
    const db::MigrateOptions fk{.foreign_keys = true};
    Check(db::Migrate<model::User>(ctx, db, fk));
    Check(db::Migrate<model::Role>(ctx, db, fk));
    Check(db::Migrate<model::UserRole>(ctx, db, fk));
    Check(db::Migrate<model::RolePermission>(ctx, db, fk));
    Check(db::Migrate<model::RowLevelSecurityPolicy>(ctx, db, fk));
    Check(db::Migrate<model::RoleRLSPolicy>(ctx, db, fk));
    model::User user;
    user.ID = "u1";
    user.Username = "bench";
    user.HashedPassword = "x";
    Check(db::Insert(ctx, db, user));
    model::Role role;
    role.RoleName = "analyst";
    Check(db::Insert(ctx, db, role));
    model::UserRole link;
    link.UserID = user.ID;
    // Links the rows by the IDs that the objects hold after their inserts, so user and role must
    // be inserted before this one.
    link.RoleID = role.ID;
    Check(db::Insert(ctx, db, link));
    // The same four grants as the list in main. The statement reads three of them; customers.name
    // belongs to another table.
    for (const char* column : {"orders.id", "orders.amount", "orders.region", "customers.name"}) {
      model::RolePermission p;
      p.RoleID = role.ID;
      p.PermissionType = std::string(model::PermissionTypeColumnAccess);
      p.ResourceName = column;
      Check(db::Insert(ctx, db, p));
    }
    for (int i = 0; i < kPolicies; ++i) {
      auto p = Policy(i);
      Check(db::Insert(ctx, db, p));
      model::RoleRLSPolicy l;
      l.RoleID = role.ID;
      // Taken after the insert of p for the same reason: the link has to name a stored policy.
      l.RowLevelSecurityPolicyID = p.ID;
      Check(db::Insert(ctx, db, l));
    }
    auto cfg = std::make_shared<config::Config>();
    cfg->Database.Type = "sqlite";
    auto svc = auth::NewSecurityService(
        FromPlatform(repository::NewUserRepository(db)), FromPlatform(repository::NewRoleRepository(db)),
        FromPlatform(repository::NewUserRoleRepository(db)), FromPlatform(repository::NewRolePermissionRepository(db)),
        FromPlatform(repository::NewRowLevelSecurityPolicyRepository(db)),
        FromPlatform(repository::NewRoleRLSPolicyRepository(db)), FromPlatform(repository::NewSettingRepository(db)),
        cfg, log::Logger(std::make_shared<log::MemorySink>(), log::Level::Error));
    return new Fixture{std::move(*tdb), std::move(svc)};
  }();
  return *f;
}

// A data source holding the statement's table.
std::optional<testing::TestDB> Source(db::Dialect d) {
  auto tdb = testing::OpenTestDB(d);
  // A source that can't be opened is reported and left out, and the other series still run. A
  // table that can't be created on an open source throws instead.
  if (!tdb) {
    std::fprintf(stderr, "no %s data source: %s\n", std::string(db::DialectName(d)).c_str(),
                 ErrorText(tdb.error()).c_str());
    return std::nullopt;
  }
  // owner_id is not in the statement's select list, but policy 0 filters on it, so the rewritten
  // statement needs the column.
  auto made = tdb->db().Exec(ctx::Background(),
                             "CREATE TABLE orders (id INTEGER PRIMARY KEY, amount INTEGER, region VARCHAR(20), "
                             "owner_id VARCHAR(40))");
  if (!made) throw std::runtime_error(ErrorText(made.error()));
  return std::move(*tdb);
}

// Statements per second of fn over about `seconds`.
template <class Fn>
double PerSecond(Fn&& fn, double seconds = 0.3) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  long n = 0;
  double elapsed = 0;
  do {
    // The clock is read once per 200 calls, which keeps its cost out of fast series. At least one
    // batch runs, and a slow fn overshoots the time by up to one batch. If 60,000 calls take 0.3
    // s, the result is 200,000 per second.
    for (int i = 0; i < 200; ++i) fn();
    n += 200;
    elapsed = std::chrono::duration<double>(clock::now() - start).count();
  } while (elapsed < seconds);
  return n / elapsed;
}

// Takes v by value because it sorts, leaving the caller's rates in round order. For an even count
// it returns the upper of the two middle values: of 1, 2, 3, 4 it gives 3. v must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// name is a borrowed pointer, so its text has to outlive the series. rates gets one entry per
// round.
struct Series {
  const char* name;
  std::function<void()> run;
  std::vector<double> rates;
};

}  // namespace
}  // namespace vantri

int main(int argc, char** argv) {
  using namespace vantri;
  // Text that is not a number reads as 0 and is raised to 1, so each series has at least one rate
  // for Median and min_element.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  auto ctx = ctx::Background();
  std::vector<model::RowLevelSecurityPolicy> policies;
  // The same Policy() that fills the database, here kept in memory for the rewrite called
  // directly.
  for (int i = 0; i < kPolicies; ++i) policies.push_back(Policy(i));
  const std::vector<std::string> grants = {"orders.id", "orders.amount", "orders.region", "customers.name"};
  const std::vector<model::Role> roles = {model::Role{.ID = 1, .RoleName = "analyst"}};
  const std::string statement = kStatement;
  // Prepared once, as the service does per change of the user's policies.
  const auto prepared = auth::prepareRowPolicies(policies, "u1", roles);

  sqlite3* lite = nullptr;
  sqlite3_open(":memory:", &lite);
  // Preparing a statement resolves its table and columns, so orders must exist here even though it
  // stays empty.
  sqlite3_exec(lite, "CREATE TABLE orders (id INTEGER PRIMARY KEY, amount INTEGER, region TEXT, owner_id TEXT)",
               nullptr, nullptr, nullptr);
  auto& service = SQLiteFixture();

  auto fail = [](const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, ErrorText(e).c_str());
    // Ends the process at the first error, since a series whose calls fail early would show a rate
    // that means nothing.
    std::exit(1);
  };
  // The lambdas capture by reference, so what they use must live until the rounds are over. The
  // first entry has to stay the anchor: the filter and the ratios both go by its position.
  std::vector<Series> series = {
      {"sqlite3_prepare_v2 (anchor)",
       [&] {
         sqlite3_stmt* st = nullptr;
         sqlite3_prepare_v2(lite, statement.data(), static_cast<int>(statement.size()), &st, nullptr);
         // Each prepared statement is finalized: it would leak otherwise, and sqlite3_close
         // refuses to close a connection that still has some.
         sqlite3_finalize(st);
       },
       {}},
      {"guard + column + row rewrite",
       [&] {
         auto guarded = auth::validateAndRebuildSQLQuery(statement, db::Dialect::SQLite);
         if (!guarded) fail("guard", guarded.error());
         // A new one for each statement, handed to both rewrites, so what it holds is shared
         // between them but not carried over to the next run.
         auth::sqlReadOnce once;
         auto columns = auth::applyColumnLevelSecurityToQuery(*guarded, grants, {}, db::Dialect::SQLite, once);
         if (!columns) fail("columns", columns.error());
         // The steps form a chain: the guard's output goes to the column rewrite, and that result
         // to the row rewrite.
         auto rows = auth::applyRowLevelSecurity(*columns, prepared, db::Dialect::SQLite, once);
         if (!rows) fail("rows", rows.error());
       },
       {}},
      {"guard alone",
       [&] {
         auto guarded = auth::validateAndRebuildSQLQuery(statement, db::Dialect::SQLite);
         if (!guarded) fail("guard", guarded.error());
       },
       {}},
      {"SQLite confirmation (authorizer)",
       [&] {
         // Uses the anchor's connection, so SQLite reads the statement against the same schema.
         if (auto st = auth::confirmOnSQLite(lite, statement); !st) fail("sqlite", st.error());
       },
       {}},
      {"PostgreSQL confirmation (parse tree)",
       [&] {
         auto strict = auth::readStrictSQL(statement, db::Dialect::Postgres);
         auto pg = auth::postgresReading(statement);
         if (!pg) fail("postgres", pg.error());
         // Compares two readings of the same text, the project's own and PostgreSQL's, and fails
         // the run if they disagree.
         if (auto st = auth::confirmReading(*strict, *pg); !st) fail("postgres", st.error());
       },
       {}},
      {"service path (roles, grants, policies kept)",
       [&] {
         auto out = auth::applySecurityPolicies(*service.svc, ctx, statement, "u1", db::Dialect::SQLite);
         if (!out) fail("service", out.error());
       },
       {}},
  };
  std::vector<vantri::testing::TestDB> sources;
  for (db::Dialect d : {db::Dialect::SQLite, db::Dialect::Postgres, db::Dialect::MySQL}) {
    // The server databases are tried only when their variable is set. SQLite needs no server and
    // is tried every time.
    if (d == db::Dialect::Postgres && !std::getenv("VANTRI_TEST_PG_DSN")) continue;
    if (d == db::Dialect::MySQL && !std::getenv("VANTRI_TEST_MYSQL_DSN")) continue;
    if (auto source = Source(d)) sources.push_back(std::move(*source));
  }
  std::vector<std::string> names;
  // Two names per source. The series keep c_str() pointers into these strings, and without the
  // reserve a growing vector would move them and leave the pointers dangling.
  names.reserve(2 * sources.size());
  // One counter for all sources and rounds, so no literal comes up twice in a run.
  long unique = 0;
  // The lambdas refer to the elements of sources, so the vector must not change from here on.
  for (const auto& source : sources) {
    const std::string dialect(db::DialectName(source.dialect()));
    names.push_back("service path on a " + dialect + " source, repeated");
    series.push_back({names.back().c_str(),
                      [&] {
                        auto out = auth::applySecurityPolicies(*service.svc, ctx, statement, "u1", source.db());
                        if (!out) fail("service on a source", out.error());
                      },
                      {}});
    names.push_back("service path on a " + dialect + " source, unique");
    series.push_back({names.back().c_str(),
                      [&] {
                        const std::string sql = "SELECT id, amount, region FROM orders WHERE amount > " +
                                                std::to_string(++unique) + " ORDER BY id LIMIT 10";
                        auto out = auth::applySecurityPolicies(*service.svc, ctx, sql, "u1", source.db());
                        if (!out) fail("service on a source", out.error());
                      },
                      {}});
  }
  if (argc > 2) {
    std::erase_if(series, [&](const Series& s) {
      // The anchor is kept whatever the filter says, because every ratio divides by its rates.
      // Otherwise a part of the name is enough: "guard" keeps both guard series.
      return &s != &series.front() && std::string_view(s.name).find(argv[2]) == std::string_view::npos;
    });
  }
  std::printf("statement: %zu bytes, %zu grants, %d row policies, %d rounds\n", statement.size(), grants.size(),
              kPolicies, rounds);
  // Each round runs every series once, so rates[i] of a series and of the anchor were measured
  // close together and a slow spell of the machine affects both.
  for (int r = 0; r < rounds; ++r) {
    for (auto& s : series) s.rates.push_back(PerSecond(s.run));
  }
  const auto& anchor = series.front().rates;
  std::printf("%-50s %14s %14s %12s %12s\n", "", "min /s", "median /s", "min ratio", "median ratio");
  for (const auto& s : series) {
    std::vector<double> ratios;
    // Divides round by round. 50,000 per second against an anchor of 200,000 gives 0.250; a value
    // above 1 is faster than sqlite3_prepare_v2. The smallest ratio may come from another round
    // than the smallest rate.
    for (size_t i = 0; i < s.rates.size(); ++i) ratios.push_back(s.rates[i] / anchor[i]);
    std::printf("%-50s %14.0f %14.0f %12.3f %12.3f\n", s.name, *std::min_element(s.rates.begin(), s.rates.end()),
                Median(s.rates), *std::min_element(ratios.begin(), ratios.end()), Median(ratios));
  }
  // A total over all the service's series, to be set against the number of runs: it tells how
  // often a statement was really confirmed.
  std::printf("confirmations made on the sources: %llu\n",
              static_cast<unsigned long long>(service.svc->sqlConfirmations.Confirmations()));
  sqlite3_close(lite);
  return 0;
}
