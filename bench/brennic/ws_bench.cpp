// Time for an alert to reach 500 websocket connections: "alert.created" on
// the bus, through the alert bridge and the hub, until every client has the
// frame; against a bare platform LiveSocket route whose handler sends the
// same frame to its 500 connections. p50 and p99 of 200 pushes per round,
// alternated over 3 rounds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "products/brennic/collab/ws_handler.h"
#include "products/brennic/eventbus/eventbus.h"
#include "products/brennic/server/ws_wiring.h"

using namespace vantri;
namespace brennic = vantri::brennic;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = beast::websocket;

namespace {

// N clients on one thread, counting the frames they get.
class Clients {
 public:
  // Connects and shakes hands synchronously on the calling thread, so all n connections are open
  // when the constructor returns.
  Clients(int port, const std::string& target, int n) {
    for (int i = 0; i < n; ++i) {
      auto ws = std::make_unique<bws::stream<net::ip::tcp::socket>>(ioc_);
      ws->next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
      ws->handshake("127.0.0.1", target);
      conns_.push_back(std::move(ws));
      bufs_.emplace_back();
    }
    // Starts only after bufs_ has its final size: a pending read holds a reference to its buffer,
    // which a growing vector would move. The reads also give run() work; without any it would
    // return at once.
    for (size_t i = 0; i < conns_.size(); ++i) Read(i);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Each read starts the next one, so run() would not end by itself; stop() has to come before
  // join().
  ~Clients() {
    ioc_.stop();
    thread_.join();
  }
  // A running total that is never reset, so callers work with differences.
  long Received() const { return received_.load(); }
  // Returns at once if the total has already been reached.
  void WaitFor(long total) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return received_.load() >= total; });
  }

 private:
  void Read(size_t i) {
    conns_[i]->async_read(bufs_[i], [this, i](beast::error_code ec, size_t) {
      // A failed or closed connection stops reading and adds nothing to the count.
      if (ec) return;
      // Empties the buffer, since the next read would otherwise append to this frame.
      bufs_[i].consume(bufs_[i].size());
      {
        // Counted under the mutex although atomic: otherwise the change and its notify could fall
        // between the waiter's check and its sleep, and the wake-up would be lost. The atomic
        // serves Received(), which takes no lock.
        std::lock_guard lock(mu_);
        ++received_;
      }
      cv_.notify_all();
      Read(i);
    });
  }

  // Declared before the streams, so it is destroyed after the sockets that use it.
  net::io_context ioc_;
  std::vector<std::unique_ptr<bws::stream<net::ip::tcp::socket>>> conns_;
  std::vector<beast::flat_buffer> bufs_;
  std::atomic<long> received_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

struct Latency {
  double p50 = 0, p99 = 0;
};

// Expects every earlier frame to have arrived and n to be at least 1. Pushes never overlap; each
// sample ends when the last client has its frame.
Latency Measure(int n, const std::function<void()>& push, Clients& clients, int conns) {
  std::vector<double> lat;
  for (int i = 0; i < n; ++i) {
    // Taken before the push, so early frames count: with 1,000 received and 500 connections the
    // wait is for 1,500.
    const long want = clients.Received() + conns;
    auto t0 = std::chrono::steady_clock::now();
    push();
    clients.WaitFor(want);
    lat.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(lat.begin(), lat.end());
  // For 200 samples these are indexes 100 and 198, so p99 is the second slowest push.
  return {lat[lat.size() / 2], lat[std::min(lat.size() - 1, lat.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  const int conns = argc > 1 ? std::atoi(argv[1]) : 500;
  const int pushes = 200;

  // Ours: the endpoint, the hub and the bridge as the server wires them.
  auto hub = brennic::collab::NewHub(log::Logger(std::make_shared<log::MemorySink>()));
  // The callback gives user "u" for any string, so the token=t in the client URL is enough.
  auto handler = brennic::collab::NewHandler(hub, log::Logger(std::make_shared<log::MemorySink>()),
                                             [](const std::string&) -> Result<std::string> { return std::string("u"); });
  brennic::eventbus::Bus bus;
  if (!bus.Subscribe(ctx::Background(), "alert.created", brennic::server::alertBridge(hub))) return 1;
  http::Router ours_router;
  handler->RegisterRoutes(ours_router.Group("/api/v1"));

  // Anchor: a bare LiveSocket route and a loop over its connections.
  std::mutex mu;
  // Filled by the route handler while clients connect and read by the anchor push, hence the
  // mutex.
  std::vector<std::shared_ptr<http::WebSocketConn>> bare;
  http::Router anchor_router;
  anchor_router.LiveSocket("/live", [&](http::Context&, std::shared_ptr<http::WebSocketConn> c) {
    std::lock_guard lock(mu);
    bare.push_back(c);
    return http::WebSocketEvents{};
  });

  http::Server ours_server(ours_router, {.host = "127.0.0.1", .port = 0, .max_connections = 4000});
  http::Server anchor_server(anchor_router, {.host = "127.0.0.1", .port = 0, .max_connections = 4000});
  if (!ours_server.Start() || !anchor_server.Start()) return 1;
  // A finished handshake does not show that the hub has counted the client, so the loop below
  // polls ClientCount before anything is timed.
  Clients ours_clients(ours_server.Port(), "/api/v1/ws?token=t", conns);
  Clients anchor_clients(anchor_server.Port(), "/live", conns);
  while (hub->ClientCount() < static_cast<size_t>(conns)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const Json payload{{"alert_id", 1}, {"level", "高"}, {"rule_id", 2}, {"target_entity_id", "brennic_p_001"}, {"score", 63.0}};
  const ctx::Context c = ctx::Background();
  auto ours = [&] {
    (void)bus.Publish(c, {.Topic = "alert.created", .Type = "alert.created", .Payload = payload, .Source = "pattern"});
  };
  auto anchor = [&] {
    // Built inside the timed call, so the anchor also pays for writing the JSON, once per push.
    const std::string frame = json::Write(brennic::collab::Frame("alert", payload));
    std::lock_guard lock(mu);
    for (auto& cn : bare) cn->SendText(frame);
  };
  std::vector<Latency> o, a;
  std::vector<double> r50, r99;
  for (int round = 0; round < 3; ++round) {
    o.push_back(Measure(pushes, ours, ours_clients, conns));
    a.push_back(Measure(pushes, anchor, anchor_clients, conns));
    // Each ratio compares two measurements of the same round, taken one after the other.
    r50.push_back(o.back().p50 / a.back().p50);
    r99.push_back(o.back().p99 / a.back().p99);
  }
  auto by99 = [](const Latency& x, const Latency& y) { return x.p99 < y.p99; };
  // Sorted by p99, so index 1 is the round with the median p99, and the p50 printed beside it
  // comes from that same round.
  std::sort(o.begin(), o.end(), by99);
  std::sort(a.begin(), a.end(), by99);
  // The ratios are sorted independently, so the printed ones may stem from different rounds and
  // need not equal the quotient of the latencies above.
  std::sort(r50.begin(), r50.end());
  std::sort(r99.begin(), r99.end());
  std::printf("alert to %d connections: ours p50 %.2f ms p99 %.2f ms  anchor p50 %.2f ms p99 %.2f ms\n", conns,
              o[1].p50, o[1].p99, a[1].p50, a[1].p99);
  std::printf("  p50 ratio min %.2f median %.2f   p99 ratio min %.2f median %.2f\n", r50[0], r50[1], r99[0], r99[1]);
  (void)ours_server.Stop();
  (void)anchor_server.Stop();
  return 0;
}
