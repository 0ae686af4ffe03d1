#include "platform/confine/internal.h"

#include <chrono>

namespace vantri::confine {

namespace detail {

namespace {

// Whether the process of this id is a waiter left over by a predecessor:
// it runs the executable of the program that started it (this program's)
// and its parent runs another (or none).
bool LeftOver(pid_t pid, const struct stat& self) {
  const std::string dir = fmt::format("/proc/{}", pid);
  std::string stat_line;
  {
    FILE* f = std::fopen((dir + "/stat").c_str(), "re");
    if (!f) return false;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    stat_line.assign(buf, n);
  }
  // "<pid> (<comm>) <state> <ppid> ..."
  const auto lp = stat_line.find('('), rp = stat_line.rfind(')');
  if (lp == std::string::npos || rp == std::string::npos || rp < lp) return false;
  if (stat_line.substr(lp + 1, rp - lp - 1) != "vantri-cmd") return false;
  const pid_t ppid = static_cast<pid_t>(std::atoi(stat_line.c_str() + std::min(rp + 4, stat_line.size())));
  auto same = [&self](const std::string& exe) {
    struct stat st{};
    return ::stat(exe.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
  };
  return same(dir + "/exe") && !(ppid > 0 && same(fmt::format("/proc/{}/exe", ppid)));
}

}  // namespace

}  // namespace detail

using namespace detail;

int EndLeftovers() {
  struct stat self{};
  if (::stat("/proc/self/exe", &self) != 0) return 0;
  int ended = 0;
  // Waited for, so that what they held (their temporary folders) is free
  // once this returns.
  std::vector<pollfd> waited;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
    if (!LeftOver(pid, self)) continue;
    // Signalled through a descriptor of the process, never by its id: the
    // id, looked at again once the descriptor holds the process, still
    // names it while it runs (no id is reused before its process is gone).
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.fd < 0 || !LeftOver(pid, self)) continue;
    pollfd p{pidfd.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) continue;  // ended meanwhile
    if (::syscall(SYS_pidfd_send_signal, pidfd.fd, SIGTERM, nullptr, 0) == 0) {
      ++ended;
      waited.push_back({std::exchange(pidfd.fd, -1), POLLIN, 0});
    }
  }
  // A waiter ends its processes at once; one that does not within seconds
  // is left to end on its own.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (pollfd& p : waited) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno != EINTR) break;
    }
    ::close(p.fd);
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
  // Only the program's own: its name, a folder (no link), made by it, and
  // locked by no program or command that still runs.
  const std::string prefix = TempPrefix();
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(temp, ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      CloseFolder(fd, "tmp");
      const int walk = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (walk >= 0) ClearSetIdsAt(walk);
      // Closed to the command's group too before it goes: no process of
      // the command runs any more, and none of another reaches into it.
      if (::fchmod(fd, 0700) == 0) left.push_back(entry.path());
    }
    ::close(fd);
  }
  for (const fs::path& dir : left) RemoveTree(dir.string());
}

}  // namespace vantri::confine
