/*
 * Checks the key policy, the usage text, the two sources of configuration and the port rule. The
 * LoadConfigTest fixture creates a directory before each test and removes it afterwards, and its
 * Load passes loadConfig a map in place of processEnv, so a test states the variables it wants
 * looked up.
 */
#include "products/brennic/cmd/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace vantri::brennic::cmd {
namespace {

// The first default key has 17 bytes, so its length alone would pass; it is weak only as a known
// default. The padded last case shows that trimming comes before that comparison.
TEST(EntryTest, WeakSecrets) {
  struct Case {
    std::string key;
    bool weak;
  } cases[] = {
      {"", true},
      {"   ", true},
      {"  abcdefghijklmno  ", true},  // 15 once trimmed
      {"abcdefghijklmnop", false},    // exactly 16
      {"hollow_mint_stamp", true},
      {"qorvex_lumen_brick_pallet_harbor_finch_owl", true},
      {" qorvex_lumen_brick_pallet_harbor_finch_owl ", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(isWeakSecret(tc.key), tc.weak) << "'" << tc.key << "'";
}

TEST(EntryTest, UsageQuotesTheWord) {
  EXPECT_EQ(usageText("Run"),
            "未知子命令 \"Run\"\n可用子命令:\n  run（默认）    启动 HTTP 服务\n"
            "  service       服务模式：自拉起被监管子进程并监视重启\n  backup        立即执行一次备份\n"
            "  health        执行一次健康检查\n");
  // A line break in the word is escaped, so the reply keeps its six lines.
  EXPECT_TRUE(usageText("a\nb").starts_with("未知子命令 \"a\\nb\"\n"));
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("brennic-entry-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Opening truncates, so a second call replaces the first text, and the temporary stream is
  // flushed and closed before Load reads the file.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.yaml") << text; }
  std::optional<config::Config> Load(std::map<std::string, std::string> env) {
    return loadConfig(dir_.string(), [env](std::string_view k) {
      auto it = env.find(std::string(k));
      return it == env.end() ? std::string() : it->second;
    }, log::Logger(std::make_shared<log::MemorySink>()));
  }
  std::filesystem::path dir_;
};

TEST_F(LoadConfigTest, DemoSwitchMustBeExactlyOne) {
  for (const char* demo : {"true", " 1", ""}) EXPECT_FALSE(Load({{"BRENNIC_DEMO", demo}})) << demo;
  auto demo = Load({{"BRENNIC_DEMO", "1"}});
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->Security.SecretKey, "hollow_mint_stamp");
}

TEST_F(LoadConfigTest, BrokenFileGivesTheReducedConfiguration) {
  WriteConfig("server: [unclosed\n");
  auto cfg = Load({{"SECRET_KEY", "a-strong-enough-signing-key"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Security.SecretKey, "a-strong-enough-signing-key");
  EXPECT_EQ(cfg->Server.Port, 18083);
  EXPECT_EQ(cfg->Security.AccessTokenExpireMinutes, 300);
  EXPECT_EQ(cfg->LLM.MaxTokens, 3000);
  EXPECT_EQ(cfg->LLM.Models.DeepSeekText, "deepseek-v4-flash");
}

// The five bytes of the first file's key are refused without the demo switch. The strong key of
// the second file wins over SECRET_KEY, and its port 0 becomes 18083.
TEST_F(LoadConfigTest, FileKeysDecide) {
  WriteConfig("security:\n  secret_key: short\n");
  EXPECT_FALSE(Load({}));
  WriteConfig("security:\n  secret_key: a-strong-enough-signing-key\nserver:\n  port: 0\n");
  auto cfg = Load({{"SECRET_KEY", "ignored-on-this-path-xxxxxxxx"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Security.SecretKey, "a-strong-enough-signing-key");
  EXPECT_EQ(listenPort(*cfg), 18083);
}

// Only 0 means the default port; any other value is the port asked for,
// which the start refuses when it is out of range.
TEST(ListenPortTest, OnlyZeroMeansTheDefault) {
  // The last value would turn into 18084 if cut to 32 bits, and 65536 into 0 if cut to 16, so both
  // catch a narrowed port.
  for (std::int64_t port : {std::int64_t{1}, std::int64_t{8080}, std::int64_t{65535}, std::int64_t{65536},
                            std::int64_t{-1}, std::int64_t{4294967296LL + 18084}}) {
    config::Config cfg;
    cfg.Server.Port = port;
    EXPECT_EQ(listenPort(cfg), port);
  }
  config::Config zero;
  EXPECT_EQ(listenPort(zero), 18083);
}

}  // namespace
}  // namespace vantri::brennic::cmd
