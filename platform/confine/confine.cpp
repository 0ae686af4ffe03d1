#include "platform/confine/confine.h"

#include <fcntl.h>
#include <dirent.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/crypto/digest.h"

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
std::atomic<bool> avoid_pid_namespace{false};
std::atomic<bool> unconfined_allowed{false};
std::atomic<uid_t> command_uid{65534};
std::atomic<gid_t> command_gid{65534};

std::mutex guard_mu;
Error folder_refusal;  // under guard_mu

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

// The system-call filter of a command: no call makes a file (or folder)
// set-user-id or set-group-id, whoever the command runs as. Modes are
// looked at where the kernel reads them: chmod and its kin, and open,
// creat, mkdir and mknod where they make something; openat2 (whose mode
// lies in memory) and io_uring (which opens files beyond the filter) are
// answered as missing, so that programs fall back to the calls above.
// Calls of another architecture than the ones listed end the process.
struct SyscallRule {
  enum Kind { kMode, kCreateMode, kMissing } kind;
  int nr;
  int mode_arg = 0;   // kMode, kCreateMode
  int flags_arg = 0;  // kCreateMode
};

constexpr uint32_t kSetIdBits = S_ISUID | S_ISGID;
constexpr uint32_t kCreateFlags = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

std::vector<SyscallRule> NativeRules() {
  std::vector<SyscallRule> r;
#ifdef __NR_chmod
  r.push_back({SyscallRule::kMode, __NR_chmod, 1});
#endif
  r.push_back({SyscallRule::kMode, __NR_fchmod, 1});
  r.push_back({SyscallRule::kMode, __NR_fchmodat, 2});
#ifdef __NR_fchmodat2
  r.push_back({SyscallRule::kMode, __NR_fchmodat2, 2});
#else
  r.push_back({SyscallRule::kMode, 452, 2});
#endif
#ifdef __NR_open
  r.push_back({SyscallRule::kCreateMode, __NR_open, 2, 1});
#endif
  r.push_back({SyscallRule::kCreateMode, __NR_openat, 3, 2});
#ifdef __NR_creat
  r.push_back({SyscallRule::kMode, __NR_creat, 1});
#endif
#ifdef __NR_mkdir
  r.push_back({SyscallRule::kMode, __NR_mkdir, 1});
#endif
  r.push_back({SyscallRule::kMode, __NR_mkdirat, 2});
#ifdef __NR_mknod
  r.push_back({SyscallRule::kMode, __NR_mknod, 1});
#endif
  r.push_back({SyscallRule::kMode, __NR_mknodat, 2});
  // The same numbers on every architecture.
  for (int nr : {437 /* openat2 */, 425 /* io_uring_setup */, 426 /* io_uring_enter */, 427 /* io_uring_register */})
    r.push_back({SyscallRule::kMissing, nr});
  return r;
}

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
// 32-bit programs (int 0x80) on a 64-bit kernel.
std::vector<SyscallRule> CompatRules() {
  return {{SyscallRule::kMode, 15, 1},        {SyscallRule::kMode, 94, 1},  {SyscallRule::kMode, 306, 2},
          {SyscallRule::kMode, 452, 2},       {SyscallRule::kCreateMode, 5, 2, 1},
          {SyscallRule::kCreateMode, 295, 3, 2}, {SyscallRule::kMode, 8, 1}, {SyscallRule::kMode, 39, 1},
          {SyscallRule::kMode, 296, 2},       {SyscallRule::kMode, 14, 1},  {SyscallRule::kMode, 297, 2},
          {SyscallRule::kMissing, 437},       {SyscallRule::kMissing, 425}, {SyscallRule::kMissing, 426},
          {SyscallRule::kMissing, 427}};
}
constexpr uint32_t kCompatArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

// The low 32 bits of argument i (where a mode or flags live).
constexpr uint32_t ArgLow(int i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
#else
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i + 4);
#endif
}

