// The open-platform client of the Feishu bot: raw requests to open-platform
// paths with the app's tenant access token, answers read as {HTTP status,
// JSON code, msg, data} whatever the HTTP status, multipart uploads and
// downloads of bytes.
//
//   OpenClient client({.appID = id, .appSecret = secret, .domain = domain});
//   auto res = client.Do(c, {.method = "GET", .path = "/open-apis/bot/v3/info"});
//   if (!res) return Fail(res.error());                 // transport failure
//   if (res->code != 0) ... "code=%d" with res->code;    // also on HTTP 400
//
// The primary client keeps the token until shortly before it expires and
// drops it when the platform rejects it (code 99991663); a client made with
// tokenCache off fetches no token itself and sends the one given in
// RequestOptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/connector/connector.h"
#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::feishu {

// The public open-platform address, the default domain.
inline constexpr const char* kFeishuDomain = "https://open.feishu.cn";
inline constexpr const char* kTenantTokenPath = "/open-apis/auth/v3/tenant_access_token/internal";
inline constexpr int64_t kCodeTokenInvalid = 99991663;

struct APIRequest {
  std::string method = "GET";
  std::string path{};  // "/open-apis/...", already holding its path parameters
  std::vector<std::pair<std::string, std::string>> query{};
  std::optional<Json> body{};          // JSON body
  std::vector<http::FormPart> form{};  // multipart body instead, when not empty
  // The body is bytes (a download): kept in APIResponse::raw, not parsed
  // unless it is JSON (an error answer).
  bool download = false;
  // Sent with "Authorization: Bearer <tenant token>".
  bool withToken = true;
};

struct RequestOptions {
  // Used instead of the client's own token.
  std::string tenantAccessToken{};
};

struct APIResponse {
  int status = 0;           // HTTP status
  int64_t code = 0;         // JSON "code"; 0 for a download
  std::string msg{};        // JSON "msg"
  Json data{};              // JSON "data" (null when absent)
  Json body{};              // the whole JSON answer (null for bytes)
  std::string raw{};        // the body as received
  http::Headers headers{};
  bool json = false;        // the body was a JSON object
};

struct TenantToken {
  int64_t code = 0;
  std::string msg{};
  std::string token{};
  int64_t expire = 0;  // seconds
};

class OpenClient {
 public:
  struct Options {
    std::string appID{};
    std::string appSecret{};
    std::string domain = kFeishuDomain;  // base address; empty: the default
    bool tokenCache = true;
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // For tests: the clock of the token cache.
    std::function<std::chrono::steady_clock::time_point()> clock{};
  };
  explicit OpenClient(Options options);

  const std::string& Domain() const { return opts_.domain; }
  const std::string& AppID() const { return opts_.appID; }

  // An error only without an answer (connection, timeout, cancellation, a
  // body that is not JSON where JSON was expected); every answer else.
  // Transport errors keep their cause reachable: ErrConnReset, ErrBrokenPipe,
  // ErrEOF, ErrUnexpectedEOF, http::ErrTimeout().
  Result<APIResponse> Do(const ctx::Context& c, const APIRequest& req, const RequestOptions& opts = {}) const;

  // The token request itself (never cached, never retried).
  Result<TenantToken> FetchTenantAccessToken(const ctx::Context& c) const;
  // The cached token, fetched when missing or near its end. Fails with the
  // answer's code and msg.
  Result<std::string> TenantAccessToken(const ctx::Context& c) const;
  // Forgets the cached token.
  void InvalidateToken() const;

 private:
  Options opts_;
  std::unique_ptr<http::Client> http_;
  mutable std::mutex tokenMu_;
  mutable std::string token_;
  mutable std::chrono::steady_clock::time_point tokenUntil_{};
};

// Errors of a failed transport, matched with Is().
const Error& ErrConnReset();
const Error& ErrBrokenPipe();
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

// Percent-encodes a path segment or a query part.
inline std::string escapePathSegment(std::string_view s) { return connector::EscapeURLComponent(s); }

}  // namespace vantri::ostrel::feishu
