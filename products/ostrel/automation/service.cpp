#include "products/ostrel/automation/service.h"

#include <fmt/format.h>

#include <set>

#include "platform/audit/redact.h"
#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "platform/model/identity.h"
#include "platform/repository/user_repository.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/ostrel/automation/tools.h"
#include "products/ostrel/nlq/executor.h"
#include "products/ostrel/oag/client.h"

namespace vantri::ostrel::automation {
namespace {

constexpr const char* kSessionNotFound = "会话不存在或不属于当前用户";
constexpr size_t kTitleCodePoints = 30;
constexpr int kStoreAttempts = 20;

ierr::QErr coded(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}
ierr::QErr sessionNotFound() { return coded("NOT_FOUND", 404, kSessionNotFound); }
// Holds the session's row until tx ends; NOT_FOUND when it is gone.
Status lockSession(const ctx::Context& c, db::Tx& tx, const std::string& session_id) {
  VT_TRY(auto res, tx.Exec(c, "UPDATE automation_sessions SET updated_at = ? WHERE id = ?",
                           {db::detail::NowForWrite(), session_id}));
  if (res.rows_affected > 0) return {};
  // MySQL counts only changed rows.
  VT_TRY(auto n, db::Count<AutomationSession>(c, tx, "id = ?", {session_id}));
  if (n == 0) return Fail(sessionNotFound());
  return {};
}

// Sessions and turns belong to a stored user.
Status needOwner(const std::string& owner_id) {
  if (text::TrimSpace(owner_id).empty()) return Fail(coded("AUTH_ERROR", 401, "未识别当前用户"));
  return {};
}

// The stored user a turn acts for: the context's user (the signed-in
// caller, or the suite user a chat sender is bound to), else the owner.
std::string actingUser(const ctx::Context& c, const std::string& owner_id) {
  std::string user = c.StringValue(ctx::kUserID);
  return user.empty() ? owner_id : user;
}

// A stored message as the model reads it.
llm::ChatMessage modelMessage(const AutomationMessage& m) {
  llm::ChatMessage msg{.role = m.Role, .content = m.Content};
  if (m.Role == "tool") msg.tool_call_id = m.ToolCallID;
  if (m.Role == "assistant" && !m.ToolCallsJSON.empty()) {
    if (auto calls = json::Parse(m.ToolCallsJSON); calls && calls->is_array()) {
      for (const auto& j : *calls) {
        llm::ToolCall call;
        if (llm::FromJson(j, call)) msg.tool_calls.push_back(std::move(call));
      }
    }
  }
  return msg;
}

// The prompt of a turn's passes: the system prompt and the session's last
// 300 messages, kept up to date as messages are stored. Tool messages at
// the start of the window answer calls cut off before it, which providers
// refuse: they count in the window but are not sent.
class promptWindow {
 public:
  // Texts pass the sanitiser once, as they enter; its error sends nothing.
  promptWindow(const ctx::Context& c, const Sanitizer& sanitizer) : c_(c), sanitizer_(sanitizer) {}

  Status Start(const std::string& system_prompt) {
    prompt_.push_back({.role = "system", .content = system_prompt});
    return clean(prompt_.back());
  }

  Status Add(const AutomationMessage& m) {
    prompt_.push_back(modelMessage(m));
    VT_CHECK(clean(prompt_.back()));
    lastSeq_ = m.Seq;
    while (size() > static_cast<size_t>(kHistoryMessages)) {
      if (hidden_ > 0) {
        --hidden_;
      } else {
        prompt_.erase(prompt_.begin() + 1);
      }
    }
    while (prompt_.size() > 1 && prompt_[1].role == "tool") {
      prompt_.erase(prompt_.begin() + 1);
      ++hidden_;
    }
    return {};
  }
  // The prompt to send: a turn cut between its tool calls (cancelled, or
  // the process gone) leaves calls without results and results without
  // their call, which providers refuse; those are left out. Results that
  // another turn's messages separate from their call are sent after it.
  const std::vector<llm::ChatMessage>& Messages() {
    if (inOrder()) return prompt_;
    repaired_.clear();
    paired(repaired_);
    return repaired_;
  }
  int64_t LastSeq() const { return lastSeq_; }

