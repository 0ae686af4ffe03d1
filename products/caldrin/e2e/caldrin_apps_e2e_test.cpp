// Applications and the marketplace through the real caldrin program over
// its demo warehouse: a page whose detail follows the first customer of
// its list, an action run from the page once per key and audited, another
// user's reads and refusals; an application published twice and installed
// twice as suffixed copies, refused installs and failed ones that leave
// nothing behind, and an object item only the administrator installs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/at_once.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "e2e-signing-key-7d2b9f4a1c6e3058b7d9f2a4c6e8b1d3";

// Runs the sqlite3 command-line tool on a database the program may have open. The timeout of 10000
// ms waits out its locks, and -readonly prevents writes unless write is set. Because 2>&1 joins
// errors to the output, an error text comes back as the result, and a silent write returns "". The
// SQL stands in double quotes for the shell, so callers must escape any double quote in it.
std::string Sqlite3(const std::filesystem::path& file, const std::string& sql, bool write = false) {
  const std::string cmd =
      std::string("sqlite3 ") + (write ? "" : "-readonly ") + "-cmd '.timeout 10000' '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A cell as text: a text itself, any other value its JSON.
std::string semanticText(const Json& v) { return v.is_string() ? v.get<std::string>() : json::Write(v); }

// GoogleTest builds a new fixture for every test, so every test starts its own program and
// registers its own second user. The strings admin and bob hold what SignIn returned and go into
// Call as auth; the registration is sent with an empty auth.
class CaldrinAppsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    auto r = Call("POST", "/auth/register", Json{{"username", "bob"}, {"password", "bob-pass-1"}});
    ASSERT_EQ(r.status, 201) << r.body;
    bob = SignIn(client, proc.BaseURL(), "bob", "bob-pass-1");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  // Checks the HTTP status only and returns the "data" part. An install that fails still answers
  // 200 with "status" set to "failed" in its record, so callers must compare that field too. The
  // check is not fatal: the test goes on after a mismatch.
  Json Ok(const Answer& a, int status = 200) {
    EXPECT_EQ(a.status, status) << a.body;
    return a.json["data"];
  }
  // Ids are looked up by name, so no test depends on the order in which the demo types were
  // stored. After a recorded failure the result is 0.
  uint64_t TypeID(const std::string& name) {
    auto types = Call("GET", "/ontology/objects", nullptr, admin);
    for (const auto& t : types.json["data"])
      if (t["object_type"]["name"] == name) return t["object_type"]["id"];
    ADD_FAILURE() << "no object type " << name << ": " << types.body.substr(0, 300);
    return 0;
  }
  // Reads the program's own records directly, past its API, so a test can tell what is stored from
  // what is answered. Warehouse reads the separate demo database that the purchase action writes
  // to.
  std::string Platform(const std::string& sql, bool write = false) {
    return Sqlite3(proc.WorkDir() / "data" / "caldrin_platform.db", sql, write);
  }
  std::string Warehouse(const std::string& sql) { return Sqlite3(proc.WorkDir() / "data" / "caldrin_demo.db", sql); }
  // A new application of the admin with one page; its id and the page's.
  std::pair<uint64_t, uint64_t> NewApp(const std::string& name) {
    // The body names bob as owner while the admin sends the request; the first test checks that
    // the stored owner is still the admin.
    uint64_t app = Ok(Call("POST", "/apps", Json{{"name", name}, {"display_name", name}, {"owner_id", "bob"}}, admin), 201)["id"];
    uint64_t page = Ok(Call("POST", "/apps/" + std::to_string(app) + "/pages", Json{{"name", "home"}}, admin), 201)["id"];
    return {app, page};
  }
  uint64_t AddComponent(uint64_t app, uint64_t page, const Json& body) {
    return Ok(Call("POST", "/apps/" + std::to_string(app) + "/pages/" + std::to_string(page) + "/components", body, admin),
              201)["id"];
  }

  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin, bob;
};

