// Global search against the graph listing on the same server, alternated
// over 3 rounds: GET "/api/v1/search" with 2,000 rows in each of the six
// tables it scans and a 50,000-node graph, against GET "/api/v1/graph/nodes"
// on that graph; both as a signed-in user (the read filter and masking of
// every node run in both).
//
//   build/bench/brennic/brennic_search_bench [nodes] [rows]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench/lib/brennic_start.h"
#include "bench/lib/latency.h"
#include "platform/db/crud.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "products/brennic/fusion/model.h"
#include "products/brennic/geo/model.h"
#include "products/brennic/report/model.h"
#include "products/brennic/server/server.h"
#include "products/brennic/timeline/timeline.h"

namespace vantri {
namespace {

// Never returns, because std::exit ends the process; code after a failed check can therefore
// dereference the result, as main does with built.
int Die(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

// Takes a Status, so the bulk inserts, the transaction and the server start share one exit path.
void Check(const Status& st, const char* what) {
  if (!st) Die(what, ErrorText(st.error()));
}

// A snapshot of the file store: nodes n000000..., classified and with a
// phone to mask, and the demonstration seed's guard node.
void WriteGraph(const std::filesystem::path& file, int nodes) {
  // The stream is flushed and closed when the function returns, so the file is complete before
  // main builds the server.
  std::ofstream out(file, std::ios::trunc);
  const char* t = "2026-01-01T00:00:00Z";
  out << R"({"nodes":{)";
  // Six digits with leading zeros, so node 42 becomes n000042. Even a ten-digit int needs only 12
  // bytes with the letter and the terminator.
  char id[16];
  // Each entry ends in a comma; the guard node written after the loop has none, which keeps the
  // JSON valid, even for zero nodes.
  for (int i = 0; i < nodes; ++i) {
    std::snprintf(id, sizeof id, "n%06d", i);
    out << '"' << id << R"(":{"id":")" << id << R"(","type":"person","label":"人员)" << id
        << R"(","properties":{"classification":"internal","phone":"13800000000","city":"杭州"},"created_at":")" << t
        << R"(","updated_at":")" << t << R"("},)";
  }
  // Closes the nodes object and adds an empty edges object, so the graph holds nodes + 1 nodes and
  // no edges.
  out << R"("graph:person:zhangwei":{"id":"graph:person:zhangwei","type":"person","label":"guard","created_at":")" << t
      << R"(","updated_at":")" << t << R"("}},"edges":{}})";
}

// Expects the entity, event, feature and report tables to exist already; only the collaboration
// tables are created here. The project ids used below also need brennic_projects to be empty at
// the start.
void Fill(const ctx::Context& c, const db::Database& db, int rows) {
  namespace b = brennic;
  const char* collab[] = {
      "CREATE TABLE IF NOT EXISTS brennic_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, "
      "description TEXT, status TEXT NOT NULL DEFAULT 'active', owner_id TEXT)",
      "CREATE TABLE IF NOT EXISTS brennic_project_members (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER "
      "NOT NULL, user_id TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'viewer')",
      "CREATE TABLE IF NOT EXISTS brennic_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL, "
      "title TEXT NOT NULL, description TEXT, status TEXT NOT NULL DEFAULT 'todo', priority TEXT NOT NULL DEFAULT "
      "'medium')",
  };
  for (const char* ddl : collab)
    if (auto r = db.Exec(c, ddl); !r) Die("collaboration tables", ErrorText(r.error()));
  // Rows are collected in memory first, so that each of these four tables is filled by one
  // InsertMany call.
  std::vector<b::fusion::FusedEntity> entities;
  std::vector<b::timeline::TimelineEvent> events;
  std::vector<b::geo::GeoFeature> features;
  std::vector<b::report::IntelligenceReport> reports;
  // The searched word 人员 is put in the entity names, the report summaries and, further down, the
  // project descriptions. Events, features and tasks do not contain it, so they are scanned
  // without holding a match for that query.
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    entities.push_back({.ExternalID = "x" + n, .EntityType = "person",
                        .Properties = b::envelope::JSON(R"({"name":"人员)" + n + R"(","city":"杭州","phone":"13800000000"})"),
                        .ResolvedEntityID = "r" + n});
    events.push_back({.Title = "事件" + n, .Description = "通话记录", .EventTime = text::Now(), .EventType = "call",
                      .Location = "杭州", .Properties = b::envelope::JSON(R"({"duration":60})")});
    features.push_back({.Name = "地点" + n, .Description = "仓库", .GeometryType = "point",
                        .Coordinates = b::envelope::JSON("[120.1,30.2]"), .Properties = b::envelope::JSON("{}"),
                        .Region = "华东"});
    reports.push_back({.Title = "报告" + n, .Description = "周报", .Summary = "人员往来"});
  }
  Check(db::InsertMany(c, db, entities), "entities");
  Check(db::InsertMany(c, db, events), "events");
  Check(db::InsertMany(c, db, features), "features");
  Check(db::InsertMany(c, db, reports), "reports");
  // One transaction covers both inserts of every pass, 4,000 statements at 2,000 rows. Without it
  // SQLite would commit after each statement.
  Check(db.Transaction(c,
                       [&](db::Tx& tx) -> Status {
                         for (int i = 0; i < rows; ++i) {
                           VT_CHECK(tx.Exec(c, "INSERT INTO brennic_projects (name, description) VALUES (?, ?)",
                                            {"专案" + std::to_string(i), "人员排查"}));
                           // Ids in a fresh AUTOINCREMENT table start at 1, so the project
                           // inserted for i = 0 has id 1 and task i belongs to project i + 1.
                           VT_CHECK(tx.Exec(c, "INSERT INTO brennic_tasks (project_id, title) VALUES (?, ?)",
                                            {i + 1, "任务" + std::to_string(i)}));
                         }
                         return {};
                       }),
        "collaboration rows");
}

}  // namespace
}  // namespace vantri

