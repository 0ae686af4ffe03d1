// What the parts of the confinement share: helpers of the library's own
// files, not for its users.
#pragma once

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
#include <sys/file.h>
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
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/crypto/digest.h"

#include "platform/confine/confine.h"

namespace vantri::confine::detail {

namespace fs = std::filesystem;

inline constexpr const char* kShell = "/bin/sh";
inline constexpr const char* kSystemDirs[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc"};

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

Error Failed(const std::string& what, int err);

// What the child reports through its error pipe when it cannot exec.
struct ChildFailure {
  int stage;
  int err;
};
inline constexpr const char* kStages[] = {"setpgid",  "dup2",      "chdir",  "no_new_privs", "landlock_restrict_self",
                                   "execve",   "capset",    "setuid", "signalfd",     "fork",
                                   "mount",    "seccomp",   "user_namespace"};
enum Stage {
  kSetpgid, kDup2, kChdir, kNoNewPrivs, kRestrict, kExecve, kCapset, kSetuid, kSignalfd, kFork, kMount, kSeccomp, kUserNs
};

// landlock.cpp
// The ruleset of a command: system folders read and execute, the workspace
// and the temporary folder everything, the null device read and write, the
// files it may read only that.
Result<int> MakeRuleset(int abi, const std::string& workspace, const std::string& temp_dir,
                        const std::vector<std::string>& read_only);

// setid_filter.cpp
std::vector<sock_filter> SetIdFilter();
void ClearSetIds(const std::string& dir);
void ClearSetIdsAt(int fd);

// identity.cpp
void DropBoundingSet();
bool DropCapabilities();
bool BecomeUser(uid_t uid, gid_t gid);
// In a user namespace of its own: maps the caller's ids to themselves (and
// nothing else). No allocation: runs in the child of a threaded program.
bool MapOwnIds(uid_t uid, gid_t gid);
// Whether commands may not run as this user when the program is root: 0
// (root itself) and -1 (to the kernel, "unchanged").
bool CommandUserRefused(User user);

// waiter.cpp
pid_t RawFork(unsigned long flags);
[[noreturn]] void ChildFail(int pipe_fd, int stage);
// The waiter: the first process of the command's namespace (or a child
// subreaper). It starts nothing but the shell, reaps whatever is left to it,
// and once the shell has ended, it was asked to end (SIGTERM) or the program
// is gone, it ends every other process, hands the shell's status on and
// exits. Signals are blocked on entry.
struct WaiterArgs {
  bool own_namespace;
  // In a user namespace of its own, mapping the program's ids to themselves.
  bool own_user_namespace;
  uid_t uid;
  gid_t gid;
  int report_fd, status_fd, parent_fd;
  // Holds the lock of the command's temporary folder (-1: none).
  int lock_fd;
  pid_t parent;
};
[[noreturn]] void Waiter(const WaiterArgs& a, void (*shell_main)(void*), void* shell_arg);

// mounts.cpp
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
std::vector<MountStep> PlanMounts(std::vector<std::pair<std::string, bool>> targets, uid_t uid, gid_t gid,
                                  std::vector<std::string> covers, bool cover_all);
// read_only_rest: every mount but the writable binds read-only too;
// required: no way round a mount namespace (none that can be made fails).
bool Mount(std::vector<MountStep>& steps, bool read_only_rest, bool required);
// In a mount namespace of the caller's own: every mount read-only.
bool ReadOnlyMounts();

// ipc.cpp
std::vector<IpcObject> IpcObjectsOf(uid_t uid);
void RemoveIpcSince(User user, const std::vector<IpcObject>& before);
// A command of this user without an IPC namespace of its own begins or has
// ended; once none of the user's runs any more, in this program or another
// of the host, the objects the user made since the first of them began are
// removed. Cancel: one that began but never ran (nothing is removed for it;
// as the last, what the others that ended made is).
void IpcRunBegins(User user);
void IpcRunEnds(User user);
void IpcRunCancels(User user);

// confine.cpp
void RemoveTree(const std::string& dir);
std::string TempPrefix();
bool Inside(const fs::path& dir, const fs::path& root);
void FdPath(int fd, char (&out)[32]);
std::vector<std::string> Names(int fd);
void CloseFolder(int at, const char* name);

}  // namespace vantri::confine::detail
