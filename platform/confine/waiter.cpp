#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

namespace {

// Closes every descriptor from 3 on but those kept (-1: none).
void CloseAllBut(int a, int b, int c) {
  int keeps[3] = {a, b, c};
  std::sort(std::begin(keeps), std::end(keeps));
  unsigned next = 3;
  for (int keep : keeps) {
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

}  // namespace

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

[[noreturn]] void Waiter(const WaiterArgs& a, void (*shell_main)(void*), void* shell_arg) {
  const int wr = a.report_fd;
  if (a.own_user_namespace && !MapOwnIds(a.uid, a.gid)) ChildFail(wr, kUserNs);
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
  // The lock of the temporary folder is held while any process of the
  // command may run: the waiter is the last to end.
  CloseAllBut(a.status_fd, a.parent_fd, a.lock_fd);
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

}  // namespace detail

using namespace detail;

void End(pid_t pid) {
  if (pid > 0) (void)::kill(pid, SIGTERM);
}

}  // namespace vantri::confine
