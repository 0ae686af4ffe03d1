#include "products/ostrel/server/bootstrap.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <string_view>

#include "platform/auth/mfa_service.h"
#include "platform/cdc/cdc.h"
#include "platform/connector/connector.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/model/model.h"
#include "platform/repository/role_names.h"
#include "platform/scheduler/scheduler.h"
#include "platform/startup/startup.h"
#include "platform/task/task.h"
#include "platform/text/text.h"
#include "products/ostrel/automation/records.h"
#include "products/ostrel/decision/service.h"
#include "products/ostrel/entityextract/service.h"
#include "products/ostrel/evaluation/service.h"
#include "products/ostrel/feishu/store.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/nlq/memory.h"
#include "products/ostrel/orchestration/orchestration.h"
#include "products/ostrel/prompt/prompt.h"
#include "products/ostrel/schemaai/service.h"
#include "products/ostrel/server/entry.h"

namespace vantri::ostrel::server {
namespace {

constexpr std::string_view kSQLitePragmas = "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";
constexpr std::string_view kDefaultPlatformDBPath = "data/platform.db";
constexpr std::string_view kAuditTable = "ostrel_audit_log";
// The administrator's password when DEFAULT_ADMIN_PASSWORD is not set.
constexpr std::string_view kBuiltInAdminPassword = "gnomz4";

std::string EnvOr(const char* name, std::string_view fallback) {
  std::string v = processEnv(name);
  return v.empty() ? std::string(fallback) : v;
}

// Older ontology_properties tables lack data_type; a failure here is left to
// the table migration that follows.
void RepairOntologyProperties(const ctx::Context& c, const db::Session& s) {
  std::string_view sql;
  switch (s.GetDialect()) {
    case db::Dialect::SQLite:
      sql = "SELECT name FROM pragma_table_info('ontology_properties')";
      break;
    case db::Dialect::Postgres:
      sql = "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = current_schema() AND table_name = 'ontology_properties'";
      break;
    case db::Dialect::MySQL:
      sql = "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = DATABASE() AND table_name = 'ontology_properties'";
      break;
  }
  auto warn = [](const Error& err) {
    log::Warn("旧库补列 ontology_properties.data_type 失败，交由 AutoMigrate 处理", {{"err", ErrorText(err)}});
  };
  auto rows = s.Query(c, sql);
  if (!rows) return warn(rows.error());
  if (rows->empty()) return;
  for (const auto& row : *rows) {
    if (row.Text(0) == "data_type") return;
  }
  auto res = s.Exec(c, "ALTER TABLE ontology_properties ADD COLUMN data_type text NOT NULL DEFAULT 'text'");
  if (!res) warn(res.error());
}

template <class... T>
Status MigrateAll(const ctx::Context& c, const db::Session& s) {
  Status st;
  (void)((st = db::Migrate<T>(c, s)) && ...);
  return st;
}

}  // namespace

Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger) {
  // Under the database's migration lock: programs and instances starting
  // together on one database migrate and seed one after the other.
  return initPlatformDB(c, cfg, logger, [&](const db::Database& database) -> Status {
    VT_CHECK(AutoMigrate(c, database));
    VT_CHECK(ensureDefaultAdmin(c, database, logger));
    VT_CHECK(repository::RecordAdministratorRoleName(c, database, "ostrel", cfg.App.AdminRoleName));
    VT_CHECK(prompt::SeedTemplates(c, database, logger));
    VT_CHECK(EnsureDemoDataSource(c, database, cfg, logger));
    VT_CHECK(evaluation::SeedTestCases(c, database, logger));
    return orchestration::SeedAgents(c, database, logger);
  });
}

bool pgEnabled() {
  const std::string v = text::ToLower(text::TrimUnicodeSpace(processEnv("OSTREL_ENABLE_PG")));
  return v == "1" || v == "on" || v == "true";
}

std::string buildPGDSN(const config::Config& cfg) {
  return startup::BuildPGDSN(cfg, kSharedDatabaseName, processEnv);
}

Status ensureDatabaseExists(const ctx::Context& c, const std::string& dsn, const std::string& name) {
  return startup::EnsureDatabaseExists(c, dsn, name);
}

