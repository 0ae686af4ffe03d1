/*
 * Sends requests for the app and keeps its tenant token between calls. Do builds the HTTP request,
 * asks TenantAccessToken for a token when the caller gave none, and reads the answer into one
 * form. TenantAccessToken fetches through FetchTenantAccessToken, which goes back through Do with
 * withToken off. The token and its deadline are shared by all calls and change only under
 * tokenMu_.
 */
#include "products/ostrel/feishu/openapi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text/text.h"

namespace vantri::ostrel::feishu {

namespace {

// Renew the cached token this long before the platform's expiry.
constexpr std::chrono::seconds kTokenMargin{180};
// A longer lifetime is kept this long: seconds past it could overflow the clock.
constexpr int64_t kMaxTokenLife = 24 * 3600;

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The cause of a transport failure by the system's text curl put in it.
Error classifyTransport(const Error& err) {
  const std::string text = err ? err->Error() : "";
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  // Tested before the general wording: curl reports a reset as "Recv failure: Connection reset by
  // peer", which would otherwise match the "Recv failure" test below and be taken for an
  // unexpected end.
  if (has(std::strerror(ECONNRESET))) return WrapText(text, ErrConnReset());
  if (has(std::strerror(EPIPE))) return WrapText(text, ErrBrokenPipe());
  if (has("Empty reply from server")) return WrapText(text, ErrEOF());
  if (has("transfer closed with") || has("Recv failure") || has("Connection died")) {
    return WrapText(text, ErrUnexpectedEOF());
  }
  return err;
}

}  // namespace

const Error& ErrConnReset() {
  static const Error e = NewError(std::strerror(ECONNRESET));
  return e;
}
const Error& ErrBrokenPipe() {
  static const Error e = NewError(std::strerror(EPIPE));
  return e;
}
const Error& ErrEOF() {
  static const Error e = NewError("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = NewError("unexpected EOF");
  return e;
}

OpenClient::OpenClient(Options options) : opts_(std::move(options)) {
  if (opts_.domain.empty()) opts_.domain = kFeishuDomain;
  opts_.domain = trimRight(opts_.domain);
  http_ = std::make_unique<http::Client>(http::ClientOptions{.timeout = opts_.timeout});
}

Result<APIResponse> OpenClient::Do(const ctx::Context& c, const APIRequest& req, const RequestOptions& o) const {
  http::Request hr;
  hr.method = req.method;
  hr.url = opts_.domain + req.path;
  for (size_t i = 0; i < req.query.size(); ++i) {
    // A path that already has a query goes on with "&": "/a?x=1" with y=2 gives "/a?x=1&y=2",
    // while "/a" gives "/a?y=2".
    hr.url += (i == 0 && req.path.find('?') == std::string::npos) ? '?' : '&';
    hr.url += escapePathSegment(req.query[i].first) + "=" + escapePathSegment(req.query[i].second);
  }
  if (req.withToken) {
    std::string token = o.tenantAccessToken;
    if (token.empty()) {
      if (!opts_.tokenCache) return Fail(NewError("tenant access token required"));
      VT_TRY(token, TenantAccessToken(c));
    }
    hr.headers.push_back({"Authorization", "Bearer " + token});
  }
  if (!req.form.empty()) {
    hr.form = req.form;
  } else if (req.body) {
    hr.body = req.body->dump();
    hr.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  }
  if (req.maxBody > 0) {
    hr.max_body = req.maxBody + 1;
    hr.refuse_declared_over_max = true;
  }
  auto res = http_->Do(c, hr);
  if (!res) return Fail(classifyTransport(res.error()));
  APIResponse out;
  out.capped = res->body_capped;
  out.status = res->status;
  out.headers = res->headers;
  out.raw = std::move(res->body);
  const bool json_type = text::ToLower(res->Header("Content-Type")).find("json") != std::string::npos;
  // A download labelled as JSON is parsed to reach its code and msg. If that fails it is still
  // returned as bytes, where any other request fails.
  if (!req.download || json_type) {
    auto j = json::Parse(out.raw);
    if (j && j->is_object()) {
      out.json = true;
      out.body = std::move(*j);
      // A missing or non-integer code stays 0, the value for success, which is why callAPIAs looks
      // at the HTTP status as well.
      if (out.body.contains("code") && out.body["code"].is_number_integer()) out.code = out.body["code"].get<int64_t>();
      if (out.body.contains("msg") && out.body["msg"].is_string()) out.msg = out.body["msg"].get<std::string>();
      if (out.body.contains("data")) out.data = out.body["data"];
    } else if (!req.download) {
      return Fail(WrapText("parse response: " + std::string(j ? "not an object" : j.error()->Error()),
                           j ? NewError("not an object") : j.error()));
    }
  }
  if (out.code == kCodeTokenInvalid && opts_.tokenCache && o.tenantAccessToken.empty()) InvalidateToken();
  return out;
}

// A refusal by the platform is not an error here: its code and msg are returned for
// TenantAccessToken to judge. Token and expire are read from the top level of the answer, not from
// data.
Result<TenantToken> OpenClient::FetchTenantAccessToken(const ctx::Context& c) const {
  APIRequest req{.method = "POST",
                 .path = kTenantTokenPath,
                 .body = Json{{"app_id", opts_.appID}, {"app_secret", opts_.appSecret}},
                 .withToken = false};
  VT_TRY(auto res, Do(c, req));
  TenantToken t{.code = res.code, .msg = res.msg};
  if (res.body.contains("tenant_access_token") && res.body["tenant_access_token"].is_string()) {
    t.token = res.body["tenant_access_token"].get<std::string>();
  }
  if (res.body.contains("expire") && res.body["expire"].is_number_integer()) t.expire = res.body["expire"].get<int64_t>();
  return t;
}

Result<std::string> OpenClient::TenantAccessToken(const ctx::Context& c) const {
  auto now = [&] { return opts_.clock ? opts_.clock() : std::chrono::steady_clock::now(); };
  // Held through the fetch, so callers that arrive meanwhile wait and then use the new token
  // instead of each fetching one.
  std::lock_guard lock(tokenMu_);
  if (!token_.empty() && now() < tokenUntil_) return token_;
  VT_TRY(auto t, FetchTenantAccessToken(c));
  if (t.code != 0) {
    return Fail(NewError("tenant access token code=" + std::to_string(t.code) + " msg=" + t.msg));
  }
  if (text::TrimSpace(t.token).empty()) return Fail(NewError("tenant access token empty"));
  token_ = t.token;
  // An expire of 7200 gives 7,020 seconds of use, a missing one counts as 7200, and 100,000 is cut
  // to 86,400 before the margin comes off. At 180 or less the deadline is already reached, so the
  // next call fetches again.
  tokenUntil_ = now() + std::chrono::seconds(t.expire > 0 ? std::min(t.expire, kMaxTokenLife) : 7200) - kTokenMargin;
  return token_;
}

void OpenClient::InvalidateToken() const {
  std::lock_guard lock(tokenMu_);
  // Enough on its own, as TenantAccessToken tests for an empty token before it looks at the
  // deadline.
  token_.clear();
}

}  // namespace vantri::ostrel::feishu
