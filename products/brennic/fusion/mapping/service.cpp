// Stored mappings, the proposal from a source's schema, and the runs.
#include "products/brennic/fusion/mapping/service.h"

#include <condition_variable>
#include <thread>

#include "platform/db/columns.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/task/task.h"

namespace vantri::brennic::fusion::mapping {

namespace {

using namespace std::chrono_literals;

// Keeps one graph mapping per database source and runs it: rows of the source's table become graph
// nodes and their foreign-key columns become edges. A run starts as a queued task through RunTask,
// after a batch through AfterIngest, or directly through MapRowsToGraph, and all three meet in
// mapRowsToGraph. That method reads the source again, loads the enabled mapping, opens a connector
// and pages through the table twice, nodes before edges. Saving and proposing a mapping share the
// database-source check, and proposing also uses the same connector wrapper. The mapping table and
// the task manager are set up on first use, each once per service object.
Error invalid(std::string detail) { return ierr::New(ErrGraphMappingInvalid, std::move(detail)); }

Error notConfigured(uint64_t source_id) {
  return ierr::New(ErrGraphMappingNotFound, "数据源 " + std::to_string(source_id) + " 未配置图谱映射");
}

Error notDatabase(const IngestionSource& s) {
  return invalid("行级图谱化仅支持 database 源，当前 source_type=" + s.SourceType);
}

Error noKeysetReader(const connector::Connector& conn) {
  return invalid("连接器 " + conn.Dialect() + " 不支持行级图谱化（未实现 KeysetReader）");
}

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

// A connected connector of a database source, closed when it goes.
class OpenConnector {
 public:
  ~OpenConnector() {
    // conn_ is null when Open failed before the connector was built. A destructor has no way to
    // answer an error, so the status of Close is dropped.
    if (conn_) (void)conn_->Close();
  }
  // The host allow-list is read anew: a host dropped from it since the
  // source was saved is refused here too.
  Status Open(const ctx::Context& c, IngestionSources& fusion, const FusionService::SourceForExec& src) {
    if (auto st = CheckDBHost(src.connection.Host, src.connection.Port); !st)
      return Fail(ierr::New(ierr::ErrValidation, st.error()->Error()));
    if (src.connection.ConnectorType.empty())
      return Fail(invalid("database 源缺少 connector_type"));
    // The connector is stored before Connect is tried, so the destructor also closes one whose
    // Connect failed.
    VT_TRY(conn_, fusion.BuildConnector(src.source, src.connection));
    VT_CHECK(conn_->Connect(c));
    return {};
  }
  connector::Connector& operator*() const { return *conn_; }
  Result<connector::KeysetReader*> Keyset() const {
    // The cast gives null for a connector that does not implement KeysetReader, which becomes an
    // error here. The pointer is borrowed from conn_ and must not be used after this object is
    // gone.
    auto* reader = dynamic_cast<connector::KeysetReader*>(conn_.get());
    if (!reader) return Fail(noKeysetReader(*conn_));
    return reader;
  }

