#include "products/ostrel/workflow/call_api.h"

#include <curl/curl.h>

#include <optional>

#include "platform/http/url.h"
#include "platform/text/text.h"
#include "products/ostrel/workflow/engine.h"

namespace vantri::ostrel::workflow {
namespace {

// The address parses as a URL with a scheme.
bool Parses(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// The host the definition names: the address's literal host, else its
// address rendered from the stored global variables alone (never from
// trigger data or node outputs); "" when neither gives one.
std::string NamedHost(const std::string& raw_url, const NodeInput& in) {
  const size_t scheme = raw_url.find("://");
  if (scheme != std::string::npos) {
    const size_t end = raw_url.find_first_of("/?#", scheme + 3);
    const std::string origin = raw_url.substr(0, end);
    if (origin.find("{{") == std::string::npos) return http::HostOf(origin);
  }
  NodeInput own;
  own.Config = in.Config;
  own.Variables = in.Variables;
  return http::HostOf(renderTemplateString(raw_url, own));
}

// A redirect's Location read against the address that answered it.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  char* full = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full) {
    out = std::string(full);
  }
  curl_free(full);
  curl_url_cleanup(u);
  return out;
}

NodeResult SoftFailure(const std::string& prefix, const std::string& error) {
  auto out = std::make_shared<NodeOutput>();
  out->Data = {{"error", error}};
  out->Status = "error";
  out->Error = prefix + error;
  return {std::move(out), nullptr};
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) { return http::CanonicalHeaderName(name); }

callAPINode::callAPINode(std::chrono::milliseconds timeout)
    : timeout_(timeout), client_(http::ClientOptions{.timeout = timeout, .follow_redirects = false, .user_agent = ""}) {}

NodeResult callAPINode::Execute(const ctx::Context& c, const NodeInput& in) {
  const Json& config = in.config();
  const std::string raw_url = ConfigString(config, "url");
  std::string url = renderTemplateString(raw_url, in);
  if (url.empty()) return HardFailure(NewError("call_api 渲染后 url 为空"));
  std::string method = text::ToUpper(ConfigString(config, "method"));
  if (method.empty()) method = "GET";
  std::string body = renderTemplateString(ConfigString(config, "body_template"), in);

  if (!http::IsToken(method)) return SoftFailure("构建 HTTP 请求失败: ", "invalid method " + text::Quote(method));
  if (!Parses(url)) return SoftFailure("构建 HTTP 请求失败: ", "invalid url " + text::Quote(url));

  http::Headers configured;
  if (const Json* headers = ConfigObject(config, "headers")) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      std::string key = canonicalHeaderName(name);
      std::erase_if(configured, [&](const auto& h) { return h.first == key; });
      configured.emplace_back(std::move(key), value.get<std::string>());
    }
  }
  const std::string named = NamedHost(raw_url, in);

  // Every hop is dialled through the outbound guard; redirects are followed
  // here, so each one is judged and the headers go to the named host only.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.guarded = true;
    req.max_body = kMaxBody + 1;
    if (!named.empty() && http::HostOf(url) == named) req.headers = configured;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return SoftFailure("调用外部 API 失败: ", "the request timed out");
    req.timeout = left;
    auto res = client_.Do(c, req);
    if (!res) return SoftFailure("调用外部 API 失败: ", res.error()->Error());
    const int st = res->status;
    const std::string location(res->Header("Location"));
    if (st >= 300 && st < 400 && st != 304 && !location.empty()) {
      if (hop >= kMaxRedirects)
        return SoftFailure("调用外部 API 失败: ", "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      auto next = Resolve(url, location);
      if (!next) return SoftFailure("调用外部 API 失败: ", "invalid redirect location " + text::Quote(location));
      url = std::move(*next);
      // 301, 302 and 303 go on as a GET without a body; 307 and 308 repeat
      // the request.
      if ((st == 301 || st == 302 || st == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
      }
      continue;
    }
    Json data = {{"status_code", st}};
    bool truncated = res->body.size() > kMaxBody;
    if (truncated) res->body.resize(kMaxBody);
    data["body"] = std::move(res->body);
    if (truncated) data["truncated"] = true;
    return Succeed(std::move(data));
  }
}

Status callAPINode::Validate(const Json& config) const {
  if (ConfigString(config, "url").empty()) return Fail(NewError("call_api 节点缺少 url 配置"));
  return {};
}

}  // namespace vantri::ostrel::workflow
