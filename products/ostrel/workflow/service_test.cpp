/*
 * Drives the workflow service against a test database: definitions and who sees them, runs of each
 * trigger kind, sealed secrets, paging, cancels and cron registration. The fixture creates the
 * three tables and builds a service whose "query_data" and "call_api" nodes are probes, so a test
 * can read what a run passed to its node or hold the run there and act on it meanwhile. Raw SQL
 * serves for what the service does not do: reading the stored text behind a masked answer, and
 * writing rows as another process would. Two tests at the end need no database and compare the
 * directly written texts with the JSON they stand for.
 */
#include "products/ostrel/workflow/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "products/ostrel/oag/client.h"
#include "testing/testdb.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

using namespace std::chrono_literals;
using ::vantri::testing::Must;
using ::vantri::testing::MustFail;

// Every service built here gets this key, so a second one over the same database could open what
// the first sealed. Values sealed under the key derived from "other" are the ones that must not
// decrypt.
const crypto::Bytes kKey = crypto::DeriveMasterKey("workflow-service-test-key");
// Its id differs from "creator", so where it reads or runs a draft the admin flag lets it through,
// not ownership.
const Viewer kAdmin{.user_id = "root", .admin = true};
// Make leaves a definition a draft, which a plain user other than its creator cannot run. A run
// that must be recorded as "alice" on such a draft therefore needs an administrator of that name.
Viewer AdminAs(std::string user) { return {.user_id = std::move(user), .admin = true}; }

// Numbers keep their written digits through this parse: 12.50 does not become 12.5, which the
// digit and answer text tests depend on. Bad text records a failure and gives a null value, which
// a request takes as absent.
Json Parse(const std::string& s) {
  auto j = json::ParseExact(s);
  EXPECT_TRUE(j) << s;
  return j ? *j : Json();
}

// A product error becomes its code, a blank and its detail, as in "NOT_FOUND 工作流不存在". Any other
// error gives its own text, so a raw database error shows up as a mismatch in the comparisons
// instead of passing for the expected answer.
std::string CodeOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Code + " " + q->Detail : ErrorText(e);
}

// What a probe node saw of its run; it may hold the run until released.
struct Probe {
  // Guards the fields below while a run is under way on another thread. Tests read the captured
  // values without it once the run has returned, when nothing writes them any more.
  std::mutex mu;
  std::condition_variable cv;
  // The user is captured twice, from the node input and from the context, because a run as the
  // creator has to replace both.
  std::string token, user, ctx_user;
  Json config, variables;
  // Set hold before the run starts, or the node may pass before the test gets to act. Nothing
  // resets entered, so it tells of the first arrival at this probe; each test gets a new probe
  // from its fixture.
  bool hold = false, entered = false;
  void Release() {
    std::lock_guard l(mu);
    hold = false;
    cv.notify_all();
  }
  // Gives up after ten seconds without a failure of its own, so a run that does not reach the node
  // fails the later expectations instead of hanging the test.
  void WaitEntered() {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return entered; });
  }
};

// Stands in for nodes that would call out. All instances share one probe, so after several runs it
// shows what the last one passed.
class ProbeNode final : public WorkflowNode {
 public:
  explicit ProbeNode(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
  // The captured values are written before entered is set, under one lock, so a test woken by
  // WaitEntered finds them complete. The lock is given up while the node waits below; otherwise
  // Release could not take it and a held run would sit until the timeout.
  NodeResult Execute(const ctx::Context& c, const NodeInput& in) override {
    std::unique_lock l(p_->mu);
    p_->token = c.StringValue(oag::TokenCtxKey);
    p_->ctx_user = c.StringValue(ctx::kUserID);
    p_->user = in.UserID;
    p_->config = in.config();
    p_->variables = in.variables();
    p_->entered = true;
    p_->cv.notify_all();
    // Returns at once when hold is false, the usual case. The limit lets a run go on even if the
    // test failed before it called Release.
    p_->cv.wait_for(l, 10s, [&] { return !p_->hold; });
    // A lookup made with a request that has ended fails as it would.
    if (c.Done()) return HardFailure(NewError("数据源 ID 1 不存在"));
    return Succeed(Json{{"seen", in.UserID}});
  }
  std::string ID() const override { return "query_data"; }
  std::string Type() const override { return "query_data"; }
  // Accepts any configuration, so a refusal seen in these tests does not come from the probe.
  Status Validate(const Json&) const override { return {}; }

 private:
  std::shared_ptr<Probe> p_;
};

// trigger -> condition -> big | small, small -> after: the condition
// chooses by the trigger's "kind".
Json Branching() {
  // "after" hangs on "small" alone. A run with kind "big" therefore skips two nodes, small and
  // after, while one with kind "small" skips just big.
  return Parse(R"({"nodes":[
    {"id":"t","type":"trigger"},
    {"id":"c","type":"condition","config":{"condition_template":"{{.trigger.kind}} == big","true_branch":"big","false_branch":"small"}},
    {"id":"big","type":"trigger"},
    {"id":"small","type":"trigger"},
    {"id":"after","type":"trigger"}],
    "edges":[{"from":"t","to":"c"},{"from":"c","to":"big"},{"from":"c","to":"small"},{"from":"small","to":"after"}]})");
}

class ServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base class ends that function but not this one. Without the check the
    // migrations would go on with a database that was not set up.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::Migrate<model::WorkflowDefinition>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::WorkflowExecution>(ctx, db));
    ASSERT_TRUE(db::Migrate<model::WorkflowNodeExecution>(ctx, db));
    // The branching document runs on the trigger and condition nodes of this registry. The two
    // registrations that follow put the probe in place of the types that would reach outside.
    auto registry = NewRegistry({});
    // The factory captures the shared pointer itself and not the fixture, so the nodes of a run
    // keep the probe alive on their own.
    registry->Register("query_data", [p = probe] { return std::make_shared<ProbeNode>(p); });
    registry->Register("call_api", [p = probe] { return std::make_shared<ProbeNode>(p); });
    // The token is a fixed text that differs from any caller's, so a node can tell whose authority
    // a run carries. The empty dependencies hold no data platform address, so this service has no
    // event poll.
    svc = NewService(db, {}, {.master_key = kKey, .service_token = [] { return std::string("svc-token"); },
                              .registry = registry});
  }

  // Creates a draft as "creator" unless told otherwise. A null trigger means that none is sent.
  // When creation fails the failure is recorded and an empty definition comes back, so calls that
  // follow work on an empty id.
  model::WorkflowDefinition Make(const std::string& name, Json definition = Branching(), Json trigger = nullptr,
                                 const std::string& user = "creator") {
    auto def = svc->Create(ctx, user, {.Name = name, .Definition = std::move(definition), .TriggerConfig = std::move(trigger)});
    EXPECT_TRUE(def) << (def ? "" : CodeOf(def.error()));
    return def ? *def : model::WorkflowDefinition{};
  }

  // Made with the fixture object, before SetUp, because the registry's factories capture it there.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::shared_ptr<Service> svc;
};

TEST_P(ServiceTest, DefinitionsMoveFromDraftToPublishedAndBack) {
  auto def = Make("flow");
  EXPECT_EQ(def.Version, 1);
  EXPECT_EQ(def.Status, "draft");
  EXPECT_EQ(def.CreatedBy, "creator");
  // The second creation comes from another user and still collides: names are unique across users,
  // not per creator.
  auto dup = svc->Create(ctx, "u", {.Name = "flow", .Definition = Branching()});
  ASSERT_FALSE(dup);
  EXPECT_EQ(CodeOf(dup.error()), "DUPLICATE_NAME 工作流名称已存在");

  // An empty change still counts as a version.
  auto changed = svc->Update(ctx, def.ID, def.CreatedBy, {});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->Version, 2);
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));  // again: nothing changes
  // Publishing twice succeeds, and the second call leaves the state as it is, so a repeated
  // request is no error.
  EXPECT_EQ(svc->Get(ctx, def.ID, kAdmin)->Status, "published");
  // A published definition is frozen. Both a change and a deletion answer INVALID_STATE until it
  // is unpublished, which is why the steps below go through Unpublish before Delete.
  EXPECT_EQ(CodeOf(svc->Update(ctx, def.ID, def.CreatedBy, {.Description = "x"}).error()), "INVALID_STATE 仅草稿状态可修改，请先取消发布");
  EXPECT_EQ(CodeOf(svc->Delete(ctx, def.ID).error()), "INVALID_STATE 仅草稿状态可删除，请先取消发布");
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  ASSERT_TRUE(svc->Delete(ctx, def.ID));
  EXPECT_EQ(CodeOf(svc->Get(ctx, def.ID, kAdmin).error()), "NOT_FOUND 工作流不存在");
}

