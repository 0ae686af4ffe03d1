/*
 * Tests the pipeline wiring in two ways: the data-source authorizer is called directly with
 * hand-built contexts, while everything else goes through the HTTP routes as an administrator
 * (Boss) or an ordinary user (Plain). The route tests share a fixture that finds the demo data
 * source, creates pipelines over the API and reads the database where an answer alone proves too
 * little. Run and task rows can change after a response has been sent, so those are polled with
 * Eventually instead of being read once. Requests inside a test depend on their order, because
 * later counts and refusals build on the rows and grants left by earlier ones.
 */
#include "products/caldrin/server/pipeline_wiring.h"

#include <gtest/gtest.h>

#include "platform/auth/user_state.h"
#include "platform/db/db.h"
#include "platform/ierr/ierr.h"
#include "products/caldrin/lineage/lineage.h"
#include "products/caldrin/server/handler_testing.h"
#include "testing/must.h"
#include "testing/poll.h"

namespace vantri::caldrin::server {
namespace {

using vantri::testing::Must;

ctx::Context withCaller(std::string id, std::string name, bool admin, std::vector<std::string> roles = {}) {
  auth::Caller caller;
  caller.UserID = std::move(id);
  caller.Username = std::move(name);
  caller.Admin = admin;
  caller.Roles = std::move(roles);
  // The id is read before the caller is moved away: since C++17 the object a member function is
  // called on is evaluated before that call's arguments, so the first WithValue is finished when
  // the second one's argument is built.
  return ctx::Background()
      .WithValue(std::string(ctx::kUserID), caller.UserID)
      .WithValue("caller", std::shared_ptr<const auth::Caller>(std::make_shared<auth::Caller>(std::move(caller))));
}

// What admits a caller is the Admin flag. With the flag false, neither the user name "admin" nor
// an "admin" entry in Roles is enough, and a context with a user id but no caller is refused
// instead of passing for the system.
TEST(PipelineDataSourceAccess, SystemContextAndAdministratorsByRoleOnly) {
  auto authz = NewDataSourceAccessAuthorizer();
  EXPECT_TRUE(authz->AuthorizeDataSourceAccess(ctx::Background(), 3));
  EXPECT_TRUE(authz->AuthorizeDataSourceAccess(withCaller("u1", "root", true), 3));
  struct Case {
    const char* name;
    ctx::Context c;
  } refused[] = {
      {"named admin without the role", withCaller("u2", "admin", false, {"admin"})},
      {"plain user", withCaller("u3", "bob", false)},
      {"a user id alone is no system context", ctx::Background().WithValue(std::string(ctx::kUserID), std::string("u4"))},
  };
  for (const auto& r : refused) {
    auto st = authz->AuthorizeDataSourceAccess(r.c, 3);
    // Fatal, because the error may only be taken from a result that failed.
    ASSERT_FALSE(st) << r.name;
    auto q = ierr::AsQuendel(st.error());
    ASSERT_TRUE(q) << r.name;
    EXPECT_EQ(q->Status, 403) << r.name;
    EXPECT_EQ(q->Detail, "数据源 3 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问");
  }
}

// ---- the routes, through the program's router

class PipelineRoutesTest : public testing::HandlerTest {
 protected:
  // A fatal assertion in the base SetUp only returns from that function, so the failure has to be
  // checked here before the database is used.
  void SetUp() override {
    HandlerTest::SetUp();
    if (HasFatalFailure()) return;
    auto row = DB().QueryRow(c, "SELECT id FROM data_sources WHERE name = 'caldrin_demo_warehouse'");
    ASSERT_TRUE(row);
    // Looked up by name, so the tests don't depend on the id the demo source was given.
    source = static_cast<uint64_t>(*db::ToInt((*row)[0]));
  }

