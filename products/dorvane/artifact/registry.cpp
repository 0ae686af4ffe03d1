/*
 * Stores an artifact as a database row plus an optional file on disk, and keeps the two in step
 * when either is added or removed. Register checks the input and writes the bytes under a
 * temporary name, then takes a process-wide lock to look for conflicts, rename the file and insert
 * the row. deleteArtifact takes the same lock to delete the row and then the file. Listings come
 * from the repository, while tag edits read and write the row inside one transaction.
 */
#include "products/dorvane/artifact/registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/hex.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/repository/user_repository.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/envelope/envelope.h"

namespace vantri::dorvane::artifact {

namespace fs = std::filesystem;

namespace {

// Compared byte for byte, so "Binary" is refused where "binary" is accepted. The default that
// Register fills in must stay in this list, or registrations without a type would fail.
constexpr std::array<std::string_view, 4> kTypes = {"docker_image", "binary", "helm_chart", "file_package"};
constexpr std::array<std::string_view, 4> kBackends = {"local", "harbor", "minio", "aliyun_oss"};

std::string trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

ierr::QErr conflict(std::string detail) { return ierr::New(ierr::ErrArtifactConflict, std::move(detail)); }

// An absent member gives an empty document, not an error. A present one is taken whatever its JSON
// type, so tags that are no list are stored as sent.
JSON anyMember(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return JSON{};
  return JSON::From(*it);
}

// A fresh name beside `target` that no other writer uses; its length does
// not depend on the target's, which may be as long as a name can be.
fs::path tempBeside(const fs::path& target) {
  // Eight random bytes give 16 hex digits, so the usual name has 21 characters with its ".tmp-"
  // prefix. It lies in the target's own directory, which keeps the later rename within one file
  // system.
  unsigned char rnd[8];
  std::string suffix;
  if (RAND_bytes(rnd, sizeof rnd) == 1)
    suffix = crypto::EncodeHex(std::span<const std::uint8_t>(rnd, sizeof rnd));
  else
    suffix = std::to_string(::getpid());
  return target.parent_path() / (".tmp-" + suffix);
}

// Writes data to a new file at path (0644); the system's error text on failure.
Status writeNew(const fs::path& path, std::string_view data) {
  // O_EXCL makes open fail when the path exists, so two writers cannot mix their bytes in one
  // file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(NewError(std::strerror(errno)));
  size_t off = 0;
  // write may take fewer bytes than asked, so off advances by what was taken: 14 bytes accepted as
  // 10 and then 4 need two passes. A call interrupted by a signal is repeated from the same
  // offset.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(NewError(std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as written only once
  // close succeeds.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(NewError(std::strerror(err)));
  }
  return {};
}

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Orders the steps that pair a stored file with its row (the file put in
// place and the row inserted; the row deleted and the file removed), so
// that no registration puts its file where a deletion is removing one.
std::mutex& storageMu() {
  // One lock for every RegistryService in the process and for the free function deleteArtifact. It
  // is not recursive: code that holds it must not call Register or deleteArtifact.
  static std::mutex mu;
  return mu;
}

}  // namespace

bool IsValidArtifactType(std::string_view type) {
  for (auto t : kTypes)
    if (t == type) return true;
  return false;
}

bool IsValidStorageBackend(std::string_view backend) {
  for (auto b : kBackends)
    if (b == backend) return true;
  return false;
}

Result<RegisterRequest> ParseRegisterRequest(const Json& body) {
  // Members missing from the body keep their defaults. Register later fills in an empty type or
  // backend and refuses an empty name or version.
  RegisterRequest r;
  VT_CHECK(envelope::member(body, "name", r.Name));
  VT_CHECK(envelope::member(body, "version", r.Version));
  VT_CHECK(envelope::member(body, "type", r.Type));
  VT_CHECK(envelope::member(body, "storage_backend", r.StorageBackend));
  VT_CHECK(envelope::member(body, "file_name", r.FileName));
  std::string data;
  VT_CHECK(envelope::member(body, "file_data", data));
  // A missing or empty file_data leaves FileData empty, which Register takes as "no file". For
  // example, "aGVsbG8=" becomes the five bytes "hello".
  if (!data.empty()) {
    auto bytes = crypto::DecodeBase64(data);
    if (!bytes) return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + ErrorText(bytes.error())));
    r.FileData.assign(bytes->begin(), bytes->end());
  }
  r.Tags = anyMember(body, "tags");
  r.Metadata = anyMember(body, "metadata");
  VT_CHECK(envelope::member(body, "git_commit_sha", r.GitCommitSHA));
  VT_CHECK(envelope::member(body, "git_branch", r.GitBranch));
  VT_CHECK(envelope::member(body, "ci_pipeline_run_id", r.CIPipelineRunID));
  VT_CHECK(envelope::member(body, "bundle_id", r.BundleID));
  VT_CHECK(envelope::member(body, "created_by", r.CreatedBy));
  return r;
}

