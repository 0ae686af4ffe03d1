// Test fixtures of the data-source services: a migrated catalogue per
// dialect (SQLite, PostgreSQL), a scriptable connector and a fake model.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/datasource/metadata_service.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/log/log.h"
#include "platform/model/catalog.h"
#include "testing/poll.h"
#include "testing/testdb.h"

// The `auto&&` binding evaluates the expression once and keeps a returned temporary alive for the
// error text. ASSERT_TRUE returns from the enclosing function on failure, so this fits only
// functions returning void.
#define DS_ASSERT_OK(expr)                                                \
  do {                                                                    \
    auto&& ds_result_ = (expr);                                           \
    ASSERT_TRUE(ds_result_) << ::vantri::ErrorText(ds_result_.error());   \
  } while (0)

// Expands to several statements without a do/while wrapper, because `decl` must stay visible to
// the code that follows. It therefore cannot be the brace-less body of an `if`. The temporary is
// named after the line, so two uses in one scope need separate lines. The value is moved out of
// the result.
#define DS_ASSERT_OK_AND_ASSIGN(decl, expr)                                                               \
  auto VT_CONCAT(ds_value_, __LINE__) = (expr);                                                           \
  ASSERT_TRUE(VT_CONCAT(ds_value_, __LINE__)) << ::vantri::ErrorText(VT_CONCAT(ds_value_, __LINE__).error()); \
  decl = std::move(*VT_CONCAT(ds_value_, __LINE__))

namespace vantri::datasource::testing {

// A connector whose answers the test sets; it counts its closes.
class FakeConnector final : public connector::Connector {
 public:
  domain::DataSource source;  // what it was made from
  std::string dialect = "sqlite";
  vantri::Error test_error;   // TestConnection fails with it when set
  std::vector<model::TableSchema> schemas;
  // Rows answered by ExecuteSQL per statement; other statements fail.
  std::map<std::string, domain::QueryResult> results;
  // Held by ExecuteSQL while it appends to `statements` and searches `results`; a test touching
  // either while calls are running needs it too.
  mutable std::mutex mu;
  std::vector<std::string> statements;
  // Atomic because Close counts without taking `mu`.
  std::atomic<int> closes{0};

  Status Close() override {
    ++closes;
    return {};
  }
  Result<db::Database> Connect(const ctx::Context&) override { return db::Database(); }
  std::string Dialect() const override { return dialect; }
  // Reports success with zero and leaves no entry in `statements`, so writes cannot be checked
  // there.
  Result<int64_t> ExecWrite(const ctx::Context&, std::string_view, const db::Args&) override { return 0; }
  Result<domain::QueryResult> ExecuteSQL(const ctx::Context&, std::string_view sql, const db::Args&) override {
    std::lock_guard lock(mu);
    // Recorded before the lookup, so failed statements are listed as well. The match is on the
    // exact text and ignores the arguments: with a result under "SELECT 1", "select 1" fails.
    statements.emplace_back(sql);
    auto it = results.find(std::string(sql));
    if (it == results.end()) return Fail(NewError("no such table"));
    return it->second;
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context&) override { return schemas; }
  Status TestConnection(const ctx::Context&) override {
    if (test_error) return Fail(test_error);
    return {};
  }
  std::string TransformSQL(std::string_view sql) const override { return std::string(sql); }
};

// Hands out FakeConnectors and keeps them; `setup` shapes each new one.
struct FakeFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeConnector>> made;
  std::function<void(FakeConnector&)> setup;

  // The returned function captures `this`, so the FakeFactory must outlive every copy of it.
  ConnectorFactory Factory() {
    return [this](const domain::DataSource& ds) -> Result<connector::ConnectorPtr> {
      // Rejected before anything is created, so Count does not change.
      if (ds.Type == "unknown") return Fail(NewError("unsupported data source type: " + ds.Type));
      auto c = std::make_shared<FakeConnector>();
      c->source = ds;
      // Runs before `mu` is taken, so `setup` may call Count or Last without deadlocking; the new
      // connector is not in `made` yet.
      if (setup) setup(*c);
      std::lock_guard lock(mu);
      // Shared ownership lets a test inspect the connector, its close count for instance, after
      // the caller has dropped it.
      made.push_back(c);
      return c;
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return made.size();
  }
  // Null until the first connector has been made.
  std::shared_ptr<FakeConnector> Last() {
    std::lock_guard lock(mu);
    return made.empty() ? nullptr : made.back();
  }
};

// Answers prompts from a list in turn (the last answer repeats) and keeps them.
class FakeLLM final : public TextGenerationService {
 public:
  // Entries are results, so a test can script a failure between two answers.
  std::vector<Result<std::string>> answers;
  std::vector<std::string> prompts;
  std::vector<std::string> task_types;

