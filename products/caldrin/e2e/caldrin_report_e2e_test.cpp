// The real caldrin program running reports over its demo warehouse: text,
// chart, missing-chart, object-query and metric blocks run by their owner;
// a "system" report run by users whose own rights decide; the HTML read by
// xmllint and by cell against the Markdown; delivery to the fake SMTP
// server read back by Python's email package, the internal notice and the
// degraded chat channel; a cron schedule that produces runs, again after a
// restart. The saved chart, the "system" report and the users' rights are
// written while the program is stopped (the program has no routes for them).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "platform/ctx/context.h"
#include "platform/db/crud.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/mailer/fake_smtp.h"
#include "platform/text/text.h"
#include "products/caldrin/dashboard/dashboard.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "products/caldrin/report/report.h"
#include "testing/fake_time.h"
#include "testing/poll.h"
#include "testing/program_process.h"
#include "testing/testdb.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the caldrin binary from outside: calls go over HTTP, stored rows are read back with the
// sqlite3 tool, and mail is taken from a fake SMTP server. One fixture owns the server, the client
// and the process, and its Start may be called again after a Terminate; the databases in the work
// directory carry over, which the restart checks rely on. Blocks builds its JSON from ids that a
// test must look up first. The HTML and Markdown of a run are both cut down to flat cell lists, so
// they can be compared directly.
constexpr const char* kKey = "e2e-signing-key-3c7a1e9d5b2f8c4a6e0d2b7f9a1c3e5d";

// What a shell command prints on its standard output and error, and its status.
std::pair<int, std::string> Shell(const std::string& cmd) {
  std::string out;
  int status = -1;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    status = pclose(p);
  }
  return {status, out};
}

// Reads only, and waits up to 10 seconds for a lock, since the program may be writing the same
// file. The SQL goes inside shell double quotes, so its string literals take single quotes.
// Trailing newlines are dropped so that a single value can be compared or passed to stoi.
std::string Sqlite3(const std::filesystem::path& file, const std::string& sql) {
  auto [status, out] = Shell("sqlite3 -readonly -cmd '.timeout 10000' '" + file.string() + "' \"" + sql + "\"");
  EXPECT_EQ(status, 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// "&amp;" has to come last: "&amp;lt;" must end as the text "&lt;", while decoding the ampersand
// first would let a later pass turn it into "<".
std::string unescapeHTML(std::string s) {
  for (const auto& [entity, ch] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    // The search goes on behind the character just put in, so a replacement is not itself read as
    // part of another entity in the same pass.
    for (size_t at = s.find(entity); at != std::string::npos; at = s.find(entity, at + ch.size()))
      s.replace(at, entity.size(), ch);
  }
  return s;
}

// The header and data cells of every table of the HTML, in order.
std::vector<std::string> htmlCells(const std::string& html) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    size_t th = html.find("<th>", at), td = html.find("<td>", at);
    // npos is the largest size_t, so min picks the tag that exists when one kind has run out, and
    // gives npos only when both have.
    size_t open = std::min(th, td);
    if (open == std::string::npos) break;
    const std::string close = open == th ? "</th>" : "</td>";
    size_t end = html.find(close, open);
    // Both opening tags are 4 characters long and must be bare, without attributes. For
    // "<td>a</td>" open is 0 and end is 5, which gives substr(4, 1), "a".
    out.push_back(unescapeHTML(html.substr(open + 4, end - open - 4)));
    at = end + close.size();
  }
  return out;
}

// The cells of the Markdown tables (header and rows, not the separators).
std::vector<std::string> markdownCells(const std::string& md) {
  std::vector<std::string> out;
  for (const auto& line : text::Split(md, "\n")) {
    if (!line.starts_with("| ") || line.starts_with("| ---")) continue;
    // Cuts the leading "| " and the trailing " |". "| a | b |" has 9 characters, so substr(2, 5)
    // leaves "a | b", which splits into "a" and "b".
    std::string inner = line.substr(2, line.size() - 4);
    for (auto& cell : text::Split(inner, " | ")) out.push_back(cell);
  }
  return out;
}

