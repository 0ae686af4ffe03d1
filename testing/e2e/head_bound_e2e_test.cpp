// Each program of the suite, before any sign-in: a request head past the
// web layer's bounds (one field's value or name, a chunked body's trailer
// field, the number of fields of a head or a trailer) is answered 431 and
// its connection closed, and the program goes on answering. A token that
// comes only in a chunked body's trailer signs nobody in. ostrel's local
// tool endpoint keeps answering the token holder while a local process
// floods it with half heads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/program_process.h"

namespace vantri::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kKey = "head-bound-e2e-signing-key-8d41c07b2e95a3f6";
constexpr const char* kAdminPassword = "e2e-Admin-pass-4410";

// Everything the program sends on one connection until it closes it (or
// 20 s pass); `closed` tells which.
std::string Exchange(int port, const std::string& request, bool* closed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  *closed = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  // The program may answer and close before it has read everything.
  for (size_t off = 0; off < request.size();) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = n == 0 || errno == ECONNRESET;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::function<Status(const fs::path&, int)> ConfigFile(std::string extra = "") {
  return [extra](const fs::path& work, int port) -> Status {
    std::ofstream(work / "config.yaml", std::ios::trunc)
        << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey << "\"\n" << extra;
    return {};
  };
}

struct Program {
  testing::ProgramInfo info;
  testing::ProgramLaunch launch;
};

// Each on its own SQLite database; nothing listens on port 1, so the
// programs that try a PostgreSQL server first keep to their files.
std::vector<Program> Programs() {
  return {
      {{.name = "ostrel", .binary = OSTREL_BINARY, .listening_line = "OSTREL server listening",
        .lost_port_line = "Server failed"},
       {.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
        .prepare = ConfigFile("tandrel:\n  local_listen: \"127.0.0.1:0\"\n"
                              "vector_store:\n  backend: disk\n  disk_path: temp/vector_store.json\n"),
        .retry_lost_port = true}},
      {{.name = "caldrin", .binary = CALDRIN_BINARY, .listening_line = "Caldrin server listening",
        .lost_port_line = "Server failed"},
       {.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}, {"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
        .prepare = ConfigFile(),
        .retry_lost_port = true}},
      {{.name = "dorvane", .binary = DORVANE_BINARY, .listening_line = "Dorvane server listening",
        .ready_path = "/health", .lost_port_line = "Server failed"},
       {.env = {{"SECURITY_SECRET_KEY", kKey}, {"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
        .port_env = "SERVER_PORT",
        .prepare = [](const fs::path& work, int) -> Status {
          std::ofstream(work / "config.yaml", std::ios::trunc) << "server:\n  port:\nsecurity:\n  secret_key:\n";
          return {};
        },
        .retry_lost_port = true}},
      {{.name = "brennic", .binary = BRENNIC_BINARY, .listening_line = "Brennic server listening",
        .ready_path = "/health", .lost_port_line = "Server failed"},
       {.args = {"run"},
        .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
        .prepare = ConfigFile(),
        .retry_lost_port = true}},
      {{.name = "pellory", .binary = PELLORY_BINARY, .listening_line = "Pellory server listening",
        .ready_path = "/health", .lost_port_line = "Server failed"},
       {.env = {{"SECRET_KEY", kKey},
                {"DEFAULT_ADMIN_PASSWORD", kAdminPassword},
                {"DB_HOST", "127.0.0.1"},
                {"DB_PORT", "1"}},
        .port_env = "PELLORY_PORT",
        .retry_lost_port = true}},
  };
}

class HeadBoundE2E : public ::testing::TestWithParam<size_t> {};

TEST_P(HeadBoundE2E, AHeadPastItsBoundIsAnswered431AndTheProgramGoesOn) {
  Program p = Programs().at(GetParam());
  testing::ProgramProcess proc(p.info);
  auto started = proc.Start(p.launch);
  ASSERT_TRUE(started) << ErrorText(started.error());

  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunked =
      "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  std::vector<Case> cases = {
      {"a value one past the field bound",
       head + "X-Big: " + std::string(http::kMaxHeaderFieldBytes + 1, 'v') + "\r\n\r\n"},
      {"a field name of 70,000 bytes", head + std::string(70'000, 'n') + ": v\r\n\r\n"},
      {"a trailer field of 70,000 bytes",
       "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Trailer: " +
           std::string(70'000, 't') + "\r\n\r\n"},
      {"a trailer of 1,050,000 bytes in fields within the field bound",
       [] {
         std::string out = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n";
         for (int i = 0; i < 17; ++i) out += "X-T" + std::to_string(i) + ": " + std::string(61'800, 't') + "\r\n";
         return out + "\r\n";
       }()},
  };
  const size_t field_bound = http::ServerOptions{}.max_header_fields;
  std::string past_field_bound = head;
  for (size_t i = 1; i <= field_bound; ++i) past_field_bound += "X-F" + std::to_string(i) + ": v\r\n";
  std::string empty_fields = head;
  for (int i = 0; i < 250'000; ++i) empty_fields += "X:\r\n";
  cases.push_back({"a head one field past the field count bound", past_field_bound + "\r\n"});
  cases.push_back({"a head of 250,000 empty fields within 1 MiB", empty_fields + "\r\n"});
  std::string trailer_fields = chunked;
  for (size_t i = 0; i <= field_bound; ++i) trailer_fields += "X-T" + std::to_string(i) + ": v\r\n";
  cases.push_back({"a trailer one field past the field count bound", trailer_fields + "\r\n"});
  http::Client client({.timeout = 20s});
  for (const auto& c : cases) {
    SCOPED_TRACE(p.info.name + ": " + c.name);
    bool closed = false;
    const std::string answer = Exchange(proc.Port(), c.request, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 300) << "\n" << proc.LogTail(3000);
    EXPECT_TRUE(closed);
    ASSERT_FALSE(proc.WaitExit(0ms).has_value()) << "the program ended\n" << proc.LogTail(3000);
    auto health = client.Do(ctx::Background(), {.url = proc.BaseURL() + "/health"});
    ASSERT_TRUE(health) << ErrorText(health.error());
    EXPECT_EQ(health->status, 200) << health->body;
  }
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail(3000);
}

// The account's own page of each program (under /api/v1).
std::string MePath(const std::string& program) {
  return program == "brennic" || program == "pellory" ? "/api/v1/auth/me" : "/api/v1/me";
}

// A chunked request whose Authorization comes only in its trailer is
// answered 401, as one without it; the same token in the head is served.
TEST_P(HeadBoundE2E, AnAuthorizationInTheTrailerOnlyIsAnswered401) {
  Program p = Programs().at(GetParam());
  testing::ProgramProcess proc(p.info);
  auto started = proc.Start(p.launch);
  ASSERT_TRUE(started) << ErrorText(started.error());
  http::Client client({.timeout = 20s});
  auto login = client.Do(ctx::Background(),
                         {.method = "POST",
                          .url = proc.BaseURL() + "/api/v1/auth/login",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::string(R"({"username":"admin","password":")") + kAdminPassword + "\"}"});
  ASSERT_TRUE(login) << ErrorText(login.error());
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string body = login->body;
  const size_t at = body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos) << body;
  const std::string token = body.substr(at + 9, body.find('"', at + 9) - at - 9);
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  const std::string request = "GET " + MePath(p.info.name) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  } cases[] = {
      {"the token in the head", request + auth + "\r\n2\r\nhi\r\n0\r\n\r\n", "200"},
      {"the token in the trailer only", request + "\r\n2\r\nhi\r\n0\r\n" + auth + "\r\n", "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(p.info.name + ": " + c.name);
    bool closed = false;
    const std::string answer = Exchange(proc.Port(), c.request, &closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << answer.substr(0, 300);
  }
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail(3000);
}

// ostrel's local tool endpoint: a local process without the token that
// opens connection after connection and sends half a head on each does not
// keep the token holder out, and the endpoint has the same head bounds.
TEST(ToolEndpointE2E, HalfHeadsWithoutTheTokenLeaveTheTokenHolderAnswered) {
  constexpr int kSquatters = 10'050;  // past the cap the listeners had of their own
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < kSquatters + 200) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kSquatters + 200);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < kSquatters + 200) GTEST_SKIP() << "too few descriptors: " << rl.rlim_cur;

  Program p = Programs().at(0);
  testing::ProgramProcess proc(p.info);
  auto started = proc.Start(p.launch);
  ASSERT_TRUE(started) << ErrorText(started.error());
  const fs::path file = proc.WorkDir() / "data" / "tandrel_endpoint";
  std::string endpoint;
  for (int i = 0; i < 200 && endpoint.empty(); ++i) {
    std::ifstream(file) >> endpoint;
    if (endpoint.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(endpoint.starts_with("http://127.0.0.1:")) << endpoint;
  const int port = std::stoi(endpoint.substr(17));
  const std::string path = endpoint.substr(endpoint.find("/mcp/"));

  std::vector<int> squatters;
  const std::string half = "GET /mcp/wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < kSquatters; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    squatters.push_back(fd);
  }
  http::Client client({.timeout = 20s});
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto answer = client.Do(ctx::Background(), {.method = "POST",
                                              .url = endpoint,
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = ping});
  for (int fd : squatters) ::close(fd);
  ASSERT_TRUE(answer) << ErrorText(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, R"({"jsonrpc":"2.0","id":1,"result":{}})");

  bool closed = false;
  const std::string refused = Exchange(
      port, "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(70'000, 'n') + ": v\r\n\r\n", &closed);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 431")) << refused.substr(0, 300);
  EXPECT_TRUE(closed);
  ASSERT_FALSE(proc.WaitExit(0ms).has_value()) << "the program ended\n" << proc.LogTail(3000);
  EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail(3000);
}

INSTANTIATE_TEST_SUITE_P(EachProgram, HeadBoundE2E, ::testing::Range<size_t>(0, 5),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return Programs().at(info.param).info.name;
                         });

}  // namespace
}  // namespace vantri::e2e
