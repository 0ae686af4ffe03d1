// The real caldrin program filling a dataset from data sources: a full then
// incremental sync from a SQLite file changed between runs and from
// PostgreSQL, quality profiles scored over several runs with one issue, a
// restart that keeps the scheduled jobs, and a normal user refused on the
// sync administrator routes. The sqlite3 program reads the row tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "platform/security/jwt.h"
#include "platform/text/text.h"
#include "testing/poll.h"
#include "testing/program_process.h"
#include "testing/testdb.h"
#include "testing/tokens.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "e2e-signing-key-5b2e8d1f4a7c9e3b6d0f2a5c8e1b4d7f";

testing::ProgramLaunch launch() { return SQLiteLaunch(kKey); }


// One value printed by the sqlite3 program for a statement on a file.
std::string Sqlite3(const std::filesystem::path& file, const std::string& sql) {
  const std::string cmd = "sqlite3 -readonly '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class CaldrinSyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(launch());
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn("admin", "gnomz4");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }

  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }

  std::string SignIn(const std::string& user, const std::string& password) {
    return e2e::SignIn(client, proc.BaseURL(), user, password);
  }

  std::filesystem::path PlatformFile() { return proc.WorkDir() / "data" / "caldrin_platform.db"; }

  // A data source registered by the administrator; its id as text.
  std::string AddSource(const std::string& name, const std::string& type, const Json& config) {
    auto a = Call("POST", "/datasources", Json{{"name", name}, {"type", type}, {"connection_config", config}}, admin);
    EXPECT_EQ(a.status, 201) << a.body;
    const Json& id = a.json["data"]["id"];
    return id.is_number() ? std::to_string(id.get<uint64_t>()) : std::string();
  }

  // A dataset copied from the source's query; its id and row table.
  std::pair<std::string, std::string> AddDataset(const std::string& ds_id, const std::string& query) {
    auto a = Call("POST", "/datasets",
                  Json{{"name", "orders"}, {"source_type", "platform_ds"}, {"source_ref", {{"ds_id", ds_id}, {"query", query}}}},
                  admin);
    EXPECT_EQ(a.status, 200) << a.body;
    const std::string uri = a.json["data"].value("uri", "");
    std::string table = "ds_";
    for (char ch : uri) table += ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') ? ch : '_';
    return {a.json["data"].value("id", ""), table};
  }

  // Runs the target now and waits for the background run to end.
  Json RunAndWait(const std::string& target) {
    auto a = Call("POST", "/sync/targets/" + target + "/run", nullptr, admin);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(a.json["data"].value("task_id", "").empty()) << a.body;
    const std::string run_id = a.json["data"]["run"].value("id", "");
    Json run;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          auto runs = Call("GET", "/sync/targets/" + target + "/runs", nullptr, admin);
          for (const auto& r : runs.json["data"]["runs"])
            if (r["id"] == run_id && r["status"] != "running") return run = r, true;
          return false;
        },
        30s));
    return run;
  }

  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
  std::string admin;
};

