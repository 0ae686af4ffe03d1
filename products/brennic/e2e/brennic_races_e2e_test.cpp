// Two clients changing one record at once through the real program, on
// SQLite and on PostgreSQL (VANTRI_TEST_PG_DSN): each try starts both
// requests together (a barrier), then reads the record back; what either
// of them changed must still be there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <barrier>
#include <functional>
#include <thread>

#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

// Whether two requests truly overlap depends on timing, so one try can pass by luck. Each race is
// repeated this often, and every try of it has to keep both changes.
constexpr int kTries = 120;

// A null body is sent as an empty one (see call), which is how the DELETE of a filter travels.
struct Request {
  std::string method, path;
  Json body;
};

// One kind of race: the record it makes for try i (its path), the two
// requests that meet, and whether the record read back keeps both.
struct RaceCase {
  // Only used in failure messages, to tell which race broke.
  std::string name;
  // Gets the administrator's token and the try number. An empty path means there is no record to
  // race on, and lost() then gives up the case.
  std::function<std::string(const Brennic&, const std::string&, int)> create;
  // Both get the path that create returned, and the same try number, so they always aim at one
  // record.
  std::function<Request(const std::string&, int)> first, second;
  // Sees the "data" of the read made after both replies, and rebuilds the expected values from the
  // try number.
  std::function<bool(const Json&, int)> kept;
};

// The record's path; empty when it was not made.
std::string created(const Reply& r, const std::string& prefix) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. The failure is
  // recorded here and the empty path tells the caller to stop.
  EXPECT_EQ(r.status, 201) << r.text;
  if (r.status != 201) return "";
  // With prefix "/api/v1/map/layers" and id 7 this gives "/api/v1/map/layers/7". The prefix is
  // where the record is read, which need not be where it was posted: tasks are posted below their
  // project.
  return prefix + "/" + std::to_string(r.body["data"]["id"].get<uint64_t>());
}

// Unique names across runs on one PostgreSQL database.
std::string tag(const char* what, int i) {
  // The process id is read once, so equal arguments give equal text throughout a run: in process
  // 4711, tag("event", 3) is "event-4711-3" each time. The kept checks rely on this to rebuild
  // what the requests sent.
  static const std::string run = std::to_string(::getpid());
  return std::string(what) + "-" + run + "-" + std::to_string(i);
}

// A manual source whose settings hold a password (stored sealed, read
// back as password_set); its path.
std::string sourceWithPassword(const Brennic& b, const std::string& token, const std::string& name, int i) {
  // The name must differ from try to try, so callers pass one built with tag; the password differs
  // too.
  const std::string path =
      created(b.Call("POST", "/api/v1/ingestion/sources",
                     Json{{"name", name},
                          {"source_type", "manual"},
                          {"connection_config", {{"password", tag("pw", i)}}},
                          {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}}}}
                         .dump(),
                     token),
              "/api/v1/ingestion/sources");
  // Without a record there is nothing to read back, and created has already recorded the failure.
  if (path.empty()) return path;
  // The whole settings object is compared, so a reply that also showed the password under any key
  // would fail here, before the race begins.
  auto shown = b.Call("GET", path, "", token);
  EXPECT_EQ(shown.body["data"]["connection_config"], (Json{{"password_set", true}})) << shown.text;
  return path;
}

