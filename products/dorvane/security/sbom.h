// Software bills of materials of registered artifacts, in the CycloneDX 1.5
// or SPDX 2.3 JSON form. The document describes the artifact itself (its
// contents are not inspected); an artifact keeps at most one document, and
// generating again replaces it in whichever form is asked for.
//
//   auto sboms = security::NewSBOMService(db);
//   VT_TRY(auto rec, sboms->GenerateSBOM(ctx, artifact, " CycloneDX "));   // stored as "cyclonedx"
//   VT_TRY(auto found, sboms->GetSBOM(ctx, artifact.ID, "cyclonedx"));     // none when another form is kept
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/security/policy.h"
#include "products/dorvane/security/records.h"

namespace vantri::dorvane::security {

// The host of SPDX document namespaces.
inline constexpr std::string_view kSBOMNamespaceHost = "sbom.vantri-action.local";

// The document of the artifact in the form "spdx" or "cyclonedx" (lower
// case), members of every object in ascending key order.
Json BuildSBOMData(const artifact::Artifact& a, std::string_view format);

class SBOMService {
 public:
  explicit SBOMService(db::Database db, Clock now = nullptr);

  // The format is trimmed and lower-cased ("" is "spdx"); anything but
  // "spdx" and "cyclonedx" is INVALID_REQUEST.
  Result<SBOMRecord> GenerateSBOM(const ctx::Context& c, const artifact::Artifact& a, std::string_view format) const;
  // The stored document of exactly that form ("" is "spdx"); none without
  // an error when there is none.
  Result<std::optional<SBOMRecord>> GetSBOM(const ctx::Context& c, uint64_t artifact_id,
                                            std::string_view format) const;

 private:
  db::Database db_;
  Clock now_;
};

std::shared_ptr<SBOMService> NewSBOMService(db::Database db, Clock now = nullptr);

}  // namespace vantri::dorvane::security
