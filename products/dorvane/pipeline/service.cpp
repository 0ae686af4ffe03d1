/*
 * Keeps pipeline definitions and carries out their runs, with stages, steps, logs and artifacts
 * recorded in the database. StartRun stores a numbered run and queues it for the workers, or
 * executes it in the caller while no worker was started; ExternalTrigger runs only the deploy
 * steps, on a limited number of detached threads. The status in the run's row decides: a cancel or
 * a sweep writes it, and the executors check it before they begin a stage or a step. mu_ guards
 * the queues, the executing set and the step contexts, startMu_ the start flag and the execution
 * context. SetRegistry belongs before StartWorker, which reads the registry and starts threads
 * that use the owner.
 */
#include "products/dorvane/pipeline/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/next_number.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/gitops/records.h"

namespace vantri::dorvane::pipeline {

namespace fs = std::filesystem;

namespace {

// Opens a reference in a command: "${artifacts.dist/app}" names an artifact of the same run,
// "${artifacts.42.dist/app}" one of run 42.
constexpr std::string_view kRefOpen = "${artifacts.";

ierr::QErr internal(std::string detail) { return ierr::NewInternalServerError(std::move(detail)); }
ierr::QErr invalid(std::string detail) { return ierr::NewInvalidRequestError(std::move(detail)); }
ierr::QErr validation(std::string detail) { return ierr::New(ierr::ErrValidation, std::move(detail)); }
ierr::QErr runNotFound(uint64_t id) { return access::NotFound(fmt::format("pipeline run {} not found", id)); }

// Falls back on the error text, in lower case, for a key conflict that IsDuplicateKey does not
// recognise; databases word it differently.
bool isDupErr(const Error& err) {
  if (!err) return false;
  if (repository::IsDuplicateKey(err)) return true;
  std::string t = ErrorText(err);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return t.find("unique constraint") != std::string::npos || t.find("duplicate entry") != std::string::npos ||
         t.find("duplicate key") != std::string::npos;
}

Time now() { return std::chrono::system_clock::now(); }

// A path with its links resolved as far as it exists. ".." goes first, so
// that a missing folder before it cannot hide a link after it.
fs::path resolved(const fs::path& p) {
  // A failed resolution gives the empty path, which within() answers with false, so a path that
  // cannot be resolved is refused.
  std::error_code ec;
  auto r = fs::weakly_canonical(fs::absolute(p, ec).lexically_normal(), ec);
  return ec ? fs::path() : r;
}

// Compares whole path parts, not text: from "/a/b" to "/a/bc" the way is "../bc", which is
// outside. The base itself gives "." and counts as within. It looks at names only, so callers must
// pass normalized paths, with links resolved where links matter.
bool within(const fs::path& base, const fs::path& path) {
  if (base.empty() || path.empty()) return false;
  const fs::path rel = path.lexically_relative(base);
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != "..";
}

// A missing file is no error but none, so that loadAndParse can answer it as not found and keep
// real read errors apart.
Result<std::optional<std::string>> readWhole(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::optional<std::string>();
  std::ifstream in(p, std::ios::binary);
  if (!in) return Fail(NewError(fmt::format("open {}: {}", p.string(), std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Fail(NewError("read " + p.string()));
  return std::optional<std::string>(ss.str());
}

}  // namespace

bool pathWithin(const std::string& base, const std::string& path) { return within(resolved(base), resolved(path)); }

// --- pipeline files ---

Result<std::optional<std::string>> LocalPipelineFileProvider::Load(const ctx::Context& c, uint64_t repo_id,
                                                                   const std::string& path) {
  // The repository's URL is used as a folder on this machine, and the pipeline file must lie below
  // it.
  VT_TRY(auto repo, db::First<gitops::GitRepository>(c, db_, "id = ?", {repo_id}));
  if (!repo) return Fail(access::NotFound(fmt::format("git repository {} not found", repo_id)));
  const fs::path rel(path);
  // Joining with an absolute path would drop the repository folder altogether, so it is refused
  // before the join.
  if (rel.is_absolute()) return Fail(invalid(fmt::format("流水线文件路径 {} 越出仓库目录", text::Quote(path))));
  const fs::path base = resolved(repo->URL);
  const fs::path file = resolved(fs::path(repo->URL) / rel);
  // Both sides have their links resolved, so a link inside the repository that points elsewhere is
  // refused as "../x" is. The folder itself, from "" or ".", passes within() and needs the second
  // test.
  if (!within(base, file) || file == base)
    return Fail(invalid(fmt::format("流水线文件路径 {} 越出仓库目录", text::Quote(path))));
  return readWhole(file);
}

// --- construction ---

PipelineService::PipelineService(db::Database db, std::shared_ptr<Runner> runner,
                                 std::shared_ptr<DeployTrigger> deploy, std::shared_ptr<PipelineFileProvider> provider,
                                 int workers, log::Logger logger, PipelineServiceOptions options)
    : db_(db),
      repos_(NewPipelineRepos(db)),
      runner_(runner ? std::move(runner) : std::make_shared<ShellRunner>()),
      deploy_(std::move(deploy)),
      provider_(provider ? std::move(provider) : std::make_shared<LocalPipelineFileProvider>(db)),
      logger_(std::move(logger)),
      options_(options),
      workers_(workers > 0 ? workers : 3) {}

// External tasks are counted down first, then the workers and the sweeper are joined. The lock is
// given up before the joins because those threads need mu_ to wake and leave. Nothing in
// executeRun looks at stopping_, so a worker in the middle of a run holds the join until that run
// is over.
PipelineService::~PipelineService() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return externalTasks_ == 0; });
  }
  for (auto& t : threads_) t.join();
}

// The service must be owned by a shared_ptr: ExternalTrigger calls shared_from_this and
// StartWorker hands out a weak pointer.
std::shared_ptr<PipelineService> NewPipelineService(db::Database db, std::shared_ptr<Runner> runner,
                                                    std::shared_ptr<DeployTrigger> deploy,
                                                    std::shared_ptr<PipelineFileProvider> provider, int workers,
                                                    std::optional<log::Logger> logger, PipelineServiceOptions options) {
  return std::make_shared<PipelineService>(std::move(db), std::move(runner), std::move(deploy), std::move(provider),
                                           workers, logger ? *logger : log::Default(), options);
}

void PipelineService::SetExecContext(const ctx::Context& c) {
  std::lock_guard lock(startMu_);
  execCtx_ = c;
}

// Without a context set for execution, the caller's is used without its cancel, so that a run does
// not end because the request that started it did.
ctx::Context PipelineService::execContext(const ctx::Context& c) const {
  std::lock_guard lock(startMu_);
  return execCtx_ ? *execCtx_ : c.WithoutCancel();
}

// --- definitions ---

Status PipelineService::checkRepo(const ctx::Context& c, const PipelineDefinition& d) {
  // The repository must belong to the definition's project; otherwise a definition could run the
  // pipeline file of another project.
  VT_TRY(auto repo, db::First<gitops::GitRepository>(c, db_, "id = ?", {d.GitRepoID}));
  if (!repo) return Fail(access::NotFound(fmt::format("git repository {} not found", d.GitRepoID)));
  if (repo->ProjectID != d.ProjectID)
    return Fail(invalid(fmt::format("git repository {} 不属于项目 {}", d.GitRepoID, d.ProjectID)));
  return {};
}

