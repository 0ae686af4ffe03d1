#include "platform/instance/instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <condition_variable>
#include <fstream>
#include <map>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/util/uuid.h"

namespace vantri::instance {

namespace {

constexpr size_t kHostColumn = 255;

// The first line of a small file ("" when it cannot be read).
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return std::string(text::TrimSpace(line));
}

// This boot of this machine: its boot id, else its machine id with the
// boot time. Two machines of one name outside containers see the same pid
// namespace link, so the boot tells them apart. None known: an id of this
// process alone, so that no pid of another process is judged here.
std::string bootKey() {
  if (auto id = firstLine("/proc/sys/kernel/random/boot_id"); !id.empty()) return id;
  std::string machine = firstLine("/etc/machine-id");
  if (machine.empty()) machine = firstLine("/var/lib/dbus/machine-id");
  std::string btime;
  if (std::ifstream stat("/proc/stat"); stat) {
    for (std::string line; std::getline(stat, line);)
      if (line.rfind("btime ", 0) == 0) btime = std::string(text::TrimSpace(line.substr(6)));
  }
  if (!machine.empty() && !btime.empty()) return machine + "@" + btime;
  return "process-" + util::NewUUID();
}

// The machine's name, its pid namespace and its boot: pids are compared
// only between processes that see the same pids (containers on one machine
// may share a host name, and so may machines).
std::string hostName() {
  char buf[256] = {};
  std::string host = gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string("localhost");
  std::string rest;
  char ns[128] = {};
  const ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
  if (n > 0) rest += " " + std::string(ns, static_cast<size_t>(n));
  rest += " boot:" + bootKey();
  // Within the column: the name gives way (its ASCII, as host names are).
  if (host.size() + rest.size() > kHostColumn) host.resize(kHostColumn > rest.size() ? kHostColumn - rest.size() : 0);
  return host + rest;
}

constexpr auto kDefaultLease = std::chrono::seconds(30);

// The database server's clock, which every process of the database reads
// alike; none on SQLite (no server: this machine's clock).
std::optional<std::string_view> clockQuery(db::Dialect d) {
  switch (d) {
    case db::Dialect::Postgres: return "SELECT clock_timestamp()";
    case db::Dialect::MySQL: return "SELECT UTC_TIMESTAMP(6)";
    default: return std::nullopt;
  }
}

// The file of a SQLite database's main schema ("" in memory).
Result<std::string> sqliteFile(const ctx::Context& c, const db::Database& db) {
  VT_TRY(auto rows, db.Query(c, "PRAGMA database_list"));
  for (const auto& row : rows) {
    if (row.size() < 3) continue;
    auto name = db::ToText(row[1]);
    if (name && *name == "main") return db::ToText(row[2]);
  }
  return std::string();
}

}  // namespace

std::chrono::milliseconds LeaseFromEnv() {
  const char* v = std::getenv("PROCESS_LEASE_SECONDS");
  if (v == nullptr || *v == '\0') return kDefaultLease;
  auto n = text::ParseInt(v);
  if (!n || *n <= 0 || *n > 86400) return kDefaultLease;
  return std::chrono::seconds(*n);
}

const db::Table<ProcessRecord>& DescribeTable(const ProcessRecord*) {
  using R = ProcessRecord;
  static const auto t = db::Table<R>("process_registry")
      .Column("id", &R::ID, {.primary_key = true})
      .Column("product", &R::Product, {.size = 64, .not_null = true, .indexed = true})
      .Column("host", &R::Host, {.size = kHostColumn, .not_null = true})
      .Column("pid", &R::Pid)
      .Column("started_at", &R::StartedAt)
      .Column("heartbeat_at", &R::HeartbeatAt)
      .Column("lease_until", &R::LeaseUntil);
  return t;
}

Status AutoMigrate(const ctx::Context& c, const db::Session& s) { return db::Migrate<ProcessRecord>(c, s); }

Registry::Registry(db::Database db, std::string product, log::Logger logger, Options opts)
    : db_(std::move(db)), product_(std::move(product)), logger_(std::move(logger)), opts_([&] {
        if (opts.host.empty()) opts.host = hostName();
        if (opts.pid == 0) opts.pid = getpid();
        if (opts.lease.count() <= 0) opts.lease = LeaseFromEnv();
        if (opts.heartbeat.count() <= 0) opts.heartbeat = std::max(opts.lease / 6, std::chrono::milliseconds(1));
        if (!opts.sole) opts.sole = db_.GetDialect() == db::Dialect::SQLite;
        return opts;
      }()) {}

bool Registry::sole() const { return *opts_.sole; }