  // A pipeline of one select step created by the administrator; its id.
  uint64_t Make(const std::string& name, const std::string& sql) {
    // A function that returns a value can't use ASSERT, so a failed creation is recorded by EXPECT
    // and reported as id 0, which the caller may test for.
    auto a = Api("POST", "/pipelines",
                 json::Write(Json{{"name", name},
                                  {"source_connector_id", source},
                                  {"sql_steps", {{{"name", "read"}, {"sql", sql}, {"transform_type", "select"}}}}}),
                 Boss());
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["data"]["id"].is_number() ? a.json["data"]["id"].get<uint64_t>() : 0;
  }
  // First column of the first row as text. A failed query and a NULL both become ordinary strings,
  // so the result can be compared inside a poll and printed when the poll gives up.
  std::string One(const std::string& sql) {
    auto row = DB().QueryRow(c, sql);
    if (!row) return "error: " + ErrorText(row.error());
    auto t = db::ToText((*row)[0]);
    return t ? *t : "null";
  }
  // A select step that counts to n (n large: it runs until stopped).
  static std::string countTo(int64_t n) {
    // The result is a single row whatever n is: for n = 3 the recursion yields 1, 2 and 3 and the
    // outer select returns one row holding 3. The work grows with n, the output doesn't.
    return "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < " + std::to_string(n) +
           ") SELECT count(*) FROM r";
  }

