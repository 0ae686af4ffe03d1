/*
 * Checks the health of the service's parts, copies its configuration, graph store and SQLite
 * databases into a fresh folder, and runs that backup on a cron schedule. CheckHealth and
 * RunBackup store their outcome as table rows and return it even when the insert fails. A
 * scheduled firing goes through backupJob into RunBackup. mu_ guards the scheduler's state;
 * RunBackup does not take it, so a firing can proceed while a schedule call holds the lock.
 * RestoreScheduler or UpdateBackupSchedule creates the scheduler on first use, and after
 * ShutdownScheduler it is not started again.
 */
#include "products/brennic/ops/ops.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/scheduler/scheduler.h"
#include "products/brennic/graph/disk.h"

namespace vantri::brennic::ops {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kJobName = "ops:backup";

// The chosen value comes back trimmed: {"  ", " a.json "} gives "a.json". The fallback is returned
// as it stands.
std::string firstNonBlank(std::initializer_list<std::string_view> values, std::string_view fallback) {
  for (auto v : values) {
    auto t = text::TrimUnicodeSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return std::string(fallback);
}

// An absent time gives an empty string, not a null. ToJson for BackupSchedule therefore tests the
// time first and writes the JSON null itself.
std::string timeOrNull(const std::optional<Time>& t) { return t ? text::FormatRFC3339(*t) : std::string(); }

// Copies every byte of `from` (none is a copy too) into `to`, created or
// truncated for its owner only: copies of the configuration (signing key),
// the graph and the databases (password hashes, encrypted secrets).
Result<int64_t> copyFile(const fs::path& from, const fs::path& to) {
  // Reads errno, so call it before close or anything else can overwrite the value.
  auto fail = [](std::string what, const fs::path& p) {
    return Fail(NewError(what + " " + p.string() + ": " + std::strerror(errno)));
  };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    auto err = fail("open", to);
    ::close(in);
    return err;
  }
  std::error_code ec;
  // The mode passed to open counts only when the file is created; one that was there before would
  // keep its wider permissions.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  int64_t total = 0;
  char buf[1 << 16];
  Result<int64_t> result = total;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail("read", from);
      break;
    }
    // write may take less than asked: of 65536 bytes read, if 40000 are written, the next round
    // sends the other 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = fail("write", to);
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (!result) break;
    total += n;
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts. An earlier error
  // is kept, being closer to the cause.
  if (::close(out) != 0 && result) result = fail("close", to);
  if (!result) return result;
  return total;
}

// A consistent copy of a SQLite database, also while writers use it in WAL
// mode: the database's own VACUUM INTO, through a handle of its own.
Result<int64_t> copySQLite(const ctx::Context& c, const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // VACUUM INTO refuses a target that already holds data.
  fs::remove(to, ec);
  VT_TRY(auto handle, db::Database::Open("sqlite://" + from.string(), {.max_connections = 1}));
  VT_CHECK(handle.Exec(c, "VACUUM INTO ?", {to.string()}));
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, ec);
  auto n = fs::file_size(to, ec);
  // A size that cannot be read counts as 0 bytes and does not fail the backup, as the copy itself
  // is done by then.
  return ec ? int64_t{0} : static_cast<int64_t>(n);
}

// A folder for one backup alone, made exclusively under root: `name`, or
// `name`_2, _3, ... when an earlier backup of the same second holds it.
Result<fs::path> newBackupDir(const fs::path& root, const std::string& name) {
  std::error_code ec;
  fs::create_directories(root, ec);
  for (int n = 1; !ec && n <= 1000; ++n) {
    const fs::path dir = root / (n == 1 ? name : fmt::format("{}_{}", name, n));
    // create_directory returns false without an error when the folder already exists, so the next
    // number is tried; a real error sets ec, which ends the loop. Testing for existence first
    // would let two backups started together pick the same folder.
    if (!fs::create_directory(dir, ec)) continue;
    fs::permissions(dir, fs::perms::owner_all, ec);
    if (!ec) return dir;
  }
  return Fail(NewError(ec ? ec.message() : "every folder name of " + name + " is taken"));
}

