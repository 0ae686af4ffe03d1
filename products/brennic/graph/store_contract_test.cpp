// The behaviour every GraphStore keeps, run on the snapshot file store and
// on the Neo4j store over the fake Bolt server.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/config/testenv.h"
#include "products/brennic/graph/disk.h"
#include "products/brennic/graph/neo4j.h"
#include "products/brennic/graph/testing/fake_bolt.h"
#include "testing/must.h"

namespace vantri::brennic::graph {
namespace {

ctx::Context C() { return ctx::Background(); }

// The directory is a member, so it lasts as long as the maker and the store has somewhere to write
// its file for the whole test.
struct DiskMaker {
  config::testing::TempDir dir;
  Result<std::shared_ptr<GraphStore>> Make() { return NewDiskGraphStore(dir.path() + "/graph.json"); }
};

// The server is kept in the maker because the store is given its URI and talks to it after Make
// has returned. A server that fails to start ends Make with that error, which SetUp then reports.
struct Neo4jMaker {
  std::unique_ptr<testing::FakeBoltServer> server;
  Result<std::shared_ptr<GraphStore>> Make() {
    VT_TRY(server, testing::FakeBoltServer::Start({}));
    return NewNeo4jGraphStore(server->URI(), "neo4j", "secret");
  }
};

// Typed fixture: gtest builds a new one for every test and maker, so each test starts on a store
// of its own and may reuse short ids such as "a" and "b".
template <class Maker>
class GraphStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = maker_.Make();
    ASSERT_TRUE(s) << ErrorText(s ? nullptr : s.error());
    store_ = *s;
  }

  // Adds nodes whose label equals their id and which have no properties;
  // MergeRefusalsChangeNothing relies on the latter when it expects null. A failing ASSERT_TRUE
  // returns from this helper, not from the test that called it, so the test runs on with the
  // failure recorded.
  void Nodes(std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      ASSERT_TRUE(store_->UpsertNode(C(), {.ID = id, .Type = "person", .Label = id}));
    }
  }
  // Adds or replaces one edge. Both ends must exist already, so tests call Nodes first. The
  // defaults give a directed "knows" edge, which most callers take when type and direction don't
  // matter to them.
  void Link(const std::string& id, const std::string& src, const std::string& dst, std::string type = "knows",
            std::string direction = "directed") {
    GraphEdge e{.ID = id, .Type = std::move(type), .SourceID = src, .TargetID = dst, .Direction = std::move(direction)};
    auto st = store_->UpsertEdge(C(), e);
    ASSERT_TRUE(st) << ErrorText(st ? nullptr : st.error());
  }
  // Sorts the ids so that tests compare the set of incident edges and not the order a store lists
  // them in. It uses EXPECT_TRUE because gtest's fatal assertions need a void function; after a
  // failed lookup the list is empty.
  std::vector<std::string> EdgeIDs(const std::string& node) {
    auto edges = store_->GetNeighborsWithEdges(C(), node);
    EXPECT_TRUE(edges);
    std::vector<std::string> ids;
    for (const auto& e : edges.value_or(std::vector<GraphEdge>{})) ids.push_back(e.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Declared before store_ so that it is destroyed after it: the directory or server behind a
  // store is still there while the store shuts down.
  Maker maker_;
  std::shared_ptr<GraphStore> store_;
};

using Makers = ::testing::Types<DiskMaker, Neo4jMaker>;
// Gives gtest the name shown for each maker, as in GraphStoreContract/Disk. Whatever is not
// DiskMaker is called "Neo4j", so a third maker needs a branch of its own here.
class MakerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, DiskMaker> ? "Disk" : "Neo4j";
  }
};
TYPED_TEST_SUITE(GraphStoreContract, Makers, MakerNames);

// The text that tests compare word for word. An error that is no Quendel error falls back to its
// plain text, so a mismatch prints something readable instead of stopping the test.
std::string Detail(const Error& err) {
  auto q = ierr::AsQuendel(err);
  return q ? q->Detail : ErrorText(err);
}

