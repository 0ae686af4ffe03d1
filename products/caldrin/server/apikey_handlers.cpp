// The caller's own API keys, and the public verification of a key.
#include "platform/auth/security_service.h"
#include "platform/http/context.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/apikey/apikey.h"
#include "products/caldrin/server/server.h"

namespace vantri::caldrin::server {

namespace {

struct createRequest {
  std::string name;
  std::vector<std::string> scopes;
  std::optional<Time> expires_at;
};

Result<createRequest> readCreate(const Json& j) {
  auto bad = [](const std::string& what) { return Fail(ierr::NewInvalidRequestError("invalid JSON body: " + what)); };
  createRequest out;
  if (!j.is_object()) return bad("want an object");
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return bad("name: want a string");
    out.name = it->get<std::string>();
  }
  if (auto it = j.find("scopes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return bad("scopes: want a list of strings");
    for (const auto& s : *it) {
      if (!s.is_string()) return bad("scopes: want a list of strings");
      out.scopes.push_back(s.get<std::string>());
    }
  }
  if (auto it = j.find("expires_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return bad("expires_at: want an RFC 3339 time");
    auto t = text::ParseRFC3339(it->get<std::string>());
    if (!t) return bad("expires_at: " + ErrorText(t.error()));
    out.expires_at = *t;
  }
  return out;
}

// Three non-empty parts separated by ".".
bool isTokenShape(std::string_view v) {
  const auto parts = text::Split(v, ".");
  if (parts.size() != 3) return false;
  for (const auto& p : parts)
    if (p.empty()) return false;
  return true;
}

// Keys are managed under a token sign-in: a key cannot mint further keys
// (they would outlive its revocation), list or revoke them. Answers the
// refusal and reports true for a request admitted by an API key.
bool refuseKeyCaller(http::Context& c) {
  if (!byAPIKey(c)) return false;
  errorResponse(c, ierr::New(ierr::ErrAuthorization, "API keys are managed after a token sign-in, not with an API key"));
  return true;
}

}  // namespace

// The key from the Authorization header, else the body's "key", else the
// query's "key" (POST with a header or body is the documented form: a query
// string can end up in logs along the way).
void Server::handleVerifyAPIKey(http::Context& c) {
  std::string key;
  std::string header(text::TrimUnicodeSpace(c.Header("Authorization")));
  if (header.starts_with("Bearer ")) header = std::string(text::TrimUnicodeSpace(header.substr(7)));
  if (header.starts_with(apikey::kKeyPrefix)) {
    key = header;
  } else if (isTokenShape(header)) {
    if (!securityService || !securityService->ParseToken(c, header))
      return errorResponse(c, ierr::New(ierr::ErrAuthentication, "invalid token"));
  }
  if (key.empty() && !c.Body().empty()) {
    if (auto body = decodeJSON(c); body && body->is_object())
      if (auto it = body->find("key"); it != body->end() && it->is_string())
        key = std::string(text::TrimUnicodeSpace(it->get<std::string>()));
  }
  if (key.empty()) key = std::string(text::TrimUnicodeSpace(c.Query("key")));
  if (key.empty())
    return errorResponse(c, ierr::NewInvalidRequestError(
                                "缺少 API Key：请用 Authorization: Bearer 头提供（或 ?key= 查询参数）"));
  auto owner = apiKeys->ValidateKey(c, key);
  if (!owner) return errorResponse(c, owner.error());
  // Valid only while the key opens the routes: its owner exists and is not locked.
  if (auto state = activeKeyOwner(c, owner->UserID); !state) return errorResponse(c, state.error());
  okResponse(c, Json{{"user_id", owner->UserID}, {"scopes", owner->Scopes}, {"valid", true}});
}

void Server::handleCreateAPIKey(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto body = decodeJSON(c);
  if (!body) return errorResponse(c, body.error());
  auto req = readCreate(*body);
  if (!req) return errorResponse(c, req.error());
  auto created = apiKeys->CreateKey(c, req->name, currentUserID(c), req->expires_at, req->scopes);
  if (!created) return errorResponse(c, created.error());
  okResponse(c, Json{{"api_key", created->plain}, {"key", apikey::ToJson(created->key)}}, 201);
}

void Server::handleListAPIKeys(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto keys = apiKeys->ListKeys(c, currentUserID(c));
  if (!keys) return errorResponse(c, keys.error());
  Json out = Json::array();
  for (const auto& k : *keys) out.push_back(apikey::ToJson(k));
  okResponse(c, std::move(out));
}

void Server::handleRevokeAPIKey(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto id = parseUintParam(c, "id");
  if (!id) return errorResponse(c, id.error());
  if (auto st = apiKeys->RevokeKey(c, *id, currentUserID(c)); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"revoked", true}, {"id", *id}});
}

void Server::handleDeleteAPIKey(http::Context& c) {
  if (refuseKeyCaller(c)) return;
  auto id = parseUintParam(c, "id");
  if (!id) return errorResponse(c, id.error());
  if (auto st = apiKeys->DeleteKey(c, *id, currentUserID(c)); !st) return errorResponse(c, st.error());
  okResponse(c, Json{{"deleted", true}, {"id", *id}});
}

}  // namespace vantri::caldrin::server
