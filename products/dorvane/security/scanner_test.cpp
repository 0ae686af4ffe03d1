/*
 * Tests the scanner at two levels. The plain test feeds records built in memory to CollectFindings
 * and compares the outcome in order. The ScannerTest cases run the whole service on a test
 * database, with a fixed clock and a temporary directory per fixture, and check the stored rows,
 * the artifact's status and the result file against each other.
 */
#include "products/dorvane/security/scanner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/testdb.h"

namespace vantri::dorvane::security {
namespace {

// Has the 64 characters of a SHA-256 digest in hex. The rule looks just for an empty digest, so
// this keeps RULE-NO-SHA256 out of cases about something else.
const std::string kDigest(64, 'b');

// A text that does not parse fails the test with the text shown, then yields an empty document so
// the remaining cases still run.
JSON Doc(std::string_view text) {
  auto j = JSON::Parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : JSON{};
}

// The part of a finding the table compares. Fixed version and description are left out and checked
// in separate assertions.
struct Want {
  std::string id, severity, package, version;
  bool operator==(const Want&) const = default;
};
void PrintTo(const Want& w, std::ostream* os) { *os << w.id << "/" << w.severity << "/" << w.package << "@" << w.version; }

// Keeps the order of the findings, so comparing with a want list also checks that rules come
// before table matches.
std::vector<Want> Found(const std::vector<VulnFinding>& list) {
  std::vector<Want> out;
  for (const auto& f : list) out.push_back({f.VulnID, f.Severity, f.PackageName, f.InstalledVersion});
  return out;
}

TEST(Scanner, RulesAndTable) {
  // Members are filled by position, so a new one in the middle shifts the values of every row. The
  // want list holds the expected findings in order.
  struct Case {
    const char* label;
    std::string name, version, sha, path, tags, meta;
    uint64_t bundle = 0;
    std::vector<Want> want;
  } cases[] = {
      {"clean", "web", "1.0", kDigest, "web/1.0/app.tgz", "", "", 0, {}},
      {"no digest", "web", "1.0", "", "", "", "", 0, {{"RULE-NO-SHA256", "low", "web", "1.0"}}},
      {"log4j exact", "log4j-core", "2.14.1", kDigest, "", "", "", 0,
       {{"CVE-2021-44228", "critical", "log4j-core", "2.14.1"}}},
      {"log4j dotted", "log4j-core", "2.14.1.2", kDigest, "", "", "", 0,
       {{"CVE-2021-44228", "critical", "log4j-core", "2.14.1.2"}}},
      {"log4j 2.14.10", "log4j-core", "2.14.10", kDigest, "", "", "", 0, {}},
      {"openssl 1.1.1n", "openssl", "1.1.1n", kDigest, "", "", "", 0, {{"CVE-2023-0286", "high", "openssl", "1.1.1n"}}},
      {"openssl 1.1.1k", "openssl", "1.1.1k", kDigest, "", "", "", 0, {}},
      {"mysql 5.7.44", "mysql", "5.7.44", kDigest, "", "", "", 0, {{"CVE-2022-27456", "low", "mysql", "5.7.44"}}},
      {"mysql 5.70", "mysql", "5.70", kDigest, "", "", "", 0, {}},
      {"Nginx", "Nginx", "1.22.0", kDigest, "", "", "", 0, {}},
      {"listed package", "shop", "3", kDigest, "", "", R"({"packages":[{"name":"guava","version":"30.0"}]})", 0,
       {{"CVE-2023-2976", "medium", "guava", "30.0"}}},
      {"listed twice", "shop", "3", kDigest, "", "",
       R"({"packages":[{"name":"guava","version":"30.0"},{"name":"guava","version":"30.0"}]})", 0,
       {{"CVE-2023-2976", "medium", "guava", "30.0"}, {"CVE-2023-2976", "medium", "guava", "30.0"}}},
      {"packages unreadable", "shop", "3", kDigest, "", "", R"({"packages":[{"name":5}]})", 0, {}},
      {"two secrets, capitals", "web", "1", kDigest, "", "", R"({"note":"API_KEY=1 SECRET=2"})", 0,
       {{"RULE-PLAINTEXT-SECRET", "high", "web", "1"}}},
      {"secret in path", "web", "1", kDigest, "x/password=1", "", "", 0, {{"RULE-PLAINTEXT-SECRET", "high", "web", "1"}}},
      {"latest twice", "web", "1", kDigest, "", R"(["latest","latest"])", "", 0, {{"RULE-LATEST-TAG", "low", "web", "1"}}},
      {"Latest", "web", "1", kDigest, "", R"(["Latest"])", "", 0, {}},
      {"tags not texts", "web", "1", kDigest, "", R"(["latest",1])", "", 0, {}},
      {"unsigned bundle", "web", "1", kDigest, "", "", R"({"signer_id":"  "})", 4,
       {{"RULE-UNSIGNED-BUNDLE", "medium", "web", "1"}}},
      {"signer a number", "web", "1", kDigest, "", "", R"({"signer_id":7})", 4,
       {{"RULE-UNSIGNED-BUNDLE", "medium", "web", "1"}}},
      {"signed bundle", "web", "1", kDigest, "", "", R"({"signer_id":"ops"})", 4, {}},
      {"rules before table", "nginx", "1.24.0", "", "", R"(["latest"])", "", 0,
       {{"RULE-LATEST-TAG", "low", "nginx", "1.24.0"},
        {"RULE-NO-SHA256", "low", "nginx", "1.24.0"},
        {"CVE-2024-27080", "critical", "nginx", "1.24.0"}}},
  };
  for (const auto& k : cases) {
    artifact::Artifact a{.ID = 1, .Name = k.name, .Version = k.version};
    a.SHA256 = k.sha;
    a.StoragePath = k.path;
    a.Tags = Doc(k.tags);
    a.Metadata = Doc(k.meta);
    a.BundleID = k.bundle;
    // Does not stop at a failure; the label tells which row went wrong.
    EXPECT_EQ(Found(CollectFindings(a)), k.want) << k.label;
  }
  // The secret finding names the first pattern in table order.
  artifact::Artifact a{.ID = 1, .Name = "web", .Version = "1"};
  // With a digest set, the secret rule is the sole one to fire and found[0] is its finding.
  a.SHA256 = kDigest;
  // "api_key=" stands first in the text, yet the finding names "secret=", because the pattern
  // table sets the order.
  a.Metadata = Doc(R"({"note":"api_key=1 secret=2"})");
  auto found = CollectFindings(a);
  // Stops the test here when the count is wrong, before found[0] is read.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Description, "制品元数据/路径包含明文密钥模式 \"secret=\"（安全规则命中）");
}

class ScannerTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so this one has to stop
    // itself before using the database.
    if (IsSkipped()) return;
    // Two migrations are needed: one for this module's tables and one for the artifacts that scans
    // read and update.
    ASSERT_TRUE(AutoMigrate(ctx, db));
    ASSERT_TRUE(artifact::AutoMigrate(ctx, db));
    // The process id and the fixture's address keep tests that run at the same time out of each
    // other's directory.
    dir = std::filesystem::temp_directory_path() / ("scan-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(reinterpret_cast<uintptr_t>(this)));
    artifacts = artifact::NewArtifactRepository(db);
    // The clock reads the fixture's now at each call, so a test could change it between scans.
    svc = NewScannerService(db, artifacts, (dir / "reports").string(), [this] { return now; });
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir, ec);
    DialectTest::TearDown();
  }
  // Returns the record after Create has been given it, since the tests need its stored id.
  artifact::Artifact Register(const std::string& name, const std::string& version, const std::string& sha) {
    artifact::Artifact a{.ProjectID = 1, .Name = name, .Version = version};
    a.SHA256 = sha;
    EXPECT_TRUE(artifacts->Create(ctx, a));
    return a;
  }
  // Reads the artifact again through the repository, so it sees what a scan stored and not the
  // test's own copy.
  std::string Status(uint64_t id) {
    auto a = artifacts->GetByID(ctx, id);
    EXPECT_TRUE(a && *a);
    return a && *a ? (*a)->VulnerabilityScanStatus : "";
  }

