/*
 * Tests how the start-up configuration and signing key are chosen, using environments made from
 * maps and log records kept in memory. The file tests write config.yaml into a folder of their own
 * and tell the source by the port: 19999 comes from the file, 18080 from the fallback. The key
 * tests check the log records along with the result. The last tests cover the listen port and the
 * wait for a stop request.
 */
#include "products/ostrel/server/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace vantri::ostrel::server {
namespace {

namespace fs = std::filesystem;

// The returned function owns the map, so it stays valid after the caller's arguments are gone. A
// name not in the map gives "", just as processEnv does for an unset variable.
EnvFunc Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Matches the whole message, not a part of it.
bool Logged(const log::MemorySink& sink, std::string_view message) {
  for (const auto& r : sink.Records()) {
    if (r.message == message) return true;
  }
  return false;
}

TEST(EnvironmentConfig, FixedValuesAndVariables) {
  auto cfg = environmentConfig(Env({}));
  EXPECT_EQ(cfg.Server.Port, 18080);
  EXPECT_EQ(cfg.Security.AccessTokenExpireMinutes, 300);
  EXPECT_EQ(cfg.Security.LockoutMinutes, 15);
  EXPECT_EQ(cfg.App.SQLiteDataSourceDirs, std::vector<std::string>{"data"});
  EXPECT_EQ(environmentConfig(Env({{"SERVER_PORT", "18123"}})).Server.Port, 18123);
  // An explicit 0 falls back to 18080 instead of asking for any free port.
  EXPECT_EQ(environmentConfig(Env({{"SERVER_PORT", "0"}})).Server.Port, 18080);
  EXPECT_EQ(environmentConfig(Env({{"SECURITY_LOCKOUT_MINUTES", "3"}})).Security.LockoutMinutes, 3);
  EXPECT_EQ(environmentConfig(Env({{"SECURITY_LOCKOUT_MINUTES", "3x"}})).Security.LockoutMinutes, 15);
  EXPECT_EQ(cfg.Security.SecretKey, "");
  EXPECT_EQ(cfg.LLM.APIKeys.DeepSeekBaseURL, "https://api.deepseek.com/v1");
  EXPECT_EQ(cfg.LLM.Models.DeepSeekText, "deepseek-v4-flash");
  EXPECT_DOUBLE_EQ(cfg.LLM.Temperatures.DeepSeek, 0.01);
  EXPECT_EQ(cfg.LLM.MaxTokens, 3000);
  EXPECT_EQ(cfg.Caldrin.BaseURL, "http://localhost:18081");
  EXPECT_EQ(cfg.Dorvane.BaseURL, "http://localhost:18082");
  EXPECT_EQ(cfg.BrennicAPI.BaseURL, "http://localhost:18083");
  EXPECT_EQ(cfg.Ostrel.BaseURL, "http://localhost:18080");
  EXPECT_FALSE(cfg.Feishu.Enabled);
  // environmentConfig assigns neither this field nor the one below, so both show the defaults of
  // Config itself.
  EXPECT_EQ(cfg.Database.Type, "");
  EXPECT_FALSE(cfg.Tandrel.Enabled);

  // The values all differ, so a variable stored in the wrong field would show up below.
  cfg = environmentConfig(Env({{"DEEPSEEK_API_KEY", "dk"},
                               {"DEEPSEEK_BASE_URL", "http://ds"},
                               {"DASHSCOPE_API_BASE_URL", "http://qw"},
                               {"OPENAI_API_BASE", "http://oa"},
                               {"DEEPSEEK_TEXT_MODEL", "m2"},
                               {"FEISHU_APP_ID", "app"},
                               {"FEISHU_DEFAULT_CHANNEL", "ch"}}));
  EXPECT_EQ(cfg.LLM.APIKeys.DeepSeek, "dk");
  EXPECT_EQ(cfg.LLM.APIKeys.DeepSeekBaseURL, "http://ds");
  EXPECT_EQ(cfg.LLM.APIKeys.DashScopeBaseURL, "http://qw");
  EXPECT_EQ(cfg.LLM.APIKeys.OpenAIBaseURL, "http://oa");
  EXPECT_EQ(cfg.LLM.Models.DeepSeekText, "m2");
  EXPECT_EQ(cfg.Feishu.AppID, "app");
  EXPECT_EQ(cfg.Feishu.DefaultChannel, "ch");
  EXPECT_FALSE(cfg.Feishu.Enabled) << "an app id alone does not switch the bot on";
}

TEST(EnvironmentConfig, FeishuEnabledReadsTheUsualTruthForms) {
  // Only the final bool is visible here, so "0" and an unrecognized text such as "yes" look alike.
  // " 1" shows that blanks are not trimmed.
  const std::pair<const char*, bool> cases[] = {{"1", true},      {"t", true},   {"TRUE", true},
                                                {"True", true},   {"0", false},  {"false", false},
                                                {"yes", false},   {" 1", false}, {"", false}};
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(environmentConfig(Env({{"FEISHU_ENABLED", text}})).Feishu.Enabled, want) << text;
  }
}

