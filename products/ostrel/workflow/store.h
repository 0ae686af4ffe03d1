// The statements of the workflow service over workflow_definitions,
// workflow_executions and workflow_node_executions. Status changes that two
// requests can race are conditional updates: each returns the rows it
// changed, and the caller words the loser's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/columns.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/instance/instance.h"
#include "platform/model/ai_workflow.h"

namespace vantri::ostrel::workflow {

// The reader of executions: an administrator sees every run, anyone else
// only the runs that ran as them.
struct Viewer {
  std::string user_id{};
  bool admin = false;
};

// One page, newest first: offset (page - 1) * size.
struct Page {
  int64_t page = 1;
  int64_t size = 20;
};

class Store {
 public:
  explicit Store(db::Database db) : db_(std::move(db)) {}
  const db::Database& DB() const { return db_; }

  // ---- definitions
  // The definitions the viewer may see: an administrator every one, anyone
  // else the published ones and their own.
  Result<int64_t> CountDefinitions(const ctx::Context& c, const Viewer& v) const;
  Result<std::vector<model::WorkflowDefinition>> ListDefinitions(const ctx::Context& c, const Viewer& v,
                                                                 Page p) const;
  Result<std::optional<model::WorkflowDefinition>> GetDefinition(const ctx::Context& c, const std::string& id) const;
  Result<int64_t> CountByName(const ctx::Context& c, const std::string& name) const;
  Result<std::vector<model::WorkflowDefinition>> ListPublished(const ctx::Context& c) const;
  Status InsertDefinition(const ctx::Context& c, model::WorkflowDefinition& rec) const;
  // Writes only these columns where the row still has `status` and
  // `version` as read; the rows changed.
  Result<int64_t> UpdateDefinitionIf(const ctx::Context& c, const std::string& id, const db::ColumnValues& columns,
                                     const std::string& status, int64_t version) const;
  // Sets the status whatever it was; the rows changed.
  Result<int64_t> SetDefinitionStatus(const ctx::Context& c, const std::string& id, const std::string& status) const;
  // Deletes the row while it is a draft; the rows deleted.
  Result<int64_t> DeleteDraft(const ctx::Context& c, const std::string& id) const;

  // ---- executions
  Status InsertExecution(const ctx::Context& c, model::WorkflowExecution& rec) const;
  Result<std::optional<model::WorkflowExecution>> GetExecution(const ctx::Context& c, const std::string& id,
                                                               const Viewer& v) const;
  Result<std::string> ExecutionStatus(const ctx::Context& c, const std::string& id) const;
  // The viewer's executions (of one workflow when workflow_id is not
  // empty), newest first, and their count.
  Result<std::vector<model::WorkflowExecution>> ListExecutions(const ctx::Context& c, const std::string& workflow_id,
                                                               const Viewer& v, Page p) const;
  Result<int64_t> CountExecutions(const ctx::Context& c, const std::string& workflow_id, const Viewer& v) const;
  Result<std::vector<model::WorkflowNodeExecution>> NodesOf(const ctx::Context& c, const std::string& id) const;

  // The end of a run in one transaction: its node records, then the final
  // fields of `done` where the row is still "running". Whether that update
  // matched; a failed node insert is reported through nodes_error and the
  // update still runs (in a transaction of its own).
  struct FinishOutcome {
    bool updated = false;
    Error nodes_error;
  };
  Result<FinishOutcome> FinishRun(const ctx::Context& c, std::vector<model::WorkflowNodeExecution>& nodes,
                                  const model::WorkflowExecution& done) const;

  // A run written once, at its end: the execution as it ended, then its
  // node records, in one transaction. When the node records cannot be
  // written the execution is still written (in a transaction of its own)
  // and nodes_error says why; updated is true once the execution is stored.
  Result<FinishOutcome> RecordRun(const ctx::Context& c, std::vector<model::WorkflowNodeExecution>& nodes,
                                  model::WorkflowExecution& done) const;

  // "cancelled" where the run is "pending" or "running" (and, for a viewer
  // who is no administrator, ran as them); the rows changed. Its pending
  // and running node records become "skipped" (failures ignored).
  Result<int64_t> Cancel(const ctx::Context& c, const std::string& id, const Viewer& v) const;

  // Every run still "pending" or "running" becomes "failed" with `message`:
  // what a stopped process left behind. The rows changed.
  Result<int64_t> FailInterrupted(const ctx::Context& c, const std::string& message,
                                  std::optional<Time> before = std::nullopt) const;
  // The same for the runs that `gone` matches.
  Result<int64_t> FailInterrupted(const ctx::Context& c, const std::string& message,
                                  const instance::Filter& gone) const;

 private:
  db::Database db_;
};

}  // namespace vantri::ostrel::workflow
