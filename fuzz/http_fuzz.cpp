// Bytes from a client, sent over a socket to a real server on loopback with
// routes that read every part of a request: path parameters, a wildcard,
// the query, headers, a JSON body bound to a record, a multipart form and an
// event stream. The server answers each connection with HTTP or closes it,
// and always closes it once the client has stopped sending.
//
// Small inputs reach past the bounds of one header field (64 KiB), of the
// whole head and of a trailer (1 MiB) and of the number of fields of each
// (256) through fuzz::Expand: runs of one byte and repeated lines, up to
// 8 MiB.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "fuzz/fuzz.h"
#include "platform/domain/user.h"
#include "platform/http/context.h"
#include "platform/http/server.h"

using namespace vantri;

namespace {

void Routes(http::Router& r) {
  r.Use([](http::Context& c) {
    c.Set("client", c.ClientIP());
    c.Next();
  });
  auto& api = r.Group("/api");
  api.POST("/users", [](http::Context& c) {
    auto req = c.BindJson<domain::UserCreate>();
    if (!req) return c.Fail(req.error());
    c.JSON(201, Json{{"username", req->Username}});
  });
  api.GET("/items/:id", [](http::Context& c) {
    c.JSON(200, Json{{"id", c.Param("id")}, {"q", c.QueryValues("q")}, {"agent", c.Header("User-Agent")},
                     {"client", c.GetString("client")}});
  });
  api.GET("/files/*path", [](http::Context& c) { c.String(200, c.Param("path")); });
  api.POST("/upload", [](http::Context& c) {
    auto form = c.ParseMultipartForm();
    if (!form) return c.Fail(form.error());
    c.JSON(200, Json{{"values", form->values.size()}, {"files", form->files.size()}});
  });
  api.GET("/stream", [](http::Context& c) {
    if (!c.SSEvent("tick", c.Query("data"))) return;
    (void)c.SSEvent("", "done");
  });
  api.WebSocket("/ws", [](http::Context&, http::WebSocket& ws) {
    if (auto m = ws.Read()) (void)ws.WriteText(m->data);
  });
  auto& small = r.Group("/small");
  small.SetBodyLimit(64);
  small.PUT("/echo", [](http::Context& c) {
    auto body = c.BodyJson();
    if (!body) return c.Fail(body.error());
    c.JSON(200, *body);
  });
}

int ServerPort() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    Routes(*r);
    return r;
  }();
  static http::Server* server = [] {
    auto* s = new http::Server(*router, {.host = "127.0.0.1",
                                         .port = 0,
                                         .io_threads = 1,
                                         .workers = 2,
                                         .read_timeout = std::chrono::seconds(5),
                                         .idle_timeout = std::chrono::seconds(5)});
    VT_FUZZ_CHECK(s->Start().has_value());
    return s;
  }();
  return server->Port();
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  VT_FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  VT_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  const std::string sent = fuzz::Expand(data, size, size_t{8} << 20);
  int fd = Connect(ServerPort());
  // The server may answer and close before everything is sent: a failed
  // send ends the sending.
  for (size_t off = 0; off < sent.size();) {
    ssize_t n = ::send(fd, sent.data() + off, sent.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Far beyond any answer of these routes: a connection still open then
    // is one the server never closes.
    int ready = ::poll(&p, 1, 20000);
    VT_FUZZ_CHECK(ready == 1);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  VT_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 ") || answer.starts_with("HTTP/1.0 "));
  return 0;
}
