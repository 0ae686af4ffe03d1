// The workflow, task, comment and notification routes over the real router:
// who may change a definition or cancel a run, an approval that finishes a
// run, an automatic node writing through the action executor, and the
// refusals of bad ids and bodies.
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

// Each test talks to the server through Api with a method, a path, a body and one of the callers
// Boss(), Plain() or Service(). Approval and Path below spare the tests from writing out the
// common definition and its addresses.
class WorkflowHandlersTest : public testing::HandlerTest {
 protected:
  // start -> human approval by `assignee` -> end, created by `owner`.
  uint64_t Approval(const std::string& name, const std::string& owner, const std::string& assignee = "id-boss") {
    // One step waits for a person between start and end, so a started run stays "running" until
    // that task is decided. The default assignee "id-boss" is the user id behind Boss(), whose
    // /tasks/my list then shows the task.
    const Json body{{"name", name},
                    {"nodes",
                     {{{"id", "s"}, {"type", "start"}},
                      {{"id", "ok"}, {"type", "human_task"}, {"label", "Review"},
                       {"config", {{"assignee_user", assignee}}}},
                      {{"id", "e"}, {"type", "end"}}}},
                    {"edges", {{{"source_node_id", "s"}, {"target_node_id", "ok"}},
                               {{"source_node_id", "ok"}, {"target_node_id", "e"}}}}};
    auto a = Api("POST", "/workflows", json::Write(body), owner);
    // ASSERT_EQ returns without a value and can't stand in a function that returns uint64_t, so
    // the status check here doesn't end the helper.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json["data"]["id"].get<uint64_t>();
  }
  // Path(7, "/publish") gives "/workflows/7/publish", and with no rest the definition itself,
  // "/workflows/7".
  std::string Path(uint64_t id, const std::string& rest = "") { return "/workflows/" + std::to_string(id) + rest; }
};

// The stored user "plain" carries a signed roles claim "admin": for a
// stored user the database decides, so it is no administrator.
TEST_F(WorkflowHandlersTest, OnlyTheOwnerOrAnAdministratorChangesADefinition) {
  // Boss owns this definition, so each change that Plain tries below comes from a caller who is
  // neither owner nor administrator.
  const uint64_t boss_flow = Approval("boss_flow", Boss());
  const std::string refused = "仅工作流 owner 或 admin 可执行该操作";
  // The broken body "{" gets 400 where it is parsed, as BadIdsAndBodies shows. A 403 for it here
  // proves that the right to change is checked before the body.
  for (const auto& [method, rest, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "", "{"},  // refused before the body is read
           {"PUT", "", R"({"display_name":"x"})"},
           {"DELETE", "", ""},
           {"POST", "/publish", ""}}) {
    auto a = Api(method, Path(boss_flow, rest), body, Plain());
    EXPECT_EQ(a.status, 403) << method << rest << " " << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR");
    EXPECT_EQ(a.json["error"], refused);
  }
  // Reading stays open to Plain. The empty name also shows that the refused PUT with "x" stored
  // nothing, since Approval sends no display_name.
  EXPECT_EQ(Api("GET", Path(boss_flow), "", Plain()).json["data"]["workflow"]["display_name"], "");

  // The owner changes its own; an administrator changes anyone's.
  const uint64_t plain_flow = Approval("plain_flow", Plain());
  // The two raw strings join into one body. It replaces the graph too: the human task is gone and
  // the start node leads straight to the end.
  auto updated = Api("PUT", Path(plain_flow), R"({"display_name":"Mine","nodes":[{"id":"s","type":"start"},)"
                                              R"({"id":"e","type":"end"}],"edges":[{"source_node_id":"s","target_node_id":"e"}]})",
                     Plain());
  ASSERT_EQ(updated.status, 200) << updated.body;
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // macro arguments.
  EXPECT_EQ(updated.json["data"], (Json{{"id", plain_flow}}));
  auto published = Api("POST", Path(plain_flow, "/publish"), "", Boss());
  ASSERT_EQ(published.status, 200) << published.body;
  EXPECT_EQ(published.json["data"], (Json{{"id", plain_flow}, {"version", 2}, {"status", "active"}}));
  // The AI product's service token holds the role "admin" in its claims.
  auto deleted = Api("DELETE", Path(boss_flow), "", Service());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json["data"], (Json{{"deleted", true}, {"id", boss_flow}}));
  EXPECT_EQ(Api("GET", Path(boss_flow), "", Plain()).status, 404);

  auto listed = Api("GET", "/workflows", "", Plain());
  // A size check with ASSERT stops the test before the next line reads entry 0 of a list that may
  // be empty.
  ASSERT_EQ(listed.json["data"].size(), 1u);
  EXPECT_EQ(listed.json["data"][0]["owner_id"], "id-plain");
}

