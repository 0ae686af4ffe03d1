// Linked views and global search through the real brennic program: a filter
// merged and announced to the enabled links, a node the caller may not read
// left out of linked queries and search, and tasks and projects found only
// by members of their project.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "products/brennic/e2e/brennic_process.h"
#include "testing/command_output.h"

namespace vantri::brennic::e2e {
namespace {

class BrennicViewsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = p.Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = p.Login("admin", kAdminPassword).value("token", "");
    ASSERT_FALSE(admin.empty());
    ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"e2e-analyst","password":"e2e-analyst-pass"})")
                  .status,
              201);
    user = p.Login("e2e-analyst", "e2e-analyst-pass").value("token", "");
    ASSERT_FALSE(user.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << p.LogTail() << "\n";
  }
  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), user);
  }
  uint64_t View(const std::string& name) {
    auto r = Call("POST", "/views/sessions", Json{{"name", name}, {"view_type", "graph"}});
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body["data"]["id"].get<uint64_t>();
  }

  // A policy that hides what is classified "secret" from every reader.
  void DenySecretReads() {
    ASSERT_EQ(p.Call("POST", "/api/v1/access-policies",
                     R"({"name":"e2e-no-secret-reads","effect":"deny","resource_attrs":{"classification":"secret"},
                         "action":"read"})",
                     admin)
                  .status,
              201);
  }

  // A second account; its token.
  std::string Register(const std::string& name) {
    EXPECT_EQ(p.Call("POST", "/api/v1/auth/register",
                     Json{{"username", name}, {"password", name + "-pass-1"}}.dump())
                  .status,
              201);
    return p.Login(name, name + "-pass-1").value("token", "");
  }
  // Titles of one category of a search, in order.
  static std::vector<std::string> Titles(const Reply& r, const std::string& category) {
    std::vector<std::string> out;
    for (const auto& cat : r.body["data"]["categories"])
      if (cat["category"] == category)
        for (const auto& item : cat["items"]) out.push_back(item["title"].get<std::string>());
    return out;
  }

  Brennic p;
  std::string admin, user;
};

