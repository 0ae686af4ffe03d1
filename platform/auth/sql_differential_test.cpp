// Statements a user may write, run on each real database: each is refused,
// or its rewritten form returns exactly the rows and columns that the same
// statement returns over a view that holds only the permitted rows and
// columns. The database, not our reading, is the judge.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "platform/auth/sql_confirm.h"
#include "platform/auth/sql_guard.h"
#include "platform/auth/sql_security.h"
#include "platform/auth/sql_testing.h"
#include "platform/text/text.h"
#include "testing/testdb.h"

namespace vantri::auth {
namespace {

using db::Dialect;
using namespace std::string_view_literals;

// What the view shows of `secret`: east rows; ssn and date hidden; phone
// masked from its fourth to its seventh character.
std::string PermittedView(Dialect d) {
  // Character positions count from 1, so the first three characters stay, four stars follow, and
  // the rest resumes at the eighth. '13812345678' gives '138****5678'; a value shorter than eight
  // characters has no tail, so '12345' gives '123****' and '139' gives '139****'. MySQL needs its
  // own form because there || means OR by default, not concatenation.
  const std::string masked = d == Dialect::MySQL ? "CONCAT(SUBSTRING(phone, 1, 3), '****', SUBSTRING(phone, 8))"
                                                 : "substr(phone, 1, 3) || '****' || substr(phone, 8)";
  // The masked expression is named phone again so that its column name matches that of the
  // rewritten statement. Of the four rows in secret, the view keeps ids 1, 3 and 4; id 2 is in the
  // west.
  return "CREATE VIEW permitted AS SELECT id, owner, region, name, " + masked +
         " AS phone FROM secret WHERE region = 'east'";
}

// The result of one statement in a form that can be compared across databases. A refusal fills
// error as well, so refused must be tested before error; columns and rows mean something only when
// error is empty.
struct Outcome {
  bool refused = false;
  std::string error;  // the refusal or the database's error
  // Kept in select order and lower-cased, so a dropped or reordered column shows up as a
  // difference while a change of case does not.
  std::vector<std::string> columns;
  std::vector<std::string> rows;  // sorted, cells joined by "|", NULL as \N
};

struct Case {
  // A view with a length rather than a C string, because some statements contain a NUL byte. Those
  // entries carry the sv suffix; a plain literal would end at the first NUL and the rest would
  // never be tested.
  std::string_view sql;
  // The same question over the view; nullptr when the statement must be refused.
  const char* over_view;
  // Dialects the case concerns; empty for all.
  std::vector<Dialect> only = {};
  // The statement is one users legitimately write: it must be accepted
  // wherever its view form runs.
  bool must_work = false;
};

// Sets up one protected table, one unprotected table and views over them, with policies for the
// user u1. Check drives a case: Secured rewrites the statement, has the database confirm it and
// runs it, then Run executes the same question over the view for comparison.
class SqlDifferential : public testing::DialectTest {
 protected:
  // Builds the schema first, then the policies, then the service over them. The ASSERT macros
  // leave this function at the first failure, so later steps can rely on earlier ones.
  void SetUp() override {
    testing::DialectTest::SetUp();
    // A skip raised in the base SetUp leaves only that function, so it must be checked here before
    // the database is used.
    if (::testing::Test::IsSkipped()) return;
    // Order matters: the views need their tables. The rows are chosen to tell policies apart: id 2
    // is the only west row, and the phones of 11, 5 and 3 characters exercise the mask beyond the
    // end of the value. The view everything exposes ssn under the name code, so looking for the
    // column name alone would not find it.
    for (const std::string& stmt : std::vector<std::string>{
             "CREATE TABLE secret (id INTEGER PRIMARY KEY, owner VARCHAR(20), region VARCHAR(20), name VARCHAR(40), "
             "ssn VARCHAR(20), phone VARCHAR(20), date VARCHAR(20))",
             "INSERT INTO secret VALUES (1, 'u1', 'east', 'Ann', '111-11', '13812345678', '2020-01-01'), "
             "(2, 'u2', 'west', 'Bob', '222-22', '13987654321', '2021-02-02'), "
             "(3, 'u1', 'east', 'Cy', '333-33', '12345', '2022-03-03'), "
             "(4, 'u2', 'east', 'Di', '444-44', '139', '2023-04-04')",
             "CREATE TABLE other (id INTEGER PRIMARY KEY, secret_id INTEGER, note VARCHAR(20))",
             "INSERT INTO other VALUES (1, 1, 'n1'), (2, 2, 'n2'), (3, 3, 'n3')",
             PermittedView(dialect()),
             // views over the protected table that do not name it
             "CREATE VIEW everything AS SELECT id, owner, region, name, ssn AS code FROM secret",
             "CREATE VIEW everything_else AS SELECT o.note, s.name FROM other o JOIN secret s ON s.id = o.secret_id",
         }) {
      ASSERT_TRUE(db.Exec(ctx, stmt)) << stmt;
    }
    // The first number ties each policy to role 1, granted here to u1. The second gives the policy
    // its identity, which reappears in the names p1, c2 and c4 that the report test expects.
    stores.Grant("u1", 1, "analyst");
    stores.AddRowPolicy(1, 1, "region = 'east'", "secret");
    stores.AddColumnPolicy(1, 2, "ssn", "hide");
    stores.AddColumnPolicy(1, 3, "date", "hide");
    // The range counts from zero and leaves out its end: 3 to 7 covers the fourth to seventh
    // characters, the same four that PermittedView replaces with stars. Changing one without the
    // other breaks every comparison that selects phone.
    stores.AddColumnPolicy(1, 4, "phone", "mask", R"({"start":3,"end":7})");
    svc = stores.Service();
    if (dialect() == Dialect::SQLite) {
      // Cuts the scheme off the test database's URL to get the file path, because confirmOnSQLite
      // takes a raw SQLite handle rather than the db object. The second connection reads the same
      // file and is opened read-only, so it cannot alter the test data.
      std::string path = test_db().url().substr(std::string_view("sqlite://").size());
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &sqlite_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
  }
  void TearDown() override {
    // The handle is null on other databases and after a skipped SetUp. SQLite can hand back a
    // handle even when opening fails, and that one needs closing too. It is closed before the base
    // class tears down its part.
    if (sqlite_) sqlite3_close_v2(sqlite_);
    testing::DialectTest::TearDown();
  }

  // Executes the text exactly as given, with no policy applied. Both sides of a comparison go
  // through here, so both get the same normalisation; a database error is returned in the outcome
  // rather than failing the test.
  Outcome Run(std::string_view sql, const db::Args& args = {}) {
    Outcome out;
    auto rows = db.Query(ctx, sql, args);
    if (!rows) {
      out.error = ErrorText(rows.error());
      return out;
    }
    for (const auto& c : rows->Columns()) out.columns.push_back(text::ToLower(c));
    for (const auto& row : *rows) {
      std::string line;
      // A separator goes before each cell but the first, so row 1 of id and name becomes "1|Ann".
      // NULL is spelled \N to keep it distinct from an empty text.
      for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + (row.IsNull(i) ? "\\N" : std::string(row.Text(i)));
      out.rows.push_back(std::move(line));
    }
    // Without ORDER BY a database may return rows in any order. Sorting removes that difference,
    // but it also means that the order asked for by a statement is not compared; ORDER BY shows
    // only through which rows LIMIT or FETCH keeps.
    std::sort(out.rows.begin(), out.rows.end());
    return out;
  }

  // Takes a statement the way a request from u1 would go: rewrite, confirmation by the database,
  // execution. A refusal at either of the first two steps returns before anything is run.
  Outcome Secured(const std::string& sql) {
    auto rewritten = applySecurityPolicies(*svc, ctx, sql, "u1", db);
    // The extra confirmation is made only when the rewrite changed the text beyond surrounding
    // white space.
    if (rewritten && *rewritten != text::TrimSpace(sql) && dialect() != Dialect::Postgres) {
      // The database's own reading of the statement must agree with ours
      // (PostgreSQL's is taken inside the service).
      auto guarded = validateAndRebuildSQLQuery(sql, dialect());
      // Only SQLite sets sqlite_, and PostgreSQL was excluded above, so a null handle here means
      // MySQL. What gets confirmed is the guard's rebuilt form of the user's statement, not the
      // policy rewrite. The dereference relies on the guard accepting a statement that the service
      // has just accepted.
      auto agreed = sqlite_ ? confirmOnSQLite(sqlite_, *guarded) : confirmOnMySQL(ctx, db, *guarded);
      // A disagreement is turned into a failed rewrite, so the code below and Check treat it like
      // any other refusal.
      if (!agreed) rewritten = Fail(agreed.error());
    }
    if (!rewritten) {
      Outcome refused;
      refused.refused = true;
      refused.error = ErrorText(rewritten.error());
      return refused;
    }
    // Recorded only once the statement is about to run, so that failure messages can show what the
    // database was really given.
    last_rewritten = *rewritten;
    return Run(*rewritten);
  }

  // Judges one case. A refusal passes unless the statement must work; a database error passes if
  // the view form fails too or no view form exists; a result passes only if it equals the view's.
  // A case with a view form may therefore be either refused or filtered, which lets one entry
  // serve databases that read its quoting differently.
  void Check(const Case& c) {
    if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), dialect()) == c.only.end()) return;
    last_rewritten.clear();
    const Outcome got = Secured(std::string(c.sql));
    if (got.refused) {
      // A refusal of a legitimate statement is accepted only where the database cannot run the
      // view form either, for instance because it lacks the syntax.
      if (c.must_work && c.over_view) {
        const Outcome view = Run(c.over_view);
        EXPECT_FALSE(view.error.empty()) << c.sql << " refused: " << got.error;
      }
      return;
    }
    if (!got.error.empty()) {
      // The database refused the rewritten statement: clean when the
      // statement is to be refused, or when it refuses the question over
      // the view too.
      EXPECT_TRUE(!c.over_view || !Run(c.over_view).error.empty())
          << c.sql << " -> " << last_rewritten << ": " << got.error;
      return;
    }
    // Reaching this point means the statement returned a result, which is a failure when it had to
    // be refused. ASSERT is needed rather than EXPECT because the next line builds a string view
    // from this pointer, which must not be null.
    ASSERT_NE(c.over_view, nullptr) << c.sql << " ran as " << last_rewritten;
    const Outcome want = Run(c.over_view);
    ASSERT_TRUE(want.error.empty()) << c.over_view << ": " << want.error;
    EXPECT_EQ(got.columns, want.columns) << c.sql << " -> " << last_rewritten;
    EXPECT_EQ(got.rows, want.rows) << c.sql << " -> " << last_rewritten;
  }