// Creations racing for one name: one wins, the others get the duplicate
// answer, never a database error.
TEST_P(ServiceTest, CreationsRacingForANameGiveOneWorkflow) {
  std::vector<std::future<Result<model::WorkflowDefinition>>> calls;
  // The launch policy matters: a deferred call would run inside get(), one after another, and
  // there would be no race. The loop below joins all eight calls before the test ends, so what
  // they capture by reference outlives them.
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return svc->Create(ctx, "u", {.Name = "same", .Definition = Branching()});
    }));
  int made = 0;
  for (auto& f : calls) {
    auto r = f.get();
    if (r) {
      ++made;
    } else {
      EXPECT_EQ(CodeOf(r.error()), "DUPLICATE_NAME 工作流名称已存在");
    }
  }
  // Reading all the results first and counting at the end also catches the case where none of the
  // calls won, which the error check alone would let through.
  EXPECT_EQ(made, 1);
}

// A write made from a read that another change overtook changes nothing.
TEST_P(ServiceTest, AStaleWriteOfADefinitionChangesNothing) {
  auto def = Make("raced");
  Store store(db);
  // Moves the row to version 2 but leaves it a draft. The write below still expects version 1, so
  // its status condition holds and it is the version that stops it.
  ASSERT_TRUE(svc->Update(ctx, def.ID, def.CreatedBy, {.Description = "fresh"}));  // version 2
  // The last two arguments are the status and version the writer read. A mismatch is reported as
  // zero rows changed, not as an error, so a caller has to look at the count.
  auto n = store.UpdateDefinitionIf(ctx, def.ID, {{"status", "published"}}, "draft", 1);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto now = svc->Get(ctx, def.ID, kAdmin);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Status, "draft");
  EXPECT_EQ(now->Description, "fresh");
  EXPECT_EQ(now->Version, 2);
}

// Drafts are their creator's and the administrators'; anyone else lists,
// reads and runs published workflows only.
TEST_P(ServiceTest, OthersSeeAndRunPublishedWorkflowsOnlyNeverDrafts) {
  auto draft = Make("draft");
  auto shared = Make("shared");
  ASSERT_TRUE(svc->Publish(ctx, shared.ID));
  const Viewer bob{.user_id = "bob"}, creator{.user_id = "creator"};

  // The total counts what the viewer may see, not the rows of the table, so bob does not learn
  // from it that a draft exists.
  auto listed = Must(svc->List(ctx, 1, 20, bob));
  EXPECT_EQ(listed.Total, 1);
  ASSERT_EQ(listed.Items.size(), 1u);
  EXPECT_EQ(listed.Items[0].ID, shared.ID);
  // A hidden draft gives the same answer as an id that does not exist, for reading and for running
  // alike.
  EXPECT_EQ(CodeOf(MustFail(svc->Get(ctx, draft.ID, bob))), "NOT_FOUND 工作流不存在");
  EXPECT_EQ(CodeOf(MustFail(svc->Run(ctx, draft.ID, bob, Json{{"kind", "big"}}))), "NOT_FOUND 工作流不存在");
  EXPECT_EQ(Must(svc->ListExecutions(ctx, draft.ID, 1, 20, kAdmin)).Total, 0);  // nothing ran
  ASSERT_TRUE(svc->Get(ctx, shared.ID, bob));
  auto run = svc->Run(ctx, shared.ID, bob, Json{{"kind", "big"}});
  ASSERT_TRUE(run) << CodeOf(run.error());
  // The run is recorded under bob and not under the workflow's creator, so bob can read it back
  // without being an administrator.
  EXPECT_EQ(Must(svc->GetExecution(ctx, run->ExecutionID, bob)).Execution.UserID, "bob");

  EXPECT_EQ(Must(svc->List(ctx, 1, 20, creator)).Total, 2);
  EXPECT_EQ(Must(svc->List(ctx, 1, 20, kAdmin)).Total, 2);
  EXPECT_TRUE(svc->Run(ctx, draft.ID, creator, nullptr));
  EXPECT_TRUE(svc->Run(ctx, draft.ID, kAdmin, nullptr));
  // No user is no creator.
  EXPECT_EQ(Must(svc->List(ctx, 1, 20, Viewer{})).Total, 1);
}

// What another process (or a write past every service) does to a
// definition shows at the next run.
TEST_P(ServiceTest, ARunSeesEveryChangeAnotherProcessMadeToItsDefinition) {
  auto def = Make("shared");
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  // Stands for another process: it shares the database but no memory with svc. Changes made
  // through it reach svc through the row alone, so a run from a cached document or status would
  // show here.
  auto other = NewService(db, {}, {.master_key = kKey});
  const Viewer bob{.user_id = "bob"}, creator{.user_id = "creator"};
  auto first = svc->Run(ctx, def.ID, bob, Json{{"kind", "big"}});
  ASSERT_TRUE(first) << CodeOf(first.error());
  // Still 1 after Publish: a change of status does not raise the version, an update does. That
  // gives 2 for the runs after the update below.
  EXPECT_EQ(first->WorkflowVersion, 1);
  // Skipped nodes are part of the answer as well: with kind "big" three nodes complete and two are
  // skipped, five in all.
  EXPECT_EQ(first->Nodes.size(), 5u);

  ASSERT_TRUE(other->Unpublish(ctx, def.ID));
  EXPECT_EQ(CodeOf(MustFail(svc->Run(ctx, def.ID, bob, Json{{"kind", "big"}}))), "NOT_FOUND 工作流不存在");

  ASSERT_TRUE(other->Update(ctx, def.ID, def.CreatedBy, {.Definition = Parse(R"({"nodes":[{"id":"only","type":"trigger"}],"edges":[]})")}));
  auto draft = svc->Run(ctx, def.ID, creator, nullptr);  // the creator runs the draft as it is now
  // One node instead of five shows that the run took the new document and not the one parsed for
  // the first run.
  ASSERT_TRUE(draft) << CodeOf(draft.error());
  EXPECT_EQ(draft->WorkflowVersion, 2);
  EXPECT_EQ(draft->Nodes.size(), 1u);
  EXPECT_EQ(CodeOf(MustFail(svc->Run(ctx, def.ID, bob, nullptr))), "NOT_FOUND 工作流不存在");

  ASSERT_TRUE(other->Publish(ctx, def.ID));
  auto again = svc->Run(ctx, def.ID, bob, nullptr);
  ASSERT_TRUE(again) << CodeOf(again.error());
  EXPECT_EQ(again->WorkflowVersion, 2);
  EXPECT_EQ(again->Nodes.size(), 1u);

  // A write that bypasses every service is seen as well.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET status = ? WHERE id = ?", {"archived", def.ID}));
  EXPECT_EQ(CodeOf(MustFail(svc->Run(ctx, def.ID, bob, nullptr))), "NOT_FOUND 工作流不存在");
  // Bob may use published definitions only, so an archived one is missing to him. The creator may
  // see it and is told why it does not run.
  EXPECT_EQ(CodeOf(MustFail(svc->Run(ctx, def.ID, creator, nullptr))), "INVALID_STATE 工作流已归档，无法运行");

  // Back to a draft first, because Delete accepts no other status.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET status = ? WHERE id = ?", {"draft", def.ID}));
  ASSERT_TRUE(other->Delete(ctx, def.ID));
  EXPECT_EQ(CodeOf(MustFail(svc->Run(ctx, def.ID, creator, nullptr))), "NOT_FOUND 工作流不存在");
}