// Tables and graph file are filled before the server is built, so it starts on the complete data.
// All requests then go over loopback HTTP, which puts the client and the transport into both sides
// of each comparison.
int main(int argc, char** argv) {
  using namespace vantri;
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 2000;
  const ctx::Context c = ctx::Background();
  log::Logger logger;
  auto start = bench::StartBrennic(c, logger, "brennic-search-bench", "search-bench-signing-key-0123456789");
  Fill(c, start.db, rows);
  WriteGraph(start.dir / "graph.json", nodes);
  auto built = brennic::server::NewServer(start.cfg, logger, start.db);
  if (!built) Die("server", ErrorText(built.error()));
  auto& server = **built;
  // Port 0 lets the system choose a free port, so Port() is read only after Start has succeeded.
  http::Server http(server.Handler(), {.host = "127.0.0.1", .port = 0});
  Check(http.Start(), "listen");
  const std::string base = "http://127.0.0.1:" + std::to_string(http.Port()) + "/api/v1";
  http::Client client;
  // Used for the sign-in steps only. A transport error or a status of 300 and above ends the
  // bench, so the caller receives the JSON of a successful answer.
  auto post = [&](const std::string& path, const Json& body) {
    auto r = client.Do(c, {.method = "POST", .url = base + path, .headers = {{"Content-Type", "application/json"}},
                           .body = json::Write(body)});
    if (!r || r->status >= 300) Die(path, r ? r->body : ErrorText(r.error()));
    return *r->JSON();
  };
  // The account has to exist before the login that yields the token; get sends that token with
  // every request.
  post("/auth/register", Json{{"username", "analyst"}, {"password", "analyst-pass-1"}});
  const std::string token = post("/auth/login", Json{{"username", "analyst"}, {"password", "analyst-pass-1"}})["token"];
  size_t bytes = 0;
  // Any status but 200 ends the run, so an error answer is never timed as a fast one. Only 300
  // bytes of its body are printed. bytes is overwritten by each call and describes the latest
  // answer.
  auto get = [&](const std::string& path) {
    auto r = client.Do(c, {.url = base + path, .headers = {{"Authorization", "Bearer " + token}}});
    if (!r || r->status != 200) Die(path, r ? r->body.substr(0, 300) : ErrorText(r.error()));
    bytes = r->body.size();
  };
  get("/search?q=%E4%BA%BA%E5%91%98");  // warm the store
  // bytes still belongs to the warming search here; the listing requested next replaces it.
  std::printf("%d nodes, %d rows in each scanned table (SQLite, WAL); /search answer %zu bytes\n", nodes, rows, bytes);
  get("/graph/nodes");
  std::printf("/graph/nodes answer %zu bytes\n", bytes);
  // The wide query: 人员 is in the label of every numbered node. The request carries its UTF-8 bytes
  // percent-encoded, three for each character.
  bench::CompareP95("/search?q=人员 vs /graph/nodes", 20, [&] { get("/search?q=%E4%BA%BA%E5%91%98"); },
                    [&] { get("/graph/nodes"); });
  // The narrow query: among the numbered nodes, n0001 occurs only in n000100 to n000199, 100 of
  // the default 50,000.
  bench::CompareP95("/search?q=n0001 vs /graph/nodes", 20, [&] { get("/search?q=n0001"); },
                    [&] { get("/graph/nodes"); });
  (void)http.Stop();
  // The HTTP listener is stopped first, because its handler comes from this server; the folder is
  // removed last.
  server.Stop();
  std::filesystem::remove_all(start.dir);
  return 0;
}
