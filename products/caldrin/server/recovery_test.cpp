// The recovery passes of the server over every table that records a run:
// the rows of a gone process are closed at the next pass, also those it
// began after this process started; the rows of this process stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class RecoveryTest : public testing::HandlerTest {};

TEST_F(RecoveryTest, APassClosesTheRunsOfAGoneProcessInEveryTable) {
  const db::Database& db = server->db;
  // The parent of the workflow runs.
  ASSERT_TRUE(db.Exec(c,
                      "INSERT INTO workflows (name, display_name, description, category, status, version, owner_id, "
                      "created_at, updated_at) VALUES ('w', '', '', '', 'active', 1, '', ?, ?)",
                      {text::Now(), text::Now()}));
  auto wf = db.QueryRow(c, "SELECT id FROM workflows WHERE name = 'w'");
  ASSERT_TRUE(wf) << ErrorText(wf.error());
  const std::string workflow_id(wf->Text(0));

  struct Case {
    std::string table;
    // Arguments: the row's key, its time, its owner.
    std::string insert;
    // The row's state by its key; as closed and as left running.
    std::string read, closed, open;
  };
  const std::vector<Case> cases{
      {"cf_merge_runs",
       "INSERT INTO cf_merge_runs (id, project_id, status, clusters, merged, error, created_at, owner) "
       "VALUES (?, 'p', 'running', 0, 0, '', ?, ?)",
       "SELECT status FROM cf_merge_runs WHERE id = ?", "failed", "running"},
      {"cs_sync_runs",
       "INSERT INTO cs_sync_runs (id, target_id, task_id, status, mode, rows_synced, started_at, error, "
       "triggered_by, owner) VALUES (?, 't', '', 'running', 'full', 0, ?, '', 'manual', ?)",
       "SELECT status FROM cs_sync_runs WHERE id = ?", "failed", "running"},
      {"cst_deliveries",
       "INSERT INTO cst_deliveries (id, rule_id, event_id, status, error, created_at, owner) "
       "VALUES (?, 'r', 'e-' || ?, 'failed', 'pending', ?, ?)",
       "SELECT CASE WHEN error = 'pending' THEN 'pending' ELSE 'closed' END FROM cst_deliveries WHERE id = ?",
       "closed", "pending"},
      {"workflow_instances",
       "INSERT INTO workflow_instances (workflow_id, workflow_version, status, trigger_type, trigger_user, "
       "input_data, output_data, runtime_context, executed_nodes, running_step, started_at, created_at, "
       "updated_at, owner) VALUES (" +
           workflow_id + ", 1, 'running', 'manual', ?, '{}', '', '', '', 'step', ?, ?, ?, ?)",
       "SELECT status FROM workflow_instances WHERE trigger_user = ?", "failed", "running"},
  };
  const std::string self = server->process->ID();
  // A process that never joined this database, or left: gone.
  const std::string gone = "a-gone-process";
  for (const auto& tc : cases) {
    for (const auto& owner : {gone, self}) {
      const std::string key = tc.table + "-" + owner;
      const Time at = text::Now();
      db::Args args;
      if (tc.table == "cst_deliveries") args = {key, key, at, owner};
      else if (tc.table == "workflow_instances") args = {key, at, at, at, owner};
      else args = {key, at, owner};
      ASSERT_TRUE(db.Exec(c, tc.insert, args)) << tc.table;
    }
  }
  ASSERT_TRUE(server->process->Recover(c));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    auto state = [&](const std::string& owner) {
      auto row = db.QueryRow(c, tc.read, {tc.table + "-" + owner});
      return row ? std::string(row->Text(0)) : ErrorText(row.error());
    };
    EXPECT_EQ(state(gone), tc.closed);
    EXPECT_EQ(state(self), tc.open);
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