TYPED_TEST(GraphStoreContract, EmptyStore) {
  // Inside a typed test the fixture is a dependent base class, so its members have to be reached
  // through this->.
  auto count = this->store_->Count(C());
  EXPECT_EQ(count.Nodes, 0);
  EXPECT_EQ(count.Edges, 0);
  EXPECT_TRUE(vantri::testing::Must(this->store_->ListNodes(C())).empty());
  EXPECT_TRUE(vantri::testing::Must(this->store_->ListEdges(C())).empty());
  EXPECT_TRUE(this->store_->Health(C()));
  EXPECT_TRUE(this->store_->Flush(C()));
}

// Property maps are bounded on every write; a refused write, a merge whose
// result would be over the bound included, changes nothing.
TYPED_TEST(GraphStoreContract, PropertiesAreBounded) {
  auto& store = *this->store_;
  const std::string code = "VALIDATION_ERROR";
  // Gives an empty text for a write that went through, so a write that should have been refused
  // shows up as a mismatch with the expected code.
  auto code_of = [](const Status& st) {
    return st ? std::string() : vantri::testing::Must(ierr::AsQuendel(st.error())).Code;
  };
  // {"t":"..."} is 8 bytes around the text.
  const Json at_limit{{"t", std::string(kMaxPropertyBytes - 8, 'x')}};
  // One byte too many: 8 bytes of frame plus kMaxPropertyBytes - 7 of text make kMaxPropertyBytes
  // + 1. The pair at_limit and over pins the bound as inclusive.
  const Json over{{"t", std::string(kMaxPropertyBytes - 7, 'x')}};
  ASSERT_TRUE(store.UpsertNode(C(), {.ID = "a", .Type = "person", .Properties = at_limit}));
  // The property has a key that "a" lacks. Folding "b" into "a" therefore has to add to a map that
  // is already full, which sets up the refused merge below.
  ASSERT_TRUE(store.UpsertNode(C(), {.ID = "b", .Type = "person", .Properties = Json{{"u", "y"}}}));
  EXPECT_EQ(code_of(store.UpsertNode(C(), {.ID = "c", .Type = "person", .Properties = over})), code);
  EXPECT_FALSE(store.GetNode(C(), "c"));
  const GraphEdge edge{.ID = "e", .Type = "t", .SourceID = "a", .TargetID = "b", .Properties = over};
  EXPECT_EQ(code_of(store.UpsertEdge(C(), edge)), code);
  EXPECT_FALSE(store.GetEdge(C(), "e"));
  // Each map is within the bound by itself, but the union of "t" and "u" is not. The size must be
  // judged on the merged result before "b" is removed or "a" is rewritten, as the two checks that
  // follow confirm.
  EXPECT_EQ(code_of(store.MergeNode(C(), "a", {"b"})), code);
  EXPECT_TRUE(store.GetNode(C(), "b"));
  EXPECT_EQ(vantri::testing::Must(store.GetNode(C(), "a")).Properties, at_limit);
}

