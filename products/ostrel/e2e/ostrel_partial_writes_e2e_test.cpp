// Two administrators change two different parts of one stored record at
// once through the real ostrel program, on SQLite and on PostgreSQL
// (VANTRI_TEST_PG_DSN): a change that leaves a value out never writes back
// what it read of it, so both changes stay. The records: a tool definition
// and its switch (in the table and in the registry), the input guardrail's
// settings, the audit archive settings, a secret setting kept with "****"
// while another administrator replaces it, an orchestration agent, a
// knowledge document's title and tags, a data source's description and its
// password (kept with "****" by the other side), an LLM route and a CDC
// watcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/crypto/secret.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/model/catalog.h"
#include "products/ostrel/e2e/ostrel_on_database.h"
#include "testing/at_once.h"

namespace vantri::ostrel::e2e {
namespace {

// Both logins use it, the one before the cases and the one after the restart, so the two calls of
// StartAndLogIn must keep sharing this constant.
constexpr const char* kPassword = "e2e-Partial-admin-6118";
// Losing a change depends on how the two requests interleave, so one try proves little. The try
// number also feeds the values sent: with 60 tries the guardrail length runs from 100 to 159 and
// the retention from 10 to 69 days, so raising this widens those ranges too.
constexpr int kTries = 60;

// A null body means the request carries none; an empty object is still sent, as the tool run does.
struct Call {
  std::string method, path;
  Json body;
};

class OstrelPartialWritesE2E : public OstrelOnDatabaseE2E {
 protected:
  // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
  // asked for here before the program is started.
  void SetUp() override {
    OstrelOnDatabaseE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartAndLogIn(kPassword);
  }

  // Runs on both threads of a try as well as on the test's own, so it reads the fixture and
  // changes nothing in it. Status 0 is recorded as a failure without stopping; judging any other
  // status is left to the caller.
  Answer Api(const Call& call) {
    Answer a = api->Call(call.method, call.path, call.body.is_null() ? std::nullopt : std::optional<Json>(call.body),
                         token);
    if (a.status == 0) ADD_FAILURE() << call.method << " " << call.path << ": " << a.text;
    return a;
  }

  // The program's database, opened beside it.
  Result<db::Database> Database() {
    // A database held by the fixture is used when there is one; otherwise the SQLite file in the
    // program's work directory is opened.
    if (own_db) return own_db->db();
    return db::Database::Open("sqlite://" + (proc.WorkDir() / "data" / "platform.db").string());
  }

  // The stored value of a setting, opened with the program's settings key.
  std::string StoredSecret(const std::string& key) {
    // Every problem comes back as text instead of failing here: the text cannot equal the expected
    // secret, so the caller's comparison fails and prints the reason.
    auto opened = Database();
    if (!opened) return "cannot open the database: " + ErrorText(opened.error());
    auto row = db::First<model::Setting>(ctx::Background(), *opened, "setting_key = ?", {key});
    // The outer result tells whether the query worked, the inner one whether it found a row; both
    // end as "no row".
    if (!row || !*row) return "no row";
    auto plain = crypto::DecryptSecret((*row)->SettingValue.value_or(""), crypto::DeriveMasterKey(kTestSecretKey));
    return plain ? *plain : "does not decrypt: " + (*row)->SettingValue.value_or("");
  }

  // The stored password of a data source, opened with the program's key.
  std::string StoredDataSourcePassword(int64_t id) {
    auto opened = Database();
    if (!opened) return "cannot open the database: " + ErrorText(opened.error());
    auto row = db::First<model::DataSource>(ctx::Background(), *opened, "id = ?", {id});
    if (!row || !*row) return "no row";
    // The password is one field inside a JSON text column, so the column is parsed first. The
    // object check matters because value() throws on anything but an object.
    auto settings = json::Parse((*row)->ConnectionConfig);
    if (!settings || !settings->is_object()) return "connection settings not JSON: " + (*row)->ConnectionConfig;
    const std::string sealed = settings->value("password", "");
    auto plain = crypto::DecryptSecret(sealed, crypto::DeriveMasterKey(kTestSecretKey));
    return plain ? *plain : "does not decrypt: " + sealed;
  }

