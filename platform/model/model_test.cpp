#include "platform/model/model.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantri::model {
namespace {

struct TableInfo {
  std::string name;
  std::vector<db::ColumnDef> columns;
  std::vector<db::IndexDef> indexes;
  // Column name -> the value of that column in a default-constructed record.
  std::map<std::string, db::Value> initial;
};

template <class T>
TableInfo Info() {
  const auto& t = db::TableOf<T>();
  TableInfo info{t.Name(), t.Columns(), t.Indexes(), {}};
  T rec{};
  for (size_t i = 0; i < t.Columns().size(); ++i) info.initial[t.Columns()[i].name] = t.Get(rec, i);
  return info;
}

template <class... T>
std::vector<TableInfo> Infos() {
  return {Info<T>()...};
}

std::vector<TableInfo> AllTables() {
  return Infos<User, Role, UserRole, RolePermission, RowLevelSecurityPolicy, RoleRLSPolicy,
               ColumnLevelSecurityPolicy, RoleCLSPolicy, ABACPolicy, Setting, DataSource,
               TableSchema, ColumnSchema, AuditLog, AuditArchive, LlmRoute, LlmProvider,
               LLMCallLog, NLQQueryLog>();
}

const TableInfo& Find(const std::vector<TableInfo>& all, const std::string& name) {
  for (const auto& t : all)
    if (t.name == name) return t;
  static const TableInfo none;
  ADD_FAILURE() << "no table " << name;
  return none;
}

const db::ColumnDef* FindColumn(const TableInfo& t, const std::string& name) {
  for (const auto& c : t.columns)
    if (c.name == name) return &c;
  return nullptr;
}

std::vector<std::string> ColumnNames(const TableInfo& t) {
  std::vector<std::string> names;
  for (const auto& c : t.columns) names.push_back(c.name);
  return names;
}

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

  std::vector<std::string> names;
  for (const auto& t : AllTables()) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "users", "roles", "user_roles", "role_permissions",
                       "row_level_security_policies", "role_rls_policies", "cls_policies",
                       "role_cls_policies", "abac_policies", "system_settings", "data_sources",
                       "table_schemas", "column_schemas", "audit_log", "audit_archives",
                       "llm_routes", "llm_providers", "llm_call_logs", "nlq_query_logs"}));
  EXPECT_EQ(db::TableOf<AuditLog>().WithName("ostrel_audit_logs").Name(), "ostrel_audit_logs");
}

TEST(ModelTables, ColumnsInOrder) {
  const auto all = AllTables();
  struct Case {
    std::string table;
    std::vector<std::string> columns;
  } cases[] = {
      {"users",
       {"id", "username", "hashed_password", "name", "age", "email", "failed_login_attempts",
        "is_locked", "attributes", "created_at"}},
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
  };
  for (const auto& c : cases) EXPECT_EQ(ColumnNames(Find(all, c.table)), c.columns) << c.table;
}

TEST(ModelTables, ColumnDefinitions) {
  const auto all = AllTables();
  using K = db::ColumnKind;
  struct Case {
    std::string table, column;
    K kind;
    std::string type;
    bool nullable, not_null, pk, serial, unique, indexed;
    std::string default_value, references;
  } cases[] = {
      {"users", "id", K::Text, "varchar(255)", false, false, true, false, false, false, "", ""},
      {"users", "username", K::Text, "", false, true, false, false, true, false, "", ""},
      {"users", "email", K::Text, "", true, false, false, false, true, false, "", ""},
      {"users", "age", K::Integer, "", true, false, false, false, false, false, "", ""},
      {"users", "is_locked", K::Boolean, "", false, false, false, false, false, false, "false", ""},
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
  };
  for (const auto& c : cases) {
    const auto* col = FindColumn(Find(all, c.table), c.column);
    ASSERT_NE(col, nullptr) << c.table << "." << c.column;
    const auto& o = col->options;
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

TEST(ModelTables, TimesSetAtInsertAndWrite) {
  for (const auto& t : AllTables()) {
    for (const auto& c : t.columns) {
      SCOPED_TRACE(t.name + "." + c.name);
      if (c.name == "created_at" || (t.name == "audit_log" && c.name == "timestamp")) {
        EXPECT_TRUE(c.options.set_at_insert);
        EXPECT_FALSE(c.options.set_at_write);
      } else if (c.name == "updated_at") {
        EXPECT_TRUE(c.options.set_at_write);
      } else {
        EXPECT_FALSE(c.options.set_at_insert || c.options.set_at_write);
      }
    }
  }
}

TEST(ModelTables, CompositeIndexes) {
  const auto all = AllTables();
  struct Case {
    std::string table, index;
    std::vector<std::string> columns;
  } cases[] = {
      {"table_schemas", "idx_data_source_table", {"data_source_id", "table_name"}},
      {"column_schemas", "idx_table_column", {"table_schema_id", "column_name"}},
      {"llm_routes", "idx_llm_route_task_alias", {"task_type", "model_alias"}},
  };
  for (const auto& c : cases) {
    const auto& t = Find(all, c.table);
    ASSERT_EQ(t.indexes.size(), 1u) << c.table;
    EXPECT_EQ(t.indexes[0].name, c.index);
    EXPECT_EQ(t.indexes[0].columns, c.columns);
    EXPECT_TRUE(t.indexes[0].unique);
  }
  size_t composite = 0;
  for (const auto& t : all) composite += t.indexes.size();
  EXPECT_EQ(composite, 3u);
}

// A declared default and the member's initial value agree, so a record left
// unset stores the column default.
db::Value ParseDefault(const db::ColumnDef& c) {
  const std::string& d = c.options.default_value;
  switch (c.kind) {
    case db::ColumnKind::Boolean:
      return d == "true";
    case db::ColumnKind::Integer:
      return static_cast<int64_t>(std::stoll(d));
    case db::ColumnKind::Real:
      return std::stod(d);
    default:
      return d.size() >= 2 && d.front() == '\'' ? d.substr(1, d.size() - 2) : d;
  }
}

TEST(ModelTables, MemberInitialisersMatchColumnDefaults) {
  for (const auto& t : AllTables()) {
    for (const auto& c : t.columns) {
      if (c.options.default_value.empty()) continue;
      EXPECT_EQ(t.initial.at(c.name), ParseDefault(c)) << t.name << "." << c.name;
    }
  }
  EXPECT_TRUE(LlmRoute{}.Enabled);
  EXPECT_EQ(LlmProvider{}.Weight, 1);
}

}  // namespace
}  // namespace vantri::model