// Every test gets its own mail server, process and administrator token. A test that stops the
// program starts it again before it ends, because TearDown expects a running program that exits
// with 0.
class CaldrinReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(smtp.ok());
    Start();
    admin = e2e::SignIn(client, proc.BaseURL(), "admin", "gnomz4");
    ASSERT_FALSE(admin.empty());
  }
  void TearDown() override { EXPECT_EQ(proc.Terminate(), 0) << proc.LogTail(); }

  // Starts the program with mail pointed at the fake server; env adds variables for this launch
  // only. The signing key and the mail settings are the same on each call, so a restart differs
  // only in env and in what the databases hold.
  void Start(const std::map<std::string, std::string>& env = {}) {
    auto launch = SQLiteLaunch(kKey);
    launch.env.insert(env.begin(), env.end());
    launch.env.insert({{"EMAIL_ENABLED", "true"},
                       {"EMAIL_SERVER", "127.0.0.1"},
                       {"EMAIL_PORT", std::to_string(smtp.port())},
                       {"EMAIL_USERNAME", "mailer"},
                       {"EMAIL_PASSWORD", "s3cret"},
                       {"EMAIL_FROM", "reports@caldrin.test"},
                       {"EMAIL_SSL", "false"}});
    ASSERT_TRUE(proc.Start(launch)) << proc.LogTail();
  }

  Answer Call(const std::string& method, const std::string& path, const Json& body, const std::string& who) {
    return e2e::Call(client, proc.BaseURL(), method, path, body, who);
  }
  // Gives the new user's id, or an empty string if /me shows none, which the caller has to check.
  // The password is built from the name ("rita" gets "rita-pass-1"), and the test signs in with it
  // again after the restart.
  std::string Register(const std::string& name) {
    auto r = Call("POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}}, "");
    EXPECT_EQ(r.status, 201) << r.body;
    auto me = Call("GET", "/me", nullptr, e2e::SignIn(client, proc.BaseURL(), name, name + "-pass-1"));
    return me.json["data"].value("user_id", std::string());
  }
  std::filesystem::path Platform() const { return proc.WorkDir() / "data" / "caldrin_platform.db"; }

  // The blocks of the reports: text, the saved chart, a missing chart, the
  // orders counted by status, the total GMV metric.
  Json Blocks() const {
    // The tests read results by position, 0 to 4 in this order, so a new block belongs at the end.
    // chart_id and order_type are read at the time of the call and must be set by then.
    return Json::array(
        {{{"type", "text"}, {"title", "开篇"}, {"content", "本周 <订单> & 销售"}},
         {{"type", "chart"}, {"title", "按状态金额"}, {"ref_chart_id", chart_id}},
         {{"type", "chart"}, {"title", "已删图表"}, {"ref_chart_id", 999}},
         {{"type", "table"},
          {"title", "订单数"},
          {"object_query",
           {{"aggregate", "count"}, {"metric_field", "order_id"}, {"object_type_id", order_type}, {"dimensions", {"status"}}}}},
         {{"type", "table"}, {"title", "GMV"}, {"metric_name", "total_gmv"}}});
  }

  // Declared before smtp, which is built from it. proc comes after both, so it is destroyed while
  // the server still exists.
  mailer::testing::TestPKI pki{"IP:127.0.0.1,DNS:localhost"};
  mailer::testing::FakeSMTP smtp{pki, {}};
  // A run with dispatch answers only with the delivery results in hand, so one call spans all the
  // queries and the mail; the timeout leaves room for that.
  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;
  // Zero until the test has read or inserted the rows.
  uint64_t chart_id = 0, order_type = 0;
};

