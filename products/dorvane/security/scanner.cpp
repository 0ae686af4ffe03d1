/*
 * Turns an artifact's registry record into a stored verdict. ScanArtifact inserts a report row
 * first to obtain its id, lets CollectFindings run the rules and then the table match, stores the
 * findings under that id, and last writes totals and status over the row. That order is what
 * readers rely on: a status other than "scanning" is set once the findings are stored. The helpers
 * in the unnamed namespace work on values alone and touch no database. The service keeps no
 * results between calls, so its reading methods query the stored rows each time.
 */
#include "products/dorvane/security/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/store/record_repo.h"

namespace vantri::dorvane::security {

namespace {

using access::Coded;

// These texts go into the report row, the artifact's status column and the result file, so
// changing one leaves older rows with the former word.
constexpr const char* kScanning = "scanning";
constexpr const char* kClean = "clean";
constexpr const char* kVulnerable = "vulnerable";

// Wraps a database error as a 500: the prefix names the step that failed and the cause's text
// follows it.
Error internal(std::string_view prefix, const Error& err) {
  return Coded("INTERNAL_SERVER_ERROR", 500, std::string(prefix) + ErrorText(err));
}

// Severity has to be one of the words ScanArtifact counts, since anything it does not recognise is
// added to the low total. Fixed is copied into the finding as text.
struct builtinVuln {
  const char* Package;
  const char* ID;
  std::vector<std::string> Versions;
  const char* Severity;
  const char* Fixed;
};

const std::vector<builtinVuln>& builtinVulns() {
  // Built once, on the first call; C++ makes the initialisation of a local static safe when
  // threads race for it. Each package has one row, so a candidate yields at most one table
  // finding.
  static const std::vector<builtinVuln> table = {
      {"nginx", "CVE-2024-27080", {"1.22.0", "1.24.0"}, "critical", "1.24.1"},
      {"log4j-core", "CVE-2021-44228", {"2.14.1", "2.15.0"}, "critical", "2.17.1"},
      {"openssl", "CVE-2023-0286", {"1.1.1", "1.1.1n"}, "high", "1.1.1u"},
      {"spring-core", "CVE-2022-22965", {"5.3.0", "5.3.1", "5.3.2"}, "high", "5.3.20"},
      {"jackson-databind", "CVE-2020-36518", {"2.9.0"}, "high", "2.9.10"},
      {"guava", "CVE-2023-2976", {"30.0"}, "medium", "30.1.1"},
      {"mysql", "CVE-2022-27456", {"5.7"}, "low", "5.7.40"},
  };
  return table;
}

// Equal to a listed version, or beginning with one followed by ".".
bool versionInList(const std::string& version, const std::vector<std::string>& list) {
  for (const auto& v : list)
    if (version == v || (version.size() > v.size() && version.starts_with(v) && version[v.size()] == '.'))
      return true;
  return false;
}

bool metaHasSigner(const Json& meta) {
  if (!meta.is_object()) return false;
  // A signer counts when it is a text with something besides white space; the number 7 or a blank
  // text is treated like a missing signer.
  auto it = meta.find("signer_id");
  return it != meta.end() && it->is_string() && !text::TrimSpace(it->get<std::string>()).empty();
}

// The tags as texts; none unless they are a JSON array of texts.
std::vector<std::string> tagList(const JSON& tags) {
  const Json v = tags.Value();
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& t : v) {
    // One element of another type discards the texts already read, so ["latest",1] gives no tags
    // at all and not just "latest".
    if (!t.is_string()) return {};
    out.push_back(t.get<std::string>());
  }
  return out;
}

// Either text may stay empty, for a null entry or an absent member. matchBuiltinVulns skips an
// empty name, and an empty version matches no row.
struct candidate {
  std::string name, version;
};

// The artifact, then the packages its metadata lists when "packages" reads
// as a list of {"name","version"} objects.
std::vector<candidate> candidates(const artifact::Artifact& a) {
  std::vector<candidate> out{{a.Name, a.Version}};
  const Json meta = a.Metadata.Value();
  if (!meta.is_object()) return out;
  auto it = meta.find("packages");
  if (it == meta.end() || !it->is_array()) return out;
  // Packages are gathered apart from the result, so an unreadable entry half-way drops the whole
  // list and leaves the artifact alone, not a part of the list.
  std::vector<candidate> listed;
  for (const auto& p : *it) {
    // A null entry reads as an object without members; it does not make the list unreadable.
    if (p.is_null()) {
      listed.emplace_back();
      continue;
    }
    if (!p.is_object()) return out;
    candidate c;
    // An absent or null member leaves its text empty, while a member of another type rejects the
    // list: [{"name":5}] ends with the artifact as sole candidate.
    for (auto [key, field] : {std::pair{"name", &c.name}, std::pair{"version", &c.version}}) {
      auto m = p.find(key);
      if (m == p.end() || m->is_null()) continue;
      if (!m->is_string()) return out;
      *field = m->get<std::string>();
    }
    listed.push_back(std::move(c));
  }
  out.insert(out.end(), listed.begin(), listed.end());
  return out;
}

std::string cut(std::string_view s, size_t chars) { return std::string(text::FirstCodePoints(s, chars)); }

// Limits the three texts that can carry registry data to 128, 64 and 512 characters. Id, severity
// and fixed version come from literals and the table above and are taken as they are.
VulnFinding finding(std::string vuln_id, std::string severity, std::string_view package, std::string_view installed,
                    std::string fixed, std::string_view description) {
  return VulnFinding{.VulnID = std::move(vuln_id),
                     .Severity = std::move(severity),
                     .PackageName = cut(package, 128),
                     .InstalledVersion = cut(installed, 64),
                     .FixedVersion = std::move(fixed),
                     .Description = cut(description, 512)};
}

// Each rule adds at most one finding, on the artifact's own name and version. The rules do not
// depend on one another, but their order here is the order of the findings.
void runBuiltinRules(const artifact::Artifact& a, std::vector<VulnFinding>& out) {
  auto rule = [&](const char* id, const char* severity, const std::string& description) {
    out.push_back(finding(id, severity, a.Name, a.Version, "", description));
  };
  // Raw JSON is searched, so keys count as well as values. The text is lowered first, which means
  // a pattern has to be lower case to match. The spaces keep a pattern without one from matching
  // across two fields.
  const std::string haystack = text::ToLower(a.StoragePath + " " + a.Metadata.Raw() + " " + a.Tags.Raw());
  // The pattern table sets the order, not the text: when several patterns occur, the finding names
  // the one listed first.
  for (const auto& p : plaintextSecretPatterns()) {
    if (haystack.find(p) == std::string::npos) continue;
    rule("RULE-PLAINTEXT-SECRET", "high",
         fmt::format("制品元数据/路径包含明文密钥模式 {}（安全规则命中）", text::Quote(p)));
    break;
  }
  // The comparison is exact, so "Latest" does not trigger the rule, and a repeated "latest" is
  // reported once.
  for (const auto& t : tagList(a.Tags)) {
    if (t != "latest") continue;
    rule("RULE-LATEST-TAG", "low", "制品使用 latest 标签，无法溯源到不可变版本");
    break;
  }
  if (a.SHA256.empty()) rule("RULE-NO-SHA256", "low", "制品缺少 sha256 摘要，完整性校验缺失");
  // A BundleID of 0 means no bundle is linked, and the rule does not apply.
  if (a.BundleID != 0 && !metaHasSigner(a.Metadata.Value()))
    rule("RULE-UNSIGNED-BUNDLE", "medium", "bundle 制品缺少签名信息（signer_id 为空）");
}

// Names are compared exactly, case included. Candidates are not made unique: a package listed
// twice in the metadata is reported twice.
void matchBuiltinVulns(const artifact::Artifact& a, std::vector<VulnFinding>& out) {
  for (const auto& cand : candidates(a)) {
    if (cand.name.empty()) continue;
    for (const auto& row : builtinVulns()) {
      if (cand.name != row.Package || !versionInList(cand.version, row.Versions)) continue;
      out.push_back(finding(row.ID, row.Severity, cand.name, cand.version, row.Fixed,
                            fmt::format("内置漏洞库命中：{} 存在 {} 级漏洞，修复版本 {}", cand.name, row.Severity,
                                        row.Fixed)));
    }
  }
}

Json scanSummary(const VulnReport& r, const std::vector<VulnFinding>& findings) {
  Json rules = Json::array();
  // Keeps the first appearance of each id, so a repeated finding names its rule once while
  // total_findings still counts both.
  for (const auto& f : findings)
    if (std::find(rules.begin(), rules.end(), f.VulnID) == rules.end()) rules.push_back(f.VulnID);
  return Json{{"critical", r.TotalCritical},
              {"high", r.TotalHigh},
              {"low", r.TotalLow},
              {"medium", r.TotalMedium},
              {"rules_triggered", rules.empty() ? Json(nullptr) : rules},
              {"scanner", r.Scanner},
              {"total_findings", findings.size()}};
}

}  // namespace

