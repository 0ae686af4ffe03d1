/*
 * Exercises the fusion service on a test database, with in-memory fakes for object reads,
 * attribute edits, dataset writes, access checks and the text model. Tests create a project, run
 * it and read back its match and run rows, while the fakes keep what the service passed to them.
 * The `during` hooks call back into the service from inside a fake, which puts a competing request
 * at a fixed point without timing. Without a task manager RunProject does the whole run before it
 * returns; with one attached it returns a run in status "running", and the test has to poll until
 * that changes.
 */
#include "products/caldrin/fusion/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/task/task.h"
#include "testing/must.h"
#include "testing/poll.h"
#include "testing/testdb.h"
#include "testing/text_model.h"

namespace vantri::caldrin::fusion {
namespace {

using vantri::testing::Must;

// Knows one usable type, "customer". The name "long" fails with an oversized message, and other
// names are reported as not found, which is how a run on a bad type is made to fail.
class fakeObjects final : public ObjectReader {
 public:
  Result<uint64_t> ResolveObjectTypeID(const ctx::Context&, const std::string& name) override {
    // More than the 2000 code points that a run row keeps of its error, so the stored text has to
    // be cut.
    if (name == "long") return Fail(NewError(std::string(3000, 'e')));
    if (name != "customer") return Fail(ierr::NewNotFoundError("对象类型不存在: " + name));
    // fakeEdits expects this same id with its writes, which ties the resolved type to the edited
    // one.
    return 7;
  }
  Result<ObjectTypeInfo> GetObjectType(const ctx::Context&, uint64_t) override {
    // The properties are in the same order as the columns of QueryObjectRows, and the cells of the
    // test rows follow that order too.
    return ObjectTypeInfo{.Name = "customer", .PkColumn = "id", .Properties = {"id", "name", "city", "src", "email"}};
  }
};

// The rows of the object type; a gate, when set, holds the read.
class fakeQuery final : public QueryExec {
 public:
  // Cells are id, name, city, src, email. Tests replace or extend the rows between runs to change
  // what the next run sees.
  std::vector<std::vector<Json>> rows;
  std::vector<std::string> fields_seen;
  // Grows by one entry per read, whereas fields_seen holds just the latest request.
  std::vector<std::string> actors;
  // A default-constructed shared_future is not valid, so reads do not block unless a test sets the
  // gate.
  std::shared_future<void> gate;
  // Runs once inside the read, as another request would.
  std::function<void()> during;
  Result<ObjectRows> QueryObjectRows(const ctx::Context&, uint64_t, const std::vector<std::string>& fields,
                                     const Actor& actor) override {
    if (gate.valid()) gate.wait();
    // The hook is emptied before it is called, so a read started from within the hook does not run
    // it again.
    if (auto f = std::exchange(during, nullptr)) f();
    // Taken after the gate and the hook: the gate may block for long, and a hook that came back
    // into this method would deadlock on a non-recursive mutex.
    std::lock_guard lock(mu);
    fields_seen = fields;
    actors.push_back(actor.UserID);
    return ObjectRows{{"id", "name", "city", "src", "email"}, rows};
  }
  // Serialises reads made on worker threads. Tests look at the recorded members without it, so
  // they must do that after the run has ended.
  std::mutex mu;
};

// Accepts and records the golden values written back to objects, one entry per call, so the number
// of entries is the number of edited winners.
class fakeEdits final : public EditWriter {
 public:
  std::vector<std::pair<std::string, std::map<std::string, Json>>> edits;
  Status ModifyAttributes(const ctx::Context&, uint64_t type_id, const std::string& object_id,
                          const std::map<std::string, Json>& values) override {
    EXPECT_EQ(type_id, 7u);
    edits.emplace_back(object_id, values);
    return {};
  }
};

// Keeps the latest dataset write only. With `fail` set it refuses before recording, so the members
// still show the write before.
class fakeDatasets final : public DatasetWriter {
 public:
  std::string dataset;
  std::vector<std::string> columns;
  std::vector<std::vector<Json>> rows;
  bool fail = false;
  Status WriteDataset(const ctx::Context&, const std::string& id, const std::vector<std::string>& cols,
                      const std::vector<std::vector<Json>>& rs) override {
    if (fail) return Fail(ierr::New(ierr::ErrValidation, "Fusion 输出列名非法"));
    dataset = id, columns = cols, rows = rs;
    return {};
  }
};

// Permissions are plain strings in a set, and write access to an output dataset is the entry
// "dataset:" plus its id. The set starts empty, so everything is refused until a test grants it.
class fakeAccess final : public Access {
 public:
  std::set<std::string> granted;
  Actor Current(const ctx::Context& c) override { return {c.StringValue(ctx::kUserID), false}; }
  Result<bool> Allowed(const ctx::Context&, const Actor&, const std::string& permission) override {
    return granted.contains(permission);
  }
  // Runs once inside the dataset check, as another request would.
  std::function<void()> during;
  Status AuthorizeOutputDataset(const ctx::Context&, const Actor&, const std::string& id) override {
    // Emptying the hook first matters here: the hook may itself update a project's dataset, which
    // leads back to this check and would otherwise recurse without end.
    if (auto f = std::exchange(during, nullptr)) f();
    if (granted.contains("dataset:" + id)) return {};
    return Fail(ierr::New(ierr::ErrAuthorization, "无输出数据集写入权限: " + id));
  }
};

// Hands out the scripted answers in order. An empty queue plays the part of an unreachable model,
// so a test that sets no answers gets the fallback to rule scores.
class scriptedLLM final : public vantri::testing::TextOnlyModel {
 public:
  std::deque<std::string> answers;
  std::vector<std::string> tasks;
  // Runs once inside the call, as another request would.
  std::function<void()> during;
  Result<std::string> GenerateText(const ctx::Context&, const std::string&, const std::string& task) override {
    tasks.push_back(task);
    // Runs before the queue is looked at, so the hook fires even when the call then fails.
    if (auto f = std::exchange(during, nullptr)) f();
    if (answers.empty()) return Fail(NewError("model unreachable"));
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

// Equal weights make the score the mean of both comparisons. "Acme Corp" against "Acme Corpx" is
// one edit in ten characters, 0.9; with equal cities at 1.0 the pair scores 0.95 and passes 0.8.
const char* kRules = R"({"fields":[{"name":"name","weight":1,"comparator":"levenshtein"},
  {"name":"city","weight":1,"comparator":"exact"}],"source_field":"src","match_threshold":0.8})";

// Joins status, code and detail into one string, such as "404 NOT_FOUND ...", so that one
// comparison covers all three. Errors of another kind fall back to their plain text.
std::string code(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? std::to_string(q->Status) + " " + q->Code + " " + q->Detail : ErrorText(e);
}

// Builds a fresh service and fresh fakes for each test. Neither a task manager nor an access
// checker is attached here; tests that need one add it themselves before creating projects or
// starting runs.
class FusionServiceTest : public vantri::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // A skip in the base SetUp returns only from that function, so this one has to stop as well
    // before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(AutoMigrate(ctx, db));
    query = std::make_shared<fakeQuery>();
    // Under kRules objects 1, 2 and 3 form one cluster and 4 stays alone. Object 2 differs from 1
    // only in case and spacing, and "CRM" is in capitals to show that sources are normalised.
    query->rows = {{"1", "Acme Corp", "Wuhan", "CRM", "a@crm"},
                   {"2", "ACME  corp", "wuhan", "web", nullptr},
                   {"3", "Acme Corpx", "Wuhan", "web", "a@web"},
                   {"4", "Bolt", "Beijing", "web", nullptr}};
    svc = NewService(db, std::make_shared<fakeObjects>(), query, model, log::Logger(logs));
    svc->WithEditWriter(edits).WithDatasetWriter(datasets);
    // The service takes the caller's identity from the context, so calls made with `user` act as
    // "u-1".
    user = ctx.WithValue(std::string(ctx::kUserID), std::string("u-1"));
  }

  // An empty mode leaves the choice to the service, which takes in_place_edit. The dataset id is
  // stored in that mode too, so a later switch to materialize finds "ds-1".
  FusionProject create(std::string rules = kRules, std::string mode = "") {
    ProjectInput in{.name = "dedupe",
                    .object_type = "customer",
                    .rule_config = JSON::FromText(rules),
                    .output_mode = std::move(mode),
                    .output_dataset_id = "ds-1"};
    return Must(svc->CreateProject(user, in));
  }

  // An empty status means no filter: candidate, merged and rejected rows all come back.
  std::vector<FusionMatch> matches(const std::string& pid, const std::string& status = "") {
    return Must(svc->ListMatches(user, pid, status));
  }

  std::shared_ptr<fakeQuery> query;
  std::shared_ptr<fakeEdits> edits = std::make_shared<fakeEdits>();
  std::shared_ptr<fakeDatasets> datasets = std::make_shared<fakeDatasets>();
  std::shared_ptr<scriptedLLM> model = std::make_shared<scriptedLLM>();
  std::shared_ptr<log::MemorySink> logs = std::make_shared<log::MemorySink>();
  std::shared_ptr<Service> svc;
  ctx::Context user;
};

