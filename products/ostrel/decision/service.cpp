// The service, the five-step run of Answer, decomposition, the answer store
// and the small operations the steps share.
#include "products/ostrel/decision/service.h"

#include <chrono>

#include "platform/crypto/digest.h"
#include "platform/db/crud.h"
#include "platform/db/migrate.h"
#include "platform/ierr/ierr.h"
#include "platform/instance/instance.h"
#include "platform/llm/provider.h"
#include "platform/llm/reply.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"

namespace vantri::ostrel::decision {

namespace {

using Clock = std::chrono::system_clock;

// PostgreSQL keeps timestamps to the microsecond. Flooring first makes the time handed back equal
// to the stored one.
Time now() { return std::chrono::floor<std::chrono::microseconds>(Clock::now()); }

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string join(const std::vector<std::string>& lines) { return text::Join(lines, "\n"); }

// The summary columns of a listed answer.
const db::Table<AnswerRow>& answerSummaryTable() {
  using R = AnswerRow;
  // Answer, steps, citations and owner are not among the columns, so a list does not load the long
  // texts. The table is built once, on the first call.
  static const auto t = db::Table<R>("od_answers")
                            .Column("id", &R::ID)
                            .Column("question", &R::Question)
                            .Column("status", &R::Status)
                            .Column("created_by", &R::CreatedBy)
                            .Column("created_at", &R::CreatedAt)
                            .Column("finished_at", &R::FinishedAt)
                            .Column("error", &R::Error);
  return t;
}

Json stepsJson(const std::vector<StepRecord>& steps) {
  // Starting from an array makes an empty run write "[]" and not "null"; GetAnswer accepts only a
  // list when it reads the steps back.
  Json a = Json::array();
  for (const auto& s : steps) a.push_back(ToJson(s));
  return a;
}

Json citationsJson(const std::vector<CitationRow>& rows) {
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(ToJson(r));
  return a;
}

}  // namespace

// ---- shared operations

const Json* memberFold(const Json& obj, std::string_view key) {
  // The loop runs on after a match, so a later key replaces an earlier one. The pointer leads into
  // obj and is good only while obj lives unchanged.
  const Json* found = nullptr;
  for (const auto& [k, v] : obj.items())
    if (text::EqualFold(k, key)) found = &v;
  return found;
}

size_t charCount(std::string_view s) { return text::CodePointCount(s); }

// The mark comes on top of n: "abcde" cut at 3 gives "abc…", four code points, while "abc" comes
// back unchanged.
std::string truncateStr(std::string_view s, size_t n) {
  const std::string_view head = text::FirstCodePoints(s, n);
  // The head is a prefix of s, so equal byte sizes mean that nothing was cut.
  if (head.size() == s.size()) return std::string(s);
  return std::string(head) + "…";
}

std::string md5Hex(std::string_view s) { return crypto::Md5Hex(s); }

// The prefixes keep a URI and a digest from ever being equal. Without a URI only the content
// counts, so the same text under two titles is one piece of evidence.
std::string evidenceKey(const Evidence& e) { return e.URI.empty() ? "md5:" + md5Hex(e.Content) : "uri:" + e.URI; }

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!t.empty()) return std::string(t);
  return "";
}

std::string extractJSON(const std::string& reply) { return llm::ExtractJSON(reply); }

// A reply of null passes as well as an object, so a caller has to test for an object before it
// looks up members. A bare list is an error, which makes askJSON ask again.
Result<Json> parseLLMJSON(const std::string& reply) {
  const std::string body = extractJSON(reply);
  if (body.empty()) return Fail(NewError("empty LLM output"));
  VT_TRY(Json j, json::Parse(body));
  if (!j.is_object() && !j.is_null()) return Fail(NewError("LLM output is not a JSON object"));
  return j;
}

// The key "sub_questions" in the sample is the one decompose reads, and decompose also enforces
// the limit of four. Change them together.
std::string decomposePrompt(const std::string& question) {
  return join({"你是资深数据分析专家。请将用户的决策问题拆解为 1~4 个可独立求证的子问题",
               "（覆盖问题涉及的事实、口径、对比维度），按重要程度排序。子问题必须是完整的中文疑问句。",
               "只输出一个 JSON 对象，不要输出任何解释文字或代码块标记，格式：",
               R"({"sub_questions":["子问题1","子问题2"]})", "", "【用户问题】", "<question>", question,
               "</question>"});
}

