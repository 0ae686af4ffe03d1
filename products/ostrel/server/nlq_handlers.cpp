// The question route, the audit listings and the scheduler listings, and
// the construction of the question-answering services.
#include "platform/audit/audit_service.h"
#include "platform/auth/security_service.h"
#include "platform/auth/user_state.h"
#include "platform/datasource/catalog_service.h"
#include "platform/datasource/connector_cache.h"
#include "platform/datasource/datasource_service.h"
#include "platform/domain/audit.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/llm/embedding.h"
#include "platform/repository/nlq_query_log_repository.h"
#include "platform/scheduler/records.h"
#include "platform/scheduler/scheduler.h"
#include "platform/config/config.h"
#include "platform/text/text.h"
#include "products/ostrel/knowledge/service.h"
#include "products/ostrel/nlq/chart.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/nlq/inflight.h"
#include "products/ostrel/nlq/intent.h"
#include "products/ostrel/nlq/memory.h"
#include "products/ostrel/nlq/orchestrator.h"
#include "products/ostrel/nlq/rag.h"
#include "products/ostrel/nlq/text2sql.h"
#include "products/ostrel/server/prompt_provider.h"
#include "products/ostrel/oag/client.h"
#include "products/ostrel/security/pii_guard.h"
#include "products/ostrel/security/question_guardrail.h"
#include "products/ostrel/security/service.h"
#include "products/ostrel/server/adapters.h"
#include "products/ostrel/server/respond.h"
#include "products/ostrel/server/server.h"

namespace vantri::ostrel::server {

namespace {

// A decimal integer query value; not an integer counts as 0.
int queryInt(const http::Context& c, const char* key, const char* fallback) {
  // The fallback serves an absent key only. A key that is present but empty sends its empty text
  // to the parser.
  const std::string v = c.HasQuery(key) ? c.Query(key) : fallback;
  auto n = text::ParseInt(v);
  // The range is checked before the narrowing cast: 3000000000 gives 0 rather than a wrapped
  // negative number.
  if (!n || *n > INT32_MAX || *n < INT32_MIN) return 0;
  return static_cast<int>(*n);
}

// The knowledge base as the knowledge channel of retrieval.
class knowledgeSearcher final : public nlq::KnowledgeSearcher {
 public:
  explicit knowledgeSearcher(std::shared_ptr<knowledge::KnowledgeService> svc) : svc_(std::move(svc)) {}
  // A failed search is returned as the error it is, not as an empty list, and the order of the
  // hits is kept.
  Result<std::vector<nlq::KnowledgeHit>> Search(const ctx::Context& c, const std::string& query, int limit) override {
    VT_TRY(auto hits, svc_->Search(c, query, limit));
    std::vector<nlq::KnowledgeHit> out;
    for (const auto& h : hits) out.push_back({h.Title, h.Content, h.Score});
    return out;
  }