// Ids, types and labels are bounded as properties are: a write with one
// field over the bound changes nothing.
TYPED_TEST(GraphStoreContract, FieldsAreBounded) {
  auto& store = *this->store_;
  // A field of exactly kMaxFieldBytes is accepted and one byte more is refused. The three writes
  // after this use the longest allowed values and must succeed.
  const std::string at(kMaxFieldBytes, 'x'), over(kMaxFieldBytes + 1, 'x');
  ASSERT_TRUE(store.UpsertNode(C(), {.ID = at, .Type = at, .Label = at}));
  ASSERT_TRUE(store.UpsertNode(C(), {.ID = "b", .Type = "person"}));
  ASSERT_TRUE(store.UpsertEdge(C(), {.ID = at, .Type = at, .SourceID = at, .TargetID = "b", .DataSourceID = at}));
  // The first three rows would create a node, each with a different field too long. The last one
  // names the existing node, so it tests that a refused update leaves the old label in place,
  // which the final check of the test reads back.
  const std::vector<GraphNode> nodes = {
      {.ID = over, .Type = "person"}, {.ID = "n1", .Type = over}, {.ID = "n2", .Type = "person", .Label = over},
      {.ID = at, .Type = "person", .Label = over}};
  for (const auto& n : nodes) {
    // Traces the length of the id, not the id itself, which can be as long as the bound and would
    // flood the output.
    SCOPED_TRACE(n.ID.size());
    auto st = store.UpsertNode(C(), n);
    ASSERT_FALSE(st);
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Status, 422) << ErrorText(st.error());
  }
  // The third row has a source that is too long and so cannot exist either. Expecting 422 and not
  // the 409 of a missing end means that the bounds are checked before the ends are looked up.
  const std::vector<GraphEdge> edges = {{.ID = over, .Type = "t", .SourceID = at, .TargetID = "b"},
                                        {.ID = "e1", .Type = over, .SourceID = at, .TargetID = "b"},
                                        {.ID = "e2", .Type = "t", .SourceID = over, .TargetID = "b"},
                                        {.ID = "e3", .Type = "t", .SourceID = at, .TargetID = "b", .DataSourceID = over}};
  for (const auto& e : edges) {
    auto st = store.UpsertEdge(C(), e);
    ASSERT_FALSE(st);
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Status, 422) << ErrorText(st.error());
  }
  // The counts are those of the three accepted writes: the nodes with ids at and "b", and the one
  // edge between them.
  EXPECT_EQ(store.Count(C()).Nodes, 2);
  EXPECT_EQ(store.Count(C()).Edges, 1);
  EXPECT_EQ(vantri::testing::Must(store.GetNode(C(), at)).Label, at);
}

TYPED_TEST(GraphStoreContract, NodeUpsertKeepsCreationAndRenewsUpdate) {
  Time created = *text::ParseRFC3339("2024-05-01T08:30:00Z");
  // Covers an integer, an array, a nested object and a null inside it, so a store that flattens or
  // drops any of these on the way through fails the comparison.
  Json props = {{"age", 30}, {"tags", Json::array({"a", "b"})}, {"nested", Json{{"k", nullptr}}}};
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "p1", .Type = "person", .Label = "Ann", .Properties = props,
                                             .CreatedAt = created}));
  auto first = this->store_->GetNode(C(), "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->CreatedAt, created);
  // propertyEqual compares numbers by value, so a store may hand back 30 as 30.0 and still pass.
  EXPECT_TRUE(propertyEqual(first->Properties, props));
  EXPECT_FALSE(text::IsZero(first->UpdatedAt));

  // The second write carries a later creation time, which must be ignored: the time of the first
  // write stands, while the label is replaced.
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "p1", .Type = "person", .Label = "Anna",
                                             .CreatedAt = *text::ParseRFC3339("2030-01-01T00:00:00Z")}));
  auto second = this->store_->GetNode(C(), "p1");
  EXPECT_EQ(second->CreatedAt, created);
  EXPECT_EQ(second->Label, "Anna");
  // Not strictly greater, because both writes can fall within one step of the clock.
  EXPECT_GE(second->UpdatedAt, first->UpdatedAt);

  // A new node without a creation time is stamped now.
  Time before = text::Now() - std::chrono::seconds(1);
  // The second taken off the lower limit leaves room for a store that keeps times less finely than
  // the clock gives them.
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "p2", .Type = "person"}));
  EXPECT_GE(vantri::testing::Must(this->store_->GetNode(C(), "p2")).CreatedAt, before);

  auto missing = this->store_->GetNode(C(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsCode(missing.error(), ErrNodeNotFound));
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(missing.error())).Status, 404);
  EXPECT_EQ(this->store_->Count(C()).Nodes, 2);
}