// Header values and secret global variables never leave in the clear: the
// row holds them sealed, every answer shows "****" (an administrator's
// too), "****" sent back keeps them, and a run sees the plain values. A
// header written as a secret variable is one is such a text; a value of
// another kind is refused.
TEST_P(ServiceTest, HeaderValuesAndSecretVariablesAreSealedMaskedAndKept) {
  // One header is plain text and the other has the object form of a secret variable. Both must end
  // up sealed as their text.
  const Json doc = Parse(R"({"nodes":[{"id":"call","type":"call_api","config":{"url":"https://api.example/x",
      "headers":{"Authorization":"Bearer admin-tok","X-Count":{"secret":true,"value":"count-5"}}}}]})");
  const Json globals = Parse(R"({"api_key":{"secret":true,"value":"gk-1"},"region":"east"})");
  // A number, an object without the secret mark, a list and null. Each is refused at creation with
  // the node and header named, so no such value reaches a row.
  for (const char* bad : {"5", R"({"value":"count-5"})", R"(["count-5"])", "null"}) {
    Json refused = doc;
    refused["nodes"][0]["config"]["headers"]["X-Count"] = Parse(bad);
    EXPECT_EQ(CodeOf(MustFail(svc->Create(ctx, "creator", {.Name = "refused", .Definition = refused}))),
              "INVALID_DEFINITION call_api 节点 call 的 header X-Count 的值必须是文本")
        << bad;
  }
  auto def = svc->Create(ctx, "creator", {.Name = "sealed", .Definition = doc, .GlobalVars = globals});
  ASSERT_TRUE(def) << CodeOf(def.error());
  // Reads the row itself, because answers of the service are masked and would hide a value stored
  // in the clear.
  auto raw = db.QueryRow(ctx, "SELECT definition_json, global_vars_json FROM workflow_definitions WHERE id = ?", {def->ID});
  ASSERT_TRUE(raw);
  for (int i : {0, 1}) {
    const std::string text(raw->Text(i));
    EXPECT_EQ(text.find("admin-tok"), std::string::npos) << text;
    EXPECT_EQ(text.find("count-5"), std::string::npos) << text;
    EXPECT_EQ(text.find("gk-1"), std::string::npos) << text;
  }
  // The masks must be there in every answer, while "region", which is not marked secret, stays
  // readable. The region is a parameter because the update below changes it.
  auto shown = [&](const model::WorkflowDefinition& d, const char* region = "east") {
    Json def_doc = Parse(d.DefinitionJSON), vars = Parse(d.GlobalVarsJSON);
    EXPECT_EQ(def_doc["nodes"][0]["config"]["headers"]["Authorization"], "****") << d.DefinitionJSON;
    EXPECT_EQ(def_doc["nodes"][0]["config"]["headers"]["X-Count"], "****") << d.DefinitionJSON;
    EXPECT_EQ(vars["api_key"]["value"], "****") << d.GlobalVarsJSON;
    EXPECT_EQ(vars["region"], region);
  };
  shown(*def);
  shown(*svc->Get(ctx, def->ID, kAdmin));
  shown(svc->List(ctx, 1, 20, kAdmin)->Items.at(0));

  // The masks sent back keep the stored values; a new value replaces one.
  Json back_doc = Parse(def->DefinitionJSON);
  Json back_vars = Parse(def->GlobalVarsJSON);
  back_vars["region"] = "west";
  auto updated = svc->Update(ctx, def->ID, def->CreatedBy, {.Definition = back_doc, .GlobalVars = back_vars});
  ASSERT_TRUE(updated) << CodeOf(updated.error());
  shown(*updated, "west");
  shown(*svc->Get(ctx, def->ID, kAdmin), "west");

  // The parameter has the name of a secret variable. It must land under the trigger's data and
  // leave the variable as stored.
  auto run = svc->Run(ctx, def->ID, kAdmin, Json{{"api_key", "from-caller"}});
  ASSERT_TRUE(run) << CodeOf(run.error());
  // The run sees the original texts although the last update sent masks: the stored values were
  // kept and not replaced by four asterisks.
  EXPECT_EQ(probe->config["headers"]["Authorization"], "Bearer admin-tok");
  EXPECT_EQ(probe->config["headers"]["X-Count"], "count-5");
  EXPECT_EQ(probe->variables["api_key"], "gk-1");
  EXPECT_EQ(probe->variables["region"], "west");
  auto detail = svc->GetExecution(ctx, run->ExecutionID, kAdmin);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->Nodes.size(), 1u);
  // The record of a node holds its configuration as well, which makes it a second place where a
  // header value could come out.
  EXPECT_EQ(Parse(detail->Nodes[0].NodeConfigJSON)["headers"]["Authorization"], "****");
  // Searches the whole answer, so a header value copied into any other field of the detail would
  // be found too.
  EXPECT_EQ(json::Write(ToJson(*detail)).find("admin-tok"), std::string::npos);
  // A node record written before masking is answered masked.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_node_executions SET node_config_json = ? WHERE execution_id = ?",
                      {R"({"headers":{"Authorization":"Bearer old-tok"},"url":"x"})", run->ExecutionID}));
  EXPECT_EQ(Parse(svc->GetExecution(ctx, run->ExecutionID, kAdmin)->Nodes.at(0).NodeConfigJSON)["headers"]["Authorization"],
            "****");

  // Starts from the original document, so X-Count is sent as a value again while Authorization
  // gets a new one. Neither is a mask here.
  Json changed = doc;
  changed["nodes"][0]["config"]["headers"]["Authorization"] = "Bearer new-tok";
  ASSERT_TRUE(svc->Update(ctx, def->ID, def->CreatedBy, {.Definition = changed}));
  ASSERT_TRUE(svc->Run(ctx, def->ID, kAdmin, nullptr));
  EXPECT_EQ(probe->config["headers"]["Authorization"], "Bearer new-tok");
  // A value sealed under another key is never sent.
  Json foreign = doc;
  // The text has the sealed form but opens under another key only. It is written straight to the
  // row because the service seals what it is sent under its own key.
  foreign["nodes"][0]["config"]["headers"]["Authorization"] =
      *crypto::EncryptSecret("Bearer other", crypto::DeriveMasterKey("other"));
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET definition_json = ? WHERE id = ?",
                      {json::Write(foreign), def->ID}));
  ASSERT_TRUE(svc->Run(ctx, def->ID, kAdmin, nullptr));
  // The header is left out and the run still succeeds. Passing the sealed text on instead would
  // send ciphertext to the called address.
  EXPECT_FALSE(probe->config["headers"].contains("Authorization")) << probe->config.dump();
}

// Run parameters and webhook trigger data are the trigger's: a global
// variable of the same name keeps its stored value.
TEST_P(ServiceTest, RunParametersAndTriggerDataNeverReplaceAGlobalVariable) {
  auto def = svc->Create(ctx, "creator",
                         {.Name = "globals",
                          .Definition = Parse(R"({"nodes":[{"id":"q","type":"query_data"}]})"),
                          .TriggerConfig = Parse(R"({"type":"webhook","path":"g","secret":"k"})"),
                          .GlobalVars = Parse(R"({"host":"api.example"})")});
  ASSERT_TRUE(def) << CodeOf(def.error());
  ASSERT_TRUE(svc->Run(ctx, def->ID, kAdmin, Json{{"host", "evil.example"}}));
  // Compares the whole set of variables, so a parameter that was added next to the stored ones
  // would fail as well as one that replaced them.
  EXPECT_EQ(probe->variables, Parse(R"({"host":"api.example"})"));
  ASSERT_TRUE(svc->Publish(ctx, def->ID));
  // Repeats the check with the body of a webhook, which comes from outside: it may not redirect a
  // url built from a global variable.
  ASSERT_TRUE(svc->RunWebhook(ctx, "g", "k", Json{{"host", "evil.example"}}));
  EXPECT_EQ(probe->variables, Parse(R"({"host":"api.example"})"));
}

// An update writes the columns it changes and nothing else: a column that
// another writer set meanwhile keeps its value.
TEST_P(ServiceTest, AnUpdateWritesOnlyTheColumnsItChanges) {
  auto def = Make("columns", Branching(), Parse(R"({"type":"manual"})"));
  // Plays the other writer. The definition in hand still has the manual trigger, so an update that
  // wrote back a whole record it had read earlier would undo this.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET trigger_config_json = ? WHERE id = ?",
                      {R"({"type":"cron","cron":"0 1 * * *"})", def.ID}));
  auto changed = svc->Update(ctx, def.ID, def.CreatedBy, {.Description = "only this"});
  ASSERT_TRUE(changed) << CodeOf(changed.error());
  auto raw = db.QueryRow(ctx, "SELECT trigger_config_json, description, version FROM workflow_definitions WHERE id = ?",
                         {def.ID});
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->Text(0)), R"({"type":"cron","cron":"0 1 * * *"})");
  EXPECT_EQ(std::string(raw->Text(1)), "only this");
  EXPECT_EQ(changed->Version, 2);
  // The answer shows the other writer's trigger too, so a caller gets the row as it stands after
  // the update.
  EXPECT_EQ(changed->TriggerConfigJSON, R"({"type":"cron","cron":"0 1 * * *"})");
  // A workflow deleted meanwhile is not brought back.
  ASSERT_TRUE(svc->Delete(ctx, def.ID));
  EXPECT_EQ(CodeOf(svc->Update(ctx, def.ID, def.CreatedBy, {.Description = "x"}).error()), "NOT_FOUND 工作流不存在");
  // Counts the rows as well as checking the error, since a save that inserts when no row matches
  // would bring the workflow back.
  EXPECT_EQ(*db::Count<model::WorkflowDefinition>(ctx, db, "id = ?", {def.ID}), 0);
}

