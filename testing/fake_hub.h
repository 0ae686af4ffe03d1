// A fake of the outside hub that the local tool endpoint dials: a websocket
// route on 127.0.0.1 that answers "register" and keeps every frame it gets.
//
//   testing::FakeHub hub({.heartbeat_sec = 1});
//   cfg.HubURL = hub.URL();                        // ws://127.0.0.1:<port>/action/ws
//   hub.WaitFor([&] { return hub.Count("ping") >= 2; });
//   hub.Send(R"({"type":"rpc_request","request_id":"r1","message":{...}})");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace vantri::http {
class Router;
class Server;
class WebSocket;
}  // namespace vantri::http

namespace vantri::testing {

struct FakeHubOptions {
  // The answer to "register"; empty: {"type":"register_ok","hub_id":"hub-1"}
  // with heartbeat_sec when that is above 0.
  std::string register_reply{};
  int heartbeat_sec = 0;
  // Answers of the first connections, one each, before register_reply.
  std::vector<std::string> first_replies{};
};

class FakeHub {
 public:
  struct Received {
    int connection = 0;  // 1 for the first connection
    Json frame;
    std::string text;
  };

  explicit FakeHub(FakeHubOptions options = {});
  ~FakeHub();

  std::string URL() const;
  // Frames received so far, in order.
  std::vector<Received> Frames() const;
  int Count(const std::string& type) const;
  // Connections that reached the route so far.
  int Connections() const;
  // Sends a frame on the newest open connection; false when none is open.
  bool Send(const std::string& text);
  // While paused the hub reads nothing more, as a hub that has stopped
  // reading: what the client sends stays in the connection's buffers.
  void PauseReading(bool paused);
  // Waits (20 s at most) until pred holds after a frame or connection.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void serve(http::WebSocket& ws);

  FakeHubOptions options_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> frames_;
  int connections_ = 0;
  bool paused_ = false;
  http::WebSocket* current_ = nullptr;
  std::mutex write_mu_;
};

}  // namespace vantri::testing
