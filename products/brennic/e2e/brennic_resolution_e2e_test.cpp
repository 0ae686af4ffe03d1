// The real brennic program resolving people ingested from two manual
// sources, with the fake OpenAI-compatible server as the model provider it
// is configured with: a deterministic, a rule, a model and a fuzzy pair in
// one run, then a confirmed review that merges two graph nodes. sqlite3
// reads the tables the run wrote.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "products/brennic/e2e/brennic_process.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::brennic::e2e {
namespace {

// The model judges "martha"/"marhta" the same person and writes prose for
// anything else (the run then keeps the fuzzy result).
testing::FakeReply judge(const testing::CapturedRequest& req) {
  // The whole request body is searched, not parsed, so the match doesn't depend on how the prompt
  // is laid out. Both spellings must be in the same request.
  if (req.body.find("martha") != std::string::npos && req.body.find("marhta") != std::string::npos)
    return testing::FakeLLM::ChatReply("判定：{\"same\": true, \"score\": 0.95, \"reason\": \"拼写错误\"}");
  return testing::FakeLLM::ChatReply("信息不足，无法判断。");
}

class BrennicResolutionE2E : public ::testing::Test {
 protected:
  // The fake server starts first because its address is written into the program's configuration.
  // The failed assertions here are fatal, so no test body runs without a model, a running program
  // and an admin token.
  void SetUp() override {
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", judge);
    const std::string base = model.BaseURL();
    // The program with the fake server as its DeepSeek provider.
    auto st = p.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
                       .prepare = [base](const fs::path& work, int port) -> Status {
                         // The port arrives as an argument, so the file can't be written before
                         // Start calls back with one. Truncating drops whatever an earlier
                         // config.yaml held.
                         std::ofstream(work / "config.yaml", std::ios::trunc)
                             << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey
                             << "\"\nllm:\n  api_keys:\n    deepseek: e2e-model-key\n    deepseek_base_url: \"" << base
                             << "\"\n";
                         return {};
                       },
                       .retry_lost_port = true});
    ASSERT_TRUE(st) << ErrorText(st.error());
    // A reply without a token yields an empty string, which the next check turns into a setup
    // failure.
    admin = p.Login("admin", kAdminPassword).value("token", "");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << p.LogTail() << "\n";
  }

  // A null body is sent as an empty string, not as the JSON text "null". Each call carries the
  // admin token, so SetUp must have logged in first.
  Reply Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return p.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), admin);
  }

  // A manual source of people (id, name, phone), ingested to its end.
  uint64_t Ingest(const std::string& name, Json records) {
    auto made = Call("POST", "/ingestion/sources",
                     Json{{"name", name},
                          {"source_type", "manual"},
                          {"connection_config", {{"records", std::move(records)}}},
                          {"mapping_config",
                           {{"node_type", "person"}, {"id_field", "id"}, {"label_field", "name"},
                            {"property_fields", {"phone"}}}}});
    // Only EXPECT checks fit here: a fatal ASSERT returns void, and this method returns an ID.
    EXPECT_EQ(made.status, 201) << made.text;
    const uint64_t id = made.body["data"].value("id", uint64_t{0});
    auto run = Call("POST", "/ingestion/sources/" + std::to_string(id) + "/run");
    EXPECT_EQ(run.status, 200) << run.text;
    const std::string batch = "/ingestion/batches/" + std::to_string(run.body["data"].value("id", uint64_t{0}));
    std::string status;
    // The run request answers with a batch that may still be running, so its status is polled. Any
    // status but "running" ends the wait, even an empty one, and the check after it then tells
    // success from the rest.
    EXPECT_TRUE(testing::Eventually(
        [&] {
          status = Call("GET", batch).body["data"].value("status", "");
          return status != "running";
        },
        30s));
    EXPECT_EQ(status, "success");
    return id;
  }

  // Members are destroyed in reverse order, so the fake server outlives the program that calls it.
  testing::FakeLLM model;
  Brennic p;
  std::string admin;
};

