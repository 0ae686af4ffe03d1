/*
 * Checks how settings stored in the database are laid over a Config that already holds file
 * values. One table drives overrideSetting directly with a key, a value and a type, while the
 * LoadFromDBTest cases write rows to a temporary SQLite database and run LoadFromDB with and
 * without a master key. The list that LoadFromDB leaves in dbOverrides is the kind that
 * applyDBOverrides replays in a later test. Expectations lean on the values from Base, so a
 * refused value shows as the old one, and on Logs, which tells which keys were reported and that
 * secrets stayed out.
 */
#include "platform/config/overrides.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/catalog.h"
#include "platform/repository/setting_repository.h"
#include "testing/testdb.h"

namespace vantri::config {
namespace {

// Pairs a logger with the in-memory sink it writes to, so that a test can read back what was
// logged. The sink has to be declared before the logger, because members are initialised in
// declaration order and the logger is built from it.
struct Logs {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::Logger logger{sink, log::Level::Debug};

  // The attribute `key` of every record with this message.
  std::vector<std::string> Keys(std::string_view message) const {
    // Keys come back in logging order with duplicates kept, so comparing the list checks order and
    // count as well as content.
    std::vector<std::string> out;
    for (const auto& r : sink->Records())
      if (r.message == message)
        for (const auto& a : r.attrs)
          if (a.key == "key") out.push_back(std::get<std::string>(a.value));
    return out;
  }
  // Searches the whole rendered line rather than the message alone, so a secret that slipped into
  // an attribute is found too.
  bool Contains(std::string_view needle) const {
    for (const auto& line : sink->Lines())
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }
};

// The starting values differ from what most cases try to set, which tells an untouched field from
// a written one: port 465 against 587, MaxConcurrent 5 against 12. Feishu.Enabled starts as true
// because its cases expect false to be written.
Config Base() {
  Config c;
  c.Security.SecretKey = "file-key";
  c.Email.SSL = false;
  c.Email.Port = 465;
  c.Feishu.Enabled = true;
  c.LLM.MaxConcurrent = 5;
  c.Security.CORSOrigins = {"http://a"};
  return c;
}

// The type matters for some keys and not for others. DATABASE_URL is taken with the type
// "whatever", but CORS_ORIGINS needs "json" and an array holding only strings: a single number in
// it keeps the entire old list. With type "boolean", "True" and "1" both turn FEISHU_ENABLED off,
// since only the exact text "true" is seen to switch a flag on.
TEST(OverrideSetting, ConvertsByKeyAndType) {
  struct Case {
    std::string key, value, typ;
    // Says whether the key is known, not whether the value was taken: MAX_CONCURRENT with "abc"
    // returns true and still leaves 5.
    bool handled;
    std::function<void(const Config&)> check;
  };
  // The two numeric keys parse differently. MAX_CONCURRENT needs type "integer" and reads a
  // leading number after blanks, so "12abc" gives 12, while a number too large to hold leaves 5.
  // EMAIL_PORT accepts 587 even as "string" but refuses blanks or trailing letters, so "587x"
  // leaves 465. A SECRET_KEY is measured after trimming: "fifteen-bytes-k" has 15 bytes and is
  // refused, and padding it to 19 with blanks does not help.
  std::vector<Case> cases = {
      {"SECRET_KEY", "db-signing-key-4567", "string", true, [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "db-signing-key-4567"); }},
      {"DATABASE_URL", "sqlite://x", "whatever", true,
       [](const Config& c) { EXPECT_EQ(c.Database.DatabaseURL, "sqlite://x"); }},
      {"EMAIL_SSL", "true", "string", true, [](const Config& c) { EXPECT_FALSE(c.Email.SSL); }},
      {"EMAIL_SSL", "true", "boolean", true, [](const Config& c) { EXPECT_TRUE(c.Email.SSL); }},
      {"FEISHU_ENABLED", "True", "boolean", true, [](const Config& c) { EXPECT_FALSE(c.Feishu.Enabled); }},
      {"FEISHU_ENABLED", "1", "boolean", true, [](const Config& c) { EXPECT_FALSE(c.Feishu.Enabled); }},
      {"MAX_CONCURRENT", "12abc", "integer", true, [](const Config& c) { EXPECT_EQ(c.LLM.MaxConcurrent, 12); }},
      {"MAX_CONCURRENT", "  -7", "integer", true, [](const Config& c) { EXPECT_EQ(c.LLM.MaxConcurrent, -7); }},
      {"MAX_CONCURRENT", "abc", "integer", true, [](const Config& c) { EXPECT_EQ(c.LLM.MaxConcurrent, 5); }},
      {"MAX_CONCURRENT", "12", "string", true, [](const Config& c) { EXPECT_EQ(c.LLM.MaxConcurrent, 5); }},
      {"MAX_CONCURRENT", "99999999999999999999", "integer", true,
       [](const Config& c) { EXPECT_EQ(c.LLM.MaxConcurrent, 5); }},
      {"EMAIL_PORT", "587", "string", true, [](const Config& c) { EXPECT_EQ(c.Email.Port, 587); }},
      {"EMAIL_PORT", "587x", "integer", true, [](const Config& c) { EXPECT_EQ(c.Email.Port, 465); }},
      {"EMAIL_PORT", " 587", "integer", true, [](const Config& c) { EXPECT_EQ(c.Email.Port, 465); }},
      {"CORS_ORIGINS", R"(["http://b","http://c"])", "json", true,
       [](const Config& c) { EXPECT_EQ(c.Security.CORSOrigins, (std::vector<std::string>{"http://b", "http://c"})); }},
      {"CORS_ORIGINS", R"(["http://b",1])", "json", true,
       [](const Config& c) { EXPECT_EQ(c.Security.CORSOrigins, std::vector<std::string>{"http://a"}); }},
      {"CORS_ORIGINS", R"({"a":"b"})", "json", true,
       [](const Config& c) { EXPECT_EQ(c.Security.CORSOrigins, std::vector<std::string>{"http://a"}); }},
      {"CORS_ORIGINS", R"(["http://b"])", "string", true,
       [](const Config& c) { EXPECT_EQ(c.Security.CORSOrigins, std::vector<std::string>{"http://a"}); }},
      {"FEISHU_DEFAULT_CHANNEL", "ops", "string", true,
       [](const Config& c) { EXPECT_EQ(c.Feishu.DefaultChannel, "ops"); }},
      // Refused: the built-in key never comes from the database.
      {"SECRET_KEY", std::string(kDefaultSecretKey), "string", true,
       [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "file-key"); }},
      {"SECRET_KEY", "fifteen-bytes-k", "string", true,
       [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "file-key"); }},
      // Blanks around a key add no strength.
      {"SECRET_KEY", std::string(16, ' '), "string", true,
       [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "file-key"); }},
      {"SECRET_KEY", " \t" + std::string(kDefaultSecretKey) + " \n", "string", true,
       [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "file-key"); }},
      {"SECRET_KEY", "  fifteen-bytes-k  ", "string", true,
       [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "file-key"); }},
      {"secret_key", "db-signing-key-4567", "string", false, [](const Config& c) { EXPECT_EQ(c.Security.SecretKey, "file-key"); }},
      {"NOT_A_KEY", "x", "string", false, [](const Config&) {}},
  };
  for (const auto& tc : cases) {
    // All cases fail on the same few lines, so the trace is what names the row at fault.
    SCOPED_TRACE(tc.key + "=" + tc.value + " (" + tc.typ + ")");
    Logs logs;
    Config c = Base();
    EXPECT_EQ(overrideSetting(c, tc.key, tc.value, tc.typ, logs.logger), tc.handled);
    tc.check(c);
    // A known key with a refused value must not be reported as unhandled; only an unknown key is,
    // and exactly once.
    EXPECT_EQ(logs.Keys("Unhandled setting key").size(), tc.handled ? 0u : 1u);
  }
}

