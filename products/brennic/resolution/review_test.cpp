/*
 * Runs the review actions against a test database and a graph store that counts merges and can be
 * told to fail them. Tests add entities and pairs through the fixture, call the resolver, then
 * read back the pair, the entities, the graph node and the merge log, since a correct action must
 * leave all of them in agreement. Refused actions are checked the same way, to show that nothing
 * was written. The last test needs no fixture, as it covers functions that depend on the entity
 * alone.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>

#include "platform/db/crud.h"
#include "products/brennic/abac/abac.h"
#include "products/brennic/resolution/resolver.h"
#include "products/brennic/resolution/test_support.h"
#include "testing/at_once.h"

namespace vantri::brennic::resolution {
namespace {

using testing::CodeOf;
using testing::Entity;

class ReviewTest : public testing::ResolutionTest {
 protected:
  // A failed read records a failure and returns a blank pair, so the test goes on to its other
  // checks instead of dereferencing an error.
  ResolutionPair Pair(uint64_t id) {
    auto p = resolver->GetPair(c, id);
    EXPECT_TRUE(p);
    return p ? *p : ResolutionPair{};
  }
  // Oldest first, so logs[0] is the first action that was logged.
  std::vector<EntityMergeLog> Logs() {
    auto l = db::Find<EntityMergeLog>(c, db(), "", {}, {.order_by = "id ASC"});
    EXPECT_TRUE(l);
    return l ? *l : std::vector<EntityMergeLog>{};
  }
};

// Covers both halves of the awaiting condition, once through the state check of the actions and
// once through the SQL of the listing; the two must agree.
TEST_F(ReviewTest, OnlyPairsAwaitingReviewAreDecided) {
  const uint64_t a = Add({.external_id = "a"}), b = Add({.external_id = "b"});
  struct Case {
    const char* status;
    const char* decision;
    bool open;
  };
  // "ai_reviewed" appears with three decisions because the status alone does not settle it: the
  // pair is open only while its decision is "待审".
  const Case cases[] = {{"auto_merged", "合并", false}, {"rejected", "拒绝", false}, {"manual_merged", "合并", false},
                        {"ai_reviewed", "合并", false}, {"ai_reviewed", "拒绝", false}, {"ai_reviewed", "待审", true},
                        {"review", "待审", true}};
  std::vector<uint64_t> listed;
  for (const auto& t : cases) {
    auto p = AddPair(a, b, t.status, t.decision);
    if (t.open) listed.push_back(p.ID);
    for (bool confirm : {true, false}) {
      // Open pairs are left alone here, since deciding one would remove it from the listing
      // checked below.
      if (t.open) continue;
      Status st = confirm ? resolver->ConfirmMerge(c, p.ID, "u1", "") : resolver->RejectMerge(c, p.ID, "u1", "");
      EXPECT_EQ(CodeOf(st), "BRENNIC_RESOLUTION_REVIEW_STATE_INVALID") << t.status << t.decision;
      EXPECT_EQ(ierr::AsQuendel(st.error())->Detail,
                fmt::format("匹配对 {} 当前状态 {}/{}，仅待审对可{}", p.ID, t.status, t.decision,
                            confirm ? "确认合并" : "拒绝"));
    }
  }
  auto pending = resolver->ListPendingReviews(c);
  ASSERT_TRUE(pending);
  std::vector<uint64_t> ids;
  for (const auto& p : *pending) ids.push_back(p.ID);
  // Pairs were added in id order, so equality checks the order of the queue as well as its
  // content.
  EXPECT_EQ(ids, listed);
  for (uint64_t id : listed) EXPECT_TRUE(resolver->RejectMerge(c, id, "u1", "")) << id;
  EXPECT_EQ(CodeOf(resolver->ConfirmMerge(c, 9999, "u1", "")), "BRENNIC_RESOLUTION_REVIEW_NOT_FOUND");
}

// A has one property and B three, so the sides swap: B becomes primary although the pair names A
// first, and A's node is absorbed.
TEST_F(ReviewTest, ConfirmMergesIntoTheRicherEntitysNode) {
  const uint64_t a = Add({.external_id = "a", .props = {{"label", "Ann"}}});
  const uint64_t b = Add({.external_id = "b", .props = {{"label", "Anne"}, {"org", "Acme"}, {"phone", "1"}}});
  auto p = AddPair(a, b, "review", "待审", 7, "R");
  ASSERT_TRUE(resolver->ConfirmMerge(c, p.ID, "u1", "duplicate"));

  auto stored = Pair(p.ID);
  EXPECT_EQ(stored.Status, "manual_merged");
  EXPECT_EQ(stored.Decision, "合并");
  EXPECT_EQ(stored.ReviewerID, "u1");
  EXPECT_TRUE(stored.ReviewedAt);
  EXPECT_EQ(stored.Reason, "duplicate | R");
  // Both entities must point at the surviving node, including B, which had no stored resolution
  // before.
  for (uint64_t id : {a, b}) {
    EXPECT_EQ(Stored(id).ResolvedEntityID, "resolved:person:b");
    EXPECT_EQ(Stored(id).Status, "resolved");
  }
  // The absorbed node is gone, and its id lives on in merged_entity_ids of the survivor.
  EXPECT_EQ(CodeOf(store->GetNode(c, "resolved:person:a")), "BRENNIC_GRAPH_NODE_NOT_FOUND");
  auto node = store->GetNode(c, "resolved:person:b");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Properties["merged"], true);
  EXPECT_EQ(node->Properties["merged_entity_ids"], Json({"resolved:person:a"}));
  EXPECT_EQ(node->Label, "Anne");

  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].JobID, 7u);
  EXPECT_EQ(logs[0].PrimaryEntityID, b);
  // The log holds entity row ids, while merged_entity_ids on the node holds graph node ids.
  EXPECT_EQ(logs[0].SecondaryEntityIDs.String(), fmt::format("[{}]", a));
  EXPECT_EQ(logs[0].Decision, "approved");
  EXPECT_EQ(logs[0].Reason, "duplicate");

  // The pair is final: a second action is refused before any write.
  EXPECT_EQ(CodeOf(resolver->ConfirmMerge(c, p.ID, "u2", "")), "BRENNIC_RESOLUTION_REVIEW_STATE_INVALID");
  // Still one merge after two calls: the second confirm stopped before it reached the graph.
  EXPECT_EQ(store->merges, 1);
}

// A node a confirm writes from its entity carries the entity's
// classification, read where reads of the entity find it (its properties,
// else its raw record), so the merged node is shown only to a reader of
// every member.
TEST_F(ReviewTest, AConfirmedMergeCarriesEachEntitysClassification) {
  struct Case {
    Json props_a, raw_a, props_b, raw_b;
    std::vector<std::string> want;  // the merged node's classifications, normalised
  };
  // Two properties against one keep A primary in each case, so the merged node is A's and A's
  // classification comes first in the wanted list. An entity with none counts as "unclassified",
  // and "Public" is compared as "public".
  const Json a_props = {{"label", "Ann"}, {"phone", "1"}}, b_props = {{"label", "Anne"}};
  const Case cases[] = {
      {a_props, {{"classification", "secret"}, {"phone", "1"}}, b_props, nullptr, {"secret", "unclassified"}},
      {a_props, {{"classification", "secret"}}, b_props, {{"classification", "Public"}}, {"secret", "public"}},
      {{{"label", "Ann"}, {"phone", "1"}, {"classification", "secret"}}, nullptr, b_props, nullptr,
       {"secret", "unclassified"}},
  };
  int n = 0;
  for (const auto& k : cases) {
    // A fresh external id for each case gives fresh node ids; otherwise a later case would find
    // the nodes of an earlier one and keep them.
    const std::string ext = "c" + std::to_string(++n);
    const uint64_t a = Add({.external_id = ext + "a", .props = k.props_a, .raw = k.raw_a});
    const uint64_t b = Add({.external_id = ext + "b", .props = k.props_b, .raw = k.raw_b});
    ASSERT_TRUE(resolver->ConfirmMerge(c, AddPair(a, b).ID, "u1", "")) << ext;
    auto node = store->GetNode(c, "resolved:person:" + ext + "a");
    ASSERT_TRUE(node) << ext;
    std::vector<std::string> got;
    for (const auto& cls : abac::Classifications(node->Properties)) got.push_back(abac::NormalizeClassification(cls));
    EXPECT_EQ(got, k.want) << ext << " " << node->Properties.dump();
  }
}

// A node that already exists keeps what earlier merges and runs gave it:
// a second confirm into it adds to its history instead of replacing it.
TEST_F(ReviewTest, ConfirmKeepsWhatTheExistingNodeHolds) {
  // Three properties on A against two on B and one on D make A primary both times, so both
  // confirms merge into the same node.
  const uint64_t a = Add({.external_id = "a", .props = {{"label", "Ann"}, {"org", "Acme"}, {"city", "X"}}});
  const uint64_t b = Add({.external_id = "b", .props = {{"label", "Anne"}, {"phone", "1"}}});
  const uint64_t d = Add({.external_id = "d", .props = {{"label", "Anna"}}});
  ASSERT_TRUE(resolver->ConfirmMerge(c, AddPair(a, b).ID, "u1", ""));
  ASSERT_TRUE(resolver->ConfirmMerge(c, AddPair(a, d).ID, "u1", ""));
  auto node = store->GetNode(c, "resolved:person:a");
  ASSERT_TRUE(node);
  // Had the second confirm rewritten the node from entity A, the id of B and the phone that came
  // from B would be lost.
  EXPECT_EQ(node->Properties["merged_entity_ids"], Json({"resolved:person:b", "resolved:person:d"}));
  EXPECT_EQ(node->Properties.value("phone", ""), "1");
  EXPECT_EQ(node->Properties["merged"], true);
  for (uint64_t id : {a, b, d}) EXPECT_EQ(Stored(id).ResolvedEntityID, "resolved:person:a");
}

// Three confirms and three rejections race for one pair. A loser may be stopped by the state check
// or, if it read the pair earlier, by the conditional update; both give the same error code.
TEST_F(ReviewTest, ConcurrentReviewersClaimThePairOnce) {
  const uint64_t a = Add({.external_id = "a"}), b = Add({.external_id = "b"});
  auto p = AddPair(a, b);
  std::atomic<int> ok{0}, conflict{0};
  vantri::testing::AtOnce(6, [&](int i) {
    Status st = i % 2 ? resolver->ConfirmMerge(c, p.ID, "u" + std::to_string(i), "")
                      : resolver->RejectMerge(c, p.ID, "u" + std::to_string(i), "");
    if (st) {
      ++ok;
    } else if (CodeOf(st) == "BRENNIC_RESOLUTION_REVIEW_STATE_INVALID") {
      ++conflict;
    }
  });
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 5);
  EXPECT_EQ(Logs().size(), 1u);
  // The winner may be a rejection, so zero merges is a valid outcome too. The next check ties the
  // two together: a merge happened exactly when the pair ended as "manual_merged".
  EXPECT_LE(store->merges, 1);
  EXPECT_EQ(store->merges == 1, Pair(p.ID).Status == "manual_merged");
}

// Both entities already resolve to n1, so primary and secondary node ids are equal. The label and
// properties must stay as stored, and the pair must still wait with no log row.
TEST_F(ReviewTest, EntitiesOnOneNodeAreRefusedBeforeAnyGraphWrite) {
  ASSERT_TRUE(store->UpsertNode(c, {.ID = "n1", .Type = "person", .Label = "kept", .Properties = {{"k", "v"}}}));
  const uint64_t a = Add({.external_id = "a", .props = {{"label", "A"}}, .resolved = "n1"});
  const uint64_t b = Add({.external_id = "b", .props = {{"label", "B"}}, .resolved = "n1"});
  auto p = AddPair(a, b);
  auto st = resolver->ConfirmMerge(c, p.ID, "u1", "");
  EXPECT_EQ(CodeOf(st), "BRENNIC_RESOLUTION_REVIEW_STATE_INVALID");
  auto node = store->GetNode(c, "n1");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Label, "kept");
  EXPECT_EQ(node->Properties, Json({{"k", "v"}}));
  EXPECT_EQ(Pair(p.ID).Status, "review");
  EXPECT_TRUE(Logs().empty());
}

// Only B is hidden, and the error names B's id in the same words as for an entity that does not
// exist.
TEST_F(ReviewTest, HiddenEntitiesAnswerAsMissing) {
  const uint64_t a = Add({.external_id = "a"});
  const uint64_t b = Add({.external_id = "b", .props = {{"classification", "secret"}}});
  auto p = AddPair(a, b);
  ReviewAccess access{.entity_visible = [](const fusion::FusedEntity& e) {
    return e.Properties.String().find("secret") == std::string::npos;
  }};
  for (bool confirm : {true, false}) {
    Status st = confirm ? resolver->ConfirmMerge(c, p.ID, "u1", "", access)
                        : resolver->RejectMerge(c, p.ID, "u1", "", access);
    EXPECT_EQ(CodeOf(st), "BRENNIC_RESOLUTION_ENTITY_NOT_FOUND");
    EXPECT_EQ(ierr::AsQuendel(st.error())->Detail, fmt::format("融合实体 {} 不存在", b));
  }
  EXPECT_EQ(Pair(p.ID).Status, "review");
  // No node was created for A either, although A is readable: both entities are checked before the
  // first write.
  EXPECT_EQ(store->Count(c).Nodes, 0);
  // A missing entity blocks a confirm, not a rejection.
  auto q = AddPair(a, 4242);
  EXPECT_EQ(CodeOf(resolver->ConfirmMerge(c, q.ID, "u1", "")), "BRENNIC_RESOLUTION_ENTITY_NOT_FOUND");
  EXPECT_TRUE(resolver->RejectMerge(c, q.ID, "u1", "", access));
}

// The entities are readable but the node one of them resolves to is not:
// the confirm must neither rewrite nor absorb that node.
TEST_F(ReviewTest, AHiddenNodeAnswersAsAMissingEntity) {
  const Json secret = {{"classification", "secret"}, {"note", "kept"}};
  ReviewAccess access{.node_visible = [](const graph::GraphNode& n) {
    return !n.Properties.is_object() || !n.Properties.contains("classification");
  }};
  // A has two properties and B one, so A is primary. The two rounds hide the primary's node and
  // then the secondary's, which shows that both sides are checked.
  for (bool hidden_is_a : {true, false}) {
    const std::string node_id = hidden_is_a ? "n-a" : "n-b";
    ASSERT_TRUE(store->UpsertNode(c, {.ID = node_id, .Type = "person", .Label = "kept", .Properties = secret}));
    const uint64_t a = Add({.external_id = node_id + "-a", .props = {{"label", "A"}, {"x", 1}},
                            .resolved = hidden_is_a ? node_id : ""});
    const uint64_t b = Add({.external_id = node_id + "-b", .props = {{"label", "B"}},
                            .resolved = hidden_is_a ? "" : node_id});
    auto p = AddPair(a, b);
    // Taken anew in each round, because the confirm at the end of the first round adds a merge.
    const int merges = store->merges;
    auto st = resolver->ConfirmMerge(c, p.ID, "u1", "", access);
    EXPECT_EQ(CodeOf(st), "BRENNIC_RESOLUTION_ENTITY_NOT_FOUND") << node_id;
    // Reading the error of a successful status would be invalid, so the detail is compared only
    // after a failure.
    if (!st) {
      EXPECT_EQ(ierr::AsQuendel(st.error())->Detail, fmt::format("融合实体 {} 不存在", hidden_is_a ? a : b));
    }
    auto node = store->GetNode(c, node_id);
    ASSERT_TRUE(node) << node_id;
    EXPECT_EQ(node->Properties, secret);
    EXPECT_EQ(node->Label, "kept");
    EXPECT_EQ(Pair(p.ID).Status, "review");
    EXPECT_EQ(store->merges, merges);
    // Without the node filter the same confirm goes through.
    EXPECT_TRUE(resolver->ConfirmMerge(c, p.ID, "admin", ""));
  }
}

// The pair starts as "ai_reviewed" rather than "review", so the checks below tell a true restore
// of the old values from a reset to a fixed state.
TEST_F(ReviewTest, AFailedMergeLeavesThePairForAnotherTry) {
  const uint64_t a = Add({.external_id = "a"}), b = Add({.external_id = "b"});
  auto p = AddPair(a, b, "ai_reviewed", "待审", 7, "R");
  store->fail_merge = true;
  auto st = resolver->ConfirmMerge(c, p.ID, "u1", "why");
  ASSERT_FALSE(st);
  // The prefix shows that the failure came from the graph merge, after the pair had been claimed,
  // so the undo really ran. A comes first because a tie leaves it primary.
  EXPECT_TRUE(ErrorText(st.error()).starts_with("图合并 resolved:person:a <- resolved:person:b: ")) << ErrorText(st.error());
  auto back = Pair(p.ID);
  EXPECT_EQ(back.Status, "ai_reviewed");
  EXPECT_EQ(back.Decision, "待审");
  EXPECT_EQ(back.Reason, "R");
  EXPECT_EQ(back.ReviewerID, "");
  // Entities are updated after the graph merge, so a failed merge leaves them unresolved.
  EXPECT_TRUE(Stored(a).ResolvedEntityID.empty());
  store->fail_merge = false;
  ASSERT_TRUE(resolver->ConfirmMerge(c, p.ID, "u1", ""));
  EXPECT_EQ(Pair(p.ID).Status, "manual_merged");
  // The "why" of the failed try is gone, and the empty reason of the retry adds nothing in front
  // of "R".
  EXPECT_EQ(Pair(p.ID).Reason, "R");
  // One row for two tries, since the log is written in the last step. It holds the reviewer's own
  // reason, not the one joined with "R".
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0].Reason, "");
}

// The graph must stay empty and entity A "pending". The log takes the pair's own order, A as
// primary and B as secondary, as no richer side is chosen for a rejection.
TEST_F(ReviewTest, RejectTouchesNeitherGraphNorEntities) {
  const uint64_t a = Add({.external_id = "a"}), b = Add({.external_id = "b"});
  auto p = AddPair(a, b, "review", "待审", 3, "R");
  ASSERT_TRUE(resolver->RejectMerge(c, p.ID, "u1", "different"));
  auto stored = Pair(p.ID);
  EXPECT_EQ(stored.Status, "rejected");
  EXPECT_EQ(stored.Decision, "拒绝");
  EXPECT_EQ(stored.Reason, "different | R");
  EXPECT_EQ(store->Count(c).Nodes, 0);
  EXPECT_EQ(Stored(a).Status, "pending");
  auto logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].PrimaryEntityID, a);
  EXPECT_EQ(logs[0].SecondaryEntityIDs.String(), fmt::format("[{}]", b));
  EXPECT_EQ(logs[0].Decision, "rejected");
  EXPECT_EQ(logs[0].JobID, 3u);
}

TEST_F(ReviewTest, SplitClearsTheMergedMark) {
  struct Case {
    const char* id;
    Json props;
  };
  // No mark, a false mark, and a mark that is text instead of a boolean.
  const Case refused[] = {{"none", Json::object()}, {"false", {{"merged", false}}}, {"text", {{"merged", "true"}}}};
  for (const auto& t : refused) {
    ASSERT_TRUE(store->UpsertNode(c, {.ID = t.id, .Type = "person", .Properties = t.props}));
    EXPECT_EQ(CodeOf(resolver->SplitEntities(c, t.id, "u1")), "BRENNIC_RESOLUTION_NOT_MERGED") << t.id;
  }
  auto missing = resolver->SplitEntities(c, "nope", "u1");
  EXPECT_EQ(CodeOf(missing), "BRENNIC_GRAPH_NODE_NOT_FOUND");
  EXPECT_EQ(ierr::AsQuendel(missing.error())->Detail, "拆分目标图节点不存在: nope");

  // The 5 among the ids tests that entries which are not strings are left out of the log but kept
  // on the node.
  ASSERT_TRUE(store->UpsertNode(
      c, {.ID = "N", .Type = "person", .Properties = {{"merged", true}, {"merged_entity_ids", {"a", 5, "b"}}}}));
  ReviewAccess hide{.node_visible = [](const graph::GraphNode&) { return false; }};
  // The mark is set and would allow the split, so the refusal comes from the visibility check
  // alone.
  EXPECT_EQ(CodeOf(resolver->SplitEntities(c, "N", "u1", hide)), "BRENNIC_GRAPH_NODE_NOT_FOUND");
  ASSERT_TRUE(resolver->SplitEntities(c, "N", "u1"));
  auto node = store->GetNode(c, "N");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Properties["merged"], false);
  // The list is unchanged down to the 5: the split writes the mark and no other property.
  EXPECT_EQ(node->Properties["merged_entity_ids"], Json({"a", 5, "b"}));
  auto logs = Logs();
  // One row after several refusals, so refused splits log nothing.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Reason, "拆分已合并图节点 N（merged_entity_ids=[a b]）（审核人: u1）");
  EXPECT_EQ(logs[0].SecondaryEntityIDs.String(), R"(["a","b"])");
  EXPECT_EQ(logs[0].Decision, "split");
  // A split belongs to no job and names no primary entity, so both fields stay 0.
  EXPECT_EQ(logs[0].JobID + logs[0].PrimaryEntityID, 0u);
  // The first split set the mark to false, so a repeat is refused rather than logged again.
  EXPECT_EQ(CodeOf(resolver->SplitEntities(c, "N", "")), "BRENNIC_RESOLUTION_NOT_MERGED");
}

TEST(ReviewedEntity, NodeIDsAndLabels) {
  struct Case {
    fusion::FusedEntity e;
    const char* node;
    const char* label;
  };
  // Each case drops one step down a fallback chain: row id alone; external id, with a label of 5
  // ignored because it is not a string; fingerprint without external id; and a stored resolution,
  // which replaces the derived node id but has no effect on the label.
  const Case cases[] = {
      {{.ID = 17, .EntityType = "person"}, "resolved:person:e17", "entity:17"},
      {{.ID = 17, .ExternalID = "E-9", .EntityType = "person", .Properties = fusion::JSON(R"({"label":5})")},
       "resolved:person:E-9", "E-9"},
      {{.ID = 3, .EntityType = "org", .Properties = fusion::JSON(R"({"label":"Acme"})"), .Fingerprint = "fp"},
       "resolved:org:fp", "Acme"},
      {{.ID = 4, .EntityType = "org", .ResolvedEntityID = "n9"}, "n9", "entity:4"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(resolvedNodeID(t.e), t.node);
    EXPECT_EQ(fusedEntityDisplayLabel(t.e), t.label);
  }
}

}  // namespace
}  // namespace vantri::brennic::resolution