TEST_F(CaldrinAppsE2E, APageFollowsItsListAndRunsItsActionOncePerKey) {
  const uint64_t customer = TypeID("customer");
  const uint64_t request = TypeID("purchase_request");
  auto [app, page] = NewApp("crm");
  const std::string A = "/apps/" + std::to_string(app), P = "/apps/pages/" + std::to_string(page);
  EXPECT_EQ(Platform("SELECT owner_id FROM applications WHERE id = " + std::to_string(app)),
            Call("GET", "/me", nullptr, admin).json["data"]["user_id"].get<std::string>());
  // Descending order makes the first row the customer with the highest id, which the warehouse can
  // confirm by MAX. The binding lists customer_id first, so it is cell 0 of a row.
  const uint64_t list = AddComponent(app, page, {{"component_type", "table"}, {"title", "客户"}, {"position_y", 0},
      {"data_binding", {{"object_type_id", customer}, {"properties", {"customer_id", "name"}},
                        {"order_by", {{{"field", "customer_id"}, {"desc", true}}}}, {"page_size", 3}}}});
  // The placeholder stands for the id of the selected row. The data request below sends empty
  // params, so the value has to come from the list's first row.
  const uint64_t detail = AddComponent(app, page, {{"component_type", "object_detail"}, {"title", "详情"}, {"position_y", 1},
      {"data_binding", {{"mode", "object_detail"}, {"object_type_id", customer}, {"object_id", "{{selectedRowId}}"}}}});
  // The mapping links the request's param qty to the action's quantity: the 4 sent below must end
  // up in the quantity column.
  AddComponent(app, page, {{"component_type", "button"}, {"title", "采购"}, {"position_y", 2}, {"object_type_id", request},
      {"data_binding", {{"mode", "action_trigger"},
                        {"action_trigger", {{"action_name", "create_purchase_request"}, {"param_mapping", {{"qty", "quantity"}}}}}}}});

  const Json data = Ok(Call("POST", A + "/pages/" + std::to_string(page) + "/data", Json{{"params", Json::object()}}, admin));
  ASSERT_EQ(data["components"].size(), 3u) << data;
  const Json& rows = data["components"][0]["rows"];
  ASSERT_EQ(rows.size(), 3u) << data;
  EXPECT_EQ(data["components"][0]["component_id"], list);
  const Json& shown = data["components"][1];
  EXPECT_EQ(shown["component_id"], detail);
  ASSERT_EQ(shown["rows"].size(), 1u) << shown;
  EXPECT_EQ(Warehouse("SELECT MAX(customer_id) FROM customers"), semanticText(rows[0][0]));
  // The detail shows the customer of the list's first row.
  const auto cols = shown["columns"].get<std::vector<std::string>>();
  // The detail's binding names no properties, so its customer_id column is found by name rather
  // than by an assumed place.
  const auto key = std::find(cols.begin(), cols.end(), "customer_id");
  ASSERT_NE(key, cols.end()) << shown;
  EXPECT_EQ(shown["rows"][0][key - cols.begin()], rows[0][0]);
  EXPECT_EQ(data["components"][2]["action"]["action_name"], "create_purchase_request");

  // Another user: nothing of a draft, reads of a published one, no writes.
  EXPECT_EQ(Call("GET", A, nullptr, bob).status, 404);
  EXPECT_EQ(Call("GET", A + "/pages", nullptr, bob).status, 404);
  Ok(Call("POST", A + "/publish", nullptr, admin));
  EXPECT_EQ(Ok(Call("GET", A, nullptr, bob))["status"], "published");
  auto put = Call("PUT", A, Json{{"description", "mine now"}}, bob);
  EXPECT_EQ(put.status, 403) << put.body;
  EXPECT_EQ(put.json["error"], "需要 admin 权限");
  // Three executions share this key. Bob's refused one comes first, yet the admin's first still
  // answers "success" and not "replayed": a refusal must not use up the key.
  const Json run = {{"idempotency_key", "e2e-app-1"}, {"params", {{"product_id", 1}, {"qty", 4}}}};
  EXPECT_EQ(Call("POST", P + "/actions/create_purchase_request/execute", run, bob).status, 403);

  // Two calls with one key must add one row, so the count goes from n to n + 1 and not to n + 2.
  const std::string before = Warehouse("SELECT COUNT(*) FROM purchase_requests");
  EXPECT_EQ(Ok(Call("POST", P + "/actions/create_purchase_request/execute", run, admin))["status"], "success");
  EXPECT_EQ(Ok(Call("POST", P + "/actions/create_purchase_request/execute", run, admin))["status"], "replayed");
  EXPECT_EQ(Warehouse("SELECT COUNT(*) FROM purchase_requests"), std::to_string(std::stoi(before) + 1));
  EXPECT_EQ(Warehouse("SELECT quantity FROM purchase_requests ORDER BY purchase_request_id DESC LIMIT 1"), "4");
  // The audit writer is asynchronous: wait for both events to land.
  const std::string admin_id = Call("GET", "/me", nullptr, admin).json["data"]["user_id"];
  // The loop polls at most 100 times with 100 ms between, about 10 seconds, and leaves early once
  // the count is 2. The check after it reports the last count seen.
  std::string audited;
  for (int i = 0; i < 100 && audited != "2"; ++i, std::this_thread::sleep_for(100ms))
    audited = Platform("SELECT COUNT(*) FROM caldrin_audit_log WHERE event_type = 'APP_ACTION_TRIGGER' AND user_id = '" +
                       admin_id + "' AND ref_id = '" + std::to_string(page) + "'");
  EXPECT_EQ(audited, "2");
}