std::string sanitizeSegment(std::string_view segment) {
  // Turns a would-be path into one plain name: "../x" becomes ".._x". Different inputs can meet,
  // as "web/app" and "web_app" do, which is why Register looks for a shared storage path.
  std::string out(segment);
  for (char& ch : out)
    if (ch == '/' || ch == '\\') ch = '_';
  return out;
}

Status validateSegment(std::string_view segment) {
  // The check runs on the replaced form, since that is the name that reaches the disk, but the
  // message quotes the segment as sent.
  const std::string s = sanitizeSegment(segment);
  if (s.empty() || s == "." || s == ".." || s.find('\0') != std::string::npos)
    return Fail(access::InvalidRequest(fmt::format("非法路径段 {}（不允许为空、. 或 ..）", text::Quote(segment))));
  return {};
}

std::vector<std::string> parseTags(const JSON& tags) {
  if (tags.Empty()) return {};
  const Json v = tags.Value();
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& t : v) {
    // One item that is no text voids the whole list: ["a",1] gives no tags, not "a".
    if (!t.is_string()) return {};
    out.push_back(t.get<std::string>());
  }
  return out;
}

JSON tagsJSON(const std::vector<std::string>& tags) {
  // No tags become the empty document rather than "[]", so the tags key disappears from the
  // record's JSON.
  if (tags.empty()) return JSON{};
  return JSON::From(Json(tags));
}

std::optional<fs::path> storedFile(const fs::path& dir, std::string_view storage_path) {
  if (storage_path.empty() || storage_path.starts_with(kBundlePathPrefix)) return std::nullopt;
  // Normalising first exposes a climb in the middle of the path: "a/../../b" becomes "../b" and is
  // refused, while "a/../b" becomes "b" and is accepted.
  const fs::path rel = fs::path(std::string(storage_path)).make_preferred().lexically_normal();
  // Only a path below the directory names one of its files.
  if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") return std::nullopt;
  return dir / rel;
}

Status deleteArtifact(const ctx::Context& c, const ArtifactRepository& repo, const fs::path& dir, const Artifact& a,
                      const std::function<bool(const Artifact&)>& still) {
  // Held from the second read until the file is gone, so the checks below still hold when the row
  // and file are removed.
  std::lock_guard lock(storageMu());
  // The row as read may be gone meanwhile, and its path taken by a new
  // registration: that one's file is not this artifact's to remove.
  VT_TRY(auto now, repo.GetByID(c, a.ID));
  // The empty case is tested first because the other terms dereference now. The row must match in
  // creation time and path as well as id, and still judges the fresh row, not the caller's older
  // copy.
  if (!now || now->CreatedAt != a.CreatedAt || now->StoragePath != a.StoragePath || (still && !still(*now)))
    return Fail(access::NotFound(fmt::format("artifact {} not found", a.ID)));
  VT_CHECK(repo.Delete(c, a.ID));
  auto removed = removeStoredFile(dir, a);
  if (removed) return {};
  // The file is still there: so is its row again, as it was.
  Artifact back = a;
  // The insert must go on when the caller has left, or the file would remain without a row. If it
  // fails too, both reasons go into one message.
  if (auto st = repo.Create(c.WithoutCancel(), back); !st)
    return Fail(access::Internal(ErrorText(removed.error()) + "; 制品记录恢复失败: " + ErrorText(st.error())));
  return removed;
}

Status removeStoredFile(const fs::path& dir, const Artifact& a) {
  auto file = storedFile(dir, a.StoragePath);
  if (!file) return {};
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(access::Internal("删除制品文件失败: " + ec.message()));
  // The version directory goes only when nothing else is left in it.
  fs::remove(file->parent_path(), ec);
  // The result of removing the directory is ignored on purpose: fs::remove fails on a directory
  // that still holds files.
  return {};
}

RegistryService::RegistryService(db::Database db, std::shared_ptr<ArtifactRepository> repo, fs::path dir)
    : db_(std::move(db)), repo_(std::move(repo)), dir_(dir.empty() ? fs::path(kArtifactsDir) : std::move(dir)) {}

