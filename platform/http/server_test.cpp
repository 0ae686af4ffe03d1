/*
 * Runs a real server on a loopback port and checks its answers, mostly byte by byte or by status.
 * A test registers routes on the fixture's router, then calls Start, and after that talks to the
 * server through the HTTP client, a raw socket or a Beast websocket. The raw socket serves the
 * cases a well-behaved client would not produce: unfinished heads, pipelined batches, clients that
 * stop reading. Routes must be in place before Start, and state that handlers capture by reference
 * must outlive the requests that use it. Latches, promises and bounded polling stand in for fixed
 * waits where threads must meet.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "testing/must.h"

namespace vantri::http {
namespace {

using namespace std::chrono_literals;

// A record bound from JSON bodies.
struct Item {
  // The two fields drive the binding cases: a name of "plain" and a negative count each pick a
  // different failure in Validate, while a missing or mistyped count fails earlier, in FromJson.
  std::string name;
  int count = 0;
};

// Reports nothing itself: at() throws on a missing key and get() on a wrong type. The binding test
// expects both to come back as a 400 whose detail names the cause, so this must stay free of its
// own catch or defaults. Were count read with a default, the body {"name":"a"} would be answered
// 201 instead of 400.
Status FromJson(const Json& j, Item& out) {
  out.name = j.at("name").get<std::string>();
  out.count = j.at("count").get<int>();
  return {};
}

// Shows how the kind of error picks the status. The validation error for {"name":"a","count":-1}
// is expected as 422, the unclassified one for {"name":"plain","count":1} as 400. Count is checked
// first, so a body with both faults would report the count.
Status Validate(const Item& item) {
  if (item.count < 0) return Fail(ierr::New(ierr::ErrValidation, "count must not be negative"));
  if (item.name == "plain") return Fail(NewError("plain failure"));
  return {};
}

// Lets handlers pass an Item straight to JSON() and Ok(). Name comes before count, and the
// envelope test compares the serialized text, so the order here is part of what it checks.
Json ToJson(const Item& item) { return Json{{"name", item.name}, {"count", item.count}}; }

// A blocking socket to the server; reads give up after 10 s so that a
// broken server fails the test instead of hanging it.
class RawConn {
 public:
  // A failed connect is recorded, not reported, because the graceful stop test uses this very
  // constructor to find out when the listener refuses. Other tests ask connected() themselves. The
  // 10 s limit covers receiving; connect and send have none.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // After Close the descriptor is -1, and closing that merely fails with EBADF.
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    ::close(fd_);
    // Without the reset the destructor would close the same number again, which by then may belong
    // to another socket of this process, such as one the server has just accepted.
    fd_ = -1;
  }
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error; the SIGPIPE it
  // would raise otherwise ends the whole test process. The ASSERT leaves just this function, so
  // the calling test goes on after a short send. Tests that expect the server to hang up in the
  // middle of a send call ::send directly and ignore its result.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Everything until the server closes (or the 10 s guard).
  std::string ReadToClose(bool* closed = nullptr) {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // Tells a close from the 10 s guard: end of stream (0) or a reset counts as closed, a
        // timeout leaves *closed false. A reset is a normal end here, since a server that closes
        // with unread request bytes in its buffer makes the kernel send one. The bytes received
        // before it are still returned.
        if (closed) *closed = n == 0 || errno == ECONNRESET;
        return out;
      }
      out.append(buf, n);
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Holds one router, one server and one client per test. A test fills router_, calls Start, then
// uses Call or base_. Tests that need their own Stop call it on server_ directly, and TearDown
// then stops again.
class ServerTest : public ::testing::Test {
 protected:
  // Host and port are overridden whatever the test passes, so tests can run side by side on
  // ephemeral ports. Worker and I/O thread counts left at 0 become 8 and 2, which keeps the tests
  // independent of the machine's number of cores; a test that sets {.io_threads = 1} keeps its 1
  // and gets 8 workers. A failed ASSERT here returns from Start only, not from the test.
  void Start(ServerOptions o = {}) {
    o.host = "127.0.0.1";
    o.port = 0;
    if (!o.workers) o.workers = 8;
    if (!o.io_threads) o.io_threads = 2;
    server_ = std::make_unique<Server>(router_, o);
    auto st = server_->Start();
    ASSERT_TRUE(st) << ErrorText(st.error());
    // Read after a successful Start, since the port was requested as 0 and is known once bound. A
    // test that starts a second server gets a new base_ here.
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    // Stops before the fixture's members are destroyed. The result is dropped because some tests
    // have already stopped the server, and a test that cares about the outcome checks its own
    // Stop.
    if (server_) (void)server_->Stop();
  }

  // One exchange through the shared client. A transport failure is recorded as a test failure and
  // yields a default Response, so callers can read status and body without a check of their own.
  // Tests that expect an exchange to fail, or may see one fail, use client_.Do instead.
  Response Call(std::string method, std::string path, std::string body = {}, Headers headers = {}) {
    Request req;
    req.method = std::move(method);
    req.url = base_ + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    auto res = client_.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << ErrorText(res.error());
    return res ? *res : Response{};
  }

  // Sends `held` on a connection of its own that then stays silent, and
  // posts `probe` bytes to `path` until one is answered 503 (up to 400
  // tries). A probe the server reads before the held bytes takes the
  // memory cap first, and the held connection is the one answered 503:
  // then it starts again on a new connection. Held bytes that count leave
  // a probe 503 at last; bytes never counted leave every probe served.
  std::unique_ptr<RawConn> HoldUntilRefused(const std::string& held, const std::string& path, size_t probe,
                                            Response& last) {
    // The caller must pass a `last` whose status is not 503, or the probes are skipped and the old
    // answer is taken for a refusal.
    std::unique_ptr<RawConn> slow;
    bool slow_answered = true;
    for (int attempt = 0; attempt < 20 && slow_answered; ++attempt) {
      slow = std::make_unique<RawConn>(server_->Port());
      slow->Send(held);
      // Reset for the new connection. The outer loop goes round again only when the held
      // connection was answered or closed, at most 20 times.
      slow_answered = false;
      for (int i = 0; i < 400 && last.status != 503 && !slow_answered; ++i) {
        last = Call("POST", path, std::string(probe, 'b'));
        char b;
        // Looks without taking: MSG_PEEK leaves the bytes in place and MSG_DONTWAIT returns -1
        // while the connection is silent. Any result from 0 up means the server has answered or
        // closed the held connection, so its bytes no longer count and the attempt is void.
        slow_answered = ::recv(slow->fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
        if (last.status != 503 && !slow_answered) std::this_thread::sleep_for(5ms);
      }
    }
    // The connection is handed back open, because its bytes count only while it lives. The caller
    // closes it to check that the room is given back.
    return slow;
  }

  // Declared before server_ and therefore destroyed after it, as the server needs its router for
  // as long as it exists.
  Router router_;
  std::unique_ptr<Server> server_;
  // Redirects are not followed, so that a test can see a 301 or 307 and its Location. The 10 s
  // timeout turns a request that is never answered into a failure instead of a hang.
  Client client_{ClientOptions{.timeout = 10s, .follow_redirects = false}};
  std::string base_;
};

// The malloc arenas of the process (heaps in malloc_info's report).
size_t MallocArenas() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) return 0;
  malloc_info(0, f);
  // Closing the stream flushes it and makes buf and len final, so both are read after this call.
  // The buffer belongs to the caller from then on and is freed once copied.
  std::fclose(f);
  std::string xml(buf, len);
  std::free(buf);
  size_t n = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++n;
  return n;
}

// Once a server runs, threads share a few malloc arenas: each new thread of
// its own would keep a peak that never goes back.
TEST_F(ServerTest, ThreadsShareAFewMallocArenas) {
  // With the environment variable set, the number of arenas is the user's choice and says nothing
  // about the server.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) GTEST_SKIP() << "MALLOC_ARENA_MAX is set";
  Start();
  // Taken after Start, as the claim is about threads created once a server runs. Arenas made
  // before that, by the test process itself, are allowed for in the final comparison.
  const size_t before = MallocArenas();
  constexpr int kThreads = 32;
  std::latch all(kThreads);
  // Storing the pointer in a static atomic keeps the compiler from dropping the malloc and free as
  // a pair without effect.
  static std::atomic<void*> kept[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&all, i] {
      kept[i].store(std::malloc(4096));
      // Every thread holds its allocation until all 32 have made theirs. Without the latch early
      // threads could end first and leave their arenas to later ones, and the count would stay low
      // even with one arena per running thread.
      all.arrive_and_wait();
      std::free(kept[i].exchange(nullptr));
    });
  for (auto& t : threads) t.join();
  // With 3 arenas before, up to 8 may exist afterwards; with 12 before, no new one may appear. An
  // arena for each of the 32 threads would exceed the bound of 8.
  EXPECT_LE(MallocArenas(), std::max<size_t>(before, 8));
}

// The three patterns overlap on purpose: /users/new fits all of them and must go to the static
// one, /users/7 fits two and must go to the parameter. The handler echoes what it was given, so
// one JSON answer shows both the route chosen and the values bound.
TEST_F(ServerTest, RoutesByPrecedenceWithParamsAndQuery) {
  auto show = [](std::string tag) {
    return [tag](Context& c) {
      Json j{{"route", tag}, {"pattern", c.RoutePattern()}, {"id", c.Param("id")}, {"rest", c.Param("rest")},
             {"q", c.Query("q")}, {"all", c.QueryValues("v")}, {"has", c.HasQuery("flag")}};
      c.JSON(200, j);
    };
  };
  router_.GET("/users/new", show("static"));
  router_.GET("/users/:id", show("param"));
  router_.GET("/users/*rest", show("wildcard"));
  Start();

  struct Case {
    std::string path, route, id, rest;
  };
  // A parameter arrives percent-decoded ("a%20b" gives "a b") and spans one segment, so
  // /users/7/files/x falls through to the wildcard. The wildcard's value keeps its leading slash,
  // and a name the chosen pattern lacks reads as an empty string.
  std::vector<Case> cases = {
      {"/users/new", "static", "", ""},
      {"/users/7", "param", "7", ""},
      {"/users/a%20b", "param", "a b", ""},
      {"/users/7/files/x", "wildcard", "", "/7/files/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Response res = Call("GET", c.path);
    ASSERT_EQ(res.status, 200);
    Json j = *res.JSON();
    EXPECT_EQ(j["route"], c.route);
    EXPECT_EQ(j["id"], c.id);
    EXPECT_EQ(j["rest"], c.rest);
  }
  // One query covers four rules: plus and %21 decode to a space and "!", a repeated key keeps both
  // values in order, and a key without "=" still counts as present.
  Json j = *Call("GET", "/users/7?q=a+b%21&v=1&v=2&flag").JSON();
  EXPECT_EQ(j["pattern"], "/users/:id");
  EXPECT_EQ(j["q"], "a b!");
  EXPECT_EQ(j["all"], Json({"1", "2"}));
  EXPECT_EQ(j["has"], true);
  // %zz is no valid escape, so the request is refused with 400 instead of reaching the :id route
  // with the raw text.
  EXPECT_EQ(Call("GET", "/users/%zz").status, 400);
}

TEST_F(ServerTest, MiddlewareRunsInOrderSeesPatternAndAborts) {
  // The lock covers the handlers, which run on the server's threads. The test thread reads and
  // clears trace between requests without it, which relies on the chain having finished before the
  // client has the answer.
  std::mutex mu;
  std::vector<std::string> trace;
  auto log = [&](std::string s) {
    std::lock_guard lock(mu);
    trace.push_back(std::move(s));
  };
  router_.Use([&](Context& c) {
    log("root>" + c.RoutePattern());
    // Runs the rest of the chain in place, so the line after it sees the final status. That is why
    // "root<200" comes last in the trace.
    c.Next();
    log("root<" + std::to_string(c.ResponseStatus()));
  });
  // This middleware does not call Next, yet the trace shows "handler" after "api": returning lets
  // the chain go on, and only an abort stops it. With X-Block set the handler is skipped, while
  // the root middleware still gets control back and sees 401.
  auto& api = router_.Group("/api", {[&](Context& c) {
                                  log("api");
                                  // Set under the context's own key, so that the handler can read
                                  // it back through c.Ctx(), as the body "user=u-1" shows.
                                  c.Set(std::string(ctx::kUserID), std::string("u-1"));
                                  if (c.Header("X-Block") == "1") c.AbortWithJSON(401, {{"error", "blocked"}});
                                }});
  api.GET("/items/:id", [&](Context& c) {
    log("handler");
    c.String(200, "user=" + c.Ctx().StringValue(ctx::kUserID));
  });
  Start();

  Response ok = Call("GET", "/api/items/1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "user=u-1");
  EXPECT_EQ(trace, (std::vector<std::string>{"root>/api/items/:id", "api", "handler", "root<200"}));

  trace.clear();
  Response blocked = Call("GET", "/api/items/1", "", {{"X-Block", "1"}});
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(blocked.body, R"({"error":"blocked"})");
  EXPECT_EQ(trace, (std::vector<std::string>{"root>/api/items/:id", "api", "root<401"}));

  // Unmatched paths run the root middleware with an empty pattern.
  trace.clear();
  Response missing = Call("GET", "/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Content-Type"), kContentTypeText);
  EXPECT_EQ(trace, (std::vector<std::string>{"root>", "root<404"}));
}

// The redirect status depends on the method. GET gets 301; POST gets 307, which obliges the client
// to repeat the same method and body. The query string survives: /items/?x=1 points to /items?x=1.
TEST_F(ServerTest, TrailingSlashRedirectsAndMethodNotAllowed) {
  router_.GET("/items", [](Context& c) { c.String(200, "list"); });
  router_.POST("/items", [](Context& c) { c.String(201, "made"); });
  // DELETE /items is expected as 405, with the methods registered for that path in Allow.
  router_.SetHandleMethodNotAllowed(true);
  Start();

  Response get = Call("GET", "/items/?x=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.Header("Location"), "/items?x=1");
  Response post = Call("POST", "/items/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.Header("Location"), "/items");
  Response del = Call("DELETE", "/items");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("Allow"), "GET, POST");
}

TEST_F(ServerTest, SettableNotFoundAndEnvelope) {
  // Takes the place of the plain text 404. With the slash redirect switched off as well, /ok/ has
  // no route left and ends here, where it would otherwise be redirected to /ok.
  router_.SetNotFound([](Context& c) { c.JSON(404, {{"code", "NOT_FOUND"}}); });
  router_.SetRedirectTrailingSlash(false);
  // Only the success side is set. A null fail leaves the standard error body, so /ok is wrapped in
  // {"success":true,"data":...} while /fail still answers with detail, code and status.
  router_.SetEnvelope({.ok = [](Context& c, Json d) { c.JSON(200, {{"success", true}, {"data", d}}); },
                       .fail = nullptr});
  router_.GET("/ok", [](Context& c) { c.Ok(Item{"a", 1}); });
  router_.GET("/fail", [](Context& c) { c.Fail(ierr::New(ierr::ErrNotFound, "no item")); });
  router_.GET("/internal", [](Context& c) { c.Fail(NewError("db password=secret")); });
  Start();

  EXPECT_EQ(Call("GET", "/ok").body, R"({"success":true,"data":{"name":"a","count":1}})");
  Response fail = Call("GET", "/fail");
  EXPECT_EQ(fail.status, 404);
  EXPECT_EQ(fail.body, R"({"detail":"no item","code":"NOT_FOUND","status":404})");
  Response internal = Call("GET", "/internal");
  EXPECT_EQ(internal.status, 500);
  // An unclassified error becomes a 500 whose text stays on the server: the message may hold
  // internals, here a password, and must not reach the client.
  EXPECT_EQ(internal.body.find("secret"), std::string::npos);
  EXPECT_EQ(Call("GET", "/ok/").body, R"({"code":"NOT_FOUND"})");
}

TEST_F(ServerTest, BindJsonReportsClearErrors) {
  router_.POST("/items", [](Context& c) {
    auto item = c.BindJson<Item>();
    // The handler passes the binding error on unchanged, so the status and detail tested below are
    // chosen by BindJson and Fail, not by the route.
    if (!item) return c.Fail(item.error());
    c.JSON(201, *item);
  });
  Start();

  struct Case {
    std::string body;
    int status;
    std::string detail;  // expected start of the detail
  };
  // The bodies walk through the stages in order: text that does not parse, no text at all, JSON of
  // the wrong type or with a missing key, then values that Validate rejects. Details are compared
  // by their start, because the parser may add a position or more after it.
  std::vector<Case> cases = {
      {R"({"name":"a","count":2})", 201, ""},
      {R"({"name":"a",)", 400, "invalid JSON body: parse error at line 1"},
      {"", 400, "invalid JSON body: empty body"},
      {R"({"name":"a","count":"two"})", 400, "type must be number, but is string"},
      {R"({"name":"a"})", 400, "key 'count' not found"},
      {R"({"name":"a","count":-1})", 422, "count must not be negative"},
      {R"({"name":"plain","count":1})", 400, "plain failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response res = Call("POST", "/items", c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(res.status, c.status);
    Json j = *res.JSON();
    if (c.status == 201) {
      EXPECT_EQ(j, Json({{"name", "a"}, {"count", 2}}));
    } else {
      EXPECT_TRUE(j["detail"].get<std::string>().starts_with(c.detail)) << j.dump();
    }
  }
}

TEST_F(ServerTest, OversizedBodiesAreRefusedWithoutBuffering) {
  // Counts handler runs, to prove that a refused body never reaches its handler. The end value of
  // 2 stands for the upload to /big/up and the one of exactly 1 MiB to /small.
  std::atomic<int> handled{0};
  router_.POST("/small", [&](Context& c) {
    ++handled;
    c.String(200, std::to_string(c.Body().size()));
  });
  // The group's limit of 4 MiB replaces the default of 1 MiB for its routes, so the same 2 MiB
  // body is refused at /small and taken at /big/up.
  router_.Group("/big").SetBodyLimit(4 << 20).POST("/up", [&](Context& c) {
    ++handled;
    c.String(200, std::to_string(c.Body().size()));
  });
  Start();

  std::string two_mib(2 << 20, 'x');
  EXPECT_EQ(Call("POST", "/small", two_mib).status, 413);
  Response big = Call("POST", "/big/up", two_mib);
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::to_string(two_mib.size()));
  EXPECT_EQ(Call("POST", "/small", std::string(1 << 20, 'y')).status, 200);  // exactly the limit

  // A 50 MB announcement is answered before any of the body is sent.
  RawConn conn(server_->Port());
  ASSERT_TRUE(conn.connected());
  // Announces 50 MiB (52,428,800 bytes) and sends none of it. A server that waited for the body
  // before judging it would leave this client without the 413.
  conn.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 52428800\r\n\r\n");
  std::string reply = conn.ReadToClose();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply;

  // A chunked body that grows past the limit is cut off as well.
  RawConn chunked(server_->Port());
  chunked.Send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The first chunk is 0x100000 bytes, exactly the limit of 1 MiB, so it must not trigger the
  // refusal on its own. The next one adds 0x10 = 16 bytes and takes the total past it. No length
  // was announced, so the server has to count as it reads.
  std::string chunk = "100000\r\n" + std::string(0x100000, 'z') + "\r\n";
  chunked.Send(chunk);
  chunked.Send("10\r\n0123456789abcdef\r\n");
  EXPECT_TRUE(chunked.ReadToClose().starts_with("HTTP/1.1 413"));
  EXPECT_EQ(handled.load(), 2);
}

// Covers requests whose body length two parties could read differently: a transfer coding that
// does not end in chunked, and a length next to chunked. Any answer but 400 would mean the server
// guessed where the body ends.
TEST_F(ServerTest, BodiesOfUnknownLengthAreRefused) {
  router_.POST("/p", [](Context& c) { c.String(200, "body=" + c.Body()); });
  router_.GET("/next", [](Context& c) { c.String(200, "smuggled"); });
  Start();
  // Each request hides a second one in what the client frames as its body.
  const char* heads[] = {
      "Transfer-Encoding: chunked, gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const char* head : heads) {
    RawConn conn(server_->Port());
    conn.Send(std::string("POST /p HTTP/1.1\r\nHost: x\r\n") + head +
              "\r\n1a\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n");
    // Reading to the close matters as much as the status: were the connection kept, the bytes
    // after the head would be taken for a request of their own and "smuggled" would show up in the
    // output.
    std::string out = conn.ReadToClose();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << head << out;
    EXPECT_EQ(out.find("smuggled"), std::string::npos) << head << out;
  }
}

TEST_F(ServerTest, EndlessChunkLineIsRefused) {
  router_.POST("/p", [](Context& c) { c.String(200, "ok"); });
  // The head bound is set to 4 KiB so that 512 KiB of chunk extension is far beyond it.
  ServerOptions o;
  o.max_header_bytes = 4096;
  // Below the 10 s guard of the raw socket, so that a server which merely timed out would still
  // end the connection and show as a wrong answer, not as a stalled test.
  o.read_timeout = 3s;
  Start(o);
  RawConn conn(server_->Port());
  // The chunk size 3 is followed by an extension that never reaches its line end. No body byte has
  // arrived, so the body limit cannot stop it; the line itself has to be bounded.
  conn.Send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;" + std::string(512 * 1024, 'a'));
  std::string out = conn.ReadToClose();
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << out;
}

TEST_F(ServerTest, OversizedHeadersGet431) {
  // The request's single large field is 4096 bytes, past this 1024 byte bound on the whole head
  // but well within the bound for one field, so it is the configured limit that answers.
  Start({.max_header_bytes = 1024});
  RawConn conn(server_->Port());
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_TRUE(conn.ReadToClose().starts_with("HTTP/1.1 431"));
}

// A request head past a bound (one field's name or value, a chunked
// body's trailer field, the whole head) is answered 431 and its connection
// closed; the server goes on answering. A field just within the bound is
// served.
TEST_F(ServerTest, HeadsPastTheirBoundsGet431AndTheServerGoesOn) {
  router_.GET("/health", [](Context& c) { c.String(200, "up"); });
  router_.POST("/echo", [](Context& c) { c.String(200, std::string(c.Body())); });
  router_.WebSocket("/ws", [](Context&, WebSocket& ws) { (void)ws.Read(); });
  Start();
  const size_t bound = kMaxHeaderFieldBytes;
  const std::string head = "GET /health HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
  // A head of exactly `size` bytes, in fields of up to 60,000 bytes.
  auto head_of = [&](size_t size) {
    // Fills the head up to an exact size. Of what is left, 2 bytes are kept for the blank line,
    // and each field costs its name, its value and 2 bytes of line end. For 1,048,576 bytes the
    // start takes 50, seventeen fields take 60,000 byte values, and the eighteenth gets the
    // remaining 28,372. The last remainder must be large enough to hold a name and its line end,
    // because room is unsigned.
    std::string out = head + "Connection: close\r\n";
    for (int i = 0; out.size() + 2 < size; ++i) {
      const std::string name = "X-P" + std::to_string(i) + ": ";
      const size_t room = size - 2 - out.size() - name.size() - 2;
      // 60,000 stays below the bound for a single field, and some twenty fields stay below the
      // count of 256, so that the total size alone decides these cases.
      out += name + std::string(std::min<size_t>(room, 60'000), 'p') + "\r\n";
    }
    return out + "\r\n";
  };
  const size_t head_bound = size_t{1} << 20;
  // The cases at the bound and one byte past it mean nothing if the builder is off by one, so its
  // result is checked first.
  ASSERT_EQ(head_of(head_bound).size(), head_bound);
  // Each field is named after the length so far, which makes the names distinct. The result passes
  // the byte bound and the field count both; either may cause the 431.
  std::string small_fields;
  while (small_fields.size() <= head_bound) small_fields += "X-F" + std::to_string(small_fields.size()) + ": v\r\n";
  // A chunked request whose trailer (its fields and the blank line) is
  // exactly `size` bytes.
  auto trailer_of = [&](size_t size) {
    // The same arithmetic as in head_of, starting from nothing: the 2 byte blank line belongs to
    // the trailer's size, the request head and the body before it do not.
    std::string out;
    for (int i = 0; out.size() + 2 < size; ++i) {
      const std::string name = "X-T" + std::to_string(i) + ": ";
      const size_t room = size - 2 - out.size() - name.size() - 2;
      out += name + std::string(std::min<size_t>(room, 60'000), 't') + "\r\n";
    }
    return "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n" +
           out + "\r\n";
  };
  // Heads and trailers of `n` fields in all (the head's Host and
  // Connection among them).
  const size_t field_bound = ServerOptions{}.max_header_fields;
  auto fields = [](size_t n, std::string_view line) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += std::string(line) + std::to_string(i) + ": v\r\n";
    return out;
  };
  // Host and Connection count as fields too, hence n - 2: for the bound of 256 there are 254
  // generated ones.
  auto fields_head = [&](size_t n) { return head + "Connection: close\r\n" + fields(n - 2, "X-F") + "\r\n"; };
  auto empty_fields_head = [&](size_t n) {
    std::string out = head + "Connection: close\r\n";
    // The shortest field is 4 bytes, so 250,000 of them take about 1,000,000 bytes and stay below
    // the 1,048,576 of the byte bound. That leaves the field count as the one limit that can
    // refuse them.
    for (size_t i = 2; i < n; ++i) out += "X:\r\n";
    return out + "\r\n";
  };
  const std::string closing_chunked =
      "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
  // No deduction here: the trailer's fields are counted apart from the head's, so a trailer may
  // hold 256 although the head has three of its own.
  auto fields_trailer = [&](size_t n) { return closing_chunked + fields(n, "X-T") + "\r\n"; };
  auto empty_fields_trailer = [&](size_t n) {
    std::string out = closing_chunked;
    for (size_t i = 0; i < n; ++i) out += "X:\r\n";
    return out + "\r\n";
  };
  // Keeps the two 250,000 field cases honest. Were they larger than the byte bound, the 431 could
  // come from there and the field count would go untested.
  ASSERT_LT(empty_fields_head(250'000).size(), head_bound);
  ASSERT_LT(empty_fields_trailer(250'000).size() - closing_chunked.size(), head_bound);
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"a value at the bound", head + "X-Big: " + std::string(bound, 'v') + "\r\nConnection: close\r\n\r\n", "200"},
      {"a name at the bound", head + std::string(bound, 'n') + ": v\r\nConnection: close\r\n\r\n", "200"},
      {"a value one past", head + "X-Big: " + std::string(bound + 1, 'v') + "\r\n\r\n", "431"},
      {"a value of 1,000,000 bytes", head + "X-Big: " + std::string(1'000'000, 'v') + "\r\n\r\n", "431"},
      {"a name of 70,000 bytes", head + std::string(70'000, 'n') + ": v\r\n\r\n", "431"},
      {"a cookie of 70,000 bytes", head + "Cookie: a=" + std::string(70'000, 'c') + "\r\n\r\n", "431"},
      {"a websocket key of 70,000 bytes",
       "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: " + std::string(70'000, 'k') + "\r\n\r\n",
       "431"},
      {"a trailer value of 70,000 bytes", chunked + "X-Trailer: " + std::string(70'000, 't') + "\r\n\r\n", "431"},
      {"a trailer name of 70,000 bytes", chunked + std::string(70'000, 't') + ": v\r\n\r\n", "431"},
      {"a head of 1 MiB", head_of(head_bound), "200"},
      {"a head one byte past 1 MiB", head_of(head_bound + 1), "431"},
      {"a head past 1 MiB of small fields", head + small_fields + "\r\n", "431"},
      {"a trailer of 1 MiB", trailer_of(head_bound), "200"},
      {"a trailer one byte past 1 MiB", trailer_of(head_bound + 1), "431"},
      {"a trailer of 1 MiB and 8 KiB", trailer_of(head_bound + 8192), "431"},
      {"a trailer past what the read buffer holds", trailer_of(2 * head_bound), "431"},
      {"a head of as many fields as the bound", fields_head(field_bound), "200"},
      {"a head one field past the bound", fields_head(field_bound + 1), "431"},
      {"a head of 250,000 empty fields within 1 MiB", empty_fields_head(250'000), "431"},
      {"a trailer of as many fields as the bound", fields_trailer(field_bound), "200"},
      {"a trailer one field past the bound", fields_trailer(field_bound + 1), "431"},
      {"a trailer of 250,000 empty fields within 1 MiB", empty_fields_trailer(250'000), "431"},
  };
  // The cases answered 200 ask for "Connection: close" themselves, so that ReadToClose ends at
  // once; for the refused ones the close is part of what is tested.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->Port());
    ASSERT_TRUE(conn.connected());
    // The server may answer before it has read everything.
    (void)::send(conn.fd(), c.request.data(), c.request.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string answer = conn.ReadToClose(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
    // Asked on a separate client after each case, since the point is that a refused head harms no
    // other connection.
    EXPECT_EQ(Call("GET", "/health").body, "up");
  }
}

// A chunked body's trailer never stands for the head: its Authorization,
// Cookie, Host or Content-Type neither fills an empty field of the head nor
// joins one it has, and no trailer field shows among the request's.
TEST_F(ServerTest, TrailerFieldsNeverStandForTheHeads) {
  router_.POST("/who", [](Context& c) {
    // Lists the request's fields as name=value in the order they came, so a trailer field that
    // leaked in anywhere would change the array and not just one lookup.
    Json all = Json::array();
    for (const auto& [name, value] : c.RequestHeaders()) all.push_back(name + "=" + value);
    c.JSON(200, Json{{"authorization", c.Header("Authorization")},
                     {"cookie", c.Header("Cookie")},
                     {"host", c.Header("Host")},
                     {"content_type", c.Header("Content-Type")},
                     {"fields", all}});
  });
  Start();
  const std::string trailer =
      "Authorization: Bearer trailer\r\nCookie: session=trailer\r\nHost: trailer.example\r\n"
      "Content-Type: application/json\r\nX-Only-Trailer: t\r\n\r\n";
  struct Case {
    std::string name;
    std::string head_fields;  // beyond Host, Connection and Transfer-Encoding
    Json want;
  } cases[] = {
      {"a head without them", "",
       Json{{"authorization", ""},
            {"cookie", ""},
            {"host", "x"},
            {"content_type", ""},
            {"fields", {"Host=x", "Connection=close", "Transfer-Encoding=chunked"}}}},
      {"a head with its own", "Authorization: Bearer head\r\nCookie: session=head\r\n",
       Json{{"authorization", "Bearer head"},
            {"cookie", "session=head"},
            {"host", "x"},
            {"content_type", ""},
            {"fields", {"Host=x", "Connection=close", "Transfer-Encoding=chunked", "Authorization=Bearer head",
                        "Cookie=session=head"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server_->Port());
    conn.Send("POST /who HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" + c.head_fields +
              "\r\n2\r\nhi\r\n0\r\n" + trailer);
    const std::string answer = conn.ReadToClose();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    // The body begins 4 bytes after the start of the first blank line sequence. The answer has a
    // known length, so no chunk framing is in the way of the parser.
    auto got = json::Parse(answer.substr(answer.find("\r\n\r\n") + 4));
    ASSERT_TRUE(got) << answer;
    EXPECT_EQ(*got, c.want) << answer;
  }
}

// An exception on a connection's read path (here from the server's own
// vouch, run as the head is read) ends that connection only, logged once;
// the server goes on answering, on that loop and the others.
TEST_F(ServerTest, AnExceptionOnTheReadPathEndsOnlyItsConnection) {
  router_.GET("/", [](Context& c) { c.String(200, "hi"); });
  auto sink = std::make_shared<log::MemorySink>();
  // The sink must be in place before Start and stay for the whole test, as the records come from
  // the server's threads.
  log::ScopedSink scoped(sink);
  // With a single I/O thread the later requests have to be served by the very loop the exception
  // passed through; with more, another loop could hide that one had died.
  Start({.io_threads = 1, .vouch = [](std::string_view path, const auto&) -> bool {
           if (path == "/boom") throw std::runtime_error("vouch failed");
           return false;
         }});
  for (int i = 0; i < 3; ++i) {
    RawConn conn(server_->Port());
    ASSERT_TRUE(conn.connected());
    conn.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    // The client gets no bytes at all, not even an error answer, just the close.
    EXPECT_EQ(conn.ReadToClose(&closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(Call("GET", "/").body, "hi");
  }
  int logged = 0;
  for (const auto& r : sink->Records()) {
    // Other records may be in the sink too, so the expected ones are picked by message. Their
    // count must match the three connections: more would mean one failure is reported at several
    // levels.
    if (r.message.find("connection failed") == std::string::npos) continue;
    ++logged;
    EXPECT_EQ(r.level, log::Level::Error);
    EXPECT_NE(log::FormatRecord(r).find("vouch failed"), std::string::npos) << log::FormatRecord(r);
  }
  EXPECT_EQ(logged, 3);  // once per connection
}

TEST_F(ServerTest, SlowClientIsDisconnectedAfterReadTimeout) {
  router_.GET("/", [](Context& c) { c.String(200, "hi"); });
  // The first connection runs into read_timeout, having begun a request, the second into
  // idle_timeout after its answer. Both lie far below the 10 s guard, so closed turns false if the
  // server leaves either open.
  Start({.read_timeout = 200ms, .idle_timeout = 200ms});
  RawConn conn(server_->Port());
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finished
  bool closed = false;
  std::string got = conn.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  // An unfinished request gets no answer, just the end of the connection.
  EXPECT_EQ(got, "");

  // An idle keep-alive connection is closed too, after its answer.
  RawConn idle(server_->Port());
  idle.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply = idle.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

TEST_F(ServerTest, KeepAliveServesPipelinedRequests) {
  router_.GET("/n/:n", [](Context& c) { c.String(200, c.Param("n")); });
  Start();
  RawConn conn(server_->Port());
  conn.Send("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = conn.ReadToClose();
  // The body directly follows the blank line, so this finds an answer whose body begins with 1
  // without parsing the heads. Comparing positions then shows the order.
  size_t first = all.find("\r\n\r\n1");
  size_t second = all.find("\r\n\r\n2");
  EXPECT_NE(first, std::string::npos) << all;
  EXPECT_NE(second, std::string::npos) << all;
  EXPECT_LT(first, second);
}

// Pipelined requests whose handlers keep their thread long enough, or not,
// for the loop to be handed over: every connection gets its answers whole
// and in order, while others close in the middle of their requests.
TEST_F(ServerTest, PipelinedAnswersStayInOrderAcrossHandOvers) {
  router_.GET("/n/:n", [](Context& c) {
    int n = std::stoi(c.Param("n"));
    // Handlers take 0, 1.5 or 3 ms depending on n, so that some end before the loop is handed to
    // another thread and some after. For n = 4 the sleep is 1500 * (4 % 3) = 1500 microseconds.
    if (n % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(1500 * (n % 3)));
    c.String(200, c.Param("n"));
  });
  Start({.io_threads = 2, .workers = 6});
  constexpr int kConns = 12, kRequests = 15;
  std::vector<std::thread> clients;
  std::atomic<int> in_order{0};
  for (int t = 0; t < kConns; ++t) {
    clients.emplace_back([&, t] {
      RawConn conn(server_->Port());
      std::string batch;
      for (int i = 0; i < kRequests; ++i) batch += "GET /n/" + std::to_string(t * 100 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      // Connections 3, 7 and 11 send their batch and close at once, which puts closing sockets
      // among the hand-overs. They count for nothing in the result: 12 - 12 / 4 = 9 must come back
      // in order.
      if (t % 4 == 3) {  // leaves while its handlers run
        (void)::send(conn.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
        return;
      }
      // The last request asks for the close, which ends ReadToClose without waiting for the idle
      // timeout. Its number 0 is added to the expected list as well.
      batch += "GET /n/0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      (void)::send(conn.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
      std::string all = conn.ReadToClose();
      std::vector<std::string> want, got;
      for (int i = 0; i < kRequests; ++i) want.push_back(std::to_string(t * 100 + i));
      want.push_back("0");
      // Cuts the stream into bodies: each begins after a blank line and ends where the next status
      // line starts, or at the end of the data. This holds because the bodies are plain numbers.
      for (size_t p = all.find("\r\n\r\n"); p != std::string::npos; p = all.find("\r\n\r\n", p + 4)) {
        size_t next = all.find("HTTP/1.1 ", p);
        got.push_back(all.substr(p + 4, next == std::string::npos ? std::string::npos : next - p - 4));
      }
      if (got == want && all.starts_with("HTTP/1.1 200")) in_order.fetch_add(1);
      else ADD_FAILURE() << all;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(in_order.load(), kConns - kConns / 4);
  EXPECT_EQ(Call("GET", "/n/3").body, "3");
}

// A graceful stop while handlers hold the loops they were handed over from:
// each connection gets the answers it had begun, in order, then the close.
TEST_F(ServerTest, GracefulStopWhileHandlersPassTheLoop) {
  constexpr int kConns = 8, kRequests = 10;
  // Handlers begun per connection (the request number over 100).
  std::array<std::atomic<int>, kConns> began{};
  router_.GET("/n/:n", [&](Context& c) {
    // Connection t uses the numbers from t * 100 to t * 100 + 9, so the division gives the
    // connection back: 307 belongs to connection 3.
    began[std::stoi(std::string(c.Param("n"))) / 100].fetch_add(1);
    std::this_thread::sleep_for(3ms);
    c.String(200, c.Param("n"));
  });
  Start({.io_threads = 2, .workers = 6});
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int t = 0; t < kConns; ++t) {
    auto& conn = conns.emplace_back(std::make_unique<RawConn>(server_->Port()));
    std::string batch;
    for (int i = 0; i < kRequests; ++i) batch += "GET /n/" + std::to_string(t * 100 + i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    conn->Send(batch);
  }
  // Every connection has a request whose handler began before the stop.
  auto all_began = [&] {
    return std::all_of(began.begin(), began.end(), [](const auto& n) { return n.load() > 0; });
  };
  while (!all_began()) std::this_thread::sleep_for(1ms);
  // With 3 ms per handler the begun requests fit easily into the default 5 s of shutdown_timeout,
  // so a failed Stop means one got lost in a hand-over. The answers wait in the socket buffers
  // until they are read below.
  auto stopped = server_->Stop();
  EXPECT_TRUE(stopped) << ErrorText(stopped.error());
  for (int t = 0; t < kConns; ++t) {
    bool closed = false;
    std::string all = conns[t]->ReadToClose(&closed);
    EXPECT_TRUE(closed);
    std::vector<std::string> got;
    for (size_t p = all.find("\r\n\r\n"); p != std::string::npos; p = all.find("\r\n\r\n", p + 4)) {
      size_t next = all.find("HTTP/1.1 ", p);
      got.push_back(all.substr(p + 4, next == std::string::npos ? std::string::npos : next - p - 4));
    }
    // The begun requests are answered, in order.
    EXPECT_GE(got.size(), 1u) << "connection " << t << ": " << all;
    // How many of the ten are answered depends on timing, so the answers are compared as a gapless
    // run from the first request on. A skipped or swapped one shows at its index.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(t * 100 + int(i))) << all;
  }
}

TEST_F(ServerTest, ServesTwoHundredConcurrentRequests) {
  std::atomic<int> running{0}, peak{0};
  router_.GET("/echo/:n", [&](Context& c) {
    int now = ++running;
    int p = peak.load();
    // Raises peak without a lock. When another thread changed it first, the failed exchange loads
    // the new value into p, and the loop ends once that is at least now.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Long enough for handlers to overlap; with none of it the peak could stay low whatever the
    // limit.
    std::this_thread::sleep_for(2ms);
    --running;
    c.JSON(200, {{"n", c.Param("n")}});
  });
  Start({.workers = 16});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      auto res = client_.Do(ctx::Background(), {.url = base_ + "/echo/" + std::to_string(i)});
      // The number in the body is compared too, so an answer delivered to the wrong connection
      // does not count.
      if (res && res->status == 200 && (*res->JSON())["n"] == std::to_string(i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_LE(peak.load(), 16);  // never more handlers than workers
}

TEST_F(ServerTest, ResponsesOfEachKind) {
  // The process id keeps parallel runs of the test from sharing the folder.
  auto dir = std::filesystem::temp_directory_path() / ("http_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "page.html") << "<p>hi</p>";
  router_.GET("/file/:name", [&](Context& c) { c.File((dir / c.Param("name")).string()); });
  // The wildcard's value begins with a slash, so plain concatenation gives a path below dir. It is
  // decoded text from the client, which is what the refused cases below play on.
  router_.GET("/static/*rest", [&](Context& c) { c.File(dir.string() + c.Param("rest")); });
  // The length is given because the first byte is a NUL, which would end a plain literal at once.
  router_.GET("/bytes", [](Context& c) { c.Data(200, "application/x-thing", std::string("\0\1\2", 3)); });
  router_.GET("/chunks", [](Context& c) {
    c.SetHeader("Content-Type", "text/plain");
    for (int i = 0; i < 3; ++i) {
      // The first Write sends the head, before the length of the whole is known; the client
      // therefore sees a chunked transfer. A failed Write means that no later one can succeed, so
      // the handler leaves.
      if (!c.Write("part" + std::to_string(i) + "\n")) return;
    }
  });
  router_.GET("/nothing", [](Context& c) { c.SetStatus(204); });
  router_.POST("/echo", [](Context& c) {
    c.SetHeader("X-Method", c.Method());
    c.AddHeader("X-Multi", "1");
    c.AddHeader("X-Multi", "2");
    c.Data(200, c.Header("Content-Type"), c.Body());
  });
  Start();

  Response file = Call("GET", "/file/page.html");
  EXPECT_EQ(file.body, "<p>hi</p>");
  EXPECT_EQ(file.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Call("GET", "/file/missing.txt").status, 404);
  EXPECT_EQ(Call("GET", "/static/page.html").body, "<p>hi</p>");
  struct {
    std::string path;
    int status;
  } refused[] = {
      {"/static/..%2F" + dir.filename().string() + "%2Fpage.html", 400},  // climbs out and back
      {"/static/page.html%00.txt", 404},  // the NUL would cut the name
      {"/static/", 404},                  // a folder
  };
  for (const auto& r : refused) EXPECT_EQ(Call("GET", r.path).status, r.status) << r.path;
  Response bytes = Call("GET", "/bytes");
  EXPECT_EQ(bytes.body, std::string("\0\1\2", 3));
  EXPECT_EQ(bytes.Header("Content-Type"), "application/x-thing");
  Response chunks = Call("GET", "/chunks");
  EXPECT_EQ(chunks.body, "part0\npart1\npart2\n");
  EXPECT_EQ(chunks.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(Call("GET", "/nothing").status, 204);
  Response echo = Call("POST", "/echo", "{\"a\":1}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(echo.body, "{\"a\":1}");
  EXPECT_EQ(echo.Header("X-Method"), "POST");
  int multi = 0;
  // Two AddHeader calls must arrive as two fields, neither joined into one value nor reduced to
  // the last.
  for (const auto& [k, v] : echo.headers) multi += k == "X-Multi";
  EXPECT_EQ(multi, 2);
  std::filesystem::remove_all(dir);
}

// A stream that breaks off after its first piece (marked by the handler, or
// a handler that throws) ends without the closing chunk: the client sees a
// failed transfer, never a shorter whole.
TEST_F(ServerTest, AStreamCutShortIsNoCompleteAnswer) {
  router_.GET("/cut", [](Context& c) {
    if (!c.Write("part\n")) return;
    c.AbortStream();
  });
  router_.GET("/throws", [](Context& c) {
    if (!c.Write("part\n")) return;
    throw std::runtime_error("broke");
  });
  router_.GET("/whole", [](Context& c) {
    c.AbortStream();  // nothing streamed yet: no effect
    (void)c.Write("part\n");
  });
  Start();
  for (const char* path : {"/cut", "/throws"}) {
    // Do is called directly because failure is the expected result here, and Call would record it
    // as an error. The status line had already gone out as 200, so the missing final chunk is the
    // one sign of trouble left to the client.
    auto res = client_.Do(ctx::Background(), {.url = base_ + path});
    EXPECT_FALSE(res) << path << " answered " << (res ? res->body : "");
  }
  EXPECT_EQ(Call("GET", "/whole").body, "part\n");
}

TEST_F(ServerTest, ResponsesThatCannotGoOutAsWrittenAreMadeSafe) {
  router_.GET("/empty", [](Context& c) { c.String(204, "dropped"); });
  router_.GET("/inject", [](Context& c) {
    // The query value decodes to text with a CR and an LF. Sent as it is, it would end the header
    // line and start a Set-Cookie of the client's choosing.
    c.SetHeader("X-Name", c.Query("v"));
    c.String(200, "ok");
  });
  router_.GET("/huge", [](Context& c) {
    // 70,000 bytes is more than the 65,533 a header field can hold, so the whole answer is
    // replaced by a 500.
    c.SetHeader("X-Huge", std::string(70000, 'h'));
    c.String(200, "ok");
  });
  router_.GET("/bad-status", [](Context& c) { c.String(42, "?"); });
  Start();

  Response empty = Call("GET", "/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_EQ(empty.body, "");
  Response inject = Call("GET", "/inject?v=a%0d%0aSet-Cookie:%20x=1");
  // CR and LF each become one space, which is why there are two between "a" and "Set-Cookie". The
  // rest stays as plain text within X-Name.
  EXPECT_EQ(inject.Header("X-Name"), "a  Set-Cookie: x=1");
  EXPECT_EQ(inject.Header("Set-Cookie"), "");
  EXPECT_EQ(Call("GET", "/huge").status, 500);
  EXPECT_EQ(Call("GET", "/bad-status").status, 500);
  EXPECT_EQ(Call("GET", "/empty").status, 204);  // the server is still serving
}

// The bytes of each kind of answer head, exactly: status line, header
// names, values (trimmed), order (repeated names kept together), the
// connection and length headers. Each request is followed on its
// connection by one that closes it, so nothing more may come.
TEST_F(ServerTest, AnswerHeadsGoOutByteForByte) {
  router_.GET("/json", [](Context& c) { c.JSON(200, {{"message", "hello"}, {"n", 42}}); });
  router_.HEAD("/json", [](Context& c) { c.JSON(200, {{"message", "hello"}, {"n", 42}}); });
  router_.GET("/headers", [](Context& c) {
    // X-A and x-a are the same name in HTTP, so the second is sent right after the first, ahead of
    // X-B, with its own spelling kept.
    c.AddHeader("X-A", "1");
    c.AddHeader("X-B", "2");
    c.AddHeader("x-a", "3");
    c.SetHeader("X-Pad", " \tpadded \t");
    c.SetHeader("X-Empty", "");
    c.String(201, "made");
  });
  router_.GET("/nothing", [](Context& c) { c.String(204, "dropped"); });
  router_.GET("/odd", [](Context& c) { c.String(299, "odd"); });
  router_.GET("/bad-status", [](Context& c) { c.String(42, "?"); });
  router_.GET("/closes", [](Context& c) {
    c.SetHeader("Connection", "close");
    c.String(200, "bye");
  });
  router_.GET("/length", [](Context& c) {
    // The handler's value is overruled by the real length of 3. If 99 went out, the client would
    // take the next answer on the connection for part of this body.
    c.SetHeader("Content-Length", "99");
    c.String(200, "two");
  });
  router_.GET("/bye", [](Context& c) { c.String(200, "bye"); });
  Start();
  // The length is that of the body text: {"message":"hello","n":42} has 26 characters. The keys
  // must keep the order in which the handler gave them.
  const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                           "Content-Length: 26\r\n\r\n{\"message\":\"hello\",\"n\":42}";
  const std::string bye = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                          "Content-Length: 3\r\n\r\nbye";
  // Put behind a request to mark the end of its answer. Stray bytes, such as a body after HEAD or
  // 204, would stand between the two answers and break the comparison.
  const std::string then_bye = "GET /bye HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /json HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye, json + bye},
      {"GET /json HTTP/1.1\r\nHost: x\r\n\r\nGET /json HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye, json + json + bye},
      {"HEAD /json HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 26\r\n\r\n" + bye},
      {"GET /headers HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye,
       "HTTP/1.1 201 Created\r\nX-A: 1\r\nx-a: 3\r\nX-B: 2\r\nX-Pad: padded\r\nX-Empty: \r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nmade" + bye},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye,
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n" + bye},
      {"GET /odd HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye,
       "HTTP/1.1 299 <unknown-status>\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\nodd" +
           bye},
      {"GET /bad-status HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\n\r\n?" +
           bye},
      {"GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 26\r\n\r\n{\"message\":\"hello\",\"n\":42}"},
      {"GET /json HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 26\r\n\r\n{\"message\":\"hello\",\"n\":42}"},
      {"GET /json HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + then_bye,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nConnection: keep-alive\r\n"
       "Content-Length: 26\r\n\r\n{\"message\":\"hello\",\"n\":42}" + bye},
      {"GET /closes HTTP/1.1\r\nHost: x\r\n\r\nGET /json HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 3\r\n\r\nbye"},
      {"GET /length HTTP/1.1\r\nHost: x\r\n\r\n" + then_bye,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\ntwo" + bye},
  };
  // Comparing the whole stream also checks the end of the connection: for HTTP/1.0 without
  // keep-alive the server must close by itself, and after /closes the second request must stay
  // unanswered.
  for (const auto& c : cases) {
    RawConn conn(server_->Port());
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    EXPECT_EQ(conn.ReadToClose(), c.answer) << c.request;
  }
}

// An answer larger than the socket takes at once goes out whole, and the
// pipelined request behind it is answered after it; a client that stops
// reading it is cut off at the write timeout.
TEST_F(ServerTest, LargeAnswersInMemoryGoOutWholeBeforeTheNextOne) {
  // 12 MiB is meant to exceed what the socket buffers take in one go, so the server has to wait
  // for the client in the middle of the answer.
  const std::string big(12 << 20, 'b');
  router_.GET("/big", [&](Context& c) { c.String(200, big); });
  router_.GET("/small", [](Context& c) { c.String(200, "small"); });
  // The limit applies to each write that waits, so the first client, which reads all the time, is
  // not affected although its answer is large.
  Start({.write_timeout = 300ms});
  {
    RawConn conn(server_->Port());
    conn.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string all = conn.ReadToClose();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                             std::to_string(big.size()) + "\r\n\r\n";
    ASSERT_GE(all.size(), head.size() + big.size());
    EXPECT_EQ(all.substr(0, head.size()), head);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
    EXPECT_TRUE(all.compare(head.size(), big.size(), big) == 0);
    const std::string rest = all.substr(head.size() + big.size());
    EXPECT_TRUE(rest.ends_with("\r\n\r\nsmall")) << rest;
  }
  {
    RawConn conn(server_->Port());
    conn.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    // Five times the write timeout, so the server has given up before reading starts. What
    // ReadToClose then finds is what the buffers had taken, less than the whole body.
    std::this_thread::sleep_for(1500ms);  // reads nothing meanwhile
    bool closed = false;
    const std::string got = conn.ReadToClose(&closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), big.size());
  }
  EXPECT_EQ(Call("GET", "/small").body, "small");
}

// Sets the send buffer of the server's listening socket, which the
// connections it accepts take over; false when no such socket is found.
bool ShrinkSendBuffer(int port, int bytes) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The entries are named by descriptor number. Those that are no sockets make getsockname fail
    // and are skipped by the test below.
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t llen = sizeof listening;
    // The port alone is not enough: accepted connections have the same local port as their
    // listener, and SO_ACCEPTCONN tells the listening socket from them.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != port || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 ||
        !listening) {
      continue;
    }
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }
  return false;
}

// An answer whose head is larger than the socket's send buffer: the first
// send ends inside the head, and the rest goes out from there, so the
// client reads the head once, byte for byte, and then the body.
TEST_F(ServerTest, AnAnswerHeadCutByAShortSendGoesOnWhereItStopped) {
  std::vector<std::pair<std::string, std::string>> fill;
  // 60 fields of 8,000 bytes make a head of about 480 KB while each stays within the bound for one
  // field. The letter changes from field to field, so a piece sent twice or left out shows up in
  // the comparison.
  for (int i = 0; i < 60; ++i) fill.emplace_back("X-Fill-" + std::to_string(i), std::string(8000, char('a' + i % 26)));
  router_.GET("/wide", [&](Context& c) {
    for (const auto& [k, v] : fill) c.SetHeader(k, v);
    c.String(200, "end");
  });
  Start();
  // Must come before the connection is made, since a socket takes its buffer size from the
  // listener when it is accepted. A later change would not touch it.
  ASSERT_TRUE(ShrinkSendBuffer(server_->Port(), 4096));
  std::string want = "HTTP/1.1 200 OK\r\n";
  for (const auto& [k, v] : fill) want += k + ": " + v + "\r\n";
  want += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 3\r\n\r\nend";
  RawConn conn(server_->Port());
  ASSERT_TRUE(conn.connected());
  conn.Send("GET /wide HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A slow reader: the server's first send fills its small buffer.
  std::this_thread::sleep_for(100ms);
  const std::string got = conn.ReadToClose();
  // Stops the test on different lengths, which also keeps std::mismatch below within want.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the answer differs from byte "
                           << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin());
}

TEST_F(ServerTest, ServerSentEventsReachTheLineStream) {
  std::promise<bool> gone;
  router_.GET("/events", [&](Context& c) {
    // The text has all three line breaks of the event stream format: LF, CRLF and a lone CR. Each
    // must start a new "data:" line, or the last part would reach the client as a real "event:
    // forged" line. A failed ASSERT in here leaves the handler alone; gone is then never set, and
    // the wait at the end runs its full 30 s.
    ASSERT_TRUE(c.SSEvent("greeting", "hello\nworld\r\nthird\revent: forged"));
    ASSERT_TRUE(c.SSEvent("", "second"));
    // The client stops reading after "second"; keep writing until the
    // write fails or the request context reports the client gone.
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) {
      // The first writes after the client has left may still succeed into the socket buffer, so
      // the handler tries up to 2,000 events of 1 KiB and also asks ClientGone.
      failed = !c.SSEvent("tick", std::string(1024, 'x')) || c.ClientGone();
      if (!failed) std::this_thread::sleep_for(1ms);
    }
    gone.set_value(failed);
  });
  Start();

  std::vector<std::string> lines;
  Request req{.url = base_ + "/events"};
  auto res = client_.Stream(ctx::Background(), req, [&](std::string_view line) {
    lines.emplace_back(line);
    // Returning false ends the stream from the client's side, which is what the handler's loop
    // then has to notice.
    return line != "data: second";
  });
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "text/event-stream");
  // The event without a name has no "event:" line, and the empty line closes the first event.
  EXPECT_EQ(lines, (std::vector<std::string>{"event: greeting", "data: hello", "data: world", "data: third",
                                              "data: event: forged", "", "data: second"}));
  auto f = gone.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(ServerTest, WebSocketEchoes) {
  namespace net = boost::asio;
  namespace bws = boost::beast::websocket;
  router_.WebSocket("/ws", [](Context&, WebSocket& ws) {
    while (true) {
      auto msg = ws.Read();
      // A failed Read covers the client's close as well as errors; leaving the handler is what
      // ends the connection on the server's side.
      if (!msg) return;
      Status st = msg->binary ? ws.WriteBinary(msg->data) : ws.WriteText("echo:" + msg->data);
      if (!st) return;
    }
  });
  Start();

  net::io_context ioc;
  net::ip::tcp::resolver resolver(ioc);
  bws::stream<net::ip::tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server_->Port())));
  ws.handshake("127.0.0.1", "/ws");
  boost::beast::flat_buffer buf;
  ws.text(true);
  ws.write(net::buffer(std::string("hi")));
  ws.read(buf);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hi");
  // read appends to the buffer, so without the clear the second message would follow "echo:hi".
  buf.clear();
  ws.binary(true);
  // The length is given because the first byte is a NUL. Together with 0xff, which is no valid
  // UTF-8, it would not survive being treated as text.
  ws.write(net::buffer(std::string("\x00\xff", 2)));
  ws.read(buf);
  EXPECT_FALSE(ws.got_text());
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), std::string("\x00\xff", 2));
  ws.close(bws::close_code::normal);

  // A plain GET on the route is refused.
  EXPECT_EQ(Call("GET", "/ws").status, 400);
}

TEST_F(ServerTest, MultipartRoundTrip) {
  router_.POST("/upload", [](Context& c) {
    auto form = c.ParseMultipartForm();
    if (!form) return c.Fail(form.error());
    // A null pointer when the form has no such file, hence the checks in the answer.
    const FormFile* f = form->File("file");
    c.JSON(200, {{"name", form->Value("name")},
                 {"file", f ? f->filename : ""},
                 {"type", f ? f->content_type : ""},
                 {"data", f ? f->data : ""}});
  });
  Start();
  Request req{.method = "POST", .url = base_ + "/upload"};
  req.form = {{.name = "name", .value = "sales"},
              {.name = "file", .value = "a,b\n1,2\n", .filename = "s.csv", .content_type = "text/csv"}};
  auto res = client_.Do(ctx::Background(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(vantri::testing::Must(res->JSON()), Json({{"name", "sales"}, {"file", "s.csv"}, {"type", "text/csv"}, {"data", "a,b\n1,2\n"}}));
  // A body of another content type is an error of the client, not an empty form.
  EXPECT_EQ(Call("POST", "/upload", "{}", {{"Content-Type", "application/json"}}).status, 400);
}

// The router's list of trusted proxies decides (the test talks from
// loopback); the rule itself is ClientAddress's table in router_test.
TEST_F(ServerTest, ClientIPFollowsTheRoutersTrustedProxies) {
  router_.SetTrustedProxies({"127.0.0.1", "10.0.0.2"});
  router_.GET("/ip", [](Context& c) { c.String(200, c.ClientIP() + "|" + c.RemoteIP()); });
  Start();
  struct Case {
    Headers headers;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "127.0.0.1|127.0.0.1"},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, "10.0.0.1|127.0.0.1"},
      {{{"X-Forwarded-For", "10.0.0.1, 10.0.0.3"}}, "10.0.0.3|127.0.0.1"},
      {{{"X-Forwarded-For", "junk, 10.0.0.2"}, {"X-Real-IP", "10.9.9.9"}}, "10.9.9.9|127.0.0.1"},
      {{{"X-Real-IP", "not-an-ip"}}, "127.0.0.1|127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("GET", "/ip", "", c.headers).body, c.want);
}

TEST_F(ServerTest, FromTrustedProxyJudgesThePeerOnly) {
  router_.SetTrustedProxies({"10.0.0.2"});
  router_.GET("/peer", [](Context& c) { c.String(200, c.FromTrustedProxy() ? "trusted" : "direct"); });
  Start();
  // Forwarding headers never make a peer trusted.
  EXPECT_EQ(Call("GET", "/peer", "", {{"X-Forwarded-For", "10.0.0.2"}}).body, "direct");
  // The router must not change while a server runs on it, so the first one is stopped and
  // destroyed before the list is replaced.
  ASSERT_TRUE(server_->Stop());
  server_.reset();
  // The spaces around the address are deliberate: entries are expected to be trimmed.
  router_.SetTrustedProxies({"::1", " 127.0.0.1 "});
  Start();
  EXPECT_EQ(Call("GET", "/peer").body, "trusted");
}

TEST_F(ServerTest, GracefulStopFinishesRunningRequestAndRefusesNewOnes) {
  std::latch entered(1);
  std::promise<void> release;
  // Shared, so that the handler can wait on it without using up the result.
  auto released = release.get_future().share();
  router_.GET("/slow", [&](Context& c) {
    entered.count_down();
    released.wait();
    c.String(200, "done");
  });
  Start();

  auto inflight = std::async(std::launch::async, [&] { return Call("GET", "/slow"); });
  // Stop must find the request inside its handler; otherwise it could be refused as a new one and
  // the test would check nothing.
  entered.wait();
  auto stopped = std::async(std::launch::async, [&] { return server_->Stop(); });
  // New connections are refused once the listener is closed.
  bool refused = false;
  // Polls for about 2 s at most, well within the 5 s that Stop grants by default. The handler must
  // be released before that runs out, or it would be cut.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !RawConn(server_->Port()).connected();
    if (!refused) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(refused);
  release.set_value();
  Response res = inflight.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  // The running request is finished, but its connection is not kept for another one.
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(stopped.get());
}

// The requests of one connection share its context: one that a handler
// cancels is not the next request's, and each request sees a live one.
TEST_F(ServerTest, ACancelledRequestContextIsNotTheNextRequests) {
  std::mutex mu;
  std::vector<bool> done_at_start;
  router_.GET("/cancel", [&](Context& c) {
    {
      std::lock_guard lock(mu);
      done_at_start.push_back(c.Ctx().Done());
    }
    // Cancels after recording the state, so a context that was carried over unchanged would show
    // as true in the second and third entries.
    c.Ctx().Cancel();
    c.String(200, "ok");
  });
  Start();
  RawConn conn(server_->Port());
  ASSERT_TRUE(conn.connected());
  // Sent in one piece on one connection, because a context is shared only among the requests of
  // the same connection.
  conn.Send("GET /cancel HTTP/1.1\r\nHost: x\r\n\r\nGET /cancel HTTP/1.1\r\nHost: x\r\n\r\n"
            "GET /cancel HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string out = conn.ReadToClose();
  size_t answers = 0;
  for (size_t at = out.find("HTTP/1.1 200"); at != std::string::npos; at = out.find("HTTP/1.1 200", at + 1)) ++answers;
  EXPECT_EQ(answers, 3u) << out;
  std::lock_guard lock(mu);
  EXPECT_EQ(done_at_start, (std::vector<bool>{false, false, false}));
}

TEST_F(ServerTest, StopCancelsRequestsThatOutliveTheTimeout) {
  std::latch entered(1);
  std::promise<bool> cancelled;
  router_.GET("/stuck", [&](Context& c) {
    entered.count_down();
    // Sleep returns false when the context ends before the time is up. The 60 s are never meant to
    // pass: after 100 ms Stop cancels the context and the handler returns.
    bool woke_early = !c.Ctx().Sleep(60s);
    cancelled.set_value(woke_early);
  });
  Start({.shutdown_timeout = 100ms});
  Client client;
  auto inflight = std::async(std::launch::async, [&] {
    return client.Do(ctx::Background(), {.url = base_ + "/stuck"});
  });
  entered.wait();
  Status st = server_->Stop();
  // The failure tells the caller that a request was cut, although the server did stop.
  EXPECT_FALSE(st);
  EXPECT_TRUE(cancelled.get_future().get());
  (void)inflight.get();
}

TEST_F(ServerTest, ClientTimeoutAndCancellation) {
  std::atomic<int> server_saw_cancel{0};
  // Counts both requests of this test, so entered.wait() passes once the timed out one and the
  // cancelled one have both been in their handlers.
  std::latch entered(2);
  router_.GET("/wait", [&](Context& c) {
    entered.count_down();
    if (!c.Ctx().Sleep(30s)) ++server_saw_cancel;
    c.String(200, "late");
  });
  Start();

  // Total timeout.
  auto timed = client_.Do(ctx::Background(), {.url = base_ + "/wait", .timeout = 100ms});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(Is(timed.error(), ErrTimeout())) << ErrorText(timed.error());

  // Cancellation from the caller's context.
  ctx::Context c = ctx::Background().WithCancel();
  auto call = std::async(std::launch::async, [&] { return client_.Do(c, {.url = base_ + "/wait"}); });
  entered.wait();
  // Cancelled after both handlers have been entered; earlier, the request might not have been sent
  // and the server could not see it go.
  c.Cancel();
  auto res = call.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ctx::ErrCanceled())) << ErrorText(res.error());

  // Both abandoned requests cancel the handlers' contexts, so the stop
  // finds nothing to cut.
  EXPECT_TRUE(server_->Stop());
  // Read after Stop, which waits for running handlers, so both increments have happened.
  EXPECT_EQ(server_saw_cancel.load(), 2);
}

TEST_F(ServerTest, HandlerDeadlineAndStartErrors) {
  router_.GET("/deadline", [](Context& c) { c.String(200, c.Ctx().Deadline() ? "yes" : "no"); });
  Start({.handler_timeout = 5s});
  EXPECT_EQ(Call("GET", "/deadline").body, "yes");

  // The same port cannot be bound twice.
  Server second(router_, {.host = "127.0.0.1", .port = server_->Port()});
  EXPECT_FALSE(second.Start());

  Router bad;
  // A wildcard takes the rest of the path, so nothing may follow it. The registration call itself
  // reports nothing; the error is kept and comes out of Start.
  bad.GET("/x/*a/b", [](Context&) {});
  Server refused(bad, {.host = "127.0.0.1"});
  EXPECT_FALSE(refused.Start());
}

}  // namespace
}  // namespace vantri::http

namespace vantri::http {
namespace {

// A handler that keeps its thread does not hold up the other connections of
// its I/O thread, and routes marked Blocking() never take the threads that
// serve the rest, however many of them wait.
TEST_F(ServerTest, WaitingHandlersLeaveTheOtherRoutesAnswering) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0};
  // One handler body for both routes, so that waiting counts handlers in progress no matter which
  // threads they run on.
  auto wait = [&](Context& c) {
    ++waiting;
    released.wait();
    c.String(200, "late");
  };
  router_.GET("/hold", wait);
  router_.GET("/slow", wait).Blocking();
  router_.GET("/quick", [](Context& c) { c.String(200, "quick"); });
  Start({.io_threads = 1, .workers = 4, .blocking_workers = 2});

  // One unmarked handler that holds the only I/O thread, and more marked
  // ones than their pool has threads.
  std::vector<std::future<Response>> held;
  held.push_back(std::async(std::launch::async, [&] { return Call("GET", "/hold"); }));
  // Five calls for a pool of two threads: two run, three wait in line. Together with /hold that
  // makes 3 handlers in progress, the number awaited next.
  for (int i = 0; i < 5; ++i) held.push_back(std::async(std::launch::async, [&] { return Call("GET", "/slow"); }));
  while (waiting.load() < 3) std::this_thread::sleep_for(1ms);
  // These need the I/O that /hold occupied to have been taken over by another thread. Only EXPECT
  // is used until the release: leaving the test early would block in the futures' destructors
  // until the held calls end.
  for (int i = 0; i < 20; ++i) {
    Response quick = Call("GET", "/quick");
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(quick.body, "quick");
  }
  EXPECT_EQ(waiting.load(), 3);  // the pool of two ran two, the rest wait in line
  release.set_value();
  for (auto& f : held) EXPECT_EQ(f.get().body, "late");
  // One /hold and five /slow: the three that were in line have run after the release.
  EXPECT_EQ(waiting.load(), 6);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreAnsweredOverloaded) {
  router_.GET("/", [](Context& c) { c.String(200, "hi"); });
  Start({.max_connections = 2});
  RawConn a(server_->Port()), b(server_->Port());
  ASSERT_TRUE(a.connected() && b.connected());
  // Both are served once the server has taken them.
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  b.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[12] = {};
  // 12 bytes reach to the end of the status code. Having an answer proves that the server has
  // accepted both connections, which a successful connect does not; without it the third could be
  // counted before the second.
  ASSERT_EQ(::recv(a.fd(), buf, sizeof buf, 0), 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  ASSERT_EQ(::recv(b.fd(), buf, sizeof buf, 0), 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  RawConn c(server_->Port());
  std::string reply = c.ReadToClose();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503")) << reply;
  EXPECT_TRUE(reply.ends_with("503 service unavailable")) << reply;
  a.Close();
  // A place is free again once a connection has closed.
  Response ok;
  for (int i = 0; i < 200 && ok.status != 200; ++i) {
    // Uses Do directly, since an exchange may still be refused until the server has noticed the
    // close of a, and Call would record a failed one as an error.
    auto res = client_.Do(ctx::Background(), {.url = base_ + "/"});
    if (res) ok = *res;
    if (ok.status != 200) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(ok.status, 200);
}

TEST_F(ServerTest, BodiesBeyondTheMemoryCapAreAnsweredOverloaded) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto& big = router_.Group("/big");
  big.SetBodyLimit(4 << 20);
  big.POST("/up", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  big.POST("/hold", [&](Context& c) {
    // A promise can be set once, so this route may be called a single time in the test.
    entered.set_value();
    released.wait();
    c.String(200, std::to_string(c.Body().size()));
  });
  // The cap is 1 MiB while the group's limit is 4 MiB, so that a body can be allowed by its route
  // and still be refused for lack of memory.
  Start({.max_body_memory = 1 << 20});

  // A body counts with the bytes it holds, not with the length it announces:
  // clients that announce large bodies and send nothing lock nobody out.
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 3; ++i) {
    auto& c = silent.emplace_back(std::make_unique<RawConn>(server_->Port()));
    // Three of these announce 12 MiB together against a cap of 1 MiB. The interim answer to the
    // Expect header proves that the server has accepted the head and is waiting for the body. The
    // connections stay open, so the requests that follow run beside them.
    c->Send("POST /big/up HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\nExpect: 100-continue\r\n\r\n");
    char cont[25] = {};  // the server has taken the head once it asks for the body
    ASSERT_EQ(::recv(c->fd(), cont, sizeof cont, MSG_WAITALL), 25);
    EXPECT_EQ(std::string(cont, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  }
  RawConn chunked(server_->Port());
  chunked.Send("POST /big/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  char head[12] = {};
  ASSERT_EQ(::recv(chunked.fd(), head, sizeof head, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(head, 12), "HTTP/1.1 200");
  EXPECT_EQ(Call("POST", "/big/up", std::string(800 << 10, 'd')).body, std::to_string(800 << 10));

  // A body being handled holds 768 KiB of the 1 MiB until it is answered.
  auto held = std::async(std::launch::async, [&] { return Call("POST", "/big/hold", std::string(768 << 10, 'a')); });
  entered.get_future().wait();
  // 768 + 512 = 1280 KiB, past the cap of 1024.
  EXPECT_EQ(Call("POST", "/big/up", std::string(512 << 10, 'b')).status, 503);
  // Large bodies leave the last eighth of the cap to small requests.
  EXPECT_EQ(Call("POST", "/big/up", std::string(200 << 10, 'c')).status, 503);
  EXPECT_EQ(Call("POST", "/big/up", std::string(60 << 10, 's')).body, std::to_string(60 << 10));
  EXPECT_EQ(Call("POST", "/big/up", std::string(100 << 10, 'c')).body, std::to_string(100 << 10));
  // A body that passes the cap while it is read is cut with the same answer.
  RawConn over(server_->Port());
  over.Send("POST /big/up HTTP/1.1\r\nHost: x\r\nContent-Length: 3145728\r\n\r\n");
  // Announces 3 MiB and sends 512 KiB. Those take the total past the cap while the body is still
  // incomplete, so the refusal cannot come from a check made at its end.
  over.Send(std::string(512 << 10, 'e'));
  EXPECT_TRUE(over.ReadToClose().starts_with("HTTP/1.1 503"));
  release.set_value();
  EXPECT_EQ(held.get().body, std::to_string(768 << 10));
  // Its share is free again once it is answered.
  EXPECT_EQ(Call("POST", "/big/up", std::string(800 << 10, 'd')).body, std::to_string(800 << 10));
}

TEST_F(ServerTest, HeaderBytesCountAgainstTheMemoryCap) {
  auto& big = router_.Group("/big");
  big.SetBodyLimit(4 << 20);
  big.POST("/up", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  Start({.max_body_memory = 1 << 20});
  // A header that never ends holds what it has sent so far.
  Response r;
  // The numbers are chosen around the large body mark of 896 KiB: a probe of 700 KiB passes alone,
  // and with the 200 KiB of unfinished header it makes 900 and is refused. So a 503 shows that the
  // header is counted.
  auto slow = HoldUntilRefused("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200 << 10, 'h'), "/big/up",
                               700 << 10, r);
  EXPECT_EQ(r.status, 503) << "the unfinished header was not counted";
  slow->Close();
  // r still has the 503 from before, so at least one probe is sent. The server learns of the close
  // on its own time, which is why the probe is repeated for up to 400 rounds.
  for (int i = 0; i < 400 && r.status != 200; ++i) {
    r = Call("POST", "/big/up", std::string(700 << 10, 'b'));
    if (r.status != 200) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r.body, std::to_string(700 << 10)) << "a closed connection gives its header's room back";
}

// What a chunked body's unfinished chunk line or trailer holds in the read
// buffer counts against the cap as the header does.
TEST_F(ServerTest, AChunkedBodysUnfinishedLineCountsAgainstTheMemoryCap) {
  auto& big = router_.Group("/big");
  big.SetBodyLimit(4 << 20);
  big.POST("/up", [](Context& c) { c.String(200, std::to_string(c.Body().size())); });
  Start({.max_body_memory = 1 << 20});
  const std::string chunked = "POST /big/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string pad(400 << 10, 'e');
  // The first text stops inside a chunk extension, the second inside a trailer field after a
  // complete body of 2 bytes. In both the 400 KiB are no body bytes, yet 400 + 700 = 1100 KiB
  // passes the cap of 1024.
  for (const std::string& held : {chunked + "3;" + pad, chunked + "2\r\nhi\r\n0\r\nX-T: v\r\nX-Pad: " + pad}) {
    SCOPED_TRACE(held.substr(chunked.size(), 12));
    Response r;
    auto slow = HoldUntilRefused(held, "/big/up", 700 << 10, r);
    EXPECT_EQ(r.status, 503) << "the unfinished line was not counted";
    slow->Close();
    for (int i = 0; i < 400 && r.status != 200; ++i) {
      r = Call("POST", "/big/up", std::string(700 << 10, 'b'));
      if (r.status != 200) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(r.body, std::to_string(700 << 10)) << "a closed connection gives its room back";
  }
}

TEST_F(ServerTest, LargeFilesAreSentWholeAndHeadTellsTheirLength) {
  auto dir = std::filesystem::temp_directory_path() / ("http_file_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content;
  // Running numbers instead of one repeated letter, so that a block sent twice or at the wrong
  // offset changes the content and not just the length. The file ends up slightly above 3 MiB.
  for (int i = 0; content.size() < (3 << 20); ++i) content += std::to_string(i) + ",";
  std::ofstream(dir / "app.js", std::ios::binary) << content;
  router_.GET("/f/:name", [&](Context& c) { c.File((dir / c.Param("name")).string()); });
  router_.HEAD("/f/:name", [&](Context& c) { c.File((dir / c.Param("name")).string()); });
  router_.GET("/replaced", [&](Context& c) {
    c.File((dir / "app.js").string());
    // The file was opened or noted by the first call and must not leak into the answer: neither
    // its length nor its content may show.
    c.JSON(200, {{"ok", true}});  // a later answer wins, the file is dropped
  });
  Start();

  Response js = Call("GET", "/f/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body.size(), content.size());
  EXPECT_TRUE(js.body == content);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  Response head = Call("HEAD", "/f/app.js");
  EXPECT_EQ(head.status, 200);
  // HEAD must tell the length GET would send, while the empty body shows that the file was not
  // sent.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Call("GET", "/replaced").body, R"({"ok":true})");
  EXPECT_EQ(Call("GET", "/f/app.js").body.size(), content.size());  // the connection serves on
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, AFileThatShrinksWhileSentEndsTheConnection) {
  auto dir = std::filesystem::temp_directory_path() / ("http_shrink_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "big.bin";
  // 32 MiB is far more than the socket buffers are expected to hold, so the server is still
  // sending when the client pauses after 4,096 bytes and the file is cut to 1 MiB.
  std::ofstream(file, std::ios::binary) << std::string(32 << 20, 'z');
  router_.GET("/big", [&](Context& c) { c.File(file.string()); });
  Start();
  RawConn conn(server_->Port());
  conn.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  char buf[4096];
  ASSERT_GT(::recv(conn.fd(), buf, sizeof buf, MSG_WAITALL), 0);
  std::filesystem::resize_file(file, 1 << 20);
  // The rest stops short of the announced length, and the server closes
  // instead of waiting with the client for bytes that never come.
  bool closed = false;
  std::string rest = conn.ReadToClose(&closed);
  EXPECT_TRUE(closed);
  // The head has announced 32 MiB and cannot be taken back. Closing is the one way to tell the
  // client that the body is incomplete.
  EXPECT_LT(rest.size() + sizeof buf, size_t{32} << 20);
  EXPECT_EQ(Call("GET", "/big").body.size(), size_t{1} << 20);  // the server serves on
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantri::http

namespace vantri::http {
namespace {

namespace net = boost::asio;
namespace bws = boost::beast::websocket;

// Counts the threads of this process, including those of the test itself: the kernel keeps one
// directory entry per thread. Only differences between two calls are of use.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A blocking websocket client, connected and past its handshake once constructed; a failure
// throws. It reads nothing by itself, which is what the tests with silent clients rely on. The
// io_context comes first, since ws is built from it and must be destroyed before it.
struct WsClient {
  net::io_context ioc;
  bws::stream<net::ip::tcp::socket> ws{ioc};
  explicit WsClient(int port, const char* path = "/live") {
    net::ip::tcp::resolver resolver(ioc);
    net::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", path);
  }
  // Sends one message and returns the next one to arrive. Messages the server sent earlier must
  // have been read before, or one of them would be taken for the reply.
  std::string Roundtrip(const std::string& text) {
    ws.text(true);
    ws.write(net::buffer(text));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }
};

// Live websockets answer on the I/O threads: many idle ones hold no thread.
TEST_F(ServerTest, LiveWebSocketsEchoAndHoldNoThreadWhileIdle) {
  std::atomic<int> closed{0};
  router_.LiveSocket("/live", [&](Context& c, std::shared_ptr<WebSocketConn> conn) {
    conn->SendText("hello " + c.Query("n"));
    // on_message holds the connection weakly and drops a message that arrives after it is gone, so
    // the callback alone does not keep it alive. on_close holds a strong reference, which lasts as
    // long as the events are kept.
    std::weak_ptr<WebSocketConn> weak = conn;
    return WebSocketEvents{.on_message =
                               [weak](WebSocket::Message m) {
                                 if (auto cn = weak.lock()) {
                                   m.binary ? cn->SendBinary(m.data) : cn->SendText("echo:" + m.data);
                                 }
                               },
                           .on_close = [&closed, conn] { ++closed; }};
  });
  router_.GET("/quick", [](Context& c) { c.String(200, "quick"); });
  Start({.io_threads = 1, .workers = 4});

  size_t before = ThreadCount();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 30; ++i) {
    auto cl = std::make_unique<WsClient>(server_->Port(), ("/live?n=" + std::to_string(i)).c_str());
    boost::beast::flat_buffer buf;
    // Takes the greeting off the stream, so that Roundtrip below gets its echo. It also shows that
    // a message sent before the callbacks are returned is delivered.
    cl->ws.read(buf);
    EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "hello " + std::to_string(i));
    EXPECT_EQ(cl->Roundtrip("x" + std::to_string(i)), "echo:x" + std::to_string(i));
    clients.push_back(std::move(cl));
  }
  // Not one per connection (30 more); on a loaded machine the watcher may
  // start a thread to take over a loop it finds slow.
  EXPECT_LE(ThreadCount(), before + 10);
  EXPECT_EQ(Call("GET", "/quick").body, "quick");
  EXPECT_EQ(clients[7]->Roundtrip("again"), "echo:again");
  clients[3]->ws.close(bws::close_code::normal);
  clients.erase(clients.begin() + 3);
  // The server runs on_close on a thread of its own, so the count is polled for up to about a
  // second.
  for (int i = 0; i < 200 && closed.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closed.load(), 1);
  // Stop closes the rest with a close frame.
  EXPECT_TRUE(server_->Stop());
  // The one closed by its client and the 29 that Stop closed. No polling here: the callbacks are
  // expected to have run when Stop returns.
  EXPECT_EQ(closed.load(), 30);
  server_.reset();
}

// A client that never reads loses its connection once its queue passes the
// bound; the sender learns it from SendText.
TEST_F(ServerTest, LiveWebSocketOfAClientThatNeverReadsIsClosed) {
  std::promise<std::shared_ptr<WebSocketConn>> got;
  std::atomic<bool> closed{false};
  router_.LiveSocket("/live", [&](Context&, std::shared_ptr<WebSocketConn> conn) {
    // Hands the connection to the test thread, which then sends from outside any callback. One
    // client connects, so the promise is set once.
    got.set_value(conn);
    return WebSocketEvents{.on_close = [&] { closed = true; }};
  });
  // With a bound of 1 MiB and pieces of 64 KiB, sixteen queued pieces fill it once the socket
  // buffers are full. The 512 MiB in the loop merely end a test in which nothing is ever refused.
  Start({.websocket_queue_bytes = 1 << 20});
  WsClient client(server_->Port());
  auto conn = got.get_future().get();
  std::string chunk(64 << 10, 'z');
  size_t sent = 0;
  while (sent < (size_t{512} << 20) && conn->SendText(chunk)) sent += chunk.size();
  EXPECT_LT(sent, size_t{512} << 20);  // refused long before everything went
  EXPECT_TRUE(conn->Closed());
  for (int i = 0; i < 400 && !closed.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(closed.load());
  // Sending on a closed connection is reported by the result and nothing else, so a holder of the
  // pointer may go on using it.
  EXPECT_FALSE(conn->SendText("late"));
}

}  // namespace
}  // namespace vantri::http

namespace vantri::http {
namespace {

// Pings at the interval; a client that answers them stays, one that does
// not (it never reads) is closed once the pong deadline has passed.
TEST_F(ServerTest, LiveWebSocketPingsAndDropsAClientWithoutPongs) {
  namespace beast = boost::beast;
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> closed_at;
  // Taken before either client connects, so the time measured to the close cannot come out shorter
  // than the deadline that led to it.
  const auto opened = std::chrono::steady_clock::now();
  router_.LiveSocket(
      "/live",
      [&](Context& c, std::shared_ptr<WebSocketConn>) {
        // Both clients use the same route, and the query value copied into the callback tells them
        // apart when it runs. mu and closed_at are taken by reference, which is why the server is
        // stopped before they go out of scope.
        return WebSocketEvents{.on_close = [&, who = c.Query("who")] {
          std::lock_guard lock(mu);
          closed_at[who] = std::chrono::steady_clock::now();
        }};
      },
      {.ping_interval = 40ms, .pong_deadline = 300ms});
  Start();
  net::io_context ioc;
  bws::stream<beast::tcp_stream> answering(ioc);
  answering.next_layer().connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(server_->Port())});
  answering.handshake("127.0.0.1", "/live?who=answering");
  int pings = 0;
  // Counts the pings as they arrive; the pong itself is sent by Beast while a read is in progress.
  answering.control_callback([&](bws::frame_type kind, beast::string_view payload) {
    if (kind == bws::frame_type::ping && payload.empty()) ++pings;
  });
  WsClient silent(server_->Port(), "/live?who=silent");

  beast::flat_buffer buf;
  // No message is ever sent to this client. The read is there so that Beast handles control frames
  // while the context runs.
  answering.async_read(buf, [](boost::system::error_code, size_t) {});
  ioc.run_for(900ms);  // the pending read answers each ping
  // 900 ms at 40 ms apart allow for about 22 pings; asking for 5 leaves room for a slow machine.
  EXPECT_GE(pings, 5);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(closed_at.contains("silent"));
    // Closed, but not before the 300 ms were over: a server that dropped the client at its first
    // unanswered ping would fail here.
    EXPECT_GE(closed_at["silent"] - opened, 300ms);
    EXPECT_FALSE(closed_at.contains("answering"));
  }
  EXPECT_TRUE(server_->Stop());  // before the callbacks' state goes
  server_.reset();
}

// A live websocket reads messages up to its route's body limit; a longer
// one closes the connection.
TEST_F(ServerTest, LiveWebSocketMessageOverTheBodyLimitCloses) {
  std::atomic<bool> closed{false};
  // A group with an empty prefix leaves the path at /live and gives the limit of 4096 to this
  // route alone, not to the whole router.
  auto& small = router_.Group("");
  small.SetBodyLimit(4096);
  small.LiveSocket("/live", [&](Context&, std::shared_ptr<WebSocketConn> conn) {
    std::weak_ptr<WebSocketConn> weak = conn;
    return WebSocketEvents{.on_message = [weak](WebSocket::Message m) {
                             if (auto cn = weak.lock()) cn->SendText(std::to_string(m.data.size()));
                           },
                           .on_close = [&] { closed = true; }};
  });
  Start();
  WsClient client(server_->Port());
  // The bound is inclusive: 4096 bytes are delivered, and one more closes the connection.
  EXPECT_EQ(client.Roundtrip(std::string(4096, 'a')), "4096");
  client.ws.write(net::buffer(std::string(4097, 'b')));
  boost::beast::flat_buffer buf;
  boost::system::error_code ec;
  client.ws.read(buf, ec);
  // The read ends with a proper closing handshake and not a broken connection, so the client can
  // learn from the code why it was cut.
  EXPECT_EQ(ec, bws::error::closed);
  EXPECT_EQ(client.ws.reason().code, bws::close_code::too_big);
  for (int i = 0; i < 400 && !closed.load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(closed.load());
}

TEST_F(ServerTest, BlockingWebSocketWriteToAClientThatNeverReadsFails) {
  std::promise<bool> failed;
  router_.WebSocket("/ws", [&](Context&, WebSocket& ws) {
    std::string chunk(64 << 10, 'z');
    size_t sent = 0;
    while (sent < (size_t{512} << 20) && ws.WriteText(chunk)) sent += chunk.size();
    // True when a write failed before 512 MiB had gone out. Since the client never reads, the
    // buffers fill and a write then waits for the 300 ms of write_timeout, which must end it with
    // an error and let the handler return.
    failed.set_value(sent < (size_t{512} << 20));
  });
  Start({.write_timeout = 300ms});
  WsClient client(server_->Port(), "/ws");
  auto f = failed.get_future();
  // Bounded, because a write without a working timeout would keep the handler, and with it this
  // test, waiting for good.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace vantri::http
