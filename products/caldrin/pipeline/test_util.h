// Test support: a pipeline store on each dialect whose data source 1 is the
// same database, object types held in memory, and a connector that counts
// the statements it is sent.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "platform/connector/connector_testing.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/pipeline/service.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::pipeline {

using vantri::testing::Must;

// Keeps object types in a map so that a test can feed ObjectTypeReader without a database. Put and
// GetObjectTypeByID both hold mu, so they may run from several threads. Code that reaches into
// types directly has to take mu itself.
class memoryObjectTypes final : public ObjectTypeReader {
 public:
  // An unknown id is a success holding an empty optional, not an error. A hit is copied while the
  // lock is held, so the result stays valid after a later Put replaces the entry.
  Result<std::optional<ontology::OntologyObjectType>> GetObjectTypeByID(const ctx::Context&, uint64_t id) override {
    std::lock_guard lock(mu);
    auto it = types.find(id);
    if (it == types.end()) return std::optional<ontology::OntologyObjectType>();
    return std::optional<ontology::OntologyObjectType>(it->second);
  }
  void Put(uint64_t id, std::string name, std::string base, std::string pk, uint64_t ds = 0) {
    std::lock_guard lock(mu);
    ontology::OntologyObjectType t;
    t.ID = id;
    t.Name = std::move(name);
    t.BaseTable = std::move(base);
    t.PkColumn = std::move(pk);
    t.DataSourceID = ds;
    // Assignment through the index makes a second Put with the same id replace the first.
    types[id] = t;
  }
  std::mutex mu;
  std::map<uint64_t, ontology::OntologyObjectType> types;
};

// Delegates to a real connector and counts what it is sent.
class countingConnector final : public connector::Connector {
 public:
  explicit countingConnector(connector::ConnectorPtr inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Result<db::Database> Connect(const ctx::Context& c) override { return inner_->Connect(c); }
  std::string Dialect() const override { return inner_->Dialect(); }
  Result<int64_t> ExecWrite(const ctx::Context& c, std::string_view sql, const db::Args& args) override {
    // Counted before the call is passed on, so a statement that fails still counts. Statements run
    // through the database that Connect returns bypass this counter.
    ++statements;
    return inner_->ExecWrite(c, sql, args);
  }
  Result<connector::QueryResult> ExecuteSQL(const ctx::Context& c, std::string_view sql,
                                            const db::Args& args) override {
    ++statements;
    return inner_->ExecuteSQL(c, sql, args);
  }
  Result<std::vector<model::TableSchema>> GetTableSchemas(const ctx::Context& c) override {
    return inner_->GetTableSchemas(c);
  }
  Status TestConnection(const ctx::Context& c) override { return inner_->TestConnection(c); }
  std::string TransformSQL(std::string_view sql) const override { return inner_->TransformSQL(sql); }
  std::atomic<int> statements{0};

 private:
  connector::ConnectorPtr inner_;
};

class PipelineDBTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // The base SetUp may have skipped the test or failed. Going on would then run the migrations
    // on a database that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(lineage::AutoMigrate(ctx, db));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE data_sources (id integer PRIMARY KEY, name varchar(64))"));
    // Both ids match the ones Provider accepts.
    ASSERT_TRUE(db.Exec(ctx, "INSERT INTO data_sources (id, name) VALUES (1, 'warehouse'), (2, 'other')"));
  }

  // A new connector on this test's database.
  connector::ConnectorPtr Source() {
    return Must(connector::CreateConnector(connector::SourceForTestURL(test_db().url(), dialect())));
  }
  ConnectorProvider Provider() {
    // The lambda captures the fixture, so the provider may be used only while the test object
    // lives. Ids 1 and 2 each get a new connector on the same test database on every call, while
    // id 3, for example, fails as not found.
    return [this](const ctx::Context&, uint64_t id) -> Result<connector::ConnectorPtr> {
      if (id != 1 && id != 2) return Fail(ierr::NewNotFoundError("data source " + std::to_string(id) + " not found"));
      return Source();
    };
  }
  // Column text of every row of a statement, "|"-joined per row, rows ","-joined.
  std::string Rows(const std::string& sql) {
    // Non-null cells are read as JSON strings, so the statement has to yield text. Rows ('a',
    // NULL) and ('b', 'c') come back as "a|NULL,b|c", and a result without rows gives an empty
    // string.
    auto res = Must(Source()->ExecuteSQL(ctx, sql));
    std::string out;
    for (const auto& row : res.Rows.value_or(std::vector<std::vector<Json>>{})) {
      if (!out.empty()) out += ",";
      std::string line;
      for (size_t i = 0; i < row.size(); ++i)
        line += (i ? "|" : "") + (row[i].is_null() ? std::string("NULL") : row[i].get<std::string>());
      out += line;
    }
    return out;
  }
  // A failed ASSERT_TRUE leaves only this helper. The test body carries on unless it checks
  // HasFatalFailure.
  void Exec(const std::string& sql) { ASSERT_TRUE(db.Exec(ctx, sql)) << sql; }
};

// The code and detail of a failure; empty for success.
template <class R>
std::string Refusal(const R& r) {
  if (r) return "";
  // An error that carries a code is reduced to code and detail. Any other error gives its whole
  // text.
  if (auto q = ierr::AsQuendel(r.error())) return q->Code + ": " + q->Detail;
  return ErrorText(r.error());
}

}  // namespace vantri::caldrin::pipeline
