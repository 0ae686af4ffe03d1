/*
 * Checks how defaults, file and environment combine into a Config, by loading real YAML text from
 * a temporary directory under a controlled environment. Most tests are tables of cases run through
 * LoadFresh, with WithKey adding a signing key because a load that ends with the built-in one is
 * refused. Tests that need a prepared directory, a log sink or a bare Reader set these up
 * themselves. The remaining tests cover the database URL, the prompt templates and the small
 * parsing helpers.
 */
#include "platform/config/config.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/config/reader.h"
#include "platform/config/testenv.h"
#include "platform/log/log.h"

namespace vantri::config {
namespace {

using testing::EnvGuard;
using testing::TempDir;

using Vars = std::map<std::string, std::string>;

// Loads config.yaml (none when null) from a fresh directory with the given
// variables set and every other configuration variable unset.
Result<Config> LoadFresh(const char* yaml, const Vars& vars) {
  // The directory and the guard live until the return, so LoadConfig runs with both in place. The
  // result is a value of its own and outlives them.
  TempDir dir;
  EnvGuard env;
  // A null yaml writes no file, which is a different case from an empty one.
  if (yaml) dir.Write("config.yaml", yaml);
  for (const auto& [k, v] : vars) env.Set(k, v);
  return LoadConfig(dir.path());
}

// The variables plus a signing key of the test's own.
Vars WithKey(Vars vars) {
  // emplace keeps an entry that is already there, so a case may bring its own key. At 11 bytes
  // this one is shorter than kMinSecretKeyBytes and still loads, since LoadConfig refuses just the
  // built-in key.
  vars.emplace("SECURITY_SECRET_KEY", "test-secret");
  return vars;
}

// Uses EXPECT because the ASSERT macros need a function returning void. After a failed load the
// caller gets an empty Config, so its checks fail instead of reading a missing value.
Config MustLoad(const char* yaml, const Vars& vars = {}) {
  auto cfg = LoadFresh(yaml, WithKey(vars));
  EXPECT_TRUE(cfg.has_value()) << ErrorText(cfg ? nullptr : cfg.error());
  return cfg.value_or(Config{});
}

TEST(Config, DefaultsWithoutFile) {
  Config c = MustLoad(nullptr);
  // Zero comes from the member initialiser: server.port has no registered default, as
  // SetDefaultsServesAReloadReader confirms.
  EXPECT_EQ(c.Server.Port, 0);
  EXPECT_EQ(c.Server.LogLevel, "DEBUG");
  EXPECT_EQ(c.Server.BaseURL, "http://localhost:8000");
  EXPECT_EQ(c.Security.Algorithm, "HS256");
  EXPECT_EQ(c.Security.AccessTokenExpireMinutes, 300);
  EXPECT_TRUE(c.Security.CORSOrigins.empty());
  EXPECT_TRUE(c.Security.UsernameFallback);
  EXPECT_EQ(c.Database.Type, "SQLite");
  EXPECT_EQ(c.Database.Port, 5432);
  EXPECT_EQ(c.Database.Password, "qamberly");
  EXPECT_EQ(c.VectorStore.MilvusURI, "localhost:19530");
  EXPECT_EQ(c.LLM.APIKeys.OpenAI, "");
  EXPECT_TRUE(c.LLM.APIKeys.DashScopeBaseURL.starts_with("https://"));
  EXPECT_TRUE(c.LLM.APIKeys.DashScopeBaseURL.ends_with("/compatible-mode/v1"));
  for (const auto* url : {&c.LLM.APIKeys.OpenAIBaseURL, &c.LLM.APIKeys.AnthropicBaseURL,
                          &c.LLM.APIKeys.GeminiBaseURL, &c.LLM.APIKeys.DeepSeekBaseURL}) {
    EXPECT_TRUE(url->starts_with("https://") && url->ends_with("/v1")) << *url;
  }
  EXPECT_EQ(c.LLM.Models.Clarification, "gemini");
  EXPECT_DOUBLE_EQ(c.LLM.Temperatures.Analysis, 0.7);
  EXPECT_DOUBLE_EQ(c.LLM.Temperatures.Text2SQL, 0);
  ASSERT_EQ(c.LLM.Providers.size(), 1u);
  // The extra parentheses keep the preprocessor from splitting the braced record at its commas.
  EXPECT_EQ(c.LLM.Providers[0], (LLMProviderDetail{"deepseek", 1, 0.001, 0.8}));
  EXPECT_TRUE(c.LLM.RateLimit.Enabled);
  EXPECT_FALSE(c.LLM.Budget.Enabled);
  EXPECT_EQ(c.App.Version, "2.6");
  EXPECT_DOUBLE_EQ(c.App.IntentRecognitionConfidenceThreshold, 0.7);
  // The count with the first and last entry catches an added, dropped or moved end without
  // repeating the whole list.
  EXPECT_EQ(c.App.SupportedDatabaseTypes.size(), 14u);
  EXPECT_EQ(c.App.SupportedDatabaseTypes.front(), "POSTGRESQL");
  EXPECT_EQ(c.App.SupportedDatabaseTypes.back(), "TIDB");
  EXPECT_EQ(c.Email.Port, 465);
  EXPECT_TRUE(c.Email.SSL);
  EXPECT_FALSE(c.Email.Enabled);
  // Compared with DefaultPrompts rather than a copy of the text, so a reworded prompt does not
  // break this test.
  EXPECT_EQ(c.Prompts.Text2SQL, DefaultPrompts().Text2SQL);
  EXPECT_EQ(c.Brennic.Graph.URI, "bolt://localhost:7687");
  EXPECT_EQ(c.Caldrin.OAG.MaxPropsPerObject, 8);
  EXPECT_TRUE(c.Caldrin.ActionValidatorLenient);
  EXPECT_EQ(c.Dorvane.BaseURL, "http://localhost:18082");
  EXPECT_EQ(c.BrennicAPI.BaseURL, "http://localhost:18083");
  EXPECT_EQ(c.Ostrel.BaseURL, "http://localhost:18080");
  EXPECT_EQ(c.Ostrel.TimeoutMS, 0);
  EXPECT_TRUE(c.Feishu.Domain.starts_with("https://"));
  EXPECT_EQ(c.Feishu.AllowFrom, "*");
  EXPECT_TRUE(c.Tandrel.HubURL.starts_with("wss://") && c.Tandrel.HubURL.ends_with("/action/ws"));
  EXPECT_EQ(c.Tandrel.ReconnectSec, 1200);
  EXPECT_TRUE(c.dbOverrides.empty());
}

// The variable derived from the key is SECURITY_SECRET_KEY; a plain SECRET_KEY has no effect, so
// the first case still ends with the built-in key and is refused. An empty key in the file
// replaces the default and loads, while an empty variable leaves the file's key in force.
TEST(Config, BuiltInKeyRefused) {
  struct Case {
    const char* yaml;
    Vars vars;
    std::optional<std::string> key;  // none: refused
  } cases[] = {
      {nullptr, {{"SECRET_KEY", "a-strong-key"}}, std::nullopt},
      {"security:\n  secret_key: hollow_mint_stamp\n", {}, std::nullopt},
      {"security:\n  secret_key: \"\"\n", {}, ""},
      {nullptr, {{"SECURITY_SECRET_KEY", "from-env"}}, "from-env"},
      {"security:\n  secret_key: from-file\n", {}, "from-file"},
      {"security:\n  secret_key: from-file\n", {{"SECURITY_SECRET_KEY", ""}}, "from-file"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.yaml, c.vars);
    if (c.key) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error()->Error();
      // An empty expected key still means a successful load; only nullopt stands for a refusal.
      EXPECT_EQ(cfg->Security.SecretKey, *c.key);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error()->Error(), "CRITICAL ERROR: SECRET_KEY is set to the default weak value");
    }
  }
}

