/*
 * Turns incoming chat messages and card presses into replies, and pushes text to chats on request.
 * Start hooks HandleMessage and HandleCardNav into the platform; slash commands and card actions
 * then end in a Card, while plain text goes to runNLQ or runCopilot according to the channel
 * stored in the session's row. That row ties a session key to a copilot session and is what
 * switching, renaming and deleting keep up to date. Running requests sit in a separate registry
 * guarded by runningMu_, keyed by the same session key. Copilot sessions are looked up by an owner
 * derived from that key, not by the bound suite user.
 */
#include "products/ostrel/feishu/engine.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/db/crud.h"
#include "platform/text/text.h"
#include "products/ostrel/automation/service.h"
#include "products/ostrel/feishu/markdown.h"

namespace vantri::ostrel::feishu {

using core::Card;

namespace {

// Forwards each call to the automation service with the owner unchanged, so the engine depends on
// the CopilotService interface alone. It shares ownership of the service and expects a non-null
// pointer, which NewCopilotService checks.
class copilotAdapter final : public CopilotService {
 public:
  explicit copilotAdapter(std::shared_ptr<automation::Service> svc) : svc_(std::move(svc)) {}
  Result<automation::ChatResult> Chat(const ctx::Context& c, const std::string& owner, const std::string& session_id,
                                      const std::string& message, const automation::EmitFunc& emit) override {
    return svc_->Chat(c, owner, session_id, message, emit);
  }
  Result<SessionPage> ListSessions(const ctx::Context& c, const std::string& owner, int page, int page_size) override {
    VT_TRY(auto p, svc_->ListSessions(c, owner, page, page_size));
    // The service's page type is repackaged as the interface's SessionPage; the session list is
    // moved because p is local and not used again.
    return SessionPage{p.Total, std::move(p.Sessions)};
  }
  Result<automation::SessionDetail> GetSession(const ctx::Context& c, const std::string& owner,
                                               const std::string& id) override {
    return svc_->GetSession(c, owner, id);
  }
  Result<automation::AutomationSession> NewSession(const ctx::Context& c, const std::string& owner,
                                                   const std::string& title) override {
    return svc_->NewSession(c, owner, title);
  }
  Status RenameSession(const ctx::Context& c, const std::string& owner, const std::string& id,
                       const std::string& title) override {
    return svc_->RenameSession(c, owner, id, title);
  }
  Status DeleteSession(const ctx::Context& c, const std::string& owner, const std::string& id) override {
    return svc_->DeleteSession(c, owner, id);
  }