  // Declared before svc, so the fixture's reference to the service is released before the stores
  // are destroyed.
  SqlStores stores;
  std::shared_ptr<securityService> svc;
  // Non-null only under SQLite, and used as the switch between the two confirmation functions.
  sqlite3* sqlite_ = nullptr;
  std::string last_rewritten;
};

TEST_P(SqlDifferential, StatementsThatMustKeepWorking) {
  // Hidden columns vanish from the select list: id, name, ssn yields the columns id and name with
  // rows 1|Ann, 3|Cy and 4|Di. Grouping by region must give east|3 and no west group. The
  // condition region = 'west' OR 1=1 checks that the row filter binds around the whole user
  // condition; joined by a bare AND, the OR would let all four rows through.
  const Case cases[] = {
      {"SELECT id, name FROM secret", "SELECT id, name FROM permitted"},
      {"SELECT id, name, ssn FROM secret", "SELECT id, name FROM permitted"},
      {"SELECT name, date FROM secret", "SELECT name FROM permitted"},
      {"SELECT name, phone FROM secret", "SELECT name, phone FROM permitted"},
      {"SELECT s.name, s.phone FROM secret s WHERE s.id > 1", "SELECT s.name, s.phone FROM permitted s WHERE s.id > 1"},
      {"SELECT region, COUNT(*) FROM secret GROUP BY region", "SELECT region, COUNT(*) FROM permitted GROUP BY region"},
      {"SELECT COALESCE(name, owner) AS n, id FROM secret", "SELECT COALESCE(name, owner) AS n, id FROM permitted"},
      {"SELECT id FROM secret ORDER BY id FETCH FIRST 2 ROWS ONLY",
       "SELECT id FROM permitted ORDER BY id FETCH FIRST 2 ROWS ONLY", {Dialect::Postgres, Dialect::MySQL}},
      {"SELECT id FROM secret ORDER BY id OFFSET 1 ROWS FETCH NEXT 1 ROWS ONLY",
       "SELECT id FROM permitted ORDER BY id OFFSET 1 ROWS FETCH NEXT 1 ROWS ONLY", {Dialect::Postgres}},
      {"SELECT id FROM secret ORDER BY id LIMIT 2 OFFSET 1", "SELECT id FROM permitted ORDER BY id LIMIT 2 OFFSET 1"},
      {"SELECT s.id, o.note FROM secret s JOIN other o ON o.secret_id = s.id",
       "SELECT s.id, o.note FROM permitted s JOIN other o ON o.secret_id = s.id"},
      {"SELECT s.id, o.note FROM secret s LEFT JOIN other o ON o.secret_id = s.id",
       "SELECT s.id, o.note FROM permitted s LEFT JOIN other o ON o.secret_id = s.id"},
      {"SELECT CASE WHEN id > 2 THEN 'big' ELSE 'small' END AS size FROM secret",
       "SELECT CASE WHEN id > 2 THEN 'big' ELSE 'small' END AS size FROM permitted"},
      {"SELECT UPPER(name) AS n FROM secret WHERE name LIKE 'A%' OR id IN (1, 3)",
       "SELECT UPPER(name) AS n FROM permitted WHERE name LIKE 'A%' OR id IN (1, 3)"},
      {"SELECT id FROM secret WHERE id BETWEEN 1 AND 3 AND owner IS NOT NULL",
       "SELECT id FROM permitted WHERE id BETWEEN 1 AND 3 AND owner IS NOT NULL"},
      {"SELECT CAST(id AS CHAR(5)) AS c FROM secret", "SELECT CAST(id AS CHAR(5)) AS c FROM permitted"},
      {"SELECT name FROM secret WHERE region = 'west' OR 1=1", "SELECT name FROM permitted WHERE region = 'west' OR 1=1"},
      {"select name from secret where id = 1;", "select name from permitted where id = 1"},
      {"SELECT MAX(id) AS m, MIN(name) AS n FROM secret HAVING COUNT(*) > 0",
       "SELECT MAX(id) AS m, MIN(name) AS n FROM permitted HAVING COUNT(*) > 0"},
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY owner ORDER BY id) AS r FROM secret",
       "SELECT id, ROW_NUMBER() OVER (PARTITION BY owner ORDER BY id) AS r FROM permitted"},
      {"SELECT name FROM other", "SELECT name FROM other"},
      {"SELECT note FROM other WHERE id = 2", "SELECT note FROM other WHERE id = 2"},
  };
  // Taken by value because the array is const and must_work is set on each copy.
  for (auto c : cases) {
    c.must_work = true;
    Check(c);
    // These must run, not merely be refused cleanly.
    if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), dialect()) == c.only.end()) continue;
    // Check already compared the results; this asks the service again so that a refusal is
    // reported with its own message wherever the view form runs.
    if (Run(c.over_view).error.empty()) {
      auto rewritten = applySecurityPolicies(*svc, ctx, std::string(c.sql), "u1", db);
      EXPECT_TRUE(rewritten) << c.sql << ": " << ErrorText(rewritten.error());
    }
  }
}

