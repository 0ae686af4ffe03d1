// HTTP face of the gateway under "/llm": chat (whole or as server-sent
// events), usage, providers, and the route and provider administration.
// Answers carry {"code", "message", "data", "error_code", "trace_id"}.
//
//   auto h = NewHandler(gw, repo, db, master_key, logger);
//   h->RegisterRoutes(authenticated_group, admin_group);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/db/db.h"
#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/llm/gateway.h"
#include "platform/log/log.h"
#include "platform/repository/llm_gateway_repository.h"

namespace vantri::llm {

struct ChatHTTPParams {
  std::optional<double> temperature{};
  std::optional<int64_t> max_tokens{};
};

struct ChatHTTPRequest {
  std::string task_type{};
  std::string model_alias{};
  std::vector<ChatMessage> messages{};
  std::optional<ChatHTTPParams> options{};
  std::string user_id{};
  std::string app{};
};

// Decodes and checks a chat body (messages required, at least one).
Status FromJson(const Json& j, ChatHTTPRequest& out);

// The caller's user id and whether the token's roles hold "admin" (any case).
std::pair<std::string, bool> callerIdentity(const ctx::Context& c);
// Non-administrators always call as themselves under "OSTREL"; an
// administrator may name another user and application.
void applyCallerIdentity(const ctx::Context& c, ChatHTTPRequest& req);

// Records whose user id equals user_id.
std::vector<CallRecord> filterCallRecords(const std::vector<CallRecord>& records, const std::string& user_id);
UsageSummary summarizeCallRecords(const std::vector<CallRecord>& records);

class Handler {
 public:
  Handler(std::shared_ptr<Gateway> gw, std::shared_ptr<repository::LlmGatewayRepository> repo, db::Database db,
          std::vector<uint8_t> master_key, std::optional<log::Logger> logger);

  // Mounts the four call routes on `authenticated` and the six
  // administration routes on `admin`, each below "/llm". `model_gate`, when
  // set, runs before the two routes that call the model.
  void RegisterRoutes(http::RouterGroup& authenticated, http::RouterGroup& admin, http::Handler model_gate = {});

  void Chat(http::Context& c);
  void Stream(http::Context& c);
  void Usage(http::Context& c);
  void Providers(http::Context& c);

  // admin.cpp
  void ListRoutes(http::Context& c);
  void CreateRoute(http::Context& c);
  void UpdateRoute(http::Context& c);
  void DeleteRoute(http::Context& c);
  void CreateProvider(http::Context& c);
  void UpdateProvider(http::Context& c);

 private:
  void resync(const ctx::Context& c, std::string_view warning);

  std::shared_ptr<Gateway> gw_;
  log::Logger logger_;
  std::shared_ptr<repository::LlmGatewayRepository> repo_;
  db::Database db_;
  std::vector<uint8_t> masterKey_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Gateway> gw, std::shared_ptr<repository::LlmGatewayRepository> repo,
                                    db::Database db, std::vector<uint8_t> master_key,
                                    std::optional<log::Logger> logger = std::nullopt);

namespace detail {
// {"code": status, "message", "error_code", "trace_id": new UUID} with that status.
void WriteError(http::Context& c, int status, std::string_view error_code, std::string_view message);
// {"code": 0, ...members, "trace_id": new UUID} with that status.
void WriteOk(http::Context& c, int status, Json members);
// Body text of a failed JSON decode, for "invalid request: ".
std::string DecodeText(const Error& err);
}  // namespace detail

}  // namespace vantri::llm