TYPED_TEST(GraphStoreContract, EdgeNeedsBothEnds) {
  this->Nodes({"a"});
  // With both ends missing, the source is the one reported. The texts are compared exactly, so a
  // change of wording in a store breaks this test.
  struct Case {
    std::string src, dst, detail;
  } cases[] = {
      {"x", "y", "边源节点不存在: x"},
      {"x", "a", "边源节点不存在: x"},
      {"a", "y", "边目标节点不存在: y"},
  };
  for (const auto& c : cases) {
    auto st = this->store_->UpsertEdge(C(), {.Type = "knows", .SourceID = c.src, .TargetID = c.dst});
    ASSERT_FALSE(st);
    EXPECT_TRUE(IsCode(st.error(), ErrEdgeReferenceViolation));
    EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(st.error())).Status, 409);
    EXPECT_EQ(Detail(st.error()), c.detail);
  }
  EXPECT_EQ(this->store_->Count(C()).Edges, 0);
  EXPECT_EQ(this->store_->Count(C()).Nodes, 1);
}

TYPED_TEST(GraphStoreContract, EdgeWithoutIdGetsTheDerivedIdOnce) {
  this->Nodes({"a", "b"});
  // The edge has neither id nor direction. The lookup below derives the id with "directed", so a
  // store has to fill in the default direction before it derives the id; deriving from an empty
  // direction would give another one.
  GraphEdge e{.Type = "knows", .SourceID = "a", .TargetID = "b", .Properties = Json{{"weight", 2.5}},
              .DataSourceID = "ds"};
  ASSERT_TRUE(this->store_->UpsertEdge(C(), e));
  // The same edge again derives the same id, so this write updates the first edge and the count
  // stays at one.
  ASSERT_TRUE(this->store_->UpsertEdge(C(), e));
  EXPECT_EQ(this->store_->Count(C()).Edges, 1);
  auto got = this->store_->GetEdge(C(), DeriveEdgeID("a", "knows", "b", "directed"));
  ASSERT_TRUE(got) << ErrorText(got ? nullptr : got.error());
  EXPECT_EQ(got->Direction, "directed");
  EXPECT_EQ(got->SourceID, "a");
  EXPECT_EQ(got->TargetID, "b");
  EXPECT_EQ(got->DataSourceID, "ds");
  EXPECT_TRUE(propertyEqual(got->Properties, Json{{"weight", 2.5}}));
  EXPECT_FALSE(text::IsZero(got->CreatedAt));
}

TYPED_TEST(GraphStoreContract, DeletesAndTheirNotFoundErrors) {
  this->Nodes({"a", "b", "c"});
  this->Link("ab", "a", "b");
  this->Link("bc", "b", "c");
  this->Link("ca", "c", "a");
  // Deleting is not idempotent: the second delete of the same edge reports that it was not found.
  ASSERT_TRUE(this->store_->DeleteEdge(C(), "ca"));
  auto again = this->store_->DeleteEdge(C(), "ca");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsCode(again.error(), ErrEdgeNotFound));
  EXPECT_TRUE(IsCode(::vantri::testing::MustFail(this->store_->GetEdge(C(), "ca")), ErrEdgeNotFound));

  // Both remaining edges, "ab" and "bc", touch "b", one at each end, so deleting the node must
  // take them along and leave no edge at all.
  ASSERT_TRUE(this->store_->DeleteNode(C(), "b"));
  EXPECT_EQ(this->store_->Count(C()).Nodes, 2);
  EXPECT_EQ(this->store_->Count(C()).Edges, 0);
  auto gone = this->store_->DeleteNode(C(), "b");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsCode(gone.error(), ErrNodeNotFound));
}

