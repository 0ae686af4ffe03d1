#include "products/dorvane/gitops/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <system_error>

#include "platform/crypto/digest.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::gitops {

namespace fs = std::filesystem;

namespace {

// Made once, so that tooLarge can attach it as the cause and IsSnapshotTooLarge can look for that
// same value.
const Error& snapshotBudget() {
  static const Error e = NewError("repository snapshot over its size budget");
  return e;
}

Error readFailed(const Error& cause) { return access::Internal("读取仓库快照失败: " + ErrorText(cause), cause); }

Error systemError(const std::string& what, int err) {
  return NewError(what + ": " + std::error_code(err, std::generic_category()).message());
}

// Whether `file` (resolved) lies below `root` (resolved).
bool inside(const fs::path& root, const fs::path& file) {
  // Compares whole path components, not characters. With root /srv/repo, /srv/repo/a is inside,
  // /srv/repo2/a is not because "repo2" differs from "repo", and the root itself is not either.
  // Both paths must be resolved, since a ".." would count as an ordinary name.
  auto [root_end, file_end] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_end != file.end();
}

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The old descriptor moves into the source and is closed when that object dies, not at the
  // assignment.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether an open that does not follow links failed on a link (or on
// something that is no folder where one was expected).
bool notFollowed(int err) { return err == ELOOP || err == ENOTDIR; }

// O_NOFOLLOW guards the last name of a path alone, which is why the walk opens one name at a time.
// O_NONBLOCK keeps the open from hanging on a pipe that has no writer.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kDirFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY;

// Every name is opened relative to its folder's descriptor and never
// through a link, so a folder swapped for a link while the walk runs
// leads nowhere.
struct Walk {
  // The reference members point at the caller's objects, so a Walk must not outlive the Snapshot
  // call that made it.
  const ctx::Context& c;
  const fs::path& root;
  int64_t budget;  // <= 0: none
  const std::function<bool(std::string_view)>& keep;
  // Bytes read so far over all files, including those whose content is dropped afterwards.
  int64_t taken = 0;
  std::vector<FileEntry> out{};

  Error tooLarge() const {
    return access::Coded("INVALID_REQUEST", 400, fmt::format("仓库快照超过大小上限 {} 字节", budget), snapshotBudget());
  }

