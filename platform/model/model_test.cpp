/*
 * Checks the table descriptions of the persistent records without a database. A type-list helper
 * reads the description of each listed record type, together with the column values of a
 * default-constructed record, into plain structs that the tests can search by name. The tests then
 * compare names, columns, options, time stamping, indexes and defaults with literal expectations.
 * A schema change therefore has to be made in both places, and a new record type is covered only
 * once it is added to one of the two type lists here.
 */
#include "platform/model/model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantri::model {
namespace {

// A type-independent copy of one table's description. The record types differ, so their
// descriptions can share a vector only after being flattened into this struct.
struct TableInfo {
  std::string name;
  std::vector<db::ColumnDef> columns;
  std::vector<db::IndexDef> indexes;
  // Column name -> the value of that column in a default-constructed record.
  std::map<std::string, db::Value> initial;
};

// Builds the TableInfo for record type T. T must be default-constructible, because the initial
// values are read from a fresh record rather than from the column options.
template <class T>
TableInfo Info() {
  const auto& t = db::TableOf<T>();
  // Name, columns and indexes are copied, and the fourth member starts empty for the loop below to
  // fill.
  TableInfo info{t.Name(), t.Columns(), t.Indexes(), {}};
  // Value-initialising means that members without an initialiser of their own are zeroed for plain
  // types, so the values read below are determinate.
  T rec{};
  // Get takes a column position, so i has to run over the same Columns() sequence that supplies
  // the name. Every column ends up with an entry, which the defaults test relies on when it calls
  // at().
  for (size_t i = 0; i < t.Columns().size(); ++i) info.initial[t.Columns()[i].name] = t.Get(rec, i);
  return info;
}

// Expands to one Info call per type. Elements of a braced list are evaluated and stored left to
// right, so the result has the order of the template arguments, and the name lists in
// DeclaredTableNames depend on that.
template <class... T>
std::vector<TableInfo> Infos() {
  return {Info<T>()...};
}

// The order here is compared literally with the expected platform names, so a type added here
// needs its table name at the same position in that list.
std::vector<TableInfo> PlatformTables() {
  return Infos<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy,
               ColumnLevelSecurityPolicy, RoleCLSPolicy, ABACPolicy, Setting, DataSource,
               TableSchema, ColumnSchema, AuditLog, AuditArchive, LlmRoute, LlmProvider,
               LLMCallLog, NLQQueryLog>();
}

// The counterpart for the AI product's tables, with the same rule: the type order must match the
// second expected list in DeclaredTableNames.
std::vector<TableInfo> AIProductTables() {
  return Infos<AgentDefinition, ToolDefinition, AgentTask, AgentStepLog, EvalTestCase, EvalRun,
               EvalCaseResult, UserFeedback, MessageFeedback, Conversation, ConversationHistory,
               KnowledgeDirectory, KnowledgeDocument, KnowledgeVersion, KnowledgeChunk, Prompt,
               MetricDefinition, OntologyObjectType, OntologyProperty, OntologyLinkType,
               OrchestrationTask, OrchestrationSubTask, OrchestrationAgent, RAGChannelConfig,
               RAGCallLog, RAGIndexState, SensitiveColumn, WorkflowDefinition,
               WorkflowExecution, WorkflowNodeExecution>();
}

// Platform tables come first, then the AI product's. The lookups go by name, so the tests using
// this combined list do not depend on the order.
std::vector<TableInfo> AllTables() {
  auto all = PlatformTables();
  // The temporary vector lives until the loop ends and nobody else sees it, so its elements can be
  // moved out instead of copying their columns and maps.
  for (auto& t : AIProductTables()) all.push_back(std::move(t));
  return all;
}

// Returns a reference into the given vector, so callers keep that vector in a local variable for
// as long as they use the result.
const TableInfo& Find(const std::vector<TableInfo>& all, const std::string& name) {
  for (const auto& t : all)
    if (t.name == name) return t;
  // A missing table still needs something to refer to. The static empty entry outlives the call,
  // and ADD_FAILURE marks the test as failed without leaving the function, so the caller carries
  // on with a table that has no columns or indexes.
  static const TableInfo none;
  ADD_FAILURE() << "no table " << name;
  return none;
}

// The pointer leads into t.columns and is valid only as long as t is. Null means that no column
// has the name, which is also the result for the empty table Find returns on a miss.
const db::ColumnDef* FindColumn(const TableInfo& t, const std::string& name) {
  for (const auto& c : t.columns)
    if (c.name == name) return &c;
  return nullptr;
}

// Keeps the declared order, since ColumnsInOrder compares sequences and not sets.
std::vector<std::string> ColumnNames(const TableInfo& t) {
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  return names;
}

// Pins the stored table names, several of which cannot be derived from the type name:
// ColumnLevelSecurityPolicy is stored as cls_policies and Setting as system_settings. Renaming a
// C++ type must leave these strings alone.
TEST(ModelTables, DeclaredTableNames) {
  EXPECT_EQ(ColumnLevelSecurityPolicy::TableName(), "cls_policies");
  EXPECT_EQ(RoleCLSPolicy::TableName(), "role_cls_policies");
  EXPECT_EQ(ABACPolicy::TableName(), "abac_policies");
  EXPECT_EQ(Setting::TableName(), "system_settings");
  EXPECT_EQ(AuditLog::TableName(), "audit_log");
  EXPECT_EQ(AuditArchive::TableName(), "audit_archives");
  EXPECT_EQ(LlmRoute::TableName(), "llm_routes");
  EXPECT_EQ(LlmProvider::TableName(), "llm_providers");
  EXPECT_EQ(LLMCallLog::TableName(), "llm_call_logs");
  EXPECT_EQ(NLQQueryLog::TableName(), "nlq_query_logs");

  // Comparing whole vectors catches a missing, an extra and a reordered table alike, which single
  // name checks would not.
  std::vector<std::string> names;
  for (const auto& t : PlatformTables()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "users", "roles", "user_roles", "role_permissions",
                       "row_level_security_policies", "role_rls_policies", "cls_policies",
                       "role_cls_policies", "abac_policies", "system_settings", "data_sources",
                       "table_schemas", "column_schemas", "audit_log", "audit_archives",
                       "llm_routes", "llm_providers", "llm_call_logs", "nlq_query_logs"}));
  // WithName yields the description under another table name, so one record type can serve a
  // differently named table.
  EXPECT_EQ(db::TableOf<AuditLog>().WithName("ostrel_audit_logs").Name(), "ostrel_audit_logs");

  EXPECT_EQ(SensitiveColumn::TableName(), "sensitive_columns");
  EXPECT_EQ(ConversationHistory::TableName(), "conversation_history");
  // The vector is reused. Without clearing it, the platform names would still stand in front of
  // the AI product's names and the comparison would fail.
  names.clear();
  for (const auto& t : AIProductTables()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "agent_definitions", "tool_definitions", "agent_tasks", "agent_step_logs",
                       "eval_test_cases", "eval_runs", "eval_case_results", "user_feedback",
                       "message_feedback", "conversations", "conversation_history",
                       "knowledge_directories", "knowledge_documents", "knowledge_versions",
                       "knowledge_chunks", "prompts", "metric_definitions",
                       "ontology_object_types", "ontology_properties", "ontology_link_types",
                       "orchestration_tasks", "orchestration_sub_tasks", "orchestration_agents",
                       "rag_channel_configs", "rag_call_logs", "rag_index_states",
                       "sensitive_columns", "workflow_definitions", "workflow_executions",
                       "workflow_node_executions"}));
}

