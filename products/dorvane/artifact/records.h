// The artifact registry's tables: artifacts, their deployments and the
// clean-up policies. One description per record drives its table, its rows
// and its JSON (hub::RecordJson).
//
//   VT_CHECK(artifact::AutoMigrate(ctx, db));
//   Json answer = hub::RecordJson(artifact);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/db/record.h"
#include "platform/ierr/error.h"
#include "products/dorvane/hub/json.h"

namespace vantri::dorvane::artifact {

using JSON = hub::JSON;

inline constexpr const char* kScanUnscanned = "unscanned";
inline constexpr const char* kScopeProject = "project";
// A storage path with this prefix names a hub bundle's content, no file.
inline constexpr std::string_view kBundlePathPrefix = "bundle://";

// Table artifacts; (project_id, name, version) is unique.
struct Artifact {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Name{};
  std::string Version{};
  std::string Type = "file_package";
  std::string StorageBackend = "local";
  // Relative to the artifacts directory, "/" separated; "" without a file.
  std::string StoragePath{};
  int64_t SizeBytes = 0;
  // Lowercase hex SHA-256 of the stored file.
  std::string SHA256{};
  // A JSON list of texts, as sent.
  JSON Tags{};
  JSON Metadata{};
  std::string GitCommitSHA{};
  std::string GitBranch{};
  uint64_t CIPipelineRunID = 0;
  uint64_t BundleID = 0;
  // "unscanned", "scanning", "vulnerable" or "clean".
  std::string VulnerabilityScanStatus = kScanUnscanned;
  std::string CreatedBy{};
  Time CreatedAt{};
  Time UpdatedAt{};
};

// Table artifact_deployments: one deployment of an artifact to an
// environment.
struct ArtifactDeployment {
  uint64_t ID = 0;
  uint64_t ArtifactID = 0;
  uint64_t SyncHistoryID = 0;
  uint64_t EnvironmentID = 0;
  std::optional<Time> DeployedAt{};
  Time CreatedAt{};
};

// Table artifact_cleanup_policies; (project_id, scope) is unique. The
// clean-up reads scope "project"; the hub's bundle retention is project 0,
// scope "bundle".
struct CleanupPolicy {
  uint64_t ID = 0;
  uint64_t ProjectID = 0;
  std::string Scope = kScopeProject;
  int64_t KeepCount = 0;
  int64_t KeepDays = 0;
  // A JSON list of texts.
  JSON KeepTags{};
  bool Enabled = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

const db::Table<Artifact>& DescribeTable(const Artifact*);
const db::Table<ArtifactDeployment>& DescribeTable(const ArtifactDeployment*);
const db::Table<CleanupPolicy>& DescribeTable(const CleanupPolicy*);

// Creates or completes the three tables; the first failure is returned.
Status AutoMigrate(const ctx::Context& c, const db::Database& db);

}  // namespace vantri::dorvane::artifact