// Also false for a directory and for a path that cannot be examined, so callers treat those as
// absent.
bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

// Resolves links and dots, also when the last parts of a path do not exist yet. A path that cannot
// be resolved equals nothing, not even itself.
bool samePath(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  auto ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

}  // namespace

// The pointer only selects the overload and is not read. The description is built at the first
// call and shared from then on, which is why a reference can be returned.
const db::Table<HealthRecord>& DescribeTable(const HealthRecord*) {
  static const auto t = db::Table<HealthRecord>("brennic_health_records")
                            .Column("id", &HealthRecord::ID, {.primary_key = true, .auto_increment = true})
                            .Column("status", &HealthRecord::Status, {.size = 16, .not_null = true, .indexed = true})
                            .Column("component", &HealthRecord::Component, {.size = 64, .not_null = true})
                            .Column("detail", &HealthRecord::Detail)
                            .Column("created_at", &HealthRecord::CreatedAt, {.set_at_insert = true});
  return t;
}

// The string defaults carry their own SQL quotes; the number has none.
const db::Table<BackupRecord>& DescribeTable(const BackupRecord*) {
  static const auto t =
      db::Table<BackupRecord>("brennic_backup_records")
          .Column("id", &BackupRecord::ID, {.primary_key = true, .auto_increment = true})
          .Column("target", &BackupRecord::Target, {.size = 64, .not_null = true, .indexed = true})
          .Column("type", &BackupRecord::Type, {.size = 16, .not_null = true, .default_value = "'full'"})
          .Column("path", &BackupRecord::Path, {.size = 512})
          .Column("size", &BackupRecord::Size, {.not_null = true, .default_value = "0"})
          .Column("status", &BackupRecord::Status, {.size = 16, .not_null = true, .default_value = "'success'"})
          .Column("error", &BackupRecord::Error)
          .Column("started_at", &BackupRecord::StartedAt, {.not_null = true})
          .Column("finished_at", &BackupRecord::FinishedAt);
  return t;
}

Json ToJson(const HealthRecord& r) {
  return Json{{"id", r.ID},
              {"status", r.Status},
              {"component", r.Component},
              {"detail", r.Detail},
              {"created_at", text::FormatRFC3339(r.CreatedAt)}};
}

// A backup without a finish time keeps the finished_at key with a null, so readers can rely on the
// key.
Json ToJson(const BackupRecord& r) {
  return Json{{"id", r.ID},
              {"target", r.Target},
              {"type", r.Type},
              {"path", r.Path},
              {"size", r.Size},
              {"status", r.Status},
              {"error", r.Error},
              {"started_at", text::FormatRFC3339(r.StartedAt)},
              {"finished_at", r.FinishedAt ? Json(text::FormatRFC3339(*r.FinishedAt)) : Json(nullptr)}};
}

Json ToJson(const BackupSchedule& s) {
  return Json{{"spec", s.Spec},
              {"enabled", s.Enabled},
              {"active", s.Active},
              {"next_run_at", s.NextRunAt ? Json(timeOrNull(s.NextRunAt)) : Json(nullptr)}};
}

OpsService::OpsService(db::Database db, log::Logger logger, std::shared_ptr<const config::Config> cfg,
                       OpsOptions options)
    : db_(std::move(db)), logger_(std::move(logger)), cfg_(std::move(cfg)), options_(std::move(options)) {
  // With a default configuration in place of a null one, the other methods can use cfg_ unchecked.
  if (!cfg_) cfg_ = std::make_shared<config::Config>();
  // The value under Brennic.Graph wins over the one under App; a blank one counts as unset.
  graphPath_ = firstNonBlank({cfg_->Brennic.Graph.Path, cfg_->App.BrennicGraphPath}, "temp/brennic_graph.json");
  backupDir_ = firstNonBlank({cfg_->App.BackupDir}, "temp/backup");
}