 private:
  size_t size() const { return prompt_.size() - 1 + hidden_; }

  Status clean(llm::ChatMessage& m) const {
    if (!sanitizer_ || m.content.empty()) return {};
    auto text = sanitizer_(c_, m.content);
    if (!text) return Fail(Wrap("PII 脱敏失败，未发送: ", text.error()));
    m.content = std::move(*text);
    return {};
  }

  // Whether each assistant's calls are followed by their results in the
  // calls' order and nothing else is a result: what a turn stores.
  bool inOrder() const {
    for (size_t i = 1; i < prompt_.size();) {
      const auto& m = prompt_[i];
      if (m.role == "tool") return false;
      ++i;
      if (m.role != "assistant") continue;
      for (const auto& call : m.tool_calls) {
        if (i >= prompt_.size() || prompt_[i].role != "tool" || prompt_[i].tool_call_id != call.id) return false;
        ++i;
      }
    }
    return true;
  }

  // The prompt with each call that has a result followed by it, in the
  // calls' order; other calls and results are left out. A result answers
  // the latest earlier call of its id still unanswered.
  void paired(std::vector<llm::ChatMessage>& out) const {
    struct calls {
      std::map<std::string, size_t> result;  // call id -> index of its result, 0: none
    };
    std::vector<calls> asked;
    std::map<size_t, size_t> askedAt;  // message index -> its entry in asked
    for (size_t i = 1; i < prompt_.size(); ++i) {
      const auto& m = prompt_[i];
      if (m.role == "assistant" && !m.tool_calls.empty()) {
        askedAt[i] = asked.size();
        calls entry;
        for (const auto& call : m.tool_calls) entry.result.try_emplace(call.id, 0);
        asked.push_back(std::move(entry));
      } else if (m.role == "tool") {
        for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
          auto r = it->result.find(m.tool_call_id);
          if (r != it->result.end() && r->second == 0) {
            r->second = i;
            break;
          }
        }
      }
    }
    out.push_back(prompt_[0]);
    for (size_t i = 1; i < prompt_.size(); ++i) {
      const auto& m = prompt_[i];
      if (m.role == "tool") continue;
      auto entry = askedAt.find(i);
      if (entry == askedAt.end()) {
        out.push_back(m);
        continue;
      }
      const auto& results = asked[entry->second].result;
      llm::ChatMessage kept = m;
      kept.tool_calls.clear();
      std::vector<size_t> answers;
      std::set<std::string> called;
      for (const auto& call : m.tool_calls) {
        if (results.at(call.id) == 0 || !called.insert(call.id).second) continue;
        kept.tool_calls.push_back(call);
        answers.push_back(results.at(call.id));
      }
      out.push_back(std::move(kept));
      for (size_t k : answers) out.push_back(prompt_[k]);
    }
  }

  const ctx::Context& c_;
  const Sanitizer& sanitizer_;
  std::vector<llm::ChatMessage> prompt_;
  std::vector<llm::ChatMessage> repaired_;
  size_t hidden_ = 0;  // leading tool messages of the window, not sent
  int64_t lastSeq_ = 0;
};

Json toolCallsJSON(const std::vector<llm::ToolCall>& calls) {
  Json out = Json::array();
  for (const auto& call : calls) out.push_back(llm::ToJson(call));
  return out;
}

// The callback's answer; a missing callback accepts everything.
Status emitEvent(const EmitFunc& emit, std::string type, std::map<std::string, Json> data) {
  if (!emit) return {};
  return emit(Event{.Type = std::move(type), .Data = std::move(data)});
}

class openAIToolChat final : public ToolChatClient {
 public:
  explicit openAIToolChat(std::shared_ptr<llm::OpenAICompatibleClient> client) : client_(std::move(client)) {}
  Result<llm::ChatResponse> ChatWithTools(const ctx::Context& c, const std::vector<llm::ChatMessage>& messages,
                                          const std::vector<llm::ToolDef>& tools) override {
    return client_->ChatWithTools(c, messages, tools);
  }

