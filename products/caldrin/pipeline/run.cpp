// Pipeline runs: the steps on the source connector, the quality gate, the
// write into the target's base table, lineage and the run record.
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/lineage/sql_lineage.h"
#include "products/caldrin/pipeline/service.h"

namespace vantri::caldrin::pipeline {

namespace {

// What ends a run: its counts and failure text (empty: success).
struct ending {
  // On a failure, the count reached before the step that failed.
  int64_t rows_in = 0;
  int64_t rows_out = 0;
  std::string error;
};

// Ends a run early. The text must not be empty, because finish in executeRun reads an empty error
// as success.
ending failed(int64_t in, int64_t out, std::string error) { return {in, out, std::move(error)}; }

// {"id", "name"} becomes "id, name". An empty list would give an empty column list in the INSERT,
// which resultTableColumns rules out by refusing a table without columns.
std::string joinColumns(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "" : ", ") + c;
  return out;
}

}  // namespace

// Reads the column names from a SELECT whose condition is false, so the database reports the
// columns and returns no rows. The names are spliced unquoted into the INSERT of
// syncToTargetObject, so each must pass isPipelineIdent. The first bad name refuses the whole
// write rather than dropping that column.
Result<std::vector<std::string>> PipelineService::resultTableColumns(const ctx::Context& c, connector::Connector& conn,
                                                                    const std::string& table) {
  auto probe = conn.ExecuteSQL(c, "SELECT * FROM " + table + " WHERE 1=0");
  if (!probe) return Fail(Wrap("probe result table " + text::Quote(table) + " columns: ", probe.error()));
  if (probe->Columns.empty()) return Fail(NewError("result table " + text::Quote(table) + " has no columns"));
  std::vector<std::string> out;
  for (const auto& col : probe->Columns) {
    std::string name = normalizeTable(col);
    if (!isPipelineIdent(name))
      return Fail(NewError("result table " + text::Quote(table) + " column " + text::Quote(col) +
                           " is not a valid identifier (refusing to splice into INSERT column list)"));
    out.push_back(std::move(name));
  }
  return out;
}