// The scheduler's work calls into this service: no firing outlives it.
OpsService::~OpsService() { ShutdownScheduler(); }

std::shared_ptr<OpsService> NewOpsService(db::Database db, log::Logger logger, std::shared_ptr<const config::Config> cfg,
                                          OpsOptions options) {
  return std::make_shared<OpsService>(std::move(db), std::move(logger), std::move(cfg), std::move(options));
}

// Stops at the first failure, so the health table may be migrated while the backup table is not.
vantri::Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<HealthRecord>(c, s));
  return db::Migrate<BackupRecord>(c, s);
}

// A list without an "overall" record, the empty list included, counts as healthy.
std::string OverallStatus(const std::vector<HealthRecord>& records) {
  for (const auto& r : records)
    if (r.Component == "overall") return r.Status;
  return "healthy";
}

std::vector<HealthRecord> OpsService::CheckHealth(const ctx::Context& c) {
  HealthRecord database{.Component = "database"};
  if (!db_) {
    database.Status = "unhealthy";
    database.Detail = "获取数据库句柄失败: " + ErrorText(db::ErrNotOpen());
  } else if (auto ping = db_.Exec(c.WithTimeout(5s), "SELECT 1"); !ping) {
    database.Status = "unhealthy";
    database.Detail = "数据库 ping 失败: " + ErrorText(ping.error());
  } else {
    database.Status = "healthy";
    database.Detail = "数据库连接正常";
  }
  std::string overall = database.Status == "unhealthy" || database.Status == "degraded" ? database.Status : "healthy";
  // A probe that was not set counts as healthy, with a detail saying it was skipped. A failing one
  // sets overall through the captured reference, so both probes must run before the overall record
  // is built.
  auto probe = [&](const char* component, const Probe& p, const char* skipped) {
    HealthRecord r{.Component = component};
    if (!p) {
      r.Status = "healthy";
      r.Detail = skipped;
      return r;
    }
    if (auto st = p(c); !st) {
      r.Status = "unhealthy";
      r.Detail = ErrorText(st.error());
      overall = "unhealthy";
    } else {
      r.Status = "healthy";
      r.Detail = "组件探测正常";
    }
    return r;
  };
  HealthRecord graph = probe("graph_store", graphHealth_, "未注入图存储探测函数，跳过");
  HealthRecord bus = probe("event_bus", eventBusHealth_, "未注入事件总线探测函数，跳过");
  std::vector<HealthRecord> out = {
      HealthRecord{.Status = overall, .Component = "overall", .Detail = "总体健康状态（healthy/degraded/unhealthy）"},
      database, graph, bus};
  // With the database down these inserts fail as well. That is only logged, and the caller still
  // gets all four records.
  for (auto& r : out) {
    if (auto st = db::Insert(c, db_, r); !st)
      logger_.Warn(c, "健康检查记录落库失败", {{"component", r.Component}, {"error", ErrorText(st.error())}});
  }
  logger_.Info(c, "健康检查完成", {{"overall", overall}, {"components", 3}});
  return out;
}

// The order matters: RunBackup gives the plain file name to the first source that claims it, so
// the opened database leads. The paths need not exist; RunBackup skips the missing ones.
std::vector<std::string> OpsService::sqliteCandidates() const {
  std::vector<std::string> out;
  auto add = [&](std::string p) {
    if (p.empty()) return;
    // Two settings may name one file: "a.db" and "./a.db" are kept once, in the first spelling.
    for (const auto& q : out)
      if (q == p || samePath(q, p)) return;
    out.push_back(std::move(p));
  };
  add(options_.platform_db_path);
  const std::string url = cfg_->Database.DatabaseURL;
  if (!url.empty() && !url.starts_with("postgresql")) add(url.starts_with("sqlite://") ? url.substr(9) : url);
  if (const char* env = std::getenv("PLATFORM_DB_PATH"); env && *env) add(env);
  add(firstNonBlank({cfg_->App.BrennicPlatformDBPath}, "temp/brennic_platform.db"));
  return out;
}