TEST_F(WorkflowHandlersTest, AnApprovalFinishesTheRun) {
  // Owner and assignee differ here, so the checks below can tell the rights of the one who starts
  // a run from those of the one who decides its task.
  const uint64_t flow = Approval("review", Plain());
  // Validation answers inside data and needs no published version; the next line shows that the
  // same definition can't be started yet.
  auto valid = Api("POST", Path(flow, "/validate"), "", Plain());
  EXPECT_EQ(valid.json["data"], (Json{{"valid", true}, {"errors", Json::array()}}));
  EXPECT_EQ(Api("POST", Path(flow, "/start"), "", Plain()).status, 400);  // not published
  ASSERT_EQ(Api("POST", Path(flow, "/publish"), "", Plain()).status, 200);

  // A body of spaces is no input; the trigger type is always "manual".
  auto started = Api("POST", Path(flow, "/start"), R"({"trigger_type":"cron","input":{"n":12345678901234567}})",
                     Plain());
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json["data"]["status"], "running");
  EXPECT_EQ(started.json["data"]["trigger_type"], "manual");
  EXPECT_EQ(started.json["data"]["trigger_user"], "id-plain");
  EXPECT_EQ(started.json["data"]["input_data"]["n"], 12345678901234567);
  const uint64_t run = started.json["data"]["id"];
  // Blank text is accepted where a broken "{" gets 400. This second run also gives Boss a second
  // task, which the list below counts.
  EXPECT_EQ(Api("POST", Path(flow, "/start"), "   ", Plain()).status, 200);

  auto mine = Api("GET", "/tasks/my", "", Boss());
  ASSERT_EQ(mine.json["data"].size(), 2u) << mine.body;
  const uint64_t task = mine.json["data"][1]["id"];  // newest first: the first run's task last
  EXPECT_EQ(mine.json["data"][1]["workflow_instance_id"], run);
  // Starting a run puts nothing in the starter's own task list, yet the next line shows that the
  // starter may read the single task by its id.
  EXPECT_EQ(Api("GET", "/tasks/my", "", Plain()).json["data"], Json::array());
  EXPECT_EQ(Api("GET", "/tasks/" + std::to_string(task), "", Plain()).json["data"]["status"], "assigned");

  // Only the assignee decides; the decision counts once.
  auto not_mine = Api("POST", "/tasks/" + std::to_string(task) + "/approve", "{}", Plain());
  EXPECT_EQ(not_mine.status, 403) << not_mine.body;
  auto approved = Api("POST", "/tasks/" + std::to_string(task) + "/approve", R"({"comment":"fine"})", Boss());
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(approved.json["data"], (Json{{"id", task}, {"status", "completed"}}));
  // The same rightful assignee asks again, so this 400 comes from the task's state, which the
  // message names.
  auto twice = Api("POST", "/tasks/" + std::to_string(task) + "/approve", "{}", Boss());
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.json["error"], "任务 " + std::to_string(task) + " 已处理（当前状态 completed）");

  // The run is read by its own id, whatever workflow the path names.
  auto done = Api("GET", "/workflows/999/instances/" + std::to_string(run), "", Plain());
  ASSERT_EQ(done.status, 200) << done.body;
  // No call stands between the approval and this read: approving the task carries the run through
  // the end node within the same request.
  EXPECT_EQ(done.json["data"]["instance"]["status"], "completed");
  EXPECT_EQ(done.json["data"]["tasks"][0]["comment"], "fine");
  // Both runs are listed, the completed one and the one started with the blank body, which still
  // waits for Boss.
  EXPECT_EQ(Api("GET", Path(flow, "/instances"), "", Plain()).json["data"].size(), 2u);

  // The starter is told; a notification is marked read by its recipient only.
  auto inbox = Api("GET", "/notifications", "", Plain());
  ASSERT_FALSE(inbox.json["data"].empty()) << inbox.body;
  EXPECT_EQ(inbox.json["data"][0]["title"], "工作流已完成");
  const uint64_t note = inbox.json["data"][0]["id"];
  // Boss is an administrator and is still refused: a notification belongs to its recipient,
  // whatever the caller's role. The recipient's own call comes next and succeeds.
  auto foreign = Api("POST", "/notifications/" + std::to_string(note) + "/read", "", Boss());
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json["error"], "仅本人通知可标已读");
  EXPECT_EQ(Api("POST", "/notifications/" + std::to_string(note) + "/read", "", Plain()).json["data"],
            (Json{{"id", note}, {"is_read", true}}));
  EXPECT_EQ(Api("POST", "/notifications/read-all", "", Boss()).json["data"], (Json{{"marked", true}}));
  // The answer outlives the loop over its list.
  const auto notes = Api("GET", "/notifications", "", Boss());
  for (const auto& n : notes.json["data"]) EXPECT_EQ(n["is_read"], true);
}

