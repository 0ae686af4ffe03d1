// The real caldrin program resolving duplicate firms of an object type over
// a SQLite data source, with the fake OpenAI-compatible server as its model
// provider: clusters and candidate rows, one retry of an unreadable review,
// a verdict that rejects a pair, the 409 of a second run, confirm and reject,
// and a self-registered user without the type's read permission refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/fake_llm.h"
#include "testing/poll.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "e2e-signing-key-3c8a1f5e7b2d9046a1c3e5f7b9d2a4c6";


// Runs the sqlite3 command-line shell read-only and returns what it printed. Standard error is
// folded into the output, so a failing query shows its message in the caller's comparison; if
// popen fails, the result is an empty string. The SQL stands inside shell double quotes, so
// callers keep its string literals in single quotes.
std::string Sqlite3(const std::filesystem::path& file, const std::string& sql) {
  const std::string cmd = "sqlite3 -readonly '" + file.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Line ends at the tail are gone by now, so expected texts need no final newline; the breaks
  // between rows stay.
  return out;
}

// The review answers: the first instruction gets prose without a list (so
// the short retry follows, after a pause that keeps the run going); the
// retry gets a verdict per pair line, "same" unless a member is a Bolt.
testing::FakeReply review(const testing::CapturedRequest& req) {
  const Json body = req.JSON();
  std::string prompt;
  if (body.is_object() && body.contains("messages") && !body["messages"].empty())
    prompt = body["messages"].back().value("content", "");
  // rfind with start 0 can match only at the beginning, so this is a starts-with test. The retry
  // has another opening and falls through to the pair list below.
  if (prompt.rfind("你是实体消解引擎", 0) == 0) {
    auto reply = testing::FakeLLM::ChatReply("这些记录看起来相似，但我需要更多上下文。");
    // The delay holds the first run in "running" for at least 1.5 seconds, which leaves time for
    // the second start that must answer 409.
    reply.delay = 1500ms;
    return reply;
  }
  Json verdicts = Json::array();
  const size_t open = prompt.find("<pairs>\n"), close = prompt.find("\n</pairs>");
  if (open != std::string::npos && close != std::string::npos) {
    // 8 is the length of the opening tag with its newline, so lines begins at the first pair and
    // stops before the newline that precedes the closing tag.
    std::string lines = prompt.substr(open + 8, close - open - 8);
    // The last line has no newline, so nl falls back to the end of the text; at then becomes size
    // + 1 and the loop stops. With 20 characters and a newline at 9, the slices are 0 to 9 and 10
    // to 20. A line that does not parse to an object gets no verdict.
    for (size_t at = 0; at <= lines.size();) {
      size_t nl = lines.find('\n', at);
      if (nl == std::string::npos) nl = lines.size();
      auto line = json::Parse(lines.substr(at, nl - at));
      if (line && line->is_object()) {
        // Only member a is looked at, which is enough for the pair of firms 4 and 5, as both names
        // start with Bolt.
        const bool bolt = (*line)["a"].value("name", "").rfind("Bolt", 0) == 0;
        // idx is echoed from the pair line, which ties the verdict to its pair. The score 0.97
        // lies above the llm_confirm_score of 0.9 in the test's rules and is the same for a
        // rejected pair, so the flag alone separates the two verdicts.
        verdicts.push_back({{"idx", (*line)["idx"]}, {"same", !bolt}, {"score", 0.97}, {"reason", "名称相近"}});
      }
      at = nl + 1;
    }
  }
  // The list goes out inside a Markdown code fence, so the program must cope with the fence to
  // read it. Without a pairs block the list is empty.
  return testing::FakeLLM::ChatReply("```json\n" + json::Write(verdicts) + "\n```");
}

