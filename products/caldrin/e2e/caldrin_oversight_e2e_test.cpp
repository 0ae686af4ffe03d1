// The policy, audit and metrics routes of the real caldrin program, read by
// outside tools: a normal user refused on every administrator route, a deny
// policy by role seen through "/security/authorize", promtool reading
// "/metrics", Python's csv module reading the export, jq reading each
// archive line and sqlite3 showing the archived events gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ctx/context.h"
#include "platform/db/db.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "products/caldrin/e2e/e2e_http.h"
#include "testing/program_process.h"

#ifndef CALDRIN_BINARY
#error "CALDRIN_BINARY must name the caldrin program"
#endif

namespace vantri::caldrin::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Hands what the program serves and writes to command-line tools and compares their output with
// what the routes claim. Where a test needs rows that it does not create through a route,
// WhileStopped stops the program, edits the platform database and starts it again. Each start
// signs the administrator in anew, while the tests sign in other users themselves. Call takes
// paths below the API prefix, whereas Get takes the full path from the root and keeps the response
// headers.
constexpr const char* kKey = "e2e-signing-key-5e1c7a9b3d0f2e4a6c8b1d3f5a7c9e0b";

class CaldrinOversightE2E : public ::testing::Test {
 protected:
  // Delegates to Start, so that WhileStopped can bring the program up in exactly the same way.
  void SetUp() override { Start(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << proc.LogTail() << "\n";
  }
  void Start() {
    auto st = proc.Start(SQLiteLaunch(kKey));
    ASSERT_TRUE(st) << ErrorText(st.error());
    admin = SignIn("admin", "gnomz4");
  }
  Answer Call(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& auth = "") {
    // Named through its namespace because the member would otherwise hide it; SignIn below does
    // the same.
    return e2e::Call(client, proc.BaseURL(), method, path, body, auth);
  }
  // GET below the program's root.
  http::Response Get(const std::string& path, const std::string& auth = "") {
    http::Request req;
    req.method = "GET";
    req.url = proc.BaseURL() + path;
    // Without a value no Authorization header is sent at all, which is how "/metrics" is read.
    if (!auth.empty()) req.headers.push_back({"Authorization", auth});
    auto res = client.Do(ctx::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : ErrorText(res.error()));
    // A transport error is recorded above and yields a default response, so callers still check
    // the status before using the body.
    return res ? *res : http::Response{};
  }
  std::string SignIn(const std::string& user, const std::string& password) {
    return e2e::SignIn(client, proc.BaseURL(), user, password);
  }
  // A signed-up user's id.
  std::string Register(const std::string& name) {
    auto r = Call("POST", "/auth/register", Json{{"username", name}, {"password", name + "-pass-1"}});
    EXPECT_EQ(r.status, 201) << r.body;
    // The id comes from the user's own "/me" answer. If it is missing the result is an empty
    // string, which callers have to check.
    return Call("GET", "/me", nullptr, SignIn(name, name + "-pass-1")).json["data"].value("user_id", std::string());
  }
  // Runs statements on the platform file while the program is stopped.
  void WhileStopped(const std::function<void(const db::Database&)>& fn) {
    // The program must have exited before the file is opened, so that the statements do not
    // compete with its own connection.
    ASSERT_EQ(proc.Terminate(), 0) << proc.LogTail();
    {
      // The inner block closes this connection before the program opens the file again.
      auto platform = db::Database::Open("sqlite://" + Platform().string());
      ASSERT_TRUE(platform);
      fn(*platform);
    }
    Start();
  }
  fs::path Platform() const { return proc.WorkDir() / "data" / "caldrin_platform.db"; }
  // The command's output; a failed exit code fails the test.
  std::string Run(const std::string& command) {
    std::string out;
    // The output is part of the failure message, so a tool's own complaint shows up in the test
    // log.
    EXPECT_EQ(testing::RunShell(command, &out), 0) << command << "\n" << out;
    return out;
  }

  http::Client client{http::ClientOptions{.timeout = 60s, .connect_timeout = 5s}};
  testing::ProgramProcess proc{CaldrinProgram()};
  std::string admin;
};

TEST_F(CaldrinOversightE2E, ANormalUserIsRefusedAndADenyByRoleIsSeenThroughAuthorize) {
  const std::string nora_id = Register("nora");
  ASSERT_FALSE(nora_id.empty());
  const std::string nora = SignIn("nora", "nora-pass-1");
  // Refused before anything of the request is read.
  const Json refused = {{"code", "AUTHZ_ERROR"}, {"error", "需要 admin 权限"}};
  // Many of these requests also carry something invalid, such as the id "abc", the format "xml" or
  // a date "bad". If that were examined before the user's rights, the answer would differ from
  // 403.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/security/abac-policies"},
           {"POST", "/security/abac-policies"},
           {"GET", "/security/abac-policies/0"},
           {"PUT", "/security/abac-policies/abc"},
           {"DELETE", "/security/abac-policies/1"},
           {"GET", "/audit/events?start_time=bad"},
           {"GET", "/audit/events/summary"},
           {"GET", "/audit/events/export?format=xml"},
           {"POST", "/audit/archive?retention_days=abc"},
           {"GET", "/audit/archive/status"}}) {
    // Requests with a body send a JSON string where an object belongs, for the same reason.
    auto a = Call(method, path, method == "POST" || method == "PUT" ? Json("not an object") : Json(nullptr), nora);
    EXPECT_EQ(a.status, 403) << method << " " << path;
    EXPECT_EQ(a.json, refused) << method << " " << path;
  }

  // nora gets the read permission of "customer" through a role of her own.
  WhileStopped([&](const db::Database& platform) {
    const ctx::Context bg = ctx::Background();
    // The role has to exist first, because the next two statements look up its id by name.
    ASSERT_TRUE(platform.Exec(bg, "INSERT INTO roles (role_name) VALUES ('e2e_analysts')"));
    ASSERT_TRUE(platform.Exec(
        bg, "INSERT INTO user_roles (user_id, role_id) SELECT ?, id FROM roles WHERE role_name = 'e2e_analysts'",
        {nora_id}));
    // The middle part of 'resource:customer:read' is the resource name that the authorize request
    // below asks about.
    ASSERT_TRUE(platform.Exec(bg,
                              "INSERT INTO role_permissions (role_id, permission_type, resource_name, created_at, "
                              "updated_at) SELECT id, 'TABLE_ACCESS', 'resource:customer:read', CURRENT_TIMESTAMP, "
                              "CURRENT_TIMESTAMP FROM roles WHERE role_name = 'e2e_analysts'"));
  });
  // Signs in again after the restart instead of reusing the earlier sign-in.
  const std::string nora2 = SignIn("nora", "nora-pass-1");
  // Sends the request anew on each call, so the same question can be asked before and after the
  // policy exists.
  auto allow = [&] { return Call("GET", "/security/authorize?resource=customer", nullptr, nora2).json; };
  // Access must be granted at this point; otherwise the later refusal would not show that the
  // policy caused it.
  EXPECT_EQ(allow(), (Json{{"code", 0}, {"data", {{"allow", true}}}}));
  // The "in:" value names the role inserted above, so the policy applies to nora. Her read
  // permission stays in place, which means the deny has to win over it, and it does so without a
  // restart.
  auto created = Call("POST", "/security/abac-policies",
                      Json{{"policy_name", "no-analysts"}, {"resource", "customer"}, {"user_attribute", "role"},
                           {"user_value", "in:e2e_analysts"}, {"effect", "deny"}, {"priority", 1}},
                      admin);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(allow(), (Json{{"code", 0}, {"data", {{"allow", false}}}}));
  // Another resource is not governed by it; her missing permission decides.
  EXPECT_EQ(Call("GET", "/security/authorize?resource=orders", nullptr, nora2).json["data"]["allow"], false);
}