  uint64_t source = 0;
};

// "customers" is created first so that the duplicate name below has something to collide with.
// That case sends a name and no steps, yet expects 409, so the name conflict is reported ahead of
// the missing steps.
TEST_F(PipelineRoutesTest, DefinitionsAndTheirRefusals) {
  const uint64_t id = Make("customers", "SELECT * FROM customers");
  ASSERT_GT(id, 0u);
  const std::string P = "/pipelines/" + std::to_string(id);
  const std::string refused_source = "数据源 " + std::to_string(source) +
                                     " 访问被拒绝：数据源表无归属字段（无 created_by），仅 admin 可访问";
  struct Case {
    const char* method;
    std::string path, body, auth;
    int status;
    std::string error;  // prefix of the error text
  } cases[] = {
      {"POST", "/pipelines",
       json::Write(Json{{"name", "mine"}, {"source_connector_id", source},
                        {"sql_steps", {{{"name", "s"}, {"sql", "SELECT 1"}, {"transform_type", "select"}}}}}),
       Plain(), 403, refused_source},
      {"POST", "/pipelines", json::Write(Json{{"name", "customers"}}), Boss(), 409, "pipeline \"customers\" already exists"},
      {"POST", "/pipelines", "{", Boss(), 400, "invalid JSON body: "},
      {"POST", "/pipelines", json::Write(Json{{"name", "x"}, {"source_connector_id", "7"}}), Boss(), 400,
       "invalid JSON body: "},
      {"GET", "/pipelines/abc", "", Plain(), 400, "invalid number: abc"},
      {"GET", "/pipelines/999/runs", "", Plain(), 404, "pipeline 999 not found"},
      // An update replaces the steps: a body of `enabled` alone has none.
      {"PUT", P, json::Write(Json{{"enabled", false}}), Boss(), 422, "pipeline requires at least one sql step"},
      {"DELETE", "/pipelines/999", "", Boss(), 404, "pipeline 999 not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + " " + tc.body);
    auto a = Api(tc.method, tc.path, tc.body, tc.auth);
    EXPECT_EQ(a.status, tc.status) << a.body;
    // Only the start is compared because the rest of an "invalid JSON body" message is the
    // parser's detail. The type is checked first, as reading a missing error as a string would
    // throw.
    EXPECT_TRUE(a.json["error"].is_string() && a.json["error"].get<std::string>().starts_with(tc.error)) << a.body;
  }
  auto list = Api("GET", "/pipelines", "", Plain());
  ASSERT_EQ(list.status, 200);
  // One pipeline is left, so none of the refused requests created another. Its original step and
  // enabled = true also show that the refused PUT, which asked for enabled = false, changed
  // nothing.
  ASSERT_EQ(list.json["data"].size(), 1u) << list.body;
  EXPECT_EQ(list.json["data"][0]["sql_steps"][0]["sql"], "SELECT * FROM customers");
  EXPECT_EQ(list.json["data"][0]["enabled"], true);
  auto upd = Api("PUT", P,
                 json::Write(Json{{"description", "d"}, {"source_connector_id", source},
                                  {"sql_steps", {{{"name", "s"}, {"sql", "SELECT 1"}, {"transform_type", "select"}}}},
                                  {"trigger_type", "cron"}, {"cron_expr", "0 0 3 * * *"}}),
                 Boss());
  EXPECT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.json["data"], Json({{"id", id}}));
  // The cron job is listed; disabling removes it.
  auto jobs = Api("GET", "/scheduler/jobs", "", Plain());
  ASSERT_EQ(jobs.status, 200) << jobs.body;
  // Both quotes belong to the search text: without the closing one, pipeline 1 would also match a
  // job named "pipeline:10".
  EXPECT_NE(jobs.body.find("\"pipeline:" + std::to_string(id) + "\""), std::string::npos) << jobs.body;
  auto off = Api("POST", P + "/disable", "", Boss());
  EXPECT_EQ(off.json["data"], Json({{"id", id}, {"enabled", false}})) << off.body;
  // Searched without an id, so no pipeline job at all may remain.
  EXPECT_EQ(Api("GET", "/scheduler/jobs", "", Plain()).body.find("\"pipeline:"), std::string::npos);
  auto del = Api("DELETE", P, "", Boss());
  EXPECT_EQ(del.json["data"], Json({{"deleted", true}, {"id", id}})) << del.body;
}

// Covers a run that ends within the time the request is willing to wait, and is therefore answered
// with 200 and the run itself. The slow case is the next test.
TEST_F(PipelineRoutesTest, AQuickRunAnswersTheRunWithItsTask) {
  const uint64_t id = Make("customers", "SELECT * FROM customers");
  const std::string P = "/pipelines/" + std::to_string(id);
  auto first = Api("POST", P + "/run", "", Boss());
  ASSERT_EQ(first.status, 200) << first.body;
  // A reference into `first`, which must stay alive and unchanged until the run's id is compared
  // with the paged list further down.
  const Json& run = first.json["data"];
  EXPECT_EQ(run["status"], "success") << first.body;
  EXPECT_EQ(run["rows_in"], 3);
  EXPECT_EQ(run["triggered_by"], "id-boss");
  ASSERT_TRUE(run["task_id"].is_string() && !run["task_id"].get<std::string>().empty()) << first.body;
  const std::string task = run["task_id"];
  // The answer comes as the run ends; the task row is finished just after.
  const std::string task_row = "SELECT type || '|' || status || '|' || created_by FROM tasks WHERE id = '" + task + "'";
  // The three columns are joined into one string so that a single poll checks them together on the
  // same row.
  EXPECT_TRUE(vantri::testing::Eventually([&] { return One(task_row) == "pipeline_run|success|id-boss"; }))
      << One(task_row);
  // Who triggered a run is the caller, whatever the body says.
  auto second = Api("POST", P + "/run", R"({"triggered_by": "nightly"})", Boss());
  EXPECT_EQ(second.json["data"]["triggered_by"], "id-boss") << second.body;
  // Newest first; limit and offset only when positive.
  auto page = Api("GET", P + "/runs?limit=1&offset=1", "", Plain());
  // Two runs exist by now. Offset 1 skips the newer one and limit 1 takes the next, which is the
  // first run.
  ASSERT_EQ(page.json["data"].size(), 1u) << page.body;
  EXPECT_EQ(page.json["data"][0]["id"], run["id"]);
  // Neither -5 nor "abc" counts as a limit or offset, so both runs come back instead of an error.
  EXPECT_EQ(Api("GET", P + "/runs?limit=-5&offset=abc", "", Plain()).json["data"].size(), 2u);

  struct Case {
    std::string path, body;
    int status;
    std::string error;
  } refused[] = {
      {"/pipelines/999/run", "", 404, "pipeline 999 not found"},
      {P + "/run", "[", 400, "invalid JSON body: "},
      {P + "/run", R"({"triggered_by": 5})", 400, "invalid JSON body: "},
  };
  // The two runs above have already left task rows, so the check after the loop compares against
  // this count instead of a fixed number.
  const std::string tasks_before = One("SELECT COUNT(*) FROM tasks");
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.path + " " + tc.body);
    auto a = Api("POST", tc.path, tc.body, Boss());
    EXPECT_EQ(a.status, tc.status) << a.body;
    EXPECT_TRUE(a.json["error"].is_string() && a.json["error"].get<std::string>().starts_with(tc.error)) << a.body;
  }
  // Only the missing pipeline reached the task manager; its task failed.
  EXPECT_EQ(One("SELECT COUNT(*) FROM tasks"), std::to_string(std::stoi(tasks_before) + 1));
  // Reading the error without a task id works only while this is the sole failed task in the
  // database; another failing run placed earlier in the test would make the row ambiguous.
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] { return One("SELECT error FROM tasks WHERE status = 'failed'") == "NOT_FOUND: pipeline 999 not found"; }))
      << One("SELECT error FROM tasks WHERE status = 'failed'");
  // Done last, since the pipeline can't be run afterwards: disabling refuses a manual run as well,
  // not just the cron job.
  ASSERT_EQ(Api("POST", P + "/disable", "", Boss()).status, 200);
  auto disabled = Api("POST", P + "/run", "", Boss());
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(disabled.json["error"], "pipeline \"customers\" is disabled");
}

