// Child processes that run text a user or a repository supplies (pipeline
// shell steps, exec health checks), confined with Landlock.
//
//   confine::Command cmd{.Script = "make test", .Workspace = dir, .Output = log_fd};
//   VT_TRY(auto child, confine::Start(cmd));   // child.Pid(): the step's waiter
//   ... confine::End(child.Pid()) to stop it ...
//   VT_TRY(int status, child.Wait());          // the shell's wait status
//
// A command runs `/bin/sh -c <script>` in its workspace, with standard input
// from /dev/null, with an environment of PATH, HOME (the workspace), LANG,
// TMPDIR (a private temporary folder made for it) and the variables its
// definition names, never the program's. Under Landlock it reads and
// executes only below /usr, /bin, /sbin, /lib* and /etc, writes only its
// workspace and its temporary folder (and the null device), connects only
// to named sockets of those two folders where the kernel guards them, and
// holds no capability; the rest of the file system (the program's folder
// with its configuration, databases and other runs' workspaces, /proc) is
// out of reach. Where the kernel has no Landlock, commands are refused
// unless unconfined runs were allowed on purpose (AllowUnconfined).
//
// A program running as root runs commands as an unprivileged user and group
// (CommandUser, 65534 unless set), which own the workspace and the
// temporary folder and nothing else of the program's. Workspaces are
// owner-only. A system-call filter keeps every command, whoever it runs as,
// from making a set-user-id or set-group-id file or folder at any moment
// (chmod and its kin, and the modes of open, creat, mkdir and mknod, fail
// with EPERM; openat2 and io_uring are answered as missing), and no file a
// command leaves keeps such a bit. The temporary folder lies in a folder of
// the program's that only the program and the command's group pass through.
// A command has an IPC namespace of its own where the program may make one;
// elsewhere the System V objects the command user made while its commands
// ran are removed once none of them runs any more. In the command's mount
// namespace every mount is read-only but its workspace and its temporary
// folder, and the folder holding its workspace (the other workspaces there
// are the same user's), the program's folders and the folder holding the
// temporary folders are covered: no mode, owner, ACL, extended attribute or
// time of a file outside its two folders changes, not even of a file of the
// command user elsewhere or one every account may write. Where the program
// may make no mount namespace (root without CAP_SYS_ADMIN), none of this
// holds. The command user is never 0 (nor -1): such a setting refuses every
// command.
//
// A program that is not root runs commands as itself, the owner of its
// folder and its files: each command then has a user namespace of its own
// (the program's ids mapped to themselves, no other), with its own process
// id, IPC and mount namespaces, in which every mount is read-only but its
// workspace and its temporary folder, and the program's folders (those
// given to GuardFolders), the folder holding its workspace and the one
// holding the temporary folders are covered by empty read-only ones: no
// mode, owner, ACL, extended attribute or time of a file outside its two
// folders changes, and neither folder's parent opens. Where the kernel
// makes no user namespace, commands are refused (ErrNoReadOnlyView) unless
// unconfined runs were allowed.
//
// The shell is started by a small waiter of its own, the first process of a
// process-id namespace where the kernel allows one (else a child subreaper):
// every process the command starts, in another session or behind a second
// fork, ends when the shell ends, when the waiter is ended (End) and when
// the program dies.
//
// The program itself is made non-dumpable at start (MakeUndumpable), so
// that no process of the same user reads its environment or memory.
#pragma once

#include <sys/types.h>

#include <compare>
#include <optional>
#include <string>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::confine {

// The Landlock ABI version the kernel answers; 0 without Landlock.
int LandlockABI();
// Tests only: act as if the kernel answered `abi` (negative: ask it again).
void OverrideLandlockABIForTest(int abi);
// Tests only: start waiters as child subreapers, never in a process-id
// namespace (as a program that is not root does).
void AvoidPidNamespaceForTest(bool avoid);

// Tests only: act as if the kernel made no user namespace.
void AvoidUserNamespaceForTest(bool avoid);

// Whether a program that is not root can give its commands the read-only
// view (a user namespace, read-only mounts); asked once.
bool ReadOnlyViewAvailable();
// The error of a command refused because a program that is not root cannot
// give it that view.
const Error& ErrNoReadOnlyView();

// Whether commands may run without confinement where the kernel lacks
// Landlock (or, for a program that is not root, user namespaces); off
// unless a program's setting switches it on.
void AllowUnconfined(bool allow);
bool UnconfinedAllowed();

