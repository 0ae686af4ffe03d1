/*
 * Exercises the decision pipeline from a question to a stored, cited answer, with scripted model
 * replies and fake retrieval in front of a real database. An answer passes through decompose,
 * retrieve, verify, synthesize and cite, and the tests check the status and detail of these steps,
 * the audit events and the rows read back. The first fixture builds services over one shared
 * database, model and set of fakes, so a second service sees what the first one stored, and the
 * recorded prompts add up within a test. Model replies are consumed in pipeline order, so they
 * must be pushed in the order the steps ask for them. The later parts cover the HTTP routes, list
 * limits, NUL characters on several databases, and the recovery of answers whose process is gone.
 */
#include "products/ostrel/decision/service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "platform/instance/instance.h"
#include "platform/text/text.h"
#include "products/ostrel/decision/decision_testing.h"
#include "products/ostrel/ontology/route_testing.h"

namespace vantri::ostrel::decision {
namespace {

using namespace testing;

// Compared with the first prompt byte for byte, so a change of wording, line break or tag in the
// service has to be made here too. The question stands in it without the blanks the caller sent
// around it.
const std::string kDecomposePrompt =
    "你是资深数据分析专家。请将用户的决策问题拆解为 1~4 个可独立求证的子问题\n"
    "（覆盖问题涉及的事实、口径、对比维度），按重要程度排序。子问题必须是完整的中文疑问句。\n"
    "只输出一个 JSON 对象，不要输出任何解释文字或代码块标记，格式：\n"
    "{\"sub_questions\":[\"子问题1\",\"子问题2\"]}\n"
    "\n"
    "【用户问题】\n"
    "<question>\n"
    "华东区销售额为何下降\n"
    "</question>";
// Appended to the unchanged first prompt when a reply can't be read, so the second request is the
// first one plus this text, starting with a blank line.
const std::string kRepeat = "\n\n上一次输出不是合法 JSON。请重新回答，只输出一个 JSON 对象，不要任何解释文字、前后缀或代码块标记。";

// The fixture's default evidence gives four candidates: two documents, one entity and one query
// result. Tests that expect counts such as 4 candidates or 4 supported items rely on exactly this
// set.
class AnswerTest : public ::testing::Test {
 protected:
  // The scores differ on purpose: 0.8, 0.7 and 0.5 fix the places of these three items in the
  // fused order, and with it the numbers that verdicts and [n] marks refer to.
  void SetUp() override {
    rag->result = Docs({Doc("knowledge", "【销售口径】销售额按下单日统计", 0.8), Doc("metadata", "orders 表", 0.5, "orders")});
    entities->hits = std::vector<EntityHit>{{.ID = "e1", .Name = "华东区", .Score = 0.7, .Text = "实体「华东区」"}};
    nlq->result = NLQResult{.SQL = "SELECT 1", .Columns = {"n"}, .Rows = {{Json(1)}}};
  }
  // Each call builds a new service over the same database and fakes, which is how tests imitate a
  // restart. Passing false leaves out the model entirely, which is a different case from a model
  // that fails.
  std::shared_ptr<DecisionService> Service(bool with_llm = true) {
    auto s = NewDecisionService(tdb.db(), rag, entities, nlq, with_llm ? model : nullptr, {});
    s->SetAudit(audit);
    // The blanks around the name are deliberate: the query fake must later receive "sales" without
    // them.
    s->SetDefaultDataSource("  sales  ");
    return s;
  }
  // Returns -1 when the query fails or yields no row, so a missing table can't pass for an empty
  // one. The name is joined into the SQL text, so pass a literal table name.
  int64_t Count(const std::string& table) {
    auto rows = tdb.db().Query(ctx::Background(), "SELECT COUNT(*) FROM " + table);
    return rows && !rows->empty() ? *db::ToInt((*rows)[0][0]) : -1;
  }

