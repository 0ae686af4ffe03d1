// The resolution routes as the server wires them: the review actions see
// only what the caller's read filter shows.
#include "platform/db/crud.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/graph/graph.h"
#include "products/brennic/resolution/model.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class ResolutionRoutesTest : public testing::ServerTest {
 protected:
  // Inserts straight into the database, past the routes and their checks. The fingerprint follows
  // the external ID ("a" gives "fp:a"), so entities with different IDs do not share one.
  uint64_t Entity(const std::string& ext, Json props) {
    fusion::FusedEntity e{.SourceID = 1, .BatchID = 1, .ExternalID = ext, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(props), .Fingerprint = "fp:" + ext};
    EXPECT_TRUE(db::Insert(c, db(), e));
    return e.ID;
  }
  uint64_t Pair(uint64_t a, uint64_t b) {
    resolution::ResolutionPair p{.JobID = 1, .EntityAID = a, .EntityBID = b, .Status = "review", .Decision = "待审"};
    EXPECT_TRUE(db::Insert(c, db(), p));
    return p.ID;
  }
};

TEST_F(ResolutionRoutesTest, ReviewActionsApplyTheReadFilter) {
  DenySecretToUsers();
  const uint64_t a = Entity("a", {{"label", "Ann"}});
  const uint64_t secret = Entity("s", {{"label", "Anne"}, {"classification", "secret"}});
  // Each path gets a pair row of its own over the same two entities, because confirming one pair
  // must not use up the pair to be rejected.
  const std::string confirm = "/api/v1/resolution/reviews/" + std::to_string(Pair(a, secret)) + "/confirm";
  const std::string reject = "/api/v1/resolution/reviews/" + std::to_string(Pair(a, secret)) + "/reject";
  for (const auto& path : {confirm, reject}) {
    // The user is refused first and the administrator then succeeds on the same path, which shows
    // that the 404 came from the read filter and not from a missing pair.
    auto hidden = Call("POST", path, "", user_token);
    EXPECT_EQ(hidden.status, 404) << path;
    EXPECT_EQ(hidden.json["code"], "BRENNIC_RESOLUTION_ENTITY_NOT_FOUND") << path;
    EXPECT_EQ(Call("POST", path, "", admin_token).status, 200) << path;
  }

  // Split names a graph node and not a pair, so here the classification sits on the node itself
  // and the refusal carries the graph's error code.
  ASSERT_TRUE(server->graphStore->UpsertNode(
      c, {.ID = "resolved:person:x", .Type = "person", .Properties = {{"merged", true}, {"classification", "secret"}}}));
  const std::string split = "/api/v1/resolution/reviews/resolved:person:x/split";
  auto node_hidden = Call("POST", split, "", user_token);
  EXPECT_EQ(node_hidden.status, 404);
  EXPECT_EQ(node_hidden.json["code"], "BRENNIC_GRAPH_NODE_NOT_FOUND");
  EXPECT_EQ(Call("POST", split, "", admin_token).status, 200);
}

}  // namespace
}  // namespace vantri::brennic::server
