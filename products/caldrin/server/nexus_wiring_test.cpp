// Federated search through the program's router: each catalogue's read rule
// for the caller.
#include <gtest/gtest.h>

#include "products/caldrin/server/handler_testing.h"

namespace vantri::caldrin::server {
namespace {

class NexusWiringTest : public testing::HandlerTest {
 protected:
  // Checks the status and that the total equals the number of hits, then returns the URIs as a
  // set, so order and repeats do not matter. The query goes into the URL as given and must already
  // be percent-encoded.
  std::set<std::string> types(const std::string& q, const std::string& auth, const std::string& scopes = "") {
    auto a = Api("GET", "/nexus/search?q=" + q + "&limit=50" + (scopes.empty() ? "" : "&scopes=" + scopes), "", auth);
    EXPECT_EQ(a.status, 200) << a.body;
    std::set<std::string> out;
    for (const auto& h : a.json["data"]["hits"]) out.insert(std::string(h["uri"]));
    EXPECT_EQ(a.json["data"]["total"], a.json["data"]["hits"].size());
    return out;
  }
};

TEST_F(NexusWiringTest, EachCatalogueShowsWhatTheCallerMayRead) {
  // Both names contain "order", so only the owner decides which of the two a caller sees.
  ASSERT_TRUE(DB().Exec(c,
                        "INSERT INTO cd_datasets (id, rid, name, description, source_type, owner, created_at, updated_at) "
                        "VALUES ('d1','r-boss','order exports','', 'upload', 'id-boss', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP),"
                        " ('d2','r-plain','order sample','', 'upload', 'id-plain', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
  auto admin = types("order", Boss());
  EXPECT_TRUE(admin.contains("object://caldrin/order"));
  EXPECT_TRUE(admin.contains("dataset://caldrin/r-boss"));
  EXPECT_TRUE(admin.contains("dataset://caldrin/r-plain"));
  auto plain = types("order", "Bearer " + Token("id-plain", "plain"));
  EXPECT_FALSE(plain.contains("object://caldrin/order"));
  EXPECT_FALSE(plain.contains("dataset://caldrin/r-boss"));
  EXPECT_TRUE(plain.contains("dataset://caldrin/r-plain"));
  // The same user and query now find the type that was hidden above, so the read permission alone
  // makes the difference.
  Grant("id-plain", {"ontology:order:read"});
  EXPECT_TRUE(types("order", "Bearer " + Token("id-plain", "plain"), "objects").contains("object://caldrin/order"));

  auto blank = Api("GET", "/nexus/search?q=%20", "", Boss());
  EXPECT_EQ(blank.status, 422);
  EXPECT_EQ(blank.json["error"], "查询词 q 不能为空");
  auto counted = DB().Query(c, "SELECT COUNT(*) FROM cx_search_stats");
  ASSERT_TRUE(counted);
  // One row for each of the three successful searches above: the administrator's, the plain user's
  // and the one after the grant.
  EXPECT_EQ((*counted)[0].Text(0), "3");  // the blank query is not counted
}


// A token of another program of the suite: an admin roles claim, or a user
// id unknown here, reads nothing beyond its own; wildcards stay in its rows.
TEST_F(NexusWiringTest, ClaimsAndWildcardsGrantNothing) {
  ASSERT_TRUE(DB().Exec(c,
                        "INSERT INTO cd_datasets (id, rid, name, description, source_type, owner, created_at, updated_at) "
                        "VALUES ('d1','r-boss','order exports','', 'upload', 'id-boss', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
  ASSERT_TRUE(DB().Exec(c,
                        "INSERT INTO dashboards (id, name, description, owner_id, created_at, updated_at) "
                        "VALUES (7, 'order board', '', 'id-boss', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
  // The signed admin role does not help a user id this program does not know: the request is
  // refused before any search.
  EXPECT_EQ(Api("GET", "/nexus/search?q=order", "", "Bearer " + Token("id-ghost", "ghost", Json::array({"admin"}))).status,
            401);
  // "%25" decodes to "%", which makes the pattern "%%%" and matches every name, while "_" makes
  // "%_%" and matches every name that is not empty. The boss's rows therefore match, and only the
  // read rules keep them out.
  for (const char* q : {"order", "%25", "_"}) {
      auto seen = types(q, Plain());
      EXPECT_FALSE(seen.contains("object://caldrin/order")) << q;
      EXPECT_FALSE(seen.contains("dataset://caldrin/r-boss")) << q;
      EXPECT_FALSE(seen.contains("dashboard://caldrin/7")) << q;
    }
  // The same wildcard finds both rows for the administrator, which shows that the absences above
  // are not failed matches.
  auto boss = types("%25", Boss());
  EXPECT_TRUE(boss.contains("dataset://caldrin/r-boss"));
  EXPECT_TRUE(boss.contains("dashboard://caldrin/7"));
}

}  // namespace
}  // namespace vantri::caldrin::server
