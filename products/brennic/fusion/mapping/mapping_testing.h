// Fixture of the mapping tests: a platform database (mappings, tasks,
// batches), a business SQLite database with the tables `dept` and `emp`
// (emp.dept_id references dept.id), ingestion sources held in memory, and a
// file graph store, all in temp folders.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/task/task.h"
#include "products/brennic/fusion/mapping/service.h"
#include "products/brennic/graph/disk.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"

namespace vantri::brennic::fusion::mapping::testing {

using vantri::testing::Must;

// Sources by id; a database source reaches `database` with `connector`.
class FakeSources final : public IngestionSources {
 public:
  struct Source {
    IngestionSource row;
    ConnectionConfig connection;
  };

  void Add(uint64_t id, std::string type, std::string name, ConnectionConfig conn = {}) {
    std::lock_guard lock(mu);
    Source s;
    s.row.ID = id;
    s.row.Name = std::move(name);
    s.row.SourceType = std::move(type);
    s.connection = std::move(conn);
    sources[id] = std::move(s);
  }

  Result<IngestionSource> GetSource(const ctx::Context&, uint64_t id) override {
    std::lock_guard lock(mu);
    auto it = sources.find(id);
    if (it == sources.end())
      return Fail(ierr::New(ErrIngestionSourceNotFound, "数据源 " + std::to_string(id) + " 不存在"));
    return it->second.row;
  }
  Result<std::vector<IngestionSource>> ListSources(const ctx::Context&) override {
    std::lock_guard lock(mu);
    std::vector<IngestionSource> out;
    for (const auto& [id, s] : sources) out.push_back(s.row);
    return out;
  }
  Result<FusionService::SourceForExec> GetSourceForExec(const ctx::Context& c, uint64_t id) override {
    VT_TRY(auto row, GetSource(c, id));
    std::lock_guard lock(mu);
    return FusionService::SourceForExec{row, sources[id].connection};
  }
  Result<connector::ConnectorPtr> BuildConnector(const IngestionSource& source,
                                                 const ConnectionConfig& connection) override {
    domain::DataSource ds;
    ds.Name = source.Name;
    ds.Type = text::ToUpper(connection.ConnectorType);
    ds.ConnectionConfig.Database = connection.Database;
    return connector::CreateConnector(ds);
  }
  // Stores a finished batch of the source (status `ingest_status`), or
  // fails with `ingest_error` when set; `during` runs while it is
  // "running".
  Result<IngestionBatch> Ingest(const ctx::Context& c, uint64_t source_id, const std::string& by) override {
    {
      std::lock_guard lock(mu);
      ingested_by.push_back(by);
    }
    if (ingest_error) return Fail(ingest_error);
    IngestionBatch b;
    b.SourceID = source_id;
    b.Status = "running";
    b.CreatedBy = by;
    b.TotalRecords = 10;
    b.ImportedRecords = 4;
    VT_CHECK(db::Insert(c, platform, b));
    if (during) during();
    b.Status = "success";
    b.ImportedRecords = 10;
    VT_CHECK(db::Save(c, platform, b));
    return b;
  }
  // Turns the stored batch failed, as the ingestion service does.
  Status MarkBatchGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause) override {
    VT_TRY(auto b, db::First<IngestionBatch>(c, platform, "id = ?", {batch_id}));
    if (b) {
      b->Status = "failed";
      VT_CHECK(db::Save(c, platform, *b));
    }
    std::lock_guard lock(mu);
    marked.push_back({batch_id, ErrorText(cause)});
    return {};
  }
  void PublishBatchTerminal(const ctx::Context&, uint64_t batch_id) override {
    std::lock_guard lock(mu);
    terminal.push_back(batch_id);
  }

  db::Database platform;
  Error ingest_error;
  std::function<void()> during;
  std::mutex mu;
  std::map<uint64_t, Source> sources;
  std::vector<std::string> ingested_by;
  std::vector<std::pair<uint64_t, std::string>> marked;
  std::vector<uint64_t> terminal;
};

// The proposal for emp (id key, name label, created_at time, dept_id the
// foreign key to dept.id, note).
inline constexpr const char* kEmpSuggestion =
    R"({"table_name":"emp","node_label_col":"name","node_id_col":"id","node_type":"emp",)"
    R"("prop_cols":{"name":"name","note":"note"},"time_col":"created_at",)"
    R"("edge_rules":[{"type":"references_dept","from_col":"dept_id","to_table":"dept","to_column":"id",)"
    R"("to_node_type":"dept"}],"columns":["id","name","created_at","dept_id","note"],)"
    R"("foreign_keys":[{"from_column":"dept_id","to_table":"dept","to_column":"id"}]})";

