/*
 * Reads and writes workflow definitions, executions and node records, building each condition
 * together with its arguments so that placeholders and values keep the same order. Viewer limits
 * are part of the query, so a row the viewer may not see looks just like one that is absent. Most
 * status changes also name the status they expect to find, which lets the database settle a race,
 * and the number of changed rows tells who won. A run's end and its node records are written in
 * one transaction, with a second one for the run alone when the node records fail.
 */
#include "products/ostrel/workflow/store.h"

#include <map>
#include <mutex>
#include <span>
#include <utility>

#include "platform/db/crud.h"
#include "platform/instance/instance.h"
#include "platform/text/text.h"

namespace vantri::ostrel::workflow {
namespace {

using Definition = model::WorkflowDefinition;
using Execution = model::WorkflowExecution;
using NodeExecution = model::WorkflowNodeExecution;

// The id orders rows with equal created_at; without it, rows could repeat or go missing between
// pages.
constexpr const char* kNewestFirst = "created_at DESC, id DESC";

// None when the page lies past every row that can exist (its offset
// would not fit 64 bits).
std::optional<db::Select> pageOf(Page p, const char* order) {
  // Page 3 of size 20 gives offset 40. Callers answer an overflow with an empty list and run no
  // query for it.
  int64_t offset = 0;
  if (__builtin_mul_overflow(p.page - 1, p.size, &offset)) return std::nullopt;
  return db::Select{.order_by = order, .limit = p.size, .offset = offset};
}

// "INSERT INTO t (every column) VALUES (?, ...)", made once per dialect.
template <class T>
const std::string& InsertText(db::Dialect d) {
  // Each record type T has its own mutex and map, since these are statics of a template.
  static std::mutex mu;
  static std::map<db::Dialect, std::string> texts;
  std::lock_guard g(mu);
  auto [it, added] = texts.try_emplace(d);
  // The text is built under the lock and only by the first caller for the dialect.
  if (added) {
    const auto& table = db::TableOf<T>();
    std::string& sql = it->second;
    sql = "INSERT INTO " + db::QuoteIdent(d, table.Name()) + " (";
    std::string values = "(";
    for (size_t i = 0; i < table.Columns().size(); ++i) {
      if (i) {
        sql += ", ";
        values += ", ";
      }
      // The columns stand in table order, and InsertRecords binds its row values in the order it
      // gets them, so the two orders must agree.
      sql += db::QuoteIdent(d, table.Columns()[i].name);
      values += '?';
    }
    sql += ") VALUES " + values + ")";
  }
  // The reference stays good after the lock is released: std::map does not move its elements, and
  // a finished text is not changed again.
  return it->second;
}

// Inserts the records as db::InsertMany does (every column as the record
// holds it, zero insert times set and written back), one single-row
// statement each: within a transaction a statement of several rows keeps
// a journal of every page it changes, so that it can be undone alone, and
// the random keys of these rows spread over enough index pages for that
// journal to spill into a temporary file at every run.
template <class T>
Status InsertRecords(const ctx::Context& c, const db::Session& s, std::span<T> recs) {
  // A run without node records succeeds here without a statement.
  if (recs.empty()) return {};
  const auto& table = db::TableOf<T>();
  // Generated keys are left to the generic insert, which reads them back.
  if (db::detail::AutoKeyColumn(table.Columns()) >= 0) {
    // InsertMany takes a vector, so the records are copied and then moved back to give the caller
    // the generated keys. If the insert fails, the caller's records stay as they were.
    std::vector<T> many(recs.begin(), recs.end());
    VT_CHECK(db::InsertMany(c, s, many));
    std::move(many.begin(), many.end(), recs.begin());
    return {};
  }
  // One time serves the whole batch, so its records do not differ by the moment each was written.
  const Time now = db::detail::NowForWrite();
  const std::string& sql = InsertText<T>(s.GetDialect());
  db::Args args;
  args.reserve(table.Columns().size());
  for (T& rec : recs) {
    VT_TRY(auto row, db::detail::PrepareWrite(table, rec, now, true));
    args.clear();
    for (auto& v : row) args.emplace_back(std::move(v));
    // The first failure stops the loop with earlier rows already inserted. Callers therefore pass
    // a transaction, whose rollback removes them.
    VT_CHECK(s.Exec(c, sql, args));
  }
  return {};
}

// The condition on executions for a viewer, appended to `where`.
void restrict(std::string& where, db::Args& args, const Viewer& v) {
  // A viewer who is no administrator gets the condition even with an empty user_id, which then
  // matches only runs stored with an empty one.
  if (v.admin) return;
  // AND binds tighter than OR, so a condition passed in must not hold a bare OR. Present callers
  // pass nothing or a single comparison.
  if (!where.empty()) where += " AND ";
  where += "user_id = ?";
  args.emplace_back(v.user_id);
}

// The condition on definitions for a viewer.
std::pair<std::string, db::Args> visibleTo(const Viewer& v) {
  if (v.admin) return {"", {}};
  // Without a user id the created_by part is left out, or definitions with an empty creator would
  // be shown.
  if (v.user_id.empty()) return {"status = ?", {"published"}};
  // The OR has no parentheses because this is used as the whole condition; wrap it before joining
  // anything to it with AND.
  return {"status = ? OR created_by = ?", {"published", v.user_id}};
}

}  // namespace

Result<int64_t> Store::CountDefinitions(const ctx::Context& c, const Viewer& v) const {
  auto [where, args] = visibleTo(v);
  return db::Count<Definition>(c, db_, where, args);
}

Result<std::vector<Definition>> Store::ListDefinitions(const ctx::Context& c, const Viewer& v, Page p) const {
  auto page = pageOf(p, kNewestFirst);
  if (!page) return std::vector<Definition>();
  auto [where, args] = visibleTo(v);
  return db::Find<Definition>(c, db_, where, args, *page);
}

// No viewer is taken here, so the caller has to decide who may see the row.
Result<std::optional<Definition>> Store::GetDefinition(const ctx::Context& c, const std::string& id) const {
  return db::First<Definition>(c, db_, "id = ?", {id});
}

// Definitions of every status count, drafts included.
Result<int64_t> Store::CountByName(const ctx::Context& c, const std::string& name) const {
  return db::Count<Definition>(c, db_, "name = ?", {name});
}

// No order is requested, so callers cannot rely on one.
Result<std::vector<Definition>> Store::ListPublished(const ctx::Context& c) const {
  return db::Find<Definition>(c, db_, "status = ?", {"published"});
}

Status Store::InsertDefinition(const ctx::Context& c, Definition& rec) const { return db::Insert(c, db_, rec); }

Result<int64_t> Store::UpdateDefinitionIf(const ctx::Context& c, const std::string& id,
                                          const db::ColumnValues& columns, const std::string& status,
                                          int64_t version) const {
  // Two editors who both read version 3 can both try to save. If the first one's columns set
  // version 4, the second matches no row and gets 0. This holds only when the columns change the
  // version or the status.
  return db::UpdateColumnsWhere(c, db_, Definition::TableName(), id, columns, "status = ? AND version = ?",
                                {status, version});
}

Result<int64_t> Store::SetDefinitionStatus(const ctx::Context& c, const std::string& id,
                                           const std::string& status) const {
  // This is a plain statement without a record, so it sets updated_at itself.
  VT_TRY(auto res, db_.Exec(c, "UPDATE workflow_definitions SET status = ?, updated_at = ? WHERE id = ?",
                            {status, db::detail::NowForWrite(), id}));
  return res.rows_affected;
}

Result<int64_t> Store::DeleteDraft(const ctx::Context& c, const std::string& id) const {
  // A draft published after the caller read it no longer matches, so it survives and the result is
  // 0.
  return db::Delete<Definition>(c, db_, "id = ? AND status = ?", {id, "draft"});
}

Status Store::InsertExecution(const ctx::Context& c, Execution& rec) const { return db::Insert(c, db_, rec); }

Result<std::optional<Execution>> Store::GetExecution(const ctx::Context& c, const std::string& id,
                                                     const Viewer& v) const {
  std::string where = "id = ?";
  db::Args args{id};
  // The viewer's condition comes after the id, as its argument does. Another user's run gives the
  // same empty result as an unknown id.
  restrict(where, args, v);
  return db::First<Execution>(c, db_, where, args);
}

Result<std::string> Store::ExecutionStatus(const ctx::Context& c, const std::string& id) const {
  VT_TRY(auto row, db_.QueryRow(c, "SELECT status FROM workflow_executions WHERE id = ?", {id}));
  return std::string(row.Text(0));
}

Result<std::vector<Execution>> Store::ListExecutions(const ctx::Context& c, const std::string& workflow_id,
                                                     const Viewer& v, Page p) const {
  std::string where;
  db::Args args;
  // With no workflow_id the condition starts empty, and for an administrator it stays empty and
  // matches every run.
  if (!workflow_id.empty()) {
    where = "workflow_id = ?";
    args.emplace_back(workflow_id);
  }
  restrict(where, args, v);
  auto page = pageOf(p, kNewestFirst);
  if (!page) return std::vector<Execution>();
  return db::Find<Execution>(c, db_, where, args, *page);
}

// The condition has to stay the same as in ListExecutions, or the total would not fit the pages.
Result<int64_t> Store::CountExecutions(const ctx::Context& c, const std::string& workflow_id, const Viewer& v) const {
  std::string where;
  db::Args args;
  if (!workflow_id.empty()) {
    where = "workflow_id = ?";
    args.emplace_back(workflow_id);
  }
  restrict(where, args, v);
  return db::Count<Execution>(c, db_, where, args);
}

Result<std::vector<NodeExecution>> Store::NodesOf(const ctx::Context& c, const std::string& id) const {
  // Nodes that started at the same time are ordered by node_id, so the listing is stable.
  return db::Find<NodeExecution>(c, db_, "execution_id = ?", {id}, {.order_by = "started_at ASC, node_id ASC"});
}

Result<Store::FinishOutcome> Store::FinishRun(const ctx::Context& c, std::vector<NodeExecution>& nodes,
                                              const Execution& done) const {
  FinishOutcome out;
  // Shared by the normal path and the fallback, so both apply the same condition and set
  // out.updated.
  auto update = [&](const db::Session& s) -> Status {
    // If Cancel came first, the row is no longer "running", nothing matches and "cancelled" stays.
    // That is no error: updated is false and the node records are still committed.
    VT_TRY(auto res, s.Exec(c,
                            "UPDATE workflow_executions SET status = ?, completed_at = ?, duration_ms = ?, "
                            "error_message = ?, result_json = ?, updated_at = ? WHERE id = ? AND status = ?",
                            {done.Status, done.CompletedAt, done.DurationMS, done.ErrorMessage, done.ResultJSON,
                             db::detail::NowForWrite(), done.ID, "running"}));
    out.updated = res.rows_affected > 0;
    return {};
  };
  auto both = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    if (auto st = InsertRecords(c, tx, std::span(nodes)); !st) {
      // Kept outside the transaction so that the code below can tell a failed node insert from a
      // failed update or commit. Returning the status also gives up the transaction.
      out.nodes_error = st.error();
      return st;
    }
    return update(tx);
  });
  if (both) return out;
  // Without nodes_error the failure concerns the run's own update or the commit, so there is
  // nothing to fall back to.
  if (!out.nodes_error) return Fail(both.error());
  // The node records could not be written: the run's end is still recorded.
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) { return update(tx); }));
  return out;
}