TEST_F(CaldrinAppsE2E, PublishedApplicationsInstallAsCopiesAndFailedInstallsLeaveNothing) {
  auto [app, page] = NewApp("shop");
  // One page with two components: two installs must give 2 × 2 = 4 component rows, the number
  // checked below.
  for (int i = 0; i < 2; ++i) AddComponent(app, page, {{"component_type", "text"}, {"title", "t"}, {"position_y", i}});
  const Json body = {{"source_type", "app"}, {"source_id", std::to_string(app)}, {"meta", {{"tags", {"sales"}}}}};
  const Json first = Ok(Call("POST", "/marketplace/items", body, admin));
  const Json second = Ok(Call("POST", "/marketplace/items", body, admin));
  // Offering the same source again must update the one item rather than make a second: same id,
  // version 2.
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["version"], 2);
  const std::string item = "/marketplace/items/" + first["id"].get<std::string>();
  EXPECT_EQ(Call("POST", item + "/publish", nullptr, bob).status, 403);

  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::system_clock::now();
    EXPECT_EQ(Ok(Call("POST", item + "/install", nullptr, bob))["status"], "success");
    // The next install in another second, so that its suffix differs.
    while (std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) ==
           std::chrono::floor<std::chrono::seconds>(start))
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Platform("SELECT COUNT(DISTINCT name) FROM applications WHERE name LIKE 'shop_imported_%' AND owner_id <> ''"), "2");
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM app_components c JOIN app_pages p ON p.id = c.page_id JOIN applications a "
                     "ON a.id = p.application_id WHERE a.name LIKE 'shop_imported_%'"),
            "4");
  EXPECT_EQ(Ok(Call("GET", item, nullptr, bob))["downloads"], 2);

  // Counted after the two good installs, so it already holds their copies and must not change
  // through the failures.
  const std::string apps_before = Platform("SELECT COUNT(*) FROM applications");
  // Broken in the store, and refused halfway (the second component).
  for (const std::string& payload :
       {std::string("{broken"),
        std::string(R"({"format":"json","content":{"application":{"name":"half","display_name":"h"},"pages":[{"page":{"name":"p"},"components":[{"component_type":"text","title":"ok"},{"component_type":"nope","title":"t"}]}]}})")}) {
    // The payload crosses two layers of quoting: a single quote is doubled for the SQL literal,
    // and a double quote gets a backslash for the shell string that Sqlite3 builds. So {"a"
    // becomes {\"a\" here, and the shell strips the backslashes again.
    std::string quoted;
    for (char ch : payload) quoted += ch == '\'' ? std::string("''") : ch == '"' ? std::string("\\\"") : std::string(1, ch);
    EXPECT_EQ(Platform("UPDATE cm_items SET payload = '" + quoted + "' WHERE id = '" + first["id"].get<std::string>() + "'", true), "");
    const Json rec = Ok(Call("POST", item + "/install", nullptr, bob));
    EXPECT_EQ(rec["status"], "failed") << rec;
    EXPECT_FALSE(rec.contains("target_ref") && !rec["target_ref"].get<std::string>().empty());
  }
  // The second payload is refused at its component "nope", which follows an application, a page
  // and one valid component, so a leftover would show as an extra application or as a page named
  // p.
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM applications"), apps_before);
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM app_pages WHERE name = 'p'"), "0");
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM cm_installs WHERE status = 'failed'"), "2");
  // The 4 are the two successes and the two failures: the list keeps failed installs too.
  EXPECT_EQ(Ok(Call("GET", item + "/installs", nullptr, bob))["total"], 4);

  // Unlike the broken payloads, which answer 200 with a failed record, an unlisted item is refused
  // by the HTTP status itself, 422.
  Ok(Call("PUT", item, Json{{"status", "unlisted"}}, admin));
  auto unlisted = Call("POST", item + "/install", nullptr, bob);
  EXPECT_EQ(unlisted.status, 422) << unlisted.body;
  EXPECT_EQ(unlisted.json["error"], "unlisted 商品不可安装");
}

