/*
 * Checks the lineage service against a real database: edges are recorded through its recorders and
 * read back through its traces, closures and field filters. The fixture migrates a fresh test
 * database before it builds the service, and runs each test once per dialect. Tests compare order
 * as well as content, since nodes and edges are expected in the order the walk finds them. Edges
 * are written as upstream>downstream, whichever way the walk went.
 */
#include "products/caldrin/lineage/lineage.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/db/crud.h"
#include "platform/ierr/ierr.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::caldrin::lineage {
namespace {

using vantri::testing::Must;

// Gives the Detail of an error that converts to the ierr type, otherwise its plain text, so a
// comparison still prints something useful for other errors.
std::string detailOf(const Error& e) {
  auto q = ierr::AsQuendel(e);
  return q ? q->Detail : ErrorText(e);
}

std::vector<std::string> nodeIDs(const LineageGraph& g) {
  std::vector<std::string> out;
  for (const auto& n : g.Nodes) out.push_back(n.ID);
  return out;
}
std::vector<std::string> edgeIDs(const LineageGraph& g) {
  std::vector<std::string> out;
  for (const auto& e : g.Edges) out.push_back(e.From.ID + ">" + e.To.ID);
  return out;
}

// The data platform's database: SQLite or PostgreSQL.
class LineageTest : public ::testing::TestWithParam<db::Dialect> {
 protected:
  // The table must exist before the service records anything, so the migration comes first and
  // stops the test if it fails.
  void SetUp() override {
    VT_TEST_DB(t, GetParam());
    tdb_.emplace(std::move(t));
    ASSERT_TRUE(AutoMigrate(ctx, tdb_->db()));
    svc.emplace(tdb_->db());
  }
  // Records one edge per neighbouring pair: {"A", "B", "A"} stores A>B and B>A. A single id stores
  // nothing, as there is no previous one. ASSERT_TRUE leaves only this helper, not the calling
  // test.
  void chain(std::initializer_list<const char*> ids) {
    const char* prev = nullptr;
    for (const char* id : ids) {
      if (prev) {
        ASSERT_TRUE(svc->RecordFieldMapping(ctx, "dataset", prev, "dataset", id, std::nullopt));
      }
      prev = id;
    }
  }
  int64_t rows() { return Must(db::ToInt(Must(tdb_->db().QueryRow(ctx, "SELECT COUNT(*) FROM data_lineage"))[0])); }

