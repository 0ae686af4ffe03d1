// The API call node against a local HTTP target.
#include "products/ostrel/workflow/call_api.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "platform/http/context.h"
#include "platform/http/outbound.h"
#include "platform/http/server.h"
#include "testing/loopback.h"
#include "testing/must.h"

namespace vantri::ostrel::workflow {
namespace {

// Runs the node against a real HTTP server on a loopback port, new for each test. Some tests add
// routes to router_ while server_ is already running, so a route has to be registered before the
// request that uses it. Members are destroyed in reverse order of declaration, so server_ goes
// before the router it was built from; keep router_ declared first.
class CallAPITest : public ::testing::Test {
 protected:
  // The routes are small building blocks: tests reach a redirect, a size or an echo by composing
  // an address such as /to?u=/echo, and read from the echoed JSON what really arrived.
  void SetUp() override {
    // The local target is an exception of the guard, as a setting names it.
    ASSERT_TRUE(http::SetOutboundAllow({"127.0.0.1"}));
    router_.GET("/fail", [](http::Context& c) { c.String(500, "oops"); });
    // The number in the path is the exact body length, so a case can sit on the size cap or one
    // byte beyond it.
    router_.GET("/bytes/:n", [](http::Context& c) { c.String(200, std::string(std::stoul(c.Param("n")), 'x')); });
    // The target is taken as given from the query: a path such as /echo stays on this server, a
    // full address leads to another host or port.
    router_.GET("/to", [](http::Context& c) { c.Redirect(302, c.Query("u")); });
    // Counts upwards without end: /loop/0 leads to /loop/1, then /loop/2. No address repeats, so
    // only a limit on the number of hops can stop the client, not the detection of a repeated
    // address.
    router_.GET("/loop/:n", [](http::Context& c) {
      c.Redirect(302, "/loop/" + std::to_string(std::stoi(c.Param("n")) + 1));
    });
    // n redirects, then the echo.
    router_.GET("/chain/:n", [](http::Context& c) {
      // The last hop to /echo is a redirect too: /chain/10 goes through 9 down to 1 and then to
      // /echo, which makes exactly 10 redirects, and /chain/11 makes 11.
      const int n = std::stoi(c.Param("n"));
      c.Redirect(302, n > 1 ? "/chain/" + std::to_string(n - 1) : "/echo");
    });
    // 303 and 307 are the two redirect kinds that treat a POST differently: the first turns it
    // into a GET without a body, the second repeats method and body.
    router_.POST("/see-other", [](http::Context& c) { c.Redirect(303, "/echo"); });
    router_.POST("/again", [](http::Context& c) { c.Redirect(307, "/echo"); });
    // Reports the request as the server received it. A header that did not arrive reads as an
    // empty string, which is how the tests tell a withheld header from a sent one.
    auto echo = [](http::Context& c) {
      c.JSON(200, {{"method", c.Method()},
                   {"body", c.Body()},
                   {"host", c.Header("Host")},
                   {"auth", c.Header("Authorization")},
                   {"key", c.Header("X-Api-Key")},
                   {"trace", c.Header("X-Trace-Id")},
                   {"n", c.Header("X-Number")},
                   {"injected", c.Header("X-Injected")}});
    };
    // The same handler answers all three methods, so a request whose method changed on a redirect
    // still gets an answer that shows the new method.
    for (const char* m : {"GET", "POST", "PUT"}) router_.Handle(m, "/echo", echo);
    server_ = std::make_unique<http::Server>(router_, http::ServerOptions{.host = "127.0.0.1", .io_threads = 1, .workers = 4});
    ASSERT_TRUE(server_->Start());
    // The port is known only once the server has started, so base_ and all addresses built from it
    // must come after Start.
    port_ = std::to_string(server_->Port());
    base_ = "http://127.0.0.1:" + port_;
  }
  // The exceptions are set through a free function and not on the fixture, so they would outlive
  // the test if they were not emptied here.
  void TearDown() override { ASSERT_TRUE(http::SetOutboundAllow({})); }