TEST_F(CaldrinSyncE2E, SqliteFullThenIncrementalWithQualityAndRestart) {
  // The source file, changed between the runs.
  const auto src = proc.WorkDir() / "data" / "shop.db";
  auto shop = db::Database::Open("sqlite://" + src.string());
  ASSERT_TRUE(shop) << ErrorText(shop.error());
  const ctx::Context bg = ctx::Background();
  ASSERT_TRUE(shop->Exec(bg, "CREATE TABLE orders (id INTEGER, amount REAL, note TEXT)"));
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(shop->Exec(bg, "INSERT INTO orders VALUES (?, ?, ?)", {i, i * 2.5, "ok"}));
  const std::string ds_id = AddSource("shop", "SQLITE", {{"database", src.string()}});
  const std::string query = "SELECT id, amount, note FROM orders";
  auto [dataset, table] = AddDataset(ds_id, query);
  ASSERT_FALSE(dataset.empty());

  auto created = Call("POST", "/sync/targets",
                      Json{{"name", "orders sync"},
                           {"dataset_id", dataset},
                           {"source_type", "platform_ds"},
                           {"mode", "incremental"},
                           {"source_ref", {{"ds_id", ds_id}, {"query", query}, {"watermark_col", "id"}}},
                           {"field_map", {{"id", "id"}}},
                           {"schedule", "@every 1s"},
                           {"enabled", false}},
                      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string target = created.json["data"]["id"];
  ASSERT_EQ(Call("PUT", "/sync/targets/" + target, Json{{"enabled", true}, {"schedule", ""}}, admin).status, 200);
  auto one = Call("GET", "/sync/targets/" + target, nullptr, admin);
  EXPECT_EQ(one.json["data"]["field_map"], (Json{{"id", "id"}})) << one.body;
  EXPECT_EQ(one.json["data"]["source_ref"], (Json{{"ds_id", ds_id}, {"query", query}, {"watermark_col", "id"}}));
  EXPECT_EQ(Call("GET", "/sync/targets?limit=abc&dataset_id=" + dataset, nullptr, admin).json["data"]["total"], 1);
  auto gone = Call("DELETE", "/sync/targets/no-such-target", nullptr, admin);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.json["error"], "同步目标不存在: no-such-target");

  // A wrong column name answers 422 with its text.
  auto bad = Call("PUT", "/sync/targets/" + target, Json{{"field_map", {{"id", "Id"}}}}, admin);
  EXPECT_EQ(bad.status, 422) << bad.body;
  EXPECT_EQ(bad.json["code"], "VALIDATION_ERROR");
  EXPECT_EQ(bad.json["error"], "field_map 目标列非法: 列名 \"Id\" 非法：须匹配 ^[a-z][a-z0-9_]*$（小写字母/数字/下划线）");

  // The first run finds the copied rows stored; the second only the new ones.
  Json first = RunAndWait(target);
  EXPECT_EQ(first["status"], "success") << first;
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table), "3");
  for (int i = 4; i <= 6; ++i) ASSERT_TRUE(shop->Exec(bg, "INSERT INTO orders VALUES (?, ?, NULL)", {i, i * 2.5}));
  Json second = RunAndWait(target);
  EXPECT_EQ(second["status"], "success") << second;
  EXPECT_EQ(second["rows_synced"], 3);
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table), "6");
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT MAX(id) || ':' || COUNT(note) FROM " + table), "6:3");
  auto got = Call("GET", "/sync/targets/" + target, nullptr, admin);
  EXPECT_EQ(got.json["data"]["target"]["watermark_value"], "6") << got.body;

  // A profile below its threshold on every run files one issue.
  auto profile = Call("POST", "/quality/profiles",
                      Json{{"name", "orders quality"}, {"scope_type", "dataset"}, {"scope_id", dataset},
                           {"threshold", 95}, {"config", {{"pk_column", "id"}}}},
                      admin);
  ASSERT_EQ(profile.status, 200) << profile.body;
  const std::string pid = profile.json["data"]["id"];
  for (int i = 0; i < 3; ++i) {
    auto run = Call("POST", "/quality/profiles/" + pid + "/run", nullptr, admin);
    ASSERT_EQ(run.status, 200) << run.body;
    EXPECT_LT(run.json["data"]["score"]["total"].get<double>(), 95) << run.body;
  }
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM data_quality_issues"), "1");
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM cq_scores WHERE profile_id = '" + pid + "'"), "3");
  auto scores = Call("GET", "/quality/profiles/" + pid + "/scores", nullptr, admin);
  EXPECT_EQ(scores.json["data"]["total"], 3);

  // Another user: the sync administrator routes are refused, the reads are
  // not, and the admin's dataset profile is not there.
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "ulla"}, {"password", "ulla-pass-1"}}).status, 201);
  const std::string ulla = SignIn("ulla", "ulla-pass-1");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/sync/targets"}, {"PUT", "/sync/targets/" + target}, {"DELETE", "/sync/targets/" + target},
           {"POST", "/sync/targets/" + target + "/run"}}) {
    auto a = Call(method, path, Json::object(), ulla);
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["error"], "需要 admin 权限");
  }
  EXPECT_EQ(Call("GET", "/sync/targets", nullptr, ulla).status, 200);
  auto hidden = Call("GET", "/quality/profiles/" + pid, nullptr, ulla);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.json["error"], "质量画像不存在: " + pid);
  EXPECT_EQ(Call("GET", "/quality/profiles", nullptr, ulla).json["data"]["total"], 0);
  EXPECT_EQ(Call("GET", "/quality/profiles/" + pid + "/scores", nullptr, ulla).json["data"]["total"], 0);
  EXPECT_EQ(Call("DELETE", "/quality/profiles/" + pid, nullptr, ulla).status, 404);
  EXPECT_EQ(Call("POST", "/quality/profiles/" + pid + "/run", nullptr, ulla).status, 404);
  auto over = Call("POST", "/quality/profiles", Json{{"name", "mine"}, {"scope_type", "dataset"}, {"scope_id", dataset}}, ulla);
  EXPECT_EQ(over.status, 404) << over.body;
  EXPECT_EQ(over.json["error"], "画像作用的数据集不存在: " + dataset);
  // Bodies up to 2 MiB are read; larger ones are refused.
  auto big = Call("POST", "/quality/profiles",
                  Json{{"name", "big"}, {"scope_type", "object"}, {"scope_id", "o"}, {"pad", std::string(1'500'000, 'x')}},
                  admin);
  EXPECT_EQ(big.status, 200) << big.body.substr(0, 200);
  auto huge = Call("POST", "/quality/profiles",
                   Json{{"name", "huge"}, {"scope_type", "object"}, {"scope_id", "o"}, {"pad", std::string(3'000'000, 'x')}},
                   ulla);
  EXPECT_EQ(huge.status, 413) << huge.body.substr(0, 200);
  // Object-scope profiles, which no one owns: read by everyone, changed by
  // administrators.
  const std::string shared = big.json["data"].value("id", "");
  EXPECT_EQ(Call("GET", "/quality/profiles/" + shared, nullptr, ulla).status, 200);
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"PUT", "/quality/profiles/" + shared, Json{{"name", "taken"}}},
           {"DELETE", "/quality/profiles/" + shared, nullptr},
           {"POST", "/quality/profiles/" + shared + "/run", nullptr},
           {"POST", "/quality/profiles", Json{{"name", "mine"}, {"scope_type", "object"}, {"scope_id", "o"}}}}) {
    auto a = Call(method, path, body, ulla);
    EXPECT_EQ(a.status, 403) << method << " " << path << " " << a.body;
    EXPECT_EQ(a.json["code"], "AUTHZ_ERROR") << a.body;
  }
  EXPECT_EQ(Call("GET", "/quality/profiles/" + shared, nullptr, ulla).json["data"]["profile"]["name"], "big");
  EXPECT_EQ(Call("PUT", "/quality/profiles/" + shared, Json{{"name", "renamed"}}, admin).status, 200);
  // A deleted profile's scores stay, for those who could see it.
  ASSERT_EQ(Call("DELETE", "/quality/profiles/" + pid, nullptr, admin).status, 200);
  EXPECT_EQ(Call("GET", "/quality/profiles/" + pid + "/scores", nullptr, admin).json["data"]["total"], 3);
  EXPECT_EQ(Call("GET", "/quality/profiles/" + pid + "/scores", nullptr, ulla).json["data"]["total"], 0);

  // A schedule, a kill, a restart: the job fires in the new process.
  ASSERT_EQ(Call("PUT", "/sync/targets/" + target, Json{{"schedule", "@every 1s"}}, admin).status, 200);
  proc.Kill();
  ASSERT_TRUE(shop->Exec(bg, "INSERT INTO orders VALUES (7, 1, 'late')"));
  {
    auto platform = db::Database::Open("sqlite://" + PlatformFile().string());
    ASSERT_TRUE(platform);
    // A run the killed process left behind.
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO cs_sync_runs (id, target_id, status, rows_synced, triggered_by) "
                                   "VALUES ('left-behind', ?, 'running', 0, 'manual')",
                               {target}));
    // And a run whose task was still queued: the restored task carries it on.
    const std::string payload = json::Write(Json{{"target_id", target}, {"run_id", "queued-run"}, {"triggered_by", "u"}});
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO tasks (id, type, payload, status, product) VALUES ('queued-task', 'sync_run', ?, 'queued', 'caldrin')",
                               {payload}));
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO cs_sync_runs (id, target_id, task_id, status, rows_synced, triggered_by) "
                                   "VALUES ('queued-run', ?, 'queued-task', 'running', 0, 'u')",
                               {target}));
  }
  ASSERT_TRUE(proc.Start(launch()));
  admin = SignIn("admin", "gnomz4");
  EXPECT_TRUE(testing::Eventually(
      [&] { return Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table) == "7"; }, 30s));
  // The restored task or the job copies the late row; the job fires anyway.
  Answer runs;
  bool cron = false, closed = false;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        runs = Call("GET", "/sync/targets/" + target + "/runs?limit=200", nullptr, admin);
        for (const auto& r : runs.json["data"]["runs"]) cron = cron || (r["triggered_by"] == "cron" && r["status"] == "success");
        return cron;
      },
      30s))
      << runs.body;
  for (const auto& r : runs.json["data"]["runs"])
    if (r["id"] == "left-behind") closed = r["status"] == "failed" && r["error"] == "服务重启中断";
  EXPECT_TRUE(closed) << runs.body;
  EXPECT_TRUE(testing::Eventually(
      [&] { return Sqlite3(PlatformFile(), "SELECT status FROM tasks WHERE id = 'queued-task'") == "success"; }, 30s))
      << Sqlite3(PlatformFile(), "SELECT status, error FROM tasks WHERE id = 'queued-task'");
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT status || ':' || COALESCE(error, '') FROM cs_sync_runs WHERE id = 'queued-run'"),
            "success:");
}