// The parameter is "sqlite" or "postgres". Each test gets its own program and logs in as the
// administrator before its body runs.
class RacesE2E : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The database is settled before Run starts the program. A returned reason means this database
    // can't be used here.
    if (auto skip = useDatabase(p, GetParam(), own_db)) {
      // GTEST_SKIP returns from SetUp, so the program is not started and the test body does not
      // run.
      GTEST_SKIP() << *skip;
    }
    auto st = p.Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    // Stops a run that would report results for one database while the program in fact uses the
    // other.
    ASSERT_EQ(onPostgres(p), GetParam() == "postgres") << p.LogTail();
    admin = p.Login("admin", kAdminPassword)["token"];
  }

  // Dumping a null Json would send the text "null", so a null body becomes an empty string
  // instead.
  Reply call(const Request& r) const { return p.Call(r.method, r.path, r.body.is_null() ? "" : r.body.dump(), admin); }

  // Both requests of each try released together; the tries whose record
  // lost one of the two changes.
  int lost(const RaceCase& rc) {
    // Counts tries, not changes: a try that lost both changes still adds one.
    int lost = 0;
    for (int i = 0; i < kTries; ++i) {
      const std::string path = rc.create(p, admin, i);
      // -1 rather than 0, so that the caller's comparison with 0 fails. The pattern rule case
      // needs this: an empty rule list yields an empty path without recording a failure of its
      // own.
      if (path.empty()) return -1;
      // Built before the barrier, so that after the release each thread has nothing left to do but
      // send.
      const Request a = rc.first(path, i), b = rc.second(path, i);
      // Two arrivals open it: this thread and the other one. Neither sends its request until both
      // are there.
      std::barrier start(2);
      Reply ra, rb;
      // Captures by reference: rb is written in this thread and may be read only after the join.
      std::thread other([&] {
        start.arrive_and_wait();
        rb = call(b);
      });
      start.arrive_and_wait();
      ra = call(a);
      // Must come before rb is read and before any return, since destroying a thread that was not
      // joined ends the whole test program.
      other.join();
      // Read only once both replies are in, so it shows the state after both writes.
      auto now = p.Call("GET", path, "", admin);
      // A refused request or a failed read says nothing about lost changes, so the case ends at
      // the first one with -1 instead of being counted.
      for (const Reply* r : {&ra, &rb, &now}) {
        if (r->status == 200) continue;
        ADD_FAILURE() << rc.name << ": " << r->status << " " << r->text;
        return -1;
      }
      if (!rc.kept(now.body["data"], i)) ++lost;
    }
    return lost;
  }

  Brennic p;
  std::string admin;
  // Kept in the fixture, not in SetUp, so that what useDatabase puts here lives on through the
  // test body.
  std::optional<vantri::testing::TestDB> own_db;
};

