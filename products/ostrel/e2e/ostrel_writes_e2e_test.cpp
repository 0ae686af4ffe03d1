// Updates of the real ostrel program raced by two administrators at once:
// each update writes what it changes, so two changes of different fields
// both stay, and an update of a row deleted meanwhile never brings it back.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>

#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_api.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/at_once.h"

namespace vantri::ostrel::e2e {
namespace {

constexpr const char* kPassword = "e2e-Writes-admin-7734";

// Every test gets a server process of its own and a client signed in as admin, so rows made by one
// test are not met by another. The helpers run tries of two requests at once and return how many
// tries went wrong, and the tests expect 0.
class OstrelWritesE2E : public ::testing::Test {
 protected:
  // The order matters: the address is known only once the process runs, and the login goes out
  // through Api while token is still empty. A failed ASSERT here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    auto started = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
    api.emplace(proc.BaseURL());
    auto r = Api("POST", "/api/v1/auth/login", Json{{"username", "admin"}, {"password", kPassword}});
    ASSERT_EQ(r.status, 200) << r.text;
    token = r.body["token"].get<std::string>();
  }
  void TearDown() override {
    // HasFailure is asked before Terminate, so the log tail covers failures of SetUp and the test
    // body, not a bad exit code.
    if (HasFailure()) std::cout << "---- ostrel log ----\n" << proc.LogTail() << "---- end of log ----\n";
    EXPECT_EQ(proc.Terminate(), 0);
  }

  // Status 0 is taken as a call that got no HTTP answer, with the reason in text. ADD_FAILURE
  // records it without leaving the function, which FAIL could not do here because the function
  // returns a value.
  Answer Api(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt) {
    Answer a = api->Call(method, path, body, token);
    if (a.status == 0) ADD_FAILURE() << method << " " << path << ": " << a.text;
    return a;
  }
  static Json Data(const Answer& a) { return a.Data(); }

  // Runs a and b at once, `tries` times.
  static void Race(int tries, const std::function<void(int)>& a, const std::function<void(int)>& b) {
    // Both sides get the same try number i, and k only picks the side. The lambda holds i, a and b
    // by reference, so both calls must have ended before AtOnce returns.
    for (int i = 0; i < tries; ++i) testing::AtOnce(2, [&](int k) { k == 0 ? a(i) : b(i); });
  }

  // Two administrators change two different fields of one row at once,
  // `tries` times: the tries after which the row lacks one of the changes.
  // `read` gives the row as its GET shows it (default: GET path).
  int LostChanges(const std::string& path, const std::string& field_a, const std::string& field_b,
                  const std::function<std::string(int)>& value_a, const std::function<std::string(int)>& value_b,
                  int tries, std::function<Json()> read = nullptr) {
    // The default reader holds path by reference, which is fine because it is used only within
    // this call.
    if (!read) read = [&] { return Data(Api("GET", path)); };
    int lost = 0;
    for (int i = 0; i < tries; ++i) {
      // One race per loop step, so the row is read after each pair; with more, the next pair would
      // overwrite a lost change before anyone saw it. The inner try number is therefore 0 each
      // time and is ignored in favour of the outer i.
      Race(
          1, [&](int) { EXPECT_EQ(Api("PUT", path, Json{{field_a, value_a(i)}}).status, 200); },
          [&](int) { EXPECT_EQ(Api("PUT", path, Json{{field_b, value_b(i)}}).status, 200); });
      const Json got = read();
      // In try 7 of the object type race the row must hold 订单7 and orders_7. If one update wrote
      // back the whole row it had read earlier, the other field would still show its value from
      // try 6. A missing row or field counts as lost too, and is_object comes first because
      // value() throws on anything but an object.
      if (!got.is_object() || got.value(field_a, "") != value_a(i) || got.value(field_b, "") != value_b(i)) ++lost;
    }
    return lost;
  }
  // An update racing the delete of its row, `tries` times: the tries after
  // which the row is there again.
  int Resurrected(const std::function<std::string(int)>& create, const std::string& field, int tries) {
    int back = 0;
    for (int i = 0; i < tries; ++i) {
      // create must give a fresh row each time, since the row of the previous try has been
      // deleted.
      const std::string path = create(i);
      Race(
          1, [&](int) { EXPECT_EQ(Api("DELETE", path).status, 200); },
          [&](int) {
            // Both orders are right: 200 when the update came before the delete, 404 when it came
            // after. Any other status is a failure of its own.
            const int status = Api("PUT", path, Json{{field, "changed"}}).status;
            EXPECT_TRUE(status == 200 || status == 404) << status;
          });
      // Whichever request came first, the row must be gone now. A 200 here means the update
      // inserted it again.
      if (Api("GET", path).status != 404) ++back;
    }
    return back;
  }

