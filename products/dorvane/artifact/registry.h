// The artifact registry: one row per project, name and version, with the
// file a client sends stored under the artifacts directory as
// <project>/<name>/<version>/<file name> (each segment sanitised).
//
//   auto svc = artifact::NewRegistryService(db, artifact::NewArtifactRepository(db), "data/artifacts");
//   VT_TRY(auto req, artifact::ParseRegisterRequest(body));
//   VT_TRY(auto a, svc->Register(ctx, project_id, req));   // 400 / 409 ARTIFACT_CONFLICT / 500
//   VT_TRY(auto tagged, svc->AddTag(ctx, a.ID, "release"));
//
// A sent file is written under a temporary name next to its place and
// renamed there once its row is stored; it is removed when the row is not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/artifact/repository.h"

namespace vantri::dorvane::artifact {

// The artifacts directory, relative to the working folder.
inline constexpr const char* kArtifactsDir = "data/artifacts";

// "docker_image", "binary", "helm_chart", "file_package" (the default).
bool IsValidArtifactType(std::string_view type);
// "local" (the default), "harbor", "minio", "aliyun_oss": a label only,
// every file is stored locally.
bool IsValidStorageBackend(std::string_view backend);

// The body of a registration.
struct RegisterRequest {
  std::string Name{};
  std::string Version{};
  std::string Type{};
  std::string StorageBackend{};
  std::string FileName{};
  // The file's bytes; standard Base64 in JSON.
  std::string FileData{};
  JSON Tags{};
  JSON Metadata{};
  std::string GitCommitSHA{};
  std::string GitBranch{};
  uint64_t CIPipelineRunID = 0;
  uint64_t BundleID = 0;
  std::string CreatedBy{};
};
// Reads the members of a JSON object; a member of the wrong type or
// "file_data" that is no Base64 is INVALID_REQUEST "invalid JSON body: ...".
Result<RegisterRequest> ParseRegisterRequest(const Json& body);

// Every "/" and "\" turned into "_".
std::string sanitizeSegment(std::string_view segment);
// INVALID_REQUEST "非法路径段 %q（不允许为空、. 或 ..）" when the sanitised
// segment is empty, "." or "..", or holds a NUL byte.
Status validateSegment(std::string_view segment);
// The tags when the document is a JSON list of texts, else none.
std::vector<std::string> parseTags(const JSON& tags);
// The list as a JSON document.
JSON tagsJSON(const std::vector<std::string>& tags);
// The file of a storage path under dir; none for an empty or "bundle://"
// path and for one that leads out of dir.
std::optional<std::filesystem::path> storedFile(const std::filesystem::path& dir, std::string_view storage_path);
// Removes the stored file of the artifact, then its directory when empty;
// a file already gone is no error, another failure is INTERNAL_SERVER_ERROR
// "删除制品文件失败: <reason>".
Status removeStoredFile(const std::filesystem::path& dir, const Artifact& a);
// Deletes the artifact's row, then its stored file (removeStoredFile), one
// registration or deletion at a time: a row never outlives its file, and a
// file left by a stop in between is taken over by the next registration of
// its path. NOT_FOUND when the row of `a` is gone meanwhile (its path may
// belong to a newer registration by then), or when `still` (if given)
// refuses the row as stored now.
Status deleteArtifact(const ctx::Context& c, const ArtifactRepository& repo, const std::filesystem::path& dir,
                      const Artifact& a, const std::function<bool(const Artifact&)>& still = {});

class RegistryService {
 public:
  RegistryService(db::Database db, std::shared_ptr<ArtifactRepository> repo, std::filesystem::path dir);

  Result<Artifact> Register(const ctx::Context& c, uint64_t project_id, const RegisterRequest& req) const;
  // NOT_FOUND "artifact %d not found" when missing.
  Result<Artifact> Get(const ctx::Context& c, uint64_t id) const;
  // A project's artifacts (every project's for 0), id ascending, the window
  // of limit and offset applied when above 0.
  Result<std::vector<Artifact>> List(const ctx::Context& c, uint64_t project_id, int64_t limit,
                                     int64_t offset) const;
  Result<std::vector<Artifact>> ListByProject(const ctx::Context& c, uint64_t project_id) const;
  Result<std::vector<Artifact>> Search(const ctx::Context& c, uint64_t project_id, const std::string& keyword,
                                       int64_t limit, int64_t offset) const;
  Result<std::vector<std::string>> Versions(const ctx::Context& c, uint64_t project_id,
                                            const std::string& name) const;
  Result<std::vector<ArtifactDeployment>> ListDeployments(const ctx::Context& c, uint64_t artifact_id) const;
  // Appends the trimmed tag unless present (nothing written then);
  // INVALID_REQUEST "标签不能为空" for a blank one.
  Result<Artifact> AddTag(const ctx::Context& c, uint64_t id, const std::string& tag) const;
  // Drops every tag exactly equal to tag and saves the artifact.
  Result<Artifact> RemoveTag(const ctx::Context& c, uint64_t id, const std::string& tag) const;

  const std::filesystem::path& Dir() const { return dir_; }

 private:
  // Applies edit to the stored tags; they are written when it answers true.
  Result<Artifact> editTags(const ctx::Context& c, uint64_t id,
                            const std::function<bool(std::vector<std::string>&)>& edit) const;

  db::Database db_;
  std::shared_ptr<ArtifactRepository> repo_;
  std::filesystem::path dir_;
};

// dir empty: kArtifactsDir.
std::shared_ptr<RegistryService> NewRegistryService(db::Database db, std::shared_ptr<ArtifactRepository> repo,
                                                    std::filesystem::path dir);

}  // namespace vantri::dorvane::artifact