// Copies the configuration, then the graph, then the databases, and gives up at the first copy
// that fails. A source that does not exist is passed over. The outcome is in both halves of the
// pair: the record's status and the error, which is null on success.
std::pair<BackupRecord, Error> OpsService::RunBackup(const ctx::Context& c, const std::string& target_in) {
  BackupRecord rec;
  // The column holds 64 bytes: a longer word is cut at a character boundary.
  rec.Target = text::TrimUnicodeSpace(target_in).empty() ? std::string("manual")
                                                         : std::string(text::TruncateUtf8(target_in, 64));
  rec.StartedAt = text::Now();
  // Every failure leaves through here, so a failed record has a finish time but neither path nor
  // size. If storing it fails too, that is only logged and the first error is the one returned.
  auto fail = [&](Error err) {
    rec.Status = "failed";
    rec.Error = ErrorText(err);
    rec.Path.clear();
    rec.Size = 0;
    rec.FinishedAt = text::Now();
    if (auto st = db::Insert(c, db_, rec); !st)
      logger_.Warn(c, "备份失败记录落库失败", {{"error", ErrorText(st.error())}});
    logger_.Error(c, "备份失败", {{"target", rec.Target}, {"error", rec.Error}});
    return std::pair<BackupRecord, Error>{rec, err};
  };
  // Only SQLite files can be copied: a backup without the database is none.
  if (db_ && db_.GetDialect() != db::Dialect::SQLite)
    return fail(NewError(fmt::format("backup cannot copy a {} database", db::DialectName(db_.GetDialect()))));
  // Cut to whole seconds, since %S would otherwise print the fraction into the folder name.
  const auto secs = std::chrono::floor<std::chrono::seconds>(rec.StartedAt);
  auto made = newBackupDir(backupDir_, fmt::format("{:%Y%m%d_%H%M%S}", secs));
  if (!made) return fail(Wrap("创建备份目录失败: ", made.error()));
  const fs::path dir = *made;

  int64_t total = 0;
  std::vector<std::string> files;
  // Sources of one base name from different folders get distinct names, so
  // a later one never replaces an earlier one (the opened database first).
  std::vector<std::string> used;
  auto target = [&](const std::string& source) {
    const std::string base = fs::path(source).filename().string();
    std::string name = base;
    // "/a/x.db" and then "/b/x.db" become "x.db" and "2_x.db"; a third would be "3_x.db".
    for (int n = 2; std::find(used.begin(), used.end(), name) != used.end(); ++n) name = fmt::format("{}_{}", n, base);
    used.push_back(name);
    return dir / name;
  };
  // Looked up in the working directory of the process, not at a path taken from cfg_.
  if (!exists("config.yaml")) {
    logger_.Warn(c, "config.yaml 不存在，跳过配置文件备份");
  } else {
    auto n = copyFile("config.yaml", target("config.yaml"));
    if (!n) return fail(Wrap("复制 config.yaml 失败: ", n.error()));
    total += *n;
    files.push_back("config.yaml");
  }
  if (!exists(graphPath_)) {
    logger_.Warn(c, "图存储文件不存在，跳过", {{"path", graphPath_}});
  } else {
    // The journal before the snapshot: a snapshot written in between holds
    // all of the copied journal, which then names an older one and is left
    // out when the copy is opened.
    for (const std::string& source : {graph::JournalPath(graphPath_), graphPath_}) {
      // Only the journal may be missing. If the snapshot vanishes after the check above, the copy
      // fails and the backup with it, instead of passing as complete.
      if (source != graphPath_ && !exists(source)) continue;
      auto n = copyFile(source, target(source));
      if (!n) return fail(Wrap(fmt::format("复制图存储 {} 失败: ", source), n.error()));
      total += *n;
      files.push_back(source);
    }
  }
  for (const auto& p : sqliteCandidates()) {
    if (!exists(p)) continue;
    auto n = copySQLite(c, p, target(p));
    if (!n) return fail(Wrap(fmt::format("复制 SQLite 库 {} 失败: ", p), n.error()));
    total += *n;
    files.push_back(p);
  }
  rec.Path = dir.string();
  rec.Size = total;
  rec.Status = "success";
  rec.FinishedAt = text::Now();
  // Stored after the copying, so the copied database does not contain the row of its own backup. A
  // failed insert leaves the backup a success.
  if (auto st = db::Insert(c, db_, rec); !st) logger_.Warn(c, "备份记录落库失败", {{"error", ErrorText(st.error())}});
  logger_.Info(c, "备份完成", {{"target", rec.Target}, {"path", rec.Path}, {"size", rec.Size},
                               {"files", text::FormatList(files)}});
  return {rec, nullptr};
}

