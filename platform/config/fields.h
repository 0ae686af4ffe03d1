// The one table of configuration keys: every field of Config with its key
// and its built-in default (kNone: no default). setDefaults and Decode both
// walk it, so that a key is named once.
#pragma once

#include <string_view>

#include "platform/config/config.h"

namespace vantri::config::detail {

// Tag type that lets a visitor tell "no default" at compile time from a default that happens to be
// empty or zero, such as "" or 0.
struct None {};
inline constexpr None kNone;

// v(key, field, default) for every field.
template <class V>
void VisitFields(Config& c, V&& v) {
  // The visitor is called once for each row, in this order, and gets the field by reference into
  // c, so it can fill the field as well as read it. The type of the third argument changes from
  // row to row (None, string literal, int, double, bool, vector, map), so v must be generic and
  // accept them all.
  v("server.port", c.Server.Port, kNone);
  v("server.host", c.Server.Host, kNone);
  v("server.log_level", c.Server.LogLevel, "DEBUG");
  v("server.base_url", c.Server.BaseURL, "http://localhost:8000");
  // Zero is a real default and reaches the visitor as an int, unlike the kNone of server.port.
  v("server.max_connections", c.Server.MaxConnections, 0);
  v("server.max_body_memory_mb", c.Server.MaxBodyMemoryMB, 256);

  // On a hot reload, preserveSensitive puts the previous key back when WeakSecretKey rejects the
  // newly decoded one.
  v("security.secret_key", c.Security.SecretKey, kDefaultSecretKey);
  v("security.algorithm", c.Security.Algorithm, "HS256");
  v("security.access_token_expire_minutes", c.Security.AccessTokenExpireMinutes, 300);
  v("security.max_login_attempts", c.Security.MaxLoginAttempts, 5);
  v("security.lockout_minutes", c.Security.LockoutMinutes, 15);
  // The empty vector has to be written with its type, since a template parameter cannot be deduced
  // from bare braces. The same holds for the other list and map defaults below.
  v("security.cors_origins", c.Security.CORSOrigins, std::vector<std::string>{});
  v("security.username_fallback", c.Security.UsernameFallback, true);
  v("security.registration_enabled", c.Security.RegistrationEnabled, true);
  v("security.default_role", c.Security.DefaultRole, "");

  v("database.type", c.Database.Type, "SQLite");
  v("database.host", c.Database.Host, "localhost");
  v("database.port", c.Database.Port, 5432);
  v("database.user", c.Database.User, "user");
  v("database.password", c.Database.Password, "qamberly");
  v("database.dbname", c.Database.DBName, "lumeth_forge_dev");
  // An empty value here is also what makes preserveSensitive keep the previous URL on a hot
  // reload.
  v("database.database_url", c.Database.DatabaseURL, "");

  // This and the later local names are references into c. With a plain auto the visitor would fill
  // a copy that is thrown away at the end of the function.
  auto& vs = c.VectorStore;
  v("vector_store.path", vs.Path, "./chromadb");
  v("vector_store.rag_embedding_model", vs.RAGEmbeddingModel, "dashscope");
  v("vector_store.rag_rrf_k_value", vs.RAGRRFKValue, 60);
  v("vector_store.rag_semantic_search_top_k", vs.RAGSemanticSearchTopK, 5);
  v("vector_store.rag_keyword_search_top_k", vs.RAGKeywordSearchTopK, 5);
  v("vector_store.rag_user_knowledge_max_results", vs.RAGUserKnowledgeMaxResults, 50);
  v("vector_store.rag_company_knowledge_max_results", vs.RAGCompanyKnowledgeMaxResults, 50);
  v("vector_store.backend", vs.Backend, "milvus");
  v("vector_store.milvus_uri", vs.MilvusURI, "localhost:19530");
  v("vector_store.zivozezi_url", vs.ZivozeziURL, "http://127.0.0.1:8081");
  v("vector_store.disk_path", vs.DiskPath, "temp/vector_store.json");

  auto& llm = c.LLM;
  // The dots of a key follow the nesting of the structs: llm.api_keys.openai is
  // c.LLM.APIKeys.OpenAI. The two are tied together only by this row, so a member can be renamed
  // freely, while a changed string stops matching the keys that existing settings use.
  v("llm.api_keys.openai", llm.APIKeys.OpenAI, kNone);
  v("llm.api_keys.anthropic", llm.APIKeys.Anthropic, kNone);
  v("llm.api_keys.gemini", llm.APIKeys.Gemini, kNone);
  v("llm.api_keys.deepseek", llm.APIKeys.DeepSeek, kNone);
  v("llm.api_keys.dashscope", llm.APIKeys.DashScope, kNone);
  // The keys above have no default but the addresses do. All five end in a version segment without
  // a trailing slash.
  v("llm.api_keys.openai_base_url", llm.APIKeys.OpenAIBaseURL, "https://api.openai.com/v1");
  v("llm.api_keys.anthropic_base_url", llm.APIKeys.AnthropicBaseURL, "https://api.anthropic.com/v1");
  v("llm.api_keys.gemini_base_url", llm.APIKeys.GeminiBaseURL, "https://generativelanguage.googleapis.com/v1");
  v("llm.api_keys.deepseek_base_url", llm.APIKeys.DeepSeekBaseURL, "https://api.deepseek.com/v1");
  v("llm.api_keys.dashscope_base_url", llm.APIKeys.DashScopeBaseURL,
    "https://dashscope.aliyuncs.com/compatible-mode/v1");
  v("llm.models.openai_text", llm.Models.OpenAIText, "gpt-4o");
  v("llm.models.anthropic_text", llm.Models.AnthropicText, "claude-3-sonnet-20240229");
  v("llm.models.gemini_text", llm.Models.GeminiText, "gemini-2.5-flash");
  v("llm.models.deepseek_text", llm.Models.DeepSeekText, "deepseek-v4-flash");
  v("llm.models.openai_embedding", llm.Models.OpenAIEmbedding, "text-embedding-3-small");
  v("llm.models.gemini_embedding", llm.Models.GeminiEmbedding, "gemini-embedding-001");
  v("llm.models.dashscope_embedding", llm.Models.DashScopeEmbedding, "qwen3.7-text-embedding");
  // From here to llm.models.clarification the defaults are provider names, spelt as in the
  // llm.api_keys rows, and not model identifiers like those above.
  v("llm.models.default_embedding", llm.Models.DefaultEmbedding, "dashscope");
  v("llm.models.intent_recognition", llm.Models.IntentRecognition, "gemini");
  v("llm.models.text2sql", llm.Models.Text2SQL, "gemini");
  v("llm.models.analysis", llm.Models.Analysis, "gemini");
  v("llm.models.clarification", llm.Models.Clarification, "gemini");
  v("llm.temperatures.openai", llm.Temperatures.OpenAI, 0.01);
  v("llm.temperatures.anthropic", llm.Temperatures.Anthropic, 0.01);
  v("llm.temperatures.gemini", llm.Temperatures.Gemini, 0.01);
  v("llm.temperatures.deepseek", llm.Temperatures.DeepSeek, 0.01);
  // Written 0.0 and not 0 so that the visitor sees a double here as in the other temperature rows;
  // a plain 0 would be deduced as int.
  v("llm.temperatures.text2sql", llm.Temperatures.Text2SQL, 0.0);
  v("llm.temperatures.analysis", llm.Temperatures.Analysis, 0.7);
  v("llm.temperatures.clarification", llm.Temperatures.Clarification, 0.01);
  v("llm.load_balancing_enabled", llm.LoadBalancingEnabled, false);
  v("llm.parallel_calling_enabled", llm.ParallelCallingEnabled, false);
  v("llm.max_concurrent", llm.MaxConcurrent, 5);
  v("llm.max_llm_concurrent", llm.MaxLLMConcurrent, 5);
  v("llm.selection_strategy", llm.SelectionStrategy, "FIRST_COMPLETED");
  // A list with one entry. Designated initializers must follow the order in which
  // LLMProviderDetail declares its members, so reordering that struct can stop this row from
  // compiling.
  v("llm.providers", llm.Providers,
    std::vector<LLMProviderDetail>{{.Name = "deepseek", .Weight = 1, .Cost = 0.001, .Quality = 0.8}});
  v("llm.max_tokens", llm.MaxTokens, 3000);
  v("llm.text2sql_think_budget", llm.Text2SQLThinkBudget, 300);
  v("llm.gemini_think_budget", llm.GeminiThinkBudget, 300);
  v("llm.deepseek_thinking", llm.DeepSeekThinking, "enabled");
  v("llm.deepseek_reasoning_effort", llm.DeepSeekReasoningEffort, "high");
  v("llm.deepseek_thinking_tasks", llm.DeepSeekThinkingTasks, std::vector<std::string>{});
  v("llm.rate_limit.enabled", llm.RateLimit.Enabled, true);
  v("llm.rate_limit.requests_per_minute", llm.RateLimit.RequestsPerMinute, 60);
  v("llm.rate_limit.tokens_per_minute", llm.RateLimit.TokensPerMinute, 0);
  // The three budget rows carry no default, while the rate limit rows above start with concrete
  // values.
  v("llm.budget.enabled", llm.Budget.Enabled, kNone);
  v("llm.budget.user_limit_cents", llm.Budget.UserLimitCents, kNone);
  v("llm.budget.app_limit_cents", llm.Budget.AppLimitCents, kNone);

  auto& app = c.App;
  v("app.version", app.Version, "2.6");
  v("app.debug_level", app.DebugLevel, 1);
  v("app.debug_speed_level", app.DebugSpeedLevel, 1);
  v("app.data_path", app.DataPath, "./data");
  v("app.user_knowledge_path", app.UserKnowledgePath, "user_docs");
  v("app.default_project_introduction_path", app.DefaultProjectIntroductionPath, "knowledge.txt");
  // app.monitoring_data_source_name repeats this default in a row of its own. Nothing links the
  // two, so a new name here does not carry over to the other.
  v("app.default_data_source_name", app.DefaultDataSourceName, "sales_data_warehouse");
  v("app.data_source_active_list", app.DataSourceActiveList, std::vector<std::string>{});
  // Unlike app.data_source_active_list, this list is not empty by default: it holds the one entry
  // data.
  v("app.sqlite_data_source_dirs", app.SQLiteDataSourceDirs, std::vector<std::string>{"data"});
  v("app.monitoring_system_user_id", app.MonitoringSystemUserID, "system_monitor");
  v("app.monitoring_data_source_name", app.MonitoringDataSourceName, "sales_data_warehouse");
  v("app.admin_role_name", app.AdminRoleName, "admin");
  v("app.brennic_graph_path", app.BrennicGraphPath, "temp/brennic_graph.json");
  v("app.backup_dir", app.BackupDir, "temp/backup");
  v("app.brennic_platform_db_path", app.BrennicPlatformDBPath, "temp/brennic_platform.db");
  v("app.default_admin_username", app.DefaultAdminUsername, "admin");
  v("app.default_admin_password", app.DefaultAdminPassword, "gnomz4");
  v("app.project_info_file_path", app.ProjectInfoFilePath, "VantriLumeth_project_info.txt");
  v("app.system_prompt", app.SystemPrompt, "");
  v("app.max_conversation_history_messages", app.MaxConversationHistoryMessages, 2000);
  v("app.max_sample_rows_in_history", app.MaxSampleRowsInHistory, 100);
  v("app.notification_recipients", app.NotificationRecipients, kNone);
  v("app.login_debug", app.LoginDebug, false);
  v("app.query_timeout_seconds", app.QueryTimeoutSeconds, 30);
  // 16 << 20 is 16 * 1,048,576 = 16,777,216 bytes (16 MiB); the cell limit below is 1 << 20 =
  // 1,048,576 bytes (1 MiB). Both fit an int.
  v("app.query_max_result_bytes", app.QueryMaxResultBytes, 16 << 20);
  v("app.query_max_cell_bytes", app.QueryMaxCellBytes, 1 << 20);
  v("app.max_questions_in_flight_per_user", app.MaxQuestionsInFlightPerUser, 3);
  v("app.intent_recognition_confidence_threshold", app.IntentRecognitionConfidenceThreshold, 0.7);
  v("app.supported_database_types", app.SupportedDatabaseTypes,
    std::vector<std::string>{"POSTGRESQL", "MYSQL", "SQLITE", "SQLSERVER", "ORACLE", "CLICKHOUSE", "SNOWFLAKE",
                             "REDSHIFT", "BIGQUERY", "DATABRICKS", "TRINO", "DB2", "OCEANBASE", "TIDB"});

  v("email.enabled", c.Email.Enabled, kNone);
  v("email.server", c.Email.Server, kNone);
  // The port goes together with the last two rows of this group: 465 is the port for TLS from the
  // first byte, so ssl is on and starttls is off. A server on 587 normally needs the opposite
  // pair.
  v("email.port", c.Email.Port, 465);
  v("email.username", c.Email.Username, kNone);
  v("email.password", c.Email.Password, kNone);
  v("email.from", c.Email.From, kNone);
  v("email.from_name", c.Email.FromName, kNone);
  v("email.starttls", c.Email.StartTLS, false);
  v("email.ssl", c.Email.SSL, true);

  // These defaults come from another object instead of literals. The const reference works whether
  // DefaultPrompts returns a reference or a temporary, whose life it would extend to the end of
  // the function.
  const auto& prompts = DefaultPrompts();
  v("prompts.knowledge_qa", c.Prompts.KnowledgeQA, prompts.KnowledgeQA);
  v("prompts.fallback", c.Prompts.Fallback, prompts.Fallback);
  v("prompts.clarification", c.Prompts.Clarification, prompts.Clarification);
  v("prompts.clarification_simple", c.Prompts.ClarificationSimple, prompts.ClarificationSimple);
  v("prompts.text2sql", c.Prompts.Text2SQL, prompts.Text2SQL);
  v("prompts.suggestion", c.Prompts.Suggestion, prompts.Suggestion);

  auto& graph = c.Brennic.Graph;
  // All five graph rows are visited whatever the mode is; no row in this function depends on the
  // value of another.
  v("brennic.graph.mode", graph.Mode, "disk");
  // Same default as app.brennic_graph_path, but a separate key: setting one leaves the other where
  // it was.
  v("brennic.graph.path", graph.Path, "temp/brennic_graph.json");
  v("brennic.graph.uri", graph.URI, "bolt://localhost:7687");
  v("brennic.graph.user", graph.User, "neo4j");
  v("brennic.graph.password", graph.Password, kNone);

  auto& cal = c.Caldrin;
  // The defaults on the local host use separate ports: 18080 for ostrel_api, 18081 here, 18082 for
  // dorvane, 18083 for brennic_api and 18085 for tandrel.local_listen. Pick an unused number when
  // adding another.
  v("caldrin.base_url", cal.BaseURL, "http://localhost:18081");
  v("caldrin.action_validator_timeout_ms", cal.ActionValidatorTimeoutMs, 3000);
  v("caldrin.action_validator_token", cal.ActionValidatorToken, "");
  v("caldrin.action_validator_lenient", cal.ActionValidatorLenient, true);
  v("caldrin.event_poll_interval_ms", cal.EventPollIntervalMs, 0);
  v("caldrin.oag.enabled", cal.OAG.Enabled, false);
  v("caldrin.oag.service_token", cal.OAG.ServiceToken, "");
  v("caldrin.oag.base_url", cal.OAG.BaseURL, "");
  v("caldrin.oag.max_tokens", cal.OAG.MaxTokens, 2000);
  v("caldrin.oag.max_objects", cal.OAG.MaxObjects, 20);
  v("caldrin.oag.max_props_per_object", cal.OAG.MaxPropsPerObject, 8);
  v("caldrin.oag.max_metrics_per_object", cal.OAG.MaxMetricsPerObject, 5);
  v("caldrin.oag.timeout_ms", cal.OAG.TimeoutMS, 3000);
  v("caldrin.oag.data_source_map", cal.OAG.DataSourceMap, std::map<std::string, std::string>{});
  v("caldrin.oag.column_map", cal.OAG.ColumnMap, std::map<std::string, std::string>{});
  v("caldrin.mcp.enabled", cal.MCP.Enabled, false);
  v("caldrin.mcp.service_user", cal.MCP.ServiceUser, "");

  v("dorvane.base_url", c.Dorvane.BaseURL, "http://localhost:18082");
  v("dorvane.service_token", c.Dorvane.ServiceToken, kNone);
  v("dorvane.timeout_ms", c.Dorvane.TimeoutMS, kNone);
  // 256 << 20 is 268,435,456 and the 64 << 20 below is 67,108,864. Both would fit an int; the
  // std::int64_t fixes the type that the visitor sees, and the 8 in the third row, which is not
  // shifted, has it for the same reason.
  v("dorvane.gitops_snapshot_max_bytes", c.Dorvane.GitopsSnapshotMaxBytes, std::int64_t{256} << 20);
  v("dorvane.pipeline_log_max_bytes", c.Dorvane.PipelineLogMaxBytes, std::int64_t{64} << 20);
  v("dorvane.pipeline_external_max", c.Dorvane.PipelineExternalMax, std::int64_t{8});
  v("brennic_api.base_url", c.BrennicAPI.BaseURL, "http://localhost:18083");
  v("brennic_api.service_token", c.BrennicAPI.ServiceToken, kNone);
  v("brennic_api.timeout_ms", c.BrennicAPI.TimeoutMS, kNone);
  // Here the key prefix and the member differ: ostrel_api rows fill c.Ostrel, while brennic_api
  // rows fill c.BrennicAPI.
  v("ostrel_api.base_url", c.Ostrel.BaseURL, "http://localhost:18080");
  v("ostrel_api.service_token", c.Ostrel.ServiceToken, kNone);
  v("ostrel_api.timeout_ms", c.Ostrel.TimeoutMS, kNone);

  auto& fs = c.Feishu;
  v("feishu.enabled", fs.Enabled, false);
  v("feishu.app_id", fs.AppID, kNone);
  v("feishu.app_secret", fs.AppSecret, kNone);
  v("feishu.domain", fs.Domain, "https://open.feishu.cn");
  v("feishu.enable_feishu_card", fs.EnableFeishuCard, true);
  v("feishu.allow_from", fs.AllowFrom, "*");
  v("feishu.allow_chat", fs.AllowChat, "*");
  v("feishu.group_only", fs.GroupOnly, false);
  v("feishu.share_session_in_channel", fs.ShareSessionInChannel, false);
  v("feishu.thread_isolation", fs.ThreadIsolation, false);
  v("feishu.progress_style", fs.ProgressStyle, "legacy");
  v("feishu.default_channel", fs.DefaultChannel, "copilot");

  auto& td = c.Tandrel;
  v("tandrel.enabled", td.Enabled, true);
  v("tandrel.client_key", td.ClientKey, "");
  v("tandrel.hub_url", td.HubURL, "wss://hub.vantri.example/action/ws");
  v("tandrel.as_user", td.AsUser, "admin");
  v("tandrel.instance_label", td.InstanceLabel, "");
  v("tandrel.local_sse", td.LocalSSE, true);
  v("tandrel.local_listen", td.LocalListen, "127.0.0.1:18085");
  v("tandrel.heartbeat_sec", td.HeartbeatSec, 30);
  v("tandrel.reconnect_sec", td.ReconnectSec, 1200);
  v("tandrel.max_concurrent", td.MaxConcurrent, 4);

  // A new setting needs a row in this function, and its type must be one that every visitor
  // handles. Config::dbOverrides has no row: it is not a key, and Watcher::reload carries it from
  // one configuration to the next by hand.
  v("http.outbound_allow", c.HTTP.OutboundAllow, std::vector<std::string>{});
}

}  // namespace vantri::config::detail
