/*
 * Posts the preview card of a copilot run, changes it in place and deletes it. SendPreviewStart
 * makes the handle the later calls work on, and whether it got a card entity settles for that
 * preview if changes go to the entity or patch the message. Entity changes take their number and
 * are sent under the handle's mutex. The calls run inside a token-refresh wrapper, those on
 * messages also inside a transient retry, and a judge function turns each answer into a Status.
 * SetPreviewStatus stands apart: it calls the client directly and only logs failures.
 */
#include "products/ostrel/feishu/preview.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/markdown.h"
#include "products/ostrel/feishu/platform.h"
#include "products/ostrel/feishu/progress.h"
#include "products/ostrel/feishu/core/progress.h"
#include "products/ostrel/feishu/rich_card.h"

namespace vantri::ostrel::feishu {

namespace {

using handlePtr = std::shared_ptr<feishuPreviewHandle>;

std::string typeName(const std::type_info& t) {
  int status = 0;
  // The demangled name is a malloc'd buffer owned by the caller, so it is copied into the string
  // before the free. When demangling fails the raw name is used, and freeing null does nothing.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}

// An empty any reports the type void, which would mislead in an error text, so it is named apart.
std::string valueType(const std::any& v) { return v.has_value() ? typeName(v.type()) : "<nil>"; }

// Gives null unless the any holds exactly a handlePtr. The result is borrowed: it lives as long as
// the caller's handle does.
feishuPreviewHandle* asHandle(const core::PreviewHandle& h) {
  if (const auto* p = std::any_cast<handlePtr>(&h)) return p->get();
  return nullptr;
}

// One open-platform answer of a card-entity call judged: its JSON code
// first (a rejected token comes with HTTP 400), then the HTTP status.
Status judgeCardKit(const std::string& name, const std::string& api, const Result<APIResponse>& r) {
  if (!r) return Fail(Wrap(fmt::format("{}: {}: ", name, api), r.error()));
  // The classified error is wrapped, not turned into text, so StreamRichCardText can still find
  // its code in the chain.
  if (r->json && r->code != 0)
    return Fail(Wrap(name + ": ", classifyFeishuCardAPIError(api, r->code, r->msg)));
  // Reached with code 0 or without JSON: a 500 with no error code ends here as "HTTP status 500".
  if (r->status != 200) return Fail(NewError(fmt::format("{}: {}: HTTP status {}", name, api, r->status)));
  if (!r->json) return Fail(NewError(fmt::format("{}: {}: parse response: the answer is not a JSON object", name, api)));
  return {};
}

// A message call judged: "<name>: <op>: <cause>" or "<name>: <op> code=%d msg=%s".
Status judgeMessageCall(const std::string& name, const std::string& op, const Result<APIResponse>& r) {
  if (!r) return Fail(Wrap(fmt::format("{}: {}: ", name, op), r.error()));
  if (r->code != 0) return Fail(NewError(fmt::format("{}: {} code={} msg={}", name, op, r->code, r->msg)));
  // Any 2xx status passes, and an answer without JSON is not refused here; SendPreviewStart checks
  // for the message id itself.
  if (r->status < 200 || r->status >= 300)
    return Fail(NewError(fmt::format("{}: {}: HTTP status {}", name, op, r->status)));
  return {};
}

// The card travels as a string value inside the body, JSON within JSON, not as a nested object.
APIRequest patchRequest(const std::string& message_id, const std::string& card_json) {
  return {.method = "PATCH",
          .path = "/open-apis/im/v1/messages/" + escapePathSegment(message_id),
          .body = Json{{"content", card_json}}};
}

// The caller allots the sequence, under the handle's mutex and held until the call returns; this
// only writes it into the body.
APIRequest updateEntityRequest(const std::string& card_id, const std::string& card_json, int64_t sequence) {
  return {.method = "PUT",
          .path = "/open-apis/cardkit/v1/cards/" + escapePathSegment(card_id),
          .body = Json{{"card", Json{{"type", "card_json"}, {"data", card_json}}}, {"sequence", sequence}}};
}

// The entity takes the card when there is one; else the message does.
Status deliverPreviewCard(Platform& p, const ctx::Context& c, const core::PreviewHandle& handle,
                          feishuPreviewHandle& h, const std::string& card) {
  bool entity = false;
  {
    // Locked only for the look at cardID. updateCardEntity locks the same mutex, which is not
    // recursive, so holding it over that call would deadlock.
    std::lock_guard lock(h.mu);
    entity = !h.cardID.empty();
  }
  if (entity) return p.updateCardEntity(c, handle, card);
  return p.patchCardMessage(c, h.messageID, card);
}

}  // namespace

std::string cardEntityMessageContent(const std::string& card_id) {
  return json::Write(Json{{"type", "card"}, {"data", Json{{"card_id", card_id}}}});
}

std::string previewStatusCardJSON(const std::string& last_card, const core::CardStatus& status) {
  auto card = json::Parse(last_card);
  if (!card || !card->is_object()) return "";
  // The status colours are those of the status card.
  auto colour = json::Parse(buildCardJSONWithStatus("", status));
  // The colour is read back from an empty card built with the status, so the mapping is not
  // repeated here. Without a template in it, grey is used.
  const std::string tmpl = colour ? colour->value("/header/template"_json_pointer, std::string("grey")) : "grey";
  // Indexing adds a null header to a card that has none; a header that is no object is replaced by
  // one with an empty title, so that the colour has a place.
  Json& header = (*card)["header"];
  if (!header.is_object()) header = Json{{"title", Json{{"tag", "plain_text"}, {"content", ""}}}};
  header["template"] = tmpl;
  // A card that cannot be written gives the same empty string as one that does not parse, so
  // callers test for one failure.
  try {
    return json::WriteSorted(*card);
  } catch (...) {
    return "";
  }
}

Result<core::PreviewHandle> Platform::SendPreviewStart(const ctx::Context& c, const core::ReplyContext& reply_ctx,
                                                       const std::string& content) {
  if (!useInteractiveCard) return Fail(core::ErrNotSupported);
  // The pointer form of any_cast gives null on another type instead of throwing.
  const auto* rc = std::any_cast<replyContext>(&reply_ctx);
  if (!rc) return Fail(NewError(fmt::format("{}: invalid reply context type {}", platformName, valueType(reply_ctx))));
  if (rc->chatID.empty()) return Fail(NewError(platformName + ": chatID is empty"));

  std::string card_id;
  std::string message_content;
  // Only card JSON gets an entity. Plain text and progress payloads become an inline card, so such
  // a preview cannot be streamed to later.
  if (isCardJSON(content)) {
    if (auto id = createCardEntity(c, content)) {
      card_id = *id;
      message_content = cardEntityMessageContent(card_id);
    } else {
      // Not fatal: card_id stays empty, which marks the preview as inline for the later calls.
      log::Info(platformName + ": create card entity failed, falling back to inline card JSON",
                {{"error", ErrorText(id.error())}});
      message_content = content;
    }
  } else {
    message_content = buildPreviewCardJSON(content);
  }

  // One uuid for every attempt of this send.
  const std::string uuid = newRequestUUID();
  // A reply needs a message to answer and replies not turned off; otherwise the card is posted to
  // the chat as a new message.
  const bool as_reply = !rc->messageID.empty() && !noReplyToTrigger;
  APIRequest req;
  std::string op_text;
  if (as_reply) {
    // The session key lets the body ask for a reply in the thread when the session is a thread's
    // and isolation is on.
    Json body = buildReplyMessageReqBody(rc->messageID, rc->chatID, rc->sessionKey, "interactive", message_content);
    body["uuid"] = uuid;
    req = {.method = "POST",
           .path = "/open-apis/im/v1/messages/" + escapePathSegment(rc->messageID) + "/reply",
           .body = std::move(body)};
    op_text = "send preview (reply)";
  } else {
    req = {.method = "POST",
           .path = "/open-apis/im/v1/messages",
           .query = {{"receive_id_type", "chat_id"}},
           .body = Json{{"receive_id", rc->chatID}, {"msg_type", "interactive"}, {"content", message_content},
                        {"uuid", uuid}}};
    op_text = "send preview";
  }
  std::optional<APIResponse> res;
  // The token refresh sits inside the transient retry, so each repeat can renew the token. The
  // request is built once, outside both, and every attempt sends the same body.
  VT_CHECK(withTransientRetry(c, "send preview", [&]() -> Status {
    return withFreshTenantAccessTokenRetry(c, "send preview", [&](const OpenClient& cl, const RequestOptions& o) -> Status {
      auto r = cl.Do(c, req, o);
      // Judged before the answer is moved out, since the judge reads it.
      auto st = judgeMessageCall(platformName, op_text, r);
      if (r) res = std::move(*r);
      return st;
    });
  }));
  std::string message_id;
  if (res && res->data.is_object()) message_id = res->data.value("message_id", "");
  // Without an id the message could be neither patched nor deleted later, so no handle is given
  // even though the call was accepted.
  if (message_id.empty()) return Fail(NewError(platformName + ": send preview: no message ID returned"));

  // An any needs a copyable value and the handle holds a mutex, hence the shared pointer. Copies
  // of the PreviewHandle then share one lock and one sequence.
  auto h = std::make_shared<feishuPreviewHandle>();
  h->messageID = std::move(message_id);
  h->chatID = rc->chatID;
  h->cardID = std::move(card_id);
  return core::PreviewHandle(std::move(h));
}

// Wrapped for token refresh only: a reset connection fails it at once, and SendPreviewStart goes
// on with the inline card.
Result<std::string> Platform::createCardEntity(const ctx::Context& c, const std::string& card_json) {
  const APIRequest req{.method = "POST",
                       .path = "/open-apis/cardkit/v1/cards",
                       .body = Json{{"type", "card_json"}, {"data", card_json}}};
  std::string card_id;
  VT_CHECK(withFreshTenantAccessTokenRetry(c, "create card entity", [&](const OpenClient& cl, const RequestOptions& o) -> Status {
    auto r = cl.Do(c, req, o);
    VT_CHECK(judgeCardKit(platformName, "create card entity", r));
    card_id = r->data.is_object() ? r->data.value("card_id", "") : "";
    return Status{};
  }));
  // An empty cardID means inline everywhere else, so it must not be returned as a success.
  if (card_id.empty()) return Fail(NewError(platformName + ": create card entity: empty card_id in response"));
  return card_id;
}

Status Platform::UpdateMessage(const ctx::Context& c, const core::PreviewHandle& handle, const std::string& content) {
  if (!useInteractiveCard) return Fail(core::ErrNotSupported);
  feishuPreviewHandle* h = asHandle(handle);
  if (!h) return Fail(NewError(fmt::format("{}: invalid preview handle type {}", platformName, valueType(handle))));
  std::string card;
  if (isCardJSON(content)) {
    // Recorded before sending, so a card whose update fails or is cancelled is still the one
    // SetPreviewStatus recolours. The lock ends with this block because the delivery may take it
    // again.
    std::lock_guard lock(h->mu);
    h->lastContent = content;
    card = content;
  } else if (auto [payload, ok] = core::ParseProgressCardPayload(content); ok) {
    // Neither this form nor the text below touches lastContent: the status is applied to the last
    // real card JSON.
    card = buildProgressCardJSONFromPayload(payload);
  } else {
    // Text without markdown skips the preprocessing, but its URLs are sanitized too.
    card = buildCardJSON(sanitizeMarkdownURLs(containsMarkdown(content) ? preprocessFeishuMarkdown(content) : content));
  }
  return deliverPreviewCard(*this, c, handle, *h, card);
}

Status Platform::UpdateMessageWithStatusFooter(const ctx::Context& c, const core::PreviewHandle& handle,
                                               const std::string& content, const std::string& footer) {
  if (!useInteractiveCard) return Fail(core::ErrNotSupported);
  // A blank footer counts as none. UpdateMessage then also recognises card JSON and records it,
  // which the path below does not do.
  if (text::TrimUnicodeSpace(footer).empty()) return UpdateMessage(c, handle, content);
  feishuPreviewHandle* h = asHandle(handle);
  if (!h) return Fail(NewError(fmt::format("{}: invalid preview handle type {}", platformName, valueType(handle))));
  const std::string card = buildCardJSONWithStatusFooter(sanitizeMarkdownURLs(preprocessFeishuMarkdown(content)),
                                                         sanitizeMarkdownURLs(preprocessFeishuMarkdown(footer)));
  return deliverPreviewCard(*this, c, handle, *h, card);
}

Status Platform::updateCardEntity(const ctx::Context& c, const core::PreviewHandle& handle,
                                  const std::string& card_json) {
  feishuPreviewHandle* h = asHandle(handle);
  if (!h) return Fail(NewError(fmt::format("{}: invalid preview handle type {}", platformName, valueType(handle))));
  // Held across the call, as for frames: the platform takes the numbers
  // only in increasing order.
  std::lock_guard lock(h->mu);
  if (h->cardID.empty()) return Fail(NewError(platformName + ": updateCardEntity: cardID not set"));
  // Numbered once, outside the token retry: a replay carries the same number and body. A failed
  // call does not give its number back.
  const APIRequest req = updateEntityRequest(h->cardID, card_json, ++h->sequence);
  return withFreshTenantAccessTokenRetry(c, "update card entity", [&](const OpenClient& cl, const RequestOptions& o) {
    return judgeCardKit(platformName, "update card entity", cl.Do(c, req, o));
  });
}

Status Platform::patchCardMessage(const ctx::Context& c, const std::string& message_id, const std::string& card_json) {
  // A patch has no number and carries the whole card, so sending it again after a reset leads to
  // the same result; entity changes are not repeated that way.
  const APIRequest req = patchRequest(message_id, card_json);
  return withTransientRetry(c, "patch message", [&]() -> Status {
    return withFreshTenantAccessTokenRetry(c, "patch message", [&](const OpenClient& cl, const RequestOptions& o) {
      return judgeMessageCall(platformName, "patch message", cl.Do(c, req, o));
    });
  });
}

Status Platform::StreamRichCardText(const ctx::Context& c, const core::PreviewHandle& handle,
                                    const std::string& full_text) {
  feishuPreviewHandle* h = asHandle(handle);
  if (!h)
    return Fail(NewError(
        fmt::format("{}: StreamRichCardText: invalid preview handle type {}", platformName, valueType(handle))));
  // Held across the call: frames of one preview go out one at a time, in
  // increasing sequence order.
  std::lock_guard lock(h->mu);
  // An inline card has no entity whose element could be replaced; the caller has to use
  // UpdateMessage instead.
  if (h->cardID.empty()) return Fail(core::ErrNotSupported);
  const int64_t sequence = ++h->sequence;
  const APIRequest req{.method = "PUT",
                       .path = "/open-apis/cardkit/v1/cards/" + escapePathSegment(h->cardID) + "/elements/" +
                               kStreamElementID + "/content",
                       .body = Json{{"content", full_text}, {"sequence", sequence}}};
  auto st =
      withFreshTenantAccessTokenRetry(c, "stream rich card text", [&](const OpenClient& cl, const RequestOptions& o) {
        return judgeCardKit(platformName, "stream rich card text", cl.Do(c, req, o));
      });
  // Only the rate limit is turned into success. Other failures, a reset connection among them, go
  // back to the caller.
  if (!st && isFeishuCardError(st.error(), errFeishuCardRateLimited)) {
    int64_t code = 0;
    // Follows the chain to its null end to find the code, which is needed only for the log line.
    for (const Error* e = &st.error(); *e; e = &(*e)->Unwrap()) {
      if (auto p = std::dynamic_pointer_cast<const feishuCardAPIError>(*e)) code = p->Code;
    }
    // Each frame carries the whole text: the next one that gets through
    // shows everything.
    log::Debug(platformName + ": stream rich card text rate limited; skipping frame", {{"code", code}});
    return {};
  }
  return st;
}

void Platform::SetPreviewStatus(const core::PreviewHandle& handle, const core::CardStatus& status) {
  feishuPreviewHandle* h = asHandle(handle);
  if (!h) return;
  std::unique_lock lock(h->mu);
  // Stored even when no card JSON has been given yet; in that case nothing is sent.
  h->status = status;
  const std::string last = h->lastContent;
  if (last.empty()) return;
  const std::string card = previewStatusCardJSON(last, status);
  if (card.empty()) return;
  // Its own context: the patch goes out even when the run was cancelled.
  const ctx::Context c = ctx::Background().WithTimeout(std::chrono::seconds(5));
  APIRequest req;
  if (h->cardID.empty()) {
    // messageID does not change once the handle exists, so the patch needs no lock and other calls
    // on the handle need not wait for it.
    lock.unlock();
    req = patchRequest(h->messageID, card);
  } else {
    // The message keeps showing the entity: the entity takes the card, its
    // number sent in order like the others (the lock is kept for the call).
    req = updateEntityRequest(h->cardID, card, ++h->sequence);
  }
  // A single attempt without the retry wrappers, bounded by the five seconds above.
  auto r = client->Do(c, req);
  c.Cancel();
  if (!r) {
    log::Debug("feishu: set preview status patch failed", {{"error", ErrorText(r.error())}});
  } else if (r->code != 0) {
    log::Debug("feishu: set preview status patch failed", {{"code", r->code}, {"msg", r->msg}});
  }
}

Status Platform::DeletePreviewMessage(const ctx::Context& c, const core::PreviewHandle& handle) {
  if (!useInteractiveCard) return Fail(core::ErrNotSupported);
  feishuPreviewHandle* h = asHandle(handle);
  if (!h) return Fail(NewError(fmt::format("{}: invalid preview handle type {}", platformName, valueType(handle))));
  // Deletes the message only. The entity and the handle stay, so a later update of an entity
  // preview is still sent.
  const APIRequest req{.method = "DELETE", .path = "/open-apis/im/v1/messages/" + escapePathSegment(h->messageID)};
  return withTransientRetry(c, "delete preview message", [&]() -> Status {
    return withFreshTenantAccessTokenRetry(c, "delete preview message",
                                           [&](const OpenClient& cl, const RequestOptions& o) {
                                             return judgeMessageCall(platformName, "delete preview message",
                                                                     cl.Do(c, req, o));
                                           });
  });
}

// The unnamed string is not used; the card is built from the other arguments.
std::string Platform::BuildRichCard(const core::CardStatus& status, const std::string&,
                                    const std::vector<core::ToolStep>& steps, const std::string& markdown,
                                    bool streaming, const std::string& status_footer) {
  return buildRichCard(status, steps, markdown, streaming, status_footer);
}

}  // namespace vantri::ostrel::feishu