// Depends on nothing but the record passed in, so it can be called without a database or a
// service.
std::vector<VulnFinding> CollectFindings(const artifact::Artifact& a) {
  std::vector<VulnFinding> out;
  runBuiltinRules(a, out);
  matchBuiltinVulns(a, out);
  return out;
}

// now_ stamps a report's ScannedAt; the artifact's updated_at comes from the database layer's
// NowForWrite instead.
ScannerService::ScannerService(db::Database db, std::shared_ptr<artifact::ArtifactRepository> artifacts,
                               std::string reports_dir, Clock now)
    : db_(std::move(db)),
      artifacts_(std::move(artifacts)),
      reports_dir_(std::move(reports_dir)),
      now_(OrSystemClock(std::move(now))) {}

std::shared_ptr<ScannerService> NewScannerService(db::Database db,
                                                  std::shared_ptr<artifact::ArtifactRepository> artifacts,
                                                  std::string reports_dir, Clock now) {
  return std::make_shared<ScannerService>(std::move(db), std::move(artifacts), std::move(reports_dir),
                                          std::move(now));
}

// The status column alone: a change another request makes to the artifact
// while the scan runs is kept.
Status ScannerService::setScanStatus(const ctx::Context& c, uint64_t artifact_id, const std::string& status) const {
  // The statement's result is dropped: an id that matches no row still counts as success, and just
  // a failing statement is an error.
  VT_TRY(auto res, db_.Exec(c, "UPDATE artifacts SET vulnerability_scan_status = ?, updated_at = ? WHERE id = ?",
                            {status, db::detail::NowForWrite(), artifact_id}));
  (void)res;
  return {};
}

