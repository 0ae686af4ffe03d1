/*
 * Runs schema inference for a data source and serves the stored suggestions to users. A run reads
 * the catalogue, samples values, builds rule candidates, asks for relationships and column types,
 * then saves both kinds of row in one transaction; it executes inline or as a background task,
 * depending on whether a task manager was given. The listing and status-change methods work on the
 * rows a run saved, through two templates shared by both row types. Steps of a run are tied
 * together by its run ID, which audit events carry as their reference.
 */
#include "products/ostrel/schemaai/service.h"

#include <chrono>

#include "platform/audit/errors.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/model/catalog.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::schemaai {

namespace {

// Keeps the cause inside the internal error, so callers pass the database error along with a
// readable message.
Error internal(std::string detail, Error cause) { return audit::InternalError(std::move(detail), std::move(cause)); }

// The default metadata source: one query for the tables, then one more per table for its columns,
// both in id order so that repeated reads list them alike.
class catalogReader final : public MetaReader {
 public:
  explicit catalogReader(db::Database db) : db_(std::move(db)) {}

  Result<std::vector<TableMeta>> ListTables(const ctx::Context& c, const std::string& datasource_id) override {
    auto id = text::ParseUint(text::TrimSpace(datasource_id));
    // Catalogue ids are numeric while the service passes strings: " 12 " is read as 12, whereas
    // "abc" and "0" are refused before a query runs.
    if (!id || *id == 0) return Fail(ierr::NewInvalidRequestError("数据源 ID 须为正整数: " + datasource_id));
    auto tables = db::Find<model::TableSchema>(c, db_, "data_source_id = ?", {*id}, {.order_by = "id ASC"});
    if (!tables) return Fail(internal("读取 table_schemas 失败", tables.error()));
    std::vector<TableMeta> out;
    for (const auto& t : *tables) {
      auto cols = db::Find<model::ColumnSchema>(c, db_, "table_schema_id = ?", {t.ID}, {.order_by = "id ASC"});
      if (!cols) return Fail(internal("读取 column_schemas 失败", cols.error()));
      // A table without a stored description gets an empty string, so later steps need not handle
      // an absent value.
      TableMeta m{.Name = t.TableName, .Description = t.Description.value_or(""), .Columns = {}};
      for (const auto& col : *cols)
        m.Columns.push_back({.Name = col.ColumnName,
                             .DataType = col.DataType,
                             .IsPrimaryKey = col.IsPrimaryKey,
                             .IsNullable = col.IsNullable});
      out.push_back(std::move(m));
    }
    return out;
  }

 private:
  db::Database db_;
};

}  // namespace

std::shared_ptr<MetaReader> catalogMetaReader(db::Database db) { return std::make_shared<catalogReader>(std::move(db)); }

// The audit recorder is not among the arguments: it stays null until SetAudit is called, and runs
// before that leave no audit events.
Service::Service(db::Database db, std::shared_ptr<MetaReader> meta, std::shared_ptr<llm::LLMService> llm,
                 ConnectorProvider conn_for, std::shared_ptr<task::Manager> tasks, log::Logger logger)
    : db_(std::move(db)),
      meta_(std::move(meta)),
      llm_(std::move(llm)),
      connFor_(std::move(conn_for)),
      tasks_(std::move(tasks)),
      logger_(std::move(logger)) {}

Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  // A failure here returns at once, leaving the annotation table unmigrated.
  VT_CHECK(db::Migrate<InferredRelationship>(c, s));
  return db::Migrate<ColumnAnnotation>(c, s);
}

std::shared_ptr<Service> NewSchemaAIService(db::Database db, std::shared_ptr<MetaReader> meta,
                                            std::shared_ptr<llm::LLMService> llm, ConnectorProvider conn_for,
                                            std::shared_ptr<task::Manager> tasks, log::Logger logger) {
  // The handle is copied here and again below, not moved, because the migration still needs it
  // afterwards.
  if (!meta) meta = catalogMetaReader(db);
  // Shared ownership is required: InferDataSource locks a weak pointer to the service before it
  // submits a task.
  auto svc = std::make_shared<Service>(db, std::move(meta), std::move(llm), std::move(conn_for), std::move(tasks),
                                       logger);
  const auto c = ctx::Background();
  // The service is returned even when migration fails, so the caller sees the problem in the log
  // and not as an error.
  if (Status st = AutoMigrate(c, db); !st) logger.Warn("schemaai AutoMigrate 失败", {{"error", ErrorText(st.error())}});
  return svc;
}