 private:
  std::shared_ptr<llm::OpenAICompatibleClient> client_;
};

}  // namespace

std::shared_ptr<ToolChatClient> NewToolChat(std::shared_ptr<llm::OpenAICompatibleClient> client) {
  if (!client) return nullptr;
  return std::make_shared<openAIToolChat>(std::move(client));
}

const std::string& DefaultSystemPrompt() {
  static const std::string prompt =
      "你是 Vantri 平台的自动化助手。你可以调用工具检索本体对象（query_objects）、执行本体动作（execute_action）"
      "和查询对象变化事件（list_change_events）。需要数据时先调用工具，不要编造结果；执行会修改数据的动作前，"
      "先向用户说明将要做什么。用中文简洁作答。";
  return prompt;
}

std::vector<std::string> SplitCodePoints(std::string_view text, size_t n) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::string_view chunk = text::FirstCodePoints(text, n);
    out.emplace_back(chunk);
    text.remove_prefix(chunk.size());
  }
  return out;
}

Service::Service(db::Database db, std::shared_ptr<ToolChatClient> llm, std::shared_ptr<workflow::Service> workflows,
                 std::shared_ptr<oag::Client> oag, std::shared_ptr<audit::AuditService> audit, log::Logger logger,
                 std::string system_prompt, std::map<std::string, catalog::ProductCatalog> catalogs,
                 std::map<std::string, std::shared_ptr<apiclient::Client>> clients,
                 std::shared_ptr<rbac::RBACService> admin_check, ServiceOptions options)
    : db_(std::move(db)),
      llm_(std::move(llm)),
      workflows_(std::move(workflows)),
      oag_(std::move(oag)),
      audit_(std::move(audit)),
      logger_(std::move(logger)),
      systemPrompt_(system_prompt.empty() ? DefaultSystemPrompt() : std::move(system_prompt)),
      catalogs_(std::move(catalogs)),
      clients_(std::move(clients)),
      admin_(std::move(admin_check)),
      options_(std::move(options)) {}

std::shared_ptr<Service> NewService(db::Database db, std::shared_ptr<ToolChatClient> llm,
                                    std::shared_ptr<workflow::Service> workflows, std::shared_ptr<oag::Client> oag,
                                    std::shared_ptr<audit::AuditService> audit, log::Logger logger,
                                    std::string system_prompt,
                                    std::map<std::string, catalog::ProductCatalog> catalogs,
                                    std::map<std::string, std::shared_ptr<apiclient::Client>> clients,
                                    std::shared_ptr<rbac::RBACService> admin_check, ServiceOptions options) {
  return std::make_shared<Service>(std::move(db), std::move(llm), std::move(workflows), std::move(oag),
                                   std::move(audit), std::move(logger), std::move(system_prompt),
                                   std::move(catalogs), std::move(clients), std::move(admin_check),
                                   std::move(options));
}

Result<AutomationSession> Service::ownedSession(const ctx::Context& c, const std::string& owner_id,
                                                const std::string& session_id) const {
  VT_TRY(auto found, db::First<AutomationSession>(c, db_, "id = ? AND owner_id = ?", {session_id, owner_id}));
  if (!found) return Fail(sessionNotFound());
  return std::move(*found);
}

Result<AutomationSession> Service::NewSession(const ctx::Context& c, const std::string& owner_id,
                                              const std::string& title) const {
  VT_CHECK(needOwner(owner_id));
  AutomationSession s;
  s.ID = util::NewUUID();
  s.OwnerID = owner_id;
  s.Title = std::string(text::TrimUnicodeSpace(title));
  if (s.Title.empty()) s.Title = text::FormatLocalDateTime(text::Now()).substr(0, 16);
  s.Status = kSessionActive;
  VT_CHECK(db::Insert(c, db_, s));
  return s;
}

