// The real brennic program, started in a temp folder and driven over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <chrono>
#include <set>
#include <atomic>
#include <vector>
#include <thread>

#include "platform/crypto/hex.h"
#include "platform/crypto/secret.h"
#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

// The exit status of `command` (a shell line), its output into *out.
TEST(BrennicE2E, UnknownSubcommandPrintsUsageAndExits2) {
  Brennic p;
  ASSERT_TRUE(p.Run({"Run"}, kKey, 0ms));
  EXPECT_EQ(p.WaitExit(20s), 2);
  EXPECT_NE(p.Log().find("未知子命令 \"Run\"\n可用子命令:\n"), std::string::npos) << p.Log();
}

// The file graph store is one process's: a second brennic on the same store
// refuses to start while the first runs, and starts once it has stopped.
TEST(BrennicE2E, ASecondInstanceOnOneFileGraphStoreIsRefused) {
  const fs::path shared = fs::temp_directory_path() / ("brennic-e2e-graph-" + std::to_string(getpid()));
  fs::create_directories(shared);
  const std::string graph = "brennic:\n  graph:\n    path: \"" + (shared / "graph.json").string() + "\"\n";
  Brennic first, second;
  first.extra_config = second.extra_config = graph;
  ASSERT_TRUE(first.Run());
  ASSERT_TRUE(second.Run({"run"}, kKey, 0ms));
  EXPECT_EQ(second.WaitExit(60s), 1);
  EXPECT_NE(second.Log().find("图存储文件已被另一个 brennic 进程使用"), std::string::npos) << second.LogTail();
  EXPECT_EQ(first.Terminate(), 0);
  ASSERT_TRUE(second.Run());
  EXPECT_EQ(second.Terminate(), 0);
  fs::remove_all(shared);
}

TEST(BrennicE2E, WeakKeyIsRefused) {
  Brennic p;
  ASSERT_TRUE(p.Run({"run"}, "short-key", 0ms));
  EXPECT_EQ(p.WaitExit(20s), 1);
  EXPECT_NE(p.Log().find("拒绝启动"), std::string::npos) << p.Log();
}

constexpr const char* kBuiltInKey = "qorvex_lumen_brick_pallet_harbor_finch_owl";

// Starts the program in demo mode under a built-in signing key; `plant`
// (when given) puts something at the master key's path first.
Status StartDemo(Brennic& p, const std::function<void(const fs::path& key_file)>& plant = {}) {
  return p.Start({.args = {"run"},
                  .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}, {"BRENNIC_DEMO", "1"}},
                  .prepare = [&](const fs::path& work, int port) -> Status {
                    std::ofstream(work / "config.yaml", std::ios::trunc)
                        << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kBuiltInKey << "\"\n";
                    if (plant) {
                      const fs::path key_file = work / "data" / "brennic_source_master.key";
                      fs::create_directories(key_file.parent_path());
                      fs::remove(key_file);
                      plant(key_file);
                    }
                    return {};
                  },
                  .retry_lost_port = true,
                  .ready_limit = 20s});
}

// A database source whose settings hold a password.
const Json kWarehouse{{"name", "warehouse"},
                      {"source_type", "database"},
                      {"connection_config",
                       {{"connector_type", "postgresql"}, {"host", "warehouse.example.test"}, {"port", 5432},
                        {"user", "reader"}, {"password", "s3cret-Pw"}, {"database", "dw"}, {"query", "SELECT 1"}}},
                      {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}}}};

// Demo mode with a built-in signing key: stored source passwords are sealed
// under a random key kept in data/ for the owner only, never under one
// derived from the built-in key.
TEST(BrennicE2E, DemoModeSealsSourcePasswordsUnderAKeyOfItsOwn) {
  Brennic p;
  ASSERT_TRUE(StartDemo(p));
  const std::string admin = p.Login("admin", kAdminPassword)["token"];
  auto made = p.Call("POST", "/api/v1/ingestion/sources", kWarehouse.dump(), admin);
  ASSERT_EQ(made.status, 201) << made.text;
  auto stored = json::Parse(sqliteScalar(p.WorkDir() / "data" / "brennic_platform.db",
                                         "SELECT connection_config FROM ingestion_sources WHERE name = 'warehouse'"));
  ASSERT_TRUE(stored && stored->is_object());
  const std::string sealed = stored->value("password", "");
  ASSERT_FALSE(sealed.empty());
  EXPECT_FALSE(crypto::DecryptSecret(sealed, crypto::DeriveMasterKey(kBuiltInKey)));
  const fs::path key_file = p.WorkDir() / "data" / "brennic_source_master.key";
  ASSERT_TRUE(fs::exists(key_file)) << p.LogTail();
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::string hex;
  std::ifstream in(key_file);
  std::getline(in, hex);
  auto key = crypto::DecodeHex(hex);
  ASSERT_TRUE(key);
  auto plain = crypto::DecryptSecret(sealed, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "s3cret-Pw");
}