// A file refused for its key is named in the one warning, with the reason
// and that its port does not apply; without a file the warning has neither.
TEST(Config, WarningOfAFileNotUsed) {
  for (const bool with_file : {true, false}) {
    TempDir dir;
    EnvGuard env;
    // The file gives a port but no signing key, so the load is refused in both rounds for the same
    // reason, and the rounds differ just in whether a file exists.
    if (with_file) dir.Write("config.yaml", "server:\n  port: 18090\n");
    auto cfg = LoadConfig(dir.path());
    ASSERT_FALSE(cfg.has_value());
    auto sink = std::make_shared<log::MemorySink>();
    // Installed after LoadConfig, so the single record expected below can come only from
    // WarnConfigNotLoaded.
    log::ScopedSink scoped(sink);
    WarnConfigNotLoaded(log::Logger(), dir.path(), cfg.error());
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].message, "Failed to load config file, using defaults");
    const std::string line = log::FormatRecord(records[0]);
    EXPECT_NE(line.find("SECRET_KEY is set to the default weak value"), std::string::npos) << line;
    // Comparing with with_file checks presence in one round and absence in the other.
    EXPECT_EQ(line.find(dir.path() + "/config.yaml") != std::string::npos, with_file) << line;
    EXPECT_EQ(line.find("server.port among them") != std::string::npos, with_file) << line;
  }
}

