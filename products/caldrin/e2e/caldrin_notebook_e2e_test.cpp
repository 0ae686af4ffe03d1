// Notebooks through the real caldrin program over its demo warehouse: the
// owner's full run of markdown, ontology SQL and chart cells; another user
// is refused every change, may read and run, runs the SQL under their own
// rights, and never sees the owner's stored rows or runs.
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/json/json.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// Follows one notebook from creation to deletion through two users, the administrator who owns it
// and a registered user, nora. The cell ids returned at creation are the keys under which a run
// reports its results, so the test reads each outcome by id. Later checks depend on earlier steps:
// the chart cell run alone needs the owner's previous full run, and the run totals count what was
// executed before them.
constexpr const char* kKey = "e2e-signing-key-4c1a9e7b3d5f2a8c6e0b4d2f1a3c5e7b";

class CaldrinNotebookE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    // Qualified, because this member hides the free function of the same name.
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  // data of a 200 answer.
  Json Ok(const Answer& a) {
    // Records a wrong status without ending the test, as ASSERT is not possible in a function
    // returning a value.
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json["data"];
  }
  // The password follows from the name, "nora-pass-1" for "nora". The result is what SignIn
  // returns, ready to be passed as the auth argument.
  std::string Register(const std::string& name) {
    auto r = Call("POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    return SignIn(client, proc.BaseURL(), name, name + "-pass-1");
  }

  // One run request executes all cells of a notebook before it answers, so the overall limit is
  // wide, while a program that cannot be reached fails within five seconds.
  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;
};

