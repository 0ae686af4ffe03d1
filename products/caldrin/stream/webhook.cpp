// Webhooks: the target check run before every send, the shared client
// (every address it dials passes the platform's outbound guard) and the
// webhook action.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "platform/http/header.h"
#include "platform/http/outbound.h"
#include "platform/http/url.h"
#include "platform/text/text.h"
#include "products/caldrin/stream/stream.h"
#include "products/caldrin/workflow/expr.h"

namespace vantri::caldrin::stream {
namespace {

using namespace std::chrono_literals;

// An IP literal as a socket address; false when the text is none.
bool literalAddress(const std::string& host, sockaddr_storage& out) {
  // Zeroing the whole storage leaves port, flow info and scope id at 0, so just the family and
  // address need filling in. inet_pton takes the strict forms only: "127.1" is no literal here and
  // goes on to getaddrinfo in validateWebhookHost.
  std::memset(&out, 0, sizeof out);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return true;
  }
  return false;
}

// The buffer starts zeroed, so a family other than these two gives an empty text.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// A user name or password before the host ("http://u:p@host/").
bool hasUserInfo(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority.find('@') != std::string_view::npos;
}

// The length 3 is spelled out because a view made from the bare literal would stop before the NUL.
// A CR or LF in a value would end its header line and begin another.
bool validHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos; }

}  // namespace

// JudgeOutbound answers with its reason for refusing, so an empty text means the address may be
// dialled.
bool isBlockedIP(std::string_view host, const sockaddr* addr) { return !http::JudgeOutbound(host, addr).empty(); }

// Returns an empty string when the host may be used, otherwise the reason. Local names are refused
// before any lookup, and a literal is judged without one. An IPv6 host must come without its
// brackets, which inet_pton does not take.
std::string validateWebhookHost(std::string_view raw) {
  const std::string host(text::TrimSpace(raw));
  if (host.empty()) return "url 缺少 host";
  const std::string lower = text::ToLower(host);
  if (lower == "localhost" || lower.ends_with(".local")) return "禁止访问本地主机 " + text::Quote(host);
  sockaddr_storage lit;
  if (literalAddress(host, lit)) {
    if (isBlockedIP(host, reinterpret_cast<const sockaddr*>(&lit))) return "禁止访问内网/保留地址 " + text::Quote(host);
    return "";
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return "域名 " + text::Quote(host) + " 解析失败，拒绝请求（fail-closed）: " + gai_strerror(rc);
  std::string why;
  bool any = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    any = true;
    if (isBlockedIP(host, a->ai_addr)) {
      // The text must be built before freeaddrinfo, as ai_addr points into the list. Leaving by
      // break, not return, lets the list be freed on this path too.
      why = "域名 " + text::Quote(host) + " 解析到内网/保留地址 " + addressText(a->ai_addr) + "，拒绝请求";
      break;
    }
  }
  freeaddrinfo(res);
  if (!why.empty()) return why;
  if (!any) return "域名 " + text::Quote(host) + " 无解析结果，拒绝请求";
  return "";
}

// An empty result means the target passed. The host comes last because it alone may need a DNS
// lookup; a bad method, scheme or user name is refused without one.
std::string validateWebhookTarget(std::string_view address, std::string_view method) {
  std::string m = text::ToUpper(text::TrimSpace(method));
  if (m.empty()) m = "POST";
  if (std::find(std::begin(kWebhookAllowedMethods), std::end(kWebhookAllowedMethods), m) ==
      std::end(kWebhookAllowedMethods))
    return "method " + text::Quote(method) + " 不在白名单（GET/POST/PUT/PATCH/DELETE）";
  const std::string_view url = text::TrimSpace(address);
  if (url.empty()) return "url 为空";
  auto parts = http::ParseURL(url);
  if (!parts) return "url 解析失败: parse " + text::Quote(url) + ": invalid URL";
  if (parts->scheme != "http" && parts->scheme != "https")
    return "仅允许 http/https scheme，got " + text::Quote(parts->scheme);
  if (hasUserInfo(url)) return "url 不允许携带用户名密码（userinfo）";
  return validateWebhookHost(parts->host);
}