// The numbering from 1 and the word "support" are what answerStored relies on when it picks the
// evidence to keep, so a change here has to be made there too.
std::string verifyPrompt(const std::string& question, const std::string& payload) {
  return join({"你是严谨的事实核查员。下面给出用户问题与若干条候选证据（编号从 1 开始）。",
               "请逐条判定该证据对回答用户问题的作用：", "- support：内容支持问题的事实/口径/结论；",
               "- refute：内容与问题的假设或已知事实矛盾；", "- irrelevant：内容与问题无关。",
               "必须覆盖给出的每一条证据（逐条输出，不要遗漏），reason 用一句中文说明判定依据。",
               "只输出一个 JSON 对象，不要输出任何解释文字或代码块标记，格式：",
               R"({"verdicts":[{"index":1,"verdict":"support","reason":"直接给出口径定义"}]})", "", "【用户问题】",
               "<question>", question, "</question>", "", "【候选证据】", "<candidate_evidence>", payload,
               "</candidate_evidence>"});
}

// The evidence text must carry the numbers that the answer is told to cite as [1], since the
// prompt itself adds none.
std::string synthesizePrompt(const std::string& question, const std::string& evidence) {
  return join({"你是资深决策分析师。请仅基于下面给出的证据，撰写一份 markdown 格式的决策分析答案。", "", "硬性要求：",
               "- 答案只能基于给出的证据，严禁编造证据之外的数据、数字或事实；",
               "- 引用证据时在对应结论句末标注 [证据编号]，编号即证据前的序号（如 [1]）；",
               "- 结构固定为三节：## 结论（一句话回答）→ ## 分析（基于证据展开）→ ## 建议（可执行动作）；",
               "- 证据不足以支撑结论时，明确写\"证据不足\"并说明缺什么，不得臆测。", "", "【用户问题】", "<question>",
               question, "</question>", "", "【证据】", "<evidence>", evidence, "</evidence>"});
}

// ---- the service

DecisionService::DecisionService(db::Database db, std::shared_ptr<Retriever> rag,
                                 std::shared_ptr<EntityLookup> entities, std::shared_ptr<NLQRunner> nlq,
                                 std::shared_ptr<llm::LLMService> llm, log::Logger logger)
    : db_(std::move(db)),
      rag_(std::move(rag)),
      entities_(std::move(entities)),
      nlq_(std::move(nlq)),
      llm_(std::move(llm)),
      logger_(std::move(logger)) {}

// The citations table is attempted only after the answers table has succeeded.
Status AutoMigrate(const ctx::Context& c, const db::Session& s) {
  VT_CHECK(db::Migrate<AnswerRow>(c, s));
  return db::Migrate<CitationRow>(c, s);
}

std::shared_ptr<DecisionService> NewDecisionService(db::Database db, std::shared_ptr<Retriever> rag,
                                                    std::shared_ptr<EntityLookup> entities,
                                                    std::shared_ptr<NLQRunner> nlq,
                                                    std::shared_ptr<llm::LLMService> llm, log::Logger logger,
                                                    bool close_interrupted) {
  // db and logger are copied, not moved, because both are used again below.
  auto svc = std::make_shared<DecisionService>(db, std::move(rag), std::move(entities), std::move(nlq),
                                               std::move(llm), logger);
  const auto c = ctx::Background();
  // A failed migration still gives the caller a service, but the closing pass is left out because
  // it would write to od_answers.
  if (Status st = AutoMigrate(c, db); !st) {
    logger.Error("decision AutoMigrate 失败", {{"error", ErrorText(st.error())}});
    return svc;
  }
  if (!close_interrupted) return svc;
  // This has to run before the service takes requests: the update goes by status and would also
  // fail an answer that is being worked out.
  if (auto n = svc->FailInterrupted(c); !n) {
    logger.Warn("决策答案中断记录收尾失败", {{"error", ErrorText(n.error())}});
  } else if (*n > 0) {
    logger.Info("上次进程中断的决策答案已标记失败", {{"answers", *n}});
  }
  return svc;
}

void DecisionService::SetDefaultDataSource(const std::string& name) {
  defaultDS_ = std::string(text::TrimUnicodeSpace(name));
}