// Gives each test a database and repository of its own, but creates the settings table only when
// Migrate is called, so that a test can also run without the table.
class LoadFromDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = testing::TempSQLite();
    // A fatal failure in SetUp makes gtest skip the test body, so no test reaches an empty tdb.
    ASSERT_TRUE(t) << ErrorText(t.error());
    tdb.emplace(std::move(*t));
    repo = repository::NewSettingRepository(tdb->db());
  }
  void Migrate() { ASSERT_TRUE(db::Migrate<model::Setting>(ctx, tdb->db())); }
  // An absent type (nullopt) is distinct from an empty one. The tests expect rows to be loaded in
  // the order they were inserted here.
  void Row(std::string key, std::string value, std::optional<std::string> typ) {
    model::Setting s;
    s.SettingKey = std::move(key);
    s.SettingValue = std::move(value);
    s.SettingType = std::move(typ);
    auto st = db::Insert(ctx, tdb->db(), s);
    ASSERT_TRUE(st) << ErrorText(st.error());
  }

  ctx::Context ctx = ctx::Background();
  std::optional<testing::TestDB> tdb;
  // Declared after tdb and therefore destroyed before it, as the repository was built on that
  // database.
  std::shared_ptr<repository::SettingRepository> repo;
  Logs logs;
};