 private:
  std::shared_ptr<automation::Service> svc_;
};

// Accepts the text only if the whole of it is a number that fits int64_t. "12" gives 12; "12a", "
// 12", "+12", the empty string and an overflowing value give nullopt, so callers can treat such
// input as a name instead.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Clamping from to the argument count keeps the start iterator within the vector. With args {"3",
// "a", "b"}, from 1 gives "a b"; a from of 3 or more joins an empty list.
std::string joinFrom(const std::vector<std::string>& args, size_t from) {
  return text::Join(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(std::min(from, args.size())), args.end()), " ");
}

// Local failures are wrapped in an Error first, so they are drawn by the same renderErrorCard as
// failures returned by the services.
Card errorCard(std::string text) { return renderErrorCard(NewError(std::move(text))); }
Card wrapCard(std::string_view prefix, const Error& cause) { return renderErrorCard(Wrap(prefix, cause)); }

// Go's %q for the texts the engine quotes.
std::string goQuote(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned matters for UTF-8: bytes from 0x80 up pass through unchanged, so
  // Chinese text stays readable. As signed values they could be negative, fall under the 0x20 test
  // and be escaped.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Remaining control bytes become two hex digits, so byte 0x01 is written as \x01.
        if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\x{:02x}", ch);
        else out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

std::shared_ptr<CopilotService> NewCopilotService(std::shared_ptr<automation::Service> svc) {
  // Null stays null so that the engine's !automation_ checks work. An adapter around a null
  // service would pass those checks and then dereference null on its first call.
  if (!svc) return nullptr;
  return std::make_shared<copilotAdapter>(std::move(svc));
}

// A key without a user part falls back to an owner derived from the chat, so the sessions of such
// a key belong to the chat as a whole.
std::string userIDFromSessionKey(std::string_view key) {
  auto [chat, user] = splitSessionKey(key);
  return user.empty() ? "feishu:channel:" + chat : user;
}

// Shows the two largest useful units and drops the rest without rounding. 59.9 s gives "59 秒",
// 3725 s gives "1 小时 2 分", and 90061 s is 25 whole hours, so it gives "1 天 1 小时".
std::string formatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(d).count();
  if (d < minutes(1)) return fmt::format("{} 秒", secs);
  if (d < hours(1)) return fmt::format("{} 分 {} 秒", secs / 60, secs % 60);
  const int64_t hrs = secs / 3600;
  if (d >= hours(24)) return fmt::format("{} 天 {} 小时", hrs / 24, hrs % 24);
  return fmt::format("{} 小时 {} 分", hrs, (secs / 60) % 60);
}

// A missing config or logger is replaced by a default, while the database, platform, copilot and
// orchestrator may stay empty. Code that uses them has to test for that first, as Start does for
// the platform and boundUser for the database.
Engine::Engine(std::optional<config::FeishuConfig> cfg, std::optional<log::Logger> logger,
               std::optional<db::Database> db, std::shared_ptr<core::Platform> platform,
               std::shared_ptr<CopilotService> automation, std::shared_ptr<nlq::OrchestrationService> orchestrator)
    : cfg_(cfg.value_or(config::FeishuConfig{})),
      logger_(logger.value_or(log::Default())),
      db_(std::move(db)),
      platform_(std::move(platform)),
      automation_(std::move(automation)),
      orchestrator_(std::move(orchestrator)),
      startedAt_(std::chrono::steady_clock::now()) {}

// The engine has to be owned by a shared_ptr, because Start takes a weak pointer to itself.
std::shared_ptr<Engine> NewEngine(std::optional<config::FeishuConfig> cfg, std::optional<log::Logger> logger,
                                  std::optional<db::Database> db, std::shared_ptr<core::Platform> platform,
                                  std::shared_ptr<CopilotService> automation,
                                  std::shared_ptr<nlq::OrchestrationService> orchestrator) {
  return std::make_shared<Engine>(std::move(cfg), std::move(logger), std::move(db), std::move(platform),
                                  std::move(automation), std::move(orchestrator));
}

Status Engine::Start() {
  if (!platform_) return Fail(NewError("feishu: 平台未启动"));
  // The engine owns the platform and the platform is handed these callbacks. Capturing a
  // shared_ptr could form a cycle that keeps both alive; with the weak pointer, a late event on a
  // destroyed engine finds lock() empty and does nothing.
  std::weak_ptr<Engine> self = weak_from_this();
  // Card navigation is optional for a platform. The handler is set before platform_->Start, so a
  // press that arrives right after the start already finds it.
  if (auto* nav = dynamic_cast<core::CardNavigable*>(platform_.get())) {
    nav->SetCardNavigationHandler([self](const std::string& action, const std::string& key) -> std::optional<Card> {
      auto e = self.lock();
      if (!e) return std::nullopt;
      return e->HandleCardNav(action, key);
    });
  }
  core::CheckAllowFrom("feishu", cfg_.AllowFrom);
  return platform_->Start([self](core::Platform& p, const core::Message& m) {
    if (auto e = self.lock()) e->HandleMessage(p, &m);
  });
}

// A blank or whitespace-only setting means "copilot". The trimmed view is copied into a new string
// before it is returned.
std::string Engine::defaultChannel() const {
  std::string_view ch = text::TrimSpace(cfg_.DefaultChannel);
  return ch.empty() ? "copilot" : std::string(ch);
}

// ---- running requests ----

uint64_t Engine::registerRunning(const std::string& key, std::function<void()> cancel) {
  // The old callback is moved out under the lock but called after it is released. runningMu_ is
  // not recursive, so a callback that calls unregisterRunning would deadlock if it ran inside the
  // block.
  std::function<void()> replaced;
  uint64_t token = 0;
  {
    std::lock_guard lock(runningMu_);
    // Tokens start at 1 and are not reused. If request 1 is replaced by request 2 on the same key,
    // the late unregisterRunning(key, 1) finds token 2 and leaves the newer entry in place.
    token = ++nextToken_;
    // For a new key this creates an entry with an empty callback, so replaced stays empty and
    // nothing is cancelled.
    auto& entry = running_[key];
    replaced = std::move(entry.cancel);
    entry = runningEntry{token, std::move(cancel)};
  }
  // One request per session: one that registered first, after this one's
  // message had already cancelled, stops here instead of running on unseen.
  if (replaced) replaced();
  return token;
}

void Engine::unregisterRunning(const std::string& key, uint64_t token) {
  std::lock_guard lock(runningMu_);
  auto it = running_.find(key);
  if (it != running_.end() && it->second.token == token) running_.erase(it);
}

// Removes the entry before calling its callback, so a second cancel for the key finds nothing and
// returns. As in registerRunning, the callback runs outside the lock so that it may use the
// registry itself.
void Engine::cancelRunning(const std::string& key) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(runningMu_);
    auto it = running_.find(key);
    if (it == running_.end()) return;
    cancel = std::move(it->second.cancel);
    running_.erase(it);
  }
  if (cancel) cancel();
}

