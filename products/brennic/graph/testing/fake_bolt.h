// A Bolt server on 127.0.0.1 for tests: version negotiation, HELLO/LOGON
// with one user, RUN/PULL/DISCARD, BEGIN/COMMIT/ROLLBACK (a transaction
// holds the graph alone and rolls back on failure), RESET and GOODBYE, over
// an in-memory graph that understands the statements of the Neo4j graph
// store. Every statement is recorded with its parameters and access mode.
//
//   auto server = FakeBoltServer::Start({});
//   auto store = NewNeo4jGraphStore((*server)->URI(), "neo4j", "secret");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ierr/error.h"
#include "products/brennic/graph/bolt/client.h"
#include "products/brennic/graph/bolt/packstream.h"

namespace vantri::brennic::graph::testing {

class FakeBoltServer {
 public:
  struct Options {
    // Versions the server speaks, as {major, minor}.
    std::vector<std::pair<int, int>> versions{{5, 4}};
    std::string user = "neo4j";
    std::string password = "secret";
    // Accept connections but never answer (for deadline tests).
    bool stall = false;
  };

  struct Call {
    std::string query;
    bolt::Map params;
    bolt::AccessMode mode = bolt::AccessMode::kWrite;
    bool in_tx = false;
  };

  struct FakeNode {
    std::int64_t id = 0;
    std::set<std::string> labels;
    bolt::Map props;
  };
  struct FakeRel {
    std::int64_t id = 0;
    std::int64_t start = 0, end = 0;
    std::string type;
    bolt::Map props;
  };
  struct Graph {
    std::map<std::int64_t, FakeNode> nodes;
    std::map<std::int64_t, FakeRel> rels;
    std::int64_t next_id = 1;
  };

  static Result<std::unique_ptr<FakeBoltServer>> Start(Options options);
  ~FakeBoltServer();
  FakeBoltServer(const FakeBoltServer&) = delete;
  FakeBoltServer& operator=(const FakeBoltServer&) = delete;

  int Port() const { return port_; }
  std::string URI() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  // Closes the listener and every connection; later connections are refused.
  void Stop();

  std::vector<Call> Calls() const;
  void ClearCalls();
  // The next statement whose text contains `fragment` fails, at RUN or,
  // with `while_streaming`, when its records are pulled.
  void FailNext(std::string fragment, bool while_streaming = false);

  // The graph as it stands (committed or inside an open transaction).
  Graph Snapshot() const;
  void Mutate(const std::function<void(Graph&)>& change);
  int Commits() const { return commits_.load(); }
  int Rollbacks() const { return rollbacks_.load(); }
  int Connections() const { return connections_.load(); }

  struct Conn;

 private:
  explicit FakeBoltServer(Options options) : options_(std::move(options)) {}
  void AcceptLoop();
  void Serve(int fd);

  friend struct Conn;

  Options options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex conns_mu_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;

  mutable std::mutex graph_mu_;  // guards graph_ and the bookkeeping below
  std::mutex tx_mu_;             // held by the connection with an open transaction
  Graph graph_;
  std::vector<Call> calls_;
  struct Injected {
    std::string fragment;
    bool while_streaming;
  };
  std::vector<Injected> failures_;
  std::atomic<int> commits_{0}, rollbacks_{0}, connections_{0};
};

}  // namespace vantri::brennic::graph::testing
