// Graph mappings through the real program: a SQLite database of
// departments and employees (emp.dept_id references dept.id) registered as
// two database sources, the proposal of the emp table, the saved mappings,
// map-to-graph tasks polled to their result, and the graph they wrote.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

// ASSERT_EQ returns from the function it stands in, so it compiles here only because the result is
// void, and a failed open ends this helper but not the calling test. sqlite3_open creates a
// missing file but not its folder, so the folder must exist before the call.
void sqliteExec(const fs::path& file, const std::string& sql) {
  sqlite3* conn = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // sqlite3_exec allocates the message and the caller owns it. It is freed only after the
  // expectation above has printed it, and freeing null after a success does nothing.
  sqlite3_free(err);
  sqlite3_close(conn);
}

// The task's record once it left "queued" and "running" (60 s at most).
Json finishedTask(const Brennic& p, const std::string& id, const std::string& token) {
  Json t;
  for (int i = 0; i < 600; ++i) {
    auto r = p.Call("GET", "/api/v1/tasks/" + id, "", token);
    EXPECT_EQ(r.status, 200) << r.text;
    t = r.body["data"];
    // A reply other than 200 ends the polling at once, since its body has no task status worth
    // waiting on.
    if (r.status != 200 || (t["status"] != "queued" && t["status"] != "running")) break;
    std::this_thread::sleep_for(100ms);
  }
  // After 600 rounds the last record is returned even if it still says "running", so callers must
  // check the status themselves.
  return t;
}