 private:
  std::shared_ptr<knowledge::KnowledgeService> svc_;
};

Json logsJson(const std::vector<domain::AuditLogResponse>& logs) {
  Json out = Json::array();
  for (const auto& l : logs) out.push_back(domain::ToJson(l));
  return Json{{"logs", out}};
}

}  // namespace

// The word is matched without regard to case and must be followed by a space or the end. "bearer
// abc " is trimmed to "bearer  abc", has a space at index 6 and gives "abc". "Bearer " is trimmed
// to the bare word and gives an empty string. "Bearerabc" has no space there and comes back whole,
// as does a plain token.
std::string extractBearerToken(std::string_view header) {
  auto t = text::TrimSpace(header);
  // The length tests come first: they keep both the six-character prefix and index 6 inside the
  // text.
  if (t.size() >= 6 && text::EqualFold(t.substr(0, 6), "Bearer") && (t.size() == 6 || t[6] == ' '))
    return std::string(text::TrimSpace(t.substr(6)));
  return std::string(t);
}

// base with the caller's bearer token for the ontology calls, when sent.
static ctx::Context withCallerToken(const http::Context& c, const ctx::Context& base) {
  const std::string token = extractBearerToken(c.Header("Authorization"));
  // No token leaves the context without the key, rather than with an empty value under it.
  if (token.empty()) return base;
  return base.WithValue(std::string(oag::TokenCtxKey), token);
}

ctx::Context callerTokenContext(const http::Context& c) { return withCallerToken(c, c.Ctx()); }

// Limits for running a question's SQL, taken from the app settings. A null cfg counts as default
// settings, so the result is always filled in.
nlq::ExecutorOptions questionExecutorOptions(const config::Config* cfg) {
  const auto& app = cfg ? cfg->App : config::AppConfig{};
  // Zero and negative settings take the fallback, so 0 cannot be used to mean "no limit".
  const auto positive = [](int64_t v, int64_t fallback) { return v > 0 ? v : fallback; };
  nlq::ExecutorOptions options;
  // The setting is in seconds: 45 becomes 45000 ms, and an unset or zero value becomes 30000 ms.
  options.statement_timeout = std::chrono::milliseconds(positive(app.QueryTimeoutSeconds, 30) * 1000);
  // The fallbacks are 16 << 20 = 16777216 bytes (16 MiB) for a whole result and 1 << 20 = 1048576
  // bytes (1 MiB) for one cell.
  options.max_result_bytes = static_cast<size_t>(positive(app.QueryMaxResultBytes, 16 << 20));
  options.max_cell_bytes = static_cast<size_t>(positive(app.QueryMaxCellBytes, 1 << 20));
  return options;
}

// The order matters: the orchestrator receives its parts as they are at its construction, so the
// executor, charts, retrieval, SQL generation and intent service are built before it. The
// conversation memory comes last because it is attached to the finished orchestrator.
void Server::buildQuestionAnswering() {
  // Every model call of question answering passes the personal-data guard.
  const std::shared_ptr<llm::LLMService> llm = guardedLLM;
  // The collaborators other packages of the product provide.
  if (!resultMasker) resultMasker = newSensitiveColumnMasker(securitySvc, llmMasterKey);
  // Like its neighbours, filled in only when still empty, so a collaborator set on the server
  // beforehand is kept.
  if (!ontologyContext) ontologyContext = newOntologyContext(ontologyService);
  if (!oagContext) oagContext = newOAGContext(oagService);
  if (!chatGuard) chatGuard = newChatGuard(securitySvc);
  // Query execution and charts.
  // A question's deadline is also the longest a statement runs.
  const auto& app = config ? config->App : config::AppConfig{};
  const auto positive = [](int64_t v, int64_t fallback) { return v > 0 ? v : fallback; };
  // The same setting and the same fallback of 30 seconds as statement_timeout in
  // questionExecutorOptions. Change the two together, or a statement could be allowed to run
  // longer than its question.
  const std::chrono::milliseconds question_timeout(positive(app.QueryTimeoutSeconds, 30) * 1000);
  nlq::ExecutorOptions exec_options = questionExecutorOptions(config.get());
  queryExecutor = nlq::NewQueryExecutor(connectorCache, nlq::NewPlatformSecurityEnforcer(securityService, userStates, logger),
                                        resultMasker, logger, exec_options);
  questionSlots = std::make_shared<nlq::UserInFlightLimiter>(
      static_cast<size_t>(positive(app.MaxQuestionsInFlightPerUser, 3)));
  visualizationSvc = nlq::NewVisualizationService(logger);
  dslEngine = nlq::NewDSLEngine(llm, logger);
  queryLogRepo = repository::NewNLQQueryLogRepository(db);
  // Retrieval and SQL generation.
  ragService = nlq::NewMultiRAGService(logger, db, vectorStore, embedding,
                                       knowledgeService ? std::make_shared<knowledgeSearcher>(knowledgeService)
                                                        : nullptr,
                                       catalog, dataSourceSvc);
  // The guardrail's keywords also over what retrieval puts into prompts.
  if (securitySvc) {
    // The lambda holds its own copy of the service pointer instead of capturing this, so it does
    // not reach back into the Server.
    nlq::AttachRetrievedTextCheck(ragService, [sec = securitySvc](const ctx::Context& c, const std::string& text) {
      return sec->CheckRetrievedText(c, text);
    });
  }
  text2sqlService = nlq::NewText2SQLService(llm, logger);
  // Built before the template provider below, which is given this service to read the SQL
  // generation templates from.
  promptService = prompt::NewService(db, logger);
  nlq::AttachText2SQLTemplateProvider(text2sqlService,
                                      std::make_shared<text2sqlTemplateProvider>(promptService, logger));
  // Question-to-SQL.
  intentService = nlq::NewIntentRecognitionService(logger, nlq::NewDBDataSourceVoter(db, logger));
  orchestrator = nlq::NewOrchestratorWithOAG({.logger = logger,
                                              .intent = intentService,
                                              .rag = ragService,
                                              .text2sql = text2sqlService,
                                              .executor = queryExecutor,
                                              .visualization = visualizationSvc,
                                              .catalog = catalog,
                                              .dataSources = dataSourceSvc,
                                              .audit = auditService,
                                              .dsl = dslEngine,
                                              .queryLog = queryLogRepo,
                                              .ontology = ontologyContext,
                                              .oag = oagContext,
                                              .oagEnabled = config && config->Caldrin.OAG.Enabled,
                                              .questionTimeout = question_timeout});
  conversationMemory = nlq::NewConversationMemory(db, llm, logger);
  // Attaching fails when the orchestrator cannot take a memory. Questions are still answered then,
  // only without one, and the reset keeps the server from holding a memory that nothing feeds.
  if (!nlq::AttachConversationMemory(orchestrator, conversationMemory)) {
    logger.Warn("会话记忆注入编排器失败（orchestrator 非可注入实现，记忆功能停用）");
    conversationMemory.reset();
  }
}

// Answers one question in a chain of gates: body, role, named data source, guardrail,
// orchestrator, free slot. Each gate sends its own answer and returns. The slot comes last, so a
// question refused earlier never takes one from the user's share.
void Server::handleChat(http::Context& c) {
  auto body = c.BodyJson();
  if (!body || !body->is_object()) return invalidRequest(c, "invalid request body");
  std::string query, data_source;
  // Both fields are read alike: absent or null leaves the string empty, and any other type than a
  // string refuses the whole body. {"query":"x","data_source":null} is therefore an ordinary
  // question without a named source, while {"query":5} is refused.
  for (auto [key, out] : {std::pair{"query", &query}, std::pair{"data_source", &data_source}}) {
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) return invalidRequest(c, "invalid request body");
    *out = it->get<std::string>();
  }
  if (query.empty()) return invalidRequest(c, "query cannot be empty");
  // Without a role the caller reads no data source: nothing is retrieved,
  // generated or run for it (the executor refuses such a caller too).
  if (refusedWithoutRole(c)) return;
  // A name of blanks only counts as not given, and the question is routed as usual.
  const std::string forced(text::TrimSpace(data_source));
  if (!forced.empty()) {
    // Without a catalog the lookup stands in as a success with no value, so the caller gets the
    // same "does not exist" answer as for an unknown name. A lookup that fails ends in that answer
    // too.
    auto found = catalog ? catalog->GetDataSourceByName(c, forced)
                         : Result<std::optional<model::DataSource>>(std::optional<model::DataSource>());
    if (!found || !*found) return invalidRequest(c, "数据源不存在: " + forced);
  }
  // The guardrail settings are read once for the input check and the
  // question.
  const ctx::Context guarded = ostrel::security::WithQuestionGuardrail(c);
  // The raw question is checked before any retrieval or model call is made for it.
  if (chatGuard) {
    if (auto st = chatGuard->CheckChatInput(guarded, query); !st) return errorResponse(c, st.error());
  }
  if (!orchestrator) return errorResponse(c, NewError("question answering is not available"));
  // Built on the guarded context. callerTokenContext would start again from the request's own
  // context and lose the guardrail settings read above.
  const ctx::Context call = withCallerToken(c, guarded);
  const std::string user = currentUserID(c);
  // One user's questions cannot hold every worker: the next waits for one
  // of them to end.
  auto slot = questionSlots ? questionSlots->TryAcquire(user) : std::nullopt;
  // An empty slot means "limit reached" only if there is a limiter; without one the question runs
  // unlimited, hence both tests. The slot is a local of the handler and so is held until the
  // answer has been written.
  if (questionSlots && !slot)
    return errorResponse(c, ierr::New(ierr::ErrRateLimitExceeded,
                                      "您已有 " + std::to_string(questionSlots->Limit()) +
                                          " 个问题正在处理，请等待其完成后再提问"));
  // A placeholder, since the two branches below assign the real answer. Neither leaves it in
  // place.
  Result<nlq::SystemResponse> answer = Fail(NewError("unreachable"));
  if (!forced.empty()) {
    // Running on a named source is a separate interface that an orchestrator may not implement. If
    // it does not, the request ends in a 500: falling back to HandleQuery could answer from
    // another source than the one the caller named.
    auto runner = std::dynamic_pointer_cast<nlq::nlqForcedDataSourceRunner>(orchestrator);
    if (!runner) {
      logger.Error(c, "handleChat 无法按 data_source 强制路由：orchestrator 未提供 HandleQueryOnDataSource",
                   {{"data_source", forced}});
      return c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", "服务端不支持指定数据源查询"}});
    }
    answer = runner->HandleQueryOnDataSource(call, query, user, forced);
  } else {
    answer = orchestrator->HandleQuery(call, query, user);
  }
  if (!answer) return errorResponse(c, answer.error());
  c.JSON(200, nlq::ToJson(*answer));
}

