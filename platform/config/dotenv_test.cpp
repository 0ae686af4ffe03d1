/*
 * Checks, with real temporary files and the process environment, how LoadDotEnv parses lines,
 * which variables it leaves alone and which candidate path it settles on. Each test puts its
 * variables into a known state under an EnvGuard, writes files through a TempDir, calls the loader
 * and reads the outcome back with Env. That preparation has to come before the load, because a
 * variable that already has a value wins over the file.
 */
#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/config/testenv.h"

namespace vantri::config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Keeps an unset variable (nullopt) apart from one set to the empty string; VT_D and VT_H must
// come out unset, not empty.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(DotEnv, LineRules) {
  TempDir dir;
  EnvGuard env;
  for (const char* k : {"VT_A", "VT_B", "VT_C", "VT_D", "VT_E", "VT_F", "VT_G", "VT_H", "VT_I", "VT_J", "VT_K"})
    env.Unset(k);
  env.Set("VT_KEEP", "already");
  env.Set("VT_EMPTY", "");
  std::string path = dir.Write(".env",
                               "# comment\n"
                               "\n"
                               "export VT_A = \"quoted value\"\r\n"
                               "VT_B='single'\n"
                               "VT_C=\"'\"mixed'\"\n"
                               "VT_D=\"\"\"\n"
                               "VT_E=a=b # not a comment\n"
                               "  VT_F  =  spaced  \n"
                               "VT_G\n"
                               "=novalue\n"
                               "VT_H=\n"
                               "VT_KEEP=new\n"
                               "VT_EMPTY=filled\n"
                               "VT_I=$VT_A\n"
                               "VT_J=first\n"
                               "VT_J=second\n"
                               "#VT_K=commented");
  ASSERT_TRUE(LoadDotEnv({path}));
  // Quotes of both kinds are stripped from the ends however they are mixed, so VT_C gives mixed
  // and the three quotes of VT_D leave nothing to set. VT_J keeps first because the earlier line
  // has already set it.
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"VT_A", "quoted value"}, {"VT_B", "single"},         {"VT_C", "mixed"},     {"VT_D", std::nullopt},
      {"VT_E", "a=b # not a comment"}, {"VT_F", "spaced"}, {"VT_G", std::nullopt}, {"VT_H", std::nullopt},
      {"VT_KEEP", "already"},   {"VT_EMPTY", "filled"},      {"VT_I", "$VT_A"},     {"VT_J", "first"},
      {"VT_K", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Env(c.name), c.want) << c.name;
}

TEST(DotEnv, CandidateChoice) {
  TempDir dir;
  EnvGuard env;
  env.Unset("VT_FROM");
  std::filesystem::create_directory(std::filesystem::path(dir.path()) / "adir");
  std::string second = dir.Write("second.env", "VT_FROM=second\n");
  dir.Write("third.env", "VT_FROM=third\n");
  std::string missing = dir.path() + "/missing.env";
  // The missing path and the directory are passed over, and second.env wins over third.env.
  ASSERT_TRUE(LoadDotEnv({missing, dir.path() + "/adir", second, dir.path() + "/third.env"}));
  EXPECT_EQ(Env("VT_FROM"), "second");

  auto none = LoadDotEnv({".env.none", "../.env.none"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error()->Error(), "no .env file found in candidates: [.env.none ../.env.none]");
  auto empty = LoadDotEnv({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error()->Error(), "no .env file found in candidates: []");
}

}  // namespace
}  // namespace vantri::config
