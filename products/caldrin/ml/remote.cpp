// Remote models: finding the endpoint, the guarded call and reading its answer.
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include "platform/db/crud.h"
#include "platform/http/outbound.h"
#include "platform/ierr/ierr.h"
#include "platform/text/text.h"
#include "products/caldrin/ml/service.h"

namespace vantri::caldrin::ml {

namespace {

// 8 MiB (8,388,608 bytes), set as the size limit of a remote answer's body.
constexpr size_t kMaxAnswer = 8u << 20;

// Validation is for an endpoint that is refused before any call, External for a call that failed
// or an answer that can't be used.
ierr::QErr Validation(std::string d) { return ierr::New(ierr::ErrValidation, std::move(d)); }
ierr::QErr External(std::string d) { return ierr::New(ierr::ErrExternalAPI, std::move(d)); }

ierr::QErr BadScheme(std::string_view endpoint) {
  return Validation("external_api 端点 " + text::Quote(endpoint) + " 非法（仅允许 http/https）");
}

// The host of an http or https endpoint, without port and brackets (may be
// empty); a refusal for anything else.
Result<std::string> EndpointHost(std::string_view endpoint) {
  // libcurl wants a null-terminated string, which a string_view does not promise.
  const std::string url(endpoint);
  CURLU* u = curl_url();
  // The flag lets schemes unknown to libcurl parse, so that they reach the scheme check below. A
  // text without a scheme ends in the same refusal.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string scheme, host;
  if (rc == CURLUE_OK) {
    char* s = nullptr;
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = text::ToLower(s);
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
    curl_free(s);
    curl_free(h);
  } else if (rc == CURLUE_NO_HOST) {
    // "http://:8080": a URL whose host is empty.
    size_t sep = url.find("://");
    if (sep != std::string::npos) scheme = text::ToLower(url.substr(0, sep));
  }
  curl_url_cleanup(u);
  if ((rc != CURLUE_OK && rc != CURLUE_NO_HOST) || (scheme != "http" && scheme != "https")) {
    return Fail(BadScheme(endpoint));
  }
  // "[::1]" becomes "::1", the form getaddrinfo takes.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

ierr::QErr Guarded() { return Validation("external_api 端点禁止指向环回/私网/链路本地地址"); }

}  // namespace

// Read anew at each call. Only the exact value "1" turns the guard off; "true" leaves it on.
bool EndpointGuardDisabled() {
  const char* v = std::getenv("CALDRIN_ML_ALLOW_LOCAL_ENDPOINTS");
  return v && std::string_view(v) == "1";
}

// Judges the form only and resolves no name. An empty endpoint passes, so a caller that needs one
// has to check for that itself.
Status ValidateExternalEndpointScheme(std::string_view endpoint) {
  std::string_view e = text::TrimSpace(endpoint);
  if (e.empty()) return {};
  VT_TRY(auto host, EndpointHost(e));
  if (host.empty()) return Fail(Validation("external_api 端点缺少主机名"));
  return {};
}

// The check made before a call. Unlike the one above it does not trim, and it refuses an empty
// endpoint. With the guard off, scheme and host are still required.
Status ValidateExternalEndpoint(std::string_view endpoint) {
  VT_TRY(auto host, EndpointHost(endpoint));
  if (host.empty()) return Fail(Validation("external_api 端点缺少主机名"));
  if (EndpointGuardDisabled()) return {};
  // Every address of the name (a literal is its own one address) is judged
  // by the platform's outbound guard.
  addrinfo hints{};
  // With a socket type set, each address comes back once and not once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    if (found) freeaddrinfo(found);
    return Fail(Validation("external_api 端点主机 " + text::Quote(host) + " 解析失败"));
  }
  bool refused = false;
  // An empty verdict means allowed. One refused address is enough: a name with a public and a
  // private address is refused as a whole.
  for (addrinfo* a = found; a && !refused; a = a->ai_next) refused = !http::JudgeOutbound(host, a->ai_addr).empty();
  freeaddrinfo(found);
  if (refused) return Fail(Guarded());
  return {};
}

// Tries the caller's endpoint, then the newest active deployment of this version, then the newest
// active realtime_api deployment of the model. A blank endpoint falls through to the next step. So
// a prediction with v2 may go to the endpoint deployed for v1.
Result<std::string> mlService::resolveEndpoint(const ctx::Context& c, const MLModel& m, const MLModelVersion& v,
                                               const PredictOptions& opts) {
  std::string given(text::TrimSpace(opts.EndpointURL));
  if (!given.empty()) return given;
  // A failed look-up counts as finding nothing.
  auto same_version = db::First<MLModelDeployment>(c, db_, "model_id = ? AND version_id = ? AND status = 'active'",
                                                   {m.ID, v.ID}, {.order_by = "created_at DESC"});
  // The first test is whether the query worked, the second whether it found a row.
  if (same_version && *same_version) {
    std::string e(text::TrimSpace((*same_version)->EndpointURL));
    if (!e.empty()) return e;
  }
  auto any_version =
      db::First<MLModelDeployment>(c, db_, "model_id = ? AND deploy_type = 'realtime_api' AND status = 'active'",
                                   {m.ID}, {.order_by = "created_at DESC"});
  if (any_version && *any_version) {
    std::string e(text::TrimSpace((*any_version)->EndpointURL));
    if (!e.empty()) return e;
  }
  return Fail(ierr::NewInvalidRequestError("模型 " + text::Quote(m.Name) + " 未部署 external_api 端点，且未指定 endpoint_url"));
}

Result<RemoteAnswer> mlService::predictExternalAPI(const ctx::Context& c, const std::string& endpoint,
                                                   const Json& input) {
  VT_CHECK(ValidateExternalEndpoint(endpoint));
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Write(Json{{"input", input}});
  req.max_body = kMaxAnswer;
  // Every connection, those after redirects too, goes only to an address
  // the guard allows, unless the guard is off for models.
  req.guarded = !EndpointGuardDisabled();
  auto res = client_->Do(c, req);
  if (!res) return Fail(External("外部 API 调用失败（目标端点不可达或被安全策略拒绝）"));
  // Only 200 counts as an answer; 201 or 204 is a failure too.
  if (res->status != 200) return Fail(External("外部 API 返回状态 " + std::to_string(res->status)));
  auto body = json::ParseExact(res->body, true);
  if (!body) return Fail(External("解析外部 API 响应失败: " + body.error()->Error()));
  if (!body->is_object()) {
    return Fail(External("解析外部 API 响应失败: 响应须为 JSON 对象，实际为 " + std::string(body->type_name())));
  }
  RemoteAnswer answer;
  // Without a confidence, or with null, the answer keeps its default. Any other value that isn't a
  // number fails the whole call.
  if (auto it = body->find("confidence"); it != body->end() && !it->is_null()) {
    auto d = json::NumberAsDouble(*it);
    if (!d) return Fail(External("解析外部 API 响应失败: confidence 须为数值，实际为 " + std::string(it->type_name())));
    answer.Confidence = *d;
  }
  auto out = body->find("output");
  // Without "output" the whole object is the output: {"score":1} stays as it is. {"output":7}
  // becomes {"result":7}, so the output is an object or null in each case.
  if (out == body->end()) {
    answer.Output = std::move(*body);
  } else if (out->is_object() || out->is_null()) {
    answer.Output = *out;
  } else {
    answer.Output = Json{{"result", *out}};
  }
  return answer;
}

}  // namespace vantri::caldrin::ml
