// Two partial changes of different fields of one record sent at once,
// through the real caldrin program: on every update route both changes stay,
// whichever request reads the record first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_fixture.h"
#include "testing/at_once.h"

namespace vantri::caldrin::e2e {
namespace {

// Sends two simultaneous requests that change different parts of one record, then reads the
// database file to see whether both changes are there. A table of cases holds, for each route, how
// to make the record, the two request bodies for a given try and the column values they must
// leave. The loop makes a case's record once and repeats the pair on it with values that depend on
// the try number, so a field put back to its earlier value shows up. Cases run in table order,
// because some use the application, page or data source an earlier one made.
constexpr const char* kKey = "e2e-signing-key-4c1f8a2d9b7e3065a1c4f7d2b9e6a8c3";
// A webhook address no rule of the test ever calls.
constexpr const char* kHook = "http://127.0.0.1:9/in";

// A stored record: the route that changes it and its row.
struct Record {
  // The table and id go unescaped into the SQL of Row, and the path is used as it stands for PUT
  // or with b_path appended for POST.
  std::string path, table, id;
};

// One update route, the two changes sent together on try i, and the
// columns (with the values both changes leave) read back from the row.
struct Case {
  std::string name;
  // Runs once per case, just before its tries and not while the table is built, so it can use ids
  // stored by earlier cases.
  std::function<Record()> make;
  // Both are called inside the two concurrent bodies, so they should only read the captured
  // variables. Request a is always a PUT of the record's path.
  std::function<Json(int)> a, b;
  // These are SQL expressions, not just column names: json_extract picks one member out of a JSON
  // column, so the rest of its text does not matter.
  std::vector<std::string> columns;
  // Null where holds is set. The loop picks one of the two, and calling an empty std::function
  // would throw.
  std::function<std::string(int)> kept;  // the columns as sqlite3 prints them, "|" between
  // b's route where it is not a PUT of the record's own (a POST of `b_path`
  // under it, without a body when b gives null).
  std::string b_path = "";
  // In place of kept: whether the row after try i keeps both changes, given
  // the row before it (for values sealed anew at every write).
  std::function<bool(int, const std::string& before, const std::string& after)> holds = nullptr;
};

// Records are made through the HTTP routes but checked with sqlite3 on the database file, so the
// verdict rests on what was stored and not on what an update answered.
class CaldrinPartialUpdatesE2E : public CaldrinSQLiteE2E {
 protected:
  CaldrinPartialUpdatesE2E() : CaldrinSQLiteE2E(kKey) {}
  // The id of a record made by a POST, as text.
  std::string Made(const std::string& path, const Json& body) {
    // The status check does not stop the test. A refused POST goes on to the id lookup, and a
    // missing id comes back as the text "null", which the loop looks for before it sends any
    // change.
    auto a = Call("POST", path, body);
    EXPECT_TRUE(a.status == 200 || a.status == 201) << path << " " << a.body;
    const Json& id = a.json["data"]["id"];
    // A text id is taken without quotes, since dump would add them and break the path. A numeric
    // id such as 7 becomes "7".
    return id.is_string() ? id.get<std::string>() : id.dump();
  }
  // The id of the object type `name` (the demo's "order" and the like).
  uint64_t TypeID(const std::string& name) {
    // Object type ids are looked up by name at the time a record is made, so the cases hold no
    // fixed numbers.
    auto types = Call("GET", "/ontology/objects");
    for (const auto& t : types.json["data"])
      if (t["object_type"]["name"] == name) return t["object_type"]["id"];
    // Reports the failure and goes on: the caller gets 0 and sends it as the type id.
    ADD_FAILURE() << "no object type " << name << ": " << types.body.substr(0, 300);
    return 0;
  }
  std::string Row(const Record& r, const std::vector<std::string>& columns) {
    // Joins the expressions with commas, so {"name", "version"} for item 7 reads SELECT name,
    // version FROM cm_items WHERE id = '7'. The quoted id also matches an integer column, as
    // SQLite converts the text for the comparison.
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ", ") + c;
    return Sqlite3Lines(proc.WorkDir() / "data" / "caldrin_platform.db",
                        "SELECT " + list + " FROM " + r.table + " WHERE id = '" + r.id + "'");
  }
};

TEST_F(CaldrinPartialUpdatesE2E, TwoChangesOfDifferentFieldsAtOnceBothStay) {
  const auto n = [](int i) { return std::to_string(i); };
  // The lambdas below capture these by reference. They are empty while the table is built and are
  // filled by the make of the application, page and data source cases, so those must stay ahead of
  // the cases that read them.
  std::string app, page;  // the application and page the later rows build on
  std::string source;     // the data source the pipeline and the watcher read
  // A pipeline's draft on the source, with `more` over it.
  const auto draft = [&](const Json& more) {
    // Built anew on each call, because source is known only after the data source case has run.
    // Its text id is turned into a number here.
    Json d{{"description", "nightly"},
           {"source_connector_id", std::strtoull(source.c_str(), nullptr, 10)},
           {"sql_steps", {{{"name", "read"}, {"sql", "SELECT 1"}, {"transform_type", "select"}}}}};
    // Members of more are set last and win over the base draft. A pipeline change thus carries the
    // shared fields plus its own one, and leaves out the field the other request changes.
    for (const auto& [k, v] : more.items()) d[k] = v;
    return d;
  };
  // Each try writes values that differ from those of the try before, either by carrying its number
  // or by alternating on odd and even. A stale write then leaves a visible mismatch: in the
  // component case, width is 4 on try 3 and 5 on try 4, so "title 4|4" means the new width was
  // lost.
  const std::vector<Case> cases = {
      {"application: display name, and category",
       [&] {
         app = Made("/apps", Json{{"name", "races"}, {"display_name", "races"}});
         return Record{"/apps/" + app, "applications", app};
       },
       [&](int i) { return Json{{"display_name", "shown " + n(i)}}; },
       [&](int i) { return Json{{"category", i % 2 ? "分析" : "审批"}}; },
       {"display_name", "category"},
       [&](int i) { return "shown " + n(i) + "|" + (i % 2 ? "分析" : "审批"); }},
      {"page: name, and layout",
       [&] {
         // Needs the application id from the case above. Its own id is kept in page for the
         // component case.
         page = Made("/apps/" + app + "/pages", Json{{"name", "home"}});
         return Record{"/apps/" + app + "/pages/" + page, "app_pages", page};
       },
       [&](int i) { return Json{{"name", "page " + n(i)}}; },
       [&](int i) { return Json{{"layout_type", i % 2 ? "tabs" : "sidebar"}}; },
       {"name", "layout_type"},
       [&](int i) { return "page " + n(i) + "|" + (i % 2 ? "tabs" : "sidebar"); }},
      {"component: title, and width",
       [&] {
         // The width runs from 1 to 11 and starts over: try 10 sends 11 and try 11 sends 1, so
         // neighbouring tries never send the same one.
         const std::string id = Made("/apps/" + app + "/pages/" + page + "/components",
                                     Json{{"component_type", "text"}, {"title", "t"}});
         return Record{"/apps/" + app + "/pages/" + page + "/components/" + id, "app_components", id};
       },
       [&](int i) { return Json{{"title", "title " + n(i)}}; },
       [&](int i) { return Json{{"width", 1 + i % 11}}; },
       {"title", "width"},
       [&](int i) { return "title " + n(i) + "|" + n(1 + i % 11); }},
      {"notebook: name, and description",
       [&] {
         const std::string id = Made("/notebooks", Json{{"name", "nb"}});
         return Record{"/notebooks/" + id, "cn_notebooks", id};
       },
       [&](int i) { return Json{{"name", "notebook " + n(i)}}; },
       [&](int i) { return Json{{"description", "about " + n(i)}}; },
       {"name", "description"},
       [&](int i) { return "notebook " + n(i) + "|about " + n(i); }},
      {"cell: content, and type",
       [&] {
         // The notebook is made only to hold the cell. Its id goes into the path, while the row
         // checked is the cell's.
         const std::string nb = Made("/notebooks", Json{{"name", "cells"}});
         const std::string id = Made("/notebooks/" + nb + "/cells", Json{{"cell_type", "markdown"}, {"content", "x"}});
         return Record{"/notebooks/" + nb + "/cells/" + id, "cn_cells", id};
       },
       [&](int i) { return Json{{"content", "text " + n(i)}}; },
       [&](int i) { return Json{{"cell_type", i % 2 ? "sql" : "markdown"}}; },
       {"content", "cell_type"},
       [&](int i) { return "text " + n(i) + "|" + (i % 2 ? "sql" : "markdown"); }},
      {"dashboard: name, and refresh interval",
       [&] {
         const std::string id = Made("/dashboards", Json{{"name", "board"}});
         return Record{"/dashboards/" + id, "dashboards", id};
       },
       [&](int i) { return Json{{"name", "board " + n(i)}}; },
       [&](int i) { return Json{{"refresh_interval_sec", 60 + i}}; },
       {"name", "refresh_interval_sec"},
       [&](int i) { return "board " + n(i) + "|" + n(60 + i); }},
      {"report: name, and description",
       [&] {
         const std::string id = Made("/reports", Json{{"name", "weekly"}, {"blocks", {{{"type", "text"}, {"content", "x"}}}}});
         return Record{"/reports/" + id, "cr_reports", id};
       },
       [&](int i) { return Json{{"name", "report " + n(i)}}; },
       [&](int i) { return Json{{"description", "sent " + n(i)}}; },
       {"name", "description"},
       [&](int i) { return "report " + n(i) + "|sent " + n(i); }},
      {"code repository: name, and description",
       [&] {
         const std::string id = Made("/coderepo/repos", Json{{"name", "macros"}, {"repo_type", "snippet"}});
         return Record{"/coderepo/repos/" + id, "ccr_repos", id};
       },
       [&](int i) { return Json{{"name", "repo_" + n(i)}}; },
       [&](int i) { return Json{{"description", "kept " + n(i)}}; },
       {"name", "description"},
       [&](int i) { return "repo_" + n(i) + "|kept " + n(i); }},
      {"marketplace item: renamed, and published again",
       [&] {
         // This local source hides the outer one, which must stay free for the data source case
         // further down.
         const std::string source = Made("/apps", Json{{"name", "listed"}, {"display_name", "listed"}});
         const std::string id = Made("/marketplace/items", Json{{"source_type", "app"}, {"source_id", source}});
         // The second request is a POST to /publish without a body. The expected version is i + 2,
         // so try 0 must leave 2 and try 39 must leave 41: each publish has to count exactly once,
         // even when a rename runs beside it.
         return Record{"/marketplace/items/" + id, "cm_items", id};
       },
       [&](int i) { return Json{{"name", "item " + n(i)}}; },
       [&](int) { return Json(nullptr); },
       {"name", "version"},
       [&](int i) { return "item " + n(i) + "|" + n(i + 2); },
       "/publish"},
      {"stream rule: renamed with its header masked, and the header's secret changed",
       [&] {
         // The rule starts with a secret already in its header, so the masked value in the rename
         // has something to stand for from the first try on.
         const std::string id =
             Made("/stream/rules", Json{{"name", "hook"}, {"watcher_id", "w"}, {"action_type", "webhook"},
                                        {"action_config", {{"url", kHook}, {"headers", {{"xkey", "s"}}}}}});
         return Record{"/stream/rules/" + id, "cst_rules", id};
       },
       [&](int i) {
         // The rename sends the mask in place of the secret. It must neither be stored as the new
         // secret nor bring back the one that was there before the other request.
         return Json{{"name", "rule " + n(i)}, {"action_config", {{"url", kHook}, {"headers", {{"xkey", "****"}}}}}};
       },
       [&](int i) { return Json{{"action_config", {{"url", kHook}, {"headers", {{"xkey", "secret " + n(i)}}}}}}; },
       {"name", "json_extract(action_config, '$.headers.xkey')"},
       nullptr,
       "",
       // The secret is sealed anew by each write of it: one sealed before the
       // try back in place lost the change.
       [&](int i, const std::string& before, const std::string& after) {
         // Takes what follows the first bar, which is the header value because the rule names
         // contain no bar. Without a bar, find gives npos, the addition wraps to 0 and the whole
         // row is returned.
         const auto sealed = [](const std::string& row) { return row.substr(row.find('|') + 1); };
         // The bar after the number keeps "rule 1" from matching "rule 12". On try 3, a row going
         // from "rule 2|A" to "rule 3|B" holds both changes, while "rule 3|A" has lost the new
         // secret. An empty value counts as lost too.
         return after.starts_with("rule " + n(i) + "|") && !sealed(after).empty() && sealed(after) != sealed(before);
       }},
      {"chart: name, and chart type",
       [&] {
         const std::string id = Made("/charts", Json{{"name", "orders"},
                                                     {"chart_type", "table"},
                                                     {"object_type_id", TypeID("order")},
                                                     {"x_axis", {{"property", "order_id"}}},
                                                     {"y_axis", {{"property", "status"}}}});
         return Record{"/charts/" + id, "charts", id};
       },
       [&](int i) { return Json{{"name", "chart " + n(i)}}; },
       [&](int i) { return Json{{"chart_type", i % 2 ? "line" : "bar"}}; },
       {"name", "chart_type"},
       [&](int i) { return "chart " + n(i) + "|" + (i % 2 ? "line" : "bar"); }},
      {"quality profile: name, and threshold",
       [&] {
         const std::string id =
             Made("/quality/profiles", Json{{"name", "orders"}, {"scope_type", "object"}, {"scope_id", "order"}});
         // The threshold is read through a cast because sqlite3 prints a real 10 as 10.0, which
         // would not equal the expected "10".
         return Record{"/quality/profiles/" + id, "cq_profiles", id};
       },
       [&](int i) { return Json{{"name", "profile " + n(i)}}; },
       [&](int i) { return Json{{"threshold", 10 + i}}; },
       {"name", "CAST(threshold AS INTEGER)"},
       [&](int i) { return "profile " + n(i) + "|" + n(10 + i); }},
      {"quality rule: name, and rule config",
       [&] {
         const std::string id = Made("/quality/rules", Json{{"name", "status set"},
                                                            {"scope_type", "object"},
                                                            {"scope_id", TypeID("order")},
                                                            {"rule_type", "null"},
                                                            {"rule_config", {{"column", "status"}}}});
         return Record{"/quality/rules/" + id, "data_quality_rules", id};
       },
       [&](int i) { return Json{{"name", "rule " + n(i)}}; },
       [&](int i) { return Json{{"rule_config", {{"column", "col_" + n(i)}}}}; },
       {"name", "json_extract(rule_config, '$.column')"},
       [&](int i) { return "rule " + n(i) + "|col_" + n(i); }},
      // The mode's request leaves the dataset id out: the other request's
      // id, written meanwhile, stays.
      {"fusion project: output mode without its dataset id, and the dataset id",
       [&] {
         // The project starts with materialize and ds-start, and try 0 sends in_place_edit and
         // ds-0, so both columns have to move from the first try on.
         const std::string id = Made("/fusion/projects", Json{{"name", "dedupe"},
                                                              {"object_type", "order"},
                                                              {"rule_config", {{"fields", {{{"name", "status"}}}}}},
                                                              {"output_mode", "materialize"},
                                                              {"output_dataset_id", "ds-start"}});
         return Record{"/fusion/projects/" + id, "cf_projects", id};
       },
       [&](int i) { return Json{{"output_mode", i % 2 ? "materialize" : "in_place_edit"}}; },
       [&](int i) { return Json{{"output_dataset_id", "ds-" + n(i)}}; },
       {"output_mode", "output_dataset_id"},
       [&](int i) { return std::string(i % 2 ? "materialize" : "in_place_edit") + "|ds-" + n(i); }},
      {"fusion project: name, and rule config",
       [&] {
         const std::string id = Made("/fusion/projects", Json{{"name", "matching"},
                                                              {"object_type", "order"},
                                                              {"rule_config", {{"fields", {{{"name", "status"}}}}}}});
         return Record{"/fusion/projects/" + id, "cf_projects", id};
       },
       [&](int i) { return Json{{"name", "project " + n(i)}}; },
       [&](int i) { return Json{{"rule_config", {{"fields", {{{"name", "field_" + n(i)}}}}}}}; },
       {"name", "json_extract(rule_config, '$.fields[0].name')"},
       [&](int i) { return "project " + n(i) + "|field_" + n(i); }},
      {"ml model: display name, and description",
       [&] {
         const std::string id =
             Made("/ml/models", Json{{"name", "churn"}, {"framework", "sklearn"}, {"format", "onnx"}});
         return Record{"/ml/models/" + id, "ml_models", id};
       },
       [&](int i) { return Json{{"display_name", "model " + n(i)}}; },
       [&](int i) { return Json{{"description", "scores " + n(i)}}; },
       {"display_name", "description"},
       [&](int i) { return "model " + n(i) + "|scores " + n(i); }},
      // The name and type go with every change; the two change different
      // members of the connection settings.
      {"data source: description, and user",
       [&] {
         // The file is created empty, which SQLite accepts as a database without tables. The inner
         // block closes the stream before the request names the file.
         const auto file = proc.WorkDir() / "data" / "races.db";
         { std::ofstream touch(file); }
         // Fills the outer source, which the pipeline and watcher cases need.
         source = Made("/datasources",
                       Json{{"name", "races"}, {"type", "SQLITE"}, {"connection_config", {{"database", file.string()}}}});
         return Record{"/datasources/" + source, "data_sources", source};
       },
       [&](int i) {
         // Neither change names the database member given at creation. The description and the
         // user share one JSON column, so writing back a whole stale object would drop the other's
         // member.
         return Json{{"name", "races"}, {"type", "SQLITE"}, {"connection_config", {{"description", "about " + n(i)}}}};
       },
       [&](int i) { return Json{{"name", "races"}, {"type", "SQLITE"}, {"connection_config", {{"user", "user" + n(i)}}}}; },
       {"json_extract(connection_config, '$.description')", "json_extract(connection_config, '$.user')"},
       [&](int i) { return "about " + n(i) + "|user" + n(i); }},
      // A change names the whole draft (the same in both); the two change
      // the write mode and the switch.
      {"pipeline: write mode, and enabled",
       [&] {
         // The starting write mode is one that neither kind of try sends, so the first change is
         // visible too. The switch is stored as a number and reads back as 1 or 0.
         const std::string id = Made("/pipelines", draft({{"name", "nightly"}, {"write_mode", "snapshot_replace"}}));
         return Record{"/pipelines/" + id, "pipeline_definitions", id};
       },
       [&](int i) { return draft({{"write_mode", i % 2 ? "append" : "append_only_new"}}); },
       [&](int i) { return draft({{"enabled", i % 2 == 1}}); },
       {"write_mode", "enabled"},
       [&](int i) { return std::string(i % 2 ? "append" : "append_only_new") + "|" + (i % 2 ? "1" : "0"); }},
      {"cdc watcher: name, and interval",
       [&] {
         // The watcher is created switched off, and neither of the two changes names that switch.
         const std::string id = Made("/cdc/watchers", Json{{"name", "orders"},
                                                           {"datasource_id", source},
                                                           {"table_name", "orders"},
                                                           {"enabled", false}});
         return Record{"/cdc/watchers/" + id, "cdc_watchers", id};
       },
       [&](int i) { return Json{{"name", "watcher " + n(i)}}; },
       [&](int i) { return Json{{"interval_seconds", 10 + i}}; },
       {"name", "interval_seconds"},
       [&](int i) { return "watcher " + n(i) + "|" + n(10 + i); }},
  };
  // A race need not show on a single try, so the pair is repeated. With tries 0 to 39 the
  // dashboard interval runs from 60 to 99 and the watcher's from 10 to 49.
  constexpr int kTries = 40;
  for (const auto& c : cases) {
    // Names the case in failures raised on this thread. GoogleTest keeps traces per thread, so the
    // status check inside the concurrent body prints the path itself.
    SCOPED_TRACE(c.name);
    const Record r = c.make();
    // Skips the tries but lets the later cases run. Those that build on this record may then fail
    // as well.
    if (r.id.empty() || r.id == "null") {
      ADD_FAILURE() << "no record to change";
      continue;
    }
    int lost = 0;
    std::string first;
    for (int i = 0; i < kTries; ++i) {
      // Read before the pair starts, and only for cases that compare with the earlier row. The
      // others know their expected text from the try number alone.
      const std::string before = c.holds ? Row(r, c.columns) : "";
      testing::AtOnce(2, [&](int k) {
        // Body 0 sends change a, always as a PUT. Body 1 sends change b, as a PUT to the same path
        // unless the case has a b_path.
        auto a = k == 0 || c.b_path.empty() ? Call("PUT", r.path, k == 0 ? c.a(i) : c.b(i))
                                            : Call("POST", r.path + c.b_path, c.b(i));
        // Both requests must succeed: turning one of them away because of the other counts as a
        // failure, not as a way to keep the row consistent.
        EXPECT_EQ(a.status, 200) << r.path << " " << a.body;
      });
      // Read after both requests, so the order in which they finished does not matter. Only the
      // two watched columns are compared.
      if (const std::string got = Row(r, c.columns); c.holds ? !c.holds(i, before, got) : got != c.kept(i)) {
        // Keeps the first mismatch only, for example "try 4: title 4|4, not title 4|5", while lost
        // goes on counting.
        if (first.empty()) first = "try " + n(i) + ": " + got + (c.holds ? ", before " + before : ", not " + c.kept(i));
        ++lost;
      }
    }
    // One lost change in the 40 tries fails the case.
    EXPECT_EQ(lost, 0) << lost << " of " << kTries << " tries lost a change; first " << first;
  }
}

}  // namespace
}  // namespace vantri::caldrin::e2e