// The cases run one after another against one program and one database. In most of them the two
// requests name different fields, so a write of the whole record from an earlier read would undo
// the other request.
TEST_P(RacesE2E, TwoUpdatesOfOneRecordBothStay) {
  const std::vector<RaceCase> cases = {
      {"timeline event",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/timeline/events",
                               Json{{"title", tag("event", i)}, {"event_time", "2026-01-01T00:00:00Z"}}.dump(), t),
                        "/api/v1/timeline/events");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"title", tag("title", i)}}}; },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"description", tag("about", i)}}}; },
       [](const Json& d, int i) { return d["title"] == tag("title", i) && d["description"] == tag("about", i); }},
      {"map feature",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/map/features",
                               Json{{"name", tag("feature", i)}, {"geometry_type", "point"}, {"coordinates", {8.5, 47.3}}}
                                   .dump(),
                               t),
                        "/api/v1/map/features");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"name", tag("name", i)}}}; },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"region", tag("region", i)}}}; },
       [](const Json& d, int i) { return d["name"] == tag("name", i) && d["region"] == tag("region", i); }},
      {"map layer",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/map/layers", Json{{"name", tag("layer", i)}}.dump(), t),
                        "/api/v1/map/layers");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"name", tag("name", i)}}}; },
       [](const std::string& path, int) { return Request{"PUT", path, {{"visible", false}}}; },
       [](const Json& d, int i) { return d["name"] == tag("name", i) && d["visible"] == false; }},
      {"view session and a filter",
       [](const Brennic& b, const std::string& t, int i) {
         // This race pairs two routes: a PUT on the session itself and a POST on its filter
         // sub-route, both of which show in the session read back.
         return created(b.Call("POST", "/api/v1/views/sessions",
                               Json{{"name", tag("view", i)}, {"view_type", "graph"}}.dump(), t),
                        "/api/v1/views/sessions");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"description", tag("about", i)}}}; },
       [](const std::string& path, int i) {
         return Request{"POST", path + "/filter",
                        {{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", tag("v", i)}}})},
                         {"publish", false}}};
       },
       [](const Json& d, int i) {
         // The array and size checks come first because indexing a missing element of a const Json
         // is undefined. Exactly one filter may be there, the one this try sent.
         return d["description"] == tag("about", i) && d["filters"].is_array() && d["filters"].size() == 1 &&
                d["filters"][0]["value"] == tag("v", i);
       }},
      {"two filters applied to one view",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/views/sessions",
                               Json{{"name", tag("filtered", i)}, {"view_type", "list"}}.dump(), t),
                        "/api/v1/views/sessions");
       },
       [](const std::string& path, int i) {
         // The two requests filter on different fields, "type" here and "region" in the other, and
         // both filters must end up in the view.
         return Request{"POST", path + "/filter",
                        {{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", tag("a", i)}}})},
                         {"publish", false}}};
       },
       [](const std::string& path, int i) {
         return Request{"POST", path + "/filter",
                        {{"exprs", Json::array({Json{{"field", "region"}, {"op", "eq"}, {"value", tag("b", i)}}})},
                         {"publish", false}}};
       },
       [](const Json& d, int i) {
         // Either filter may land first, so the values are looked for in the text of the whole
         // list, not at fixed positions. The size check also rules out a filter stored twice.
         const std::string text = d["filters"].dump();
         return d["filters"].size() == 2 && text.find(tag("a", i)) != std::string::npos &&
                text.find(tag("b", i)) != std::string::npos;
       }},
      {"view session and a cleared filter",
       [](const Brennic& b, const std::string& t, int i) {
         const std::string path = created(b.Call("POST", "/api/v1/views/sessions",
                                                 Json{{"name", tag("cleared", i)}, {"view_type", "map"}}.dump(), t),
                                          "/api/v1/views/sessions");
         // Put in place before the race, so that the DELETE has something to clear and a PUT that
         // wrote back its earlier read would make the filter reappear.
         const Json filter{{"exprs", Json::array({Json{{"field", "type"}, {"op", "eq"}, {"value", "x"}}})},
                           {"publish", false}};
         EXPECT_EQ(b.Call("POST", path + "/filter", filter.dump(), t).status, 200);
         return path;
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"description", tag("about", i)}}}; },
       [](const std::string& path, int) { return Request{"DELETE", path + "/filter", nullptr}; },
       [](const Json& d, int i) {
         // A cleared filter may read back as null or as an empty list; both count as cleared.
         return d["description"] == tag("about", i) && (d["filters"].is_null() || d["filters"].empty());
       }},
      {"ingestion source",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/ingestion/sources",
                               Json{{"name", tag("source", i)},
                                    {"source_type", "manual"},
                                    {"connection_config", {{"records", Json::array()}}},
                                    {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}}}}
                                   .dump(),
                               t),
                        "/api/v1/ingestion/sources");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"display_name", tag("shown", i)}}}; },
       [](const std::string& path, int) { return Request{"PUT", path, {{"enabled", false}}}; },
       [](const Json& d, int i) {
         // The request only sends enabled as false; the status has to follow it to "disabled", so
         // both are checked.
         return d["display_name"] == tag("shown", i) && d["enabled"] == false && d["status"] == "disabled";
       }},
      // The password sent back masked ("****") keeps the stored one; the
      // settings themselves are the stored ones, so only a write of an
      // earlier read could undo the other request.
      {"ingestion source: its password sent back masked, and its display name",
       [](const Brennic& b, const std::string& t, int i) { return sourceWithPassword(b, t, tag("sealed", i), i); },
       [](const std::string& path, int i) {
         // The description travels in the same request as the masked password, so the check can
         // tell that this request took effect.
         return Request{"PUT", path, {{"description", tag("about", i)}, {"connection_config", {{"password", "****"}}}}};
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"display_name", tag("shown", i)}}}; },
       [](const Json& d, int i) {
         // value() yields false when password_set is missing, so a lost password counts as a lost
         // change rather than reading an absent key.
         return d["description"] == tag("about", i) && d["display_name"] == tag("shown", i) &&
                d["connection_config"].value("password_set", false);
       }},
      // One request keeps the password (masked), the other removes it
      // (settings without password and password_set): a keep that wrote the
      // settings it read before would bring the removed password back.
      {"ingestion source: its password sent back masked, and removed",
       [](const Brennic& b, const std::string& t, int i) { return sourceWithPassword(b, t, tag("unsealed", i), i); },
       [](const std::string& path, int i) {
         // The outcome is the same in either order: a removal that comes last takes the password
         // away, and a keep that comes last finds none to keep.
         return Request{"PUT", path, {{"display_name", tag("shown", i)}, {"connection_config", {{"password", "****"}}}}};
       },
       [](const std::string& path, int) { return Request{"PUT", path, {{"connection_config", Json::object()}}}; },
       [](const Json& d, int i) {
         // The display name proves the keeping request was applied; the two absent keys prove the
         // removal was.
         return d["display_name"] == tag("shown", i) && d["connection_config"].is_object() &&
                !d["connection_config"].contains("password_set") && !d["connection_config"].contains("password");
       }},
      {"collaboration task",
       [](const Brennic& b, const std::string& t, int i) {
         // A task lives in a project, so each try makes a fresh project first.
         const std::string project =
             created(b.Call("POST", "/api/v1/collab/projects", Json{{"name", tag("tasks", i)}}.dump(), t),
                     "/api/v1/collab/projects");
         // Spelled std::string() because both returns of the lambda must have the same type for it
         // to be deduced.
         if (project.empty()) return std::string();
         return created(b.Call("POST", project + "/tasks", Json{{"title", tag("task", i)}}.dump(), t),
                        "/api/v1/collab/tasks");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"title", tag("title", i)}}}; },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"priority", i % 2 ? "high" : "low"}}}; },
       [](const Json& d, int i) { return d["title"] == tag("title", i) && d["priority"] == (i % 2 ? "high" : "low"); }},
      // One built-in rule, changed anew by every try.
      {"pattern rule",
       [](const Brennic& b, const std::string& t, int) {
         // Nothing is created here: the record is whichever rule is listed first, and it carries
         // the values of earlier tries. The severity therefore alternates: try 4 sends "低" over
         // the "高" of try 3, so a lost write shows as the old value.
         auto rules = b.Call("GET", "/api/v1/patterns/rules", "", t);
         EXPECT_EQ(rules.status, 200) << rules.text;
         if (rules.status != 200 || rules.body["data"].empty()) return std::string();
         return "/api/v1/patterns/rules/" + std::to_string(rules.body["data"][0]["id"].get<uint64_t>());
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"description", tag("about", i)}}}; },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"severity", i % 2 ? "高" : "低"}}}; },
       [](const Json& d, int i) { return d["description"] == tag("about", i) && d["severity"] == (i % 2 ? "高" : "低"); }},
      // Every update names the title; the type and the entity only when they change.
      {"intelligence report: its type, and its entity",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/reports", Json{{"title", tag("report", i)}}.dump(), t),
                        "/api/v1/reports");
       },
       [](const std::string& path, int i) {
         // Odd tries send "incident", even ones "analysis".
         return Request{"PUT", path, {{"title", tag("title", i)}, {"report_type", i % 2 ? "incident" : "analysis"}}};
       },
       [](const std::string& path, int i) {
         // Carries the very title the first request sends, so the order of the two title writes
         // makes no difference.
         return Request{"PUT", path, {{"title", tag("title", i)}, {"entity_id", tag("entity", i)}}};
       },
       [](const Json& d, int i) {
         // The title is left out of the check because both requests write the same one, so it
         // could not show a loss.
         return d["report_type"] == (i % 2 ? "incident" : "analysis") && d["entity_id"] == tag("entity", i);
       }},
      {"collaboration project",
       [](const Brennic& b, const std::string& t, int i) {
         return created(b.Call("POST", "/api/v1/collab/projects", Json{{"name", tag("project", i)}}.dump(), t),
                        "/api/v1/collab/projects");
       },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"name", tag("name", i)}}}; },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"description", tag("about", i)}}}; },
       [](const Json& d, int i) { return d["name"] == tag("name", i) && d["description"] == tag("about", i); }},
      // Disabled, so that the denials decide nothing of the other cases.
      {"access policy switched to deny",
       [](const Brennic& b, const std::string& t, int i) {
         // Starts as "allow" so that the switch to "deny" is a visible change. The other request
         // sets the priority to 10 + i, for example 13 in try 3.
         return created(b.Call("POST", "/api/v1/access-policies",
                               Json{{"name", tag("policy", i)}, {"effect", "allow"}, {"action", "read"}, {"enabled", false}}
                                   .dump(),
                               t),
                        "/api/v1/access-policies");
       },
       [](const std::string& path, int) { return Request{"PUT", path, {{"effect", "deny"}}}; },
       [](const std::string& path, int i) { return Request{"PUT", path, {{"priority", 10 + i}}}; },
       [](const Json& d, int i) { return d["effect"] == "deny" && d["priority"] == 10 + i; }},
  };
  // EXPECT lets the remaining cases run after one fails. The result is 0 when each try kept both
  // changes, the number of failed tries otherwise, and -1 when the case was broken off.
  for (const auto& rc : cases) EXPECT_EQ(lost(rc), 0) << rc.name << " (of " << kTries << " tries)";
}