 private:
  connector::ConnectorPtr conn_;
};

// An empty text gives the default payload, a null value keeps the field's default and unknown keys
// are ignored. A known key of the wrong type fails the whole payload. A missing source_id passes
// here as 0 and is refused by RunTask.
Result<GraphMappingTaskPayload> decodePayload(const std::string& text) {
  GraphMappingTaskPayload p;
  if (text.empty()) return p;
  auto bad = [](const std::string& why) {
    return Fail(ierr::New(ierr::ErrInvalidRequest, "brennic_graph_mapping payload 非法: " + why));
  };
  auto doc = json::Parse(text);
  if (!doc) return bad(ErrorText(doc.error()));
  if (!doc->is_object()) return bad("json: cannot unmarshal " + std::string(doc->type_name()) + " into payload");
  for (const auto& [k, v] : doc->items()) {
    if (v.is_null()) continue;
    if (k == "source_id" || k == "batch_id") {
      // A negative or fractional number is not an unsigned JSON number, so -1 or 1.5 is refused
      // instead of being converted to some other ID.
      if (!v.is_number_unsigned()) return bad("json: cannot unmarshal " + std::string(v.type_name()) + " into " + k);
      (k == "source_id" ? p.SourceID : p.BatchID) = v.get<uint64_t>();
    } else if (k == "triggered_by") {
      if (!v.is_string()) return bad("json: cannot unmarshal " + std::string(v.type_name()) + " into " + k);
      p.TriggeredBy = v.get<std::string>();
    } else if (k == "include_ingest") {
      if (!v.is_boolean()) return bad("json: cannot unmarshal " + std::string(v.type_name()) + " into " + k);
      p.IncludeIngest = v.get<bool>();
    }
  }
  return p;
}

// Reports the progress of the ingestion a task runs first, every 500 ms,
// until it is destroyed or the task's context ends.
class IngestWatcher {
 public:
  IngestWatcher(const ctx::Context& c, db::Database db, uint64_t source_id, task::ReportFunc report)
      : thread_([this, c, db = std::move(db), source_id, report = std::move(report)](std::stop_token stop) {
          std::mutex mu;
          std::unique_lock lock(mu);
          while (!c.Done()) {
            // The predicate is constantly false, so a wakeup alone does not end the wait: it lasts
            // until the 500 ms are over or a stop is requested. The stop token lets the destructor
            // interrupt the wait instead of sitting out the interval.
            cv_.wait_for(lock, stop, 500ms, [] { return false; });
            if (stop.stop_requested()) return;
            // Picks the source's newest batch that is still running. A failed query, no such batch
            // or a total of 0 skips this round, which also keeps the division below from dividing
            // by zero.
            auto b = db::First<IngestionBatch>(c, db, "source_id = ? AND status = ?", {source_id, "running"},
                                               {.order_by = "id DESC"});
            if (!b || !*b || (*b)->TotalRecords <= 0) continue;
            const IngestionBatch& batch = **b;
            const int64_t done = batch.ImportedRecords + batch.FailedRecords;
            // Maps the ingestion onto 0.05 to 0.35 of the task, matching the two values RunTask
            // reports around it. With 40 imported and 10 failed of 200 records, done is 50 and the
            // fraction is 0.05 + 0.30 * 0.25 = 0.125.
            report(0.05 + 0.30 * static_cast<double>(done) / static_cast<double>(batch.TotalRecords),
                   "融合导入 " + std::to_string(done) + "/" + std::to_string(batch.TotalRecords) + "（成功 " +
                       std::to_string(batch.ImportedRecords) + " 失败 " + std::to_string(batch.FailedRecords) + "）");
          }
        }) {}