  ctx::Context ctx = ctx::Background();
  std::optional<vantri::testing::TestDB> tdb_;
  std::optional<LineageService> svc;
};

// With A>B>C>D stored, depth 2 from A stops at C, so D and C>D are absent.
TEST_P(LineageTest, TracesToTheDepthInDiscoveryOrder) {
  chain({"A", "B", "C", "D"});
  auto down = Must(svc->Trace(ctx, "dataset", "A", "", 2));
  EXPECT_EQ(nodeIDs(down), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(edgeIDs(down), (std::vector<std::string>{"A>B", "B>C"}));
  auto up = Must(svc->Trace(ctx, "dataset", "D", "upstream", 2));
  EXPECT_EQ(nodeIDs(up), (std::vector<std::string>{"D", "C", "B"}));
  // The walk starts at D, so C>D is found before B>C, yet both keep their stored direction.
  EXPECT_EQ(edgeIDs(up), (std::vector<std::string>{"C>D", "B>C"}));
  // Zero and negative depths both mean ten levels, enough to reach all four nodes of the chain.
  for (int depth : {0, -3}) EXPECT_EQ(Must(svc->Trace(ctx, "dataset", "A", "downstream", depth)).Nodes.size(), 4u);
  auto one = Must(svc->Trace(ctx, "dataset", "B", "downstream", 1));
  EXPECT_EQ(edgeIDs(one), (std::vector<std::string>{"B>C"}));
  // A node without edges is no error: the graph holds just the start node, labelled with its id.
  auto lone = Must(svc->Trace(ctx, "dataset", "Z", "", 0));
  EXPECT_EQ(nodeIDs(lone), (std::vector<std::string>{"Z"}));
  EXPECT_TRUE(lone.Edges.empty());
  EXPECT_EQ(json::Write(ToJson(lone)), R"({"nodes":[{"type":"dataset","id":"Z","label":"Z"}],"edges":[]})");
}

// The walk returns to A over B>A. That edge is still listed, but A is not added or expanded a
// second time, so the default depth adds nothing more.
TEST_P(LineageTest, CyclesEndAndEachRowIsListedOnce) {
  chain({"A", "B", "A"});
  auto g = Must(svc->Trace(ctx, "dataset", "A", "", 0));
  EXPECT_EQ(nodeIDs(g), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(edgeIDs(g), (std::vector<std::string>{"A>B", "B>A"}));
  EXPECT_EQ(Must(svc->GetDownstream(ctx, "dataset", "A")).size(), 2u);
}

// Types are case sensitive, and an empty type is reported as missing before it could be reported
// as unknown.
TEST_P(LineageTest, RefusesUnknownTypesAndDirections) {
  struct Case {
    std::string up_type, down_type, detail;
  } cases[] = {
      {"upload", "dataset", "invalid lineage type: \"upload\" → \"dataset\""},
      {"source", "Dataset", "invalid lineage type: \"source\" → \"Dataset\""},
      {"", "dataset", "lineage edge requires upstream and downstream type+id"},
  };
  for (const auto& c : cases) {
    auto st = svc->RecordFieldMapping(ctx, c.up_type, "x", c.down_type, "y", std::nullopt);
    ASSERT_FALSE(st) << c.detail;
    EXPECT_EQ(detailOf(st.error()), c.detail);
    EXPECT_EQ(ierr::AsQuendel(st.error())->Status, 422);
  }
  // A refused edge must leave no row behind.
  EXPECT_EQ(rows(), 0);
  // Both the type and the direction are bad here. The expected text pins that the type is checked
  // first.
  EXPECT_EQ(detailOf(::vantri::testing::MustFail(svc->Trace(ctx, "Dataset", "x", "UP", 1))), "invalid lineage type \"Dataset\"");
  EXPECT_EQ(detailOf(::vantri::testing::MustFail(svc->Trace(ctx, "dataset", "x", "UPSTREAM", 1))), "invalid lineage direction \"UPSTREAM\"");
  EXPECT_EQ(detailOf(::vantri::testing::MustFail(svc->QueryByField(ctx, ""))), "lineage field filter requires non-empty field");
}

// Neither an absent map nor an empty one may erase a stored map; only a map with entries replaces
// it.
TEST_P(LineageTest, ARepeatReplacesTheFieldMapOnlyWhenOneIsGiven) {
  ASSERT_TRUE(svc->RecordFieldMapping(ctx, "datasource", "3", "dataset", "r", FieldMap{{"a", "x"}}));
  auto first = Must(db::Find<LineageEdge>(ctx, tdb_->db(), "", {}));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(svc->RecordFieldMapping(ctx, "datasource", "3", "dataset", "r", std::nullopt));
  ASSERT_TRUE(svc->RecordFieldMapping(ctx, "datasource", "3", "dataset", "r", FieldMap{}));
  auto kept = Must(db::Find<LineageEdge>(ctx, tdb_->db(), "", {}));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(decodeFieldMap(kept[0].FieldMap.value_or("")), (FieldMap{{"a", "x"}}));
  ASSERT_TRUE(svc->RecordFieldMapping(ctx, "datasource", "3", "dataset", "r", FieldMap{{"b", "y"}}));
  auto replaced = Must(db::Find<LineageEdge>(ctx, tdb_->db(), "", {}));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(decodeFieldMap(replaced[0].FieldMap.value_or("")), (FieldMap{{"b", "y"}}));
  // The same ID and creation time show that the row was updated in place, not deleted and inserted
  // again.
  EXPECT_EQ(replaced[0].ID, first[0].ID);
  EXPECT_EQ(replaced[0].CreatedAt, first[0].CreatedAt);
  EXPECT_EQ(replaced[0].CreatedBy, "system");
}

TEST_P(LineageTest, ConcurrentRecordingsOfOneEdgeStoreOneRow) {
  {
    // Leaving this block joins the threads, so the row count below runs after all eight recordings
    // have ended.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&, i] {
        std::optional<FieldMap> fm;
        // Odd threads carry a map and even ones none, so both kinds of repeat race on the same
        // four key columns.
        if (i % 2) fm = FieldMap{{"k", std::to_string(i)}};
        EXPECT_TRUE(svc->RecordFieldMapping(ctx, "object", "o", "action", "a", fm));
      });
  }
  EXPECT_EQ(rows(), 1);
}

TEST_P(LineageTest, RecordersAndFieldFilters) {
  ASSERT_TRUE(svc->RecordActionWrite(ctx, "order", "approve"));
  ASSERT_TRUE(svc->RecordSourceToPipeline(ctx, "s.t1", "p", FieldMap{{"a", "x"}}));
  ASSERT_TRUE(svc->RecordPipelineToObject(ctx, "p", "order", std::nullopt));
  ASSERT_TRUE(svc->RecordObjectToMetric(ctx, "order", "m", FieldMap{{"amount", "total"}}));
  ASSERT_TRUE(svc->RecordMetricToReport(ctx, "m", "r"));
  auto act = Must(svc->Trace(ctx, "object", "order", "downstream", 1));
  // Depth 1 from "order" finds the action and the metric; the action edge was recorded first and
  // comes first.
  ASSERT_EQ(act.Edges.size(), 2u);
  EXPECT_EQ(act.Edges[0].From.Type + ":" + act.Edges[0].To.Type, "object:action");
  // "total" is the target side of amount -> total. The edge to "approve" has no map, so it and its
  // node are left out.
  auto field = Must(svc->TraceField(ctx, "object", "order", "downstream", 0, "total"));
  EXPECT_EQ(nodeIDs(field), (std::vector<std::string>{"order", "m"}));
  EXPECT_EQ(edgeIDs(field), (std::vector<std::string>{"order>m"}));
  auto none = Must(svc->TraceField(ctx, "object", "order", "downstream", 0, "nowhere"));
  EXPECT_EQ(nodeIDs(none), (std::vector<std::string>{"order"}));
  EXPECT_TRUE(none.Edges.empty());
  // "a" is a key and "x" a value of the same map, so the filter matches on either side.
  EXPECT_EQ(Must(svc->QueryByField(ctx, "a")).size(), 1u);
  EXPECT_EQ(Must(svc->QueryByField(ctx, "x")).size(), 1u);
  auto full = Must(svc->GetFullLineage(ctx, "order"));
  int order_nodes = 0;
  for (const auto& n : full.Nodes) order_nodes += n.ID == "order";
  // "order" belongs to both the upstream and the downstream half, and the merged graph may list it
  // just once.
  EXPECT_EQ(order_nodes, 1);
  EXPECT_EQ(full.Nodes.size(), 6u);  // order, p, s.t1, approve, m, r
  // The four edges are m>r, order>m, p>order and s.t1>p; order>approve does not lead to the
  // report.
  EXPECT_EQ(Must(svc->GetUpstream(ctx, "report", "r")).size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LineageTest, ::testing::Values(db::Dialect::SQLite, db::Dialect::Postgres),
                         vantri::testing::DialectParamName);

}  // namespace
}  // namespace vantri::caldrin::lineage