// Either the key or the type is enough to make a setting secret, and both are compared with regard
// to case: "secret_key" and "Encrypted_String" do not count.
TEST(IsSecretSetting, ByKeyOrType) {
  for (const char* key : {"SECRET_KEY", "EMAIL_PASSWORD", "FEISHU_APP_SECRET", "DEEPSEEK_API_KEY",
                          "DASHSCOPE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GEMINI_API_KEY",
                          "DATABASE_URL"}) {
    EXPECT_TRUE(IsSecretSetting(key, "string")) << key;
    EXPECT_TRUE(IsSecretSetting(key, "")) << key;
  }
  EXPECT_TRUE(IsSecretSetting("ANY_KEY", "encrypted_string"));
  for (const char* key : {"secret_key", "EMAIL_SERVER", "FEISHU_APP_ID", "OPENAI_BASE_URL", "DB_TYPE", ""})
    EXPECT_FALSE(IsSecretSetting(key, "string")) << key;
  EXPECT_FALSE(IsSecretSetting("EMAIL_SERVER", "Encrypted_String"));
}

// Keys compares whole messages, so these two texts must match the logged ones byte for byte.
const std::string kSkipNoCipher = "跳过加密配置项（cipher 未提供，无法解密，保留 yaml/env 原值）";
const std::string kSkipUndecryptable = "跳过无法解密的加密配置项（保留 yaml/env 原值）";

// Without a master key, secret rows are skipped rather than applied as ciphertext. SECRET_KEY is
// skipped for its key although its type is "string", and EMAIL_FROM for its type although its key
// is an ordinary one.
TEST_F(LoadFromDBTest, WithoutCipherAppliesPlainRowsOnlyInOrderAndRemembersThem) {
  Migrate();
  Row("EMAIL_SERVER", "smtp.db.example", "string");
  Row("OPENAI_API_KEY", "c2OowmL4FNDqtFodak==", "encrypted_string");
  // An empty value is passed over silently: this key shows up neither among the remembered
  // overrides nor in the logged key lists below.
  Row("FEISHU_APP_ID", "", "string");
  Row("NOT_A_KEY", "v", std::nullopt);
  Row("SECRET_KEY", "db-signing-key-0123", "string");
  Row("EMAIL_SSL", "true", "string");  // unchanged, still remembered
  Row("EMAIL_FROM", "ops@db.example", "encrypted_string");

  Config cfg = Base();
  // A leftover entry shows that a load replaces the remembered list instead of adding to it.
  cfg.dbOverrides = {{"STALE", "x", "string"}};
  ASSERT_TRUE(LoadFromDB(cfg, ctx, *repo, nullptr, logs.logger));

  EXPECT_EQ(cfg.Email.Server, "smtp.db.example");
  EXPECT_EQ(cfg.Security.SecretKey, "file-key");
  EXPECT_EQ(cfg.LLM.APIKeys.OpenAI, "");
  EXPECT_EQ(cfg.Email.From, "");
  EXPECT_FALSE(cfg.Email.SSL);
  // Flattened to text so that one comparison covers key, value, type and order. NOT_A_KEY is
  // missing because unhandled keys are not remembered.
  std::vector<std::string> remembered;
  for (const auto& o : cfg.dbOverrides) remembered.push_back(o.key + "=" + o.value + ":" + o.typ);
  EXPECT_EQ(remembered,
            (std::vector<std::string>{"EMAIL_SERVER=smtp.db.example:string", "EMAIL_SSL=true:string"}));

  EXPECT_EQ(logs.Keys(kSkipNoCipher), (std::vector<std::string>{"OPENAI_API_KEY", "SECRET_KEY", "EMAIL_FROM"}));
  EXPECT_EQ(logs.Keys("Unhandled setting key"), std::vector<std::string>{"NOT_A_KEY"});
  EXPECT_EQ(logs.Keys("Overridden setting from database"), (std::vector<std::string>{"EMAIL_SERVER", "EMAIL_SSL"}));
  EXPECT_TRUE(logs.Contains("Finished loading settings from database"));
  // Values of plain settings are kept out of the log as well, hence the server name in this list.
  for (const char* secret : {"db-signing-key-0123", "smtp.db.example", "c2VjcmV0", "ops@db.example"})
    EXPECT_FALSE(logs.Contains(secret));
}

