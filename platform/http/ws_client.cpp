/*
 * Runs a websocket client with blocking calls on top of asynchronous Boost.Beast operations. Each
 * connection owns an I/O context and one thread that runs it; Dial, Read, write and Close post
 * their work there and wait on a future for the outcome. Once the dial has begun, the stream is
 * touched only on that thread, so a reader and a writer need no lock between them. The atomic
 * closed_ flag is shared by all callers and turns later calls into errors. Addresses are split by
 * ParseWebSocketURL before any connection is made.
 */
#include "platform/http/ws_client.h"

#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vantri::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

Result<WebSocketURL> ParseWebSocketURL(std::string_view url) {
  WebSocketURL out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return Fail(NewError("websocket address must begin with ws:// or wss://"));
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  // The last "@" ends the user info, which is dropped. "u:p@[::1]:80" leaves "[::1]:80", from
  // which the branch below takes host "::1" and port "80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(NewError("websocket address has a bad host"));
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return Fail(NewError("websocket address has a bad host"));
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Fail(NewError("websocket address has no host"));
  for (char ch : port)
    if (ch < '0' || ch > '9') return Fail(NewError("websocket address has a bad port"));
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  // A request target must begin with "/", so "?q" becomes "/?q". When only a fragment followed the
  // host, tail is empty by now and the default "/" stays.
  if (!tail.empty()) out.target = tail.starts_with("?") ? "/" + std::string(tail) : std::string(tail);
  return out;
}