// The outcome follows from `err`: null is recorded as "success", anything else as "failed" with
// its text in the details.
void Service::auditInfer(const ctx::Context& c, const std::string& user_id, const std::string& run_id,
                         const std::string& datasource_id, const std::string& step, const Error& err) const {
  if (!audit_) return;
  Json details{{"datasource_id", datasource_id}, {"step", step}};
  if (err) details["error"] = ErrorText(err);
  auto st = audit_->LogEventRef(c, user_id, "SCHEMA_INFER", "ai_decision", run_id, "schema_annotation", details,
                                err ? "failed" : "success");
  // Auditing is best effort: a failed write is logged and leaves the result of the run unchanged.
  if (!st) logger_.Warn(c, "schemaai 审计打点失败", {{"run_id", run_id}, {"error", ErrorText(st.error())}});
}

Result<std::vector<TableMeta>> Service::readTables(const ctx::Context& c, const std::string& datasource_id,
                                                   const std::string& user_id, const std::string& run_id) const {
  auto tables = meta_->ListTables(c, datasource_id);
  if (!tables) {
    auditInfer(c, user_id, run_id, datasource_id, "read_metadata", tables.error());
    return Fail(tables.error());
  }
  // An empty catalogue counts as an error, so callers that get a value can rely on at least one
  // table.
  if (tables->empty()) {
    Error err = ierr::New(ierr::ErrNotFound, "数据源 " + datasource_id + " 无已导入元数据，请先执行元数据导入");
    auditInfer(c, user_id, run_id, datasource_id, "read_metadata", err);
    return Fail(err);
  }
  return std::move(*tables);
}

// Errors can come back from the metadata read and from the save; sampling and the two inference
// steps return plain values, so they have no error with which to end the run.
Result<InferRun> Service::runInference(const ctx::Context& c, const std::string& datasource_id,
                                       const std::string& user_id, const task::ReportFunc& progress) const {
  const auto start = std::chrono::steady_clock::now();
  // The inline path passes a null callback; the wrapper turns reports into no-ops there.
  auto report = [&](double p, std::string_view m) {
    if (progress) progress(p, m);
  };
  InferRun run;
  run.RunID = util::NewUUID();
  run.DataSourceID = datasource_id;

  report(0.05, "读取数据源元数据");
  VT_TRY(auto tables, readTables(c, datasource_id, user_id, run.RunID));
  run.Tables = static_cast<int>(tables.size());

  report(0.15, "采样表数据（每表 LIMIT 20）");
  // Tables without sampled rows are absent from the map, so 10 tables of which 3 gave no rows
  // count as 7 sampled.
  const SampleSet samples = sampleTables(c, datasource_id, tables);
  run.SampledTables = static_cast<int>(samples.size());

  report(0.3, "外键命名规则猜测候选关系");
  auto candidates = ruleCandidates(tables);
  // Adds the sample evidence to the candidates in place, so it has to come before they are handed
  // to the relationship step.
  annotateOverlap(candidates, samples);
  run.Candidates = static_cast<int>(candidates.size());

  report(0.45, "LLM 判定候选关系");
  auto rels = inferRelationships(c, tables, candidates, samples);
  report(0.65, "LLM 判定列语义类型");
  auto anns = inferAnnotations(c, tables, samples);
  run.LLMRetries = rels.retries + anns.retries;
  // One answer from the model is enough: relationships from "rule_only" and annotations from "llm"
  // mark the whole run "llm".
  if (rels.source == "llm" || anns.source == "llm") run.Source = "llm";

  report(0.85, "落库（人工确认/拒绝结果保留）");
  int saved_rels = 0, saved_anns = 0;
  // The slow sampling and model calls are finished by now, so the transaction stays open for the
  // writes alone. Both saves use `tx`; an error from either leaves the lambda and becomes the
  // transaction's status.
  auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_TRY(saved_rels, saveRelationships(tx, c, datasource_id, rels.rows));
    VT_TRY(saved_anns, saveAnnotations(tx, c, datasource_id, anns.rows));
    return {};
  });
  if (!st) {
    auditInfer(c, user_id, run.RunID, datasource_id, "save", st.error());
    return Fail(st.error());
  }
  // Copied after the transaction has succeeded, so a run never reports counts from a failed save.
  run.Relationships = saved_rels;
  run.Annotations = saved_anns;
  // Covers everything from the metadata read through the save, on a clock that adjustments of the
  // system time do not affect.
  run.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  auditInfer(c, user_id, run.RunID, datasource_id, "done", nullptr);
  return run;
}