// Lists audit records with optional filters by user, event types and time span. A filter that is
// not sent stays empty or unset and is passed on as such.
void Server::handleAuditLogs(http::Context& c) {
  int limit = queryInt(c, "limit", "50");
  // Covers zero, negative and unreadable values alike: "abc" is read as 0 and becomes 50.
  if (limit <= 0) limit = 50;
  const int offset = queryInt(c, "offset", "0");
  std::vector<std::string> users, types;
  if (auto u = c.Query("user_id"); !u.empty()) users.push_back(u);
  if (auto t = c.Query("event_type"); !t.empty()) {
    // Several types may be sent with commas between them. "a, ,b" gives "a" and "b": pieces are
    // trimmed and blank ones dropped, so a stray comma adds no empty type.
    for (const auto& piece : text::Split(t, ",")) {
      auto p = text::TrimSpace(piece);
      if (!p.empty()) types.emplace_back(p);
    }
  }
  // A bound stays unset when its parameter is absent and also when it is not an RFC 3339 time;
  // neither case refuses the request.
  std::optional<Time> start, end;
  if (auto s = c.Query("start_time"); !s.empty())
    if (auto t = text::ParseRFC3339(s)) start = *t;
  if (auto s = c.Query("end_time"); !s.empty())
    if (auto t = text::ParseRFC3339(s)) end = *t;
  if (!auditService) return errorResponse(c, NewError("audit service not available"));
  auto logs = auditService->GetAuditLogs(c, users, types, start, end, limit, offset);
  if (!logs) return errorResponse(c, logs.error());
  c.JSON(200, logsJson(*logs));
}

