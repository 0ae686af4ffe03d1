/*
 * Runs a program as a child process with a temp folder and a log of its own, and finds ports for
 * it to listen on. Start picks the port, lets the test write its configuration, forks the child in
 * spawn and polls it in waitReady, starting over when the port was lost. The methods share pid_:
 * it is positive from the fork until the child is reaped, and WaitExit and Kill set it back to -1.
 * Whoever reaps the child must reset it, since Running and the signalling methods rely on it.
 */
#include "testing/program_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/ctx/context.h"
#include "platform/http/client.h"

namespace vantri::testing {
namespace {

using namespace std::chrono_literals;

// Returns a socket that is bound but not listening, which the caller must close, or -1. With port
// 0 the kernel chooses the port.
int bindPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // With SO_REUSEADDR, old connections of the port that linger in TIME_WAIT do not make the bind
  // fail; a socket listening there still does.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A signal is reported as a shell does it: a child ended by SIGKILL (9) gives 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// The first port the kernel gives outgoing connections (32768 when it
// cannot be read).
int EphemeralPortsStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(in >> low) || low <= 0) return 32768;
  return low;
}

// The port is released before it is returned, so another process can still take it; Start's retry
// exists for that case.
Result<int> FreePort() {
  // Below the ports of outgoing connections, which the suite's many clients
  // take all the time: one of those took a port between this probe and the
  // program's listen. Other probes pick at random among thousands.
  const int low = 20000, high = EphemeralPortsStart() - 1;
  // With the usual start of 32768 the picks come from 20000 to 32767. When fewer than about a
  // thousand ports lie below the outgoing range, or a hundred picks were all taken, the kernel
  // chooses instead.
  if (high - low >= 1000) {
    // One generator per thread needs no lock, and the process id in the seed helps test processes
    // running side by side to pick differently.
    thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> port_of(low, high);
    for (int i = 0; i < 100; ++i) {
      const int port = port_of(pick);
      const int held = bindPort(port);
      if (held < 0) continue;
      ::close(held);
      return port;
    }
  }
  int fd = bindPort(0);
  if (fd < 0) return Fail(NewError("e2e: cannot bind a free port"));
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int port = -1;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  ::close(fd);
  if (port <= 0) return Fail(NewError("e2e: cannot read the bound port"));
  return port;
}

