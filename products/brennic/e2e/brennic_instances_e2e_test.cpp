// Two brennic programs on one PostgreSQL database (VANTRI_TEST_PG_DSN), with
// a lease of 3 s: one source run through both at once, a pause sent to the
// one that does not run the batch, a batch its stalled owner (SIGSTOP) lost
// to the other, a resolution job closed while its runner was stalled, and
// the backup schedule as each instance answers and runs it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>

#include "products/brennic/e2e/brennic_process.h"
#include "testing/at_once.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::brennic::e2e {
namespace {

using vantri::testing::Eventually;

class InstancesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto skip = useDatabase(a, "postgres", own_db)) GTEST_SKIP() << *skip;
    imports = fs::temp_directory_path() / ("brennic-instances-" + std::to_string(::getpid()));
    fs::remove_all(imports);
    fs::create_directories(imports);
  }
  void TearDown() override {
    for (Brennic* p : {&a, &b})
      if (p->Running() && p->ProgramPid() > 0) ::kill(p->ProgramPid(), SIGCONT);
    if (HasFailure()) std::cerr << "A:\n" << a.LogTail() << "\nB:\n" << b.LogTail() << "\n";
    fs::remove_all(imports);
  }

  // Both programs, A with `a_config` appended (a model provider).
  void StartBoth(const std::string& a_config = "") {
    const std::string database = a.extra_config;
    a.extra_config = database + a_config;
    b.extra_config = database;
    for (Brennic* p : {&a, &b}) {
      p->extra_env = {{"PROCESS_LEASE_SECONDS", "3"}, {"BRENNIC_IMPORT_DIRS", imports.string()}};
      auto st = p->Run();
      ASSERT_TRUE(st) << ErrorText(st.error());
      ASSERT_TRUE(onPostgres(*p)) << p->LogTail();
    }
    admin = a.Login("admin", kAdminPassword).value("token", "");
    ASSERT_FALSE(admin.empty());
  }

  Reply Call(const Brennic& p, const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), admin);
  }

  // A CSV source of `rows` people; its ID.
  std::string Source(int rows) {
    const fs::path file = imports / "people.csv";
    {
      std::ofstream out(file, std::ios::trunc);
      out << "id,name\n";
      for (int i = 0; i < rows; ++i) out << "m" << i << ",Name " << i << "\n";
    }
    auto made = Call(a, "POST", "/ingestion/sources",
                     Json{{"name", "people"},
                          {"source_type", "file_csv"},
                          {"connection_config", {{"path", file.string()}}},
                          {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}, {"property_fields", {"name"}}}}});
    EXPECT_EQ(made.status, 201) << made.text;
    return std::to_string(made.body["data"].value("id", uint64_t{0}));
  }

  // Both programs started and a source of `rows` people run on A: the
  // source's ID and its batch's. A failed step is fatal to the caller's
  // test once it checks HasFatalFailure().
  struct StartedRun {
    std::string source;
    uint64_t batch = 0;
  };
  StartedRun RunOnA(int rows) {
    StartedRun out;
    [&] {
      ASSERT_NO_FATAL_FAILURE(StartBoth());
      out.source = Source(rows);
      auto run = Call(a, "POST", "/ingestion/sources/" + out.source + "/run");
      ASSERT_EQ(run.status, 200) << run.text;
      out.batch = run.body["data"].value("id", uint64_t{0});
    }();
    return out;
  }

  Json Batch(const Brennic& p, uint64_t id) { return Call(p, "GET", "/ingestion/batches/" + std::to_string(id)).body["data"]; }
  // The batch once it is no longer running (as B reads it).
  Json Settled(uint64_t id) {
    Json got;
    EXPECT_TRUE(Eventually(
        [&] {
          got = Batch(b, id);
          return got.value("status", "") != "running";
        },
        60s))
        << got.dump();
    return got;
  }

  // The rows of the source, and their distinct fingerprints.
  std::pair<int64_t, int64_t> Stored(const std::string& source) {
    auto rows = own_db->db().Query(ctx::Background(),
                                   "SELECT COUNT(*), COUNT(DISTINCT fingerprint) FROM fused_entities WHERE source_id = ?",
                                   {std::stoll(source)});
    EXPECT_TRUE(rows) << (rows ? "" : ErrorText(rows.error()));
    if (!rows || rows->empty()) return {-1, -1};
    return {std::get<int64_t>((*rows)[0][0]), std::get<int64_t>((*rows)[0][1])};
  }

  // The backup schedule as `p` answers it: spec, enabled, active.
  std::string Schedule(const Brennic& p) {
    auto got = Call(p, "GET", "/ops/schedule");
    EXPECT_EQ(got.status, 200) << got.text;
    const Json& d = got.body["data"];
    return d.value("spec", "?") + (d.value("enabled", false) ? " enabled" : " disabled") +
           (d.value("active", false) ? " active" : " inactive");
  }
  Reply PutSchedule(const Brennic& p, const std::string& spec, bool enabled) {
    return Call(p, "PUT", "/ops/schedule", Json{{"spec", spec}, {"enabled", enabled}});
  }
  // Scheduled backups `p` ran so far (on PostgreSQL each one fails: only
  // SQLite files are copied).
  static size_t Fired(const Brennic& p) {
    const std::string log = p.Log();
    size_t n = 0;
    for (size_t at = log.find(kScheduledBackupFailed); at != std::string::npos;
         at = log.find(kScheduledBackupFailed, at + 1))
      ++n;
    return n;
  }
  static constexpr std::string_view kScheduledBackupFailed = "定时备份失败";

  std::optional<vantri::testing::TestDB> own_db;
  Brennic a, b;
  fs::path imports;
  std::string admin;
};

