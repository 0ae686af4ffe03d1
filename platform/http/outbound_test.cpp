/*
 * Tests the outbound guard on two levels. The OutboundJudge tests pass numeric addresses straight
 * to the judging function, without a network. The OutboundTest fixture starts a real server on
 * loopback and sends client requests to it, so the target is itself an address the guard refuses
 * unless an exception opens it. Exceptions are process-wide state, so tests set the list they need
 * and empty it again for the next one.
 */
#include "platform/http/outbound.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/http/client.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/text/text.h"

#include <fmt/format.h>

namespace vantri::http {
namespace {

// Why the guard refuses this numeric address for this host ("" allowed).
std::string Judge(const std::string& addr, std::string_view host = "example.com") {
  // Zeroed and large enough for either family. If the text is no address the family stays unset,
  // and the test fails through ADD_FAILURE.
  sockaddr_storage ss{};
  if (inet_pton(AF_INET, addr.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    ss.ss_family = AF_INET;
  } else if (inet_pton(AF_INET6, addr.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    ss.ss_family = AF_INET6;
  } else {
    ADD_FAILURE() << addr;
  }
  return JudgeOutbound(host, reinterpret_cast<const sockaddr*>(&ss));
}

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts without exceptions, whatever ran before in this process.
    ASSERT_TRUE(SetOutboundAllow({}));
    router_.GET("/echo", [](Context& c) { c.String(200, "reached"); });
    // Redirects to the address in the query, which lets a test choose the second hop freely.
    router_.GET("/to", [](Context& c) { c.Redirect(302, c.Query("u")); });
    // The same with a chosen status; one that does not parse falls back to 302.
    router_.GET("/code", [](Context& c) {
      c.Redirect(static_cast<int>(text::ParseInt(c.Query("s")).value_or(302)), c.Query("u"));
    });
    server_ = std::make_unique<Server>(router_, ServerOptions{.host = "127.0.0.1", .io_threads = 1, .workers = 2});
    ASSERT_TRUE(server_->Start());
    // Read after the start, and used in the test URLs that target this server.
    port_ = std::to_string(server_->Port());
  }
  void TearDown() override { ASSERT_TRUE(SetOutboundAllow({})); }

  // Guarded unless a test asks otherwise; the unguarded form shows that a target is reachable at
  // all.
  Result<Response> Get(const std::string& url, bool guarded = true) {
    Request r;
    r.url = url;
    r.guarded = guarded;
    return client_.Do(ctx::Background(), r);
  }

  // Declared before the server and so destroyed after it, since members are destroyed in reverse
  // order.
  Router router_;
  std::unique_ptr<Server> server_;
  std::string port_;
  Client client_;
};

TEST(OutboundJudge, RefusesInternalRangesAndJudgesMappedAsIPv4) {
  struct Case {
    std::string addr;
    std::string why;  // "" allowed
  } cases[] = {
      {"127.0.0.1", "loopback"},          {"127.255.0.9", "loopback"},     {"0.0.0.0", "unspecified"},
      {"10.1.2.3", "private"},            {"172.16.0.1", "private"},       {"172.31.255.255", "private"},
      {"192.168.1.1", "private"},         {"169.254.169.254", "link-local"}, {"224.0.0.251", "multicast"},
      {"255.255.255.255", "broadcast"},   {"::1", "loopback"},             {"::", "unspecified"},
      {"fd00::1", "private"},             {"fe80::1", "link-local"},       {"ff02::1", "multicast"},
      {"::ffff:127.0.0.1", "loopback"},   {"::ffff:169.254.169.254", "link-local"},
      {"::ffff:10.0.0.1", "private"},     {"93.184.216.34", ""},           {"172.32.0.1", ""},
      {"2606:4700::1111", ""},            {"::ffff:8.8.8.8", ""},
  };
  for (const auto& c : cases) {
    std::string got = Judge(c.addr);
    if (c.why.empty()) {
      EXPECT_EQ(got, "") << c.addr;
    } else {
      EXPECT_TRUE(got.starts_with("outbound address refused: ") && got.ends_with(" is " + c.why)) << c.addr << ": " << got;
    }
  }
}

// Every special-purpose range that is not globally reachable, at both ends;
// NAT64 and 6to4 addresses are judged by the IPv4 address they carry.
TEST(OutboundJudge, RefusesEverySpecialPurposeRange) {
  const char* refused[] = {
      "0.0.0.1",         "0.255.255.255",   "100.64.0.0",      "100.127.255.255", "192.0.0.0",
      "192.0.0.255",     "192.0.2.1",       "192.0.2.255",     "198.18.0.1",      "198.19.255.255",
      "198.51.100.7",    "203.0.113.200",   "224.0.0.1",       "239.255.255.255", "240.0.0.1",
      "255.255.255.254", "192.88.99.1",     "::ffff:100.64.0.1", "::ffff:240.0.0.1",
      "64:ff9b::7f00:1", "64:ff9b::a9fe:a9fe", "64:ff9b::6440:1", "64:ff9b:1::1", "2002:7f00:1::",
      "2002:a9fe:a9fe::1", "2002:c612:1::1", "2002:a00:808:808::", "100::1",       "2001::1",         "2001:db8::1",
      "2001:2::1",       "2001:10::1",      "3fff::1",         "5f00::1",         "::7f00:1",
      "::ffff:0:7f00:1", "fc00::1",         "fec0::1",
  };
  for (const char* addr : refused) {
    const std::string got = Judge(addr);
    EXPECT_TRUE(got.starts_with("outbound address refused: ")) << addr << " allowed";
  }
  for (const char* addr : {"100.63.255.255", "100.128.0.0", "192.0.1.1", "192.0.3.1", "198.17.255.255", "198.20.0.1",
                           "198.51.99.1", "203.0.112.1", "223.255.255.255", "64:ff9b::808:808", "2002:808:808::1",
                           "2a00:1450::1", "2600::1"}) {
    EXPECT_EQ(Judge(addr), "") << addr;
  }
  // The exceptions still open them, for the carried address too.
  ASSERT_TRUE(SetOutboundAllow({"100.64.0.0/10", "64:ff9b:1::/48"}));
  EXPECT_EQ(Judge("100.64.1.1"), "");
  // Opened by the IPv4 exception, as the carried address is 100.64.1.1.
  EXPECT_EQ(Judge("64:ff9b::6440:101"), "");
  EXPECT_EQ(Judge("64:ff9b:1::1"), "");
  // A range that is not listed stays refused.
  EXPECT_NE(Judge("198.18.0.1"), "");
  // This test does not use the fixture, so no TearDown empties the list for it.
  ASSERT_TRUE(SetOutboundAllow({}));
}

TEST(OutboundJudge, ExceptionsByHostNameOrRange) {
  // The entries also exercise the clean-up: letter case and a final dot in a name, spaces around a
  // range, a mapped range whose /120 means /24 in IPv4, and an empty entry that is skipped.
  ASSERT_TRUE(SetOutboundAllow({"Models.Internal.", " 10.2.0.0/16 ", "::ffff:192.168.7.0/120", "fd00::/8", ""}));
  EXPECT_EQ(Judge("10.9.9.9", "models.internal"), "");
  EXPECT_EQ(Judge("10.2.3.4"), "");
  EXPECT_NE(Judge("10.3.0.1"), "");
  EXPECT_EQ(Judge("192.168.7.9"), "");
  // The mapped spelling is reduced to the same IPv4 address as the line above.
  EXPECT_EQ(Judge("::ffff:192.168.7.9"), "");
  EXPECT_NE(Judge("192.168.8.1"), "");
  EXPECT_EQ(Judge("fd12::1"), "");
  EXPECT_NE(Judge("127.0.0.1", "other.internal"), "");
  // In turn: more than 32 bits, a slash without a number, a space in a name, a slash after
  // something that is no address, and more than 128 bits.
  for (std::string bad : {"10.0.0.0/33", "10.0.0.0/", "exa mple", "a/b", "::1/129"}) {
    EXPECT_FALSE(SetOutboundAllow({bad})) << bad;
  }
  // A failed setting changed nothing.
  EXPECT_EQ(Judge("10.2.3.4"), "");
  ASSERT_TRUE(SetOutboundAllow({}));
  EXPECT_NE(Judge("10.2.3.4"), "");
}

TEST(OutboundJudge, FurtherRangesRefuseAndExceptionsOpenThem) {
  auto also = OutboundRanges::Parse({"93.184.0.0/16", "2606:4700::/32", "8.8.8.0/24"});
  ASSERT_TRUE(also);
  sockaddr_storage ss{};
  auto judge = [&](const std::string& addr, const OutboundRanges* ranges) {
    // Cleared on each call, because the family is set only when the text parses; a family left
    // from the previous address would otherwise be judged again.
    ss = {};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) ss.ss_family = AF_INET;
    else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) ss.ss_family = AF_INET6;
    return JudgeOutbound("example.com", reinterpret_cast<const sockaddr*>(&ss), ranges);
  };
  for (std::string addr : {"93.184.0.1", "93.184.255.255", "2606:4700::1", "::ffff:8.8.8.8"}) {
    EXPECT_EQ(judge(addr, nullptr), "") << addr;
    EXPECT_NE(judge(addr, also->get()), "") << addr;
  }
  EXPECT_EQ(judge("93.185.0.1", also->get()), "");
  EXPECT_NE(judge("10.0.0.1", also->get()), "");  // the guard's own classes still hold
  // An exception may be narrower than the refused range: this /24 opens only part of the /16.
  ASSERT_TRUE(SetOutboundAllow({"93.184.0.0/24"}));
  EXPECT_EQ(judge("93.184.0.3", also->get()), "");
  ASSERT_TRUE(SetOutboundAllow({}));
  EXPECT_FALSE(OutboundRanges::Parse({"10.0.0.0/40"}));
  // Host names are valid as exceptions but not as ranges.
  EXPECT_FALSE(OutboundRanges::Parse({"example.com"}));
}