// Compares the complete column list of selected tables, so adding, dropping, renaming or moving a
// column in one of them fails here. Names are spelled as stored, including forms such as
// cost_per1_k.
TEST(ModelTables, ColumnsInOrder) {
  const auto all = AllTables();
  struct Case {
    std::string table;
    std::vector<std::string> columns;
  } cases[] = {
      {"users",
       {"id", "username", "hashed_password", "name", "age", "email", "failed_login_attempts",
        "is_locked", "locked_until", "attributes", "created_at", "username_key"}},
      {"roles", {"id", "role_name"}},
      {"user_roles", {"user_id", "role_id"}},
      {"role_permissions",
       {"id", "role_id", "permission_type", "resource_name", "filter_condition", "created_at",
        "updated_at"}},
      {"role_cls_policies", {"role_id", "column_level_security_policy_id"}},
      {"table_schemas",
       {"id", "data_source_id", "table_name", "description", "selection_logic", "created_at",
        "updated_at"}},
      {"audit_log",
       {"id", "user_id", "timestamp", "event_type", "action_details", "result", "ref_type",
        "ref_id", "step_type", "prev_hash", "hash"}},
      {"llm_providers",
       {"id", "name", "kind", "base_url", "api_key_encrypted", "default_model", "cost_per1_k",
        "weight", "is_active", "priority", "description", "created_at", "updated_at"}},
      {"conversation_history",
       {"id", "conversation_id", "session_id", "message_id", "author", "content", "explanation",
        "sql_query", "data_result", "timestamp", "visualization_config", "intent_info",
        "rag_context", "sql_explanation", "analysis_path", "share_id", "data_source_id"}},
      {"rag_channel_configs", {"id", "channel", "enabled", "weight", "updated_at"}},
      {"rag_index_states", {"id", "data_source", "type", "indexed_at", "item_count"}},
      {"sensitive_columns",
       {"id", "table_name", "column_name", "sensitivity_type", "masking_method", "description",
        "created_at", "updated_at", "pair_key"}},
      {"workflow_node_executions",
       {"id", "execution_id", "node_id", "node_type", "node_config_json", "status", "input_json",
        "output_json", "error_message", "retry_count", "started_at", "completed_at",
        "duration_ms"}},
  };
  // For an unknown table Find reports the failure itself, and the empty column list then fails
  // this comparison as well, with the table name in the message.
  for (const auto& c : cases) EXPECT_EQ(ColumnNames(Find(all, c.table)), c.columns) << c.table;
}

