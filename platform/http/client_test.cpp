/*
 * Drives the client over loopback connections and checks what it sends, what it returns and which
 * error it wraps. The fixture starts a server with small routes before each of its tests, which
 * reach it by adding a path to base_. Where a test needs a closed port or a slow handler it starts
 * a second server, and the trailer test writes its answer to a raw socket to control the exact
 * bytes. Sizes and line breaks are picked to sit on the edges of the client's limits.
 */
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/http/context.h"
#include "platform/http/server.h"
#include "testing/must.h"

namespace vantri::http {
namespace {

using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so no routes or connections carry over. Members
// are destroyed in reverse order: server_ goes before the router_ it was built from.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET", "/echo", Echo);
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "HEAD"}) router_.Handle(m, "/echo", Echo);
    router_.GET("/status/:code", [](Context& c) { c.String(std::stoi(c.Param("code")), "line1\nline2"); });
    // The writes cut lines at awkward places: "partial" and " end" belong to one line, and "last"
    // has no line feed at all.
    router_.GET("/lines", [](Context& c) {
      (void)c.Write("a\r\nb\n");
      (void)c.Write("partial");
      (void)c.Write(" end\nlast");
    });
    router_.GET("/split-crlf", [](Context& c) {
      // Each write is a chunk of its own: the "\r\n" arrives in two parts.
      (void)c.Write("abcd\r");
      (void)c.Write("\nefgh\r");
      (void)c.Write("\n");
    });
    router_.GET("/big/:n", [](Context& c) { c.String(500, std::string(std::stoul(c.Param("n")), 'x')); });
    router_.GET("/hop", [](Context& c) { c.Redirect(302, "/echo"); });
    router_.GET("/bytes/:n", [](Context& c) { c.String(200, std::string(std::stoul(c.Param("n")), 'x')); });
    server_ = std::make_unique<Server>(router_, ServerOptions{.host = "127.0.0.1", .io_threads = 1, .workers = 4});
    ASSERT_TRUE(server_->Start());
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  // Sends back the request as the server saw it, X-Test as a header and the rest as JSON, so tests
  // judge what arrived and not what was meant to be sent.
  static void Echo(Context& c) {
    c.SetHeader("X-Seen-Header", c.Header("X-Test"));
    c.JSON(200, {{"method", c.Method()}, {"body", c.Body()}, {"type", c.Header("Content-Type")},
                 {"accept", c.Header("Accept")}});
  }

  Router router_;
  std::unique_ptr<Server> server_;
  std::string base_;
};