namespace {
// A missing row is an empty optional, not an error; callers must tell the two apart.
Result<std::optional<scheduler::SchedulerJob>> storedJob(const ctx::Context& c, const db::Database& db) {
  return db::First<scheduler::SchedulerJob>(c, db, "product = ? AND name = ?", {std::string("brennic"), std::string(kJobName)});
}
}  // namespace

// The function holds a plain pointer to this service, so it must not be called once the service is
// gone. It runs the backup under the background context: the deadline or cancellation of the
// firing does not reach the copying.
std::function<vantri::Status(const ctx::Context&, const std::string&)> OpsService::backupJob() {
  return [this](const ctx::Context&, const std::string& run_id) -> vantri::Status {
    auto [rec, err] = RunBackup(ctx::Background(), "scheduled");
    if (err) {
      logger_.Error("定时备份失败", {{"job", kJobName}, {"run_id", run_id}, {"error", ErrorText(err)}});
      // Returned as well as logged, so that the scheduler learns that the run failed.
      return Fail(err);
    }
    return {};
  };
}

// The caller holds mu_. The scheduler follows the stored job: its spec, its
// flag, its removal, and the job when another instance stores it.
vantri::Status OpsService::ensureScheduler() {
  if (!sched_) {
    // sched_ is set only after the migration succeeded, so a failed one is tried again at the next
    // call.
    if (auto st = scheduler::AutoMigrate(ctx::Background(), db_); !st) return Fail(Wrap("调度表迁移失败: ", st.error()));
    sched_ = scheduler::New(db_, "brennic", logger_);
    if (options_.registry) sched_->SetRegistry(options_.registry);
    sched_->Follow(kJobName, [this](const std::string& name) -> scheduler::JobFunc {
      // Only the backup job has work here; another name gets an empty function.
      if (name != kJobName) return {};
      return backupJob();
    });
  }
  // Kept apart from the creation above: after a shutdown the scheduler may still be created and
  // used to change the stored job, but it does not start.
  if (!running_ && !shutdown_) {
    sched_->Start();
    running_ = true;
    // A stored schedule runs here from now on, as stored.
    sched_->Sync();
  }
  return {};
}

// May be called repeatedly, and the destructor calls it once more. shutdown_ is set even when
// nothing runs, so a late RestoreScheduler cannot start the scheduler.
void OpsService::ShutdownScheduler() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
  if (!running_) return;
  // Waits with mu_ held. The backup job must therefore not take mu_, or a firing under way could
  // not finish before the 3 s are over.
  sched_->Stop(ctx::Background().WithTimeout(3s));
  running_ = false;
  logger_.Info("定时备份调度已随进程停止（配置保留，下次启动恢复）");
}