TEST_F(PipelineRoutesTest, ASlowRunIsFollowedThroughTheTaskRoutesAndACancelStopsIt) {
  // With one millisecond of patience the request stops waiting before the count is done, so it
  // answers 202 with a task to follow. Under a longer wait the first run could end in time and
  // answer 200.
  server->pipelineRunWait = std::chrono::milliseconds(1);
  // 200000 steps are meant to outlast that millisecond and still finish while the poll below is
  // watching.
  const uint64_t slow = Make("slow", countTo(200000));
  auto accepted = Api("POST", "/pipelines/" + std::to_string(slow) + "/run", "", Boss());
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string task = accepted.json["data"]["task_id"];
  EXPECT_EQ(accepted.json["data"], Json({{"task_id", task}, {"status", "running"}, {"type", "pipeline_run"}}));
  Json followed;
  EXPECT_TRUE(vantri::testing::Eventually([&] {
    // Kept outside the lambda so that the checks after the poll see the last answer received.
    followed = Api("GET", "/system/tasks/" + task, "", Boss()).json["data"];
    return followed["status"] == "success";
  }));
  EXPECT_EQ(followed["result"]["status"], "success") << followed;
  // One row, not 200000: the statement returns only the count.
  EXPECT_EQ(followed["result"]["rows_in"], 1) << followed;
  // Another user's task is none of theirs.
  EXPECT_EQ(Api("GET", "/system/tasks/" + task, "", Plain()).status, 404);

  // 2^60 steps won't end within the life of a test, so only the cancel can finish this run.
  const uint64_t endless = Make("endless", countTo(int64_t{1} << 60));
  auto running = Api("POST", "/pipelines/" + std::to_string(endless) + "/run", "", Boss());
  ASSERT_EQ(running.status, 202) << running.body;
  const std::string endless_task = running.json["data"]["task_id"];
  const std::string run_status = "SELECT status FROM pipeline_runs WHERE pipeline_id = " + std::to_string(endless);
  // The cancel must hit a run that has begun. Sent earlier, it could arrive before the run's row
  // exists, and the checks below would have no stopped run to look at.
  ASSERT_TRUE(vantri::testing::Eventually([&] { return One(run_status) == "running"; }));
  auto cancel = Api("POST", "/system/tasks/" + endless_task + "/cancel", "", Boss());
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  // The same cancel is recorded under two words: the run becomes "failed", its task "cancelled".
  EXPECT_TRUE(vantri::testing::Eventually([&] { return One(run_status) == "failed"; })) << One(run_status);
  EXPECT_TRUE(vantri::testing::Eventually(
      [&] { return One("SELECT status FROM tasks WHERE id = '" + endless_task + "'") == "cancelled"; }));
  // One gives "null" for an unset column, so this asks that the stopped run also received an end
  // time.
  EXPECT_NE(One("SELECT finished_at FROM pipeline_runs WHERE pipeline_id = " + std::to_string(endless)), "null");
}

