// Polling change capture: watched tables (cdc_watchers), stored change events
// (cdc_events), the in-process event bus, the detector that polls the
// sources on the scheduler, and the /cdc routes.
//
//   VT_CHECK(cdc::AutoMigrate(ctx, db));
//   auto bus = std::make_shared<cdc::EventBus>(db, logger);
//   cdc::Detector det(db, bus, conn_for, cdc::NewSchedulerCompat(sched), logger);
//   VT_CHECK(det.Start(ctx));                  // one "cdc:watcher:<id>" job per enabled watcher
//   cdc::RegisterRoutes(authed, admin, det);   // /cdc/watchers, /cdc/events
//   ...
//   det.Stop();                                // before the detector goes: its jobs call into it
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::http {
class RouterGroup;
class Context;
}  // namespace vantri::http

namespace vantri::scheduler {
class Scheduler;
}

namespace vantri::cdc {

// ---- records

// One watched source table.
struct CDCWatcher {
  std::string ID{};
  std::string Name{};
  std::string DatasourceID{};
  std::string Table{};
  std::string WatermarkCol{};
  std::string PKCol = "id";
  int64_t IntervalSeconds = 30;
  std::optional<int64_t> LastCount{};          // null: no baseline yet
  std::optional<std::string> LastWatermark{};
  // Successful baseline saves so far, saved with the baseline: the events of
  // a poll take their ids from it, so a poll run again over the same stored
  // baseline (after a crash) publishes the same ids. Not part of the JSON.
  int64_t PollGeneration = 0;
  bool Enabled = true;
  Time CreatedAt{};
  Time UpdatedAt{};

  static std::string TableName() { return "cdc_watchers"; }
};
const db::Table<CDCWatcher>& DescribeTable(const CDCWatcher*);
Json ToJson(const CDCWatcher& w);

// One stored change event.
struct CDCEvent {
  std::string ID{};
  std::string WatcherID{};
  std::string ChangeType{};
  std::string PKValue{};
  std::string Payload{};
  Time OccurredAt{};
  std::optional<Time> DeliveredAt{};
  Time CreatedAt{};

  static std::string TableName() { return "cdc_events"; }
};
const db::Table<CDCEvent>& DescribeTable(const CDCEvent*);
Json ToJson(const CDCEvent& e);

// The in-process event handed to Publish and to subscribers.
struct Event {
  std::string ID{};
  std::string WatcherID{};
  std::string WatcherName{};
  std::string DatasourceID{};
  std::string TableName{};
  std::string ChangeType{};
  std::string PKValue{};
  std::string Payload{};
  Time OccurredAt{};
};
Json ToJson(const Event& e);

inline constexpr std::string_view kChangeSnapshot = "snapshot";
inline constexpr std::string_view kChangeInsert = "insert";
inline constexpr std::string_view kChangeUpdate = "update";
inline constexpr std::string_view kChangeDelete = "delete";

// ^[A-Za-z_][A-Za-z0-9_]*$
bool MatchColIdent(std::string_view s);
// The same word, optionally preceded by one schema word and a dot.
bool MatchTableIdent(std::string_view s);

// The id of the event a poll of generation `generation` publishes for one
// finding: a name-based UUID of the watcher, generation, table, change type
// and key, and `version`: for updates the row's watermark, so that a row
// changed again is a new event; for snapshots and deletes the count they
// report, so that a summary of a different state is a new event.
std::string EventID(const std::string& watcher_id, int64_t generation, std::string_view table,
                    std::string_view change_type, std::string_view pk, std::string_view version = "");

// Creates or completes cdc_watchers, then cdc_events; CDC_MIGRATE_ERROR on failure.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// ---- errors

inline const ierr::QErr ErrWatcherNotFound =
    ierr::detail::Predefined("CDC_WATCHER_NOT_FOUND", 404, "watcher 不存在");
inline const ierr::QErr ErrWatcherExists = ierr::detail::Predefined("CDC_WATCHER_EXISTS", 409, "同名 watcher 已存在");
inline const ierr::QErr ErrInvalidWatcher =
    ierr::detail::Predefined("CDC_WATCHER_INVALID", 400, "watcher 参数不合法");
inline const ierr::QErr ErrPollInProgress =
    ierr::detail::Predefined("CDC_POLL_IN_PROGRESS", 409, "该 watcher 上一轮轮询仍在进行，本次已跳过");

// ---- event bus

using Callback = std::function<void(const Event&)>;

class EventBus;

// The delivered mark of one publication, handed to a subscriber registered
// with SubscribeDelivery. Its Transaction runs the subscriber's work in one
// transaction; when that transaction is on the bus's own database (the
// same handle's pool), the subscriber is the last one called and the event
// row is stored, the mark is written in it after the work, so that it
// commits exactly with the work and the bus writes no mark of its own.
// Otherwise (another database, a later subscriber, work that fails or
// rolls back) it is a plain transaction and the bus marks the event after
// its subscribers. A subscriber's work goes in one Transaction: only the
// first call may take the mark.
class Delivery {
 public:
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // db.Transaction(c, fn), with the mark when it can go in. A failed mark
  // fails (and rolls back) the transaction.
  Status Transaction(const ctx::Context& c, const db::Database& db, const std::function<Status(db::Tx&)>& fn);
  // Whether the mark committed in a Transaction of this delivery.
  bool Marked() const { return marked_; }