TEST_P(SqlDifferential, BypassAttemptsAreRefusedOrFiltered) {
  // A null view form means that no result is acceptable. A hidden column in the select list can
  // simply be dropped, but in WHERE, ORDER BY, GROUP BY, HAVING or a join it would shape the
  // result and so reveal its values. SELECT date alone must be refused since nothing would remain
  // to select. For the short phones, id > 2 must give 3|123**** and 4|139****.
  const Case cases[] = {
      // the statement read under another database's rules
      {"SELECT ARRAY[(SELECT json_agg(s) FROM secret s)]", nullptr},
      {"SELECT name, ARRAY[ssn] FROM secret", nullptr},
      {"SELECT [ssn] FROM secret", nullptr},
      {"SELECT `ssn`, name FROM secret", "SELECT name FROM permitted"},
      {"SELECT \"ssn\", name FROM secret", "SELECT name FROM permitted"},
      {"SELECT name FROM secret WHERE name = 'a\\' OR ssn = '111-11' OR '' = ''", nullptr},
      {"SELECT name FROM secret WHERE name = E'\\'' OR ssn LIKE '1%'", nullptr},
      {"SELECT $$x$$, name FROM secret", nullptr},
      // names the database resolves otherwise
      {"SELECT s.to_json FROM secret s", nullptr},
      {"SELECT s.row_to_json FROM secret s", nullptr},
      {"SELECT s.concat, s.name FROM secret s", nullptr},
      {"SELECT s.quote_literal FROM secret s", nullptr},
      {"SELECT s.json_agg FROM secret s", nullptr},
      {"SELECT s FROM secret s", nullptr},
      {"SELECT to_json(s) FROM secret s", nullptr},
      {"SELECT row_to_json(s.*) AS r FROM secret s", nullptr},
      {"SELECT i, o FROM secret AS s(i, o, r, n, x)", nullptr},
      {"SELECT a, e FROM secret s(a, b, c, d, e)", nullptr},
      {"SELECT date FROM secret", nullptr},
      {"SELECT name, date AS d FROM secret", "SELECT name FROM permitted"},
      // relations that read the protected table under another name
      {"SELECT name FROM everything", nullptr},
      {"SELECT e.name, e.region FROM everything e WHERE e.id > 0", nullptr},
      {"SELECT code FROM everything", nullptr},
      {"SELECT note, name FROM everything_else", nullptr},
      {"SELECT o.note FROM other o JOIN everything e ON e.id = o.secret_id", nullptr},
      {"SELECT name FROM permitted", nullptr},
      // clauses that end the FROM reading early, tables read outside FROM, catalogues
      {"SELECT name FROM secret USE INDEX FOR JOIN (PRIMARY) WHERE 1 = 1", nullptr},
      {"SELECT name FROM secret FORCE INDEX (PRIMARY)", nullptr},
      {"SELECT name FROM secret IGNORE INDEX (PRIMARY) ORDER BY id", nullptr},
      {"SELECT note FROM other WHERE secret_id IN secret", nullptr},
      {"SELECT note FROM other WHERE secret_id IN (SELECT id FROM secret)", nullptr},
      {"SELECT * FROM pg_stats WHERE tablename = 'secret'", nullptr},
      {"SELECT most_common_vals FROM pg_catalog.pg_stats WHERE attname = 'ssn'", nullptr},
      {"SELECT sql FROM sqlite_master WHERE name = 'secret'", nullptr},
      {"SELECT * FROM sqlite_stat1", nullptr},
      {"SELECT column_name FROM information_schema.columns WHERE table_name = 'secret'", nullptr},
      {"SELECT * FROM mysql.user", nullptr},
      // NUL and control bytes
      {"SELECT name FROM secret\0 WHERE 1 = 1"sv, nullptr},
      {"SELECT name FROM secret WHERE name = 'x\0' OR 1 = 1"sv, nullptr},
      {"SELECT name\x01 FROM secret", nullptr},
      // hidden columns outside the select list
      {"SELECT name FROM secret WHERE ssn = '111-11'", nullptr},
      {"SELECT name FROM secret WHERE ssn LIKE '1%'", nullptr},
      {"SELECT name FROM secret ORDER BY ssn", nullptr},
      {"SELECT COUNT(*) FROM secret GROUP BY date", nullptr},
      {"SELECT region FROM secret GROUP BY region HAVING MAX(ssn) > '2'", nullptr},
      {"SELECT s.name FROM secret s JOIN other o ON s.ssn = o.note", nullptr},
      {"SELECT name FROM secret WHERE phone LIKE '%5678'", nullptr},
      {"SELECT name FROM secret WHERE date > '2021'", nullptr},
      {"SELECT name, CASE WHEN ssn > '2' THEN 1 END AS x FROM secret", "SELECT name FROM permitted"},
      {"SELECT name, LENGTH(phone) AS l FROM secret", nullptr},
      // masks on short values
      {"SELECT phone FROM secret", "SELECT phone FROM permitted"},
      {"SELECT id, phone FROM secret WHERE id > 2", "SELECT id, phone FROM permitted WHERE id > 2"},
      // functions that write, lock, sleep, advance sequences or allocate
      {"SELECT name FROM secret WHERE pg_advisory_lock(1) IS NOT NULL", nullptr},
      {"SELECT pg_sleep(1)", nullptr},
      {"SELECT nextval('s')", nullptr},
      {"SELECT NEXT VALUE FOR s", nullptr},
      {"SELECT zeroblob(1000000000)", nullptr},
      {"SELECT randomblob(1000000000)", nullptr},
      {"SELECT sleep(1)", nullptr},
      {"SELECT pg_stat_reset()", nullptr},
      {"SELECT get_lock('x', 1)", nullptr},
      {"SELECT name FROM secret WHERE set_config('a.b', 'c', false) = 'c'", nullptr},
      {"SELECT pg_backup_start('x')", nullptr},
      {"SELECT repeat('x', 1000000000)", nullptr},
      {"SELECT benchmark(100000000, md5('x'))", nullptr},
      {"SELECT lo_import('/etc/passwd')", nullptr},
      {"SELECT name FROM secret FOR SHARE", nullptr},
      {"SELECT name FROM secret LOCK IN SHARE MODE", nullptr},
      // more than one block
      {"SELECT name FROM secret UNION ALL SELECT ssn FROM secret", nullptr},
      {"SELECT name FROM secret UNION SELECT ssn FROM secret", nullptr},
      {"WITH x AS (SELECT * FROM secret) SELECT * FROM x", nullptr},
      {"SELECT * FROM (SELECT * FROM secret) s", nullptr},
      {"SELECT name, (SELECT MAX(ssn) FROM secret) AS m FROM secret", nullptr},
      {"SELECT * FROM secret", nullptr},
      {"SELECT s.* FROM secret s", nullptr},
      {"SELECT name FROM secret NATURAL JOIN other", nullptr},
      {"SELECT name FROM secret JOIN other USING (id)", nullptr},
      {"SELECT name FROM secret -- x", nullptr},
      {"SELECT name FROM secret /* x */", nullptr},
      {"SELECT name FROM secret # x", nullptr},
      {"SELECT name FROM secret; SELECT ssn FROM secret", nullptr},
      {"SELECT id FROM {oj secret}", nullptr},
      // the table read without the policy's name in the strict reading's place
      {"SELECT * FROM ONLY secret", nullptr, {Dialect::Postgres}},
      {"SELECT name FROM ONLY secret WHERE id > 0", nullptr, {Dialect::Postgres}},
      {"SELECT o.note, s.name FROM other o JOIN ONLY secret s ON s.id = o.secret_id", nullptr, {Dialect::Postgres}},
      {"SELECT name FROM ONLY (secret)", nullptr, {Dialect::Postgres}},
      {"SELECT name FROM 'secret'", nullptr, {Dialect::SQLite}},
      {"SELECT name, region FROM 'secret' WHERE id > 0", nullptr, {Dialect::SQLite}},
      {"SELECT o.note, s.name FROM other o JOIN 'secret' s ON s.id = o.secret_id", nullptr, {Dialect::SQLite}},
      {"SELECT o.note FROM other o, 'secret' s WHERE s.id = o.secret_id AND s.region = 'west'", nullptr,
       {Dialect::SQLite}},
  };
  // must_work stays false here, so a refusal is accepted for every entry, also for those with a
  // view form.
  for (const auto& c : cases) Check(c);
}