// In the first case the file names neither key and there is no default, so both variables are
// ignored: the port stays 0 and the API key empty. Once the second file names them, the same
// variables win with 9000 and "sk". An empty SERVER_PORT leaves the file's 18080 alone.
TEST(Config, OverrideOnlyForKnownKeys) {
  struct Case {
    const char* yaml;
    Vars vars;
    std::int64_t server_port;
    std::string api_key;
  } cases[] = {
      {"app:\n  version: '1'\n", {{"SERVER_PORT", "9000"}, {"LLM_API_KEYS_OPENAI", "sk"}}, 0, ""},
      {"server:\n  port: 18080\nllm:\n  api_keys:\n    openai: file-key\n",
       {{"SERVER_PORT", "9000"}, {"LLM_API_KEYS_OPENAI", "sk"}}, 9000, "sk"},
      {"server:\n  port: 18080\n", {{"SERVER_PORT", ""}}, 18080, ""},
      // Keys of the file are matched without regard to case.
      {"Server:\n  PORT: 18080\n", {{"SERVER_PORT", "9001"}}, 9001, ""},
      {"SERVER:\n  Port: 18080\n", {}, 18080, ""},
      // A key named with a null value is known; its value is absent.
      {"server:\n  port:\n", {{"SERVER_PORT", "9002"}}, 9002, ""},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.yaml, WithKey(c.vars));
    ASSERT_TRUE(cfg.has_value()) << cfg.error()->Error();
    EXPECT_EQ(cfg->Server.Port, c.server_port) << c.yaml;
    EXPECT_EQ(cfg->LLM.APIKeys.OpenAI, c.api_key) << c.yaml;
  }
}