TYPED_TEST(GraphStoreContract, NeighboursByLevelInBothDirections) {
  this->Nodes({"a", "b", "c", "d", "e"});
  this->Link("ab", "a", "b");
  this->Link("bc", "b", "c");
  this->Link("cd", "c", "d");
  // Returns the ids unsorted, so the comparisons on the chain a-b-c-d also check that nearer nodes
  // come first.
  auto ids = [&](int depth) {
    auto got = this->store_->GetNeighbors(C(), "a", depth);
    EXPECT_TRUE(got);
    std::vector<std::string> out;
    for (const auto& n : got.value_or(std::vector<GraphNode>{})) out.push_back(n.ID);
    return out;
  };
  EXPECT_EQ(ids(2), (std::vector<std::string>{"b", "c"}));
  // A depth below one counts as one: 0 and -3 both give the direct neighbours. A depth beyond the
  // end of the chain, such as 10, stops when nothing new is met.
  EXPECT_EQ(ids(0), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(-3), std::vector<std::string>{"b"});
  EXPECT_EQ(ids(10), (std::vector<std::string>{"b", "c", "d"}));
  // This edge points at "a", yet "e" must be listed: the direction of an edge does not limit the
  // walk. The ids are sorted here because nodes of the same level have no agreed order.
  this->Link("ea", "e", "a");
  auto first = ids(1);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"b", "e"}));
  auto missing = this->store_->GetNeighbors(C(), "zz", 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsCode(missing.error(), ErrNodeNotFound));
}

// The walk with a filter lists and goes on from the accepted nodes only,
// each judged once; every listed node comes with its JSON text.
TYPED_TEST(GraphStoreContract, NeighboursThroughAcceptedNodesOnly) {
  this->Nodes({"a", "b", "c", "d", "e", "f"});
  // From "a" the levels are b and d, then c and e, then f. Once "b" is refused, "c" can't be
  // reached at all, while "e" and "f" still can through "d". The edge "eb" leads back to "b", so
  // it is met a second time.
  this->Link("ab", "a", "b");
  this->Link("bc", "b", "c");
  this->Link("ad", "a", "d");
  this->Link("de", "d", "e");
  this->Link("eb", "e", "b");
  this->Link("fe", "f", "e");
  using Ids = std::vector<std::string>;
  auto ids = [&](int depth, bool filtered) {
    Ids listed, judged;
    auto st = this->store_->VisitNeighbors(
        C(), "a", depth, nullptr,
        [&](const GraphNode& n, std::string_view json) {
          std::string want;
          // The text handed over must match AppendJson byte for byte when no replacement for
          // property texts is given.
          AppendJson(want, n);
          EXPECT_EQ(json, want);
          listed.push_back(n.ID);
        },
        filtered ? GraphStore::NeighbourFilter([&](const GraphNode& n) {
          judged.push_back(n.ID);
          return n.ID != "b";
        })
                 : nullptr);
    EXPECT_TRUE(st);
    std::sort(listed.begin(), listed.end());
    std::sort(judged.begin(), judged.end());
    // In a sorted list equal ids stand next to each other, so finding no adjacent pair proves that
    // the filter was asked at most once for each node.
    EXPECT_EQ(std::adjacent_find(judged.begin(), judged.end()), judged.end());
    return listed;
  };
  EXPECT_EQ(ids(3, false), (Ids{"b", "c", "d", "e", "f"}));
  EXPECT_EQ(ids(1, true), Ids{"d"});
  EXPECT_EQ(ids(3, true), (Ids{"d", "e", "f"}));
  // An unknown start is an error in the filtered walk as well, even with a filter that accepts
  // everything.
  EXPECT_FALSE(this->store_->VisitNeighbors(
      C(), "zz", 2, nullptr, [](const GraphNode&, std::string_view) {}, [](const GraphNode&) { return true; }));
}

TYPED_TEST(GraphStoreContract, IncidentEdgesOncePerEdge) {
  this->Nodes({"a", "b", "c"});
  this->Link("ab", "a", "b", "knows", "bidirectional");
  // A loop has "a" at both ends and must still be listed once.
  this->Link("aa", "a", "a");
  this->Link("ca", "c", "a");
  EXPECT_EQ(this->EdgeIDs("a"), (std::vector<std::string>{"aa", "ab", "ca"}));
  EXPECT_EQ(this->EdgeIDs("b"), std::vector<std::string>{"ab"});
  auto bi = this->store_->GetEdge(C(), "ab");
  EXPECT_EQ(bi->Direction, "bidirectional");
  EXPECT_EQ(bi->Type, "knows");
  ASSERT_TRUE(this->store_->DeleteNode(C(), "b"));
  EXPECT_EQ(this->EdgeIDs("a"), (std::vector<std::string>{"aa", "ca"}));
  EXPECT_TRUE(IsCode(::vantri::testing::MustFail(this->store_->GetNeighborsWithEdges(C(), "b")), ErrNodeNotFound));
}