int RunShell(const std::string& command, std::string* out) {
  // The output is read to its end before pclose waits: a command that fills the pipe would
  // otherwise block and never exit.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
  const int rc = ::pclose(p);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The shell takes `host` as $0 and the words spawn appends, the program and its arguments, as
// "$@". The exec makes the program replace the shell and so keep pid 1; without it the shell would
// stay pid 1 with the program as its child.
std::vector<std::string> InNewContainer(const std::string& host) {
  return {"/usr/bin/unshare", "--pid",   "--fork", "--mount-proc", "--uts", "--kill-child",
          "/bin/sh",          "-c",      "hostname \"$0\" && exec \"$@\"", host};
}

Status ContainersAvailable() {
  std::string cmd;
  // The single quotes keep "$0" and "$@" from being expanded by the outer shell; they must reach
  // the inner one as written. No word of this command holds a single quote itself.
  for (const auto& a : InNewContainer("vantri-probe")) cmd += "'" + a + "' ";
  std::string out;
  if (RunShell(cmd + "/bin/true", &out) != 0)
    return Fail(NewError("a pid namespace and host name of its own are not available here (root is needed): " + out));
  return {};
}

bool PortFree(int port) {
  int fd = bindPort(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// A constructor has no way to return an error, so a failure leaves base_ empty and Start reports
// it.
ProgramProcess::ProgramProcess(ProgramInfo info) : info_(std::move(info)) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / (info_.name + "-e2e-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  base_ = tmpl;
  work_ = base_ / "work";
  std::filesystem::create_directory(work_, ec);
}

ProgramProcess::~ProgramProcess() {
  // The child goes first, so that it no longer writes into the folder while it is removed.
  Kill();
  std::error_code ec;
  if (!base_.empty()) std::filesystem::remove_all(base_, ec);
}

std::string ProgramProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the file anew on each call, so it also shows what a running child has written so far.
// Without a file the result is empty.
std::string ProgramProcess::Log() const {
  std::ifstream in(log_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ProgramProcess::LogTail(size_t max_bytes) const {
  std::string log = Log();
  if (log.size() > max_bytes) log = "...\n" + log.substr(log.size() - max_bytes);
  return log;
}

Error ProgramProcess::withLog(const std::string& what) const {
  return NewError(what + "\n---- " + info_.name + " log ----\n" + Log() + "---- end of log ----");
}

Status ProgramProcess::Start(const ProgramLaunch& launch) {
  if (base_.empty()) return Fail(NewError("e2e: no temp folder"));
  if (Running()) return Fail(NewError("e2e: the program already runs"));
  for (int attempt = 0;; ++attempt) {
    // A fixed port stays the same; a picked one is new on each attempt, which is why `prepare`
    // runs inside the loop and must cope with being called again.
    if (launch.port != 0) {
      port_ = launch.port;
    } else {
      VT_TRY(int port, FreePort());
      port_ = port;
    }
    if (launch.prepare) VT_CHECK(launch.prepare(work_, port_));
    VT_CHECK(spawn(launch));
    if (launch.ready_limit.count() == 0) return {};
    auto ready = waitReady(launch.ready_limit);
    if (ready) return {};
    // Running() is false here only when waitReady saw the child exit and reaped it. A child that
    // merely took too long is not started again; it stays alive until Kill or the destructor.
    const bool lost_port = launch.retry_lost_port && launch.port == 0 && !Running() &&
                           !info_.lost_port_line.empty() && Log().find(info_.lost_port_line) != std::string::npos;
    // Attempts 0, 1 and 2 make three starts at most.
    if (!lost_port || attempt >= 2) return Fail(ready.error());
  }
}

// Builds all strings and pointer arrays before the fork, because the child may not allocate. The
// pointers lead into `entries` and `args`, so neither may change once they are taken.
Status ProgramProcess::spawn(const ProgramLaunch& launch) {
  // Each attempt writes its own file (name-1.log, name-2.log), so Start never finds the lost-port
  // line of an earlier attempt.
  log_ = base_ / (info_.name + "-" + std::to_string(++runs_) + ".log");
  std::vector<std::string> entries;
  const char* path = ::getenv("PATH");
  entries.push_back(std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"));
  entries.push_back("HOME=" + base_.string());
  entries.push_back("TMPDIR=" + base_.string());
  // A sanitizer build of the program reports as the test asked.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = ::getenv(name)) entries.push_back(std::string(name) + "=" + v);
  }
  // A copy, so that the port can replace an entry of the same name without touching the caller's
  // launch.
  auto env = launch.env;
  if (!launch.port_env.empty()) env[launch.port_env] = std::to_string(port_);
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  wrapped_ = !launch.wrapper.empty();
  std::vector<std::string> args = launch.wrapper;
  args.push_back(info_.binary);
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string work = work_.string();
  const std::string log = log_.string();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) return Fail(NewError("e2e: fork failed"));
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The child dies with the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test ended between the fork and the prctl, no signal would ever come; the changed
    // parent id reveals that. Linux ties the signal to the thread that forked, so call Start from
    // a thread that outlives the program.
    if (::getppid() != parent) ::_exit(126);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    // Code 126 means the setup before exec failed, 127 that exec itself did.
    if (out < 0 || in < 0 || ::chdir(work.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  return {};
}

// Under a wrapper the kernel's list of the wrapper's children is read and its first entry taken.
// Just after the start that list can still be empty, which gives -1.
pid_t ProgramProcess::ProgramPid() const {
  if (pid_ <= 0 || !wrapped_) return pid_;
  // The wrapper forks the shell that becomes the program.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  long child = 0;
  if (!(in >> child) || child <= 0) return -1;
  return static_cast<pid_t>(child);
}

Status ProgramProcess::SignalProgram(int signal) const {
  // Our own child keeps its id until it is reaped.
  if (pid_ > 0 && !wrapped_) return ::kill(pid_, signal) == 0 ? Status{} : Fail(NewError("e2e: kill failed"));
  const pid_t pid = ProgramPid();
  if (pid <= 0) return Fail(NewError("e2e: no program process"));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Fail(NewError("e2e: the program process is gone"));
  // Held by the descriptor, the process is the wrapper's child as long as
  // it runs: the parent looked at now is its own when it still runs after.
  long parent = 0;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The name in parentheses may itself hold spaces or ")", so the search starts from the end. In
    // "42 (a) b) S 17 ..." the last ")" is followed by a space, the state and a space, and four
    // characters on begins the parent id, 17.
    const auto rp = line.rfind(')');
    if (rp != std::string::npos && rp + 4 < line.size()) parent = std::strtol(line.c_str() + rp + 4, nullptr, 10);
  }
  pollfd p{fd, POLLIN, 0};
  // The descriptor becomes readable when the process ends, so a poll result of 0 means that it
  // still runs.
  const bool ok = parent == pid_ && ::poll(&p, 1, 0) == 0 &&
                  ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
  ::close(fd);
  return ok ? Status{} : Fail(NewError("e2e: the program process is gone"));
}

// The deadline is checked only between rounds, so a last request can run past it by its own
// timeout.
Status ProgramProcess::waitReady(std::chrono::milliseconds limit) {
  http::Client client({.timeout = 2s, .connect_timeout = 1s});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string url = BaseURL() + info_.ready_path;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked first in every round, so that a crash is reported at once with its code; it also
    // reaps the child, which Start's retry depends on.
    if (auto code = WaitExit(0ms)) {
      return Fail(withLog("e2e: " + info_.name + " exited with code " + std::to_string(*code) + " before it was ready"));
    }
    if (info_.listening_line.empty() || Log().find(info_.listening_line) != std::string::npos) {
      auto res = client.Do(ctx::Background(), {.method = "GET", .url = url});
      if (res && res->status == 200) return {};
    }
    std::this_thread::sleep_for(20ms);
  }
  return Fail(withLog("e2e: " + info_.name + " was not ready within the limit"));
}

// The child is asked before the clock, so a limit of 0 still checks once. The code is handed out a
// single time: after that pid_ is -1 and further calls return none.
std::optional<int> ProgramProcess::WaitExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return exitCode(status);
    }
    if (r < 0) {
      pid_ = -1;
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// The signal goes to the direct child, which is the wrapper when there is one; SignalProgram
// reaches the program itself. None means that no child ran or that no exit code came before Kill
// was called.
std::optional<int> ProgramProcess::Terminate(std::chrono::milliseconds limit, int signal) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal != 0 ? signal : SIGTERM);
  if (auto code = WaitExit(limit)) return code;
  Kill();
  return std::nullopt;
}

// Until it is reaped the child keeps its id, so the signal cannot hit another process. The wait
// has no limit because SIGKILL cannot be caught or ignored.
void ProgramProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace vantri::testing