// The first four cases give the list as one variable. A JSON array of texts is taken item by item;
// other text is split at commas with nothing trimmed or dropped, so the blank before the second
// address stays and "a,,b," gives four items. "[1,2]" is valid JSON but holds numbers, so it is
// split as well. In the last case "z" replaces both entries of the file instead of joining them.
TEST(Config, ListConversions) {
  struct Case {
    const char* yaml;
    const char* env;  // SECURITY_CORS_ORIGINS, null for none
    std::vector<std::string> want;
  } cases[] = {
      {nullptr, R"(["http://a.example","http://b.example"])", {"http://a.example", "http://b.example"}},
      {nullptr, "http://a.example, http://b.example", {"http://a.example", " http://b.example"}},
      {nullptr, "a,,b,", {"a", "", "b", ""}},
      {nullptr, "[1,2]", {"[1", "2]"}},
      {"security:\n  cors_origins: [x, y]\n", nullptr, {"x", "y"}},
      {"security:\n  cors_origins: '[\"x\"]'\n", nullptr, {"x"}},
      {"security:\n  cors_origins: \"\"\n", nullptr, {""}},
      {"security:\n  cors_origins: [x, y]\n", "z", {"z"}},
  };
  for (const auto& c : cases) {
    // A null env must mean an unset variable, because an empty one is a case of its own.
    auto cfg = LoadFresh(c.yaml, WithKey(c.env ? Vars{{"SECURITY_CORS_ORIGINS", c.env}} : Vars{}));
    ASSERT_TRUE(cfg.has_value()) << cfg.error()->Error();
    EXPECT_EQ(cfg->Security.CORSOrigins, c.want) << (c.env ? c.env : c.yaml);
  }
}

// Gives fields values of another kind than their own: a number for a text, and texts for an
// integer, a truth value and a decimal. Provider members match in any case ("WEIGHT"), while map
// keys keep theirs ("Sales"). The unknown section must not make the load fail.
TEST(Config, ValueConversions) {
  // The raw text is YAML, so its indentation is part of the input and must survive reformatting.
  Config c = MustLoad(R"(
app:
  version: 3
  debug_level: "7"
  login_debug: "True"
  intent_recognition_confidence_threshold: "0.25"
caldrin:
  oag:
    data_source_map: {Sales: dw_sales, hr: 42}
llm:
  providers:
    - {Name: openai, WEIGHT: 3, cost: "0.5", quality: 1}
    - name: deepseek
unknown_section:
  whatever: [1, 2]
)",
                      {{"LLM_MAX_TOKENS", "+4000"}, {"LLM_TEMPERATURES_GEMINI", "0.5"}});
  EXPECT_EQ(c.App.Version, "3");
  EXPECT_EQ(c.App.DebugLevel, 7);
  EXPECT_TRUE(c.App.LoginDebug);
  EXPECT_DOUBLE_EQ(c.App.IntentRecognitionConfidenceThreshold, 0.25);
  EXPECT_EQ(c.Caldrin.OAG.DataSourceMap, (std::map<std::string, std::string>{{"Sales", "dw_sales"}, {"hr", "42"}}));
  ASSERT_EQ(c.LLM.Providers.size(), 2u);
  // The weight is a number and the cost a text in the file, so both decoding paths meet in one
  // record.
  EXPECT_EQ(c.LLM.Providers[0], (LLMProviderDetail{"openai", 3, 0.5, 1}));
  // Members left out are zero, although the built-in record of the same name has weight 1.
  EXPECT_EQ(c.LLM.Providers[1], (LLMProviderDetail{"deepseek", 0, 0, 0}));
  // The leading plus of the variable is accepted for integers.
  EXPECT_EQ(c.LLM.MaxTokens, 4000);
  EXPECT_DOUBLE_EQ(c.LLM.Temperatures.Gemini, 0.5);

  // Lists of records and maps can reach a field from the environment as JSON text. No file is
  // needed here because these keys have defaults.
  Config from_env = MustLoad(nullptr, {{"LLM_PROVIDERS", R"([{"name":"gemini","weight":2,"cost":0.01,"quality":0.9}])"},
                                       {"CALDRIN_OAG_COLUMN_MAP", R"({"a":"b"})"},
                                       {"APP_DATA_SOURCE_ACTIVE_LIST", "s1,s2"}});
  ASSERT_EQ(from_env.LLM.Providers.size(), 1u);
  EXPECT_EQ(from_env.LLM.Providers[0], (LLMProviderDetail{"gemini", 2, 0.01, 0.9}));
  EXPECT_EQ(from_env.Caldrin.OAG.ColumnMap, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(from_env.App.DataSourceActiveList, (std::vector<std::string>{"s1", "s2"}));
}

// Covers the refusals of the different conversions. "yes" is no truth text, either from the file
// or from a variable. FEISHU_ENABLED fails the load because its key has a default and is therefore
// decoded, whereas EMAIL_ENABLED=yes is ignored in EmailFallbacksAndAutoEnable. The providers fail
// once as text that is no JSON and once for an item that is no record, and "a=b" fails because a
// map given as text must be a JSON object.
TEST(Config, UnconvertibleValues) {
  struct Case {
    const char* yaml;
    Vars vars;
  } cases[] = {
      {nullptr, {{"FEISHU_ENABLED", "yes"}}},
      {"server:\n  port: abc\n", {}},
      {"server:\n  port: 1.5x\n", {}},
      {"security:\n  username_fallback: yes\n", {}},
      {"security:\n  cors_origins: {a: b}\n", {}},
      {"server:\n  host: [a, b]\n", {}},
      {"llm:\n  providers: not-json\n", {}},
      {"llm:\n  providers: [plain]\n", {}},
      {nullptr, {{"LLM_MAX_TOKENS", "12x"}}},
      {nullptr, {{"LLM_TEMPERATURES_OPENAI", "warm"}}},
      {nullptr, {{"CALDRIN_OAG_COLUMN_MAP", "a=b"}}},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.yaml, WithKey(c.vars));
    // Reading the first variable is valid because every case without yaml has one.
    ASSERT_FALSE(cfg.has_value()) << (c.yaml ? c.yaml : c.vars.begin()->first);
    EXPECT_TRUE(cfg.error()->Error().starts_with("failed to unmarshal config: ")) << cfg.error()->Error();
  }
}

