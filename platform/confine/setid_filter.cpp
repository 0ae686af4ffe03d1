#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

namespace {

// The system-call filter of a command: no call makes a file (or folder)
// set-user-id or set-group-id, whoever the command runs as. Modes are
// looked at where the kernel reads them: chmod and its kin, and open,
// creat, mkdir and mknod where they make something; openat2 (whose mode
// lies in memory) and io_uring (which opens files beyond the filter) are
// answered as missing, so that programs fall back to the calls above.
// Calls of another architecture than the ones listed end the process.
struct SyscallRule {
  enum Kind { kMode, kCreateMode, kMissing } kind;
  int nr;
  int mode_arg = 0;   // kMode, kCreateMode
  int flags_arg = 0;  // kCreateMode
};

constexpr uint32_t kSetIdBits = S_ISUID | S_ISGID;
constexpr uint32_t kCreateFlags = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

std::vector<SyscallRule> NativeRules() {
  std::vector<SyscallRule> r;
#ifdef __NR_chmod
  r.push_back({SyscallRule::kMode, __NR_chmod, 1});
#endif
  r.push_back({SyscallRule::kMode, __NR_fchmod, 1});
  r.push_back({SyscallRule::kMode, __NR_fchmodat, 2});
#ifdef __NR_fchmodat2
  r.push_back({SyscallRule::kMode, __NR_fchmodat2, 2});
#else
  r.push_back({SyscallRule::kMode, 452, 2});
#endif
#ifdef __NR_open
  r.push_back({SyscallRule::kCreateMode, __NR_open, 2, 1});
#endif
  r.push_back({SyscallRule::kCreateMode, __NR_openat, 3, 2});
#ifdef __NR_creat
  r.push_back({SyscallRule::kMode, __NR_creat, 1});
#endif
#ifdef __NR_mkdir
  r.push_back({SyscallRule::kMode, __NR_mkdir, 1});
#endif
  r.push_back({SyscallRule::kMode, __NR_mkdirat, 2});
#ifdef __NR_mknod
  r.push_back({SyscallRule::kMode, __NR_mknod, 1});
#endif
  r.push_back({SyscallRule::kMode, __NR_mknodat, 2});
  // The same numbers on every architecture.
  for (int nr : {437 /* openat2 */, 425 /* io_uring_setup */, 426 /* io_uring_enter */, 427 /* io_uring_register */})
    r.push_back({SyscallRule::kMissing, nr});
  return r;
}

#if defined(__x86_64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_X86_64;
// 32-bit programs (int 0x80) on a 64-bit kernel.
std::vector<SyscallRule> CompatRules() {
  return {{SyscallRule::kMode, 15, 1},        {SyscallRule::kMode, 94, 1},  {SyscallRule::kMode, 306, 2},
          {SyscallRule::kMode, 452, 2},       {SyscallRule::kCreateMode, 5, 2, 1},
          {SyscallRule::kCreateMode, 295, 3, 2}, {SyscallRule::kMode, 8, 1}, {SyscallRule::kMode, 39, 1},
          {SyscallRule::kMode, 296, 2},       {SyscallRule::kMode, 14, 1},  {SyscallRule::kMode, 297, 2},
          {SyscallRule::kMissing, 437},       {SyscallRule::kMissing, 425}, {SyscallRule::kMissing, 426},
          {SyscallRule::kMissing, 427}};
}
constexpr uint32_t kCompatArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call filter for this architecture"
#endif

// The low 32 bits of argument i (where a mode or flags live).
constexpr uint32_t ArgLow(int i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i);
#else
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i + 4);
#endif
}

// Appends the checks of one architecture's calls; the number is in A.
void AddRules(std::vector<sock_filter>& f, const std::vector<SyscallRule>& rules) {
  auto stmt = [&f](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump = [&f](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(code, k, jt, jf)); };
  const uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  for (const SyscallRule& r : rules) {
    switch (r.kind) {
      case SyscallRule::kMode:
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 4);
        stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(r.mode_arg));
        jump(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1);
        stmt(BPF_RET | BPF_K, refuse);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        break;
      case SyscallRule::kCreateMode:
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 6);
        stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(r.flags_arg));
        jump(BPF_JMP | BPF_JSET | BPF_K, kCreateFlags, 0, 3);
        stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(r.mode_arg));
        jump(BPF_JMP | BPF_JSET | BPF_K, kSetIdBits, 0, 1);
        stmt(BPF_RET | BPF_K, refuse);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        break;
      case SyscallRule::kMissing:
        jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 1);
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA));
        break;
    }
  }
  stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
}


}  // namespace

std::vector<sock_filter> SetIdFilter() {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  std::vector<sock_filter> native, compat;
  {
    std::vector<SyscallRule> rules = NativeRules();
#if defined(__x86_64__)
    // x32 calls carry bit 30 and the same numbers for these.
    native.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    native.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~0x40000000U));
#else
    native.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#endif
    AddRules(native, rules);
  }
#if defined(__x86_64__)
  compat.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  AddRules(compat, CompatRules());
  // arch == native: fall into it; == compat: jump over the native part.
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 3, 0));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kCompatArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.push_back(BPF_STMT(BPF_JMP | BPF_JA | BPF_K, static_cast<uint32_t>(native.size())));  // to the compat part
  f.insert(f.end(), native.begin(), native.end());
  f.insert(f.end(), compat.begin(), compat.end());
#else
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  f.insert(f.end(), native.begin(), native.end());
#endif
  return f;
}

// Clears set-user-id and set-group-id bits below dir, on its own file
// system; links are not followed. The walk holds one folder open at a time
// and names each file relative to it, so that no depth, and no path longer
// than the system's longest, hides a file from it; it goes back up through
// ".." only to the very folder it came from.
void ClearSetIdsAt(int fd);
void ClearSetIds(const std::string& dir) {
  if (dir.empty()) return;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ClearSetIdsAt(fd);
}

// The same below the folder open at fd, which it closes.
void ClearSetIdsAt(int fd) {
  auto clear = [](int file, const struct stat& st) {
    if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || (st.st_mode & (S_ISUID | S_ISGID)) == 0) return;
    char path[32];
    FdPath(file, path);
    (void)::chmod(path, st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  };
  struct stat root{};
  if (::fstat(fd, &root) != 0) {
    ::close(fd);
    return;
  }
  clear(fd, root);
  struct Level {
    dev_t dev;
    ino_t ino;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Level> levels;
  levels.push_back({root.st_dev, root.st_ino, Names(fd)});
  while (!levels.empty()) {
    Level& cur = levels.back();
    if (cur.next == cur.names.size()) {
      levels.pop_back();
      if (levels.empty()) break;
      const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = up;
      struct stat st{};
      if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_dev != levels.back().dev || st.st_ino != levels.back().ino) break;
      continue;
    }
    const std::string name = cur.names[cur.next++];
    const int file = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) continue;
    struct stat st{};
    if (::fstat(file, &st) == 0) {
      clear(file, st);
      if (S_ISDIR(st.st_mode) && st.st_dev == root.st_dev) {
        const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat opened{};
        if (sub >= 0 && ::fstat(sub, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
          ::close(fd);
          fd = sub;
          levels.push_back({st.st_dev, st.st_ino, Names(fd)});
        } else if (sub >= 0) {
          ::close(sub);
        }
      }
    }
    ::close(file);
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace detail


}  // namespace vantri::confine