TEST_F(ClientTest, SendsAnyMethodWithJsonAndHeaders) {
  Client client;
  for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    // A null body makes Request::JSON leave out both the body and its Content-Type but still add
    // Accept. That is why GET expects two empty fields below and "application/json" for accept.
    Json body = method == "GET" ? Json() : Json{{"k", method}};
    auto res = client.DoJSON(ctx::Background(), method, base_ + "/echo", body, {{"X-Test", "yes"}});
    ASSERT_TRUE(res) << ErrorText(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->Header("x-seen-header"), "yes");
    Json j = *res->JSON();
    EXPECT_EQ(j["method"], method);
    EXPECT_EQ(j["accept"], "application/json");
    EXPECT_EQ(j["body"], body.is_null() ? "" : json::Write(body));
    EXPECT_EQ(j["type"], body.is_null() ? "" : "application/json");
  }
  // HEAD runs with CURLOPT_NOBODY, so the body stays empty although Echo answers with JSON.
  auto head = client.Do(ctx::Background(), {.method = "HEAD", .url = base_ + "/echo"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
}

// A chunked answer's trailer never stands for its head: its fields join
// none of the answer's headers, whatever its lines read as (a status line
// among them).
TEST(ClientTrailer, TrailerFieldsNeverJoinTheAnswersHeaders) {
  // If OnHeader took the second trailer's first line for a new head, it would clear the headers
  // and set the reason to "Found: x". It returns early instead, once a final answer's head has
  // ended.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fields", "Set-Cookie: session=trailer\r\nContent-Type: application/x-trailer\r\nX-Trailer: t\r\n"},
      {"a line that reads as a status line",
       "HTTP/1.1 302 Found: x\r\nLocation: http://127.0.0.1:1/\r\nContent-Type: application/x-trailer\r\n"},
  };
  for (const auto& [name, trailer] : cases) {
    SCOPED_TRACE(name);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the system picks a free one; getsockname below reads it back
    // for the URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread and the client do, so a connection made ahead of accept
    // waits in the queue and is not refused.
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // One answer, then the connection closes.
    std::thread server([listener, trailer] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      // The request is read up to its blank line before the answer goes out: closing a socket with
      // unread bytes can reset the connection and lose the answer.
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // One chunk of 2 bytes, then the chunk of size 0; the trailer stands between that and the
      // closing blank line.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
          "2\r\nhi\r\n0\r\n" + trailer + "\r\n";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
    Client client;
    auto res = client.Do(ctx::Background(), {.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"});
    // Joined before the assertions below: a failed ASSERT returns at once, and destroying a thread
    // that is still joinable ends the program.
    server.join();
    ::close(listener);
    ASSERT_TRUE(res) << ErrorText(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi");
    // The whole list is compared, so one extra, missing or replaced field fails the test.
    Headers want = {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}, {"Connection", "close"}};
    EXPECT_EQ(res->headers, want);
    EXPECT_EQ(res->reason, "OK");
  }
}

TEST_F(ClientTest, FollowsRedirectsUnlessTurnedOff) {
  Client follow;
  EXPECT_EQ(vantri::testing::Must(follow.Do(ctx::Background(), {.url = base_ + "/hop"})).status, 200);
  Client stay(ClientOptions{.follow_redirects = false});
  auto res = stay.Do(ctx::Background(), {.url = base_ + "/hop"});
  // With redirects off, a 302 is an answer like another and not an error, and its Location is left
  // for the caller to read.
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->reason, "Found");
  EXPECT_EQ(res->Header("Location"), "/echo");
  // The reason phrase is the final answer's, not the redirect's.
  EXPECT_EQ(vantri::testing::Must(follow.Do(ctx::Background(), {.url = base_ + "/hop"})).reason, "OK");
}

TEST_F(ClientTest, StreamsLinesOfSuccessfulAnswersOnly) {
  Client client;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  auto res = client.Stream(ctx::Background(), {.url = base_ + "/lines"}, collect);
  ASSERT_TRUE(res);
  // "a" loses its "\r", "partial" waits in pending until " end\n" completes it, and "last" comes
  // from the flush after the transfer has ended well.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "partial end", "last"}));

  lines.clear();
  auto bad = client.Stream(ctx::Background(), {.url = base_ + "/status/503"}, collect);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 503);
  // 503 lies outside 200 to 299, so Decide leaves line mode off and the body is collected whole.
  EXPECT_EQ(bad->body, "line1\nline2");
  EXPECT_TRUE(lines.empty());
}

TEST_F(ClientTest, StreamOptionsChooseTheStatusAndBoundTheLine) {
  Client client;
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  std::vector<int> statuses;
  auto seen = [&](int s) { statuses.push_back(s); };

  // Only 201 would stream: the 200 answer is collected whole.
  auto res = client.Stream(ctx::Background(), {.url = base_ + "/lines"}, collect, {.status = 201, .on_status = seen});
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(res->status, 200);
  // A collected body is not split into lines, so its "\r\n" is kept.
  EXPECT_EQ(res->body, "a\r\nb\npartial end\nlast");
  EXPECT_TRUE(lines.empty());
  // on_status reports the status even when it is not the one that streams.
  EXPECT_EQ(statuses, std::vector<int>{200});

  // "partial end" passes 4 bytes: the lines before it arrive, then the error.
  statuses.clear();
  // The limit also holds for a line not yet ended. Whether "partial" (7 bytes) or "partial end"
  // (11 bytes) is measured depends on how the bytes arrive; both pass 4.
  res = client.Stream(ctx::Background(), {.url = base_ + "/lines"}, collect, {.max_line = 4, .on_status = seen});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrLineTooLong())) << ErrorText(res.error());
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(statuses, std::vector<int>{200});

  // A line of exactly the limit whose "\r" came before its "\n" is no
  // longer than the limit.
  lines.clear();
  // With "abcd\r" pending, the last "\r" is not counted: 5 bytes measure as 4, which is not above
  // 4. With the limit of 3 below, the same 4 bytes are too many.
  res = client.Stream(ctx::Background(), {.url = base_ + "/split-crlf"}, collect, {.max_line = 4});
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh"}));
  res = client.Stream(ctx::Background(), {.url = base_ + "/split-crlf"}, collect, {.max_line = 3});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ErrLineTooLong())) << ErrorText(res.error());
}

