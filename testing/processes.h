// The processes of the machine as /proc shows them, for tests that look for
// what a command left running. Entries are read with open/read: a process
// that ends while it is read is passed over, never an error.
//
//   for (const auto& p : testing::Processes())
//     if (p.cmdline == "sleep 30 ") ...;
//   EXPECT_TRUE(testing::Ends(pid, std::chrono::seconds(10)));
//   auto made = testing::IpcObjects(65534);    // System V objects of a uid
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vantri::testing {

// The whole of a /proc file; none when it cannot be read (its process has
// ended, or it is not ours to read).
inline std::optional<std::string> ReadProcFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct ProcessEntry {
  pid_t pid;
  // The arguments, each followed by a space (NUL in /proc).
  std::string cmdline;
};

// Every process that runs now and whose command line can be read.
inline std::vector<ProcessEntry> Processes() {
  std::vector<ProcessEntry> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto line = ReadProcFile("/proc/" + name + "/cmdline");
    if (!line) continue;
    for (char& ch : *line)
      if (ch == '\0') ch = ' ';
    out.push_back({static_cast<pid_t>(std::atol(name.c_str())), std::move(*line)});
  }
  ::closedir(d);
  return out;
}

// Whether a process other than the caller whose command line holds
// `marker` runs now.
inline bool ProcessRunning(const std::string& marker) {
  for (const ProcessEntry& p : Processes())
    if (p.pid != ::getpid() && p.cmdline.find(marker) != std::string::npos) return true;
  return false;
}

// The System V IPC objects (shared memory, message queues, semaphore sets)
// of the host's namespace that this uid made: "shm <id>", "msg <id>",
// "sem <id>".
inline std::set<std::string> IpcObjects(uid_t creator) {
  std::set<std::string> out;
  // The creator's uid: the tenth column of shm and msg, the seventh of sem.
  for (const auto& [kind, column] : {std::pair{"shm", 9}, std::pair{"msg", 9}, std::pair{"sem", 6}}) {
    std::istringstream lines(ReadProcFile(std::string("/proc/sysvipc/") + kind).value_or(""));
    std::string line;
    std::getline(lines, line);  // the head
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string w; fields >> w;) f.push_back(w);
      if (static_cast<int>(f.size()) > column && f[static_cast<size_t>(column)] == std::to_string(creator))
        out.insert(std::string(kind) + " " + f[1]);
    }
  }
  return out;
}

// Whether the child `pid` has ended (not yet reaped) within `limit`.
inline bool Ends(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    ended = r > 0;
    break;
  }
  ::close(fd);
  return ended;
}

}  // namespace vantri::testing