  Result<std::string> GenerateText(const ctx::Context&, const std::string& prompt,
                                   const std::string& task_type) override {
    prompts.push_back(prompt);
    task_types.push_back(task_type);
    if (answers.empty()) return Fail(NewError("no answer"));
    // The current prompt is already stored, hence the minus one. With two answers, calls one, two
    // and three read indexes 0, 1 and 1. The empty check above keeps `answers.size() - 1` from
    // wrapping around.
    size_t i = std::min(prompts.size() - 1, answers.size() - 1);
    return answers[i];
  }
};

using vantri::testing::Eventually;

// The platform dialects the services run on.
inline std::vector<db::Dialect> PlatformDialects() { return {db::Dialect::SQLite, db::Dialect::Postgres}; }

class CatalogTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // tested here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    DS_ASSERT_OK(db::Migrate<model::DataSource>(ctx, db));
    DS_ASSERT_OK(db::Migrate<model::TableSchema>(ctx, db));
    DS_ASSERT_OK(db::Migrate<model::ColumnSchema>(ctx, db));
  }

  template <class T>
  int64_t CountRows(std::string_view where = "", const db::Args& args = {}) {
    // A failed count is reported without stopping the test, since ASSERT macros cannot be used in
    // a function returning a value; -1 cannot be mistaken for a real count.
    auto n = db::Count<T>(ctx, db, where, args);
    EXPECT_TRUE(n) << ErrorText(n.error());
    return n ? *n : -1;
  }

  model::DataSource PutSource(const std::string& name, const std::string& type = "sqlite",
                              const std::string& config = R"({"database":"x.db"})") {
    model::DataSource s;
    s.Name = name;
    s.Type = type;
    s.ConnectionConfig = config;
    auto st = db::Insert(ctx, db, s);
    EXPECT_TRUE(st) << ErrorText(st.error());
    return s;
  }

  // A table row with `n` columns c0..c{n-1}.
  model::TableSchema PutTable(uint64_t source_id, const std::string& name, int n) {
    model::TableSchema t;
    t.DataSourceID = source_id;
    t.TableName = name;
    auto st = db::Insert(ctx, db, t);
    EXPECT_TRUE(st) << ErrorText(st.error());
    for (int i = 0; i < n; ++i) {
      model::ColumnSchema c;
      // Relies on the insert above having filled in `t.ID`, so the table row must go in before its
      // columns.
      c.TableSchemaID = t.ID;
      c.ColumnName = "c" + std::to_string(i);
      c.DataType = "TEXT";
      auto cs = db::Insert(ctx, db, c);
      EXPECT_TRUE(cs) << ErrorText(cs.error());
    }
    return t;
  }

  // Must stay declared before `logger`, which is initialised from it; members are built in
  // declaration order.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink};

  // The records of the sink whose message is `m`.
  std::vector<log::Record> Logged(std::string_view m) const {
    std::vector<log::Record> out;
    for (auto& r : sink->Records())
      if (r.message == m) out.push_back(r);
    return out;
  }
};

// Use at namespace scope, once per TEST_P suite. The names are fully qualified, so it works from
// any namespace.
#define DS_INSTANTIATE_PLATFORM_DIALECTS(Suite)                                                              \
  INSTANTIATE_TEST_SUITE_P(Dialects, Suite,                                                                  \
                           ::testing::ValuesIn(::vantri::datasource::testing::PlatformDialects()),           \
                           ::vantri::testing::DialectParamName)

}  // namespace vantri::datasource::testing
