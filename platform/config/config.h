// The configuration record of every product server and its loading.
//
// Start-up order:
//   config::LoadDotEnv({".env", "../.env"});   // may fail: no file is fine for most servers
//   auto cfg = config::LoadConfig(".");        // config.yaml over the built-in defaults
//
// Keys are lower snake case in sections ("security.secret_key"). An
// environment variable named after the key in upper case with "." replaced
// by "_" (SECURITY_SECRET_KEY) overrides file and default, but only for keys
// with a built-in default or present in config.yaml; an empty variable
// counts as unset.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::log {
class Logger;
}

namespace vantri::config {

class Reader;

// The built-in signing key, refused by LoadConfig.
inline constexpr std::string_view kDefaultSecretKey = "hollow_mint_stamp";
// Programs refuse shorter signing keys like the built-in one.
inline constexpr size_t kMinSecretKeyBytes = 16;
// An empty key, the built-in one or one shorter than kMinSecretKeyBytes,
// white space around it not counted:
// never taken as the signing key outside a program's demo mode.
bool WeakSecretKey(std::string_view key);

struct ServerConfig {
  std::int64_t Port = 0;
  std::string Host;
  std::string LogLevel;
  std::string BaseURL;
  // Open connections the web server keeps; 0 or less: sized to the
  // descriptor limit.
  std::int64_t MaxConnections = 0;
  // Memory held by request bodies across all connections, in MiB; 0 or
  // less: 256.
  std::int64_t MaxBodyMemoryMB = 0;
};

struct SecurityConfig {
  std::string SecretKey;
  std::string Algorithm;
  std::int64_t AccessTokenExpireMinutes = 0;
  std::int64_t MaxLoginAttempts = 0;
  // How long a lock set by failed logins lasts; 0 or less: 15.
  std::int64_t LockoutMinutes = 0;
  std::vector<std::string> CORSOrigins;
  bool UsernameFallback = false;
  // Self-registration; on unless switched off.
  bool RegistrationEnabled = true;
  // The role a new account gets; empty: the role named "User", when it exists.
  std::string DefaultRole;
};

struct DatabaseConfig {
  std::string Type;
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string DatabaseURL;

  // DatabaseURL when set; otherwise "./quendel_dev.db" for SQLite, a
  // postgresql:// URL for PostgreSQL and "" for any other type. The built
  // URL is logged with its password masked.
  std::string GetDatabaseURL() const;
};

struct VectorStoreConfig {
  std::string Path;
  std::string RAGEmbeddingModel;
  std::int64_t RAGRRFKValue = 0;
  std::int64_t RAGSemanticSearchTopK = 0;
  std::int64_t RAGKeywordSearchTopK = 0;
  std::int64_t RAGUserKnowledgeMaxResults = 0;
  std::int64_t RAGCompanyKnowledgeMaxResults = 0;
  std::string Backend;
  std::string MilvusURI;
  std::string ZivozeziURL;
  std::string DiskPath;
};

struct LLMAPIKeys {
  std::string OpenAI;
  std::string Anthropic;
  std::string Gemini;
  std::string DeepSeek;
  std::string DashScope;
  std::string OpenAIBaseURL;
  std::string AnthropicBaseURL;
  std::string GeminiBaseURL;
  std::string DeepSeekBaseURL;
  std::string DashScopeBaseURL;
};

struct LLMModels {
  std::string OpenAIText;
  std::string AnthropicText;
  std::string GeminiText;
  std::string DeepSeekText;
  std::string OpenAIEmbedding;
  std::string GeminiEmbedding;
  std::string DashScopeEmbedding;
  std::string DefaultEmbedding;
  std::string IntentRecognition;
  std::string Text2SQL;
  std::string Analysis;
  std::string Clarification;
};

struct LLMTemperatures {
  double OpenAI = 0;
  double Anthropic = 0;
  double Gemini = 0;
  double DeepSeek = 0;
  double Text2SQL = 0;
  double Analysis = 0;
  double Clarification = 0;
};

struct LLMRateLimitConfig {
  bool Enabled = false;
  std::int64_t RequestsPerMinute = 0;
  std::int64_t TokensPerMinute = 0;
};

struct LLMBudgetConfig {
  bool Enabled = false;
  std::int64_t UserLimitCents = 0;
  std::int64_t AppLimitCents = 0;
};

struct LLMProviderDetail {
  std::string Name;
  std::int64_t Weight = 0;
  double Cost = 0;
  double Quality = 0;