Result<Store::FinishOutcome> Store::RecordRun(const ctx::Context& c, std::vector<NodeExecution>& nodes,
                                              Execution& done) const {
  FinishOutcome out;
  auto both = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // The execution goes first. If it fails, nodes_error stays empty and the error is returned
    // below without a second try.
    VT_CHECK(InsertRecords(c, tx, std::span(&done, 1)));
    if (auto st = InsertRecords(c, tx, std::span(nodes)); !st) {
      out.nodes_error = st.error();
      return st;
    }
    return {};
  });
  if (!both) {
    if (!out.nodes_error) return Fail(both.error());
    // The node records could not be written: the run is still recorded.
    VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) { return InsertRecords(c, tx, std::span(&done, 1)); }));
  }
  // The row is new, so there is no earlier status to check and reaching this point means it was
  // stored.
  out.updated = true;
  return out;
}

Result<int64_t> Store::Cancel(const ctx::Context& c, const std::string& id, const Viewer& v) const {
  // The status test is part of the update, so a run that finishes just before it keeps its result
  // and the caller gets 0.
  std::string sql = "UPDATE workflow_executions SET status = ?, updated_at = ? WHERE id = ? AND status IN ?";
  db::Args args{"cancelled", db::detail::NowForWrite(), id, db::List{"pending", "running"}};
  if (!v.admin) {
    // Ownership is tested in the same statement, which leaves no gap between the check and the
    // change.
    sql += " AND user_id = ?";
    args.emplace_back(v.user_id);
  }
  VT_TRY(auto res, db_.Exec(c, sql, args));
  // Node records are touched only when this call cancelled the run. Otherwise a viewer could alter
  // the nodes of a run that is not theirs.
  if (res.rows_affected > 0) {
    (void)db_.Exec(c, "UPDATE workflow_node_executions SET status = ? WHERE execution_id = ? AND status IN ?",
                   {"skipped", id, db::List{"pending", "running"}});
  }
  return res.rows_affected;
}