// GoogleTest builds a new fixture object per test, so each test has its own program process and
// fake model, and the counts of projects, runs and model requests start from zero.
class CaldrinFusionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model starts before the program because its base URL goes into the program's
    // configuration.
    ASSERT_TRUE(model.Start());
    model.SetDefault("/chat/completions", review);
    const std::string base = model.BaseURL();
    auto st = proc.Start({.env = {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "1"}},
                          .prepare = [base](const std::filesystem::path& work, int port) -> Status {
                            // The port is known only inside this callback, so the configuration is
                            // written here. Truncating replaces an earlier file whole, so a
                            // further call with another port leaves no old line behind.
                            std::ofstream(work / "config.yaml", std::ios::trunc)
                                << "server:\n  port: " << port << "\nsecurity:\n  secret_key: \"" << kKey
                                << "\"\nllm:\n  api_keys:\n    deepseek: e2e-key\n    deepseek_base_url: \"" << base
                                << "\"\n";
                            return {};
                          },
                          .retry_lost_port = true});
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn("admin", "gnomz4");
  }
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so a program that did not come
  // up still gets its log tail printed.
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

  // The object type "firm" over a SQLite file of eight firms.
  void AddFirms() {
    const auto file = proc.WorkDir() / "data" / "firms.db";
    {
      // The inner scope closes this handle before the program is told about the file.
      auto firms = db::Database::Open("sqlite://" + file.string());
      ASSERT_TRUE(firms);
      ASSERT_TRUE(firms->Exec(ctx::Background(),
                              "CREATE TABLE firms (firm_id integer PRIMARY KEY, name text, city text, src text)"));
      // Firms 1 to 3 differ by letter case, a doubled space or one extra letter, 4 and 5 by a full
      // stop, 7 and 8 by a doubled space; 6 has no partner. Firms 2 and 3 share the source web,
      // yet the test expects both in one cluster with 1.
      ASSERT_TRUE(
          firms->Exec(ctx::Background(),
                      "INSERT INTO firms VALUES (1, 'Acme Corp', 'Wuhan', 'CRM'), (2, 'ACME  corp', 'wuhan', 'web'), "
                      "(3, 'Acme Corpx', 'Wuhan', 'web'), (4, 'Bolt Ltd', 'Beijing', 'crm'), "
                      "(5, 'Bolt Ltd.', 'Beijing', 'web'), (6, 'Zen', 'Xian', 'web'), "
                      "(7, 'Delta Inc', 'Xian', 'crm'), (8, 'Delta  Inc', 'Xian', 'web')"));
    }
    auto src =
        Call("POST", "/datasources",
             Json{{"name", "firms"}, {"type", "SQLITE"}, {"connection_config", {{"database", file.string()}}}}, admin);
    ASSERT_EQ(src.status, 201) << src.body;
    // The name serves as property name and mapped column alike, so it must be a column of the
    // firms table.
    auto prop = [](const char* name, const char* type, int ordinal) {
      return Json{{"name", name}, {"data_type", type}, {"mapped_column", name}, {"ordinal", ordinal}};
    };
    Json pk = prop("firm_id", "number", 1);
    pk["is_primary_key"] = true;
    // The type refers to the data source by the id just returned, so the source has to be created
    // first.
    auto type =
        Call("POST", "/ontology/objects",
             Json{{"name", "firm"},
                  {"display_name", "Firm"},
                  {"data_source_id", src.json["data"]["id"]},
                  {"base_table", "firms"},
                  {"pk_column", "firm_id"},
                  {"properties", {pk, prop("name", "text", 2), prop("city", "text", 3), prop("src", "text", 4)}}},
             admin);
    ASSERT_EQ(type.status, 201) << type.body;
  }

  // Waits for the newest run of the project to end.
  Json WaitRun(const std::string& project) {
    // Filled by the polling lambda, so the caller gets the run as last polled. On a timeout the
    // expectation fails and this is still a running run, or null if none was listed.
    Json run;
    EXPECT_TRUE(testing::Eventually(
        [&] {
          auto runs = Call("GET", "/fusion/projects/" + project + "/runs?limit=1", nullptr, admin);
          if (runs.json["data"]["runs"].empty()) return false;
          run = runs.json["data"]["runs"][0];
          // A failed run ends the wait as well, so callers check for "success" themselves.
          return run["status"] != "running";
        },
        30s));
    return run;
  }

  std::vector<Json> Matches(const std::string& project, const std::string& status) {
    auto a = Call("GET", "/fusion/projects/" + project + "/matches?status=" + status, nullptr, admin);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<Json> out;
    for (const auto& m : a.json["data"]["matches"]) out.push_back(m);
    // The total must equal the rows received, which shows that paging cut nothing off and that
    // callers may rely on the size of the list.
    EXPECT_EQ(a.json["data"]["total"], out.size());
    return out;
  }

  // Members are destroyed in reverse order, so the program process goes before the model it talks
  // to.
  testing::FakeLLM model;
  testing::ProgramProcess proc{CaldrinProgram()};
  http::Client client;
  std::string admin;
};