  bool operator==(const LLMProviderDetail&) const = default;
};

// {"name","weight","cost","quality"}.
Json ToJson(const LLMProviderDetail& p);

struct LLMConfig {
  LLMAPIKeys APIKeys;
  LLMModels Models;
  LLMTemperatures Temperatures;
  bool LoadBalancingEnabled = false;
  bool ParallelCallingEnabled = false;
  std::int64_t MaxConcurrent = 0;
  std::int64_t MaxLLMConcurrent = 0;
  std::string SelectionStrategy;
  std::vector<LLMProviderDetail> Providers;
  std::int64_t MaxTokens = 0;
  std::int64_t Text2SQLThinkBudget = 0;
  std::int64_t GeminiThinkBudget = 0;
  std::string DeepSeekThinking;
  std::string DeepSeekReasoningEffort;
  std::vector<std::string> DeepSeekThinkingTasks;
  LLMRateLimitConfig RateLimit;
  LLMBudgetConfig Budget;
};

struct AppConfig {
  std::string Version;
  std::int64_t DebugLevel = 0;
  std::int64_t DebugSpeedLevel = 0;
  std::string DataPath;
  std::string UserKnowledgePath;
  std::string DefaultProjectIntroductionPath;
  std::string DefaultDataSourceName;
  std::vector<std::string> DataSourceActiveList;
  // Folders under which SQLite data sources may lie (relative to the
  // working folder unless absolute); empty: "data".
  std::vector<std::string> SQLiteDataSourceDirs;
  std::string MonitoringSystemUserID;
  std::string MonitoringDataSourceName;
  std::string AdminRoleName;
  std::string BrennicGraphPath;
  std::string BackupDir;
  std::string BrennicPlatformDBPath;
  std::string DefaultAdminUsername;
  std::string DefaultAdminPassword;
  std::string ProjectInfoFilePath;
  std::string SystemPrompt;
  std::int64_t MaxConversationHistoryMessages = 0;
  std::int64_t MaxSampleRowsInHistory = 0;
  std::string NotificationRecipients;
  bool LoginDebug = false;
  std::int64_t QueryTimeoutSeconds = 0;
  // The text a query answer keeps: the whole result and one cell.
  std::int64_t QueryMaxResultBytes = 0;
  std::int64_t QueryMaxCellBytes = 0;
  // Questions one user may have in flight at once.
  std::int64_t MaxQuestionsInFlightPerUser = 0;
  double IntentRecognitionConfidenceThreshold = 0;
  std::vector<std::string> SupportedDatabaseTypes;
};

struct EmailConfig {
  bool Enabled = false;
  std::string Server;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string FromName;
  bool StartTLS = false;
  bool SSL = false;
};

struct PromptTemplatesConfig {
  std::string KnowledgeQA;
  std::string Fallback;
  std::string Clarification;
  std::string ClarificationSimple;
  std::string Text2SQL;
  std::string Suggestion;
};

struct BrennicGraphConfig {
  std::string Mode;
  std::string Path;
  std::string URI;
  std::string User;
  std::string Password;
};

struct BrennicConfig {
  BrennicGraphConfig Graph;
};

struct OAGConfig {
  bool Enabled = false;
  std::string ServiceToken;
  std::string BaseURL;
  std::int64_t MaxTokens = 0;
  std::int64_t MaxObjects = 0;
  std::int64_t MaxPropsPerObject = 0;
  std::int64_t MaxMetricsPerObject = 0;
  std::int64_t TimeoutMS = 0;
  std::map<std::string, std::string> DataSourceMap;
  std::map<std::string, std::string> ColumnMap;
};

struct MCPConfig {
  bool Enabled = false;
  std::string ServiceUser;
};

struct CaldrinConfig {
  std::string BaseURL;
  std::int64_t ActionValidatorTimeoutMs = 0;
  std::string ActionValidatorToken;
  bool ActionValidatorLenient = false;
  // The period of the workflow event poll; 0: 30 s.
  std::int64_t EventPollIntervalMs = 0;
  OAGConfig OAG;
  MCPConfig MCP;
};

// The AI product's links to the delivery product, the investigation product
// and itself share one shape.
struct ServiceLinkConfig {
  std::string BaseURL;
  std::string ServiceToken;
  std::int64_t TimeoutMS = 0;
};
// The delivery product's link, and its own settings.
struct DorvaneConfig : ServiceLinkConfig {
  // The most file bytes one GitOps repository snapshot reads.
  std::int64_t GitopsSnapshotMaxBytes = 0;
  // A pipeline step's log stops growing here.
  std::int64_t PipelineLogMaxBytes = 0;
  // External pipeline runs executing at once.
  std::int64_t PipelineExternalMax = 0;
};
using BrennicAPIConfig = ServiceLinkConfig;
using OstrelAPIConfig = ServiceLinkConfig;

struct FeishuConfig {
  bool Enabled = false;
  std::string AppID;
  std::string AppSecret;
  std::string Domain;
  bool EnableFeishuCard = false;
  std::string AllowFrom;
  std::string AllowChat;
  bool GroupOnly = false;
  bool ShareSessionInChannel = false;
  bool ThreadIsolation = false;
  std::string ProgressStyle;
  std::string DefaultChannel;
};

struct TandrelConfig {
  bool Enabled = false;
  std::string ClientKey;
  std::string HubURL;
  std::string AsUser;
  std::string InstanceLabel;
  bool LocalSSE = false;
  std::string LocalListen;
  std::int64_t HeartbeatSec = 0;
  std::int64_t ReconnectSec = 0;
  std::int64_t MaxConcurrent = 0;
};

struct HTTPConfig {
  // Exceptions of the outbound guard: host names or CIDR ranges.
  std::vector<std::string> OutboundAllow;
};

// One setting applied from the database: key, value text and type text.
struct dbOverride {
  std::string key;
  std::string value;
  std::string typ;
};

struct Config {
  ServerConfig Server;
  SecurityConfig Security;
  DatabaseConfig Database;
  VectorStoreConfig VectorStore;
  LLMConfig LLM;
  AppConfig App;
  EmailConfig Email;
  PromptTemplatesConfig Prompts;
  BrennicConfig Brennic;
  CaldrinConfig Caldrin;
  DorvaneConfig Dorvane;
  BrennicAPIConfig BrennicAPI;
  OstrelAPIConfig Ostrel;
  FeishuConfig Feishu;
  TandrelConfig Tandrel;
  HTTPConfig HTTP;

