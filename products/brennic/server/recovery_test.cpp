// The recovery passes of the server over the tables that record a run: the
// rows of a gone process are closed at the next pass, also those it began
// after this process started; the rows of this process stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/instance/instance.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class RecoveryTest : public testing::ServerTest {};

TEST_F(RecoveryTest, APassClosesTheRunsOfAGoneProcessInEveryTable) {
  struct Case {
    std::string table;
    // Arguments: the row's name, its time, its owner.
    std::string insert;
    // The row's state by its name; as closed and as left running.
    std::string read, closed, open;
  };
  const std::vector<Case> cases{
      {"resolution_jobs",
       "INSERT INTO resolution_jobs (name, entity_type, status, started_at, owner) VALUES (?, 'person', 'running', ?, ?)",
       "SELECT status FROM resolution_jobs WHERE name = ?", "failed", "running"},
      {"ingestion_batches",
       "INSERT INTO ingestion_batches (source_id, status, created_by, created_at, owner) VALUES (1, 'running', ?, ?, ?)",
       "SELECT status FROM ingestion_batches WHERE created_by = ?", "paused", "running"},
  };
  const std::string self = server->process->ID();
  // A process that never joined this database, or left: gone.
  const std::string gone = "a-gone-process";
  for (const auto& tc : cases)
    for (const auto& owner : {gone, self})
      ASSERT_TRUE(db().Exec(c, tc.insert, {tc.table + "-" + owner, text::Now(), owner})) << tc.table;
  ASSERT_TRUE(server->process->Recover(c));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.table);
    auto state = [&](const std::string& owner) {
      auto row = db().QueryRow(c, tc.read, {tc.table + "-" + owner});
      return row ? std::string(row->Text(0)) : ErrorText(row.error());
    };
    EXPECT_EQ(state(gone), tc.closed);
    EXPECT_EQ(state(self), tc.open);
  }
}

}  // namespace
}  // namespace vantri::brennic::server