int64_t Engine::runningCount() const {
  std::lock_guard lock(runningMu_);
  return static_cast<int64_t>(running_.size());
}

// A failed load and a missing row both give an empty string, which the session list takes as no
// current session.
std::string Engine::currentSessionID(const std::string& key) const {
  auto row = loadChannelSession(ctx::Background(), session(), key);
  return row && *row ? (*row)->AutomationSessionID : "";
}

// Without a database, or when the count fails, the result is 0, so the status card can still be
// drawn.
int64_t Engine::channelSessionCount() const {
  if (!db_) return 0;
  auto n = db::Count<FeishuChannelSession>(ctx::Background(), *db_, "");
  return n ? *n : 0;
}

// No bound session, no copilot service and a failed lookup all give nullopt. The null check here
// is what lets /current work without a copilot service.
std::optional<SessionContextStats> Engine::sessionStats(const std::string& owner, const FeishuChannelSession& row) {
  if (row.AutomationSessionID.empty() || !automation_) return std::nullopt;
  auto detail = automation_->GetSession(ctx::Background(), owner, row.AutomationSessionID);
  if (!detail) return std::nullopt;
  return computeContextStats(detail->Messages);
}

// A failed save is logged and not reported back, so the caller carries on with its reply or
// question. Use saveChannelSession directly where the user has to see the failure.
void Engine::saveLogged(FeishuChannelSession& row) {
  if (auto st = saveChannelSession(ctx::Background(), session(), &row); !st)
    logger_.Warn("feishu: save channel session failed", {{"error", ErrorText(st.error())}});
}

// Goes from open id to binding to user, and a failed read counts the same as a missing record.
// Without a database no sender is bound, so HandleMessage refuses them all.
std::optional<model::User> Engine::boundUser(const std::string& open_id) const {
  if (!db_ || open_id.empty()) return std::nullopt;
  const auto c = ctx::Background();
  auto b = db::First<FeishuUserBinding>(c, *db_, "open_id = ?", {open_id});
  if (!b || !*b) return std::nullopt;
  auto u = db::First<model::User>(c, *db_, "id = ?", {(*b)->UserID});
  if (!u || !*u) return std::nullopt;
  const model::User& user = **u;
  // A lock without an end time holds indefinitely. One with an end time holds until that moment: a
  // LockedUntil of an hour ago no longer blocks the user, even though IsLocked is still set.
  if (user.IsLocked && (!user.LockedUntil || *user.LockedUntil > text::Now())) return std::nullopt;
  return user;
}

// ---- sending ----

void Engine::sendText(core::Platform& p, const core::Message& msg, const std::string& text) {
  if (auto st = p.Reply(ctx::Background(), msg.ReplyCtx, text); !st)
    logger_.Warn("feishu: send text failed", {{"error", ErrorText(st.error())}});
}