// Source ids of the fixture.
inline constexpr uint64_t kEmpSource = 1;   // database, the business file
inline constexpr uint64_t kFileSource = 2;  // file_csv
inline constexpr uint64_t kDeptSource = 3;  // database, the business file

class MappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.emplace(Must(vantri::testing::TempSQLite()));
    business_.emplace(Must(vantri::testing::TempSQLite()));
    ASSERT_TRUE(fusion::AutoMigrate(c, db()));
    ASSERT_TRUE(task::AutoMigrate(c, db()));
    char tmpl[] = "/tmp/mapping-graph-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    store = Must(graph::NewDiskGraphStore(dir_ + "/graph.json"));
    exec("CREATE TABLE dept (id INTEGER PRIMARY KEY, name VARCHAR(40))");
    exec("CREATE TABLE emp (id INTEGER PRIMARY KEY, name VARCHAR(64), created_at TIMESTAMP, "
         "dept_id INTEGER REFERENCES dept(id), note TEXT)");
    exec("INSERT INTO dept VALUES (1, 'R&D'), (2, 'Sales')");
    exec("INSERT INTO emp VALUES (1, 'Ann', '2024-03-05 14:30:00', 1, 'lead'), "
         "(2, 'Bo', '2024-03-05T14:30:00+08:00', 99, NULL), (3, '', 'soon', NULL, 'new'), "
         "(4, 'Di', NULL, 2, NULL), (5, 'Ed', '2024-03-06', 1, NULL)");
    sources->platform = db();
    ConnectionConfig conn;
    conn.ConnectorType = "sqlite";
    conn.Database = business_->url().substr(9);  // after "sqlite://"
    sources->Add(kEmpSource, "database", "hr-emp", conn);
    sources->Add(kFileSource, "file_csv", "people-csv");
    sources->Add(kDeptSource, "database", "hr-dept", conn);
    svc = NewGraphMappingService(db(), sources, store);
  }
  void TearDown() override {
    // Routes may still hold the service: its running jobs end before the
    // store closes and its folder goes.
    if (svc) svc->Stop(ctx::Background().WithTimeout(std::chrono::seconds(10)));
    svc.reset();
    if (store) (void)store->Close();
    std::filesystem::remove_all(dir_);
  }

  const db::Database& db() const { return platform_->db(); }
  // On a connection of its own, without foreign-key enforcement (a row may
  // name a department that does not exist, as outside data does).
  void exec(const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(business_->url().substr(9).c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
  }

  // The mapping the proposal makes for emp, and the one of dept.
  static GraphMappingRequest empMapping() {
    return {.TableName = "emp",
            .NodeLabelCol = "name",
            .NodeIDCol = "id",
            .NodeType = "emp",
            .PropCols = std::map<std::string, std::string>{{"name", "name"}, {"note", "note"}},
            .TimeCol = "created_at",
            .EdgeRules = std::vector<EdgeRule>{
                {.Type = "references_dept", .FromCol = "dept_id", .ToTable = "dept", .ToNodeType = "dept"}}};
  }
  static GraphMappingRequest deptMapping() {
    return {.TableName = "dept", .NodeLabelCol = "name", .NodeIDCol = "id", .NodeType = "dept"};
  }

  // The task's row once it is no longer queued or running.
  task::Task finished(const std::string& id) {
    std::optional<task::Task> t;
    EXPECT_TRUE(vantri::testing::Eventually([&] {
      auto row = db::First<task::Task>(c, db(), "id = ?", {id});
      t = row && *row ? **row : task::Task{};
      return t->Status != task::kQueued && t->Status != task::kRunning;
    }));
    return *t;
  }

  ctx::Context c = ctx::Background();
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<graph::GraphStore> store;
  std::shared_ptr<GraphMappingService> svc;

 private:
  std::optional<vantri::testing::TestDB> platform_, business_;
  std::string dir_;
};

inline std::string codeAndDetail(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Code + " " + q->Detail : ErrorText(err);
}

}  // namespace vantri::brennic::fusion::mapping::testing
