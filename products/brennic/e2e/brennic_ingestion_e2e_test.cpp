// Ingestion through the real program: a CSV source of 1,200 people under
// the import folder, its progress stream read by curl, a second run that
// adds no entity, a pause and a resume, the administrator gate, and the
// tables read back by the sqlite3 shell; without import folders, only the
// one under data/.
//
// The source file is a named pipe that the test fills only once the stream
// is open: the run waits on it, so curl sees every message of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "products/brennic/e2e/brennic_process.h"

namespace vantri::brennic::e2e {
namespace {

std::string csvOf1200() {
  std::string out = "id,name,phone\n";
  for (int i = 0; i < 1200; ++i)
    out += "p" + std::to_string(i) + ",Name " + std::to_string(i) + "," + std::to_string(13800000000LL + i) + "\n";
  return out;
}

class IngestionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    imports_ = fs::temp_directory_path() / ("brennic-imports-" + std::to_string(::getpid()));
    fs::remove_all(imports_);
    fs::create_directories(imports_);
    pipe_ = imports_ / "people.csv";
    ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0);
    start();
  }
  // Starts the program (again) on the same folder and signs in.
  void start() {
    p.extra_env = {{"BRENNIC_IMPORT_DIRS", imports_.string()}};
    auto started = p.Run();
    ASSERT_TRUE(started) << ErrorText(started.error());
    admin = p.Login("admin", kAdminPassword)["token"];
  }
  void TearDown() override { fs::remove_all(imports_); }

  // The run reads the pipe: this gives it the file once.
  void fill() { std::ofstream(pipe_, std::ios::binary) << csvOf1200(); }

  // curl on the batch's progress stream, in the background; Opened() once
  // the server answered with the stream's headers (curl's trace on stderr).
  struct Stream {
    std::thread thread;
    fs::path out, trace;
    int exit = -1;
    bool Opened() const {
      std::ifstream in(trace);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("text/event-stream") != std::string::npos;
    }
    std::vector<std::string> Events() {
      thread.join();
      std::ifstream in(out);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);)
        if (line.starts_with("data: ")) lines.push_back(line.substr(6));
      return lines;
    }
  };
  std::unique_ptr<Stream> follow(uint64_t batch, const std::string& token) {
    auto s = std::make_unique<Stream>();
    s->out = imports_ / ("stream-" + std::to_string(batch) + ".txt");
    s->trace = imports_ / ("stream-" + std::to_string(batch) + ".trace");
    const std::string cmd = "(curl -sN -v --max-time 60 -H 'Authorization: Bearer " + token + "' " + p.BaseURL() +
                            "/api/v1/ingestion/batches/" + std::to_string(batch) + "/progress > '" +
                            s->out.string() + "' 2> '" + s->trace.string() + "')";
    s->thread = std::thread([cmd, st = s.get()] {
      std::string ignored;
      st->exit = testing::RunShell(cmd, &ignored);
    });
    for (int i = 0; i < 600 && !s->Opened(); ++i) std::this_thread::sleep_for(50ms);
    if (!s->Opened()) {
      std::ifstream in(s->trace);
      ADD_FAILURE() << "stream not open: " << std::string(std::istreambuf_iterator<char>(in), {}) << p.LogTail();
    }
    return s;
  }

  Json batch(uint64_t id) { return p.Call("GET", "/api/v1/ingestion/batches/" + std::to_string(id), "", admin).body["data"]; }
  Json waitBatch(uint64_t id, const std::string& status) {
    Json b;
    for (int i = 0; i < 600; ++i) {
      b = batch(id);
      if (b["status"] == status) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(b["status"], status) << b.dump();
    return b;
  }
  static std::string event(uint64_t batch, int processed, const char* status) {
    return Json{{"batch_id", batch}, {"processed", processed}, {"total", 1200}, {"status", status}}.dump();
  }

  Brennic p;
  fs::path imports_, pipe_;
  std::string admin;
};