// Sends the card once at most: the text form goes out only if the platform cannot send cards or
// the card reply failed. An empty optional sends nothing.
void Engine::sendCard(core::Platform& p, const core::Message& msg, const std::optional<Card>& card) {
  if (!card) return;
  if (auto* cs = dynamic_cast<core::CardSender*>(&p)) {
    auto st = cs->ReplyCard(ctx::Background(), msg.ReplyCtx, *card);
    if (st) return;
    logger_.Warn("feishu: reply card failed, fallback to text", {{"error", ErrorText(st.error())}});
  }
  sendText(p, msg, core::RenderText(*card));
}

// ---- inbound ----

void Engine::HandleMessage(core::Platform& p, const core::Message* msg) {
  // Null, recalled and blank messages are dropped before the sender check, so they get no reply
  // and leave a running request alone.
  if (!msg || msg->Recalled) return;
  const std::string text(text::TrimUnicodeSpace(msg->Content));
  if (text.empty()) return;
  // Deny by default: nothing is saved, cancelled or answered for a sender
  // who acts for no suite user.
  if (!boundUser(msg->UserID)) {
    sendText(p, *msg, kUnauthorizedText);
    return;
  }
  // Remembers which private chat belongs to the sender, because PushToUser later needs the chat
  // id. The chat comes from the message, or from the session key if the message has none. A failed
  // save is only logged and the message is still handled.
  if (msg->ChatType == "p2p" && !msg->UserID.empty()) {
    std::string chat = msg->ChannelID.empty() ? splitSessionKey(msg->SessionKey).first : msg->ChannelID;
    if (!chat.empty()) {
      FeishuContact contact{.OpenID = msg->UserID, .ChatID = chat, .UserName = msg->UserName};
      if (auto st = saveContact(ctx::Background(), session(), &contact); !st)
        logger_.Warn("feishu: save contact failed", {{"error", ErrorText(st.error())}});
    }
  }
  // Runs ahead of the command check, so a slash command also stops the session's running request,
  // and a new question does not compete with the previous one.
  cancelRunning(msg->SessionKey);
  if (text.starts_with("/")) return handleCommand(p, *msg);
  auto row = ensureChannelSession(ctx::Background(), session(), msg->SessionKey, defaultChannel());
  if (!row) return sendCard(p, *msg, renderErrorCard(row.error()));
  // The stored channel decides where plain text goes; values other than "nlq" lead to the copilot.
  if (row->Channel == "nlq") return runNLQ(p, *msg, text);
  runCopilot(p, *msg, std::move(*row));
}

// Commands match exactly and case-sensitively, so "/List" ends in the unknown-command card.
void Engine::handleCommand(core::Platform& p, const core::Message& msg) {
  const auto words = splitFields(msg.Content);
  if (words.empty()) return;
  const std::string& cmd = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string& key = msg.SessionKey;
  const std::string owner = userIDFromSessionKey(key);
  const bool needs_copilot = cmd == "/new" || cmd == "/list" || cmd == "/switch" || cmd == "/name" ||
                             cmd == "/delete" || cmd == "/history";
  // This one check covers the six handlers that use automation_ without testing it. A new command
  // that calls the copilot belongs in needs_copilot as well.
  if (needs_copilot && !automation_) return sendCard(p, msg, errorCard("Automation Copilot 服务未配置"));
  if (cmd == "/new") return sendCard(p, msg, cmdNew(msg, args));
  if (cmd == "/list") return sendCard(p, msg, cmdList(msg, args));
  if (cmd == "/switch") return sendCard(p, msg, cmdSwitch(msg, args));
  if (cmd == "/name") return sendCard(p, msg, cmdName(msg, args));
  if (cmd == "/delete") return sendCard(p, msg, cmdDelete(msg, args));
  if (cmd == "/history") return sendCard(p, msg, cmdHistory(msg, args));
  if (cmd == "/current") return sendCard(p, msg, cmdCurrent(key, owner));
  if (cmd == "/status") return sendCard(p, msg, renderStatusCard());
  if (cmd == "/whoami") return sendCard(p, msg, renderWhoamiCard(key));
  if (cmd == "/cancel") {
    cancelRunning(key);
    return sendCard(p, msg, renderCancelCard());
  }
  if (cmd == "/help") return sendCard(p, msg, renderHelpCard());
  // Switching the channel is stored in the row, so it also applies to later plain messages. "/nlq
  // <question>" switches and asks at once; a bare "/nlq" falls through to the usage card and
  // leaves the channel as it was.
  if (cmd == "/copilot" || (cmd == "/nlq" && !args.empty())) {
    auto row = ensureChannelSession(ctx::Background(), session(), key, defaultChannel());
    if (!row) return sendCard(p, msg, renderErrorCard(row.error()));
    row->Channel = cmd == "/nlq" ? "nlq" : "copilot";
    saveLogged(*row);
    if (cmd == "/nlq") return runNLQ(p, msg, joinFrom(args, 0));
    return sendCard(p, msg, renderSuccessCard("✅ 已切换到 Copilot", "直接输入消息开始对话，或发送 **/nlq** 切到查数模式。"));
  }
  if (cmd == "/nlq") return sendCard(p, msg, renderUsageCard("/nlq <问题>", "例如：/nlq 上月各产品线销售额"));
  sendCard(p, msg, errorCard(fmt::format("未知指令 {}，发送 /help 查看帮助", goQuote(cmd))));
}

