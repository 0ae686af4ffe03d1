// The ingestion service: sources with their connection passwords
// encrypted, batches that read a source in chunks of 500 records with a
// resume point after each, live progress per batch, and the fused entities
// the batches write.
//
//   auto svc = fusion::NewFusionService(db, nullptr, master_key, logger);
//   VT_TRY(uint64_t id, svc->CreateSource(ctx, req));
//   VT_TRY(auto batch, svc->IngestAsync(ctx, id, user_id));   // runs on as a "fusion_ingest" task
//   auto queue = svc->SubscribeProgress(ctx, batch.ID);       // {500,1200,"running"}, ...
//   // a caller that needs the data now (the graph mapping with include_ingest):
//   VT_TRY(auto done, svc->Ingest(ctx, id, "task-user"));     // runs in the caller, returns the batch
//
// Failures are coded errors (ierr::QuendelError) or the database's own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/instance/instance.h"
#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/datasource/target_policy.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/queue.h"
#include "products/brennic/fusion/model.h"

namespace vantri::task {
class Manager;
}

namespace vantri::brennic::fusion {

// ---- package errors (their code and status; each case sets its detail)
inline const ierr::QErr ErrIngestionSourceNotFound =
    ierr::detail::Predefined("BRENNIC_INGESTION_SOURCE_NOT_FOUND", 404, "数据源不存在");
inline const ierr::QErr ErrIngestionBusy = ierr::detail::Predefined("BRENNIC_INGESTION_BUSY", 409, "同一数据源并发导入中");
inline const ierr::QErr ErrMappingInvalid = ierr::detail::Predefined("BRENNIC_MAPPING_INVALID", 400, "映射配置非法");

// An event for the bus: topic and type are the same text.
struct Event {
  std::string Topic{};
  std::string Source{};
  Json Payload = Json::object();
};

// Where domain events go (the bus); may be absent.
class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual Status Publish(const ctx::Context& c, const Event& e) = 0;
};

// The row-to-graph mapping that may follow a batch (attached after both
// services exist).
class GraphMappingHook {
 public:
  virtual ~GraphMappingHook() = default;
  // Progress of the mapping: a fraction from 0 to 1 and a message.
  using Reporter = std::function<void(double, std::string_view)>;
  // Whether the source has an enabled mapping (false on any failure).
  virtual bool HasEnabledMapping(const ctx::Context& c, uint64_t source_id) = 0;
  // Maps the source's rows after a batch; none (and no error) when the
  // source has no enabled mapping. The result is the mapping's JSON, with
  // "nodes_imported", "edges_created" and "edges_skipped".
  virtual Result<std::optional<Json>> AfterIngest(const ctx::Context& c, uint64_t source_id, uint64_t batch_id,
                                                  const Reporter& reporter) = 0;
};

// A progress queue of one batch: 16 messages, sends never wait.
using ProgressQueue = util::BoundedQueue<ProgressEvent>;
inline constexpr size_t kProgressQueueSize = 16;

// Records of a batch chunk, one transaction each.
inline constexpr size_t kChunkSize = 500;

// The log entry of batches a stopped process left "running" (paused at
// start, resumable from their last chunk).
inline constexpr std::string_view kRestartInterrupted = "服务重启中断";

// The three guards every read passes; the environment is read anew on
// each call.
// BRENNIC_IMPORT_DIRS (":"-separated): the file, with links resolved, must
// lie inside one of the folders; without a list, inside kDefaultImportDir
// under the program's data folder.
inline constexpr std::string_view kDefaultImportDir = "data/imports";
Status CheckImportDir(std::string_view path);
// The file must pass CheckImportDir, exist and not be a folder.
Status EnsureFile(std::string_view path);
// BRENNIC_DB_HOSTS (","-separated "host", "host:port" or "host:*").
Status CheckDBHost(std::string_view host, int64_t port);
// One SELECT or WITH statement with no semicolon outside quotes and comments.
Status ValidateReadOnlyQuery(std::string_view query);

// "-" and digits, or digits: an integer of any size as JSON writes it.
bool IsIntegerText(std::string_view t);
// The text form of a record value (numbers in shortest form, never with an
// exponent; arrays and objects in a generic bracketed form).
std::string AnyToStr(const Json& v);

struct FusionOptions {
  // The 32-byte master key of connection passwords. Empty: a password is
  // refused (422) and none is stored.
  std::vector<uint8_t> master_key{};
  // The platform's own database target, refused as a source database.
  std::shared_ptr<const datasource::TargetPolicy> target_policy{};
  // Connector factory of database sources (tests pass fakes); default: the
  // platform's. The target policy is applied before it either way.
  datasource::ConnectorFactory connector_factory{};
  // The task manager of "fusion_ingest" runs; none: the service makes its
  // own over the same database on first need.
  std::shared_ptr<task::Manager> task_manager{};
  log::Logger logger{};
  // Called in the run after each chunk's resume point is saved (tests act
  // at a chunk boundary with it).
  std::function<void(uint64_t batch_id, int64_t offset)> after_chunk{};
};