TYPED_TEST(GraphStoreContract, AnIdCarriedByAnotherEdgeMovesTheEdge) {
  this->Nodes({"a", "b", "c"});
  this->Link("e1", "a", "b");
  // The same id with another target and type replaces the first edge. Looking at "b" afterwards
  // checks that the old end no longer lists it, which a store with an index per node must update.
  this->Link("e1", "a", "c", "likes");
  EXPECT_EQ(this->store_->Count(C()).Edges, 1);
  EXPECT_TRUE(this->EdgeIDs("b").empty());
  auto moved = this->store_->GetEdge(C(), "e1");
  EXPECT_EQ(moved->TargetID, "c");
  EXPECT_EQ(moved->Type, "likes");
  // Same ends and type, other direction.
  this->Link("e1", "a", "c", "likes", "bidirectional");
  EXPECT_EQ(this->store_->Count(C()).Edges, 1);
  EXPECT_EQ(vantri::testing::Must(this->store_->GetEdge(C(), "e1")).Direction, "bidirectional");
}

TYPED_TEST(GraphStoreContract, MergeRefusalsChangeNothing) {
  this->Nodes({"a", "b"});
  this->Link("ab", "a", "b");
  struct Case {
    std::string primary;
    std::vector<std::string> secondaries;
    ierr::QErr code;
    std::string detail;
  } cases[] = {
      {"x", {"b"}, ErrNodeNotFound, "合并目标主节点不存在: x"},
      {"a", {"b", "a"}, ierr::ErrValidation, "次节点列表不能包含主节点自身: a"},
      {"a", {"b", "y", "a"}, ErrNodeNotFound, "待合并次节点不存在: y"},
  };
  for (const auto& c : cases) {
    auto st = this->store_->MergeNode(C(), c.primary, c.secondaries);
    ASSERT_FALSE(st) << c.detail;
    EXPECT_TRUE(IsCode(st.error(), c.code)) << c.detail;
    EXPECT_EQ(Detail(st.error()), c.detail);
  }
  EXPECT_EQ(vantri::testing::Must(ierr::AsQuendel(::vantri::testing::MustFail(this->store_->MergeNode(C(), "a", {"a"})))).Status, 422);
  // An empty list succeeds without touching the primary: its properties stay null, so not even the
  // mark of a merge is written.
  ASSERT_TRUE(this->store_->MergeNode(C(), "a", {}));
  EXPECT_TRUE(vantri::testing::Must(this->store_->GetNode(C(), "a")).Properties.is_null());
  EXPECT_EQ(this->store_->Count(C()).Nodes, 2);
  EXPECT_EQ(this->store_->Count(C()).Edges, 1);
}