Registry::~Registry() { Leave(); }

namespace {

// The locks beside SQLite files that this process holds, by the lock
// file's device and inode, with the number of registries holding each.
// A POSIX record lock is the process's and ends when any descriptor of its
// file is closed: so each file is opened once, and closed only when its
// last holder leaves.
struct heldLock {
  int fd = -1;
  int holders = 0;
};
std::mutex& heldMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
// A child forked from this process holds none of them (record locks are
// not inherited): what it found in its copy of the map is forgotten.
std::map<std::pair<dev_t, ino_t>, heldLock>& heldLocks() {
  static auto* held = new std::map<std::pair<dev_t, ino_t>, heldLock>();
  static pid_t holder = getpid();
  if (holder != getpid()) {
    held->clear();
    holder = getpid();
  }
  return *held;
}

}  // namespace

Status Registry::lockFile(const ctx::Context& c) {
  VT_TRY(const std::string file, sqliteFile(c, db_));
  if (file.empty()) return {};
  const std::string path = file + ".process-lock";
  std::lock_guard lock(heldMu());
  auto& held = heldLocks();
  // Held already (a test's restarted server): shared, never opened again,
  // as closing a second descriptor of the file would drop the lock.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (auto it = held.find({st.st_dev, st.st_ino}); it != held.end()) {
      ++it->second.holders;
      lock_key_ = it->first;
      file_lock_ = it->second.fd;
      return {};
    }
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(NewError("open " + path + ": " + std::strerror(errno)));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &whole) != 0) {
    const int err = errno;
    close(fd);
    if (err == EAGAIN || err == EACCES)
      return Fail(NewError("the SQLite database " + file + " is in use by another running " + product_ +
                           " process (one process per SQLite file; several instances share PostgreSQL or MySQL)"));
    return Fail(NewError("lock " + path + ": " + std::strerror(err)));
  }
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Fail(NewError("stat " + path + ": " + std::strerror(err)));
  }
  lock_key_ = {st.st_dev, st.st_ino};
  held[lock_key_] = heldLock{.fd = fd, .holders = 1};
  file_lock_ = fd;
  return {};
}

void Registry::unlockFile() {
  if (file_lock_ < 0) return;
  file_lock_ = -1;
  std::lock_guard lock(heldMu());
  auto& held = heldLocks();
  auto it = held.find(lock_key_);
  if (it == held.end() || --it->second.holders > 0) return;
  close(it->second.fd);  // the last holder: releases the lock
  held.erase(it);
}

Time Registry::now() const {
  return std::chrono::floor<std::chrono::microseconds>(opts_.clock ? opts_.clock() : text::Now());
}

Time Registry::clockNow() const { return now() + std::chrono::microseconds(clock_offset_us_.load()); }

Time Registry::ownStart() const {
  const auto ran = std::chrono::steady_clock::now() - steady_start_;
  return std::min(started_at_, now() - std::chrono::floor<std::chrono::microseconds>(ran));
}

void Registry::syncClock(const ctx::Context& c) {
  const auto query = clockQuery(db_.GetDialect());
  if (!query) return;
  const Time before = now();
  auto row = db_.QueryRow(c, std::string(*query), {});
  const Time after = now();
  auto at = row ? db::ToTime((*row)[0]) : Result<Time>(std::unexpected(row.error()));
  if (!at) {
    logger_.Warn("database clock could not be read; the last offset is kept", {{"error", ErrorText(at.error())}});
    return;
  }
  const Time local = before + (after - before) / 2;
  clock_offset_us_.store(std::chrono::duration_cast<std::chrono::microseconds>(*at - local).count());
}