// With redirects followed, the status runWebhook judges is that of the last answer in the chain.
std::shared_ptr<const http::Client> NewWebhookHTTPClient() {
  return std::make_shared<const http::Client>(
      http::ClientOptions{.timeout = 10s, .connect_timeout = 10s, .follow_redirects = true});
}

Service::Outcome Service::runWebhook(const ctx::Context& c, const StreamRule& rule, const Json& vars) {
  auto cfg = parseWebhookConfig(rule.ActionConfig);
  if (!cfg) return {std::string(kStatusFailed), ErrorText(cfg.error())};
  const std::string url(text::TrimSpace(cfg->url));
  // Caught here so that a missing url gets its own message and not the one for a failed target
  // check.
  if (url.empty()) return {std::string(kStatusFailed), "webhook 动作缺少 url"};
  std::string method = text::ToUpper(text::TrimSpace(cfg->method));
  if (method.empty()) method = "POST";
  if (std::string why = validateWebhookTarget(url, method); !why.empty())
    return {std::string(kStatusFailed), "webhook 目标校验失败（SSRF 防护）: " + why};

  http::Request req;
  req.method = method;
  req.url = url;
  // The check above judged just the configured url, and a redirect can lead to another host, so
  // the request itself is marked for the guard as well.
  req.guarded = true;
  // The answer is read and dropped: keep no more than a little of it.
  req.max_body = 64 << 10;
  req.headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, sealed] : cfg->headers) {
    auto value = crypto::DecryptSecret(sealed, master_key_);
    if (!value) return {std::string(kStatusFailed), "webhook 请求构造失败: 请求头 " + name + " 无法解密"};
    const std::string key = http::CanonicalHeaderName(name);
    if (!http::IsToken(key) || !validHeaderValue(*value))
      return {std::string(kStatusFailed), "webhook 请求构造失败: net/http: invalid header " + text::Quote(key)};
    // Canonical names make "content-type" and "Content-Type" one key, so a configured value
    // replaces the default above instead of being sent beside it.
    std::erase_if(req.headers, [&](const auto& h) { return h.first == key; });
    req.headers.emplace_back(key, std::move(*value));
  }
  // The trimmed view only decides how the body is built; the expansion takes cfg->body with its
  // outer spaces.
  const std::string_view tmpl = text::TrimSpace(cfg->body);
  if (tmpl.empty()) {
    req.body = json::WriteSorted(vars);
  } else {
    // A body sent as JSON, or written as a JSON object or list, gets the
    // event's values as JSON strings or values: data never adds members.
    auto type = std::find_if(req.headers.begin(), req.headers.end(),
                             [](const auto& h) { return h.first == "Content-Type"; });
    // Content-Type defaults to JSON, so plain expansion needs both another type and another first
    // character: "id={{name}}" sent as text/plain. A template that opens with "{{" also counts as
    // JSON.
    const bool builds_json = tmpl.front() == '{' || tmpl.front() == '[' ||
                             (type != req.headers.end() && text::ToLower(type->second).find("json") != std::string::npos);
    size_t budget = kMaxTemplateText;
    auto body = builds_json ? workflow::ResolveJSONTemplateWithin(cfg->body, vars, budget)
                            : expand(cfg->body, vars, budget);
    if (!body) return {std::string(kStatusFailed), "webhook 请求构造失败: " + ErrorText(body.error())};
    req.body = std::move(*body);
  }

  std::string last;
  // The same request goes out at most twice, with no wait between. A receiver whose first answer
  // was lost can therefore get the same event twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto res = http_->Do(c, req);
    if (!res) {
      last = ErrorText(res.error());
      continue;
    }
    if (res->status >= 200 && res->status < 300) return {std::string(kStatusSuccess), ""};
    last = "webhook 非 2xx 响应: " + std::to_string(res->status);
  }
  // Only the last attempt's error is reported; an earlier one is overwritten.
  return {std::string(kStatusFailed), "webhook 调用失败: " + (last.empty() ? std::string("unknown") : last)};
}

}  // namespace vantri::caldrin::stream
