#include "platform/confine/confine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace vantri::confine {

namespace fs = std::filesystem;

namespace {

// The Landlock interface (linux/landlock.h), spelt out so that older
// headers build it too; the system call numbers are the same on every
// architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

constexpr uint64_t kResolveUnix = 1ULL << 16;  // connecting to a named socket

// Whether the kernel takes a ruleset that handles this right.
bool KernelHandles(uint64_t access) {
  const uint64_t attr[3] = {access, 0, 0};
  const long fd = ::syscall(SYS_landlock_create_ruleset, attr, sizeof attr, 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// Every file-system right the ABI knows.
uint64_t HandledFS(int abi) {
  uint64_t all = (1ULL << 13) - 1;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  // Where the kernel guards named sockets, only the command's own are
  // reached: a database's or a daemon's socket elsewhere is not.
  static const bool resolve_unix = KernelHandles(kResolveUnix);
  if (abi >= 6 && resolve_unix) all |= kResolveUnix;
  return all;
}

constexpr const char* kShell = "/bin/sh";
constexpr const char* kSystemDirs[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};

std::atomic<int> abi_override{-1};
std::atomic<bool> unconfined_allowed{false};

int AskKernel() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error Failed(const std::string& what, int err) {
  return NewError(fmt::format("启动命令失败: {}: {}", what, std::strerror(err)));
}

Status AddPath(int ruleset, const std::string& path, uint64_t access, bool must_exist) {
  Fd dir(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (dir.fd < 0) {
    if (!must_exist && errno == ENOENT) return {};
    return Fail(Failed("landlock " + path, errno));
  }
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return Fail(Failed("landlock " + path, errno));
  // A file takes only the rights of files.
  if (!S_ISDIR(st.st_mode)) access &= kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
  PathBeneathAttr rule{access, dir.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0)
    return Fail(Failed("landlock " + path, errno));
  return {};
}

// A file (or folder) outside the workspace that the command may read: the
// path itself, never what a link on the way points to.
Status AddReadOnly(int ruleset, const std::string& path, uint64_t access) {
  Fd dir(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(Failed("landlock " + path, errno));
  }
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return Fail(Failed("landlock " + path, errno));
  char real[4096];
  const std::string self = fmt::format("/proc/self/fd/{}", dir.fd);
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
  if (S_ISLNK(st.st_mode) || n <= 0 || std::string_view(real, static_cast<size_t>(n)) != path)
    return Fail(Failed("landlock " + path, ELOOP));
  if (!S_ISDIR(st.st_mode)) access &= kReadFile;
  PathBeneathAttr rule{access, dir.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0)
    return Fail(Failed("landlock " + path, errno));
  return {};
}

// The ruleset of a command: system folders read and execute, the workspace
// and the temporary folder everything, the null device read and write, the
// files it may read only that.
Result<int> MakeRuleset(int abi, const std::string& workspace, const std::string& temp_dir,
                        const std::vector<std::string>& read_only) {
  const uint64_t handled = HandledFS(abi);
  RulesetAttr attr{handled, 0, abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return Fail(Failed("landlock", errno));
  const int ruleset = static_cast<int>(fd);
  auto add = [&]() -> Status {
    for (const char* dir : kSystemDirs) VT_CHECK(AddPath(ruleset, dir, (kReadFile | kReadDir | kExecute) & handled, false));
    VT_CHECK(AddPath(ruleset, "/dev/null", (kReadFile | kWriteFile | kTruncate) & handled, false));
    for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/random"})
      VT_CHECK(AddPath(ruleset, dev, kReadFile & handled, false));
    for (const std::string& path : read_only) VT_CHECK(AddReadOnly(ruleset, path, (kReadFile | kReadDir) & handled));
    // No device nodes: a node of the disk would read every file.
    const uint64_t own = handled & ~(kMakeChar | kMakeBlock);
    VT_CHECK(AddPath(ruleset, workspace, own, true));
    VT_CHECK(AddPath(ruleset, temp_dir, own, true));
    return {};
  };
  if (auto st = add(); !st) {
    ::close(ruleset);
    return Fail(st.error());
  }
  return ruleset;
}

// What the child reports through its error pipe when it cannot exec.
struct ChildFailure {
  int stage;
  int err;
};
constexpr const char* kStages[] = {"setpgid", "dup2", "chdir", "no_new_privs", "landlock_restrict_self", "execve",
                                   "capset"};

// Gives up every capability for good: a command run by root can still
// neither load a module, reboot, make device nodes nor change the network.
bool DropCapabilities() {
  for (int cap = 0; cap < 64; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

[[noreturn]] void ChildFail(int pipe_fd, int stage) {
  ChildFailure f{stage, errno};
  (void)!::write(pipe_fd, &f, sizeof f);
  ::_exit(127);
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int LandlockABI() {
  const int forced = abi_override.load();
  if (forced >= 0) return forced;
  static const int abi = AskKernel();
  return abi;
}

void OverrideLandlockABIForTest(int abi) { abi_override = abi; }

void AllowUnconfined(bool allow) { unconfined_allowed = allow; }
bool UnconfinedAllowed() { return unconfined_allowed.load(); }

const Error& ErrNotConfined() {
  static const Error e = NewError(
      "命令未执行: 内核不支持 Landlock，无法限制命令的文件访问（未允许不受限运行）");
  return e;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), tempDir_(std::move(o.tempDir_)) {
  o.pid_ = -1;
  o.tempDir_.clear();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    RemoveTree(tempDir_);
    pid_ = o.pid_;
    tempDir_ = std::move(o.tempDir_);
    o.pid_ = -1;
    o.tempDir_.clear();
  }
  return *this;
}

Child::~Child() { RemoveTree(tempDir_); }

std::vector<std::string> Environment(const Command& cmd, const std::string& workspace, const std::string& temp_dir) {
  std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
                                  "HOME=" + workspace, "LANG=C.UTF-8", "TMPDIR=" + temp_dir};
  for (const std::string& e : cmd.Env) {
    const auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    env.push_back(e);
  }
  return env;
}

Result<Child> Start(const Command& cmd) {
  const int abi = LandlockABI();
  if (abi <= 0 && !UnconfinedAllowed()) return Fail(ErrNotConfined());
  if (cmd.Workspace.empty()) return Fail(NewError("启动命令失败: 缺少工作目录"));

  std::error_code ec;
  fs::create_directories(cmd.Workspace, ec);
  const fs::path workspace = fs::absolute(cmd.Workspace, ec);
  if (ec) return Fail(NewError("启动命令失败: 工作目录: " + ec.message()));

  std::string tmpl = (fs::temp_directory_path(ec) / "vantri-cmd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Failed("mkdtemp", errno));
  // Removed unless a child got it.
  struct TempGuard {
    std::string path;
    bool kept = false;
    ~TempGuard() {
      if (!kept) RemoveTree(path);
    }
  } temp{tmpl};

  Fd ruleset;
  if (abi > 0) {
    VT_TRY(int fd, MakeRuleset(abi, workspace.string(), temp.path, cmd.ReadOnly));
    ruleset.fd = fd;
  }
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return Fail(Failed("/dev/null", errno));
  const int out = cmd.Output >= 0 ? cmd.Output : devnull.fd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Failed("pipe", errno));
  Fd report_rd(report[0]), report_wr(report[1]);

  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in the child of a threaded program.
  std::vector<std::string> env = Environment(cmd, workspace.string(), temp.path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = kShell, flag = "-c", script = cmd.Script, dir = workspace.string();
  char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  sigset_t saved;
  // No handler of the program runs in the child before the defaults are back.
  pthread_sigmask(SIG_SETMASK, &all, &saved);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int wr = report_wr.fd;
    if (::setpgid(0, 0) != 0) ChildFail(wr, 0);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::dup2(devnull.fd, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ChildFail(wr, 1);
    if (::chdir(dir.c_str()) != 0) ChildFail(wr, 2);
    if (!DropCapabilities()) ChildFail(wr, 6);
    if (ruleset.fd >= 0) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(wr, 3);
      if (::syscall(SYS_landlock_restrict_self, ruleset.fd, 0) != 0) ChildFail(wr, 4);
    }
    // Nothing of the program's stays open in the command.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(kShell, argv, envp.data());
    ChildFail(wr, 5);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return Fail(Failed("fork", fork_err));
  ::close(report_wr.fd);
  report_wr.fd = -1;

  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(report_rd.fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int stage = f.stage >= 0 && f.stage < static_cast<int>(std::size(kStages)) ? f.stage : 5;
    return Fail(Failed(kStages[stage], f.err));
  }
  temp.kept = true;
  return Child(pid, temp.path);
}

Status MakeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Fail(NewError(fmt::format("prctl(PR_SET_DUMPABLE): {}", std::strerror(errno))));
  return {};
}

}  // namespace vantri::confine