// Defaults are filled in before the insert, and an id sent by the caller is dropped. A name
// already taken is learned from the failed insert: a lookup beforehand would let two creates at
// the same moment both go on.
Result<PipelineDefinition> PipelineService::CreateDefinition(const ctx::Context& c, PipelineDefinition d) {
  if (d.ProjectID == 0 || d.Name.empty()) return Fail(validation("流水线定义缺少 project_id 或 name"));
  if (d.PipelineFilePath.empty()) d.PipelineFilePath = kDefaultPipelineFile;
  if (d.Status.empty()) d.Status = kDefinitionEnabled;
  VT_CHECK(checkRepo(c, d));
  d.ID = 0;
  if (auto st = repos_.Definitions->Create(c, d); !st) {
    if (isDupErr(st.error()))
      return Fail(ierr::New(ierr::ErrDuplicateEntry,
                            fmt::format("流水线定义 (project_id={}, name={}) 已存在", d.ProjectID, d.Name)));
    return Fail(internal("创建流水线定义失败: " + ErrorText(st.error())));
  }
  return d;
}

Result<PipelineDefinition> PipelineService::definitionOf(const ctx::Context& c, uint64_t id) {
  VT_TRY(auto d, repos_.Definitions->GetByID(c, id));
  if (!d) return Fail(access::NotFound(fmt::format("pipeline definition {} not found", id)));
  return *d;
}

Result<PipelineDefinition> PipelineService::GetDefinition(const ctx::Context& c, uint64_t id) {
  return definitionOf(c, id);
}

Result<std::vector<PipelineDefinition>> PipelineService::ListDefinitions(const ctx::Context& c, uint64_t project_id,
                                                                         int64_t limit, int64_t offset) {
  // With a project given, limit and offset are not used; they apply to the list over all projects.
  if (project_id != 0) return repos_.Definitions->ListByProject(c, project_id);
  return repos_.Definitions->List(c, limit, offset);
}

Result<PipelineDefinition> PipelineService::UpdateDefinition(const ctx::Context& c, const PipelineDefinition& read,
                                                             PipelineDefinition d) {
  if (d.ID == 0) return Fail(validation("更新流水线定义缺少 id"));
  VT_CHECK(checkRepo(c, d));
  if (auto st = repos_.Definitions->Update(c, d, read); !st) {
    if (auto q = ierr::AsQuendel(st.error()); q && q->Status == 404) return definitionOf(c, d.ID);  // its own 404
    return Fail(internal("更新流水线定义失败: " + ErrorText(st.error())));
  }
  return d;
}

Status PipelineService::DeleteDefinition(const ctx::Context& c, uint64_t id) {
  return repos_.Definitions->Delete(c, id);
}
Status PipelineService::EnableDefinition(const ctx::Context& c, uint64_t id) {
  return repos_.Definitions->UpdateStatus(c, id, kDefinitionEnabled);
}
// The status is looked at when a run is started or triggered. executeRun does not ask again, so a
// run already queued still executes.
Status PipelineService::DisableDefinition(const ctx::Context& c, uint64_t id) {
  return repos_.Definitions->UpdateStatus(c, id, kDefinitionDisabled);
}

// --- runs ---

Result<PipelineRun> PipelineService::allocateRun(const ctx::Context& c, uint64_t definition_id,
                                                 const std::string& trigger_type, const std::string& triggered_by,
                                                 const std::string& status) {
  PipelineRun run;
  // The number is the highest one plus one, and the insert settles who gets it. If two starts both
  // read 7, both try 8; the loser's key conflict leads to another attempt, which reads 8 and takes
  // 9. The run is built anew each time so that it carries the fresh number and start time.
  VT_TRY(bool stored, repository::RetryWhileTaken([&]() -> Status {
    auto max = repos_.Runs->MaxRunNumber(c, definition_id);
    if (!max) return Fail(internal("查询流水线运行号失败: " + ErrorText(max.error())));
    run = PipelineRun{.DefinitionID = definition_id,
                      .RunNumber = *max + 1,
                      .TriggerType = trigger_type,
                      .Status = status,
                      .TriggeredBy = triggered_by,
                      .StartedAt = now(),
                      .Owner = owner_};
    auto st = repos_.Runs->Create(c, run);
    // A duplicate key is handed back as it came, since the retry goes by it. Other errors are
    // wrapped and end the attempts.
    if (!st && !repository::IsDuplicateKey(st.error()))
      return Fail(internal("创建流水线运行失败: " + ErrorText(st.error())));
    return st;
  }));
  if (stored) return run;
  return Fail(access::Coded("CONFLICT", 409, fmt::format("流水线运行号并发冲突，重试 {} 次仍失败，请稍后再试",
                                                          repository::kNumberAttempts)));
}

Result<PipelineFile> PipelineService::loadAndParse(const ctx::Context& c, const PipelineDefinition& d) {
  auto bytes = provider_->Load(c, d.GitRepoID, d.PipelineFilePath);
  if (!bytes) {
    // Errors that the definition itself causes, a missing repository or a path outside it, become
    // an invalid request; the rest is an internal error. An absent and an empty file are both
    // answered as not found further down.
    if (ierr::HasCode(bytes.error(), "NOT_FOUND") || ierr::HasCode(bytes.error(), "INVALID_REQUEST"))
      return Fail(invalid(fmt::format("流水线文件加载失败（repo={}, path={}）: {}", d.GitRepoID, d.PipelineFilePath,
                                      ErrorText(bytes.error()))));
    return Fail(internal("读取流水线文件失败: " + ErrorText(bytes.error())));
  }
  if (!*bytes || (*bytes)->empty())
    return Fail(access::NotFound(fmt::format("流水线文件 {} 不存在（repo={}）", d.PipelineFilePath, d.GitRepoID)));
  return ParsePipelineFile(**bytes);
}