  // The item of `items` whose "id" is `id`; empty when none is.
  static Json ItemOf(const Json& items, const Json& id) {
    // Ids are compared as JSON values, so a number never matches a string of the same digits.
    // Callers therefore pass the id as the create answer gave it.
    if (items.is_array())
      for (const auto& item : items)
        if (item.is_object() && item.value("id", Json()) == id) return item;
    // An object rather than null, because callers go on to value(), which throws on null. On an
    // empty object it gives their defaults, which differ from what they expect, so a missing item
    // is reported as a lost change.
    return Json::object();
  }

  // What a tool's item and a run of it (as the registry decides) show, when
  // it is not `enabled` and described as `description`; empty when they do.
  // (none: the description is not compared).
  std::string ToolDiffers(const std::string& name, bool enabled, const std::optional<std::string>& description) {
    const Json item = Api({"GET", "/api/v1/tools/" + name, nullptr}).Data();
    // The default is the opposite of what is expected, so an item without the field counts as
    // different: for enabled = true a missing field reads as false.
    if (item.value("enabled", !enabled) != enabled || (description && item.value("description", "") != *description))
      return "the table holds " + item.dump();
    // The run sends no arguments and may fail for other reasons. Only the code TOOL_DISABLED
    // counts as a refusal; any other answer means the registry let the tool through.
    const Answer run = Api({"POST", "/api/v1/tools/" + name + "/execute", Json::object()});
    const bool refused = run.body.is_object() && run.body.value("error_code", "") == "TOOL_DISABLED";
    // The two must be opposites. Refused while enabled, or not refused while disabled, makes them
    // equal and means the registry disagrees with the expected switch.
    if (refused == enabled) return "the registry " + std::string(refused ? "refuses" : "runs") + " it: " + run.text;
    return "";
  }
};

// Alternates with the try: 0 is off, 1 is on, 2 is off. A switch change that gets lost leaves the
// value of the try before, which is always the opposite, so it shows.
bool on(int i) { return i % 2 == 1; }

// The records are created once and then changed by every try, so each try starts from what the one
// before left. Creation uses ASSERT because the paths of the later requests are built from the
// returned ids.
TEST_P(OstrelPartialWritesE2E, TwoChangesOfDifferentPartsOfOneRecordBothStay) {
  // The secret the keeping side finds stored first.
  ASSERT_EQ(Api({"PUT", "/api/v1/settings", Json{{"key", "OPENAI_API_KEY"}, {"value", "sk-initial"}}}).status, 200);

  // The records the later cases change.
  const Answer agent = Api({"POST", "/api/v1/orchestrations/agents",
                            Json{{"name", "partial_agent"}, {"display_name", "Partial"}, {"role", "general"}}});
  ASSERT_EQ(agent.status, 200) << agent.text;
  const Json agent_id = agent.Data()["id"];
  // This id is a JSON string and is unwrapped for the path; dump() would put quotes into it.
  const std::string agent_path = "/api/v1/orchestrations/agents/" + agent_id.get<std::string>();

  // Both document changes send this same text, so the content is equal on either side and only the
  // title and the tags compete.
  const std::string doc_content = "# Notes\nWords that stay.\n";
  const Answer doc = Api({"POST", "/api/v1/knowledge/documents",
                          Json{{"title", "Notes"}, {"format", "markdown"}, {"content", doc_content}}});
  ASSERT_EQ(doc.status, 201) << doc.text;
  const std::string doc_path =
      "/api/v1/knowledge/documents/" + std::to_string(doc.Data()["document"]["id"].get<int64_t>());

  // The file and its table exist before the data source and the watcher name them. The inner block
  // ends the test's own handle before the program is given the path.
  const auto source_file = proc.WorkDir() / "data" / "partial_source.db";
  {
    auto file = db::Database::Open("sqlite://" + source_file.string());
    ASSERT_TRUE(file) << ErrorText(file.error());
    ASSERT_TRUE(file->Exec(ctx::Background(), "CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT)"));
  }
  const Answer source = Api({"POST", "/api/v1/datasources",
                             Json{{"name", "partial_source"},
                                  {"type", "sqlite"},
                                  {"connection_config",
                                   {{"password", "pw-initial"},
                                    {"database", source_file.string()},
                                    {"description", "initial"},
                                    {"active", true}}}}});
  ASSERT_EQ(source.status, 201) << source.text;
  const int64_t source_id = source.body["id"].get<int64_t>();
  const std::string source_path = "/api/v1/datasources/" + std::to_string(source_id);

  const Answer route =
      Api({"POST", "/api/v1/llm/routes", Json{{"task_type", "partial_writes"}, {"description", "initial"}}});
  ASSERT_EQ(route.status, 201) << route.text;
  const Json route_id = route.body["route"]["id"];
  // dump() gives a usable path because this id is a number; the JSON value itself is kept for
  // finding the route in the list.
  const std::string route_path = "/api/v1/llm/routes/" + route_id.dump();

  // Left switched off: no poll runs between the tries.
  const Answer watcher = Api({"POST", "/api/v1/cdc/watchers",
                              Json{{"name", "partial_watcher"},
                                   {"datasource_id", std::to_string(source_id)},
                                   {"table_name", "items"},
                                   {"enabled", false}}});
  ASSERT_EQ(watcher.status, 200) << watcher.text;
  const Json watcher_id = watcher.Data()["id"];
  const std::string watcher_path = "/api/v1/cdc/watchers/" + watcher_id.get<std::string>();

  // For try i, a and b build the two competing requests, and lost looks at the record once both
  // are answered. The lambdas hold references to the ids and paths above and to the fixture, so
  // the cases must not outlive this test body.
  struct Case {
    std::string name;
    std::function<Call(int)> a, b;
    // Empty when both changes of try i stay; otherwise what is stored.
    std::function<std::string(int)> lost;
  } cases[] = {
      {"a tool switched while its definition is saved",
       [](int i) { return Call{"PUT", "/api/v1/tools/get_table_schema/enable", Json{{"enabled", on(i)}}}; },
       [](int i) {
         // Carries no "enabled", so saving the definition must leave the switch as the other
         // request sets it.
         return Call{"PUT", "/api/v1/tools/get_table_schema", Json{{"description", "schema " + std::to_string(i)}}};
       },
       [&](int i) { return ToolDiffers("get_table_schema", on(i), "schema " + std::to_string(i)); }},
      {"a tool switched while its definition is saved by name",
       [](int i) { return Call{"PUT", "/api/v1/tools/get_doc/enable", Json{{"enabled", on(i)}}}; },
       [](int i) {
         // Here the tool is named in the body instead of the path, which takes the save through a
         // different request than the case before.
         return Call{"PUT", "/api/v1/tools", Json{{"name", "get_doc"}, {"description", "doc " + std::to_string(i)}}};
       },
       [&](int i) { return ToolDiffers("get_doc", on(i), "doc " + std::to_string(i)); }},
      {"the guardrail switched while its length changes",
       [](int i) { return Call{"PUT", "/api/v1/security/guardrails", Json{{"enabled", on(i)}}}; },
       [](int i) { return Call{"PUT", "/api/v1/security/guardrails", Json{{"max_input_len", 100 + i}}}; },
       [&](int i) {
         // Both fields are read from one answer, and the defaults can never match. In try 3 it
         // must show enabled = true and a length of 103.
         const Json g = Api({"GET", "/api/v1/security/guardrails", nullptr}).Data();
         return g.value("enabled", !on(i)) == on(i) && g.value("max_input_len", 0) == 100 + i ? "" : g.dump();
       }},
      {"the archive switched while its retention changes",
       [](int i) { return Call{"PUT", "/api/v1/audit/archive-config", Json{{"enabled", on(i)}}}; },
       [](int i) { return Call{"PUT", "/api/v1/audit/archive-config", Json{{"retention_days", 10 + i}}}; },
       [&](int i) {
         const Json cfg = Api({"GET", "/api/v1/audit/archive-config", nullptr}).Data();
         return cfg.value("enabled", !on(i)) == on(i) && cfg.value("retention_days", 0) == 10 + i ? "" : cfg.dump();
       }},
      {"a secret kept with the mask while another replaces it",
       [](int) {
         // Both sides send the same description, so the secret is the only thing they can disagree
         // on.
         return Call{"PUT", "/api/v1/settings", Json{{"key", "OPENAI_API_KEY"}, {"value", "****"}, {"description", "kept"}}};
       },
       [](int i) {
         return Call{"PUT", "/api/v1/settings",
                     Json{{"key", "OPENAI_API_KEY"}, {"value", "sk-rotated-" + std::to_string(i)}, {"description", "kept"}}};
       },
       [&](int i) {
         // Had the masked side written back what it read, this would be the secret of the try
         // before: sk-rotated-4 in try 5, or sk-initial in try 0.
         const std::string stored = StoredSecret("OPENAI_API_KEY");
         return stored == "sk-rotated-" + std::to_string(i) ? "" : "the stored secret is " + stored;
       }},
      {"an orchestration agent renamed for display while its priority changes",
       [&](int i) { return Call{"PUT", agent_path, Json{{"display_name", "Partial " + std::to_string(i)}}}; },
       [&](int i) { return Call{"PUT", agent_path, Json{{"priority", 100 + i}}}; },
       [&](int i) -> std::string {
         // The return type is spelled out on this lambda and its like because their returns mix
         // literals and strings, which could not be deduced to one type.
         const Json a = ItemOf(Api({"GET", "/api/v1/orchestrations/agents", nullptr}).Data()["items"], agent_id);
         if (a.value("display_name", "") != "Partial " + std::to_string(i)) return "display name lost: " + a.dump();
         if (a.value("priority", int64_t{-1}) != 100 + i) return "priority lost: " + a.dump();
         return "";
       }},
      {"a knowledge document retitled while its tags change",
       [&](int i) {
         return Call{"PUT", doc_path, Json{{"title", "Notes " + std::to_string(i)}, {"content", doc_content}}};
       },
       [&](int i) {
         return Call{"PUT", doc_path, Json{{"tags", Json::array({"tag" + std::to_string(i)})}, {"content", doc_content}}};
       },
       [&](int i) -> std::string {
         const Answer got = Api({"GET", doc_path, nullptr});
         if (got.status != 200) return "not read: " + got.text;
         const Json d = got.Data();
         const Json stored = d.value("document", Json::object());
         if (stored.value("title", "") != "Notes " + std::to_string(i)) return "title lost: " + stored.dump();
         // The whole list is compared, so each save has to replace the tags: a tag left from an
         // earlier try counts as lost too.
         if (d.value("tags", Json()) != Json::array({"tag" + std::to_string(i)}))
           return "tags lost: " + d.value("tags", Json()).dump();
         return "";
       }},
      // The describing side sends the password back masked.
      {"a data source described while its password is replaced",
       [&](int i) {
         return Call{"PUT", source_path,
                     Json{{"name", "partial_source"},
                          {"type", "sqlite"},
                          {"connection_config",
                           {{"description", "described " + std::to_string(i)}, {"password", "****"}, {"active", true}}}}};
       },
       [&](int i) {
         // Leaves the description out altogether, while name, type and "active" equal those of the
         // other side.
         return Call{"PUT", source_path,
                     Json{{"name", "partial_source"},
                          {"type", "sqlite"},
                          {"connection_config", {{"password", "pw-" + std::to_string(i)}, {"active", true}}}}};
       },
       [&](int i) -> std::string {
         const Answer got = Api({"GET", source_path, nullptr});
         if (got.status != 200) return "not read: " + got.text;
         const Json cfg = got.body.value("connection_config", Json::object());
         if (cfg.value("description", "") != "described " + std::to_string(i)) return "description lost: " + cfg.dump();
         // The description is checked through the API, but the password is decrypted from the
         // table, so the comparison is with the value really stored.
         const std::string stored = StoredDataSourcePassword(source_id);
         return stored == "pw-" + std::to_string(i) ? "" : "the stored password is " + stored;
       }},
      {"an LLM route described while its cost limit changes",
       [&](int i) { return Call{"PUT", route_path, Json{{"description", "route " + std::to_string(i)}}}; },
       [&](int i) { return Call{"PUT", route_path, Json{{"cost_limit_cents", 500 + i}}}; },
       [&](int i) -> std::string {
         const Json r = ItemOf(Api({"GET", "/api/v1/llm/routes", nullptr}).body["routes"], route_id);
         if (r.value("description", "") != "route " + std::to_string(i)) return "description lost: " + r.dump();
         if (r.value("cost_limit_cents", int64_t{-1}) != 500 + i) return "cost limit lost: " + r.dump();
         return "";
       }},
      {"a CDC watcher renamed while its interval changes",
       [&](int i) { return Call{"PUT", watcher_path, Json{{"name", "partial_watcher_" + std::to_string(i)}}}; },
       [&](int i) { return Call{"PUT", watcher_path, Json{{"interval_seconds", 60 + i}}}; },
       [&](int i) -> std::string {
         const Json w = ItemOf(Api({"GET", "/api/v1/cdc/watchers", nullptr}).Data(), watcher_id);
         if (w.value("name", "") != "partial_watcher_" + std::to_string(i)) return "name lost: " + w.dump();
         if (w.value("interval_seconds", int64_t{-1}) != 60 + i) return "interval lost: " + w.dump();
         return "";
       }},
  };
  for (const auto& tc : cases) {
    int lost = 0;
    std::string last;
    for (int i = 0; i < kTries; ++i) {
      // The check below relies on both requests being over when this returns; k picks the side.
      vantri::testing::AtOnce(2, [&](int k) {
        const Call call = k == 0 ? tc.a(i) : tc.b(i);
        const Answer a = Api(call);
        // EXPECT, since an ASSERT would only leave this lambda and not the test. A refused request
        // is thus reported apart from a lost change.
        EXPECT_EQ(a.status, 200) << tc.name << ": " << call.path << " " << a.text;
      });
      // A loss is counted and the tries go on, so the case ends with one message giving the rate
      // and the latest example instead of up to 60 failures.
      if (std::string why = tc.lost(i); !why.empty()) {
        ++lost;
        last = why;
      }
    }
    EXPECT_EQ(lost, 0) << tc.name << ": one change lost in " << lost << " of " << kTries << " tries; last: " << last;
  }

  // The switches the tools were left with hold across a restart (which
  // writes the built-in descriptions again).
  EXPECT_EQ(proc.Terminate(), 0);
  // A fatal failure inside StartAndLogIn returns only from there; the wrapper stops the test
  // before it asks a program that is not running.
  ASSERT_NO_FATAL_FAILURE(StartAndLogIn(kPassword));
  // The last try was 59, which is odd, so both tools must come back switched on.
  const int last = kTries - 1;
  // No description is passed, since the restart replaces the one the last try saved.
  EXPECT_EQ(ToolDiffers("get_table_schema", on(last), std::nullopt), "");
  EXPECT_EQ(ToolDiffers("get_doc", on(last), std::nullopt), "");
}

// The parameter doubles as the test name suffix, so a new value may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Databases, OstrelPartialWritesE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantri::ostrel::e2e
