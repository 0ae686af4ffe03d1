// POST "/api/v1/collab/projects/:id/tasks" on the brennic server, in
// process over loopback, with one member's websocket subscribed to the
// project that never reads, against the same request with no connection
// open. Each creation pushes its activity to the project and its
// notification to the assignee, the subscribed member: two frames of about
// the title's size (the longest title, 256 characters of 3 bytes), and the
// server's queue for a client that does not read is bounded at 64 KiB, so
// the stalled socket's buffers and its queue fill within a round and the
// hub closes it. A new stalled connection subscribes before each round of
// ours; it is gone before each round of the anchor. Alternated over 3
// rounds; SQLite file in WAL mode. Goal: ratio near 1.
//
//   build/bench/brennic/brennic_collab_bench [tasks per round] [queue KiB]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/lib/brennic_start.h"
#include "bench/lib/check.h"
#include "bench/lib/compare.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/http/ws_client.h"
#include "products/brennic/collab/hub.h"
#include "products/brennic/server/server.h"

using namespace vantri;
using bench::Check;

namespace {

[[noreturn]] void Die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Polls `done` every 10 ms for up to 10 s.
void WaitUntil(const std::function<bool()>& done, const char* what) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Die(what, "timed out");
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 4000;
  const size_t queue_bytes = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64) * 1024;
  const ctx::Context c = ctx::Background();
  log::Logger logger(std::make_shared<log::MemorySink>());
  auto start = bench::StartBrennic(c, logger, "brennic-collab-bench", "collab-bench-signing-key-0123456789");
  auto built = brennic::server::NewServer(start.cfg, logger, start.db);
  Check(built, "server");
  auto& server = **built;
  http::Server http(server.Handler(), {.host = "127.0.0.1", .port = 0, .websocket_queue_bytes = queue_bytes});
  Check(http.Start(), "listen");
  const std::string host = "127.0.0.1:" + std::to_string(http.Port());
  const std::string base = "http://" + host + "/api/v1";

  http::Client client;
  auto call = [&](const char* method, const std::string& path, const Json& body, const std::string& token) {
    http::Headers headers;
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    auto r = client.Do(c, http::Request::JSON(method, base + path, body, headers));
    if (!r || r->status >= 300) Die(path, r ? r->body.substr(0, 300) : ErrorText(r.error()));
    auto j = r->JSON();
    if (!j) Die(path, r->body.substr(0, 300));
    return *j;
  };
  std::string token[2], id[2];
  const char* names[2] = {"ana", "bo"};
  for (int i = 0; i < 2; ++i) {
    const std::string password = std::string(names[i]) + "-pass-1";
    call("POST", "/auth/register", Json{{"username", names[i]}, {"password", password}}, "");
    token[i] = call("POST", "/auth/login", Json{{"username", names[i]}, {"password", password}}, "")["token"];
    id[i] = call("GET", "/auth/me", nullptr, token[i])["data"]["user_id"];
  }
  const uint64_t project = call("POST", "/collab/projects", Json{{"name", "华辰案"}}, token[0])["data"]["id"];
  const std::string project_id = std::to_string(project);
  call("POST", "/collab/projects/" + project_id + "/members", Json{{"user_id", id[1]}, {"role", "editor"}}, token[0]);

  // ana creates a task for bo; true while bo's connection is still
  // subscribed afterwards.
  const std::string tasks_path = "/collab/projects/" + project_id + "/tasks";
  std::string title = "核查账户 ";
  for (int i = 0; i < 251; ++i) title += "核";  // 256 characters
  const Json body{{"title", title}, {"assignee_id", id[1]}};
  auto& hub = *server.wsHub;
  auto create = [&] {
    call("POST", tasks_path, body, token[0]);
    return hub.ProjectClientCount(project_id) > 0;
  };

  std::unique_ptr<http::WebSocketClient> stalled;
  int round = 0, open_after = 0;
  auto subscribe = [&] {
    auto ws = http::DialWebSocket("ws://" + host + "/api/v1/ws?token=" + token[1]);
    Check(ws, "websocket");
    stalled = std::move(*ws);
    Check(stalled->WriteText(R"({"type":"subscribe","project_id":")" + project_id + R"("})"), "subscribe");
    WaitUntil([&] { return hub.ProjectClientCount(project_id) == 1; }, "subscription");
    open_after = 0;
  };
  auto close = [&] {
    std::printf("round %d: stalled connection %s\n", ++round,
                open_after < tasks ? ("closed by the hub after " + std::to_string(open_after + 1) + " of " +
                                      std::to_string(tasks) + " tasks").c_str()
                                   : "still open after every task (buffers not filled)");
    stalled.reset();
    WaitUntil([&] { return hub.ClientCount() == 0; }, "unregister");
  };
  std::printf("brennic POST /api/v1%s, title %zu bytes, queue bound %zu KiB, %d tasks per round (SQLite, WAL)\n",
              tasks_path.c_str(), title.size(), queue_bytes / 1024, tasks);
  bench::Compare(
      "task creation, 1 non-reading subscriber vs none", [&] { open_after += create() ? 1 : 0; },
      [&] {
        if (create()) Die("anchor", "a connection is subscribed");
      },
      tasks, bench::kMicroseconds, subscribe, close);
  (void)http.Stop();
  server.Stop();
  std::filesystem::remove_all(start.dir);
  return 0;
}