  OstrelProcess proc;
  // Optional because the client needs the base URL, which exists only after proc has started.
  std::optional<e2e::Api> api;
  std::string token;
};

// A change is lost only if the two requests overlap closely, which a single try may miss, hence
// many tries.
constexpr int kTries = 120;

// Numbered("orders_") called with 3 gives orders_3, so each try writes a value no earlier try
// wrote. The prefix is captured by value because the returned function outlives the parameter.
std::function<std::string(int)> Numbered(std::string prefix) {
  return [prefix](int i) { return prefix + std::to_string(i); };
}

TEST_F(OstrelWritesE2E, TwoChangesOfOneOntologyRecordBothStay) {
  auto type = Api("POST", "/api/v1/ontology/objects", Json{{"name", "order_race"}, {"base_table", "orders"}});
  ASSERT_EQ(type.status, 200) << type.text;
  // The property and the link below belong to this type, so it must stay in place for the whole
  // test.
  const uint64_t type_id = Data(type)["id"].get<uint64_t>();
  const std::string types = "/api/v1/ontology/objects/" + std::to_string(type_id);
  EXPECT_EQ(LostChanges(types, "display_name", "base_table", Numbered("订单"), Numbered("orders_"), kTries), 0);

  auto prop = Api("POST", "/api/v1/ontology/properties",
                  Json{{"object_type_id", type_id}, {"name", "amount"}, {"column_name", "amount"}});
  ASSERT_EQ(prop.status, 200) << prop.text;
  const std::string props = "/api/v1/ontology/properties/" + std::to_string(Data(prop)["id"].get<uint64_t>());
  EXPECT_EQ(LostChanges(props, "display_name", "column_name", Numbered("金额"), Numbered("amount_"), kTries), 0);

  // The link runs from the type to itself, so one object type is enough.
  auto link = Api("POST", "/api/v1/ontology/links",
                  Json{{"name", "self"}, {"source_object_type_id", type_id}, {"target_object_type_id", type_id}});
  ASSERT_EQ(link.status, 200) << link.text;
  const std::string links = "/api/v1/ontology/links/" + std::to_string(Data(link)["id"].get<uint64_t>());
  // Only two values are used, so they alternate: from the second try on, each write differs from
  // the one before, and a lost one shows up as the old value.
  auto cardinality = [](int i) { return std::string(i % 2 ? "N:M" : "N:1"); };
  EXPECT_EQ(LostChanges(links, "name", "cardinality", Numbered("self_"), cardinality, kTries), 0);
}

TEST_F(OstrelWritesE2E, AMaskingChangeStaysBesideADescriptionChange) {
  auto col = Api("POST", "/api/v1/security/sensitive-columns",
                 Json{{"table_name", "customers"}, {"column_name", "phone"}, {"masking_method", "partial_mask"}});
  ASSERT_EQ(col.status, 200) << col.text;
  const std::string path = "/api/v1/security/sensitive-columns/" + std::to_string(Data(col)["id"].get<uint64_t>());
  // Try 0 writes full_mask because the row was created with partial_mask; the other way round, a
  // change lost in the first try would go unnoticed.
  auto method = [](int i) { return std::string(i % 2 ? "partial_mask" : "full_mask"); };
  EXPECT_EQ(LostChanges(path, "masking_method", "description", method, Numbered("手机号 "), kTries), 0);
}

TEST_F(OstrelWritesE2E, TwoChangesOfOneTestCaseBothStay) {
  auto tc = Api("POST", "/api/v1/evaluation/test-cases",
                Json{{"category", "simple_select"}, {"question", "订单数"}, {"expected_sql", "SELECT 1"}});
  ASSERT_EQ(tc.status, 201) << tc.text;
  const std::string id = Data(tc)["id"].get<std::string>();
  // Finds the case by id in the list instead of reading it by its own path. If it is not on the
  // page, the null returned makes LostChanges count the try as lost.
  auto listed = [&] {
    const Json page = Data(Api("GET", "/api/v1/evaluation/test-cases?page_size=100"));
    for (const auto& item : page.value("items", Json::array()))
      if (item["id"] == id) return item;
    return Json();
  };
  EXPECT_EQ(LostChanges("/api/v1/evaluation/test-cases/" + id, "question", "expected_sql", Numbered("订单数 "),
                        Numbered("SELECT "), kTries, listed),
            0);
}

TEST_F(OstrelWritesE2E, AnUpdateNeverBringsBackADeletedRecord) {
  auto object_type = [&](int i) {
    auto r = Api("POST", "/api/v1/ontology/objects", Json{{"name", "gone_" + std::to_string(i)}, {"base_table", "t"}});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(r.status, 200) << r.text;
    return "/api/v1/ontology/objects/" + std::to_string(Data(r)["id"].get<uint64_t>());
  };
  EXPECT_EQ(Resurrected(object_type, "display_name", 40), 0);
  auto column = [&](int i) {
    auto r = Api("POST", "/api/v1/security/sensitive-columns",
                 Json{{"table_name", "gone"}, {"column_name", "c" + std::to_string(i)}});
    EXPECT_EQ(r.status, 200) << r.text;
    return "/api/v1/security/sensitive-columns/" + std::to_string(Data(r)["id"].get<uint64_t>());
  };
  EXPECT_EQ(Resurrected(column, "description", 40), 0);
  // Templates are addressed by name, not by id, so the number in the name keeps a later try from
  // finding the template of an earlier one.
  auto prompt = [&](int i) {
    const std::string name = "gone_" + std::to_string(i);
    auto r = Api("POST", "/api/v1/prompts/templates", Json{{"name", name}, {"content", "v1"}});
    EXPECT_EQ(r.status, 201) << r.text;
    return "/api/v1/prompts/templates/" + name;
  };
  EXPECT_EQ(Resurrected(prompt, "content", 40), 0);
}

// Two updates of one template at once make two versions, one of them active.
TEST_F(OstrelWritesE2E, TwoTemplateUpdatesAtOnceMakeTwoVersions) {
  const std::string path = "/api/v1/prompts/templates/twice";
  ASSERT_EQ(Api("POST", "/api/v1/prompts/templates", Json{{"name", "twice"}, {"content", "v1"}}).status, 201);
  // Atomic because both racing threads add to it.
  std::atomic<int> refused{0};
  auto update = [&](std::string content) { refused += Api("PUT", path, Json{{"content", content}}).status != 200; };
  // All 40 pairs run without a read in between, since versions add up and can be counted at the
  // end.
  Race(
      40, [&](int i) { update("a" + std::to_string(i)); }, [&](int i) { update("b" + std::to_string(i)); });
  EXPECT_EQ(refused, 0);
  const Json versions = Data(Api("GET", path + "/versions"))["versions"];
  // One version from the create and two from each of the 40 pairs: 1 + 2 * 40 = 81. Two updates
  // that took the same version would leave fewer.
  ASSERT_EQ(versions.size(), 81u);
  int active = 0;
  for (const auto& v : versions) active += v["active"] == true;
  EXPECT_EQ(active, 1);
}

}  // namespace
}  // namespace vantri::ostrel::e2e