Result<Service::SessionPage> Service::ListSessions(const ctx::Context& c, const std::string& owner_id, int page,
                                                   int page_size) const {
  if (page_size < 1 || page_size > 100) page_size = 20;
  if (page < 1) page = 1;
  SessionPage out;
  VT_TRY(out.Total, db::Count<AutomationSession>(c, db_, "owner_id = ?", {owner_id}));
  VT_TRY(out.Sessions, db::Find<AutomationSession>(c, db_, "owner_id = ?", {owner_id},
                                                    {.order_by = "updated_at DESC, id DESC",
                                                     .limit = page_size,
                                                     .offset = static_cast<int64_t>(page - 1) * page_size}));
  return out;
}

Result<std::vector<AutomationMessage>> Service::lastMessages(const ctx::Context& c,
                                                             const std::string& session_id) const {
  VT_TRY(auto newest, db::Find<AutomationMessage>(c, db_, "session_id = ?", {session_id},
                                                   {.order_by = "seq DESC", .limit = kHistoryMessages}));
  std::reverse(newest.begin(), newest.end());
  return newest;
}

// What a prompt reads of the messages after after_seq (the last 300 at
// most), in order.
Result<std::vector<AutomationMessage>> Service::promptRows(const ctx::Context& c, const std::string& session_id,
                                                           int64_t after_seq) const {
  VT_TRY(auto rows, db_.Query(c,
                              "SELECT seq, role, content, tool_calls_json, tool_call_id FROM automation_messages "
                              "WHERE session_id = ? AND seq > ? ORDER BY seq DESC LIMIT ?",
                              {session_id, after_seq, kHistoryMessages}));
  std::vector<AutomationMessage> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const db::Row& r = rows[rows.size() - 1 - i];
    AutomationMessage& m = out[i];
    VT_TRY(m.Seq, db::ToInt(r[0]));
    VT_TRY(m.Role, db::ToText(r[1]));
    if (!r.IsNull(2)) {
      VT_TRY(m.Content, db::ToText(r[2]));
    }
    if (!r.IsNull(3)) {
      VT_TRY(m.ToolCallsJSON, db::ToText(r[3]));
    }
    if (!r.IsNull(4)) {
      VT_TRY(m.ToolCallID, db::ToText(r[4]));
    }
  }
  return out;
}

Result<SessionDetail> Service::GetSession(const ctx::Context& c, const std::string& owner_id,
                                          const std::string& session_id) const {
  SessionDetail d;
  VT_TRY(d.Session, ownedSession(c, owner_id, session_id));
  VT_TRY(d.Messages, lastMessages(c, session_id));
  return d;
}

Status Service::RenameSession(const ctx::Context& c, const std::string& owner_id, const std::string& session_id,
                              const std::string& title) const {
  VT_CHECK(ownedSession(c, owner_id, session_id));
  VT_TRY(auto res, db_.Exec(c, "UPDATE automation_sessions SET title = ?, updated_at = ? WHERE id = ? AND owner_id = ?",
                            {title, db::detail::NowForWrite(), session_id, owner_id}));
  if (res.rows_affected == 0) return Fail(sessionNotFound());
  return {};
}

Status Service::DeleteSession(const ctx::Context& c, const std::string& owner_id,
                              const std::string& session_id) const {
  return db_.Transaction(c, [&](db::Tx& tx) -> Status {
    // The row is held first, as a turn's writes hold it.
    VT_CHECK(tx.Exec(c, "UPDATE automation_sessions SET updated_at = ? WHERE id = ? AND owner_id = ?",
                     {db::detail::NowForWrite(), session_id, owner_id}));
    VT_TRY(auto found, db::First<AutomationSession>(c, tx, "id = ? AND owner_id = ?", {session_id, owner_id}));
    if (!found) return Fail(sessionNotFound());
    VT_CHECK(tx.Exec(c, "DELETE FROM automation_messages WHERE session_id = ?", {session_id}));
    VT_CHECK(tx.Exec(c, "DELETE FROM automation_sessions WHERE id = ?", {session_id}));
    return {};
  });
}