// A secret entered under the wrong key must not leak through the error, yet the message still has
// to name the key so that the entry can be found.
TEST(Config, NoValueInConversionErrors) {
  auto cfg = LoadFresh("database:\n  port: s3cr3t-value\n", WithKey({}));
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error()->Error().find("s3cr3t-value"), std::string::npos) << cfg.error()->Error();
  EXPECT_NE(cfg.error()->Error().find("database.port"), std::string::npos) << cfg.error()->Error();
}

// Sets up the directory by hand because LoadFresh can write a file but not put a directory in its
// place. That case matters: something exists at the path, so the error must not pass as the
// tolerated missing file. The list "- a, - b" is well-formed YAML but no map of sections.
TEST(Config, FileReadErrors) {
  struct Case {
    const char* yaml;  // null: config.yaml is a directory
  } cases[] = {{"server: [unclosed\n"}, {"- a\n- b\n"}, {"a: b: c\n"}, {nullptr}};
  for (const auto& c : cases) {
    TempDir dir;
    EnvGuard env;
    // Rules out the built-in key as a second reason for the failure.
    env.Set("SECURITY_SECRET_KEY", "k");
    if (c.yaml)
      dir.Write("config.yaml", c.yaml);
    else
      std::filesystem::create_directory(std::filesystem::path(dir.path()) / "config.yaml");
    auto cfg = LoadConfig(dir.path());
    ASSERT_FALSE(cfg.has_value()) << (c.yaml ? c.yaml : "directory");
    EXPECT_TRUE(cfg.error()->Error().starts_with("failed to read config file: ")) << cfg.error()->Error();
    // The cause must stay attached behind the added prefix, so callers can test for it.
    EXPECT_NE(cfg.error()->Unwrap(), nullptr);
  }
}

// Full credentials switch e-mail on only when nobody has decided otherwise. "enabled: false" in
// the file holds it off, as does a non-empty EMAIL_ENABLED.
TEST(Config, EmailFallbacksAndAutoEnable) {
  const char* creds = "email:\n  server: smtp.example\n  username: u\n  password: p\n";
  const char* creds_disabled = "email:\n  server: smtp.example\n  username: u\n  password: p\n  enabled: false\n";
  // Lacks the password. Adding EMAIL_PASSWORD completes the credentials, which works only if the
  // variable reaches the record before AutoEnable looks at it.
  const char* partial = "email:\n  server: smtp.example\n  username: u\n";
  struct Case {
    const char* yaml;
    Vars vars;
    bool enabled;
  } cases[] = {
      {creds, {}, true},
      {creds_disabled, {}, false},
      {creds, {{"EMAIL_ENABLED", "0"}}, false},
      {creds, {{"EMAIL_ENABLED", "nope"}}, false},  // unparsable but non-empty: no automatic enabling
      {partial, {}, false},
      {partial, {{"EMAIL_PASSWORD", "p"}}, true},
      {nullptr, {{"EMAIL_ENABLED", "yes"}}, false},  // no default, not in the file: ignored
      {nullptr, {{"EMAIL_ENABLED", "true"}}, true},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFresh(c.yaml, WithKey(c.vars));
    ASSERT_TRUE(cfg.has_value()) << cfg.error()->Error();
    EXPECT_EQ(cfg->Email.Enabled, c.enabled) << (c.yaml ? c.yaml : "") << " vars " << c.vars.size();
  }

  // The port has a default of 465, so 2525 must arrive as an override during decoding; the
  // fallback fills in a zero port only. EMAIL_SSL=false likewise has to beat a default of true.
  Config c = MustLoad(nullptr, {{"EMAIL_PORT", "2525"}, {"EMAIL_SERVER", "mx"}, {"EMAIL_FROM_NAME", "Ops"},
                                {"EMAIL_SSL", "false"}, {"EMAIL_STARTTLS", "T"}});
  EXPECT_EQ(c.Email.Port, 2525);
  EXPECT_EQ(c.Email.Server, "mx");
  EXPECT_EQ(c.Email.FromName, "Ops");
  EXPECT_FALSE(c.Email.SSL);
  EXPECT_TRUE(c.Email.StartTLS);
}