TEST_F(BrennicResolutionE2E, RunScoresEveryLayerAndAConfirmMergesTwoNodes) {
  // Each record here is meant for one partner in the second source. The two p1 records share an
  // external ID, "zs" is the pinyin initials of 张山, martha/marhta swaps two letters, and
  // Jonathan/Jonathon differs in one.
  const uint64_t a = Ingest("people-a", Json::array({{{"id", "p1"}, {"name", "Wang Wei"}, {"phone", "138-0000-0001"}},
                                                     {{"id", "p2"}, {"name", "zs"}},
                                                     {{"id", "p3"}, {"name", "martha"}},
                                                     {{"id", "p4"}, {"name", "Jonathan"}}}));
  const uint64_t b = Ingest("people-b", Json::array({{{"id", "p1"}, {"name", "Wang  Wei"}},
                                                     {{"id", "q2"}, {"name", "张山"}},
                                                     {{"id", "q3"}, {"name", "marhta"}},
                                                     {{"id", "q4"}, {"name", "Jonathon"}}}));

  auto job = Call("POST", "/resolution/jobs",
                  Json{{"name", "people"}, {"entity_type", "person"}, {"source_ids", {a, b}}, {"enable_ai", true}});
  ASSERT_EQ(job.status, 201) << job.text;
  const std::string id = std::to_string(job.body["data"].value("id", uint64_t{0}));
  // The reply already shows the finished job, so nothing is polled here, unlike in Ingest.
  auto run = Call("POST", "/resolution/jobs/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.text;
  EXPECT_EQ(run.body["data"]["status"], "completed");
  // The figure counts records, not pairs: 4 from each source make 8, while the run stores four
  // pairs.
  EXPECT_EQ(run.body["data"]["total_candidates"], 8);
  // The two merges are the deterministic pair and the one the model approved, although the
  // latter's stored status is ai_reviewed.
  EXPECT_EQ(run.body["data"]["auto_merged"], 2);

  // One pair per block, in block order: J, M, W, Z.
  EXPECT_EQ(sqlite3Shell(p, "SELECT group_concat(layer || '/' || status || '/' || decision, ',') FROM "
                          "(SELECT layer, status, decision FROM resolution_pairs ORDER BY id)"),
            "fuzzy/review/待审,ai/ai_reviewed/合并,deterministic/auto_merged/合并,rule/review/待审");
  // The model's 0.95 is stored with four decimals, and its reason is carried over word for word.
  EXPECT_EQ(sqlite3Shell(p, "SELECT reason FROM resolution_pairs WHERE layer = 'ai'"),
            "ai: AI判定 同一实体（score=0.9500, 依据=拼写错误）");
  // One request means that only the martha pair reached the model; the Jonathan pair kept its
  // fuzzy result without being asked about.
  auto asked = model.Requests("/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer e2e-model-key");
  EXPECT_NE(asked[0].body.find("martha"), std::string::npos);
  // The gateway records the call it made for the task.
  EXPECT_EQ(sqlite3Shell(p, "SELECT task_name || ':' || provider || ':' || success FROM llm_call_logs"),
            "brennic.entity_resolution:deepseek-v4-flash:1");

  // The deterministic and the model-merged pair each made a cluster and a
  // representative node.
  EXPECT_EQ(sqlite3Shell(p, "SELECT group_concat(representative_id, ',') FROM "
                          "(SELECT representative_id FROM entity_clusters ORDER BY id)"),
            "resolved:person:p1,resolved:person:p3");
  auto rep = Call("GET", "/graph/nodes/resolved:person:p1");
  ASSERT_EQ(rep.status, 200) << rep.text;
  EXPECT_EQ(rep.body["data"]["label"], "Wang Wei");

  // Confirm the rule pair: the two entities' nodes become one.
  auto reviews = Call("GET", "/resolution/reviews");
  ASSERT_EQ(reviews.status, 200);
  std::string pair;
  // The fuzzy pair waits for review too, so the rule pair is picked by its layer. An empty string
  // afterwards means it wasn't listed.
  for (const auto& r : reviews.body["data"])
    if (r["layer"] == "rule") pair = std::to_string(r["id"].get<uint64_t>());
  ASSERT_FALSE(pair.empty()) << reviews.text;
  auto confirmed = Call("POST", "/resolution/reviews/" + pair + "/confirm", Json{{"reason", "同一人"}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.text;
  EXPECT_EQ(confirmed.body["data"]["confirmed"], true);
  // The p2 node survives and lists q2 as absorbed. The q2 node is gone, and both entity rows now
  // point to p2.
  auto merged = Call("GET", "/graph/nodes/resolved:person:p2");
  ASSERT_EQ(merged.status, 200) << merged.text;
  EXPECT_EQ(merged.body["data"]["properties"]["merged"], true);
  EXPECT_EQ(merged.body["data"]["properties"]["merged_entity_ids"], Json::array({"resolved:person:q2"}));
  EXPECT_EQ(Call("GET", "/graph/nodes/resolved:person:q2").status, 404);
  EXPECT_EQ(sqlite3Shell(p, "SELECT group_concat(external_id || '=' || resolved_entity_id, ',') FROM "
                          "(SELECT external_id, resolved_entity_id FROM fused_entities "
                          "WHERE external_id IN ('p2', 'q2') ORDER BY id)"),
            "p2=resolved:person:p2,q2=resolved:person:p2");
  // The reviewer's ID is compared with the one in the users table, so the check assumes no
  // particular number.
  EXPECT_EQ(sqlite3Shell(p, "SELECT decision || ':' || reviewer_id || ':' || reason FROM brennic_entity_merge_logs"),
            "approved:" + sqlite3Shell(p, "SELECT id FROM users WHERE username = 'admin'") + ":同一人");
  // A second confirm of the same pair is refused.
  EXPECT_EQ(Call("POST", "/resolution/reviews/" + pair + "/confirm").status, 409);
  EXPECT_EQ(p.Terminate(), 0);
}

// Two instances on one PostgreSQL database: the one running a job is killed
// while the model is asked; the other, which started before the run, fails
// the job at one of its recovery passes, without a restart.
TEST(BrennicResolutionInstancesE2E, AJobOfAKilledInstanceIsFailedByTheSurvivor) {
  testing::FakeLLM model;
  ASSERT_TRUE(model.Start());
  // The delay keeps the run waiting on the model long enough to be killed in the middle. The
  // answer itself is a valid merge, so a run left alone would not fail because of it.
  model.SetDefault("/chat/completions", [](const testing::CapturedRequest&) {
    auto reply = testing::FakeLLM::ChatReply(R"({"same": true, "score": 0.95, "reason": "拼写错误"})");
    reply.delay = 10s;
    return reply;
  });
  Brennic survivor, runner;
  std::optional<vantri::testing::TestDB> own_db;
  if (auto skip = useDatabase(survivor, "postgres", own_db)) GTEST_SKIP() << *skip;
  // This copy must follow useDatabase, which sets up the survivor's database settings, so that
  // both instances share them. Only the runner is given the model provider.
  runner.extra_config = survivor.extra_config + "llm:\n  api_keys:\n    deepseek: e2e-model-key\n    deepseek_base_url: \"" +
                        model.BaseURL() + "\"\n";
  for (Brennic* b : {&survivor, &runner}) {
    // The short lease lets the dead instance's job be noticed well within the 20 seconds polled
    // below. It must be set before Run starts the process.
    b->extra_env["PROCESS_LEASE_SECONDS"] = "2";
    auto st = b->Run();
    ASSERT_TRUE(st) << ErrorText(st.error());
    ASSERT_TRUE(onPostgres(*b)) << b->LogTail();
  }
  // One login serves both instances: the token issued by the runner is also sent to the survivor.
  const std::string admin = runner.Login("admin", kAdminPassword).value("token", "");
  ASSERT_FALSE(admin.empty());
  auto call = [&](const Brennic& b, const std::string& method, const std::string& path, const Json& body = nullptr) {
    return b.Call(method, "/api/v1" + path, body.is_null() ? "" : json::Write(body), admin);
  };
  auto source = call(runner, "POST", "/ingestion/sources",
                     Json{{"name", "people"},
                          {"source_type", "manual"},
                          {"connection_config", {{"records", Json::array({{{"id", "m1"}, {"name", "martha"}},
                                                                          {{"id", "m2"}, {"name", "marhta"}}})}}},
                          {"mapping_config", {{"node_type", "person"}, {"id_field", "id"}, {"label_field", "name"}}}});
  ASSERT_EQ(source.status, 201) << source.text;
  auto ingest = call(runner, "POST", "/ingestion/sources/" + std::to_string(source.body["data"].value("id", 0)) + "/run");
  ASSERT_EQ(ingest.status, 200) << ingest.text;
  const std::string batch = "/ingestion/batches/" + std::to_string(ingest.body["data"].value("id", 0));
  ASSERT_TRUE(testing::Eventually([&] { return call(runner, "GET", batch).body["data"].value("status", "") == "success"; },
                                  30s));
  auto job = call(runner, "POST", "/resolution/jobs", Json{{"name", "people"}, {"entity_type", "person"}, {"enable_ai", true}});
  ASSERT_EQ(job.status, 201) << job.text;
  const std::string path = "/resolution/jobs/" + std::to_string(job.body["data"].value("id", 0));
  // The run request blocks until the job ends, so it gets its own thread. Its result is dropped
  // because the kill is expected to cut it off.
  std::thread running([&, url = runner.BaseURL() + "/api/v1" + path + "/run"] {
    (void)http::Client(http::ClientOptions{.timeout = 60s})
        .Do(ctx::Background(), {.method = "POST", .url = url, .headers = {{"Authorization", "Bearer " + admin}}});
  });
  // The outcome is kept and asserted only after the join. A fatal assertion here would return with
  // the thread still joinable, and its destructor would end the whole test program.
  const bool asked = testing::Eventually([&] { return !model.Requests("/chat/completions").empty(); }, 30s);
  EXPECT_EQ(call(survivor, "GET", path).body["data"].value("status", ""), "running");
  // Killing before joining breaks the pending request, so the join needn't wait for the delayed
  // reply.
  runner.Kill();
  running.join();
  ASSERT_TRUE(asked) << runner.LogTail();
  Json stored;
  // The survivor is only read from here on. The job leaves "running" through its own recovery
  // pass, and the last reply is kept for the failure messages.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        stored = call(survivor, "GET", path).body["data"];
        return stored.value("status", "") != "running";
      },
      20s))
      << stored.dump();
  EXPECT_EQ(stored.value("status", ""), "failed") << stored.dump();
  EXPECT_EQ(stored.value("error", ""), "服务重启中断") << stored.dump();
  EXPECT_EQ(survivor.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::brennic::e2e