TEST_P(FusionServiceTest, ProjectsCreateUpdateAndDelete) {
  // Refusals, in the order they are checked.
  struct Case {
    ProjectInput in;
    std::string want;
  } refusals[] = {
      {{.name = " ", .object_type = "customer"}, "422 VALIDATION_ERROR 项目 name 不能为空"},
      {{.name = "n", .object_type = ""}, "422 VALIDATION_ERROR 项目 object_type 不能为空"},
      {{.name = "n", .object_type = "c", .rule_config = JSON::FromText(R"({"fields":[]})")},
       "422 VALIDATION_ERROR rule_config.fields 至少需要一个打分字段"},
      {{.name = "n", .object_type = "c", .output_mode = "materialize"},
       "422 VALIDATION_ERROR materialize 输出模式须提供 output_dataset_id"},
  };
  // Each input satisfies the rules before its own and breaks the next one, so the message shows
  // which check stopped it.
  for (const auto& tc : refusals) {
    auto r = svc->CreateProject(user, tc.in);
    ASSERT_FALSE(r) << tc.want;
    EXPECT_EQ(code(r.error()), tc.want);
  }

  // Weight 0, a comparator in mixed case and a negative threshold are all accepted on creation,
  // and the text is kept as it came.
  const std::string raw = R"({"fields":[{"name":"name","weight":0,"comparator":"Levenshtein","threshold":-1}]})";
  auto p = Must(svc->CreateProject(
      user, {.name = "  n ", .object_type = " customer ", .rule_config = JSON::FromText(raw), .enabled = 5}));
  EXPECT_EQ(p.Name, "n");
  EXPECT_EQ(p.ObjectType, "customer");
  EXPECT_EQ(p.OutputMode, "in_place_edit");
  // The flag is stored as 0 or 1, so the 5 passed in comes back as 1.
  EXPECT_EQ(p.Enabled, 1);
  EXPECT_EQ(p.ID.size(), 36u);
  auto got = Must(svc->GetProject(user, p.ID));
  EXPECT_EQ(got.RuleConfig.Raw(), raw);  // as received, not normalised
  EXPECT_TRUE(got.Survivorship.Empty());
  // The two absent values are shown differently in JSON: survivorship is present as null, while an
  // empty dataset id leaves its key out.
  EXPECT_TRUE(ToJson(got)["survivorship"].is_null());
  EXPECT_FALSE(ToJson(got).contains("output_dataset_id"));

  // materialize without a dataset id passes once one is stored; enabled stays.
  Must(svc->UpdateProject(user, p.ID, {.output_dataset_id = "ds-9"}));
  auto up = Must(svc->UpdateProject(user, p.ID, {.output_mode = "materialize"}));
  EXPECT_EQ(up.OutputMode, "materialize");
  EXPECT_EQ(up.OutputDatasetID, "ds-9");
  EXPECT_EQ(up.Enabled, 1);
  EXPECT_EQ(up.Name, "n");
  // An explicit 0 switches the project off, while the updates above, which leave the flag out,
  // kept it at 1. Zero and absent must stay distinct in the input.
  up = Must(svc->UpdateProject(user, p.ID, {.enabled = 0}));
  EXPECT_EQ(up.Enabled, 0);
  // Modes are matched with their exact case.
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->UpdateProject(user, p.ID, {.output_mode = "MATERIALIZE"}))),
            "422 VALIDATION_ERROR 非法 output_mode: MATERIALIZE（in_place_edit|materialize）");

  auto second = create();
  auto list = Must(svc->ListProjects(user));
  ASSERT_EQ(list.size(), 2u);

  // The project needs match and run rows before the delete, or the zero counts below would prove
  // nothing.
  ASSERT_TRUE(svc->RunProject(user, second.ID));
  ASSERT_FALSE(matches(second.ID).empty());
  ASSERT_TRUE(svc->DeleteProject(user, second.ID));
  EXPECT_EQ(Must(db::Count<FusionMatch>(ctx, db, "project_id = ?", {second.ID})), 0);
  EXPECT_EQ(Must(db::Count<FusionMergeRun>(ctx, db, "project_id = ?", {second.ID})), 0);
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->GetProject(user, second.ID))), "404 NOT_FOUND Fusion 项目不存在: " + second.ID);
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->DeleteProject(user, second.ID))), "404 NOT_FOUND Fusion 项目不存在: " + second.ID);
}