// A merged node carries every classification of the nodes it was made
// from, so only a reader of all of them sees what they brought; a merge
// of unclassified nodes stays unclassified.
TYPED_TEST(GraphStoreContract, AMergedNodeKeepsEveryClassification) {
  struct Case {
    Json primary, secondary, other;  // classifications; null: none
    Json want;
  };
  // The order is primary, then the secondaries as listed, with repeats dropped. An empty text
  // stands for a node without classification: in the first row the unclassified third node adds ""
  // to the list, and in the second the two unclassified nodes share one "".
  const Case cases[] = {
      {"secret", "public", nullptr, Json({"secret", "public", ""})},
      {nullptr, "secret", nullptr, Json({"", "secret"})},
      {"public", Json({"secret", "internal"}), "public", Json({"public", "secret", "internal"})},
      {nullptr, nullptr, nullptr, nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    // Each case gets ids of its own, as all of them share one store.
    const std::string p = "p" + std::to_string(++n), s = "s" + std::to_string(n), o = "o" + std::to_string(n);
    for (const auto& [id, cls] : {std::pair{p, k.primary}, std::pair{s, k.secondary}, std::pair{o, k.other}}) {
      Json props{{"name", id}};
      if (!cls.is_null()) props["classification"] = cls;
      ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = id, .Type = "person", .Properties = props}));
    }
    ASSERT_TRUE(this->store_->MergeNode(C(), p, {s, o}));
    const Json props = vantri::testing::Must(this->store_->GetNode(C(), p)).Properties;
    // A missing key is read as null, so the last case demands that no classification is written,
    // not an empty one.
    EXPECT_EQ(props.contains("classification") ? props["classification"] : Json(), k.want) << p << " " << props.dump();
  }
}

TYPED_TEST(GraphStoreContract, MergeFoldsSecondariesIntoThePrimary) {
  ASSERT_TRUE(this->store_->UpsertNode(
      C(), {.ID = "a", .Type = "person", .Properties = Json{{"name", "A"}, {"merged_entity_ids", {"old", 7, "old"}}}}));
  ASSERT_TRUE(this->store_->UpsertNode(
      C(), {.ID = "b", .Type = "person", .Properties = Json{{"name", "B"}, {"phone", "1"}, {"merged_entity_ids", {"z"}}}}));
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "c", .Type = "person", .Properties = Json{{"name", "C"}}}));
  this->Nodes({"d"});
  this->Link("ab", "a", "b");
  this->Link("bd", "b", "d", "pays");
  this->Link("bc", "b", "c", "meets");
  this->Link("dc", "d", "c", "calls", "bidirectional");

  // "b" is named twice and must be folded once. Were it applied again after "c", the name would
  // end as "B" and not "C".
  ASSERT_TRUE(this->store_->MergeNode(C(), "a", {"b", "c", "b"}));
  EXPECT_TRUE(IsCode(::vantri::testing::MustFail(this->store_->GetNode(C(), "b")), ErrNodeNotFound));
  EXPECT_TRUE(IsCode(::vantri::testing::MustFail(this->store_->GetNode(C(), "c")), ErrNodeNotFound));
  EXPECT_EQ(this->store_->Count(C()).Nodes, 2);

  auto edges = *this->store_->ListEdges(C());
  std::sort(edges.begin(), edges.end(), [](const auto& x, const auto& y) { return x.ID < y.ID; });
  // Of four edges two remain. "ab" and "bc" would run from "a" to itself after the merge and are
  // dropped; "bd" and "dc" keep their id, type and direction, and just the end that was folded
  // becomes "a".
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0].ID, "bd");
  EXPECT_EQ(edges[0].SourceID, "a");
  EXPECT_EQ(edges[0].TargetID, "d");
  EXPECT_EQ(edges[0].Type, "pays");
  EXPECT_EQ(edges[1].ID, "dc");
  EXPECT_EQ(edges[1].SourceID, "d");
  EXPECT_EQ(edges[1].TargetID, "a");
  EXPECT_EQ(edges[1].Direction, "bidirectional");

  GraphNode a = *this->store_->GetNode(C(), "a");
  // Later secondaries win over earlier ones and over the primary: "A" gives way to "B" and then to
  // "C". The phone, which "b" alone has, is kept.
  EXPECT_EQ(a.Properties["name"], "C");
  EXPECT_EQ(a.Properties["phone"], "1");
  EXPECT_EQ(a.Properties["merged"], true);
  std::vector<std::string> merged = a.Properties["merged_entity_ids"].get<std::vector<std::string>>();
  std::sort(merged.begin(), merged.end());
  // The primary's earlier list is cleaned as it is extended: the number 7 is dropped and "old"
  // appears once. The ids folded now are added, while the "z" from the list of "b" is not
  // expected.
  EXPECT_EQ(merged, (std::vector<std::string>{"b", "c", "old"}));
}

