// The master key of connection passwords beside strong and weak signing keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "products/brennic/server/fusion_wiring.h"
#include "products/brennic/server/signing_key.h"

namespace vantri::brennic::server {
namespace {

namespace fs = std::filesystem;

TEST(SourceMasterKeyTest, AWeakKeyGetsOneRandomKeyKeptForItsOwner) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id left behind.
  const fs::path dir = fs::temp_directory_path() / ("brennic-source-key-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string file = (dir / "data" / "key").string();
  const std::string strong = "a-strong-signing-key-0123456789";
  auto derived = SourceMasterKey(strong, file);
  ASSERT_TRUE(derived);
  EXPECT_EQ(*derived, crypto::DeriveMasterKey(strong));
  // A strong key gets its master key by derivation alone, so no file may appear.
  EXPECT_FALSE(fs::exists(file));

  // The file stays between rounds, so only the very first call starts without one.
  for (std::string_view weak : {kDemoSecretKey, config::kDefaultSecretKey, std::string_view(""), std::string_view("short")}) {
    auto first = SourceMasterKey(std::string(weak), file), again = SourceMasterKey(std::string(weak), file);
    ASSERT_TRUE(first && again) << weak;
    EXPECT_EQ(first->size(), crypto::kMasterKeySize);
    EXPECT_NE(*first, crypto::DeriveMasterKey(weak)) << weak;
    EXPECT_EQ(*first, *again) << weak;
  }
  // The mask drops the set-id and sticky bits, leaving 0600 to compare.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Unusable content must fail the call: a fresh random key could not open passwords sealed under
  // the old one.
  std::ofstream(file, std::ios::trunc) << "not a key\n";
  EXPECT_FALSE(SourceMasterKey(std::string(kDemoSecretKey), file));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vantri::brennic::server