class FusionService : public std::enable_shared_from_this<FusionService> {
 public:
  FusionService(db::Database db, std::shared_ptr<EventPublisher> events, FusionOptions options);
  ~FusionService();
  FusionService(const FusionService&) = delete;
  FusionService& operator=(const FusionService&) = delete;

  // ---- sources
  Result<uint64_t> CreateSource(const ctx::Context& c, const CreateSourceRequest& req);
  Status UpdateSource(const ctx::Context& c, uint64_t id, const UpdateSourceRequest& req);
  Status DeleteSource(const ctx::Context& c, uint64_t id);
  Status EnableDisable(const ctx::Context& c, uint64_t id, bool enabled);
  // Sources with the password removed and "password_set" shown.
  Result<IngestionSource> GetSource(const ctx::Context& c, uint64_t id);
  Result<std::vector<IngestionSource>> ListSources(const ctx::Context& c);
  // The source and its connection settings with the password decrypted (for
  // the readers and the graph mapping only; never answered).
  struct SourceForExec {
    IngestionSource source;
    ConnectionConfig connection;
  };
  Result<SourceForExec> GetSourceForExec(const ctx::Context& c, uint64_t id);
  // A connector of a database source (target policy applied); the caller
  // connects and closes it.
  Result<connector::ConnectorPtr> BuildConnector(const IngestionSource& source,
                                                               const ConnectionConfig& connection);

  // ---- batches
  // Begins a batch and runs it here, to its end, with no graph mapping. A
  // failed run returns the error; the batch is then stored "failed".
  Result<IngestionBatch> Ingest(const ctx::Context& c, uint64_t source_id, const std::string& triggered_by);
  // Begins a batch and runs it in the background ("fusion_ingest" task);
  // answers the new batch (running) at once.
  Result<IngestionBatch> IngestAsync(const ctx::Context& c, uint64_t source_id, const std::string& triggered_by);
  Status PauseBatch(const ctx::Context& c, uint64_t batch_id);
  Status ResumeBatch(const ctx::Context& c, uint64_t batch_id);
  Result<IngestionBatch> GetBatch(const ctx::Context& c, uint64_t batch_id);
  // ID descending; source 0: all.
  Result<std::vector<IngestionBatch>> ListBatches(const ctx::Context& c, uint64_t source_id);
  // The batch's progress queue (created when none is registered).
  Result<std::shared_ptr<ProgressQueue>> SubscribeProgress(const ctx::Context& c, uint64_t batch_id);
  // Gives the stream's queue back when the stream ends.
  void UnsubscribeProgress(uint64_t batch_id, const std::shared_ptr<ProgressQueue>& queue);
  // Sends the batch's stored state to its queue, when one is registered.
  void PublishBatchTerminal(const ctx::Context& c, uint64_t batch_id);
  // A batch ended "success"/"partial" whose graph mapping then failed:
  // becomes "failed" with the failure appended to its log.
  Status MarkBatchGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause);
  // At start: batches a stopped process left "running" become "paused" at
  // their last committed chunk ("服务重启中断" logged), for a resume to go
  // on from there; their ids.
  // With `before`, only batches created before it (later ones may belong
  // to a live instance).
  Result<std::vector<uint64_t>> PauseInterruptedBatches(const ctx::Context& c, std::optional<Time> before = std::nullopt);
  // Only the batches `gone` matches (Registry::GoneOwners on owner and
  // created_at).
  Result<std::vector<uint64_t>> PauseInterruptedBatches(const ctx::Context& c, const instance::Filter& gone);
  // The registry id that the batches this process runs record.
  void SetOwner(std::string id);

  // ---- fused entities
  Result<FusedEntity> GetFusedEntity(const ctx::Context& c, uint64_t id);
  Result<std::vector<FusedEntity>> ListFusedEntities(const ctx::Context& c, const FusedEntityFilter& f);

  // Held weakly (the mapping holds this service): the caller keeps it alive.
  void SetGraphMapping(std::shared_ptr<GraphMappingHook> mapping);
  // Stops the service's task manager (bounded by c).
  void Stop(const ctx::Context& c);

  const db::Database& DB() const { return db_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  db::Database db_;
};

// Builds the service; a master key of another length than 32 bytes counts
// as none.
std::shared_ptr<FusionService> NewFusionService(db::Database db, std::shared_ptr<EventPublisher> events,
                                                FusionOptions options);

// The read-only check's view of a query: the text outside quotes and
// comments (a "--" comment leaves its line break).
std::string StripSQLForCheck(std::string_view query);

}  // namespace vantri::brennic::fusion