TEST_F(CaldrinReportE2E, RunsRendersDeliversAndSchedulesReports) {
  const std::string rita = Register("rita"), otto = Register("otto");
  ASSERT_FALSE(rita.empty() || otto.empty());
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  std::string shared_id;
  {
    // This block ends before Start, so the service and the database handle are gone when the
    // program opens the same file.
    const ctx::Context bg = ctx::Background();
    auto platform = db::Database::Open("sqlite://" + Platform().string());
    ASSERT_TRUE(platform);
    // The id is looked up by name, as the program gave it out when SetUp started it.
    auto type = platform->QueryRow(bg, "SELECT id FROM ontology_object_types WHERE name = 'order'");
    ASSERT_TRUE(type);
    order_type = static_cast<uint64_t>(*db::ToInt((*type)[0]));
    dashboard::Chart chart{.Name = "状态金额",
                           .ChartType = "bar",
                           .ObjectTypeID = order_type,
                           .XAxis = rawjson::JSON::Raw(R"({"property":"status"})"),
                           .YAxis = rawjson::JSON::Raw(R"({"property":"amount","aggregation":"sum"})"),
                           .CreatedBy = "admin"};
    ASSERT_TRUE(db::Insert(bg, *platform, chart));
    // Insert has filled in the new id. It is kept before Blocks() is called below; otherwise the
    // second block would point at chart 0.
    chart_id = chart.ID;
    // otto may read orders; rita may not.
    ASSERT_TRUE(platform->Exec(bg, "INSERT INTO roles (role_name) VALUES ('e2e_order_readers')"));
    ASSERT_TRUE(platform->Exec(
        bg, "INSERT INTO user_roles (user_id, role_id) SELECT ?, id FROM roles WHERE role_name = 'e2e_order_readers'",
        {otto}));
    // The resource name is the one quoted in rita's refusal further down; the two must stay the
    // same.
    ASSERT_TRUE(platform->Exec(bg,
                               "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, "
                               "updated_at) SELECT id, 'TABLE_ACCESS', 'ontology:order:read', CURRENT_TIMESTAMP, "
                               "CURRENT_TIMESTAMP FROM roles WHERE role_name = 'e2e_order_readers'"));
    // A report that belongs to nobody.
    auto reports = report::NewReportService(*platform, nullptr, nullptr, nullptr, nullptr, nullptr, log::Logger());
    auto req = report::CreateReportRequestFromJson(Json{{"name", "公共周报"}, {"blocks", Blocks()}});
    ASSERT_TRUE(req);
    auto shared = reports->CreateReport(bg, *req);
    ASSERT_TRUE(shared) << ErrorText(shared.error());
    // Neither the request nor the background context names a user, which is how the report comes
    // to belong to "system". The checks on rita and otto below depend on it.
    ASSERT_EQ(shared->Owner, "system");
    shared_id = shared->ID;
  }
  Start();
  admin = e2e::SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  const std::string rita_token = e2e::SignIn(client, proc.BaseURL(), "rita", "rita-pass-1");
  const std::string otto_token = e2e::SignIn(client, proc.BaseURL(), "otto", "otto-pass-1");

  // The owner's report, run and delivered everywhere.
  auto created = Call("POST", "/reports",
                      Json{{"name", "销售周报"},
                           {"owner", "mallory"},
                           {"blocks", Blocks()},
                           {"channels", {"email", "internal", "feishu"}},
                           {"recipients", {"ops@example.com"}}},
                      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string rid = created.json["data"]["id"];
  // The owner in the request body must not be taken over.
  EXPECT_NE(created.json["data"]["owner"], "mallory");
  auto ran = Call("POST", "/reports/" + rid + "/run", Json{{"dispatch", true}}, admin);
  ASSERT_EQ(ran.status, 200) << ran.body;
  const Json run = ran.json["data"]["run"];
  // One block that cannot fetch its data does not fail the run: the missing chart leaves a note in
  // its own block, and the run is still a success.
  EXPECT_EQ(run["status"], "success");
  const Json& blocks = run["snapshot"]["blocks"];
  ASSERT_EQ(blocks.size(), 5u) << ran.body;
  EXPECT_EQ(blocks[0]["content"], "本周 <订单> & 销售");
  EXPECT_EQ(blocks[1]["note"], "图表 状态金额（bar）");
  EXPECT_EQ(blocks[2]["note"], "取数失败: NOT_FOUND: chart 999 not found");
  EXPECT_FALSE(blocks[2].contains("columns"));
  EXPECT_EQ(blocks[3]["note"], "OOL 对象查询");
  // The measure comes first and the dimension second, so below r[0] is the count and r[1] the
  // status.
  EXPECT_EQ(blocks[3]["columns"], Json::array({"metric", "status"}));
  EXPECT_EQ(blocks[4]["note"], "指标 总销售额");
  // The warehouse's own counts by status.
  std::set<std::string> counts;
  // A row [3, "paid"] becomes "paid=3". The set sorts by bytes, as SQLite's default ORDER BY does,
  // so the order of the report's rows does not matter.
  for (const auto& r : blocks[3]["rows"]) counts.insert(r[1].get<std::string>() + "=" + report::cellText(r[0]));
  EXPECT_EQ(text::Join(std::vector<std::string>(counts.begin(), counts.end()), ","),
            Sqlite3(proc.WorkDir() / "data" / "caldrin_demo.db",
                    "SELECT group_concat(s, ',') FROM (SELECT status || '=' || COUNT(*) AS s FROM orders GROUP BY "
                    "status ORDER BY s)"));
  EXPECT_GT(blocks[1]["rows"].size(), 0u) << ran.body;
  // Results come in the order the channels were asked for. The unconfigured chat channel is
  // reported as degraded and does not turn the call into an error.
  EXPECT_EQ(ran.json["data"]["dispatch"],
            Json::parse(R"([{"channel":"email","status":"delivered","note":"邮件已发送（1 收件人）"},)"
                        R"({"channel":"internal","status":"delivered","note":"站内通知已落表（1 收件人）"},)"
                        R"({"channel":"feishu","status":"degraded","note":"feishu 未配置（caldrin 无飞书引擎，本版降级标注；请接线 FeishuSender 回调）"}])"));

  // The stored run shows the delivery; its HTML reads as HTML and holds the
  // Markdown's cells.
  auto snap = Call("GET", "/report-runs/" + run["id"].get<std::string>() + "/snapshot", nullptr, admin);
  ASSERT_EQ(snap.status, 200) << snap.body;
  // The reply above said "success", the state before delivery. The degraded channel then makes the
  // stored run "partial".
  EXPECT_EQ(snap.json["data"]["run"]["status"], "partial");
  const std::string html = snap.json["data"]["snapshot"]["html"];
  const std::string markdown = snap.json["data"]["snapshot"]["markdown"];
  const auto html_file = proc.WorkDir() / "report.html";
  std::ofstream(html_file, std::ios::trunc) << html;
  auto [lint_status, lint] = Shell("xmllint --html --noout '" + html_file.string() + "'");
  EXPECT_EQ(lint_status, 0) << lint;
  // The HTML parser of xmllint repairs many errors and can still exit with 0, so its output has to
  // be empty too.
  EXPECT_EQ(lint, "");
  EXPECT_EQ(htmlCells(html), markdownCells(markdown));
  // Keeps the comparison above from passing on two empty lists.
  EXPECT_GT(markdownCells(markdown).size(), 10u) << markdown;
  EXPECT_NE(markdown.find("> 取数失败: NOT_FOUND: chart 999 not found"), std::string::npos);

  // The e-mail, as a mail reader sees it.
  auto sessions = smtp.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  const auto mail_file = proc.WorkDir() / "mail.eml";
  // Written as the bytes received, because the script finds the end of the headers by the CRLF
  // pair.
  std::ofstream(mail_file, std::ios::trunc | std::ios::binary) << sessions[0].data;
  // The parsed subject is already decoded, so "encoded" looks for the "=?" of an encoded word in
  // the raw headers. json.dumps writes plain ASCII, so the Chinese text does not depend on the
  // shell's locale.
  auto [py_status, py] = Shell(
      "python3 -c 'import email, email.policy, json, sys\n"
      "raw = open(sys.argv[1], \"rb\").read()\n"
      "m = email.message_from_bytes(raw, policy=email.policy.default)\n"
      "b = m.get_body((\"html\",))\n"
      "print(json.dumps({\"subject\": str(m[\"subject\"]), \"encoded\": b\"=?\" in raw.split(b\"\\r\\n\\r\\n\")[0], \"type\": b.get_content_type(), \"body\": b.get_content(),"
      " \"to\": str(m[\"to\"])}))' '" + mail_file.string() + "'");
  ASSERT_EQ(py_status, 0) << py;
  auto mail = json::Parse(py);
  ASSERT_TRUE(mail) << py;
  EXPECT_EQ((*mail)["subject"], "报表: 销售周报");
  EXPECT_EQ((*mail)["encoded"], true);
  EXPECT_EQ((*mail)["type"], "text/html");
  const std::string body = (*mail)["body"];
  // Trimmed because the mail's body may end in a line break that the stored HTML lacks.
  EXPECT_EQ(text::TrimSpace(body), html);
  EXPECT_EQ((*mail)["to"], "ops@example.com");

  // Expects exactly one row, so it must come before the second internal dispatch below.
  EXPECT_EQ(Sqlite3(Platform(), "SELECT title || '|' || recipients || '|' || channel FROM cr_notifications WHERE "
                                "report_id = '" + rid + "'"),
            "报表: 销售周报|[\"ops@example.com\"]|internal");

  // The "system" report: every signed-in user may run it, with their own
  // rights; only an administrator changes it.
  for (const auto& [who, token] : {std::pair{"rita", rita_token}, std::pair{"otto", otto_token}}) {
    SCOPED_TRACE(who);
    auto listed = Call("GET", "/reports", nullptr, token);
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(listed.json["data"]["total"], 1);
    EXPECT_EQ(listed.json["data"]["reports"][0]["id"], shared_id);
    // A report they may not see answers 404, as if it did not exist; the shared one, which they
    // can see, answers 403 to a change.
    EXPECT_EQ(Call("GET", "/reports/" + rid, nullptr, token).status, 404);
    auto denied = Call("PUT", "/reports/" + shared_id, Json{{"name", "x"}}, token);
    EXPECT_EQ(denied.status, 403) << denied.body;
    EXPECT_EQ(denied.json["error"], "需要 admin 权限");
  }
  auto rita_run = Call("POST", "/reports/" + shared_id + "/run", nullptr, rita_token);
  auto otto_run = Call("POST", "/reports/" + shared_id + "/run", nullptr, otto_token);
  // Missing rights do not fail the request either: rita gets 200 and a run whose order blocks hold
  // refusals.
  ASSERT_EQ(rita_run.status, 200) << rita_run.body;
  ASSERT_EQ(otto_run.status, 200) << otto_run.body;
  const Json& refused = rita_run.json["data"]["run"]["snapshot"]["blocks"];
  const Json& allowed = otto_run.json["data"]["run"]["snapshot"]["blocks"];
  EXPECT_EQ(refused[3]["note"], "取数失败: AUTHZ_ERROR: 无对象读取权限（ontology:order:read）") << rita_run.body;
  EXPECT_FALSE(refused[1].contains("rows")) << rita_run.body;
  EXPECT_FALSE(refused[4].contains("rows")) << rita_run.body;
  // Same rows as the administrator's run, since otto's role grants the read.
  EXPECT_EQ(allowed[3]["rows"], blocks[3]["rows"]) << otto_run.body;
  EXPECT_EQ(allowed[1]["note"], "图表 状态金额（bar）") << otto_run.body;
  // Each sees their own run only.
  const std::string otto_run_id = otto_run.json["data"]["run"]["id"];
  EXPECT_EQ(Call("GET", "/report-runs/" + otto_run_id + "/snapshot", nullptr, rita_token).status, 404);
  auto rita_runs = Call("GET", "/reports/" + shared_id + "/runs", nullptr, rita_token);
  ASSERT_EQ(rita_runs.json["data"]["total"], 1) << rita_runs.body;
  EXPECT_EQ(rita_runs.json["data"]["runs"][0]["id"], rita_run.json["data"]["run"]["id"]);
  EXPECT_EQ(Call("GET", "/reports/" + shared_id + "/runs", nullptr, admin).json["data"]["total"], 2);
  auto renamed = Call("PUT", "/reports/" + shared_id, Json{{"name", "公共周报（新）"}}, admin);
  EXPECT_EQ(renamed.status, 200) << renamed.body;

  // Delivery again without a run id: the newest run, the stored recipients.
  auto again = Call("POST", "/reports/" + rid + "/dispatch", Json{{"channels", {"internal"}}}, admin);
  ASSERT_EQ(again.status, 200) << again.body;
  // Only one run of this report exists so far, the one made by hand above, so that is the newest.
  EXPECT_EQ(again.json["data"]["run_id"], run["id"]);
  // The run exists and the caller is an administrator, but it belongs to another report, so it is
  // not found under this one.
  auto stranger = Call("POST", "/reports/" + rid + "/dispatch", Json{{"run_id", otto_run_id}}, admin);
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.json["error"], "报表运行记录不存在: " + otto_run_id);

  // A six-field schedule runs the report, and runs it again after a restart.
  auto scheduled = Call("PUT", "/reports/" + rid,
                        Json{{"schedule", "*/2 * * * * *"}, {"channels", {"internal"}}, {"recipients", Json::array()}},
                        admin);
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  const std::string count_runs = "SELECT COUNT(*) FROM cr_report_runs WHERE report_id = '" + rid + "'";
  // The run made by hand already counts as 1, so 2 means that the schedule has added one.
  EXPECT_TRUE(testing::Eventually([&] { return std::stoi(Sqlite3(Platform(), count_runs)) >= 2; }, 30s))
      << proc.LogTail();
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  // Counted while the program is stopped, so no run can slip in between the count and the restart.
  const int before = std::stoi(Sqlite3(Platform(), count_runs));
  Start();
  EXPECT_TRUE(testing::Eventually([&] { return std::stoi(Sqlite3(Platform(), count_runs)) > before; }, 30s))
      << proc.LogTail();
  // Success and not "partial" this time, as the schedule now delivers to the internal channel
  // only.
  EXPECT_EQ(Sqlite3(Platform(), "SELECT status FROM cr_report_runs WHERE report_id = '" + rid +
                                    "' ORDER BY created_at DESC LIMIT 1"),
            "success");
  // Scheduled runs fetch as the owner: the data is there.
  auto last = Call("GET", "/reports/" + rid + "/runs?limit=1", nullptr, admin);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(last.json["data"]["runs"][0]["snapshot"]["blocks"][3]["rows"], blocks[3]["rows"]);
}

