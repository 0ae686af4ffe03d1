// Retries of open-platform calls: transient network failures are repeated
// with a growing, jittered pause; a rejected tenant token is replaced once
// through the replay client. The usual form:
//
//   std::optional<APIResponse> res;
//   auto st = p.withTransientRetry(c, "reply", [&] {
//     return p.withFreshTenantAccessTokenRetry(c, "reply", [&](const OpenClient& cl, const RequestOptions& o) {
//       ...cl.Do(c, req, o)...   // keep the answer in res
//     });
//   });
//
// A send that carries the platform's "uuid" takes it once before the
// wrappers (newRequestUUID) so that every retry sends the same value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "products/ostrel/feishu/openapi.h"

namespace vantri::ostrel::feishu {

using RetryAction = std::function<Status()>;
using ClientAction = std::function<Status(const OpenClient& client, const RequestOptions& options)>;

// The pause between runs of withTransientRetry: a sleep that ends early when
// the context ends (false then). Replaceable for tests.
using RetrySleeper = std::function<bool(const ctx::Context& c, std::chrono::nanoseconds d)>;

// Failed card-entity calls.
class feishuCardAPIError : public ErrorNode {
 public:
  feishuCardAPIError(std::string api, int64_t code, std::string msg, int64_t sub_code)
      : API(std::move(api)), Code(code), Msg(std::move(msg)), SubCode(sub_code) {}
  std::string API;
  int64_t Code = 0;
  std::string Msg;
  int64_t SubCode = 0;
  std::string Error() const override;
  // errFeishuCardRateLimited: Code 230020. errFeishuCardTableLimit: Code
  // 230099, SubCode 11310 and "table number over limit" in Msg (any case).
  bool Is(const vantri::Error& target) const;
};

extern const vantri::Error errFeishuCardRateLimited;  // "feishu card rate limited"
extern const vantri::Error errFeishuCardTableLimit;   // "feishu card table limit"

// A feishuCardAPIError with the number after "ErrCode:" in msg as SubCode.
vantri::Error classifyFeishuCardAPIError(const std::string& api, int64_t code, const std::string& msg);
// Is() that also asks each feishuCardAPIError of the chain for the kinds.
bool isFeishuCardError(const vantri::Error& err, const vantri::Error& kind);

bool isTenantAccessTokenInvalid(const vantri::Error& err);
bool isTransientError(const vantri::Error& err);

std::shared_ptr<OpenClient> newFeishuReplayClient(const std::string& app_id, const std::string& app_secret,
                                                  const std::string& domain);

// A new value for the "uuid" field of a create or reply (random, 32 hex digits).
std::string newRequestUUID();

}  // namespace vantri::ostrel::feishu
