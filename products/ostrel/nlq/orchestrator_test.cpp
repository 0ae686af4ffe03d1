/*
 * Drives the orchestrator through whole questions, with in-memory doubles for the catalog, data
 * sources, retrieval, executor, audit and query log, and a scripted model that writes the SQL. The
 * fixture holds the doubles by shared pointer, and Build hands the same ones to a new orchestrator
 * for each question, so logs, events and recorded statements add up within a test. A test sets the
 * model's statements and the executor's results first, then asks, then reads the answer and what
 * the doubles recorded. The last test calls the refusal and session key helpers directly.
 */
#include "products/ostrel/nlq/orchestrator.h"

#include <gtest/gtest.h>

#include "platform/audit/audit_service.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/datasource_service.h"
#include "platform/ierr/ierr.h"
#include "platform/model/llm.h"
#include "platform/repository/nlq_query_log_repository.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/intent.h"
#include "products/ostrel/nlq/memory.h"
#include "products/ostrel/nlq/nlq_testing.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/nlq/text2sql.h"
#include "testing/testdb.h"

namespace vantri::ostrel::nlq {
namespace {

// The schema that the guard cases are judged by: one table, orders, with id, amount and city.
// Names such as ship_region, salary or payroll are refused because they are absent here, so adding
// a column or table can turn a refusal case into an answer.
class FakeCatalog final : public datasource::DataCatalogService {
 public:
  Result<std::vector<Json>> GetAllSchemasAndMetrics(const ctx::Context&, const std::vector<std::string>&) override {
    return std::vector<Json>{Json{{"table_name", "orders"},
                                  {"columns", Json::array({Json{{"column_name", "id"}}, Json{{"column_name", "amount"}},
                                                           Json{{"column_name", "city"}}})}}};
  }
  Result<std::string> GetAllSchemasAndMetricsAsStr(const ctx::Context&, const std::vector<std::string>&) override {
    return std::string("Table: orders\n");
  }
  // Finds a source under whatever name is asked, even "nosuch", so the refusal of an inactive or
  // unknown source cannot come from this lookup. It has to come from the list of data sources.
  Result<std::optional<model::DataSource>> GetDataSourceByName(const ctx::Context&, const std::string& n) override {
    return std::optional<model::DataSource>(model::DataSource{.Name = n, .Type = "SQLITE"});
  }
  std::string GetProjectInfo(const ctx::Context&, const std::vector<std::string>&) override { return ""; }
};

// "wh" is active, "cold" is not.
class FakeDataSources final : public datasource::DataSourceService {
 public:
  Result<domain::DataSourceSchema> CreateDataSource(const ctx::Context&, const domain::DataSourceCreate&,
                                                    const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<bool> DeleteDataSource(const ctx::Context&, uint64_t, const std::string&) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<domain::DataSourceSchema>> GetAllDataSources(const ctx::Context&, int64_t, int64_t) override {
    domain::DataSourceSchema wh, cold;
    wh.Name = "wh";
    wh.Type = cold.Type = "SQLITE";
    // The flag is set for wh alone; cold relies on the default of the field being false.
    wh.ConnectionConfig.Active = true;
    cold.Name = "cold";
    return std::vector{wh, cold};
  }
  Result<domain::DataSourceSchema> GetDataSourceByID(const ctx::Context&, uint64_t) override {
    return Fail(NewError("unused"));
  }
  Result<std::vector<Json>> GetTableSchemasFromDataSource(const ctx::Context&, uint64_t) override {
    return Fail(NewError("unused"));
  }
  Status RefreshActiveDataSources(const ctx::Context&) override { return {}; }
  Result<Json> TestDataSourceConnection(const ctx::Context&, const domain::DataSourceCreate&) override {
    return Fail(NewError("unused"));
  }
  Result<Json> TestDataSourceConnectionByID(const ctx::Context&, uint64_t,
                                            const std::optional<domain::DataSourceCreate>&) override {
    return Fail(NewError("unused"));
  }
  Result<domain::DataSourceSchema> UpdateDataSource(const ctx::Context&, uint64_t, const domain::DataSourceUpdate&,
                                                    const std::string&) override {
    return Fail(NewError("unused"));
  }
};

// Retrieval with two switches. With multi_fails alone the orchestrator has to fall back to
// RetrieveContext; with both set no context is left and the question fails.
class FakeRAG final : public RAGService {
 public:
  bool multi_fails = false, keyword_fails = false;
  std::vector<model::RAGChannelConfig> ListChannels(const ctx::Context&) override { return {}; }
  Result<Json> RebuildMetadataIndex(const ctx::Context&, const std::string&) override { return Json(); }
  Result<std::string> RetrieveContext(const ctx::Context&, const std::string&, const std::string&,
                                      datasource::DataCatalogService*) override {
    if (keyword_fails) return Fail(NewError("catalog down"));
    // The "(keyword)" mark differs from the text of RetrieveMulti, so a test can tell from the
    // answer which of the two paths supplied the context.
    return std::string("Table: orders (keyword)\n");
  }
  Result<RAGMultiResult> RetrieveMulti(const ctx::Context&, const std::string&, const std::string&, int) override {
    if (multi_fails) return Fail(NewError("recall down"));
    RAGMultiResult r;
    r.Contexts.TableSchemas = "Table: orders\n  - amount (REAL)\n";
    r.Contexts.FewShotExamples = "Q: x\nSQL: y\n";
    r.ChannelsUsed = {"metadata", "fewshot"};
    return r;
  }
  Status UpdateChannels(const ctx::Context&, const std::vector<model::RAGChannelConfig>&) override { return {}; }
};

// Plays back prepared results and records what it was asked to run. Clearing sqls also restarts
// the playback, because the position in results is taken from the size of sqls.
class FakeExecutor final : public QueryExecutorService {
 public:
  std::vector<Result<Json>> results;  // one per call; the last repeats
  std::vector<std::string> sqls, users;
  // Overwritten on each call, so after a repaired question it holds the deadline of the last
  // statement.
  std::optional<ctx::Context::Clock::time_point> deadline;
  Result<Json> ExecuteQuery(const ctx::Context& c, const std::string& sql, const std::string&, const std::string& user,
                            int, int, const Json&) override {
    deadline = c.Deadline();
    // Must come before the lookup below, which takes the size of sqls as the call number, counted
    // from 1.
    sqls.push_back(sql);
    users.push_back(user);
    // With two results, calls 1, 2 and 3 read entries 0, 1 and 1. At least one result must be set
    // before a statement is run: with none, the index would wrap below zero.
    return results[std::min(sqls.size(), results.size()) - 1];
  }
  // Records nothing, so a statement run through this method would not show in sqls.
  Result<domain::QueryResult> ExecuteQueryResult(const ctx::Context&, const std::string&, const std::string&,
                                                 const std::string&, int) override {
    return domain::QueryResult{};
  }
};

// The audit events as "EVENT/step/RESULT".
std::vector<std::string> Events(const audit::RecordingAuditService& a) {
  std::vector<std::string> out;
  // An event without a step type gives two slashes in a row, as in "NLQ_QUERY//SUCCESS".
  for (const auto& e : a.Events()) out.push_back(e.event_type + "/" + e.step_type + "/" + e.result);
  return out;
}

class FakeQueryLog final : public repository::NLQQueryLogRepository {
 public:
  std::vector<model::NLQQueryLog> rows;
  Status Create(const ctx::Context&, const model::NLQQueryLog& log) override {
    // Rows stay in the order of the questions, so rows.back() belongs to the latest one.
    rows.push_back(log);
    return {};
  }
};

// Builds an executor result of the given number of rows. A total of 0 means the same as returned:
// Rows(2) reports 2 in total, while Rows(100, true, 250) carries 100 rows out of 250.
Json Rows(int returned, bool truncated = false, int total = 0) {
  Json rows = Json::array();
  // The amounts are the row numbers as text, so Rows(2) holds "0" and "1", and their sum is the
  // 1.00 expected in a summary.
  for (int i = 0; i < returned; ++i) rows.push_back(Json::array({"上海", std::to_string(i)}));
  return Json{{"columns", {"city", "amount"}}, {"rows", rows}, {"data_masked", false}, {"masked_records", 0},
              {"rls_injected", true}, {"cls_injected", true}, {"truncated", truncated}, {"truncated_to", 100},
              {"total_rows", total ? total : returned}, {"returned_rows", returned}};
}

// Puts a statement into the tagged reply that the SQL service parses. The explanation is the same
// for every statement, and it comes back as the reason in the refusal test.
std::string Answer(const std::string& sql) { return "<SQL>" + sql + "</SQL><EXPLANATION>说明</EXPLANATION>"; }

class OrchestratorTest : public ::testing::Test {
 protected:
  // The scripted model goes to the SQL service alone, so the size of model->prompts counts SQL
  // generations and nothing else. No ontology service is set, which leaves retrieval as the source
  // of context.
  std::shared_ptr<OrchestrationService> Build() {
    return NewOrchestratorWithOAG({.intent = NewIntentRecognitionService(log::Logger(), nullptr),
                                   .rag = rag,
                                   .text2sql = NewText2SQLService(model, log::Logger()),
                                   .executor = exec,
                                   .visualization = NewVisualizationService(log::Logger()),
                                   .catalog = std::make_shared<FakeCatalog>(),
                                   .dataSources = std::make_shared<FakeDataSources>(),
                                   .audit = audit,
                                   .dsl = NewDSLEngine(nullptr, log::Logger()),
                                   .queryLog = log});
  }
  // Names the data source, so none has to be picked from the question. The default name has blanks
  // around it on purpose: the answer is expected to say "wh", which shows that the name is
  // trimmed.
  Result<SystemResponse> Ask(const std::string& q, const std::string& user = "u1", const std::string& ds = "  wh ") {
    auto o = std::dynamic_pointer_cast<nlqForcedDataSourceRunner>(Build());
    return o->HandleQueryOnDataSource(ctx::Context(), q, user, ds);
  }
  // The model answers these statements in turn (the last repeats).
  void Script(std::vector<std::string> sqls) {
    // The counter is shared because the reply is stored as a copyable function; copies of it must
    // go on counting together. A new Script starts again at the first statement.
    auto n = std::make_shared<size_t>(0);
    model->reply = [sqls, n](const std::string&, const std::string&) -> Result<std::string> {
      // With two statements, calls 1, 2 and 3 get the first, the second and the second again. The
      // list must not be empty, or the subtraction would wrap around.
      return Answer(sqls[std::min((*n)++, sqls.size() - 1)]);
    };
  }

