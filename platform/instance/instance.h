// The processes of a product that share one database: each live process
// keeps a row in process_registry with a heartbeat, so that start-up
// recovery on any instance closes only the runs whose process is gone.
//
//   VT_TRY(auto self, instance::Join(ctx, db, "caldrin", logger));
//   VT_TRY(auto gone, self->GoneOwners(ctx, "owner", "created_at"));
//   db.Exec(ctx, "UPDATE runs SET status = 'failed' WHERE status = 'running' AND " + gone.sql, gone.args);
//   ...
//   self->Leave();   // at shutdown; a killed process is seen gone by its pid or its stale heartbeat
//
// A process counts as live while its heartbeat is younger than the lease,
// unless it ran on this host (in this pid namespace) and its pid is no
// longer there, or is ours.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <string>
#include <string_view>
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
};

const db::Table<ProcessRecord>& DescribeTable(const ProcessRecord*);

// Creates or completes process_registry.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

struct Options {
  std::chrono::milliseconds heartbeat{std::chrono::seconds(5)};
  // A heartbeat older than this marks its process gone.
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  // This machine's name with its pid namespace, and this process's id (the
  // real ones when empty/0).
  std::string host{};
  int64_t pid = 0;
};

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
  // process but this one (RecoveryCutoff).
  Result<Filter> GoneOwners(const ctx::Context& c, std::string_view owner_column,
                            std::string_view time_column) const;
  // This process's start, or the start of the product's oldest other live
  // process when that is earlier: a row begun before it belongs to no live
  // process.
  Result<Time> RecoveryCutoff(const ctx::Context& c) const;
  // RecoveryCutoff, or this process's start when the registry cannot be
  // read (logged).
  Time Cutoff(const ctx::Context& c) const;

  // Stops the heartbeat and removes the row. Safe to call more than once.
  void Leave();

 private:
  friend Result<std::shared_ptr<Registry>> Join(const ctx::Context&, db::Database, std::string, log::Logger,
                                                Options);
  Registry(db::Database db, std::string product, log::Logger logger, Options opts);
  Result<std::vector<ProcessRecord>> live(const ctx::Context& c) const;
  void beat(std::stop_token stop);

  db::Database db_;
  const std::string product_;
  log::Logger logger_;
  const Options opts_;
  std::string id_;
  Time started_at_{};
  std::jthread heartbeat_;
  std::once_flag leave_once_;
};

// Writes this process's row (migrating the table first) and starts its
// heartbeat; rows of gone processes of the product are removed.
Result<std::shared_ptr<Registry>> Join(const ctx::Context& c, db::Database db, std::string product,
                                       log::Logger logger = {}, Options opts = {});

}  // namespace vantri::instance
