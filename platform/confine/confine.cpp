#include "platform/confine/internal.h"

#include "platform/crypto/digest.h"

namespace vantri::confine {

namespace detail {

namespace {

std::atomic<bool> avoid_pid_namespace{false};
std::atomic<bool> unconfined_allowed{false};

std::mutex guard_mu;
Error folder_refusal;  // under guard_mu
// The program's folders, out of sight of commands that see the rest
// read-only.
std::vector<std::string> program_folders;  // under guard_mu

}  // namespace

Error Failed(const std::string& what, int err) {
  return NewError(fmt::format("启动命令失败: {}: {}", what, std::strerror(err)));
}

void RemoveTree(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The start of the names of this program's temporary folders: its user and
// the folder it runs in, so that no other instance's folders, nor those
// another account named so, are ever taken for its own.
std::string TempPrefix() {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  return "vantri-cmd-" + crypto::Sha256Hex(fmt::format("{}\n{}", ::geteuid(), cwd)).substr(0, 16) + "-";
}

// Whether the real path of dir lies inside (or is) the real path of root.
bool Inside(const fs::path& dir, const fs::path& root) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec || r.empty()) return false;
  const fs::path d = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  auto ri = r.begin(), di = d.begin();
  for (; ri != r.end() && !ri->empty(); ++ri, ++di)
    if (di == d.end() || *ri != *di) return false;
  return true;
}

// "/proc/self/fd/<fd>" into out, without allocating.
void FdPath(int fd, char (&out)[32]) {
  static constexpr char kPrefix[] = "/proc/self/fd/";
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && n < 11);
  size_t at = 0;
  for (const char* c = kPrefix; *c != '\0'; ++c) out[at++] = *c;
  while (n > 0) out[at++] = digits[--n];
  out[at] = '\0';
}

// The names in the folder open at fd, but "." and "..".
std::vector<std::string> Names(int fd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return names;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}


// Takes group and other rights off the folder named at dir (relative to
// the folder open at at), a link left as it is.
void CloseFolder(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

}  // namespace detail

using namespace detail;

void AvoidPidNamespaceForTest(bool avoid) { avoid_pid_namespace = avoid; }

void AllowUnconfined(bool allow) { unconfined_allowed = allow; }
bool UnconfinedAllowed() { return unconfined_allowed.load(); }

const Error& ErrNotConfined() {
  static const Error e = NewError(
      "命令未执行: 内核不支持 Landlock，无法限制命令的文件访问（未允许不受限运行）");
  return e;
}

// What refused commands wrap: their text may be shown to whoever reads a
// command's output.
const Error& RefusalTag() {
  static const Error e = NewError("命令未执行");
  return e;
}

Status GuardFolders(const std::vector<std::string>& folders) {
  Error refusal, answer;
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::error_code ec;
    const fs::path dir = fs::absolute(folder, ec);
    for (const char* sys : kSystemDirs) {
      if (refusal || !Inside(dir, sys)) continue;
      const std::string why = fmt::format(
          "位于命令可读的系统目录 {} 之内，命令可读取程序的配置与数据；请把程序目录与数据目录放在 {} 之外", sys,
          fmt::join(std::begin(kSystemDirs), std::end(kSystemDirs), "、"));
      // Commands are told the system folder, not where the program lies.
      refusal = WrapText("命令未执行: 程序目录或数据目录" + why, RefusalTag());
      answer = NewError(fmt::format("命令未执行: 程序目录 {} {}", dir.string(), why));
    }
  }
  std::vector<std::string> real;
  for (const std::string& folder : folders) {
    std::error_code ec;
    if (folder.empty()) continue;
    const fs::path dir = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (!ec) real.push_back(dir.string());
  }
  std::lock_guard lock(guard_mu);
  folder_refusal = refusal;
  program_folders = std::move(real);
  if (answer) return Fail(answer);
  return {};
}