  // GoogleTest builds a new fixture for each test, so these doubles start empty there. Within one
  // test they keep their records until it clears them.
  std::shared_ptr<ScriptedLLM> model = std::make_shared<ScriptedLLM>();
  std::shared_ptr<FakeRAG> rag = std::make_shared<FakeRAG>();
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::shared_ptr<audit::RecordingAuditService> audit = std::make_shared<audit::RecordingAuditService>();
  std::shared_ptr<FakeQueryLog> log = std::make_shared<FakeQueryLog>();
};

TEST_F(OrchestratorTest, AnsweredAfterOneRepair) {
  Script({"SELECT city, amount FROM orders WHERE amount > 'a'", "SELECT city, amount FROM orders"});
  // An execution error can be repaired, unlike the refusals tested further down. The second result
  // answers the repaired statement.
  exec->results = {Fail(ierr::New(ierr::ErrSQLExecution, "datatype mismatch")), Rows(2)};
  auto r = Ask("各城市销售额");
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_EQ(r->Message, "查询成功");
  EXPECT_EQ(r->DataSourceName, "wh");
  // Counts repairs, not runs: the executor was called twice for this one repair.
  EXPECT_EQ(r->FixAttempts, 1);
  EXPECT_EQ(r->SQLQuery, "SELECT city, amount FROM orders");
  EXPECT_EQ(r->ReturnedRows, 2);
  EXPECT_EQ(r->RAGChannelsUsed, (std::vector<std::string>{"metadata", "fewshot"}));
  // The repaired statement runs as the same user as the first, so the repair does not lose the
  // identity.
  EXPECT_EQ(exec->users, (std::vector<std::string>{"u1", "u1"}));
  // The repair prompt carries the failed statement and the error.
  EXPECT_NE(model->prompts[1].find("<failed_sql>\nSELECT city, amount FROM orders WHERE amount > 'a'\n</failed_sql>"),
            std::string::npos);
  EXPECT_NE(model->prompts[0].find("数据库Schema:\nTable: orders"), std::string::npos);
  // The list is compared whole. The first run failed, yet there is a single execute event, a
  // success: the step is recorded by its outcome after repairs, not once per run.
  EXPECT_EQ(Events(*audit),
            (std::vector<std::string>{"AI_DECISION/retrieve/SUCCESS", "AI_DECISION/text2sql/SUCCESS",
                                      "AI_DECISION/execute/SUCCESS", "AI_DECISION/visualize/SUCCESS",
                                      "NLQ_QUERY//SUCCESS"}));
  ASSERT_EQ(log->rows.size(), 1u);
  EXPECT_EQ(log->rows[0].ExecutionStatus, "success");
  EXPECT_EQ(log->rows[0].FixAttempts, 1);
  // The context is stored as a JSON string, hence the opening quote.
  EXPECT_TRUE(log->rows[0].RAGContextJSON.starts_with("\"数据库Schema:"));
  Json j = ToJson(*r);
  // One city, an amount of 0: a bar chart; its summary is the rule's.
  EXPECT_EQ(j["visualization"]["chart_type"], "bar");
  EXPECT_EQ(j["visualization"]["summary"], "查询共返回 2 行、2 列数据（列：city、amount）。其中amount合计约 1.00。");
  EXPECT_EQ(j["returned_rows"], 2);
  // The flag is left out of the JSON when false, rather than written as false.
  EXPECT_FALSE(j.contains("rejected"));
}

TEST_F(OrchestratorTest, RepairsStopAfterTwoOrWhenTheRepairFails) {
  Script({"SELECT city FROM orders"});
  // The single result repeats, so every run fails in the same way.
  exec->results = {Fail(ierr::New(ierr::ErrSQLExecution, "boom"))};
  auto r = Ask("各城市销售额");
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Detail, "boom");
  // The first run and two repairs make three; the error of the last run is the one returned.
  EXPECT_EQ(exec->sqls.size(), 3u);
  EXPECT_EQ(log->rows.back().FixAttempts, 2);
  EXPECT_EQ(log->rows.back().ExecutionStatus, "failed");