// Both instances are asked to run one source at the same moment: one
// batch runs, the other answers 409, and each record is stored once.
TEST_F(InstancesE2E, OneSourceRunOnBothAtOnceRunsOneBatch) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  constexpr int kRows = 20000;
  const std::string source = Source(kRows);
  Reply replies[2];
  vantri::testing::AtOnce(2, [&](int k) { replies[k] = Call(k == 0 ? a : b, "POST", "/ingestion/sources/" + source + "/run"); });
  int ok = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
      EXPECT_EQ(Settled(r.body["data"].value("id", uint64_t{0})).value("status", ""), "success");
    } else {
      EXPECT_EQ(r.status, 409) << r.text;
      EXPECT_EQ(r.body.value("code", ""), "BRENNIC_INGESTION_BUSY") << r.text;
    }
  }
  EXPECT_EQ(ok, 1) << replies[0].text << "\n" << replies[1].text;
  EXPECT_EQ(Stored(source), std::make_pair(int64_t{kRows}, int64_t{kRows}));
}

// A pause sent to B while A runs the batch: A pauses it at its next chunk;
// B's resume then runs it to its end.
TEST_F(InstancesE2E, APauseThroughTheOtherInstancePausesTheRun) {
  constexpr int kRows = 40000;
  const auto [source, id] = RunOnA(kRows);
  ASSERT_FALSE(HasFatalFailure());
  auto pause = Call(b, "POST", "/ingestion/batches/" + std::to_string(id) + "/pause");
  ASSERT_EQ(pause.status, 200) << pause.text;
  Json paused = Settled(id);
  ASSERT_EQ(paused.value("status", ""), "paused") << paused.dump();
  EXPECT_LT(paused.value("resume_offset", 0), kRows);
  auto twin = Call(a, "POST", "/ingestion/sources/" + source + "/run");
  EXPECT_EQ(twin.status, 409) << twin.text;

  auto resume = Call(b, "POST", "/ingestion/batches/" + std::to_string(id) + "/resume");
  ASSERT_EQ(resume.status, 200) << resume.text;
  Json done = Settled(id);
  EXPECT_EQ(done.value("status", ""), "success") << done.dump();
  EXPECT_EQ(done.value("imported_records", 0), kRows);
  EXPECT_EQ(Stored(source), std::make_pair(int64_t{kRows}, int64_t{kRows}));
}