// Without a task manager the run finishes within the call and fills `Run`; with one, the call
// returns after submission and fills `TaskID` and `Task`.
Result<InferResult> Service::InferDataSource(const ctx::Context& c, const std::string& datasource_id,
                                             const std::string& user_id) {
  const std::string id(text::TrimSpace(datasource_id));
  if (id.empty()) return Fail(ierr::NewInvalidRequestError("数据源 ID 不能为空"));
  InferResult out;
  if (!tasks_) {
    VT_TRY(auto run, runInference(c, id, user_id, nullptr));
    out.Run = std::move(run);
    return out;
  }
  // lock() yields null for a service not held by a shared_ptr. The task captures this pointer,
  // which keeps the service alive while the task may still use it.
  auto self = weak_from_this().lock();
  if (!self) return Fail(NewError("schemaai: service not shared"));
  // A data source without catalogued tables (one that does not exist among
  // them) is refused here rather than by a task that can only fail.
  VT_TRY(auto tables, readTables(c, id, user_id, util::NewUUID()));
  (void)tables;
  // The task uses its own context `tc`, not the request's, and reads the catalogue again because
  // it may have changed since the check above. That check ran under a separate run ID, so its
  // audit event does not share the ID of the run.
  VT_TRY(auto t, tasks_->Submit(c, "schema_infer", Json{{"datasource_id", id}}, user_id,
                                [self, id](const ctx::Context& tc, const task::Task& task,
                                           const task::ReportFunc& progress) -> Result<std::optional<Json>> {
                                  VT_TRY(auto run, self->runInference(tc, id, task.CreatedBy, progress));
                                  return std::optional<Json>(ToJson(run));
                                }));
  // The ID is taken before `t` is moved from on the next line.
  out.TaskID = t.ID;
  out.Task = std::move(t);
  return out;
}

namespace {

// The rows of a data source, filtered by status and by one type column,
// best first; limit outside 1..max takes the default.
template <class T>
Result<std::vector<T>> listSuggestions(const ctx::Context& c, const db::Database& db, const std::string& datasource_id,
                                       const std::string& status, const char* type_column, const std::string& type,
                                       int limit, int max, int fallback, const char* failed) {
  const std::string id(text::TrimSpace(datasource_id));
  if (id.empty()) return Fail(ierr::NewInvalidRequestError("数据源 ID 不能为空"));
  // The clause and `args` must grow together, in the same order. A status of "confirmed" with a
  // blank type gives "datasource_id = ? AND status = ?" and two arguments.
  std::string where = "datasource_id = ?";
  db::Args args{id};
  if (auto s = text::TrimSpace(status); !s.empty()) {
    where += " AND status = ?";
    args.emplace_back(std::string(s));
  }
  // `type_column` goes into the SQL text itself, so callers must pass a fixed column name, never
  // request input; the type value is bound.
  if (auto t = text::TrimSpace(type); !t.empty()) {
    where += std::string(" AND ") + type_column + " = ?";
    args.emplace_back(std::string(t));
  }
  // Too large a limit is not cut to the maximum: with max 500 and fallback 200, 500 stays 500, but
  // 501 and 0 both become 200. Equal confidence puts the newest row first.
  auto rows = db::Find<T>(c, db, where, args,
                          {.order_by = "confidence DESC, created_at DESC", .limit = limit >= 1 && limit <= max ? limit : fallback});
  if (!rows) return Fail(internal(failed, rows.error()));
  return std::move(*rows);
}

}  // namespace

