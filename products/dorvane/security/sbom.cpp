/*
 * Turns an artifact's metadata into an SBOM document and keeps it in sbom_records. GenerateSBOM
 * normalises the format, has BuildSBOMData write the document, then updates the artifact's row or
 * inserts one; GetSBOM reads it back. Database failures leave through internal as coded 500
 * errors, and a bad format is a 400.
 */
#include "products/dorvane/security/sbom.h"

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::security {

namespace {

using access::Coded;

// Appends the cause's own text to the prefix, so prefixes end in ": ".
Error internal(std::string_view prefix, const Error& err) {
  return Coded("INTERNAL_SERVER_ERROR", 500, std::string(prefix) + ErrorText(err));
}

// Maps artifact types to CycloneDX component types. Unlisted types, such as "binary", fall through
// to "file", so a new artifact type still yields a valid value.
std::string componentType(const std::string& artifact_type) {
  if (artifact_type == "docker_image") return "container";
  if (artifact_type == "helm_chart") return "platform";
  return "file";
}

// Spaces, slashes, backslashes and colons become "_"; nothing else changes.
std::string sanitizeNS(std::string_view s) {
  // Works byte by byte; UTF-8 multibyte characters pass unchanged because their bytes never equal
  // these ASCII ones. "1.0:rc/2" becomes "1.0_rc_2".
  std::string out(s);
  for (char& ch : out)
    if (ch == ' ' || ch == '/' || ch == '\\' || ch == ':') ch = '_';
  return out;
}

// The serial is derived from ID, name and version, for example "sbom-12-web-1.0:rc/2", so renaming
// the artifact changes it.
Json cycloneDX(const artifact::Artifact& a, const std::string& created) {
  // One name-based UUID per artifact: the same for every generation.
  const std::string serial = util::FormatUUID(
      util::UUIDv5(util::kNamespaceURL, fmt::format("sbom-{}-{}-{}", a.ID, a.Name, a.Version)));
  Json component{{"type", componentType(a.Type)},
                 {"bom-ref", fmt::format("artifact-{}", a.ID)},
                 {"name", a.Name},
                 {"version", a.Version}};
  // Without a digest the member is left out instead of being written with empty content.
  if (!a.SHA256.empty()) component["hashes"] = Json::array({Json{{"alg", "SHA-256"}, {"content", a.SHA256}}});
  return Json{{"bomFormat", "CycloneDX"},
              {"specVersion", "1.5"},
              {"version", 1},
              {"serialNumber", "urn:uuid:" + serial},
              {"metadata",
               Json{{"timestamp", created},
                    {"tools", Json::array({Json{{"vendor", "vantri_action"}, {"name", "security-sbom"}}})},
                    {"component", Json{{"type", "file"}, {"name", a.Name}, {"version", a.Version}}}}},
              {"components", Json::array({std::move(component)})}};
}

Json spdx(const artifact::Artifact& a, const std::string& created) {
  Json package{{"SPDXID", fmt::format("SPDXRef-Package-{}", a.ID)},
               {"name", a.Name},
               {"versionInfo", a.Version},
               {"downloadLocation", "NOASSERTION"}};
  if (!a.SHA256.empty())
    package["checksums"] = Json::array({Json{{"algorithm", "SHA256"}, {"checksumValue", a.SHA256}}});
  return Json{{"spdxVersion", "SPDX-2.3"},
              {"dataLicense", "CC0-1.0"},
              {"SPDXID", "SPDXRef-DOCUMENT"},
              {"name", fmt::format("sbom-{}-{}", a.Name, a.Version)},
              {"documentNamespace", fmt::format("https://{}/sbom/{}/{}/{}", kSBOMNamespaceHost, a.ProjectID,
                                                sanitizeNS(a.Name), sanitizeNS(a.Version))},
              {"creationInfo", Json{{"created", created}, {"creators", Json::array({"Tool: vantri_action-security-sbom"})}}},
              {"packages", Json::array({std::move(package)})}};
}

}  // namespace

Json BuildSBOMData(const artifact::Artifact& a, std::string_view format) {
  const std::string created = text::FormatRFC3339Fixed(a.CreatedAt, 0);
  Json doc = format == "cyclonedx" ? cycloneDX(a, created) : spdx(a, created);
  // Members in ascending key order at every level.
  auto sorted = json::Parse(json::WriteSorted(doc));
  return sorted ? *sorted : doc;
}

SBOMService::SBOMService(db::Database db, Clock now)
    : db_(std::move(db)), now_(OrSystemClock(std::move(now))) {}

std::shared_ptr<SBOMService> NewSBOMService(db::Database db, Clock now) {
  return std::make_shared<SBOMService>(std::move(db), std::move(now));
}

Result<SBOMRecord> SBOMService::GenerateSBOM(const ctx::Context& c, const artifact::Artifact& a,
                                             std::string_view format) const {
  // Normalising comes before the check and the write because GetSBOM compares the stored form
  // exactly.
  std::string f = text::ToLower(text::TrimSpace(format));
  if (f.empty()) f = "spdx";
  if (f != "spdx" && f != "cyclonedx")
    return Fail(Coded("INVALID_REQUEST", 400, fmt::format("非法 SBOM 格式 {}（支持 spdx/cyclonedx）", text::Quote(f))));
  const JSON data = JSON::From(BuildSBOMData(a, f));
  const Time now = now_();
  // The search ignores the format, so asking for another form replaces the row. The outer result
  // reports a query failure, the inner optional a missing row.
  auto existing = db::First<SBOMRecord>(c, db_, "artifact_id = ?", {a.ID});
  if (!existing) return Fail(internal("查询 SBOM 记录失败: ", existing.error()));
  if (*existing) {
    // read stays as loaded and goes to UpdateChanged beside the edited copy, which keeps the row's
    // ID and CreatedAt.
    const SBOMRecord read = **existing;
    SBOMRecord rec = read;
    rec.Format = f;
    rec.SBOMData = data;
    rec.GeneratedAt = now;
    auto saved = store::UpdateChanged(c, db_, read, rec);
    if (!saved) return Fail(internal("更新 SBOM 记录失败: ", saved.error()));
    if (*saved) return rec;
    // Removed meanwhile: a fresh record.
    rec.ID = 0;
    if (auto st = db::Insert(c, db_, rec); !st) return Fail(internal("创建 SBOM 记录失败: ", st.error()));
    return rec;
  }
  SBOMRecord rec{.ArtifactID = a.ID, .Format = f, .SBOMData = data, .GeneratedAt = now};
  // If two first generations both find no row, the unique artifact_id makes the later insert fail,
  // and that caller gets this error.
  if (auto st = db::Insert(c, db_, rec); !st) return Fail(internal("创建 SBOM 记录失败: ", st.error()));
  return rec;
}

Result<std::optional<SBOMRecord>> SBOMService::GetSBOM(const ctx::Context& c, uint64_t artifact_id,
                                                       std::string_view format) const {
  // Only "" is replaced here; there is no trimming or lower-casing, and an unknown form finds
  // nothing instead of failing.
  const std::string f = format.empty() ? std::string("spdx") : std::string(format);
  auto found = db::First<SBOMRecord>(c, db_, "artifact_id = ? AND format = ?", {artifact_id, f});
  if (!found) return Fail(internal("查询 SBOM 记录失败: ", found.error()));
  return std::move(*found);
}

}  // namespace vantri::dorvane::security
