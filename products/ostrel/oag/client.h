// The client of the data platform's ontology API: semantic search, action
// validation and execution, action run status and object change events.
// Each call is one HTTP exchange with a bearer token, without retries;
// every failure is EXTERNAL_API_ERROR (502).
//
//   auto client = oag::NewClient("http://localhost:18081/", 3s, {oag::WithServiceTokenFunc(tokenFn)});
//   VT_TRY(auto res, client->Search(c, {.query = "订单金额", .limit = 20}));
//
// Token choice at every call: the caller's own token (stored under
// TokenCtxKey by a route acting for a user, so the data platform applies
// that user's security), else the service token function's non-empty
// answer, else the fixed service token, else none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"

namespace vantri::ostrel::oag {

// The request-context key of the caller's bearer token.
inline constexpr std::string_view TokenCtxKey = "oag_token";

struct SearchRequest {
  std::string query{};
  std::vector<std::string> scopes{};
  int limit = 0;
  Json filters = Json::object();
  bool object_level_visible = false;
};
Json ToJson(const SearchRequest& r);

struct SearchItem {
  std::string type, id, name, display_name, description;
  std::vector<std::string> matched_fields;
  double score = 0;
  Json payload = Json::object();
};

struct SearchData {
  std::vector<SearchItem> items;
  int64_t total = 0;
};

struct SearchMeta {
  std::string trace_id;
};

struct SearchResponse {
  int64_t code = 0;
  SearchData data;
  SearchMeta meta;
};
Status FromJson(const Json& j, SearchResponse& out);

struct ActionExecuteRequest {
  std::string action_name{};
  uint64_t object_type_id = 0;
  Json params = Json::object();
  std::string idempotency_key{};
  std::string mode{};
};
Json ToJson(const ActionExecuteRequest& r);
// Numbers are kept as the exact text sent (so large integers and decimals
// in params reach the data platform unchanged).
Status FromJson(const Json& j, ActionExecuteRequest& out);

struct ActionExecuteResponse {
  int64_t code = 0;
  Json data;  // null: left out
};
Json ToJson(const ActionExecuteResponse& r);

struct ChangeEvent {
  int64_t id = 0;
  uint64_t object_type_id = 0;
  std::string object_type_name, object_id, action_name, params_json, prior_state_json, new_state_json,
      operation_id, user_id, created_at;
};

class Client;
using ClientOption = std::function<void(Client&)>;
ClientOption WithServiceToken(std::string token);
ClientOption WithServiceTokenFunc(std::function<std::string()> fn);

class Client {
 public:
  Client(std::string base_url, std::chrono::milliseconds timeout);

  Result<SearchResponse> Search(const ctx::Context& c, const SearchRequest& req) const;
  // An action name or operation id that is "." or ".." is refused with 400.
  Result<ActionExecuteResponse> ExecuteAction(const ctx::Context& c, const std::string& action_name,
                                              const ActionExecuteRequest& req) const;
  Result<Json> GetActionRunStatus(const ctx::Context& c, const std::string& operation_id) const;

  const std::string& baseURL() const { return baseURL_; }
  // The token a call under c carries; empty for none.
  std::string token(const ctx::Context& c) const;

 private:
  friend ClientOption WithServiceToken(std::string token);
  friend ClientOption WithServiceTokenFunc(std::function<std::string()> fn);
  friend Result<std::vector<ChangeEvent>> ListChangeEvents(const Client* client, const ctx::Context& c,
                                                           int64_t after_id, int limit);

  // Sends the request and hands back the body of a 200 answer; `what`
  // names the call in the error details ("OAG 检索").
  Result<std::string> exchange(const ctx::Context& c, http::Request req, const std::string& what) const;

  std::string baseURL_;
  http::Client httpClient_;
  std::string serviceToken_;
  std::function<std::string()> serviceTokenFn_;
};

std::shared_ptr<Client> NewClient(std::string base_url, std::chrono::milliseconds timeout,
                                  const std::vector<ClientOption>& options = {});

// The change events after after_id (above 0 only), at most limit (100 when
// 0 or less). A null client answers that the ontology API is not enabled.
Result<std::vector<ChangeEvent>> ListChangeEvents(const Client* client, const ctx::Context& c, int64_t after_id,
                                                  int limit);

// s escaped as one URL path segment.
std::string escapePathSegment(std::string_view s);

}  // namespace vantri::ostrel::oag
