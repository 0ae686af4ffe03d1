// The two HTTP routes of the hub.
#include <algorithm>

#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/notify/notify.h"
#include "platform/text/text.h"

namespace vantri::notify {

namespace {

struct sendRequest {
  std::string channel;
  std::string title;
  std::string body;
  Metadata meta;
};

// Reads the request's four keys; other keys are ignored, null counts as absent.
Status FromJson(const Json& j, sendRequest& out) {
  if (!j.is_object()) return Fail(NewError("the body is not a JSON object"));
  // An absent key leaves the empty string in place, so the caller can't tell a missing title from
  // "". A number or object fails at once, with the key quoted in the message.
  for (auto [key, field] : {std::pair{"channel", &out.channel}, {"title", &out.title}, {"body", &out.body}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(NewError(std::string("field ") + text::Quote(key) + " must be a text"));
    *field = it->get<std::string>();
  }
  if (auto it = j.find("meta"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(NewError("field \"meta\" must be an object of texts"));
    for (const auto& [k, v] : it->items()) {
      // A null inside meta keeps its key with an empty text, unlike a null at the top level, which
      // is skipped: {"a": null} gives meta["a"] = "".
      if (v.is_null()) {
        out.meta[k] = "";
        continue;
      }
      if (!v.is_string()) return Fail(NewError("field \"meta\" must be an object of texts: " + text::Quote(k)));
      out.meta[k] = v.get<std::string>();
    }
  }
  return {};
}

void notifyError(http::Context& c, const Error& err) {
  // Only an error that is itself coded keeps its status; wrapped ones are internal.
  if (auto q = std::dynamic_pointer_cast<const ierr::QuendelError>(err)) {
    c.JSON(q->Status, Json{{"code", q->Code}, {"error", q->Detail}});
    return;
  }
  c.JSON(500, Json{{"code", "INTERNAL_SERVER_ERROR"}, {"error", ErrorText(err)}});
}

void Invalid(http::Context& c, std::string message) {
  c.JSON(400, Json{{"code", "INVALID_REQUEST"}, {"error", std::move(message)}});
}

// The roles come from the request's context. With no list stored there the pointer is null and the
// answer is false; the match is exact, so "Admin" does not count.
bool IsAdmin(const http::Context& c) {
  const auto* roles = c.Ctx().ValueAs<std::vector<std::string>>(ctx::kRoles);
  return roles && std::find(roles->begin(), roles->end(), "admin") != roles->end();
}

}  // namespace

void RegisterRoutes(http::RouterGroup& group, std::shared_ptr<Hub> hub) {
  group.GET("/notify/channels", [hub](http::Context& c) {
    c.JSON(200, Json{{"code", 0}, {"data", {{"channels", hub->Channels()}}}});
  });

  group.POST("/notify/send", [hub](http::Context& c) {
    // The role is tested before the body is read, so a caller without it gets the authorization
    // error whatever was sent.
    if (!IsAdmin(c)) return notifyError(c, ierr::ErrAuthorization);
    auto body = c.BodyJson();
    if (!body) {
      if (Is(body.error(), http::ErrBodyTooLarge())) return notifyError(c, body.error());
      std::string why = "empty body";
      // The second parse serves only to get the parser's message for the reply; an empty body
      // keeps the fixed text.
      if (auto parsed = json::Parse(c.Body()); !parsed && !c.Body().empty())
        why = http::detail::StripJsonTag(ErrorText(parsed.error()));
      return Invalid(c, "请求体必须为 JSON 对象: " + why);
    }
    sendRequest req;
    if (auto st = FromJson(*body, req); !st) return Invalid(c, "请求体必须为 JSON 对象: " + ErrorText(st.error()));
    // Trimming is for this test only. A title of two spaces with the body "hi" passes, and the
    // title goes out untrimmed.
    if (text::TrimUnicodeSpace(req.title).empty() && text::TrimUnicodeSpace(req.body).empty())
      return Invalid(c, "title/body 至少提供一个");

    // A named channel gets the message alone. A missing, null or empty one means a broadcast.
    if (!req.channel.empty()) {
      if (auto st = hub->Send(c, req.channel, req.title, req.body, req.meta); !st) return notifyError(c, st.error());
      c.JSON(200, Json{{"code", 0}, {"data", {{"sent", Json::array({req.channel})}}}});
      return;
    }
    auto failures = hub->Broadcast(c, req.title, req.body, req.meta);
    // A single failed channel makes the whole reply a 500 that carries one text per failure.
    if (!failures.empty()) {
      Json texts = Json::array();
      for (const auto& f : failures) texts.push_back(ErrorText(f));
      c.JSON(500, Json{{"code", "NOTIFY_SEND_PARTIAL"}, {"error", "部分渠道发送失败"}, {"data", {{"failures", texts}}}});
      return;
    }
    c.JSON(200, Json{{"code", 0}, {"data", {{"sent", hub->Channels()}}}});
  });
}

}  // namespace vantri::notify