TEST_F(PipelineRoutesTest, QualityRulesOfAPipelineAreTheAdministratorsOfAnObjectTypeItsWriters) {
  const uint64_t id = Make("customers", "SELECT * FROM customers");
  auto type = DB().QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'customer'");
  ASSERT_TRUE(type);
  const auto type_id = static_cast<uint64_t>(*db::ToInt((*type)[0]));
  // Only scope and id vary between the requests, so a different answer comes from the scope and
  // the caller's rights, not from the rule's content.
  auto rule = [](const std::string& scope, uint64_t scope_id) {
    return json::Write(Json{{"name", "region"}, {"scope_type", scope}, {"scope_id", scope_id},
                            {"rule_type", "null"}, {"rule_config", {{"column", "region"}}}});
  };
  auto refused = Api("POST", "/quality/rules", rule("pipeline", id), Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Api("POST", "/quality/rules", rule("object", type_id), Plain()).status, 403);
  // Opens the rules of the customer type alone: the same user is still refused when deleting the
  // pipeline's rule below.
  Grant("id-plain", {"ontology:customer:write"});
  auto own = Api("POST", "/quality/rules", rule("object", type_id), Plain());
  ASSERT_EQ(own.status, 201) << own.body;
  auto pipe_rule = Api("POST", "/quality/rules", rule("pipeline", id), Boss());
  ASSERT_EQ(pipe_rule.status, 201) << pipe_rule.body;
  const std::string R = "/quality/rules/" + std::to_string(pipe_rule.json["data"]["id"].get<uint64_t>());
  EXPECT_EQ(Api("DELETE", R, "", Plain()).status, 403);
  // An object type that doesn't exist is reported as such, not as a missing right.
  EXPECT_EQ(Api("POST", "/quality/rules", rule("object", 999), Plain()).json["error"], "object scope 999 not found");

  // The two-write update: enabled alone, or the fields and then enabled.
  auto only = Api("PUT", R, R"({"enabled": false})", Boss());
  // Changing enabled alone answers with just the id and the new flag, whereas an update with other
  // fields answers with the whole rule.
  EXPECT_EQ(only.json["data"], Json({{"id", pipe_rule.json["data"]["id"]}, {"enabled", false}})) << only.body;
  auto full = Api("PUT", R, R"({"severity": "error", "enabled": true})", Boss());
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.json["data"]["severity"], "error");
  EXPECT_EQ(full.json["data"]["enabled"], true);
  EXPECT_EQ(full.json["data"]["scope_type"], "pipeline");
  EXPECT_EQ(full.json["data"].size(), 7u) << full.body;
  auto none = Api("PUT", R, "{}", Boss());
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.json["error"], "no updatable field provided (name/rule_config/severity/enabled)");
  // Two rules exist, one per scope. The scope filter leaves one; a scope_id that isn't a number is
  // ignored, so the next request returns both.
  EXPECT_EQ(Api("GET", "/quality/rules?scope_type=pipeline", "", Plain()).json["data"].size(), 1u);
  EXPECT_EQ(Api("GET", "/quality/rules?scope_id=x", "", Plain()).json["data"].size(), 2u);

  // A run files the rule's issue; its reader holding the quality permission
  // acknowledges once, fixes, and a second fix is refused.
  Grant("id-plain", {"ontology:customer:read", "quality:write"});
  // Inserted directly, so the test needs no run. Rule 1 has to be the customer rule, the first one
  // created above, because the reader's right to this issue comes from that type.
  ASSERT_TRUE(DB().Exec(c, "INSERT INTO data_quality_issues (rule_id, affected_table, affected_rows, status, "
                           "created_at, updated_at) VALUES (1, 't', '{}', 'open', '2026-01-01T00:00:00Z', "
                           "'2026-01-01T00:00:00Z')"));
  const std::string I = "/quality/issues/" + One("SELECT MAX(id) FROM data_quality_issues");
  EXPECT_EQ(Api("POST", I + "/acknowledge", "", Plain()).json["data"]["status"], "acknowledged");
  auto again = Api("POST", I + "/acknowledge", "", Plain());
  EXPECT_EQ(again.status, 400);
  // The refusal quotes the state the issue is already in.
  EXPECT_NE(again.json["error"].get<std::string>().find("\"acknowledged\""), std::string::npos) << again.body;
  // An acknowledged issue can be fixed, but fixed is final: the repeat gets 400.
  EXPECT_EQ(Api("POST", I + "/fix", "", Plain()).status, 200);
  EXPECT_EQ(Api("POST", I + "/fix", "", Plain()).status, 400);
  EXPECT_EQ(Api("GET", "/quality/issues?status=fixed", "", Plain()).json["data"].size(), 1u);
}

