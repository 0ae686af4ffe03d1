#include "products/ostrel/workflow/call_api.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "platform/confine/redact.h"
#include "platform/text/text.h"
#include "products/ostrel/workflow/engine.h"
#include "products/ostrel/workflow/secrets.h"
#include "products/ostrel/workflow/template_data.h"

namespace vantri::ostrel::workflow {
namespace {

// The address parses as a URL with a scheme.
bool Parses(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

// The origin of an address: scheme and host in lower case and the port
// (the scheme's own when none is written); "" when it does not parse.
std::string OriginOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    origin = text::ToLower(scheme) + "://" + text::ToLower(host);
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port)
      origin += std::string(":") + port;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// The origin the definition names: the address's literal origin, else the
// address rendered from the stored global variables alone (never from
// trigger data or node outputs); "" when neither gives one.
std::string NamedOrigin(const std::string& raw_url, const NodeInput& in) {
  // An origin written as it stands is taken as written.
  const size_t scheme = raw_url.find("://");
  if (scheme != std::string::npos) {
    const std::string origin = raw_url.substr(0, raw_url.find_first_of("/?#", scheme + 3));
    if (origin.find("{{") == std::string::npos) return OriginOf(origin);
  }
  NodeInput own;
  own.Config = in.Config;
  own.Variables = in.Variables;
  return OriginOf(renderTemplateString(raw_url, own));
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

// Whether a template can write a secret of the run in some form (as
// written, or changed by printf or index): it reads a secret global
// variable, the globals whole, a node's output (an echo can carry one),
// dot itself, or what could reach them. The trigger data and the other
// globals carry none.
bool ReadsSecret(const std::string& tpl, const Json& globals, const std::vector<std::string>& secrets) {
  if (secrets.empty() || tpl.find("{{") == std::string::npos) return false;
  auto t = parseTemplate(tpl);
  if (!t) return false;
  const tmpl::References refs = t->Refs();
  if (refs.variables || refs.moves_dot || refs.functions.contains("index")) return true;
  for (const auto& path : refs.dot_paths) {
    if (path.empty()) return true;
    if (path.front() == "trigger") continue;
    if (path.front() != "global" || path.size() == 1) return true;
    auto v = globals.is_object() ? globals.find(path[1]) : globals.end();
    if (v != globals.end() && v->is_string() &&
        std::find(secrets.begin(), secrets.end(), v->get_ref<const std::string&>()) != secrets.end())
      return true;
  }
  return false;
}

NodeResult SoftFailure(const std::string& prefix, const std::string& error) {
  auto out = std::make_shared<NodeOutput>();
  out->Data = {{"error", error}};
  out->Status = "error";
  out->Error = prefix + error;
  return {std::move(out), nullptr};
}

}  // namespace

std::string TriggerReadIn(const std::string& url_template) {
  if (url_template.find("{{") == std::string::npos) return "";
  auto t = parseTemplate(url_template);
  // What does not parse renders as written: it reads nothing.
  if (!t) return "";
  const tmpl::References refs = t->Refs();
  if (refs.variables) return "variable";
  if (refs.moves_dot) return "with/range";
  if (refs.functions.contains("index")) return "index";
  // Another node's output can carry the trigger data onward (a condition's
  // rendered expression, a notification's subject): only the stored
  // globals are read.
  for (const auto& path : refs.dot_paths) {
    if (path.empty()) return ".";
    if (path.front() != "global") return "." + path.front();
  }
  return "";
}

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
  const std::string raw_body = ConfigString(config, "body_template");
  std::string body = renderTemplateString(raw_body, in);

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
  // A secret goes only where the definition alone sends it: never to an
  // address the trigger data or a node's output could choose.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& secrets = in.Secrets ? *in.Secrets : kNone;
  const bool secret_headers =
      std::any_of(configured.begin(), configured.end(), [](const auto& h) { return IsSecretHeader(h.first, h.second); });
  // Judged on what the body was rendered from too: a secret changed by
  // printf is not found in the text.
  const bool secret_body = confine::Holds(body, secrets) || ReadsSecret(raw_body, in.variables(), secrets);
  if (secret_headers || secret_body || confine::Holds(url, secrets) || ReadsSecret(raw_url, in.variables(), secrets)) {
    if (const std::string read = TriggerReadIn(raw_url); !read.empty())
      return SoftFailure("构建 HTTP 请求失败: ",
                         "the url reads " + read + " while the request carries a secret; its address must come from "
                                                   "the definition and the global variables alone");
  }
  const std::string named = NamedOrigin(raw_url, in);

  // Every hop is dialled through the outbound guard; redirects are followed
  // here, so each one is judged and the headers go to the named origin only.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (int hop = 0;; ++hop) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = body;
    req.guarded = true;
    req.max_body = kMaxBody + 1;
    if (!named.empty() && OriginOf(url) == named) req.headers = configured;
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
      // 301, 302 and 303 go on as a GET without a body; 307 and 308 repeat
      // the request.
      if ((st == 301 || st == 302 || st == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
      }
      if (!body.empty() && secret_body && OriginOf(*next) != OriginOf(url))
        return SoftFailure("调用外部 API 失败: ",
                           "a redirect to another origin would repeat a body holding a secret; not followed");
      url = std::move(*next);
      continue;
    }
    Json data = {{"status_code", st}};
    bool truncated = res->body.size() > kMaxBody;
    if (truncated) {
      // A secret cut in two would escape the masking of the answer: what
      // could hold its first part goes as well.
      const size_t keep = kMaxBody - std::min(kMaxBody, confine::LongestForm(secrets));
      res->body.resize(keep);
    }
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