TEST_F(CaldrinAppsE2E, OnlyTheAdministratorInstallsAnObjectType) {
  const uint64_t request = TypeID("purchase_request");
  const Json item = Ok(Call("POST", "/marketplace/items",
                            Json{{"source_type", "object"}, {"source_id", std::to_string(request)}}, admin));
  EXPECT_EQ(item["name"], "purchase_request");
  const std::string id = item["id"];
  // The source moved out of the way, so that the import creates the type anew.
  EXPECT_EQ(Platform("UPDATE ontology_object_types SET name = 'purchase_request_old' WHERE name = 'purchase_request'; "
                     "UPDATE ontology_actions SET name = name || '_old' WHERE object_type_id = " + std::to_string(request),
                     true),
            "");
  // Bob's attempt comes before the admin's, so a type it left behind would disturb the result
  // expected from the admin's import.
  const Json refused = Ok(Call("POST", "/marketplace/items/" + id + "/install", nullptr, bob));
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], "AUTHZ_ERROR: 需要 admin 权限");
  const Json installed = Ok(Call("POST", "/marketplace/items/" + id + "/install", nullptr, admin));
  EXPECT_EQ(installed["status"], "success") << installed;
  EXPECT_EQ(installed["target_ref"], "ontology:imported=1");
  EXPECT_EQ(Platform("SELECT COUNT(*) FROM ontology_object_types WHERE name = 'purchase_request'"), "1");
}