TEST_F(IngestionE2E, ACSVSourceWithItsProgressStreamPauseAndResume) {
  ASSERT_EQ(p.Call("POST", "/api/v1/auth/register", R"({"username":"analyst-1","password":"analyst-1-pass"})").status,
            201);
  const std::string user = p.Login("analyst-1", "analyst-1-pass")["token"];
  const Json source{{"name", "people"},
                    {"source_type", "file_csv"},
                    {"connection_config", {{"path", pipe_.string()}}},
                    {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}, {"property_fields", {"name", "phone"}}}}};

  // Sources are for administrators; a path outside the import folder is refused.
  EXPECT_EQ(p.Call("POST", "/api/v1/ingestion/sources", source.dump(), user).status, 403);
  EXPECT_EQ(p.Call("GET", "/api/v1/ingestion/sources", "", user).body["code"], "AUTHZ_ERROR");
  Json outside = source;
  outside["connection_config"]["path"] = (imports_ / ".." / "people.csv").string();
  auto refused = p.Call("POST", "/api/v1/ingestion/sources", outside.dump(), admin);
  EXPECT_EQ(refused.status, 422) << refused.text;
  auto created = p.Call("POST", "/api/v1/ingestion/sources", source.dump(), admin);
  ASSERT_EQ(created.status, 201) << created.text;
  const uint64_t id = created.body["data"]["id"];
  const std::string path = "/api/v1/ingestion/sources/" + std::to_string(id);
  EXPECT_EQ(p.Call("POST", path + "/run", "", user).status, 403);

  // The first run, followed by curl from the moment it starts.
  auto run = p.Call("POST", path + "/run", "", admin);
  ASSERT_EQ(run.status, 200) << run.text;
  const uint64_t first = run.body["data"]["id"];
  EXPECT_EQ(run.body["data"]["status"], "running");
  auto stream = follow(first, admin);
  fill();
  EXPECT_EQ(stream->Events(), (std::vector<std::string>{event(first, 500, "running"), event(first, 1000, "running"),
                                                        event(first, 1200, "running"),
                                                        event(first, 1200, "completed")}));
  EXPECT_EQ(stream->exit, 0);
  waitBatch(first, "success");
  EXPECT_EQ(sqlite3Shell(p, "SELECT COUNT(*), COUNT(DISTINCT fingerprint) FROM fused_entities WHERE source_id = " +
                                std::to_string(id)),
            "1200|1200");

  // The second run is paused before its first chunk, refused a twin, then
  // resumed: it ends adding no entity.
  run = p.Call("POST", path + "/run", "", admin);
  ASSERT_EQ(run.status, 200) << run.text;
  const uint64_t second = run.body["data"]["id"];
  const std::string control = "/api/v1/ingestion/batches/" + std::to_string(second);
  EXPECT_EQ(p.Call("POST", control + "/pause", "", user).status, 403);
  auto paused = p.Call("POST", control + "/pause", "", admin);
  ASSERT_EQ(paused.status, 200) << paused.text;
  EXPECT_EQ(paused.body["data"], (Json{{"paused", true}, {"batch_id", second}}));
  fill();
  auto stopped = waitBatch(second, "paused");
  EXPECT_EQ(stopped["resume_offset"], 0);
  auto once = follow(second, admin);
  EXPECT_EQ(once->Events(), (std::vector<std::string>{
                                Json{{"batch_id", second}, {"processed", 0}, {"total", 1200}, {"status", "paused"}}.dump()}));
  auto twin = p.Call("POST", path + "/run", "", admin);
  EXPECT_EQ(twin.status, 409);
  EXPECT_EQ(twin.body["code"], "BRENNIC_INGESTION_BUSY");
  auto resumed = p.Call("POST", control + "/resume", "", admin);
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  EXPECT_EQ(resumed.body["data"], (Json{{"resumed", true}, {"batch_id", second}}));
  fill();
  auto done = waitBatch(second, "success");
  EXPECT_EQ(done["imported_records"], 1200);
  EXPECT_EQ(done["quality"]["completeness"], 1);

  // The shell reads both tables on its own.
  EXPECT_EQ(sqlite3Shell(p, "SELECT COUNT(*) FROM fused_entities WHERE source_id = " + std::to_string(id)), "1200");
  EXPECT_EQ(sqlite3Shell(p, "SELECT COUNT(*) FROM fused_entities WHERE batch_id = " + std::to_string(second) +
                                " AND status = 'pending'"),
            "1200");
  EXPECT_EQ(sqlite3Shell(p, "SELECT group_concat(status || ':' || imported_records || ':' || resume_offset, ' ') "
                            "FROM ingestion_batches WHERE source_id = " +
                                std::to_string(id) + " ORDER BY id"),
            "success:1200:1200 success:1200:1200");
  // The stored password-free settings and the demo source sit beside it.
  EXPECT_EQ(sqlite3Shell(p, "SELECT name FROM ingestion_sources ORDER BY id"), "brennic_demo_personnel\npeople");

  // Batches and fused entities are for administrators (and holders of the
  // ingestion read permission), personal data masked.
  EXPECT_EQ(p.Call("GET", "/api/v1/ingestion/batches", "", user).status, 403);
  EXPECT_EQ(p.Call("GET", "/api/v1/ingestion/entities", "", user).body["code"], "AUTHZ_ERROR");
  auto batches = p.Call("GET", "/api/v1/ingestion/batches?source_id=" + std::to_string(id), "", admin);
  ASSERT_EQ(batches.status, 200);
  EXPECT_EQ(batches.body["data"].size(), 2u);
  EXPECT_EQ(batches.body["data"][0]["id"], second);
  auto entities = p.Call("GET", "/api/v1/ingestion/entities?source_id=" + std::to_string(id) + "&limit=2", "", admin);
  ASSERT_EQ(entities.status, 200) << entities.text;
  ASSERT_EQ(entities.body["data"].size(), 2u);
  EXPECT_EQ(entities.body["data"][0]["properties"], (Json{{"name", "Name 0"}, {"phone", "138****0000"}}));
  EXPECT_EQ(entities.body["data"][0]["raw"]["phone"], "138****0000");
  EXPECT_EQ(sqlite3Shell(p, "SELECT json_extract(properties, '$.phone') FROM fused_entities WHERE external_id = 'p0'"),
            "13800000000");
}

