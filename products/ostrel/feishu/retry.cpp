/*
 * Sends Feishu API calls and decides which failures are worth another run. callAPI joins two
 * layers: withTransientRetry outside repeats on network faults with growing waits, and
 * withFreshTenantAccessTokenRetry inside replays a call once with a new token when the first was
 * refused. Both judge by the error they get back, partly by its text, so the wording of the
 * messages built here matters. The card error helpers stand apart and turn the API's codes into
 * kinds a caller can ask for.
 */
#include "products/ostrel/feishu/retry.h"

#include <random>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/http/client.h"
#include "platform/log/log.h"
#include "platform/text/text.h"
#include "products/ostrel/feishu/platform.h"

namespace vantri::ostrel::feishu {

const vantri::Error errFeishuCardRateLimited = NewError("feishu card rate limited");
const vantri::Error errFeishuCardTableLimit = NewError("feishu card table limit");

namespace {

const RE2& subCodePattern() {
  static const RE2 re(R"(ErrCode:\s*(\d+))");
  return re;
}

// The generator must not be used from two threads at once, so hold rngMu around a draw.
std::mt19937_64& rng() {
  static std::mt19937_64 g{std::random_device{}()};
  return g;
}
std::mutex rngMu;

std::string formatDuration(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace

std::string feishuCardAPIError::Error() const {
  if (SubCode != 0) return fmt::format("feishu card {} failed: code={} sub_code={} msg={}", API, Code, SubCode, Msg);
  return fmt::format("feishu card {} failed: code={} msg={}", API, Code, Msg);
}

// The table limit needs the code, the sub code and the text together, so another failure under
// code 230099 isn't taken for it.
bool feishuCardAPIError::Is(const vantri::Error& target) const {
  if (target == errFeishuCardRateLimited) return Code == 230020;
  if (target == errFeishuCardTableLimit) {
    return Code == 230099 && SubCode == 11310 && text::ToLower(Msg).find("table number over limit") != std::string::npos;
  }
  return false;
}

// The sub code is read out of the message: "ErrCode: 11310" gives 11310. Without a match, or with
// digits that don't parse, it is 0, which stands for none.
vantri::Error classifyFeishuCardAPIError(const std::string& api, int64_t code, const std::string& msg) {
  int64_t sub = 0;
  std::string digits;
  if (RE2::PartialMatch(msg, subCodePattern(), &digits)) sub = text::ParseInt(digits).value_or(0);
  return std::make_shared<feishuCardAPIError>(api, code, msg, sub);
}

bool isFeishuCardError(const vantri::Error& err, const vantri::Error& kind) {
  if (vantri::Is(err, kind)) return true;
  // Walks the chain by pointer, outermost error first, until a null one ends it, so a card error
  // is found beneath its wrappers.
  for (const vantri::Error* e = &err; *e; e = &(*e)->Unwrap()) {
    if (auto p = std::dynamic_pointer_cast<const feishuCardAPIError>(*e); p && p->Is(kind)) return true;
  }
  return false;
}

// Looks in the text because callAPI puts the API's code and message there, as in "code=99991663".
bool isTenantAccessTokenInvalid(const vantri::Error& err) {
  if (!err) return false;
  std::string t = text::ToLower(err->Error());
  return t.find("99991663") != std::string::npos || t.find("invalid access token") != std::string::npos;
}

bool isTransientError(const vantri::Error& err) {
  if (!err) return false;
  if (vantri::Is(err, ErrConnReset()) || vantri::Is(err, ErrBrokenPipe())) return true;
  if (vantri::Is(err, http::ErrTimeout())) return true;
  if (vantri::Is(err, ErrEOF()) || vantri::Is(err, ErrUnexpectedEOF())) return true;
  // Catches faults that arrive only as text. The text isn't lowered, so these match by exact case.
  const std::string t = err->Error();
  for (const char* s : {"connection reset by peer", "broken pipe", "i/o timeout", "TLS handshake timeout",
                        "server misbehaving", "connection refused"}) {
    if (t.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string newRequestUUID() {
  std::lock_guard lock(rngMu);
  return fmt::format("{:016x}{:016x}", rng()(), rng()());
}

// The action may run up to four times, so it must bear repeating. An error that isn't transient is
// returned unchanged at once.
Status Platform::withTransientRetry(const ctx::Context& c, const std::string& operation, const RetryAction& action) {
  std::chrono::nanoseconds d = std::chrono::milliseconds(500);
  constexpr int kRuns = 4;
  for (int run = 1;; ++run) {
    auto st = action();
    if (st) {
      if (run > 1) log::Info(platformName + ": transient retry succeeded", {{"operation", operation}, {"attempt", run}});
      return st;
    }
    vantri::Error last = st.error();
    if (!isTransientError(last)) return st;
    if (run == kRuns) {
      return Fail(WrapText(fmt::format("{} failed after {} retries: {}", operation, kRuns - 1, last->Error()), last));
    }
    std::chrono::nanoseconds jitter{0};
    // A quarter of 0 would make the upper bound -1, which the distribution doesn't allow. At 500
    // ms the jitter stays just under 125 ms. The lock ends with this block, before the sleep.
    if (d.count() / 4 > 0) {
      std::lock_guard lock(rngMu);
      jitter = std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(0, d.count() / 4 - 1)(rng()));
    }
    const auto wait = d + jitter;
    log::Warn(platformName + ": transient error, retrying",
              {{"operation", operation}, {"attempt", run}, {"max_retries", kRuns - 1}, {"delay", formatDuration(wait)},
               {"error", last->Error()}});
    const bool slept = hooks.sleep ? hooks.sleep(c, wait) : c.Sleep(wait);
    d = std::min<std::chrono::nanoseconds>(2 * d, std::chrono::seconds(5));
    // The context can end just as the sleep does, hence the second test. A false from the sleep
    // hook may come without a context error, so ErrCanceled fills in.
    if (!slept || c.Done()) {
      vantri::Error why = c.Err() ? c.Err() : ctx::ErrCanceled();
      return Fail(WrapText(fmt::format("{}: {} retry cancelled: {} (last error: {})", platformName, operation,
                                       why->Error(), last->Error()),
                           why));
    }
  }
}

Status Platform::withFreshTenantAccessTokenRetry(const ctx::Context& c, const std::string& operation,
                                                 const ClientAction& action) {
  auto first = action(*client, RequestOptions{});
  if (first || !isTenantAccessTokenInvalid(first.error())) return first;
  auto token = fetchFreshTenantAccessToken(c);
  // Wraps the fetch error, so that the outer retry still recognises a network fault met while
  // fetching the token.
  if (!token) {
    return Fail(WrapText(fmt::format("{}: {} failed after token refresh attempt: {} (original error: {})",
                                     platformName, operation, token.error()->Error(), first.error()->Error()),
                         token.error()));
  }
  log::Warn(platformName + ": retrying request with fresh tenant access token", {{"operation", operation}});
  auto replay = replayAPIClient();
  // This result stands, even if the new token is refused too.
  return action(*replay, RequestOptions{.tenantAccessToken = *token});
}

Result<std::string> Platform::fetchFreshTenantAccessToken(const ctx::Context& c) {
  auto replay = replayAPIClient();
  auto t = replay->FetchTenantAccessToken(c);
  if (!t) return Fail(Wrap(platformName + ": fetch tenant access token: ", t.error()));
  if (t->code != 0) {
    return Fail(NewError(fmt::format("{}: fetch tenant access token code={} msg={}", platformName, t->code, t->msg)));
  }
  if (text::TrimSpace(t->token).empty()) {
    return Fail(NewError(platformName + ": fetch tenant access token returned empty token"));
  }
  return t->token;
}

std::shared_ptr<OpenClient> newFeishuReplayClient(const std::string& app_id, const std::string& app_secret,
                                                  const std::string& domain) {
  // The token cache is off so that a fetch doesn't hand back the token just refused.
  return std::make_shared<OpenClient>(OpenClient::Options{
      .appID = app_id, .appSecret = app_secret, .domain = domain.empty() ? kFeishuDomain : domain, .tokenCache = false});
}

std::shared_ptr<OpenClient> Platform::replayAPIClient() {
  // The lock keeps two threads from both making the client on first use.
  std::lock_guard lock(replayClientMu);
  if (!replayClient) replayClient = newFeishuReplayClient(appID, appSecret, domain);
  return replayClient;
}

Status Platform::callAPI(const ctx::Context& c, const std::string& operation, const APIRequest& req,
                         std::optional<APIResponse>* res) {
  return withTransientRetry(c, operation, [&]() -> Status {
    return withFreshTenantAccessTokenRetry(c, operation, [&](const OpenClient& cl, const RequestOptions& o) -> Status {
      // Clears what an earlier run left, so a run that fails in transport doesn't leave an old
      // response in res.
      if (res) res->reset();
      auto r = cl.Do(c, req, o);
      if (!r) return Fail(Wrap(fmt::format("{}: {} api call: ", platformName, operation), r.error()));
      const int64_t code = r->code;
      const std::string msg = r->msg;
      const int status = r->status;
      if (res) *res = std::move(*r);
      // Comes before the status check so that the error carries the code and message the token
      // check looks for. By now res is filled, so a caller can read the response of a refused
      // call.
      if (code != 0) {
        return Fail(NewError(fmt::format("{}: {} failed code={} msg={}", platformName, operation, code, msg)));
      }
      if (status < 200 || status >= 300) {
        return Fail(NewError(fmt::format("{}: {} failed status={}", platformName, operation, status)));
      }
      return {};
    });
  });
}

}  // namespace vantri::ostrel::feishu