Result<VulnReport> ScannerService::ScanArtifact(const ctx::Context& c, uint64_t artifact_id) const {
  VT_TRY(auto found, artifacts_->GetByID(c, artifact_id));
  if (!found) return Fail(Coded("NOT_FOUND", 404, fmt::format("artifact {} not found", artifact_id)));
  const artifact::Artifact& a = *found;

  // The row goes in before any finding exists because its id is needed for the findings' ReportID
  // and for the result file's name.
  VulnReport report{.ArtifactID = a.ID, .Scanner = kBuiltinScanner, .Status = kScanning};
  if (auto st = db::Insert(c, db_, report); !st) return Fail(internal("创建扫描报告失败: ", st.error()));
  // The row as first stored, taken after the insert so that it carries the id. UpdateChanged
  // receives it as the earlier state to set against the final one.
  const VulnReport inserted = report;
  VT_CHECK(setScanStatus(c, a.ID, kScanning));

  std::vector<VulnFinding> findings = CollectFindings(a);
  // Each finding lands in exactly one counter, so the four totals add up to the number of
  // findings.
  for (auto& f : findings) {
    f.ReportID = report.ID;
    if (f.Severity == "critical") {
      ++report.TotalCritical;
    } else if (f.Severity == "high") {
      ++report.TotalHigh;
    } else if (f.Severity == "medium") {
      ++report.TotalMedium;
    } else {
      ++report.TotalLow;
    }
  }
  if (auto st = db::InsertMany(c, db_, findings); !st) return Fail(internal("写入漏洞条目失败: ", st.error()));

  // Must follow the loop above, since the summary copies the totals.
  report.ScanSummary = JSON::From(scanSummary(report, findings));
  report.ScannedAt = now_();
  std::string path = (std::filesystem::path(reports_dir_) / fmt::format("report_{}.json", report.ID)).string();
  // Stores forward slashes whatever separator the platform uses.
  std::replace(path.begin(), path.end(), '\\', '/');
  report.ScanResultPath = path;
  // A single finding of any severity, even low, makes the artifact vulnerable.
  report.Status = findings.empty() ? kClean : kVulnerable;
  // What the scan found, written over the row it inserted (never again
  // inserted when it was removed meanwhile).
  VulnReport written = report;  // the answer keeps the summary as built
  auto saved = store::UpdateChanged(c, db_, inserted, written);
  if (!saved) return Fail(internal("保存扫描报告失败: ", saved.error()));
  if (!*saved) return Fail(Coded("NOT_FOUND", 404, fmt::format("vulnerability report {} not found", report.ID)));
  // The artifact gets its final status after the report row is saved, so a finished status has a
  // finished report behind it.
  VT_CHECK(setScanStatus(c, a.ID, report.Status));
  writeResultFile(report, findings);
  return report;
}