// A metric item: refused to an installer without the type's write right,
// installed by the administrator as a suffixed copy that answers as the
// original, and a failure after its first records leaves no copy.
TEST_F(CaldrinAppsE2E, AMetricItemInstallsAsAWorkingCopyOrNotAtAll) {
  const Json item = Ok(Call("POST", "/marketplace/items", Json{{"source_type", "metric"}, {"source_id", "aov"}}, bob));
  EXPECT_EQ(item["item_type"], "metric");
  const std::string id = item["id"];
  const std::string path = "/marketplace/items/" + id;
  // Puts the row counts of three tables into one string such as "3|5|4", so one comparison covers
  // entities, measures and metrics at once.
  const std::string counts = "SELECT (SELECT COUNT(*) FROM metric_entities) || '|' || (SELECT COUNT(*) FROM "
                             "metric_measures) || '|' || (SELECT COUNT(*) FROM caldrin_metrics)";
  const std::string before = Platform(counts);

  const Json refused = Ok(Call("POST", path + "/install", nullptr, bob));
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_EQ(refused["error"], "AUTHZ_ERROR: 无对象写入权限（ontology:order:write）");
  const Json installed = Ok(Call("POST", path + "/install", nullptr, admin));
  ASSERT_EQ(installed["status"], "success") << installed;
  const std::string target = installed["target_ref"];
  // Fatal, because the next line cuts off the 7 characters of "metric:" without looking:
  // "metric:aov_imported_x" gives "aov_imported_x".
  ASSERT_TRUE(target.starts_with("metric:aov_imported_")) << target;
  const std::string copy = target.substr(7);
  // SQLite prints a true comparison as 1, so "1" means that the copy belongs to the admin who
  // installed it, not to bob who made the item.
  EXPECT_EQ(Platform("SELECT m.owner = u.id FROM caldrin_metrics m, users u WHERE m.name = '" + copy +
                     "' AND u.username = 'admin'"),
            "1");
  // The copy's measures are its own entity's, named as the original's.
  EXPECT_EQ(Platform("SELECT e.name LIKE 'sales_imported_%', ms.name, n.name, d.name FROM caldrin_metrics m JOIN "
                     "metric_entities e ON e.id = m.entity_id JOIN metric_measures ms ON ms.id = m.measure_id AND "
                     "ms.entity_id = e.id LEFT JOIN metric_measures n ON n.id = m.numerator_measure_id LEFT JOIN "
                     "metric_measures d ON d.id = m.denominator_measure_id WHERE m.name = '" + copy + "'"),
            "1|aov||");
  // Both metrics are queried with the same dimension, so equal rows show that the copy gives the
  // original's values for each created_at.
  auto query = [&](const std::string& name) {
    return Ok(Call("POST", "/metrics/query", Json{{"name", name}, {"dimensions", {"created_at"}}}, admin))["rows"];
  };
  EXPECT_EQ(query(copy), query("aov"));

  // Broken after the entity, its dimension and its measures were made.
  EXPECT_EQ(Platform("UPDATE cm_items SET payload = replace(payload, '\\\"measure\\\":\\\"aov\\\"', "
                     "'\\\"measure\\\":\\\"zzz\\\"') WHERE id = '" + id + "'",
                     true),
            "");
  // This is the state with one good copy. It must differ from before, which proves that the counts
  // notice an install; without that, the equality after the failed install would show nothing.
  const std::string after = Platform(counts);
  EXPECT_NE(after, before);
  // Waits over one second, so that the next copy gets a new suffix and the install fails for the
  // broken measure and not for a name already taken.
  std::this_thread::sleep_for(1100ms);
  const Json failed = Ok(Call("POST", path + "/install", nullptr, admin));
  EXPECT_EQ(failed["status"], "failed") << failed;
  // No measure is called zzz, so the metric is left without its measure_id, which is what this
  // message reports.
  EXPECT_EQ(failed["error"], "VALIDATION_ERROR: measure_id 与 entity_id 必填");
  EXPECT_EQ(Platform(counts), after);
  EXPECT_EQ(Ok(Call("GET", path, nullptr, bob))["downloads"], 1);
}