 private:
  // Must stay declared before thread_: members are built in order and destroyed in reverse, so the
  // condition variable exists before the thread starts and outlives it. The jthread destructor
  // requests the stop and joins.
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace

const db::Table<GraphMapping>& DescribeTable(const GraphMapping*) {
  using R = GraphMapping;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The unique index on source_id is what holds a source to one mapping.
  static const auto t =
      db::Table<R>("bf_graph_mappings")
          .Column("id", &R::ID, {.primary_key = true, .auto_increment = true})
          .Column("source_id", &R::SourceID,
                  {.not_null = true, .unique = true, .index_name = "idx_bf_graph_mappings_source_id"})
          .Column("table_name", &R::SourceTable, {.size = 128, .not_null = true})
          .Column("node_label_col", &R::NodeLabelCol, {.size = 128})
          .Column("node_id_col", &R::NodeIDCol, {.size = 128, .not_null = true})
          .Column("node_type", &R::NodeType, {.size = 64, .not_null = true})
          .Column("prop_cols", &R::PropCols, {.type = "jsonb"})
          .Column("time_col", &R::TimeCol, {.size = 128})
          .Column("edge_rules", &R::EdgeRules, {.type = "jsonb"})
          .Column("chunk_size", &R::ChunkSize, {.default_value = "1000"})
          .Column("enabled", &R::Enabled, {.not_null = true})
          .Column("created_at", &R::CreatedAt, {.set_at_insert = true})
          .Column("updated_at", &R::UpdatedAt, {.set_at_write = true});
  return t;
}

Json ToJson(const GraphMapping& m) {
  // Stays null unless decodePropCols gives a value, so a reader can tell an absent object from an
  // empty one. The edge rules below follow the same pattern.
  Json props = nullptr;
  if (auto p = decodePropCols(m.PropCols.String())) {
    props = Json::object();
    for (const auto& [k, v] : *p) props[k] = v;
  }
  Json rules = nullptr;
  if (auto r = decodeEdgeRules(m.EdgeRules.String())) {
    rules = Json::array();
    for (const auto& rule : *r) rules.push_back(ToJson(rule));
  }
  return Json{{"id", m.ID},
              {"source_id", m.SourceID},
              {"table_name", m.SourceTable},
              {"node_label_col", m.NodeLabelCol},
              {"node_id_col", m.NodeIDCol},
              {"node_type", m.NodeType},
              {"prop_cols", std::move(props)},
              {"time_col", m.TimeCol},
              {"edge_rules", std::move(rules)},
              {"chunk_size", m.ChunkSize},
              {"enabled", m.Enabled},
              {"created_at", text::FormatRFC3339(m.CreatedAt)},
              {"updated_at", text::FormatRFC3339(m.UpdatedAt)}};
}

// A column that does not decode becomes an empty map or list, so a run goes on without those
// properties or edges instead of failing. ChunkSize is clamped before it is narrowed to int:
// 5000000000 becomes 2147483647, and -5 becomes 0, which mapRowsToGraph replaces with 1000.
MappingSettings specOf(const GraphMapping& m) {
  return {.Table = m.SourceTable,
          .NodeLabelCol = m.NodeLabelCol,
          .NodeIDCol = m.NodeIDCol,
          .NodeType = m.NodeType,
          .PropCols = decodePropCols(m.PropCols.String()).value_or(std::map<std::string, std::string>{}),
          .TimeCol = m.TimeCol,
          .EdgeRules = decodeEdgeRules(m.EdgeRules.String()).value_or(std::vector<EdgeRule>{}),
          .ChunkSize = static_cast<int>(std::clamp<int64_t>(m.ChunkSize, 0, INT32_MAX))};
}

Json ToJson(const GraphMappingResult& r) {
  return Json{{"source_id", r.SourceID},
              {"batch_id", r.BatchID},
              {"table", r.Table},
              {"nodes_imported", r.NodesImported},
              {"edges_created", r.EdgesCreated},
              {"edges_skipped", r.EdgesSkipped},
              {"pages", r.Pages},
              {"started_at", text::FormatRFC3339(r.StartedAt)},
              {"finished_at", text::FormatRFC3339(r.FinishedAt)}};
}

Json ToJson(const GraphMappingTaskPayload& p) {
  return Json{{"source_id", p.SourceID},
              {"batch_id", p.BatchID},
              {"triggered_by", p.TriggeredBy},
              {"include_ingest", p.IncludeIngest}};
}

GraphMappingService::GraphMappingService(db::Database db, std::shared_ptr<IngestionSources> sources,
                                         std::shared_ptr<graph::GraphStore> store, log::Logger logger)
    : db_(std::move(db)), sources_(std::move(sources)), store_(std::move(store)), logger_(std::move(logger)) {}

// Gives the task manager at most a five-second context to stop in. Nothing happens when no task
// manager was ever made.
GraphMappingService::~GraphMappingService() { Stop(ctx::Background().WithTimeout(5s)); }

std::shared_ptr<GraphMappingService> NewGraphMappingService(db::Database db, std::shared_ptr<IngestionSources> sources,
                                                            std::shared_ptr<graph::GraphStore> store,
                                                            log::Logger logger) {
  // The service has to be owned by a shared_ptr: taskManager calls weak_from_this, which is empty
  // for an object made any other way, and the runner could then never lock it.
  return std::make_shared<GraphMappingService>(std::move(db), std::move(sources), std::move(store), std::move(logger));
}

namespace {

// Forwards each call unchanged and shares ownership of the ingestion service, which therefore
// lives at least as long as this adapter. GraphMappingService itself depends only on the
// interface.
class fusionSources final : public IngestionSources {
 public:
  explicit fusionSources(std::shared_ptr<FusionService> svc) : svc_(std::move(svc)) {}
  Result<IngestionSource> GetSource(const ctx::Context& c, uint64_t id) override { return svc_->GetSource(c, id); }
  Result<std::vector<IngestionSource>> ListSources(const ctx::Context& c) override { return svc_->ListSources(c); }
  Result<FusionService::SourceForExec> GetSourceForExec(const ctx::Context& c, uint64_t id) override {
    return svc_->GetSourceForExec(c, id);
  }
  Result<connector::ConnectorPtr> BuildConnector(const IngestionSource& source,
                                                 const ConnectionConfig& connection) override {
    return svc_->BuildConnector(source, connection);
  }
  Result<IngestionBatch> Ingest(const ctx::Context& c, uint64_t source_id, const std::string& by) override {
    return svc_->Ingest(c, source_id, by);
  }
  Status MarkBatchGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause) override {
    return svc_->MarkBatchGraphMappingFailed(c, batch_id, cause);
  }
  void PublishBatchTerminal(const ctx::Context& c, uint64_t batch_id) override {
    svc_->PublishBatchTerminal(c, batch_id);
  }