TEST_F(CaldrinSyncE2E, AKillMidRunLeavesTheOldRowsOrTheNewAndNothingRunning) {
  const auto src = proc.WorkDir() / "data" / "big.db";
  auto big = db::Database::Open("sqlite://" + src.string());
  ASSERT_TRUE(big) << ErrorText(big.error());
  const ctx::Context bg = ctx::Background();
  ASSERT_TRUE(big->Exec(bg, "CREATE TABLE big (id INTEGER, note TEXT)"));
  ASSERT_TRUE(big->Exec(bg, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300000) "
                            "INSERT INTO big SELECT x, 'n' || x FROM c"));
  const std::string ds_id = AddSource("big", "SQLITE", {{"database", src.string()}});
  auto [dataset, table] = AddDataset(ds_id, "SELECT id, note FROM big WHERE id <= 3");
  ASSERT_FALSE(dataset.empty());
  auto created = Call("POST", "/sync/targets",
                      Json{{"name", "big"}, {"dataset_id", dataset}, {"source_type", "platform_ds"}, {"mode", "full"},
                           {"source_ref", {{"ds_id", ds_id}, {"query", "SELECT id, note FROM big"}}}},
                      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string target = created.json["data"]["id"];
  auto run = Call("POST", "/sync/targets/" + target + "/run", nullptr, admin);
  ASSERT_EQ(run.status, 200) << run.body;
  const std::string run_id = run.json["data"]["run"]["id"];
  proc.Kill();
  ASSERT_TRUE(proc.Start(launch()));
  admin = SignIn("admin", "gnomz4");
  // Cut while running it is closed; still queued, the restored task ends it.
  Answer runs;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        runs = Call("GET", "/sync/targets/" + target + "/runs", nullptr, admin);
        return runs.json["data"]["runs"].size() == 1 && runs.json["data"]["runs"][0]["status"] != "running";
      },
      30s))
      << runs.body;
  ASSERT_EQ(runs.json["data"]["runs"].size(), 1u) << runs.body;
  const Json& r = runs.json["data"]["runs"][0];
  const std::string count = Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table);
  if (r["status"] == "success") {
    EXPECT_EQ(count, "300000");
  } else {
    EXPECT_EQ(r["status"], "failed") << r;
    EXPECT_EQ(r["error"], "服务重启中断") << r;
    EXPECT_EQ(count, "3");
  }
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM tasks WHERE status IN ('running', 'queued')"), "0");
  // A run now completes the copy.
  Json again = RunAndWait(target);
  EXPECT_EQ(again["status"], "success") << again;
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table), "300000");
}