bool PipelineService::enqueue(const ctx::Context& c, uint64_t run_id) {
  std::unique_lock lock(mu_);
  std::stop_callback wake(c.StopToken(), [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  cv_.wait(lock, [&] { return stopping_ || c.Done() || static_cast<int>(queue_.size()) < options_.QueueSize; });
  // On false the run was not queued and no worker will see it, so the caller has to finish it.
  if (stopping_ || c.Done()) return false;
  queue_.push_back(run_id);
  // One condition variable serves the workers, callers waiting for room, the sweeper and the
  // destructor. Waking a single thread could pick one that has nothing to do and leave the right
  // one asleep.
  cv_.notify_all();
  return true;
}

RunResult PipelineService::StartRun(const ctx::Context& c, uint64_t definition_id, const std::string& trigger_type,
                                    const std::string& triggered_by) {
  auto d = definitionOf(c, definition_id);
  if (!d) return {.Err = d.error()};
  if (d->Status != kDefinitionEnabled)
    return {.Err = invalid(fmt::format("流水线 {} 已禁用，拒绝启动", text::Quote(d->Name)))};
  // The row comes before the look at the pipeline file, so a start with a broken file leaves a
  // failed run that users can find.
  auto run = allocateRun(c, definition_id, trigger_type.empty() ? kTriggerManual : trigger_type,
                         triggered_by.empty() ? "system" : triggered_by, kStatusPending);
  if (!run) return {.Err = run.error()};
  // Parsed here only to tell the caller of a bad file at once. executeRun loads the file again, so
  // a change made while the run waits in the queue takes effect.
  if (auto file = loadAndParse(c, *d); !file) {
    finishRun(c, *run, kStatusFailed);
    return {.Run = *run, .Err = file.error()};
  }
  bool started;
  {
    std::lock_guard lock(startMu_);
    started = started_;
  }
  if (started) {
    if (!enqueue(c, run->ID)) {
      // The caller gave up on a full queue.
      finishRun(c, *run, kStatusFailed);
      return {.Run = *run, .Err = ierr::New(ierr::ErrServiceUnavailable, "流水线运行队列已满，启动已放弃")};
    }
    return {.Run = *run};
  }
  executeRun(execContext(c), run->ID);
  // executeRun works on its own copy, so the outcome is read back from the store. If that fails,
  // the caller gets the run as it was created.
  if (auto again = repos_.Runs->GetByID(c.WithoutCancel(), run->ID); again && *again) return {.Run = **again};
  return {.Run = *run};
}

RunResult PipelineService::ExternalTrigger(const ctx::Context& c, uint64_t definition_id,
                                           const std::string& triggered_by) {
  auto d = definitionOf(c, definition_id);
  if (!d) return {.Err = d.error()};
  if (d->Status != kDefinitionEnabled)
    return {.Err = invalid(fmt::format("流水线 {} 已禁用，拒绝外部触发", text::Quote(d->Name)))};
  // Stored as running at once, without a pending phase, because executeExternalRun adds stages and
  // steps only while the row says running.
  auto run = allocateRun(c, definition_id, kTriggerExternal, triggered_by.empty() ? "external" : triggered_by,
                         kStatusRunning);
  if (!run) return {.Err = run.error()};
  auto file = loadAndParse(c, *d);
  if (!file) {
    finishRun(c, *run, kStatusFailed);
    return {.Run = *run, .Err = file.error()};
  }
  const ctx::Context ec = execContext(c);
  bool started;
  {
    std::lock_guard lock(startMu_);
    started = started_;
  }
  if (started) {
    {
      // A free slot takes the run at once; otherwise it waits in the
      // bounded queue, or is refused.
      std::lock_guard lock(mu_);
      // The job holds copies of all it needs, as it may outlive this call. The file can be moved
      // out, since every way out of this branch returns before the code below that reads it.
      externalJob job{.ec = ec, .run = *run, .def = *d, .file = std::move(*file)};
      if (!stopping_ && externalActive_ < options_.ExternalMax) {
        // Both counters rise under the lock and before the thread exists: externalActive_ limits
        // the slots, externalTasks_ is what the destructor waits for. The thread's own shared
        // pointer keeps the service alive while it works.
        ++externalActive_;
        ++externalTasks_;
        executing_.insert(run->ID);
        std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
          self->externalExecutor(std::move(job));
        }).detach();
        return {.Run = *run};
      }
      // A waiting job is not in executing_ yet, so the sweep may fail its run when it waits too
      // long; externalExecutor checks for this before it executes.
      if (!stopping_ && static_cast<int>(externalQueue_.size()) < options_.ExternalQueueSize) {
        externalQueue_.push_back(std::move(job));
        return {.Run = *run};
      }
    }
    // Done after the lock is released, because it waits on the database and would hold up every
    // queue meanwhile.
    finishRun(c, *run, kStatusFailed);
    return {.Run = *run, .Err = ierr::New(ierr::ErrServiceUnavailable, "流水线外部运行队列已满，触发已拒绝")};
  }
  // The run is marked while the caller executes it, so that a sweep or recovery in this process
  // leaves it alone.
  beginExecuting(run->ID);
  auto st = executeExternalRun(ec, *run, *d, *file);
  endExecuting(run->ID);
  if (!st) return {.Run = *run, .Err = st.error()};
  if (auto again = repos_.Runs->GetByID(c.WithoutCancel(), run->ID); again && *again) return {.Run = **again};
  return {.Run = *run};
}

// Works through jobs in one slot: after its first job it takes the next from the queue and gives
// the slot back only when there is none or the service stops.
void PipelineService::externalExecutor(externalJob job) {
  for (;;) {
    // A run finished while it waited (cancelled, or failed by the sweep)
    // is not executed.
    auto now_run = repos_.Runs->GetByID(job.ec.WithoutCancel(), job.run.ID);
    if (!now_run || !*now_run) {
      logger_.Error("流水线运行不存在，跳过执行",
                    {{"run_id", job.run.ID}, {"error", now_run ? std::string("not found") : ErrorText(now_run.error())}});
    } else if ((*now_run)->Status != kStatusRunning) {
      logger_.Info("流水线运行已结束，跳过执行", {{"run_id", job.run.ID}, {"status", (*now_run)->Status}});
    } else {
      (void)executeExternalRun(job.ec, job.run, job.def, job.file);
    }
    // One hold of the lock covers the look at the queue and the release of the slot. Otherwise a
    // trigger could see all slots taken and queue its job just as the last executor leaves, and
    // the job would lie there. On a stop, queued jobs are not executed; their runs stay open for
    // the recovery of a later start.
    std::lock_guard lock(mu_);
    if (auto it = executing_.find(job.run.ID); it != executing_.end()) executing_.erase(it);
    if (stopping_ || externalQueue_.empty()) {
      --externalActive_;
      --externalTasks_;
      cv_.notify_all();
      return;
    }
    job = std::move(externalQueue_.front());
    externalQueue_.pop_front();
    executing_.insert(job.run.ID);
  }
}

Result<std::vector<PipelineRun>> PipelineService::ListRuns(const ctx::Context& c, uint64_t definition_id,
                                                           int64_t limit, int64_t offset) {
  // Definition 0 stands for no filter.
  if (definition_id != 0) return repos_.Runs->ListByDefinition(c, definition_id, limit, offset);
  return repos_.Runs->List(c, limit, offset);
}

Result<PipelineRun> PipelineService::GetRun(const ctx::Context& c, uint64_t run_id) {
  VT_TRY(auto r, repos_.Runs->GetByID(c, run_id));
  if (!r) return Fail(runNotFound(run_id));
  return *r;
}

Result<std::vector<PipelineStageRun>> PipelineService::GetStageRuns(const ctx::Context& c, uint64_t run_id) {
  // Asked first so that an unknown run gives a 404 and not an empty list.
  VT_CHECK(GetRun(c, run_id));
  return repos_.StageRuns->ListByRun(c, run_id);
}

Result<std::vector<PipelineStepRun>> PipelineService::GetStepRuns(const ctx::Context& c, uint64_t run_id) {
  VT_CHECK(GetRun(c, run_id));
  return repos_.StepRuns->ListByRun(c, run_id);
}

