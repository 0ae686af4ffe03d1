/*
 * Checks the documents byte for byte and then the storing service against a database. The SBOMData
 * tests need no database, since BuildSBOMData depends on its arguments alone. SBOMTest runs per
 * database dialect with a clock the test can move.
 */
#include "products/dorvane/security/sbom.h"

#include <gtest/gtest.h>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/testdb.h"

namespace vantri::dorvane::security {
namespace {

// As long as a SHA-256 digest in hex: 64 characters.
const std::string kDigest(64, 'a');

// The version holds a colon and a slash so that the namespace clean-up has something to replace.
artifact::Artifact Sample(std::string name = "web", std::string type = "binary", std::string sha = kDigest) {
  artifact::Artifact a{.ID = 12, .ProjectID = 3, .Name = std::move(name), .Version = "1.0:rc/2"};
  a.Type = std::move(type);
  a.SHA256 = std::move(sha);
  // The offset and the fraction are deliberate: 08:30:00.75 at +02:00 must come out as 06:30:00Z,
  // in UTC and without the fraction.
  a.CreatedAt = *text::ParseRFC3339("2024-05-01T08:30:00.75+02:00");
  return a;
}

TEST(SBOMData, CycloneDXDocument) {
  const Json doc = BuildSBOMData(Sample("my app/x", "helm_chart"), "cyclonedx");
  // Compares the whole text, so member order counts as well. The serial depends on the ID, name
  // and version in Sample; changing one of them, or the seed format in cycloneDX, changes this
  // UUID.
  EXPECT_EQ(json::Write(doc),
            R"({"bomFormat":"CycloneDX","components":[{"bom-ref":"artifact-12","hashes":[{"alg":"SHA-256","content":")" +
                kDigest +
                R"("}],"name":"my app/x","type":"platform","version":"1.0:rc/2"}],)"
                R"("metadata":{"component":{"name":"my app/x","type":"file","version":"1.0:rc/2"},)"
                R"("timestamp":"2024-05-01T06:30:00Z","tools":[{"name":"security-sbom","vendor":"vantri_action"}]},)"
                R"("serialNumber":"urn:uuid:8ab64549-f6e5-560f-904a-ee284fc95b8c","specVersion":"1.5","version":1})");
  // Component types; no digest, no "hashes".
  for (auto [type, want] : {std::pair{"docker_image", "container"}, {"helm_chart", "platform"}, {"binary", "file"},
                            {"file_package", "file"}}) {
    const Json d = BuildSBOMData(Sample("web", type, ""), "cyclonedx");
    EXPECT_EQ(d["components"][0]["type"], want) << type;
    EXPECT_FALSE(d["components"][0].contains("hashes")) << type;
  }
}

TEST(SBOMData, SPDXDocument) {
  const Json doc = BuildSBOMData(Sample("my app\\x"), "spdx");
  // The backslash in the name survives, escaped, in both "name" members but turns into "_" in
  // documentNamespace.
  EXPECT_EQ(json::Write(doc),
            R"({"SPDXID":"SPDXRef-DOCUMENT","creationInfo":{"created":"2024-05-01T06:30:00Z",)"
            R"("creators":["Tool: vantri_action-security-sbom"]},"dataLicense":"CC0-1.0",)"
            R"("documentNamespace":"https://sbom.vantri-action.local/sbom/3/my_app_x/1.0_rc_2",)"
            R"("name":"sbom-my app\\x-1.0:rc/2","packages":[{"SPDXID":"SPDXRef-Package-12",)"
            R"("checksums":[{"algorithm":"SHA256","checksumValue":")" +
                kDigest +
                R"("}],"downloadLocation":"NOASSERTION","name":"my app\\x","versionInfo":"1.0:rc/2"}],)"
                R"("spdxVersion":"SPDX-2.3"})");
  EXPECT_FALSE(BuildSBOMData(Sample("web", "binary", ""), "spdx")["packages"][0].contains("checksums"));
}

class SBOMTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop by itself
    // before it uses db.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    // The lambda reads the member at each call, so changing now in a test moves the service's
    // clock.
    svc = NewSBOMService(db, [this] { return now; });
  }
  Time now = *text::ParseRFC3339("2025-01-02T03:04:05Z");
  std::shared_ptr<SBOMService> svc;
};

TEST_P(SBOMTest, OneDocumentPerArtifactInTheFormLastAskedFor) {
  const auto a = Sample();
  // The error quotes the normalised form, hence "swid" without spaces in the expected text.
  auto bad = svc->GenerateSBOM(ctx, a, " SWID ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(ierr::AsQuendel(bad.error())->Detail, "非法 SBOM 格式 \"swid\"（支持 spdx/cyclonedx）");

  auto first = svc->GenerateSBOM(ctx, a, "");
  ASSERT_TRUE(first) << ErrorText(first.error());
  EXPECT_EQ(first->Format, "spdx");
  auto spdx = svc->GetSBOM(ctx, a.ID, "");
  ASSERT_TRUE(spdx);
  ASSERT_TRUE(*spdx);
  EXPECT_EQ((*spdx)->SBOMData.Value()["spdxVersion"], "SPDX-2.3");

  // Moving the clock lets the GeneratedAt check below tell the second generation from the first.
  now += std::chrono::hours(1);
  auto second = svc->GenerateSBOM(ctx, a, " CycloneDX ");
  ASSERT_TRUE(second) << ErrorText(second.error());
  // The same ID shows that the row was updated, not removed and inserted again.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Format, "cyclonedx");
  for (auto [format, found] : {std::pair{"", false}, {"spdx", false}, {"CycloneDX", false}, {"cyclonedx", true}}) {
    auto got = svc->GetSBOM(ctx, a.ID, format);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), found) << format;
  }
  auto stored = svc->GetSBOM(ctx, a.ID, "cyclonedx");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->CreatedAt, first->CreatedAt);
  EXPECT_EQ((*stored)->GeneratedAt, now);
  EXPECT_EQ((*stored)->SBOMData.Value()["bomFormat"], "CycloneDX");
  auto rows = db::Count<SBOMRecord>(ctx, db, "");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);
}

// TEST_P bodies run only once the suite is instantiated with parameters.
VT_INSTANTIATE_DIALECTS(SBOMTest);

}  // namespace
}  // namespace vantri::dorvane::security
