/*
 * Runs real watchers over a config.yaml in a temporary directory and checks which records they
 * publish, what they log and what a new record takes from the one before; the flag parsing and the
 * carrying over of secrets are tested as plain functions. The fixture builds a start-up record
 * holding one database override, and a test then starts a watcher, subscribes a recorder, edits
 * the file and waits for the n-th record. Records arrive on the reload thread, so the recorder
 * guards them with a mutex and a condition variable. Subscribing has to come before the edit, or a
 * record could be published with nobody listening.
 */
#include "platform/config/hotreload.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "platform/config/overrides.h"
#include "platform/config/testenv.h"

namespace vantri::config {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

constexpr auto kWait = 5s;  // upper bound for a reload that must come

// Collects the records the watcher publishes.
class Recorder {
 public:
  // The returned function holds this object's address, so the recorder must outlive every call the
  // watcher can still make.
  Watcher::Subscriber Subscriber() {
    return [this](const std::shared_ptr<const Config>& c) {
      std::lock_guard lock(mu_);
      got_.push_back(c);
      cv_.notify_all();
    };
  }
  // The n-th record (from 1), waiting for it up to `wait`; null when it
  // does not come.
  std::shared_ptr<const Config> Wait(size_t n, std::chrono::milliseconds wait = kWait) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so a record that came before this call is found at
    // once, and a spurious wake-up does not end the wait.
    cv_.wait_for(lock, wait, [&] { return got_.size() >= n; });
    // n counts from 1, so Wait(1) answers got_[0]; n must not be 0, since the index would wrap
    // around.
    return got_.size() >= n ? got_[n - 1] : nullptr;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const Config>> got_;
};

bool Contains(const log::MemorySink& sink, std::string_view needle) {
  for (const auto& line : sink.Lines())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

// Waits until the sink holds a line with `needle`.
bool WaitForLog(const log::MemorySink& sink, std::string_view needle) {
  // Polls every 10 ms for up to kWait. A reload that fails calls no subscriber, so its log line is
  // the event a test can wait for.
  for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
    if (Contains(sink, needle)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class HotReloadTest : public ::testing::Test {
 protected:
  // The start-up record of the file: LoadConfig and one database override.
  std::shared_ptr<const Config> Startup(const std::string& yaml) {
    dir.Write("config.yaml", yaml);
    auto cfg = LoadConfig(dir.path());
    EXPECT_TRUE(cfg) << ErrorText(cfg ? nullptr : cfg.error());
    if (!cfg) return nullptr;
    // The override gives 12 whatever max_concurrent the file holds, so a later record with 12
    // proves that the overrides were replayed.
    std::vector<dbOverride> db = {{"MAX_CONCURRENT", "12", "integer"}};
    applyDBOverrides(*cfg, db, log::Default());
    // applyDBOverrides changes the fields but does not remember the list. Without this assignment
    // a reload would have nothing to replay.
    cfg->dbOverrides = db;
    return std::make_shared<const Config>(std::move(*cfg));
  }
  void Write(const std::string& yaml) { dir.Write("config.yaml", yaml); }
  // A started watcher over a small file with a short debounce.
  std::unique_ptr<Watcher> Started() {
    auto startup = Startup("server:\n  port: 8001\nsecurity:\n  secret_key: k\n");
    if (!startup) return nullptr;
    auto w = std::make_unique<Watcher>(startup, dir.path(), 100ms);
    auto st = w->Start();
    EXPECT_TRUE(st) << ErrorText(st ? nullptr : st.error());
    return st ? std::move(w) : nullptr;
  }

  EnvGuard env;
  TempDir dir;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  // Declared after sink because it is initialised from it; members are built in declaration order.
  log::ScopedSink scoped{sink};
  // As a fixture member it outlives the watchers that are local to a test body, whose destructors
  // stop them before this object goes away.
  Recorder rec;
};

TEST(EnvFlag, AcceptsFourWordsTrimmedInAnyCase) {
  for (const char* on : {"1", "on", "yes", "true", " TRUE ", "\tYes\n", "On"}) EXPECT_TRUE(envFlagEnabled(on)) << on;
  for (const char* off : {"", "2", "enabled", "0", "false", "y"}) EXPECT_FALSE(envFlagEnabled(off)) << off;
}

// The two functions are not opposites: an empty string and "enabled" or "disabled" answer false to
// both, so each caller falls back to its own default.
TEST(EnvFlag, DisabledOnlyByFourWordsTrimmedInAnyCase) {
  for (const char* off : {"0", "off", "no", "false", " FALSE ", "\tOff\n", "No"}) EXPECT_TRUE(envFlagDisabled(off)) << off;
  for (const char* on : {"", " ", "1", "true", "n", "disabled", "00"}) EXPECT_FALSE(envFlagDisabled(on)) << on;
}

TEST_F(HotReloadTest, OffMissingFileAndNoRecord) {
  auto startup = std::make_shared<const Config>();
  env.Unset("CONFIG_HOT_RELOAD");
  auto off = HotReloadIfEnabled(startup, dir.path(), nullptr);
  // Switched off is a success that holds a null pointer, so callers must test the result first and
  // the pointer second.
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  EXPECT_EQ(CurrentConfig(off->get(), startup), startup);

  env.Set("CONFIG_HOT_RELOAD", "yes");
  auto missing = HotReloadIfEnabled(startup, dir.path(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrorText(missing.error()), "热重载：未找到 config.yaml（" + dir.path() + "）");

  // At start a file that does not parse is an error, because there is no earlier content to fall
  // back on. The same text written under a running watcher only gives a warning, as a later test
  // shows.
  dir.Write("config.yaml", "server: [unclosed\n");
  auto broken = hotReloadWithDir(startup, dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(ErrorText(broken.error()).starts_with("热重载：读取配置文件失败: yaml")) << ErrorText(broken.error());

  // The directory still holds the broken file, so getting this message also shows that the record
  // is checked before the file is read.
  auto nil = hotReloadWithDir(nullptr, dir.path());
  ASSERT_FALSE(nil);
  EXPECT_EQ(ErrorText(nil.error()), "热重载：cfg 不能为 nil");
}

TEST_F(HotReloadTest, ReloadsChangedFileKeepingOverridesAndSecrets) {
  env.Set("CONFIG_HOT_RELOAD", " TRUE ");
  auto startup = Startup(
      "server:\n  port: 8001\nsecurity:\n  secret_key: file-signing-key-01\ndatabase:\n  password: pw1\n"
      "llm:\n  api_keys:\n    openai: sk-start\n    anthropic: an-start\n");
  ASSERT_TRUE(startup);
  log::Logger logger(sink);
  auto w = HotReloadIfEnabled(startup, dir.path(), &logger);
  ASSERT_TRUE(w) << ErrorText(w.error());
  ASSERT_NE(*w, nullptr);
  Watcher& watcher = **w;
  // The start-up record is not sent to a new subscriber, so the first one recorded is that of the
  // first reload.
  watcher.Subscribe(rec.Subscriber());
  EXPECT_EQ(watcher.Current(), startup);
  EXPECT_TRUE(Contains(*sink, "配置热重载已开启（CONFIG_HOT_RELOAD）"));

  // No signing key, an empty password, a file value under an override.
  Write("server:\n  port: 8002\ndatabase:\n  password: \"\"\nllm:\n  max_concurrent: 3\n");
  auto first = rec.Wait(1);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Server.Port, 8002);
  EXPECT_EQ(first->Security.SecretKey, "file-signing-key-01");
  EXPECT_EQ(first->Database.Password, "pw1");
  // The file says 3, but the remembered override is replayed after decoding and puts 12 back.
  EXPECT_EQ(first->LLM.MaxConcurrent, 12);
  EXPECT_EQ(first->LLM.APIKeys.OpenAI, "sk-start");
  EXPECT_EQ(first->LLM.APIKeys.Anthropic, "");  // not carried over
  EXPECT_EQ(first->dbOverrides.size(), 1u);
  // Holds without waiting because the current record is replaced before the subscribers are
  // called.
  EXPECT_EQ(watcher.Current(), first);
  EXPECT_TRUE(Contains(*sink, "配置热重载完成 server.port=8002 server.log_level=DEBUG database.type=SQLite "
                              "db_overridden_keys=1"));

  // An editor's save: a new file renamed over the old one.
  std::string tmp = dir.Write("config.yaml.tmp", "server:\n  port: 8003\nsecurity:\n  secret_key: hollow_mint_stamp\n");
  // The rename puts a different inode under the old name. A watch on the file itself would stay
  // with the old inode, while a watch on the directory sees the new one.
  std::filesystem::rename(tmp, std::filesystem::path(dir.path()) / "config.yaml");
  auto second = rec.Wait(2);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Server.Port, 8003);
  EXPECT_EQ(second->Security.SecretKey, "file-signing-key-01");
  // The override list travels from record to record, here from startup through first to second, so
  // it survives any number of reloads.
  EXPECT_EQ(second->LLM.MaxConcurrent, 12);
  EXPECT_EQ(first->Server.Port, 8002);  // published records stay as they were
  EXPECT_EQ(startup->Server.Port, 8001);
  EXPECT_FALSE(Contains(*sink, "file-signing-key-01"));
  EXPECT_FALSE(Contains(*sink, "pw1"));
}

TEST_F(HotReloadTest, BurstOfWritesGivesOneReload) {
  auto startup = Startup("server:\n  port: 8001\nsecurity:\n  secret_key: k\n");
  ASSERT_TRUE(startup);
  // One second instead of the helper's 100 ms leaves room for all three writes to fall within one
  // debounce period on a slow machine.
  Watcher w(startup, dir.path(), 1s);
  ASSERT_TRUE(w.Start());
  w.Subscribe(rec.Subscriber());
  // Three writes back to back: each notification moves the one reload on.
  for (int port : {8101, 8102, 8103}) Write("server:\n  port: " + std::to_string(port) + "\n");
  auto got = rec.Wait(1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Server.Port, 8103);
  // The next reload is that of the next write: the burst left no second one.
  Write("server:\n  port: 8104\n");
  // Had the burst caused two reloads, the second record would carry port 8103 and the check below
  // would fail.
  auto next = rec.Wait(2);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Server.Port, 8104);
}

TEST_F(HotReloadTest, BrokenFileUsesLastContentAndUndecodableKeepsRecord) {
  auto w = Started();
  ASSERT_TRUE(w);
  Watcher& watcher = *w;
  watcher.Subscribe(rec.Subscriber());

  // This good read becomes the content that the watcher falls back on in the next step.
  Write("server:\n  port: 8002\n");
  ASSERT_NE(rec.Wait(1), nullptr);

  // A syntax error still publishes a new record, built from the last content that parsed, which is
  // why Wait(2) returns and the port is again 8002.
  Write("server: [unclosed\n");
  auto again = rec.Wait(2);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Server.Port, 8002);
  EXPECT_TRUE(Contains(*sink, "WARN 配置热重载：重新读取 config.yaml 失败，按上次成功读取内容处理 error="));

  // This text is valid YAML but the port does not decode to a number, so nothing is published and
  // the current record stays the same object.
  Write("server:\n  port: not-a-number\n");
  ASSERT_TRUE(WaitForLog(*sink, "ERROR 配置热重载失败（保留旧配置） error="));
  EXPECT_EQ(watcher.Current(), again);
  EXPECT_EQ(rec.Count(), 2u);
}

TEST_F(HotReloadTest, StoppedWatcherIgnoresEditsAndCanStartAgain) {
  auto w = Started();
  ASSERT_TRUE(w);
  Watcher& watcher = *w;
  auto startup = watcher.Current();
  ASSERT_TRUE(watcher.Start());  // already started: nothing happens
  watcher.Subscribe(rec.Subscriber());
  watcher.Stop();
  EXPECT_TRUE(Contains(*sink, "配置热重载已停用"));

  Write("server:\n  port: 8002\n");
  // Waits four times the 100 ms debounce, long enough for a reload to show up if the stopped
  // watcher still followed the file.
  EXPECT_EQ(rec.Wait(1, 400ms), nullptr);
  EXPECT_EQ(watcher.Current(), startup);

  ASSERT_TRUE(watcher.Start());
  Recorder after;
  watcher.Subscribe(after.Subscriber());
  Write("server:\n  port: 8003\n");
  auto got = after.Wait(1);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Server.Port, 8003);
  // The overrides live in the record and not in the watcher's run, so stopping and starting again
  // does not lose them.
  EXPECT_EQ(got->LLM.MaxConcurrent, 12);
  EXPECT_EQ(rec.Count(), 0u);  // subscribers of the first run were dropped
}

// Every source field used here is filled, so a value copied beyond the list would show up in the
// otherwise empty target.
TEST(PreserveSensitive, CarriesOnlyTheListedValues) {
  Config prev;
  prev.Security.SecretKey = "prev-key";
  prev.Database.Password = "p";
  prev.Database.User = "u";
  prev.Database.DatabaseURL = "postgres://x";
  prev.LLM.APIKeys = {.OpenAI = "o", .Anthropic = "a", .Gemini = "g", .DeepSeek = "d", .DashScope = "s",
                      .OpenAIBaseURL = "ob", .AnthropicBaseURL = "ab", .GeminiBaseURL = "gb",
                      .DeepSeekBaseURL = "db", .DashScopeBaseURL = "sb"};
  prev.Email.Password = "mail";
  prev.Feishu.AppSecret = "fs";

  Config empty;
  // The built-in key counts as no key at all, so the previous one replaces it.
  empty.Security.SecretKey = std::string(kDefaultSecretKey);
  preserveSensitive(prev, empty);
  EXPECT_EQ(empty.Security.SecretKey, "prev-key");
  EXPECT_EQ(empty.Database.Password, "p");
  EXPECT_EQ(empty.Database.User, "u");
  EXPECT_EQ(empty.Database.DatabaseURL, "postgres://x");
  EXPECT_EQ(empty.LLM.APIKeys.OpenAI, "o");
  EXPECT_EQ(empty.LLM.APIKeys.DeepSeek, "d");
  EXPECT_EQ(empty.LLM.APIKeys.DeepSeekBaseURL, "db");
  EXPECT_EQ(empty.LLM.APIKeys.DashScope, "s");
  EXPECT_EQ(empty.LLM.APIKeys.Anthropic, "");
  EXPECT_EQ(empty.LLM.APIKeys.Gemini, "");
  // The base URL is carried over for DeepSeek but not for OpenAI, although both API keys are.
  EXPECT_EQ(empty.LLM.APIKeys.OpenAIBaseURL, "");
  EXPECT_EQ(empty.Email.Password, "");
  EXPECT_EQ(empty.Feishu.AppSecret, "");

  Config short_key;
  // A key of 15 bytes also gives way to the previous one, while the 18-byte key further down is
  // kept.
  short_key.Security.SecretKey = "fifteen-bytes-k";
  preserveSensitive(prev, short_key);
  EXPECT_EQ(short_key.Security.SecretKey, "prev-key");

  // Values that the new record brings itself win over the previous ones.
  Config set;
  set.Security.SecretKey = "new-signing-key-01";
  set.Database.Password = "new";
  preserveSensitive(prev, set);
  EXPECT_EQ(set.Security.SecretKey, "new-signing-key-01");
  EXPECT_EQ(set.Database.Password, "new");
}

}  // namespace
}  // namespace vantri::config
