// The real brennic program resolving people ingested from two manual
// sources, with the fake OpenAI-compatible server as the model provider it
// is configured with: a deterministic, a rule, a model and a fuzzy pair in
// one run, then a confirmed review that merges two graph nodes. sqlite3
// reads the tables the run wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"
#include "testing/program_process.h"

#ifndef BRENNIC_BINARY
#error "BRENNIC_BINARY must name the brennic program"
#endif

namespace vantri::brennic::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "e2e-brennic-resolution-key-5a7c9e1b3d";
constexpr const char* kAdminPassword = "e2e-Admin-pass-7731";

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

// The model judges "martha"/"marhta" the same person and writes prose for
// anything else (the run then keeps the fuzzy result).
testing::FakeReply judge(const testing::CapturedRequest& req) {
  const std::string body = req.body;
  if (body.find("martha") != std::string::npos && body.find("marhta") != std::string::npos)
    return testing::FakeLLM::ChatReply("判定：{\"same\": true, \"score\": 0.95, \"reason\": \"拼写错误\"}");
  return testing::FakeLLM::ChatReply("信息不足，无法判断。");
}

struct Answer {
  int status = 0;
  Json json;
  std::string body;
};

class BrennicResolutionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", judge);
    const std::string base = model.BaseURL();
    auto st = proc.Start({.env = {{"DEFAULT_ADMIN_PASSWORD", kAdminPassword}},
                          .prepare = [base](const std::filesystem::path& work, int port) -> Status {
                            std::ofstream(work / "config.yaml", std::ios::trunc)
                                << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey
                                << "\"\nllm:\n  api_keys:\n    deepseek: e2e-model-key\n    deepseek_base_url: \""
                                << base << "\"\n";
                            return {};
                          },
                          .retry_lost_port = true});
    ASSERT_TRUE(st) << ErrorText(st.error());
    auto login = Call("POST", "/auth/login", Json{{"username", "admin"}, {"password", kAdminPassword}});
    ASSERT_EQ(login.status, 200) << login.body;
    admin = login.json["token"];
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }

  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    http::Request req{.method = method, .url = proc.BaseURL() + "/api/v1" + path};
    if (!body.is_null()) {
      req.body = json::Write(body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
    if (!admin.empty()) req.headers.push_back({"Authorization", "Bearer " + admin});
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : ErrorText(res.error()));
    if (!res) return {};
    Answer a{res->status, nullptr, res->body};
    if (auto j = res->JSON()) a.json = *j;
    return a;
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
    EXPECT_EQ(made.status, 201) << made.body;
    const uint64_t id = made.json["data"].value("id", uint64_t{0});
    auto run = Call("POST", "/ingestion/sources/" + std::to_string(id) + "/run");
    EXPECT_EQ(run.status, 200) << run.body;
    const std::string batch = "/ingestion/batches/" + std::to_string(run.json["data"].value("id", uint64_t{0}));
    std::string status;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          status = Call("GET", batch).json["data"].value("status", "");
          return status != "running";
        },
        30s));
    EXPECT_EQ(status, "success");
    return id;
  }

  std::filesystem::path DB() const { return proc.WorkDir() / "data" / "brennic_platform.db"; }

  testing::FakeLLM model;
  testing::ProgramProcess proc{{.name = "brennic-resolution",
                                .binary = BRENNIC_BINARY,
                                .listening_line = "Brennic server listening",
                                .ready_path = "/health",
                                .lost_port_line = "Server failed"}};
  http::Client client;
  std::string admin;
};

TEST_F(BrennicResolutionE2E, RunScoresEveryLayerAndAConfirmMergesTwoNodes) {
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
  ASSERT_EQ(job.status, 201) << job.body;
  const std::string id = std::to_string(job.json["data"].value("id", uint64_t{0}));
  auto run = Call("POST", "/resolution/jobs/" + id + "/run");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json["data"]["status"], "completed");
  EXPECT_EQ(run.json["data"]["total_candidates"], 8);
  EXPECT_EQ(run.json["data"]["auto_merged"], 2);

  // One pair per block, in block order: J, M, W, Z.
  EXPECT_EQ(Sqlite3(DB(), "SELECT group_concat(layer || '/' || status || '/' || decision, ',') FROM "
                          "(SELECT layer, status, decision FROM resolution_pairs ORDER BY id)"),
            "fuzzy/review/待审,ai/ai_reviewed/合并,deterministic/auto_merged/合并,rule/review/待审");
  EXPECT_EQ(Sqlite3(DB(), "SELECT reason FROM resolution_pairs WHERE layer = 'ai'"),
            "ai: AI判定 同一实体（score=0.9500, 依据=拼写错误）");
  auto asked = model.Requests("/chat/completions");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer e2e-model-key");
  EXPECT_NE(asked[0].body.find("martha"), std::string::npos);

  // The deterministic and the model-merged pair each made a cluster and a
  // representative node.
  EXPECT_EQ(Sqlite3(DB(), "SELECT group_concat(representative_id, ',') FROM "
                          "(SELECT representative_id FROM entity_clusters ORDER BY id)"),
            "resolved:person:p1,resolved:person:p3");
  auto rep = Call("GET", "/graph/nodes/resolved:person:p1");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.json["data"]["label"], "Wang Wei");

  // Confirm the rule pair: the two entities' nodes become one.
  auto reviews = Call("GET", "/resolution/reviews");
  ASSERT_EQ(reviews.status, 200);
  std::string pair;
  for (const auto& p : reviews.json["data"])
    if (p["layer"] == "rule") pair = std::to_string(p["id"].get<uint64_t>());
  ASSERT_FALSE(pair.empty()) << reviews.body;
  auto confirmed = Call("POST", "/resolution/reviews/" + pair + "/confirm", Json{{"reason", "同一人"}});
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json["data"]["confirmed"], true);
  auto merged = Call("GET", "/graph/nodes/resolved:person:p2");
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.json["data"]["properties"]["merged"], true);
  EXPECT_EQ(merged.json["data"]["properties"]["merged_entity_ids"], Json::array({"resolved:person:q2"}));
  EXPECT_EQ(Call("GET", "/graph/nodes/resolved:person:q2").status, 404);
  EXPECT_EQ(Sqlite3(DB(), "SELECT group_concat(external_id || '=' || resolved_entity_id, ',') FROM "
                          "(SELECT external_id, resolved_entity_id FROM fused_entities "
                          "WHERE external_id IN ('p2', 'q2') ORDER BY id)"),
            "p2=resolved:person:p2,q2=resolved:person:p2");
  EXPECT_EQ(Sqlite3(DB(), "SELECT decision || ':' || reviewer_id || ':' || reason FROM brennic_entity_merge_logs"),
            "approved:" + Sqlite3(DB(), "SELECT id FROM users WHERE username = 'admin'") + ":同一人");
  // A second confirm of the same pair is refused.
  EXPECT_EQ(Call("POST", "/resolution/reviews/" + pair + "/confirm").status, 409);
  EXPECT_EQ(proc.Terminate(), 0);
}

}  // namespace
}  // namespace vantri::brennic::e2e