// The next position of the session. Each write holds the session's row
// first, so writers of one session take turns and none writes into a
// session being deleted (NOT_FOUND); two writers that still meet at the
// unique index take the next position.
Result<AutomationMessage> Service::store(const ctx::Context& c, AutomationMessage m, int64_t next_seq) const {
  m.ID = util::NewUUID();
  for (int attempt = 1;; ++attempt) {
    auto st = db_.Transaction(c, [&](db::Tx& tx) -> Status {
      VT_CHECK(lockSession(c, tx, m.SessionID));
      // The position after the last one the turn has seen, else after the
      // session's last; a taken position sends the next attempt to the latter.
      if (attempt == 1 && next_seq > 0) {
        m.Seq = next_seq;
      } else {
        VT_TRY(auto row, tx.QueryRow(c, "SELECT COALESCE(MAX(seq), 0) FROM automation_messages WHERE session_id = ?",
                                     {m.SessionID}));
        VT_TRY(auto last, db::ToInt(row[0]));
        m.Seq = last + 1;
      }
      m.CreatedAt = {};
      return db::Insert(c, tx, m);
    });
    if (st) return m;
    if (attempt >= kStoreAttempts || !repository::IsDuplicateKey(st.error())) return Fail(st.error());
  }
}

Status Service::touch(const ctx::Context& c, const std::string& session_id) const {
  VT_TRY(auto res, db_.Exec(c, "UPDATE automation_sessions SET updated_at = ? WHERE id = ?",
                            {db::detail::NowForWrite(), session_id}));
  if (res.rows_affected > 0) return {};
  // MySQL counts only changed rows; a session deleted under a running turn
  // takes the messages the turn stored after the deletion along.
  VT_TRY(auto n, db::Count<AutomationSession>(c, db_, "id = ?", {session_id}));
  if (n > 0) return {};
  VT_CHECK(db_.Exec(c, "DELETE FROM automation_messages WHERE session_id = ?", {session_id}));
  return Fail(sessionNotFound());
}

