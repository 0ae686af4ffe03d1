// The token checks of the two public agent routes (the desired-state pull
// and the status report): a registered agent must present the bootstrap
// token whose hash it was registered with; an agent name without a
// registration is refused too unless AGENT_AUTH_STRICT is set to "0",
// "false", "no" or "off".
//
//   VT_CHECK(envmgr::checkAgentToken(ctx, db, name, envmgr::agentTokenFrom(c)));    // pull
//   VT_CHECK(envmgr::checkReportToken(ctx, db, name, envmgr::agentTokenFrom(c)));   // report
//
// Refusals are AUTHZ_ERROR or AUTH_ERROR with status 401; a failed read of
// env_agents comes back as the database error itself, never a pass.
#pragma once

#include <string>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/ierr/error.h"

namespace vantri::http {
class Context;
}

namespace vantri::dorvane::envmgr {

// Read at every check: on unless AGENT_AUTH_STRICT is one of the four
// words that turn it off.
bool agentAuthStrictEnabled();

struct TokenVerdict {
  // A row of that name with a non-blank token hash.
  bool registered = false;
  // The token hashes to the stored hash.
  bool valid = false;
};
// The agent of exactly that name against the token as passed.
Result<TokenVerdict> verifyAgentTokenHash(const ctx::Context& c, const db::Database& db, const std::string& agent_name,
                                          const std::string& token);

Status checkAgentToken(const ctx::Context& c, const db::Database& db, const std::string& agent_name,
                       const std::string& token);
Status checkReportToken(const ctx::Context& c, const db::Database& db, const std::string& agent_name,
                        const std::string& token);

// The token a request presents: the "token" query value when not empty
// (untrimmed), else what follows "Bearer " in Authorization (trimmed),
// else "".
std::string agentTokenFrom(const http::Context& c);

}  // namespace vantri::dorvane::envmgr