TEST_F(WorkflowHandlersTest, WhoMayCancelAndReassign) {
  // Boss starts a run whose task is Boss's own: Plain is neither starter,
  // assignee nor administrator.
  const uint64_t flow = Approval("cancel_me", Boss());
  // A definition has to be published before it can be started, so each test that needs a run does
  // this first.
  ASSERT_EQ(Api("POST", Path(flow, "/publish"), "", Boss()).status, 200);
  auto started = Api("POST", Path(flow, "/start"), "", Boss());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run = std::to_string(started.json["data"]["id"].get<uint64_t>());
  const uint64_t task = Api("GET", "/tasks/my", "", Boss()).json["data"][0]["id"];

  // The same caller cancels this run further down with success. What changes in between is the
  // assignee of its task, so the order of the steps carries the point of the test.
  auto refused = Api("POST", "/workflows/1/instances/" + run + "/cancel", "", Plain());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json["error"], "仅实例发起人、任务被分配人或 admin 可取消实例");
  EXPECT_EQ(Api("POST", "/tasks/" + std::to_string(task) + "/reassign", R"({"new_assignee_id":"id-plain"})", Plain())
                .status,
            403);
  const std::string reassign = "/tasks/" + std::to_string(task) + "/reassign";
  // An id of nothing but spaces is well-formed JSON and gets 422, while a value of the wrong type,
  // such as the number 5 in BadIdsAndBodies, gets 400.
  EXPECT_EQ(Api("POST", reassign, R"({"new_assignee_id":"  "})", Boss()).status, 422);
  // The answer gives the id with its outer spaces as sent. The task now belongs to "id-x" with
  // those spaces, and Boss, no longer its assignee, can still pass it on below.
  auto echoed = Api("POST", reassign, R"({"new_assignee_id":" id-x "})", Boss());
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  EXPECT_EQ(echoed.json["data"], (Json{{"id", task}, {"assignee_id", " id-x "}}));
  // Handed over, the new assignee may cancel the run; a cancelled run is
  // not cancelled again.
  ASSERT_EQ(Api("POST", reassign, R"({"new_assignee_id":"id-plain"})", Boss()).status, 200);
  auto cancelled = Api("POST", "/workflows/999/instances/" + run + "/cancel", "", Plain());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json["data"]["status"], "cancelled");
  EXPECT_EQ(Api("POST", "/workflows/999/instances/" + run + "/cancel", "", Plain()).status, 400);
  // Cancelling closes the run's open task as "skipped". The run is found under workflow 1 here and
  // under 999 above, since its own id decides.
  EXPECT_EQ(Api("GET", "/workflows/1/instances/" + run, "", Plain()).json["data"]["tasks"][0]["status"], "skipped");
}