  // Runs a node with the default limits. NodeInput holds pointers, so the trigger data and the
  // globals are kept in members, and config may be a temporary because it lives until the call
  // returns. No secrets are passed: tests that need them build the input themselves.
  NodeResult Run(const Json& config, const Json& globals = Json::object()) {
    callAPINode node;
    // "path" begins with a slash and "seg" does not, so a template can place the join inside the
    // rendered value or outside it; the origin rules are tested with both.
    trigger_ = {{"port", port_}, {"base", base_}, {"path", "/echo"}, {"seg", "echo"}, {"host", "127.0.0.1"}};
    globals_ = globals;
    NodeInput in;
    in.Config = &config;
    in.TriggerData = &trigger_;
    in.Variables = &globals_;
    return node.Execute(ctx::Background(), in);
  }
  // Uses EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
  // a value. After a failed run the body is missing and the result is a null Json.
  Json Seen(const NodeResult& r) {
    EXPECT_EQ(r.Output->Status, "success") << r.Output->Error;
    auto j = json::Parse(r.Output->Data.value("body", std::string()));
    return j ? *j : Json();
  }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string port_, base_;
  Json trigger_, globals_;
};

TEST_F(CallAPITest, AnyStatusIsSuccessAndTheBodyIsCapped) {
  // The cap is 1048576 bytes: a body of exactly that size is whole and carries no "truncated", and
  // one byte more is cut back to 1048576 and flagged. A 500 is still a success of the node.
  struct Case {
    std::string path;
    int status;
    size_t size;
    bool truncated;
  } cases[] = {{"/fail", 500, 4, false},
               {"/bytes/1048576", 200, 1048576, false},
               {"/bytes/1048577", 200, 1048576, true},
               {"/bytes/2097152", 200, 1048576, true}};
  for (const auto& tc : cases) {
    NodeResult r = Run({{"url", base_ + tc.path}});
    ASSERT_FALSE(r.Err) << tc.path;
    ASSERT_EQ(r.Output->Status, "success") << tc.path << r.Output->Error;
    EXPECT_EQ(r.Output->Data["status_code"], tc.status);
    EXPECT_EQ(r.Output->Data["body"].get<std::string>().size(), tc.size) << tc.path;
    // Checks the presence of the key, not its value: an uncut body must not carry "truncated":
    // false.
    EXPECT_EQ(r.Output->Data.contains("truncated"), tc.truncated) << tc.path;
    if (tc.truncated) {
      EXPECT_EQ(r.Output->Data["truncated"], true);
    }
  }
  EXPECT_EQ(Run({{"url", base_ + "/fail"}}).Output->Data["body"], "oops");

  // With secrets in the run, no part of one is left at the cut: the text
  // that could hold a part goes with the rest.
  const std::vector<std::string> secrets = {"gk/x&y-5"};
  router_.GET("/padded/:n", [](http::Context& c) {
    c.String(200, std::string(std::stoul(c.Param("n")), 'x') + "gk/x&y-5" + std::string(64, 'z'));
  });
  // The filler of 64 'z' after the 8-byte secret makes every body below longer than the cap. With
  // the smallest padding the length is kMax - 70 + 72, so kMax + 2.
  constexpr size_t kMax = callAPINode::kMaxBody;
  // The paddings place the secret around the cap: 4 of its bytes before it, 1 byte before it,
  // ending exactly on it, and ending 62 bytes before it.
  for (size_t pad : {kMax - 4, kMax - 1, kMax - 8, kMax - 70}) {
    const Json config = {{"url", base_ + "/padded/" + std::to_string(pad)}};
    callAPINode node;
    NodeInput in;
    in.Config = &config;
    in.Secrets = &secrets;
    NodeResult r = node.Execute(ctx::Background(), in);
    ASSERT_FALSE(r.Err);
    const std::string body = r.Output->Data["body"];
    EXPECT_EQ(r.Output->Data["truncated"], true);
    // The body must be shorter than the cap, since the tail that could hold part of a secret is
    // dropped in addition to what lies beyond the cap.
    EXPECT_LT(body.size(), kMax);
    EXPECT_EQ(body.find("gk"), std::string::npos) << pad;
    // Stricter than the search for "gk": nothing but padding may be left, so a single trailing 'g'
    // fails too, as does any of the 'z' filler.
    EXPECT_EQ(body.find_first_not_of('x'), std::string::npos) << pad;
  }

  // The longest forms are cut whole too: "\U" and 8 digits behind 8
  // backslashes, and the bytes of a secret's one-byte-per-character reading
  // written "\xHH" behind 8 backslashes.
  const std::vector<std::string> wide = {"gk/x&y-5", "\xE5\x8F\xA3\xE4\xBB\xA4-pw"};
  // Writes each byte as 8 backslashes followed by the formatted code. With "U%08x" the letter 'g'
  // (0x67) becomes 8 backslashes and U00000067, 17 characters for one byte.
  auto escaped = [](const std::string& bytes, const char* fmt) {
    std::string out;
    for (unsigned char b : bytes) {
      // The longer format needs 10 bytes with its terminator, so 16 are enough; a longer format
      // would be cut by snprintf without an error.
      char buf[16];
      std::snprintf(buf, sizeof buf, fmt, b);
      out += std::string(8, '\\') + buf;
    }
    return out;
  };
  // Reads the second secret as if each byte were one character and encodes that text as UTF-8. Its
  // 6 bytes from 0x80 up take two bytes each and its 3 ASCII bytes one, 15 in all.
  std::string reading;
  for (unsigned char b : wide[1]) {
    if (b < 0x80) {
      reading += static_cast<char>(b);
    } else {
      // The two-byte UTF-8 form of a character from 0x80 to 0xFF: 0xE5 gives 0xC0 | 3 = 0xC3, then
      // 0x80 | 0x25 = 0xA5.
      reading += static_cast<char>(0xC0 | (b >> 6));
      reading += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  // The first form is 8 x 17 = 136 characters long, the second 15 x 11 = 165; both are far longer
  // than the secret they stand for.
  const std::string forms[] = {escaped(wide[0], "U%08x"), escaped(reading, "x%02x")};
  // The handler refers to the local forms, so it may be called only while this test body runs. The
  // path selects the form and the padding.
  router_.GET("/formed/:k/:n", [&forms](http::Context& c) {
    c.String(200, std::string(std::stoul(c.Param("n")), 'x') + forms[std::stoul(c.Param("k"))] + std::string(64, 'z'));
  });
  for (size_t k = 0; k < std::size(forms); ++k) {
    // How much of the form lies before the cap: all but its last character, or all but its last 8.
    // For the first form 128 characters remain in the second case, which cuts the last code right
    // after its "U".
    for (size_t into : {forms[k].size() - 1, forms[k].size() - 8}) {
      const size_t pad = kMax - into;
      const Json config = {{"url", base_ + "/formed/" + std::to_string(k) + "/" + std::to_string(pad)}};
      callAPINode node;
      NodeInput in;
      in.Config = &config;
      in.Secrets = &wide;
      NodeResult r = node.Execute(ctx::Background(), in);
      ASSERT_FALSE(r.Err);
      const std::string body = r.Output->Data["body"];
      EXPECT_EQ(r.Output->Data["truncated"], true);
      EXPECT_EQ(body.find_first_not_of('x'), std::string::npos) << k << " " << pad;
    }
  }
}

TEST_F(CallAPITest, MethodBodyAndCanonicalHeaders) {
  // The lower-case "post" must arrive as POST, and header names written in lower case must be
  // found by the echo. The number 5 is not a text value, so X-Number is left out instead of being
  // sent as "5".
  NodeResult post = Run({{"url", base_ + "/echo"},
                         {"method", "post"},
                         {"body_template", "id={{.trigger.port}}"},
                         {"headers", {{"x-trace-id", "t1"}, {"x-number", 5}}}});
  ASSERT_EQ(post.Output->Status, "success") << post.Output->Error;
  Json seen = *json::Parse(post.Output->Data["body"].get<std::string>());
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["body"], "id=" + port_);
  EXPECT_EQ(seen["trace"], "t1");
  EXPECT_EQ(seen["n"], "");
  EXPECT_EQ(canonicalHeaderName("x-TRACE-id"), "X-Trace-Id");
  // A GET sends its body too when a template is configured.
  NodeResult get = Run({{"url", base_ + "/echo"}, {"method", "GET"}, {"body_template", "q"}});
  seen = *json::Parse(get.Output->Data["body"].get<std::string>());
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["body"], "q");
}

TEST_F(CallAPITest, FailuresAreSoftExceptAnEmptyAddress) {
  // Two prefixes tell where a request failed: an invalid method or an address that cannot be
  // parsed fails while it is built, while a header with a line break, a refused connection, an
  // unsupported scheme or too many redirects fails when it is sent.
  struct Case {
    Json config;
    std::string prefix;
    std::string contains;
  } cases[] = {
      {{{"url", base_ + "/loop/0"}}, "调用外部 API 失败: ", "redirect"},
      {{{"url", base_ + "/echo"}, {"method", "BAD METHOD"}}, "构建 HTTP 请求失败: ", "invalid method"},
      {{{"url", "http://[::1"}}, "构建 HTTP 请求失败: ", "invalid url"},
      {{{"url", base_ + "/echo"}, {"headers", {{"X-Trace-Id", "a\r\nX-Injected: 1"}}}}, "调用外部 API 失败: ",
       "invalid header field"},
      {{{"url", "http://127.0.0.1:1/"}}, "调用外部 API 失败: ", "GET http://127.0.0.1:1/"},
      {{{"url", "file:///etc/hostname"}}, "调用外部 API 失败: ", "not supported"},
  };
  for (const auto& tc : cases) {
    NodeResult r = Run(tc.config);
    ASSERT_FALSE(r.Err) << tc.config.dump();
    EXPECT_EQ(r.Output->Status, "error");
    EXPECT_TRUE(r.Output->Error.starts_with(tc.prefix)) << r.Output->Error;
    EXPECT_NE(r.Output->Error.find(tc.contains), std::string::npos) << r.Output->Error;
    // The output carries the failure twice: Data["error"] holds the bare reason, and Error is the
    // same text behind the prefix.
    EXPECT_EQ(r.Output->Error, tc.prefix + r.Output->Data["error"].get<std::string>());
  }
  // The template is not empty but renders to nothing, because the trigger data has no "missing".
  // Validate looks at the configured text only, so this shows up at run time, as a hard error in
  // Err and not as a soft one in the output.
  NodeResult r = Run({{"url", "{{if .trigger.missing}}x{{end}}"}});
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Error(), "call_api 渲染后 url 为空");
  callAPINode node;
  EXPECT_EQ(::vantri::testing::MustFail(node.Validate(Json::object()))->Error(), "call_api 节点缺少 url 配置");
  // Ten redirects are followed, the eleventh is not.
  EXPECT_EQ(Run({{"url", base_ + "/to?u=/loop/0"}}).Output->Status, "error");
  // The target of this redirect is a bare path, so it has to be resolved against the address that
  // answered.
  EXPECT_EQ(Run({{"url", base_ + "/to?u=/echo"}}).Output->Data["status_code"], 200);
  const NodeResult ten = Run({{"url", base_ + "/chain/10"}});
  ASSERT_TRUE(ten.Output);
  EXPECT_EQ(ten.Output->Status, "success") << ten.Output->Error;
  const NodeResult eleven = Run({{"url", base_ + "/chain/11"}});
  ASSERT_TRUE(eleven.Output);
  EXPECT_EQ(eleven.Output->Error, "调用外部 API 失败: stopped after 10 redirects");
}

TEST_F(CallAPITest, EveryAddressPassesTheOutboundGuard) {
  // Removes the exception that SetUp installed, so that the guard applies to the local target as
  // well.
  ASSERT_TRUE(http::SetOutboundAllow({}));
  // Written as is or rendered, a loopback address is refused.
  for (std::string url : std::vector<std::string>{base_ + "/echo", "http://localhost:" + port_ + "/echo","http://127.0.0.1:{{.trigger.port}}/echo", "{{.trigger.base}}/echo",
                          "http://2130706433:{{.trigger.port}}/echo", "http://[::ffff:127.0.0.1]:{{.trigger.port}}/echo",
                          "http://localhost:{{.trigger.port}}{{.trigger.path}}"}) {
    NodeResult r = Run({{"url", url}});
    ASSERT_FALSE(r.Err) << url;
    EXPECT_EQ(r.Output->Status, "error") << url;
    EXPECT_TRUE(r.Output->Error.starts_with("调用外部 API 失败: GET ")) << r.Output->Error;
    EXPECT_NE(r.Output->Error.find("outbound address refused: 127.0.0.1 is loopback"), std::string::npos)
        << r.Output->Error;
  }
  // An allowed first hop whose redirect goes to a refused address.
  ASSERT_TRUE(http::SetOutboundAllow({"localhost"}));
  // The exception matches the host name, although localhost leads to the same loopback address
  // that is refused when it is written as 127.0.0.1.
  EXPECT_EQ(Run({{"url", "http://localhost:{{.trigger.port}}/echo"}}).Output->Status, "success");
  for (std::string url : {"http://localhost:{{.trigger.port}}/to?u=http://127.0.0.1:" + port_ + "/echo",
                          "http://localhost:" + port_ + "/to?u=http://127.0.0.1:" + port_ + "/echo"}) {
    NodeResult hop = Run({{"url", url}});
    EXPECT_EQ(hop.Output->Status, "error") << url;
    EXPECT_NE(hop.Output->Error.find("outbound address refused: 127.0.0.1 is loopback"), std::string::npos)
        << hop.Output->Error;
  }
}

// The configured headers go to the origin the definition names (its
// address rendered from the global variables alone), on every hop to that
// origin and on none to another; an address that reads anything else is
// refused while a secret header would go with it.
TEST_F(CallAPITest, HeadersGoOnlyToTheOriginTheDefinitionNames) {
  // Both hosts are allowed here, so a missing header or a refusal comes from the origin rule and
  // not from the outbound guard.
  ASSERT_TRUE(http::SetOutboundAllow({"127.0.0.1", "localhost"}));
  // A second server on the same router has the same routes on another port, which is enough to
  // make it another origin.
  http::Server other(router_, http::ServerOptions{.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(other.Start());
  const std::string other_port = std::to_string(other.Port());
  const Json headers = {{"Authorization", "Bearer admin-tok"}, {"X-Api-Key", "k1"}};
  // kSent: the echo sees the headers. kWithheld: the request succeeds but arrives without them.
  // kRefused: no success, and the node reports a soft error.
  enum Outcome { kSent, kWithheld, kRefused };
  struct Case {
    std::string url;
    // In the case with .trigger.host a global of the same name and value exists, and the request
    // is still refused: what counts is what the template reads, not whether the rendered address
    // happens to be the same.
    Json globals;
    Outcome outcome;
  } cases[] = {
      {base_ + "/echo", Json::object(), kSent},
      {"{{.global.base}}/echo", {{"base", base_}}, kSent},
      {base_ + "/{{.trigger.seg}}", Json::object(), kRefused},
      // A value rendered into the authority could name a host ("@other").
      {base_ + "{{.trigger.path}}", Json::object(), kRefused},
      {"{{.trigger.base}}/echo", Json::object(), kRefused},
      {"http://{{.trigger.host}}:" + port_ + "/echo", {{"host", "127.0.0.1"}}, kRefused},
      {"{{index . \"trigger\" \"base\"}}/echo", Json::object(), kRefused},
      // A redirect to another host, or another port of the same host: the
      // headers stay behind.
      {base_ + "/to?u=http://localhost:" + port_ + "/echo", Json::object(), kWithheld},
      {base_ + "/to?u=http://127.0.0.1:" + other_port + "/echo", Json::object(), kWithheld},
      {base_ + "/to?u=/echo", Json::object(), kSent},
  };
  for (const auto& tc : cases) {
    NodeResult r = Run({{"url", tc.url}, {"headers", headers}}, tc.globals);
    ASSERT_FALSE(r.Err) << tc.url;
    if (tc.outcome == kRefused) {
      EXPECT_EQ(r.Output->Status, "error") << tc.url;
      // The text is checked so that a case cannot pass on some other failure, such as a refused
      // connection.
      EXPECT_NE(r.Output->Error.find("while the request carries a secret"), std::string::npos) << r.Output->Error;
      continue;
    }
    Json seen = Seen(r);
    EXPECT_EQ(seen["auth"], tc.outcome == kSent ? "Bearer admin-tok" : "") << tc.url;
    EXPECT_EQ(seen["key"], tc.outcome == kSent ? "k1" : "") << tc.url;
  }
  // Headers that only describe the content go along with such an address,
  // to the named origin only.
  Json seen = Seen(Run({{"url", base_ + "/{{.trigger.seg}}"}, {"headers", {{"X-Api-Key", "k1"}}}}));
  EXPECT_EQ(seen["key"], "k1");
}

// A secret of the run in the body or the address goes only where the
// definition alone sends it, and a body holding one is not repeated to
// another origin.
TEST_F(CallAPITest, ASecretOfTheRunGoesOnlyWhereTheDefinitionSendsIt) {
  // Here the trigger's base names this second server and the global base the first one, so an
  // address chosen by the trigger data really leads elsewhere.
  http::Server other(router_, http::ServerOptions{.host = "127.0.0.1", .io_threads = 1, .workers = 2});
  ASSERT_TRUE(other.Start());
  const std::string other_base = "http://127.0.0.1:" + std::to_string(other.Port());
  // A 307 asks for the same method and body again, so following it to the other server would hand
  // over the body.
  router_.POST("/again-to", [](http::Context& c) { c.Redirect(307, c.Query("u")); });
  const std::vector<std::string> secrets = {"gk/x&y-5"};
  // The global "key" has the value listed in secrets. The link between the two is the value:
  // "base" and the trigger's port are not listed, so templates that read only these count as free
  // of secrets.
  const Json globals = {{"key", "gk/x&y-5"}, {"base", base_}};
  struct Case {
    Json config;
    // True also covers a 307 back to the same origin, where the body may be repeated. False covers
    // an address read from the trigger data while a secret is in the address or body, and a
    // redirect that would carry the body elsewhere.
    bool sent;
  } cases[] = {
      {{{"url", "{{.global.base}}/echo"}, {"method", "POST"}, {"body_template", "k={{.global.key}}"}}, true},
      {{{"url", base_ + "/again"}, {"method", "POST"}, {"body_template", "k={{.global.key}}"}}, true},
      {{{"url", "{{.trigger.base}}/echo"}, {"method", "POST"}, {"body_template", "k={{.global.key}}"}}, false},
      {{{"url", "{{.trigger.base}}/echo?k={{.global.key}}"}}, false},
      {{{"url", "{{.global.base}}{{.trigger.path}}"}, {"method", "POST"}, {"body_template", "{{printf \"%q\" .global.key}}"}},
       false},
      {{{"url", base_ + "/again-to?u=" + other_base + "/echo"}, {"method", "POST"}, {"body_template", "k={{.global.key}}"}},
       false},
      // A secret changed on its way into the body is still one.
      {{{"url", "{{.trigger.base}}/echo"}, {"method", "POST"}, {"body_template", "{{printf \"%x\" .global.key}}"}}, false},
      {{{"url", "{{.trigger.base}}/echo"}, {"method", "POST"}, {"body_template", "{{index .global \"key\"}}!"}}, false},
      {{{"url", base_ + "/again-to?u=" + other_base + "/echo"}, {"method", "POST"},
        {"body_template", "{{printf \"%x\" .global.key}}"}},
       false},
      // Without a secret the trigger data may choose the address.
      {{{"url", "{{.trigger.base}}/echo"}, {"method", "POST"}, {"body_template", "k={{.trigger.port}}"}}, true},
      {{{"url", "{{.trigger.base}}/echo"}, {"method", "POST"}, {"body_template", "{{.trigger.port}} {{.global.base}}"}},
       true},
  };
  for (const auto& tc : cases) {
    callAPINode node;
    // Set by hand instead of through Run, which would point the trigger's base at the first server
    // and pass no secrets.
    trigger_ = {{"base", other_base}, {"path", "/echo"}, {"port", port_}};
    globals_ = globals;
    NodeInput in;
    in.Config = &tc.config;
    in.TriggerData = &trigger_;
    in.Variables = &globals_;
    in.Secrets = &secrets;
    NodeResult r = node.Execute(ctx::Background(), in);
    ASSERT_FALSE(r.Err) << tc.config.dump();
    EXPECT_EQ(r.Output->Status, tc.sent ? "success" : "error") << tc.config.dump() << " " << r.Output->Error;
  }
}

TEST_F(CallAPITest, RedirectsChangeTheMethodAsA303OrKeepItAsA307) {
  // The request is made with POST and body "b" in both halves, so the difference in what the echo
  // sees comes from the redirect status alone.
  Json see_other = Seen(Run({{"url", base_ + "/see-other"}, {"method", "POST"}, {"body_template", "b"}}));
  EXPECT_EQ(see_other["method"], "GET");
  EXPECT_EQ(see_other["body"], "");
  Json again = Seen(Run({{"url", base_ + "/again"}, {"method", "POST"}, {"body_template", "b"}}));
  EXPECT_EQ(again["method"], "POST");
  EXPECT_EQ(again["body"], "b");
}

// A limit on connecting or on the first byte would not end this exchange, since the headers arrive
// at once and data keeps coming. At 20 ms a byte the promised 100000 bytes would take over 30
// minutes, against a limit of 300 ms.
TEST(CallAPISlow, TheLimitCoversTheBodyOfADribblingTarget) {
  // Headers at once, then one body byte every 20 ms.
  auto l = vantri::testing::ListenOnLoopback();
  ASSERT_GE(l.fd, 0);
  // Written by the test and read by the target's thread, hence atomic.
  std::atomic<bool> stop{false};
  std::thread target([&] {
    int fd = ::accept(l.fd, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    (void)::read(fd, buf, sizeof buf);
    // The length promises far more than is sent before the limit, so the client cannot take the
    // body as complete.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    (void)::write(fd, head.data(), head.size());
    while (!stop && ::write(fd, "x", 1) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(fd);
  });
  Json config = {{"url", "http://127.0.0.1:" + std::to_string(l.port) + "/"}};
  NodeInput in;
  in.Config = &config;
  callAPINode node(std::chrono::milliseconds(300));
  ASSERT_TRUE(http::SetOutboundAllow({"127.0.0.1"}));
  NodeResult r = node.Execute(ctx::Background(), in);
  // Emptied before the checks below: this test has no fixture to do it, and a fatal check would
  // return early and leave the exception in place for later tests.
  ASSERT_TRUE(http::SetOutboundAllow({}));
  // Must come before join, which otherwise could wait for as long as the target keeps writing. The
  // listening socket is closed only after the join because the thread uses it.
  stop = true;
  target.join();
  ::close(l.fd);
  // Fatal checks come after the join: returning while the thread is still joinable would end the
  // whole program.
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Output->Status, "error");
  EXPECT_TRUE(r.Output->Error.starts_with("调用外部 API 失败: ")) << r.Output->Error;
  EXPECT_NE(r.Output->Error.find("timed out"), std::string::npos) << r.Output->Error;
}

}  // namespace
}  // namespace vantri::ostrel::workflow
