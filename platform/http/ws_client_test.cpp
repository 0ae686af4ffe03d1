/*
 * Runs the websocket client against real listeners on the loopback address. The fixture starts a
 * server whose echo route also obeys two control words, so that one route serves round trips, peer
 * closes and timeouts. The address cases need no server, and the TLS case builds its own listener
 * with a fresh certificate. Helper threads are used where a call has to block while something else
 * happens.
 */
#include "platform/http/ws_client.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/http/context.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "testing/loopback.h"

namespace vantri::http {
namespace {

using namespace std::chrono_literals;

// Covers the defaults and the refusals: a missing port becomes 443 for wss, a fragment never
// reaches the target, and a wrong scheme, an empty host, a port with letters or an open bracket
// gives an error.
TEST(WebSocketURL, Parts) {
  struct Case {
    std::string url;
    bool ok, tls;
    std::string host, port, target;
  } cases[] = {
      {"ws://127.0.0.1:9/a/b?x=1", true, false, "127.0.0.1", "9", "/a/b?x=1"},
      {"wss://hub.example/action/ws", true, true, "hub.example", "443", "/action/ws"},
      {"ws://u:p@[::1]:80?q", true, false, "::1", "80", "/?q"},
      {"ws://h#frag", true, false, "h", "80", "/"},
      {"http://h/", false, false, "", "", ""},
      {"ws://:9/", false, false, "", "", ""},
      {"ws://h:x/", false, false, "", "", ""},
      {"ws://[::1/", false, false, "", "", ""},
  };
  for (const auto& tc : cases) {
    auto u = ParseWebSocketURL(tc.url);
    ASSERT_EQ(static_cast<bool>(u), tc.ok) << tc.url;
    if (!u) continue;
    EXPECT_EQ(u->tls, tc.tls) << tc.url;
    EXPECT_EQ(u->host, tc.host) << tc.url;
    EXPECT_EQ(u->port, tc.port) << tc.url;
    EXPECT_EQ(u->target, tc.target) << tc.url;
  }
}

class WebSocketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers each message with the raw query in front, so "hi" sent to "/echo?n=1" returns
    // "n=1:hi" and proves that the query arrived. A failed read or write ends the handler.
    router_.WebSocket("/echo", [](Context& c, WebSocket& ws) {
      while (true) {
        auto m = ws.Read();
        if (!m) return;
        if (m->data == "bye") {
          (void)ws.Close();
          // Goes on reading after the close frame, until the client's answer ends the loop through
          // a failed Read.
          continue;
        }
        // "quiet" gets no reply, which leaves a client's Read waiting until its limit.
        if (m->data != "quiet" && !ws.WriteText(c.RawQuery() + ":" + m->data)) return;
      }
    });
    // Port 0 lets the system pick a free port, so url_ can be built only after Start.
    server_ = std::make_unique<Server>(router_, ServerOptions{.host = "127.0.0.1", .port = 0,
                                                             .shutdown_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(server_->Start());
    url_ = "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo?n=1";
  }
  // Declared before server_, so the server is destroyed first.
  Router router_;
  std::unique_ptr<Server> server_;
  std::string url_;
};

TEST_F(WebSocketClientTest, TextRoundTripAndPeerClose) {
  auto c = DialWebSocket(url_);
  ASSERT_TRUE(c) << ErrorText(c.error());
  ASSERT_TRUE((*c)->WriteText("hi", 5s));
  auto m = (*c)->Read(5s);
  ASSERT_TRUE(m) << ErrorText(m.error());
  EXPECT_EQ(m->data, "n=1:hi");
  EXPECT_FALSE(m->binary);
  ASSERT_TRUE((*c)->WriteText("bye"));
  // The server's close frame must arrive as the shared closed error, not as a general failure.
  auto closed = (*c)->Read(5s);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrWebSocketClosed()));
}