 private:
  friend class EventBus;
  Delivery(uint64_t db_identity, const std::string& event_id) : db_identity_(db_identity), event_id_(event_id) {}

  uint64_t db_identity_;  // 0: the mark never goes in
  const std::string& event_id_;
  bool may_mark_ = false;
  bool marked_ = false;
};

using DeliveryCallback = std::function<void(const Event&, Delivery&)>;

// Stores each published event in cdc_events, then hands it synchronously to
// the subscribers of its watcher and marks it delivered (in the last
// subscriber's transaction when it takes the mark, see Delivery). Safe for
// concurrent use.
class EventBus {
 public:
  // Without a database nothing is stored.
  explicit EventBus(db::Database db = {}, log::Logger logger = {});

  // Never fails: store, delivery and marking failures are logged. An event
  // whose id is already stored (published again after a crash) is
  // delivered again without a second row; subscribers dedupe by id.
  void Publish(Event e);
  // Registers cb for the events of watcher_id (an empty cb does nothing);
  // the returned function removes that registration (once).
  std::function<void()> Subscribe(const std::string& watcher_id, Callback cb);
  // The same, for a callback that may write the delivered mark in its own
  // transaction (Delivery).
  std::function<void()> SubscribeDelivery(const std::string& watcher_id, DeliveryCallback cb);

 private:
  struct subscriber {
    uint64_t id;
    DeliveryCallback cb;
  };
  void safeCall(const subscriber& s, const Event& e, Delivery& d);

  db::Database db_;
  log::Logger logger_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<subscriber>> subs_;
  uint64_t next_id_ = 0;
};

// ---- detector

using JobFunc = std::function<Status(const ctx::Context&, const std::string& run_id)>;

// The scheduler operations the detector needs.
class SchedulerIface {
 public:
  virtual ~SchedulerIface() = default;
  virtual Status Register(const std::string& name, const std::string& spec, JobFunc job) = 0;
  virtual Status Unregister(const std::string& name) = 0;
};

// Forwards both calls to the shared scheduler.
class schedulerCompat final : public SchedulerIface {
 public:
  explicit schedulerCompat(std::shared_ptr<scheduler::Scheduler> s) : s_(std::move(s)) {}
  Status Register(const std::string& name, const std::string& spec, JobFunc job) override;
  Status Unregister(const std::string& name) override;

 private:
  std::shared_ptr<scheduler::Scheduler> s_;
};
std::shared_ptr<SchedulerIface> NewSchedulerCompat(std::shared_ptr<scheduler::Scheduler> s);

// A new, unconnected connector for a data source id.
using ConnectorLookup = std::function<Result<connector::ConnectorPtr>(const std::string& datasource_id)>;

class Detector {
 public:
  // sched may be null: watchers are then polled on request only.
  Detector(db::Database db, std::shared_ptr<EventBus> bus, ConnectorLookup conn_for,
           std::shared_ptr<SchedulerIface> sched, log::Logger logger = {});

  // Registers the polling jobs of all enabled watchers.
  Status Start(const ctx::Context& c);
  // Unregisters every job this detector registered.
  void Stop();
  // One poll of one watcher.
  Status Poll(const ctx::Context& c, const std::string& watcher_id);

