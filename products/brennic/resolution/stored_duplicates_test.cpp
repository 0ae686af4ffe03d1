// Fused entities stored twice by an older version: the start-up merge keeps
// the lowest ID, and the resolution rows that named a deleted duplicate
// name the kept row afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/db/crud.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/disk.h"
#include "products/brennic/resolution/resolver.h"
#include "testing/must.h"
#include "testing/testdb.h"

namespace vantri::brennic::resolution {
namespace {

// A JSON array of IDs as its column holds it.
std::string ids_of(std::vector<uint64_t> ids) { return Json(ids).dump(); }

class StoredDuplicatesTest : public vantri::testing::DialectTest {
 protected:
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    DialectTest::TearDown();
  }

  uint64_t Add(const char* fingerprint, const char* external, const char* name) {
    fusion::FusedEntity e{.SourceID = 1, .BatchID = 1, .ExternalID = external, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(Json{{"name", name}}), .Fingerprint = fingerprint};
    EXPECT_TRUE(db::Insert(ctx, db, e));
    return e.ID;
  }
  uint64_t AddPair(uint64_t job, uint64_t a, uint64_t b, const char* status = "review", const char* decision = "待审") {
    ResolutionPair p{.JobID = job, .EntityAID = a, .EntityBID = b, .SimilarityScore = 0.8, .Status = status,
                     .Decision = decision};
    EXPECT_TRUE(db::Insert(ctx, db, p));
    return p.ID;
  }
  uint64_t AddCluster(const Json& members) {
    EntityCluster cl{.JobID = 7, .EntityIDs = fusion::ToJSON(members), .RepresentativeID = "resolved:person:x"};
    EXPECT_TRUE(db::Insert(ctx, db, cl));
    return cl.ID;
  }
  uint64_t AddLog(uint64_t primary, const Json& secondary, const char* decision = "approved") {
    EntityMergeLog l{.JobID = 7, .PrimaryEntityID = primary, .SecondaryEntityIDs = fusion::ToJSON(secondary),
                     .Decision = decision};
    EXPECT_TRUE(db::Insert(ctx, db, l));
    return l.ID;
  }