TEST_F(LoadFromDBTest, WithCipherDecryptsSecretRowsAndSkipsThoseThatDoNotDecrypt) {
  Migrate();
  const crypto::Bytes key = crypto::DeriveMasterKey("settings-key");
  const crypto::Bytes other = crypto::DeriveMasterKey("another-key");
  // Uses EXPECT because ASSERT returns without a value, which a lambda returning a string does not
  // allow.
  auto sealed = [](std::string_view plain, const crypto::Bytes& k) {
    auto out = crypto::EncryptSecret(plain, k);
    EXPECT_TRUE(out) << ErrorText(out.error());
    return out ? *out : std::string();
  };
  // Kept in a variable because the same ciphertext is stored as a row and searched for in the log
  // at the end.
  const std::string foreign = sealed("foreign-secret", other);
  Row("SECRET_KEY", sealed("db-signing-key-0123", key), "string");
  // The empty type shows that the key alone leads to decryption.
  Row("EMAIL_PASSWORD", sealed("mail-pass", key), "");
  Row("EMAIL_FROM", sealed("ops@db.example", key), "encrypted_string");  // any key of that type
  Row("DEEPSEEK_API_KEY", "sk-in-the-clear", "string");                  // stored by hand
  Row("FEISHU_APP_SECRET", foreign, "string");                           // under another key
  Row("CUSTOM_TOKEN", sealed("custom", key), "encrypted_string");        // decrypts, not a handled key
  Row("EMAIL_SERVER", "smtp.db.example", "string");

  Config cfg = Base();
  // Non-empty starting values prove that the skipped rows leave the fields alone instead of
  // clearing them.
  cfg.LLM.APIKeys.DeepSeek = "from-file";
  cfg.Feishu.AppSecret = "from-file";
  ASSERT_TRUE(LoadFromDB(cfg, ctx, *repo, &key, logs.logger));

  EXPECT_EQ(cfg.Security.SecretKey, "db-signing-key-0123");
  EXPECT_EQ(cfg.Email.Password, "mail-pass");
  EXPECT_EQ(cfg.Email.From, "ops@db.example");
  EXPECT_EQ(cfg.LLM.APIKeys.DeepSeek, "from-file");
  EXPECT_EQ(cfg.Feishu.AppSecret, "from-file");
  EXPECT_EQ(cfg.Email.Server, "smtp.db.example");
  std::vector<std::string> remembered;
  for (const auto& o : cfg.dbOverrides) remembered.push_back(o.key + "=" + o.value);
  // The decrypted values are remembered, which is why applyDBOverrides can replay them without
  // taking a key.
  EXPECT_EQ(remembered, (std::vector<std::string>{"SECRET_KEY=db-signing-key-0123", "EMAIL_PASSWORD=mail-pass",
                                                  "EMAIL_FROM=ops@db.example", "EMAIL_SERVER=smtp.db.example"}));

  EXPECT_EQ(logs.Keys(kSkipUndecryptable), (std::vector<std::string>{"DEEPSEEK_API_KEY", "FEISHU_APP_SECRET"}));
  EXPECT_TRUE(logs.Keys(kSkipNoCipher).empty());
  EXPECT_EQ(logs.Keys("Unhandled setting key"), std::vector<std::string>{"CUSTOM_TOKEN"});
  // Covers plaintexts and the foreign ciphertext. The search regards case, so "custom" does not
  // match the logged key CUSTOM_TOKEN.
  for (const std::string& secret : {std::string("db-signing-key-0123"), std::string("mail-pass"), std::string("custom"),
                                    std::string("sk-in-the-clear"), std::string("foreign-secret"), foreign})
    EXPECT_FALSE(logs.Contains(secret)) << secret;
}