// Spot-checks the options of individual columns; tables and columns without a row here are not
// covered by this test.
TEST(ModelTables, ColumnDefinitions) {
  const auto all = AllTables();
  using K = db::ColumnKind;
  // Rows are filled by position, so the order of these members decides what each literal means.
  // For users.email the flags true, false, false, false, true, false read as nullable and unique,
  // and nothing else.
  struct Case {
    std::string table, column;
    K kind;
    std::string type;
    // nullable and not_null are separate properties of a column and not opposites. Both are false
    // for users.is_locked, for example, while no row has both set.
    bool nullable, not_null, pk, serial, unique, indexed;
    // Defaults are compared as the text in the column options: strings carry their own single
    // quotes, as in 'pending', while numbers and booleans do not. Empty means no default. A
    // reference is written as table.column, such as users.id.
    std::string default_value, references;
  } cases[] = {
      {"users", "id", K::Text, "varchar(255)", false, false, true, false, false, false, "", ""},
      {"users", "username", K::Text, "", false, true, false, false, true, false, "", ""},
      {"users", "email", K::Text, "", true, false, false, false, true, false, "", ""},
      {"users", "age", K::Integer, "", true, false, false, false, false, false, "", ""},
      {"users", "is_locked", K::Boolean, "", false, false, false, false, false, false, "false", ""},
      {"users", "locked_until", K::Time, "", true, false, false, false, false, false, "", ""},
      {"roles", "id", K::Integer, "", false, false, true, true, false, false, "", ""},
      {"user_roles", "user_id", K::Text, "varchar(255)", false, false, true, false, false, false,
       "", "users.id"},
      {"user_roles", "role_id", K::Integer, "", false, false, true, false, false, false, "",
       "roles.id"},
      {"role_permissions", "role_id", K::Integer, "", false, true, false, false, false, true, "",
       "roles.id"},
      {"role_permissions", "permission_type", K::Text, "varchar(50)", false, true, false, false,
       false, false, "", ""},
      {"role_rls_policies", "row_level_security_policy_id", K::Integer, "", false, false, true,
       false, false, false, "", "row_level_security_policies.id"},
      {"role_cls_policies", "column_level_security_policy_id", K::Integer, "", false, false, true,
       false, false, false, "", "cls_policies.id"},
      {"cls_policies", "target_table", K::Text, "", false, false, false, false, false, true, "",
       ""},
      {"abac_policies", "priority", K::Integer, "", false, false, false, false, false, true, "0",
       ""},
      {"abac_policies", "is_enabled", K::Boolean, "", false, false, false, false, false, false, "",
       ""},
      {"system_settings", "setting_type", K::Text, "varchar(50)", true, false, false, false, false,
       false, "", ""},
      {"data_sources", "connection_config", K::Text, "jsonb", false, true, false, false, false,
       false, "", ""},
      {"column_schemas", "table_schema_id", K::Integer, "", false, true, false, false, false, true,
       "", "table_schemas.id"},
      {"audit_log", "timestamp", K::Time, "", false, false, false, false, false, false, "", ""},
      {"audit_log", "prev_hash", K::Text, "varchar(64)", false, false, false, false, false, true,
       "", ""},
      {"audit_log", "ref_id", K::Text, "varchar(255)", true, false, false, false, false, true, "",
       ""},
      {"audit_archives", "product", K::Text, "varchar(32)", true, false, false, false, false,
       false, "", ""},
      {"llm_routes", "enabled", K::Boolean, "", false, false, false, false, false, false, "true",
       ""},
      {"llm_providers", "kind", K::Text, "", false, true, false, false, false, false,
       "'openai_compatible'", ""},
      {"llm_providers", "cost_per1_k", K::Real, "", false, false, false, false, false, false, "0",
       ""},
      {"llm_providers", "base_url", K::Text, "varchar(512)", false, false, false, false, false,
       false, "", ""},
      {"llm_call_logs", "created_at", K::Time, "", false, false, false, false, false, true, "", ""},
      {"nlq_query_logs", "id", K::Text, "", false, false, true, false, false, false, "", ""},
      {"nlq_query_logs", "user_rating", K::Integer, "", true, false, false, false, false, false,
       "", ""},
      {"agent_definitions", "version", K::Text, "varchar(64)", false, true, false, false, false,
       false, "'v1'", ""},
      {"tool_definitions", "builtin", K::Boolean, "", false, false, false, false, false, false,
       "true", ""},
      {"tool_definitions", "enabled", K::Boolean, "", false, true, false, false, false, false, "",
       ""},
      {"agent_tasks", "status", K::Text, "", false, true, false, false, false, true, "'pending'",
       ""},
      {"agent_tasks", "started_at", K::Time, "", true, false, false, false, false, false, "", ""},
      {"eval_test_cases", "data_source", K::Text, "", false, true, false, false, false, true,
       "'ostrel_demo_warehouse'", ""},
      {"eval_runs", "avg_latency_ms", K::Real, "", false, false, false, false, false, false, "",
       ""},
      {"user_feedback", "rating", K::Integer, "", true, false, false, false, false, true, "", ""},
      {"message_feedback", "message_id", K::Text, "", false, true, false, false, true, false, "",
       "conversation_history.message_id"},
      {"conversations", "user_id", K::Text, "varchar(255)", false, true, false, false, false, true,
       "", "users.id"},
      {"conversation_history", "data_result", K::Text, "jsonb", true, false, false, false, false,
       false, "", ""},
      {"conversation_history", "share_id", K::Text, "", true, false, false, false, true, false, "",
       ""},
      {"knowledge_documents", "version", K::Integer, "", false, true, false, false, false, false,
       "1", ""},
      {"knowledge_versions", "document_id", K::Integer, "", false, true, false, false, false, true,
       "", ""},
      {"metric_definitions", "metric_alias", K::Text, "", true, false, false, false, true, false,
       "", ""},
      {"ontology_properties", "data_type", K::Text, "varchar(32)", false, true, false, false,
       false, false, "", ""},
      {"ontology_link_types", "cardinality", K::Text, "", false, true, false, false, false, false,
       "'1:N'", ""},
      {"orchestration_agents", "max_concurrency", K::Integer, "", false, true, false, false, false,
       false, "3", ""},
      {"rag_channel_configs", "weight", K::Real, "", false, true, false, false, false, false, "0",
       ""},
      {"rag_index_states", "type", K::Text, "varchar(50)", false, true, false, false, false, true,
       "", ""},
      {"sensitive_columns", "table_name", K::Text, "", false, true, false, false, false, true, "",
       ""},
      {"workflow_executions", "started_at", K::Time, "", true, false, false, false, false, false,
       "", ""},
  };
  for (const auto& c : cases) {
    const auto* col = FindColumn(Find(all, c.table), c.column);
    // Has to be an ASSERT: the lines below dereference col, and a null pointer would crash the
    // whole test program. It ends this test, so later rows are not checked until the missing
    // column is resolved.
    ASSERT_NE(col, nullptr) << c.table << "." << c.column;
    const auto& o = col->options;
    // Adds table and column to every failure message in this iteration, since the checks below
    // print only the differing values.
    SCOPED_TRACE(c.table + "." + c.column);
    EXPECT_EQ(col->kind, c.kind);
    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(col->nullable, c.nullable);
    EXPECT_EQ(o.not_null, c.not_null);
    EXPECT_EQ(o.primary_key, c.pk);
    EXPECT_EQ(o.auto_increment, c.serial);
    EXPECT_EQ(o.unique, c.unique);
    EXPECT_EQ(o.indexed, c.indexed);
    EXPECT_EQ(o.default_value, c.default_value);
    EXPECT_EQ(o.references, c.references);
  }
}