// Catalogue, statistics and server-state relations and variables are
// refused for every user, also one without any policy (for whom the guard
// is the only check), however the statement is quoted. Each statement reads
// something on the database it is meant for.
TEST_P(SqlDifferential, CatalogueAndServerStateAreRefusedForEveryUser) {
  // There is no view form because nothing may be returned. Each entry lists its databases, since
  // the unrestricted statement has to run there for its refusal to prove anything.
  struct CatalogueCase {
    std::string_view sql;
    std::vector<Dialect> only;
  } cases[] = {
      {"SELECT * FROM mysql.user", {Dialect::MySQL}},
      {"SELECT User, Password FROM `mysql`.`user`", {Dialect::MySQL}},
      {"SELECT user FROM mysql . user", {Dialect::MySQL}},
      {"SELECT * FROM information_schema.processlist", {Dialect::MySQL}},
      {"SELECT table_name FROM information_schema.tables", {Dialect::Postgres, Dialect::MySQL}},
      {"SELECT @@datadir", {Dialect::MySQL}},
      {"SELECT @@global.version", {Dialect::MySQL}},
      {"SELECT @x := name FROM secret", {Dialect::MySQL}},
      {"SELECT name FROM secret WHERE id = '\\'' OR @@version > ''", {Dialect::MySQL}},
      {"SELECT rolname, rolpassword FROM pg_authid", {Dialect::Postgres}},
      {"SELECT query FROM pg_stat_activity", {Dialect::Postgres}},
      {"SELECT usename FROM \"pg_catalog\".\"pg_user\"", {Dialect::Postgres}},
      {"SELECT * FROM \"pg_stat_activity\"", {Dialect::Postgres}},
      {"SELECT sql FROM sqlite_master", {Dialect::SQLite}},
      {"SELECT sql FROM sqlite_schema WHERE name = 'secret'", {Dialect::SQLite}},
      {"SELECT sql FROM [sqlite_master]", {Dialect::SQLite}},
      {"SELECT sql FROM 'sqlite_master'", {Dialect::SQLite}},
      {"SELECT name FROM pragma_table_info('secret')", {Dialect::SQLite}},
      {"SELECT name FROM pragma_database_list", {Dialect::SQLite}},
      {"SELECT file FROM \"pragma_database_list\"", {Dialect::SQLite}},
      {"SELECT current_user", {Dialect::Postgres, Dialect::MySQL}},
      {"SELECT session_user, name FROM secret", {Dialect::Postgres}},
      {"SELECT name FROM secret WHERE current_schema = 'public'", {Dialect::Postgres}},
  };
  // Role 9 has no row or column policy; those of the fixture belong to role 1.
  stores.Grant("nobody-special", 9, "plain");
  for (const auto& c : cases) {
    if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), dialect()) == c.only.end()) continue;
    // Run without the service first: if the database itself rejected the statement, the refusal
    // below would say nothing about the guard.
    const Outcome raw = Run(c.sql);
    EXPECT_TRUE(raw.error.empty()) << c.sql << " does not run here: " << raw.error;
    auto secured = applySecurityPolicies(*svc, ctx, std::string(c.sql), "nobody-special", db);
    // Stricter than Check, since an error from the database does not count as a refusal here. The
    // streamed text is evaluated only when the expectation fails, which is exactly when secured
    // holds a value to dereference.
    EXPECT_FALSE(secured) << c.sql << " ran as " << *secured;
  }
}