// A caller who leaves during a run leaves it to finish: its nodes do not
// fail on the ended request and the record tells the real outcome.
TEST_P(ServiceTest, ARunWhoseCallerLeavesFinishesWithItsRealOutcome) {
  auto def = Make("left", Parse(R"({"nodes":[{"id":"t","type":"trigger"},{"id":"q","type":"query_data"}],
                                    "edges":[{"from":"t","to":"q"}]})"));
  // The order is what makes this test work: hold, start, wait until the node is entered, cancel,
  // then release. The probe looks at its context after the release, so an end of the request that
  // reached the node would turn into a failure.
  probe->hold = true;
  // A context of its own, so that its end leaves the one used for the reads below untouched.
  const ctx::Context request = ctx.WithCancel();
  auto running = std::async(std::launch::async, [&] { return svc->Run(request, def.ID, kAdmin, nullptr); });
  probe->WaitEntered();
  request.Cancel();
  probe->Release();
  auto run = running.get();
  ASSERT_TRUE(run) << CodeOf(run.error());
  EXPECT_EQ(run->Status, "completed") << run->ErrorMessage;
  auto detail = svc->GetExecution(ctx, run->ExecutionID, kAdmin);
  ASSERT_TRUE(detail);
  // The stored record is checked next to the answer, because the final write must not fail on the
  // ended request either.
  EXPECT_EQ(detail->Execution.Status, "completed");
  EXPECT_EQ(detail->Execution.ErrorMessage, "");
}

TEST_P(ServiceTest, ListsPageNewestFirst) {
  for (int i = 0; i < 25; ++i) {
    Make("w" + std::to_string(i));
    // Creations in a loop can fall so close together that their times do not order them. Times a
    // second apart make w24 the newest and w0 the oldest.
    ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET created_at = ? WHERE name = ?",
                        {text::Now() + std::chrono::seconds(i), "w" + std::to_string(i)}));
  }
  struct Case {
    int64_t page, size;
    size_t count;
    std::string first;
  };
  // Page 0 counts as 1. Sizes 0 and 101 both give 20; a size cut to 100 would have shown all 25.
  // Page 3 of 10 skips 20 rows and starts at w4. The last two pages have row offsets beyond int64:
  // at size 20, INT64_MAX / 20 + 2 is the first page whose offset does not fit, and the answer
  // must be empty, not an error.
  for (const auto& k : std::vector<Case>{{0, 0, 20, "w24"},
                                         {1, 101, 20, "w24"},
                                         {3, 10, 5, "w4"},
                                         {2, 20, 5, "w4"},
                                         {INT64_MAX, 100, 0, ""},
                                         {INT64_MAX / 20 + 2, 20, 0, ""}}) {
    auto res = svc->List(ctx, k.page, k.size, kAdmin);
    ASSERT_TRUE(res) << k.page << "/" << k.size << ": " << CodeOf(res.error());
    // There are no executions here. The call shows that the same page numbers, the huge ones
    // included, make no error in this listing either.
    auto runs = svc->ListExecutions(ctx, "", k.page, k.size, {.user_id = "", .admin = true});
    ASSERT_TRUE(runs) << k.page << "/" << k.size << ": " << CodeOf(runs.error());
    if (k.count == 0) {
      EXPECT_TRUE(res->Items.empty());
      continue;
    }
    EXPECT_EQ(res->Total, 25);
    ASSERT_EQ(res->Items.size(), k.count) << k.page << "/" << k.size;
    EXPECT_EQ(res->Items[0].Name, k.first) << k.page << "/" << k.size;
  }
}

TEST_P(ServiceTest, DocumentsAndTriggersAreCheckedWhereTheyMatter) {
  // An empty definition or trigger text is sent as absent, not as an empty object. An empty error
  // means that publication succeeds.
  struct Case {
    std::string definition, trigger;
    bool at_create;  // refused at creation, else at publication
    std::string error;
  };
  // Faults of the document itself stop its creation, while those that depend on the trigger wait
  // for publication. The webhook urls reach the trigger data by field, by index, through $, inside
  // a with block, as the whole data and through the output of an earlier node. The last case uses
  // a plain global variable and is let through.
  const std::vector<Case> cases = {
      {R"({"nodes":[{"id":"a","type":"trigger"}],"edges":[{"from":"a","to":"b"}]})", "", true,
       "INVALID_DEFINITION 边终点 b 不存在"},
      {"", "", true, "INVALID_DEFINITION definition_json 至少包含一个节点"},
      {R"({"nodes":[{"id":"a","type":"trigger"}]})", R"({"type":"event","filters":{"object_types":[]}})", false,
       "INVALID_TRIGGER 事件工作流必须配置 filters，否则将匹配全部事件"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"http://x/{{.trigger.host}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"http://x/{{.global.trigger_host}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"{{index . \"trigger\" \"u\"}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"{{$.trigger.u}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"{{with .trigger}}{{.u}}{{end}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"http://x/{{json .}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"condition","config":{"condition_template":"{{.trigger.u}}","true_branch":"b","false_branch":"b"}},{"id":"b","type":"call_api","config":{"url":"{{.a.output.expression}}"}}]})",
       R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流中 call_api 节点 url 不能引用 trigger 模板数据（防止公开请求影响服务器出站请求目标）"},
      {R"({"nodes":[{"id":"a","type":"execute_caldrin_action"}]})", R"({"type":"webhook","path":"p"})", false,
       "INVALID_DEFINITION webhook 触发的工作流不能包含 execute_caldrin_action 写动作节点（公开端点无鉴权，禁止承载写入；如需写动作请改用 "
       "manual/cron 触发并配置 secret）"},
      {R"({"nodes":[{"id":"a","type":"call_api","config":{"url":"http://x/{{.global.host}}"}}]})",
       R"({"type":"webhook","path":"p"})", false, ""},
  };
  int i = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.definition + " " + k.trigger);
    // The counter gives each case its own name. A case refused at publication leaves its draft
    // behind, and a second creation under that name would fail as a duplicate.
    auto def = svc->Create(ctx, "u", {.Name = "c" + std::to_string(i++),
                                      .Definition = k.definition.empty() ? Json() : Parse(k.definition),
                                      .TriggerConfig = k.trigger.empty() ? Json() : Parse(k.trigger)});
    if (k.at_create) {
      ASSERT_FALSE(def);
      EXPECT_EQ(CodeOf(def.error()), k.error);
      continue;
    }
    ASSERT_TRUE(def) << CodeOf(def.error());
    auto st = svc->Publish(ctx, def->ID);
    EXPECT_EQ(st ? std::string() : CodeOf(st.error()), k.error);
  }
}

TEST_P(ServiceTest, ABranchingRunIsRecordedNodeByNode) {
  auto def = Make("branch");
  for (const std::string kind : {"big", "small"}) {
    // The definition is a draft, so alice runs it as an administrator. The read below goes without
    // the flag, since she may see an execution that ran as her.
    auto run = svc->Run(ctx, def.ID, AdminAs("alice"), Json{{"kind", kind}});
    ASSERT_TRUE(run) << CodeOf(run.error());
    EXPECT_EQ(run->Status, "completed");
    EXPECT_EQ(run->TriggerType, "manual");
    std::map<std::string, std::string> states;
    for (const auto& n : run->Nodes) states[n.NodeID] = n.Status;
    const bool big = kind == "big";
    EXPECT_EQ(states["big"], big ? "completed" : "skipped");
    EXPECT_EQ(states["small"], big ? "skipped" : "completed");
    EXPECT_EQ(states["after"], big ? "skipped" : "completed");

    auto detail = svc->GetExecution(ctx, run->ExecutionID, {.user_id = "alice"});
    ASSERT_TRUE(detail) << CodeOf(detail.error());
    EXPECT_EQ(detail->Execution.Status, "completed");
    EXPECT_EQ(detail->Execution.UserID, "alice");
    // Trigger data is stored with its keys sorted, so the comparison uses the sorted writer.
    EXPECT_EQ(detail->Execution.TriggerDataJSON, json::WriteSorted(Json{{"kind", kind}}));
    ASSERT_EQ(detail->Nodes.size(), 5u);
    Json summary = Parse(detail->Execution.ResultJSON);
    // For "big", t, c and big complete while small and after are skipped: 3 and 2. For "small", t,
    // c, small and after complete and big is skipped: 4 and 1.
    EXPECT_EQ(json::NumberAsInt64(summary["completed_count"]), big ? 3 : 4);
    EXPECT_EQ(json::NumberAsInt64(summary["skipped_count"]), big ? 2 : 1);
    EXPECT_EQ(summary["node_states"]["c"], "completed");
  }
}