// The strength check has to look at the decrypted value, since the stored text is ciphertext and
// would not equal the built-in key.
TEST_F(LoadFromDBTest, RefusesTheBuiltInSigningKeyAfterDecryption) {
  Migrate();
  const crypto::Bytes key = crypto::DeriveMasterKey("settings-key");
  auto sealed = crypto::EncryptSecret(kDefaultSecretKey, key);
  ASSERT_TRUE(sealed);
  Row("SECRET_KEY", *sealed, "encrypted_string");
  Config cfg = Base();
  ASSERT_TRUE(LoadFromDB(cfg, ctx, *repo, &key, logs.logger));
  EXPECT_EQ(cfg.Security.SecretKey, "file-key");
  // A refused key is not remembered, unlike the EMAIL_SSL row above, whose value changed nothing
  // but was kept.
  EXPECT_TRUE(cfg.dbOverrides.empty());
  EXPECT_EQ(logs.Keys("Refused weak SECRET_KEY from database"), std::vector<std::string>{"SECRET_KEY"});
  EXPECT_FALSE(logs.Contains(std::string(kDefaultSecretKey)));
}

// Migrate is left out on purpose, so the query fails. The old overrides are dropped even then, and
// the returned error keeps its cause reachable through Unwrap.
TEST_F(LoadFromDBTest, MissingTableFailsAndForgetsOverrides) {
  Config cfg = Base();
  cfg.dbOverrides = {{"EMAIL_SERVER", "x", "string"}};
  auto st = LoadFromDB(cfg, ctx, *repo, nullptr, logs.logger);
  ASSERT_FALSE(st);
  EXPECT_TRUE(ErrorText(st.error()).starts_with("failed to load settings from database: ")) << ErrorText(st.error());
  EXPECT_TRUE(st.error()->Unwrap());
  EXPECT_TRUE(cfg.dbOverrides.empty());
  EXPECT_TRUE(logs.Contains("ERROR Failed to load settings from database error="));
}

// A later entry for the same key wins, 9 over 8, and the unknown key between them is logged
// without stopping the replay.
TEST(ApplyDBOverrides, ReplaysInOrderAndLogsUnknownKeys) {
  Logs logs;
  Config c = Base();
  applyDBOverrides(c,
                   {{"MAX_CONCURRENT", "8", "integer"}, {"GONE_KEY", "x", "string"}, {"MAX_CONCURRENT", "9", "integer"}},
                   logs.logger);
  EXPECT_EQ(c.LLM.MaxConcurrent, 9);
  EXPECT_EQ(logs.Keys("热重载重放 DB 设置：未知键"), std::vector<std::string>{"GONE_KEY"});
}

// Two outcomes are kept apart: a config gives a result holding false, a null pointer gives an
// error. The first assertion tests that there is a result, the next one its value.
TEST(EnsureTandrelClientKey, ChangesNothing) {
  Config c;
  auto changed = EnsureTandrelClientKey(&c, "config.yaml");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  auto none = EnsureTandrelClientKey(nullptr, "config.yaml");
  ASSERT_FALSE(none);
  EXPECT_EQ(ErrorText(none.error()), "config is nil");
}

}  // namespace
}  // namespace vantri::config
