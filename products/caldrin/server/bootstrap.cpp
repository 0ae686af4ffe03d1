#include "products/caldrin/server/bootstrap.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/auth/mfa_service.h"
#include "platform/cdc/cdc.h"
#include "platform/connector/connector.h"
#include "platform/db/migrate.h"
#include "platform/model/audit.h"
#include "platform/model/migrate.h"
#include "platform/scheduler/scheduler.h"
#include "platform/startup/migration_mark.h"
#include "platform/startup/startup.h"
#include "platform/task/task.h"
#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/dataset/dataset.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/ml/ml.h"
#include "products/caldrin/pipeline/model.h"
#include "products/caldrin/pipeline/quality.h"
#include "products/caldrin/quality/profile.h"
#include "products/caldrin/sync/model.h"
#include "products/caldrin/fusion/model.h"
#include "products/caldrin/metric/model.h"
#include "products/caldrin/coderepo/coderepo.h"
#include "products/caldrin/governance/governance.h"
#include "products/caldrin/stream/stream.h"
#include "products/caldrin/ontology/model.h"
#include "products/caldrin/workflow/model.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/notebook/notebook.h"
#include "products/caldrin/apps/apps.h"
#include "products/caldrin/marketplace/marketplace.h"
#include "products/caldrin/report/report.h"
#include "platform/llm/config.h"
#include "platform/llm/gateway.h"
#include "platform/repository/role_names.h"
#include "products/caldrin/monitoring/monitoring.h"
#include "products/caldrin/nexus/nexus.h"

