// Evidence answers: a business question answered in five steps (decompose,
// retrieve, verify, synthesize, cite) from the knowledge base, the
// extracted entities and a query on a data source, each claim cited as [n]
// with a numbered citation. Every step leaves a step record and one audit
// event; answers and citations are kept in od_answers and od_citations and
// are private to the user who asked.
//
//   auto svc = decision::NewDecisionService(db, retriever, entities, nlq, guarded_llm, logger);
//   svc->SetAudit(audit);
//   svc->SetDefaultDataSource("ostrel_demo_warehouse");
//   decision::RegisterRoutes(authed, svc);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/instance/instance.h"
#include "platform/llm/textgen.h"
#include "platform/log/log.h"
#include "products/ostrel/decision/records.h"
#include "products/ostrel/nlq/rag.h"

namespace vantri::http {
class RouterGroup;
class Context;
using Handler = std::function<void(Context&)>;
}

namespace vantri::ostrel::decision {

// ---- collaborators, each of one operation
class Retriever {
 public:
  virtual ~Retriever() = default;
  virtual Result<nlq::RAGMultiResult> RetrieveMulti(const ctx::Context& c, const std::string& query,
                                                    const std::string& data_source, int top_k) = 0;
};

class EntityLookup {
 public:
  virtual ~EntityLookup() = default;
  virtual Result<std::vector<EntityHit>> LookupEntities(const ctx::Context& c, const std::string& question,
                                                        int limit) = 0;
};

class NLQRunner {
 public:
  virtual ~NLQRunner() = default;
  virtual Result<NLQResult> RunNLQ(const ctx::Context& c, const std::string& question,
                                   const std::string& data_source) = 0;
};

class AuditRecorder {
 public:
  virtual ~AuditRecorder() = default;
  virtual Status LogEventRef(const ctx::Context& c, const std::string& user_id, const std::string& event_type,
                             const std::string& ref_type, const std::string& ref_id, const std::string& step_type,
                             const Json& details, const std::string& result) = 0;
};

// Verdicts of verification by evidence number (from 1).
struct verification {
  std::map<int64_t, std::string> verdicts{};
  bool llm_ok = false;
  int retries = 0;
};

class DecisionService {
 public:
  DecisionService(db::Database db, std::shared_ptr<Retriever> rag, std::shared_ptr<EntityLookup> entities,
                  std::shared_ptr<NLQRunner> nlq, std::shared_ptr<llm::LLMService> llm, log::Logger logger);

  // Called once by the server before requests arrive.
  void SetAudit(std::shared_ptr<AuditRecorder> audit) { audit_ = std::move(audit); }
  void SetDefaultDataSource(const std::string& name);

  // Runs the five steps; fails only on an empty question and on writes of
  // the answer record.
  Result<AnswerDetail> Answer(const ctx::Context& c, const std::string& question, const std::string& user_id,
                              const std::string& data_source);
  // The asker's own answer; another user's answers as a missing one.
  Result<AnswerDetail> GetAnswer(const ctx::Context& c, const std::string& id, const std::string& user_id) const;
  // The asker's newest answers, summary columns only.
  Result<std::vector<AnswerRow>> ListAnswers(const ctx::Context& c, int limit, const std::string& user_id) const;
  // Answers left "queued" or "running" by a stopped process become
  // "failed" with "服务重启中断"; the number of rows closed.
  // With `before`, only answers created before it.
  Result<int64_t> FailInterrupted(const ctx::Context& c, std::optional<Time> before = std::nullopt) const;
  // Only the answers `gone` matches (Registry::GoneOwners on owner and
  // created_at).
  Result<int64_t> FailInterrupted(const ctx::Context& c, const instance::Filter& gone) const;
  // The registry id that the answers of this process record; called once
  // before requests arrive.
  void SetOwner(std::string id) { owner_ = std::move(id); }

  // ---- steps
  // The sub-questions and whether the model's reply was used.
  std::pair<std::vector<std::string>, bool> decompose(const ctx::Context& c, const std::string& question) const;
  // The fused evidence and the step's detail map.
  std::pair<std::vector<Evidence>, Json> retrieveAll(const ctx::Context& c, const std::string& question,
                                                     const std::vector<std::string>& sub_questions,
                                                     const std::string& data_source,
                                                     const std::string& origin) const;
  verification verifyEvidence(const ctx::Context& c, const std::string& question,
                              const std::vector<Evidence>& items) const;
  // The Markdown answer and whether the model wrote it.
  std::pair<std::string, bool> synthesize(const ctx::Context& c, const std::string& question,
                                          const std::vector<Evidence>& supported) const;
  // Citations without answer_id.
  std::vector<CitationRow> buildCitations(const ctx::Context& c, const std::string& answer,
                                          const std::vector<Evidence>& supported,
                                          const std::string& data_source) const;
  // The trimmed name and its origin: "request", "default" or "none".
  std::pair<std::string, std::string> resolveDataSource(const std::string& name) const;