// In demo mode the master key is read only from a regular file of its own,
// kept for its owner: a pipe, a link or a file others may read planted at
// its path is no key (and never blocks the start); passwords are then
// refused.
TEST(BrennicE2E, DemoModeTakesNoMasterKeyFromAPlantedFile) {
  const std::string hex(64, 'a');
  const fs::path outside = fs::temp_directory_path() / ("brennic-planted-key-" + std::to_string(::getpid()));
  std::ofstream(outside, std::ios::trunc) << hex << "\n";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
      {"link", [&](const fs::path& f) { fs::create_symlink(outside, f); }},
      {"readable by others",
       [&](const fs::path& f) {
         std::ofstream(f, std::ios::trunc) << hex << "\n";
         fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
  };
  for (const auto& tc : cases) {
    Brennic p;
    ASSERT_TRUE(StartDemo(p, tc.plant)) << tc.name;
    const std::string admin = p.Login("admin", kAdminPassword)["token"];
    EXPECT_NE(p.Call("POST", "/api/v1/ingestion/sources", kWarehouse.dump(), admin).status, 201) << tc.name;
    EXPECT_NE(p.Log().find("数据源连接主密钥不可用"), std::string::npos) << tc.name << ": " << p.LogTail();
  }
  fs::remove(outside);
}

// A port outside 1..65535 is refused, never wrapped to another one.
TEST(BrennicE2E, PortOutOfRangeIsRefused) {
  Brennic p;
  ASSERT_TRUE(p.Start({.args = {"run"},
                       .env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
                       .prepare = [](const fs::path& work, int) -> Status {
                         std::ofstream(work / "config.yaml", std::ios::trunc)
                             << "server:\n  port: 83619\nsecurity:\n  secret_key: \"" << kKey << "\"\n";
                         return {};
                       },
                       .ready_limit = 0ms}));
  EXPECT_EQ(p.WaitExit(60s), 1) << p.LogTail();
  EXPECT_NE(p.Log().find("invalid port"), std::string::npos) << p.LogTail();
}

TEST(BrennicE2E, SignInGraphPoliciesAuditBackupsAndShutdown) {
  Brennic p;
  auto started = p.Run();
  ASSERT_TRUE(started) << ErrorText(started.error());

  // Sign-in, the current user, refresh, and the spent refresh token.
  Json admin = p.Login("admin", kAdminPassword);
  const std::string admin_token = admin["token"];
  auto me = p.Call("GET", "/api/v1/auth/me", "", admin_token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["username"], "admin");
  auto refreshed = p.Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", admin["refresh_token"]}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.text;
  EXPECT_EQ(p.Call("GET", "/api/v1/auth/me", "", refreshed.body["token"]).status, 200);
  auto reused = p.Call("POST", "/api/v1/auth/refresh", Json{{"refresh_token", admin["refresh_token"]}}.dump());
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.body["error"], "refresh token 已吊销");

  // A normal user: refused on administrator routes.
  ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"e2e-user","password":"e2e-user-pass"})").status,
            201);
  const std::string user_token = p.Login("e2e-user", "e2e-user-pass")["token"];
  auto refused = p.Call("GET", "/api/v1/analysis/graph/pagerank", "", user_token);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["code"], "AUTHZ_ERROR");
  EXPECT_EQ(p.Call("POST", "/api/v1/access-policies", R"({"name":"x","effect":"deny","action":"*"})", user_token).status,
            403);

  // Graph writes and reads, PageRank over HTTP.
  auto a = p.Call("POST", "/api/v1/graph/nodes", R"({"id":"e2e:a","type":"person","label":"A"})", user_token);
  ASSERT_EQ(a.status, 201) << a.text;
  ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", R"({"id":"e2e:b","type":"person","label":"B"})", user_token).status,
            201);
  auto edge = p.Call("POST", "/api/v1/graph/edges", R"({"source":"e2e:a","target":"e2e:b","type":"knows"})", user_token);
  ASSERT_EQ(edge.status, 201) << edge.text;
  auto nb = p.Call("GET", "/api/v1/graph/nodes/e2e:a/neighbors", "", user_token);
  ASSERT_EQ(nb.status, 200);
  ASSERT_EQ(nb.body["data"].size(), 1u);
  EXPECT_EQ(nb.body["data"][0]["id"], "e2e:b");
  auto pr = p.Call("GET", "/api/v1/analysis/graph/pagerank?top_k=50", "", admin_token);
  ASSERT_EQ(pr.status, 200) << pr.text;
  bool ranked = false;
  for (const auto& e : pr.body["data"]["entries"]) ranked = ranked || e["node_id"] == "e2e:b";
  EXPECT_TRUE(ranked) << pr.text;

  // A deny policy answers 403 "ABAC_DENIED" before the handler runs.
  ASSERT_EQ(p.Call("POST", "/api/v1/access-policies",
                   R"({"name":"e2e-no-node-deletes","effect":"deny","resource_attrs":{"type":"graph.node"},
                       "action":"execute:delete"})",
                   admin_token)
                .status,
            201);
  auto denied = p.Call("DELETE", "/api/v1/graph/nodes/e2e:a", "", user_token);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.body, (Json{{"code", "ABAC_DENIED"}, {"error", "ABAC 策略禁止该操作"}}));
  EXPECT_EQ(p.Call("GET", "/api/v1/graph/nodes/e2e:a", "", user_token).status, 200);

  // A backup that SQLite opens as sound.
  auto backup = p.Call("POST", "/api/v1/ops/backups", "", admin_token);
  ASSERT_EQ(backup.status, 201) << backup.text;
  const fs::path copy = p.WorkDir() / std::string(backup.body["data"]["path"]) / "brennic_platform.db";
  EXPECT_EQ(sqliteScalar(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqliteScalar(copy, "SELECT COUNT(*) FROM users WHERE username = 'e2e-user'"), "1");

  // /metrics passes promtool.
  auto metrics = p.Call("GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const fs::path metrics_file = p.WorkDir() / "metrics.txt";
  std::ofstream(metrics_file) << metrics.text;
  std::string promtool_out;
  if (testing::RunShell("command -v promtool", &promtool_out) == 0) {
    std::string out;
    EXPECT_EQ(testing::RunShell("promtool check metrics < " + metrics_file.string(), &out), 0) << out;
  } else if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") {
    ADD_FAILURE() << "promtool is not installed";
  }

  // The served OpenAPI document passes the validator.
  auto docs = p.Call("GET", "/api/docs");
  ASSERT_EQ(docs.status, 200);
  const fs::path docs_file = p.WorkDir() / "openapi.json";
  std::ofstream(docs_file) << docs.text;
  if (fs::exists(fs::path(DOCS_NODE_MODULES) / "@apidevtools")) {
    std::string out;
    EXPECT_EQ(testing::RunShell("node " + std::string(BRENNIC_E2E_DIR) + "/validate-openapi.mjs " + docs_file.string() + " " +
                        DOCS_NODE_MODULES,
                    &out),
              0)
        << out;
  }
  EXPECT_EQ(p.Call("GET", "/api/docs/ui/assets/swagger-ui-bundle.js").status, 200);

  // The audit chain verifies, and no longer after a row was changed.
  auto verified = p.Call("GET", "/api/v1/audit/verify", "", user_token);
  ASSERT_EQ(verified.status, 200) << verified.text;
  EXPECT_EQ(verified.body["data"]["valid"], true);
  ASSERT_EQ(p.Call("POST", "/api/v1/admin/shutdown", "", admin_token).status, 200);
  EXPECT_EQ(p.WaitExit(30s), 0) << p.LogTail();
  {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((p.WorkDir() / "data" / "brennic_platform.db").c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn, "UPDATE brennic_audit_log SET result = 'tampered' WHERE id = 1", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(conn);
  }
  ASSERT_TRUE(p.Run());
  const std::string again = p.Login("admin", kAdminPassword)["token"];
  auto broken = p.Call("GET", "/api/v1/audit/verify", "", again);
  ASSERT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body["data"]["valid"], false);
  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
}