TEST(SecretKeyPolicy, WeakKeysOnlyInDemoMode) {
  // A want of nullopt means that start-up is refused. The two similar keys mark the length limit:
  // 16 bytes are accepted, 15 are not. The built-in key has 17 bytes, so it is refused for its
  // value, not its length.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> want;
  } cases[] = {
      {"strong", {{"SECRET_KEY", "k-123-0123456789"}}, "k-123-0123456789"},
      {"strong beats demo", {{"SECRET_KEY", "k-123-0123456789"}, {"OSTREL_DEMO", "1"}}, "k-123-0123456789"},
      {"15 bytes", {{"SECRET_KEY", "k-123-012345678"}}, std::nullopt},
      {"one byte", {{"SECRET_KEY", "k"}}, std::nullopt},
      {"short key in demo mode", {{"SECRET_KEY", "k"}, {"OSTREL_DEMO", "1"}}, "hollow_mint_stamp"},
      {"unset", {}, std::nullopt},
      {"built-in", {{"SECRET_KEY", "hollow_mint_stamp"}}, std::nullopt},
      {"demo word", {{"OSTREL_DEMO", "true"}}, std::nullopt},
      {"demo blanks", {{"OSTREL_DEMO", " 1 "}}, std::nullopt},
      {"demo", {{"OSTREL_DEMO", "1"}}, "hollow_mint_stamp"},
      {"demo built-in", {{"SECRET_KEY", "hollow_mint_stamp"}, {"OSTREL_DEMO", "1"}}, "hollow_mint_stamp"},
  };
  for (const auto& tc : cases) {
    // A fresh sink for each row, so the record counts below belong to that row alone.
    auto sink = std::make_shared<log::MemorySink>();
    EXPECT_EQ(applySecretKeyPolicy(Env(tc.env), log::Logger(sink)), tc.want) << tc.name;
    auto records = sink->Records();
    // The three outcomes differ in their logs: the built-in key gives one warning, a refusal gives
    // one error, and a strong key gives nothing, even with demo mode set.
    if (tc.want && *tc.want == "hollow_mint_stamp") {
      // Fatal, because the next line reads the first record.
      ASSERT_EQ(records.size(), 1u) << tc.name;
      EXPECT_EQ(records[0].level, log::Level::Warn);
    } else if (!tc.want) {
      ASSERT_EQ(records.size(), 1u) << tc.name;
      EXPECT_EQ(records[0].level, log::Level::Error);
      EXPECT_TRUE(records[0].message.starts_with("SECRET_KEY 未配置或为弱默认值")) << records[0].message;
    } else {
      EXPECT_TRUE(records.empty()) << tc.name;
    }
  }
}

class EntryConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and neighbouring tests out of each other's
    // folders.
    dir = fs::temp_directory_path() / ("ostrel-entry-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  void Yaml(const std::string& text) { std::ofstream(dir / "config.yaml") << text; }

  fs::path dir;
  // Shared with the Logger built in each test, which lets the test read the records after the
  // call.
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
};