// The same on SQLite and on PostgreSQL (VANTRI_TEST_PG_DSN).
class IngestionKillE2E : public IngestionE2E, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (auto skip = useDatabase(p, GetParam(), own_db)) {
      GTEST_SKIP() << *skip;
    }
    IngestionE2E::SetUp();
    ASSERT_EQ(onPostgres(p), GetParam() == "postgres") << p.LogTail();
  }
  std::optional<vantri::testing::TestDB> own_db;
};

// A kill -9 in the middle of a run: the next start pauses the batch at its
// last committed chunk, and a resume ends it with every record once.
TEST_P(IngestionKillE2E, ABatchCutByAKillIsResumedFromItsOffsetWithoutDuplicates) {
  constexpr int kRows = 40000;
  const fs::path file = imports_ / "many.csv";
  {
    std::ofstream out(file, std::ios::trunc);
    out << "id,name\n";
    for (int i = 0; i < kRows; ++i) out << "m" << i << ",Name " << i << "\n";
  }
  // Its own name on a PostgreSQL database that earlier runs used too.
  const Json source{{"name", "many-" + std::to_string(::getpid())},
                    {"source_type", "file_csv"},
                    {"connection_config", {{"path", file.string()}}},
                    {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}, {"property_fields", {"name"}}}}};
  auto created = p.Call("POST", "/api/v1/ingestion/sources", source.dump(), admin);
  ASSERT_EQ(created.status, 201) << created.text;
  const std::string id = std::to_string(created.body["data"]["id"].get<uint64_t>());
  auto run = p.Call("POST", "/api/v1/ingestion/sources/" + id + "/run", "", admin);
  ASSERT_EQ(run.status, 200) << run.text;
  const uint64_t batch_id = run.body["data"]["id"];
  const std::string batch = std::to_string(batch_id);

  // Killed once some chunks are in; the batch must still be running then.
  for (int i = 0; i < 20000 && this->batch(batch_id)["resume_offset"] == 0; ++i) std::this_thread::sleep_for(1ms);
  p.Kill();

  start();
  auto paused = waitBatch(batch_id, "paused");
  const int64_t cut = paused["resume_offset"];
  ASSERT_GT(cut, 0) << paused.dump();
  ASSERT_LT(cut, kRows) << paused.dump();
  EXPECT_EQ(paused["imported_records"], cut);
  EXPECT_EQ(paused["error_log"].back(), "服务重启中断");
  auto twin = p.Call("POST", "/api/v1/ingestion/sources/" + id + "/run", "", admin);
  EXPECT_EQ(twin.status, 409) << twin.text;
  auto resumed = p.Call("POST", "/api/v1/ingestion/batches/" + batch + "/resume", "", admin);
  ASSERT_EQ(resumed.status, 200) << resumed.text;
  Json done;
  for (int i = 0; i < 2400; ++i) {
    done = this->batch(batch_id);
    if (done["status"] != "running") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(done["status"], "success") << done.dump();
  EXPECT_EQ(done["total_records"], kRows);
  EXPECT_EQ(done["imported_records"], kRows);
  EXPECT_EQ(done["failed_records"], 0);
  EXPECT_EQ(done["resume_offset"], kRows);
  if (GetParam() == "sqlite") {
    EXPECT_EQ(sqlite3Shell(p, "SELECT COUNT(*) || '|' || COUNT(DISTINCT fingerprint) FROM fused_entities "
                              "WHERE source_id = " + id),
              std::to_string(kRows) + "|" + std::to_string(kRows));
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, IngestionKillE2E, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });


// Without BRENNIC_IMPORT_DIRS a file source reads only under data/imports of
// the program's folder.
TEST(IngestionDefaultFolderE2E, OnlyTheImportFolderUnderDataIsRead) {
  ::unsetenv("BRENNIC_IMPORT_DIRS");
  Brennic p;
  auto started = p.Run();
  ASSERT_TRUE(started) << ErrorText(started.error());
  const std::string admin = p.Login("admin", kAdminPassword)["token"];
  fs::create_directories(p.WorkDir() / "data" / "imports");
  std::ofstream(p.WorkDir() / "data" / "imports" / "people.csv") << "id,name\np1,Ann\n";
  const struct {
    std::string path;
    int status;
  } cases[] = {
      {"/etc/passwd", 422},
      {(p.WorkDir() / "config.yaml").string(), 422},
      {(p.WorkDir() / "data" / "brennic_platform.db").string(), 422},
      {(p.WorkDir() / "data" / "imports" / ".." / "brennic_platform.db").string(), 422},
      {(p.WorkDir() / "data" / "imports" / "people.csv").string(), 201},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const Json source{{"name", "file-" + std::to_string(n++)},
                      {"source_type", "file_csv"},
                      {"connection_config", {{"path", tc.path}}},
                      {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}}}};
    auto made = p.Call("POST", "/api/v1/ingestion/sources", source.dump(), admin);
    EXPECT_EQ(made.status, tc.status) << tc.path << " " << made.text;
  }
}

}  // namespace
}  // namespace vantri::brennic::e2e