// Graph writes answered 201 are on disk: killed with SIGKILL right after
// them, the program starts again with every node, from its snapshot and
// journal, both readable by their owner only.
TEST(BrennicE2E, GraphWritesSurviveAKill) {
  Brennic p;
  ASSERT_TRUE(p.Run());
  const std::string token = p.Login("admin", kAdminPassword)["token"];
  for (int i = 0; i < 5; ++i) {
    auto made = p.Call("POST", "/api/v1/graph/nodes",
                       Json{{"id", "k" + std::to_string(i)}, {"type", "doc"}, {"properties", {{"n", i}}}}.dump(), token);
    ASSERT_EQ(made.status, 201) << made.text;
  }
  p.Kill();
  for (const char* file : {"temp/brennic_graph.json", "temp/brennic_graph.json.log"}) {
    ASSERT_TRUE(fs::exists(p.WorkDir() / file)) << file;
    EXPECT_EQ(fs::status(p.WorkDir() / file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
  ASSERT_TRUE(p.Run());
  const std::string again = p.Login("admin", kAdminPassword)["token"];
  for (int i = 0; i < 5; ++i) {
    auto node = p.Call("GET", "/api/v1/graph/nodes/k" + std::to_string(i), "", again);
    ASSERT_EQ(node.status, 200) << node.text;
    EXPECT_EQ(node.body["data"]["properties"]["n"], i);
  }
  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
}

// After an orderly stop the snapshot alone holds the graph: a release that
// reads and writes only the snapshot loses nothing, and this one reads its
// change back without setting any journal aside.
TEST(BrennicE2E, AnOrderlyStopFoldsTheGraphJournalIntoTheSnapshot) {
  Brennic p;
  ASSERT_TRUE(p.Run());
  const std::string token = p.Login("admin", kAdminPassword)["token"];
  for (const char* id : {"s1", "s2"}) {
    auto made = p.Call("POST", "/api/v1/graph/nodes", Json{{"id", id}, {"type", "doc"}}.dump(), token);
    ASSERT_EQ(made.status, 201) << made.text;
  }
  auto edge = p.Call("POST", "/api/v1/graph/edges",
                     Json{{"source", "s1"}, {"target", "s2"}, {"type", "cites"}}.dump(), token);
  ASSERT_EQ(edge.status, 201) << edge.text;
  ASSERT_EQ(p.Terminate(), 0) << p.LogTail();

  const fs::path file = p.WorkDir() / "temp" / "brennic_graph.json";
  std::ifstream in(file);
  Json snapshot = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(snapshot["nodes"].contains("s1") && snapshot["nodes"].contains("s2")) << snapshot.dump();
  bool cites = false;
  for (const auto& [_, e] : snapshot["edges"].items()) cites = cites || (e["source"] == "s1" && e["type"] == "cites");
  EXPECT_TRUE(cites) << snapshot.dump();
  // One write by a reader of the snapshot alone.
  snapshot["nodes"]["s3"] = Json{{"id", "s3"}, {"type", "doc"}, {"label", ""}, {"created_at", "2026-01-01T00:00:00Z"},
                                 {"updated_at", "2026-01-01T00:00:00Z"}};
  snapshot["updated_at"] = "2031-01-01T00:00:00Z";
  std::ofstream(file, std::ios::trunc) << snapshot.dump(2);

  ASSERT_TRUE(p.Run());
  const std::string again = p.Login("admin", kAdminPassword)["token"];
  for (const char* id : {"s1", "s2", "s3"})
    EXPECT_EQ(p.Call("GET", std::string("/api/v1/graph/nodes/") + id, "", again).status, 200) << id;
  auto around = p.Call("GET", "/api/v1/graph/nodes/s1/neighbors", "", again);
  EXPECT_EQ(around.status, 200) << around.text;
  EXPECT_NE(around.text.find("s2"), std::string::npos) << around.text;
  EXPECT_EQ(p.Log().find("图存储日志未接续当前快照"), std::string::npos) << p.LogTail();
  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
}

TEST(BrennicE2E, BackupAndHealthEntryPoints) {
  Brennic p;
  ASSERT_TRUE(p.Run({"backup"}, kKey, 0ms));
  EXPECT_EQ(p.WaitExit(60s), 0) << p.LogTail();
  EXPECT_NE(p.Log().find("\"status\": \"success\""), std::string::npos) << p.LogTail();
  EXPECT_NE(p.Log().find("\"target\": \"manual\""), std::string::npos) << p.LogTail();
  ASSERT_TRUE(p.Run({"health"}, kKey, 0ms));
  EXPECT_EQ(p.WaitExit(60s), 0) << p.LogTail();
  EXPECT_NE(p.Log().find("\"component\": \"overall\""), std::string::npos) << p.LogTail();
  EXPECT_NE(p.Log().find("系统健康检查通过"), std::string::npos) << p.LogTail();
}

TEST(BrennicE2E, ServiceModeStopsItsChildOnSigterm) {
  Brennic p;
  auto started = p.Run({"service"});
  ASSERT_TRUE(started) << ErrorText(started.error());
  std::smatch m;
  const std::string log = p.Log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("子进程已启动 .*pid=([0-9]+)"))) << log;
  const pid_t child = std::stoi(m[1]);
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
  EXPECT_NE(p.Log().find("子进程已优雅停止"), std::string::npos) << p.LogTail();
  EXPECT_NE(::kill(child, 0), 0);
}


// Clients that each send a run of node reads at once (answers from a few
// bytes to most of the property bound, a HEAD among them) and take the
// answers in slowly through a small receive window: each gets its own
// answers, whole and in order, with no byte or header of another answer.
TEST(BrennicE2E, PipelinedReadsOfManyClientsGetTheirOwnAnswersWhole) {
  Brennic p;
  ASSERT_TRUE(p.Run());
  const std::string token = p.Login("admin", kAdminPassword)["token"];
  const std::vector<size_t> sizes = {0, 10, 3000, 4100, 20000, 60000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto made = p.Call("POST", "/api/v1/graph/nodes",
                       Json{{"id", "pipe:" + std::to_string(i)},
                            {"type", "doc"},
                            {"label", "label-" + std::to_string(i)},
                            {"properties", {{"blob", std::string(sizes[i], static_cast<char>('a' + i))}}}}
                           .dump(),
                       token);
    ASSERT_EQ(made.status, 201) << made.text;
  }
  struct Answer {
    int status = 0;
    std::string head, body;
  };
  // The answers of one connection, read to its close; the one at head_at
  // answers a HEAD (a length, no body).
  auto answers = [](std::string in, size_t head_at) {
    std::vector<Answer> out;
    while (!in.empty()) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) break;
      Answer a;
      a.head = in.substr(0, end + 2);
      a.status = std::atoi(a.head.c_str() + 9);
      const size_t at = a.head.find("Content-Length: ");
      const size_t length = at == std::string::npos ? 0 : std::stoul(a.head.substr(at + 16));
      const bool head_only = out.size() == head_at;
      in.erase(0, end + 4);
      if (!head_only) {
        a.body = in.substr(0, length);
        in.erase(0, std::min(length, in.size()));
      }
      out.push_back(std::move(a));
    }
    return out;
  };
  constexpr int kClients = 8, kRounds = 3;
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds && faults[t].empty(); ++round) {
        // The order of this client's reads, one of them a HEAD.
        std::vector<size_t> order;
        for (size_t k = 0; k < 2 * sizes.size(); ++k) order.push_back((k * (t + 1) + round) % sizes.size());
        const size_t head_at = static_cast<size_t>(t) % order.size();
        std::string requests;
        for (size_t k = 0; k < order.size(); ++k)
          requests += std::string(k == head_at ? "HEAD" : "GET") + " /api/v1/graph/nodes/pipe:" +
                      std::to_string(order[k]) + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                      (k + 1 == order.size() ? "\r\nConnection: close" : "") + "\r\n\r\n";
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int window = 2048;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p.Port()));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          faults[t] = "no connection";
          if (fd >= 0) ::close(fd);
          return;
        }
        for (size_t sent = 0; sent < requests.size();) {
          const ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        std::string in;
        char buf[700];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
        ::close(fd);
        const auto got = answers(in, head_at);
        if (got.size() != order.size()) {
          faults[t] = std::to_string(got.size()) + " answers of " + std::to_string(order.size());
          return;
        }
        for (size_t k = 0; k < order.size() && faults[t].empty(); ++k) {
          const Answer& ans = got[k];
          const std::string id = "pipe:" + std::to_string(order[k]);
          const bool close = k + 1 == order.size();
          // (The program answers HEAD where GET has a route with 404.)
          if ((ans.status != 200 && k != head_at) ||
              (ans.head.find("Connection: close") != std::string::npos) != close) {
            faults[t] = "answer " + std::to_string(k) + ": " + ans.head;
          } else if (k == head_at) {
            if (!ans.body.empty()) faults[t] = "a HEAD answer with a body";
          } else {
            auto body = Json::parse(ans.body, nullptr, false);
            if (body.is_discarded() || body["data"]["id"] != id ||
                body["data"]["label"] != "label-" + std::to_string(order[k]) ||
                body["data"]["properties"]["blob"] !=
                    std::string(sizes[order[k]], static_cast<char>('a' + order[k])))
              faults[t] = "answer " + std::to_string(k) + " for " + id + ": " + ans.head + ans.body.substr(0, 300);
          }
        }
      }
    });
  for (auto& c : clients) c.join();
  for (int t = 0; t < kClients; ++t) EXPECT_EQ(faults[t], "") << "client " << t;
  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
}