// The words after the command become the title, which may be empty. The row is written only once
// the copilot has created the session, so a failure leaves the previous binding in place.
Card Engine::cmdNew(const core::Message& msg, const std::vector<std::string>& args) {
  cancelRunning(msg.SessionKey);
  auto s = automation_->NewSession(ctx::Background(), userIDFromSessionKey(msg.SessionKey), joinFrom(args, 0));
  if (!s) return wrapCard("新建会话失败: ", s.error());
  FeishuChannelSession row{.SessionKey = msg.SessionKey, .AutomationSessionID = s->ID, .Channel = "copilot", .Title = s->Title};
  saveLogged(row);
  return renderSuccessCard("✅ 新会话已创建", fmt::format("**会话 ID**\n`{}`\n\n开始对话吧！", s->ID));
}

Card Engine::listCard(const std::string& key, const std::string& owner, int page) {
  auto res = automation_->ListSessions(ctx::Background(), owner, page, kSessionPageSize);
  if (!res) return wrapCard("获取会话列表失败: ", res.error());
  return renderSessionsCard(res->Sessions, currentSessionID(key), page, res->Total);
}

namespace {
// The upper bound keeps the cast to int from changing the value. "4" gives page 4, while "0",
// "abc" and "3000000000" give page 1.
int pageOf(std::string_view s) {
  auto n = parseInt(s);
  return n && *n >= 1 && *n <= INT32_MAX ? static_cast<int>(*n) : 1;
}
}  // namespace

Card Engine::cmdList(const core::Message& msg, const std::vector<std::string>& args) {
  return listCard(msg.SessionKey, userIDFromSessionKey(msg.SessionKey), args.empty() ? 1 : pageOf(args[0]));
}

Result<automation::AutomationSession> Engine::resolveSessionTarget(const std::string& owner, const std::string& query) {
  const std::string q(text::TrimUnicodeSpace(query));
  // An empty query has to stop here: starts_with("") is true for any ID, so the loop below would
  // pick the first session.
  if (q.empty()) return Fail(NewError("未指定会话"));
  // The search covers only the first 100 sessions of this owner; an older one beyond that is
  // reported as not found.
  VT_TRY(auto page, automation_->ListSessions(ctx::Background(), owner, 1, 100));
  const auto& list = page.Sessions;
  // A number is tried as a 1-based position first. With five sessions "3" is list[2]; with two
  // sessions it falls through to the loop and can still match an ID starting with 3 or a title
  // containing it.
  if (auto n = parseInt(q); n && *n >= 1 && *n <= static_cast<int64_t>(list.size())) return list[*n - 1];
  // The first match wins, so of two fitting sessions the one earlier in the list is taken. IDs
  // match by prefix, titles by a substring anywhere, both case-sensitively.
  for (const auto& s : list)
    if (s.ID.starts_with(q) || s.Title.find(q) != std::string::npos) return s;
  return Fail(NewError("未找到匹配的会话: " + q));
}

