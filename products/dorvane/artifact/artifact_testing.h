// Fixture of the artifact tests: the three tables on a fresh database of
// each dialect, a temporary artifacts directory, both repositories, the
// registry and the clean-up over a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "platform/text/text.h"
#include "products/dorvane/artifact/cleanup.h"
#include "products/dorvane/artifact/records.h"
#include "products/dorvane/artifact/registry.h"
#include "products/dorvane/artifact/repository.h"
#include "testing/testdb.h"

namespace vantri::dorvane::artifact::testing {

using namespace std::string_literals;

// The regular files below dir, as "/"-separated relative paths.
inline std::set<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::set<std::string> out;
  // The iterator would throw on a missing directory; tests may ask before anything has been
  // stored.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), dir).generic_string());
  return out;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file, so check existence separately where it matters.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ArtifactDBTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before the database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    // mkdtemp writes the chosen name over the X's, which takes a writable array.
    char tmpl[] = "/tmp/dorvane-artifacts.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Just a path at this point: the directory itself is not created here.
    dir = root_ / "data/artifacts";
    artifacts = NewArtifactRepository(db);
    policies = NewCleanupPolicyRepository(db);
    registry = NewRegistryService(db, artifacts, dir);
    // The lambda reads the member at each call, so a test can move the time after SetUp.
    lifecycle = NewLifecycleService(db, artifacts, policies, dir, [this] { return now; });
  }
  void TearDown() override {
    // Empty when SetUp skipped or failed early, and then there is nothing to remove.
    if (!root_.empty()) {
      std::error_code ec;
      // Gives the owner access to the root again in case a test took it away. The error codes keep
      // the tear-down from throwing.
      std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
      std::filesystem::remove_all(root_, ec);
    }
    DialectTest::TearDown();
  }

  Time now = *text::ParseRFC3339("2024-06-01T12:00:00Z");
  std::filesystem::path dir;
  std::shared_ptr<ArtifactRepository> artifacts;
  std::shared_ptr<CleanupPolicyRepository> policies;
  std::shared_ptr<RegistryService> registry;
  std::shared_ptr<LifecycleService> lifecycle;

 private:
  std::filesystem::path root_;
};

}  // namespace vantri::dorvane::artifact::testing
