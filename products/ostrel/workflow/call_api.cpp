#include "products/ostrel/workflow/call_api.h"

#include <curl/curl.h>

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
    : client_(http::ClientOptions{.timeout = timeout, .follow_redirects = true, .user_agent = ""}) {}

NodeResult callAPINode::Execute(const ctx::Context& c, const NodeInput& in) {
  const Json& config = in.config();
  const std::string raw_url = ConfigString(config, "url");
  http::Request req;
  req.url = renderTemplateString(raw_url, in);
  if (req.url.empty()) return HardFailure(NewError("call_api 渲染后 url 为空"));
  // An address holding a template action is one from data.
  req.guarded = raw_url.find("{{") != std::string::npos;
  req.method = text::ToUpper(ConfigString(config, "method"));
  if (req.method.empty()) req.method = "GET";
  req.body = renderTemplateString(ConfigString(config, "body_template"), in);
  req.max_body = kMaxBody + 1;

  if (!http::IsToken(req.method)) return SoftFailure("构建 HTTP 请求失败: ", "invalid method " + text::Quote(req.method));
  if (!Parses(req.url)) return SoftFailure("构建 HTTP 请求失败: ", "invalid url " + text::Quote(req.url));

  if (const Json* headers = ConfigObject(config, "headers")) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      std::string key = canonicalHeaderName(name);
      std::erase_if(req.headers, [&](const auto& h) { return h.first == key; });
      req.headers.emplace_back(std::move(key), value.get<std::string>());
    }
  }

  auto res = client_.Do(c, req);
  if (!res) return SoftFailure("调用外部 API 失败: ", res.error()->Error());
  Json data = {{"status_code", res->status}};
  bool truncated = res->body.size() > kMaxBody;
  if (truncated) res->body.resize(kMaxBody);
  data["body"] = std::move(res->body);
  if (truncated) data["truncated"] = true;
  return Succeed(std::move(data));
}

Status callAPINode::Validate(const Json& config) const {
  if (ConfigString(config, "url").empty()) return Fail(NewError("call_api 节点缺少 url 配置"));
  return {};
}

}  // namespace vantri::ostrel::workflow