// Issues quote the rows they found: a reader sees the issues of what it may
// read, without sample values it may not see, and changes them only with
// the quality permission.
TEST_F(PipelineRoutesTest, QualityIssuesAreReadUnderTheReadersRights) {
  auto type = DB().QueryRow(c, "SELECT id FROM ontology_object_types WHERE name = 'customer'");
  ASSERT_TRUE(type);
  const auto customer = static_cast<uint64_t>(*db::ToInt((*type)[0]));
  auto& q = *server->qualitySvc;
  // Reads the rule back after creating it, so that CreateIssue is handed the stored rule with its
  // id.
  const auto rule_of = [&](const std::string& scope, uint64_t scope_id, const std::string& column) {
    const uint64_t id = Must(q.CreateRule(c, {.Name = column, .ScopeType = scope, .ScopeID = scope_id,
                                              .RuleType = "null", .Config = {.Column = column}}));
    return Must(q.GetRule(c, id));
  };
  // Has to be the first issue created: it is picked out below by the smallest id.
  ASSERT_TRUE(q.CreateIssue(c, rule_of("object", customer, "credit_score"), "customers",
                            {.Failed = 2, .Sample = {Json(710), Json(680)}}));
  // A pipeline loading no object type, and a profile's dataset of no one's:
  // administrators only.
  ASSERT_TRUE(q.CreateIssue(c, rule_of("pipeline", Make("loose", "SELECT 1"), "c"), "out",
                            {.Failed = 1, .Sample = {Json("secret")}}));
  // This rule is built in place and never stored, so the issue has no scope to take a reader's
  // rights from.
  ASSERT_TRUE(q.CreateIssue(c, {.Name = "profile", .RuleType = "profile_score"}, "ds_nobody",
                            {.Failed = 40, .Sample = {Json{{"score_details", "{}"}}}}));
  const std::string issue = One("SELECT MIN(id) FROM data_quality_issues");
  const std::string I = "/quality/issues/" + issue;
  // A non-array answer becomes an empty list, so a caller's size check fails cleanly instead of
  // the parse going wrong.
  auto issues = [&](const std::string& who) {
    auto a = Api("GET", "/quality/issues", "", who);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"].is_array() ? a.json["data"] : Json::array();
  };
  EXPECT_EQ(issues(Boss()).size(), 3u);

  // A role-less stranger sees none and changes none.
  EXPECT_EQ(issues(Plain()), Json::array());
  // For someone who can't read the issue the answer is 404, worded as for an id that doesn't
  // exist, so its existence isn't given away.
  for (const char* change : {"/acknowledge", "/fix"}) {
    auto a = Api("POST", I + change, "", Plain());
    EXPECT_EQ(a.status, 404) << a.body;
    EXPECT_EQ(a.json["error"], "quality issue " + issue + " not found");
  }
  // A reader of the type sees its issue with the sample, and may not change it.
  Grant("id-plain", {"ontology:customer:read"});
  Json seen = issues(Plain());
  ASSERT_EQ(seen.size(), 1u) << seen;
  EXPECT_EQ(seen[0]["affected_rows"], (Json{{"count", 2}, {"sample", {710, 680}}}));
  // Now that the issue is readable, the refusal turns from 404 into 403 and names the permission
  // needed.
  auto refused = Api("POST", I + "/fix", "", Plain());
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["error"], "无数据质量问题处理权限（quality:write）");
  // A marked property's values leave the sample, for every reader.
  auto m = Api("POST", "/markings", R"({"name":"PII"})", Boss());
  ASSERT_EQ(m.status, 201) << m.body;
  ASSERT_EQ(Api("POST", "/markings/" + m.json["data"].value("id", std::string()) + "/bindings",
                R"({"target_type":"property","target_id":"credit_score"})", Boss())
                .status,
            201);
  for (const std::string& who : {Plain(), Boss()}) {
    for (const auto& i : issues(who)) {
      // The administrator also sees the two other issues, whose samples aren't under the marking,
      // so they are skipped.
      if (std::to_string(i["id"].get<uint64_t>()) != issue) continue;
      // Only the values go: the count of 2 stays and the sample becomes null, for the
      // administrator too.
      EXPECT_EQ(i["affected_rows"], (Json{{"count", 2}, {"sample", nullptr}})) << i;
    }
  }
  // With the quality permission the reader fixes it.
  Grant("id-plain", {"quality:write"});
  // This issue was never acknowledged, so fixing works straight from the open state.
  EXPECT_EQ(Api("POST", I + "/fix", "", Plain()).status, 200);
  EXPECT_EQ(Api("POST", I + "/fix", "", Plain()).status, 400);
}