Result<std::shared_ptr<Registry>> Join(const ctx::Context& c, db::Database db, std::string product,
                                       log::Logger logger, Options opts) {
  VT_CHECK(AutoMigrate(c, db));
  const bool opts_sole_given = opts.sole.has_value();
  std::shared_ptr<Registry> r(new Registry(std::move(db), std::move(product), std::move(logger), std::move(opts)));
  // The process that owns a SQLite file is its only live one: a second
  // process on the file is refused, never taken for the first one's heir.
  if (r->sole() && r->db_.GetDialect() == db::Dialect::SQLite && !opts_sole_given) VT_CHECK(r->lockFile(c));
  r->syncClock(c);
  VT_TRY(auto live, r->live(c));
  std::vector<std::string> keep;
  for (const auto& p : live) keep.push_back(p.ID);
  db::List kept(keep.begin(), keep.end());
  kept.emplace_back(std::string());  // IN needs one value at least
  VT_CHECK(db::Delete<ProcessRecord>(c, r->db_, "product = ? AND id NOT IN ?", {r->product_, std::move(kept)}));

  ProcessRecord rec{.ID = util::NewUUID(),
                    .Product = r->product_,
                    .Host = r->opts_.host,
                    .Pid = r->opts_.pid,
                    .StartedAt = r->now(),
                    .HeartbeatAt = r->clockNow()};
  rec.LeaseUntil = rec.HeartbeatAt + r->opts_.lease;
  VT_CHECK(db::Insert(c, r->db_, rec));
  r->id_ = rec.ID;
  r->started_at_ = rec.StartedAt;
  r->steady_start_ = std::chrono::steady_clock::now();
  r->heartbeat_ = std::jthread([raw = r.get()](std::stop_token stop) { raw->beat(stop); });
  r->logger_.Info("process registered", {{"process_id", r->id_}, {"live_peers", static_cast<int64_t>(live.size())}});
  return r;
}

void Registry::beat(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_for(lock, stop, opts_.heartbeat, [] { return false; });
    if (stop.stop_requested()) return;
    syncClock(ctx::Background().WithTimeout(opts_.heartbeat));
    const Time at = clockNow();
    auto res = db_.Exec(ctx::Background().WithTimeout(opts_.heartbeat),
                        "UPDATE process_registry SET heartbeat_at = ?, lease_until = ? WHERE id = ?",
                        {at, at + opts_.lease, id_});
    if (!res) {
      logger_.Warn("process heartbeat failed", {{"error", ErrorText(res.error())}});
    } else if (res->rows_affected == 0) {
      // Removed by a peer that took this process for gone (a long stall):
      // written again, so that its runs are not closed from now on.
      ProcessRecord rec{.ID = id_, .Product = product_, .Host = opts_.host, .Pid = opts_.pid,
                        .StartedAt = started_at_, .HeartbeatAt = at, .LeaseUntil = at + opts_.lease};
      if (auto st = db::Insert(ctx::Background(), db_, rec); !st)
        logger_.Warn("process registry row could not be written again", {{"error", ErrorText(st.error())}});
    }
  }
}

Status Registry::AddRecovery(const ctx::Context& c, std::string name, RecoveryStep step) {
  Status st = step(c, *this);
  if (!st) logger_.Warn("recovery step failed", {{"step", name}, {"error", ErrorText(st.error())}});
  std::lock_guard lock(steps_mu_);
  steps_.push_back({std::move(name), std::move(step)});
  return st;
}

Status Registry::Recover(const ctx::Context& c) {
  // Our clock may have been stepped since the last beat.
  syncClock(c);
  std::vector<namedStep> steps;
  {
    std::lock_guard lock(steps_mu_);
    steps = steps_;
  }
  Status first;
  for (const auto& s : steps) {
    Status st = s.step(c, *this);
    if (st) continue;
    logger_.Warn("recovery step failed", {{"step", s.name}, {"error", ErrorText(st.error())}});
    if (first) first = st;
  }
  // Whatever such a row's process left is closed by now, and a row that is
  // missing counts as gone as well.
  if (first) {
    std::string where = "product = ? AND id <> ?";
    db::Args args{product_, id_};
    if (!sole()) where += And(heartbeatExpired(), args);
    VT_CHECK(db::Delete<ProcessRecord>(c, db_, where, args));
  }
  return first;
}

void Registry::StartRecovery() {
  std::lock_guard lock(steps_mu_);
  if (sweeper_.joinable() || id_.empty()) return;
  sweeper_ = std::jthread([this](std::stop_token stop) { sweep(stop); });
}