  std::filesystem::path dir;
  Time now = *text::ParseRFC3339("2025-03-04T05:06:07Z");
  std::shared_ptr<artifact::ArtifactRepository> artifacts;
  std::shared_ptr<ScannerService> svc;
};

TEST_P(ScannerTest, CleanScanLeavesAReportAndItsFile) {
  const auto a = Register("web", "1.0", kDigest);
  EXPECT_EQ(Status(a.ID), "unscanned");
  // Having no report is a success with an empty optional, hence the two checks: one for the call,
  // one for its content.
  auto none = svc->GetReport(ctx, a.ID);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto r = svc->ScanArtifact(ctx, a.ID);
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Status, "clean");
  EXPECT_EQ(Status(a.ID), "clean");
  // Compares the raw text, which fixes the key order and the null, not an empty list, for
  // rules_triggered.
  EXPECT_EQ(r->ScanSummary.Raw(),
            R"({"critical":0,"high":0,"low":0,"medium":0,"rules_triggered":null,"scanner":"vantri_builtin","total_findings":0})");
  const auto file = dir / "reports" / ("report_" + std::to_string(r->ID) + ".json");
  EXPECT_EQ(r->ScanResultPath, file.string());
  std::ifstream in(file);
  std::stringstream body;
  body << in.rdbuf();
  // The file is compared byte for byte: no trailing newline, and null for an empty findings list.
  EXPECT_EQ(body.str(), R"({"artifact_id":)" + std::to_string(a.ID) + R"(,"findings":null,"report_id":)" +
                            std::to_string(r->ID) + R"(,"status":"clean","summary":)" + r->ScanSummary.Raw() + "}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto findings = svc->ListFindings(ctx, r->ID);
  ASSERT_TRUE(findings);
  EXPECT_TRUE(findings->empty());
}