// The progress stream of a batch A runs, read through B, ends when the
// batch does, with its stored final state.
TEST_F(InstancesE2E, AProgressStreamThroughTheOtherInstanceEndsWithTheBatch) {
  constexpr int kRows = 40000;
  const std::string id = std::to_string(RunOnA(kRows).batch);
  ASSERT_FALSE(HasFatalFailure());
  auto streamed = http::Client(http::ClientOptions{.timeout = 20s})
                      .Do(ctx::Background(), {.method = "GET",
                                              .url = b.BaseURL() + "/api/v1/ingestion/batches/" + id + "/progress",
                                              .headers = {{"Authorization", "Bearer " + admin}}});
  ASSERT_TRUE(streamed) << ErrorText(streamed.error());
  ASSERT_EQ(streamed->status, 200) << streamed->body;
  const std::string& body = streamed->body;
  const size_t last = body.rfind("data: ");
  ASSERT_NE(last, std::string::npos) << body;
  auto final_event = json::Parse(body.substr(last + 6, body.find('\n', last) - last - 6));
  ASSERT_TRUE(final_event) << body;
  EXPECT_EQ((*final_event)["status"], "completed") << body;
  EXPECT_EQ((*final_event)["processed"], kRows) << body;
}

// A stops (SIGSTOP) while it runs a batch, past its lease: B pauses the
// batch, and an administrator resumes it on B. Woken, A writes nothing more
// into it: B's run alone brings it to its end, each record once.
TEST_F(InstancesE2E, ABatchTheStalledOwnerLostIsWrittenByTheResumerAlone) {
  constexpr int kRows = 40000;
  const auto [source, id] = RunOnA(kRows);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return Batch(b, id).value("resume_offset", 0) > 0; }, 30s)) << Batch(b, id).dump();
  ASSERT_EQ(::kill(a.ProgramPid(), SIGSTOP), 0);
  Json paused;
  const bool was_paused = Eventually(
      [&] {
        paused = Batch(b, id);
        return paused.value("status", "") == "paused";
      },
      30s);
  if (!was_paused) ::kill(a.ProgramPid(), SIGCONT);
  ASSERT_TRUE(was_paused) << paused.dump();
  ASSERT_LT(paused.value("resume_offset", 0), kRows) << paused.dump();
  auto resume = Call(b, "POST", "/ingestion/batches/" + std::to_string(id) + "/resume");
  ASSERT_EQ(::kill(a.ProgramPid(), SIGCONT), 0);
  ASSERT_EQ(resume.status, 200) << resume.text;
  // A's run, woken, finds the batch no longer its own.
  EXPECT_TRUE(Eventually([&] { return a.Log().find("本进程的运行停止写入") != std::string::npos; }, 30s));
  Json done = Settled(id);
  EXPECT_EQ(done.value("status", ""), "success") << done.dump();
  EXPECT_EQ(done.value("imported_records", 0), kRows) << done.dump();
  EXPECT_EQ(done.value("total_records", 0), kRows) << done.dump();
  EXPECT_EQ(Stored(source), std::make_pair(int64_t{kRows}, int64_t{kRows}));
}