TEST_F(ClientTest, ErrorsNameTheTargetWithoutCredentials) {
  Client client(ClientOptions{.connect_timeout = 2s});
  // A port that was just free: nothing listens there.
  Router none;
  Server probe(none, {.host = "127.0.0.1"});
  ASSERT_TRUE(probe.Start());
  int port = probe.Port();
  ASSERT_TRUE(probe.Stop());

  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/x?token=abc";
  auto res = client.Do(ctx::Background(), {.url = url});
  ASSERT_FALSE(res);
  std::string text = ErrorText(res.error());
  // SafeURL cuts the address at "?" and then drops "user:pw@", leaving the host, port and path;
  // "GET" is the request's default method.
  EXPECT_TRUE(text.starts_with("GET http://127.0.0.1:" + std::to_string(port) + "/x: ")) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(text.find("abc"), std::string::npos);

  // A context that is already done sends nothing.
  ctx::Context done = ctx::Background().WithCancel();
  done.Cancel();
  // Perform looks at the context before it takes a handle, and wraps the context's own error so
  // that Is finds it.
  auto cancelled = client.Do(done, {.url = base_ + "/echo"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ctx::ErrCanceled()));
}

TEST_F(ClientTest, ContextDeadlineLimitsTheRequest) {
  Router r2;
  r2.GET("/slow", [](Context& c) {
    c.Ctx().Sleep(10s);
    c.String(200, "late");
  });
  Server slow(r2, {.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(slow.Start());
  Client client;
  // The 100 ms left are less than the client's default of 30 s, so the deadline is the tighter
  // limit. Running out then reports ErrDeadlineExceeded and not ErrTimeout.
  auto res = client.Do(ctx::Background().WithTimeout(100ms),
                       {.url = "http://127.0.0.1:" + std::to_string(slow.Port()) + "/slow"});
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), ctx::ErrDeadlineExceeded())) << ErrorText(res.error());
}

TEST_F(ClientTest, BodyCapKeepsTheFirstBytes) {
  Client client;
  // The cap counts as reached at exactly its size: 10 bytes under a cap of 11 are not capped,
  // while 11 under 11 are, though none was cut off. A cap of 0 means no limit.
  struct Case {
    size_t size, cap, kept;
    bool capped;
  } cases[] = {{10, 11, 10, false}, {11, 11, 11, true}, {3 << 20, 1 << 20, 1 << 20, true}, {5, 0, 5, false}};
  for (const auto& tc : cases) {
    auto res = client.Do(ctx::Background(), {.url = base_ + "/bytes/" + std::to_string(tc.size), .max_body = tc.cap});
    // Stopping at the cap makes libcurl report a write error, which Perform turns back into
    // success.
    ASSERT_TRUE(res) << ErrorText(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), tc.kept) << tc.size;
    EXPECT_EQ(res->body_capped, tc.capped) << tc.size;
  }
}

TEST_F(ClientTest, DeclaredBodyOverTheCapIsNotReadWhenAsked) {
  Client client;
  // Only a declared length above the cap skips the body: 3 MiB against 1 MiB keeps nothing. 11 is
  // not above 11, so that body is read in full and then marked as capped.
  struct Case {
    size_t size, cap, kept;
    bool capped;
  } cases[] = {{3 << 20, 1 << 20, 0, true}, {10, 11, 10, false}, {11, 11, 11, true}};
  for (const auto& tc : cases) {
    Request req{.url = base_ + "/bytes/" + std::to_string(tc.size), .max_body = tc.cap};
    req.refuse_declared_over_max = true;
    auto res = client.Do(ctx::Background(), req);
    ASSERT_TRUE(res) << ErrorText(res.error());
    EXPECT_EQ(res->body.size(), tc.kept) << tc.size;
    EXPECT_EQ(res->body_capped, tc.capped) << tc.size;
    // The headers outlive the skipped body, so a caller can still learn the declared size.
    EXPECT_EQ(res->Header("Content-Length"), std::to_string(tc.size));
  }
}

TEST_F(ClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  Client client;
  // The first three values hold CR LF, LF and NUL; the last one is built with its length, as a
  // plain literal would end at the NUL. The other three names are no HTTP tokens: one has a space,
  // one a colon, one is empty.
  for (Headers h : {Headers{{"X-Test", "a\r\nX-Injected: 1"}}, Headers{{"X-Test", "a\nb"}},
                    Headers{{"X-Test", std::string("a\0b", 3)}}, Headers{{"X Test", "a"}}, Headers{{"X:Test", "a"}},
                    Headers{{"", "a"}}}) {
    auto res = client.Do(ctx::Background(), {.url = base_ + "/echo", .headers = h});
    EXPECT_FALSE(res) << h[0].first;
    // EXPECT_FALSE does not end the test, so the error is read only when there is one.
    if (!res) {
      EXPECT_NE(ErrorText(res.error()).find("invalid header field"), std::string::npos);
    }
  }
  // A tab and a space cannot end a header line, so such a value is accepted and arrives unchanged.
  auto ok = client.Do(ctx::Background(), {.url = base_ + "/echo", .headers = {{"X-Test", "a\tb c"}}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Header("X-Seen-Header"), "a\tb c");
}

}  // namespace
}  // namespace vantri::http