TEST_F(CaldrinOversightE2E, PromtoolReadsTheMetricsAndOneTemplateCountsTwice) {
  // Two different ids that both answer 404, so that the counters below can show whether they fall
  // under one path label.
  EXPECT_EQ(Call("GET", "/datasources/999998", nullptr, admin).status, 404);
  EXPECT_EQ(Call("GET", "/datasources/999999", nullptr, admin).status, 404);
  auto res = Get("/metrics");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const fs::path file = proc.WorkDir() / "metrics.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // promtool reads it.
  std::ofstream(file, std::ios::binary) << res.body;
  Run("promtool check metrics < '" + file.string() + "'");
  // The label holds the route template ":id" and not the requested number, so both requests add to
  // the same series.
  const std::string labels = R"({method="GET",path="/api/v1/datasources/:id",status="404"})";
  // The leading space and the line break enclose the value, so " 2\n" matches neither 12 nor 20.
  for (const std::string& line : {"http_requests_total" + labels + " 2\n", "http_request_duration_seconds_count" + labels + " 2\n",
                                  std::string("caldrin_llm_circuit_state{provider=\"local_rule\"} 1\n")})
    EXPECT_NE(res.body.find(line), std::string::npos) << line << res.body;
  EXPECT_TRUE(res.body.starts_with("# HELP caldrin_uptime_seconds ")) << res.body;
  // The start-up summary was written once.
  const std::string log = proc.Log();
  EXPECT_NE(log.find("bootstrap_summary"), std::string::npos);
}

