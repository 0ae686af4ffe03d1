#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

namespace {

// The Landlock interface (linux/landlock.h), spelt out so that older
// headers build it too; the system call numbers are the same on every
// architecture.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
};

constexpr uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

constexpr uint64_t kExecute = 1ULL << 0;
constexpr uint64_t kWriteFile = 1ULL << 1;
constexpr uint64_t kReadFile = 1ULL << 2;
constexpr uint64_t kReadDir = 1ULL << 3;
constexpr uint64_t kMakeChar = 1ULL << 6;
constexpr uint64_t kMakeBlock = 1ULL << 11;
constexpr uint64_t kRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

constexpr uint64_t kResolveUnix = 1ULL << 16;  // connecting to a named socket

// Whether the kernel takes a ruleset that handles this right.
bool KernelHandles(uint64_t access) {
  const uint64_t attr[3] = {access, 0, 0};
  const long fd = ::syscall(SYS_landlock_create_ruleset, attr, sizeof attr, 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// Every file-system right the ABI knows.
uint64_t HandledFS(int abi) {
  uint64_t all = (1ULL << 13) - 1;
  if (abi >= 2) all |= kRefer;
  if (abi >= 3) all |= kTruncate;
  if (abi >= 5) all |= kIoctlDev;
  // Where the kernel guards named sockets, only the command's own are
  // reached: a database's or a daemon's socket elsewhere is not.
  static const bool resolve_unix = KernelHandles(kResolveUnix);
  if (abi >= 6 && resolve_unix) all |= kResolveUnix;
  return all;
}

std::atomic<int> abi_override{-1};

int AskKernel() {
  const long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  return v > 0 ? static_cast<int>(v) : 0;
}

Status AddPath(int ruleset, const std::string& path, uint64_t access, bool must_exist) {
  Fd dir(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (dir.fd < 0) {
    if (!must_exist && errno == ENOENT) return {};
    return Fail(Failed("landlock " + path, errno));
  }
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return Fail(Failed("landlock " + path, errno));
  // A file takes only the rights of files.
  if (!S_ISDIR(st.st_mode)) access &= kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
  PathBeneathAttr rule{access, dir.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0)
    return Fail(Failed("landlock " + path, errno));
  return {};
}

// A file (or folder) outside the workspace that the command may read: the
// path itself, never what a link on the way points to.
Status AddReadOnly(int ruleset, const std::string& path, uint64_t access) {
  Fd dir(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(Failed("landlock " + path, errno));
  }
  struct stat st{};
  if (::fstat(dir.fd, &st) != 0) return Fail(Failed("landlock " + path, errno));
  char real[4096];
  const std::string self = fmt::format("/proc/self/fd/{}", dir.fd);
  const ssize_t n = ::readlink(self.c_str(), real, sizeof real);
  if (S_ISLNK(st.st_mode) || n <= 0 || std::string_view(real, static_cast<size_t>(n)) != path)
    return Fail(Failed("landlock " + path, ELOOP));
  if (!S_ISDIR(st.st_mode)) access &= kReadFile;
  PathBeneathAttr rule{access, dir.fd};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0) != 0)
    return Fail(Failed("landlock " + path, errno));
  return {};
}

}  // namespace

// The ruleset of a command: system folders read and execute, the workspace
// and the temporary folder everything, the null device read and write, the
// files it may read only that.
Result<int> MakeRuleset(int abi, const std::string& workspace, const std::string& temp_dir,
                        const std::vector<std::string>& read_only) {
  const uint64_t handled = HandledFS(abi);
  RulesetAttr attr{handled, 0, abi >= 6 ? (kScopeAbstractUnixSocket | kScopeSignal) : 0};
  const long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return Fail(Failed("landlock", errno));
  const int ruleset = static_cast<int>(fd);
  auto add = [&]() -> Status {
    for (const char* dir : kSystemDirs) VT_CHECK(AddPath(ruleset, dir, (kReadFile | kReadDir | kExecute) & handled, false));
    VT_CHECK(AddPath(ruleset, "/dev/null", (kReadFile | kWriteFile | kTruncate) & handled, false));
    for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/random"})
      VT_CHECK(AddPath(ruleset, dev, kReadFile & handled, false));
    for (const std::string& path : read_only) VT_CHECK(AddReadOnly(ruleset, path, (kReadFile | kReadDir) & handled));
    // No device nodes: a node of the disk would read every file.
    const uint64_t own = handled & ~(kMakeChar | kMakeBlock);
    VT_CHECK(AddPath(ruleset, workspace, own, true));
    VT_CHECK(AddPath(ruleset, temp_dir, own, true));
    return {};
  };
  if (auto st = add(); !st) {
    ::close(ruleset);
    return Fail(st.error());
  }
  return ruleset;
}

}  // namespace detail

using namespace detail;

int LandlockABI() {
  const int forced = abi_override.load();
  if (forced >= 0) return forced;
  static const int abi = AskKernel();
  return abi;
}

void OverrideLandlockABIForTest(int abi) { abi_override = abi; }

bool GuardsNamedSockets() { return (HandledFS(LandlockABI()) & kResolveUnix) != 0; }

}  // namespace vantri::confine