  vantri::testing::TestDB tdb = TempDB();
  // Shared by all services of a test. Replies pushed but not used stay queued for the next call,
  // and the list of prompts keeps growing.
  std::shared_ptr<ScriptedLLM> model = std::make_shared<ScriptedLLM>();
  std::shared_ptr<FakeRetriever> rag = std::make_shared<FakeRetriever>();
  std::shared_ptr<FakeEntities> entities = std::make_shared<FakeEntities>();
  std::shared_ptr<FakeNLQ> nlq = std::make_shared<FakeNLQ>();
  std::shared_ptr<FakeAudit> audit = std::make_shared<FakeAudit>();
};

TEST_F(AnswerTest, FiveStepsRecordedCitedAndAudited) {
  // Padding, an empty entry and a repeat in one reply. The step detail below keeps two equal
  // trimmed entries, dropping just the empty one, while the retrieval query holds the text once.
  model->Push(R"({"sub_questions":["  华东区销售额是多少？ ","","华东区销售额是多少？"]})");
  // Fused order: nlq 0.9, knowledge 0.8, entity 0.7, metadata 0.5.
  model->Push(R"({"verdicts":[{"index":4,"verdict":"irrelevant"},{"index":1,"verdict":"support"}]})");
  // The marks count from 1 in the list that is left after verification. Dropping item 4 leaves
  // nlq, knowledge and entity as 1, 2 and 3, so [2] is the knowledge document and [1] the query
  // result.
  model->Push("## 结论\n下降了 [2]，口径见 [1]。");
  auto out = Service()->Answer(ctx::Background(), "  华东区销售额为何下降 ", "u1", "");
  ASSERT_TRUE(out) << ErrorText(out.error());

  const auto prompts = model->Prompts();
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0], kDecomposePrompt);
  for (const auto& t : model->Tasks()) EXPECT_EQ(t, "decision_answer");
  // A single retrieval query carries the question and the sub-question joined by a blank. The data
  // query below gets the bare question instead, since it is not run on the sub-questions.
  EXPECT_EQ(rag->queries, (std::vector<std::string>{"华东区销售额为何下降 华东区销售额是多少？"}));
  ASSERT_EQ(nlq->calls.size(), 1u);
  EXPECT_EQ(nlq->calls[0], (std::pair<std::string, std::string>{"华东区销售额为何下降", "sales"}));