TEST_P(FusionServiceTest, RunWritesClustersCandidatesAndGoldenRecords) {
  auto p = create();
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Status, "success");
  // Clusters and Merged count groups, not objects: three members here give one cluster and one
  // golden record.
  EXPECT_EQ(run.Clusters, 1);
  EXPECT_EQ(run.Merged, 1);
  ASSERT_TRUE(run.FinishedAt);
  // The run reads all properties and not just the two scored ones, because the winner is picked by
  // how many of its properties are filled.
  EXPECT_EQ(query->fields_seen, (std::vector<std::string>{"id", "name", "city", "src", "email"}));
  EXPECT_EQ(query->actors, std::vector<std::string>{"u-1"});

  auto rows = matches(p.ID);
  ASSERT_EQ(rows.size(), 3u);
  // The key is built from the first eight characters of the project id and the cluster's index in
  // its run. The index starts at 00 again in the next run, so RunID is needed to tell runs apart.
  const std::string key = "clu-" + p.ID.substr(0, 8) + "-00";
  for (const auto& m : rows) {
    EXPECT_EQ(m.ClusterKey, key);
    EXPECT_EQ(m.RunID, run.ID);
    EXPECT_EQ(m.Status, "candidate");
    EXPECT_EQ(m.MatchedBy, "rule");
  }
  EXPECT_EQ(rows[0].MemberPK, "1");
  EXPECT_EQ(rows[0].SourceRef, "crm");
  // Pairs 1-2 (1.0), 1-3 (0.95) and 2-3 (0.95): mean 0.9667 stored as 0.967.
  EXPECT_DOUBLE_EQ(rows[0].Score, 0.967);

  // The winner has the most filled properties; its values survive.
  ASSERT_EQ(edits->edits.size(), 1u);
  // Objects 1 and 3 both have five filled properties and 2 has four. No source ranks are
  // configured, so the tie goes to the smaller key, "1".
  EXPECT_EQ(edits->edits[0].first, "1");
  EXPECT_EQ(edits->edits[0].second.at("name"), "Acme Corp");
  // Only the scoring fields, name and city, are written back; id, src and email are left out of
  // the edit.
  EXPECT_EQ(edits->edits[0].second.size(), 2u);

  // A later run without pairs replaces the candidates with nothing.
  query->rows = {{"9", "Solo", "X", "", nullptr}};
  run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Clusters, 0);
  EXPECT_EQ(run.Merged, 0);
  EXPECT_TRUE(matches(p.ID).empty());
  // A limit of 0 returns both runs, so it does not mean an empty page.
  EXPECT_EQ(Must(svc->ListRuns(user, p.ID, 0)).size(), 2u);
  EXPECT_EQ(Must(svc->ListRuns(user, p.ID, 1)).size(), 1u);
  // Listing the runs of an unknown project gives an empty list and not a not-found error.
  EXPECT_TRUE(Must(svc->ListRuns(user, "nope", 0)).empty());
}