Card Engine::cmdSwitch(const core::Message& msg, const std::vector<std::string>& args) {
  if (args.empty()) return renderUsageCard("/switch <编号|ID|名称>", "用 /list 查看会话列表");
  // All words are joined, so a title with spaces can be searched for. The row is touched only
  // after the target is found, and a wrong query leaves the current binding alone.
  auto target = resolveSessionTarget(userIDFromSessionKey(msg.SessionKey), joinFrom(args, 0));
  if (!target) return renderErrorCard(target.error());
  auto row = ensureChannelSession(ctx::Background(), session(), msg.SessionKey, defaultChannel());
  if (!row) return renderErrorCard(row.error());
  row->AutomationSessionID = target->ID;
  row->Channel = "copilot";
  row->Title = target->Title;
  saveLogged(*row);
  return renderSuccessCard("✅ 已切换会话",
                           fmt::format("**{}**\n`{}`\n\n继续对话吧！", neutralizeCardText(target->Title), target->ID));
}

Card Engine::cmdName(const core::Message& msg, const std::vector<std::string>& args) {
  if (args.empty()) return renderUsageCard("/name [编号] <新名称>", "例如：/name 3 月度销售复盘");
  const std::string owner = userIDFromSessionKey(msg.SessionKey);
  auto row = ensureChannelSession(ctx::Background(), session(), msg.SessionKey, defaultChannel());
  if (!row) return renderErrorCard(row.error());
  std::string id, title;
  // The first word counts as a session number only if a name follows it. "/name 3 Review" renames
  // session 3 to "Review", but "/name 2024" renames the current session to "2024".
  if (auto n = args.size() >= 2 ? parseInt(args[0]) : std::nullopt; n && *n > 0) {
    auto target = resolveSessionTarget(owner, args[0]);
    if (!target) return renderErrorCard(target.error());
    id = target->ID;
    title = joinFrom(args, 1);
  } else {
    if (row->AutomationSessionID.empty()) return errorCard("当前未绑定会话，请先 /new 或 /switch");
    id = row->AutomationSessionID;
    title = joinFrom(args, 0);
  }
  if (auto st = automation_->RenameSession(ctx::Background(), owner, id, title); !st)
    return wrapCard("重命名失败: ", st.error());
  // The row keeps its own copy of the title, which has to follow when the renamed session is the
  // bound one. The rename itself is already done, so the result of this save does not change the
  // reply.
  if (id == row->AutomationSessionID) {
    row->Title = title;
    (void)saveChannelSession(ctx::Background(), session(), &*row);
  }
  return renderSuccessCard("✅ 已重命名", neutralizeCardText(title));
}

Card Engine::historyCard(const std::string& key, const std::string& owner, int limit) {
  auto row = ensureChannelSession(ctx::Background(), session(), key, defaultChannel());
  if (!row) return renderErrorCard(row.error());
  if (row->AutomationSessionID.empty()) return errorCard("尚未开始对话，发送 /new 新建会话");
  auto detail = automation_->GetSession(ctx::Background(), owner, row->AutomationSessionID);
  if (!detail) return wrapCard("获取会话详情失败: ", detail.error());
  return renderHistoryCard(std::move(*detail), limit);
}

// A limit outside 1 to 100 is ignored, not clamped: "/history 500" shows 10 entries, as does
// "/history" alone.
Card Engine::cmdHistory(const core::Message& msg, const std::vector<std::string>& args) {
  int limit = 10;
  if (!args.empty())
    if (auto n = parseInt(args[0]); n && *n >= 1 && *n <= 100) limit = static_cast<int>(*n);
  return historyCard(msg.SessionKey, userIDFromSessionKey(msg.SessionKey), limit);
}

Card Engine::cmdCurrent(const std::string& key, const std::string& owner) {
  auto row = ensureChannelSession(ctx::Background(), session(), key, defaultChannel());
  if (!row) return renderErrorCard(row.error());
  return renderCurrentCard(*row, sessionStats(owner, *row));
}

