/*
 * Checks the PackStream codec against fixed byte strings, the URI rules of NewDriver, and the Bolt
 * client against a fake server. Client tests start their own FakeBoltServer, connect a Driver to
 * it, run statements through sessions and then inspect what the server recorded: its graph, calls,
 * commits, rollbacks and connection count. The connection count matters as much as the results,
 * since it shows whether a connection was repaired and reused or silently replaced.
 */
#include <gtest/gtest.h>

#include <climits>

#include "products/brennic/graph/bolt/client.h"
#include "products/brennic/graph/bolt/packstream.h"
#include "products/brennic/graph/neo4j.h"
#include "products/brennic/graph/testing/fake_bolt.h"
#include "testing/must.h"

namespace vantri::brennic::graph::bolt {
namespace {

using graph::testing::FakeBoltServer;
using namespace std::chrono_literals;

// Bytes as upper-case pairs separated by spaces, so "\x01\x02" gives "01 02". Iterating as
// unsigned char keeps bytes from 0x80 up from turning negative, which would make `c >> 4` index
// outside kHex.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  }
  return out;
}

std::string Packed(const Value& v, GraphShape shape = GraphShape::kV5) {
  std::string out;
  Pack(out, v, shape);
  return out;
}

// The cases sit on the edges where the encoding must grow: -16 still fits in one byte but -17
// takes a marker and one byte, 127 fits but 128 takes two bytes after its marker, and 16
// characters no longer fit the length bits of a short string marker, hence D0 10.
TEST(PackStream, EncodesTheSmallestForm) {
  std::string sixteen = "D0 10";
  for (int i = 0; i < 16; ++i) sixteen += " 78";
  struct Case {
    Value value;
    std::string bytes;
  } cases[] = {
      {Value(), "C0"},
      {Value(true), "C3"},
      {Value(false), "C2"},
      {Value(0), "00"},
      {Value(127), "7F"},
      {Value(-16), "F0"},
      {Value(-17), "C8 EF"},
      {Value(-128), "C8 80"},
      {Value(128), "C9 00 80"},
      {Value(-32768), "C9 80 00"},
      {Value(32768), "CA 00 00 80 00"},
      {Value(std::int64_t{2147483648}), "CB 00 00 00 00 80 00 00 00"},
      {Value(std::int64_t{INT64_MIN}), "CB 80 00 00 00 00 00 00 00"},
      {Value(1.1), "C1 3F F1 99 99 99 99 99 9A"},
      {Value(""), "80"},
      {Value("a"), "81 61"},
      {Value(std::string(16, 'x')), sixteen},
      {Value(Bytes{"\x01\x02"}), "CC 02 01 02"},
      {Value(List{}), "90"},
      {Value(List{1, "b"}), "92 01 81 62"},
      {Value(Map{}), "A0"},
      {Value(Map{{"a", 1}}), "A1 81 61 01"},
      {Value(Structure{0x44, {Value(1)}}), "B1 44 01"},
      {Value(Node{.ID = 1, .Labels = {"L"}, .Props = {}, .ElementID = "e"}), "B4 4E 01 91 81 4C A0 81 65"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Packed(c.value)), c.bytes) << Describe(c.value);
  }
  // The V4 shape has no element ID, so the same node packs as three fields (B3) instead of four
  // (B4).
  EXPECT_EQ(Hex(Packed(Value(Node{.ID = 1, .Labels = {}, .Props = {}, .ElementID = "e"}), GraphShape::kV4)),
            "B3 4E 01 90 A0");
}

// Sizes are picked to pass each length width: 300 items or characters exceed one byte (255) and
// 70000 exceed two (65535). The integers i * 1000 run from 0 to 299000 and so cross from one-byte
// to 16-bit and 32-bit forms.
TEST(PackStream, RoundTrips) {
  List many;
  for (int i = 0; i < 300; ++i) many.push_back(Value(i * 1000));
  Map nested{{"list", Value(many)}, {"map", Value(Map{{"x", Value(List{Value(), 2.5, true})}})}, {"s", "中文"}};
  Value values[] = {
      Value(std::int64_t{INT64_MAX}),
      Value(-0.0),
      Value(1e300),
      Value(std::string(300, 'a')),
      Value(std::string(70000, 'b')),
      Value(Bytes{std::string(70000, '\0')}),
      Value(many),
      Value(nested),
      Value(Relationship{.ID = 7, .StartID = 1, .EndID = 2, .Type = "knows__bi", .Props = {{"id", "e_1"}},
                         .ElementID = "5:x:7", .StartElementID = "4:x:1", .EndElementID = "4:x:2"}),
      Value(Structure{0x58, {Value(1.5), Value(2.5)}}),
  };
  for (const auto& v : values) {
    auto back = Unpack(Packed(v));
    ASSERT_TRUE(back) << ErrorText(back.error());
    EXPECT_TRUE(*back == v) << Describe(v).substr(0, 80);
  }
  // The element IDs are left empty because the V4 shape does not carry them; filled in, they would
  // be lost on the way and the comparison would fail.
  Value v4 = Value(Relationship{.ID = 7, .StartID = 1, .EndID = 2, .Type = "t", .Props = {}, .ElementID = "",
                                .StartElementID = "", .EndElementID = ""});
  auto back = Unpack(Packed(v4, GraphShape::kV4), GraphShape::kV4);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == v4);
}