// Neighbour reads answer the nodes as they are after writes, a merge and
// a delete, also once the program is killed with SIGKILL while writers and
// readers run and started again from its snapshot and journal: each node a
// neighbour read lists is the node its own read answers.
TEST(BrennicE2E, NeighbourReadsAgreeWithNodeReadsAcrossWritesMergesAndAKill) {
  Brennic p;
  ASSERT_TRUE(p.Run());
  std::string token = p.Login("admin", kAdminPassword)["token"];
  constexpr int kSpokes = 6;
  auto node = [](const std::string& id, const std::string& label, int n) {
    return Json{{"id", id}, {"type", "doc"}, {"label", label}, {"properties", {{"n", n}}}}.dump();
  };
  ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node("hub", "hub", 0), token).status, 201);
  for (int i = 0; i < kSpokes; ++i) {
    const std::string id = "spoke:" + std::to_string(i);
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node(id, "v0", 0), token).status, 201);
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/edges", Json{{"source", "hub"}, {"target", id}, {"type", "has"}}.dump(), token)
                  .status,
              201);
  }
  // Every listed node as its own read answers it; the listed ids.
  auto agree = [&](std::set<std::string>& ids) {
    auto around = p.Call("GET", "/api/v1/graph/nodes/hub/neighbors", "", token);
    ASSERT_EQ(around.status, 200) << around.text;
    for (const auto& n : around.body["data"]) {
      const std::string id = n["id"];
      ids.insert(id);
      auto own = p.Call("GET", "/api/v1/graph/nodes/" + id, "", token);
      ASSERT_EQ(own.status, 200) << own.text;
      EXPECT_EQ(n, own.body["data"]) << id;
    }
  };
  // Writers of spokes 1..3 and readers (no test failure when the program
  // is gone under them).
  std::atomic<bool> done{false};
  auto run_load = [&] {
    std::vector<std::thread> load;
    for (int t = 0; t < 3; ++t)
      load.emplace_back([&, t] {
        for (int k = 1; !done.load(); ++k) {
          http::Request put{.method = "POST",
                            .url = p.BaseURL() + "/api/v1/graph/nodes",
                            .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                            .body = node("spoke:" + std::to_string(1 + (k + t) % 3), "v" + std::to_string(k), k)};
          (void)http::Client().Do(ctx::Background(), put);
          http::Request get{.method = "GET",
                            .url = p.BaseURL() + "/api/v1/graph/nodes/hub/neighbors?depth=2",
                            .headers = {{"Authorization", "Bearer " + token}}};
          (void)http::Client().Do(ctx::Background(), get);
        }
      });
    return load;
  };
  auto load = run_load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A merge and a delete among them (spokes no writer touches).
  auto merged = p.Call("POST", "/api/v1/graph/nodes/merge",
                       Json{{"primary_id", "spoke:4"}, {"secondary_ids", {"spoke:5"}}}.dump(), token);
  EXPECT_EQ(merged.status, 200) << merged.text;
  EXPECT_EQ(p.Call("DELETE", "/api/v1/graph/nodes/spoke:0", "", token).status, 200);
  done = true;
  for (auto& t : load) t.join();
  const std::set<std::string> want = {"spoke:1", "spoke:2", "spoke:3", "spoke:4"};
  std::set<std::string> before;
  ASSERT_NO_FATAL_FAILURE(agree(before));
  EXPECT_EQ(before, want);

  done = false;
  load = run_load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  p.Kill();
  done = true;
  for (auto& t : load) t.join();

  ASSERT_TRUE(p.Run());
  token = p.Login("admin", kAdminPassword)["token"];
  std::set<std::string> after;
  ASSERT_NO_FATAL_FAILURE(agree(after));
  EXPECT_EQ(after, want);
  // A write after the start is seen at once.
  ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node("spoke:1", "after-start", -1), token).status, 201);
  std::set<std::string> last;
  ASSERT_NO_FATAL_FAILURE(agree(last));
  auto around = p.Call("GET", "/api/v1/graph/nodes/hub/neighbors", "", token);
  EXPECT_NE(around.text.find("after-start"), std::string::npos) << around.text;
  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
}

}  // namespace
}  // namespace vantri::brennic::e2e