// A publish, a page change and a component change racing the delete of
// their application: once the delete answered, nothing of it is stored
// again, and the writes that lost answer 404.
TEST_F(CaldrinAppsE2E, WritesRacingADeleteNeverBringTheApplicationBack) {
  int revived = 0, deleted = 0;
  // The order of the requests varies with timing, so one round proves little. Each round uses a
  // fresh application because the delete consumes it.
  for (int i = 0; i < 60; ++i) {
    auto [app, page] = NewApp("race_" + std::to_string(i));
    const uint64_t comp = AddComponent(app, page, {{"component_type", "text"}, {"title", "t"}});
    const std::string A = "/apps/" + std::to_string(app), Pg = A + "/pages/" + std::to_string(page);
    Answer answers[4];
    testing::AtOnce(4, [&](int k) {
      switch (k) {
        case 0: answers[k] = Call("DELETE", A, nullptr, admin); break;
        case 1: answers[k] = Call("POST", A + "/publish", nullptr, admin); break;
        case 2: answers[k] = Call("PUT", Pg, Json{{"name", "moved"}, {"path", "/p"}}, admin); break;
        default:
          answers[k] = Call("PUT", Pg + "/components/" + std::to_string(comp), Json{{"title", "changed"}}, admin);
      }
    });
    ASSERT_EQ(answers[0].status, 200) << answers[0].body;
    ++deleted;
    // A write that came before the delete answers 200, and one that came after it answers 404; any
    // other status is a failure.
    for (int k = 1; k < 4; ++k) EXPECT_TRUE(answers[k].status == 200 || answers[k].status == 404) << answers[k].body;
    // The three counts are added up, so "0" means that application, page and component are all
    // gone; a component written back alone would give "1". The result is compared as text, so an
    // error from sqlite3 counts as revived too.
    const std::string left =
        Platform("SELECT (SELECT COUNT(*) FROM applications WHERE id = " + std::to_string(app) +
                 ") + (SELECT COUNT(*) FROM app_pages WHERE id = " + std::to_string(page) +
                 ") + (SELECT COUNT(*) FROM app_components WHERE id = " + std::to_string(comp) + ")");
    if (left != "0") ++revived;
  }
  EXPECT_EQ(revived, 0) << "of " << deleted << " deletes";
}

// Two owners' changes of different fields of one item sent at once: both
// stay.
TEST_F(CaldrinAppsE2E, RacingChangesOfAnItemKeepEachOthersFields) {
  auto [app, page] = NewApp("kept");
  (void)page;
  const Json made = Ok(Call("POST", "/marketplace/items",
                            Json{{"source_type", "app"}, {"source_id", std::to_string(app)}}, admin));
  const std::string item = "/marketplace/items/" + made["id"].get<std::string>();
  int lost = 0;
  // The item is reused, and the round number in both values makes a stale field visible: in round
  // 7, a change that wrote back the whole item as it had read it could leave "name 6" or "text 6".
  for (int i = 0; i < 40; ++i) {
    const std::string name = "name " + std::to_string(i), text = "text " + std::to_string(i);
    testing::AtOnce(2, [&](int k) {
      auto a = Call("PUT", item, k == 0 ? Json{{"name", name}} : Json{{"description", text}}, admin);
      EXPECT_EQ(a.status, 200) << a.body;
    });
    const Json got = Ok(Call("GET", item, nullptr, admin));
    if (got["name"] != name || got["description"] != text) ++lost;
  }
  EXPECT_EQ(lost, 0);
}

// Two archives of one published application: exactly one wins, the other
// is refused, and the application stays archived.
TEST_F(CaldrinAppsE2E, OfTwoRacingArchivesOneWins) {
  int not_one = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string A = "/apps/" + std::to_string(NewApp("status_" + std::to_string(i)).first);
    Ok(Call("POST", A + "/publish", nullptr, admin));
    Answer twice[2];
    testing::AtOnce(2, [&](int k) { twice[k] = Call("POST", A + "/archive", nullptr, admin); });
    // The comparisons add up as 0 or 1 each: statuses 200 and 422 give 1, two winners give 2 and
    // no winner gives 0.
    if ((twice[0].status == 200) + (twice[1].status == 200) != 1) ++not_one;
    for (const auto& a : twice) EXPECT_TRUE(a.status == 200 || a.status == 422) << a.body;
    EXPECT_EQ(Ok(Call("GET", A, nullptr, admin))["status"], "archived");
  }
  EXPECT_EQ(not_one, 0);
}
}  // namespace
}  // namespace vantri::caldrin::e2e