TYPED_TEST(GraphStoreContract, StatsAndSubgraphThroughTheStore) {
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "a", .Type = "person", .Properties = Json{{"age", 30}}}));
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "b", .Type = "org"}));
  ASSERT_TRUE(this->store_->UpsertNode(C(), {.ID = "c", .Type = "person", .Properties = Json{{"age", 30.0}}}));
  this->Link("ab", "a", "b");
  this->Link("ac", "a", "c");
  auto stats = this->store_->Stats(C());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Nodes, 3);
  EXPECT_EQ(stats->NodeTypes.at("person"), 2);
  // Two edges have four ends over three nodes, 1.333, rounded to two places.
  EXPECT_DOUBLE_EQ(stats->AvgDegree, 1.33);
  // 30 and 30.0 are the same value to the filter, so "a" and "c" both match. "b" fails on its
  // type, and the edge "ab" goes with it because one of its ends is left out.
  auto sub = this->store_->SubgraphFilter(C(), {.Types = {"person"}, .Properties = Json{{"age", 30}}});
  ASSERT_TRUE(sub && sub->Nodes);
  EXPECT_EQ(sub->Nodes->size(), 2u);
  ASSERT_EQ(sub->Edges->size(), 1u);
  EXPECT_EQ((*sub->Edges)[0].ID, "ac");
  auto root = this->store_->SubgraphFilter(C(), {.RootIDs = {"zz"}});
  ASSERT_FALSE(root);
  EXPECT_TRUE(IsCode(root.error(), ErrNodeNotFound));
}

TYPED_TEST(GraphStoreContract, EveryWriteAdvancesTheRevision) {
  auto& s = this->store_;
  std::uint64_t rev = s->Revision();
  // Compares for a difference and not for growth, since a revision is good for telling whether
  // something changed. Each call also takes the current value as the new starting point, so each
  // check covers the writes since the one before.
  auto advanced = [&] {
    std::uint64_t now = s->Revision();
    bool moved = now != rev;
    rev = now;
    return moved;
  };
  ASSERT_TRUE(s->UpsertNode(C(), {.ID = "a", .Type = "t"}));
  EXPECT_TRUE(advanced());
  ASSERT_TRUE(s->UpsertNode(C(), {.ID = "b", .Type = "t"}));
  EXPECT_TRUE(advanced());
  (void)s->GetNode(C(), "a");
  (void)s->ListEdges(C());
  (void)s->Count(C());
  EXPECT_FALSE(advanced());
  ASSERT_TRUE(s->UpsertEdge(C(), {.ID = "ab", .Type = "k", .SourceID = "a", .TargetID = "b"}));
  EXPECT_TRUE(advanced());
  ASSERT_TRUE(s->DeleteEdge(C(), "ab"));
  EXPECT_TRUE(advanced());
  ASSERT_TRUE(s->UpsertNode(C(), {.ID = "c", .Type = "t"}));
  ASSERT_TRUE(s->MergeNode(C(), "a", {"c"}));
  EXPECT_TRUE(advanced());
  ASSERT_TRUE(s->DeleteNode(C(), "b"));
  EXPECT_TRUE(advanced());
}

TYPED_TEST(GraphStoreContract, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index t is captured by value because the loop changes it while the threads run.
    // Everything else is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "n" + std::to_string(t) + "_" + std::to_string(i);
        EXPECT_TRUE(this->store_->UpsertNode(C(), {.ID = id, .Type = "t"}));
        // Each thread must read back its own write at once, while the other threads are writing.
        EXPECT_TRUE(this->store_->GetNode(C(), id));
        (void)this->store_->Count(C());
      }
    });
  }
  for (auto& t : threads) t.join();
  // No two threads share an id, so a lost write lowers the count below 4 * 15 = 60.
  EXPECT_EQ(this->store_->Count(C()).Nodes, kThreads * kEach);
}

}  // namespace
}  // namespace vantri::brennic::graph
