// The long connection to the open platform: the endpoint request, the
// binary frames (protobuf wire format, hand-written), pings, the joining of
// split data frames, answers and reconnection; and the table of event
// subscriptions the frames are handed to.
//
//   eventDispatcher d;
//   d.on("im.message.receive_v1", [&](const ctx::Context& c, const Json& ev) -> Result<Json> { ...; return Json(); });
//   wsClient ws({.appID = id, .appSecret = secret, .domain = domain}, &d, logger);
//   ws.Run(c);   // until c is cancelled
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/ierr/error.h"
#include "platform/json/json.h"
#include "products/ostrel/feishu/bounded_tasks.h"
#include "products/ostrel/feishu/wire/frame.h"

namespace vantri::ostrel::feishu {

// ---- subscriptions ----

// An event's action; the result is the callback answer (null: none).
using EventAction = std::function<Result<Json>(const ctx::Context& c, const Json& event)>;

class eventDispatcher {
 public:
  void on(const std::string& event_type, EventAction action);
  // Runs the action of the payload's header.event_type; an event without
  // subscription answers null.
  Result<Json> dispatch(const ctx::Context& c, const Json& payload) const;
  bool subscribed(const std::string& event_type) const;

 private:
  std::map<std::string, EventAction> actions_;
};

// ---- the connection ----

// The endpoint's ClientConfig, in seconds. Merged intervals are kept
// within [0, kMaxConfigInterval].
inline constexpr int64_t kMaxConfigInterval = 24 * 3600;
struct clientConfig {
  int64_t PingInterval = 120;
  int64_t ReconnectCount = -1;  // -1: no limit
  int64_t ReconnectInterval = 120;
  int64_t ReconnectNonce = 30;
};
void mergeClientConfig(const Json& j, clientConfig& cfg);

// Logs of the connection in the form the open-platform client writes:
// a level and a list of values.
class connLogger {
 public:
  virtual ~connLogger() = default;
  virtual void Debug(const ctx::Context& c, const std::vector<std::string>& values) = 0;
  virtual void Info(const ctx::Context& c, const std::vector<std::string>& values) = 0;
  virtual void Warn(const ctx::Context& c, const std::vector<std::string>& values) = 0;
  virtual void Error(const ctx::Context& c, const std::vector<std::string>& values) = 0;
};

// Masks the values of device_id, access_key, ticket, conn_id, secret,
// token, password and key parameters; drops debug lines of pings and pongs.
class sanitizingLogger final : public connLogger {
 public:
  explicit sanitizingLogger(std::shared_ptr<connLogger> inner) : inner_(std::move(inner)) {}
  void Debug(const ctx::Context& c, const std::vector<std::string>& values) override;
  void Info(const ctx::Context& c, const std::vector<std::string>& values) override;
  void Warn(const ctx::Context& c, const std::vector<std::string>& values) override;
  void Error(const ctx::Context& c, const std::vector<std::string>& values) override;

 private:
  std::shared_ptr<connLogger> inner_;
};
std::string maskQuerySecrets(std::string_view text);

// Standard output, "2006/01/02 15:04:05 [Info] ..." lines.
std::shared_ptr<connLogger> newStdoutConnLogger();

// Events handled at once on one client, and how many more wait; an event
// beyond them is answered at once with code 500.
inline constexpr size_t kMaxEventTasks = 16;
inline constexpr size_t kMaxWaitingEvents = 256;

class wsClient {
 public:
  struct Options {
    std::string appID{};
    std::string appSecret{};
    std::string domain{};
    bool autoReconnect = true;
    // Name resolution, connection and the opening handshake together.
    std::chrono::milliseconds handshakeLimit{std::chrono::seconds(10)};
    // Tests: the pause before a redial (ends early on cancel: false) and
    // the random part's source.
    std::function<bool(const ctx::Context& c, std::chrono::nanoseconds d)> sleep{};
    std::function<uint64_t()> random{};
    // Each frame as sent and received (tests capture them).
    std::function<void(bool sent, const std::string& bytes)> tap{};
  };
  wsClient(Options options, std::shared_ptr<eventDispatcher> dispatcher, std::shared_ptr<connLogger> logger);
  ~wsClient();

  // Connects and serves until the context ends (success) or the
  // connection cannot be kept (an error: endpoint refused, redials used up).
  Status Run(const ctx::Context& c);

  clientConfig config() const;

 private:
  struct Conn;
  Status serve(const ctx::Context& c, const std::string& url, const std::string& service_id, bool& connected);
  Result<std::pair<std::string, std::string>> endpoint(const ctx::Context& c);  // url, service id
  void handleData(const ctx::Context& c, Conn& conn, Frame f);

  Options opts_;
  std::shared_ptr<eventDispatcher> dispatcher_;
  std::shared_ptr<connLogger> logger_;
  mutable std::mutex mu_;
  clientConfig cfg_;
  // Parts of split data frames: message id → the announced sum and the
  // parts that arrived, by seq.
  struct pendingParts {
    size_t sum = 0;
    std::map<size_t, std::string> got{};
  };
  std::map<std::string, pendingParts> parts_;
  std::map<std::string, std::chrono::steady_clock::time_point> partsSeen_;
  // The tasks of the events in progress; last, so that it is the first to
  // go and waits for them while the rest stands.
  BoundedTasks events_{kMaxEventTasks, kMaxWaitingEvents};
};

}  // namespace vantri::ostrel::feishu