void Server::handleAIDecisionAudit(http::Context& c) {
  int limit = queryInt(c, "limit", "50");
  if (limit <= 0) limit = 50;
  int offset = queryInt(c, "offset", "0");
  // A negative offset starts the listing at the first record.
  if (offset < 0) offset = 0;
  if (!auditService) return errorResponse(c, NewError("audit service not available"));
  // An absent trace_id is passed on as the empty string.
  auto logs = auditService->GetAIDecisions(c, c.Query("trace_id"), limit, offset);
  if (!logs) return errorResponse(c, logs.error());
  c.JSON(200, logsJson(*logs));
}

void Server::handleListSchedulerJobs(http::Context& c) {
  if (!scheduler) return errorResponse(c, NewError("scheduler not available"));
  auto jobs = scheduler->ListJobs(c);
  if (!jobs) return errorResponse(c, jobs.error());
  // Starts as an array so that an empty list is sent as [] and not as null.
  Json data = Json::array();
  for (const auto& j : *jobs) data.push_back(scheduler::ToJson(j));
  c.JSON(200, Json{{"code", 0}, {"data", data}});
}

void Server::handleListSchedulerRuns(http::Context& c) {
  if (!scheduler) return errorResponse(c, NewError("scheduler not available"));
  // The defaults of 50 and 0 apply only to absent parameters. Values that are sent reach the
  // scheduler as parsed, so "abc" arrives as 0.
  auto runs = scheduler->ListRuns(c, c.Param("name"), queryInt(c, "limit", "50"), queryInt(c, "offset", "0"));
  if (!runs) return errorResponse(c, runs.error());
  Json data = Json::array();
  for (const auto& r : *runs) data.push_back(scheduler::ToJson(r));
  c.JSON(200, Json{{"code", 0}, {"data", data}});
}

}  // namespace vantri::ostrel::server