TEST_P(FusionServiceTest, ProjectWithoutRulesFindsNothing) {
  // Leaving rule_config out is allowed, although a config with an empty field list is refused.
  // With nothing to score, the run still succeeds and writes no edits.
  auto p = Must(svc->CreateProject(user, {.name = "n", .object_type = "customer"}));
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Status, "success");
  EXPECT_EQ(run.Clusters, 0);
  EXPECT_TRUE(edits->edits.empty());
}

TEST_P(FusionServiceTest, ReviewConfirmsAndRejectsWholeClusters) {
  auto p = create();
  ASSERT_TRUE(svc->RunProject(user, p.ID));
  auto rows = matches(p.ID);
  ASSERT_EQ(rows.size(), 3u);

  // Confirming a single row decides its whole cluster, so all three rows become merged.
  auto confirmed = Must(svc->ConfirmMatch(user, rows[1].ID));
  EXPECT_EQ(confirmed.Status, "merged");
  EXPECT_EQ(confirmed.MatchedBy, "manual");
  EXPECT_EQ(matches(p.ID, "merged").size(), 3u);
  // Confirming a merged match again succeeds, which makes a repeated request harmless; rejecting
  // it is refused.
  EXPECT_EQ(Must(svc->ConfirmMatch(user, rows[0].ID)).Status, "merged");
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->RejectMatch(user, rows[0].ID))),
            "400 INVALID_REQUEST 已合并的匹配不可拒绝: " + rows[0].ID);
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->ConfirmMatch(user, "nope"))), "404 NOT_FOUND Fusion 匹配记录不存在: nope");
  // The status is checked before the project is looked up, so the unknown project does not show in
  // the error.
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->ListMatches(user, "missing", "CANDIDATE"))),
            "400 INVALID_REQUEST 非法 status: CANDIDATE（candidate|merged|rejected）");

  // The merged pairs are never scored again, even with a new member beside them.
  query->rows.push_back({"5", "Acme Corp", "Wuhan", "erp", nullptr});
  // Only the pairs 1-5, 2-5 and 3-5 are open for scoring. All three pass the threshold, and those
  // links are enough to put the four objects in one cluster.
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Clusters, 1);
  auto fresh = matches(p.ID, "candidate");
  std::set<std::string> members;
  for (const auto& m : fresh) members.insert(m.MemberPK);
  EXPECT_EQ(members, (std::set<std::string>{"1", "2", "3", "5"}));  // joined through the new member only
  // A new run replaces candidates but keeps decided rows, so objects 1, 2 and 3 now have a merged
  // row and a candidate row each.
  EXPECT_EQ(matches(p.ID, "merged").size(), 3u);

  auto rejected = Must(svc->RejectMatch(user, fresh[0].ID));
  EXPECT_EQ(rejected.Status, "rejected");
  // A rejection is as final as a merge: the row cannot be turned into the other decision.
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->ConfirmMatch(user, fresh[0].ID))),
            "400 INVALID_REQUEST 已拒绝的匹配不可确认合并: " + fresh[0].ID);
}