void Registry::StopRecovery() {
  std::jthread t;
  {
    std::lock_guard lock(steps_mu_);
    t = std::move(sweeper_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Registry::sweep(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    cv.wait_for(lock, stop, opts_.lease, [] { return false; });
    if (stop.stop_requested()) return;
    // A pass cut short by the stop leaves nothing half done: each step's
    // updates are conditional.
    ctx::Context c = ctx::Background().WithCancel();
    std::stop_callback cancel(stop, [&c] { c.Cancel(); });
    (void)Recover(c);
  }
}

void Registry::Leave() {
  StopRecovery();
  std::call_once(leave_once_, [this] {
    {
      std::lock_guard lock(steps_mu_);
      steps_.clear();  // the steps may hold what holds this registry
    }
    if (heartbeat_.joinable()) {
      heartbeat_.request_stop();
      heartbeat_.join();
    }
    if (!id_.empty()) {
      if (auto st = db::Delete<ProcessRecord>(ctx::Background().WithTimeout(std::chrono::seconds(5)), db_,
                                              "id = ?", {id_});
          !st)
        logger_.Warn("process registry row could not be removed", {{"error", ErrorText(st.error())}});
    }
    unlockFile();
  });
}

Filter Registry::heartbeatLive(std::string_view table) const {
  const std::string q = table.empty() ? std::string() : std::string(table) + ".";
  const Time now = clockNow();
  return Filter{.sql = "(" + q + "lease_until > ? OR (" + q + "lease_until IS NULL AND " + q + "heartbeat_at > ?))",
                .args = {now, now - opts_.lease}};
}

Filter Registry::heartbeatExpired() const {
  const Time now = clockNow();
  return Filter{.sql = "(lease_until <= ? OR (lease_until IS NULL AND heartbeat_at <= ?))",
                .args = {now, now - opts_.lease}};
}

Result<std::vector<ProcessRecord>> Registry::live(const ctx::Context& c) const {
  db::Args args{product_};
  const std::string where = "product = ?" + And(heartbeatLive(), args);
  VT_TRY(auto rows, db::Find<ProcessRecord>(c, db_, where, args, {.order_by = "started_at"}));
  std::vector<ProcessRecord> out;
  for (auto& p : rows) {
    if (p.ID != id_ && sole()) continue;
    if (p.ID != id_ && p.Host == opts_.host) {
      // On this machine a gone process is known at once: its pid is no
      // longer there, or it is ours (a restarted container).
      if (p.Pid == opts_.pid || p.Pid <= 0) continue;
      if (kill(static_cast<pid_t>(p.Pid), 0) != 0 && errno == ESRCH) continue;
    }
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<std::string>> Registry::goneHere(const ctx::Context& c) const {
  VT_TRY(auto rows, db::Find<ProcessRecord>(c, db_, "product = ? AND host = ? AND id <> ?",
                                            {product_, opts_.host, id_}));
  std::vector<std::string> out;
  for (const auto& p : rows) {
    if (p.Pid == opts_.pid || p.Pid <= 0 || (kill(static_cast<pid_t>(p.Pid), 0) != 0 && errno == ESRCH))
      out.push_back(p.ID);
  }
  return out;
}

Result<std::vector<std::string>> Registry::LiveIDs(const ctx::Context& c) const {
  VT_TRY(auto live_rows, live(c));
  std::vector<std::string> ids;
  for (const auto& p : live_rows) ids.push_back(p.ID);
  if (!id_.empty() && std::find(ids.begin(), ids.end(), id_) == ids.end()) ids.push_back(id_);
  return ids;
}

Result<Time> Registry::RecoveryCutoff(const ctx::Context& c) const {
  VT_TRY(auto live_rows, live(c));
  Time cutoff = ownStart();
  for (const auto& p : live_rows)
    if (p.ID != id_) cutoff = std::min(cutoff, p.StartedAt);
  return cutoff;
}

Time Registry::Cutoff(const ctx::Context& c) const {
  auto cutoff = RecoveryCutoff(c);
  if (cutoff) return *cutoff;
  logger_.Warn("live processes could not be read; recovery keeps to rows older than this process",
               {{"error", ErrorText(cutoff.error())}});
  return ownStart();
}

Result<Filter> Registry::GoneOwners(const ctx::Context& c, std::string_view owner_column,
                                    std::string_view time_column) const {
  VT_TRY(Time cutoff, RecoveryCutoff(c));
  // A row without an owner (NULL or empty) or without a time is one of
  // those written before owners were recorded.
  const std::string owner = "COALESCE(" + std::string(owner_column) + ", '')";
  const std::string time(time_column);
  const std::string unowned_older = "(" + owner + " <> '' OR " + time + " IS NULL OR " + time + " < ?)";
  if (sole()) {
    return Filter{.sql = "(" + owner + " <> ? AND " + unowned_older + ")", .args = {id_, cutoff}};
  }
  VT_TRY(auto here, goneHere(c));
  db::List gone_here(here.begin(), here.end());
  gone_here.emplace_back(std::string());  // IN needs one value at least
  db::Args args{id_, std::move(gone_here), product_};
  const std::string live_sql = And(heartbeatLive("process_registry"), args);
  args.emplace_back(cutoff);
  return Filter{.sql = "(" + owner + " <> ? AND (" + owner + " IN ? OR " + owner +
                       " NOT IN (SELECT id FROM process_registry WHERE product = ?" + live_sql + ")) AND " +
                       unowned_older + ")",
                .args = std::move(args)};
}

}  // namespace vantri::instance
