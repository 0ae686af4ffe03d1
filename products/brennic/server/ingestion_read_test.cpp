// What the ingestion sources read in, as the server wires it: batches and
// fused entities for administrators and holders of the ingestion read
// permission, fused entities also behind the read filter, in the entity
// list and in global search.
#include "platform/db/crud.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/server/handler_testing.h"

namespace vantri::brennic::server {
namespace {

class IngestionReadTest : public testing::ServerTest {};

// Two gates are tested in turn. Without the permission the ingestion routes answer 403 and search
// leaves the entities out; with it the routes open, but the read filter still drops entities
// classified as secret.
TEST_F(IngestionReadTest, BatchesAndEntitiesNeedTheAdministratorOrTheReadPermission) {
  // The first label uses full-width letters and the second holds a soft hyphen, so neither equals
  // "secret" byte for byte; the filter has to fold them to match the policy.
  for (std::string label : {"ｓｅｃｒｅｔ", "sec\u00adret", "open"}) {
    fusion::FusedEntity e{.SourceID = 1, .BatchID = 1, .ExternalID = "x-" + label, .EntityType = "person",
                          .Properties = fusion::ToJSONSorted(
                              Json{{"name", "Zoltan " + label}, {"classification", label == "open" ? "" : label}}),
                          .Fingerprint = "fp:" + label};
    ASSERT_TRUE(db::Insert(c, db(), e));
  }
  DenySecretToUsers();
  const char* reads[] = {"/api/v1/ingestion/batches", "/api/v1/ingestion/batches/1",
                         "/api/v1/ingestion/batches/1/progress", "/api/v1/ingestion/entities?limit=1000"};
  for (const char* path : reads) {
    auto refused = Call("GET", path, "", user_token);
    EXPECT_EQ(refused.status, 403) << path << " " << refused.body;
    EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR") << path;
  }
  auto search = Call("GET", "/api/v1/search?q=Zoltan", "", user_token);
  ASSERT_EQ(search.status, 200);
  // Search is open to the user, so the missing permission shows as an empty result and not as a
  // refusal.
  EXPECT_EQ(search.json["data"]["categories"], Json::array()) << search.body;
  auto all = Call("GET", "/api/v1/ingestion/entities?limit=1000", "", admin_token);
  ASSERT_EQ(all.status, 200);
  for (const char* name : {"Zoltan open", "Zoltan ｓｅｃｒｅｔ", "Zoltan sec\u00adret"})
    EXPECT_NE(all.body.find(name), std::string::npos) << name;

  // The user keeps the token issued before the grant, so the next calls pass only if the
  // permission is looked up per request.
  GrantUser(kIngestionReadPermission);
  EXPECT_EQ(Call("GET", "/api/v1/ingestion/batches", "", user_token).status, 200);
  auto listed = Call("GET", "/api/v1/ingestion/entities?limit=1000", "", user_token);
  ASSERT_EQ(listed.status, 200);
  // Kept as raw text, because the names are searched for wherever the answer places them.
  const std::string found = Call("GET", "/api/v1/search?q=Zoltan", "", user_token).body;
  for (const std::string& body : {listed.body, found}) {
    EXPECT_NE(body.find("Zoltan open"), std::string::npos) << body;
    EXPECT_EQ(body.find("Zoltan ｓｅｃｒｅｔ"), std::string::npos) << body;
    EXPECT_EQ(body.find("Zoltan sec\u00adret"), std::string::npos) << body;
  }
}

}  // namespace
}  // namespace vantri::brennic::server
