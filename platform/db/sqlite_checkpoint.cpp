#include "platform/db/sqlite_checkpoint.h"

#include <pthread.h>
#include <sqlite3.h>

#include <shared_mutex>
#include <system_error>

namespace vantri::db::detail {

using Clock = std::chrono::steady_clock;

namespace {

// Held (shared) by every checkpoint thread while it calls into the engine,
// and (exclusive) by fork() from its start to its end: a forked child never
// starts with an engine lock that only a thread it lacks would release.
std::shared_mutex& EngineCalls() {
  static std::shared_mutex mu;
  return mu;
}

void WaitForEngineCallsAtFork() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::pthread_atfork([] { EngineCalls().lock(); }, [] { EngineCalls().unlock(); }, [] { EngineCalls().unlock(); });
  });
}

}  // namespace

WalCheckpointer::WalCheckpointer(ConnFactory open, Limits limits) : open_(std::move(open)), limits_(limits) {
  WaitForEngineCallsAtFork();
}

WalCheckpointer::~WalCheckpointer() { Stop(); }

void WalCheckpointer::Watch(Conn& writer) {
  sqlite3* db = SQLiteHandle(writer);
  if (!db) return;
  sqlite3_wal_autocheckpoint(db, 0);
  sqlite3_wal_hook(db, Committed, this);
}

void WalCheckpointer::Stop() {
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    thread = std::move(thread_);
  }
  cv_.notify_all();
  rounds_cv_.notify_all();
  if (thread.joinable()) thread.join();
}

// After each commit of the writer, with the pages the log holds. Never
// checkpoints here: wakes the thread, and past the restart bound waits for it.
int WalCheckpointer::Committed(void* self, sqlite3*, const char*, int pages) {
  static_cast<WalCheckpointer*>(self)->Wake(pages);
  return SQLITE_OK;
}

void WalCheckpointer::Wake(int pages) {
  int copied = copied_.load(std::memory_order_relaxed);
  if (pages < copied) {
    // The log started over since the last checkpoint.
    copied_.store(0, std::memory_order_relaxed);
    copied = 0;
  }
  if (pages - copied < limits_.pages && pages < limits_.restart_pages) return;
  if (!pending_.load(std::memory_order_relaxed) && !pending_.exchange(true)) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        pending_ = false;  // tried again at the next commit
        return;
      }
    }
    cv_.notify_one();
  }
  if (pages >= limits_.restart_pages) AwaitRestart();
}

// The writer holds its next commit back until the thread's next round (in
// which it restarts the log) is done, or the wait runs out.
void WalCheckpointer::AwaitRestart() {
  std::unique_lock lock(mu_);
  if (stop_ || no_connection_ || Clock::now() < restart_after_) return;
  const uint64_t round = rounds_;
  rounds_cv_.wait_for(lock, 10 * limits_.restart_wait, [&] { return stop_ || rounds_ != round; });
}

// The thread's connection waits for a lock (a restart's, for the writer and
// the readers) until its deadline or the stop.
int WalCheckpointer::Busy(void* p, int) {
  auto* self = static_cast<WalCheckpointer*>(p);
  std::unique_lock lock(self->mu_);
  if (self->stop_ || Clock::now() >= self->busy_until_) return 0;
  self->cv_.wait_for(lock, std::chrono::microseconds(200), [&] { return self->stop_; });
  return self->stop_ ? 0 : 1;
}

void WalCheckpointer::Run() {
  std::unique_ptr<Conn> conn;
  sqlite3* db = nullptr;
  Clock::time_point last{};
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [&] { return stop_ || pending_.load(); });
    // At most one round an interval.
    if (stop_ || cv_.wait_until(lock, last + limits_.interval, [&] { return stop_; })) break;
    pending_ = false;
    busy_until_ = Clock::now() + limits_.restart_wait;
    const bool may_restart = Clock::now() >= restart_after_;
    lock.unlock();
    std::shared_lock calls(EngineCalls());
    if (!db) {
      auto opened = open_();
      if (opened) {
        conn = std::move(*opened);
        db = SQLiteHandle(*conn);
        if (db) sqlite3_busy_handler(db, Busy, this);
      }
    }
    bool gave_up = false;
    if (db) {
      int log = 0, done = 0;
      int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      if (rc == SQLITE_OK && log >= limits_.restart_pages && may_restart) {
        {
          std::lock_guard relock(mu_);
          busy_until_ = Clock::now() + limits_.restart_wait;
        }
        // The next commit starts the log over.
        rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, &log, &done);
        gave_up = rc != SQLITE_OK;
      }
      if (rc == SQLITE_OK) copied_.store(done, std::memory_order_relaxed);
    }
    calls.unlock();
    lock.lock();
    no_connection_ = db == nullptr;
    if (gave_up) restart_after_ = Clock::now() + 10 * limits_.restart_wait;
    ++rounds_;
    rounds_cv_.notify_all();
    last = Clock::now();
  }
  lock.unlock();
  std::shared_lock calls(EngineCalls());
  conn.reset();
}

}  // namespace vantri::db::detail