// Started with its clock an hour ahead (a wrong hardware clock at boot),
// then again on the right clock: the schedule runs on at once, not an hour
// later.
TEST_F(CaldrinReportE2E, AScheduleRunsOnAfterAStartAnHourAhead) {
  auto ahead = testing::FakeTimeEnv("+1h");
  if (!ahead) {
    // Without the library nothing would be tested, so CI fails where a developer's machine only
    // skips.
    if (testing::InCI()) FAIL() << "no libfaketime (scripts/install-deps installs faketime)";
    GTEST_SKIP() << "no libfaketime (scripts/install-deps installs faketime)";
  }
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  // The shifted clock applies to this launch alone; the plain Start() further down is back on real
  // time.
  Start(*ahead);
  admin = e2e::SignIn(client, proc.BaseURL(), "admin", "gnomz4");
  auto created = Call("POST", "/reports",
                      Json{{"name", "时钟"},
                           {"schedule", "*/2 * * * * *"},
                           {"blocks", {{{"type", "text"}, {"content", "x"}}}}},
                      admin);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string count_runs =
      "SELECT COUNT(*) FROM cr_report_runs WHERE report_id = '" + created.json["data"]["id"].get<std::string>() + "'";
  // No run is made by hand here, so both come from the schedule and were claimed at times an hour
  // ahead.
  ASSERT_TRUE(testing::Eventually([&] { return std::stoi(Sqlite3(Platform(), count_runs)) >= 2; }, 30s))
      << proc.LogTail();
  ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
  const int before = std::stoi(Sqlite3(Platform(), count_runs));
  Start();
  // Two runs need about 4 seconds at this schedule. A program that waited for the claimed time to
  // come round would need an hour and miss the 30 seconds.
  EXPECT_TRUE(testing::Eventually([&] { return std::stoi(Sqlite3(Platform(), count_runs)) >= before + 2; }, 30s))
      << proc.LogTail();
  // Asks for a far longer tail (2^24) than the default, so that the warning is still in it after
  // the later runs have logged.
  EXPECT_NE(proc.LogTail(size_t{1} << 24).find("调度认领的时刻超前于当前时钟"), std::string::npos) << proc.LogTail();
}

}  // namespace
}  // namespace vantri::caldrin::e2e