TEST_F(BrennicViewsE2E, FilterMergedOnceAndAnnouncedToEnabledLinks) {
  const uint64_t src = View("总览图"), a = View("地图"), b = View("时间线"), off = View("列表");
  for (auto [target, enabled] : {std::pair{a, true}, std::pair{b, true}, std::pair{off, false}}) {
    auto link = Call("POST", "/views/links",
                     Json{{"source_session_id", src}, {"target_session_id", target}, {"enabled", enabled}});
    ASSERT_EQ(link.status, 201) << link.text;
  }
  const std::string filter = "/views/sessions/" + std::to_string(src) + "/filter";
  const Json body{{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", "person"}}})},
                  {"source", "graph"}};
  for (int i = 0; i < 2; ++i) {
    auto applied = Call("POST", filter, body);
    ASSERT_EQ(applied.status, 200) << applied.text;
    EXPECT_EQ(applied.body["data"]["filters"].size(), 1u);
    EXPECT_EQ(applied.body["data"]["target_count"], 2);
  }
  auto stored = Call("GET", "/views/sessions/" + std::to_string(src));
  EXPECT_EQ(stored.body["data"]["filters"], body["exprs"]);
  auto links = Call("GET", "/views/links");
  EXPECT_EQ(links.body["data"].size(), 3u);
  // Deleting the view takes its links with it.
  EXPECT_EQ(Call("DELETE", "/views/sessions/" + std::to_string(src)).status, 200);
  EXPECT_EQ(Call("GET", "/views/links").body["data"], Json::array());
  EXPECT_EQ(Call("GET", "/views/sessions/" + std::to_string(src)).status, 404);
}

TEST_F(BrennicViewsE2E, HiddenNodeAbsentFromLinkedQueriesAndSearch) {
  for (const char* node : {R"({"id":"e2e:open","type":"suspect","label":"钱七公开","properties":{"phone":"13912345678"}})",
                           R"({"id":"e2e:hidden","type":"suspect","label":"钱七机密","properties":{"classification":"secret"}})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node, admin).status, 201);
  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  const uint64_t v = View("嫌疑人视图");
  ASSERT_EQ(Call("POST", "/views/sessions/" + std::to_string(v) + "/filter",
                 Json{{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", "suspect"}}})},
                      {"publish", false}})
                .status,
            200);
  for (const char* target : {"graph", "list"}) {
    auto linked = Call("GET", "/views/sessions/" + std::to_string(v) + "/linked?target=" + target);
    ASSERT_EQ(linked.status, 200) << linked.text;
    EXPECT_EQ(linked.body["data"]["count"], 1) << linked.text;
    EXPECT_NE(linked.text.find("e2e:open"), std::string::npos) << linked.text;
    EXPECT_EQ(linked.text.find("e2e:hidden"), std::string::npos) << linked.text;
    EXPECT_EQ(linked.text.find("13912345678"), std::string::npos) << linked.text;
  }
  auto found = Call("GET", "/search?q=%E9%92%B1%E4%B8%83");  // 钱七
  ASSERT_EQ(found.status, 200) << found.text;
  ASSERT_EQ(found.body["data"]["categories"].size(), 1u) << found.text;
  const Json& items = found.body["data"]["categories"][0]["items"];
  ASSERT_EQ(items.size(), 1u) << found.text;
  EXPECT_EQ(items[0]["id"], "e2e:open");
  EXPECT_EQ(items[0]["summary"], "phone=139****5678");
  EXPECT_EQ(Call("GET", "/search").status, 400);
  EXPECT_EQ(p.Call("GET", "/api/v1/search?q=x").status, 401);
}

// The read filter compares classifications as people read them: spellings of
// "secret" with invisible code points, assigned or still unassigned, control,
// format or tag characters, or in compatibility forms, are "secret" to a deny
// policy on it.
TEST_F(BrennicViewsE2E, InvisibleAndCompatibilitySpellingsOfAClassificationAreHidden) {
  const std::vector<std::string> spellings = {
      "sec\u00adret",        // soft hyphen
      "SEC\u200bRET",        // zero width space
      "secret\ufe0f",        // variation selector
      "\uff53\uff45\uff43\uff52\uff45\uff54",  // fullwidth
      "sec\u2065ret",        // default-ignorable, unassigned
      "sec\ufff0ret",        // default-ignorable, unassigned
      "secret\U000e0000",    // default-ignorable, unassigned
      "sec\U000e0fffret",    // default-ignorable, unassigned
      std::string("secret\0", 7),                 // control character
      "\x01SEC\x7fRET\u0085",                     // control characters
      "\U000e0001s\U000e0073ecret\U000e007f",      // tag characters
      "secret\ufff9",                              // format characters, not default-ignorable
      "sec\ufffbret\U000110bd",
      "\u0600secret\u06dd",
  };
  for (size_t i = 0; i < spellings.size(); ++i)
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes",
                     json::Write(Json{{"id", "e2e:s" + std::to_string(i)},
                                      {"type", "suspect"},
                                      {"label", "钱七" + std::to_string(i)},
                                      {"properties", {{"classification", spellings[i]}}}}),
                     admin)
                  .status,
              201);
  ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", R"({"id":"e2e:open","type":"suspect","label":"钱七公开"})", admin).status,
            201);
  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  auto found = Call("GET", "/search?q=%E9%92%B1%E4%B8%83");  // 钱七
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(Titles(found, "graph_nodes"), std::vector<std::string>{"钱七公开"}) << found.text;
}

// A hidden node answers as a missing one on the neighbour, subgraph and
// timeline reads around it: neighbours and subgraphs do not pass through it,
// as a subgraph's root it is missing, and its events take no place in a
// range or list page.
TEST_F(BrennicViewsE2E, AHiddenNodeInThePathOrTheTimelineAnswersAsAMissingOne) {
  for (const char* node : {R"({"id":"e2e:a","type":"suspect"})", R"({"id":"e2e:x","type":"suspect"})",
                           R"({"id":"e2e:mid","type":"suspect","properties":{"classification":"secret"}})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node, admin).status, 201) << node;
  for (const char* edge : {R"({"source":"e2e:a","target":"e2e:mid","type":"knows"})",
                           R"({"source":"e2e:mid","target":"e2e:x","type":"knows"})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/edges", edge, admin).status, 201) << edge;
  std::vector<std::string> hidden_events;
  for (auto [entity, time] : {std::pair{"e2e:mid", "2024-05-01T08:00:00Z"}, std::pair{"e2e:a", "2024-05-01T09:00:00Z"}}) {
    auto e = p.Call("POST", "/api/v1/timeline/events",
                    Json{{"title", "t"}, {"event_time", time}, {"event_type", "call"}, {"entity_id", entity}}.dump(), admin);
    ASSERT_EQ(e.status, 201) << e.text;
    if (std::string(entity) == "e2e:mid") hidden_events.push_back(std::to_string(e.body["data"]["id"].get<uint64_t>()));
  }
  const std::vector<std::string> reads = {
      "/graph/nodes/e2e:a/neighbors?depth=2",
      "/timeline/events/range?start=2024-05-01T00:00:00Z&end=2024-05-02T00:00:00Z&limit=1",
      "/timeline/events?event_type=call&limit=1",
      "/graph/subgraph?root_ids=e2e:a&depth=2",
      "/graph/subgraph?root_ids=e2e:mid&depth=1",
      "/graph/subgraph?root_ids=e2e:mid,e2e:none&types=other",
  };
  auto neighbours = p.Call("GET", "/api/v1" + reads[0], "", admin);
  ASSERT_EQ(neighbours.status, 200) << neighbours.text;
  EXPECT_EQ(neighbours.body["data"].size(), 2u) << neighbours.text;
  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  std::vector<std::string> seen;
  for (const auto& read : reads) {
    auto r = Call("GET", read);
    EXPECT_EQ(r.text.find("e2e:x"), std::string::npos) << read << " " << r.text;
    seen.push_back(std::to_string(r.status) + " " + r.text);
  }
  // The same answers once the hidden node and its events are gone (the
  // policy hides them from the administrator too while it holds).
  auto policies = p.Call("GET", "/api/v1/access-policies", "", admin);
  ASSERT_EQ(policies.status, 200) << policies.text;
  for (const auto& one : policies.body["data"])
    if (one["name"] == "e2e-no-secret-reads") {
      ASSERT_EQ(p.Call("DELETE", "/api/v1/access-policies/" + std::to_string(one["id"].get<uint64_t>()), "", admin).status, 200);
    }
  for (const auto& id : hidden_events) ASSERT_EQ(p.Call("DELETE", "/api/v1/timeline/events/" + id, "", admin).status, 200);
  ASSERT_EQ(p.Call("DELETE", "/api/v1/graph/nodes/e2e:mid", "", admin).status, 200);
  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  for (size_t i = 0; i < reads.size(); ++i) {
    auto r = Call("GET", reads[i]);
    EXPECT_EQ(std::to_string(r.status) + " " + r.text, seen[i]) << reads[i];
  }
}

// Readers of a node's neighbours while it is rewritten, classified,
// unclassified, deleted and made again, by two callers who see it
// differently (a policy hides what is secret from users, not from the
// administrator): no user's answer shows it classified, its unmasked phone,
// or the node behind it while it is hidden or gone; and after each write
// returns, both read the node as it was written (no text kept from before
// the write, none made for the other caller).
TEST_F(BrennicViewsE2E, NeighbourReadsRacingWritesShowNoHiddenOrStaleNode) {
  for (const char* node : {R"({"id":"e2e:a","type":"suspect"})", R"({"id":"e2e:x","type":"suspect"})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node, admin).status, 201) << node;
  auto put_mid = [&](int n, const char* classification) {
    return p.Call("POST", "/api/v1/graph/nodes",
                  json::Write(Json{{"id", "e2e:mid"},
                                   {"type", "suspect"},
                                   {"label", "mid-" + std::to_string(n)},
                                   {"properties", {{"classification", classification}, {"phone", "13912345678"}, {"n", n}}}}),
                  admin);
  };
  auto link_mid = [&] {
    for (const char* edge : {R"({"source":"e2e:a","target":"e2e:mid","type":"knows"})",
                             R"({"source":"e2e:mid","target":"e2e:x","type":"knows"})"})
      ASSERT_EQ(p.Call("POST", "/api/v1/graph/edges", edge, admin).status, 201) << edge;
  };
  ASSERT_EQ(put_mid(0, "open").status, 201);
  ASSERT_NO_FATAL_FAILURE(link_mid());
  ASSERT_EQ(p.Call("POST", "/api/v1/access-policies",
                   R"({"name":"e2e-users-no-secret","effect":"deny","subject_attrs":{"role":"User"},
                       "resource_attrs":{"classification":"secret"},"action":"read"})",
                   admin)
                .status,
            201);
  const std::string around = "/api/v1/graph/nodes/e2e:a/neighbors?depth=2";
  // Registration gives the role "User" when the program has it.
  vantri::testing::CommandOutput("sqlite3 " +
                                 vantri::testing::ShellQuote((p.WorkDir() / "data" / "brennic_platform.db").string()) +
                                 " \"INSERT INTO roles (role_name) VALUES ('User')\"");
  const std::string user_token = Register("e2e-reader");
  ASSERT_FALSE(user_token.empty());

  // What a user's answer may hold: x only with mid, mid never secret nor
  // with its phone in the clear.
  auto check = [](const Reply& r, std::string& fault) {
    if (r.status != 200) return fault = std::to_string(r.status) + " " + r.text, void();
    bool mid = false, x = false;
    for (const auto& n : r.body["data"]) {
      mid = mid || n["id"] == "e2e:mid";
      x = x || n["id"] == "e2e:x";
    }
    if (r.text.find("13912345678") != std::string::npos || r.text.find("secret") != std::string::npos || (x && !mid))
      fault = r.text;
  };
  std::atomic<bool> done{false};
  std::vector<std::string> faults(4);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < faults.size(); ++t)
    readers.emplace_back([&, t] {
      while (!done.load() && faults[t].empty()) check(p.Call("GET", around, "", user_token), faults[t]);
    });
  // Each write and the reads after it (their ASSERTs leave the step only,
  // so that the readers are always joined).
  auto write_and_read = [&](int i) {
    const int step = i % 3;  // 1: classified, 2: open again, 0: deleted and made again
    if (step == 0) {
      ASSERT_EQ(p.Call("DELETE", "/api/v1/graph/nodes/e2e:mid", "", admin).status, 200);
      for (const std::string* token : {static_cast<const std::string*>(&admin), &user_token}) {
        auto gone = p.Call("GET", around, "", *token);
        ASSERT_EQ(gone.status, 200) << gone.text;
        EXPECT_EQ(gone.body["data"].size(), 0u) << i << " " << gone.text;
      }
    }
    ASSERT_EQ(put_mid(i, step == 1 ? "secret" : "open").status, 201);
    if (step == 0) {
      ASSERT_NO_FATAL_FAILURE(link_mid());
    }
    for (const std::string* token : {static_cast<const std::string*>(&admin), &user_token}) {
      auto now = p.Call("GET", around, "", *token);
      ASSERT_EQ(now.status, 200) << now.text;
      if (token == &user_token) {
        std::string fault;
        check(now, fault);
        EXPECT_EQ(fault, "") << i;
        if (step == 1) {
          EXPECT_EQ(now.body["data"].size(), 0u) << i << " " << now.text;
          continue;
        }
      }
      ASSERT_EQ(now.body["data"].size(), 2u) << i << " " << now.text;
      EXPECT_EQ(now.body["data"][0]["id"], "e2e:mid") << now.text;
      EXPECT_EQ(now.body["data"][0]["label"], "mid-" + std::to_string(i)) << now.text;
      EXPECT_EQ(now.body["data"][0]["properties"]["n"], i) << now.text;
      EXPECT_EQ(now.text.find("13912345678"), std::string::npos) << now.text;
    }
  };
  for (int i = 1; i <= 45 && !HasFailure(); ++i) write_and_read(i);
  done = true;
  for (auto& r : readers) r.join();
  for (const auto& f : faults) EXPECT_EQ(f, "");
}

// Masking knows a sensitive property by its name as people read it: in
// capitals, in fullwidth letters, or with invisible code points inside.
TEST_F(BrennicViewsE2E, SensitivePropertiesAreMaskedUnderEverySpellingOfTheirName) {
  const std::vector<std::string> names = {"PHONE", "\uff50\uff48\uff4f\uff4e\uff45", "pho\u00adne", "Mobile\u200b",
                                          "\uff25\uff4d\uff41\uff49\uff4c"};
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string id = "e2e:m" + std::to_string(i);
    const std::string value = i == 4 ? "ana@example.com" : "13912345678";
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes",
                     json::Write(Json{{"id", id}, {"type", "suspect"}, {"label", "钱七"}, {"properties", {{names[i], value}}}}),
                     admin)
                  .status,
              201);
    auto got = Call("GET", "/graph/nodes/" + id);
    ASSERT_EQ(got.status, 200) << got.text;
    EXPECT_EQ(got.text.find(value), std::string::npos) << names[i] << ": " << got.text;
  }
}

