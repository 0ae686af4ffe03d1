/*
 * Runs two kinds of chat request: a copilot conversation that redraws one card as events arrive,
 * and a single question answered with one card. Both first check that their service is configured
 * and that the sender is bound to a suite user, then register a cancellable context under the
 * session key for as long as the request runs. In a conversation, events fill a list of tool steps
 * and an answer text, and every redraw is made from these two. Text from the model is kept raw
 * while it accumulates and neutralized only on its way out.
 */
#include <fmt/format.h>

#include "platform/text/text.h"
#include "products/ostrel/feishu/engine.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/tool_display.h"

namespace vantri::ostrel::feishu {

namespace {

// A missing key and a value that is not a string both give "", so an id sent as the number 7
// counts as no id.
std::string textValue(const std::map<std::string, Json>& data, const std::string& key) {
  auto it = data.find(key);
  return it != data.end() && it->second.is_string() ? it->second.get<std::string>() : "";
}

// Registers the request under its session and, on every way out, removes
// its own entry, then cancels its context.
class runningGuard {
 public:
  runningGuard(Engine& e, std::string key, ctx::Context c) : e_(e), key_(std::move(key)), c_(std::move(c)) {
    // The callback holds its own copy of the context, not a reference to the guard. The token
    // names this registration, so that the destructor can remove this one and not a later one
    // under the same key.
    token_ = e_.registerRunning(key_, [c = c_] { c.Cancel(); });
  }
  ~runningGuard() {
    e_.unregisterRunning(key_, token_);
    c_.Cancel();
  }
  // The destructor cancels the context, so a copy going out of scope would end a request that is
  // still running.
  runningGuard(const runningGuard&) = delete;
  runningGuard& operator=(const runningGuard&) = delete;