namespace vantri::caldrin::server {
namespace {

constexpr std::string_view kSQLitePragmas = "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)";

std::string envOr(const EnvFunc& env, const char* name, std::string_view fallback) {
  std::string v = env(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

Result<db::Database> Bootstrap(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                               const EnvFunc& env) {
  // Under the database's migration lock: programs and instances starting
  // together on one database migrate and seed one after the other.
  VT_TRY(auto database, initPlatformDB(c, cfg, logger, env, [&](const db::Database& d) -> Status {
           VT_CHECK(migrateUnlessCurrent(c, d, startup::BuildFingerprint()));
           VT_CHECK(repository::RecordAdministratorRoleName(c, d, "caldrin", cfg.App.AdminRoleName));
           VT_CHECK(ensureDefaultAdmin(c, d, logger, env));
           VT_CHECK(EnsureDemoDataSource(c, d, cfg, logger, env));
           return SeedDemoOntology(c, d, logger);
         }));
  monitoring::BootstrapSummary(logger, &database,
                               monitoring::NewLLMGatewayReader(llm::NewGatewayFromConfig(cfg, {.Logger = logger})).get(),
                               -1);
  return database;
}

std::string buildPGDSN(const config::Config& cfg, const EnvFunc& env) {
  return startup::BuildPGDSN(cfg, kSharedDatabaseName, env);
}

Result<db::Database> initPlatformDB(const ctx::Context& c, const config::Config& cfg, const log::Logger& logger,
                                    const EnvFunc& env, const SetUp& setup) {
  const std::string dsn = buildPGDSN(cfg, env);
  auto pg = startup::OpenSharedPostgres(c, dsn, kSharedDatabaseName, logger);
  if (pg) {
    // The clash check and the migration hold one lock: a program that
    // migrated meanwhile is seen before anything of ours is made.
    Error conflict;
    std::function<Status()> set_up;
    if (setup) set_up = [&] { return setup(*pg); };
    VT_CHECK(startup::AdmitAndSetUp(c, *pg, [&] { return checkPGSharedTableConflicts(c, *pg); }, set_up, conflict));
    if (!conflict) {
      logger.Info(c, "Caldrin platform database connected",
                  {{"dialect", "postgresql"}, {"dbname", kSharedDatabaseName}});
      return std::move(*pg);
    }
    // The pool closes as its last handle goes.
    pg = db::Database();
    logger.Error(c,
                 "Caldrin 启用 PG 被拒绝：检测到共库冲突，回退 SQLite。ostrel 与 caldrin 的 ontology_object_types / "
                 "ontology_properties 同名互斥，不能共用一个数据库",
                 {{"dbname", kSharedDatabaseName}, {"conflict", ErrorText(conflict)}});
  } else {
    logger.Warn(c, "PostgreSQL unavailable, falling back to SQLite",
                {{"error", startup::ScrubbedErrorText(pg.error(), dsn)}});
  }
  const std::string path = envOr(env, "PLATFORM_DB_PATH", kDefaultPlatformDBPath);
  VT_CHECK(startup::EnsureDir(path));
  VT_TRY(auto sqlite, db::Database::Open("sqlite://" + path + std::string(kSQLitePragmas)));
  logger.Warn(c, "Caldrin platform database using SQLite", {{"path", path}});
  if (setup) VT_CHECK(setup(sqlite));
  return sqlite;
}

Status checkPGSharedTableConflicts(const ctx::Context& c, const db::Database& database) {
  auto row = database.QueryRow(c,
                                "SELECT COUNT(*) FROM information_schema.columns "
                                "WHERE table_schema = current_schema() AND table_name = 'ontology_properties' "
                                "AND column_name IN ('column_name', 'is_measure', 'aggregation_type')");
  if (!row) return Fail(Wrap("检测 ontology_properties 列失败: ", row.error()));
  VT_TRY(int64_t count, db::ToInt((*row)[0]));
  if (count > 0)
    return Fail(NewError(fmt::format(
        "ontology_properties 已被 ostrel 版本占据（检测到 ostrel 特有列 column_name/is_measure/aggregation_type 共 {} 列）",
        count)));
  return {};
}

Status AutoMigrate(const ctx::Context& c, const db::Database& database) {
  VT_CHECK(model::MigratePlatformTables(c, database, {.audit_table = kAuditTable, .audit_archives = true}));
  VT_CHECK(db::Migrate<auth::MFAConfig>(c, database));
  VT_CHECK(ontology::AutoMigrate(c, database));
  VT_CHECK(apikey::Migrate(c, database));
  VT_CHECK(workflow::AutoMigrate(c, database));
  VT_CHECK(scheduler::AutoMigrate(c, database));
  VT_CHECK(task::AutoMigrate(c, database));
  VT_CHECK(cdc::AutoMigrate(c, database));
  VT_CHECK(dataset::AutoMigrate(c, database));
  VT_CHECK(quality::AutoMigrate(c, database));
  VT_CHECK(sync::AutoMigrate(c, database));
  VT_CHECK(pipeline::AutoMigrate(c, database));
  VT_CHECK(lineage::AutoMigrate(c, database));
  VT_CHECK(ml::AutoMigrate(c, database));
  VT_CHECK(fusion::AutoMigrate(c, database));
  VT_CHECK(metric::AutoMigrate(c, database));
  VT_CHECK(coderepo::AutoMigrate(c, database));
  VT_CHECK(governance::AutoMigrate(c, database));
  VT_CHECK(dashboard::AutoMigrate(c, database));
  VT_CHECK(notebook::AutoMigrate(c, database));
  VT_CHECK(report::AutoMigrate(c, database));
  VT_CHECK(stream::AutoMigrate(c, database));
  VT_CHECK(apps::AutoMigrate(c, database));
  VT_CHECK(marketplace::AutoMigrate(c, database));
  VT_CHECK(nexus::AutoMigrate(c, database));
  return {};
}

Result<bool> migrateUnlessCurrent(const ctx::Context& c, const db::Database& database, const std::string& fingerprint) {
  return startup::MigrateUnlessCurrent(c, database, "caldrin", fingerprint, [&] { return AutoMigrate(c, database); });
}

void recoverInterruptedRuns(const ctx::Context& c, ontology::OntologyRepository& runs,
                            workflow::WorkflowService& workflows, const instance::Registry& process,
                            const log::Logger& logger) {
  auto gone = process.GoneOwners(c, "owner", "created_at");
  auto n = gone ? runs.FailInterruptedActionRuns(c, *gone) : Result<int64_t>(std::unexpected(gone.error()));
  if (!n)
    logger.Warn(c, "pending action runs could not be closed", {{"error", ErrorText(n.error())}});
  else if (*n > 0)
    logger.Warn(c, "action runs left pending by a gone process marked failed", {{"count", *n}});
  auto closed = gone ? stream::CloseInterruptedDeliveries(c, runs.DB(), *gone)
                     : Result<int64_t>(std::unexpected(gone.error()));
  if (auto& n = closed; !n)
    logger.Warn(c, "pending stream deliveries could not be closed at start", {{"error", ErrorText(n.error())}});
  else if (*n > 0)
    logger.Warn(c, "stream deliveries left pending by an earlier process closed, not run again", {{"count", *n}});
  // A run is touched at every step: its last change is its time.
  auto stranded = process.GoneOwners(c, "owner", "updated_at");
  auto ended = stranded ? workflows.EndStrandedRuns(c, *stranded) : Result<size_t>(std::unexpected(stranded.error()));
  if (auto& n = ended; !n)
    logger.Warn(c, "interrupted workflow runs could not be ended at start", {{"error", ErrorText(n.error())}});
  else if (*n > 0)
    logger.Warn(c, "workflow runs left running without an open task by an earlier process ended failed",
                {{"count", static_cast<int64_t>(*n)}});
}

Status ensureDefaultAdmin(const ctx::Context& c, const db::Database& database, const log::Logger& logger,
                          const EnvFunc& env) {
  return startup::EnsureDefaultAdmin(c, database,
                                     {.username = envOr(env, "DEFAULT_ADMIN_USERNAME", "admin"),
                                      .password = envOr(env, "DEFAULT_ADMIN_PASSWORD", kBuiltInAdminPassword),
                                      .builtin_password = kBuiltInAdminPassword,
                                      .reset = env("DEFAULT_ADMIN_RESET") == "1",
                                      .name = "Admin User",
                                      .email = "admin@caldrin.local",
                                      .check_file = "data/.default_admin_check"},
                                     logger);
}

}  // namespace vantri::caldrin::server