// A node that counts, while it runs, the stored executions in each status.
class CountingNode final : public WorkflowNode {
 public:
  CountingNode(db::Database db, std::string type, std::shared_ptr<std::vector<std::string>> seen)
      : db_(std::move(db)), type_(std::move(type)), seen_(std::move(seen)) {}
  // Reads the table from inside a run and so records what others could see at that moment. Each
  // entry is the node type, a colon and the statuses, as in "call_api:completed;running;". The
  // sort by status keeps that text the same whatever the order of the rows.
  NodeResult Execute(const ctx::Context& c, const NodeInput&) override {
    auto rows = db_.Query(c, "SELECT status FROM workflow_executions ORDER BY status", {});
    std::string statuses;
    if (rows) {
      for (const auto& r : *rows) statuses += std::string(r.Text(0)) + ";";
    }
    // The list has no lock. That holds because the two nodes of each document are joined by an
    // edge and so run one after the other.
    seen_->push_back(type_ + ":" + statuses);
    return Succeed(Json::object());
  }
  std::string ID() const override { return type_; }
  std::string Type() const override { return type_; }
  Status Validate(const Json&) const override { return {}; }

 private:
  db::Database db_;
  std::string type_;
  std::shared_ptr<std::vector<std::string>> seen_;
};

// A manual run of nodes that wait on nothing outside is written once, at
// its end; a run with a node that calls out is stored "running" first, so
// that it can be seen and cancelled while it waits.
TEST_P(ServiceTest, AManualRunIsStoredWhileItRunsOnlyWhenANodeCallsOut) {
  auto seen = std::make_shared<std::vector<std::string>>();
  auto registry = NewRegistry({});
  // Replaces the trigger type as well, so both nodes of a document report and not just the one
  // that calls out.
  for (const char* type : {"trigger", "call_api"})
    registry->Register(type, [this, seen, type] { return std::make_shared<CountingNode>(db, type, seen); });
  auto counting = NewService(db, {}, {.master_key = kKey, .registry = registry});
  struct Case {
    const char* doc;
    std::vector<std::string> seen;
  };
  // In the first case nothing is stored while the nodes run, so nothing follows the colon. In the
  // second, "completed" is the execution left by the first case and "running" is the run itself.
  // Swapping the cases would change the expected texts.
  const Case cases[] = {
      {R"({"nodes":[{"id":"a","type":"trigger"},{"id":"b","type":"trigger"}],"edges":[{"from":"a","to":"b"}]})",
       {"trigger:", "trigger:"}},
      {R"({"nodes":[{"id":"a","type":"trigger"},{"id":"b","type":"call_api"}],"edges":[{"from":"a","to":"b"}]})",
       {"trigger:completed;running;", "call_api:completed;running;"}},
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.doc);
    seen->clear();
    // Creation and run go through the service with the counting registry; the fixture's service
    // would run its own nodes and leave the list empty.
    auto def = counting->Create(ctx, "creator", {.Name = "counting-" + std::to_string(i++), .Definition = Parse(tc.doc)});
    ASSERT_TRUE(def) << CodeOf(def.error());
    auto run = counting->Run(ctx, def->ID, AdminAs("alice"), nullptr);
    ASSERT_TRUE(run) << CodeOf(run.error());
    EXPECT_EQ(run->Status, "completed");
    EXPECT_EQ(*seen, tc.seen);
    auto detail = counting->GetExecution(ctx, run->ExecutionID, kAdmin);
    ASSERT_TRUE(detail) << CodeOf(detail.error());
    EXPECT_EQ(detail->Execution.Status, "completed");
    EXPECT_EQ(detail->Execution.UserID, "alice");
    EXPECT_EQ(detail->Execution.WorkflowVersion, 1);
    ASSERT_TRUE(detail->Execution.StartedAt && detail->Execution.CompletedAt);
    // Must hold for both ways of writing: a record inserted once at the end still carries a
    // creation time no later than its completion.
    EXPECT_LE(detail->Execution.CreatedAt, detail->Execution.UpdatedAt);
    EXPECT_LE(detail->Execution.CreatedAt, *detail->Execution.CompletedAt);
    EXPECT_EQ(json::NumberAsInt64(Parse(detail->Execution.ResultJSON)["completed_count"]), 2);
    ASSERT_EQ(detail->Nodes.size(), 2u);
    for (const auto& n : detail->Nodes) EXPECT_EQ(n.Status, "completed") << n.NodeID;
  }
}

TEST_P(ServiceTest, ExecutionsAreSeenAndCancelledOnlyByWhoTheyRanAsAndAdministrators) {
  auto def = Make("mine");
  // A run left open, as alice.
  model::WorkflowExecution open;
  // Inserted directly, because Run returns when the run is over and would leave nothing open to
  // cancel.
  open.ID = "run-open";
  open.WorkflowID = def.ID;
  open.TriggerType = "manual";
  open.Status = "running";
  open.UserID = "alice";
  ASSERT_TRUE(db::Insert(ctx, db, open));
  const Viewer alice{.user_id = "alice"}, bob{.user_id = "bob"}, admin{.user_id = "root", .admin = true};

  // An execution bob may not see gives the same answer as the unknown id at the end of this test.
  EXPECT_EQ(CodeOf(::vantri::testing::MustFail(svc->GetExecution(ctx, "run-open", bob))), "NOT_FOUND 执行记录不存在");
  auto listed = svc->ListExecutions(ctx, def.ID, 1, 20, bob);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->Total, 0);
  EXPECT_TRUE(listed->Items.empty());
  // A stranger gets the answer that a finished run gives, so the refusal does not tell bob that
  // this run exists and is open. The read that follows checks that nothing was changed.
  EXPECT_EQ(CodeOf(::vantri::testing::MustFail(svc->CancelExecution(ctx, "run-open", bob))), "INVALID_STATE 仅待执行/执行中的记录可取消");
  EXPECT_EQ(svc->GetExecution(ctx, "run-open", alice)->Execution.Status, "running");  // untouched

  EXPECT_EQ(svc->ListExecutions(ctx, def.ID, 1, 20, alice)->Total, 1);
  EXPECT_EQ(svc->ListExecutions(ctx, "", 1, 20, admin)->Total, 1);
  ASSERT_TRUE(svc->CancelExecution(ctx, "run-open", admin));
  EXPECT_EQ(svc->GetExecution(ctx, "run-open", alice)->Execution.Status, "cancelled");
  // The run is alice's own, but it is already cancelled: a cancel applies to pending and running
  // records and is refused the second time.
  EXPECT_EQ(CodeOf(::vantri::testing::MustFail(svc->CancelExecution(ctx, "run-open", alice))), "INVALID_STATE 仅待执行/执行中的记录可取消");
  EXPECT_EQ(CodeOf(::vantri::testing::MustFail(svc->GetExecution(ctx, "nope", admin))), "NOT_FOUND 执行记录不存在");
}

TEST_P(ServiceTest, ACancelDuringTheRunWinsAndTheNodeRecordsAreStillWritten) {
  auto def = Make("slow", Parse(R"({"nodes":[{"id":"t","type":"trigger"},{"id":"q","type":"query_data"}],
                                    "edges":[{"from":"t","to":"q"}]})"));
  probe->hold = true;
  auto running = std::async(std::launch::async, [&] { return svc->Run(ctx, def.ID, AdminAs("alice"), nullptr); });
  // The run is stored as "running" before its nodes start, because one of them calls out. Waiting
  // for the probe makes sure that the list below finds that record.
  probe->WaitEntered();
  auto list = svc->ListExecutions(ctx, def.ID, 1, 20, {.user_id = "alice"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 1u);
  const std::string id = list->Items[0].ID;
  EXPECT_EQ(list->Items[0].Status, "running");
  // Cancelled while the node is still held, so the run's own final write comes after the cancel
  // and has to give way to it.
  ASSERT_TRUE(svc->CancelExecution(ctx, id, {.user_id = "alice"}));
  probe->Release();
  auto run = running.get();
  ASSERT_TRUE(run) << CodeOf(run.error());
  EXPECT_EQ(run->Status, "cancelled");
  auto detail = svc->GetExecution(ctx, id, {.user_id = "alice"});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Execution.Status, "cancelled");
  // The final write is dropped as a whole: neither a completion time nor a result is added to a
  // cancelled record. The records of both nodes are written all the same, so what ran can still be
  // looked up.
  EXPECT_FALSE(detail->Execution.CompletedAt);
  EXPECT_EQ(detail->Execution.ResultJSON, "");
  EXPECT_EQ(detail->Nodes.size(), 2u);
}