// A name of blanks counts as not given. With the default "dw", "  " gives "dw" and "default", and
// " x " gives "x" and "request". An empty result makes retrieveAll skip the query channel.
std::pair<std::string, std::string> DecisionService::resolveDataSource(const std::string& name) const {
  std::string trimmed(text::TrimUnicodeSpace(name));
  if (!trimmed.empty()) return {trimmed, "request"};
  if (!defaultDS_.empty()) return {defaultDS_, "default"};
  return {"", "none"};
}

// Turns the time limit into a filter on created_at and leaves the update to the other overload.
Result<int64_t> DecisionService::FailInterrupted(const ctx::Context& c, std::optional<Time> before) const {
  return FailInterrupted(c, instance::BegunBefore(before, "created_at"));
}

Result<int64_t> DecisionService::FailInterrupted(const ctx::Context& c, const instance::Filter& gone) const {
  // Placeholders are matched by position. The two SET values have to be in args before the filter
  // is joined on, because its condition stands last in the statement.
  db::Args args{std::string("服务重启中断"), now()};
  const std::string older = instance::And(gone, args);
  // Answers that are done or failed do not match the status test, so repeating the call leaves
  // their error and finish time alone.
  VT_TRY(auto res, db_.Exec(c,
                            std::string("UPDATE od_answers SET status = 'failed', error = ?, finished_at = ? "
                                        "WHERE status IN ('queued', 'running')") +
                                older,
                            args));
  return res.rows_affected;
}

// Without a recorder nothing is logged. A status other than "skipped" and "degraded" is reported
// as "success", so a step's "ok" becomes "success" here.
void DecisionService::auditStep(const ctx::Context& c, const std::string& user, const std::string& answer_id,
                                const StepRecord& rec) const {
  if (!audit_) return;
  const std::string result = rec.Status == "skipped" ? "skipped" : rec.Status == "degraded" ? "degraded" : "success";
  Json details{{"step_status", rec.Status}};
  // The step's detail is laid flat beside step_status, so a detail key of that name would replace
  // it.
  for (const auto& [k, v] : rec.Detail.items()) details[k] = v;
  // A failed audit write is only logged and does not stop the answer.
  auto st = audit_->LogEventRef(c, user, "DECISION_ANSWER", "ai_decision", answer_id, rec.Step, details, result);
  if (!st)
    logger_.Warn(c, "decision 审计打点失败",
                 {{"trace_id", answer_id}, {"step", rec.Step}, {"error", ErrorText(st.error())}});
}

// The step body reports through the record it is given and has no error to return: trouble is
// shown by setting Status and Detail. A body that sets nothing counts as "ok".
StepRecord DecisionService::runStep(const ctx::Context& c, const std::string& user, const std::string& answer_id,
                                    const std::string& step, const std::function<void(StepRecord&)>& fn) const {
  StepRecord rec;
  rec.Step = step;
  const auto start = Clock::now();
  fn(rec);
  // auditStep copies the detail by key, so anything but an object is replaced by an empty one
  // first.
  if (!rec.Detail.is_object()) rec.Detail = Json::object();
  // Taken before the audit call, so the latency covers the step's own work only.
  rec.LatencyMS = millisSince(start);
  auditStep(c, user, answer_id, rec);
  return rec;
}

// Needs a model service: llm_ is used without a test, so callers check it first, as decompose
// does.
Result<std::string> DecisionService::generate(const ctx::Context& c, const std::string& prompt) const {
  VT_TRY(auto reply, llm_->GenerateText(c, prompt, kTaskType));
  if (llm::IsRuleReply(reply)) return Fail(NewError("no language model answered"));
  // PostgreSQL stores no NUL character in a text.
  std::erase(reply, '\0');
  return reply;
}

// Makes two calls at most. A first call that fails is not repeated; only a reply that `read`
// refuses is. Retries is 0 when the first call settles it and 1 once a second was made, whether or
// not that one was usable. Since `read` can run twice, it should change its output only on
// success.
DecisionService::modelReply DecisionService::askJSON(const ctx::Context& c, const std::string& prompt,
                                                     const std::function<Status(const std::string&)>& read,
                                                     const char* call_failed, const char* twice_invalid) const {
  modelReply out;
  auto first = generate(c, prompt);
  if (!first) {
    logger_.Warn(c, call_failed, {{"error", ErrorText(first.error())}});
    return out;
  }
  if (read(*first)) {
    out.ok = true;
    return out;
  }
  out.retries = 1;
  // The second prompt is the first one with a reminder added; the refused reply is not sent along.
  auto second = generate(c, prompt + "\n\n" + llm::kJSONRetrySentence);
  if (second && read(*second)) {
    out.ok = true;
    return out;
  }
  // When the second call itself worked there is no error to read from it, only a refused reply,
  // hence the fixed text.
  logger_.Warn(c, twice_invalid, {{"error", second ? std::string("invalid JSON") : ErrorText(second.error())}});
  return out;
}