// A stops while its run of a job waits for the model, past its lease; B
// closes the job as failed and runs it again. Woken, A writes no pair, no
// cluster and no completion, and answers the job as stored.
TEST_F(InstancesE2E, AResolutionRunWhoseJobWasClosedWritesNothing) {
  testing::FakeLLM model;
  ASSERT_TRUE(model.Start());
  model.SetDefault("/chat/completions", [](const testing::CapturedRequest&) {
    auto reply = testing::FakeLLM::ChatReply(R"({"same": true, "score": 0.95, "reason": "拼写错误"})");
    reply.delay = 2s;
    return reply;
  });
  ASSERT_NO_FATAL_FAILURE(StartBoth("llm:\n  api_keys:\n    deepseek: e2e-model-key\n    deepseek_base_url: \"" +
                                    model.BaseURL() + "\"\n"));
  auto source = Call(a, "POST", "/ingestion/sources",
                     Json{{"name", "pair"},
                          {"source_type", "manual"},
                          {"connection_config", {{"records", Json::array({{{"id", "m1"}, {"name", "martha"}},
                                                                          {{"id", "m2"}, {"name", "marhta"}}})}}},
                          {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}, {"label_field", "name"}}}});
  ASSERT_EQ(source.status, 201) << source.text;
  auto ingest = Call(a, "POST", "/ingestion/sources/" + std::to_string(source.body["data"].value("id", 0)) + "/run");
  ASSERT_EQ(ingest.status, 200) << ingest.text;
  ASSERT_EQ(Settled(ingest.body["data"].value("id", uint64_t{0})).value("status", ""), "success");
  auto job = Call(a, "POST", "/resolution/jobs", Json{{"name", "people"}, {"entity_type", "person"}, {"enable_ai", true}});
  ASSERT_EQ(job.status, 201) << job.text;
  const std::string path = "/resolution/jobs/" + std::to_string(job.body["data"].value("id", 0));

  Reply answered;
  std::thread running([&] { answered = Call(a, "POST", path + "/run"); });
  const bool asked = Eventually([&] { return !model.Requests("/chat/completions").empty(); }, 30s);
  if (asked) ::kill(a.ProgramPid(), SIGSTOP);
  Json closed;
  const bool was_closed = asked && Eventually(
                                       [&] {
                                         closed = Call(b, "GET", path).body["data"];
                                         return closed.value("status", "") == "failed";
                                       },
                                       30s);
  Reply again;
  if (was_closed) again = Call(b, "POST", path + "/run");
  ::kill(a.ProgramPid(), SIGCONT);
  running.join();
  ASSERT_TRUE(asked) << a.LogTail();
  ASSERT_TRUE(was_closed) << closed.dump();
  ASSERT_EQ(again.status, 200) << again.text;
  ASSERT_EQ(again.body["data"].value("status", ""), "completed") << again.text;

  // B's run alone: its pairs once each (no model there), and its completion.
  Json stored = Call(b, "GET", path).body["data"];
  EXPECT_EQ(stored.value("status", ""), "completed") << stored.dump();
  EXPECT_EQ(stored.value("ai_decided", -1), 0) << stored.dump();
  auto pairs = Call(b, "GET", path + "/pairs").body["data"];
  std::set<std::pair<uint64_t, uint64_t>> distinct;
  for (const auto& p : pairs) {
    distinct.emplace(p.value("entity_a_id", uint64_t{0}), p.value("entity_b_id", uint64_t{0}));
    EXPECT_NE(p.value("layer", ""), "ai") << pairs.dump();
  }
  EXPECT_FALSE(pairs.empty());
  EXPECT_EQ(distinct.size(), pairs.size()) << pairs.dump();
  // A answered the job as stored, not a completion of its own.
  EXPECT_EQ(answered.status, 200) << answered.text;
  EXPECT_EQ(answered.body["data"].value("ai_decided", -1), 0) << answered.text;
}

// The backup schedule changed through either instance, each time answered
// alike by both: as the stored job has it.
TEST_F(InstancesE2E, BothInstancesAnswerTheStoredBackupSchedule) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  struct Step {
    Brennic* through;
    std::string spec;
    bool enabled;
    std::string answer;
  };
  const Step steps[] = {
      {&a, "0 3 * * *", true, "0 3 * * * enabled active"},
      {&b, "0 4 * * *", true, "0 4 * * * enabled active"},
      {&a, "", false, " disabled inactive"},
      // The spec B enabled last: the schedule is stored again.
      {&b, "0 4 * * *", true, "0 4 * * * enabled active"},
      {&a, "0 4 * * *", true, "0 4 * * * enabled active"},
      {&b, "", false, " disabled inactive"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    auto put = PutSchedule(*s.through, s.spec, s.enabled);
    ASSERT_EQ(put.status, 200) << "step " << i << ": " << put.text;
    EXPECT_EQ(Schedule(a), s.answer) << "A after step " << i;
    EXPECT_EQ(Schedule(b), s.answer) << "B after step " << i;
  }
}

// A schedule stored through A after B started runs on B (A stopped, so
// that what runs is B's), and stops there once A, started again, disables
// it.
TEST_F(InstancesE2E, ABackupScheduleStoredThroughOneInstanceRunsOnTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartBoth());
  auto on = PutSchedule(a, "@every 1s", true);
  ASSERT_EQ(on.status, 200) << on.text;
  ASSERT_EQ(a.Terminate(), 0);
  const size_t before = Fired(b);
  ASSERT_TRUE(Eventually([&] { return Fired(b) >= before + 2; }, 20s)) << Fired(b) << "\n" << b.LogTail();

  auto restarted = a.Run();
  ASSERT_TRUE(restarted) << ErrorText(restarted.error());
  auto off = PutSchedule(a, "", false);
  ASSERT_EQ(off.status, 200) << off.text;
  EXPECT_EQ(Schedule(b), " disabled inactive");
  // A firing claimed just before the disable may still be logging.
  std::this_thread::sleep_for(2s);
  const size_t settled = Fired(b);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Fired(b), settled) << b.LogTail();
}

}  // namespace
}  // namespace vantri::brennic::e2e