TEST_F(EntryConfigTest, NoFileRunsOnTheEnvironment) {
  // LoadConfig receives only the folder, not the fake environment, so a variable set in the real
  // process could supply a key and change the outcome.
  if (!processEnv("SECURITY_SECRET_KEY").empty()) GTEST_SKIP() << "SECURITY_SECRET_KEY set in the environment";
  auto cfg = loadEntryConfig(dir.string(), Env({{"SECRET_KEY", "strong-key-0123456789"}}), log::Logger(sink));
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(Logged(*sink, "Failed to load config file, using defaults"));
  EXPECT_EQ(cfg->Security.SecretKey, "strong-key-0123456789");
  EXPECT_EQ(cfg->Server.Port, 18080);
  EXPECT_EQ(cfg->Database.Type, "") << "the environment configuration has no database settings";
  // The same folder without SECRET_KEY: neither the file nor the policy yields a key, so there is
  // no configuration.
  EXPECT_FALSE(loadEntryConfig(dir.string(), Env({}), log::Logger(sink)));
}

TEST_F(EntryConfigTest, FileWithoutKeyIsDisregardedWhole) {
  if (!processEnv("SECURITY_SECRET_KEY").empty()) GTEST_SKIP() << "SECURITY_SECRET_KEY set in the environment";
  // The file is readable but has no key. Its port must not survive, which is why 18080 is expected
  // below.
  Yaml("server:\n  port: 19999\n");
  auto cfg = loadEntryConfig(dir.string(), Env({{"SECRET_KEY", "strong-key-0123456789"}}), log::Logger(sink));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server.Port, 18080);
  EXPECT_EQ(cfg->Security.SecretKey, "strong-key-0123456789");
}

TEST_F(EntryConfigTest, FileWithAKeyIsUsed) {
  Yaml("server:\n  port: 19999\nsecurity:\n  secret_key: file-key-0123456789\n");
  auto cfg = loadEntryConfig(dir.string(), Env({}), log::Logger(sink));
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(Logged(*sink, "Failed to load config file, using defaults"));
  EXPECT_EQ(cfg->Server.Port, 19999);
  // The process variable may take the place of the key in the file, so only this check depends on
  // it; the port is checked either way.
  if (processEnv("SECURITY_SECRET_KEY").empty()) {
    EXPECT_EQ(cfg->Security.SecretKey, "file-key-0123456789");
  }
}

TEST_F(EntryConfigTest, FileWithAShortKeyIsDisregardedWhole) {
  if (!processEnv("SECURITY_SECRET_KEY").empty()) GTEST_SKIP() << "SECURITY_SECRET_KEY set in the environment";
  // This key has 15 bytes, one fewer than the shortest accepted one.
  Yaml("server:\n  port: 19999\nsecurity:\n  secret_key: fifteen-bytes-k\n");
  // The file is rejected in both loads; the outcome then depends only on whether the environment
  // offers a strong key.
  EXPECT_FALSE(loadEntryConfig(dir.string(), Env({}), log::Logger(sink)));
  EXPECT_TRUE(Logged(*sink, "Failed to load config file, using defaults"));
  auto cfg = loadEntryConfig(dir.string(), Env({{"SECRET_KEY", "strong-key-0123456789"}}), log::Logger(sink));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server.Port, 18080);
  EXPECT_EQ(cfg->Security.SecretKey, "strong-key-0123456789");
}

TEST(ListenPort, DefaultsTo18080) {
  config::Config cfg;
  EXPECT_EQ(listenPort(cfg), 18080);
  cfg.Server.Port = 19001;
  EXPECT_EQ(listenPort(cfg), 19001);
}

TEST(WaitForStop, ReturnsOnTheShutdownSignal) {
  graceful::Shutdown shutdown;
  // The trigger may fire before or after the wait begins, and the wait must return in either
  // order.
  std::thread trigger([&] { shutdown.Trigger(); });
  EXPECT_EQ(waitForStop(shutdown.Requested()), StopCause::kShutdownRoute);
  // The thread refers to shutdown and must finish before that object is destroyed; destroying a
  // thread that was not joined would also end the process.
  trigger.join();
  // Already raised: returns at once.
  EXPECT_EQ(waitForStop(shutdown.Requested()), StopCause::kShutdownRoute);
}

}  // namespace
}  // namespace vantri::ostrel::server