Result<ChatResult> Service::Chat(const ctx::Context& c, const std::string& owner_id, const std::string& session_id,
                                 const std::string& message, const EmitFunc& emit) const {
  // PostgreSQL stores no NUL character in a text.
  std::string text(message);
  std::erase(text, '\0');
  text = std::string(text::TrimUnicodeSpace(text));
  if (text.empty()) return Fail(coded("INVALID_REQUEST", 400, "消息不能为空"));
  if (!llm_) return Fail(coded("LLM_UNAVAILABLE", 503, "自动化助手未配置可调用工具的模型（automation 路由）"));
  // A turn always acts for a stored user, who holds a role (the rule of
  // chat): nothing is stored or asked of the model otherwise.
  VT_CHECK(needOwner(owner_id));
  const std::string acting = actingUser(c, owner_id);
  VT_CHECK(needRole(c, acting));

  AutomationSession session;
  if (!session_id.empty()) {
    VT_TRY(session, ownedSession(c, owner_id, session_id));
  } else {
    VT_TRY(session, NewSession(c, owner_id, std::string(text::FirstCodePoints(text, kTitleCodePoints))));
  }
  VT_CHECK(store(c, {.SessionID = session.ID, .Role = "user", .Content = text}));
  VT_CHECK(touch(c, session.ID));

  // The window of the last 300 messages, read whole once and then brought
  // up to date with what was stored since (by this turn or another).
  promptWindow window(c, options_.sanitizer);
  VT_CHECK(window.Start(systemPrompt_));
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    if (c.Done()) return Fail(c.Err());
    VT_TRY(auto newer, promptRows(c, session.ID, window.LastSeq()));
    for (const auto& m : newer) VT_CHECK(window.Add(m));
    auto answer = llm_->ChatWithTools(c, window.Messages(), ToolDefinitions());
    if (!answer) {
      if (c.Done()) return Fail(c.Err());
      return Fail(coded("LLM_CALL_FAILED", 502, "LLM 调用失败: " + ErrorText(answer.error()), answer.error()));
    }
    if (answer->choices.empty()) return Fail(coded("LLM_EMPTY_RESPONSE", 502, "LLM 未返回任何结果"));
    llm::ChatChoiceMessage& reply = answer->choices.front().message;
    std::erase(reply.content, '\0');
    std::erase(reply.reasoning_content, '\0');
    for (auto& call : reply.tool_calls) {
      std::erase(call.id, '\0');
      std::erase(call.function.name, '\0');
    }

    if (reply.tool_calls.empty()) {
      VT_TRY(auto stored, store(c,
                                {.SessionID = session.ID,
                                 .Role = "assistant",
                                 .Content = reply.content,
                                 .ReasoningContent = reply.reasoning_content},
                                window.LastSeq() + 1));
      VT_CHECK(touch(c, session.ID));
      for (auto& chunk : SplitCodePoints(reply.content, kTokenCodePoints)) {
        if (c.Done()) return Fail(c.Err());
        VT_CHECK(emitEvent(emit, "token", {{"content", std::move(chunk)}}));
      }
      (void)emitEvent(emit, "done", {{"session_id", session.ID}, {"message_id", stored.ID}});
      return ChatResult{.SessionID = session.ID, .MessageID = stored.ID, .Content = reply.content};
    }

    VT_TRY(auto asked, store(c,
                             {.SessionID = session.ID,
                              .Role = "assistant",
                              .Content = reply.content,
                              .ReasoningContent = reply.reasoning_content,
                              .ToolCallsJSON = json::Write(toolCallsJSON(reply.tool_calls))},
                             window.LastSeq() + 1));
    int64_t next_seq = asked.Seq + 1;
    // A call that was sent is kept and audited though the caller has left.
    const ctx::Context sent = c.WithoutCancel();
    for (const auto& call : reply.tool_calls) {
      if (c.Done()) return Fail(c.Err());
      (void)emitEvent(emit, "tool_call",
                      {{"id", call.id}, {"name", call.function.name}, {"arguments", call.function.arguments}});
      ToolOutcome out = runTool(c, acting, call);
      Json result{{"success", out.Success}};
      if (!out.Data.is_null()) result["data"] = out.Data;
      if (!out.Error.empty()) result["error"] = out.Error;
      VT_TRY(auto answered, store(sent,
                                  {.SessionID = session.ID,
                                   .Role = "tool",
                                   .Content = json::Write(result),
                                   .ToolCallID = call.id,
                                   .ToolName = call.function.name},
                                  next_seq));
      next_seq = answered.Seq + 1;
      if (audit_) {
        Json details{{"session_id", session.ID},
                     {"tool", call.function.name},
                     {"tool_call_id", call.id},
                     {"arguments", audit::RedactBody(call.function.arguments)},
                     {"success", out.Success}};
        if (!out.Error.empty()) details["error"] = out.Error;
        if (auto st = audit_->LogEvent(sent, acting, kToolAuditEvent, details, out.Success ? "SUCCESS" : "FAILURE");
            !st)
          logger_.Warn(sent, "automation: tool audit failed", {{"error", ErrorText(st.error())}});
      }
      std::map<std::string, Json> data{
          {"id", call.id}, {"name", call.function.name}, {"success", out.Success}, {"error", out.Error}};
      if (!out.Data.is_null()) data["data"] = out.Data;
      (void)emitEvent(emit, "tool_result", std::move(data));
    }
    VT_CHECK(touch(c, session.ID));
  }
  return Fail(coded("TOO_MANY_ROUNDS", 500, fmt::format("工具调用轮次超过上限 {}", kMaxPasses)));
}