  ASSERT_EQ(out->Steps.size(), 5u);
  const char* names[] = {"decompose", "retrieve", "verify", "synthesize", "cite"};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out->Steps[i].Step, names[i]);
    EXPECT_EQ(out->Steps[i].Status, "ok") << names[i];
  }
  EXPECT_EQ(out->Steps[0].Detail, Json::parse(R"({"sub_questions":["华东区销售额是多少？","华东区销售额是多少？"],"llm_ok":true})"));
  // Keys are written in sorted order, so the comparison does not depend on the order in which the
  // step filled them in. The four candidates are 2 documents, 1 entity and 1 query result.
  EXPECT_EQ(json::WriteSorted(out->Steps[1].Detail),
            R"({"candidates":4,"entity":1,"fused":4,"nlq":1,"nlq_datasource":"sales","nlq_datasource_source":"default","rag":2})");
  // Items 2 and 3 got no verdict and are still counted as supported: 4 candidates less the one
  // judged irrelevant gives 3. Silence of the model never drops evidence here.
  EXPECT_EQ(json::WriteSorted(out->Steps[2].Detail), R"({"dropped":1,"llm_ok":true,"llm_retries":0,"supported":3})");
  EXPECT_EQ(out->Steps[3].Detail["evidence_used"], 3);
  // Counts characters, not bytes: 12 ASCII characters including the line break plus 10 Chinese
  // ones make 22, while the UTF-8 text is 42 bytes long.
  EXPECT_EQ(out->Steps[3].Detail["answer_chars"], 22);

  // Cited [2] then [1], then the rest by score.
  ASSERT_EQ(out->Citations.size(), 3u);
  EXPECT_EQ(out->Citations[0].Source, "rag");
  EXPECT_EQ(out->Citations[0].Title, "销售口径");
  EXPECT_EQ(out->Citations[1].Source, "nlq");
  EXPECT_EQ(out->Citations[2].Source, "entity");
  EXPECT_EQ(out->Citations[2].URI, "object://oie/e1");
  for (size_t i = 0; i < 3; ++i) {
    // Seq follows the citation order and not the evidence number: the knowledge document was [2]
    // in the answer text but gets Seq 1.
    EXPECT_EQ(out->Citations[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ(out->Citations[i].AnswerID, out->Answer.ID);
  }
  EXPECT_EQ(out->Answer.Status, "done");
  EXPECT_EQ(out->Answer.Question, "华东区销售额为何下降");
  EXPECT_EQ(out->Answer.CreatedBy, "u1");
  EXPECT_EQ(Count("od_citations"), 3);

  ASSERT_EQ(audit->events.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const auto& e = audit->events[i];
    EXPECT_EQ(e.event, "DECISION_ANSWER");
    EXPECT_EQ(e.ref_type, "ai_decision");
    EXPECT_EQ(e.ref_id, out->Answer.ID);
    EXPECT_EQ(e.step, names[i]);
    EXPECT_EQ(e.user, "u1");
    EXPECT_EQ(e.result, "success");
    // The status must be the first entry of the details in their iteration order, not merely
    // present somewhere.
    EXPECT_EQ(e.details.begin().key(), "step_status");
  }

  // Read back by its asker only.
  auto svc = Service();
  // The id is padded to show that the lookup trims it. The stored answer must serialize to the
  // same text as the returned one, steps and citations included.
  auto got = svc->GetAnswer(ctx::Background(), " " + out->Answer.ID + " ", "u1");
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(json::Write(ToJson(*got)), json::Write(ToJson(*out)));
  auto other = svc->GetAnswer(ctx::Background(), out->Answer.ID, "u2");
  ASSERT_FALSE(other);
  // A foreign answer gives the same error as an unknown id, so the reply does not reveal that it
  // exists.
  EXPECT_EQ(ErrorText(other.error()), "NOT_FOUND: 决策答案不存在: " + out->Answer.ID);
}

// Trimming comes first, so blanks and tabs count as empty. The refusal happens before a row is
// written or the model is asked.
TEST_F(AnswerTest, BlankQuestionIsRefusedAndNothingStored) {
  auto out = Service()->Answer(ctx::Background(), " \t ", "u1", "");
  ASSERT_FALSE(out);
  EXPECT_EQ(ErrorText(out.error()), "INVALID_REQUEST: 问题不能为空");
  EXPECT_EQ(Count("od_answers"), 0);
  EXPECT_TRUE(model->Prompts().empty());
}

// A failing model and no model at all degrade every model step alike.
TEST_F(AnswerTest, WithoutAWorkingModelEveryModelStepDegrades) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "failing model" : "no model");
    // The round without a model never reaches this fallback, which is why the prompt count after
    // both rounds is 3 and not 6.
    model->fallback = [](const std::string&) { return Result<std::string>(Fail(NewError("down"))); };
    auto out = Service(present)->Answer(ctx::Background(), "销售额", " ", "ds");
    ASSERT_TRUE(out) << ErrorText(out.error());
    EXPECT_EQ(out->Answer.Status, "done");
    EXPECT_EQ(out->Answer.CreatedBy, "anonymous");
    EXPECT_EQ(out->Steps[0].Status, "degraded");
    // With no decomposition the question itself serves as the single sub-question, so retrieval
    // still has something to search for.
    EXPECT_EQ(out->Steps[0].Detail["sub_questions"], Json::array({"销售额"}));
    EXPECT_EQ(out->Steps[0].Detail["llm_ok"], false);
    EXPECT_EQ(out->Steps[2].Status, "degraded");
    EXPECT_EQ(out->Steps[2].Detail["unverified"], true);
    // Unverified evidence is kept in full: all four fixture items go on to synthesis, marked as
    // unverified rather than dropped.
    EXPECT_EQ(out->Steps[2].Detail["supported"], 4);
    // A failed call is not repeated. The one repeat is reserved for replies that arrive but can't
    // be read.
    EXPECT_EQ(out->Steps[2].Detail["llm_retries"], 0);
    EXPECT_EQ(out->Steps[3].Status, "degraded");
    EXPECT_TRUE(out->Answer.Answer.starts_with("> 说明：LLM 服务暂不可用")) << out->Answer.Answer;
    // A data source given in the call wins over the default, and the detail records which of the
    // two was used.
    EXPECT_EQ(out->Steps[1].Detail["nlq_datasource_source"], "request");
  }
  // Three calls of the failing model: decompose, verify, synthesize.
  EXPECT_EQ(model->Prompts().size(), 3u);
}

// The gateway's local stand-in text is no answer of a model.
TEST_F(AnswerTest, TheLocalRuleStandInCountsAsNoModel) {
  model->fallback = [](const std::string&) {
    return Result<std::string>(std::string("[本地规则降级] 未能连接远程 LLM，已启用本地规则兜底。"));
  };
  auto out = Service()->Answer(ctx::Background(), "销售额", "u", "");
  ASSERT_TRUE(out);
  // Indexes 0, 2 and 3 are decompose, verify and synthesize, the steps that ask the model.
  for (size_t step : {0, 2, 3}) EXPECT_EQ(out->Steps[step].Status, "degraded") << step;
  EXPECT_TRUE(out->Answer.Answer.starts_with("> 说明：LLM 服务暂不可用")) << out->Answer.Answer;
  // One call per step: although the text is not JSON, it is treated like a failed call and not
  // answered with the repeat prompt.
  EXPECT_EQ(model->Prompts().size(), 3u);
}

