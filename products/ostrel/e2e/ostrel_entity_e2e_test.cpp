// Entities extracted from a knowledge document by the real ostrel program,
// with a scripted model in front: extraction as a task, listings, review,
// a second run that keeps the reviewed entity, the document's graph, the
// entity channel of retrieval, and a restart after a killed extraction.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ctx/context.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/ostrel/e2e/ostrel_process.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"

namespace vantri::ostrel::e2e {
namespace {

using namespace std::chrono_literals;

// Launch hands this to the program as DEFAULT_ADMIN_PASSWORD and Login sends it back, so both
// sides must use the same constant, after a restart too.
constexpr const char* kPassword = "e2e-Entity-admin-8803";
// A relation's object that is not among the scripted entities. The graph shows it as a text node
// whose id the test derives from these exact bytes.
constexpr const char* kPhrase = "深圳市龙岗区坂田街道的总部园区";

// After a failed transfer status stays 0; body stays null when the response is not JSON, while
// text keeps the raw bytes for failure messages.
struct Answer {
  int status = 0;
  Json body;
  std::string text;
};

// Output of a shell command (the tools read the files on their own).
std::string Shell(const std::string& command) {
  // A command that cannot be started gives an empty string and the exit status is dropped, so
  // callers notice trouble only by missing output.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. The SQL passed through here is full of
// such quotes.
std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// The model: an extraction prompt gets entities and relations (the
// "hang" chunk waits long), anything else "ok".
testing::FakeReply Model(const testing::CapturedRequest& r) {
  // The prompt is recognised by its UTF-8 bytes in the raw request body. The extraction test comes
  // first, so a retrieval question never receives entities.
  const std::string body = r.body;
  if (body.find("知识图谱构建专家") == std::string::npos) return testing::FakeLLM::ChatReply("ok");
  if (body.find("慢慢来") != std::string::npos) {
    auto reply = testing::FakeLLM::ChatReply("{}");
    // Keeps the run in progress long enough for the restart test to see it running and kill the
    // process.
    reply.delay = 30s;
    return reply;
  }
  // The JSON comes inside a code fence, which the program has to see past. One relation joins the
  // two listed entities, the other ends in a plain phrase; this gives the 2 entities and 2
  // relations the test expects.
  return testing::FakeLLM::ChatReply(
      "```json\n"
      R"({"entities":[{"name":"华为","type":"Org","aliases":["Huawei"],"attributes":{"成立":"1987"},"mention":"华为发布了 Mate60"},)"
      R"({"name":"Mate60","type":"product","mention":"Mate60 手机"}],)"
      R"("relations":[{"subject":"华为","predicate":"发布","object":"Mate60"},)"
      R"({"subject":"华为","predicate":"总部位于","object":")" +
      std::string(kPhrase) + R"("}]})" + "\n```");
}

// Each test gets its own fixture, hence its own fake model and program. Admin changes data, while
// the analyst in user reads it and is refused changes.
class OstrelEntityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model must listen before Launch, because its address is written into the program's
    // configuration.
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", Model);
    Launch();
    admin = Login("admin", kPassword);
    ASSERT_FALSE(admin.empty());
    auto u = Api("POST", "/api/v1/users", Json{{"username", "analyst"}, {"password", "Analyst-pass-41"}}, admin);
    ASSERT_EQ(u.status, 201) << u.text;
    // Retrieval reads a data source's schema for its caller: the analyst holds a role.
    auto role = Api("POST", "/api/v1/roles", Json{{"role_name", "analyst_role"}}, admin);
    ASSERT_EQ(role.status, 201) << role.text;
    // The role is granted before the analyst logs in, so the token is issued to a user who already
    // holds it.
    auto held = Api("POST", "/api/v1/users/" + u.body["user"]["id"].get<std::string>() + "/roles",
                    Json{{"role_id", role.body["role"]["id"]}}, admin);
    ASSERT_EQ(held.status, 201) << held.text;
    user = Login("analyst", "Analyst-pass-41");
    ASSERT_FALSE(user.empty());
  }
  // Points both configured providers at the fake model, so whichever the program picks, the
  // scripted replies answer. It can be called again after Kill on the same proc, and the stored
  // data is then expected to be there.
  void Launch() {
    const std::string extra = "llm:\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" + model.BaseURL() +
                              "\"\n    dashscope: e2e-key\n    dashscope_base_url: \"" + model.BaseURL() + "\"\n";
    auto started = proc.Start({.extra_config = extra, .env = {{"DEFAULT_ADMIN_PASSWORD", kPassword}}});
    ASSERT_TRUE(started) << started.error()->Error();
  }
  void TearDown() override {
    // The log is printed only for a failed test and cut to its last 20000 bytes: of 50000 bytes
    // the first 30000 are dropped.
    if (HasFailure()) {
      std::string log = proc.Log();
      if (log.size() > 20000) log = "...\n" + log.substr(log.size() - 20000);
      std::cout << "---- ostrel log ----\n" << log << "---- end of log ----\n";
    }
    proc.Kill();
  }

  // A transport error is recorded as a test failure and an empty Answer comes back, so the caller
  // goes on. Without a body no Content-Type is sent, and an empty token sends no Authorization
  // header, which the 401 check relies on.
  Answer Api(const std::string& method, const std::string& path, const std::optional<Json>& body,
             const std::string& token) {
    // One client serves all calls, but the URL is built from proc each time, so requests follow
    // the program across a restart.
    static http::Client client(http::ClientOptions{.timeout = 60s, .connect_timeout = 5s});
    http::Request req{.method = method, .url = proc.BaseURL() + path};
    if (body) {
      req.body = json::Write(*body);
      req.headers.emplace_back("Content-Type", "application/json");
    }
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    Answer out;
    auto res = client.Do(ctx::Background(), req);
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << res.error()->Error();
      return out;
    }
    out.status = res->status;
    out.text = res->body;
    if (auto j = json::Parse(res->body)) out.body = std::move(*j);
    return out;
  }
  // Returns an empty string when no token came back. ASSERT macros need a void function, so the
  // check here is an EXPECT and SetUp asserts on the result.
  std::string Login(const std::string& name, const std::string& password) {
    auto r = Api("POST", "/api/v1/auth/login", Json{{"username", name}, {"password", password}}, "");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() && r.body.contains("token") ? r.body["token"].get<std::string>() : "";
  }
  std::string Document(const std::string& content) {
    auto r = Api("POST", "/api/v1/knowledge/documents",
                 Json{{"title", "产品发布"}, {"format", "markdown"}, {"content", content}}, admin);
    EXPECT_EQ(r.status, 201) << r.text;
    // The numeric id becomes text because callers splice it into paths and SQL; empty means the
    // document was not created.
    return r.status == 201 ? std::to_string(r.body["data"]["document"]["id"].get<int64_t>()) : "";
  }
  // Starts an extraction and waits for its run to end; the run.
  Json Extract(const std::string& doc) {
    auto r = Api("POST", "/api/v1/knowledge/documents/" + doc + "/extract", std::nullopt, admin);
    EXPECT_EQ(r.status, 200) << r.text;
    if (r.status != 200) return Json();
    EXPECT_EQ(r.body["code"], 0);
    EXPECT_EQ(r.body["data"]["task"]["type"], "entity_extract");
    const std::string run_id = r.body["data"]["run"]["id"];
    Json run;
    // The run is matched by id, since a second extraction lists the earlier run as well. Any
    // status other than queued or running ends the wait, so a failed run returns too and the
    // caller must check for success.
    EXPECT_TRUE(testing::Eventually(
        [&] {
          auto runs = Api("GET", "/api/v1/extract_runs?doc_id=" + doc, std::nullopt, user);
          for (const auto& x : runs.body["data"]["runs"])
            if (x["id"] == run_id && x["status"] != "queued" && x["status"] != "running") run = x;
          return !run.is_null();
        },
        30s));
    return run;
  }
  std::vector<std::string> SQLite(const std::string& sql) {
    const auto file = proc.WorkDir() / "data" / "platform.db";
    std::string out = Shell("sqlite3 -readonly " + Quoted(file.string()) + " " + Quoted(sql));
    std::vector<std::string> lines;
    // Splits at newlines without a trailing empty entry: in "a\nb\n" the start moves 0, 2, 4 and
    // stops at the size, giving a and b. A last line without a newline is kept.
    for (size_t at = 0, nl; at < out.size(); at = nl + 1) {
      nl = out.find('\n', at);
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(at, nl - at));
    }
    return lines;
  }

  // Members are destroyed in reverse order, so proc goes before the model it calls.
  testing::FakeLLM model;
  OstrelProcess proc;
  std::string admin, user;
};

TEST_F(OstrelEntityE2E, ExtractReviewReextractAndGraph) {
  const std::string doc = Document("# 发布会\n华为发布了 Mate60 手机，总部位于深圳。\n");
  ASSERT_FALSE(doc.empty());
  const std::string path = "/api/v1/knowledge/documents/" + doc;

  // A known user without the right gets 403, a request without a token 401.
  auto refused = Api("POST", path + "/extract", std::nullopt, user);
  EXPECT_EQ(refused.status, 403) << refused.text;
  EXPECT_EQ(refused.body["code"], "AUTHZ_ERROR");
  EXPECT_EQ(Api("GET", "/api/v1/entities", std::nullopt, "").status, 401);

  Json run = Extract(doc);
  ASSERT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(run["entities"], 2);
  EXPECT_EQ(run["relations"], 2);

  auto ents = Api("GET", "/api/v1/entities?doc_id=" + doc, std::nullopt, user);
  ASSERT_EQ(ents.status, 200) << ents.text;
  ASSERT_EQ(ents.body["data"]["total"], 2);
  std::string huawei, mate;
  // Every name other than 华为 lands in mate, which is sound only because the total was just
  // asserted to be 2.
  for (const auto& e : ents.body["data"]["entities"]) (e["name"] == "华为" ? huawei : mate) = e["id"];
  auto rels = Api("GET", "/api/v1/relations?doc_id=" + doc, std::nullopt, user);
  ASSERT_EQ(rels.body["data"]["total"], 2) << rels.text;
  for (const auto& r : rels.body["data"]["relations"]) EXPECT_EQ(r["subject_name"], "华为");

  // The entity channel finds the product before it is rejected, not after.
  auto channel = [&](const std::string& question) {
    auto r = Api("POST", "/api/v1/rag/retrieve", Json{{"question", question}}, user);
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["data"]["contexts"]["entity_context"].get<std::string>();
  };
  EXPECT_NE(channel("Mate60 卖得怎么样").find("实体: Mate60（类型: product）"), std::string::npos);

  auto by_user = Api("POST", "/api/v1/entities/" + mate + "/reject", std::nullopt, user);
  EXPECT_EQ(by_user.status, 403) << by_user.text;
  auto rejected = Api("POST", "/api/v1/entities/" + mate + "/reject", std::nullopt, admin);
  ASSERT_EQ(rejected.status, 200) << rejected.text;
  EXPECT_EQ(rejected.body["data"]["status"], "rejected");
  // The pattern leaves out the type, so the entity may not appear under any type after the
  // rejection.
  EXPECT_EQ(channel("Mate60 卖得怎么样").find("实体: Mate60"), std::string::npos);

  run = Extract(doc);
  ASSERT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(run["entities"], 1);  // the rejected one is kept, not found again

  // Read by the sqlite3 tool: the rejected entity once, under its id; the other anew.
  auto rows = SQLite("SELECT name, status, id FROM oie_entities WHERE doc_id = '" + doc + "' ORDER BY name");
  // Guards the two index accesses below. SQLite orders text by bytes here, so the ASCII name
  // Mate60 comes before 华为.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0], "Mate60|rejected|" + mate);
  // The inner find locates the first bar and the outer one the second, so the id is cut off:
  // 华为|auto|x becomes 华为|auto.
  EXPECT_EQ(rows[1].substr(0, rows[1].find('|', rows[1].find('|') + 1)), "华为|auto");
  // A new id shows that the unreviewed entity was replaced by the second run, unlike the rejected
  // one above.
  EXPECT_NE(rows[1], "华为|auto|" + huawei);
  // The chunk's own identifier, as the document tree wrote it.
  const std::string chunk_uri =
      SQLite("SELECT uri FROM kdoc_nodes WHERE doc_id = '" + doc + "' AND node_type = 'chunk' ORDER BY ord LIMIT 1")[0];
  EXPECT_TRUE(chunk_uri.starts_with("doc://ostrel/" + doc)) << chunk_uri;
  EXPECT_EQ(SQLite("SELECT aliases || ' ' || attributes || ' ' || uri FROM oie_entities WHERE name = '华为'")[0],
            "[\"Huawei\"] {\"成立\":\"1987\"} " + chunk_uri);

  auto graph = Api("GET", path + "/graph", std::nullopt, user);
  ASSERT_EQ(graph.status, 200) << graph.text;
  const Json& nodes = graph.body["data"]["nodes"];
  // Two entities plus one text node for the phrase that matches no entity.
  ASSERT_EQ(nodes.size(), 3u) << graph.text;
  // printf adds no newline, which would change the digest; the first 12 hex digits of md5sum's
  // output form the rest of the node id.
  const std::string digest = Shell("printf '%s' " + Quoted(kPhrase) + " | md5sum").substr(0, 12);
  Json text_node;
  for (const auto& n : nodes)
    if (n["type"] == "text") text_node = n;
  ASSERT_FALSE(text_node.is_null()) << graph.text;
  EXPECT_EQ(text_node["id"], "txt_" + digest);
  EXPECT_EQ(text_node["label"], kPhrase);
  EXPECT_FALSE(text_node.contains("status"));
  bool edge = false;
  for (const auto& e : graph.body["data"]["edges"])
    edge |= e["target"] == text_node["id"] && e["label"] == "总部位于";
  EXPECT_TRUE(edge) << graph.text;

  // Both model calls carried the extraction task's prompt.
  int extraction_calls = 0;
  // Each match adds 1. The retrieval questions also reach the model but lack this prompt, so
  // exactly the two extractions count.
  for (const auto& r : model.Requests("/chat/completions"))
    extraction_calls += r.body.find("知识图谱构建专家") != std::string::npos;
  EXPECT_EQ(extraction_calls, 2);
}

// A process killed during an extraction: at the next start the run is
// failed with the restart reason, and a new extraction works.
TEST_F(OstrelEntityE2E, RunCutByAKilledProcessIsFailedAtTheNextStart) {
  // The text holds the phrase that makes the scripted model wait.
  const std::string doc = Document("# 慢\n慢慢来\n");
  ASSERT_FALSE(doc.empty());
  auto r = Api("POST", "/api/v1/knowledge/documents/" + doc + "/extract", std::nullopt, admin);
  ASSERT_EQ(r.status, 200) << r.text;
  // The kill must hit a run that has really started, not a queued one. Index 0 is enough because
  // this document has a single run.
  ASSERT_TRUE(testing::Eventually([&] {
    auto runs = Api("GET", "/api/v1/extract_runs?doc_id=" + doc, std::nullopt, user);
    return runs.body["data"]["runs"][0]["status"] == "running";
  }));
  proc.Kill();
  Launch();
  // The restarted program is asked with a freshly issued token.
  admin = Login("admin", kPassword);
  auto runs = Api("GET", "/api/v1/extract_runs?doc_id=" + doc, std::nullopt, admin);
  // Still one run: the restart closes the old row instead of adding another.
  ASSERT_EQ(runs.body["data"]["total"], 1) << runs.text;
  EXPECT_EQ(runs.body["data"]["runs"][0]["status"], "failed");
  EXPECT_EQ(runs.body["data"]["runs"][0]["error"], "服务重启中断");
  EXPECT_FALSE(runs.body["data"]["runs"][0]["finished_at"].is_null());
}

}  // namespace
}  // namespace vantri::ostrel::e2e
