// Notebooks, cells and runs.
#include <chrono>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/caldrin/notebook/notebook.h"
#include "products/caldrin/query/service.h"

namespace vantri::caldrin::notebook {

namespace {

using clock = std::chrono::steady_clock;

// Keeps the failing call's error as the cause beneath a message naming the operation.
Error internal(std::string detail, const Error& cause) { return ierr::NewInternalServerError(std::move(detail), {cause}); }
Error validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
Error notebookMissing(const std::string& id) { return ierr::New(ierr::ErrNotFound, "notebook 不存在: " + id); }
// Names both ids, because a cell that exists in another notebook is answered the same way as one
// that does not exist.
Error cellMissing(const std::string& cell, const std::string& nb) {
  return ierr::New(ierr::ErrNotFound, "cell " + cell + " 不存在（notebook " + nb + "）");
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
// RunAll stores created_by through this, and latestRunResults and ListRuns look it up through
// this, all with "system" as fallback. A different fallback in one of them would hide the runs
// stored for a blank user.
std::string ownerOr(std::string_view value, const std::string& fallback) {
  std::string v = trimmed(value);
  return v.empty() ? fallback : v;
}

// Surrounding blanks are dropped but case counts: " chart " becomes "chart", while "SQL" is
// refused. Callers must store the returned value, since runCell compares the type exactly.
Result<std::string> normalizeCellType(std::string_view t) {
  std::string type = trimmed(t);
  if (type != "sql" && type != "chart" && type != "markdown")
    return Fail(validation("单元格类型须为 markdown|sql|chart: " + type));
  return type;
}

// Checks the form only. Whether cell_id names an SQL cell of the notebook is found out when the
// chart runs, so a chart may be saved before its source is right.
Status validateChartConfig(const JSON& cfg) {
  if (cfg.Empty()) return Fail(validation("chart 单元格须携带 chart_config JSON（{cell_id, chart_type}）"));
  VT_CHECK(parseChartConfig(cfg));
  return {};
}

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1. The steady clock keeps the difference
// from going negative when the system time is set back.
int64_t elapsedMS(clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
}

// A failing cell is an ordinary value and not an Error, which lets RunAll go on to the next cell
// and store the failure with the other results.
CellResult failed(clock::time_point start, std::string message) {
  return CellResult{.Status = "error", .ElapsedMS = elapsedMS(start), .Error = std::move(message)};
}

// Serialises the changes of one notebook's cell positions: the no-op
// update takes the notebook row's lock (the database's write lock in
// SQLite) until the transaction ends.
Status lockNotebook(const ctx::Context& c, db::Tx& tx, const std::string& id) {
  // Must be the first statement of the transaction: a position read before the lock is held could
  // already be taken or moved by another change.
  VT_CHECK(tx.Exec(c, "UPDATE cn_notebooks SET id = id WHERE id = ?", {id}));
  return {};
}

}  // namespace

Result<domain::QueryResult> OntologySQLAdapter::Execute(const ctx::Context& c, const std::string& sql,
                                                        const std::string& user_id, int limit) {
  // The constructor accepts a null service, so a missing one shows up here, at the first statement
  // run.
  if (!svc_)
    return Fail(ierr::NewInternalServerError("Ontology SQL 执行器未注入（notebook 依赖 query.OntologySQLService）"));
  VT_TRY(auto out, svc_->Execute(c, sql, user_id, limit));
  return std::move(out.Result);
}

Service::Service(db::Database db, std::shared_ptr<SQLExecutor> exec, log::Logger logger)
    : db_(std::move(db)), exec_(std::move(exec)), logger_(std::move(logger)) {}

Service& Service::WithChangeCheck(ChangeCheck check) {
  // Replaces any earlier check; an empty function brings back the comparison with the context's
  // user id. Nothing guards this member, so set it before the service is shared between threads.
  change_ = std::move(check);
  return *this;
}

// Used by every changing method as a gate, and by ListRuns as a plain question whose error is
// dropped.
Status Service::authorizeChange(const ctx::Context& c, const std::string& owner) const {
  bool allowed = false;
  if (change_) {
    // A configured check decides alone: the owner gets no pass here, so the check itself has to
    // admit owners.
    allowed = change_(c, owner);
  } else {
    const std::string user = c.StringValue(ctx::kUserID);
    // The test for a blank user keeps a context without a user id from matching a blank owner.
    allowed = !user.empty() && user == owner;
  }
  if (!allowed) return Fail(ierr::New(ierr::ErrAuthorization, "需要 admin 权限"));
  return {};
}

// ---- notebooks

Result<Notebook> Service::CreateNotebook(const ctx::Context& c, const std::string& name,
                                         const std::string& description, const std::string& owner) {
  // Trimmed before the check, so a name of blanks alone is refused, and the trimmed form is what
  // gets stored.
  const std::string n = trimmed(name);
  if (n.empty()) return Fail(validation("notebook 名称 name 必填"));
  Notebook nb{.ID = util::NewUUID(), .RID = util::NewUUID(), .Name = n, .Description = trimmed(description),
              .Owner = ownerOr(owner, "system")};
  if (auto st = db::Insert(c, db_, nb); !st) return Fail(internal("创建工作簿失败", st.error()));
  return nb;
}

Result<Notebook> Service::GetNotebook(const ctx::Context& c, const std::string& id) {
  auto nb = db::First<Notebook>(c, db_, "id = ?", {id});
  if (!nb) return Fail(internal("查询工作簿失败", nb.error()));
  // Two layers: the outer result tells whether the query worked, the inner optional whether a row
  // matched. They must stay apart, since one answers an internal error and the other NOT_FOUND.
  if (!*nb) return Fail(notebookMissing(id));
  return std::move(**nb);
}

Result<std::vector<Notebook>> Service::ListNotebooks(const ctx::Context& c) {
  // The id settles the order of notebooks created at the same time, so that repeated listings
  // agree.
  auto list = db::Find<Notebook>(c, db_, "", {}, {.order_by = "created_at DESC, id"});
  if (!list) return Fail(internal("查询工作簿列表失败", list.error()));
  return std::move(*list);
}

Result<Notebook> Service::UpdateNotebook(const ctx::Context& c, const std::string& id,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& description) {
  // Loaded first because the permission depends on the stored owner. A missing notebook therefore
  // answers NOT_FOUND to everyone, before any permission is looked at.
  VT_TRY(Notebook nb, GetNotebook(c, id));
  VT_CHECK(authorizeChange(c, nb.Owner));
  if (name) {
    nb.Name = trimmed(*name);
    if (nb.Name.empty()) return Fail(validation("notebook 名称不能为空"));
  }
  if (description) nb.Description = trimmed(*description);
  // Only the columns the request sets, and never a row that a deletion
  // removed meanwhile: that answers "not found" below.
  std::vector<std::string> columns;
  if (name) columns.emplace_back("name");
  if (description) columns.emplace_back("description");
  // With neither field given nothing is written, and the call just answers the stored notebook.
  if (!columns.empty())
    if (auto n = db::UpdateFields(c, db_, nb, columns); !n) return Fail(internal("更新工作簿失败", n.error()));
  // Read again and not answered from nb, so that a column changed by a concurrent request appears
  // with its stored value.
  return GetNotebook(c, id);
}

Status Service::DeleteNotebook(const ctx::Context& c, const std::string& id) {
  VT_TRY(Notebook nb, GetNotebook(c, id));
  VT_CHECK(authorizeChange(c, nb.Owner));
  // Rows are matched by notebook id and their number is not checked, so of two deletions at once
  // the later one finds nothing left and still succeeds.
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(db::Delete<Cell>(c, tx, "notebook_id = ?", {id}));
    VT_CHECK(db::Delete<NotebookRun>(c, tx, "notebook_id = ?", {id}));
    VT_CHECK(db::Delete<Notebook>(c, tx, "id = ?", {id}));
    return {};
  });
  if (!st) return Fail(internal("删除工作簿失败", st.error()));
  return {};
}

