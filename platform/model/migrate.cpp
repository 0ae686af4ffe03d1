/*
 * Brings a database up to the described tables by running db::Migrate over two fixed lists of
 * record types. Each list yields both the table names and the migration, so the two cannot drift
 * apart. The platform run can add audit tables after its list; the AI run first repairs an older
 * ontology_properties table. A failure ends the run at once, and no transaction is opened here.
 */
#include "platform/model/migrate.h"

#include <algorithm>
#include <string_view>

#include "platform/db/migrate.h"
#include "platform/model/model.h"

namespace vantri::model {
namespace {

// The order of T is the migration order. Put a new record after the records it refers to, because
// a foreign key needs its target table to exist.
template <class... T>
struct Records {
  static std::vector<std::string> Names() { return {db::TableOf<T>().Name()...}; }
  static Status Migrate(const ctx::Context& ctx, const db::Session& s, const db::MigrateOptions& o) {
    // The fold runs left to right and stops at the first failed status, which st then keeps: if
    // Role fails, UserRole is not tried.
    Status st;
    (void)((st = db::Migrate<T>(ctx, s, o)) && ...);
    return st;
  }
};

using PlatformRecords =
    Records<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy,
            ColumnLevelSecurityPolicy, RoleCLSPolicy, ABACPolicy, Setting, DataSource, TableSchema,
            ColumnSchema, LlmRoute, LlmProvider, LLMCallLog, NLQQueryLog, GuardedRoleName>;

using AIProductRecords =
    Records<AgentDefinition, ToolDefinition, AgentTask, AgentStepLog, EvalTestCase, EvalRun,
            EvalCaseResult, UserFeedback, Conversation, ConversationHistory, MessageFeedback,
            KnowledgeDirectory, KnowledgeDocument, KnowledgeVersion, KnowledgeChunk, Prompt,
            MetricDefinition, OntologyObjectType, OntologyProperty, OntologyLinkType,
            OrchestrationTask, OrchestrationSubTask, OrchestrationAgent, RAGChannelConfig,
            RAGCallLog, RAGIndexState, SensitiveColumn, WorkflowDefinition, WorkflowExecution,
            WorkflowNodeExecution>;

// The column names of a table; empty when there is no such table.
Result<std::vector<std::string>> TableColumns(const ctx::Context& ctx, const db::Session& s,
                                              const std::string& table) {
  // The information_schema queries are limited to the current schema or database, so a table of
  // the same name elsewhere is not counted. A missing table gives no rows rather than an error.
  std::string_view sql;
  switch (s.GetDialect()) {
    case db::Dialect::SQLite:
      sql = "SELECT name FROM pragma_table_info(?)";
      break;
    case db::Dialect::Postgres:
      sql = "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = current_schema() AND table_name = ?";
      break;
    case db::Dialect::MySQL:
      sql = "SELECT column_name FROM information_schema.columns "
            "WHERE table_schema = DATABASE() AND table_name = ?";
      break;
  }
  VT_TRY(auto rows, s.Query(ctx, sql, {table}));
  std::vector<std::string> names;
  for (const auto& row : rows) {
    VT_TRY(auto name, db::ToText(row[0]));
    names.push_back(std::move(name));
  }
  return names;
}

// Older ontology_properties tables were created without data_type; adding
// it as NOT NULL needs a default for the rows already there.
Status AddOntologyDataType(const ctx::Context& ctx, const db::Session& s) {
  const std::string table = OntologyProperty::TableName();
  VT_TRY(auto columns, TableColumns(ctx, s, table));
  // No columns means no table yet, and the later migration creates it complete. A data_type
  // already there makes a repeated run do nothing.
  if (columns.empty() || std::ranges::find(columns, "data_type") != columns.end()) return {};
  const auto d = s.GetDialect();
  // Identifiers cannot be bound as parameters, so they are quoted into the text.
  auto res = s.Exec(ctx, "ALTER TABLE " + db::QuoteIdent(d, table) + " ADD COLUMN " +
                             db::QuoteIdent(d, "data_type") + " text NOT NULL DEFAULT 'text'");
  if (!res) return Fail(Wrap("failed to add data_type to " + table + ": ", res.error()));
  return {};
}

}  // namespace

std::vector<std::string> PlatformTableNames() { return PlatformRecords::Names(); }

std::vector<std::string> AIProductTableNames() { return AIProductRecords::Names(); }

Status MigratePlatformTables(const ctx::Context& ctx, const db::Session& s,
                             const MigrateOptions& options) {
  const db::MigrateOptions o{.foreign_keys = options.foreign_keys};
  VT_CHECK(PlatformRecords::Migrate(ctx, s, o));
  // The AuditLog description is reused under the product's own table name.
  if (!options.audit_table.empty())
    VT_CHECK(db::Migrate(ctx, s, db::TableOf<AuditLog>().WithName(options.audit_table), o));
  if (options.audit_archives) VT_CHECK(db::Migrate<AuditArchive>(ctx, s, o));
  return {};
}

Status MigrateAIProductTables(const ctx::Context& ctx, const db::Session& s) {
  // Must come before the list: once db::Migrate reaches ontology_properties, the column has to be
  // there already.
  VT_CHECK(AddOntologyDataType(ctx, s));
  return AIProductRecords::Migrate(ctx, s, {});
}

}  // namespace vantri::model
