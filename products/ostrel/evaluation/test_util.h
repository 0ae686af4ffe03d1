// Collaborators of the evaluation service for its tests: a catalogue with
// one schema text, a generator answering by question, and an executor that
// answers by statement and records who ran what.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/datasource/catalog_service.h"
#include "platform/db/crud.h"
#include "platform/model/migrate.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/text2sql.h"
#include "testing/testdb.h"

namespace vantri::ostrel::evaluation::testing {

class FakeCatalog : public datasource::DataCatalogService {
 public:
  // A test may replace this text before a call, as each call returns the current value.
  std::string schema = "Table: orders\n  order_id";
  // Makes the string form of the schemas fail; the other three methods go on answering.
  bool fail = false;
  Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context&, const std::vector<std::string>&) override {
    return std::vector<Json>{};
  }
  Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context&, const std::vector<std::string>&) override {
    if (fail) return vantri::Fail(NewError("catalog down"));
    return schema;
  }
  // Succeeds with an empty optional, which means "no such data source" and is not the same as an
  // error.
  Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context&, const std::string&) override {
    return std::optional<model::DataSource>();
  }
  std::string GetProjectInfo(const ctx::Context&, const std::vector<std::string>&) override { return ""; }
};

class FakeText2SQL : public nlq::Text2SQLService {
 public:
  // question -> SQL; a missing question fails.
  std::map<std::string, std::string> answers;
  // Records an empty dialect, so a test can tell a call through here from one that named its
  // dialect. It takes no lock itself, because the method it calls locks `mu`, which is not
  // recursive.
  Result<nlq::GeneratedSQL> GenerateSQL(const ctx::Context& c, const std::string& q, const std::string& r,
                                        const std::string& d) override {
    return GenerateSQLWithDialect(c, q, r, d, "");
  }
  Result<nlq::GeneratedSQL> GenerateSQLWithDialect(const ctx::Context&, const std::string& q, const std::string&,
                                                   const std::string&, const std::string& dialect) override {
    // Guards both the list of dialects and the lookup. Tests write `answers` directly without this
    // lock, so fill the map before calls can arrive from other threads.
    std::lock_guard lock(mu);
    // Recorded before the lookup, so a question that fails leaves an entry too.
    dialects.push_back(dialect);
    auto it = answers.find(q);
    if (it == answers.end()) return vantri::Fail(NewError("model unavailable"));
    return nlq::GeneratedSQL{it->second, ""};
  }
  // The last two arguments are ignored: a fix gets the same answer as a first try for that
  // question and adds one more entry to `dialects`.
  Result<nlq::GeneratedSQL> GenerateSQLWithFix(const ctx::Context& c, const std::string& q, const std::string& r,
                                               const std::string& d, const std::string& dialect, const std::string&,
                                               const std::string&) override {
    return GenerateSQLWithDialect(c, q, r, d, dialect);
  }
  std::mutex mu;
  std::vector<std::string> dialects;
};

class FakeExecutor : public nlq::QueryExecutorService {
 public:
  // SQL -> result; a missing statement fails.
  std::map<std::string, Json> results;
  // The fields are filled by position in ExecuteQuery, so a change of their order has to be made
  // there as well.
  struct Call {
    std::string sql, source, user;
    int limit = 0;
  };
  // Holds one entry per ExecuteQuery call, in call order. No mutex guards it, so statements have
  // to come one at a time.
  std::vector<Call> calls;
  // Called before each statement is answered.
  std::function<void()> on_call;
  Result<Json> ExecuteQuery(const ctx::Context&, const std::string& sql, const std::string& source,
                            const std::string& user, int, int limit, const Json&) override {
    // Recorded before the hook and the lookup: the hook finds its own statement in calls.back(),
    // and a failing statement is listed too.
    calls.push_back({sql, source, user, limit});
    if (on_call) on_call();
    // The lookup follows the hook, so `on_call` can still change the result of the statement being
    // answered. The key is the exact SQL text; one extra space makes it a missing statement.
    auto it = results.find(sql);
    if (it == results.end()) return vantri::Fail(NewError("no such table: nope"));
    return it->second;
  }
  // Fails whatever the arguments, so code under test that takes this path shows up as an error.
  Result<domain::QueryResult> ExecuteQueryResult(const ctx::Context&, const std::string&, const std::string&,
                                                 const std::string&, int) override {
    return vantri::Fail(NewError("unused"));
  }
};

// Builds the result shape the fakes return: Result2({"a"}, [["1"]]) gives
// {"columns":["a"],"rows":[["1"]]}.
inline Json Result2(std::vector<std::string> cols, Json rows) {
  return Json{{"columns", cols}, {"rows", std::move(rows)}};
}

// A migrated SQLite database with the service over the three fakes.
struct Fixture {
  // Declared first and so destroyed last, after the service that was built on its database.
  vantri::testing::TestDB tdb;
  std::shared_ptr<FakeCatalog> catalog = std::make_shared<FakeCatalog>();
  std::shared_ptr<FakeText2SQL> text2sql = std::make_shared<FakeText2SQL>();
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  // Null until Make sets it, since the service needs the migrated database and the fakes to exist
  // first.
  std::shared_ptr<Service> svc = nullptr;
  Time base = text::Now();

  // The service gets the same fake objects the fixture points to, so a test can still set answers,
  // results or failures after Make. The checks are EXPECT and not ASSERT because ASSERT returns no
  // value and cannot stand in a function that returns one.
  static Fixture Make() {
    auto t = vantri::testing::TempSQLite();
    EXPECT_TRUE(t);
    Fixture f{std::move(*t)};
    EXPECT_TRUE(model::MigrateAIProductTables(ctx::Background(), f.tdb.db()));
    f.svc = NewService(f.tdb.db(), f.text2sql, f.executor, f.catalog, log::Default());
    return f;
  }

  // A stored case created `order` microseconds after the fixture's base time.
  model::EvalTestCase AddCase(const std::string& question, const std::string& sql, const std::string& caliber = "",
                              const std::string& category = "simple_select", int order = 0) {
    model::EvalTestCase tc{.ID = util::NewUUID(),
                           .Category = category,
                           .Question = question,
                           .ExpectedSQL = sql,
                           .Difficulty = "easy",
                           .DataSource = kDemoDataSource,
                           .ExpectedCaliber = caliber};
    // Cases that share an `order` share their creation time. Give each its own number where the
    // order matters: 2 is stored later than 1 by one microsecond.
    tc.CreatedAt = base + std::chrono::microseconds(order);
    EXPECT_TRUE(db::Insert(ctx::Background(), tdb.db(), tc));
    return tc;
  }
};

}  // namespace vantri::ostrel::evaluation::testing
