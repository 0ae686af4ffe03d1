/*
 * Turns a question into a checked SQL statement, runs it and returns rows, chart advice and a
 * message. Control runs in one line through answer: intent and data source, context from the first
 * source that hits, conversation memory, schema check of the question, SQL generation, read-only
 * and schema checks of the SQL, execution with repair, then the response. A Call carries the state
 * of one question between these steps and into the query log and audit trail. Failures and
 * rejections come back as errors, while a refusal by the model is a normal response with Rejected
 * set. Helpers at the end recognize such refusals and write the response as JSON.
 */
#include "products/ostrel/nlq/orchestrator.h"

#include <re2/re2.h>

#include <atomic>
#include <chrono>

#include "platform/audit/audit_service.h"
#include "platform/auth/sql_guard.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/datasource_service.h"
#include "platform/ierr/ierr.h"
#include "platform/model/llm.h"
#include "platform/repository/nlq_query_log_repository.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/intent.h"
#include "products/ostrel/nlq/memory.h"
#include "products/ostrel/nlq/question_catalog.h"
#include "products/ostrel/nlq/question_embedding.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/nlq/schema_guard.h"
#include "products/ostrel/nlq/text2sql.h"
#include "products/ostrel/nlq/textutil.h"
#include "products/ostrel/security/question_guardrail.h"