 private:
  // The five steps of an answer already stored as running, and its outcome
  // stored; c is not cancelled by the caller.
  Result<AnswerDetail> answerStored(const ctx::Context& c, AnswerRow row, const std::string& user,
                                    const std::string& ds, const std::string& origin,
                                    std::chrono::system_clock::time_point started);
  StepRecord runStep(const ctx::Context& c, const std::string& user, const std::string& answer_id,
                     const std::string& step, const std::function<void(StepRecord&)>& fn) const;
  void auditStep(const ctx::Context& c, const std::string& user, const std::string& answer_id,
                 const StepRecord& rec) const;
  // The model's reply; the gateway's local stand-in text (no model
  // answered) is a failed call; NUL characters are left out.
  Result<std::string> generate(const ctx::Context& c, const std::string& prompt) const;
  // The reply decoded by `read`; one repeated call when the first reply
  // does not decode. none when the call or both replies failed.
  struct modelReply {
    bool ok = false;
    int retries = 0;
  };
  modelReply askJSON(const ctx::Context& c, const std::string& prompt, const std::function<Status(const std::string&)>& read,
                     const char* call_failed, const char* twice_invalid) const;

  db::Database db_;
  std::shared_ptr<Retriever> rag_;
  std::shared_ptr<EntityLookup> entities_;
  std::shared_ptr<NLQRunner> nlq_;
  std::shared_ptr<llm::LLMService> llm_;
  std::shared_ptr<AuditRecorder> audit_;
  log::Logger logger_;
  std::string defaultDS_;
  std::string owner_;
};

// Makes or completes od_answers and od_citations.
Status AutoMigrate(const ctx::Context& c, const db::Session& s);

// Migrates od_answers and od_citations (a failure is logged) and, with
// `close_interrupted`, closes every answer a stopped process left running.
// A program of several instances passes false and closes them by owner at
// its recovery passes (FailInterrupted with Registry::GoneOwners).
std::shared_ptr<DecisionService> NewDecisionService(db::Database db, std::shared_ptr<Retriever> rag,
                                                    std::shared_ptr<EntityLookup> entities,
                                                    std::shared_ptr<NLQRunner> nlq,
                                                    std::shared_ptr<llm::LLMService> llm, log::Logger logger,
                                                    bool close_interrupted = true);

// POST "/decision/answer", GET "/decision/answers", GET
// "/decision/answers/:id", answering {"code":0,"data"} or {"code","error"}.
// `model_gate`, when set, guards the route that calls the model (the
// program's role rule).
void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<DecisionService> svc, http::Handler model_gate = {});

// The extracted-entity channel over oie_entities (read only).
std::shared_ptr<EntityLookup> NewTableEntityLookup(db::Database db, log::Logger logger);

// ---- shared operations
inline constexpr const char* kTaskType = "decision_answer";

// Code points of s (a byte that is no UTF-8 counts as one).
size_t charCount(std::string_view s);
// The first n code points and "…" when the text is longer.
std::string truncateStr(std::string_view s, size_t n);
std::string md5Hex(std::string_view s);
std::string evidenceKey(const Evidence& e);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string extractJSON(const std::string& reply);
// The extracted object decoded into `target` (an object or null; member
// names matched in any letter case); "empty LLM output" when nothing is left.
Result<Json> parseLLMJSON(const std::string& reply);
// The last member of obj whose key equals key in any letter case, as a
// decoder of the model's replies matches names; null when none.
const Json* memberFold(const Json& obj, std::string_view key);
std::string decomposePrompt(const std::string& question);
std::string verifyPrompt(const std::string& question, const std::string& payload);
std::string synthesizePrompt(const std::string& question, const std::string& evidence);

// ---- verification, synthesis, citations
Json evidencePayload(const std::vector<Evidence>& items);
// Compact JSON, keys in ascending order; beyond limit bytes cut at the last
// whole UTF-8 character and " ...（已截断）" appended.
std::string marshalTruncated(const Json& value, size_t limit = 20480);
std::string evidencePromptText(const std::vector<Evidence>& items);
std::string fallbackEvidenceMarkdown(const std::vector<Evidence>& items);
extern const char* const kNoEvidenceAnswer;
std::vector<int> extractRefs(const std::string& answer);
std::string citationTitle(const Evidence& e);
Result<std::string> citationURI(const std::string& data_source, const Evidence& e);

// ---- retrieval and fusion
std::string buildSearchQuery(const std::string& question, const std::vector<std::string>& sub_questions);
std::string ragDocTitle(const nlq::RAGDocument& d);
std::string formatNLQResult(const NLQResult& r);
Result<std::string> nlqURI(const std::string& question, const std::string& sql, const std::string& data_source);
int sourcePriority(std::string_view source);
bool betterEvidence(const Evidence& a, const Evidence& b);
std::vector<Evidence> fuseEvidence(const std::vector<Evidence>& items, size_t top_k);

// ---- entity lookup
std::vector<std::string> entityTokens(const std::string& question);
bool isMissingTableErr(const Error& err);
std::vector<std::string> parseStringArray(const std::string& text);

}  // namespace vantri::ostrel::decision
