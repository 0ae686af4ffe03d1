/*
 * Checks the JSON that ToJson gives for records built in memory, without a database. Some tests
 * compare the whole written text, which pins key order as well as values; others pick out single
 * members. Together they tell apart the forms an empty value can take: left out, null, an object
 * with Valid false, an empty array or a plain zero.
 */
#include "platform/model/json.h"

#include <gtest/gtest.h>

namespace vantri::model {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed RFC 3339 text.
Time At(std::string_view rfc3339) { return *text::ParseRFC3339(rfc3339); }

// base_url, error, user_id and app carry omit_empty in the table description, so their keys are
// missing at first. task_name, provider and model lack it and appear as empty text, as do the zero
// counts and the false flag.
TEST(ModelJson, LeftOutWhenEmpty) {
  LLMCallLog log;
  log.ID = 7;
  log.TraceID = "t1";
  log.Cost = 0.5;
  log.Success = true;
  log.CreatedAt = At("2024-05-01T10:00:00.25Z");
  EXPECT_EQ(json::Write(ToJson(log)),
            R"({"id":7,"trace_id":"t1","task_name":"","provider":"","model":"",)"
            R"("prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cost":0.5,)"
            R"("latency_ms":0,"success":true,"degraded":false,)"
            R"("created_at":"2024-05-01T10:00:00.25Z"})");

  log.BaseURL = "http://m";
  log.Error = "boom";
  log.UserID = "u";
  log.App = "ostrel";
  Json j = ToJson(log);
  EXPECT_EQ(j["base_url"], "http://m");
  EXPECT_EQ(j["error"], "boom");
  EXPECT_EQ(j["user_id"], "u");
  EXPECT_EQ(j["app"], "ostrel");
}

// The absent Description becomes an object with an empty String and Valid false, while the unset
// UpdatedAt is written as the year 1 zero time, not as null.
TEST(ModelJson, FieldNamesWithNullObjects) {
  ABACPolicy p;
  p.ID = 3;
  p.PolicyName = "p";
  p.Resource = "table";
  p.Effect = "deny";
  p.Priority = 2;
  p.IsEnabled = true;
  p.CreatedAt = At("2024-01-02T03:04:05Z");
  EXPECT_EQ(json::Write(ToJson(p)),
            R"({"ID":3,"PolicyName":"p","Description":{"String":"","Valid":false},)"
            R"("Resource":"table","ResourceID":"","UserAttribute":"","UserValue":"",)"
            R"("Effect":"deny","Priority":2,"IsEnabled":true,)"
            R"("CreatedAt":"2024-01-02T03:04:05Z","UpdatedAt":"0001-01-01T00:00:00Z"})");
  p.Description = "d";
  EXPECT_EQ(json::Write(ToJson(p)["Description"]), R"({"String":"d","Valid":true})");

  User u;
  // Zero is a present age: Valid tells whether the optional holds a value, not whether that value
  // is non-zero.
  u.Age = 0;
  u.HashedPassword = "$2b$10$hash";
  Json uj = ToJson(u);
  EXPECT_FALSE(uj.contains("HashedPassword"));
  EXPECT_EQ(json::Write(uj["Age"]), R"({"Int64":0,"Valid":true})");
  EXPECT_EQ(json::Write(uj["Email"]), R"({"String":"","Valid":false})");
  EXPECT_EQ(uj["Roles"], Json::array());
}

// Permissions has three states: absent gives null, a filled list gives its records, and a present
// but empty list gives []. CreatedAt is set on both records yet appears in neither text.
TEST(ModelJson, RolePermissionsNullUntilLoaded) {
  Role r;
  r.ID = 1;
  r.RoleName = "admin";
  r.CreatedAt = At("2024-01-01T00:00:00Z");
  EXPECT_EQ(json::Write(ToJson(r)), R"({"id":1,"role_name":"admin","permissions":null})");

  RolePermission perm;
  perm.ID = 9;
  perm.RoleID = 1;
  perm.PermissionType = std::string(PermissionTypeRowLevelFilter);
  perm.ResourceName = "orders";
  perm.FilterCondition = "region = 'north'";
  perm.CreatedAt = At("2024-01-01T00:00:00Z");
  r.Permissions.emplace({perm});
  EXPECT_EQ(json::Write(ToJson(r)),
            R"({"id":1,"role_name":"admin","permissions":[{"id":9,"role_id":1,)"
            R"("permission_type":"ROW_LEVEL_FILTER","resource_name":"orders",)"
            R"("filter_condition":{"String":"region = 'north'","Valid":true}}]})");
  r.Permissions.emplace();
  EXPECT_EQ(ToJson(r)["permissions"], Json::array());
}

// The "-" key keeps a filled secret out of the object. The cost column is cost_per1_k in the table
// but cost_per_1k in JSON, and kind and is_active come from the struct's initializers.
TEST(ModelJson, HiddenAndRenamedKeys) {
  LlmProvider p;
  p.Name = "main";
  p.APIKeyEncrypted = "c2VjcmV0";
  p.CostPer1K = 0.002;
  Json j = ToJson(p);
  EXPECT_FALSE(j.contains("api_key_encrypted"));
  EXPECT_EQ(json::Write(j["cost_per_1k"]), "0.002");
  EXPECT_EQ(j["kind"], "openai_compatible");
  EXPECT_EQ(j["is_active"], true);

  NLQQueryLog q;
  // user_rating has neither omit_empty nor null_object: absent is null, present is the bare
  // number.
  EXPECT_TRUE(ToJson(q)["user_rating"].is_null());
  q.UserRating = 4;
  EXPECT_EQ(ToJson(q)["user_rating"], 4);
}

// DataSource is no column of the table, yet it must stand right after DataSourceID, and Columns
// must close the object. Comparing the collected keys in sequence catches a member put in the
// wrong place.
TEST(ModelJson, RelationsInFieldOrder) {
  TableSchema t;
  t.ID = 2;
  t.DataSourceID = 5;
  t.DataSource.Name = "wh";
  t.TableName = "orders";
  t.Schema = "public";
  ColumnSchema c;
  c.ColumnName = "id";
  t.Columns.push_back(c);
  Json j = ToJson(t);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "DataSourceID", "DataSource", "TableName",
                                            "Schema", "Description", "SelectionLogic",
                                            "CreatedAt", "UpdatedAt", "Columns"}));
  EXPECT_EQ(j["DataSource"]["Name"], "wh");
  EXPECT_EQ(json::Write(j["Schema"]), R"({"String":"public","Valid":true})");
  EXPECT_EQ(j["Columns"][0]["ColumnName"], "id");

  UserRole ur;
  ur.UserID = "u1";
  ur.RoleID = 4;
  keys.clear();
  Json urj = ToJson(ur);
  for (const auto& [k, v] : urj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"UserID", "User", "RoleID", "Role"}));
}

