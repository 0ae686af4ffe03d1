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

// The commands of each user running without an IPC namespace of their own,
// and that user's objects from before the first of them.
struct IpcRuns {
  int running = 0;
  std::vector<IpcObject> before;
  // Whether one of them has ended: its objects go with the last.
  bool ended = false;
};
std::mutex ipc_mu;
std::map<uid_t, IpcRuns>& IpcRunsOf() {
  static std::map<uid_t, IpcRuns> runs;  // under ipc_mu
  return runs;
}

}  // namespace

void IpcRunBegins(User user) {
  std::lock_guard lock(ipc_mu);
  IpcRuns& r = IpcRunsOf()[user.Uid];
  if (r.running++ == 0) r.before = IpcObjectsOf(user.Uid);
}

void IpcRunEnds(User user) {
  std::lock_guard lock(ipc_mu);
  auto it = IpcRunsOf().find(user.Uid);
  if (it == IpcRunsOf().end()) return;
  if (--it->second.running > 0) {
    it->second.ended = true;
    return;
  }
  // Under the lock: no command of the user begins while they go.
  RemoveIpcSince(user, it->second.before);
  IpcRunsOf().erase(it);
}

void IpcRunCancels(User user) {
  std::lock_guard lock(ipc_mu);
  auto it = IpcRunsOf().find(user.Uid);
  if (it == IpcRunsOf().end() || --it->second.running > 0) return;
  // The last: what those that ended meanwhile made goes now.
  if (it->second.ended) RemoveIpcSince(user, it->second.before);
  IpcRunsOf().erase(it);
}

}  // namespace detail


}  // namespace vantri::confine
