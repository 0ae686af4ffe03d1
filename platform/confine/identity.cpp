#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

namespace {

std::atomic<uid_t> command_uid{65534};
std::atomic<gid_t> command_gid{65534};
std::atomic<bool> avoid_user_namespace{false};

// "<id> <id> 1\n" into out, without allocating; its length.
size_t IdMapLine(unsigned id, char (&out)[32]) {
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id > 0 && n < 11);
  size_t at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = n; i > 0; --i) out[at++] = digits[i - 1];
    out[at++] = ' ';
  }
  out[at++] = '1';
  out[at++] = '\n';
  return at;
}

bool WriteProcFile(const char* path, const char* text, size_t n) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
  ::close(fd);
  return ok;
}

// Whether a child in a user namespace of its own makes a mount namespace
// whose mounts are all read-only.
bool ProbeReadOnlyView() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = RawFork(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC);
  if (pid == 0) {
    if (!MapOwnIds(uid, gid)) ::_exit(1);
    ::_exit(ReadOnlyMounts() ? 0 : 2);
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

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

bool MapOwnIds(uid_t uid, gid_t gid) {
  // The maps are the process's own files only while it is dumpable: for
  // these three writes, before anything of the command runs. No process
  // of the same user that could attach meanwhile lacks what it would find
  // (the program's files are that user's), and the command cannot reach
  // this process.
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return false;
  char line[32];
  bool ok = WriteProcFile("/proc/self/setgroups", "deny", 4);
  size_t n = IdMapLine(uid, line);
  ok = ok && WriteProcFile("/proc/self/uid_map", line, n);
  n = IdMapLine(gid, line);
  ok = ok && WriteProcFile("/proc/self/gid_map", line, n);
  if (dumpable == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
  return ok;
}

bool CommandUserRefused(User user) {
  return user.Uid == 0 || user.Gid == 0 || user.Uid == static_cast<uid_t>(-1) || user.Gid == static_cast<gid_t>(-1);
}

}  // namespace detail

using namespace detail;

bool ReadOnlyViewAvailable() {
  if (avoid_user_namespace) return false;
  static const bool works = ProbeReadOnlyView();
  return works;
}
void AvoidUserNamespaceForTest(bool avoid) { avoid_user_namespace = avoid; }

const Error& ErrNoReadOnlyView() {
  static const Error e = NewError(
      "命令未执行: 程序不以 root 运行，命令以程序自己的用户运行，而内核不允许创建用户命名空间（或不支持只读挂载），无法让命令只读地看到"
      "工作目录与临时目录之外的文件、看不到程序目录（未允许不受限运行）");
  return e;
}

void SetCommandUser(User user) {
  command_uid = user.Uid;
  command_gid = user.Gid;
}
User CommandUser() { return {command_uid.load(), command_gid.load()}; }
bool DropsToCommandUser() { return ::geteuid() == 0 && command_uid.load() != 0; }

}  // namespace vantri::confine