TEST_P(ScannerTest, VulnerableScansAddReportsAndTheNewestIsCurrent) {
  const auto a = Register("nginx", "1.22.0", "");
  auto first = svc->ScanArtifact(ctx, a.ID);
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_EQ(first->Status, "vulnerable");
  EXPECT_EQ(Status(a.ID), "vulnerable");
  // Two findings are expected: the missing digest counts as low and the nginx 1.22.0 row as
  // critical, which gives 1, 0, 0, 1.
  EXPECT_EQ((std::vector<int64_t>{first->TotalCritical, first->TotalHigh, first->TotalMedium, first->TotalLow}),
            (std::vector<int64_t>{1, 0, 0, 1}));
  EXPECT_EQ(first->ScannedAt, now);
  EXPECT_EQ(first->ScanSummary.Value()["rules_triggered"], (Json{"RULE-NO-SHA256", "CVE-2024-27080"}));
  auto findings = svc->ListFindings(ctx, first->ID);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 2u);
  // Index 1 is the table match, as rule findings are stored first.
  EXPECT_EQ((*findings)[1].FixedVersion, "1.24.1");
  EXPECT_EQ((*findings)[1].Description, "内置漏洞库命中：nginx 存在 critical 级漏洞，修复版本 1.24.1");

  // The file lists the findings as answers show them.
  std::ifstream in(dir / "reports" / ("report_" + std::to_string(first->ID) + ".json"));
  std::stringstream body;
  body << in.rdbuf();
  auto file = json::Parse(body.str());
  ASSERT_TRUE(file);
  // Ties the file to the database: the first finding written must look the same as the one read
  // back.
  EXPECT_EQ((*file)["findings"][0], ToJson((*findings)[0]));

  // Scanning again adds a second report and leaves the first in place; GetReport must then answer
  // with the later one.
  auto second = svc->ScanArtifact(ctx, a.ID);
  ASSERT_TRUE(second);
  auto current = svc->GetReport(ctx, a.ID);
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->ID, second->ID);
  EXPECT_GT(second->ID, first->ID);

  auto missing = svc->ScanArtifact(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "artifact 999 not found");
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Status, 404);
}

TEST_P(ScannerTest, LongListedVersionsFitTheirColumns) {
  // The version is "1.1.1." and 200 nines, 206 characters. It matches the listed "1.1.1" through
  // the dot that follows, and the match uses the full text; the cut to 64 comes when the finding
  // is built.
  artifact::Artifact a{.ProjectID = 1, .Name = "shop", .Version = "1"};
  a.SHA256 = kDigest;
  a.Metadata = Doc(Json{{"packages", Json::array({Json{{"name", "openssl"}, {"version", "1.1.1." + std::string(200, '9')}}})}}.dump());
  ASSERT_TRUE(artifacts->Create(ctx, a));
  auto r = svc->ScanArtifact(ctx, a.ID);
  ASSERT_TRUE(r) << ErrorText(r.error());
  auto findings = svc->ListFindings(ctx, r->ID);
  ASSERT_TRUE(findings);
  ASSERT_EQ(findings->size(), 1u);
  EXPECT_EQ((*findings)[0].InstalledVersion.size(), 64u);
}

// TEST_P cases run just for the parameters instantiated here.
VT_INSTANTIATE_DIALECTS(ScannerTest);

}  // namespace
}  // namespace vantri::dorvane::security