  // Reads the open file; false when it is no regular file (a pipe, a device).
  Result<bool> read(const Fd& fd, const std::string& shown, FileEntry& entry) {
    struct stat st{};
    // Asks the open descriptor and not the path, so type and size belong to the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0) return Fail(systemError("stat " + shown, errno));
    if (!S_ISREG(st.st_mode)) return false;
    // Refuses before any memory is taken. With a budget of 100 and 90 taken, a file of 10 bytes
    // passes and one of 11 fails.
    if (budget > 0 && taken + st.st_size > budget) return Fail(tooLarge());
    entry.Content.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      // The byte of room past the stated size shows a file that grew.
      if (got == entry.Content.size()) entry.Content.resize(got + std::max<size_t>(got / 2, 1 << 16));
      // The buffer has room left at this point, so a result of 0 means the end of the file and
      // never a full buffer.
      const ssize_t n = ::read(fd.get(), entry.Content.data() + got, entry.Content.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(systemError("read " + shown, errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      // Checked again because the file may have grown since its size was taken.
      if (budget > 0 && taken + static_cast<int64_t>(got) > budget) return Fail(tooLarge());
    }
    // Cuts the unused room off before hashing; otherwise its zero bytes would enter the digest.
    entry.Content.resize(got);
    taken += static_cast<int64_t>(got);
    entry.SHA256 = crypto::Sha256Hex(entry.Content);
    // The swap gives the memory back, which clear() need not do; path and digest stay. The filter
    // gets entry.Path, so the caller has to set it before read. Without a filter all content is
    // kept.
    if (keep && !keep(entry.Path)) std::string().swap(entry.Content);
    return true;
  }

  // Opens `rel` (resolved, below the root) one name after the other from
  // the root's descriptor; an empty Fd when a name is a link by now.
  Result<Fd> openBelow(const Fd& root_fd, const fs::path& rel) const {
    Fd dir;
    int at = root_fd.get();
    for (auto it = rel.begin(); it != rel.end(); ++it) {
      const bool last = std::next(it) == rel.end();
      // For "a/b.yaml", "a" is opened as a folder from the root's descriptor, then "b.yaml" as a
      // file from that of "a".
      Fd next(::openat(at, it->c_str(), last ? kFileFlags : kDirFlags));
      if (!next) {
        if (notFollowed(errno) || errno == ENOENT) return Fd();
        return Fail(systemError("open " + (root / rel).string(), errno));
      }
      if (last) return next;
      // The swap hands the previous folder to next, which closes it at the end of this round; at
      // must therefore be taken anew from dir.
      dir = std::move(next);
      at = dir.get();
    }
    return Fd();
  }

  // Takes the entry `name` of the open folder `dir_fd` (at `rel`).
  Result<std::optional<Fd>> openEntry(const Fd& root_fd, const Fd& dir_fd, const std::string& rel,
                                      const char* name, bool& is_dir) const {
    const std::string shown = (root / rel).string();
    struct stat st{};
    // Looks at the name itself, so a link is reported as a link and not as its target.
    if (::fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(systemError("stat " + shown, errno));
    is_dir = S_ISDIR(st.st_mode);
    if (is_dir) {
      Fd sub(::openat(dir_fd.get(), name, kDirFlags));
      if (!sub && notFollowed(errno)) return std::optional<Fd>();
      if (!sub) return Fail(systemError("open " + shown, errno));
      return std::optional<Fd>(std::move(sub));
    }
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path target = fs::canonical(root / rel, ec);
      if (ec || !inside(root, target)) return std::optional<Fd>();
      VT_TRY(Fd fd, openBelow(root_fd, target.lexically_relative(root)));
      if (!fd) return std::optional<Fd>();
      return std::optional<Fd>(std::move(fd));
    }
    if (!S_ISREG(st.st_mode)) return std::optional<Fd>();
    Fd fd(::openat(dir_fd.get(), name, kFileFlags));
    if (!fd && errno == ELOOP) return std::optional<Fd>();  // a link put there since
    if (!fd) return Fail(systemError("open " + shown, errno));
    return std::optional<Fd>(std::move(fd));
  }

  // One folder on the stack: its descriptor stays open until all its names are handled, so the
  // number of open descriptors grows with the depth of the tree.
  struct Level {
    Fd fd;
    std::string rel;  // "" for the root
    std::vector<std::string> names{};
    size_t next = 0;
  };

  Result<std::vector<std::string>> list(const Level& level) const {
    // closedir also closes the descriptor it was given, so it gets a copy and the level keeps its
    // own. Both share one read position, so a second listing of the same level would start where
    // the first ended.
    const int copy = ::dup(level.fd.get());
    if (copy < 0) return Fail(systemError("open " + (root / level.rel).string(), errno));
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      // Saved first, as close may change errno.
      const int err = errno;
      ::close(copy);
      return Fail(systemError("open " + (root / level.rel).string(), err));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; a cleared errno tells the two apart.
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return Fail(systemError("read " + (root / level.rel).string(), err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Status run() {
    Fd root_fd(::open(root.c_str(), kDirFlags));
    if (!root_fd) return Fail(systemError("open " + root.string(), errno));
    // The first level gets its own copy, because popping it closes that copy while openBelow needs
    // root_fd for the whole walk.
    Fd first(::dup(root_fd.get()));
    if (!first) return Fail(systemError("open " + root.string(), errno));
    std::vector<Level> stack;
    stack.push_back({.fd = std::move(first), .rel = ""});
    VT_TRY(stack.back().names, list(stack.back()));
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next == top.names.size()) {
        stack.pop_back();
        continue;
      }
      // The index moves on before the entry is opened, so a skipped name is not tried again. Both
      // top and name refer into the stack and die with the push below; rel is a copy for that
      // reason.
      const std::string& name = top.names[top.next++];
      const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
      bool is_dir = false;
      VT_TRY(auto opened, openEntry(root_fd, top.fd, rel, name.c_str(), is_dir));
      if (!opened) continue;
      if (is_dir) {
        Level sub{.fd = std::move(*opened), .rel = rel};
        VT_TRY(sub.names, list(sub));
        stack.push_back(std::move(sub));
        continue;
      }
      // Cancellation is noticed before each file is read, not while folders are being opened.
      if (c.Done()) return Fail(c.Err());
      FileEntry entry;
      entry.Path = rel;
      // Changes the reported path alone; opening still uses the name as it is on disk.
      std::replace(entry.Path.begin(), entry.Path.end(), '\\', '/');
      VT_TRY(bool taken_file, read(*opened, (root / rel).string(), entry));
      if (taken_file) out.push_back(std::move(entry));
    }
    return {};
  }
};

}  // namespace

bool IsSnapshotTooLarge(const Error& err) { return Is(err, snapshotBudget()); }

Status checkReadableDir(const std::string& path) {
  if (text::TrimSpace(path).empty()) return Fail(access::InvalidRequest("仓库路径（URL）不能为空"));
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A missing path can show up as an error or as a status that does not exist; both end in the
  // 404, while other errors, such as a denied parent folder, become internal ones.
  if (ec || !fs::exists(st)) {
    const Error cause = NewError(ec ? ec.message() : "no such file or directory");
    if (!ec || ec == std::errc::no_such_file_or_directory)
      return Fail(access::Coded("NOT_FOUND", 404, "仓库本地目录不存在: " + path, cause));
    return Fail(access::Internal("访问仓库本地目录失败: " + path, cause));
  }
  if (!fs::is_directory(st)) return Fail(access::InvalidRequest("仓库路径不是目录: " + path));
  // Opening the folder shows whether it can be read, which its status does not tell.
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(access::Internal("仓库本地目录不可读: " + path, systemError("open " + path, errno)));
  ::closedir(dir);
  return {};
}

Result<std::vector<FileEntry>> LocalRepo::Snapshot(const ctx::Context& c) const {
  if (text::TrimSpace(Path).empty()) return Fail(access::InvalidRequest("仓库路径不能为空"));
  VT_CHECK(checkReadableDir(Path));
  std::error_code ec;
  // Walk and inside need the root without links or dots, because link targets are compared with it
  // name by name.
  const fs::path root = fs::canonical(Path, ec);
  if (ec) return Fail(readFailed(NewError(Path + ": " + ec.message())));
  Walk walk{.c = c, .root = root, .budget = MaxBytes, .keep = KeepContent, .taken = 0, .out = {}};
  // The size error keeps its own 400 code. Any other failure, a cancelled context included, is
  // wrapped as an internal error with its cause.
  if (auto st = walk.run(); !st) return Fail(IsSnapshotTooLarge(st.error()) ? st.error() : readFailed(st.error()));
  // The walk's order is not yet path order: it visits folder "a" before "a.txt", yet "a.txt" sorts
  // before "a/x" because '.' comes before '/'.
  std::sort(walk.out.begin(), walk.out.end(), [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; });
  return std::move(walk.out);
}

// Sorts pointers, so the digest does not depend on the order of the entries and the caller's list
// stays as it is. It is fed with stored digests, so entries whose content was dropped count in
// full. The zero byte can't occur in a file name and so marks where a path ends.
std::string treeHash(const std::vector<FileEntry>& entries) {
  std::vector<const FileEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const FileEntry* a, const FileEntry* b) { return a->Path < b->Path; });
  std::string fed;
  for (const FileEntry* e : sorted) {
    fed += e->Path;
    fed.push_back('\0');
    fed += e->SHA256;
    fed.push_back('\n');
  }
  return crypto::Sha256Hex(fed);
}

std::string SimulateCommitSHA(const std::vector<FileEntry>& entries) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The clock goes into the hash, so the same tree gets a new id on each call, barring equal clock
  // readings; to tell whether content changed, compare treeHash values. The first 12 hex digits
  // are kept.
  return crypto::Sha256Hex(treeHash(entries) + "|" + std::to_string(ns)).substr(0, 12);
}

std::string CommitMsg() { return "gitops sync " + text::FormatLocalRFC3339(text::Now()); }

}  // namespace vantri::dorvane::gitops