TEST_F(CaldrinOversightE2E, ExportReadByPythonArchiveByJqAndSqlite3) {
  // Holds commas' usual companions in CSV trouble, double quotes and backslashes, as well as a
  // comma itself, so it survives only if the export quotes its fields correctly.
  const std::string details = R"({"note":"a, \"quoted\" text"})";
  WhileStopped([&](const db::Database& platform) {
    const ctx::Context bg = ctx::Background();
    // Gives the ids 900001 to 900003 with the dates 2020-01-01 to 2020-01-03. The user id starts
    // with a blank to check that the export keeps it.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(platform.Exec(bg,
                                "INSERT INTO caldrin_audit_log (id, user_id, timestamp, event_type, action_details, "
                                "result, prev_hash, hash) VALUES (?, ?, ?, 'E2E_NOTE', ?, 'success', '', '')",
                                {int64_t{900001 + i}, std::string(" leading blank"),
                                 std::string("2020-01-0" + std::to_string(i + 1) + " 00:00:00+00:00"), details}));
  });

  // The filter on the event type leaves out the program's own audit events, which makes the row
  // count predictable.
  auto csv = Get("/api/v1/audit/events/export?format=csv&event_type=E2E_NOTE", admin);
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_TRUE(csv.Header("Content-Disposition").starts_with("attachment; filename=\"audit_export_"));
  const fs::path export_file = proc.WorkDir() / "export.csv";
  // Binary mode keeps the byte-order mark and the line ends exactly as served.
  std::ofstream(export_file, std::ios::binary) << csv.body;
  const fs::path script = proc.WorkDir() / "read.py";
  // The script first demands the byte-order mark in the raw bytes, then reads with "utf-8-sig",
  // which removes it so that the first heading is plain "ID". The empty newline setting leaves
  // line ends to the csv module. The rows are printed as JSON for the test to parse.
  std::ofstream(script) << "import csv, json, sys\n"
                           "raw = open(sys.argv[1], 'rb').read()\n"
                           "assert raw.startswith(b'\\xef\\xbb\\xbf'), 'no byte-order mark'\n"
                           "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
                           "print(json.dumps(rows, ensure_ascii=False))\n";
  auto rows = json::Parse(Run("python3 '" + script.string() + "' '" + export_file.string() + "'"));
  ASSERT_TRUE(rows && rows->is_array());
  // One heading row and the three inserted events.
  ASSERT_EQ(rows->size(), 4u) << rows->dump();
  EXPECT_EQ((*rows)[0], (Json{"ID", "用户ID", "时间", "事件类型", "操作详情", "结果", "引用类型", "引用ID", "步骤类型"}));
  // The newest event comes first, so this is the third one inserted. Its time was stored as
  // "2020-01-03 00:00:00+00:00" and is exported in the form with "T" and "Z".
  EXPECT_EQ((*rows)[1], (Json{"900003", " leading blank", "2020-01-03T00:00:00Z", "E2E_NOTE", details, "success", "", "", ""}));

  // No retention period is given, and the default must already cover events from 2020.
  auto archived = Call("POST", "/audit/archive", nullptr, admin);
  ASSERT_EQ(archived.status, 200) << archived.body;
  const int64_t count = archived.json["data"]["count"];
  // Other events may be archived along with the three, so the checks below use the reported count
  // and not a fixed number.
  EXPECT_GE(count, 3);
  const fs::path archive = archived.json["data"]["file_path"].get<std::string>();
  // A relative path counts from the program's working directory, not from that of the test.
  const fs::path in_work = archive.is_absolute() ? archive : proc.WorkDir() / archive;
  // The archive must be readable and writable by its owner alone, mode 0600, and its folder open
  // to the owner alone, mode 0700. The mask drops special bits such as set-group-id from the
  // comparison.
  EXPECT_EQ(fs::status(in_work).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(in_work.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // jq reads every line as one JSON object.
  EXPECT_EQ(text::TrimSpace(Run("jq -e -c 'select(type == \"object\") | .id' '" + in_work.string() + "' | wc -l")),
            std::to_string(count));
  // All three events carry the same details, so sort -u leaves one line. Without the raw option jq
  // would print a string in quotes; the bare object shows that the details are archived as nested
  // JSON.
  EXPECT_EQ(text::TrimSpace(Run("jq -c 'select(.event_type == \"E2E_NOTE\") | .action_details' '" + in_work.string() +
                                "' | sort -u")),
            R"({"note":"a, \"quoted\" text"})");

  // The program is still running, so sqlite3 opens the file read-only and waits up to ten seconds
  // for a lock.
  const std::string sqlite = "sqlite3 -readonly -cmd '.timeout 10000' '" + Platform().string() + "' ";
  EXPECT_EQ(text::TrimSpace(Run(sqlite + "\"SELECT COUNT(*) FROM caldrin_audit_log WHERE event_type = 'E2E_NOTE'\"")), "0");
  // Compares with the path as the route returned it, not with the resolved one. A second archive
  // entry would add a line and fail the check.
  EXPECT_EQ(text::TrimSpace(Run(sqlite + "\"SELECT count || '|' || product || '|' || file_path FROM audit_archives\"")),
            std::to_string(count) + "|caldrin|" + archive.string());
  auto status = Call("GET", "/audit/archive/status", nullptr, admin);
  ASSERT_EQ(status.json["data"]["archives"].size(), 1u) << status.body;
  // The key is written "Count" with a capital here, unlike "count" in the answer of the archive
  // request.
  EXPECT_EQ(status.json["data"]["archives"][0]["Count"], count);
}

}  // namespace
}  // namespace vantri::caldrin::e2e