// A run, its tasks and their inputs are shown to its starter, its
// assignees and administrators; to anyone else as missing ones.
TEST_F(WorkflowHandlersTest, OnlyThoseWhoTakePartSeeARun) {
  const uint64_t flow = Approval("private_run", Boss());
  ASSERT_EQ(Api("POST", Path(flow, "/publish"), "", Boss()).status, 200);
  auto started = Api("POST", Path(flow, "/start"), R"({"input":{"salary":9000}})", Boss());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string run = std::to_string(started.json["data"]["id"].get<uint64_t>());
  const std::string task = std::to_string(Api("GET", "/tasks/my", "", Boss()).json["data"][0]["id"].get<uint64_t>());
  // Plain is still a stranger to the run, so these checks must come before the reassignment. A
  // single run or task answers 404.
  EXPECT_EQ(Api("GET", Path(flow, "/instances/" + run), "", Plain()).status, 404);
  EXPECT_EQ(Api("GET", "/tasks/" + task, "", Plain()).status, 404);
  // A list is filtered rather than refused: the stranger gets an empty array, while Boss sees the
  // run in the same list.
  EXPECT_EQ(Api("GET", Path(flow, "/instances"), "", Plain()).json["data"], Json::array());
  EXPECT_EQ(Api("GET", Path(flow, "/instances"), "", Boss()).json["data"].size(), 1u);
  // Handed the task, Plain takes part.
  ASSERT_EQ(Api("POST", "/tasks/" + task + "/reassign", R"({"new_assignee_id":"id-plain"})", Boss()).status, 200);
  EXPECT_EQ(Api("GET", Path(flow, "/instances/" + run), "", Plain()).status, 200);
  EXPECT_EQ(Api("GET", "/tasks/" + task, "", Plain()).status, 200);
  EXPECT_EQ(Api("GET", Path(flow, "/instances"), "", Plain()).json["data"].size(), 1u);
}

// An automatic node runs its action on the executor, under the run's
// starter and the node's idempotency key.
TEST_F(WorkflowHandlersTest, AnAutomaticNodeWritesThroughTheExecutor) {
  // Counts the stored purchase requests as Boss sees them, asking for a single field because the
  // number of rows is all that matters. An answer without a rows array counts as 0.
  auto count = [&] {
    auto a = Api("POST", "/objects/purchase_request/query", R"({"fields":["purchase_request_id"]})", Boss());
    return a.json["data"]["rows"].is_array() ? a.json["data"]["rows"].size() : 0;
  };
  // No node waits for a person, so the run can go from start to end inside the start request. The
  // config names the action, the object type it belongs to and the parameters to write.
  const Json body{
      {"name", "restock"},
      {"nodes",
       {{{"id", "s"}, {"type", "start"}},
        {{"id", "buy"}, {"type", "auto_task"}, {"label", "buy"},
         {"config",
          {{"action", "create_purchase_request"}, {"object_type_id", 5},
           {"params", {{"product_id", 3}, {"quantity", 9}}}}}},
        {{"id", "e"}, {"type", "end"}}}},
      {"edges", {{{"source_node_id", "s"}, {"target_node_id", "buy"}}, {{"source_node_id", "buy"}, {"target_node_id", "e"}}}}};
  auto created = Api("POST", "/workflows", json::Write(body), Boss());
  ASSERT_EQ(created.status, 201) << created.body;
  const uint64_t flow = created.json["data"]["id"];
  ASSERT_EQ(Api("POST", Path(flow, "/publish"), "", Boss()).status, 200);
  // The tables may already hold requests, so the test compares against this count and not against
  // a fixed number.
  const size_t before = count();
  auto run = Api("POST", Path(flow, "/start"), "", Boss());
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json["data"]["status"], "completed") << run.body;
  // The output of a run is keyed by node id, so the result of the action stands under "buy".
  EXPECT_EQ(run.json["data"]["output_data"]["buy"]["status"], "success") << run.body;
  EXPECT_EQ(count(), before + 1);

  // Started by a user without the action's permission, the run fails and
  // writes nothing.
  auto refused = Api("POST", Path(flow, "/start"), "", Plain());
  // Any status but 200 will do. The count on the next line is the firmer check: it still holds
  // just the one row from Boss's run.
  EXPECT_NE(refused.status, 200) << refused.body;
  EXPECT_EQ(count(), before + 1);
}