// ---- cells

Result<Cell> Service::AddCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_type,
                              const std::string& content, const JSON& chart_config) {
  // Existence, then permission, then the input: a caller who may not change the notebook gets the
  // 403 even when the cell type is wrong too.
  VT_TRY(Notebook nb, GetNotebook(c, notebook_id));
  VT_CHECK(authorizeChange(c, nb.Owner));
  VT_TRY(std::string type, normalizeCellType(cell_type));
  // Only chart cells have their configuration checked; other types keep whatever JSON came with
  // them.
  if (type == "chart") {
    VT_CHECK(validateChartConfig(chart_config));
  }
  // Ord stays 0 until the transaction sets it. Content is stored exactly as given, unlike names,
  // which are trimmed.
  Cell cell{.ID = util::NewUUID(), .NotebookID = notebook_id, .CellType = type, .Content = content,
            .ChartConfig = chart_config};
  // The highest position is read and the cell inserted under the notebook's
  // lock, so that concurrent additions never share a position.
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(lockNotebook(c, tx, notebook_id));
    // MAX over no rows is NULL; COALESCE makes it 0, so the first cell gets position 1. With cells
    // at 1, 2 and 3 the new one gets 4.
    VT_TRY(auto rows, tx.Query(c, "SELECT COALESCE(MAX(ord), 0) FROM cn_cells WHERE notebook_id = ?", {notebook_id}));
    int64_t highest = 0;
    if (!rows.empty() && rows[0].size() > 0) {
      VT_TRY(highest, db::ToInt(rows[0][0]));
    }
    cell.Ord = highest + 1;
    // cell is captured by reference, so the position assigned here is also in the cell returned to
    // the caller.
    return db::Insert(c, tx, cell);
  });
  if (!st) return Fail(internal("添加单元格失败", st.error()));
  return cell;
}

