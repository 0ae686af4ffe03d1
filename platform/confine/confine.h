// Child processes that run text a user or a repository supplies (pipeline
// shell steps, exec health checks), confined with Landlock.
//
//   confine::Command cmd{.Script = "make test", .Workspace = dir, .Output = log_fd};
//   VT_TRY(auto child, confine::Start(cmd));    // child.Pid() leads its own process group
//   ... waitpid(child.Pid(), ...) ...            // the temporary folder goes with `child`
//
// A command runs `/bin/sh -c <script>` in its workspace, with standard input
// from /dev/null, in a process group of its own, with an environment of
// PATH, HOME (the workspace), LANG, TMPDIR (a private temporary folder made
// for it) and the variables its definition names, never the program's.
// Under Landlock it reads and executes only below /usr, /bin, /sbin, /lib*
// and /etc, writes only its workspace and its temporary folder (and the
// null device), connects only to named sockets of those two folders where
// the kernel guards them, holds no capability even when the program is root; the rest of the file system (the program's folder with its
// configuration, databases and other runs' workspaces, /proc) is out of
// reach. Where the kernel has no Landlock, commands are refused unless
// unconfined runs were allowed on purpose (AllowUnconfined).
//
// The program itself is made non-dumpable at start (MakeUndumpable), so
// that no process of the same user reads its environment or memory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/ierr/error.h"

namespace vantri::confine {

// The Landlock ABI version the kernel answers; 0 without Landlock.
int LandlockABI();
// Tests only: act as if the kernel answered `abi` (negative: ask it again).
void OverrideLandlockABIForTest(int abi);

// Whether commands may run without confinement where the kernel lacks
// Landlock; off unless a program's setting switches it on.
void AllowUnconfined(bool allow);
bool UnconfinedAllowed();

// The error of a command refused because it cannot be confined.
const Error& ErrNotConfined();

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

// A started command, the leader of its process group. Its temporary folder
// is removed when the object goes: keep it until the child is reaped.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, std::string temp_dir) : pid_(pid), tempDir_(std::move(temp_dir)) {}
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  const std::string& TempDir() const { return tempDir_; }

 private:
  pid_t pid_ = -1;
  std::string tempDir_;
};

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
