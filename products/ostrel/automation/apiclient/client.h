// The generic client of a product's HTTP API, one per product word, as the
// copilot's tools call the products of the suite.
//
//   auto c = apiclient::NewClient("http://localhost:18082", 15s, {apiclient::WithServiceToken(tok)});
//   VT_TRY(auto res, c->Call(ctx, "GET", "/api/v1/hub/desired-states", std::nullopt));
//
// The bearer token of a call: the caller's own token when the context
// carries one under TokenCtxKey (a call made for a user carries that
// user's rights), else the static token, else the token function's answer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::automation::apiclient {

// The request-context key of the caller's bearer token.
inline constexpr std::string_view TokenCtxKey = "apiclient_token";

class Client;
using Option = std::function<void(Client&)>;
// Sets the static token when it is not empty.
Option WithServiceToken(std::string token);
// Sets the token function when one is given.
Option WithServiceTokenFunc(std::function<std::string()> fn);

// An answer of any status; Body is the text as sent.
struct CallResult {
  int Status = 0;
  std::string Body{};
  Json JSON{};  // null when the body is not JSON
};

class Client {
 public:
  Client(std::string base_url, std::chrono::milliseconds timeout);

  // One request: method and a path below the base address ("/api/v1/...";
  // a query may follow), the body sent as JSON when given. An error means
  // no answer (EXTERNAL_API_ERROR, 502) or a path that is not below the
  // base address (INVALID_REQUEST).
  Result<CallResult> Call(const ctx::Context& c, const std::string& method, const std::string& path,
                          const std::optional<Json>& body) const;

  const std::string& BaseURL() const { return baseURL_; }
  // The token a call under c carries; empty for none.
  std::string Token(const ctx::Context& c) const;

 private:
  friend Option WithServiceToken(std::string token);
  friend Option WithServiceTokenFunc(std::function<std::string()> fn);

  std::string baseURL_;
  http::Client http_;
  std::string serviceToken_;
  std::function<std::string()> serviceTokenFn_;
};

std::shared_ptr<Client> NewClient(std::string base_url, std::chrono::milliseconds timeout,
                                  const std::vector<Option>& options = {});

}  // namespace vantri::ostrel::automation::apiclient
