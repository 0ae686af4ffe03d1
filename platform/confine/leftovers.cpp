#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {


}  // namespace detail

using namespace detail;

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

}  // namespace vantri::confine
