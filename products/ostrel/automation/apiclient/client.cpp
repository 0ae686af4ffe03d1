/*
 * Joins a checked path to a fixed base address, sends one HTTP request with the bearer token
 * chosen for that call and hands back the answer. Options run inside NewClient and fill the token
 * fields that Token reads later, on each Call. Call checks the path before it builds the request,
 * so a refused path sends nothing. An HTTP error status is a result here, not an error.
 */
#include "products/ostrel/automation/apiclient/client.h"

#include "platform/ierr/ierr.h"
#include "platform/text/text.h"

namespace vantri::ostrel::automation::apiclient {
namespace {

ierr::QErr coded(const char* code, int status, std::string detail, Error cause = nullptr) {
  return std::make_shared<const ierr::QuendelError>(std::move(detail), code, status, std::move(cause));
}

// A path the base address is joined with: absolute, no scheme or host of
// its own, no line breaks, no climbing out with "..".
bool relativePath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.starts_with("//")) return false;
  for (char ch : path)
    if (ch == '\r' || ch == '\n' || ch == '\0' || ch == '\\' || ch == '#') return false;
  // The query is cut off first, so "/a?next=../b" passes while "/a/../b" is refused; the character
  // check above covers the query too.
  const std::string_view route = path.substr(0, path.find('?'));
  for (const auto& seg : text::Split(route, "/"))
    if (seg == ".." || seg == "." || seg == "%2e%2e" || seg == "%2E%2E") return false;
  return true;
}

}  // namespace

Option WithServiceToken(std::string token) {
  return [token = std::move(token)](Client& c) {
    // An empty token changes nothing, so it cannot clear one that an earlier option set.
    if (!token.empty()) c.serviceToken_ = token;
  };
}

Option WithServiceTokenFunc(std::function<std::string()> fn) {
  return [fn = std::move(fn)](Client& c) {
    if (fn) c.serviceTokenFn_ = fn;
  };
}

Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : baseURL_(std::move(base_url)), http_(http::ClientOptions{.timeout = timeout}) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::shared_ptr<Client> NewClient(std::string base_url, std::chrono::milliseconds timeout,
                                  const std::vector<Option>& options) {
  auto c = std::make_shared<Client>(std::move(base_url), timeout);
  for (const auto& o : options) o(*c);
  return c;
}

std::string Client::Token(const ctx::Context& c) const {
  if (std::string user = c.StringValue(TokenCtxKey); !user.empty()) return user;
  if (!serviceToken_.empty()) return serviceToken_;
  // Asked anew on each call that gets this far; the answer is not kept here.
  return serviceTokenFn_ ? serviceTokenFn_() : std::string();
}

Result<CallResult> Client::Call(const ctx::Context& c, const std::string& method, const std::string& path,
                                const std::optional<Json>& body) const {
  if (!relativePath(path)) return Fail(coded("INVALID_REQUEST", 400, "API 路径须以 / 开头且位于产品地址之下: " + path));
  http::Request req{.method = text::ToUpper(method), .url = baseURL_ + path};
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.body = json::Write(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  if (std::string t = Token(c); !t.empty()) req.headers.push_back({"Authorization", "Bearer " + t});
  auto res = http_.Do(c, req);
  if (!res) return Fail(coded("EXTERNAL_API_ERROR", 502, "调用 " + baseURL_ + " 失败: " + ErrorText(res.error()), res.error()));
  CallResult out{.Status = res->status, .Body = std::move(res->body)};
  // Reads out.Body because res->body was moved from just above. A body that does not parse is no
  // error.
  if (auto j = json::Parse(out.Body)) out.JSON = std::move(*j);
  return out;
}

}  // namespace vantri::ostrel::automation::apiclient
