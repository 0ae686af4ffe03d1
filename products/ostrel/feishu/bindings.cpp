/*
 * Keeps the links from Feishu open ids to platform users as database rows keyed by open id. The
 * two changing handlers check their input before touching the database, and every handler answers
 * through the envelope helpers and returns at the first failure. A saved link holds the user's id,
 * looked up from the username in the request body, together with the caller and the time. Changes
 * are logged once the database has accepted them.
 */
#include "products/ostrel/feishu/bindings.h"

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/json/json.h"
#include "platform/model/identity.h"
#include "platform/model/json.h"
#include "products/ostrel/envelope/envelope.h"

namespace vantri::ostrel::feishu {

namespace {
// 1 MiB, or 1048576 bytes; a body of exactly that size is still accepted.
constexpr size_t kMaxBody = size_t{1} << 20;
constexpr size_t kMaxOpenID = 128;  // the width of the open_id column

// An open id every database stores as sent: within the column, UTF-8, no NUL.
bool storableText(std::string_view s) {
  // Walks by code point, not by byte: i advances by n, so a zero n has to end the loop as a
  // failure or it would never finish.
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = text::DecodeUtf8(s, i, cp);
    if (n == 0 || cp == 0) return false;
    i += n;
  }
  return true;
}
// The limit counts bytes, so 43 three-byte characters (129 bytes) are refused.
bool storableOpenID(std::string_view id) { return id.size() <= kMaxOpenID && storableText(id); }

// Refusals take the administrator routes' form: {"code":<code>,"error":<detail>}.
void invalid(http::Context& c, std::string detail) {
  envelope::CodeError(c, ierr::NewInvalidRequestError(std::move(detail)));
}
}  // namespace

BindingHandler::BindingHandler(db::Database db, log::Logger logger) : db(std::move(db)), logger(std::move(logger)) {}

// The three lambdas each hold a share of h, so the handler lives as long as the routes do.
void BindingHandler::RegisterRoutes(http::RouterGroup& admin, std::shared_ptr<BindingHandler> h) {
  admin.GET("/feishu/bindings", [h](http::Context& c) { h->List(c); });
  admin.PUT("/feishu/bindings/:open_id", [h](http::Context& c) { h->Put(c); });
  admin.DELETE("/feishu/bindings/:open_id", [h](http::Context& c) { h->Delete(c); });
}

void BindingHandler::List(http::Context& c) const {
  // Newest first; open_id settles the order of rows with the same time.
  auto rows = db::Find<FeishuUserBinding>(c, db, "", {}, {.order_by = "created_at DESC, open_id"});
  if (!rows) return envelope::CodeError(c, rows.error());
  Json out = Json::array();
  for (const auto& b : *rows) out.push_back(model::ToJson(b));
  envelope::Ok(c, std::move(out));
}

void BindingHandler::Put(http::Context& c) const {
  if (c.Body().size() > kMaxBody) return envelope::CodeError(c, http::ErrBodyTooLarge());
  const std::string open_id = c.Param("open_id");
  if (text::TrimSpace(open_id).empty()) return invalid(c, "open_id 不能为空");
  if (!storableOpenID(open_id)) return invalid(c, "open_id 不合法");
  auto body = json::Parse(c.Body());
  if (!body || !body->is_object()) return invalid(c, "请求体不合法");
  auto it = body->find("username");
  if (it == body->end() || !it->is_string() || text::TrimSpace(it->get<std::string>()).empty())
    return invalid(c, "username 不能为空");
  const std::string username = it->get<std::string>();
  // A name with a NUL gets the unknown-name answer without being passed to the query.
  if (username.find('\0') != std::string::npos)
    return envelope::CodeError(c, ierr::NewNotFoundError("用户不存在: " + username));
  auto user = db::First<model::User>(c, db, "username = ?", {username});
  // Two outcomes are kept apart: the query itself failing, and a query that worked but found no
  // user.
  if (!user) return envelope::CodeError(c, user.error());
  if (!*user) return envelope::CodeError(c, ierr::NewNotFoundError("用户不存在: " + username));
  FeishuUserBinding b{.OpenID = open_id,
                      .UserID = (*user)->ID,
                      .CreatedBy = c.GetString(ctx::kUserID),
                      .CreatedAt = text::Now()};
  // open_id is the conflict key, so a PUT for an id already bound rebinds it.
  if (auto st = db::Upsert(c, db, b, {"open_id"}); !st) return envelope::CodeError(c, st.error());
  logger.Info(c, "feishu binding saved", {{"open_id", open_id}, {"user_id", b.UserID}, {"by", b.CreatedBy}});
  envelope::Ok(c, model::ToJson(b));
}

void BindingHandler::Delete(http::Context& c) const {
  const std::string open_id(c.Param("open_id"));
  if (!storableOpenID(open_id)) return invalid(c, "open_id 不合法");
  auto n = db::Delete<FeishuUserBinding>(c, db, "open_id = ?", {open_id});
  if (!n) return envelope::CodeError(c, n.error());
  if (*n == 0) return envelope::CodeError(c, ierr::NewNotFoundError("绑定不存在: " + open_id));
  logger.Info(c, "feishu binding deleted", {{"open_id", open_id}, {"by", c.GetString(ctx::kUserID)}});
  envelope::Ok(c, Json{{"open_id", open_id}}, "deleted");
}

}  // namespace vantri::ostrel::feishu
