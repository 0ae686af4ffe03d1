#include "products/dorvane/pipeline/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <stop_token>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/confine/confine.h"
#include "platform/confine/redact.h"
#include "platform/crypto/hex.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::dorvane::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultLogBase = "data/pipeline_logs";

std::string errnoText(int err) { return std::strerror(err); }

ierr::QErr internal(std::string detail) { return ierr::NewInternalServerError(std::move(detail)); }

// mkdir -p: the folder itself with this mode (one an earlier version made
// more open is narrowed to it), those above it 0755.
Status makeDirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  fs::path cur;
  const fs::path last = dir.lexically_normal();
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), cur.lexically_normal() == last ? mode : 0755) == 0 || errno == EEXIST) continue;
    return Fail(NewError(fmt::format("mkdir {}: {}", cur.string(), errnoText(errno))));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail(NewError(fmt::format("mkdir {}: not a directory", dir.string())));
  if ((st.st_mode & 0777 & ~mode) != 0 && ::chmod(dir.c_str(), st.st_mode & 07777 & (mode | ~0777U)) != 0)
    return Fail(NewError(fmt::format("chmod {}: {}", dir.string(), errnoText(errno))));
  return {};
}

// Closes an fd when it goes.
struct fdGuard {
  int fd = -1;
  ~fdGuard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes step output to the log, up to its limit.
class logSink {
 public:
  logSink(int fd, int64_t max_bytes) : fd_(fd), max_(max_bytes) {
    struct stat st{};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
  }
  void write(const char* data, size_t n) {
    if (fd_ < 0 || noted_) return;
    const int64_t room = std::max<int64_t>(0, max_ - size_);
    const size_t take = std::min<size_t>(n, static_cast<size_t>(room));
    writeAll(data, take);
    if (take < n) {
      const std::string note = LogLimitNote(max_);
      writeAll(note.data(), note.size());
      noted_ = true;
    }
  }

 private:
  void writeAll(const char* data, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      data += w;
      n -= static_cast<size_t>(w);
      size_ += w;
    }
  }
  int fd_;
  int64_t max_;
  int64_t size_ = 0;
  bool noted_ = false;
};

}  // namespace

