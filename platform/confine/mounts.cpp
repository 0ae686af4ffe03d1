#include "platform/confine/internal.h"

namespace vantri::confine {

namespace detail {

namespace {

#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
constexpr uint64_t kAttrReadOnly = 0x1;  // MOUNT_ATTR_RDONLY
constexpr unsigned kRecursive = 0x8000;  // AT_RECURSIVE

struct MountAttr {
  uint64_t attr_set, attr_clr, propagation, userns_fd;
};

// Sets (or clears) the read-only flag of the mount at path, and with
// `recursive` of every mount below it.
bool SetReadOnly(const char* path, bool read_only, bool recursive) {
  MountAttr attr{read_only ? kAttrReadOnly : 0, read_only ? 0 : kAttrReadOnly, 0, 0};
  return ::syscall(SYS_mount_setattr, AT_FDCWD, path, recursive ? kRecursive : 0U, &attr, sizeof attr) == 0;
}

bool Searchable(const struct stat& st, uid_t uid, gid_t gid) {
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

}  // namespace

// The steps for these real paths, each read-only or writable. Each folder
// of `covers` (the one holding the workspace: other runs' workspaces, of
// the same user) is covered too where no closed folder above it is; with
// `cover_all` also where no path lies below it, and a writable path that
// nothing covers is bound onto itself (so that it alone stays writable
// when the rest is made read-only).
std::vector<MountStep> PlanMounts(std::vector<std::pair<std::string, bool>> targets, uid_t uid, gid_t gid,
                                  std::vector<std::string> covers, bool cover_all) {
  auto below_of = [](const std::string& path, const std::string& dir) {
    return path == dir || path.starts_with(dir == "/" ? dir : dir + "/");
  };
  std::sort(targets.begin(), targets.end());
  std::vector<std::pair<std::string, bool>> kept;
  for (const auto& t : targets) {
    // One below another is reached through it.
    if (!kept.empty() && below_of(t.first, kept.back().first)) continue;
    kept.push_back(t);
  }
  // A cover inside another is covered with it; the root is never covered.
  std::sort(covers.begin(), covers.end());
  std::vector<std::string> outer;
  for (const std::string& c : covers) {
    if (c.empty() || c == "/" || !fs::path(c).is_absolute()) continue;
    if (!outer.empty() && below_of(c, outer.back())) continue;
    outer.push_back(c);
  }
  std::vector<MountStep> steps;
  std::vector<std::string> tops;
  for (const auto& [t, read_only] : kept) {
    const fs::path target(t);
    if (!target.is_absolute()) continue;
    fs::path cur = target.root_path(), top;
    std::vector<fs::path> below;
    for (auto it = std::next(target.begin()); it != target.end(); ++it) {
      if (top.empty()) {
        struct stat st{};
        if (::stat(cur.c_str(), &st) != 0) break;
        if (!Searchable(st, uid, gid) || std::find(outer.begin(), outer.end(), cur.string()) != outer.end()) top = cur;
      }
      cur /= *it;
      if (!top.empty() && cur != target) below.push_back(cur);
    }
    struct stat st{};
    if (::lstat(t.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (top.empty()) {
      if (cover_all && !read_only) steps.push_back({MountStep::kBind, t, false});
      continue;
    }
    if (std::find(tops.begin(), tops.end(), top.string()) == tops.end()) {
      tops.push_back(top.string());
      steps.push_back({MountStep::kTmpfs, top.string()});
    }
    for (const fs::path& dir : below) steps.push_back({MountStep::kMkdir, dir.string()});
    steps.push_back({S_ISDIR(st.st_mode) ? MountStep::kMkdir : MountStep::kMkfile, t});
    steps.push_back({MountStep::kBind, t, read_only});
  }
  if (cover_all) {
    for (const std::string& c : outer) {
      if (std::any_of(tops.begin(), tops.end(), [&](const std::string& top) { return below_of(c, top); })) continue;
      struct stat st{};
      if (::lstat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      steps.push_back({MountStep::kTmpfs, c});
    }
  }
  return steps;
}

// Runs the steps in a mount namespace of the calling process; false on the
// first that fails. What is bound is opened before anything covers it.
// Where the program may not make one (root without CAP_SYS_ADMIN, as in a
// container) and need not (not `required`), nothing is mounted: the command reaches its workspace through
// the working folder it entered before its change of user, and absolute
// paths through the closed folder stay closed to it.
bool Mount(std::vector<MountStep>& steps, bool read_only_rest, bool required) {
  if (steps.empty() && !read_only_rest) return true;
  if (::unshare(CLONE_NEWNS) != 0) return !required && errno == EPERM;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (MountStep& m : steps) {
    if (m.kind != MountStep::kBind) continue;
    m.fd = ::open(m.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (m.fd < 0) return false;
    FdPath(m.fd, m.source);
  }
  for (const MountStep& m : steps) {
    switch (m.kind) {
      case MountStep::kTmpfs:
        if (::mount("tmpfs", m.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711,size=64k") != 0) return false;
        break;
      case MountStep::kMkdir:
        if (::mkdir(m.path.c_str(), 0711) != 0 && errno != EEXIST) return false;
        break;
      case MountStep::kMkfile: {
        const int fd = ::open(m.path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        break;
      }
      case MountStep::kBind:
        if (::mount(m.source, m.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
        if (m.read_only) {
          // The flags the source's mount holds are kept (a remount may not
          // drop them).
          struct statfs sf{};
          if (::fstatfs(m.fd, &sf) != 0) return false;
          unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV;
          if (sf.f_flags & ST_NOEXEC) flags |= MS_NOEXEC;
          if (sf.f_flags & ST_NODIRATIME) flags |= MS_NODIRATIME;
          if (sf.f_flags & ST_NOATIME) {
            flags |= MS_NOATIME;
          } else if (sf.f_flags & ST_RELATIME) {
            flags |= MS_RELATIME;
          } else {
            flags |= MS_STRICTATIME;
          }
          if (::mount(nullptr, m.path.c_str(), nullptr, flags, nullptr) != 0) return false;
        }
        ::close(m.fd);
        break;
    }
  }
  if (read_only_rest) {
    // Every mount read-only, the covers included; then the writable paths
    // writable again (their own mounts only). A kernel without the call
    // leaves a command that need not have it the covers alone.
    if (!SetReadOnly("/", true, true)) return !required && errno == ENOSYS;
    for (const MountStep& m : steps)
      if (m.kind == MountStep::kBind && !m.read_only && !SetReadOnly(m.path.c_str(), false, false)) return false;
  }
  return true;
}

bool ReadOnlyMounts() {
  std::vector<MountStep> none;
  return Mount(none, true, true);
}

}  // namespace detail


}  // namespace vantri::confine