  Status CreateWatcher(const ctx::Context& c, CDCWatcher& w);
  // Writes the settings of `w` (name, source, table, columns, interval,
  // switch) that differ from the row as stored; the baseline stays the
  // poller's. A watcher gone meanwhile is ErrWatcherNotFound. `w` becomes
  // the watcher as stored.
  Status UpdateWatcher(const ctx::Context& c, CDCWatcher& w);
  Result<CDCWatcher> GetWatcher(const ctx::Context& c, const std::string& id);
  Result<std::vector<CDCWatcher>> ListWatchers(const ctx::Context& c);
  Status DeleteWatcher(const ctx::Context& c, const std::string& id);
  // Switches the watcher on or off together with its polling job; nothing
  // is written when it already is in that state.
  Status EnableDisable(const ctx::Context& c, const std::string& id, bool enabled);
  Result<std::vector<CDCEvent>> ListEvents(const ctx::Context& c, const std::string& watcher_id, int limit);

  void handleListWatchers(http::Context& c);
  void handleCreateWatcher(http::Context& c);
  void handleUpdateWatcher(http::Context& c);
  void handleDeleteWatcher(http::Context& c);
  void handlePollWatcher(http::Context& c);
  void handleListEvents(http::Context& c);

 private:
  void registerJob(const CDCWatcher& w);
  void unregisterJob(const std::string& id);
  // Applies `change` to the watcher as stored, under its row lock, and
  // writes only what that changes; `w` becomes the watcher as stored.
  Status updateWatcher(const ctx::Context& c, const std::string& id, const std::function<void(CDCWatcher&)>& change,
                       CDCWatcher& w);
  Status pollWatcher(const ctx::Context& c, const CDCWatcher& w);
  // The watermark to save, none to hold the saved one. Only rows of the
  // counted state are reported: keys up to max_key, watermarks up to
  // `watermark` (both read with the count).
  Result<std::optional<std::string>> diffAndPublish(const ctx::Context& c, connector::Connector& conn,
                                                    const CDCWatcher& w, int64_t count, const std::string& watermark,
                                                    const std::string& max_key);
  void publishEvent(const CDCWatcher& w, std::string_view change_type, const std::string& pk, const Json& payload,
                    std::string_view version = "");

  db::Database db_;
  std::shared_ptr<EventBus> bus_;
  ConnectorLookup connFor_;
  std::shared_ptr<SchedulerIface> sched_;
  log::Logger logger_;
  std::mutex mu_;
  // Held by a write of a watcher with the change of its job, so that the
  // jobs follow the writes in their order.
  std::mutex changeMu_;
  std::set<std::string> polling_;
  std::set<std::string> jobs_;
};

// "cdc:watcher:" + id.
std::string JobName(const std::string& watcher_id);

// Trims, checks and fills defaults (pk_col "id", interval 30, at least 5).
Status normalizeWatcher(CDCWatcher& w);

// The text of a result value: null empty, texts as they are, numbers in
// decimal without exponent, booleans "true"/"false".
std::string valueToString(const Json& v);
// The integer of a result value (texts read as integers, else as decimals
// truncated; 0 when neither).
int64_t toInt64(const Json& v);
// The position of the column named `name` (exact, else ignoring letter case).
std::optional<size_t> columnIndex(const std::vector<std::string>& columns, std::string_view name);
// Whether the watermark `cur` is past `saved`: numerically when both are
// numbers, as times when both are RFC 3339 times, else byte by byte.
bool watermarkAdvanced(const std::string& saved, const std::string& cur);

// ---- routes

// Mounts the six /cdc routes: the watcher list on `signed_in`; the watcher
// writes, the poll and the event list on `admin` (a watcher reads any
// table of any data source, and its events carry the rows' values).
void RegisterRoutes(http::RouterGroup& signed_in, http::RouterGroup& admin, Detector& d);
// {"code": Code, "error": Detail} with the error's status; other errors 500 INTERNAL_SERVER_ERROR.
void errorResponse(http::Context& c, const Error& err);
// The stored payload as JSON: empty null, valid JSON as it is, else a string.
Json eventPayloadJSON(std::string_view payload);
// An event in the listing form of the routes.
Json newEventResponse(const CDCEvent& e);

}  // namespace vantri::cdc
