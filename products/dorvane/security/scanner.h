// The built-in scanner: four rules over an artifact's registry record
// (storage path, tags, metadata, digest, bundle link) and a built-in table
// of known vulnerabilities matched against the artifact's name and version
// and the packages its metadata lists ({"packages": [{"name","version"}]}).
// The artifact's contents are never read.
//
//   auto scanner = security::NewScannerService(db, artifacts, "data/security/reports");
//   VT_TRY(auto report, scanner->ScanArtifact(ctx, artifact_id));   // "clean" or "vulnerable"
//   VT_TRY(auto findings, scanner->ListFindings(ctx, report.ID));
//
// Every scan adds a report with its findings, sets the artifact's scan
// status and leaves "report_<id>.json" in the reports directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/artifact/repository.h"
#include "products/dorvane/security/policy.h"
#include "products/dorvane/security/records.h"

namespace vantri::dorvane::security {

inline constexpr const char* kBuiltinScanner = "vantri_builtin";

// The findings of one artifact, rule findings first, without report ids.
std::vector<VulnFinding> CollectFindings(const artifact::Artifact& a);

class ScannerService {
 public:
  ScannerService(db::Database db, std::shared_ptr<artifact::ArtifactRepository> artifacts, std::string reports_dir,
                 Clock now = nullptr);

  // NOT_FOUND "artifact %d not found" for an unknown id. A scan that fails
  // half-way leaves its report (and the artifact) "scanning".
  Result<VulnReport> ScanArtifact(const ctx::Context& c, uint64_t artifact_id) const;
  // The report's findings by id; an empty list when there is none.
  Result<std::vector<VulnFinding>> ListFindings(const ctx::Context& c, uint64_t report_id) const;
  // The artifact's newest report; none when it was never scanned.
  Result<std::optional<VulnReport>> GetReport(const ctx::Context& c, uint64_t artifact_id) const;
  // The newest report of each scanned artifact of the project, by artifact
  // id, in one statement.
  Result<std::unordered_map<uint64_t, VulnReport>> LatestReportsOfProject(const ctx::Context& c,
                                                                          uint64_t project_id) const;
  // The findings of these reports, by report id, each list by finding id.
  Result<std::unordered_map<uint64_t, std::vector<VulnFinding>>> FindingsOfReports(
      const ctx::Context& c, const std::vector<uint64_t>& report_ids) const;

 private:
  Status setScanStatus(const ctx::Context& c, uint64_t artifact_id, const std::string& status) const;
  void writeResultFile(const VulnReport& report, const std::vector<VulnFinding>& findings) const;

  db::Database db_;
  std::shared_ptr<artifact::ArtifactRepository> artifacts_;
  std::string reports_dir_;
  Clock now_;
};

std::shared_ptr<ScannerService> NewScannerService(db::Database db,
                                                  std::shared_ptr<artifact::ArtifactRepository> artifacts,
                                                  std::string reports_dir, Clock now = nullptr);

}  // namespace vantri::dorvane::security