// Each input breaks one rule. 81 announces one character and D1 a two-byte length, and both stop
// short; A1 01 01 has the integer 1 as map key; the node has the integer 1 where its property map
// belongs.
TEST(PackStream, RefusesMalformedInput) {
  // A hundred one-element lists inside each other, closed by a null, so the input is complete and
  // well formed and depth is the one reason left to refuse it.
  std::string deep(100, '\x91');
  deep.push_back('\xC0');
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"\x81", "unexpected end"},
      {"\xD1\x01", "unexpected end"},
      {std::string("\xA1\x01\x01", 3), "map key is not a string"},
      {"\xE5", "unknown marker 0xe5"},
      {std::string("\xC0\xC0", 2), "trailing bytes"},
      {deep, "nested too deeply"},
      {std::string("\xB4\x4E\x01\x90\x01\x81\x65", 7), "bad node structure"},
      {"", "unexpected end"},
  };
  for (const auto& c : cases) {
    auto v = Unpack(c.bytes);
    ASSERT_FALSE(v) << Hex(c.bytes);
    EXPECT_NE(v.error()->Error().find(c.error), std::string::npos) << v.error()->Error();
  }
}

// NewDriver parses the URI without connecting, so the hosts need not exist. Port 0 is out of
// range, x1 is not a number, and the "+s" schemes ask for encryption, which the client refuses.
TEST(BoltURI, Schemes) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"bolt://localhost:7687", true}, {"neo4j://db.example", true}, {"BOLT://[::1]:7687", true},
      {"bolt://u:p@h:1/x?y", true},    {"bolt+s://h", false},        {"neo4j+ssc://h", false},
      {"http://h", false},             {"bolt://h:0", false},        {"bolt://h:x1", false},
      {"localhost:7687", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NewDriver(c.uri, BasicAuth("u", "p")).has_value(), c.ok) << c.uri;
}

// ASSERT macros cannot be used in a function that returns a value, so a failed start is recorded
// here and null returned; callers must assert the pointer before using it.
std::unique_ptr<FakeBoltServer> StartFake(FakeBoltServer::Options options = {}) {
  auto s = FakeBoltServer::Start(std::move(options));
  EXPECT_TRUE(s) << ErrorText(s ? nullptr : s.error());
  return s ? std::move(*s) : nullptr;
}

// The default password is the one the fake accepts under default options; the authentication test
// passes another to be refused.
Driver Connect(const FakeBoltServer& server, std::string password = "secret") {
  auto d = NewDriver(server.URI(), BasicAuth("neo4j", std::move(password)));
  EXPECT_TRUE(d);
  return *d;
}

// Writes the node straight into the fake's graph, bypassing Bolt, so it shows up in no call or
// commit count. The node key comes from next_id, while `id` is an ordinary property.
void AddEntity(FakeBoltServer& server, const std::string& id) {
  server.Mutate([&](FakeBoltServer::Graph& g) {
    FakeBoltServer::FakeNode n;
    n.id = g.next_id++;
    n.labels = {"Entity"};
    n.props = {{"id", id}};
    g.nodes[n.id] = n;
  });
}

TEST(BoltClient, NegotiatesVersionAndAuthenticates) {
  struct Case {
    std::pair<int, int> server;
    std::pair<int, int> want;
  } cases[] = {{{5, 4}, {5, 4}}, {{5, 2}, {5, 2}}, {{5, 0}, {5, 0}}, {{4, 4}, {4, 4}}};
  for (const auto& c : cases) {
    auto server = StartFake({.versions = {c.server}});
    ASSERT_TRUE(server);
    AddEntity(*server, "p1");
    Driver d = Connect(*server);
    // LastVersion is recorded once a connection has opened fully, so connectivity is verified
    // before it is read.
    ASSERT_TRUE(d.VerifyConnectivity(ctx::Background().WithTimeout(5s)));
    EXPECT_EQ(d.LastVersion(), c.want);
    auto session = d.NewSession(AccessMode::kRead);
    auto rows = session.Run(ctx::Background(), graph::cypher::kGetNode, {{"id", "p1"}});
    ASSERT_TRUE(rows) << ErrorText(rows.error());
    ASSERT_TRUE(rows->Next(ctx::Background()));
    const Value* n = rows->Current().Get("n");
    ASSERT_TRUE(n && n->Get<Node>());
    EXPECT_EQ(vantri::testing::Must(n->Get<Node>()).Props.at("id"), Value("p1"));
    // Reading past the last record consumes the summary; Next then returns false with no error,
    // which is how a normal end differs from a failure.
    EXPECT_FALSE(rows->Next(ctx::Background()));
    EXPECT_FALSE(rows->Err());
    EXPECT_EQ(rows->Keys(), std::vector<std::string>{"n"});
  }
}