TEST_F(CaldrinSyncE2E, TokensOfOtherProgramsAreNoAdministrators) {
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "ulla"}, {"password", "ulla-pass-1"}}).status, 201);
  const std::string ulla = SignIn("ulla", "ulla-pass-1");
  const Json me = Call("GET", "/me", nullptr, ulla).json["data"];
  const Json ulla_id = me["user_id"];
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(text::Now().time_since_epoch()).count();
  const std::string inst = vantri::testing::TokenInstance(ulla);
  ASSERT_FALSE(inst.empty());
  auto mint = [&](Json claims) {
    claims["iat"] = now;
    claims["exp"] = now + 3600;
    claims["inst"] = inst;
    auto t = security::SignToken("HS256", claims, kKey);
    EXPECT_TRUE(t);
    return "Bearer " + (t ? *t : std::string());
  };
  struct Case {
    const char* what;
    Json claims;
    int want;
  };
  const Case cases[] = {
      {"roles claim", Json{{"sub", "ulla"}, {"id", ulla_id}, {"roles", {"admin"}}}, 403},
      {"service scope", Json{{"sub", "ulla"}, {"id", ulla_id}, {"roles", {"admin"}}, {"scope", "service"}}, 403},
      {"admin name, unknown id", Json{{"sub", "admin"}, {"id", "424242"}, {"roles", {"admin"}}}, 401},
      {"another name on the id", Json{{"sub", "admin"}, {"id", ulla_id}, {"roles", {"admin"}}}, 401},
  };
  for (const auto& c : cases) {
    const std::string token = mint(c.claims);
    auto a = Call("POST", "/sync/targets", Json{{"name", "x"}}, token);
    EXPECT_EQ(a.status, c.want) << c.what << ": " << a.body;
    auto p = Call("POST", "/quality/profiles", Json{{"name", "x"}, {"scope_type", "object"}, {"scope_id", "o"}}, token);
    if (c.want == 401) {
      EXPECT_EQ(p.status, 401) << c.what << ": " << p.body;
    }
  }
}