TEST_P(FusionServiceTest, DecidedGroupsOfDifferentRunsStayApart) {
  auto p = create();
  // Run 1 clusters {1,2,3} under key -00; its decision covers only those rows.
  ASSERT_TRUE(svc->RunProject(user, p.ID));
  auto first = matches(p.ID);
  ASSERT_TRUE(svc->RejectMatch(user, first[0].ID));
  // Run 2 sees two other objects that form a cluster, again under key -00.
  query->rows = {{"7", "Zed", "A", "", nullptr}, {"8", "Zed", "A", "", nullptr}};
  ASSERT_TRUE(svc->RunProject(user, p.ID));
  auto second = matches(p.ID, "candidate");
  ASSERT_EQ(second.size(), 2u);
  // Both runs used key -00. If decisions were grouped by key alone, the rejected rows would read
  // as one group {1,2,3,7,8}, and pair 1-7 would wrongly count as decided. The run has to be part
  // of the grouping.
  EXPECT_EQ(second[0].ClusterKey, first[0].ClusterKey);
  ASSERT_TRUE(svc->RejectMatch(user, second[0].ID));
  // Run 3 with objects 1 and 7 similar: the pair 1-7 was never decided.
  query->rows = {{"1", "Zed", "A", "", nullptr}, {"7", "Zed", "A", "", nullptr}};
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Clusters, 1);
  // And 7-8 stays excluded.
  query->rows = {{"7", "Zed", "A", "", nullptr}, {"8", "Zed", "A", "", nullptr}};
  EXPECT_EQ(Must(svc->RunProject(user, p.ID)).Clusters, 0);
}

TEST_P(FusionServiceTest, ProjectDeletedDuringARunGetsNoRowsOrEdits) {
  auto p = create();
  // The delete happens while the run is reading objects, after the run has started and before it
  // has any matches to store.
  query->during = [&] { ASSERT_TRUE(svc->DeleteProject(user, p.ID)); };
  EXPECT_FALSE(svc->RunProject(user, p.ID));
  // A run that stored its results without checking that the project still exists would leave
  // orphan rows here.
  EXPECT_EQ(Must(db::Count<FusionMatch>(ctx, db, "project_id = ?", {p.ID})), 0);
  EXPECT_EQ(Must(db::Count<FusionMergeRun>(ctx, db, "project_id = ?", {p.ID})), 0);
  EXPECT_TRUE(edits->edits.empty());
}

TEST_P(FusionServiceTest, ClusterDecidedDuringARunIsNotProposedAgain) {
  // The model is unreachable: its call is only the moment a reviewer decides.
  auto p = create(R"({"fields":[{"name":"name","weight":1,"comparator":"levenshtein"},
    {"name":"city","weight":1,"comparator":"exact"}],"match_threshold":0.8,"llm_enabled":true})");
  ASSERT_TRUE(svc->RunProject(user, p.ID));
  const auto first = matches(p.ID, "candidate");
  ASSERT_EQ(first.size(), 3u);
  // The first run already wrote an edit. Clearing it makes the check at the end speak for the
  // second run only.
  edits->edits.clear();
  // The decision lands after the pairs were scored, so skipping decided pairs at the start of the
  // run is not enough. The run must look at the decisions again before it stores candidates or
  // writes edits.
  model->during = [&] { ASSERT_TRUE(svc->ConfirmMatch(user, first[0].ID)); };
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Clusters, 0);
  EXPECT_TRUE(matches(p.ID, "candidate").empty());
  EXPECT_EQ(matches(p.ID, "merged").size(), 3u);
  EXPECT_TRUE(edits->edits.empty());
}

TEST_P(FusionServiceTest, ModelVerdictsKeepOrRejectPairs) {
  auto p = create(R"({"fields":[{"name":"name","weight":1,"comparator":"levenshtein"}],"llm_enabled":true,
                      "match_threshold":0.5,"llm_confirm_score":0.9})");
  // "Acme" and "Acmf" differ in one of four letters, so pairs 1-3 and 2-3 score 0.75: above the
  // match threshold of 0.5, but below the 0.9 from which the model is asked.
  query->rows = {{"1", "Acme", "", "", nullptr},
                 {"2", "Acme", "", "", nullptr},
                 {"3", "Acmf", "", "", nullptr},
                 {"4", "Zulu", "", "", nullptr},
                 {"5", "Zulu", "", "", nullptr}};
  // Pairs above 0.9 are 1-2 and 4-5 (1.0): idx 0 kept at 0.3, idx 1 rejected.
  model->answers = {"```json\n[{\"idx\":0,\"same\":true,\"score\":0.3},{\"idx\":1,\"same\":false,\"score\":0.9}]\n```"};
  auto run = Must(svc->RunProject(user, p.ID));
  // Both pairs went out in a single call, and the verdicts refer to them by their position in it.
  EXPECT_EQ(model->tasks, std::vector<std::string>{"caldrin.fusion.review"});
  EXPECT_EQ(run.Clusters, 1);
  auto cands = matches(p.ID, "candidate");
  ASSERT_EQ(cands.size(), 3u);  // 1, 2, 3 joined; the model's low score still clusters
  EXPECT_EQ(cands[0].MatchedBy, "llm");
  auto rej = matches(p.ID, "rejected");
  ASSERT_EQ(rej.size(), 2u);
  EXPECT_EQ(rej[0].ClusterKey, "rej-" + p.ID.substr(0, 8) + "-00");
  EXPECT_EQ(rej[0].MatchedBy, "llm");
  // Rejected pairs are stored with score 0; the 0.9 that came with the negative verdict is not
  // kept.
  EXPECT_EQ(rej[0].Score, 0);

  // The rejected pair is not scored again; an unreachable model leaves the rule scores.
  run = Must(svc->RunProject(user, p.ID));
  // The script is used up, so this model call fails. Objects 1, 2 and 3 still cluster on their
  // rule scores, and 4-5 stays out because of the earlier rejection.
  EXPECT_EQ(run.Clusters, 1);
  EXPECT_EQ(matches(p.ID, "candidate")[0].MatchedBy, "rule");
  bool warned = false;
  // The run itself reports no problem when the model fails, so the log record is the sign that it
  // fell back to the rules.
  for (const auto& r : logs->Records()) warned = warned || r.message == "Fusion LLM 批量复核失败，降级按规则分";
  EXPECT_TRUE(warned);
}