TEST_F(WorkflowHandlersTest, Comments) {
  // One of the two query parameters is given and the other is absent, and the message names both
  // as required.
  EXPECT_EQ(Api("GET", "/comments?target_type=order", "", Plain()).json["error"],
            "target_type 与 target_id 为必填 query 参数");
  EXPECT_EQ(Api("GET", "/comments?target_type=order&target_id=9", "", Plain()).json["data"], Json::array());
  auto created = Api("POST", "/comments",
                     R"({"target_type":"order","target_id":"9","content":"@boss look","user_id":"id-boss"})", Plain());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = std::to_string(created.json["data"]["id"].get<uint64_t>());
  auto listed = Api("GET", "/comments?target_type=order&target_id=9", "", Boss());
  ASSERT_EQ(listed.json["data"].size(), 1u);
  EXPECT_EQ(listed.json["data"][0]["user_id"], "id-plain");  // the author is the caller
  // The "@boss" in the content gives Boss a notification of type "mentioned".
  EXPECT_EQ(Api("GET", "/notifications", "", Boss()).json["data"][0]["type"], "mentioned");
  // Being an administrator doesn't help here: Boss gets 403 for Plain's comment, and the author
  // then deletes it.
  EXPECT_EQ(Api("DELETE", "/comments/" + id, "", Boss()).status, 403);
  // The id was kept as text for the path and is turned back into a number, since the JSON string
  // "3" doesn't equal the number 3.
  EXPECT_EQ(Api("DELETE", "/comments/" + id, "", Plain()).json["data"], (Json{{"deleted", true}, {"id", std::stoull(id)}}));
}

// Plain sends each request, and this test creates no workflow, run or task. Rows that pair id 1
// with a bad body still expect the body's error, so the body is judged before the record is looked
// up. An id has to be plain digits throughout: a sign, a letter or a tail as in "1x" is refused.
TEST_F(WorkflowHandlersTest, BadIdsAndBodies) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    // Matching just the start leaves the parser free to word the rest, as in "invalid JSON body: "
    // followed by its own reason.
    std::string error;  // a prefix
  } cases[] = {
      {"GET", "/workflows/x", "", 400, "invalid number: x"},
      {"PUT", "/workflows/-1", "{}", 400, "invalid number: -1"},
      {"POST", "/workflows/1x/start", "", 400, "invalid number: 1x"},
      {"GET", "/workflows/1/instances/abc", "", 400, "invalid number: abc"},
      {"POST", "/workflows/1/instances/+2/cancel", "", 400, "invalid number: +2"},
      {"GET", "/tasks/t1", "", 400, "invalid number: t1"},
      {"POST", "/tasks/x/approve", "{}", 400, "invalid number: x"},
      {"DELETE", "/comments/x", "", 400, "invalid number: x"},
      {"POST", "/notifications/x/read", "", 400, "invalid number: x"},
      {"POST", "/workflows", "", 400, "invalid JSON body: EOF"},
      {"POST", "/workflows", "{", 400, "invalid JSON body: "},
      {"POST", "/workflows", "[]", 400, "invalid JSON body: "},
      {"POST", "/workflows/1/start", "{", 400, "invalid JSON body: "},
      {"POST", "/workflows/1/start", R"({"input":[1]})", 400, "invalid JSON body: input"},
      {"POST", "/tasks/1/approve", "", 400, "invalid JSON body: EOF"},
      {"POST", "/tasks/1/reject", R"({"comment":5})", 400, "invalid JSON body: comment"},
      {"POST", "/tasks/1/reassign", R"({"new_assignee_id":5})", 400, "invalid JSON body: new_assignee_id"},
      {"POST", "/comments", R"({"content":1})", 400, "invalid JSON body: content"},
      {"GET", "/workflows/0", "", 404, "工作流 0 不存在"},
      {"POST", "/workflows/77/start", "", 404, "工作流 77 不存在"},
      {"GET", "/workflows/1/instances/5", "", 404, "工作流实例 5 不存在"},
      {"GET", "/tasks/5", "", 404, "任务 5 不存在"},
      {"POST", "/notifications/5/read", "", 404, "通知 5 不存在"},
  };
  for (const auto& tc : cases) {
    // All rows share the same checks, so this adds the request to a failure message and tells
    // which row it was.
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path + " " + tc.body);
    auto a = Api(tc.method, tc.path, tc.body, Plain());
    EXPECT_EQ(a.status, tc.status) << a.body;
    // The next line reads the error as a string, which throws for another type. A failure here
    // ends the whole test, and later rows don't run.
    ASSERT_TRUE(a.json["error"].is_string()) << a.body;
    EXPECT_TRUE(a.json["error"].get<std::string>().starts_with(tc.error)) << a.body;
  }
}

}  // namespace
}  // namespace vantri::caldrin::server