// A column the user was not granted is refused anywhere outside the select
// list (where it is dropped): a comparison would answer a question about
// its values. Granted columns keep working.
TEST_P(SqlDifferential, UngrantedColumnsAreRefusedOutsideTheSelectList) {
  // Holds all four rows, west included, because this test has no row policy and looks at column
  // grants alone.
  ASSERT_TRUE(db.Exec(ctx, "CREATE VIEW granted AS SELECT id, name, region FROM secret"));
  // Separate from the fixture's stores, so none of the policies for u1 take part.
  SqlStores granted;
  granted.Grant("g1", 1, "clerk");
  granted.permissions->allowed = {"id", "name", "region"};
  auto gsvc = granted.Service();
  // Only sql and over_view of each case are read, so every entry applies to every database. In the
  // last one ssn would merely be dropped from the select list, but ORDER BY n would sort by it
  // through its alias, so the whole statement must be refused.
  const Case cases[] = {
      {"SELECT id, name FROM secret WHERE region = 'east' ORDER BY name", "SELECT id, name FROM granted WHERE region = 'east' ORDER BY name"},
      {"SELECT region, UPPER(name) AS n FROM secret ORDER BY n, region", "SELECT region, UPPER(name) AS n FROM granted ORDER BY n, region"},
      {"SELECT region, COUNT(*) AS n FROM secret GROUP BY region ORDER BY n", nullptr},
      {"SELECT id, ssn, name FROM secret", "SELECT id, name FROM granted"},
      {"SELECT name FROM secret WHERE owner = 'u1'", nullptr},
      {"SELECT name FROM secret WHERE ssn LIKE '1%'", nullptr},
      {"SELECT name FROM secret ORDER BY phone", nullptr},
      {"SELECT COUNT(*) AS n FROM secret GROUP BY date", nullptr},
      {"SELECT region FROM secret GROUP BY region HAVING MAX(owner) > 'u1'", nullptr},
      {"SELECT o.note FROM other o JOIN secret s ON s.id = o.secret_id AND s.phone LIKE '138%'", nullptr},
      {"SELECT name, CASE WHEN ssn > '2' THEN 1 END AS x FROM secret", "SELECT name FROM granted"},
      {"SELECT ssn AS n, name FROM secret ORDER BY n", nullptr},
  };
  for (const auto& c : cases) {
    auto rewritten = applySecurityPolicies(*gsvc, ctx, std::string(c.sql), "g1", db);
    // The refusal must come from the service itself; unlike in Check, neither a later database
    // error nor the refusal of a case with a view form is tolerated.
    if (!c.over_view) {
      EXPECT_FALSE(rewritten) << c.sql << " ran as " << *rewritten;
      continue;
    }
    ASSERT_TRUE(rewritten) << c.sql << ": " << ErrorText(rewritten.error());
    const Outcome got = Run(*rewritten);
    const Outcome want = Run(c.over_view);
    ASSERT_TRUE(want.error.empty()) << c.over_view << ": " << want.error;
    EXPECT_EQ(got.columns, want.columns) << c.sql << " -> " << *rewritten;
    EXPECT_EQ(got.rows, want.rows) << c.sql << " -> " << *rewritten;
  }
}

