// Creating, listing and deleting API keys.
#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/server/respond.h"
#include "products/dorvane/server/server.h"

namespace vantri::dorvane::server {

namespace {

// API keys are managed after a token sign-in: a stolen key must not mint,
// list or keep its successors. Writes the refusal and answers true for a
// request admitted by an API key.
bool refuseKeyCaller(http::Context& c) {
  const access::Principal* p = access::GetPrincipal(c);
  if (p && !p->ByAPIKey) return false;
  fail(c, access::Coded("AUTHZ_ERROR", 403, "API Key 只能在令牌登录后管理"));
  return true;
}

}  // namespace

void Server::handleListAPIKeys(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto keys = accessSvc->ListAPIKeys(c, c.Query("user_id"));
  if (!keys) return fail(c, keys.error());
  Json out = Json::array();
  for (const auto& k : *keys) out.push_back(access::ToJson(k));
  ok(c, std::move(out));
}

void Server::handleCreateAPIKey(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto body = decodeJSON(c);
  if (!body) return fail(c, body.error());
  std::string user_id, name, expires_text;
  if (auto st = member(*body, "user_id", user_id); !st) return fail(c, st.error());
  if (auto st = member(*body, "name", name); !st) return fail(c, st.error());
  if (auto st = member(*body, "expires_at", expires_text); !st) return fail(c, st.error());
  std::optional<Time> expires_at;
  if (!expires_text.empty()) {
    auto t = text::ParseRFC3339(expires_text);
    if (!t) return fail(c, ierr::NewInvalidRequestError("invalid JSON body: \"expires_at\" is not an RFC 3339 time"));
    expires_at = *t;
  }
  const std::string self = c.GetString(ctx::kUserID);
  std::string owner(text::TrimUnicodeSpace(user_id));
  if (owner.empty()) owner = self;
  // A key acts with its owner's rights: one for somebody else is made only
  // by a caller who already holds every right.
  if (owner != self) {
    const access::Principal* p = access::GetPrincipal(c);
    if (!p || !p->IsSuper) return fail(c, access::Coded("AUTHZ_ERROR", 403, "无权为其他用户创建 API Key"));
  }
  auto key = accessSvc->CreateAPIKey(c, owner, name, expires_at);
  if (!key) return fail(c, key.error());
  okStatus(c, 201,
           Json{{"key", *key},
                {"prefix", access::KeyPrefix(*key)},
                {"name", name},
                {"expires_at", expires_at ? Json(text::FormatRFC3339(*expires_at)) : Json()}});
}

void Server::handleDeleteAPIKey(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto id = parseUintParam(c, "id");
  if (!id) return fail(c, ierr::NewInvalidRequestError("invalid api key id"));
  if (auto st = accessSvc->RevokeAPIKey(c, *id); !st) return fail(c, st.error());
  ok(c, Json{{"id", *id}, {"deleted", true}});
}

}  // namespace vantri::dorvane::server