// One long scenario in which each step needs the state left by those before it. ASSERT guards the
// values later steps build on, while EXPECT lets the rest of the run go on.
TEST(BrennicMappingE2E, SuggestSaveMapToGraphAndTheTasksResult) {
  Brennic p;
  auto started = p.Run();
  ASSERT_TRUE(started) << ErrorText(started.error());
  const std::string admin = p.Login("admin", kAdminPassword)["token"];
  // Kept for the task payload further down, where it must appear as "triggered_by".
  const std::string admin_id = p.Call("GET", "/api/v1/auth/me", "", admin).body["data"]["user_id"];
  ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"hr-reader","password":"hr-reader-pass"})").status,
            201);
  const std::string user = p.Login("hr-reader", "hr-reader-pass")["token"];

  // The business database: SQLite sources live under the program's data folder.
  const fs::path hr = p.WorkDir() / "data" / "hr.db";
  // Each employee is a case for the edge rule: Ann and Di point at existing departments, Cy at
  // none, and Bo at 99, which has no row. SQLite accepts Bo's row because it does not enforce
  // foreign keys unless a connection turns that on. The created_at values also differ in form: a
  // plain date and time, one with an offset, a date alone and NULL.
  sqliteExec(hr,
             "CREATE TABLE dept (id INTEGER PRIMARY KEY, name VARCHAR(40));"
             "CREATE TABLE emp (id INTEGER PRIMARY KEY, name VARCHAR(64), created_at TIMESTAMP,"
             "  dept_id INTEGER REFERENCES dept(id), note TEXT);"
             "INSERT INTO dept VALUES (1, 'R&D'), (2, 'Sales');"
             "INSERT INTO emp VALUES (1, 'Ann', '2024-03-05 14:30:00', 1, 'lead'),"
             "  (2, 'Bo', '2024-03-05T14:30:00+08:00', 99, NULL), (3, 'Cy', NULL, NULL, NULL),"
             "  (4, 'Di', '2024-03-06', 2, NULL);");
  // Both sources read the same file and differ only in the table. For "emp" the query becomes
  // "SELECT * FROM emp" and the ingestion's node type "emp_record", which keeps it apart from the
  // "emp:1" style ids checked in the graph later.
  auto source = [&](const std::string& name, const std::string& table) {
    Json body{{"name", name},
              {"source_type", "database"},
              {"connection_config",
               {{"connector_type", "sqlite"}, {"database", hr.string()}, {"query", "SELECT * FROM " + table}}},
              {"mapping_config", {{"node_type", table + "_record"}, {"id_field", "id"}, {"label_field", "name"}}}};
    auto r = p.Call("POST", "/api/v1/ingestion/sources", body.dump(), admin);
    EXPECT_EQ(r.status, 201) << r.text;
    return r.body["data"]["id"].get<uint64_t>();
  };
  const uint64_t dept = source("hr-dept", "dept");
  const uint64_t emp = source("hr-emp", "emp");
  const std::string emp_path = "/api/v1/ingestion/sources/" + std::to_string(emp);
  const std::string dept_path = "/api/v1/ingestion/sources/" + std::to_string(dept);

  // The proposal reads the table's columns and its foreign key.
  EXPECT_EQ(p.Call("GET", emp_path + "/mapping-suggest?table=emp", "", user).status, 403);
  auto suggested = p.Call("GET", emp_path + "/mapping-suggest?table=emp", "", admin);
  ASSERT_EQ(suggested.status, 200) << suggested.text;
  // A copy, because it is edited below and sent back as the mapping to save.
  Json s = suggested.body["data"];
  EXPECT_EQ(s["node_id_col"], "id");
  EXPECT_EQ(s["node_label_col"], "name");
  EXPECT_EQ(s["time_col"], "created_at");
  // Comparing the written text covers the whole value, so an extra column would fail too. The
  // label column stays among the properties, while the id, time and foreign key columns are left
  // out.
  EXPECT_EQ(json::Write(s["prop_cols"]), R"({"name":"name","note":"note"})");
  EXPECT_EQ(json::Write(s["edge_rules"]),
            R"([{"type":"references_dept","from_col":"dept_id","to_table":"dept","to_column":"id","to_node_type":"dept"}])");
  EXPECT_EQ(json::Write(s["foreign_keys"]), R"([{"from_column":"dept_id","to_table":"dept","to_column":"id"}])");
  // Differs from the real table only in case: the lookup is exact, although SQLite itself would
  // accept "Emp" in a query.
  auto missing = p.Call("GET", emp_path + "/mapping-suggest?table=Emp", "", admin);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "源表 \"Emp\" 不存在（可选表：dept, emp）");

  // Saved as proposed; the proposal's own listing keys are no part of a mapping.
  auto refused = p.Call("PUT", emp_path + "/graph-mapping", s.dump(), admin);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "invalid JSON body: json: unknown field \"columns\"");
  s.erase("columns");
  s.erase("foreign_keys");
  // The same body that the administrator saves next, so the 403 comes from who is asking and not
  // from the content.
  EXPECT_EQ(p.Call("PUT", emp_path + "/graph-mapping", s.dump(), user).status, 403);
  auto saved = p.Call("PUT", emp_path + "/graph-mapping", s.dump(), admin);
  ASSERT_EQ(saved.status, 200) << saved.text;
  EXPECT_EQ(saved.body["data"]["chunk_size"], 1000);
  EXPECT_EQ(saved.body["data"]["enabled"], true);
  // A chunk size of 1 makes paging visible: the two departments must take two pages, whereas the
  // four employees fit in one page of 1000.
  ASSERT_EQ(p.Call("PUT", dept_path + "/graph-mapping",
                   R"({"table_name":"dept","node_id_col":"id","node_label_col":"name","node_type":"dept","chunk_size":1})",
                   admin)
                .status,
            200);
  auto read = p.Call("GET", emp_path + "/graph-mapping", "", user);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(json::Write(read.body["data"]), json::Write(saved.body["data"]));
  // 9999 has no mapping and is left out of the answer without an error. The department's mapping
  // exists but was not asked for, hence a single entry.
  auto listed = p.Call("GET", "/api/v1/ingestion/graph-mappings?ids=" + std::to_string(emp) + ",9999", "", user);
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["data"]["mappings"].size(), 1u);
  EXPECT_EQ(listed.body["data"]["mappings"][0]["source_name"], "hr-emp");
  EXPECT_EQ(sqliteScalar(p.WorkDir() / "data" / "brennic_platform.db", "SELECT COUNT(*) FROM bf_graph_mappings"), "2");

  // The departments first (mapping only), then the employees with a fresh
  // ingestion of their source in the same task.
  EXPECT_EQ(p.Call("POST", dept_path + "/map-to-graph", "", user).status, 403);
  // This must finish before the employees are mapped, because an edge is created only when its
  // target node is already in the graph. Without an ingestion there is no batch, so the result
  // reports batch 0.
  auto dept_task = p.Call("POST", dept_path + "/map-to-graph", R"({"include_ingest":false})", admin);
  ASSERT_EQ(dept_task.status, 200) << dept_task.text;
  EXPECT_EQ(dept_task.body["data"]["status"], "queued");
  Json dept_done = finishedTask(p, dept_task.body["data"]["id"], admin);
  ASSERT_EQ(dept_done["status"], "success") << dept_done.dump();
  EXPECT_EQ(dept_done["result"]["nodes_imported"], 2);
  EXPECT_EQ(dept_done["result"]["pages"], 2);  // one row a page
  EXPECT_EQ(dept_done["result"]["batch_id"], 0);

  auto emp_task = p.Call("POST", emp_path + "/map-to-graph", "", admin);
  ASSERT_EQ(emp_task.status, 200) << emp_task.text;
  // With an empty request body "include_ingest" comes out as true. The expected value is a JSON
  // string holding JSON, so the text is wrapped in Json and written again, which escapes its
  // quotes. The batch is still 0 here and gets its real id only in the result.
  EXPECT_EQ(json::Write(emp_task.body["data"]["payload"]),
            json::Write(Json(R"({"source_id":)" + std::to_string(emp) +
                             R"(,"batch_id":0,"triggered_by":)" + json::Write(Json(admin_id)) +
                             R"(,"include_ingest":true})")))
      << "the payload as submitted, a JSON text";
  Json emp_done = finishedTask(p, emp_task.body["data"]["id"], admin);
  ASSERT_EQ(emp_done["status"], "success") << emp_done.dump();
  const Json& r = emp_done["result"];
  EXPECT_EQ(r["table"], "emp");
  // Bo and Cy become nodes as well: a row without a usable department loses only its edge.
  EXPECT_EQ(r["nodes_imported"], 4);
  EXPECT_EQ(r["edges_created"], 2);  // Ann and Di; Cy has no department
  EXPECT_EQ(r["edges_skipped"], 1);  // Bo's department 99 is not in the graph
  EXPECT_EQ(r["pages"], 1);
  const uint64_t batch = r["batch_id"].get<uint64_t>();
  ASSERT_GT(batch, 0u);
  const fs::path platform = p.WorkDir() / "data" / "brennic_platform.db";
  // sqliteScalar returns just the first column, so the status and the record count are joined into
  // one text.
  EXPECT_EQ(sqliteScalar(platform, "SELECT status || ' ' || imported_records FROM ingestion_batches WHERE id = " +
                                       std::to_string(batch)),
            "success 4");

  // The graph the rows became.
  auto ann = p.Call("GET", "/api/v1/graph/nodes/emp:1", "", user);
  ASSERT_EQ(ann.status, 200) << ann.text;
  EXPECT_EQ(ann.body["data"]["label"], "Ann");
  EXPECT_EQ(ann.body["data"]["properties"]["_source_type"], "row_import");
  auto nb = p.Call("GET", "/api/v1/graph/nodes/emp:1/neighbors", "", user);
  ASSERT_EQ(nb.status, 200);
  ASSERT_EQ(nb.body["data"].size(), 1u);
  EXPECT_EQ(nb.body["data"][0]["id"], "dept:1");
  EXPECT_EQ(nb.body["data"][0]["label"], "R&D");

  // A batch of the source runs its enabled mapping after the ingestion, in
  // the same "fusion_ingest" task.
  auto run = p.Call("POST", emp_path + "/run", "", admin);
  ASSERT_EQ(run.status, 200) << run.text;
  Json ingest;
  // The reply to "run" gives a batch id rather than a task id, so the task is found by its type
  // and batch among the successful ones. A failed task never shows up in that list, and the loop
  // then runs out and the assertion after it fails.
  for (int i = 0; i < 600 && ingest.is_null(); ++i) {
    // The reply needs a name: looping over the body of a temporary would leave the range pointing
    // into a destroyed object.
    const Reply done = p.Call("GET", "/api/v1/tasks?status=success", "", admin);
    for (const auto& t : done.body["data"])
      if (t["type"] == "fusion_ingest" && t["result"]["batch_id"] == run.body["data"]["id"]) ingest = t["result"];
    if (ingest.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(ingest.is_null()) << run.text;
  EXPECT_EQ(ingest["status"], "success");
  // The same four rows count again although their nodes exist from the earlier task, so this is
  // not a count of new nodes.
  EXPECT_EQ(ingest["graph_mapping"]["nodes_imported"], 4);
  EXPECT_EQ(ingest["graph_mapping"]["batch_id"], run.body["data"]["id"]);
  EXPECT_EQ(ingest["graph_mapping"]["edges_skipped"], 1);

  EXPECT_EQ(p.Terminate(), 0) << p.LogTail();
}

}  // namespace
}  // namespace vantri::brennic::e2e