  std::filesystem::path dir_;
};

// Three rows of one fingerprint (kept k, duplicates d1 and d2) beside two
// others (o, p): after the start every pair, cluster and merge log names k
// where it named a duplicate, a pair of k with itself is gone, of two pairs
// of one job joining k and o the older stays, and a review confirm of a
// pair that named d1 merges. Graph nodes listing a duplicate as a member
// list k once the graph is repointed.
TEST_P(StoredDuplicatesTest, AStartRepointsWhatNamedADeletedDuplicate) {
  ASSERT_TRUE(fusion::AutoMigrate(ctx, db));
  ASSERT_TRUE(AutoMigrate(ctx, db));
  ASSERT_TRUE(db.Exec(ctx, dialect() == db::Dialect::MySQL
                               ? "DROP INDEX uq_fused_entities_source_fingerprint ON fused_entities"
                               : "DROP INDEX uq_fused_entities_source_fingerprint"));
  const uint64_t k = Add("a", "ka", "张三"), d1 = Add("a", "ka", "张三"), d2 = Add("a", "ka", "张三");
  const uint64_t o = Add("o", "ko", "张三丰"), p = Add("p", "kp", "李四");

  const uint64_t other_to_d1 = AddPair(7, o, d1);
  AddPair(7, k, d2);  // k with itself
  AddPair(7, d2, o);  // the first pair again
  const uint64_t other_job = AddPair(8, p, d1, "rejected", "拒绝");
  const uint64_t untouched = AddPair(7, o, p);

  const uint64_t mixed = AddCluster(Json(std::vector<uint64_t>{o, d1, p}));
  const uint64_t own = AddCluster(Json(std::vector<uint64_t>{k, d2}));
  const uint64_t plain = AddCluster(Json(std::vector<uint64_t>{o, p}));
  const uint64_t from_d1 = AddLog(d1, Json(std::vector<uint64_t>{o}));
  const uint64_t into_p = AddLog(p, Json(std::vector<uint64_t>{d2, k}));
  const uint64_t split = AddLog(0, Json::array({"resolved:person:ka"}), "split");
  // A representative node of a run that took in o, d1 and d2, and one of o
  // and p.
  dir_ = std::filesystem::temp_directory_path() /
         ("brennic-stored-duplicates-" + std::to_string(::getpid()) + "-" + std::string(db::DialectName(dialect())));
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  auto store = graph::NewDiskGraphStore((dir_ / "graph.json").string());
  ASSERT_TRUE(store) << ErrorText(store.error());
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> nodes{{"resolved:person:ko", {o, d1, d2}},
                                                                         {"resolved:person:kp", {o, p}}};
  for (const auto& [id, members] : nodes) {
    ASSERT_TRUE((*store)->UpsertNode(
        ctx, {.ID = id, .Type = "person", .Label = id, .Properties = Json{{"entity_ids", Json(members)}}}));
  }

  ASSERT_TRUE(fusion::AutoMigrate(ctx, db));

  auto entities = db::Find<fusion::FusedEntity>(ctx, db, "", {}, {.order_by = "id ASC"});
  ASSERT_TRUE(entities);
  std::vector<uint64_t> ids;
  for (const auto& e : *entities) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<uint64_t>{k, o, p}));

  auto pairs = db::Find<ResolutionPair>(ctx, db, "", {}, {.order_by = "id ASC"});
  ASSERT_TRUE(pairs);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> got_pairs;
  for (const auto& r : *pairs) got_pairs.emplace_back(r.ID, r.JobID, r.EntityAID, r.EntityBID);
  EXPECT_EQ(got_pairs, (decltype(got_pairs){{other_to_d1, 7, o, k}, {other_job, 8, p, k}, {untouched, 7, o, p}}));

  auto clusters = db::Find<EntityCluster>(ctx, db, "", {}, {.order_by = "id ASC"});
  ASSERT_TRUE(clusters);
  std::vector<std::pair<uint64_t, std::string>> got_clusters;
  for (const auto& cl : *clusters) got_clusters.emplace_back(cl.ID, cl.EntityIDs.String());
  EXPECT_EQ(got_clusters, (decltype(got_clusters){
                              {mixed, ids_of({o, k, p})}, {own, ids_of({k})}, {plain, ids_of({o, p})}}));

  auto logs = db::Find<EntityMergeLog>(ctx, db, "", {}, {.order_by = "id ASC"});
  ASSERT_TRUE(logs);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> got_logs;
  for (const auto& l : *logs) got_logs.emplace_back(l.ID, l.PrimaryEntityID, l.SecondaryEntityIDs.String());
  EXPECT_EQ(got_logs, (decltype(got_logs){{from_d1, k, ids_of({o})},
                                          {into_p, p, ids_of({k})},
                                          {split, 0, R"(["resolved:person:ka"])"}}));

  auto repointed = RepointMergedDuplicateNodes(ctx, db, **store);
  ASSERT_TRUE(repointed) << ErrorText(repointed.error());
  EXPECT_EQ(*repointed, 1);
  std::vector<std::string> members;
  for (const auto& [id, was] : nodes) {
    auto node = (*store)->GetNode(ctx, id);
    ASSERT_TRUE(node) << ErrorText(node.error());
    members.push_back(node->Properties["entity_ids"].dump());
  }
  EXPECT_EQ(members, (std::vector<std::string>{ids_of({o, k}), ids_of({o, p})}));
  // Done once: the next start finds nothing to repoint.
  EXPECT_EQ(vantri::testing::Must(RepointMergedDuplicateNodes(ctx, db, **store)), 0);

  auto resolver = NewResolver(db, *store, nullptr, {});
  auto confirmed = resolver->ConfirmMerge(ctx, other_to_d1, "u1", "");
  ASSERT_TRUE(confirmed) << ErrorText(confirmed.error());
  auto merged = db::Find<fusion::FusedEntity>(ctx, db, "id IN ?", {db::List{int64_t(k), int64_t(o)}});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].ResolvedEntityID, (*merged)[1].ResolvedEntityID);
  EXPECT_FALSE((*merged)[0].ResolvedEntityID.empty());
}

VT_INSTANTIATE_DIALECTS(StoredDuplicatesTest);

}  // namespace
}  // namespace vantri::brennic::resolution