TEST_P(FusionServiceTest, ModelScoresNearTheDoubleRangeAreStoredAsGiven) {
  auto p = create(R"({"fields":[{"name":"name","weight":1,"comparator":"exact"}],"llm_enabled":true})");
  // Three pairs of one cluster: neither the rounding nor the mean may overflow.
  query->rows = {{"1", "Acme", "", "", nullptr}, {"2", "Acme", "", "", nullptr}, {"3", "Acme", "", "", nullptr}};
  // The largest double is about 1.8e308. A plain sum of the three scores would be 4.5e308, and
  // scaling one of them by 1000 to round it to three decimals would overflow as well.
  model->answers = {R"([{"idx":0,"same":true,"score":1.5e308},{"idx":1,"same":true,"score":1.5e308},
                        {"idx":2,"same":true,"score":1.5e308}])"};
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Status, "success");
  auto rows = matches(p.ID, "candidate");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].MatchedBy, "llm");
  EXPECT_DOUBLE_EQ(rows[0].Score, 1.5e308);
}

TEST_P(FusionServiceTest, MaterializeWritesOneRowPerCluster) {
  auto p = create(kRules, "materialize");
  // Forms a second cluster with object 4. It has an email, so five filled properties beat four and
  // object 5 becomes the winner.
  query->rows.push_back({"5", "Bolt", "Beijing", "erp", "b@erp"});
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Merged, 2);
  EXPECT_EQ(datasets->dataset, "ds-1");
  // Three fixed columns come first, then the scoring fields in the order of the rules.
  EXPECT_EQ(datasets->columns, (std::vector<std::string>{"cluster_key", "object_id", "source_ref", "name", "city"}));
  ASSERT_EQ(datasets->rows.size(), 2u);
  EXPECT_EQ(datasets->rows[1][0], "clu-" + p.ID.substr(0, 8) + "-01");
  EXPECT_EQ(datasets->rows[1][1], "5");
  EXPECT_EQ(datasets->rows[1][2], "erp");

  // A refused write fails the run after its match rows are stored.
  datasets->fail = true;
  auto failed = svc->RunProject(user, p.ID);
  ASSERT_FALSE(failed);
  // The caller sees a general 500 and not the validation error that the writer returned.
  EXPECT_EQ(code(failed.error()), "500 INTERNAL_SERVER_ERROR 写入输出数据集失败");
  auto runs = Must(svc->ListRuns(user, p.ID, 0));
  // Runs are listed newest first, so index 0 is the run that just failed.
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_NE(runs[0].Error.find("写入输出数据集失败"), std::string::npos);
  // Three rows from the first cluster and two from the second.
  EXPECT_EQ(matches(p.ID, "candidate").size(), 5u);
}

