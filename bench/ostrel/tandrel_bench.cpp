// The local tool endpoint of the real ostrel program against the main
// server in the same run: tools/call datasource_list and tools/list over
// the endpoint beside GET /api/v1/datasources with a bearer token, each by
// 1 and 4 clients at once (a batch: every client sends 50 requests on its
// own kept connection).
//   build-rel/bench/ostrel/ostrel_tandrel_bench
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/lib/compare.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/poll.h"

using namespace vantri;

namespace {

// Requests per client, not per batch: a batch of 4 clients sends 200.
constexpr int kPerClient = 50;
// Given to the server through its environment and used again for the sign-in, so both have to come
// from this one constant.
constexpr const char* kPassword = "bench-Tandrel-admin-7719";

// Starts one thread per client and returns when the last has finished, so the slowest client sets
// the batch's time. The threads call the same function object at once, so it may only read what it
// shares. Failures are counted and printed, and do not stop the run.
void Batch(int clients, const std::function<bool(http::Client&)>& one) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      // The threads are new in every batch, so each builds its own client once and uses it for all
      // 50 requests. Connection setup is thus part of each batch, on both sides of a comparison.
      static thread_local http::Client client;
      for (int r = 0; r < kPerClient; ++r)
        if (!one(client)) ++failed;
    });
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "%d requests failed\n", failed.load());
}

}  // namespace

int main() {
  ostrel::e2e::OstrelProcess proc;
  auto port = testing::FreePort();
  if (!port) return 1;
  const std::string listen = "127.0.0.1:" + std::to_string(*port);
  // The port is chosen before the start because it has to be written into the configuration. The
  // endpoint acts as admin, the account that the anchor signs in with.
  auto started = proc.Start({.extra_config = "tandrel:\n  as_user: \"admin\"\n  local_listen: \"" + listen + "\"\n",
                             .env = {{"DEFAULT_ADMIN_PASSWORD", kPassword}}});
  if (!started) {
    std::fprintf(stderr, "ostrel did not start: %s\n", ErrorText(started.error()).c_str());
    return 1;
  }
  const auto file = proc.WorkDir() / "data" / "tandrel_endpoint";
  // Waits up to 20 seconds for the file with the endpoint's address. The outcome is not tested
  // here: without the file, getline leaves the string empty, and the check after the sign-in ends
  // the run.
  testing::Eventually([&] { return std::filesystem::exists(file); }, std::chrono::seconds(20));
  std::string endpoint;
  std::getline(std::ifstream(file), endpoint);
  http::Client c;
  auto login = c.DoJSON(ctx::Background(), "POST", proc.BaseURL() + "/api/v1/auth/login",
                        Json{{"username", "admin"}, {"password", kPassword}});
  if (!login || login->status != 200 || endpoint.empty()) {
    std::fprintf(stderr, "sign-in or endpoint failed\n");
    return 1;
  }
  const std::string token = (*login->JSON())["token"];

  auto rpc = [&](const std::string& body) {
    // The body is captured by value because the parameter is gone once rpc returns; the endpoint
    // lives in main and can be shared by reference.
    return [&, body](http::Client& client) {
      auto r = client.Do(ctx::Background(), {.method = "POST", .url = endpoint,
                                             .headers = {{"Content-Type", "application/json"}}, .body = body});
      // A JSON-RPC error can arrive with HTTP status 200, so the answer also has to contain a
      // result member.
      return r && r->status == 200 && r->body.find("\"result\"") != std::string::npos;
    };
  };
  auto call = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"datasource_list"}})");
  auto list = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  auto anchor = [&](http::Client& client) {
    auto r = client.Do(ctx::Background(), {.url = proc.BaseURL() + "/api/v1/datasources",
                                           .headers = {{"Authorization", "Bearer " + token}}});
    return r && r->status == 200;
  };
  std::printf("per batch of clients x %d requests; anchor: GET /api/v1/datasources\n", kPerClient);
  for (int clients : {1, 4}) {
    const std::string a = "tools/call datasource_list, " + std::to_string(clients) + " client(s)";
    const std::string b = "tools/list, " + std::to_string(clients) + " client(s)";
    // The anchor runs with the same number of clients, so each ratio compares equal load.
    bench::Compare(a.c_str(), [&] { Batch(clients, call); }, [&] { Batch(clients, anchor); }, 5, bench::kMilliseconds);
    bench::Compare(b.c_str(), [&] { Batch(clients, list); }, [&] { Batch(clients, anchor); }, 5, bench::kMilliseconds);
  }
  proc.Terminate();
  return 0;
}