// Appends the checks of one architecture's calls; the number is in A.
void AddRules(std::vector<sock_filter>& f, const std::vector<SyscallRule>& rules) {
  auto stmt = [&f](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump = [&f](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(code, k, jt, jf)); };
  const uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  for (const SyscallRule& r : rules) {
    switch (r.kind) {
      case SyscallRule::kMode:
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 4);
        stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(r.mode_arg));
        jump(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1);
        stmt(BPF_RET | BPF_K, refuse);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        break;
      case SyscallRule::kCreateMode:
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 6);
        stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(r.flags_arg));
        jump(BPF_JMP | BPF_JSET | BPF_K, kCreateFlags, 0, 3);
        stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(r.mode_arg));
        jump(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1);
        stmt(BPF_RET | BPF_K, refuse);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        break;
      case SyscallRule::kMissing:
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
        break;
    }
  }
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
}

std::vector<sock_filter> SetIdFilter() {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  std::vector<sock_filter> native, compat;
  {
    std::vector<SyscallRule> rules = NativeRules();
#if defined(__x86_64__)
    // x32 calls carry bit 30 and the same numbers for these.
    native.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    native.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~0x40000000U));
#else
    native.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#endif
    AddRules(native, rules);
  }
#if defined(__x86_64__)
  compat.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  AddRules(compat, CompatRules());
  // arch == native: fall into it; == compat: jump over the native part.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 3, 0));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCompatArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(BPF_STMT(BPF_JMP | BPF_JA | BPF_K, static_cast<uint32_t>(native.size())));  // to the compat part
  f.insert(f.end(), native.begin(), native.end());
  f.insert(f.end(), compat.begin(), compat.end());
#else
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.insert(f.end(), native.begin(), native.end());
#endif
  return f;
}

// What the child reports through its error pipe when it cannot exec.
struct ChildFailure {
  int stage;
  int err;
};
constexpr const char* kStages[] = {"setpgid",  "dup2",      "chdir",  "no_new_privs", "landlock_restrict_self",
                                   "execve",   "capset",    "setuid", "signalfd",     "fork",
                                   "mount",    "seccomp"};
enum Stage { kSetpgid, kDup2, kChdir, kNoNewPrivs, kRestrict, kExecve, kCapset, kSetuid, kSignalfd, kFork, kMount, kSeccomp };

// Gives up every capability for good, in two halves around a change of
// user: the bounding set while the process may still change it, then what
// it holds. A command run by root can still neither load a module, reboot,
// make device nodes nor change the network.
void DropBoundingSet() {
  for (int cap = 0; cap < 64; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}
bool DropCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capset, &hdr, data) == 0;
}

// The user and groups of the command, for good; raw system calls, as the
// C library's would look for threads the child does not have.
bool BecomeUser(uid_t uid, gid_t gid) {
  // -1 would leave the ids as they are.
  if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1)) return false;
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