  // A repair that fails to generate ends the loop with its own error.
  exec->sqls.clear();
  auto calls = std::make_shared<int>(0);
  model->reply = [calls](const std::string&, const std::string&) -> Result<std::string> {
    // The first call generates the statement; the second call is the repair, and it fails.
    if ((*calls)++ == 0) return Answer("SELECT city FROM orders");
    return Fail(NewError("model down"));
  };
  r = Ask("各城市销售额");
  ASSERT_FALSE(r);
  EXPECT_EQ(ErrorText(r.error()), "model down");
  // The attempt counts as a repair although it gave no statement to run: one run, one attempt. The
  // caller sees the model's error instead of the "boom" that led to the repair.
  EXPECT_EQ(exec->sqls.size(), 1u);
  EXPECT_EQ(log->rows.back().FixAttempts, 1);
}

// A refusal of the security checks is not a fault of the statement: the
// model is not asked to write around it.
TEST_F(OrchestratorTest, SecurityRefusalsAreNotSentForRepair) {
  const std::pair<const char*, Error> cases[] = {
      {"read-only guard", ierr::New(ierr::ErrSecurityService, "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: x")},
      {"row policy", ierr::New(ierr::ErrSecurityService, "RLS 注入失败，拒绝执行该 SQL（不静默放行）: x")},
      {"masking definitions", ierr::New(ierr::ErrSecurityService, "读取敏感列定义失败，拒绝返回未脱敏结果: x")},
      {"no identity", ierr::New(ierr::ErrAuthorization, "SQL 执行缺少用户身份（user_id），拒绝执行")},
      {"sensitive column", ierr::New(ierr::ErrSecurityService, "涉及敏感列的查询被拒绝: x")},
      // Not a refusal, but a statement that ran out of time is not repaired.
      {"time limit", ierr::New(ierr::ErrSQLExecution, "SQL 执行超时，已取消", ctx::ErrDeadlineExceeded())},
  };
  for (const auto& [name, refusal] : cases) {
    SCOPED_TRACE(name);
    // Needed for more than the count: without it the second case would start at the second result,
    // Rows(1), and be answered instead of refused.
    exec->sqls.clear();
    model->prompts.clear();
    Script({"SELECT city FROM orders"});
    // The second result would make a repair succeed, so a repair by mistake shows up as an answer
    // where a failure is expected.
    exec->results = {Fail(refusal), Rows(1)};
    auto r = Ask("各城市销售额");
    ASSERT_FALSE(r);
    // The refusal reaches the caller unchanged, with its own code, text and cause.
    EXPECT_EQ(r.error(), refusal);
    EXPECT_EQ(exec->sqls.size(), 1u);
    EXPECT_EQ(model->prompts.size(), 1u);
    EXPECT_EQ(log->rows.back().ExecutionStatus, "failed");
    EXPECT_EQ(log->rows.back().FixAttempts, 0);
  }
}

// A question has one deadline, 30 s from its start, under which every
// statement runs.
TEST_F(OrchestratorTest, AQuestionHasOneDeadline) {
  Script({"SELECT city FROM orders"});
  // The first failure forces a repair, so the deadline checked below is the one the repaired
  // statement ran under.
  exec->results = {Fail(ierr::New(ierr::ErrSQLExecution, "boom")), Rows(1)};
  const auto before = ctx::Context::Clock::now();
  auto r = Ask("各城市销售额");
  const auto after = ctx::Context::Clock::now();
  ASSERT_TRUE(r) << ErrorText(r.error());
  ASSERT_TRUE(exec->deadline);
  // The question starts somewhere between the two clock readings, so its deadline lies between the
  // same readings moved by 30 s, however slow the machine is.
  EXPECT_GE(*exec->deadline, before + std::chrono::seconds(30));
  EXPECT_LE(*exec->deadline, after + std::chrono::seconds(30));
}

// The question is remembered as the answer is: cut at 2000 bytes, on a
// character boundary; the query log keeps it whole.
TEST_F(OrchestratorTest, TheRememberedQuestionIsCutLikeTheAnswer) {
  auto t = vantri::testing::TempSQLite();
  ASSERT_TRUE(t);
  // Declared before the memory that uses its database, so it is destroyed after this function's
  // pointer to that memory.
  vantri::testing::TestDB tdb(std::move(*t));
  auto memory = NewConversationMemory(tdb.db(), nullptr, log::Logger());
  // Ask is not used here: it would build another orchestrator, one without the memory attached.
  auto orch = Build();
  ASSERT_TRUE(AttachConversationMemory(orch, memory));
  Script({"SELECT city FROM orders"});
  exec->results = {Rows(1)};
  std::string question;
  for (int i = 0; i < 200; ++i) question += "各城市销售额";  // 3600 bytes
  auto r = std::dynamic_pointer_cast<nlqForcedDataSourceRunner>(orch)->HandleQueryOnDataSource(
      ctx::Context(), question, "u1", "wh");
  ASSERT_TRUE(r) << ErrorText(r.error());
  auto entries = memory->List(ctx::Context(), "u1", "u1", 0);
  ASSERT_TRUE(entries);
  // One exchange leaves two entries, the question and then the answer.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].Role, "user");
  // Each character takes 3 bytes and 2000 is not a multiple of 3, so the cut falls back to 666
  // characters, 1998 bytes. The three dots bring it to 2001.
  EXPECT_EQ((*entries)[0].Content.size(), 2001u);
  EXPECT_TRUE((*entries)[0].Content == question.substr(0, 1998) + "...");
  EXPECT_TRUE(log->rows.back().Question == question);
}

TEST_F(OrchestratorTest, RefusedQuestionsAndStatements) {
  struct Case {
    const char* name;
    std::string question, sql, code;
    std::string detail;
    // The status of the schema guard's refusals; the two read-only cases override it with 500.
    int status = 422;
  };
  const Case cases[] = {
      // the read-only check speaks before the schema guard
      {"a write", "删除订单", "DELETE FROM orders", "SECURITY_SERVICE_ERROR",
       "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: forbidden SQL operation detected: DELETE", 500},
      {"a write after a read", "查询订单", "SELECT city FROM orders; DROP TABLE orders", "SECURITY_SERVICE_ERROR",
       "SQL 安全校验未通过，仅允许只读查询（SELECT/WITH）: forbidden SQL operation detected: ;", 500},
      // a table named like a keyword is a table name too
      {"a table named like a keyword", "查询", "SELECT id FROM year", "NLQ_TABLE_NOT_EXIST",
       "生成的 SQL 引用了数据源 Schema 中不存在的对象，已拒绝执行（fail-closed）；缺失表: year"},
      {"a joined table named like a keyword", "查询", "SELECT o.id FROM orders o JOIN month m ON m.id = o.id",
       "NLQ_TABLE_NOT_EXIST", "生成的 SQL 引用了数据源 Schema 中不存在的对象，已拒绝执行（fail-closed）；缺失表: month"},
      {"question names an unknown column", "统计 ship_region 与 city", "SELECT city FROM orders",
       "NLQ_COLUMN_NOT_EXIST",
       "问题中引用的字段/表在数据源 Schema 中不存在: ship_region。已按 fail-closed 语义拒绝本次查询，请核对字段名后重试"},
      {"unknown table", "查询工资", "SELECT * FROM payroll", "NLQ_TABLE_NOT_EXIST",
       "生成的 SQL 引用了数据源 Schema 中不存在的对象，已拒绝执行（fail-closed）；缺失表: payroll"},
      {"unknown column and table", "查询工资", "SELECT salary FROM payroll", "NLQ_COLUMN_NOT_EXIST",
       "生成的 SQL 引用了数据源 Schema 中不存在的对象，已拒绝执行（fail-closed）；缺失列: salary；缺失表: payroll"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Script({k.sql});
    // A result stands ready, so a statement that slipped past the checks would be answered and
    // fail the case.
    exec->results = {Rows(1)};
    auto r = Ask(k.question);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    EXPECT_EQ(q->Code, k.code);
    EXPECT_EQ(q->Status, k.status);
    EXPECT_EQ(q->Detail, k.detail);
    // Refused before execution, so the log says "rejected". The same security code coming from the
    // executor is logged as "failed".
    EXPECT_EQ(log->rows.back().ExecutionStatus, "rejected");
  }
  // The list is not cleared between the cases, so this one check covers them all.
  EXPECT_TRUE(exec->sqls.empty());
}

// An inactive data source answers no question: neither one the request
// names nor one the model picks; nothing is generated or run.
TEST_F(OrchestratorTest, InactiveDataSourcesAnswerNoQuestion) {
  Script({"SELECT city FROM orders"});
  exec->results = {Rows(1)};
  // The first is listed but inactive, the second is not listed at all; both get the same code and
  // status.
  for (const char* ds : {"cold", "nosuch"}) {
    SCOPED_TRACE(ds);
    auto r = Ask("查询订单", "u1", ds);
    ASSERT_FALSE(r);
    auto q = ierr::AsQuendel(r.error());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->Code, "DATA_SOURCE_INACTIVE");
    EXPECT_EQ(q->Status, 400);
    EXPECT_EQ(log->rows.back().ExecutionStatus, "rejected");
  }
  EXPECT_TRUE(model->prompts.empty());
  EXPECT_TRUE(exec->sqls.empty());
  // The same script and result do answer on an active source, so the refusals above are due to the
  // source and not to the setup.
  ASSERT_TRUE(Ask("查询订单", "u1", "wh"));
}

// The audit records what the executor applied, policy by policy.
TEST_F(OrchestratorTest, TheAuditNamesThePoliciesApplied) {
  Script({"SELECT city FROM orders"});
  Json res = Rows(1);
  res["rls_injected"] = true;
  res["policies_applied"] = Json::parse(R"([{"level":"row","id":3,"name":"east","target":"orders","action":"filter"}])");
  exec->results = {res};
  ASSERT_TRUE(Ask("查询订单"));
  // Events without the member are skipped, so a flag is needed to fail the test when no event
  // carries it.
  bool seen = false;
  for (const auto& e : audit->Events()) {
    if (e.details.contains("policies_applied")) {
      EXPECT_EQ(e.details["policies_applied"], res["policies_applied"]);
      EXPECT_EQ(e.details["rls_applied"], true);
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(OrchestratorTest, HonestRefusalKnowledgeAndTruncation) {
  // The reason appears twice, in the SQL comment and in the explanation that Answer adds. The
  // message expected below ends with the explanation, which takes precedence.
  Script({"-- 拒答原因：无利润字段\nSELECT NULL"});
  auto r = Ask("查询利润");
  // A refusal is a successful result with Rejected set, not an error. No executor result has been
  // set at this point, so the statement must not be run.
  ASSERT_TRUE(r) << ErrorText(r.error());
  EXPECT_TRUE(r->Rejected);
  EXPECT_EQ(r->Message, "未能根据当前数据源的可用表与列推导出可靠查询，已拒答。可尝试明确表名或换个问法。拒答原因：说明");
  EXPECT_TRUE(r->SQLQuery.empty());
  EXPECT_TRUE(exec->sqls.empty());

  // Recognised by its intent and answered with a fixed message, while the script still holds the
  // refusal statement.
  auto k = Ask("什么是毛利率");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Intent, "knowledge_qa");
  EXPECT_DOUBLE_EQ(k->Confidence, 0.9);
  EXPECT_EQ(k->Message, "知识问答类问题暂由知识库处理，当前最小链路仅支持数据查询与分析。");

  Script({"SELECT city, amount FROM orders"});
  exec->results = {Rows(100, true, 250)};
  auto t = Ask("查询订单");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Message, "查询成功，结果已截断至 100 行（本次结果共 250 行，可缩小范围或增加筛选以获取完整数据）");
  EXPECT_EQ(t->TotalRows, 250);
  EXPECT_EQ(t->ReturnedRows, 100);

  // Cut to the byte budget: said so, and flagged.
  Json sized = Rows(3, false, 250);
  // The row-limit flag stays false here; this member alone must set Truncated in the answer. The
  // message then gives the total of 250 but no row limit.
  sized["size_truncated"] = true;
  exec->results = {sized};
  auto b = Ask("查询订单");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Message, "查询成功，结果超出大小上限，已截断（本次结果共 250 行）");
  EXPECT_TRUE(b->Truncated);
  EXPECT_EQ(ToJson(*b)["truncated"], true);
}

TEST_F(OrchestratorTest, RetrievalFallsBackThenFails) {
  rag->multi_fails = true;
  Script({"SELECT city FROM orders"});
  exec->results = {Rows(1)};
  auto r = Ask("查询订单");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RAGContext, "Table: orders (keyword)\n");
  // The fallback reports no channels, although the question is answered.
  EXPECT_TRUE(r->RAGChannelsUsed.empty());
  rag->keyword_fails = true;
  r = Ask("查询订单");
  ASSERT_FALSE(r);
  EXPECT_EQ(ierr::AsQuendel(r.error())->Code, "RAG_ERROR");
  // A failed retrieval ends the audit trail of the question: no closing NLQ_QUERY event follows
  // it.
  EXPECT_EQ(Events(*audit).back(), "AI_DECISION/retrieve/FAILURE");
}

TEST(Refusal, CommentsAndSelectNull) {
  // A refusal is a statement that selects NULL and nothing more, in any letter case and after
  // leading comments. A FROM, a UNION or a function whose name begins with NULL makes it an
  // ordinary query. The reason is read separately, so text with no statement still yields one from
  // its comment.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"-- 无此字段\nSELECT NULL", true, "无此字段"},
      {"/* x */ select  null", true, ""},
      {"SELECT NULL FROM orders", false, ""},
      {"SELECT NULL UNION SELECT 1", false, ""},
      {"SELECT NULLIF(a, 1)", false, ""},
      {"-- only a comment", false, "only a comment"},
  };
  for (const auto& [sql, refusal, reason] : cases) {
    EXPECT_EQ(isRefusalSQL(sql), refusal) << sql;
    EXPECT_EQ(refusalReason(sql, ""), reason) << sql;
  }
  // The explanation wins over the comment and is trimmed.
  EXPECT_EQ(refusalReason("-- a\nSELECT NULL", "  说明 "), "说明");
  // Comments are stripped from the front only; the one after the statement stays.
  EXPECT_EQ(stripSQLComments(" -- a\n /* b */ SELECT 1 -- c"), "SELECT 1 -- c");
  // A user id of blanks counts as empty.
  EXPECT_EQ(memorySessionKey(" "), "default");
  EXPECT_EQ(memorySessionKey("anonymous"), "default");
  EXPECT_EQ(memorySessionKey("u7"), "u7");
}

}  // namespace
}  // namespace vantri::ostrel::nlq