Card Engine::cmdDelete(const core::Message& msg, const std::vector<std::string>& args) {
  const std::string owner = userIDFromSessionKey(msg.SessionKey);
  auto row = ensureChannelSession(ctx::Background(), session(), msg.SessionKey, defaultChannel());
  if (!row) return renderErrorCard(row.error());
  // Without an argument nothing is deleted; the user gets a card to choose from, with the current
  // session passed along.
  if (args.empty()) {
    auto page = automation_->ListSessions(ctx::Background(), owner, 1, kSessionPageSize);
    if (!page) return wrapCard("获取会话列表失败: ", page.error());
    return renderDeleteConfirmCard(page->Sessions, row->AutomationSessionID);
  }
  auto target = resolveSessionTarget(owner, joinFrom(args, 0));
  if (!target) return renderErrorCard(target.error());
  if (auto st = automation_->DeleteSession(ctx::Background(), owner, target->ID); !st)
    return wrapCard("删除失败: ", st.error());
  // If the deleted session was the bound one, the binding is cleared, or later lookups such as
  // /history would ask for a session that is gone. target is a copy, so its title is still
  // available for the reply.
  if (target->ID == row->AutomationSessionID) {
    row->AutomationSessionID.clear();
    row->Title.clear();
    (void)saveChannelSession(ctx::Background(), session(), &*row);
  }
  return renderSuccessCard("🗑️ 已删除会话", neutralizeCardText(target->Title));
}

// ---- card presses ----

Card Engine::HandleCardNav(const std::string& action, const std::string& session_key) {
  const size_t sp = action.find(' ');
  const std::string head = action.substr(0, sp);
  const std::string rest(sp == std::string::npos ? "" : text::TrimSpace(std::string_view(action).substr(sp + 1)));
  // The length test comes first because head[3] and substr(4) need at least four characters. The
  // last test makes sure the colon at index 3 is the first one.
  if (head.size() >= 4 && head[3] == ':' && head.find(':') == 3) {
    const std::string prefix = head.substr(0, 3), target = head.substr(4);
    const std::string owner = userIDFromSessionKey(session_key);
    if (prefix == "act") return handleCardAct(target, rest, session_key, owner);
    if (prefix == "nav") return handleCardNav(target, rest, session_key, owner);
  }
  return errorCard(fmt::format("未知操作 {}", goQuote(action)));
}

Card Engine::handleCardNav(const std::string& target, const std::string& rest, const std::string& key,
                           const std::string& owner) {
  if (target == "/help") return renderHelpCard();
  if (target == "/status") return renderStatusCard();
  if (target == "/whoami") return renderWhoamiCard(key);
  // Unknown targets are rejected before the copilot check, so they are named as unknown even if no
  // copilot is configured. /current is answered before that check because it works without the
  // service.
  const bool known = target == "/list" || target == "/current" || target == "/history";
  if (!known) return errorCard(fmt::format("未知导航 {}", goQuote(target)));
  if (target == "/current") return cmdCurrent(key, owner);
  if (!automation_) return errorCard("Automation Copilot 服务未配置");
  if (target == "/list") return listCard(key, owner, pageOf(rest));
  return historyCard(key, owner, 10);
}

