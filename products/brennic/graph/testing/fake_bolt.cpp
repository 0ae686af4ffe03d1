/*
 * Serves a small in-memory graph over the Bolt protocol on a loopback port. An accept thread
 * starts one worker per connection; unless the stall option is set, the worker negotiates a
 * version, authenticates and then answers messages until the connection ends. RUN hands the query
 * text to Execute, which compares it with the known Cypher constants and reads or changes the
 * shared graph; the resulting rows wait in the connection for PULL or DISCARD. tx_mu_ keeps
 * transactions of different connections apart and is taken before graph_mu_, which guards the
 * graph, the recorded calls and the injected failures.
 */
#include "products/brennic/graph/testing/fake_bolt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "products/brennic/graph/neo4j.h"

namespace vantri::brennic::graph::testing {
namespace {

using bolt::List;
using bolt::Map;
using bolt::Value;

constexpr std::uint8_t kHello = 0x01, kGoodbye = 0x02, kReset = 0x0F, kRun = 0x10, kBegin = 0x11, kCommit = 0x12,
                       kRollback = 0x13, kDiscard = 0x2F, kPull = 0x3F, kLogon = 0x6A;
constexpr std::uint8_t kSuccess = 0x70, kRecord = 0x71, kIgnored = 0x7E, kFailure = 0x7F;

// Sent back to the client as a FAILURE with this code and message.
struct StatementError {
  std::string code, message;
};

struct Rows {
  std::vector<std::string> fields;
  std::vector<List> records;
  // Marks the kind of statement, not its effect: deleting an absent node still sets it, so Run
  // refuses the statement in read mode.
  bool writes = false;
};

using Graph = FakeBoltServer::Graph;
using FakeNode = FakeBoltServer::FakeNode;
using FakeRel = FakeBoltServer::FakeRel;

// Returns a pointer into the map, or null when the key is absent or its value is not a string.
// Callers treat both cases alike.
const std::string* Text(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : it->second.Get<std::string>();
}

bool HasId(const Map& props, const std::string& id) {
  const auto* v = Text(props, "id");
  return v && *v == id;
}

// Scans all nodes and returns the first match. The pointer refers into the graph, so it must not
// outlive the node.
FakeNode* FindEntity(Graph& g, const std::string& id) {
  for (auto& [_, n] : g.nodes) {
    if (n.labels.contains("Entity") && HasId(n.props, id)) return &n;
  }
  return nullptr;
}

// Returns the existing node or adds one that carries just the Entity label and its id. The
// reference points into g.nodes, so later changes through it reach the graph.
FakeNode& MergeEntity(Graph& g, const std::string& id) {
  if (FakeNode* n = FindEntity(g, id)) return *n;
  FakeNode n;
  // Nodes and relationships draw from the same counter, so their numeric ids do not overlap.
  n.id = g.next_id++;
  n.labels.insert("Entity");
  n.props["id"] = id;
  // std::move is a mere cast here, so n.id can still be read as the key before the assignment
  // takes over the members.
  return g.nodes[n.id] = std::move(n);
}

Value NodeValue(const FakeNode& n) {
  bolt::Node out;
  out.ID = n.id;
  out.Labels.assign(n.labels.begin(), n.labels.end());
  out.Props = n.props;
  // Node 7 becomes "4:fake:7". RelValue builds its start and end element ids with the same prefix;
  // change both together, or a client can no longer match a relationship to its nodes.
  out.ElementID = "4:fake:" + std::to_string(n.id);
  return out;
}

Value RelValue(const FakeRel& r) {
  bolt::Relationship out;
  out.ID = r.id;
  out.StartID = r.start;
  out.EndID = r.end;
  out.Type = r.type;
  out.Props = r.props;
  out.ElementID = "5:fake:" + std::to_string(r.id);
  out.StartElementID = "4:fake:" + std::to_string(r.start);
  out.EndElementID = "4:fake:" + std::to_string(r.end);
  return out;
}

bool IsEntity(const Graph& g, std::int64_t node) {
  auto it = g.nodes.find(node);
  return it != g.nodes.end() && it->second.labels.contains("Entity");
}

// Relationships touching `n` whose other end is an Entity, each once.
std::vector<const FakeRel*> Touching(const Graph& g, std::int64_t n) {
  std::vector<const FakeRel*> out;
  for (const auto& [_, r] : g.rels) {
    // A self-loop satisfies this branch and skips the next, which is what keeps it from being
    // listed twice.
    if (r.start == n && IsEntity(g, r.end)) {
      out.push_back(&r);
    } else if (r.end == n && IsEntity(g, r.start)) {
      out.push_back(&r);
    }
  }
  return out;
}

// Copies a string parameter into out and returns nothing on success. A parameter of another type
// is reported as missing, since Text yields null for it.
std::optional<StatementError> Param(const Map& params, const char* key, std::string& out) {
  const auto* v = Text(params, key);
  if (!v) {
    return StatementError{"Neo.ClientError.Statement.ParameterMissing",
                          std::string("Expected parameter(s): ") + key};
  }
  out = *v;
  return std::nullopt;
}

// Declares a local string named like the parameter and returns the error from the enclosing
// function if it is absent. The variable name doubles as the parameter key, so renaming the local
// changes which parameter is read.
#define FAKE_PARAM(name)                                         \
  std::string name;                                              \
  if (auto e = Param(params, #name, name)) return *e

// Nothing here parses Cypher: each branch imitates one known statement by hand. When the text of a
// constant changes its meaning, its branch has to be changed too. A branch may return an error
// after it has already altered g; undoing that is left to Run and the transaction rollback.
// Callers hold graph_mu_.
std::variant<Rows, StatementError> Execute(Graph& g, const std::string& q, const Map& params) {
  namespace cy = graph::cypher;
  Rows rows;
  auto starts = [&](std::string_view p) { return q.size() >= p.size() && std::string_view(q).substr(0, p.size()) == p; };

  if (q == cy::kGetNode) {
    FAKE_PARAM(id);
    rows.fields = {"n"};
    if (FakeNode* n = FindEntity(g, id)) rows.records.push_back({NodeValue(*n)});
    return rows;
  }
  if (q == cy::kLockNode) {
    FAKE_PARAM(id);
    FAKE_PARAM(updated_at);
    rows.writes = true;
    rows.fields = {"n.id"};
    if (FakeNode* n = FindEntity(g, id)) {
      n->props["updated_at"] = Value(updated_at);
      rows.records.push_back({Value(id)});
    }
    return rows;
  }
  if (starts(cy::kUpsertNode)) {
    std::string rest = q.substr(cy::kUpsertNode.size());
    std::optional<std::string> label;
    if (!rest.empty()) {
      // The optional suffix adds a second label in backquotes. For " SET n:`Host`" the size is 13,
      // so the label is the 13 - 9 = 4 characters from position 8, "Host". The minimum of 10
      // leaves room for a label of one character.
      if (rest.size() < 10 || rest.substr(0, 8) != " SET n:`" || rest.back() != '`') {
        return StatementError{"Neo.ClientError.Statement.SyntaxError", "bad label clause: " + rest};
      }
      label = rest.substr(8, rest.size() - 9);
    }
    FAKE_PARAM(id);
    rows.writes = true;
    FakeNode& n = MergeEntity(g, id);
    // Values are copied with whatever type they have. The node is already merged at this point, so
    // a missing key leaves a half-written node in g that the caller must discard.
    for (const char* key : {"type", "label", "properties", "created_at", "updated_at"}) {
      auto it = params.find(key);
      if (it == params.end()) return StatementError{"Neo.ClientError.Statement.ParameterMissing", key};
      n.props[key] = it->second;
    }
    // Labels accumulate: upserting the same id with a different label keeps the earlier one.
    if (label) n.labels.insert(*label);
    return rows;
  }
  if (q == cy::kDeleteNode) {
    FAKE_PARAM(id);
    rows.writes = true;
    rows.fields = {"deleted"};
    std::int64_t count = 0;
    // Walks every node instead of stopping at the first match, so duplicates of an id are all
    // removed and counted. An unknown id gives a count of 0, not an error.
    for (auto it = g.nodes.begin(); it != g.nodes.end();) {
      if (it->second.labels.contains("Entity") && HasId(it->second.props, id)) {
        std::int64_t nid = it->first;
        // Relationships go before their node. One left behind would point at a node that no longer
        // exists, and the g.nodes.at calls in the kReplaceEdge branch would throw on it.
        std::erase_if(g.rels, [&](const auto& kv) { return kv.second.start == nid || kv.second.end == nid; });
        it = g.nodes.erase(it);
        ++count;
      } else {
        ++it;
      }
    }
    rows.records.push_back({Value(count)});
    return rows;
  }
  if (starts(cy::kUpsertEdgeHead)) {
    std::string rest = q.substr(cy::kUpsertEdgeHead.size());
    if (rest.empty() || rest.front() != '`') return StatementError{"Neo.ClientError.Statement.SyntaxError", q};
    // The relationship type sits in backquotes between the fixed head and tail. With "`KNOWS`"
    // followed by the tail, close is 6 and the type is the 5 characters from position 1.
    auto close = rest.find('`', 1);
    if (close == std::string::npos || rest.substr(close + 1) != cy::kUpsertEdgeTail) {
      return StatementError{"Neo.ClientError.Statement.SyntaxError", q};
    }
    std::string type = rest.substr(1, close - 1);
    FAKE_PARAM(src);
    FAKE_PARAM(dst);
    FAKE_PARAM(id);
    rows.writes = true;
    // Endpoints that do not exist yet are created as bare entities holding just their id. Equal
    // src and dst resolve to one node and give a self-loop.
    std::int64_t a = MergeEntity(g, src).id;
    std::int64_t b = MergeEntity(g, dst).id;
    FakeRel* rel = nullptr;
    for (auto& [_, r] : g.rels) {
      // An edge is identified by both endpoints, the type and the id together. The same id with
      // another type or endpoint therefore adds a second relationship; the kReplaceEdge statement
      // removes such leftovers.
      if (r.start == a && r.end == b && r.type == type && HasId(r.props, id)) {
        rel = &r;
        break;
      }
    }
    if (!rel) {
      FakeRel r;
      r.id = g.next_id++;
      r.start = a;
      r.end = b;
      r.type = type;
      r.props["id"] = id;
      rel = &(g.rels[r.id] = std::move(r));
    }
    // Pairs of property name and parameter name. They differ for data_source_id, which is filled
    // from the parameter data_source.
    static const std::pair<const char*, const char*> kSets[] = {
        {"type", "type"},         {"direction", "direction"}, {"data_source_id", "data_source"},
        {"src_node", "src_node"}, {"tgt_node", "tgt_node"},   {"properties", "properties"},
        {"created_at", "created_at"}};
    for (const auto& [prop, param] : kSets) {
      auto it = params.find(param);
      if (it == params.end()) return StatementError{"Neo.ClientError.Statement.ParameterMissing", param};
      rel->props[prop] = it->second;
    }
    return rows;
  }
  if (q == cy::kReplaceEdge) {
    FAKE_PARAM(id);
    FAKE_PARAM(rel_type);
    FAKE_PARAM(src);
    FAKE_PARAM(dst);
    rows.writes = true;
    // Removes relationships that carry this id but differ in type or endpoints, and keeps one that
    // matches exactly. It creates nothing. An endpoint without a string id does not count as
    // different.
    std::erase_if(g.rels, [&](const auto& kv) {
      const FakeRel& r = kv.second;
      if (!HasId(r.props, id)) return false;
      const auto* a = Text(g.nodes.at(r.start).props, "id");
      const auto* b = Text(g.nodes.at(r.end).props, "id");
      return r.type != rel_type || (a && *a != src) || (b && *b != dst);
    });
    return rows;
  }
  if (q == cy::kGetEdge) {
    FAKE_PARAM(id);
    rows.fields = {"r"};
    for (const auto& [_, r] : g.rels) {
      if (HasId(r.props, id)) rows.records.push_back({RelValue(r)});
    }
    return rows;
  }
  if (q == cy::kDeleteEdge) {
    FAKE_PARAM(id);
    rows.writes = true;
    rows.fields = {"deleted"};
    auto count = std::erase_if(g.rels, [&](const auto& kv) { return HasId(kv.second.props, id); });
    rows.records.push_back({Value(static_cast<std::int64_t>(count))});
    return rows;
  }
  if (q == cy::kAdjacent || q == cy::kIncident) {
    FAKE_PARAM(id);
    bool ids = q == cy::kAdjacent;
    rows.fields = {ids ? "nid" : "r"};
    FakeNode* n = FindEntity(g, id);
    // An unknown node yields an empty result with the field name set, not an error.
    if (!n) return rows;
    std::set<std::int64_t> seen;
    for (const FakeRel* r : Touching(g, n->id)) {
      std::int64_t other = r->start == n->id ? r->end : r->start;
      if (ids) {
        // kAdjacent lists a neighbour once however many relationships lead to it, while kIncident
        // lists each relationship. With a to b and b to a, asking for a gives one nid row but two
        // r rows. A self-loop makes the node its own neighbour.
        if (!seen.insert(other).second) continue;
        auto it = g.nodes.at(other).props.find("id");
        rows.records.push_back({it == g.nodes.at(other).props.end() ? Value() : it->second});
      } else {
        rows.records.push_back({RelValue(*r)});
      }
    }
    return rows;
  }
  if (q == cy::kListNodes) {
    rows.fields = {"n"};
    for (const auto& [_, n] : g.nodes) {
      if (n.labels.contains("Entity")) rows.records.push_back({NodeValue(n)});
    }
    return rows;
  }
  if (q == cy::kListEdges) {
    rows.fields = {"r"};
    for (const auto& [_, r] : g.rels) rows.records.push_back({RelValue(r)});
    return rows;
  }
  if (q == cy::kCountNodes) {
    rows.fields = {"count(n)"};
    std::int64_t count = 0;
    for (const auto& [_, n] : g.nodes) count += n.labels.contains("Entity") ? 1 : 0;
    rows.records.push_back({Value(count)});
    return rows;
  }
  if (q == cy::kCountEdges) {
    rows.fields = {"count(r)"};
    rows.records.push_back({Value(static_cast<std::int64_t>(g.rels.size()))});
    return rows;
  }
  return StatementError{"Neo.ClientError.Statement.SyntaxError", "the fake server does not know: " + q};
}

#undef FAKE_PARAM

}  // namespace

// One client connection, served on its own thread.
struct FakeBoltServer::Conn {
  Conn(FakeBoltServer& s, int f) : server(s), fd(f) {}

  // Must stay declared above tx_lock, whose initializer reads it; members are initialised in
  // declaration order.
  FakeBoltServer& server;
  int fd;
  bolt::GraphShape shape = bolt::GraphShape::kV5;
  int major = 0, minor = 0;
  // Set by Failure and cleared by RESET. While it is set, Loop answers other requests with
  // IGNORED, except GOODBYE, which ends the connection.
  bool failed = false;
  bool in_tx = false;
  bolt::AccessMode tx_mode = bolt::AccessMode::kWrite;
  // Held from BEGIN until EndTx, so it spans many messages. It starts unlocked because a
  // connection begins outside a transaction.
  std::unique_lock<std::mutex> tx_lock{server.tx_mu_, std::defer_lock};
  // Full copy of the graph taken at BEGIN, which a rollback puts back.
  Graph tx_before;
  // The result of the last RUN, waiting for PULL or DISCARD.
  std::optional<Rows> pending;
  std::size_t pending_pos = 0;
  // Set by RUN when an injected failure is to strike the following PULL or DISCARD instead of the
  // RUN itself.
  bool fail_pull = false;

  // recv may deliver fewer bytes than asked for, hence the loop. A closed socket and an error both
  // return false.
  bool ReadExact(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t off = 0;
    while (off < n) {
      ssize_t r = ::recv(fd, out.data() + off, n - off, 0);
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
      // end the whole test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool Send(std::uint8_t tag, const List& fields) { return WriteAll(bolt::EncodeMessage(tag, fields, shape)); }

  bool Success(Map meta = {}) { return Send(kSuccess, {Value(std::move(meta))}); }
  // The return value tells whether the reply was sent, not whether the request succeeded. A
  // delivered FAILURE returns true and the connection goes on.
  bool Failure(const std::string& code, const std::string& message) {
    failed = true;
    return Send(kFailure, {Value(Map{{"code", code}, {"message", message}})});
  }

  // Reads one message: its tag and fields.
  bool Recv(std::uint8_t& tag, List& fields) {
    std::string body, head, chunk;
    for (;;) {
      if (!ReadExact(head, 2)) return false;
      // Each chunk starts with a big-endian length: bytes 0x01 0x02 mean 258. The casts keep bytes
      // above 0x7F from turning negative.
      std::size_t n = (static_cast<unsigned char>(head[0]) << 8) | static_cast<unsigned char>(head[1]);
      if (n == 0) {
        // A zero length ends a message, but one that arrives before any content is a keep-alive
        // and is skipped.
        if (body.empty()) continue;
        break;
      }
      if (!ReadExact(chunk, n)) return false;
      body += chunk;
    }
    auto m = bolt::DecodeMessage(body, shape);
    // An undecodable message is treated like a closed socket, so the connection ends without a
    // reply.
    if (!m) return false;
    tag = m->tag;
    fields = std::move(m->fields);
    return true;
  }

  bool Handshake() {
    std::string hs;
    // Four bytes of preamble and four proposals of four bytes each: 4 + 4 * 4 = 20.
    if (!ReadExact(hs, 20)) return false;
    if (hs.substr(0, 4) != std::string("\x60\x60\xB0\x17", 4)) return false;
    for (int i = 0; i < 4; ++i) {
      auto p = reinterpret_cast<const unsigned char*>(hs.data() + 4 + 4 * i);
      int range = p[1], pminor = p[2], pmajor = p[3];
      for (const auto& [smajor, sminor] : server.options_.versions) {
        // A proposal covers a span of minor versions. Major 5, minor 4, range 3 accepts 5.1 to
        // 5.4. The client's order of proposals decides first, then the order of options_.versions.
        if (smajor == pmajor && sminor <= pminor && sminor >= pminor - range) {
          major = smajor;
          minor = sminor;
          // Must be set before the first message, because encoding and decoding both depend on it.
          shape = major >= 5 ? bolt::GraphShape::kV5 : bolt::GraphShape::kV4;
          char reply[4] = {0, 0, static_cast<char>(minor), static_cast<char>(major)};
          return WriteAll(std::string_view(reply, 4));
        }
      }
    }
    // Four zero bytes tell the client that no version fits. The explicit length is needed, as a
    // view of the bare literal would stop at the first zero.
    WriteAll(std::string_view("\0\0\0\0", 4));
    return false;
  }

  bool CheckAuth(const Map& m) {
    const auto* scheme = Text(m, "scheme");
    const auto* principal = Text(m, "principal");
    const auto* credentials = Text(m, "credentials");
    return scheme && *scheme == "basic" && principal && *principal == server.options_.user && credentials &&
           *credentials == server.options_.password;
  }

  bool Authenticate() {
    std::uint8_t tag;
    List fields;
    if (!Recv(tag, fields) || tag != kHello || fields.size() != 1 || !fields[0].Get<Map>()) return false;
    // Refers into fields, which the second Recv overwrites, so hello must not be used after the
    // LOGON message has been read.
    const Map& hello = *fields[0].Get<Map>();
    if (!Text(hello, "user_agent")) {
      Failure("Neo.ClientError.Request.Invalid", "HELLO needs a user_agent");
      return false;
    }
    if (major == 5 && minor >= 3 && !hello.contains("bolt_agent")) {
      Failure("Neo.ClientError.Request.Invalid", "HELLO needs a bolt_agent");
      return false;
    }
    // From 5.1 on, credentials come in a separate LOGON after HELLO has been answered; before that
    // they are part of HELLO. A client that mixes the two is refused.
    bool logon = major == 5 && minor >= 1;
    if (logon) {
      if (hello.contains("credentials")) {
        Failure("Neo.ClientError.Request.Invalid", "credentials belong in LOGON");
        return false;
      }
      if (!Success({{"server", "Neo4j/5.0.0-fake"}, {"connection_id", "bolt-1"}})) return false;
      if (!Recv(tag, fields) || tag != kLogon || fields.size() != 1 || !fields[0].Get<Map>()) return false;
      if (!CheckAuth(*fields[0].Get<Map>())) {
        Failure("Neo.ClientError.Security.Unauthorized",
                "The client is unauthorized due to authentication failure.");
        return false;
      }
      return Success();
    }
    if (!CheckAuth(hello)) {
      Failure("Neo.ClientError.Security.Unauthorized", "The client is unauthorized due to authentication failure.");
      return false;
    }
    return Success({{"server", "Neo4j/4.4.0-fake"}, {"connection_id", "bolt-1"}});
  }

  static bool ReadMode(const Map& extra) {
    const auto* mode = Text(extra, "mode");
    return mode && *mode == "r";
  }

  // Does nothing without an open transaction, so RESET, a failure and the end of the connection
  // can all call it freely. Run writes straight into the shared graph, so a commit has nothing to
  // copy, whereas a rollback replaces the whole graph, including changes Mutate made in the
  // meantime.
  void EndTx(bool commit) {
    if (!in_tx) return;
    if (!commit) {
      std::lock_guard lock(server.graph_mu_);
      server.graph_ = std::move(tx_before);
      ++server.rollbacks_;
    } else {
      ++server.commits_;
    }
    in_tx = false;
    tx_lock.unlock();
  }

  bool Run(const List& fields) {
    if (fields.size() != 3 || !fields[0].Get<std::string>() || !fields[1].Get<Map>() || !fields[2].Get<Map>()) {
      return Failure("Neo.ClientError.Request.Invalid", "bad RUN");
    }
    const std::string& query = *fields[0].Get<std::string>();
    const Map& params = *fields[1].Get<Map>();
    // Inside a transaction the mode given at BEGIN applies and the one in RUN is ignored.
    bool read = in_tx ? tx_mode == bolt::AccessMode::kRead : ReadMode(*fields[2].Get<Map>());
    std::unique_lock<std::mutex> auto_tx(server.tx_mu_, std::defer_lock);
    if (!in_tx) auto_tx.lock();  // waits for a transaction of another connection
    // Taken after tx_mu_, as in BEGIN and EndTx. The reverse order could deadlock with a
    // connection that holds the transaction and wants the graph.
    std::lock_guard lock(server.graph_mu_);
    // Recorded before anything can fail, so refused statements and injected failures show up in
    // Calls as well.
    server.calls_.push_back({query, params, read ? bolt::AccessMode::kRead : bolt::AccessMode::kWrite, in_tx});
    fail_pull = false;
    for (auto it = server.failures_.begin(); it != server.failures_.end(); ++it) {
      if (query.find(it->fragment) == std::string::npos) continue;
      bool streaming = it->while_streaming;
      // Each injected failure is used up by the first statement containing its fragment.
      // query.find matches anywhere in the text, and earlier entries win.
      server.failures_.erase(it);
      if (!streaming) return Failure("Neo.TransientError.General.DatabaseUnavailable", "injected failure");
      fail_pull = true;
      break;
    }
    // Outside a transaction each statement is its own unit, and this copy undoes a partial change.
    // Inside one, tx_before serves that purpose, so the copy is left empty.
    Graph before = in_tx ? Graph{} : server.graph_;
    // A statement that will fail while streaming leaves the graph as it was
    // (inside a transaction the rollback restores it).
    Graph scratch;
    if (fail_pull && !in_tx) scratch = server.graph_;
    auto out = Execute(fail_pull && !in_tx ? scratch : server.graph_, query, params);
    if (auto* err = std::get_if<StatementError>(&out)) {
      if (!in_tx) server.graph_ = std::move(before);
      return Failure(err->code, err->message);
    }
    Rows rows = std::move(std::get<Rows>(out));
    // The access mode is checked after execution because Execute is what reports whether the
    // statement writes. The change is then undone from before, or by the rollback if a transaction
    // is open.
    if (rows.writes && read) {
      server.graph_ = in_tx ? server.graph_ : std::move(before);
      return Failure("Neo.ClientError.Statement.AccessMode", "Writing in read access mode not allowed.");
    }
    List names;
    for (const auto& f : rows.fields) names.push_back(Value(f));
    pending = std::move(rows);
    pending_pos = 0;
    return Success({{"fields", Value(std::move(names))}, {"t_first", Value(0)}});
  }

  bool Pull(const List& fields, bool discard) {
    if (!pending) return Failure("Neo.ClientError.Request.Invalid", "nothing to pull");
    if (fail_pull) {
      pending.reset();
      fail_pull = false;
      return Failure("Neo.TransientError.General.DatabaseUnavailable", "injected failure while streaming");
    }
    // A negative count means all remaining records, which is also the default when the request
    // gives no n.
    std::int64_t n = -1;
    if (!fields.empty() && fields[0].Get<Map>()) {
      auto it = fields[0].Get<Map>()->find("n");
      if (it != fields[0].Get<Map>()->end() && it->second.Get<std::int64_t>()) n = *it->second.Get<std::int64_t>();
    }
    auto& recs = pending->records;
    // With 5 records and n = 2, successive PULLs end at 2, 4 and min(5, 6) = 5. The first two
    // answer has_more and keep pending alive; the third clears it.
    std::size_t end = n < 0 ? recs.size() : std::min(recs.size(), pending_pos + static_cast<std::size_t>(n));
    if (!discard) {
      for (std::size_t i = pending_pos; i < end; ++i) {
        if (!Send(kRecord, {Value(recs[i])})) return false;
      }
    } else {
      // DISCARD drops everything that is left, whatever n says.
      end = recs.size();
    }
    pending_pos = end;
    if (pending_pos < recs.size()) return Success({{"has_more", true}});
    pending.reset();
    return Success({{"type", "rw"}});
  }

  void Loop() {
    if (!Handshake() || !Authenticate()) return;
    for (;;) {
      std::uint8_t tag;
      List fields;
      if (!Recv(tag, fields)) break;
      // GOODBYE and RESET are handled ahead of the failed check, or a failed connection could not
      // recover or close in order.
      if (tag == kGoodbye) break;
      if (tag == kReset) {
        EndTx(false);
        pending.reset();
        failed = false;
        if (!Success()) break;
        continue;
      }
      if (failed) {
        if (!Send(kIgnored, {})) break;
        continue;
      }
      bool ok = true;
      switch (tag) {
        case kRun: ok = Run(fields); break;
        case kPull: ok = Pull(fields, false); break;
        case kDiscard: ok = Pull(fields, true); break;
        case kBegin: {
          if (in_tx) {
            ok = Failure("Neo.ClientError.Request.Invalid", "transaction already open");
            break;
          }
          // Blocks until any transaction on another connection has ended, so the client gets no
          // answer to BEGIN until then. The snapshot follows the lock; taken earlier, it could
          // miss that transaction's result and a rollback would erase it.
          tx_lock.lock();
          {
            std::lock_guard lock(server.graph_mu_);
            tx_before = server.graph_;
          }
          in_tx = true;
          tx_mode = !fields.empty() && fields[0].Get<Map>() && ReadMode(*fields[0].Get<Map>())
                        ? bolt::AccessMode::kRead
                        : bolt::AccessMode::kWrite;
          ok = Success();
          break;
        }
        case kCommit:
        case kRollback:
          if (!in_tx) {
            ok = Failure("Neo.ClientError.Request.Invalid", "no open transaction");
            break;
          }
          EndTx(tag == kCommit);
          ok = Success(tag == kCommit ? Map{{"bookmark", "fake:1"}} : Map{});
          break;
        default:
          ok = Failure("Neo.ClientError.Request.Invalid", "unexpected message");
      }
      if (!ok) break;
      // A failure inside a transaction ends it (RESET then finds none).
      if (failed) EndTx(false);
    }
    // A client that disconnects in the middle of a transaction gets a rollback, and connections
    // waiting for tx_mu_ can proceed.
    EndTx(false);
  }
};

// Binds to a port chosen by the system and starts accepting before it returns, so a client may
// connect at once.
Result<std::unique_ptr<FakeBoltServer>> FakeBoltServer::Start(Options options) {
  std::unique_ptr<FakeBoltServer> s(new FakeBoltServer(std::move(options)));
  s->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd_ < 0) return Fail(NewError(std::string("socket: ") + std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_fd_, 64) != 0) {
    return Fail(NewError(std::string("listen: ") + std::strerror(errno)));
  }
  // Port 0 was requested, so the actual number has to be read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  // Started last, once the listening socket is ready. The raw pointer stays valid because the
  // destructor joins this thread.
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

// The acceptor is joined first, so no worker can be added after the swap. Workers are joined
// without conns_mu_, since Serve needs that lock to finish. joinable() covers a Start that failed
// before the thread existed.
FakeBoltServer::~FakeBoltServer() {
  Stop();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(conns_mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void FakeBoltServer::Stop() {
  // The flag is set before the sockets are shut down, so that AcceptLoop sees it when accept
  // fails. Further calls return at once.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  std::lock_guard lock(conns_mu_);
  // Shutting down, not closing, wakes workers blocked in recv; each worker closes its own
  // descriptor in Serve.
  for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
}

void FakeBoltServer::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    std::lock_guard lock(conns_mu_);
    // Checked again under the lock: a connection accepted while Stop runs is either already in
    // conn_fds_ when Stop walks the list, or is closed here. Without this its worker could block
    // forever and hang the destructor.
    if (stopping_) {
      ::close(fd);
      break;
    }
    // Replies go out as many small writes, which could otherwise be held back to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    conn_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
  ::close(listen_fd_);
}

void FakeBoltServer::Serve(int fd) {
  // A stalled server accepts and reads but does not answer, which lets a test reach the client's
  // timeouts. The loop ends when the client closes or Stop shuts the socket down.
  if (options_.stall) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  } else {
    Conn conn(*this, fd);
    conn.Loop();
  }
  // Removing and closing happen under one lock. Otherwise Stop could shut down a descriptor number
  // that had already been reused.
  std::lock_guard lock(conns_mu_);
  std::erase(conn_fds_, fd);
  ::close(fd);
}

std::vector<FakeBoltServer::Call> FakeBoltServer::Calls() const {
  std::lock_guard lock(graph_mu_);
  return calls_;
}

void FakeBoltServer::ClearCalls() {
  std::lock_guard lock(graph_mu_);
  calls_.clear();
}

// Arms one failure for a later statement. Adding the same fragment twice fails two matching
// statements in turn.
void FakeBoltServer::FailNext(std::string fragment, bool while_streaming) {
  std::lock_guard lock(graph_mu_);
  failures_.push_back({std::move(fragment), while_streaming});
}

// Returns a copy. It does not wait for tx_mu_, so it can show writes of a transaction that is
// still open.
FakeBoltServer::Graph FakeBoltServer::Snapshot() const {
  std::lock_guard lock(graph_mu_);
  return graph_;
}

// The callback runs with graph_mu_ held, so statements wait until it returns. It must keep both
// endpoints of each relationship present in nodes, as Execute relies on that.
void FakeBoltServer::Mutate(const std::function<void(Graph&)>& change) {
  std::lock_guard lock(graph_mu_);
  change(graph_);
}

}  // namespace vantri::brennic::graph::testing