// Copies the result table into the object's base table in the pipeline's write mode and returns
// the rows inserted. Zero also means there was nothing to copy. executeRun uses only the error and
// counts the base table afterwards.
Result<int64_t> PipelineService::syncToTargetObject(const ctx::Context& c, connector::Connector& conn,
                                                    const PipelineDefinition& p,
                                                    const ontology::OntologyObjectType& type,
                                                    const std::string& result_table) {
  const std::string base = normalizeTable(type.BaseTable);
  const std::string result = normalizeTable(result_table);
  // When a step has already written the base table itself, a copy would double its rows, and a
  // snapshot would delete them before reading them.
  if (base.empty() || result.empty() || base == result) return int64_t{0};
  // Both tables are reached through the one connection of the pipeline's source connector, so they
  // must live in the same data source. An object type with data source 0 is not bound and passes.
  if (type.DataSourceID != 0 && type.DataSourceID != p.SourceConnectorID)
    return Fail(NewError("target object " + text::Quote(type.Name) + " bound to data source " +
                         std::to_string(type.DataSourceID) + ", but pipeline source connector is " +
                         std::to_string(p.SourceConnectorID) + " (cross-source sync is not allowed)"));
  // The same list names the columns on both sides, so values are matched by name and not by
  // position. A base column that the result lacks gets its default; a result column that the base
  // lacks makes the INSERT fail.
  VT_TRY(auto columns, resultTableColumns(c, conn, result));
  const std::string cols = joinColumns(columns);
  const std::string append = "INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + result;
  const std::string& mode = p.WriteMode;
  if (mode == "append") return conn.ExecWrite(c, append, {});
  if (mode == "append_only_new") {
    // Without a key column, new rows cannot be told from stored ones, so the mode falls back to a
    // plain append. With key id, a base holding 1 and a result holding 1, 2 and 3, only 2 and 3
    // are added. A result row whose own key is NULL equals no stored row and is therefore
    // inserted.
    const std::string pk = normalizeTable(type.PkColumn);
    if (pk.empty()) return conn.ExecWrite(c, append, {});
    // NOT EXISTS: one stored row without a key must not hide every new one
    // (NOT IN over a NULL is never true).
    return conn.ExecWrite(c,
                          "INSERT INTO " + base + " (" + cols + ") SELECT " + cols + " FROM " + result +
                              " AS vt_new WHERE NOT EXISTS (SELECT 1 FROM " + base + " AS vt_base WHERE vt_base." +
                              pk + " = vt_new." + pk + ")",
                          {});
  }
  // Both snapshot modes take the same path: empty the base table and refill it in one transaction,
  // so a failed INSERT brings the old rows back.
  if (mode == "snapshot_replace" || mode == "snapshot_replace_and_remove") {
    auto handle = conn.Connect(c);
    if (!handle) return Fail(Wrap("snapshot replace connect: ", handle.error()));
    // Kept outside the lambda, which can hand back only a Status.
    int64_t inserted = 0;
    const bool postgres = conn.Dialect() == "postgresql";
    VT_CHECK(handle->Transaction(c, [&](db::Tx& tx) -> Status {
      // A DELETE under PostgreSQL's read committed leaves the rows that an
      // overlapping snapshot commits meanwhile: one writer at a time.
      if (postgres) VT_CHECK(tx.Exec(c, "LOCK TABLE " + base + " IN SHARE ROW EXCLUSIVE MODE"));
      // Must come before the INSERT, or the new rows would be deleted too. An empty result table
      // leaves the base table empty.
      VT_CHECK(tx.Exec(c, "DELETE FROM " + base));
      VT_TRY(auto res, tx.Exec(c, append));
      inserted = res.rows_affected;
      return {};
    }));
    return inserted;
  }
  if (mode == "changelog")
    return Fail(NewError("write_mode " + text::Quote(mode) + " (changelog) not implemented yet (P2)"));
  // An empty mode ends here as well. By this point the steps have run, and what they wrote is not
  // undone.
  return Fail(NewError("unsupported write_mode " + text::Quote(mode) + " for target object sync"));
}