// A split reads the merged node and writes it back; a merge into the same
// node at that moment must keep the node it absorbed.
TEST_P(RacesE2E, ASplitBesideAMergeKeepsTheMergedNode) {
  // The id is stored as the property "from" as well, so the merged node shows whose properties it
  // holds.
  auto node = [&](const std::string& id) {
    auto r = p.Call("POST", "/api/v1/graph/nodes",
                    Json{{"id", id}, {"type", "person"}, {"label", id}, {"properties", {{"from", id}}}}.dump(), admin);
    EXPECT_EQ(r.status, 201) << r.text;
  };
  // Returns the reply unchecked, because it also runs in the second thread; the callers check it
  // once they hold it.
  auto merge = [&](const std::string& primary, const std::string& secondary) {
    return p.Call("POST", "/api/v1/graph/nodes/merge",
                  Json{{"primary_id", primary}, {"secondary_ids", {secondary}}}.dump(), admin);
  };
  // One primary node serves all tries, so merges and splits of earlier tries leave their marks on
  // it.
  const std::string primary = tag("race:p", 0);
  node(primary);
  node(tag("race:first", 0));
  // Done before the loop so that the split of the first try already has a merged node to work on.
  auto first = merge(primary, tag("race:first", 0));
  ASSERT_EQ(first.status, 200) << first.text;
  int lost = 0;
  for (int i = 0; i < kTries; ++i) {
    // A new node for each try, so an id left from an earlier merge can't pass for this one.
    const std::string absorbed = tag("race:q", i);
    node(absorbed);
    std::barrier start(2);
    Reply split, merged;
    std::thread other([&] {
      start.arrive_and_wait();
      merged = merge(primary, absorbed);
    });
    start.arrive_and_wait();
    split = p.Call("POST", "/api/v1/resolution/reviews/" + primary + "/split", "", admin);
    other.join();
    // The merge has to succeed whichever request comes first. Checked after the join, because
    // ASSERT returns from the test.
    ASSERT_EQ(merged.status, 200) << merged.text;
    // The split may find the node unmerged once an earlier split won.
    ASSERT_TRUE(split.status == 200 || split.status == 409) << split.text;
    auto now = p.Call("GET", "/api/v1/graph/nodes/" + primary, "", admin);
    ASSERT_EQ(now.status, 200) << now.text;
    // References into now, so they are valid only within this round of the loop.
    const Json& props = now.body["data"]["properties"];
    const Json& ids = props["merged_entity_ids"];
    // Both halves are needed: the absorbed id must be listed, and "from" must hold its value. In
    // try 5 that is the id tag("race:q", 5), not the primary's own id or that of an earlier node.
    if (std::find(ids.begin(), ids.end(), Json(absorbed)) == ids.end() || props["from"] != absorbed) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << kTries << " tries";
}

// The parameter doubles as the test name's suffix, so a failure tells which database it happened
// on. gtest allows only letters, digits and underscores there, which a new value must respect.
INSTANTIATE_TEST_SUITE_P(Databases, RacesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantri::brennic::e2e