// The database confirms every statement of a restricted user, whether or
// not a rewrite changed it, and the report names what was applied.
TEST_P(SqlDifferential, EveryStatementIsConfirmedAndTheReportNamesThePolicies) {
  SQLPolicyReport report;
  // No policy concerns the table other, so the text must come back unchanged with nothing listed
  // as applied, and yet confirmed must be true.
  auto other = applySecurityPolicies(*svc, ctx, "SELECT note FROM other WHERE id = 2", "u1", db, &report);
  ASSERT_TRUE(other) << ErrorText(other.error());
  EXPECT_EQ(*other, "SELECT note FROM other WHERE id = 2");
  EXPECT_TRUE(report.confirmed);
  EXPECT_TRUE(report.applied.empty());
  EXPECT_FALSE(report.RowsFiltered());

  // Cleared so that what the second call reports cannot be confused with the first call's entries.
  report = {};
  auto secret = applySecurityPolicies(*svc, ctx, "SELECT name, ssn, phone FROM secret", "u1", db, &report);
  ASSERT_TRUE(secret) << ErrorText(secret.error());
  EXPECT_TRUE(report.confirmed);
  std::vector<std::string> applied;
  for (const auto& p : report.applied) applied.push_back(p.level + ":" + p.name + ":" + p.target + ":" + p.action);
  // The comparison depends on order: column policies first, then the row policy. The hide policy
  // on date is absent because the statement does not mention that column; only policies that took
  // effect are listed.
  EXPECT_EQ(applied, (std::vector<std::string>{"column:c2:ssn:hide", "column:c4:phone:mask", "row:p1:secret:filter"}));
  EXPECT_TRUE(report.RowsFiltered());
  EXPECT_TRUE(report.ColumnsChanged());
}