// Reports nothing to its caller except through run: each way out passes through finish, and
// RunPipelineOutcome then saves the record. No transaction is opened around the steps, so a later
// failure does not roll earlier ones back here. The order matters: steps build the result table,
// rules judge it, and only then is the base table touched.
void PipelineService::executeRun(const ctx::Context& c, const PipelineDefinition& p,
                                 const std::vector<SQLStep>& steps, PipelineRun& run) {
  // Fills only the ending's four fields; FinishedAt is left to RunPipelineOutcome.
  auto finish = [&](ending e) {
    run.Status = e.error.empty() ? "success" : "failed";
    run.RowsIn = e.rows_in;
    run.RowsOut = e.rows_out;
    run.Error = std::move(e.error);
  };
  if (!conn_for_) return finish(failed(0, 0, "pipeline service missing connector provider"));
  auto made = conn_for_(c, p.SourceConnectorID);
  if (!made) return finish(failed(0, 0, "connect source connector: " + ErrorText(made.error())));
  connector::ConnectorPtr conn = *made;
  // Declared before Connect, so the connector is closed on each return below, a failed connect
  // included. It refers to conn and must stay declared after it, so that it is destroyed first.
  struct closer {
    connector::ConnectorPtr& conn;
    ~closer() { (void)conn->Close(); }
  } close_at_end{conn};
  // The handle is not used; connecting here makes an unreachable source fail with its own message
  // instead of as a failure of step 1.
  if (auto h = conn->Connect(c); !h) return finish(failed(0, 0, "connect source connector: " + ErrorText(h.error())));

  // Grows with select, insert and create_table_as steps; an update step adds nothing. A drop step
  // followed by a build of 3 rows gives 3.
  int64_t rows_in = 0;
  // The table written last wins. It stays empty when there are only select steps, and then there
  // is nothing to copy into a target.
  std::string result_table;
  for (size_t i = 0; i < steps.size(); ++i) {
    const SQLStep& s = steps[i];
    const std::string n = std::to_string(i + 1);
    auto step_failed = [&](const Error& e) {
      return failed(rows_in, 0, "step " + n + " " + text::Quote(s.Name) + " failed: " + ErrorText(e));
    };
    if (s.TransformType == "select") {
      // Only counted: read in a read-only transaction (a data-changing WITH
      // fails in the database), keeping no rows in memory.
      connector::ReadStats stats;
      auto res = connector::ExecuteReadOnlySQL(*conn, c, s.SQL, {.keep_rows = 1}, &stats);
      if (!res) return finish(step_failed(res.error()));
      // The total comes from the stats, because the result itself keeps at most one row.
      rows_in += stats.total_rows;
    } else if (s.TransformType == "insert" || s.TransformType == "update") {
      auto res = conn->ExecWrite(c, s.SQL, {});
      if (!res) return finish(step_failed(res.error()));
      if (s.TransformType == "insert") rows_in += *res;
      // A statement whose table cannot be parsed is no failure: the table of an earlier step stays
      // the result.
      if (auto t = parseWriteTable(s.TransformType, s.SQL)) result_table = *t;
    } else if (s.TransformType == "create_table_as") {
      // Parsed before the statement runs, so one with an unreadable target never reaches the
      // database.
      auto t = parseCreateTableAs(s.SQL);
      if (!t) return finish(failed(rows_in, 0, "step " + n + " " + text::Quote(s.Name) + ": " + ErrorText(t.error())));
      result_table = *t;
      if (auto res = conn->ExecWrite(c, s.SQL, {}); !res) return finish(step_failed(res.error()));
      // The rows are counted in the new table; the number returned by ExecWrite is not used for
      // this type.
      auto counted = countRows(c, *conn, result_table);
      if (!counted)
        return finish(failed(rows_in, 0, "count rows of " + text::Quote(result_table) + ": " +
                                             ErrorText(counted.error())));
      rows_in += *counted;
    } else {
      return finish(failed(rows_in, 0, "step " + n + " unsupported transform_type " + text::Quote(s.TransformType)));
    }
  }

  std::optional<ontology::OntologyObjectType> target;
  // Zero means no target. A target that has been removed fails the run here, before rules can
  // register issues and before the base table is written.
  if (p.TargetObjectTypeID != 0) {
    if (!objects_) return finish(failed(rows_in, 0, "pipeline service missing object type reader"));
    auto type = objects_->GetObjectTypeByID(c, p.TargetObjectTypeID);
    if (!type) return finish(failed(rows_in, 0, "load target object type: " + ErrorText(type.error())));
    if (!*type)
      return finish(failed(rows_in, 0, "target object type " + std::to_string(p.TargetObjectTypeID) + " not found"));
    target = std::move(*type);
  }
  // Without a result table, or when counting it fails, the rows read stand in. A failed count here
  // does not fail the run.
  int64_t rows_out = rows_in;
  if (!result_table.empty())
    if (auto counted = countRows(c, *conn, result_table)) rows_out = *counted;

  // The gate runs over the result table before the sync, since a bad snapshot could not be taken
  // back once committed.
  if (quality_) {
    auto rules = quality_->ListRulesByScope(c, "pipeline", p.ID);
    if (!rules) return finish(failed(rows_in, rows_out, "list quality rules: " + ErrorText(rules.error())));
    int violations = 0;
    for (const auto& rule : *rules) {
      if (!rule.Enabled) continue;
      auto check = quality_->CheckQuality(c, rule, *conn, result_table);
      if (!check) {
        // A rule that cannot be evaluated proves nothing: under "error"
        // it holds the write back like a failure would.
        if (rule.Severity == "error") {
          ++violations;
          logger_.Error(c, "管道质量规则无法评估，按违规处理",
                        {{"pipeline_id", p.ID}, {"rule_id", rule.ID}, {"error", ErrorText(check.error())}});
        }
        // There is no check result to register, so no issue is created.
        continue;
      }
      if (check->Failed <= 0) continue;
      // Violations of each severity are registered, but only "error" ones count against the run. A
      // failed registration is logged, and the violation still counts below.
      if (auto st = quality_->CreateIssue(c, rule, result_table, *check); !st)
        logger_.Warn(c, "质量问题登记失败（忽略）", {{"rule_id", rule.ID}, {"error", ErrorText(st.error())}});
      if (rule.Severity == "error") ++violations;
    }
    // Decided after the loop, so one run registers the issues of all its enabled rules instead of
    // stopping at the first.
    if (violations > 0)
      return finish(failed(rows_in, rows_out,
                           std::to_string(violations) +
                               " quality rule(s) with severity=error violated (target object sync skipped, issues "
                               "isolated)"));
  }

  // rows_out becomes the size of the whole base table after the write, not the number of rows
  // added: one stored row plus 3 appended gives 4.
  if (target) {
    auto written = syncToTargetObject(c, *conn, p, *target, result_table);
    if (!written)
      return finish(failed(rows_in, rows_out,
                           "sync target object " + text::Quote(target->Name) + ": " + ErrorText(written.error())));
    if (auto counted = countRows(c, *conn, normalizeTable(target->BaseTable)); counted && !target->BaseTable.empty())
      rows_out = *counted;
  }
  finish({rows_in, rows_out, ""});
}

