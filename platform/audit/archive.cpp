// The archive run of the audit service: old rows into a JSON Lines file,
// the file registered in audit_archives, the rows deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/audit/errors.h"
#include "platform/audit/export.h"
#include "platform/audit/service.h"

namespace vantri::audit {

namespace {

namespace fs = std::filesystem;

constexpr int kDefaultRetentionDays = 90;
// Names tried after the plain one: audit_..._1.jsonl, _2 ...
constexpr int kMaxNameSuffix = 1000;

Error ErrnoError(const std::string& what) { return NewError(what + ": " + std::strerror(errno)); }

// t moved back by `days` calendar days of the local time zone. Before the
// epoch, the epoch (no row is that old).
Time LocalDaysBefore(Time t, int days) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  auto fraction = t - std::chrono::floor<std::chrono::seconds>(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return t - std::chrono::days(days);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t back = std::mktime(&tm);
  if (back < 0) return Time{};
  return std::chrono::system_clock::from_time_t(back) + fraction;
}

// "audit_20060102_150405" in local time.
std::string FileStem(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "audit_%Y%m%d_%H%M%S", &tm);
  return buf;
}

// Creates the folder (permissions `mode`) and its missing parents (0755).
// With narrow, an existing folder of this user loses the permissions
// beyond `mode`.
Status MkdirAll(const std::string& dir, unsigned mode, bool narrow) {
  const fs::path whole = fs::path(dir).lexically_normal();
  fs::path partial;
  for (const auto& part : whole) {
    partial /= part;
    const bool last = partial == whole || (partial / "") == whole;
    if (::mkdir(partial.c_str(), last ? static_cast<mode_t>(mode) : 0755) == 0) continue;
    if (errno != EEXIST) return Fail(ErrnoError("mkdir " + partial.string()));
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return Fail(ErrnoError("mkdir " + partial.string()));
    }
    const mode_t perms = st.st_mode & 07777;
    if (last && narrow && st.st_uid == ::geteuid() && (perms & ~static_cast<mode_t>(mode)) != 0 &&
        ::chmod(partial.c_str(), perms & static_cast<mode_t>(mode)) != 0)
      return Fail(ErrnoError("chmod " + partial.string()));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Moves tmp to target unless target exists (EEXIST then).
int RenameNoReplace(const std::string& tmp, const std::string& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // The file system cannot rename exclusively: a hard link can.
  if (::link(tmp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// An archive file written as its lines come: a hidden temporary file in
// the folder until Finish flushes it and gives it the first free name of
// stem (+ "_n") + ".jsonl". Removed unless finished, so a broken-off run
// never leaves a file under an archive's name.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  Status Open(const std::string& dir, unsigned mode) {
    dir_ = dir;
    std::string tmp = (fs::path(dir) / ".audit_archive.XXXXXX").string();
    fd_ = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd_ < 0) return Fail(ErrnoError("create " + tmp));
    tmp_ = std::move(tmp);
    if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail(ErrnoError("chmod " + tmp_));
    return {};
  }
  bool IsOpen() const { return fd_ >= 0; }
  int64_t Size() const { return size_ + static_cast<int64_t>(buf_.size()); }

  // Adds a line; written out once a piece is full.
  Status Append(std::string_view line) {
    buf_.append(line);
    buf_.push_back('\n');
    if (buf_.size() < kExportChunkBytes) return {};
    return flush();
  }

  // The final path.
  Result<std::string> Finish(const std::string& stem) {
    VT_CHECK(flush());
    if (::fsync(fd_) != 0) return Fail(ErrnoError("sync " + tmp_));
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(ErrnoError("close " + tmp_));
    for (int i = 0; i <= kMaxNameSuffix; ++i) {
      std::string name = stem + (i == 0 ? "" : "_" + std::to_string(i)) + ".jsonl";
      std::string target = (fs::path(dir_) / name).lexically_normal().string();
      int err = RenameNoReplace(tmp_, target);
      if (err == 0) {
        tmp_.clear();
        SyncDir(dir_);
        return target;
      }
      if (err != EEXIST) {
        errno = err;
        return Fail(ErrnoError("rename " + tmp_ + " to " + target));
      }
    }
    errno = EEXIST;
    return Fail(ErrnoError("no free archive name for " + stem));
  }

 private:
  Status flush() {
    for (size_t off = 0; off < buf_.size();) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write " + tmp_));
      }
      off += static_cast<size_t>(n);
    }
    size_ += static_cast<int64_t>(buf_.size());
    buf_.clear();
    return {};
  }