// Reports success even when the scheduler cannot be set up: the failure is logged, and a caller
// that starts the service is not held up by it.
vantri::Status OpsService::RestoreScheduler(const ctx::Context& c) {
  std::lock_guard lock(mu_);
  if (auto st = ensureScheduler(); !st) {
    logger_.Warn(c, "定时备份调度恢复失败（忽略，可在运维页面重新配置）", {{"error", ErrorText(st.error())}});
    return {};
  }
  auto job = storedJob(c, db_);
  if (job && *job && (*job)->Enabled) logger_.Info(c, "定时备份调度已随进程恢复", {{"spec", (*job)->Spec}});
  return {};
}

// The caller holds mu_, since running_ is read here. Without a stored job the result is a default
// BackupSchedule.
Result<BackupSchedule> OpsService::currentSchedule(const ctx::Context& c) {
  VT_TRY(auto job, storedJob(c, db_));
  BackupSchedule s;
  if (!job) return s;
  s.Spec = job->Spec;
  s.Enabled = job->Enabled;
  // Enabled is what the table says, Active what happens in this process. An enabled job whose spec
  // does not parse, or whose scheduler is not running here, is enabled but not active.
  s.Active = job->Enabled && running_ && scheduler::ParseSpec(job->Spec).has_value();
  s.NextRunAt = job->NextRunAt;
  return s;
}

// Only reads: it does not create or start the scheduler, so Active stays false until
// RestoreScheduler or UpdateBackupSchedule has done so.
Result<BackupSchedule> OpsService::GetBackupSchedule(const ctx::Context& c) {
  std::lock_guard lock(mu_);
  return currentSchedule(c);
}

Result<BackupSchedule> OpsService::UpdateBackupSchedule(const ctx::Context& c, const std::string& spec_in, bool enabled) {
  std::lock_guard lock(mu_);
  const std::string spec(text::TrimUnicodeSpace(spec_in));
  VT_CHECK(ensureScheduler());
  VT_TRY(auto stored, storedJob(c, db_));
  // Handled before the spec is looked at, so switching off works with an empty or invalid one.
  if (!enabled) {
    VT_CHECK(sched_->Unregister(kJobName));
    if (stored) logger_.Info(c, "定时备份已停止");
    return currentSchedule(c);
  }
  if (spec.empty()) return Fail(ierr::New(ierr::ErrInvalidRequest, "启用定时备份时 cron 表达式不能为空"));
  // A bad spec changes nothing.
  if (auto parsed = scheduler::ParseSpec(spec); !parsed)
    return Fail(ierr::New(ierr::ErrInvalidRequest,
                          "非法 cron 表达式 " + text::Quote(spec) + ": " + ErrorText(parsed.error()), parsed.error()));
  // The same spec, already enabled, is left alone and not registered anew.
  if (stored && stored->Enabled && stored->Spec == spec) return currentSchedule(c);
  VT_CHECK(sched_->Register(kJobName, spec, backupJob()));
  // Enabled through this instance: the stored flag is switched on too.
  VT_CHECK(sched_->Enable(kJobName, true));
  logger_.Info(c, "定时备份已启动（统一调度器）", {{"spec", spec}});
  return currentSchedule(c);
}

// A limit out of range becomes 50 and is not cut to the nearest bound: 0 and 201 both give 50,
// while 200 stays 200.
Result<std::vector<BackupRecord>> OpsService::ListBackups(const ctx::Context& c, int64_t limit) {
  if (limit < 1 || limit > 200) limit = 50;
  return db::Find<BackupRecord>(c, db_, "", {}, {.order_by = "id DESC", .limit = limit});
}

Result<BackupRecord> OpsService::GetBackup(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto row, db::First<BackupRecord>(c, db_, "id = ?", {static_cast<int64_t>(id)}));
  // A missing row has an error of its own, so callers can tell it from a failed query.
  if (!row) return Fail(ErrBackupNotFound);
  return std::move(*row);
}

}  // namespace vantri::brennic::ops