TEST_F(CaldrinNotebookE2E, TheOwnerRunsAndChangesOthersReadAndRunUnderTheirOwnRights) {
  // The name is sent with blanks on both sides and must come back trimmed.
  const Json nb = Ok(Call("POST", "/notebooks", Json{{"name", " 订单分析 "}, {"description", "demo"}}, admin));
  const std::string id = nb["id"];
  EXPECT_EQ(nb["name"], "订单分析");
  const std::string base = "/notebooks/" + id;
  const Json md = Ok(Call("POST", base + "/cells", Json{{"cell_type", "markdown"}, {"content", "# 订单"}}, admin));
  // "order" is the object type here; as a bare table name plain SQL would reject it as a keyword.
  // The sort keeps the rows in a fixed order.
  const Json sql = Ok(Call("POST", base + "/cells",
                           Json{{"cell_type", "sql"},
                                {"content", "SELECT order_id, status FROM order ORDER BY order_id"}},
                           admin));
  const std::string sql_id = sql["id"];
  // The chart has no query of its own but points at the SQL cell by id. The extra key "kept"
  // checks that unknown settings survive storage.
  const Json chart = Ok(Call("POST", base + "/cells",
                             Json{{"cell_type", "chart"},
                                  {"chart_config", {{"cell_id", sql_id}, {"chart_type", "bar"}, {"kept", 1}}}},
                             admin));
  // Positions count from 1, so the third cell created has 3.
  EXPECT_EQ(chart["ord"], 3);
  EXPECT_EQ(chart["chart_config"]["kept"], 1);
  // An explicit null does not count as a configuration.
  auto no_cfg = Call("POST", base + "/cells", Json{{"cell_type", "chart"}, {"chart_config", nullptr}}, admin);
  EXPECT_EQ(no_cfg.status, 422) << no_cfg.body;
  EXPECT_EQ(no_cfg.json["error"], "chart 单元格须携带 chart_config JSON（{cell_id, chart_type}）");

  const Json run = Ok(Call("POST", base + "/run", nullptr, admin));
  const Json& results = run["cell_results"];
  EXPECT_EQ(results[md["id"].get<std::string>()]["status"], "success");
  EXPECT_EQ(results[sql_id]["row_count"], 5);
  EXPECT_EQ(results[sql_id]["columns"], Json::array({"order_id", "status"}));
  const Json& shown = results[chart["id"].get<std::string>()];
  // The chart result repeats the rows of its source cell from the same run.
  EXPECT_EQ(shown["rows"], results[sql_id]["rows"]);
  EXPECT_EQ(shown["chart_type"], "bar");
  EXPECT_EQ(shown["source_cell"], sql_id);

  // Another signed-in user: every change refused, reading and running open.
  const std::string nora = Register("nora");
  // Paths and cell ids are real ones, so a 403 cannot be mistaken for a missing notebook or cell.
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"PUT", base, Json{{"name", "mine"}}},
           {"DELETE", base, nullptr},
           {"POST", base + "/cells", Json{{"cell_type", "markdown"}, {"content", "x"}}},
           {"PUT", base + "/cells/" + sql_id, Json{{"content", "SELECT 1"}}},
           {"DELETE", base + "/cells/" + sql_id, nullptr}}) {
    auto refused = Call(method, path, body, nora);
    EXPECT_EQ(refused.status, 403) << method << " " << path << " " << refused.body;
    EXPECT_EQ(refused.json["code"], "AUTHZ_ERROR");
    EXPECT_EQ(refused.json["error"], "需要 admin 权限");
  }
  const Json read = Ok(Call("GET", base, nullptr, nora));
  // Three cells and the old name show that none of the refused changes took effect.
  EXPECT_EQ(read["cells"].size(), 3u);
  EXPECT_EQ(read["notebook"]["name"], "订单分析");
  // Her run reads the orders under her own rights (no read permission), and
  // her chart cell run alone does not show the owner's stored rows.
  const Json hers = Ok(Call("POST", base + "/run", nullptr, nora));
  // The run as a whole answers 200 even though this cell failed; the failure is reported in the
  // cell's own result.
  const std::string refused_sql = hers["cell_results"][sql_id]["error"];
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(refused_sql.rfind("SQL 执行失败: ", 0), 0u) << refused_sql;
  EXPECT_NE(refused_sql.find("ontology:order:read"), std::string::npos) << refused_sql;
  // Run alone, the chart has no SQL result from the same request and needs stored rows. nora has
  // none of her own, so she gets an error and no "rows" key.
  const Json alone = Ok(Call("POST", base + "/cells/" + chart["id"].get<std::string>() + "/run", nullptr, nora));
  EXPECT_EQ(alone["status"], "error");
  EXPECT_FALSE(alone.contains("rows"));
  // The same request by the owner finds the five rows of his earlier full run.
  const Json own_alone = Ok(Call("POST", base + "/cells/" + chart["id"].get<std::string>() + "/run", nullptr, admin));
  EXPECT_EQ(own_alone["row_count"], 5);

  // The owner sees every run, the other user only her own.
  EXPECT_EQ(Ok(Call("GET", base + "/runs", nullptr, admin))["total"], 2);
  // A limit that is not a number does not make the request fail.
  const Json her_runs = Ok(Call("GET", base + "/runs?limit=abc", nullptr, nora));
  ASSERT_EQ(her_runs["total"], 1);
  EXPECT_EQ(her_runs["runs"][0]["id"], hers["id"]);

  // The owner deletes the first cell: the others move up.
  EXPECT_EQ(Ok(Call("DELETE", base + "/cells/" + md["id"].get<std::string>(), nullptr, admin))["deleted"], true);
  const Json cells = Ok(Call("GET", base + "/cells", nullptr, admin));
  ASSERT_EQ(cells["total"], 2);
  // The remaining cells held positions 2 and 3 and are renumbered to 1 and 2, without a gap.
  EXPECT_EQ(cells["cells"][0]["ord"], 1);
  EXPECT_EQ(cells["cells"][1]["ord"], 2);
  EXPECT_EQ(Call("GET", "/notebooks/nope", nullptr, admin).status, 404);
  EXPECT_EQ(Ok(Call("DELETE", base, nullptr, admin))["deleted"], true);
  // An empty list for the other user confirms the deletion beyond the owner's own answer.
  EXPECT_EQ(Ok(Call("GET", "/notebooks", nullptr, nora))["total"], 0);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