// Does the same work as the /new, /switch and /delete commands but returns the card instead of
// sending it. The null check has to stay ahead of the branches, which use automation_ directly.
Card Engine::handleCardAct(const std::string& target, const std::string& rest, const std::string& key,
                           const std::string& owner) {
  const bool known = target == "/new" || target == "/delete" || target == "/switch";
  if (!known) return errorCard(fmt::format("未知操作 {}", goQuote(target)));
  if (!automation_) return errorCard("Automation Copilot 服务未配置");
  const auto c = ctx::Background();
  if (target == "/new") {
    cancelRunning(key);
    auto s = automation_->NewSession(c, owner, "");
    if (!s) return wrapCard("新建会话失败: ", s.error());
    FeishuChannelSession row{.SessionKey = key, .AutomationSessionID = s->ID, .Channel = "copilot", .Title = s->Title};
    // Unlike cmdNew, a failed save is shown to the user here instead of a success card.
    if (auto st = saveChannelSession(c, session(), &row); !st) return renderErrorCard(st.error());
    return renderSuccessCard("✅ 新会话已创建", fmt::format("**会话 ID**\n`{}`\n\n开始对话吧！", s->ID));
  }
  if (rest.empty()) return errorCard("未指定会话编号");
  auto t = resolveSessionTarget(owner, rest);
  if (!t) return renderErrorCard(t.error());
  if (target == "/delete") {
    if (auto st = automation_->DeleteSession(c, owner, t->ID); !st) return wrapCard("删除失败: ", st.error());
    // By now the session is deleted, so a row that cannot be loaded only skips the unbinding and
    // the reply still reports the deletion.
    if (auto row = ensureChannelSession(c, session(), key, defaultChannel()); row && row->AutomationSessionID == t->ID) {
      row->AutomationSessionID.clear();
      row->Title.clear();
      (void)saveChannelSession(c, session(), &*row);
    }
    return renderSuccessCard("🗑️ 已删除会话", neutralizeCardText(t->Title));
  }
  auto row = ensureChannelSession(c, session(), key, defaultChannel());
  if (!row) return renderErrorCard(row.error());
  row->AutomationSessionID = t->ID;
  row->Channel = "copilot";
  row->Title = t->Title;
  if (auto st = saveChannelSession(c, session(), &*row); !st) return renderErrorCard(st.error());
  return renderSuccessCard("✅ 已切换会话", fmt::format("**{}**\n继续对话吧！", neutralizeCardText(t->Title)));
}

// ---- status and pushes ----

Card Engine::renderStatusCard() const {
  return core::NewCard()
      .Title("🟢 引擎状态", "green")
      .Markdown(fmt::format("**运行时间** {}\n**进行中的任务** {}\n**飞书通道记录** {}\n**默认通道** `{}`",
                            formatDuration(std::chrono::steady_clock::now() - startedAt_), runningCount(),
                            channelSessionCount(), defaultChannel()))
      .Buttons({helpButton()})
      .Build();
}

// Reports the app id but only whether the secret is set, never its value. Inside the class the
// name Status means this method, which is why the header spells the result type as vantri::Status.
Json Engine::Status() const {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startedAt_);
  return Json{{"enabled", cfg_.Enabled},
              {"configured", !cfg_.AppID.empty() && !cfg_.AppSecret.empty()},
              {"app_id", cfg_.AppID},
              {"uptime_seconds", static_cast<int64_t>(up.count())}};
}

// Sends outside any conversation, so the reply context holds only a chat id. A failure is both
// logged and returned, with the chat id added to the message.
Status Engine::PushToChat(const std::string& chat_id, const std::string& text) {
  if (!platform_) return Fail(NewError("feishu: 平台未启动，无法推送"));
  if (chat_id.empty()) return Fail(NewError("feishu: chat_id 为空，无法推送"));
  if (auto st = platform_->Send(ctx::Background(), replyContext{.chatID = chat_id}, text); !st) {
    logger_.Warn("feishu: push to chat failed", {{"chat_id", chat_id}, {"error", ErrorText(st.error())}});
    return Fail(Wrap(fmt::format("feishu: 推送文本到 {} 失败: ", chat_id), st.error()));
  }
  logger_.Info("feishu: pushed text to chat", {{"chat_id", chat_id}});
  return {};
}

// Works only for users whose private chat HandleMessage has recorded, since the open id is looked
// up in the stored contacts. A failed lookup and a missing or empty chat id give different errors,
// so the caller can tell them apart.
Status Engine::PushToUser(const std::string& open_id, const std::string& text) {
  auto contact = loadContactByOpenID(ctx::Background(), session(), open_id);
  if (!contact) return Fail(Wrap(fmt::format("feishu: 查询用户 {} 联系方式失败: ", open_id), contact.error()));
  if (*contact && !(*contact)->ChatID.empty()) return PushToChat((*contact)->ChatID, text);
  return Fail(NewError(fmt::format("feishu: 用户 {} 尚未与机器人会话，无法主动推送", open_id)));
}

}  // namespace vantri::ostrel::feishu