TEST_F(OutboundTest, RefusesLoopbackInEverySpelling) {
  ASSERT_TRUE(Get("http://127.0.0.1:" + port_ + "/echo", false));  // the target answers when unguarded
  // The numeric spellings follow classic inet_aton notation: 2130706433 is 127 * 2^24 + 1, 0177 is
  // octal for 127, and 127.1 fills the middle bytes with zeros. inet_pton reads none of these, so
  // the guard has to judge the resolved address and not the text.
  for (std::string host : {"127.0.0.1", "localhost", "LocalHost", "2130706433", "0x7f000001", "0177.0.0.1", "127.1",
                           "0x7f.0.0.1", "0", "0.0.0.0", "[::1]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    auto res = Get("http://" + host + ":" + port_ + "/echo");
    ASSERT_FALSE(res) << host << " reached the target";
    // Checks the kind of error as well, since a failed lookup or connection would also give no
    // response.
    EXPECT_TRUE(Is(res.error(), ErrOutboundRefused())) << host << ": " << ErrorText(res.error());
  }
}

TEST_F(OutboundTest, JudgesEveryRedirect) {
  // The first hop is allowed by its host name; each redirect is judged by its own.
  ASSERT_TRUE(SetOutboundAllow({"localhost"}));
  // A relative target stays on localhost, which the exception covers.
  auto ok = Get("http://localhost:" + port_ + "/to?u=/echo");
  ASSERT_TRUE(ok) << ErrorText(ok.error());
  EXPECT_EQ(ok->body, "reached");
  // These targets name their host by number, so the exception for "localhost" does not apply, even
  // where the same server would answer.
  for (const std::string& target : std::vector<std::string>{"http://127.0.0.1:" + port_ + "/echo", "http://[::1]:" + port_ + "/echo",
                             "http://0.0.0.0:" + port_ + "/echo", "http://169.254.169.254/latest/meta-data/",
                             "http://2130706433:" + port_ + "/echo", "http://0177.0.0.1:" + port_ + "/echo"}) {
    // The first hop is allowed, as the request above proved, so the refusal belongs to the
    // redirect.
    auto res = Get("http://localhost:" + port_ + "/to?u=" + target);
    ASSERT_FALSE(res) << target;
    EXPECT_TRUE(Is(res.error(), ErrOutboundRefused())) << target << ": " << ErrorText(res.error());
  }
  // No redirect leaves http and https, guarded or not.
  EXPECT_FALSE(Get("http://localhost:" + port_ + "/to?u=file:///etc/hostname"));
  EXPECT_FALSE(Get("http://localhost:" + port_ + "/to?u=file:///etc/hostname", false));
}

// Every redirect status, and addresses written without a scheme or with
// the other slash, are judged as the hop they lead to.
TEST_F(OutboundTest, JudgesRedirectsOfEveryStatusAndSpelling) {
  ASSERT_TRUE(SetOutboundAllow({"localhost"}));
  for (const char* status : {"301", "302", "303", "307", "308"}) {
    for (const std::string& target :
         std::vector<std::string>{"//127.0.0.1:" + port_ + "/echo", "http://127.0.0.1:" + port_ + "/echo",
                                  "///127.0.0.1:" + port_ + "/echo", "/\\127.0.0.1:" + port_ + "/echo",
                                  "http://[::ffff:127.0.0.1]:" + port_ + "/echo", "http://[0:0:0:0:0:ffff:7f00:1]:" + port_ + "/echo",
                                  "http://[::127.0.0.1]:" + port_ + "/echo", "http://[fe80::1%251]:" + port_ + "/echo"}) {
      std::string escaped;
      // Every byte is percent-encoded, so slashes, backslashes and percent signs in the target
      // pass through the outer query unchanged; ':' becomes %3A.
      for (unsigned char ch : target) escaped += fmt::format("%{:02X}", ch);
      auto res = Get("http://localhost:" + port_ + "/code?s=" + status + "&u=" + escaped);
      // A response is acceptable here as long as it is not the one from /echo, because not every
      // spelling has to end in an error.
      if (res) {
        EXPECT_NE(res->body, "reached") << status << " " << target;
      }
    }
  }
  // The same hops are followed once the range is an exception.
  ASSERT_TRUE(SetOutboundAllow({"localhost", "127.0.0.0/8"}));
  // Shows that the target without a scheme is really followed when allowed, so its failure above
  // is due to the guard and not to the spelling.
  for (const char* status : {"307", "308"}) {
    auto res = Get("http://localhost:" + port_ + "/code?s=" + status + "&u=//127.0.0.1:" + port_ + "/echo");
    ASSERT_TRUE(res) << ErrorText(res.error());
    EXPECT_EQ(res->body, "reached") << status;
  }
}

// A request that carries its caller's headers (a configured key) follows
// redirects on the host it names only: the headers never reach another.
TEST_F(OutboundTest, HeadersOfTheCallerNeverFollowARedirectToAnotherHost) {
  // Answers with the key it received, so the body tells whether the header arrived. The route is
  // added while the server is already running.
  router_.GET("/key", [](Context& c) { c.String(200, c.Header("X-Api-Key")); });
  // Both hosts are open, so a refusal below cannot come from the address class.
  ASSERT_TRUE(SetOutboundAllow({"localhost", "127.0.0.0/8"}));
  auto send = [&](const std::string& url, Headers headers) {
    Request r;
    r.url = url;
    r.guarded = true;
    r.headers = std::move(headers);
    return client_.Do(ctx::Background(), r);
  };
  const std::string elsewhere = "http://127.0.0.1:" + port_ + "/key";
  auto refused = send("http://localhost:" + port_ + "/to?u=" + elsewhere, {{"X-Api-Key", "k-123"}});
  ASSERT_FALSE(refused) << refused->body;
  EXPECT_TRUE(Is(refused.error(), ErrOutboundRefused())) << ErrorText(refused.error());
  // The same host keeps them; a request without such headers follows anywhere allowed.
  auto same = send("http://localhost:" + port_ + "/to?u=/key", {{"X-Api-Key", "k-123"}});
  ASSERT_TRUE(same) << ErrorText(same.error());
  EXPECT_EQ(same->body, "k-123");
  // Content-Type alone does not tie the request to its first host, so this redirect is followed.
  auto plain = send("http://localhost:" + port_ + "/to?u=" + elsewhere, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(plain) << ErrorText(plain.error());
  EXPECT_EQ(plain->status, 200);
}

TEST_F(OutboundTest, RangeExceptionAllowsAndPooledConnectionsAreNotReused) {
  // An unguarded request leaves a connection to the target in the pool; the
  // guarded one must not ride on it.
  ASSERT_TRUE(Get("http://localhost:" + port_ + "/echo", false));
  // Differs from the request before it only in being guarded.
  auto refused = Get("http://localhost:" + port_ + "/echo");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrOutboundRefused()));
  ASSERT_TRUE(SetOutboundAllow({"127.0.0.0/8"}));
  // The guard itself still permits guarded requests once the range is an exception.
  auto res = Get("http://127.0.0.1:" + port_ + "/echo");
  ASSERT_TRUE(res) << ErrorText(res.error());
  EXPECT_EQ(res->body, "reached");
}

TEST_F(OutboundTest, CarriedLoopbackIsRefusedBeforeAnyConnection) {
  for (std::string host : {"[64:ff9b::7f00:1]", "[2002:7f00:1::]", "[::7f00:1]", "100.64.0.1", "198.18.0.1"}) {
    auto res = Get("http://" + host + ":" + port_ + "/echo");
    ASSERT_FALSE(res) << host;
    // The error kind matters because connecting to such addresses could fail by itself; only the
    // guard's own error shows that the address was judged.
    EXPECT_TRUE(Is(res.error(), ErrOutboundRefused())) << host << ": " << ErrorText(res.error());
  }
}

TEST_F(OutboundTest, OnlyHttpAndResolutionErrorsRefuse) {
  // Other schemes fail with and without the guard, so the limit to http does not depend on it.
  for (bool guarded : {true, false}) {
    EXPECT_FALSE(Get("file:///etc/hostname", guarded));
    EXPECT_FALSE(Get("dict://127.0.0.1:" + port_ + "/x", guarded));
  }
  // The .invalid domain is reserved and never resolves. No particular error is required, only that
  // there is no response.
  EXPECT_FALSE(Get("http://no-such-host.invalid/"));
}

}  // namespace
}  // namespace vantri::http