// Has three kinds of result: an error without a run (refused, nothing recorded), a run with an
// error (executed, but its final state was not saved), and a run without an error (saved). In the
// last case the run's own Status may still be "failed".
PipelineService::RunOutcome PipelineService::RunPipelineOutcome(const ctx::Context& c, uint64_t id,
                                                                const std::string& triggered_by) {
  auto refused = [](Error e) { return RunOutcome{std::nullopt, std::move(e)}; };
  auto loaded = repo_->GetByID(c, id);
  if (!loaded) return refused(loaded.error());
  if (!*loaded) return refused(ierr::NewNotFoundError("pipeline " + std::to_string(id) + " not found"));
  const PipelineDefinition& p = **loaded;
  if (!p.Enabled) return refused(ierr::NewInvalidRequestError("pipeline " + text::Quote(p.Name) + " is disabled"));
  auto steps = ParseSQLSteps(p.SQLSteps);
  if (!steps)
    return refused(ierr::New(ierr::ErrValidation,
                             "pipeline " + text::Quote(p.Name) + " sql_steps: " + ErrorText(steps.error())));
  if (auto authz = authorizer())
    if (auto st = authz->AuthorizeDataSourceAccess(c, p.SourceConnectorID); !st) return refused(st.error());
  // Stored SQL is checked again on each run, and all steps are checked before the first executes,
  // so a refused step 3 does not leave steps 1 and 2 done.
  for (size_t i = 0; i < steps->size(); ++i) {
    const SQLStep& s = (*steps)[i];
    if (auto st = validateStepSQL(s.TransformType, s.SQL); !st)
      return refused(ierr::New(ierr::ErrValidation, "pipeline " + text::Quote(p.Name) + " sql step " +
                                                        std::to_string(i + 1) + " " + text::Quote(s.Name) + ": " +
                                                        ErrorText(st.error())));
  }

  // Stored as "running" before any step executes, so a run cut off by a dying process leaves a row
  // that the FailRunning callers below can close. The trigger text is cut at 64 code points, not
  // bytes, so a multibyte character is not split.
  PipelineRun run{.PipelineID = p.ID, .Status = "running", .StartedAt = text::Now(),
                  .TriggeredBy = triggered_by.empty() ? "manual" : std::string(text::FirstCodePoints(triggered_by, 64)),
                  .Owner = owner_};
  if (auto st = repo_->CreateRun(c, run); !st) return refused(st.error());

  executeRun(c, p, *steps, run);
  run.FinishedAt = text::Now();
  // The record is the run's only outcome: one more attempt before giving up,
  // on a context that a cancelled caller does not cut short.
  const ctx::Context save_ctx = c.WithoutCancel();
  auto saved = repo_->UpdateRun(save_ctx, run);
  if (!saved) saved = repo_->UpdateRun(save_ctx, run);
  if (!saved) {
    logger_.Error(c, "管道运行记录保存失败",
                  {{"pipeline_id", p.ID}, {"run_id", run.ID}, {"status", run.Status}, {"error", ErrorText(saved.error())}});
    return {run, saved.error()};
  }
  // Lineage is recorded only for a successful run that was saved. A failure here is logged and
  // does not change the outcome.
  if (run.Status == "success")
    if (auto st = RecordLineage(c, run); !st)
      logger_.Warn(c, "管道血缘打点失败（不阻断）",
                   {{"pipeline_id", p.ID}, {"run_id", run.ID}, {"error", ErrorText(st.error())}});
  return {run, nullptr};
}

