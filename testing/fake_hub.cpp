/*
 * Runs a websocket route whose handler loop answers registration frames and stores each frame it
 * reads, while test threads send text, pause the reading or wait on the stored state. mu_ guards
 * the frames, the connection count and the pause flag, and changes to these are announced through
 * cv_. write_mu_ guards current_ and every write; neither mutex is taken while the other is held.
 */
#include "testing/fake_hub.h"

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"

namespace vantri::testing {

FakeHub::FakeHub(FakeHubOptions options) : options_(std::move(options)), router_(std::make_unique<http::Router>()) {
  router_->WebSocket("/action/ws", [this](http::Context&, http::WebSocket& ws) { serve(ws); });
  server_ = std::make_unique<http::Server>(*router_, http::ServerOptions{.host = "127.0.0.1", .port = 0, .shutdown_timeout = std::chrono::milliseconds(500)});
  (void)server_->Start();
}

FakeHub::~FakeHub() {
  // A serve loop parked on the pause would never return, so it is released before the server is
  // stopped.
  PauseReading(false);
  server_->Stop();
}

void FakeHub::PauseReading(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

std::string FakeHub::URL() const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/action/ws"; }

void FakeHub::serve(http::WebSocket& ws) {
  int n;
  {
    std::lock_guard lock(mu_);
    n = ++connections_;
  }
  {
    std::lock_guard lock(write_mu_);
    current_ = &ws;
  }
  cv_.notify_all();
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !paused_; });
    }
    auto msg = ws.Read();
    if (!msg) break;
    auto frame = json::Parse(msg->data);
    // dump() keeps the quotes and also takes a type that is not a string. Text that is not JSON
    // gives an empty type and is still stored below, with a null frame.
    std::string type = frame && frame->is_object() && frame->contains("type") ? (*frame)["type"].dump() : "";
    if (type == "\"register\"") {
      std::string reply = options_.register_reply;
      // With two first_replies, connections 1 and 2 get entries 0 and 1, and connection 3 gets
      // register_reply. An empty entry means the built-in answer, not register_reply.
      if (n <= static_cast<int>(options_.first_replies.size())) reply = options_.first_replies[n - 1];
      if (reply.empty()) {
        Json ok{{"type", "register_ok"}, {"hub_id", "hub-1"}};
        if (options_.heartbeat_sec > 0) ok["heartbeat_sec"] = options_.heartbeat_sec;
        reply = ok.dump();
      }
      std::lock_guard lock(write_mu_);
      (void)ws.WriteText(reply);
    }
    // Kept after the reply, so that a register seen means it was answered.
    {
      std::lock_guard lock(mu_);
      frames_.push_back({n, frame ? *frame : Json(), msg->data});
    }
    cv_.notify_all();
  }
  {
    std::lock_guard lock(write_mu_);
    // A newer connection may have taken current_ over; clearing it then would cut Send off from
    // that socket.
    if (current_ == &ws) current_ = nullptr;
  }
  cv_.notify_all();
}

std::vector<FakeHub::Received> FakeHub::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

int FakeHub::Count(const std::string& type) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : frames_)
    if (r.frame.is_object() && r.frame.value("type", "") == type) ++n;
  return n;
}

int FakeHub::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool FakeHub::Send(const std::string& text) {
  std::lock_guard lock(write_mu_);
  if (!current_) return false;
  return static_cast<bool>(current_->WriteText(text));
}

bool FakeHub::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    // pred runs without mu_, since it may call Count or Frames, which lock it. A notify between
    // pred and this wait is missed, so the wait is kept to about 5 ms.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace vantri::testing
