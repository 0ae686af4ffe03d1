// The HTTP/1.1 server: keep-alive connections on a few I/O threads, size
// limits, timeouts against slow clients, caps on connections and on the
// memory of request bodies, and a bounded graceful stop.
//
// Handlers run on the I/O thread that read the request, so a cheap answer
// costs no hand-off between threads. A handler that keeps its thread for
// long (a slow query, a lock) is noticed within milliseconds: another
// thread takes the I/O over and the handler finishes on its own, up to
// `workers` handlers at once. Routes marked Blocking() (connection tests,
// model calls, mail, outbound HTTP) run on a pool of their own instead, so
// that however many of them wait, the other routes keep answering.
//
//   http::Router router;  ... routes ...
//   http::Server server(router, {.host = "127.0.0.1", .port = 0});
//   if (auto st = server.Start(); !st) ...;
//   int port = server.Port();       // the bound port (port 0 picks one)
//   ...
//   server.Stop();                  // refuse new, wait for running requests
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/router.h"
#include "platform/ierr/error.h"

namespace vantri::http {

// Bytes of one header field's name, and of its value, in a request head or
// a chunked body's trailer: the most the field store holds. A request with a
// longer one is answered 431 and its connection closed.
inline constexpr size_t kMaxHeaderFieldBytes = 65'533;

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 0;  // 0: an ephemeral port, see Server::Port()
  size_t io_threads = 0;  // 0: up to 4, by the number of cores
  // Handlers running at once on the I/O threads and on the threads that took
  // the I/O over from them (streaming and websocket handlers, which must let
  // go of their I/O thread, may pass it); 0: 4 per core, at least 16.
  size_t workers = 0;
  // Threads for the routes marked Blocking(); more of them wait in line.
  // 0: 2 per core, at least 16.
  size_t blocking_workers = 0;
  // Open connections; further ones are answered 503 and closed. 0: 80% of
  // the descriptor limit, at most 10,000.
  size_t max_connections = 0;
  // Bytes of request bodies being read or handled, over all connections
  // (a body counts with the memory it holds as it arrives, whatever length
  // it announces); a request whose body would pass it is answered 503.
  // 0: 256 MiB.
  size_t max_body_memory = 0;
  // The whole request head (request line and header fields), and what a
  // chunked body's trailer holds; 431 beyond, as for one field past
  // kMaxHeaderFieldBytes.
  size_t max_header_bytes = size_t{1} << 20;
  // Fields of the request head, and of a chunked body's trailer, each
  // counted apart; 431 beyond, as for the bytes. Browsers send a few dozen.
  // A trailer is read within these bounds and dropped: its fields never
  // stand for the head's (Authorization, Cookie, Host, Content-*).
  size_t max_header_fields = 256;
  // Time for a whole request (headers and body) once it has begun, and for
  // the first request of a new connection.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  // Time a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // Time for each write to the client (a response, a chunk, an event).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Time Stop waits for running requests before it cuts them.
  std::chrono::milliseconds shutdown_timeout{std::chrono::seconds(5)};
  // Deadline of each request's context; 0: none.
  std::chrono::milliseconds handler_timeout{0};
  // Bytes a live websocket may have queued for a client that does not read;
  // beyond, the connection is closed. 0: 8 MiB.
  size_t websocket_queue_bytes = 0;
  // For an endpoint whose rightful clients show a token in the request head:
  // a connection over which a head that this approves (by its decoded path
  // and its header fields) has come is vouched for from then on. At
  // max_connections a new connection closes the oldest connection not
  // vouched for, instead of being answered 503, so that clients without the
  // token cannot keep those with it out. Unset: every connection counts
  // alike.
  std::function<bool(std::string_view path, const std::function<std::string_view(std::string_view)>& header)>
      vouch{};
};

class Server {
 public:
  // The router must outlive the server and stay unchanged once started.
  Server(Router& router, ServerOptions options = {});
  ~Server();  // stops (gracefully, bounded) when still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving; fails on a bad address, a port in
  // use or a registration error of the router.
  Status Start();
  // The bound port once started.
  int Port() const;
  // Stops accepting at once, closes idle connections, waits up to
  // shutdown_timeout for running requests, then cancels their contexts and
  // closes what is left (handlers must then return). The error says that
  // requests had to be cut. Call it from outside the handlers.
  Status Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::http