Status Service::needRole(const ctx::Context& c, const std::string& user_id) const {
  VT_TRY(auto n, db::Count<model::UserRole>(c, db_, "user_id = ?", {user_id}));
  if (n == 0) return Fail(ierr::New(ierr::ErrAuthorization, std::string(nlq::kNoDataSourceGrant)));
  return {};
}

Service::ToolOutcome Service::runTool(const ctx::Context& c, const std::string& owner_id,
                                      const llm::ToolCall& call) const {
  // Numbers keep their decimal text on their way to the product.
  const std::string raw(text::TrimSpace(call.function.arguments));
  auto args = json::ParseExact(raw.empty() ? "{}" : raw, true);
  if (!args || !args->is_object())
    return {.Error = "工具参数须为 JSON 对象: " + (args ? std::string("不是对象") : ErrorText(args.error()))};
  // The owner's token: the turn's own, else one issued for this call, so a
  // lock during the turn stops its next call.
  std::string bearer = c.StringValue(oag::TokenCtxKey);
  if (bearer.empty()) bearer = c.StringValue(apiclient::TokenCtxKey);
  if (bearer.empty()) {
    if (!options_.owner_tokens) return {.Error = "无法以会话所属用户身份调用：未配置用户令牌签发"};
    auto issued = options_.owner_tokens(c, owner_id);
    if (!issued) return {.Error = "无法以会话所属用户身份调用: " + ErrorText(issued.error())};
    bearer = std::move(*issued);
  }
  if (bearer.empty()) return {.Error = "无法以会话所属用户身份调用"};
  const ctx::Context as_owner =
      c.WithValue(std::string(oag::TokenCtxKey), bearer).WithValue(std::string(apiclient::TokenCtxKey), bearer);
  return dispatch(as_owner, call.function.name, *args);
}

Service::ToolOutcome Service::dispatch(const ctx::Context& c, const std::string& name, const Json& args) const {
  auto out = RunTool(c, oag_.get(), name, args);
  if (!out) {
    auto coded_err = ierr::AsQuendel(out.error());
    return {.Error = coded_err ? coded_err->Detail : ErrorText(out.error())};
  }
  return {.Success = true, .Data = std::move(*out)};
}

void Handler::RegisterRoutes(http::RouterGroup&, http::RouterGroup&) {}

OwnerTokenFunc NewOwnerTokenIssuer(db::Database db, std::string secret_key, std::string instance,
                                   std::chrono::seconds ttl) {
  return [db = std::move(db), key = std::move(secret_key), instance = std::move(instance), ttl](
             const ctx::Context& c, const std::string& owner_id) -> Result<std::string> {
    VT_TRY(auto user, db::First<model::User>(c, db, "id = ?", {owner_id}));
    if (!user) return Fail(coded("AUTH_ERROR", 401, "会话所属用户不存在"));
    const Time now = text::Now();
    if (user->IsLocked && (!user->LockedUntil || *user->LockedUntil > now))
      return Fail(coded("AUTH_ERROR", 401, "会话所属用户已被锁定"));
    VT_TRY(auto rows, db.Query(c,
                               "SELECT roles.role_name FROM roles JOIN user_roles ON user_roles.role_id = roles.id "
                               "WHERE user_roles.user_id = ? ORDER BY roles.role_name",
                               {owner_id}));
    Json roles = Json::array();
    for (const auto& r : rows) {
      VT_TRY(auto name, db::ToText(r[0]));
      roles.push_back(std::move(name));
    }
    const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Json claims{{"sub", user->Username}, {"id", user->ID}, {"roles", std::move(roles)},
                {"iat", iat},            {"exp", iat + ttl.count()}};
    if (!instance.empty()) claims[std::string(security::kInstanceClaim)] = instance;
    VT_TRY(auto signed_token, security::SignToken("HS256", claims, key));
    return signed_token;
  };
}

}  // namespace vantri::ostrel::automation
