#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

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

namespace {

// Across the programs of the host, the commands of a user run without an
// IPC namespace are counted in a file of root's, one a user: a program
// holds a read lock on its first byte while one of its commands of that
// user runs, and the second while it changes the count (its first command
// begins, its last ends). The file holds the user's objects from before the
// first command of any program, and whether one has ended since. Record
// locks belong to a process: no fork (the waiter, the command) takes one
// along.
constexpr off_t kRunning = 0, kChange = 1;

bool LockByte(int fd, short type, off_t at, bool wait) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = at;
  l.l_len = 1;
  while (::fcntl(fd, wait ? F_SETLKW : F_SETLK, &l) != 0)
    if (errno != EINTR) return false;
  return true;
}

// The count of this user, opened for reading and writing; -1 where no
// folder only root writes holds it.
int OpenHostCount(uid_t uid) {
  if (::geteuid() != 0) return -1;
  std::error_code ec;
  const std::string temp = fs::temp_directory_path(ec).string();
  for (const std::string& parent : {std::string("/run"), temp}) {
    if (parent.empty()) continue;
    Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (above.fd < 0) continue;
    (void)::mkdirat(above.fd, "vantri-ipc", 0700);
    Fd dir(::openat(above.fd, "vantri-ipc", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    // Root's, and written by no one else: no file in it is another's.
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
      continue;
    const int fd = ::openat(dir.fd, std::to_string(uid).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1) return fd;
    ::close(fd);
  }
  return -1;
}

struct HostRuns {
  bool ended = false;
  std::vector<IpcObject> before;
};

// "<ended>\n" and then "<kind> <id>\n" for each object.
bool WriteHostRuns(int fd, const HostRuns& h) {
  std::string text = h.ended ? "1\n" : "0\n";
  for (const IpcObject& o : h.before) text += fmt::format("{} {}\n", static_cast<int>(o.kind), o.id);
  if (::ftruncate(fd, 0) != 0) return false;
  if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) return true;
  (void)::ftruncate(fd, 0);
  return false;
}

// None when the file holds no count (an empty one, one whose writing failed).
std::optional<HostRuns> ReadHostRuns(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  HostRuns h;
  std::string_view rest(text);
  bool head = true;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string line(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    if (std::exchange(head, false)) {
      if (line != "0" && line != "1") return std::nullopt;
      h.ended = line == "1";
      continue;
    }
    int kind = -1, id = -1;
    char extra = 0;
    if (std::sscanf(line.c_str(), "%d %d%c", &kind, &id, &extra) != 2 || kind < IpcObject::kShm ||
        kind > IpcObject::kSem || id < 0)
      return std::nullopt;
    h.before.push_back({static_cast<IpcObject::Kind>(kind), id});
  }
  if (head) return std::nullopt;
  std::sort(h.before.begin(), h.before.end());
  return h;
}

// The commands of each user running without an IPC namespace of their own
// in this program, and that user's objects from before the first of them.
struct IpcRuns {
  int running = 0;
  std::vector<IpcObject> before;
  // Whether one of them has ended: its objects go with the last.
  bool ended = false;
  // The host's count, read-locked while one of them runs (-1: none, and
  // the objects go with the last of this program's).
  int host = -1;
};
std::mutex ipc_mu;
std::map<uid_t, IpcRuns>& IpcRunsOf() {
  static std::map<uid_t, IpcRuns> runs;  // under ipc_mu
  return runs;
}

// The first command of the user in this program begins: the objects there
// now stay.
void HostBegins(User user, IpcRuns& r) {
  Fd host(OpenHostCount(user.Uid));
  if (host.fd < 0 || !LockByte(host.fd, F_WRLCK, kChange, true)) {
    r.before = IpcObjectsOf(user.Uid);
    return;
  }
  // Looked at while no program's last command removes any.
  r.before = IpcObjectsOf(user.Uid);
  // No command of the user runs in any program: this is the first.
  if (LockByte(host.fd, F_WRLCK, kRunning, false)) (void)WriteHostRuns(host.fd, {.ended = false, .before = r.before});
  if (!LockByte(host.fd, F_RDLCK, kRunning, true)) return;
  (void)LockByte(host.fd, F_UNLCK, kChange, false);
  r.host = std::exchange(host.fd, -1);
}

// The last command of the user in this program has ended (ended: one of
// them ran): the objects made since the first of the host's go once no
// program runs one any more.
void HostEnds(User user, IpcRuns& r, bool ended) {
  if (r.host < 0) {
    if (ended) RemoveIpcSince(user, r.before);
    return;
  }
  // Closed at the end: the locks go with it.
  Fd host(std::exchange(r.host, -1));
  if (!LockByte(host.fd, F_WRLCK, kChange, true)) return;
  (void)LockByte(host.fd, F_UNLCK, kRunning, false);
  std::optional<HostRuns> h = ReadHostRuns(host.fd);
  if (!LockByte(host.fd, F_WRLCK, kRunning, false)) {
    // Another program's command of the user still runs: they go with the
    // last of those. (Objects from before this program's first stay in any
    // case.)
    if (ended && !(h && h->ended)) (void)WriteHostRuns(host.fd, {.ended = true, .before = h ? h->before : r.before});
    return;
  }
  // Under the lock: no command of the user begins while they go.
  if (ended || (h && h->ended)) RemoveIpcSince(user, h ? h->before : r.before);
  (void)::ftruncate(host.fd, 0);
}

}  // namespace

void IpcRunBegins(User user) {
  std::lock_guard lock(ipc_mu);
  IpcRuns& r = IpcRunsOf()[user.Uid];
  if (r.running++ == 0) HostBegins(user, r);
}

void IpcRunEnds(User user) {
  std::lock_guard lock(ipc_mu);
  auto it = IpcRunsOf().find(user.Uid);
  if (it == IpcRunsOf().end()) return;
  if (--it->second.running > 0) {
    it->second.ended = true;
    return;
  }
  HostEnds(user, it->second, true);
  IpcRunsOf().erase(it);
}

void IpcRunCancels(User user) {
  std::lock_guard lock(ipc_mu);
  auto it = IpcRunsOf().find(user.Uid);
  if (it == IpcRunsOf().end() || --it->second.running > 0) return;
  // The last: what those that ended meanwhile made goes now.
  HostEnds(user, it->second, it->second.ended);
  IpcRunsOf().erase(it);
}

}  // namespace detail


}  // namespace vantri::confine