Result<std::vector<InferredRelationship>> Service::ListRelationships(const ctx::Context& c,
                                                                     const std::string& datasource_id,
                                                                     const std::string& status,
                                                                     const std::string& relation_type,
                                                                     int limit) const {
  return listSuggestions<InferredRelationship>(c, db_, datasource_id, status, "relation_type", relation_type, limit,
                                               500, 200, "查询关系推断失败");
}

Result<std::vector<ColumnAnnotation>> Service::ListAnnotations(const ctx::Context& c, const std::string& datasource_id,
                                                               const std::string& status,
                                                               const std::string& semantic_type, int limit) const {
  return listSuggestions<ColumnAnnotation>(c, db_, datasource_id, status, "semantic_type", semantic_type, limit, 1000,
                                           500, "查询列标注失败");
}

namespace {

// Moves the row of `id` to `target` from the status it was read in; a row
// already there is returned as it is. A request that another one overtook
// (the row left that status meanwhile, for another target) changes nothing
// and is answered CONFLICT.
template <class T>
Result<T> transition(const ctx::Context& c, const db::Database& db, const std::string& id, const std::string& target,
                     const char* missing, const char* read_failed, const char* update_failed) {
  auto row = db::First<T>(c, db, "id = ?", {std::string(text::TrimSpace(id))});
  if (!row) return Fail(internal(read_failed, row.error()));
  // Two levels to tell apart: a failed result is a read error, an empty optional means that no row
  // has this id.
  if (!*row) return Fail(ierr::New(ierr::ErrNotFound, missing + id));
  T rec = std::move(**row);
  // Makes repeated requests harmless: confirming a confirmed row succeeds without a write.
  if (rec.Status == target) return rec;
  // The old status in the WHERE clause detects races without a lock. If two requests both read
  // "suggested" and one stores "confirmed", the other's update to "rejected" matches no row. Any
  // starting status is accepted, so a confirmed row can still be rejected.
  auto st = db.Exec(c, "UPDATE " + db::TableOf<T>().Name() + " SET status = ? WHERE id = ? AND status = ?",
                    {target, rec.ID, rec.Status});
  if (!st) return Fail(internal(update_failed, st.error()));
  if (st->rows_affected > 0) {
    rec.Status = target;
    return rec;
  }
  // No row matched, so it was deleted or its status changed after the first read; a second read
  // tells which.
  auto now = db::First<T>(c, db, "id = ?", {rec.ID});
  if (!now) return Fail(internal(read_failed, now.error()));
  if (!*now) return Fail(ierr::New(ierr::ErrNotFound, missing + id));
  // Another request made the same change first, which counts as success for this one too.
  if ((*now)->Status == target) return std::move(**now);
  return Fail(std::make_shared<const ierr::QuendelError>(
      "状态已被其他请求改为 " + (*now)->Status + "，请刷新后再试", "CONFLICT", 409));
}

}  // namespace

// Holds the messages that confirming and rejecting a relationship share.
Result<InferredRelationship> Service::transitionRelationship(const ctx::Context& c, const std::string& id,
                                                             const std::string& target) const {
  return transition<InferredRelationship>(c, db_, id, target, "关系推断不存在: ", "查询关系推断失败", "更新关系状态失败");
}

Result<InferredRelationship> Service::ConfirmRelationship(const ctx::Context& c, const std::string& id) const {
  return transitionRelationship(c, id, "confirmed");
}

Result<InferredRelationship> Service::RejectRelationship(const ctx::Context& c, const std::string& id) const {
  return transitionRelationship(c, id, "rejected");
}

Result<ColumnAnnotation> Service::ConfirmAnnotation(const ctx::Context& c, const std::string& id) const {
  return transition<ColumnAnnotation>(c, db_, id, "confirmed", "列标注不存在: ", "查询列标注失败", "更新列标注状态失败");
}

}  // namespace vantri::ostrel::schemaai