// Enforces a naming rule over every column of every listed table: the name decides whether the
// time is filled in automatically. A new column that is stamped but named differently fails until
// the conditions here are extended.
TEST(ModelTables, TimesSetAtInsertAndWrite) {
  for (const auto& t : AllTables()) {
    for (const auto& c : t.columns) {
      SCOPED_TRACE(t.name + "." + c.name);
      // timestamp counts as an insertion time in just these two tables. In another table a column
      // of that name would reach the last branch and must not be stamped.
      if (c.name == "created_at" || c.name == "indexed_at" ||
          ((t.name == "audit_log" || t.name == "conversation_history") && c.name == "timestamp")) {
        EXPECT_TRUE(c.options.set_at_insert);
        EXPECT_FALSE(c.options.set_at_write);
      } else if (c.name == "updated_at") {
        // Only the write flag is checked for updated_at; whether set_at_insert is also set is left
        // open.
        EXPECT_TRUE(c.options.set_at_write);
      } else {
        // Takes in time columns such as started_at and locked_until, which must carry neither
        // flag, along with all columns that hold no time.
        EXPECT_FALSE(c.options.set_at_insert || c.options.set_at_write);
      }
    }
  }
}

// Checks the indexes declared on the table as a whole. Single-column indexes appear as the indexed
// flag of a column instead and are covered by ColumnDefinitions.
TEST(ModelTables, CompositeIndexes) {
  const auto all = AllTables();
  struct Case {
    std::string table, index;
    std::vector<std::string> columns;
    // Rows that leave this out expect a unique index; only the nlq_query_logs row sets it to
    // false.
    bool unique = true;
  } cases[] = {
      {"table_schemas", "idx_data_source_table", {"data_source_id", "table_name"}},
      {"column_schemas", "idx_table_column", {"table_schema_id", "column_name"}},
      {"llm_routes", "idx_llm_route_task_alias", {"task_type", "model_alias"}},
      {"knowledge_versions", "idx_kv_doc_version", {"document_id", "version"}},
      {"prompts", "idx_prompt_name_version", {"name", "version"}},
      {"nlq_query_logs",
       "idx_nlq_query_logs_user_status_rating",
       {"user_id", "execution_status", "user_rating", "created_at"},
       false},
  };
  for (const auto& c : cases) {
    const auto& t = Find(all, c.table);
    // Guards the indexes[0] accesses below, which would be undefined on an empty vector. It also
    // covers an unknown table, for which Find returns one without indexes.
    ASSERT_EQ(t.indexes.size(), 1u) << c.table;
    EXPECT_EQ(t.indexes[0].name, c.index);
    EXPECT_EQ(t.indexes[0].columns, c.columns);
    EXPECT_EQ(t.indexes[0].unique, c.unique);
  }
  // The loop above established one index in each of the six listed tables, so a total of six
  // proves that no other table declares any. A new composite index needs a row above and a higher
  // total here.
  size_t composite = 0;
  for (const auto& t : all) composite += t.indexes.size();
  EXPECT_EQ(composite, 6u);
}

