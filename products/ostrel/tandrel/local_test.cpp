#include "products/ostrel/tandrel/local.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/client.h"
#include "products/ostrel/tandrel/tandrel_testing.h"
#include "testing/loopback.h"
#include "testing/poll.h"

namespace vantri::ostrel::tandrel {
namespace {

using namespace std::chrono_literals;

TEST(LocalChecks, HostOriginAndToken) {
  struct HostCase {
    std::string host;
    bool local;
  } hosts[] = {{"localhost", true},   {"127.0.0.1:18085", true}, {"[::1]:9", true},   {"::1", true},
               {"[::1]", true},       {"LOCALHOST", false},      {"127.0.0.2", false}, {"0.0.0.0:1", false},
               {"evil.com", false},   {"", false},               {"localhost.evil.com", false}};
  for (const auto& tc : hosts) EXPECT_EQ(isLocalHost(tc.host), tc.local) << tc.host;
  struct OriginCase {
    std::string origin;
    bool local;
  } origins[] = {{"http://localhost:5173", true}, {"https://127.0.0.1", true}, {"HTTP://localhost", true},
                 {"http://[::1]:3000", true},     {"null", false},             {"http://evil.com", false},
                 {"ftp://localhost", false},      {"http://", false},          {"http://localhost.evil.com", false},
                 // An origin whose port is no number does not parse as a URL.
                 {"http://127.0.0.1:80.evil.com", false}, {"http://localhost:abc", false}, {"http://localhost:", true}};
  for (const auto& tc : origins) EXPECT_EQ(isLocalOrigin(tc.origin), tc.local) << tc.origin;
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct TokenCase {
    std::string path, header;
    bool match;
  } tokens[] = {
      {"/mcp/" + token, "", true},
      {"/mcp/" + token + "/", "", false},
      {"/mcp/" + token + "/", token, true},
      {"/mcp/x", token, true},
      {"/mcp/x", token.substr(1), false},
      {"/mcp/x", token + "0", false},
      {"/mcp/" + token.substr(0, 31) + "0", "", false},
      {"/mcp/", "", false},
  };
  for (const auto& tc : tokens) EXPECT_EQ(tokenMatch(tc.path, tc.header, token), tc.match) << tc.path << " " << tc.header;
  EXPECT_FALSE(tokenMatch("/mcp/", "", ""));
}

class LocalEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("tdl-local-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
  }
  void TearDown() override {
    engine.reset();
    std::filesystem::remove_all(dir);
  }
  void start(Config cfg = {}, Options options = {}) {
    cfg.LocalSSE = true;
    if (cfg.LocalListen.empty()) cfg.LocalListen = "127.0.0.1:0";
    Deps deps = fakes.deps();
    deps.Logger = log::Logger(sink);
    options.endpoint_file = (dir / "data" / "tandrel_endpoint").string();
    engine = std::move(*New(cfg, deps, options));
    ASSERT_TRUE(engine->Start());
    ASSERT_GT(engine->LocalPort(), 0);
    base = "http://127.0.0.1:" + std::to_string(engine->LocalPort());
  }
  http::Response send(std::string method, std::string path, http::Headers headers, std::string body = {}) {
    auto r = client.Do(ctx::Background(), {.method = std::move(method), .url = base + path,
                                           .headers = std::move(headers), .body = std::move(body)});
    EXPECT_TRUE(r) << (r ? "" : ErrorText(r.error()));
    return r ? *r : http::Response{};
  }
  std::vector<std::string> messages(log::Level level) {
    std::vector<std::string> out;
    for (const auto& r : sink->Records())
      if (r.level == level) out.push_back(r.message);
    return out;
  }
  std::filesystem::path dir;
  testing::Fakes fakes;
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::unique_ptr<Engine> engine;
  std::string base;
  http::Client client;
};

TEST_F(LocalEndpoint, Refusals) {
  start();
  const std::string tok = "/mcp/" + engine->Token();
  const http::Headers json_type{{"Content-Type", "application/json"}};
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto with = [](http::Headers h, std::pair<std::string, std::string> more) {
    h.push_back(std::move(more));
    return h;
  };
  struct Case {
    std::string method, path;
    http::Headers headers;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/mcp", {{"Host", "evil.com"}, {"Origin", "http://evil.com"}}, "", 404, std::string(kTokenHint) + "\n"},
      {"POST", tok, with(json_type, {"Host", "evil.com"}), ping, 403, "forbidden: local endpoint only\n"},
      {"POST", tok, with(json_type, {"Host", "127.0.0.2"}), ping, 403, "forbidden: local endpoint only\n"},
      {"POST", tok, with(json_type, {"Origin", "http://evil.com"}), ping, 403, "forbidden: cross-origin access denied\n"},
      {"POST", tok, with(json_type, {"Origin", "null"}), ping, 403, "forbidden: cross-origin access denied\n"},
      {"POST", "/mcp/wrong", json_type, ping, 404, "not found: invalid mcp endpoint token\n"},
      {"PUT", "/mcp/wrong", json_type, ping, 404, "not found: invalid mcp endpoint token\n"},
      {"PUT", tok, json_type, ping, 405, "method not allowed\n"},
      {"POST", tok, {{"Content-Type", "text/plain"}}, ping, 415, "unsupported media type: application/json required\n"},
      {"POST", tok, {{"Content-Type", ""}}, ping, 415, "unsupported media type: application/json required\n"},
      {"POST", tok, with(json_type, {"Origin", "http://localhost:5173"}), ping, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"POST", tok, {{"Content-Type", "Application/JSON; charset=utf-8"}}, ping, 200, R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"POST", "/mcp/x/y", with(json_type, {"X-MCP-Token", engine->Token()}), ping, 200,
       R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"POST", tok + "/", json_type, ping, 404, "not found: invalid mcp endpoint token\n"},
      {"POST", tok, json_type, R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
      {"POST", tok, json_type, "{", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error: invalid JSON","data":{"http_status":400,"code":"PARSE_ERROR"}}})"},
  };
  for (const auto& tc : cases) {
    auto r = send(tc.method, tc.path, tc.headers, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << r.body;
    EXPECT_EQ(r.body, tc.answer) << tc.method << " " << tc.path;
    if (tc.status == 405) {
      EXPECT_EQ(r.Header("Allow"), "GET, POST");
    }
    if (tc.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
    }
  }
  // A body past 1 MiB is cut there and does not decode.
  std::string big = R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + std::string(size_t{1} << 20, 'a') + "\"}";
  auto cut = send("POST", tok, json_type, big);
  EXPECT_NE(cut.body.find("-32700"), std::string::npos) << cut.status;
}

// A raw connection to the endpoint whose reads give up after 10 s, so that
// a connection the server keeps fails the test instead of hanging it.
int rawConnection(int port) {
  int fd = vantri::testing::ConnectToLoopback(port);
  timeval tv{10, 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One answer on a raw connection: its head and its Content-Length bytes.
std::string readAnswer(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    const size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t at = got.find("Content-Length: ");
      const size_t length = at < end ? std::stoul(got.substr(at + 16)) : 0;
      if (got.size() >= end + 4 + length) return got;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Whether the server has closed the connection (nothing waits to be read).
bool closedByServer(int fd) {
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// A connection that never finishes its request head, or waits idle after
// an answer, is closed after the listener's read or idle timeout.
TEST_F(LocalEndpoint, HalfHeadsAndIdleConnectionsAreClosedAfterTheirTimeouts) {
  start({}, {.local_read_timeout = 300ms, .local_idle_timeout = 300ms});
  struct Case {
    std::string name;
    std::string sent;
    std::string answer;  // the start of what comes before the close
  } cases[] = {
      {"half a head without the token", "GET /mcp/wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"half a head with the token", "GET /mcp/" + engine->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
      {"an idle connection after an answer", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 404"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = rawConnection(engine->LocalPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, tc.sent.data(), tc.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(tc.sent.size()));
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(n, 0) << "the connection was still open after 10 s";
    EXPECT_TRUE(got.starts_with(tc.answer)) << got;
    if (tc.answer.empty()) {
      EXPECT_EQ(got, "");
    }
    ::close(fd);
  }
}

// Local processes without the token that open connection after connection
// and send half a head on each fill no more than the endpoint's own cap:
// the oldest of them are closed for newcomers, a connection that has shown
// the token keeps its place, and the token holder is answered.
TEST_F(LocalEndpoint, HalfHeadsWithoutTheTokenDoNotKeepTheTokenHolderOut) {
  constexpr size_t kCap = 8;
  constexpr int kSquatters = 60;
  start({}, {.local_max_connections = kCap});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string call = "POST /mcp/" + engine->Token() +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(ping.size()) + "\r\n\r\n" + ping;
  const std::string answered = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  int holder = rawConnection(engine->LocalPort());
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::send(holder, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  EXPECT_TRUE(readAnswer(holder).ends_with(answered));

  std::vector<int> squatters;
  const std::string half = "GET /mcp/wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < kSquatters; ++i) {
    int fd = rawConnection(engine->LocalPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    squatters.push_back(fd);
  }
  auto closed = [&] {
    int n = 0;
    for (int fd : squatters) n += closedByServer(fd);
    return n;
  };
  EXPECT_TRUE(vantri::testing::Eventually([&] { return closed() >= kSquatters - static_cast<int>(kCap); }, 20s))
      << closed() << " of " << kSquatters << " closed";

  // The holder's kept connection, and a new one of the holder, are answered.
  ASSERT_EQ(::send(holder, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  EXPECT_TRUE(readAnswer(holder).ends_with(answered));
  auto fresh = send("POST", "/mcp/" + engine->Token(), {{"Content-Type", "application/json"}}, ping);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, answered);
  for (int fd : squatters) ::close(fd);
  ::close(holder);
}

// Without an option the listener keeps its own cap of 64 connections, not
// the server's default (some thousands): connections past it close the
// oldest of those that showed no token, exactly one each.
TEST_F(LocalEndpoint, TheDefaultCapIs64Connections) {
  constexpr int kCap = 64;
  constexpr int kSquatters = kCap + 16;
  start();
  std::vector<int> squatters;
  const std::string half = "GET /mcp/wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < kSquatters; ++i) {
    int fd = rawConnection(engine->LocalPort());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    squatters.push_back(fd);
  }
  auto closed = [&] {
    int n = 0;
    for (int fd : squatters) n += closedByServer(fd);
    return n;
  };
  EXPECT_TRUE(vantri::testing::Eventually([&] { return closed() >= kSquatters - kCap; }, 15s))
      << closed() << " of " << kSquatters << " closed";
  EXPECT_EQ(closed(), kSquatters - kCap);
  // The oldest went first.
  for (int i = 0; i < kSquatters - kCap; ++i) EXPECT_TRUE(closedByServer(squatters[i])) << i;
  for (int fd : squatters) ::close(fd);
}

// A connection whose request showed a wrong token (in the path or in the
// header) is not vouched for: local processes that send whole requests
// with one keep the token holder out no more than half heads do.
TEST_F(LocalEndpoint, AWrongTokenDoesNotVouchForItsConnection) {
  constexpr size_t kCap = 8;
  constexpr int kSquatters = 40;
  start({}, {.local_max_connections = kCap});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string answered = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  std::string wrong = engine->Token();
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto request = [&](const std::string& path, const std::string& header) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + header +
           "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  };
  const std::string wrongs[] = {request("/mcp/" + wrong, ""), request("/mcp/x", "X-MCP-Token: " + wrong + "\r\n"),
                                request("/mcp/x", "X-MCP-Token: \r\n")};
  int holder = rawConnection(engine->LocalPort());
  ASSERT_GE(holder, 0);
  const std::string call = request("/mcp/" + engine->Token(), "");
  ASSERT_EQ(::send(holder, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  EXPECT_TRUE(readAnswer(holder).ends_with(answered));

  std::vector<int> squatters;
  for (int i = 0; i < kSquatters; ++i) {
    int fd = rawConnection(engine->LocalPort());
    ASSERT_GE(fd, 0);
    const std::string& sent = wrongs[i % std::size(wrongs)];
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 404")) << i;
    squatters.push_back(fd);
  }
  // The token holder, on its kept connection and on a new one, is answered.
  ASSERT_EQ(::send(holder, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
  EXPECT_TRUE(readAnswer(holder).ends_with(answered));
  auto fresh = send("POST", "/mcp/" + engine->Token(), {{"Content-Type", "application/json"}}, ping);
  EXPECT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.body, answered);
  for (int fd : squatters) ::close(fd);
  ::close(holder);
}

TEST_F(LocalEndpoint, EndpointFileTokenAndRestart) {
  start();
  const std::string token = engine->Token();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto file = dir / "data" / "tandrel_endpoint";
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, base + "/mcp/" + token + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token never reaches a log record.
  for (const auto& line : sink->Lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  // A second Start opens nothing new; Stop and Start keep the token.
  const int port = engine->LocalPort();
  ASSERT_TRUE(engine->Start());
  EXPECT_EQ(engine->LocalPort(), port);
  ASSERT_TRUE(engine->Stop());
  EXPECT_EQ(engine->LocalPort(), 0);
  ASSERT_TRUE(engine->Stop());
  ASSERT_TRUE(engine->Start());
  EXPECT_EQ(engine->Token(), token);
  // Another engine has another token.
  auto other = New(Config{}, fakes.deps());
  EXPECT_NE((*other)->Token(), token);
}

TEST_F(LocalEndpoint, StreamNamesItsPathPingsAndEndsOnStop) {
  start({.HeartbeatSec = 1});
  const std::string path = "/mcp/" + engine->Token();
  std::vector<std::string> lines;
  std::mutex mu;
  std::thread reader([&] {
    auto r = client.Stream(ctx::Background(), {.url = base + path, .timeout = std::chrono::seconds(60)},
                           [&](std::string_view line) {
                             std::lock_guard lock(mu);
                             lines.emplace_back(line);
                             return true;
                           });
    std::lock_guard lock(mu);
    lines.push_back(r ? "END " + std::string(r->Header("Content-Type")) : "ERR " + ErrorText(r.error()));
  });
  auto has = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  };
  ASSERT_TRUE(vantri::testing::Eventually([&] { return has(": ping"); }, std::chrono::seconds(20)));
  {
    std::lock_guard lock(mu);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "event: endpoint");
    EXPECT_EQ(lines[1], "data: " + path);
  }
  // Stop ends the open stream instead of running into the shutdown limit.
  EXPECT_TRUE(engine->Stop());
  reader.join();
  EXPECT_TRUE(has("END text/event-stream")) << lines.back();
}

TEST_F(LocalEndpoint, AddressTakenAndAdminWarning) {
  start({.AsUser = "admin"});
  const std::string warn = "Tandrel 本地工具端将以 admin 身份执行工具（权限较大），建议在配置 tandrel.as_user 显式指定普通用户";
  auto first = messages(log::Level::Warn);
  EXPECT_EQ(std::count(first.begin(), first.end(), warn), 1);
  auto second = New({.LocalSSE = true, .LocalListen = "127.0.0.1:" + std::to_string(engine->LocalPort())},
                    [&] {
                      Deps d = fakes.deps();
                      d.Logger = log::Logger(sink);
                      return d;
                    }());
  sink->Clear();
  ASSERT_TRUE((*second)->Start());
  auto warns = messages(log::Level::Warn);
  EXPECT_NE(std::find(warns.begin(), warns.end(), "Tandrel 本地 MCP SSE 服务异常退出"), warns.end());
  // An empty as_user is the fallback name, without the warning.
  EXPECT_EQ((*second)->Session().UserID, kDefaultAsUser);
  EXPECT_EQ(std::find(warns.begin(), warns.end(), warn), warns.end());
}

// A start whose listener fails leaves no file that names the address of
// whoever holds the port now, with a token of an earlier run; nor does Stop.
TEST_F(LocalEndpoint, AStartWithoutAListenerLeavesNoStaleEndpointFile) {
  auto taken = vantri::testing::ListenOnLoopback();
  ASSERT_GE(taken.fd, 0);
  const auto file = dir / "data" / "tandrel_endpoint";
  std::filesystem::create_directories(file.parent_path());
  const std::string stale = "http://127.0.0.1:" + std::to_string(taken.port) + "/mcp/" + std::string(32, 'a') + "\n";
  std::ofstream(file) << stale;
  auto e = New({.LocalSSE = true, .LocalListen = "127.0.0.1:" + std::to_string(taken.port)}, fakes.deps(),
               {.endpoint_file = file.string()});
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Start());
  EXPECT_EQ((*e)->LocalPort(), 0);
  EXPECT_FALSE(std::filesystem::exists(file));
  ::close(taken.fd);
  // Nor does a stopped one.
  start();
  ASSERT_TRUE(std::filesystem::exists(file));
  ASSERT_TRUE(engine->Stop());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(LocalOff, NothingListensAndStopLogsNothing) {
  testing::Fakes fakes;
  auto sink = std::make_shared<log::MemorySink>();
  Deps d = fakes.deps();
  d.Logger = log::Logger(sink);
  auto e = New({.HubURL = "wss://hub.example/action/ws"}, d);
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->Stop());
  EXPECT_TRUE(sink->Records().empty());
  ASSERT_TRUE((*e)->Start());
  EXPECT_EQ((*e)->LocalPort(), 0);
  for (const auto& r : sink->Records()) EXPECT_EQ(r.message.find("Hub"), std::string::npos) << r.message;
}

TEST(LocalUsers, AsUserResolvesToTheStoredUser) {
  testing::Fakes fakes;
  auto users = std::make_shared<testing::FakeUsers>();
  auth::Caller bo;
  bo.UserID = "u-7";
  bo.Username = "bo";
  users->users.push_back(bo);
  Deps d = fakes.deps();
  d.Users = users;
  struct Case {
    std::string as_user;
    std::string id;
  } cases[] = {{"bo", "u-7"}, {"", ""}, {"nobody", ""}};
  for (const auto& tc : cases) {
    auto e = New({.AsUser = tc.as_user}, d);
    ASSERT_TRUE((*e)->Start());
    EXPECT_EQ((*e)->Session().UserID, tc.id) << tc.as_user;
    std::string a = (*e)->MCP().ServeRPC(ctx::Background(), testing::CallMessage("datasource_list", nullptr),
                                         (*e)->Session());
    EXPECT_EQ(a.find("-32001") == std::string::npos, !tc.id.empty()) << a;
  }
}

}  // namespace
}  // namespace vantri::ostrel::tandrel
