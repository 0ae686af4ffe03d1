/*
 * Decides whether an agent's request may go on by comparing the token it presents with the hash
 * stored under its name. Both checks first deal with names that have no usable hash, which pass
 * only when strict mode is off. They then refuse in a fixed order: revoked, blank token, wrong
 * token, so a revoked agent with the right token still hears that it is revoked.
 */
#include "products/dorvane/envmgr/agent_auth.h"

#include <cstdlib>
#include <optional>

#include "platform/config/hotreload.h"
#include "platform/db/crud.h"
#include "platform/http/context.h"
#include "platform/text/text.h"
#include "products/dorvane/access/access.h"
#include "products/dorvane/envmgr/records.h"
#include "products/dorvane/envmgr/service.h"

namespace vantri::dorvane::envmgr {

namespace {

Error Refused(const char* code, std::string detail) { return access::Coded(code, 401, std::move(detail)); }

Result<std::optional<Agent>> agentByName(const ctx::Context& c, const db::Database& db, const std::string& name) {
  return db::First<Agent>(c, db, "name = ?", {name});
}

// A hash of blanks counts as no registration at all, so such a row takes the strict-mode branch
// even when a token is presented.
bool hasHash(const Agent& a) { return !text::TrimSpace(a.TokenHash).empty(); }

bool blank(const std::string& token) { return text::TrimSpace(token).empty(); }

}  // namespace

bool agentAuthStrictEnabled() {
  const char* v = std::getenv("AGENT_AUTH_STRICT");
  // An unset variable is read as "", which doesn't switch the check off.
  return !config::envFlagDisabled(v ? v : "");
}

Result<TokenVerdict> verifyAgentTokenHash(const ctx::Context& c, const db::Database& db, const std::string& agent_name,
                                          const std::string& token) {
  VT_TRY(auto a, agentByName(c, db, agent_name));
  if (!a || !hasHash(*a)) return TokenVerdict{};
  return TokenVerdict{.registered = true, .valid = VerifyAgentToken(token, a->TokenHash)};
}

Status checkAgentToken(const ctx::Context& c, const db::Database& db, const std::string& agent_name,
                       const std::string& token) {
  // One read: registration, revocation and the token from the same row.
  VT_TRY(auto a, agentByName(c, db, agent_name));
  if (!a || !hasHash(*a)) {
    if (agentAuthStrictEnabled())
      return Fail(Refused("AUTHZ_ERROR", "agent 未登记，拒绝访问（AGENT_AUTH_STRICT 严格模式）"));
    return {};
  }
  if (a->Status == kAgentRevoked) return Fail(Refused("AUTHZ_ERROR", "agent 已吊销，拒绝访问"));
  if (blank(token)) return Fail(Refused("AUTHZ_ERROR", "agent token 缺失"));
  // The pull answers a wrong token with AUTH_ERROR, the report with AUTHZ_ERROR; the test table
  // pins both.
  if (!VerifyAgentToken(token, a->TokenHash)) return Fail(Refused("AUTH_ERROR", "agent token 校验失败"));
  return {};
}

Status checkReportToken(const ctx::Context& c, const db::Database& db, const std::string& agent_name,
                        const std::string& token) {
  VT_TRY(auto verdict, verifyAgentTokenHash(c, db, agent_name, token));
  if (!verdict.registered) {
    if (agentAuthStrictEnabled())
      return Fail(Refused("AUTHZ_ERROR", "agent 未登记，拒绝上报（AGENT_AUTH_STRICT 严格模式）"));
    return {};
  }
  VT_TRY(auto a, agentByName(c, db, agent_name));
  // The row can vanish between the two reads. The agent is then refused, not treated as
  // unregistered, even with strict mode off.
  if (!a) return Fail(Refused("AUTHZ_ERROR", "agent 已不存在，拒绝上报"));
  if (a->Status == kAgentRevoked) return Fail(Refused("AUTHZ_ERROR", "agent 已吊销，拒绝上报"));
  if (blank(token)) return Fail(Refused("AUTHZ_ERROR", "agent token 缺失"));
  if (!verdict.valid) return Fail(Refused("AUTHZ_ERROR", "agent token 校验失败"));
  return {};
}

std::string agentTokenFrom(const http::Context& c) {
  if (std::string q = c.Query("token"); !q.empty()) return q;
  const std::string h = c.Header("Authorization");
  // The scheme must match in case. "Bearer " alone is exactly 7 characters long, so substr(7)
  // gives an empty token and doesn't throw.
  if (h.size() >= 7 && h.starts_with("Bearer ")) return std::string(text::TrimSpace(std::string_view(h).substr(7)));
  return {};
}

}  // namespace vantri::dorvane::envmgr