Result<int64_t> Store::FailInterrupted(const ctx::Context& c, const std::string& message,
                                       std::optional<Time> before) const {
  const Time now = db::detail::NowForWrite();
  // The values follow the placeholders: status, message, completed_at, updated_at, then the list
  // for IN.
  db::Args args{"failed", message, now, now, db::List{"pending", "running"}};
  // Called once the first five values are in place, because its text ends the statement and any
  // value it adds must come last.
  const std::string older = instance::BeganBefore(before, "created_at", args);
  VT_TRY(auto res, db_.Exec(c,
                            std::string("UPDATE workflow_executions SET status = ?, error_message = ?, completed_at = ?, "
                                        "updated_at = ? WHERE status IN ?") +
                                older,
                            args));
  // A run failed here is no longer "running", so a later FinishRun for it changes no execution
  // row.
  return res.rows_affected;
}

Result<int64_t> Store::FailInterrupted(const ctx::Context& c, const std::string& message,
                                       const instance::Filter& gone) const {
  const Time now = db::detail::NowForWrite();
  db::Args args{"failed", message, now, now, db::List{"pending", "running"}};
  // The filter's text ends the statement, so its values go last. The text follows AND as it
  // stands: it must not be empty, and an OR in it needs its own parentheses.
  args.insert(args.end(), gone.args.begin(), gone.args.end());
  VT_TRY(auto res, db_.Exec(c,
                            "UPDATE workflow_executions SET status = ?, error_message = ?, completed_at = ?, "
                            "updated_at = ? WHERE status IN ? AND " + gone.sql,
                            args));
  return res.rows_affected;
}

}  // namespace vantri::ostrel::workflow