// The three channels come up empty in different ways: no documents, a failing entity search, and a
// query that ran but returned no rows.
TEST_F(AnswerTest, NoEvidenceGivesTheFixedAnswer) {
  rag->result = nlq::RAGMultiResult{};
  entities->hits = Fail(NewError("db down"));
  nlq->result = NLQResult{.SQL = "SELECT 1", .Columns = {"n"}};
  model->Push(R"({"sub_questions":[]})");
  auto out = Service()->Answer(ctx::Background(), "问题", "u", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Steps[1].Status, "degraded");
  EXPECT_EQ(out->Steps[1].Detail["note"], "三路检索均无命中或均失败");
  // A failed channel reports the word in place of its count and adds the error text, while the
  // query that found nothing reports a plain 0.
  EXPECT_EQ(out->Steps[1].Detail["entity"], "failed");
  EXPECT_EQ(out->Steps[1].Detail["entity_error"], "db down");
  EXPECT_EQ(out->Steps[1].Detail["nlq"], 0);
  EXPECT_EQ(out->Steps[2].Status, "skipped");
  EXPECT_EQ(out->Steps[2].Detail, Json::parse(R"({"note":"无候选证据"})"));
  // The fixed answer is a regular outcome, so synthesize is ok although retrieve was degraded and
  // verify was skipped.
  EXPECT_EQ(out->Steps[3].Status, "ok");
  EXPECT_EQ(out->Answer.Answer, kNoEvidenceAnswer);
  EXPECT_EQ(out->Steps[4].Detail["citations"], 0);
  // Decompose is the one step that asked the model. Without evidence neither verify nor synthesize
  // sends a prompt.
  EXPECT_EQ(model->Prompts().size(), 1u);
  EXPECT_EQ(audit->events[2].result, "skipped");
  EXPECT_EQ(audit->events[1].result, "degraded");
}

// Each case scripts its own model and calls the step directly, so the call count belongs to that
// case alone. An empty optional stands for a failing call.
TEST_F(AnswerTest, DecompositionReplies) {
  struct Case {
    std::vector<std::optional<std::string>> replies;
    std::vector<std::string> subs;
    bool ok;
    size_t calls;
  } cases[] = {
      {{R"({"sub_questions":["a","b","c","d","e","f"]})"}, {"a", "b", "c", "d"}, true, 1},
      {{R"({"sub_questions":[" ",""]})"}, {"问题"}, true, 1},
      {{"```json\n{\"SUB_QUESTIONS\":[\"x\"]}\n```"}, {"x"}, true, 1},
      {{"好的：{\"sub_questions\":[\"y\"]} 完毕"}, {"y"}, true, 1},
      {{"没有对象", R"({"sub_questions":["z"]})"}, {"z"}, true, 2},
      {{R"({"sub_questions":"a"})", "[]"}, {"问题"}, false, 2},
      {{R"({"sub_questions":[1]})", std::nullopt}, {"问题"}, false, 2},
      {{std::nullopt}, {"问题"}, false, 1},
      // Hostile replies: nesting beyond the parser's bound, a later key of another type.
      {{"{\"sub_questions\":" + std::string(200000, '[') + "}", R"({"sub_questions":["a"],"SUB_QUESTIONS":5})"},
       {"问题"}, false, 2},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<ScriptedLLM>();
    for (const auto& r : c.replies) m->Push(r);
    DecisionService svc(tdb.db(), nullptr, nullptr, nullptr, m, {});
    auto [subs, ok] = svc.decompose(ctx::Background(), "问题");
    SCOPED_TRACE(c.replies[0].value_or("<error>"));
    EXPECT_EQ(subs, c.subs);
    EXPECT_EQ(ok, c.ok);
    const auto prompts = m->Prompts();
    ASSERT_EQ(prompts.size(), c.calls);
    if (c.calls == 2) {
      EXPECT_EQ(prompts[1], prompts[0] + kRepeat);
    }
  }
}