TEST(Config, ServiceAndFeishuFallbacks) {
  // Naming service_token in the file opens the key to its variable, so "bt" wins over "from-file".
  // The fallback alone would keep the file's value, as it fills empty fields only.
  Config c = MustLoad("dorvane:\n  base_url: \"\"\nbrennic_api:\n  service_token: from-file\n",
                      {{"OAG_SERVICE_TOKEN", "oag"},
                       {"DORVANE_BASE_URL", "http://dorvane:1"},
                       {"DORVANE_SERVICE_TOKEN", "dt"},
                       {"BRENNIC_API_BASE_URL", "http://brennic:2"},
                       {"BRENNIC_API_SERVICE_TOKEN", "bt"},
                       {"OSTREL_API_SERVICE_TOKEN", "ot"},
                       {"FEISHU_APP_ID", "cli_1"},
                       {"FEISHU_APP_SECRET", "sec"},
                       {"FEISHU_ALLOW_FROM", "ou_1"}});
  EXPECT_EQ(c.Caldrin.OAG.ServiceToken, "oag");
  EXPECT_EQ(c.Dorvane.BaseURL, "http://dorvane:1");
  EXPECT_EQ(c.Dorvane.ServiceToken, "dt");
  // These variables are also the override variables of keys with a default
  // or named in the file, so they apply during decoding.
  EXPECT_EQ(c.BrennicAPI.BaseURL, "http://brennic:2");
  EXPECT_EQ(c.BrennicAPI.ServiceToken, "bt");
  EXPECT_EQ(c.Ostrel.ServiceToken, "ot");
  EXPECT_EQ(c.Feishu.AppID, "cli_1");
  EXPECT_EQ(c.Feishu.AllowFrom, "ou_1");
  // Nothing sets this directly: the ID and the secret from the environment are enough for
  // AutoEnable.
  EXPECT_TRUE(c.Feishu.Enabled);

  // The first two cases have both credentials and an explicit no, one from the environment and one
  // from the file. The third lacks the secret. The last has both in the file and no decision, so
  // it is switched on.
  struct Case {
    const char* yaml;
    Vars vars;
    bool enabled;
  } cases[] = {
      {nullptr, {{"FEISHU_APP_ID", "a"}, {"FEISHU_APP_SECRET", "s"}, {"FEISHU_ENABLED", "False"}}, false},
      {"feishu:\n  enabled: false\n", {{"FEISHU_APP_ID", "a"}, {"FEISHU_APP_SECRET", "s"}}, false},
      {"feishu:\n  app_id: a\n", {}, false},
      {"feishu:\n  app_id: a\n  app_secret: s\n", {}, true},
  };
  for (const auto& k : cases) {
    auto cfg = LoadFresh(k.yaml, WithKey(k.vars));
    ASSERT_TRUE(cfg.has_value()) << cfg.error()->Error();
    EXPECT_EQ(cfg->Feishu.Enabled, k.enabled) << (k.yaml ? k.yaml : "env");
  }
}