TEST(BoltClient, RefusesWhenNoVersionFits) {
  auto server = StartFake({.versions = {{3, 0}}});
  ASSERT_TRUE(server);
  auto st = Connect(*server).VerifyConnectivity(ctx::Background().WithTimeout(5s));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error()->Error().find("none of the offered protocol versions"), std::string::npos);
}

// With 5.4 the refusal answers LOGON, with 4.4 it answers HELLO; both must surface as a Neo4jError
// with the server's code.
TEST(BoltClient, AuthenticationFailure) {
  for (auto version : {std::pair{5, 4}, std::pair{4, 4}}) {
    auto server = StartFake({.versions = {version}});
    ASSERT_TRUE(server);
    auto st = Connect(*server, "wrong").VerifyConnectivity(ctx::Background().WithTimeout(5s));
    ASSERT_FALSE(st);
    auto err = As<Neo4jError>(st.error());
    ASSERT_TRUE(err) << st.error()->Error();
    EXPECT_EQ(err->Code, "Neo.ClientError.Security.Unauthorized");
  }
}

TEST(BoltClient, ConnectivityCheckKeepsItsDeadline) {
  auto server = StartFake({.stall = true});
  ASSERT_TRUE(server);
  // The connect bound is far longer than the context's 150 ms, so a quick return proves that the
  // earlier of the two applies.
  auto d = NewDriver(server->URI(), BasicAuth("neo4j", "secret"), {.ConnectTimeout = 30s});
  ASSERT_TRUE(d);
  auto st = d->VerifyConnectivity(ctx::Background().WithTimeout(150ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ctx::ErrDeadlineExceeded())) << st.error()->Error();

  // Without a deadline of the context, the connect bound applies.
  auto bounded = NewDriver(server->URI(), BasicAuth("neo4j", "secret"), {.ConnectTimeout = 150ms});
  auto timeout = bounded->VerifyConnectivity(ctx::Background());
  ASSERT_FALSE(timeout);
  EXPECT_NE(timeout.error()->Error().find("i/o timeout"), std::string::npos);
}

TEST(BoltClient, RefusedConnection) {
  auto server = StartFake();
  ASSERT_TRUE(server);
  std::string uri = server->URI();
  // Starting and then destroying a server yields a port that was just free, where nobody listens
  // any more.
  server.reset();
  auto d = NewDriver(uri, BasicAuth("neo4j", "secret"));
  auto st = d->VerifyConnectivity(ctx::Background().WithTimeout(5s));
  ASSERT_FALSE(st);
  // The first letter is left out so that the match holds for either capitalisation of the system's
  // error text.
  EXPECT_NE(st.error()->Error().find("onnection refused"), std::string::npos) << st.error()->Error();
}

TEST(BoltClient, FailuresResetTheConnectionForTheNextStatement) {
  auto server = StartFake();
  ASSERT_TRUE(server);
  AddEntity(*server, "p1");
  Driver d = Connect(*server);
  auto session = d.NewSession(AccessMode::kRead);
  auto c = ctx::Background();

  // A syntax error answers RUN itself, so Run fails and no stream exists.
  auto bad = session.Run(c, "RETURN nonsense", {});
  ASSERT_FALSE(bad);
  ASSERT_TRUE(As<Neo4jError>(bad.error()));
  EXPECT_EQ(As<Neo4jError>(bad.error())->Code, "Neo.ClientError.Statement.SyntaxError");

  // Here RUN succeeds and the failure arrives among the records, so it shows through Next and Err
  // instead of Run.
  server->FailNext(std::string(graph::cypher::kListNodes), true);
  auto streaming = session.Run(c, graph::cypher::kListNodes, {});
  ASSERT_TRUE(streaming);
  EXPECT_FALSE(streaming->Next(c));
  ASSERT_TRUE(streaming->Err());
  EXPECT_NE(vantri::testing::Must(streaming->Err()).Error().find("injected failure while streaming"), std::string::npos);

  // A write in a read session is refused by the server.
  auto write = session.Run(c, graph::cypher::kDeleteNode, {{"id", "p1"}});
  ASSERT_FALSE(write);
  EXPECT_EQ(As<Neo4jError>(write.error())->Code, "Neo.ClientError.Statement.AccessMode");

  auto good = session.Run(c, graph::cypher::kCountNodes, {});
  ASSERT_TRUE(good);
  ASSERT_TRUE(good->Next(c));
  // A count of 1 also proves that the refused delete changed nothing.
  EXPECT_EQ(good->Current().Values().at(0), Value(1));
  session.Close();
  // One connection for all four statements: each failure was cleared by RESET, not by dialling
  // again.
  EXPECT_EQ(server->Connections(), 1);
}