 private:
  Engine& e_;
  std::string key_;
  ctx::Context c_;
  uint64_t token_ = 0;
};

}  // namespace

std::string Engine::buildCopilotCard(core::Platform& p, const core::CardStatus& status,
                                     const std::vector<core::ToolStep>& steps, bool streaming,
                                     const std::string& model_markdown) {
  // What the model and its tools wrote is shown, never acted on.
  const std::string markdown = neutralizeCardMarkup(model_markdown);
  if (auto* rich = dynamic_cast<core::RichCardSupporter*>(&p)) {
    // Works on a copy: the caller keeps its raw steps and passes them in again on the next redraw,
    // so they are not neutralized twice.
    std::vector<core::ToolStep> shown = steps;
    for (auto& st : shown) {
      st.Name = neutralizeCardText(st.Name);
      st.Summary = neutralizeCardMarkup(st.Summary);
      st.Result = neutralizeCardMarkup(st.Result);
    }
    return rich->BuildRichCard(status, "Copilot", shown, markdown, streaming, "");
  }
  // Without rich card support only text and status are shown; the steps and the streaming flag are
  // dropped.
  return buildCardJSONWithStatus(markdown, status);
}

// Does nothing without a preview or when the platform can't update messages. A failed update is
// only logged, so a broken card does not stop the conversation.
void Engine::updateCopilotCard(const ctx::Context& c, core::Platform& p, const core::PreviewHandle* preview,
                               const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                               const std::string& markdown, bool streaming) {
  if (!preview) return;
  auto* up = dynamic_cast<core::MessageUpdater*>(&p);
  if (!up) return;
  if (auto st = up->UpdateMessage(c, *preview, buildCopilotCard(p, status, steps, streaming, markdown)); !st)
    logger_.Warn("feishu: update copilot card failed", {{"error", ErrorText(st.error())}});
}

// text is the whole answer so far, not the latest piece. Any streaming failure falls back to
// redrawing the full card; ErrNotSupported does so without a log line.
void Engine::streamCopilotText(const ctx::Context& c, core::Platform& p, const core::PreviewHandle* preview,
                               const std::string& text, const std::vector<core::ToolStep>& steps) {
  if (auto* streamer = dynamic_cast<core::RichCardTextStreamer*>(&p); streamer && preview) {
    auto st = streamer->StreamRichCardText(c, *preview, neutralizeCardMarkup(text));
    if (st) return;
    if (!Is(st.error(), core::ErrNotSupported))
      logger_.Debug("feishu: stream text failed", {{"error", ErrorText(st.error())}});
  }
  updateCopilotCard(c, p, preview, std::string(core::kCardWorking), steps, text, true);
}

void Engine::finishCopilotCard(const ctx::Context& c, core::Platform& p, const core::PreviewHandle* preview,
                               const core::CardStatus& status, const std::vector<core::ToolStep>& steps,
                               const std::string& markdown, const std::string& error_text) {
  if (!preview) return;
  std::string body = markdown;
  // A partial answer is kept above the error: "abc" and "timeout" give "abc", a blank line and
  // "**错误**: timeout". With no answer the error stands alone.
  if (!error_text.empty()) body = markdown.empty() ? error_text : markdown + "\n\n**错误**: " + error_text;
  if (auto* su = dynamic_cast<core::PreviewStatusUpdater*>(&p)) su->SetPreviewStatus(*preview, status);
  updateCopilotCard(c, p, preview, status, steps, body, false);
}

void Engine::runCopilot(core::Platform& p, const core::Message& msg, FeishuChannelSession row) {
  if (!automation_) return sendCard(p, msg, renderErrorCard(NewError("Automation Copilot 服务未配置")));
  const std::string owner = userIDFromSessionKey(msg.SessionKey);
  // The conversation is the session's; its tools run as the suite user the
  // sender is bound to.
  auto user = boundUser(msg.UserID);
  if (!user) return sendText(p, msg, kUnauthorizedText);
  // Starts from Background, so the request ends through this cancel and not with the context of
  // whoever delivered the message. as_user below derives from it.
  const ctx::Context rc = ctx::Background().WithCancel();
  runningGuard guard(*this, msg.SessionKey, rc);
  const ctx::Context as_user =
      rc.WithValue(std::string(ctx::kUserID), user->ID).WithValue(std::string(ctx::kUsername), user->Username);

  // Only a row without a session creates one, titled from the first 30 code points of the message.
  // The row is handed to saveLogged before the chat starts, not after it succeeds.
  if (row.AutomationSessionID.empty()) {
    auto s = automation_->NewSession(rc, owner, cutCodePoints(msg.Content, 30, false));
    if (!s) return sendCard(p, msg, renderErrorCard(Wrap("创建会话失败: ", s.error())));
    row.AutomationSessionID = s->ID;
    row.Channel = "copilot";
    row.Title = s->Title;
    saveLogged(row);
  }

  std::optional<core::PreviewHandle> preview;
  if (auto* ps = dynamic_cast<core::PreviewStarter*>(&p)) {
    auto h = ps->SendPreviewStart(rc, msg.ReplyCtx, buildCopilotCard(p, std::string(core::kCardWorking), {}, true, "思考中..."));
    if (h) preview = std::move(*h);
    else logger_.Debug("feishu: send preview failed, fallback to text", {{"error", ErrorText(h.error())}});
  }
  // Null when the platform has no previews or sending one failed. Card updates then do nothing,
  // and the answer goes out as text at the end.
  const core::PreviewHandle* ph = preview ? &*preview : nullptr;

  std::vector<core::ToolStep> steps;
  steps.reserve(4);
  // Maps a call id to a position in steps. Positions stay valid when the vector grows past its
  // reserved four entries; pointers would not.
  std::map<std::string, size_t> index;
  std::string answer;
  const std::string working(core::kCardWorking);
  // Captures the locals by reference, so it must not be called after this function returns.
  auto emit = [&](const automation::Event& ev) -> vantri::Status {
    const auto& data = ev.Data;
    if (ev.Type == "tool_call") {
      // Arguments that are cut lose the marks the display finds credentials
      // by (a URL's "@", a closing quote): they are cleaned before the cut.
      std::string summary(text::TrimSpace(textValue(data, "arguments")));
      if (text::CodePointCount(summary) > 80) summary = cutCodePoints(redactInlineSecrets(summary), 80, false);
      if (summary.empty()) summary = "(无参数)";
      steps.push_back(core::ToolStep{.Kind = std::string(core::kToolStepTool), .Name = textValue(data, "name"), .Summary = summary});
      // A call without an id gets a step but no index entry, so no result can complete it. A
      // repeated id points to the newest step.
      if (auto id = textValue(data, "id"); !id.empty()) index[id] = steps.size() - 1;
      updateCopilotCard(rc, p, ph, working, steps, answer, true);
    } else if (ev.Type == "tool_result") {
      auto it = index.find(textValue(data, "id"));
      if (it == index.end()) return {};
      auto& step = steps[it->second];
      auto ok = data.find("success");
      // Anything but a boolean true counts as failure, including a missing "success" field.
      const bool success = ok != data.end() && ok->second.is_boolean() && ok->second.get<bool>();
      step.Success = success;
      step.Done = true;
      step.Status = success ? "completed" : "failed";
      if (auto d = data.find("data"); d != data.end() && !d->second.is_null())
        step.Result = cutCodePoints(d->second.dump(-1, ' ', false, Json::error_handler_t::replace), 150, false);
      // Runs after the data step on purpose: an error text replaces the data as the shown result.
      if (auto err = textValue(data, "error"); !err.empty()) step.Result = "错误: " + cutCodePoints(err, 150, false);
      updateCopilotCard(rc, p, ph, working, steps, answer, true);
    } else if (ev.Type == "token") {
      auto content = textValue(data, "content");
      if (content.empty()) return {};
      answer += content;
      if (ph) streamCopilotText(rc, p, ph, answer, steps);
    } else if (ev.Type == "done") {
      updateCopilotCard(rc, p, ph, std::string(core::kCardDone), steps, answer, false);
    }
    return {};
  };

  auto res = automation_->Chat(as_user, owner, row.AutomationSessionID, msg.Content, emit);
  if (!res) {
    logger_.Warn("feishu: copilot chat failed", {{"error", ErrorText(res.error())}});
    if (ph) return finishCopilotCard(rc, p, ph, std::string(core::kCardError), steps, answer, res.error()->Error());
    return sendCard(p, msg, renderErrorCard(res.error()));
  }
  // The preview card already shows the answer, so sending text as well would post it twice.
  if (ph) return;
  std::string reply = answer;
  // A blank answer, for example when no token event came, is replaced by the content Chat
  // returned.
  if (text::TrimSpace(reply).empty()) reply = res->Content;
  // This way bypasses buildCopilotCard, so the text has to be neutralized here.
  sendText(p, msg, neutralizeCardMarkup(reply));
}

// question is passed apart from msg, which serves for the session key, the sender and the reply.
// There is no preview: one call, then one card with the result or the error.
void Engine::runNLQ(core::Platform& p, const core::Message& msg, const std::string& question) {
  if (!orchestrator_) return sendCard(p, msg, renderErrorCard(NewError("NLQ 引擎未配置")));
  // The question runs as the suite user the sender is bound to.
  auto user = boundUser(msg.UserID);
  if (!user) return sendText(p, msg, kUnauthorizedText);
  const ctx::Context rc = ctx::Background().WithCancel();
  runningGuard guard(*this, msg.SessionKey, rc);
  const ctx::Context as_user =
      rc.WithValue(std::string(ctx::kUserID), user->ID).WithValue(std::string(ctx::kUsername), user->Username);
  auto answer = orchestrator_->HandleQuery(as_user, question, user->ID);
  if (!answer) return sendCard(p, msg, renderErrorCard(Wrap("NLQ 查询失败: ", answer.error())));
  sendCard(p, msg, renderNLQCard(*answer, question));
}

}  // namespace vantri::ostrel::feishu