TEST(ModelJson, AIRecords) {
  AgentTask task;
  task.ID = "t1";
  task.Goal = "g";
  task.CreatedBy = "u1";
  Json j = ToJson(task);
  for (const char* key : {"result_summary", "error", "result_json", "started_at", "completed_at",
                          "steps"})
    EXPECT_FALSE(j.contains(key)) << key;
  EXPECT_EQ(j["mode"], "plan_execute");
  EXPECT_EQ(j["status"], "pending");
  task.StartedAt = At("2024-03-01T08:00:00Z");
  AgentStepLog step;
  step.Order = 1;
  step.ToolName = "sql";
  task.Steps.push_back(step);
  j = ToJson(task);
  EXPECT_EQ(j["started_at"], "2024-03-01T08:00:00Z");
  ASSERT_EQ(j["steps"].size(), 1u);
  EXPECT_EQ(j["steps"][0]["order"], 1);
  EXPECT_EQ(j.back(), j["steps"]);

  OrchestrationTask orch;
  EXPECT_FALSE(ToJson(orch).contains("sub_tasks"));
  orch.SubTasks.emplace_back();
  EXPECT_EQ(ToJson(orch)["sub_tasks"][0]["priority"], 1);

  MetricDefinition m;
  m.MetricName = "gmv";
  m.DataSourceID = 3;
  m.DataSourceName = "wh";
  j = ToJson(m);
  // DataSourceID is set to 3, so the missing key shows that the column is hidden, not left out for
  // being empty.
  EXPECT_FALSE(j.contains("data_source_id"));
  EXPECT_EQ(json::Write(j["metric_alias"]), R"({"String":"","Valid":false})");
  EXPECT_EQ(json::Write(j["data_source_name"]), R"({"String":"wh","Valid":true})");

  OntologyObjectType o;
  o.Synonyms = "x";
  j = ToJson(o);
  EXPECT_FALSE(j.contains("synonyms"));
  EXPECT_EQ(json::Write(j["data_source_id"]), R"({"Int64":0,"Valid":false})");

  KnowledgeDirectory dir;
  EXPECT_FALSE(ToJson(dir).contains("parent_id"));
  EXPECT_FALSE(ToJson(dir).contains("description"));
  // Only an absent parent is left out; a present 0 is written.
  dir.ParentID = 0;
  EXPECT_EQ(ToJson(dir)["parent_id"], 0);

  WorkflowExecution run;
  j = ToJson(run);
  // Two unset times of one record differ: started_at stays as null, completed_at is dropped.
  EXPECT_TRUE(j["started_at"].is_null());
  EXPECT_FALSE(j.contains("completed_at"));

  ConversationHistory msg;
  msg.MessageID = "m1";
  msg.Author = "USER";
  j = ToJson(msg);
  EXPECT_EQ(j["Conversation"]["History"], Json::array());
  EXPECT_TRUE(j["Feedback"].is_null());
  EXPECT_EQ(json::Write(j["DataSourceID"]), R"({"Int64":0,"Valid":false})");
}

}  // namespace
}  // namespace vantri::model