// A run that executed and failed is a value here, so callers must look at its Status. When the
// final save failed, only the error comes back. Dereferencing out.run holds because a null error
// comes only with a run.
Result<PipelineRun> PipelineService::RunPipeline(const ctx::Context& c, uint64_t id, const std::string& triggered_by) {
  auto out = RunPipelineOutcome(c, id, triggered_by);
  if (out.error) return Fail(out.error);
  return *out.run;
}

// Loads the definition again through the run's PipelineID. A pipeline deleted in the meantime
// gives success and no edges.
Status PipelineService::RecordLineage(const ctx::Context& c, const PipelineRun& run) {
  if (!lineage_) return {};
  VT_TRY(auto p, repo_->GetByID(c, run.PipelineID));
  if (!p) return {};
  VT_TRY(auto steps, ParseSQLSteps(p->SQLSteps));
  for (const auto& s : steps) {
    auto extracted = lineage::ExtractLineageFromSQL(s.SQL);
    if (extracted) {
      std::optional<lineage::FieldMap> field_map;
      // Column mappings are attached only with a single source table, where it is certain which
      // table they belong to. "SELECT id AS cid" would map id to cid; a source column mapped twice
      // keeps its last target.
      if (extracted->FromTables.size() == 1) {
        lineage::FieldMap m;
        for (const auto& cm : extracted->ColumnMappings) m[cm.Source] = cm.Target;
        if (!m.empty()) field_map = std::move(m);
      }
      for (const auto& table : extracted->FromTables)
        VT_CHECK(lineage_->RecordSourceToPipeline(c, table, p->Name, field_map));
    } else {
      // When the SQL cannot be analysed, the table names alone are still recorded, without
      // mappings.
      for (const auto& table : extractFromTables(s.SQL))
        VT_CHECK(lineage_->RecordSourceToPipeline(c, table, p->Name, std::nullopt));
    }
  }
  if (p->TargetObjectTypeID != 0 && objects_) {
    // A type that cannot be read or is gone just leaves out this edge, while a failure to record
    // the edge is returned.
    auto type = objects_->GetObjectTypeByID(c, p->TargetObjectTypeID);
    if (type && *type) VT_CHECK(lineage_->RecordPipelineToObject(c, p->Name, (*type)->Name, std::nullopt));
  }
  return {};
}

Result<std::vector<PipelineRun>> PipelineService::ListRuns(const ctx::Context& c, uint64_t pipeline_id, int64_t limit,
                                                           int64_t offset) {
  // Makes an unknown pipeline a not-found error instead of an empty list.
  VT_CHECK(load(c, pipeline_id));
  return repo_->ListRuns(c, pipeline_id, limit, offset);
}

Result<PipelineRun> PipelineService::GetRun(const ctx::Context& c, uint64_t run_id) {
  VT_TRY(auto run, repo_->GetRun(c, run_id));
  if (!run) return Fail(ierr::NewNotFoundError("pipeline run " + std::to_string(run_id) + " not found"));
  return *run;
}