// A declared default and the member's initial value agree, so a record left
// unset stores the column default.
db::Value ParseDefault(const db::ColumnDef& c) {
  const std::string& d = c.options.default_value;
  // The column kind decides how the text is read, so that the result can be compared with the
  // value Get returned for the member.
  switch (c.kind) {
    case db::ColumnKind::Boolean:
      return d == "true";
    case db::ColumnKind::Integer:
      // std::stoll returns long long, which on some platforms is a different type from int64_t, so
      // the cast fixes the type handed to db::Value. Text that is not a number makes stoll throw,
      // which fails the test.
      return static_cast<int64_t>(std::stoll(d));
    case db::ColumnKind::Real:
      return std::stod(d);
    default:
      // Strips the quotes of a string default: 'v1' has four characters, so substr(1, 2) gives v1.
      // The size test comes first so that front() is never called on an empty string and size() -
      // 2 cannot wrap around.
      return d.size() >= 2 && d.front() == '\'' ? d.substr(1, d.size() - 2) : d;
  }
}

TEST(ModelTables, MemberInitialisersMatchColumnDefaults) {
  for (const auto& t : AllTables()) {
    for (const auto& c : t.columns) {
      // Columns without a default are left out. There is nothing to compare, and an empty text
      // would make stoll or stod throw.
      if (c.options.default_value.empty()) continue;
      // at() is needed because the table is const here and operator[] of a map is not. For
      // llm_providers.kind the default 'openai_compatible' is unquoted and compared with the
      // member of a new LlmProvider.
      EXPECT_EQ(t.initial.at(c.name), ParseDefault(c)) << t.name << "." << c.name;
    }
  }
  // These two read the members directly, so they hold even if the column were to lose its declared
  // default and be skipped by the loop.
  EXPECT_TRUE(LlmRoute{}.Enabled);
  EXPECT_EQ(LlmProvider{}.Weight, 1);
}

}  // namespace
}  // namespace vantri::model