TEST_F(CaldrinSyncE2E, PostgresFullThenIncremental) {
  auto pg = vantri::testing::PostgresDB();
  if (!pg) {
    if (vantri::testing::InCI()) FAIL() << ErrorText(pg.error());
    GTEST_SKIP() << ErrorText(pg.error());
  }
  const ctx::Context bg = ctx::Background();
  const auto& source = pg->db();
  ASSERT_TRUE(source.Exec(bg, "CREATE TABLE events (id bigint, kind text, at timestamptz)"));
  ASSERT_TRUE(source.Exec(bg, "INSERT INTO events VALUES (1, 'a', now()), (2, 'b', now())"));
  // postgres://user:password@host:port/database?...
  const std::string url = pg->url();
  const auto at = url.find('@'), colon = url.find(':', 11), slash = url.find('/', at), q = url.find('?', slash);
  const auto port_colon = url.find(':', at);
  Json cfg{{"host", url.substr(at + 1, port_colon - at - 1)},
           {"port", std::stoi(url.substr(port_colon + 1, slash - port_colon - 1))},
           {"user", url.substr(11, colon - 11)},
           {"password", url.substr(colon + 1, at - colon - 1)},
           {"database", url.substr(slash + 1, q == std::string::npos ? std::string::npos : q - slash - 1)}};
  const std::string ds_id = AddSource("events", "POSTGRESQL", cfg);
  ASSERT_FALSE(ds_id.empty());
  const std::string query = "SELECT id, kind FROM events";
  auto [dataset, table] = AddDataset(ds_id, query);
  ASSERT_FALSE(dataset.empty());
  auto created = Call("POST", "/sync/targets",
                      Json{{"name", "events"}, {"dataset_id", dataset}, {"source_type", "platform_ds"},
                           {"mode", "incremental"},
                           {"source_ref", {{"ds_id", ds_id}, {"query", query}, {"watermark_col", "id"}}}},
                      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string target = created.json["data"]["id"];
  EXPECT_TRUE(Call("GET", "/sync/targets/" + target, nullptr, admin).json["data"]["field_map"].is_null());
  // Without key columns the first run (no watermark yet) appends the whole
  // result beside the copy; the next run only what lies above the mark.
  Json first = RunAndWait(target);
  ASSERT_EQ(first["status"], "success") << first;
  EXPECT_EQ(first["rows_synced"], 2);
  ASSERT_TRUE(source.Exec(bg, "INSERT INTO events VALUES (3, 'c', now()), (4, 'd', now())"));
  Json second = RunAndWait(target);
  ASSERT_EQ(second["status"], "success") << second;
  EXPECT_EQ(second["rows_synced"], 2);
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table), "6");
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table + " WHERE id > 2"), "2");

  // A watermark column the field map renames: the fetch filters on the
  // source's own name, which PostgreSQL needs.
  auto renamed = Call("POST", "/sync/targets",
                      Json{{"name", "events renamed"}, {"dataset_id", dataset}, {"source_type", "platform_ds"},
                           {"mode", "incremental"},
                           {"source_ref", {{"ds_id", ds_id}, {"query", "SELECT id AS event_id, kind FROM events"},
                                           {"watermark_col", "id"}}},
                           {"field_map", {{"event_id", "id"}, {"kind", "kind"}}}},
                      admin);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  const std::string rt = renamed.json["data"]["id"];
  ASSERT_EQ(RunAndWait(rt)["status"], "success");
  ASSERT_TRUE(source.Exec(bg, "INSERT INTO events VALUES (5, 'e', now())"));
  Json above = RunAndWait(rt);
  EXPECT_EQ(above["status"], "success") << above;
  EXPECT_EQ(above["rows_synced"], 1) << above;
  EXPECT_EQ(Sqlite3(PlatformFile(), "SELECT COUNT(*) FROM " + table + " WHERE id = 5"), "1");
}

}  // namespace
}  // namespace vantri::caldrin::e2e