// Calls verification directly to see the raw verdict map, then runs the full pipeline to see what
// a refused set of evidence does to the answer.
TEST_F(AnswerTest, VerdictsKeptAndIgnored) {
  std::vector<Evidence> items(3);
  for (size_t i = 0; i < 3; ++i) items[i].Content = "c" + std::to_string(i);
  // With three items the valid indexes are 1 to 3, so 0 and 4 are ignored. So are the upper-case
  // verdict, the unknown word and the null entry. Index 2 appears twice and the later entry wins,
  // which leaves {2: support}. None of this makes the reply count as unreadable.
  model->Push(
      R"({"verdicts":[{"index":0,"verdict":"refute"},{"index":4,"verdict":"refute"},{"index":1,"verdict":"REFUTE"},)"
      R"({"index":2,"verdict":"refute"},{"index":2,"verdict":"support"},{"index":3,"verdict":"maybe"},null]})");
  DecisionService svc(tdb.db(), nullptr, nullptr, nullptr, model, {});
  auto v = svc.verifyEvidence(ctx::Background(), "q", items);
  EXPECT_TRUE(v.llm_ok);
  EXPECT_EQ(v.retries, 0);
  EXPECT_EQ(v.verdicts, (std::map<int64_t, std::string>{{2, "support"}}));
  // The payload reaches the model in the fixed frame.
  const std::string p = model->Prompts()[0];
  EXPECT_TRUE(p.starts_with("你是严谨的事实核查员。下面给出用户问题与若干条候选证据（编号从 1 开始）。\n"));
  // Indexes in the payload start at 1, matching the numbers expected back in the verdicts, and the
  // keys appear in sorted order.
  EXPECT_NE(p.find("\n<question>\nq\n</question>\n\n【候选证据】\n<candidate_evidence>\n[{\"channel\":\"\",\"content\":\"c0\",\"index\":1,"),
            std::string::npos)
      << p;
  EXPECT_TRUE(p.ends_with("}]\n</candidate_evidence>"));

  // Every item refuted: verify stays ok, nothing supported.
  model->Push(R"({"sub_questions":["x"]})");
  model->Push(R"({"verdicts":[{"index":1,"verdict":"refute"},{"index":2,"verdict":"irrelevant"},)"
              R"({"index":3,"verdict":"refute"},{"index":4,"verdict":"refute"}]})");
  auto out = Service()->Answer(ctx::Background(), "q", "u", "");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Steps[2].Status, "ok");
  EXPECT_EQ(out->Steps[2].Detail["supported"], 0);
  EXPECT_EQ(out->Steps[2].Detail["note"], "全部证据被判 refute/irrelevant，答案将如实说明证据不足");
  EXPECT_EQ(out->Answer.Answer, kNoEvidenceAnswer);

  // Two unreadable replies: unverified with one repeat.
  model->Push("x");
  model->Push("y");
  auto twice = svc.verifyEvidence(ctx::Background(), "q", items);
  EXPECT_FALSE(twice.llm_ok);
  EXPECT_EQ(twice.retries, 1);
}

