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
#include <system_error>

#include "platform/crypto/digest.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::gitops {

namespace fs = std::filesystem;

namespace {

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
  auto [root_end, file_end] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_end != file.end();
}

struct Walk {
  const ctx::Context& c;
  const fs::path& root;
  int64_t budget;  // <= 0: none
  int64_t taken = 0;
  std::vector<FileEntry> out{};

  Error tooLarge() const {
    return access::Coded("INVALID_REQUEST", 400, fmt::format("仓库快照超过大小上限 {} 字节", budget), snapshotBudget());
  }

  // Reads the regular file at `path`; false when it is no regular file (a
  // pipe, a device, or a link put there since it was listed).
  Result<bool> read(const fs::path& path, FileEntry& entry) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ELOOP) return false;
      return Fail(systemError("open " + path.string(), errno));
    }
    std::unique_ptr<int, void (*)(int*)> guard(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    struct stat st{};
    if (::fstat(fd, &st) != 0) return Fail(systemError("stat " + path.string(), errno));
    if (!S_ISREG(st.st_mode)) return false;
    if (budget > 0 && taken + st.st_size > budget) return Fail(tooLarge());
    entry.Content.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
      // The byte of room past the stated size shows a file that grew.
      if (got == entry.Content.size()) entry.Content.resize(got + std::max<size_t>(got / 2, 1 << 16));
      const ssize_t n = ::read(fd, entry.Content.data() + got, entry.Content.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(systemError("read " + path.string(), errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (budget > 0 && taken + static_cast<int64_t>(got) > budget) return Fail(tooLarge());
    }
    entry.Content.resize(got);
    taken += static_cast<int64_t>(got);
    entry.SHA256 = crypto::Sha256Hex(entry.Content);
    return true;
  }

  Status visit(const fs::directory_entry& e) {
    std::error_code ec;
    const fs::file_status own = e.symlink_status(ec);
    if (ec) return Fail(NewError(e.path().string() + ": " + ec.message()));
    if (fs::is_directory(own)) return {};
    fs::path source = e.path();
    if (fs::is_symlink(own)) {
      const fs::path target = fs::canonical(e.path(), ec);
      if (ec || !inside(root, target) || !fs::is_regular_file(fs::status(target, ec))) return {};
      source = target;
    } else if (!fs::is_regular_file(own)) {
      return {};
    }
    if (c.Done()) return Fail(c.Err());
    FileEntry entry;
    std::string rel = e.path().lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    entry.Path = std::move(rel);
    VT_TRY(bool taken_file, read(source, entry));
    if (taken_file) out.push_back(std::move(entry));
    return {};
  }
};

}  // namespace

bool IsSnapshotTooLarge(const Error& err) { return Is(err, snapshotBudget()); }

Status checkReadableDir(const std::string& path) {
  if (text::TrimSpace(path).empty()) return Fail(access::InvalidRequest("仓库路径（URL）不能为空"));
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    const Error cause = NewError(ec ? ec.message() : "no such file or directory");
    if (!ec || ec == std::errc::no_such_file_or_directory)
      return Fail(access::Coded("NOT_FOUND", 404, "仓库本地目录不存在: " + path, cause));
    return Fail(access::Internal("访问仓库本地目录失败: " + path, cause));
  }
  if (!fs::is_directory(st)) return Fail(access::InvalidRequest("仓库路径不是目录: " + path));
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(access::Internal("仓库本地目录不可读: " + path, systemError("open " + path, errno)));
  ::closedir(dir);
  return {};
}

Result<std::vector<FileEntry>> LocalRepo::Snapshot(const ctx::Context& c) const {
  if (text::TrimSpace(Path).empty()) return Fail(access::InvalidRequest("仓库路径不能为空"));
  VT_CHECK(checkReadableDir(Path));
  std::error_code ec;
  const fs::path root = fs::canonical(Path, ec);
  if (ec) return Fail(readFailed(NewError(Path + ": " + ec.message())));
  Walk walk{.c = c, .root = root, .budget = MaxBytes, .taken = 0, .out = {}};
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Fail(readFailed(NewError(root.string() + ": " + ec.message())));
  for (const fs::recursive_directory_iterator end; it != end;) {
    auto st = walk.visit(*it);
    if (!st) return Fail(IsSnapshotTooLarge(st.error()) ? st.error() : readFailed(st.error()));
    it.increment(ec);
    if (ec) return Fail(readFailed(NewError(ec.message())));
  }
  std::sort(walk.out.begin(), walk.out.end(), [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; });
  return std::move(walk.out);
}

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
  return crypto::Sha256Hex(treeHash(entries) + "|" + std::to_string(ns)).substr(0, 12);
}

std::string CommitMsg() { return "gitops sync " + text::FormatLocalRFC3339(text::Now()); }

}  // namespace vantri::dorvane::gitops