TEST_F(PipelineRoutesTest, LineageQueries) {
  // Builds a chain of two edges, source "customers" to pipeline "p" to object "customer". Only the
  // first edge has a field map, region to area, so filtering by field=area leaves one edge. Depth
  // 1 likewise stops after one, while depth "abc" is ignored and both are returned.
  ASSERT_TRUE(server->lineageSvc->RecordSourceToPipeline(c, "customers", "p", lineage::FieldMap{{"region", "area"}}));
  ASSERT_TRUE(server->lineageSvc->RecordPipelineToObject(c, "p", "customer", std::nullopt));
  struct Case {
    std::string query;
    int status;
    size_t edges;
  } cases[] = {
      {"type=source&id=customers", 200, 2},
      {"type=source&id=customers&depth=abc", 200, 2},
      {"type=source&id=customers&depth=1", 200, 1},
      {"type=object&id=customer&direction=upstream", 200, 2},
      {"type=object&id=customer&direction=upstream&field=area", 200, 1},
      {"type=source", 400, 0},
      {"type=source&id=customers&direction=sideways", 422, 0},
      {"type=table&id=customers", 422, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto a = Api("GET", "/lineage?" + tc.query, "", Plain());
    EXPECT_EQ(a.status, tc.status) << a.body;
    // A refused query has no graph, so the zeros in its table rows are never compared.
    if (tc.status == 200) {
      EXPECT_EQ(a.json["data"]["edges"].size(), tc.edges) << a.body;
    }
  }
  // Compared as raw text so that an unknown id must give its own node and an empty edge list, not
  // null or an error.
  EXPECT_EQ(Api("GET", "/lineage?type=pipeline&id=none", "", Plain()).body,
            R"({"code":0,"data":{"nodes":[{"type":"pipeline","id":"none","label":"none"}],"edges":[]}})");
}

}  // namespace
}  // namespace vantri::caldrin::server
