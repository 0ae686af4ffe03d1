// The MCP server: one JSON-RPC 2.0 message in, its answer out (nothing for
// a notification). Both transports call ServeRPC.
//
//   auto srv = tandrel::NewServer("", "", deps);
//   std::string answer = (*srv)->ServeRPC(c, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "products/ostrel/tandrel/engine.h"

namespace vantri::ostrel::tandrel {

inline constexpr const char* kProtocolVersion = "2025-03-26";
// Bytes of one message read from either transport; the rest is cut off, so
// that a longer message fails to decode.
inline constexpr size_t kMaxMessage = size_t{1} << 20;
// An nlq_chat answer over the endpoint: at most kMaxChatRows rows, each
// cell within kMaxChatCellBytes, and the whole JSON-RPC answer (with an id
// of ordinary length) within kMaxChatAnswerBytes: rows dropped from the
// end, then the chart, then the longest texts cut; marked truncated. Sizes
// are the bytes a text takes in the answer, escapes included; texts are cut
// at code points.
inline constexpr size_t kMaxChatRows = 100;
inline constexpr size_t kMaxChatCellBytes = size_t{16} << 10;
inline constexpr size_t kMaxChatAnswerBytes = size_t{1} << 20;

// The error of a bad tool argument; its text is the message.
class rpcParamsError final : public ErrorNode {
 public:
  explicit rpcParamsError(std::string message) : message_(std::move(message)) {}
  std::string Error() const override { return message_; }
  const vantri::Error& Unwrap() const override { return none_; }

 private:
  std::string message_;
  vantri::Error none_;
};
vantri::Error ParamsError(std::string message);

// A tool handler: the call context, the arguments (numbers as exact number
// texts; an object, or null when none came) and the acting user.
using ToolHandler = std::function<Result<Json>(const ctx::Context&, const Json& args, const UserSession&)>;

struct Tool {
  std::string Name;
  std::string Description;
  Json InputSchema;
  ToolHandler Handler;
};

// The six tools in name order (new schemas at each call).
std::vector<Tool> tools();

// A counting semaphore of tool-call slots.
class Limiter {
 public:
  explicit Limiter(int64_t slots) : free_(slots) {}
  // False when the context ended first.
  bool Acquire(const ctx::Context& c);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t free_;
};

class Server {
 public:
  Server(std::string name, std::string version, Deps deps);

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  const Deps& deps() const { return deps_; }
  const std::vector<Tool>& Tools() const { return tools_; }

  // Empty for a notification.
  std::string ServeRPC(const ctx::Context& c, std::string_view raw, const UserSession& user);

  // The answer to a message refused unrun because no slot is to be had: the
  // -32000 error of a call whose wait for a slot ended; empty for a
  // notification or a message that does not decode.
  std::string BusyAnswer(std::string_view raw) const;

  // Set once by the engine's first start.
  void SetLimiter(int64_t slots);
  bool HasLimiter() const;

 private:
  struct rpcError {
    int code = 0;
    std::string message;
    Json data;  // null: none
  };
  struct outcome {
    Json result;  // used when !error
    std::optional<rpcError> error;
  };
  outcome dispatch(const ctx::Context& c, const std::string& method, const Json* params);
  outcome handleToolsCall(const ctx::Context& c, const Json* params);

  std::string name_, version_;
  Deps deps_;
  log::Logger logger_;
  std::vector<Tool> tools_;
  std::map<std::string, const Tool*> byName_;
  mutable std::mutex limiterMu_;
  std::shared_ptr<Limiter> limiter_;
};

Result<std::shared_ptr<Server>> NewServer(std::string name, std::string version, Deps deps);

// The Server of a tool call's context; null outside one.
const Server* serverOf(const ctx::Context& c);
// The arguments as audited: secret-looking keys ("secret", "password",
// "pwd", "token", "api_key" in any case) hold "***" at every depth; null
// for no or empty arguments.
Json maskArgs(const Json& args);
// The raw text of the top-level member `key` of a JSON object text (which
// must be valid); none when absent.
std::optional<std::string_view> rawMember(std::string_view object_text, std::string_view key);

}  // namespace vantri::ostrel::tandrel