// The list is never empty: the question itself stands in when there is no model, no usable reply
// or no text left in it.
std::pair<std::vector<std::string>, bool> DecisionService::decompose(const ctx::Context& c,
                                                                     const std::string& question) const {
  if (!llm_) return {{question}, false};
  std::vector<std::string> subs;
  // The texts gather in a local list that reaches subs only at the end, so a reply refused halfway
  // leaves nothing behind for the retry.
  auto read = [&](const std::string& reply) -> Status {
    VT_TRY(Json j, parseLLMJSON(reply));
    std::vector<std::string> got;
    // A missing or null list is a valid reply without sub-questions and causes no retry; a list of
    // the wrong type does.
    const Json* list = j.is_object() ? memberFold(j, "sub_questions") : nullptr;
    if (list && !list->is_null()) {
      if (!list->is_array()) return Fail(NewError("sub_questions is not a list"));
      for (const auto& item : *list) {
        // A null entry becomes an empty text, which the loop below drops. ["A", null] gives one
        // sub-question, while ["A", 3] is refused as a whole.
        if (item.is_null()) {
          got.emplace_back();
        } else if (!item.is_string()) {
          return Fail(NewError("sub_questions holds a value that is not a text"));
        } else {
          got.push_back(item.get<std::string>());
        }
      }
    }
    subs = std::move(got);
    return {};
  };
  auto reply = askJSON(c, decomposePrompt(question), read, "decision decompose LLM 失败，降级为原始问题",
                       "decision decompose 输出两次非法 JSON，降级为原始问题");
  if (!reply.ok) return {{question}, false};
  std::vector<std::string> out;
  for (const auto& s : subs) {
    std::string t(text::TrimUnicodeSpace(s));
    // Blanks are dropped before the count, so they take none of the four places: "", a, b, c, d, e
    // gives a, b, c, d.
    if (t.empty()) continue;
    if (out.size() < 4) out.push_back(std::move(t));
  }
  // The model did reply in the right form, so the flag stays true and the step is not marked
  // degraded.
  if (out.empty()) return {{question}, true};
  return {out, true};
}

Result<AnswerDetail> DecisionService::Answer(const ctx::Context& c, const std::string& question_in,
                                             const std::string& user_in, const std::string& data_source) {
  std::string question(text::TrimUnicodeSpace(question_in));
  // PostgreSQL stores no NUL character in a text.
  std::erase(question, '\0');
  // Tested after both the trim and the NUL removal, so a question made of either alone is refused
  // before a row is written.
  if (question.empty()) return Fail(ierr::NewInvalidRequestError("问题不能为空"));
  std::string user(text::TrimUnicodeSpace(user_in));
  if (user.empty()) user = "anonymous";
  const auto [ds, origin] = resolveDataSource(data_source);

  AnswerRow row;
  row.ID = util::NewUUID();
  row.Question = question;
  row.Status = "running";
  row.CreatedBy = user;
  row.CreatedAt = now();
  row.Owner = owner_;
  const auto started = Clock::now();
  // The row is stored before the first step runs. If the process stops midway, its "running"
  // status and owner let FailInterrupted find and close it.
  if (auto st = db::Insert(c, db_, row); !st)
    return Fail(ierr::NewInternalServerError("写入决策答案记录失败", {st.error()}));
  // Once the answer is recorded as running it is worked out and stored to
  // the end (steps, citations, final status, audit), also when the caller
  // gives up: a later read finds it done, never running for ever.
  return answerStored(c.WithoutCancel(), std::move(row), user, ds, origin, started);
}