TEST(BoltClient, TransactionsCommitOrRollBack) {
  auto server = StartFake();
  ASSERT_TRUE(server);
  Driver d = Connect(*server);
  auto c = ctx::Background();
  Map params{{"id", "x"}, {"type", "t"}, {"label", "l"}, {"properties", "null"}, {"created_at", ""}, {"updated_at", ""}};
  {
    auto session = d.NewSession(AccessMode::kWrite);
    auto tx = session.BeginTransaction(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run(c, graph::cypher::kUpsertNode, params));
    // The upsert's stream is still unread, so this rollback takes the RESET path.
    ASSERT_TRUE(tx->Rollback(c));
  }
  EXPECT_TRUE(server->Snapshot().nodes.empty());
  {
    auto session = d.NewSession(AccessMode::kWrite);
    auto tx = session.BeginTransaction(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run(c, graph::cypher::kUpsertNode, params));
    // Left open: closing the session rolls it back.
  }
  EXPECT_TRUE(server->Snapshot().nodes.empty());
  {
    auto session = d.NewSession(AccessMode::kWrite);
    auto tx = session.BeginTransaction(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run(c, graph::cypher::kUpsertNode, params));
    ASSERT_TRUE(tx->Commit(c));
    // The first commit closed the transaction, so a second is refused on the client side.
    EXPECT_FALSE(tx->Commit(c));
  }
  EXPECT_EQ(server->Snapshot().nodes.size(), 1u);
  EXPECT_EQ(server->Commits(), 1);
  // One rollback was explicit and one came from closing the session; the failed transaction below
  // is not yet counted.
  EXPECT_EQ(server->Rollbacks(), 2);
  {
    // A failed statement ends the transaction on the server.
    auto session = d.NewSession(AccessMode::kWrite);
    auto tx = session.BeginTransaction(c);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Run(c, graph::cypher::kDeleteNode, {{"id", "x"}}));
    EXPECT_FALSE(tx->Run(c, "BROKEN", {}));
    // The failure of BROKEN reset the connection and with it the transaction, so the earlier
    // delete is undone and the node survives.
    EXPECT_FALSE(tx->Commit(c));
  }
  EXPECT_EQ(server->Snapshot().nodes.size(), 1u);
  auto calls = server->Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().in_tx);
}

TEST(BoltClient, CancelledContextAndStoppedServer) {
  auto server = StartFake();
  ASSERT_TRUE(server);
  Driver d = Connect(*server);
  auto cancelled = ctx::Background().WithCancel();
  cancelled.Cancel();
  auto session = d.NewSession(AccessMode::kRead);
  auto r = session.Run(cancelled, graph::cypher::kCountNodes, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ctx::ErrCanceled()));

  // Leaves an idle connection in the pool, so the next session must notice that the stopped server
  // closed it.
  ASSERT_TRUE(d.VerifyConnectivity(ctx::Background().WithTimeout(5s)));
  server->Stop();
  auto after = d.NewSession(AccessMode::kRead).Run(ctx::Background().WithTimeout(5s), graph::cypher::kCountNodes, {});
  EXPECT_FALSE(after);
  ASSERT_TRUE(d.Close());
  // A closed driver refuses before it dials.
  EXPECT_FALSE(d.VerifyConnectivity(ctx::Background()));
}

TEST(BoltClient, ReusesIdleConnections) {
  auto server = StartFake();
  ASSERT_TRUE(server);
  Driver d = Connect(*server);
  for (int i = 0; i < 3; ++i) {
    auto session = d.NewSession(AccessMode::kRead);
    auto r = session.Run(ctx::Background(), graph::cypher::kCountNodes, {});
    ASSERT_TRUE(r);
    // Records left unread are dropped when the session closes.
  }
  // Each session returns its connection on destruction, at the end of the loop body, so the next
  // one finds it idle.
  EXPECT_EQ(server->Connections(), 1);
  auto calls = server->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].mode, AccessMode::kRead);
}

}  // namespace
}  // namespace vantri::brennic::graph::bolt