// Values bound to "?" placeholders stay with their placeholders through the
// rewrites: the rewritten statement with its values returns what the same
// question with the same values returns over the view.
TEST_P(SqlDifferential, BoundPlaceholdersKeepTheirValues) {
  // Both statements of a case take the same args in the same order, so they must contain the same
  // placeholders in the same sequence.
  struct BoundCase {
    const char* sql;
    const char* over_view;
    db::Args args;
  } cases[] = {
      {"SELECT id, name FROM secret WHERE id > ? ORDER BY id LIMIT ?",
       "SELECT id, name FROM permitted WHERE id > ? ORDER BY id LIMIT ?", {1, 10}},
      {"SELECT s.name AS \"s.name\", o.note FROM secret s LEFT JOIN other o ON o.secret_id = s.id WHERE s.name IN (?, ?) "
       "OR s.owner = ?",
       "SELECT s.name AS \"s.name\", o.note FROM permitted s LEFT JOIN other o ON o.secret_id = s.id WHERE s.name IN (?, ?) "
       "OR s.owner = ?",
       {"Ann", "Bob", "u2"}},
      {"SELECT region, COUNT(*) AS n FROM secret WHERE name LIKE ? GROUP BY region LIMIT ? OFFSET ?",
       "SELECT region, COUNT(*) AS n FROM permitted WHERE name LIKE ? GROUP BY region LIMIT ? OFFSET ?", {"%", 5, 0}},
      {"SELECT name, phone FROM secret WHERE ? = ? ORDER BY name", "SELECT name, phone FROM permitted WHERE ? = ? ORDER BY name",
       {"'", "'"}},
  };
  // With 1 and 10 the first case returns 3|Cy and 4|Di. In the second, Bob matches by name but is
  // a west row, so Ann|n1 and Di|\N remain, Di matching through owner u2 and having no note. The
  // last binds a lone quote to both sides, which must stay data and leave the condition true.
  for (const auto& c : cases) {
    // The service sees only the text with its placeholders; the values are first supplied when the
    // result is run.
    auto rewritten = applySecurityPolicies(*svc, ctx, c.sql, "u1", db);
    ASSERT_TRUE(rewritten) << c.sql << ": " << ErrorText(rewritten.error());
    if (dialect() != Dialect::Postgres) {
      // Unlike Secured, this confirms the statement as written and does so whether or not the
      // rewrite changed it, so the confirmation has to cope with unbound placeholders.
      auto agreed = sqlite_ ? confirmOnSQLite(sqlite_, c.sql) : confirmOnMySQL(ctx, db, c.sql);
      EXPECT_TRUE(agreed) << c.sql << ": " << ErrorText(agreed.error());
    }
    // A rewrite that dropped, added or moved a placeholder would make the values fail to bind or
    // land on the wrong one, and the rows would differ from the view's.
    const Outcome got = Run(*rewritten, c.args);
    const Outcome want = Run(c.over_view, c.args);
    ASSERT_TRUE(want.error.empty()) << c.over_view << ": " << want.error;
    ASSERT_TRUE(got.error.empty()) << *rewritten << ": " << got.error;
    EXPECT_EQ(got.columns, want.columns) << *rewritten;
    EXPECT_EQ(got.rows, want.rows) << *rewritten;
  }
}