TEST_P(ServiceTest, WebhookSecretsAreSealedMaskedAndComparedAsSent) {
  // The blanks around the secret are deliberate: the stored secret is trimmed before it is
  // compared, while the one sent is taken as it is.
  auto def = Make("hook", Branching(), Parse(R"({"type":"webhook","path":"orders","secret":" s3cret "})"));
  auto shown = Parse(def.TriggerConfigJSON);
  EXPECT_EQ(shown["secret"], "****");
  auto raw = db.QueryRow(ctx, "SELECT trigger_config_json FROM workflow_definitions WHERE id = ?", {def.ID});
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->Text(0)).find("s3cret"), std::string::npos) << raw->Text(0);
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  EXPECT_EQ(Parse(svc->Get(ctx, def.ID, kAdmin)->TriggerConfigJSON)["secret"], "****");
  EXPECT_EQ(Parse(svc->List(ctx, 1, 20, kAdmin)->Items[0].TriggerConfigJSON)["secret"], "****");

  struct Case {
    std::string name, secret, error;
  };
  // The mask itself is never a secret.
  auto masked = Make("masked", Branching(), Parse(R"({"type":"webhook","path":"masked","secret":"****"})"));
  ASSERT_TRUE(svc->Publish(ctx, masked.ID));
  EXPECT_EQ(CodeOf(::vantri::testing::MustFail(svc->RunWebhook(ctx, "masked", "****", Json::object()))), "UNAUTHORIZED webhook secret 校验失败");

  // The stored " s3cret " is compared as "s3cret", so that text matches and "s3cret " with a
  // trailing blank does not. Case counts, and so does the path: "orders " finds no workflow at
  // all, which is NOT_FOUND and not UNAUTHORIZED.
  for (const auto& k : std::vector<Case>{{"orders", "s3cret", ""},
                                         {"orders", "s3cret ", "UNAUTHORIZED webhook secret 校验失败"},
                                         {"orders", "", "UNAUTHORIZED webhook secret 校验失败"},
                                         {"orders", "s3creT", "UNAUTHORIZED webhook secret 校验失败"},
                                         {"orders ", "s3cret", "NOT_FOUND 未找到匹配的 webhook 工作流"},
                                         {"other", "s3cret", "NOT_FOUND 未找到匹配的 webhook 工作流"}}) {
    SCOPED_TRACE(k.name + "|" + k.secret);
    auto run = svc->RunWebhook(ctx, k.name, k.secret, Json{{"kind", "big"}});
    EXPECT_EQ(run ? std::string() : CodeOf(run.error()), k.error);
    if (run) {
      EXPECT_EQ(run->TriggerType, "webhook");
    }
  }

  // "****" sent back keeps the secret; another text replaces it.
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  // Updates need a draft, hence the round of Unpublish, Update and Publish for each change of the
  // secret below.
  ASSERT_TRUE(svc->Update(ctx, def.ID, def.CreatedBy, {.TriggerConfig = Parse(R"({"type":"webhook","path":"orders","secret":"****"})")}));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  EXPECT_TRUE(svc->RunWebhook(ctx, "orders", "s3cret", Json::object()));
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  ASSERT_TRUE(svc->Update(ctx, def.ID, def.CreatedBy, {.TriggerConfig = Parse(R"({"type":"webhook","path":"orders","secret":"new"})")}));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  // The old secret stops working with the change; the two are not accepted side by side.
  EXPECT_FALSE(svc->RunWebhook(ctx, "orders", "s3cret", Json::object()));
  EXPECT_TRUE(svc->RunWebhook(ctx, "orders", "new", Json::object()));

  // Written as a secret variable is, the secret is its text; any other
  // kind is refused and stores nothing.
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  ASSERT_TRUE(svc->Update(ctx, def.ID, def.CreatedBy,
                          {.TriggerConfig = Parse(R"({"type":"webhook","path":"orders","secret":{"secret":true,"value":"obj-s3cret"}})")}));
  raw = db.QueryRow(ctx, "SELECT trigger_config_json FROM workflow_definitions WHERE id = ?", {def.ID});
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->Text(0)).find("obj-s3cret"), std::string::npos) << raw->Text(0);
  // The object form counts only with "secret" true and a text as its value. Every other shape is
  // refused, both on an update and at creation.
  for (const char* bad : {"12", "true", R"(["obj-s3cret"])", R"({"value":"obj-s3cret"})",
                          R"({"secret":false,"value":"obj-s3cret"})", R"({"secret":true,"value":5})"}) {
    SCOPED_TRACE(bad);
    const Json trigger = {{"type", "webhook"}, {"path", "orders"}, {"secret", Parse(bad)}};
    EXPECT_EQ(CodeOf(MustFail(svc->Update(ctx, def.ID, def.CreatedBy, {.TriggerConfig = trigger}))),
              "INVALID_TRIGGER trigger_config.secret 必须是文本");
    EXPECT_EQ(CodeOf(MustFail(svc->Create(ctx, "creator", {.Name = "refused", .Definition = Branching(), .TriggerConfig = trigger}))),
              "INVALID_TRIGGER trigger_config.secret 必须是文本");
  }
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  // The secret in force is the one from the object form. The refused updates in between changed
  // nothing, or the next call would fail.
  EXPECT_FALSE(svc->RunWebhook(ctx, "orders", "new", Json::object()));
  EXPECT_TRUE(svc->RunWebhook(ctx, "orders", "obj-s3cret", Json::object()));
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  // A row stored before, holding a value of another kind as sent: "****"
  // keeps none of it.
  for (const char* legacy : {R"(["old-s3cret"])", R"({"secret":false,"value":"old-s3cret"})"}) {
    SCOPED_TRACE(legacy);
    ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET trigger_config_json = ? WHERE id = ?",
                        {json::Write(Json{{"type", "webhook"}, {"path", "orders"}, {"secret", Parse(legacy)}}), def.ID}));
    ASSERT_TRUE(svc->Update(ctx, def.ID, def.CreatedBy,
                            {.TriggerConfig = Parse(R"({"type":"webhook","path":"orders","secret":"****"})")}));
    raw = db.QueryRow(ctx, "SELECT trigger_config_json FROM workflow_definitions WHERE id = ?", {def.ID});
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::string(raw->Text(0)).find("old-s3cret"), std::string::npos) << raw->Text(0);
  }

  // No secret, a secret that is no text (a row stored before such values
  // were refused), or one written under another key: nothing matches.
  // A call with no secret is refused as well: an empty stored secret is
  // no secret to match.
  int bare_count = 0;
  // Four ways to have no usable secret: absent, a number, empty and blank. Publication accepts all
  // of them, and the refusal comes with the call.
  for (const std::string trigger : {R"({"type":"webhook","path":"bare"})", R"({"type":"webhook","path":"bare","secret":12})",
                                    R"({"type":"webhook","path":"bare","secret":""})",
                                    R"({"type":"webhook","path":"bare","secret":"   "})"}) {
    SCOPED_TRACE(trigger);
    // Tells which triggers creation accepts. The one with the number is refused there, so its
    // workflow is made without a secret and the row is changed afterwards.
    const bool text = !Parse(trigger).contains("secret") || Parse(trigger)["secret"].is_string();
    auto bare = Make("bare" + std::to_string(++bare_count), Branching(),
                     Parse(text ? trigger : R"({"type":"webhook","path":"bare"})"));
    if (!text) {
      ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET trigger_config_json = ? WHERE id = ?", {trigger, bare.ID}));
    }
    ASSERT_TRUE(svc->Publish(ctx, bare.ID));
    // "12" would match if the stored number were turned into text, and the empty and blank texts
    // if a missing secret compared equal to them.
    for (const char* sent : {"12", "", " "}) {
      auto run = svc->RunWebhook(ctx, "bare", sent, Json::object());
      ASSERT_FALSE(run) << "sent '" << sent << "'";
      EXPECT_EQ(CodeOf(run.error()), "UNAUTHORIZED webhook secret 校验失败");
    }
    // The four workflows share one path and a call goes to the first published match. Taking each
    // one down makes sure that the next round tests its own workflow.
    ASSERT_TRUE(svc->Unpublish(ctx, bare.ID));
  }
  auto foreign = Make("foreign", Branching(), Parse(R"({"type":"webhook","path":"foreign"})"));
  // Written to the row because a secret sent through the service would be sealed under the
  // service's own key and would then decrypt.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET trigger_config_json = ? WHERE id = ?",
                      {json::Write(Json{{"type", "webhook"}, {"path", "foreign"},
                                        {"secret", *crypto::EncryptSecret("k", crypto::DeriveMasterKey("other"))}}),
                       foreign.ID}));
  ASSERT_TRUE(svc->Publish(ctx, foreign.ID));
  // A stored secret that does not decrypt matches nothing, no secret either.
  for (const char* sent : {"k", ""}) {
    auto run = svc->RunWebhook(ctx, "foreign", sent, Json::object());
    ASSERT_FALSE(run) << "sent '" << sent << "'";
    EXPECT_EQ(CodeOf(run.error()), "UNAUTHORIZED webhook secret 校验失败");
  }
}