// fork() without the C library's handlers: a child of a threaded program
// takes none of its locks. Flags add to SIGCHLD (CLONE_NEWPID).
pid_t RawFork(unsigned long flags) {
  return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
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

// The start of the names of this program's temporary folders: its user and
// the folder it runs in, so that no other instance's folders, nor those
// another account named so, are ever taken for its own.
std::string TempPrefix() {
  std::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  return "vantri-cmd-" + crypto::Sha256Hex(fmt::format("{}\n{}", ::geteuid(), cwd)).substr(0, 16) + "-";
}

// The System V IPC objects of the host's namespace that this user made.
std::vector<IpcObject> IpcObjectsOf(uid_t uid) {
  std::vector<IpcObject> out;
  // The creator's uid: the tenth column of shm and msg, the seventh of sem.
  const struct {
    IpcObject::Kind kind;
    const char* file;
    size_t column;
  } tables[] = {{IpcObject::kShm, "/proc/sysvipc/shm", 9}, {IpcObject::kMsg, "/proc/sysvipc/msg", 9},
                {IpcObject::kSem, "/proc/sysvipc/sem", 6}};
  for (const auto& t : tables) {
    FILE* f = std::fopen(t.file, "re");
    if (f == nullptr) continue;
    char line[512];
    bool head = true;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::exchange(head, false)) continue;
      std::vector<std::string_view> fields;
      std::string_view rest(line);
      while (!rest.empty()) {
        const size_t start = rest.find_first_not_of(" \t\n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
      }
      if (fields.size() <= t.column || fields[t.column] != std::to_string(uid)) continue;
      out.push_back({t.kind, std::atoi(std::string(fields[1]).c_str())});
    }
    std::fclose(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Removes the objects of this user that are not among those before. The
// removal runs as that user, who may remove its own objects and no one
// else's (root in a container may lack the capability to).
void RemoveIpcSince(User user, const std::vector<IpcObject>& before) {
  std::vector<IpcObject> made;
  for (const IpcObject& o : IpcObjectsOf(user.Uid))
    if (!std::binary_search(before.begin(), before.end(), o)) made.push_back(o);
  if (made.empty()) return;
  // No handler of the program runs in the child.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = RawFork(0);
  if (pid != 0) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return;
  if (pid == 0) {
    if (!BecomeUser(user.Uid, user.Gid)) ::_exit(1);
    for (const IpcObject& o : made) {
      switch (o.kind) {
        case IpcObject::kShm:
          (void)::shmctl(o.id, IPC_RMID, nullptr);
          break;
        case IpcObject::kMsg:
          (void)::msgctl(o.id, IPC_RMID, nullptr);
          break;
        case IpcObject::kSem:
          (void)::semctl(o.id, 0, IPC_RMID);
          break;
      }
    }
    ::_exit(0);
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor from 3 on but those kept (sorted, at most two).
void CloseAllBut(int a, int b) {
  if (a > b) std::swap(a, b);
  unsigned next = 3;
  for (int keep : {a, b}) {
    if (keep < static_cast<int>(next)) continue;
    if (static_cast<unsigned>(keep) > next) ::syscall(SYS_close_range, next, static_cast<unsigned>(keep) - 1, 0U);
    next = static_cast<unsigned>(keep) + 1;
  }
  ::syscall(SYS_close_range, next, ~0U, 0U);
}

// Reads the process ids of the calling thread's children into ids; their
// number. No allocation: a waiter runs in the child of a threaded program.
int Children(pid_t* ids, int max) {
  const char* path = "/proc/thread-self/children";
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  int count = 0;
  pid_t cur = 0;
  bool in = false;
  for (ssize_t i = 0; i < got && count < max; ++i) {
    if (buf[i] >= '0' && buf[i] <= '9') {
      cur = cur * 10 + (buf[i] - '0');
      in = true;
    } else if (in) {
      ids[count++] = cur;
      cur = 0;
      in = false;
    }
  }
  // A number cut by a full buffer is left for the next look.
  if (in && count < max && got < static_cast<ssize_t>(sizeof buf)) ids[count++] = cur;
  return count;
}

// Ends every process below the waiter and reaps it; the shell's status is
// kept when it is among them. In a namespace of its own the waiter ends
// them all at once; as a subreaper it ends its children until none is left
// (those of a child it ended come to it).
void EndAll(bool own_namespace, pid_t shell, int* shell_status, bool* shell_done) {
  for (;;) {
    if (own_namespace) {
      (void)::kill(-1, SIGKILL);
    } else {
      pid_t ids[256];
      const int n = Children(ids, 256);
      for (int i = 0; i < n; ++i) (void)::kill(ids[i], SIGKILL);
    }
    int st = 0;
    const pid_t w = ::waitpid(-1, &st, 0);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return;
    if (w == shell && !*shell_done) {
      *shell_status = st;
      *shell_done = true;
    }
  }
}

// The waiter: the first process of the command's namespace (or a child
// subreaper). It starts nothing but the shell, reaps whatever is left to it,
// and once the shell has ended, it was asked to end (SIGTERM) or the program
// is gone, it ends every other process, hands the shell's status on and
// exits. Signals are blocked on entry.
struct WaiterArgs {
  bool own_namespace;
  int report_fd, status_fd, parent_fd;
  pid_t parent;
};
[[noreturn]] void Waiter(const WaiterArgs& a, void (*shell_main)(void*), void* shell_arg) {
  const int wr = a.report_fd;
  if (::setpgid(0, 0) != 0) ChildFail(wr, kSetpgid);
  // The program's death ends the command: at once in a namespace, through
  // EndAll as a subreaper.
  (void)::prctl(PR_SET_PDEATHSIG, a.own_namespace ? SIGKILL : SIGTERM, 0, 0, 0);
  if (a.parent_fd >= 0) {
    pollfd p{a.parent_fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ::_exit(1);
  } else if (!a.own_namespace && ::getppid() != a.parent) {
    ::_exit(1);
  }
  if (!a.own_namespace) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)::prctl(PR_SET_NAME, "vantri-cmd", 0, 0, 0);
  const pid_t shell = RawFork(0);
  if (shell < 0) ChildFail(wr, kFork);
  if (shell == 0) shell_main(shell_arg);
  CloseAllBut(a.status_fd, a.parent_fd >= 0 ? a.parent_fd : a.status_fd);
  // Signals stay blocked: what came before this is still pending for it.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGCHLD);
  sigaddset(&wanted, SIGTERM);
  const int sig = ::signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
  int shell_status = SIGKILL;  // as if killed, until its own status is known
  bool shell_done = false;
  pollfd fds[2] = {{sig, POLLIN, 0}, {a.parent_fd, POLLIN, 0}};
  bool stop = sig < 0;
  while (!stop && !shell_done) {
    if (::poll(fds, a.parent_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (a.parent_fd >= 0 && fds[1].revents != 0) break;
    signalfd_siginfo si{};
    while (::read(sig, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
      if (si.ssi_signo == SIGTERM) stop = true;
    int st = 0;
    for (pid_t w; (w = ::waitpid(-1, &st, WNOHANG)) > 0;) {
      if (w == shell) {
        shell_status = st;
        shell_done = true;
      }
    }
  }
  EndAll(a.own_namespace, shell, &shell_status, &shell_done);
  (void)!::write(a.status_fd, &shell_status, sizeof shell_status);
  ::_exit(0);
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

// Clears set-user-id and set-group-id bits below dir, on its own file
// system; links are not followed. The walk holds one folder open at a time
// and names each file relative to it, so that no depth, and no path longer
// than the system's longest, hides a file from it; it goes back up through
// ".." only to the very folder it came from.
void ClearSetIdsAt(int fd);
void ClearSetIds(const std::string& dir) {
  if (dir.empty()) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ClearSetIdsAt(fd);
}

// The same below the folder open at fd, which it closes.
void ClearSetIdsAt(int fd) {
  auto clear = [](int file, const struct stat& st) {
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || (st.st_mode & (S_ISUID | S_ISGID)) == 0) return;
    char path[32];
    FdPath(file, path);
    (void)::chmod(path, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  };
  struct stat root{};
  if (::fstat(fd, &root) != 0) {
    ::close(fd);
    return;
  }
  clear(fd, root);
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back({root.st_dev, root.st_ino, Names(fd)});
  while (!levels.empty()) {
    Level& cur = levels.back();
    if (cur.next == cur.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = up;
      struct stat st{};
      if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) break;
      continue;
    }
    const std::string name = cur.names[cur.next++];
    const int file = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) continue;
    struct stat st{};
    if (::fstat(file, &st) == 0) {
      clear(file, st);
      if (S_ISDIR(st.st_mode) && st.st_dev == root.st_dev) {
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened{};
        if (sub >= 0 && ::fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
          ::close(fd);
          fd = sub;
          levels.push_back({st.st_dev, st.st_ino, Names(fd)});
        } else if (sub >= 0) {
          ::close(sub);
        }
      }
    }
    ::close(file);
  }
  if (fd >= 0) ::close(fd);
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

// What a command run as another user must pass through on the way to its
// workspace and the files it may read, when a folder above them (the
// program's own, 0700) is closed to that user: in a mount namespace of the
// command, that folder is covered by an empty one that only passes
// through, and the paths are mounted back into it. The program's other
// files stay out of sight.
struct MountStep {
  enum Kind { kTmpfs, kMkdir, kMkfile, kBind } kind;
  std::string path;
  // kBind: read-only (and no set-id programs): a command changes neither
  // the contents nor the modes, owners or times of what it may only read.
  bool read_only = false;
  // kBind: the path opened in the command's mount namespace (a bind takes
  // its source from the caller's own namespace only), and its name there.
  int fd = -1;
  char source[32] = {};
};

bool Searchable(const struct stat& st, uid_t uid, gid_t gid) {
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// The steps for these real paths, each read-only or writable. The folder
// `cover` (the one holding the workspace: other runs' workspaces, of the
// same user) is covered too where no closed folder above it is.
std::vector<MountStep> PlanMounts(std::vector<std::pair<std::string, bool>> targets, uid_t uid, gid_t gid,
                                  const fs::path& cover) {
  std::sort(targets.begin(), targets.end());
  std::vector<std::pair<std::string, bool>> kept;
  for (const auto& t : targets) {
    // One below another is reached through it.
    if (!kept.empty() && (t.first == kept.back().first || t.first.starts_with(kept.back().first + "/"))) continue;
    kept.push_back(t);
  }
  std::vector<MountStep> steps;
  std::vector<std::string> tops;
  for (const auto& [t, read_only] : kept) {
    const fs::path target(t);
    if (!target.is_absolute()) continue;
    fs::path cur = target.root_path(), top;
    std::vector<fs::path> below;
    for (auto it = std::next(target.begin()); it != target.end(); ++it) {
      if (top.empty()) {
        struct stat st{};
        if (::stat(cur.c_str(), &st) != 0) break;
        if (!Searchable(st, uid, gid) || (!cover.empty() && cur == cover)) top = cur;
      }
      cur /= *it;
      if (!top.empty() && cur != target) below.push_back(cur);
    }
    if (top.empty()) continue;
    struct stat st{};
    if (::lstat(t.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (std::find(tops.begin(), tops.end(), top.string()) == tops.end()) {
      tops.push_back(top.string());
      steps.push_back({MountStep::kTmpfs, top.string()});
    }
    for (const fs::path& dir : below) steps.push_back({MountStep::kMkdir, dir.string()});
    steps.push_back({S_ISDIR(st.st_mode) ? MountStep::kMkdir : MountStep::kMkfile, t});
    steps.push_back({MountStep::kBind, t, read_only});
  }
  return steps;
}

// Runs the steps in a mount namespace of the calling process; false on the
// first that fails. What is bound is opened before anything covers it.
// Where the program may not make one (root without CAP_SYS_ADMIN, as in a
// container), nothing is mounted: the command reaches its workspace through
// the working folder it entered before its change of user, and absolute
// paths through the closed folder stay closed to it.
bool Mount(std::vector<MountStep>& steps) {
  if (steps.empty()) return true;
  if (::unshare(CLONE_NEWNS) != 0) return errno == EPERM;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (MountStep& m : steps) {
    if (m.kind != MountStep::kBind) continue;
    m.fd = ::open(m.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (m.fd < 0) return false;
    FdPath(m.fd, m.source);
  }
  for (const MountStep& m : steps) {
    switch (m.kind) {
      case MountStep::kTmpfs:
        if (::mount("tmpfs", m.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711,size=64k") != 0) return false;
        break;
      case MountStep::kMkdir:
        if (::mkdir(m.path.c_str(), 0711) != 0 && errno != EEXIST) return false;
        break;
      case MountStep::kMkfile: {
        const int fd = ::open(m.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        break;
      }
      case MountStep::kBind:
        if (::mount(m.source, m.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
        if (m.read_only) {
          // The flags the source's mount holds are kept (a remount may not
          // drop them).
          struct statfs sf{};
          if (::fstatfs(m.fd, &sf) != 0) return false;
          unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV;
          if (sf.f_flags & ST_NOEXEC) flags |= MS_NOEXEC;
          if (sf.f_flags & ST_NODIRATIME) flags |= MS_NODIRATIME;
          if (sf.f_flags & ST_NOATIME) {
            flags |= MS_NOATIME;
          } else if (sf.f_flags & ST_RELATIME) {
            flags |= MS_RELATIME;
          } else {
            flags |= MS_STRICTATIME;
          }
          if (::mount(nullptr, m.path.c_str(), nullptr, flags, nullptr) != 0) return false;
        }
        ::close(m.fd);
        break;
    }
  }
  return true;
}

}  // namespace

int LandlockABI() {
  const int forced = abi_override.load();
  if (forced >= 0) return forced;
  static const int abi = AskKernel();
  return abi;
}

void OverrideLandlockABIForTest(int abi) { abi_override = abi; }
void AvoidPidNamespaceForTest(bool avoid) { avoid_pid_namespace = avoid; }

void AllowUnconfined(bool allow) { unconfined_allowed = allow; }
bool UnconfinedAllowed() { return unconfined_allowed.load(); }

const Error& ErrNotConfined() {
  static const Error e = NewError(
      "命令未执行: 内核不支持 Landlock，无法限制命令的文件访问（未允许不受限运行）");
  return e;
}

bool GuardsNamedSockets() { return (HandledFS(LandlockABI()) & kResolveUnix) != 0; }

void SetCommandUser(User user) {
  command_uid = user.Uid;
  command_gid = user.Gid;
}
User CommandUser() { return {command_uid.load(), command_gid.load()}; }
bool DropsToCommandUser() { return ::geteuid() == 0 && command_uid.load() != 0; }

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
  std::lock_guard lock(guard_mu);
  folder_refusal = refusal;
  if (answer) return Fail(answer);
  return {};
}

bool Refused(const Error& err) { return err && (Is(err, ErrNotConfined()) || Is(err, RefusalTag())); }

Child::Child(Child&& o) noexcept
    : pid_(o.pid_),
      tempDir_(std::move(o.tempDir_)),
      statusFd_(o.statusFd_),
      workspace_(std::move(o.workspace_)),
      ipcUser_(o.ipcUser_),
      ipcBefore_(std::move(o.ipcBefore_)) {
  o.ipcUser_.reset();
  o.pid_ = -1;
  o.statusFd_ = -1;
  o.tempDir_.clear();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    RemoveTree(tempDir_);
    if (statusFd_ >= 0) ::close(statusFd_);
    pid_ = o.pid_;
    tempDir_ = std::move(o.tempDir_);
    statusFd_ = o.statusFd_;
    workspace_ = std::move(o.workspace_);
    ipcUser_ = o.ipcUser_;
    ipcBefore_ = std::move(o.ipcBefore_);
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
  if (ipcUser_) RemoveIpcSince(*ipcUser_, ipcBefore_);
  // Owner-only again, however the command left it.
  if (!workspace_.empty()) CloseFolder(AT_FDCWD, workspace_.c_str());
  return n == static_cast<ssize_t>(sizeof shell) ? shell : status;
}

void End(pid_t pid) {
  if (pid > 0) (void)::kill(pid, SIGTERM);
}

int EndLeftovers() {
  struct stat self{};
  if (::stat("/proc/self/exe", &self) != 0) return 0;
  int ended = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat_line;
    {
      FILE* f = std::fopen((entry.path() / "stat").c_str(), "re");
      if (!f) continue;
      char buf[512];
      const size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      stat_line.assign(buf, n);
    }
    // "<pid> (<comm>) <state> <ppid> ..."
    const auto lp = stat_line.find('('), rp = stat_line.rfind(')');
    if (lp == std::string::npos || rp == std::string::npos || rp < lp) continue;
    if (stat_line.substr(lp + 1, rp - lp - 1) != "vantri-cmd") continue;
    const pid_t ppid = static_cast<pid_t>(std::atoi(stat_line.c_str() + std::min(rp + 4, stat_line.size())));
    // A waiter runs the executable of the program that started it; it is
    // this program's and left over when its parent runs another (or none).
    auto same = [&self](const std::string& exe) {
      struct stat st{};
      return ::stat(exe.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
    };
    if (!same((entry.path() / "exe").string()) || (ppid > 0 && same(fmt::format("/proc/{}/exe", ppid)))) continue;
    if (::kill(static_cast<pid_t>(std::atoi(name.c_str())), SIGTERM) == 0) ++ended;
  }
  return ended;
}

void ClearLeftSetIds(const std::vector<std::string>& folders) {
  for (const std::string& dir : folders) {
    ClearSetIds(dir);
    // Each workspace in it owner-only again.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    for (const std::string& name : Names(fd)) CloseFolder(fd, name.c_str());
    ::close(fd);
  }
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return;
  // Only the program's own: its name, a folder (no link), made by it.
  const std::string prefix = TempPrefix();
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid()) {
      CloseFolder(fd, "tmp");
      const int walk = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (walk >= 0) ClearSetIdsAt(walk);
    }
    ::close(fd);
  }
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
  if (!Mount(*a.mounts)) ChildFail(wr, kMount);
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
  {
    std::lock_guard lock(guard_mu);
    if (folder_refusal) return Fail(folder_refusal);
  }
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
  if (drop) {
    std::vector<std::pair<std::string, bool>> targets;
    for (const std::string& path : cmd.ReadOnly) targets.emplace_back(path, true);
    const fs::path real = fs::weakly_canonical(workspace, ec);
    targets.emplace_back(real.string(), false);
    targets.emplace_back(fs::weakly_canonical(temp_dir, ec).string(), false);
    // Workspaces beside this one belong to the same user: out of sight.
    const fs::path cover = real.has_relative_path() && real.parent_path() != real.root_path() ? real.parent_path()
                                                                                               : fs::path();
    mounts = PlanMounts(std::move(targets), user.Uid, user.Gid, cover);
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
                  .filter = &prog};
  const WaiterArgs waiter{.own_namespace = true,
                          .report_fd = report_wr.fd,
                          .status_fd = status_wr.fd,
                          .parent_fd = self.fd,
                          .parent = ::getpid()};
  sigset_t all, saved;
  sigfillset(&all);
  // No handler of the program runs in the children; the waiter keeps every
  // signal blocked and reads the two it wants.
  pthread_sigmask(SIG_SETMASK, &all, &saved);

  // The waiter is the first process of a process-id namespace of its own
  // where the kernel lets the program make one, else a child subreaper.
  // Without namespaces, the command user's System V objects made while it
  // runs are removed when it ends: those there before are kept.
  std::vector<IpcObject> ipc_before;
  if (drop) ipc_before = IpcObjectsOf(user.Uid);
  pid_t pid = -1;
  errno = EPERM;
  // Its System V objects end with an IPC namespace of its own (where the
  // kernel has them).
  auto refused = [] { return errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS; };
  bool own_namespace = true, own_ipc = true;
  if (!avoid_pid_namespace) pid = RawFork(CLONE_NEWPID | CLONE_NEWIPC);
  if (pid < 0 && errno == EINVAL && !avoid_pid_namespace) {
    own_ipc = false;
    pid = RawFork(CLONE_NEWPID);
  }
  if (pid < 0 && refused()) {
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
  if (drop && !own_ipc) {
    child.ipcUser_ = user;
    child.ipcBefore_ = std::move(ipc_before);
  }
  return child;
}

Status MakeUndumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Fail(NewError(fmt::format("prctl(PR_SET_DUMPABLE): {}", std::strerror(errno))));
  return {};
}

}  // namespace vantri::confine