TEST_P(FusionServiceTest, RunsThroughTheTaskManager) {
  // The task manager keeps its tasks in the same database, so its tables must exist before it is
  // used.
  ASSERT_TRUE(task::AutoMigrate(ctx, db));
  auto tasks = task::NewManager(db, "caldrin", {}, 2);
  svc->WithTaskManager(tasks);
  std::promise<void> open;
  // Holds the worker inside the object read, which guarantees that the first run is still going
  // when the second is requested.
  query->gate = open.get_future().share();

  auto disabled = Must(svc->CreateProject(user, {.name = "off", .object_type = "customer", .enabled = 0}));
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->RunProject(user, disabled.ID))),
            "400 INVALID_REQUEST Fusion 项目已停用，无法运行: " + disabled.ID);
  // A disabled project is refused before a run row is created, so its history stays empty.
  EXPECT_EQ(Must(db::Count<FusionMergeRun>(ctx, db, "project_id = ?", {disabled.ID})), 0);

  auto p = create();
  auto run = Must(svc->RunProject(user, p.ID));
  EXPECT_EQ(run.Status, "running");
  // One project can have only one run in progress; the second request is refused and not queued.
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->RunProject(user, p.ID))),
            "409 DUPLICATE_ENTRY 项目 " + p.ID + " 已有运行中的消解任务，请等待完成后再触发（409）");
  // Lets the worker's read go on. Until this point the run cannot leave "running".
  open.set_value();
  ASSERT_TRUE(vantri::testing::Eventually([&] { return Must(svc->ListRuns(user, p.ID, 0))[0].Status != "running"; }));
  auto done = Must(svc->ListRuns(user, p.ID, 0))[0];
  EXPECT_EQ(done.Status, "success");
  EXPECT_EQ(done.Clusters, 1);
  EXPECT_EQ(query->actors.back(), "u-1");  // the starter's identity, not the worker's

  // An unknown object type: "running" first, then failed with its error.
  auto bad =
      Must(svc->CreateProject(user, {.name = "x", .object_type = "ghost", .rule_config = JSON::FromText(kRules)}));
  // The object type is not checked on creation, and with a task manager the lookup happens in the
  // worker. The caller therefore gets a started run and finds the error in its row later.
  ASSERT_EQ(Must(svc->RunProject(user, bad.ID)).Status, "running");
  ASSERT_TRUE(vantri::testing::Eventually([&] { return Must(svc->ListRuns(user, bad.ID, 0))[0].Status != "running"; }));
  auto failed = Must(svc->ListRuns(user, bad.ID, 0))[0];
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_NE(failed.Error.find("对象类型不存在: ghost"), std::string::npos);
  // The workers use the fakes and the gate, so they are stopped before those go out of scope.
  tasks->Stop(ctx::Background().WithTimeout(std::chrono::seconds(5)));
}

TEST_P(FusionServiceTest, CancelledOrThrowingRunEndsFailedAndFreesTheProject) {
  ASSERT_TRUE(task::AutoMigrate(ctx, db));
  auto tasks = task::NewManager(db, "caldrin", {}, 2);
  svc->WithTaskManager(tasks);
  // Called from the worker in the middle of the read, so the run's own task is the one running
  // task it finds and cancels.
  auto cancel = [&] {
    auto running = Must(tasks->List(ctx, "running", 10, 0));
    ASSERT_EQ(running.size(), 1u);
    ASSERT_TRUE(tasks->Cancel(ctx, running[0].ID));
  };
  auto thrown = [] { throw std::runtime_error("reader broke"); };
  struct Case {
    const char* name;
    std::function<void()> during;
    const char* error;
  } cases[] = {{"cancelled", cancel, ""}, {"thrown", thrown, "reader broke"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = create();
    // Written by the worker and polled by the test thread, hence atomic.
    std::atomic<bool> hit = false;
    query->during = [&] {
      hit = true;
      tc.during();
    };
    ASSERT_EQ(Must(svc->RunProject(user, p.ID)).Status, "running");
    ASSERT_TRUE(vantri::testing::Eventually([&] {
      // `hit` proves that the read was reached, and the two empty lists show that no task is
      // waiting or running. The hook refers to locals of this iteration, so the loop must not move
      // on earlier.
      return hit && Must(tasks->List(ctx, "running", 10, 0)).empty() && Must(tasks->List(ctx, "queued", 10, 0)).empty();
    }));
    auto runs = Must(svc->ListRuns(user, p.ID, 0));
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, "failed");
    EXPECT_TRUE(runs[0].FinishedAt);
    EXPECT_NE(runs[0].Error.find(tc.error), std::string::npos) << runs[0].Error;
    // The interruption comes during the read, before a golden record exists, so nothing may have
    // been written to objects.
    EXPECT_TRUE(edits->edits.empty());
  }
  tasks->Stop(ctx::Background().WithTimeout(std::chrono::seconds(5)));
}

TEST_P(FusionServiceTest, LongErrorsAreCutAndInterruptedRunsFail) {
  auto p = Must(svc->CreateProject(user, {.name = "x", .object_type = "long", .rule_config = JSON::FromText(kRules)}));
  ASSERT_FALSE(svc->RunProject(user, p.ID));
  auto failed = Must(svc->ListRuns(user, p.ID, 0))[0];
  // The 3000-character message is cut to 2000, counted in code points and not in bytes, so a
  // multi-byte character is not split.
  EXPECT_EQ(text::CodePointCount(failed.Error), 2000u);

  // Stands for a run whose process ended before it could finish. The status is not set here, so
  // the row relies on the type's default to count as interrupted.
  FusionMergeRun left{.ID = "r-left", .ProjectID = p.ID};
  ASSERT_TRUE(db::Insert(ctx, db, left));
  // The count is 1 because the run that failed above is already finished and is left alone.
  EXPECT_EQ(Must(svc->FailInterruptedRuns(ctx)), 1);
  auto runs = Must(db::Find<FusionMergeRun>(ctx, db, "id = ?", {std::string("r-left")}));
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_EQ(runs[0].Error, "服务重启中断");
  EXPECT_TRUE(runs[0].FinishedAt);
}