// An ingested entity is as classified as its record says: a classification
// given as a list (each must be readable), or one left out of the mapped
// properties, still hides it from a reader whom a policy denies it.
TEST_F(BrennicViewsE2E, AnIngestedEntityKeepsTheClassificationOfItsRecord) {
  const Json source{{"name", "classified"},
                    {"source_type", "manual"},
                    {"connection_config",
                     {{"records", Json::array({Json{{"id", "f:list"}, {"name", "钱七列表"}, {"classification", {"internal", "secret"}}},
                                               Json{{"id", "f:raw"}, {"name", "钱七原始"}, {"classification", "secret"}},
                                               Json{{"id", "f:open"}, {"name", "钱七公开"}, {"classification", "internal"}}})}}},
                    {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}, {"property_fields", {"name"}}}}};
  auto made = p.Call("POST", "/api/v1/ingestion/sources", source.dump(), admin);
  ASSERT_EQ(made.status, 201) << made.text;
  // The list form is mapped with the classification, the other not.
  Json listed = source;
  listed["name"] = "classified-list";
  listed["connection_config"]["records"] = Json::array({source["connection_config"]["records"][0]});
  listed["mapping_config"]["property_fields"] = {"name", "classification"};
  auto made_list = p.Call("POST", "/api/v1/ingestion/sources", listed.dump(), admin);
  ASSERT_EQ(made_list.status, 201) << made_list.text;
  for (const auto& m : {made, made_list}) {
    auto run = p.Call("POST", "/api/v1/ingestion/sources/" + std::to_string(m.body["data"]["id"].get<uint64_t>()) + "/run",
                      "", admin);
    ASSERT_EQ(run.status, 200) << run.text;
  }
  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  Reply entities;
  for (int i = 0; i < 100; ++i) {
    entities = p.Call("GET", "/api/v1/ingestion/entities?limit=100", "", admin);
    if (entities.text.find("f:open") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(entities.status, 200) << entities.text;
  EXPECT_NE(entities.text.find("f:open"), std::string::npos) << entities.text;
  EXPECT_EQ(entities.text.find("f:list"), std::string::npos) << entities.text;
  EXPECT_EQ(entities.text.find("f:raw"), std::string::npos) << entities.text;
  auto found = p.Call("GET", "/api/v1/search?q=%E9%92%B1%E4%B8%83", "", admin);  // 钱七
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(found.text.find("钱七列表"), std::string::npos) << found.text;
  EXPECT_EQ(found.text.find("钱七原始"), std::string::npos) << found.text;
}

// The graph's counts are of what the caller may see: a hidden node and the
// edges that touch it count for no one denied it.
TEST_F(BrennicViewsE2E, GraphCountsLeaveOutWhatTheCallerMayNotSee) {
  auto counts = [&] {
    auto s = Call("GET", "/graph/stats");
    EXPECT_EQ(s.status, 200) << s.text;
    return std::pair{s.body["data"]["nodes"].get<int64_t>(), s.body["data"]["edges"].get<int64_t>()};
  };
  const auto before = counts();
  for (const char* node : {R"({"id":"e2e:c1","type":"suspect","label":"a"})", R"({"id":"e2e:c2","type":"suspect","label":"b"})",
                           R"({"id":"e2e:c3","type":"suspect","label":"c","properties":{"classification":"e2e-sealed"}})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node, admin).status, 201);
  for (const char* edge : {R"({"source":"e2e:c1","target":"e2e:c2","type":"knows"})",
                           R"({"source":"e2e:c1","target":"e2e:c3","type":"knows"})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/edges", edge, admin).status, 201);
  EXPECT_EQ(counts(), std::pair(before.first + 3, before.second + 2));
  ASSERT_EQ(p.Call("POST", "/api/v1/access-policies",
                   R"({"name":"e2e-sealed","effect":"deny","resource_attrs":{"classification":"e2e-sealed"},"action":"read"})",
                   admin)
                .status,
            201);
  EXPECT_EQ(counts(), std::pair(before.first + 2, before.second + 1));
}

TEST_F(BrennicViewsE2E, SearchShowsTasksAndProjectsOfTheCallersProjectsOnly) {
  const std::string owner = Register("e2e-owner");
  auto me = p.Call("GET", "/api/v1/auth/me", "", user);
  const std::string user_id = me.body["data"].value("user_id", "");
  ASSERT_FALSE(user_id.empty()) << me.text;
  // Two projects of another account; the caller is a viewer of the second.
  for (const char* suffix : {"甲", "乙"}) {
    auto made = p.Call("POST", "/api/v1/collab/projects", Json{{"name", std::string("检索案") + suffix}}.dump(), owner);
    ASSERT_EQ(made.status, 201) << made.text;
    const std::string project = "/api/v1/collab/projects/" + std::to_string(made.body["data"]["id"].get<uint64_t>());
    auto task = p.Call("POST", project + "/tasks", Json{{"title", std::string("检索任务") + suffix}}.dump(), owner);
    ASSERT_EQ(task.status, 201) << task.text;
    if (std::string(suffix) == "乙") {
      ASSERT_EQ(p.Call("POST", project + "/members", Json{{"user_id", user_id}, {"role", "viewer"}}.dump(), owner)
                    .status,
                201);
    }
  }
  const std::string q = "/api/v1/search?q=%E6%A3%80%E7%B4%A2";  // 检索
  auto mine = p.Call("GET", q, "", user);
  ASSERT_EQ(mine.status, 200) << mine.text;
  EXPECT_EQ(Titles(mine, "tasks"), std::vector<std::string>{"检索任务乙"}) << mine.text;
  EXPECT_EQ(Titles(mine, "projects"), std::vector<std::string>{"检索案乙"}) << mine.text;
  EXPECT_EQ(mine.text.find("甲"), std::string::npos) << mine.text;
  // An outsider finds neither; the administrator finds both.
  auto outsider = p.Call("GET", q, "", Register("e2e-outsider"));
  ASSERT_EQ(outsider.status, 200) << outsider.text;
  EXPECT_EQ(outsider.body["data"]["categories"], Json::array()) << outsider.text;
  EXPECT_EQ(outsider.body["data"]["total"], 0);
  auto all = p.Call("GET", q, "", admin);
  EXPECT_EQ(Titles(all, "tasks").size(), 2u) << all.text;
  EXPECT_EQ(Titles(all, "projects").size(), 2u) << all.text;
}

// A comparison that names a hidden entity answers, byte for byte, as one
// that names a missing ID in its place: the hidden entity's days put no
// bucket on the shared axis.
TEST_F(BrennicViewsE2E, ACompareNamingAHiddenEntityAnswersAsOneNamingAMissingId) {
  for (const char* node : {R"({"id":"e2e:cmp-hid","type":"suspect","properties":{"classification":"secret"}})",
                           R"({"id":"e2e:cmp-open","type":"suspect"})"})
    ASSERT_EQ(p.Call("POST", "/api/v1/graph/nodes", node, admin).status, 201) << node;
  for (auto [entity, time] : {std::pair{"e2e:cmp-hid", "2026-03-15T08:00:00Z"},
                              std::pair{"e2e:cmp-hid", "2026-12-01T08:00:00Z"},
                              std::pair{"e2e:cmp-open", "2026-06-10T08:00:00Z"}}) {
    auto e = p.Call("POST", "/api/v1/timeline/events",
                    Json{{"title", "t"}, {"event_time", time}, {"event_type", "call"}, {"entity_id", entity}}.dump(), admin);
    ASSERT_EQ(e.status, 201) << e.text;
  }
  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
    return s;
  };
  for (const std::string bucket : {"day", "month"})
    for (const std::string others : {",e2e:cmp-none", ",e2e:cmp-open,e2e:cmp-none", ",e2e:cmp-none,e2e:cmp-open"}) {
      auto hidden = Call("GET", "/timeline/compare?bucket=" + bucket + "&entity_ids=e2e:cmp-hid" + others);
      auto missing = Call("GET", "/timeline/compare?bucket=" + bucket + "&entity_ids=e2e:cmp-gone" + others);
      ASSERT_EQ(hidden.status, 200) << hidden.text;
      EXPECT_EQ(replaced(hidden.text, "e2e:cmp-hid", "e2e:cmp-gone"), missing.text) << bucket << others;
      EXPECT_EQ(hidden.text.find("-03"), std::string::npos) << hidden.text;
      EXPECT_EQ(hidden.text.find("-12"), std::string::npos) << hidden.text;
    }
}

// A resolution run over a secret and a public record of one external ID
// writes a representative node that no reader denied the secret one sees
// (the policy made after the run, as one may be at any time):
// neither its label nor its members' IDs reach the analyst through the
// graph or search. A node of public members only stays readable.
TEST_F(BrennicViewsE2E, ARepresentativeNodeOfAHiddenMemberIsHiddenWithIt) {
  auto ingest = [&](const std::string& name, Json records) {
    auto made = p.Call("POST", "/api/v1/ingestion/sources",
                       Json{{"name", name},
                            {"source_type", "manual"},
                            {"connection_config", {{"records", std::move(records)}}},
                            {"mapping_config",
                             {{"node_type", "person"}, {"id_field", "id"}, {"label_field", "name"},
                              {"property_fields", {"phone"}}}}}
                           .dump(),
                       admin);
    EXPECT_EQ(made.status, 201) << made.text;
    const uint64_t id = made.body["data"].value("id", uint64_t{0});
    auto run = p.Call("POST", "/api/v1/ingestion/sources/" + std::to_string(id) + "/run", "", admin);
    EXPECT_EQ(run.status, 200) << run.text;
    const std::string batch = "/api/v1/ingestion/batches/" + std::to_string(run.body["data"].value("id", uint64_t{0}));
    std::string status;
    for (int i = 0; i < 300 && (status.empty() || status == "running"); ++i) {
      status = p.Call("GET", batch, "", admin).body["data"].value("status", "");
      if (status == "running") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, "success");
    return id;
  };
  // The secret record first: it is the cluster's lower ID.
  const uint64_t a = ingest("hidden-first", Json::array({Json{{"id", "rp-1"}, {"name", "钱七机密"}, {"classification", "secret"}},
                                                         Json{{"id", "rp-2"}, {"name", "孙九公开"}}}));
  const uint64_t b = ingest("open-second", Json::array({Json{{"id", "rp-1"}, {"name", "钱七公开"}},
                                                        Json{{"id", "rp-2"}, {"name", "孙九公开"}}}));
  auto job = p.Call("POST", "/api/v1/resolution/jobs",
                    Json{{"name", "rp"}, {"entity_type", "person"}, {"source_ids", {a, b}}}.dump(), admin);
  ASSERT_EQ(job.status, 201) << job.text;
  auto run = p.Call("POST", "/api/v1/resolution/jobs/" + std::to_string(job.body["data"].value("id", uint64_t{0})) + "/run",
                    "", admin);
  ASSERT_EQ(run.status, 200) << run.text;
  ASSERT_EQ(run.body["data"]["status"], "completed") << run.text;
  // Both clusters and their nodes were written.
  ASSERT_EQ(sqlite3Shell(p, "SELECT group_concat(representative_id, ',') FROM "
                          "(SELECT representative_id FROM entity_clusters ORDER BY representative_id)"),
            "resolved:person:rp-1,resolved:person:rp-2");
  const std::string hidden_id = sqlite3Shell(p, "SELECT id FROM fused_entities WHERE external_id = 'rp-1' "
                                                "AND source_id = " + std::to_string(a));
  ASSERT_FALSE(hidden_id.empty());

  ASSERT_NO_FATAL_FAILURE(DenySecretReads());
  EXPECT_EQ(Call("GET", "/graph/nodes/resolved:person:rp-1").status, 404);
  auto open = Call("GET", "/graph/nodes/resolved:person:rp-2");
  EXPECT_EQ(open.status, 200) << open.text;
  for (const std::string path : {"/graph/nodes", "/search?q=%E9%92%B1%E4%B8%83"}) {  // 钱七
    auto got = Call("GET", path);
    ASSERT_EQ(got.status, 200) << path << ": " << got.text;
    EXPECT_EQ(got.text.find("钱七机密"), std::string::npos) << path << ": " << got.text;
    EXPECT_EQ(got.text.find("resolved:person:rp-1"), std::string::npos) << path << ": " << got.text;
  }
  // The open node is listed; it names only its own members.
  auto nodes = Call("GET", "/graph/nodes");
  ASSERT_TRUE(nodes.body["data"].is_array()) << nodes.text;
  bool listed = false;
  for (const auto& n : nodes.body["data"]) {
    listed = listed || n.value("id", "") == "resolved:person:rp-2";
    if (!n.contains("properties") || !n["properties"].contains("entity_ids")) continue;
    for (const auto& e : n["properties"]["entity_ids"]) {
      EXPECT_NE(e.dump(), hidden_id) << n.dump();
    }
  }
  EXPECT_TRUE(listed) << nodes.text;
}

}  // namespace
}  // namespace vantri::brennic::e2e
