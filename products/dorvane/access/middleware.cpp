// The authentication and permission middlewares and their refusals.
#include <memory>

#include "platform/http/context.h"
#include "platform/text/text.h"
#include "platform/util/uuid.h"
#include "products/dorvane/access/access.h"

namespace vantri::dorvane::access {

namespace {

// The one place that shapes a refusal, so that each carries the request id by which its log lines
// and audit row can be found.
void abortWith(http::Context& c, int status, int code, const std::string& message) {
  c.AbortWithJSON(status, Json{{"code", code}, {"message", message}, {"request_id", requestID(c)}});
}

}  // namespace

// The id the request-id middleware stored, so that the answer, the response
// header, the logs and the audit row carry one id; the request's header or
// a new UUID when nothing was stored.
std::string requestID(const http::Context& c) {
  if (auto stored = c.GetString("request_id"); !stored.empty()) return stored;
  if (auto header = std::string(text::TrimSpace(c.Header("X-Request-ID"))); !header.empty()) return header;
  return util::NewUUID();
}

void abortAuthn(http::Context& c, const std::string& message) { abortWith(c, 401, 40101, message); }
void abortForbidden(http::Context& c, const std::string& message) { abortWith(c, 403, 40301, message); }

// The cast names the exact type Authn stores, a shared_ptr to a const Principal; storing another
// type under this key would make every lookup null. The pointer returned is borrowed from the
// context's entry and must not outlive it.
const Principal* GetPrincipal(const http::Context& c) {
  const std::any* v = c.Get(kPrincipalKey);
  if (!v) return nullptr;
  const auto* p = std::any_cast<std::shared_ptr<const Principal>>(v);
  return p ? p->get() : nullptr;
}

// A bearer token is preferred; X-API-Key is read when there is none or it is blank after trimming.
// The "Bearer " prefix is matched with its case. A missing credential and a rejected one get the
// same answer, so the caller cannot tell them apart.
Middleware Authn(std::shared_ptr<AccessService> svc) {
  return [svc = std::move(svc)](http::Context& c) {
    std::string credential;
    if (const std::string auth = c.Header("Authorization"); auth.starts_with("Bearer "))
      credential = std::string(text::TrimSpace(std::string_view(auth).substr(7)));
    if (credential.empty()) credential = std::string(text::TrimSpace(c.Header("X-API-Key")));
    if (credential.empty()) return abortAuthn(c, "未认证");
    auto p = svc->Authenticate(c, credential);
    if (!p) return abortAuthn(c, "未认证");
    auto principal = std::make_shared<const Principal>(std::move(*p));
    c.Set(std::string(ctx::kUserID), principal->UserID);
    c.Set(std::string(ctx::kUsername), principal->Username);
    c.Set(std::string(ctx::kRoles), principal->Roles);
    c.Set(std::string(kPrincipalKey), principal);
  };
}

// Has to run after Authn, which stores the principal. Without one the answer is 403, not 401.
Middleware RequirePerm(std::shared_ptr<AccessService> svc, std::string permission) {
  return [svc = std::move(svc), permission = std::move(permission)](http::Context& c) {
    const Principal* p = GetPrincipal(c);
    if (!p) return abortForbidden(c, "未认证");
    if (!svc->Authorize(c, p, permission)) return abortForbidden(c, "无权限执行该操作");
  };
}

}  // namespace vantri::dorvane::access
