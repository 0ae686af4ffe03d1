// Repositories of the GitOps feature are plain folders on the server's
// disk: a snapshot reads one whole, with each file's SHA-256, and gives the
// tree hash, a simulated commit id and the commit message of a sync.
//
//   gitops::LocalRepo repo{.Path = repository.URL, .MaxBytes = budget};
//   VT_TRY(auto files, repo.Snapshot(ctx));       // sorted by path, bytewise
//   std::string tree = gitops::treeHash(files);   // 64 hex digits
//   std::string commit = gitops::SimulateCommitSHA(files);   // 12, new on every call
//
// Only regular files are taken. A link is followed when what it resolves to
// lies inside the folder and is a regular file; links that leave the folder,
// links to folders, and sockets, pipes and devices are passed over. Files
// of hidden folders (".git") are read like any other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"

namespace vantri::dorvane::gitops {

// The default size budget of one snapshot (256 MiB of file content).
inline constexpr int64_t kDefaultSnapshotMaxBytes = int64_t{256} << 20;

struct FileEntry {
  // Relative to the repository folder, every backslash turned into "/".
  std::string Path{};
  std::string Content{};
  // Lowercase hex SHA-256 of Content.
  std::string SHA256{};
};

struct LocalRepo {
  std::string Path{};
  // The most file bytes a snapshot reads; 0 or below: no limit.
  int64_t MaxBytes = kDefaultSnapshotMaxBytes;

  // The folder's files, or a coded error: 400 "仓库路径不能为空", the errors of
  // checkReadableDir, 400 when the files exceed MaxBytes
  // (IsSnapshotTooLarge), 500 "读取仓库快照失败: <reason>" for a failed read or
  // a cancelled context. Nothing partial is returned.
  Result<std::vector<FileEntry>> Snapshot(const ctx::Context& c) const;
};

// Whether err is the refusal of a snapshot over its size budget.
bool IsSnapshotTooLarge(const Error& err);

// SHA-256 over each entry's path, 0x00, its digest and 0x0A, in path order
// (the caller's list is left as it is).
std::string treeHash(const std::vector<FileEntry>& entries);
// The first 12 hex digits of SHA-256("<tree hash>|<now in ns>").
std::string SimulateCommitSHA(const std::vector<FileEntry>& entries);
// "gitops sync <local time, RFC 3339, whole seconds>".
std::string CommitMsg();

// Nothing when path (untrimmed) is a directory that opens for reading; else
// 400 "仓库路径（URL）不能为空" / "仓库路径不是目录: <path>", 404 "仓库本地目录不存在: <path>",
// 500 "访问仓库本地目录失败: <path>" / "仓库本地目录不可读: <path>".
Status checkReadableDir(const std::string& path);

}  // namespace vantri::dorvane::gitops