  std::string dir_, tmp_, buf_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace

Result<AuditArchiveResult> auditService::Archive(const ctx::Context& ctx, int retention_days) {
  std::lock_guard run_lock(archiveMu_);
  if (retention_days < 0) retention_days = kDefaultRetentionDays;
  const Time cutoff = LocalDaysBefore(text::Now(), retention_days);

  domain::AuditExportFilter filter;
  filter.EndTime = cutoff;
  const std::string stem = FileStem(text::Now());
  // The rows go to the file as they are read; the folder and the file are
  // made at the first one.
  ArchiveFile file;
  Error folder_failed, write_failed;
  Time start{}, end{};
  uint64_t max_id = 0;
  int64_t count = 0;
  auto add = [&](const model::AuditLog& r) -> Status {
    if (!file.IsOpen()) {
      if (auto st = MkdirAll(archiveDir_, archiveModes_.folder, archiveModes_.narrow_existing); !st) {
        folder_failed = st.error();
        return st;
      }
      if (auto st = file.Open(archiveDir_, archiveModes_.file); !st) {
        write_failed = st.error();
        return st;
      }
      start = end = r.Timestamp;
    }
    start = std::min(start, r.Timestamp);
    end = std::max(end, r.Timestamp);
    max_id = std::max(max_id, r.ID);
    ++count;
    if (auto st = file.Append(json::Write(domain::ToJson(toExportRow(r)))); !st) {
      write_failed = st.error();
      return st;
    }
    return {};
  };
  Status read;
  if (auto streamer = std::dynamic_pointer_cast<repository::eventStreamer>(repo_)) {
    read = streamer->EachEvent(ctx, filter, [&](model::AuditLog&& r) { return add(r); });
  } else if (auto rows = repo_->QueryEvents(ctx, filter); !rows) {
    read = Fail(rows.error());
  } else {
    for (const auto& r : *rows)
      if (read = add(r); !read) break;
  }
  auto intended = [&] { return (fs::path(archiveDir_) / (stem + ".jsonl")).lexically_normal().string(); };
  if (!read) {
    if (folder_failed && read.error() == folder_failed)
      return Fail(InternalError("创建归档目录失败: " + archiveDir_, folder_failed));
    if (write_failed && read.error() == write_failed)
      return Fail(InternalError("写入归档文件失败: " + intended(), write_failed));
    return Fail(InternalError("查询待归档审计事件失败", read.error()));
  }
  if (count == 0) {
    logger_.Info(ctx, "审计归档：无超期事件可归档", {{"cutoff", text::FormatRFC3339(cutoff)}});
    AuditArchiveResult none;
    none.ArchivedAt = text::Now();
    return none;
  }
  const int64_t size = file.Size();
  auto path = file.Finish(stem);
  if (!path) return Fail(InternalError("写入归档文件失败: " + intended(), path.error()));

  model::AuditArchive archive;
  archive.StartTime = start;
  archive.EndTime = end;
  archive.FilePath = *path;
  archive.Count = count;
  archive.SizeBytes = size;
  if (!product_.empty()) archive.Product = product_;

  int64_t deleted = 0;
  if (auto tx = std::dynamic_pointer_cast<repository::archiveTxRepo>(repo_)) {
    auto n = tx->DeleteArchivedTx(ctx, cutoff, max_id, archive);
    if (!n) return Fail(InternalError("事务化归档（删除+登记）失败", n.error()));
    deleted = *n;
  } else {
    auto n = repo_->DeleteBefore(ctx, cutoff);
    if (!n) return Fail(InternalError("删除已归档审计事件失败", n.error()));
    deleted = *n;
    if (auto st = repo_->CreateArchive(ctx, archive); !st) return Fail(InternalError("登记归档记录失败", st.error()));
  }
  logger_.Info(ctx, "审计归档完成", {{"file", *path}, {"count", archive.Count}, {"deleted", deleted}});

  AuditArchiveResult out;
  out.Count = archive.Count;
  out.FilePath = archive.FilePath;
  out.SizeBytes = archive.SizeBytes;
  out.StartTime = archive.StartTime;
  out.EndTime = archive.EndTime;
  out.ArchivedAt = text::Now();
  return out;
}

Result<std::vector<model::AuditArchive>> auditService::ArchiveStatus(const ctx::Context& ctx) {
  auto rows = repo_->GetArchives(ctx);
  if (!rows) return Fail(InternalError("查询归档记录失败", rows.error()));
  return rows;
}

}  // namespace vantri::audit