bool Refused(const Error& err) {
  return err && (Is(err, ErrNotConfined()) || Is(err, RefusalTag()) || Is(err, ErrNoReadOnlyView()));
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      tempDir_(std::move(o.tempDir_)),
      statusFd_(o.statusFd_),
      workspace_(std::move(o.workspace_)),
      ipcUser_(o.ipcUser_),
      lockFd_(std::exchange(o.lockFd_, -1)) {
  o.ipcUser_.reset();
  o.pid_ = -1;
  o.statusFd_ = -1;
  o.tempDir_.clear();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    RemoveTree(tempDir_);
    if (statusFd_ >= 0) ::close(statusFd_);
    if (ipcUser_) IpcRunEnds(*ipcUser_);
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = std::exchange(o.lockFd_, -1);
    pid_ = o.pid_;
    tempDir_ = std::move(o.tempDir_);
    statusFd_ = o.statusFd_;
    workspace_ = std::move(o.workspace_);
    ipcUser_ = o.ipcUser_;
    o.ipcUser_.reset();
    o.pid_ = -1;
    o.statusFd_ = -1;
    o.tempDir_.clear();
  }
  return *this;
}

Child::~Child() {
  if (statusFd_ >= 0) ::close(statusFd_);
  RemoveTree(tempDir_);
  if (ipcUser_) IpcRunEnds(*ipcUser_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<int> Child::Wait() {
  if (pid_ < 0) return Fail(NewError("等待命令失败: 没有进程"));
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid_, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return Fail(Failed("waitpid", errno));
  pid_ = -1;
  int shell = 0;
  ssize_t n = -1;
  if (statusFd_ >= 0) {
    do {
      n = ::read(statusFd_, &shell, sizeof shell);
    } while (n < 0 && errno == EINTR);
    ::close(statusFd_);
    statusFd_ = -1;
  }
  // Nothing runs any more that could make another.
  ClearSetIds(workspace_);
  if (ipcUser_) IpcRunEnds(*std::exchange(ipcUser_, std::nullopt));
  // Owner-only again, however the command left it.
  if (!workspace_.empty()) CloseFolder(AT_FDCWD, workspace_.c_str());
  return n == static_cast<ssize_t>(sizeof shell) ? shell : status;
}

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

namespace {

// What the shell's half of the fork needs, made before it.
struct ShellArgs {
  int report_fd, devnull_fd, out_fd, ruleset_fd;
  const char* dir;
  char** argv;
  char** envp;
  bool drop;
  uid_t uid;
  gid_t gid;
  std::vector<MountStep>* mounts;
  // Every mount read-only but the workspace's and the temporary folder's;
  // required: in a mount namespace of its own or not at all.
  bool read_only_rest;
  bool read_only_view;
  const sock_fprog* filter;
};

[[noreturn]] void ShellMain(void* arg) {
  const ShellArgs& a = *static_cast<const ShellArgs*>(arg);
  const int wr = a.report_fd;
  // The waiter's end ends the shell too, where no namespace does.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (::dup2(a.devnull_fd, 0) < 0 || ::dup2(a.out_fd, 1) < 0 || ::dup2(a.out_fd, 2) < 0) ChildFail(wr, kDup2);
  // Entered before the change of user: the folders above it need not be
  // open to that user.
  if (::chdir(a.dir) != 0) ChildFail(wr, kChdir);
  if (!Mount(*a.mounts, a.read_only_rest, a.read_only_view)) ChildFail(wr, kMount);
  // Entered again through its own mount, the writable one.
  if (a.read_only_rest && ::chdir(a.dir) != 0) ChildFail(wr, kChdir);
  DropBoundingSet();
  if (a.drop && !BecomeUser(a.uid, a.gid)) ChildFail(wr, kSetuid);
  if (!DropCapabilities()) ChildFail(wr, kCapset);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(wr, kNoNewPrivs);
  if (a.ruleset_fd >= 0 && ::syscall(SYS_landlock_restrict_self, a.ruleset_fd, 0) != 0) ChildFail(wr, kRestrict);
  // Last: no call made after it could make a set-id file.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, a.filter) != 0) ChildFail(wr, kSeccomp);
  // Nothing of the program's stays open in the command.
  ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(kShell, a.argv, a.envp);
  ChildFail(wr, kExecve);
}

}  // namespace

Result<Child> Start(const Command& cmd) {
  const int abi = LandlockABI();
  if (abi <= 0 && !UnconfinedAllowed()) return Fail(ErrNotConfined());
  std::vector<std::string> hidden;
  {
    std::lock_guard lock(guard_mu);
    if (folder_refusal) return Fail(folder_refusal);
    hidden = program_folders;
  }
  const bool root = ::geteuid() == 0;
  // Never root, nor "unchanged" (root again).
  if (root && CommandUserRefused(CommandUser()))
    return Fail(NewError(fmt::format("启动命令失败: setuid: 命令用户不能是 0 或 {}", static_cast<uid_t>(-1))));
  // A program that is not root runs commands as itself, the owner of its
  // folder: they see the file system read-only, the program's folders not
  // at all, from a user namespace of their own.
  const bool read_only_view = !root && ReadOnlyViewAvailable();
  if (!root && !read_only_view && !UnconfinedAllowed()) return Fail(ErrNoReadOnlyView());
  if (cmd.Workspace.empty()) return Fail(NewError("启动命令失败: 缺少工作目录"));

  std::error_code ec;
  fs::create_directories(cmd.Workspace, ec);
  const fs::path workspace = fs::absolute(cmd.Workspace, ec);
  if (ec) return Fail(NewError("启动命令失败: 工作目录: " + ec.message()));

  // The temporary folder lies in a folder of the program's that only the
  // program and the command's group pass through: whatever the command
  // opens in it stays out of every other account's reach.
  std::string tmpl = (fs::temp_directory_path(ec) / (TempPrefix() + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Failed("mkdtemp", errno));
  // Removed unless a child got it.
  struct TempGuard {
    std::string path;
    bool kept = false;
    ~TempGuard() {
      if (!kept) RemoveTree(path);
    }
  } temp{tmpl};
  // Locked while the program or a process of the command runs: a later
  // start removes it only once neither does (and never where the file
  // system locks nothing).
  Fd lock(::open(temp.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.fd >= 0 && ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock.fd);
    lock.fd = -1;
  }
  const std::string temp_dir = temp.path + "/tmp";
  if (::mkdir(temp_dir.c_str(), 0700) != 0) return Fail(Failed("mkdir " + temp_dir, errno));

  // Owner-only, and owned by the user the command runs as.
  const bool drop = DropsToCommandUser();
  const User user = CommandUser();
  if (drop && ::chown(temp.path.c_str(), ::geteuid(), user.Gid) != 0) return Fail(Failed("chown " + temp.path, errno));
  // Exactly so (no set-group-id bit taken from the folder above).
  if (::chmod(temp.path.c_str(), drop ? 0710 : 0700) != 0) return Fail(Failed("chmod " + temp.path, errno));
  for (const std::string& dir : {workspace.string(), temp_dir}) {
    if (drop && ::chown(dir.c_str(), user.Uid, user.Gid) != 0) return Fail(Failed("chown " + dir, errno));
    if (::chmod(dir.c_str(), 0700) != 0) return Fail(Failed("chmod " + dir, errno));
  }

  Fd ruleset;
  if (abi > 0) {
    VT_TRY(int fd, MakeRuleset(abi, workspace.string(), temp_dir, cmd.ReadOnly));
    ruleset.fd = fd;
  }
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return Fail(Failed("/dev/null", errno));
  const int out = cmd.Output >= 0 ? cmd.Output : devnull.fd;

  int report[2], status_pipe[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Failed("pipe", errno));
  Fd report_rd(report[0]), report_wr(report[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return Fail(Failed("pipe", errno));
  Fd status_rd(status_pipe[0]), status_wr(status_pipe[1]);
  // Readable once the program has ended: the waiter looks at it.
  Fd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));

  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in the child of a threaded program.
  std::vector<std::string> env = Environment(cmd, workspace.string(), temp_dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = kShell, flag = "-c", script = cmd.Script, dir = workspace.string();
  // The paths a command of another user passes through.
  std::vector<MountStep> mounts;
  if (drop || read_only_view) {
    std::vector<std::pair<std::string, bool>> targets;
    for (const std::string& path : cmd.ReadOnly) targets.emplace_back(path, true);
    const fs::path real = fs::weakly_canonical(workspace, ec);
    const fs::path real_temp = fs::weakly_canonical(temp_dir, ec);
    targets.emplace_back(real.string(), false);
    targets.emplace_back(real_temp.string(), false);
    // Workspaces beside this one belong to the same user: out of sight.
    std::vector<std::string> covers;
    if (real.has_relative_path() && real.parent_path() != real.root_path()) covers.push_back(real.parent_path().string());
    // And the program's folders, and the other commands' temporary
    // folders (the folder that holds them).
    covers.insert(covers.end(), hidden.begin(), hidden.end());
    const fs::path temps = real_temp.parent_path().parent_path();
    if (temps.has_relative_path()) covers.push_back(temps.string());
    const uid_t uid = drop ? user.Uid : ::geteuid();
    const gid_t gid = drop ? user.Gid : ::getegid();
    // The rest read-only, whoever the command runs as: the command user may
    // own files elsewhere, and anyone who may write a file sets its times.
    mounts = PlanMounts(std::move(targets), uid, gid, std::move(covers), true);
  }
  const std::vector<sock_filter> filter = SetIdFilter();
  const sock_fprog prog{static_cast<unsigned short>(filter.size()), const_cast<sock_filter*>(filter.data())};
  char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
  ShellArgs shell{.report_fd = report_wr.fd,
                  .devnull_fd = devnull.fd,
                  .out_fd = out,
                  .ruleset_fd = ruleset.fd,
                  .dir = dir.c_str(),
                  .argv = argv,
                  .envp = envp.data(),
                  .drop = drop,
                  .uid = user.Uid,
                  .gid = user.Gid,
                  .mounts = &mounts,
                  .read_only_rest = drop || read_only_view,
                  .read_only_view = read_only_view,
                  .filter = &prog};
  const WaiterArgs waiter{.own_namespace = true,
                          .own_user_namespace = read_only_view,
                          .uid = ::geteuid(),
                          .gid = ::getegid(),
                          .report_fd = report_wr.fd,
                          .status_fd = status_wr.fd,
                          .parent_fd = self.fd,
                          .lock_fd = lock.fd,
                          .parent = ::getpid()};
  sigset_t all, saved;
  sigfillset(&all);
  // No handler of the program runs in the children; the waiter keeps every
  // signal blocked and reads the two it wants.
  pthread_sigmask(SIG_SETMASK, &all, &saved);

  // The waiter is the first process of a process-id namespace of its own
  // where the kernel lets the program make one, else a child subreaper.
  // Without an IPC namespace, the System V objects the command user made
  // while commands of that user ran are removed once none runs any more:
  // those there before are kept, and those of a command still running too.
  // (A program that is not root and runs commands unconfined removes none:
  // its user's other programs hold objects of their own.)
  const User ipc_user = user;
  if (drop) IpcRunBegins(ipc_user);
  pid_t pid = -1;
  errno = EPERM;
  // Its System V objects end with an IPC namespace of its own (where the
  // kernel has them).
  auto refused = [] { return errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS; };
  bool own_namespace = true, own_ipc = true;
  if (read_only_view) {
    // All three come with the user namespace; nothing less will do.
    pid = RawFork(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC);
  } else if (!avoid_pid_namespace) {
    pid = RawFork(CLONE_NEWPID | CLONE_NEWIPC);
  }
  if (pid < 0 && read_only_view) {
    // Nothing below.
  } else if (pid < 0 && errno == EINVAL && !avoid_pid_namespace) {
    own_ipc = false;
    pid = RawFork(CLONE_NEWPID);
  }
  if (pid < 0 && !read_only_view && refused()) {
    own_namespace = own_ipc = false;
    pid = RawFork(0);
  }
  if (pid == 0) {
    WaiterArgs w = waiter;
    w.own_namespace = own_namespace;
    Waiter(w, ShellMain, &shell);
  }
  const int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // Counted from here on only while it runs without an IPC namespace.
  struct IpcCount {
    User user;
    bool counted = true;
    ~IpcCount() {
      if (counted) IpcRunCancels(user);
    }
  } ipc_count{ipc_user, drop};
  if (pid < 0) return Fail(Failed("fork", fork_err));
  ::close(report_wr.fd);
  report_wr.fd = -1;
  ::close(status_wr.fd);
  status_wr.fd = -1;

  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(report_rd.fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof f)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int stage = f.stage >= 0 && f.stage < static_cast<int>(std::size(kStages)) ? f.stage : kExecve;
    return Fail(Failed(kStages[stage], f.err));
  }
  temp.kept = true;
  Child child(pid, temp.path, status_rd.fd, workspace.string());
  status_rd.fd = -1;
  child.lockFd_ = std::exchange(lock.fd, -1);
  if (drop && !own_ipc) {
    child.ipcUser_ = ipc_user;
    ipc_count.counted = false;
  }
  return child;
}

Status MakeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Fail(NewError(fmt::format("prctl(PR_SET_DUMPABLE): {}", std::strerror(errno))));
  return {};
}

}  // namespace vantri::confine