// Two kinds of write failure: losing the citation rows is tolerated and the answer still succeeds,
// while losing the final status update is reported to the caller.
TEST_F(AnswerTest, AFailedFinalWriteMarksTheAnswerFailed) {
  // The citations table is gone: rows are logged and skipped, the JSON keeps them.
  auto svc = Service();
  ASSERT_TRUE(tdb.db().Exec(ctx::Background(), "DROP TABLE od_citations"));
  auto out = svc->Answer(ctx::Background(), "q", "u", "");
  ASSERT_TRUE(out);
  auto got = svc->GetAnswer(ctx::Background(), out->Answer.ID, "u");
  ASSERT_TRUE(got);
  // The citation rows can't be the source here, as their table no longer exists. They are read
  // from the JSON kept with the answer.
  EXPECT_EQ(got->Citations.size(), out->Citations.size());
  EXPECT_FALSE(got->Citations.empty());

  // The final update fails: the row ends failed with the error.
  {
    // A trigger body holds statements of its own: written through the library.
    std::string file = tdb.url().substr(tdb.url().find("://") + 3);
    if (auto q = file.find('?'); q != std::string::npos) file.resize(q);
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
    // The condition refuses the change to done alone. The later update that records the failure
    // must still get through, otherwise the row would stay running.
    EXPECT_EQ(sqlite3_exec(conn,
                           "CREATE TRIGGER no_done BEFORE UPDATE OF status ON od_answers WHEN NEW.status = 'done' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
  }
  auto failed = svc->Answer(ctx::Background(), "q", "u", "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(ErrorText(failed.error()).starts_with("INTERNAL_SERVER_ERROR: 更新决策答案失败")) << ErrorText(failed.error());
  // A limit of 0 means the default. Both answers are listed with the latest first, so index 0 is
  // the failed one.
  auto rows = svc->ListAnswers(ctx::Background(), 0, "u");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Status, "failed");
  EXPECT_TRUE((*rows)[0].Error.starts_with("INTERNAL_SERVER_ERROR: 更新决策答案失败")) << (*rows)[0].Error;
  EXPECT_TRUE((*rows)[0].FinishedAt.has_value());
}

// The first service is built before the rows exist and the second one plays the restart, so the
// closing must come from the second. Rows that are already done must not be touched.
TEST_F(AnswerTest, AnswersLeftRunningAreClosedAtTheNextStart) {
  ASSERT_TRUE(Service());
  for (const char* status : {"running", "queued", "done"})
    ASSERT_TRUE(tdb.db().Exec(ctx::Background(),
                              "INSERT INTO od_answers (id, question, status, created_by, created_at) VALUES (?, 'q', ?, "
                              "'u', CURRENT_TIMESTAMP)",
                              {std::string("id-") + status, std::string(status)}));
  Service();
  auto rows = tdb.db().Query(ctx::Background(), "SELECT id, status, error FROM od_answers ORDER BY id");
  ASSERT_TRUE(rows);
  // Sorted by id the rows are id-done, id-queued and id-running, which is why the first is the
  // untouched one.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Text(1), "done");
  EXPECT_EQ((*rows)[1].Text(1), "failed");
  EXPECT_EQ((*rows)[1].Text(2), "服务重启中断");
  EXPECT_EQ((*rows)[2].Text(1), "failed");
}

// The routes over a real server; the asking user comes from the request.
TEST_F(AnswerTest, RoutesServeOnlyTheAskersAnswers) {
  auto svc = Service();
  ostrel::testing::RouteServer srv([&](http::RouterGroup& authed, http::RouterGroup&) {
    // Stands in for the authentication layer: it copies the header into the context key the routes
    // read the user from. Without the header no user is set.
    auto& g = authed.Group("", {[](http::Context& c) {
      if (auto u = c.Header("X-User"); !u.empty()) c.Set(std::string(ctx::kUserID), u);
    }});
    RegisterRoutes(g, svc);
  });
  const http::Headers alice{{"X-User", "alice"}}, bob{{"X-User", "bob"}};
  // The capital letter in the key is deliberate: body fields are matched without regard to case.
  auto asked = srv.Call("POST", "/decision/answer", R"({"Question":"华东区销售额","data_source":"wh"})", alice);
  ASSERT_EQ(asked.status, 200) << asked.json.dump();
  EXPECT_EQ(asked.json["code"], 0);
  const std::string id = asked.json["data"]["answer"]["id"];
  EXPECT_EQ(asked.json["data"]["steps"].size(), 5u);
  // The steps travel twice, as a JSON array and as text inside the answer row, and the two must
  // agree.
  EXPECT_EQ(asked.json["data"]["answer"]["steps"].get<std::string>(), json::Write(asked.json["data"]["steps"]));
  EXPECT_EQ(nlq->calls.back().second, "wh");

  // A limit that is not a number falls back instead of failing the request.
  auto list = srv.Call("GET", "/decision/answers?limit=abc", "", alice);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json["data"]["total"], 1);
  const Json& row = list.json["data"]["answers"][0];
  // List rows leave out the long fields. They have to be fetched through the route of the single
  // answer.
  EXPECT_EQ(row["answer"], "");
  EXPECT_EQ(row["steps"], "");
  EXPECT_EQ(row["citations"], "");
  EXPECT_EQ(srv.Call("GET", "/decision/answers", "", bob).json["data"]["total"], 0);

  EXPECT_EQ(srv.Call("GET", "/decision/answers/" + id, "", alice).status, 200);
  // The whole response body is compared, so an additional field in an error reply fails the case
  // too.
  struct Case {
    std::string method, path, body;
    http::Headers who;
    int status;
    Json json;
  } cases[] = {
      {"GET", "/decision/answers/" + id, "", bob, 404,
       {{"code", "NOT_FOUND"}, {"error", "决策答案不存在: " + id}}},
      {"GET", "/decision/answers/%20", "", alice, 400, {{"code", "INVALID_REQUEST"}, {"error", "答案 ID 不能为空"}}},
      {"POST", "/decision/answer", R"({"data_source":"x"})", alice, 400,
       {{"code", "INVALID_REQUEST"}, {"error", "问题不能为空"}}},
      {"POST", "/decision/answer", R"({"question":5})", alice, 400,
       {{"code", "INVALID_REQUEST"}, {"error", "请求体非法: question is not a text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = srv.Call(c.method, c.path, c.body, c.who);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json, c.json);
  }
  auto bad = srv.Call("POST", "/decision/answer", "{not json", alice);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.json["error"].get<std::string>().starts_with("请求体非法: ")) << bad.json.dump();
  // Beyond 1 MiB the body is refused before the pipeline runs.
  const size_t before = model->Prompts().size();
  // The filler alone is exactly 1,048,576 bytes. The 15 bytes of JSON around it push the body over
  // the limit.
  auto huge = srv.Call("POST", "/decision/answer", R"({"question":")" + std::string(1 << 20, 'a') + "\"}", alice);
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(model->Prompts().size(), before);
}

TEST(ListAnswersTest, LimitsFallBackTo20) {
  auto tdb = TempDB();
  auto svc = NewDecisionService(tdb.db(), nullptr, nullptr, nullptr, nullptr, {});
  // With 101 rows stored, honouring a limit of 101 would return all of them, so getting 20 proves
  // the fallback.
  for (int i = 0; i < 101; ++i)
    ASSERT_TRUE(tdb.db().Exec(ctx::Background(),
                              "INSERT INTO od_answers (id, question, status, answer, created_by, created_at) VALUES "
                              "(?, 'q', 'done', 'secret', 'u', ?)",
                              {std::to_string(1000 + i), std::string("2026-01-01 00:00:00")}));
  // The accepted range is 1 to 100. Anything outside it gives 20 rows and is not clamped: 101
  // yields 20, not 100.
  for (auto [limit, want] : {std::pair{0, 20}, {-1, 20}, {101, 20}, {100, 100}, {7, 7}}) {
    auto rows = svc->ListAnswers(ctx::Background(), limit, "u");
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), static_cast<size_t>(want)) << limit;
    EXPECT_EQ((*rows)[0].Answer, "");
  }
}

}  // namespace
}  // namespace vantri::ostrel::decision