// A mode change that leaves the dataset out keeps the dataset another
// request set after its read.
TEST_P(FusionServiceTest, AModeChangeKeepsADatasetChangedMeanwhile) {
  auto access = std::make_shared<fakeAccess>();
  // Both datasets are granted, so neither the outer update nor the one made by the hook is
  // refused.
  access->granted = {"ontology:customer:read", "ontology:customer:write", "dataset:ds-1", "dataset:ds-2"};
  svc->WithAccess(access);
  auto p = create();
  ASSERT_EQ(p.OutputMode, "in_place_edit");
  // Fires while the outer update is checking its dataset: that update has already read the project
  // with "ds-1", and this one then stores "ds-2".
  access->during = [&] { Must(svc->UpdateProject(user, p.ID, {.output_dataset_id = "ds-2"})); };
  auto up = Must(svc->UpdateProject(user, p.ID, {.output_mode = "materialize"}));
  // An empty hook proves that the dataset check took place and that the competing update really
  // ran.
  EXPECT_FALSE(access->during);
  EXPECT_EQ(up.OutputMode, "materialize");
  EXPECT_EQ(up.OutputDatasetID, "ds-2");
  // Writing back the whole project as it was first read would restore "ds-1"; only the fields
  // given in the input may be changed.
  EXPECT_EQ(Must(svc->GetProject(user, p.ID)).OutputDatasetID, "ds-2");
}

TEST_P(FusionServiceTest, CallerNeedsTheObjectTypesPermissions) {
  auto access = std::make_shared<fakeAccess>();
  svc->WithAccess(access);
  // With nothing granted, the object read permission is the first to be missed, ahead of the
  // dataset check.
  auto read_refused = svc->CreateProject(
      user, {.name = "n", .object_type = "customer", .output_mode = "materialize", .output_dataset_id = "d"});
  EXPECT_EQ(code(read_refused.error()), "403 AUTHZ_ERROR 无对象读取权限（ontology:customer:read）");
  access->granted = {"ontology:customer:read"};
  // The default mode edits objects in place, so it asks for object write permission on top of
  // read.
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->CreateProject(user, {.name = "n", .object_type = "customer"}))),
            "403 AUTHZ_ERROR 无对象写入权限（ontology:customer:write）");
  // Materialize mode gets past the object checks with read permission alone, but needs write
  // access to the output dataset.
  EXPECT_EQ(
      code(svc->CreateProject(
                  user,
                  {.name = "n", .object_type = "customer", .output_mode = "materialize", .output_dataset_id = "theirs"})
               .error()),
      "403 AUTHZ_ERROR 无输出数据集写入权限: theirs");
  access->granted.insert("dataset:ds-1");
  auto p = create(kRules, "materialize");
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->UpdateProject(user, p.ID, {.output_dataset_id = "theirs"}))),
            "403 AUTHZ_ERROR 无输出数据集写入权限: theirs");
  ASSERT_TRUE(svc->RunProject(user, p.ID));
  auto rows = matches(p.ID);
  // A change of mode is checked against the needs of the new mode: this caller could create and
  // run the materialize project but may not turn it into one that edits objects.
  EXPECT_EQ(code(::vantri::testing::MustFail(svc->UpdateProject(user, p.ID, {.output_mode = "in_place_edit"}))),
            "403 AUTHZ_ERROR 无对象写入权限（ontology:customer:write）");

  access->granted.clear();
  // All five calls are made while the list is built, before the first comparison. Running,
  // reviewing, listing, updating and deleting all require read permission on the object type.
  for (auto err : {::vantri::testing::MustFail(svc->RunProject(user, p.ID)), ::vantri::testing::MustFail(svc->ConfirmMatch(user, rows[0].ID)),
                   ::vantri::testing::MustFail(svc->ListMatches(user, p.ID, "")),
                   ::vantri::testing::MustFail(svc->UpdateProject(user, p.ID, {.name = "m"})), ::vantri::testing::MustFail(svc->DeleteProject(user, p.ID))})
    EXPECT_EQ(code(err), "403 AUTHZ_ERROR 无对象读取权限（ontology:customer:read）");
  access->granted = {"ontology:customer:read"};
  // The three rows are still candidates, so the refused confirm and delete changed nothing.
  EXPECT_EQ(matches(p.ID, "candidate").size(), 3u);
}

// TEST_P bodies do not run until their suite is instantiated; this supplies the database dialects
// as parameters.
VT_INSTANTIATE_DIALECTS(FusionServiceTest);

}  // namespace
}  // namespace vantri::caldrin::fusion