TEST_F(CaldrinFusionE2E, ClustersReviewAndDecisions) {
  AddFirms();
  const Json rules{{"fields",
                    {{{"name", "name"}, {"weight", 1}, {"comparator", "levenshtein"}},
                     {{"name", "city"}, {"weight", 1}, {"comparator", "exact"}}}},
                   {"source_field", "src"},
                   {"match_threshold", 0.8},
                   {"llm_enabled", true},
                   {"llm_confirm_score", 0.9}};
  auto created = Call("POST", "/fusion/projects",
                      Json{{"name", " firms dedupe "}, {"object_type", "firm"}, {"rule_config", rules}}, admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string project = created.json["data"]["id"];
  // The name was sent with a blank at each end and comes back trimmed.
  EXPECT_EQ(created.json["data"]["name"], "firms dedupe");
  // The request named no output mode, so this is the default.
  EXPECT_EQ(created.json["data"]["output_mode"], "in_place_edit");
  EXPECT_EQ(created.json["data"]["rule_config"], rules);

  auto started = Call("POST", "/fusion/projects/" + project + "/run", nullptr, admin);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.json["data"]["status"], "running");
  // This must follow the first start at once: it counts on the model's delayed first answer to
  // keep that run going.
  auto second = Call("POST", "/fusion/projects/" + project + "/run", nullptr, admin);
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.json["code"], "DUPLICATE_ENTRY");

  Json run = WaitRun(project);
  ASSERT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(run["clusters"], 2);
  // Both counts are 2, although the two clusters hold five candidate rows.
  EXPECT_EQ(run["merged"], 2);
  ASSERT_EQ(model.Requests("/chat/completions").size(), 2u);  // the instruction and one retry
  EXPECT_NE(proc.Log().find("caldrin.fusion.review.retry"), std::string::npos);

  // Two candidate clusters from the model; the Bolt pair it rejected.
  std::map<std::string, std::set<std::string>> clusters;
  std::map<std::string, std::string> row_of;
  for (const auto& m : Matches(project, "candidate")) {
    clusters[m["cluster_key"]].insert(m["member_pk"].get<std::string>());
    // Later rows overwrite earlier ones, so one row id per cluster remains. One is enough, because
    // a decision on a single row applies to its whole cluster.
    row_of[m["cluster_key"]] = m["id"];
    EXPECT_EQ(m["matched_by"], "llm");
    EXPECT_EQ(m["score"], 0.97);
    EXPECT_EQ(m["run_id"], run["id"]);
  }
  // Cluster keys carry the first eight characters of the project id and a two-digit number from
  // 00.
  const std::string prefix = project.substr(0, 8);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters["clu-" + prefix + "-00"], (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(clusters["clu-" + prefix + "-01"], (std::set<std::string>{"7", "8"}));
  auto rejected = Matches(project, "rejected");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0]["cluster_key"], "rej-" + prefix + "-00");
  EXPECT_EQ(rejected[0]["member_pk"], "4");
  EXPECT_EQ(rejected[1]["member_pk"], "5");

  // Golden records as pending edits on the winners, read by sqlite3.
  const auto platform = proc.WorkDir() / "data" / "caldrin_platform.db";
  // The values are stored as JSON text, hence the quotes around the strings. The ORDER BY fixes
  // the row order for the comparison. Only winners 1 and 7 have edits, and the source field src
  // gets none.
  EXPECT_EQ(Sqlite3(platform,
                    "SELECT object_id || ':' || property_api_name || '=' || new_value FROM ontology_edits "
                    "WHERE created_by = 'fusion' ORDER BY object_id, property_api_name"),
            "1:city=\"Wuhan\"\n1:name=\"Acme Corp\"\n7:city=\"Xian\"\n7:name=\"Delta Inc\"");

  // Confirm one cluster and reject the other, then neither pair comes back.
  auto confirmed = Call("POST", "/fusion/matches/" + row_of["clu-" + prefix + "-00"] + "/confirm", nullptr, admin);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.json["data"]["status"], "merged");
  EXPECT_EQ(confirmed.json["data"]["matched_by"], "manual");
  // A cluster that is already merged cannot be decided again.
  auto refused = Call("POST", "/fusion/matches/" + row_of["clu-" + prefix + "-00"] + "/reject", nullptr, admin);
  EXPECT_EQ(refused.status, 400) << refused.body;
  ASSERT_EQ(Call("POST", "/fusion/matches/" + row_of["clu-" + prefix + "-01"] + "/reject", nullptr, admin).status, 200);
  EXPECT_EQ(Matches(project, "merged").size(), 3u);
  // Two rows of the Bolt pair and two of the Delta cluster; the merged three above are firms 1, 2
  // and 3.
  EXPECT_EQ(Matches(project, "rejected").size(), 4u);
  // The status filter is case-sensitive, and an unknown value is an error and not an empty list.
  EXPECT_EQ(Call("GET", "/fusion/projects/" + project + "/matches?status=Merged", nullptr, admin).status, 400);

  ASSERT_EQ(Call("POST", "/fusion/projects/" + project + "/run", nullptr, admin).status, 200);
  run = WaitRun(project);
  EXPECT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(run["clusters"], 0);
  EXPECT_TRUE(Matches(project, "candidate").empty());
  EXPECT_EQ(model.Requests("/chat/completions").size(), 2u);  // nothing left to review

  auto listed = Call("GET", "/fusion/projects", nullptr, admin);
  EXPECT_EQ(listed.json["data"]["total"], 1);
  // Three starts were sent but two runs are listed, so the start answered with 409 left no run
  // behind.
  EXPECT_EQ(Call("GET", "/fusion/projects/" + project + "/runs", nullptr, admin).json["data"]["runs"].size(), 2u);
}