Result<std::vector<Cell>> Service::ListCells(const ctx::Context& c, const std::string& notebook_id) {
  // An unknown notebook gives an empty list and no error; callers that need NOT_FOUND load the
  // notebook first, as RunAll does.
  auto list = db::Find<Cell>(c, db_, "notebook_id = ?", {notebook_id}, {.order_by = "ord, id"});
  if (!list) return Fail(internal("查询单元格列表失败", list.error()));
  return std::move(*list);
}

Result<Cell> Service::GetCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id) {
  // The notebook id belongs to the condition: it keeps a cell from being read, changed or run
  // through another notebook, and a chart from showing another notebook's cell.
  auto cell = db::First<Cell>(c, db_, "id = ? AND notebook_id = ?", {cell_id, notebook_id});
  if (!cell) return Fail(internal("查询单元格失败", cell.error()));
  if (!*cell) return Fail(cellMissing(cell_id, notebook_id));
  return std::move(**cell);
}

Result<Cell> Service::UpdateCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id,
                                 const std::optional<std::string>& cell_type,
                                 const std::optional<std::string>& content,
                                 const std::optional<JSON>& chart_config) {
  // The cell is looked up before the notebook, so an unknown notebook id is reported as a missing
  // cell.
  VT_TRY(Cell cell, GetCell(c, notebook_id, cell_id));
  VT_TRY(Notebook nb, GetNotebook(c, notebook_id));
  VT_CHECK(authorizeChange(c, nb.Owner));
  // Only the columns the request sets, so a concurrent change of the
  // others stays. The position is left to additions and deletions, which
  // move it under the notebook's lock; a cell deleted meanwhile stays
  // deleted.
  std::vector<std::string> columns;
  if (cell_type) {
    VT_TRY(cell.CellType, normalizeCellType(*cell_type));
    columns.emplace_back("cell_type");
  }
  if (content) {
    cell.Content = *content;
    columns.emplace_back("content");
  }
  // A given configuration is checked whatever the cell's type. Changing only the type to "chart"
  // does not look at the stored one; if that is unusable, runChartCell reports it when the cell
  // runs.
  if (chart_config) {
    VT_CHECK(validateChartConfig(*chart_config));
    cell.ChartConfig = *chart_config;
    columns.emplace_back("chart_config");
  }
  if (!columns.empty()) {
    auto n = db::UpdateFields(c, db_, cell, columns, "notebook_id = ?", {notebook_id});
    if (!n) return Fail(internal("更新单元格失败", n.error()));
    // No row matched, so the cell was deleted after it was read above.
    if (*n == 0) return Fail(cellMissing(cell_id, notebook_id));
  }
  // Fetches the current position too: a cell read at 3 whose predecessor was deleted meanwhile is
  // answered with 2.
  return GetCell(c, notebook_id, cell_id);
}