namespace vantri::ostrel::decision {
namespace {

// What the model writes is stored on every database, NUL characters included.
class AnswerStoreTest : public vantri::testing::DialectTest {};

// NUL characters arrive on two ways: as a JSON escape in a sub-question, which becomes a real NUL
// once parsed, and raw in the answer text.
TEST_P(AnswerStoreTest, AReplyWithNulCharactersIsStored) {
  auto model = std::make_shared<testing::ScriptedLLM>();
  model->Push(std::string("{\"sub_questions\":[\"a\\u0000b\"]}"));
  model->Push(std::string("{\"verdicts\":[]}"));
  // The length is given because a plain literal would end at the NUL. The bytes are 10 for the
  // heading and its line break, 6, 1 for the NUL, 6, then 4 for the blank and the mark, 27 in all.
  model->Push(std::string("## 结论\n上海\0最高 [1]", 27));
  auto rag = std::make_shared<testing::FakeRetriever>();
  rag->result = testing::Docs({testing::Doc("knowledge", "口径", 0.5)});
  auto svc = NewDecisionService(db, rag, nullptr, nullptr, model, {});
  auto out = svc->Answer(ctx, "问题", "u", "");
  ASSERT_TRUE(out) << ErrorText(out.error());
  auto got = svc->GetAnswer(ctx, out->Answer.ID, "u");
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(got->Answer.Status, "done");
  // The NUL is removed and the text on both sides closes up, so nothing after it is lost.
  EXPECT_EQ(got->Answer.Answer, "## 结论\n上海最高 [1]");
  EXPECT_EQ(got->Citations.size(), 1u);
}

// A question holding a NUL character is answered on every database too.
TEST_P(AnswerStoreTest, AQuestionWithANulCharacterIsStored) {
  auto model = std::make_shared<testing::ScriptedLLM>();
  auto svc = NewDecisionService(db, nullptr, nullptr, nullptr, model, {});
  // 7 bytes: two characters of 3 bytes each with the NUL between them. With no retrieval sources
  // at all the answer still has to end as done.
  auto out = svc->Answer(ctx, std::string("问\0题", 7), "u", "");
  ASSERT_TRUE(out) << ErrorText(out.error());
  auto got = svc->GetAnswer(ctx, out->Answer.ID, "u");
  ASSERT_TRUE(got) << ErrorText(got.error());
  EXPECT_EQ(got->Answer.Question, "问题");
  EXPECT_EQ(got->Answer.Status, "done");
}

// At a recovery pass the answers of a gone process fail, also those it began
// after this process started; those of this process and of a live peer go
// on. An answer without an owner (of an earlier release) fails only when it
// began before every live process.
TEST_P(AnswerStoreTest, APassFailsOnlyTheAnswersOfAGoneProcess) {
  using namespace std::chrono_literals;
  // Joins as a second live process under another host name. The hour between heartbeats keeps a
  // beat from falling due while the test runs.
  auto peer = instance::Join(ctx, db, "ostrel", {}, {.heartbeat = 1h, .host = "other-host", .sole = false});
  ASSERT_TRUE(peer) << ErrorText(peer.error());
  auto self = instance::Join(ctx, db, "ostrel", {}, {.heartbeat = 1h, .sole = false});
  ASSERT_TRUE(self) << ErrorText(self.error());
  auto model = std::make_shared<testing::ScriptedLLM>();
  auto svc = NewDecisionService(db, nullptr, nullptr, nullptr, model, {});
  // Must come before the question is asked, so that the new answer carries this process as its
  // owner.
  svc->SetOwner((*self)->ID());
  struct Case {
    std::string id, status, owner;
    Time created;
    std::string want;
  };
  const Time now = text::Now();
  // The first four rows share one creation time taken after both processes joined, so ownership
  // alone decides them. The two without an owner are decided by time: an hour earlier is before
  // both processes, a minute later is not.
  const std::vector<Case> cases{
      {"gone", "running", "a-gone-process", now, "failed"},
      {"gone-queued", "queued", "a-gone-process", now, "failed"},
      {"peer", "running", (*peer)->ID(), now, "running"},
      {"self", "running", (*self)->ID(), now, "running"},
      {"unowned-older", "running", "", now - 1h, "failed"},
      {"unowned-newer", "running", "", now + 1min, "running"},
  };
  for (const auto& tc : cases)
    ASSERT_TRUE(db.Exec(ctx,
                        "INSERT INTO od_answers (id, question, status, created_by, created_at, owner) "
                        "VALUES (?, 'q', ?, 'u', ?, ?)",
                        {tc.id, tc.status, tc.created, tc.owner}))
        << tc.id;
  // The instance works out which owners are gone from the two named columns, and the service fails
  // the matching unfinished answers and returns how many there were.
  auto pass = [&]() -> Result<int64_t> {
    VT_TRY(auto gone, (*self)->GoneOwners(ctx, "owner", "created_at"));
    return svc->FailInterrupted(ctx, gone);
  };
  // An answer this process asks records it as its owner: a pass while it
  // runs leaves it running.
  std::optional<Result<int64_t>> during;
  std::string running_owner;
  model->fallback = [&](const std::string&) -> Result<std::string> {
    // Runs the pass inside the first model call, the moment when the asked answer is certainly
    // still running. Later calls skip it, so the first result is not overwritten by a pass that
    // finds nothing.
    if (!during) {
      during = pass();
      auto row = db.QueryRow(ctx, "SELECT owner FROM od_answers WHERE status = 'running' AND question = 'asked'");
      // A failed lookup leaves its error text here, so the owner comparison below fails with the
      // reason shown.
      running_owner = row ? std::string(row->Text(0)) : ErrorText(row.error());
    }
    return std::string("{}");
  };
  auto asked = svc->Answer(ctx, "asked", "u", "");
  ASSERT_TRUE(asked) << ErrorText(asked.error());
  // Tells two failures apart: an empty optional means the model was never asked, a filled one may
  // hold the error of the pass.
  ASSERT_TRUE(during && *during) << (during ? ErrorText(during->error()) : "the model was not asked");
  // The three are gone, gone-queued and unowned-older. The answer being asked is not among them.
  EXPECT_EQ(**during, 3);
  EXPECT_EQ(running_owner, (*self)->ID());
  EXPECT_EQ(asked->Answer.Status, "done");
  // A second pass finds nothing, since the rows it failed are no longer unfinished and the asked
  // answer is done.
  auto again = pass();
  ASSERT_TRUE(again) << ErrorText(again.error());
  EXPECT_EQ(*again, 0);
  for (const auto& tc : cases) {
    auto row = db.QueryRow(ctx, "SELECT status, error FROM od_answers WHERE id = ?", {tc.id});
    ASSERT_TRUE(row) << ErrorText(row.error());
    EXPECT_EQ(row->Text(0), tc.want) << tc.id;
    if (tc.want == "failed") {
      EXPECT_EQ(row->Text(1), "服务重启中断") << tc.id;
    }
  }
}

// Tests written with TEST_P run just for the parameters an instantiation supplies, here the
// database dialects.
VT_INSTANTIATE_DIALECTS(AnswerStoreTest);

}  // namespace
}  // namespace vantri::ostrel::decision