Result<Artifact> RegistryService::Register(const ctx::Context& c, uint64_t project_id,
                                           const RegisterRequest& req) const {
  // The trimmed forms are what is compared, stored and turned into path segments, so " web " and
  // "web" are one artifact.
  const std::string name = trimmed(req.Name);
  const std::string version = trimmed(req.Version);
  if (name.empty()) return Fail(access::InvalidRequest("制品名称不能为空"));
  if (version.empty()) return Fail(access::InvalidRequest("制品版本不能为空"));
  const std::string type = req.Type.empty() ? "file_package" : req.Type;
  if (!IsValidArtifactType(type)) return Fail(access::InvalidRequest("非法制品类型 " + text::Quote(type)));
  const std::string backend = req.StorageBackend.empty() ? "local" : req.StorageBackend;
  if (!IsValidStorageBackend(backend))
    return Fail(access::InvalidRequest("非法存储后端 " + text::Quote(backend)));

  // Runs twice: now, to refuse a known duplicate before any bytes are written, and again under the
  // lock, since another registration may have finished meanwhile. The context is a parameter
  // because the second run uses one without cancellation.
  auto taken = [&](const ctx::Context& at) -> Status {
    VT_TRY(auto existing, repo_->GetByNameVersion(at, project_id, name, version));
    if (existing) return Fail(conflict(fmt::format("项目 {} 下制品 {}:{} 已存在", project_id, name, version)));
    return {};
  };
  VT_CHECK(taken(c));

  Artifact a;
  a.ProjectID = project_id;
  a.Name = name;
  a.Version = version;
  a.Type = type;
  a.StorageBackend = backend;
  a.Tags = req.Tags;
  a.Metadata = req.Metadata;
  a.GitCommitSHA = req.GitCommitSHA;
  a.GitBranch = req.GitBranch;
  a.CIPipelineRunID = req.CIPipelineRunID;
  a.BundleID = req.BundleID;
  a.CreatedBy = req.CreatedBy;
  a.VulnerabilityScanStatus = kScanUnscanned;

  fs::path target, temp;
  // Segments are checked only when there is a file, as only then do they form a path; a record
  // without content may be named "..".
  if (!req.FileData.empty()) {
    std::string file_name = trimmed(req.FileName);
    if (file_name.empty()) file_name = name;
    VT_CHECK(validateSegment(name));
    VT_CHECK(validateSegment(version));
    VT_CHECK(validateSegment(file_name));
    // Project 7, name "web/app", version "1.0" and no file name give "7/web_app/1.0/web_app". The
    // row keeps this relative form, which storedFile later resolves under dir.
    const std::string rel = fmt::format("{}/{}/{}/{}", project_id, sanitizeSegment(name), sanitizeSegment(version),
                                        sanitizeSegment(file_name));
    target = dir_ / fs::path(rel).make_preferred();
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(access::Internal("创建制品存储目录失败: " + ec.message()));
    // The bytes are written before the lock is taken, so a large file does not hold up other
    // registrations.
    temp = tempBeside(target);
    if (auto st = writeNew(temp, req.FileData); !st)
      return Fail(access::Internal("写入制品文件失败: " + ErrorText(st.error())));
    a.SHA256 = crypto::Sha256Hex(req.FileData);
    a.SizeBytes = static_cast<int64_t>(req.FileData.size());
    a.StoragePath = rel;
  }

  // The file is in place before its row exists, and a row that cannot be
  // stored takes its file with it: a listed artifact always has its file.
  // These steps run to their end when the caller leaves, so that no row is
  // left half made.
  const ctx::Context dc = c.WithoutCancel();
  std::lock_guard lock(storageMu());
  // Every refusal from here on goes through drop, which must be given the file's current name:
  // temp before the rename, target after it. An empty path, for a registration without a file,
  // removes nothing.
  auto drop = [&](Error err, const fs::path& file) -> Result<Artifact> {
    if (!file.empty()) removeQuietly(file);
    return Fail(std::move(err));
  };
  if (auto st = taken(dc); !st) return drop(st.error(), temp);
  if (!temp.empty()) {
    // Names that differ only in "/" or "\" share a sanitised path; a second
    // row must not take over the first one's file.
    auto sharing = db::Find<Artifact>(dc, db_, "storage_path = ?", {a.StoragePath}, {.limit = 1});
    if (!sharing) return drop(sharing.error(), temp);
    if (!sharing->empty()) {
      const Artifact& other = sharing->front();
      // The same project, name and version is a plain duplicate; anything else is a different
      // artifact whose segments sanitise to the same path.
      if (other.ProjectID == a.ProjectID && other.Name == a.Name && other.Version == a.Version)
        return drop(conflict(fmt::format("制品 {}:{} 已存在", name, version)), temp);
      return drop(conflict(fmt::format("制品文件 {} 已属于制品 {}:{}", a.StoragePath, other.Name, other.Version)), temp);
    }
    // A file that no row names is what a stop between these steps left.
    std::error_code ec;
    // This replaces a file already at target, which is acceptable only because the look-up above
    // found no row for that path.
    fs::rename(temp, target, ec);
    if (ec) return drop(access::Internal("写入制品文件失败: " + ec.message()), temp);
  }
  // The unique index has the last word on duplicates, including a row without a file, which the
  // storage path look-up cannot find.
  if (auto st = repo_->Create(dc, a); !st) {
    if (repository::IsDuplicateKey(st.error()))
      return drop(conflict(fmt::format("制品 {}:{} 已存在", name, version)), target);
    return drop(st.error(), target);
  }
  return a;
}