namespace vantri::ostrel::nlq {

namespace {

// Sent to the executor as its row limit, and also reported as the limit when the result carries no
// truncated_to of its own.
constexpr int kRowLimit = 100;
// Counts repairs, not runs: with 2 repairs a question's SQL is executed at most three times.
constexpr int kMaxFixAttempts = 2;
constexpr size_t kAuditPreviewBytes = 2000;
// Applies to the question and to the answer separately, so a round adds at most about twice this
// to the memory.
constexpr size_t kMemoryTextBytes = 2000;

// The detail becomes the error's message, code its machine-readable name and status its HTTP
// status. The cause is optional and keeps the underlying error attached.
Error coded(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}

// Joins the retrieval channels into one prompt text in a fixed order. A channel that found nothing
// leaves out its heading too, so a result without hits gives an empty string.
std::string buildRAGContextText(const RAGMultiResult& r) {
  std::string out;
  auto part = [&](const char* head, const std::string& body) {
    if (!body.empty()) out += std::string(head) + body + "\n";
  };
  part("数据库Schema:\n", r.Contexts.TableSchemas);
  part("列同义词:\n", r.Contexts.ColumnSynonyms);
  part("业务知识:\n", r.Contexts.KnowledgeContext);
  part("类似查询示例:\n", r.Contexts.FewShotExamples);
  part("对话历史:\n", r.Contexts.HistoryContext);
  return out;
}

// Columns {a, b} and table {t} give "；缺失列: a, b；缺失表: t". Empty lists add nothing, so the suffix
// can be appended to a message unconditionally.
std::string missingSuffix(const std::vector<std::string>& cols, const std::vector<std::string>& tables) {
  std::string s;
  if (!cols.empty()) s += "；缺失列: " + text::Join(cols, ", ");
  if (!tables.empty()) s += "；缺失表: " + text::Join(tables, ", ");
  return s;
}

// The executor's refusals (read-only guard, row and column policies,
// masking, a missing identity) are no fault of the statement to repair.
bool securityRefusal(const Error& err) {
  // An error that is no QuendelError counts as an ordinary execution failure and stays open to
  // repair.
  auto q = ierr::AsQuendel(err);
  return q && (q->Code == ierr::ErrSecurityService->Code || q->Code == ierr::ErrAuthorization->Code);
}

bool jsonBool(const Json& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}
// Gives 0 for a missing or non-integer key as well as for a real 0. Where the difference matters,
// ask jsonHas first.
int64_t jsonInt(const Json& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool jsonHas(const Json& m, const char* k) {
  auto it = m.find(k);
  return it != m.end() && it->is_number_integer();
}

// Keeps only its dependencies and the memory as members. What belongs to a single question travels
// in the Call and the context, so a new per-question value should go there and not into a member.
class Orchestrator final : public OrchestrationService, public nlqForcedDataSourceRunner {
 public:
  explicit Orchestrator(OrchestratorDeps d) : d_(std::move(d)) {}

  // Null until AttachConversationMemory sets it. Both the read in answer and the write in
  // appendMemory are skipped while it is null.
  std::shared_ptr<ConversationMemory> memory;

  Result<SystemResponse> HandleQuery(const ctx::Context& c, const std::string& q, const std::string& user) override {
    return handleQuery(c, q, user, "");
  }
  Result<SystemResponse> HandleQueryOnDataSource(const ctx::Context& c, const std::string& q, const std::string& user,
                                                 const std::string& ds) override {
    // A name of blanks only becomes empty and then means no forced source, the same as
    // HandleQuery.
    return handleQuery(c, q, user, std::string(text::TrimSpace(ds)));
  }

 private:
  // Filled in as answer proceeds: intent after recognition, context after retrieval. A log row
  // written early therefore holds only what was known by then.
  struct Call {
    std::chrono::steady_clock::time_point start;
    std::string trace, question, user;
    IntentResult intent;
    std::string context;
  };

  // Layers the context before any work starts: deadline, guardrail settings, catalogue, question
  // embedding. Everything below must be given this inner context c, otherwise it loses the
  // deadline and the values shared by the question.
  Result<SystemResponse> handleQuery(const ctx::Context& outer, const std::string& question, const std::string& user,
                                     const std::string& forced) {
    // The catalogue and the guardrail settings are read once for the whole
    // question.
    const ctx::Context timed = security::WithQuestionGuardrail(
        d_.questionTimeout.count() > 0 ? outer.WithTimeout(d_.questionTimeout) : outer);
    const ctx::Context with_catalog =
        d_.catalog ? QuestionCatalog::Attach(timed, std::make_shared<QuestionCatalog>(d_.catalog.get())) : timed;
    // The question's text is embedded once for its retrieval channels.
    const ctx::Context c = QuestionEmbedding::Attach(with_catalog);
    // The initializers follow the field order of Call: start, trace, question, user, then an empty
    // intent and context. The trace is new for each question.
    Call k{std::chrono::steady_clock::now(), util::NewUUID(), question, user, {}, {}};
    return answer(c, k, question, user, forced);
  }

  // Most exits before the end write their own query log row and audit event, so a new early return
  // needs to do the same. Rejections are audited as SUCCESS with "rejected" set, because the check
  // did its work; FAILURE is kept for steps that broke.
  Result<SystemResponse> answer(const ctx::Context& c, Call& k, const std::string& question, const std::string& user,
                                const std::string& forced) {
    d_.logger.Info(c, "Handling NLQ query", {{"user", user}, {"query", question}, {"trace_id", k.trace}});
    // Only an active data source answers a question, also one the request
    // or the model names.
    const std::vector<std::string> active = activeDataSources(c);
    // A forced name becomes the only candidate even if it is not active. It is the membership test
    // against the active list further down that turns it away.
    const std::vector<std::string> candidates = forced.empty() ? active : std::vector{forced};
    if (!d_.intent) return Fail(coded("INTERNAL_SERVER_ERROR", 500, "Intent recognition failed"));
    auto intent = d_.intent->RecognizeIntent(c, question, {}, candidates);
    if (!intent) {
      d_.logger.Error(c, "Intent recognition failed", {{"error", ErrorText(intent.error())}});
      return Fail(coded("INTERNAL_SERVER_ERROR", 500, "Intent recognition failed", intent.error()));
    }
    k.intent = *intent;
    // A reference into the Call, not a copy: the fallback on the next line must also reach the
    // query log, which reads the name from k.intent.
    std::string& ds = k.intent.DataSourceName;
    // With no candidates "None" stays and is rejected below as no enabled source.
    if (ds == "None" && !candidates.empty()) ds = candidates[0];

    SystemResponse resp;
    resp.Intent = k.intent.Intent;
    resp.Confidence = k.intent.Confidence;
    resp.DataSourceName = ds;

    // Leaves before the active-source test, so this message is given even when no data source is
    // enabled. Nothing is added to the conversation memory.
    if (k.intent.Intent == "knowledge_qa") {
      d_.logger.Info(c, "Knowledge QA intent, no knowledge base in minimal chain");
      writeQueryLog(c, k, "success", {}, 0, "", false);
      logEvent(c, k, Json{{"query", question}, {"intent", k.intent.Intent}, {"data_source", ds}}, true);
      resp.Message = "知识问答类问题暂由知识库处理，当前最小链路仅支持数据查询与分析。";
      return resp;
    }
    // Checked after intent recognition because the name may come from the request or from the
    // model, and either may name a source that is not in the active list.
    if (std::find(active.begin(), active.end(), ds) == active.end()) {
      const std::string msg = ds.empty() || ds == "None" ? std::string("没有已启用的数据源可用于问答")
                                                         : "数据源未启用或不存在，不能用于问答: " + ds;
      d_.logger.Info(c, "NLQ 数据源未启用，拒绝", {{"data_source", ds}, {"trace_id", k.trace}});
      writeQueryLog(c, k, "rejected", {}, 0, msg, false);
      logEvent(c, k, Json{{"query", question}, {"data_source", ds}, {"rejected", true}, {"reason", msg}}, true);
      return Fail(coded("DATA_SOURCE_INACTIVE", 400, msg));
    }

    // Context, from the first source that hits.
    bool oag_hit = false, ontology_hit = false;
    // Holds a value exactly when oag_hit is true, which is what permits the later dereferences.
    std::optional<OAGContext> oag;
    std::vector<std::string> used;
    if (d_.oagEnabled && d_.oag) {
      // An error here, or a hit without text, only means that the next source is tried. The
      // question fails for lack of context only if the keyword retrieval at the end of the chain
      // fails too, or there is no RAG service to ask.
      auto got = d_.oag->BuildOAGContext(c, question, ds);
      if (!got) {
        d_.logger.Warn(c, "OAG 对象路检索失败，降级本地本体/关键词路径", {{"error", ErrorText(got.error())}});
      } else if (got->Hit && !got->Text.empty()) {
        oag_hit = true;
        k.context = got->Text;
        // The physical tables are an addition: if their retrieval fails or is blank, the object
        // text is used alone.
        if (d_.rag) {
          auto phys = d_.rag->RetrieveContext(c, question, ds, catalogOf(c));
          if (phys && !text::TrimSpace(*phys).empty()) k.context += "\n\n[相关表结构（物理 Schema）]\n" + *phys;
        }
        oag = *got;
        used = {"oag"};
        d_.logger.Info(c, "OAG 对象路命中，结构化注入 Text2SQL Prompt",
                       {{"objects", got->Objects}, {"metrics", got->Metrics}, {"tokens", got->Tokens},
                        {"truncated", got->Truncated}});
      } else {
        d_.logger.Info(c, "OAG 对象路未命中，退回本地本体/关键词路径", {{"total", got->Total}});
      }
    }
    // Tried only without an OAG hit, so the two texts are never mixed.
    if (!oag_hit && d_.ontology) {
      auto [txt, hit] = d_.ontology->BuildOntologyContext(c, question);
      if (hit && !txt.empty()) {
        ontology_hit = true;
        k.context = txt;
        used = {"ontology"};
        d_.logger.Info(c, "本体论上下文命中，替代原始表结构", {{"query", question}});
      }
    }
    if (!oag_hit && !ontology_hit) {
      if (!d_.rag) return Fail(coded("RAG_ERROR", 500, "RAG retrieval failed", NewError("rag service not configured")));
      // The user travels in the context given to this call only; c itself stays unchanged for the
      // later steps.
      auto multi = d_.rag->RetrieveMulti(WithRAGUser(c, user), question, ds, 0);
      if (multi) {
        k.context = buildRAGContextText(*multi);
        used = multi->ChannelsUsed;
      } else {
        // The keyword fallback leaves `used` empty, so its audit record and response name no
        // channels.
        d_.logger.Warn(c, "RAG multi-recall failed, fallback to keyword retrieval");
        auto kw = d_.rag->RetrieveContext(c, question, ds, catalogOf(c));
        if (!kw) {
          d_.logger.Error(c, "RAG retrieval failed", {{"error", ErrorText(kw.error())}});
          writeQueryLog(c, k, "failed", {}, 0, ErrorText(kw.error()), false);
          logRef(c, k, "retrieve", Json{{"query", question}, {"data_source", ds}, {"error", ErrorText(kw.error())}},
                 false);
          return Fail(coded("RAG_ERROR", 500, "RAG retrieval failed", kw.error()));
        }
        k.context = *kw;
      }
    }
    // One flag for both hits. Besides being reported, it decides below whether the question's own
    // identifiers are checked.
    resp.OntologyHit = oag_hit || ontology_hit;
    // Recorded before the conversation memory is joined in, so this preview shows retrieved
    // context only. The query log and RAGContext later hold the full text with the memory.
    Json retrieve{{"query", question},
                  {"data_source", ds},
                  {"channels", used},
                  {"ontology_hit", resp.OntologyHit},
                  {"context", cutBytes(k.context, kAuditPreviewBytes)}};
    if (oag_hit) {
      retrieve["oag_hit"] = true;
      retrieve["oag_objects"] = oag->Objects;
      retrieve["oag_tokens"] = oag->Tokens;
      retrieve["oag_truncated"] = oag->Truncated;
    }
    logRef(c, k, "retrieve", retrieve, true);

    if (memory) {
      // The session key must be built the same way as in appendMemory, or the rounds stored there
      // would not be found. A failure costs only the history, not the answer.
      auto mem = memory->Context(c, memorySessionKey(user), 0);
      if (!mem) {
        d_.logger.Warn(c, "会话记忆上下文组装失败，降级跳过", {{"user", user}, {"error", ErrorText(mem.error())}});
      } else if (!mem->empty()) {
        k.context = k.context.empty() ? *mem : k.context + "\n" + *mem;
      }
    }

    // Covers the candidates and not just the chosen source. The same snapshot serves the question
    // check, the first SQL check and the check of each repaired statement.
    const schemaSnapshot snap = buildSchemaSnapshot(c, d_.logger, catalogOf(c), candidates);
    // After an OAG or ontology hit the question's words are not held against the schema; the check
    // of the generated SQL still applies.
    if (!resp.OntologyHit) {
      auto missing = snap.ValidateQuestionIdentifiers(question, candidates);
      if (!missing.empty()) {
        const std::string msg = "问题中引用的字段/表在数据源 Schema 中不存在: " + text::Join(missing, ", ") +
                                "。已按 fail-closed 语义拒绝本次查询，请核对字段名后重试";
        d_.logger.Info(c, "NLQ 问题级 schema 校验拒绝", {{"query", question}, {"missing", text::Join(missing, ", ")}, {"trace_id", k.trace}});
        writeQueryLog(c, k, "rejected", {}, 0, msg, false);
        logEvent(c, k,
                 Json{{"query", question}, {"intent", k.intent.Intent}, {"data_source", ds}, {"rejected", true},
                      {"missing_identifiers", missing}, {"rows", 0}},
                 true);
        // The stage tells the two schema checks apart in the audit trail: "question" here, "sql"
        // after generation.
        logRef(c, k, "schema_guard", Json{{"query", question}, {"stage", "question"}, {"missing", missing}}, true);
        return Fail(coded("NLQ_COLUMN_NOT_EXIST", 422, msg));
      }
    }

    const std::string dialect = resolveDialect(c, ds);
    if (!d_.text2sql) return Fail(coded("SQL_GENERATION_ERROR", 500, "Text2SQL generation failed"));
    // The context passed here includes the conversation memory, so follow-up questions can refer
    // to earlier rounds.
    auto gen = d_.text2sql->GenerateSQLWithDialect(c, question, k.context, ds, dialect);
    if (!gen) {
      d_.logger.Error(c, "Text2SQL generation failed", {{"error", ErrorText(gen.error())}});
      writeQueryLog(c, k, "failed", {}, 0, ErrorText(gen.error()), true);
      logEvent(c, k,
               Json{{"query", question}, {"intent", k.intent.Intent}, {"status", "failed"},
                    {"error", ErrorText(gen.error())}},
               false);
      logRef(c, k, "text2sql", Json{{"query", question}, {"data_source", ds}, {"error", ErrorText(gen.error())}},
             false);
      return Fail(coded("SQL_GENERATION_ERROR", 500, "Text2SQL generation failed", gen.error()));
    }
    // A copy that execution may change: each repair replaces it, and the logs and the response
    // then use the statement that was tried last.
    GeneratedSQL sql = *gen;
    resp.RAGContext = k.context;
    resp.RAGChannelsUsed = used;

    // Must come before the read-only and schema checks: SELECT NULL is a harmless statement that
    // would otherwise be executed and shown as a result.
    if (isRefusalSQL(sql.SQL)) {
      const std::string reason = refusalReason(sql.SQL, sql.Explanation);
      d_.logger.Info(c, "LLM 诚实拒答，返回拒答响应（不回填伪 SQL）", {{"query", question}, {"reason", reason}});
      logRef(c, k, "text2sql",
             Json{{"query", question}, {"data_source", ds}, {"dialect", dialect}, {"sql", sql.SQL},
                  {"explanation", sql.Explanation}, {"rejected", true}},
             true);
      writeQueryLog(c, k, "rejected", sql, 0, reason, true);
      logEvent(c, k,
               Json{{"query", question}, {"intent", k.intent.Intent}, {"data_source", ds}, {"rejected", true},
                    {"reason", reason}, {"rows", 0}},
               true);
      // SQLQuery stays empty in this response; the statement is kept only in the logs. The memory
      // entry therefore consists of this message alone, including the reason.
      resp.Message = "未能根据当前数据源的可用表与列推导出可靠查询，已拒答。可尝试明确表名或换个问法。";
      if (!reason.empty()) resp.Message += "拒答原因：" + reason;
      resp.Rejected = true;
      // A refused round is remembered like an answered one, so a rephrased question has it as
      // context.
      appendMemory(c, user, question, resp);
      return resp;
    }

    if (auto ro = readOnlyCheck(c, sql.SQL, dialect); !ro) {
      writeQueryLog(c, k, "rejected", sql, 0, ErrorText(ro.error()), true);
      logEvent(c, k,
               Json{{"query", question}, {"intent", k.intent.Intent}, {"data_source", ds}, {"sql", sql.SQL},
                    {"rejected", true}, {"reason", ErrorText(ro.error())}, {"rows", 0}},
               true);
      return Fail(ro.error());
    }
    // Uses the same dialect mapping as the read-only check, so both read the statement by the same
    // rules.
    auto [mcols, mtables] = snap.validateSQL(sql.SQL, schemaDialect(dialect));
    if (!mcols.empty() || !mtables.empty()) {
      const std::string detail = "生成的 SQL 引用了数据源 Schema 中不存在的对象，已拒绝执行（fail-closed）" +
                                 missingSuffix(mcols, mtables);
      d_.logger.Info(c, "NLQ SQL 级 schema 校验拒绝",
                     {{"query", question}, {"sql", sql.SQL}, {"missing_columns", text::Join(mcols, ", ")},
                      {"missing_tables", text::Join(mtables, ", ")}, {"trace_id", k.trace}});
      writeQueryLog(c, k, "rejected", sql, 0, detail, true);
      logEvent(c, k,
               Json{{"query", question}, {"intent", k.intent.Intent}, {"data_source", ds}, {"sql", sql.SQL},
                    {"rejected", true}, {"missing_columns", mcols}, {"missing_tables", mtables}, {"rows", 0}},
               true);
      logRef(c, k, "schema_guard",
             Json{{"query", question}, {"stage", "sql"}, {"sql", sql.SQL}, {"missing_columns", mcols},
                  {"missing_tables", mtables}},
             true);
      // When columns and tables are both missing, the column code wins; the detail text lists
      // both.
      return Fail(coded(mcols.empty() ? "NLQ_TABLE_NOT_EXIST" : "NLQ_COLUMN_NOT_EXIST", 422, detail));
    }
    logRef(c, k, "text2sql",
           Json{{"query", question}, {"data_source", ds}, {"dialect", dialect}, {"sql", sql.SQL},
                {"explanation", sql.Explanation}},
           true);

    int64_t fixes = 0;
    // sql and fixes are changed through references. After a failure they describe the last
    // attempt, which is what the records below should show.
    auto result = executeWithFix(c, k, ds, dialect, sql, fixes, snap);
    if (!result) {
      d_.logger.Error(c, "SQL execution failed",
                      {{"error", ErrorText(result.error())}, {"sql", sql.SQL}, {"fix_attempts", fixes}});
      writeQueryLog(c, k, "failed", sql, fixes, ErrorText(result.error()), true);
      logEvent(c, k,
               Json{{"query", question}, {"intent", k.intent.Intent}, {"sql", sql.SQL}, {"status", "failed"},
                    {"error", ErrorText(result.error())}, {"fix_attempts", fixes}},
               false);
      logRef(c, k, "execute", Json{{"sql", sql.SQL}, {"error", ErrorText(result.error())}, {"fix_attempts", fixes}},
             false);
      return Fail(result.error());
    }
    const Json& r = *result;
    domain::QueryResult qr;
    Rows rows;
    if (auto it = r.find("columns"); it != r.end() && it->is_array())
      for (const auto& col : *it)
        if (col.is_string()) qr.Columns.push_back(col.get<std::string>());
    if (auto it = r.find("rows"); it != r.end() && it->is_array())
      for (const auto& row : *it)
        if (row.is_array()) rows.emplace_back(row.begin(), row.end());
    // Copied, not moved: the rows are still needed for the DSL and the row count.
    qr.Rows = rows;
    const bool masked = jsonBool(r, "data_masked"), rls = jsonBool(r, "rls_injected"),
               cls = jsonBool(r, "cls_injected"), truncated = jsonBool(r, "truncated");
    const int64_t masked_records = jsonInt(r, "masked_records"), truncated_to = jsonInt(r, "truncated_to"),
                  total_rows = jsonInt(r, "total_rows");
    // Counts the rows actually parsed, which may be fewer than total_rows in the executor's
    // result.
    const int64_t returned = static_cast<int64_t>(rows.size());
    const Json applied = r.contains("policies_applied") ? r["policies_applied"] : Json::array();
    logRef(c, k, "execute",
           Json{{"sql", sql.SQL}, {"rows", returned}, {"fix_attempts", fixes}, {"data_masked", masked},
                {"masked_records", masked_records}, {"rls_applied", rls}, {"cls_applied", cls},
                {"policies_applied", applied}},
           true);

    Json vis;
    if (d_.visualization) {
      auto v = d_.visualization->RecommendChart(c, r);
      if (v) vis = *v;
      else d_.logger.Warn(c, "Visualization recommendation failed");
    }
    // Catches a missing service, a failed recommendation and a recommendation that is no object.
    // The assignments of confidence, alternatives and summary below rely on vis being an object.
    if (!vis.is_object()) vis = Json{{"chart_type", "table"}};
    ChartDSL dsl;
    if (d_.dsl) {
      dsl = d_.dsl->GenerateDSL(c, question, InferColumns(qr.Columns, rows), rows);
    } else {
      d_.logger.Warn(c, "DSL generation failed, fallback to visualization");
      auto ct = vis.find("chart_type");
      // Without a DSL service the chart type comes from the recommendation, or "table" if that has
      // none, with a middling confidence of 0.5.
      dsl.RecommendedChart = ct != vis.end() && ct->is_string() && !ct->get<std::string>().empty()
                                 ? ct->get<std::string>()
                                 : "table";
      dsl.Confidence = 0.5;
    }
    // Replaces a confidence given by the recommendation itself, so vis and Dsl report the same
    // figure.
    vis["confidence"] = dsl.Confidence;
    vis["alternatives"] = dsl.Alternatives;
    vis["summary"] = dsl.Summary;
    auto ct = vis.find("chart_type");
    logRef(c, k, "visualize",
           Json{{"chart_type", ct != vis.end() && ct->is_string() ? ct->get<std::string>() : "table"},
                {"confidence", dsl.Confidence},
                {"summary", dsl.Summary}},
           true);

    // For truncated_to 50 the limit is 50; for a missing or zero value it is 100.
    const int64_t limit = truncated_to >= 1 ? truncated_to : kRowLimit;
    resp.Message = returned > 0 ? "查询成功" : "查询成功，但未返回任何数据行";
    const bool size_cut = jsonBool(r, "size_truncated");
    // The row limit takes precedence in the message when both cuts apply. With a limit of 100 and
    // total_rows 250 the text names 100 rows kept and 250 in all; without a larger total the
    // second part is left out.
    if (truncated) {
      resp.Message += "，结果已截断至 " + std::to_string(limit) + " 行";
      if (jsonHas(r, "total_rows") && total_rows > limit)
        resp.Message += "（本次结果共 " + std::to_string(total_rows) + " 行，可缩小范围或增加筛选以获取完整数据）";
    } else if (size_cut) {
      resp.Message += "，结果超出大小上限，已截断";
      if (jsonHas(r, "total_rows") && total_rows > returned)
        resp.Message += "（本次结果共 " + std::to_string(total_rows) + " 行）";
    }
    writeQueryLog(c, k, "success", sql, fixes, "", true);
    logEvent(c, k,
             Json{{"query", question}, {"intent", k.intent.Intent}, {"data_source", ds}, {"sql", sql.SQL},
                  {"rows", returned}, {"fix_attempts", fixes}, {"rls_applied", rls}, {"cls_applied", cls},
                  {"policies_applied", applied}, {"data_masked", masked}, {"masked_records", masked_records},
                  {"risk_level", masked ? "medium" : "low"}},
             true);
    d_.logger.Info(c, "NLQ query completed",
                   {{"intent", k.intent.Intent}, {"sql", sql.SQL}, {"rows", returned}, {"fix_attempts", fixes},
                    {"latency_ms", latency(k)}});
    // These fields must be set before appendMemory at the end, which builds the memory entry from
    // the SQL, its explanation and the message.
    resp.SQLQuery = sql.SQL;
    resp.SQLExplanation = sql.Explanation;
    resp.QueryResult = std::move(qr);
    resp.Visualization = vis;
    resp.FixAttempts = fixes;
    resp.Dsl = dsl;
    resp.RLSInjected = rls;
    resp.CLSInjected = cls;
    // Either kind of cut sets the flag; only the message says which one it was.
    resp.Truncated = truncated || size_cut;
    // Set even when nothing was cut: it is the limit in force, and Truncated says whether it took
    // effect.
    resp.TruncatedTo = limit;
    resp.ReturnedRows = returned;
    // Never below the returned rows: 5 rows with a missing total, or a total of 3, are reported as
    // 5.
    resp.TotalRows = jsonHas(r, "total_rows") && total_rows >= returned ? total_rows : returned;
    if (oag_hit) resp.OAG = oag->Meta;
    appendMemory(c, user, question, resp);
    return resp;
  }

  // Runs the statement and, on an ordinary failure, has the model rewrite it from the error text
  // until it runs or the repairs are used up. Deadline and security errors end the loop at once,
  // without using up a repair.
  Result<Json> executeWithFix(const ctx::Context& c, const Call& k, const std::string& ds, const std::string& dialect,
                              GeneratedSQL& sql, int64_t& fixes, const schemaSnapshot& snap) {
    if (!d_.executor) return Fail(coded("SQL_EXECUTION_ERROR", 500, "query executor not configured"));
    for (;;) {
      // Repeated on each turn because a repaired statement is new model text that no check has
      // seen. On the first turn it repeats the checks made in answer.
      VT_CHECK(readOnlyCheck(c, sql.SQL, dialect));
      // Reports nothing without a snapshot.
      if (auto [mcols, mtables] = snap.validateSQL(sql.SQL, schemaDialect(dialect)); !mcols.empty() || !mtables.empty()) {
        d_.logger.Warn(c, "SQL 修复后 schema 校验拒绝",
                       {{"sql", sql.SQL}, {"missing_columns", text::Join(mcols, ", ")},
                        {"missing_tables", text::Join(mtables, ", ")}});
        return Fail(coded("NLQ_COLUMN_NOT_EXIST", 422,
                          "SQL 修复后仍引用数据源 Schema 中不存在的对象，已拒绝执行（fail-closed）" +
                              missingSuffix(mcols, mtables)));
      }
      auto res = d_.executor->ExecuteQuery(c, sql.SQL, ds, k.user, 0, kRowLimit, Json::object());
      if (res) return res;
      // A statement that ran out of time, or a question past its deadline,
      // is not sent back to the model.
      if (Is(res.error(), ctx::ErrDeadlineExceeded()) || c.Done()) {
        d_.logger.Warn(c, "SQL execution ran out of time, not sent for repair",
                       {{"error", ErrorText(res.error())}, {"sql", sql.SQL}});
        return Fail(res.error());
      }
      if (securityRefusal(res.error())) {
        d_.logger.Warn(c, "SQL refused by the security checks, not sent for repair",
                       {{"error", ErrorText(res.error())}, {"sql", sql.SQL}});
        return Fail(res.error());
      }
      // fixes is 0 at the first failure and 1 at the second, both repaired; at the third it is 2
      // and the error is returned.
      if (fixes >= kMaxFixAttempts) {
        d_.logger.Error(c, "SQL execution failed after max fix attempts",
                        {{"error", ErrorText(res.error())}, {"sql", sql.SQL}, {"fix_attempts", fixes}});
        return Fail(res.error());
      }
      // Counted before the model is asked, so a repair that yields no SQL still appears in
      // fix_attempts.
      ++fixes;
      d_.logger.Warn(c, "SQL execution failed, attempting to fix",
                     {{"attempt", fixes}, {"error", ErrorText(res.error())}, {"sql", sql.SQL}});
      // The model gets the failed statement with its error and the unchanged question and context.
      // The statement is the latest one, so a second repair builds on the first.
      auto fixed = d_.text2sql->GenerateSQLWithFix(c, k.question, k.context, ds, dialect, ErrorText(res.error()),
                                                   sql.SQL);
      if (!fixed) {
        d_.logger.Error(c, "SQL fix generation failed", {{"error", ErrorText(fixed.error())}});
        return Fail(fixed.error());
      }
      sql = *fixed;
    }
  }

  // The caller does not own the pointer. d_.catalog may be null, which is why resolveDialect tests
  // it before using the result.
  datasource::DataCatalogService* catalogOf(const ctx::Context& c) const {
    return QuestionCatalog::For(c, d_.catalog.get());
  }

  // Gives an empty list both without a service and when the lookup fails. A data question is then
  // rejected as having no active source instead of running against an unchecked one.
  std::vector<std::string> activeDataSources(const ctx::Context& c) {
    std::vector<std::string> active;
    if (!d_.dataSources) return active;
    // Uses a background context, so the question's deadline and cancellation do not reach this
    // lookup.
    auto list = d_.dataSources->GetAllDataSources(ctx::Background(), 0, 100);
    if (!list) {
      d_.logger.Warn(c, "Failed to get data sources for intent recognition", {{"error", ErrorText(list.error())}});
      return active;
    }
    for (const auto& ds : *list) {
      if (ds.ConnectionConfig.Active) active.push_back(ds.Name);
    }
    return active;
  }

  // The read-only check speaks before the schema guard: a DELETE is
  // refused as a write, not as an unknown column "delete".
  Status readOnlyCheck(const ctx::Context& c, const std::string& sql, const std::string& dialect) {
    // Only the verdict is used here; the rebuilt statement is dropped and the caller goes on with
    // its own text.
    auto guarded = auth::validateAndRebuildSQLQuery(sql, schemaDialect(dialect));
    if (guarded) return {};
    d_.logger.Warn(c, "SQL 安全校验未通过，拒绝执行", {{"error", ErrorText(guarded.error())}});
    return Fail(ierr::New(ierr::ErrSecurityService, std::string(kReadOnlyRefusal) + ErrorText(guarded.error()),
                          guarded.error()));
  }

  // The database a dialect name of resolveDialect stands for.
  static db::Dialect schemaDialect(const std::string& dialect) {
    // Names outside these two lines, including unknown database types, are treated as SQLite.
    if (dialect == "mysql" || dialect == "mariadb") return db::Dialect::MySQL;
    if (dialect == "postgresql") return db::Dialect::Postgres;
    return db::Dialect::SQLite;
  }

  // Gives the dialect name for the prompts and, through schemaDialect, for the checks. "Postgres"
  // and "PostgreSQL" both become "postgresql"; another type is passed on in lower case, so "MySQL"
  // gives "mysql".
  std::string resolveDialect(const ctx::Context& c, const std::string& ds) {
    if (ds.empty() || ds == "None") return "sqlite";
    // A missing catalogue is expressed as a failed lookup, so one branch below handles no
    // catalogue, an error and an unknown name alike.
    Result<std::optional<model::DataSource>> rec =
        d_.catalog ? catalogOf(c)->GetDataSourceByName(c, ds)
                   : Result<std::optional<model::DataSource>>(Fail(NewError("catalog not configured")));
    if (!rec || !*rec) {
      d_.logger.Warn(c, "Failed to resolve data source type, default to sqlite",
                     {{"data_source", ds}, {"error", rec ? "not found" : ErrorText(rec.error())}});
      return "sqlite";
    }
    const std::string t = text::ToLower((**rec).Type);
    if (t == "postgres" || t == "postgresql") return "postgresql";
    return t;
  }

  static int64_t latency(const Call& k) {
    // Time from the start of the question to this call, on the steady clock so that changes of the
    // system time do not distort it. Each caller gets its own, slightly later value.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - k.start).count();
  }

  // Writes one row on the outcome of a question. Exits before SQL generation pass an empty
  // GeneratedSQL and no context.
  void writeQueryLog(const ctx::Context& c, const Call& k, const char* status, const GeneratedSQL& sql,
                     int64_t fixes, const std::string& error, bool with_context) {
    if (!d_.queryLog) return;
    model::NLQQueryLog row;
    row.ID = util::NewUUID();
    row.UserID = k.user;
    row.Question = k.question;
    row.Intent = k.intent.Intent;
    row.Confidence = k.intent.Confidence;
    row.DataSource = k.intent.DataSourceName;
    row.SQLQuery = sql.SQL;
    row.SQLExplanation = sql.Explanation;
    if (with_context) json::AppendString(row.RAGContextJSON, k.context);  // the JSON text of the context
    row.FixAttempts = fixes;
    row.ExecutionStatus = status;
    row.Error = error;
    row.LatencyMS = latency(k);
    row.CreatedAt = text::Now();
    // WithoutCancel lets the row be written after the question's deadline, when it is needed to
    // explain the timeout. A failed write is only logged and does not change the answer.
    if (auto st = d_.queryLog->Create(c.WithoutCancel(), row); !st)
      d_.logger.Warn(c, "Failed to write NLQ query log", {{"error", ErrorText(st.error())}});
  }

  // Each event is handed to the audit queue when it happens: its row keeps
  // that time.
  void logEvent(const ctx::Context& c, const Call& k, const Json& details, bool success) {
    if (d_.audit)
      (void)d_.audit->LogEvent(c.WithoutCancel(), k.user, "NLQ_QUERY", details, success ? "SUCCESS" : "FAILURE");
  }
  // Records one step of the decision under the question's trace, so the steps retrieve, text2sql,
  // execute and visualize can be joined again. A failed audit call is ignored.
  void logRef(const ctx::Context& c, const Call& k, const char* step, const Json& details, bool success) {
    if (d_.audit)
      (void)d_.audit->LogEventRef(c.WithoutCancel(), k.user, "AI_DECISION", "ai_decision", k.trace, step, details,
                                  success ? "SUCCESS" : "FAILURE");
  }

  // Stores the round as the question and a short text of the answer, for example "SQL: ...", "解释:
  // ..." and the message on separate lines. Result rows are not stored. An error while writing is
  // ignored, so memory cannot fail a finished answer.
  void appendMemory(const ctx::Context& outer, const std::string& user, const std::string& question,
                    const SystemResponse& resp) {
    if (!memory) return;
    // The round is kept even if the question's deadline passes while the response is being built.
    const ctx::Context c = outer.WithoutCancel();
    const std::string key = memorySessionKey(user);
    // Both entries are cut alike: a question of any length is asked once,
    // and its memory entry is read back with every later question.
    std::vector<std::string> lines;
    // The explanation is added only together with a statement; a refusal has none and leaves just
    // its message.
    if (!resp.SQLQuery.empty()) {
      lines.push_back("SQL: " + resp.SQLQuery);
      if (!resp.SQLExplanation.empty()) lines.push_back("解释: " + resp.SQLExplanation);
    }
    if (!resp.Message.empty()) lines.push_back(resp.Message);
    (void)memory->AppendRound(c, key, user, cutBytes(question, kMemoryTextBytes),
                              cutBytes(text::Join(lines, "\n"), kMemoryTextBytes));
  }

  OrchestratorDeps d_;
};

}  // namespace

std::string memorySessionKey(const std::string& userID) {
  // Blank and "anonymous" users share the session "default", the name the memory also uses for an
  // empty session. Trimming serves the test only: another ID is returned exactly as given.
  const auto t = text::TrimSpace(userID);
  return t.empty() || userID == "anonymous" ? "default" : userID;
}

std::string stripSQLComments(std::string_view sql) {
  std::string_view s = text::TrimSpace(sql);
  for (;;) {
    if (s.starts_with("--")) {
      auto e = s.find('\n');
      s = e == std::string_view::npos ? std::string_view() : s.substr(e + 1);
    } else if (s.starts_with("/*")) {
      auto e = s.find("*/", 2);
      s = e == std::string_view::npos ? std::string_view() : s.substr(e + 2);
    } else {
      break;
    }
    s = text::TrimSpace(s);
  }
  return std::string(s);
}

// Recognizes the constant query by which the model declines. "SELECT NULL AS reason" is a refusal;
// "SELECT NULL FROM t" and "SELECT NULL UNION SELECT 1" are not, because they contain a FROM or a
// second SELECT.
bool isRefusalSQL(std::string_view sql) {
  // The word boundary keeps NULLIF(...) or a column such as nullable_flag from matching.
  static const re2::RE2 pattern(R"((?is)^select\s+null\b)");
  const std::string s = stripSQLComments(sql);
  if (s.empty() || !re2::RE2::PartialMatch(s, pattern)) return false;
  const std::string low = text::ToLower(s);
  // A plain substring test: "from" inside an alias or a literal also makes the statement count as
  // an ordinary query.
  if (low.find("from") != std::string::npos) return false;
  // Offset 7 steps over the leading "select" and the blank after it, so only a further one is
  // found.
  return low.size() <= 7 || low.find("select", 7) == std::string::npos;
}

// Prefers the model's explanation. Without one the first line starting with "--" is used, so "--
// no such table\nSELECT NULL" gives "no such table". The result may be empty, and answer then
// omits the reason.
std::string refusalReason(std::string_view sql, std::string_view explanation) {
  if (auto e = text::TrimSpace(explanation); !e.empty()) return std::string(e);
  for (const auto& line : text::Split(sql, "\n")) {
    auto t = text::TrimSpace(line);
    if (t.starts_with("--")) return std::string(text::TrimSpace(t.substr(2)));
  }
  return "";
}

// Optional fields are left out when empty, false or zero, so a client must read a missing key as
// that value. The row counts are written even when they are 0.
Json ToJson(const SystemResponse& r) {
  Json j{{"message", r.Message},
         {"intent", r.Intent},
         {"confidence", r.Confidence},
         {"data_source_name", r.DataSourceName}};
  if (!r.SQLQuery.empty()) j["sql_query"] = r.SQLQuery;
  if (!r.SQLExplanation.empty()) j["sql_explanation"] = r.SQLExplanation;
  // Tests for presence, not for rows: a query that found nothing still has a query_result.
  if (r.QueryResult) j["query_result"] = domain::ToJson(*r.QueryResult);
  if (r.Visualization.is_object() && !r.Visualization.empty()) j["visualization"] = r.Visualization;
  if (r.Degraded) j["degraded"] = true;
  if (!r.RAGContext.empty()) j["rag_context"] = r.RAGContext;
  if (r.FixAttempts) j["fix_attempts"] = r.FixAttempts;
  if (r.Dsl) j["dsl"] = ToJson(*r.Dsl);
  if (!r.RAGChannelsUsed.empty()) j["rag_channels_used"] = r.RAGChannelsUsed;
  if (r.OntologyHit) j["ontology_hit"] = true;
  if (r.OAG.is_object() && !r.OAG.empty()) j["oag"] = r.OAG;
  if (r.RLSInjected) j["rls_injected"] = true;
  if (r.CLSInjected) j["cls_injected"] = true;
  if (r.Rejected) j["rejected"] = true;
  if (r.Truncated) j["truncated"] = true;
  if (r.TruncatedTo) j["truncated_to"] = r.TruncatedTo;
  j["returned_rows"] = r.ReturnedRows;
  j["total_rows"] = r.TotalRows;
  return j;
}

// The service works without memory until AttachConversationMemory is called on it.
std::shared_ptr<OrchestrationService> NewOrchestratorWithOAG(OrchestratorDeps deps) {
  return std::make_shared<Orchestrator>(std::move(deps));
}

bool AttachConversationMemory(const std::shared_ptr<OrchestrationService>& orch,
                              std::shared_ptr<ConversationMemory> memory) {
  // Another implementation of the service has no place for a memory: the result is then false and
  // nothing is attached.
  auto o = std::dynamic_pointer_cast<Orchestrator>(orch);
  if (!o) return false;
  // A plain assignment without a lock, while answer reads the same pointer, so attach before the
  // first question is handled.
  o->memory = std::move(memory);
  return true;
}

}  // namespace vantri::ostrel::nlq
