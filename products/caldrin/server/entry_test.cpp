/*
 * Checks the signing-key policy and the two sources of configuration. Most cases feed a map in
 * place of the process environment, so they neither read nor change real variables; the last one
 * writes a real config.yaml to a temporary directory and loads it through loadEntryConfig.
 */
#include "products/caldrin/server/entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace vantri::caldrin::server {
namespace {

// The map is moved into the returned function, which therefore outlives the call. A missing name
// gives "", as processEnv does.
EnvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// The rows pin the limit of 16 from both sides and show that it counts code points after trimming.
// Fifteen Chinese characters take 45 bytes yet are weak, which a byte count would miss.
TEST(EntryTest, WeakKeys) {
  struct Case {
    std::string key;
    bool weak;
  } cases[] = {
      {"", true},
      {"hollow_mint_stamp", true},
      {"  HOLLOW_MINT_STAMP  ", true},
      {"vr_orblend_mossy_tarn", true},
      {"changeme", true},
      {"0123456789abcde", true},                    // 15 characters
      {"0123456789abcdef", false},                  // 16
      {"  0123456789abcdef  ", false},              // blanks do not count
      {"密钥密钥密钥密钥密钥密钥密钥密钥", false},  // 16 characters, more bytes
      {"密钥密钥密钥密钥密钥密钥密钥密", true},     // 15 characters
  };
  for (const auto& tc : cases) EXPECT_EQ(weakSecretKey(tc.key), tc.weak) << "[" << tc.key << "]";
}

TEST(EntryTest, RandomKeyIs64HexCharacters) {
  auto a = randomSecretKey();
  auto b = randomSecretKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 32 random bytes practically never agree, so equality would mean a constant key.
  EXPECT_NE(*a, *b);
}

TEST(EntryTest, LoadedKeyGate) {
  auto sink = std::make_shared<log::MemorySink>();
  log::Logger logger(sink);
  EXPECT_TRUE(gateLoadedSecretKey("a-strong-signing-key-of-enough-length", envOf({}), logger));
  auto refused = gateLoadedSecretKey("changeme", envOf({}), logger);
  ASSERT_FALSE(refused);
  EXPECT_NE(ErrorText(refused.error()).find("拒绝启动"), std::string::npos);
  // Demo mode needs exactly "1"; "true" does not switch it on.
  EXPECT_FALSE(gateLoadedSecretKey("changeme", envOf({{"CALDRIN_DEMO", "true"}}), logger));
  EXPECT_TRUE(gateLoadedSecretKey("changeme", envOf({{"CALDRIN_DEMO", "1"}}), logger));
}

TEST(EntryTest, EnvironmentConfiguration) {
  log::Logger logger(std::make_shared<log::MemorySink>());
  auto strong = environmentConfig(envOf({{"SECRET_KEY", "  0123456789abcdef0123  "}}), logger);
  ASSERT_TRUE(strong);
  // The stored key has lost its surrounding blanks, so the trimmed text is what signs.
  EXPECT_EQ(strong->Security.SecretKey, "0123456789abcdef0123");
  EXPECT_EQ(strong->Server.Port, 18081);
  EXPECT_EQ(environmentConfig(envOf({{"SECRET_KEY", "0123456789abcdef0123"}, {"SERVER_PORT", "18123"}}), logger)
                ->Server.Port,
            18123);
  EXPECT_EQ(strong->Security.AccessTokenExpireMinutes, 300);
  EXPECT_EQ(strong->LLM.Models.DeepSeekText, "deepseek-v4-flash");

  EXPECT_FALSE(environmentConfig(envOf({}), logger));
  EXPECT_FALSE(environmentConfig(envOf({{"SECRET_KEY", "hollow_mint_stamp"}}), logger));
  // Demo mode: a random key in place of a missing or weak one.
  auto demo = environmentConfig(envOf({{"SECRET_KEY", "hollow_mint_stamp"}, {"CALDRIN_DEMO", "1"}}), logger);
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->Security.SecretKey.size(), 64u);
  // The replacement has to pass the very test that rejected the original.
  EXPECT_FALSE(weakSecretKey(demo->Security.SecretKey));
}

TEST(EntryTest, ConfigFileKeyIsGated) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("caldrin-entry-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  log::Logger logger(std::make_shared<log::MemorySink>());
  // The stream is a temporary, so the file is flushed and closed before the next statement loads
  // it.
  auto write = [&](const std::string& key) {
    std::ofstream(dir / "config.yaml", std::ios::trunc) << "security:\n  secret_key: \"" << key << "\"\n"
                                                        << "server:\n  port: 19001\n";
  };
  write("a-strong-signing-key-of-enough-length");
  auto loaded = loadEntryConfig(dir.string(), envOf({}), logger);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(listenPort(*loaded), 19001);
  write("short-key");
  EXPECT_FALSE(loadEntryConfig(dir.string(), envOf({}), logger));
  // The same short key is accepted in demo mode, as a loaded key is kept rather than replaced.
  EXPECT_TRUE(loadEntryConfig(dir.string(), envOf({{"CALDRIN_DEMO", "1"}}), logger));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantri::caldrin::server