Result<Artifact> RegistryService::Get(const ctx::Context& c, uint64_t id) const {
  VT_TRY(auto a, repo_->GetByID(c, id));
  if (!a) return Fail(access::NotFound(fmt::format("artifact {} not found", id)));
  return std::move(*a);
}

Result<std::vector<Artifact>> RegistryService::List(const ctx::Context& c, uint64_t project_id, int64_t limit,
                                                    int64_t offset) const {
  // Project 0 hands the window to the repository; any other project is read whole and cut here.
  // With four rows, limit 2 and offset 1 keep the second and third.
  if (project_id == 0) return repo_->List(c, limit, offset);
  VT_TRY(auto all, repo_->ListByProject(c, project_id));
  const size_t skip = offset > 0 ? static_cast<size_t>(offset) : 0;
  // Must precede the iterator arithmetic, which would be undefined for a skip past the end.
  if (skip >= all.size()) return std::vector<Artifact>{};
  std::vector<Artifact> out(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(skip)),
                            std::make_move_iterator(all.end()));
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<std::vector<Artifact>> RegistryService::ListByProject(const ctx::Context& c, uint64_t project_id) const {
  return repo_->ListByProject(c, project_id);
}

Result<std::vector<Artifact>> RegistryService::Search(const ctx::Context& c, uint64_t project_id,
                                                      const std::string& keyword, int64_t limit,
                                                      int64_t offset) const {
  return repo_->Search(c, project_id, keyword, limit, offset);
}

Result<std::vector<std::string>> RegistryService::Versions(const ctx::Context& c, uint64_t project_id,
                                                           const std::string& name) const {
  return repo_->Versions(c, project_id, name);
}

Result<std::vector<ArtifactDeployment>> RegistryService::ListDeployments(const ctx::Context& c,
                                                                         uint64_t artifact_id) const {
  return repo_->ListDeployments(c, artifact_id);
}

Result<Artifact> RegistryService::AddTag(const ctx::Context& c, uint64_t id, const std::string& tag) const {
  const std::string t = trimmed(tag);
  if (t.empty()) return Fail(access::InvalidRequest("标签不能为空"));
  // An edit that answers false makes editTags write nothing, yet the caller still gets the stored
  // artifact.
  return editTags(c, id, [&](std::vector<std::string>& tags) {
    for (const auto& have : tags)
      if (have == t) return false;
    tags.push_back(t);
    return true;
  });
}

Result<Artifact> RegistryService::RemoveTag(const ctx::Context& c, uint64_t id, const std::string& tag) const {
  return editTags(c, id, [&](std::vector<std::string>& tags) {
    const auto before = tags.size();
    std::erase(tags, tag);
    return tags.size() != before;
  });
}

Result<Artifact> RegistryService::editTags(const ctx::Context& c, uint64_t id,
                                           const std::function<bool(std::vector<std::string>&)>& edit) const {
  // Reports a missing artifact before a transaction is opened; the checks inside cover a row
  // deleted after this.
  VT_CHECK(Get(c, id));
  Artifact out;
  // The tags column alone, changed from its stored value with the row held,
  // so that a scan's status or another tag written meanwhile stays.
  VT_CHECK(db_.Transaction(c, [&](db::Tx& tx) -> Status {
    VT_CHECK(store::LockRow(c, tx, db::TableOf<Artifact>().Name(), id, fmt::format("artifact {} not found", id)));
    // Read only after the lock is held, so the edit starts from the latest tags and does not
    // overwrite a concurrent one.
    VT_TRY(auto a, db::First<Artifact>(c, tx, "id = ?", {id}));
    if (!a) return Fail(access::NotFound(fmt::format("artifact {} not found", id)));
    out = std::move(*a);
    auto tags = parseTags(out.Tags);
    if (!edit(tags)) return {};
    // The state before the edit. UpdateChanged receives both versions, and they differ in Tags
    // alone.
    const Artifact read = out;
    out.Tags = tagsJSON(tags);
    VT_TRY(bool found, store::UpdateChanged(c, tx, read, out));
    if (!found) return Fail(access::NotFound(fmt::format("artifact {} not found", id)));
    return {};
  }));
  return out;
}

std::shared_ptr<RegistryService> NewRegistryService(db::Database db, std::shared_ptr<ArtifactRepository> repo,
                                                    fs::path dir) {
  return std::make_shared<RegistryService>(std::move(db), std::move(repo), std::move(dir));
}

}  // namespace vantri::dorvane::artifact