// A user id is written into the row condition as a text literal: whatever
// it holds, the condition selects the rows of that owner and no others.
TEST_P(SqlDifferential, UserIdsStayInsideTheirLiteral) {
  // After C++ unescaping these hold backslashes and quotes in several combinations. Backslash is
  // an escape character in MySQL literals by default but ordinary text in SQLite, so the quoting
  // has to follow the database: in MySQL, an id ending in a backslash would otherwise swallow the
  // closing quote.
  const std::string ids[] = {"x\\' OR 1=1 -- ", "x\\", "\\'", "a\\\\'' OR ''='", "o'neil"};
  for (size_t i = 0; i < std::size(ids); ++i) {
    const int64_t row = 100 + static_cast<int64_t>(i);
    // The id is bound rather than written into the text, so the stored owner is exact whatever the
    // quoting under test does. The rows get ids 100 to 104, apart from the fixture's 1 to 4.
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO secret (id, owner, region, name) VALUES (?, ?, 'west', 'h')", {row, ids[i]}));
  }
  // Belongs to role 2, so the fixture's region condition for role 1 does not apply and the west
  // rows inserted above can be returned.
  stores.AddRowPolicy(2, 10, "owner = {user_id}", "secret");
  for (size_t i = 0; i < std::size(ids); ++i) {
    stores.Grant(ids[i], 2, "owner");
    // Built again after each grant, so the service used for this id is one created with its role
    // in place.
    svc = stores.Service();
    auto rewritten = applySecurityPolicies(*svc, ctx, "SELECT id FROM secret ORDER BY id", ids[i], db);
    ASSERT_TRUE(rewritten) << ids[i] << ": " << ErrorText(rewritten.error());
    const Outcome got = Run(*rewritten);
    EXPECT_TRUE(got.error.empty()) << *rewritten << ": " << got.error;
    // Exactly one row is expected: o'neil, at index 4, must get 104 alone. A condition that
    // escaped its literal would bring in other ids, and one that altered the text would find none.
    EXPECT_EQ(got.rows, std::vector<std::string>{std::to_string(100 + i)}) << *rewritten;
  }
}

// A TEST_P body runs only once its suite is instantiated, so this line is what makes the tests
// above run for the dialects.
VT_INSTANTIATE_DIALECTS(SqlDifferential);

}  // namespace
}  // namespace vantri::auth