namespace {

// Continuation bytes have the bits 10 on top: 0x82 & 0xC0 is 0x80, while 0x41 gives 0x40 and the
// lead byte 0xE2 gives 0xC0.
bool continuation(char ch) { return (static_cast<unsigned char>(ch) & 0xC0) == 0x80; }

// The start of the character of s that holds byte i: one of the three
// bytes before it where a valid sequence starting there spans i, else i
// itself (a byte that is no UTF-8 is a character of its own).
size_t charStart(std::string_view s, size_t i) {
  // For the bytes E2 82 AC and i = 2, k = 1 finds 82, which starts nothing but is a continuation,
  // so the search goes on; k = 2 finds E2, whose length 3 is more than 2, and the answer is 0. A
  // byte that is no continuation ends the search, as no sequence from before it can reach over it.
  for (size_t k = 1; k <= 3 && k <= i; ++k) {
    uint32_t cp = 0;
    if (text::DecodeUtf8(s, i - k, cp) > k) return i - k;
    if (!continuation(s[i - k])) break;
  }
  return i;
}

// At least 1, for bytes that are no UTF-8 too; a zero here would let a reader stand still.
size_t charLen(std::string_view s, size_t i) {
  uint32_t cp = 0;
  const size_t n = text::DecodeUtf8(s, i, cp);
  return n == 0 ? 1 : n;
}

// At most max bytes of a regular file from offset on, or its last max
// bytes. A window starts and ends on character boundaries, and holds at
// least one character when any is left: paging by Offset + Text.size()
// always advances, over bytes that are no UTF-8 too.
Result<StepLog> readLogWindow(const std::string& path, std::optional<int64_t> offset, int64_t max) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer. The type is then checked on
  // the open descriptor, so check and reads concern the same file even if the path is replaced.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(NewError(path + ": " + std::strerror(errno)));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } guard{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(NewError(path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(NewError(path + ": not a regular file"));
  StepLog out{.Size = st.st_size};
  max = std::max<int64_t>(max, 1);
  // An offset below zero reads from the start, and one past the end gives an empty text at the
  // end. Without an offset the window is the tail.
  const int64_t start = offset ? std::clamp<int64_t>(*offset, 0, out.Size) : std::max<int64_t>(0, out.Size - max);
  // Three bytes before show the character the start falls in; six after
  // the window, that of its end (the start may move by three).
  const int64_t from = std::max<int64_t>(0, start - 3);
  // With 100 bytes, offset 50 and max 10, from is 47 and the buffer takes 3 + 10 + 6 = 19 bytes,
  // 47 to 65. Near the end of the file the second term cuts it to what is there.
  std::string buf(static_cast<size_t>(std::min<int64_t>(start - from + max + 6, out.Size - from)), '\0');
  size_t got = 0;
  // One pread may give less than asked for, so it is repeated from where it stopped. A zero means
  // that the file got shorter since fstat; the buffer is then cut to what was read, and begin is
  // bounded by it below.
  while (got < buf.size()) {
    const ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(NewError(path + ": " + std::strerror(errno)));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  // A window never starts inside a character: it starts after it.
  size_t begin = std::min(static_cast<size_t>(start - from), buf.size());
  // Asked for the second byte of a two-byte character, the window starts one byte later; the
  // window before it has taken or left that character whole.
  if (begin < buf.size()) {
    const size_t cs = charStart(buf, begin);
    if (cs < begin) begin = cs + charLen(buf, cs);
  }
  // The text can be longer than max when its only character is: with max 1 and a three-byte
  // character, end lands inside it, its start equals begin, and all three bytes are taken.
  size_t end = std::min(begin + static_cast<size_t>(max), buf.size());
  if (end < buf.size()) {
    const size_t cs = charStart(buf, end);
    // A character cut by the end is left to the next window, unless it is
    // the window's only one.
    if (cs < end) end = cs > begin ? cs : cs + charLen(buf, cs);
  }
  // The place where the text really starts, which may be up to three bytes after the one asked
  // for. Callers must page on from here and not from their own offset.
  out.Offset = from + static_cast<int64_t>(begin);
  out.Text = buf.substr(begin, end - begin);
  return out;
}

}  // namespace

// The step must belong to the run named in the request, so that an id from another run does not
// open its log. A step with no log path, such as a skipped one or a deploy, has an empty log and
// no error. Trouble in reading the file is answered as not found.
Result<StepLog> PipelineService::GetStepLog(const ctx::Context& c, uint64_t run_id, uint64_t step_run_id,
                                            std::optional<int64_t> offset) {
  VT_TRY(auto s, repos_.StepRuns->GetByID(c, step_run_id));
  if (!s || s->RunID != run_id)
    return Fail(access::NotFound(fmt::format("step run {} not found in run {}", step_run_id, run_id)));
  if (s->LogPath.empty()) return StepLog{};
  auto log = readLogWindow(s->LogPath, offset, options_.LogAnswerMax);
  if (!log) return Fail(access::NotFound("读取流水线日志失败: " + ErrorText(log.error())));
  return *log;
}

namespace {
// All or nothing: one entry with a missing field or a wrong type throws inside the loop, and the
// whole list counts as absent, so callers never work with half a manifest.
std::optional<std::vector<ArtifactEntry>> parseArtifacts(const JSON& doc) {
  if (doc.Empty()) return std::nullopt;
  auto v = json::Parse(doc.Raw());
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<ArtifactEntry> out;
  try {
    for (const auto& e : *v) {
      out.push_back(ArtifactEntry{.StepID = e.at("step_id").get<uint64_t>(),
                                  .StepName = e.at("step_name").get<std::string>(),
                                  .Path = e.at("path").get<std::string>(),
                                  .SizeBytes = e.at("size_bytes").get<int64_t>(),
                                  .SHA256 = e.at("sha256").get<std::string>()});
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}
}  // namespace

Result<std::optional<std::vector<ArtifactEntry>>> PipelineService::GetRunArtifacts(const ctx::Context& c,
                                                                                   uint64_t run_id) {
  VT_TRY(auto run, GetRun(c, run_id));
  return parseArtifacts(run.Artifacts);
}

// --- execution ---

void PipelineService::beginExecuting(uint64_t run_id) {
  // executing_ tells the sweep and the recovery which runs this process still works on; every
  // beginExecuting needs its endExecuting, or the run would be passed over for good.
  std::lock_guard lock(mu_);
  executing_.insert(run_id);
}
void PipelineService::endExecuting(uint64_t run_id) {
  std::lock_guard lock(mu_);
  if (auto it = executing_.find(run_id); it != executing_.end()) executing_.erase(it);
}

void PipelineService::StartWorker(const ctx::Context& c) {
  {
    std::lock_guard lock(startMu_);
    // A second call does nothing, so there is one pool and one sweeper for a service.
    if (started_) return;
    started_ = true;
  }
  // What a gone process left open can never end now.
  if (registry_) {
    (void)registry_->AddRecovery(c, "pipeline runs",
                                 [weak = weak_from_this()](const ctx::Context& rc, const instance::Registry&) -> Status {
                                   // Held weakly, so that the registry does not keep a service
                                   // alive that everyone else has let go.
                                   auto self = weak.lock();
                                   if (!self) return {};
                                   VT_CHECK(self->closeLeftOpen(rc));
                                   return {};
                                 });
  } else if (auto closed = closeLeftOpen(c); !closed) {
    logger_.Warn("僵死流水线运行收敛失败", {{"error", ErrorText(closed.error())}});
  }
  std::lock_guard lock(mu_);
  // The threads use this without owning it, which holds because the destructor joins them. Each
  // gets its own copy of the context.
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this, c] { worker(c); });
  threads_.emplace_back([this, c] { sweeper(c); });
  logger_.Info("流水线 worker 池已启动", {{"workers", workers_}});
}