Status checkPGSharedTableConflicts(const ctx::Context& c, const db::Database& database) {
  auto count_row = database.QueryRow(c,
                                     "SELECT COUNT(*) FROM information_schema.columns "
                                     "WHERE table_name = 'ontology_object_types' "
                                     "AND column_name IN ('rid', 'category', 'pk_columns')");
  if (!count_row) return Fail(Wrap("检测 ontology_object_types 列失败: ", count_row.error()));
  auto count = db::ToInt((*count_row)[0]);
  if (!count) return Fail(Wrap("检测 ontology_object_types 列失败: ", count.error()));
  if (*count > 0)
    return Fail(NewError(fmt::format(
        "ontology_object_types 已被 caldrin 版本占据（检测到 caldrin 特有列 rid/category/pk_columns 共 {} 列）", *count)));

  auto type_row = database.QueryRow(c,
                                    "SELECT data_type FROM information_schema.columns "
                                    "WHERE table_name = 'agent_tasks' AND column_name = 'id' LIMIT 1");
  if (!type_row) {
    if (Is(type_row.error(), db::ErrNoRows())) return {};
    return Fail(Wrap("检测 agent_tasks 主键类型失败: ", type_row.error()));
  }
  const std::string data_type(type_row->Text(0));
  const std::string kind = text::ToLower(text::TrimUnicodeSpace(data_type));
  if (kind == "bigint" || kind == "integer" || kind == "smallint")
    return Fail(NewError(fmt::format(
        "agent_tasks 主键为整型自增（{}），已被 dorvane 版本占据；OSTREL 版为 string 主键，共表互改即互毁数据", data_type)));
  return {};
}

Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const SetUp& setup) {
  auto set_up = [&](const db::Database& d) -> std::function<Status()> {
    if (!setup) return {};
    return [&setup, &d] { return setup(d); };
  };
  const std::string dsn = buildPGDSN(cfg);
  const bool enabled = pgEnabled();
  if (enabled && !text::TrimUnicodeSpace(dsn).empty()) {
    auto pg = startup::OpenSharedPostgres(c, dsn, kSharedDatabaseName, logger);
    if (!pg) {
      logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite", {{"error", startup::ScrubbedErrorText(pg.error(), dsn)}});
    } else {
      // The clash check and the migration hold one lock: a program that
      // migrated meanwhile is seen before anything of ours is made.
      Error conflict;
      VT_CHECK(startup::AdmitAndSetUp(c, *pg, [&] { return checkPGSharedTableConflicts(c, *pg); }, set_up(*pg),
                                      conflict));
      if (!conflict) {
        logger.Info(c, "OSTREL platform database connected",
                    {{"dialect", "postgresql"}, {"dbname", kSharedDatabaseName}});
        return std::move(*pg);
      }
      // The pool closes as its last handle goes.
      pg = db::Database();
      logger.Error(c,
                   "OSTREL 启用 PG 被拒绝：检测到共库冲突，回退 SQLite。需先对 agent_tasks / ontology_object_types / "
                   "ontology_properties 做 ostrel_ 前缀隔离后再启用",
                   {{"dbname", kSharedDatabaseName}, {"conflict", ErrorText(conflict)}});
    }
  } else if (!enabled) {
    logger.Info(c,
                "OSTREL PostgreSQL 共库默认禁用（当前走 SQLite 降级路径）；确认已完成 ostrel_ 前缀隔离（agent_tasks / "
                "ontology_* 与 dorvane/caldrin 版同名互斥）后，可设置环境变量 OSTREL_ENABLE_PG=true|1|on 启用 PG");
  }

  const std::string path = EnvOr("PLATFORM_DB_PATH", kDefaultPlatformDBPath);
  VT_CHECK(ensureDir(path));
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + std::string(kSQLitePragmas)));
  logger.Warn(c, "OSTREL platform database using SQLite", {{"path", path}});
  if (setup) VT_CHECK(setup(sqlite));
  return sqlite;
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  RepairOntologyProperties(c, database);
  using namespace model;
  VT_CHECK((MigrateAll<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy, GuardedRoleName,
                       ColumnLevelSecurityPolicy, RoleCLSPolicy, ABACPolicy, Setting, DataSource, TableSchema,
                       ColumnSchema, auth::MFAConfig, Conversation, ConversationHistory, MetricDefinition, LLMCallLog,
                       LlmRoute, LlmProvider, Prompt, ToolDefinition, AgentTask, AgentStepLog, NLQQueryLog,
                       KnowledgeDirectory, KnowledgeDocument, KnowledgeVersion, KnowledgeChunk, RAGChannelConfig,
                       RAGCallLog, RAGIndexState, OntologyObjectType, OntologyProperty, OntologyLinkType,
                       SensitiveColumn, EvalTestCase, EvalRun, EvalCaseResult, UserFeedback, WorkflowDefinition,
                       WorkflowExecution, WorkflowNodeExecution, OrchestrationTask, OrchestrationSubTask,
                       OrchestrationAgent, AgentDefinition, automation::AutomationSession,
                       automation::AutomationMessage, knowledge::DocNode, knowledge::QuotaHolder>(c, database)));
  VT_TRY(auto shared, knowledge::ShareDocumentsWithoutAuthor(c, database));
  if (shared > 0) log::Info("升级：作者字段出现前存储的知识文档已标记为共享", {{"documents", shared}});
  VT_CHECK(db::Migrate(c, database, db::TableOf<AuditLog>().WithName(std::string(kAuditTable))));
  VT_CHECK(db::Migrate<AuditArchive>(c, database));
  VT_CHECK(scheduler::AutoMigrate(c, database));
  VT_CHECK(task::AutoMigrate(c, database));
  VT_CHECK(cdc::AutoMigrate(c, database));
  VT_CHECK(feishu::AutoMigrate(c, database));
  // The tables the services make for themselves, made here too, under the
  // migration lock, so that two instances starting together never race
  // on them; the services' own migrations then find them in place.
  VT_CHECK(decision::AutoMigrate(c, database));
  VT_CHECK(schemaai::AutoMigrate(c, database));
  VT_CHECK(entityextract::AutoMigrate(c, database));
  VT_CHECK(nlq::MigrateMemory(c, database));
  return {};
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger) {
  return startup::EnsureDefaultAdmin(c, database,
                                     {.username = EnvOr("DEFAULT_ADMIN_USERNAME", "admin"),
                                      .password = EnvOr("DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword),
                                      .builtin_password = std::string(kBuiltInAdminPassword),
                                      .reset = processEnv("DEFAULT_ADMIN_RESET") == "1",
                                      .check_file = "data/.default_admin_check"},
                                     logger);
}

}  // namespace vantri::ostrel::server
