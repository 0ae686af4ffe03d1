// The processes of a product that share one database: each live process
// keeps a row in process_registry with a heartbeat, so that recovery on any
// instance closes only the runs whose process is gone.
//
//   VT_TRY(auto self, instance::Join(ctx, db, "caldrin", logger));
//   self->AddRecovery(ctx, "runs", [&](const ctx::Context& c, const instance::Registry& r) -> Status {
//     VT_TRY(auto gone, r.GoneOwners(c, "owner", "created_at"));
//     return db.Exec(c, "UPDATE runs SET status = 'failed' WHERE status = 'running' AND " + gone.sql, gone.args);
//   });                      // runs now, and again at every pass
//   self->StartRecovery();   // a pass about once a lease
//   ...
//   self->Leave();   // at shutdown; a killed process is seen gone by its pid or its stale heartbeat
//
// A process counts as live while its heartbeat is younger than its own
// lease (written in its row with each beat, as the time it runs out), unless it ran on this host (in this pid namespace, in this boot of the
// machine) and its pid is no longer there, or is ours. A row whose key
// names another boot, or none (written by an earlier release), is judged by
// its heartbeat alone. A row without a lease (written by an earlier release)
// is judged by the reader's lease. On SQLite, whose file one process owns, every
// process but this one is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace vantri::instance {

// One row per live process.
struct ProcessRecord {
  std::string ID{};
  std::string Product{};
  std::string Host{};
  int64_t Pid = 0;
  Time StartedAt{};
  Time HeartbeatAt{};
  // The heartbeat plus the writer's lease: the row is the writer's live one
  // until then, whatever lease its readers run with. None in rows of an
  // earlier release.
  std::optional<Time> LeaseUntil{};
};

const db::Table<ProcessRecord>& DescribeTable(const ProcessRecord*);

// Creates or completes process_registry.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

struct Options {
  // Zero: a sixth of the lease.
  std::chrono::milliseconds heartbeat{0};
  // This process's row counts live until this long after its last
  // heartbeat, for every reader (stored with the beat); a row of an earlier
  // release, without its lease, is judged by this one. Recovery passes run
  // about once a lease. Zero: PROCESS_LEASE_SECONDS (a whole number above
  // 0) when set, else 30 s.
  std::chrono::milliseconds lease{0};
  // This machine's name with its pid namespace and its boot, and this
  // process's id (the real ones when empty/0).
  std::string host{};
  int64_t pid = 0;
  // Whether this process is the database's only user, every other process
  // gone; none: on SQLite, whose file it then locks (a second process on
  // the file fails to join).
  std::optional<bool> sole{};
  // The wall clock (text::Now when empty); tests step it.
  std::function<Time()> clock{};
};

// The lease of PROCESS_LEASE_SECONDS, or 30 s when it is unset or not a
// whole number above 0.
std::chrono::milliseconds LeaseFromEnv();

// The SQL condition of rows whose owner is gone, with its arguments.
struct Filter {
  std::string sql;
  db::Args args;
};

// Start-up recovery kept to rows begun before `before` (a row without a
// start time counts as older): " AND (<column> IS NULL OR <column> < ?)"
// with `before` added to `args`; "" (args unchanged) without one.
inline std::string BeganBefore(const std::optional<Time>& before, std::string_view column, db::Args& args) {
  if (!before) return "";
  args.emplace_back(*before);
  const std::string col(column);
  return " AND (" + col + " IS NULL OR " + col + " < ?)";
}

// The filter of recovery by start time alone, for callers without a
// registry: rows begun before `before` (a row without a start time counts
// as older); every row without `before`.
inline Filter BegunBefore(const std::optional<Time>& before, std::string_view column) {
  Filter f{.sql = "1 = 1", .args = {}};
  if (!before) return f;
  const std::string col(column);
  f.sql = "(" + col + " IS NULL OR " + col + " < ?)";
  f.args.emplace_back(*before);
  return f;
}

// " AND (<filter>)", its arguments added to `args`.
inline std::string And(const Filter& f, db::Args& args) {
  args.insert(args.end(), f.args.begin(), f.args.end());
  return " AND (" + f.sql + ")";
}

class Registry;

// One step of recovery: closes (or takes over) the rows that gone processes
// left in its tables, as GoneOwners or RecoveryCutoff of the registry match
// them at the time of the call.
using RecoveryStep = std::function<Status(const ctx::Context&, const Registry&)>;