// The error of a command refused because it cannot be confined.
const Error& ErrNotConfined();

// Whether the sandbox keeps commands from connecting to named sockets
// outside their folders (Landlock ABI 6 with that right).
bool GuardsNamedSockets();

// The user and group commands run as when the program is root; 0 or -1 in
// either refuses every command. Not used when the program is not root.
struct User {
  uid_t Uid = 65534;
  gid_t Gid = 65534;
};
void SetCommandUser(User user);
User CommandUser();
// Whether commands run as CommandUser: the program is root and the user is not.
bool DropsToCommandUser();

// The program's folders (its working folder, its data folder): commands are
// refused while one lies inside a folder the sandbox lets them read (an
// application installed below /usr/local, settings below /etc). Answers the
// refusal naming the folder; from then on Start answers one that names only
// the system folder. None when they lie outside. Commands that see the file
// system read-only do not see these folders.
Status GuardFolders(const std::vector<std::string>& folders);

// Whether Start refused the command whatever it was (no Landlock, the
// program's folders where commands read): a text fit for the command's log.
bool Refused(const Error& err);

struct Command {
  // Run as `/bin/sh -c Script`.
  std::string Script{};
  // Working folder, HOME, and writable; made when missing.
  std::string Workspace{};
  // NAME=value entries the command's definition names.
  std::vector<std::string> Env{};
  // Files (or folders) outside the workspace the command may read, and
  // nothing more: the outputs of earlier runs it names. Each is an
  // absolute path without links; one that is, or lies below, a link
  // refuses the command.
  std::vector<std::string> ReadOnly{};
  // Standard output and error; -1: /dev/null.
  int Output = -1;
};

// A System V IPC object: its kind and id.
struct IpcObject {
  enum Kind { kShm, kMsg, kSem } kind;
  int id;
  auto operator<=>(const IpcObject&) const = default;
};

class Child;
Result<Child> Start(const Command& cmd);

// A started command: the waiter of its shell, the leader of its process
// group. Its temporary folder (the folder that holds $TMPDIR) is removed
// when the object goes.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, std::string temp_dir, int status_fd, std::string workspace)
      : pid_(pid), tempDir_(std::move(temp_dir)), statusFd_(status_fd), workspace_(std::move(workspace)) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  const std::string& TempDir() const { return tempDir_; }

  // Reaps the waiter once every process of the command has ended; answers
  // the shell's wait status (SIGKILL when the waiter itself was killed).
  // Set-user-id and set-group-id bits are cleared from the workspace, and
  // the workspace is owner-only again. A command that had no IPC namespace
  // of its own leaves no System V object of the command user either.
  Result<int> Wait();

 private:
  friend Result<Child> Start(const Command& cmd);

  pid_t pid_ = -1;
  std::string tempDir_;
  int statusFd_ = -1;
  std::string workspace_;
  // Without an IPC namespace: the user counted as running a command.
  std::optional<User> ipcUser_;
  // The temporary folder, locked while the command or the program runs.
  int lockFd_ = -1;
};

// Ends a started command and every process it started (the waiter ends them
// and then itself; Child::Wait reaps it).
void End(pid_t pid);

// Ends the commands a dead predecessor left running (waiters of this
// program's executable whose parent no longer runs it), waiting for them
// a few seconds at most; the number ended.
int EndLeftovers();

// Clears set-user-id and set-group-id bits below these folders (the
// workspaces of commands a dead predecessor started) and in the temporary
// folders such commands left; those folders and each folder directly in
// these (the workspaces) are owner-only again: what a command killed with
// the program could not have put right. Links are not followed. The
// temporary folders of such commands are removed. Temporary folders are
// this program's own only: named for its user and the folder it runs in,
// made by it, and no longer locked by a program or a command that runs
// (another instance's in the same folder); other accounts' stay as they
// are.
void ClearLeftSetIds(const std::vector<std::string>& folders);

// Starts the command; returns once the shell runs (or failed to start, or
// the kernel refused the confinement: then an error, and nothing runs).
Result<Child> Start(const Command& cmd);

// The environment of a command whose workspace (absolute) and temporary
// folder are these.
std::vector<std::string> Environment(const Command& cmd, const std::string& workspace, const std::string& temp_dir);

// prctl(PR_SET_DUMPABLE, 0): no core file, and no process without
// CAP_SYS_PTRACE reads /proc/<pid>/environ or the memory. Every program
// calls it first thing in main.
Status MakeUndumpable();

}  // namespace vantri::confine