 private:
  std::shared_ptr<FusionService> svc_;
};

}  // namespace

std::shared_ptr<IngestionSources> SourcesOf(std::shared_ptr<FusionService> fusion) {
  return std::make_shared<fusionSources>(std::move(fusion));
}

void GraphMappingService::Stop(const ctx::Context& c) {
  // Reads tasks_ directly instead of calling taskManager(), so that stopping does not create a
  // manager just to stop it.
  if (tasks_) tasks_->Stop(c);
}

// ---- stored mappings

void GraphMappingService::ensureMigrated(const ctx::Context& c) {
  // The lambda returns normally on failure too, which marks the flag as done: the migration is
  // tried once per service object and a failure is only logged. The statements that follow then
  // report their own errors.
  std::call_once(migrated_, [&] {
    if (auto st = db::Migrate<GraphMapping>(c, db_); !st)
      logger_.Warn("图谱映射表迁移失败", {{"error", ErrorText(st.error())}});
  });
}

// There are two kinds of nothing here: an error means the query failed, while an empty optional
// means the source has no mapping. Callers have to tell them apart.
Result<std::optional<GraphMapping>> GraphMappingService::getMappingRow(const ctx::Context& c, uint64_t source_id) {
  ensureMigrated(c);
  return db::First<GraphMapping>(c, db_, "source_id = ?", {source_id});
}

// Answers a missing mapping and a disabled one with different errors, so the caller knows whether
// to create or to enable it.
Result<GraphMapping> GraphMappingService::enabledMapping(const ctx::Context& c, uint64_t source_id) {
  VT_TRY(auto row, getMappingRow(c, source_id));
  if (!row) return Fail(notConfigured(source_id));
  if (!row->Enabled) return Fail(invalid("图谱映射未启用（enabled=false），请先启用"));
  return std::move(*row);
}

Result<Json> GraphMappingService::GetMapping(const ctx::Context& c, uint64_t source_id) {
  VT_TRY(auto row, getMappingRow(c, source_id));
  if (!row) return Fail(notConfigured(source_id));
  return ToJson(*row);
}

Result<Json> GraphMappingService::ListMappings(const ctx::Context& c, const std::vector<uint64_t>& source_ids) {
  ensureMigrated(c);
  VT_TRY(auto all, sources_->ListSources(c));
  std::vector<IngestionSource> sources;
  for (auto& s : all) {
    // An empty source_ids selects every source. An ID that matches no source is dropped and shows
    // up in neither list of the answer.
    if (source_ids.empty() || std::find(source_ids.begin(), source_ids.end(), s.ID) != source_ids.end())
      sources.push_back(std::move(s));
  }
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::map<uint64_t, GraphMapping> by_source;
  // Without sources the IN list would be empty, so the query is left out and both answered lists
  // stay empty.
  if (!sources.empty()) {
    db::List ids;
    for (const auto& s : sources) ids.emplace_back(static_cast<int64_t>(s.ID));
    VT_TRY(auto rows, db::Find<GraphMapping>(c, db_, "source_id IN ?", {std::move(ids)}));
    for (auto& r : rows) by_source.emplace(r.SourceID, std::move(r));
  }
  Json mappings = Json::array(), unconfigured = Json::array();
  // Each selected source lands in exactly one list, in ascending ID order. With sources 1, 2 and 3
  // and mappings for 1 and 3, mappings holds 1 and 3 and unconfigured_source_ids holds 2.
  for (const auto& s : sources) {
    auto it = by_source.find(s.ID);
    if (it == by_source.end()) {
      unconfigured.push_back(s.ID);
      continue;
    }
    Json item = ToJson(it->second);
    item["source_name"] = s.Name;
    item["configured"] = true;
    mappings.push_back(std::move(item));
  }
  return Json{{"mappings", std::move(mappings)}, {"unconfigured_source_ids", std::move(unconfigured)}};
}

Result<Json> GraphMappingService::SaveMapping(const ctx::Context& c, uint64_t source_id,
                                              const GraphMappingRequest* req) {
  ensureMigrated(c);
  VT_TRY(auto source, sources_->GetSource(c, source_id));
  if (source.SourceType != kSourceDatabase) return Fail(notDatabase(source));
  // Has to come before the first read of req below, since the fields are then copied without
  // further checks beyond trimming and defaults.
  VT_CHECK(validateGraphMapping(req));

  VT_TRY(auto existing, getMappingRow(c, source_id));
  // Starting from a copy of the stored row keeps its ID and every column not assigned below. The
  // untouched original is still needed as the base that UpdateChanged compares with.
  GraphMapping row = existing ? *existing : GraphMapping{.SourceID = source_id};
  row.SourceTable = trimmed(req->TableName);
  row.NodeLabelCol = trimmed(req->NodeLabelCol);
  row.NodeIDCol = trimmed(req->NodeIDCol);
  row.NodeType = trimmed(req->NodeType);
  row.TimeCol = trimmed(req->TimeCol);
  Json props = nullptr;
  // A request without properties is stored as JSON null and one with an empty map as an empty
  // object. Edge rules keep the same distinction between null and an empty array.
  if (req->PropCols) {
    props = Json::object();
    for (const auto& [k, v] : *req->PropCols) props[k] = v;
  }
  row.PropCols = ToJSON(props);
  Json rules = nullptr;
  if (req->EdgeRules) {
    rules = Json::array();
    for (const auto& r : *req->EdgeRules) rules.push_back(ToJson(r));
  }
  row.EdgeRules = ToJSON(rules);
  // A chunk size of 0 or less becomes 1000.
  row.ChunkSize = req->ChunkSize > 0 ? req->ChunkSize : 1000;
  // A request that leaves Enabled out means true, not the stored value, so saving over a disabled
  // mapping without the field enables it.
  row.Enabled = req->Enabled.value_or(true);
  // The mapping's own columns; what a run records on the row stays. A row
  // deleted meanwhile is made anew, as for a source without one.
  int64_t matched = 0;
  if (existing) {
    VT_TRY(matched, db::UpdateChanged(c, db_, *existing, row));
  }
  // True both for a source that had no mapping and for a row that vanished between the read and
  // the update, so one insert serves the two cases.
  if (matched == 0) {
    // In the second case the copy still carries the deleted row's ID; clearing it leaves the key
    // to auto-increment.
    row.ID = 0;
    VT_CHECK(db::Insert(c, db_, row));
  }
  return ToJson(row);
}

Result<GraphMappingSuggestion> GraphMappingService::InferMapping(const ctx::Context& c, uint64_t source_id,
                                                                 const std::string& table) {
  VT_TRY(auto src, sources_->GetSourceForExec(c, source_id));
  if (src.source.SourceType != kSourceDatabase) return Fail(notDatabase(src.source));
  if (text::TrimUnicodeSpace(table).empty()) return Fail(invalid("需指定 table（?table=表名）"));
  OpenConnector conn;
  VT_CHECK(conn.Open(c, *sources_, src));
  // Asked for before the schemas are read, so a connector that cannot page by key is refused
  // without that work. The reader is used again below for the foreign keys, while conn is still
  // open.
  VT_TRY(auto* reader, conn.Keyset());
  VT_TRY(auto schemas, (*conn).GetTableSchemas(c));
  // Points into schemas, which must stay alive and unchanged until buildSuggestion has read it.
  const model::TableSchema* found = nullptr;
  std::vector<std::string> names;
  for (const auto& s : schemas) {
    names.push_back(s.TableName);
    // The first table with exactly this name wins; the blanks trimmed for the check above are not
    // trimmed here. The loop goes on after a match, but the collected names are needed only for
    // the not-found message.
    if (!found && s.TableName == table) found = &s;
  }
  if (!found)
    return Fail(ierr::New(ierr::ErrNotFound,
                          "源表 " + text::Quote(table) + " 不存在（可选表：" + text::Join(names, ", ") + "）"));
  VT_TRY(auto fks, reader->DetectForeignKeys(c, table));
  return buildSuggestion(*found, fks);
}

// ---- runs

std::shared_ptr<task::Manager> GraphMappingService::taskManager() {
  // Runs on first use. If the tasks table cannot be migrated, tasks_ stays null and the attempt is
  // not repeated by this object, so every caller has to handle a null manager.
  std::call_once(tasks_once_, [this] {
    const ctx::Context bg = ctx::Background();
    if (auto st = task::AutoMigrate(bg, db_); !st) {
      logger_.Warn("图谱映射：tasks 表迁移失败，任务系统不可用", {{"error", ErrorText(st.error())}});
      return;
    }
    tasks_ = task::NewManager(db_, "brennic", logger_);
    // The service owns the manager and the manager holds the runner, so a strong pointer in the
    // runner would form a cycle and the service would never be destroyed. Locking it for a run
    // keeps the service alive until RunTask returns.
    std::weak_ptr<GraphMappingService> self = weak_from_this();
    tasks_->RegisterRunner(std::string(kGraphMappingTask),
                           [self](const ctx::Context& c, const task::Task& t,
                                  const task::ReportFunc& report) -> Result<std::optional<Json>> {
                             auto svc = self.lock();
                             if (!svc) return Fail(ierr::New(ierr::ErrServiceUnavailable, "图谱映射服务已停止"));
                             return svc->RunTask(c, t, report);
                           });
  });
  return tasks_;
}

Result<task::Task> GraphMappingService::MapToGraphAsync(const ctx::Context& c, uint64_t source_id,
                                                        const std::string& user_id, bool include_ingest) {
  // Checked before queuing so that a missing source or a missing or disabled mapping is answered
  // to the caller at once. The run checks again, since either may change while the task waits.
  VT_CHECK(sources_->GetSource(c, source_id));
  VT_CHECK(enabledMapping(c, source_id));
  auto tasks = taskManager();
  if (!tasks) return Fail(ierr::New(ierr::ErrServiceUnavailable, "图谱映射任务系统不可用（tasks 表迁移失败）"));
  // BatchID stays 0, as no batch exists yet. RunTask fills it in after an ingestion; without one
  // the result carries 0.
  GraphMappingTaskPayload payload{.SourceID = source_id, .TriggeredBy = user_id, .IncludeIngest = include_ingest};
  return tasks->Submit(c, std::string(kGraphMappingTask), ToJson(payload), user_id);
}

Result<std::optional<Json>> GraphMappingService::RunTask(const ctx::Context& c, const task::Task& t,
                                                         const task::ReportFunc& report) {
  VT_TRY(auto p, decodePayload(t.Payload));
  if (p.SourceID == 0) return Fail(ierr::New(ierr::ErrInvalidRequest, "brennic_graph_mapping 任务缺少 source_id"));
  uint64_t batch_id = p.BatchID;
  if (p.IncludeIngest) {
    // Lives only in this block, so its thread is joined on every way out, including a failed
    // ingestion, and before mapRowsToGraph starts. An ingestion report can therefore not arrive
    // among those of the mapping.
    IngestWatcher watcher(c, db_, p.SourceID, report);
    report(0.05, "开始融合导入（FusedEntity 落库）");
    auto batch = sources_->Ingest(c, p.SourceID, p.TriggeredBy);
    if (!batch) return Fail(Wrap("融合导入失败: ", batch.error()));
    batch_id = batch->ID;
    report(0.35, "融合导入完成（batch #" + std::to_string(batch_id) + "），开始图谱化");
  }
  auto result = mapRowsToGraph(c, p.SourceID, batch_id, report);
  if (result) return ToJson(*result);
  // Only a batch that this task ingested itself is marked as failed. A batch merely named in the
  // payload is left as it is.
  if (p.IncludeIngest && batch_id != 0) {
    // Also when the run was cancelled: the batch's data did not reach the graph.
    const ctx::Context end = c.WithoutCancel();
    if (auto st = sources_->MarkBatchGraphMappingFailed(end, batch_id, result.error()); !st)
      logger_.Error("图谱化失败批次终态收敛落库失败", {{"batch_id", batch_id}, {"error", ErrorText(st.error())}});
    // Published even when marking the batch failed, which is only logged. The task still ends with
    // the mapping's own error, not with one from this cleanup.
    sources_->PublishBatchTerminal(end, batch_id);
  }
  return Fail(result.error());
}

// A failed query answers false, the same as no mapping or a disabled one, because a bool has no
// room for the error.
bool GraphMappingService::HasEnabledMapping(const ctx::Context& c, uint64_t source_id) {
  auto row = getMappingRow(c, source_id);
  return row && *row && (*row)->Enabled;
}

Result<std::optional<Json>> GraphMappingService::AfterIngest(const ctx::Context& c, uint64_t source_id,
                                                             uint64_t batch_id, const Reporter& reporter) {
  VT_TRY(auto row, getMappingRow(c, source_id));
  // A source without an enabled mapping is a normal case after a batch, so this answers an empty
  // optional and not the error that enabledMapping would give. If the mapping is disabled after
  // this check, mapRowsToGraph does fail.
  if (!row || !row->Enabled) return std::optional<Json>();
  if (reporter) reporter(0.05, "数据源 " + std::to_string(source_id) + " 已配置图谱映射，开始行级图谱化");
  VT_TRY(auto result, mapRowsToGraph(c, source_id, batch_id, reporter));
  return std::optional<Json>(ToJson(result));
}

Result<GraphMappingResult> GraphMappingService::MapRowsToGraph(const ctx::Context& c, uint64_t source_id,
                                                               uint64_t batch_id) {
  return mapRowsToGraph(c, source_id, batch_id, nullptr);
}

// Makes two full passes over the table because an edge needs both of its end nodes. If row 1
// refers to row 5000 of the same table, that node would not exist yet while the first page is
// handled; after the node pass it does. Nothing is rolled back on an error, so nodes and edges
// already written stay in the graph.
Result<GraphMappingResult> GraphMappingService::mapRowsToGraph(const ctx::Context& c, uint64_t source_id,
                                                               uint64_t batch_id, const Reporter& report) {
  auto progress = [&](double f, const std::string& message) {
    // MapRowsToGraph passes no reporter, and calling an empty function object would throw.
    if (report) report(f, message);
  };
  VT_TRY(auto src, sources_->GetSourceForExec(c, source_id));
  if (src.source.SourceType != kSourceDatabase) return Fail(notDatabase(src.source));
  VT_TRY(auto row, enabledMapping(c, source_id));
  OpenConnector conn;
  VT_CHECK(conn.Open(c, *sources_, src));
  VT_TRY(auto* reader, conn.Keyset());

  const MappingSettings m = specOf(row);
  const int page_size = m.ChunkSize < 1 ? 1000 : m.ChunkSize;
  GraphMappingResult result{.SourceID = source_id, .BatchID = batch_id, .Table = m.Table, .StartedAt = text::Now()};

  int64_t failed_nodes = 0;
  // The callback answers success even for a row that cannot be built or stored, so one bad row is
  // counted and the pass goes on. Only an error from paginateRows itself ends the run.
  VT_TRY(result.Pages, paginateRows(c, *reader, m, page_size, [&](const auto&, const RowView& r) -> Status {
           auto node = buildGraphNode(m, r);
           if (node && store_->UpsertNode(c, std::move(*node))) {
             ++result.NodesImported;
           } else {
             ++failed_nodes;
           }
           return {};
         }));
  progress(0.55, "节点已导入 " + std::to_string(result.NodesImported) + "（失败 " + std::to_string(failed_nodes) + "）");

  int64_t failed_edges = 0;
  const std::string data_source = std::to_string(source_id);
  // The page count of this second pass is dropped, as result.Pages already holds that of the node
  // pass.
  VT_CHECK(paginateRows(c, *reader, m, page_size, [&](const auto&, const RowView& r) -> Status {
    const std::string key = valueText(r.Find(m.NodeIDCol));
    // A row without a key text has no source node to start an edge from, so it is passed over
    // without being counted.
    if (key.empty()) return {};
    for (const EdgeRule& rule : m.EdgeRules) {
      const std::string to = valueText(r.Find(rule.FromCol));
      // An empty reference means the row has no such relation. It counts neither as skipped nor as
      // failed, and the remaining rules are still tried.
      if (to.empty()) continue;
      // Both ends are named as type, colon and key text. With NodeType "emp", key 7, target type
      // "dept" and a reference of 3, the edge goes from "emp:7" to "dept:3". The source prefix
      // must match the IDs that buildGraphNode gives, or the store will not find the end node.
      graph::GraphEdge edge{.Type = rule.Type,
                            .SourceID = m.NodeType + ":" + key,
                            .TargetID = targetNodeType(m, rule) + ":" + to,
                            .Direction = std::string(graph::kDirected),
                            .Properties = buildEdgeProps(m, rule, r, text::Now()),
                            .DataSourceID = data_source};
      auto st = store_->UpsertEdge(c, std::move(edge));
      if (st) {
        ++result.EdgesCreated;
      } else if (graph::IsCode(st.error(), graph::ErrEdgeReferenceViolation)) {
        ++result.EdgesSkipped;
      } else {
        ++failed_edges;
      }
    }
    return {};
  }));
  result.FinishedAt = text::Now();
  progress(1.0, "图谱化完成：节点 " + std::to_string(result.NodesImported) + "，边 " +
                    std::to_string(result.EdgesCreated) + "（跳过 " + std::to_string(result.EdgesSkipped) + "，失败 " +
                    std::to_string(failed_nodes + failed_edges) + "）");
  return result;
}

}  // namespace vantri::brennic::fusion::mapping