namespace {

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<asio::ssl::stream<beast::tcp_stream>>;

// A close by the peer maps to the shared error value, so callers can tell it from a failed
// connection with Is.
Error beastError(const beast::error_code& ec) {
  if (ec == ws::error::closed) return ErrWebSocketClosed();
  return NewError(ec.message());
}

class client final : public WebSocketClient {
 public:
  client() : ssl_(asio::ssl::context::tls_client), guard_(asio::make_work_guard(ioc_)) {
    // Started in the body, when all members exist. The work guard keeps run() from returning while
    // nothing is queued.
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Close must come while the thread still runs, because it waits for a task posted there. After
  // the join, members go in reverse order, so the stream and resolver are gone before ioc_.
  ~client() override {
    Close();
    guard_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Status Dial(const WebSocketURL& u, std::chrono::milliseconds limit) {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    if (u.tls) {
      ssl_.set_default_verify_paths();
      ssl_.set_verify_mode(asio::ssl::verify_peer);
      // Set from the calling thread, which is fine only because nothing that uses stream_ has been
      // posted yet.
      stream_.emplace<TlsStream>(ioc_, ssl_);
    } else {
      stream_.emplace<PlainStream>(ioc_);
    }
    // An IPv6 host needs its brackets back, or its colons would run into the port: "::1" and "80"
    // give "[::1]:80".
    const std::string host_header = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port
                                                                        : u.host + ":" + u.port;
    // The callbacks refer to locals of Dial, which stay alive because Dial blocks on the future
    // until finish runs. Each path through the chain must call finish exactly once: a second call
    // would throw, and none would leave Dial waiting. finish itself is copied into each callback,
    // since the lambda that declares it returns early.
    asio::post(ioc_, [&, this] {
      auto finish = [&](beast::error_code ec) { done.set_value(ec); };
      tcp_().expires_after(limit);
      resolver_.async_resolve(u.host, u.port, [&, this, finish](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) return finish(ec);
        tcp_().async_connect(r, [&, this, finish](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return finish(ec);
          auto upgrade = [&, this, finish](beast::error_code ec) {
            if (ec) return finish(ec);
            // The websocket layer keeps its own timers, so the TCP stream's deadline is switched
            // off before they take over. Left on, it would still cut the connection after a
            // successful dial.
            tcp_().expires_never();
            std::visit(
                [&](auto& s) {
                  // std::visit compiles the lambda for each alternative, and monostate has no
                  // websocket calls.
                  if constexpr (!std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
                    ws::stream_base::timeout t{};
                    t.handshake_timeout = limit;
                    // A quiet connection is not dropped; limits on waiting come from each Read or
                    // write.
                    t.idle_timeout = ws::stream_base::none();
                    t.keep_alive_pings = false;
                    s.set_option(t);
                    s.async_handshake(host_header, u.target, finish);
                  }
                },
                stream_);
          };
          if (auto* t = std::get_if<TlsStream>(&stream_)) {
            // The server name must be set before the TLS handshake, as it travels in the client's
            // first message.
            if (!SSL_set_tlsext_host_name(t->next_layer().native_handle(), u.host.c_str()))
              return finish(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            t->next_layer().set_verify_callback(asio::ssl::host_name_verification(u.host));
            t->next_layer().async_handshake(asio::ssl::stream_base::client, upgrade);
          } else {
            // Without TLS the upgrade follows the TCP connection directly, with a success code.
            upgrade({});
          }
        });
      });
    });
    beast::error_code ec = fut.get();
    if (ec) {
      Close();
      return Fail(NewError(ec == beast::error::timeout ? "websocket handshake timed out" : ec.message()));
    }
    return {};
  }

  Result<WebSocket::Message> Read(std::chrono::milliseconds limit) override {
    if (closed_) return Fail(NewError("websocket connection closed"));
    auto p = std::make_shared<std::promise<std::pair<beast::error_code, WebSocket::Message>>>();
    auto fut = p->get_future();
    // The buffer and promise are held by the completion handler, so they live until the read ends.
    // got_binary is asked there too, while it still describes this message.
    auto buf = std::make_shared<beast::flat_buffer>();
    asio::post(ioc_, [this, p, buf] {
      withStream([&](auto& s) {
        s.async_read(*buf, [p, buf, &s](beast::error_code ec, size_t) {
          WebSocket::Message m;
          if (!ec) {
            m.binary = s.got_binary();
            m.data = beast::buffers_to_string(buf->data());
          }
          p->set_value({ec, std::move(m)});
        });
      }, [p] { p->set_value({asio::error::not_connected, {}}); });
    });
    if (!waitFor(fut, limit)) return Fail(NewError("websocket read timed out"));
    auto [ec, msg] = fut.get();
    if (ec) return Fail(beastError(ec));
    return msg;
  }

  Status WriteText(std::string_view data, std::chrono::milliseconds limit) override {
    return write(data, false, limit);
  }
  Status WriteBinary(std::string_view data, std::chrono::milliseconds limit) override {
    return write(data, true, limit);
  }

  Status write(std::string_view data, bool binary, std::chrono::milliseconds limit) {
    if (closed_) return Fail(NewError("websocket connection closed"));
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto fut = p->get_future();
    // The bytes must stay valid until async_write completes; the handler's copy of the pointer
    // sees to that.
    auto text = std::make_shared<std::string>(data);
    asio::post(ioc_, [this, p, text, binary] {
      withStream([&](auto& s) {
        s.binary(binary);
        s.async_write(asio::buffer(*text), [p, text](beast::error_code ec, size_t) { p->set_value(ec); });
      }, [p] { p->set_value(asio::error::not_connected); });
    });
    if (!waitFor(fut, limit)) return Fail(NewError("websocket write timed out"));
    if (auto ec = fut.get()) return Fail(beastError(ec));
    return {};
  }

  // The first caller does the work and later ones return at once. It shuts the socket without a
  // close frame, which makes pending operations complete with an error. Calling it on the I/O
  // thread would block forever, as it waits for a task that only this thread can run.
  void Close() override {
    if (closed_.exchange(true)) return;
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ioc_, [this, &done] {
      beast::error_code ignored;
      resolver_.cancel();
      // tcp_() throws when no stream has been set up, so that case is skipped.
      if (!std::holds_alternative<std::monostate>(stream_)) {
        tcp_().socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_().socket().close(ignored);
      }
      done.set_value();
    });
    fut.wait();
  }

 private:
  beast::tcp_stream& tcp_() {
    if (auto* t = std::get_if<TlsStream>(&stream_)) return beast::get_lowest_layer(*t);
    return beast::get_lowest_layer(std::get<PlainStream>(stream_));
  }
  template <class F, class G>
  void withStream(F&& f, G&& none) {
    // Checked again on the I/O thread, since Close may have run after the caller's own check.
    if (closed_) return none();
    if (auto* t = std::get_if<TlsStream>(&stream_)) return f(*t);
    if (auto* pl = std::get_if<PlainStream>(&stream_)) return f(*pl);
    none();
  }
  // Waits for an operation; past the limit the connection is closed, which
  // ends the operation.
  template <class Fut>
  bool waitFor(Fut& fut, std::chrono::milliseconds limit) {
    // With a limit of zero or less this returns at once, and the caller's fut.get() does the
    // unlimited waiting.
    if (limit.count() <= 0 || fut.wait_for(limit) == std::future_status::ready) return true;
    Close();
    // Waits for the aborted operation to report, so none is left running when the timeout is
    // returned.
    fut.wait();
    return false;
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::resolver resolver_{ioc_};
  std::variant<std::monostate, PlainStream, TlsStream> stream_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<WebSocketClient>> DialWebSocket(std::string_view url, WebSocketDialOptions options) {
  VT_TRY(auto u, ParseWebSocketURL(url));
  auto c = std::make_unique<client>();
  VT_CHECK(c->Dial(u, options.handshake_timeout));
  // The virtual destructor of the interface leads to ~client, so dropping the pointer also closes
  // the connection and joins its thread.
  return std::unique_ptr<WebSocketClient>(std::move(c));
}

}  // namespace vantri::http