TEST_F(CaldrinFusionE2E, CallerWithoutReadPermissionIsRefused) {
  AddFirms();
  const Json body{{"name", "n"},
                  {"object_type", "firm"},
                  {"rule_config", {{"fields", {{{"name", "name"}}}}}},
                  {"output_mode", "materialize"},
                  {"output_dataset_id", "d-1"}};
  ASSERT_EQ(Call("POST", "/auth/register", Json{{"username", "eve"}, {"password", "eve-pass-1"}}).status, 201);
  const std::string eve = SignIn("eve", "eve-pass-1");
  // The same body succeeds for the administrator below, so the refusal comes from the caller's
  // rights and not from the request.
  auto refused = Call("POST", "/fusion/projects", body, eve);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR");
  EXPECT_EQ(refused.json["error"], "无对象读取权限（ontology:firm:read）");

  auto mine = Call("POST", "/fusion/projects", body, admin);
  ASSERT_EQ(mine.status, 200) << mine.body;
  const std::string id = mine.json["data"]["id"];
  // Running, changing and deleting an existing project are refused as well, not just creating one.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/fusion/projects/" + id + "/run"},
                                                        {"PUT", "/fusion/projects/" + id},
                                                        {"DELETE", "/fusion/projects/" + id}}) {
    auto a = Call(method, path, method == "PUT" ? Json{{"name", "x"}} : Json(nullptr), eve);
    EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
  }
  // Without a token the answer is 401; a signed-in user without the right gets 403.
  EXPECT_EQ(Call("GET", "/fusion/projects/" + id).status, 401);
  auto bad_body = Call("POST", "/fusion/projects", nullptr, admin);
  EXPECT_EQ(bad_body.status, 400) << bad_body.body;
}

}  // namespace
}  // namespace vantri::caldrin::e2e
