// The service's inner state, shared by its source, batch and task code.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/task/manager.h"
#include "products/brennic/fusion/cleaning.h"
#include "products/brennic/fusion/readers.h"
#include "products/brennic/fusion/service.h"

namespace vantri::brennic::fusion {

// Progress queues by batch. The run's own queue (opened when the run
// begins) keeps its first messages for the first stream; every later
// stream gets a queue of its own. Sends never wait: a full queue drops.
class ProgressRegistry {
 public:
  // Opens the batch's entry for a run (with the run queue when it has no
  // stream yet); the lease names the run, the latest one owns the entry.
  uint64_t Open(uint64_t batch_id);
  // A queue for one stream: the unclaimed run queue, or a new one.
  std::shared_ptr<ProgressQueue> Subscribe(uint64_t batch_id);
  void Unsubscribe(uint64_t batch_id, const std::shared_ptr<ProgressQueue>& q);
  void Publish(uint64_t batch_id, const ProgressEvent& e);
  // Closes every queue of the batch and forgets it, unless a later run
  // (lease) owns the entry now; lease 0 closes in any case.
  void CloseAndDelete(uint64_t batch_id, uint64_t lease = 0);
  bool Has(uint64_t batch_id) const;

 private:
  struct Entry {
    std::shared_ptr<ProgressQueue> unclaimed;
    std::vector<std::shared_ptr<ProgressQueue>> streams;
    uint64_t lease = 0;
  };
  mutable std::shared_mutex mu_;
  uint64_t next_lease_ = 0;
  std::map<uint64_t, Entry> entries_;
};

// A run's row is no longer its own: another process paused, resumed or
// closed the batch.
const Error& errLost();

// A decoded error-log document ("[...]" of texts); empty when unreadable.
std::vector<std::string> LogEntries(const JSON& doc);

// The mapping document ("mapping_config 为空" when empty).
Result<MappingConfig> ParseMappingConfig(const JSON& doc);
// The cleaning document when it is usable: it parses and has a rule.
std::optional<CleaningConfig> ParseCleaningConfig(const JSON& doc);

struct FusionService::Impl : std::enable_shared_from_this<FusionService::Impl> {
  db::Database db;
  // The registry id that the batches this process runs record.
  std::string owner;
  std::shared_ptr<EventPublisher> events;
  std::vector<uint8_t> master_key;
  std::shared_ptr<const datasource::TargetPolicy> policy;
  datasource::ConnectorFactory factory;
  log::Logger logger;
  std::function<void(uint64_t, int64_t)> after_chunk;

  std::mutex mapping_mu;
  // Held weakly: the mapping holds this service, its owner holds both.
  std::weak_ptr<GraphMappingHook> mapping;

  // The batches this process runs or has handed to a task (a cache of its
  // own threads; which batch holds a source is the stored row's). A batch
  // handed to a task names it, so that a task that ended before its runner
  // started can be found and its batch closed.
  struct LiveRun {
    std::string task_id{};
    bool runner_started = false;
    int holders = 0;  // begins, runs and runners that hold it
  };
  std::mutex live_mu;
  std::map<uint64_t, LiveRun> live;
  // Sources a begin of this process is inserting a batch for.
  std::multiset<uint64_t> beginning;
  ProgressRegistry registry;

  std::once_flag tasks_once;
  std::shared_ptr<task::Manager> tasks;
  bool tasks_given = false;

  // Background runs of their own (no task manager, resume).
  ctx::Context base = ctx::Background().WithCancel();
  std::mutex runs_mu;
  std::condition_variable runs_cv;
  int runs = 0;

  ~Impl();

  // ---- sources
  Result<std::optional<IngestionSource>> getSource(const ctx::Context& c, uint64_t id);
  Result<IngestionSource> loadSource(const ctx::Context& c, uint64_t id);
  Result<ConnectionConfig> decryptConnectionConfig(const JSON& stored);
  Result<JSON> encryptConnectionConfig(const ConnectionConfig& cfg);
  Status validateConnectionConfig(const std::string& type, const std::optional<ConnectionConfig>& cfg);
  IngestionSource maskSourceConfig(IngestionSource s) const;
  // The source as read with the update's changes, checked; kept_password
  // when the new settings keep the stored password.
  Result<IngestionSource> changedSource(IngestionSource s, const UpdateSourceRequest& req, bool& kept_password);

  // ---- batches
  std::shared_ptr<GraphMappingHook> graphMapping();
  std::shared_ptr<task::Manager> taskManager();
  Result<IngestionBatch> beginIngest(const ctx::Context& c, uint64_t source_id, const std::string& trigger);
  // Runs the batch from `offset`; the batch holds the outcome afterwards.
  // A run that finds its row taken by another (errLost) writes nothing
  // more and leaves the row as stored in `batch`.
  Status runIngestFrom(const ctx::Context& c, IngestionBatch& batch, int64_t offset, bool progress,
                       bool hold_final);
  Status runChunks(const ctx::Context& c, IngestionBatch& batch, int64_t offset, bool progress, bool hold_final);
  // Writes what `batch` changed since `stored` (the row as last written)
  // while the batch is still running; stored then holds it.
  Status writeRunning(const ctx::Context& c, const db::Session& s, IngestionBatch& stored, IngestionBatch& batch);
  // The batch failed with `cause`: its counters as last written, the cause
  // as its log; the cause comes back (or the write's error).
  Status failBatch(const ctx::Context& c, IngestionBatch& stored, IngestionBatch& batch, const Error& cause);
  Status pauseBatchInternal(const ctx::Context& c, IngestionBatch& stored, IngestionBatch& batch, int64_t offset);
  void publishCompleted(const ctx::Context& c, const IngestionBatch& batch, const IngestionSource& source);
  void publishTerminal(const ctx::Context& c, uint64_t batch_id);
  Status markGraphMappingFailed(const ctx::Context& c, uint64_t batch_id, const Error& cause);
  void convergeGraphFailure(const ctx::Context& c, uint64_t batch_id, const Error& cause);
  bool willGraphPhase(const ctx::Context& c, uint64_t source_id);
  Result<std::optional<Json>> appendGraphMapping(const ctx::Context& c, uint64_t source_id, uint64_t batch_id,
                                                 const GraphMappingHook::Reporter& reporter);
  // At a chunk boundary: whether a pause was asked; the lost error when the
  // row is no longer this run's (closed, paused or resumed elsewhere).
  Result<bool> pauseAsked(const ctx::Context& c, uint64_t batch_id);
  void markLive(uint64_t batch_id);
  void endLive(uint64_t batch_id);
  // A running batch of this process that nothing here runs any more (its
  // task ended before its runner started, or its run ended without its
  // last write) fails, so its source is free again. True when it did.
  bool releaseOrphan(const ctx::Context& c, const IngestionBatch& active);
  Result<std::optional<Json>> ingestTaskRunner(const ctx::Context& c, const task::Task& t,
                                               const task::ReportFunc& report);
  // A run of its own beside the request (no task manager, or resume).
  void startBackground(std::function<void(const ctx::Context&)> fn);
  Result<IngestionBatch> getBatch(const ctx::Context& c, uint64_t id);
};

}  // namespace vantri::brennic::fusion