// A header value and a webhook secret of the earlier object form, stored
// as sent then: both are used as their text, and an edit that sends "****"
// back keeps them, sealed from then on.
TEST_P(ServiceTest, SecretsStoredInTheEarlierObjectFormAreUsedAndKept) {
  auto def = Make("legacy", Parse(R"({"nodes":[{"id":"call","type":"call_api","config":{"url":"https://api.example/x"}}]})"),
                  Parse(R"({"type":"webhook","path":"legacy","secret":"k"})"));
  // Puts both secrets in the object form, in the clear, as such rows were stored. The creation
  // above used the secret "k", which this overwrites.
  ASSERT_TRUE(db.Exec(ctx, "UPDATE workflow_definitions SET definition_json = ?, trigger_config_json = ? WHERE id = ?",
                      {R"({"nodes":[{"config":{"headers":{"Authorization":{"secret":true,"value":"Bearer legacy-tok"}},)"
                       R"("url":"https://api.example/x"},"id":"call","type":"call_api"}]})",
                       R"({"path":"legacy","secret":{"secret":true,"value":"legacy-s3cret"},"type":"webhook"})", def.ID}));
  auto stored = [&] {
    auto raw = db.QueryRow(ctx, "SELECT definition_json, trigger_config_json FROM workflow_definitions WHERE id = ?", {def.ID});
    EXPECT_TRUE(raw);
    return raw ? std::string(raw->Text(0)) + "\n" + std::string(raw->Text(1)) : std::string();
  };
  // One full round: publish, refuse the replaced secret, run with the right one, unpublish. It
  // ends in a draft, so the edit between the two rounds is accepted.
  auto runs = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(svc->Publish(ctx, def.ID));
    EXPECT_EQ(CodeOf(MustFail(svc->RunWebhook(ctx, "legacy", "k", Json::object()))), "UNAUTHORIZED webhook secret 校验失败");
    // Cleared so that the header seen afterwards comes from this round and not from the one
    // before.
    probe->config = nullptr;
    auto run = svc->RunWebhook(ctx, "legacy", "legacy-s3cret", Json::object());
    ASSERT_TRUE(run) << CodeOf(run.error());
    EXPECT_EQ(probe->config["headers"]["Authorization"], "Bearer legacy-tok") << probe->config.dump();
    ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  };
  runs("as stored");
  const auto shown = Must(svc->Get(ctx, def.ID, kAdmin));
  EXPECT_EQ(Parse(shown.DefinitionJSON)["nodes"][0]["config"]["headers"]["Authorization"], "****");
  EXPECT_EQ(Parse(shown.TriggerConfigJSON)["secret"], "****");

  // The masks sent back, by another administrator: both stay, sealed.
  auto edited = svc->Update(ctx, def.ID, "other-admin",
                            {.Definition = Parse(shown.DefinitionJSON), .TriggerConfig = Parse(shown.TriggerConfigJSON)});
  ASSERT_TRUE(edited) << CodeOf(edited.error());
  const std::string now = stored();
  EXPECT_EQ(now.find("legacy-tok"), std::string::npos) << now;
  EXPECT_EQ(now.find("legacy-s3cret"), std::string::npos) << now;
  runs("after the edit");
  // Still the sender's secret, not the editor's.
  auto by = db.QueryRow(ctx, "SELECT secrets_by FROM workflow_definitions WHERE id = ?", {def.ID});
  ASSERT_TRUE(by);
  EXPECT_EQ(by->Text(0), "creator");
}

TEST_P(ServiceTest, RunsActForTheCallerOrForTheCreatorWithTheServiceToken) {
  auto def = Make("probe", Parse(R"({"nodes":[{"id":"q","type":"query_data"}]})"),
                  Parse(R"({"type":"webhook","path":"probe","secret":"k"})"));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  // A caller's own token reaches a manual run.
  const ctx::Context caller = ctx.WithValue(std::string(oag::TokenCtxKey), std::string("alice-token"))
                                  .WithValue(std::string(ctx::kUserID), std::string("alice"));
  ASSERT_TRUE(svc->Run(caller, def.ID, AdminAs("alice"), nullptr));
  EXPECT_EQ(probe->token, "alice-token");
  EXPECT_EQ(probe->user, "alice");

  // A webhook caller's token never does.
  auto hook = svc->RunWebhook(caller, "probe", "k", Json::object());
  ASSERT_TRUE(hook) << CodeOf(hook.error());
  EXPECT_EQ(probe->token, "svc-token");
  EXPECT_EQ(probe->user, "creator");
  EXPECT_EQ(probe->ctx_user, "creator");
  auto detail = svc->GetExecution(ctx, hook->ExecutionID, {.user_id = "creator"});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Execution.UserID, "creator");

  // The webhook run left the same token in the probe. Without clearing it the next check would
  // pass even if the cron run did nothing.
  probe->token.clear();
  svc->RunCron(ctx, def.ID, Json{{"cron", "* * * * *"}});
  EXPECT_EQ(probe->token, "svc-token");
  EXPECT_EQ(probe->user, "creator");
  auto cron = svc->ListExecutions(ctx, def.ID, 1, 20, {.user_id = "creator"});
  ASSERT_TRUE(cron);
  // Executions are listed newest first, so the first item is the cron run and not the two before
  // it.
  EXPECT_EQ(cron->Items[0].TriggerType, "cron");
}

TEST_P(ServiceTest, NumbersKeepEveryDigitFromTriggerToRecords) {
  auto def = Make("digits", Parse(R"({"nodes":[{"id":"t","type":"trigger","config":{"limit":12.50}}]})"),
                  Parse(R"({"type":"webhook","path":"digits","secret":"k"})"));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  // The integer has 23 digits, more than an int64 holds or a double keeps, and 0.10 would lose its
  // zero as a double. The checks below look for the same digits in the trigger data, the node's
  // output and configuration, and the answer.
  auto run = svc->RunWebhook(ctx, "digits", "k", Parse(R"({"n":12345678901234567890123,"f":0.10})"));
  ASSERT_TRUE(run) << CodeOf(run.error());
  auto detail = svc->GetExecution(ctx, run->ExecutionID, {.admin = true});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->Execution.TriggerDataJSON, R"({"f":0.10,"n":12345678901234567890123})");
  ASSERT_EQ(detail->Nodes.size(), 1u);
  EXPECT_NE(detail->Nodes[0].OutputJSON.find("12345678901234567890123"), std::string::npos) << detail->Nodes[0].OutputJSON;
  EXPECT_EQ(detail->Nodes[0].NodeConfigJSON, R"({"limit":12.50})");
  EXPECT_NE(json::Write(ToJson(*run)).find("12345678901234567890123"), std::string::npos);
}

TEST_P(ServiceTest, RunsAStoppedProcessLeftOpenAreClosedAsFailed) {
  // One row for each of four statuses. The two that are still open must be closed; the two
  // finished ones must stay as they are, the cancelled one included.
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "running"}, {"r2", "pending"}, {"r3", "completed"}, {"r4", "cancelled"}}) {
    model::WorkflowExecution e;
    e.ID = id;
    e.WorkflowID = "w";
    e.TriggerType = "manual";
    e.Status = status;
    ASSERT_TRUE(db::Insert(ctx, db, e));
  }
  auto closed = svc->CloseInterruptedRuns(ctx);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 2);
  const Viewer all{.admin = true};
  for (const auto& [id, status] : std::vector<std::pair<std::string, std::string>>{
           {"r1", "failed"}, {"r2", "failed"}, {"r3", "completed"}, {"r4", "cancelled"}}) {
    auto d = svc->GetExecution(ctx, id, all);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Execution.Status, status) << id;
    if (status == "failed") {
      EXPECT_EQ(d->Execution.ErrorMessage, kInterruptedMessage);
      EXPECT_TRUE(d->Execution.CompletedAt);
    }
  }
  // The closed rows are no longer open, so a second call finds nothing and does not touch their
  // completion times again.
  EXPECT_EQ(*svc->CloseInterruptedRuns(ctx), 0);
}