// Best effort: the database holds the result by now, so a directory or file that cannot be made
// ends this quietly and the scan still succeeds.
void ScannerService::writeResultFile(const VulnReport& report, const std::vector<VulnFinding>& findings) const {
  std::error_code ec;
  const std::filesystem::path dir(reports_dir_);
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  Json list = Json::array();
  for (const auto& f : findings) list.push_back(ToJson(f));
  const Json doc{{"artifact_id", report.ArtifactID},
                 {"findings", findings.empty() ? Json(nullptr) : list},
                 {"report_id", report.ID},
                 {"status", report.Status},
                 {"summary", report.ScanSummary.Value()}};
  const auto file = dir / fmt::format("report_{}.json", report.ID);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << json::Write(doc);
  out.close();
  // Sets the mode explicitly, whatever the process umask gave the new file; the stream is closed
  // first so the content is flushed.
  std::filesystem::permissions(file, std::filesystem::perms(0644), ec);
}

Result<std::vector<VulnFinding>> ScannerService::ListFindings(const ctx::Context& c, uint64_t report_id) const {
  auto rows = db::Find<VulnFinding>(c, db_, "report_id = ?", {report_id}, {.order_by = "id ASC"});
  if (!rows) return Fail(internal("查询漏洞条目失败: ", rows.error()));
  return std::move(*rows);
}

// The highest id is taken as the newest report. Status is not filtered, so a scan still under way,
// or one that broke off, is returned as "scanning".
Result<std::optional<VulnReport>> ScannerService::GetReport(const ctx::Context& c, uint64_t artifact_id) const {
  auto row = db::First<VulnReport>(c, db_, "artifact_id = ?", {artifact_id}, {.order_by = "id DESC"});
  if (!row) return Fail(internal("查询扫描报告失败: ", row.error()));
  return std::move(*row);
}

Result<std::unordered_map<uint64_t, VulnReport>> ScannerService::LatestReportsOfProject(const ctx::Context& c,
                                                                                      uint64_t project_id) const {
  // The inner query picks the largest report id per artifact: with reports 3 and 8, row 8 alone
  // survives the join. The project id fills the placeholder inside the join, as there is no other
  // condition. One row per artifact means emplace meets no duplicate key.
  auto rows = db::Find<VulnReport>(
      c, db_, "", {project_id},
      {.joins = "JOIN (SELECT r.artifact_id, MAX(r.id) AS newest FROM vulnerability_reports r "
                "JOIN artifacts a ON a.id = r.artifact_id WHERE a.project_id = ? GROUP BY r.artifact_id) latest "
                "ON latest.newest = vulnerability_reports.id"});
  if (!rows) return Fail(internal("查询扫描报告失败: ", rows.error()));
  std::unordered_map<uint64_t, VulnReport> out;
  for (auto& r : *rows) out.emplace(r.ArtifactID, std::move(r));
  return out;
}

// Reports without findings get no entry, so callers must handle an absent key. The ids should be
// distinct: one repeated in two chunks would have its findings appended twice.
Result<std::unordered_map<uint64_t, std::vector<VulnFinding>>> ScannerService::FindingsOfReports(
    const ctx::Context& c, const std::vector<uint64_t>& report_ids) const {
  constexpr size_t kChunk = 500;
  std::unordered_map<uint64_t, std::vector<VulnFinding>> out;
  // Splits the ids to bound the size of each IN list: 1200 ids run as 500, 500 and 200. No ids
  // means no statement and an empty map.
  for (size_t at = 0; at < report_ids.size(); at += kChunk) {
    db::List ids;
    for (size_t i = at; i < std::min(report_ids.size(), at + kChunk); ++i) ids.emplace_back(static_cast<int64_t>(report_ids[i]));
    auto rows = db::Find<VulnFinding>(c, db_, "report_id IN ?", {ids}, {.order_by = "id ASC"});
    if (!rows) return Fail(internal("查询漏洞条目失败: ", rows.error()));
    for (auto& f : *rows) out[f.ReportID].push_back(std::move(f));
  }
  return out;
}

}  // namespace vantri::dorvane::security