// The step order is fixed by the locals they share: subs feeds retrieve, fused feeds verify,
// supported feeds synthesize and cite, and cite also reads the answer. Trouble inside a step
// lowers its status and the run goes on; only a failure of the final update returns an error.
Result<AnswerDetail> DecisionService::answerStored(const ctx::Context& c, AnswerRow row, const std::string& user,
                                                   const std::string& ds, const std::string& origin,
                                                   Clock::time_point started) {
  const std::string question = row.Question;

  std::vector<StepRecord> steps;
  std::vector<std::string> subs;
  std::vector<Evidence> fused, supported;
  std::string answer;
  std::vector<CitationRow> citations;

  steps.push_back(runStep(c, user, row.ID, "decompose", [&](StepRecord& rec) {
    auto [list, ok] = decompose(c, question);
    subs = std::move(list);
    if (!ok) rec.Status = "degraded";
    rec.Detail = Json{{"sub_questions", subs}, {"llm_ok", ok}};
  }));
  steps.push_back(runStep(c, user, row.ID, "retrieve", [&](StepRecord& rec) {
    auto [items, detail] = retrieveAll(c, question, subs, ds, origin);
    fused = std::move(items);
    rec.Detail = std::move(detail);
    // Finding nothing does not end the run: verify is skipped and synthesize still runs, with an
    // empty list.
    if (fused.empty()) {
      rec.Status = "degraded";
      rec.Detail["note"] = "三路检索均无命中或均失败";
    }
  }));
  steps.push_back(runStep(c, user, row.ID, "verify", [&](StepRecord& rec) {
    if (fused.empty()) {
      rec.Status = "skipped";
      rec.Detail = Json{{"note", "无候选证据"}};
      return;
    }
    auto v = verifyEvidence(c, question, fused);
    rec.Detail = Json{{"llm_ok", v.llm_ok}, {"llm_retries", v.retries}};
    if (v.llm_ok) {
      for (size_t i = 0; i < fused.size(); ++i) {
        // Verdicts are numbered from 1 and fused from 0. An item without a verdict is kept: of
        // three items with 1 refuted and 3 supported, 2 and 3 stay and "dropped" is 1.
        auto it = v.verdicts.find(static_cast<int64_t>(i + 1));
        if (it == v.verdicts.end() || it->second == "support") supported.push_back(fused[i]);
      }
      rec.Detail["supported"] = supported.size();
      rec.Detail["dropped"] = fused.size() - supported.size();
      if (supported.empty()) rec.Detail["note"] = "全部证据被判 refute/irrelevant，答案将如实说明证据不足";
    } else {
      // Without usable verdicts all the evidence is kept, and the unverified flag tells this apart
      // from a check that everything passed.
      supported = fused;
      rec.Status = "degraded";
      rec.Detail["unverified"] = true;
      rec.Detail["supported"] = supported.size();
      rec.Detail["note"] = "核验 LLM 不可用或输出非法，全部证据按 support 处理并标注 unverified";
    }
  }));
  steps.push_back(runStep(c, user, row.ID, "synthesize", [&](StepRecord& rec) {
    auto [text, ok] = synthesize(c, question, supported);
    answer = std::move(text);
    if (!ok) rec.Status = "degraded";
    rec.Detail = Json{{"llm_ok", ok}, {"evidence_used", supported.size()}, {"answer_chars", charCount(answer)}};
  }));
  steps.push_back(runStep(c, user, row.ID, "cite", [&](StepRecord& rec) {
    // Built from the finished answer and the same supported list that synthesize was given, so
    // this step has to come after it.
    citations = buildCitations(c, answer, supported, ds);
    rec.Detail = Json{{"citations", citations.size()}};
  }));

  for (auto& cit : citations) {
    // The citations arrive without the answer's id, and GetAnswer finds their rows by it.
    cit.AnswerID = row.ID;
    // A failed insert is only logged, because the whole list is also stored as JSON in the answer
    // row below.
    if (auto st = db::Insert(c, db_, cit); !st)
      logger_.Warn(c, "写入决策引用失败", {{"trace_id", row.ID}, {"seq", cit.Seq}, {"error", ErrorText(st.error())}});
  }

  row.Status = "done";
  row.Answer = answer;
  row.Steps = json::Write(stepsJson(steps));
  row.Citations = json::Write(citationsJson(citations));
  row.FinishedAt = now();
  // Runs after the citation inserts, so whoever reads "done" can already find the rows. Question,
  // user and owner keep their first values.
  auto updated = db_.Exec(c, "UPDATE od_answers SET status = ?, answer = ?, steps = ?, citations = ?, finished_at = ? "
                             "WHERE id = ?",
                          {row.Status, row.Answer, row.Steps, row.Citations, *row.FinishedAt, row.ID});
  // A second, smaller update tries to mark the row failed and its own result is ignored. If that
  // fails too, the row stays "running" until FailInterrupted closes it. The caller gets the first
  // error either way.
  if (!updated) {
    auto err = ierr::NewInternalServerError("更新决策答案失败", {updated.error()});
    (void)db_.Exec(c, "UPDATE od_answers SET status = 'failed', error = ?, finished_at = ? WHERE id = ?",
                   {truncateStr(ErrorText(err), 1000), now(), row.ID});
    return Fail(err);
  }
  logger_.Info(c, "决策证据链完成",
               {{"trace_id", row.ID},
                {"evidence", static_cast<int64_t>(fused.size())},
                {"supported", static_cast<int64_t>(supported.size())},
                {"citations", static_cast<int64_t>(citations.size())},
                {"latency_ms", millisSince(started)}});
  return AnswerDetail{std::move(row), std::move(steps), std::move(citations)};
}