TEST_F(WebSocketClientTest, LimitsAndCloseEndTheConnection) {
  auto c = DialWebSocket(url_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->WriteText("quiet"));
  auto late = (*c)->Read(50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(ErrorText(late.error()), "websocket read timed out");
  // The read that timed out has closed the connection, so a write fails even without a limit.
  EXPECT_FALSE((*c)->WriteText("again"));

  auto d = DialWebSocket(url_);
  ASSERT_TRUE(d);
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*d)->Close();
  });
  // No limit is given, so only the Close from the other thread can end this call.
  EXPECT_FALSE((*d)->Read());  // blocked until Close
  closer.join();
}

// One thread reads while another writes, then a third closes: every echo
// arrives in order and both sides end.
TEST_F(WebSocketClientTest, AReaderAndAWriterAtOnce) {
  auto c = DialWebSocket(url_);
  ASSERT_TRUE(c);
  constexpr int kMessages = 200;
  std::vector<std::string> got;
  std::thread reader([&] {
    // got belongs to the reader thread alone until the join; the checks on it come after that.
    while (got.size() < kMessages) {
      auto m = (*c)->Read(10s);
      if (!m) return;
      got.push_back(m->data);
    }
  });
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE((*c)->WriteText(std::to_string(i), 10s)) << i;
  reader.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], "n=1:" + std::to_string(i));

  // Either order of the two threads passes: a Read that starts after Close is refused at once, and
  // one already waiting is aborted.
  std::thread blocked([&] { EXPECT_FALSE((*c)->Read()); });
  std::thread closer([&] { (*c)->Close(); });
  closer.join();
  blocked.join();
  EXPECT_FALSE((*c)->WriteText("late"));
}

TEST_F(WebSocketClientTest, DialFailures) {
  // Opening and closing a listener yields a port number on which nothing listens any more, so the
  // dial is refused.
  auto closed = vantri::testing::ListenOnLoopback();
  const int port = closed.port;
  ::close(closed.fd);
  EXPECT_FALSE(DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/x"));
  // TLS against a plain server fails in the handshake.
  EXPECT_FALSE(DialWebSocket("wss://127.0.0.1:" + std::to_string(server_->Port()) + "/echo", {.handshake_timeout = 5s}));
  // A route that is no websocket.
  EXPECT_FALSE(DialWebSocket("ws://127.0.0.1:" + std::to_string(server_->Port()) + "/none"));
  // A listener that never answers the handshake runs into the limit.
  auto silent = vantri::testing::ListenOnLoopback();
  // Connecting succeeds because the listener's backlog takes it, so the limit has to strike while
  // the client waits for the upgrade response.
  auto s = DialWebSocket("ws://127.0.0.1:" + std::to_string(silent.port) + "/x", {.handshake_timeout = 200ms});
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrorText(s.error()), "websocket handshake timed out");
  ::close(silent.fd);
}

// A TLS listener with a self-signed certificate for 127.0.0.1: the
// client's certificate check must refuse it.
TEST(WebSocketClientTLS, RefusesAnUntrustedCertificate) {
  namespace asio = boost::asio;
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 3600 seconds, so expiry is not what the client objects to.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, so no chain leads to the system's
  // store. The name matches the dialled host, which leaves trust as the reason for refusal.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(tls.native_handle(), cert);
  SSL_CTX_use_PrivateKey(tls.native_handle(), key);
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  // Serves one connection. The handshake error is ignored, because the client is expected to break
  // off.
  std::thread server([&] {
    asio::ssl::stream<asio::ip::tcp::socket> s(ioc, tls);
    boost::system::error_code ec;
    acceptor.accept(s.next_layer(), ec);
    if (!ec) s.handshake(asio::ssl::stream_base::server, ec);
  });
  auto c = DialWebSocket("wss://127.0.0.1:" + std::to_string(port) + "/x", {.handshake_timeout = 10s});
  // Joined before the assertions, since a failed ASSERT returns from the test and a thread still
  // joinable would end the process.
  server.join();
  ASSERT_FALSE(c);
  // Looks for OpenSSL's own wording, so a refused connection or a timeout would not pass as a
  // certificate failure.
  EXPECT_NE(ErrorText(c.error()).find("certificate verify failed"), std::string::npos) << ErrorText(c.error());
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace vantri::http