TEST_P(ServiceTest, PublishingACronWorkflowSchedulesItUntilItIsUnpublished) {
  EXPECT_EQ(svc->Events(), nullptr);
  auto def = Make("nightly", Branching(), Parse(R"({"type":"cron","cron":"0 3 * * *"})"));
  auto early = Make("early", Branching(), Parse(R"({"type":"cron","cron":"*/5 * * * *"})"));
  // Published before the cron triggers run, so it depends on StartCron to load it. "nightly" is
  // published after the start and must be scheduled by Publish itself; the two cover both ways in.
  ASSERT_TRUE(svc->Publish(ctx, early.ID));
  // Started: the published one is reloaded onto the platform scheduler.
  svc->StartCron();
  auto platform = svc->Cron().Platform();
  ASSERT_TRUE(platform);
  EXPECT_EQ(svc->Cron().Entries(), (std::vector<std::string>{early.ID}));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  auto jobs = platform->ListJobs(ctx);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  // The workflow's id is part of the job's name, which is how an unpublish can take away this job
  // and leave the other.
  EXPECT_TRUE(std::any_of(jobs->begin(), jobs->end(), [&](const auto& j) {
    return j.Name == "workflow:" + def.ID && j.Spec == "0 3 * * *";
  }));
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  jobs = platform->ListJobs(ctx);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].Name, "workflow:" + early.ID);
  EXPECT_EQ(svc->Cron().Entries(), (std::vector<std::string>{early.ID}));
  ASSERT_TRUE(svc->Delete(ctx, def.ID));
  svc->StopCron();
  EXPECT_TRUE(svc->Cron().Entries().empty());
}

// A fire or an event that was dispatched before an unpublish and reaches
// the service after it starts no run.
TEST_P(ServiceTest, ScheduledRunsOfAnUnpublishedWorkflowStartNothing) {
  auto def = Make("raced", Branching(), Parse(R"({"type":"cron","cron":"* * * * *"})"));
  ASSERT_TRUE(svc->Publish(ctx, def.ID));
  // The first fire comes while the workflow is published and does start a run. It shows that the
  // two calls after Unpublish start nothing because of the status and not for some other reason.
  svc->RunCron(ctx, def.ID, Json{{"cron", "* * * * *"}});
  ASSERT_TRUE(svc->Unpublish(ctx, def.ID));
  svc->RunCron(ctx, def.ID, Json{{"cron", "* * * * *"}});
  svc->RunEvent(ctx, def.ID, Json{{"event", {{"id", 1}}}});
  auto runs = svc->ListExecutions(ctx, def.ID, 1, 20, {.admin = true});
  ASSERT_TRUE(runs);
  // Neither scheduled callback returns a result, so the number of executions is the evidence: one
  // run before the unpublish and none after it.
  EXPECT_EQ(runs->Total, 1);
}

TEST_P(ServiceTest, TheEventPollExistsOnlyWithTheDataPlatformAddress) {
  Deps deps;
  // The trailing slash is there to be cut, so that paths can be appended. StartCron is not called
  // in this test, so the poll is built but not started.
  deps.CaldrinBaseURL = "http://127.0.0.1:9/";
  deps.CaldrinServiceToken = "fixed";
  deps.EventPollInterval = 250ms;
  auto with = NewService(db, deps, {.master_key = kKey});
  ASSERT_NE(with->Events(), nullptr);
  EXPECT_EQ(with->Events()->BaseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(with->Events()->PollEvery(), 250ms);
  // An interval of zero means that none is set and gives the default of 30 seconds, not a poll
  // without a pause.
  deps.EventPollInterval = 0ms;
  EXPECT_EQ(NewService(db, deps, {.master_key = kKey})->Events()->PollEvery(), 30s);
}

VT_INSTANTIATE_DIALECTS(ServiceTest);

// An output whose data is null is not the same as no output: this pointer is set even for null
// data, and the answer treats the two cases differently.
NodeOutputPtr OutputOf(Json data) {
  auto out = std::make_shared<NodeOutput>();
  out->Data = std::move(data);
  return out;
}

// The answer of a run is written straight as text: the same bytes as the
// record written as JSON, whatever it holds; and the form stays as it was.
TEST(ExecutionTextTest, TheAnswerTextIsTheRecordWrittenAsJson) {
  // The whole second is 2025-12-31T00:00:00Z. With the microseconds added, the expected texts
  // below show a fraction of six digits.
  const Time at = Time(std::chrono::seconds(1767139200)) + std::chrono::microseconds(123456);
  ExecutionResult bare{.ExecutionID = "e", .WorkflowID = "w", .TriggerType = "manual", .Status = "running",
                       .StartedAt = at};
  ExecutionResult full = bare;
  full.WorkflowVersion = 3;
  full.Status = "failed";
  full.CompletedAt = at + std::chrono::milliseconds(1500);
  full.DurationMS = 1500;
  full.ErrorMessage = "x<y>";
  // Four kinds of output. Node a has data and shows it in both places. The null of b and the empty
  // object of c are left out of "output" but appear under "outputs". Node d has no output and
  // appears in neither.
  full.Nodes = {{.NodeID = "a", .NodeType = "trigger", .Status = "completed",
                 .Output = OutputOf(Parse(R"({"n":12.50,"s":"<x>"})"))},
                {.NodeID = "b", .NodeType = "call_api", .Status = "error", .RetryCount = 2, .Error = "超时",
                 .DurationMS = 7, .Output = OutputOf(nullptr)},
                {.NodeID = "c", .NodeType = "condition", .Status = "completed", .Output = OutputOf(Json::object())},
                {.NodeID = "d", .NodeType = "condition", .Status = "skipped"}};
  full.Replayed = true;
  full.ReplayedFromRunID = "run-7";
  EXPECT_EQ(json::Write(ToJson(full)),
            R"({"execution_id":"e","workflow_id":"w","workflow_version":3,"trigger_type":"manual","status":"failed",)"
            R"("started_at":"2025-12-31T00:00:00.123456Z","completed_at":"2025-12-31T00:00:01.623456Z",)"
            R"("duration_ms":1500,"error_message":"x\u003cy\u003e","nodes":[{"node_id":"a","node_type":"trigger",)"
            R"("status":"completed","retry_count":0,"duration_ms":0,"output":{"n":12.50,"s":"\u003cx\u003e"}},)"
            R"({"node_id":"b","node_type":"call_api","status":"error","retry_count":2,"error":"超时","duration_ms":7},)"
            R"({"node_id":"c","node_type":"condition","status":"completed","retry_count":0,"duration_ms":0},)"
            R"({"node_id":"d","node_type":"condition","status":"skipped","retry_count":0,"duration_ms":0}],)"
            R"("outputs":{"a":{"n":12.50,"s":"\u003cx\u003e"},"b":null,"c":{}},"replayed":true,)"
            R"("replayed_from_run_id":"run-7"})");
  // Covers outputs that are no objects, a text and an empty list, and the optional fields cleared
  // again.
  ExecutionResult scalars = full;
  scalars.Nodes = {{.NodeID = "s", .NodeType = "trigger", .Status = "completed", .Output = OutputOf("text")},
                   {.NodeID = "l", .NodeType = "trigger", .Status = "completed", .Output = OutputOf(Json::array())}};
  scalars.ErrorMessage.clear();
  scalars.Replayed = false;
  scalars.ReplayedFromRunID.clear();
  // Nodes are present but none has an output, so "outputs" must be null, unlike the full record
  // where b's null still makes an entry.
  ExecutionResult no_outputs = full;
  for (auto& n : no_outputs.Nodes) n.Output = nullptr;
  for (const ExecutionResult* r : {&bare, &full, &scalars, &no_outputs}) {
    // ToJsonText builds its text without the JSON tree, so a field added to one of the two has to
    // be added to the other, in the same place.
    EXPECT_EQ(ToJsonText(*r), json::Write(ToJson(*r)));
  }
}

// The summary stored in result_json is written straight as text: the same
// bytes mustJSON writes for it (keys in ascending byte order).
TEST(ExecutionTextTest, TheSummaryTextIsWhatMustJSONWrites) {
  ExecutionContext none;
  none.WorkflowID = "w";
  none.TriggerType = "manual";
  none.Status = "completed";
  ExecutionContext some = none;
  some.Status = "failed";
  some.DurationMS = 42;
  // Has characters that are escaped in the JSON, so a direct writer that copied the id as it is
  // would differ.
  some.WorkflowID = "<w&>";
  int i = 0;
  // Ids that sort differently by byte than by alphabet: "<x>", "B", "a", "a b", "b", and last the
  // two-byte letter. They are inserted out of order, and one needs escaping.
  for (const char* id : {"b", "B", "a b", "\xc3\xa4", "<x>", "a"}) {
    NodeState st;
    st.NodeID = id;
    // The statuses go round in turn, so six nodes give two of each kind and no count of the
    // summary is zero.
    st.Status = std::string(std::vector<std::string_view>{kNodeCompleted, kNodeError, kNodeSkipped}[i++ % 3]);
    some.NodeStates.emplace(id, std::move(st));
  }
  // The record without nodes covers the empty forms, where a hand-written list could leave a stray
  // comma.
  for (const ExecutionContext* ec : {&none, &some}) {
    EXPECT_EQ(ExecutionSummaryText(*ec), mustJSON(ExecutionSummary(*ec)));
  }
}

}  // namespace
}  // namespace vantri::ostrel::workflow