Result<std::optional<ArtifactFile>> ReadArtifact(const std::string& work_dir, const std::string& rel,
                                                 int64_t max_bytes) {
  const fs::path path = fs::path(rel).lexically_normal();
  if (path.empty() || path.is_absolute()) return std::optional<ArtifactFile>();
  fdGuard dir{::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return Fail(NewError(fmt::format("open {}: {}", work_dir, errnoText(errno))));
  // A link, a missing name or no folder on the way: nothing to take.
  auto passedOver = [](int err) { return err == ELOOP || err == ENOTDIR || err == ENOENT || err == ENXIO; };
  fdGuard file;
  for (auto it = path.begin(); it != path.end(); ++it) {
    const std::string name = it->string();
    if (name.empty() || name == "." || name == "..") return std::optional<ArtifactFile>();
    const bool last = std::next(it) == path.end();
    const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                           : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = ::openat(dir.fd, name.c_str(), flags);
    if (fd < 0) {
      if (passedOver(errno)) return std::optional<ArtifactFile>();
      return Fail(NewError(fmt::format("open {}: {}", rel, errnoText(errno))));
    }
    if (last) {
      file.fd = fd;
    } else {
      dir.reset();
      dir.fd = fd;
    }
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return Fail(NewError(fmt::format("stat {}: {}", rel, errnoText(errno))));
  if (!S_ISREG(st.st_mode)) return std::optional<ArtifactFile>();
  auto tooLarge = [&] { return Fail(NewError(fmt::format("{}: more than {} bytes", rel, max_bytes))); };
  if (st.st_size > max_bytes) return tooLarge();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail(NewError("sha256: init"));
  std::array<unsigned char, 64 * 1024> buf{};
  int64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(NewError(fmt::format("read {}: {}", rel, errnoText(errno))));
    if (n == 0) break;
    // A file that grows while it is read is cut off the same way.
    if (n > max_bytes - size) return tooLarge();
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  std::array<std::uint8_t, 32> sum{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum.data(), &len);
  return std::optional<ArtifactFile>(ArtifactFile{.SizeBytes = size, .SHA256 = crypto::EncodeHex(sum)});
}

std::string LogLimitNote(int64_t max_bytes) {
  return fmt::format("\n[日志已达上限 {} 字节，其后的输出未记录]\n", max_bytes);
}

std::string ShellRunner::logBaseDir() const { return LogBaseDir.empty() ? kDefaultLogBase : LogBaseDir; }

Result<std::string> ShellRunner::LogDirFor(uint64_t run_id) {
  const fs::path dir = fs::path(logBaseDir()) / std::to_string(run_id);
  if (auto st = makeDirs(dir, 0700); !st) return Fail(internal("创建流水线日志目录失败: " + ErrorText(st.error())));
  return dir.string();
}

Result<std::string> ShellRunner::ArtifactDirFor(uint64_t run_id) {
  // The runs' folder is passed through, not listed, by the user commands
  // run as; each run's own is that user's alone.
  const fs::path base = fs::path(logBaseDir()).parent_path() / "pipeline_artifacts";
  const fs::path dir = base / std::to_string(run_id);
  if (auto st = makeDirs(base, 0711); !st) return Fail(internal("创建流水线产物目录失败: " + ErrorText(st.error())));
  if (auto st = makeDirs(dir, 0700); !st) return Fail(internal("创建流水线产物目录失败: " + ErrorText(st.error())));
  return dir.string();
}

void ShellRunner::untrack(uint64_t run_id, pid_t pid) {
  std::lock_guard lock(procMu_);
  auto it = procs_.find(run_id);
  if (it == procs_.end()) return;
  auto& list = it->second;
  if (auto p = std::find(list.begin(), list.end(), pid); p != list.end()) list.erase(p);
  if (list.empty()) procs_.erase(it);
}

std::vector<pid_t> ShellRunner::tracked(uint64_t run_id) const {
  std::lock_guard lock(procMu_);
  auto it = procs_.find(run_id);
  return it == procs_.end() ? std::vector<pid_t>{} : it->second;
}

Status ShellRunner::KillRun(uint64_t run_id) {
  // Held while signalling (End does not wait): a step's waiter is reaped
  // only after it is untracked, so no reused id is hit.
  std::lock_guard lock(procMu_);
  auto it = procs_.find(run_id);
  if (it == procs_.end()) return {};
  // Each step's waiter ends every process of the step.
  for (pid_t pid : it->second) confine::End(pid);
  procs_.erase(it);
  return {};
}

StepOutcome ShellRunner::RunStep(const ctx::Context& c, uint64_t run_id, const StepDef* step,
                                 const std::string& work_dir, const std::string& log_path) {
  if (step == nullptr) return {-1, ierr::New(ierr::ErrValidation, "step 为空")};
  if (step->Type == kStepDeploy) return {0, NewError("meravoy_deploy step: 交由 DeployTrigger 处理")};
  if (step->Command.empty())
    return {-1, ierr::New(ierr::ErrValidation, fmt::format("shell 步骤 {} 缺少 command", text::Quote(step->Name)))};

  // Never the program's own folder.
  std::string dir = work_dir;
  if (dir.empty()) {
    auto d = ArtifactDirFor(run_id);
    if (!d) return {-1, d.error()};
    dir = *d;
  }

  fdGuard log;
  if (!log_path.empty()) {
    if (auto st = makeDirs(fs::path(log_path).parent_path(), 0700); !st)
      return {-1, internal("创建日志目录失败: " + ErrorText(st.error()))};
    // Owner-only: no other account reads a run's log.
    log.fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log.fd < 0) return {-1, internal("打开日志文件失败: " + errnoText(errno))};
    // One an earlier version left readable to all is narrowed too.
    struct stat st{};
    if (::fstat(log.fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(log.fd, st.st_mode & 07700);
  }
  if (c.Done()) return {-1, internal("启动命令失败: " + ErrorText(c.Err()))};

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {-1, internal("启动命令失败: " + errnoText(errno))};
  fdGuard rd{pipefd[0]}, wr{pipefd[1]};

  // Confined, with an environment of its own; nothing of the program's.
  const confine::Command cmd{
      .Script = step->Command, .Workspace = dir, .Env = {}, .ReadOnly = step->ReadablePaths, .Output = wr.fd};
  Result<confine::Child> child = Fail(NewError("not started"));
  {
    // The shell may run before Start returns: started and listed under the
    // lock, so that KillRun never misses a running step.
    std::lock_guard lock(procMu_);
    child = confine::Start(cmd);
    if (child) procs_[run_id].push_back(child->Pid());
  }
  if (!child) {
    // Why no step runs is the step's log too.
    const std::string why = ErrorText(child.error()) + "\n";
    if (log.fd >= 0 && confine::Refused(child.error())) (void)!::write(log.fd, why.data(), why.size());
    return {-1, internal(ErrorText(child.error()))};
  }
  const pid_t pid = child->Pid();
  wr.reset();

  fdGuard wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  fdGuard exited{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  std::stop_callback on_stop(c.StopToken(), [fd = wake.fd] {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });

  logSink sink(log.fd, LogMaxBytes);
  // The program's secret values never reach the log.
  confine::RedactingStream redacted([&sink](std::string_view part) { sink.write(part.data(), part.size()); });
  std::array<char, 64 * 1024> buf{};
  bool shell_done = false, pipe_done = false, killed = false;
  auto killGroup = [&] {
    if (!killed) confine::End(pid);
    killed = true;
  };
  auto shellEnded = [&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  Error waitErr;
  while (!shell_done || !pipe_done) {
    if (c.Done()) killGroup();
    pollfd fds[3] = {{pipe_done ? -1 : rd.fd, POLLIN, 0},
                     {wake.fd, POLLIN, 0},
                     {shell_done ? -1 : exited.fd, POLLIN, 0}};
    // Without a pidfd the shell's end is looked for every 100 ms.
    const int timeout = exited.fd < 0 && !shell_done ? 100 : -1;
    if (Poll(fds, 3, timeout) < 0 && errno != EINTR) {
      // Nothing more can be watched: the step ends here, failed.
      waitErr = internal("执行命令失败: poll: " + errnoText(errno));
      killGroup();
      break;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v = 0;
      (void)!::read(wake.fd, &v, sizeof v);
      killGroup();
    }
    if (!shell_done && ((fds[2].revents & POLLIN) || (exited.fd < 0 && shellEnded()))) {
      // The waiter ends once the shell and all it left running have ended.
      shell_done = true;
    }
    if (!pipe_done && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t r = ::read(rd.fd, buf.data(), buf.size());
      if (r > 0) {
        redacted.Write(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe_done = true;
      }
    }
    if (shell_done && !pipe_done) {
      // Every process of the step is gone: what is in the pipe is logged,
      // then the step ends.
      ::fcntl(rd.fd, F_SETFL, ::fcntl(rd.fd, F_GETFL) | O_NONBLOCK);
      for (;;) {
        const ssize_t r = ::read(rd.fd, buf.data(), buf.size());
        if (r > 0) {
          redacted.Write(std::string_view(buf.data(), static_cast<size_t>(r)));
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      pipe_done = true;
    }
  }
  redacted.Flush();
  // The waiter is reaped only after it is forgotten, so that a reused id is
  // never signalled.
  untrack(run_id, pid);
  auto status = child->Wait();
  if (!status) return {-1, internal("执行命令失败: " + ErrorText(status.error()))};
  if (waitErr) return {-1, waitErr};
  if (WIFEXITED(*status)) return {WEXITSTATUS(*status), nullptr};
  return {-1, nullptr};
}

}  // namespace vantri::dorvane::pipeline