Result<AnswerDetail> DecisionService::GetAnswer(const ctx::Context& c, const std::string& id_in,
                                                const std::string& user) const {
  const std::string id(text::TrimUnicodeSpace(id_in));
  if (id.empty()) return Fail(ierr::NewInvalidRequestError("答案 ID 不能为空"));
  auto found = db::First<AnswerRow>(c, db_, "id = ? AND created_by = ?", {id, user});
  if (!found) return Fail(ierr::NewInternalServerError("查询决策答案失败", {found.error()}));
  // The lookup has two layers: a failed query was handled above, and here the query worked but
  // matched no row.
  if (!*found) return Fail(ierr::NewNotFoundError("决策答案不存在: " + id));
  AnswerDetail out;
  out.Answer = std::move(**found);
  if (!out.Answer.Steps.empty()) {
    auto parsed = json::Parse(out.Answer.Steps);
    // Unreadable steps do not fail the read. The first error is kept in st, and the answer is
    // returned with no steps and a warning.
    Status st = parsed ? Status{} : Status(Fail(parsed.error()));
    if (parsed && !parsed->is_array()) st = Fail(NewError("steps is not a list"));
    std::vector<StepRecord> steps;
    if (st) {
      for (const auto& s : *parsed) {
        auto rec = StepFromJson(s);
        if (!rec) {
          st = Fail(rec.error());
          break;
        }
        steps.push_back(std::move(*rec));
      }
    }
    if (st) {
      // Assigned only when every record could be read, so a reader never gets part of the steps as
      // if they were all.
      out.Steps = std::move(steps);
    } else {
      logger_.Warn(c, "解析决策答案 steps JSON 失败", {{"trace_id", id}, {"error", ErrorText(st.error())}});
    }
  }
  // The citation rows come first. The JSON copy in the answer row is used when the query fails or
  // finds none.
  auto rows = db::Find<CitationRow>(c, db_, "answer_id = ?", {id}, {.order_by = "seq ASC"});
  if (rows && !rows->empty()) {
    out.Citations = std::move(*rows);
  } else if (!out.Answer.Citations.empty()) {
    auto parsed = json::Parse(out.Answer.Citations);
    if (parsed && parsed->is_array()) {
      std::vector<CitationRow> list;
      bool ok = true;
      // One unreadable entry drops the whole list, since a shortened one would leave marks in the
      // answer without their citation.
      for (const auto& j : *parsed) {
        auto cit = CitationFromJson(j);
        if (!cit) {
          ok = false;
          break;
        }
        list.push_back(std::move(*cit));
      }
      if (ok) out.Citations = std::move(list);
    }
  }
  return out;
}

Result<std::vector<AnswerRow>> DecisionService::ListAnswers(const ctx::Context& c, int limit,
                                                            const std::string& user) const {
  // A limit out of range becomes 20 and is not moved to the nearest bound: 0 and 500 both give 20,
  // while 100 stays.
  if (limit < 1 || limit > 100) limit = 20;
  // Read through the summary table, so the answer text, steps and citations are empty in these
  // rows; GetAnswer loads them.
  auto rows = db::Find<AnswerRow>(c, db_, "created_by = ?", {user},
                                  {.order_by = "created_at DESC", .limit = limit}, answerSummaryTable());
  if (!rows) return Fail(ierr::NewInternalServerError("查询决策答案列表失败", {rows.error()}));
  return std::move(*rows);
}

}  // namespace vantri::ostrel::decision