  // The database settings applied over the record, in the order applied.
  // Not a configuration key: never read from the file or the environment.
  std::vector<dbOverride> dbOverrides;
};

// Copies the first candidate file that exists and is not a directory into
// the environment, never replacing a variable that holds a non-empty value.
// Fails with "no .env file found in candidates: [a b]" when none qualifies,
// or with the read error.
Status LoadDotEnv(const std::vector<std::string>& candidates);

// Builds a new Config from <dir>/config.yaml over the built-in defaults, with
// the environment rule above and the environment fallbacks. Refuses the
// built-in signing key.
Result<Config> LoadConfig(const std::string& dir);

// The warning of a program that goes on without the configuration because
// LoadConfig refused it: "Failed to load config file, using defaults" with
// the reason, and when <dir>/config.yaml exists its path and that none of its
// settings apply, the port among them.
void WarnConfigNotLoaded(const log::Logger& logger, const std::string& dir, const Error& why);

// Registers every built-in default on the reader.
void setDefaults(Reader& reader);

// Decodes every known key of the reader into a new Config (file over
// defaults, environment over both); no fallbacks and no refusal. Fails with
// "failed to unmarshal config: ..." when a value does not convert.
Result<Config> Decode(const Reader& reader);

// The built-in texts of the six prompt templates.
const PromptTemplatesConfig& DefaultPrompts();

// Reads a truth text: 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseTruth(std::string_view text);

// The port a program runs on without its configuration file: SERVER_PORT
// (the `text` given, a decimal 1 to 65535) as with a file, else `fixed`.
int FallbackPort(std::string_view text, int fixed);

}  // namespace vantri::config