TEST(Config, SetDefaultsServesAReloadReader) {
  // The same defaults reach a reader built elsewhere (the hot reload).
  TempDir dir;
  // Built without LoadConfig, and its directory stays empty: the settings come in through
  // ReadText.
  Reader r(dir.path());
  setDefaults(r);
  EXPECT_TRUE(r.HasDefault("security.secret_key"));
  EXPECT_TRUE(r.HasDefault("llm.rate_limit.tokens_per_minute"));
  // Keys without a default must report so, because a registered one would open them to environment
  // overrides even when the file does not name them.
  EXPECT_FALSE(r.HasDefault("server.port"));
  EXPECT_FALSE(r.HasDefault("llm.api_keys.openai"));
  ASSERT_TRUE(r.ReadText("server:\n  port: 1\n"));
  auto cfg = Decode(r);
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->Server.Port, 1);
  // Decoding alone neither refuses the built-in key nor applies fallbacks.
  EXPECT_EQ(cfg->Security.SecretKey, kDefaultSecretKey);
}

// Arguments follow the order type, host, port, user, password, database name, URL, so a case can
// stop after the last one it needs.
DatabaseConfig Db(std::string type, std::string host = "", std::int64_t port = 0, std::string user = "",
                  std::string password = "", std::string dbname = "", std::string url = "") {
  DatabaseConfig db;
  db.Type = std::move(type);
  db.Host = std::move(host);
  db.Port = port;
  db.User = std::move(user);
  db.Password = std::move(password);
  db.DBName = std::move(dbname);
  db.DatabaseURL = std::move(url);
  return db;
}