Status Service::DeleteCell(const ctx::Context& c, const std::string& notebook_id, const std::string& cell_id) {
  VT_TRY(Cell cell, GetCell(c, notebook_id, cell_id));
  VT_TRY(Notebook nb, GetNotebook(c, notebook_id));
  VT_CHECK(authorizeChange(c, nb.Owner));
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(lockNotebook(c, tx, notebook_id));
    // The position read under the lock: an earlier deletion may have moved it.
    VT_TRY(auto current, db::First<Cell>(c, tx, "id = ? AND notebook_id = ?", {cell_id, notebook_id}));
    // Another deletion got here first and has closed the gap already. Stopping now counts as
    // success and keeps the later cells from moving twice.
    if (!current) return {};
    VT_CHECK(db::Delete<Cell>(c, tx, "id = ?", {cell_id}));
    // Closes the gap: with a, b, c, d at 1 to 4, deleting b moves c to 2 and d to 3. The statement
    // writes the table directly, so it has to set updated_at itself.
    VT_CHECK(tx.Exec(c, "UPDATE cn_cells SET ord = ord - 1, updated_at = ? WHERE notebook_id = ? AND ord > ?",
                     {db::detail::NowForWrite(), notebook_id, current->Ord}));
    return {};
  });
  if (!st) return Fail(internal("删除单元格失败", st.error()));
  return {};
}

// ---- runs

CellResult Service::runSQLCell(const ctx::Context& c, const Cell& cell, const std::string& user,
                               clock::time_point start) {
  // Comes before the executor check, so a blank SQL cell succeeds with no rows even when no
  // executor is set.
  if (text::TrimSpace(cell.Content).empty()) return CellResult{.Status = "success", .ElapsedMS = elapsedMS(start)};
  if (!exec_) return failed(start, "SQL 执行器未注入（notebook 未接线 Ontology SQL 服务）");
  // The user id passed on decides whose security applies to the rows; 0 leaves the row limit to
  // the executor.
  auto res = exec_->Execute(c, cell.Content, user, 0);
  if (!res) return failed(start, "SQL 执行失败: " + ErrorText(res.error()));
  CellResult out{.Status = "success", .Columns = std::move(res->Columns)};
  // Rows may be absent from the result; the cell then keeps its empty list and counts 0.
  if (res->Rows) out.Rows = std::move(*res->Rows);
  out.RowCount = static_cast<int64_t>(out.Rows.size());
  out.ElapsedMS = elapsedMS(start);
  return out;
}

CellResult Service::runChartCell(const ctx::Context& c, const Cell& cell, const std::string& user,
                                 clock::time_point start, const resultTable& earlier) {
  // Parsed again although AddCell and UpdateCell check it, because a change of type alone can turn
  // a cell with any stored JSON into a chart.
  auto cfg = parseChartConfig(cell.ChartConfig);
  if (!cfg) {
    // Takes the bare detail where the error carries one, so the message does not repeat the error
    // code; other errors are written out whole.
    auto q = ierr::AsQuendel(cfg.error());
    return failed(start, "chart 配置非法: " + (q ? q->Detail : ErrorText(cfg.error())));
  }
  // Copies the rows, so the source's result stays intact for other charts. The time is the chart's
  // own, counted from its start and not taken from the source.
  const auto shown = [&](const CellResult& source) {
    CellResult out{.Status = "success", .Columns = source.Columns, .Rows = source.Rows,
                   .ChartType = cfg->ChartType, .SourceCell = cfg->CellID};
    out.RowCount = static_cast<int64_t>(out.Rows.size());
    out.ElapsedMS = elapsedMS(start);
    return out;
  };
  // A stored success is shown without looking at the source's type, so in a full run a chart on an
  // earlier markdown cell succeeds with no rows. An absent or failed result falls through to a
  // fresh run.
  if (auto it = earlier.find(cfg->CellID); it != earlier.end() && it->second.Status == "success")
    return shown(it->second);
  auto source = GetCell(c, cell.NotebookID, cfg->CellID);
  if (!source) return failed(start, "引用的 sql 单元格不存在: " + cfg->CellID);
  // Also rules out loops: a chart can never make another chart run, nor itself.
  if (source->CellType != "sql")
    return failed(start, "chart 单元格仅可引用 sql 单元格，当前引用类型 " + text::Quote(source->CellType));
  // Runs with the chart's start time, so the chart's elapsed time includes the query. The fresh
  // result is not added to the table, so an SQL cell placed after its chart is executed a second
  // time in a full run.
  CellResult fresh = runSQLCell(c, *source, user, start);
  if (fresh.Status != "success") {
    CellResult out = failed(start, "被引用 sql 单元格运行失败: " + fresh.Error);
    // Names the source, so a reader can tell a failed query from a fault in the chart cell itself.
    out.SourceCell = cfg->CellID;
    return out;
  }
  return shown(fresh);
}