Result<int64_t> PipelineService::FailInterruptedRuns(const ctx::Context& c, std::optional<Time> before) {
  return repo_->FailRunning(c, kInterruptedRun, before);
}

// Call it before runs start: each record copies owner_ when it is created.
void PipelineService::SetOwner(std::string owner_id) { owner_ = std::move(owner_id); }

Result<int64_t> PipelineService::FailRunsOfGoneProcesses(const ctx::Context& c, const instance::Registry& registry) {
  // The two strings name the columns of the run records that the registry's condition is built on,
  // so they must follow the schema.
  VT_TRY(auto gone, registry.GoneOwners(c, "owner", "started_at"));
  return repo_->FailRunning(c, kInterruptedRun, gone);
}

// The runner holds only a weak pointer, so a queued task does not keep the service alive; once
// locked, the service stays alive until the run ends. The payload is an object such as
// {"pipeline_id": 12, "triggered_by": "u-7"}.
task::Runner PipelineService::TaskRunner(std::optional<ctx::Context> values) {
  return [self = weak_from_this(), values = std::move(values)](
             const ctx::Context& c, const task::Task& t, const task::ReportFunc& report) -> Result<std::optional<Json>> {
    auto svc = self.lock();
    if (!svc) return Fail(ierr::New(ierr::ErrServiceUnavailable, "pipeline service stopped"));
    const std::string prefix = std::string(kPipelineRunTask) + " payload ";
    // Zero stands for "not given": an empty payload, a missing or null field and an explicit 0 all
    // meet the same refusal below.
    uint64_t id = 0;
    std::string triggered_by;
    if (!t.Payload.empty()) {
      auto payload = json::Parse(t.Payload);
      if (!payload) return Fail(ierr::NewInvalidRequestError(prefix + "非法: " + ErrorText(payload.error())));
      if (!payload->is_object() && !payload->is_null())
        return Fail(ierr::NewInvalidRequestError(prefix + "非法: json: cannot unmarshal " +
                                                 std::string(payload->type_name()) + " into an object"));
      if (payload->is_object()) {
        if (auto it = payload->find("pipeline_id"); it != payload->end() && !it->is_null()) {
          // Negative numbers, fractions and strings such as "1" are refused here, before get could
          // convert or throw.
          if (!it->is_number_unsigned())
            return Fail(ierr::NewInvalidRequestError(prefix + "非法: json: cannot unmarshal " +
                                                     std::string(it->type_name()) + " into pipeline_id"));
          id = it->get<uint64_t>();
        }
        if (auto it = payload->find("triggered_by"); it != payload->end() && !it->is_null()) {
          if (!it->is_string())
            return Fail(ierr::NewInvalidRequestError(prefix + "非法: json: cannot unmarshal " +
                                                     std::string(it->type_name()) + " into triggered_by"));
          triggered_by = it->get<std::string>();
        }
      }
    }
    if (id == 0) return Fail(ierr::NewInvalidRequestError(prefix + "缺少 pipeline_id"));
    ctx::Context run_ctx = c;
    std::optional<std::stop_callback<std::function<void()>>> relay;
    // With values given, the run works on that context instead of the task's, so the task's
    // cancellation has to be passed on by hand. If the task was already cancelled, the callback
    // fires while it is being constructed. Leaving the lambda unregisters it.
    if (values) {
      run_ctx = values->WithCancel();
      relay.emplace(c.StopToken(), std::function<void()>([run_ctx] { run_ctx.Cancel(); }));
    }
    report(0.1, "管道执行开始");
    // A run that ended as "failed" still completes the task, with that status in the JSON; only a
    // refusal or a failed save makes the task fail.
    VT_TRY(auto run, svc->RunPipeline(run_ctx, id, triggered_by));
    report(1, "管道执行完成");
    return std::optional<Json>(ToJson(run));
  };
}

}  // namespace vantri::caldrin::pipeline
