// The WAL checkpoint of a SQLite file, off the writer. The engine's own
// checkpoint runs inside the commit that takes the log past its threshold,
// with a sync of the database file, while the one writer connection (and
// every write of the process behind it) waits. Here the writer only reports
// the size of the log after each commit, and a thread of the database copies
// the log into the file on a connection of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/db/statement.h"

struct sqlite3;

namespace vantri::db::detail {

class WalCheckpointer {
 public:
  struct Limits {
    // Log pages not yet copied into the file that start a checkpoint (the
    // engine's own threshold).
    int pages = 1000;
    // A log this long is restarted from its first page (a RESTART
    // checkpoint), so that it stays bounded when passive checkpoints never
    // catch up with the writes or readers keep old snapshots. The commit
    // that reports it waits for that checkpoint, so that the writer does
    // not race it for the lock.
    int restart_pages = 10000;
    // The least time between two checkpoints.
    std::chrono::milliseconds interval{5};
    // How long a restart waits for the locks of writers and readers (the
    // commit waiting on it, ten times this); after one that gave up, the
    // next comes ten times this later.
    std::chrono::milliseconds restart_wait{100};
  };

  // `open` makes the thread's connection, when it first has work.
  explicit WalCheckpointer(ConnFactory open) : WalCheckpointer(std::move(open), Limits{}) {}
  WalCheckpointer(ConnFactory open, Limits limits);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Turns the engine's checkpoint off on the writer connection and has its
  // commits report the log here. The writer must not outlive this.
  void Watch(Conn& writer);
  // Ends the thread and closes its connection; a checkpoint under way
  // finishes first. Commits reported afterwards start nothing.
  void Stop();

 private:
  static int Committed(void* self, sqlite3*, const char*, int pages);
  static int Busy(void* self, int count);
  void Wake(int pages);
  void AwaitRestart();
  void Run();

  const ConnFactory open_;
  const Limits limits_;
  // Pages of the log known to be in the file (0 again once the log restarts).
  std::atomic<int> copied_{0};
  std::atomic<bool> pending_{false};
  std::mutex mu_;
  std::condition_variable cv_;       // the thread's: work or the stop
  std::condition_variable rounds_cv_;  // a commit's: a round done
  bool stop_ = false;
  bool no_connection_ = false;  // the thread could not open its connection
  uint64_t rounds_ = 0;
  std::chrono::steady_clock::time_point busy_until_{}, restart_after_{};
  std::thread thread_;
};

// The engine's handle of a SQLite connection; null for any other.
sqlite3* SQLiteHandle(Conn& conn);

}  // namespace vantri::db::detail