CellResult Service::runCell(const ctx::Context& c, const Cell& cell, const std::string& user,
                            const resultTable& earlier) {
  const auto start = clock::now();
  if (cell.CellType == "sql") return runSQLCell(c, cell, user, start);
  if (cell.CellType == "chart") return runChartCell(c, cell, user, start, earlier);
  if (cell.CellType == "markdown") return CellResult{.Status = "success", .ElapsedMS = elapsedMS(start)};
  // Reached by a stored type that normalizeCellType would not let through; it fails this cell and
  // not the whole run.
  return failed(start, "不支持的单元格类型: " + cell.CellType);
}

Service::resultTable Service::latestRunResults(const ctx::Context& c, const std::string& notebook_id,
                                               const std::string& user) {
  // Only the newest run counts. If the source failed in it, runChartCell queries afresh and does
  // not fall back to an older success.
  auto run = db::First<NotebookRun>(c, db_, "notebook_id = ? AND created_by = ?",
                                    {notebook_id, ownerOr(user, "system")}, {.order_by = "created_at DESC, id"});
  // Not being able to read a run is no failure here: the empty table just makes the chart run its
  // SQL cell.
  if (!run || !*run) return {};
  return (*run)->Results();
}

Result<CellResult> Service::RunCell(const ctx::Context& c, const std::string& notebook_id,
                                    const std::string& cell_id, const std::string& user_id) {
  // No permission check: running is open to users who may not change the notebook.
  VT_TRY(Cell cell, GetCell(c, notebook_id, cell_id));
  // Only the caller's own stored rows: another user's were read under
  // that user's security.
  const resultTable latest =
      cell.CellType == "chart" ? latestRunResults(c, notebook_id, user_id) : resultTable{};
  return runCell(c, cell, user_id, latest);
}

Result<NotebookRun> Service::RunAll(const ctx::Context& c, const std::string& notebook_id,
                                    const std::string& user_id) {
  VT_TRY(Notebook nb, GetNotebook(c, notebook_id));
  VT_TRY(auto cells, ListCells(c, nb.ID));
  resultTable results;
  // The right side is evaluated before the entry is created, so a cell sees the results of the
  // cells before it and not its own. A failed cell does not stop the loop.
  for (const auto& cell : cells) results[cell.ID] = runCell(c, cell, user_id, results);
  // Starts as an object, so a notebook without cells stores {} and not null.
  Json table = Json::object();
  for (const auto& [id, r] : results) table[id] = ToJson(r);
  NotebookRun run{.ID = util::NewUUID(), .NotebookID = nb.ID, .CellResults = JSON::Of(table),
                  .CreatedBy = ownerOr(user_id, "system")};
  // The run is written once, after the last cell. If that fails the caller gets the error and not
  // the results.
  if (auto st = db::Insert(c, db_, run); !st) return Fail(internal("写入笔记本运行记录失败", st.error()));
  logger_.Info(c, "笔记本全量运行完成",
               {{"notebook_id", nb.ID}, {"run_id", run.ID}, {"cells", static_cast<int64_t>(cells.size())}});
  return run;
}

Result<std::vector<NotebookRun>> Service::ListRuns(const ctx::Context& c, const std::string& notebook_id,
                                                   int64_t limit, const std::string& viewer) {
  VT_TRY(Notebook nb, GetNotebook(c, notebook_id));
  // 0 and -1 become 20, and 500 becomes 200.
  if (limit <= 0) limit = kDefaultRuns;
  if (limit > kMaxRuns) limit = kMaxRuns;
  std::string where = "notebook_id = ?";
  db::Args args{notebook_id};
  // The check serves as a question here: a refusal narrows the listing to the viewer's runs and
  // does not fail the call. The condition and its argument must be added together, in placeholder
  // order.
  if (!authorizeChange(c, nb.Owner)) {
    where += " AND created_by = ?";
    args.emplace_back(ownerOr(viewer, "system"));
  }
  auto runs = db::Find<NotebookRun>(c, db_, where, args, {.order_by = "created_at DESC, id", .limit = limit});
  if (!runs) return Fail(internal("查询运行记录失败", runs.error()));
  return std::move(*runs);
}

}  // namespace vantri::caldrin::notebook