class Registry {
 public:
  ~Registry();  // Leave()
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The id that rows owned by this process carry.
  const std::string& ID() const { return id_; }
  const std::string& Product() const { return product_; }
  Time StartedAt() const { return started_at_; }

  // The ids of the product's live processes, this one included.
  Result<std::vector<std::string>> LiveIDs(const ctx::Context& c) const;
  // Rows of `owner_column` whose process is gone. A row without an owner
  // (written before owners were recorded, or by code that records none)
  // counts as gone only when `time_column` is older than every live
  // process but this one (RecoveryCutoff). The registry is read by the
  // statement itself, so that a process joining meanwhile keeps its rows;
  // this process's rows are never matched.
  Result<Filter> GoneOwners(const ctx::Context& c, std::string_view owner_column,
                            std::string_view time_column) const;
  // This process's start, or the start of the product's oldest other live
  // process when that is earlier: a row begun before it belongs to no live
  // process. This process's start is read on the clock as it is now: a
  // clock set back since then moves it back as well, so that the rows this
  // process began after the step are not older than its start.
  Result<Time> RecoveryCutoff(const ctx::Context& c) const;
  // RecoveryCutoff, or this process's start when the registry cannot be
  // read (logged).
  Time Cutoff(const ctx::Context& c) const;

  std::chrono::milliseconds Lease() const { return opts_.lease; }

  // Runs `step` now and again at every later recovery pass, in the order
  // the steps were added; the error of this run (logged too).
  Status AddRecovery(const ctx::Context& c, std::string name, RecoveryStep step);
  // One pass: every step (a failed one is logged and the others still run),
  // then the rows of processes whose heartbeat expired are removed. The
  // first error.
  Status Recover(const ctx::Context& c);
  // Runs Recover about once a lease until StopRecovery or Leave.
  void StartRecovery();
  // Ends the passes (waiting for one under way). Safe to call more than once.
  void StopRecovery();

  // Stops the passes and the heartbeat and removes the row. Safe to call
  // more than once.
  void Leave();

 private:
  friend Result<std::shared_ptr<Registry>> Join(const ctx::Context&, db::Database, std::string, log::Logger,
                                                Options);
  Registry(db::Database db, std::string product, log::Logger logger, Options opts);
  Result<std::vector<ProcessRecord>> live(const ctx::Context& c) const;
  // The one judgement of a row's heartbeat, by the lease its writer
  // stored (by ours in a row without one): the condition on
  // process_registry rows (qualified by `table`, when given) that holds
  // while the row is live, with its arguments.
  Filter heartbeatLive(std::string_view table = {}) const;
  Filter heartbeatExpired() const;
  // Rows of processes gone on this machine (their pid is no longer there),
  // which the heartbeat alone would count live for another lease.
  Result<std::vector<std::string>> goneHere(const ctx::Context& c) const;
  bool sole() const;
  // Heartbeats are written and aged on the database's clock, so that a
  // process whose own clock is off (or stepped) neither takes live peers
  // for gone nor stays live long after it died.
  Time clockNow() const;
  Time now() const;
  // started_at_, or less by as much as the clock was set back since.
  Time ownStart() const;
  void syncClock(const ctx::Context& c);
  // Holds the lock beside the SQLite file for the registry's life, shared
  // with the other registries of this process on the file.
  Status lockFile(const ctx::Context& c);
  void unlockFile();
  void beat(std::stop_token stop);
  void sweep(std::stop_token stop);

  db::Database db_;
  const std::string product_;
  log::Logger logger_;
  const Options opts_;
  std::string id_;
  Time started_at_{};
  std::chrono::steady_clock::time_point steady_start_{};
  std::atomic<int64_t> clock_offset_us_{0};  // database clock minus ours
  std::jthread heartbeat_;
  int file_lock_ = -1;
  std::pair<dev_t, ino_t> lock_key_{};
  std::once_flag leave_once_;

  struct namedStep {
    std::string name;
    RecoveryStep step;
  };
  std::mutex steps_mu_;  // steps_, sweeper_
  std::vector<namedStep> steps_;
  std::jthread sweeper_;
};

// Writes this process's row (migrating the table first) and starts its
// heartbeat; rows of gone processes of the product are removed.
Result<std::shared_ptr<Registry>> Join(const ctx::Context& c, db::Database db, std::string product,
                                       log::Logger logger = {}, Options opts = {});

}  // namespace vantri::instance