void PipelineService::worker(ctx::Context c) {
  // The lock in the callback matters: without it a cancel could fall between a worker's check of
  // its condition and its sleep, and the wake-up would be lost.
  std::stop_callback wake(c.StopToken(), [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  for (;;) {
    uint64_t id;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || c.Done() || !queue_.empty(); });
      if (stopping_ || c.Done()) return;
      id = queue_.front();
      queue_.pop_front();
      // Marked in the same hold of the lock that takes the id from the queue, so that no sweep
      // finds a run that has left the queue but is not marked. The notify after it tells a caller
      // in enqueue that there is room.
      executing_.insert(id);
      cv_.notify_all();
    }
    executeRun(c, id);
    endExecuting(id);
  }
}

void PipelineService::sweeper(ctx::Context c) {
  std::stop_callback wake(c.StopToken(), [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  for (;;) {
    std::unique_lock lock(mu_);
    // True means that the service stops or the context ended; false means that a whole period went
    // by, and it is time to sweep.
    if (cv_.wait_for(lock, options_.SweepPeriod, [&] { return stopping_ || c.Done(); })) return;
    // sweepStaleRuns takes mu_ itself for each run, so sweeping with the lock still held would
    // block this thread on itself.
    lock.unlock();
    sweepStaleRuns(c);
  }
}

// The registry's id is written into each run as its owner, by which the recovery and the sweep
// later tell this process's runs from others. Runs made before this call have an empty owner.
void PipelineService::SetRegistry(std::shared_ptr<instance::Registry> registry) {
  registry_ = std::move(registry);
  owner_ = registry_ ? registry_->ID() : std::string();
}

Result<int64_t> PipelineService::closeLeftOpen(const ctx::Context& c) {
  std::vector<PipelineRun> open;
  // With a registry, just the runs of owners that are gone are closed. Without one, every
  // unfinished run counts as left over, which fits a single process on the database.
  if (registry_) {
    VT_TRY(auto gone, registry_->GoneOwners(c, "owner", "created_at"));
    VT_TRY(open, repos_.Runs->ListUnfinished(c, gone));
  } else {
    VT_TRY(open, repos_.Runs->ListUnfinished(c));
  }
  int64_t count = 0;
  for (auto& r : open) {
    {
      std::lock_guard lock(mu_);
      if (executing_.contains(r.ID)) continue;
    }
    finishRun(c, r, kStatusFailed);
    ++count;
  }
  VT_CHECK(repos_.Runs->CloseLeftOpen(c));
  if (count > 0) logger_.Warn("已停止进程遗留的流水线运行已标记为 failed", {{"count", count}});
  return count;
}

void PipelineService::sweepStaleRuns(const ctx::Context& c) {
  // Another live process's runs are its own, however long they take.
  auto open = registry_ ? repos_.Runs->ListUnfinished(c, instance::Filter{.sql = "owner = ?", .args = {owner_}})
                        : repos_.Runs->ListUnfinished(c);
  if (!open) {
    logger_.Warn("僵死流水线运行收敛失败", {{"error", ErrorText(open.error())}});
    return;
  }
  const Time cutoff = now() - options_.StaleAfter;
  int64_t count = 0;
  for (const auto& r : *open) {
    // The age counts from StartedAt, which allocateRun sets, so time spent waiting in a queue is
    // part of it. A run without a start time is left alone.
    if (!r.StartedAt || *r.StartedAt >= cutoff) continue;
    {
      // A run this process still executes keeps its real outcome.
      std::lock_guard lock(mu_);
      if (executing_.contains(r.ID)) continue;
    }
    // One run that cannot be closed does not stop the sweep; it stays unfinished and is met again
    // in the next period.
    if (auto st = repos_.Runs->Finish(c, r.ID, kStatusFailed, r.DurationMs, now()); !st) {
      logger_.Warn("僵死流水线运行收敛失败", {{"error", ErrorText(st.error())}});
      continue;
    }
    ++count;
  }
  if (count > 0) {
    const auto mins = std::chrono::duration_cast<std::chrono::minutes>(options_.StaleAfter);
    const auto secs = options_.StaleAfter - mins;
    logger_.Warn("已收敛僵死流水线运行为 failed",
                 {{"count", count}, {"timeout", fmt::format("{}m{}s", mins.count(), secs.count())}});
  }
}

// Read without the caller's cancel, because the question often comes up just after a cancel ended
// the context. A failed read counts as not cancelled.
bool PipelineService::isRunCancelled(const ctx::Context& c, uint64_t run_id) {
  auto r = repos_.Runs->GetByID(c.WithoutCancel(), run_id);
  return r && *r && (*r)->Status == kStatusCancelled;
}

bool PipelineService::runEnded(const ctx::Context& c, uint64_t run_id) {
  auto r = repos_.Runs->GetByID(c.WithoutCancel(), run_id);
  // A row that is gone or in any state but running counts as ended, pending too, so MarkRunning
  // has to come before the first use. A failed read counts as still running, so a short database
  // trouble does not stop a run.
  return r && (!*r || (*r)->Status != kStatusRunning);
}

void PipelineService::finishRun(const ctx::Context& c, PipelineRun& run, const std::string& status) {
  // The end must be recorded even when the context is what ended the run, so its cancel is left
  // out.
  const ctx::Context dc = c.WithoutCancel();
  // A cancel is final: whatever the executor found out, its status does not replace it, and the
  // caller's copy of the run is left as it was.
  if (isRunCancelled(dc, run.ID)) {
    logger_.Info("运行已被取消，保留 cancelled 终态", {{"run_id", run.ID}});
    return;
  }
  const Time end = now();
  const int64_t ms =
      run.StartedAt ? std::chrono::duration_cast<std::chrono::milliseconds>(end - *run.StartedAt).count() : 0;
  if (auto st = repos_.Runs->Finish(dc, run.ID, status, ms, end); !st)
    logger_.Error("回写流水线运行终态失败", {{"run_id", run.ID}, {"status", status}, {"error", ErrorText(st.error())}});
  // The caller's copy takes the end status even if the write failed, as StartRun and
  // ExternalTrigger return it.
  run.Status = status;
  run.DurationMs = ms;
  run.FinishedAt = end;
  logger_.Info("流水线运行结束", {{"run_id", run.ID}, {"status", status}, {"duration_ms", ms}});
}

void PipelineService::executeRun(const ctx::Context& c, uint64_t run_id) {
  auto got = repos_.Runs->GetByID(c, run_id);
  if (!got || !*got) {
    logger_.Error("流水线运行不存在，跳过执行",
                  {{"run_id", run_id}, {"error", got ? std::string("not found") : ErrorText(got.error())}});
    return;
  }
  PipelineRun run = **got;
  if (run.Status == kStatusCancelled) {
    logger_.Info("流水线运行已取消，跳过执行", {{"run_id", run_id}});
    return;
  }
  auto d = repos_.Definitions->GetByID(c, run.DefinitionID);
  if (!d || !*d) {
    finishRun(c, run, kStatusFailed);
    return;
  }
  const PipelineDefinition def = **d;
  // Only a run still pending moves on, so that a cancel in between wins.
  auto moved = repos_.Runs->MarkRunning(c, run_id);
  if (!moved) logger_.Error("更新运行状态失败", {{"run_id", run_id}, {"error", ErrorText(moved.error())}});
  if (isRunCancelled(c, run_id)) {
    logger_.Info("流水线运行已取消，跳过执行", {{"run_id", run_id}});
    return;
  }
  if (moved && !*moved) return;  // finished meanwhile (a sweep)
  run.Status = kStatusRunning;
  auto file = loadAndParse(c, def);
  if (!file) {
    logger_.Error("加载流水线文件失败", {{"run_id", run_id}, {"error", ErrorText(file.error())}});
    finishRun(c, run, kStatusFailed);
    return;
  }
  // Every run works in its own folder.
  auto work = artifactDir(run_id);
  if (!work) {
    logger_.Error("创建产物工作目录失败", {{"run_id", run_id}, {"error", ErrorText(work.error())}});
    finishRun(c, run, kStatusFailed);
    return;
  }
  // Grows over all stages, so a step can refer to artifacts of any earlier step of the run.
  Manifest manifest;
  bool failed = false;
  for (size_t i = 0; i < file->Stages.size(); ++i) {
    const auto& stage = file->Stages[i];
    PipelineStageRun sr{.RunID = run_id, .StageName = stage.Name, .Order = static_cast<int64_t>(i)};
    // The loop goes on after a failure only to record the rest: when the second of three stages
    // fails, the rows read success, failed, skipped.
    if (failed) {
      sr.Status = kStatusSkipped;
      (void)repos_.StageRuns->Create(c, sr);
      continue;
    }
    sr.Status = kStatusRunning;
    // Three answers: an error, false when the run is no longer running, true when the stage was
    // stored. The row's id is then in sr, for the steps to refer to.
    auto made = repos_.StageRuns->CreateWhileRunning(c, sr);
    if (!made) {
      logger_.Error("创建 stage 运行失败", {{"run_id", run_id}, {"stage", stage.Name}, {"error", ErrorText(made.error())}});
      failed = true;
      continue;
    }
    if (!*made) {
      // Closed meanwhile (a cancel, or another instance's recovery): no
      // further stage starts.
      logger_.Info("流水线运行已结束，停止执行", {{"run_id", run_id}, {"stage", stage.Name}});
      sr.Status = kStatusSkipped;
      (void)repos_.StageRuns->Create(c, sr);
      failed = true;
      continue;
    }
    // Not completed and no error means that the run was closed or cancelled meanwhile. That counts
    // as failed here just to skip the later stages; for a cancelled run finishRun keeps the
    // cancelled status.
    auto [completed, err] = executeStage(c, run, def, stage, sr, *work, manifest);
    if (completed && !err) continue;
    logger_.Error("stage 执行失败", {{"run_id", run_id}, {"stage", stage.Name}, {"error", err ? ErrorText(err) : ""}});
    failed = true;
  }
  if (!failed) {
    // Saved before the status changes, so whoever sees the run as successful can already find its
    // artifacts. A failed or cancelled run saves none.
    saveRunArtifacts(c, run_id, manifest);
    finishRun(c, run, kStatusSuccess);
  } else {
    finishRun(c, run, kStatusFailed);
  }
}

void PipelineService::markSkippedSteps(const ctx::Context& c, const PipelineRun& run, const PipelineStageRun& sr,
                                       std::span<const StepDef> steps) {
  for (const auto& s : steps) {
    PipelineStepRun st{.RunID = run.ID, .StageRunID = sr.ID, .StepName = s.Name, .Command = s.Command,
                       .StepType = s.Type, .Status = kStatusSkipped};
    // Stops at the first row that cannot be stored; these rows only inform, so the error goes no
    // further.
    if (!repos_.StepRuns->Create(c, st)) return;
  }
}

std::pair<bool, Error> PipelineService::executeStage(const ctx::Context& c, const PipelineRun& run,
                                                     const PipelineDefinition& d, const StageDef& stage,
                                                     const PipelineStageRun& sr, const std::string& work,
                                                     Manifest& manifest) {
  // Every status below is written only while the run is still running: a
  // run closed meanwhile (cancelled, or failed by another instance while
  // this one stalled) keeps what its closing wrote, and its remaining steps
  // are recorded as skipped, never run.
  const std::span<const StepDef> steps(stage.Steps);
  for (size_t j = 0; j < steps.size(); ++j) {
    const auto& step = steps[j];
    // Cheap look before the step's row is made. The run can still be closed right after it, which
    // is why CreateWhileRunning checks once more together with the insert.
    if (runEnded(c, run.ID)) {
      markSkippedSteps(c, run, sr, steps.subspan(j));
      return {false, nullptr};
    }
    PipelineStepRun st{.RunID = run.ID, .StageRunID = sr.ID, .StepName = step.Name, .Command = step.Command,
                       .StepType = step.Type, .Status = kStatusRunning};
    auto made = repos_.StepRuns->CreateWhileRunning(c, st);
    if (!made) return {false, internal("创建 step 运行失败: " + ErrorText(made.error()))};
    if (!*made) {
      markSkippedSteps(c, run, sr, steps.subspan(j));
      return {false, nullptr};
    }
    StepOutcome out;
    if (step.Type == kStepDeploy) {
      out = runDeployStep(c, run, d, step);
    } else {
      out = runShellStep(c, run, d, step, st, work, manifest);
      // Artifacts are collected only from a step that succeeded. A declared path outside the work
      // folder turns that success into a failure with code -1.
      if (out.ExitCode == 0 && !out.Err) {
        if (auto col = collectStepArtifacts(step, st, work, manifest); !col) out = {-1, col.error()};
      }
    }
    if (out.ExitCode == 0 && !out.Err) {
      (void)repos_.StepRuns->Transition(c, st, kStatusRunning, kStatusSuccess);
      continue;
    }
    // The killed step itself shows just -1, so the run's row decides whether it is recorded as
    // cancelled or as failed.
    const bool cancelled = isRunCancelled(c, run.ID);
    const char* status = cancelled ? kStatusCancelled : kStatusFailed;
    (void)repos_.StepRuns->Transition(c, st, kStatusRunning, status);
    // From j + 1 on, because this step has its own row already; the calls above start at j, where
    // the step got none.
    markSkippedSteps(c, run, sr, steps.subspan(j + 1));
    (void)repos_.StageRuns->Transition(c, sr, kStatusRunning, status);
    if (cancelled) return {false, nullptr};
    if (out.Err) return {false, out.Err};
    return {false, internal(fmt::format("step {} 退出码 {}", text::Quote(step.Name), out.ExitCode))};
  }
  // Completed only while the run still runs.
  auto done = repos_.StageRuns->Transition(c, sr, kStatusRunning, kStatusSuccess);
  // False means that someone closed the run while its last step ran, so the stage does not count
  // as completed. An error of this write alone does not fail the stage.
  if (done && !*done) return {false, nullptr};
  return {true, nullptr};
}

StepOutcome PipelineService::runShellStep(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                                          const StepDef& step, const PipelineStepRun& sr, const std::string& work,
                                          const Manifest& manifest) {
  // The log's name contains the step's id, so the step must have been stored before.
  auto log = stepLogPath(run, sr);
  if (!log) return {-1, log.error()};
  std::vector<std::string> named;
  auto command = resolveArtifactRefs(c, run, d, step.Command, manifest, &named);
  if (!command) return {-1, command.error()};
  // A copy takes the resolved command. The step's row keeps the command as written, with its
  // references, while only the runner sees the paths put in their place.
  StepDef resolved_step = step;
  resolved_step.Command = *command;
  // The confined step reads the files it names, and no other file of other runs.
  resolved_step.ReadablePaths = std::move(named);
  // Registered before the last look at the run's status, so that a cancel
  // either is seen here or ends this context.
  const ctx::Context sc = c.WithCancel();
  {
    std::lock_guard lock(mu_);
    // Keyed by the run alone: its steps run one after the other, so there is one context at a
    // time, and the entry is removed before the next step adds its own.
    stepCtx_.insert_or_assign(run.ID, sc);
  }
  // CancelRun works in the opposite order, first the status and then the context. If it finds no
  // context here, its status was written before this read and is seen now.
  if (runEnded(c, run.ID)) sc.Cancel();
  StepOutcome out = runner_->RunStep(sc, run.ID, &resolved_step, work, *log);
  {
    std::lock_guard lock(mu_);
    stepCtx_.erase(run.ID);
  }
  (void)repos_.StepRuns->SetResult(c, sr.ID, out.ExitCode, *log);
  return out;
}

// Code 0 means that the trigger was taken without an error. Every other way out carries an error
// with its -1, and executeExternalRun relies on that to stop.
StepOutcome PipelineService::runDeployStep(const ctx::Context& c, const PipelineRun& run, const PipelineDefinition& d,
                                           const StepDef& step) {
  if (!deploy_) return {-1, internal("未配置 DeployTrigger（server 未注入），无法执行 meravoy_deploy 步骤")};
  if (step.SyncTargetID == 0)
    return {-1, validation(fmt::format("meravoy_deploy 步骤 {} 缺少 sync_target_id", text::Quote(step.Name)))};
  // Only a target of the definition's own project.
  auto target = db::First<gitops::SyncTarget>(c, db_, "id = ?", {step.SyncTargetID});
  if (!target) return {-1, target.error()};
  if (!*target) return {-1, access::NotFound(fmt::format("sync target {} not found", step.SyncTargetID))};
  if ((*target)->ProjectID != d.ProjectID)
    return {-1, invalid(fmt::format("sync target {} 不属于项目 {}", step.SyncTargetID, d.ProjectID))};
  logger_.Info("触发 GitOps 部署", {{"run_id", run.ID}, {"step", step.Name}, {"sync_target_id", step.SyncTargetID}});
  if (auto st = deploy_->TriggerDeploy(c, step.SyncTargetID, run.TriggeredBy); !st) return {-1, st.error()};
  return {0, nullptr};
}

Status PipelineService::executeExternalRun(const ctx::Context& c, PipelineRun& run, const PipelineDefinition& d,
                                           const PipelineFile& file) {
  Error failure;
  // As in executeStage, a run closed meanwhile starts nothing more and
  // keeps the statuses its closing wrote.
  bool closed = false;
  for (size_t i = 0; i < file.Stages.size() && !failure && !closed; ++i) {
    const auto& stage = file.Stages[i];
    // The stage starts as skipped and is raised only by its deploy steps. A stage with just shell
    // steps stays skipped, one with a shell and a deploy step ends as success when the deploy
    // does, and the shell step gets no row.
    PipelineStageRun sr{.RunID = run.ID, .StageName = stage.Name, .Status = kStatusSkipped,
                        .Order = static_cast<int64_t>(i)};
    auto made_stage = repos_.StageRuns->CreateWhileRunning(c, sr);
    if (!made_stage) {
      logger_.Error("创建 stage 运行失败",
                    {{"run_id", run.ID}, {"stage", stage.Name}, {"error", ErrorText(made_stage.error())}});
      finishRun(c, run, kStatusFailed);
      return Fail(internal("创建 stage 运行失败: " + ErrorText(made_stage.error())));
    }
    if (!*made_stage) break;
    bool any = false;
    for (const auto& step : stage.Steps) {
      if (step.Type != kStepDeploy) continue;
      any = true;
      PipelineStepRun st{.RunID = run.ID, .StageRunID = sr.ID, .StepName = step.Name, .Command = step.Command,
                         .StepType = step.Type, .Status = kStatusRunning};
      auto made = repos_.StepRuns->CreateWhileRunning(c, st);
      if (!made) {
        logger_.Error("创建 step 运行失败", {{"run_id", run.ID}, {"step", step.Name}, {"error", ErrorText(made.error())}});
        finishRun(c, run, kStatusFailed);
        return Fail(internal("创建 step 运行失败: " + ErrorText(made.error())));
      }
      if (!*made) {
        // Leaves the inner loop here and the outer one by its condition, and keeps the stage from
        // being marked as successful below.
        closed = true;
        break;
      }
      auto out = runDeployStep(c, run, d, step);
      if (out.ExitCode == 0 && !out.Err) {
        (void)repos_.StepRuns->Transition(c, st, kStatusRunning, kStatusSuccess);
        continue;
      }
      (void)repos_.StepRuns->Transition(c, st, kStatusRunning, kStatusFailed);
      (void)repos_.StageRuns->Transition(c, sr, kStatusSkipped, kStatusFailed);
      // Doubles as the stop sign: the outer loop ends once failure is set, so later stages get no
      // rows.
      failure = out.Err;
      break;
    }
    if (any && !failure && !closed) (void)repos_.StageRuns->Transition(c, sr, kStatusSkipped, kStatusSuccess);
  }
  if (!failure) {
    finishRun(c, run, kStatusSuccess);
    return {};
  }
  finishRun(c, run, kStatusFailed);
  return Fail(failure);
}

// Cancelling a run that has ended does nothing and is no error, so a repeated cancel is harmless.
Status PipelineService::CancelRun(const ctx::Context& c, uint64_t run_id) {
  VT_TRY(auto run, GetRun(c, run_id));
  if (run.Status != kStatusPending && run.Status != kStatusRunning) return {};
  // The status goes first. If the processes were ended before it, the executor could see the dead
  // step while the row still says running, and record the run as failed.
  VT_CHECK(repos_.Runs->Finish(c, run_id, kStatusCancelled, 0, now()));
  {
    std::lock_guard lock(mu_);
    if (auto it = stepCtx_.find(run_id); it != stepCtx_.end()) it->second.Cancel();
  }
  // Ending the context already asks the runner to stop; a runner that tracks processes is told
  // directly as well. If that fails it is only logged, as the run is cancelled in the store by
  // then.
  if (auto* tracker = dynamic_cast<ProcessTracker*>(runner_.get())) {
    if (auto st = tracker->KillRun(run_id); !st)
      logger_.Warn("终止运行子进程失败（降级为仅置 cancelled）", {{"run_id", run_id}, {"error", ErrorText(st.error())}});
  }
  return {};
}

// --- artifacts ---

Result<std::string> PipelineService::stepLogPath(const PipelineRun& run, const PipelineStepRun& sr) {
  std::string dir;
  // A runner that names no log folder gets the default one; the ShellRunner made here serves for
  // its folders and runs nothing.
  if (auto* p = dynamic_cast<LogDirProvider*>(runner_.get())) {
    VT_TRY(dir, p->LogDirFor(run.ID));
  } else {
    ShellRunner fallback;
    VT_TRY(dir, fallback.LogDirFor(run.ID));
  }
  return (fs::path(dir) / fmt::format("step_{}.log", sr.ID)).string();
}

Result<std::string> PipelineService::artifactDir(uint64_t run_id) {
  if (auto* p = dynamic_cast<ArtifactDirProvider*>(runner_.get())) return p->ArtifactDirFor(run_id);
  ShellRunner fallback;
  return fallback.ArtifactDirFor(run_id);
}

Status PipelineService::collectStepArtifacts(const StepDef& step, const PipelineStepRun& sr, const std::string& work,
                                             Manifest& manifest) {
  std::error_code ec;
  const fs::path base = fs::absolute(work, ec).lexically_normal();
  for (const auto& declared : step.Artifacts.Paths) {
    std::string norm = declared;
    // Turned into slashes before the check, so that "..\x" is seen as a step up and not as one odd
    // file name.
    std::replace(norm.begin(), norm.end(), '\\', '/');
    // With the base /w/7, "../8/x" becomes /w/8/x and is refused. An absolute declaration replaces
    // the base in the join and is refused in the same way, unless it lies in the work folder.
    const fs::path file = (base / fs::path(norm)).lexically_normal();
    if (!within(base, file))
      return Fail(validation(
          fmt::format("step {} 产物声明路径 {} 越出产物工作目录，拒绝登记", text::Quote(step.Name), text::Quote(norm))));
    // Opened once from the workspace, without links or waiting: what the
    // command user put there since the step is never followed.
    auto got = ReadArtifact(base.string(), file.lexically_relative(base).string());
    if (!got) {
      // An artifact that cannot be read or is too large is left out with a warning, and the step
      // still counts as successful.
      logger_.Warn("计算产物 checksum 失败，跳过登记", {{"path", norm}, {"error", ErrorText(got.error())}});
      continue;
    }
    if (!*got) continue;  // only regular files
    // The path is kept as declared, apart from the slashes, and lookups compare it letter by
    // letter: what was declared as "./dist/a" is found only under that name.
    manifest.push_back(ArtifactEntry{.StepID = sr.ID, .StepName = step.Name, .Path = norm,
                                     .SizeBytes = (*got)->SizeBytes, .SHA256 = (*got)->SHA256});
  }
  return {};
}

Result<std::string> PipelineService::resolveArtifactRefs(const ctx::Context& c, const PipelineRun& run,
                                                         const PipelineDefinition& d, const std::string& command,
                                                         const Manifest& manifest, std::vector<std::string>* named) {
  if (command.find(kRefOpen) == std::string::npos) return command;
  std::string out;
  size_t pos = 0;
  for (;;) {
    // In "cp ${artifacts.dist/a} x" the reference starts at 3, its body at 15, and the brace is at
    // 21. "cp " and the path are copied, pos becomes 22, and the tail " x" is added after the
    // loop.
    const size_t at = command.find(kRefOpen, pos);
    if (at == std::string::npos) break;
    out.append(command, pos, at - pos);
    const size_t close = command.find('}', at + kRefOpen.size());
    // A reference without its closing brace is no reference: the rest of the command is copied as
    // written.
    if (close == std::string::npos) {
      pos = at;
      break;
    }
    const std::string_view body(command.data() + at + kRefOpen.size(), close - at - kRefOpen.size());
    VT_TRY(auto path, lookupArtifactRef(c, run, d, body, manifest));
    // An artifact nobody registered leaves the text of the reference as it stands. Only errors,
    // such as an unknown run, stop the step.
    if (path.empty()) {
      out.append(command, at, close + 1 - at);
    } else {
      out += path;
      // These paths become the files the confined step may read outside its own folder, so only
      // resolved references are listed.
      if (named) named->push_back(path);
    }
    pos = close + 1;
  }
  out.append(command, pos, std::string::npos);
  return out;
}

Result<std::string> PipelineService::lookupArtifactRef(const ctx::Context& c, const PipelineRun& run,
                                                       const PipelineDefinition& d, std::string_view body,
                                                       const Manifest& manifest) {
  uint64_t ref_run = run.ID;
  std::string_view path = body;
  // What stands before the first dot is a run id only if all of it is a number above zero.
  // "42.dist/app.txt" is dist/app.txt of run 42; "app.tar.gz" is a path of this run, as is a path
  // that starts with a dot. "7.txt" reads as "txt" of run 7.
  if (const size_t dot = body.find('.'); dot != std::string_view::npos && dot > 0) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + dot, n);
    if (ec == std::errc() && end == body.data() + dot && n > 0) {
      ref_run = n;
      path = body.substr(dot + 1);
    }
  }
  std::optional<Manifest> other;
  const Manifest* entries = &manifest;
  if (ref_run != run.ID) {
    VT_TRY(auto r, repos_.Runs->GetByID(c, ref_run));
    if (!r) return Fail(runNotFound(ref_run));
    // Only runs of the same project.
    VT_TRY(auto rd, repos_.Definitions->GetByID(c, r->DefinitionID));
    // A run of another project gets the same answer as one that does not exist, so the reply does
    // not tell that it is there.
    if (!rd || rd->ProjectID != d.ProjectID) return Fail(runNotFound(ref_run));
    // The manifest is stored only by a run that succeeded, so one that failed or still runs has
    // none here, and the reference stays unresolved.
    other = parseArtifacts(r->Artifacts).value_or(Manifest{});
    entries = &*other;
  }
  if (entries->empty()) return std::string();
  for (const auto& e : *entries) {
    if (e.Path != path) continue;
    VT_TRY(auto dir, artifactDir(ref_run));
    // The folder as it really is; below it, a link left by that run makes
    // the confined step refuse the path.
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return Fail(internal("产物目录: " + ec.message()));
    // An absolute path, since the step runs in its own run's folder and may refer to a file in
    // another's.
    return (real / fs::path(e.Path).make_preferred()).lexically_normal().string();
  }
  return std::string();
}

void PipelineService::saveRunArtifacts(const ctx::Context& c, uint64_t run_id, const Manifest& manifest) {
  // Nothing is written for a run without artifacts, which GetRunArtifacts then reports as none and
  // not as an empty list.
  if (manifest.empty()) return;
  Json list = Json::array();
  for (const auto& e : manifest) list.push_back(ToJson(e));
  if (auto st = repos_.Runs->SaveArtifacts(c, run_id, JSON::From(list)); !st)
    logger_.Warn("保存运行产物清单失败", {{"run_id", run_id}, {"error", ErrorText(st.error())}});
}

}  // namespace vantri::dorvane::pipeline
