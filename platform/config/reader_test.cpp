/*
 * Exercises Reader against real files in a temporary directory, covering which source wins and
 * what survives a failed read.
 */
#include "platform/config/reader.h"

#include <gtest/gtest.h>

#include "platform/config/testenv.h"

namespace vantri::config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

TEST(Reader, Precedence) {
  TempDir dir;
  EnvGuard env;
  Reader r(dir.path());
  r.SetDefault("a.with_default", 1);
  r.SetDefault("a.both", "default");
  // The capitals show that file keys match without regard to case. a.both has a default and a file
  // value, so it tells which of them wins.
  dir.Write("config.yaml", "A:\n  Both: file\n  only_file: f\n");
  ASSERT_TRUE(r.ReadFile());
  env.Set("A_WITH_DEFAULT", "env");
  env.Set("A_ONLY_FILE", "env2");
  // The key is in neither the defaults nor the file, so its variable must be ignored.
  env.Set("A_UNKNOWN", "ignored");
  EXPECT_EQ(r.Get("a.with_default"), Json("env"));
  EXPECT_EQ(r.Get("a.both"), Json("file"));
  EXPECT_EQ(r.Get("a.only_file"), Json("env2"));
  EXPECT_EQ(r.Get("a.unknown"), std::nullopt);
  EXPECT_TRUE(r.InFile("a.BOTH"));
  EXPECT_FALSE(r.InFile("a.with_default"));
  env.Set("A_BOTH", "");
  EXPECT_EQ(r.Get("a.both"), Json("file"));
  EXPECT_EQ(Reader::EnvName("security.secret_key"), "SECURITY_SECRET_KEY");
}

TEST(Reader, FailedReadKeepsLastContent) {
  TempDir dir;
  Reader r(dir.path());
  auto missing = r.ReadFile();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrConfigFileNotFound));

  dir.Write("config.yaml", "server:\n  port: 1\n");
  ASSERT_TRUE(r.ReadFile());
  // The unclosed bracket is invalid YAML; port 1 from the earlier read must still be answered, as
  // text.
  dir.Write("config.yaml", "server: [broken\n");
  auto broken = r.ReadFile();
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(Is(broken.error(), ErrConfigFileNotFound));
  EXPECT_EQ(r.Get("server.port"), Json("1"));

  dir.Write("config.yaml", "");  // an empty file is an empty mapping
  ASSERT_TRUE(r.ReadFile());
  EXPECT_FALSE(r.InFile("server.port"));
}

}  // namespace
}  // namespace vantri::config