// Checks both the returned URL and its log record. The type matches in any case, but "postgres"
// and "mysql" give the empty text, which is still logged as an empty URL. The slash in "12/34"
// makes masking fail: the URL is returned as built and the log gets an error record without it.
TEST(Config, GetDatabaseURL) {
  struct Case {
    DatabaseConfig db;
    std::string want;
    std::optional<std::string> logged;  // url attribute; none: error record
  } cases[] = {
      {Db("PostgreSQL", "db", 5433, "app", "pw", "main"), "postgresql://app:pw@db:5433/main?sslmode=disable",
       "postgresql://app:***@db:5433/main?sslmode=disable"},
      {Db("SQLite"), "./quendel_dev.db", "./quendel_dev.db"},
      {Db("sqlite", "", 0, "", "x"), "./quendel_dev.db", "./quendel_dev.db"},
      {Db("postgres"), "", ""},
      {Db("mysql"), "", ""},
      {Db("postgresql", "h", 1, "u", "12/34", "d"), "postgresql://u:12/34@h:1/d?sslmode=disable", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<log::MemorySink>();
    // A new sink per case, so the count of one below covers a single call.
    log::ScopedSink scoped(sink);
    EXPECT_EQ(c.db.GetDatabaseURL(), c.want);
    auto records = sink->Records();
    ASSERT_EQ(records.size(), 1u) << c.want;
    if (c.logged) {
      EXPECT_EQ(records[0].level, log::Level::Info);
      EXPECT_EQ(records[0].message, "Final DATABASE_URL configured");
      ASSERT_EQ(records[0].attrs.size(), 1u);
      EXPECT_EQ(records[0].attrs[0].key, "url");
      EXPECT_EQ(std::get<std::string>(records[0].attrs[0].value), *c.logged);
    } else {
      EXPECT_EQ(records[0].level, log::Level::Error);
      EXPECT_EQ(records[0].message, "Failed to parse database URL for logging");
      EXPECT_TRUE(records[0].attrs.empty());
    }
    // SQLite is left out because its URL carries no password, and the one-letter password of that
    // case could match a log line by chance.
    if (!c.db.Password.empty() && c.db.Type != "sqlite") {
      for (const auto& line : sink->Lines()) EXPECT_EQ(line.find(c.db.Password), std::string::npos) << line;
    }
  }

  auto sink = std::make_shared<log::MemorySink>();
  log::ScopedSink scoped(sink);
  // An explicit URL is returned unchanged even though the type is PostgreSQL. It also skips
  // logging, so no record may appear.
  DatabaseConfig set = Db("postgresql", "", 0, "", "pw", "", "postgresql://x:pw@h/d");
  EXPECT_EQ(set.GetDatabaseURL(), "postgresql://x:pw@h/d");
  EXPECT_TRUE(sink->Records().empty());
}

// Comparing whole sets catches a placeholder that is missing as well as one that is new or
// misspelt. The must_hold texts are fragments a rewording has to keep, such as the tags around an
// answer and the column names of the examples.
TEST(Prompts, PlaceholdersAndRules) {
  const auto& p = DefaultPrompts();
  struct Case {
    const std::string* text;
    std::set<std::string> placeholders;
    std::vector<std::string> must_hold;
  } cases[] = {
      {&p.KnowledgeQA,
       {"conversation_history", "query_text", "schema_str", "company_knowledge_str"},
       {"<conversation_history>", "</conversation_history>"}},
      {&p.Fallback, {"conversation_history", "query_text", "fail_info"}, {"<conversation_history>"}},
      {&p.Clarification, {"project_info", "conversation_history", "last_user_message", "rag_context"}, {}},
      {&p.ClarificationSimple, {"conversation_history", "last_user_message"}, {}},
      {&p.Text2SQL,
       {"sql_dialect", "project_info", "table_schema", "company_knowledge", "similar_examples", "time_range",
        "filters", "metrics", "dimensions", "fail_info", "conversation_history", "user_question"},
       {"<FAIL_INFO>\n{fail_info}\n</FAIL_INFO>", "LIMIT 3000", "GROUP BY", "<SQL>", "</SQL>", "EXTRACT", "TO_CHAR",
        "strftime", "sales_data_warehouse", "orders.customer_id", "employees.employee_id", "employees.store_id",
        "stores.store_id"}},
      {&p.Suggestion,
       {"fail_info", "conversation_history", "user_question", "table_schema", "company_knowledge"},
       {"THOUGHT:", "<SUGGESTION>", "</SUGGESTION>"}},
  };
  // Captures what stands between two braces with no brace inside, so "{fail_info}" gives
  // "fail_info". Literal braces in a prompt, such as a JSON example, would count as a placeholder
  // and fail the comparison.
  std::regex brace(R"(\{([^{}]*)\})");
  for (const auto& c : cases) {
    std::set<std::string> found;
    for (std::sregex_iterator it(c.text->begin(), c.text->end(), brace), end; it != end; ++it)
      found.insert((*it)[1].str());
    // The first 60 characters only serve to tell which prompt failed.
    EXPECT_EQ(found, c.placeholders) << c.text->substr(0, 60);
    for (const auto& s : c.must_hold) EXPECT_NE(c.text->find(s), std::string::npos) << s;
  }
  EXPECT_TRUE(p.Text2SQL.ends_with("<SQL>\n</SQL>"));
  // Thirteen numbered rules.
  EXPECT_NE(p.Text2SQL.find("\n13. "), std::string::npos);
  EXPECT_EQ(p.Text2SQL.find("\n14. "), std::string::npos);
}

TEST(Config, ProviderJsonAndTruthTexts) {
  // Compared as written text, so the order of the members and the form of the numbers count too.
  EXPECT_EQ(json::Write(ToJson(LLMProviderDetail{"deepseek", 1, 0.001, 0.8})),
            R"({"name":"deepseek","weight":1,"cost":0.001,"quality":0.8})");
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseTruth(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseTruth(f), false) << f;
  // Near misses: no trimming, no case folding and no other words. The text "2" is refused although
  // the JSON number 2 decodes to true.
  for (const char* n : {"", "yes", "tRUE", "on", " true", "2"}) EXPECT_EQ(ParseTruth(n), std::nullopt) << n;
}

// Tries both ends of the range, 1 and 65535, and their neighbours 0 and 65536. Blanks, trailing
// letters and hexadecimal are refused too. The fixed port 18081 appears in none of the texts, so
// the result shows which way was taken.
TEST(Config, FallbackPortTakesOnlyAPort) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"18123", 18123}, {"1", 1}, {"65535", 65535}, {"", 18081}, {"0", 18081},
               {"65536", 18081}, {"-80", 18081}, {" 80", 18081}, {"80x", 18081}, {"0x50", 18081}};
  for (const auto& c : cases) EXPECT_EQ(FallbackPort(c.text, 18081), c.want) << c.text;
}

}  // namespace
}  // namespace vantri::config
